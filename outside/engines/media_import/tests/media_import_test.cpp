// The import library as the settings modules reach it: streams made by ffmpeg for the disc targets
// are loaded through each module's load function (the host tool and the module's export), and the
// imported fields are compared with what ffprobe reads from the same files.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "suite_test/test_env.h"

namespace {

// Checks the import path end to end: ffmpeg makes small streams, a settings module fills its
// record from the file, and the result is held against what ffprobe reads. The accepting cases go
// through the settings_host process, whose printed lines load() turns into a map. The refusal case
// also opens the modules with dlopen and keeps the record in this process, which is what allows a
// byte comparison. Files go to a directory made per test case, and a test skips itself when the
// ffmpeg programs are absent.
const std::string kHost = std::string(SUITE_TOOL_DIR) + "/settings_host";
const std::string kVideo = std::string(SUITE_MODULE_DIR) + "/mpeg2_video_settings.so";
const std::string kAudio = std::string(SUITE_MODULE_DIR) + "/mpeg_audio_settings.so";
const std::string kMux = std::string(SUITE_MODULE_DIR) + "/mpeg2_mux_settings.so";

bool haveTools() { return suite_test::have_program("ffmpeg") && suite_test::have_program("ffprobe"); }

// "key = value" lines of `settings_host MODULE load FILE`; empty when the load failed.
std::map<std::string, std::string> load(const std::string& module, const std::string& file, int* status) {
  std::string out;
  *status = suite_test::run_command(kHost + " '" + module + "' load '" + file + "' 2>/dev/null", &out);
  std::map<std::string, std::string> keys;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) {
    // The first separator ends the key, so a value may itself contain " = ". Lines without a
    // separator are passed over.
    const size_t eq = line.find(" = ");
    if (eq != std::string::npos) keys[line.substr(0, eq)] = line.substr(eq + 3);
  }
  return keys;
}

