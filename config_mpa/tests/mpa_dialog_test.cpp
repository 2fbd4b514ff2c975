// The audio settings dialog driven programmatically (offscreen).
#include <gtest/gtest.h>

#include <QApplication>
#include <QImage>
#include <QMessageBox>
#include <QTimer>

#include <dlfcn.h>

#include <cstring>
#include <functional>

#include "mpa_dialog.h"
#include "config_common/dialog_testing.h"
#include "suite_test/test_env.h"

namespace {

using dialog_testing::app;
using dialog_testing::choose;
using dialog_testing::notBlank;

// Value initialisation leaves the fields not set here at zero, so mode, emphasis and the check box
// fields start from a known state.
mpa_settings record(int type, int freq, int layer, int index) {
  mpa_settings s{};
  s.audio_type = type;
  s.audio_frequency = freq;
  s.audio_layer = layer;
  s.audio_bitrate = index;
  s.psych_model = 2;
  // Fills the engine's bytes with a non-zero pattern that wraps at 256 (index 37 gives 259, stored
  // as 3), so that clearing or overwriting them shows up in a later memcmp.
  for (size_t i = 0; i < sizeof s.engine_rest; ++i) s.engine_rest[i] = static_cast<uint8_t>(i * 7);
  return s;
}

// Picks an item of a list as the user would (the activated signal included).
}  // namespace

TEST(settings_mpa_dialog, TypeNormalisationAndPresetList) {
  app();
  struct Case {
    int in, out;
    const char* shown;
  } cases[] = {{4112, 4, "MPEG-2 DVD"}, {4116, 14, "MPEG-2 DVD-VR"},        {99, 2, "MPEG-2"},
               {4162, 2, "MPEG-2"},     {12289, 27, "MPEG-2 Blu-ray Disc"}, {44, 44, "AVC HD"}};
  for (const Case& c : cases) {
    mpa_settings s = record(c.in, 48000, 2, 13);
    // The constructor alone must normalise the type and select the preset; nothing else is called
    // before the checks.
    MPAEncoderDlg dlg(&s, 0x1, nullptr);
    EXPECT_EQ(dlg.working().audio_type, c.out) << c.in;
    EXPECT_EQ(dlg.ui.presetList->currentText().toStdString(), c.shown) << c.in;
  }
  mpa_settings s = record(4, 48000, 2, 13);
  // Flag 0x2000 locks the choice of preset but still lets the user restore the defaults of the
  // current one.
  MPAEncoderDlg dlg(&s, 0x1 | 0x2000, nullptr);
  EXPECT_FALSE(dlg.ui.presetList->isEnabled());
  EXPECT_TRUE(dlg.ui.presetButton->isEnabled());
  // The first item belongs to type 44, so a position in the list says nothing about the type
  // number; the name is what maps to it.
  EXPECT_EQ(dlg.ui.presetList->itemText(0).toStdString(), "AVC HD");
  EXPECT_EQ(dlg.ui.presetList->count(), 20);
  EXPECT_TRUE(dlg.ui.buttonLoad->isHidden());  // flag 0x10 clear
}

