// The MXF multiplexer through mxf_mux_run (File Source -> ffmpeg demultiplexer -> multiplexer ->
// file writers) on inputs ffmpeg makes, checked with mediainfo, ffprobe, ffmpeg and a round trip
// through the MXF demultiplexer (mxf_demux_run); parameter and type refusals by their messages.
#include <gtest/gtest.h>
#include <dshow/testfilters.h>
#include <suite_test/test_env.h>
#include <win32/registry.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "mxf_fixtures.h"

namespace {

using mxf_test::Shell;

std::string& Dir() {
  static std::string dir;
  return dir;
}

// An input made once by ffmpeg; "" when ffmpeg fails.
std::string MakeInput(const std::string& name, const std::string& args) {
  const std::string path = Dir() + "/" + name;
  if (std::ifstream(path).good()) return path;
  std::string out;
  if (Shell("ffmpeg -nostdin -v error -y " + args + " '" + path + "' 2>&1", &out) != 0) {
    ADD_FAILURE() << out;
    return "";
  }
  return path;
}

bool HaveTools() {
  return suite_test::have_program("ffmpeg") && suite_test::have_program("ffprobe") &&
         suite_test::have_program("mediainfo");
}

class MxfMuxRun : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    EXPECT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED)));
    for (const char* m : {"dshow_runtime", "ffmpeg_filters", "mxf_mux", "mxf_demux"})
      ASSERT_TRUE(dshow_test::RegisterModule(std::string(SUITE_MODULE_DIR) + "/" + m + ".so")) << m;
    Dir() = suite_test::make_temp_dir("mxfmux");
  }
  void SetUp() override { ForgetSettings(); }

 public:
  // Each run starts from the defaults: the filter stores its parameters per host program.
  static void ForgetSettings() {
    for (const char16_t* k : {u"Software\\Veltrane\\Veltrane MXF Multiplexer\\mxf_mux_run",
                              u"Software\\Veltrane\\Veltrane MXF Multiplexer\\Default"})
      RegDeleteKeyW(HKEY_CURRENT_USER, k);
  }
};

struct RunResult {
  int rc = -1;
  std::string out, err;
};

RunResult MuxRun(const std::vector<std::string>& params, const std::vector<std::string>& outs,
                 const std::vector<std::string>& ins, const std::string& flags = "") {
  std::string cmd = std::string(SUITE_TOOL_DIR) + "/mxf_mux_run" + flags;
  for (const std::string& p : params) cmd += " -p '" + p + "'";
  for (const std::string& o : outs) cmd += " -o '" + o + "'";
  for (const std::string& i : ins) cmd += " '" + i + "'";
  const std::string err = suite_test::make_temp_dir("err") + "/err.txt";
  RunResult r;
  r.rc = Shell(cmd + " 2>'" + err + "'", &r.out);
  r.err = mxf_test::ReadAll(err);
  return r;
}

std::string MediaInfo(const std::string& path) {
  std::string out;
  Shell("mediainfo --Inform='General;%Format_Profile%|%Format_Settings%|%Format_Commercial_IfAny%' '" + path +
            "'",
        &out);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

// "size,hash" per packet of a stream copy.
std::vector<std::string> Packets(const std::string& path, const std::string& map) {
  std::string out;
  Shell("ffmpeg -nostdin -v error -i '" + path + "' -map " + map + " -c copy -f framemd5 - 2>/dev/null",
        &out);
  std::vector<std::string> v;
  std::istringstream in(out);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::vector<std::string> f;
    std::stringstream ss(line);
    std::string x;
    while (std::getline(ss, x, ',')) f.push_back(x.substr(x.find_first_not_of(' ')));
    if (f.size() >= 6) v.push_back(f[4] + "," + f[5]);
  }
  return v;
}

std::string Pcm(const std::string& path, const std::string& fmt) {
  std::string out;
  Shell("ffmpeg -nostdin -v error -i '" + path + "' -map 0:a -f " + fmt + " - 2>/dev/null | md5sum", &out);
  return out;
}

std::string ProbeWarnings(const std::string& path) {
  std::string out;
  Shell("ffprobe -v warning '" + path + "' 2>&1 >/dev/null", &out);
  return out;
}

// The sizes and hashes of the samples of one pin of mxf_demux_run.
std::vector<std::string> RoundTrip(const std::string& path, int pin, bool external) {
  std::string out;
  Shell(std::string(SUITE_TOOL_DIR) + "/mxf_demux_run " + (external ? "--external " : "") + "'" + path + "'",
        &out);
  std::vector<std::string> v;
  std::istringstream in(out);
  std::string line;
  const std::string prefix = "sample," + std::to_string(pin) + ",";
  while (std::getline(in, line)) {
    if (line.rfind(prefix, 0) != 0) continue;
    std::vector<std::string> f;
    std::stringstream ss(line);
    std::string x;
    while (std::getline(ss, x, ',')) f.push_back(x);
    if (f.size() >= 9) v.push_back(f[7] + "," + f[8]);
  }
  return v;
}

