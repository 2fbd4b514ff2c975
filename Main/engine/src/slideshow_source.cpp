/*
 * Keeps a list of picture slides and one music file, stores it as XML between sessions, and turns
 * it into a DirectShow Editing Services timeline for preview or transcoding. Loading runs in the
 * constructor and saving in the destructor, and both use the same formatted text to tell whether
 * the show has changed. Preview and task creation first check the files, then rebuild the timeline
 * and render engine from the current slides. The running end time of the pictures, total_, sets
 * the length of the music and the render range, so the picture track has to be built before
 * either. Task creation leaves the engine's outputs open, and BuildVideoGraph later joins them to
 * the task's input pins.
 */
#include <sandrel/slideshow_source.h>

#include <com/bstr.h>
#include <com/memory.h>
#include <dshow/comptr.h>
#include <sandrel/kestrin_doc.h>
#include <sandrel/task.h>
#include <sandrel/tinyxml_safe.h>
#include <sandrel/ui_services.h>
#include <win32/file.h>
#include <win32/known_folders.h>
#include <win32/strings.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

namespace sandrel {

namespace {

// {9F187A1B-D326-4F54-BCFB-5A4AD54C7602}
constexpr GUID kSlideShowSourceId = {
    0x9F187A1B, 0xD326, 0x4F54, {0xBC, 0xFB, 0x5A, 0x4A, 0xD5, 0x4C, 0x76, 0x02}};
constexpr UINT kSlideShowBitmap = 387;
constexpr LONG kWidth = 720, kHeight = 576;

// The group types: 720x576 RGB32 pictures and 48 kHz 16-bit stereo sound.
void MakeFormats(AM_MEDIA_TYPE* video, AM_MEDIA_TYPE* audio) {
  // Four bytes a pixel make 720 * 576 * 4 = 1658880 bytes. The sample size and the bitmap header
  // must both carry this figure, because they describe the same buffer.
  const ULONG image = kWidth * kHeight * 4;
  video->majortype = MEDIATYPE_Video;
  video->subtype = MEDIASUBTYPE_RGB32;
  video->bFixedSizeSamples = TRUE;
  video->bTemporalCompression = FALSE;
  video->lSampleSize = image;
  video->formattype = FORMAT_VideoInfo;
  video->cbFormat = sizeof(VIDEOINFOHEADER);
  // DirectShow expects format blocks to come from the COM task allocator. The caller owns both
  // blocks made here, and the destructor releases them with CoTaskMemFree.
  auto* vih = static_cast<VIDEOINFOHEADER*>(CoTaskMemAlloc(sizeof(VIDEOINFOHEADER)));
  // CoTaskMemAlloc does not clear memory, so the rectangles, bit rate and frame time that are not
  // set below would otherwise hold garbage.
  std::memset(vih, 0, sizeof(VIDEOINFOHEADER));
  vih->bmiHeader.biSize = 40;
  vih->bmiHeader.biWidth = kWidth;
  // A positive height means the rows are stored bottom-up, the usual order for RGB bitmaps.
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
  // The derived fields must agree with each other: 2 channels of 16 bits give a 4-byte block, and
  // 48000 blocks a second give 192000 bytes. Change all of them together.
  wfx->nAvgBytesPerSec = 192000;
  wfx->nBlockAlign = 4;
  wfx->wBitsPerSample = 16;
  audio->pbFormat = reinterpret_cast<BYTE*>(wfx);
}

// UTF-8 is used both for the XML text and for paths handed to the file system, while the slide
// list itself holds UTF-16.
std::string Narrow(const CString& s) { return win32::utf16_to_utf8(s); }

// The new node belongs to no timeline structure until a caller inserts it, so every caller follows
// this with AddGroup, VTrackInsBefore or SrcAdd.
HRESULT CreateNode(IAMTimeline* timeline, TIMELINE_MAJOR_TYPE type, ComPtr<IAMTimelineObj>* node) {
  return timeline->CreateEmptyNode(node->put(), type);
}

// The whole file through one descriptor, so that what is kept aside is the file that was read.
int ReadAll(int fd, std::string* out) {
  // Returns 0 at end of file or the errno of the failed read. Data is appended as it arrives, so
  // after an error the string may hold the first part of the file and must not be parsed.
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) return 0;
    out->append(buf, static_cast<size_t>(n));
  }
}

