// The windowless half of the application: command line, preferred decoders, the decoder pack's
// exclusion list, the registry values under Software\Ubrex Digital Media\Sandrel, and the send-to
// path. The windows start from here once the user interface exists.
#pragma once

#include <dshow/comptr.h>
#include <dshow/strmif.h>
#include <sandrel/cstring.h>
#include <sandrel/ui_services.h>
#include <win32/registry.h>

#include <functional>
#include <vector>

namespace sandrel {

class CKestrinDoc;

class CExCommandLineInfo {
 public:
  // One parameter; a switch arrives without its leading '-' or '/'.
  void ParseParam(const CString& param, bool is_switch, bool is_last);
  // Splits a program's arguments into parameters and switches and parses each. A word after "/"
  // is a switch only when it is one the program knows: otherwise it is a path.
  void ParseCommandLine(const std::vector<CString>& args);
  // "help", "h" or "?" (after the switch character).
  static bool IsHelpWord(const CString& word);
  static bool AsksForHelp(const std::vector<CString>& args);

  bool help = false;
  std::vector<CString> files;
  CString send_to;     // the target name after "sendto=", empty without one
  CString first_file;  // what the class library keeps for its shell command
};

// One registry key under the current user, opened (and created) by Open, closed on destruction.
class CRegistry {
 public:
  CRegistry() = default;
  ~CRegistry();
  CRegistry(const CRegistry&) = delete;
  CRegistry& operator=(const CRegistry&) = delete;
  LONG Open(const CString& subkey, bool read_only);
  void Close();
  // The value's text when it exists and is a string, else the default.
  CString GetString(const CString& name, const CString& default_value);
  void SetString(const CString& name, const CString& text);

 private:
  HKEY key_ = nullptr;
};

class CKestrinApp {
 public:
  // The registry key of the program's settings, below HKEY_CURRENT_USER.
  static constexpr const char16_t* kProfileKey = u"Software\\Ubrex Digital Media\\Sandrel";
  // The outside decoder pack whose exclusion list names this program.
  static constexpr const char16_t* kDecoderPackKey = u"Software\\GNU\\ffdshow";

  CKestrinApp(IUiServices& ui, IPowerService& power);
  ~CKestrinApp();

  // Start-up; returns the process's exit code. Without a send-to target the user-interface
  // services open the windows (RunMainWindow).
  int Run(const std::vector<CString>& args);
  // The start-up steps up to the window; false ends the program with `exit_code`.
  bool InitInstance(const std::vector<CString>& args);
  int ExitCode() const { return exit_code_; }

  void SetPreferredDecoders();
  void AddToDecoderPackExclusions();
  // The program's own file name (after the last separator of its path).
  static CString OwnFileName();

  // Profile values under kProfileKey\section.
  static int GetProfileInt(const CString& section, const CString& entry, int default_value);
  static void WriteProfileInt(const CString& section, const CString& entry, int value);
  // This program's build number (the last word of its version).
  static int GetOwnBuild() { return 1; }
  static CString GetProfileString(const CString& section, const CString& entry, const CString& default_value);
  static void WriteProfileString(const CString& section, const CString& entry, const CString& value);
  // Devices\Video System, "PAL" by default.
  static CString GetVideoSystem();

  // The update check at start-up: true when a newer build is being installed and the program
  // ends. Filled by the windows (the update dialog); none without them.
  std::function<bool(CKestrinApp&)> update_check;

  IUiServices& Ui() const { return ui_; }
  IPowerService& Power() const { return power_; }
  // The application title, string 57344.
  static CString GetAppName() { return LoadString(IDS_APP_NAME); }
  // The command line's help: the usage line, then what the switches do and the exit statuses.
  static CString Usage();
  static CString UsageLine();

 private:
  IUiServices& ui_;
  IPowerService& power_;
  ComPtr<IUnknown> plugin_control_;  // held while the application lives: the preferences apply
  bool com_ready_ = false;
  int exit_code_ = 0;
  int update_check_flag_ = 1;
};

// The text with "§APPNAME§" replaced, in a modal error message box or the non-modal error dialog.
void ShowErrorMessage(IUiServices& ui, const CString& text, bool modal);
// Message 219, not modal, with the line that says what failed (DescribeTransferFailure) below it.
void ShowTransferError(IUiServices& ui, const CString& detail);

}  // namespace sandrel
