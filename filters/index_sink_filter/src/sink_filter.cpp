#include "sink_filter.h"

#include <ModulePersist.h>
#include <PrivateSettings.h>
#include <win32/module.h>
#include <win32/strings.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

// The platform names CreateEvent as a macro; the parsers have a member of that name.
#pragma push_macro("CreateEvent")
#undef CreateEvent
#include <spl/spl_ps.h>
#include <spl/spl_ts.h>
#include <spl/spl_ves.h>
#pragma pop_macro("CreateEvent")

namespace {

using namespace index_sink_filter;

const char16_t kFilterName[] = u"Veltrane Sink Filter";
char16_t kPinName[] = u"Input";
char16_t kConnectsTo[] = u"Output";
const AMOVIESETUP_MEDIATYPE kAnyType = {&GUID_NULL, &GUID_NULL};
const AMOVIESETUP_PIN kPins[] = {
    {kPinName, FALSE, FALSE, FALSE, FALSE, &CLSID_NULL, kConnectsTo, 1, &kAnyType}};
const AMOVIESETUP_FILTER kSetup = {&CLSID_IndexSink, kFilterName, 0x1FFFFF, 1, kPins};

constexpr size_t kIndexCheckBytes = 0x100000;
// Without an I picture the held media would grow with the whole input: at this size it is written
// out and the index is given up for the run.
constexpr size_t kMediaHoldLimit = 64u << 20;

void SetReason(VARIANT* reason, const std::u16string& text) {
  if (!reason) return;
  VariantClear(reason);
  reason->vt = VT_BSTR;
  reason->bstrVal = SysAllocString(text.c_str());
}

std::u16string GuidText(const GUID& g) {
  char b[64];
  snprintf(b, sizeof b, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", static_cast<unsigned>(g.Data1),
           g.Data2, g.Data3, g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5],
           g.Data4[6], g.Data4[7]);
  return win32::to_utf16(b);
}

VARIANT Uint(unsigned v) {
  VARIANT r;
  VariantInit(&r);
  r.vt = VT_UINT;
  r.uintVal = v;
  return r;
}

}  // namespace

const AMOVIESETUP_FILTER* IndexSinkSetup() { return &kSetup; }

// ---- byte buffer

SinkByteBuffer::~SinkByteBuffer() { free(data_); }

bool SinkByteBuffer::Reserve(size_t n) {
  if (n <= capacity_) return true;
  void* p = nullptr;
  // Aligned for unbuffered writes that start at the buffer's first byte.
  if (posix_memalign(&p, 4096, (n + 4095) & ~size_t(4095)) != 0) return false;
  if (used_) memcpy(p, data_, used_);
  free(data_);
  data_ = static_cast<uint8_t*>(p);
  capacity_ = (n + 4095) & ~size_t(4095);
  return true;
}

bool SinkByteBuffer::Append(const uint8_t* p, size_t n) {
  if (!n) return true;
  if (used_ + n > capacity_ && !Reserve(std::max(used_ + n, capacity_ * 2))) return false;
  memcpy(data_ + used_, p, n);
  used_ += n;
  return true;
}

void SinkByteBuffer::Consume(size_t n) {
  if (n > used_) return;
  if (n < used_) memmove(data_, data_ + n, used_ - n);
  used_ -= n;
}

// ---- settings

