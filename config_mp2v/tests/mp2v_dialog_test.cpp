// The video settings dialog driven programmatically (offscreen): the display-state mapping both
// ways, presets, pages and the module's dialog run.
#include <gtest/gtest.h>

#include <QApplication>
#include <QImage>
#include <QLocale>
#include <QMessageBox>
#include <QTimer>

#include <dlfcn.h>

#include <cstring>
#include <functional>

#include "mp2v_dialog.h"
#include "config_common/dialog_testing.h"
#include "suite_test/test_env.h"

namespace {

using dialog_testing::app;
using dialog_testing::choose;
using dialog_testing::notBlank;

mpeg_v_settings defaults(int type, int pal) {
  mpeg_v_settings s;
  mp2vLocalDefaults(&s, type, pal);
  return s;
}

constexpr int kAllTabs = 0x1 | 0x2 | 0x4;

}  // namespace

TEST(settings_mp2v_dialog, PresetListAndTypeNormalisation) {
  app();
  struct Case {
    int in, out;
    const char* shown;
  } cases[] = {{32, 32, "XDCAM HD MP@H-14 1080i (25 Mbps)"},
               {0x1010, 4, "MPEG-2 DVD"},
               {5, 2, "MPEG-2"},
               {0x1014, 14, "MPEG-2 DVD-VR"},
               {0x10118, 46, "XDCAM HD 422P@HL 540p (25 Mbps)"}};
  for (const Case& c : cases) {
    mpeg_v_settings s = defaults(4, 1);
    s.video_type = c.in;
    MPEG2VideoEncoderDlg dlg(&s, kAllTabs, nullptr);
    dlg.show();  // findings go to the log, not to message boxes
    EXPECT_EQ(+dlg.working().video_type, c.out) << c.in;
    EXPECT_EQ(dlg.ui.presetList->currentText().toStdString(), c.shown) << c.in;
  }
  mpeg_v_settings s = defaults(4, 1);
  MPEG2VideoEncoderDlg dlg(&s, 0x1, nullptr);
  dlg.show();  // findings go to the log, not to message boxes
  EXPECT_EQ(dlg.ui.presetList->count(), 41);
  EXPECT_EQ(dlg.ui.presetList->itemText(0).toStdString(), "MPEG-1");
  EXPECT_EQ(dlg.ui.presetList->itemText(3).toStdString(), "MPEG-1 VideoCD");
  EXPECT_EQ(dlg.ui.tabWidget->count(), 1);
  EXPECT_TRUE(dlg.ui.buttonSave->isHidden());
  MPEG2VideoEncoderDlg all(&s, kAllTabs | 0x10 | 0x4000 | 0x8000, nullptr);
  all.show();  // findings go to the log, not to message boxes
  EXPECT_EQ(all.ui.tabWidget->count(), 3);
  EXPECT_FALSE(all.ui.buttonSave->isHidden());
  EXPECT_FALSE(all.basicPage->videoFormat->widthSpin->isEnabled());
  EXPECT_FALSE(all.basicPage->videoFormat->fpsList->isEnabled());
  EXPECT_FALSE(all.basicPage->videoFormat->aspectRatioCheck->isEnabled());
  QStringList profiles;
  for (int i = 0; i < all.advancedPage->profileList->count(); ++i)
    profiles << all.advancedPage->profileList->itemText(i);
  EXPECT_EQ(profiles.join(",").toStdString(), "4:2:2,High,Main,Simple");
}

