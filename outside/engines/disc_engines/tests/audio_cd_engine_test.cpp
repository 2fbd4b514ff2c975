// The audio-CD engine through its class identifier: the BIN/CUE written to a burner mapped onto a
// file, refused tracks and drives, and an abort that ends the burning tool.
#include <gtest/gtest.h>

#include <com/factory.h>
#include <disc_engines/disc_engines.h>
#include <suite_test/files.h>
#include <suite_test/test_env.h>
#include <suite_test/wait.h>

#include "engine_job.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

namespace {

void Put32(std::string& s, uint32_t v) {
  for (int i = 0; i < 4; ++i) s += static_cast<char>(v >> (8 * i));
}
void Put16(std::string& s, uint16_t v) {
  s += static_cast<char>(v);
  s += static_cast<char>(v >> 8);
}

// A WAV of `bytes` data bytes (byte i is i * 7 + seed) after a LIST chunk the reader must skip.
std::string WriteWave(const std::string& path, uint32_t bytes, int seed, uint32_t rate = 44100,
                      uint16_t channels = 2) {
  std::string data;
  for (uint32_t i = 0; i < bytes; ++i) data += static_cast<char>(i * 7 + seed);
  std::string f = "RIFF";
  Put32(f, 4 + 8 + 16 + 8 + 4 + 8 + bytes);
  f += "WAVEfmt ";
  Put32(f, 16);
  Put16(f, 1);
  Put16(f, channels);
  Put32(f, rate);
  Put32(f, rate * channels * 2);
  Put16(f, static_cast<uint16_t>(channels * 2));
  Put16(f, 16);
  f += "LIST";
  Put32(f, 4);
  f += "INFO";
  f += "data";
  Put32(f, bytes);
  std::ofstream(path, std::ios::binary) << f << data;
  return data;
}

std::u16string U16(const std::string& s) { return std::u16string(s.begin(), s.end()); }

class AudioCdEngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    EXPECT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED)));
    ASSERT_EQ(
        suite_test::run_command(std::string(SUITE_TOOL_DIR "/regsvr ") + SUITE_MODULE_DIR "/disc_engines.so"),
        0);
    dir_ = suite_test::make_temp_dir("cdengine");
  }
  void TearDown() override {
    if (engine_) engine_->Release();
    unsetenv("SUITE_DRIVE_MAP");
    CoUninitialize();
  }
  void MapDrives(const std::string& lines) {
    const std::string map = dir_ + "/drives.map";
    std::ofstream(map) << lines;
    setenv("SUITE_DRIVE_MAP", map.c_str(), 1);
  }
  void Create() {
    ASSERT_EQ(CoCreateInstance(CLSID_AudioCdEngine, nullptr, CLSCTX_ALL, IID_IAudioCdEngine,
                               reinterpret_cast<void**>(&engine_)),
              S_OK);
  }
  void AddTrack(const std::string& path) {
    BSTR b = SysAllocString(U16(path).c_str());
    EXPECT_EQ(engine_->AddTrack(b), S_OK);
    SysFreeString(b);
  }
  // Waits for the job; returns the result's message, with `failed` set.
  std::string Finish(bool* failed) {
    return disc_engines_test::FinishJob(engine_, failed, "the audio CD job to end",
                                        std::chrono::milliseconds(30000));
  }

  std::string dir_;
  IAudioCdEngine* engine_ = nullptr;
};

TEST_F(AudioCdEngineTest, BurnerFileReceivesPaddedTracksAndCueSheet) {
  // The folder D: cannot be written: E: is the only burner, and the one the burn takes.
  MapDrives("D: optical " + dir_ + "\nE: optical " + dir_ + "/disc.cue\n");
  Create();
  SHORT count = 0;
  ASSERT_EQ(engine_->GetBurnerCount(&count), S_OK);
  ASSERT_EQ(count, 1);
  BSTR name = nullptr;
  ASSERT_EQ(engine_->GetBurnerName(0, &name), S_OK);
  EXPECT_EQ(std::u16string(name, 3), u"E: ");
  SysFreeString(name);
  EXPECT_EQ(engine_->GetBurnerName(1, &name), E_INVALIDARG);

  // One track of whole sectors, one a byte pair over, one shorter than a sector.
  const uint32_t sizes[] = {2352 * 3, 2352 * 2 + 4, 1000};
  std::string expected;
  for (int i = 0; i < 3; ++i) {
    const std::string path = dir_ + "/t" + std::to_string(i) + ".wav";
    std::string data = WriteWave(path, sizes[i], i);
    data.resize((data.size() + 2351) / 2352 * 2352, '\0');
    expected += data;
    AddTrack(path);
  }
  // Burn uses the first burner offered, E:, not the folder D: before it.
  ASSERT_EQ(engine_->Burn(0), S_OK);
  bool failed = true;
  Finish(&failed);
  EXPECT_FALSE(failed);
  EXPECT_EQ(suite_test::read_file(dir_ + "/disc.bin"), expected);
  EXPECT_EQ(suite_test::read_file(dir_ + "/disc.cue"),
            "FILE \"disc.bin\" BINARY\n"
            "  TRACK 01 AUDIO\n    INDEX 01 00:00:00\n"
            "  TRACK 02 AUDIO\n    INDEX 01 00:00:03\n"
            "  TRACK 03 AUDIO\n    INDEX 01 00:00:06\n");

  // The list was used up: a second burn has no tracks.
  ASSERT_EQ(engine_->Burn(0), S_OK);
  EXPECT_EQ(Finish(&failed), "There are no tracks to burn.");
  EXPECT_TRUE(failed);
}

