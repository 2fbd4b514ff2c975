#include "dynpin.h"

CDynamicOutputPin::CDynamicOutputPin(const char* pObjectName, CBaseFilter* pFilter, CCritSec* pLock,
                                     HRESULT* phr, LPCWSTR pName)
    : CBaseOutputPin(pObjectName, pFilter, pLock, phr, pName) {
  m_hUnblockOutputPinEvent = CreateEventW(nullptr, TRUE, TRUE, nullptr);
  if (!m_hUnblockOutputPinEvent && phr) *phr = E_OUTOFMEMORY;
  m_bCanReconnectWhenActive = TRUE;
}

CDynamicOutputPin::~CDynamicOutputPin() {
  if (m_hUnblockOutputPinEvent) CloseHandle(m_hUnblockOutputPinEvent);
  if (m_hNotifyCallerPinBlockedEvent) CloseHandle(m_hNotifyCallerPinBlockedEvent);
}

STDMETHODIMP CDynamicOutputPin::NonDelegatingQueryInterface(REFIID riid, void** ppv) {
  if (!ppv) return E_POINTER;
  if (riid == IID_IPinFlowControl) return GetInterface(static_cast<IPinFlowControl*>(this), ppv);
  return CBaseOutputPin::NonDelegatingQueryInterface(riid, ppv);
}

STDMETHODIMP CDynamicOutputPin::Disconnect() {
  CAutoLock l(m_pLock);
  return DisconnectInternal();
}

void CDynamicOutputPin::SetConfigInfo(IGraphConfig* pGraphConfig, HANDLE hStopEvent) {
  m_pGraphConfig = pGraphConfig;
  m_hStopEvent = hStopEvent;
}

HRESULT CDynamicOutputPin::Active() { return CBaseOutputPin::Active(); }
HRESULT CDynamicOutputPin::Inactive() { return CBaseOutputPin::Inactive(); }

HRESULT CDynamicOutputPin::CompleteConnect(IPin* pReceivePin) {
  HRESULT hr = CBaseOutputPin::CompleteConnect(pReceivePin);
  if (SUCCEEDED(hr) && m_pAllocator) {
    // Remember whether the downstream allocator is ours to write in.
    m_bPinUsesReadOnlyAllocator = FALSE;
  }
  return hr;
}

HRESULT CDynamicOutputPin::DeliverBeginFlush() {
  if (m_hStopEvent) SetEvent(m_hStopEvent);
  return CBaseOutputPin::DeliverBeginFlush();
}

HRESULT CDynamicOutputPin::DeliverEndFlush() {
  if (m_hStopEvent) ResetEvent(m_hStopEvent);
  return CBaseOutputPin::DeliverEndFlush();
}

STDMETHODIMP CDynamicOutputPin::Block(DWORD dwBlockFlags, HANDLE hEvent) {
  if (dwBlockFlags != 0 && dwBlockFlags != AM_PIN_FLOW_CONTROL_BLOCK) return E_INVALIDARG;
  if (dwBlockFlags == 0 && hEvent) return E_INVALIDARG;
  if (dwBlockFlags == AM_PIN_FLOW_CONTROL_BLOCK) {
    if (hEvent) {
      if (!ResetEvent(hEvent)) return HRESULT_FROM_WIN32(GetLastError());
      return AsynchronousBlockOutputPin(hEvent);
    }
    return SynchronousBlockOutputPin();
  }
  return UnblockOutputPin();
}

HRESULT CDynamicOutputPin::AsynchronousBlockOutputPin(HANDLE hNotify) {
  CAutoLock l(&m_BlockStateLock);
  if (m_BlockState != NOT_BLOCKED) {
    return m_dwBlockCallerThreadID == GetCurrentThreadId() ? VFW_E_PIN_ALREADY_BLOCKED_ON_THIS_THREAD
                                                           : VFW_E_PIN_ALREADY_BLOCKED;
  }
  if (!DuplicateHandle(GetCurrentProcess(), hNotify, GetCurrentProcess(), &m_hNotifyCallerPinBlockedEvent, 0,
                       FALSE, DUPLICATE_SAME_ACCESS))
    return HRESULT_FROM_WIN32(GetLastError());
  m_BlockState = PENDING;
  m_dwBlockCallerThreadID = GetCurrentThreadId();
  if (m_dwNumOutstandingOutputPinUsers == 0) BlockOutputPin();
  return S_OK;
}

