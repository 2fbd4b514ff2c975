// The MPEG-1/2 video settings dialog.
#pragma once

#include <QDialog>
#include <QMap>

#include "config_common/dialog_common.h"
#include "config_common/settings_dialog_shell.h"
#include "mp2v_pages.h"
#include "mp2v_settings.h"

// Edits one mpeg_v_settings record through a basic, an advanced and a miscellaneous page. The
// overrides translate between the settings and the ConfigState the pages exchange, and load, save
// and commit the record. Besides the pointer to a record, the dialog holds a full record by value,
// which working() exposes read-only.
class MPEG2VideoEncoderDlg : public SettingsDialogShell {
  Q_OBJECT
 public:
  MPEG2VideoEncoderDlg(void* record, int flags, QWidget* parent);

  bool dlgValidate() override;
  void settingsToState() override;
  void stateToSettings(const ConfigState& state) override;
  // The reference points into the dialog, so it must not outlive it.
  const mpeg_v_settings& working() const { return work_; }

  Mp2vBasicPage* basicPage = nullptr;
  AdvancedPage* advancedPage = nullptr;
  MiscPage* miscPage = nullptr;
  QMap<QString, int> profileCodes, levelCodes;

 protected:
  int loadRecord(const char* path) override;
  int saveRecord(const char* path) override;
  void commitRecord() override;

 private:
  void fillPresetTypes();
  void callDefaults(int type, bool hz25);
  void motionFromLevel(int level);
  void motionFromRange(int r);
  void displaySizeForType();

  mpeg_v_settings* record_;
  mpeg_v_settings work_;
  bool autoMotion = false;
};

// Maps a record's video type that no preset offers onto a preset type.
int normalizeVideoType(int value);

int MP2VConfigDialog(void* settings, int flags, void* host);
