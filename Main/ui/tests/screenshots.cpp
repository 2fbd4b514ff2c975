// Screenshots of Sandrel for a person, taken on an X server by tools/screenshots.sh: the splash,
// the first start with the setup wizard, a running transfer and the format dialog. The pictures go
// to $SANDREL_SHOTS (default <build>/test-artefacts/sandrel).
#include <sandrel/computer_devices.h>
#include <sandrel/kestrin_app.h>
#include <sandrel_test/transfer_fixture.h>
#include <sandrel_ui/dialogs.h>
#include <sandrel_ui/main_frame.h>
#include <sandrel_ui/media_list.h>
#include <sandrel_ui/pages.h>
#include <sandrel_ui/qt_ui_services.h>
#include <suite_test/test_env.h>
#include <win32/known_folders.h>

#include <gtest/gtest.h>

#include <QComboBox>
#include <QDir>
#include <QScreen>

#include <cstdlib>
#include <fstream>
#include <vector>

#include "ui_test_support.h"

using namespace sandrel;
using namespace sandrel::ui;

namespace {

QString Folder() {
  const char* dir = std::getenv("SANDREL_SHOTS");
  return dir && *dir ? QString::fromLocal8Bit(dir)
                     : QStringLiteral(SUITE_BINARY_DIR "/test-artefacts/sandrel");
}

void Shot(const QString& name) {
  // The windows paint what is posted, and the X server has drawn it before it is read.
  QCoreApplication::processEvents();
  QGuiApplication::sync();
  QDir().mkpath(Folder());
  const std::string path = (Folder() + "/" + name).toStdString();
  EXPECT_EQ(0, suite_test::run_command("import -window root '" + path + "'")) << path;
  std::printf("%s\n", path.c_str());
}

void Centre(QWidget& w) { w.move(QApplication::primaryScreen()->geometry().center() - w.rect().center()); }

TEST(Screenshots, SplashWizardTransferAndFormatDialog) {
  ASSERT_TRUE(std::getenv("DISPLAY")) << "run under an X server (tools/screenshots.sh)";
  // The test environment asks for the offscreen platform; these pictures are taken on the X server.
  setenv("QT_QPA_PLATFORM", "xcb", 1);
  ui_test::App();
  std::string missing;
  ASSERT_TRUE(sandrel_test::RegisterTransferModules(&missing)) << missing;
  ASSERT_TRUE(ui_test::RegisterDravit());
  const QString videos = QString::fromStdString(win32::known_folder_path(CSIDL_MYVIDEO));
  QDir().mkpath(videos);
  // A name in Chinese script shows its glyphs (the install's CJK font).
  for (const char* name : {"Holiday.mp4", "Birthday.mp4", "Concert.mp4", "\u5BB6\u5EAD\u65C5\u884C.mp4"})
    ui_test::CopyFile(ui_test::MakeMedia(name, std::string("-f lavfi -i testsrc2=s=640x360:r=25 -f lavfi -i "
                                                           "sine=f=330:r=48000 -t ") +
                                                   (name[0] == 'H' ? "20" : "4") +
                                                   " -c:v libx264 -pix_fmt yuv420p -c:a aac"),
                      (videos + "/" + name).toStdString());

  {
    CSplashScreen splash(false);
    Centre(splash);
    splash.show();
    Shot(QStringLiteral("1-splash.png"));
  }

  CQtUiServices ui;
  sandrel_test::FakePower power;
  CKestrinApp app(ui, power);
  CMainFrame frame(app);
  frame.resize(1180, 720);
  Centre(frame);
  frame.show();
  {
    CSetupWizard wizard(&frame);
    wizard.show();
    Centre(wizard);
    Shot(QStringLiteral("2-first-start-wizard.png"));
  }

  auto* source = dynamic_cast<CComputerSrcPage*>(frame.View()->PageOf(frame.Document().GetDevices()[0]));
  auto* target = dynamic_cast<CComputerTgtPage*>(
      frame.View()->PageOf(frame.Document().FindDeviceByName(u"My Computer", 1)));
  ASSERT_TRUE(source && target);
  ASSERT_TRUE(source->List()->WaitForDescriptions());
  const QString out = QString::fromStdString(suite_test::make_temp_dir("converted"));
  target->GoToFolder(out);
  const int mpeg4 = target->FormatCombo()->findText(QStringLiteral("MPEG-4"));
  target->FormatCombo()->setCurrentIndex(mpeg4);
  target->OnFormatChanged(mpeg4);
  for (int i = 0; i < source->List()->GetItemCount(); ++i) source->List()->SetCheck(i, true);
  frame.View()->OnTransfer();
  ASSERT_TRUE(ui_test::WaitFor([&] { return frame.View()->Status().progress > 0.25f; }, 300000));
  Shot(QStringLiteral("3-transfer.png"));
  ui_test::WaitFor([&] { return frame.View()->Status().idle; }, 600000);
  target->List()->WaitForDescriptions();
  Shot(QStringLiteral("4-transferred.png"));

  auto* device = dynamic_cast<CComputerTgtDev*>(frame.Document().FindDeviceByName(u"My Computer", 1));
  CFormatDlg format(device->GetSelectedHandler(), &frame);
  format.show();
  Centre(format);
  Shot(QStringLiteral("5-format-dialog.png"));
  format.close();

  // Two files that fail: one error window names both and why, below message 219.
  const QString broken = videos + "/Broken.mp4";
  std::ofstream(broken.toStdString()) << std::string(20000, 'x');
  std::vector<CString> files{FromQ(broken), FromQ(videos + "/Gone.mp4")};
  frame.Document().AddTasks(static_cast<CSourceDevice*>(frame.Document().GetDevices()[0]), &files, device);
  ui_test::WaitFor([&] { return frame.View()->Status().idle && frame.Document().GetQueue().empty(); },
                   120000);
  for (QWidget* w : QApplication::topLevelWidgets())
    if (qobject_cast<CErrorDialog*>(w)) Centre(*w);
  Shot(QStringLiteral("6-errors.png"));
}

// The pages changed most by the window's size, in a frame filling the X screen: the disc targets,
// the slide show with a slide, the online video search, the netbook and the console.
TEST(Screenshots, PagesAtTheScreensSize) {
  ASSERT_TRUE(std::getenv("DISPLAY")) << "run under an X server (tools/screenshots.sh)";
  setenv("QT_QPA_PLATFORM", "xcb", 1);
  ui_test::App();
  sandrel_test::FakeUi fake_ui;
  sandrel_test::FakePower power;
  CKestrinApp app(fake_ui, power);
  CMainFrame frame(app);
  const QRect screen = QApplication::primaryScreen()->geometry();
  frame.setGeometry(screen);
  frame.show();
  CKestrinView& view = *frame.View();
  const QString size = QStringLiteral("%1x%2").arg(screen.width()).arg(screen.height());
  struct Pair {
    const char* source;
    const char* target;
  } const pairs[] = {{"Slide Show", "Video DVD"}, {"YouTube", "Blu-Ray Video"}, {"Sony PSP", "Netbook"}};
  for (const Pair& p : pairs) {
    for (int side = 0; side < 2; ++side) {
      CDeviceTabHandler& bar = side == 0 ? view.SourceBar() : view.TargetBar();
      const QString name = QString::fromUtf8(side == 0 ? p.source : p.target);
      for (size_t i = 0; i < bar.Tabs().size(); ++i)
        if (bar.Tabs()[i]->name == name) bar.SetSelected(static_cast<int>(i));
    }
    view.LayoutPages();
    view.update();
    Shot(QStringLiteral("pages-%1-%2.png")
             .arg(size, QString::fromUtf8(p.target).replace(QLatin1Char(' '), QLatin1Char('-'))));
  }
}

}  // namespace
