// The 16-bit macroblock path coded into a whole stream (parameter sets and slice headers written
// here) and decoded by libavcodec: every sample equals the coder's reconstruction.
#include <gtest/gtest.h>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "avc_control/bit_io.h"
#include "avc_control/engine_settings.h"
#include "avc_control/headers.h"
#include "avc_control/quant.h"
#include "avc_mb/init.h"
#include "avc_mbcode/mb.h"
#include "coder_setup.h"
#include "mb_internal.h"

using namespace avc;

namespace {

struct deep_case {
  const char* name;
  int chroma_format;  // 1 4:2:0, 2 4:2:2
  int cabac;
  int qp;
  int transform_8x8;
  int slices;
  int content;  // 0 texture, 1 noise, 2 flat extremes, 3 blocks of smooth ramps
};

void put_nal(std::vector<uint8_t>& out, bit_writer* rbsp, int ref_idc, int type, size_t min_payload = 0) {
  bit_writer w;
  bs_create(&w, bs_bytes(rbsp) * 2 + 64 + min_payload);
  nal_wrap(rbsp, &w, avc_nal_header{ref_idc, type, min_payload, 1});
  out.insert(out.end(), w.start, w.start + bs_bytes(&w));
  bs_free(&w);
}

// Samples of the bit depth: a textured gradient, noise, or flat extremes with hard edges.
uint16_t sample(int content, int x, int y, int c, std::mt19937& rng, int maxv) {
  switch (content) {
    case 0: {
      const int v = (x * 5 + y * 3 + c * 100) % 900 + int(rng() % 64) + ((x / 8 + y / 8) % 2) * 40;
      return uint16_t(std::min(v, maxv));
    }
    case 1:
      return uint16_t(rng() % unsigned(maxv + 1));
    case 3: {
      // Smooth chroma ramps that differ by block: chroma DC blocks of few levels.
      const int v = 300 + ((x / 4) * 37 + (y / 4) * 53 + c * 91) % 400 + int(rng() % 8);
      return uint16_t(std::min(v, maxv));
    }
    default:
      return uint16_t(((x / 4 + y / 3) % 2) ? maxv : 0);
  }
}

struct deep_picture {
  static constexpr int depth = 10;
  int W, H, w, h;
  deep_case dc;
  coder_setup setup;
  avc_mb_config& cfg = setup.cfg;
  std::vector<uint16_t> src[3], rec[3], out[3];
  std::vector<avc_mb_info> mbs;
  avc_mb_picture pic{};
  int ch = 0;  // chroma height

  // chroma: when given, the chroma planes' samples (the luma is flat).
  explicit deep_picture(const deep_case& c, int mbs_w = 5, int mbs_h = 4,
                        const std::vector<uint16_t>* chroma = nullptr)
      : W(mbs_w),
        H(mbs_h),
        w(16 * mbs_w),
        h(16 * mbs_h),
        dc(c),
        setup(mbs_w, mbs_h, c.chroma_format == 2 ? 122 : 110, cand_i8 | cand_i4) {
    cfg.transform_8x8 = c.transform_8x8;
    cfg.cabac = c.cabac;
    cfg.qp_bd_offset = 6 * (depth - 8);
    cfg.chroma_format = c.chroma_format;
    cfg.bit_depth = depth;
    ch = c.chroma_format == 2 ? h : h / 2;
    std::mt19937 rng(7);
    for (int p = 0; p < 3; ++p) {
      const int pw = p ? w / 2 : w, ph = p ? ch : h;
      src[p].resize(size_t(pw) * ph);
      for (int y = 0; y < ph; ++y)
        for (int x = 0; x < pw; ++x)
          src[p][size_t(y) * pw + x] =
              chroma ? (p ? chroma[p - 1][size_t(y) * pw + x] : 512) : sample(c.content, x, y, p, rng, 1023);
      rec[p].assign(src[p].size(), 0);
      out[p].assign(src[p].size(), 0);
      pic.src16[p] = src[p].data();
      pic.rec16[p] = rec[p].data();
      pic.out16[p] = out[p].data();
    }
    pic.src_stride[0] = pic.rec_stride[0] = pic.out_stride[0] = w;
    pic.src_stride[1] = pic.rec_stride[1] = pic.out_stride[1] = w / 2;
    mbs.assign(size_t(W * H), avc_mb_info{});
    pic.mbs = mbs.data();
    pic.flags = 1;
    pic.ref_pic = 1;
  }

