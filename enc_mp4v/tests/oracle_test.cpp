// Streams of the engine decoded by libavcodec (the ffmpeg program): no decoding error (-xerror),
// and the decoded pictures equal the engine's reconstruction. The kernels are pinned to the
// MMX-extension level, whose inverse transform (AP-922, rounding set A) is libavcodec's XviD
// transform; the levels with other inverse transforms are compared within a tolerance.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "exported_vectors.h"
#include "stream_recorder.h"
#include "suite_test/test_env.h"
#include "win32/profile.h"
#include "xvid_decoder.h"

using namespace mp4v_test;

namespace {

std::vector<std::string> g_errors;

int capture_err(const char* fmt, ...) {
  char buf[512];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  g_errors.emplace_back(buf);
  return 0;
}

void* lookup(const char* name) {
  return !std::strcmp(name, "err_printf") ? reinterpret_cast<void*>(capture_err) : nullptr;
}

uint32_t fourcc(const char* s) {
  uint32_t v;
  std::memcpy(&v, s, 4);
  return v;
}

using picture_fn = std::function<std::vector<uint8_t>(int w, int h, int t)>;

// Content: the moving texture of the recorder, macroblocks of faint grain among busy ones (whose
// activity lets the adaptive quantiser raise their quantisers), and interlaced motion (the two
// fields of a picture from different instants).
std::vector<uint8_t> grain(int w, int h, int t) {
  std::vector<uint8_t> p(static_cast<size_t>(w) * h * 3 / 2, 128);
  uint32_t seed = 99u;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      seed = seed * 1664525u + 1013904223u;
      const int spread = ((x / 16 + y / 16) & 1) ? 7 : 90;
      const int v = 100 + t + static_cast<int>((seed >> 24) % spread) - spread / 2;
      p[static_cast<size_t>(y) * w + x] = static_cast<uint8_t>(std::clamp(v, 0, 255));
    }
  return p;
}

std::vector<uint8_t> interlaced(int w, int h, int t) {
  auto a = make_picture(w, h, 2 * t), b = make_picture(w, h, 2 * t + 3);
  for (int y = 1; y < h; y += 2) std::memcpy(a.data() + y * w, b.data() + y * w, static_cast<size_t>(w));
  return a;
}

struct encoded {
  stream_recorder out;
  std::vector<std::vector<uint8_t>> recon;  // display order
  std::vector<int> types;                   // coding order, 1 I, 2 P, 3 B
};

// Encodes n pictures; the reconstruction of every coded picture is read when its unit completes.
// The host asks for the pictures that skip() names to be skipped.
void encode(m4_settings s, int n, encoded* r, const picture_fn& pic = make_picture,
            const std::function<bool(int)>& skip = nullptr) {
  ASSERT_EQ(m4OutVideoChkSettings(lookup, &s), 0);
  m4_instance* enc = m4OutVideoNew(lookup, &s);
  ASSERT_NE(enc, nullptr);
  ASSERT_EQ(m4OutVideoInit(enc, &r->out.bs, 0, nullptr), 0);
  const size_t size = static_cast<size_t>(s.width) * s.height * 3 / 2;
  std::vector<std::pair<int64_t, std::vector<uint8_t>>> by_time;
  r->out.on_unit = [&](const access_unit_info& au) {
    std::vector<uint8_t> rec(size);
    EXPECT_EQ(m4OutVideoGetRecon(enc, rec.data()), 0);
    by_time.emplace_back(au.presentation_time, std::move(rec));
  };
  m4_frame_times times{};
  void* opts[1] = {&times};
  for (int t = 0; t < n; ++t) {
    auto p = pic(s.width, s.height, t);
    times.start = static_cast<int64_t>(t * 10000000.0 / s.frame_rate);
    times.stop = static_cast<int64_t>((t + 1) * 10000000.0 / s.frame_rate);
    const int flags = 0x10000000 | (skip && skip(t) ? 0x100 : 0);
    ASSERT_EQ(m4OutVideoPutFrame(enc, p.data(), s.width, s.width, s.height, fourcc("I420"), flags, opts), 0);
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

std::string write_temp(const std::vector<uint8_t>& bytes, const char* ext) {
  const std::string dir = suite_test::make_temp_dir("mp4v");
  const std::string path = dir + "/in." + ext;
  std::ofstream f(path, std::ios::binary);
  f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  return path;
}

// Decodes with ffmpeg (one thread, every picture as decoded; bit-exact unless asked to decode as
// players do); the pictures of w x h.
std::vector<std::vector<uint8_t>> decode(const std::vector<uint8_t>& bytes, const char* format, int w, int h,
                                         const char* idct = "xvid", bool bitexact = true) {
  const std::string in = write_temp(bytes, format);
  const std::string out = in + ".yuv";
  const std::string cmd = std::string("ffmpeg -nostdin -v error -xerror -err_detect +explode -threads 1 ") +
                          (bitexact ? "-flags +bitexact " : "") + "-idct " + idct + " -f " + format + " -i " +
                          in + " -vsync 0 -copyts -f rawvideo -pix_fmt yuv420p -y " + out;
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

// Per-picture macroblock quantisers as libavcodec reads them (-debug qp).
std::vector<std::vector<std::vector<int>>> decoded_qps(const std::vector<uint8_t>& bytes, const char* format,
                                                       int mb_w) {
  const std::string in = write_temp(bytes, format);
  std::string output;
  suite_test::run_command(
      std::string("ffmpeg -nostdin -threads 1 -debug qp -f ") + format + " -i " + in + " -f null - 2>&1",
      &output);
  std::vector<std::vector<std::vector<int>>> pics;
  std::istringstream lines(output);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.find("New frame") != std::string::npos) {
      pics.emplace_back();
      continue;
    }
    const size_t b = line.find("] ");
    if (pics.empty() || b == std::string::npos) continue;
    const std::string row = line.substr(b + 2);
    if (static_cast<int>(row.size()) != 2 * mb_w) continue;
    std::vector<int> q;
    for (int i = 0; i < mb_w; ++i) q.push_back(std::atoi(row.substr(static_cast<size_t>(2 * i), 2).c_str()));
    pics.back().push_back(q);
  }
  return pics;
}

class mp4v_oracle : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!suite_test::have_program("ffmpeg")) GTEST_SKIP() << "ffmpeg not installed";
    WriteProfileStringA("mpeg4_encoder", "CPUFeatures", "mmx mmxext");
    g_errors.clear();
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

  // Decodes and compares every picture with the reconstruction.
  static void expect_decodes_to_recon(const encoded& r, const m4_settings& s, const char* format) {
    int dw = s.width, dh = s.height;
    if (s.h263_mode == 1) {
      static const int fmts[5][2] = {{128, 96}, {176, 144}, {352, 288}, {704, 576}, {1408, 1152}};
      for (const auto& f : fmts)
        if (s.width <= f[0] && s.height <= f[1]) {
          dw = f[0], dh = f[1];
          break;
        }
    }
    auto dec = decode(r.out.bytes, format, dw, dh);
    ASSERT_EQ(dec.size(), r.recon.size());
    for (size_t i = 0; i < dec.size(); ++i) {
      auto d = (dw == s.width && dh == s.height) ? dec[i] : crop(dec[i], dw, dh, s.width, s.height);
      ASSERT_TRUE(d == r.recon[i]) << "picture " << i << " differs, PSNR " << psnr(d, r.recon[i]);
    }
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
  picture_fn content = make_picture;
};

