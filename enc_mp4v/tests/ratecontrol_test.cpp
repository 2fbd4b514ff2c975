// Rate control through the exported functions: the bit rate reached by constant and variable bit
// rate and the filler mode, the video buffer that constant bit rate holds, variable bit rate that
// follows the content, constant quantisers, the quantiser limits of variable bit rate, B-VOPs at
// 1.4 x the P-VOP quantiser less 0.5, I-VOPs at about the P-VOPs' quantiser without a jump after
// them, temporal noise coded with P-VOPs down to low rates, and two passes through the host's side-file stream (the analysis
// pass's "M4VS" statistics, whose bit counts include the closing alignment, read back by the
// encoding pass, which meets its target on short clips; missing, truncated, foreign and damaged
// statistics refused with their reason, and statistics that stop fitting the pictures fail the
// call where that shows).
#include <gtest/gtest.h>

#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "side_files.h"
#include "stream_recorder.h"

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

uint32_t i420() {
  uint32_t v;
  std::memcpy(&v, "I420", 4);
  return v;
}

// Pictures whose detail changes: static and smooth in the first half, busy in the second.
std::vector<uint8_t> two_halves(int w, int h, int t, int n) {
  std::vector<uint8_t> p(static_cast<size_t>(w) * h * 3 / 2, 128);
  const bool busy = t >= n / 2;
  uint32_t seed = 12345u + static_cast<uint32_t>(t) * 7919u;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      double v = 110 + 40 * std::sin((x + (busy ? 3 * t : 0)) / 11.0) * std::cos(y / 9.0);
      if (busy) {
        seed = seed * 1664525u + 1013904223u;
        v += static_cast<int>((seed >> 24) % 48) - 24;
      }
      p[static_cast<size_t>(y) * w + x] = static_cast<uint8_t>(std::clamp(v, 0.0, 255.0));
    }
  return p;
}

// A camera pan over smooth shapes with a little grain: content a low rate can carry.
std::vector<uint8_t> panning(int w, int h, int t, int) {
  std::vector<uint8_t> p(static_cast<size_t>(w) * h * 3 / 2, 128);
  uint32_t seed = 777u + static_cast<uint32_t>(t);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const double u = x + 1.5 * t, v = y + 0.5 * t;
      double s = 120 + 60 * std::sin(u / 23.0) * std::cos(v / 17.0) + 30 * std::sin((u + v) / 41.0);
      if ((x - 40 - 2 * t % 200) * (x - 40 - 2 * t % 200) + (y - h / 2) * (y - h / 2) < 300) s = 220;
      seed = seed * 1664525u + 1013904223u;
      s += static_cast<int>((seed >> 28) % 5) - 2;
      p[static_cast<size_t>(y) * w + x] = static_cast<uint8_t>(std::clamp(s, 0.0, 255.0));
    }
  return p;
}

struct run_result {
  int init = 0, done = 0;
  std::vector<int> bytes, types, qp_min, qp_max;
  std::vector<int> refused;  // pictures whose m4OutVideoPutFrame failed
  double kbps(double fps) const {
    double sum = 0;
    for (int b : bytes) sum += b * 8.0;
    return bytes.empty() ? 0 : sum * fps / static_cast<double>(bytes.size()) / 1000.0;
  }
};

using picture_fn = std::function<std::vector<uint8_t>(int w, int h, int t, int n)>;

// Pictures the host asks to skip (M4_OPT_SKIP_PICTURE).
using skip_fn = std::function<bool(int t)>;