TEST(settings_mpa_dialog, DisplayStateMappingBothWays) {
  app();
  // settings -> state: what the page shows for a record.
  struct Show {
    int freq, layer, index, mode, emphasis, psych;
    const char *bitrate, *modeText, *emphasisText, *layerText, *psychText;
  } shows[] = {
      {44100, 2, 13, 0, 0, 1, "320", "Stereo", "Off", "Layer 2", "Model 1"},
      {22050, 2, 13, 1, 1, 2, "144", "Joint Stereo", "50/15 µs", "Layer 2", "Model 2"},
      {48000, 1, 13, 2, 2, 0, "416", "Dual Channel", "Off", "Layer 1", "Model 2"},
      {24000, 1, 1, 3, 3, 1, "32", "Mono", "CCITT J.17", "Layer 1", "Model 1"},
      {48000, 2, 0, 7, 9, 1, "", "Stereo", "CCITT J.17", "Layer 2", "Model 1"},
      {48000, 2, 15, 0, 0, 1, "", "Stereo", "Off", "Layer 2", "Model 1"},
  };
  // The same index 13 means 320, 144 or 416 depending on sampling rate and layer. The rows also
  // cover values outside the lists: mode 7 shows Stereo, emphasis 2 shows Off, emphasis 9 shows
  // CCITT J.17 and model 0 shows Model 2.
  for (const Show& c : shows) {
    mpa_settings s = record(4, c.freq, c.layer, c.index);
    s.audio_mode = c.mode;
    s.emphasis = c.emphasis;
    s.psych_model = c.psych;
    MPAEncoderDlg dlg(&s, 0x1, nullptr);
    MPEGAudioPage* p = dlg.basicPage->audioPage;
    EXPECT_EQ(p->bitrateList->currentText().toStdString(), c.bitrate) << c.freq << " " << c.index;
    // Indexes 0 and 15 have no bit rate. Empty text could also come from an empty item, so the
    // index is checked to prove that nothing is selected.
    if (!*c.bitrate) {
      EXPECT_EQ(p->bitrateList->currentIndex(), -1);
    }
    // The list keeps its 14 entries even when the record's index selects none of them.
    EXPECT_EQ(p->bitrateList->count(), 14);
    EXPECT_EQ(p->modeList->currentText().toStdString(), c.modeText);
    EXPECT_EQ(p->emphasisList->currentText().toStdString(), c.emphasisText);
    EXPECT_EQ(p->layerList->currentText().toStdString(), c.layerText);
    EXPECT_EQ(p->psychList->currentText().toStdString(), c.psychText);
  }
  // state -> settings: user choices and what they store.
  mpa_settings s = record(4, 44100, 1, 13);
  s.extension = 5;  // any non-zero bit becomes 1 on the next change
  MPAEncoderDlg dlg(&s, 0x1, nullptr);
  MPEGAudioPage* p = dlg.basicPage->audioPage;
  EXPECT_EQ(p->bitrateList->currentText().toStdString(), "416");
  choose(p->layerList, "Layer 2");  // the index stays: 416 becomes 320
  EXPECT_EQ(dlg.working().audio_layer, 2);
  EXPECT_EQ(dlg.working().audio_bitrate, 13);
  EXPECT_EQ(p->bitrateList->currentText().toStdString(), "320");
  struct Pick {
    QComboBox* list;
    const char* text;
    // A pointer to member lets one loop read a different field of the working record for each
    // pick.
    const int32_t mpa_settings::*field;
    int stored;
  } picks[] = {
      {p->emphasisList, "50/15 µs", &mpa_settings::emphasis, 1},
      {p->emphasisList, "CCITT J.17", &mpa_settings::emphasis, 3},
      {p->emphasisList, "Off", &mpa_settings::emphasis, 0},
      {p->modeList, "Mono", &mpa_settings::audio_mode, 3},
      {p->modeList, "Joint Stereo", &mpa_settings::audio_mode, 1},
      {p->psychList, "Model 1", &mpa_settings::psych_model, 1},
      {p->bitrateList, "128", &mpa_settings::audio_bitrate, 8},
  };
  // The picks act on one dialog and build on each other. Emphasis starts at 0, so Off comes after
  // two other choices to be a real change, and 128 is stored as index 8 only because the layer was
  // switched to 2 above; in layer 1 it would be index 4.
  for (const Pick& k : picks) {
    choose(k.list, QString::fromUtf8(k.text));
    EXPECT_EQ(dlg.working().*k.field, k.stored) << k.text;
  }
  // No pick touched the private bit, yet 5 has become 1: a change to one control writes the other
  // fields back from the state too.
  EXPECT_EQ(dlg.working().extension, 1);
  p->crcCheck->setChecked(true);
  EXPECT_EQ(dlg.working().error_protection, 1);
  // The field starts at 0, and a check box emits its toggle signal only on a real change. Without
  // ticking it first, clearing it would do nothing and the check below would prove nothing.
  p->originalCheck->setChecked(true);
  p->originalCheck->setChecked(false);
  EXPECT_EQ(dlg.working().original, 0);
  // The caller's record is untouched until OK.
  EXPECT_EQ(s.emphasis, 0);
  EXPECT_EQ(s.audio_layer, 1);
}