const char* kImx =
    "-c:v mpeg2video -pix_fmt yuv422p -minrate 50M -maxrate 50M -b:v 50M -g 1 -flags +ildct+low_delay -dc 10 "
    "-intra_vlc 1 -non_linear_quant 1 -ps 1 -qmin 1 -qmax 3 -top 1 -bufsize 2000000 -rc_init_occupancy "
    "2000000 "
    "-rc_buf_aggressivity 0.25";

struct Case {
  const char* name;
  std::vector<std::string> inputs;  // names of inputs below
  std::vector<std::string> params;
  std::vector<std::string> pins;  // output pin names in order
  const char* mediainfo;
  const char* pcm_format;  // "" when the output has no sound
  bool op_atom;
};

std::vector<std::string> Lines(const std::string& s) {
  std::vector<std::string> v;
  std::istringstream in(s);
  std::string l;
  while (std::getline(in, l)) v.push_back(l);
  return v;
}

std::vector<uint8_t> Bytes(const std::string& path) {
  const std::string s = mxf_test::ReadAll(path);
  return std::vector<uint8_t>(s.begin(), s.end());
}

// The values of the KLVs whose key starts with `prefix` (12 bytes) and has item type `item`.
std::vector<std::vector<uint8_t>> Elements(const std::vector<uint8_t>& d, uint8_t item) {
  static const uint8_t kPrefix[12] = {0x06, 0x0E, 0x2B, 0x34, 0x01, 0x02, 0x01, 0x01, 0x0D, 0x01, 0x03, 0x01};
  std::vector<std::vector<uint8_t>> out;
  size_t i = 0;
  while (i + 17 <= d.size()) {
    const uint8_t* k = &d[i];
    size_t j = i + 16;
    uint64_t len = d[j++];
    if (len & 0x80) {
      const int n = static_cast<int>(len & 0x7F);
      len = 0;
      for (int b = 0; b < n && j < d.size(); ++b) len = len << 8 | d[j++];
    }
    if (j + len > d.size()) break;
    if (std::equal(kPrefix, kPrefix + 12, k) && k[12] == item)
      out.emplace_back(d.begin() + static_cast<long>(j), d.begin() + static_cast<long>(j + len));
    i = j + len;
  }
  return out;
}

std::string InputPath(const std::string& name) {
  struct Made {
    const char* name;
    const char* args;
  };
  static const Made kMade[] = {
      {"imx.m2v", nullptr},
      {"lgop.mkv",
       "-f lavfi -i testsrc=size=720x576:rate=25 -f lavfi -i sine=r=48000 -t 1 -c:v mpeg2video -g 12 -bf 2 "
       "-b:v 8M -c:a pcm_s24le -ac 4"},
      {"a.m2v",
       "-f lavfi -i testsrc=size=720x576:rate=25 -t 1 -c:v mpeg2video -g 12 -bf 2 -b:v 8M -f mpeg2video"},
      {"b.m2v", "-f lavfi -i testsrc2=size=720x576:rate=25 -t 1 -c:v mpeg2video -g 6 -b:v 6M -f mpeg2video"},
      {"st.wav", "-f lavfi -i sine=r=48000:frequency=440 -ac 2 -t 1 -c:a pcm_s16le"},
      {"s8.wav", "-f lavfi -i sine=r=48000 -ac 8 -t 1 -c:a pcm_s24le"},
      {"dv.dv", "-f lavfi -i testsrc=size=720x576:rate=25 -t 1 -pix_fmt yuv420p -f dv"},
      {"j2k.mkv",
       "-f lavfi -i testsrc=size=2048x1080:rate=24 -t 0.25 -c:v jpeg2000 -format j2k -pix_fmt yuv422p10le"},
      {"avc.h264",
       "-f lavfi -i testsrc=size=1920x1080:rate=25 -t 0.4 -c:v libx264 -x264-params keyint=1 -pix_fmt "
       "yuv422p10le "
       "-f h264"},
  };
  for (const Made& m : kMade)
    if (name == m.name) {
      if (!m.args)
        return MakeInput(
            name, std::string("-f lavfi -i testsrc=size=720x608:rate=25 -t 1 ") + kImx + " -f mpeg2video");
      return MakeInput(name, m.args);
    }
  ADD_FAILURE() << "no input is made under the name " << name;
  return "";
}

std::string Out(const std::string& name) { return Dir() + "/" + name; }

class MxfMuxCases : public MxfMuxRun, public ::testing::WithParamInterface<Case> {};

}  // namespace

