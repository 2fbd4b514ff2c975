// Elementary-stream fixtures made with ffmpeg/x264 at test time: frames, picture types and header
// fields must equal what ffprobe and the trace_headers filter report, whole and fed in chunks.
#include <gtest/gtest.h>
#include <suite_test/files.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <map>
#include <random>
#include <sstream>

#include "spl/spl_buffers.h"
#include "spl/spl_aac.h"
#include "spl/spl_aes.h"
#include "spl/spl_dts.h"
#include "spl_dump_core.h"
#include "suite_test/test_env.h"

namespace {

using spl_dump::Frame;

// Feeds the entire buffer in a single call and then calls Finish. The tests use this result as the
// reference that every chunked run must reproduce.
spl_dump::Result DumpWhole(const std::string& kind, const std::vector<uint8_t>& data) {
  auto d = spl_dump::MakeDumper(kind);
  d->Feed(data.data(), data.size());
  return d->Finish();
}

// Cuts the data into pseudo-random pieces before Finish. mt19937 yields a fixed sequence for a
// given seed, so a failing seed gives the same cuts on every run. max_chunk is used as a modulus
// and must not be zero.
spl_dump::Result DumpChunked(const std::string& kind, const std::vector<uint8_t>& data, uint32_t seed,
                             size_t max_chunk, bool in_place = false) {
  auto d = spl_dump::MakeDumper(kind, in_place);
  std::mt19937 rng(seed);
  size_t off = 0;
  while (off < data.size()) {
    // Adding 1 keeps the piece between 1 and max_chunk bytes, so the loop always advances. With
    // max_chunk 61 the pieces are 1 to 61 bytes, which makes headers straddle two Feed calls.
    size_t n = 1 + rng() % max_chunk;
    // The last piece is cut down to what remains, so no read goes past the end of the vector.
    if (n > data.size() - off) n = data.size() - off;
    d->Feed(data.data() + off, n);
    off += n;
  }
  return d->Finish();
}

// Uses EXPECT because ASSERT cannot return from a non-void function. After a failed command the
// caller goes on with whatever output there was, and the test is already marked as failed.
std::string RunOk(const std::string& cmd) {
  std::string out;
  EXPECT_EQ(suite_test::run_command(cmd, &out), 0) << cmd;
  return out;
}

// ffprobe packets as (offset, size).
std::vector<std::pair<int64_t, int64_t>> ProbePackets(const std::string& file, const std::string& fmt = "") {
  std::string out = RunOk("ffprobe -v error " + fmt +
                          " -show_packets -show_entries packet=pos,size -of flat '" + file + "'");
  // Position and size arrive on separate lines, so they are joined by packet index. The ordered
  // map then returns the packets in numeric order, with 10 after 9.
  std::map<int, std::pair<int64_t, int64_t>> m;
  std::istringstream in(out);
  std::string line;
  while (std::getline(in, line)) {
    int idx;
    long long v;
    char key[32];
    // The width 31 leaves room for the terminating zero in key. A value that is not a number stops
    // the scan before the third conversion, so that line is skipped and the field keeps its zero.
    if (sscanf(line.c_str(), "packets.packet.%d.%31[a-z]=\"%lld\"", &idx, key, &v) == 3) {
      if (std::string(key) == "pos") m[idx].first = v;
      if (std::string(key) == "size") m[idx].second = v;
    }
  }
  std::vector<std::pair<int64_t, int64_t>> r;
  for (auto& [k, v] : m) r.push_back(v);
  return r;
}

// ffprobe decoded frames as offset -> picture type.
std::map<int64_t, char> ProbeTypes(const std::string& file, const std::string& fmt = "") {
  std::string out = RunOk("ffprobe -v error " + fmt +
                          " -show_frames -show_entries frame=pkt_pos,pict_type -of flat '" + file + "'");
  // As for packets, offset and type are on different lines and are joined by frame index before
  // being rekeyed by offset.
  std::map<int, std::pair<int64_t, char>> m;
  std::istringstream in(out);
  std::string line;
  while (std::getline(in, line)) {
    int idx;
    long long v;
    char t;
    // A given line can match at most one of these two patterns, so each line fills one half of an
    // entry.
    if (sscanf(line.c_str(), "frames.frame.%d.pkt_pos=\"%lld\"", &idx, &v) == 2) m[idx].first = v;
    if (sscanf(line.c_str(), "frames.frame.%d.pict_type=\"%c\"", &idx, &t) == 2) m[idx].second = t;
  }
  // Decoded frames come in display order while the dumper works through the stream in coded order.
  // Keying by byte offset makes the two comparable when B pictures are reordered.
  std::map<int64_t, char> r;
  for (auto& [k, v] : m) r[v.first] = v.second;
  return r;
}

// One row of the fixture table: how to make the stream, which dumper reads it and what its stream
// line must say. Paths are relative to the fixture folder.
struct Case {
  const char* name;
  const char* kind;
  const char* file;
  const char* make;  // shell command run in the fixture folder
  // Turns on the comparison of picture types with decoded frames; audio rows compare only offsets,
  // sizes and parameters.
  bool video;
  const char* params;           // substrings the stream line must contain, separated by ';'
  const char* probe = nullptr;  // file ffprobe reads instead, whose packets laid end to end make `file`
};

// Shared source: 2 s of test pattern piped as y4m into x264.
#define Y4M(size, extra)                                                  \
  "ffmpeg -v error -f lavfi -i testsrc=size=" size ":rate=25 -t 1 " extra \
  " -f yuv4mpegpipe - | x264 --quiet --demuxer y4m "
// The arguments must be string literals, because the command is built by joining adjacent literals
// at compile time. The trailing space lets encoder options follow directly. One second at rate 25
// gives 25 source frames.
#define SRC(size, rate) "ffmpeg -v error -y -f lavfi -i testsrc=size=" size ":rate=" rate " -t 1 "
#define TONE(rate, ch) \
  "ffmpeg -v error -y -f lavfi -i sine=frequency=440:sample_rate=" rate ":duration=1 -ac " ch " "

// The name of each row becomes part of a gtest name, so it must be unique and hold only letters,
// digits and underscores. Output file names must differ too, because the rows share one folder.
// The LPCM rows name the m2ts as the probe file, since the raw payload copied out of it no longer
// carries packet boundaries.
const Case kCases[] = {
    {"mpeg2_25", "mpv", "a.m2v", SRC("720x576", "25") "-c:v mpeg2video -g 12 -bf 2 -f mpeg2video a.m2v", true,
     "width=720;height=576;frame_rate=25.000"},
    {"mpeg2_ntsc_interlaced", "mpv", "b.m2v",
     SRC("720x480", "30000/1001") "-c:v mpeg2video -g 15 -bf 2 -flags +ilme+ildct -top 1 -f mpeg2video b.m2v",
     true, "frame_rate=29.970"},
    {"mpeg2_film_cgop", "mpv", "c.m2v",
     SRC("352x240",
         "24000/1001") "-c:v mpeg2video -flags +cgop -sc_threshold 1000000000 -g 9 -bf 1 -f mpeg2video c.m2v",
     true, "frame_rate=23.976"},
    {"mpeg2_60", "mpv", "d.m2v", SRC("320x240", "60") "-c:v mpeg2video -g 12 -bf 2 -f mpeg2video d.m2v", true,
     "frame_rate=60.000"},
    {"mpeg1", "mpv", "e.m1v", SRC("352x288", "25") "-c:v mpeg1video -g 12 -bf 2 -f mpeg1video e.m1v", true,
     "kind=mpeg1video"},
    {"h264_baseline", "h264", "a.264",
     Y4M("352x288", "-pix_fmt yuv420p") "--profile baseline --slices 4 -o a.264 -", true, "profile_idc=66"},
    {"h264_main_pyramid", "h264", "b.264",
     Y4M("352x288", "-pix_fmt yuv420p") "--profile main --bframes 3 --b-pyramid normal --weightp 2 --ref 4 "
                                        "--aud -o b.264 -",
     true, "profile_idc=77"},
    {"h264_high_cqm_hrd", "h264", "c.264",
     Y4M("320x240",
         "-pix_fmt yuv420p") "--profile high --cqm jvt --nal-hrd vbr --vbv-maxrate 2000 --vbv-bufsize 2000 "
                             "--bframes 2 -o c.264 -",
     true, "profile_idc=100;width=320;height=240"},
    {"h264_interlaced_pulldown", "h264", "d.264",
     Y4M("352x288", "-pix_fmt yuv420p") "--interlaced --pic-struct --bframes 2 -o d.264 -", true,
     "frame_mbs_only=0"},
    {"h264_422_10bit", "h264", "e.264",
     Y4M("320x240",
         "-pix_fmt yuv422p10le -strict -1") "--output-depth 10 --output-csp i422 --input-depth 10 -o e.264 -",
     true, "chroma_format_idc=2;bit_depth_luma=10"},
    {"mp2_48k", "mpa", "a.mp2", TONE("48000", "2") "-c:a mp2 -b:a 192k -f mp2 a.mp2", false,
     "layer=2;sample_rate=48000;channels=2;bit_rate=192000"},
    {"mp2_22k_mono", "mpa", "b.mp2", TONE("22050", "1") "-c:a mp2 -b:a 64k -f mp2 b.mp2", false,
     "sample_rate=22050;channels=1"},
    {"mp3_44k", "mpa", "c.mp3",
     TONE("44100", "2") "-c:a libmp3lame -b:a 128k -f mp3 -id3v2_version 0 -write_xing 0 c.mp3", false,
     "layer=3;sample_rate=44100"},
    {"mp3_8k", "mpa", "d.mp3",
     TONE("8000", "1") "-c:a libmp3lame -f mp3 -id3v2_version 0 -write_xing 0 d.mp3", false,
     "sample_rate=8000"},
    {"aac_stereo", "aac", "a.aac", TONE("48000", "2") "-c:a aac -f adts a.aac", false,
     "profile=2;sample_rate=48000;channels=2"},
    {"aac_51", "aac", "b.aac", TONE("44100", "6") "-c:a aac -f adts b.aac", false,
     "sample_rate=44100;channels=6"},
    {"aac_mono_16k", "aac", "c.aac", TONE("16000", "1") "-c:a aac -f adts c.aac", false, "channels=1"},
    {"ac3_48k_51", "ac3", "a.ac3", TONE("48000", "6") "-c:a ac3 -b:a 448k -f ac3 a.ac3", false,
     "kind=ac3;sample_rate=48000;channels=6;bit_rate=448000"},
    {"ac3_44k", "ac3", "b.ac3", TONE("44100", "2") "-c:a ac3 -b:a 192k -f ac3 b.ac3", false,
     "sample_rate=44100"},
    {"ac3_32k", "ac3", "c.ac3", TONE("32000", "1") "-c:a ac3 -b:a 96k -f ac3 c.ac3", false,
     "sample_rate=32000;channels=1"},
    {"eac3", "ac3", "d.eac3", TONE("48000", "2") "-c:a eac3 -b:a 192k -f eac3 d.eac3", false,
     "kind=eac3;channels=2"},
    {"dts_48k", "dts", "a.dts", TONE("48000", "2") "-c:a dca -strict -2 -f dts a.dts", false,
     "sample_rate=48000;packed14=0"},
    {"dts_44k_51", "dts", "b.dts", TONE("44100", "6") "-c:a dca -strict -2 -f dts b.dts", false,
     "sample_rate=44100"},
    {"m4v_bframes", "m4v", "a.m4v", SRC("352x288", "25") "-c:v mpeg4 -g 12 -bf 2 -f m4v a.m4v", true,
     "width=352;height=288;time_base=25"},
    {"m4v_qpel_ildct", "m4v", "b.m4v",
     SRC("320x240", "30000/1001") "-c:v mpeg4 -bf 1 -flags +qpel+ildct -f m4v b.m4v", true,
     "quarter_sample=1;interlaced=1"},
    {"m4v_mpeg_quant", "m4v", "c.m4v",
     SRC("176x144",
         "25") "-c:v mpeg4 -mpeg_quant 1 -intra_matrix "
               "8,16,19,22,26,27,29,34,16,16,22,24,27,29,34,37,19,22,26,"
               "27,29,34,34,38,22,22,26,27,29,34,37,40,22,26,27,29,32,35,40,48,26,27,29,32,35,40,48,58,26,27,"
               "29,34,38,46,56,69,27,29,35,38,46,56,69,83 -f m4v c.m4v",
     true, "width=176;height=144"},
    {"m4v_xvid", "m4v", "d.m4v", SRC("320x240", "25") "-c:v libxvid -bf 2 -f m4v d.m4v", true, "width=320"},
    {"lpcm_bluray_stereo", "lpcm", "a.lpcm",
     TONE("48000", "2") "-c:a pcm_bluray -f mpegts -mpegts_m2ts_mode 1 a.m2ts && "
                        "ffmpeg -v error -y -i a.m2ts -map 0:a -c copy -f data a.lpcm",
     false, "sample_rate=48000;channels=2;bits_per_sample=16;channel_mask=3", "a.m2ts"},
    {"lpcm_bluray_51", "lpcm", "b.lpcm",
     TONE("48000", "6") "-c:a pcm_bluray -f mpegts -mpegts_m2ts_mode 1 b.m2ts && "
                        "ffmpeg -v error -y -i b.m2ts -map 0:a -c copy -f data b.lpcm",
     false, "channels=6;channel_mask=55", "b.m2ts"},
};

// gtest finds this overload by argument-dependent lookup and shows the row name in messages
// instead of a raw byte dump of the struct.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// Gives all rows one temporary folder. The path is static because gtest builds a new fixture
// object for each test while the folder has to last for the suite.
class SplDumpFixture : public ::testing::TestWithParam<Case> {
 protected:
  // Runs once before the first row, so the path is set before a test body reads it.
  static void SetUpTestSuite() { dir_ = suite_test::make_temp_dir("spl_fixtures"); }
  static std::string dir_;
};
std::string SplDumpFixture::dir_;

// Builds the fixture, checks a whole-buffer dump against ffprobe, and only then compares chunked
// dumps with that whole dump. A chunked mismatch therefore points at state carried between Feed
// calls rather than at the parsing itself.
TEST_P(SplDumpFixture, MatchesFfprobeWholeAndChunked) {
  const Case& c = GetParam();
  if (!suite_test::have_program("ffmpeg") || !suite_test::have_program("ffprobe"))
    GTEST_SKIP() << "no ffmpeg";
  const std::string file = dir_ + "/" + c.file;
  std::string out;
  // The command runs inside the fixture folder so that the relative names in the row resolve
  // there. Its output is kept for the failure message.
  if (suite_test::run_command("cd '" + dir_ + "' && " + c.make, &out) != 0) {
    FAIL() << c.make << "\n" << out;
  }
  const auto data = suite_test::read_bytes(file);
  // Without this check an empty file could agree with ffprobe by comparing zero frames with zero
  // packets.
  ASSERT_FALSE(data.empty());
  const auto whole = DumpWhole(c.kind, data);
  auto packets = ProbePackets(c.probe ? dir_ + "/" + c.probe : file);
  // Positions in a probe file count container bytes, so they are replaced by running totals of the
  // payload sizes. Sizes 100, 120 and 80 give offsets 0, 100 and 220 in the raw file.
  if (c.probe) {
    int64_t at = 0;
    for (auto& p : packets) {
      p.first = at;
      at += p.second;
    }
  }
  // The count must stop the test on a mismatch, because the loop below indexes both lists with the
  // same i.
  ASSERT_EQ(whole.frames.size(), packets.size());
  for (size_t i = 0; i < packets.size(); ++i) {
    EXPECT_EQ(whole.frames[i].offset, packets[i].first) << "frame " << i;
    EXPECT_EQ(whole.frames[i].size, packets[i].second) << "frame " << i;
  }
  if (c.video) {
    // Every decoded frame is one of ours with the same type; only MPEG-4 drops frames when
    // decoding (planes that are not coded).
    const auto types = ProbeTypes(file);
    if (std::string(c.kind) == "m4v")
      ASSERT_LE(types.size(), whole.frames.size());
    else
      ASSERT_EQ(types.size(), whole.frames.size());
    // Looking frames up by offset avoids any assumption about the order in which the decoder
    // returns them.
    std::map<int64_t, char> ours;
    for (const Frame& f : whole.frames) ours[f.offset] = f.type;
    for (const auto& [pos, type] : types) {
      auto it = ours.find(pos);
      // Has to abort the test, since the next line dereferences the iterator.
      ASSERT_NE(it, ours.end()) << pos;
      EXPECT_EQ(it->second, type) << "frame at " << pos;
    }
  }
  // Splits the expected parameters at each semicolon, so "layer=2;channels=2" becomes two
  // independent searches. The parts may appear anywhere in the stream line and in any order.
  std::istringstream want(c.params);
  std::string part;
  while (std::getline(want, part, ';')) EXPECT_NE(whole.params.find(part), std::string::npos) << whole.params;
  for (uint32_t seed : {1u, 2u, 3u}) {
    // Seed 1 uses pieces of at most 61 bytes, seed 2 at most 8192 and seed 3 at most 12288. This
    // covers both headers split over several calls and many small frames within one call.
    const auto chunked = DumpChunked(c.kind, data, seed, seed == 1 ? 61 : 4096 * seed);
    EXPECT_EQ(chunked.frames, whole.frames) << "seed " << seed;
    EXPECT_EQ(chunked.params, whole.params);
  }
  // The in-place processors (used inside containers) give the same frames in any pieces.
  for (uint32_t seed : {4u, 5u}) {
    // Seed 4 feeds at most 97 bytes at a time and seed 5 at most 70000. Only the frames are
    // compared in this mode, not the stream line.
    const auto in_place = DumpChunked(c.kind, data, seed, seed == 4 ? 97 : 70000, true);
    EXPECT_EQ(in_place.frames, whole.frames) << "in place, seed " << seed;
  }
}

INSTANTIATE_TEST_SUITE_P(Es, SplDumpFixture, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& i) { return std::string(i.param.name); });

