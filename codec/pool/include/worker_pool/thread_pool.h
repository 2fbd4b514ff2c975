// Worker pool of the encoder engines: worker threads fed from one bounded task ring, and job groups that
// submit jobs together and wait for all of them.
#pragma once

#include <cstdint>

#include "win32/sync.h"
#include "win32/thread.h"

struct pool_task {
  void (*function)(void* argument);
  void* argument;
  HANDLE done;         // signalled after the function returned (may be null)
  uintptr_t affinity;  // 0: no preference; else the address of the slice context worked on
  // Set by Submit: the task's submission number and that of the task that submitted it.
  uint64_t seq = 0;
  uint64_t parent = 0;
};

// Which queued tasks a thread may run: those older than the task it is running (they cannot be
// waiting for it) and those that task submitted itself. A thread outside any task may run all.
struct pool_help_filter {
  uint64_t older_than;
  uint64_t parent;
  bool allows(const pool_task& t) const { return t.seq < older_than || t.parent == parent; }
};

class CTaskRing {
 public:
  static constexpr int capacity = 64;  // one entry stays free: at most 63 queued tasks

  explicit CTaskRing(bool affinity_preference);
  ~CTaskRing();
  CTaskRing(const CTaskRing&) = delete;
  CTaskRing& operator=(const CTaskRing&) = delete;

  // Takes and releases the lock itself; false when the ring is full.
  bool Push(const pool_task& task);
  // The caller holds the lock.
  bool Pop(pool_task* out, uintptr_t key);
  // As Pop, among the tasks the filter allows.
  bool Pop(pool_task* out, uintptr_t key, const pool_help_filter& filter);
  int Count() const;  // the caller holds the lock

  CRITICAL_SECTION lock;

 private:
  bool prefer_affinity_;
  pool_task entries_[capacity];
  int read_ = 0, write_ = 0;
};

class CThreadPool {
 public:
  // Worker count: 0 or -1 one per logical processor, -2 none (every job runs inside Submit), n > 0 n workers.
  CThreadPool(bool affinity_preference, int worker_count);
  ~CThreadPool();
  CThreadPool(const CThreadPool&) = delete;
  CThreadPool& operator=(const CThreadPool&) = delete;

  // Queues a task, or runs it at once when there are no workers or the ring is full.
  void Submit(const pool_task& task);
  // From one of this pool's workers: runs one queued task that cannot be waiting for the
  // caller's current task; 1 when it ran one.
  int HelpOne();
  // Waits for a task's done event; a waiting worker keeps running such queued tasks meanwhile,
  // so a job waiting for a task that is still queued cannot block the pool.
  void WaitTask(HANDLE done);
  int WorkerCount() const { return count_; }

  // The logical processor count for worker count 0 (set by processor detection; the system's
  // count until then).
  static void SetLogicalProcessors(int count);
  static int LogicalProcessors();

 private:
  struct Worker {
    HANDLE thread = nullptr;
    DWORD thread_id = 0;
    HANDLE wake = nullptr;
    int busy = 0;
    CRITICAL_SECTION lock;
    int stop = 0;
    DWORD timeout = INFINITE;
    uintptr_t last_key = 0;
    CTaskRing* ring = nullptr;
  };
  static DWORD WINAPI WorkerProc(LPVOID param);
  static void Run(const pool_task& t);
  int FindWorker(DWORD thread_id) const;

  Worker* workers_ = nullptr;
  CTaskRing* ring_ = nullptr;
  int count_ = 0;
  DWORD timeout_ = INFINITE;
  uint64_t next_seq_ = 1;  // guarded by the ring lock
};

class CJobGroup {
 public:
  CJobGroup(CThreadPool* pool, int capacity);
  ~CJobGroup();
  CJobGroup(const CJobGroup&) = delete;
  CJobGroup& operator=(const CJobGroup&) = delete;

  // False when the group already holds capacity jobs.
  bool Add(void (*function)(void*), void* argument, uintptr_t affinity);
  // True when every submitted job has finished (the count then restarts).
  bool Poll();
  void WaitAll();

 private:
  CThreadPool* pool_;
  int capacity_;
  int count_ = 0;
  HANDLE* events_;
};
