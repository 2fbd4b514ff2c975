/*
 * Starts the program: reads the command line and the registry settings, prepares COM and the
 * decoder choice, and then either converts files without a window or opens the main one. Run calls
 * InitInstance, whose false result means the work is over and exit_code_ holds the answer; only a
 * true result leads to the main window. CRegistry holds one open key under the current user, while
 * the profile functions open and close a key for each call.
 */
#include <sandrel/kestrin_app.h>

#include <sandrel/kestrin_doc.h>
#include <win32/module.h>
#include <win32/path.h>
#include <win32/registry.h>
#include <win32/strings.h>

#include <cstring>
#include <vector>

#include "outside_ids.h"

namespace sandrel {

// ---- command line ----

void CExCommandLineInfo::ParseParam(const CString& param, bool is_switch, bool) {
  if (is_switch) {
    // The name starts 7 characters after the match, the length of "sendto=": sendto=iPod gives
    // iPod. The match is case-sensitive, and a later switch replaces the target of an earlier one.
    size_t at = param.find(u"sendto=");
    if (at != CString::npos) {
      send_to = param.substr(at + 7);
      return;
    }
    if (IsHelpWord(param)) help = true;
    // Other switches (the class library's shell commands) mean nothing without windows.
    return;
  }
  files.push_back(param);
  if (first_file.empty()) first_file = param;
}

// ParseCommandLine has taken one dash off already, so --help arrives as -help and loses the second
// here; /? arrives as a bare question mark.
bool CExCommandLineInfo::IsHelpWord(const CString& word) {
  CString w = word;
  while (!w.empty() && w[0] == u'-') w.erase(0, 1);
  for (char16_t& c : w)
    if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c - u'A' + u'a');
  return w == u"help" || w == u"h" || w == u"?";
}

namespace {

// The class library's own switches; any other word after a slash is a path (paths begin with a
// slash here), whether the file exists or not.
bool IsSlashSwitch(const CString& word) {
  // The word comes without its slash: home/a.avi matches nothing, so the caller keeps /home/a.avi
  // as a file, while HELP is folded to help and matches.
  if (word.find(u"sendto=") != CString::npos) return true;
  CString w = word;
  for (char16_t& c : w)
    if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c - u'A' + u'a');
  for (const char16_t* known : {u"help", u"?", u"h", u"p", u"pt", u"dde", u"automation", u"embedding",
                                u"register", u"regserver", u"unregister", u"unregserver"})
    if (w == known) return true;
  return false;
}

}  // namespace

void CExCommandLineInfo::ParseCommandLine(const std::vector<CString>& args) {
  for (size_t i = 0; i < args.size(); ++i) {
    const CString& a = args[i];
    // A lone dash or slash is too short to be a switch and goes on as a file name.
    bool is_switch = false;
    if (a.size() > 1 && a[0] == u'-')
      is_switch = true;
    else if (a.size() > 1 && a[0] == u'/')
      is_switch = IsSlashSwitch(a.substr(1));
    ParseParam(is_switch ? a.substr(1) : a, is_switch, i + 1 == args.size());
  }
}

// Parses into a throwaway object, so the question can be answered without COM or an application
// object.
bool CExCommandLineInfo::AsksForHelp(const std::vector<CString>& args) {
  CExCommandLineInfo cmd;
  cmd.ParseCommandLine(args);
  return cmd.help;
}

// ---- registry ----

CRegistry::~CRegistry() { Close(); }

void CRegistry::Close() {
  if (key_) RegCloseKey(key_);
  key_ = nullptr;
}

LONG CRegistry::Open(const CString& subkey, bool read_only) {
  // The member is about to be overwritten, so a key still open from an earlier call would leak. A
  // missing key is then created, even for reading.
  Close();
  return RegCreateKeyExW(HKEY_CURRENT_USER, subkey.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                         read_only ? KEY_READ : KEY_ALL_ACCESS, nullptr, &key_, nullptr);
}

CString CRegistry::GetString(const CString& name, const CString& default_value) {
  if (!key_) return default_value;
  DWORD type = 0;
  DWORD size = 16384;
  // One character more than the query is told about. A value above 16384 bytes fails the query and
  // gives the default, just as a missing one or another type does.
  std::vector<BYTE> data(size + sizeof(WCHAR));
  if (RegQueryValueExW(key_, name.c_str(), nullptr, &type, data.data(), &size) != 0 || type != REG_SZ)
    return default_value;
  // The stored size usually counts the terminator: PAL takes 8 bytes, becomes 4 characters and
  // ends as 3 after the loop.
  CString text(reinterpret_cast<const WCHAR*>(data.data()), size / sizeof(WCHAR));
  while (!text.empty() && text.back() == 0) text.pop_back();
  return text;
}

void CRegistry::SetString(const CString& name, const CString& text) {
  if (!key_) return;
  // The registry wants the size in bytes with the terminator, so PAL is written as (3 + 1) * 2 =
  // 8.
  RegSetValueExW(key_, name.c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                 static_cast<DWORD>((text.size() + 1) * sizeof(WCHAR)));
}

