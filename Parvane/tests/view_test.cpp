// The player's view, offscreen: the page of files, playback with letterboxing, seeking from the bar,
// the bar and cursor hiding, and the page coming back at the end of a file.
#include <gtest/gtest.h>

#include <QCursor>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QPixmap>
#include <QScreen>
#include <QTest>

#include <dshow/comptr.h>
#include <suite_test/test_env.h>

#include <cmath>
#include <cstdio>
#include <fstream>

#include "ChildView.h"
#include "MainFrm.h"
#include "Resource.h"
#include "player_test_support.h"

using namespace player_test;

namespace {

class ViewTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    App();
    RegisterPlatform();
    RegisterCodecs();
  }
  void SetUp() override { EXPECT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED))); }

  // A folder holding empty files of these names.
  static QString Folder(const QStringList& names) {
    QString dir = QString::fromStdString(suite_test::make_temp_dir("movies"));
    for (const QString& n : names) {
      QFile f(dir + "/" + n);
      EXPECT_TRUE(f.open(QIODevice::WriteOnly));
    }
    return dir;
  }

  static void Show(CChildView& view, int w, int h) {
    view.resize(w, h);
    view.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&view));
    // The layout follows the size.
    ASSERT_TRUE(WaitFor([&] { return view.width() == w && view.height() == h; }, 2000));
  }

  // Plays until the renderer has drawn `count` pictures since the trace began.
  static bool WaitFrames(const std::string& trace, size_t count, int timeout_ms) {
    return WaitFor([&] { return ReadTrace(trace).frames.size() >= count; }, timeout_ms);
  }
};

QStringList Labels(const CChildView& view) {
  QStringList out;
  for (const auto& b : view.buttons()) out << b->label;
  return out;
}

std::vector<int> Tops(const CChildView& view) {
  std::vector<int> tops;
  for (const auto& b : view.buttons())
    if (b->command.startsWith("open:")) tops.push_back(b->rect.top);
  return tops;
}

const CButtonInfo* Find(const CChildView& view, const QString& command) {
  for (const auto& b : view.buttons())
    if (b->command == command) return b.get();
  return nullptr;
}

// PSNR of two BGRA pictures of one size, over their colour bytes.
double Psnr(const uint8_t* a, const uint8_t* b, size_t pixels) {
  double se = 0;
  for (size_t i = 0; i < pixels; ++i)
    for (int c = 0; c < 3; ++c) {
      double d = static_cast<double>(a[4 * i + c]) - b[4 * i + c];
      se += d * d;
    }
  double mse = se / (pixels * 3.0);
  return mse == 0 ? 99.0 : 10.0 * std::log10(255.0 * 255.0 / mse);
}

}  // namespace

TEST_F(ViewTest, ASixHundredPixelViewHoldsSixRowsAtTopsSixtyToFourHundredTen) {
  QStringList names;
  for (int i = 0; i < 8; ++i) names << QString("movie%1.mp4").arg(i);
  CChildView view(Folder(names), false);
  Show(view, 800, 600);
  EXPECT_EQ(view.rows_per_page(), 6);
  EXPECT_EQ(Tops(view), (std::vector<int>{60, 130, 200, 270, 340, 410}));
  for (const auto& b : view.buttons()) {
    if (!b->command.startsWith("open:")) continue;
    EXPECT_EQ(b->rect.left, 60);
    EXPECT_EQ(b->rect.right, 780);
    EXPECT_EQ(b->rect.height(), 60);
  }
  const CButtonInfo* next = Find(view, "next");
  ASSERT_NE(next, nullptr);
  EXPECT_EQ(next->rect.left, 580);
  EXPECT_EQ(next->rect.top, 520);
  EXPECT_EQ(next->rect.right, 780);
  EXPECT_EQ(next->rect.bottom, 580);
  EXPECT_EQ(next->label, "Next");
  EXPECT_EQ(Find(view, "back"), nullptr) << "no Back on the first page";
}

