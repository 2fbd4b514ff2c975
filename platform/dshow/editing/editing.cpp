// The editing services module: the timeline's nodes and the render engine.
#include "editing.h"

#include <com/bstr.h>
#include <dshow/comptr.h>
#include <win32/strings.h>

#include <cmath>
#include <cstring>

namespace dshow_editing {

namespace {

// {2C3E8B0A-5F6D-4E1B-9A7C-1D2E3F405162}: the engine's own filter, never registered.
DEFINE_GUID(CLSID_GroupSource, 0x2C3E8B0A, 0x5F6D, 0x4E1B, 0x9A, 0x7C, 0x1D, 0x2E, 0x3F, 0x40, 0x51, 0x62);
// Asks a node for itself, so that the engine can read nodes of this module only.
DEFINE_GUID(IID_TimelineNodeSelf, 0x2C3E8B0A, 0x5F6D, 0x4E1B, 0x9A, 0x7C, 0x1D, 0x2E, 0x3F, 0x40, 0x51, 0x63);

class Node : public CUnknown,
             public IAMTimelineObj,
             public IAMTimelineGroup,
             public IAMTimelineComp,
             public IAMTimelineTrack,
             public IAMTimelineSrc {
 public:
  explicit Node(TIMELINE_MAJOR_TYPE type) : CUnknown("Timeline node", nullptr), type_(type) {}
  ~Node() override {
    for (Node* c : children_) c->NonDelegatingRelease();
    FreeMediaType(mt_);
  }
  DECLARE_IUNKNOWN
  STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    bool comp = type_ == TIMELINE_MAJOR_TYPE_GROUP || type_ == TIMELINE_MAJOR_TYPE_COMPOSITE;
    if (riid == IID_IAMTimelineObj) return GetInterface(static_cast<IAMTimelineObj*>(this), ppv);
    if (riid == IID_IAMTimelineGroup && type_ == TIMELINE_MAJOR_TYPE_GROUP)
      return GetInterface(static_cast<IAMTimelineGroup*>(this), ppv);
    if (riid == IID_IAMTimelineComp && comp) return GetInterface(static_cast<IAMTimelineComp*>(this), ppv);
    if (riid == IID_IAMTimelineTrack && type_ == TIMELINE_MAJOR_TYPE_TRACK)
      return GetInterface(static_cast<IAMTimelineTrack*>(this), ppv);
    if (riid == IID_IAMTimelineSrc && type_ == TIMELINE_MAJOR_TYPE_SOURCE)
      return GetInterface(static_cast<IAMTimelineSrc*>(this), ppv);
    if (riid == IID_TimelineNodeSelf) {
      NonDelegatingAddRef();
      *ppv = this;
      return S_OK;
    }
    return CUnknown::NonDelegatingQueryInterface(riid, ppv);
  }
  static Node* From(IUnknown* u) {
    Node* n = nullptr;
    if (!u || FAILED(u->QueryInterface(IID_TimelineNodeSelf, reinterpret_cast<void**>(&n)))) return nullptr;
    return n;  // with a reference
  }

