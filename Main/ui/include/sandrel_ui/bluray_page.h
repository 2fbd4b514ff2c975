// The page of the Blu-ray target: the staged titles, the disc type, the volume name, the burners of
// the Blu-ray engine, the fill level, and the Burn and Create ISO Image commands.
#pragma once

#include <sandrel/audio_cd_target.h>
#include <sandrel/bluray_target.h>
#include <sandrel_ui/device_page.h>

class QComboBox;
class QLineEdit;
class QPushButton;

namespace sandrel::ui {

class CMediaListCtrl;

// Page 365.
class CBluRayTgtPage : public CDevicePage, public IMediaListWindow {
  Q_OBJECT
 public:
  CBluRayTgtPage(CKestrinDoc* doc, CBluRayTgtDev* device, QWidget* parent = nullptr);
  int GetTemplateId() const override { return 365; }
  bool OnInitDialog() override;
  void SetEraseHandler(CEraseHandler* handler) override;
  void OnFirstShow() override;
  void OnUpdate(LPARAM hint, void* object) override;
  void GetAllFiles(std::vector<CString>& files) override;
  // Lists the work folder again and updates the fill level.
  void Refresh();
  void OnDiscType(int index);
  void OnBurn();
  void OnCreateIso();
  CMediaListCtrl* List() const { return list_; }
  QComboBox* DiscType() const { return disc_type_; }
  QLineEdit* VolumeName() const { return volume_; }
  QComboBox* Burners() const { return burners_; }
  CExProgressCtrl* FillLevel() const { return fill_; }

 private:
  CBluRayTgtDev* device_;
  QList<CExStatic*> labels_;
  CMediaListCtrl* list_;
  QComboBox* disc_type_;
  QLineEdit* volume_;
  QComboBox* burners_;
  CExProgressCtrl* fill_;
  QPushButton* burn_;
  QPushButton* iso_;
};

}  // namespace sandrel::ui