CSinkFilterConfig::CSinkFilterConfig(CSink* sink, SinkFilterParams* p)
    : CModuleConfigImpl(&CLSID_IndexSink, 3, p), sink_(sink) {
  using namespace ModuleConfig;
  auto add_enum = [this](auto* param, std::initializer_list<std::pair<uint32_t, const char16_t*>> names) {
    using E = typename std::remove_pointer_t<decltype(param)>::storage;
    for (const auto& [v, n] : names) param->AddValidValue(new CLimitImpl<E>(static_cast<E>(v), n));
    AddParam(param);
  };
  AddParam(new CParamStr(this, &SINK_FileName, false, &p->fileName, u"", u"File Name", FALSE));
  AddParam(new CParamStr(this, &SINK_IndexExtension, false, &p->indexExtension, u"index",
                         u"Index File Extension", FALSE));
  add_enum(
      new CParamImpl<WriteMode>(this, &SINK_Output, false, OverwriteFile, &p->writeMode, u"Output", TRUE),
      {{1, u"Overwrite File"}, {2, u"Append File"}, {0, u"Sink to Null"}, {3, u"Overwrite (no buffering)"}});
  add_enum(new CParamImpl<CropMode>(this, &SINK_CropMode, false, DontCrop, &p->cropMode, u"Crop Mode", TRUE),
           {{0, u"Don't Crop"}, {1, u"Crop by Size(KB)"}, {2, u"Crop by Time(msec)"}});
  AddParam(new CParamImpl<unsigned long long>(this, &SINK_CropSize, false, 1024, &p->cropSize, u"Crop Size",
                                              TRUE));
  add_enum(new CParamImpl<IndexFileMode>(this, &SINK_IndexFile, false, DontCreate, &p->indexFileMode,
                                         u"Index file (MPEG-2 VES/PS/TS only)", TRUE),
           {{0, u"Don't create"}, {1, u"Create"}, {2, u"GOP-accurate trimming"}});
  add_enum(new CParamImpl<StreamType>(this, &SINK_StreamType, false, MPEG2VES, &p->streamType, u"Stream Type",
                                      TRUE),
           {{0, u"MPEG-2 VES"}, {1, u"MPEG-2 Program Stream"}, {2, u"MPEG-2 Transport Stream"}});
  AddParam(new CParamImpl<unsigned int>(this, &SINK_StreamId, false, 0xE0, &p->streamId, u"Stream ID", TRUE));
  AddParam(
      new CParamImpl<unsigned int>(this, &SINK_StreamPid, false, 101, &p->streamPid, u"Stream PID", TRUE));
  AddParam(new CParamImpl<unsigned int>(this, &SINK_MaxFiles, false, 0, &p->maxFiles, u"Stream ID", FALSE));
  AddParam(
      new CParamImpl<long long>(this, &SINK_StartTime, false, 0, &p->startTime, u"Start time (msec)", TRUE));
  AddParam(new CParamImpl<unsigned long long>(this, &SINK_FileFrames, true, 0, &p->fileFrames, u"File frames",
                                              TRUE));
  AddParam(new CParamImpl<unsigned long long>(this, &SINK_TotalFrames, true, 0, &p->totalFrames,
                                              u"Total frames", TRUE));
  AddParam(
      new CParamImpl<unsigned long long>(this, &SINK_FileBytes, true, 0, &p->fileBytes, u"File bytes", TRUE));
  AddParam(new CParamImpl<unsigned long long>(this, &SINK_TotalBytes, true, 0, &p->totalBytes, u"Total bytes",
                                              TRUE));
  AddParam(new CParamImpl<long long>(this, &SINK_FileTime, true, 0, &p->fileTime, u"File time", TRUE));
  AddParam(new CParamImpl<long long>(this, &SINK_TotalTime, true, 0, &p->totalTime, u"Total time", TRUE));
}

HRESULT CSinkFilterConfig::ApplyParams(LONG count, const GUID* ids, VARIANT* reason) {
  return sink_->ApplySettings(count, ids, reason);
}

// The file limit's own value name; "Stream ID" then always holds the stream id.
static const char16_t kMaxFilesValue[] = u"Maximum files";

STDMETHODIMP CSinkFilterConfig::SaveToRegistry(HKEY root, LPCWSTR key, BOOL readable) {
  HRESULT hr = CModuleConfig::SaveToRegistry(root, key, readable);
  if (!readable) return hr;
  ModuleConfig::CRegistryKey k;
  const LONG opened = k.Open(root, key, ModuleConfig::CRegistryKey::CreateOrOpen);
  if (opened != ERROR_SUCCESS) return FAILED(hr) ? hr : HRESULT_FROM_WIN32(opened);
  LONG e = k.SetDword(u"Stream ID", m_pParams->streamId);
  if (e == ERROR_SUCCESS) e = k.SetDword(kMaxFilesValue, m_pParams->maxFiles);
  return FAILED(hr) ? hr : HRESULT_FROM_WIN32(e);
}