inline void PrintTo(const oracle_case& c, std::ostream* os) { *os << c.name; }

class mp4v_oracle_case : public mp4v_oracle, public ::testing::WithParamInterface<oracle_case> {};

TEST_P(mp4v_oracle_case, DecodesToTheReconstruction) {
  const oracle_case& c = GetParam();
  m4_settings s = base(c.video_type, c.w, c.h);
  c.tweak(s);
  encoded r;
  encode(s, c.frames, &r, c.content);
  if (HasFatalFailure()) return;
  ASSERT_EQ(static_cast<int>(r.types.size()), c.frames);
  int seen = 0;
  for (int t : r.types) seen |= 1 << (t - 1);
  EXPECT_EQ(seen & c.expect_types, c.expect_types);
  expect_decodes_to_recon(r, s, c.format);
}

void annexes(m4_settings& s, bool d, bool i, bool j, bool k, bool t) {
  s.h263_mode = 2;
  s.annex_d = d, s.annex_i = i, s.annex_j = j, s.annex_k = k, s.annex_t = t;
  s.qp_intra = s.qp_inter = 8;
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
    {"quarter_sample", 4, 96, 64, 5, "m4v", [](m4_settings& s) { s.subpel_depth = 2; }, 3},
    {"quarter_sample_one_vector", 4, 96, 64, 5, "m4v",
     [](m4_settings& s) {
       s.subpel_depth = 2;
       s.four_mv = 0;
     },
     3},
    {"quarter_sample_b_vops", 9, 96, 64, 9, "m4v",
     [](m4_settings& s) {
       s.subpel_depth = 2;
       s.b_vop_count = 2;
     },
     7},
    {"b_vops_1", 9, 96, 64, 8, "m4v",
     [](m4_settings& s) {
       s.gop_length = 6;
       s.b_vop_count = 1;
     },
     7},
    {"b_vops", 9, 176, 144, 8, "m4v",
     [](m4_settings& s) {
       s.gop_length = 6;
       s.b_vop_count = 2;
     },
     7},
    {"b_vops_interpolated", 9, 96, 64, 9, "m4v",
     [](m4_settings& s) {
       s.b_vop_count = 3;
       s.fast_bvop_search = 0;
     },
     7},
    {"b_vops_closed_gov", 9, 64, 48, 14, "m4v",
     [](m4_settings& s) {
       s.gop_length = 5;
       s.b_vop_count = 2;
       s.closed_gov = 1;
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
    {"interlaced_top_field_first", 9, 48, 368, 4, "m4v",
     [](m4_settings& s) {
       s.coding_mode = 1;
       s.field_order = 0;
       s.b_vop_count = 1;
     },
     7, interlaced},
    {"interlaced_bottom_field_first", 9, 48, 368, 4, "m4v",
     [](m4_settings& s) {
       s.coding_mode = 1;
       s.field_order = 1;
       s.alternate_vertical_scan = 1;
       s.b_vop_count = 0;
     },
     3, interlaced},
    {"adaptive_quantisation", 9, 96, 64, 4, "m4v",
     [](m4_settings& s) {
       s.adaptive_quant = 1;
       s.qp_intra = 10;
       s.gop_length = 2;
       s.b_vop_count = 0;
     },
     3, grain},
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
    {"user_data_after_every_picture", 0, 64, 48, 4, "m4v", [](m4_settings& s) { s.user_data_after_vop = 1; },
     3},
    {"short_header_qcif", 30, 176, 144, 4, "h263", [](m4_settings&) {}, 3},
    {"short_header_gobs", 30, 176, 144, 3, "h263", [](m4_settings& s) { s.resync_marker = 1; }, 3},
    {"short_header_padded", 30, 160, 120, 3, "h263", [](m4_settings&) {}, 3},
    {"h263_custom_format", 33, 320, 240, 3, "h263",
     [](m4_settings& s) { annexes(s, false, false, false, false, false); }, 3},
    {"h263_annex_d", 33, 128, 96, 5, "h263",
     [](m4_settings& s) { annexes(s, true, false, false, false, false); }, 3},
    {"h263_annex_i", 33, 128, 96, 5, "h263",
     [](m4_settings& s) { annexes(s, false, true, false, false, false); }, 3},
    {"h263_annex_j", 33, 128, 96, 5, "h263",
     [](m4_settings& s) {
       annexes(s, false, false, true, false, false);
       s.four_mv = 1;
     },
     3},
    {"h263_annex_k", 33, 128, 96, 5, "h263",
     [](m4_settings& s) {
       annexes(s, false, false, false, true, false);
       s.resync_marker = 1;
     },
     3},
    {"h263_annex_t", 33, 128, 96, 5, "h263",
     [](m4_settings& s) { annexes(s, false, false, false, false, true); }, 3},
    {"h263_all_annexes", 33, 176, 144, 6, "h263",
     [](m4_settings& s) {
       annexes(s, true, true, true, true, true);
       s.resync_marker = 1;
       s.four_mv = 1;
       s.adaptive_quant = 1;
       s.gop_length = 3;
     },
     3},
    {"h263_all_annexes_custom_size", 33, 100, 84, 6, "h263",
     [](m4_settings& s) {
       annexes(s, true, true, true, true, true);
       s.four_mv = 1;
     },
     3},
    // Sizes not multiples of 16 over long groups: the visible picture never reads samples
    // beyond its edge, where decoders extend references differently.
    {"long_group_98x66", 9, 98, 66, 300, "m4v",
     [](m4_settings& s) {
       s.gop_length = 300;
       s.b_vop_count = 0;
       s.subpel_depth = 1;
     },
     3},
    {"long_group_98x66_quarter_sample_b_vops", 9, 98, 66, 300, "m4v",
     [](m4_settings& s) {
       s.gop_length = 300;
       s.b_vop_count = 2;
       s.subpel_depth = 2;
     },
     7},
    {"long_group_h263_100x84", 33, 100, 84, 300, "h263",
     [](m4_settings& s) {
       annexes(s, true, false, true, false, false);
       s.four_mv = 1;
       s.gop_length = 300;
     },
     3},
};

INSTANTIATE_TEST_SUITE_P(Streams, mp4v_oracle_case, ::testing::ValuesIn(oracle_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// Every frame rate the settings take gives a stream that decodes, with B-VOPs whose direct mode
// follows the written times.
class mp4v_frame_rate : public mp4v_oracle, public ::testing::WithParamInterface<double> {};

TEST_P(mp4v_frame_rate, DecodesToTheReconstruction) {
  m4_settings s = base(9, 48, 32);
  s.frame_rate = GetParam();
  s.b_vop_count = 2;
  s.gop_length = 12;
  encoded r;
  encode(s, 7, &r);
  if (HasFatalFailure()) return;
  expect_decodes_to_recon(r, s, "m4v");
}

INSTANTIATE_TEST_SUITE_P(Rates, mp4v_frame_rate,
                         ::testing::Values(0.01, 1.0, 7.5, 12.5, 15000.0 / 1001, 17.3, 24000.0 / 1001, 25.0,
                                           30000.0 / 1001, 33.33, 50.0, 60000.0 / 1001, 120.0, 1000.0),
                         [](const auto& info) {
                           std::string n = std::to_string(info.param);
                           for (char& ch : n)
                             if (ch == '.') ch = '_';
                           return "fps_" + n;
                         });

// Adaptive quantisation changes quantisers within a picture, by at most 2 between neighbours.
TEST_F(mp4v_oracle, AdaptiveQuantisersDifferByAtMostTwo) {
  m4_settings s = base(9, 96, 64);
  s.adaptive_quant = 1;
  s.qp_intra = 10;
  s.gop_length = 1;
  encoded r;
  encode(s, 2, &r, grain);
  auto pics = decoded_qps(r.out.bytes, "m4v", 6);
  ASSERT_EQ(pics.size(), 2u);
  int lo = 99, hi = 0;
  for (const auto& pic : pics) {
    std::vector<int> raster;
    for (const auto& row : pic) raster.insert(raster.end(), row.begin(), row.end());
    ASSERT_EQ(raster.size(), 24u);
    for (size_t i = 0; i < raster.size(); ++i) {
      lo = std::min(lo, raster[i]), hi = std::max(hi, raster[i]);
      if (i) {
        EXPECT_LE(std::abs(raster[i] - raster[i - 1]), 2) << "macroblock " << i;
      }
    }
  }
  EXPECT_EQ(lo, 10);
  EXPECT_GT(hi, 10);
}

// One and eight worker threads write the same stream.
TEST_F(mp4v_oracle, ThreadCountDoesNotChangeTheStream) {
  std::vector<uint8_t> streams[2];
  for (int i = 0; i < 2; ++i) {
    m4_settings s = base(9, 176, 144);
    s.b_vop_count = 2;
    s.subpel_depth = 2;
    s.max_threads = i == 0 ? 1 : 8;
    encoded r;
    encode(s, 8, &r);
    if (i == 1) expect_decodes_to_recon(r, s, "m4v");
    streams[i] = r.out.bytes;
  }
  EXPECT_TRUE(streams[0] == streams[1]);
}

// Every processor level: the levels whose inverse transform is libavcodec's XviD transform decode
// exactly; the others (Chen-Wang, AP-922 rounding set B) stay within the transform's tolerance.
class mp4v_cpu_level : public mp4v_oracle, public ::testing::WithParamInterface<const char*> {};

TEST_P(mp4v_cpu_level, DecodesToTheReconstruction) {
  const std::string level = GetParam();
  WriteProfileStringA("mpeg4_encoder", "CPUFeatures", level.c_str());
  m4_settings s = base(9, 96, 64);
  s.b_vop_count = 2;
  s.subpel_depth = 2;
  s.gop_length = 12;
  encoded r;
  encode(s, 12, &r);
  if (HasFatalFailure()) return;
  auto dec = decode(r.out.bytes, "m4v", 96, 64);
  ASSERT_EQ(dec.size(), r.recon.size());
  const bool exact = level == "mmx" || level == "mmx mmxext";
  for (size_t i = 0; i < dec.size(); ++i) {
    if (exact) {
      EXPECT_TRUE(dec[i] == r.recon[i]) << "picture " << i << " PSNR " << psnr(dec[i], r.recon[i]);
    } else {
      EXPECT_GE(psnr(dec[i], r.recon[i]), 45.0) << "picture " << i;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Levels, mp4v_cpu_level, ::testing::Values("none", "mmx", "mmx mmxext", "sse2"),
                         [](const auto& info) {
                           std::string n = info.param;
                           for (char& ch : n)
                             if (ch == ' ') ch = '_';
                           return n;
                         });

// At the MMX levels every decoder with the XviD inverse transform gives the reconstruction sample
// for sample: ffmpeg as players run it, ffmpeg in its bit-exact mode (the standard's mismatch
// control of MPEG-quantised intra blocks) and Xvid's own decoder. Every quantiser of both
// quantisation methods over I-, P- and B-VOPs, then the structures, rate-control modes and odd sizes.
// MPEG-quantised intra blocks at QP 16 reconstruct to even sums whatever their levels: at a
// constant quantiser of 16 the bit-exact mode toggles a coefficient that the others keep (the
// quantisers the engine chooses itself avoid 16 for intra macroblocks).
struct mmx_case {
  std::string name;
  int video_type, w, h, frames;
  std::function<void(m4_settings&)> tweak;
  picture_fn content = make_picture;
  bool strict_differs = false;
};

inline void PrintTo(const mmx_case& c, std::ostream* os) { *os << c.name; }

std::vector<mmx_case> mmx_cases() {
  std::vector<mmx_case> v;
  for (int qt = 0; qt < 2; ++qt)
    for (int qp = 2; qp <= 31; ++qp)
      v.push_back({std::string(qt ? "mpeg" : "h263") + "_qp" + std::to_string(qp), 9, 64, 48, 7,
                   [qt, qp](m4_settings& s) {
                     s.quant_type = qt;
                     s.qp_intra = s.qp_inter = s.qp_bidir = qp;
                     s.gop_length = 7;
                     s.b_vop_count = 1;
                     s.subpel_depth = 1 + (qp & 1);
                   },
                   make_picture, qt == 1 && qp == 16});
  // A P-only group at QP 10 drifted with alternating rounding types; MPEG-quantised intra pictures
  // differed from the first picture on. With rounding control off, every decoder is exact.
  for (int rounding : {1, 0})
    v.push_back({rounding ? "p_only_qp10" : "p_only_qp10_rounding_type_0", 9, 176, 144, 9,
                 [rounding](m4_settings& s) {
                   s.gop_length = 8;
                   s.qp_intra = s.qp_inter = 10;
                   s.b_vop_count = 0;
                   s.rounding_control = rounding;
                 }});
  v.push_back({"mpeg_constant_quality_rounding_type_0", 9, 176, 144, 10, [](m4_settings& s) {
                 s.quant_type = 1;
                 s.rc_mode = 2;
                 s.quality_index = 7;
                 s.b_vop_count = 0;
                 s.rounding_control = 0;
               }});
  v.push_back({"mpeg_intra_qp10", 9, 176, 144, 3, [](m4_settings& s) {
                 s.gop_length = 1;
                 s.quant_type = 1;
                 s.qp_intra = 10;
               }});
  v.push_back({"mpeg_b_vops_interpolated", 9, 96, 64, 9, [](m4_settings& s) {
                 s.quant_type = 1;
                 s.b_vop_count = 3;
                 s.fast_bvop_search = 0;
               }});
  for (int qt = 0; qt < 2; ++qt) {
    const std::string m = qt ? "mpeg" : "h263";
    v.push_back({m + "_quarter_sample_b_vops_98x66", 9, 98, 66, 12, [qt](m4_settings& s) {
                   s.quant_type = qt;
                   s.subpel_depth = 2;
                   s.b_vop_count = 2;
                 }});
    v.push_back({m + "_four_vectors_72x40", 9, 72, 40, 8, [qt](m4_settings& s) {
                   s.quant_type = qt;
                   s.four_mv = 1;
                   s.b_vop_count = 0;
                 }});
    v.push_back({m + "_adaptive_quantisation", 9, 96, 64, 6,
                 [qt](m4_settings& s) {
                   s.quant_type = qt;
                   s.adaptive_quant = 1;
                   s.qp_intra = 10;
                   s.b_vop_count = 1;
                 },
                 grain});
    for (int rc : {0, 1, 2, 4})
      v.push_back({m + "_rate_control_mode_" + std::to_string(rc), 9, 176, 144, 10, [qt, rc](m4_settings& s) {
                     s.quant_type = qt;
                     s.rc_mode = rc;
                     s.target_bitrate = 96000;
                     s.quality_index = 8;
                     s.b_vop_count = 2;
                   }});
  }
  // Quantisers the engine chooses pass QP 16 by (a constant-quality picture quantiser, an
  // adaptive map between 14 and 21): MPEG-quantised intra macroblocks there differed in the
  // bit-exact decoder.
  v.push_back({"mpeg_constant_quality_around_qp16", 9, 176, 144, 10, [](m4_settings& s) {
                 s.quant_type = 1;
                 s.rc_mode = 2;
                 s.quality_index = 7;
                 s.b_vop_count = 0;
               }});
  v.push_back({"mpeg_adaptive_quantisation_around_qp16", 9, 96, 64, 3,
               [](m4_settings& s) {
                 s.quant_type = 1;
                 s.adaptive_quant = 1;
                 s.qp_intra = 14;
                 s.gop_length = 1;
               },
               grain});
  return v;
}

class mp4v_mmx_decoders : public mp4v_oracle, public ::testing::WithParamInterface<mmx_case> {};

TEST_P(mp4v_mmx_decoders, EveryDecoderGivesTheReconstruction) {
  const mmx_case& c = GetParam();
  m4_settings s = base(c.video_type, c.w, c.h);
  c.tweak(s);
  encoded r;
  encode(s, c.frames, &r, c.content);
  if (HasFatalFailure()) return;
  ASSERT_EQ(static_cast<int>(r.recon.size()), c.frames);
  const auto player = decode(r.out.bytes, "m4v", c.w, c.h, "xvid", false);
  const auto strict = decode(r.out.bytes, "m4v", c.w, c.h, "xvid", true);
  const xvid_result xvid = xvid_decode(r.out.bytes, c.w, c.h);
  EXPECT_EQ(xvid.error, "");
  const std::pair<const char*, const std::vector<std::vector<uint8_t>>*> decoders[] = {
      {"ffmpeg", &player}, {"ffmpeg bit-exact", &strict}, {"xvid", &xvid.pictures}};
  for (const auto& [name, pics] : decoders) {
    ASSERT_EQ(pics->size(), r.recon.size()) << name;
    if (c.strict_differs && pics == &strict) {
      EXPECT_FALSE(strict.front() == r.recon.front());
      continue;
    }
    // Outside its bit-exact mode libavcodec forms some rounding-type-1 half-sample averages with a
    // shortcut that is one off next to samples of 0: with alternating rounding types its pictures
    // may differ from the reconstruction in a few samples, never by much.
    if (pics == &player && s.rounding_control) {
      for (size_t i = 0; i < pics->size(); ++i) {
        size_t differ = 0;
        for (size_t k = 0; k < r.recon[i].size(); ++k) {
          const int d = std::abs((*pics)[i][k] - r.recon[i][k]);
          EXPECT_LE(d, 2) << name << ": picture " << i << " sample " << k;
          differ += d != 0;
        }
        EXPECT_LE(differ, r.recon[i].size() / 1000) << name << ": picture " << i;
      }
      continue;
    }
    for (size_t i = 0; i < pics->size(); ++i)
      EXPECT_TRUE((*pics)[i] == r.recon[i])
          << name << ": picture " << i << " PSNR " << psnr((*pics)[i], r.recon[i]);
  }
}

INSTANTIATE_TEST_SUITE_P(Table, mp4v_mmx_decoders, ::testing::ValuesIn(mmx_cases()),
                         [](const auto& info) { return info.param.name; });

// H.263 codes every macroblock intra at least once in 132 codings (the inverse transforms of
// encoder and decoder may differ): over a long group no macroblock goes longer.
TEST_F(mp4v_oracle, H263RefreshesEveryMacroblock) {
  m4_settings s = base(30, 128, 96);
  s.gop_length = 300;
  s.qp_intra = s.qp_inter = 6;
  encoded r;
  const int n = 300;
  encode(s, n, &r);
  const std::string path = write_temp(r.out.bytes, "h263");
  std::string output;
  suite_test::run_command("ffmpeg -nostdin -threads 1 -debug mb_type -f h263 -i " + path + " -f null - 2>&1",
                          &output);
  std::vector<int> run(48, 0);
  int longest = 0, refreshed = 0, pictures = 0, row = 0;
  std::istringstream lines(output);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.find("New frame") != std::string::npos) {
      ++pictures, row = 0;
      continue;
    }
    const size_t b = line.find("] ");
    if (pictures == 0 || b == std::string::npos) continue;
    const std::string cells = line.substr(b + 2);
    if (cells.size() != 24 || row >= 6) continue;
    for (int x = 0; x < 8; ++x) {
      const char c = cells[static_cast<size_t>(3 * x)];
      int& k = run[static_cast<size_t>(row * 8 + x)];
      if (c == 'i' || c == 'I') {
        if (pictures > 1 && k > 0) ++refreshed;
        k = 0;
      } else if (c != 'S') {
        longest = std::max(longest, ++k);
      }
    }
    ++row;
  }
  EXPECT_EQ(pictures, n);
  EXPECT_LE(longest, 131);
  EXPECT_GE(longest, 100);  // the macroblocks were coded inter for long stretches
  EXPECT_GT(refreshed, 0);
}

// The vector range follows the motion: a fast pan widens the P-VOPs' f_code step by step up to 5,
// still pictures narrow it back to 2. Read from libavcodec's picture header trace, and the stream
// still decodes to the reconstruction.
TEST_F(mp4v_oracle, FCodeFollowsTheMotion) {
  m4_settings s = base(9, 176, 144);
  s.b_vop_count = 0;
  s.gop_length = 100;
  encoded r;
  const int n = 30;
  // A smooth pattern panning 28 samples right and 14 down per picture, then standing still.
  encode(s, n, &r, [](int w, int h, int t) {
    std::vector<uint8_t> p(static_cast<size_t>(w) * h * 3 / 2, 128);
    const int k = std::min(t, 12);
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        const double u = x + 28 * k, v = y + 14 * k;
        p[static_cast<size_t>(y) * w + x] = static_cast<uint8_t>(
            120 + 60 * std::sin(u / 13.0) * std::cos(v / 11.0) + 30 * std::sin((u + v) / 29.0));
      }
    return p;
  });
  if (HasFatalFailure()) return;
  expect_decodes_to_recon(r, s, "m4v");
  const std::string path = write_temp(r.out.bytes, "m4v");
  std::string output;
  suite_test::run_command("ffmpeg -nostdin -threads 1 -debug pict -f m4v -i " + path + " -f null - 2>&1",
                          &output);
  std::vector<int> fcodes, roundings;
  std::istringstream lines(output);
  for (std::string line; std::getline(lines, line);) {
    const size_t f = line.find("fc:");
    if (f == std::string::npos || line.find(" P size:") == std::string::npos) continue;
    fcodes.push_back(std::atoi(line.c_str() + f + 3));
    roundings.push_back(std::atoi(line.c_str() + line.find("rnd:") + 4));
  }
  ASSERT_EQ(fcodes.size(), static_cast<size_t>(n - 1)) << output;
  EXPECT_EQ(fcodes.front(), 2);
  EXPECT_EQ(*std::max_element(fcodes.begin(), fcodes.end()), 5) << ::testing::PrintToString(fcodes);
  EXPECT_EQ(fcodes.back(), 2);
  for (size_t i = 1; i < fcodes.size(); ++i)
    EXPECT_LE(std::abs(fcodes[i] - fcodes[i - 1]), 1) << "P-VOP " << i;
}

// Rounding types of P pictures as libavcodec's header trace reads them. With rounding control they
// alternate from type 0 at the first P picture after each I picture, B pictures carrying none and
// leaving the turn unchanged; H.263 carries them in the extended picture header only. Without
// rounding control every P picture has type 0. The bit-exact decode equals the reconstruction, so
// the prediction used the type written in each header.
TEST_F(mp4v_oracle, RoundingTypesOfPPicturesAlternateFromEachIPicture) {
  struct {
    const char* name;
    int video_type, frames;
    const char* format;
    void (*tweak)(m4_settings&);
    bool alternate;
    bool host_skips = false;  // pictures 2 and 10, P pictures the host asks to skip
  } const cases[] = {
      {"mpeg4_p_only", 9, 15, "m4v", [](m4_settings& s) { s.b_vop_count = 0; }, true},
      {"mpeg4_b_vops", 9, 15, "m4v", [](m4_settings& s) { s.b_vop_count = 2; }, true},
      {"mpeg4_quarter_sample_four_vectors", 9, 15, "m4v",
       [](m4_settings& s) {
         s.b_vop_count = 0;
         s.subpel_depth = 2;
         s.four_mv = 1;
       },
       true},
      {"mpeg4_mpeg_quantisation_rate_control", 9, 15, "m4v",
       [](m4_settings& s) {
         s.b_vop_count = 1;
         s.quant_type = 1;
         s.rc_mode = 1;
         s.target_bitrate = 96000;
       },
       true},
      {"mpeg4_host_skipped_pictures", 9, 15, "m4v", [](m4_settings& s) { s.b_vop_count = 0; }, true, true},
      {"mpeg4_off", 9, 15, "m4v",
       [](m4_settings& s) {
         s.b_vop_count = 0;
         s.rounding_control = 0;
       },
       false},
      {"h263_extended_header", 33, 15, "h263",
       [](m4_settings& s) { annexes(s, false, false, true, false, false); }, true},
      {"h263_baseline", 30, 15, "h263", [](m4_settings&) {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    m4_settings s = base(c.video_type, 176, 144);
    s.gop_length = 7;
    s.rounding_control = 1;
    c.tweak(s);
    encoded r;
    const auto skip = [&c](int t) { return c.host_skips && (t == 2 || t == 10); };
    encode(s, c.frames, &r, make_picture, skip);
    if (HasFatalFailure()) return;
    ASSERT_EQ(static_cast<int>(r.types.size()), c.frames);
    // Skipped pictures are not coded (no header line in the trace) and leave the turn as it was.
    std::vector<int> expected;
    int since_intra = 0;
    for (size_t i = 0; i < r.types.size(); ++i) {
      if (r.types[i] == 1) since_intra = 0;
      if (r.types[i] == 2 && !skip(static_cast<int>(i)))
        expected.push_back(c.alternate ? since_intra++ & 1 : 0);
    }
    ASSERT_GE(std::count(r.types.begin(), r.types.end(), 1), 2) << "a second I picture restarts the turn";
    if (!c.host_skips) expect_decodes_to_recon(r, s, c.format);
    const std::string path = write_temp(r.out.bytes, c.format);
    std::string output;
    suite_test::run_command(std::string("ffmpeg -nostdin -threads 1 -debug pict -f ") + c.format + " -i " +
                                path + " -f null - 2>&1",
                            &output);
    // The trace prints 1 for rounding type 0 (the "+1" of the averages). The stream probe decodes the
    // first pictures once more before: the last P lines are the stream's.
    std::vector<int> roundings;
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);)
      if (line.find(" P size:") != std::string::npos && line.find("rnd:") != std::string::npos)
        roundings.push_back(1 - std::atoi(line.c_str() + line.find("rnd:") + 4));
    ASSERT_GE(roundings.size(), expected.size()) << output;
    roundings.erase(roundings.begin(), roundings.end() - static_cast<std::ptrdiff_t>(expected.size()));
    EXPECT_EQ(roundings, expected);
  }
}

// A photograph-like texture: random detail at scales of 2 to 32 samples, the finest strongest,
// that pictures sample at any horizontal offset (bilinear between the grid points).
class fine_texture {
 public:
  fine_texture(int w, int h) : w_(w) {
    uint32_t seed = 7;
    for (int scale : {2, 4, 8, 16, 32}) {
      layer l{scale, w / scale + 2, h / scale + 2, {}};
      l.grid.resize(static_cast<size_t>(l.gw) * l.gh);
      for (double& g : l.grid) {
        seed = seed * 1664525u + 1013904223u;
        g = static_cast<double>(seed >> 24) / 255.0 - 0.5;
      }
      layers_.push_back(std::move(l));
    }
  }
  // A w x h picture (grey chroma) whose left edge is at x0 of the texture, with uniform noise of
  // +-noise per sample drawn from `seed`.
  std::vector<uint8_t> picture(int w, int h, double x0, int noise = 0, uint32_t seed = 1) const {
    std::vector<uint8_t> p(static_cast<size_t>(w) * h * 3 / 2, 128);
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        double v = 128;
        for (const layer& l : layers_) {
          const double fx = (x0 + x) / l.scale, fy = static_cast<double>(y) / l.scale;
          const int ix = static_cast<int>(fx), iy = static_cast<int>(fy);
          const double ax = fx - ix, ay = fy - iy;
          auto g = [&](int i, int j) { return l.grid[static_cast<size_t>(j) * l.gw + i]; };
          v += (24.0 + 4.0 * (32 / l.scale)) * ((1 - ay) * ((1 - ax) * g(ix, iy) + ax * g(ix + 1, iy)) +
                                                ay * ((1 - ax) * g(ix, iy + 1) + ax * g(ix + 1, iy + 1)));
        }
        if (noise) {
          seed = seed * 1664525u + 1013904223u;
          v += static_cast<int>((seed >> 24) % (2 * noise + 1)) - noise;
        }
        p[static_cast<size_t>(y) * w + x] = static_cast<uint8_t>(std::clamp(v, 0.0, 255.0));
      }
    return p;
  }
  int width() const { return w_; }

 private:
  struct layer {
    int scale, gw, gh;
    std::vector<double> grid;
  };
  int w_;
  std::vector<layer> layers_;
};

// For each decoded picture (display order), its distance in pictures to its forward reference.
std::vector<int> forward_distances(const std::vector<picture_vectors>& pics) {
  std::vector<int> d(pics.size(), 0);
  for (size_t i = 1; i < pics.size(); ++i) {
    size_t before = i - 1;
    while (before > 0 && pics[before].type == 'B') --before;
    d[i] = static_cast<int>(i - before);
  }
  return d;
}

// Bytes of each coded picture by type (1 I, 2 P, 3 B), summed from the picture starts.
std::array<std::vector<size_t>, 4> picture_bytes(const encoded& r) {
  std::array<std::vector<size_t>, 4> out;
  size_t start = 0;
  int type = 0;
  for (const auto& c : r.out.controls)
    if (c.id == STREAM_CTRL_PICTURE_START) {
      if (type) out[static_cast<size_t>(type)].push_back(c.byte_offset - start);
      start = c.byte_offset, type = c.data[0];
    }
  if (type) out[static_cast<size_t>(type)].push_back(r.out.bytes.size() - start);
  return out;
}

double mean_of(const std::vector<size_t>& v, size_t from = 0) {
  double s = 0;
  for (size_t i = from; i < v.size(); ++i) s += static_cast<double>(v[i]);
  return v.size() > from ? s / static_cast<double>(v.size() - from) : 0;
}

// A fast pan over a finely textured picture, 72 half samples to the right per picture: once the
// vector range has widened to hold it, the coded vectors of the P-VOPs' blocks whose match lies
// inside the reference follow the true motion (mean within 2 half samples per picture of distance),
// read from libavcodec's exported vectors (which hold no B-VOP vectors). With B-VOPs, the B-VOPs
// between such P-VOPs find the motion in both directions: they cost a fraction of the P-VOPs.
TEST_F(mp4v_oracle, LargeMotionIsFound) {
  constexpr int kStep = 36;
  const int w = 352, h = 288;
  for (const int bvops : {0, 2}) {
    const int frames = bvops ? 22 : 10;
    const fine_texture texture(w + kStep * frames, h);
    for (const char* level : {"mmx mmxext", "sse2"}) {
      SCOPED_TRACE(std::string(level) + ", B-VOPs " + std::to_string(bvops));
      WriteProfileStringA("mpeg4_encoder", "CPUFeatures", level);
      m4_settings s = base(9, w, h);
      s.b_vop_count = bvops;
      s.gop_length = 100;
      s.qp_intra = s.qp_inter = s.qp_bidir = 6;
      encoded r;
      encode(s, frames, &r, [&](int pw, int ph, int t) { return texture.picture(pw, ph, kStep * t); });
      if (HasFatalFailure()) return;
      const auto pics = exported_vectors(r.out.bytes);
      ASSERT_EQ(pics.size(), static_cast<size_t>(frames));
      const auto dist = forward_distances(pics);
      std::vector<double> means;
      double sum = 0, area = 0;
      for (size_t i = 1; i < pics.size(); ++i) {
        if (pics[i].type != 'P') continue;
        double ps = 0, pa = 0;
        for (const block_vector& v : pics[i].blocks)
          if (v.source < 0 && v.x + v.w + kStep * dist[i] <= w)
            ps += v.dx / dist[i] * v.w * v.h, pa += v.w * v.h;
        means.push_back(pa ? ps / pa : 0);
        // The first pictures widen the vector range step by step.
        if (i >= (bvops ? 12u : 3u)) sum += ps, area += pa;
      }
      ASSERT_GT(area, 0);
      EXPECT_NEAR(sum / area, 2 * kStep, 2.0) << ::testing::PrintToString(means);
      if (bvops) {
        const auto bytes = picture_bytes(r);
        ASSERT_GE(bytes[3].size(), 6u);
        const double b = mean_of(bytes[3], bytes[3].size() - 4), p = mean_of(bytes[2], bytes[2].size() - 2);
        EXPECT_LT(b, 0.35 * p) << "B-VOP bytes " << ::testing::PrintToString(bytes[3]) << ", P-VOP "
                               << ::testing::PrintToString(bytes[2]);
      }
    }
  }
}

// Per-picture letters of the macroblock types as libavcodec reads them (-debug mb_type), in
// decoding order, each after the picture's type letter: in B-VOPs 'X' marks an interpolated
// macroblock, 'D' a direct one. Letter 1 is the partition instead ('+' four vectors).
std::vector<std::string> decoded_mb_types(const std::vector<uint8_t>& bytes, int mb_w, int letter = 0) {
  const std::string in = write_temp(bytes, "m4v");
  std::string output;
  suite_test::run_command("ffmpeg -nostdin -threads 1 -debug mb_type -f m4v -i " + in + " -f null - 2>&1",
                          &output);
  std::vector<std::string> pics;
  std::istringstream lines(output);
  std::string line;
  while (std::getline(lines, line)) {
    if (const size_t f = line.find("New frame, type: "); f != std::string::npos) {
      pics.emplace_back(1, line[f + 17]);
      continue;
    }
    const size_t b = line.find("] ");
    if (pics.empty() || b == std::string::npos) continue;
    const std::string row = line.substr(b + 2);
    // Three letters per macroblock: type, partition, interlacing.
    if (static_cast<int>(row.size()) != 3 * mb_w) continue;
    for (int i = 0; i < mb_w; ++i) pics.back() += row[static_cast<size_t>(3 * i + letter)];
  }
  return pics;
}

// B-VOPs of a noisy pan of 3 half samples per picture, the first B-VOP after each reference a
// sample off the straight path (which direct mode cannot follow), at the default B count: the
// interpolated mode averages the noise of both references away in a good part of the macroblocks,
// the B-VOPs cost a fraction of the P-VOPs, and the stream decodes to the reconstruction.
TEST_F(mp4v_oracle, BVopsInterpolateAndRefine) {
  const int w = 352, h = 288, frames = 13;
  const fine_texture texture(w + 2 * frames, h);
  m4_settings s = base(9, w, h);
  s.b_vop_count = 2;
  s.gop_length = 100;
  s.qp_intra = s.qp_inter = s.qp_bidir = 8;
  encoded r;
  encode(s, frames, &r, [&](int pw, int ph, int t) {
    return texture.picture(pw, ph, 1.5 * t + (t % 3 == 1 ? 1.0 : 0.0), 12, static_cast<uint32_t>(t + 1));
  });
  if (HasFatalFailure()) return;
  expect_decodes_to_recon(r, s, "m4v");
  const auto types = decoded_mb_types(r.out.bytes, w / 16);
  // The program may not report the last picture.
  ASSERT_GE(types.size(), static_cast<size_t>(frames - 1));
  size_t interpolated = 0, b_mbs = 0;
  for (const std::string& t : types)
    if (t[0] == 'B') {
      b_mbs += t.size() - 1;
      interpolated += static_cast<size_t>(std::count(t.begin() + 1, t.end(), 'X'));
    }
  ASSERT_GT(b_mbs, 0u);
  EXPECT_GT(static_cast<double>(interpolated) / static_cast<double>(b_mbs), 0.2)
      << interpolated << " of " << b_mbs;
  const auto bytes = picture_bytes(r);
  const double b = mean_of(bytes[3]), p = mean_of(bytes[2]);
  EXPECT_LT(b, 0.5 * p) << "B-VOP bytes " << ::testing::PrintToString(bytes[3]) << ", P-VOP "
                        << ::testing::PrintToString(bytes[2]);
}

// Columns 8 samples wide that move in turn 2 samples right and 2 left per picture: the left and
// right halves of every macroblock move apart, so four vectors follow what one cannot. The
// split stays in use where it pays, also at the search effort that skips it for predictions
// whose error spreads evenly over the blocks.
TEST_F(mp4v_oracle, FourVectorsWhereHalvesMoveApart) {
  const int w = 176, h = 144, frames = 6;
  const fine_texture texture(w + 200, h);
  m4_settings s = base(9, w, h);
  s.b_vop_count = 0;
  s.four_mv = 1;
  s.search_effort = 1;
  s.qp_intra = s.qp_inter = 6;
  encoded r;
  encode(s, frames, &r, [&](int pw, int ph, int t) {
    const auto right = texture.picture(pw, ph, 20.0 - 2 * t), left = texture.picture(pw, ph, 150.0 + 2 * t);
    auto p = right;
    for (int y = 0; y < ph; ++y)
      for (int x = 8; x < pw; x += 16)
        for (int i = 0; i < 8; ++i)
          p[static_cast<size_t>(y) * pw + x + i] = left[static_cast<size_t>(y) * pw + x + i];
    return p;
  });
  if (HasFatalFailure()) return;
  expect_decodes_to_recon(r, s, "m4v");
  const auto parts = decoded_mb_types(r.out.bytes, w / 16, 1);
  size_t four = 0, p_mbs = 0;
  for (const std::string& t : parts)
    if (t[0] == 'P') {
      p_mbs += t.size() - 1;
      four += static_cast<size_t>(std::count(t.begin() + 1, t.end(), '+'));
    }
  ASSERT_GT(p_mbs, 0u);
  EXPECT_GT(static_cast<double>(four) / static_cast<double>(p_mbs), 0.3) << four << " of " << p_mbs;
}

// The deinterlacing prefilter rebuilds the odd lines of pictures taller than 288 lines from the
// lines above and below (the last two odd lines of each plane stay): the engine's stream equals the
// stream of the same pictures filtered beforehand and coded without the prefilter. Pictures of 288
// lines are coded as they are.
TEST_F(mp4v_oracle, DeinterlacingPrefilter) {
  auto filtered = [](int w, int h, int t) {
    auto p = interlaced(w, h, t);
    auto rebuild = [](uint8_t* plane, int stride, int rows) {
      for (int r = 1; r < 2 * (rows / 2 - 2); r += 2)
        for (int x = 0; x < stride; ++x)
          plane[r * stride + x] =
              static_cast<uint8_t>((plane[(r - 1) * stride + x] + plane[(r + 1) * stride + x] + 1) >> 1);
    };
    rebuild(p.data(), w, h);
    rebuild(p.data() + w * h, w / 2, h / 2);
    rebuild(p.data() + w * h + (w / 2) * (h / 2), w / 2, h / 2);
    return p;
  };
  for (int h : {320, 288}) {
    m4_settings s = base(9, 48, h);
    s.b_vop_count = 1;
    encoded with, without;
    s.deinterlace_vop = 1;
    encode(s, 4, &with, interlaced);
    s.deinterlace_vop = 0;
    encode(s, 4, &without, h > 288 ? picture_fn(filtered) : picture_fn(interlaced));
    if (HasFatalFailure()) return;
    EXPECT_TRUE(with.out.bytes == without.out.bytes) << h << " lines";
    // The filter changed what was coded.
    encoded plain;
    encode(s, 4, &plain, interlaced);
    EXPECT_EQ(plain.out.bytes == with.out.bytes, h == 288) << h << " lines";
  }
}

// The macroblock modes the decoder reads (-debug mb_type): B-VOPs use direct mode with and
// without residual ('D', 'd') besides forward and backward prediction.
TEST_F(mp4v_oracle, DirectModeIsUsed) {
  auto marks = [](const encoded& r) {
    const std::string path = write_temp(r.out.bytes, "m4v");
    std::string output;
    suite_test::run_command("ffmpeg -nostdin -threads 1 -debug mb_type -f m4v -i " + path + " -f null - 2>&1",
                            &output);
    std::string cells;
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);) {
      const size_t b = line.find("] ");
      if (line.rfind("[mpeg4", 0) == 0 && b != std::string::npos &&
          line.find("New frame") == std::string::npos)
        cells += line.substr(b + 2);
    }
    return cells;
  };
  m4_settings s = base(9, 176, 144);
  s.b_vop_count = 2;
  encoded b;
  encode(s, 12, &b);
  if (HasFatalFailure()) return;
  const std::string bm = marks(b);
  EXPECT_GT(std::count(bm.begin(), bm.end(), 'D'), 0) << bm;
  EXPECT_GT(std::count(bm.begin(), bm.end(), 'd'), 0) << bm;
  EXPECT_GT(std::count(bm.begin(), bm.end(), '>'), 0) << bm;
  EXPECT_GT(std::count(bm.begin(), bm.end(), '<'), 0) << bm;
}

