// avc_encode as a user runs it: the stream decodes to the reconstruction it wrote; every bad
// input, output, option and value gives a non-zero exit, a message naming the file or value and
// the reason, and leaves no file behind (nor touches an existing one); Ctrl-C removes the
// partial outputs.
#include "cli_testing/encode_tool_test.h"
#include "cli_testing/run_tool.h"
#include "suite_test/files.h"
#include "suite_test/test_env.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <sys/stat.h>

namespace {

using cli_testing::list_folder;
using cli_testing::run_tool;
using cli_testing::write_file;

// SUITE_TOOL_DIR has to expand to a string literal, because the path is built by joining it to the
// adjacent literal at compile time.
const std::string kTool = SUITE_TOOL_DIR "/avc_encode";
// Bytes in one 64x48 yuv420p picture: 64 * 48 luma plus two 32 * 24 chroma planes make 4608. The
// size checks below multiply it by the number of pictures coded.
constexpr size_t kPicture = cli_testing::EncodeToolTest::kPicture;

class AvcEncode : public cli_testing::EncodeToolTest {
 protected:
  // The folders in_ and out_, the encode() helper and the shared failure cases come from the base
  // class, which gets the tool's path and "264" here. No test below creates kept.264, yet the
  // folder listings expect it, so it must be there before the tool runs.
  AvcEncode() : EncodeToolTest(kTool, "264") {}
};

// Each case is a list of arguments, the expected exit status and the message fragments to look
// for. In the cases added here, status 2 stands for a bad command line, 3 for an input file that
// cannot be used and 1 for settings the engine itself refuses.
TEST_F(AvcEncode, FailuresExitNonZeroNameTheCauseAndLeaveNothing) {
  // Many cases name kept as their output. That file already exists, so a refused job could do harm
  // by opening it too early; the cases that write to a start without such a file.
  const std::string three = in_ + "/three.yuv", kept = out_ + "/kept.264", a = out_ + "/a.264";
  std::vector<Failure> cases = FileFailures();
  // These cases are added after those the base class supplies. In the first, three.yuv holds three
  // 8-bit pictures, 3 * 4608 = 13824 bytes. Read as 10-bit input, picture 1 takes 9216 bytes and
  // leaves 4608 for picture 2, which gives the numbers in the message.
  cases.insert(
      cases.end(),
      {
          // 10-bit input takes two bytes a sample.
          {{"-i", three, "-o", a, "--pix", "yuv420p10le"}, 3, {"picture 2 is cut short: 4608 of 9216"}},
          // Options and values: refused before anything is read or written.
          {{"-i", three, "-o", kept, "-t", "99"}, 2, {"option '-t': \"99\" is not one of 0 baseline"}},
          {{"-i", three, "-o", kept, "--perf", "99"}, 2, {"option '--perf': \"99\" is not one of 0 fastest"}},
          {{"-i", three, "-o", kept, "-r", "-25"}, 2, {"option '-r': \"-25\""}},
          {{"-i", three, "-o", kept, "-r", "25/0"}, 2, {"option '-r': \"25/0\""}},
          {{"-i", three, "-o", kept, "-n", "0"}, 2, {"option '-n': \"0\" is out of range"}},
          {{"-i", three, "-o", kept, "-w", "65"}, 2, {"the picture size 65x48 is not even"}},
          {{"-i", three, "-o", kept, "-w", "abc"}, 2, {"option '-w': \"abc\" is not a whole number"}},
          {{"-i", three, "-o", kept, "quant_pI=abc"}, 2, {"field quant_pI: \"abc\" is not a whole number"}},
          {{"-i", three, "-o", kept, "quant_pI=1.5"}, 2, {"field quant_pI: \"1.5\" is not a whole number"}},
          {{"-i", three, "-o", kept, "frame_rate=fast"}, 2, {"field frame_rate: \"fast\" is not a number"}},
          {{"-i", three, "-o", kept, "no_such_field=1"}, 2, {"unknown field \"no_such_field\""}},
          {{"-i", three, "-o", kept, "--bogus"}, 2, {"unknown option '--bogus'", "usage: avc_encode"}},
          {{"-o", kept}, 2, {"-i"}},
          {{"-i", three, "-o", kept, "--pix", "rgb"}, 2, {"option '--pix': \"rgb\" is not one of"}},
          {{"-i", three, "-o", kept, "--pix", "yuv422p10le", "--recon", a},
           2,
           {"--recon takes yuv420p or yuv422p input: the engine's preview is 8-bit 4:2:0 or 4:2:2"}},
          {{"-i", three, "-o", kept, "--pix", "yuv422p", "--recon", a},
           2,
           {"--recon of yuv422p input takes 4:2:2 coding (chroma_format=3)"}},
          // An H.264 input: raw pictures are no stream; pass-through and --recon, -n, --pass take no
          // pictures or only raw ones.
          {{"-i", three, "-o", a, "--pix", "h264"},
           3,
           {"does not begin with an H.264 start code",
            "'" + three + "': the AVC engine refused the H.264 stream"}},
          {{"-i", three, "-o", a, "--pix", "h264", "--passthrough"},
           3,
           {"does not begin with an H.264 start code"}},
          {{"-i", three, "-o", kept, "--passthrough"},
           2,
           {"--passthrough takes an H.264 input (--pix h264)"}},
          {{"-i", three, "-o", kept, "--pix", "h264", "--recon", a}, 2, {"--recon takes raw pictures"}},
          {{"-i", three, "-o", kept, "--pix", "h264", "-n", "2"}, 2, {"-n takes raw pictures"}},
          // Host access units go with raw pictures and must be a stream.
          {{"-i", three, "-o", kept, "--pix", "h264", "--host-units", three},
           2,
           {"--host-units goes with raw pictures, not an H.264 input"}},
          {{"-i", three, "-o", a, "--host-units", three},
           3,
           {"'" + three + "'", "it does not begin with a start code"}},
          // The engine's own refusal, with its reason.
          {{"-i", three, "-o", kept, "-t", "baseline", "entropy_coding_mode=1"},
           1,
           {"'Baseline' profile,'entropy_coding_mode' must be 0", "the AVC engine refused the settings"}},
          // I420 pictures do not go into a sequence of another sample format; the message names it.
          {{"-i", three, "-o", kept, "-t", "high", "profile_id=5", "chroma_format=3"},
           1,
           {"failed to convert I420 to 8bit 4:2:2"}},
          {{"-i", three, "-o", kept, "-t", "high", "profile_id=5", "chroma_format=3", "bit_depth_luma=10",
            "bit_depth_chroma=10"},
           1,
           {"failed to convert I420 to 10bit 4:2:2"}},
          {{"-i", three, "-o", kept, "-t", "high", "profile_id=6", "chroma_format=4", "interlace_mode=0"},
           1,
           {"failed to convert I420 to 8bit 4:4:4"}},
          // A rate the type's rules do not take is refused, not replaced by one they do.
          {{"-i", three, "-o", kept, "-w", "1280", "-h", "720", "-t", "bd-hd", "-r", "30"},
           1,
           {"C308:",
            "-r 30/1: the video type bd-hd does not take 30.000 frames per second at 1280x720 (it would "
            "code 24.000)"}},
          {{"-i", three, "-o", kept, "-w", "320", "-h", "240", "-t", "psp", "-r", "50"},
           1,
           {"C106:", "the video type psp does not take 50.000 frames per second at 320x240"}},
      });
  ExpectFailures(cases, "Encoding Done");
}

// The tool writes its own reconstruction beside the stream, and ffmpeg decodes the stream
// independently. H.264 decoding is defined exactly, so the two must agree byte for byte and no
// tolerance is needed.
TEST_F(AvcEncode, StreamDecodesToTheReconstructionWithoutErrorsOnADefaultRun) {
  if (!suite_test::have_program("ffmpeg")) GTEST_SKIP() << "ffmpeg not installed";
  const std::string clip = in_ + "/clip.yuv";
  ASSERT_EQ(
      suite_test::run_command("ffmpeg -nostdin -v error -f lavfi -i testsrc2=size=64x48:rate=25 -frames:v 6 "
                              "-pix_fmt yuv420p -f rawvideo -y " +
                              clip),
      0);
  struct Case {
    std::vector<std::string> args;
    // The number of pictures that must come out. It is 4 where -n 4 ends the job before the end of
    // the six-picture clip.
    size_t pictures;
  } cases[] = {
      {{}, 6},
      {{"-t", "main", "--perf", "best", "-r", "25"}, 6},
      {{"-t", "10", "--pal", "-n", "4", "quant_pI=30", "quant_pP=32"}, 4},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"-i", clip, "-o", out_ + "/a.264", "--recon", out_ + "/a.yuv"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    std::string line;
    for (const auto& arg : c.args) line += arg + " ";
    const auto run = encode(args);
    ASSERT_EQ(run.code(), 0) << line << "\n" << run.err;
    // Repairs the engine makes to its own presets are not the user's errors.
    EXPECT_EQ(run.out.find("Error"), std::string::npos) << line << "\n" << run.out;
    EXPECT_EQ(run.err.find("error"), std::string::npos) << line << "\n" << run.err;
    const auto rec = suite_test::read_bytes(out_ + "/a.yuv");
    // The size is checked against the expected count, not just against the decoder's output: if
    // the encoder dropped a picture, the reconstruction and the decoded stream could still be
    // equal. Six pictures make 6 * 4608 = 27648 bytes.
    EXPECT_EQ(rec.size(), c.pictures * kPicture) << line;
    std::string log;
    ASSERT_EQ(suite_test::run_command("ffmpeg -nostdin -v error -threads 1 -f h264 -i " + out_ +
                                          "/a.264 -f rawvideo -pix_fmt yuv420p -y " + out_ + "/dec.yuv 2>&1",
                                      &log),
              0)
        << line << log;
    // Comparing inside EXPECT_TRUE keeps the picture bytes out of the failure message, where
    // EXPECT_EQ would print them.
    EXPECT_TRUE(suite_test::read_bytes(out_ + "/dec.yuv") == rec) << line;
    // The run without extra arguments is the one that shows the defaults, so the profile, the
    // scan, the picture types and the entropy coder are looked up for that case alone.
    if (c.args.empty()) {
      // The default type is one to start from: progressive High profile, B pictures, CABAC.
      std::string probe;
      ASSERT_EQ(
          suite_test::run_command("ffprobe -v error -show_entries stream=profile,field_order:frame=pict_type "
                                  "-of compact " +
                                      out_ + "/a.264 2>&1",
                                  &probe),
          0)
          << probe;
      EXPECT_NE(probe.find("profile=High|field_order=progressive"), std::string::npos) << probe;
      EXPECT_NE(probe.find("pict_type=B"), std::string::npos) << probe;
      ASSERT_EQ(suite_test::run_command("ffmpeg -nostdin -hide_banner -i " + out_ +
                                            "/a.264 -c copy -bsf:v trace_headers -f null - 2>&1",
                                        &probe),
                0);
      const size_t flag = probe.find("entropy_coding_mode_flag");
      ASSERT_NE(flag, std::string::npos) << probe.substr(0, 4000);
      // trace_headers ends each field's row with "= value". The row is cut at its newline so that
      // the last three characters belong to this flag; "= 1" means CABAC, "= 0" would be CAVLC.
      const std::string row = probe.substr(flag, probe.find('\n', flag) - flag);
      EXPECT_EQ(row.substr(row.size() - 3), "= 1") << row;
    }
    // The whole folder is compared, so a temporary file left behind by the tool fails the test as
    // well as a missing output does.
    EXPECT_EQ(list_folder(out_), (std::vector<std::string>{"a.264", "a.yuv", "dec.yuv", "kept.264"})) << line;
    // The decoded file is removed so that the next case cannot be compared with this one's
    // pictures. The stream and the reconstruction stay and are written over.
    std::remove((out_ + "/dec.yuv").c_str());
  }
}

// Noise at QP 0 to 4 outgrows the macroblock bit limit: with I_PCM allowed those macroblocks are
// I_PCM (libavcodec's macroblock map marks them 'P') in I, P and B pictures, with CAVLC and CABAC,
// and the stream decodes to the reconstruction.
TEST_F(AvcEncode, MacroblocksOverTheBitLimitAreCodedAsPcm) {
  if (!suite_test::have_program("ffmpeg")) GTEST_SKIP() << "ffmpeg not installed";
  // Noise in every third 16x16 block (moving on a picture), a gradient between.
  std::string pictures;
  // A fixed seed gives the same clip on every run. The unsigned multiplication wraps modulo 2^32,
  // which is well defined. The samples use the top byte of g, as the low bits of such a generator
  // repeat after short periods.
  uint32_t g = 12345;
  for (int n = 0; n < 5; ++n)
    for (int plane = 0; plane < 3; ++plane) {
      // sub turns chroma coordinates into luma ones, so that noise fills the same macroblock in
      // all three planes: chroma x = 8 gives 8 * 2 / 16 = 1, the same block column as luma x = 16.
      const int w = plane ? 32 : 64, h = plane ? 24 : 48, sub = plane ? 2 : 1;
      for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
          g = g * 1664525u + 1013904223u;
          // The picture is 4 by 3 blocks. For n = 0 the blocks whose column and row add up to 0 or
          // 3 are noise, which is 4 of the 12; for n = 1 the sums are 2 and 5, again 4 blocks. No
          // picture is without noise, whatever type the encoder gives it.
          const bool noise = (x * sub / 16 + y * sub / 16 + n) % 3 == 0;
          // The gradient stays smooth because the remainder never wraps: the largest sum is 63 + 8
          // + 47 = 118, so its samples lie between 40 and 158 and cost few bits beside the noise.
          pictures += char(noise ? (g >> 24) : 40 + (x * sub + 2 * n + y) % 150);
        }
    }
  const std::string clip = in_ + "/noise.yuv";
  ASSERT_TRUE(write_file(clip, pictures));
  // Both entropy coders are needed because I_PCM is carried differently: with CABAC the arithmetic
  // decoder has to be started afresh after the raw samples, while CAVLC just goes on reading bits.
  for (const char* entropy : {"entropy_coding_mode=0", "entropy_coding_mode=1"}) {
    const auto run = encode({"-i", clip, "-o", out_ + "/a.264", "--recon", out_ + "/a.yuv", "quant_pI=0",
                             "quant_pP=2", "quant_pB=4", "bit_rate_mode=1", "enable_intra_pcm=1",
                             "enable_inter_pcm=1", "adaptive_b_frames=0", entropy});
    ASSERT_EQ(run.code(), 0) << entropy << "\n" << run.err;
    const auto rec = suite_test::read_bytes(out_ + "/a.yuv");
    EXPECT_EQ(rec.size(), 5 * kPicture) << entropy;
    std::string log;
    // With -xerror ffmpeg fails on an error in the stream instead of carrying on, so a badly
    // placed I_PCM macroblock shows up in the exit status too.
    ASSERT_EQ(suite_test::run_command("ffmpeg -nostdin -v error -xerror -threads 1 -f h264 -i " + out_ +
                                          "/a.264 -f rawvideo -pix_fmt yuv420p -y " + out_ + "/dec.yuv 2>&1",
                                      &log),
              0)
        << entropy << log;
    EXPECT_TRUE(suite_test::read_bytes(out_ + "/dec.yuv") == rec) << entropy;
    std::string map;
    // The exit status is not looked at here. If the map is missing, types stays empty and the
    // comparison with "BIP" fails anyway.
    suite_test::run_command(
        "ffmpeg -nostdin -hide_banner -threads 1 -debug mb_type -i " + out_ + "/a.264 -f null - 2>&1", &map);
    // Per picture type, whether a row of its map holds an I_PCM macroblock.
    std::string types;
    // Zero means that no picture has been announced yet; lines before the first "New frame" mark
    // are then not read as map rows.
    char type = 0;
    for (size_t at = 0; at < map.size();) {
      // The last line may lack a newline. find() then returns npos, min() turns that into the end
      // of the text, and at = eol + 1 ends the loop.
      const size_t eol = std::min(map.find('\n', at), map.size());
      const std::string line = map.substr(at, eol - at);
      const std::string mark = "New frame, type: ";
      // The type letter directly follows the mark and holds for all rows until the next mark.
      if (line.find(mark) != std::string::npos) type = line[line.find(mark) + mark.size()];
      const size_t cells = line.find("] ");
      // A map row is told from other log lines by a double space somewhere after the "] " of its
      // prefix. Cells are three characters wide with the macroblock type first, so with "] " at
      // position 20 the letters read are at 22, 25, 28 and so on.
      if (type && cells != std::string::npos && line.find("  ", cells) != std::string::npos)
        for (size_t i = cells + 2; i < line.size(); i += 3)
          if (line[i] == 'P' && types.find(type) == std::string::npos) types += type;
      at = eol + 1;
    }
    // The letters were added in the order the pictures appeared, each at most once. Sorting makes
    // the result independent of the coding order, and "BIP" then says that all three picture types
    // held an I_PCM macroblock.
    std::sort(types.begin(), types.end());
    EXPECT_EQ(types, "BIP") << entropy;
    // All three outputs go before the second entropy mode runs, so its checks cannot read files of
    // the first.
    std::remove((out_ + "/a.264").c_str());
    std::remove((out_ + "/a.yuv").c_str());
    std::remove((out_ + "/dec.yuv").c_str());
  }
}

