// The page of the audio CD source: the optical drives and the tracks of the chosen drive's disc.
#pragma once

#include <sandrel_ui/device_page.h>

class QComboBox;

namespace sandrel {
class CAudioCDSrcDev;
}

namespace sandrel::ui {

class CMediaListCtrl;

class CAudioCDSrcPage : public CDevicePage {
  Q_OBJECT
 public:
  CAudioCDSrcPage(CKestrinDoc* doc, sandrel::CAudioCDSrcDev* device, QWidget* parent = nullptr);
  int GetTemplateId() const override { return 394; }
  bool OnInitDialog() override;
  void SetEraseHandler(CEraseHandler* handler) override;
  void OnFirstShow() override;
  void OnUpdate(LPARAM hint, void* object) override;
  void GetCheckedItems(std::vector<int>& items, bool ask) override;

  QComboBox* DriveCombo() const { return drives_; }
  CMediaListCtrl* List() const { return list_; }
  void OnDriveChanged(int index);
  void OnListNotify(int code);
  // Reads the tracks of the selected drive and lists them, keeping the checks of the positions.
  void FillTrackList();
  // Rebuilds the drive list, keeping the selected position.
  void FillDriveCombo();

 private:
  sandrel::CAudioCDSrcDev* device_;
  CExStatic* drive_label_;
  CExStatic* tracks_label_;
  QComboBox* drives_;
  CMediaListCtrl* list_;
};

}  // namespace sandrel::ui
