#include "graph.h"

#include <win32/strings.h>
#include <win32/time.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>

#include "runtime.h"

namespace {

std::vector<ComPtr<IPin>> PinsOf(IBaseFilter* f, int dir /* -1 any */) {
  std::vector<ComPtr<IPin>> out;
  ComPtr<IEnumPins> e;
  if (FAILED(f->EnumPins(e.put())) || !e) return out;
  IPin* p = nullptr;
  while (e->Next(1, &p, nullptr) == S_OK) {
    ComPtr<IPin> pin = ComPtr<IPin>::Attach(p);
    PIN_DIRECTION d;
    pin->QueryDirection(&d);
    if (dir < 0 || static_cast<int>(d) == dir) out.push_back(pin);
  }
  return out;
}

ComPtr<IBaseFilter> FilterOf(IPin* pin) {
  PIN_INFO info{};
  if (FAILED(pin->QueryPinInfo(&info))) return {};
  return ComPtr<IBaseFilter>::Attach(info.pFilter);
}

ComPtr<IPin> PeerOf(IPin* pin) {
  ComPtr<IPin> peer;
  pin->ConnectedTo(peer.put());
  return peer;
}

bool IsConnected(IPin* pin) { return static_cast<bool>(PeerOf(pin)); }

// Breaks every connection of a filter, one at a time: a disconnection may change the pin list.
void DisconnectAll(IBaseFilter* f) {
  for (int guard = 0; guard < 1000; ++guard) {
    bool found = false;
    for (auto& pin : PinsOf(f, -1)) {
      ComPtr<IPin> peer = PeerOf(pin.get());
      if (!peer) continue;
      peer->Disconnect();
      pin->Disconnect();
      found = true;
      break;
    }
    if (!found) return;
  }
}

std::vector<std::pair<GUID, GUID>> PinTypes(IPin* pin) {
  std::vector<std::pair<GUID, GUID>> types;
  ComPtr<IEnumMediaTypes> e;
  if (FAILED(pin->EnumMediaTypes(e.put())) || !e) return types;
  AM_MEDIA_TYPE* mt = nullptr;
  while (e->Next(1, &mt, nullptr) == S_OK) {
    types.emplace_back(mt->majortype, mt->subtype);
    DeleteMediaType(mt);
  }
  return types;
}

bool TypeMatches(const std::pair<GUID, GUID>& reg, const std::pair<GUID, GUID>& offered) {
  if (reg.first != GUID_NULL && offered.first != GUID_NULL && reg.first != offered.first) return false;
  if (reg.second != GUID_NULL && offered.second != GUID_NULL && reg.second != offered.second) return false;
  return true;
}

// A renderer: says so through IAMFilterMiscFlags, or has input pins and no output pins.
bool IsRenderer(IBaseFilter* f) {
  ComPtr<IAMFilterMiscFlags> flags;
  if (SUCCEEDED(f->QueryInterface(IID_IAMFilterMiscFlags, flags.put_void())) && flags)
    return (flags->GetMiscFlags() & AM_FILTER_MISC_FLAGS_IS_RENDERER) != 0;
  return !PinsOf(f, PINDIR_INPUT).empty() && PinsOf(f, PINDIR_OUTPUT).empty();
}

class CEnumFilterList final : public com::RefCounted<IEnumFilters, IID_IEnumFilters> {
 public:
  explicit CEnumFilterList(std::vector<ComPtr<IBaseFilter>> list) : RefCounted(1), list_(std::move(list)) {}
  STDMETHODIMP Next(ULONG c, IBaseFilter** pp, ULONG* fetched) override {
    if (!pp) return E_POINTER;
    ULONG n = 0;
    while (n < c && pos_ < list_.size()) {
      pp[n] = list_[pos_++].get();
      pp[n]->AddRef();
      ++n;
    }
    if (fetched) *fetched = n;
    return n == c ? S_OK : S_FALSE;
  }
  STDMETHODIMP Skip(ULONG c) override {
    pos_ += c;
    if (pos_ > list_.size()) {
      pos_ = list_.size();
      return S_FALSE;
    }
    return S_OK;
  }
  STDMETHODIMP Reset() override {
    pos_ = 0;
    return S_OK;
  }
  STDMETHODIMP Clone(IEnumFilters** pp) override {
    if (!pp) return E_POINTER;
    auto* e = new CEnumFilterList(list_);
    e->pos_ = pos_;
    *pp = e;
    return S_OK;
  }

 private:
  std::vector<ComPtr<IBaseFilter>> list_;
  size_t pos_ = 0;
};

std::u16string FriendlyName(const std::u16string& name) { return name.empty() ? u"Filter" : name; }

// How long Run waits for paused renderers to receive their first data.
constexpr DWORD kCueTimeoutMs = 3000;

}  // namespace

CFilterGraph::CFilterGraph(LPUNKNOWN pUnk, HRESULT* phr)
    : CUnknown("Filter graph", pUnk, phr),
      video_window_(
          GetOwner(), [this](CMediaType* mt) { return VideoRendererType(mt); },
          [this] { return VideoRenderer(); }) {
  event_handle_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (!event_handle_ && phr) *phr = E_OUTOFMEMORY;
}

CFilterGraph::~CFilterGraph() {
  Stop();
  {
    CAutoLock l(&lock_);
    // Break every connection, then let the filters go.
    for (Entry& e : filters_) DisconnectAll(e.filter.get());
    for (Entry& e : filters_) e.filter->JoinFilterGraph(nullptr, nullptr);
    filters_.clear();
  }
  clock_.reset();
  if (event_handle_) CloseHandle(event_handle_);
}

CUnknown* CFilterGraph::CreateInstance(LPUNKNOWN pUnk, HRESULT* phr) { return new CFilterGraph(pUnk, phr); }

