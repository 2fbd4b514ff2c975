// The targets on removable drives and phones: the netbook (a USB stick with the player beside the
// converted files), the cell phone (3GP into a folder the user browses to) and the portable
// console (found by its "PSP" folder on a removable drive).
#pragma once

#include <sandrel/device.h>

#include <vector>

namespace sandrel {

class CTargetHandler;

// Appends "X:\" for every removable drive from D to Z, in order.
void ListRemovableDrives(std::vector<CString>& roots);

// The root ("F:\\") of the first removable drive from D on that holds a "PSP" folder, else empty.
CString FindConsoleRoot();

// Whether the drive root ("F:\\") holds a "PSP" folder: the console's drive, which is the
// console's and never a stick's.
bool IsConsoleDrive(const CString& root);

// The removable drives that no other device claims (no console), as ListRemovableDrives gives them.
void ListStickDrives(std::vector<CString>& roots);

// The folder a target writes to, as its page window last showed it (empty until one did).
class CTargetFolderPage : public CDevicePage {
 public:
  const CString& GetTargetFolder() const { return folder_; }
  void SetTargetFolder(const CString& folder) { folder_ = folder; }

 private:
  CString folder_;
};

// The videos of a connected console: its VIDEO folder, transferred like files of the computer.
class CSonyPSPSrcDev : public CSourceDevice {
 public:
  static const GUID kId;

  explicit CSonyPSPSrcDev(CKestrinDoc* doc);

  bool IsAvailable() override { return found_; }
  void OnUpdate(LPARAM hint, void* object) override;
  void FindConsole();
  const CString& GetVideoFolder() const { return video_folder_; }
  CFolderPage* GetFolderPage() const { return static_cast<CFolderPage*>(page_); }

 private:
  CString video_folder_;
  bool found_ = false;
};

class CNetbookTgtDev : public CTargetDevice {
 public:
  static const GUID kId;

  explicit CNetbookTgtDev(CKestrinDoc* doc);
  ~CNetbookTgtDev() override;

  bool IsAvailable() override;
  HRESULT BuildGraph(CSourceDevice* source, CTranscodeTask* task) override;
  HRESULT CompleteGraph(CSourceDevice* source, CTranscodeTask* task) override;

  // Puts the player and its decoders beside the converted files; files already there stay as
  // they are. Each file arrives under a temporary name first, so a cut copy leaves nothing
  // behind. False when a file could not be copied (the user was warned).
  bool CopyPlayerFiles();
  // The drive root the page chose, else the first stick (ListStickDrives); empty without one, and
  // empty when the chosen drive has since been recognised as a console.
  CString GetTargetFolder() const;
  CTargetHandler* GetSelectedHandler() const { return selected_; }
  const std::vector<CTargetHandler*>& GetHandlers() const { return handlers_; }
  CTargetFolderPage* GetFolderPage() const { return static_cast<CTargetFolderPage*>(page_); }
  // The folder the player files are taken from (the running program's by default).
  void SetProgramFolder(const CString& folder) { program_folder_ = folder; }

 private:
  std::vector<CTargetHandler*> handlers_;  // owned
  CTargetHandler* selected_ = nullptr;
  CString program_folder_;
};

class CCellPhoneTgtDev : public CTargetDevice {
 public:
  static const GUID kId;

  explicit CCellPhoneTgtDev(CKestrinDoc* doc);
  ~CCellPhoneTgtDev() override;

  HRESULT BuildGraph(CSourceDevice* source, CTranscodeTask* task) override;
  HRESULT CompleteGraph(CSourceDevice* source, CTranscodeTask* task) override;

  // The folder and profile of the last run: a stored folder that no longer exists gives the
  // desktop, none at all My Videos.
  CString GetStoredFolder() const;
  int GetStoredProfile() const;
  void StoreSettings(const CString& folder, int profile);
  // The folder the page shows, else the stored one.
  CString GetTargetFolder() const;
  CTargetHandler* GetHandler() const { return handler_; }
  CTargetFolderPage* GetFolderPage() const { return static_cast<CTargetFolderPage*>(page_); }

 private:
  CTargetHandler* handler_;  // owned
};

class CSonyPSPTgtDev : public CTargetDevice {
 public:
  static const GUID kId;

  explicit CSonyPSPTgtDev(CKestrinDoc* doc);
  ~CSonyPSPTgtDev() override;

  bool IsAvailable() override { return found_; }
  void OnUpdate(LPARAM hint, void* object) override;
  HRESULT BuildGraph(CSourceDevice* source, CTranscodeTask* task) override;
  HRESULT CompleteGraph(CSourceDevice* source, CTranscodeTask* task) override;

  // The first removable drive from D on with a "PSP" folder.
  void FindConsole();
  const CString& GetVideoFolder() const { return video_folder_; }
  const CString& GetMusicFolder() const { return music_folder_; }

 private:
  CTargetHandler* HandlerFor(CTranscodeTask* task) const;

  CTargetHandler* video_;  // owned
  CTargetHandler* audio_;  // owned
  CString video_folder_;
  CString music_folder_;
  bool found_ = false;
};

}  // namespace sandrel
