// Screenshots of the player on an X server (run under xvfb-run, see CMakeLists.txt): the page of
// files, playback with the transport bar shown, and full screen. The pictures are kept under the build
// tree (test-artefacts/parvane) for a person to look at; the test checks what can be checked by pixels.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QCursor>
#include <QGuiApplication>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QScreen>
#include <QTest>

#include <suite_test/test_env.h>
#include <suite_test/wait.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <filesystem>
#include <thread>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "ChildView.h"
#include "MainFrm.h"
#include "player_test_support.h"

using namespace player_test;

namespace {

const QString kArtefacts = QStringLiteral(SUITE_BINARY_DIR "/test-artefacts/parvane");

// The whole X screen, as `import` takes it.
QImage Screenshot(const QString& name) {
  QDir().mkpath(kArtefacts);
  QString path = kArtefacts + "/" + name;
  std::string cmd = "import -window root '" + path.toStdString() + "'";
  EXPECT_EQ(suite_test::run_command(cmd), 0) << cmd;
  QImage shot(path);
  EXPECT_FALSE(shot.isNull()) << path.toStdString();
  return shot.convertToFormat(QImage::Format_RGB32);
}

int CountColour(const QImage& img, const QRect& area, QRgb colour) {
  int n = 0;
  for (int y = area.top(); y <= area.bottom(); ++y)
    for (int x = area.left(); x <= area.right(); ++x)
      if (img.pixel(x, y) == colour) ++n;
  return n;
}

// Pixels that are neither black nor the colour of the first one: something is drawn there.
int Drawn(const QImage& img, const QRect& area) {
  int n = 0;
  for (int y = area.top(); y <= area.bottom(); ++y)
    for (int x = area.left(); x <= area.right(); ++x)
      if (qGray(img.pixel(x, y)) > 24) ++n;
  return n;
}

// What is posted is painted and the X server has drawn it.
void Flush() {
  QCoreApplication::processEvents();
  QGuiApplication::sync();
}

}  // namespace

