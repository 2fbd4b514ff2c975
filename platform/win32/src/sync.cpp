// Critical sections, events, mutexes, semaphores and the waits on them.
#include "win32/sync.h"

#include "internal.h"

#include <chrono>

using namespace win32::detail;

// ---- Critical sections ----
void WINAPI InitializeCriticalSection(LPCRITICAL_SECTION cs) {
  pthread_mutexattr_t attr;
  pthread_mutexattr_init(&attr);
  // The recursive type lets the owning thread enter again without deadlocking; it must then leave
  // as many times as it entered.
  pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
  pthread_mutex_init(&cs->mutex, &attr);
  pthread_mutexattr_destroy(&attr);
  cs->spin_count = 0;
}

BOOL WINAPI InitializeCriticalSectionAndSpinCount(LPCRITICAL_SECTION cs, DWORD dwSpinCount) {
  InitializeCriticalSection(cs);
  // Has to follow the initialisation above, which resets spin_count to 0.
  cs->spin_count = dwSpinCount;
  return TRUE;
}

BOOL WINAPI InitializeCriticalSectionEx(LPCRITICAL_SECTION cs, DWORD dwSpinCount, DWORD) {
  return InitializeCriticalSectionAndSpinCount(cs, dwSpinCount);
}

void WINAPI DeleteCriticalSection(LPCRITICAL_SECTION cs) { pthread_mutex_destroy(&cs->mutex); }
void WINAPI EnterCriticalSection(LPCRITICAL_SECTION cs) { pthread_mutex_lock(&cs->mutex); }
BOOL WINAPI TryEnterCriticalSection(LPCRITICAL_SECTION cs) { return pthread_mutex_trylock(&cs->mutex) == 0; }
void WINAPI LeaveCriticalSection(LPCRITICAL_SECTION cs) { pthread_mutex_unlock(&cs->mutex); }

// ---- Kernel objects ----
namespace {

// A manual event stays signalled through any number of waits until ResetEvent, while an auto-reset
// one is cleared by the first wait that takes it. The wait loop calls ready and acquire under
// wait_lock, so testing and clearing act as one step.
struct Event : Waitable {
  bool manual;
  bool signalled;
  Event(bool m, bool s) : Waitable(Kind::Event), manual(m), signalled(s) {}
  bool ready(DWORD) const override { return signalled; }
  void acquire(DWORD) override {
    if (!manual) signalled = false;
  }
};

// An owner of 0 means free. The owning thread finds the mutex ready again and each further wait
// raises count, so it needs one ReleaseMutex per successful wait.
struct Mutex : Waitable {
  DWORD owner = 0;
  DWORD count = 0;
  Mutex() : Waitable(Kind::Mutex) {}
  bool ready(DWORD tid) const override { return owner == 0 || owner == tid; }
  void acquire(DWORD tid) override {
    owner = tid;
    ++count;
  }
};

// count is the number of waits that can still succeed. acquire does not check it, so it must
// follow a ready that returned true under the same lock.
struct Semaphore : Waitable {
  LONG count;
  LONG maximum;
  Semaphore(LONG c, LONG m) : Waitable(Kind::Semaphore), count(c), maximum(m) {}
  bool ready(DWORD) const override { return count > 0; }
  void acquire(DWORD) override { --count; }
};

Waitable* waitable_of(HANDLE h) {
  KObject* o = object_of(h);
  if (!o) return nullptr;
  switch (o->kind) {
    case Kind::Event:
    case Kind::Mutex:
    case Kind::Semaphore:
    case Kind::Thread:
      // The downcast relies on kind: the listed kinds are the ones treated as deriving from
      // Waitable. Another kind must be refused here, because the cast itself checks nothing.
      return static_cast<Waitable*>(o);
    default:
      SetLastError(ERROR_INVALID_HANDLE);
      return nullptr;
  }
}

}  // namespace

HANDLE WINAPI CreateEventW(LPSECURITY_ATTRIBUTES, BOOL bManualReset, BOOL bInitialState, LPCWSTR) {
  return handle_of(new Event(bManualReset != 0, bInitialState != 0));
}

HANDLE WINAPI CreateEventA(LPSECURITY_ATTRIBUTES, BOOL bManualReset, BOOL bInitialState, LPCSTR) {
  return handle_of(new Event(bManualReset != 0, bInitialState != 0));
}

