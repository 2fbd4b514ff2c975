/*
 * Drives a single filter by hand inside a small graph, and builds the media types such tests need.
 * The constructor creates the graph and adds a push source, the filter and a recording sink, but
 * connects nothing. SetInputType then gives the source pin its type and buffer size and joins the
 * pins, so it has to come before Run. Push copies a frame into a buffer from the connection's
 * allocator and delivers it on the caller's thread. After the end of stream, WaitForCompletion
 * reads the graph's event, and the destructor stops the graph before it takes the filters out.
 */
#include "filter_harness.h"

#include <algorithm>
#include <cstring>
#include <string>

namespace dshow_test {

namespace {
// {6B1C0E61-3C61-4B7E-9D55-3E7B7F1A0A07}
DEFINE_GUID(CLSID_DShowTestPushSource, 0x6B1C0E61, 0x3C61, 0x4B7E, 0x9D, 0x55, 0x3E, 0x7B, 0x7F, 0x1A, 0x0A,
            0x07);
}  // namespace

// An output pin without a streaming thread: data moves only when Push is called. It offers and
// accepts just the type in mt, which therefore has to be set before connecting.
class PushSourcePin : public CBaseOutputPin {
 public:
  PushSourcePin(CBaseFilter* filter, CCritSec* lock, HRESULT* phr)
      : CBaseOutputPin("Push source pin", filter, lock, phr, u"Out") {}

  HRESULT CheckMediaType(const CMediaType* pmt) override {
    return *pmt == mt ? S_OK : VFW_E_TYPE_NOT_ACCEPTED;
  }
  HRESULT GetMediaType(int iPosition, CMediaType* pmt) override {
    if (iPosition < 0) return E_INVALIDARG;
    // One type is on offer, so position 0 succeeds and position 1 ends the enumeration.
    if (iPosition > 0) return VFW_S_NO_MORE_ITEMS;
    *pmt = mt;
    return S_OK;
  }
  HRESULT DecideBufferSize(IMemAllocator* pAlloc, ALLOCATOR_PROPERTIES* pProps) override {
    ALLOCATOR_PROPERTIES req = *pProps, actual{};
    // The values passed in are raised where needed and never lowered: a request for 1 buffer of
    // 1000 bytes with buffer_bytes at 152064 becomes 2 buffers of 152064.
    req.cBuffers = std::max<LONG>(req.cBuffers, 2);
    req.cbBuffer = std::max(req.cbBuffer, buffer_bytes);
    if (req.cbAlign < 1) req.cbAlign = 1;
    const HRESULT hr = pAlloc->SetProperties(&req, &actual);
    if (FAILED(hr)) return hr;
    // An allocator may succeed and still grant less than was asked, so the actual size decides
    // whether a full frame fits.
    return actual.cbBuffer < buffer_bytes ? E_FAIL : S_OK;
  }
  // Runs when the filter leaves the stopped state, so the first sample after each restart is
  // marked as a discontinuity again.
  HRESULT Active() override {
    first = true;
    return CBaseOutputPin::Active();
  }

  HRESULT Push(const RawFrame& f) {
    ComPtr<IMediaSample> s;
    // Waits for a free buffer, so a filter that holds on to all the samples of the allocator can
    // block the test here.
    HRESULT hr = GetDeliveryBuffer(s.put(), nullptr, nullptr, 0);
    if (FAILED(hr)) return hr;
    BYTE* p = nullptr;
    hr = s->GetPointer(&p);
    const LONG n = static_cast<LONG>(f.data.size());
    if (SUCCEEDED(hr) && n > s->GetSize()) hr = E_OUTOFMEMORY;  // the test asked for too small buffers
    if (SUCCEEDED(hr)) {
      std::memcpy(p, f.data.data(), f.data.size());
      hr = s->SetActualDataLength(n);
    }
    REFERENCE_TIME a = f.start, b = f.stop;
    // Samples are reused, so a frame without times passes null pointers to clear whatever an
    // earlier frame left behind.
    if (SUCCEEDED(hr)) hr = s->SetTime(f.has_time ? &a : nullptr, f.has_time ? &b : nullptr);
    if (SUCCEEDED(hr)) hr = s->SetSyncPoint(f.sync);
    if (SUCCEEDED(hr)) hr = s->SetDiscontinuity(f.discontinuity || first);
    if (SUCCEEDED(hr)) {
      // Cleared only once the sample is fully prepared, so a frame that fails earlier leaves the
      // mark for the next one. A frame that the filter refuses has already used it up.
      first = false;
      hr = Deliver(s.get());
    }
    return hr;
  }

