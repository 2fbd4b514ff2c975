// Streams coded through the exported functions decode in libavcodec to exactly the engine's
// reconstruction (its preview of each picture), over a matrix of settings; the same bytes for
// any thread count and processor level; extreme pictures at the lowest QPs.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "encode_support.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/motion_vector.h>
}

using namespace enc_test;

namespace {

constexpr int I16 = 1, I4 = 2, I8 = 4;

struct matrix_case {
  const char* name;
  int w, h, qp, sizes, cip, deblock, alpha, beta, slices, threads, cqp;
  int profile = 3;   // public profile_id
  int gop = 1;       // idr_interval
  int b = 0;         // B pictures between anchors
  int refs = 0;      // num_reference_frames (0: the preset's)
  bool pan = false;  // pan_frame pictures instead of moving_frame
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
  if (m.refs) s.num_reference_frames = m.refs;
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
    // P pictures on a panned picture: skipped and predicted macroblocks, vectors reaching
    // over the picture edges, one to three reference pictures (ref_idx coded).
    {"p_pan", 96, 64, 26, I16 | I4 | I8, 0, 0, 0, 0, 1, 1, 0, 3, 8, 0, 0, true},
    {"p_pan_deblock_off", 96, 64, 26, I16 | I4 | I8, 0, 1, 0, 0, 1, 1, 0, 3, 8, 0, 0, true},
    {"p_pan_odd_size_main", 100, 60, 36, I16 | I4, 0, 0, 0, 0, 1, 1, 0, 1, 8, 0, 0, true},
    {"p_pan_baseline_cip_slices", 80, 48, 28, I16 | I4, 1, 0, 0, 0, 3, 4, 0, 0, 8, 0, 0, true},
    {"p_pan_qp0", 64, 48, 0, I16 | I4 | I8, 0, 0, 0, 0, 1, 1, 0, 3, 8, 0, 0, true},
    {"p_pan_qp51", 64, 48, 51, I16 | I4, 0, 0, 0, 0, 1, 1, 0, 3, 8, 0, 0, true},
    {"p_pan_refs2", 64, 48, 30, I16 | I4 | I8, 0, 0, 0, 0, 1, 2, 0, 3, 8, 0, 2, true},
    {"p_pan_refs3_chroma_offset", 64, 48, 30, I16 | I4, 0, 0, -2, 3, 2, 2, 4, 3, 8, 0, 3, true},
    {"p_pan_with_b", 80, 48, 28, I16 | I4 | I8, 0, 0, 0, 0, 1, 2, 0, 3, 8, 2, 0, true},
};

class avc_encode_oracle : public ::testing::TestWithParam<matrix_case> {};

}  // namespace

TEST_P(avc_encode_oracle, decodes_exactly) {
  const matrix_case& m = GetParam();
  host_log.clear();
  encode_options o;
  o.frames = m.gop > 1 ? 5 : 3;
  if (m.pan) o.source = pan_frame;
  const encoded e = encode(to_settings(m), o);
  ASSERT_TRUE(e.ok) << e.failure;
  EXPECT_EQ(decode_and_compare(e.stream, e.recon, m.w, m.h), "");
}

INSTANTIATE_TEST_SUITE_P(matrix, avc_encode_oracle, ::testing::ValuesIn(matrix),
                         [](const ::testing::TestParamInfo<matrix_case>& i) {
                           return std::string(i.param.name);
                         });