TEST_F(ViewTest, BackAndNextPageThroughTheFiles) {
  QStringList names;
  for (int i = 0; i < 13; ++i) names << QString("m%1.mp4").arg(i, 2, 10, QChar('0'));
  CChildView view(Folder(names), false);
  Show(view, 800, 600);
  ASSERT_EQ(view.paths().size(), 13);
  struct Step {
    const char* command;
    int first, rows;
    bool back, next;
  } steps[] = {
      {nullptr, 0, 6, false, true}, {"next", 6, 6, true, true}, {"next", 12, 1, true, false},
      {"next", 12, 1, true, false}, {"back", 6, 6, true, true}, {"back", 0, 6, false, true},
      {"back", 0, 6, false, true},
  };
  for (const Step& s : steps) {
    if (s.command) view.ExecuteCommand(s.command);
    EXPECT_EQ(view.first_shown(), s.first) << (s.command ? s.command : "start");
    EXPECT_EQ(static_cast<int>(Tops(view).size()), s.rows) << view.first_shown();
    EXPECT_EQ(Find(view, "back") != nullptr, s.back) << view.first_shown();
    EXPECT_EQ(Find(view, "next") != nullptr, s.next) << view.first_shown();
  }
}

TEST_F(ViewTest, RowsAreNamedWithoutFolderAndLastExtension) {
  CChildView view(Folder({"my.holiday.mp4", "notes.txt", "plain.mp4"}), false);
  Show(view, 800, 600);
  QStringList labels = Labels(view);
  labels.sort();
  EXPECT_EQ(labels, (QStringList{"my.holiday", "plain"}));
  for (const auto& b : view.buttons()) {
    EXPECT_TRUE(b->command.startsWith("open:/")) << b->command.toStdString();
    EXPECT_TRUE(b->command.endsWith(b->label + ".mp4")) << b->command.toStdString();
  }
}

TEST_F(ViewTest, WithoutFilesThePageShowsItsTitleOnly) {
  CChildView view(Folder({}), false);
  Show(view, 800, 600);
  EXPECT_TRUE(view.buttons().empty());
  QImage page = view.grab().toImage();
  // The title is drawn in its own colour near the top left.
  int title_pixels = 0;
  for (int y = 20; y < 80; ++y)
    for (int x = 20; x < 400; ++x)
      if (page.pixel(x, y) == qRgb(255, 255, 212)) ++title_pixels;
  EXPECT_GT(title_pixels, 50);
}

TEST_F(ViewTest, AClickedFilePlaysAndAtItsEndThePageReturnsWithinOneTick) {
  std::string clip = VideoClip("one.mp4", 320, 240, 1.0);
  QString dir = Folder({});
  ASSERT_TRUE(QFile::copy(QString::fromStdString(clip), dir + "/one.mp4"));
  CChildView view(dir, false);
  Show(view, 800, 600);
  ASSERT_EQ(view.buttons().size(), 1u);
  QPoint row(300, 90);
  QTest::mouseMove(&view, row);
  ASSERT_TRUE(WaitFor([&] { return view.buttons()[0]->hot; }, 1000)) << "the row under the mouse is hot";
  // The hot row shows its square.
  EXPECT_EQ(view.grab().toImage().pixel(60 + 30, 60 + 30), qRgb(255, 255, 212));
  QTest::mouseClick(&view, Qt::LeftButton, {}, row);
  ASSERT_NE(view.graph(), nullptr) << "the click plays the file";
  view.timer()->stop();
  ComPtr<IMediaEvent> events;
  ASSERT_EQ(ComPtr<IGraphBuilder>(view.graph()).As(IID_IMediaEvent, &events), S_OK);
  LONG code = 0;
  ASSERT_TRUE(WaitFor([&] { return events->WaitForCompletion(0, &code) == S_OK; }, 10000));
  EXPECT_EQ(code, EC_COMPLETE);
  events.reset();
  view.OnTimer();
  EXPECT_EQ(view.graph(), nullptr) << "one tick after the end the graph is gone";
  QImage page = view.grab().toImage();
  EXPECT_NE(page.pixel(400, 300), qRgb(0, 0, 0)) << "the page of files is back";
  EXPECT_FALSE(view.transport()->isVisible());
}

