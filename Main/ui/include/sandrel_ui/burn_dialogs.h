// The burn progress dialog: polls a disc engine's job every 100 ms and reports its end; "Abort"
// stops the job through the engine.
#pragma once

#include <dshow/comptr.h>
#include <sandrel/disc_engines.h>
#include <sandrel_ui/device_page.h>

#include <QBasicTimer>

#include <memory>
#include <thread>

class QComboBox;
class QLabel;
class QProgressBar;

namespace sandrel {
class CKestrinDoc;
class CVideoDVDSrcDev;
class CVideoDVDTgtDev;
struct CopyJob;
}  // namespace sandrel

namespace sandrel::ui {

// Dialog 350 "Burning Progress".
class CBurnProgressDlg : public CBaseDialog {
  Q_OBJECT
 public:
  explicit CBurnProgressDlg(IDiscEngineJob* engine, QWidget* parent = nullptr);
  bool Succeeded() const { return success_; }
  // One tick of timer 100: the bars and the status; at the job's end its result.
  void OnTimer();

 protected:
  void showEvent(QShowEvent*) override;
  void timerEvent(QTimerEvent* event) override;
  void reject() override;

 private:
  ComPtr<IDiscEngineJob> engine_;
  bool success_ = false;
  bool ended_ = false;
  QProgressBar* total_;
  QProgressBar* current_;
  QLabel* status_;
  QBasicTimer timer_;
};

// Dialog 379 "Burner Device": the DVD engine's burners; OK keeps the chosen entry's drive ("E:").
class CSelectBurnerDlg : public CBaseDialog {
  Q_OBJECT
 public:
  explicit CSelectBurnerDlg(IDvdEngine* engine, QWidget* parent = nullptr);
  const CString& GetDrive() const { return drive_; }
  QComboBox* Burners() const { return burners_; }
  void accept() override;

 private:
  ComPtr<IDvdEngine> engine_;
  QComboBox* burners_;
  CString drive_;
};

// Dialog 380 "Copy Disc": the source disc's files copied into a folder of the video DVD target's
// own by a worker (0 to 50), then written to a blank disc by the DVD engine (50 to 100).
class CCopyDiscDlg : public CBaseDialog {
  Q_OBJECT
 public:
  CCopyDiscDlg(CVideoDVDSrcDev* source, CVideoDVDTgtDev* target, QWidget* parent = nullptr);
  ~CCopyDiscDlg() override;
  void OnStart();
  void OnTimer();
  QComboBox* SourceDrives() const { return sources_; }
  QComboBox* Burners() const { return burners_; }
  QProgressBar* Progress() const { return progress_; }
  // The folder the disc is copied to and burned from: below the work folder, apart from the
  // staged titles and their VIDEO_TS.
  static CString CopyFolder(CVideoDVDTgtDev* target);

 protected:
  void timerEvent(QTimerEvent* event) override;
  void reject() override;

 private:
  // The target drive: the current one unless it is the source drive, else the first other burner.
  void SelectTargetApartFromSource();
  void Finish(int result);

  CVideoDVDSrcDev* source_;
  CVideoDVDTgtDev* target_;
  QComboBox* sources_;
  QComboBox* burners_;
  QProgressBar* progress_;
  QPushButton* start_;
  QPushButton* cancel_;
  std::unique_ptr<CopyJob> job_;
  std::thread worker_;
  bool started_ = false;
  bool burning_ = false;
  QBasicTimer timer_;
};

// The Extras command "Burn ISO image..." : an existing image file, a burner of the video DVD
// target's engine, the burn with its progress window and message 297 on success.
void BurnIsoImage(CKestrinDoc& doc, QWidget* parent);
// The Extras command "Copy Video DVD...": the copy dialog for the video DVD source and target.
void CopyVideoDvd(CKestrinDoc& doc, QWidget* parent);

}  // namespace sandrel::ui