// Runs the built program itself rather than the dumper classes. An unknown kind must give a
// non-zero exit status.
TEST(SplDumpTool, UsageAndCsv) {
  const std::string tool = std::string(SUITE_TOOL_DIR) + "/spl_dump";
  EXPECT_NE(suite_test::run_command(tool + " --es nonsense /dev/null"), 0);
  std::string out;
  // Empty input is not an error: the tool exits with 0 and prints the stream line with just the
  // kind, without any frame lines.
  EXPECT_EQ(suite_test::run_command(tool + " --es mpv /dev/null", &out), 0);
  EXPECT_EQ(out, "stream,kind=mpv\n");
}

}  // namespace

namespace {

// VC-1 Advanced profile by hand (no Debian tool writes it): sequence header, entry point and frames
// whose picture headers carry the given types; ffprobe's raw VC-1 reader must split it the same way.
std::vector<uint8_t> MakeVc1(const std::string& types, uint32_t width, uint32_t height, uint32_t level,
                             bool interlace) {
  std::vector<uint8_t> out;
  uint8_t buf[64];
  // Writes one header unit: start code, the bits from fill, a stop bit and zero padding. It clears
  // and reuses the shared buf, so the content has to be copied to out before the next use.
  auto unit = [&](uint8_t code, auto&& fill) {
    memset(buf, 0, sizeof buf);
    SPL::BitstreamWriter w(buf, sizeof buf);
    fill(w);
    w.PutBits(1, 1);  // stop bit
    int32_t n = w.GetBytePosition();
    // Pads short units with the zeros left by memset. The sequence header has 48 bits and the
    // entry point 16, both well below 12 bytes even with the stop bit, so each unit comes out as 4
    // + 12 = 16 bytes.
    if (n < 12) n = 12;
    const uint8_t sc[4] = {0, 0, 1, code};
    out.insert(out.end(), sc, sc + 4);
    out.insert(out.end(), buf, buf + n);
  };
  // The fixed seed makes payload sizes and bytes identical on every run.
  std::mt19937 rng(7);
  for (size_t i = 0; i < types.size(); ++i) {
    if (types[i] == 'I') {
      unit(0x0F, [&](SPL::BitstreamWriter& w) {
        w.PutBits(3, 2);      // PROFILE advanced
        w.PutBits(level, 3);  // LEVEL
        w.PutBits(1, 2);      // COLORDIFF_FORMAT 4:2:0
        w.PutBits(7, 3);      // FRMRTQ_POSTPROC
        w.PutBits(31, 5);     // BITRTQ_POSTPROC
        w.PutBits(0, 1);      // POSTPROCFLAG
        // Dimensions are coded in units of two pixels, minus one: 352 is stored as 175 and 288 as
        // 143. They must be even and no larger than 8192 to fit in 12 bits.
        w.PutBits(width / 2 - 1, 12);
        w.PutBits(height / 2 - 1, 12);
        w.PutBits(0, 1);          // PULLDOWN
        // This bit decides whether picture headers begin with an FCM field, so it must agree with
        // the condition used when the frame header is written below.
        w.PutBits(interlace, 1);  // INTERLACE
        w.PutBits(0, 1);          // TFCNTRFLAG
        w.PutBits(0, 1);          // FINTERPFLAG
        w.PutBits(1, 1);          // reserved
        w.PutBits(0, 1);          // PSF
        // With this flag and the next one zero, no display or HRD fields follow, and the entry
        // point needs no HRD fullness values either.
        w.PutBits(0, 1);          // DISPLAY_EXT
        w.PutBits(0, 1);          // HRD_PARAM_FLAG
      });
      unit(0x0E, [&](SPL::BitstreamWriter& w) {
        w.PutBits(0, 1);  // BROKEN_LINK
        w.PutBits(1, 1);  // CLOSED_ENTRY
        w.PutBits(0, 1);  // PANSCAN_FLAG
        w.PutBits(1, 1);  // REFDIST_FLAG
        w.PutBits(1, 1);  // LOOPFILTER
        w.PutBits(0, 1);  // FASTUVMC
        w.PutBits(0, 1);  // EXTENDED_MV
        w.PutBits(0, 2);  // DQUANT
        w.PutBits(1, 1);  // VSTRANSFORM
        w.PutBits(0, 1);  // OVERLAP
        w.PutBits(0, 2);  // QUANTIZER
        // Zero means that no coded width and height follow, so the size from the sequence header
        // applies.
        w.PutBits(0, 1);  // CODED_SIZE_FLAG
        w.PutBits(0, 1);  // RANGE_MAPY_FLAG
        w.PutBits(0, 1);  // RANGE_MAPUV_FLAG
      });
    }
    const uint8_t sc[4] = {0, 0, 1, 0x0D};
    out.insert(out.end(), sc, sc + 4);
    memset(buf, 0, sizeof buf);
    SPL::BitstreamWriter w(buf, sizeof buf);
    // In an interlaced sequence a single 0 bit marks a progressive frame. In a progressive
    // sequence the field is absent, and writing it would shift the picture type by one bit.
    if (interlace) w.PutBits(0, 1);  // FCM progressive
    switch (types[i]) {
      case 'P':
        w.PutBits(0, 1);
        break;
      case 'B':
        w.PutBits(2, 2);
        break;
      default:
        w.PutBits(6, 3);
        break;
    }
    out.insert(out.end(), buf, buf + w.GetBytePosition());
    // The payload is 40 to 339 bytes long, so frame sizes vary and an offset error cannot hide
    // behind a constant size.
    const size_t payload = 40 + rng() % 300;
    // Values run from 0x40 to 0xEF. With neither 0x00 nor 0x01 among them, the filler can never
    // imitate a start code.
    for (size_t k = 0; k < payload; ++k) out.push_back(static_cast<uint8_t>(0x40 + rng() % 0xB0));
  }
  return out;
}

TEST(SplDumpVc1, HandBuiltAdvancedProfileMatchesFfprobe) {
  if (!suite_test::have_program("ffprobe")) GTEST_SKIP() << "no ffprobe";
  const std::string dir = suite_test::make_temp_dir("vc1");
  // The second stream sets the interlace flag, so its picture headers carry the extra FCM bit that
  // the first stream lacks.
  const struct {
    const char* types;
    uint32_t w, h, level;
    bool interlace;
  } kStreams[] = {{"IPBBPBBPIPBBP", 352, 288, 1, false}, {"IBPBPIPP", 720, 576, 2, true}};
  for (const auto& v : kStreams) {
    const auto data = MakeVc1(v.types, v.w, v.h, v.level, v.interlace);
    const std::string file = dir + "/v.vc1";
    // The temporary stream is destroyed at the end of the statement, which flushes and closes the
    // file before ffprobe opens it. Both rounds reuse the name, and opening for output truncates
    // the earlier content.
    std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(data.data()), data.size());
    const auto whole = DumpWhole("vc1", data);
    ASSERT_EQ(whole.frames.size(), strlen(v.types));
    // The types are checked against the letters that built the stream; ffprobe supplies only the
    // packet boundaries and header fields here.
    for (size_t i = 0; i < whole.frames.size(); ++i) EXPECT_EQ(whole.frames[i].type, v.types[i]) << i;
    const auto packets = ProbePackets(file, "-f vc1");
    ASSERT_EQ(packets.size(), whole.frames.size());
    for (size_t i = 0; i < packets.size(); ++i) {
      EXPECT_EQ(whole.frames[i].offset, packets[i].first) << i;
      EXPECT_EQ(whole.frames[i].size, packets[i].second) << i;
    }
    const std::string streams = RunOk(
        "ffprobe -v error -f vc1 -show_entries stream=profile,level,width,height -of flat '" + file + "'");
    EXPECT_NE(streams.find("width=" + std::to_string(v.w)), std::string::npos) << streams;
    EXPECT_NE(streams.find("height=" + std::to_string(v.h)), std::string::npos) << streams;
    EXPECT_NE(streams.find("level=" + std::to_string(v.level)), std::string::npos) << streams;
    EXPECT_NE(whole.params.find("width=" + std::to_string(v.w)), std::string::npos) << whole.params;
    EXPECT_NE(whole.params.find("level=" + std::to_string(v.level)), std::string::npos);
    // The limits are 15 and 18 bytes. With 15, a 16-byte header unit can never arrive in one
    // piece.
    for (uint32_t seed : {5u, 6u}) EXPECT_EQ(DumpChunked("vc1", data, seed, seed * 3).frames, whole.frames);
  }
}

}  // namespace

