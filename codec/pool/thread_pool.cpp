/*
 * Keeps queued tasks in a locked ring that worker threads drain, and lets a thread waiting for a
 * task run other tasks in the meantime. Submit numbers a task, pushes it and wakes an idle worker;
 * if there are no workers or the ring is full, the submitter runs it through the same Run step.
 * Run records the current task's number per thread, and HelpOne uses that to choose what a waiting
 * worker may start. Job groups sit on top, with one event per job, and reuse those events from
 * batch to batch.
 */
#include "worker_pool/thread_pool.h"

#include <atomic>

#include "win32/cpu.h"

namespace {
std::atomic<int> g_logical_processors{0};
constexpr uint64_t no_task = ~uint64_t(0);
// Submission number of the task the calling thread is running (innermost), or none.
thread_local uint64_t t_current = no_task;

// While task 10 runs, queued task 7 passes as older, and task 12 passes only if task 10 submitted
// it. Another younger task might wait for task 10, which cannot resume until the nested call
// returns.
pool_help_filter current_filter() { return {t_current, t_current}; }
}  // namespace

// ---- CTaskRing ----

CTaskRing::CTaskRing(bool affinity_preference) : prefer_affinity_(affinity_preference) {
  InitializeCriticalSection(&lock);
}

CTaskRing::~CTaskRing() { DeleteCriticalSection(&lock); }

bool CTaskRing::Push(const pool_task& task) {
  EnterCriticalSection(&lock);
  // One slot stays empty so that read_ == write_ can only mean an empty ring.
  bool queued = (write_ + 1) % capacity != read_;
  if (queued) {
    entries_[write_] = task;
    write_ = (write_ + 1) % capacity;
  }
  LeaveCriticalSection(&lock);
  return queued;
}

bool CTaskRing::Pop(pool_task* out, uintptr_t key) {
  if (read_ == write_) return false;
  if (prefer_affinity_ && key != 0) {
    for (int i = read_; i != write_; i = (i + 1) % capacity) {
      if (entries_[i].affinity != key) continue;
      *out = entries_[i];
      // Close the gap, keeping the order of the later entries.
      for (int j = i, n = (i + 1) % capacity; n != write_; j = n, n = (n + 1) % capacity)
        entries_[j] = entries_[n];
      // Adding capacity first keeps the index from going negative: 0 becomes 63.
      write_ = (write_ + capacity - 1) % capacity;
      return true;
    }
  }
  *out = entries_[read_];
  read_ = (read_ + 1) % capacity;
  return true;
}

bool CTaskRing::Pop(pool_task* out, uintptr_t key, const pool_help_filter& filter) {
  int found = -1;
  for (int i = read_; i != write_; i = (i + 1) % capacity) {
    if (!filter.allows(entries_[i])) continue;
    // The oldest allowed task is the fallback when no allowed entry has the wanted key.
    if (found < 0) found = i;
    if (!prefer_affinity_ || key == 0 || entries_[i].affinity == key) {
      found = i;
      break;
    }
  }
  if (found < 0) return false;
  *out = entries_[found];
  for (int j = found, n = (found + 1) % capacity; n != write_; j = n, n = (n + 1) % capacity)
    entries_[j] = entries_[n];
  write_ = (write_ + capacity - 1) % capacity;
  return true;
}

// With read_ 60 and write_ 3 this gives (3 - 60 + 64) % 64 = 7.
int CTaskRing::Count() const { return (write_ - read_ + capacity) % capacity; }

// ---- CThreadPool ----

void CThreadPool::SetLogicalProcessors(int count) { g_logical_processors.store(count); }

int CThreadPool::LogicalProcessors() {
  int n = g_logical_processors.load();
  if (n > 0) return n;
  SYSTEM_INFO info{};
  GetSystemInfo(&info);
  return info.dwNumberOfProcessors > 0 ? int(info.dwNumberOfProcessors) : 1;
}

CThreadPool::CThreadPool(bool affinity_preference, int worker_count) {
  ring_ = new CTaskRing(affinity_preference);
  if (worker_count == 0 || worker_count == -1)
    count_ = LogicalProcessors();
  else if (worker_count > 0)
    count_ = worker_count;
  else
    count_ = 0;
  if (count_ == 0) return;
  workers_ = new Worker[count_];
  for (int i = 0; i < count_; ++i) {
    Worker& w = workers_[i];
    // The worker's fields, lock and event must be ready before CreateThread, as the new thread
    // uses them at once.
    w.ring = ring_;
    w.timeout = timeout_;
    InitializeCriticalSection(&w.lock);
    w.wake = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    w.thread = CreateThread(nullptr, 0, &CThreadPool::WorkerProc, &w, 0, &w.thread_id);
  }
}

// Stops every worker before joining the first. A worker finishes its current task but checks stop
// before each pop, so tasks still queued are not run.
CThreadPool::~CThreadPool() {
  for (int i = 0; i < count_; ++i) {
    Worker& w = workers_[i];
    if (!w.thread) continue;
    EnterCriticalSection(&w.lock);
    w.stop = 1;
    LeaveCriticalSection(&w.lock);
    SetEvent(w.wake);
  }
  for (int i = 0; i < count_; ++i) {
    Worker& w = workers_[i];
    if (w.thread) {
      WaitForSingleObject(w.thread, INFINITE);
      CloseHandle(w.thread);
    }
    if (w.wake) CloseHandle(w.wake);
    DeleteCriticalSection(&w.lock);
  }
  delete[] workers_;
  delete ring_;
}