// Renames the file that was read (when it is still the one at the path) to
// "<path>.corrupt-<time>-<pid>"; the new name, empty when it could not be moved.
std::string KeepAside(const std::string& path, int read_fd) {
  // SaveSlideShow locks the same "<path>.lock" name, so moving a damaged file and replacing it
  // with a new one use one common lock.
  win32::FileLock lock(path + ".lock");
  struct stat now, read;
  // Device and inode together identify a file. If another process has put a new file at the path
  // since the read, that one is not the damaged file, and it must not be moved.
  if (::stat(path.c_str(), &now) != 0 || ::fstat(read_fd, &read) != 0 || now.st_ino != read.st_ino ||
      now.st_dev != read.st_dev)
    return {};
  char stamp[32];
  const time_t t = std::time(nullptr);
  tm utc;
  gmtime_r(&t, &utc);
  std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &utc);
  const std::string base = path + ".corrupt-" + stamp + "-" + std::to_string(getpid());
  // Linked, then unlinked: a name already taken (an earlier file of the same second) is never
  // replaced.
  for (int n = 1; n < 1000; ++n) {
    // The first try uses the plain name, later ones add "-2" up to "-999". After that the function
    // gives up and the file stays where it is.
    std::string aside = n == 1 ? base : base + "-" + std::to_string(n);
    // link fails with EEXIST when the name is taken, whereas rename would silently replace the
    // older copy. The data has a name at every moment, because the old one goes only after the new
    // one exists.
    if (::link(path.c_str(), aside.c_str()) == 0) {
      ::unlink(path.c_str());
      return aside;
    }
    if (errno != EEXIST) {
      // A file system without hard links: a plain rename, to a name that was free a moment ago.
      struct stat taken;
      // lstat is used rather than stat so that a dangling symbolic link also counts as a taken
      // name.
      if (::lstat(aside.c_str(), &taken) == 0 || ::rename(path.c_str(), aside.c_str()) != 0) return {};
      return aside;
    }
  }
  return {};
}

}  // namespace

// The result serves as file content and also as the key that SaveSlideShow compares to detect
// changes, so equal slides and music must give equal text. Anything not written here is neither
// kept nor noticed as a change.
std::string FormatSlideShow(const std::vector<CSlideInfo*>& slides, const CString& music) {
  TiXmlDocument doc;
  doc.LinkEndChild(new TiXmlDeclaration("1.0", "", ""));
  auto* root = new TiXmlElement("slideshow");
  // LinkEndChild hands the element to the document, which deletes it. That is why none of the
  // elements made with new are deleted here.
  doc.LinkEndChild(root);
  for (const CSlideInfo* s : slides) {
    auto* e = new TiXmlElement("slide");
    e->SetAttribute("source", Narrow(s->path).c_str());
    char text[64];
    // Two decimals are kept, so 3.456 is written as "3.46", and an edit too small to alter the
    // rounded text does not count as a change.
    std::snprintf(text, sizeof text, "%.2f", static_cast<double>(s->duration));
    e->SetAttribute("duration", text);
    root->LinkEndChild(e);
  }
  auto* audio = new TiXmlElement("audio");
  audio->SetAttribute("source", Narrow(music).c_str());
  root->LinkEndChild(audio);
  TiXmlPrinter printer;
  doc.Accept(&printer);
  return printer.Str();
}