namespace {

// Core frames of an ffmpeg DTS stream, split at their sync words.
std::vector<std::vector<uint8_t>> DtsFrames(const std::vector<uint8_t>& d) {
  std::vector<std::vector<uint8_t>> frames;
  size_t i = 0;
  while (i < d.size()) {
    // The search starts one byte after the current frame start, otherwise it would find the same
    // sync word again.
    size_t j = i + 1;
    while (j + 4 <= d.size() && !(d[j] == 0x7F && d[j + 1] == 0xFE && d[j + 2] == 0x80 && d[j + 3] == 0x01))
      ++j;
    // Fewer than four bytes left means that no further sync word exists, so the last frame takes
    // everything up to the end.
    if (j + 4 > d.size()) j = d.size();
    frames.emplace_back(d.begin() + static_cast<long>(i), d.begin() + static_cast<long>(j));
    i = j;
  }
  return frames;
}

// A DTS-HD extension substream of `size` bytes with a 16-byte header and a valid header CRC.
std::vector<uint8_t> ExtensionSubstream(int size) {
  // Starts zeroed because only the first 80 bits are written below; bytes 10 to 13 stay zero and
  // still count in the CRC.
  uint8_t h[16] = {};
  SPL::BitstreamWriter w(h, sizeof h);
  w.PutBits(0x64582025, 32);
  w.PutBits(0, 8);          // UserDefinedBits
  w.PutBits(0, 2);          // nExtSSIndex
  w.PutBits(0, 1);          // bHeaderSizeType
  // Both sizes are stored minus one, so the 16-byte header is written as 15 and a 64-byte
  // substream as 63. The size argument must lie between 16 and 65536: less would cut off the
  // header, more would not fit in the field.
  w.PutBits(16 - 1, 8);     // nuExtSSHeaderSize
  w.PutBits(size - 1, 16);  // nuExtSSFsize
  w.PutBits(1, 1);          // bStaticFieldsPresent
  w.PutBits(2, 2);          // nuRefClockCode: 48 kHz
  w.PutBits(1, 3);          // nuExSSFrameDurationCode
  w.PutBits(0, 7);          // bTimeStampFlag, nuNumAudioPresnt, nuNumAssets
  // Covers the 9 bytes from 5 to 13, leaving out the sync word, the user byte and the two CRC
  // bytes. The result is then stored high byte first.
  const uint16_t crc = SPL_DTS::Crc16(0xFFFF, h + 5, 16 - 7);
  h[14] = static_cast<uint8_t>(crc >> 8);
  h[15] = static_cast<uint8_t>(crc);
  std::vector<uint8_t> out(h, h + 16);
  out.resize(static_cast<size_t>(size), 0);
  return out;
}

// The frame in 16-bit words that carry 14 bits each (the two spare bits repeat the sign).
std::vector<uint8_t> Pack14(const std::vector<uint8_t>& f) {
  std::vector<uint8_t> out;
  uint32_t acc = 0;
  int bits = 0;
  // Bit 13 is the sign of a 14-bit value and is copied into bits 14 and 15. The core sync word 7F
  // FE 80 01 begins with 0x1FFF and then 0x2800, which are written as 1F FF E8 00.
  auto word = [&](uint16_t w) {
    if (w & 0x2000) w |= 0xC000;
    out.push_back(static_cast<uint8_t>(w >> 8));
    out.push_back(static_cast<uint8_t>(w));
  };
  for (uint8_t v : f) {
    acc = (acc << 8) | v;
    bits += 8;
    // At most 13 bits are pending before a byte is added, so there are at most 21 here and one
    // word per byte is enough. Older bits shifted out of acc have already been written.
    if (bits >= 14) {
      word(static_cast<uint16_t>((acc >> (bits - 14)) & 0x3FFF));
      bits -= 14;
    }
  }
  // Leftover bits move to the top of a last word and zeros fill the rest. An 8-byte input gives
  // four full words and one with 8 data bits, 10 bytes in all.
  if (bits) word(static_cast<uint16_t>((acc << (14 - bits)) & 0x3FFF));
  return out;
}

TEST(SplDumpDts, HandBuiltHdAnd14BitMatchFfprobe) {
  if (!suite_test::have_program("ffmpeg") || !suite_test::have_program("ffprobe"))
    GTEST_SKIP() << "no ffmpeg";
  const std::string dir = suite_test::make_temp_dir("dts");
  std::string out;
  ASSERT_EQ(suite_test::run_command(
                "cd '" + dir + "' && " TONE("48000", "2") "-c:a dca -strict -2 -f dts core.dts", &out),
            0)
      << out;
  const auto frames = DtsFrames(suite_test::read_bytes(dir + "/core.dts"));
  // Confirms that the split found real frames, so that the streams built from them hold more than
  // a token amount of data.
  ASSERT_GT(frames.size(), 10u);
  std::vector<uint8_t> hd, p14;
  const auto ext = ExtensionSubstream(64);
  for (const auto& f : frames) {
    hd.insert(hd.end(), f.begin(), f.end());
    hd.insert(hd.end(), ext.begin(), ext.end());
    // Each frame is packed on its own, so each one starts on a word boundary with the 14-bit form
    // of the sync word.
    const auto p = Pack14(f);
    p14.insert(p14.end(), p.begin(), p.end());
  }
  // The rows hold references to hd and p14, so both vectors must outlive this array.
  const struct {
    const char* name;
    const std::vector<uint8_t>& data;
    const char* params;
  } kinds[] = {{"hd.dts", hd, "hd=1,reference_clock=48000"}, {"p14.dts", p14, "packed14=1"}};
  for (const auto& k : kinds) {
    const std::string file = dir + "/" + k.name;
    std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(k.data.data()), k.data.size());
    const auto whole = DumpWhole("dts", k.data);
    const auto packets = ProbePackets(file);
    ASSERT_EQ(whole.frames.size(), packets.size()) << k.name;
    for (size_t i = 0; i < packets.size(); ++i) {
      EXPECT_EQ(whole.frames[i].offset, packets[i].first) << k.name << " " << i;
      EXPECT_EQ(whole.frames[i].size, packets[i].second) << k.name << " " << i;
    }
    EXPECT_NE(whole.params.find(k.params), std::string::npos) << whole.params;
    // The plain dumper gets pieces of up to 500 bytes and the in-place one up to 3000, with
    // different seeds so that the cuts differ.
    EXPECT_EQ(DumpChunked("dts", k.data, 9, 500).frames, whole.frames) << k.name;
    EXPECT_EQ(DumpChunked("dts", k.data, 10, 3000, true).frames, whole.frames) << k.name;
  }
}

}  // namespace

