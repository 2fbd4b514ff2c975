// The pages of the disc targets: the work folder's files as the title or track list, the burners
// of the target's engine, the fill level and the burn command.
#pragma once

#include <sandrel/audio_cd_target.h>
#include <sandrel/video_dvd_target.h>
#include <sandrel_ui/device_page.h>

class QComboBox;
class QLineEdit;
class QPushButton;

namespace sandrel::ui {

class CMediaListCtrl;

// Page 328 of the audio CD target.
class CAudioCDTgtPage : public CDevicePage, public IMediaListWindow {
  Q_OBJECT
 public:
  CAudioCDTgtPage(CKestrinDoc* doc, CAudioCDTgtDev* device, QWidget* parent = nullptr);
  int GetTemplateId() const override { return 328; }
  bool OnInitDialog() override;
  void SetEraseHandler(CEraseHandler* handler) override;
  void OnFirstShow() override;
  void OnUpdate(LPARAM hint, void* object) override;
  void GetAllFiles(std::vector<CString>& files) override;
  // Lists the work folder again and updates the fill level.
  void Refresh();
  void OnBurn();
  CMediaListCtrl* List() const { return list_; }
  QComboBox* Burners() const { return burners_; }
  CExProgressCtrl* FillLevel() const { return fill_; }

 private:
  void OnListNotify(int code);

  CAudioCDTgtDev* device_;
  QList<CExStatic*> labels_;
  CMediaListCtrl* list_;
  QComboBox* burners_;
  CExProgressCtrl* fill_;
  QPushButton* burn_;
};

// Page 108 of the video DVD target.
class CVideoDVDTgtPage : public CDevicePage, public IMediaListWindow {
  Q_OBJECT
 public:
  CVideoDVDTgtPage(CKestrinDoc* doc, CVideoDVDTgtDev* device, QWidget* parent = nullptr);
  int GetTemplateId() const override { return 108; }
  bool OnInitDialog() override;
  void SetEraseHandler(CEraseHandler* handler) override;
  void OnFirstShow() override;
  void OnUpdate(LPARAM hint, void* object) override;
  void GetAllFiles(std::vector<CString>& files) override;
  void Refresh();
  void OnDiscType(int index);
  void OnBurn();
  void OnCreateIso();
  void OnMenuDesigner();
  CMediaListCtrl* List() const { return list_; }
  QComboBox* DiscType() const { return disc_type_; }
  QLineEdit* VolumeName() const { return volume_; }
  QComboBox* Burners() const { return burners_; }
  CExProgressCtrl* FillLevel() const { return fill_; }

 private:
  CVideoDVDTgtDev* device_;
  QList<CExStatic*> labels_;
  CMediaListCtrl* list_;
  QComboBox* disc_type_;
  QLineEdit* volume_;
  QComboBox* burners_;
  CExProgressCtrl* fill_;
  QPushButton* burn_;
  QPushButton* iso_;
  QPushButton* menu_;
};

}  // namespace sandrel::ui
