// Locks, events and worker threads of the filter base classes.
#pragma once

#include <dshow/com_base.h>
#include <win32/sync.h>
#include <win32/strings.h>
#include <win32/thread.h>

// Recursive lock owned by one thread at a time.
class CCritSec {
 public:
  CCritSec() { InitializeCriticalSection(&cs_); }
  ~CCritSec() { DeleteCriticalSection(&cs_); }
  CCritSec(const CCritSec&) = delete;
  CCritSec& operator=(const CCritSec&) = delete;
  void Lock() { EnterCriticalSection(&cs_); }
  void Unlock() { LeaveCriticalSection(&cs_); }
  bool TryLock() { return TryEnterCriticalSection(&cs_) != FALSE; }

 private:
  CRITICAL_SECTION cs_;
};

// Holds a lock for the lifetime of the object.
class CAutoLock {
 public:
  explicit CAutoLock(CCritSec* lock) : lock_(lock) { lock_->Lock(); }
  ~CAutoLock() { lock_->Unlock(); }
  CAutoLock(const CAutoLock&) = delete;
  CAutoLock& operator=(const CAutoLock&) = delete;

 private:
  CCritSec* lock_;
};

// An event object; auto-reset unless asked for manual reset.
class CAMEvent {
 public:
  explicit CAMEvent(BOOL manual_reset = FALSE, HRESULT* phr = nullptr);
  ~CAMEvent();
  CAMEvent(const CAMEvent&) = delete;
  CAMEvent& operator=(const CAMEvent&) = delete;
  operator HANDLE() const { return event_; }
  void Set() { SetEvent(event_); }
  void Reset() { ResetEvent(event_); }
  BOOL Wait(DWORD timeout = INFINITE) { return WaitForSingleObject(event_, timeout) == WAIT_OBJECT_0; }
  BOOL Check() { return Wait(0); }

 protected:
  HANDLE event_ = nullptr;
};

class CAMMsgEvent : public CAMEvent {};

// A worker thread that takes requests (a DWORD each) from one caller at a time and replies to each.
// Derived classes implement ThreadProc and call GetRequest/Reply/CheckRequest inside it.
class CAMThread {
 public:
  explicit CAMThread(HRESULT* phr = nullptr);
  virtual ~CAMThread();
  CAMThread(const CAMThread&) = delete;
  CAMThread& operator=(const CAMThread&) = delete;

  CCritSec m_AccessLock;  // serialises callers
  CCritSec m_WorkerLock;  // held by the worker while it runs a request

  BOOL Create();
  // Sends a request and waits for the worker's reply.
  DWORD CallWorker(DWORD dwParam);
  void Close();
  BOOL ThreadExists() const { return thread_ != nullptr; }
  HANDLE GetRequestHandle() const { return event_send_; }
  DWORD GetRequestParam() const { return param_; }

  // Worker side.
  DWORD GetRequest();
  BOOL CheckRequest(DWORD* pParam);
  void Reply(DWORD dw);
  virtual DWORD ThreadProc() = 0;

 private:
  static DWORD WINAPI InitialThreadProc(LPVOID pv);
  CAMEvent event_send_;
  CAMEvent event_complete_;
  DWORD param_ = 0;
  DWORD return_val_ = 0;
  HANDLE thread_ = nullptr;
};

// Task-allocated copy of a UTF-16 string.
HRESULT AMGetWideString(LPCWSTR psz, LPWSTR* ppszReturn);
// Wait for an event while also watching a second one (for example an abort event).
DWORD WaitDispatchingMessages(HANDLE hObject, DWORD dwWait);