STDMETHODIMP CFilterGraph::NonDelegatingQueryInterface(REFIID riid, void** ppv) {
  if (!ppv) return E_POINTER;
  if (riid == IID_IFilterGraph || riid == IID_IGraphBuilder || riid == IID_IFilterGraph2)
    return GetInterface(static_cast<IFilterGraph2*>(this), ppv);
  if (riid == IID_IMediaControl) return GetInterface(static_cast<IMediaControl*>(this), ppv);
  if (riid == IID_IMediaEvent || riid == IID_IMediaEventEx)
    return GetInterface(static_cast<IMediaEventEx*>(this), ppv);
  if (riid == IID_IMediaEventSink) return GetInterface(static_cast<IMediaEventSink*>(this), ppv);
  if (riid == IID_IMediaSeeking) return GetInterface(static_cast<IMediaSeeking*>(this), ppv);
  if (riid == IID_IMediaPosition) return GetInterface(static_cast<IMediaPosition*>(this), ppv);
  if (riid == IID_IMediaFilter || riid == IID_IPersist)
    return GetInterface(static_cast<IMediaFilter*>(this), ppv);
  if (riid == IID_IGraphConfig) return GetInterface(static_cast<IGraphConfig*>(this), ppv);
  if (riid == IID_IGraphErrorText) return GetInterface(static_cast<IGraphErrorText*>(this), ppv);
  if (riid == IID_IVideoWindow) return GetInterface(static_cast<IVideoWindow*>(&video_window_), ppv);
  if (riid == IID_IBasicVideo || riid == IID_IBasicVideo2)
    return GetInterface(static_cast<IBasicVideo2*>(&video_window_), ppv);
  return CUnknown::NonDelegatingQueryInterface(riid, ppv);
}

ComPtr<IBaseFilter> CFilterGraph::VideoRenderer() {
  CAutoLock l(&lock_);
  for (auto& r : Renderers()) {
    for (auto& pin : PinsOf(r.get(), PINDIR_INPUT)) {
      AM_MEDIA_TYPE t{};
      if (pin->ConnectionMediaType(&t) != S_OK) continue;
      bool video = t.majortype == MEDIATYPE_Video;
      FreeMediaType(t);
      if (video) return r;
    }
  }
  return {};
}

bool CFilterGraph::VideoRendererType(CMediaType* mt) {
  CAutoLock l(&lock_);
  for (auto& r : Renderers()) {
    for (auto& pin : PinsOf(r.get(), PINDIR_INPUT)) {
      AM_MEDIA_TYPE t{};
      if (pin->ConnectionMediaType(&t) != S_OK) continue;
      bool video = t.majortype == MEDIATYPE_Video;
      if (video) *mt = t;
      FreeMediaType(t);
      if (video) return true;
    }
  }
  return false;
}

void CFilterGraph::SetErrorText(const std::u16string& text) {
  std::lock_guard<std::mutex> lk(error_mu_);
  error_text_ = text;
}

STDMETHODIMP CFilterGraph::GetLastErrorText(LPWSTR* ppText) {
  if (!ppText) return E_POINTER;
  std::lock_guard<std::mutex> lk(error_mu_);
  if (error_text_.empty()) {
    *ppText = nullptr;
    return S_FALSE;
  }
  return AMGetWideString(error_text_.c_str(), ppText);
}

// ---------------------------------------------------------------------------------------------
// Membership

bool CFilterGraph::InGraph(IBaseFilter* f) {
  for (Entry& e : filters_)
    if (e.filter.get() == f) return true;
  return false;
}

STDMETHODIMP CFilterGraph::AddFilter(IBaseFilter* pFilter, LPCWSTR pName) {
  if (!pFilter) return E_POINTER;
  CAutoLock l(&lock_);
  if (InGraph(pFilter)) return VFW_E_DUPLICATE_NAME;
  std::u16string name = pName ? std::u16string(pName) : std::u16string();
  if (name.empty()) {
    FILTER_INFO info{};
    // A filter outside any graph reports its own name, if it has one.
    if (SUCCEEDED(pFilter->QueryFilterInfo(&info))) {
      name = info.achName;
      ComPtr<IFilterGraph>::Attach(info.pGraph).reset();  // the record's reference
    }
    if (name.empty()) name = u"Filter " + win32::utf8_to_utf16(std::to_string(++fallback_name_));
  }
  HRESULT result = S_OK;
  auto taken = [&](const std::u16string& n) {
    for (Entry& e : filters_)
      if (e.name == n) return true;
    return false;
  };
  if (taken(name)) {
    result = VFW_S_DUPLICATE_NAME;
    for (int i = 1; i < 10000; ++i) {
      char suffix[16];
      std::snprintf(suffix, sizeof(suffix), " %04d", i);
      std::u16string candidate = name + win32::utf8_to_utf16(suffix);
      if (!taken(candidate)) {
        name = candidate;
        break;
      }
    }
  }
  HRESULT hr = pFilter->JoinFilterGraph(static_cast<IFilterGraph2*>(this), name.c_str());
  if (FAILED(hr)) return hr;
  filters_.push_back(Entry{ComPtr<IBaseFilter>(pFilter), name});
  if (clock_) pFilter->SetSyncSource(clock_.get());
  PostEvent(EC_GRAPH_CHANGED, 0, 0);
  return result;
}

STDMETHODIMP CFilterGraph::RemoveFilter(IBaseFilter* pFilter) {
  if (!pFilter) return E_POINTER;
  CAutoLock l(&lock_);
  auto it =
      std::find_if(filters_.begin(), filters_.end(), [&](Entry& e) { return e.filter.get() == pFilter; });
  if (it == filters_.end()) return VFW_E_NOT_FOUND;
  ComPtr<IBaseFilter> keep = it->filter;
  if (state_ != State_Stopped) keep->Stop();
  DisconnectAll(keep.get());
  filters_.erase(it);
  keep->SetSyncSource(nullptr);
  keep->JoinFilterGraph(nullptr, nullptr);
  PostEvent(EC_GRAPH_CHANGED, 0, 0);
  return S_OK;
}

STDMETHODIMP CFilterGraph::EnumFilters(IEnumFilters** ppEnum) {
  if (!ppEnum) return E_POINTER;
  CAutoLock l(&lock_);
  std::vector<ComPtr<IBaseFilter>> list;
  for (Entry& e : filters_) list.push_back(e.filter);
  *ppEnum = new CEnumFilterList(std::move(list));
  return S_OK;
}

STDMETHODIMP CFilterGraph::FindFilterByName(LPCWSTR pName, IBaseFilter** ppFilter) {
  if (!pName || !ppFilter) return E_POINTER;
  CAutoLock l(&lock_);
  for (Entry& e : filters_) {
    if (e.name == pName) {
      *ppFilter = e.filter.get();
      (*ppFilter)->AddRef();
      return S_OK;
    }
  }
  *ppFilter = nullptr;
  return VFW_E_NOT_FOUND;
}

// ---------------------------------------------------------------------------------------------
// Connections

