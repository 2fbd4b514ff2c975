// The settings dialog that h264OutVideoNew shows when win.ini's "ENC_AVC"/"DisplaySettings" asks for
// it, through the engine's exported functions and the dialog library found by name (offscreen Qt).
#include "encode_support.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QComboBox>
#include <QDialog>
#include <QDialogButtonBox>
#include <QLabel>
#include <QPushButton>
#include <QSpinBox>
#include <QTest>
#include <QTimer>

#include <cstdlib>
#include <functional>

#include "win32/profile.h"

// Qt's font cache and the font configuration keep their allocations for the process.
extern "C" __attribute__((visibility("default"), used)) const char* __lsan_default_suppressions() {
  return "leak:libfontconfig\nleak:libQt6\n";
}

namespace {

using namespace enc_test;

QApplication& app() {
  static int argc = 1;
  static char arg0[] = "settings_dialog_test";
  static char* argv[] = {arg0, nullptr};
  static QApplication* a = new QApplication(argc, argv);
  return *a;
}

// What the user does in the dialog once it is up.
struct Seen {
  int dialogs = 0;
  QString called;  // the label naming the video type and system
  int idr = -1;    // the IDR interval the dialog started from
};

using Action = std::function<void(QDialog*)>;

// Runs one encode; while it runs, a timer waits for the dialog and lets `act` work in it.
encoded encode_with_dialog(const h264_settings& s, const Action& act, Seen* seen) {
  QTimer timer;
  timer.setInterval(10);
  QObject::connect(&timer, &QTimer::timeout, [&] {
    auto* dlg = qobject_cast<QDialog*>(QApplication::activeModalWidget());
    if (!dlg || dlg->objectName() != "AvcSettingsDialog" || !dlg->isVisible()) return;
    ++seen->dialogs;
    seen->called = dlg->findChild<QLabel*>("videoType")->text();
    seen->idr = dlg->findChild<QSpinBox*>("idrInterval")->value();
    act(dlg);
  });
  timer.start();
  return encode(s, {});
}

void pick(QDialog* dlg, const char* combo, const char* item) {
  auto* c = dlg->findChild<QComboBox*>(combo);
  ASSERT_NE(c, nullptr) << combo;
  const int at = c->findText(item);
  ASSERT_GE(at, 0) << item;
  c->setFocus();
  // Keys as a user would press them: from the first entry down to the wanted one.
  QTest::keyClick(c, Qt::Key_Home);
  for (int i = 0; i < at; ++i) QTest::keyClick(c, Qt::Key_Down);
  ASSERT_EQ(c->currentIndex(), at);
}

void press(QDialog* dlg, QDialogButtonBox::StandardButton which) {
  auto* box = dlg->findChild<QDialogButtonBox*>();
  ASSERT_NE(box, nullptr);
  QTest::mouseClick(box->button(which), Qt::LeftButton);
}

class AvcSettingsDialog : public ::testing::Test {
 protected:
  void SetUp() override {
    app();
    setenv("SUITE_MODULE_PATH", SUITE_MODULE_DIR, 1);
    host_log.clear();
  }
  void TearDown() override {
    unsetenv("SUITE_MODULE_PATH");
    WriteProfileStringA("ENC_AVC", "DisplaySettings", nullptr);
  }
};

TEST_F(AvcSettingsDialog, ShownWhenAskedAndWhatItReturnsIsCoded) {
  struct Case {
    const char* name;
    const char* display;  // "DisplaySettings", null: absent
    bool library;         // the dialog library can be found
    Action act;
    int dialogs;
    int cabac;  // the coded stream's entropy flag; -1: New refused the settings
  };
  const Action cavlcOk = [](QDialog* d) {
    pick(d, "entropy", "CAVLC");
    press(d, QDialogButtonBox::Ok);
  };
  const Action cavlcCancel = [](QDialog* d) {
    pick(d, "entropy", "CAVLC");
    press(d, QDialogButtonBox::Cancel);
  };
  // Baseline with CABAC left on: the check after the dialog refuses it.
  const Action baselineOk = [](QDialog* d) {
    pick(d, "profile", "Baseline");
    press(d, QDialogButtonBox::Ok);
  };
  const Case cases[] = {
      {"accepted", "1", true, cavlcOk, 1, 0},
      {"any non-zero value", "7", true, cavlcOk, 1, 0},
      {"cancelled", "1", true, cavlcCancel, 1, 1},
      {"zero", "0", true, cavlcOk, 0, 1},
      {"absent", nullptr, true, cavlcOk, 0, 1},
      {"library missing", "1", false, cavlcOk, 0, 1},
      {"refused after the dialog", "1", true, baselineOk, 1, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    host_log.clear();
    WriteProfileStringA("ENC_AVC", "DisplaySettings", c.display);
    if (c.library)
      setenv("SUITE_MODULE_PATH", SUITE_MODULE_DIR, 1);
    else
      unsetenv("SUITE_MODULE_PATH");
    h264_settings s = base_settings(64, 48);
    ASSERT_EQ(s.entropy_coding_mode, 1);
    Seen seen;
    const encoded e = encode_with_dialog(s, c.act, &seen);
    EXPECT_EQ(seen.dialogs, c.dialogs);
    if (c.cabac < 0) {
      EXPECT_FALSE(e.ok);
      EXPECT_TRUE(host_log.mentions("check settings failed")) << host_log.all();
      continue;
    }
    ASSERT_TRUE(e.ok) << e.failure << host_log.all();
    EXPECT_EQ(pps_entropy_flag(e.stream), c.cabac);
    EXPECT_EQ(decode_and_compare(e.stream, e.recon, 64, 48), "");
  }
}

// The dialog gets the video type and the PAL flag, and starts from the repaired settings: a value
// that the check without repair refuses reaches it corrected.
TEST_F(AvcSettingsDialog, StartsFromRepairedSettingsWithTypeAndSystem) {
  WriteProfileStringA("ENC_AVC", "DisplaySettings", "1");
  const Action ok = [](QDialog* d) { press(d, QDialogButtonBox::Ok); };
  for (const int format : {1, 2}) {
    h264_settings s = base_settings(64, 48);
    s.video_format = format;
    s.idr_interval = 500;
    Seen seen;
    const encoded e = encode_with_dialog(s, ok, &seen);
    ASSERT_EQ(seen.dialogs, 1);
    EXPECT_EQ(seen.called, QString("Video type %1, %2").arg(s.video_type).arg(format == 1 ? "PAL" : "NTSC"));
    EXPECT_EQ(seen.idr, 300);
    EXPECT_TRUE(e.ok) << e.failure << host_log.all();
  }
  // Without the dialog the same settings are refused.
  WriteProfileStringA("ENC_AVC", "DisplaySettings", "0");
  h264_settings s = base_settings(64, 48);
  s.idr_interval = 500;
  EXPECT_FALSE(encode(s, {}).ok);
}

}  // namespace
