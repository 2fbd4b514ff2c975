#include <sandrel/audio_cd_target.h>

#include <sandrel/kestrin_doc.h>
#include <sandrel/task.h>
#include <win32/file.h>
#include <win32/known_folders.h>
#include <win32/path.h>
#include <win32/strings.h>

#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "cd_wave.h"

namespace sandrel {

namespace {
constexpr UINT kAudioCdBitmap = 352;
constexpr int kCdAudioProfile = 1;
}  // namespace

// {089D1B11-EDAC-4743-B026-40E83591E275}
const GUID CAudioCDTgtDev::kId = {
    0x089D1B11, 0xEDAC, 0x4743, {0xB0, 0x26, 0x40, 0xE8, 0x35, 0x91, 0xE2, 0x75}};

CString MakeWorkFolder(const CString& name) {
  WCHAR base[MAX_PATH] = {};
  if (FAILED(SHGetFolderPathW(nullptr, CSIDL_APPDATA | CSIDL_FLAG_CREATE, nullptr, SHGFP_TYPE_CURRENT, base)))
    return CString();
  // Written with the separator every component of a graph takes, the file writers included.
  const CString folder = CString(base) + u"/Ubrex Digital Media/Sandrel/" + name;
  SHCreateDirectoryExW(nullptr, folder.c_str(), nullptr);
  return folder;
}

namespace {
constexpr char16_t kStagingSuffix[] = u".part";
}  // namespace

HRESULT AddStagingEncoders(CTargetHandler& handler, const CString& folder, CTranscodeTask* task) {
  // A name is taken while any file it stands for exists (elementary streams beside it too).
  auto taken = [&handler](const CString& candidate) {
    std::vector<CString> files;
    handler.GetOutputFiles(candidate, files);
    for (const CString& f : files)
      if (CTargetDevice::PathExists(f)) return true;
    return false;
  };
  CString path = CTargetDevice::MakeOutputPath(folder, task, handler.GetFileExtension(), taken);
  std::vector<CString> files;
  handler.GetOutputFiles(path, files);
  const bool one_file = files.size() == 1 && files[0] == path;
  if (one_file) path += Format(u".%d", {static_cast<long long>(getpid())}) + kStagingSuffix;
  task->SetOutputFile(path);
  // Elementary streams beside the name are written under temporary names and take their own.
  if (!one_file) task->SetWrittenFiles(files);
  IGraphBuilder* graph = task->GetGraph();
  if (!graph) return E_FAIL;
  ComPtr<IPin> video_in, audio_in;
  HRESULT hr = handler.AddEncoders(task->GetWritePath(), graph, video_in.put(), audio_in.put());
  if (FAILED(hr)) return hr;
  task->SetInputPins(video_in.get(), audio_in.get());
  return S_OK;
}

HRESULT FinishStaging(CTranscodeTask* task, const CString& folder, const CString& extension) {
  const CString staged = task->GetOutputFile();
  const CString suffix = kStagingSuffix;
  if (staged.size() < suffix.size() ||
      staged.compare(staged.size() - suffix.size(), suffix.size(), suffix) != 0)
    return S_OK;
  const std::string from = win32::native_path(staged);
  // A title of the same name may have been finished since the transfer started.
  for (int attempt = 0; attempt < 1000; ++attempt) {
    const CString name = CTargetDevice::MakeOutputPath(folder, task, extension);
    if (renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, win32::native_path(name).c_str(), RENAME_NOREPLACE) ==
        0) {
      task->SetOutputFile(name);
      return S_OK;
    }
    if (errno != EEXIST) break;
  }
  return E_FAIL;
}

void RemoveStaleStaging(const CString& folder) {
  const std::string native = win32::native_path(folder);
  DIR* d = opendir(native.c_str());
  if (!d) return;
  std::vector<std::string> stale;
  while (dirent* ent = readdir(d)) {
    const std::string name = ent->d_name;
    if (name.size() < 6 || name.compare(name.size() - 5, 5, ".part") != 0) continue;
    // "NAME.EXT.PID.part": the process that wrote it. While the transfer ran, the file was the
    // hidden ".NAME.EXT.PID.TOKEN.part" (a killed one leaves that).
    size_t end = name.size() - 5;
    if (name[0] == '.') {
      const size_t token = name.rfind('.', end - 1);
      if (token == std::string::npos || token == 0) continue;
      end = token;
    }
    const size_t dot = name.rfind('.', end - 1);
    if (dot == std::string::npos) continue;
    char* stop = nullptr;
    const long pid = std::strtol(name.c_str() + dot + 1, &stop, 10);
    if (stop != name.c_str() + end) continue;
    if (pid > 0 && pid != getpid() && kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH)
      stale.push_back(native + "/" + name);
  }
  closedir(d);
  for (const std::string& f : stale) unlink(f.c_str());
}

HRESULT CompleteStagingGraph(CTargetHandler& handler, CTranscodeTask* task) {
  HRESULT hr = handler.AddMultiplexer();
  if (FAILED(hr)) return hr;
  return task->InsertTimeGrabber();
}

CString FormatPlayTime(LONGLONG seconds) {
  return Format(u"%d:%.2d", {static_cast<long long>(seconds / 60), static_cast<long long>(seconds % 60)});
}

