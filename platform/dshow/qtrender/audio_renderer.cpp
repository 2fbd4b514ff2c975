// The audio renderer. With an audio device, PCM goes to a QAudioSink (pulled from a ring on a thread of
// its own) and the sound it has played is the graph's reference clock. Without a device it consumes
// each buffer at its stream time by the graph clock (the system clock then), like a device would.
#include <dshow/qt_renderers.h>

#include <QAudioDevice>
#include <QAudioFormat>
#include <QAudioSink>
#include <QCoreApplication>
#include <QIODevice>
#include <QMediaDevices>
#include <QThread>
#include <QTimer>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "clock.h"
#include "gui.h"
#include "renderers.h"
#include "trace.h"

namespace qtrender {
namespace {

// In units of 100 ns, so 400000 is 40 ms. Render compares the distance between the expected and
// the actual stream time with it.
constexpr REFERENCE_TIME kGapToFill =
    40 * 10000;  // a hole in the sound longer than this is filled with silence

struct AudioFormat {
  int rate = 0, channels = 0, bits = 0, block = 0;
  bool is_float = false;
};

// Fills `f` only on success, so a caller's format survives a refused type. The format block's
// length is checked before it is read as a WAVEFORMATEX.
bool ParseFormat(const CMediaType& mt, AudioFormat* f) {
  if (mt.majortype != MEDIATYPE_Audio || mt.formattype != FORMAT_WaveFormatEx) return false;
  if (mt.FormatLength() < sizeof(WAVEFORMATEX)) return false;
  auto* w = reinterpret_cast<const WAVEFORMATEX*>(mt.Format());
  bool is_float = mt.subtype == MEDIASUBTYPE_IEEE_FLOAT;
  if (mt.subtype != MEDIASUBTYPE_PCM && !is_float) return false;
  AudioFormat out;
  out.rate = static_cast<int>(w->nSamplesPerSec);
  out.channels = w->nChannels;
  out.bits = w->wBitsPerSample;
  out.block = w->nBlockAlign;
  out.is_float = is_float;
  // A rate too large for int turns negative in the cast above and is refused here as well.
  if (out.rate <= 0 || out.channels <= 0 || out.channels > 8) return false;
  bool bits_ok = is_float ? out.bits == 32 : (out.bits == 8 || out.bits == 16 || out.bits == 32);
  // The block must be exactly one packed frame: 2 channels of 16 bits need 2 * 16 / 8 = 4 bytes.
  // Later code converts between bytes and frames with `block` alone.
  if (!bits_ok || out.block != out.channels * out.bits / 8) return false;
  *f = out;
  return true;
}

// Expects a format that ParseFormat has passed: whatever is not float, 8 or 16 bits is taken as
// 32-bit integer.
QAudioFormat ToQt(const AudioFormat& f) {
  QAudioFormat q;
  q.setSampleRate(f.rate);
  q.setChannelCount(f.channels);
  q.setSampleFormat(f.is_float     ? QAudioFormat::Float
                    : f.bits == 8  ? QAudioFormat::UInt8
                    : f.bits == 16 ? QAudioFormat::Int16
                                   : QAudioFormat::Int32);
  return q;
}

// Bytes the sink pulls; the renderer writes them, waiting while the ring is full.
class CAudioRing : public QIODevice {
 public:
  explicit CAudioRing(size_t capacity) : data_(capacity) {}
  bool isSequential() const override { return true; }
  qint64 bytesAvailable() const override {
    std::lock_guard<std::mutex> lk(mu_);
    return static_cast<qint64>(used_) + QIODevice::bytesAvailable();
  }
  // False when `abort` says to give up.
  bool Write(const uint8_t* p, size_t n, const std::atomic<bool>& abort) {
    std::unique_lock<std::mutex> lk(mu_);
    while (n > 0) {
      // Raising `abort` does not notify cv_, so the wait ends every 10 ms to look at it. A timeout
      // with the ring still full copies nothing and goes round again.
      cv_.wait_for(lk, std::chrono::milliseconds(10), [&] { return used_ < data_.size() || abort.load(); });
      if (abort) return false;
      size_t room = data_.size() - used_;
      size_t take = std::min(room, n);
      // The write position is not stored but follows from head_ and used_: in a ring of 8 with
      // head_ 6 and used_ 3, the next byte goes to (6 + 3) % 8 = 1.
      for (size_t i = 0; i < take; ++i) data_[(head_ + used_ + i) % data_.size()] = p[i];
      used_ += take;
      p += take;
      n -= take;
    }
    return true;
  }
  void Clear() {
    std::lock_guard<std::mutex> lk(mu_);
    // head_ may stay where it is, since used_ alone says how much is valid. The notify lets a
    // writer waiting for room go on.
    used_ = 0;
    cv_.notify_all();
  }
  size_t Used() const {
    std::lock_guard<std::mutex> lk(mu_);
    return used_;
  }

