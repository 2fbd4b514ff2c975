#include <sandrel/device.h>

#include <IModuleConfig.h>
#include <dravit/metareader.h>
#include <sandrel/kestrin_app.h>
#include <sandrel/kestrin_doc.h>
#include <sandrel/media_kind.h>
#include <sandrel/task.h>
#include <win32/known_folders.h>
#include <win32/path.h>
#include <win32/strings.h>

#include <dirent.h>
#include <fnmatch.h>
#include <sys/stat.h>
#include <unistd.h>

#include "media_type.h"
#include "outside_ids.h"

namespace sandrel {

// ---- pages ----

void CDevicePage::GetSelectedFiles(std::vector<CString>& files) {
  if (window_) window_->GetSelectedFiles(files);
}
void CDevicePage::ClearSelection() {
  if (window_) window_->ClearSelection();
}
void CDevicePage::OnUpdate(LPARAM hint, void* object) {
  if (window_) window_->OnUpdate(hint, object);
}
void CDevicePage::GetCheckedItems(std::vector<int>& items, bool ask) {
  if (window_) window_->GetCheckedItems(items, ask);
}

CFolderPage::CFolderPage() {
  // The desktop always exists where the shell runs; here it is made when it is missing.
  WCHAR path[MAX_PATH] = {};
  if (SUCCEEDED(SHGetFolderPathW(nullptr, CSIDL_DESKTOPDIRECTORY | CSIDL_FLAG_CREATE, nullptr,
                                 SHGFP_TYPE_CURRENT, path)))
    folder_ = path;
}

void CFolderPage::GetSelectedFiles(std::vector<CString>& files) {
  if (window_) return window_->GetSelectedFiles(files);
  files.insert(files.end(), marked_.begin(), marked_.end());
}

void CFolderPage::ClearSelection() {
  if (window_) return window_->ClearSelection();
  marked_.clear();
}

// ---- devices ----

CBaseDevice::CBaseDevice(CKestrinDoc* doc, int kind) : doc_(doc), kind_(kind) {}

CBaseDevice::~CBaseDevice() { delete page_; }

void CBaseDevice::OnUpdate(LPARAM, void*) {}

CString CTargetDevice::GetVolumeName() { return LoadString(IDS_UNTITLED_VOLUME); }

namespace {

bool Exists(const CString& path) {
  struct stat st {};
  return stat(win32::native_path(path).c_str(), &st) == 0;
}

ComPtr<IBaseFilter> FilterOf(IPin* pin) {
  PIN_INFO info{};
  if (FAILED(pin->QueryPinInfo(&info))) return {};
  return ComPtr<IBaseFilter>::Attach(info.pFilter);
}

}  // namespace

bool CTargetDevice::PathExists(const CString& path) { return Exists(path); }

CString CTargetDevice::MakeOutputPath(const CString& folder, CTranscodeTask* task, const CString& extension) {
  return MakeOutputPath(folder, task, extension, Exists);
}

CString CTargetDevice::MakeOutputPath(const CString& folder, CTranscodeTask* task, const CString& extension,
                                      const std::function<bool(const CString&)>& taken) {
  // The platform's separator unless the folder is written with the other one.
  const char16_t sep =
      folder.find(u'\\') != CString::npos && folder.find(u'/') == CString::npos ? u'\\' : u'/';
  CString base = folder;
  if (!base.empty() && win32::is_separator(base.back())) base.pop_back();
  // The item name comes from a file, a disc or a feed: it must stay inside the folder.
  const CString name = SafeFileName(task->GetItemName());
  CString path = base + sep + name + u"." + extension;
  for (int n = 2; taken(path); ++n)
    path = Format(u"%s%s%s (%d).%s", {base, CString(1, sep), name, static_cast<long long>(n), extension});
  return path;
}

int CTargetDevice::GetVideoSystem() {
  CString system = CKestrinApp::GetVideoSystem();
  for (char16_t& c : system)
    if (c >= u'a' && c <= u'z') c = static_cast<char16_t>(c - u'a' + u'A');
  return system == u"NTSC" ? 1 : 0;
}

// ---- graph helpers ----

HRESULT PinOffersType(IPin* pin, REFGUID major, REFGUID subtype) {
  if (major == GUID_NULL) return S_OK;
  ComPtr<IEnumMediaTypes> e;
  HRESULT hr = pin->EnumMediaTypes(e.put());
  if (FAILED(hr)) return hr;
  if (!e) return S_FALSE;
  AM_MEDIA_TYPE* mt = nullptr;
  while (e->Next(1, &mt, nullptr) == S_OK) {
    bool match = mt->majortype == major && (subtype == GUID_NULL || mt->subtype == subtype);
    DeleteType(mt);
    if (match) return S_OK;
  }
  return S_FALSE;
}

HRESULT FindPinByType(IBaseFilter* filter, PIN_DIRECTION dir, REFGUID major, int index, IPin** pin) {
  if (!filter || !pin) return E_POINTER;
  *pin = nullptr;
  ComPtr<IEnumPins> e;
  HRESULT hr = filter->EnumPins(e.put());
  if (FAILED(hr)) return hr;
  IPin* p = nullptr;
  while (e->Next(1, &p, nullptr) == S_OK) {
    ComPtr<IPin> candidate = ComPtr<IPin>::Attach(p);
    PIN_DIRECTION d;
    if (FAILED(candidate->QueryDirection(&d)) || d != dir) continue;
    if (PinOffersType(candidate.get(), major, GUID_NULL) != S_OK) continue;
    if (index-- == 0) {
      *pin = candidate.get();
      (*pin)->AddRef();
      return S_OK;
    }
  }
  return E_FAIL;
}

LONGLONG GetFolderSize(const CString& pattern) {
  std::string native = win32::native_path(pattern);
  size_t slash = native.rfind('/');
  std::string folder = slash == std::string::npos ? "." : native.substr(0, slash);
  std::string mask = slash == std::string::npos ? native : native.substr(slash + 1);
  LONGLONG total = 0;
  DIR* d = opendir(folder.c_str());
  if (!d) return 0;
  while (dirent* ent = readdir(d)) {
    // Patterns match names in any case, as the system's file search does; hidden names (the
    // unfinished files of a running transfer) are not counted.
    if (fnmatch(mask.c_str(), ent->d_name, FNM_CASEFOLD | FNM_PERIOD) != 0) continue;
    struct stat st {};
    std::string path = folder + "/" + ent->d_name;
    if (stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) total += st.st_size;
  }
  closedir(d);
  return total;
}

void DeleteFolderFiles(const CString& folder) {
  std::string native = win32::native_path(folder);
  DIR* d = opendir(native.c_str());
  if (!d) return;
  std::vector<std::string> files;
  while (dirent* ent = readdir(d)) {
    struct stat st {};
    std::string path = native + "/" + ent->d_name;
    if (lstat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) files.push_back(path);
  }
  closedir(d);
  for (const std::string& f : files) unlink(f.c_str());
}

CString ItemNameOf(const CString& path) {
  size_t sep = path.find_last_of(u"\\/");
  CString name = sep == CString::npos ? path : path.substr(sep + 1);
  size_t dot = name.rfind(u'.');
  return dot == CString::npos ? name : name.substr(0, dot);
}

CString SafeFileName(const CString& name) {
  if (name.empty()) return u"X";
  CString safe = name;
  for (char16_t& c : safe)
    if (c == u'/' || c == u'\\' || c < 0x20 || c == 0x7F) c = u'X';
  if (safe.find_first_not_of(u'.') == CString::npos) safe.assign(safe.size(), u'X');
  return safe;
}

// ---- source half ----

namespace {

HRESULT CreateFilter(REFCLSID clsid, IBaseFilter** filter) {
  return CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter,
                          reinterpret_cast<void**>(filter));
}

bool IsHttp(const CString& location) { return location.compare(0, 7, u"http://") == 0; }

// Creates the source filter for the location, adds it and loads the location.
HRESULT LoadSource(IGraphBuilder* graph, REFCLSID clsid, const CString& location, IBaseFilter** out) {
  ComPtr<IBaseFilter> source;
  HRESULT hr = CreateFilter(clsid, source.put());
  if (FAILED(hr)) return hr;
  hr = graph->AddFilter(source.get(), nullptr);
  if (FAILED(hr)) return hr;
  ComPtr<IFileSourceFilter> load;
  if (FAILED(source.As(IID_IFileSourceFilter, &load)) || !load) return E_FAIL;
  hr = load->Load(location.c_str(), nullptr);
  if (FAILED(hr)) return hr;
  *out = source.get();
  (*out)->AddRef();
  return S_OK;
}

}  // namespace