STDMETHODIMP CSinkFilterConfig::LoadFromRegistry(HKEY root, LPCWSTR key, BOOL readable) {
  HRESULT hr = CModuleConfig::LoadFromRegistry(root, key, readable);
  if (!readable || FAILED(hr)) return hr;
  ModuleConfig::CRegistryKey k;
  if (k.Open(root, key, ModuleConfig::CRegistryKey::OpenExisting) != ERROR_SUCCESS) return hr;
  // The shared display name loaded the stream id into the file limit too: take its own value.
  DWORD limit = 0;
  k.GetDword(kMaxFilesValue, &limit);
  VARIANT v = Uint(limit);
  ComPtr<IParamConfig> p;
  if (SUCCEEDED(GetParamConfig(&SINK_MaxFiles, p.put()))) {
    p->SetValue(&v, TRUE);
    p.reset();
  }
  return hr;
}

// ---- the sink object

CUnknown* CSink::CreateInstance(LPUNKNOWN pUnk, HRESULT* phr) {
  HRESULT hr = S_OK;
  auto* s = new (std::nothrow) CSink(pUnk, &hr);
  if (!s) {
    if (phr) *phr = E_OUTOFMEMORY;
    return nullptr;
  }
  if (FAILED(hr)) {
    delete s;
    if (phr) *phr = hr;
    return nullptr;
  }
  if (phr) *phr = S_OK;
  return s;
}

CSink::CSink(LPUNKNOWN pUnk, HRESULT* phr)
    : CUnknown("Veltrane Sink Filter", pUnk, phr), CSinkFilterConfig(this, &params_) {
  HRESULT hr = S_OK;
  filter_ = new (std::nothrow) CSinkFilter(this, GetOwner(), &filter_lock_, &hr);
  if (filter_) pin_ = new (std::nothrow) CSinkInputPin(this, filter_, &filter_lock_, &receive_lock_, &hr);
  if (!filter_ || !pin_) {
    if (phr) *phr = E_OUTOFMEMORY;
    return;
  }
  SetFileNameField(u"dump.mpg");
  const std::u16string key =
      ModuleConfig::HostSettingsKey(u"Software\\Veltrane\\" + std::u16string(kFilterName));
  if (!ModuleConfig::PrivateSettings())
    CSinkFilterConfig::LoadFromRegistry(HKEY_CURRENT_USER, key.c_str(), TRUE);
  CommitChanges(nullptr);
  SetFileName(u"dump.mpg", nullptr);
  params_.maxFiles = 0;
  ComPtr<IParamConfig> p;
  if (SUCCEEDED(GetParamConfig(&SINK_MaxFiles, p.put()))) {
    VARIANT v = Uint(0);
    p->SetValue(&v, TRUE);
    p.reset();
  }
}

CSink::~CSink() {
  const std::u16string key =
      ModuleConfig::HostSettingsKey(u"Software\\Veltrane\\" + std::u16string(kFilterName));
  if (!ModuleConfig::PrivateSettings())
    CSinkFilterConfig::SaveToRegistry(HKEY_CURRENT_USER, key.c_str(), TRUE);
  CloseOutputFiles(true);
  delete pin_;
  delete filter_;
  seeking_.reset();
}

STDMETHODIMP CSink::NonDelegatingQueryInterface(REFIID riid, void** ppv) {
  if (!ppv) return E_POINTER;
  CAutoLock l(&filter_lock_);
  if (riid == IID_IPersist || riid == IID_IPersistStream || riid == IID_IModuleConfig)
    return GetInterface(static_cast<IModuleConfig*>(this), ppv);
  if (riid == IID_IFileSinkFilter) return GetInterface(static_cast<IFileSinkFilter*>(this), ppv);
  if (riid == IID_ISpecifyPropertyPages) return GetInterface(static_cast<ISpecifyPropertyPages*>(this), ppv);
  if (riid == IID_IBaseFilter || riid == IID_IMediaFilter || riid == IID_IAMFilterMiscFlags ||
      riid == IID_IAMovieSetup)
    return filter_->NonDelegatingQueryInterface(riid, ppv);
  if (riid == IID_IMediaPosition || riid == IID_IMediaSeeking) {
    if (!seeking_) {
      const HRESULT hr = CreatePosPassThru(GetOwner(), TRUE, pin_, seeking_.put());
      if (FAILED(hr)) {
        seeking_ = nullptr;
        return hr;
      }
    }
    return seeking_->QueryInterface(riid, ppv);
  }
  return CUnknown::NonDelegatingQueryInterface(riid, ppv);
}