HRESULT CFilterGraph::ConnectDirectLocked(IPin* out, IPin* in, const AM_MEDIA_TYPE* pmt) {
  ComPtr<IBaseFilter> fo = FilterOf(out), fi = FilterOf(in);
  if (!fo || !fi || !InGraph(fo.get()) || !InGraph(fi.get())) return VFW_E_NOT_IN_GRAPH;
  PIN_DIRECTION d;
  out->QueryDirection(&d);
  if (d != PINDIR_OUTPUT) return VFW_E_INVALID_DIRECTION;
  in->QueryDirection(&d);
  if (d != PINDIR_INPUT) return VFW_E_INVALID_DIRECTION;
  return out->Connect(in, pmt);
}

STDMETHODIMP CFilterGraph::ConnectDirect(IPin* ppinOut, IPin* ppinIn, const AM_MEDIA_TYPE* pmt) {
  if (!ppinOut || !ppinIn) return E_POINTER;
  CAutoLock l(&lock_);
  HRESULT hr = ConnectDirectLocked(ppinOut, ppinIn, pmt);
  if (SUCCEEDED(hr)) PostEvent(EC_GRAPH_CHANGED, 0, 0);
  return hr;
}

STDMETHODIMP CFilterGraph::Disconnect(IPin* ppin) {
  if (!ppin) return E_POINTER;
  CAutoLock l(&lock_);
  return ppin->Disconnect();
}

STDMETHODIMP CFilterGraph::Reconnect(IPin* ppin) { return ReconnectEx(ppin, nullptr); }

STDMETHODIMP CFilterGraph::ReconnectEx(IPin* ppin, const AM_MEDIA_TYPE* pmt) {
  if (!ppin) return E_POINTER;
  CAutoLock l(&lock_);
  ComPtr<IPin> peer = PeerOf(ppin);
  if (!peer) return VFW_E_NOT_CONNECTED;
  PIN_DIRECTION d;
  ppin->QueryDirection(&d);
  ComPtr<IPin> out = d == PINDIR_OUTPUT ? ComPtr<IPin>(ppin) : peer;
  ComPtr<IPin> in = d == PINDIR_OUTPUT ? peer : ComPtr<IPin>(ppin);
  CMediaType old;
  out->ConnectionMediaType(&old);
  // A pin that may change its connection while active is disconnected without a state check.
  HRESULT hr = out->Disconnect();
  if (FAILED(hr)) return hr;
  hr = in->Disconnect();
  if (FAILED(hr)) return hr;
  hr = out->Connect(in.get(), pmt);
  if (FAILED(hr) && !pmt) hr = out->Connect(in.get(), &old);
  if (SUCCEEDED(hr)) PostEvent(EC_GRAPH_CHANGED, 0, 0);
  return hr;
}

STDMETHODIMP CFilterGraph::Connect(IPin* ppinOut, IPin* ppinIn) {
  if (!ppinOut || !ppinIn) return E_POINTER;
  CAutoLock l(&lock_);
  abort_ = false;
  std::vector<CLSID> tried;
  HRESULT hr = ConnectThrough(ppinOut, ppinIn, 0, tried);
  if (FAILED(hr) && abort_) return E_ABORT;
  if (SUCCEEDED(hr)) PostEvent(EC_GRAPH_CHANGED, 0, 0);
  return hr;
}

STDMETHODIMP CFilterGraph::Render(IPin* ppinOut) {
  if (!ppinOut) return E_POINTER;
  CAutoLock l(&lock_);
  if (IsConnected(ppinOut)) return VFW_E_ALREADY_CONNECTED;
  abort_ = false;
  HRESULT hr = RenderLocked(ppinOut, 0);
  if (FAILED(hr) && abort_) return E_ABORT;
  if (SUCCEEDED(hr)) PostEvent(EC_GRAPH_CHANGED, 0, 0);
  return hr;
}

STDMETHODIMP CFilterGraph::RenderEx(IPin* pPinOut, DWORD, DWORD*) { return Render(pPinOut); }

HRESULT CFilterGraph::RenderLocked(IPin* out, int depth) {
  std::vector<CLSID> tried;
  return ConnectThrough(out, nullptr, depth, tried);
}

// Tries one filter (already in the graph) as the next step from `out`: connects one of its free
// input pins, then continues from its output pins to `in` (or renders them). On failure the
// connection to the candidate is undone.
HRESULT CFilterGraph::TryCandidate(IBaseFilter* candidate, IPin* out, IPin* in, int depth,
                                   std::vector<CLSID>& tried) {
  ComPtr<IPin> used;
  for (auto& pin : PinsOf(candidate, PINDIR_INPUT)) {
    if (IsConnected(pin.get())) continue;
    if (SUCCEEDED(ConnectDirectLocked(out, pin.get(), nullptr))) {
      used = pin;
      break;
    }
  }
  if (!used) return VFW_E_CANNOT_CONNECT;
  auto outputs = PinsOf(candidate, PINDIR_OUTPUT);
  if (outputs.empty()) {
    if (!in) return S_OK;  // a renderer ends the path
    out->Disconnect();
    used->Disconnect();
    return VFW_E_CANNOT_CONNECT;
  }
  int done = 0;
  bool partial = false;
  for (auto& o : outputs) {
    if (IsConnected(o.get())) continue;
    std::vector<CLSID> sub = tried;
    HRESULT hr = ConnectThrough(o.get(), in, depth + 1, sub);
    if (SUCCEEDED(hr)) {
      ++done;
      if (hr == VFW_S_PARTIAL_RENDER) partial = true;
      if (in) break;  // the target is reached
    } else {
      partial = true;
    }
  }
  // Rendering reports the streams that found no renderer.
  if (done > 0) return (!in && partial) ? VFW_S_PARTIAL_RENDER : S_OK;
  out->Disconnect();
  used->Disconnect();
  return in ? VFW_E_CANNOT_CONNECT : VFW_E_CANNOT_RENDER;
}

