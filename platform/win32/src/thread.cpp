// Threads over pthreads; a thread's handle is signalled when the thread ends.
#include "win32/thread.h"

#include "internal.h"
#include "win32/sync.h"

#include <cerrno>
#include <ctime>
#include <pthread.h>
#include <sched.h>
#include <unistd.h>

using namespace win32::detail;

namespace {

struct ThreadObj : Waitable {
  LPTHREAD_START_ROUTINE start = nullptr;
  unsigned(WINAPI* crt_start)(void*) = nullptr;
  void* param = nullptr;
  DWORD exit_code = STILL_ACTIVE;
  bool finished = false;
  DWORD suspend_count = 0;
  DWORD tid = 0;
  int priority = THREAD_PRIORITY_NORMAL;
  std::condition_variable resume_cv;
  // The pthread is joinable: a wait that sees the thread finished joins it, so the waiter knows
  // the thread has left entirely (a module unloaded next holds none of its code on any stack).
  pthread_t pt{};
  bool started = false;
  bool joined = false;
  std::mutex join_lock;
  ThreadObj() : Waitable(Kind::Thread) {}
  ~ThreadObj() override {
    if (started && !joined) pthread_detach(pt);
  }
  bool ready(DWORD) const override { return finished; }
  void acquire(DWORD) override {}
  void waited() override {
    std::lock_guard lock(join_lock);
    if (!started || joined || pthread_equal(pt, pthread_self())) return;
    pthread_join(pt, nullptr);
    joined = true;
  }
};

thread_local ThreadObj* t_self = nullptr;

// Marks the thread finished however it leaves (return, ExitThread's unwinding).
struct FinishGuard {
  ThreadObj* t;
  ~FinishGuard() {
    {
      std::lock_guard lock(wait_lock());
      t->finished = true;
      t->notify();
    }
    release(t);
  }
};

void* thread_main(void* arg) {
  auto* t = static_cast<ThreadObj*>(arg);
  t_self = t;
  FinishGuard guard{t};
  {
    std::unique_lock lock(wait_lock());
    t->tid = current_tid();
    t->resume_cv.notify_all();
    t->resume_cv.wait(lock, [t] { return t->suspend_count == 0; });
  }
  DWORD code = t->start ? t->start(t->param) : t->crt_start(t->param);
  std::lock_guard lock(wait_lock());
  t->exit_code = code;
  return nullptr;
}

HANDLE start_thread(ThreadObj* t, SIZE_T stack, DWORD flags, DWORD* id) {
  if (flags & CREATE_SUSPENDED) t->suspend_count = 1;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  if (stack) pthread_attr_setstacksize(&attr, stack < 65536 ? 65536 : stack);
  retain(t);  // the running thread's reference
  int rc;
  {
    std::lock_guard lock(t->join_lock);
    rc = pthread_create(&t->pt, &attr, thread_main, t);
    t->started = rc == 0;
  }
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    release(t);
    release(t);
    set_error_from_errno(rc);
    return nullptr;
  }
  if (id) {
    std::unique_lock lock(wait_lock());
    t->resume_cv.wait(lock, [t] { return t->tid != 0 || t->finished; });
    *id = t->tid;
  }
  return handle_of(t);
}

}  // namespace

HANDLE WINAPI CreateThread(LPSECURITY_ATTRIBUTES, SIZE_T dwStackSize, LPTHREAD_START_ROUTINE lpStartAddress,
                           LPVOID lpParameter, DWORD dwCreationFlags, LPDWORD lpThreadId) {
  if (!lpStartAddress) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  auto* t = new ThreadObj();
  t->start = lpStartAddress;
  t->param = lpParameter;
  return start_thread(t, dwStackSize, dwCreationFlags, lpThreadId);
}

uintptr_t _beginthreadex(void*, unsigned stack_size, unsigned(WINAPI* start_address)(void*), void* arglist,
                         unsigned initflag, unsigned* thrdaddr) {
  if (!start_address) {
    errno = EINVAL;
    return 0;
  }
  auto* t = new ThreadObj();
  t->crt_start = start_address;
  t->param = arglist;
  DWORD id = 0;
  HANDLE h = start_thread(t, stack_size, initflag, thrdaddr ? &id : nullptr);
  if (thrdaddr) *thrdaddr = id;
  return reinterpret_cast<uintptr_t>(h);
}