void CThreadPool::Run(const pool_task& t) {
  const uint64_t outer = t_current;
  t_current = t.seq;
  t.function(t.argument);
  t_current = outer;
  // Signalled last, because a waiter may free the argument as soon as it sees the event.
  if (t.done) SetEvent(t.done);
}

void CThreadPool::Submit(const pool_task& submitted) {
  pool_task task = submitted;
  EnterCriticalSection(&ring_->lock);
  // Numbering and pushing take the lock separately, so tasks from concurrent submitters may sit in
  // the ring out of number order.
  task.seq = next_seq_++;
  LeaveCriticalSection(&ring_->lock);
  task.parent = t_current;
  if (count_ == 0 || !ring_->Push(task)) {
    Run(task);
    return;
  }
  for (int i = 0; i < count_; ++i) {
    Worker& w = workers_[i];
    EnterCriticalSection(&w.lock);
    if (w.busy == 0) {
      // Marked busy here rather than by the worker, so the next Submit picks another idle one.
      w.busy = 1;
      LeaveCriticalSection(&w.lock);
      SetEvent(w.wake);
      return;
    }
    LeaveCriticalSection(&w.lock);
  }
  // Every worker is busy: one of them takes the task when it next looks at the ring.
}

DWORD WINAPI CThreadPool::WorkerProc(LPVOID param) {
  Worker& w = *static_cast<Worker*>(param);
  WaitForSingleObject(w.wake, w.timeout);
  for (;;) {
    EnterCriticalSection(&w.lock);
    int stop = w.stop;
    LeaveCriticalSection(&w.lock);
    if (stop) return 0;
    pool_task t;
    EnterCriticalSection(&w.ring->lock);
    if (w.ring->Pop(&t, w.last_key)) {
      LeaveCriticalSection(&w.ring->lock);
      w.last_key = t.affinity;
      Run(t);
      continue;
    }
    // Idle only while holding the ring lock, so no push goes unseen.
    EnterCriticalSection(&w.lock);
    // A Submit that pushes after the failed pop finds busy at 0 and sets wake; the auto-reset
    // event holds that signal until the wait below. Lock order is ring, then worker.
    w.busy = 0;
    LeaveCriticalSection(&w.lock);
    LeaveCriticalSection(&w.ring->lock);
    WaitForSingleObject(w.wake, w.timeout);
  }
}

int CThreadPool::FindWorker(DWORD thread_id) const {
  for (int i = 0; i < count_; ++i)
    if (workers_[i].thread_id == thread_id) return i;
  return -1;
}

int CThreadPool::HelpOne() {
  int i = FindWorker(GetCurrentThreadId());
  if (i < 0) return 0;
  pool_task t;
  EnterCriticalSection(&ring_->lock);
  bool taken = t_current == no_task ? ring_->Pop(&t, workers_[i].last_key)
                                    : ring_->Pop(&t, workers_[i].last_key, current_filter());
  LeaveCriticalSection(&ring_->lock);
  if (!taken) return 0;
  Run(t);
  return 1;
}

void CThreadPool::WaitTask(HANDLE done) {
  if (WaitForSingleObject(done, 0) == WAIT_OBJECT_0) return;
  if (FindWorker(GetCurrentThreadId()) < 0) {
    WaitForSingleObject(done, INFINITE);
    return;
  }
  // A worker runs queued tasks while it waits: the task it waits for may be one of them.
  while (WaitForSingleObject(done, 0) != WAIT_OBJECT_0) {
    // The short timeout makes the worker look at the ring again for tasks pushed since. The loop
    // then tests done once more, so done must be a manual-reset event.
    if (!HelpOne()) WaitForSingleObject(done, 1);
  }
}

// ---- CJobGroup ----

CJobGroup::CJobGroup(CThreadPool* pool, int capacity) : pool_(pool), capacity_(capacity) {
  // Zeroed, so that Add and the destructor can tell which events were created.
  events_ = new HANDLE[capacity > 0 ? capacity : 1]();
}

CJobGroup::~CJobGroup() {
  for (int i = 0; i < capacity_; ++i)
    if (events_[i]) CloseHandle(events_[i]);
  delete[] events_;
}

bool CJobGroup::Add(void (*function)(void*), void* argument, uintptr_t affinity) {
  if (count_ >= capacity_) return false;
  HANDLE& ev = events_[count_];
  if (ev)
    ResetEvent(ev);
  else
    ev = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  pool_->Submit({function, argument, ev, affinity});
  ++count_;
  return true;
}

bool CJobGroup::Poll() {
  if (count_ == 0) return true;
  // Running a task here lets a worker that loops on Poll make progress even when its jobs are
  // still queued.
  pool_->HelpOne();
  for (int i = 0; i < count_; ++i)
    if (WaitForSingleObject(events_[i], 0) != WAIT_OBJECT_0) return false;
  count_ = 0;
  return true;
}

void CJobGroup::WaitAll() {
  if (count_ == 0) return;
  pool_->HelpOne();
  for (int i = 0; i < count_; ++i) pool_->WaitTask(events_[i]);
  count_ = 0;
}