STDMETHODIMP CSink::GetPages(CAUUID* pPages) {
  if (!pPages) return E_POINTER;
  pPages->cElems = 2;
  pPages->pElems = static_cast<GUID*>(CoTaskMemAlloc(2 * sizeof(GUID)));
  if (!pPages->pElems) {
    pPages->cElems = 0;
    return E_OUTOFMEMORY;
  }
  pPages->pElems[0] = CLSID_IndexSinkAboutPage;
  pPages->pElems[1] = CLSID_IndexSinkPropPage;
  return S_OK;
}

std::u16string CSink::FileName() const { return params_.fileName ? params_.fileName : u""; }

void CSink::SetFileNameField(const std::u16string& name) {
  SysReAllocString(&params_.fileName, name.c_str());
  ComPtr<IParamConfig> p;
  if (SUCCEEDED(GetParamConfig(&SINK_FileName, p.put()))) {
    static_cast<ModuleConfig::CBaseParam*>(p.get())->RevertPending();
    p.reset();
  }
}

HRESULT CSink::SetParam(const GUID& id, VARIANT v) {
  const HRESULT hr = SetValue(&id, &v);
  if (v.vt == VT_BSTR) SysFreeString(v.bstrVal);
  return hr;
}

void CSink::SetIndexMode(IndexFileMode mode) {
  params_.indexFileMode = mode;
  ComPtr<IParamConfig> p;
  if (SUCCEEDED(GetParamConfig(&SINK_IndexFile, p.put()))) {
    static_cast<ModuleConfig::CBaseParam*>(p.get())->RevertPending();
    p.reset();
  }
}

