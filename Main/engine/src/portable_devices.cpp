/*
 * Finds portable consoles and USB sticks among the removable drives and provides them, with the
 * cell phone, as devices that conversions read from or write to. A target's BuildGraph names the
 * output file, lets a format handler add its encoders and gives their input pins to the task;
 * CompleteGraph comes after the source has been connected and adds the multiplexer and writer. The
 * handler keeps the encoders between the two calls, so both must use the same one. Drive arrival
 * and removal make the console devices search again.
 */
#include <sandrel/portable_devices.h>

#include <dshow/result_reason.h>
#include <sandrel/format_handlers.h>
#include <sandrel/kestrin_app.h>
#include <sandrel/kestrin_doc.h>
#include <sandrel/mpeg4_handlers.h>
#include <sandrel/task.h>
#include <sandrel/ui_services.h>
#include <win32/drives.h>
#include <win32/file.h>
#include <win32/known_folders.h>
#include <win32/module.h>
#include <win32/path.h>
#include <win32/strings.h>

namespace sandrel {

// {C58E9DC5-BAAA-4DB3-99BC-9B764E1C9AF1}
const GUID CSonyPSPSrcDev::kId = {
    0xC58E9DC5, 0xBAAA, 0x4DB3, {0x99, 0xBC, 0x9B, 0x76, 0x4E, 0x1C, 0x9A, 0xF1}};
// {0E94312A-5B2A-4226-80FD-773843C159B0}
const GUID CNetbookTgtDev::kId = {
    0x0E94312A, 0x5B2A, 0x4226, {0x80, 0xFD, 0x77, 0x38, 0x43, 0xC1, 0x59, 0xB0}};
// {DB3C1B2A-77FD-4D2C-88F8-68A3F3D3FE8E}
const GUID CCellPhoneTgtDev::kId = {
    0xDB3C1B2A, 0x77FD, 0x4D2C, {0x88, 0xF8, 0x68, 0xA3, 0xF3, 0xD3, 0xFE, 0x8E}};
// {8BDC3001-5C12-4264-B316-08A7BE17F775}
const GUID CSonyPSPTgtDev::kId = {
    0x8BDC3001, 0x5C12, 0x4264, {0xB3, 0x16, 0x08, 0xA7, 0xBE, 0x17, 0xF7, 0x75}};

namespace {

constexpr UINT kNetbookBitmap = 399, kCellPhoneBitmap = 320, kConsoleBitmap = 340;
// The MPEG-4 handler's "Optimized for Netbooks" and "Sony PSP" rows.
constexpr UINT kNetbookProfile = 10009;
// A position in the MPEG-4 handler's table, the 320 x 240 row with id 10002. The netbook constant
// above is a string id, so only this one depends on the order of the rows.
constexpr int kConsoleProfile = 1;

// The player and the decoders it registers from its "Codecs" folder, by their names in the
// program's folder and on the stick.
const char16_t* const kPlayerFiles[] = {u"Parvane",
                                        u"Codecs/mp4_demux_filter.ax",
                                        u"Codecs/avc_decoder_filter.ax",
                                        u"Codecs/avc_decoder.dll",
                                        u"Codecs/aac_decoder_filter.ax",
                                        u"Codecs/aac_decoder.dll"};

// Creates the folder if it does not exist yet and gives an empty string on failure.
CString KnownFolder(int csidl) {
  WCHAR path[MAX_PATH] = {};
  if (FAILED(SHGetFolderPathW(nullptr, csidl | CSIDL_FLAG_CREATE, nullptr, SHGFP_TYPE_CURRENT, path)))
    return {};
  return path;
}

// Keeps the last separator: "C:\App\x.exe" gives "C:\App\". If the name cannot be read, the zeroed
// buffer leads to an empty result.
CString ProgramFolder() {
  WCHAR path[4096] = {};
  GetModuleFileNameW(nullptr, path, 4096);
  CString full(path);
  size_t sep = full.find_last_of(u"\\/");
  return sep == CString::npos ? CString() : full.substr(0, sep + 1);
}

// An empty folder stays empty, since a separator added to it would turn "no folder" into a root
// path.
CString WithSeparator(const CString& folder) {
  if (folder.empty() || win32::is_separator(folder.back())) return folder;
  return folder + u"\\";
}

// The standard encoding part with one handler: output named in the folder, encoders added.
HRESULT AddHandlerEncoders(CTargetHandler* handler, const CString& folder, CTranscodeTask* task) {
  // The writers open what they are given as it is, so a drive letter becomes its folder here.
  const CString native = win32::utf8_to_utf16(win32::native_path(folder));
  const CString path = CTargetDevice::MakeOutputPath(native, task, handler->GetFileExtension());
  task->SetOutputFile(path);
  // The letter is read from folder, because native no longer has it. "E:\VIDEO" sets the drive
  // "E:\"; a folder without a letter sets none.
  if (const char letter = win32::drive_letter_of(win32::utf16_to_utf8(folder)))
    task->SetOutputDrive(CString{static_cast<char16_t>(letter), u':', u'\\'});
  IGraphBuilder* graph = task->GetGraph();
  if (!graph) return E_FAIL;
  ComPtr<IPin> video_in, audio_in;
  // The handler gets the path that the task gives out, not the local one, so SetOutputFile has to
  // come before this call.
  HRESULT hr = handler->AddEncoders(task->GetWritePath(), graph, video_in.put(), audio_in.put());
  if (FAILED(hr)) return hr;
  task->SetInputPins(video_in.get(), audio_in.get());
  return S_OK;
}

// To be called only after the source has been connected: the MPEG-2 and MPEG-4 handlers look at
// their encoders' inputs to see which streams exist. The time grabber goes in only if the
// handler's part succeeded.
HRESULT AddHandlerMultiplexer(CTargetHandler* handler, CTranscodeTask* task) {
  HRESULT hr = handler->AddMultiplexer();
  if (FAILED(hr)) return hr;
  return task->InsertTimeGrabber();
}

}  // namespace

// Appends roots such as "E:\" in the order of the letters; A, B and C are not looked at. The
// closing backslash matters, because callers add folder names straight to the root.
void ListRemovableDrives(std::vector<CString>& roots) {
  for (char16_t letter = u'D'; letter <= u'Z'; ++letter) {
    const char16_t root[] = {letter, u':', u'\\', 0};
    if (GetDriveTypeW(reinterpret_cast<LPCWSTR>(root)) == DRIVE_REMOVABLE) roots.push_back(root);
  }
}

// A console is recognised by a PSP folder directly under the given path. An empty root gives
// false, so the search never falls back to "\PSP".
bool IsConsoleDrive(const CString& root) {
  return !root.empty() && PathIsDirectoryW(reinterpret_cast<LPCWSTR>((WithSeparator(root) + u"PSP").c_str()));
}

// With several consoles the one with the lowest drive letter is taken; without any the result is
// empty.
CString FindConsoleRoot() {
  std::vector<CString> roots;
  ListRemovableDrives(roots);
  for (const CString& root : roots)
    if (IsConsoleDrive(root)) return root;
  return {};
}

// Leaves consoles out, so the netbook device neither counts one as a stick nor picks it by itself.
void ListStickDrives(std::vector<CString>& roots) {
  std::vector<CString> removable;
  ListRemovableDrives(removable);
  for (const CString& root : removable)
    if (!IsConsoleDrive(root)) roots.push_back(root);
}

// ---- console source ----

CSonyPSPSrcDev::CSonyPSPSrcDev(CKestrinDoc* doc) : CSourceDevice(doc) {
  name_ = LoadString(IDS_SONY_PSP);
  bitmap_id_ = kConsoleBitmap;
  id_ = kId;
  page_ = new CFolderPage();
  FindConsole();
}

// Sets both the flag and the folder; found_ alone tells whether video_folder_ belongs to a console
// that is present.
void CSonyPSPSrcDev::FindConsole() {
  const CString root = FindConsoleRoot();
  found_ = !root.empty();
  // Without a console the folder keeps its last value.
  if (found_) video_folder_ = root + u"VIDEO";
}

void CSonyPSPSrcDev::OnUpdate(LPARAM hint, void* object) {
  CSourceDevice::OnUpdate(hint, object);
  // A removal starts a search too, because another console may still be plugged in.
  if (hint == HINT_DEVICE_ARRIVAL || hint == HINT_DEVICE_REMOVAL) FindConsole();
}

// ---- netbook ----

CNetbookTgtDev::CNetbookTgtDev(CKestrinDoc* doc) : CTargetDevice(doc) {
  name_ = LoadString(IDS_NETBOOK);
  bitmap_id_ = kNetbookBitmap;
  id_ = kId;
  // This list owns the handlers and the destructor deletes them through it; selected_ is only a
  // second pointer to one of them. Position 1 must stay the MPEG-4 handler, since it is picked by
  // index below.
  handlers_ = {new CMPEG2TargetHandler(), new CMPEG4TargetHandler(),     new CFLVTargetHandler(),
               new C3GPTargetHandler(),   new CQuickTimeTargetHandler(), new CAVITargetHandler(),
               new CWMVTargetHandler(),   new CWaveTargetHandler(),      new CM4ATargetHandler()};
  // The player copied beside the files plays MP4 only, so the stick gets MP4 at netbook size.
  selected_ = handlers_[1];
  // The profile is found by its loaded name, so the row, now at position 5, may move within the
  // table. Without a match the handler keeps row 0 from its constructor.
  const auto& profiles = selected_->GetProfiles();
  for (size_t i = 0; i < profiles.size(); ++i)
    if (profiles[i]->name == LoadString(kNetbookProfile)) selected_->SelectProfile(static_cast<int>(i));
  program_folder_ = ProgramFolder();
  page_ = new CTargetFolderPage();
}

CNetbookTgtDev::~CNetbookTgtDev() {
  for (CTargetHandler* h : handlers_) delete h;
}

bool CNetbookTgtDev::IsAvailable() {
  std::vector<CString> roots;
  ListStickDrives(roots);
  return !roots.empty();
}

// The folder on the page comes first, then the stick with the lowest letter. An empty result means
// that there is no usable target: BuildGraph turns it into an error and CopyPlayerFiles copies
// nothing.
CString CNetbookTgtDev::GetTargetFolder() const {
  CString folder = GetFolderPage()->GetTargetFolder();
  if (folder.empty()) {
    std::vector<CString> roots;
    ListStickDrives(roots);
    if (!roots.empty()) folder = roots.front();
  }
  // The player and its decoders never go onto another device's drive.
  if (IsConsoleDrive(folder)) return {};
  return WithSeparator(folder);
}

HRESULT CNetbookTgtDev::BuildGraph(CSourceDevice*, CTranscodeTask* task) {
  const CString folder = GetTargetFolder();
  if (folder.empty()) return HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND);
  return AddHandlerEncoders(selected_, folder, task);
}

