// Streams of the engine decoded by libavcodec (the ffmpeg program): no decoding error, and the
// decoded pictures equal the engine's reconstruction. The engine's kernels are pinned to the
// MMX-extension level, whose inverse transform the XviD inverse transform of libavcodec
// reproduces exactly; at the SSE2 level the reconstruction is compared within a tolerance.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "stream_recorder.h"
#include "suite_test/test_env.h"
#include "win32/profile.h"

using namespace mp4v_test;

namespace {

std::vector<std::string> g_errors;
std::vector<std::string> g_debug;

int capture_err(const char* fmt, ...) {
  char buf[512];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  g_errors.emplace_back(buf);
  return 0;
}

int capture_dbg(void*, int, const char* fmt, ...) {
  char buf[512];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  g_debug.emplace_back(buf);
  return 0;
}

void* lookup(const char* name) {
  if (!std::strcmp(name, "err_printf")) return reinterpret_cast<void*>(capture_err);
  if (!std::strcmp(name, "dbg_printf")) return reinterpret_cast<void*>(capture_dbg);
  return nullptr;
}

uint32_t fourcc(const char* s) {
  uint32_t v;
  std::memcpy(&v, s, 4);
  return v;
}

struct encoded {
  stream_recorder out;
  std::vector<std::vector<uint8_t>> recon;  // one per coded picture, in coding order
  std::vector<int> types;
};

// Encodes n synthetic pictures; the reconstruction is read after every picture.
void encode(m4_settings s, int n, encoded* r) {
  m4_instance* enc = m4OutVideoNew(lookup, &s);
  ASSERT_NE(enc, nullptr);
  ASSERT_EQ(m4OutVideoInit(enc, &r->out.bs, 0, nullptr), 0);
  const size_t size = static_cast<size_t>(s.width) * s.height * 3 / 2;
  // The reconstruction of every coded picture, taken when its unit completes, put in display order.
  std::vector<std::pair<int64_t, std::vector<uint8_t>>> by_time;
  r->out.on_unit = [&](const access_unit_info& au) {
    std::vector<uint8_t> rec(size);
    EXPECT_EQ(m4OutVideoGetRecon(enc, rec.data()), 0);
    by_time.emplace_back(au.presentation_time, std::move(rec));
  };
  m4_frame_times times{};
  void* opts[1] = {&times};
  for (int t = 0; t < n; ++t) {
    auto pic = make_picture(s.width, s.height, t);
    times.start = static_cast<int64_t>(t * 10000000.0 / s.frame_rate);
    times.stop = static_cast<int64_t>((t + 1) * 10000000.0 / s.frame_rate);
    ASSERT_EQ(
        m4OutVideoPutFrame(enc, pic.data(), s.width, s.width, s.height, fourcc("I420"), 0x10000000, opts), 0);
  }
  EXPECT_EQ(m4OutVideoDone(enc, 0), 0);
  m4OutVideoFree(enc);
  r->out.on_unit = nullptr;
  std::stable_sort(by_time.begin(), by_time.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  for (auto& p : by_time) r->recon.push_back(std::move(p.second));
  for (const auto& c : r->out.controls)
    if (c.id == STREAM_CTRL_PICTURE_START) r->types.push_back(c.data[0]);
}

// Decodes with ffmpeg; returns the decoded I420 pictures of w x h.
std::vector<std::vector<uint8_t>> decode(const std::vector<uint8_t>& bytes, const char* format, int w, int h,
                                         const char* idct) {
  const std::string dir = suite_test::make_temp_dir("mp4v");
  const std::string in = dir + "/in." + format, out = dir + "/out.yuv";
  {
    std::ofstream f(in, std::ios::binary);
    f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  }
  const std::string cmd =
      std::string("ffmpeg -nostdin -v error -xerror -err_detect +explode -threads 1 -idct ") + idct + " -f " +
      format + " -i " + in + " -f rawvideo -pix_fmt yuv420p -y " + out;
  std::string output;
  const int rc = suite_test::run_command(cmd + " 2>&1", &output);
  EXPECT_EQ(rc, 0) << output;
  EXPECT_TRUE(output.empty()) << output;
  std::ifstream f(out, std::ios::binary);
  std::vector<uint8_t> all((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  std::vector<std::vector<uint8_t>> pics;
  const size_t size = static_cast<size_t>(w) * h * 3 / 2;
  for (size_t o = 0; o + size <= all.size(); o += size)
    pics.emplace_back(all.begin() + o, all.begin() + o + size);
  return pics;
}

// Crop of an I420 picture of (w, h) to (cw, ch) at the top left.
std::vector<uint8_t> crop(const std::vector<uint8_t>& p, int w, int h, int cw, int ch) {
  std::vector<uint8_t> o;
  for (int y = 0; y < ch; ++y) o.insert(o.end(), p.begin() + y * w, p.begin() + y * w + cw);
  const uint8_t* u = p.data() + w * h;
  const uint8_t* v = u + (w / 2) * (h / 2);
  for (const uint8_t* c : {u, v})
    for (int y = 0; y < ch / 2; ++y) o.insert(o.end(), c + y * (w / 2), c + y * (w / 2) + cw / 2);
  return o;
}

double psnr(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
  double s = 0;
  for (size_t i = 0; i < a.size(); ++i) s += (a[i] - b[i]) * (a[i] - b[i]);
  return s == 0 ? 99 : 10 * std::log10(255.0 * 255.0 * a.size() / s);
}

class mp4v_oracle : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!suite_test::have_program("ffmpeg")) GTEST_SKIP() << "ffmpeg not installed";
    WriteProfileStringA("mpeg4_encoder", "CPUFeatures", "mmx mmxext");
    g_errors.clear();
    g_debug.clear();
  }
  void TearDown() override { WriteProfileStringA("mpeg4_encoder", "CPUFeatures", nullptr); }

  static m4_settings base(int video_type, int w, int h) {
    m4_settings s;
    m4OutVideoDefaults(&s, video_type, 1);
    s.width = w;
    s.height = h;
    s.rc_mode = 3;
    return s;
  }
};

struct oracle_case {
  const char* name;
  int video_type;
  int w, h;
  int frames;
  const char* format;
  void (*tweak)(m4_settings&);
  int expect_types;  // bit 0 I seen, bit 1 P seen, bit 2 B seen
};

inline void PrintTo(const oracle_case& c, std::ostream* os) { *os << c.name; }

class mp4v_oracle_case : public mp4v_oracle, public ::testing::WithParamInterface<oracle_case> {};

TEST_P(mp4v_oracle_case, DecodesToTheReconstruction) {
  const oracle_case& c = GetParam();
  m4_settings s = base(c.video_type, c.w, c.h);
  c.tweak(s);
  encoded r;
  encode(s, c.frames, &r);
  if (HasFatalFailure()) return;
  ASSERT_EQ(static_cast<int>(r.types.size()), c.frames);
  int seen = 0;
  for (int t : r.types) seen |= 1 << (t - 1);
  EXPECT_EQ(seen & c.expect_types, c.expect_types);
  // Short-header pictures are coded at the H.263 source format holding the picture.
  int dw = c.w, dh = c.h;
  if (s.h263_mode == 1) {
    static const int fmts[5][2] = {{128, 96}, {176, 144}, {352, 288}, {704, 576}, {1408, 1152}};
    for (const auto& f : fmts)
      if (c.w <= f[0] && c.h <= f[1]) {
        dw = f[0];
        dh = f[1];
        break;
      }
  }
  auto dec = decode(r.out.bytes, c.format, dw, dh, "xvid");
  ASSERT_EQ(dec.size(), r.recon.size());
  for (size_t i = 0; i < dec.size(); ++i) {
    auto d = (dw == c.w && dh == c.h) ? dec[i] : crop(dec[i], dw, dh, c.w, c.h);
    ASSERT_TRUE(d == r.recon[i]) << "picture " << i << " differs, PSNR " << psnr(d, r.recon[i]);
  }
}

const oracle_case oracle_cases[] = {
    {"intra_only", 0, 176, 144, 3, "m4v", [](m4_settings& s) { s.gop_length = 1; }, 1},
    {"intra_without_ac_prediction", 0, 176, 144, 2, "m4v",
     [](m4_settings& s) {
       s.gop_length = 1;
       s.ac_prediction = 0;
     },
     1},
    {"intra_and_p", 0, 176, 144, 6, "m4v", [](m4_settings& s) { s.gop_length = 4; }, 3},
    {"p_at_high_qp", 0, 176, 144, 4, "m4v",
     [](m4_settings& s) {
       s.qp_intra = 20;
       s.qp_inter = 31;
     },
     3},
    {"p_at_qp2", 4, 64, 48, 3, "m4v",
     [](m4_settings& s) {
       s.qp_intra = 2;
       s.qp_inter = 2;
     },
     3},
    {"resync_markers", 2, 352, 288, 3, "m4v", [](m4_settings& s) { s.slice_count = 4; }, 3},
    {"odd_macroblock_size", 4, 72, 40, 3, "m4v", [](m4_settings&) {}, 3},
    {"one_vector_per_macroblock", 4, 96, 64, 3, "m4v", [](m4_settings& s) { s.four_mv = 0; }, 3},
    {"full_sample_motion", 4, 96, 64, 3, "m4v", [](m4_settings& s) { s.subpel_depth = 0; }, 3},
    {"b_vops", 9, 176, 144, 8, "m4v",
     [](m4_settings& s) {
       s.gop_length = 6;
       s.b_vop_count = 2;
     },
     7},
    {"b_vops_across_seconds", 9, 64, 48, 30, "m4v",
     [](m4_settings& s) {
       s.frame_rate = 25;
       s.gop_length = 12;
       s.b_vop_count = 2;
     },
     7},
    {"b_vops_packets", 9, 176, 144, 6, "m4v",
     [](m4_settings& s) {
       s.b_vop_count = 3;
       s.slice_count = 3;
     },
     7},
    {"mpeg_quant", 5, 176, 144, 5, "m4v",
     [](m4_settings& s) {
       s.quant_type = 1;
       s.gop_length = 4;
     },
     3},
    {"mpeg_quant_b_vops", 9, 176, 144, 6, "m4v",
     [](m4_settings& s) {
       s.quant_type = 1;
       s.b_vop_count = 2;
       s.qp_inter = 2;
     },
     7},
    {"constant_quality", 4, 96, 64, 4, "m4v",
     [](m4_settings& s) {
       s.rc_mode = 2;
       s.quality_index = 8;
     },
     3},
    {"cbr_attempts", 0, 176, 144, 8, "m4v",
     [](m4_settings& s) {
       s.rc_mode = 0;
       s.target_bitrate = 48000;
     },
     3},
    {"short_header_qcif", 30, 176, 144, 4, "h263", [](m4_settings&) {}, 3},
    {"short_header_gobs", 30, 176, 144, 3, "h263", [](m4_settings& s) { s.resync_marker = 1; }, 3},
    {"h263_custom_format", 33, 320, 240, 3, "h263", [](m4_settings& s) { s.h263_mode = 2; }, 3},
    {"short_header_padded", 30, 160, 120, 3, "h263", [](m4_settings&) {}, 3},
};

INSTANTIATE_TEST_SUITE_P(Streams, mp4v_oracle_case, ::testing::ValuesIn(oracle_cases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(mp4v_oracle, Sse2LevelStaysWithinTheTransformTolerance) {
  WriteProfileStringA("mpeg4_encoder", "CPUFeatures", nullptr);
  m4_settings s = base(0, 176, 144);
  encoded r;
  encode(s, 6, &r);
  auto dec = decode(r.out.bytes, "m4v", 176, 144, "xvid");
  ASSERT_EQ(dec.size(), r.recon.size());
  // Any IEEE 1180 compliant pair of inverse transforms stays close over a short group.
  for (size_t i = 0; i < dec.size(); ++i) EXPECT_GE(psnr(dec[i], r.recon[i]), 45.0) << "picture " << i;
}

TEST_F(mp4v_oracle, HeadersParseInFfprobe) {
  m4_settings s = base(7, 352, 288);
  uint8_t buf[1000];
  int len = 0;
  ASSERT_EQ(m4OutVideoGetParSets(nullptr, &s, buf, &len), 0);
  ASSERT_GT(len, 16);
  const std::string dir = suite_test::make_temp_dir("mp4v");
  {
    std::ofstream f(dir + "/h.m4v", std::ios::binary);
    f.write(reinterpret_cast<const char*>(buf), len);
  }
  std::string out;
  suite_test::run_command("ffprobe -v error -f m4v -show_streams " + dir + "/h.m4v 2>&1", &out);
  EXPECT_NE(out.find("width=352"), std::string::npos) << out;
  EXPECT_NE(out.find("height=288"), std::string::npos) << out;
  EXPECT_NE(out.find("profile=Advanced Simple Profile"), std::string::npos) << out;
  // The first picture's stream starts with the same headers.
  encoded r;
  encode(s, 1, &r);
  ASSERT_GE(r.out.bytes.size(), static_cast<size_t>(len));
  EXPECT_EQ(0, std::memcmp(r.out.bytes.data(), buf, static_cast<size_t>(len)));
}

}  // namespace