TEST(PlayerScreenshots, PageOfFilesPlaybackWithTheBarAndFullScreen) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs an X server (xvfb-run)";
  setenv("QT_QPA_PLATFORM", "xcb", 1);
  App();
  RegisterPlatform();
  RegisterCodecs();
  std::string clip = VideoClip("sea.mp4", 640, 360, 6.0);
  QString folder = QString::fromStdString(suite_test::make_temp_dir("movies"));
  ASSERT_TRUE(QFile::copy(QString::fromStdString(clip), folder + "/Holiday at the sea.mp4"));
  for (const char* name : {"Birthday.mp4", "Concert.part.two.mp4", "School play.mp4"}) {
    QFile f(folder + "/" + name);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
  }

  CMainFrame frame(folder, false);
  frame.setGeometry(40, 40, 800, 600);
  frame.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&frame));
  frame.activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&frame)) << "keys go to the frame";
  Flush();
  CChildView* view = frame.view();
  QRect on_screen(view->mapToGlobal(QPoint(0, 0)), view->size());

  EXPECT_EQ(view->buttons().size(), 4u);

  // A click on the file that plays; a movement shows the bar.
  const CButtonInfo* row = nullptr;
  for (const auto& b : view->buttons())
    if (b->label == "Holiday at the sea") row = b.get();
  ASSERT_NE(row, nullptr);
  QPoint inside((row->rect.left + row->rect.right) / 2, (row->rect.top + row->rect.bottom) / 2);
  QCursor::setPos(view->mapToGlobal(inside));
  ASSERT_TRUE(WaitFor([&] { return row->hot; }, 3000)) << "the row under the mouse";
  QTest::mouseClick(view, Qt::LeftButton, {}, inside);
  ASSERT_NE(view->graph(), nullptr);
  QCursor::setPos(view->mapToGlobal(QPoint(300, 200)));
  ASSERT_TRUE(WaitFor([&] { return view->transport()->isVisible(); }, 3000));
  QImage playing;
  QRect bar_area(on_screen.left(), on_screen.bottom() - 63, on_screen.width(), 64);
  QRect picture_area(on_screen.topLeft(), QSize(on_screen.width(), on_screen.height() - 64));
  // The bar and the pictures are drawn as the player gets to them.
  EXPECT_TRUE(suite_test::eventually(
      [&] {
        Flush();
        playing = Screenshot("playback-with-bar.png");
        return Drawn(playing, bar_area) > 2000 && Drawn(playing, picture_area) > 50000;
      },
      "the bar and a picture on the screen"));
  EXPECT_GT(Drawn(playing, bar_area), 2000) << "the transport bar";
  EXPECT_GT(Drawn(playing, picture_area), 50000) << "the picture";

  // Full screen (F11), with the bar shown again.
  QRect placement = frame.geometry();
  QTest::keyClick(&frame, Qt::Key_F11);
  QRect screen = frame.screen()->geometry();
  ASSERT_TRUE(WaitFor([&] { return frame.geometry() == screen; }, 3000))
      << frame.geometry().width() << "x" << frame.geometry().height();
  QCursor::setPos(screen.center() + QPoint(5, 5));
  ASSERT_TRUE(WaitFor(
      [&] { return view->transport()->isVisible() && view->transport()->width() == screen.width(); }, 3000));
  QImage full;
  const QRect full_bar(0, screen.height() - 64, screen.width(), 64);
  const QRect full_picture(0, 0, screen.width(), screen.height() - 64);
  EXPECT_TRUE(suite_test::eventually(
      [&] {
        Flush();
        full = Screenshot("full-screen.png");
        return full.size() == screen.size() && Drawn(full, full_bar) > 3000 &&
               Drawn(full, full_picture) > 100000;
      },
      "the bar and a picture on the whole screen"));
  ASSERT_EQ(full.size(), screen.size());
  EXPECT_GT(Drawn(full, full_bar), 3000) << "the bar along the bottom";
  EXPECT_GT(Drawn(full, full_picture), 100000) << "the picture";

  // F11 again: the frame is back where it was.
  QTest::keyClick(&frame, Qt::Key_F11);
  EXPECT_TRUE(WaitFor([&] { return frame.geometry() == placement; }, 3000));
  view->OnStop();
}

// The program started without a file shows the page of the "*.mp4" files beside it.
TEST(PlayerScreenshots, TheProgramAloneListsTheFilesBesideIt) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs an X server (xvfb-run)";
  namespace fs = std::filesystem;
  std::string folder = suite_test::make_temp_dir("stick");
  fs::copy_file(kBin + "/Parvane", folder + "/Parvane");
  fs::permissions(folder + "/Parvane", fs::perms::owner_all, fs::perm_options::add);
  for (const char* name : {"Holiday at the sea.mp4", "Birthday.mp4", "notes.txt"})
    std::ofstream(folder + "/" + name);
  std::string registry = Registry(PlatformModules());
  pid_t pid = fork();
  if (pid == 0) {
    setenv("SUITE_REGISTRY_DIR", registry.c_str(), 1);
    setenv("QT_QPA_PLATFORM", "xcb", 1);
    setenv("PULSE_SERVER", "unix:/nonexistent", 1);
    std::string program = folder + "/Parvane";
    execl(program.c_str(), program.c_str(), (char*)nullptr);
    _exit(127);
  }
  ASSERT_GT(pid, 0);
  // The page is painted once the frame shows.
  QImage page;
  int title = 0;
  suite_test::eventually(
      [&] {
        page = Screenshot("page-of-files.png");
        title = CountColour(page, QRect(0, 0, page.width(), page.height() / 3), qRgb(255, 255, 212));
        return title > 50;
      },
      "the page's title on the screen");
  int status = 0;
  EXPECT_EQ(waitpid(pid, &status, WNOHANG), 0) << "the player waits for a choice";
  kill(pid, SIGTERM);
  waitpid(pid, &status, 0);
  EXPECT_GT(title, 50) << "the page's title is on the screen";
  // Two rows: the row colour (white) in the rows' text.
  EXPECT_GT(CountColour(page, QRect(0, 0, page.width(), page.height()), qRgb(255, 255, 255)), 200);
}