DWORD CSink::ProbeLocation(const std::u16string& name) {
  // A new file, never an existing one: an existing "NAME~tmp" is left as it is and another name tried.
  DWORD err = 0;
  for (int i = 0; i < 100; ++i) {
    std::u16string probe = name + u"~tmp";
    if (i) probe += win32::to_utf16(std::to_string(i).c_str());
    HANDLE h = CreateFileW(probe.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_NEW,
                           FILE_ATTRIBUTE_NORMAL | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
    if (h != INVALID_HANDLE_VALUE) {
      CloseHandle(h);
      return 0;
    }
    err = GetLastError();
    if (err != ERROR_FILE_EXISTS && err != ERROR_ALREADY_EXISTS) return err;
  }
  return err;
}

STDMETHODIMP CSink::SetFileName(LPCOLESTR pszFileName, const AM_MEDIA_TYPE*) {
  if (!pszFileName) return E_POINTER;
  // The streaming thread reads the name and the switch flag under this lock.
  CAutoLock l(&filter_lock_);
  const std::u16string name = pszFileName;
  if (name.size() > MAX_PATH) return HRESULT_FROM_WIN32(ERROR_FILENAME_EXCED_RANGE);
  if (!name.empty()) {
    SetFileNameField(name);
  } else {
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_INT;
    v.intVal = SinkToNull;
    SetValue(&SINK_Output, &v);
  }
  const DWORD err = ProbeLocation(FileName());
  if (err) {
    SetFileNameField(u"");
    filter_->NotifyEvent(EC_GRAPH_CHANGED, 0, 0);
    return HRESULT_FROM_WIN32(err);
  }
  const HRESULT hr = CommitChanges(nullptr);
  if (SUCCEEDED(hr) && filter_->IsStreaming()) switch_pending_ = true;
  split_number_ = -1;
  filter_->NotifyEvent(EC_GRAPH_CHANGED, 0, 0);
  return hr;
}

STDMETHODIMP CSink::GetCurFile(LPOLESTR* ppszFileName, AM_MEDIA_TYPE* pmt) {
  if (!ppszFileName) return E_POINTER;
  *ppszFileName = nullptr;
  if (params_.fileName) {
    const size_t n = (std::char_traits<char16_t>::length(params_.fileName) + 1) * sizeof(char16_t);
    *ppszFileName = static_cast<LPOLESTR>(CoTaskMemAlloc(n));
    if (!*ppszFileName) return E_OUTOFMEMORY;
    memcpy(*ppszFileName, params_.fileName, n);
  } else if (params_.writeMode != SinkToNull) {
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_INT;
    v.intVal = SinkToNull;
    SetValue(&SINK_Output, &v);
    CommitChanges(nullptr);
  }
  if (pmt) memset(pmt, 0, sizeof *pmt);
  return S_OK;
}

HRESULT CSink::ApplySettings(LONG count, const GUID* ids, VARIANT* reason) {
  HRESULT hr = S_OK;
  for (LONG i = 0; i < count; ++i) {
    const GUID& id = ids[i];
    ComPtr<IParamConfig> param;
    if (FAILED(GetParamConfig(&id, param.put())) || !param) {
      SetReason(reason, u"Could not find the parameter identified by PropID = " + GuidText(id));
      return E_FAIL;
    }
    VARIANT v;
    VariantInit(&v);
    hr = param->GetValue(&v, FALSE);
    param.reset();
    if (FAILED(hr)) return hr;
    if (id == SINK_IndexFile) {
      const uint32_t value = static_cast<uint32_t>(v.intVal);
      if ((value == 1 || value == 2) &&
          (params_.writeMode == AppendFile || params_.writeMode == OverwriteNoBuffering)) {
        SetIndexMode(DontCreate);
      } else if (value <= 2) {
        params_.indexFileMode = static_cast<IndexFileMode>(value);
      }
    } else if (id == SINK_FileName) {
      const std::u16string name = v.bstrVal ? v.bstrVal : u"";
      const DWORD err = ProbeLocation(name);
      if (err) {
        VariantClear(&v);
        SetFileNameField(u"");
        filter_->NotifyEvent(EC_GRAPH_CHANGED, 0, 0);
        return HRESULT_FROM_WIN32(err);
      }
      SysReAllocString(&params_.fileName, name.c_str());
      if (!internal_rename_) {
        split_number_ = -1;
        if (filter_->IsStreaming()) switch_pending_ = true;
      }
    } else if (id == SINK_IndexExtension) {
      SysReAllocString(&params_.indexExtension, v.bstrVal ? v.bstrVal : u"");
    } else if (id == SINK_StartTime) {
      params_.startTime = v.llVal;
    } else if (id == SINK_Output) {
      params_.writeMode = static_cast<WriteMode>(v.intVal);
      if ((params_.writeMode == AppendFile || params_.writeMode == OverwriteNoBuffering) &&
          (params_.indexFileMode == Create || params_.indexFileMode == GopAccurateTrimming))
        SetIndexMode(DontCreate);
    } else if (id == SINK_CropMode) {
      const uint32_t mode = static_cast<uint32_t>(v.intVal);
      if (mode == 1 || mode == 2) {
        ComPtr<IParamConfig> size;
        VARIANT s;
        VariantInit(&s);
        if (SUCCEEDED(GetParamConfig(&SINK_CropSize, size.put()))) {
          size->GetValue(&s, FALSE);
          size.reset();
        }
        if (s.ullVal == 0) {
          SetReason(reason, u"The cropping size should be greater then 0");
          return E_FAIL;
        }
        params_.cropMode = static_cast<CropMode>(mode);
        params_.cropSize = s.ullVal;
      } else {
        params_.cropMode = DontCrop;
      }
    } else if (id == SINK_CropSize) {
      // A split size of 0 would make one file per block: refused whenever splitting is on.
      if (v.ullVal == 0 && (params_.cropMode == CropBySize || params_.cropMode == CropByTime)) {
        SetReason(reason, u"The cropping size should be greater then 0");
        return E_FAIL;
      }
      params_.cropSize = v.ullVal;
    } else if (id == SINK_MaxFiles) {
      params_.maxFiles = v.uintVal;
    } else if (id == SINK_StreamType) {
      const uint32_t t = static_cast<uint32_t>(v.intVal);
      if (t == 1 || t == 2) {
        ComPtr<IParamConfig> sid;
        VARIANT s;
        VariantInit(&s);
        if (SUCCEEDED(GetParamConfig(&SINK_StreamId, sid.put()))) {
          sid->GetValue(&s, FALSE);
          sid.reset();
          pin_->selectedStreamId = s.uintVal;
        }
      }
      if (t <= 2) {
        pin_->streamType = t;
        params_.streamType = static_cast<StreamType>(t);
      }
    } else if (id == SINK_StreamId) {
      pin_->selectedStreamId = v.uintVal;
      params_.streamId = v.uintVal;
    } else if (id == SINK_StreamPid) {
      params_.streamPid = v.uintVal;
    }
    VariantClear(&v);
  }
  return hr;
}

// ---- filter

CSinkFilter::CSinkFilter(CSink* sink, LPUNKNOWN owner, CCritSec* lock, HRESULT* phr)
    : CBaseFilter("Veltrane Sink Filter", owner, lock, CLSID_IndexSink, phr), sink_(sink) {}

STDMETHODIMP CSinkFilter::NonDelegatingQueryInterface(REFIID riid, void** ppv) {
  if (!ppv) return E_POINTER;
  if (riid == IID_IAMFilterMiscFlags) return GetInterface(static_cast<IAMFilterMiscFlags*>(this), ppv);
  return CBaseFilter::NonDelegatingQueryInterface(riid, ppv);
}

CBasePin* CSinkFilter::GetPin(int n) { return n == 0 ? sink_->Pin() : nullptr; }

const AMOVIESETUP_FILTER* CSinkFilter::GetSetupData() { return &kSetup; }

STDMETHODIMP CSinkFilter::Stop() {
  CAutoLock l(m_pLock);
  return CBaseFilter::Stop();
}

STDMETHODIMP CSinkFilter::Pause() {
  CAutoLock l(m_pLock);
  return CBaseFilter::Pause();
}

STDMETHODIMP CSinkFilter::Run(REFERENCE_TIME tStart) {
  CAutoLock l(m_pLock);
  return CBaseFilter::Run(tStart);
}

// ---- input pin

CSinkInputPin::CSinkInputPin(CSink* owner, CSinkFilter* filter, CCritSec* filter_lock, CCritSec* receive_lock,
                             HRESULT* phr)
    : CRenderedInputPin("Veltrane Sink Input", filter, filter_lock, phr, kPinName),
      owner_(owner),
      receive_lock_(receive_lock) {
  if (!parse_buffer_.Reserve(1 << 20) || !media_buffer_.Reserve(1 << 20)) {
    if (phr) *phr = E_OUTOFMEMORY;
  }
  selectedStreamId = owner->Params().streamId;
}

CSinkInputPin::~CSinkInputPin() { DeleteProcessor(); }

HRESULT CSinkInputPin::CheckMediaType(const CMediaType*) {
  if (owner_->Params().indexFileMode != DontCreate) ves_notifier_.ResetSeenTypes();
  return S_OK;
}

Notifier& CSinkInputPin::ActiveNotifier() {
  switch (streamType) {
    case 1:
      return ps_notifier_.Inner();
    case 2:
      return ts_notifier_.Inner().Inner();
    default:
      return ves_notifier_;
  }
}

void CSinkInputPin::SetIndexFileOnNotifiers(HANDLE h) {
  ves_notifier_.SetIndexFile(h);
  ps_notifier_.Inner().SetIndexFile(h);
  ts_notifier_.Inner().Inner().SetIndexFile(h);
}

void CSinkInputPin::DeleteProcessor() {
  ves_notifier_.Detach();
  ps_notifier_.Detach();
  ts_notifier_.Detach();
  processor_.reset();
}

using VESChain = SPL::ParserProcessor<SPL_VES::VESParser, SPL_VES::VESParserConsumer, SPL_VES::VESStream>;

void CSinkInputPin::BuildParserChain() {
  CAutoLock l(&owner_->FilterLock());
  owner_->ResetOutputState();
  DeleteProcessor();
  switch (streamType) {
    case 1: {
      auto p = std::make_unique<SPL_PS::PSProcessor>();
      p->Reset();
      ps_notifier_.Inner().SetStreamType(1);
      ps_notifier_.Attach(&p->GetStream(), 0, selectedStreamId, this);
      ps_notifier_.Inner().SetStreamId(selectedStreamId);
      processor_ = std::move(p);
      break;
    }
    case 2: {
      auto p = std::make_unique<SPL_TS::TSProcessor>();
      p->Reset();
      ts_notifier_.Inner().Inner().SetStreamType(2);
      ts_notifier_.Init(&p->GetStream(), owner_->Params().streamPid, selectedStreamId, this);
      processor_ = std::move(p);
      break;
    }
    default: {
      auto p = std::make_unique<VESChain>();
      p->Reset();
      ves_notifier_.SetStreamType(0);
      ves_notifier_.Attach(&p->GetStream(), this);
      p->GetStream().AddListener(&ves_notifier_);
      ves_notifier_.SetStreamId(0);
      processor_ = std::move(p);
      break;
    }
  }
}

HRESULT CSinkInputPin::WriteGop(int64_t from, int64_t to, int64_t time) {
  const int64_t n = std::min<int64_t>(to - from, static_cast<int64_t>(media_buffer_.Used()));
  if (n <= 0) return S_OK;
  const HRESULT hr = owner_->WriteSample(media_buffer_.Data(), static_cast<uint64_t>(n), time);
  media_buffer_.Consume(static_cast<size_t>(n));
  if (FAILED(hr)) Abort(hr);
  return hr;
}

HRESULT CSinkInputPin::Abort(HRESULT hr) {
  if (!m_bRunTimeError.exchange(true)) m_pFilter->NotifyEvent(EC_ERRORABORT, hr, 0);
  return hr;
}

HRESULT CSinkInputPin::Active() {
  SinkFilterParams& p = owner_->Params();
  for (ULONGLONG* f : {&p.totalFrames, &p.fileFrames, &p.fileBytes, &p.totalBytes}) StatSet(*f, ULONGLONG{0});
  for (auto* f : {&p.fileTime, &p.totalTime}) StatSet(*f, decltype(p.fileTime){0});
  owner_->file_start_time_ = 0;
  owner_->indexStarted = owner_->indexSuspended = false;
  owner_->split_number_ = 0;
  owner_->limit_reached_ = false;
  if (p.indexFileMode != DontCreate) BuildParserChain();
  if (p.writeMode != SinkToNull) {
    const HRESULT hr = owner_->OpenOutputFiles(nullptr);
    if (FAILED(hr)) {
      DeleteProcessor();
      return hr;
    }
    if (p.indexFileMode == Create || p.indexFileMode == GopAccurateTrimming) {
      const std::string index = owner_->index_file_name_;
      owner_->CloseOutputFiles(false);
      if (!index.empty()) DeleteFileA(index.c_str());
    }
  }
  return CRenderedInputPin::Active();
}

HRESULT CSinkInputPin::Inactive() {
  SinkFilterParams& p = owner_->Params();
  {
    // The caller holds the filter lock, which Receive holds for a whole sample; taking the
    // streaming lock here too would invert Receive's order and deadlock a stop mid-sample.
    if (p.indexFileMode != DontCreate) {
      ActiveNotifier().UpdateIndexHeader(true);
      if (owner_->media_file_ == INVALID_HANDLE_VALUE) {
        if (!owner_->indexStarted) {
          owner_->SetIndexMode(DontCreate);
          owner_->indexSuspended = true;
        }
        if (p.writeMode != SinkToNull && FAILED(owner_->OpenOutputFiles(nullptr))) media_buffer_.Clear();
      }
      WriteGop(0, static_cast<int64_t>(media_buffer_.Used()), 0);
      ActiveNotifier().UpdateIndexHeader(false);
      DeleteProcessor();
    }
    owner_->CloseOutputFiles(true);
    owner_->ResetOutputState();
    if (owner_->indexSuspended) {
      owner_->SetIndexMode(Create);
      owner_->indexSuspended = false;
    }
  }
  return CRenderedInputPin::Inactive();
}

STDMETHODIMP CSinkInputPin::EndOfStream() {
  CAutoLock rl(receive_lock_);
  return CRenderedInputPin::EndOfStream();
}

STDMETHODIMP CSinkInputPin::NewSegment(REFERENCE_TIME tStart, REFERENCE_TIME tStop, double dRate) {
  CBasePin::NewSegment(tStart, tStop, dRate);
  StatSet(owner_->Params().fileBytes, ULONGLONG{0});
  owner_->file_start_time_ = tStart > 0 ? tStart : 0;
  return S_OK;
}

STDMETHODIMP CSinkInputPin::Receive(IMediaSample* pSample) {
  CAutoLock rl(receive_lock_);
  CAutoLock fl(&owner_->FilterLock());
  HRESULT hr = CBaseInputPin::Receive(pSample);
  if (hr != S_OK) return hr;
  REFERENCE_TIME start = m_SampleProps.tStart;
  if (!(m_SampleProps.dwSampleFlags & AM_SAMPLE_TIMEVALID)) start = 0;
  const BYTE* data = m_SampleProps.pbBuffer;
  const long length = m_SampleProps.lActual;
  SinkFilterParams& p = owner_->Params();
  if (owner_->limit_reached_ || (p.maxFiles != 0 && owner_->files_opened_ > p.maxFiles)) return S_OK;
  if (p.writeMode != SinkToNull && p.indexFileMode != DontCreate) {
    hr = ReceiveIndexed(data, length);
    return FAILED(hr) ? Abort(hr) : hr;
  }
  if (p.writeMode == OverwriteNoBuffering) {
    if (!media_buffer_.Append(data, static_cast<size_t>(length))) return Abort(E_OUTOFMEMORY);
    const size_t sector = owner_->sector_size_ ? owner_->sector_size_ : 4096;
    const size_t n = media_buffer_.Used() / sector * sector;
    if (n) {
      hr = owner_->WriteSample(media_buffer_.Data(), n, start);
      media_buffer_.Consume(n);
      if (FAILED(hr)) return Abort(hr);
    }
    return S_OK;
  }
  hr = owner_->WriteSample(data, static_cast<uint64_t>(length), start);
  return FAILED(hr) ? Abort(hr) : S_OK;
}

bool CSinkInputPin::CheckIndexable(const uint8_t* d, size_t size) {
  if (!processor_) return false;
  const int32_t n = static_cast<int32_t>(std::min<size_t>(size, INT32_MAX));
  SPL_VES::VESStreamDetector video;
  if (!video.Detect(d, n, false)) return false;
  SPL_PS::DetectPES ps;
  SPL_TS::TSStreamDescriptor ts;
  if (streamType == 0) return !ps.Detect(d, n);
  if (streamType == 1) return ps.Detect(d, n);
  if (!ts.Detect(d, n)) return false;
  static_cast<SPL_TS::TSProcessor*>(processor_.get())->GetStream().SetPacketStride(ts.stride);
  return true;
}

HRESULT CSinkInputPin::ReceiveIndexed(const BYTE* data, long length) {
  if (!processor_) return S_FALSE;
  if (!parse_buffer_.Append(data, static_cast<size_t>(length)) ||
      !media_buffer_.Append(data, static_cast<size_t>(length)))
    return E_OUTOFMEMORY;
  SinkFilterParams& p = owner_->Params();
  if (!owner_->indexStarted) {
    if (parse_buffer_.Used() <= kIndexCheckBytes) return S_OK;
    const bool ok = CheckIndexable(parse_buffer_.Data(), parse_buffer_.Used());
    owner_->indexStarted = true;
    if (!ok) {
      owner_->SetIndexMode(DontCreate);
      owner_->indexSuspended = true;
      HRESULT hr = owner_->OpenOutputFiles(nullptr);
      if (FAILED(hr)) return hr;
      hr = owner_->WriteSample(media_buffer_.Data(), media_buffer_.Used(), 0);
      media_buffer_.Clear();
      parse_buffer_.Clear();
      DeleteProcessor();
      return hr;
    }
    HRESULT hr = owner_->OpenOutputFiles(nullptr);
    if (FAILED(hr)) return hr;
    if (p.indexFileMode == Create) {
      hr = owner_->WriteIndexPrologue(nullptr);
      if (FAILED(hr)) return hr;
    }
  }
  processor_->ProcessData(parse_position_, parse_buffer_.Data(), static_cast<int32_t>(parse_buffer_.Used()),
                          false, false);
  if (m_bRunTimeError) return E_FAIL;
  int64_t done = processor_->GetProcessedSize();
  done = std::clamp<int64_t>(done, 0, static_cast<int64_t>(parse_buffer_.Used()));
  parse_buffer_.Consume(static_cast<size_t>(done));
  parse_position_ += done;
  if (media_buffer_.Used() > kMediaHoldLimit) {
    // No group of pictures ended in all this media: give up the index for this run.
    const HRESULT hr = owner_->WriteSample(media_buffer_.Data(), media_buffer_.Used(), 0);
    ActiveNotifier().UpdateIndexHeader(false);
    media_buffer_.Clear();
    parse_buffer_.Clear();
    DeleteProcessor();
    owner_->SetIndexMode(DontCreate);
    owner_->indexSuspended = true;
    return hr;
  }
  return S_OK;
}
