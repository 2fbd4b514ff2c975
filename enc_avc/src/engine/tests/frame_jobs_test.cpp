// How many pictures a session codes at once: as many as the threads, at most eight, but never
// more than a rate-controlled stream can have in flight (the picture rc_lag before the next one
// is taken back first), whose further jobs would hold memory no picture uses.
#include <gtest/gtest.h>

#include "frame_jobs.h"

using namespace avc;

TEST(avc_frame_jobs, pictures_at_once_follow_the_threads_and_the_rate_control_lag) {
  const struct {
    int rc_mode, b_frames, threads, expected;
  } cases[] = {
      {0, 2, 1, 1},      {0, 2, 2, 2},       {0, 2, 8, 8}, {0, 2, 16, 8}, {1, 2, 2, 2}, {1, 2, 8, rc_lag},
      {2, 2, 8, rc_lag}, {2, 2, 16, rc_lag}, {2, 2, 3, 3}, {2, 0, 8, 1},  {0, 0, 8, 1},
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