HRESULT CNetbookTgtDev::CompleteGraph(CSourceDevice*, CTranscodeTask* task) {
  // The result is not looked at: a failed copy shows its own warning and the conversion goes on.
  // This runs for each task, but files that are already on the stick are skipped.
  CopyPlayerFiles();
  return AddHandlerMultiplexer(selected_, task);
}

bool CNetbookTgtDev::CopyPlayerFiles() {
  const CString target = GetTargetFolder();
  if (target.empty()) return false;
  const CString program = WithSeparator(program_folder_);
  // The result is not needed: the folder usually exists after the first run, and if it cannot be
  // made, the copies into it fail and are reported.
  CreateDirectoryW(reinterpret_cast<LPCWSTR>((target + u"Codecs").c_str()), nullptr);
  CString failed;
  for (const char16_t* name : kPlayerFiles) {
    const CString to = target + name;
    if (CTargetDevice::PathExists(to)) continue;
    // A copy cut short (a full stick, a pulled drive) must not pass for the file on the next run.
    const CString part = to + u".part";
    const CString from = program + name;
    // FALSE lets the copy overwrite a leftover .part file. The move then gives the finished copy
    // its real name, for example "E:\Codecs/aac_decoder.dll.part" to "E:\Codecs/aac_decoder.dll",
    // and with flags 0 it replaces no existing file.
    bool ok =
        CopyFileW(reinterpret_cast<LPCWSTR>(from.c_str()), reinterpret_cast<LPCWSTR>(part.c_str()), FALSE) &&
        MoveFileExW(reinterpret_cast<LPCWSTR>(part.c_str()), reinterpret_cast<LPCWSTR>(to.c_str()), 0);
    if (ok) continue;
    // The error has to be read before DeleteFileW, which can set another one.
    const CString reason = win32::utf8_to_utf16(ResultReason(HRESULT_FROM_WIN32(GetLastError())));
    DeleteFileW(reinterpret_cast<LPCWSTR>(part.c_str()));
    // Only the first failure goes into the message, but the loop still tries the remaining files.
    if (failed.empty()) failed = CString(name) + u" (" + reason + u")";
  }
  if (failed.empty()) return true;
  doc_->Ui().ShowErrorDialog(
      Format(u"Warning: the player could not be copied to %s: %s. The netbook needs "
             u"Parvane and its Codecs folder beside the converted files.",
             {target, failed}));
  return false;
}

