// index_sink_run against the files it writes: the outputs joined equal the input in every write
// mode, split by size or time and with a file limit; index records equal ffprobe's frames for MPEG-1/2
// video in elementary, program and transport streams (also with soft pulldown);
// split index files reproduce the unsplit index, rebased.
#include <algorithm>
#include <cmath>
#include <filesystem>
#include <map>

#include "sink_test_util.h"

namespace {

using namespace sink_test;

class SinkRun : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { EXPECT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED))); }
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(RegisterModules());
    if (!HaveFfmpeg()) GTEST_SKIP() << "no ffmpeg";
    dir = suite_test::make_temp_dir("sink_run");
  }
  // A transport stream of a few seconds with MPEG-2 video and MPEG audio, made once per process.
  static const std::string& TsFixture() {
    static std::string path;
    if (path.empty()) {
      path = suite_test::make_temp_dir("sink_fixture") + "/in.ts";
      Shell(
          "ffmpeg -nostdin -v error -y -f lavfi -i testsrc=size=720x576:rate=25 -f lavfi -i "
          "sine=sample_rate=48000 "
          "-t 6 -c:v mpeg2video -b:v 5M -minrate 5M -maxrate 5M -bufsize 1835k -g 12 -bf 2 -c:a mp2 -f "
          "mpegts '" +
          path + "'");
    }
    return path;
  }
  std::vector<uint8_t> Join(const std::vector<std::string>& names) {
    std::vector<uint8_t> all;
    for (const auto& n : names) {
      const auto d = ReadFile(dir + "/" + n);
      all.insert(all.end(), d.begin(), d.end());
    }
    return all;
  }
  std::vector<std::string> Outputs(const std::string& base, const std::string& ext) {
    std::vector<std::string> v;
    if (Exists(dir + "/" + base + ext)) v.push_back(base + ext);
    for (int i = 0;; ++i) {
      char num[16];
      snprintf(num, sizeof num, "%06d", i);
      const std::string n = base + num + ext;
      if (!Exists(dir + "/" + n)) break;
      v.push_back(n);
    }
    return v;
  }
  std::string dir;
};

struct BytesCase {
  const char* name;
  int output;
  const char* split;  // extra parameters
  bool limited;
};
void PrintTo(const BytesCase& c, std::ostream* os) { *os << c.name; }

class SinkRunBytes : public SinkRun, public ::testing::WithParamInterface<BytesCase> {};