  std::vector<uint8_t> parameter_sets() {
    std::vector<uint8_t> s;
    bit_writer w;
    bs_create(&w, 256);
    bs_put_bits(8, &w, uint32_t(cfg.profile_idc));
    bs_put_bits(8, &w, 0x10);  // constraint_set3: intra profile
    bs_put_bits(8, &w, 40);
    bs_put_ue(0, &w);
    bs_put_ue(uint32_t(dc.chroma_format), &w);
    bs_put_ue(depth - 8, &w);
    bs_put_ue(depth - 8, &w);
    bs_put_bits(1, &w, 0);
    bs_put_bits(1, &w, 0);
    bs_put_ue(0, &w);  // log2_max_frame_num - 4
    bs_put_ue(0, &w);  // poc type
    bs_put_ue(0, &w);  // log2_max_poc_lsb - 4
    bs_put_ue(1, &w);  // reference frames
    bs_put_bits(1, &w, 0);
    bs_put_ue(W - 1, &w);
    bs_put_ue(H - 1, &w);
    bs_put_bits(1, &w, 1);  // frame_mbs_only
    bs_put_bits(1, &w, 1);  // direct_8x8_inference
    bs_put_bits(1, &w, 0);  // cropping
    bs_put_bits(1, &w, 0);  // vui
    bs_write_trailing_bits(&w, 0);
    put_nal(s, &w, 3, 7);
    bs_reset(&w);
    bs_put_ue(0, &w);
    bs_put_ue(0, &w);
    bs_put_bits(1, &w, uint32_t(dc.cabac));
    bs_put_bits(1, &w, 0);
    bs_put_ue(0, &w);  // slice groups
    bs_put_ue(0, &w);
    bs_put_ue(0, &w);
    bs_put_bits(1, &w, 0);
    bs_put_bits(2, &w, 0);
    bs_put_se(0, &w);  // pic_init_qp - 26
    bs_put_se(0, &w);
    bs_put_se(cfg.cb_offset, &w);
    bs_put_bits(1, &w, 1);  // deblocking_filter_control_present
    bs_put_bits(1, &w, 0);
    bs_put_bits(1, &w, 0);
    bs_put_bits(1, &w, uint32_t(dc.transform_8x8));
    bs_put_bits(1, &w, 0);  // no picture scaling matrix
    bs_put_se(cfg.cr_offset, &w);
    bs_write_trailing_bits(&w, 0);
    put_nal(s, &w, 3, 8);
    bs_free(&w);
    return s;
  }