void CWorkFolderPage::GetAllFiles(std::vector<CString>& files) {
  if (auto* window = dynamic_cast<IMediaListWindow*>(window_)) return window->GetAllFiles(files);
  const std::string native = win32::native_path(folder_);
  // Masks apart by ';'.
  std::vector<std::string> masks;
  const std::string all = win32::native_path(mask_);
  for (size_t at = 0; at <= all.size();) {
    const size_t end = std::min(all.find(';', at), all.size());
    masks.push_back(all.substr(at, end - at));
    at = end + 1;
  }
  struct Entry {
    std::string name;
    timespec modified;
  };
  std::vector<Entry> entries;
  if (DIR* d = opendir(native.c_str())) {
    while (dirent* ent = readdir(d)) {
      struct stat st {};
      // Hidden names are the unfinished files of a running transfer, never the page's.
      const auto matches = [ent](const std::string& m) {
        return fnmatch(m.c_str(), ent->d_name, FNM_CASEFOLD | FNM_PERIOD) == 0;
      };
      if (std::any_of(masks.begin(), masks.end(), matches) &&
          stat((native + "/" + ent->d_name).c_str(), &st) == 0 && S_ISREG(st.st_mode))
        entries.push_back({ent->d_name, st.st_mtim});
    }
    closedir(d);
  }
  const bool by_date = by_date_;
  std::sort(entries.begin(), entries.end(), [by_date](const Entry& a, const Entry& b) {
    if (by_date && (a.modified.tv_sec != b.modified.tv_sec || a.modified.tv_nsec != b.modified.tv_nsec))
      return a.modified.tv_sec != b.modified.tv_sec ? a.modified.tv_sec < b.modified.tv_sec
                                                    : a.modified.tv_nsec < b.modified.tv_nsec;
    return a.name < b.name;
  });
  for (const Entry& e : entries) files.push_back(folder_ + u"/" + win32::utf8_to_utf16(e.name));
}

CAudioCDTgtDev::CAudioCDTgtDev(CKestrinDoc* doc) : CTargetDevice(doc) {
  name_ = LoadString(IDS_AUDIO_CD);
  bitmap_id_ = kAudioCdBitmap;
  id_ = kId;
  work_folder_ = MakeWorkFolder(u"CD Audio Burning");
  RemoveStaleStaging(work_folder_);
  page_ = new CWorkFolderPage(work_folder_, u"*.wav");
  engine_hr_ =
      CoCreateInstance(CLSID_AudioCdEngine, nullptr, CLSCTX_ALL, IID_IAudioCdEngine, engine_.put_void());
  if (SUCCEEDED(engine_hr_) && !engine_) engine_hr_ = E_NOINTERFACE;
}

CAudioCDTgtDev::~CAudioCDTgtDev() = default;

HRESULT CAudioCDTgtDev::BuildGraph(CSourceDevice*, CTranscodeTask* task) {
  // CD audio whatever profile was current before.
  if (handler_.GetProfiles().size() > 1) handler_.SelectProfile(kCdAudioProfile);
  return AddStagingEncoders(handler_, work_folder_, task);
}

HRESULT CAudioCDTgtDev::CompleteGraph(CSourceDevice*, CTranscodeTask* task) {
  return CompleteStagingGraph(handler_, task);
}

HRESULT CAudioCDTgtDev::FinishTransfer(CTranscodeTask* task) {
  const std::string staged = win32::native_path(task->GetOutputFile());
  std::string reason;
  if (!ConformCdWave(staged, &reason)) {
    // The transfer's failure names the file; a track the burn would refuse never stays.
    unlink(staged.c_str());
    return VFW_E_TYPE_NOT_ACCEPTED;
  }
  return FinishStaging(task, work_folder_, handler_.GetFileExtension());
}

bool CAudioCDTgtDev::GetTitleList(std::vector<CDeviceTitle>& titles) {
  std::vector<CString> files;
  GetTrackPage()->GetAllFiles(files);
  for (const CString& f : files) {
    CDeviceTitle t;
    t.title = ItemNameOf(f);
    struct stat st {};
    const LONGLONG bytes = stat(win32::native_path(f).c_str(), &st) == 0 ? st.st_size : 0;
    const LONGLONG seconds = bytes / kBytesPerSecond;
    t.seconds = static_cast<double>(seconds);
    titles.push_back(t);
  }
  return true;
}

int CAudioCDTgtDev::GetFillLevel() const {
  return static_cast<int>(GetFolderSize(work_folder_ + u"/*.wav") * 1000 / kCapacity);
}

void CAudioCDTgtDev::GetBurnerNames(std::vector<CString>& names) { ReadBurnerNames(engine_.get(), names); }

HRESULT CAudioCDTgtDev::AddTracks() {
  if (!engine_) return engine_hr_;
  std::vector<CString> files;
  GetTrackPage()->GetAllFiles(files);
  // Tracks staged before they were converted on arrival are converted now; one that cannot be
  // leaves the list instead of failing every burn.
  for (const CString& f : files) {
    const std::string native = win32::native_path(f);
    std::string reason;
    if (ConformCdWave(native, &reason)) continue;
    unlink(native.c_str());
    doc_->Ui().MessageBox(Format(u"%s cannot be burned as CD audio (%s); it was taken off the track list.",
                                 {f, win32::utf8_to_utf16(reason)}),
                          MB_OK | MB_ICONERROR);
    return E_ABORT;
  }
  ForEachPath(files, [this](BSTR path) { engine_->AddTrack(path); });
  return engine_->Burn(0);
}

bool CAudioCDTgtDev::Burn() {
  if (!engine_) {
    doc_->Ui().MessageBox(LoadString(IDS_NO_DISC_ENGINE), MB_OK | MB_ICONERROR);
    return false;
  }
  ComPtr<IAudioCdEngine> engine = engine_;
  const HRESULT hr = AddTracks();
  if (hr == E_ABORT) return false;
  if (FAILED(hr)) {
    doc_->Ui().MessageBox(LoadString(IDS_NO_DISC_ENGINE), MB_OK | MB_ICONERROR);
    return false;
  }
  return doc_->Ui().RunBurnProgress(engine.get());
}

}  // namespace sandrel