TEST(settings_mp2v_dialog, SettingsShownOnThePages) {
  app();
  mpeg_v_settings s = defaults(4, 1);  // DVD PAL
  MPEG2VideoEncoderDlg dlg(&s, kAllTabs, nullptr);
  dlg.show();  // findings go to the log, not to message boxes
  const mpeg_v_settings& w = dlg.working();
  VideoFormatPage* vf = dlg.basicPage->videoFormat;
  EXPECT_EQ(vf->widthSpin->value(), +w.def_horizontal_size);
  EXPECT_EQ(vf->heightSpin->value(), +w.def_vertical_size);
  EXPECT_EQ(vf->fpsList->currentText().toStdString(), "25.00");
  EXPECT_EQ(dlg.basicPage->gop->maxIDistanceSpin->value(), +w.N);
  EXPECT_EQ(dlg.basicPage->gop->maxPDistanceSpin->value(), +w.M);
  BitratePage* br = dlg.basicPage->bitrate;
  const bool cbr = w.constant_bitrate == 1;
  EXPECT_EQ(br->brModeList->currentText().toStdString(), cbr ? "Constant Bitrate" : "Variable Bitrate");
  EXPECT_EQ(br->iQuantSpin->isHidden(), true);
  EXPECT_EQ(br->maxRateSpin->isHidden(), cbr);
  EXPECT_EQ(dlg.advancedPage->profileList->currentText().toStdString(), "Main");
  EXPECT_EQ(dlg.advancedPage->levelList->currentText().toStdString(), "Main");
  EXPECT_EQ(dlg.advancedPage->motion->searchModeList->currentText().toStdString(), "8");  // 17 >> 1
  EXPECT_EQ(dlg.advancedPage->motion->subPelModeList->currentText().toStdString(), "half");
  EXPECT_EQ(dlg.advancedPage->motion->searchModeList->count(), 16);
  // An MPEG-1 type greys out the MPEG-2 tools.
  mpeg_v_settings v = defaults(1, 1);
  MPEG2VideoEncoderDlg vcd(&v, kAllTabs, nullptr);
  vcd.show();  // findings go to the log, not to message boxes
  EXPECT_FALSE(vcd.advancedPage->profileList->isEnabled());
  EXPECT_FALSE(vcd.basicPage->videoFormat->progSeqCheck->isEnabled());
  EXPECT_FALSE(vcd.miscPage->streamStructure->writeSDECheck->isEnabled());
  EXPECT_EQ(vcd.basicPage->videoFormat->aspectRatioList->currentText().toStdString(), "4:3");
}

