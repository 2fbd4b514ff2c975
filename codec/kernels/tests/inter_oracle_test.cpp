// The interpolation and weighting kernels against a real decoder: an I_PCM picture of random
// samples, then a P picture whose macroblocks are all P_L0_16x16 with random vectors (many
// pointing outside the picture) and no residual, optionally with explicit luma weights. The
// P picture libavcodec decodes must equal, sample for sample, the prediction each member of
// our luma, chroma and weighting families builds from the padded reference.
#include <gtest/gtest.h>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include <algorithm>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "avc_kernels/cpu.h"
#include "avc_kernels/inter.h"
#include "avc_kernels/kernels.h"
#include "h264_writer.h"

namespace {

using namespace avc;
using avc::test::bits;
using avc::test::nal;

// Encodes random pictures and vectors as an H.264 stream, has libavcodec decode it and compares
// the second picture with predictions made by the kernels. build() writes the stream and turns the
// vectors into differences through predict(), decode() returns the P picture as 16-bit planes, and
// check_against_decoder() rebuilds each macroblock from a padded copy of the same reference. This
// works because I_PCM carries the samples unchanged, both slices switch deblocking off and no
// residual is sent, so prediction and weighting alone decide the P picture.
struct mv {
  int x, y;
};
int median3(int a, int b, int c) { return std::max(std::min(a, b), std::min(std::max(a, b), c)); }

// Motion-vector prediction of a P_L0_16x16 macroblock when every macroblock uses reference 0
// (H.264 8.4.1.3): the left one alone in the first row, else the median of left, above and
// above-right (above-left at the right edge), unavailable neighbours counting as reference -1.
mv predict(const std::vector<mv>& mvs, int mbw, int mx, int my) {
  if (my == 0) return mx == 0 ? mv{0, 0} : mvs[size_t(mx - 1)];
  const bool has_a = mx > 0;
  const mv a = has_a ? mvs[size_t(my * mbw + mx - 1)] : mv{0, 0};
  const mv b = mvs[size_t((my - 1) * mbw + mx)];
  const bool c_right = mx + 1 < mbw;
  // At the right edge C falls back to above-left, which is absent only when the picture is one
  // macroblock wide.
  const bool has_c = c_right || mx > 0;
  const mv c = c_right ? mvs[size_t((my - 1) * mbw + mx + 1)]
               : has_c ? mvs[size_t((my - 1) * mbw + mx - 1)]
                       : mv{0, 0};
  // B always exists here because row 0 has returned already. A missing neighbour enters the median
  // as a zero vector, as the left one does when mx is 0.
  const int matches = int(has_a) + 1 + int(has_c);
  if (matches == 1) return b;  // only B has reference 0
  return {median3(a.x, b.x, c.x), median3(a.y, b.y, c.y)};
}

struct oracle_case {
  int depth;
  bool weighted;
  int weight, offset;  // luma weight (denominator 32) and offset in 8-bit units
};
void PrintTo(const oracle_case& c, std::ostream* os) {
  *os << c.depth << "-bit"
      << (c.weighted ? " weighted " + std::to_string(c.weight) + "/" + std::to_string(c.offset) : "");
}

template <class P>
struct frames {
  int w, h;
  std::vector<P> y, cb, cr;
};

// Two access units: SPS, PPS and the I_PCM picture; the P picture.
template <class P>
std::vector<std::vector<uint8_t>> build(const oracle_case& oc, int mbw, int mbh, const frames<P>& ref,
                                        const std::vector<mv>& mvs) {
  std::vector<std::vector<uint8_t>> units(2);
  {
    bits s;
    s.put(8, oc.depth > 8 ? 110 : 100);
    s.put(8, 0), s.put(8, 40);
    s.ue(0), s.ue(1);  // sps id, 4:2:0
    s.ue(uint32_t(oc.depth - 8)), s.ue(uint32_t(oc.depth - 8));
    s.put(1, 0), s.put(1, 0);
    s.ue(0), s.ue(0), s.ue(0);  // frame_num and POC lsb of 4 bits, POC type 0
    s.ue(1), s.put(1, 0);       // one reference frame
    s.ue(uint32_t(mbw - 1)), s.ue(uint32_t(mbh - 1));
    s.put(1, 1), s.put(1, 1), s.put(1, 0), s.put(1, 0);
    s.trailing();
    nal(units[0], 3, 7, s.out);
  }
  {
    bits s;
    // The third field, 0, selects CAVLC, which is why the macroblock fields below can be written
    // with plain ue() and se().
    s.ue(0), s.ue(0), s.put(1, 0), s.put(1, 0), s.ue(0);
    s.ue(0), s.ue(0);  // one reference per list
    s.put(1, oc.weighted), s.put(2, 0);
    s.se(0), s.se(0), s.se(0);
    s.put(1, 1), s.put(1, 0), s.put(1, 0);  // deblocking control present
    s.trailing();
    nal(units[0], 3, 8, s.out);
  }
  {
    bits s;
    s.ue(0), s.ue(7), s.ue(0), s.put(4, 0), s.ue(0), s.put(4, 0);
    s.put(1, 0), s.put(1, 0);
    s.se(0), s.ue(1);
    const int W = mbw * 16;
    for (int my = 0; my < mbh; ++my)
      for (int mx = 0; mx < mbw; ++mx) {
        s.ue(25);  // I_PCM
        // PCM samples start on a byte boundary. ue(25) takes 9 bits, so from an aligned position
        // seven zeros follow it.
        s.align_zero();
        for (int y = 0; y < 16; ++y)
          for (int x = 0; x < 16; ++x) s.put(oc.depth, ref.y[size_t((my * 16 + y) * W + mx * 16 + x)]);
        for (const auto* c : {&ref.cb, &ref.cr})
          for (int y = 0; y < 8; ++y)
            for (int x = 0; x < 8; ++x) s.put(oc.depth, (*c)[size_t((my * 8 + y) * (W / 2) + mx * 8 + x)]);
      }
    s.trailing();
    nal(units[0], 3, 5, s.out);
  }
  bits s;
  s.ue(0), s.ue(5), s.ue(0), s.put(4, 1), s.put(4, 2);  // P, frame_num 1, POC lsb 2
  s.put(1, 0), s.put(1, 0);                             // no override, no list modification
  if (oc.weighted) {
    // Both log2 denominators are 5, so weight 32 means 1.0; the weighting kernel is later given
    // the matching rounding 16 and shift 5.
    s.ue(5), s.ue(5);
    s.put(1, 1), s.se(oc.weight), s.se(oc.offset);
    s.put(1, 0);  // chroma keeps the default weights
  }
  s.se(0), s.ue(1);  // slice_qp_delta, deblocking off (nal_ref_idc 0: no marking)
  for (int my = 0; my < mbh; ++my)
    for (int mx = 0; mx < mbw; ++mx) {
      // The prediction uses left and upper neighbours, already coded in this raster order. A
      // vector of (10, -3) predicted as (4, 1) is sent as (6, -4).
      const mv p = predict(mvs, mbw, mx, my), m = mvs[size_t(my * mbw + mx)];
      // A run of 0 is written even when the difference is zero, so no macroblock is skipped. No
      // reference index follows, since there is just one reference.
      s.ue(0), s.ue(0);  // skip run, P_L0_16x16
      s.se(m.x - p.x), s.se(m.y - p.y);
      s.ue(0);  // coded_block_pattern 0
    }
  s.trailing();
  nal(units[1], 0, 1, s.out);
  return units;
}

// Returns an empty string on success, with Y, Cb and Cr of the second picture in planes without
// row padding; otherwise the text says what failed first.
std::string decode(const std::vector<std::vector<uint8_t>>& units, int depth,
                   std::vector<std::vector<uint16_t>>& planes) {
  const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
  if (!codec) return "no H.264 decoder";
  AVCodecContext* ctx = avcodec_alloc_context3(codec);
  ctx->thread_count = 1;
  // Damaged input must come back as an error; otherwise concealment could supply samples that the
  // comparison would blame on the kernels.
  ctx->err_recognition = AV_EF_EXPLODE | AV_EF_BITSTREAM | AV_EF_BUFFER | AV_EF_CAREFUL;
  std::string err;
  if (avcodec_open2(ctx, codec, nullptr) != 0) err = "cannot open the decoder";
  AVPacket* pkt = av_packet_alloc();
  AVFrame* frame = av_frame_alloc();
  int got = 0;
  auto drain = [&] {
    // Reads until the decoder has no picture ready or has ended. got counts across calls, so the
    // I_PCM picture is passed over and the second one is copied.
    while (err.empty() && avcodec_receive_frame(ctx, frame) == 0) {
      if (frame->decode_error_flags) err = "decode error flags";
      if (++got == 2 && err.empty()) {
        planes.clear();
        for (int i = 0; i < 3; ++i) {
          const int w = i ? frame->width / 2 : frame->width, h = i ? frame->height / 2 : frame->height;
          std::vector<uint16_t> pl(size_t(w * h));
          for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
              // linesize counts bytes, so the row address is formed on the byte pointer before the
              // 16-bit cast.
              const uint8_t* row = frame->data[i] + y * frame->linesize[i];
              pl[size_t(y * w + x)] = depth > 8 ? reinterpret_cast<const uint16_t*>(row)[x] : row[x];
            }
          planes.push_back(std::move(pl));
        }
      }
      av_frame_unref(frame);
    }
  };
  for (const auto& u : units) {
    if (!err.empty()) break;
    std::vector<uint8_t> buf(u);
    // libavcodec may read past the packet's end, so zero padding is added while pkt->size keeps
    // the real length.
    buf.resize(buf.size() + AV_INPUT_BUFFER_PADDING_SIZE, 0);
    pkt->data = buf.data();
    pkt->size = int(u.size());
    if (avcodec_send_packet(ctx, pkt) != 0) err = "the decoder rejected a picture";
    drain();
  }
  // A null packet starts the flush, which releases pictures the decoder still holds back for
  // output order.
  if (err.empty()) avcodec_send_packet(ctx, nullptr), drain();
  if (err.empty() && got != 2) err = "the decoder gave " + std::to_string(got) + " pictures";
  av_frame_free(&frame);
  av_packet_free(&pkt);
  avcodec_free_context(&ctx);
  return err;
}

