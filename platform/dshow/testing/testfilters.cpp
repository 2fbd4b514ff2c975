/*
 * Supplies sources, sinks and converters from which tests build small filter chains. RawSourcePin
 * pushes its filter's frames from a thread that Active starts and Inactive joins; a seek on a
 * running source stops that thread and starts a new one. RecordingPin stores accepted samples and
 * stream notices in its filter under rec_mutex_, where tests wait on rec_cv_ and read copies.
 * ConverterFilter objects come from class factories that look up a process-wide map, which
 * RegisterConverter must fill first. PullSinkFilter collects the bytes that CPullPin's worker
 * reads, under a mutex of its own.
 */
#include "testfilters.h"

#include <chrono>
#include <cstring>
#include <fstream>

namespace dshow_test {

// ---- raw source ----

RawSourcePin::Seeker::Seeker(RawSourcePin* p, HRESULT* phr)
    : CSourceSeeking("Raw source seeking", static_cast<IPin*>(p), phr, &lock), pin(p) {}

// CSourceSeeking has stored the new position in m_rtStart before it calls this. A changed stop or
// rate has no effect on delivery.
HRESULT RawSourcePin::Seeker::ChangeStart() { return pin->Restart(m_rtStart); }

RawSourcePin::RawSourcePin(RawSourceFilter* filter, HRESULT* phr)
    : CBaseOutputPin("Raw source pin", filter, &filter->lock_, phr, u"Output"), source_(filter) {
  seeker_ = new Seeker(this, phr);
  REFERENCE_TIME duration = 0;
  // Frames with stops 400000 and 800000 give a duration of 800000. Frames without times are
  // skipped, and an empty list gives 0.
  for (const RawFrame& f : filter->frames_)
    if (f.has_time && f.stop > duration) duration = f.stop;
  // The duration is the end of the last frame.
  struct Access : CSourceSeeking {
    static void Set(CSourceSeeking* s, REFERENCE_TIME d) {
      static_cast<Access*>(s)->m_rtDuration = d;
      static_cast<Access*>(s)->m_rtStop = d;
    }
  };
  Access::Set(seeker_, duration);
}

// The thread uses this pin and its filter, so it must be joined before anything is torn down;
// destroying a std::thread that is still joinable would end the process.
RawSourcePin::~RawSourcePin() {
  StopThread();
  delete seeker_;
}

STDMETHODIMP RawSourcePin::NonDelegatingQueryInterface(REFIID riid, void** ppv) {
  if (!ppv) return E_POINTER;
  // Seeking lives in a separate object whose owner is this pin, so references handed out here
  // count on the pin and the pin can delete the seeker itself.
  if (riid == IID_IMediaSeeking) return GetInterface(static_cast<IMediaSeeking*>(seeker_), ppv);
  return CBaseOutputPin::NonDelegatingQueryInterface(riid, ppv);
}

// The comparison covers the format block as well, so a peer cannot connect with a partial or
// altered type.
HRESULT RawSourcePin::CheckMediaType(const CMediaType* pmt) {
  return (*pmt == source_->mt_) ? S_OK : VFW_E_TYPE_NOT_ACCEPTED;
}

HRESULT RawSourcePin::GetMediaType(int iPosition, CMediaType* pmt) {
  if (iPosition < 0) return E_INVALIDARG;
  // This is a success code: it tells the enumerator that the single type at position 0 was the
  // last one.
  if (iPosition > 0) return VFW_S_NO_MORE_ITEMS;
  *pmt = source_->mt_;
  return S_OK;
}

HRESULT RawSourcePin::DecideBufferSize(IMemAllocator* pAlloc, ALLOCATOR_PROPERTIES* pProps) {
  // Starting at 1 makes an empty frame list still ask for a usable buffer.
  LONG biggest = 1;
  for (const RawFrame& f : source_->frames_)
    if (static_cast<LONG>(f.data.size()) > biggest) biggest = static_cast<LONG>(f.data.size());
  ALLOCATOR_PROPERTIES req = *pProps, actual{};
  req.cBuffers = source_->buffers;
  // The peer's wish is only ever raised: with 96-byte frames a request for 4096 stays 4096, and a
  // request for 0 becomes 96.
  if (req.cbBuffer < biggest) req.cbBuffer = biggest;
  if (req.cbAlign < 1) req.cbAlign = 1;
  HRESULT hr = pAlloc->SetProperties(&req, &actual);
  if (FAILED(hr)) return hr;
  // An allocator may succeed yet grant less than was asked, and Run would then cut the largest
  // frames short.
  return actual.cbBuffer < biggest ? E_FAIL : S_OK;
}

HRESULT RawSourcePin::Active() {
  HRESULT hr = CBaseOutputPin::Active();
  if (FAILED(hr)) return hr;
  // The base call above has committed the allocator, which the thread needs for its first buffer.
  // Going back to first_ makes each run begin at the last seek position, not where the previous
  // run ended.
  source_->next_ = source_->first_;
  StartThread();
  return S_OK;
}

HRESULT RawSourcePin::Inactive() {
  // Decommit first so that a thread waiting for a buffer returns.
  HRESULT hr = CBaseOutputPin::Inactive();
  StopThread();
  return hr;
}

void RawSourcePin::StartThread() {
  // Cleared before the thread exists; otherwise the new thread could read the old true and quit
  // without sending anything.
  stop_ = false;
  thread_ = std::thread([this] { Run(); });
}

void RawSourcePin::StopThread() {
  stop_ = true;
  // Not joinable means never started or already joined, so stopping twice is harmless. The join
  // lasts as long as a Deliver call that is still inside a downstream filter.
  if (thread_.joinable()) thread_.join();
}

// Moves the start to the first frame that ends after `start`. The indices change only while no
// thread runs. A thread that has sent its last frame is still joinable, so a seek after end of
// stream delivers again.
HRESULT RawSourcePin::Restart(REFERENCE_TIME start) {
  bool running = thread_.joinable();
  if (running) {
    // The order matters: the flush makes downstream let go of a blocked delivery, the decommit
    // wakes a wait for a buffer, and only then can the join return. EndFlush follows the join, so
    // no old sample can arrive after it.
    DeliverBeginFlush();
    stop_ = true;
    if (m_pAllocator) m_pAllocator->Decommit();
    thread_.join();
    DeliverEndFlush();
  }
  size_t i = 0;
  // With frames of 400000 units and start 2000000, frames 0 to 4 end at or before it and i becomes
  // 5; start 2100000 also gives 5, the frame that contains it. A frame without times ends the
  // search. Past the last frame i equals the size, and a run sends only end of stream.
  while (i < source_->frames_.size() && source_->frames_[i].has_time && source_->frames_[i].stop <= start)
    ++i;
  source_->next_ = source_->first_ = i;
  if (running) {
    // The buffers must be back before the thread asks for one, and the segment must reach
    // downstream before the first sample that belongs to it.
    if (m_pAllocator) m_pAllocator->Commit();
    DeliverNewSegment(start, MAX_TIME, 1.0);
    stop_ = false;
    thread_ = std::thread([this] { Run(); });
  }
  return S_OK;
}

// Thread body: one buffer, one frame, one delivery per round. It ends early on a stop, a missing
// buffer, a failed sample call or a refused delivery, and only a run through all frames reports
// end of stream.
void RawSourcePin::Run() {
  bool first = true;
  while (!stop_ && source_->next_ < source_->frames_.size()) {
    const RawFrame& f = source_->frames_[source_->next_];
    ComPtr<IMediaSample> s;
    // A decommit by Inactive or Restart ends up here, so the failure is a normal way out and
    // raises no event.
    if (FAILED(GetDeliveryBuffer(s.put(), nullptr, nullptr, 0))) return;
    BYTE* p = nullptr;
    HRESULT hr = s->GetPointer(&p);
    LONG n = static_cast<LONG>(f.data.size());
    // A frame longer than the buffer is cut to the buffer's size. From here on hr keeps the first
    // failure and the remaining steps are skipped.
    if (n > s->GetSize()) n = s->GetSize();
    if (SUCCEEDED(hr)) std::memcpy(p, f.data.data(), static_cast<size_t>(n));
    if (SUCCEEDED(hr)) hr = s->SetActualDataLength(n);
    REFERENCE_TIME a = f.start, b = f.stop;
    // Two null pointers mark the sample as having no times, which differs from a time of 0.
    if (SUCCEEDED(hr)) hr = s->SetTime(f.has_time ? &a : nullptr, f.has_time ? &b : nullptr);
    if (SUCCEEDED(hr)) hr = s->SetSyncPoint(f.sync);
    // The first sample of each thread run is a discontinuity whatever its frame says, since it
    // follows a start or a seek.
    if (SUCCEEDED(hr)) hr = s->SetDiscontinuity(f.discontinuity || first);
    if (SUCCEEDED(hr) && f.preroll) hr = s->SetPreroll(TRUE);
    if (FAILED(hr)) {
      s.reset();
      m_pFilter->NotifyEvent(EC_ERRORABORT, hr, 0);
      return;
    }
    first = false;
    hr = Deliver(s.get());
    s.reset();
    // S_FALSE counts as a refusal too. No end of stream follows, and next_ stays on the refused
    // frame until Active or Restart sets it again.
    if (hr != S_OK) return;  // downstream refuses: stop pushing
    ++source_->next_;
  }
  // A stop raised during the last delivery must not be followed by an end of stream.
  if (!stop_) DeliverEndOfStream();
}

RawSourceFilter::RawSourceFilter(const CMediaType& mt, std::vector<RawFrame> frames, HRESULT* phr)
    : CBaseFilter("Raw source", nullptr, &lock_, CLSID_DShowTestRawSource, phr),
      mt_(mt),
      frames_(std::move(frames)) {
  // Created in the body because the pin's constructor reads frames_, which must be filled by then.
  pin_ = new RawSourcePin(this, phr);
}

RawSourceFilter::~RawSourceFilter() { delete pin_; }

CUnknown* RawSourceFilter::CreateInstance(LPUNKNOWN, HRESULT* phr) {
  // An object made by class identifier has no frames, so running it sends only end of stream.
  CMediaType mt(&MEDIATYPE_Stream);
  return new RawSourceFilter(mt, {}, phr);
}

CBasePin* RawSourceFilter::GetPin(int n) { return n == 0 ? pin_ : nullptr; }

std::vector<RawFrame> RawSourceFilter::FramesFromFile(const std::string& path, size_t frame_bytes,
                                                      REFERENCE_TIME duration) {
  std::vector<RawFrame> out;
  std::ifstream in(path, std::ios::binary);
  REFERENCE_TIME t = 0;
  // A file of 250 bytes with frame_bytes 100 gives frames of 100, 100 and 50 bytes. A file that
  // cannot be opened, an empty one, or frame_bytes 0 gives an empty list.
  while (in) {
    RawFrame f;
    f.data.resize(frame_bytes);
    in.read(reinterpret_cast<char*>(f.data.data()), static_cast<std::streamsize>(frame_bytes));
    if (in.gcount() <= 0) break;
    f.data.resize(static_cast<size_t>(in.gcount()));
    f.start = t;
    f.stop = t + duration;
    t += duration;
    out.push_back(std::move(f));
  }
  return out;
}

// ---- recording sink ----

RecordingPin::RecordingPin(RecordingSinkFilter* filter, HRESULT* phr)
    : CRenderedInputPin("Recording pin", filter, &filter->lock_, phr, u"In"), sink_(filter) {}

HRESULT RecordingPin::CheckMediaType(const CMediaType* pmt) {
  // GUID_NULL switches a check off; the major type and the subtype are tested independently of
  // each other.
  if (sink_->accept_major != GUID_NULL && pmt->majortype != sink_->accept_major)
    return VFW_E_TYPE_NOT_ACCEPTED;
  if (sink_->accept_subtype != GUID_NULL && pmt->subtype != sink_->accept_subtype)
    return VFW_E_TYPE_NOT_ACCEPTED;
  return S_OK;
}

namespace {

// Passes every call to a real sample except the one that fails.
class FaultySample : public IMediaSample {
 public:
  // Takes over the caller's reference to `inner` without adding one; the last Release gives it
  // back.
  FaultySample(IMediaSample* inner, SampleFault fault) : inner_(inner), fault_(fault) {}
  STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    // IMediaSample2 is not offered, so a filter upstream cannot set times and flags through
    // properties and has to use the calls that can fail.
    if (riid == IID_IUnknown || riid == IID_IMediaSample) {
      *ppv = static_cast<IMediaSample*>(this);
      AddRef();
      return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  STDMETHODIMP_(ULONG) AddRef() override { return ++ref_; }
  STDMETHODIMP_(ULONG) Release() override {
    // The count is copied because the object is gone after the delete. Releasing the inner sample
    // is what returns the buffer to the allocator.
    const ULONG left = --ref_;
    if (left == 0) {
      inner_->Release();
      delete this;
    }
    return left;
  }
  STDMETHODIMP GetPointer(BYTE** p) override {
    return fault_ == SampleFault::kGetPointer ? E_POINTER : inner_->GetPointer(p);
  }
  STDMETHODIMP_(LONG) GetSize() override { return inner_->GetSize(); }
  STDMETHODIMP GetTime(REFERENCE_TIME* a, REFERENCE_TIME* b) override { return inner_->GetTime(a, b); }
  STDMETHODIMP SetTime(REFERENCE_TIME* a, REFERENCE_TIME* b) override {
    return Fails(SampleFault::kSetTime) ? VFW_E_BUFFER_OVERFLOW : inner_->SetTime(a, b);
  }
  STDMETHODIMP IsSyncPoint() override { return inner_->IsSyncPoint(); }
  STDMETHODIMP SetSyncPoint(BOOL v) override {
    return Fails(SampleFault::kSetSyncPoint) ? VFW_E_BUFFER_OVERFLOW : inner_->SetSyncPoint(v);
  }
  STDMETHODIMP IsPreroll() override { return inner_->IsPreroll(); }
  STDMETHODIMP SetPreroll(BOOL v) override { return inner_->SetPreroll(v); }
  STDMETHODIMP_(LONG) GetActualDataLength() override { return inner_->GetActualDataLength(); }
  STDMETHODIMP SetActualDataLength(LONG n) override {
    return Fails(SampleFault::kSetActualDataLength) ? VFW_E_BUFFER_OVERFLOW : inner_->SetActualDataLength(n);
  }
  STDMETHODIMP GetMediaType(AM_MEDIA_TYPE** mt) override { return inner_->GetMediaType(mt); }
  STDMETHODIMP SetMediaType(AM_MEDIA_TYPE* mt) override { return inner_->SetMediaType(mt); }
  STDMETHODIMP IsDiscontinuity() override { return inner_->IsDiscontinuity(); }
  STDMETHODIMP SetDiscontinuity(BOOL v) override {
    return Fails(SampleFault::kSetDiscontinuity) ? VFW_E_BUFFER_OVERFLOW : inner_->SetDiscontinuity(v);
  }
  STDMETHODIMP GetMediaTime(LONGLONG* a, LONGLONG* b) override { return inner_->GetMediaTime(a, b); }
  STDMETHODIMP SetMediaTime(LONGLONG* a, LONGLONG* b) override { return inner_->SetMediaTime(a, b); }

 private:
  bool Fails(SampleFault f) const { return fault_ == f; }
  IMediaSample* inner_;
  SampleFault fault_;
  std::atomic<ULONG> ref_{1};
};

// Leaves committing, waiting and buffer counts to CMemAllocator and only wraps each sample it
// hands out.
class FaultyAllocator : public CMemAllocator {
 public:
  FaultyAllocator(SampleFault fault, HRESULT* phr)
      : CMemAllocator("Faulty allocator", nullptr, phr), fault_(fault) {}
  STDMETHODIMP GetBuffer(IMediaSample** ppBuffer, REFERENCE_TIME* pStartTime, REFERENCE_TIME* pEndTime,
                         DWORD dwFlags) override {
    IMediaSample* inner = nullptr;
    const HRESULT hr = CMemAllocator::GetBuffer(&inner, pStartTime, pEndTime, dwFlags);
    if (FAILED(hr)) return hr;
    *ppBuffer = new FaultySample(inner, fault_);
    return hr;
  }

