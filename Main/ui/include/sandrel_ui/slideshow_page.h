// The slide-show source's page (the pictures with thumbnails and durations, the music file, the
// preview) and its dialogs: the properties of one slide and the preview of the show.
#pragma once

#include <dshow/strmif.h>
#include <sandrel_ui/device_page.h>

#include <QDialog>

class QLineEdit;
class QPushButton;
class QSpinBox;
class QLabel;

namespace sandrel {
class CSlideShowSrcDev;
struct CSlideInfo;
}  // namespace sandrel

namespace sandrel::ui {

class CExStatic;
class CFlatButton;
class CMediaListCtrl;

class CSlideShowSrcPage : public CDevicePage {
  Q_OBJECT
 public:
  CSlideShowSrcPage(CKestrinDoc* doc, sandrel::CSlideShowSrcDev* device, QWidget* parent = nullptr);
  int GetTemplateId() const override { return 386; }
  bool OnInitDialog() override;
  void SetEraseHandler(CEraseHandler* handler) override;
  void OnFirstShow() override { RefreshList(); }

  void RefreshList();
  void OnAddPhoto();
  void OnBrowseAudio();
  void RemoveSelectedSlides();
  void OnListNotify(int code);
  CMediaListCtrl* List() const { return list_; }
  QLineEdit* MusicEdit() const { return music_; }

 private:
  sandrel::CSlideShowSrcDev* device_;
  CExStatic* heading_;
  CMediaListCtrl* list_;
  QPushButton* add_;
  CExStatic* audio_label_;
  QLineEdit* music_;
  CFlatButton* browse_;
  CFlatButton* preview_;
};

class CSlidePropertiesDlg : public QDialog {
  Q_OBJECT
 public:
  CSlidePropertiesDlg(sandrel::CSlideInfo* slide, QWidget* parent = nullptr);
  void OnOK();
  QLineEdit* Edit() const { return edit_; }
  QSpinBox* UpDown() const { return spin_; }

 private:
  sandrel::CSlideInfo* slide_;
  QLineEdit* edit_;
  QSpinBox* spin_;
};

class CSlideShowDlg : public QDialog {
  Q_OBJECT
 public:
  CSlideShowDlg(IGraphBuilder* graph, QWidget* parent = nullptr);
  ~CSlideShowDlg() override;
  QWidget* VideoArea() const { return area_; }

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  ComPtr<IGraphBuilder> graph_;  // held from construction to destruction
  QLabel* area_;
  bool started_ = false;
};

}  // namespace sandrel::ui