// A plane with edges replicated by `pad` samples on every side, as a decoder's reference.
template <class P>
struct padded {
  int w, h, pad, stride;
  std::vector<P> s;
  // stride is declared before s, so it is set when s is sized. An 80x64 plane with pad 48 takes
  // 176 x 160 samples.
  padded(const std::vector<P>& src, int w_, int h_, int pad_)
      : w(w_), h(h_), pad(pad_), stride(w_ + 2 * pad_), s(size_t(stride) * (h_ + 2 * pad_)) {
    for (int y = -pad; y < h + pad; ++y)
      for (int x = -pad; x < w + pad; ++x)
        s[size_t((y + pad) * stride + x + pad)] =
            src[size_t(std::clamp(y, 0, h - 1) * w + std::clamp(x, 0, w - 1))];
  }
  // Coordinates may run from -pad to w + pad - 1 and h + pad - 1.
  const P* at(int x, int y) const { return s.data() + size_t(y + pad) * stride + x + pad; }
};

bool runs(int level) {
  static const uint32_t have = cpu_decode_identity(cpu_read_identity()).flags;
  return (have & kernel_level_needs[level]) == kernel_level_needs[level];
}

template <class P, class Luma, class Chroma, class Weighted>
void check_against_decoder(const oracle_case& oc, const Luma* const (&luma)[kernel_levels],
                           const Chroma* const (&chroma)[kernel_levels],
                           const Weighted* const (&weighted)[kernel_levels]) {
  const int mbw = 5, mbh = 4, W = mbw * 16, H = mbh * 16, maxv = (1 << oc.depth) - 1;
  const int range = 24;  // vectors reach up to 24 samples past the picture
  std::mt19937 rng(uint32_t(oc.depth * 1000 + oc.weight * 7 + oc.offset));
  for (int picture_no = 0; picture_no < 6; ++picture_no) {
    frames<P> ref{W, H, std::vector<P>(size_t(W * H)), std::vector<P>(size_t(W * H / 4)),
                  std::vector<P>(size_t(W * H / 4))};
    // Pictures 2 and 5 hold just 0 and the maximum, which can push the filter sums past both
    // clipping limits.
    for (auto* pl : {&ref.y, &ref.cb, &ref.cr})
      for (auto& v : *pl) v = P(picture_no % 3 == 2 ? (rng() & 1) * maxv : rng() % (maxv + 1));
    std::vector<mv> mvs(size_t(mbw * mbh));
    for (int i = 0; i < mbw * mbh; ++i) {
      const int mx = i % mbw, my = i / mbw;
      // A block's left edge lands between -24 and W + 8, so its right edge stays within 24 samples
      // of the picture; with the six-tap filter's reach that is inside the 48 samples of padding.
      std::uniform_int_distribution<int> ux(4 * (-16 * mx - range), 4 * (W - 16 * mx + range - 16));
      std::uniform_int_distribution<int> uy(4 * (-16 * my - range), 4 * (H - 16 * my + range - 16));
      mvs[size_t(i)] =
          picture_no == 0 ? mv{int(rng() % 64) - 32, int(rng() % 64) - 32} : mv{ux(rng), uy(rng)};
    }
    std::vector<std::vector<uint16_t>> dec;
    const std::string err = decode(build(oc, mbw, mbh, ref, mvs), oc.depth, dec);
    ASSERT_EQ(err, "") << "picture " << picture_no;

    const padded<P> ry(ref.y, W, H, 48), rcb(ref.cb, W / 2, H / 2, 32), rcr(ref.cr, W / 2, H / 2, 32);
    // Stream offsets are in 8-bit units: 20 becomes 80 at 10 bits.
    const int offset = oc.offset << (oc.depth - 8);
    for (int lv = 0; lv < kernel_levels; ++lv) {
      const Luma* L = luma[lv] && runs(lv) ? luma[lv] : nullptr;
      const Chroma* C = chroma[lv] && runs(lv) ? chroma[lv] : nullptr;
      const Weighted* Wt = weighted[lv] && runs(lv) ? weighted[lv] : nullptr;
      // Skips a level that brings no member of its own; a weighting member counts only if the case
      // is weighted. Gaps are then filled from level 0 so that the whole prediction can be built.
      if (!L && !C && !(Wt && oc.weighted)) continue;
      L = L ? L : luma[0], C = C ? C : chroma[0], Wt = Wt ? Wt : weighted[0];
      for (int my = 0; my < mbh; ++my)
        for (int mx = 0; mx < mbw; ++mx) {
          const mv m = mvs[size_t(my * mbw + mx)];
          alignas(16) P pred[256];
          alignas(16) uint8_t scratch[512];
          // The arithmetic shift rounds down, so -5 gives whole sample -2 and fraction 3, matching
          // m.x & 3.
          const P* src = ry.at(mx * 16 + (m.x >> 2), my * 16 + (m.y >> 2));
          const auto f = L->slot[luma_interp_slot(m.x, m.y)];
          f(pred, src, scratch, 16, ry.stride, (m.x & 3) == 3, (m.y & 3) == 3);
          // A luma slot fills 8 columns, so the 16 wide block takes two calls.
          f(pred + 8, src + 8, scratch, 16, ry.stride, (m.x & 3) == 3, (m.y & 3) == 3);
          if (oc.weighted) Wt->width[2](pred, 16, 16, oc.weight, offset, 16, 5);
          for (int y = 0; y < 16; ++y)
            for (int x = 0; x < 16; ++x)
              ASSERT_EQ(pred[y * 16 + x], dec[0][size_t((my * 16 + y) * W + mx * 16 + x)])
                  << "luma " << kernel_level_name(L->level) << "/" << kernel_level_name(Wt->level)
                  << " picture " << picture_no << " macroblock " << mx << "," << my << " vector " << m.x
                  << "," << m.y << " at " << x << "," << y;
          for (int plane = 0; plane < 2; ++plane) {
            const padded<P>& rc = plane ? rcr : rcb;
            P cp[64];
            // A luma vector in quarter samples counts eighths on the half-size chroma plane: 13 is
            // one sample and 5 eighths.
            C->width[2](cp, rc.at(mx * 8 + (m.x >> 3), my * 8 + (m.y >> 3)), 8, rc.stride, m.x & 7, m.y & 7);
            for (int y = 0; y < 8; ++y)
              for (int x = 0; x < 8; ++x)
                ASSERT_EQ(cp[y * 8 + x], dec[size_t(1 + plane)][size_t((my * 8 + y) * (W / 2) + mx * 8 + x)])
                    << "chroma " << kernel_level_name(C->level) << " plane " << plane << " macroblock " << mx
                    << "," << my << " vector " << m.x << "," << m.y;
          }
        }
    }
  }
}

class avckernels_InterOracle : public testing::TestWithParam<oracle_case> {};

TEST_P(avckernels_InterOracle, DecoderReconstructsOurPredictions) {
  const oracle_case& oc = GetParam();
  const kernel_catalogue& c = kernel_tables();
  if (oc.depth == 8)
    check_against_decoder<uint8_t>(oc, c.luma_interp, c.chroma_interp, c.weighted_pred);
  else
    check_against_decoder<uint16_t>(oc, c.luma_interp_hbd, c.chroma_interp_hbd, c.weighted_pred_hbd);
}

// Without weighting, the 32 and 0 feed nothing but the seed. The weighted cases reach -128 and 127
// in both weight and offset; weight -20 with offset 100 turns a sample of 100 into 38.
INSTANTIATE_TEST_SUITE_P(streams, avckernels_InterOracle,
                         testing::Values(oracle_case{8, false, 32, 0}, oracle_case{8, true, 45, -7},
                                         oracle_case{8, true, -20, 100}, oracle_case{8, true, 127, -128},
                                         oracle_case{10, false, 32, 0}, oracle_case{10, true, 40, 20},
                                         oracle_case{10, true, -128, 127}));

}  // namespace