  // IAMTimelineObj
  HRESULT GetStartStop(REFERENCE_TIME* start, REFERENCE_TIME* stop) override {
    if (!start || !stop) return E_POINTER;
    *start = start_;
    *stop = stop_;
    return S_OK;
  }
  HRESULT SetStartStop(REFERENCE_TIME start, REFERENCE_TIME stop) override {
    if (stop < start) return E_INVALIDARG;
    start_ = start;
    stop_ = stop;
    return S_OK;
  }
  HRESULT GetTimelineType(TIMELINE_MAJOR_TYPE* type) override {
    if (!type) return E_POINTER;
    *type = type_;
    return S_OK;
  }
  // IAMTimelineGroup
  HRESULT SetMediaType(AM_MEDIA_TYPE* mt) override {
    if (!mt) return E_POINTER;
    FreeMediaType(mt_);
    return CopyMediaType(&mt_, mt);
  }
  HRESULT GetMediaType(AM_MEDIA_TYPE* mt) override {
    if (!mt) return E_POINTER;
    return CopyMediaType(mt, &mt_);
  }
  HRESULT SetOutputFPS(double fps) override {
    if (!(fps > 0)) return E_INVALIDARG;
    fps_ = fps;
    return S_OK;
  }
  HRESULT GetOutputFPS(double* fps) override {
    if (!fps) return E_POINTER;
    *fps = fps_;
    return S_OK;
  }
  // IAMTimelineComp
  HRESULT VTrackInsBefore(IAMTimelineObj* obj, long priority) override {
    Node* n = From(obj);
    if (!n) return E_INVALIDARG;
    if (n->type_ != TIMELINE_MAJOR_TYPE_TRACK && n->type_ != TIMELINE_MAJOR_TYPE_COMPOSITE) {
      n->NonDelegatingRelease();
      return E_INVALIDARG;
    }
    if (priority < 0 || priority > static_cast<long>(children_.size()))
      children_.push_back(n);
    else
      children_.insert(children_.begin() + priority, n);
    return S_OK;
  }
  HRESULT VTrackGetCount(long* count) override {
    if (!count) return E_POINTER;
    *count = static_cast<long>(children_.size());
    return S_OK;
  }
  HRESULT GetVTrack(IAMTimelineObj** obj, long priority) override {
    if (!obj) return E_POINTER;
    if (priority < 0 || priority >= static_cast<long>(children_.size())) return E_INVALIDARG;
    *obj = static_cast<IAMTimelineObj*>(children_[priority]);
    (*obj)->AddRef();
    return S_OK;
  }
  // IAMTimelineTrack
  HRESULT SrcAdd(IAMTimelineObj* obj) override {
    Node* n = From(obj);
    if (!n) return E_INVALIDARG;
    if (n->type_ != TIMELINE_MAJOR_TYPE_SOURCE) {
      n->NonDelegatingRelease();
      return E_INVALIDARG;
    }
    children_.push_back(n);
    return S_OK;
  }
  HRESULT GetSourcesCount(long* count) override { return VTrackGetCount(count); }
  // IAMTimelineSrc
  HRESULT GetMediaTimes(REFERENCE_TIME* start, REFERENCE_TIME* stop) override {
    if (!start || !stop) return E_POINTER;
    *start = media_start_;
    *stop = media_stop_;
    return S_OK;
  }
  HRESULT SetMediaTimes(REFERENCE_TIME start, REFERENCE_TIME stop) override {
    media_start_ = start;
    media_stop_ = stop;
    return S_OK;
  }
  HRESULT GetMediaName(BSTR* name) override {
    if (!name) return E_POINTER;
    *name = SysAllocString(name_.c_str());
    return S_OK;
  }
  HRESULT SetMediaName(BSTR name) override {
    name_ = name ? name : u"";
    return S_OK;
  }
  HRESULT GetStretchMode(int* mode) override {
    if (!mode) return E_POINTER;
    *mode = stretch_;
    return S_OK;
  }
  HRESULT SetStretchMode(int mode) override {
    stretch_ = mode;
    return S_OK;
  }

  // The sources below this node, in track order.
  void CollectClips(std::vector<Clip>* clips) const {
    if (type_ == TIMELINE_MAJOR_TYPE_SOURCE) {
      clips->push_back({start_, stop_, media_start_, win32::utf16_to_utf8(name_), stretch_});
      return;
    }
    for (const Node* c : children_) c->CollectClips(clips);
  }
  const AM_MEDIA_TYPE& Type() const { return mt_; }
  double Fps() const { return fps_; }

 private:
  TIMELINE_MAJOR_TYPE type_;
  REFERENCE_TIME start_ = 0, stop_ = 0, media_start_ = 0, media_stop_ = 0;
  std::u16string name_;
  int stretch_ = RESIZEF_STRETCH;
  AM_MEDIA_TYPE mt_{};
  double fps_ = 15.0;
  std::vector<Node*> children_;  // with references
};

class Timeline : public CUnknown, public IAMTimeline {
 public:
  Timeline(LPUNKNOWN outer) : CUnknown("Timeline", outer) {}
  ~Timeline() override {
    for (Node* g : groups_) g->NonDelegatingRelease();
  }
  DECLARE_IUNKNOWN
  STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void** ppv) override {
    if (riid == IID_IAMTimeline) return GetInterface(static_cast<IAMTimeline*>(this), ppv);
    return CUnknown::NonDelegatingQueryInterface(riid, ppv);
  }
  HRESULT CreateEmptyNode(IAMTimelineObj** node, TIMELINE_MAJOR_TYPE type) override {
    if (!node) return E_POINTER;
    switch (type) {
      case TIMELINE_MAJOR_TYPE_GROUP:
      case TIMELINE_MAJOR_TYPE_COMPOSITE:
      case TIMELINE_MAJOR_TYPE_TRACK:
      case TIMELINE_MAJOR_TYPE_SOURCE:
        break;
      default:
        return E_NOTIMPL;  // transitions and effects are not offered
    }
    Node* n = new Node(type);
    *node = static_cast<IAMTimelineObj*>(n);
    n->NonDelegatingAddRef();
    return S_OK;
  }
  HRESULT AddGroup(IAMTimelineObj* obj) override {
    Node* n = Node::From(obj);
    if (!n) return E_INVALIDARG;
    TIMELINE_MAJOR_TYPE t{};
    n->GetTimelineType(&t);
    if (t != TIMELINE_MAJOR_TYPE_GROUP) {
      n->NonDelegatingRelease();
      return E_INVALIDARG;
    }
    groups_.push_back(n);
    return S_OK;
  }
  HRESULT GetGroupCount(long* count) override {
    if (!count) return E_POINTER;
    *count = static_cast<long>(groups_.size());
    return S_OK;
  }
  HRESULT GetGroup(IAMTimelineObj** obj, long index) override {
    if (!obj) return E_POINTER;
    if (index < 0 || index >= static_cast<long>(groups_.size())) return E_INVALIDARG;
    *obj = static_cast<IAMTimelineObj*>(groups_[index]);
    (*obj)->AddRef();
    return S_OK;
  }

