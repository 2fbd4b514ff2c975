// The input pin and its pull reader: a worker thread reads the file in 1 MiB buffers taken in
// order from the pin's sequential allocator and hands each to the data dispatcher.
#include <new>

#include "mxf_splitter.h"

namespace veltrane {
namespace mxfsplitter {

namespace {
// A step of 0 or 1 leaves the value alone. With a step of 512, 1000 goes down to 512 here and up
// to 1024 in AlignUp, while 1024 stays put in both.
LONGLONG AlignDown(LONGLONG v, LONG a) { return a > 1 ? v - v % a : v; }
LONGLONG AlignUp(LONGLONG v, LONG a) { return a > 1 && v % a ? v + (a - v % a) : v; }
}  // namespace

// ---------------------------------------------------------------------------------------------
// CAdaptivePullPin

CAdaptivePullPin::CAdaptivePullPin() = default;

CAdaptivePullPin::~CAdaptivePullPin() { Disconnect(); }

// The upstream reader has the last word on the allocator, so alloc_ keeps what it returned, not
// what was preferred, and changes only on success.
HRESULT CAdaptivePullPin::DecideAllocator(IMemAllocator* preferred, ALLOCATOR_PROPERTIES* props) {
  // 8 MiB of window in reads of 1 MiB: a sixteenth of the calls and hand-offs of 64 KiB reads.
  ALLOCATOR_PROPERTIES req{8, 1 << 20, 0, 0};
  if (props && props->cBuffers > 0) req = *props;
  ComPtr<IMemAllocator> actual;
  HRESULT hr = reader_->RequestAllocator(preferred, &req, actual.put());
  if (FAILED(hr)) return hr;
  alloc_ = std::move(actual);
  return S_OK;
}

// A failure at any step releases the reader again. Otherwise the next attempt would be refused as
// already connected.
HRESULT CAdaptivePullPin::Connect(IUnknown* upstream, IMemAllocator* allocator) {
  CAutoLock l(&lock_);
  if (reader_) return VFW_E_ALREADY_CONNECTED;
  HRESULT hr = upstream->QueryInterface(IID_IAsyncReader, reader_.put_void());
  if (FAILED(hr)) {
    reader_.reset();
    return hr;
  }
  hr = DecideAllocator(allocator, nullptr);
  LONGLONG total = 0, available = 0;
  if (SUCCEEDED(hr)) hr = reader_->Length(&total, &available);
  if (FAILED(hr)) {
    alloc_.reset();
    reader_.reset();
    return hr;
  }
  // Positions in this class are byte offsets times UNITS (10,000,000), the form IAsyncReader
  // expects in sample times: byte 4096 is 40,960,000,000.
  duration_ = total * UNITS;
  start_ = 0;
  stop_ = MAX_TIME;
  return S_OK;
}

// The thread is stopped before the release because the worker uses reader_ and alloc_ without
// taking this lock.
HRESULT CAdaptivePullPin::Disconnect() {
  StopThread();
  CAutoLock l(&lock_);
  reader_.reset();
  alloc_.reset();
  return S_OK;
}

HRESULT CAdaptivePullPin::Seek(REFERENCE_TIME start, REFERENCE_TIME stop, bool flush) {
  return Seek(
      [start](REFERENCE_TIME* at) {
        *at = start;
        return S_OK;
      },
      stop, flush);
}

// Moves the read position, with place choosing it while the worker is paused. If place returns
// anything but S_OK, start_ and stop_ keep their values and OnSeek is not called, but a thread
// that was reading is still started again.
HRESULT CAdaptivePullPin::Seek(const std::function<HRESULT(REFERENCE_TIME*)>& place, REFERENCE_TIME stop,
                               bool flush) {
  CAutoLock l(&lock_);
  const bool reading = ThreadExists() && state_ == kStart;
  if (reading) {
    // The flush comes before the pause: a worker blocked in a downstream delivery has to be let go
    // before it can see the request. It ends after the pause, when no old data can follow it.
    if (flush) BeginFlush();
    PauseThread();
    if (flush) EndFlush();
  }
  // What the reader thread reads (the streams' positions) changes only while it is paused.
  REFERENCE_TIME start = start_;
  HRESULT hr = place(&start);
  if (hr == S_OK) {
    start_ = start;
    stop_ = stop;
    restart_ = false;
    OnSeek();
  }
  const HRESULT run = reading ? Start() : S_OK;
  return FAILED(hr) ? hr : run;
}

// Commits the allocator before the thread exists, since the worker's first act in a run is to ask
// for a buffer. A paused thread is reused and merely gets a new request.
HRESULT CAdaptivePullPin::Start() {
  CAutoLock l(&lock_);
  if (!alloc_ || !reader_) return E_UNEXPECTED;
  if (!ThreadExists()) {
    HRESULT hr = alloc_->Commit();
    if (FAILED(hr)) return hr;
    if (!Create()) return E_FAIL;
  }
  state_ = kStart;
  // The worker replies before it begins to read, so success here means the run was accepted, not
  // that any data arrived.
  return static_cast<HRESULT>(CallWorker(kStart));
}

// Leaves the thread alive, waiting in GetRequest. The upstream flush makes a blocked read return,
// and CallWorker then waits until the worker has left Process and answered.
HRESULT CAdaptivePullPin::PauseThread() {
  CAutoLock l(&lock_);
  if (!ThreadExists()) return E_UNEXPECTED;
  HRESULT hr = reader_->BeginFlush();
  if (FAILED(hr)) return hr;
  state_ = kPause;
  CallWorker(kPause);
  reader_->EndFlush();
  return S_OK;
}

// Returns S_FALSE when there is no thread, so repeated calls do no harm: Inactive and a later
// Disconnect both come here.
HRESULT CAdaptivePullPin::StopThread() {
  CAutoLock l(&lock_);
  if (!ThreadExists()) return S_FALSE;
  if (reader_) {
    HRESULT hr = reader_->BeginFlush();
    if (FAILED(hr)) return hr;
  }
  state_ = kExit;
  // A worker blocked on a buffer is freed by the decommit.
  if (alloc_) alloc_->Decommit();
  CallWorker(kExit);
  if (reader_) reader_->EndFlush();
  Close();
  if (alloc_) alloc_->Decommit();
  return S_OK;
}

// Moves a running reader without pause or flush. Process picks the new place up with the next
// buffer it gets, so the flag is set after the positions it announces.
void CAdaptivePullPin::Restart(REFERENCE_TIME start, REFERENCE_TIME stop) {
  start_ = start;
  stop_ = stop;
  restart_ = true;
}

HRESULT CAdaptivePullPin::Duration(REFERENCE_TIME* d) {
  if (!d) return E_POINTER;
  LONGLONG total = 0, available = 0;
  HRESULT hr = reader_ ? reader_->Length(&total, &available) : E_UNEXPECTED;
  *d = SUCCEEDED(hr) ? total * UNITS : 0;
  return hr;
}

DWORD CAdaptivePullPin::ThreadProc() {
  for (;;) {
    const DWORD request = GetRequest();
    if (request == kExit) {
      Reply(S_OK);
      break;
    }
    // Answered before the run: the caller waits in CallWorker and would otherwise be held until
    // the end of the file.
    Reply(S_OK);
    if (request == kStart) {
      // A failure on this thread ends the run with an error event, never in silence.
      try {
        Process();
      } catch (const std::bad_alloc&) {
        OnError(E_OUTOFMEMORY);
      } catch (...) {
        OnError(E_UNEXPECTED);
      }
    }
    // After each request, reads still queued upstream are cancelled and collected, so that their
    // samples go back to the allocator. The zero timeout ends the loop once none is left.
    if (reader_) {
      reader_->BeginFlush();
      ComPtr<IMediaSample> s;
      DWORD_PTR user = 0;
      while (reader_->WaitForNext(0, s.put(), &user) != VFW_E_TIMEOUT && s) s.reset();
      reader_->EndFlush();
    }
  }
  return 0;
}

void CAdaptivePullPin::Process() {
  // Each run starts afresh: a run that met the end of the file and was then cut short by a seek's
  // flush leaves the request behind, and the run from the new position would end at once.
  stop_loop_ = false;
  REFERENCE_TIME start = start_, stop = stop_;
  if (stop <= start) {
    EndOfStream();
    return;
  }
  ALLOCATOR_PROPERTIES props{};
  alloc_->GetProperties(&props);
  const LONG align = props.cbAlign > 0 ? props.cbAlign : 1;
  // Reads must begin on the allocator's alignment: a start at byte 1000 with an alignment of 512
  // reads from 512.
  REFERENCE_TIME current = AlignDown(start / UNITS, align) * UNITS;
  REFERENCE_TIME reference = current;
  bool discontinuity = true;
  LONGLONG total = 0, available = 0;
  if (FAILED(reader_->Length(&total, &available))) {
    EndOfStream();
    return;
  }
  // The end is the nearer of the asked stop and the source's length, rounded up to whole blocks:
  // 1,500,000 bytes with an alignment of 512 give 1,500,160. It reads stop_ afresh, so a stop set
  // by Restart counts at the next call.
  auto effective_stop = [&](LONGLONG length) {
    const LONGLONG stop_bytes = stop_ / UNITS;
    return AlignUp(std::min(stop_bytes, length), align) * UNITS;
  };
  REFERENCE_TIME end = effective_stop(available);
  while (current < end && !stop_loop_) {
    DWORD param = 0;
    // The request is left unanswered here; ThreadProc takes it with GetRequest and replies once
    // this run is over.
    if (CheckRequest(&param)) return;
    ComPtr<IMediaSample> s;
    HRESULT hr = alloc_->GetBuffer(s.put(), nullptr, nullptr, AM_GBF_NOWAIT);
    if (hr == VFW_E_TIMEOUT) {
      // Samples held for a later hand-off may keep the buffer: they go now, or the wait never ends.
      BeforeWait();
      hr = alloc_->GetBuffer(s.put(), nullptr, nullptr, 0);
    }
    if (FAILED(hr)) {
      OnError(hr);
      return;
    }
    // Checked after the buffer is in hand and before it is stamped, so a restart made during the
    // wait already applies to this read.
    if (restart_) {
      current = AlignDown(start_ / UNITS, align) * UNITS;
      reference = current;
      restart_ = false;
      discontinuity = true;
      LONGLONG t = 0, a = 0;
      if (SUCCEEDED(reader_->Length(&t, &a))) end = effective_stop(a);
    }
    // The sample time tells the source which bytes to read. The step is the buffer's full size, so
    // the last one may reach past the end, which ends the loop.
    REFERENCE_TIME ts = current, te = current + static_cast<REFERENCE_TIME>(s->GetSize()) * UNITS;
    hr = s->SetTime(&ts, &te);
    current = te;
    if (SUCCEEDED(hr) && discontinuity) {
      hr = s->SetDiscontinuity(TRUE);
      discontinuity = false;
    }
    if (SUCCEEDED(hr)) hr = reader_->SyncReadAligned(s.get());
    if (FAILED(hr)) {
      s.reset();
      OnError(hr);
      return;
    }
    // Downstream the times count from the start of the run, while Receive gets the absolute
    // position, from which the dispatcher works out its byte offset.
    REFERENCE_TIME rs = ts - reference, re = te - reference;
    hr = s->SetTime(&rs, &re);
    if (FAILED(hr)) {
      s.reset();
      OnError(hr);
      return;
    }
    try {
      hr = Receive(s.get(), reference + rs);
    } catch (...) {
      hr = E_UNEXPECTED;
    }
    s.reset();
    if (hr == S_OK) {
      LONGLONG t = 0, a = 0;
      if (FAILED(reader_->Length(&t, &a))) {
        EndOfStream();
        return;
      }
      // A source that is still growing moves the end along with it, so the loop goes on into the
      // new bytes.
      if (a != available) {
        available = a;
        end = effective_stop(a);
      }
      continue;
    }
    // S_FALSE means a flush or stop cut the run short: it ends without an error and without an end
    // of stream.
    if (SUCCEEDED(hr)) return;
    OnError(hr);
    return;
  }
  // A failing end of stream ends the run too: starting it again would loop for ever.
  EndOfStream();
  stop_loop_ = false;
}

// ---------------------------------------------------------------------------------------------
// CImplPullPin

HRESULT CImplPullPin::Receive(IMediaSample* sample, REFERENCE_TIME start) {
  return pin_->OnPulledSample(sample, start);
}
HRESULT CImplPullPin::EndOfStream() { return pin_->EndOfStream(); }
// The two codes let through in silence are what a stopped pin or a decommitted allocator returns,
// so an ordinary stop raises no error event.
void CImplPullPin::OnError(HRESULT hr) {
  if (hr == VFW_E_WRONG_STATE || hr == VFW_E_NOT_COMMITTED) return;
  if (FAILED(hr)) {
    pin_->SendHeld();  // the units before the failure go first
    pin_->Filter()->StreamingError(hr);
  } else
    pin_->EndOfStream();
}
HRESULT CImplPullPin::BeginFlush() { return pin_->BeginFlush(); }
HRESULT CImplPullPin::EndFlush() { return pin_->EndFlush(); }
// Called from Seek with the worker paused, so the streams' positions change while nobody reads
// them.
void CImplPullPin::OnSeek() { pin_->Filter()->Streams().ApplyPositions(); }
void CImplPullPin::BeforeWait() { pin_->SendHeld(); }

// ---------------------------------------------------------------------------------------------
// CSplitterInputPin

CSplitterInputPin::CSplitterInputPin(CMXFSplitterFilter* filter, HRESULT* phr)
    : CBaseInputPin("CSplitterInputPin", filter, filter->FilterLock(), phr, u"Input"),
      filter_(filter),
      reader_(this) {}

// The worker calls back into this pin, so it has to be gone before the allocator and the other
// members are.
CSplitterInputPin::~CSplitterInputPin() {
  reader_.Disconnect();
  seq_.reset();
}

STDMETHODIMP CSplitterInputPin::NonDelegatingQueryInterface(REFIID riid, void** ppv) {
  if (!ppv) return E_POINTER;
  if (riid == IID_IMemInputPin) {
    *ppv = nullptr;
    return E_NOINTERFACE;  // pull mode only
  }
  return CBaseInputPin::NonDelegatingQueryInterface(riid, ppv);
}

HRESULT CSplitterInputPin::CheckMediaType(const CMediaType* pmt) { return filter_->CheckInputType(pmt); }

// The reader is connected already at this stage because CompleteConnect opens the file through it.
// An allocator left from an earlier check is used again.
HRESULT CSplitterInputPin::CheckConnect(IPin* pPin) {
  HRESULT hr = CBaseInputPin::CheckConnect(pPin);
  if (FAILED(hr)) return hr;
  if (!seq_) {
    hr = S_OK;
    seq_ = new (std::nothrow) CSequentialAllocator(nullptr, &hr);
    if (!seq_) return E_OUTOFMEMORY;
    if (FAILED(hr)) return hr;
  }
  return reader_.Connect(pPin, seq_.get());
}

// The reverse of connecting: the worker stops first, then the file closes, and the allocator goes
// last.
HRESULT CSplitterInputPin::BreakConnect() {
  reader_.Disconnect();
  filter_->Close();
  seq_.reset();
  return S_OK;
}

HRESULT CSplitterInputPin::CompleteConnect(IPin*) { return filter_->Open(); }

// Starts reading at last_seek, so a seek made while stopped is kept. An unknown length counts as
// 0, which makes the stop no later than the start, and Process then sends the end of stream at
// once.
HRESULT CSplitterInputPin::Active() {
  LONGLONG total = 0, available = 0;
  IAsyncReader* r = reader_.Reader();
  if (!r || FAILED(r->Length(&total, &available))) total = 0;
  // Room in one block for the largest unit twice over, so that a wrap always fits.
  if (seq_ && filter_->largest_unit > 0) {
    ALLOCATOR_PROPERTIES props{};
    seq_->GetProperties(&props);
    // The dispatcher refuses units larger than half the block. For a largest unit of 6,000,000
    // bytes and 1 MiB buffers this needs 28,194,304 bytes, so 8 buffers become 27.
    const LONGLONG need = 4LL * (filter_->largest_unit + props.cbBuffer);
    if (props.cbBuffer > 0 && static_cast<LONGLONG>(props.cBuffers) * props.cbBuffer < need) {
      props.cBuffers = static_cast<LONG>((need + props.cbBuffer - 1) / props.cbBuffer);
      ALLOCATOR_PROPERTIES actual{};
      seq_->SetProperties(&props, &actual);
    }
  }
  // No thread runs yet on a normal start, so this sets the range and calls OnSeek; the reading
  // begins with Start below.
  HRESULT hr = reader_.Seek(last_seek, total * UNITS, true);
  if (FAILED(hr)) return hr;
  hr = reader_.Start();
  return FAILED(hr) ? hr : S_OK;
}

HRESULT CSplitterInputPin::Inactive() {
  reader_.StopThread();
  if (!seq_) return VFW_E_NO_ALLOCATOR;
  m_bFlushing = FALSE;
  return seq_->Decommit();
}

// Takes the streaming lock before the pins lock, the same order as SendHeld. Keep it so, or two
// threads could each wait for the other.
STDMETHODIMP CSplitterInputPin::EndOfStream() {
  CAutoLock l(filter_->StreamingLock());
  HRESULT hr = CheckStreaming();
  if (FAILED(hr)) return hr;
  CAutoLock p(filter_->PinsLock());
  for (const auto& o : filter_->Outputs())
    if (o->IsConnected()) o->DeliverEndOfStream();
  return S_OK;
}

// Does not take the streaming lock: the worker holds it through OnPulledSample and may be blocked
// in a delivery that this very flush has to release.
STDMETHODIMP CSplitterInputPin::BeginFlush() {
  CAutoLock l(m_pLock);
  CBaseInputPin::BeginFlush();
  // The dispatcher polls this event between external units, where one call can otherwise run
  // through the whole file.
  SetEvent(filter_->StopEvent());
  CAutoLock p(filter_->PinsLock());
  for (const auto& o : filter_->Outputs())
    if (o->IsConnected()) o->DeliverBeginFlush();
  return S_OK;
}

// Old data is cleared in order: held units, the read window they were cut from, the half-chosen
// unit, then the stream states. After that the outputs are told to accept data again. In a seek
// this runs before the new position is chosen.
STDMETHODIMP CSplitterInputPin::EndFlush() {
  CAutoLock l(filter_->StreamingLock());
  CBaseInputPin::EndFlush();
  {
    CAutoLock p(filter_->PinsLock());
    for (const auto& o : filter_->Outputs()) o->DropHeld();
  }
  if (seq_) seq_->Flush();
  if (CDataDispatcher* d = filter_->Dispatcher()) d->ClearPending();
  filter_->Streams().ResetStates();
  {
    CAutoLock p(filter_->PinsLock());
    for (const auto& o : filter_->Outputs())
      if (o->IsConnected()) o->DeliverEndFlush();
  }
  ResetEvent(filter_->StopEvent());
  return S_OK;
}

HRESULT CSplitterInputPin::OnPulledSample(IMediaSample* sample, REFERENCE_TIME start) {
  CAutoLock l(filter_->StreamingLock());
  HRESULT hr = CheckStreaming();
  // Flushing or stopped becomes S_FALSE, which ends the reader's run quietly instead of as an
  // error.
  if (hr != S_OK) return hr == S_FALSE || hr == VFW_E_WRONG_STATE ? S_FALSE : hr;
  CDataDispatcher* d = filter_->Dispatcher();
  hr = seq_ && d ? d->OnPulledSample(sample, start) : E_FAIL;
  if (hr == S_OK) return hr;
  if (hr == VFW_E_WRONG_STATE || hr == S_FALSE) return S_FALSE;
  if (FAILED(hr)) filter_->StreamingError(hr);
  return hr;
}

void CSplitterInputPin::SendHeld() {
  CAutoLock l(filter_->StreamingLock());
  CAutoLock p(filter_->PinsLock());
  for (const auto& o : filter_->Outputs()) o->SendHeld();
}

// Called by the dispatcher when the engine has no more units. The current buffer is finished
// first; then the read loop ends and Process sends the end of stream.
void CSplitterInputPin::StopReading() {
  CAutoLock l(filter_->StreamingLock());
  if (FAILED(CheckStreaming())) return;
  reader_.SetStopLoop();
}

// Seeks with a flush. The callback runs with the worker paused and under the streaming lock, and
// last_seek changes only if it returns S_OK.
HRESULT CSplitterInputPin::Reposition(const std::function<HRESULT(int64_t*)>& place) {
  return reader_.Seek(
      [&](REFERENCE_TIME* start) {
        CAutoLock l(filter_->StreamingLock());
        int64_t byte_position = 0;
        HRESULT hr = place(&byte_position);
        if (hr != S_OK) return hr;
        last_seek = byte_position * UNITS;
        *start = last_seek;
        return S_OK;
      },
      MAX_TIME, true);
}

// Jumps without a flush, so units already cut still go out. last_seek is updated too, so that a
// later Active begins from here.
void CSplitterInputPin::RestartAt(int64_t byte_position) {
  last_seek = byte_position * UNITS;
  reader_.Restart(last_seek, MAX_TIME);
}

}  // namespace mxfsplitter
}  // namespace veltrane