// A type at its own size and rate codes without a word: the PSP 480x270 type codes frames only.
TEST_F(AvcEncode, PresetAtItsOwnSizeCodes) {
  if (!suite_test::have_program("ffmpeg")) GTEST_SKIP() << "ffmpeg not installed";
  const std::string clip = in_ + "/psp.yuv";
  ASSERT_EQ(suite_test::run_command(
                "ffmpeg -nostdin -v error -f lavfi -i testsrc2=size=480x270:rate=30 -frames:v 3 "
                "-pix_fmt yuv420p -f rawvideo -y " +
                clip),
            0);
  // This calls run_tool directly with a complete command line, because encode() works with the
  // 64x48 size of the other tests.
  const auto run = run_tool({kTool, "-i", clip, "-w", "480", "-h", "270", "-t", "psp-480", "-o",
                             out_ + "/a.264", "--recon", out_ + "/a.yuv"});
  ASSERT_EQ(run.code(), 0) << run.err;
  EXPECT_EQ(run.err.find("error"), std::string::npos) << run.err;
  std::string log;
  ASSERT_EQ(suite_test::run_command("ffmpeg -nostdin -v error -threads 1 -f h264 -i " + out_ +
                                        "/a.264 -f rawvideo -pix_fmt yuv420p -y " + out_ + "/dec.yuv 2>&1",
                                    &log),
            0)
      << log;
  const auto rec = suite_test::read_bytes(out_ + "/a.yuv");
  // H.264 codes whole macroblock rows, so 270 lines are coded as 272. The expected 3 * 480 * 270 *
  // 3 / 2 = 583200 bytes therefore also check that the reconstruction is cropped to the size asked
  // for.
  EXPECT_EQ(rec.size(), size_t(3 * 480 * 270 * 3 / 2));
  EXPECT_TRUE(suite_test::read_bytes(out_ + "/dec.yuv") == rec);
}