 private:
  std::vector<Node*> groups_;  // with references
};

class RenderEngine : public CUnknown, public IRenderEngine {
 public:
  RenderEngine(LPUNKNOWN outer) : CUnknown("Render engine", outer) {}
  ~RenderEngine() override { ScrapIt(); }
  DECLARE_IUNKNOWN
  STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void** ppv) override {
    if (riid == IID_IRenderEngine) return GetInterface(static_cast<IRenderEngine*>(this), ppv);
    return CUnknown::NonDelegatingQueryInterface(riid, ppv);
  }
  HRESULT SetTimelineObject(IAMTimeline* timeline) override {
    ScrapIt();
    timeline_ = timeline;
    return S_OK;
  }
  HRESULT GetTimelineObject(IAMTimeline** timeline) override {
    if (!timeline) return E_POINTER;
    *timeline = timeline_.get();
    if (*timeline) (*timeline)->AddRef();
    return S_OK;
  }
  HRESULT SetRenderRange(REFERENCE_TIME start, REFERENCE_TIME stop) override {
    if (stop < start || start < 0) return E_INVALIDARG;
    range_start_ = start;
    range_stop_ = stop;
    return S_OK;
  }
  HRESULT ConnectFrontEnd() override {
    if (!timeline_) return E_UNEXPECTED;
    ScrapIt();
    HRESULT hr = CoCreateInstance(CLSID_FilterGraph, nullptr, CLSCTX_INPROC_SERVER, IID_IGraphBuilder,
                                  graph_.put_void());
    if (FAILED(hr)) return hr;
    hr = S_OK;
    auto* filter = new GroupSourceFilter(&hr);
    ComPtr<IBaseFilter> keep(filter);
    long groups = 0;
    timeline_->GetGroupCount(&groups);
    for (long i = 0; i < groups && SUCCEEDED(hr); ++i) {
      ComPtr<IAMTimelineObj> obj;
      timeline_->GetGroup(obj.put(), i);
      Node* g = Node::From(obj.get());
      if (!g) return E_FAIL;
      CMediaType mt(g->Type());
      std::vector<Clip> clips;
      g->CollectClips(&clips);
      double fps = g->Fps();
      g->NonDelegatingRelease();
      // Times on the pins start at the range's start.
      for (Clip& c : clips) {
        c.start -= range_start_;
        c.stop -= range_start_;
      }
      if (mt.majortype != MEDIATYPE_Video && mt.majortype != MEDIATYPE_Audio) return VFW_E_INVALIDMEDIATYPE;
      filter->AddPin(new GroupPin(filter, mt, fps, std::move(clips), range_stop_ - range_start_, i, &hr));
    }
    if (FAILED(hr)) return hr;
    hr = graph_->AddFilter(filter, u"Group source");
    if (FAILED(hr)) return hr;
    source_ = filter;
    return S_OK;
  }
  HRESULT RenderOutputPins() override {
    if (!source_) return E_UNEXPECTED;
    for (int i = 0; i < source_->GetPinCount(); ++i) {
      HRESULT hr = graph_->Render(source_->GetPin(i));
      if (FAILED(hr)) return hr;
    }
    return S_OK;
  }
  HRESULT GetFilterGraph(IGraphBuilder** graph) override {
    if (!graph) return E_POINTER;
    *graph = graph_.get();
    if (!*graph) return E_UNEXPECTED;
    (*graph)->AddRef();
    return S_OK;
  }
  HRESULT GetGroupOutputPin(long group, IPin** pin) override {
    if (!pin) return E_POINTER;
    *pin = nullptr;
    if (!source_ || group < 0 || group >= source_->GetPinCount()) return E_INVALIDARG;
    *pin = source_->GetPin(static_cast<int>(group));
    (*pin)->AddRef();
    return S_OK;
  }
  HRESULT ScrapIt() override {
    source_.reset();
    graph_.reset();
    return S_OK;
  }

 private:
  ComPtr<IAMTimeline> timeline_;
  ComPtr<IGraphBuilder> graph_;
  ComPtr<GroupSourceFilter> source_;
  REFERENCE_TIME range_start_ = 0, range_stop_ = 0;
};