BOOL WINAPI SetEvent(HANDLE hEvent) {
  auto* e = object_as<Event>(hEvent, Kind::Event);
  if (!e) return FALSE;
  std::lock_guard lock(wait_lock());
  // Waiters are notified only on the change to signalled. Setting an event that is already set is
  // a successful no-op, and several such calls do not add up to several wake-ups.
  if (!e->signalled) {
    e->signalled = true;
    e->notify();
  }
  return TRUE;
}

BOOL WINAPI ResetEvent(HANDLE hEvent) {
  auto* e = object_as<Event>(hEvent, Kind::Event);
  if (!e) return FALSE;
  std::lock_guard lock(wait_lock());
  e->signalled = false;
  return TRUE;
}

HANDLE WINAPI CreateMutexW(LPSECURITY_ATTRIBUTES, BOOL bInitialOwner, LPCWSTR) {
  auto* m = new Mutex();
  if (bInitialOwner) {
    // No lock is needed for these writes, since no other thread can reach the mutex before
    // handle_of publishes it.
    m->owner = current_tid();
    m->count = 1;
  }
  return handle_of(m);
}

HANDLE WINAPI CreateMutexA(LPSECURITY_ATTRIBUTES sa, BOOL bInitialOwner, LPCSTR) {
  return CreateMutexW(sa, bInitialOwner, nullptr);
}

BOOL WINAPI ReleaseMutex(HANDLE hMutex) {
  auto* m = object_as<Mutex>(hMutex, Kind::Mutex);
  if (!m) return FALSE;
  std::lock_guard lock(wait_lock());
  if (m->owner != current_tid()) {
    SetLastError(ERROR_NOT_OWNER);
    return FALSE;
  }
  // Only the outermost release frees the mutex. After two waits by one thread, the first release
  // leaves count at 1 and wakes nobody; the second clears owner and notifies.
  if (--m->count == 0) {
    m->owner = 0;
    m->notify();
  }
  return TRUE;
}

HANDLE WINAPI CreateSemaphoreW(LPSECURITY_ATTRIBUTES, LONG lInitialCount, LONG lMaximumCount, LPCWSTR) {
  if (lMaximumCount <= 0 || lInitialCount < 0 || lInitialCount > lMaximumCount) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  return handle_of(new Semaphore(lInitialCount, lMaximumCount));
}

HANDLE WINAPI CreateSemaphoreA(LPSECURITY_ATTRIBUTES sa, LONG lInitialCount, LONG lMaximumCount, LPCSTR) {
  return CreateSemaphoreW(sa, lInitialCount, lMaximumCount, nullptr);
}

BOOL WINAPI ReleaseSemaphore(HANDLE hSemaphore, LONG lReleaseCount, LPLONG lpPreviousCount) {
  auto* s = object_as<Semaphore>(hSemaphore, Kind::Semaphore);
  if (!s) return FALSE;
  std::lock_guard lock(wait_lock());
  // Comparing with the remaining room avoids the overflow that adding to count could cause. With
  // maximum 5 and count 3, releasing 3 exceeds the room of 2 and fails with count unchanged.
  if (lReleaseCount <= 0 || lReleaseCount > s->maximum - s->count) {
    SetLastError(ERROR_TOO_MANY_POSTS);
    return FALSE;
  }
  if (lpPreviousCount) *lpPreviousCount = s->count;
  s->count += lReleaseCount;
  s->notify();
  return TRUE;
}