// Returns false only for text that is not acceptable XML or lacks the root element. Odd slides do
// not fail the whole show.
bool ParseSlideShow(std::string_view text, CSlideShowData* show, std::string* reason) {
  // Cleared before parsing so that a failed parse leaves an empty show, not the contents of an
  // earlier one.
  show->slides.clear();
  show->music.clear();
  TiXmlDocument doc;
  if (!tinyxml_safe_parse(doc, text, TIXML_DEFAULT_ENCODING, reason)) return false;
  TiXmlElement* root = doc.FirstChildElement("slideshow");
  if (!root) {
    if (reason) *reason = "no \"slideshow\" element";
    return false;
  }
  for (TiXmlElement* e = root->FirstChildElement("slide"); e; e = e->NextSiblingElement("slide")) {
    CSlideInfo slide;
    if (const char* source = e->Attribute("source")) slide.path = win32::utf8_to_utf16(source);
    // Without the attribute the slide keeps the default duration of CSlideInfo. atof gives 0 for
    // text that is no number and also accepts "inf" and "nan", which is why AddVideoTrack checks
    // the value again.
    if (const char* duration = e->Attribute("duration"))
      slide.duration = static_cast<float>(std::atof(duration));
    // A slide without a source has nothing to show and is dropped. The others keep their order in
    // the file, which is the order of play.
    if (!slide.path.empty()) show->slides.push_back(std::move(slide));
  }
  if (TiXmlElement* audio = root->FirstChildElement("audio"))
    if (const char* source = audio->Attribute("source")) show->music = win32::utf8_to_utf16(source);
  return true;
}

// An empty result means no problem was found; otherwise the text is the reason shown to the user.
// Symbolic links are followed, so a link to a regular file passes and a folder gives "not a file".
std::string FileProblem(const CString& path) {
  if (path.empty()) return "no file named";
  std::error_code ec;
  const auto status = std::filesystem::status(Narrow(path), ec);
  if (ec) return ec.message();
  if (status.type() == std::filesystem::file_type::not_found) return std::strerror(ENOENT);
  if (status.type() != std::filesystem::file_type::regular) return "not a file";
  return {};
}

CSlideShowSrcDev::CSlideShowSrcDev(CKestrinDoc* doc) : CSourceDevice(doc) {
  name_ = LoadString(IDS_SLIDE_SHOW);
  bitmap_id_ = kSlideShowBitmap;
  id_ = kSlideShowSourceId;
  page_ = new CDevicePage();
  MakeFormats(&video_format_, &audio_format_);
  // The path must be set before the load below and stays in use until the destructor saves to it.
  settings_path_ =
      win32::utf8_to_utf16(win32::known_folder_path(CSIDL_APPDATA) + "/Ubrex Digital Media/SlideShow.xml");
  LoadSlideShow(settings_path_);
}

CSlideShowSrcDev::~CSlideShowSrcDev() {
  // Saving has to come before ClearSlides, because the text is formatted from the slides that are
  // still in the list. An unchanged show returns true without touching the file.
  if (!SaveSlideShow(settings_path_) && doc_)
    doc_->Ui().MessageBox(
        Format(u"The slide show could not be saved to \"%s\" (%s); the file was left as it was.",
               {settings_path_, win32::utf8_to_utf16(save_error_)}),
        MB_OK | MB_ICONERROR);
  CoTaskMemFree(video_format_.pbFormat);
  CoTaskMemFree(audio_format_.pbFormat);
  ClearSlides();
  engine_.reset();
  timeline_.reset();
}

// The list owns its slides, so pointers handed out earlier, such as the one given to
// properties_dialog, are invalid after this.
void CSlideShowSrcDev::ClearSlides() {
  for (CSlideInfo* s : slides_) delete s;
  slides_.clear();
}

void CSlideShowSrcDev::InsertSlide(int index, CSlideInfo* slide) {
  // The new slide goes after the given one: with three slides, index 1 puts it at position 2. An
  // index outside the list, such as -1 or 3, puts it at the front. The list takes ownership of the
  // pointer.
  if (index >= 0 && index < static_cast<int>(slides_.size()))
    slides_.insert(slides_.begin() + index + 1, slide);
  else
    slides_.insert(slides_.begin(), slide);
}

// Adds up all slides in the list, in seconds; an empty show gives 0.
double CSlideShowSrcDev::GetSelectedDuration() {
  double total = 0;
  for (const CSlideInfo* s : slides_) total += s->duration;
  return total;
}

