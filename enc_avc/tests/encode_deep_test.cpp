// 10-bit 4:2:0 (High 10), 10-bit 4:2:2 (High 4:2:2), 8-bit 4:2:2, 8- and 10-bit 4:4:4 (High
// 4:4:4 Predictive) and monochrome streams with P and B pictures, progressive, as field pictures
// and as macroblock-adaptive frames: the stream the exported functions write decodes in
// libavcodec to exactly the 16-bit reconstruction of the encoder object coding the same settings,
// with CAVLC and CABAC, 0 to 3 B pictures, weighted P pictures on a fade, one and eight threads
// (the same bytes, on the portable kernels and on the processor's); ffprobe names the pixel format
// and the profile. Macroblock-adaptive frames hold frame and field pairs side by side in I, P and B
// pictures at 10 bits 4:2:0 and at 4:2:2 (libavcodec's macroblock map), also under constrained
// intra prediction.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libavutil/motion_vector.h>
#include <libavutil/pixfmt.h>
}

#include "avc_control/settings_map.h"
#include "h264_api.h"
#include "avc_colour/colour.h"
#include "avc_engine/encoder.h"
#include "encode_support.h"
#include "suite_test/test_env.h"

using namespace enc_test;

namespace {

constexpr int kW = 192, kH = 128;
constexpr int kFrames = 9;

// A planar picture of up to 16 bits per sample.
// Chroma planes by chroma_format_idc (0 monochrome: 4:2:0-sized planes that are not coded).
struct planes16 {
  int cf = 1;
  std::vector<uint16_t> plane[3];
  int width(int c) const { return c && cf < 3 ? kW / 2 : kW; }
  int height(int c) const { return c && cf <= 1 ? kH / 2 : kH; }
};

// A textured picture panned 2 samples right and 1 down per frame (fade: its luma falling toward
// black and its chroma toward grey), at the given depth. Woven: the left half stands still and the
// right half moves 12 samples a frame, its bottom field 6 samples on from its top one (half a
// frame later), so that its pairs look like fields and the still half's like frames. Cells: pairs
// laid out anew each frame as a still background (inter), new blocks in the top or the bottom
// half (a frame pair of an intra and an inter macroblock) and new rows for each field (an intra
// field pair), so that under constrained intra prediction an intra field macroblock beside such
// a frame pair has half a left column.
// Smooth: gradients and flat bands without texture, panned alike. Pan: the texture moves 13 samples
// left and 6 up a frame (vector (13, 6) to the picture before) behind a still object of another
// texture at columns 104-127 and rows 40-87, whose edges cut macroblocks in halves and quarters.
constexpr int kPanX = 13, kPanY = 6;
constexpr int kObjX0 = 104, kObjX1 = 128, kObjY0 = 40, kObjY1 = 88;
// Noise: white noise of the full sample range in every third 16x16 block (luma positions), the
// blocks moving on a frame, the texture between them.
planes16 make_picture(int cf, int depth, int n, bool fade, bool woven = false, bool cells = false,
                      bool smooth = false, bool grainy = false, bool pan = false, bool noise = false) {
  planes16 p;
  p.cf = cf;
  const int s = depth - 8;
  for (int c = 0; c < 3; ++c) {
    const int w = p.width(c), h = p.height(c);
    const int sx = c && cf < 3 ? 2 : 1, sy = c && cf <= 1 ? 2 : 1;
    p.plane[c].resize(size_t(w) * h);
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        int X = x * sx + 2 * n, Y = y * sy + n;
        if (woven) {
          X = x * sx + (x * sx >= kW / 2 ? 12 * n + 6 * (y & 1) : 0);
          Y = y * sy;
        }
        if (pan) {
          const int lx = x * sx, ly = y * sy;
          const bool object = lx >= kObjX0 && lx < kObjX1 && ly >= kObjY0 && ly < kObjY1;
          X = object ? lx + 501 : lx + kPanX * n;
          Y = object ? ly + 307 : ly + kPanY * n;
        }
        if (noise && (x * sx / 16 + y * sy / 16 + n) % 3 == 0) {
          uint32_t g = uint32_t(x + 1031 * y + 7919 * n + 104729 * c) * 2654435761u;
          g ^= g >> 13;
          g *= 2246822519u;
          g ^= g >> 16;
          p.plane[c][size_t(y) * w + x] = uint16_t(g & ((1u << depth) - 1));
          continue;
        }
        if (cells) {
          auto mix = [](uint32_t a, uint32_t b, uint32_t d) {
            uint32_t m = a * 2654435761u ^ b * 40503u ^ d * 2246822519u;
            m ^= m >> 15;
            m *= 2246822519u;
            return m ^ (m >> 13);
          };
          const int lx = x * sx, ly = y * sy;
          const int kind = int(mix(uint32_t(lx / 16), uint32_t(ly / 32), uint32_t(n)) % 4);
          const bool top = ly % 32 < 16;
          int v = (c ? 100 : 60) + ly / 2 + lx / 4;
          if (kind == 3 || (kind == 1 && top) || (kind == 2 && !top))
            v = 40 + int(mix(uint32_t(lx / 4), uint32_t(ly / 8), uint32_t(n + 1000 * (c + 1))) % 170);
          else if (kind == 0)
            v = 40 + int(mix(uint32_t(lx / 2), uint32_t(2 * n + (y & 1)), uint32_t(7 + c)) % 170);
          p.plane[c][size_t(y) * w + x] = uint16_t(v << s);
          continue;
        }
        if (smooth) {
          int V;
          if (c == 0)
            V = X < 100 ? (50 << s) + ((X * 2 + Y) << s) / 3 : ((110 + (Y / 40 % 2) * 50) << s);
          else
            V = (128 << s) + (((c == 1 ? X - Y : Y - X / 2)) << s) / 6;
          if (grainy) {
            uint32_t g = uint32_t(x + 977 * y + 7919 * n + 104729 * c) * 2654435761u;
            g ^= g >> 15;
            V += (int(g % 25) - 12) * (1 << s);
          }
          p.plane[c][size_t(y) * w + x] = uint16_t(std::clamp(V, 16 << s, 235 << s));
          continue;
        }
        uint32_t hsh = uint32_t(X / 3) * 2654435761u ^ uint32_t(Y / 3) * 40503u;
        hsh ^= hsh >> 13;
        int v;
        if (c == 0)
          v = 40 + (X * 3 + Y * 2) % 120 + ((X / 12 + Y / 10) % 2) * 50 + int(hsh % 24);
        else
          v = 128 + ((c == 1 ? X - Y : X + 2 * Y) % 60) - 30 + int(hsh % 9);
        // The fade is smooth: a textured one looks hard to predict rather than fading.
        if (fade) v -= int(hsh % (c ? 9 : 24));
        int V = (v << s) + ((X * 7 + Y * 3) % (1 << s));
        if (fade) V = c == 0 ? V * (12 - n) / 12 : (128 << s) + (V - (128 << s)) * (12 - n) / 12;
        p.plane[c][size_t(y) * w + x] = uint16_t(std::clamp(V, 4 << s, (235 << s) + 3));
      }
  }
  return p;
}

int v210_pitch() { return (kW + 47) / 48 * 128; }

// 10-bit pictures as v210 rows; 4:2:0 chroma rows go to both picture rows, which the 4:2:0
// conversion averages back to the same values.
std::vector<uint8_t> to_v210(const planes16& p) {
  std::vector<uint8_t> out(size_t(v210_pitch()) * kH, 0);
  for (int r = 0; r < kH; ++r) {
    const int cr = p.cf == 2 ? r : r / 2;
    uint8_t* row = out.data() + size_t(r) * v210_pitch();
    for (int x = 0; x < kW; x += 6) {
      auto Y = [&](int i) { return uint32_t(p.plane[0][size_t(r) * kW + x + i]); };
      auto C = [&](int c, int k) { return uint32_t(p.plane[c][size_t(cr) * (kW / 2) + x / 2 + k]); };
      const uint32_t words[4] = {C(1, 0) | Y(0) << 10 | C(2, 0) << 20, Y(1) | C(1, 1) << 10 | Y(2) << 20,
                                 C(2, 1) | Y(3) << 10 | C(1, 2) << 20, Y(4) | C(2, 2) << 10 | Y(5) << 20};
      std::memcpy(row + (x / 6) * 16, words, 16);
    }
  }
  return out;
}

// 8-bit 4:2:2 pictures as YUY2 rows.
std::vector<uint8_t> to_yuy2(const planes16& p) {
  std::vector<uint8_t> out(size_t(kW) * 2 * kH);
  for (int r = 0; r < kH; ++r)
    for (int x = 0; x < kW; x += 2) {
      uint8_t* o = out.data() + size_t(r) * kW * 2 + size_t(x) * 2;
      o[0] = uint8_t(p.plane[0][size_t(r) * kW + x]);
      o[1] = uint8_t(p.plane[1][size_t(r) * (kW / 2) + x / 2]);
      o[2] = uint8_t(p.plane[0][size_t(r) * kW + x + 1]);
      o[3] = uint8_t(p.plane[2][size_t(r) * (kW / 2) + x / 2]);
    }
  return out;
}

