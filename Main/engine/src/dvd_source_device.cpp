#include <sandrel/dvd_source_device.h>

#include <IModuleConfig.h>
#include <sandrel/disc_drives.h>
#include <sandrel/kestrin_doc.h>
#include <sandrel/task.h>
#include <win32/drives.h>
#include <win32/strings.h>

#include <algorithm>

#include "outside_ids.h"

namespace sandrel {

namespace {

constexpr UINT kDvdBitmap = 353;

HRESULT CreateFilter(REFCLSID clsid, IBaseFilter** filter) {
  return CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter,
                          reinterpret_cast<void**>(filter));
}

// The filter's pin of that identifier, through the filter's own lookup.
HRESULT FindPin(IBaseFilter* filter, const char16_t* id, IPin** pin) { return filter->FindPin(id, pin); }

HRESULT PinId(IPin* pin, CString* id) {
  LPWSTR text = nullptr;
  HRESULT hr = pin->QueryId(&text);
  if (FAILED(hr)) return hr;
  *id = text ? CString(text) : CString();
  CoTaskMemFree(text);
  return S_OK;
}

}  // namespace

// ---- page model ----

void CDvdTitlePage::GetCheckedItems(std::vector<int>& items, bool ask) {
  if (auto* window = dynamic_cast<IDvdTitleListWindow*>(window_)) return window->GetCheckedItems(items, ask);
  items = checked_;
  if (items.empty() && ask && ui_ &&
      ui_->MessageBox(LoadString(IDS_NONE_MARKED), MB_YESNO | MB_ICONQUESTION) == IDYES)
    items = selected_;
}

void CDvdTitlePage::UncheckAll() {
  if (auto* window = dynamic_cast<IDvdTitleListWindow*>(window_)) return window->UncheckAll();
  checked_.clear();
}

// ---- device ----

CVideoDVDSrcDev::CVideoDVDSrcDev(CKestrinDoc* doc) : CSourceDevice(doc) {
  name_ = LoadString(IDS_VIDEO_DVD);
  bitmap_id_ = kDvdBitmap;
  id_ = CKestrinDoc::kVideoDvdSource;
  auto* page = new CDvdTitlePage();
  page->SetUi(&doc->Ui());
  page_ = page;
  EnumerateDrives();
}

CVideoDVDSrcDev::~CVideoDVDSrcDev() { ClearTitles(); }

void CVideoDVDSrcDev::EnumerateDrives() { EnumerateOpticalDrives(drives_); }

CString CVideoDVDSrcDev::GetSelectedDrive() const { return DriveOfEntry(drives_, selected_); }

void CVideoDVDSrcDev::ClearTitles() {
  titles_.clear();
  sets_.clear();
}

bool CVideoDVDSrcDev::ReadDisc() {
  CWaitCursor wait(doc_->Ui());
  const CString drive = GetSelectedDrive();
  if (drive.empty()) return false;
  ClearTitles();
  video_ts_ = drive + u"\\VIDEO_TS";
  ReadVideoTsFolder(video_ts_, sets_, titles_);
  return true;
}

// ---- graph ----

HRESULT CVideoDVDSrcDev::CreateDvdSource(const CTitleInfo& title, IBaseFilter** filter) {
  ComPtr<IBaseFilter> source;
  HRESULT hr = CreateFilter(CLSID_DvdSource, source.put());
  if (FAILED(hr)) return hr;
  ComPtr<IFileSourceFilter> load;
  if (FAILED(source.As(IID_IFileSourceFilter, &load)) || !load) return E_FAIL;
  hr = load->Load(title.GetVobFile().c_str(), nullptr);
  if (FAILED(hr)) return hr;
  ComPtr<IDvdSectorReader> ranges;
  if (FAILED(source.As(IID_IDvdSectorReader, &ranges)) || !ranges) return E_FAIL;
  for (const CSectorRange& r : title.ranges) {
    hr = ranges->AddRange(r.first, r.last);
    if (FAILED(hr)) return hr;
  }
  *filter = source.get();
  (*filter)->AddRef();
  return S_OK;
}

HRESULT CVideoDVDSrcDev::ConfigureDvdDemultiplexer(IBaseFilter* filter) {
  ComPtr<IModuleConfig> config;
  if (FAILED(ComPtr<IBaseFilter>(filter).As(IID_IModuleConfig, &config)) || !config) return E_FAIL;
  const std::pair<const GUID*, LONG> values[] = {
      {&PARAM_DvdDemux1, 1}, {&PARAM_DvdDemux2, 16777216}, {&PARAM_DvdDemux3, 0},
      {&PARAM_DvdDemux4, 0}, {&PARAM_DvdDemux5, 1},        {&PARAM_DvdDemux6, 1},
  };
  for (const auto& [param, value] : values) {
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_I4;
    v.lVal = value;
    HRESULT hr = config->SetValue(param, &v);
    if (FAILED(hr)) return hr;
  }
  return config->CommitChanges(nullptr);
}

