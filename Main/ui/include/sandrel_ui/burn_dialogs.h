// The burn progress dialog: polls a disc engine's job every 100 ms and reports its end; "Abort"
// stops the job through the engine.
#pragma once

#include <dshow/comptr.h>
#include <sandrel/disc_engines.h>
#include <sandrel_ui/device_page.h>

#include <QBasicTimer>

class QComboBox;
class QLabel;
class QProgressBar;

namespace sandrel {
class CKestrinDoc;
}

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
  DsPtr<IDiscEngineJob> engine_;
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
  DsPtr<IDvdEngine> engine_;
  QComboBox* burners_;
  CString drive_;
};

// The Extras command "Burn ISO image...": an existing image file, a burner of the video DVD
// target's engine, the burn with its progress window and message 297 on success.
void BurnIsoImage(CKestrinDoc& doc, QWidget* parent);

}  // namespace sandrel::ui