 protected:
  // Called through QIODevice when the sink pulls. An empty ring yields 0 bytes, not -1, so running
  // dry is not reported as an error.
  qint64 readData(char* out, qint64 max) override {
    std::lock_guard<std::mutex> lk(mu_);
    size_t take = std::min(static_cast<size_t>(max), used_);
    for (size_t i = 0; i < take; ++i) out[i] = static_cast<char>(data_[(head_ + i) % data_.size()]);
    head_ = (head_ + take) % data_.size();
    used_ -= take;
    cv_.notify_all();
    return static_cast<qint64>(take);
  }
  // The device is opened read-only for the sink; sound comes in through Write, which can wait and
  // be aborted.
  qint64 writeData(const char*, qint64) override { return -1; }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<uint8_t> data_;
  size_t head_ = 0, used_ = 0;
};

// The device side: a QAudioSink on a thread with its own event loop, reporting the played position
// to the clock every 10 ms.
class CAudioOutput {
 public:
  CAudioOutput(CAudioClock* clock) : clock_(clock) {
    thread_.setObjectName(QStringLiteral("Audio renderer"));
    // host_ lives on the thread so that calls queued to it by OnThread run there, in the thread's
    // event loop.
    host_.moveToThread(&thread_);
    thread_.start();
  }
  ~CAudioOutput() {
    // Close hands work to the thread and waits for it, so it must come before quit ends the event
    // loop.
    Close();
    thread_.quit();
    thread_.wait();
    clock_.reset();
  }
  // Opens the device with the sink suspended, so sound can be queued while the graph is paused;
  // Play starts it. On failure everything is closed again and false is returned.
  bool Open(const QAudioDevice& device, const AudioFormat& f) {
    Close();
    format_ = f;
    bool ok = false;
    OnThread([&] {
      ring_ = std::make_unique<CAudioRing>(static_cast<size_t>(f.rate / 4) * f.block);  // a quarter second
      ring_->open(QIODevice::ReadOnly);
      sink_ = std::make_unique<QAudioSink>(device, ToQt(f));
      // The size has to be set before start. At 48000 Hz with 4-byte blocks this is 19200 bytes, a
      // tenth of a second, in addition to the 48000 bytes of the ring.
      sink_->setBufferSize(f.rate / 10 * f.block);
      sink_->start(ring_.get());
      sink_->suspend();
      ok = sink_->error() == QAudio::NoError;
      // Made on this thread so that its timeouts, and with them Report, run where the sink lives.
      timer_ = std::make_unique<QTimer>();
      QObject::connect(timer_.get(), &QTimer::timeout, [this] { Report(); });
      timer_->start(10);
    });
    if (!ok) Close();
    return ok;
  }
  // No Write may be running, because the ring is destroyed here; the pin sees to that by aborting
  // and then taking its receive lock. The timer goes first so that no report comes in between, and
  // the sink goes before the ring it pulls from.
  void Close() {
    OnThread([&] {
      timer_.reset();
      if (sink_) sink_->stop();
      sink_.reset();
      ring_.reset();
    });
    clock_->Update(0, false);
  }
  void Play() {
    OnThread([&] {
      if (sink_) sink_->resume();
    });
  }
  void Pause() {
    OnThread([&] {
      if (sink_) sink_->suspend();
    });
  }
  void Flush() {
    if (ring_) ring_->Clear();
  }
  bool Write(const uint8_t* p, size_t n, const std::atomic<bool>& abort) {
    return ring_ ? ring_->Write(p, n, abort) : false;
  }
  // All written sound has left the ring and the sink's buffer.
  bool Drained() {
    bool done = false;
    OnThread([&] { done = !ring_ || (ring_->Used() == 0 && sink_->bytesFree() >= sink_->bufferSize()); });
    return done;
  }