// 10-bit planar input coded in the intra classes: Class 50 in 4:2:0, Class 100 in 4:2:2; every
// access unit has the class's size (the first also its parameter-set areas), and the stream
// decodes to 10-bit pictures of the input's format close to the input.
// Without -t the stream is made for a file: an I picture every ten seconds at most (300 pictures
// at most), where the type itself, chosen by name, keeps its 33 and a field the user sets wins.
TEST_F(AvcEncode, WithoutATypeAnIPictureComesEveryTenSecondsAtMost) {
  const std::string three = in_ + "/three.yuv", cfg = out_ + "/a.cfg";
  struct Case {
    std::vector<std::string> args;
    // The expected MaxIntraPeriod. Without -t it is ten seconds of pictures, rounded and held to
    // 300: 24000/1001 * 10 = 239.76 gives 240, 60 * 10 = 600 is cut to 300, and 1/10 * 10 gives 1.
    // The last two cases show that a named type and a field set by hand override the rule.
    int period;
  } cases[] = {
      {{}, 300},  // the type's 29.97 pictures a second
      {{"-r", "25/1"}, 250},
      {{"-r", "24000/1001"}, 240},
      {{"-r", "60/1"}, 300},
      {{"-r", "1/10"}, 1},
      {{"-r", "25/1", "-t", "hdv-hd1"}, 33},
      {{"-r", "25/1", "idr_interval=50"}, 50},
  };
  for (const Case& c : cases) {
    // The written configuration file shows the period the encoder settled on. That way three
    // pictures are enough to test periods of up to 300.
    std::vector<std::string> args = {"-q", "-i", three, "-o", out_ + "/a.264", "--write-config", cfg};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const auto run = encode(args);
    ASSERT_EQ(run.code(), 0) << c.period << "\n" << run.err;
    const std::string text = suite_test::read_file(cfg);
    const size_t at = text.find("MaxIntraPeriod");
    ASSERT_NE(at, std::string::npos) << text;
    const std::string row = text.substr(at, text.find('\n', at) - at);
    // Everything after "= " up to the end of the row must equal the number, so a period of 330
    // would not pass for 33.
    EXPECT_EQ(row.substr(row.find('=') + 2), std::to_string(c.period)) << row;
    if (c.period == 1) {
      std::string probe;
      ASSERT_EQ(
          suite_test::run_command(
              "ffprobe -v error -show_entries frame=pict_type -of csv=p=0 " + out_ + "/a.264 2>&1", &probe),
          0)
          << probe;
      EXPECT_EQ(probe, "I\nI\nI\n");
    }
  }
}