std::u16string PinName(int index) { return u"Output " + win32::utf8_to_utf16(std::to_string(index)); }

}  // namespace

// ---- group source ----

GroupSourceFilter::GroupSourceFilter(HRESULT* phr)
    : CBaseFilter("Group source", nullptr, &lock_, CLSID_GroupSource, phr) {}

GroupSourceFilter::~GroupSourceFilter() {
  for (GroupPin* p : pins_) delete p;
}

CBasePin* GroupSourceFilter::GetPin(int n) {
  return n >= 0 && n < static_cast<int>(pins_.size()) ? pins_[n] : nullptr;
}

GroupPin::GroupPin(GroupSourceFilter* filter, const CMediaType& mt, double fps, std::vector<Clip> clips,
                   REFERENCE_TIME end, int index, HRESULT* phr)
    : CBaseOutputPin("Group pin", filter, &filter->lock_, phr, PinName(index).c_str()),
      mt_(mt),
      fps_(fps),
      clips_(std::move(clips)),
      end_(end) {}

GroupPin::~GroupPin() { Stop(); }

HRESULT GroupPin::CheckMediaType(const CMediaType* pmt) {
  return *pmt == mt_ ? S_OK : VFW_E_TYPE_NOT_ACCEPTED;
}

HRESULT GroupPin::GetMediaType(int iPosition, CMediaType* pmt) {
  if (iPosition < 0) return E_INVALIDARG;
  if (iPosition > 0) return VFW_S_NO_MORE_ITEMS;
  *pmt = mt_;
  return S_OK;
}

HRESULT GroupPin::DecideBufferSize(IMemAllocator* pAlloc, ALLOCATOR_PROPERTIES* pProps) {
  LONG size = 48000 / 10 * 4;  // 100 ms of sound at most
  if (mt_.majortype == MEDIATYPE_Video && mt_.formattype == FORMAT_VideoInfo && mt_.pbFormat) {
    const BITMAPINFOHEADER& bih = reinterpret_cast<VIDEOINFOHEADER*>(mt_.pbFormat)->bmiHeader;
    size = bih.biWidth * std::abs(bih.biHeight) * bih.biBitCount / 8;
  } else if (mt_.formattype == FORMAT_WaveFormatEx && mt_.pbFormat)
    size = static_cast<LONG>(reinterpret_cast<WAVEFORMATEX*>(mt_.pbFormat)->nAvgBytesPerSec / 10);
  ALLOCATOR_PROPERTIES req = *pProps, actual{};
  if (req.cBuffers < 2) req.cBuffers = 2;
  if (req.cbBuffer < size) req.cbBuffer = size;
  if (req.cbAlign < 1) req.cbAlign = 1;
  HRESULT hr = pAlloc->SetProperties(&req, &actual);
  if (FAILED(hr)) return hr;
  return actual.cbBuffer < size ? E_FAIL : S_OK;
}

HRESULT GroupPin::Active() {
  HRESULT hr = CBaseOutputPin::Active();
  if (FAILED(hr)) return hr;
  stop_ = false;
  if (mt_.majortype == MEDIATYPE_Video)
    thread_ = std::thread([this] { RunVideo(); });
  else
    thread_ = std::thread([this] { RunAudio(); });
  return S_OK;
}

HRESULT GroupPin::Inactive() {
  // Decommit first so that a thread waiting for a buffer returns.
  HRESULT hr = CBaseOutputPin::Inactive();
  Stop();
  return hr;
}

void GroupPin::Stop() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
}