 private:
  // Blocks until `f` has run, which is why the callers can capture locals by reference. A call
  // already on the thread runs directly, as waiting for itself would deadlock.
  void OnThread(const std::function<void()>& f) {
    if (QThread::currentThread() == &thread_)
      f();
    else
      QMetaObject::invokeMethod(&host_, f, Qt::BlockingQueuedConnection);
  }
  void Report() {
    if (!sink_ || format_.rate <= 0) return;
    // Played = handed to the device less what still waits in its buffer.
    qint64 buffered = std::max<qint64>(0, sink_->bufferSize() - sink_->bytesFree());
    // Converts waiting bytes to 100 ns units: 19200 bytes at 48000 Hz and 4 bytes a block are
    // 19200 * 10000000 / 192000 = 1000000, or 100 ms.
    REFERENCE_TIME played = sink_->processedUSecs() * 10 -
                            static_cast<REFERENCE_TIME>(buffered) * 10000000 / (format_.rate * format_.block);
    REFERENCE_TIME now = SystemTime();
    if (played > last_played_) {
      last_played_ = played;
      last_advance_ = now;
    }
    // The device reports in steps: it flows while its position moved lately.
    bool flowing = now - last_advance_ < 50 * 10000;
    clock_->Update(last_played_, flowing);
  }
  ComPtr<CAudioClock> clock_;
  QThread thread_;
  QObject host_;
  AudioFormat format_;
  std::unique_ptr<CAudioRing> ring_;
  std::unique_ptr<QAudioSink> sink_;
  std::unique_ptr<QTimer> timer_;
  REFERENCE_TIME last_played_ = 0;
  REFERENCE_TIME last_advance_ = 0;
};

class CQtAudioRenderer;

class CAudioInputPin : public CRenderedInputPin {
 public:
  CAudioInputPin(CQtAudioRenderer* f, CCritSec* lock, HRESULT* phr);
  ~CAudioInputPin() override;
  HRESULT CheckMediaType(const CMediaType* pmt) override;
  HRESULT SetMediaType(const CMediaType* pmt) override;
  STDMETHODIMP Receive(IMediaSample* pSample) override;
  STDMETHODIMP BeginFlush() override;
  STDMETHODIMP EndFlush() override;
  STDMETHODIMP EndOfStream() override;
  HRESULT Active() override;
  HRESULT Inactive() override;
  HRESULT Run(REFERENCE_TIME tStart) override;
  void Paused() { ResetEvent(run_event_); }
  bool WaitForRun();
  // False when a flush or stop ended the wait; `pause` when the graph paused meanwhile.
  bool WaitUntil(REFERENCE_TIME stream_time, bool* pause);
  HANDLE ready_event() const { return ready_event_; }
  const std::atomic<bool>& aborting() const { return aborting_; }

 private:
  CQtAudioRenderer* renderer_;
  // The clock event resets itself when a wait takes it. The other three stay set until reset,
  // since they stand for a state: aborted, running, and having data or the end of the stream.
  HANDLE abort_event_, run_event_, clock_event_, ready_event_;
  // The same state as abort_event_, in a form the ring's writer can poll. Both start out raised,
  // so nothing waits before Active.
  std::atomic<bool> aborting_{true};
  // Held through Receive, including its waits. Whoever needs it from outside must raise the abort
  // first or may block for as long as the wait lasts.
  CCritSec receive_lock_;
};

class CQtAudioRenderer : public CBaseFilter, public IAMFilterMiscFlags {
  friend class CAudioInputPin;

