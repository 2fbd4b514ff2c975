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

// What the disc targets' pages share: labels that take the erase handler, the work folder's list,
// the engine's burners and the fill level.
class CDiscListPage : public CDevicePage, public IMediaListWindow {
  Q_OBJECT
 public:
  void SetEraseHandler(CEraseHandler* handler) override;
  void OnUpdate(LPARAM hint, void* object) override;
  void GetAllFiles(std::vector<CString>& files) override;
  // Lists the work folder again and updates the fill level.
  void Refresh();
  CMediaListCtrl* List() const { return list_; }
  QComboBox* Burners() const { return burners_; }
  CExProgressCtrl* FillLevel() const { return fill_; }

 protected:
  CDiscListPage(CKestrinDoc* doc, QWidget* parent);
  void AddLabel(int id, const QString& text, int y, int width = 200);
  // The list (control id), whose deletions and renames every page hears of.
  void AddList(int id, int top, int height);
  // The burners, the first one selected.
  void ShowBurners(const std::vector<CString>& names);
  virtual CString GetWorkFolder() const = 0;
  virtual int GetFillLevel() const = 0;

  CMediaListCtrl* list_ = nullptr;
  QComboBox* burners_ = nullptr;
  CExProgressCtrl* fill_ = nullptr;

 private:
  QList<CExStatic*> labels_;
};

// Page 328 of the audio CD target.
class CAudioCDTgtPage : public CDiscListPage {
  Q_OBJECT
 public:
  CAudioCDTgtPage(CKestrinDoc* doc, CAudioCDTgtDev* device, QWidget* parent = nullptr);
  int GetTemplateId() const override { return 328; }
  bool OnInitDialog() override;
  void OnFirstShow() override;
  void OnBurn();

 protected:
  CString GetWorkFolder() const override { return device_->GetWorkFolder(); }
  int GetFillLevel() const override { return device_->GetFillLevel(); }

 private:
  CAudioCDTgtDev* device_;
  QPushButton* burn_;
};

// The page of a video disc target (DVD, Blu-ray): the title list, the disc type, the volume name,
// the engine's burners, the fill level, and the Burn, Create ISO Image and Menu Designer commands.
class CVideoDiscPage : public CDiscListPage {
  Q_OBJECT
 public:
  int GetTemplateId() const override { return template_id_; }
  bool OnInitDialog() override;
  void OnFirstShow() override;
  void OnDiscType(int index);
  void OnBurn();
  void OnCreateIso();
  void OnMenuDesigner();
  QComboBox* DiscType() const { return disc_type_; }
  QLineEdit* VolumeName() const { return volume_; }

 protected:
  // `disc_types`: the entries of the disc-type combo, by type; `menu_anchor`: the Menu Designer
  // button's anchor flags (0: it keeps its place).
  CVideoDiscPage(CKestrinDoc* doc, CDiscTargetDevice* device, int template_id, const QStringList& disc_types,
                 int menu_anchor, QWidget* parent);
  CString GetWorkFolder() const override { return device_->GetWorkFolder(); }
  int GetFillLevel() const override { return device_->GetFillLevel(); }

  CDiscTargetDevice* device_;

 private:
  int template_id_;
  int menu_anchor_;
  QComboBox* disc_type_;
  QLineEdit* volume_;
  QPushButton* burn_;
  QPushButton* iso_;
  QPushButton* menu_;
};

// Page 108 of the video DVD target: the titles oldest first.
class CVideoDVDTgtPage : public CVideoDiscPage {
  Q_OBJECT
 public:
  CVideoDVDTgtPage(CKestrinDoc* doc, CVideoDVDTgtDev* device, QWidget* parent = nullptr);
};

}  // namespace sandrel::ui