  // One IDR picture in dc.slices slices of whole rows.
  std::vector<uint8_t> code() {
    std::vector<uint8_t> stream = parameter_sets();
    avc_mb_context* ctx = mb_context_create(&cfg);
    EXPECT_NE(ctx, nullptr);
    std::vector<int16_t> coeff(size_t(W * H) * mb_coeff_max);
    const int rows_per = (H + dc.slices - 1) / dc.slices;
    for (int first_row = 0; first_row < H; first_row += rows_per) {
      const int first = first_row * W, count = std::min(rows_per, H - first_row) * W;
      avc_mb_slice sl{};
      sl.slice_type = 2;
      sl.first_mb = first;
      sl.mb_count = count;
      sl.slice_qp = dc.qp;
      sl.deblock_mode = 1;
      sl.pic = &pic;
      mb_context_start_slice(ctx, &sl);
      int16_t* cp = coeff.data();
      std::mt19937 qrng{unsigned(first)};
      for (int a = first; a < first + count; ++a) {
        // Quantisers move around the slice's to exercise mb_qp_delta.
        const int qp = std::clamp(dc.qp + int(qrng() % 7) - 3, 0, 51);
        mb_set_qp(ctx, qp);
        avc_mb_encode_frame_16bit(ctx, a, &cp);
      }
      bit_writer w;
      bs_create(&w, size_t(count) * 4096 + 1024);
      bs_put_ue(uint32_t(first), &w);
      bs_put_ue(7, &w);  // I, all slices of the picture
      bs_put_ue(0, &w);
      bs_put_bits(4, &w, 0);  // frame_num
      bs_put_ue(0, &w);       // idr_pic_id
      bs_put_bits(4, &w, 0);  // poc lsb
      bs_put_bits(1, &w, 0);
      bs_put_bits(1, &w, 0);
      bs_put_se(dc.qp - 26, &w);
      bs_put_ue(1, &w);  // no deblocking
      avc_entropy_ctx e{};
      slice_entropy_begin(&e, 2, dc.qp, &cfg);
      if (dc.cabac)
        while (bs_bit_count(&w) % 8) bs_put_bits(1, &w, 1);
      const int16_t* in = coeff.data();
      for (int a = first; a < first + count; ++a) {
        if (dc.cabac)
          cabac_write_mb(&w, &e, &mbs[size_t(a)], &in, &cfg);
        else
          cavlc_write_mb(&w, &e, &mbs[size_t(a)], &in, &cfg);
      }
      slice_entropy_end(&w, &e);
      put_nal(stream, &w, 3, 5, e.cabac ? e.min_payload : 0);
      bs_free(&w);
    }
    mb_context_free(ctx);
    return stream;
  }
};

// Decodes one picture; empty with the reason on failure.
std::vector<std::vector<uint16_t>> decode(const std::vector<uint8_t>& stream, int chroma_format,
                                          std::string* err) {
  std::vector<std::vector<uint16_t>> planes;
  const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
  AVCodecContext* dec = avcodec_alloc_context3(codec);
  dec->err_recognition = AV_EF_EXPLODE | AV_EF_BITSTREAM | AV_EF_CRCCHECK;
  if (avcodec_open2(dec, codec, nullptr) < 0) {
    *err = "cannot open the decoder";
    return planes;
  }
  AVPacket* pkt = av_packet_alloc();
  std::vector<uint8_t> padded(stream);
  padded.resize(stream.size() + AV_INPUT_BUFFER_PADDING_SIZE, 0);
  pkt->data = padded.data();
  pkt->size = int(stream.size());
  AVFrame* f = av_frame_alloc();
  int r = avcodec_send_packet(dec, pkt);
  if (r >= 0) r = avcodec_send_packet(dec, nullptr);
  if (r < 0 || avcodec_receive_frame(dec, f) < 0) {
    *err = "the decoder refused the stream";
  } else {
    const int want = chroma_format == 2 ? AV_PIX_FMT_YUV422P10LE : AV_PIX_FMT_YUV420P10LE;
    if (f->format != want) {
      *err = "unexpected decoded format " + std::to_string(f->format);
    } else {
      for (int p = 0; p < 3; ++p) {
        const int pw = p ? f->width / 2 : f->width, ph = p && chroma_format == 1 ? f->height / 2 : f->height;
        std::vector<uint16_t> v(size_t(pw) * ph);
        for (int y = 0; y < ph; ++y)
          std::memcpy(&v[size_t(y) * pw], f->data[p] + ptrdiff_t(y) * f->linesize[p], size_t(pw) * 2);
        planes.push_back(std::move(v));
      }
    }
  }
  av_frame_free(&f);
  av_packet_free(&pkt);
  avcodec_free_context(&dec);
  return planes;
}

}  // namespace

class deep_stream : public ::testing::TestWithParam<deep_case> {};

TEST_P(deep_stream, decodes_to_the_reconstruction) {
  deep_picture p(GetParam());
  const std::vector<uint8_t> stream = p.code();
  std::string err;
  const auto planes = decode(stream, GetParam().chroma_format, &err);
  ASSERT_EQ(planes.size(), 3u) << err;
  for (int c = 0; c < 3; ++c) {
    const std::vector<uint16_t>& want = p.out[c];
    ASSERT_EQ(planes[c].size(), want.size());
    size_t bad = 0;
    while (bad < want.size() && planes[c][bad] == want[bad]) ++bad;
    EXPECT_EQ(bad, want.size()) << "plane " << c << " differs first at sample " << bad;
  }
  // The coder did code something (not a flat reconstruction).
  EXPECT_NE(std::count(p.out[0].begin(), p.out[0].end(), p.out[0][0]), ptrdiff_t(p.out[0].size()));
}