TEST_F(ViewTest, TheBarAndTheCursorHideTwoSecondsAfterTheLastMovement) {
  std::string clip = VideoClip("five.mp4", 320, 240, 5.0);
  CChildView view(Folder({}), false);
  Show(view, 640, 480);
  view.OpenAndPlay(QString::fromStdString(clip));
  ASSERT_NE(view.graph(), nullptr);
  EXPECT_EQ(view.transport()->buttons()[0]->bitmap, IDB_PAUSE) << "playing shows the pause picture";
  ComPtr<IVideoWindow> window;
  ASSERT_EQ(ComPtr<IGraphBuilder>(view.graph()).As(IID_IVideoWindow, &window), S_OK);

  QCursor::setPos(view.mapToGlobal(QPoint(100, 100)) + QPoint(7, 3));
  ASSERT_TRUE(WaitFor([&] { return view.transport()->isVisible(); }, 1000)) << "a movement shows the bar";
  QElapsedTimer since;
  since.start();
  LONG hidden = OATRUE;
  EXPECT_EQ(window->IsCursorHidden(&hidden), S_OK);
  EXPECT_EQ(hidden, OAFALSE);
  LONG top = 0, l = 0, w = 0, h = 0;
  window->GetWindowPosition(&l, &top, &w, &h);
  EXPECT_EQ(h, 480 - 64) << "the video leaves room for the bar";

  // Not before its two seconds; the wait fails when the bar stays.
  ASSERT_TRUE(WaitFor([&] { return !view.transport()->isVisible(); }, 20000, "the bar to hide"));
  EXPECT_GE(since.elapsed(), 1900);
  EXPECT_EQ(window->IsCursorHidden(&hidden), S_OK);
  EXPECT_EQ(hidden, OATRUE) << "the cursor goes with the bar";
  window->GetWindowPosition(&l, &top, &w, &h);
  EXPECT_EQ(h, 480);

  // Play and pause follow on the first button's picture.
  view.OnCommand(ID_PLAY_PAUSE);
  EXPECT_EQ(view.transport()->buttons()[0]->bitmap, IDB_PLAY);
  EXPECT_EQ(view.GetPlayState(), kPaused);
  view.OnCommand(ID_PLAY_PAUSE);
  EXPECT_EQ(view.transport()->buttons()[0]->bitmap, IDB_PAUSE);
  EXPECT_EQ(view.GetPlayState(), kRunning);
  window.reset();
  view.OnCommand(ID_STOP);
  EXPECT_EQ(view.graph(), nullptr);
}

