/*
 * Passes media samples to a downstream input pin in batches, either on the caller's thread or
 * through a list emptied by a worker thread. In queued mode, end-of-stream and new-segment calls
 * travel in the same list as the samples, which keeps their order. One mutex guards the list, the
 * gathered batch, the flags and the first delivery result, and it is released around calls that
 * deliver downstream. A flush starts with BeginFlush, which makes the queue refuse samples, and
 * ends with EndFlush, which waits for a running delivery and clears the stored result.
 */
#include "outputq.h"

#include <chrono>

COutputQueue::COutputQueue(IPin* pInputPin, HRESULT* phr, BOOL bAuto, BOOL bQueue, LONG lBatchSize,
                           BOOL bBatchExact, LONG, DWORD, bool bFlushingOpt)
    : CBaseObject("Output queue"),
      m_pPin(pInputPin),
      m_bBatchExact(bBatchExact),
      m_lBatchSize(lBatchSize < 1 ? 1 : lBatchSize),
      m_bFlushingOpt(bFlushingOpt) {
  m_pPin->AddRef();
  HRESULT hr = m_pPin->QueryInterface(IID_IMemInputPin, reinterpret_cast<void**>(&m_pInputPin));
  if (FAILED(hr)) {
    m_pInputPin = nullptr;
    if (phr) *phr = hr;
    return;
  }
  if (bAuto) {
    // Only a clear S_FALSE, meaning that Receive cannot block, selects direct delivery; an error
    // code also leads to the queue.
    m_bQueued = m_pInputPin->ReceiveCanBlock() != S_FALSE;
  } else {
    m_bQueued = bQueue;
  }
  if (m_bQueued) {
    try {
      m_thread = std::thread([this] { ThreadProc(); });
    } catch (...) {
      if (phr) *phr = E_OUTOFMEMORY;
    }
  }
}

COutputQueue::~COutputQueue() {
  if (m_thread.joinable()) {
    {
      std::lock_guard<std::mutex> lk(m_mutex);
      // Set under the mutex so that the worker cannot miss it between testing its condition and
      // going to sleep.
      m_bTerminate = true;
    }
    m_cv.notify_all();
    m_thread.join();
  }
  {
    std::lock_guard<std::mutex> lk(m_mutex);
    FreeSamplesLocked();
  }
  if (m_pInputPin) m_pInputPin->Release();
  m_pPin->Release();
}

// The caller must hold m_mutex. Waiting end-of-stream and new-segment packets are dropped along
// with the samples.
void COutputQueue::FreeSamplesLocked() {
  for (Packet& p : m_list)
    if (p.kind == Kind::Sample && p.sample) p.sample->Release();
  m_list.clear();
  for (IMediaSample* s : m_batch) s->Release();
  m_batch.clear();
}

HRESULT COutputQueue::LastResult() {
  std::lock_guard<std::mutex> lk(m_mutex);
  return m_hr;
}

// Delivers the gathered batch with the lock released; keeps the first failure.
void COutputQueue::SendBatchLocked(std::unique_lock<std::mutex>& lk) {
  if (m_batch.empty()) return;
  std::vector<IMediaSample*> batch;
  // Taking the batch out first lets other threads fill m_batch while the lock is released. m_bBusy
  // then shows that samples are still on their way although both containers may look empty.
  batch.swap(m_batch);
  HRESULT prior = m_hr;
  m_bBusy = true;
  lk.unlock();
  HRESULT hr = S_OK;
  // After an earlier failure the samples are only released, not delivered.
  if (SUCCEEDED(prior) && m_pInputPin) {
    LONG done = 0;
    hr = m_pInputPin->ReceiveMultiple(batch.data(), static_cast<LONG>(batch.size()), &done);
  }
  for (IMediaSample* s : batch) s->Release();
  if (m_hEventPop) SetEvent(m_hEventPop);
  lk.lock();
  m_bBusy = false;
  // A refusal during a flush is expected, so it is not kept as an error.
  if (hr != S_OK && m_hr == S_OK && !m_bFlushing) m_hr = hr;
  m_cvIdle.notify_all();
}

void COutputQueue::ThreadProc() {
  std::unique_lock<std::mutex> lk(m_mutex);
  for (;;) {
    m_cv.wait(lk, [this] {
      if (m_bTerminate) return true;
      if (m_bSendAnyway && !m_batch.empty()) return true;
      if (m_list.empty()) return false;
      // Wait for a full batch unless something other than a sample, or SendAnyway, asks to send.
      if (m_bSendAnyway || !m_bBatchExact) return true;
      LONG n = 0;
      for (const Packet& p : m_list) {
        if (p.kind != Kind::Sample) return true;
        ++n;
      }
      // With a batch size of 4 and five samples, four are sent and one stays in m_batch. Two more
      // make 2 + 1 = 3 and the worker sleeps on; a third makes 4 and wakes it.
      return n + static_cast<LONG>(m_batch.size()) >= m_lBatchSize;
    });
    if (m_bTerminate) break;
    // The list is tested again on every pass because it can grow, or be emptied by a flush, while
    // a delivery has the lock released.
    while (!m_list.empty()) {
      Packet p = m_list.front();
      m_list.pop_front();
      if (p.kind == Kind::Sample) {
        m_batch.push_back(p.sample);
        if (static_cast<LONG>(m_batch.size()) >= m_lBatchSize) SendBatchLocked(lk);
        continue;
      }
      // Samples queued ahead of a control packet must reach the pin first, even as a partial
      // batch.
      SendBatchLocked(lk);
      m_bBusy = true;
      lk.unlock();
      if (p.kind == Kind::EndOfStream)
        m_pPin->EndOfStream();
      else
        m_pPin->NewSegment(p.start, p.stop, p.rate);
      lk.lock();
      m_bBusy = false;
    }
    if (!m_batch.empty() && (m_bSendAnyway || !m_bBatchExact)) SendBatchLocked(lk);
    // Packets may have arrived during the send; the flag then stays set so that they are pushed
    // out too.
    if (m_list.empty()) m_bSendAnyway = false;
    m_cvIdle.notify_all();
  }
  m_cvIdle.notify_all();
}