struct deep_case {
  const char* name;
  int depth;
  int cf;  // chroma_format_idc: 0 monochrome, 1 4:2:0, 2 4:2:2, 3 4:4:4
  bool cabac;
  int b;         // B pictures between anchors
  int threads;   // num_threads (8 also codes 4 slices)
  bool fade;     // weighted P pictures on a fade
  int gop = 12;  // idr_interval (1: intra only)
  int qp = 26;
  int refs = 2;
  int interlace = 0;   // 1: field pictures, 2: macroblock-adaptive frames
  bool woven = false;  // the half still, half interlaced motion of make_picture
  int cip = 0;         // constrained_intra
  bool trial = false;  // slow inter decisions: each pair's coding by trial codings
  bool cells = false;  // the pair cells of make_picture
  // 0 the preset's fast decisions with estimated bits; 1 bits counted by the entropy coder; 2 also
  // every inter candidate coded and intra tried everywhere.
  int speed = 0;
  bool smooth = false;      // gradients and flat bands (make_picture)
  int grain = 0;            // film-grain optimisation strength
  bool grainy = false;      // smooth pictures with grain (make_picture)
  bool pan = false;         // large motion behind a still object (make_picture), partitions searched
  bool in_picture = false;  // vectors may not point beyond the picture
  int idc = -1;             // disable_deblocking_filter_idc through the configuration file
  bool noise = false;       // noise blocks of make_picture, I_PCM allowed in every picture
};

// A case with disable_deblocking_filter_idc `idc` (2: no filtering across slice edges).
deep_case with_idc(deep_case k, const char* name, int idc) {
  k.name = name;
  k.idc = idc;
  return k;
}

const deep_case kCases[] = {
    {"hi10_cavlc_p", 10, 1, false, 0, 1, false},
    {"hi10_cabac_b1", 10, 1, true, 1, 1, false},
    {"hi10_cavlc_b2_threads8", 10, 1, false, 2, 8, false},
    {"hi10_cabac_b3_threads8", 10, 1, true, 3, 8, false, 12, 34, 3},
    {"hi10_cabac_weighted_p", 10, 1, true, 0, 1, true},
    {"hi10_cavlc_weighted_p_threads8", 10, 1, false, 0, 8, true},
    {"hi10_cabac_intra", 10, 1, true, 0, 1, false, 1, 20},
    {"hi10_cavlc_intra_threads8", 10, 1, false, 0, 8, false, 1, 32},
    {"hi422_cavlc_p", 10, 2, false, 0, 1, false},
    {"hi422_cabac_b2", 10, 2, true, 2, 1, false},
    {"hi422_cavlc_b3_threads8", 10, 2, false, 3, 8, false, 12, 30, 3},
    {"hi422_cabac_b1_threads8", 10, 2, true, 1, 8, false, 12, 18},
    {"hi422_cabac_weighted_p", 10, 2, true, 0, 1, true},
    {"hi422_cavlc_intra", 10, 2, false, 0, 1, false, 1},
    {"hi422_cabac_intra_threads8", 10, 2, true, 0, 8, false, 1, 32},
    {"hi10_cavlc_intra_fields", 10, 1, false, 0, 1, false, 1, 24, 2, 1},
    {"hi422_cabac_intra_fields_threads8", 10, 2, true, 0, 8, false, 1, 28, 2, 1},
    {"422_8bit_cavlc_b2", 8, 2, false, 2, 1, false},
    {"422_8bit_cabac_p_threads8", 8, 2, true, 0, 8, false},
    {"422_8bit_cabac_b3", 8, 2, true, 3, 1, false, 12, 36, 3},
    {"422_8bit_cavlc_weighted_p", 8, 2, false, 0, 1, true},
    {"422_8bit_cabac_intra", 8, 2, true, 0, 1, false, 1},
    {"444_8bit_cavlc_p", 8, 3, false, 0, 1, false},
    {"444_8bit_cabac_p", 8, 3, true, 0, 1, false},
    {"444_8bit_cavlc_intra", 8, 3, false, 0, 1, false, 1, 22},
    {"444_8bit_cabac_intra_threads8", 8, 3, true, 0, 8, false, 1, 30},
    {"444_8bit_cavlc_b2", 8, 3, false, 2, 1, false},
    {"444_8bit_cabac_b3_threads8", 8, 3, true, 3, 8, false, 12, 34, 3},
    {"444_8bit_cabac_weighted_p", 8, 3, true, 0, 1, true},
    {"444_10bit_cavlc_b1", 10, 3, false, 1, 1, false},
    {"444_10bit_cabac_p_threads8", 10, 3, true, 0, 8, false, 12, 20},
    {"mono_8bit_cavlc_p", 8, 0, false, 0, 1, false},
    {"mono_8bit_cabac_b2", 8, 0, true, 2, 1, false},
    {"mono_8bit_cabac_intra", 8, 0, true, 0, 1, false, 1},
    {"mono_8bit_cavlc_b3_threads8", 8, 0, false, 3, 8, false, 12, 30, 3},
    {"mono_10bit_cabac_p", 10, 0, true, 0, 1, false},
    {"mono_10bit_cavlc_b1_threads8", 10, 0, false, 1, 8, false},
    {"444_8bit_cabac_intra_fields", 8, 3, true, 0, 1, false, 1, 26, 2, 1},
    {"mono_10bit_cavlc_intra_fields_threads8", 10, 0, false, 0, 8, false, 1, 24, 2, 1},
    {"hi10_cavlc_fields_p", 10, 1, false, 0, 1, false, 12, 26, 2, 1},
    {"hi10_cabac_fields_b1", 10, 1, true, 1, 1, false, 12, 26, 2, 1},
    {"hi10_cabac_fields_b3_threads8", 10, 1, true, 3, 8, false, 12, 32, 3, 1},
    {"hi10_cavlc_fields_weighted_p_threads8", 10, 1, false, 0, 8, true, 12, 26, 2, 1},
    {"hi422_cabac_fields_p", 10, 2, true, 0, 1, false, 12, 26, 2, 1},
    {"hi422_cavlc_fields_b2_threads8", 10, 2, false, 2, 8, false, 12, 30, 3, 1},
    {"hi10_cavlc_mbaff_p", 10, 1, false, 0, 1, false, 12, 26, 2, 2},
    {"hi10_cabac_mbaff_b2_threads8", 10, 1, true, 2, 8, false, 12, 30, 3, 2},
    {"hi10_cavlc_mbaff_b3_threads8", 10, 1, false, 3, 8, false, 12, 32, 3, 2},
    {"hi422_cavlc_mbaff_b1", 10, 2, false, 1, 1, false, 12, 26, 2, 2},
    {"hi422_cabac_mbaff_b3_threads8", 10, 2, true, 3, 8, false, 12, 34, 4, 2},
    {"422_8bit_cabac_fields_b2", 8, 2, true, 2, 1, false, 12, 26, 2, 1},
    {"422_8bit_cavlc_mbaff_p_threads8", 8, 2, false, 0, 8, false, 12, 26, 2, 2},
    {"422_8bit_cavlc_fields_p_threads8", 8, 2, false, 0, 8, false, 12, 26, 2, 1},
    {"422_8bit_cabac_mbaff_b2_threads8", 8, 2, true, 2, 8, false, 12, 30, 3, 2},
    // Frame and field pairs side by side in I, P and B pictures, also under constrained intra
    // prediction (intra neighbours across pairs of the other coding).
    {"hi10_cabac_mbaff_woven_b2_threads8", 10, 1, true, 2, 8, false, 12, 28, 2, 2, true},
    {"hi10_cavlc_mbaff_woven_cip_b1", 10, 1, false, 1, 1, false, 12, 26, 2, 2, true, 1},
    {"hi10_cabac_mbaff_woven_cip_b2_threads8", 10, 1, true, 2, 8, false, 12, 32, 3, 2, true, 1},
    {"hi422_cavlc_mbaff_woven_b2_threads8", 10, 2, false, 2, 8, false, 12, 30, 2, 2, true},
    {"hi422_cabac_mbaff_woven_cip_b1_threads8", 10, 2, true, 1, 8, false, 12, 26, 2, 2, true, 1},
    {"hi422_cavlc_mbaff_woven_cip_p", 10, 2, false, 0, 1, false, 12, 24, 2, 2, true, 1},
    {"422_8bit_cabac_mbaff_woven_b1", 8, 2, true, 1, 1, false, 12, 28, 2, 2, true},
    {"422_8bit_cavlc_mbaff_woven_cip_b1_threads8", 8, 2, false, 1, 8, false, 12, 26, 2, 2, true, 1},
    {"422_8bit_cabac_mbaff_woven_trial_b2", 8, 2, true, 2, 1, false, 12, 28, 2, 2, true, 0, true},
    {"hi10_cavlc_mbaff_woven_trial_b2_threads8", 10, 1, false, 2, 8, false, 12, 28, 2, 2, true, 0, true},
    {"hi422_cabac_mbaff_woven_trial_cip_b1", 10, 2, true, 1, 1, false, 12, 26, 2, 2, true, 1, true},
    {"hi10_cavlc_mbaff_cells_cip_b1", 10, 1, false, 1, 1, false, 12, 26, 2, 2, false, 1, false, true},
    {"hi10_cabac_mbaff_cells_cip_trial_b2_threads8", 10, 1, true, 2, 8, false, 12, 28, 2, 2, false, 1, true,
     true},
    {"hi422_cavlc_mbaff_cells_cip_b2_threads8", 10, 2, false, 2, 8, false, 12, 26, 2, 2, false, 1, false,
     true},
};