TEST_P(SinkRunBytes, OutputsJoinedEqualTheInput) {
  const BytesCase& c = GetParam();
  const std::string in = TsFixture();
  const auto input = ReadFile(in);
  ASSERT_GT(input.size(), 1000000u);
  const std::vector<uint8_t> old = {'o', 'l', 'd'};
  if (c.output == 2) WriteFile(dir + "/a.mpg", old);
  int rc = 0;
  const std::string out = RunSink("-p Output=" + std::to_string(c.output) + " " + c.split +
                                      " --chunks 1000-40000 --seed 5 '" + in + "' '" + dir + "/a.mpg'",
                                  &rc);
  ASSERT_EQ(rc, 0) << out;
  if (!c.limited) {
    EXPECT_EQ(Stat(out, "Total bytes"), std::to_string(input.size())) << out;
  }
  const auto names = Outputs("a", ".mpg");
  if (c.output == 0) {
    EXPECT_TRUE(names.empty());
    return;
  }
  ASSERT_FALSE(names.empty());
  EXPECT_EQ(names[0], "a.mpg");
  auto joined = Join(names);
  if (c.output == 2) {
    ASSERT_GE(joined.size(), 3u);
    EXPECT_TRUE(std::equal(old.begin(), old.end(), joined.begin()));  // the existing bytes stay
    joined.erase(joined.begin(), joined.begin() + 3);
  }
  if (c.limited) {
    // Three files, then nothing more: what was written is the start of the input, and all of it counted.
    ASSERT_LE(joined.size(), input.size());
    EXPECT_TRUE(std::equal(joined.begin(), joined.end(), input.begin()));
    EXPECT_EQ(names.size(), 3u);
    EXPECT_EQ(Stat(out, "Total bytes"), std::to_string(joined.size())) << out;
    EXPECT_EQ(Stat(out, "File bytes"), "0") << out;  // no file is open after the limit
    return;
  } else {
    EXPECT_EQ(joined.size(), input.size());
    EXPECT_TRUE(joined == input);
  }
  // File bytes count the last file's bytes.
  const int64_t last = FileSize(dir + "/" + names.back()) - (c.output == 2 && names.size() == 1 ? 3 : 0);
  EXPECT_EQ(Stat(out, "File bytes"), std::to_string(last)) << out;
  EXPECT_EQ(Stat(out, "File Name"), dir + "/" + names.back());
  if (std::string(c.split).find("Crop Mode=1") != std::string::npos) {
    for (const auto& n : names) EXPECT_LE(FileSize(dir + "/" + n), 256 * 1024 + (c.output == 2 ? 3 : 0)) << n;
    EXPECT_GE(names.size(), 3u);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Sink, SinkRunBytes,
    ::testing::Values(
        BytesCase{"overwrite", 1, "", false},
        BytesCase{"overwrite_size", 1, "-p 'Crop Mode=1' -p 'Crop Size=256'", false},
        BytesCase{"overwrite_time", 1, "-p 'Crop Mode=2' -p 'Crop Size=1500'", false},
        BytesCase{"overwrite_limit", 1,
                  "-p 'Crop Mode=1' -p 'Crop Size=256' -p '{E6E87F33-1504-4ED5-86E4-3D1A80984171}=3'", true},
        BytesCase{"append", 2, "", false},
        BytesCase{"append_size", 2, "-p 'Crop Mode=1' -p 'Crop Size=256'", false},
        BytesCase{"append_time", 2, "-p 'Crop Mode=2' -p 'Crop Size=1500'", false},
        BytesCase{"unbuffered", 3, "", false},
        BytesCase{"unbuffered_size", 3, "-p 'Crop Mode=1' -p 'Crop Size=256'", false},
        BytesCase{"unbuffered_time", 3, "-p 'Crop Mode=2' -p 'Crop Size=1500'", false},
        BytesCase{"unbuffered_limit", 3,
                  "-p 'Crop Mode=1' -p 'Crop Size=256' -p '{E6E87F33-1504-4ED5-86E4-3D1A80984171}=3'", true},
        BytesCase{"null", 0, "", false},
        BytesCase{"null_size", 0, "-p 'Crop Mode=1' -p 'Crop Size=256'", false}),
    [](const auto& info) { return std::string(info.param.name); });

// The first presentation time (90 kHz) of the audio in a transport stream file, by ffprobe (audio
// stamps grow steadily; a file that begins inside a PES is told to be a transport stream).
int64_t FirstPts(const std::string& file) {
  for (const auto& l : Split(Shell("ffprobe -v error -f mpegts -select_streams a:0 -show_entries packet=pts "
                                   "-of csv=p=0 '" +
                                   file + "'"),
                             '\n'))
    if (!l.empty() && isdigit(static_cast<unsigned char>(l[0]))) return std::stoll(l);
  return INT64_MAX;
}

TEST_F(SinkRun, TimeSplitsFallAtTheCropTime) {
  const std::string in = TsFixture();
  int rc = 0;
  const std::string out = RunSink(
      "-p 'Crop Mode=2' -p 'Crop Size=1500' --chunks 2000-8000 --seed 9 '" + in + "' '" + dir + "/a.ts'",
      &rc);
  ASSERT_EQ(rc, 0) << out;
  const auto names = Outputs("a", ".ts");
  ASSERT_GE(names.size(), 3u);
  // Each file begins at the first chunk whose clock lies more than 1.5 s after the previous file's
  // start: the first presentation times of consecutive files are 1.5 s apart, give or take a chunk
  // and the distance between presentation stamps.
  int64_t prev = FirstPts(dir + "/" + names[0]);
  for (size_t i = 1; i < names.size(); ++i) {
    const int64_t t = FirstPts(dir + "/" + names[i]);
    ASSERT_NE(t, INT64_MAX) << names[i];
    EXPECT_GE(t - prev, 1500 * 90 - 9000) << names[i];
    EXPECT_LE(t - prev, 1500 * 90 + 27000) << names[i];
    prev = t;
  }
}

TEST_F(SinkRun, FileNameSwitchWhileRunningNeverReusesTheNewName) {
  const std::string in = TsFixture();
  const auto input = ReadFile(in);
  int rc = 0;
  const std::string out =
      RunSink("-p 'Crop Mode=1' -p 'Crop Size=512' --chunks 5000-20000 --rename-at 700000 '" + dir +
                  "/b.ts' '" + in + "' '" + dir + "/a.ts'",
              &rc);
  ASSERT_EQ(rc, 0) << out;
  std::vector<std::string> names = Outputs("a", ".ts");
  const auto after = Outputs("b", ".ts");
  ASSERT_FALSE(after.empty());
  EXPECT_EQ(after[0], "b.ts");
  EXPECT_GE(after.size(), 2u);  // later splits number from the new name
  names.insert(names.end(), after.begin(), after.end());
  EXPECT_TRUE(Join(names) == input);
}

TEST_F(SinkRun, FailuresExitNonZeroWithTheReason) {
  const std::string in = TsFixture();
  int rc = 0;
  std::string out = RunSink("'" + in + "' '" + dir + "/missing/a.ts'", &rc);
  EXPECT_NE(rc, 0);
  EXPECT_NE(out.find("missing/a.ts"), std::string::npos) << out;
  out = RunSink("-p 'Crop Mode=1' -p 'Crop Size=0' '" + in + "' '" + dir + "/a.ts'", &rc);
  EXPECT_NE(rc, 0);
  EXPECT_NE(out.find("The cropping size should be greater then 0"), std::string::npos) << out;
  out = RunSink("-p 'No Such=1' '" + in + "' '" + dir + "/a.ts'", &rc);
  EXPECT_NE(rc, 0);
  out = RunSink("'" + dir + "/none.ts' '" + dir + "/a.ts'", &rc);
  EXPECT_NE(rc, 0);
  EXPECT_NE(out.find("none.ts"), std::string::npos) << out;
}

// ---- index records against ffprobe

constexpr double kHalfTick = 1e7 / 90000 / 2;

struct Frame {
  int64_t pos;
  double time;  // 100 ns
  char type;
};

// Frames of the first video stream in presentation order (ffprobe lists them so), with their
// presentation times (the decoder's best effort where a raw stream has none) in 100 ns.
std::vector<Frame> ProbeFrames(const std::string& file) {
  int num = 1, den = 90000;
  for (const auto& l : Split(Shell("ffprobe -v error -select_streams v:0 -show_entries stream=time_base -of "
                                   "default=nw=1:nk=1 '" +
                                   file + "'"),
                             '\n'))
    if (sscanf(l.c_str(), "%d/%d", &num, &den) == 2) break;
  std::vector<Frame> v;
  for (const auto& l : Split(Shell("ffprobe -v error -select_streams v:0 -show_entries "
                                   "frame=pict_type,pkt_pos,best_effort_timestamp -of compact=p=0 '" +
                                   file + "'"),
                             '\n')) {
    std::map<std::string, std::string> kv;
    for (const auto& f : Split(l, '|')) {
      const size_t eq = f.find('=');
      if (eq != std::string::npos) kv[f.substr(0, eq)] = f.substr(eq + 1);
    }
    if (!kv.count("pict_type")) continue;
    Frame fr;
    const std::string& pos = kv["pkt_pos"];
    fr.pos = pos.empty() || !isdigit(static_cast<unsigned char>(pos[0])) ? -1 : std::stoll(pos);
    const std::string& ts = kv["best_effort_timestamp"];
    fr.time = ts.empty() || ts == "N/A" ? NAN : double(std::stoll(ts)) * num * 1e7 / den;
    fr.type = kv["pict_type"].empty() ? '?' : kv["pict_type"][0];
    v.push_back(fr);
  }
  return v;
}

struct IndexCase {
  const char* name;
  const char* encode;  // ffmpeg arguments after the source
  const char* format;  // mpeg2video, vob or mpegts
  int stream_type;
};
void PrintTo(const IndexCase& c, std::ostream* os) { *os << c.name; }

class SinkIndex : public SinkRun, public ::testing::WithParamInterface<IndexCase> {};

std::string IndexArgs(int stream_type) {
  std::string a =
      "-p 'Index file (MPEG-2 VES/PS/TS only)=1' -p 'Stream Type=" + std::to_string(stream_type) + "'";
  if (stream_type == 2) a += " -p 'Stream PID=256'";
  return a;
}

TEST_P(SinkIndex, RecordsEqualFfprobeFrames) {
  const IndexCase& c = GetParam();
  const std::string in = dir + "/in." + (c.stream_type == 0 ? "m2v" : c.stream_type == 1 ? "vob" : "ts");
  Shell(std::string("ffmpeg -nostdin -v error -y -f lavfi -i testsrc=size=720x576:rate=") + c.encode +
        " -t 4 -g 12 -bf 2 -b:v 8M -minrate 8M -maxrate 8M -bufsize 3M -f " + c.format + " '" + in + "'");
  ASSERT_GT(FileSize(in), 1100000) << "the index needs more than 1 MiB";
  int rc = 0;
  const std::string out = RunSink(
      IndexArgs(c.stream_type) + " --chunks 3000-60000 --seed 3 '" + in + "' '" + dir + "/a.mpg'", &rc);
  ASSERT_EQ(rc, 0) << out;
  EXPECT_TRUE(ReadFile(dir + "/a.mpg") == ReadFile(in));
  const IndexFile idx = ReadIndex(dir + "/a.index");
  ASSERT_TRUE(idx.ok);
  static const char* kTags[3] = {"MVOS", "M2PR", "M2TR"};
  EXPECT_EQ(std::string(idx.name.tag, 4), kTags[c.stream_type]);
  EXPECT_EQ(std::string(idx.name.name), ".\\a.mpg");
  EXPECT_EQ(idx.info.count, idx.records.size());
  EXPECT_EQ(idx.info.stream_id, c.stream_type == 0 ? 0 : 0xE0);
  EXPECT_EQ(Stat(out, "Total frames"), std::to_string(idx.records.size()));
  auto frames = ProbeFrames(in);
  ASSERT_EQ(idx.records.size(), frames.size());
  std::vector<index_sink::IndexEntry> recs = idx.records;
  std::stable_sort(recs.begin(), recs.end(),
                   [](const auto& a, const auto& b) { return a.number < b.number; });
  // A raw stream carries no times: at a constant frame rate picture i shows at i frame durations.
  double duration = 0;
  if (c.stream_type == 0) {
    int num = 0, den = 1;
    sscanf(
        Shell(
            "ffprobe -v error -select_streams v:0 -show_entries stream=r_frame_rate -of default=nw=1:nk=1 '" +
            in + "'")
            .c_str(),
        "%d/%d", &num, &den);
    ASSERT_GT(num, 0);
    duration = 1e7 * den / num;
  }
  const double t0 = frames[0].time;
  for (size_t i = 0; i < frames.size(); ++i) {
    if (duration) frames[i].time = t0 + duration * double(i);
    const auto& r = recs[i];
    EXPECT_EQ(r.number, i);
    EXPECT_EQ(r.type[0], frames[i].type) << "picture " << i;
    if (frames[i].pos >= 0) {
      EXPECT_EQ(r.offset, frames[i].pos) << "picture " << i;
    }
    // Within 1 unit per picture (durations are whole units) and half a 90 kHz tick (stamps are whole ticks).
    EXPECT_LE(std::fabs(double(r.time) - (frames[i].time - t0)), double(i) + 1.0 + kHalfTick)
        << "picture " << i;
  }
  // Split by size, the index files rebased per media file reproduce the unsplit index.
  const std::string split_dir = dir + "/split";
  Shell("mkdir -p '" + split_dir + "'");
  const std::string out2 = RunSink(IndexArgs(c.stream_type) +
                                       " -p 'Crop Mode=1' -p 'Crop Size=1024'"
                                       " --chunks 3000-60000 --seed 4 '" +
                                       in + "' '" + split_dir + "/a.mpg'",
                                   &rc);
  ASSERT_EQ(rc, 0) << out2;
  std::vector<index_sink::IndexEntry> rebuilt;
  int64_t offset_base = 0;
  for (int i = -1;; ++i) {
    char num[16];
    snprintf(num, sizeof num, "%06d", i);
    const std::string base = split_dir + "/a" + (i < 0 ? std::string() : std::string(num));
    if (!Exists(base + ".mpg")) break;
    const IndexFile part = ReadIndex(base + ".index");
    ASSERT_TRUE(part.ok) << base;
    if (!part.records.empty()) {
      // Every file after the first begins at its first record, with numbers from 0.
      if (i >= 0) {
        EXPECT_EQ(part.records[0].offset, 0) << base;
      }
      uint32_t min_number = UINT32_MAX;
      for (const auto& r : part.records) min_number = std::min(min_number, r.number);
      EXPECT_EQ(min_number, 0u) << base;
      // Rebase onto the unsplit index: the first record of each file gives its bases.
      const auto* first = &idx.records[rebuilt.size()];
      for (const auto& r : part.records) {
        index_sink::IndexEntry e = r;
        e.offset += offset_base;
        e.time += first->time - part.records[0].time;
        e.number += first->number - part.records[0].number;
        rebuilt.push_back(e);
      }
      (void)first;
    }
    offset_base += FileSize(base + ".mpg");
  }
  ASSERT_EQ(rebuilt.size(), idx.records.size());
  for (size_t i = 0; i < rebuilt.size(); ++i) {
    EXPECT_EQ(rebuilt[i].offset, idx.records[i].offset) << i;
    EXPECT_EQ(rebuilt[i].number, idx.records[i].number) << i;
    EXPECT_EQ(rebuilt[i].time, idx.records[i].time) << i;
    EXPECT_EQ(rebuilt[i].type[0], idx.records[i].type[0]) << i;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Sink, SinkIndex,
    ::testing::Values(
        IndexCase{"es_23976", "24000/1001 -c:v mpeg2video", "mpeg2video", 0},
        IndexCase{"es_25_cgop", "25 -c:v mpeg2video -flags +cgop -sc_threshold 1000000000", "mpeg2video", 0},
        IndexCase{"es_2997_interlaced", "30000/1001 -c:v mpeg2video -flags +ilme+ildct", "mpeg2video", 0},
        IndexCase{"es_mpeg1", "25 -c:v mpeg1video", "mpeg1video", 0},
        IndexCase{"ps_23976_cgop", "24000/1001 -c:v mpeg2video -flags +cgop -sc_threshold 1000000000", "vob",
                  1},
        IndexCase{"ps_25_interlaced", "25 -c:v mpeg2video -flags +ilme+ildct", "vob", 1},
        IndexCase{"ps_2997", "30000/1001 -c:v mpeg2video", "vob", 1},
        IndexCase{"ts_23976_interlaced", "24000/1001 -c:v mpeg2video -flags +ilme+ildct", "mpegts", 2},
        IndexCase{"ts_25", "25 -c:v mpeg2video", "mpegts", 2},
        IndexCase{"ts_2997_cgop", "30000/1001 -c:v mpeg2video -flags +cgop -sc_threshold 1000000000",
                  "mpegts", 2},
        IndexCase{"ts_mpeg1", "25 -c:v mpeg1video", "mpegts", 2}),
    [](const auto& info) { return std::string(info.param.name); });

// An index asked for over input that holds no MPEG-2 video of the Stream Type: the media is still
// written whole, but the run fails with the reason instead of ending as if the index were there,
// and no index file is left (one of the header alone would read as a valid index of no picture),
// nor a temporary one.
TEST_F(SinkRun, NoIndexFromGarbageOrTheWrongStreamTypeFailsTheRun) {
  std::vector<uint8_t> garbage(1536 * 1024);
  uint32_t x = 12345;
  for (uint8_t& b : garbage) {
    x = x * 1103515245u + 12345u;
    b = static_cast<uint8_t>(x >> 23);
  }
  WriteFile(dir + "/garbage.bin", garbage);
  struct Case {
    const char* name;
    std::string in;
    int stream_type;
    std::string more;  // further parameters
  };
  const Case cases[] = {
      {"garbage as an elementary stream", dir + "/garbage.bin", 0, ""},
      {"garbage as a transport stream", dir + "/garbage.bin", 2, ""},
      {"a transport stream as a program stream", TsFixture(), 1, ""},
      // Video is seen, so the index is begun, but none of it is on the PID asked for.
      {"a transport stream without video on the Stream PID", TsFixture(), 2, " -p 'Stream PID=999'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string run = suite_test::make_temp_dir("no_index");
    int rc = 0;
    const std::string out =
        RunSink(IndexArgs(c.stream_type) + c.more + " '" + c.in + "' '" + run + "/g.mpg'", &rc);
    EXPECT_EQ(rc, 1) << out;
    EXPECT_NE(out.find("index_sink_run: no index could be made: " + c.in), std::string::npos) << out;
    EXPECT_EQ(ReadFile(run + "/g.mpg"), ReadFile(c.in));
    std::vector<std::string> left;
    for (const auto& e : std::filesystem::directory_iterator(run))
      left.push_back(e.path().filename().string());
    EXPECT_EQ(left, std::vector<std::string>{"g.mpg"}) << "no index file, no temporary file";
  }
}

// ---- soft pulldown (mpeg2enc)

struct PulldownCase {
  const char* name;
  const char* rate;
  const char* options;
};
void PrintTo(const PulldownCase& c, std::ostream* os) { *os << c.name; }

class SinkPulldown : public SinkRun, public ::testing::WithParamInterface<PulldownCase> {};

TEST_P(SinkPulldown, TimesFollowEachPicturesDurationOneRecordPerFrame) {
  if (!suite_test::have_program("mpeg2enc")) GTEST_SKIP() << "no mpeg2enc (mjpegtools)";
  const PulldownCase& c = GetParam();
  const std::string in = dir + "/in.m2v";
  Shell(std::string("ffmpeg -nostdin -v error -f lavfi -i testsrc=size=720x480:rate=") + c.rate +
        " -t 6 -pix_fmt yuv420p -f yuv4mpegpipe - | mpeg2enc -v 0 -f 8 -q 1 -b 8000 " + c.options + " -o '" +
        in + "'");
  ASSERT_GT(FileSize(in), 1100000);
  int rc = 0;
  const std::string out =
      RunSink(IndexArgs(0) + " --chunks 3000-60000 '" + in + "' '" + dir + "/a.m2v'", &rc);
  ASSERT_EQ(rc, 0) << out;
  const IndexFile idx = ReadIndex(dir + "/a.index");
  ASSERT_TRUE(idx.ok);
  const auto frames = ProbeFrames(in);
  ASSERT_EQ(idx.records.size(), frames.size());
  std::vector<index_sink::IndexEntry> recs = idx.records;
  std::stable_sort(recs.begin(), recs.end(),
                   [](const auto& a, const auto& b) { return a.number < b.number; });
  const double t0 = frames[0].time;
  for (size_t i = 0; i < frames.size(); ++i) {
    EXPECT_EQ(recs[i].type[0], frames[i].type) << i;
    if (std::isnan(frames[i].time)) continue;  // the last picture of a raw stream may have no time
    EXPECT_LE(std::fabs(double(recs[i].time) - (frames[i].time - t0)), double(i) + 1.0 + kHalfTick)
        << "picture " << i;
  }
}

// Field pictures: this encoder's field mode fails on full-size pictures; they are made by hand in
// sink_filter_test.cpp.
INSTANTIATE_TEST_SUITE_P(Sink, SinkPulldown,
                         ::testing::Values(PulldownCase{"pulldown_32", "24000/1001", "-F 4 -p"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(SinkRun, StartTimeCountsMilliseconds) {
  const std::string in = dir + "/in.m2v";
  Shell(
      "ffmpeg -nostdin -v error -f lavfi -i testsrc=size=720x576:rate=25 -t 3 -g 12 -b:v 8M -minrate 8M "
      "-maxrate 8M "
      "-bufsize 3M -c:v mpeg2video -f mpeg2video '" +
      in + "'");
  int rc = 0;
  const std::string out =
      RunSink(IndexArgs(0) + " -p 'Start time (msec)=1500' '" + in + "' '" + dir + "/a.m2v'", &rc);
  ASSERT_EQ(rc, 0) << out;
  const IndexFile idx = ReadIndex(dir + "/a.index");
  ASSERT_TRUE(idx.ok);
  ASSERT_FALSE(idx.records.empty());
  int64_t lo = INT64_MAX;
  for (const auto& r : idx.records) lo = std::min(lo, r.time);
  EXPECT_EQ(lo, 15000000);
}

}  // namespace