// ---- Waits ----
DWORD WINAPI WaitForMultipleObjects(DWORD nCount, const HANDLE* lpHandles, BOOL bWaitAll,
                                    DWORD dwMilliseconds) {
  // The upper limit also protects the fixed-size objs array below.
  if (nCount == 0 || nCount > MAXIMUM_WAIT_OBJECTS || !lpHandles) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return WAIT_FAILED;
  }
  Waitable* objs[MAXIMUM_WAIT_OBJECTS];
  for (DWORD i = 0; i < nCount; ++i) {
    objs[i] = waitable_of(lpHandles[i]);
    if (!objs[i]) return WAIT_FAILED;
  }
  // Keep the objects alive while waiting even if another thread closes their handles.
  for (DWORD i = 0; i < nCount; ++i) retain(objs[i]);
  const DWORD tid = current_tid();
  // One absolute deadline is computed up front, so wake-ups that lead to nothing do not extend the
  // total wait. It is not consulted for INFINITE.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(dwMilliseconds);
  Waiter waiter;
  bool registered = false;
  DWORD result = WAIT_TIMEOUT;
  {
    std::unique_lock lock(wait_lock());
    for (;;) {
      if (bWaitAll) {
        bool all = true;
        // Nothing is acquired until every object is ready, all under one lock, so a wait for all
        // never holds some objects while blocking on the rest.
        for (DWORD i = 0; i < nCount && all; ++i) all = objs[i]->ready(tid);
        if (all) {
          for (DWORD i = 0; i < nCount; ++i) objs[i]->acquire(tid);
          result = WAIT_OBJECT_0;
          break;
        }
      } else {
        DWORD hit = nCount;
        // The lowest ready index wins and only that object is acquired. If handles 1 and 2 are
        // both ready, the result is WAIT_OBJECT_0 + 1 and object 2 keeps its state.
        for (DWORD i = 0; i < nCount; ++i)
          if (objs[i]->ready(tid)) {
            hit = i;
            break;
          }
        if (hit < nCount) {
          objs[hit]->acquire(tid);
          result = WAIT_OBJECT_0 + hit;
          break;
        }
      }
      // A zero time-out is a pure poll: one pass over the objects, without registering or
      // sleeping.
      if (dwMilliseconds == 0) break;
      if (!registered) {
        // Registration happens under the same lock as the readiness test, and the condition
        // variable gives up that lock only as it goes to sleep, so a signal cannot slip in between
        // unnoticed.
        for (DWORD i = 0; i < nCount; ++i) objs[i]->waiters.push_back(&waiter);
        registered = true;
      }
      if (dwMilliseconds == INFINITE) {
        // Waking up proves nothing by itself, as another thread may have taken the signal first.
        // The loop therefore tests the objects again.
        waiter.cv.wait(lock);
      } else if (waiter.cv.wait_until(lock, deadline) == std::cv_status::timeout) {
        // One last look: a signal may have raced with the time-out.
        if (std::chrono::steady_clock::now() >= deadline) {
          bool any = false, all = true;
          for (DWORD i = 0; i < nCount; ++i) {
            bool r = objs[i]->ready(tid);
            any = any || r;
            all = all && r;
          }
          // If the wait can now be satisfied, the loop goes round once more to acquire it. The
          // lock is still held, so the state seen here cannot change before that.
          if (!(bWaitAll ? all : any)) break;
        }
      }
    }
    // waiter lives on this stack frame, so its pointers must be gone from every list before
    // returning. Each pass erases one entry, which matches registration even when a handle is
    // listed twice.
    if (registered) {
      for (DWORD i = 0; i < nCount; ++i) {
        auto& w = objs[i]->waiters;
        for (auto it = w.begin(); it != w.end(); ++it)
          if (*it == &waiter) {
            w.erase(it);
            break;
          }
      }
    }
    // A taken auto-reset signal may have been meant for another waiter too: pass on the wake-up.
    if (result != WAIT_TIMEOUT)
      for (DWORD i = 0; i < nCount; ++i)
        if (objs[i]->ready(tid) && !objs[i]->waiters.empty()) objs[i]->notify();
  }
  // waited() runs after the lock is dropped, and only for objects this call actually took.
  if (result != WAIT_TIMEOUT) {
    if (bWaitAll)
      for (DWORD i = 0; i < nCount; ++i) objs[i]->waited();
    else
      objs[result - WAIT_OBJECT_0]->waited();
  }
  // Balances the retain calls and comes last because an object may be destroyed here. The earlier
  // failure returns happen before anything is retained.
  for (DWORD i = 0; i < nCount; ++i) release(objs[i]);
  return result;
}

DWORD WINAPI WaitForSingleObject(HANDLE hHandle, DWORD dwMilliseconds) {
  return WaitForMultipleObjects(1, &hHandle, FALSE, dwMilliseconds);
}

DWORD WINAPI WaitForSingleObjectEx(HANDLE hHandle, DWORD dwMilliseconds, BOOL) {
  return WaitForSingleObject(hHandle, dwMilliseconds);
}

DWORD WINAPI WaitForMultipleObjectsEx(DWORD nCount, const HANDLE* lpHandles, BOOL bWaitAll,
                                      DWORD dwMilliseconds, BOOL) {
  return WaitForMultipleObjects(nCount, lpHandles, bWaitAll, dwMilliseconds);
}