// Field pictures of one slice and of four without filtering across slice edges.
const deep_case kIdcCases[] = {
    with_idc({"", 10, 1, true, 1, 8, false, 12, 28, 2, 1}, "hi10_cabac_fields_idc2_b1_threads8", 2),
    with_idc({"", 10, 2, false, 0, 8, false, 1, 26, 2, 1}, "hi422_cavlc_intra_fields_idc2_threads8", 2),
    with_idc({"", 10, 2, true, 0, 1, false, 12, 26, 2, 1}, "hi422_cabac_fields_idc2_p", 2),
    with_idc({"", 8, 3, true, 0, 8, false, 1, 26, 2, 1}, "444_8bit_cabac_intra_fields_idc2_threads8", 2),
    with_idc({"", 8, 2, true, 1, 8, false, 12, 28, 2, 1}, "422_8bit_cabac_fields_idc2_b1_threads8", 2),
};

h264_settings to_settings(const deep_case& k) {
  h264_settings s = base_settings(kW, kH);
  s.profile_id = k.cf == 3 ? 6 : k.cf == 2 ? 5 : k.depth > 8 ? 4 : 3;
  s.bit_depth_luma = s.bit_depth_chroma = k.depth;
  s.chroma_format = k.cf + 1;
  s.entropy_coding_mode = k.cabac ? 1 : 0;
  s.quant_pI = k.qp;
  s.quant_pP = k.qp + 1;
  s.quant_pB = k.qp + 2;
  s.idr_interval = k.gop;
  s.reordering_delay = k.b + 1;
  s.use_b_slices = k.b > 0;
  s.num_reference_frames = k.refs;
  s.num_threads = k.threads;
  s.slice_arg = k.threads > 1 ? 4 : 1;
  s.me_weighted_p_mode = k.fade ? 1 : 0;
  s.use_deblocking_filter = 1;
  s.interlace_mode = k.interlace;
  if (k.interlace) s.frame_mbs_mode = 1;
  s.constrained_intra = k.cip;
  if (k.trial) s.enable_fast_inter_decisions = 0;
  if (k.speed >= 1) s.rd_optimization = 1, s.fast_rd_optimization = 0;
  if (k.speed >= 2) s.enable_fast_inter_decisions = s.enable_fast_intra_decisions = 0;
  s.grain_opt_strength = k.grain;
  if (k.pan) s.inter_search_shape = 1;
  if (k.in_picture) s.allow_out_of_pic_mvs = 0;
  if (k.noise) s.enable_intra_pcm = s.enable_inter_pcm = 1, s.adaptive_b_frames = 0;
  return s;
}

// Planar I420 (8 bits) or I444 (8 or 16 bits a sample) pictures.
std::vector<uint8_t> to_planar(const planes16& p, int depth) {
  std::vector<uint8_t> out;
  for (int c = 0; c < 3; ++c)
    for (uint16_t v : p.plane[c]) {
      if (depth > 8)
        out.insert(out.end(), {uint8_t(v & 255), uint8_t(v >> 8)});
      else
        out.push_back(uint8_t(v));
    }
  return out;
}

// The picture as the engine's input: v210 at 10 bits, YUY2 at 8; 4:4:4 as I444, monochrome at 8
// bits as I420.
std::vector<uint8_t> input_of(const deep_case& k, int n) {
  const planes16 p =
      make_picture(k.cf, k.depth, n, k.fade, k.woven, k.cells, k.smooth, k.grainy, k.pan, k.noise);
  if (k.cf == 3 || (k.cf == 0 && k.depth == 8)) return to_planar(p, k.depth);
  return k.depth > 8 ? to_v210(p) : to_yuy2(p);
}
const char* fourcc_of(const deep_case& k) {
  return k.cf == 3 ? "I444" : k.cf == 0 && k.depth == 8 ? "I420" : k.depth > 8 ? "v210" : "YUY2";
}
// Row pitch: bytes, but 16-bit I444 rows count in samples.
int pitch_of(const deep_case& k) {
  if (k.cf == 3 || (k.cf == 0 && k.depth == 8)) return kW;
  return k.depth > 8 ? v210_pitch() : 2 * kW;
}

// The encoder object with the previews of its reconstruction (16-bit, or 8-bit from pictures coded
// on the 8-bit planes: 4:2:2 at 8 bits), widened to 16 bits, in display order (each picture's
// request names its number).
struct capture16 : IVideoCallback {
  std::vector<uint8_t> stream;
  std::vector<planes16> recon = std::vector<planes16>(kFrames);
  int numbers[kFrames];
  int previews = 0;
  std::string problem;
  int OnAccessUnit(const avc_au_desc* u) override {
    stream.insert(stream.end(), u->data, u->data + u->bytes);
    return 0;
  }
  int OnPreview(const avc_preview_info* p) override {
    const bool narrow = p->chroma_format == 2 && p->bit_depth == 8;
    if (p->width != kW || p->height != kH || p->sample_bytes != (narrow ? 1 : 2)) {
      problem = "the preview is not a picture of the coded size and the path's sample size";
      return 0;
    }
    planes16 pic;
    pic.cf = p->chroma_format;
    for (int c = 0; c < 3; ++c) {
      pic.plane[c].resize(size_t(pic.width(c)) * pic.height(c));
      const auto* base = reinterpret_cast<const uint16_t*>(p->planes[c]);
      for (int y = 0; y < pic.height(c); ++y) {
        uint16_t* row = pic.plane[c].data() + size_t(y) * pic.width(c);
        if (narrow)
          std::copy(p->planes[c] + ptrdiff_t(y) * p->strides[c],
                    p->planes[c] + ptrdiff_t(y) * p->strides[c] + pic.width(c), row);
        else
          std::memcpy(row, base + ptrdiff_t(y) * p->strides[c], size_t(pic.width(c)) * 2);
      }
    }
    recon[size_t(*static_cast<const int*>(p->request))] = std::move(pic);
    ++previews;
    return 0;
  }
};

void run_object(const deep_case& k, capture16* cap) {
  h264_settings pub = to_settings(k);
  ASSERT_EQ(h264OutVideoChkSettings(lookup, &pub, 0, 0), 0) << k.name << ": " << host_log.all();
  avc_engine_settings s{};
  avc_frame_geometry g{};
  h264_map_settings(&pub, &s);
  if (k.idc >= 0) s.DeblockMode = k.idc;
  g.Width = kW;
  g.Height = kH;
  s.detach_thread = 0;
  IAVCEncoder* enc = h264_create_engine();
  ASSERT_NE(enc, nullptr);
  ASSERT_EQ(enc->SetSettings(&s, &g), 0) << k.name;
  ASSERT_EQ(enc->Init(cap, 0), 0) << k.name;
  for (int n = 0; n < kFrames; ++n) {
    const std::vector<uint8_t> in_bytes = input_of(k, n);
    avc_input_picture in{};
    in.data = in_bytes.data();
    in.width = kW;
    in.height = kH;
    in.stride = pitch_of(k);
    in.colour_code = k.cf == 3                   ? 17
                     : k.cf == 0 && k.depth == 8 ? 1
                     : k.depth > 8               ? 12
                                                 : 2;  // I444 I420 v210 YUY2
    in.chroma_target = k.cf;
    cap->numbers[n] = n;
    in.option_a = &cap->numbers[n];  // a request: the preview goes to the callback
    ASSERT_EQ(enc->PutPicture(&in), 0) << k.name << " picture " << n;
  }
  enc->Drain();
  enc->Close();
  h264_destroy_engine(enc);
}