 private:
  SampleFault fault_;
};

}  // namespace

// Connecting upstream pins ask here for an allocator, which is how the fault reaches their
// samples. The faulty allocator is made once, with the fault set at that moment, and later calls
// return the same one with a new reference.
STDMETHODIMP RecordingPin::GetAllocator(IMemAllocator** ppAllocator) {
  if (sink_->sample_fault == SampleFault::kNone) return CRenderedInputPin::GetAllocator(ppAllocator);
  if (!ppAllocator) return E_POINTER;
  CAutoLock l(m_pLock);
  if (!m_pAllocator) {
    HRESULT hr = S_OK;
    auto* a = new FaultyAllocator(sink_->sample_fault, &hr);
    // A new object starts with a count of zero, so this is the pin's own reference; dropping it
    // after a failed construction deletes the object.
    a->NonDelegatingAddRef();
    if (FAILED(hr)) {
      a->NonDelegatingRelease();
      return hr;
    }
    m_pAllocator = a;
  }
  *ppAllocator = m_pAllocator;
  m_pAllocator->AddRef();
  return S_OK;
}

STDMETHODIMP RecordingPin::Receive(IMediaSample* pSample) {
  // The base class checks the pin's state first. Anything but S_OK, such as S_FALSE during a
  // flush, is passed back and leaves no record.
  HRESULT hr = CRenderedInputPin::Receive(pSample);
  if (hr != S_OK) return hr;
  Record r;
  BYTE* p = nullptr;
  hr = pSample->GetPointer(&p);
  if (FAILED(hr)) return hr;
  LONG n = pSample->GetActualDataLength();
  if (sink_->keep_data && p && n > 0) r.data.assign(p, p + n);
  // The result is kept so that a test can tell a sample without times, or without a stop time,
  // from one that starts at 0.
  r.time_result = pSample->GetTime(&r.start, &r.stop);
  r.sync = pSample->IsSyncPoint() == S_OK;
  r.discontinuity = pSample->IsDiscontinuity() == S_OK;
  r.preroll = pSample->IsPreroll() == S_OK;
  AM_MEDIA_TYPE* mt = nullptr;
  // S_OK means this sample carries a new type; S_FALSE means none. The returned copy belongs to
  // the caller and is freed once r.type holds its own.
  if (pSample->GetMediaType(&mt) == S_OK && mt) {
    r.type_changed = true;
    r.type = *mt;
    DeleteMediaType(mt);
  }
  {
    // Record and log entry go in under one lock, so no reader sees one without the other.
    std::lock_guard<std::mutex> lk(sink_->rec_mutex_);
    sink_->records_.push_back(std::move(r));
    sink_->log_.push_back("sample");
  }
  sink_->rec_cv_.notify_all();
  int delay = sink_->receive_delay_ms.load();
  // The sleep comes after the notification and outside the lock, so a waiting test can go on and
  // stop the filters while this delivery is still in progress.
  if (delay > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delay));
  return sink_->receive_result;
}

STDMETHODIMP RecordingPin::EndOfStream() {
  {
    // Counted before the base class acts, so whoever reacts to its completion event already finds
    // the new count.
    std::lock_guard<std::mutex> lk(sink_->rec_mutex_);
    ++sink_->eos_;
    sink_->log_.push_back("eos");
  }
  sink_->rec_cv_.notify_all();
  return CRenderedInputPin::EndOfStream();
}

STDMETHODIMP RecordingPin::BeginFlush() {
  {
    std::lock_guard<std::mutex> lk(sink_->rec_mutex_);
    sink_->log_.push_back("begin-flush");
  }
  return CRenderedInputPin::BeginFlush();
}

STDMETHODIMP RecordingPin::EndFlush() {
  {
    std::lock_guard<std::mutex> lk(sink_->rec_mutex_);
    sink_->log_.push_back("end-flush");
  }
  return CRenderedInputPin::EndFlush();
}

STDMETHODIMP RecordingPin::NewSegment(REFERENCE_TIME tStart, REFERENCE_TIME tStop, double dRate) {
  {
    std::lock_guard<std::mutex> lk(sink_->rec_mutex_);
    sink_->log_.push_back("segment");
  }
  return CRenderedInputPin::NewSegment(tStart, tStop, dRate);
}

RecordingSinkFilter::RecordingSinkFilter(HRESULT* phr, LPUNKNOWN pUnk)
    : CBaseFilter("Recording sink", pUnk, &lock_, CLSID_DShowTestRecordingSink, phr) {
  pin_ = new RecordingPin(this, phr);
}

RecordingSinkFilter::~RecordingSinkFilter() {
  // The pass-through was created with pin_ and must go before the pin does.
  seeking_.reset();
  delete pin_;
}

CUnknown* RecordingSinkFilter::CreateInstance(LPUNKNOWN pUnk, HRESULT* phr) {
  return new RecordingSinkFilter(phr, pUnk);
}

STDMETHODIMP RecordingSinkFilter::NonDelegatingQueryInterface(REFIID riid, void** ppv) {
  if (!ppv) return E_POINTER;
  if (riid == IID_IAMFilterMiscFlags) return GetInterface(static_cast<IAMFilterMiscFlags*>(this), ppv);
  if (riid == IID_IMediaSeeking || riid == IID_IMediaPosition) {
    // The pass-through is made on the first request and kept; the lock stops two callers from
    // making two. It is aggregated by this filter, and TRUE marks it as belonging to a renderer.
    CAutoLock l(&lock_);
    if (!seeking_) {
      HRESULT hr = CreatePosPassThru(GetOwner(), TRUE, pin_, seeking_.put());
      if (FAILED(hr)) return hr;
    }
    return seeking_->QueryInterface(riid, ppv);
  }
  return CBaseFilter::NonDelegatingQueryInterface(riid, ppv);
}

std::vector<Record> RecordingSinkFilter::Records() {
  std::lock_guard<std::mutex> lk(rec_mutex_);
  return records_;
}

int RecordingSinkFilter::EndOfStreamCount() {
  std::lock_guard<std::mutex> lk(rec_mutex_);
  return eos_;
}

std::vector<std::string> RecordingSinkFilter::Log() {
  std::lock_guard<std::mutex> lk(rec_mutex_);
  return log_;
}

bool RecordingSinkFilter::WaitForRecords(size_t n, std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> lk(rec_mutex_);
  // The condition is tested before any waiting, so samples that arrived earlier count. At the
  // limit the result is whatever the condition says then.
  return rec_cv_.wait_for(lk, limit, [&] { return records_.size() >= n; });
}

bool RecordingSinkFilter::WaitForEndOfStream(int n, std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> lk(rec_mutex_);
  return rec_cv_.wait_for(lk, limit, [&] { return eos_ >= n; });
}

// The counts that the waits compare with start again from zero here, so clear only while nothing
// is being delivered, or a late sample counts for the next run.
void RecordingSinkFilter::Clear() {
  std::lock_guard<std::mutex> lk(rec_mutex_);
  records_.clear();
  log_.clear();
  eos_ = 0;
}

}  // namespace dshow_test