HRESULT CSourceDevice::AddSourceByGraph(IGraphBuilder* graph, const CString& location, IPin** out) {
  ComPtr<IBaseFilter> source;
  HRESULT hr = graph->AddSourceFilter(location.c_str(), nullptr, source.put());
  if (FAILED(hr)) return hr;
  hr = FindPinByType(source.get(), PINDIR_OUTPUT, MEDIATYPE_Video, 0, out);
  if (FAILED(hr)) hr = FindPinByType(source.get(), PINDIR_OUTPUT, MEDIATYPE_Stream, 0, out);
  return hr;
}

HRESULT CSourceDevice::TryDemultiplexer(IGraphBuilder* graph, REFCLSID clsid, IPin* stream_pin,
                                        IPin** video_out) {
  ComPtr<IBaseFilter> demux;
  HRESULT hr = CreateFilter(clsid, demux.put());
  if (FAILED(hr)) return hr;
  hr = graph->AddFilter(demux.get(), u"Demultiplexer");
  if (FAILED(hr)) return hr;
  ComPtr<IPin> in;
  hr = FindPinByType(demux.get(), PINDIR_INPUT, GUID_NULL, 0, in.put());
  if (SUCCEEDED(hr)) hr = graph->ConnectDirect(stream_pin, in.get(), nullptr);
  if (SUCCEEDED(hr)) hr = FindPinByType(demux.get(), PINDIR_OUTPUT, MEDIATYPE_Video, 0, video_out);
  if (FAILED(hr)) graph->RemoveFilter(demux.get());
  return hr;
}