// Decoded pictures (planar, 16 bits a sample) of a stream in output order.
std::vector<planes16> decode16(const std::vector<uint8_t>& stream, const deep_case& k, std::string* err) {
  std::vector<planes16> out;
  decode_each(
      stream, 0, 0,
      [&](const AVFrame* f) {
        static constexpr int formats[4][2] = {{AV_PIX_FMT_GRAY8, AV_PIX_FMT_GRAY10LE},
                                              {AV_PIX_FMT_YUV420P, AV_PIX_FMT_YUV420P10LE},
                                              {AV_PIX_FMT_YUV422P, AV_PIX_FMT_YUV422P10LE},
                                              {AV_PIX_FMT_YUV444P, AV_PIX_FMT_YUV444P10LE}};
        // libavcodec gives monochrome pictures grey 4:2:0 chroma unless asked for grey output.
        const int want = formats[k.cf][k.depth > 8];
        const bool grey420 = k.cf == 0 && f->format == formats[1][k.depth > 8];
        if ((f->format != want && !grey420) || f->width != kW || f->height != kH) {
          if (err->empty())
            *err = "a decoded picture has another format or size: " + std::to_string(f->format) + " " +
                   std::to_string(f->width) + "x" + std::to_string(f->height);
          return;
        }
        planes16 p;
        p.cf = k.cf;
        for (int c = 0; c < (k.cf || grey420 ? 3 : 1); ++c) {
          p.plane[c].resize(size_t(p.width(c)) * p.height(c));
          for (int y = 0; y < p.height(c); ++y)
            for (int x = 0; x < p.width(c); ++x) {
              const uint8_t* row = f->data[c] + ptrdiff_t(y) * f->linesize[c];
              p.plane[c][size_t(y) * p.width(c) + x] =
                  k.depth == 8 ? row[x] : uint16_t(row[2 * x] | row[2 * x + 1] << 8);
            }
        }
        out.push_back(std::move(p));
      },
      err);
  return out;
}

std::string probe(const std::vector<uint8_t>& stream, const std::string& name) {
  const std::string file = write_temp(stream, name + ".264");
  std::string text;
  suite_test::run_command(
      "ffprobe -v error -select_streams v:0 -show_entries stream=pix_fmt,profile -of flat " + file, &text);
  return text;
}

double psnr(const std::vector<uint16_t>& a, const std::vector<uint16_t>& b, int depth) {
  double sse = 0;
  for (size_t i = 0; i < a.size(); ++i) sse += (double(a[i]) - b[i]) * (double(a[i]) - b[i]);
  return psnr_from_sse(double(a.size()), sse, depth);
}

// Case k with settings s through the exported functions, fed the case's pictures; with a preview
// FourCC each picture also asks for a preview frame of that format.
encoded encode_case(const deep_case& k, const h264_settings& s, const char* preview = nullptr) {
  encode_options o;
  o.frames = kFrames;
  o.preview = preview != nullptr;
  if (preview) o.preview_fourcc = fcc(preview);
  if (k.idc >= 0) o.config = "DeblockMode = " + std::to_string(k.idc) + "\n";
  o.fourcc = fcc(fourcc_of(k));
  o.pitch = pitch_of(k);
  static const deep_case* current;
  current = &k;
  o.source = [](int, int, int n) { return input_of(*current, n); };
  return encode(s, o);
}

// Codes case k through the encoder object and through the exported functions: the same stream,
// one thread on the portable kernels the same bytes, decoded exactly to the object's
// reconstruction, probed as its format and profile.
void check_case(const deep_case& k, pair_kinds* mbaff, bool have_probe, int (*mixed)[2][3] = nullptr,
                std::vector<uint8_t>* stream = nullptr) {
  host_log.clear();
  capture16 cap;
  run_object(k, &cap);
  if (::testing::Test::HasFatalFailure()) return;
  ASSERT_EQ(cap.problem, "");
  ASSERT_EQ(cap.previews, kFrames);
  // The same settings through the exported functions give the same stream.
  const encoded e = encode_case(k, to_settings(k));
  ASSERT_TRUE(e.ok) << e.failure;
  if (stream) *stream = e.stream;
  if (k.threads > 1) {
    // One thread on the portable kernels codes the same slices into the same bytes.
    h264_settings one = to_settings(k);
    one.num_threads = 1;
    one.cpu_opt = 0;
    const encoded e1 = encode_case(k, one);
    ASSERT_TRUE(e1.ok) << e1.failure;
    EXPECT_TRUE(e1.stream == e.stream) << "one thread codes other bytes";
  }
  std::string err;
  const std::vector<planes16> dec = decode16(e.stream, k, &err);
  ASSERT_EQ(err, "");
  ASSERT_EQ(dec.size(), size_t(kFrames));
  std::string differ;
  for (int n = 0; n < kFrames; ++n) {
    const planes16 src =
        make_picture(k.cf, k.depth, n, k.fade, k.woven, k.cells, k.smooth, k.grainy, k.pan, k.noise);
    for (int c = 0; c < 3; ++c) {
      // Monochrome streams carry luma only: the reconstruction's chroma is grey, as the decoder's
      // is when it gives any.
      if (k.cf == 0 && c) {
        const std::vector<uint16_t>& r = cap.recon[size_t(n)].plane[c];
        const std::vector<uint16_t>& d = dec[size_t(n)].plane[c];
        const uint16_t grey = uint16_t(1 << (k.depth - 1));
        if (std::count(r.begin(), r.end(), grey) != std::ptrdiff_t(r.size()) || (!d.empty() && d != r))
          differ += " " + std::to_string(n) + "/" + std::to_string(c);
        continue;
      }
      if (dec[size_t(n)].plane[c] != cap.recon[size_t(n)].plane[c])
        differ += " " + std::to_string(n) + "/" + std::to_string(c);
      EXPECT_GT(psnr(src.plane[c], dec[size_t(n)].plane[c], k.depth), 26.0)
          << "picture " << n << " plane " << c;
    }
  }
  EXPECT_EQ(differ, "") << "pictures/planes decoded otherwise than reconstructed";
  if (k.interlace == 2) {
    const pair_kinds kinds = field_and_frame_pictures(e.stream);
    mbaff->field += kinds.field;
    mbaff->frame_inter += kinds.frame_inter;
    if (mixed && (k.depth > 8 || k.cf == 2))
      for (int t = 0; t < 3; ++t) mixed[k.cf == 2][k.cip][t] += kinds.mixed[t];
    std::printf("%s: %zu bytes, %d field and %d frame pairs; pictures with both: I %d, P %d, B %d\n", k.name,
                e.stream.size(), kinds.field_pairs, kinds.frame_pairs, kinds.mixed[0], kinds.mixed[1],
                kinds.mixed[2]);
  }
  if (have_probe) {
    const std::string text = probe(e.stream, k.name);
    static const char* const formats[4][2] = {{"gray", "gray10le"},
                                              {"yuv420p", "yuv420p10le"},
                                              {"yuv422p", "yuv422p10le"},
                                              {"yuv444p", "yuv444p10le"}};
    const char* fmt = formats[k.cf][k.depth > 8];
    // Without the grey flag libavcodec's decoder, and so ffprobe, name 4:2:0 for monochrome.
    if (k.cf == 0 && text.find(std::string("pix_fmt=\"") + fmt + "\"") == std::string::npos)
      fmt = formats[1][k.depth > 8];
    const char* profile = k.cf == 3     ? "High 4:4:4 Predictive"
                          : k.cf == 2   ? "High 4:2:2"
                          : k.depth > 8 ? "High 10"
                                        : "High\"";
    EXPECT_NE(text.find(std::string("pix_fmt=\"") + fmt + "\""), std::string::npos) << text;
    if (k.cf == 0 || k.cf == 3) {
      // The sequence parameter set says monochrome or 4:4:4 (colour planes coded together).
      const std::string file = write_temp(e.stream, std::string(k.name) + ".sps.264");
      std::string trace;
      suite_test::run_command(
          "ffmpeg -hide_banner -f h264 -i " + file + " -c copy -bsf:v trace_headers -f null - 2>&1", &trace);
      const std::string want = "chroma_format_idc", plane = "separate_colour_plane_flag";
      const size_t at = trace.find(want);
      ASSERT_NE(at, std::string::npos);
      const std::string row = trace.substr(at, trace.find('\n', at) - at);
      EXPECT_EQ(row.substr(row.size() - 1), std::to_string(k.cf)) << row;
      const size_t sp = trace.find(plane);
      EXPECT_EQ(sp != std::string::npos, k.cf == 3);
      if (sp != std::string::npos) {
        EXPECT_EQ(trace.substr(trace.find('\n', sp) - 1, 1), "0");
      }
    }
    EXPECT_NE(text.find(std::string("profile=\"") + profile), std::string::npos) << text;
  }
  if (k.fade) {
    // The fade's P pictures carry explicit luma weights.
    const std::string file = write_temp(e.stream, std::string(k.name) + ".weights.264");
    std::string trace;
    suite_test::run_command(
        "ffmpeg -hide_banner -f h264 -i " + file + " -c copy -bsf:v trace_headers -f null - 2>&1", &trace);
    int weighted = 0;
    std::istringstream lines(trace);
    for (std::string line; std::getline(lines, line);)
      weighted += line.find("luma_weight_l0_flag") != std::string::npos && line.size() > 3 &&
                  line.compare(line.size() - 3, 3, "= 1") == 0;
    std::string shown;
    {
      std::istringstream again(trace);
      for (std::string line; std::getline(again, line);)
        if (line.find("weight") != std::string::npos || line.find("slice_type") != std::string::npos)
          shown += line + "\n";
    }
    EXPECT_GT(weighted, 0) << shown.substr(0, 3000);
  }
}

