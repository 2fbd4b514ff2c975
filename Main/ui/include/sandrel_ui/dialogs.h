// The dialogs of the main program: task list, output format, error, properties, close-while-busy,
// missing component, power-off wait, setup wizard, splash and about box.
#pragma once

#include <sandrel_ui/device_page.h>

#include <QBasicTimer>
#include <QDialog>

#include <vector>

class QComboBox;
class QLabel;
class QListWidget;
class QProgressBar;
class QRadioButton;
class QSpinBox;
class QTableWidget;
class QTextEdit;

namespace sandrel {
class CKestrinDoc;
class CTargetHandler;
class ITask;
}  // namespace sandrel

namespace sandrel::ui {

class CMediaListCtrl;

// Dialog 362: the queue's pending tasks, the current one with its progress; its timer runs the
// queue, and in send-to mode it closes once the queue is idle.
class CTaskListDlg : public CBaseDialog {
  Q_OBJECT
 public:
  CTaskListDlg(CKestrinDoc* doc, bool send_to, QWidget* parent = nullptr);
  void OnTimer();
  void OnAbortCurrent();
  void OnAbortSelected();

 protected:
  void showEvent(QShowEvent*) override;
  void hideEvent(QHideEvent*) override;
  void timerEvent(QTimerEvent* event) override;

 private:
  CKestrinDoc* doc_;
  int shown_count_ = -1;
  bool send_to_;
  std::vector<ITask*> shown_;  // the tasks of the rows, as the last refill listed them
  QListWidget* list_;
  QLabel* current_;
  QProgressBar* progress_;
  QBasicTimer timer_;
};

// Dialog 363 "Format Settings": edits one output format's current settings.
class CFormatDlg : public CBaseDialog {
  Q_OBJECT
 public:
  CFormatDlg(CTargetHandler* handler, QWidget* parent = nullptr);
  void FillControls();
  void OnProfileChanged(int index);
  void accept() override;
  // A frame rate as shown ("Source" for 0).
  static QString FrameRateText(int rate);

 private:
  CTargetHandler* handler_;
  QComboBox *profile_, *video_codec_, *resolution_, *frame_rate_, *audio_codec_, *sample_rate_, *audio_rate_;
  QSpinBox* video_rate_;
};

// Dialog 396: a message in a window that does not block; it deletes itself when closed.
class CErrorDialog : public QDialog {
  Q_OBJECT
 public:
  CErrorDialog(const QString& message, QWidget* parent = nullptr);
  QString Message() const;
  // Another failure below the ones shown, after a blank line.
  void AddMessage(const QString& message);

 private:
  QTextEdit* text_;
};

// Dialog 370 "File Properties": name and value rows in the order of their hash buckets.
class CPropertiesDlg : public CBaseDialog {
  Q_OBJECT
 public:
  explicit CPropertiesDlg(QWidget* parent = nullptr);
  void AddProperty(const QString& name, const QString& value);
  // Fills the list from the map (done before the dialog is shown).
  void Fill();
  // The rows in display order.
  QList<QPair<QString, QString>> Rows() const;

 private:
  std::vector<std::vector<QPair<QString, QString>>> buckets_;
  QTableWidget* list_;
};

// Dialog 393: close while transfers run. Result(): 1115 close and abort, 1116 stay, 1117 turn off
// the computer afterwards.
class CCloseAppDlg : public CBaseDialog {
  Q_OBJECT
 public:
  explicit CCloseAppDlg(QWidget* parent = nullptr);
  int Result() const { return result_; }
  void accept() override;

 private:
  int result_ = 1116;
  QRadioButton *yes_, *no_, *turn_off_;
};

// Dialog 401: a missing component with its download link.
class CMissingComponentDlg : public QDialog {
  Q_OBJECT
 public:
  CMissingComponentDlg(const QString& message, const QString& url, QWidget* parent = nullptr);
};

// Dialog 347 "Waiting": shown while the program waits to turn the computer off.
class CPowerOffWaitDlg : public CBaseDialog {
  Q_OBJECT
 public:
  explicit CPowerOffWaitDlg(QWidget* parent = nullptr);
};

// Dialog 364 "Setup Wizard": the optional devices shown and the video system.
class CSetupWizard : public CBaseDialog {
  Q_OBJECT
 public:
  explicit CSetupWizard(QWidget* parent = nullptr);
  void accept() override;
  CMediaListCtrl* List() const { return list_; }

 private:
  CMediaListCtrl* list_;
  QRadioButton *pal_, *ntsc_;
};

// Template 384 (splash, closes itself after 1.5 s) or 100 (about box, with caption and OK).
class CSplashScreen : public CBaseDialog {
  Q_OBJECT
 public:
  explicit CSplashScreen(bool about, QWidget* parent = nullptr);
  // The splash's timer: 1,500 ms.
  void StartTimer(int ms = 1500);

 protected:
  void timerEvent(QTimerEvent* event) override;

 private:
  QBasicTimer timer_;
};

}  // namespace sandrel::ui