HRESULT CSourceDevice::TryVideoDecoder(IGraphBuilder* graph, REFCLSID clsid, IPin* video_pin,
                                       IPin** video_out) {
  ComPtr<IBaseFilter> decoder;
  HRESULT hr = CreateFilter(clsid, decoder.put());
  if (FAILED(hr)) return hr;
  hr = graph->AddFilter(decoder.get(), u"Video Decoder");
  if (FAILED(hr)) return hr;
  ComPtr<IPin> in;
  hr = FindPinByType(decoder.get(), PINDIR_INPUT, GUID_NULL, 0, in.put());
  if (SUCCEEDED(hr)) hr = graph->ConnectDirect(video_pin, in.get(), nullptr);
  if (SUCCEEDED(hr)) hr = FindPinByType(decoder.get(), PINDIR_OUTPUT, MEDIATYPE_Video, 0, video_out);
  if (FAILED(hr)) graph->RemoveFilter(decoder.get());
  return hr;
}

HRESULT CSourceDevice::OpenSourceChain(CTranscodeTask* task, IPin** video_out) {
  IGraphBuilder* graph = task->GetGraph();
  if (!graph) return E_FAIL;
  const CString& location = task->GetSourceLocation();
  ComPtr<IBaseFilter> source;
  HRESULT hr = LoadSource(graph, IsHttp(location) ? CLSID_StandinUrlSource : CLSID_AsyncReader, location,
                          source.put());
  if (FAILED(hr)) return hr;
  ComPtr<IPin> stream;
  if (FAILED(FindPinByType(source.get(), PINDIR_OUTPUT, MEDIATYPE_Stream, 0, stream.put())))
    return AddSourceByGraph(graph, location, video_out);
  ComPtr<IPin> demuxed;
  if (FAILED(TryDemultiplexer(graph, CLSID_OutsideDemultiplexer, stream.get(), demuxed.put())) &&
      FAILED(TryDemultiplexer(graph, CLSID_OutsidePsDemultiplexer, stream.get(), demuxed.put())))
    return AddSourceByGraph(graph, location, video_out);
  for (const GUID& decoder : {CLSID_OutsideAvcDecoder, CLSID_Mpeg4Decoder, CLSID_OutsideMpeg2Decoder})
    if (SUCCEEDED(TryVideoDecoder(graph, decoder, demuxed.get(), video_out))) return S_OK;
  return AddSourceByGraph(graph, location, video_out);
}