#include <dlfcn.h>

#include <map>

namespace dshow_test {

bool RegisterModule(const std::string& path) {
  // RTLD_NOW resolves all symbols at load, so a missing one makes this return false here and not
  // fail in a later call.
  void* h = dlopen(path.c_str(), RTLD_NOW);
  if (!h) return false;
  auto fn = reinterpret_cast<HRESULT (*)()>(dlsym(h, "DllRegisterServer"));
  return fn && SUCCEEDED(fn());
}

ConverterFilter::ConverterFilter(REFCLSID clsid, GUID major, GUID in_sub, GUID out_sub)
    : CTransformFilter("Converter", nullptr, clsid), major_(major), in_(in_sub), out_(out_sub) {}

HRESULT ConverterFilter::CheckInputType(const CMediaType* mt) {
  return (mt->majortype == major_ && mt->subtype == in_) ? S_OK : VFW_E_TYPE_NOT_ACCEPTED;
}

HRESULT ConverterFilter::CheckTransform(const CMediaType* in, const CMediaType* out) {
  if (CheckInputType(in) != S_OK) return VFW_E_TYPE_NOT_ACCEPTED;
  return (out->majortype == major_ && out->subtype == out_) ? S_OK : VFW_E_TYPE_NOT_ACCEPTED;
}

HRESULT ConverterFilter::DecideBufferSize(IMemAllocator* a, ALLOCATOR_PROPERTIES* p) {
  ALLOCATOR_PROPERTIES req = *p, act{};
  req.cBuffers = 2;
  // Buffers hold 65536 bytes whatever the input uses; Transform cuts longer samples to that.
  req.cbBuffer = 1 << 16;
  return a->SetProperties(&req, &act);
}

HRESULT ConverterFilter::GetMediaType(int i, CMediaType* mt) {
  if (i < 0) return E_INVALIDARG;
  if (i > 0) return VFW_S_NO_MORE_ITEMS;
  *mt = m_pInput->CurrentMediaType();
  mt->SetSubtype(&out_);
  return S_OK;
}

HRESULT ConverterFilter::Transform(IMediaSample* in, IMediaSample* out) {
  BYTE *s = nullptr, *d = nullptr;
  if (HRESULT hr = in->GetPointer(&s); FAILED(hr)) return hr;
  if (HRESULT hr = out->GetPointer(&d); FAILED(hr)) return hr;
  LONG n = in->GetActualDataLength();
  if (n > out->GetSize()) n = out->GetSize();
  std::memcpy(d, s, static_cast<size_t>(n));
  return out->SetActualDataLength(n);
}

namespace {
struct ConverterClass {
  GUID major, in, out;
};
// A GUID has no built-in order, hence GuidLess. Registering a class again replaces its entry.
std::map<GUID, ConverterClass, com::GuidLess>& Classes() {
  static std::map<GUID, ConverterClass, com::GuidLess> m;
  return m;
}

// One class factory per registered converter class.
class ConverterFactory final : public com::RefCounted<IClassFactory, IID_IClassFactory> {
 public:
  explicit ConverterFactory(REFCLSID c) : clsid_(c) {}
  STDMETHODIMP CreateInstance(IUnknown* outer, REFIID riid, void** ppv) override {
    if (outer) return CLASS_E_NOAGGREGATION;
    const ConverterClass& c = Classes().at(clsid_);
    auto* f = new ConverterFilter(clsid_, c.major, c.in, c.out);
    // The temporary reference keeps the new filter alive during the query; if the interface is
    // refused, the release deletes it.
    f->NonDelegatingAddRef();
    HRESULT hr = f->NonDelegatingQueryInterface(riid, ppv);
    f->NonDelegatingRelease();
    return hr;
  }
  STDMETHODIMP LockServer(BOOL) override { return S_OK; }