void CSlideShowSrcDev::LoadSlideShow(const CString& path) {
  ClearSlides();
  music_.clear();
  const std::string file = Narrow(path);
  loaded_path_ = path;
  // The baseline is the text of an empty show, set before any early return. If loading stops below
  // and the user adds nothing, the save finds no difference and leaves the disk alone.
  loaded_text_ = FormatSlideShow(slides_, music_);
  keep_file_ = false;
  auto tell = [&](const CString& text) {
    if (doc_) doc_->Ui().ShowErrorDialog(text);
  };
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  // A missing file is the normal first start, so no message is shown and keep_file_ stays false,
  // which lets the first save create the file.
  if (fd < 0 && errno == ENOENT) return;  // no show yet
  std::string text;
  int error = fd < 0 ? errno : ReadAll(fd, &text);
  if (error != 0) {
    if (fd >= 0) ::close(fd);
    // What cannot be read is never written over.
    keep_file_ = true;
    tell(
        Format(u"The slide show \"%s\" cannot be read (%s). It is left as it is and the slide show starts "
               u"empty; changes to it will not be saved.",
               {path, win32::utf8_to_utf16(std::strerror(error))}));
    return;
  }
  CSlideShowData show;
  std::string why;
  if (!ParseSlideShow(text, &show, &why)) {
    // The descriptor is still open here because KeepAside compares it with the file now at the
    // path.
    const std::string aside = KeepAside(file, fd);
    ::close(fd);
    // If the damaged file could not be moved it still occupies the path, so saving there is
    // blocked. Once it has been moved, the path is free and a new show may be saved.
    if (aside.empty()) {
      keep_file_ = true;
      tell(
          Format(u"The slide show \"%s\" is damaged (%s). It is left as it is and the slide show starts "
                 u"empty; changes to it will not be saved.",
                 {path, win32::utf8_to_utf16(why)}));
    } else {
      tell(
          Format(u"The slide show \"%s\" is damaged (%s). It was kept as \"%s\" and the slide show starts "
                 u"empty.",
                 {path, win32::utf8_to_utf16(why), win32::utf8_to_utf16(aside)}));
    }
    return;
  }
  ::close(fd);
  for (CSlideInfo& s : show.slides) slides_.push_back(new CSlideInfo(std::move(s)));
  music_ = std::move(show.music);
  // The baseline comes from the parsed data and not from the raw file. Different spacing or
  // dropped slides therefore do not cause a rewrite as long as the user changes nothing.
  loaded_text_ = FormatSlideShow(slides_, music_);
}

// Returns false with the reason in save_error_, which the destructor shows to the user.
bool CSlideShowSrcDev::SaveSlideShow(const CString& path) {
  save_error_.clear();
  const std::string text = FormatSlideShow(slides_, music_);
  // Both checks concern only the file that was loaded; saving to another path always writes. The
  // comparison comes first, so an unreadable file gives no error when there is nothing to save.
  if (path == loaded_path_) {
    if (loaded_text_ == text) return true;  // unchanged: the file stays as it is
    if (keep_file_) {
      save_error_ = "the file could not be read when the show was loaded, so it is not replaced";
      return false;
    }
  }
  // The maker's folder may not exist yet; without it the show would be lost.
  namespace fs = std::filesystem;
  const fs::path file(Narrow(path));
  std::error_code ec;
  if (file.has_parent_path()) fs::create_directories(file.parent_path(), ec);
  // The lock file lies beside the show file, so the folder has to be made first. Leftover
  // temporary files are removed only once the lock is held.
  win32::FileLock lock(file.string() + ".lock");
  if (!lock.ok()) {
    save_error_ = std::strerror(lock.error());
    return false;
  }
  win32::remove_stale_temps(file.has_parent_path() ? file.parent_path().string() : ".",
                            file.filename().string());
  if (int e = win32::replace_file(file.string(), text)) {
    save_error_ = std::strerror(e);
    return false;
  }
  // A later save with the same content now becomes a no-op. After saving to a different path the
  // baseline stays, so the loaded file is still written when its turn comes.
  if (path == loaded_path_) loaded_text_ = text;
  return true;
}