HRESULT CFilterGraph::ConnectThrough(IPin* out, IPin* in, int depth, std::vector<CLSID>& tried) {
  if (in) {
    HRESULT hr = ConnectDirectLocked(out, in, nullptr);
    if (SUCCEEDED(hr)) return hr;
  }
  HRESULT fail = in ? VFW_E_CANNOT_CONNECT : VFW_E_CANNOT_RENDER;
  if (depth > 5) return fail;
  if (abort_) return E_ABORT;
  ComPtr<IBaseFilter> out_filter = FilterOf(out);
  ComPtr<IBaseFilter> in_filter = in ? FilterOf(in) : ComPtr<IBaseFilter>();
  auto offered = PinTypes(out);

  // 1. Filters already in the graph with a free input pin.
  std::vector<ComPtr<IBaseFilter>> present;
  for (Entry& e : filters_) present.push_back(e.filter);
  for (auto& f : present) {
    if (f.get() == out_filter.get() || f.get() == in_filter.get()) continue;
    bool free_input = false;
    for (auto& p : PinsOf(f.get(), PINDIR_INPUT))
      if (!IsConnected(p.get())) free_input = true;
    if (!free_input) continue;
    // Only filters that are not yet part of a path: no connected pins at all.
    bool untouched = true;
    for (auto& p : PinsOf(f.get(), -1))
      if (IsConnected(p.get())) untouched = false;
    if (!untouched) continue;
    HRESULT hr = TryCandidate(f.get(), out, in, depth, tried);
    if (SUCCEEDED(hr)) return hr;
    if (abort_) return E_ABORT;
  }

  // 2. Preferred classes for the offered subtypes, then registered filters by merit.
  std::vector<std::pair<CLSID, std::u16string>> candidates;
  auto add = [&](const CLSID& c, const std::u16string& name) {
    for (auto& x : candidates)
      if (x.first == c) return;
    for (auto& t : tried)
      if (t == c) return;
    candidates.emplace_back(c, name);
  };
  for (auto& t : offered) {
    CLSID pref;
    if (dshow_runtime::PreferredClsid(t.second, &pref)) add(pref, u"");
  }
  std::vector<FilterRecord> regs = dshow_runtime::CachedFilterRecords();
  std::stable_sort(regs.begin(), regs.end(),
                   [](const FilterRecord& a, const FilterRecord& b) { return a.merit > b.merit; });
  for (const FilterRecord& r : regs) {
    if (r.merit <= MERIT_DO_NOT_USE) continue;
    bool input_match = false, has_output = false;
    for (const FilterPinRecord& p : r.pins) {
      if (p.output) {
        has_output = true;
        continue;
      }
      for (auto& rt : p.types)
        for (auto& ot : offered)
          if (TypeMatches(rt, ot)) input_match = true;
    }
    if (!input_match) continue;
    if (in && !has_output) continue;  // a renderer cannot lead to the target pin
    add(r.clsid, r.name);
  }

  for (auto& c : candidates) {
    if (abort_) return E_ABORT;
    tried.push_back(c.first);
    ComPtr<IBaseFilter> f;
    if (FAILED(CoCreateInstance(c.first, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter, f.put_void())) || !f)
      continue;
    std::u16string name = c.second;
    if (name.empty()) {
      FILTER_INFO info{};
      if (SUCCEEDED(f->QueryFilterInfo(&info))) {
        name = info.achName;
        ComPtr<IFilterGraph>::Attach(info.pGraph).reset();  // the record's reference
      }
    }
    if (FAILED(AddFilter(f.get(), FriendlyName(name).c_str()))) continue;
    HRESULT hr = TryCandidate(f.get(), out, in, depth, tried);
    if (SUCCEEDED(hr)) return hr;
    RemoveFilter(f.get());
  }
  return fail;
}

STDMETHODIMP CFilterGraph::AddSourceFilter(LPCWSTR lpcwstrFileName, LPCWSTR lpcwstrFilterName,
                                           IBaseFilter** ppFilter) {
  if (!lpcwstrFileName) return E_POINTER;
  if (ppFilter) *ppFilter = nullptr;
  ComPtr<IBaseFilter> f;
  HRESULT hr =
      CoCreateInstance(CLSID_AsyncReader, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter, f.put_void());
  if (FAILED(hr)) return hr;
  ComPtr<IFileSourceFilter> src;
  hr = f.As(IID_IFileSourceFilter, &src);
  if (FAILED(hr)) return hr;
  hr = src->Load(lpcwstrFileName, nullptr);
  if (FAILED(hr)) {
    SetErrorText(u"Cannot open the file \"" + std::u16string(lpcwstrFileName) + u"\".");
    return hr;
  }
  hr = AddFilter(f.get(), lpcwstrFilterName ? lpcwstrFilterName : lpcwstrFileName);
  if (FAILED(hr)) return hr;
  if (ppFilter) *ppFilter = f.get(), f->AddRef();
  return S_OK;
}

STDMETHODIMP CFilterGraph::RenderFile(LPCWSTR lpcwstrFile, LPCWSTR) {
  if (!lpcwstrFile) return E_POINTER;
  CAutoLock l(&lock_);
  abort_ = false;
  ComPtr<IBaseFilter> source;
  HRESULT hr = AddSourceFilter(lpcwstrFile, lpcwstrFile, source.put());
  if (FAILED(hr)) return hr;
  int rendered = 0, failed = 0;
  HRESULT first_failure = VFW_E_CANNOT_RENDER;
  for (auto& pin : PinsOf(source.get(), PINDIR_OUTPUT)) {
    if (abort_) break;
    if (IsConnected(pin.get())) continue;
    hr = RenderLocked(pin.get(), 0);
    if (SUCCEEDED(hr)) {
      ++rendered;
      if (hr == VFW_S_PARTIAL_RENDER) ++failed;
    } else {
      ++failed;
      first_failure = hr;
    }
  }
  if (abort_) {
    if (rendered == 0) RemoveFilter(source.get());
    return E_ABORT;
  }
  if (rendered == 0) {
    RemoveFilter(source.get());
    SetErrorText(u"The file \"" + std::u16string(lpcwstrFile) + u"\" cannot be rendered.");
    return first_failure;
  }
  PostEvent(EC_GRAPH_CHANGED, 0, 0);
  return failed ? VFW_S_PARTIAL_RENDER : S_OK;
}

STDMETHODIMP CFilterGraph::RenderFile(BSTR strFilename) { return RenderFile(strFilename, nullptr); }

// ---------------------------------------------------------------------------------------------
// State

// Downstream filters first, so that every filter changes state after those it feeds.
std::vector<ComPtr<IBaseFilter>> CFilterGraph::FiltersDownstreamFirst() {
  std::vector<ComPtr<IBaseFilter>> order;
  std::vector<IBaseFilter*> visited;
  std::function<void(IBaseFilter*)> visit = [&](IBaseFilter* f) {
    if (std::find(visited.begin(), visited.end(), f) != visited.end()) return;
    visited.push_back(f);
    for (auto& pin : PinsOf(f, PINDIR_OUTPUT)) {
      ComPtr<IPin> peer = PeerOf(pin.get());
      if (!peer) continue;
      ComPtr<IBaseFilter> down = FilterOf(peer.get());
      if (down && InGraph(down.get())) visit(down.get());
    }
    order.push_back(ComPtr<IBaseFilter>(f));
  };
  for (Entry& e : filters_) visit(e.filter.get());
  return order;
}