bool GroupPin::Send(const uint8_t* data, LONG size, REFERENCE_TIME start, REFERENCE_TIME stop, bool first) {
  ComPtr<IMediaSample> s;
  if (FAILED(GetDeliveryBuffer(s.put(), nullptr, nullptr, 0))) return false;
  BYTE* p = nullptr;
  HRESULT hr = s->GetPointer(&p);
  if (SUCCEEDED(hr) && !p) hr = E_POINTER;
  // A picture or sound chunk larger than the buffer is refused, never cut short.
  if (SUCCEEDED(hr) && size > s->GetSize()) hr = VFW_E_BUFFER_OVERFLOW;
  if (SUCCEEDED(hr)) std::memcpy(p, data, static_cast<size_t>(size));
  if (SUCCEEDED(hr)) hr = s->SetActualDataLength(size);
  if (SUCCEEDED(hr)) hr = s->SetTime(&start, &stop);
  if (SUCCEEDED(hr)) hr = s->SetSyncPoint(TRUE);
  if (SUCCEEDED(hr)) hr = s->SetDiscontinuity(first);
  if (FAILED(hr)) {
    s.reset();
    m_pFilter->NotifyEvent(EC_ERRORABORT, hr, 0);
    return false;
  }
  return Deliver(s.get()) == S_OK;
}

void GroupPin::RunVideo() {
  const auto* vih = reinterpret_cast<const VIDEOINFOHEADER*>(mt_.pbFormat);
  int width = vih ? vih->bmiHeader.biWidth : 0, height = vih ? std::abs(vih->bmiHeader.biHeight) : 0;
  std::vector<uint8_t> black(static_cast<size_t>(width) * height * 4, 0), picture;
  const Clip* shown = nullptr;
  DeliverNewSegment(0, end_, 1.0);
  for (int64_t n = 0; !stop_; ++n) {
    REFERENCE_TIME start = static_cast<REFERENCE_TIME>(std::llround(n * 10000000.0 / fps_));
    if (start >= end_) break;
    REFERENCE_TIME stop = std::min<REFERENCE_TIME>(end_, std::llround((n + 1) * 10000000.0 / fps_));
    const Clip* clip = nullptr;
    for (const Clip& c : clips_)
      if (c.start <= start && start < c.stop) {
        clip = &c;
        break;
      }
    // Each picture is decoded once, when it comes on.
    if (clip && clip != shown) DecodePicture(clip->path, width, height, clip->stretch, &picture);
    shown = clip;
    const std::vector<uint8_t>& frame = clip ? picture : black;
    if (!Send(frame.data(), static_cast<LONG>(frame.size()), start, stop, n == 0)) return;
  }
  if (!stop_) DeliverEndOfStream();
}

void GroupPin::RunAudio() {
  const auto* wfx = reinterpret_cast<const WAVEFORMATEX*>(mt_.pbFormat);
  const int rate = wfx && wfx->nSamplesPerSec ? static_cast<int>(wfx->nSamplesPerSec) : 48000;
  const int64_t total = end_ * rate / 10000000;
  // The whole sound of the range: each clip's sound at its place, silence elsewhere.
  std::vector<int16_t> mix(static_cast<size_t>(total) * 2, 0), sound;
  for (const Clip& c : clips_) {
    if (stop_) return;
    int64_t a = std::max<int64_t>(0, c.start * rate / 10000000),
            b = std::min(total, c.stop * rate / 10000000);
    if (b <= a) continue;
    int64_t skip = std::max<int64_t>(0, c.media_start * rate / 10000000);
    if (!DecodeSound(c.path, rate, static_cast<size_t>(skip + b - a), &sound)) continue;
    size_t from = static_cast<size_t>(skip) * 2;
    if (sound.size() > from)
      std::memcpy(mix.data() + a * 2, sound.data() + from,
                  std::min(sound.size() - from, static_cast<size_t>(b - a) * 2) * sizeof(int16_t));
  }
  DeliverNewSegment(0, end_, 1.0);
  const int64_t chunk = rate / 10;
  for (int64_t at = 0; at < total && !stop_; at += chunk) {
    int64_t n = std::min(chunk, total - at);
    REFERENCE_TIME start = at * 10000000 / rate, stop = (at + n) * 10000000 / rate;
    if (!Send(reinterpret_cast<const uint8_t*>(mix.data() + at * 2), static_cast<LONG>(n * 4), start, stop,
              at == 0))
      return;
  }
  if (!stop_) DeliverEndOfStream();
}

CUnknown* CreateTimeline(LPUNKNOWN outer, HRESULT*) { return new Timeline(outer); }
CUnknown* CreateRenderEngine(LPUNKNOWN outer, HRESULT*) { return new RenderEngine(outer); }

}  // namespace dshow_editing

CFactoryTemplate g_Templates[] = {
    {u"Timeline", &CLSID_AMTimeline, dshow_editing::CreateTimeline, nullptr, nullptr},
    {u"Render Engine", &CLSID_RenderEngine, dshow_editing::CreateRenderEngine, nullptr, nullptr},
};
int g_cTemplates = sizeof(g_Templates) / sizeof(g_Templates[0]);

DSHOW_FILTER_MODULE_ENTRY_POINTS()