// Pairs each problem file with its reason, slides first and in playing order. A file used by two
// slides is listed twice. Having no music is allowed and is not reported.
std::vector<std::pair<CString, std::string>> CSlideShowSrcDev::FindMissingFiles() const {
  std::vector<std::pair<CString, std::string>> missing;
  for (const CSlideInfo* s : slides_)
    if (std::string why = FileProblem(s->path); !why.empty()) missing.emplace_back(s->path, why);
  if (!music_.empty())
    if (std::string why = FileProblem(music_); !why.empty()) missing.emplace_back(music_, why);
  return missing;
}

bool CSlideShowSrcDev::CheckFiles() {
  const auto missing = FindMissingFiles();
  if (missing.empty()) return true;
  CString list;
  for (const auto& [file, why] : missing) list += Format(u"\n\"%s\": %s", {file, win32::utf8_to_utf16(why)});
  // Without a document there is nowhere to show the message, but the caller still gets false and
  // stops.
  if (doc_)
    doc_->Ui().MessageBox(u"The slide show cannot be made: these files are missing or cannot be read:" + list,
                          MB_OK | MB_ICONERROR);
  return false;
}

HRESULT CSlideShowSrcDev::AddVideoTrack(IAMTimelineComp* comp) {
  ComPtr<IAMTimelineObj> track;
  HRESULT hr = CreateNode(timeline_.get(), TIMELINE_MAJOR_TYPE_TRACK, &track);
  if (FAILED(hr)) return hr;
  if (FAILED(hr = comp->VTrackInsBefore(track.get(), 0))) return hr;
  ComPtr<IAMTimelineTrack> pictures;
  if (FAILED(track.As(IID_IAMTimelineTrack, &pictures))) return E_FAIL;
  // Each slide starts where the one before it ended, so the track has no gaps. Slides of 5 and 3
  // seconds cover 0 to 50000000 and 50000000 to 80000000, in units of 100 ns.
  REFERENCE_TIME t = 0;
  for (const CSlideInfo* s : slides_) {
    // A duration from a file may be anything; only a time the timeline can hold is converted.
    const double ticks = s->duration * -10000000.0;
    REFERENCE_TIME stop = 0;
    // The limit 9.0e18 lies just under the 64-bit maximum of about 9.22e18, so the cast is
    // defined. The checked subtraction then catches a sum of many slides that would overflow.
    if (!std::isfinite(ticks) || std::fabs(ticks) >= 9.0e18 ||
        __builtin_sub_overflow(t, static_cast<REFERENCE_TIME>(ticks), &stop))
      return E_INVALIDARG;
    ComPtr<IAMTimelineObj> node;
    if (FAILED(hr = CreateNode(timeline_.get(), TIMELINE_MAJOR_TYPE_SOURCE, &node))) return hr;
    ComPtr<IAMTimelineSrc> src;
    if (FAILED(node.As(IID_IAMTimelineSrc, &src))) return E_FAIL;
    if (FAILED(hr = src->SetMediaTimes(t, stop))) return hr;
    if (FAILED(hr = node->SetStartStop(t, stop))) return hr;
    BSTR name = SysAllocString(s->path.c_str());
    hr = src->SetMediaName(name);
    // Freed before the result is tested, so a failure does not leak the string.
    SysFreeString(name);
    if (FAILED(hr)) return hr;
    // Pictures of another shape keep their proportions instead of being stretched to fill the
    // frame.
    if (FAILED(hr = src->SetStretchMode(RESIZEF_PRESERVEASPECTRATIO))) return hr;
    if (FAILED(hr = pictures->SrcAdd(node.get()))) return hr;
    t = stop;
  }
  // AddAudioTrack and SetRenderRange read this, so it is set only after every slide has been
  // added.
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
  // The music runs from 0 to the end of the pictures, so a longer piece is cut off there.
  if (FAILED(hr = src->SetMediaTimes(0, total_))) return hr;
  if (FAILED(hr = node->SetStartStop(0, total_))) return hr;
  BSTR name = SysAllocString(music_.c_str());
  hr = src->SetMediaName(name);
  SysFreeString(name);
  if (FAILED(hr)) return hr;
  return music->SrcAdd(node.get());
}

