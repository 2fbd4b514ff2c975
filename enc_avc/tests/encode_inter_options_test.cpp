// Options of inter pictures coded through the exported functions and read back by libavcodec:
// adaptive intra refresh (the band of intra rows moving down the reference pictures),
// film-grain optimisation (bi-prediction, direct and intra made dearer) and the last-resort coding
// of a picture that is still too large at QP 51 (every macroblock skipped, slice QP 51), and the
// partitioning chosen where two motions split the macroblocks.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "encode_support.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/motion_vector.h>
#include <libavutil/video_enc_params.h>
}

using namespace enc_test;

namespace {

// A decoded picture as the tests look at it, in output order.
struct decoded_picture {
  int type = 0;  // AV_PICTURE_TYPE_*
  // Per macroblock in raster order: bit 0 predicted from list 0, bit 1 from list 1 (intra: 0),
  // bit 2 some vector is not (0, 0); and its QP.
  std::vector<int> use, qp;
  std::vector<uint8_t> pixels;  // I420
};

std::vector<decoded_picture> decode_pictures(const std::vector<uint8_t>& stream, int w, int h,
                                             std::string* err) {
  std::vector<decoded_picture> out;
  const int mbw = (w + 15) / 16, mbs = mbw * ((h + 15) / 16);
  decode_each(
      stream, AV_CODEC_FLAG2_EXPORT_MVS, AV_CODEC_EXPORT_DATA_VIDEO_ENC_PARAMS | AV_CODEC_EXPORT_DATA_MVS,
      [&](const AVFrame* fr) {
        decoded_picture p;
        p.type = fr->pict_type;
        p.use.assign(size_t(mbs), 0);
        p.qp.assign(size_t(mbs), -1);
        if (const AVFrameSideData* sd = av_frame_get_side_data(fr, AV_FRAME_DATA_MOTION_VECTORS)) {
          const auto* mv = reinterpret_cast<const AVMotionVector*>(sd->data);
          for (size_t i = 0; i < sd->size / sizeof(AVMotionVector); ++i) {
            const int a = (mv[i].dst_y / 16) * mbw + mv[i].dst_x / 16;
            if (a < 0 || a >= mbs) continue;
            p.use[size_t(a)] |= mv[i].source < 0 ? 1 : 2;
            if (mv[i].motion_x || mv[i].motion_y) p.use[size_t(a)] |= 4;
          }
        }
        if (const AVFrameSideData* sd = av_frame_get_side_data(fr, AV_FRAME_DATA_VIDEO_ENC_PARAMS)) {
          auto* par = reinterpret_cast<AVVideoEncParams*>(sd->data);
          for (unsigned i = 0; i < par->nb_blocks && int(i) < mbs; ++i)
            p.qp[i] = par->qp + av_video_enc_params_block(par, i)->delta_qp;
        } else if (err->empty()) {
          *err = "no encoding parameters exported";
        }
        for (int c = 0; c < 3; ++c) {
          const int cw = c ? w / 2 : w, ch = c ? h / 2 : h;
          for (int y = 0; y < ch; ++y)
            p.pixels.insert(p.pixels.end(), fr->data[c] + ptrdiff_t(y) * fr->linesize[c],
                            fr->data[c] + ptrdiff_t(y) * fr->linesize[c] + cw);
        }
        out.push_back(std::move(p));
      },
      err);
  return out;
}

h264_settings inter_settings(int w, int h, int b_frames) {
  h264_settings s = base_settings(w, h);
  s.idr_interval = 100;
  s.reordering_delay = b_frames + 1;
  s.use_b_slices = b_frames > 0;
  s.quant_pI = s.quant_pP = s.quant_pB = 28;
  s.me_subpel_mode = 2;
  s.inter_search_shape = 1;
  s.air_mode = 0;
  s.grain_opt_strength = 0;
  return s;
}

}  // namespace

// ---- adaptive intra refresh ----