TEST(avc_encode_stream, same_bytes_for_any_thread_count_and_cpu_level) {
  // Changing pictures (mostly intra macroblocks) and a pan (P pictures predicted and skipped);
  // with adaptive quantisation the macroblock QPs come from the activity kernels as well.
  const struct {
    int slices;
    frame_source source;
    bool aq;
  } runs[] = {{1, moving_frame, false},
              {3, moving_frame, false},
              {1, pan_frame, false},
              {3, pan_frame, false},
              {2, moving_frame, true}};
  for (const auto& [slices, source, aq] : runs) {
    matrix_case m = {"", 100, 60, 30, I16 | I4 | I8, 0, 0, 1, 1, slices, 1, 0, 3, 6, 2};
    h264_settings s = to_settings(m);
    if (aq)
      s.adaptive_quant_strength[0] = 30, s.adaptive_quant_strength[1] = 50, s.adaptive_quant_strength[2] = 70;
    s.cpu_opt = 0;
    encode_options o;
    o.frames = 4;
    o.source = source;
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

namespace {

// Motion vectors libavcodec exports for each decoded picture: (destination block, vector in
// whole samples) of the 16x16 blocks of inter macroblocks.
struct exported_mv {
  int x, y, mvx, mvy;
};
std::vector<std::vector<exported_mv>> decoded_motion(const std::vector<uint8_t>& stream) {
  std::vector<std::vector<exported_mv>> pictures;
  const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
  AVCodecContext* ctx = avcodec_alloc_context3(codec);
  ctx->thread_count = 1;
  ctx->flags2 |= AV_CODEC_FLAG2_EXPORT_MVS;
  if (avcodec_open2(ctx, codec, nullptr) < 0) {
    avcodec_free_context(&ctx);
    return pictures;
  }
  AVPacket* pkt = av_packet_alloc();
  AVFrame* fr = av_frame_alloc();
  auto drain = [&]() {
    while (avcodec_receive_frame(ctx, fr) >= 0) {
      std::vector<exported_mv> mvs;
      if (const AVFrameSideData* sd = av_frame_get_side_data(fr, AV_FRAME_DATA_MOTION_VECTORS)) {
        const auto* v = reinterpret_cast<const AVMotionVector*>(sd->data);
        for (size_t i = 0; i < sd->size / sizeof(AVMotionVector); ++i)
          if (v[i].w == 16 && v[i].h == 16 && v[i].motion_scale)
            mvs.push_back({v[i].dst_x, v[i].dst_y, v[i].motion_x / v[i].motion_scale,
                           v[i].motion_y / v[i].motion_scale});
      }
      pictures.push_back(std::move(mvs));
      av_frame_unref(fr);
    }
  };
  // The parser cuts the stream into access units.
  AVCodecParserContext* parser = av_parser_init(AV_CODEC_ID_H264);
  const uint8_t* data = stream.data();
  int left = int(stream.size());
  for (bool flushing = false;;) {
    uint8_t* od = nullptr;
    int os = 0;
    const int used = av_parser_parse2(parser, ctx, &od, &os, flushing ? nullptr : data, flushing ? 0 : left,
                                      AV_NOPTS_VALUE, AV_NOPTS_VALUE, 0);
    if (!flushing) {
      data += used;
      left -= used;
    }
    if (os > 0) {
      pkt->data = od;
      pkt->size = os;
      if (avcodec_send_packet(ctx, pkt) >= 0) drain();
    }
    if (flushing && os == 0) break;
    if (!flushing && left == 0) flushing = true;
  }
  avcodec_send_packet(ctx, nullptr);
  drain();
  av_parser_close(parser);
  av_frame_free(&fr);
  av_packet_free(&pkt);
  avcodec_free_context(&ctx);
  return pictures;
}

}  // namespace

// The motion search finds a pan by whole samples: most macroblocks of each P picture carry
// the pan's vector (times the distance to their reference picture); on a still picture every
// macroblock of a P picture is skipped.
TEST(avc_encode_inter, vectors_follow_a_pan_and_still_pictures_are_skipped) {
  const int w = 160, h = 96;
  const int mbs = (w / 16) * (h / 16);
  matrix_case m = {"", w, h, 26, I16 | I4 | I8, 0, 0, 0, 0, 1, 2, 0, 3, 8};
  encode_options o;
  o.frames = 6;
  o.source = pan_frame;
  const encoded e = encode(to_settings(m), o);
  ASSERT_TRUE(e.ok) << e.failure;
  ASSERT_EQ(decode_and_compare(e.stream, e.recon, w, h), "");
  const auto pictures = decoded_motion(e.stream);
  ASSERT_EQ(pictures.size(), 6u);
  EXPECT_TRUE(pictures[0].empty());
  for (size_t n = 1; n < pictures.size(); ++n) {
    int on_pan = 0;
    // The pan times the distance to the reference picture the macroblock chose.
    for (const auto& v : pictures[n]) on_pan += v.mvy >= 1 && v.mvy <= int(n) && v.mvx == 2 * v.mvy;
    EXPECT_GE(on_pan, mbs * 3 / 4) << "picture " << n << " has " << pictures[n].size()
                                   << " inter macroblocks";
  }
  // A still picture, P pictures coarser than the I picture (nothing left to correct): each P
  // picture is a slice header and one skip run.
  o.source = [](int w, int h, int) { return pan_frame(w, h, 0); };
  h264_settings s = to_settings(m);
  s.quant_pI = 20;
  s.quant_pP = 40;
  const encoded still = encode(s, o);
  ASSERT_TRUE(still.ok) << still.failure;
  ASSERT_EQ(decode_and_compare(still.stream, still.recon, w, h), "");
  const auto still_mvs = decoded_motion(still.stream);
  ASSERT_EQ(still_mvs.size(), 6u);
  for (size_t n = 1; n < still_mvs.size(); ++n) {
    EXPECT_EQ(still_mvs[n].size(), size_t(mbs)) << n;
    for (const auto& v : still_mvs[n]) EXPECT_TRUE(v.mvx == 0 && v.mvy == 0);
  }
  for (size_t u = 1; u < still.units.size(); ++u) EXPECT_LE(still.units[u].bytes.size(), 24u) << u;
}

// A long group of P pictures with three references: frame numbers and picture order counts
// wrap several times, and each picture still predicts from the pictures the decoder keeps.
TEST(avc_encode_inter, frame_numbers_wrap_in_a_long_group) {
  matrix_case m = {"", 48, 32, 30, I16 | I4, 0, 0, 0, 0, 1, 2, 0, 3, 0, 0, 3, true};
  h264_settings s = to_settings(m);
  s.log2_max_frame_num = 4;
  s.min_idr_interval = 0;
  s.log2_max_poc = 5;
  encode_options o;
  o.frames = 300;
  o.source = pan_frame;
  host_log.clear();
  const encoded e = encode(s, o);
  ASSERT_TRUE(e.ok) << e.failure;
  EXPECT_EQ(decode_and_compare(e.stream, e.recon, m.w, m.h), "") << host_log.all();
  EXPECT_EQ(decoded_motion(e.stream).size(), 300u);
}