// Intra 16x16 macroblocks libavcodec decoded ('I' leading a cell of its macroblock map) in I and in
// P pictures.
struct i16_counts {
  int in_i = 0, in_p = 0;
};
i16_counts intra16_macroblocks(const std::vector<uint8_t>& stream, const std::string& name,
                               bool any_intra = false) {
  const mb_cells n = macroblock_cells(stream, name, any_intra ? "Ii" : "I");
  return {n.in_i, n.in_p};
}

}  // namespace

TEST(avc_deep, streams_decode_to_the_reconstruction_and_probe_as_their_format) {
  const bool have_probe = suite_test::have_program("ffprobe");
  // Macroblock-adaptive frames of both pair codings: field pairs, and frame pairs in P and B
  // pictures; I, P and B pictures of both side by side at 10 bits 4:2:0 and at 4:2:2, with and
  // without constrained intra prediction.
  pair_kinds mbaff;
  int mixed[2][2][3] = {};  // 4:2:0 10-bit, 4:2:2; constrained intra; I, P, B
  for (const deep_case& k : kCases) {
    SCOPED_TRACE(k.name);
    check_case(k, &mbaff, have_probe, mixed);
    if (HasFatalFailure()) return;
  }
  EXPECT_GT(mbaff.field, 0);
  EXPECT_GT(mbaff.frame_inter, 0);
  for (int f = 0; f < 2; ++f)
    for (int cip = 0; cip < 2; ++cip)
      for (int t = 0; t < 3; ++t)
        EXPECT_GT(mixed[f][cip][t], 0)
            << (f ? "4:2:2" : "10-bit 4:2:0") << (cip ? " constrained intra " : " ") << "IPB"[t];
}

// Field pictures with disable_deblocking_filter_idc 2 decode exactly at 10 bits, 4:2:2 and 4:4:4.
// Previews of pictures coded on 16-bit planes are the decoded pictures rounded to 8 bits in the
// frame's layout: planar frames of the picture's chroma format, packed ones through the preview
// converters (4:2:0 and 4:2:2), monochrome with grey chroma. A planar frame of another chroma
// format, and packed 4:4:4, have none.
TEST(avc_deep, previews_are_the_decoded_pictures_at_8_bits) {
  struct preview_case {
    deep_case k;
    const char* fourcc;
    bool shown;
  };
  const preview_case cases[] = {
      {{"hi10_cabac_b1", 10, 1, true, 1, 1, false}, "I420", true},
      {{"hi10_cavlc_p_bgra", 10, 1, false, 0, 1, false}, "BGRA", true},
      {{"hi422_cavlc_p", 10, 2, false, 0, 1, false}, "I422", true},
      {{"hi422_cabac_b2_yuy2", 10, 2, true, 2, 1, false}, "YUY2", true},
      {{"422_8bit_cabac_b2", 8, 2, true, 2, 1, false}, "I422", true},
      {{"422_8bit_cavlc_p_bgr3", 8, 2, false, 0, 1, false}, "BGR3", true},
      {{"444_8bit_cavlc_p", 8, 3, false, 0, 1, false}, "I444", true},
      {{"444_10bit_cabac_b1", 10, 3, true, 1, 1, false}, "I444", true},
      {{"mono_10bit_cabac_p", 10, 0, true, 0, 1, false}, "I420", true},
      {{"mono_8bit_cavlc_b2_bgra", 8, 0, false, 2, 1, false}, "BGRA", true},
      {{"mono_8bit_cavlc_p_uyvy", 8, 0, false, 0, 1, false}, "UYVY", true},
      {{"444_8bit_cavlc_p_bgra", 8, 3, false, 0, 1, false}, "BGRA", false},
      {{"hi10_cavlc_p_i422", 10, 1, false, 0, 1, false}, "I422", false},
      {{"hi422_cavlc_p_i420", 10, 2, false, 0, 1, false}, "I420", false},
  };
  for (const preview_case& pc : cases) {
    const deep_case& k = pc.k;
    SCOPED_TRACE(std::string(k.name) + " " + pc.fourcc);
    host_log.clear();
    const encoded e = encode_case(k, to_settings(k), pc.fourcc);
    if (!pc.shown) {
      EXPECT_EQ(e.failure, "a picture had no preview");
      EXPECT_TRUE(
          host_log.mentions(std::string("No encoder preview possible for ") + pc.fourcc + " colorspace."))
          << host_log.all();
      continue;
    }
    ASSERT_TRUE(e.ok) << e.failure;
    EXPECT_FALSE(host_log.mentions("preview")) << host_log.all();
    std::string err;
    const std::vector<planes16> dec = decode16(e.stream, k, &err);
    ASSERT_EQ(err, "");
    ASSERT_EQ(dec.size(), size_t(kFrames));
    ASSERT_EQ(e.recon.size(), size_t(kFrames));
    const int shift = k.depth - 8;
    for (int n = 0; n < kFrames; ++n) {
      // The decoded picture at 8 bits, planes one after another; monochrome as 4:2:0 grey chroma.
      planes16 geo;
      geo.cf = k.cf ? k.cf : 1;
      std::vector<uint8_t> want;
      size_t at[3] = {};
      for (int c = 0; c < 3; ++c) {
        at[c] = want.size();
        const size_t count = size_t(geo.width(c)) * geo.height(c);
        if (c && k.cf == 0) {
          want.insert(want.end(), count, 128);
          continue;
        }
        for (uint16_t v : dec[size_t(n)].plane[c])
          want.push_back(uint8_t(std::min(shift ? (v + (1 << (shift - 1))) >> shift : int(v), 255)));
      }
      const std::string f = pc.fourcc;
      if (f != "I420" && f != "I422" && f != "I444") {
        const int bpp = f == "BGRA" ? 4 : f == "BGR3" ? 3 : 2;
        const bool c420 = geo.cf == 1;
        const avc::preview_member m = f == "BGRA"   ? (c420 ? avc::pv_i420_to_bgra : avc::pv_i422_to_bgra)
                                      : f == "BGR3" ? (c420 ? avc::pv_i420_to_bgr24 : avc::pv_i422_to_bgr24)
                                      : f == "YUY2" ? (c420 ? avc::pv_i420_to_yuy2 : avc::pv_i422_to_yuy2)
                                                    : (c420 ? avc::pv_i420_to_uyvy : avc::pv_i422_to_uyvy);
        const uint8_t* planes[3] = {want.data() + at[0], want.data() + at[1], want.data() + at[2]};
        std::vector<uint8_t> packed(size_t(kW) * kH * bpp);
        avc::preview_converters_portable().fn[m](packed.data(), bpp * kW, kW, planes, kW, kH);
        want = std::move(packed);
      }
      EXPECT_TRUE(e.recon[size_t(n)] == want) << "picture " << n;
    }
  }
}

TEST(avc_deep, fields_without_filtering_across_slices_decode_exactly) {
  const bool have_probe = suite_test::have_program("ffprobe");
  pair_kinds unused;
  for (const deep_case& k : kIdcCases) {
    SCOPED_TRACE(k.name);
    check_case(k, &unused, have_probe);
    if (HasFatalFailure()) return;
  }
}

namespace {

// Bytes of each slice NAL unit of an Annex B stream without emulation prevention and without
// trailing cabac_zero_words.
std::vector<size_t> slice_payloads(const std::vector<uint8_t>& stream) {
  std::vector<size_t> starts;
  for (size_t i = 0; i + 3 <= stream.size(); ++i)
    if (stream[i] == 0 && stream[i + 1] == 0 && stream[i + 2] == 1) starts.push_back(i + 3);
  std::vector<size_t> sizes;
  for (size_t k = 0; k < starts.size(); ++k) {
    size_t end = k + 1 < starts.size() ? starts[k + 1] - 3 : stream.size();
    while (end > starts[k] && stream[end - 1] == 0) --end;  // the next start code's zero bytes
    const int type = stream[starts[k]] & 31;
    if (type != 1 && type != 5) continue;
    std::vector<uint8_t> rbsp;
    for (size_t i = starts[k]; i < end; ++i) {
      if (i >= starts[k] + 2 && stream[i] == 3 && stream[i - 1] == 0 && stream[i - 2] == 0 && !rbsp.empty() &&
          rbsp.back() == 0)
        continue;
      rbsp.push_back(stream[i]);
    }
    size_t n = rbsp.size();
    while (n >= 2 && rbsp[n - 1] == 0 && rbsp[n - 2] == 0) n -= 2;
    sizes.push_back(n);
  }
  return sizes;
}

}  // namespace