  CMediaType mt;
  LONG buffer_bytes = 1;
  bool first = true;
};

class PushSourceFilter : public CBaseFilter {
 public:
  explicit PushSourceFilter(HRESULT* phr)
      : CBaseFilter("Push source", nullptr, &lock_, CLSID_DShowTestPushSource, phr) {
    pin_ = new PushSourcePin(this, &lock_, phr);
  }
  // The pin is owned by the filter and goes with it; references on a base class pin are counted on
  // its filter.
  ~PushSourceFilter() override { delete pin_; }
  int GetPinCount() override { return 1; }
  CBasePin* GetPin(int n) override { return n == 0 ? pin_ : nullptr; }
  PushSourcePin* Pin() { return pin_; }

 private:
  CCritSec lock_;
  PushSourcePin* pin_ = nullptr;
};

CMediaType UncompressedVideoType(const GUID& sub, DWORD compression, int w, int h, WORD bits, bool vih2,
                                 DWORD image, REFERENCE_TIME avg, DWORD ax, DWORD ay, DWORD interlace) {
  CMediaType mt;
  mt.SetType(&MEDIATYPE_Video);
  mt.SetSubtype(&sub);
  BITMAPINFOHEADER bmi{};
  bmi.biSize = 40;
  bmi.biWidth = w;
  bmi.biHeight = h;
  bmi.biPlanes = 1;
  bmi.biBitCount = bits;
  bmi.biCompression = compression;
  // Worked out in 64 bits so that the product cannot overflow before the division by 8; a negative
  // (top-down) height counts by its size. For example, 640 x -480 at 16 bits gives 614400 bytes.
  bmi.biSizeImage = image ? image : DWORD(int64_t(w) * (h < 0 ? -h : h) * bits / 8);
  if (vih2) {
    VIDEOINFOHEADER2 v{};
    v.AvgTimePerFrame = avg;
    v.dwPictAspectRatioX = ax;
    v.dwPictAspectRatioY = ay;
    v.dwInterlaceFlags = interlace;
    v.bmiHeader = bmi;
    mt.SetFormatType(&FORMAT_VideoInfo2);
    mt.SetFormat(reinterpret_cast<BYTE*>(&v), sizeof(v));
  } else {
    VIDEOINFOHEADER v{};
    v.AvgTimePerFrame = avg;
    v.bmiHeader = bmi;
    mt.SetFormatType(&FORMAT_VideoInfo);
    mt.SetFormat(reinterpret_cast<BYTE*>(&v), sizeof(v));
  }
  mt.SetSampleSize(bmi.biSizeImage);
  return mt;
}

// The size is a full luma plane plus two quarter-size chroma planes, hence 3 / 2 bytes a pixel:
// 352x288 gives 152064.
CMediaType I420VideoType(int w, int h, REFERENCE_TIME avg, const GUID& sub) {
  VIDEOINFOHEADER v{};
  v.rcSource = v.rcTarget = RECT{0, 0, w, h};
  v.AvgTimePerFrame = avg;
  v.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
  v.bmiHeader.biWidth = w;
  v.bmiHeader.biHeight = h;
  v.bmiHeader.biPlanes = 1;
  v.bmiHeader.biBitCount = 12;
  // Subtypes made from a FOURCC carry that code in the first 32 bits of the GUID, which is also
  // the value biCompression takes.
  v.bmiHeader.biCompression = sub.Data1;
  v.bmiHeader.biSizeImage = static_cast<DWORD>(w * h * 3 / 2);
  CMediaType mt(&MEDIATYPE_Video);
  mt.SetSubtype(&sub);
  mt.SetFormatType(&FORMAT_VideoInfo);
  mt.SetSampleSize(v.bmiHeader.biSizeImage);
  mt.SetFormat(reinterpret_cast<BYTE*>(&v), sizeof(v));
  return mt;
}

CMediaType PcmAudioType(int rate, int channels) {
  WAVEFORMATEX w{};
  w.wFormatTag = WAVE_FORMAT_PCM;
  w.nChannels = static_cast<WORD>(channels);
  w.nSamplesPerSec = static_cast<DWORD>(rate);
  w.wBitsPerSample = 16;
  // One 16-bit sample for each channel. Stereo at 48000 Hz gives a block of 4 bytes and 192000
  // bytes a second, so this has to be set before the byte rate.
  w.nBlockAlign = static_cast<WORD>(2 * channels);
  w.nAvgBytesPerSec = w.nSamplesPerSec * w.nBlockAlign;
  CMediaType mt(&MEDIATYPE_Audio);
  mt.SetSubtype(&MEDIASUBTYPE_PCM);
  mt.SetFormatType(&FORMAT_WaveFormatEx);
  mt.SetSampleSize(w.nBlockAlign);
  mt.SetFormat(reinterpret_cast<BYTE*>(&w), sizeof(w));
  return mt;
}

FilterHarness::FilterHarness(IBaseFilter* filter, LPCWSTR input_id, LPCWSTR output_id) {
  filter_ = ComPtr<IBaseFilter>(filter);
  if (!filter) return;
  if (input_id)
    filter->FindPin(input_id, input_.put());
  else
    input_ = ComPtr<IPin>::Attach(FirstPin(filter, PINDIR_INPUT));
  if (output_id)
    filter->FindPin(output_id, output_.put());
  else
    output_ = ComPtr<IPin>::Attach(FirstPin(filter, PINDIR_OUTPUT));
  if (FAILED(CoCreateInstance(CLSID_FilterGraph, nullptr, CLSCTX_INPROC_SERVER, IID_IGraphBuilder,
                              graph_.put_void())))
    return;
  if (FAILED(graph_.As(IID_IMediaControl, &control_)) || FAILED(graph_.As(IID_IMediaEvent, &events_))) return;
  HRESULT hr = S_OK;
  // The raw pointers are for direct access only. The reference that keeps each filter alive is the
  // one its NonDelegatingQueryInterface call puts into source_base_ or sink_base_, so neither is
  // deleted by hand.
  source_ = new PushSourceFilter(&hr);
  source_->NonDelegatingQueryInterface(IID_IBaseFilter, source_base_.put_void());
  sink_ = new RecordingSinkFilter(&hr);
  sink_->NonDelegatingQueryInterface(IID_IBaseFilter, sink_base_.put_void());
  graph_->AddFilter(source_base_.get(), u"harness source");
  graph_->AddFilter(filter, u"filter under test");
  graph_->AddFilter(sink_base_.get(), u"harness sink");
}

FilterHarness::~FilterHarness() {
  // Streaming has to end before the filters leave the graph.
  if (control_) control_->Stop();
  if (graph_) {
    graph_->RemoveFilter(source_base_.get());
    graph_->RemoveFilter(filter_.get());
    graph_->RemoveFilter(sink_base_.get());
  }
}

HRESULT FilterHarness::SetInputType(const CMediaType& mt) {
  if (!graph_ || !input_) return E_UNEXPECTED;
  // ConnectDirect calls back into the pin, which reads mt in CheckMediaType and buffer_bytes in
  // DecideBufferSize, so both are set first.
  source_->Pin()->mt = mt;
  LONG bytes = input_buffer_bytes;
  // A compressed type has no meaningful sample size (often 1): then 1 MiB.
  if (bytes <= 0) bytes = mt.GetSampleSize() > 1 ? static_cast<LONG>(mt.GetSampleSize()) : 1 << 20;
  source_->Pin()->buffer_bytes = bytes;
  ComPtr<IPin> from;
  source_base_->FindPin(u"Out", from.put());
  HRESULT hr = graph_->ConnectDirect(from.get(), input_.get(), &mt);
  // The input goes first because a transform commonly knows its output types only once its input
  // is connected. Without an output to join, the input's result is the answer.
  if (FAILED(hr) || !output_ || !connect_output) return hr;
  auto to = ComPtr<IPin>::Attach(FirstPin(sink_base_.get(), PINDIR_INPUT));
  // The null type leaves it to the two pins to agree on one.
  return graph_->ConnectDirect(output_.get(), to.get(), nullptr);
}

HRESULT FilterHarness::Run() { return control_ ? control_->Run() : E_UNEXPECTED; }

HRESULT FilterHarness::Stop() { return control_ ? control_->Stop() : E_UNEXPECTED; }

HRESULT FilterHarness::Push(const RawFrame& frame) {
  return source_ ? source_->Pin()->Push(frame) : E_UNEXPECTED;
}

HRESULT FilterHarness::Push(const std::vector<RawFrame>& frames) {
  for (const RawFrame& f : frames) {
    const HRESULT hr = Push(f);
    // Success codes other than S_OK stop the loop too: S_FALSE from Receive means that the filter
    // wants no more data.
    if (hr != S_OK) return hr;
  }
  return S_OK;
}

HRESULT FilterHarness::PushEndOfStream() {
  return source_ ? source_->Pin()->DeliverEndOfStream() : E_UNEXPECTED;
}

LONG FilterHarness::WaitForCompletion(long milliseconds) {
  if (!events_) return 0;
  LONG code = 0;
  // A wait that times out comes back as a failure code and so ends up as 0.
  if (FAILED(events_->WaitForCompletion(milliseconds, &code))) return 0;
  return code;
}

LONG FilterHarness::RunToEnd(const std::vector<RawFrame>& frames, long milliseconds) {
  if (FAILED(Run())) return 0;
  // The result is not looked at: the end of stream follows even after a refused frame, so the
  // graph can still complete, and the completion code tells the outcome.
  Push(frames);
  PushEndOfStream();
  const LONG code = WaitForCompletion(milliseconds);
  Stop();
  return code;
}

CMediaType FilterHarness::OutputType() {
  AM_MEDIA_TYPE mt{};
  if (!output_ || output_->ConnectionMediaType(&mt) != S_OK) return CMediaType();
  CMediaType r(mt);
  // ConnectionMediaType allocated the format block in mt and r has its own copy, so the original
  // is freed here.
  FreeMediaType(mt);
  return r;
}

}  // namespace dshow_test