INSTANTIATE_TEST_SUITE_P(ten_bit, deep_stream,
                         ::testing::Values(deep_case{"cabac_420_qp26", 1, 1, 26, 1, 1, 0},
                                           deep_case{"cabac_420_qp0_noise", 1, 1, 0, 1, 2, 1},
                                           deep_case{"cabac_420_qp51", 1, 1, 51, 1, 1, 0},
                                           deep_case{"cavlc_420_qp20", 1, 0, 20, 1, 1, 0},
                                           deep_case{"cavlc_420_4x4_qp30", 1, 0, 30, 0, 1, 2},
                                           deep_case{"cavlc_422_qp26", 2, 0, 26, 1, 1, 0},
                                           deep_case{"cavlc_422_qp0_noise", 2, 0, 0, 1, 2, 1},
                                           deep_case{"cavlc_422_qp51", 2, 0, 51, 1, 3, 2},
                                           deep_case{"cavlc_422_4x4_qp12", 2, 0, 12, 0, 1, 0},
                                           deep_case{"cavlc_422_ramps_qp30", 2, 0, 30, 1, 1, 3},
                                           deep_case{"cavlc_422_ramps_qp38", 2, 0, 38, 1, 1, 3},
                                           deep_case{"cavlc_422_ramps_qp44", 2, 0, 44, 1, 2, 3},
                                           deep_case{"cabac_420_ramps_qp34", 1, 1, 34, 1, 1, 3}),
                         [](const ::testing::TestParamInfo<deep_case>& i) {
                           return std::string(i.param.name);
                         });

// Single-macroblock pictures whose chroma is a sum of a few of the 2x4 DC transform's basis
// patterns: without neighbours every chroma mode predicts the mid value, so the chroma DC blocks
// carry from one to eight levels of every size and position (the 4:2:2 DC code tables).
TEST(deep_stream_422, chroma_dc_blocks_of_every_shape_decode) {
  std::mt19937 rng(3);
  for (int t = 0; t < 240; ++t) {
    const deep_case dc{"dc422", 2, 0, 18 + int(rng() % 16), 1, 1, 0};
    std::vector<uint16_t> chroma[2];
    for (auto& pl : chroma) {
      int amp[2][4] = {};
      const int terms = 1 + int(rng() % 8);
      for (int k = 0; k < terms; ++k) {
        const int m = rng() % 4 ? 1 + int(rng() % 3) : 4 + int(rng() % 60);
        amp[rng() % 2][rng() % 4] = rng() % 2 ? m : -m;
      }
      static constexpr int A[4][4] = {{1, 1, 1, 1}, {1, 1, -1, -1}, {1, -1, -1, 1}, {1, -1, 1, -1}};
      pl.resize(8 * 16);
      for (int y = 0; y < 16; ++y)
        for (int x = 0; x < 8; ++x) {
          int v = 512;
          for (int u = 0; u < 2; ++u)
            for (int f = 0; f < 4; ++f) v += amp[u][f] * (u && x >= 4 ? -1 : 1) * A[f][y / 4];
          pl[size_t(y) * 8 + x] = uint16_t(std::clamp(v, 0, 1023));
        }
    }
    deep_picture p(dc, 1, 1, chroma);
    const std::vector<uint8_t> stream = p.code();
    std::string err;
    const auto planes = decode(stream, 2, &err);
    ASSERT_EQ(planes.size(), 3u) << "picture " << t << ": " << err;
    for (int c = 1; c < 3; ++c) ASSERT_EQ(planes[c], p.out[c]) << "picture " << t << " plane " << c;
  }
}

// Black level and denoise condition the 16-bit source copies too: the stream still decodes to the
// reconstruction, and the reconstruction moves towards the conditioned source (dark samples black,
// noisy blocks smoother).
TEST(deep_stream_conditioning, black_level_and_denoise_reach_the_16_bit_path) {
  for (const int cf : {1, 2}) {
    const deep_case dc{"conditioned", cf, cf == 1, 10, 1, 1, 1};
    deep_picture plain(dc);
    plain.code();
    deep_picture cond(dc);
    cond.cfg.black_level = 200;  // about 50 at 8 bits: black is 64 at 10 bits
    cond.cfg.denoise_y = cond.cfg.denoise_c = 4000;
    const std::vector<uint8_t> stream = cond.code();
    std::string err;
    const auto planes = decode(stream, cf, &err);
    ASSERT_EQ(planes.size(), 3u) << err;
    for (int c = 0; c < 3; ++c) EXPECT_EQ(planes[c], cond.out[c]) << "format " << cf << " plane " << c;
    for (int c = 0; c < 3; ++c) EXPECT_NE(plain.out[c], cond.out[c]) << "format " << cf << " plane " << c;
    // Noise below the level came out near black (64) where the plain coding kept it darker.
    size_t dark_plain = 0, dark_cond = 0;
    for (size_t i = 0; i < cond.src[0].size(); ++i)
      if (cond.src[0][i] <= 40) {
        dark_plain += plain.out[0][i] < 48;
        dark_cond += cond.out[0][i] < 48;
      }
    EXPECT_LT(dark_cond, dark_plain) << "format " << cf;
  }
}

