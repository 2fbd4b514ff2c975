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
    out.emplace_back(all.begin() + static_cast<ptrdiff_t>(at), all.begin() + static_cast<ptrdiff_t>(at + picture));
  return out;
}

struct encoded {
  std::string out;  // what the tool printed
  bytes stream;
  std::vector<bytes> recon, ffmpeg, xvid;
};

// Encodes with m4v_encode at the MMX levels and decodes with both decoders.
encoded encode_and_decode(const std::string& dir, const std::string& in, int w, int h, const std::string& fields) {
  encoded e;
  const std::string cmd = "XDG_CONFIG_HOME=" + mmx_home(dir) + " " + kTool + " -q -i " + in + " -w " +
                          std::to_string(w) + " -h " + std::to_string(h) + " -r 25/1 -t 720p -o " + dir +
                          "/out.m4v --recon " + dir + "/rec.yuv " + fields + " 2>&1";
  EXPECT_EQ(suite_test::run_command(cmd, &e.out), 0) << e.out;
  std::string dec;
  EXPECT_EQ(suite_test::run_command("ffmpeg -nostdin -v error -xerror -threads 1 -flags +bitexact -idct xvid -f m4v "
                                    "-i " +
                                        dir + "/out.m4v -vsync passthrough -f rawvideo -pix_fmt yuv420p -y " + dir +
                                        "/dec.yuv 2>&1",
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
  return suite_test::run_command("ffmpeg -nostdin -v error " + source + " -frames:v " + std::to_string(frames) +
                                 " -pix_fmt yuv420p -f rawvideo -y " + path) == 0;
}

// A long group with B-VOPs over noise: some vectors reach more than a macroblock past the
// picture's lower edge, where Xvid's decoder clips them before it derives the chroma vector.
// The engine keeps every vector within a macroblock of the picture, so both decoders agree.
TEST(m4v_encode_decoders, LongGroupWithBVopsDecodesAlikeInBothDecoders) {
  if (!suite_test::have_program("ffmpeg")) GTEST_SKIP() << "ffmpeg not installed";
  const std::string dir = suite_test::make_temp_dir("m4v_decoders");
  ASSERT_TRUE(make_clip("-f lavfi -i 'testsrc2=s=352x288:r=25,noise=alls=20:allf=t+u'", dir + "/in.yuv", 120));
  const encoded e = encode_and_decode(dir, dir + "/in.yuv", 352, 288, "gop_length=60 b_vop_count=2 rc_mode=3");
  EXPECT_NE(e.out.find("120 pictures in, 120 coded\n"), std::string::npos) << e.out;
  ASSERT_EQ(e.recon.size(), 120u);
  ASSERT_EQ(e.ffmpeg.size(), 120u);
  ASSERT_EQ(e.xvid.size(), 120u);
  for (size_t i = 0; i < e.recon.size(); ++i) {
    EXPECT_TRUE(e.ffmpeg[i] == e.recon[i]) << "ffmpeg, picture " << i;
    EXPECT_TRUE(e.xvid[i] == e.recon[i]) << "xvid, picture " << i;
  }
}

}  // namespace
