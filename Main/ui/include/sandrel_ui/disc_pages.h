// The pages of the disc targets: the work folder's files as the title or track list, the burners
// of the target's engine, the fill level and the burn command.
#pragma once

#include <sandrel/audio_cd_target.h>
#include <sandrel/disc_target.h>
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

// The page of a video disc target (DVD, Blu-ray): the title list, the disc type, the volume name,
// the engine's burners, the fill level, and the Burn, Create ISO Image and Menu Designer commands.
class CVideoDiscPage : public CDevicePage, public IMediaListWindow {
  Q_OBJECT
 public:
  int GetTemplateId() const override { return template_id_; }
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
  void OnMenuDesigner();
  CMediaListCtrl* List() const { return list_; }
  QComboBox* DiscType() const { return disc_type_; }
  QLineEdit* VolumeName() const { return volume_; }
  QComboBox* Burners() const { return burners_; }
  CExProgressCtrl* FillLevel() const { return fill_; }

 protected:
  // `disc_types`: the entries of the disc-type combo, by type; `menu_anchor`: the Menu Designer
  // button's anchor flags (0: it keeps its place).
  CVideoDiscPage(CKestrinDoc* doc, CDiscTargetDevice* device, int template_id, const QStringList& disc_types,
                 int menu_anchor, QWidget* parent);

  CDiscTargetDevice* device_;
  CMediaListCtrl* list_;

 private:
  int template_id_;
  int menu_anchor_;
  QComboBox* disc_type_;
  QPushButton* menu_;
  QList<CExStatic*> labels_;
  QLineEdit* volume_;
  QComboBox* burners_;
  CExProgressCtrl* fill_;
  QPushButton* burn_;
  QPushButton* iso_;
};

// Page 108 of the video DVD target: the titles oldest first.
class CVideoDVDTgtPage : public CVideoDiscPage {
  Q_OBJECT
 public:
  CVideoDVDTgtPage(CKestrinDoc* doc, CVideoDVDTgtDev* device, QWidget* parent = nullptr);
};

}  // namespace sandrel::ui
