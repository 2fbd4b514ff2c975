// CDynamicOutputPin: an output pin whose connection may change while the filter runs. Streaming
// code brackets its use of the pin with StartUsingOutputPin/StopUsingOutputPin; IPinFlowControl::
// Block holds new users back (pending while users are counted) so that the graph can reconnect.
#pragma once

#include "amfilter.h"

class CDynamicOutputPin : public CBaseOutputPin, public IPinFlowControl {
 public:
  CDynamicOutputPin(const char* pObjectName, CBaseFilter* pFilter, CCritSec* pLock, HRESULT* phr,
                    LPCWSTR pName);
  ~CDynamicOutputPin() override;

  DECLARE_IUNKNOWN
  STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void** ppv) override;
  STDMETHODIMP Disconnect() override;
  // IPinFlowControl
  STDMETHODIMP Block(DWORD dwBlockFlags, HANDLE hEvent) override;

  // The graph's configuration interface (not referenced) and the filter's stop event.
  void SetConfigInfo(IGraphConfig* pGraphConfig, HANDLE hStopEvent);
  HRESULT Active() override;
  HRESULT Inactive() override;
  HRESULT CompleteConnect(IPin* pReceivePin) override;
  HRESULT DeliverBeginFlush() override;
  HRESULT DeliverEndFlush() override;

  // VFW_E_STATE_CHANGED when the stop event ends the wait for a blocked pin.
  HRESULT StartUsingOutputPin();
  void StopUsingOutputPin();
  bool StreamingThreadUsingOutputPin();
  // Changes the connection type: the downstream pin takes it at once, or the graph reconnects.
  HRESULT ChangeMediaType(const CMediaType* pmt);
  HRESULT DynamicReconnect(const CMediaType* pmt);

 protected:
  enum BLOCK_STATE { NOT_BLOCKED, PENDING, BLOCKED };
  HRESULT AsynchronousBlockOutputPin(HANDLE hNotifyCallerPinBlockedEvent);
  HRESULT SynchronousBlockOutputPin();
  HRESULT UnblockOutputPin();
  void BlockOutputPin();

  CCritSec m_BlockStateLock;
  HANDLE m_hUnblockOutputPinEvent = nullptr;  // manual reset, signalled while not blocked
  HANDLE m_hNotifyCallerPinBlockedEvent = nullptr;
  BLOCK_STATE m_BlockState = NOT_BLOCKED;
  DWORD m_dwBlockCallerThreadID = 0;
  DWORD m_dwNumOutstandingOutputPinUsers = 0;
  IGraphConfig* m_pGraphConfig = nullptr;
  HANDLE m_hStopEvent = nullptr;
  BOOL m_bPinUsesReadOnlyAllocator = FALSE;
};