// Each case makes two 10-bit pictures with ffmpeg, codes them with an intra class and checks the
// stream twice: its exact byte count, and the distance of the decoded pictures from the input. No
// reconstruction is written here, so the comparison is with the source and needs a tolerance.
TEST_F(AvcEncode, TenBitPlanarInputInTheIntraClasses) {
  if (!suite_test::have_program("ffmpeg")) GTEST_SKIP() << "ffmpeg not installed";
  struct Case {
    const char* type;
    const char* pix;
    const char* size;
    const char* rate;
    // The bytes each access unit must occupy, whatever its content. For intra-50 that is 111104 +
    // 5120 = 116224.
    size_t unit;  // the class's picture size and header allowance
  } cases[] = {
      {"intra-50", "yuv420p10le", "960x720", "60000/1001", 111104 + 5120},
      {"intra-100", "yuv422p10le", "960x720", "60000/1001", 230912 + 5120},
      // A 1080-line format (coded as 1088 lines, cropped) with the larger SEI section.
      {"intra-100", "yuv422p10le", "1920x1080", "25", 559104 + 9216},
  };
  for (const Case& c : cases) {
    const std::string size = c.size;
    const std::string w = size.substr(0, size.find('x')), h = size.substr(size.find('x') + 1);
    const std::string clip = in_ + "/clip10.yuv", a = out_ + "/a.264", dec = out_ + "/dec.yuv";
    ASSERT_EQ(suite_test::run_command(std::string("ffmpeg -nostdin -v error -f lavfi -i "
                                                  "testsrc2=size=") +
                                      size + ":rate=" + c.rate + " -frames:v 2 -pix_fmt " + c.pix +
                                      " -f rawvideo -y " + clip),
              0);
    const auto run = run_tool(
        {kTool, "-w", w, "-h", h, "-r", c.rate, "-t", c.type, "--pix", c.pix, "-q", "-i", clip, "-o", a});
    ASSERT_EQ(run.code(), 0) << c.type << " " << size << "\n" << run.err;
    // The 512 bytes on top are the parameter-set areas, which only the first access unit has. Two
    // intra-50 pictures give 2 * 116224 + 512 = 232960 bytes; a unit that is not filled up to its
    // size fails here.
    EXPECT_EQ(suite_test::read_bytes(a).size(), 2 * c.unit + 512) << c.type << " " << size;
    std::string log;
    ASSERT_EQ(suite_test::run_command("ffmpeg -nostdin -v error -threads 1 -f h264 -i " + a +
                                          " -f rawvideo -pix_fmt " + c.pix + " -y " + dec + " 2>&1",
                                      &log),
              0)
        << c.type << " " << size << log;
    // ffmpeg can report damage, hide it and still exit with 0, so its error output has to be empty
    // as well.
    EXPECT_EQ(log, "") << c.type << " " << size;
    const auto in = suite_test::read_bytes(clip), out = suite_test::read_bytes(dec);
    // This has to stop the test on a mismatch, since the loop below indexes both buffers by the
    // size of the input.
    ASSERT_EQ(out.size(), in.size()) << c.type << " " << size;
    double sse = 0;
    for (size_t i = 0; i + 1 < in.size(); i += 2) {
      // Samples are 16-bit little-endian, low byte first: bytes 0xFF 0x03 give 255 | 3 << 8 =
      // 1023, the largest 10-bit value.
      const double d = double(in[i] | in[i + 1] << 8) - double(out[i] | out[i + 1] << 8);
      sse += d * d;
    }
    const double samples = double(in.size() / 2);
    // Peak signal-to-noise ratio over all planes together. Above 34 dB the mean squared error is
    // below about 417, or roughly 20 steps out of 1023. An identical decode has sse = 0, and max()
    // then keeps the division valid.
    EXPECT_GT(10 * std::log10(samples * 1023.0 * 1023.0 / std::max(sse, 1.0)), 34.0) << c.type << " " << size;
    std::remove(a.c_str());
    std::remove(dec.c_str());
  }
}