// Each P picture codes a band of AIR mode macroblock rows intra (twice as many from 45 rows on);
// the band moves down by its height from picture to picture and starts again at the top after
// the last row, so every macroblock is refreshed within ceil(rows / band) P pictures.
TEST(avc_encode_refresh, the_band_moves_down_and_refreshes_every_macroblock_within_the_period) {
  const struct {
    int w, h, air, slices;
    frame_source source;
  } cases[] = {
      {96, 112, 1, 1, pan_frame},      {96, 112, 2, 1, pan_frame},
      {96, 112, 3, 2, slow_pan_frame}, {64, 48, 3, 1, pan_frame},  // the band is the whole picture
      {48, 736, 1, 1, slow_pan_frame},                             // 46 rows: bands of two rows
  };
  for (const auto& c : cases) {
    const int rows = c.h / 16, mbw = c.w / 16;
    const int band = c.air * (rows < 45 ? 1 : 2);
    const int period = (rows + band - 1) / band;
    const std::string name =
        std::to_string(c.w) + "x" + std::to_string(c.h) + " mode " + std::to_string(c.air);
    h264_settings s = inter_settings(c.w, c.h, 0);
    s.slice_arg = c.slices;
    encode_options o;
    o.frames = 1 + period + 2;
    o.source = c.source;
    // Without refresh the pictures are predicted: most macroblocks of the P pictures are inter.
    const encoded plain = encode(s, o);
    ASSERT_TRUE(plain.ok) << name << ": " << plain.failure;
    std::string err;
    const auto plain_pics = decode_pictures(plain.stream, c.w, c.h, &err);
    ASSERT_EQ(err, "") << name;
    int plain_intra = 0, plain_inter_mbs = 0;
    for (size_t k = 1; k < plain_pics.size(); ++k)
      for (const int u : plain_pics[k].use) (u & 3 ? plain_inter_mbs : plain_intra) += 1;
    ASSERT_GT(plain_inter_mbs, 3 * plain_intra) << name;

    s.air_mode = c.air;
    const encoded e = encode(s, o);
    ASSERT_TRUE(e.ok) << name << ": " << e.failure;
    EXPECT_EQ(decode_and_compare(e.stream, e.recon, c.w, c.h), "") << name;
    const auto pics = decode_pictures(e.stream, c.w, c.h, &err);
    ASSERT_EQ(err, "") << name;
    ASSERT_EQ(pics.size(), size_t(o.frames)) << name;
    EXPECT_EQ(pics[0].type, AV_PICTURE_TYPE_I) << name;
    std::vector<int> refreshed(size_t(rows), 0);
    int start = 0;
    for (size_t k = 1; k < pics.size(); ++k) {
      ASSERT_EQ(pics[k].type, AV_PICTURE_TYPE_P) << name << " picture " << k;
      for (int r = start; r < std::min(start + band, rows); ++r) {
        for (int x = 0; x < mbw; ++x)
          EXPECT_EQ(pics[k].use[size_t(r * mbw + x)] & 3, 0)
              << name << ": picture " << k << " row " << r << " column " << x << " is not intra";
        if (int(k) <= period) refreshed[size_t(r)] = 1;
      }
      start = start + band >= rows ? 0 : start + band;
    }
    for (int r = 0; r < rows; ++r)
      EXPECT_TRUE(refreshed[size_t(r)]) << name << ": row " << r << " never refreshed";
  }
}

// Non-reference B pictures refresh nothing and leave the band where it is; reference B pictures
// take their turn.
TEST(avc_encode_refresh, b_pictures_refresh_only_when_they_are_references) {
  const int w = 96, h = 112, rows = 7, mbw = 6;
  for (const int bref : {0, 1}) {
    h264_settings s = inter_settings(w, h, 2);
    s.b_slice_reference = bref;
    s.air_mode = 2;
    encode_options o;
    o.frames = 10;
    o.source = slow_pan_frame;
    const encoded e = encode(s, o);
    ASSERT_TRUE(e.ok) << e.failure;
    EXPECT_EQ(decode_and_compare(e.stream, e.recon, w, h), "") << "reference B " << bref;
    std::string err;
    const auto pics = decode_pictures(e.stream, w, h, &err);
    ASSERT_EQ(err, "");
    ASSERT_EQ(pics.size(), 10u);
    // Coding order of display pictures 0, 3, 1, 2, 6, 4, 5, 9, 7, 8; with reference B pictures
    // both of each pair are references.
    const int order[] = {0, 3, 1, 2, 6, 4, 5, 9, 7, 8};
    int start = 0;
    for (const int d : order) {
      const decoded_picture& p = pics[size_t(d)];
      const bool anchor = d % 3 == 0;
      const bool reference = anchor || bref;
      if (d == 0) continue;
      int band_intra = 0;
      for (int r = start; r < std::min(start + 2, rows); ++r)
        for (int x = 0; x < mbw; ++x) band_intra += (p.use[size_t(r * mbw + x)] & 3) == 0;
      const int band_mbs = (std::min(start + 2, rows) - start) * mbw;
      if (reference) {
        EXPECT_EQ(band_intra, band_mbs) << "picture " << d << " reference B " << bref;
        start = start + 2 >= rows ? 0 : start + 2;
      } else {
        EXPECT_LT(band_intra, band_mbs) << "picture " << d << " reference B " << bref;
      }
    }
  }
}

