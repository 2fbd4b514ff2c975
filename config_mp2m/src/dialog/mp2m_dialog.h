// The MPEG-1/2 multiplexer settings dialog and its pages.
#pragma once

#include <QDialog>
#include <QFrame>
#include <QMap>

#include "config_common/dialog_common.h"
#include "config_common/settings_dialog_shell.h"
#include "mp2m_settings.h"

// Common base of the four group pages: key map, one-entry states from user actions.
class MuxGroupPage : public QFrame {
  Q_OBJECT
 public:
  MuxGroupPage(QWidget* parent, const char* objectName, const char* title, int w, int h);
  // Empty by default so that a page without lists need not override it; VideoOptionPage, which has
  // combo boxes, does.
  virtual void fillLists() {}
  virtual void updateFromState(const ConfigState& state) = 0;

 signals:
  void stateChanged(const ConfigState& state);

 public slots:
  // The three slots find the edited widget through sender(), so they must run from a connected
  // signal. Called directly, they would give keyMap a null sender.
  void slotToggle(bool on) { emit stateChanged(keyMap.boolState(sender(), on)); }
  void slotInt(int v) { emit stateChanged(keyMap.intState(sender(), v)); }
  void slotText(const QString& t) { emit stateChanged(keyMap.textState(sender(), t)); }

 protected:
  QString tr_(const char* s) const;
  QCheckBox* check(QLayout* l, const char* name, const char* text, const char* key);
  QSpinBox* spin(QGridLayout* g, int row, const char* name, int max, const char* key);
  QLabel* label(QGridLayout* g, int row, int rowSpan, const char* name, const char* text);
  // Shared by the three slots: it turns the sending widget and its new value into the state to
  // emit.
  KeyMap keyMap;
  QString context_;
};

class GeneralOptionPage : public MuxGroupPage {
 public:
  explicit GeneralOptionPage(QWidget* parent = nullptr);
  void updateFromState(const ConfigState& state) override;
  QCheckBox *vbrCheck, *seqHeadCheck, *progEndCodeCheck, *vcdAudioCheck, *svcdScanCheck;
};

class DelayOptionPage : public MuxGroupPage {
 public:
  explicit DelayOptionPage(QWidget* parent = nullptr);
  void updateFromState(const ConfigState& state) override;
  QSpinBox *sectorDelaySpin, *videoDelaySpin, *audioDelaySpin;
};

class PackOptionPage : public MuxGroupPage {
 public:
  explicit PackOptionPage(QWidget* parent = nullptr);
  void updateFromState(const ConfigState& state) override;
  QSpinBox *sizeSpin, *packetsSpin, *rateSpin, *paddingSpin;
};

class VideoOptionPage : public MuxGroupPage {
 public:
  explicit VideoOptionPage(QWidget* parent = nullptr);
  void fillLists() override;
  void updateFromState(const ConfigState& state) override;
  QLabel *bufferLabel, *timestampLabel, *telecineLabel;
  QSpinBox* bufferSizeSpin;
  QComboBox *timestampList, *telecineList;
};

class Mp2mBasicPage : public QFrame {
  Q_OBJECT
 public:
  explicit Mp2mBasicPage(QWidget* parent = nullptr);
  void updateFromState(const ConfigState& state);
  GeneralOptionPage* general;
  DelayOptionPage* delay;
  PackOptionPage* pack;
  VideoOptionPage* video;
  ToolBox* toolBox;
 signals:
  void stateChanged(const ConfigState& state);
};

class MPEG2MuxerDlg : public SettingsDialogShell {
  Q_OBJECT
 public:
  MPEG2MuxerDlg(void* record, int flags, QWidget* parent);

  bool dlgValidate() override;
  void settingsToState() override;
  // A change to one widget must not round the others: a rate of 1411200 shows as 1411 but keeps
  // its full value until the rate itself is edited.
  void stateToSettings(const ConfigState& state) override;
  // Returns a reference to the live record, so later edits show through it. Copy the struct to
  // keep a snapshot.
  const mp2m_settings& working() const { return work_; }

  Mp2mBasicPage* basicPage = nullptr;

 protected:
  int loadRecord(const char* path) override;
  int saveRecord(const char* path) override;
  void commitRecord() override;

 private:
  // Brings mplex_type to a value the dialog can show: 4112 becomes 4, while unknown values such as
  // 22 or 99 become 7, "Turned OFF".
  void normalizeMuxType();

  // The caller's record, which must outlive the dialog. Edits stay out of it until OK.
  mp2m_settings* record_;
  // The copy being edited; Cancel leaves record_ as it was.
  mp2m_settings work_;
};

// Returns 1 for null settings, 1000 after OK and 1001 after Cancel.
int MP2MConfigDialog(void* settings, int flags, void* host);
