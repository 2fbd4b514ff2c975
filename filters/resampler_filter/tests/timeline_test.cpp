// Resampler time line: drift-free output times, gaps carried to the matching output block.
#include <gtest/gtest.h>

#include "resample_timeline.h"

namespace {

TEST(resampler_timeline, ContiguousTimesDoNotDrift) {
  struct Case {
    int src, dst;
  } cases[] = {{44100, 48000}, {48000, 44100}, {32000, 48000}, {22050, 44100}};
  for (const auto& cs : cases) {
    ResampleTimeline t;
    t.SetRates(cs.src, cs.dst);
    // One second of input in uneven samples.
    int64_t in_frames = 0;
    for (int64_t n : {1000, 4410, 777, 2048}) {
      const int64_t start = in_frames * 10000000 / cs.src;
      EXPECT_EQ(t.AddInput(start, 0, n), S_OK);
      in_frames += n;
    }
    int64_t prev = 0, out_frames = 0;
    for (int i = 0; i < 200; ++i) {
      int64_t s = -5, e = -5;
      ASSERT_EQ(t.TakeOutput(512, &s, &e), S_OK);
      EXPECT_EQ(s, prev);
      out_frames += 512;
      EXPECT_EQ(e, out_frames * 10000000 / cs.dst) << cs.src << "->" << cs.dst << " block " << i;
      prev = e;
    }
  }
  ResampleTimeline t;
  t.SetRates(44100, 48000);
  t.AddInput(0, 0, 4410);
  int64_t s, e;
  t.TakeOutput(512, &s, &e);
  EXPECT_EQ(s, 0);
  EXPECT_EQ(e, 106666);
  t.TakeOutput(512, &s, &e);
  EXPECT_EQ(s, 106666);
  EXPECT_EQ(e, 213333);
}

TEST(resampler_timeline, GapReachesOutputAtItsFrame) {
  ResampleTimeline t;
  t.SetRates(48000, 48000);
  ASSERT_EQ(t.AddInput(0, 0, 4800), S_OK);         // 0 .. 0.1 s
  ASSERT_EQ(t.AddInput(11000000, 0, 4800), S_OK);  // one second late
  int64_t s, e, last = 0;
  int64_t frames = 0;
  for (int i = 0; i < 18; ++i) {
    t.TakeOutput(512, &s, &e);
    if (frames >= 4800) {
      // The first block at or past frame 4800 carries the jump.
      EXPECT_EQ(s, last + 10000000) << i;
      frames = -1000000;
    } else if (i > 0) {
      EXPECT_EQ(s, last) << i;
    }
    last = e;
    if (frames >= 0) frames += 512;
  }
  // A start of -1 never queues a gap; a negative output base takes the next start time.
  ResampleTimeline u;
  EXPECT_EQ(u.AddInput(0, 0, 10), E_FAIL);
  EXPECT_EQ(u.TakeOutput(10, &s, &e), E_FAIL);
  EXPECT_EQ(s, 0);
  EXPECT_EQ(u.TakeOutput(10, nullptr, &e), E_FAIL);
  u.SetRates(48000, 48000);
  ASSERT_EQ(u.AddInput(-1, 0, 480), S_OK);
  ASSERT_EQ(u.AddInput(-1, 0, 480), S_OK);
  u.TakeOutput(960, &s, &e);
  EXPECT_EQ(s, -1);
  u.Reset();
  u.AddInput(5000000, 0, 480);
  u.TakeOutput(480, &s, &e);
  EXPECT_EQ(s, 5000000);
  EXPECT_EQ(e, 5100000);
}

TEST(resampler_timeline, QueueGrowsInOrder) {
  ResampleTimeline t;
  t.SetRates(48000, 48000);
  t.AddInput(0, 0, 100);
  // Seventeen jumps of 1 ms each, 100 frames apart.
  int64_t start = 0;
  for (int i = 1; i <= 17; ++i) {
    start += 100 * 10000000 / 48000 + 10000 * i;
    ASSERT_EQ(t.AddInput(start, 0, 100), S_OK);
  }
  EXPECT_EQ(t.capacity(), 32u);
  int64_t s, e, prev = 0;
  for (int i = 0; i <= 17; ++i) {
    t.TakeOutput(100, &s, &e);
    if (i > 0) {
      EXPECT_NEAR(double(s - prev), 10000.0 * i, 1.0) << i;
    }
    prev = e;
  }
}

}  // namespace