// ffprobe's "key=value" lines for one stream.
std::map<std::string, std::string> probe(const std::string& file, const char* stream, const char* entries) {
  std::string out;
  suite_test::run_command("ffprobe -v error -select_streams " + std::string(stream) + " -show_entries " +
                              entries + " -of default=noprint_wrappers=1 '" + file + "'",
                          &out);
  std::map<std::string, std::string> keys;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) {
    const size_t eq = line.find('=');
    // The first value of a repeated key is kept; a later line of the same name does not overwrite
    // it.
    if (eq != std::string::npos && !keys.count(line.substr(0, eq)))
      keys[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return keys;
}

// ffprobe writes r_frame_rate as a fraction: "30000/1001" is split at the slash and gives about
// 29.97003. Text without a slash is read as a plain number, so a missing entry (an empty string)
// gives 0.
double ratio(const std::string& r) {
  const size_t slash = r.find('/');
  if (slash == std::string::npos) return std::atof(r.c_str());
  return std::atof(r.substr(0, slash).c_str()) / std::atof(r.substr(slash + 1).c_str());
}

// The -target preset sets codecs, picture size, frame rate and container, so the 320x240 picture
// at 25 frames/s is merely source material. An empty result means that encoding failed; callers
// assert on it before they use the path.
std::string makeTarget(const std::string& dir, const std::string& target) {
  const std::string file = dir + "/" + target + ".mpg";
  const int rc = suite_test::run_command(
      "ffmpeg -v error -y -f lavfi -i testsrc2=size=320x240:rate=25:duration=1.6 -f lavfi -i "
      "sine=duration=1.6 -target " +
      target + " '" + file + "'");
  return rc == 0 ? file : std::string();
}

// What one ffmpeg preset must import as. The same type number is expected from the video,
// multiplex and audio modules, and it does not depend on PAL or NTSC.
struct Target {
  const char* name;
  int type;  // video and multiplex type
  bool mpeg2;
  bool mpeg_audio;  // mp2 audio (the DVD targets carry AC-3)
};

const Target kTargets[] = {
    {"pal-vcd", 1, false, true},  {"ntsc-vcd", 1, false, true}, {"pal-svcd", 3, true, true},
    {"ntsc-svcd", 3, true, true}, {"pal-dvd", 4, true, false},  {"ntsc-dvd", 4, true, false},
};

// Layer II bit rates of MPEG-1 audio, by index.
const int kLayer2Rates[15] = {0, 32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384};

class DiscTarget : public ::testing::TestWithParam<Target> {};

TEST_P(DiscTarget, ModulesImportWhatFfprobeReads) {
  if (!haveTools()) GTEST_SKIP() << "ffmpeg and ffprobe are needed";
  const Target& t = GetParam();
  const std::string file = makeTarget(suite_test::make_temp_dir("imp"), t.name);
  ASSERT_FALSE(file.empty());
  // One call fetches both sources of the expected rates: max_bitrate and buffer_size from the side
  // data serve the MPEG-2 targets, the stream's bit_rate serves the MPEG-1 ones.
  auto v = probe(file, "v:0",
                 "stream=width,height,r_frame_rate,bit_rate:stream_side_data=max_bitrate,buffer_size");

  int status = 0;
  auto video = load(kVideo, file, &status);
  ASSERT_EQ(status, 0) << t.name;
  EXPECT_EQ(std::atoi(video["video_type"].c_str()), t.type);
  EXPECT_EQ(video["def_horizontal_size"], v["width"]);
  EXPECT_EQ(video["def_vertical_size"], v["height"]);
  EXPECT_NEAR(std::atof(video["frame_rate"].c_str()), ratio(v["r_frame_rate"]), 1e-6);
  if (t.mpeg2) {
    // A variable rate: the peak rate and the buffer of the stream's CPB properties.
    EXPECT_EQ(std::atoi(video["constant_bitrate"].c_str()), 0);
    EXPECT_DOUBLE_EQ(std::atof(video["max_bit_rate"].c_str()), std::atof(v["max_bitrate"].c_str()));
    // The module's value counts units of 16,384 bits while ffprobe prints bits: 112 in the record
    // matches 1,835,008 from ffprobe.
    EXPECT_EQ(std::atoi(video["vbv_buffer_size"].c_str()) * 16384, std::atoi(v["buffer_size"].c_str()));
  } else {
    EXPECT_EQ(std::atoi(video["constant_bitrate"].c_str()), 1);
    EXPECT_DOUBLE_EQ(std::atof(video["bit_rate"].c_str()), std::atof(v["bit_rate"].c_str()));
  }

  auto mux = load(kMux, file, &status);
  ASSERT_EQ(status, 0);
  EXPECT_EQ(std::atoi(mux["mplex_type"].c_str()), t.type);

  auto audio = load(kAudio, file, &status);
  // The DVD targets hold no MPEG audio, so the audio module has to refuse the file. Nothing is
  // left to compare after that and the case ends here.
  if (!t.mpeg_audio) {
    EXPECT_NE(status, 0) << "AC-3 is not MPEG audio";
    return;
  }
  ASSERT_EQ(status, 0);
  auto a = probe(file, "a:0", "stream=sample_rate,channels,bit_rate");
  EXPECT_EQ(std::atoi(audio["audio_type"].c_str()), t.type);
  EXPECT_EQ(audio["audio_frequency"], a["sample_rate"]);
  EXPECT_EQ(std::atoi(audio["audio_layer"].c_str()), 2);
  const int index = std::atoi(audio["audio_bitrate"].c_str());
  // Index 0 stands for no listed rate and 15 lies past the end of the 15-entry table, so this has
  // to stop the test before the lookup. A rate of 224 kbit/s, for example, is index 11.
  ASSERT_TRUE(index > 0 && index < 15);
  EXPECT_EQ(kLayer2Rates[index] * 1000, std::atoi(a["bit_rate"].c_str()));
  // Mode 3 is single channel. Comparing two truth values checks both directions: mode 3 with one
  // channel, and another mode with more than one.
  EXPECT_EQ(std::atoi(audio["audio_mode"].c_str()) == 3, a["channels"] == "1");
}

INSTANTIATE_TEST_SUITE_P(Targets, DiscTarget, ::testing::ValuesIn(kTargets),
                         [](const ::testing::TestParamInfo<Target>& i) {
                           // A gtest parameter name may hold letters, digits and underscores, so
                           // "pal-vcd" becomes "pal_vcd".
                           std::string n = i.param.name;
                           for (char& c : n)
                             if (c == '-') c = '_';
                           return n;
                         });

// The module's load function called directly, so that the record can be compared byte for byte.
struct Module {
  void* handle = nullptr;
  // Stays null when the library does not open, the export is missing or the export returns null.
  // The test asserts on this pointer before calling through it.
  int (*load)(void*, const char*) = nullptr;
  explicit Module(const std::string& path, const char* exportName) {
    handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) return;
    // The export is itself a lookup function: it takes a function number and returns a plain
    // pointer, which is then cast to the load signature.
    auto get = reinterpret_cast<void* (*)(int)>(dlsym(handle, exportName));
    if (get) load = reinterpret_cast<int (*)(void*, const char*)>(get(0x2001));
  }
};