namespace {

// Returns the index of the first zero of the start code, or d.size() when there is none. That
// value sorts after every real position, so callers can take a minimum or use it as an end without
// a special case.
size_t FindCode(const std::vector<uint8_t>& d, size_t from, uint8_t code) {
  for (size_t i = from; i + 4 <= d.size(); ++i)
    if (d[i] == 0 && d[i + 1] == 0 && d[i + 2] == 1 && d[i + 3] == code) return i;
  return d.size();
}

// Every frame picture of an ffmpeg stream sent twice, as a top and a bottom field picture: two field
// pictures make one frame, as ffprobe's MPEG video parser pairs them.
TEST(SplDumpMpv, FieldPicturesPairIntoFrames) {
  if (!suite_test::have_program("ffmpeg") || !suite_test::have_program("ffprobe"))
    GTEST_SKIP() << "no ffmpeg";
  const std::string dir = suite_test::make_temp_dir("fields");
  std::string out;
  ASSERT_EQ(suite_test::run_command("cd '" + dir +
                                        "' && " SRC("352x288", "25") "-c:v mpeg2video -g 12 -bf 2 -f "
                                                                     "mpeg2video f.m2v",
                                    &out),
            0)
      << out;
  const auto d = suite_test::read_bytes(dir + "/f.m2v");
  std::vector<uint8_t> fields;
  // Start code 0x00 opens a picture. The headers before the first picture are copied once,
  // unchanged.
  size_t p = FindCode(d, 0, 0x00);
  fields.insert(fields.end(), d.begin(), d.begin() + static_cast<long>(p));
  while (p < d.size()) {
    const size_t next = FindCode(d, p + 4, 0x00);
    // The picture ends at the next picture, sequence header, group header or sequence end code,
    // whichever comes first. Headers between pictures must stay outside the part that is doubled.
    size_t cut =
        std::min({next, FindCode(d, p + 4, 0xB3), FindCode(d, p + 4, 0xB8), FindCode(d, p + 4, 0xB7)});
    std::vector<uint8_t> pic(d.begin() + static_cast<long>(p), d.begin() + static_cast<long>(cut));
    // Several extensions share code 0xB5 and are told apart by the high four bits after it. The
    // loop below moves on until it finds 8, the picture coding extension.
    size_t ext = FindCode(pic, 0, 0xB5);
    while (ext + 6 < pic.size() && (pic[ext + 4] >> 4) != 8) ext = FindCode(pic, ext + 4, 0xB5);
    ASSERT_LT(ext + 6, pic.size());
    for (uint8_t structure : {1, 2}) {
      // The low two bits of the third byte after the start code are picture_structure: 1 is a top
      // field, 2 a bottom field and 3 a whole frame. The edit is made in place, so the second pass
      // replaces the 1 with a 2.
      pic[ext + 6] = static_cast<uint8_t>((pic[ext + 6] & ~3) | structure);
      fields.insert(fields.end(), pic.begin(), pic.end());
    }
    // Headers found between this picture and the next follow the second field, so they do not
    // separate the pair.
    fields.insert(fields.end(), d.begin() + static_cast<long>(cut), d.begin() + static_cast<long>(next));
    p = next;
  }
  const std::string file = dir + "/fields.m2v";
  std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(fields.data()), fields.size());
  const auto whole = DumpWhole("mpv", fields);
  const auto packets = ProbePackets(file);
  ASSERT_EQ(whole.frames.size(), packets.size());
  for (size_t i = 0; i < packets.size(); ++i) {
    EXPECT_EQ(whole.frames[i].offset, packets[i].first) << i;
    EXPECT_EQ(whole.frames[i].size, packets[i].second) << i;
  }
  EXPECT_EQ(DumpChunked("mpv", fields, 11, 300).frames, whole.frames);
}

}  // namespace

