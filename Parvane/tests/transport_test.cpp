// The transport bar on its own: the progress fill, seeking by a click, the buttons' commands.
#include <gtest/gtest.h>

#include <QSignalSpy>
#include <QTest>

#include <optional>

#include "Resource.h"
#include "TransportWnd.h"
#include "player_test_support.h"

using namespace player_test;

namespace {

struct SeekRecorder : CTransportCallback {
  std::optional<float> seconds;
  void OnSeek(float s) override { seconds = s; }
};

// Shows a bar of that width, 64 high, painted once.
void Show(CTransportWnd& bar, int width) {
  bar.resize(width, 64);
  bar.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&bar));
  bar.grab();
}

}  // namespace

TEST(TransportBar, TheFillFollowsPositionOverDuration) {
  App();
  CTransportWnd bar;
  Show(bar, 800);
  EXPECT_EQ(bar.bar().left, 208);
  EXPECT_EQ(bar.bar().right, 784);
  EXPECT_EQ(bar.bar().top, 24);
  EXPECT_EQ(bar.bar().bottom, 40);
  bar.SetProgress(30.0f, 120.0f);
  QImage img = bar.grab().toImage();
  const int y = 32;
  QRgb filled = img.pixel(210, y), empty = img.pixel(209, y);
  EXPECT_NE(filled, empty);
  // 30 of 120 s on the inner width 572 fills 210 to 353.
  EXPECT_EQ(img.pixel(352, y), filled);
  EXPECT_EQ(img.pixel(353, y), empty);
  EXPECT_EQ(img.pixel(781, y), empty);
  // The fill keeps 2 pixels from the bar's top and bottom.
  EXPECT_NE(img.pixel(300, 26), img.pixel(300, 25));
  EXPECT_EQ(img.pixel(300, 25), img.pixel(400, 25));

  // A duration of 0 shows no fill (and divides nothing).
  bar.SetProgress(5.0f, 0.0f);
  img = bar.grab().toImage();
  EXPECT_EQ(img.pixel(210, y), empty);
  EXPECT_EQ(img.pixel(500, y), empty);
}

TEST(TransportBar, AClickOnTheBarSeeksInProportion) {
  App();
  struct Case {
    int width;
    float duration;  // < 0: as constructed
    QPoint click;
    std::optional<float> seek;
  } cases[] = {
      {800, -1.0f, {496, 32}, 0.5f},    // before the first update the duration is 1 s
      {800, 100.0f, {496, 32}, 50.0f},  // the middle of a 100-second file
      {800, 100.0f, {208, 32}, 0.0f},   // the bar's left edge
      {800, 100.0f, {783, 32}, 575.0f * 100.0f / 576.0f},
      {800, 100.0f, {784, 32}, {}},  // right of the bar
      {800, 100.0f, {496, 10}, {}},  // above it
      {800, 0.0f, {496, 32}, {}},    // no duration: nothing to seek
      {224, 100.0f, {208, 32}, {}},  // a bar of no width
  };
  for (const Case& c : cases) {
    CTransportWnd bar;
    SeekRecorder recorder;
    bar.SetCallback(&recorder);
    if (c.duration >= 0) bar.SetProgress(0.0f, c.duration);
    Show(bar, c.width);
    QTest::mouseClick(&bar, Qt::LeftButton, {}, c.click);
    ASSERT_EQ(recorder.seconds.has_value(), c.seek.has_value()) << c.width << " " << c.click.x();
    if (c.seek) {
      EXPECT_FLOAT_EQ(*recorder.seconds, *c.seek) << c.click.x();
    }
  }
}

TEST(TransportBar, AButtonSendsItsCommandOnceUntilTheMouseMovesAgain) {
  App();
  CTransportWnd bar;
  Show(bar, 800);
  QSignalSpy commands(&bar, &CTransportWnd::command);
  QImage plain = bar.grab().toImage();
  QTest::mouseMove(&bar, QPoint(96, 32));
  ASSERT_TRUE(bar.buttons()[1]->hot);
  EXPECT_FALSE(bar.buttons()[0]->hot);
  EXPECT_NE(bar.grab().toImage().pixel(74, 32), plain.pixel(74, 32)) << "the hot cell is highlighted";
  QTest::mouseClick(&bar, Qt::LeftButton, {}, QPoint(96, 32));
  ASSERT_EQ(commands.count(), 1);
  EXPECT_EQ(commands.at(0).at(0).toInt(), ID_STOP);
  QTest::mouseClick(&bar, Qt::LeftButton, {}, QPoint(96, 32));
  EXPECT_EQ(commands.count(), 1) << "a second click without moving does nothing";
  struct Cell {
    int x, command;
  } cells[] = {{10, ID_PLAY_PAUSE}, {100, ID_STOP}, {150, ID_SHOW_FULLSCREEN}};
  for (const Cell& c : cells) {
    commands.clear();
    QTest::mouseMove(&bar, QPoint(c.x, 20));
    QTest::mouseClick(&bar, Qt::LeftButton, {}, QPoint(c.x, 20));
    ASSERT_EQ(commands.count(), 1) << c.x;
    EXPECT_EQ(commands.at(0).at(0).toInt(), c.command);
  }
  // The play button's picture is set by the view.
  bar.SetPlayImage(IDB_PAUSE);
  EXPECT_EQ(bar.buttons()[0]->bitmap, IDB_PAUSE);
  bar.SetPlayImage(IDB_PLAY);
  EXPECT_EQ(bar.buttons()[0]->bitmap, IDB_PLAY);
}
