// The player's timing as a program: it runs alone (see CMakeLists.txt), as it measures wall-clock time.
#include <gtest/gtest.h>

#include "player_test_support.h"

using namespace player_test;

// Started with a 10-second 640 x 360 file with sound, the player plays it to its end and ends: every picture drawn at its time, none dropped, each
// as ffmpeg decodes it, and every sample of the sound received.
TEST(PlayerPlayback, TenSecondsStartedWithTheFile) {
  std::string clip = MakeClip("ten.mp4",
                              "-f lavfi -i testsrc2=s=640x360:r=25:d=10 -f lavfi -i sine=f=440:r=44100:d=10 "
                              "-c:v libx264 -preset ultrafast -pix_fmt yuv420p -c:a aac -shortest");
  std::vector<std::string> reference = ReferenceFrameMd5(clip);
  ASSERT_EQ(reference.size(), 250u);
  long long samples = ReferenceAudioSamples(clip);
  ASSERT_GT(samples, 441000);
  // The decoders are registered already: the time is the playback's.
  std::vector<std::string> modules = PlatformModules();
  for (const std::string& m : CodecsModules()) modules.push_back(m);
  std::string registry = Registry(modules);

  std::string trace = NewTrace();
  PlayerRun run = RunPlayer(kBin + "/Parvane", {clip}, registry, trace);
  // A player that did not end with the file would be killed at the run's limit and not exit 0.
  EXPECT_EQ(run.exit_code, 0) << "the player ends with the file";

  Trace t = ReadTrace(trace);
  EXPECT_EQ(t.drawn, 250);
  EXPECT_EQ(t.dropped, 0);
  ASSERT_EQ(t.frames.size(), reference.size());
  int wrong = 0;
  for (size_t i = 0; i < reference.size(); ++i) {
    if (t.frames[i].md5 != reference[i] && ++wrong <= 3) ADD_FAILURE() << "picture " << i << " differs";
    EXPECT_EQ(t.frames[i].start, static_cast<long long>(i) * 400000) << i;
  }
  EXPECT_EQ(t.audio_samples, samples);
}