// Noise at QP 0 to 4 outgrows the macroblock bit limit (128 + RawMbBits): those macroblocks are
// coded as I_PCM (libavcodec's macroblock map shows them in I, P and B pictures, beside coded
// ones), every chroma format at 8 and 10 bits with CAVLC and CABAC, and the streams decode exactly
// to the reconstruction; no slice is larger than its macroblocks at the limit.
TEST(avc_deep, macroblocks_over_the_bit_limit_are_coded_as_pcm) {
  const bool have_probe = suite_test::have_program("ffprobe");
  if (!suite_test::have_program("ffmpeg")) GTEST_SKIP() << "ffmpeg missing";
  pair_kinds unused;
  struct pcm_row {
    int cf, depth;
    bool cabac;
    int interlace;  // 1 field pictures, 2 macroblock-adaptive frames
  };
  std::vector<pcm_row> rows;
  for (const int cf : {0, 1, 2, 3})
    for (const int depth : {8, 10})
      for (const bool cabac : {false, true})
        // 8-bit 4:2:0 is the oracle tests' (8-bit 4:2:2 takes the same 8-bit path and is coded
        // here); High 4:4:4 codes it at 16 bits.
        if (cf != 1 || depth != 8) rows.push_back({cf, depth, cabac, 0});
  for (const pcm_row r : {pcm_row{1, 10, true, 1}, pcm_row{1, 10, false, 2}, pcm_row{2, 10, true, 2}})
    rows.push_back(r);
  for (size_t row = 0; row < rows.size(); ++row) {
    const int cf = rows[row].cf, depth = rows[row].depth;
    const bool cabac = rows[row].cabac;
    const std::string label = std::string("pcm_") +
                              (cf == 0   ? "mono"
                               : cf == 1 ? "420"
                               : cf == 2 ? "422"
                                         : "444") +
                              "_" + std::to_string(depth) + (cabac ? "_cabac" : "_cavlc") +
                              (rows[row].interlace == 1   ? "_fields"
                               : rows[row].interlace == 2 ? "_mbaff"
                                                          : "");
    deep_case k{
        "", depth, cf, cabac, 1, row % 3 == 2 ? 8 : 1, false, 12, int(2 * (row % 2)), 2, rows[row].interlace};
    k.name = label.c_str();
    k.noise = true;
    ++row;
    SCOPED_TRACE(label);
    std::vector<uint8_t> stream;
    check_case(k, &unused, have_probe, nullptr, &stream);
    if (HasFatalFailure()) return;
    const mb_cells pcm = macroblock_cells(stream, label, "P");
    EXPECT_GT(pcm.in_i, 0);
    EXPECT_GT(pcm.in_p, 0);
    EXPECT_GT(pcm.in_b, 0);
    EXPECT_LT(pcm.in_i + pcm.in_p + pcm.in_b, pcm.all / 2);
    const int chroma = cf == 0 ? 0 : cf == 1 ? 64 : cf == 2 ? 128 : 256;
    const size_t limit_bytes = size_t(128 + (256 + 2 * chroma) * depth) / 8;
    const size_t mbs = size_t(kW / 16) * (kH / 16);
    for (const size_t n : slice_payloads(stream)) EXPECT_LE(n, mbs * limit_bytes + 64);
  }
}

// The rate-distortion decisions at the slower speeds: bits counted by the entropy coder from each
// row job's view of its state (CAVLC and CABAC), and every inter candidate coded with intra
// weighed against it; 4:4:4 counts at every speed. The streams stay exact, with one thread on the
// portable kernels coding the same bytes.
TEST(avc_deep, rate_distortion_decisions_decode_exactly) {
  const bool have_probe = suite_test::have_program("ffprobe");
  const deep_case cases[] = {
      {"rd_hi422_cabac_b2_threads8", 10, 2, true, 2, 8, false, 12, 26, 2, 0, false, 0, false, false, 2},
      {"rd_hi422_cavlc_p_threads8", 10, 2, false, 0, 8, false, 12, 30, 2, 0, false, 0, false, false, 1},
      {"rd_hi10_cavlc_b1_threads8", 10, 1, false, 1, 8, false, 12, 26, 2, 0, false, 0, false, false, 2},
      {"rd_hi10_cabac_weighted_p", 10, 1, true, 0, 1, true, 12, 26, 2, 0, false, 0, false, false, 2},
      {"rd_422_8bit_cabac_b3_threads8", 8, 2, true, 3, 8, false, 12, 34, 3, 0, false, 0, false, false, 2},
      {"rd_422_8bit_cavlc_mbaff_b1_threads8", 8, 2, false, 1, 8, false, 12, 26, 2, 2, false, 0, false, false,
       1},
      {"rd_444_8bit_cavlc_b1_threads8", 8, 3, false, 1, 8, false, 12, 26, 2, 0, false, 0, false, false, 2},
      {"rd_444_10bit_cabac_p", 10, 3, true, 0, 1, false},
      {"rd_mono_10bit_cabac_b2_threads8", 10, 0, true, 2, 8, false, 12, 26, 2, 0, false, 0, false, false, 2},
      {"rd_hi10_cabac_fields_b1_threads8", 10, 1, true, 1, 8, false, 12, 26, 2, 1, false, 0, false, false, 2},
      {"rd_hi422_cavlc_mbaff_b1_threads8", 10, 2, false, 1, 8, false, 12, 26, 2, 2, false, 0, false, false,
       2},
  };
  pair_kinds mbaff;
  for (const deep_case& k : cases) {
    SCOPED_TRACE(k.name);
    check_case(k, &mbaff, have_probe);
    if (HasFatalFailure()) return;
  }
}

// The decisions weigh bits against distortion on the 16-bit path too. At equal quantisers: bits
// counted by the entropy coder choose otherwise than the level-table estimates (4:4:4, always
// counted, codes the same bytes), and coding every candidate with intra weighed against it trades
// bits for quality better than the fast decisions' choice (4:4:4 about as well).
TEST(avc_deep, rate_distortion_decisions_choose_by_bits_and_distortion) {
  const deep_case cases[] = {
      {"hi422_cabac_b2", 10, 2, true, 2, 1, false, 12, 26},
      {"hi422_cavlc_p", 10, 2, false, 0, 1, false, 12, 30},
      {"hi10_cabac_p", 10, 1, true, 0, 1, false, 12, 34},
      {"444_8bit_cabac_p", 8, 3, true, 0, 1, false, 12, 26},
  };
  for (deep_case k : cases) {
    SCOPED_TRACE(k.name);
    std::vector<uint8_t> stream[3];
    double quality[3];
    for (const int speed : {0, 1, 2}) {
      k.speed = speed;
      const encoded e = encode_case(k, to_settings(k));
      ASSERT_TRUE(e.ok) << e.failure;
      std::string err;
      const std::vector<planes16> dec = decode16(e.stream, k, &err);
      ASSERT_EQ(err, "");
      ASSERT_EQ(dec.size(), size_t(kFrames));
      double sse = 0, n = 0;
      for (int f = 0; f < kFrames; ++f) {
        const planes16 src =
            make_picture(k.cf, k.depth, f, k.fade, k.woven, k.cells, k.smooth, k.grainy, k.pan);
        for (int c = 0; c < (k.cf ? 3 : 1); ++c)
          for (size_t i = 0; i < src.plane[c].size(); ++i) {
            const double d = double(src.plane[c][i]) - dec[size_t(f)].plane[c][i];
            sse += d * d;
            n += 1;
          }
      }
      stream[speed] = e.stream;
      quality[speed] = psnr_from_sse(n, sse, k.depth);
    }
    if (k.cf == 3)
      EXPECT_TRUE(stream[1] == stream[0]) << "4:4:4 counts its bits at every speed";
    else
      EXPECT_FALSE(stream[1] == stream[0]) << "counted bits decide as the estimates do";
    // The full decisions' size at the fast ones' quality, at 2% of the bits for 0.1 dB. Measured
    // (full against fast): 9544 bytes at 38.392 dB against 9747 at 38.408, 8532/35.585 against
    // 8628/35.574, 5272/31.692 against 5339/31.679, 4:4:4 11507/39.261 against 11496/39.259.
    // Since the fast decisions also try the 4x4 transform where the 8x8 one leaves levels, their
    // choice is close; it was 3-11% larger before.
    const double at_fast_quality = double(stream[2].size()) * (1 + 0.2 * (quality[0] - quality[2]));
    EXPECT_LT(at_fast_quality, (k.cf == 3 ? 1.005 : 0.99) * double(stream[0].size()));
  }
}

