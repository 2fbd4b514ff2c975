// Streams coded through the exported functions decode in libavcodec to exactly the engine's
// reconstruction (its preview of each picture), over a matrix of settings; the same bytes for
// any thread count and processor level; extreme pictures at the lowest QPs.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "encode_support.h"

using namespace enc_test;

namespace {

constexpr int I16 = 1, I4 = 2, I8 = 4;

struct matrix_case {
  const char* name;
  int w, h, qp, sizes, cip, deblock, alpha, beta, slices, threads, cqp;
  int profile = 3;  // public profile_id
  int gop = 1;      // idr_interval
  int b = 0;        // B pictures between anchors
};

h264_settings to_settings(const matrix_case& m) {
  h264_settings s = base_settings(m.w, m.h);
  s.profile_id = m.profile;
  s.quant_pI = s.quant_pP = s.quant_pB = m.qp;
  s.enable_intra_big = s.enable_inter_big = (m.sizes & I16) != 0;
  s.enable_intra_4x4 = s.enable_inter_4x4 = (m.sizes & I4) != 0;
  s.enable_intra_8x8 = s.enable_inter_8x8 = (m.sizes & I8) != 0;
  s.constrained_intra = m.cip;
  s.use_deblocking_filter = m.deblock ? 0 : 1;
  s.deblocking_alphaC0_offset = m.alpha;
  s.deblocking_beta_offset = m.beta;
  s.slice_arg = m.slices;
  s.num_threads = m.threads;
  s.cb_offset = m.cqp;
  s.cr_offset = m.profile >= 3 && m.cqp > 0 ? m.cqp - 3 : m.cqp;
  s.idr_interval = m.gop;
  s.reordering_delay = m.b + 1;
  s.use_b_slices = m.b > 0;
  if (m.profile == 0) s.me_weighted_p_mode = 0;
  return s;
}

void PrintTo(const matrix_case& m, std::ostream* os) { *os << m.name; }

const matrix_case matrix[] = {
    // name, w, h, qp, sizes, cip, deblock off, alpha, beta, slices, threads, cqp [, profile, gop, b]
    {"i16_qp26", 64, 48, 26, I16, 0, 1, 0, 0, 1, 1, 0},
    {"i16_qp0", 64, 48, 0, I16, 0, 1, 0, 0, 1, 1, 0},
    {"i16_qp51", 64, 48, 51, I16, 0, 1, 0, 0, 1, 1, 0},
    {"i4_qp12", 64, 48, 12, I4, 0, 1, 0, 0, 1, 1, 0},
    {"i4_qp40", 64, 48, 40, I4, 0, 1, 0, 0, 1, 1, 0},
    {"i8_qp26", 64, 48, 26, I8, 0, 1, 0, 0, 1, 1, 0},
    {"i8_qp0", 64, 48, 0, I8, 0, 1, 0, 0, 1, 1, 0},
    {"all_sizes_odd_size", 100, 60, 26, I16 | I4 | I8, 0, 0, 0, 0, 1, 1, 0},
    {"all_sizes_qp51", 100, 60, 51, I16 | I4 | I8, 0, 0, 0, 0, 1, 1, 0},
    {"deblock_on_qp40", 64, 48, 40, I16 | I4, 0, 0, 0, 0, 1, 1, 0},
    {"deblock_offsets", 100, 60, 36, I16 | I4 | I8, 0, 0, 6, -6, 1, 1, 0},
    {"deblock_offsets_neg_slices", 64, 48, 30, I16 | I4, 0, 0, -3, 4, 3, 1, 0},
    {"slices4_deblock_pass", 64, 48, 26, I16 | I4, 0, 0, 0, 0, 3, 1, 0},
    {"constrained_intra", 64, 48, 26, I16 | I4 | I8, 1, 0, 0, 0, 1, 1, 0},
    {"threads4", 100, 60, 26, I16 | I4 | I8, 0, 0, 0, 0, 1, 4, 0},
    {"threads4_slices4", 100, 64, 20, I16 | I4, 0, 0, 0, 0, 4, 4, 0},
    {"chroma_offset", 64, 48, 30, I16 | I4, 0, 0, 0, 0, 1, 1, 5},
    {"chroma_offset_neg_qp12", 64, 48, 12, I16 | I4 | I8, 0, 0, 0, 0, 1, 1, -7},
    {"tiny_16x16", 16, 16, 26, I16 | I4 | I8, 0, 0, 0, 0, 1, 1, 0},
    {"narrow_18x34", 18, 34, 22, I16 | I4 | I8, 0, 0, 0, 0, 2, 1, 0},
    {"baseline", 64, 48, 28, I16 | I4, 1, 0, 0, 0, 2, 1, 0, 0},
    {"main_qp0", 64, 48, 0, I16 | I4, 0, 0, 0, 0, 1, 1, 0, 1},
    {"main_cr_offset", 64, 48, 30, I16 | I4, 0, 0, 0, 0, 1, 1, 4, 1},
    // Groups of pictures: P and B slices coded with intra macroblocks.
    {"p_pictures", 64, 48, 28, I16 | I4 | I8, 0, 0, 0, 0, 1, 2, 0, 3, 4, 0},
    {"b_pictures", 64, 48, 28, I16 | I4 | I8, 0, 0, 0, 0, 2, 2, 0, 3, 8, 2},
    {"b_pictures_main", 80, 48, 30, I16 | I4, 0, 0, 0, 0, 1, 2, 0, 1, 6, 1},
};

class avc_encode_oracle : public ::testing::TestWithParam<matrix_case> {};

}  // namespace