std::vector<ComPtr<IBaseFilter>> CFilterGraph::Renderers() {
  std::vector<ComPtr<IBaseFilter>> out;
  for (Entry& e : filters_) {
    bool connected = false;
    for (auto& p : PinsOf(e.filter.get(), PINDIR_INPUT))
      if (IsConnected(p.get())) connected = true;
    if (connected && IsRenderer(e.filter.get())) out.push_back(e.filter);
  }
  return out;
}

HRESULT CFilterGraph::ChangeState(FILTER_STATE target, REFERENCE_TIME tStart) {
  auto order = FiltersDownstreamFirst();
  HRESULT result = S_OK;
  for (auto& f : order) {
    HRESULT hr;
    if (target == State_Stopped)
      hr = f->Stop();
    else if (target == State_Paused)
      hr = f->Pause();
    else
      hr = f->Run(tStart);
    if (FAILED(hr) && SUCCEEDED(result)) {
      result = hr;
      if (target != State_Stopped) break;
    }
  }
  return result;
}

STDMETHODIMP CFilterGraph::Pause() {
  CAutoLock l(&lock_);
  if (state_ == State_Paused) return S_OK;
  if (state_ == State_Stopped) {
    if (!clock_chosen_ && !clock_) SetDefaultSyncSource();
    for (Entry& e : filters_) e.filter->SetSyncSource(clock_.get());
    {
      std::lock_guard<std::mutex> lk(events_mu_);
      renderers_expected_ = 0;
      renderers_completed_.clear();
      complete_posted_ = false;
      completion_code_ = 0;
    }
    pause_stream_ = 0;
  } else if (clock_) {
    REFERENCE_TIME now = 0;
    clock_->GetTime(&now);
    pause_stream_ = now - run_start_;
  }
  HRESULT hr = ChangeState(State_Paused, 0);
  if (FAILED(hr)) {
    ChangeState(State_Stopped, 0);
    state_ = State_Stopped;
    return hr;
  }
  state_ = State_Paused;
  return S_OK;
}

STDMETHODIMP CFilterGraph::Run() {
  CAutoLock l(&lock_);
  if (state_ == State_Running) return S_OK;
  if (state_ == State_Stopped) {
    HRESULT hr = Pause();
    if (FAILED(hr)) return hr;
  }
  // Renderers that are still waiting for their first data after the pause get a moment for it, so
  // that the stream does not start late.
  {
    DWORD begin = GetTickCount();
    for (auto& r : Renderers()) {
      DWORD spent = GetTickCount() - begin;
      FILTER_STATE fs;
      if (spent < kCueTimeoutMs) r->GetState(kCueTimeoutMs - spent, &fs);
    }
  }
  REFERENCE_TIME start = 0;
  if (clock_) {
    REFERENCE_TIME now = 0;
    clock_->GetTime(&now);
    // Stream time continues where the pause left it; a little headroom for the filters to start.
    start = now - pause_stream_ + 10 * MILLISECONDS;
  }
  run_start_ = start;
  int renderers = static_cast<int>(Renderers().size());
  {
    std::lock_guard<std::mutex> lk(events_mu_);
    renderers_expected_ = renderers;
  }
  HRESULT hr = ChangeState(State_Running, start);
  if (FAILED(hr)) {
    ChangeState(State_Stopped, 0);
    state_ = State_Stopped;
    return hr;
  }
  state_ = State_Running;
  // A graph without renderers is complete at once; completions that came while paused count now.
  {
    std::unique_lock<std::mutex> lk(events_mu_);
    if (default_complete_ && !complete_posted_ &&
        static_cast<int>(renderers_completed_.size()) >= renderers_expected_) {
      complete_posted_ = true;
      lk.unlock();
      PostEvent(EC_COMPLETE, S_OK, 0);
    }
  }
  return S_OK;
}

STDMETHODIMP CFilterGraph::Run(REFERENCE_TIME) { return Run(); }

STDMETHODIMP CFilterGraph::Stop() {
  CAutoLock l(&lock_);
  if (state_ == State_Stopped) return S_OK;
  HRESULT hr = ChangeState(State_Stopped, 0);
  state_ = State_Stopped;
  // The next run starts where the sources now stand.
  position_start_ = 0;
  return hr;
}

STDMETHODIMP CFilterGraph::StopWhenReady() {
  CAutoLock l(&lock_);
  if (state_ == State_Running) Pause();
  return Stop();
}

STDMETHODIMP CFilterGraph::GetState(LONG, OAFilterState* pfs) {
  if (!pfs) return E_POINTER;
  *pfs = state_;
  return S_OK;
}

STDMETHODIMP CFilterGraph::GetState(DWORD, FILTER_STATE* State) {
  if (!State) return E_POINTER;
  *State = state_;
  return S_OK;
}

STDMETHODIMP CFilterGraph::GetClassID(CLSID* pClsID) {
  if (!pClsID) return E_POINTER;
  *pClsID = CLSID_FilterGraph;
  return S_OK;
}

STDMETHODIMP CFilterGraph::SetSyncSource(IReferenceClock* pClock) {
  CAutoLock l(&lock_);
  if (state_ != State_Stopped) return VFW_E_NOT_STOPPED;
  clock_ = pClock;
  clock_chosen_ = true;
  for (Entry& e : filters_) e.filter->SetSyncSource(clock_.get());
  PostEvent(EC_CLOCK_CHANGED, 0, 0);
  return S_OK;
}

STDMETHODIMP CFilterGraph::GetSyncSource(IReferenceClock** pClock) {
  if (!pClock) return E_POINTER;
  CAutoLock l(&lock_);
  return clock_.copy_to(pClock);
}

STDMETHODIMP CFilterGraph::SetDefaultSyncSource() {
  CAutoLock l(&lock_);
  ComPtr<IReferenceClock> c;
  // A renderer that keeps time (an audio device) is the clock; otherwise the system clock.
  for (auto& r : Renderers())
    if ((c = com::Query<IReferenceClock>(r.get(), IID_IReferenceClock))) break;
  HRESULT hr = S_OK;
  if (!c)
    hr =
        CoCreateInstance(CLSID_SystemClock, nullptr, CLSCTX_INPROC_SERVER, IID_IReferenceClock, c.put_void());
  if (FAILED(hr)) return hr;
  clock_ = std::move(c);
  for (Entry& e : filters_) e.filter->SetSyncSource(clock_.get());
  return S_OK;
}