// ---- film-grain optimisation ----

namespace {

struct mb_shares {
  double bi = 0;     // share of B-picture macroblocks predicted from both lists
  double intra = 0;  // share of P and B picture macroblocks coded intra
};

mb_shares shares_of(const std::vector<decoded_picture>& pics) {
  int64_t b = 0, bi = 0, inter = 0, intra = 0;
  for (const auto& p : pics) {
    if (p.type == AV_PICTURE_TYPE_I) continue;
    for (const int u : p.use) {
      if (p.type == AV_PICTURE_TYPE_B) {
        ++b;
        bi += (u & 3) == 3;
      }
      ++inter;
      intra += (u & 3) == 0;
    }
  }
  return {b ? double(bi) / double(b) : 0, inter ? double(intra) / double(inter) : 0};
}

}  // namespace

// Film-grain optimisation makes bi-prediction (and, in the fast decisions, skip and direct) and
// intra macroblocks of P and B pictures dearer: their shares fall as the strength rises.
TEST(avc_encode_grain, bi_prediction_and_intra_shares_fall_as_the_strength_rises) {
  const int w = 96, h = 64;
  for (const int fast : {0, 1}) {
    std::vector<mb_shares> seen;
    for (const int strength : {0, 50, 100}) {
      h264_settings s = inter_settings(w, h, 2);
      s.grain_opt_strength = strength;
      s.enable_fast_inter_decisions = s.fast_sub_block_me = s.fast_multi_ref_me = fast;
      s.num_reference_frames = 2;
      encode_options o;
      o.frames = 10;
      o.source = moving_frame;
      const encoded e = encode(s, o);
      ASSERT_TRUE(e.ok) << e.failure;
      EXPECT_EQ(decode_and_compare(e.stream, e.recon, w, h), "")
          << "strength " << strength << " fast " << fast;
      std::string err;
      const auto pics = decode_pictures(e.stream, w, h, &err);
      ASSERT_EQ(err, "");
      seen.push_back(shares_of(pics));
    }
    EXPECT_GT(seen[0].bi, 0.05) << "fast " << fast;
    EXPECT_GT(seen[0].intra, 0.02) << "fast " << fast;
    EXPECT_LE(seen[1].bi, seen[0].bi) << "fast " << fast;
    EXPECT_LT(seen[2].bi, seen[0].bi) << "fast " << fast;
    EXPECT_LE(seen[1].intra, seen[0].intra) << "fast " << fast;
    EXPECT_LT(seen[2].intra, seen[0].intra) << "fast " << fast;
  }
}

// ---- partitionings ----

namespace {

// Texture with one clear block-matching minimum.
uint8_t texture(int x, int y) {
  const double v = 128 + 50 * std::sin(x / 6.0) * std::cos(y / 8.0) + 30 * std::sin((x - 2 * y) / 11.0) +
                   ((x * 7 ^ y * 13) & 15);
  return uint8_t(std::clamp(v, 0.0, 255.0));
}

// Two motions inside every macroblock: the upper eight rows move 2 samples right a frame, the
// lower eight 2 left (a 16x8 partitioning fits); or the left eight columns 2 down, the right
// eight 2 up (8x16 fits).
template <bool rows>
std::vector<uint8_t> split_motion(int w, int h, int n) {
  std::vector<uint8_t> f(size_t(w) * h * 3 / 2, 128);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const int d = ((rows ? y : x) & 15) < 8 ? 2 * n : -2 * n;
      f[size_t(y) * w + x] = rows ? texture(x + 400 - d, y + 400) : texture(x + 400, y + 400 - d);
    }
  return f;
}

// Macroblocks of P pictures (away from the picture's edges) whose vectors come in blocks of w x h.
double share_of_blocks(const std::vector<uint8_t>& stream, int w, int h, int bw, int bh, std::string* err) {
  const int mbw = w / 16, mbh = h / 16;
  int64_t hit = 0, all = 0;
  decode_each(
      stream, AV_CODEC_FLAG2_EXPORT_MVS, AV_CODEC_EXPORT_DATA_MVS,
      [&](const AVFrame* fr) {
        if (fr->pict_type != AV_PICTURE_TYPE_P) return;
        std::vector<int> found(size_t(mbw * mbh), 0);
        if (const AVFrameSideData* sd = av_frame_get_side_data(fr, AV_FRAME_DATA_MOTION_VECTORS)) {
          const auto* mv = reinterpret_cast<const AVMotionVector*>(sd->data);
          for (size_t i = 0; i < sd->size / sizeof(AVMotionVector); ++i)
            if (mv[i].w == bw && mv[i].h == bh)
              found[size_t((mv[i].dst_y / 16) * mbw + mv[i].dst_x / 16)] = 1;
        }
        for (int y = 1; y < mbh - 1; ++y)
          for (int x = 1; x < mbw - 1; ++x) {
            hit += found[size_t(y * mbw + x)];
            ++all;
          }
      },
      err);
  return all ? double(hit) / double(all) : 0.0;
}

}  // namespace