BOOL WINAPI GetExitCodeThread(HANDLE hThread, LPDWORD lpExitCode) {
  auto* t = object_as<ThreadObj>(hThread, Kind::Thread);
  if (!t || !lpExitCode) {
    if (t) SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::lock_guard lock(wait_lock());
  *lpExitCode = t->exit_code;
  return TRUE;
}

DWORD WINAPI ResumeThread(HANDLE hThread) {
  auto* t = object_as<ThreadObj>(hThread, Kind::Thread);
  if (!t) return static_cast<DWORD>(-1);
  std::lock_guard lock(wait_lock());
  DWORD prev = t->suspend_count;
  if (prev > 0 && --t->suspend_count == 0) t->resume_cv.notify_all();
  return prev;
}

void WINAPI ExitThread(DWORD dwExitCode) {
  if (t_self) {
    std::lock_guard lock(wait_lock());
    t_self->exit_code = dwExitCode;
  }
  pthread_exit(nullptr);  // unwinds the stack; the guard marks the thread finished
}

void _endthreadex(unsigned retval) { ExitThread(retval); }

HANDLE WINAPI GetCurrentThread() { return reinterpret_cast<HANDLE>(static_cast<intptr_t>(-2)); }
DWORD WINAPI GetCurrentThreadId() { return current_tid(); }
HANDLE WINAPI GetCurrentProcess() { return reinterpret_cast<HANDLE>(static_cast<intptr_t>(-1)); }
DWORD WINAPI GetCurrentProcessId() { return static_cast<DWORD>(getpid()); }

namespace {
ThreadObj* thread_or_self(HANDLE h) {
  if (h == GetCurrentThread()) return t_self;
  return object_as<ThreadObj>(h, Kind::Thread);
}
thread_local int t_priority = THREAD_PRIORITY_NORMAL;
}  // namespace

BOOL WINAPI SetThreadPriority(HANDLE hThread, int nPriority) {
  if (hThread == GetCurrentThread()) {
    t_priority = nPriority;
    return TRUE;
  }
  auto* t = object_as<ThreadObj>(hThread, Kind::Thread);
  if (!t) return FALSE;
  std::lock_guard lock(wait_lock());
  t->priority = nPriority;
  return TRUE;
}

int WINAPI GetThreadPriority(HANDLE hThread) {
  if (hThread == GetCurrentThread()) return t_self ? t_self->priority : t_priority;
  auto* t = object_as<ThreadObj>(hThread, Kind::Thread);
  if (!t) return THREAD_PRIORITY_ERROR_RETURN;
  std::lock_guard lock(wait_lock());
  return t->priority;
}

DWORD_PTR WINAPI SetThreadAffinityMask(HANDLE hThread, DWORD_PTR dwThreadAffinityMask) {
  if (hThread != GetCurrentThread() && !thread_or_self(hThread)) return 0;
  if (dwThreadAffinityMask == 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  return ~static_cast<DWORD_PTR>(0);
}

DWORD WINAPI SetThreadIdealProcessor(HANDLE hThread, DWORD) {
  if (hThread != GetCurrentThread() && !thread_or_self(hThread)) return static_cast<DWORD>(-1);
  return 0;
}

void WINAPI Sleep(DWORD dwMilliseconds) {
  if (dwMilliseconds == 0) {
    sched_yield();
    return;
  }
  if (dwMilliseconds == INFINITE) {
    for (;;) pause();
  }
  timespec ts{static_cast<time_t>(dwMilliseconds / 1000),
              static_cast<long>(dwMilliseconds % 1000) * 1000000L};
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {}
}

BOOL WINAPI SwitchToThread() { return sched_yield() == 0; }

DWORD WINAPI TlsAlloc() {
  pthread_key_t key;
  if (pthread_key_create(&key, nullptr) != 0) return TLS_OUT_OF_INDEXES;
  return static_cast<DWORD>(key);
}

BOOL WINAPI TlsFree(DWORD dwTlsIndex) {
  return pthread_key_delete(static_cast<pthread_key_t>(dwTlsIndex)) == 0;
}

LPVOID WINAPI TlsGetValue(DWORD dwTlsIndex) {
  SetLastError(ERROR_SUCCESS);
  return pthread_getspecific(static_cast<pthread_key_t>(dwTlsIndex));
}

BOOL WINAPI TlsSetValue(DWORD dwTlsIndex, LPVOID lpTlsValue) {
  return pthread_setspecific(static_cast<pthread_key_t>(dwTlsIndex), lpTlsValue) == 0;
}
