// disc_burn with the "Audio CD" target: three sox WAVs converted into the work folder and burned to
// a burner mapped onto a file. cd-info reads the CUE; every track cut from the BIN with dd has the
// md5 of its converted WAV's data padded with zeros (CD audio whatever sox wrote). Refusals exit
// non-zero with the message.
#include <gtest/gtest.h>

#include <sandrel_test/transfer_fixture.h>
#include <suite_test/files.h>
#include <suite_test/test_env.h>

#include <dshow/testfilters.h>

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace {

const char* kModules[] = {"dshow_runtime", "ffmpeg_filters",      "resampler_filter",
                          "time_grabber",  "typed_null_renderer", "wav_writer"};

std::string Tool() { return std::string(SUITE_TOOL_DIR) + "/disc_burn"; }

// Offset and size of a WAV file's data chunk.
bool DataChunk(const std::string& wav, size_t* offset, size_t* size) {
  const std::string bytes = suite_test::read_file(wav);
  for (size_t at = 12; at + 8 <= bytes.size();) {
    uint32_t n = 0;
    std::memcpy(&n, bytes.data() + at + 4, 4);
    if (bytes.compare(at, 4, "data") == 0) {
      *offset = at + 8;
      *size = std::min<size_t>(n, bytes.size() - at - 8);
      return true;
    }
    at += 8 + n + (n & 1);
  }
  return false;
}

std::string Md5(const std::string& command) {
  std::string out;
  suite_test::run_command(command + " | md5sum", &out);
  return out.substr(0, 32);
}

class DiscBurnTest : public ::testing::Test {
 protected:
  void SetUp() override {
    EXPECT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED)));
    for (const char* m : kModules)
      ASSERT_TRUE(dshow_test::RegisterModule(std::string(SUITE_MODULE_DIR) + "/" + m + ".so")) << m;
    ASSERT_EQ(sandrel_test::Regsvr("", "disc_engines"), 0);
    dir_ = suite_test::make_temp_dir("burn");
    map_ = dir_ + "/drives.map";
    work_ = std::string(std::getenv("XDG_DATA_HOME")) + "/Ubrex Digital Media/Sandrel/CD Audio Burning";
  }
  int Run(const std::string& args, std::string* out) {
    return suite_test::run_command("SUITE_DRIVE_MAP='" + map_ + "' '" + Tool() + "' " + args + " 2>&1", out);
  }
  std::string dir_, map_, work_;
};