// Where two motions split every macroblock, the partitioning that follows the split is chosen,
// with fast decisions (one partitioning picked from the 16x16 search's partition SADs) and
// without (every partitioning searched and coded); the other split shape is not.
TEST(avc_encode_partitions, the_partitioning_that_follows_the_motion_split_is_chosen) {
  const int w = 128, h = 96;
  struct split {
    const char* name;
    frame_source source;
    int bw, bh;  // the fitting block; the other shape is bh x bw
  };
  const split splits[] = {{"rows", split_motion<true>, 16, 8}, {"columns", split_motion<false>, 8, 16}};
  for (const split& sp : splits)
    for (const int fast : {0, 1}) {
      SCOPED_TRACE(std::string(sp.name) + (fast ? " fast" : " full"));
      h264_settings s = inter_settings(w, h, 0);
      s.enable_fast_inter_decisions = s.fast_sub_block_me = fast;
      s.enable_inter_8x8 = 1;
      encode_options o;
      o.frames = 6;
      o.source = sp.source;
      const encoded e = encode(s, o);
      ASSERT_TRUE(e.ok) << e.failure;
      EXPECT_EQ(decode_and_compare(e.stream, e.recon, w, h), "");
      std::string err;
      const double fitting = share_of_blocks(e.stream, w, h, sp.bw, sp.bh, &err);
      const double other = share_of_blocks(e.stream, w, h, sp.bh, sp.bw, &err);
      ASSERT_EQ(err, "");
      EXPECT_GT(fitting, 0.6);
      EXPECT_LT(other, 0.1);
    }
}

// ---- transform size ----

namespace {

// Black and white squares of 4 x 4 samples over the texture, a few of them turning each frame
// (as the digits of a clock or the glyphs of a ticker do): what prediction leaves is a step at
// the squares' edges, which the 4x4 transform codes in a few levels and the 8x8 one spreads over
// many.
std::vector<uint8_t> turning_squares(int w, int h, int n) {
  std::vector<uint8_t> f(size_t(w) * h * 3 / 2, 128);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const int i = x / 4, j = y / 4;
      // Each square turns every few frames, at a frame of its own.
      const int phase = (i * 7 + j * 13) % 5;
      const bool white = (((i * 3 + j * 5) & 1) ^ (((n + phase) / 5) & 1)) != 0;
      f[size_t(y) * w + x] = y >= 16 && y < h - 16 ? (white ? 235 : 16) : texture(x + 400, y + 400);
    }
  return f;
}

}  // namespace

// Sharp-edged changes: with fast decisions a searched motion whose 8x8 coding leaves many levels
// is also coded with the 4x4 transform, so the P pictures take about the full decisions' bits at
// their quality, not the 8x8 transform's many levels.
TEST(avc_encode_transform, sharp_changes_are_coded_with_the_4x4_transform_with_fast_decisions) {
  const int w = 128, h = 96;
  int64_t p_bytes[2] = {0, 0};
  double quality[2] = {0, 0};
  for (const int fast : {0, 1}) {
    SCOPED_TRACE(fast ? "fast" : "full");
    h264_settings s = inter_settings(w, h, 0);
    s.enable_fast_inter_decisions = fast;
    encode_options o;
    o.frames = 8;
    o.source = turning_squares;
    const encoded e = encode(s, o);
    ASSERT_TRUE(e.ok) << e.failure;
    EXPECT_EQ(decode_and_compare(e.stream, e.recon, w, h), "");
    for (const access_unit& u : e.units)
      if (u.info.picture_type == 2) p_bytes[fast] += int64_t(u.bytes.size());
    double sse = 0;
    for (size_t n = 0; n < e.recon.size(); ++n) {
      const std::vector<uint8_t> src = turning_squares(w, h, int(n));
      for (size_t i = 0; i < size_t(w) * h; ++i) {
        const double d = double(src[i]) - e.recon[n][i];
        sse += d * d;
      }
    }
    quality[fast] =
        10 * std::log10(255.0 * 255.0 * double(w) * h * double(e.recon.size()) / std::max(sse, 1.0));
  }
  ASSERT_GT(p_bytes[0], 0);
  EXPECT_LT(p_bytes[1] * 10, p_bytes[0] * 11)
      << p_bytes[1] << " bytes with fast decisions, " << p_bytes[0] << " with full ones";
  EXPECT_GT(quality[1], quality[0] - 0.2);
}