// ---- cell phone ----

CCellPhoneTgtDev::CCellPhoneTgtDev(CKestrinDoc* doc) : CTargetDevice(doc), handler_(new C3GPTargetHandler()) {
  // This must come before GetStoredProfile, which uses name_ as the settings section to read from.
  name_ = LoadString(IDS_CELL_PHONE);
  bitmap_id_ = kCellPhoneBitmap;
  id_ = kId;
  page_ = new CTargetFolderPage();
  // The profile the user chose last time is the one converted with, window or not.
  handler_->SelectProfile(GetStoredProfile());
}

CCellPhoneTgtDev::~CCellPhoneTgtDev() { delete handler_; }

// Nothing stored gives the user's video folder, and a stored folder that exists is used as it is.
// One that does not exist is replaced by the desktop for now, while the setting itself stays.
CString CCellPhoneTgtDev::GetStoredFolder() const {
  const CString stored = CKestrinApp::GetProfileString(name_, u"TargetDirectory", u"");
  if (stored.empty()) return KnownFolder(CSIDL_MYVIDEO);
  // The phone is not connected: the desktop, as the shell shows a path it cannot parse.
  if (!PathIsDirectoryW(reinterpret_cast<LPCWSTR>(stored.c_str())))
    return KnownFolder(CSIDL_DESKTOPDIRECTORY);
  return stored;
}