// ---- profile ----

namespace {

CString SectionKey(const CString& section) { return CString(CKestrinApp::kProfileKey) + u"\\" + section; }

}  // namespace

int CKestrinApp::GetProfileInt(const CString& section, const CString& entry, int default_value) {
  HKEY key = nullptr;
  // Opening instead of creating means that asking for a setting leaves no empty key behind.
  if (RegOpenKeyExW(HKEY_CURRENT_USER, SectionKey(section).c_str(), 0, KEY_READ, &key) != 0)
    return default_value;
  DWORD type = 0, value = 0, size = sizeof(value);
  LONG r = RegQueryValueExW(key, entry.c_str(), nullptr, &type, reinterpret_cast<BYTE*>(&value), &size);
  RegCloseKey(key);
  return r == 0 && type == REG_DWORD ? static_cast<int>(value) : default_value;
}

void CKestrinApp::WriteProfileInt(const CString& section, const CString& entry, int value) {
  HKEY key = nullptr;
  if (RegCreateKeyExW(HKEY_CURRENT_USER, SectionKey(section).c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                      KEY_ALL_ACCESS, nullptr, &key, nullptr) != 0)
    return;
  // A negative value survives the trip: -1 is stored as 0xFFFFFFFF, and the cast in GetProfileInt
  // turns it back.
  DWORD v = static_cast<DWORD>(value);
  RegSetValueExW(key, entry.c_str(), 0, REG_DWORD, reinterpret_cast<const BYTE*>(&v), sizeof(v));
  RegCloseKey(key);
}

CString CKestrinApp::GetProfileString(const CString& section, const CString& entry,
                                      const CString& default_value) {
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_CURRENT_USER, SectionKey(section).c_str(), 0, KEY_READ, &key) != 0)
    return default_value;
  DWORD type = 0, size = 0;
  CString text = default_value;
  // The first query, without a buffer, only fetches type and size, so there is no fixed limit as
  // in CRegistry::GetString. If the second fails, for instance because the value has grown
  // meanwhile, the default stands.
  if (RegQueryValueExW(key, entry.c_str(), nullptr, &type, nullptr, &size) == 0 && type == REG_SZ) {
    std::vector<BYTE> data(size + sizeof(WCHAR));
    if (RegQueryValueExW(key, entry.c_str(), nullptr, &type, data.data(), &size) == 0) {
      text.assign(reinterpret_cast<const WCHAR*>(data.data()), size / sizeof(WCHAR));
      while (!text.empty() && text.back() == 0) text.pop_back();
    }
  }
  RegCloseKey(key);
  return text;
}

void CKestrinApp::WriteProfileString(const CString& section, const CString& entry, const CString& value) {
  CRegistry reg;
  if (reg.Open(SectionKey(section), false) == 0) reg.SetString(entry, value);
}

CString CKestrinApp::GetVideoSystem() { return GetProfileString(u"Devices", u"Video System", u"PAL"); }

// ---- messages ----

void ShowErrorMessage(IUiServices& ui, const CString& text, bool modal) {
  const CString shown = ReplaceAppName(text);
  if (modal)
    ui.MessageBox(shown, MB_OK | MB_ICONERROR);
  else
    ui.ShowErrorDialog(shown);
}

void ShowTransferError(IUiServices& ui, const CString& detail) {
  CString text = LoadString(IDS_TRANSFER_ERROR);
  if (!detail.empty()) text += u"\n" + detail;
  ShowErrorMessage(ui, text, false);
}

// ---- application ----

CKestrinApp::CKestrinApp(IUiServices& ui, IPowerService& power) : ui_(ui), power_(power) {}

CKestrinApp::~CKestrinApp() {
  // The interface has to be released while COM is still up. com_ready_ is set only after a
  // successful CoInitializeEx, which CoUninitialize must match.
  plugin_control_.reset();
  if (com_ready_) CoUninitialize();
}

CString CKestrinApp::OwnFileName() {
  WCHAR path[4096] = {};
  GetModuleFileNameW(nullptr, path, 4096);
  CString full(path);
  size_t sep = full.find_last_of(u"\\/");
  return sep == CString::npos ? full : full.substr(sep + 1);
}

void CKestrinApp::SetPreferredDecoders() {
  ComPtr<IAMPluginControl> control;
  if (FAILED(CoCreateInstance(CLSID_PluginControl, nullptr, CLSCTX_INPROC_SERVER, IID_IAMPluginControl,
                              control.put_void())) ||
      !control)
    return;
  plugin_control_ = control.get();
  const GUID mpeg2[] = {MEDIASUBTYPE_MPEG1Video, MEDIASUBTYPE_MPEG2_VIDEO, MEDIASUBTYPE_MPEG1Packet,
                        MEDIASUBTYPE_MMES};
  for (const GUID& s : mpeg2) control->SetPreferredClsid(s, &CLSID_OutsideMpeg2Decoder);
  const char* mpeg4[] = {"dx50", "divx", "DIVX", "xvid", "mp4v", "mp4s", "H263"};
  // Upper and lower case make different subtypes, so divx and DIVX each need an entry.
  for (const char* c : mpeg4)
    control->SetPreferredClsid(FourCCGuid(c[0], c[1], c[2], c[3]), &CLSID_Mpeg4Decoder);
  // "H264" twice, as the list has always had it.
  const char* avc[] = {"H264", "AVC1", "avc1", "VSSH", "H264", "X264"};
  for (const char* c : avc)
    control->SetPreferredClsid(FourCCGuid(c[0], c[1], c[2], c[3]), &CLSID_OutsideAvcDecoder);
}