// ---- references past the neighbours' ----

namespace {

// A flat 32 x 32 block jumping between two places every frame over a still texture, away from
// the picture's edges: the background it leaves is the one two pictures back, hidden in the last.
std::vector<uint8_t> jumping_block(int w, int h, int n) {
  std::vector<uint8_t> f(size_t(w) * h * 3 / 2, 128);
  const int bx = n % 2 ? 80 : 32, by = 32;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      f[size_t(y) * w + x] =
          x >= bx && x < bx + 32 && y >= by && y < by + 32 ? uint8_t(40) : texture(x + 400, y + 400);
  return f;
}

}  // namespace

// With fast decisions a macroblock searches the references its neighbours use, and older ones
// where it is much dearer than they were: the uncovered background, whose neighbours are still
// background coded from the last picture, is found two pictures back as the full decisions find
// it (which search every reference), so the P pictures take about their bits, not the bits of
// coding it intra or poorly predicted again and again.
TEST(avc_encode_references, uncovered_background_is_found_in_an_older_reference_with_fast_decisions) {
  const int w = 128, h = 96;
  int64_t p_bytes[2] = {0, 0};
  for (const int fast : {0, 1}) {
    SCOPED_TRACE(fast ? "fast" : "full");
    h264_settings s = inter_settings(w, h, 0);
    s.enable_fast_inter_decisions = fast;
    s.num_reference_frames = 2;
    encode_options o;
    o.frames = 8;
    o.source = jumping_block;
    const encoded e = encode(s, o);
    ASSERT_TRUE(e.ok) << e.failure;
    EXPECT_EQ(decode_and_compare(e.stream, e.recon, w, h), "");
    for (const access_unit& u : e.units)
      if (u.info.picture_type == 2) p_bytes[fast] += int64_t(u.bytes.size());
  }
  ASSERT_GT(p_bytes[0], 0);
  EXPECT_LT(p_bytes[1] * 4, p_bytes[0] * 5)
      << p_bytes[1] << " bytes with fast decisions, " << p_bytes[0] << " with full ones";
}

// ---- search window sized to the motion ----

namespace {

// A texture without repeats (smooth value noise over cells of 8 samples and fine grain), so that
// only the true displacement matches.
int cell_hash(int i, int j) {
  uint32_t k = uint32_t(i) * 73856093u ^ uint32_t(j) * 19349663u;
  k ^= k >> 13;
  k *= 0x5bd1e995u;
  k ^= k >> 15;
  return int(k & 255);
}
uint8_t aperiodic(int x, int y) {
  const int i = x >> 3, j = y >> 3, fx = x & 7, fy = y & 7;
  const int top = cell_hash(i, j) * (8 - fx) + cell_hash(i + 1, j) * fx;
  const int low = cell_hash(i, j + 1) * (8 - fx) + cell_hash(i + 1, j + 1) * fx;
  const int v = (top * (8 - fy) + low * fy) / 64 + (cell_hash(x * 3 + 7, y * 5 + 1) & 15) - 8;
  return uint8_t(std::clamp(v, 0, 255));
}

// The texture moving v rows down a frame.
template <int v>
std::vector<uint8_t> vertical_motion(int w, int h, int n) {
  std::vector<uint8_t> f(size_t(w) * h * 3 / 2, 128);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) f[size_t(y) * w + x] = aperiodic(x + 400, y + 400 - v * n);
  return f;
}

}  // namespace

