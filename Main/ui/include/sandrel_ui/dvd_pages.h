// The video DVD source's page (drive combo and title list) and the title properties dialog
// (audio stream, subtitles, trim slider over a preview of the title).
#pragma once

#include <dshow/comptr.h>
#include <dshow/strmif.h>
#include <sandrel/dvd_source_device.h>
#include <sandrel_ui/device_page.h>

#include <QSlider>

class QComboBox;
class QPushButton;
class QLabel;

namespace sandrel::ui {

class CMediaListCtrl;
class CExStatic;

// A trackbar with a selection range, drawn as a band along the groove.
class CSliderCtrl : public QSlider {
  Q_OBJECT
 public:
  explicit CSliderCtrl(QWidget* parent = nullptr);
  void SetSelection(int start, int end);
  int GetSelStart() const { return sel_start_; }
  int GetSelEnd() const { return sel_end_; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  int sel_start_ = 0;
  int sel_end_ = 0;
};

class CVideoDVDSrcPage : public CDevicePage, public sandrel::IDvdTitleListWindow {
  Q_OBJECT
 public:
  CVideoDVDSrcPage(CKestrinDoc* doc, sandrel::CVideoDVDSrcDev* device, QWidget* parent = nullptr);
  int GetTemplateId() const override { return 107; }
  bool OnInitDialog() override;
  void SetEraseHandler(CEraseHandler* handler) override;
  void OnFirstShow() override;
  void OnUpdate(LPARAM hint, void* object) override;
  void GetCheckedItems(std::vector<int>& items, bool ask) override;
  void UncheckAll() override;

  void FillDrives();
  void FillTitles();
  void OnDriveChanged(int index);
  void ShowTitleProperties();
  QComboBox* DriveCombo() const { return drives_; }
  CMediaListCtrl* List() const { return list_; }

 private:
  void OnListNotify(int code);
  sandrel::CVideoDVDSrcDev* device_;
  CExStatic* drive_label_;
  CExStatic* list_label_;
  QComboBox* drives_;
  CMediaListCtrl* list_;
};

class CTitlePropertiesDlg : public CBaseDialog {
  Q_OBJECT
 public:
  CTitlePropertiesDlg(sandrel::CVideoDVDSrcDev* device, sandrel::CTitleInfo* title,
                      QWidget* parent = nullptr);
  ~CTitlePropertiesDlg() override;

  QComboBox* AudioCombo() const { return audio_; }
  QComboBox* SubtitleCombo() const { return subtitles_; }
  CSliderCtrl* Slider() const { return slider_; }
  QPushButton* PlayButton() const { return play_; }
  // The preview graph (null when it could not be built) and how often it was built.
  IGraphBuilder* PreviewGraph() const { return graph_.get(); }
  int PreviewBuilds() const { return builds_; }
  // True when the preview could not be built: the dialog ends with OK as soon as it runs.
  bool EndsAtOnce() const { return end_at_once_; }

  void OnAudioChanged(int index);
  void OnSubtitlesChanged(int index);
  void OnTimer();
  void OnSliderMoved(int position);
  void OnSetStart();
  void OnSetStop();
  void OnPlay();

 protected:
  void showEvent(QShowEvent* event) override;
  void timerEvent(QTimerEvent* event) override;

 private:
  void OnInitDialog();
  void BuildPreview();
  void ReleasePreview();
  // Seeks the preview to `at` and pauses it there: the video renderer shows that picture.
  void ShowPictureAt(LONGLONG at);
  LONGLONG Duration();
  LONGLONG CurrentPosition();
  bool IsRunning();

  sandrel::CVideoDVDSrcDev* device_;
  sandrel::CTitleInfo* title_;
  ComPtr<IGraphBuilder> graph_;
  QComboBox* audio_;
  QComboBox* subtitles_;
  CSliderCtrl* slider_;
  QPushButton* set_start_;
  QPushButton* set_stop_;
  QWidget* video_;
  QPushButton* play_;
  QPushButton* ok_;
  LONGLONG position_ = 0;
  int timer_ = 0;
  int builds_ = 0;
  bool end_at_once_ = false;
};

}  // namespace sandrel::ui