TEST(settings_mpa_dialog, PresetsAndRestore) {
  app();
  mpa_settings s = record(2, 48000, 2, 10);
  s.audio_mode = 3;
  MPAEncoderDlg dlg(&s, 0x1, nullptr);
  choose(dlg.ui.presetList, "MPEG-2 DVD");
  EXPECT_EQ(dlg.working().audio_type, 4);
  EXPECT_EQ(dlg.working().audio_mode, 3);  // choosing a preset loads no defaults
  dlg.ui.presetButton->click();            // restore: the (local) engine defaults of type 4
  EXPECT_EQ(dlg.working().audio_type, 4);
  EXPECT_EQ(dlg.working().audio_mode, 0);
  // Type 4 counts as a disc type and 48000 is not an MPEG-2 rate, so the defaults choose index 11,
  // which layer 2 shows as 224.
  EXPECT_EQ(dlg.working().audio_bitrate, 11);
  // The defaults clear only the first 4096 bytes. Type and sampling rate lie behind them, and the
  // sampling rate must survive because it decides the bit-rate index.
  EXPECT_EQ(dlg.working().audio_frequency, 48000);
  // No list is left without a current item.
  EXPECT_EQ(dlg.basicPage->audioPage->bitrateList->currentText().toStdString(), "224");
  EXPECT_EQ(dlg.basicPage->audioPage->layerList->currentText().toStdString(), "Layer 2");
  // Restore with no current preset uses type 0.
  dlg.ui.presetList->setCurrentIndex(-1);
  // With no current item the preset name is empty, which typeOf turns into 0.
  dlg.ui.presetButton->click();
  EXPECT_EQ(dlg.working().audio_type, 0);
}

TEST(settings_mpa_dialog, LoadIntoTheWorkingCopy) {
  app();
  std::string dir = suite_test::make_temp_dir("mpadlg");
  mpa_settings src = record(13, 32000, 1, 5);
  ASSERT_EQ(MPAConfigSave(&src, (dir + "/a.cfg").c_str()), 0);
  // Differs from the saved record in type, sampling rate, layer and bit rate, so the values
  // checked after the load can only come from the file.
  mpa_settings s = record(2, 48000, 2, 10);
  MPAEncoderDlg dlg(&s, 0x1 | 0x10, nullptr);
  EXPECT_EQ(dlg.loadSettingsFile(QString::fromStdString(dir + "/a.cfg")), 0);
  EXPECT_EQ(dlg.working().audio_type, 13);
  EXPECT_EQ(dlg.ui.presetList->currentText().toStdString(), "MPEG-1 DVD");
  // Layer 1 rates at 32000 Hz rise in steps of 32, so index 5 reads 160; the list has to be
  // rebuilt for the loaded layer before the index is applied.
  EXPECT_EQ(dlg.basicPage->audioPage->bitrateList->currentText().toStdString(), "160");
  // A copy by value, because working() returns a reference to the record that the next load could
  // alter.
  const mpa_settings before = dlg.working();
  // The extension is neither a settings file nor a known stream, so the load must fail and leave
  // every byte of the working copy as it was.
  EXPECT_NE(dlg.loadSettingsFile(QString::fromStdString(dir + "/a.avi")), 0);
  EXPECT_EQ(memcmp(&before, &dlg.working(), sizeof before), 0);
}

namespace {

using DialogFn = int (*)(void*, int, void*);

// Gets the dialog entry the way a host does, through the exported lookup. Null means that the
// library, the export or the id is missing; the handle goes back to the caller, who owns it.
DialogFn moduleDialog(void** handle) {
  *handle = dlopen(SUITE_MODULE_DIR "/mpeg_audio_settings.so", RTLD_NOW | RTLD_LOCAL);
  if (!*handle) return nullptr;
  auto get = reinterpret_cast<void* (*)(int)>(dlsym(*handle, "MPAConfigGetAPIExt"));
  return get ? reinterpret_cast<DialogFn>(get(0x2008)) : nullptr;
}

// Runs the module's dialog; act is called once the modal dialog is up.
int runDialog(DialogFn fn, void* rec, int flags, void* host, const std::function<void(QDialog*)>& act) {
  // Must be queued before the call below, which blocks until the dialog closes. The zero timer
  // fires once the dialog's own event loop runs, so act has to close the dialog or the call never
  // returns.
  QTimer::singleShot(0, [act] {
    auto* dlg = qobject_cast<QDialog*>(QApplication::activeModalWidget());
    // A failed assertion leaves only this lambda, not the test that called runDialog.
    ASSERT_NE(dlg, nullptr);
    act(dlg);
  });
  return fn(rec, flags, host);
}

}  // namespace