HRESULT CSourceDevice::BuildVideoGraph(CTargetDevice*, CTranscodeTask* task) {
  ComPtr<IPin> video;
  HRESULT hr = OpenSourceChain(task, video.put());
  if (FAILED(hr)) return hr;
  ComPtr<IPin> video_in, audio_in;
  if (FAILED(task->GetVideoInputPin(video_in.put())) || FAILED(task->GetAudioInputPin(audio_in.put())))
    return E_FAIL;
  IGraphBuilder* graph = task->GetGraph();
  hr = graph->Connect(video.get(), video_in.get());
  if (FAILED(hr)) return hr;
  AttachSeeking(video.get(), task);
  ConfigureAvcDecoder(task);
  // The first audio stream of any filter that connects.
  ComPtr<IEnumFilters> e;
  if (FAILED(graph->EnumFilters(e.put())) || !e) return S_OK;
  std::vector<ComPtr<IBaseFilter>> filters;
  IBaseFilter* f = nullptr;
  while (e->Next(1, &f, nullptr) == S_OK) filters.push_back(ComPtr<IBaseFilter>::Attach(f));
  for (auto& filter : filters) {
    ComPtr<IPin> audio;
    if (FAILED(FindPinByType(filter.get(), PINDIR_OUTPUT, MEDIATYPE_Audio, 0, audio.put()))) continue;
    if (SUCCEEDED(graph->Connect(audio.get(), audio_in.get()))) break;
  }
  return S_OK;
}

HRESULT CSourceDevice::BuildAudioGraph(CTargetDevice*, CTranscodeTask* task) {
  IGraphBuilder* graph = task->GetGraph();
  if (!graph) return E_FAIL;
  const CString& location = task->GetSourceLocation();
  ComPtr<IBaseFilter> source;
  HRESULT hr = IsHttp(location) ? LoadSource(graph, CLSID_StandinUrlSource, location, source.put())
                                : graph->AddSourceFilter(location.c_str(), nullptr, source.put());
  if (FAILED(hr)) return hr;
  ComPtr<IPin> audio;
  hr = FindPinByType(source.get(), PINDIR_OUTPUT, MEDIATYPE_Audio, 0, audio.put());
  if (FAILED(hr)) hr = FindPinByType(source.get(), PINDIR_OUTPUT, MEDIATYPE_Stream, 0, audio.put());
  if (FAILED(hr)) return hr;
  ComPtr<IPin> audio_in;
  if (FAILED(task->GetAudioInputPin(audio_in.put()))) return E_FAIL;
  hr = graph->Connect(audio.get(), audio_in.get());
  if (FAILED(hr)) return hr;
  AttachSeeking(audio.get(), task);
  return S_OK;
}

HRESULT CSourceDevice::CompleteGraph(CTargetDevice*, CTranscodeTask*) { return S_OK; }

void CSourceDevice::AttachSeeking(IPin* pin, CTranscodeTask* task) {
  ComPtr<IPin> current(pin);
  for (int guard = 0; guard < 32 && current; ++guard) {
    ComPtr<IMediaSeeking> seeking;
    if (SUCCEEDED(current.As(IID_IMediaSeeking, &seeking)) && seeking) {
      task->SetSeeking(seeking.get());
      return;
    }
    // Upstream: the pin this one is connected to, its filter, and that filter's output.
    ComPtr<IPin> peer;
    if (FAILED(current->ConnectedTo(peer.put())) || !peer) return;
    ComPtr<IBaseFilter> filter = FilterOf(peer.get());
    if (!filter) return;
    ComPtr<IPin> next;
    if (FAILED(FindPinByType(filter.get(), PINDIR_OUTPUT, MEDIATYPE_Video, 0, next.put())) &&
        FAILED(FindPinByType(filter.get(), PINDIR_OUTPUT, GUID_NULL, 0, next.put())))
      return;
    current = next;
  }
}

