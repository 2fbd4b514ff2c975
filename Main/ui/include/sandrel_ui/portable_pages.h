// The pages of the removable-drive and phone targets: the netbook's stick, the cell phone's
// folder with its profile, the console's video folder.
#pragma once

#include <sandrel_ui/device_page.h>
#include <sandrel_ui/pages.h>

class QComboBox;

namespace sandrel {
class CNetbookTgtDev;
class CCellPhoneTgtDev;
class CSonyPSPTgtDev;
class CSonyPSPSrcDev;
class CITunesTgtDev;
}  // namespace sandrel

namespace sandrel::ui {

class CMediaListCtrl;

class CSonyPSPSrcPage : public CDevicePage {
  Q_OBJECT
 public:
  CSonyPSPSrcPage(CKestrinDoc* doc, sandrel::CSonyPSPSrcDev* device, QWidget* parent = nullptr);
  int GetTemplateId() const override { return 356; }
  bool OnInitDialog() override;
  void SetEraseHandler(CEraseHandler* handler) override;
  void OnFirstShow() override;
  void OnUpdate(LPARAM hint, void* object) override;
  void GetSelectedFiles(std::vector<CString>& files) override;
  void ClearSelection() override;
  CMediaListCtrl* List() const { return list_; }
  // The console's video folder, or an empty list without a console.
  void ShowConsoleFolder();

 private:
  sandrel::CSonyPSPSrcDev* device_;
  QList<CExStatic*> labels_;
  CMediaListCtrl* list_;
};

class CNetbookTgtPage : public CDevicePage {
  Q_OBJECT
 public:
  CNetbookTgtPage(CKestrinDoc* doc, sandrel::CNetbookTgtDev* device, QWidget* parent = nullptr);
  int GetTemplateId() const override { return 397; }
  bool OnInitDialog() override;
  void SetEraseHandler(CEraseHandler* handler) override;
  void OnFirstShow() override;
  void OnUpdate(LPARAM hint, void* object) override;

  CFolderCombo* DriveCombo() const { return drives_; }
  QComboBox* ProfileCombo() const { return profile_; }
  CMediaListCtrl* List() const { return list_; }
  // The removable drives again; the first one is shown.
  void FillDriveCombo();
  // The drive combo's report (1000): the chosen drive is listed and becomes the target.
  void OnDriveChanged(int code);
  // The chosen drive's root ("F:\"), empty without a drive.
  QString GetTargetFolder() const;

 private:
  void ShowDrive();
  sandrel::CNetbookTgtDev* device_;
  QList<CExStatic*> labels_;
  CFolderCombo* drives_;
  QComboBox* profile_;
  CMediaListCtrl* list_;
};

class CCellPhoneTgtPage : public CFolderPageBase {
  Q_OBJECT
 public:
  CCellPhoneTgtPage(CKestrinDoc* doc, sandrel::CCellPhoneTgtDev* device, QWidget* parent = nullptr);
  ~CCellPhoneTgtPage() override;
  int GetTemplateId() const override { return 361; }
  bool OnInitDialog() override;
  void SetEraseHandler(CEraseHandler* handler) override;
  void OnFirstShow() override;
  // The page reacts to no hint.
  void OnUpdate(LPARAM, void*) override {}
  QComboBox* ProfileCombo() const { return profile_; }
  QString GetTargetFolder() const;
  // Folder and profile into the registry (when the window goes).
  void StoreSettings();

 protected:
  void FolderShown() override;

 private:
  sandrel::CCellPhoneTgtDev* device_;
  QList<CExStatic*> labels_;
  QComboBox* profile_;
  bool shown_ = false;
};

class CSonyPSPTgtPage : public CDevicePage {
  Q_OBJECT
 public:
  CSonyPSPTgtPage(CKestrinDoc* doc, sandrel::CSonyPSPTgtDev* device, QWidget* parent = nullptr);
  int GetTemplateId() const override { return 327; }
  bool OnInitDialog() override;
  void SetEraseHandler(CEraseHandler* handler) override;
  void OnFirstShow() override;
  void OnUpdate(LPARAM hint, void* object) override;
  CMediaListCtrl* List() const { return list_; }

 private:
  // The console's video folder, or an empty list without a console.
  void ShowVideoFolder();
  sandrel::CSonyPSPTgtDev* device_;
  QList<CExStatic*> labels_;
  CMediaListCtrl* list_;
};

// The iPod's and iPhone's work folder, listed again after every transfer.
class CITunesTgtPage : public CDevicePage {
  Q_OBJECT
 public:
  CITunesTgtPage(CKestrinDoc* doc, sandrel::CITunesTgtDev* device, QWidget* parent = nullptr);
  int GetTemplateId() const override { return 360; }
  bool OnInitDialog() override;
  void SetEraseHandler(CEraseHandler* handler) override;
  void OnFirstShow() override;
  void OnUpdate(LPARAM hint, void* object) override;
  CMediaListCtrl* List() const { return list_; }

 private:
  sandrel::CITunesTgtDev* device_;
  CExStatic* label_;
  CMediaListCtrl* list_;
};

}  // namespace sandrel::ui