// 8-bit 4:2:2 input coded as High 4:2:2 decodes exactly to the I422 reconstruction: progressive,
// field pictures and macroblock-adaptive frames, CAVLC and CABAC, with and without B pictures, one
// thread and eight (with four slices).
TEST_F(AvcEncode, EightBitFourTwoTwoDecodesToTheReconstruction) {
  if (!suite_test::have_program("ffmpeg")) GTEST_SKIP() << "ffmpeg not installed";
  // These three repeat the size and the frame count written in the ffmpeg command below and must
  // be changed together with it: the tool's arguments and the expected size of the reconstruction
  // come from here.
  const int W = 176, H = 144, frames = 8;
  const std::string clip = in_ + "/clip422.yuv", a = out_ + "/a.264", rec = out_ + "/a.yuv",
                    dec = out_ + "/dec.yuv";
  // Moving content, interlaced by weaving fields of successive pictures.
  ASSERT_EQ(suite_test::run_command("ffmpeg -nostdin -v error -f lavfi -i testsrc2=size=176x144:rate=50 -vf "
                                    "interlace=scan=tff -frames:v 8 -pix_fmt yuv422p -f rawvideo -y " +
                                    clip),
            0);
  const std::vector<std::string> base = {"profile_id=5", "chroma_format=3", "idr_interval=12"};
  // reordering_delay goes with use_b_slices: 3 where B pictures are allowed, 1 in the list without
  // them.
  const std::vector<std::string> b2 = {"use_b_slices=1", "reordering_delay=3"};
  const std::vector<std::string> p_only = {"use_b_slices=0", "reordering_delay=1"};
  const std::vector<std::string> t8 = {"num_threads=8", "slice_arg=4"};
  const std::vector<std::string> t1 = {"num_threads=1", "slice_arg=1"};
  const std::vector<std::string> fields = {"interlace_mode=1", "frame_mbs_mode=1"};
  const std::vector<std::string> mbaff = {"interlace_mode=2", "frame_mbs_mode=1"};
  // An empty list for progressive cases, so the loop that joins the argument lists needs no
  // special case.
  const std::vector<std::string> none;
  // Eight of the 24 possible combinations are run. They are chosen so that each of the three scans
  // meets both entropy coders, streams with and without B pictures, and both thread settings; keep
  // that in mind when replacing a case.
  struct Case {
    const char* name;
    int cabac;
    // The cases point to the lists above instead of holding copies, so those lists have to live as
    // long as the table.
    const std::vector<std::string>* gop;
    const std::vector<std::string>* threads;
    const std::vector<std::string>* scan;
  } cases[] = {
      {"progressive cavlc p", 0, &p_only, &t1, &none}, {"progressive cabac b", 1, &b2, &t8, &none},
      {"progressive cavlc b", 0, &b2, &t1, &none},     {"fields cabac p", 1, &p_only, &t8, &fields},
      {"fields cavlc b", 0, &b2, &t1, &fields},        {"mbaff cavlc p", 0, &p_only, &t8, &mbaff},
      {"mbaff cabac b", 1, &b2, &t1, &mbaff},          {"mbaff cabac b threads", 1, &b2, &t8, &mbaff},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = {kTool,
                                     "-w",
                                     std::to_string(W),
                                     "-h",
                                     std::to_string(H),
                                     "--pix",
                                     "yuv422p",
                                     "-q",
                                     "-i",
                                     clip,
                                     "-o",
                                     a,
                                     "--recon",
                                     rec,
                                     "-t",
                                     "high"};
    for (const auto* part : {&base, c.gop, c.threads, c.scan})
      args.insert(args.end(), part->begin(), part->end());
    args.push_back("entropy_coding_mode=" + std::to_string(c.cabac));
    const auto run = run_tool(args);
    ASSERT_EQ(run.code(), 0) << run.err;
    std::string log;
    ASSERT_EQ(suite_test::run_command("ffmpeg -nostdin -v error -threads 1 -f h264 -i " + a +
                                          " -f rawvideo -pix_fmt yuv422p -y " + dec + " 2>&1",
                                      &log),
              0)
        << log;
    EXPECT_EQ(log, "");
    const auto r = suite_test::read_bytes(rec), d = suite_test::read_bytes(dec);
    // 4:2:2 has two bytes a pixel, one luma and one for the two half-width chroma planes together:
    // 176 * 144 * 2 * 8 = 405504.
    EXPECT_EQ(r.size(), size_t(W) * H * 2 * frames);
    EXPECT_TRUE(r == d) << "decoded otherwise than reconstructed";
    std::string probe;
    suite_test::run_command(
        "ffprobe -v error -select_streams v:0 -show_entries stream=pix_fmt,profile -of flat " + a, &probe);
    // A stream coded in another profile could still match its own reconstruction, so the profile
    // is checked by itself. The closing quotes make the match exact: yuv422p10le does not pass for
    // yuv422p.
    EXPECT_NE(probe.find("profile=\"High 4:2:2\""), std::string::npos) << probe;
    EXPECT_NE(probe.find("pix_fmt=\"yuv422p\""), std::string::npos) << probe;
  }
}

