// The part every settings dialog shares: the frame's buttons and preset row, the log, loading and
// saving settings files (buttons and drops), skins, and accepting into the host's record.
#pragma once

#include <QDialog>
#include <QMap>
#include <QString>
#include <QStringList>

#include <functional>
#include <vector>

#include "config_common/dialog_common.h"

class SettingsDialogShell : public QDialog {
  Q_OBJECT
 public:
  struct Kind {
    const char* formName;      // object name of the frame, "IMPAEncoderDlg"
    const char* context;       // translation context of the dialog's own texts, "MPAEncoderDlg"
    const char* product;       // title of its message boxes, "Veltrane MPEG-1/2 Audio Encoder"
    const char* loadFilter;    // file filter of "Load Config File..."
    const char* prefix;        // resource prefix, ":/dlg_mpa"
    QStringList dropSuffixes;  // files the tabs take by drag and drop
  };

  // caption is the frame's title, translated by the caller in its own context.
  SettingsDialogShell(const Kind& kind, const QString& caption, int flags, QWidget* parent);
  ~SettingsDialogShell() override;

  virtual bool dlgValidate() = 0;
  virtual void settingsToState() = 0;
  virtual void stateToSettings(const ConfigState& state) = 0;
  int loadSettingsFile(const QString& path);
  void saveSettingsFile(const QString& path);

  DialogFrame ui;

 signals:
  void stateChanged(const ConfigState& state);

 public slots:
  void slotAccept();
  void slotReject();
  void slotLoadSettings();
  void slotSaveSettings();
  void slotReceiveState(const ConfigState& state);
  void slotChangePreset(const QString& text);
  void slotRestorePreset();

 protected:
  struct Preset {
    const char* name;  // translated in the dialog's context
    int type;
  };
  // The presets of the shared type numbering the multiplexer and audio dialogs list.
  static const std::vector<Preset>& streamTypePresets();
  // The preset row: `presets` by their translated names (in name order), the list's state key and
  // "Restore Preset".
  void fillPresets(const std::vector<Preset>& presets, const char* stateKey);
  // The log's colours and widget, the banner flag and the preset row's signals.
  void attachLog();
  // After the pages are made: a fresh log, the first check (flags 0x10 without 0x20) or no Load
  // and Save buttons (without 0x10), the first fill of the pages from the working record, then
  // drops and keys.
  void finishSetup();
  // Runs a settings check on the working record and shows what it said; false while filling.
  bool validateWith(const std::function<int()>& check);
  bool eventFilter(QObject* watched, QEvent* event) override;

  // The working record: read from or written to a settings file, or copied to the host's record.
  virtual int loadRecord(const char* path) = 0;
  virtual int saveRecord(const char* path) = 0;
  virtual void commitRecord() = 0;

  QString tr_(const char* text) const;

  KeyMap keyMap;
  QMap<QString, int> presetTypes;  // translated preset names and their stream types
  int flags_;
  bool updating = false;

 private:
  Kind kind_;
  QString lastLoadDir_ = "./", lastSaveDir_ = "./";
};

// The preset a stream type of the shared type numbering falls under when it has none of its own
// (4114 "MPEG-2 DVD-VR" variants under 14 ...); otherwise for a type no family claims.
int dlgPresetFamily(int type, int otherwise);
