// COutputQueue: delivers samples, end of stream, new segments and flushes to a downstream input pin,
// in order, on a thread of its own (or synchronously when asked or when downstream never blocks).
// The first failure returned by the downstream pin is kept: later samples are dropped and Receive
// returns that failure until the next flush.
#pragma once

#include <dshow/strmif.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "wxutil.h"

#define DEFAULT_QUEUESIZE 2

class COutputQueue : public CBaseObject {
 public:
  COutputQueue(IPin* pInputPin, HRESULT* phr, BOOL bAuto = TRUE, BOOL bQueue = TRUE, LONG lBatchSize = 1,
               BOOL bBatchExact = FALSE, LONG lListSize = DEFAULT_QUEUESIZE,
               DWORD dwPriority = THREAD_PRIORITY_NORMAL, bool bFlushingOpt = false);
  ~COutputQueue();

  void BeginFlush();
  void EndFlush();
  void EOS();
  // Sends what is batched even when the batch is not full.
  void SendAnyway();
  void NewSegment(REFERENCE_TIME tStart, REFERENCE_TIME tStop, double dRate);
  // Takes over the caller's reference of each sample.
  HRESULT Receive(IMediaSample* pSample);
  HRESULT ReceiveMultiple(IMediaSample** pSamples, LONG nSamples, LONG* nSamplesProcessed);
  void Reset();
  BOOL IsIdle();
  // Waits up to `ms` until IsIdle; whether it is.
  BOOL WaitIdle(DWORD ms);
  void SetPopEvent(HANDLE hEvent) { m_hEventPop = hEvent; }
  // First failure of the downstream pin since the last flush, else S_OK.
  HRESULT LastResult();
  BOOL IsQueued() const { return m_bQueued; }

 private:
  enum class Kind { Sample, EndOfStream, NewSegment };
  struct Packet {
    Kind kind;
    IMediaSample* sample;
    REFERENCE_TIME start, stop;
    double rate;
  };
  void ThreadProc();
  void SendBatchLocked(std::unique_lock<std::mutex>& lk);
  void DeliverBatchSync();
  void FreeSamplesLocked();

  IPin* m_pPin;
  IMemInputPin* m_pInputPin = nullptr;
  BOOL m_bBatchExact;
  LONG m_lBatchSize;
  BOOL m_bQueued = TRUE;
  bool m_bFlushingOpt;
  std::mutex m_mutex;
  std::condition_variable m_cv;      // wakes the thread
  std::condition_variable m_cvIdle;  // signalled when the thread has nothing in hand
  std::deque<Packet> m_list;
  std::vector<IMediaSample*> m_batch;  // samples gathered for the next ReceiveMultiple
  std::thread m_thread;
  bool m_bTerminate = false;
  bool m_bSendAnyway = false;
  bool m_bFlushing = false;
  bool m_bBusy = false;  // the thread is delivering outside the lock
  HRESULT m_hr = S_OK;
  HANDLE m_hEventPop = nullptr;
};