TEST_F(DiscBurnTest, ThreeWavesBurnedToMappedFileAsAudioTracks) {
  if (!suite_test::have_program("sox") || !suite_test::have_program("cd-info"))
    GTEST_SKIP() << "sox or cd-info missing";
  std::ofstream(map_) << "D: optical " << dir_ << "/burn.cue\n";
  // Only the first is CD audio already; the target converts the 32-bit one (what sox writes by
  // default) and the 24-bit mono one at 48 kHz to 44,100 Hz 16-bit stereo.
  ASSERT_EQ(suite_test::run_command("sox -n -r 44100 -c 2 -b 16 " + dir_ + "/a.wav synth 1.3 sine 440"), 0);
  ASSERT_EQ(suite_test::run_command("sox -n -r 44100 -c 2 -b 32 " + dir_ + "/b.wav synth 0.71 sine 660"), 0);
  ASSERT_EQ(suite_test::run_command("sox -n -r 48000 -c 1 -b 24 " + dir_ + "/c.wav synth 2.02 sine 880"), 0);
  std::string out;
  ASSERT_EQ(
      Run("--target 'Audio CD' --drive d: " + dir_ + "/a.wav " + dir_ + "/b.wav " + dir_ + "/c.wav", &out), 0)
      << out;
  EXPECT_NE(out.find("Done. 100%"), std::string::npos) << out;

  out.clear();
  ASSERT_EQ(
      suite_test::run_command("cd-info --no-cddb --no-device-info --cue-file '" + dir_ + "/burn.cue'", &out),
      0)
      << out;
  // Track table rows: "  1: 00:02:00  000000 audio  ..." and the lead-out "170: ... leadout".
  std::regex row(R"(^\s*(\d+): \d\d:\d\d:\d\d\s+(\d+) (\w+))");
  std::vector<long> starts;
  std::vector<std::string> kinds;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    std::smatch m;
    if (!std::regex_search(line, m, row)) continue;
    starts.push_back(std::stol(m[2]));
    kinds.push_back(m[3]);
  }
  ASSERT_EQ(starts.size(), 4u) << out;
  const char* names[] = {"a", "b", "c"};
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(names[i]);
    EXPECT_EQ(kinds[static_cast<size_t>(i)], "audio");
    const std::string wav = work_ + "/" + names[i] + ".wav";
    size_t offset = 0, size = 0;
    ASSERT_TRUE(DataChunk(wav, &offset, &size));
    // CD audio: 44,100 Hz, two channels of 16 bits, and as long as what was asked.
    const std::string staged = suite_test::read_file(wav);
    ASSERT_GE(staged.size(), 44u);
    uint16_t tag = 0, channels = 0, bits = 0;
    uint32_t rate = 0;
    std::memcpy(&tag, staged.data() + 20, 2);
    std::memcpy(&channels, staged.data() + 22, 2);
    std::memcpy(&rate, staged.data() + 24, 4);
    std::memcpy(&bits, staged.data() + 34, 2);
    EXPECT_EQ(tag, 1);
    EXPECT_EQ(channels, 2);
    EXPECT_EQ(rate, 44100u);
    EXPECT_EQ(bits, 16);
    const double seconds[] = {1.3, 0.71, 2.02};
    EXPECT_NEAR(static_cast<double>(size) / 176400.0, seconds[i], 0.03);
    if (i == 0) {
      // Already CD audio: the data passes unchanged.
      size_t sox_offset = 0, sox_size = 0;
      ASSERT_TRUE(DataChunk(dir_ + "/" + names[i] + ".wav", &sox_offset, &sox_size));
      EXPECT_EQ(size, sox_size);
    }
    const long sectors = static_cast<long>((size + 2351) / 2352);
    EXPECT_EQ(starts[static_cast<size_t>(i) + 1] - starts[static_cast<size_t>(i)], sectors);
    const std::string padded = dir_ + "/padded.raw";
    std::string data = suite_test::read_file(wav).substr(offset, size);
    data.resize(static_cast<size_t>(sectors) * 2352, '\0');
    std::ofstream(padded, std::ios::binary) << data;
    EXPECT_EQ(
        Md5("dd if='" + dir_ + "/burn.bin' bs=2352 skip=" + std::to_string(starts[static_cast<size_t>(i)]) +
            " count=" + std::to_string(sectors) + " 2>/dev/null"),
        Md5("cat '" + padded + "'"));
  }
}

TEST_F(DiscBurnTest, RefusalsExitNonZeroWithTheMessage) {
  const std::string wav = dir_ + "/mono.wav";
  ASSERT_EQ(suite_test::run_command("sox -n -r 44100 -c 1 -b 16 " + wav + " synth 0.5 sine 440"), 0);
  struct Case {
    std::string map;
    std::string args;
    int status;
    std::string message;
  } cases[] = {
      {"D: optical " + dir_ + "/x.cue\n", "--target 'Audio CD' --drive D: --image x.cue", 2,
       "either --image or --drive"},
      {"D: optical " + dir_ + "/x.cue\n", "--target 'Audio CD' --drive 7", 2, "drive letter and a colon"},
      {"D: optical " + dir_ + "/x.cue\n", "--target 'Nowhere' --drive D:", 2, "no disc target \"Nowhere\""},
      {"D: optical " + dir_ + "/x.cue\n", "--target 'Audio CD' --image x.cue", 2, "writes no image"},
      {"D: optical " + dir_ + "/x.cue\nE: optical " + dir_ + "/y.cue\n", "--target 'Audio CD' --drive E:", 1,
       "not the first burner of the drive map, D:"},
      // An empty drive writes nothing: it is no burner.
      {"D: optical -\n", "--target 'Audio CD' --drive D:", 1, "drive D: is not the first burner"},
      // A file of a format no target takes stops the run before anything is converted or burned.
      {"D: optical " + dir_ + "/x.cue\n", "--target 'Audio CD' --drive D: " + wav + " " + dir_ + "/notes.txt",
       1, "notes.txt: the format is not supported"},
  };
  std::ofstream(dir_ + "/notes.txt") << "not sound\n";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    std::ofstream(map_) << c.map;
    std::string out;
    EXPECT_EQ(Run(c.args, &out), c.status);
    EXPECT_NE(out.find(c.message), std::string::npos) << out;
    EXPECT_FALSE(suite_test::read_file(dir_ + "/x.bin").size());
    EXPECT_NE(access((work_ + "/mono.wav").c_str(), F_OK), 0);
  }
}

}  // namespace
