// The player as a program: started with a file it plays it and ends; it registers the decoders of its
// "Codecs" folder only when their classes cannot be created; it ends at once when a file cannot play.
// Each run gets a registry of its own with the platform's modules registered (as an installed system
// has them) and nothing else.
#include <gtest/gtest.h>

#include <suite_test/test_env.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "player_test_support.h"

using namespace player_test;
namespace fs = std::filesystem;

namespace {

const char* kClasses[][2] = {
    {"{96B9D0ED-8D13-4171-A983-B84D88D627BE}", "avc_decoder_filter.ax"},
    {"{19987CEE-DEE8-49DC-98EC-F21380AA9E68}", "aac_decoder_filter.ax"},
    {"{2A55FF12-1657-41D7-9D2D-A2CDC6978FF2}", "mp4_demux_filter.ax"},
};

}  // namespace

// On a fresh registry the player registers its three decoders from its "Codecs" folder, and plays.
TEST(PlayerProgram, OnAFreshRegistryTheThreeDecodersAreRegisteredFromCodecs) {
  std::string clip = MakeClip("fresh.mp4",
                              "-f lavfi -i testsrc2=s=320x240:r=25:d=2 -f lavfi -i sine=d=2 -c:v libx264 "
                              "-preset ultrafast -pix_fmt yuv420p -c:a aac -shortest");
  std::string registry = Registry(PlatformModules());
  for (auto& c : kClasses) ASSERT_EQ(InprocServerIn(registry, c[0]), "") << c[1];
  std::string trace = NewTrace();
  PlayerRun run = RunPlayer(kBin + "/Parvane", {clip}, registry, trace);
  EXPECT_EQ(run.exit_code, 0);
  for (auto& c : kClasses)
    EXPECT_EQ(InprocServerIn(registry, c[0]), kBin + "/Codecs/" + c[1])
        << "registered from the Codecs folder";
  Trace t = ReadTrace(trace);
  EXPECT_EQ(t.drawn + t.dropped, 50);
  EXPECT_GT(t.drawn, 0);
  EXPECT_GT(t.audio_samples, 88200);
}

TEST(PlayerProgram, WithTheClassesRegisteredNoCodecsFileIsLoaded) {
  std::string clip = MakeClip("two.mp4",
                              "-f lavfi -i testsrc2=s=320x240:r=25:d=2 -f lavfi -i sine=d=2 -c:v libx264 "
                              "-preset ultrafast -pix_fmt yuv420p -c:a aac -shortest");
  // Another module provides the same classes.
  std::vector<std::string> modules = PlatformModules();
  modules.push_back(kModules + "/ffmpeg_filters.so");
  std::string registry = Registry(modules);
  std::string trace = NewTrace();
  bool codecs_loaded = false, filters_loaded = false;
  PlayerRun run = RunPlayer(kBin + "/Parvane", {clip}, registry, trace, {}, [&](int pid) {
    std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
    std::string line;
    while (std::getline(maps, line)) {
      if (line.find("/Codecs/") != std::string::npos) codecs_loaded = true;
      if (line.find("ffmpeg_filters.so") != std::string::npos) filters_loaded = true;
    }
  });
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_FALSE(codecs_loaded) << "no file of the Codecs folder was loaded";
  EXPECT_TRUE(filters_loaded) << "the registered module played the file";
  Trace t = ReadTrace(trace);
  EXPECT_GT(t.drawn, 0);
  EXPECT_EQ(t.drawn + t.dropped, 50) << "every picture had its turn";
  for (auto& c : kClasses) EXPECT_EQ(InprocServerIn(registry, c[0]), kModules + "/ffmpeg_filters.so") << c[1];
}