// At the default level each P and B picture searches as far vertically as the lookahead measured
// the motion to its references (and a margin), not the whole range: on a texture moving v rows a
// frame, the vectors of the inner macroblocks are the true ones, v rows for each picture between
// the picture and its reference (a window of a fixed 16 rows clamps those of 8 rows a frame), and
// still pictures code no motion. One thread and eight give the same stream.
TEST(avc_encode_motion_window, the_true_vertical_vectors_are_coded_at_the_default_level) {
  const int w = 256, h = 192;
  const struct {
    int v;
    frame_source source;
  } cases[] = {
      {0, vertical_motion<0>}, {4, vertical_motion<4>}, {8, vertical_motion<8>}, {-6, vertical_motion<-6>}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.v);
    h264_settings s = level_settings(w, h, 9);
    ASSERT_GT(s.fast_multi_ref_me, 0);
    ASSERT_GE(s.search_range, 3 * 8 + 8);
    s.reordering_delay = 3;  // two B pictures between anchors
    s.use_b_slices = 1;
    s.b_slice_pyramid = 0;
    s.b_slice_reference = 0;
    s.bit_rate_mode = 1;
    s.quant_pI = s.quant_pP = s.quant_pB = 26;
    s.calc_quality = 1;
    encode_options o;
    o.frames = 13;
    o.source = c.source;
    s.num_threads = 1;
    const encoded one = encode(s, o);
    ASSERT_TRUE(one.ok) << one.failure;
    s.num_threads = 8;
    const encoded eight = encode(s, o);
    ASSERT_TRUE(eight.ok) << eight.failure;
    EXPECT_TRUE(one.stream == eight.stream);
    EXPECT_EQ(decode_and_compare(one.stream, one.recon, w, h), "");
    // In every P and B picture, for each direction it predicts from, the vector most inner
    // macroblocks take is the true one: content moving down comes from higher rows of a past
    // picture and lower rows of a future one, d pictures apart d x v rows (quarter samples).
    int pictures = 0;
    std::string err;
    decode_each(
        one.stream, AV_CODEC_FLAG2_EXPORT_MVS, AV_CODEC_EXPORT_DATA_MVS,
        [&](const AVFrame* fr) {
          if (fr->pict_type == AV_PICTURE_TYPE_I) return;
          ++pictures;
          const AVFrameSideData* sd = av_frame_get_side_data(fr, AV_FRAME_DATA_MOTION_VECTORS);
          ASSERT_NE(sd, nullptr);
          std::map<std::tuple<int, int, int>, int> counts;  // (direction, x, y)
          const auto* mv = reinterpret_cast<const AVMotionVector*>(sd->data);
          for (size_t i = 0; i < sd->size / sizeof(AVMotionVector); ++i) {
            const AVMotionVector& m = mv[i];
            if (m.dst_x >= 16 && m.dst_x < w - 16 && m.dst_y >= 16 && m.dst_y < h - 16)
              ++counts[{m.source < 0 ? -1 : 1, m.motion_x, m.motion_y * (m.source < 0 ? -1 : 1)}];
          }
          for (const int dir : {-1, 1}) {
            int most = 0, x = 0, y = 0;
            for (const auto& [k, n] : counts)
              if (std::get<0>(k) == dir && n > most) {
                most = n;
                x = std::get<1>(k);
                y = std::get<2>(k);
              }
            if (!most) continue;
            SCOPED_TRACE(testing::Message() << av_get_picture_type_char(fr->pict_type) << " picture "
                                            << pictures << (dir < 0 ? " past" : " future"));
            EXPECT_EQ(x, 0);
            if (c.v == 0)
              EXPECT_EQ(y, 0);
            else
              EXPECT_TRUE(y % (4 * c.v) == 0 && y / (4 * c.v) >= 1 && y / (4 * c.v) <= 3) << y;
          }
        },
        &err);
    ASSERT_EQ(err, "");
    EXPECT_EQ(pictures, 12);
  }
}

// ---- sub-sample refinement ----

namespace {

// Smooth texture (incommensurate waves, well inside what the 6-tap filter interpolates) moving
// dx, dy half samples a frame.
template <int dx, int dy>
std::vector<uint8_t> half_sample_motion(int w, int h, int n) {
  std::vector<uint8_t> f(size_t(w) * h * 3 / 2, 128);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const double u = x - 0.5 * dx * n, v = y - 0.5 * dy * n;
      const double a = 128 + 45 * std::sin(0.31 * u + 0.13 * v) + 35 * std::sin(0.27 * v - 0.17 * u + 1.0) +
                       20 * std::sin(0.11 * u + 0.23 * v + 2.0);
      f[size_t(y) * w + x] = uint8_t(std::lround(std::clamp(a, 0.0, 255.0)));
    }
  return f;
}

// The same texture half a sample down and right in odd frames only.
std::vector<uint8_t> to_and_fro(int w, int h, int n) { return half_sample_motion<1, 1>(w, h, n & 1); }