// ---------------------------------------------------------------------------------------------
// Events

void CFilterGraph::PostEvent(LONG code, LONG_PTR p1, LONG_PTR p2) {
  {
    std::lock_guard<std::mutex> lk(events_mu_);
    events_.push_back(Event{code, p1, p2});
    if ((code == EC_COMPLETE || code == EC_ERRORABORT || code == EC_USERABORT) && completion_code_ == 0)
      completion_code_ = code;
    SetEvent(event_handle_);
  }
  events_cv_.notify_all();
}

STDMETHODIMP CFilterGraph::Notify(LONG code, LONG_PTR p1, LONG_PTR p2) {
  if (code == EC_COMPLETE && default_complete_) {
    // One EC_COMPLETE for the graph, once every renderer has reached the end of its stream.
    std::unique_lock<std::mutex> lk(events_mu_);
    auto* who = reinterpret_cast<IBaseFilter*>(p2);
    if (std::find(renderers_completed_.begin(), renderers_completed_.end(), who) ==
        renderers_completed_.end())
      renderers_completed_.push_back(who);
    if (state_ != State_Running || complete_posted_) return S_OK;
    if (static_cast<int>(renderers_completed_.size()) < renderers_expected_) return S_OK;
    complete_posted_ = true;
    lk.unlock();
    PostEvent(EC_COMPLETE, S_OK, 0);
    return S_OK;
  }
  PostEvent(code, p1, p2);
  return S_OK;
}

STDMETHODIMP CFilterGraph::GetEventHandle(OAEVENT* hEvent) {
  if (!hEvent) return E_POINTER;
  *hEvent = reinterpret_cast<OAEVENT>(event_handle_);
  return S_OK;
}

STDMETHODIMP CFilterGraph::GetEvent(LONG* lEventCode, LONG_PTR* lParam1, LONG_PTR* lParam2, LONG msTimeout) {
  if (!lEventCode || !lParam1 || !lParam2) return E_POINTER;
  std::unique_lock<std::mutex> lk(events_mu_);
  auto ready = [this] { return !events_.empty(); };
  if (msTimeout < 0 || static_cast<DWORD>(msTimeout) == INFINITE)
    events_cv_.wait(lk, ready);
  else if (!events_cv_.wait_for(lk, std::chrono::milliseconds(msTimeout), ready))
    return E_ABORT;
  Event e = events_.front();
  events_.pop_front();
  if (events_.empty()) ResetEvent(event_handle_);
  *lEventCode = e.code;
  *lParam1 = e.p1;
  *lParam2 = e.p2;
  return S_OK;
}

STDMETHODIMP CFilterGraph::WaitForCompletion(LONG msTimeout, LONG* pEvCode) {
  if (!pEvCode) return E_POINTER;
  *pEvCode = 0;
  if (state_ != State_Running) return VFW_E_WRONG_STATE;
  std::unique_lock<std::mutex> lk(events_mu_);
  auto ready = [this] { return completion_code_ != 0; };
  if (msTimeout < 0 || static_cast<DWORD>(msTimeout) == INFINITE)
    events_cv_.wait(lk, ready);
  else if (!events_cv_.wait_for(lk, std::chrono::milliseconds(msTimeout), ready))
    return E_ABORT;
  *pEvCode = completion_code_;
  return S_OK;
}

STDMETHODIMP CFilterGraph::CancelDefaultHandling(LONG lEvCode) {
  if (lEvCode != EC_COMPLETE) return S_FALSE;
  default_complete_ = false;
  return S_OK;
}

STDMETHODIMP CFilterGraph::RestoreDefaultHandling(LONG lEvCode) {
  if (lEvCode != EC_COMPLETE) return S_FALSE;
  default_complete_ = true;
  return S_OK;
}

// ---------------------------------------------------------------------------------------------
// Seeking through the renderers

// The seeking interfaces of the renderers; a renderer without one (a file writer) is represented
// by the filter that feeds it, when that filter seeks (a multiplexer).
std::vector<ComPtr<IMediaSeeking>> CFilterGraph::Seekers() {
  std::vector<ComPtr<IMediaSeeking>> out;
  std::vector<IBaseFilter*> seen;
  auto add = [&](IBaseFilter* f) {
    if (std::find(seen.begin(), seen.end(), f) != seen.end()) return false;
    ComPtr<IMediaSeeking> s;
    if (FAILED(f->QueryInterface(IID_IMediaSeeking, s.put_void())) || !s) return false;
    seen.push_back(f);
    out.push_back(s);
    return true;
  };
  for (auto& r : Renderers()) {
    if (add(r.get())) continue;
    for (auto& pin : PinsOf(r.get(), PINDIR_INPUT)) {
      ComPtr<IPin> peer = PeerOf(pin.get());
      if (!peer) continue;
      ComPtr<IBaseFilter> up = FilterOf(peer.get());
      if (up) add(up.get());
    }
  }
  return out;
}

namespace {
template <class F>
HRESULT ForEachSeeker(const std::vector<ComPtr<IMediaSeeking>>& seekers, F f) {
  HRESULT result = E_NOTIMPL;
  for (auto& s : seekers) {
    HRESULT hr = f(s.get());
    if (SUCCEEDED(hr)) return hr;
    if (result == E_NOTIMPL) result = hr;
  }
  return result;
}
}  // namespace

STDMETHODIMP CFilterGraph::GetCapabilities(DWORD* pCapabilities) {
  if (!pCapabilities) return E_POINTER;
  CAutoLock l(&lock_);
  DWORD caps = 0;
  bool any = false;
  for (auto& s : Seekers()) {
    DWORD c = 0;
    if (FAILED(s->GetCapabilities(&c))) continue;
    caps = any ? (caps & c) : c;
    any = true;
  }
  *pCapabilities = caps | AM_SEEKING_CanGetCurrentPos;
  return any ? S_OK : E_NOTIMPL;
}

STDMETHODIMP CFilterGraph::CheckCapabilities(DWORD* pCapabilities) {
  if (!pCapabilities) return E_POINTER;
  DWORD have = 0;
  HRESULT hr = GetCapabilities(&have);
  if (FAILED(hr)) return hr;
  DWORD want = *pCapabilities;
  *pCapabilities &= have;
  if (*pCapabilities == want) return S_OK;
  return *pCapabilities ? S_FALSE : E_FAIL;
}

