#include "wxutil.h"

#include <cstring>

CAMEvent::CAMEvent(BOOL manual_reset, HRESULT* phr) {
  event_ = CreateEventW(nullptr, manual_reset, FALSE, nullptr);
  if (!event_ && phr && SUCCEEDED(*phr)) *phr = E_OUTOFMEMORY;
}

CAMEvent::~CAMEvent() {
  if (event_) CloseHandle(event_);
}

// The request event is manual-reset so that CheckRequest can look without taking the request.
CAMThread::CAMThread(HRESULT* phr) : event_send_(TRUE, phr), event_complete_(FALSE, phr) {}

CAMThread::~CAMThread() { Close(); }

DWORD WINAPI CAMThread::InitialThreadProc(LPVOID pv) {
  auto* self = static_cast<CAMThread*>(pv);
  return self->ThreadProc();
}

BOOL CAMThread::Create() {
  CAutoLock lock(&m_AccessLock);
  if (ThreadExists()) return FALSE;
  DWORD id = 0;
  thread_ = CreateThread(nullptr, 0, InitialThreadProc, this, 0, &id);
  return thread_ != nullptr;
}

DWORD CAMThread::CallWorker(DWORD dwParam) {
  CAutoLock lock(&m_AccessLock);
  if (!ThreadExists()) return static_cast<DWORD>(E_FAIL);
  param_ = dwParam;
  event_send_.Set();
  event_complete_.Wait();
  return return_val_;
}

void CAMThread::Close() {
  HANDLE t = thread_;
  if (t) {
    WaitForSingleObject(t, INFINITE);
    CloseHandle(t);
    thread_ = nullptr;
  }
}

DWORD CAMThread::GetRequest() {
  event_send_.Wait();
  event_send_.Reset();
  return param_;
}

BOOL CAMThread::CheckRequest(DWORD* pParam) {
  if (!event_send_.Check()) return FALSE;
  if (pParam) *pParam = param_;
  return TRUE;
}

void CAMThread::Reply(DWORD dw) {
  return_val_ = dw;
  event_complete_.Set();
}

HRESULT AMGetWideString(LPCWSTR psz, LPWSTR* ppszReturn) {
  if (!ppszReturn) return E_POINTER;
  size_t n = (static_cast<size_t>(psz ? lstrlenW(psz) : 0) + 1) * sizeof(WCHAR);
  *ppszReturn = static_cast<LPWSTR>(CoTaskMemAlloc(n));
  if (!*ppszReturn) return E_OUTOFMEMORY;
  std::memcpy(*ppszReturn, psz ? psz : u"", n);
  return S_OK;
}

DWORD WaitDispatchingMessages(HANDLE hObject, DWORD dwWait) { return WaitForSingleObject(hObject, dwWait); }