namespace {

// SMPTE 302M packets from ffmpeg: every payload starts with an AES3 header whose size, channels and
// sample width agree with ffprobe.
TEST(SplAes3, FfmpegS302mHeaders) {
  if (!suite_test::have_program("ffmpeg") || !suite_test::have_program("ffprobe"))
    GTEST_SKIP() << "no ffmpeg";
  const std::string dir = suite_test::make_temp_dir("aes3");
  // The last row feeds s32 samples but expects 24 bits, the width at which they are carried in the
  // packet.
  const struct {
    int channels;
    const char* fmt;
    int bits;
  } kRows[] = {{2, "s16", 16}, {6, "s16", 16}, {8, "s32", 24}};
  for (const auto& row : kRows) {
    const std::string ch = std::to_string(row.channels);
    std::string out;
    ASSERT_EQ(
        suite_test::run_command("cd '" + dir +
                                    "' && ffmpeg -v error -y -f lavfi -i "
                                    "sine=frequency=440:sample_rate=48000:duration=0.3 -ac " +
                                    ch + " -sample_fmt " + row.fmt +
                                    " -c:a s302m -strict -2 -f mpegts a.ts && ffmpeg -v error -y -i a.ts "
                                    "-map 0:a -c copy -f data a.raw",
                                &out),
        0)
        << out;
    const auto raw = suite_test::read_bytes(dir + "/a.raw");
    const auto packets = ProbePackets(dir + "/a.ts");
    size_t off = 0, count = 0;
    // The raw file has no container, so the packets are found by stepping from header to header.
    // At least four bytes must remain for a header.
    while (off + 4 <= raw.size()) {
      SPL_AES3::AES3Hdr h;
      ASSERT_TRUE(h.Parse(raw.data() + off, static_cast<int32_t>(raw.size() - off))) << off;
      EXPECT_EQ(h.channels, row.channels);
      EXPECT_EQ(h.sample_bits, row.bits);
      // Stops before packets is indexed past its end if the headers describe more packets than
      // ffprobe reports.
      ASSERT_LT(count, packets.size());
      EXPECT_EQ(h.audio_packet_size + 4, packets[count].second) << count;
      // The size field leaves out the 4-byte header, so a value of 100 moves the offset by 104.
      off += h.audio_packet_size + 4u;
      ++count;
    }
    // Catches a tail shorter than one header, which ends the loop without failing inside it.
    EXPECT_EQ(off, raw.size());
    EXPECT_EQ(count, packets.size());
    const std::string streams = RunOk(
        "ffprobe -v error -show_entries stream=channels,bits_per_raw_sample -of flat '" + dir + "/a.ts'");
    EXPECT_NE(streams.find("channels=" + ch), std::string::npos) << streams;
    // The closing quote in the search text makes the match exact for the number.
    EXPECT_NE(streams.find("bits_per_raw_sample=\"" + std::to_string(row.bits) + "\""), std::string::npos)
        << streams;
  }
}

}  // namespace