void CKestrinApp::AddToDecoderPackExclusions() {
  CRegistry reg;
  if (reg.Open(kDecoderPackKey, false) != 0) return;
  CString list = reg.GetString(u"blacklist", u"");
  // Only a list that has content and lacks the program's own name is extended: with b.exe running,
  // "a.exe;" becomes "a.exe;b.exe;".
  if (list.empty()) return;
  const CString own = OwnFileName();
  if (list.find(own) != CString::npos) return;
  reg.SetString(u"blacklist", list + own + u";");
}

bool CKestrinApp::InitInstance(const std::vector<CString>& args) {
  // COM comes first because SetPreferredDecoders creates an object with it.
  if (FAILED(CoInitializeEx(nullptr, COINIT_MULTITHREADED))) {
    ui_.MessageBox(LoadString(IDS_OLE_INIT_FAILED), MB_OK | MB_ICONERROR);
    exit_code_ = 1;
    return false;
  }
  com_ready_ = true;
  SetPreferredDecoders();
  AddToDecoderPackExclusions();

  CExCommandLineInfo cmd;
  cmd.ParseCommandLine(args);
  if (cmd.help) {
    ui_.MessageBox(Usage(), MB_OK | MB_ICONINFORMATION);
    exit_code_ = 0;
    return false;
  }

  update_check_flag_ = GetProfileInt(u"General", u"UpdateCheck", 1);
  if (update_check_flag_) {
    // The hook is optional; a true result ends the program here with status 0.
    if (update_check && update_check(*this)) {
      exit_code_ = 0;
      return false;
    }
    // Read again so that a change made to the setting during the check counts.
    update_check_flag_ = GetProfileInt(u"General", u"UpdateCheck", 1);
  }

  if (!cmd.send_to.empty()) {
    // The document lives only in this block, so its tasks and devices are gone before the
    // destructor of the application closes COM.
    CKestrinDoc doc(ui_, power_);
    if (cmd.files.empty()) {
      // Nothing would be transferred, and nothing would say so.
      ui_.MessageBox(
          Format(u"No file to send to %s: name the files after the switch.\n%s", {cmd.send_to, UsageLine()}),
          MB_OK | MB_ICONERROR);
      exit_code_ = 1;
    } else if (!doc.SendTo(cmd.send_to, cmd.files)) {
      // Message 280, and which names would have been found.
      CString names;
      // Each name after the first closes the quote before it, and the message adds the last one:
      // two targets give "A", "B".
      for (const CString& name : doc.GetTargetNames()) names += (names.empty() ? u"\"" : u"\", \"") + name;
      ui_.MessageBox(
          Format(LoadString(IDS_SEND_TO_FAILED), {cmd.send_to}) + u"\nThe targets are: " + names + u"\".",
          MB_OK | MB_ICONERROR);
      exit_code_ = 1;
    } else {
      // Anything named that did not arrive at the target fails the whole send-to.
      exit_code_ = doc.GetFailedCount() > 0 ? 1 : 0;
    }
    return false;
  }
  return true;
}

CString CKestrinApp::UsageLine() {
  return Format(u"usage: %s [\"/sendto=TARGET\" FILE...]", {LoadString(IDS_APP_NAME)});
}

CString CKestrinApp::Usage() {
  const CString target = LoadString(IDS_MY_COMPUTER);
  return UsageLine() + u"\n\n" +
         Format(
             u"Without arguments the main window opens (a display is needed).\n"
             u"\"/sendto=TARGET\" FILE... (or \"-sendto=TARGET\") converts the files for the target without\n"
             u"the main window; the target name is written as the program shows it, here \"%s\",\n"
             u"which writes the files to the desktop in its first format.\n"
             u"--help, -h, /?: this text.\n\n"
             u"Exit status: 0 every file arrived; 1 a file, the target or the command line failed;\n"
             u"2 no display for the main window.",
             {target});
}

int CKestrinApp::Run(const std::vector<CString>& args) {
  if (!InitInstance(args)) return exit_code_;
  const int windows = ui_.RunMainWindow(*this);
  // A negative result means that there is no display for the window; anything else is already the
  // exit status.
  if (windows >= 0) return windows;
  // Without a display only the send-to path runs.
  ui_.MessageBox(Format(u"%s: no display for the main window; send files with \"/sendto=%s\" FILE...",
                        {LoadString(IDS_APP_NAME), LoadString(IDS_MY_COMPUTER)}),
                 MB_OK | MB_ICONWARNING);
  return 2;
}

}  // namespace sandrel