HRESULT CVideoDVDSrcDev::FindPinByIdPrefix(IBaseFilter* filter, const CString& text, IPin** pin) {
  if (!filter || !pin) return E_POINTER;
  *pin = nullptr;
  ComPtr<IEnumPins> e;
  HRESULT hr = filter->EnumPins(e.put());
  if (FAILED(hr)) return hr;
  IPin* p = nullptr;
  while (e->Next(1, &p, nullptr) == S_OK) {
    ComPtr<IPin> candidate = ComPtr<IPin>::Attach(p);
    PIN_DIRECTION dir;
    CString id;
    if (FAILED(candidate->QueryDirection(&dir)) || dir != PINDIR_OUTPUT ||
        FAILED(PinId(candidate.get(), &id)))
      continue;
    if (id.compare(0, text.size(), text) != 0) continue;
    *pin = candidate.get();
    (*pin)->AddRef();
    return S_OK;
  }
  return E_FAIL;
}

HRESULT CVideoDVDSrcDev::BuildDvdGraph(IGraphBuilder* graph, const CTitleInfo& title, IPin** video_out,
                                       IPin** audio_out, CTranscodeTask* task) {
  if (!graph || !video_out || !audio_out) return E_POINTER;
  ComPtr<IBaseFilter> source, demux, ac3, mpeg2;
  HRESULT hr = CreateDvdSource(title, source.put());
  if (FAILED(hr)) {
    // A short or missing VOB file is named, rather than left to the source's result.
    if (task) task->SetFailureReason(DescribeMissingSectors(title));
    return hr;
  }
  hr = graph->AddFilter(source.get(), nullptr);
  if (FAILED(hr)) return hr;
  hr = CreateFilter(CLSID_OutsidePsDemultiplexer, demux.put());
  if (FAILED(hr)) return hr;
  hr = ConfigureDvdDemultiplexer(demux.get());
  if (FAILED(hr)) return hr;
  hr = graph->AddFilter(demux.get(), nullptr);
  if (FAILED(hr)) return hr;
  hr = CreateFilter(CLSID_OutsideAc3Decoder, ac3.put());
  if (SUCCEEDED(hr)) hr = graph->AddFilter(ac3.get(), nullptr);
  if (FAILED(hr)) return hr;
  hr = CreateFilter(CLSID_OutsideMpeg2Decoder, mpeg2.put());
  if (SUCCEEDED(hr)) hr = graph->AddFilter(mpeg2.get(), nullptr);
  if (FAILED(hr)) return hr;

  ComPtr<IPin> output, input;
  hr = FindPin(source.get(), u"Output", output.put());
  if (SUCCEEDED(hr)) hr = FindPin(demux.get(), u"Input", input.put());
  if (SUCCEEDED(hr)) hr = graph->ConnectDirect(output.get(), input.get(), nullptr);
  if (FAILED(hr)) return hr;
  if (task) {
    AttachSeeking(output.get(), task);
    task->SetDurationCache(static_cast<LONGLONG>(title.duration) * 10000000);
  }

  ComPtr<IPin> video, video_in;
  hr = FindPinByIdPrefix(demux.get(), u"Video", video.put());
  if (SUCCEEDED(hr)) hr = FindPin(mpeg2.get(), u"In", video_in.put());
  if (SUCCEEDED(hr)) hr = graph->ConnectDirect(video.get(), video_in.get(), nullptr);
  if (FAILED(hr)) return hr;

  ComPtr<IPin> audio;
  hr = FindPinByType(demux.get(), PINDIR_OUTPUT, MEDIATYPE_Audio, title.audio, audio.put());
  if (FAILED(hr)) return E_FAIL;
  ComPtr<IPin> audio_result = audio;
  if (PinOffersType(audio.get(), MEDIATYPE_Audio, MEDIASUBTYPE_DOLBY_AC3) == S_OK) {
    ComPtr<IPin> ac3_in, ac3_out;
    hr = FindPin(ac3.get(), u"In", ac3_in.put());
    if (SUCCEEDED(hr)) hr = graph->ConnectDirect(audio.get(), ac3_in.get(), nullptr);
    if (SUCCEEDED(hr)) hr = FindPin(ac3.get(), u"Out", ac3_out.put());
    if (FAILED(hr)) return hr;
    audio_result = ac3_out;
  }

  if (title.subtitles >= 0) {
    // A missing subtitle pin or a refused connection leaves the video without subtitles.
    ComPtr<IPin> sub, sub_in;
    const CString id =
        Format(u"Subpicture (ID 189/%d @ Prog# 0)", {static_cast<long long>(title.subtitles) + 32});
    if (SUCCEEDED(FindPin(demux.get(), id.c_str(), sub.put())) &&
        SUCCEEDED(FindPin(mpeg2.get(), u"SubPicture In", sub_in.put())))
      graph->ConnectDirect(sub.get(), sub_in.get(), nullptr);
  }

  ComPtr<IPin> video_result;
  hr = FindPin(mpeg2.get(), u"Out", video_result.put());
  if (FAILED(hr)) return hr;
  *video_out = video_result.get();
  (*video_out)->AddRef();
  *audio_out = audio_result.get();
  (*audio_out)->AddRef();
  return S_OK;
}

