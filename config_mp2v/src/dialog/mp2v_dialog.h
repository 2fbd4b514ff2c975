// The MPEG-1/2 video settings dialog.
#pragma once

#include <QDialog>
#include <QMap>

#include "config_common/dialog_common.h"
#include "mp2v_pages.h"
#include "mp2v_settings.h"

class MPEG2VideoEncoderDlg : public QDialog {
  Q_OBJECT
 public:
  MPEG2VideoEncoderDlg(void* record, int flags, QWidget* parent);
  ~MPEG2VideoEncoderDlg() override;

  bool dlgValidate();
  void settingsToState();
  void stateToSettings(const ConfigState& state);
  int loadSettingsFile(const QString& path);
  void saveSettingsFile(const QString& path);
  const mpeg_v_settings& working() const { return work_; }

  DialogFrame ui;
  Mp2vBasicPage* basicPage = nullptr;
  AdvancedPage* advancedPage = nullptr;
  MiscPage* miscPage = nullptr;
  QMap<QString, int> presetTypes, profileCodes, levelCodes;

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
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void fillPresetTypes();
  void callDefaults(int type, bool hz25);
  void motionFromLevel(int level);
  void motionFromRange(int r);
  void displaySizeForType();

  mpeg_v_settings* record_;
  mpeg_v_settings work_;
  int flags_;
  bool updating = false;
  bool autoMotion = false;
  KeyMap keyMap;
  QString lastLoadDir = "./", lastSaveDir = "./";
};

// Maps a record's video type that no preset offers onto a preset type.
int normalizeVideoType(int value);

int MP2VConfigDialog(void* settings, int flags, void* host);