void spit(const std::string& path, const std::vector<unsigned char>& bytes) {
  std::ofstream f(path, std::ios::binary);
  f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

std::vector<unsigned char> slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::vector<unsigned char>((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

TEST(MediaImport, RefusedFilesChangeNothing) {
  if (!haveTools()) GTEST_SKIP() << "ffmpeg and ffprobe are needed";
  const std::string dir = suite_test::make_temp_dir("bad");
  const std::string dvd = makeTarget(dir, "pal-dvd");
  ASSERT_FALSE(dvd.empty());
  const std::vector<unsigned char> whole = slurp(dvd);
  // The cases below copy the first 100 and 2,048 bytes; this keeps those iterator ranges inside
  // the file.
  ASSERT_GT(whole.size(), 4096u);
  // A sequence header with frame_rate_code 0 and one with a zero width, behind a valid picture.
  std::vector<unsigned char> es = {0,    0,    1, 0xB3, 0x16, 0x01, 0x20, 0x30, 0x00, 0x46,
                                   0x10, 0x00, 0, 0,    1,    0xB8, 0x00, 0x08, 0x00, 0x00,
                                   0,    0,    1, 0x00, 0,    0x0F, 0xFF, 0xF8};
  es.resize(4096, 0);
  // Bytes 4 to 6 hold two 12-bit sizes: 16 01 20 is width 0x160 (352) and height 0x120 (288).
  // Clearing them makes both zero. Byte 7 changes from 0x30 to 0x33, which gives a usable frame
  // rate code, so the size is the reason left for refusing this header.
  std::vector<unsigned char> zeroWidth = es;
  zeroWidth[4] = zeroWidth[5] = 0;
  zeroWidth[6] = 0x00;
  zeroWidth[7] = 0x33;
  const struct {
    const char* name;
    std::vector<unsigned char> bytes;
  } cases[] = {
      {"cut.mpg", std::vector<unsigned char>(whole.begin(), whole.begin() + 100)},
      {"cut2k.mpg", std::vector<unsigned char>(whole.begin(), whole.begin() + 2048)},
      {"text.mpg", std::vector<unsigned char>({'n', 'o', 't', ' ', 'M', 'P', 'E', 'G', '\n'})},
      {"empty.mpg", {}},
      {"rate0.m2v", es},
      {"width0.m2v", zeroWidth},
  };
  std::vector<unsigned char> record(8316, 0);
  // A pattern that differs from byte to byte, so that clearing the record or filling it with a
  // constant shows up in the comparison.
  for (unsigned i = 0; i < record.size(); ++i) record[i] = static_cast<unsigned char>(i * 7 + 1);
  const std::vector<unsigned char> before = record;
  Module video(kVideo, "MP2VConfigGetAPIExt"), audio(kAudio, "MPAConfigGetAPIExt"),
      mux(kMux, "MP2MConfigGetAPIExt");
  ASSERT_TRUE(video.load && audio.load && mux.load);
  for (const auto& c : cases) {
    const std::string path = dir + "/" + c.name;
    spit(path, c.bytes);
    for (Module* m : {&video, &audio, &mux}) {
      // The same record goes through the three modules and every case without being refilled,
      // since a refusal must leave it as it was.
      EXPECT_EQ(m->load(record.data(), path.c_str()), 1) << c.name;
      EXPECT_EQ(record, before) << c.name;
    }
    // The host names the file; the library says why.
    std::string out;
    // Standard error is merged into the output here because the messages checked below are the
    // subject; load() discards it.
    EXPECT_NE(suite_test::run_command(kHost + " '" + kVideo + "' load '" + path + "' 2>&1", &out), 0);
    EXPECT_NE(out.find(c.name), std::string::npos) << out;
    EXPECT_NE(out.find("media_import: "), std::string::npos) << out;
  }
}

TEST(MediaImport, TransportStreamAndElementaryStreams) {
  if (!haveTools()) GTEST_SKIP() << "ffmpeg and ffprobe are needed";
  const std::string dir = suite_test::make_temp_dir("ts");
  // A transport stream without video: multiplex type 5; MPEG-2 video alone in a transport stream.
  ASSERT_EQ(
      suite_test::run_command("ffmpeg -v error -y -f lavfi -i sine=r=48000:duration=1 -c:a mp2 -b:a 192k "
                              "-f mpegts '" +
                              dir + "/audio.ts'"),
      0);
  ASSERT_EQ(suite_test::run_command("ffmpeg -v error -y -f lavfi -i testsrc2=size=704x576:rate=25:duration=1 "
                                    "-c:v mpeg2video -g 12 -bf 2 -f mpegts '" +
                                    dir + "/video.ts'"),
            0);
  ASSERT_EQ(suite_test::run_command("ffmpeg -v error -y -f lavfi -i testsrc2=size=640x480:rate=30000/1001:"
                                    "duration=1 -c:v mpeg2video -g 9 -bf 2 -f mpeg2video '" +
                                    dir + "/video.m2v'"),
            0);
  int status = 0;
  auto mux = load(kMux, dir + "/audio.ts", &status);
  ASSERT_EQ(status, 0);
  EXPECT_EQ(mux["mplex_type"], "5");
  // The length of a transport stream packet in bytes.
  EXPECT_EQ(mux["sector_size"], "188");
  auto audio = load(kAudio, dir + "/audio.ts", &status);
  ASSERT_EQ(status, 0);
  EXPECT_EQ(audio["audio_frequency"], "48000");
  EXPECT_EQ(audio["audio_bitrate"], "10");  // 192 kbit/s, layer II
  auto ts = load(kVideo, dir + "/video.ts", &status);
  ASSERT_EQ(status, 0);
  EXPECT_EQ(ts["def_horizontal_size"], "704");
  // The encoder was called with -g 12 and -bf 2: the first comes back as N, the second as M, one
  // higher than the -bf value.
  EXPECT_EQ(ts["N"], "12");
  EXPECT_EQ(ts["M"], "3");
  auto es = load(kVideo, dir + "/video.m2v", &status);
  ASSERT_EQ(status, 0);
  EXPECT_EQ(es["def_horizontal_size"], "640");
  EXPECT_EQ(es["def_vertical_size"], "480");
  // Code 4 is the MPEG-2 frame rate code for 30000/1001, the rate given to the encoder above.
  EXPECT_EQ(es["frame_rate_code"], "4");
  EXPECT_EQ(es["N"], "9");
  EXPECT_EQ(es["M"], "3");
  // An elementary stream has no multiplex: type 7.
  EXPECT_EQ(load(kMux, dir + "/video.m2v", &status)["mplex_type"].size(), 0u) << ".m2v is not a mux file";
}

}  // namespace
