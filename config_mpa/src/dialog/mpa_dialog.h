// The MPEG audio settings dialog and its page.
#pragma once

#include <QDialog>
#include <QFrame>
#include <QMap>

#include "config_common/dialog_common.h"
#include "config_common/settings_dialog_shell.h"
#include "mpa_settings.h"

// Edits leave the page through stateChanged, and updateFromState brings the state to show back in.
class MPEGAudioPage : public QFrame {
  Q_OBJECT
 public:
  explicit MPEGAudioPage(QWidget* parent = nullptr);
  void fillLists();
  void updateBitrateList(const ConfigState& state);
  void updateFromState(const ConfigState& state);

  QComboBox *layerList, *modeList, *bitrateList, *psychList, *emphasisList;
  QCheckBox *privateCheck, *copyrightCheck, *crcCheck, *originalCheck;

 signals:
  void stateChanged(const ConfigState& state);

 private slots:
  void slotChangeLayer(const QString& text);
  void slotChangeText(const QString& text);
  void slotToggle(bool on);

 private:
  KeyMap keyMap;
};

class MpaBasicPage : public QFrame {
  Q_OBJECT
 public:
  explicit MpaBasicPage(QWidget* parent = nullptr);
  void updateFromState(const ConfigState& state) { audioPage->updateFromState(state); }
  MPEGAudioPage* audioPage;
  ToolBox* toolBox;
 signals:
  void stateChanged(const ConfigState& state);
};

class MPAEncoderDlg : public SettingsDialogShell {
  Q_OBJECT
 public:
  MPAEncoderDlg(void* record, int flags, QWidget* parent);

  bool dlgValidate() override;
  void settingsToState() override;
  void stateToSettings(const ConfigState& state) override;
  // Read-only view, so changes have to go through settingsToState and stateToSettings or the
  // record functions.
  const mpa_settings& working() const { return work_; }

  MpaBasicPage* basicPage = nullptr;

 protected:
  int loadRecord(const char* path) override;
  int saveRecord(const char* path) override;
  void commitRecord() override;

 private:
  // Maps audio_type values without a preset to one that has one; the dialog test sees 4112 become
  // 4 and 99 become 2, while 44 stays.
  void normalizeAudioType();
  // A name missing from the map gives type 0, and so does the empty text of a list without a
  // current item.
  int typeOf(const QString& name) const { return presetTypes.value(name, 0); }

  mpa_settings* record_;
  // Edits, file loads and preset restores land in this copy. The caller's record behind record_
  // changes only on OK, so Cancel has nothing to undo.
  mpa_settings work_;
};

// Bit-rate text of an index (1 .. 14) for a sampling rate and layer; empty when none.
QString mpaBitrateText(int frequency, int layer, int index);

// The module's dialog entry (function id 0x2008).
int MPAConfigDialog(void* settings, int flags, void* host);