// The pictures of `type` in the stream; in each, most inner macroblocks (24 samples from the edges)
// must carry the vector (mx, my) in quarter samples.
int pictures_with_true_vectors(const std::vector<uint8_t>& stream, int w, int h, AVPictureType type, int mx,
                               int my) {
  int pictures = 0;
  std::string err;
  decode_each(
      stream, AV_CODEC_FLAG2_EXPORT_MVS, AV_CODEC_EXPORT_DATA_MVS,
      [&](const AVFrame* fr) {
        if (fr->pict_type != type) return;
        ++pictures;
        const AVFrameSideData* sd = av_frame_get_side_data(fr, AV_FRAME_DATA_MOTION_VECTORS);
        ASSERT_NE(sd, nullptr);
        int inner = 0, true_vector = 0;
        const auto* mv = reinterpret_cast<const AVMotionVector*>(sd->data);
        for (size_t i = 0; i < sd->size / sizeof(AVMotionVector); ++i) {
          const AVMotionVector& m = mv[i];
          if (m.dst_x < 24 || m.dst_x >= w - 24 || m.dst_y < 24 || m.dst_y >= h - 24) continue;
          ++inner;
          if (m.motion_scale == 4 && m.motion_x == mx && m.motion_y == my) ++true_vector;
        }
        EXPECT_GT(inner, 0);
        EXPECT_GT(2 * true_vector, inner) << "picture " << pictures << ": " << true_vector << " of " << inner;
      },
      &err);
  EXPECT_EQ(err, "");
  return pictures;
}

}  // namespace

// At the default level a texture moving half a sample a frame, along a diagonal too, is coded in
// the P picture after the I picture (its only reference) with the true vector in most inner
// macroblocks: the fast half-sample step reaches the diagonal positions the motion points to.
TEST(avc_encode_subsample, half_sample_motion_is_coded_with_its_true_vector_at_the_default_level) {
  const int w = 256, h = 192;
  const struct {
    int dx, dy;
    frame_source source;
  } cases[] = {{1, 1, half_sample_motion<1, 1>},
               {-1, 1, half_sample_motion<-1, 1>},
               {1, -1, half_sample_motion<1, -1>},
               {-1, -1, half_sample_motion<-1, -1>},
               {1, 0, half_sample_motion<1, 0>}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.dx << "," << c.dy);
    h264_settings s = level_settings(w, h, 9);
    ASSERT_GT(s.enable_fast_inter_decisions, 0);
    ASSERT_EQ(s.me_subpel_mode, 2);
    s.use_b_slices = 0;
    s.b_slice_pyramid = 0;
    s.reordering_delay = 1;
    s.bit_rate_mode = 1;
    s.quant_pI = s.quant_pP = s.quant_pB = 24;
    s.calc_quality = 1;
    encode_options o;
    o.frames = 2;
    o.source = c.source;
    const encoded e = encode(s, o);
    ASSERT_TRUE(e.ok) << e.failure;
    EXPECT_EQ(decode_and_compare(e.stream, e.recon, w, h), "");
    // The content came from dx, dy half samples back: the vector points there.
    EXPECT_EQ(pictures_with_true_vectors(e.stream, w, h, AV_PICTURE_TYPE_P, -2 * c.dx, -2 * c.dy), 1);
  }
}

// A B picture whose content lies half a sample down and right of both its references (which
// are alike) takes that diagonal vector in most inner macroblocks at the default level, decoding
// as the engine reconstructed it, with one thread and with eight.
TEST(avc_encode_subsample, b_pictures_take_the_true_half_sample_vector_at_the_default_level) {
  const int w = 256, h = 192;
  h264_settings s = level_settings(w, h, 9);
  s.use_b_slices = 1;
  s.b_slice_pyramid = 0;
  s.b_slice_reference = 0;
  s.reordering_delay = 2;  // one B picture between anchors
  s.bit_rate_mode = 1;
  s.quant_pI = s.quant_pP = s.quant_pB = 24;
  s.calc_quality = 1;
  encode_options o;
  o.frames = 5;
  o.source = to_and_fro;
  s.num_threads = 1;
  const encoded one = encode(s, o);
  ASSERT_TRUE(one.ok) << one.failure;
  s.num_threads = 8;
  const encoded eight = encode(s, o);
  ASSERT_TRUE(eight.ok) << eight.failure;
  EXPECT_TRUE(one.stream == eight.stream);
  EXPECT_EQ(decode_and_compare(one.stream, one.recon, w, h), "");
  EXPECT_EQ(pictures_with_true_vectors(one.stream, w, h, AV_PICTURE_TYPE_B, -2, -2), 2);
}

// ---- last-resort coding ----

namespace {

// Constant bit rate with a buffer far smaller than what changing noise needs at any QP.
h264_settings starved_settings(int w, int h, int b_frames) {
  h264_settings s = inter_settings(w, h, b_frames);
  s.bit_rate_mode = 0;
  s.hrd_maintain = 1;
  s.vbv_buffer_units = 1;
  s.bit_rate = s.max_bit_rate = 16000;
  s.bit_rate_buffer_size = 16000;
  s.vbv_buffer_fullness = s.bit_rate_buffer_size / 2;
  s.vbv_buffer_fullness_trg = s.bit_rate_buffer_size;
  s.calc_quality = 0;
  return s;
}

}  // namespace