TEST(settings_mp2v_dialog, UserChoicesStoreWhatTheMappingSays) {
  app();
  mpeg_v_settings s = defaults(4, 0);  // DVD NTSC
  s.prog_seq = 0;
  s.prog_frame = 0;
  MPEG2VideoEncoderDlg dlg(&s, kAllTabs, nullptr);
  dlg.show();  // findings go to the log, not to message boxes
  const mpeg_v_settings& w = dlg.working();
  VideoFormatPage* vf = dlg.basicPage->videoFormat;
  GOPStructurePage* gop = dlg.basicPage->gop;
  PictureCodingPage* pc = dlg.advancedPage->pictureCoding;
  // Frame rate and drop frame.
  choose(vf->fpsList, "29.97 (DF)");
  EXPECT_EQ(+w.frame_rate_code, 4);
  EXPECT_EQ(+w.drop_frame_tc, 1);
  EXPECT_EQ(+w.frame_rate, 30000.0 / 1001);
  choose(vf->fpsList, "30.00");
  EXPECT_EQ(+w.drop_frame_tc, 0);
  EXPECT_EQ(+w.frame_rate, 30.0);
  // Progressive sequence forces progressive frames and the progressive pulldown form.
  dlg.stateToSettings(ConfigState{{"Telecine", ConfigValue(QString("2:3"), true)}});
  EXPECT_EQ(+w.video_pulldown_flag, 0);  // interlaced frames: no pulldown
  vf->progSeqCheck->setChecked(true);
  EXPECT_EQ(+w.prog_seq, 1);
  EXPECT_EQ(+w.prog_frame, 1);
  choose(vf->fpsList, "23.98");
  choose(vf->telecineList, "2:3");
  EXPECT_EQ(+w.video_pulldown_flag, 4);
  vf->progSeqCheck->setChecked(false);
  EXPECT_EQ(+w.video_pulldown_flag, 1);
  choose(vf->picStructList, "Interlaced Frame");
  EXPECT_EQ(+w.video_pulldown_flag, 0);
  EXPECT_EQ(+w.frame_pred_dct_tab[2], 0);
  // Lists of text values and the fields they set.
  struct Pick {
    QComboBox* list;
    const char* text;
    std::function<int()> field;
    int want;
  } picks[] = {
      {gop->leadingBList, "Always", [&] { return w.features_flags & 0xC0; }, 0x80},
      {gop->leadingBList, "Only at start", [&] { return w.features_flags & 0xC0; }, 0xC0},
      {gop->leadingBList, "Not at start", [&] { return w.features_flags & 0xC0; }, 0},
      {gop->autoGOPList, "SCD Refined", [&] { return w.features_flags & 0x830; }, 0x20},
      {gop->autoGOPList, "Off", [&] { return w.features_flags & 0x830; }, 0},
      {pc->dcPrecList, "10 bit", [&] { return int(w.dc_prec); }, 2},
      {pc->qScaleList, "non linear", [&] { return int(w.qscale_tab[1]); }, 1},
      {pc->vlcFormatList, "B.14", [&] { return int(w.intravlc_tab[2]); }, 0},
      {pc->scanOrderList, "alternate", [&] { return int(w.altscan_tab[0]); }, 1},
      {pc->chromaFormatList, "4:2:2", [&] { return int(w.chroma_format); }, 2},
      {dlg.advancedPage->profileList, "4:2:2", [&] { return int(w.profile); }, 7},
      {dlg.advancedPage->levelList, "High 1440", [&] { return int(w.level); }, 6},
      {vf->aspectRatioList, "16:9", [&] { return int(w.aspectratio); }, 3},
      {dlg.miscPage->inputFormat->incomingFieldOrderList, "Top Field First",
       [&] { return w.features_flags & 0x300000; }, 0x100000},
  };
  for (const Pick& p : picks) {
    choose(p.list, p.text);
    EXPECT_EQ(p.field(), p.want) << p.text;
  }
  // Bit rate modes: quantisers pack into mquant_value.
  choose(dlg.basicPage->bitrate->brModeList, "Constant Quantizer");
  EXPECT_EQ(+w.constant_bitrate, 2);
  EXPECT_EQ(+w.fixed_vbv_delay, 1);
  EXPECT_FALSE(dlg.basicPage->bitrate->iQuantSpin->isHidden());
  dlg.basicPage->bitrate->pQuantSpin->setValue(7);
  EXPECT_EQ(+w.mquant_value, 10 * 256 + 7 * 65536 + 10 * 16777216);
  choose(dlg.basicPage->bitrate->brModeList, "Variable Bitrate");
  dlg.basicPage->bitrate->targetRateSpin->setValue(5000);
  dlg.basicPage->bitrate->maxRateSpin->setValue(8000);
  EXPECT_EQ(+w.avg_bit_rate, 5000000.0);
  EXPECT_EQ(+w.max_bit_rate, 8000000.0);
  EXPECT_DOUBLE_EQ(+w.min_bit_rate, 0.85 * 5e6 * 5e6 / 8e6);
  // Target above the maximum lifts the maximum.
  dlg.basicPage->bitrate->targetRateSpin->setValue(9000);
  EXPECT_EQ(+w.max_bit_rate, 9000000.0);
  // Stream switches and the SMPTE bit.
  dlg.miscPage->streamStructure->writeSECCheck->setChecked(true);
  EXPECT_EQ(+w.write_sec, 1);
  dlg.miscPage->streamStructure->writeSMPTE328MCheck->setChecked(true);
  EXPECT_TRUE(+w.features_flags & 0x2000000);
  // Sizes: HD sizes get colour description 1, SD at 30 Hz 6.
  dlg.stateToSettings(
      ConfigState{{"Horizontal Size", ConfigValue(1920, true)}, {"Vertical Size", ConfigValue(1080, true)}});
  EXPECT_EQ(+w.color_primaries, 1);
  dlg.stateToSettings(
      ConfigState{{"Horizontal Size", ConfigValue(720, true)}, {"Vertical Size", ConfigValue(480, true)}});
  EXPECT_EQ(+w.matrix_coefficients, 6);
  EXPECT_EQ(+w.display_horizontal_size, 720);
  // A state holding only one matrix changes only that matrix.
  QByteArray m(64, 0);
  for (int i = 0; i < 64; ++i) m[i] = static_cast<char>(i + 1);
  const mpeg_v_settings before = w;
  dlg.stateToSettings(ConfigState{{"Chroma Inter Matrix", ConfigValue(m, true)}});
  EXPECT_EQ(memcmp(w.chroma_inter_q, m.constData(), 64), 0);
  EXPECT_EQ(memcmp(w.inter_q, before.inter_q, 64), 0);
  // The caller's record is untouched until OK.
  EXPECT_EQ(+s.video_type, 4);
  EXPECT_EQ(+s.drop_frame_tc, 0);
}

