// The filter object: registration data, the COM surface, open and close of a file, and the state
// changes that bind the engine's tracks to sinks.
#include "mxf_splitter.h"

#include <win32/strings.h>

#include <cstring>
#include <new>

#include "track_sink.h"

namespace veltrane {
namespace mxfsplitter {

namespace {

const WCHAR kFilterName[] = u"Veltrane MXF Demultiplexer";

const REGPINTYPES kInputTypes[] = {{&GUID_NULL, &GUID_NULL},
                                   {&MEDIATYPE_Stream, &GUID_NULL},
                                   {&MEDIATYPE_Stream, &MEDIASUBTYPE_MxfStreamA},
                                   {&MEDIATYPE_Stream, &MEDIASUBTYPE_MxfStreamB},
                                   {&MEDIATYPE_Stream, &MEDIASUBTYPE_MxfStreamC}};
const REGPINTYPES kAudioTypes[] = {{&MEDIATYPE_Audio, &MEDIASUBTYPE_PCM}};
const REGPINTYPES kVideoTypes[] = {{&MEDIATYPE_Video, &MEDIASUBTYPE_MPEG2_VIDEO},
                                   {&MEDIATYPE_Video, &MEDIASUBTYPE_VeltraneAvc},
                                   {&MEDIATYPE_Video, &MEDIASUBTYPE_MJ2C},
                                   {&MEDIATYPE_Video, &MEDIASUBTYPE_dvsd},
                                   {&MEDIATYPE_Video, &MEDIASUBTYPE_dv25},
                                   {&MEDIATYPE_Video, &MEDIASUBTYPE_dv50},
                                   {&MEDIATYPE_Video, &MEDIASUBTYPE_dvh1},
                                   {&MEDIATYPE_Video, &MEDIASUBTYPE_WVC3},
                                   {&MEDIATYPE_Stream, &GUID_NULL}};
const AMOVIESETUP_PIN kPins[] = {
    {const_cast<LPWSTR>(u"Input"), FALSE, FALSE, FALSE, FALSE, &CLSID_NULL, nullptr, 5, kInputTypes},
    {const_cast<LPWSTR>(u"Audio Output"), FALSE, TRUE, TRUE, TRUE, &CLSID_NULL, nullptr, 1, kAudioTypes},
    {const_cast<LPWSTR>(u"Video Output"), FALSE, TRUE, FALSE, TRUE, &CLSID_NULL, nullptr, 9, kVideoTypes},
};
const AMOVIESETUP_FILTER kSetup = {&CLSID_MXFSplitter, kFilterName, 0x7FFFFF, 3, kPins};

void NoMessage(const char*) {}

}  // namespace

const AMOVIESETUP_FILTER* MXFSplitterSetup() { return &kSetup; }

// ---------------------------------------------------------------------------------------------
// Track records

void OwnedTrack::CopyFrom(const MxfTrackInfo& from, bool with_entries) {
  info = from;
  MxfTrackFormat& f = info.format;
  const bool picture = f.kind >= 2 && f.kind <= 127;
  descriptor.clear();
  if (f.descriptor) {
    const size_t n = picture ? sizeof(MxfPictureDescriptor) : sizeof(MxfSoundDescriptor);
    const auto* p = static_cast<const uint8_t*>(f.descriptor);
    descriptor.assign(p, p + n);
  }
  f.descriptor = descriptor.empty() ? nullptr : descriptor.data();
  codec_data.assign(f.codec_data, f.codec_data ? f.codec_data + f.codec_data_length : nullptr);
  f.codec_data = codec_data.empty() ? nullptr : codec_data.data();
  f.codec_data_length = static_cast<uint16_t>(codec_data.size());
  entries.clear();
  if (with_entries && f.index_entries && f.index_entry_size >= 11)
    entries.assign(f.index_entries,
                   f.index_entries + static_cast<size_t>(f.index_entry_count) * f.index_entry_size);
  f.index_entries = entries.empty() ? nullptr : entries.data();
  if (entries.empty()) f.index_entry_count = f.index_entry_size = 0;
}

// ---------------------------------------------------------------------------------------------
// Construction

CMXFSplitterFilter::CMXFSplitterFilter(LPUNKNOWN pUnk, HRESULT* phr)
    : CBaseFilter("Veltrane MXF Demultiplexer", pUnk, &filter_lock_, CLSID_MXFSplitter, phr) {
  stop_event_ = CreateEventW(nullptr, TRUE, TRUE, nullptr);
  if (!stop_event_ && phr) *phr = E_OUTOFMEMORY;
  channel_registry_.fill({-1, -1});
}

CMXFSplitterFilter::~CMXFSplitterFilter() {
  seek_manager_.reset();
  if (input_) {
    if (IPin* peer = input_->GetConnected()) {
      peer->Disconnect();
      input_->Disconnect();
    }
  }
  Close();
  delete input_;
  input_ = nullptr;
  if (engine_) mxfInDemuxFree(engine_);
  engine_ = nullptr;
  SaveSettings();
  if (stop_event_) CloseHandle(stop_event_);
}

CUnknown* CMXFSplitterFilter::CreateInstance(LPUNKNOWN pUnk, HRESULT* phr) {
  if (!phr) return nullptr;
  HRESULT hr = S_OK;
  auto* f = new (std::nothrow) CMXFSplitterFilter(pUnk, &hr);
  if (!f) {
    *phr = E_OUTOFMEMORY;
    return nullptr;
  }
  if (SUCCEEDED(hr)) hr = f->Init();
  if (FAILED(hr)) {
    delete f;
    *phr = hr;
    return nullptr;
  }
  *phr = S_OK;
  return f;
}

HRESULT CMXFSplitterFilter::Init() {
  HRESULT hr = S_OK;
  input_ = new (std::nothrow) CSplitterInputPin(this, &hr);
  if (!input_) return E_OUTOFMEMORY;
  if (FAILED(hr)) return hr;
  hr = S_OK;
  seek_manager_.reset(new (std::nothrow) CSeekManager(this, &filter_lock_, &hr));
  if (!seek_manager_) return E_OUTOFMEMORY;
  if (FAILED(hr)) return hr;
  LoadSettings();
  return S_OK;
}

STDMETHODIMP CMXFSplitterFilter::NonDelegatingQueryInterface(REFIID riid, void** ppv) {
  if (!ppv) return E_POINTER;
  if (riid == IID_IPersist || riid == IID_IPersistStream || riid == IID_IModuleConfig)
    return GetInterface(static_cast<IModuleConfig*>(this), ppv);
  if (riid == IID_ISpecifyPropertyPages) return GetInterface(static_cast<ISpecifyPropertyPages*>(this), ppv);
  return CBaseFilter::NonDelegatingQueryInterface(riid, ppv);
}

STDMETHODIMP CMXFSplitterFilter::GetPages(CAUUID* pPages) {
  if (!pPages) return E_POINTER;
  pPages->cElems = 2;
  pPages->pElems = static_cast<GUID*>(CoTaskMemAlloc(2 * sizeof(GUID)));
  if (!pPages->pElems) {
    pPages->cElems = 0;
    return E_OUTOFMEMORY;
  }
  pPages->pElems[0] = CLSID_MXFSplitterAboutPage;
  pPages->pElems[1] = CLSID_MXFSplitterPropPage;
  return S_OK;
}

const AMOVIESETUP_FILTER* CMXFSplitterFilter::GetSetupData() { return &kSetup; }

int CMXFSplitterFilter::GetPinCount() {
  CAutoLock l(&pins_lock_);
  return (input_ ? 1 : 0) + static_cast<int>(outputs_.size());
}

CBasePin* CMXFSplitterFilter::GetPin(int n) {
  CAutoLock l(&pins_lock_);
  if (n < 0) return nullptr;
  if (input_) {
    if (n == 0) return input_;
    --n;
  }
  return n < static_cast<int>(outputs_.size()) ? outputs_[static_cast<size_t>(n)].get() : nullptr;
}

HRESULT CMXFSplitterFilter::CheckInputType(const CMediaType* mt) {
  if (!mt || mt->majortype != MEDIATYPE_Stream) return VFW_E_TYPE_NOT_ACCEPTED;
  const GUID& s = mt->subtype;
  if (s == MEDIASUBTYPE_StreamE436EB8E || s == GUID_NULL || s == MEDIASUBTYPE_MxfStreamA ||
      s == MEDIASUBTYPE_MxfStreamB || s == MEDIASUBTYPE_MxfStreamC)
    return S_OK;
  return VFW_E_TYPE_NOT_ACCEPTED;
}

// Joins with the graph's configuration interface, or with none when the graph has no such
// interface: a filter that is never joined cannot report events.
STDMETHODIMP CMXFSplitterFilter::JoinFilterGraph(IFilterGraph* pGraph, LPCWSTR pName) {
  CAutoLock l(&filter_lock_);
  // Kept without a reference: the graph outlives its filters' membership.
  graph_config_ = com::Query<IGraphConfig>(pGraph, IID_IGraphConfig).get();
  {
    CAutoLock p(&pins_lock_);
    for (const auto& o : outputs_) o->SetConfigInfo(graph_config_, stop_event_);
  }
  return CBaseFilter::JoinFilterGraph(pGraph, pName);
}

void CMXFSplitterFilter::NotifyError(HRESULT hr) { NotifyEvent(EC_ERRORABORT, hr, 0); }

void CMXFSplitterFilter::StreamingError(HRESULT hr) {
  {
    CAutoLock p(&pins_lock_);
    for (const auto& o : outputs_)
      if (o->IsConnected()) o->WaitDelivered(10000);
  }
  NotifyError(hr);
  if (input_) input_->EndOfStream();
}

std::string CMXFSplitterFilter::EngineError() const {
  const char* t = engine_ ? mxfInDemuxGetLastError(engine_) : nullptr;
  return t ? t : "";
}

// ---------------------------------------------------------------------------------------------
// Engine callbacks

int32_t CMXFSplitterFilter::OnEngineMessage(void*, int32_t, const char* text) {
  NoMessage(text);
  return 0;
}

void CMXFSplitterFilter::OnEngineProgress(void*, int32_t) {}

int32_t CMXFSplitterFilter::OnEngineSeek(void* host, void*, uint32_t low, uint32_t high) {
  auto* f = static_cast<CMXFSplitterFilter*>(host);
  const int64_t pos = static_cast<int64_t>(static_cast<uint64_t>(high) << 32 | low);
  f->engine_pos_ = pos;
  if (f->m_State == State_Running && f->input_) {
    // The reader moves without a flush; the window it built no longer matches, so it goes.
    f->drop_window = true;
    f->input_->RestartAt(pos);
  }
  return 0;
}

int32_t CMXFSplitterFilter::OnEngineRead(void* host, void*, uint8_t* buffer, uint32_t length) {
  auto* f = static_cast<CMXFSplitterFilter*>(host);
  if (!f || !f->input_ || !buffer) return -1;
  IAsyncReader* r = f->input_->Reader();
  if (!r) return -1;
  const int64_t at = f->engine_pos_;
  HRESULT hr = r->SyncRead(at, static_cast<LONG>(length), buffer);
  if (hr == S_FALSE) return 0;
  if (FAILED(hr)) return -1;  // a failed read is a failure, not a full buffer
  f->engine_pos_ = at + length;
  return static_cast<int32_t>(length);
}

// ---------------------------------------------------------------------------------------------
// Open and close

HRESULT CMXFSplitterFilter::Open() {
  IPin* up = input_ ? input_->GetConnected() : nullptr;
  if (!up) return E_UNEXPECTED;
  PIN_INFO info{};
  up->QueryPinInfo(&info);
  const auto upstream = ComPtr<IBaseFilter>::Attach(info.pFilter);
  if (!upstream) return E_FAIL;
  ComPtr<IFileSourceFilter> source;
  HRESULT hr = upstream->QueryInterface(IID_IFileSourceFilter, source.put_void());
  if (FAILED(hr)) return hr;
  std::string path;
  LPOLESTR name = nullptr;
  if (SUCCEEDED(source->GetCurFile(&name, nullptr)) && name) {
    path = win32::utf16_to_utf8(name);
    CoTaskMemFree(name);
  }
  IAsyncReader* reader = input_->Reader();
  if (!reader) return E_UNEXPECTED;
  LONGLONG total = 0, available = 0;
  hr = reader->Length(&total, &available);
  if (FAILED(hr)) return hr;

  open_settings_ = MxfDemuxOpenSettings{};
  open_settings_.version = 1;
  open_settings_.message = OnEngineMessage;
  open_settings_.seek = OnEngineSeek;
  open_settings_.read = OnEngineRead;
  open_settings_.progress = OnEngineProgress;
  open_settings_.host = this;
  open_settings_.available_length = available;
  open_settings_.parse_external = m_Params.parseExternalStreams ? 1 : 0;
  engine_ = mxfInDemuxNew(nullptr, this, &open_settings_);
  if (!engine_) return E_FAIL;
  engine_pos_ = 0;
  if (mxfInDemuxOpen(engine_, nullptr, path.c_str()) != 0) return E_FAIL;
  file_info_ = MxfFileInfo{};
  if (mxfInDemuxGetFileInfo(engine_, &file_info_) != 0 || file_info_.track_count == 0) return E_FAIL;

  collector_.reset(new (std::nothrow) CMXFDataCollector(this));
  if (!collector_) return E_OUTOFMEMORY;
  hr = collector_->Collect(file_info_);
  if (FAILED(hr)) return hr;
  dispatcher_.reset(new (std::nothrow) CDataDispatcher(this));
  if (!dispatcher_) return E_OUTOFMEMORY;
  hr = dispatcher_->Init();
  if (FAILED(hr)) return hr;
  streams_.ResetAll();
  streams_.SetByteLengths(file_info_.byte_length);
  seek_manager_->Ready();
  return S_OK;
}

void CMXFSplitterFilter::ClearOutputs() {
  std::vector<ComPtr<CSplitterOutputPin>> pins;
  {
    CAutoLock p(&pins_lock_);
    pins.swap(outputs_);
    streams_.Clear();
  }
  for (const auto& o : pins) {
    if (IPin* peer = o->GetConnected()) {
      peer->Disconnect();
      o->Disconnect();
    }
  }
  pins.clear();
  IncrementPinVersion();
}

void CMXFSplitterFilter::Close() {
  CAutoLock l(&filter_lock_);
  if (engine_) {
    if (dispatcher_ && dispatcher_->Reader()) mxfInDemuxFreeReader(engine_, dispatcher_->Reader());
    mxfInDemuxClose(engine_);
    mxfInDemuxFree(engine_);
    engine_ = nullptr;
  }
  if (dispatcher_) dispatcher_->ReleaseSinks();
  dispatcher_.reset();
  collector_.reset();
  if (input_ && input_->SequentialAllocator()) input_->SequentialAllocator()->Flush();
  ClearOutputs();
  largest_unit = 0;
}

HRESULT CMXFSplitterFilter::CreatePin(const std::u16string& name, CSplitterOutputPin** out) {
  HRESULT hr = S_OK;
  auto* pin = new (std::nothrow) CSplitterOutputPin(this, name, &hr);
  if (!pin) return E_OUTOFMEMORY;
  if (FAILED(hr)) {
    delete pin;
    return hr;
  }
  pin->SetConfigInfo(graph_config_, stop_event_);
  *out = pin;
  return S_OK;
}

HRESULT CMXFSplitterFilter::AddStream(CStreamInfoBase* stream, CSplitterOutputPin* pin) {
  {
    CAutoLock l(&filter_lock_);
    CAutoLock p(&pins_lock_);
    stream->input = input_;
    stream->output = pin;
    streams_.Add(stream);
    outputs_.emplace_back(pin);
  }
  IncrementPinVersion();
  NotifyEvent(EC_GRAPH_CHANGED, 0, 0);
  return S_OK;
}

void CMXFSplitterFilter::RemoveStream(CSplitterOutputPin* pin) {
  ComPtr<CSplitterOutputPin> kept;  // let go once disconnected
  {
    CAutoLock p(&pins_lock_);
    for (auto it = outputs_.begin(); it != outputs_.end(); ++it)
      if (it->get() == pin) {
        kept = std::move(*it);
        outputs_.erase(it);
        break;
      }
    streams_.Remove(pin->Stream());
  }
  if (IPin* peer = pin->GetConnected()) {
    peer->Disconnect();
    pin->Disconnect();
  }
  kept.reset();
  IncrementPinVersion();
}

// ---------------------------------------------------------------------------------------------
// State changes

STDMETHODIMP CMXFSplitterFilter::Pause() {
  CAutoLock l(&filter_lock_);
  ResetEvent(stop_event_);
  if (m_State == State_Stopped) {
    try {
      {
        CAutoLock p(&pins_lock_);
        for (const auto& o : outputs_)
          if (o->IsConnected()) {
            HRESULT hr = o->Active();
            if (FAILED(hr)) return hr;
          }
      }
      HRESULT hr = BindTracks();
      // The reader starts once the filter is ready for its first buffer, and outside the streaming
      // lock: the reader's lock is always taken before it (a seek flushes under the reader's lock).
      if (SUCCEEDED(hr) && input_->IsConnected()) hr = input_->Active();
      if (FAILED(hr)) {
        // Back to stopped and whole: the sinks bound so far are released.
        m_State = State_Paused;
        Stop();
        return hr;
      }
    } catch (...) {
      return E_UNEXPECTED;
    }
  }
  m_State = State_Paused;
  return CBaseFilter::Pause();
}

HRESULT CMXFSplitterFilter::BindTracks() {
  CAutoLock s(&streaming_lock_);
  if (input_->SequentialAllocator()) input_->SequentialAllocator()->Flush();
  streams_.ResetStates();
  // The engine follows the reader to where it starts (the last seek, or the beginning).
  for (CStreamInfoBase* st : streams_.List()) st->reposition_pending = true;
  channel_registry_.fill({-1, -1});
  registry_count_ = 0;
  int internal = 0;
  CAutoLock p(&pins_lock_);
  for (const auto& o : outputs_) {
    if (!o->IsConnected() || !engine_ || !dispatcher_) continue;
    CStreamInfoBase* st = o->Stream();
    MxfTrackInfo* track = o->Track();
    if (!st || !track) continue;
    if (st->per_channel) {
      bool listed = false;
      for (int i = 0; i < registry_count_; ++i)
        if (channel_registry_[static_cast<size_t>(i)].second == static_cast<int>(st->track_index))
          listed = true;
      if (listed) continue;
      if (registry_count_ < static_cast<int>(channel_registry_.size()))
        channel_registry_[static_cast<size_t>(registry_count_++)] = {st->ordinal,
                                                                     static_cast<int>(st->track_index)};
    }
    const bool picture = !(track->format.kind >= 201 && track->format.kind <= 258);
    uint32_t bytes = picture ? kPictureSinkBytes : kSoundSinkBytes;
    if (!picture && track->format.descriptor) {
      // Room for a few frames of sound, whatever the rate and channels.
      const auto* d = static_cast<const MxfSoundDescriptor*>(track->format.descriptor);
      const uint64_t per_second =
          static_cast<uint64_t>(d->sample_rate) * std::max<uint32_t>(d->channels, 1) * 4;
      const uint64_t frame =
          per_second * static_cast<uint64_t>(std::max<REFERENCE_TIME>(st->unit_duration, 1)) / UNITS;
      bytes =
          static_cast<uint32_t>(std::min<uint64_t>(std::max<uint64_t>(bytes, 4 * frame + 65536), 64u << 20));
    }
    if (picture && largest_unit > 0 && static_cast<uint32_t>(largest_unit) * 2u > bytes &&
        track->format.external)
      bytes = static_cast<uint32_t>(largest_unit) * 2u;
    BufferStream* sink = MxfTrackSink::Create(bytes, false, track);
    if (!sink) return E_OUTOFMEMORY;  // a stream without a sink is never bound
    track->format.binding.stream = sink;
    if (mxfInDemuxEnableTrack(engine_, dispatcher_->Reader(), &track->format.binding) != 0) return E_FAIL;
    if (!track->format.external) ++internal;
  }
  no_internal_ = internal == 0;
  m_State = State_Paused;
  return S_OK;
}

STDMETHODIMP CMXFSplitterFilter::Stop() {
  CAutoLock l(&filter_lock_);
  if (m_State == State_Stopped) return S_OK;
  SetEvent(stop_event_);
  if (input_ && input_->IsConnected()) input_->Inactive();
  CAutoLock s(&streaming_lock_);
  {
    CAutoLock p(&pins_lock_);
    for (const auto& o : outputs_)
      if (o->IsConnected()) o->Inactive();
  }
  if (input_ && input_->SequentialAllocator()) input_->SequentialAllocator()->Flush();
  streams_.ResetStates();
  m_State = State_Stopped;
  HRESULT result = S_OK;
  CAutoLock p(&pins_lock_);
  for (const auto& o : outputs_) {
    if (!o->IsConnected()) continue;
    CStreamInfoBase* st = o->Stream();
    MxfTrackInfo* track = o->Track();
    if (!st || !track || !track->format.binding.stream) continue;
    if (st->per_channel) {
      int found = -1;
      for (int i = 0; i < registry_count_; ++i)
        if (channel_registry_[static_cast<size_t>(i)].second == static_cast<int>(st->track_index)) found = i;
      if (found < 0) continue;
      for (int i = found; i + 1 < registry_count_; ++i)
        channel_registry_[static_cast<size_t>(i)] = channel_registry_[static_cast<size_t>(i + 1)];
      channel_registry_[static_cast<size_t>(--registry_count_)] = {-1, -1};
    }
    if (engine_ && dispatcher_ &&
        mxfInDemuxDisableTrack(engine_, dispatcher_->Reader(), &track->format.binding) != 0)
      result = E_FAIL;
    BufferStream* sink = track->format.binding.stream;
    track->format.binding.stream = nullptr;
    sink->release(sink);
  }
  if (dispatcher_) dispatcher_->ClearPending();
  return result;
}

}  // namespace mxfsplitter
}  // namespace veltrane