HRESULT CSourceDevice::ConfigureAvcDecoder(CTranscodeTask* task) {
  IGraphBuilder* graph = task->GetGraph();
  ComPtr<IEnumFilters> e;
  HRESULT hr = graph->EnumFilters(e.put());
  if (FAILED(hr)) return hr;
  ComPtr<IBaseFilter> decoder;
  IBaseFilter* f = nullptr;
  while (!decoder && e->Next(1, &f, nullptr) == S_OK) {
    ComPtr<IBaseFilter> filter = ComPtr<IBaseFilter>::Attach(f);
    CLSID clsid{};
    if (SUCCEEDED(filter->GetClassID(&clsid)) && clsid == CLSID_OutsideAvcDecoder) decoder = filter;
  }
  if (!decoder) return S_FALSE;
  ComPtr<IPin> in;
  hr = FindPinByType(decoder.get(), PINDIR_INPUT, GUID_NULL, 0, in.put());
  if (FAILED(hr)) return hr;
  AM_MEDIA_TYPE mt{};
  hr = in->ConnectionMediaType(&mt);
  if (FAILED(hr)) return hr;
  double rate = 0;
  if (mt.pbFormat && mt.cbFormat >= sizeof(VIDEOINFOHEADER)) {
    REFERENCE_TIME avg = reinterpret_cast<const VIDEOINFOHEADER*>(mt.pbFormat)->AvgTimePerFrame;
    rate = avg > 0 ? 10000000.0 / static_cast<double>(avg) : 0;
  }
  FreeType(mt);
  ComPtr<IModuleConfig> config;
  hr = decoder.As(IID_IModuleConfig, &config);
  if (FAILED(hr)) return hr;
  VARIANT v;
  VariantInit(&v);
  v.vt = VT_UI4;
  v.ulVal = 2;
  hr = config->SetValue(&PARAM_AvcDecoderMode, &v);
  if (FAILED(hr)) return hr;
  v.vt = VT_R8;
  v.dblVal = rate;
  hr = config->SetValue(&PARAM_AvcDecoderFrameRate, &v);
  if (FAILED(hr)) return hr;
  return config->CommitChanges(nullptr);
}

HRESULT CSourceDevice::GetFileDuration(const CString& path, double* seconds) {
  ComPtr<IMetaReader> reader;
  HRESULT hr = CoCreateInstance(CLSID_MetaReader, nullptr, CLSCTX_ALL, IID_IMetaReader, reader.put_void());
  if (FAILED(hr)) return hr;
  BSTR name = SysAllocString(path.c_str());
  hr = reader->LoadFile(name);
  SysFreeString(name);
  if (FAILED(hr)) return hr;
  return reader->GetStreamLength(seconds);
}

double CSourceDevice::GetSelectedDuration() {
  std::vector<CString> files;
  if (page_) page_->GetSelectedFiles(files);
  double total = 0;
  for (const CString& f : files) {
    double s = 0;
    if (SUCCEEDED(GetFileDuration(f, &s))) total += s;
  }
  return total;
}

bool CSourceDevice::CreateTasks(std::vector<ITask*>& tasks, CTargetDevice* target,
                                const std::vector<CString>* files) {
  if (!target->PrepareTransfer(this)) return false;
  std::vector<CString> selected;
  if (files) {
    selected = *files;
  } else if (page_) {
    page_->GetSelectedFiles(selected);
    page_->ClearSelection();
  }
  for (const CString& path : selected) {
    MediaKind kind = GetFileKind(path);
    if (kind == kNotMedia) {
      ShowErrorMessage(doc_->Ui(), Format(LoadString(IDS_FORMAT_NOT_SUPPORTED), {path}), true);
      doc_->CountFailure();
      continue;
    }
    tasks.push_back(new CTranscodeTask(this, target, ItemNameOf(path), path, kind == kAudioFile));
  }
  return true;
}

}  // namespace sandrel