// A 16-bit macroblock-adaptive pair that tries frame and field coding codes each trial in full,
// which moves the row's estimate of the entropy state (skip run, QP of the last mb_qp_delta,
// CABAC contexts) on; the pair must then be coded from the state its left neighbour left, as the
// 8-bit trial does, or its decisions are priced against macroblocks that are never written.
TEST(deep_pair_trial, leaves_the_rows_entropy_estimate_as_it_found_it) {
  for (const int cabac : {0, 1}) {
    SCOPED_TRACE(cabac);
    const int W = 4, H = 4;
    deep_picture p(deep_case{"pairs", 1, cabac, 24, 1, 1, 1}, W, H);
    avc_mb_config& cfg = p.cfg;
    cfg.rdo_mode = 3;    // full RD: the CABAC estimate is kept per row
    cfg.fast_inter = 0;  // pairs try both codings
    // The fields: every other row of the frame's planes, the frame's records.
    avc_mb_picture fields[2];
    for (int k = 0; k < 2; ++k) {
      fields[k] = p.pic;
      for (int c = 0; c < 3; ++c) {
        const int stride = c ? p.w / 2 : p.w;
        fields[k].src16[c] = p.src[c].data() + k * stride;
        fields[k].rec16[c] = p.rec[c].data() + k * stride;
        fields[k].out16[c] = p.out[c].data() + k * stride;
      }
      for (int c = 0; c < 2; ++c) {
        fields[k].src_stride[c] *= 2;
        fields[k].rec_stride[c] *= 2;
        fields[k].out_stride[c] *= 2;
      }
      fields[k].flags = k ? mb_pic_bottom : mb_pic_top;
    }
    avc_mb_context* ctx = mb_context_create(&cfg);
    ASSERT_NE(ctx, nullptr);
    avc_mb_slice sl{};
    sl.slice_type = 2;
    sl.mb_count = W * H / 2;
    sl.slice_qp = 24;
    sl.deblock_mode = 1;
    sl.pic = &p.pic;
    sl.no_skip_first = 1;
    sl.pair_order = 1;
    sl.mbaff_pairs = 1;
    sl.field_views[0] = &fields[0];
    sl.field_views[1] = &fields[1];
    mb_context_start_slice(ctx, &sl);
    std::vector<int16_t> coeff(static_cast<size_t>(mb_coeff_max), 0);
    std::mt19937 rng(3);
    int both = 0;
    for (int row = 0; row < H / 2; ++row)
      for (int col = 0; col < W; ++col) {
        if (col == 0) mb_start_row(ctx, row ? ctx : nullptr);
        // Quantisers that change from pair to pair carry mb_qp_delta; a skip run as P slices leave.
        mb_set_qp(ctx, 20 + int(rng() % 9));
        ctx->est_skip_run = 1 + col;
        const int skip_run = ctx->est_skip_run, prev_qp = ctx->est_prev_qp;
        const avc_entropy_ctx before = ctx->est_cabac;
        const int top = 2 * row * W + col;
        const int f = mb_pair_prefers_field(ctx, top);
        const int choice = mb_pair_choose(ctx, top);
        both += choice != f;
        EXPECT_EQ(ctx->est_skip_run, skip_run) << "pair " << row << "," << col;
        EXPECT_EQ(ctx->est_prev_qp, prev_qp) << "pair " << row << "," << col;
        if (cabac) {
          EXPECT_EQ(std::memcmp(ctx->est_cabac.states, before.states, sizeof before.states), 0)
              << "pair " << row << "," << col;
          EXPECT_EQ(ctx->est_cabac.last_dqp, before.last_dqp) << "pair " << row << "," << col;
          EXPECT_EQ(ctx->est_cabac.mb_written, before.mb_written) << "pair " << row << "," << col;
        }
        for (int k = 0; k < 2; ++k) {
          int16_t* cp = coeff.data();
          avc_mb_encode_frame_16bit(ctx, top + k * W, &cp);
        }
      }
    mb_context_free(ctx);
    // Noise leaves no pair cheap: some pairs took the coding their rows did not suggest, so
    // both codings were tried.
    EXPECT_GT(both, 0);
  }
}
