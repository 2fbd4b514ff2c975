// CPullPin: a worker thread that reads an IAsyncReader from a start to a stop position and hands
// each filled sample to Receive. Positions are media times (bytes x 10,000,000).
// Required hooks: Receive, EndOfStream, OnError, BeginFlush, EndFlush.
#pragma once

#include <dshow/strmif.h>

#include "wxutil.h"

class CPullPin : public CAMThread {
 public:
  CPullPin();
  ~CPullPin() override;

  // Takes IAsyncReader from the upstream pin and agrees an allocator (pAlloc is the preferred one).
  HRESULT Connect(IUnknown* pUnk, IMemAllocator* pAlloc, BOOL bSync);
  HRESULT Disconnect();
  virtual HRESULT DecideAllocator(IMemAllocator* pAlloc, ALLOCATOR_PROPERTIES* pProps);
  HRESULT Seek(REFERENCE_TIME tStart, REFERENCE_TIME tStop);
  HRESULT Duration(REFERENCE_TIME* ptDuration);
  HRESULT Active();
  HRESULT Inactive();
  IAsyncReader* GetReader() {
    if (m_pReader) m_pReader->AddRef();
    return m_pReader;
  }
  IMemAllocator* Allocator() const { return m_pAlloc; }

  virtual HRESULT Receive(IMediaSample* pSample) = 0;
  virtual HRESULT EndOfStream() = 0;
  virtual void OnError(HRESULT hr) = 0;
  virtual HRESULT BeginFlush() = 0;
  virtual HRESULT EndFlush() = 0;

  static LONGLONG AlignDown(LONGLONG ll, LONG lAlign) { return ll & ~static_cast<LONGLONG>(lAlign - 1); }
  static LONGLONG AlignUp(LONGLONG ll, LONG lAlign) {
    return (ll + (lAlign - 1)) & ~static_cast<LONGLONG>(lAlign - 1);
  }

 protected:
  enum ThreadMsg : DWORD { TM_Pause, TM_Start, TM_Exit };
  HRESULT StartThread();
  HRESULT PauseThread();
  HRESULT StopThread();
  DWORD ThreadProc() override;
  void Process();

  IAsyncReader* m_pReader = nullptr;
  IMemAllocator* m_pAlloc = nullptr;
  REFERENCE_TIME m_tStart = 0;
  REFERENCE_TIME m_tStop = 0;
  REFERENCE_TIME m_tDuration = 0;
  BOOL m_bSync = TRUE;
  ThreadMsg m_State = TM_Exit;
  CCritSec m_AccessLock2;
};
