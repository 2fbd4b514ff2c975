// Waits for tests that fail the current test with a message when they time out, instead of
// sleeping for a fixed time or polling silently.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <sys/types.h>
#include <thread>

namespace suite_test {

using std::chrono::milliseconds;

// Generous limits: a wait normally ends at its event, long before them, even on a loaded machine.
inline constexpr milliseconds kWaitLimit{20000};

// Waits on `cv` (with `lock` held on its mutex) until `done()` holds.
template <class Done>
bool wait_on(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, Done done,
             const std::string& what, milliseconds limit = kWaitLimit) {
  if (cv.wait_for(lock, limit, done)) return true;
  ADD_FAILURE() << "timed out after " << limit.count() << " ms waiting for " << what;
  return false;
}

// For state that no event announces (another process, a file, a count behind an interface):
// checks `done()` until it holds, backing off from 1 ms to 50 ms between checks.
template <class Done>
bool eventually(Done done, const std::string& what, milliseconds limit = kWaitLimit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  milliseconds pause{1};
  while (!done()) {
    if (std::chrono::steady_clock::now() >= end) {
      ADD_FAILURE() << "timed out after " << limit.count() << " ms waiting for " << what;
      return false;
    }
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, milliseconds(50));
  }
  return true;
}

// A pause of a chosen length that moves where a race falls (a stop after a start, a kill in the
// middle of a write). Never a wait for something to happen: that is eventually's or a Signal's.
inline void vary_timing(std::chrono::microseconds pause) { std::this_thread::sleep_for(pause); }

// A one-shot event between threads.
class Signal {
 public:
  void notify() {
    std::lock_guard<std::mutex> lock(mu_);
    set_ = true;
    cv_.notify_all();
  }
  bool wait(const std::string& what, milliseconds limit = kWaitLimit) {
    std::unique_lock<std::mutex> lock(mu_);
    return wait_on(
        cv_, lock, [this] { return set_; }, what, limit);
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool set_ = false;
};

// The calling thread's kernel id, for wait_until_blocked.
pid_t this_thread_id();

// Waits until thread `tid` of this process sleeps in the kernel, that is, it has reached a
// blocking wait (the state a test wants to act on).
bool wait_until_blocked(pid_t tid, const std::string& what, milliseconds limit = kWaitLimit);

// Waits until every other thread of this process sleeps: whatever work was handed to them is done
// or waiting. A test that checks that something did not happen checks it then.
bool wait_until_quiet(const std::string& what, milliseconds limit = kWaitLimit);

}  // namespace suite_test