// A P or B picture still too large at QP 51 is coded once more with every macroblock skipped at
// zero motion (slice QP 51): it decodes exactly and its reconstruction is its reference's (the
// average of both references for B), while I pictures stay coded. A starved buffer reaches that
// for most pictures of changing noise, a slice size limit below any slice for every P and B one.
TEST(avc_encode_last_resort, pictures_too_large_at_51_are_skipped_whole_and_decode_exactly) {
  const int w = 96, frames = 9;
  const struct {
    const char* name;
    int b;
    int limit_rate;  // with a slice size limit: the bit rate whose picture share sets it
    int least_skipped;
    frame_source source = noise_frame;
    int h = 64;  // fewer than 6 rows: the lookahead sees no scene cuts in the noise
  } cases[] = {
      {"starved buffer", 0, 0, 5},
      {"starved buffer, B pictures", 2, 0, 5},
      {"slice size limit", 0, 64000, 7},
      {"slice size limit, B pictures", 2, 64000, 7},
      // Explicit weights (from 6 rows the lookahead sees the fade): skipped macroblocks of P
      // pictures are predicted with them.
      {"slice size limit, weighted fade", 0, 1000, 7, fade_frame, 112},
  };
  for (const auto& c : cases) {
    const int h = c.h;
    h264_settings s = starved_settings(w, h, c.b);
    if (c.limit_rate) {
      // Constant QP; the limit becomes 5/4 of a picture's share of the rate (3,200 or 50 bits).
      s.bit_rate_mode = 1;
      s.hrd_maintain = 0;
      s.max_slice_size = 16;
      s.bit_rate = s.max_bit_rate = c.limit_rate;
    }
    s.idr_interval = 7;
    s.me_weighted_p_mode = 1;
    encode_options o;
    o.frames = frames;
    o.source = c.source;
    const encoded e = encode(s, o);
    ASSERT_TRUE(e.ok) << c.name << ": " << e.failure;
    EXPECT_EQ(decode_and_compare(e.stream, e.recon, w, h), "") << c.name;
    std::string err;
    const auto pics = decode_pictures(e.stream, w, h, &err);
    ASSERT_EQ(err, "") << c.name;
    ASSERT_EQ(pics.size(), size_t(frames)) << c.name;
    int skipped = 0;
    for (size_t k = 0; k < pics.size(); ++k) {
      const decoded_picture& p = pics[k];
      int intra = 0;
      for (const int u : p.use) intra += u == 0;
      if (p.type == AV_PICTURE_TYPE_I) {
        EXPECT_EQ(intra, int(p.use.size())) << c.name << ": picture " << k;
        continue;
      }
      const int lists = p.type == AV_PICTURE_TYPE_B ? 3 : 1;
      const bool whole = std::all_of(p.use.begin(), p.use.end(), [&](int u) { return u == lists; });
      if (!whole) continue;
      ++skipped;
      // A non-reference B picture coded right after such an anchor is skipped at its own QP.
      if (lists == 1) {
        for (size_t a = 0; a < p.qp.size(); ++a) EXPECT_EQ(p.qp[a], 51) << c.name << ": picture " << k;
      }
      // The nearest anchors before and after in display order are the references.
      size_t before = k - 1, after = k + 1;
      while (pics[before].type == AV_PICTURE_TYPE_B) --before;
      if (lists == 1) {
        // On the fade the weights darken the reference.
        EXPECT_EQ(p.pixels == pics[before].pixels, c.source != fade_frame) << c.name << ": picture " << k;
        continue;
      }
      while (pics[after].type == AV_PICTURE_TYPE_B) ++after;
      int wrong = 0;
      for (size_t i = 0; i < p.pixels.size(); ++i)
        wrong += p.pixels[i] != ((pics[before].pixels[i] + pics[after].pixels[i] + 1) >> 1);
      EXPECT_EQ(wrong, 0) << c.name << ": picture " << k;
    }
    EXPECT_GE(skipped, c.least_skipped) << c.name;
    if (c.b && c.limit_rate) {
      // Coding order 0, 3, 1, 2, 6, 4, 5: the B picture coded right after a last-resort anchor is
      // skipped at once at its own QP (and then fits); the next one is coded up to QP 51 and
      // skipped there.
      for (const size_t k : {1, 4}) EXPECT_EQ(pics[k].qp[0], 28) << c.name << ": picture " << k;
      for (const size_t k : {2, 5}) EXPECT_EQ(pics[k].qp[0], 51) << c.name << ": picture " << k;
    }
  }
}
