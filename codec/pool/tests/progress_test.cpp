// Progress waits: a wavefront of more threads than processors (most waiters end up asleep, so
// a lost wake-up hangs the test), waiters with different sleep targets on one counter, and the
// data published before a raise seen after the wait.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "worker_pool/progress.h"

namespace {

int oversubscribed() { return 4 * int(std::max(2u, std::thread::hardware_concurrency())); }

}  // namespace

// Each row's cell c needs the row above's cell c + 1 (the encoders' macroblock rows); rows
// read the row above's plain cells after waiting, so a missing order shows under the sanitizer.
TEST(Progress, WavefrontWithMoreThreadsThanProcessors) {
  const int rows = oversubscribed(), cols = 64;
  std::vector<std::vector<int>> cell(size_t(rows), std::vector<int>(size_t(cols), 0));
  std::unique_ptr<CProgress[]> done(new CProgress[size_t(rows)]);
  std::vector<std::thread> threads;
  for (int r = 0; r < rows; ++r) {
    threads.emplace_back([&, r] {
      for (int c = 0; c < cols; ++c) {
        int above = 1;
        if (r > 0) {
          const int need = std::min(c + 2, cols);
          // Sleepers wake a cell later, as the rows do; the row above ends at `cols`.
          EXPECT_GE(done[size_t(r - 1)].Wait(need, std::min(need + 1, cols)), need);
          above = cell[size_t(r - 1)][size_t(std::min(c + 1, cols - 1))];
        }
        cell[size_t(r)][size_t(c)] = above + 1;
        done[size_t(r)].Set(c + 1);
      }
    });
  }
  for (auto& t : threads) t.join();
  for (int r = 0; r < rows; ++r) EXPECT_EQ(cell[size_t(r)][0], r + 2) << r;
}

// Many waiters, each for its own value and its own later sleep target, on a counter raised one
// step at a time by Add and by Raise: every waiter returns, with at least its value.
TEST(Progress, WaitersWithDifferentTargets) {
  const int waiters = oversubscribed(), steps = 200;
  for (const bool by_raise : {false, true}) {
    CProgress p;
    std::atomic<int> returned{0};
    std::vector<std::thread> threads;
    for (int w = 0; w < waiters; ++w) {
      threads.emplace_back([&, w] {
        const int need = 1 + (w * 37) % steps;
        EXPECT_GE(p.Wait(need, std::min(steps, need + w % 5)), need);
        returned.fetch_add(1);
      });
    }
    for (int i = 1; i <= steps; ++i) {
      if (by_raise)
        p.Raise(i);
      else
        p.Add(1);
      if (i % 16 == 0) std::this_thread::yield();
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(returned.load(), waiters);
    EXPECT_EQ(p.Get(), steps);
    p.Raise(steps - 5);  // never lowers
    EXPECT_EQ(p.Get(), steps);
  }
}

// A count that several threads add to, waited for by one (the helpers that left a shared step).
TEST(Progress, CountOfFinishedWorkers) {
  const int workers = oversubscribed();
  CProgress left;
  std::vector<int> out(size_t(workers), 0);
  std::vector<std::thread> threads;
  for (int w = 0; w < workers; ++w)
    threads.emplace_back([&, w] {
      out[size_t(w)] = w + 1;
      left.Add(1);
    });
  EXPECT_GE(left.Wait(workers), workers);
  for (int w = 0; w < workers; ++w) EXPECT_EQ(out[size_t(w)], w + 1);
  for (auto& t : threads) t.join();
}

// Waiting for a count of events to move on, across the wrap of the count: every waiter sees the
// change of the round it started in (the helpers' "inside fell to 0" count).
TEST(Progress, ChangeOfACountThatWraps) {
  const int waiters = oversubscribed(), rounds = 20;
  CProgress events(INT_MAX - rounds / 2);
  for (int round = 0; round < rounds; ++round) {
    const int seen = events.Get();
    std::atomic<int> woke{0};
    std::vector<std::thread> threads;
    for (int w = 0; w < waiters; ++w)
      threads.emplace_back([&] {
        EXPECT_NE(events.WaitChange(seen), seen);
        woke.fetch_add(1);
      });
    events.Add(1);
    for (auto& t : threads) t.join();
    EXPECT_EQ(woke.load(), waiters) << round;
  }
  EXPECT_LT(events.Get(), 0);  // wrapped
}