HRESULT COutputQueue::Receive(IMediaSample* pSample) {
  LONG done = 0;
  return ReceiveMultiple(&pSample, 1, &done);
}

// Takes over the caller's reference on each sample, and releases it after delivery or on refusal.
HRESULT COutputQueue::ReceiveMultiple(IMediaSample** pSamples, LONG nSamples, LONG* nSamplesProcessed) {
  if (nSamplesProcessed) *nSamplesProcessed = 0;
  if (!m_bQueued) {
    std::unique_lock<std::mutex> lk(m_mutex);
    if (m_hr != S_OK || m_bFlushing) {
      for (LONG i = 0; i < nSamples; ++i) pSamples[i]->Release();
      return m_bFlushing ? S_FALSE : m_hr;
    }
    for (LONG i = 0; i < nSamples; ++i) {
      m_batch.push_back(pSamples[i]);
      // Six samples with a batch size of 4 send four now; two wait for more samples, SendAnyway,
      // EOS or NewSegment.
      if (static_cast<LONG>(m_batch.size()) >= m_lBatchSize) SendBatchLocked(lk);
    }
    if (nSamplesProcessed) *nSamplesProcessed = nSamples;
    return m_hr;
  }
  {
    std::lock_guard<std::mutex> lk(m_mutex);
    if (m_hr != S_OK || m_bFlushing) {
      for (LONG i = 0; i < nSamples; ++i) pSamples[i]->Release();
      return m_bFlushing ? S_FALSE : m_hr;
    }
    for (LONG i = 0; i < nSamples; ++i) m_list.push_back(Packet{Kind::Sample, pSamples[i], 0, 0, 0});
    if (nSamplesProcessed) *nSamplesProcessed = nSamples;
  }
  m_cv.notify_all();
  // Delivery happens later, so a failure shows up only in a later call, through m_hr.
  return S_OK;
}

void COutputQueue::SendAnyway() {
  if (!m_bQueued) {
    std::unique_lock<std::mutex> lk(m_mutex);
    SendBatchLocked(lk);
    return;
  }
  {
    std::lock_guard<std::mutex> lk(m_mutex);
    m_bSendAnyway = true;
  }
  m_cv.notify_all();
}

void COutputQueue::EOS() {
  if (!m_bQueued) {
    {
      std::unique_lock<std::mutex> lk(m_mutex);
      SendBatchLocked(lk);
    }
    // Called after the inner scope has ended, so the mutex is not held while the pin runs.
    m_pPin->EndOfStream();
    return;
  }
  {
    std::lock_guard<std::mutex> lk(m_mutex);
    m_list.push_back(Packet{Kind::EndOfStream, nullptr, 0, 0, 0});
  }
  m_cv.notify_all();
}

void COutputQueue::NewSegment(REFERENCE_TIME tStart, REFERENCE_TIME tStop, double dRate) {
  if (!m_bQueued) {
    {
      std::unique_lock<std::mutex> lk(m_mutex);
      SendBatchLocked(lk);
    }
    m_pPin->NewSegment(tStart, tStop, dRate);
    return;
  }
  {
    std::lock_guard<std::mutex> lk(m_mutex);
    m_list.push_back(Packet{Kind::NewSegment, nullptr, tStart, tStop, dRate});
  }
  m_cv.notify_all();
}

void COutputQueue::BeginFlush() {
  {
    std::lock_guard<std::mutex> lk(m_mutex);
    m_bFlushing = true;
    FreeSamplesLocked();
  }
  // Downstream refuses samples from here on, which also ends a delivery in progress.
  m_pPin->BeginFlush();
}

void COutputQueue::EndFlush() {
  {
    std::unique_lock<std::mutex> lk(m_mutex);
    // Nothing queued before the flush may reach downstream after its end.
    m_cvIdle.wait(lk, [this] { return !m_bBusy; });
    FreeSamplesLocked();
    m_bFlushing = false;
    m_bSendAnyway = false;
    m_hr = S_OK;
  }
  m_pPin->EndFlush();
}

// Unlike the flush pair, this makes no call on the pin and leaves the flags alone.
void COutputQueue::Reset() {
  std::lock_guard<std::mutex> lk(m_mutex);
  FreeSamplesLocked();
  m_hr = S_OK;
}

BOOL COutputQueue::IsIdle() {
  std::lock_guard<std::mutex> lk(m_mutex);
  return m_list.empty() && m_batch.empty() && !m_bBusy;
}

// Returns TRUE at once if nothing is pending. A partial batch that is being held back counts as
// pending, so the wait can run its full time.
BOOL COutputQueue::WaitIdle(DWORD ms) {
  std::unique_lock<std::mutex> lk(m_mutex);
  return m_cvIdle.wait_for(lk, std::chrono::milliseconds(ms),
                           [this] { return m_list.empty() && m_batch.empty() && !m_bBusy; });
}
