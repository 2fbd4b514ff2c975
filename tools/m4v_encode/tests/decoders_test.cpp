// Streams of m4v_encode read by two independent decoders (ffmpeg bit-exact and Xvid's
// libxvidcore): with the kernels at the MMX levels both give back the tool's reconstruction
// picture for picture; every picture the tool counts as coded is one both decoders show.
#include <gtest/gtest.h>
#include <suite_test/files.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "suite_test/test_env.h"
#include "xvid_decoder.h"

namespace {

using bytes = std::vector<uint8_t>;

const std::string kTool = std::string(SUITE_TOOL_DIR) + "/m4v_encode";

// A folder whose win.ini pins the engine's kernels at the MMX levels (the inverse transform
// Xvid-style decoders reproduce exactly); the tool runs with it as its configuration home.
std::string mmx_home(const std::string& dir) {
  const std::string home = dir + "/config";
  EXPECT_EQ(suite_test::run_command("mkdir -p " + home + "/sandrel-suite"), 0);
  FILE* f = std::fopen((home + "/sandrel-suite/win.ini").c_str(), "w");
  EXPECT_NE(f, nullptr);
  if (f) {
    std::fputs("[mpeg4_encoder]\nCPUFeatures=mmx mmxext\n", f);
    std::fclose(f);
  }
  return home;
}

std::vector<bytes> split(const bytes& all, size_t picture) {
  std::vector<bytes> out;
  for (size_t at = 0; at + picture <= all.size(); at += picture)
    out.emplace_back(all.begin() + static_cast<ptrdiff_t>(at),
                     all.begin() + static_cast<ptrdiff_t>(at + picture));
  return out;
}

// Pictures of the stream by vop_coding_type (I, P, B, S).
std::array<int, 4> vop_types(const bytes& s) {
  std::array<int, 4> n{};
  for (size_t i = 0; i + 4 < s.size(); ++i)
    if (s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 1 && s[i + 3] == 0xB6) ++n[s[i + 4] >> 6];
  return n;
}

double luma_psnr(const bytes& a, const bytes& b, size_t luma) {
  double sse = 0;
  for (size_t i = 0; i < luma; ++i) sse += (a[i] - b[i]) * (a[i] - b[i]);
  return sse == 0 ? 99 : 10 * std::log10(255.0 * 255.0 * luma / sse);
}

struct encoded {
  std::string out;  // what the tool printed
  bytes stream;
  std::vector<bytes> recon, ffmpeg, xvid;
};

// Encodes with m4v_encode at the MMX levels and decodes with both decoders.
encoded encode_and_decode(const std::string& dir, const std::string& in, int w, int h,
                          const std::string& fields) {
  encoded e;
  const std::string cmd = "XDG_CONFIG_HOME=" + mmx_home(dir) + " " + kTool + " -q -i " + in + " -w " +
                          std::to_string(w) + " -h " + std::to_string(h) + " -r 25/1 -t 720p -o " + dir +
                          "/out.m4v --recon " + dir + "/rec.yuv " + fields + " 2>&1";
  EXPECT_EQ(suite_test::run_command(cmd, &e.out), 0) << e.out;
  std::string dec;
  EXPECT_EQ(
      suite_test::run_command(
          "ffmpeg -nostdin -v error -xerror -threads 1 -flags +bitexact -idct xvid -f m4v "
          "-i " +
              dir + "/out.m4v -vsync passthrough -f rawvideo -pix_fmt yuv420p -y " + dir + "/dec.yuv 2>&1",
          &dec),
      0)
      << dec;
  const size_t picture = static_cast<size_t>(w) * h * 3 / 2;
  e.stream = suite_test::read_bytes(dir + "/out.m4v");
  e.recon = split(suite_test::read_bytes(dir + "/rec.yuv"), picture);
  e.ffmpeg = split(suite_test::read_bytes(dir + "/dec.yuv"), picture);
  const auto x = mp4v_test::xvid_decode(e.stream, w, h);
  EXPECT_EQ(x.error, "");
  e.xvid = x.pictures;
  return e;
}

bool make_clip(const std::string& source, const std::string& path, int frames) {
  return suite_test::run_command("ffmpeg -nostdin -v error " + source + " -frames:v " +
                                 std::to_string(frames) + " -pix_fmt yuv420p -f rawvideo -y " + path) == 0;
}

// A long group with B-VOPs over noise: some vectors reach more than a macroblock past the
// picture's lower edge, where Xvid's decoder clips them before it derives the chroma vector.
// The engine keeps every vector within a macroblock of the picture, so both decoders agree.
TEST(m4v_encode_decoders, LongGroupWithBVopsDecodesAlikeInBothDecoders) {
  if (!suite_test::have_program("ffmpeg")) GTEST_SKIP() << "ffmpeg not installed";
  const std::string dir = suite_test::make_temp_dir("m4v_decoders");
  ASSERT_TRUE(
      make_clip("-f lavfi -i 'testsrc2=s=352x288:r=25,noise=alls=20:allf=t+u'", dir + "/in.yuv", 120));
  const encoded e =
      encode_and_decode(dir, dir + "/in.yuv", 352, 288, "gop_length=60 b_vop_count=2 rc_mode=3");
  EXPECT_NE(e.out.find("120 pictures in, 120 coded\n"), std::string::npos) << e.out;
  ASSERT_EQ(e.recon.size(), 120u);
  ASSERT_EQ(e.ffmpeg.size(), 120u);
  ASSERT_EQ(e.xvid.size(), 120u);
  for (size_t i = 0; i < e.recon.size(); ++i) {
    EXPECT_TRUE(e.ffmpeg[i] == e.recon[i]) << "ffmpeg, picture " << i;
    EXPECT_TRUE(e.xvid[i] == e.recon[i]) << "xvid, picture " << i;
  }
}

struct clip_case {
  const char* name;
  const char* source;  // ffmpeg input options
};

const clip_case kClips[] = {
    {"zoom", "-f lavfi -i mandelbrot=s=320x180:r=25"},
    {"pan", "-f lavfi -i 'testsrc2=s=960x180:r=25,crop=320:180:n*10:0'"},
    {"cut",
     "-f lavfi -i testsrc2=s=320x180:r=25 -f lavfi -i mandelbrot=s=320x180:r=25 -filter_complex "
     "'[0]trim=end_frame=30[a];[1]trim=end_frame=30,setpts=PTS-STARTPTS[b];[a][b]concat=n=2:v=1'"},
    {"noise", "-f lavfi -i 'testsrc2=s=320x180:r=25,noise=alls=8:allf=t+u'"},
};

// Zooming, panning, a cut and noise at a target rate with 0 to 3 B-VOPs: the B-VOPs asked for
// are written, every picture counted decodes in both decoders to the reconstruction, the rate
// is within 10 % of the target and no picture falls below 30 dB.
TEST(m4v_encode_decoders, ClipsAtATargetRateKeepTheirPicturesRateAndQuality) {
  if (!suite_test::have_program("ffmpeg")) GTEST_SKIP() << "ffmpeg not installed";
  const int w = 320, h = 180, frames = 60, rate = 600000;
  for (const clip_case& c : kClips) {
    const std::string dir = suite_test::make_temp_dir(std::string("m4v_clip_") + c.name);
    ASSERT_TRUE(make_clip(c.source, dir + "/in.yuv", frames)) << c.name;
    const auto source = split(suite_test::read_bytes(dir + "/in.yuv"), static_cast<size_t>(w) * h * 3 / 2);
    ASSERT_EQ(source.size(), static_cast<size_t>(frames));
    for (int b = 0; b <= 3; ++b) {
      SCOPED_TRACE(std::string(c.name) + ", b_vop_count=" + std::to_string(b));
      const encoded e = encode_and_decode(
          dir, dir + "/in.yuv", w, h,
          "rc_mode=1 target_bitrate=" + std::to_string(rate) + " b_vop_count=" + std::to_string(b));
      EXPECT_NE(e.out.find("60 pictures in, 60 coded\n"), std::string::npos) << e.out;
      const auto types = vop_types(e.stream);
      EXPECT_EQ(types[0] + types[1] + types[2], frames);
      if (b > 0)
        EXPECT_GT(types[2], 0);
      else
        EXPECT_EQ(types[2], 0);
      ASSERT_EQ(e.recon.size(), source.size());
      ASSERT_EQ(e.ffmpeg.size(), e.recon.size());
      ASSERT_EQ(e.xvid.size(), e.recon.size());
      double worst = 99;
      for (size_t i = 0; i < e.recon.size(); ++i) {
        EXPECT_TRUE(e.ffmpeg[i] == e.recon[i]) << "ffmpeg, picture " << i;
        EXPECT_TRUE(e.xvid[i] == e.recon[i]) << "xvid, picture " << i;
        worst = std::min(worst, luma_psnr(source[i], e.recon[i], static_cast<size_t>(w) * h));
      }
      EXPECT_GE(worst, 30.0);
      const double kbps = e.stream.size() * 8.0 * 25 / frames / 1000;
      EXPECT_NEAR(kbps, rate / 1000.0, rate / 1000.0 * 0.1);
    }
  }
}

// A target below what the coarsest quantiser makes of the pictures: the stream is above it, and
// the tool says so and why.
TEST(m4v_encode_decoders, ARateBeyondTheCoarsestQuantiserIsReported) {
  if (!suite_test::have_program("ffmpeg")) GTEST_SKIP() << "ffmpeg not installed";
  const std::string dir = suite_test::make_temp_dir("m4v_floor");
  ASSERT_TRUE(make_clip("-f lavfi -i 'testsrc2=s=320x180:r=25,noise=alls=8:allf=t+u'", dir + "/in.yuv", 30));
  std::string out;
  ASSERT_EQ(suite_test::run_command(kTool + " -q -i " + dir + "/in.yuv -w 320 -h 180 -r 25/1 -t 720p -o " +
                                        dir + "/out.m4v target_bitrate=20000 2>&1",
                                    &out),
            0)
      << out;
  EXPECT_NE(out.find("is above the target of 20 kbit/s"), std::string::npos) << out;
  EXPECT_NE(out.find("pictures were coded at the coarsest quantiser (31)"), std::string::npos) << out;
  EXPECT_NE(out.find("30 pictures in, 30 coded\n"), std::string::npos) << out;
}

}  // namespace
