// Worker pool: ring order and affinity, inline runs, fork-join trees and a full task ring.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <random>
#include <vector>

#include "worker_pool/thread_pool.h"

namespace {

struct Counter {
  std::atomic<int> runs{0};
};
void count_job(void* p) { static_cast<Counter*>(p)->runs.fetch_add(1); }

struct Gate {
  HANDLE release;
  HANDLE started;
};
void gate_job(void* p) {
  Gate* g = static_cast<Gate*>(p);
  SetEvent(g->started);
  WaitForSingleObject(g->release, INFINITE);
}

}  // namespace

TEST(AvcThreadPool, RingOrderAndAffinity) {
  CTaskRing ring(true);
  for (int i = 1; i <= 5; ++i)
    ASSERT_TRUE(
        ring.Push({nullptr, reinterpret_cast<void*>(uintptr_t(i)), nullptr, uintptr_t(i % 2 ? 7 : 9)}));
  EnterCriticalSection(&ring.lock);
  pool_task t;
  ASSERT_TRUE(ring.Pop(&t, 9));  // the oldest with key 9
  EXPECT_EQ(uintptr_t(t.argument), 2u);
  ASSERT_TRUE(ring.Pop(&t, 0));
  EXPECT_EQ(uintptr_t(t.argument), 1u);
  ASSERT_TRUE(ring.Pop(&t, 5));  // no such key: the oldest
  EXPECT_EQ(uintptr_t(t.argument), 3u);
  ASSERT_TRUE(ring.Pop(&t, 0));
  EXPECT_EQ(uintptr_t(t.argument), 4u);
  ASSERT_TRUE(ring.Pop(&t, 0));
  EXPECT_EQ(uintptr_t(t.argument), 5u);
  EXPECT_FALSE(ring.Pop(&t, 0));
  LeaveCriticalSection(&ring.lock);
  // 63 entries fit, the 64th does not.
  for (int i = 0; i < 63; ++i) ASSERT_TRUE(ring.Push({nullptr, nullptr, nullptr, 0}));
  EXPECT_FALSE(ring.Push({nullptr, nullptr, nullptr, 0}));
}

TEST(AvcThreadPool, NoWorkersRunsInline) {
  CThreadPool pool(true, -2);
  EXPECT_EQ(pool.WorkerCount(), 0);
  Counter c;
  CJobGroup group(&pool, 4);
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(group.Add(count_job, &c, 0));
  EXPECT_FALSE(group.Add(count_job, &c, 0));
  EXPECT_EQ(c.runs.load(), 4);
  EXPECT_TRUE(group.Poll());
  EXPECT_EQ(pool.HelpOne(), 0);
}

TEST(AvcThreadPool, FullRingRunsTheSixtyFourthTaskOnTheSubmitter) {
  CThreadPool pool(false, 1);
  Gate g{CreateEventA(nullptr, TRUE, FALSE, nullptr), CreateEventA(nullptr, TRUE, FALSE, nullptr)};
  HANDLE gate_done = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  pool.Submit({gate_job, &g, gate_done, 0});
  WaitForSingleObject(g.started, INFINITE);  // the only worker is now blocked
  Counter queued;
  std::vector<HANDLE> done(63);
  for (auto& h : done) {
    h = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    pool.Submit({count_job, &queued, h, 0});
  }
  EXPECT_EQ(pool.HelpOne(), 0);  // not a worker: runs nothing
  EXPECT_EQ(queued.runs.load(), 0);
  Counter inline_runs;
  HANDLE last = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  pool.Submit({count_job, &inline_runs, last, 0});
  EXPECT_EQ(inline_runs.runs.load(), 1);
  EXPECT_EQ(WaitForSingleObject(last, 0), WAIT_OBJECT_0);
  SetEvent(g.release);
  for (HANDLE h : done) pool.WaitTask(h);
  EXPECT_EQ(queued.runs.load(), 63);
  for (HANDLE h : done) CloseHandle(h);
  for (HANDLE h : {g.release, g.started, gate_done, last}) CloseHandle(h);
}

namespace {

// A chain of row jobs: each waits for the one before it. The slice job submits more rows than
// the ring holds, so later rows run inline while the rows they wait for are still queued.
struct Chain {
  CThreadPool* pool;
  int rows;
  std::vector<HANDLE> done;
  std::vector<int> order;
  std::atomic<int> next{0};
  std::atomic<bool> out_of_order{false};
};
struct Row {
  Chain* chain;
  int index;
};
void row_job(void* p) {
  Row* r = static_cast<Row*>(p);
  Chain* c = r->chain;
  if (r->index > 0) c->pool->WaitTask(c->done[r->index - 1]);
  if (c->next.fetch_add(1) != r->index) c->out_of_order = true;
}
void slice_job(void* p) {
  Chain* c = static_cast<Chain*>(p);
  std::vector<Row> rows(c->rows);
  for (int i = 0; i < c->rows; ++i) {
    rows[i] = {c, i};
    c->pool->Submit({row_job, &rows[i], c->done[i], uintptr_t(c)});
  }
  c->pool->WaitTask(c->done[c->rows - 1]);
}

}  // namespace

