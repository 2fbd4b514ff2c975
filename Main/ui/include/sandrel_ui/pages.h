// The pages of the computer folder source and target, and the page of a device that has no page
// of its own yet.
#pragma once

#include <sandrel_ui/device_page.h>

class QComboBox;
class QPushButton;

namespace sandrel {
class CComputerTgtDev;
class CFolderPage;
class CBaseDevice;
}  // namespace sandrel

namespace sandrel::ui {

class CMediaListCtrl;
class CFolderCombo;

// What the folder pages share: the folder combo and the media list kept on one folder, the
// parent-folder button, and hint 105 when files were deleted or renamed.
class CFolderPageBase : public CDevicePage {
  Q_OBJECT
 public:
  CFolderPageBase(CKestrinDoc* doc, sandrel::CFolderPage* model, QWidget* parent);
  CMediaListCtrl* List() const { return list_; }
  CFolderCombo* Combo() const { return combo_; }
  CFlatButton* ParentButton() const { return parent_button_; }
  // Shows the folder in the list and the combo (what the first showing does with My Videos).
  void GoToFolder(const QString& path);
  void OnUpdate(LPARAM hint, void* object) override;
  void OnParentFolder();

 protected:
  void OnComboNotify(int code);
  void OnListNotify(int code);
  // The folder shown, told to the page model for the device.
  virtual void FolderShown();

  sandrel::CFolderPage* model_;
  CFolderCombo* combo_ = nullptr;
  CMediaListCtrl* list_ = nullptr;
  CFlatButton* parent_button_ = nullptr;
};

class CComputerSrcPage : public CFolderPageBase {
  Q_OBJECT
 public:
  CComputerSrcPage(CKestrinDoc* doc, sandrel::CFolderPage* model, QWidget* parent = nullptr);
  int GetTemplateId() const override { return 110; }
  bool OnInitDialog() override;
  void SetEraseHandler(CEraseHandler* handler) override;
  void OnFirstShow() override;
  void GetSelectedFiles(std::vector<CString>& files) override;
  void ClearSelection() override;

 private:
  CExStatic* label_;
};

class CComputerTgtPage : public CFolderPageBase {
  Q_OBJECT
 public:
  CComputerTgtPage(CKestrinDoc* doc, sandrel::CComputerTgtDev* device, QWidget* parent = nullptr);
  int GetTemplateId() const override { return 109; }
  bool OnInitDialog() override;
  void SetEraseHandler(CEraseHandler* handler) override;
  void OnFirstShow() override;
  QComboBox* FormatCombo() const { return format_; }
  QComboBox* ProfileCombo() const { return profile_; }
  void OnFormatChanged(int index);
  void OnSettings();

 private:
  void FillProfiles();
  sandrel::CComputerTgtDev* device_;
  QList<CExStatic*> labels_;
  QComboBox* format_;
  QComboBox* profile_;
  QPushButton* settings_;
};

// A device without a page of its own: an empty page area.
class CBlankPage : public CDevicePage {
  Q_OBJECT
 public:
  using CDevicePage::CDevicePage;
  int GetTemplateId() const override { return 0; }
};

// The page window of a device (null for none).
CDevicePage* CreatePageWindow(CKestrinDoc* doc, sandrel::CBaseDevice* device, QWidget* parent);

}  // namespace sandrel::ui