TEST_P(avc_encode_oracle, decodes_exactly) {
  const matrix_case& m = GetParam();
  host_log.clear();
  encode_options o;
  o.frames = m.gop > 1 ? 5 : 3;
  const encoded e = encode(to_settings(m), o);
  ASSERT_TRUE(e.ok) << e.failure;
  EXPECT_EQ(decode_and_compare(e.stream, e.recon, m.w, m.h), "");
}

INSTANTIATE_TEST_SUITE_P(matrix, avc_encode_oracle, ::testing::ValuesIn(matrix),
                         [](const ::testing::TestParamInfo<matrix_case>& i) {
                           return std::string(i.param.name);
                         });

TEST(avc_encode_stream, same_bytes_for_any_thread_count_and_cpu_level) {
  for (const int slices : {1, 3}) {
    matrix_case m = {"", 100, 60, 30, I16 | I4 | I8, 0, 0, 1, 1, slices, 1, 0, 3, 6, 2};
    h264_settings s = to_settings(m);
    s.cpu_opt = 0;
    encode_options o;
    o.frames = 4;
    const encoded ref = encode(s, o);
    ASSERT_TRUE(ref.ok) << ref.failure;
    ASSERT_EQ(decode_and_compare(ref.stream, ref.recon, m.w, m.h), "");
    for (const int threads : {1, 2, 8})
      for (const int level : {1, 3, 6}) {
        s.num_threads = threads;
        s.cpu_opt = level;
        const encoded e = encode(s, o);
        ASSERT_TRUE(e.ok) << e.failure;
        EXPECT_TRUE(e.stream == ref.stream)
            << "threads " << threads << " level " << level << " slices " << slices;
        EXPECT_TRUE(e.recon == ref.recon)
            << "threads " << threads << " level " << level << " slices " << slices;
      }
  }
}

TEST(avc_encode_stream, extreme_pictures_at_the_lowest_qps) {
  for (const int sizes : {I16, I4, I8, I16 | I4 | I8})
    for (const int qp : {0, 1, 4})
      for (const int profile : {1, 3}) {
        if (profile == 1 && (sizes & I8)) continue;
        matrix_case m = {"", 64, 48, qp, sizes, 0, 0, 0, 0, 1, 1, 0, profile};
        encode_options o;
        o.frames = 4;
        o.source = extreme_frame;
        const encoded e = encode(to_settings(m), o);
        ASSERT_TRUE(e.ok) << e.failure;
        EXPECT_EQ(decode_and_compare(e.stream, e.recon, m.w, m.h), "")
            << "sizes " << sizes << " qp " << qp << " profile " << profile;
      }
}

// Macroblocks over the level's bit limit are coded again at a higher QP; the stream stays exact.
TEST(avc_encode_stream, noisy_pictures_at_qp0_keep_the_macroblock_bit_limit) {
  matrix_case m = {"", 64, 48, 0, I4, 0, 0, 0, 0, 1, 2, 0};
  encode_options o;
  o.frames = 2;
  o.source = noise_frame;
  const encoded e = encode(to_settings(m), o);
  ASSERT_TRUE(e.ok) << e.failure;
  EXPECT_EQ(decode_and_compare(e.stream, e.recon, m.w, m.h), "");
  // 12 macroblocks of at most 3,200 bits each, plus headers.
  for (const auto& u : e.units) {
    EXPECT_LE(u.bytes.size(), 12u * 440u + 300u);
  }
}