run_result encode(m4_settings s, int n, const picture_fn& pic, uint32_t flags = 0, side_files* side = nullptr,
                  const skip_fn& skip = nullptr) {
  run_result r;
  EXPECT_EQ(m4OutVideoChkSettings(lookup, &s), 0);
  m4_instance* enc = m4OutVideoNew(lookup, &s);
  EXPECT_NE(enc, nullptr);
  if (!enc) return r;
  stream_recorder out;
  void* opts[3] = {side ? &side->bs : nullptr, nullptr, nullptr};
  r.init = m4OutVideoInit(enc, &out.bs, flags, side ? opts : nullptr);
  if (r.init == 0) {
    for (int t = 0; t < n; ++t) {
      auto p = pic(s.width, s.height, t, n);
      void* none[1] = {nullptr};
      const bool skipped = skip && skip(t);
      if (m4OutVideoPutFrame(enc, p.data(), s.width, s.width, s.height, i420(),
                             skipped ? M4_OPT_SKIP_PICTURE : 0, skipped ? none : nullptr) != 0)
        r.refused.push_back(t);
    }
    r.done = m4OutVideoDone(enc, 0);
  }
  m4OutVideoFree(enc);
  size_t last = 0;
  for (const auto& c : out.controls) {
    if (c.id == STREAM_CTRL_PICTURE_START) r.types.push_back(c.data[0] - 1);
    if (c.id == STREAM_CTRL_PICTURE_STATS) {
      double mn, mx;
      std::memcpy(&mn, c.data.data() + 104, 8);
      std::memcpy(&mx, c.data.data() + 112, 8);
      r.qp_min.push_back(static_cast<int>(mn));
      r.qp_max.push_back(static_cast<int>(mx));
    }
    if (c.id == STREAM_CTRL_UNIT_COMPLETE) {
      r.bytes.push_back(static_cast<int>(c.byte_offset - last));
      last = c.byte_offset;
    }
  }
  return r;
}

m4_settings settings(int rc_mode, int bitrate, int w = 176, int h = 144, double fps = 15) {
  m4_settings s;
  m4OutVideoDefaults(&s, 7, 1);
  s.width = w;
  s.height = h;
  s.frame_rate = fps;
  s.rc_mode = rc_mode;
  s.target_bitrate = bitrate;
  s.max_bitrate = 2 * bitrate;
  s.vbv_buffer_size = 327680;
  s.gop_length = 30;
  s.b_vop_count = 0;
  s.no_level_bitrate_limit = 1;
  return s;
}

picture_fn moving() {
  return [](int w, int h, int t, int) { return make_picture(w, h, t); };
}

struct rate_case {
  const char* name;
  int mode, bitrate, b_vops, w, h;
  double fps;
  bool pan = false;
};

class mp4v_rate : public ::testing::TestWithParam<rate_case> {};

TEST_P(mp4v_rate, ReachesTheTarget) {
  const auto& c = GetParam();
  m4_settings s = settings(c.mode, c.bitrate, c.w, c.h, c.fps);
  s.b_vop_count = c.b_vops;
  run_result r = encode(s, 90, c.pan ? picture_fn(panning) : moving());
  ASSERT_EQ(r.bytes.size(), 90u);
  EXPECT_NEAR(r.kbps(c.fps), c.bitrate / 1000.0, 0.10 * c.bitrate / 1000.0) << c.name;
}