TEST(settings_mp2v_dialog, AutoMotionAndAspectRules) {
  app();
  mpeg_v_settings s = defaults(4, 1);
  s.def_horizontal_size = 720;
  s.def_vertical_size = 576;
  s.M = 3;
  MPEG2VideoEncoderDlg dlg(&s, kAllTabs, nullptr);
  dlg.show();  // findings go to the log, not to message boxes
  const mpeg_v_settings& w = dlg.working();
  dlg.advancedPage->motion->autoModeCheck->setChecked(true);
  EXPECT_EQ(+w.motion_search_type, 17);
  EXPECT_EQ(+w.motion_data[0].sxf, 75);
  EXPECT_EQ(+w.motion_data[0].syf, 63);
  EXPECT_FALSE(dlg.advancedPage->motion->searchRangeSpin->isEnabled());
  EXPECT_TRUE(dlg.advancedPage->motion->autoModeCheck->isChecked());
  // MPEG-1 aspect codes depend on the 25-Hz flag.
  mpeg_v_settings m1 = defaults(0, 1);
  MPEG2VideoEncoderDlg d1(&m1, kAllTabs, nullptr);
  d1.show();  // findings go to the log, not to message boxes
  choose(d1.basicPage->videoFormat->aspectRatioList, "4:3");
  EXPECT_EQ(+d1.working().aspectratio, 8);
  mpeg_v_settings m2 = defaults(0, 0);
  MPEG2VideoEncoderDlg d2(&m2, kAllTabs, nullptr);
  d2.show();  // findings go to the log, not to message boxes
  choose(d2.basicPage->videoFormat->aspectRatioList, "4:3");
  EXPECT_EQ(+d2.working().aspectratio, 12);
  // Keep aspect ratio on the video format page.
  VideoFormatPage* vf = dlg.basicPage->videoFormat;
  choose(vf->aspectRatioList, "4:3");
  vf->aspectRatioCheck->setChecked(true);
  vf->widthSpin->setValue(704);
  EXPECT_EQ(+w.def_vertical_size, 528);
  vf->heightSpin->setValue(480);
  EXPECT_EQ(+w.def_horizontal_size, 640);
}

TEST(settings_mp2v_dialog, PresetsChooseAndRestore) {
  app();
  mpeg_v_settings s = defaults(4, 1);
  s.N = 9;
  MPEG2VideoEncoderDlg dlg(&s, kAllTabs, nullptr);
  dlg.show();                               // findings go to the log, not to message boxes
  choose(dlg.ui.presetList, "MPEG-2 DVB");  // same class: only the type changes
  EXPECT_EQ(+dlg.working().video_type, 8);
  EXPECT_EQ(+dlg.working().N, 9);
  choose(dlg.ui.presetList, "MPEG-1 VideoCD");  // other class: the defaults of the type
  mpeg_v_settings want = defaults(1, 1);
  EXPECT_EQ(+dlg.working().video_type, 1);
  EXPECT_EQ(+dlg.working().def_horizontal_size, +want.def_horizontal_size);
  EXPECT_EQ(+dlg.working().bit_rate, +want.bit_rate);
  choose(dlg.ui.presetList, "MPEG-2 DVD");
  dlg.ui.presetButton->click();  // restore at 25 Hz: the PAL DVD defaults
  want = defaults(4, 1);
  EXPECT_EQ(memcmp(&dlg.working(), &want, sizeof want), 0);
  // Restore while the frame rate is 29.97: the NTSC defaults.
  choose(dlg.basicPage->videoFormat->fpsList, "29.97");
  dlg.ui.presetButton->click();
  want = defaults(4, 0);
  EXPECT_EQ(+dlg.working().def_vertical_size, +want.def_vertical_size);
}