TEST_F(mp4v_oracle, HeadersParseInFfprobe) {
  m4_settings s = base(7, 352, 288);
  uint8_t buf[1000];
  int len = 0;
  ASSERT_EQ(m4OutVideoGetParSets(nullptr, &s, buf, &len), 0);
  ASSERT_GT(len, 16);
  const std::string path = write_temp(std::vector<uint8_t>(buf, buf + len), "m4v");
  std::string out;
  suite_test::run_command("ffprobe -v error -f m4v -show_streams " + path + " 2>&1", &out);
  EXPECT_NE(out.find("width=352"), std::string::npos) << out;
  EXPECT_NE(out.find("height=288"), std::string::npos) << out;
  EXPECT_NE(out.find("profile=Advanced Simple Profile"), std::string::npos) << out;
  // The first picture's stream starts with the same headers.
  encoded r;
  encode(s, 1, &r);
  ASSERT_GE(r.out.bytes.size(), static_cast<size_t>(len));
  EXPECT_EQ(0, std::memcmp(r.out.bytes.data(), buf, static_cast<size_t>(len)));
}

// A clip of unrelated scenes: every new scene starts with an I-VOP (picture types as ffprobe
// reads them), although the group of pictures is longer than the clip.
TEST_F(mp4v_oracle, SceneCutsStartIntraPictures) {
  if (!suite_test::have_program("ffprobe")) GTEST_SKIP() << "ffprobe not installed";
  const std::string dir = suite_test::make_temp_dir("mp4v");
  const std::string raw = dir + "/scenes.yuv";
  const char* sources[] = {"testsrc2=size=96x64:rate=25", "smptehdbars=size=96x64:rate=25",
                           "mandelbrot=size=96x64:rate=25", "rgbtestsrc=size=96x64:rate=25"};
  std::string cmd = "ffmpeg -nostdin -v error";
  for (const char* src : sources) cmd += std::string(" -f lavfi -i ") + src;
  cmd += " -filter_complex \"";
  for (int i = 0; i < 4; ++i)
    cmd += "[" + std::to_string(i) + ":v]trim=end_frame=10,setpts=PTS-STARTPTS[v" + std::to_string(i) + "];";
  cmd += "[v0][v1][v2][v3]concat=n=4:v=1\" -pix_fmt yuv420p -f rawvideo -y " + raw + " 2>&1";
  std::string output;
  ASSERT_EQ(suite_test::run_command(cmd, &output), 0) << output;
  std::ifstream f(raw, std::ios::binary);
  std::vector<uint8_t> all((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  const size_t size = 96 * 64 * 3 / 2;
  ASSERT_EQ(all.size(), 40 * size);
  for (int b_vops : {0, 2}) {
    m4_settings s = base(9, 96, 64);
    s.gop_length = 100;
    s.b_vop_count = b_vops;
    encoded r;
    encode(s, 40, &r, [&](int, int, int t) {
      return std::vector<uint8_t>(all.begin() + static_cast<ptrdiff_t>(t * size),
                                  all.begin() + static_cast<ptrdiff_t>((t + 1) * size));
    });
    const std::string path = write_temp(r.out.bytes, "m4v");
    std::string types;
    suite_test::run_command(
        "ffprobe -v error -f m4v -show_frames -show_entries frame=pict_type -of csv=p=0 " + path, &types);
    std::string seq;
    for (char ch : types)
      if (ch == 'I' || ch == 'P' || ch == 'B') seq += ch;
    ASSERT_EQ(seq.size(), 40u) << types;
    for (int scene = 0; scene < 4; ++scene) EXPECT_EQ(seq[static_cast<size_t>(scene * 10)], 'I') << seq;
    EXPECT_EQ(std::count(seq.begin(), seq.end(), 'I'), 4) << seq;
  }
}

}  // namespace
