// The multiplexer settings dialog driven programmatically (offscreen).
#include <gtest/gtest.h>

#include <QApplication>
#include <QImage>
#include <QMessageBox>
#include <QTimer>

#include <dlfcn.h>

#include <cstring>
#include <functional>

#include "mp2m_dialog.h"
#include "config_common/dialog_testing.h"
#include "suite_test/test_env.h"

namespace {

using dialog_testing::app;
using dialog_testing::choose;
using dialog_testing::notBlank;

mp2m_settings defaults(int type) {
  mp2m_settings s;
  MP2MMuxDefaults(&s, type);
  // MP2MMuxDefaults leaves the reserved bytes at 0. A non-zero pattern lets the memcmp checks
  // notice when the dialog drops or alters them.
  for (size_t i = 0; i < sizeof s.reserved; ++i) s.reserved[i] = static_cast<uint8_t>(i + 1);
  return s;
}

}  // namespace

TEST(settings_mp2m_dialog, EnabledOptionsByMultiplexType) {
  app();
  // Which widgets take input for each type: vbr, align, pec, vcd, svcd, delays, size, packets, rate, padding, timestamps.
  struct Row {
    int type;
    const char* shown;
    bool vbr, align, pec, vcd, svcd, delay, size, packets, rate, padding, ts;
  } rows[] = {
      {7, "Turned OFF", 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
      {1, "MPEG-1 VideoCD", 1, 0, 1, 1, 0, 1, 1, 1, 1, 0, 1},
      {3, "MPEG-2 SuperVCD", 1, 0, 1, 0, 1, 1, 1, 1, 1, 0, 1},
      {8, "MPEG-2 DVB", 1, 0, 0, 0, 0, 1, 0, 0, 1, 1, 1},
      {0, "MPEG-1", 1, 1, 1, 0, 0, 1, 1, 1, 1, 0, 1},
      {2, "MPEG-2", 1, 1, 1, 0, 0, 1, 1, 1, 1, 0, 1},
      {4, "MPEG-2 DVD", 1, 0, 1, 0, 0, 1, 1, 1, 1, 0, 1},
      {5, "Transport Stream", 1, 0, 0, 0, 0, 1, 0, 0, 1, 1, 1},
  };
  for (const Row& r : rows) {
    // A fresh record and dialog for each row, so no state carries over. The record is declared
    // first because the dialog keeps a pointer to it and must be destroyed before it.
    mp2m_settings s = defaults(r.type);
    MPEG2MuxerDlg dlg(&s, 0x1, nullptr);
    const Mp2mBasicPage* b = dlg.basicPage;
    EXPECT_EQ(dlg.ui.presetList->currentText().toStdString(), r.shown);
    EXPECT_TRUE(dlg.ui.presetList->isEnabled());
    EXPECT_EQ(b->general->vbrCheck->isEnabled(), r.vbr) << r.type;
    EXPECT_EQ(b->general->seqHeadCheck->isEnabled(), r.align) << r.type;
    EXPECT_EQ(b->general->progEndCodeCheck->isEnabled(), r.pec) << r.type;
    EXPECT_EQ(b->general->vcdAudioCheck->isEnabled(), r.vcd) << r.type;
    EXPECT_EQ(b->general->svcdScanCheck->isEnabled(), r.svcd) << r.type;
    EXPECT_EQ(b->delay->audioDelaySpin->isEnabled(), r.delay) << r.type;
    EXPECT_EQ(b->pack->sizeSpin->isEnabled(), r.size) << r.type;
    EXPECT_EQ(b->pack->packetsSpin->isEnabled(), r.packets) << r.type;
    EXPECT_EQ(b->pack->rateSpin->isEnabled(), r.rate) << r.type;
    EXPECT_EQ(b->pack->paddingSpin->isEnabled(), r.padding) << r.type;
    EXPECT_EQ(b->video->timestampList->isEnabled(), r.ts) << r.type;
    // Values are shown whether enabled or not.
    EXPECT_EQ(b->pack->sizeSpin->value(), s.sector_size);
  }
  // Type normalisation: unknown values end as "Turned OFF".
  for (int in : {22, 4162, 99}) {
    // Starts from a valid type 1 record so that the type is the one thing out of range.
    mp2m_settings s = defaults(1);
    s.mplex_type = in;
    MPEG2MuxerDlg dlg(&s, 0x1, nullptr);
    EXPECT_EQ(dlg.working().mplex_type, 7) << in;
  }
  mp2m_settings s = defaults(4);
  // Unlike the values above, 4112 has a known counterpart and must become 4 instead of "Turned
  // OFF".
  s.mplex_type = 4112;
  // The added 0x2000 flag is what this dialog has beyond the earlier ones, and the preset list is
  // then expected to be disabled.
  MPEG2MuxerDlg dlg(&s, 0x1 | 0x2000, nullptr);
  EXPECT_EQ(dlg.working().mplex_type, 4);
  EXPECT_FALSE(dlg.ui.presetList->isEnabled());
  // With 22 entries the last index is 21, which pins "Turned OFF" to the end of the list.
  EXPECT_EQ(dlg.ui.presetList->count(), 22);
  EXPECT_EQ(dlg.ui.presetList->itemText(21).toStdString(), "Turned OFF");
}

TEST(settings_mp2m_dialog, DisplayStateMappingBothWays) {
  app();
  mp2m_settings s = defaults(1);
  s.VBR_multiplex = 2;     // shows unchecked, stored as 0 after the first change
  s.frame_timestamps = 5;  // shows "All frames"
  MPEG2MuxerDlg dlg(&s, 0x1, nullptr);
  Mp2mBasicPage* b = dlg.basicPage;
  // The spin box shows thousands with the remainder cut off: 1411200 / 1000 gives 1411.
  EXPECT_EQ(b->pack->rateSpin->value(), 1411);
  EXPECT_FALSE(b->general->vbrCheck->isChecked());
  EXPECT_EQ(b->video->timestampList->currentText().toStdString(), "All frames");
  EXPECT_EQ(b->delay->sectorDelaySpin->value(), 400);
  // The first edit writes the state back. Besides the audio padding it settles the odd VBR value 2
  // to 0, yet must not turn the rate into 1411000.
  b->general->vcdAudioCheck->setChecked(false);
  EXPECT_EQ(dlg.working().vcd_audio_pad, 0);
  EXPECT_EQ(dlg.working().VBR_multiplex, 0);
  EXPECT_EQ(dlg.working().user_mux_rate_bps, 1411200);  // untouched rate keeps its full value
  // An edited rate is multiplied back: 2000 is stored as 2000000.
  b->pack->rateSpin->setValue(2000);
  EXPECT_EQ(dlg.working().user_mux_rate_bps, 2000000);
  b->pack->packetsSpin->setValue(40);  // clamped to 29
  EXPECT_EQ(dlg.working().packets_per_pack, 29);
  choose(b->video->timestampList, "Only I");
  EXPECT_EQ(dlg.working().frame_timestamps, 2);
  choose(b->video->timestampList, "Only I and P");
  EXPECT_EQ(dlg.working().frame_timestamps, 1);
  b->delay->audioDelaySpin->setValue(120);
  // The unary plus hands EXPECT_EQ a temporary value instead of a reference to the field.
  EXPECT_EQ(+dlg.working().audio_delay_ms, 120);
  b->general->vbrCheck->setChecked(true);
  EXPECT_EQ(dlg.working().VBR_multiplex, 1);
  // Hidden rows of the video group.
  EXPECT_TRUE(b->video->bufferSizeSpin->isHidden());
  // The dialog is never shown in this test, so isVisible() would be false for every widget.
  // isHidden() still tells which ones were hidden explicitly.
  EXPECT_TRUE(b->video->telecineList->isHidden());
  EXPECT_FALSE(b->video->timestampList->isHidden());
  EXPECT_EQ(b->video->timestampList->count(), 3);
  // Collapsing a group hides only its page.
  b->toolBox->toggleButton(2)->setChecked(false);
  // Group 2 is the pack page; its neighbour, the video page, has to stay open.
  EXPECT_TRUE(b->pack->isHidden());
  EXPECT_FALSE(b->video->isHidden());
  b->toolBox->toggleButton(2)->setChecked(true);
  EXPECT_FALSE(b->pack->isHidden());
  EXPECT_EQ(s.user_mux_rate_bps, 1411200);  // the caller's record is untouched until OK
}

TEST(settings_mp2m_dialog, PresetsRestoreAndLoad) {
  app();
  mp2m_settings s = defaults(1);
  MPEG2MuxerDlg dlg(&s, 0x1 | 0x10, nullptr);
  // Choosing a preset changes the type and which widgets are enabled. The other values wait for
  // the restore button, so 2324 from type 1 remains although type 5 defaults to 188.
  choose(dlg.ui.presetList, "Transport Stream");
  EXPECT_EQ(dlg.working().mplex_type, 5);
  EXPECT_EQ(dlg.working().sector_size, 2324);  // no defaults on choosing
  EXPECT_FALSE(dlg.basicPage->pack->sizeSpin->isEnabled());
  dlg.ui.presetButton->click();  // without the engine: the module's own defaults of the type
  mp2m_settings ts{};
  MP2MMuxDefaults(&ts, 5);
  // Compares whole records. The reserved pattern set by defaults() must be gone too, since
  // restoring replaces everything.
  EXPECT_EQ(memcmp(&dlg.working(), &ts, sizeof ts), 0);
  EXPECT_EQ(dlg.working().sector_size, 188);
  EXPECT_EQ(dlg.ui.presetList->currentText().toStdString(), "Transport Stream");
  // Load: fields the file does not set become 0; a failed load changes nothing.
  std::string dir = suite_test::make_temp_dir("mp2mdlg");
  {
    // A file with a single key shows what happens to the rest: sector_size was 2048 from the type
    // 4 defaults and must read 0 after loading.
    FILE* f = fopen((dir + "/only.cfg").c_str(), "w");
    fputs("[MP2M Settings]\nmplex_type = 3\n", f);
    fclose(f);
  }
  mp2m_settings t = defaults(4);
  MPEG2MuxerDlg dlg2(&t, 0x1 | 0x10, nullptr);
  EXPECT_EQ(dlg2.loadSettingsFile(QString::fromStdString(dir + "/only.cfg")), 0);
  EXPECT_EQ(dlg2.working().mplex_type, 3);
  EXPECT_EQ(dlg2.working().sector_size, 0);
  // The widgets have to follow the loaded type at once: this box is enabled for type 3 but not for
  // type 4.
  EXPECT_TRUE(dlg2.basicPage->general->svcdScanCheck->isEnabled());
  // A copy is needed because working() returns a reference; holding that would compare the record
  // with itself.
  const mp2m_settings before = dlg2.working();
  // The name is refused by its extension: .avi is not among the stream types that MP2MConfigLoad
  // accepts, and no such file was created.
  EXPECT_NE(dlg2.loadSettingsFile(QString::fromStdString(dir + "/x.avi")), 0);
  EXPECT_EQ(memcmp(&before, &dlg2.working(), sizeof before), 0);
  // Save goes through a scratch record and writes the working copy.
  dlg2.saveSettingsFile(QString::fromStdString(dir + "/out.ini"));
  // Begins with type 8 defaults, which differ from the saved record, so equality can come only
  // from the load.
  mp2m_settings back = defaults(8);
  ASSERT_EQ(MP2MConfigLoad(&back, (dir + "/out.ini").c_str()), 0);
  // 92 bytes is the total of the keyed fields: 17 int at 4 bytes plus three int64 at 8. The
  // reserved bytes have no key, so the file cannot bring them back.
  EXPECT_EQ(memcmp(&back, &dlg2.working(), 92), 0);
}

TEST(settings_mp2m_dialog, ModuleDialogOkCancelAndScreenshot) {
  app();
  // Loads the built module and reaches the dialog through its export, as a host program would,
  // instead of calling the linked-in function.
  void* handle = dlopen(SUITE_MODULE_DIR "/mpeg2_mux_settings.so", RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(handle, nullptr);
  auto get = reinterpret_cast<void* (*)(int)>(dlsym(handle, "MP2MConfigGetAPIExt"));
  // The cast has to match the signature of MP2MConfigDialog, because the export returns an untyped
  // pointer.
  auto fn = reinterpret_cast<int (*)(void*, int, void*)>(get(0x2008));
  ASSERT_NE(fn, nullptr);
  // Null settings must return at once; an opened dialog would block here with nobody to close it.
  EXPECT_EQ(fn(nullptr, 1, nullptr), 1);
  // The call blocks while the modal dialog is open, so the action is queued first and runs inside
  // the dialog's own event loop. Each action must end by closing the dialog, or the call does not
  // return.
  auto run = [&](mp2m_settings* rec, int flags, const std::function<void(QDialog*)>& act) {
    QTimer::singleShot(0, [act] {
      auto* dlg = qobject_cast<QDialog*>(QApplication::activeModalWidget());
      ASSERT_NE(dlg, nullptr);
      act(dlg);
    });
    return fn(rec, flags, nullptr);
  };
  const mp2m_settings original = defaults(3);
  mp2m_settings s = original;
  std::string dir = suite_test::make_temp_dir("mp2mshot");
  int r = run(&s, 0x1 | 0x10 | 0x40, [&](QDialog* dlg) {
    // Widgets are looked up by object name, so renaming one in the pages breaks these lookups.
    // This change is made so that Cancel has something to discard.
    dlg->findChild<QCheckBox*>("svcdScanCheck")->setChecked(false);
    // Taken before Cancel is clicked, while the dialog is still open.
    QImage shot = dlg->grab().toImage();
    EXPECT_TRUE(notBlank(shot));
    EXPECT_TRUE(shot.save(QString::fromStdString(dir + "/mp2m_dialog.png")));
    dlg->findChild<QPushButton*>("buttonCancel")->click();
  });
  EXPECT_EQ(r, 1001);
  // Covers the full record, reserved bytes included: Cancel must leave no trace of the cleared
  // check box.
  EXPECT_EQ(memcmp(&s, &original, sizeof s), 0);
  r = run(&s, 0x1, [&](QDialog* dlg) {
    dlg->findChild<QCheckBox*>("svcdScanCheck")->setChecked(false);
    dlg->findChild<QSpinBox*>("rateSpin")->setValue(3000);
    dlg->findChild<QPushButton*>("buttonOk")->click();
  });
  EXPECT_EQ(r, 1000);
  // Built from the original with just the two edited fields changed, so the comparison also proves
  // that OK altered nothing else. The rate 3000 is expected as 3000000.
  mp2m_settings want = original;
  want.mux_SVCD_scan_offsets = 0;
  want.user_mux_rate_bps = 3000000;
  EXPECT_EQ(memcmp(&s, &want, sizeof s), 0);
}