STDMETHODIMP CFilterGraph::IsFormatSupported(const GUID* pFormat) {
  if (!pFormat) return E_POINTER;
  return *pFormat == TIME_FORMAT_MEDIA_TIME ? S_OK : S_FALSE;
}
STDMETHODIMP CFilterGraph::QueryPreferredFormat(GUID* pFormat) {
  if (!pFormat) return E_POINTER;
  *pFormat = TIME_FORMAT_MEDIA_TIME;
  return S_OK;
}
STDMETHODIMP CFilterGraph::GetTimeFormat(GUID* pFormat) { return QueryPreferredFormat(pFormat); }
STDMETHODIMP CFilterGraph::IsUsingTimeFormat(const GUID* pFormat) { return IsFormatSupported(pFormat); }
STDMETHODIMP CFilterGraph::SetTimeFormat(const GUID* pFormat) {
  if (!pFormat) return E_POINTER;
  return *pFormat == TIME_FORMAT_MEDIA_TIME ? S_OK : E_INVALIDARG;
}

STDMETHODIMP CFilterGraph::GetDuration(LONGLONG* pDuration) {
  if (!pDuration) return E_POINTER;
  CAutoLock l(&lock_);
  LONGLONG best = -1;
  HRESULT result = E_NOTIMPL;
  for (auto& s : Seekers()) {
    LONGLONG d = 0;
    HRESULT hr = s->GetDuration(&d);
    if (SUCCEEDED(hr)) {
      if (d > best) best = d;
      result = S_OK;
    } else if (result == E_NOTIMPL) {
      result = hr;
    }
  }
  if (SUCCEEDED(result)) *pDuration = best;
  return result;
}

STDMETHODIMP CFilterGraph::GetStopPosition(LONGLONG* pStop) {
  if (!pStop) return E_POINTER;
  CAutoLock l(&lock_);
  return ForEachSeeker(Seekers(), [&](IMediaSeeking* s) { return s->GetStopPosition(pStop); });
}

LONGLONG CFilterGraph::StreamPositionLocked() {
  if (!clock_ || state_ == State_Stopped)
    return position_start_ + (state_ == State_Stopped ? 0 : pause_stream_);
  if (state_ == State_Paused) return position_start_ + pause_stream_;
  REFERENCE_TIME now = 0;
  clock_->GetTime(&now);
  return position_start_ + (now - run_start_ > 0 ? now - run_start_ : 0);
}

STDMETHODIMP CFilterGraph::GetCurrentPosition(LONGLONG* pCurrent) {
  if (!pCurrent) return E_POINTER;
  CAutoLock l(&lock_);
  if (!clock_) {
    // Without a clock the renderers' upstream filters know best how far they are.
    HRESULT hr = ForEachSeeker(Seekers(), [&](IMediaSeeking* s) { return s->GetCurrentPosition(pCurrent); });
    if (SUCCEEDED(hr)) return hr;
  }
  *pCurrent = StreamPositionLocked();
  return S_OK;
}

STDMETHODIMP CFilterGraph::ConvertTimeFormat(LONGLONG* pTarget, const GUID* pTargetFormat, LONGLONG Source,
                                             const GUID* pSourceFormat) {
  if (!pTarget) return E_POINTER;
  bool t = !pTargetFormat || *pTargetFormat == TIME_FORMAT_MEDIA_TIME;
  bool s = !pSourceFormat || *pSourceFormat == TIME_FORMAT_MEDIA_TIME;
  if (!t || !s) return E_INVALIDARG;
  *pTarget = Source;
  return S_OK;
}

STDMETHODIMP CFilterGraph::SetPositions(LONGLONG* pCurrent, DWORD dwCurrentFlags, LONGLONG* pStop,
                                        DWORD dwStopFlags) {
  CAutoLock l(&lock_);
  FILTER_STATE was = state_;
  // A running graph pauses for the seek and runs again after it.
  if (was == State_Running) Pause();
  HRESULT result = E_NOTIMPL;
  for (auto& s : Seekers()) {
    LONGLONG c = pCurrent ? *pCurrent : 0, st = pStop ? *pStop : 0;
    HRESULT hr = s->SetPositions(pCurrent ? &c : nullptr, dwCurrentFlags, pStop ? &st : nullptr, dwStopFlags);
    if (SUCCEEDED(hr))
      result = S_OK;
    else if (result == E_NOTIMPL)
      result = hr;
  }
  if (SUCCEEDED(result) && pCurrent &&
      (dwCurrentFlags & AM_SEEKING_PositioningBitsMask) == AM_SEEKING_AbsolutePositioning) {
    position_start_ = *pCurrent;
    pause_stream_ = 0;
    std::lock_guard<std::mutex> lk(events_mu_);
    renderers_completed_.clear();
    complete_posted_ = false;
    completion_code_ = 0;
  }
  if (was == State_Running) Run();
  return result;
}

STDMETHODIMP CFilterGraph::GetPositions(LONGLONG* pCurrent, LONGLONG* pStop) {
  HRESULT hr = S_OK;
  if (pCurrent) hr = GetCurrentPosition(pCurrent);
  if (SUCCEEDED(hr) && pStop) hr = GetStopPosition(pStop);
  return hr;
}

STDMETHODIMP CFilterGraph::GetAvailable(LONGLONG* pEarliest, LONGLONG* pLatest) {
  if (pEarliest) *pEarliest = 0;
  if (pLatest) return GetDuration(pLatest);
  return S_OK;
}

STDMETHODIMP CFilterGraph::SetRate(double dRate) {
  CAutoLock l(&lock_);
  return ForEachSeeker(Seekers(), [&](IMediaSeeking* s) { return s->SetRate(dRate); });
}

STDMETHODIMP CFilterGraph::GetRate(double* pdRate) {
  if (!pdRate) return E_POINTER;
  CAutoLock l(&lock_);
  HRESULT hr = ForEachSeeker(Seekers(), [&](IMediaSeeking* s) { return s->GetRate(pdRate); });
  if (FAILED(hr)) *pdRate = 1.0;
  return S_OK;
}

STDMETHODIMP CFilterGraph::GetPreroll(LONGLONG* pllPreroll) {
  if (!pllPreroll) return E_POINTER;
  *pllPreroll = 0;
  return S_OK;
}