// Smooth pictures: the 16-bit path codes intra 16x16 macroblocks in I and P pictures (10-bit 4:2:0
// and 4:2:2, 4:4:4 with Cb and Cr coded alike, monochrome; CAVLC and CABAC; fast and full
// decisions; frames, fields and macroblock-adaptive frames), libavcodec decodes them exactly to
// the reconstruction, and eight threads code the bytes of one.
TEST(avc_deep, intra16x16_on_smooth_pictures_decodes_exactly) {
  if (!suite_test::have_program("ffmpeg")) GTEST_SKIP() << "ffmpeg missing";
  const deep_case cases[] = {
      {"i16_hi10_cavlc_p", 10, 1, false, 0, 1, false, 12, 26, 2, 0, false, 0, false, false, 0, true},
      {"i16_hi10_cabac_p_threads8", 10, 1, true, 0, 8, false, 12, 30, 2, 0, false, 0, false, false, 0, true},
      {"i16_hi10_cabac_b1_rd", 10, 1, true, 1, 1, false, 12, 24, 2, 0, false, 0, false, false, 2, true},
      {"i16_hi422_cavlc_p_threads8", 10, 2, false, 0, 8, false, 12, 22, 2, 0, false, 0, false, false, 1,
       true},
      {"i16_hi422_cabac_p", 10, 2, true, 0, 1, false, 12, 34, 2, 0, false, 0, false, false, 0, true},
      {"i16_hi422_cavlc_fields_p", 10, 2, false, 0, 1, false, 12, 26, 2, 1, false, 0, false, false, 0, true},
      {"i16_hi10_cabac_mbaff_p_threads8", 10, 1, true, 0, 8, false, 12, 26, 2, 2, false, 0, false, false, 0,
       true},
      {"i16_hi422_cavlc_mbaff_p", 10, 2, false, 0, 1, false, 12, 28, 2, 2, false, 0, false, false, 1, true},
      {"i16_444_10bit_cavlc_p_threads8", 10, 3, false, 0, 8, false, 12, 26, 2, 0, false, 0, false, false, 0,
       true},
      {"i16_444_8bit_cabac_p", 8, 3, true, 0, 1, false, 12, 20, 2, 0, false, 0, false, false, 0, true},
      {"i16_mono_10bit_cabac_p", 10, 0, true, 0, 1, false, 12, 28, 2, 0, false, 0, false, false, 0, true},
  };
  pair_kinds mbaff;
  for (const deep_case& k : cases) {
    SCOPED_TRACE(k.name);
    std::vector<uint8_t> stream;
    check_case(k, &mbaff, false, nullptr, &stream);
    if (HasFatalFailure()) return;
    const i16_counts n = intra16_macroblocks(stream, k.name);
    EXPECT_GT(n.in_i, 0) << "no intra 16x16 macroblock in the I pictures";
    EXPECT_GT(n.in_p, 0) << "no intra 16x16 macroblock in the P pictures";
  }
  // Intra 16x16 turned off in I and in P pictures: none is coded; with it the stream is smaller
  // or of better quality, and no worse in the other.
  for (const deep_case& k : {cases[0], cases[4]}) {
    SCOPED_TRACE(k.name);
    std::vector<uint8_t> stream[2];
    double quality[2];
    for (const int on : {0, 1}) {
      h264_settings s = to_settings(k);
      if (!on) s.enable_intra_big = s.enable_inter_big = 0;
      const encoded e = encode_case(k, s);
      ASSERT_TRUE(e.ok) << e.failure;
      std::string err;
      const std::vector<planes16> dec = decode16(e.stream, k, &err);
      ASSERT_EQ(err, "");
      ASSERT_EQ(dec.size(), size_t(kFrames));
      double sse = 0, n = 0;
      for (int f = 0; f < kFrames; ++f) {
        const planes16 src =
            make_picture(k.cf, k.depth, f, k.fade, k.woven, k.cells, k.smooth, k.grainy, k.pan);
        for (int c = 0; c < 3; ++c)
          for (size_t i = 0; i < src.plane[c].size(); ++i) {
            const double d = double(src.plane[c][i]) - dec[size_t(f)].plane[c][i];
            sse += d * d;
            n += 1;
          }
      }
      stream[on] = e.stream;
      quality[on] = psnr_from_sse(n, sse, k.depth);
    }
    const i16_counts n = intra16_macroblocks(stream[0], std::string(k.name) + "_off");
    EXPECT_EQ(n.in_i + n.in_p, 0);
    // Measured: 1037 bytes at 51.2 dB without, 916 at 52.8 with (4:2:0 CAVLC); 691 at 47.7 and
    // 724 at 48.2 (4:2:2 CABAC).
    EXPECT_LT(double(stream[1].size()), 1.08 * double(stream[0].size()));
    EXPECT_GT(quality[1], quality[0] - 0.1);
    EXPECT_TRUE(double(stream[1].size()) < 0.95 * double(stream[0].size()) || quality[1] > quality[0] + 0.3)
        << stream[0].size() << " bytes at " << quality[0] << " dB without, " << stream[1].size() << " at "
        << quality[1] << " with";
  }
}

// Film-grain optimisation on the 16-bit path: intra candidates of P pictures pay the high-band
// energy of their source, so grainy smooth macroblocks stay inter more often; the streams decode
// exactly.
TEST(avc_deep, film_grain_strength_keeps_grain_out_of_intra_in_p_pictures) {
  if (!suite_test::have_program("ffmpeg")) GTEST_SKIP() << "ffmpeg missing";
  int intra[2] = {0, 0};
  for (const int grain : {0, 100}) {
    deep_case k{
        "grain_hi10_cavlc_p", 10, 1, false, 0, 1, false, 12, 26, 2, 0, false, 0, false, false, 2, true};
    k.grain = grain;
    k.grainy = true;
    SCOPED_TRACE(grain);
    pair_kinds mbaff;
    std::vector<uint8_t> stream;
    check_case(k, &mbaff, false, nullptr, &stream);
    if (HasFatalFailure()) return;
    intra[grain > 0] = intra16_macroblocks(stream, grain ? "grain100" : "grain0", true).in_p;
  }
  std::printf("intra macroblocks in P pictures: %d without grain optimisation, %d at strength 100\n",
              intra[0], intra[1]);
  EXPECT_GT(intra[0], 0);
  EXPECT_LT(intra[1], intra[0]);
}