// 4:4:4 and grey input coded as High 4:4:4 Predictive and monochrome streams, 8 and 10 bits, with
// CAVLC and CABAC, P and B pictures: ffprobe names the profile and the pixel format, and the
// stream decodes close to the input.
TEST_F(AvcEncode, FourFourFourAndGreyInput) {
  if (!suite_test::have_program("ffmpeg") || !suite_test::have_program("ffprobe"))
    GTEST_SKIP() << "ffmpeg missing";
  struct Case {
    const char* pix;
    std::vector<std::string> fields;
    const char* profile;
    // Names are separated by spaces. Grey streams list two, since a monochrome stream may be
    // reported as grey or as 4:2:0.
    const char* probed;   // pixel formats ffprobe may name
    const char* decoded;  // the decoder's own format, whose first plane is compared
  } cases[] = {
      {"yuv444p",
       {"profile_id=6", "chroma_format=4", "entropy_coding_mode=1"},
       "High 4:4:4 Predictive",
       "yuv444p",
       "yuv444p"},
      {"yuv444p10le",
       {"profile_id=6", "chroma_format=4", "bit_depth_luma=10", "bit_depth_chroma=10",
        "entropy_coding_mode=0"},
       "High 4:4:4 Predictive",
       "yuv444p10le",
       "yuv444p10le"},
      // libavcodec gives monochrome pictures grey 4:2:0 chroma unless asked for grey output.
      {"gray",
       {"profile_id=3", "chroma_format=1", "entropy_coding_mode=0"},
       "High",
       "gray yuv420p",
       "yuv420p"},
      {"gray10le",
       {"profile_id=4", "chroma_format=1", "bit_depth_luma=10", "bit_depth_chroma=10",
        "entropy_coding_mode=1"},
       "High 10",
       "gray10le yuv420p10le",
       "yuv420p10le"},
  };
  for (const Case& c : cases) {
    const std::string pix = c.pix;
    // The "10le" ending decides how the samples are read further down: two bytes each and a peak
    // of 1023, instead of one byte and 255.
    const bool deep = pix.find("10le") != std::string::npos;
    const std::string clip = in_ + "/clip.yuv", a = out_ + "/a.264", dec = out_ + "/dec.yuv";
    ASSERT_EQ(suite_test::run_command("ffmpeg -nostdin -v error -f lavfi -i testsrc2=size=176x144:rate=25 "
                                      "-frames:v 6 -pix_fmt " +
                                      pix + " -f rawvideo -y " + clip),
              0);
    std::vector<std::string> args = {kTool,
                                     "-w",
                                     "176",
                                     "-h",
                                     "144",
                                     "--pix",
                                     pix,
                                     "-q",
                                     "-i",
                                     clip,
                                     "-o",
                                     a,
                                     "reordering_delay=3",
                                     "use_b_slices=1"};
    args.insert(args.end(), c.fields.begin(), c.fields.end());
    const auto run = run_tool(args);
    ASSERT_EQ(run.code(), 0) << pix << "\n" << run.err;
    std::string probe;
    suite_test::run_command(
        "ffprobe -v error -select_streams v:0 -show_entries stream=pix_fmt,profile -of flat " + a, &probe);
    EXPECT_NE(probe.find(std::string("profile=\"") + c.profile + "\""), std::string::npos)
        << pix << " " << probe;
    // Takes the text between the quotes after pix_fmt=. The 9 is the length of pix_fmt=" with its
    // opening quote.
    const std::string fmt =
        probe.substr(probe.find("pix_fmt=\"") + 9,
                     probe.find("\"", probe.find("pix_fmt=\"") + 9) - probe.find("pix_fmt=\"") - 9);
    // Spaces around both the list and the name make this a match of whole names. Without them
    // "gray" would be found inside "gray10le".
    EXPECT_NE((std::string(" ") + c.probed + " ").find(" " + fmt + " "), std::string::npos)
        << pix << " " << probe;
    std::string log;
    ASSERT_EQ(suite_test::run_command("ffmpeg -nostdin -v error -threads 1 -f h264 -i " + a +
                                          " -f rawvideo -pix_fmt " + c.decoded + " -y " + dec + " 2>&1",
                                      &log),
              0)
        << pix << log;
    EXPECT_EQ(log, "") << pix;
    const auto in = suite_test::read_bytes(clip), out = suite_test::read_bytes(dec);
    // Grey input against the decoded pictures' luma.
    const size_t step = deep ? 2 : 1, luma = size_t(176 * 144) * step, frames = 6;
    // Grey input has luma only, but the decoder writes 4:2:0 pictures, so the two frame sizes
    // differ: 25344 bytes in and 38016 out at 8 bits. For 4:4:4 both are 76032. These strides keep
    // frame f aligned in both buffers.
    const size_t in_frame = in.size() / frames,
                 out_frame = pix.rfind("gray", 0) == 0 ? luma * 3 / 2 : in_frame;
    ASSERT_EQ(out.size(), out_frame * frames) << pix;
    double sse = 0;
    // The inner loop covers the input's bytes only. For 4:4:4 that is all three planes; for grey
    // it is the luma, and the decoder's filler chroma is passed over.
    for (size_t f = 0; f < frames; ++f)
      for (size_t i = 0; i < in_frame; i += step) {
        const uint8_t *p = &in[f * in_frame + i], *q = &out[f * out_frame + i];
        // The second byte is read only for 10-bit samples, where i advances by two and p[1] and
        // q[1] belong to the same sample.
        const double d = deep ? double(p[0] | p[1] << 8) - double(q[0] | q[1] << 8) : double(p[0]) - q[0];
        sse += d * d;
      }
    const double peak = deep ? 1023.0 : 255.0;
    // The same 34 dB limit as for the intra classes, with the peak of the sample depth. in.size()
    // / step is the number of samples compared, and max() guards against an error of zero.
    EXPECT_GT(10 * std::log10(double(in.size() / step) * peak * peak / std::max(sse, 1.0)), 34.0) << pix;
    std::remove(a.c_str());
    std::remove(dec.c_str());
    std::remove(clip.c_str());
  }
}