TEST(settings_mp2v_dialog, PagesAndMatrices) {
  app();
  mpeg_v_settings s = defaults(4, 1);
  s.user_niquant = 1;
  MPEG2VideoEncoderDlg dlg(&s, kAllTabs, nullptr);
  dlg.show();  // findings go to the log, not to message boxes
  MatrixCollection* mc = dlg.advancedPage->matrices;
  EXPECT_EQ(mc->stack->currentIndex(), 0);
  mc->slotSelectPrevMatrix();
  EXPECT_EQ(mc->stack->currentIndex(), 3);
  mc->slotSelectNextMatrix();
  EXPECT_EQ(mc->stack->currentIndex(), 0);
  EXPECT_FALSE(mc->pages[0]->model->item(0, 0)->isEditable());
  EXPECT_TRUE(mc->pages[1]->model->item(0, 0)->isEditable());
  EXPECT_TRUE(mc->pages[1]->matrixTable->isEnabled());
  EXPECT_EQ(mc->pages[1]->matrix(), QByteArray(reinterpret_cast<const char*>(s.inter_q), 64));
  // Editing a cell commits the whole matrix.
  mc->pages[1]->model->setData(mc->pages[1]->model->index(2, 3), 40, Qt::EditRole);
  mc->pages[1]->slotCommitMatrix(nullptr);
  EXPECT_EQ(+dlg.working().inter_q[19], 40);
  EXPECT_EQ(+dlg.working().inter_q[18], +s.inter_q[18]);
  mc->pages[1]->matrixCheck->setChecked(false);
  EXPECT_FALSE(mc->pages[1]->matrixTable->isEnabled());
  EXPECT_EQ(dlg.working().user_niquant & 1, 0);
  // The page emits only user changes: an update sends nothing back.
  int emitted = 0;
  QObject::connect(dlg.basicPage, &Mp2vBasicPage::stateChanged, [&](const ConfigState&) { ++emitted; });
  dlg.settingsToState();
  EXPECT_EQ(emitted, 0);
  ConfigState got;
  QObject::connect(dlg.miscPage, &MiscPage::stateChanged, [&](const ConfigState& st) { got = st; });
  dlg.miscPage->streamStructure->writePDECheck->setChecked(
      !dlg.miscPage->streamStructure->writePDECheck->isChecked());
  ASSERT_EQ(got.size(), 1);
  EXPECT_EQ(got.firstKey().toStdString(), "Write Picture Display Extension");
  // Collapsing a group hides only its page.
  dlg.basicPage->toolBox->toggleButton(1)->setChecked(false);
  EXPECT_TRUE(dlg.basicPage->gop->isHidden());
  EXPECT_FALSE(dlg.basicPage->bitrate->isHidden());
}

