/*
 * Pulls data from an IAsyncReader on a worker thread and hands each filled sample to Receive.
 * Positions are byte offsets multiplied by UNITS, so one byte takes the place of one second in the
 * time fields. Connect obtains the reader and allocator, StartThread commits the allocator and
 * starts the worker, and the control methods then steer it by messages that it must answer.
 * m_AccessLock2 serialises these methods and must be re-entrant, since they call one another while
 * holding it.
 */
#include "pullpin.h"

CPullPin::CPullPin() = default;

CPullPin::~CPullPin() { Disconnect(); }

HRESULT CPullPin::Connect(IUnknown* pUnk, IMemAllocator* pAlloc, BOOL bSync) {
  CAutoLock l(&m_AccessLock2);
  if (m_pReader) return VFW_E_ALREADY_CONNECTED;
  HRESULT hr = pUnk->QueryInterface(IID_IAsyncReader, reinterpret_cast<void**>(&m_pReader));
  if (FAILED(hr)) {
    m_pReader = nullptr;
    return hr;
  }
  hr = DecideAllocator(pAlloc, nullptr);
  if (FAILED(hr)) {
    Disconnect();
    return hr;
  }
  LONGLONG total = 0, avail = 0;
  hr = m_pReader->Length(&total, &avail);
  if (FAILED(hr)) {
    Disconnect();
    return hr;
  }
  // A file of 1000 bytes gets a duration of 1000 * UNITS.
  m_tDuration = total * UNITS;
  m_tStart = 0;
  m_tStop = m_tDuration;
  m_bSync = bSync;
  return S_OK;
}

HRESULT CPullPin::Disconnect() {
  CAutoLock l(&m_AccessLock2);
  // The worker uses both pointers released below, so it has to end first.
  StopThread();
  if (m_pReader) {
    m_pReader->Release();
    m_pReader = nullptr;
  }
  if (m_pAlloc) {
    m_pAlloc->Release();
    m_pAlloc = nullptr;
  }
  return S_OK;
}

HRESULT CPullPin::DecideAllocator(IMemAllocator* pAlloc, ALLOCATOR_PROPERTIES* pProps) {
  ALLOCATOR_PROPERTIES request{};
  if (pProps) {
    request = *pProps;
  } else {
    request.cBuffers = 3;
    request.cbBuffer = 64 * 1024;
    request.cbAlign = 0;
    request.cbPrefix = 0;
  }
  IMemAllocator* actual = nullptr;
  HRESULT hr = m_pReader->RequestAllocator(pAlloc, &request, &actual);
  if (FAILED(hr)) return hr;
  // The old allocator is given up only after the reader has supplied a new one, so a failed
  // request leaves the present one in place.
  if (m_pAlloc) m_pAlloc->Release();
  m_pAlloc = actual;
  return S_OK;
}

HRESULT CPullPin::Duration(REFERENCE_TIME* ptDuration) {
  if (!ptDuration) return E_POINTER;
  *ptDuration = m_tDuration;
  return S_OK;
}

HRESULT CPullPin::Active() { return StartThread(); }

HRESULT CPullPin::Inactive() {
  StopThread();
  return S_OK;
}

HRESULT CPullPin::Seek(REFERENCE_TIME tStart, REFERENCE_TIME tStop) {
  CAutoLock l(&m_AccessLock2);
  // The state stays TM_Start even after the worker has reached the end of the data, so a seek from
  // there starts reading again.
  ThreadMsg old = m_State;
  if (old == TM_Start) {
    BeginFlush();
    PauseThread();
    EndFlush();
  }
  // Process reads these two values without the lock, so they are changed while the worker is not
  // reading.
  m_tStart = tStart;
  m_tStop = tStop;
  if (old == TM_Start) return StartThread();
  return S_OK;
}

HRESULT CPullPin::StartThread() {
  CAutoLock l(&m_AccessLock2);
  if (!m_pAlloc || !m_pReader) return E_UNEXPECTED;
  if (!ThreadExists()) {
    // The allocator must be committed before the worker asks it for buffers.
    HRESULT hr = m_pAlloc->Commit();
    if (FAILED(hr)) return hr;
    if (!Create()) return E_FAIL;
  }
  m_State = TM_Start;
  return static_cast<HRESULT>(CallWorker(m_State));
}