TEST_F(AvcEncode, InterruptedJobLeavesNoPartialStream) {
  cli_testing::RunOptions options;
  options.interrupt = SIGINT;
  options.interrupt_when = " fps";  // the progress line, a second into the job
  // /dev/zero never ends and no -n is given, so the job cannot finish before the signal arrives.
  const auto run = encode({"-i", "/dev/zero", "-o", out_ + "/a.264", "--recon", out_ + "/a.yuv"}, options);
  // The tool has to clean up and then still end by the signal, so that whatever started it can
  // tell an interruption from an ordinary failure.
  EXPECT_EQ(run.signal, SIGINT) << run.err;
  EXPECT_NE(run.err.find("avc_encode: interrupted; removed"), std::string::npos) << run.err;
  // Both the stream and the reconstruction must be gone, while the file that was there before the
  // job stays.
  EXPECT_EQ(list_folder(out_), std::vector<std::string>{"kept.264"});
  // With -q there is no progress line.
  const auto quiet = encode({"-q", "-i", in_ + "/three.yuv", "-o", out_ + "/b.264"});
  // The quiet job must succeed with nothing at all on standard error, which is stricter than the
  // absence of a progress line.
  EXPECT_EQ(quiet.code(), 0) << quiet.err;
  EXPECT_EQ(quiet.err, "");
}

// Help needs neither input nor output, goes to standard output and exits with 0. Only the presence
// of each text is checked, so layout and order may change, but renaming an option, a type or a
// field listed here fails the test.
TEST_F(AvcEncode, HelpListsOptionsVideoTypesLevelsAndFields) {
  const auto run = run_tool({kTool, "--help"});
  ASSERT_EQ(run.code(), 0) << run.err;
  for (const char* text : {"usage: avc_encode",
                           "-i IN.yuv",
                           "-w W",
                           "-h H",
                           "-o OUT.264",
                           "--recon REC.yuv",
                           "--pix FORMAT",
                           "Input sample formats:",
                           "yuv422p10le",
                           "-r NUM/DEN",
                           "-n FRAMES",
                           "-t TYPE",
                           "--perf LEVEL",
                           "--pal",
                           "-q, --quiet",
                           "FIELD=VALUE",
                           "Video types:",
                           "default hdv-hd1: progressive High profile",
                           "baseline",
                           "intra-100",
                           "Performance levels:",
                           "fastest",
                           "Fields:",
                           "quant_pI",
                           "frame_rate",
                           "double",
                           "intra_y_8x8_scaling_list",
                           "uint8[64]",
                           "Exit status:"})
    EXPECT_NE(run.out.find(text), std::string::npos) << text;
}

}  // namespace

// Two passes through a statistics file the user names: the analysis pass writes it whole (the
// file format of the engine's statistics), the encoding pass reads it and leaves it; a damaged
// file is refused with the engine's reason and no stream, a missing one names the file.
TEST_F(AvcEncode, TwoPassesThroughAStatisticsFile) {
  // Twenty pictures of a computed pattern, so this test needs no ffmpeg. Each picture adds 3 to
  // every byte of the one before, modulo 256: byte 64 of picture 1 is 448 + 1 + 3 = 452, stored as
  // 196.
  std::string pictures;
  for (int n = 0; n < 20; ++n)
    for (size_t i = 0; i < kPicture; ++i) pictures += char((i * 7 + i / 64 + size_t(n) * 3) & 0xff);
  const std::string clip = in_ + "/clip.yuv", stats = out_ + "/pass.stats", a = out_ + "/a.264";
  ASSERT_TRUE(write_file(clip, pictures));
  const std::vector<std::string> rate = {"-t",
                                         "5",
                                         "entropy_coding_mode=0",
                                         "interlace_mode=0",
                                         "bit_rate_mode=2",
                                         "hrd_maintain=0",
                                         "bit_rate=200000"};
  // Adds the shared rate settings to a copy of the arguments, so that both passes run with the
  // same ones and differ only in what a call lists.
  auto with = [&](std::vector<std::string> args) {
    args.insert(args.end(), rate.begin(), rate.end());
    return args;
  };
  auto first = encode(with({"-i", clip, "-o", a, "--pass", "1", "--stats", stats}));
  ASSERT_EQ(first.code(), 0) << first.err;
  const std::string st = suite_test::read_file(stats);
  // An 8-byte header and one 68-byte record for each picture: 8 + 68 * 20 = 1368. The test stops
  // here on a mismatch because the cut made further down subtracts from this size.
  ASSERT_EQ(st.size(), 8u + 68u * 20u);
  EXPECT_EQ(st.substr(0, 4), "AVCS");
  // The analysis pass writes a stream as well as the statistics, and nothing else.
  EXPECT_EQ(list_folder(out_), (std::vector<std::string>{"a.264", "kept.264", "pass.stats"}));

  auto second = encode(with({"-i", clip, "-o", out_ + "/b.264", "--pass", "2", "--stats", stats}));
  ASSERT_EQ(second.code(), 0) << second.err;
  EXPECT_NE(second.out.find("encoder pass"), std::string::npos) << second.out;
  // The encoding pass must leave the statistics in place; the unchanged size shows that it neither
  // removed nor shortened them.
  EXPECT_EQ(suite_test::read_file(stats).size(), st.size());

  // Cutting 10 bytes leaves 1358: the header, 19 whole records and 58 bytes of the twentieth. A
  // cut of 68 bytes would end between two records and not give the damage this case is about.
  ASSERT_TRUE(write_file(stats, st.substr(0, st.size() - 10)));
  auto damaged = encode(with({"-i", clip, "-o", out_ + "/c.264", "--pass", "2", "--stats", stats}));
  EXPECT_EQ(damaged.code(), 1) << damaged.err;
  EXPECT_NE(damaged.err.find("the multipass statistics are refused: the statistics end inside a record"),
            std::string::npos)
      << damaged.err;
  // The statuses separate the causes: 1 above, where the engine rejects what it read, 3 here,
  // where the file cannot be read, and 2 below, where --pass comes without --stats.
  auto missing = encode(with({"-i", clip, "-o", out_ + "/c.264", "--pass", "2", "--stats", out_ + "/none"}));
  EXPECT_EQ(missing.code(), 3) << missing.err;
  EXPECT_NE(missing.err.find("cannot read '" + out_ + "/none'"), std::string::npos) << missing.err;
  auto alone = encode(with({"-i", clip, "-o", out_ + "/c.264", "--pass", "1"}));
  EXPECT_EQ(alone.code(), 2) << alone.err;
  // A failed analysis pass leaves no statistics behind.
  auto cut = encode(
      with({"-i", in_ + "/cut.yuv", "-o", out_ + "/c.264", "--pass", "1", "--stats", out_ + "/cut.st"}));
  EXPECT_EQ(cut.code(), 3) << cut.err;
  // None of the four failed jobs may leave c.264, and the failed analysis pass may not leave
  // cut.st. The damaged pass.stats stays, as it belongs to the user.
  EXPECT_EQ(list_folder(out_), (std::vector<std::string>{"a.264", "b.264", "kept.264", "pass.stats"}));
}