TEST_F(AudioCdEngineTest, RefusedTracksAndDrivesFailWithoutImage) {
  const std::string good = dir_ + "/good.wav";
  WriteWave(good, 4000, 1);
  WriteWave(dir_ + "/48k.wav", 4000, 1, 48000);
  WriteWave(dir_ + "/mono.wav", 4000, 1, 44100, 1);
  std::ofstream(dir_ + "/text.wav") << "not a wave file at all";
  struct Case {
    std::string map;
    std::string track;
    std::string message;
  } cases[] = {
      {"E: optical " + dir_ + "/out.cue\n", dir_ + "/48k.wav",
       dir_ + "/48k.wav is not 44,100 Hz 16-bit stereo audio."},
      {"E: optical " + dir_ + "/out.cue\n", dir_ + "/mono.wav",
       dir_ + "/mono.wav is not 44,100 Hz 16-bit stereo audio."},
      {"E: optical " + dir_ + "/out.cue\n", dir_ + "/text.wav", dir_ + "/text.wav is not a WAV file."},
      {"E: optical " + dir_ + "/out.cue\n", dir_ + "/missing.wav", "Cannot open " + dir_ + "/missing.wav."},
      {"E: optical -\n", good, "No burner was found."},
      {"E: optical " + dir_ + "/image.iso\n", good, "No burner was found."},
      {"C: fixed " + dir_ + "\n", good, "No burner was found."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    MapDrives(c.map);
    if (!engine_) Create();
    AddTrack(good);
    AddTrack(c.track);
    ASSERT_EQ(engine_->Burn(0), S_OK);
    bool failed = false;
    EXPECT_EQ(Finish(&failed), c.message);
    EXPECT_TRUE(failed);
    struct stat st {};
    EXPECT_NE(stat((dir_ + "/out.bin").c_str(), &st), 0);
    EXPECT_NE(stat((dir_ + "/out.bin.part").c_str(), &st), 0);
    EXPECT_NE(stat((dir_ + "/out.cue").c_str(), &st), 0);
  }
}

TEST_F(AudioCdEngineTest, AbortEndsTheBurningTool) {
  // A cdrdao that never finishes on its own; the engine must kill it.
  const std::string bin = dir_ + "/bin";
  mkdir(bin.c_str(), 0755);
  const std::string marker = dir_ + "/started";
  std::ofstream(bin + "/cdrdao") << "#!/bin/sh\necho Wrote 1 of 4 MB\ntouch " << marker
                                 << "\nexec sleep 60\n";
  chmod((bin + "/cdrdao").c_str(), 0755);
  const std::string old_path = std::getenv("PATH");
  setenv("PATH", (bin + ":" + old_path).c_str(), 1);
  MapDrives("E: optical /dev/sr-fake\n");
  Create();
  const std::string wav = dir_ + "/a.wav";
  WriteWave(wav, 4000, 2);
  AddTrack(wav);
  ASSERT_EQ(engine_->Burn(0), S_OK);
  struct stat st {};
  ASSERT_TRUE(suite_test::eventually([&] { return stat(marker.c_str(), &st) == 0; }, "the burner to start",
                                     std::chrono::milliseconds(10000)));
  float total = 0, current = 0;
  BSTR status = nullptr;
  VARIANT_BOOL done = VARIANT_TRUE;
  engine_->GetProgress(&total, &current, &status, &done);
  EXPECT_EQ(std::u16string(status, SysStringLen(status)), u"Burning the audio CD");
  SysFreeString(status);
  EXPECT_FALSE(done);
  EXPECT_EQ(engine_->Abort(), S_OK);  // a hang here ends in the test's time-out
  setenv("PATH", old_path.c_str(), 1);
  bool failed = false;
  EXPECT_EQ(Finish(&failed), "The job was aborted.");
  EXPECT_TRUE(failed);
}

}  // namespace