namespace {

// LOAS/LATM from ffmpeg: every AudioMuxElement's StreamMuxConfig gives ffprobe's rate and channels,
// and the payload length fits in its LOAS frame.
TEST(SplAac, FfmpegLatmStreamMuxConfig) {
  if (!suite_test::have_program("ffmpeg") || !suite_test::have_program("ffprobe"))
    GTEST_SKIP() << "no ffmpeg";
  const std::string dir = suite_test::make_temp_dir("latm");
  // These three counts equal their AAC channelConfiguration codes, so one string can serve both
  // the command and the check below.
  for (const char* ch : {"1", "2", "6"}) {
    std::string out;
    // TONE already contains -ac 1, and the later -ac overrides it. The count is a run-time string
    // here and could not be joined into the macro.
    ASSERT_EQ(suite_test::run_command(
                  "cd '" + dir + "' && " TONE("44100", "1") " -ac " + ch + " -c:a aac -f latm a.latm", &out),
              0)
        << out;
    const auto d = suite_test::read_bytes(dir + "/a.latm");
    const auto packets = ProbePackets(dir + "/a.latm");
    size_t off = 0, count = 0, configs = 0;
    // One object lives through the whole file, because a frame may leave out its configuration and
    // rely on the one parsed earlier.
    auto mux = std::make_unique<SPL_AAC::AACLATMStreamMuxConfig>();
    while (off + 3 <= d.size()) {
      // The sync word is 11 bits long: bytes 0x56 and 0xE0 give 0x2B0 | 7 = 0x2B7. The other five
      // bits of the second byte belong to the length.
      ASSERT_EQ((d[off] << 3) | (d[off + 1] >> 5), 0x2B7) << off;  // LOAS sync
      // The 13-bit length excludes the 3-byte header. Second and third bytes 0xE1 and 0x20 give
      // 0x120 = 288, so the whole frame takes 291 bytes.
      const int len = ((d[off + 1] & 0x1F) << 8) | d[off + 2];
      ASSERT_LT(count, packets.size());
      EXPECT_EQ(static_cast<int64_t>(off), packets[count].first);
      EXPECT_EQ(len + 3, packets[count].second);
      SPL::BitstreamReader r(d.data() + off + 3, len);
      // A zero bit means that a new configuration follows. The reader has to consume this bit,
      // then any configuration, then the payload length, because each starts where the previous
      // one ended.
      if (r.GetBit() == 0) {  // useSameStreamMux
        ASSERT_TRUE(mux->Parse(r)) << off;
        EXPECT_EQ(mux->config[0].samplingFrequency, 44100);
        EXPECT_EQ(mux->config[0].channelConfiguration, atoi(ch));
        ++configs;
      }
      ASSERT_TRUE(mux->IsValid());
      SPL_AAC::AACPayloadLengthInfo info;
      ASSERT_TRUE(info.Parse(r, *mux));
      EXPECT_LE(info.MuxSlotLengthBytes[0], len);
      EXPECT_GT(info.MuxSlotLengthBytes[0], 0);
      off += static_cast<size_t>(len) + 3;
      ++count;
    }
    EXPECT_EQ(count, packets.size());
    // Without at least one parsed configuration, the rate and channel checks in the loop would
    // never have run.
    EXPECT_GT(configs, 0u);
  }
}

}  // namespace