// The picture is letterboxed into the view by the stream's aspect (its sample aspect ratio applied) and
// matches ffmpeg's decoding scaled to the same rectangle; the bars are black.
TEST_F(ViewTest, LetterboxFromGrab) {
  struct Case {
    const char* name;
    int w, h;
    const char* sar;
    int view_w, view_h;
    QRect picture;
  } cases[] = {
      {"sar43.mp4", 352, 288, "12/11", 1280, 720, QRect(160, 0, 960, 720)},
      {"wide.mp4", 320, 180, "1/1", 800, 600, QRect(0, 75, 800, 450)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A still picture: every frame decodes the same.
    char args[512];
    std::snprintf(args, sizeof(args),
                  "-f lavfi -i testsrc2=s=%dx%d:r=25,trim=end_frame=1,loop=loop=74:size=1,setsar=%s "
                  "-c:v libx264 -preset ultrafast -pix_fmt yuv420p",
                  c.w, c.h, c.sar);
    std::string clip = MakeClip(c.name, args);
    std::string trace = StartTrace(false);
    CChildView view(Folder({}), false);
    Show(view, c.view_w, c.view_h);
    view.timer()->stop();  // no bar: the whole view is the video's
    view.OpenAndPlay(QString::fromStdString(clip));
    ASSERT_NE(view.graph(), nullptr);
    // Every picture of the clip is the same: the first one shown is the one to look at.
    ASSERT_TRUE(WaitFrames(trace, 1, 10000));
    QCoreApplication::processEvents();  // what the picture posted; grab() paints
    QImage shot = view.grab().toImage().convertToFormat(QImage::Format_RGB32);
    ASSERT_EQ(shot.size(), QSize(c.view_w, c.view_h));
    int wrong_bars = 0;
    for (int y = 0; y < shot.height(); ++y)
      for (int x = 0; x < shot.width(); ++x)
        if (!c.picture.contains(x, y) && shot.pixel(x, y) != qRgb(0, 0, 0)) ++wrong_bars;
    EXPECT_EQ(wrong_bars, 0) << "the bars are black";
    // ffmpeg's decoding, scaled the same way.
    std::string out;
    char cmd[1024];
    std::snprintf(cmd, sizeof(cmd),
                  "ffmpeg -nostdin -v error -i '%s' -frames:v 1 -vf scale=%d:%d:flags=bilinear -pix_fmt bgra "
                  "-f rawvideo -",
                  clip.c_str(), c.picture.width(), c.picture.height());
    ASSERT_EQ(suite_test::run_command(cmd, &out), 0);
    ASSERT_EQ(out.size(), static_cast<size_t>(c.picture.width()) * c.picture.height() * 4);
    QImage picture = shot.copy(c.picture);
    std::vector<uint8_t> ours;
    for (int y = 0; y < picture.height(); ++y) {
      auto* row = picture.constScanLine(y);
      ours.insert(ours.end(), row, row + picture.width() * 4);
    }
    double psnr = Psnr(ours.data(), reinterpret_cast<const uint8_t*>(out.data()),
                       static_cast<size_t>(c.picture.width()) * c.picture.height());
    EXPECT_GE(psnr, 35.0);
    view.OnStop();
  }
}

// A click in the middle of the bar of a 100-second file goes to 50 seconds; the next picture drawn is
// ffmpeg's first picture at or after 50 seconds (the key frame before it is decoded, not shown).
TEST_F(ViewTest, AClickInTheMiddleOfTheBarSeeksToTheMiddleOfTheFile) {
  std::string clip =
      VideoClip("hundred.mp4", 160, 90, 100.0, "-x264-params keyint=60:min-keyint=60:scenecut=0");
  std::vector<std::string> at50 = ReferenceFrameMd5(clip, "-ss 50");
  ASSERT_FALSE(at50.empty());
  std::string trace = StartTrace(true);
  CChildView view(Folder({}), false);
  Show(view, 800, 600);
  view.OpenAndPlay(QString::fromStdString(clip));
  ASSERT_NE(view.graph(), nullptr);
  CTransportWnd* bar = view.transport();
  QCursor::setPos(view.mapToGlobal(QPoint(50, 50)) + QPoint(1, 1));
  ASSERT_TRUE(WaitFor([&] { return bar->isVisible() && bar->duration() > 99.0f; }, 3000));
  ASSERT_TRUE(WaitFor([&] { return bar->bar().right == 784; }, 1000)) << "the bar was painted";
  EXPECT_EQ(bar->bar().left, 208);
  size_t before = ReadTrace(trace).frames.size();
  QTest::mouseClick(bar, Qt::LeftButton, {}, QPoint((208 + 784) / 2, 32));
  // On a loaded machine a picture of the first seconds may still be drawn while the click is
  // handled: the pictures from the new position start at 50 s, none from the key frame before it.
  Trace t;
  size_t next_index = 0;
  const auto drawn_after_seek = [&] {
    t = ReadTrace(trace);
    for (next_index = before; next_index < t.frames.size(); ++next_index)
      if (t.frames[next_index].start >= 400000000LL) return true;
    return false;
  };
  ASSERT_TRUE(WaitFor(drawn_after_seek, 5000));
  const Trace::Frame& next = t.frames[next_index];
  EXPECT_EQ(next.start, 500000000LL) << "the next picture is the one at 50 s";
  EXPECT_EQ(next.md5, at50[0]);
  ComPtr<IMediaSeeking> seeking;
  ASSERT_EQ(ComPtr<IGraphBuilder>(view.graph()).As(IID_IMediaSeeking, &seeking), S_OK);
  LONGLONG now = 0;
  seeking->GetCurrentPosition(&now);
  EXPECT_GE(now, 500000000LL);
  EXPECT_LT(now, 520000000LL) << "the position comes from the graph clock, from 50 s on";
  seeking.reset();
  view.OnStop();
}

// The first window lies in the screen's work area with its transport bar within reach; a frame
// larger than the screen or across its edge is brought back into it.
TEST_F(ViewTest, TheFrameFitsTheScreensWorkAreaWithItsTransportBar) {
  CMainFrame frame(Folder({}), false);
  const QRect work = frame.screen()->availableGeometry();
  EXPECT_EQ(frame.size(), work.size() * 3 / 4);
  frame.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&frame));
  CTransportWnd* bar = frame.view()->transport();
  auto bar_on_screen = [&] { return QRect(bar->mapToGlobal(QPoint(0, 0)), bar->size()); };
  ASSERT_TRUE(
      WaitFor([&] { return work.contains(frame.frameGeometry()) && work.contains(bar_on_screen()); }, 2000))
      << frame.frameGeometry().x() << "," << frame.frameGeometry().y();
  // A frame sized for a 1024 x 576 clip and placed across the screen's bottom-right corner.
  frame.setGeometry(work.right() - 300, work.bottom() - 200, 1025, 576);
  frame.FitToWorkArea();
  ASSERT_TRUE(
      WaitFor([&] { return work.contains(frame.frameGeometry()) && work.contains(bar_on_screen()); }, 2000))
      << frame.frameGeometry().width() << "x" << frame.frameGeometry().height();
  EXPECT_EQ(bar->height(), 64);
  EXPECT_EQ(bar->width(), frame.view()->width());
}