 private:
  CLSID clsid_;
};
}  // namespace

std::vector<DWORD>& Cookies() {
  static std::vector<DWORD> cookies;
  return cookies;
}

void RevokeConverters() {
  for (DWORD c : Cookies()) CoRevokeClassObject(c);
  // Emptying the list makes a second call do nothing.
  Cookies().clear();
}

HRESULT RegisterConverter(REFCLSID clsid, LPCWSTR name, DWORD merit, GUID major, GUID in_sub, GUID out_sub) {
  // The entry comes first because the factory looks it up with at(), which throws for an unknown
  // class.
  Classes()[clsid] = ConverterClass{major, in_sub, out_sub};
  DWORD cookie = 0;
  HRESULT hr = CoRegisterClassObject(clsid, new ConverterFactory(clsid), CLSCTX_INPROC_SERVER,
                                     REGCLS_MULTIPLEUSE, &cookie);
  if (FAILED(hr)) return hr;
  Cookies().push_back(cookie);
  FilterRecord rec;
  rec.clsid = clsid;
  rec.category = CLSID_LegacyAmFilterCategory;
  rec.name = name;
  rec.merit = merit;
  FilterPinRecord in, out;
  in.types.emplace_back(major, in_sub);
  out.output = true;
  out.types.emplace_back(major, out_sub);
  rec.pins = {in, out};
  return WriteFilterRecord(rec);
}

// ---- pull sink ----

class PullSinkFilter::Puller : public CPullPin {
 public:
  explicit Puller(PullSinkFilter* f) : sink(f) {}
  HRESULT DecideAllocator(IMemAllocator* pAlloc, ALLOCATOR_PROPERTIES*) override {
    // The pull pin's proposal is ignored: two buffers with the size and alignment given to the
    // filter, and no prefix.
    ALLOCATOR_PROPERTIES props{2, sink->buffer_, sink->align_, 0};
    return CPullPin::DecideAllocator(pAlloc, &props);
  }
  HRESULT Receive(IMediaSample* s) override {
    BYTE* p = nullptr;
    if (HRESULT hr = s->GetPointer(&p); FAILED(hr)) return hr;
    REFERENCE_TIME a = 0, b = 0;
    s->GetTime(&a, &b);
    std::lock_guard<std::mutex> lk(sink->mu_);
    sink->data_.insert(sink->data_.end(), p, p + s->GetActualDataLength());
    // CPullPin gives samples byte positions multiplied by UNITS as times, so the division restores
    // the offset: 4096 * UNITS becomes 4096.
    sink->starts_.push_back(a / UNITS);
    return S_OK;
  }
  HRESULT EndOfStream() override {
    {
      std::lock_guard<std::mutex> lk(sink->mu_);
      ++sink->eos_;
    }
    sink->NotifyEvent(EC_COMPLETE, S_OK, 0);
    return S_OK;
  }
  void OnError(HRESULT hr) override { sink->NotifyEvent(EC_ERRORABORT, hr, 0); }
  HRESULT BeginFlush() override { return S_OK; }
  HRESULT EndFlush() override { return S_OK; }
  PullSinkFilter* sink;
};

class PullSinkFilter::Pin : public CBasePin {
 public:
  Pin(PullSinkFilter* f, HRESULT* phr)
      : CBasePin("Pull pin", f, &f->lock_, phr, u"Input", PINDIR_INPUT), puller(f) {}
  HRESULT CheckMediaType(const CMediaType* mt) override {
    return mt->majortype == MEDIATYPE_Stream ? S_OK : VFW_E_TYPE_NOT_ACCEPTED;
  }
  HRESULT CheckConnect(IPin* pin) override {
    HRESULT hr = CBasePin::CheckConnect(pin);
    if (FAILED(hr)) return hr;
    // The pull connection needs IAsyncReader on the other pin and fails without it. TRUE asks for
    // synchronous reads.
    return puller.Connect(pin, nullptr, TRUE);
  }
  HRESULT BreakConnect() override {
    puller.Disconnect();
    return S_OK;
  }
  // The worker that calls Puller::Receive runs between these two calls.
  HRESULT Active() override { return puller.Active(); }
  HRESULT Inactive() override { return puller.Inactive(); }
  STDMETHODIMP BeginFlush() override { return S_OK; }
  STDMETHODIMP EndFlush() override { return S_OK; }
  Puller puller;
};

PullSinkFilter::PullSinkFilter(HRESULT* phr, LONG align, LONG buffer)
    : CBaseFilter("Pull sink", nullptr, &lock_, GUID_NULL, phr), align_(align), buffer_(buffer) {
  pin_ = new Pin(this, phr);
}

PullSinkFilter::~PullSinkFilter() { delete pin_; }

CBasePin* PullSinkFilter::GetPin(int n) { return n == 0 ? pin_ : nullptr; }

std::vector<BYTE> PullSinkFilter::Data() {
  std::lock_guard<std::mutex> lk(mu_);
  return data_;
}

int PullSinkFilter::EndOfStreamCount() {
  std::lock_guard<std::mutex> lk(mu_);
  return eos_;
}

std::vector<REFERENCE_TIME> PullSinkFilter::Starts() {
  std::lock_guard<std::mutex> lk(mu_);
  return starts_;
}

IPin* FirstPin(IBaseFilter* f, PIN_DIRECTION want, int skip) {
  ComPtr<IEnumPins> e;
  if (FAILED(f->EnumPins(e.put()))) return nullptr;
  IPin* p = nullptr;
  while (e->Next(1, &p, nullptr) == S_OK) {
    PIN_DIRECTION d;
    p->QueryDirection(&d);
    // The reference from Next goes to the caller; other pins are released. `skip` counts only pins
    // of the wanted direction: with 1 the first match lowers it to 0 and the second is returned.
    if (d == want && skip-- == 0) return p;
    p->Release();
  }
  return nullptr;
}

}  // namespace dshow_test