STDMETHODIMP CFilterGraph::get_Duration(REFTIME* plength) {
  if (!plength) return E_POINTER;
  LONGLONG d = 0;
  HRESULT hr = GetDuration(&d);
  if (SUCCEEDED(hr)) *plength = static_cast<double>(d) / UNITS;
  return hr;
}
STDMETHODIMP CFilterGraph::put_CurrentPosition(REFTIME t) {
  LONGLONG c = static_cast<LONGLONG>(t * UNITS);
  return SetPositions(&c, AM_SEEKING_AbsolutePositioning, nullptr, AM_SEEKING_NoPositioning);
}
STDMETHODIMP CFilterGraph::get_CurrentPosition(REFTIME* p) {
  if (!p) return E_POINTER;
  LONGLONG c = 0;
  HRESULT hr = GetCurrentPosition(&c);
  if (SUCCEEDED(hr)) *p = static_cast<double>(c) / UNITS;
  return hr;
}
STDMETHODIMP CFilterGraph::get_StopTime(REFTIME* p) {
  if (!p) return E_POINTER;
  LONGLONG s = 0;
  HRESULT hr = GetStopPosition(&s);
  if (SUCCEEDED(hr)) *p = static_cast<double>(s) / UNITS;
  return hr;
}
STDMETHODIMP CFilterGraph::put_StopTime(REFTIME t) {
  LONGLONG s = static_cast<LONGLONG>(t * UNITS);
  return SetPositions(nullptr, AM_SEEKING_NoPositioning, &s, AM_SEEKING_AbsolutePositioning);
}
STDMETHODIMP CFilterGraph::get_PrerollTime(REFTIME* p) {
  if (!p) return E_POINTER;
  *p = 0;
  return S_OK;
}
STDMETHODIMP CFilterGraph::CanSeekForward(LONG* p) {
  if (!p) return E_POINTER;
  DWORD caps = AM_SEEKING_CanSeekForwards;
  *p = CheckCapabilities(&caps) == S_OK ? -1 : 0;
  return S_OK;
}
STDMETHODIMP CFilterGraph::CanSeekBackward(LONG* p) {
  if (!p) return E_POINTER;
  DWORD caps = AM_SEEKING_CanSeekBackwards;
  *p = CheckCapabilities(&caps) == S_OK ? -1 : 0;
  return S_OK;
}

// ---------------------------------------------------------------------------------------------
// Dynamic reconnection

STDMETHODIMP CFilterGraph::Reconnect(IPin* pOutputPin, IPin* pInputPin,
                                     const AM_MEDIA_TYPE* pmtFirstConnection, IBaseFilter*,
                                     HANDLE hAbortEvent, DWORD dwFlags) {
  if (!pOutputPin && !pInputPin) return E_INVALIDARG;
  ComPtr<IPin> out(pOutputPin), in(pInputPin);
  if (!out) out = PeerOf(in.get());
  if (!in) in = PeerOf(out.get());
  if (!out || !in) return VFW_E_NOT_CONNECTED;
  // Hold the streaming thread back at the output pin while the connection changes.
  ComPtr<IPinFlowControl> flow;
  bool blocked = false;
  if (SUCCEEDED(out.As(IID_IPinFlowControl, &flow)) && flow) {
    HANDLE ev = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    HRESULT hr = flow->Block(AM_PIN_FLOW_CONTROL_BLOCK, ev);
    // With an abort event the caller is a filter on its own streaming thread: a block still pending
    // waits for that very thread, so the reconnection fails instead of hanging the stream.
    if (SUCCEEDED(hr) && hAbortEvent && WaitForSingleObject(ev, 0) != WAIT_OBJECT_0) {
      flow->Block(0, nullptr);
      CloseHandle(ev);
      return VFW_E_CANNOT_CONNECT;
    }
    if (SUCCEEDED(hr)) {
      HANDLE waits[2] = {ev, hAbortEvent};
      DWORD r = WaitForMultipleObjects(hAbortEvent ? 2 : 1, waits, FALSE, INFINITE);
      CloseHandle(ev);
      if (r != WAIT_OBJECT_0) {
        flow->Block(0, nullptr);
        return VFW_E_STATE_CHANGED;
      }
      blocked = true;
    } else {
      CloseHandle(ev);
    }
  }
  // The graph lock, unless the abort event (the filter stopping) says to give up.
  if (hAbortEvent) {
    while (!lock_.TryLock()) {
      if (WaitForSingleObject(hAbortEvent, 1) == WAIT_OBJECT_0) {
        if (blocked) flow->Block(0, nullptr);
        return VFW_E_STATE_CHANGED;
      }
    }
  } else {
    lock_.Lock();
  }
  HRESULT hr;
  {
    // Filters downstream of the connection are stopped while it changes and brought back after.
    std::vector<ComPtr<IBaseFilter>> downstream;
    ComPtr<IBaseFilter> first = FilterOf(in.get());
    std::function<void(IBaseFilter*)> collect = [&](IBaseFilter* f) {
      for (auto& d : downstream)
        if (d.get() == f) return;
      for (auto& pin : PinsOf(f, PINDIR_OUTPUT)) {
        ComPtr<IPin> peer = PeerOf(pin.get());
        if (!peer) continue;
        ComPtr<IBaseFilter> next = FilterOf(peer.get());
        if (next) collect(next.get());
      }
      downstream.push_back(ComPtr<IBaseFilter>(f));
    };
    FILTER_STATE was = state_;
    if (first && was != State_Stopped) {
      collect(first.get());
      for (auto& f : downstream) f->Stop();
    }
    // An output pin that cannot change its connection while active keeps it.
    hr = out->Disconnect();
    if (SUCCEEDED(hr)) {
      in->Disconnect();
      hr = out->Connect(in.get(), pmtFirstConnection);
      if (FAILED(hr) && !(dwFlags & AM_GRAPH_CONFIG_RECONNECT_DIRECTCONNECT)) {
        std::vector<CLSID> tried;
        hr = ConnectThrough(out.get(), in.get(), 0, tried);
      }
    }
    for (auto& f : downstream) {
      f->Pause();
      if (was == State_Running) f->Run(run_start_);
    }
  }
  lock_.Unlock();
  if (blocked) flow->Block(0, nullptr);
  if (SUCCEEDED(hr)) PostEvent(EC_GRAPH_CHANGED, 0, 0);
  return hr;
}

STDMETHODIMP CFilterGraph::Reconfigure(IGraphConfigCallback* pCallback, PVOID pvContext, DWORD dwFlags,
                                       HANDLE) {
  if (!pCallback) return E_POINTER;
  CAutoLock l(&lock_);
  return pCallback->Reconfigure(pvContext, dwFlags);
}

STDMETHODIMP CFilterGraph::GetStartTime(REFERENCE_TIME* prtStart) {
  if (!prtStart) return E_POINTER;
  if (state_ != State_Running) return VFW_E_WRONG_STATE;
  *prtStart = run_start_;
  return S_OK;
}