const rate_case rate_cases[] = {
    {"cbr_64k", 0, 64000, 0, 176, 144, 15},
    {"cbr_160k", 0, 160000, 0, 176, 144, 15},
    {"vbr_96k", 1, 96000, 0, 176, 144, 15},
    {"vbr_b_vops", 1, 128000, 2, 176, 144, 15},
    // The bits per sample of 1 Mbit/s at 1280 x 720 and 25 pictures per second.
    {"vbr_low_rate_per_sample", 1, 61000, 0, 320, 176, 25, true},
    {"cbr_low_rate_per_sample", 0, 61000, 0, 320, 176, 25, true},
    {"filler_follows_the_target", 4, 96000, 0, 176, 144, 15},
};
INSTANTIATE_TEST_SUITE_P(Modes, mp4v_rate, ::testing::ValuesIn(rate_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// The decoder's buffer, filled at the rate and emptied by every picture, never runs empty and
// never overflows at constant bit rate (stuffing fills it).
TEST(mp4v_rate_control, ConstantRateHoldsTheBuffer) {
  m4_settings s = settings(0, 96000);
  s.vbv_buffer_size = 163840;
  const int n = 60;
  run_result r = encode(s, n, two_halves);
  ASSERT_EQ(r.bytes.size(), static_cast<size_t>(n));
  ASSERT_EQ(m4OutVideoChkSettings(lookup, &s), 0);
  const double B = s.vbv_buffer_size, per = s.target_bitrate / s.frame_rate;
  double F = std::floor(B / 16384.0) * 10880;
  for (int i = 0; i < n; ++i) {
    F -= r.bytes[static_cast<size_t>(i)] * 8.0;
    EXPECT_GE(F, 0.0) << "buffer empty at picture " << i;
    F += per;
    EXPECT_LE(F, B + 8) << "buffer overflows at picture " << i;
  }
}

// Variable bit rate spends more of its bits where the content is busy than constant bit rate.
TEST(mp4v_rate_control, VariableRateFollowsTheContent) {
  const int n = 90;
  auto share = [&](int mode) {
    m4_settings s = settings(mode, 96000);
    run_result r = encode(s, n, two_halves);
    double first = 0, second = 0;
    for (int i = 0; i < n; ++i) (i < n / 2 ? first : second) += r.bytes[static_cast<size_t>(i)];
    return second / (first + second);
  };
  const double cbr = share(0), vbr = share(1);
  EXPECT_GT(vbr, cbr + 0.08) << "busy half's share: constant " << cbr << ", variable " << vbr;
}

TEST(mp4v_rate_control, ConstantQuantiserKeepsTheQuantisers) {
  m4_settings s = settings(3, 64000);
  s.qp_intra = 7;
  s.qp_inter = 9;
  s.gop_length = 5;
  run_result r = encode(s, 8, moving());
  ASSERT_EQ(r.types.size(), 8u);
  for (size_t i = 0; i < r.types.size(); ++i) {
    const int want = r.types[i] == 0 ? 7 : 9;
    EXPECT_EQ(r.qp_min[i], want) << i;
    EXPECT_EQ(r.qp_max[i], want) << i;
  }
}

// Variable bit rate keeps every quantiser within min_quant..max_quant, whether the rate asks
// for finer or coarser ones; H.263 never goes below 3. (A P-VOP far over the buffer is not coded
// at all: its few bytes carry quantiser 31.)
TEST(mp4v_rate_control, VariableRateKeepsTheQuantiserLimits) {
  struct limit_case {
    int bitrate, min_q, max_q, h263;
  };
  for (const limit_case& c :
       {limit_case{20000, 5, 9, 0}, limit_case{900000, 5, 9, 0}, limit_case{900000, 2, 31, 1}}) {
    m4_settings s = settings(1, c.bitrate);
    s.min_quant = c.min_q;
    s.max_quant = c.max_q;
    s.h263_mode = c.h263;
    run_result r = encode(s, 40, moving());
    ASSERT_EQ(r.qp_min.size(), 40u);
    for (size_t i = 0; i < r.qp_min.size(); ++i) {
      if (r.bytes[i] < 24) continue;
      EXPECT_GE(r.qp_min[i], std::max(c.min_q, c.h263 ? 3 : 2)) << c.bitrate << " picture " << i;
      EXPECT_LE(r.qp_max[i], c.max_q) << c.bitrate << " picture " << i;
    }
  }
}

// Variable bit rate with B-VOPs: a B-VOP, from which nothing is predicted, takes 1.4 x the
// quantiser of the P-VOP coded before it less 0.5, never finer than it (within the rounding of
// both), and the rate holds.
TEST(mp4v_rate_control, BVopsTakeACoarserQuantiserThanTheReferences) {
  m4_settings s = settings(1, 50000, 320, 176, 25);
  s.b_vop_count = 2;
  s.gop_length = 25;
  const int n = 150;
  run_result r = encode(s, n, panning);
  ASSERT_EQ(r.bytes.size(), static_cast<size_t>(n));
  ASSERT_EQ(r.types.size(), r.qp_min.size());
  int checked = 0, last_ref_type = -1, last_p_qp = 0;
  for (size_t i = 0; i < r.types.size(); ++i) {
    // Without adaptive quantisation every macroblock of a picture has the picture's quantiser.
    ASSERT_EQ(r.qp_min[i], r.qp_max[i]) << i;
    ASSERT_LT(static_cast<unsigned>(r.types[i]), 3u) << i;
    if (r.types[i] != 2) {
      last_ref_type = r.types[i];
      if (r.types[i] == 1) last_p_qp = r.qp_min[i];
      continue;
    }
    if (last_ref_type != 1) continue;
    const double b_qp = std::max(1.0 * last_p_qp, 1.4 * last_p_qp - 0.5);
    // The P quantiser's rounding (0.5) scaled by 1.4, and the B quantiser's own.
    EXPECT_NEAR(r.qp_min[i], std::min(b_qp, 31.0), 1.25) << "B-VOP " << i << ", P " << last_p_qp;
    ++checked;
  }
  EXPECT_GT(checked, 60);
  EXPECT_NEAR(r.kbps(s.frame_rate), 50.0, 0.10 * 50.0);
}

// Variable bit rate: an I-VOP takes about the quantiser of the P-VOPs before it, and the P-VOP
// after it keeps theirs (the I-VOP's bits are spread over its group, not won back at once).
TEST(mp4v_rate_control, IVopsKeepTheQuantiserOfTheirGroup) {
  for (int b_vops : {0, 2}) {
    m4_settings s = settings(1, 60000, 176, 144, 25);
    s.b_vop_count = b_vops;
    s.gop_length = 25;
    const int n = 200;
    run_result r = encode(s, n, panning);
    ASSERT_EQ(r.types.size(), static_cast<size_t>(n));
    ASSERT_EQ(r.qp_min.size(), r.types.size());
    int checked = 0;
    for (size_t i = 0; i < r.types.size(); ++i) {
      if (r.types[i] != 0 || i < 25) continue;
      int before = -1, after = -1;  // the P-VOPs coded last before and first after the I-VOP
      for (size_t j = i; j-- > 0 && before < 0;)
        if (r.types[j] == 1) before = r.qp_min[j];
      for (size_t j = i + 1; j < r.types.size() && after < 0; ++j)
        if (r.types[j] == 1) after = r.qp_min[j];
      if (before < 0 || after < 0) continue;
      EXPECT_NEAR(r.qp_min[i], 0.85 * before, 1.5) << "I-VOP " << i << ", B-VOPs " << b_vops;
      EXPECT_LE(std::abs(after - before), 1) << "P-VOPs around I-VOP " << i << ", B-VOPs " << b_vops;
      ++checked;
    }
    EXPECT_GE(checked, 6) << b_vops;
    EXPECT_NEAR(r.kbps(s.frame_rate), 60.0, 0.05 * 60.0) << b_vops;
  }
}

// Strong temporal noise on a still pattern: every prediction differs from its picture more than
// the picture's texture varies, yet the quantiser drops that noise. The pictures are P-VOPs (no
// run of I-VOPs, no B-VOPs, which would pay for nothing) and the rate reaches a target below what
// I-VOPs at the coarsest quantiser would need.
TEST(mp4v_rate_control, TemporalNoiseIsCodedWithPVops) {
  auto noisy = [](int w, int h, int t, int) {
    std::vector<uint8_t> p(static_cast<size_t>(w) * h * 3 / 2, 128);
    uint32_t seed = 99u + static_cast<uint32_t>(t) * 104729u;
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        double v = ((x / 48 + y / 48) % 2 ? 170 : 70) + 6 * std::sin(x / 7.0) * std::cos(y / 5.0);
        seed = seed * 1664525u + 1013904223u;
        v += static_cast<int>((seed >> 24) % 49) - 24;
        p[static_cast<size_t>(y) * w + x] = static_cast<uint8_t>(std::clamp(v, 0.0, 255.0));
      }
    return p;
  };
  m4_settings s = settings(1, 40000, 176, 144, 25);
  s.b_vop_count = 2;
  s.gop_length = 50;
  const int n = 150;
  run_result r = encode(s, n, noisy);
  ASSERT_EQ(r.types.size(), static_cast<size_t>(n));
  int count[3] = {};
  for (int t : r.types) ++count[std::clamp(t, 0, 2)];
  EXPECT_EQ(count[0], 3) << ::testing::PrintToString(r.types);
  EXPECT_EQ(count[2], 0);
  EXPECT_NEAR(r.kbps(s.frame_rate), 40.0, 0.1 * 40.0);
}

// Two passes: the analysis pass writes one record per coded picture after the "M4VS" header
// into side file 0; the encoding pass reads them and meets another target within 3% over 20
// seconds.
TEST(mp4v_rate_control, SecondPassMeetsTheTarget) {
  const int n = 300;
  const double fps = 15;
  side_files side;
  m4_settings s1 = settings(1, 120000, 96, 64, fps);
  run_result first = encode(s1, n, two_halves, 0x900, &side);
  ASSERT_EQ(first.init, 0);
  const auto& file = side.files[0].data;
  ASSERT_EQ(file.size(), 8u + 44u * first.bytes.size());
  const uint8_t header[8] = {'M', '4', 'V', 'S', 1, 0, 44, 0};
  EXPECT_EQ(0, std::memcmp(file.data(), header, 8));
  for (size_t i = 0; i < first.bytes.size(); ++i) {
    int32_t rec[11];
    std::memcpy(rec, file.data() + 8 + 44 * i, 44);
    EXPECT_EQ(rec[0], first.types[i]) << i;
    EXPECT_EQ(rec[2], static_cast<int>(i));
    EXPECT_EQ(rec[4], first.bytes[i] * 8) << i;
    EXPECT_EQ(rec[8] + rec[9] + rec[10], 24) << i;
  }
  m4_settings s2 = settings(1, 80000, 96, 64, fps);
  run_result second = encode(s2, n, two_halves, 0xF00, &side);
  ASSERT_EQ(second.init, 0);
  ASSERT_EQ(second.bytes.size(), static_cast<size_t>(n));
  EXPECT_NEAR(second.kbps(fps), 80.0, 0.03 * 80.0);
}

// The records' bit counts are the pictures' whole sizes, closing alignment included: [4] and
// [6] (no macroblock stuffing without a buffer to fill) equal the written bytes, and a skipped
// picture's [5] its whole size.
TEST(mp4v_rate_control, StatisticsCountTheAlignmentBits) {
  side_files side;
  m4_settings s = settings(1, 96000);
  s.b_vop_count = 2;
  const auto skip = [](int t) { return t % 7 == 3; };
  run_result r = encode(s, 30, moving(), 0x900, &side, skip);
  ASSERT_EQ(r.init, 0);
  const auto& file = side.files[0].data;
  ASSERT_EQ(file.size(), 8u + 44u * r.bytes.size());
  int skipped = 0, whole_bytes = 0;
  for (size_t i = 0; i < r.bytes.size(); ++i) {
    int32_t rec[11];
    std::memcpy(rec, file.data() + 8 + 44 * i, 44);
    EXPECT_EQ(rec[4], r.bytes[i] * 8) << i;
    EXPECT_EQ(rec[6], rec[4]) << i;
    if (rec[10] == 99 && rec[5] > 0) {
      ++skipped;
      EXPECT_EQ(rec[5], rec[4]) << i;
    } else {
      EXPECT_EQ(rec[5], 0) << i;
    }
    // Every picture ends on a byte: the alignment is counted in both.
    if (rec[4] % 8 == 0 && rec[6] % 8 == 0) ++whole_bytes;
  }
  EXPECT_GE(skipped, 3);
  EXPECT_EQ(whole_bytes, static_cast<int>(r.bytes.size()));
}

// Two passes on short clips: the encoding pass meets its target (below, above or at the analysis
// pass's rate, with B-VOPs, at constant bit rate) within 3%.
struct two_pass_case {
  const char* name;
  int mode, first_rate, second_rate, b_vops, n;
};

class mp4v_two_pass : public ::testing::TestWithParam<two_pass_case> {};

TEST_P(mp4v_two_pass, MeetsTheTarget) {
  const auto& c = GetParam();
  const double fps = 25;
  side_files side;
  m4_settings s1 = settings(c.mode, c.first_rate, 176, 144, fps);
  s1.b_vop_count = c.b_vops;
  ASSERT_EQ(encode(s1, c.n, panning, 0x900, &side).init, 0);
  m4_settings s2 = settings(c.mode, c.second_rate, 176, 144, fps);
  s2.b_vop_count = c.b_vops;
  run_result second = encode(s2, c.n, panning, 0xF00, &side);
  ASSERT_EQ(second.init, 0);
  EXPECT_TRUE(second.refused.empty());
  EXPECT_EQ(second.done, 0);
  ASSERT_EQ(second.bytes.size(), static_cast<size_t>(c.n));
  EXPECT_NEAR(second.kbps(fps), c.second_rate / 1000.0, 0.03 * c.second_rate / 1000.0) << c.name;
}

const two_pass_case two_pass_cases[] = {
    {"lower_rate", 1, 80000, 40000, 0, 100},       {"higher_rate", 1, 40000, 70000, 0, 100},
    {"same_rate_b_vops", 1, 60000, 60000, 2, 100}, {"lower_rate_b_vops", 1, 80000, 35000, 2, 120},
    {"constant_rate", 0, 80000, 50000, 0, 100},
};
INSTANTIATE_TEST_SUITE_P(Passes, mp4v_two_pass, ::testing::ValuesIn(two_pass_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// Statistics that stop fitting the encoding pass (written with B-VOPs, for fewer or more
// pictures) fail the call at which that shows, once, with the reason.
TEST(mp4v_rate_control, MismatchedStatisticsFailTheEncodingPass) {
  struct mismatch_case {
    const char* name;
    int first_b, second_b, first_n, second_n;
    std::vector<int> refused;
    int done;
    const char* reason;
  };
  const mismatch_case cases[] = {
      {"b_vops_dropped", 2, 0, 20, 20, {2}, 0, "picture 2 in coding order is a P-VOP, its record a B-VOP"},
      {"fewer_pictures", 0, 0, 20, 12, {}, 1, "they hold 20 pictures, this pass coded 12"},
      {"more_pictures", 0, 0, 12, 20, {12}, 0, "they hold 12 pictures, this pass has 13"},
      {"fitting", 2, 2, 20, 20, {}, 0, nullptr},
  };
  for (const auto& c : cases) {
    side_files side;
    m4_settings s1 = settings(1, 96000, 96, 64);
    s1.b_vop_count = c.first_b;
    ASSERT_EQ(encode(s1, c.first_n, moving(), 0x900, &side).init, 0) << c.name;
    m4_settings s2 = settings(1, 96000, 96, 64);
    s2.b_vop_count = c.second_b;
    g_errors.clear();
    const run_result r = encode(s2, c.second_n, moving(), 0xF00, &side);
    ASSERT_EQ(r.init, 0) << c.name;
    EXPECT_EQ(r.refused, c.refused) << c.name;
    EXPECT_EQ(r.done, c.done) << c.name;
    EXPECT_EQ(r.bytes.size(), static_cast<size_t>(c.second_n)) << c.name;
    if (!c.reason) {
      EXPECT_TRUE(g_errors.empty()) << c.name;
      continue;
    }
    ASSERT_EQ(g_errors.size(), 1u) << c.name;
    EXPECT_NE(g_errors[0].find(c.reason), std::string::npos) << c.name << ": " << g_errors[0];
  }
}

struct refusal_case {
  const char* name;
  std::function<void(side_files&)> damage;
  const char* reason;
};

class mp4v_statistics_refused : public ::testing::TestWithParam<refusal_case> {};

TEST_P(mp4v_statistics_refused, EncodingPassDoesNotStart) {
  const auto& c = GetParam();
  side_files side;
  encode(settings(1, 96000, 96, 64), 10, moving(), 0x900, &side);
  c.damage(side);
  g_errors.clear();
  run_result r = encode(settings(1, 96000, 96, 64), 10, moving(), 0xF00, &side);
  EXPECT_EQ(r.init, 1);
  EXPECT_TRUE(r.bytes.empty());
  ASSERT_FALSE(g_errors.empty());
  EXPECT_NE(g_errors.back().find(c.reason), std::string::npos) << g_errors.back();
}

const refusal_case refusal_cases[] = {
    {"missing", [](side_files& s) { s.files[0] = side_files::file{}; }, "side file is missing"},
    {"truncated",
     [](side_files& s) {
       auto& d = s.files[0].data;
       d.erase(d.end() - 5, d.end());
     },
     "truncated"},
    {"foreign", [](side_files& s) { s.files[0].data[0] = 'A'; }, "not an MPEG-4 statistics file"},
    {"other_picture_size",
     [](side_files& s) {
       int32_t v = 50;
       std::memcpy(s.files[0].data.data() + 8 + 40, &v, 4);
     },
     "another picture size"},
    {"damaged_record",
     [](side_files& s) {
       int32_t qp = 0;
       std::memcpy(s.files[0].data.data() + 8 + 3 * 44 + 4, &qp, 4);
     },
     "record 3 is damaged"},
    {"header_only",
     [](side_files& s) {
       auto& d = s.files[0].data;
       d.erase(d.begin() + 8, d.end());
     },
     "no picture"},
};
INSTANTIATE_TEST_SUITE_P(Files, mp4v_statistics_refused, ::testing::ValuesIn(refusal_cases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