// An H.264 input: passed through unchanged (a stream without pic_timing messages keeps every
// byte), or decoded and coded again into the stream the engine makes of ffmpeg's decode of it;
// a cut or foreign-sized stream is refused with the file and the reason, and leaves nothing.
TEST_F(AvcEncode, H264InputPassedThroughOrCodedAgain) {
  if (!suite_test::have_program("ffmpeg")) GTEST_SKIP() << "ffmpeg not installed";
  const std::string x264 = in_ + "/x264.264", big = in_ + "/big.264", cut = in_ + "/cut.264",
                    decoded = in_ + "/decoded.yuv";
  // Nine pictures with a keyframe at least every five and up to two B pictures in a row give more
  // than one group of pictures, and pictures stored out of display order. The second stream
  // differs in size and serves the refusals only.
  for (const auto& [file, size] :
       {std::pair{x264, std::string("64x48")}, std::pair{big, std::string("96x64")}})
    ASSERT_EQ(suite_test::run_command("ffmpeg -nostdin -v error -f lavfi -i testsrc2=size=" + size +
                                      ":rate=25 -frames:v 9 -pix_fmt yuv420p -c:v libx264 -x264-params "
                                      "bframes=2:keyint=5 -f h264 -y " +
                                      file + " 2>&1"),
              0)
        << "ffmpeg without libx264?";
  const auto stream = suite_test::read_bytes(x264);
  // Cut in the middle of the last slice.
  size_t last = 0;
  // Finds the last start code. The byte sequence 0 0 1 cannot occur inside a NAL unit, where H.264
  // breaks it up with an extra byte, so the last match is the beginning of the last slice.
  for (size_t i = 0; i + 2 < stream.size(); ++i)
    if (stream[i] == 0 && stream[i + 1] == 0 && stream[i + 2] == 1) last = i;
  // Keeps everything up to about the middle of the last slice: with last = 1000 and a size of 1200
  // that is 1102 bytes. The stream begins correctly and fails only at its end, so the error comes
  // after the tool has already accepted pictures.
  ASSERT_TRUE(write_file(
      cut, std::string(stream.begin(), stream.begin() + ptrdiff_t((last + stream.size()) / 2 + 2))));
  ASSERT_EQ(suite_test::run_command("ffmpeg -nostdin -v error -threads 1 -f h264 -i " + x264 +
                                    " -f rawvideo -pix_fmt yuv420p -y " + decoded),
            0);

  auto run = encode({"-i", x264, "-o", out_ + "/pass.264", "--pix", "h264", "--passthrough"});
  ASSERT_EQ(run.code(), 0) << run.err;
  EXPECT_TRUE(suite_test::read_bytes(out_ + "/pass.264") == stream);

  // This job and the next share the rate and the type and differ only in who decodes the H.264
  // input. Equal streams then mean that the engine handed over the same pictures, in the same
  // order, as ffmpeg did.
  run = encode({"-i", x264, "-o", out_ + "/again.264", "--pix", "h264", "-r", "25", "-t", "main"});
  ASSERT_EQ(run.code(), 0) << run.err;
  run = encode({"-i", decoded, "-o", out_ + "/ref.264", "-r", "25", "-t", "main"});
  ASSERT_EQ(run.code(), 0) << run.err;
  const auto again = suite_test::read_bytes(out_ + "/again.264");
  // Two empty files would be equal too, so the comparison below needs this check first.
  EXPECT_FALSE(again.empty());
  EXPECT_TRUE(again == suite_test::read_bytes(out_ + "/ref.264"));

  struct Case {
    // The input path has to stay the second argument, because the check of the message takes it
    // from args[1].
    std::vector<std::string> args;
    std::string reason;
  } cases[] = {
      {{"-i", cut, "--pix", "h264"}, "damaged or cut short"},
      {{"-i", cut, "--pix", "h264", "--passthrough"}, "damaged or cut short"},
      {{"-i", big, "--pix", "h264"}, "the stream's pictures are 96x64, the encoder codes 64x48"},
      {{"-i", big, "--pix", "h264", "--passthrough"},
       "the stream's pictures are 96x64, the encoder codes 64x48"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"-o", out_ + "/bad.264"});
    run = encode(args);
    EXPECT_EQ(run.code(), 3) << run.err;
    EXPECT_NE(run.err.find(c.reason), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("'" + c.args[1] + "': the AVC engine refused the H.264 stream"), std::string::npos)
        << run.err;
    // A refused job must not also report that it finished.
    EXPECT_EQ(run.out.find("Encoding Done"), std::string::npos) << run.out;
  }
  // bad.264 is missing from the list: none of the four refusals may leave output, even though the
  // cut stream breaks off only in its last slice.
  EXPECT_EQ(list_folder(out_), (std::vector<std::string>{"again.264", "kept.264", "pass.264", "ref.264"}));
}