 public:
  CQtAudioRenderer(LPUNKNOWN pUnk, HRESULT* phr, const QAudioDevice& device);
  ~CQtAudioRenderer() override;
  DECLARE_IUNKNOWN
  STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void** ppv) override;
  int GetPinCount() override { return 1; }
  CBasePin* GetPin(int n) override { return n == 0 ? &pin_ : nullptr; }
  STDMETHODIMP Pause() override;
  STDMETHODIMP Run(REFERENCE_TIME tStart) override;
  STDMETHODIMP GetState(DWORD dwMSecs, FILTER_STATE* State) override;
  STDMETHODIMP_(ULONG) GetMiscFlags() override { return AM_FILTER_MISC_FLAGS_IS_RENDERER; }

  bool has_device() const { return output_ != nullptr; }
  bool Accepts(const AudioFormat& f) const { return !output_ || device_.isFormatSupported(ToQt(f)); }
  HRESULT SetFormat(const CMediaType& mt);
  HRESULT Render(IMediaSample* s);
  void StartStreaming();
  void StopStreaming();
  void Flush();
  // Waits until the device has played everything (false when aborted).
  bool WaitDrained();

 private:
  HRESULT WriteSound(const uint8_t* p, size_t bytes);
  CCritSec lock_;
  CAudioInputPin pin_;
  ComPtr<IUnknown> seeking_;
  QAudioDevice device_;
  CAudioClock* clock_ = nullptr;
  std::unique_ptr<CAudioOutput> output_;
  AudioFormat format_;
  REFERENCE_TIME expect_ = -1;  // stream time of the next sound written, -1 before the first
  std::atomic<long long> samples_{0};
};

// ---- pin ----

CAudioInputPin::CAudioInputPin(CQtAudioRenderer* f, CCritSec* lock, HRESULT* phr)
    : CRenderedInputPin("Audio renderer input", f, lock, phr, u"Audio Input pin (rendered)"), renderer_(f) {
  abort_event_ = CreateEventW(nullptr, TRUE, TRUE, nullptr);
  run_event_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  clock_event_ = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  ready_event_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if ((!abort_event_ || !run_event_ || !clock_event_ || !ready_event_) && phr) *phr = E_OUTOFMEMORY;
}

CAudioInputPin::~CAudioInputPin() {
  CloseHandle(abort_event_);
  CloseHandle(run_event_);
  CloseHandle(clock_event_);
  CloseHandle(ready_event_);
}

HRESULT CAudioInputPin::CheckMediaType(const CMediaType* pmt) {
  AudioFormat f;
  if (!ParseFormat(*pmt, &f)) return VFW_E_TYPE_NOT_ACCEPTED;
  // Without an open output every format that parses will do, as the data is only timed and
  // dropped.
  return renderer_->Accepts(f) ? S_OK : VFW_E_TYPE_NOT_ACCEPTED;
}

HRESULT CAudioInputPin::SetMediaType(const CMediaType* pmt) {
  HRESULT hr = CRenderedInputPin::SetMediaType(pmt);
  if (FAILED(hr)) return hr;
  return renderer_->SetFormat(*pmt);
}

// Lowers the abort and marks the pin as having no data yet before the output is opened, so that
// GetState reports an unfinished pause until something arrives.
HRESULT CAudioInputPin::Active() {
  ResetEvent(abort_event_);
  ResetEvent(run_event_);
  ResetEvent(ready_event_);
  aborting_ = false;
  renderer_->StartStreaming();
  return CRenderedInputPin::Active();
}

HRESULT CAudioInputPin::Inactive() {
  // The abort is raised before the lock is taken: a Receive waiting for ring space, for the clock
  // or for Run holds that lock and lets go only on the abort. Once the lock is held, the output
  // can be closed with no writer in it.
  aborting_ = true;
  SetEvent(abort_event_);
  CAutoLock l(&receive_lock_);
  renderer_->StopStreaming();
  return CRenderedInputPin::Inactive();
}

HRESULT CAudioInputPin::Run(REFERENCE_TIME tStart) {
  SetEvent(run_event_);
  return CRenderedInputPin::Run(tStart);
}

// Takes no receive lock, since a blocked Receive may hold it; raising the abort is what frees that
// call.
STDMETHODIMP CAudioInputPin::BeginFlush() {
  aborting_ = true;
  SetEvent(abort_event_);
  return CRenderedInputPin::BeginFlush();
}

STDMETHODIMP CAudioInputPin::EndFlush() {
  // Waits for the aborted Receive to leave before the ring is emptied and the abort lowered;
  // otherwise old sound could be written after the flush.
  CAutoLock l(&receive_lock_);
  renderer_->Flush();
  ResetEvent(ready_event_);
  ResetEvent(abort_event_);
  aborting_ = false;
  return CRenderedInputPin::EndFlush();
}

STDMETHODIMP CAudioInputPin::EndOfStream() {
  // A stream that ends without a sample must also complete a pause, or GetState would go on
  // reporting it as unfinished.
  SetEvent(ready_event_);
  {
    CAutoLock l(&receive_lock_);
    if (CheckStreaming() != S_OK) return CRenderedInputPin::EndOfStream();
    // The end comes when the device has played the last sound.
    if (renderer_->has_device() && !renderer_->WaitDrained()) return S_OK;
  }
  return CRenderedInputPin::EndOfStream();
}

bool CAudioInputPin::WaitForRun() {
  HANDLE waits[2] = {run_event_, abort_event_};
  return WaitForMultipleObjects(2, waits, FALSE, INFINITE) == WAIT_OBJECT_0;
}

bool CAudioInputPin::WaitUntil(REFERENCE_TIME stream_time, bool* pause) {
  *pause = false;
  IReferenceClock* clock = renderer_->m_pClock;
  DWORD_PTR cookie = 0;
  // If the clock takes no advise, the sample counts as due at once.
  if (FAILED(clock->AdviseTime(renderer_->m_tStart, stream_time, clock_event_, &cookie))) return true;
  for (;;) {
    HANDLE waits[2] = {clock_event_, abort_event_};
    DWORD r = WaitForMultipleObjects(2, waits, FALSE, 20);
    if (r == WAIT_OBJECT_0) return true;
    if (r == WAIT_OBJECT_0 + 1) {
      clock->Unadvise(cookie);
      return false;
    }
    // Pausing only resets run_event_, which wakes no wait, so it is looked at after each 20 ms
    // timeout. Render then waits for the next run and starts over with the new start time.
    if (WaitForSingleObject(run_event_, 0) != WAIT_OBJECT_0) {
      clock->Unadvise(cookie);
      *pause = true;
      return true;
    }
  }
}

STDMETHODIMP CAudioInputPin::Receive(IMediaSample* pSample) {
  CAutoLock l(&receive_lock_);
  HRESULT hr = CRenderedInputPin::Receive(pSample);
  if (hr != S_OK) return hr;
  if (m_SampleProps.dwSampleFlags & AM_SAMPLE_TYPECHANGED) {
    CMediaType mt(*m_SampleProps.pMediaType);
    if (CheckMediaType(&mt) != S_OK) return VFW_E_TYPE_NOT_ACCEPTED;
    SetMediaType(&mt);
  }
  // Set before Render, which can block for as long as the graph is paused; GetState needs the
  // signal to report the pause as complete.
  SetEvent(ready_event_);
  return renderer_->Render(pSample);
}

// ---- filter ----

CQtAudioRenderer::CQtAudioRenderer(LPUNKNOWN pUnk, HRESULT* phr, const QAudioDevice& device)
    : CBaseFilter("Audio Renderer", pUnk, &lock_, CLSID_QtAudioRenderer, phr),
      pin_(this, &lock_, phr),
      device_(device) {
  if (!device_.isNull()) {
    clock_ = new CAudioClock;
    // The filter's own reference, besides the one the output takes. The destructor drops it, and
    // the clock lives on while others hold it. A null device leaves both clock_ and output_ null.
    clock_->NonDelegatingAddRef();
    output_ = std::make_unique<CAudioOutput>(clock_);
  }
}

CQtAudioRenderer::~CQtAudioRenderer() {
  output_.reset();
  if (clock_) clock_->NonDelegatingRelease();
  seeking_.reset();
}

STDMETHODIMP CQtAudioRenderer::NonDelegatingQueryInterface(REFIID riid, void** ppv) {
  if (!ppv) return E_POINTER;
  if (riid == IID_IAMFilterMiscFlags) return GetInterface(static_cast<IAMFilterMiscFlags*>(this), ppv);
  // The device's clock is an object of its own, so that the graph and the filters holding it keep
  // no reference on the renderer.
  if (riid == IID_IReferenceClock && clock_) return clock_->NonDelegatingQueryInterface(riid, ppv);
  if (riid == IID_IMediaSeeking || riid == IID_IMediaPosition) {
    CAutoLock l(&lock_);
    if (!seeking_) {
      // Made at the first request for either interface and kept for later ones, under lock_ so
      // that two callers do not make two.
      HRESULT hr = CreatePosPassThru(GetOwner(), TRUE, &pin_, seeking_.put());
      if (FAILED(hr)) return hr;
    }
    return seeking_->QueryInterface(riid, ppv);
  }
  return CBaseFilter::NonDelegatingQueryInterface(riid, ppv);
}

STDMETHODIMP CQtAudioRenderer::Pause() {
  CAutoLock l(&lock_);
  // Resets run_event_ first, so that a sample waiting for its time goes back to waiting for Run.
  // The sink is suspended only from the running state, because Open already leaves it suspended.
  pin_.Paused();
  if (output_ && m_State == State_Running) output_->Pause();
  return CBaseFilter::Pause();
}

STDMETHODIMP CQtAudioRenderer::Run(REFERENCE_TIME tStart) {
  CAutoLock l(&lock_);
  HRESULT hr = CBaseFilter::Run(tStart);
  // Resumes after the base class has succeeded; sound queued during the pause starts to play here.
  if (SUCCEEDED(hr) && output_) output_->Play();
  return hr;
}

// Only a pause can be incomplete, and only on a connected pin, as no sample would ever reach an
// unconnected one. The wait is made without lock_.
STDMETHODIMP CQtAudioRenderer::GetState(DWORD dwMSecs, FILTER_STATE* State) {
  if (!State) return E_POINTER;
  *State = m_State;
  if (m_State != State_Paused || !pin_.IsConnected()) return S_OK;
  if (WaitForSingleObject(pin_.ready_event(), dwMSecs) == WAIT_OBJECT_0) return S_OK;
  return VFW_S_STATE_INTERMEDIATE;
}

HRESULT CQtAudioRenderer::SetFormat(const CMediaType& mt) {
  AudioFormat f;
  if (!ParseFormat(mt, &f)) return VFW_E_TYPE_NOT_ACCEPTED;
  format_ = f;
  return S_OK;
}

void CQtAudioRenderer::StartStreaming() {
  samples_ = 0;
  expect_ = -1;
  // Once dropped, the output is not made again by a later start. The clock remains and, with
  // nothing flowing, runs at the system's pace.
  if (output_ && !output_->Open(device_, format_)) {
    // The device went away: the sound is consumed by the clock instead.
    output_.reset();
  }
}

void CQtAudioRenderer::StopStreaming() {
  if (output_) output_->Close();
  if (TraceEnabled())
    TraceLine("audio-stop samples=" + std::to_string(samples_.load()) + " device=" + (output_ ? "1" : "0"));
}

void CQtAudioRenderer::Flush() {
  expect_ = -1;
  if (output_) output_->Flush();
}

// Needs output_, which the pin checks first. While paused it keeps waiting without asking the
// device; only an abort ends it early.
bool CQtAudioRenderer::WaitDrained() {
  while (!pin_.aborting()) {
    if (m_State == State_Running && output_->Drained()) return true;
    // The device tells no one when it has played its last sample.
    Sleep(10);
  }
  return false;
}

HRESULT CQtAudioRenderer::WriteSound(const uint8_t* p, size_t bytes) {
  return output_->Write(p, bytes, pin_.aborting()) ? S_OK : S_FALSE;
}

HRESULT CQtAudioRenderer::Render(IMediaSample* s) {
  BYTE* data = nullptr;
  if (FAILED(s->GetPointer(&data)) || !data) return E_POINTER;
  LONG size = s->GetActualDataLength();
  if (format_.block <= 0 || size <= 0) return S_OK;
  LONG frames = size / format_.block;
  samples_ += frames;
  REFERENCE_TIME start = 0, stop = 0;
  bool timed = SUCCEEDED(s->GetTime(&start, &stop));
  // An untimed sample follows on from the last one written, or starts at 0 when it is the first.
  REFERENCE_TIME rel = timed ? start - pin_.CurrentStartTime() : (expect_ < 0 ? 0 : expect_);
  REFERENCE_TIME span = static_cast<REFERENCE_TIME>(frames) * UNITS / format_.rate;
  // Sound before the position asked for (a seek lands on an earlier frame) is cut.
  LONG skip = 0;
  if (rel < 0) {
    // With rel at -500000 (50 ms early) and 48000 Hz, 2400 frames are cut and rel moves up to 0.
    // The limit to `frames` makes a sample that lies wholly before the position drop out below.
    skip = static_cast<LONG>(std::min<REFERENCE_TIME>(frames, (-rel) * format_.rate / UNITS));
    rel += static_cast<REFERENCE_TIME>(skip) * UNITS / format_.rate;
  }
  if (skip >= frames) return S_OK;
  const uint8_t* p = data + static_cast<size_t>(skip) * format_.block;
  size_t bytes = static_cast<size_t>(frames - skip) * format_.block;
  span = static_cast<REFERENCE_TIME>(frames - skip) * UNITS / format_.rate;

  if (output_) {
    // Holes are filled with silence so that the sound keeps its place in time.
    REFERENCE_TIME expect = expect_ < 0 ? 0 : expect_;
    if (rel > expect + kGapToFill) {
      // Counted in whole frames and then multiplied, so the channels stay aligned. A hole of
      // 1000000 (100 ms) at 48000 Hz gives 4800 frames, 19200 bytes at 4 a block. Silence is 0x80
      // for 8-bit sound, which is unsigned, and 0 otherwise. A late first sample is padded too,
      // counted from 0.
      size_t fill = static_cast<size_t>((rel - expect) * format_.rate / UNITS) * format_.block;
      std::vector<uint8_t> silence(fill, format_.bits == 8 ? 0x80 : 0);
      if (WriteSound(silence.data(), silence.size()) != S_OK) return S_FALSE;
      expect = rel;
    }
    if (WriteSound(p, bytes) != S_OK) return S_FALSE;
    // A sample overlapping the last is still written whole, so the count goes on from the later
    // time: expect 1000000, rel 900000 and a span of 1000000 give 2000000.
    expect_ = std::max(expect, rel) + span;
    return S_OK;
  }

  // Without a device: consumed at its time by the clock.
  IReferenceClock* clock = m_pClock;
  // Without a clock or a time there is nothing to wait for, and the sample is consumed at once,
  // even while paused.
  if (!clock || !timed) return S_OK;
  // Goes round again after each pause, because a new Run brings a new m_tStart and the due time
  // must be worked out afresh. A late sample passes at once. An aborted wait returns S_FALSE.
  for (;;) {
    if (m_State != State_Running && !pin_.WaitForRun()) return S_FALSE;
    REFERENCE_TIME now = 0;
    clock->GetTime(&now);
    if (now - m_tStart >= rel) break;
    bool paused = false;
    if (!pin_.WaitUntil(rel, &paused)) return S_FALSE;
    if (!paused) break;
  }
  expect_ = rel + span;
  return S_OK;
}

}  // namespace

CUnknown* CreateAudioRenderer(LPUNKNOWN pUnk, HRESULT* phr) {
  // Without an application object nothing is created: null is returned, with E_FAIL if the caller
  // passed phr.
  if (!HaveApplication()) {
    if (phr) *phr = E_FAIL;
    return nullptr;
  }
  QAudioDevice device;
  // The default output is looked up on the GUI thread, once; the filter keeps this device for its
  // lifetime. A null device makes it consume by the clock.
  RunOnGui([&] { device = QMediaDevices::defaultAudioOutput(); });
  return new CQtAudioRenderer(pUnk, phr, device);
}

}  // namespace qtrender