// The frame: no menu, its caption, at least 480 x 320, and F11 twice back to where it was,
// maximised or not.
TEST_F(ViewTest, TheFrameKeepsItsMinimumSizeAndComesBackFromFullScreen) {
  CMainFrame frame(Folder({}), false);
  EXPECT_EQ(frame.menuWidget(), nullptr);
  EXPECT_EQ(frame.windowTitle(), "Parvane");
  frame.setGeometry(50, 60, 700, 500);
  frame.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&frame));
  frame.resize(100, 100);
  EXPECT_GE(frame.width(), 480);
  EXPECT_GE(frame.height(), 320);
  frame.resize(700, 500);
  ASSERT_TRUE(WaitFor([&] { return frame.size() == QSize(700, 500); }, 2000));
  for (bool maximised : {false, true}) {
    SCOPED_TRACE(maximised ? "maximised" : "normal");
    if (maximised) {
      frame.showMaximized();
      ASSERT_TRUE(WaitFor([&] { return frame.isMaximized(); }, 2000));
    }
    QRect before = frame.geometry();
    frame.OnCommand(ID_SHOW_FULLSCREEN);
    EXPECT_TRUE(frame.full_screen());
    EXPECT_TRUE(WaitFor([&] { return frame.geometry() == frame.screen()->geometry(); }, 2000));
    frame.OnCommand(ID_SHOW_FULLSCREEN);
    EXPECT_FALSE(frame.full_screen());
    EXPECT_TRUE(WaitFor([&] { return frame.geometry() == before; }, 2000));
    EXPECT_EQ(frame.isMaximized(), maximised);
  }
}