TEST(settings_mpa_dialog, ModuleDialogOkCancelAndScreenshot) {
  app();
  void* handle = nullptr;
  DialogFn fn = moduleDialog(&handle);
  ASSERT_NE(fn, nullptr);
  EXPECT_EQ(fn(nullptr, 0x1, nullptr), 1);
  // Address 1 is not null but cannot be read, so this passes only if the call returns before it
  // touches the record.
  EXPECT_EQ(fn(reinterpret_cast<void*>(1), int(0x10000001), nullptr), 1);  // Qt host without its application

  const mpa_settings original = record(4, 48000, 2, 13);
  mpa_settings s = original;
  std::string dir = suite_test::make_temp_dir("mpashot");
  // Cancel after a change: 1001 and the record unchanged.
  int r = runDialog(fn, &s, 0x1 | 0x10 | 0x40, nullptr, [&](QDialog* dlg) {
    // The module hands out functions and no dialog class, so widgets are found by object name;
    // renaming one breaks these lookups.
    auto* mode = dlg->findChild<QComboBox*>("modeList");
    ASSERT_NE(mode, nullptr);
    choose(mode, "Mono");
    QImage shot = dlg->grab().toImage();
    EXPECT_TRUE(notBlank(shot));
    EXPECT_TRUE(shot.save(QString::fromStdString(dir + "/mpa_dialog.png")));
    dlg->findChild<QPushButton*>("buttonCancel")->click();
  });
  EXPECT_EQ(r, 1001);
  // Compares the whole record, engine bytes included, so any early write to the caller's memory
  // would show.
  EXPECT_EQ(memcmp(&s, &original, sizeof s), 0);
  // OK after changes: 1000 and the record holds them, the engine bytes kept.
  r = runDialog(fn, &s, 0x1, nullptr, [&](QDialog* dlg) {
    choose(dlg->findChild<QComboBox*>("modeList"), "Mono");
    choose(dlg->findChild<QComboBox*>("presetList"), "MPEG-1 VideoCD");
    dlg->findChild<QCheckBox*>("copyrightCheck")->setChecked(true);
    dlg->findChild<QPushButton*>("buttonOk")->click();
  });
  EXPECT_EQ(r, 1000);
  EXPECT_EQ(s.audio_mode, 3);
  EXPECT_EQ(s.audio_type, 1);
  EXPECT_EQ(s.copyright, 1);
  // Holds because choosing a preset loads no defaults; a restore would have zeroed these bytes.
  EXPECT_EQ(memcmp(s.engine_rest, original.engine_rest, sizeof s.engine_rest), 0);
  // A host window: disabled while the modal dialog is up, enabled again afterwards.
  QWidget host;
  host.resize(300, 200);
  host.show();
  // The native window id travels in the host pointer; without the high flag bit used further down,
  // the argument is taken as a window.
  r = runDialog(fn, &s, 0x1, reinterpret_cast<void*>(host.winId()), [&](QDialog* dlg) {
    EXPECT_FALSE(host.isEnabled());
    // Closing by reject gives the same 1001 as the Cancel button, and accept below gives the same
    // 1000 as OK.
    dlg->reject();
  });
  EXPECT_EQ(r, 1001);
  EXPECT_TRUE(host.isEnabled());
  // A Qt host passing its application object.
  r = runDialog(fn, &s, int(0x10000001), app(), [&](QDialog* dlg) { dlg->accept(); });
  EXPECT_EQ(r, 1000);
  (void)handle;  // stays loaded: Qt registrations outlive an unload
}
