// How many pictures a session codes at once: as many as the threads up to three, then one for
// every two threads (two row workers each), at most eight, but never more than a rate-controlled
// stream can have in flight (the picture rc_lag before the next one is taken back first), whose
// further jobs would hold memory no picture uses.
#include <gtest/gtest.h>

#include "frame_jobs.h"

using namespace avc;

TEST(avc_frame_jobs, pictures_at_once_follow_the_threads_and_the_rate_control_lag) {
  const struct {
    int rc_mode, b_frames, threads, expected;
  } cases[] = {
      {0, 2, 1, 1},  {0, 2, 2, 2}, {0, 2, 3, 3},      {0, 2, 4, 2},      {0, 2, 8, 4},
      {0, 2, 16, 8}, {1, 2, 2, 2}, {1, 2, 8, rc_lag}, {2, 2, 8, rc_lag}, {2, 2, 16, rc_lag},
      {2, 2, 3, 3},  {2, 2, 4, 2}, {2, 0, 8, 1},      {0, 0, 8, 1},
  };
  for (const auto& c : cases) {
    avc_engine_settings s{};
    s.RCMode = c.rc_mode;
    s.BFramesCount = c.b_frames;
    s.NumThreads = c.threads;
    EXPECT_EQ(frame_jobs_count(&s), c.expected)
        << "mode " << c.rc_mode << " b " << c.b_frames << " threads " << c.threads;
  }
}

// The pictures in flight share the threads the session was given: their row workers together
// are no more than the threads (two threads kept four processors busy when each picture had two
// workers whatever the count), and with threads to spare each gets its share.
TEST(avc_frame_jobs, row_workers_of_the_pictures_in_flight_stay_within_the_threads) {
  const struct {
    int rc_mode, threads, workers;
  } cases[] = {
      {2, 2, 1}, {2, 3, 1}, {2, 4, 2}, {2, 6, 2}, {2, 8, 2}, {2, 16, 4}, {0, 2, 1}, {0, 8, 2}, {0, 16, 2},
  };
  for (const auto& c : cases) {
    avc_engine_settings s{};
    s.RCMode = c.rc_mode;
    s.BFramesCount = 2;
    s.NumThreads = c.threads;
    const int count = frame_jobs_count(&s);
    const int workers = frame_jobs_row_workers(&s, count);
    EXPECT_EQ(workers, c.workers) << "mode " << c.rc_mode << " threads " << c.threads;
    EXPECT_LE(count * workers, c.threads) << "mode " << c.rc_mode << " threads " << c.threads;
  }
}

// Under rate control picture n is planned after picture n - rc_lag; until the control there has
// measured I and P pictures, after the first later picture whose control has. So only the first I
// and P pictures wait for the picture before them: the pictures after the first P picture are
// handed out together, up to the lag, whatever the number of threads.
TEST(avc_frame_jobs, pictures_after_the_first_p_picture_are_handed_out_together) {
  avc_rate_control rc;
  rc.intra_period = 12;
  avc_rc_lag lag;
  rc_lag_reset(&lag, &rc);
  const avc_picture_entry e{};
  // The I picture, then the P picture: each is planned from the one before it as coded.
  EXPECT_FALSE(rc_lag_must_wait(&lag));
  EXPECT_TRUE(rc_lag_alone(&lag));
  rc.size_n[0] = 1;  // the I picture measured
  rc_lag_note(&lag, &e);
  EXPECT_FALSE(rc_lag_must_wait(&lag));
  EXPECT_TRUE(rc_lag_alone(&lag));
  rc.size_n[1] = 1;  // the P picture measured
  rc_lag_note(&lag, &e);
  EXPECT_FALSE(rc_lag_alone(&lag));
  // Pictures 2 to 5 are planned after picture 1 and go out without any of them taken back.
  for (int n = 2; n <= 5; ++n) {
    EXPECT_FALSE(rc_lag_must_wait(&lag)) << "picture " << n;
    ++lag.launched;
  }
  // Picture 6 is planned after picture 2, which is still out.
  EXPECT_TRUE(rc_lag_must_wait(&lag));

  // An intra-only stream has measured what it plans from after its first picture.
  avc_rate_control intra;
  intra.intra_period = 1;
  avc_rc_lag only_i;
  rc_lag_reset(&only_i, &intra);
  intra.size_n[0] = 1;
  rc_lag_note(&only_i, &e);
  for (int n = 1; n <= 4; ++n) {
    EXPECT_FALSE(rc_lag_must_wait(&only_i)) << "intra picture " << n;
    ++only_i.launched;
  }
  EXPECT_TRUE(rc_lag_must_wait(&only_i));
}