TEST(AvcThreadPool, RowWaitingForAQueuedRowDoesNotDeadlock) {
  for (int workers : {1, 2, 4}) {
    CThreadPool pool(true, workers);
    Chain c;
    c.pool = &pool;
    c.rows = 200;
    for (int i = 0; i < c.rows; ++i) c.done.push_back(CreateEventA(nullptr, TRUE, FALSE, nullptr));
    HANDLE slice_done = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    pool.Submit({slice_job, &c, slice_done, uintptr_t(&c)});
    WaitForSingleObject(slice_done, INFINITE);
    EXPECT_EQ(c.next.load(), c.rows) << workers;
    EXPECT_FALSE(c.out_of_order.load()) << workers;
    for (HANDLE h : c.done) CloseHandle(h);
    CloseHandle(slice_done);
  }
}

namespace {

// Random fork-join trees: a job adds its children to a group, waits for them, then records
// that it finished after all of them.
struct Node {
  CThreadPool* pool;
  std::vector<Node*> children;
  std::atomic<int> runs{0};
  std::atomic<bool> children_done_first{true};
  std::atomic<bool> finished{false};
  uintptr_t key = 0;
};
void node_job(void* p) {
  Node* n = static_cast<Node*>(p);
  n->runs.fetch_add(1);
  if (!n->children.empty()) {
    CJobGroup group(n->pool, int(n->children.size()));
    for (Node* c : n->children) EXPECT_TRUE(group.Add(node_job, c, c->key));
    if (n->children.size() % 2)
      group.WaitAll();
    else
      while (!group.Poll()) {}
    for (Node* c : n->children)
      if (!c->finished.load()) n->children_done_first = false;
    // Reuse: a second, empty batch does not return early on old signals.
    group.WaitAll();
  }
  n->finished = true;
}

void build(std::mt19937& rng, Node* n, int depth, std::vector<std::unique_ptr<Node>>& all,
           CThreadPool* pool) {
  int fan = depth == 0 ? 0 : int(rng() % 9);
  for (int i = 0; i < fan; ++i) {
    all.push_back(std::make_unique<Node>());
    Node* c = all.back().get();
    c->pool = pool;
    c->key = rng() % 3 ? 0 : uintptr_t(1 + rng() % 4);
    n->children.push_back(c);
    build(rng, c, depth - 1, all, pool);
  }
}

}  // namespace

TEST(AvcThreadPool, RandomForkJoinTrees) {
  std::mt19937 rng(1234);
  for (int round = 0; round < 24; ++round) {
    int workers = std::vector<int>{-2, 1, 2, 3, 4, 8}[round % 6];
    CThreadPool pool(round % 2 == 0, workers);
    std::vector<std::unique_ptr<Node>> all;
    all.push_back(std::make_unique<Node>());
    Node* root = all.back().get();
    root->pool = &pool;
    build(rng, root, 4, all, &pool);
    // Several roots submitted from outside the pool, through a group.
    CJobGroup top(&pool, 3);
    ASSERT_TRUE(top.Add(node_job, root, 0));
    top.WaitAll();
    for (auto& n : all) {
      ASSERT_EQ(n->runs.load(), 1) << "round " << round;
      ASSERT_TRUE(n->children_done_first.load());
    }
  }
}

TEST(AvcThreadPool, DestroyIdlePoolPromptly) {
  for (int i = 0; i < 20; ++i) {
    CThreadPool pool(true, 4);
    Counter c;
    CJobGroup g(&pool, 8);
    for (int j = 0; j < 8; ++j) g.Add(count_job, &c, 0);
    g.WaitAll();
    EXPECT_EQ(c.runs.load(), 8);
  }
}

// Each task arrives just after the worker went idle (still watching its wake count, or just
// asleep): a wake-up lost between the two would leave the task queued and hang the round. Pools
// that never got a task stop too.
TEST(AvcThreadPool, IdleWorkersTakeEachNewTaskAndStop) {
  for (int workers : {1, 3}) {
    CThreadPool pool(false, workers);
    Counter c;
    HANDLE done = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    for (int round = 0; round < 2000; ++round) {
      pool.Submit({count_job, &c, done, 0});
      WaitForSingleObject(done, INFINITE);
    }
    EXPECT_EQ(c.runs.load(), 2000);
    CloseHandle(done);
  }
  for (int i = 0; i < 50; ++i) CThreadPool unused(false, 1 + i % 4);
}