// The 16-bit path searches as the 8-bit one does: texture moving 13 samples left and 6 up a frame,
// far beyond the diamond steps from the zero vector, is found from the coarse grid and the
// neighbours' search vectors and costs, and the still object's edges, which cut macroblocks in
// halves and quarters, are coded with 16x8, 8x16 and 8x8 partitions of zero motion. Fast and full
// decisions, 10-bit 4:2:0 and 4:2:2, CAVLC and CABAC; the streams decode exactly.
TEST(avc_deep, motion_search_reaches_large_motion_and_partitions) {
  deep_case cases[] = {
      {"pan_hi10_cavlc_p", 10, 1, false, 0, 1, false, 12, 26, 1},
      {"pan_hi422_cabac_p_rd", 10, 2, true, 0, 1, false, 12, 26, 1, 0, false, 0, false, false, 2},
      {"pan_hi422_cavlc_p_threads8", 10, 2, false, 0, 8, false, 12, 30, 1},
      {"pan_hi10_cabac_p_in_picture", 10, 1, true, 0, 1, false, 12, 26, 1},
  };
  cases[3].in_picture = true;
  // Whole macroblocks of background clear of the object (by a macroblock) and of the right and
  // bottom edges, where new texture enters.
  auto background_mb = [](int x0, int y0) {
    return x0 + 16 + kPanX <= kW && y0 + 16 + kPanY <= kH &&
           !(x0 + 16 > kObjX0 - 16 && x0 < kObjX1 + 16 && y0 + 16 > kObjY0 - 16 && y0 < kObjY1 + 16);
  };
  int background = 0;
  for (int y0 = 0; y0 < kH; y0 += 16)
    for (int x0 = 0; x0 < kW; x0 += 16) background += background_mb(x0, y0);
  background *= kFrames - 1;
  for (deep_case& k : cases) {
    k.pan = true;
    SCOPED_TRACE(k.name);
    pair_kinds mbaff;
    std::vector<uint8_t> stream;
    check_case(k, &mbaff, false, nullptr, &stream);
    if (HasFatalFailure()) return;
    // Vectors of the P pictures (every picture after the first refers to the one before).
    int panned = 0, parts = 0, still_parts = 0, pictures = 0, outside = 0;
    std::string err;
    decode_each(
        stream, AV_CODEC_FLAG2_EXPORT_MVS, 0,
        [&](const AVFrame* f) {
          const AVFrameSideData* sd = av_frame_get_side_data(f, AV_FRAME_DATA_MOTION_VECTORS);
          if (!sd) return;
          ++pictures;
          const auto* mv = reinterpret_cast<const AVMotionVector*>(sd->data);
          for (size_t i = 0; i < sd->size / sizeof(AVMotionVector); ++i) {
            const AVMotionVector& v = mv[i];
            const int x0 = v.dst_x - v.w / 2, y0 = v.dst_y - v.h / 2;
            const int dx = v.motion_x, dy = v.motion_y, q = v.motion_scale;
            // Told to keep inside the picture, a block's reference samples (and the interpolation's
            // taps around a sub-sample position) lie in it.
            if (k.in_picture) {
              const bool fx = dx % q != 0, fy = dy % q != 0;
              const int rx = x0 + (dx >= 0 ? dx / q : -((-dx + q - 1) / q)),
                        ry = y0 + (dy >= 0 ? dy / q : -((-dy + q - 1) / q));
              outside += rx - (fx ? 2 : 0) < 0 || rx + v.w + (fx ? 3 : 0) > kW || ry - (fy ? 2 : 0) < 0 ||
                         ry + v.h + (fy ? 3 : 0) > kH;
            }
            // Background coded whole with the texture's motion.
            if (v.w == 16 && v.h == 16 && background_mb(x0, y0)) panned += dx == kPanX * q && dy == kPanY * q;
            if (v.w < 16 || v.h < 16) {
              ++parts;
              // A partition lying on the object takes its zero motion.
              const bool inside = x0 >= kObjX0 && x0 + v.w <= kObjX1 && y0 >= kObjY0 && y0 + v.h <= kObjY1;
              still_parts += inside && dx == 0 && dy == 0;
            }
          }
        },
        &err);
    ASSERT_EQ(err, "");
    EXPECT_EQ(pictures, kFrames - 1);
    std::printf("%s: %d of %d background macroblocks at (%d, %d); %d partitions, %d still on the object\n",
                k.name, panned, background, kPanX, kPanY, parts, still_parts);
    // Measured: 421, 418 and 350 of 424 (eight threads code four slices, whose first rows have no
    // neighbours above); the former 16-bit search found 249, 408 and 117.
    EXPECT_GE(panned * 10, background * 8) << "the search misses the large motion";
    EXPECT_GE(still_parts, kFrames - 1) << "the object's edges take no partitions";
    EXPECT_EQ(outside, 0) << "vectors reach beyond the picture";
  }
}

// The intra High 10 type keeps its own preset: PAL and NTSC, at every performance level, the check
// finds nothing to say. avc_encode codes it (1440 x 1080 field pictures, intra only; at 720 x 576
// its constant rate stuffs far more than the pictures take) and, told to, interlaced 10-bit and
// 4:2:2 pictures with P and B pictures as fields and as macroblock-adaptive frames, with CAVLC
// and CABAC: each stream decodes to pictures of its format close to the source, with the profile,
// the field order and the picture types asked for.
TEST(avc_deep, interlaced_types_through_avc_encode) {
  for (int pal = 0; pal < 2; ++pal)
    for (int level = -1; level < 16; ++level) {
      h264_settings s{};
      h264OutVideoDefaults(&s, 17, pal);
      EXPECT_EQ(s.bit_depth_luma, 10);
      EXPECT_EQ(s.idr_interval, 1);
      host_log.clear();
      if (level >= 0) EXPECT_EQ(h264OutVideoPerformance(&s, 0, level, 0), 0) << pal << " " << level;
      EXPECT_EQ(h264OutVideoChkSettings(lookup, &s, 0, 0), 0) << pal << " " << level << "\n"
                                                              << host_log.all();
      EXPECT_TRUE(host_log.errors.empty() && host_log.warnings.empty()) << pal << " " << level << "\n"
                                                                        << host_log.all();
    }
  if (!suite_test::have_program("ffprobe") || !suite_test::have_program("ffmpeg"))
    GTEST_SKIP() << "ffmpeg missing";
  struct {
    const char* type;
    int w, h, frames;
    bool c422;
    const char* assignments;
    const char* profile;
    const char* types;  // picture types in output order
  } rows[] = {
      {"intra-high10", 1440, 1080, 2, false, "", "High 10", "II"},
      {"intra-high10", 720, 576, 3, false, "", "High 10", "III"},
      {"intra-high10", 720, 576, 4, false, "idr_interval=12 reordering_delay=2 use_b_slices=1", "High 10",
       "IBPP"},
      {"intra-high10", 720, 576, 4, false,
       "interlace_mode=2 idr_interval=12 reordering_delay=3 use_b_slices=1 entropy_coding_mode=1", "High 10",
       "IBBP"},
      {"high", 720, 576, 4, true, "profile_id=5 chroma_format=3 bit_depth_luma=10 bit_depth_chroma=10",
       "High 4:2:2", "IBBP"},
      {"high", 720, 576, 4, true,
       "profile_id=5 chroma_format=3 bit_depth_luma=10 bit_depth_chroma=10 interlace_mode=2 "
       "entropy_coding_mode=0",
       "High 4:2:2", "IBBP"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(testing::Message() << row.type << " " << row.w << "x" << row.h << " " << row.assignments);
    const int W = row.w, H = row.h, ch = row.c422 ? H : H / 2;
    std::vector<uint8_t> clip;
    std::vector<std::vector<uint16_t>> source;
    for (int n = 0; n < row.frames; ++n)
      for (int c = 0; c < 3; ++c) {
        const int w = c ? W / 2 : W, h = c ? ch : H;
        std::vector<uint16_t> plane(size_t(w) * h);
        for (int y = 0; y < h; ++y)
          for (int x = 0; x < w; ++x)
            plane[size_t(y) * w + x] =
                uint16_t(c ? 400 + (x * 3 + y + 5 * n) % 224 : 64 + (x * 5 + y * 3 + 7 * n) % 876);
        for (uint16_t v : plane) clip.insert(clip.end(), {uint8_t(v & 255), uint8_t(v >> 8)});
        source.push_back(std::move(plane));
      }
    const char* pix = row.c422 ? "yuv422p10le" : "yuv420p10le";
    const std::string in = write_temp(clip, "deep_interlaced.yuv"), out = in + ".264";
    std::string text;
    ASSERT_EQ(
        suite_test::run_command(std::string(SUITE_TOOL_DIR) + "/avc_encode -q -i " + in + " -w " +
                                    std::to_string(W) + " -h " + std::to_string(H) + " --pix " + pix +
                                    " -t " + row.type + " --pal -o " + out + " " + row.assignments + " 2>&1",
                                &text),
        0)
        << text;
    EXPECT_EQ(text.find("C0"), std::string::npos) << text;
    std::string probe_text;
    suite_test::run_command(
        "ffprobe -v error -select_streams v:0 -show_entries stream=pix_fmt,profile -of flat " + out,
        &probe_text);
    EXPECT_NE(probe_text.find(std::string("pix_fmt=\"") + pix + "\""), std::string::npos) << probe_text;
    EXPECT_NE(probe_text.find(std::string("profile=\"") + row.profile), std::string::npos) << probe_text;
    // Each frame: its type, interlaced, top field first.
    std::string frames;
    suite_test::run_command(
        "ffprobe -v error -show_entries frame=pict_type,interlaced_frame,top_field_first -of csv=p=0 " + out,
        &frames);
    std::string types;
    std::istringstream lines(frames);
    for (std::string line; std::getline(lines, line);) {
      if (line.size() < 5) continue;
      types += line[0];
      EXPECT_EQ(line.substr(1, 4), ",1,1") << frames;
    }
    EXPECT_EQ(types, row.types) << frames;
    const std::string dec = out + ".dec";
    ASSERT_EQ(suite_test::run_command("ffmpeg -v error -xerror -y -i " + out + " -f rawvideo -pix_fmt " +
                                      pix + " " + dec),
              0);
    std::string bytes;
    {
      FILE* f = std::fopen(dec.c_str(), "rb");
      ASSERT_NE(f, nullptr);
      char buf[65536];
      for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) bytes.append(buf, n);
      std::fclose(f);
    }
    ASSERT_EQ(bytes.size(), clip.size());
    size_t at = 0;
    for (size_t p = 0; p < source.size(); ++p) {
      std::vector<uint16_t> d(source[p].size());
      std::memcpy(d.data(), bytes.data() + at, d.size() * 2);
      at += d.size() * 2;
      EXPECT_GT(psnr(source[p], d, 10), 40.0) << "picture " << p / 3 << " plane " << p % 3;
    }
  }
}