int CCellPhoneTgtDev::GetStoredProfile() const {
  return CKestrinApp::GetProfileInt(name_, u"TargetProfile", 0);
}

// Stored under the loaded device name, so another text for IDS_CELL_PHONE would not find these
// settings again. The profile is kept as a position in the 3GP table, and the constructor passes
// it to SelectProfile.
void CCellPhoneTgtDev::StoreSettings(const CString& folder, int profile) {
  CKestrinApp::WriteProfileString(name_, u"TargetDirectory", folder);
  CKestrinApp::WriteProfileInt(name_, u"TargetProfile", profile);
}

// The folder shown on the page wins; the stored one fills in when the page has none.
CString CCellPhoneTgtDev::GetTargetFolder() const {
  const CString shown = GetFolderPage()->GetTargetFolder();
  return shown.empty() ? GetStoredFolder() : shown;
}

HRESULT CCellPhoneTgtDev::BuildGraph(CSourceDevice*, CTranscodeTask* task) {
  return AddHandlerEncoders(handler_, GetTargetFolder(), task);
}

HRESULT CCellPhoneTgtDev::CompleteGraph(CSourceDevice*, CTranscodeTask* task) {
  return AddHandlerMultiplexer(handler_, task);
}

// ---- portable console ----

CSonyPSPTgtDev::CSonyPSPTgtDev(CKestrinDoc* doc)
    : CTargetDevice(doc), video_(new CMPEG4TargetHandler()), audio_(new CWaveTargetHandler()) {
  name_ = LoadString(IDS_SONY_PSP);
  bitmap_id_ = kConsoleBitmap;
  id_ = kId;
  // Without a second row the handler stays on row 0, which its own constructor selected.
  if (video_->GetProfiles().size() > 1) video_->SelectProfile(kConsoleProfile);
  page_ = new CDevicePage();
  FindConsole();
}

CSonyPSPTgtDev::~CSonyPSPTgtDev() {
  delete video_;
  delete audio_;
}

void CSonyPSPTgtDev::FindConsole() {
  const CString root = FindConsoleRoot();
  found_ = !root.empty();
  // The two folders then keep their last values, so BuildGraph tests found_ before using them.
  if (!found_) return;
  video_folder_ = root + u"VIDEO";
  music_folder_ = root + u"MUSIC";
}

void CSonyPSPTgtDev::OnUpdate(LPARAM hint, void* object) {
  CTargetDevice::OnUpdate(hint, object);
  if (hint == HINT_DEVICE_ARRIVAL || hint == HINT_DEVICE_REMOVAL) FindConsole();
}

// Depends on the task's kind alone, so BuildGraph and CompleteGraph reach the same handler, the
// one that holds this task's encoders.
CTargetHandler* CSonyPSPTgtDev::HandlerFor(CTranscodeTask* task) const {
  return task->IsAudioItem() ? audio_ : video_;
}

HRESULT CSonyPSPTgtDev::BuildGraph(CSourceDevice*, CTranscodeTask* task) {
  // Without a console nothing is added; the source then has no inputs to connect to.
  if (!found_) return S_OK;
  // Sound items go to MUSIC through the wave handler, all others to VIDEO through the MPEG-4
  // handler.
  return AddHandlerEncoders(HandlerFor(task), task->IsAudioItem() ? music_folder_ : video_folder_, task);
}

HRESULT CSonyPSPTgtDev::CompleteGraph(CSourceDevice*, CTranscodeTask* task) {
  // Mirrors BuildGraph: without a console no encoders were added, so there is nothing to multiplex
  // and the call still succeeds.
  if (!found_) return S_OK;
  return AddHandlerMultiplexer(HandlerFor(task), task);
}

}  // namespace sandrel