void CDynamicOutputPin::BlockOutputPin() {
  ResetEvent(m_hUnblockOutputPinEvent);
  m_BlockState = BLOCKED;
  if (m_hNotifyCallerPinBlockedEvent) {
    SetEvent(m_hNotifyCallerPinBlockedEvent);
    CloseHandle(m_hNotifyCallerPinBlockedEvent);
    m_hNotifyCallerPinBlockedEvent = nullptr;
  }
}

HRESULT CDynamicOutputPin::SynchronousBlockOutputPin() {
  HANDLE ev = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  if (!ev) return E_OUTOFMEMORY;
  HRESULT hr = AsynchronousBlockOutputPin(ev);
  if (SUCCEEDED(hr)) {
    HANDLE waits[2] = {ev, m_hStopEvent};
    DWORD r = WaitForMultipleObjects(m_hStopEvent ? 2 : 1, waits, FALSE, INFINITE);
    if (r != WAIT_OBJECT_0) {
      UnblockOutputPin();
      hr = VFW_E_STATE_CHANGED;
    }
  }
  CloseHandle(ev);
  return hr;
}

HRESULT CDynamicOutputPin::UnblockOutputPin() {
  CAutoLock l(&m_BlockStateLock);
  if (m_BlockState == NOT_BLOCKED) return S_FALSE;
  m_BlockState = NOT_BLOCKED;
  m_dwBlockCallerThreadID = 0;
  if (m_hNotifyCallerPinBlockedEvent) {
    CloseHandle(m_hNotifyCallerPinBlockedEvent);
    m_hNotifyCallerPinBlockedEvent = nullptr;
  }
  SetEvent(m_hUnblockOutputPinEvent);
  return S_OK;
}

HRESULT CDynamicOutputPin::StartUsingOutputPin() {
  for (;;) {
    {
      CAutoLock l(&m_BlockStateLock);
      if (m_BlockState != BLOCKED) {
        ++m_dwNumOutstandingOutputPinUsers;
        return S_OK;
      }
    }
    HANDLE waits[2] = {m_hUnblockOutputPinEvent, m_hStopEvent};
    DWORD r = WaitForMultipleObjects(m_hStopEvent ? 2 : 1, waits, FALSE, INFINITE);
    if (r == WAIT_OBJECT_0 + 1) return VFW_E_STATE_CHANGED;
    if (r != WAIT_OBJECT_0) return E_FAIL;
  }
}

void CDynamicOutputPin::StopUsingOutputPin() {
  CAutoLock l(&m_BlockStateLock);
  if (m_dwNumOutstandingOutputPinUsers > 0) --m_dwNumOutstandingOutputPinUsers;
  if (m_dwNumOutstandingOutputPinUsers == 0 && m_BlockState == PENDING) BlockOutputPin();
}

bool CDynamicOutputPin::StreamingThreadUsingOutputPin() {
  CAutoLock l(&m_BlockStateLock);
  return m_dwNumOutstandingOutputPinUsers > 0;
}

HRESULT CDynamicOutputPin::ChangeMediaType(const CMediaType* pmt) {
  if (!IsConnected()) return VFW_E_NOT_CONNECTED;
  HRESULT accept;
  if (auto pc = com::Query<IPinConnection>(m_Connected, IID_IPinConnection)) {
    accept = pc->DynamicQueryAccept(pmt);
  } else {
    accept = m_Connected->QueryAccept(pmt);
  }
  if (accept != S_OK) return DynamicReconnect(pmt);
  HRESULT hr = m_Connected->ReceiveConnection(this, pmt);
  if (FAILED(hr)) return hr;
  hr = SetMediaType(pmt);
  if (FAILED(hr)) return hr;
  if (m_pInputPin && m_pAllocator) {
    ALLOCATOR_PROPERTIES req{};
    m_pInputPin->GetAllocatorRequirements(&req);
    if (req.cbAlign == 0) req.cbAlign = 1;
    hr = m_pAllocator->Decommit();
    if (SUCCEEDED(hr)) hr = DecideBufferSize(m_pAllocator, &req);
    if (SUCCEEDED(hr)) hr = m_pAllocator->Commit();
    if (SUCCEEDED(hr)) hr = m_pInputPin->NotifyAllocator(m_pAllocator, m_bPinUsesReadOnlyAllocator);
  }
  return hr;
}

HRESULT CDynamicOutputPin::DynamicReconnect(const CMediaType* pmt) {
  if (!m_pGraphConfig || !m_hStopEvent) return E_FAIL;
  return m_pGraphConfig->Reconnect(this, nullptr, pmt, nullptr, m_hStopEvent,
                                   AM_GRAPH_CONFIG_RECONNECT_CACHE_REMOVED_FILTERS);
}
