#include <sandrel/slideshow_source.h>

#include <com/bstr.h>
#include <com/memory.h>
#include <dshow/comptr.h>
#include <sandrel/kestrin_doc.h>
#include <sandrel/task.h>
#include <tinyxml.h>
#include <win32/known_folders.h>
#include <win32/strings.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

namespace sandrel {

namespace {

// {9F187A1B-D326-4F54-BCFB-5A4AD54C7602}
constexpr GUID kSlideShowSourceId = {
    0x9F187A1B, 0xD326, 0x4F54, {0xBC, 0xFB, 0x5A, 0x4A, 0xD5, 0x4C, 0x76, 0x02}};
constexpr UINT kSlideShowBitmap = 387;
constexpr LONG kWidth = 720, kHeight = 576;

// The group types: 720x576 RGB32 pictures and 48 kHz 16-bit stereo sound.
void MakeFormats(AM_MEDIA_TYPE* video, AM_MEDIA_TYPE* audio) {
  const ULONG image = kWidth * kHeight * 4;
  video->majortype = MEDIATYPE_Video;
  video->subtype = MEDIASUBTYPE_RGB32;
  video->bFixedSizeSamples = TRUE;
  video->bTemporalCompression = FALSE;
  video->lSampleSize = image;
  video->formattype = FORMAT_VideoInfo;
  video->cbFormat = sizeof(VIDEOINFOHEADER);
  auto* vih = static_cast<VIDEOINFOHEADER*>(CoTaskMemAlloc(sizeof(VIDEOINFOHEADER)));
  std::memset(vih, 0, sizeof(VIDEOINFOHEADER));
  vih->bmiHeader.biSize = 40;
  vih->bmiHeader.biWidth = kWidth;
  vih->bmiHeader.biHeight = kHeight;
  vih->bmiHeader.biPlanes = 1;
  vih->bmiHeader.biBitCount = 32;
  vih->bmiHeader.biCompression = 0;
  vih->bmiHeader.biSizeImage = image;
  video->pbFormat = reinterpret_cast<BYTE*>(vih);

  audio->majortype = MEDIATYPE_Audio;
  audio->subtype = MEDIASUBTYPE_PCM;
  audio->formattype = FORMAT_WaveFormatEx;
  audio->cbFormat = sizeof(WAVEFORMATEX);
  auto* wfx = static_cast<WAVEFORMATEX*>(CoTaskMemAlloc(sizeof(WAVEFORMATEX)));
  std::memset(wfx, 0, sizeof(WAVEFORMATEX));
  wfx->wFormatTag = 1;
  wfx->nChannels = 2;
  wfx->nSamplesPerSec = 48000;
  wfx->nAvgBytesPerSec = 192000;
  wfx->nBlockAlign = 4;
  wfx->wBitsPerSample = 16;
  audio->pbFormat = reinterpret_cast<BYTE*>(wfx);
}

std::string Narrow(const CString& s) { return win32::utf16_to_utf8(s); }

HRESULT CreateNode(IAMTimeline* timeline, TIMELINE_MAJOR_TYPE type, ComPtr<IAMTimelineObj>* node) {
  return timeline->CreateEmptyNode(node->put(), type);
}

}  // namespace

CSlideShowSrcDev::CSlideShowSrcDev(CKestrinDoc* doc) : CSourceDevice(doc) {
  name_ = LoadString(IDS_SLIDE_SHOW);
  bitmap_id_ = kSlideShowBitmap;
  id_ = kSlideShowSourceId;
  page_ = new CDevicePage();
  MakeFormats(&video_format_, &audio_format_);
  settings_path_ =
      win32::utf8_to_utf16(win32::known_folder_path(CSIDL_APPDATA) + "/Ubrex Digital Media/SlideShow.xml");
  LoadSlideShow(settings_path_);
}

CSlideShowSrcDev::~CSlideShowSrcDev() {
  SaveSlideShow(settings_path_);
  CoTaskMemFree(video_format_.pbFormat);
  CoTaskMemFree(audio_format_.pbFormat);
  ClearSlides();
  engine_.reset();
  timeline_.reset();
}

void CSlideShowSrcDev::ClearSlides() {
  for (CSlideInfo* s : slides_) delete s;
  slides_.clear();
}

void CSlideShowSrcDev::InsertSlide(int index, CSlideInfo* slide) {
  if (index >= 0 && index < static_cast<int>(slides_.size()))
    slides_.insert(slides_.begin() + index + 1, slide);
  else
    slides_.insert(slides_.begin(), slide);
}

double CSlideShowSrcDev::GetSelectedDuration() {
  double total = 0;
  for (const CSlideInfo* s : slides_) total += s->duration;
  return total;
}

void CSlideShowSrcDev::LoadSlideShow(const CString& path) {
  ClearSlides();
  music_.clear();
  TiXmlDocument doc;
  if (!doc.LoadFile(Narrow(path).c_str())) return;
  TiXmlElement* root = doc.FirstChildElement("slideshow");
  if (!root) return;
  for (TiXmlElement* e = root->FirstChildElement("slide"); e; e = e->NextSiblingElement("slide")) {
    auto* slide = new CSlideInfo();
    if (const char* source = e->Attribute("source")) slide->path = win32::utf8_to_utf16(source);
    if (const char* duration = e->Attribute("duration"))
      slide->duration = static_cast<float>(std::atof(duration));
    // Pictures deleted since the show was saved are dropped quietly.
    if (!slide->path.empty() && std::filesystem::is_regular_file(Narrow(slide->path)))
      slides_.push_back(slide);
    else
      delete slide;
  }
  if (TiXmlElement* audio = root->FirstChildElement("audio"))
    if (const char* source = audio->Attribute("source")) music_ = win32::utf8_to_utf16(source);
}

bool CSlideShowSrcDev::SaveSlideShow(const CString& path) {
  TiXmlDocument doc;
  doc.LinkEndChild(new TiXmlDeclaration("1.0", "", ""));
  auto* root = new TiXmlElement("slideshow");
  doc.LinkEndChild(root);
  for (const CSlideInfo* s : slides_) {
    auto* e = new TiXmlElement("slide");
    e->SetAttribute("source", Narrow(s->path).c_str());
    char text[64];
    std::snprintf(text, sizeof text, "%.2f", static_cast<double>(s->duration));
    e->SetAttribute("duration", text);
    root->LinkEndChild(e);
  }
  auto* audio = new TiXmlElement("audio");
  audio->SetAttribute("source", Narrow(music_).c_str());
  root->LinkEndChild(audio);
  // The maker's folder may not exist yet; without it the show would be lost.
  std::error_code ec;
  std::filesystem::path file(Narrow(path));
  if (file.has_parent_path()) std::filesystem::create_directories(file.parent_path(), ec);
  return doc.SaveFile(file.string().c_str());
}

HRESULT CSlideShowSrcDev::AddVideoTrack(IAMTimelineComp* comp) {
  ComPtr<IAMTimelineObj> track;
  HRESULT hr = CreateNode(timeline_.get(), TIMELINE_MAJOR_TYPE_TRACK, &track);
  if (FAILED(hr)) return hr;
  if (FAILED(hr = comp->VTrackInsBefore(track.get(), 0))) return hr;
  ComPtr<IAMTimelineTrack> pictures;
  if (FAILED(track.As(IID_IAMTimelineTrack, &pictures))) return E_FAIL;
  REFERENCE_TIME t = 0;
  for (const CSlideInfo* s : slides_) {
    REFERENCE_TIME stop = t - static_cast<REFERENCE_TIME>(s->duration * -10000000.0);
    ComPtr<IAMTimelineObj> node;
    if (FAILED(hr = CreateNode(timeline_.get(), TIMELINE_MAJOR_TYPE_SOURCE, &node))) return hr;
    ComPtr<IAMTimelineSrc> src;
    if (FAILED(node.As(IID_IAMTimelineSrc, &src))) return E_FAIL;
    if (FAILED(hr = src->SetMediaTimes(t, stop))) return hr;
    if (FAILED(hr = node->SetStartStop(t, stop))) return hr;
    BSTR name = SysAllocString(s->path.c_str());
    hr = src->SetMediaName(name);
    SysFreeString(name);
    if (FAILED(hr)) return hr;
    if (FAILED(hr = src->SetStretchMode(RESIZEF_PRESERVEASPECTRATIO))) return hr;
    if (FAILED(hr = pictures->SrcAdd(node.get()))) return hr;
    t = stop;
  }
  total_ = t;
  return S_OK;
}

HRESULT CSlideShowSrcDev::AddAudioTrack(IAMTimelineComp* comp) {
  ComPtr<IAMTimelineObj> track;
  HRESULT hr = CreateNode(timeline_.get(), TIMELINE_MAJOR_TYPE_TRACK, &track);
  if (FAILED(hr)) return hr;
  if (FAILED(hr = comp->VTrackInsBefore(track.get(), -1))) return hr;
  ComPtr<IAMTimelineTrack> music;
  if (FAILED(track.As(IID_IAMTimelineTrack, &music))) return E_FAIL;
  ComPtr<IAMTimelineObj> node;
  if (FAILED(hr = CreateNode(timeline_.get(), TIMELINE_MAJOR_TYPE_SOURCE, &node))) return hr;
  ComPtr<IAMTimelineSrc> src;
  if (FAILED(node.As(IID_IAMTimelineSrc, &src))) return E_FAIL;
  if (FAILED(hr = src->SetMediaTimes(0, total_))) return hr;
  if (FAILED(hr = node->SetStartStop(0, total_))) return hr;
  BSTR name = SysAllocString(music_.c_str());
  hr = src->SetMediaName(name);
  SysFreeString(name);
  if (FAILED(hr)) return hr;
  return music->SrcAdd(node.get());
}

HRESULT CSlideShowSrcDev::BuildTimeline() {
  engine_.reset();
  timeline_.reset();
  HRESULT hr = CoCreateInstance(CLSID_AMTimeline, nullptr, CLSCTX_INPROC_SERVER, IID_IAMTimeline,
                                timeline_.put_void());
  if (FAILED(hr)) return hr;

  ComPtr<IAMTimelineObj> video, audio;
  ComPtr<IAMTimelineGroup> video_group, audio_group;
  if (FAILED(hr = CreateNode(timeline_.get(), TIMELINE_MAJOR_TYPE_GROUP, &video))) return hr;
  if (FAILED(video.As(IID_IAMTimelineGroup, &video_group))) return E_FAIL;
  if (FAILED(hr = video_group->SetMediaType(&video_format_))) return hr;
  if (FAILED(hr = video_group->SetOutputFPS(25.0))) return hr;
  if (FAILED(hr = timeline_->AddGroup(video.get()))) return hr;
  if (FAILED(hr = CreateNode(timeline_.get(), TIMELINE_MAJOR_TYPE_GROUP, &audio))) return hr;
  if (FAILED(audio.As(IID_IAMTimelineGroup, &audio_group))) return E_FAIL;
  if (FAILED(hr = audio_group->SetMediaType(&audio_format_))) return hr;
  if (FAILED(hr = timeline_->AddGroup(audio.get()))) return hr;

  ComPtr<IAMTimelineObj> comp_node;
  ComPtr<IAMTimelineComp> group_comp, comp;
  if (FAILED(hr = CreateNode(timeline_.get(), TIMELINE_MAJOR_TYPE_COMPOSITE, &comp_node))) return hr;
  if (FAILED(video.As(IID_IAMTimelineComp, &group_comp))) return E_FAIL;
  if (FAILED(hr = group_comp->VTrackInsBefore(comp_node.get(), -1))) return hr;
  if (FAILED(comp_node.As(IID_IAMTimelineComp, &comp))) return E_FAIL;
  if (FAILED(hr = AddVideoTrack(comp.get()))) return hr;

  if (FAILED(hr = CreateNode(timeline_.get(), TIMELINE_MAJOR_TYPE_COMPOSITE, &comp_node))) return hr;
  if (FAILED(audio.As(IID_IAMTimelineComp, &group_comp))) return E_FAIL;
  if (FAILED(hr = group_comp->VTrackInsBefore(comp_node.get(), -1))) return hr;
  if (FAILED(comp_node.As(IID_IAMTimelineComp, &comp))) return E_FAIL;
  if (!music_.empty() && FAILED(hr = AddAudioTrack(comp.get()))) return hr;

  hr = CoCreateInstance(CLSID_RenderEngine, nullptr, CLSCTX_INPROC_SERVER, IID_IRenderEngine,
                        engine_.put_void());
  if (FAILED(hr)) return hr;
  if (FAILED(hr = engine_->SetTimelineObject(timeline_.get()))) return hr;
  if (FAILED(hr = engine_->SetRenderRange(0, total_))) return hr;
  if (FAILED(hr = engine_->ConnectFrontEnd())) return hr;
  return S_OK;
}

void CSlideShowSrcDev::EditSlideProperties(int index) {
  if (index < 0 || index >= static_cast<int>(slides_.size()) || !properties_dialog) return;
  properties_dialog(slides_[static_cast<size_t>(index)]);
}

bool CSlideShowSrcDev::ShowPreview() {
  if (FAILED(BuildTimeline())) return false;
  engine_->RenderOutputPins();
  ComPtr<IGraphBuilder> graph;
  if (FAILED(engine_->GetFilterGraph(graph.put()))) return false;
  if (preview_dialog) preview_dialog(graph.get());
  return true;
}

bool CSlideShowSrcDev::CreateTasks(std::vector<ITask*>& tasks, CTargetDevice* target,
                                   const std::vector<CString>*) {
  if (FAILED(BuildTimeline())) return false;
  ComPtr<IGraphBuilder> graph;
  if (FAILED(engine_->GetFilterGraph(graph.put()))) return false;
  tasks.push_back(
      new CTranscodeTask(this, target, LoadString(IDS_SLIDE_SHOW), CString(), false, graph.get()));
  return true;
}

HRESULT CSlideShowSrcDev::BuildVideoGraph(CTargetDevice*, CTranscodeTask* task) {
  IGraphBuilder* graph = task->GetGraph();
  if (!graph || !engine_) return E_FAIL;
  ComPtr<IPin> video_out, audio_out, video_in, audio_in;
  HRESULT hr = engine_->GetGroupOutputPin(0, video_out.put());
  if (SUCCEEDED(hr)) hr = engine_->GetGroupOutputPin(1, audio_out.put());
  if (FAILED(hr)) return hr;
  if (FAILED(task->GetVideoInputPin(video_in.put())) || !video_in) return E_FAIL;
  if (FAILED(task->GetAudioInputPin(audio_in.put())) || !audio_in) return E_FAIL;
  if (FAILED(hr = graph->Connect(audio_out.get(), audio_in.get()))) return hr;
  return graph->Connect(video_out.get(), video_in.get());
}

}  // namespace sandrel