// A file that cannot play leaves a graph that never runs: the first tick stops it and the player
// ends, long before the 30-second file would have played, with a message that names the file and
// why, and a failure status.
TEST(PlayerProgram, AFileThatCannotPlayEndsThePlayerWithAMessageAndAFailureStatus) {
  std::string video = VideoClip("long-video.mp4", 160, 90, 30.0);
  std::string junk = suite_test::make_temp_dir("junk") + "/junk.mp4";
  std::ofstream(junk) << std::string(4096, 'x');
  // The player and its Codecs folder without the AVC decoder module.
  std::string folder = suite_test::make_temp_dir("player");
  fs::copy_file(kBin + "/Parvane", folder + "/Parvane");
  fs::permissions(folder + "/Parvane", fs::perms::owner_all, fs::perm_options::add);
  fs::create_directory(folder + "/Codecs");
  for (const char* f : {"aac_decoder_filter.ax", "mp4_demux_filter.ax", "avc_decoder.dll", "aac_decoder.dll"})
    fs::copy_file(kBin + "/Codecs/" + f, folder + "/Codecs/" + f);
  struct Case {
    const char* what;
    std::string program, file, reason;
  } cases[] = {
      {"unsupported: without the AVC module", folder + "/Parvane", video, "unsupported stream"},
      {"corrupt: not a media file", kBin + "/Parvane", junk, ""},
      {"a file that does not exist", kBin + "/Parvane", folder + "/missing.mp4", "no such file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string trace = NewTrace();
    PlayerRun run = RunPlayer(c.program, {c.file}, Registry(PlatformModules()), trace, {}, {}, 40);
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_TRUE(ReadTrace(trace).frames.empty());
    EXPECT_NE(run.err.find("Parvane: cannot play '" + c.file + "': " + c.reason), std::string::npos)
        << run.err;
  }
}

// Help needs no window; without any display the player says so instead of aborting.
TEST(PlayerProgram, HelpAndNoDisplayWithoutAWindow) {
  std::string clip = VideoClip("rel.mp4", 320, 240, 1.0);
  for (const char* help : {"--help", "-h", "/?"}) {
    PlayerRun run = RunPlayer(kBin + "/Parvane", {help}, Registry({}), NewTrace(), {}, {}, 30, "");
    EXPECT_EQ(run.exit_code, 0) << help << run.err;
    EXPECT_EQ(run.out.rfind("usage: Parvane [FILE]\n", 0), 0u) << run.out;
    EXPECT_NE(run.out.find("Exit status:"), std::string::npos) << run.out;
  }
  PlayerRun run = RunPlayer(kBin + "/Parvane", {clip}, Registry({}), NewTrace(), {}, {}, 30, "");
  EXPECT_EQ(run.exit_code, 2);
  EXPECT_NE(run.err.find("Parvane: error: no display"), std::string::npos) << run.err;
}

// What the install registers (tools/register-modules.sh, which `make run` calls) is all the player
// needs: the Qt renderer shows the clip's own pictures, not a black window, and the player ends at
// the end of the clip.
TEST(PlayerProgram, AfterTheInstallRegistrationsAClipPlaysWithItsPictures) {
  std::string clip = VideoClip("installed.mp4", 320, 240, 1.0);
  std::string registry = suite_test::make_temp_dir("installed");
  std::string cmd = "SUITE_REGISTRY_DIR='" + registry +
                    "' '" SUITE_SOURCE_DIR "/tools/register-modules.sh' '" SUITE_BINARY_DIR "' >/dev/null";
  ASSERT_EQ(suite_test::run_command(cmd), 0) << cmd;
  std::string trace = NewTrace();
  PlayerRun run = RunPlayer(kBin + "/Parvane", {clip}, registry, trace);
  EXPECT_EQ(run.exit_code, 0) << run.err;
  Trace t = ReadTrace(trace);
  EXPECT_EQ(t.drawn + t.dropped, 25);
  ASSERT_GT(t.drawn, 0);
  const std::vector<std::string> reference = ReferenceFrameMd5(clip);
  ASSERT_EQ(reference.size(), 25u);
  int matching = 0;
  for (const Trace::Frame& f : t.frames)
    matching += std::find(reference.begin(), reference.end(), f.md5) != reference.end();
  EXPECT_EQ(matching, static_cast<int>(t.frames.size())) << "every picture shown is one of the clip's";
}

// The path is taken relative to the folder the player was started in, not to "Codecs". (Started by the
// name callers use, "Parvane.exe".)
TEST(PlayerProgram, ARelativePathFromAnotherFolderPlays) {
  std::string clip = VideoClip("rel.mp4", 320, 240, 1.0);
  std::string here = suite_test::make_temp_dir("elsewhere");
  fs::copy_file(clip, here + "/relative clip.mp4");
  std::string trace = NewTrace();
  PlayerRun run =
      RunPlayer(kBin + "/Parvane", {"relative clip.mp4"}, Registry(PlatformModules()), trace, here);
  EXPECT_EQ(run.exit_code, 0);
  Trace t = ReadTrace(trace);
  EXPECT_GT(t.drawn, 0);
  EXPECT_EQ(t.drawn + t.dropped, 25) << "every picture had its turn";
}

// Without the graph manager no graph can be made: a player started with a file ends at once instead
// of waiting for a playback that never comes.
TEST(PlayerProgram, WithoutAGraphThePlayerStartedWithAFileEnds) {
  std::string clip = VideoClip("nograph.mp4", 320, 240, 1.0);
  std::string trace = NewTrace();
  PlayerRun run = RunPlayer(kBin + "/Parvane", {clip}, Registry({}), trace, {}, {}, 30);
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_NE(run.err.find("Parvane: cannot play '" + clip + "': a component is missing"), std::string::npos)
      << run.err;
}