// Each output: its pattern and completeness by mediainfo, no ffprobe warning, every picture unit and
// the PCM as they went in, and the same units back through our MXF demultiplexer.
TEST_P(MxfMuxCases, WritesTheFileEveryReaderAgreesWith) {
  if (!HaveTools()) GTEST_SKIP() << "ffmpeg, ffprobe or mediainfo missing";
  const Case& c = GetParam();
  std::vector<std::string> ins;
  for (const std::string& i : c.inputs) {
    ins.push_back(InputPath(i));
    ASSERT_FALSE(ins.back().empty()) << i;
  }
  std::vector<std::string> outs;
  for (size_t i = 0; i < c.pins.size(); ++i)
    outs.push_back(Out(std::string(c.name) + std::to_string(i) + ".mxf"));
  const RunResult r = MuxRun(c.params, outs, ins);
  ASSERT_EQ(r.rc, 0) << r.err;
  std::vector<std::string> expected_lines;
  for (size_t i = 0; i < c.pins.size(); ++i) expected_lines.push_back(c.pins[i] + "\t" + outs[i]);
  EXPECT_EQ(Lines(r.out), expected_lines);

  size_t video_input = 0;
  for (size_t o = 0; o < outs.size(); ++o) {
    SCOPED_TRACE(outs[o]);
    EXPECT_EQ(MediaInfo(outs[o]), c.mediainfo);
    const std::string warnings = ProbeWarnings(outs[o]);
    if (c.op_atom) {
      // The sibling files' tracks are named by the material package; ffprobe lists them as streams
      // without a codec and says so, and nothing else.
      for (const std::string& l : Lines(warnings))
        EXPECT_EQ(l.rfind("Unsupported codec with id 0 for input stream", 0), 0u) << l;
    } else {
      EXPECT_EQ(warnings, "");
    }
  }
  // Pictures: each video input against the picture stream that carries it.
  int picture_stream = 0;
  for (size_t i = 0; i < ins.size(); ++i) {
    const std::vector<std::string> in_units = Packets(ins[i], "0:v:0");
    if (in_units.empty()) continue;
    const std::string& out = c.op_atom ? outs[video_input] : outs[0];
    const std::string map = c.op_atom ? "0:v:0" : "0:v:" + std::to_string(picture_stream);
    EXPECT_EQ(Packets(out, map), in_units) << ins[i];
    EXPECT_EQ(RoundTrip(out, picture_stream, c.op_atom), in_units) << ins[i];
    ++picture_stream;
  }
  // Sound: the PCM of the last input that has any, as ffmpeg decodes it from the (first) sound file.
  if (*c.pcm_format) {
    EXPECT_EQ(Pcm(outs[0], c.pcm_format), Pcm(ins.back(), c.pcm_format));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Outputs, MxfMuxCases,
    ::testing::Values(
        Case{"imx",
             {"imx.m2v", "st.wav"},
             {"Profile=28"},
             {"Compound Stream"},
             "OP-1a|Closed / Complete|IMX 50",
             "s16le",
             false},
        Case{"lgop", {"lgop.mkv"}, {}, {"Compound Stream"}, "OP-1a|Closed / Complete|", "s24le", false},
        Case{"op1b",
             {"a.m2v", "b.m2v", "st.wav"},
             {},
             {"Compound Stream"},
             "OP-1b|Closed / Complete|",
             "s16le",
             false},
        Case{"sound", {"s8.wav"}, {}, {"Compound Stream"}, "OP-1a|Closed / Complete|", "s24le", false},
        Case{"dv99",
             {"dv.dv", "st.wav"},
             {"Profile=99"},
             {"Compound Stream"},
             "OP-1a|Closed / Complete|DV",
             "s16le",
             false},
        Case{"j2k",
             {"j2k.mkv"},
             {"Profile=201", "Operational Pattern=OpAtom", "Frame Rate=24.000"},
             {"Video Stream"},
             "OP-Atom|Closed / Complete|",
             "",
             true},
        Case{"avci", {"avc.h264"}, {}, {"Video Stream"}, "OP-Atom|Closed / Complete|", "", true}),
    [](const ::testing::TestParamInfo<Case>& i) { return std::string(i.param.name); });

// DV and stereo PCM as P2 OP-Atom: three files, each channel in its own, every one naming its
// siblings so that the MXF demultiplexer plays all three from any of them.
TEST_F(MxfMuxRun, OpAtomWritesOneFilePerVideoAndChannel) {
  if (!HaveTools()) GTEST_SKIP() << "ffmpeg, ffprobe or mediainfo missing";
  const std::string dv = InputPath("dv.dv"), st = InputPath("st.wav");
  const std::vector<std::string> outs{Out("p2v.mxf"), Out("p2a1.mxf"), Out("p2a2.mxf")};
  const RunResult r = MuxRun({"Profile=100", "Operational Pattern=OpAtom"}, outs, {dv, st});
  ASSERT_EQ(r.rc, 0) << r.err;
  EXPECT_EQ(Lines(r.out), (std::vector<std::string>{"Video Stream\t" + outs[0], "Audio Stream\t" + outs[1],
                                                    "Audio Stream\t" + outs[2]}));
  for (const std::string& o : outs)
    EXPECT_EQ(MediaInfo(o), "OP-Atom|Closed / Complete|" + std::string(o == outs[0] ? "DV" : "")) << o;
  EXPECT_EQ(Packets(outs[0], "0:v:0"), Packets(dv, "0:v:0"));
  // Each channel file holds that channel alone.
  for (int ch = 0; ch < 2; ++ch) {
    std::string mine, theirs;
    Shell("ffmpeg -nostdin -v error -i '" + outs[1 + ch] + "' -map 0:a -f s16le - | md5sum", &mine);
    Shell("ffmpeg -nostdin -v error -i '" + st + "' -af 'pan=mono|c0=c" + std::to_string(ch) +
              "' -f s16le - | md5sum",
          &theirs);
    EXPECT_EQ(mine, theirs) << ch;
  }
  std::string demux;
  Shell(std::string(SUITE_TOOL_DIR) + "/mxf_demux_run --external '" + outs[1] + "' | grep ^pin", &demux);
  EXPECT_EQ(Lines(demux).size(), 3u) << demux;
  EXPECT_EQ(RoundTrip(outs[2], 0, true), Packets(dv, "0:v:0"));
}

// D-10: every AES3 element equals ffmpeg's for the same PCM but for the channel-number bits and
// bit 3; at 25 fps every element holds 1920 samples and its first byte is 0.
TEST_F(MxfMuxRun, ImxSoundElementsMatchFfmpegD10) {
  if (!HaveTools()) GTEST_SKIP() << "ffmpeg, ffprobe or mediainfo missing";
  const std::string imx = InputPath("imx.m2v"), st = InputPath("st.wav");
  const std::string ours = Out("d10.mxf"), theirs = Out("d10_ffmpeg.mxf");
  ASSERT_EQ(MuxRun({"Profile=Sony XDCAM IMX"}, {ours}, {imx, st}).rc, 0);
  ASSERT_EQ(Shell("ffmpeg -nostdin -v error -y -i '" + imx + "' -i '" + st +
                  "' -c:v copy -c:a pcm_s16le -f mxf_d10 '" + theirs + "' 2>&1"),
            0);
  const auto a = Elements(Bytes(ours), 0x06), b = Elements(Bytes(theirs), 0x06);
  ASSERT_EQ(b.size(), 25u);
  ASSERT_GE(a.size(), b.size());
  for (size_t e = 0; e < b.size(); ++e) {
    ASSERT_EQ(a[e].size(), 4u + 1920 * 32) << e;
    EXPECT_EQ(a[e][0], 0) << e;
    EXPECT_EQ(a[e][1] | a[e][2] << 8, 1920) << e;
    EXPECT_EQ(a[e][3], 0x03) << e;
    ASSERT_EQ(a[e].size(), b[e].size()) << e;
    size_t differ = 0;
    for (size_t k = 4; k < a[e].size(); ++k) {
      const uint8_t mask = (k - 4) % 4 == 0 ? 0xF0 : 0xFF;
      if ((a[e][k] & mask) != (b[e][k] & mask)) ++differ;
    }
    EXPECT_EQ(differ, 0u) << "element " << e;
  }
}

// At 29.97 the elements carry 1602, 1601, 1602, 1601, 1602 samples with byte 0 counting 1 to 5,
// and the start timecode reaches the file's timecode track.
TEST_F(MxfMuxRun, NtscCadenceAndStartTimecode) {
  if (!HaveTools()) GTEST_SKIP() << "ffmpeg, ffprobe or mediainfo missing";
  const std::string v =
      MakeInput("ntsc.m2v", std::string("-f lavfi -i testsrc=size=720x512:rate=30000/1001 -t 0.4 ") + kImx +
                                " -f mpeg2video");
  const std::string st = InputPath("st.wav");
  const std::string out = Out("ntsc.mxf");
  const RunResult r = MuxRun({"Profile=28", "Start timecode=108000"}, {out}, {v, st});
  ASSERT_EQ(r.rc, 0) << r.err;
  const auto el = Elements(Bytes(out), 0x06);
  ASSERT_GE(el.size(), 7u);
  static const int kSamples[] = {1602, 1601, 1602, 1601, 1602};
  for (size_t e = 0; e < 7; ++e) {
    EXPECT_EQ(el[e][0], e % 5 + 1) << e;
    EXPECT_EQ(el[e][1] | el[e][2] << 8, kSamples[e % 5]) << e;
  }
  std::string tc;
  Shell("ffprobe -v error -show_entries format_tags=timecode -of csv=p=0 '" + out + "'", &tc);
  EXPECT_EQ(tc, "01:00:00:00\n");
  EXPECT_EQ(ProbeWarnings(out), "");
}

// A run depends on its own arguments: -p values of an earlier run are not kept for the next one
// unless both ask for the user's saved settings.
TEST_F(MxfMuxRun, ARunDependsOnItsOwnArguments) {
  if (!HaveTools()) GTEST_SKIP() << "ffmpeg, ffprobe or mediainfo missing";
  const std::string v =
      MakeInput("ntsc.m2v", std::string("-f lavfi -i testsrc=size=720x512:rate=30000/1001 -t 0.4 ") + kImx +
                                " -f mpeg2video");
  const std::string st = InputPath("st.wav");
  struct Step {
    std::vector<std::string> params;
    const char* flags;
    const char* timecode;
  };
  const Step steps[] = {
      {{"Profile=28", "Start timecode=108000"}, "", "01:00:00:00\n"},
      {{"Profile=28"}, "", "00:00:00:00\n"},
      {{"Profile=28", "Start timecode=108000"}, " --saved-settings", "01:00:00:00\n"},
      {{"Profile=28"}, " --saved-settings", "01:00:00:00\n"},
      {{"Profile=28"}, "", "00:00:00:00\n"},
  };
  int n = 0;
  for (const Step& s : steps) {
    SCOPED_TRACE(n);
    const std::string out = Out("own" + std::to_string(n++) + ".mxf");
    const RunResult r = MuxRun(s.params, {out}, {v, st}, s.flags);
    ASSERT_EQ(r.rc, 0) << r.err;
    std::string tc;
    Shell("ffprobe -v error -show_entries format_tags=timecode -of csv=p=0 '" + out + "'", &tc);
    EXPECT_EQ(tc, s.timecode);
  }
  std::string help;
  EXPECT_EQ(Shell(std::string(SUITE_TOOL_DIR) + "/mxf_mux_run --help", &help), 0);
  EXPECT_NE(help.find("--saved-settings"), std::string::npos) << help;
}

// "Start video duration" and "Start audio duration" say how much of the recording came before this
// file: its timecode starts that far past "Start timecode" (pictures in frames, sound alone in
// samples up to the frame they fall in), and the file keeps its own length.
TEST_F(MxfMuxRun, StartDurationsMoveTheTimecode) {
  if (!HaveTools()) GTEST_SKIP() << "ffmpeg, ffprobe or mediainfo missing";
  const std::string dv = InputPath("dv.dv"), st = InputPath("st.wav"), imx = InputPath("imx.m2v");
  struct Row {
    const char* what;
    std::vector<std::string> params, ins;
    const char* timecode;  // of every file written
    const char* duration;
  };
  const Row kRows[] = {
      {"none", {"Profile=99"}, {dv, st}, "00:00:00:00", "1.000000"},
      {"video 250", {"Profile=99", "Start video duration=250"}, {dv, st}, "00:00:10:00", "1.000000"},
      {"video past the timecode",
       {"Profile=99", "Start timecode=90000", "Start video duration=1499"},
       {dv, st},
       "01:00:59:24",
       "1.000000"},
      {"D-10 video", {"Profile=28", "Start video duration=25"}, {imx, st}, "00:00:01:00", "1.000000"},
      // Sound beside pictures: the pictures say where the file starts.
      {"audio ignored beside video",
       {"Profile=99", "Start audio duration=96000"},
       {dv, st},
       "00:00:00:00",
       "1.000000"},
      // Sound alone goes at 29.97 frames a second: 96,000 samples are 59.94 frames.
      {"audio alone", {"Start audio duration=96000"}, {st}, "00:00:01:29", "1.001000"},
      {"audio alone, past a frame", {"Start audio duration=97919"}, {st}, "00:00:02:01", "1.001000"},
      {"audio alone, 64-bit count", {"Start audio duration=172800000000"}, {st}, "999:00:03:17", "1.001000"},
  };
  for (const Row& row : kRows) {
    SCOPED_TRACE(row.what);
    ForgetSettings();
    const std::string out = Out("start_duration.mxf");
    const RunResult r = MuxRun(row.params, {out}, row.ins);
    ASSERT_EQ(r.rc, 0) << r.err;
    std::string probe;
    Shell("ffprobe -v error -show_entries format=duration:format_tags=timecode -of csv=p=0 '" + out + "'",
          &probe);
    EXPECT_EQ(probe, std::string(row.duration) + "," + row.timecode + "\n");
    EXPECT_EQ(ProbeWarnings(out), "");
  }
  // OP-Atom: each file's own package counts by what it holds; the material package by the pictures.
  const std::vector<std::string> outs{Out("sd_v.mxf"), Out("sd_a1.mxf"), Out("sd_a2.mxf")};
  ForgetSettings();
  const RunResult r = MuxRun({"Profile=100", "Operational Pattern=OpAtom", "Start timecode=25",
                              "Start video duration=50", "Start audio duration=48000"},
                             outs, {dv, st});
  ASSERT_EQ(r.rc, 0) << r.err;
  for (const std::string& o : outs) {
    std::string probe, info;
    Shell("ffprobe -v error -show_entries format_tags=timecode -of csv=p=0 '" + o + "'", &probe);
    EXPECT_EQ(probe, "00:00:03:00\n") << o;
    // The file's own package: 25 + 50 frames for the pictures, 25 + 48,000 samples for a channel.
    Shell("mediainfo --Inform='Other;%ID%=%TimeCode_FirstFrame%\\n' '" + o + "'", &info);
    const std::vector<std::string> codes = Lines(info);
    ASSERT_GE(codes.size(), 2u) << info;
    EXPECT_EQ(codes[0] + " " + codes[1], std::string("1-Material=00:00:03:00 1-Source=") +
                                             (o == outs[0] ? "00:00:03:00" : "00:00:02:00"))
        << o;
  }
}

// Refusals: the commit's message or the refused type, a non-zero exit, and no output pin left
// running.
TEST_F(MxfMuxRun, RefusesWithTheReason) {
  if (!HaveTools()) GTEST_SKIP() << "ffmpeg, ffprobe or mediainfo missing";
  const std::string j2k = InputPath("j2k.mkv"), a = InputPath("a.m2v"), b = InputPath("b.m2v"),
                    avc = InputPath("avc.h264");
  const std::string r441 = MakeInput("r441.wav", "-f lavfi -i sine=r=44100 -ac 2 -t 0.2 -c:a pcm_s16le");
  const std::string s32 = MakeInput("s32.wav", "-f lavfi -i sine=r=48000 -ac 2 -t 0.2 -c:a pcm_s32le");
  const std::string c9 =
      MakeInput("c9.wav", "-f lavfi -i 'aevalsrc=0|0|0|0|0|0|0|0|0:s=48000:d=0.2' -c:a pcm_s16le");
  struct Refusal {
    std::vector<std::string> params, ins;
    const char* message;
  };
  const Refusal kRefusals[] = {
      {{"Profile=201", "Operational Pattern=OpAtom", "Frame Rate=25.000"},
       {j2k},
       "Invalid framerate for DCI 2K profile, use 24 or 48fps"},
      {{"Operational Pattern=Op1A"}, {a, b}, "Invalid combination of operational pattern and input streams"},
      {{"Profile=Panasonic P2 AVCI"}, {a}, "Invalid combination of profile and input type"},
      {{}, {avc, avc}, "the MXF multiplexer refuses its type"},
      {{}, {r441}, "the MXF multiplexer refuses its type"},
      {{}, {s32}, "the MXF multiplexer refuses its type"},
      {{}, {c9}, "the MXF multiplexer refuses its type"},
  };
  for (const Refusal& f : kRefusals) {
    SCOPED_TRACE(f.message);
    const RunResult r = MuxRun(f.params, {Out("refused.mxf"), Out("refused2.mxf")}, f.ins);
    EXPECT_EQ(r.rc, 1);
    EXPECT_NE(r.err.find(f.message), std::string::npos) << r.err;
  }
}

// The XDCAM profiles take only what the format is: conforming IMX goes in; long GOP, wrong size,
// rate, sampling or bit rate, and pictures past the fixed frame size are refused with the rule they
// break, and no file is left behind.
TEST_F(MxfMuxRun, XdcamProfilesRefuseWhatTheFormatIsNot) {
  if (!HaveTools()) GTEST_SKIP() << "ffmpeg, ffprobe or mediainfo missing";
  const std::string imx = InputPath("imx.m2v"), st = InputPath("st.wav"), sd = InputPath("a.m2v");
  const std::string d10 = "-pix_fmt yuv422p -minrate 50M -maxrate 50M -b:v 50M -bufsize 2000000 ";
  const std::string lgop =
      MakeInput("imx_lgop.m2v", "-f lavfi -i testsrc=size=720x608:rate=25 -t 0.4 -c:v mpeg2video " + d10 +
                                    "-g 12 -f mpeg2video");
  const std::string rate30 =
      MakeInput("imx_30.m2v",
                std::string("-f lavfi -i testsrc=size=720x608:rate=30 -t 0.2 ") + kImx + " -f mpeg2video");
  const std::string s420 =
      MakeInput("imx_420.m2v",
                "-f lavfi -i testsrc=size=720x608:rate=25 -t 0.2 -c:v mpeg2video -pix_fmt yuv420p -g 1 "
                "-minrate 50M -maxrate 50M -b:v 50M -bufsize 2000000 -f mpeg2video");
  const std::string b8 =
      MakeInput("imx_8m.m2v",
                "-f lavfi -i testsrc=size=720x608:rate=25 -t 0.2 -c:v mpeg2video -pix_fmt yuv422p -g 1 "
                "-b:v 8M -minrate 8M -maxrate 8M -bufsize 2000000 -f mpeg2video");
  // Noise at the finest quantiser under a 50 Mb/s sequence header: pictures far past 250,000 bytes.
  const std::string big = MakeInput("imx_big.m2v",
                                    "-f lavfi -i testsrc2=size=720x608:rate=25 -t 0.2 -vf "
                                    "noise=alls=80:allf=t -c:v mpeg2video -pix_fmt yuv422p -g 1 "
                                    "-qscale:v 1 -qmin 1 -maxrate 50M -bufsize 40M -f mpeg2video");
  struct Refusal {
    const char* what;
    std::string profile, in;
    const char* message;
  };
  const Refusal kRefusals[] = {
      {"long GOP", "Sony XDCAM IMX", lgop, "Sony XDCAM IMX takes intra pictures only"},
      {"wrong size", "Sony XDCAM IMX", sd, "Sony XDCAM IMX takes 720x608 or 720x512 pictures, not 720x576"},
      {"wrong rate", "Sony XDCAM IMX", rate30,
       "Sony XDCAM IMX takes 720x608 pictures at 25.000 frames a second, not 30.000"},
      {"4:2:0", "Sony XDCAM IMX", s420, "Sony XDCAM IMX takes 4:2:2 pictures, not 4:2:0"},
      {"8 Mb/s", "Sony XDCAM IMX", b8,
       "Sony XDCAM IMX takes 30, 40 or 50 Mb/s, not a stream of 8000000 bit/s"},
      {"oversize pictures", "Sony XDCAM IMX", big, "bytes of a 50 Mb/s Sony XDCAM IMX frame"},
      {"SD as HD", "Sony XDCAM HD", sd,
       "Sony XDCAM HD takes 1920x1080, 1440x1080 or 1280x720 pictures, not 720x576"},
  };
  for (const Refusal& f : kRefusals) {
    SCOPED_TRACE(f.what);
    ASSERT_FALSE(f.in.empty());
    const std::string out = Out("xdcam_refused.mxf");
    const RunResult r = MuxRun({"Profile=" + f.profile}, {out}, {f.in, st});
    EXPECT_EQ(r.rc, 1);
    EXPECT_NE(r.err.find(f.message), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(out + ": input 0: "), std::string::npos) << "the message names the file: " << r.err;
    EXPECT_FALSE(std::ifstream(out).good()) << "a refused run left " << out;
  }
  const RunResult ok = MuxRun({"Profile=Sony XDCAM IMX"}, {Out("imx_ok.mxf")}, {imx, st});
  EXPECT_EQ(ok.rc, 0) << ok.err;
  EXPECT_EQ(MediaInfo(Out("imx_ok.mxf")), "OP-1a|Closed / Complete|IMX 50");
}

// GStreamer, a reader written apart from ffmpeg, discovers and plays our files to the end without a
// warning: OP1a (SD, and HD long GOP with eight channels), OP1b (containers in partitions by turns),
// D-10, DV, AVC intra OP-Atom and P2 OP-Atom sets at 25 and 29.97 frames a second (sound of the
// 29.97 cadence indexed sample by sample); ffprobe and mediainfo count the same pictures in each.
TEST_F(MxfMuxRun, GstreamerReadsAndPlaysOurFiles) {
  if (!HaveTools()) GTEST_SKIP() << "ffmpeg, ffprobe or mediainfo missing";
  if (!suite_test::have_program("gst-discoverer-1.0") || !suite_test::have_program("gst-launch-1.0"))
    GTEST_SKIP() << "GStreamer tools missing";
  struct Made {
    const char* name;
    std::vector<std::string> params, ins;
    size_t files;
  };
  const Made kMade[] = {
      {"gst_op1a", {}, {"lgop.mkv"}, 1},
      {"gst_hd8", {}, {"hd8.mkv"}, 1},
      {"gst_avci", {}, {"avci.h264"}, 1},
      {"gst_op1b", {}, {"a.m2v", "b.m2v", "st.wav"}, 1},
      {"gst_d10", {"Profile=Sony XDCAM IMX"}, {"imx.m2v", "st.wav"}, 1},
      {"gst_dv", {"Profile=Sony XDCAM DV"}, {"dv.dv", "st.wav"}, 1},
      {"gst_p2", {"Profile=Panasonic P2 DVCPRO", "Operational Pattern=OpAtom"}, {"dv.dv", "st.wav"}, 3},
      {"gst_p2_ntsc",
       {"Profile=Panasonic P2 DVCPRO", "Operational Pattern=OpAtom"},
       {"ntsc.dv", "st.wav"},
       3},
  };
  const std::string ntsc =
      MakeInput("ntsc.dv", "-f lavfi -i testsrc=size=720x480:rate=30000/1001 -t 1 -pix_fmt yuv411p -f dv");
  const std::string hd8 = MakeInput(
      "hd8.mkv",
      "-f lavfi -i testsrc2=size=1920x1080:rate=25 -f lavfi -i sine=r=48000 -t 1 -filter_complex "
      "'[1:a]pan=7.1|c0=c0|c1=c0|c2=c0|c3=c0|c4=c0|c5=c0|c6=c0|c7=c0[a]' -map 0:v -map '[a]' -c:v mpeg2video "
      "-pix_fmt yuv422p -b:v 50M -g 12 -bf 2 -flags +ildct+ilme -top 1 -c:a pcm_s24le");
  // AVC intra pictures of one size, as AVC-Intra codes them: the clip's index has one edit unit
  // size. (Pictures of varying size are clip-wrapped with an entry per picture, which GStreamer's
  // reader cannot cut, and OP-Atom readers such as ffmpeg's take OP-Atom essence as one clip.)
  const std::string avci = MakeInput("avci.h264",
                                     "-f lavfi -i testsrc=size=1920x1080:rate=25 -t 1 -c:v libx264 "
                                     "-x264-params keyint=1:nal-hrd=cbr -b:v 25M "
                                     "-minrate 25M -maxrate 25M -bufsize 1M -pix_fmt yuv422p10le -f h264");
  for (const Made& m : kMade) {
    SCOPED_TRACE(m.name);
    std::vector<std::string> ins, outs;
    for (const std::string& i : m.ins)
      ins.push_back(i == "ntsc.dv" ? ntsc : i == "hd8.mkv" ? hd8 : i == "avci.h264" ? avci : InputPath(i));
    for (size_t k = 0; k < m.files; ++k)
      outs.push_back(Out(std::string(m.name) + std::to_string(k) + ".mxf"));
    const RunResult r = MuxRun(m.params, outs, ins);
    ASSERT_EQ(r.rc, 0) << r.err;
    for (const std::string& o : outs) {
      std::string out;
      EXPECT_EQ(Shell("gst-discoverer-1.0 '" + o + "' 2>&1", &out), 0) << o << "\n" << out;
      EXPECT_NE(out.find("Duration: 0:00:01.0"), std::string::npos) << out;
      EXPECT_EQ(out.find("WARNING"), std::string::npos) << out;
      // OP-Atom siblings' tracks are streams without a codec to ffprobe, and nothing else is said.
      for (const std::string& l : Lines(ProbeWarnings(o)))
        EXPECT_EQ(l.rfind("Unsupported codec with id 0 for input stream", 0), 0u) << l;
      // The pictures of each picture stream as ffprobe counts them and as mediainfo does.
      std::string probe_count, info_count;
      Shell(
          "ffprobe -v error -select_streams v -count_packets -show_entries stream=nb_read_packets -of "
          "csv=p=0 '" +
              o + "' | tr -d ,",
          &probe_count);
      Shell("mediainfo --Inform='Video;%FrameCount%\\n' '" + o + "'", &info_count);
      std::vector<std::string> counted, told;
      for (const std::string& l : Lines(probe_count))
        if (!l.empty()) counted.push_back(l);
      for (const std::string& l : Lines(info_count))
        if (!l.empty()) told.push_back(l);
      counted.resize(told.size());  // OP-Atom sound files list their sibling's picture track
      EXPECT_EQ(counted, told);
      EXPECT_EQ(Shell("timeout 120 gst-launch-1.0 -q playbin 'uri=file://" + o +
                          "' video-sink=fakesink audio-sink=fakesink 2>&1",
                      &out),
                0)
          << o << "\n"
          << out;
    }
  }
}

// The reader's fuzz driver over the files this writer makes: each file whole, then seeded mutations
// of them (flipped bits, cuts, lengths past the end), all under the sanitizers.
TEST_F(MxfMuxRun, ReaderFuzzDriverRunsCleanOnOurFiles) {
  if (!HaveTools()) GTEST_SKIP() << "ffmpeg, ffprobe or mediainfo missing";
  struct Made {
    const char* name;
    std::vector<std::string> params, ins;
    size_t files;
  };
  const Made kMade[] = {
      {"fz_op1b", {}, {"a.m2v", "b.m2v", "st.wav"}, 1},
      {"fz_sound", {}, {"s8.wav"}, 1},
      {"fz_p2", {"Profile=Panasonic P2 DVCPRO", "Operational Pattern=OpAtom"}, {"dv.dv", "st.wav"}, 3},
      {"fz_avc", {}, {"avc.h264"}, 1},
  };
  std::string corpus;
  for (const Made& m : kMade) {
    std::vector<std::string> ins, outs;
    for (const std::string& i : m.ins) ins.push_back(InputPath(i));
    for (size_t k = 0; k < m.files; ++k)
      outs.push_back(Out(std::string(m.name) + std::to_string(k) + ".mxf"));
    const RunResult r = MuxRun(m.params, outs, ins);
    ASSERT_EQ(r.rc, 0) << m.name << "\n" << r.err;
    for (const std::string& o : outs) corpus += " '" + o + "'";
  }
  std::string out;
  EXPECT_EQ(Shell(std::string("'") + MXF_READER_FUZZ + "' -runs=150 -seed=7" + corpus + " 2>&1", &out), 0)
      << out;
  EXPECT_NE(out.find("inputs, 6 files"), std::string::npos) << out;
}

// An output that takes no bytes: the run aborts with the reason, never reported as written.
TEST_F(MxfMuxRun, FullDiskAbortsTheRun) {
  if (!HaveTools()) GTEST_SKIP() << "ffmpeg, ffprobe or mediainfo missing";
  const RunResult r = MuxRun({}, {"/dev/full"}, {InputPath("lgop.mkv")});
  EXPECT_EQ(r.rc, 1);
  EXPECT_NE(r.err.find("aborted: /dev/full: cannot be written"), std::string::npos) << r.err;
  // One file of several that cannot be written: the message names that one.
  const std::string dv = InputPath("dv.dv"), st = InputPath("st.wav");
  const RunResult p2 = MuxRun({"Profile=100", "Operational Pattern=OpAtom"},
                              {Out("full_v.mxf"), "/dev/full", Out("full_a2.mxf")}, {dv, st});
  EXPECT_EQ(p2.rc, 1);
  EXPECT_NE(p2.err.find("aborted: /dev/full: cannot be written"), std::string::npos) << p2.err;
}

// Pictures in the JP2 file format (ffmpeg's default for JPEG 2000) go into the file as their
// codestreams, the same bytes the raw codestream encoding gives.
TEST_F(MxfMuxRun, Jp2BoxedPicturesGoInAsCodestreams) {
  if (!HaveTools()) GTEST_SKIP() << "ffmpeg, ffprobe or mediainfo missing";
  const std::string jp2 = MakeInput(
      "jp2.mkv", "-f lavfi -i testsrc=size=2048x1080:rate=24 -t 0.25 -c:v jpeg2000 -pix_fmt yuv422p10le");
  const std::string j2k = InputPath("j2k.mkv");
  ASSERT_NE(Packets(jp2, "0:v:0"), Packets(j2k, "0:v:0"));  // the boxes are there
  const std::string out = Out("jp2.mxf");
  const RunResult r =
      MuxRun({"Profile=201", "Operational Pattern=OpAtom", "Frame Rate=24.000"}, {out}, {jp2});
  ASSERT_EQ(r.rc, 0) << r.err;
  EXPECT_EQ(Packets(out, "0:v:0"), Packets(j2k, "0:v:0"));
  EXPECT_EQ(ProbeWarnings(out), "");
}