TEST(settings_mp2v_dialog, ModuleDialogOkCancelAndScreenshot) {
  app();
  void* handle = dlopen(SUITE_MODULE_DIR "/mpeg2_video_settings.so", RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(handle, nullptr);
  auto get = reinterpret_cast<void* (*)(int)>(dlsym(handle, "MP2VConfigGetAPIExt"));
  auto fn = reinterpret_cast<int (*)(void*, int, void*)>(get(0x2008));
  ASSERT_NE(fn, nullptr);
  EXPECT_EQ(fn(nullptr, 1, nullptr), 1);
  auto run = [&](mpeg_v_settings* rec, int flags, const std::function<void(QDialog*)>& act) {
    QTimer::singleShot(0, [act] {
      auto* dlg = qobject_cast<QDialog*>(QApplication::activeModalWidget());
      ASSERT_NE(dlg, nullptr);
      act(dlg);
    });
    return fn(rec, flags, nullptr);
  };
  const mpeg_v_settings original = defaults(4, 1);
  mpeg_v_settings s = original;
  std::string dir = suite_test::make_temp_dir("mp2vshot");
  int r = run(&s, kAllTabs | 0x10 | 0x40, [&](QDialog* dlg) {
    choose(dlg->findChild<QComboBox*>("leadingBList"), "Never");
    auto* tabs = dlg->findChild<QTabWidget*>("tabWidget");
    for (int i = 0; i < tabs->count(); ++i) {
      tabs->setCurrentIndex(i);
      QImage shot = dlg->grab().toImage();
      EXPECT_TRUE(notBlank(shot));
      EXPECT_TRUE(shot.save(QString::fromStdString(dir + "/mp2v_tab" + std::to_string(i) + ".png")));
    }
    dlg->findChild<QPushButton*>("buttonCancel")->click();
  });
  EXPECT_EQ(r, 1001);
  EXPECT_EQ(memcmp(&s, &original, sizeof s), 0);
  // OK with settings that fail the check keeps the dialog open; fixing them lets OK through.
  r = run(&s, kAllTabs, [&](QDialog* dlg) {
    auto* n = dlg->findChild<QSpinBox*>("maxIDistanceSpin");
    n->setValue(100);  // a DVD GOP this long fails the check
    dlg->findChild<QPushButton*>("buttonOk")->click();
    EXPECT_TRUE(dlg->isVisible());
    EXPECT_FALSE(dlg->findChild<QTextEdit*>("errorLog")->toPlainText().isEmpty());
    n->setValue(12);
    dlg->findChild<QPushButton*>("buttonOk")->click();
  });
  EXPECT_EQ(r, 1000);
  EXPECT_EQ(+s.N, 12);
}

// A load or save that fails says so in the log, with the reason the module gave (the line of a
// value that is not a number).
TEST(settings_mp2v_dialog, FailedLoadAndSaveShowInTheLog) {
  app();
  mpeg_v_settings s = defaults(4, 1);
  MPEG2VideoEncoderDlg dlg(&s, kAllTabs | 0x10, nullptr);
  dlg.show();
  const std::string dir = suite_test::make_temp_dir("mp2vdlgerr");
  {
    FILE* f = fopen((dir + "/bad.cfg").c_str(), "w");
    fputs("[MP2V Settings]\nN = 12\nbit_rate = 6000000,5\n", f);
    fclose(f);
  }
  const mpeg_v_settings before = dlg.working();
  EXPECT_NE(dlg.loadSettingsFile(QString::fromStdString(dir + "/bad.cfg")), 0);
  EXPECT_EQ(memcmp(&before, &dlg.working(), sizeof before), 0);
  QString log = dlg.ui.errorLog->toPlainText();
  EXPECT_TRUE(log.contains("Could not load")) << log.toStdString();
  EXPECT_TRUE(log.contains("line 3")) << log.toStdString();
  EXPECT_TRUE(log.contains("6000000,5")) << log.toStdString();
  // A stream the import library cannot read, then a place that cannot be written.
  EXPECT_NE(dlg.loadSettingsFile(QString::fromStdString(dir + "/nothing.mpg")), 0);
  EXPECT_TRUE(dlg.ui.errorLog->toPlainText().contains("nothing.mpg"));
  dlg.saveSettingsFile(QString::fromStdString(dir + "/missing/folder/a.ini"));
  log = dlg.ui.errorLog->toPlainText();
  EXPECT_TRUE(log.contains("Could not save")) << log.toStdString();
  EXPECT_TRUE(log.contains("a.ini")) << log.toStdString();
}

// A converted message format is used only when it reads the same arguments as the original.
TEST(settings_mp2v_dialog, ConvertedFormatsKeepTheirConversions) {
  const struct {
    const char* a;
    const char* b;
    bool same;
  } rows[] = {
      {"V136:%d .. %d", "[de] V136: %d bis %d", true},
      {"%d", "%s", false},
      {"%d %s", "%s %d", false},
      {"%5.2f", "%f", true},
      {"%-08ld", "%ld", true},
      {"%ld", "%d", false},
      {"%*d", "%d", false},
      {"%.*s", "%.*s", true},
      {"100%% %d", "%d %%", true},
      {"%d", "%d %d", false},
      {"no conversions", "keine", true},
      {"%d", "%", false},
      {"%2$s %1$d", "%2$s %1$d", true},
      {"%2$s %1$d", "%1$d %2$s", false},
  };
  for (const auto& r : rows) EXPECT_EQ(dlgSameConversions(r.a, r.b), r.same) << r.a << " / " << r.b;
  EXPECT_FALSE(dlgSameConversions(nullptr, "%d"));
}

// The whole road of a German user: the catalogue is found in a library folder, the module binds the
// localisation library beside it and converts the check's messages, but never with a format that
// would read its arguments wrongly.
TEST(settings_mp2v_dialog, LocalisationLibraryConvertsOnlyMatchingFormats) {
  setenv("LC_ALL", "de_DE.UTF-8", 1);
  setenv("LANG", "de_DE.UTF-8", 1);
  app();
  ASSERT_EQ(QLocale::system().language(), QLocale::German);
  const QString dir = QString::fromUtf8(FAKE_LOCALISATION_DIR);
  // An empty catalogue: only its header.
  {
    const unsigned char magic[16] = {0x3C, 0xB8, 0x64, 0x18, 0xCA, 0xEF, 0x9C, 0x95,
                                     0xCD, 0x21, 0x1C, 0xBF, 0x60, 0xA1, 0xBD, 0xDD};
    FILE* f = fopen((dir + "/mpeg2_video_dialog_de.qm").toUtf8().constData(), "wb");
    ASSERT_NE(f, nullptr);
    fwrite(magic, 1, sizeof magic, f);
    fclose(f);
  }
  QCoreApplication::addLibraryPath(dir);
  void* handle = dlopen(SUITE_MODULE_DIR "/mpeg2_video_settings.so", RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(handle, nullptr);
  auto get = reinterpret_cast<void* (*)(int)>(dlsym(handle, "MP2VConfigGetAPIExt"));
  auto fn = reinterpret_cast<int (*)(void*, int, void*)>(get(0x2008));
  // The check runs while the dialog is built: its message comes as a message box.
  auto boxText = [&](mpeg_v_settings* rec) {
    dialog_testing::AnsweringBoxes answering;
    QString text;
    std::function<void()> poll = [&] {
      if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
        if (text.isEmpty()) text = box->text();
        box->accept();
      } else if (auto* dlg = qobject_cast<QDialog*>(QApplication::activeModalWidget())) {
        dlg->reject();
        return;
      }
      QTimer::singleShot(50, poll);
    };
    QTimer::singleShot(50, poll);
    EXPECT_EQ(fn(rec, kAllTabs | 0x10, nullptr), 1001);
    return text;
  };
  mpeg_v_settings s = defaults(2, 0);
  s.N = 129;
  // The library's text for V136 reads the same arguments: it is used.
  QString text = boxText(&s);
  EXPECT_TRUE(text.startsWith("[de] V136")) << text.toStdString();
  EXPECT_TRUE(text.contains("129")) << text.toStdString();
  // For V137 it offers "%s" where the original reads an int: the original is used.
  s = defaults(2, 0);
  s.M = 0;
  text = boxText(&s);
  EXPECT_TRUE(text.startsWith("V137:Invalid video P frame distance (0)")) << text.toStdString();
}