HRESULT CPullPin::PauseThread() {
  CAutoLock l(&m_AccessLock2);
  if (!ThreadExists()) return E_UNEXPECTED;
  // Flushing the reader makes a pending read return, which lets the worker get to the request.
  // EndFlush follows once it has answered.
  HRESULT hr = m_pReader->BeginFlush();
  if (FAILED(hr)) return hr;
  m_State = TM_Pause;
  hr = static_cast<HRESULT>(CallWorker(TM_Pause));
  m_pReader->EndFlush();
  return hr;
}

HRESULT CPullPin::StopThread() {
  CAutoLock l(&m_AccessLock2);
  if (!ThreadExists()) return S_FALSE;
  HRESULT hr = m_pReader->BeginFlush();
  if (FAILED(hr)) return hr;
  m_State = TM_Exit;
  CallWorker(TM_Exit);
  m_pReader->EndFlush();
  Close();
  if (m_pAlloc) m_pAlloc->Decommit();
  return S_OK;
}

DWORD CPullPin::ThreadProc() {
  for (;;) {
    DWORD cmd = GetRequest();
    switch (cmd) {
      case TM_Exit:
        Reply(S_OK);
        return 0;
      case TM_Pause:
        Reply(S_OK);
        break;
      case TM_Start:
        // The reply comes before Process because the caller is blocked until then; the other way
        // round it would wait for the whole stream.
        Reply(S_OK);
        Process();
        break;
      default:
        Reply(static_cast<DWORD>(E_UNEXPECTED));
        break;
    }
  }
}

void CPullPin::Process() {
  if (m_tStop <= m_tStart) {
    EndOfStream();
    return;
  }
  ALLOCATOR_PROPERTIES props{};
  m_pAlloc->GetProperties(&props);
  // An allocator that reports no alignment counts as 1, which keeps the rounding valid.
  LONG align = props.cbAlign > 0 ? props.cbAlign : 1;
  REFERENCE_TIME tCurrent = AlignDown(m_tStart / UNITS, align) * UNITS;
  LONGLONG total = 0, avail = 0;
  if (FAILED(m_pReader->Length(&total, &avail))) {
    EndOfStream();
    return;
  }
  REFERENCE_TIME tStop = m_tStop < total * UNITS ? m_tStop : total * UNITS;
  // With an alignment of 512, a range from byte 1000 to 1500 becomes 512 to 1536. The cap to the
  // file length comes first, so the rounded stop can lie past the end of the file.
  tStop = AlignUp(tStop / UNITS, align) * UNITS;
  bool discontinuity = true;
  while (tCurrent < tStop) {
    DWORD request;
    // Only looks at the request; it stays pending for GetRequest in ThreadProc to pick up.
    if (CheckRequest(&request)) return;  // pause or exit asked
    ComPtr<IMediaSample> sample;
    HRESULT hr = m_pAlloc->GetBuffer(sample.put(), nullptr, nullptr, 0);
    if (FAILED(hr)) {
      OnError(hr);
      return;
    }
    LONGLONG bytes = sample->GetSize();
    REFERENCE_TIME tEnd = tCurrent + bytes * UNITS;
    // With 65536-byte buffers and an alignment of 1, 150000 bytes take three reads, the last one
    // cut to 18928 bytes.
    if (tEnd > tStop) tEnd = tStop;
    // The sample times tell the reader which bytes to fetch, so they must be set before the read.
    hr = sample->SetTime(&tCurrent, &tEnd);
    if (SUCCEEDED(hr) && discontinuity) hr = sample->SetDiscontinuity(TRUE);
    discontinuity = false;
    if (SUCCEEDED(hr)) hr = m_pReader->SyncReadAligned(sample.get());
    if (FAILED(hr)) {
      OnError(hr);
      return;
    }
    tCurrent = tEnd;
    hr = Receive(sample.get());
    sample.reset();
    // A success code other than S_OK ends the loop quietly, with neither an error nor an
    // end-of-stream call.
    if (hr != S_OK) {
      if (FAILED(hr)) OnError(hr);
      return;
    }
  }
  EndOfStream();
}