HRESULT CSlideShowSrcDev::BuildTimeline() {
  // Everything is rebuilt from nothing, so slide edits since the last build are taken in. The old
  // engine goes first because it works on the old timeline.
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
  // The order of AddGroup calls fixes the group numbers: pictures are group 0 and sound is group
  // 1. BuildVideoGraph asks for the output pins by these numbers.
  if (FAILED(hr = timeline_->AddGroup(video.get()))) return hr;
  if (FAILED(hr = CreateNode(timeline_.get(), TIMELINE_MAJOR_TYPE_GROUP, &audio))) return hr;
  if (FAILED(audio.As(IID_IAMTimelineGroup, &audio_group))) return E_FAIL;
  if (FAILED(hr = audio_group->SetMediaType(&audio_format_))) return hr;
  if (FAILED(hr = timeline_->AddGroup(audio.get()))) return hr;

  // Nodes nest as group, composition, track and source. Each composition is inserted into its
  // group before tracks are added to it.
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
  // Without music the sound group keeps an empty composition, so group 1 still exists.
  if (!music_.empty() && FAILED(hr = AddAudioTrack(comp.get()))) return hr;

  hr = CoCreateInstance(CLSID_RenderEngine, nullptr, CLSCTX_INPROC_SERVER, IID_IRenderEngine,
                        engine_.put_void());
  if (FAILED(hr)) return hr;
  // The engine needs its timeline and range before ConnectFrontEnd builds the graph, and the group
  // output pins are available only after that.
  if (FAILED(hr = engine_->SetTimelineObject(timeline_.get()))) return hr;
  if (FAILED(hr = engine_->SetRenderRange(0, total_))) return hr;
  if (FAILED(hr = engine_->ConnectFrontEnd())) return hr;
  return S_OK;
}

void CSlideShowSrcDev::EditSlideProperties(int index) {
  if (index < 0 || index >= static_cast<int>(slides_.size()) || !properties_dialog) return;
  // The dialog gets the slide itself, not a copy. Its edits take effect at once, and the text
  // comparison notices them when saving.
  properties_dialog(slides_[static_cast<size_t>(index)]);
}

bool CSlideShowSrcDev::ShowPreview() {
  if (!CheckFiles() || FAILED(BuildTimeline())) return false;
  // Preview connects the outputs to renderers for playback. CreateTasks leaves this out, because
  // BuildVideoGraph needs the same pins unconnected.
  engine_->RenderOutputPins();
  ComPtr<IGraphBuilder> graph;
  if (FAILED(engine_->GetFilterGraph(graph.put()))) return false;
  if (preview_dialog) preview_dialog(graph.get());
  return true;
}

bool CSlideShowSrcDev::CreateTasks(std::vector<ITask*>& tasks, CTargetDevice* target,
                                   const std::vector<CString>*) {
  if (!CheckFiles() || FAILED(BuildTimeline())) return false;
  ComPtr<IGraphBuilder> graph;
  if (FAILED(engine_->GetFilterGraph(graph.put()))) return false;
  // The task gets the engine's own filter graph, and BuildVideoGraph later adds the connections to
  // it.
  tasks.push_back(
      new CTranscodeTask(this, target, LoadString(IDS_SLIDE_SHOW), CString(), false, graph.get()));
  return true;
}

HRESULT CSlideShowSrcDev::BuildVideoGraph(CTargetDevice*, CTranscodeTask* task) {
  IGraphBuilder* graph = task->GetGraph();
  // The pins come from engine_ and the graph from the task, so both must stem from the same
  // BuildTimeline call; pins can be connected only within their own graph.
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