HRESULT CVideoDVDSrcDev::BuildVideoGraph(CTargetDevice*, CTranscodeTask* task) {
  const CTitleInfo title = CTitleInfo::Parse(task->GetSourceLocation());
  IGraphBuilder* graph = task->GetGraph();
  ComPtr<IPin> video_in, audio_in;
  if (!graph || FAILED(task->GetVideoInputPin(video_in.put())) ||
      FAILED(task->GetAudioInputPin(audio_in.put())))
    return E_FAIL;
  ComPtr<IPin> video, audio;
  HRESULT hr = BuildDvdGraph(graph, title, video.put(), audio.put(), task);
  if (FAILED(hr)) return hr;
  hr = graph->Connect(audio.get(), audio_in.get());
  if (FAILED(hr)) return hr;
  return graph->Connect(video.get(), video_in.get());
}

bool CVideoDVDSrcDev::GetTrimPositions(const CTitleInfo& title, LONGLONG* start, LONGLONG* stop) {
  if (title.stop_time == -1) return false;
  *start = std::max<LONGLONG>(title.start_time, 0);
  *stop = title.stop_time;
  if (*stop < *start) std::swap(*start, *stop);
  return true;
}

HRESULT CVideoDVDSrcDev::CompleteGraph(CTargetDevice*, CTranscodeTask* task) {
  IGraphBuilder* graph = task->GetGraph();
  if (!graph) return E_FAIL;
  LONGLONG start = 0, stop = 0;
  if (!GetTrimPositions(CTitleInfo::Parse(task->GetSourceLocation()), &start, &stop)) return S_OK;
  // Positioned before pausing: a paused graph would already carry pictures from the title's start
  // into the output before the seek flushed them.
  ComPtr<IMediaControl> control;
  ComPtr<IMediaSeeking> seeking;
  if (SUCCEEDED(ComPtr<IGraphBuilder>(graph).As(IID_IMediaSeeking, &seeking)) && seeking)
    seeking->SetPositions(&start, AM_SEEKING_AbsolutePositioning, &stop, AM_SEEKING_AbsolutePositioning);
  if (SUCCEEDED(ComPtr<IGraphBuilder>(graph).As(IID_IMediaControl, &control)) && control) control->Pause();
  return S_OK;
}

// ---- tasks ----

double CVideoDVDSrcDev::GetSelectedDuration() {
  std::vector<int> items;
  GetTitlePage()->GetCheckedItems(items, true);
  double total = 0;
  for (int n : items)
    if (n >= 0 && n < static_cast<int>(titles_.size())) total += titles_[static_cast<size_t>(n)]->duration;
  return total;
}

bool CVideoDVDSrcDev::CreateTasks(std::vector<ITask*>& tasks, CTargetDevice* target,
                                  const std::vector<CString>*) {
  std::vector<int> items;
  GetTitlePage()->GetCheckedItems(items, true);
  GetTitlePage()->UncheckAll();
  CString label;
  const CString drive = GetSelectedDrive();
  WCHAR text[MAX_PATH + 1] = {};
  if (!drive.empty() && GetVolumeInformationW((drive + u"\\").c_str(), text, MAX_PATH + 1, nullptr, nullptr,
                                              nullptr, nullptr, 0))
    label = *text ? SafeFileName(text) : CString();  // the disc names it: it stays a plain name
  for (int n : items) {
    if (n < 0 || n >= static_cast<int>(titles_.size())) continue;
    const CString name = Format(LoadString(IDS_TITLE_TASK_NAME), {label, static_cast<long long>(n) + 1});
    tasks.push_back(new CTranscodeTask(this, target, name, titles_[static_cast<size_t>(n)]->Format(), false));
  }
  return true;
}

}  // namespace sandrel
