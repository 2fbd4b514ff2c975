// Intra picture coding: per-macroblock mode decision and block pipelines, reconstruction,
// CAVLC macroblock layer, deblocking post-pass, slices and macroblock-row workers.
#include "avc_mbcode/intra_coder.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "avc_kernels/deblock.h"
#include "avc_kernels/kernels.h"
#include "avc_mb/init.h"
#include "avc_mb/transform.h"
#include "avc_mbcode/cavlc.h"
#include "avc_control/bit_io.h"
#include "avc_control/headers.h"

namespace avc {
namespace {

// Chroma QP indexed by luma QP plus the plane's offset, after clamping the sum to 0..51. It is the
// identity up to 29 and then flattens: 40 gives 36 and 51 gives 39. Callers clamp first, because
// the table has no guard entries.
constexpr uint8_t chroma_qp_table[52] = {
    0,  1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25,
    26, 27, 28, 29, 29, 30, 31, 32, 32, 33, 34, 34, 35, 35, 36, 36, 37, 37, 37, 38, 38, 38, 39, 39, 39, 39};

// Forward multipliers and dequantisation scales (flat matrices) by QP % 6 and position class.
constexpr int32_t mf4[6][3] = {{13107, 5243, 8066}, {11916, 4660, 7490}, {10082, 4194, 6554},
                               {9362, 3647, 5825},  {8192, 3355, 5243},  {7282, 2893, 4559}};
constexpr int32_t v4[6][3] = {{10, 16, 13}, {11, 18, 14}, {13, 20, 16},
                              {14, 23, 18}, {16, 25, 20}, {18, 29, 23}};
constexpr int32_t mf8[6][6] = {
    {13107, 11428, 20972, 12222, 16777, 15481}, {11916, 10826, 19174, 11058, 14980, 14290},
    {10082, 8943, 15978, 9675, 12710, 11985},   {9362, 8228, 14913, 8931, 11984, 11259},
    {8192, 7346, 13159, 7740, 10486, 9777},     {7282, 6428, 11570, 6830, 9118, 8640}};
constexpr int32_t v8[6][6] = {{20, 18, 32, 19, 25, 24}, {22, 19, 35, 21, 28, 26}, {26, 23, 42, 24, 33, 31},
                              {28, 25, 45, 26, 35, 33}, {32, 28, 51, 30, 40, 38}, {36, 32, 58, 34, 46, 43}};

inline int cls4(int pos) {
  const int x = pos & 3, y = pos >> 2;
  if (!(x & 1) && !(y & 1)) return 0;
  return ((x & 1) && (y & 1)) ? 1 : 2;
}
// Column of mf8 and v8 for a raster position in an 8x8 block. The pattern repeats every four rows
// and columns, so only the coordinates modulo 4 count. Class 5 is what remains: one coordinate
// odd, the other 2 modulo 4, as for pos 10 (i = 2, j = 1).
inline int cls8(int pos) {
  const int i = pos & 7, j = pos >> 3;
  if (i % 4 == 0 && j % 4 == 0) return 0;
  if (i % 2 == 1 && j % 2 == 1) return 1;
  if (i % 4 == 2 && j % 4 == 2) return 2;
  if ((i % 4 == 0 && j % 2 == 1) || (i % 2 == 1 && j % 4 == 0)) return 3;
  if ((i % 4 == 0 && j % 4 == 2) || (i % 4 == 2 && j % 4 == 0)) return 4;
  return 5;
}

// Largest level magnitude: what level_prefix 15 carries in Baseline and Main; the High
// profiles take longer escapes. Set per picture coder (thread-safe: constant during a picture).
thread_local int level_limit = 2063;

// Quantises the magnitude and puts the sign back afterwards, so positive and negative coefficients
// round alike. With mf 13107, shift 17 and an offset of a third of a step (43690), c = -100 gives
// 1354390 >> 17 = 10, returned as -10.
inline int16_t quant_value(int c, int32_t mf, int shift, int64_t offset, int limit = 32767) {
  // |c| < 2^17 and mf < 2^15: the product and the offset stay below 2^32.
  const uint32_t a = (uint32_t(std::abs(c)) * uint32_t(mf) + uint32_t(offset)) >> shift;
  // Two caps meet here: level_limit is what the entropy coder can carry, limit is what the caller
  // can dequantise into 16 bits. Comparing as unsigned keeps a very large quotient from turning
  // negative before it is clipped.
  const int v = int(std::min<uint32_t>(a, uint32_t(std::min(level_limit, limit))));
  return int16_t(c < 0 ? -v : v);
}

// Per-QP quantiser constants of a 4x4 block in zig-zag order: multiplier, dequantisation scale
// (V << QP / 6) and the largest level whose dequantised value fits 16 bits.
struct quant4_consts {
  uint16_t mf[16];
  int32_t scale[16];
  int32_t limit[16];
};
struct quant4_table_t {
  quant4_consts q[52];
  // Runs at compile time, so the table needs no start-up step and worker threads can share it
  // read-only.
  constexpr quant4_table_t() : q{} {
    for (int qp = 0; qp < 52; ++qp)
      for (int k = 0; k < 16; ++k) {
        const int pos = zigzag_order4[k];
        const int x = pos & 3, y = pos >> 2;
        // Column of mf4 and v4: 0 when both coordinates are even, 1 when both are odd, 2 when they
        // differ.
        const int c = (!(x & 1) && !(y & 1)) ? 0 : ((x & 1) && (y & 1)) ? 1 : 2;
        q[qp].mf[k] = uint16_t(mf4[qp % 6][c]);
        q[qp].scale[k] = v4[qp % 6][c] << (qp / 6);
        // At QP 51 the scale for class 0 is 14 << 8 = 3584, so the limit is 32767 / 3584 = 9; a
        // level of 10 would dequantise to 35840 and wrap in int16_t.
        q[qp].limit[k] = 32767 / q[qp].scale[k];
      }
  }
  // Must list the same order as zigzag_scan4x4: quant_block4 takes the coefficient position from
  // that table but the multiplier, scale and limit from index k of this one.
  static constexpr uint8_t zigzag_order4[16] = {0, 1, 4, 8, 5, 2, 3, 6, 9, 12, 13, 10, 7, 11, 14, 15};
};
constexpr quant4_table_t quant4_table;

// 4x4 block: quantises scan positions [first, 16) into levels[pos - first], writes the
// dequantised values back into coef (raster). Returns the number of non-zero levels.
int quant_block4(int16_t* coef, int16_t* levels, int qp, int first) {
  const quant4_consts& t = quant4_table.q[qp];
  const int shift = 15 + qp / 6;
  // A third of a quantiser step is added before truncation, so a magnitude moves up to the next
  // level only when its fraction reaches about two thirds. This favours smaller levels and more
  // zeros.
  const uint32_t offset = (uint32_t(1) << shift) / 3;
  const int cap = level_limit;
  int nz = 0;
  for (int k = first; k < 16; ++k) {
    const int pos = zigzag_scan4x4[k];
    const int c = coef[pos];
    const uint32_t a = (uint32_t(std::abs(c)) * t.mf[k] + offset) >> shift;
    const int v = int(std::min<uint32_t>(a, uint32_t(std::min(cap, t.limit[k]))));
    const int l = c < 0 ? -v : v;
    // With first = 1 the DC in coef[0] is neither read nor changed, and levels receives 15 entries
    // starting at index 0, which is the layout of an AC list.
    levels[k - first] = int16_t(l);
    nz += l != 0;
    // At QP 26 and k = 0 the multiplier is 10082, the shift 19 and the scale 13 << 4 = 208: a
    // coefficient of 500 becomes level 9 and is written back as 1872.
    coef[pos] = int16_t(l * t.scale[k]);
  }
  return nz;
}

// 8x8 block: levels in zig-zag order (64), dequantised values back into coef.
int quant_block8(int16_t* coef, int16_t* levels, int qp) {
  const int q6 = qp / 6, r6 = qp % 6, shift = 16 + q6;
  const int64_t offset = (int64_t(1) << shift) / 3;
  int nz = 0;
  for (int k = 0; k < 64; ++k) {
    const int pos = zigzag_scan8x8[k];
    const int ls = 16 * v8[r6][cls8(pos)];
    // Largest level whose dequantised value still fits int16_t. Below QP 36 the right shift is
    // undone first, and the 64 taken off leaves room for the rounding term, which is at most 32.
    // At QP 0, class 0: (32767 * 64 - 64) / 320 = 6553.
    const int limit = qp >= 36 ? 32767 / (ls << (q6 - 6)) : int(((int64_t(32767) << (6 - q6)) - 64) / ls);
    const int16_t l = quant_value(coef[pos], mf8[r6][cls8(pos)], shift, offset, limit);
    levels[k] = l;
    nz += l != 0;
    int d;
    // The net shift is q6 - 6, which turns negative below QP 36; there it becomes a rounded right
    // shift. Both forms must agree with the limit above, or the cast to int16_t could wrap.
    if (qp >= 36)
      d = (l * ls) << (q6 - 6);
    else
      d = (l * ls + (1 << (5 - q6))) >> (6 - q6);
    coef[pos] = int16_t(d);
  }
  return nz;
}

// Converts block coordinates (0..3 each) to the coding order, which goes through the four 8x8
// quadrants and through the four blocks inside each. Block (2, 1) gives 0 + 4 + 2 + 0 = 6.
inline int blk_idx(int bx, int by) { return (by >> 1) * 8 + (bx >> 1) * 4 + (by & 1) * 2 + (bx & 1); }
// blk_x and blk_y are the inverse of blk_idx: index 6 leads back to column 2, row 1.
constexpr int blk_x[16] = {0, 1, 0, 1, 2, 3, 2, 3, 0, 1, 0, 1, 2, 3, 2, 3};
constexpr int blk_y[16] = {0, 0, 1, 1, 0, 0, 1, 1, 2, 2, 3, 3, 2, 2, 3, 3};

enum mb_kind_t : int8_t { kind_i16 = 0, kind_i4 = 1, kind_i8 = 2 };

// What a coded macroblock leaves for the writer, its neighbours and the deblocking.
struct mb_record {
  int8_t kind;
  // Meaningful only when kind is kind_i16; code_mb fills it after the 16x16 choice has won.
  int8_t i16_mode;
  int8_t chroma_mode;
  uint8_t transform8;
  // Set by init for the whole picture and carried over by code_mb when it clears the record, since
  // the neighbour tests compare this field.
  int16_t slice;
  uint8_t qp;
  // Bits 0..3 flag the luma 8x8 quadrants that have levels; bits 4..5 hold the chroma state: 0
  // none, 1 DC only, 2 DC and AC. So 0x2F means levels everywhere, 0x10 only chroma DC.
  uint8_t cbp;
  int8_t modes[16];       // prediction mode per raster 4x4 block (2 for I16)
  int8_t pred_modes[16];  // most probable mode per raster 4x4 block
  uint8_t nz[16];         // TotalCoeff per raster 4x4 block
  uint8_t nz_c[2][4];
  // Intra 16x16 only: the quantised DCs in zig-zag order, kept apart from the AC lists in luma.
  int16_t luma_dc[16];
  int16_t luma[16][16];  // per luma4x4BlkIdx, scan order (I16: AC positions 1..15 at 0..14)
  int16_t chroma_dc[2][4];
  int16_t chroma_ac[2][4][15];
};

// Working memory of one worker thread, reused from macroblock to macroblock. Trial predictions go
// to pred and cpred; the best so far is copied to the matching _best array, so a later losing mode
// can't destroy it.
struct alignas(16) scratch_t {
  uint8_t pred[256];
  uint8_t pred_best[256];
  uint8_t cpred[2][64];
  uint8_t cpred_best[2][64];
  int16_t coef[256];
  int16_t coef_c[2][64];
  // Used from offset 8, so that index -1 can hold the corner sample. The longest run written is 32
  // samples, for a 16x16 block without a row above.
  uint8_t nb_top[64];
  uint8_t nb_left[64];
};

// Weight of one mode bit against SATD. It doubles every 6 QP steps and never drops below 1: QP 12
// gives 1, QP 30 gives 8.
int lambda_for(int qp) { return std::max(1, int(std::lround(std::pow(2.0, (qp - 12) / 6.0)))); }

}  // namespace

// State of one coder. After init, a picture goes through load, code_rows and write_slices in that
// order: load fills src, code_rows turns it into records, rec and out, and write_slices only turns
// the finished records into bits. Keeping the writing apart lets slices be written in parallel
// whatever the order in which rows were coded.
struct intra_coder::impl {
  intra_coder_params p;
  const kernel_set* pk = nullptr;  // the instance's kernels (p.kernels)
  const transform_kernels* tk = nullptr;
  int mbw = 0, mbh = 0, stride = 0, cstride = 0;
  // Chroma QP of Cb and Cr, worked out once in init because the luma QP is the same for the whole
  // picture.
  int qp_c[2] = {0, 0};
  int chroma_offset[2] = {0, 0};
  int lambda = 1;
  // Planes of the coded size, a multiple of 16 luma samples each way. src is the padded input, rec
  // the reconstruction before deblocking, which intra prediction reads, and out the deblocked
  // picture handed to the caller.
  std::vector<uint8_t> src[3], rec[3], out[3];
  std::vector<mb_record> mbs;
  std::vector<int> slice_first;  // first MB of each slice, plus the end
  // Aligned to 64 bytes so that the counters of neighbouring rows, written by different threads,
  // don't share a cache line.
  struct alignas(64) row_progress {
    // Number of macroblocks of the row finished so far, counted from the left; rows below wait on
    // it.
    std::atomic<int> done{0};
  };
  std::unique_ptr<row_progress[]> row_done;
  // Slice writer and access-unit writer, sized for the worst case once.
  bit_writer outw{}, rbsp{};
  bool writers = false;

  ~impl() { free_writers(); }
  std::vector<bit_writer> slice_w;  // one per slice, written in parallel

  // Can be called repeatedly: the writers flag makes a second call do nothing. init calls it
  // before making new buffers, and the destructor for the last ones.
  void free_writers() {
    if (writers) {
      bs_free(&outw);
      bs_free(&rbsp);
      for (auto& w : slice_w) bs_free(&w);
      slice_w.clear();
      writers = false;
    }
  }
  // Filled by setup_headers. The parameter sets and the slice headers are both written from it, so
  // they describe the same stream.
  avc_headers hd{};
  int idr_id = 0;

  // ---- set-up ----
  const char* init(const intra_coder_params& in) {
    // The checks come before any member is changed, so a rejected call leaves an earlier set-up in
    // force. The result is null on success, otherwise a message. Even sizes are needed because
    // 4:2:0 chroma has half the width and height.
    if (in.width < 2 || in.height < 2 || (in.width & 1) || (in.height & 1) || in.width > 8192 ||
        in.height > 8192)
      return "picture size must be even and between 2 and 8192";
    if (in.qp < 0 || in.qp > 51) return "QP must lie in 0..51";
    if (std::abs(in.chroma_qp_offset) > 12 || std::abs(in.cr_qp_offset) > 12)
      return "chroma QP offset must lie in -12..12";
    if (in.profile_idc != 66 && in.profile_idc != 77 && in.profile_idc != 100)
      return "profile must be Baseline, Main or High";
    if (in.transform_8x8 && in.profile_idc != 100) return "the 8x8 transform needs the High profile";
    // Asking for 8x8 without the 8x8 transform is refused even if other sizes are also enabled.
    if (!(in.intra_sizes & 7) || ((in.intra_sizes & intra_size_8x8) && !in.transform_8x8))
      return "no usable intra size (8x8 needs the 8x8 transform)";
    if (in.deblock_mode < 0 || in.deblock_mode > 2 || std::abs(in.alpha_offset) > 6 ||
        std::abs(in.beta_offset) > 6)
      return "deblocking parameters out of range";
    p = in;
    const kernel_selection& ks = in.kernels ? *in.kernels : current_kernel_selection();
    // The kernel set is kept by address and used for later pictures, so a selection passed in must
    // outlive the coder.
    p.kernels = &ks;
    pk = &ks.pixel;
    tk = ks.transform.transform_kernels8;
    mbw = (p.width + 15) / 16;
    mbh = (p.height + 15) / 16;
    // No more slices than macroblocks, so the split below leaves no slice empty.
    p.slices = std::clamp(p.slices, 1, mbw * mbh);
    p.threads = std::clamp(p.threads, 1, 64);
    stride = mbw * 16;
    cstride = mbw * 8;
    for (int c = 0; c < 3; ++c) {
      const size_t n = c ? size_t(cstride) * mbh * 8 : size_t(stride) * mbh * 16;
      src[c].assign(n, 0);
      rec[c].assign(n, 0);
      out[c].assign(n, 0);
    }
    mbs.assign(size_t(mbw) * mbh, mb_record{});
    slice_first.clear();
    // Spreads the remainder over the slices: 99 macroblocks in 4 slices start at 0, 24, 49 and 74,
    // with 99 as the end entry. Code that walks slice s relies on slice_first[s + 1] existing, for
    // the last slice too.
    for (int s = 0; s <= p.slices; ++s) slice_first.push_back(int(int64_t(s) * mbw * mbh / p.slices));
    for (int s = 0; s < p.slices; ++s)
      for (int m = slice_first[s]; m < slice_first[s + 1]; ++m) mbs[m].slice = int16_t(s);
    row_done.reset(new row_progress[mbh]);
    // Must precede the bs_create calls below; on a second init the old buffers would otherwise be
    // lost when the writers are overwritten.
    free_writers();
    // Typical sizes; the writers grow before a macroblock could overrun them.
    const size_t cap = size_t(mbw) * mbh * 256 + 65536;
    bs_create(&rbsp, 4096);
    bs_create(&outw, cap + cap / 2);
    slice_w.assign(size_t(p.slices), bit_writer{});
    for (int s = 0; s < p.slices; ++s)
      bs_create(&slice_w[size_t(s)], size_t(slice_first[s + 1] - slice_first[s]) * 256 + 4096);
    writers = true;
    chroma_offset[0] = p.chroma_qp_offset;
    chroma_offset[1] = p.cr_qp_offset;
    // The clamp keeps the table index valid when the offset pushes the QP out of range, for
    // instance QP 50 with offset 12.
    for (int pl = 0; pl < 2; ++pl) qp_c[pl] = chroma_qp_table[std::clamp(p.qp + chroma_offset[pl], 0, 51)];
    lambda = lambda_for(p.qp);
    setup_headers();
    return nullptr;
  }

  void setup_headers() {
    hd = avc_headers{};
    avc_sps& s = hd.sps;
    s.profile_idc = p.profile_idc;
    // Baseline streams here use no tool outside the Constrained Baseline profile.
    s.constraint_set[0] = p.profile_idc == 66;
    s.constraint_set[1] = p.profile_idc == 66 || p.profile_idc == 77;
    const int mbs_total = mbw * mbh;
    // A given level wins; otherwise it follows from the number of macroblocks alone, without
    // regard to frame or bit rate. 1920x1080 has 120 * 68 = 8160 macroblocks and gets 41.
    s.level_idc = p.level_idc         ? p.level_idc
                  : mbs_total <= 396  ? 21
                  : mbs_total <= 1620 ? 31
                  : mbs_total <= 8192 ? 41
                                      : 51;
    s.chroma_format_idc = 1;
    s.log2_max_frame_num_minus4 = 0;
    s.poc_type = 0;
    s.log2_max_poc_lsb_minus4 = 0;
    s.num_ref_frames = 1;
    s.width_mbs_minus1 = mbw - 1;
    s.height_map_units_minus1 = mbh - 1;
    s.frame_mbs_only = 1;
    s.direct_8x8_inference = 1;
    if (mbw * 16 != p.width || mbh * 16 != p.height) {
      s.frame_cropping = 1;
      // Cropping is counted in units of two luma samples for 4:2:0. A height of 1080 is coded as
      // 1088, so crop_bottom is 4.
      s.crop_right = (mbw * 16 - p.width) / 2;
      s.crop_bottom = (mbh * 16 - p.height) / 2;
    }
    hd.ext.aux_format_idc = -1;
    avc_pps& q = hd.pps;
    q.chroma_qp_index_offset = p.chroma_qp_offset;
    q.second_chroma_qp_index_offset = p.cr_qp_offset;
    // Needed for the slice headers to carry the deblocking mode and the two offsets.
    q.deblocking_filter_control_present = 1;
    q.constrained_intra_pred = p.constrained_intra;
    q.high = p.profile_idc == 100;
    // Has to follow the same parameter as write_mb, which writes the transform size flag under
    // this condition; a mismatch would shift the rest of the macroblock for a decoder.
    q.transform_8x8_mode = p.transform_8x8;
  }

  // ---- source intake: visible picture into the coded area, edges repeated ----
  void load(const uint8_t* y, int ys, const uint8_t* u, const uint8_t* v, int cs) {
    const uint8_t* planes[3] = {y, u, v};
    const int strides[3] = {ys, cs, cs};
    for (int c = 0; c < 3; ++c) {
      const int w = c ? p.width / 2 : p.width, h = c ? p.height / 2 : p.height;
      const int dw = c ? cstride : stride, dh = c ? mbh * 8 : mbh * 16;
      uint8_t* d = src[c].data();
      for (int r = 0; r < dh; ++r) {
        // Rows below the visible picture read its last row again: with height 1080, rows 1080 to
        // 1087 copy row 1079. Repeating edges keeps the padding cheap to code.
        const uint8_t* s = planes[c] + size_t(std::min(r, h - 1)) * strides[c];
        uint8_t* row = d + size_t(r) * dw;
        std::memcpy(row, s, size_t(w));
        std::memset(row + w, s[w - 1], size_t(dw - w));
      }
    }
  }

  // ---- neighbour availability ----
  struct mb_ctx {
    int mbx, mby, addr;
    bool left, top, topleft, topright;
    mb_record* r;
    const mb_record* rl;  // left record when available
    const mb_record* rt;  // top record when available
  };

  // Slices are contiguous runs in raster order and callers ask only about lower addresses, so an
  // equal slice number also means the other macroblock precedes this one in its slice.
  bool same_slice_avail(int addr, int other) const { return mbs[other].slice == mbs[addr].slice; }

  // Used by both coding and writing, so mode prediction and the coefficient contexts see the same
  // neighbours. The column tests come first because addr - 1 or addr - mbw + 1 would otherwise
  // wrap to another row at the picture edge.
  mb_ctx make_ctx(int addr) {
    mb_ctx c{};
    c.addr = addr;
    c.mbx = addr % mbw;
    c.mby = addr / mbw;
    c.r = &mbs[addr];
    c.left = c.mbx > 0 && same_slice_avail(addr, addr - 1);
    c.top = c.mby > 0 && same_slice_avail(addr, addr - mbw);
    c.topleft = c.mbx > 0 && c.mby > 0 && same_slice_avail(addr, addr - mbw - 1);
    c.topright = c.mbx < mbw - 1 && c.mby > 0 && same_slice_avail(addr, addr - mbw + 1);
    c.rl = c.left ? &mbs[addr - 1] : nullptr;
    c.rt = c.top ? &mbs[addr - mbw] : nullptr;
    return c;
  }

  // Availability of the luma sample (x, y) relative to the macroblock, for a block of size n
  // at (bx, by) (blocks of the macroblock are coded in luma4x4BlkIdx / 8x8 order).
  static bool sample_avail(const mb_ctx& c, int x, int y, int bx, int by, int n) {
    // The corner has to be tested before the two sides, since a negative x and y would match
    // either of them.
    if (x < 0 && y < 0) return c.topleft;
    if (y < 0) return x < 16 ? c.top : c.topright;
    if (x < 0) return c.left;
    // The macroblock to the right is coded later, so nothing beyond column 15 exists from row 0
    // down.
    if (x >= 16) return false;
    // Inside the macroblock: coded before the current block?
    if (n == 4) return blk_idx(x >> 2, y >> 2) < blk_idx(bx >> 2, by >> 2);
    return ((y >> 3) * 2 + (x >> 3)) < ((by >> 3) * 2 + (bx >> 3));
  }

  // Fills top[-1..2n-1] and left[-1..n-1] of a luma block (n = 4, 8 or 16) from the unfiltered
  // reconstruction, with the standard's substitution of a missing top-right run.
  void fetch_luma(const mb_ctx& c, int bx, int by, int n, uint8_t* top, uint8_t* left, bool& at, bool& al,
                  bool& atl, bool& atr) {
    const uint8_t* base = rec[0].data() + size_t(c.mby * 16 + by) * stride + c.mbx * 16 + bx;
    at = sample_avail(c, bx, by - 1, bx, by, n);
    al = sample_avail(c, bx - 1, by, bx, by, n);
    atl = sample_avail(c, bx - 1, by - 1, bx, by, n);
    // 16x16 prediction uses no samples beyond the block's right edge, so that run is neither
    // tested nor filled when the row above exists.
    atr = n < 16 && sample_avail(c, bx + n, by - 1, bx, by, n);
    if (at) {
      std::memcpy(top, base - stride, size_t(n));
      if (n < 16) {
        if (atr)
          std::memcpy(top + n, base - stride + n, size_t(n));
        else
          std::memset(top + n, top[n - 1], size_t(n));
      }
    } else {
      // The value 128 is only a filler: modes that need a missing side are ruled out by
      // mode_ok_nxn or decide16, and DC goes through dc_substitute.
      std::memset(top, 128, size_t(2 * n));
    }
    if (al)
      for (int i = 0; i < n; ++i) left[i] = base[size_t(i) * stride - 1];
    else
      std::memset(left, 128, size_t(n));
    top[-1] = left[-1] = atl ? base[-stride - 1] : 128;
  }

  // DC prediction from the kernels: an unavailable side takes the other side's samples.
  static void dc_substitute(uint8_t* top, uint8_t* left, int n, bool at, bool al) {
    // Doubling one side makes a two-sided average equal to the one-sided DC: for n = 4, (2S + 4)
    // >> 3 is the same as (S + 2) >> 2. With neither side the result is 128. The arrays are
    // changed in place, so callers pass copies.
    if (at && !al)
      std::memcpy(left, top, size_t(n));
    else if (al && !at)
      std::memcpy(top, left, size_t(n));
    else if (!at && !al) {
      std::memset(top, 128, size_t(n));
      std::memset(left, 128, size_t(n));
    }
  }

  // Neighbours each H.264 mode needs: vertical and the two down-left or vertical-left modes use
  // the row above, horizontal and horizontal-up the left column, DC nothing, and modes 4 to 6 both
  // sides and the corner. A missing upper-right run is no obstacle, as fetch_luma fills it in.
  static bool mode_ok_nxn(int m, bool at, bool al, bool atl) {
    switch (m) {
      case 0:
      case 3:
      case 7:
        return at;
      case 1:
      case 8:
        return al;
      case 2:
        return true;
      default:
        return at && al && atl;
    }
  }

  // Most probable mode of the 4x4 block at raster (bx, by) (also the top-left 4x4 of an 8x8 block).
  int predicted_mode(const mb_ctx& c, int bx, int by) {
    int a, b;
    if (bx > 0)
      a = c.r->modes[by * 4 + bx - 1];
    else
      a = c.left ? c.rl->modes[by * 4 + 3] : -1;
    if (by > 0)
      b = c.r->modes[(by - 1) * 4 + bx];
    else
      b = c.top ? c.rt->modes[12 + bx] : -1;
    // A missing neighbour on either side forces DC (2), even if the other is known. Intra 16x16
    // neighbours also count as DC, because their modes entries hold 2. With left 1 and above 8 the
    // result is 1.
    if (a < 0 || b < 0) return 2;
    return std::min(a, b);
  }

  int satd(const uint8_t* s, int ss, const uint8_t* pr, int ps, int n) const {
    // The kernels are indexed by block size: 0 for 4, 1 for 8, 2 for 16. Chroma planes use the 8x8
    // entry.
    const int cls = n == 4 ? 0 : n == 8 ? 1 : 2;
    return pk->satd_kernels->strided[cls](s, pr, ss, ps, n);
  }

  // ---- luma pipelines ----
  // Codes one 4x4 block at (bx, by) with the prediction in pred (stride 4); returns TotalCoeff.
  int code4x4(const mb_ctx& c, int bx, int by, const uint8_t* pred, scratch_t& sc) {
    const transform_kernels& t = *tk;
    const size_t off = size_t(c.mby * 16 + by) * stride + c.mbx * 16 + bx;
    // sc.coef is worked on in place: residual, transform coefficients, then the dequantised values
    // left by quant_block4, then the inverse transform. The reconstruction must be in rec before
    // the next block is handled, because fetch_luma reads it.
    t.residual4x4(src[0].data() + off, stride, pred, 4, 1, 1, sc.coef);
    t.fwd4x4(1, sc.coef);
    const int blk = blk_idx(bx >> 2, by >> 2);
    const int nz = quant_block4(sc.coef, c.r->luma[blk], p.qp, 0);
    t.inv4x4(1, sc.coef);
    t.recon4x4(pred, 4, sc.coef, rec[0].data() + off, stride, 1, 1);
    return nz;
  }

  // Same steps as code4x4 with the 8x8 transform, but the levels are also split for CAVLC. The
  // return value counts the whole block, while the record gets one count per 4x4 part.
  int code8x8(const mb_ctx& c, int bx, int by, const uint8_t* pred, scratch_t& sc) {
    const transform_kernels& t = *tk;
    const size_t off = size_t(c.mby * 16 + by) * stride + c.mbx * 16 + bx;
    t.residual8x8(src[0].data() + off, stride, pred, 8, 1, 1, sc.coef);
    t.fwd8x8(1, sc.coef);
    int16_t levels[64];
    const int nz = quant_block8(sc.coef, levels, p.qp);
    // CAVLC carries an 8x8 block as four interleaved 4x4 lists.
    const int b8 = (by >> 3) * 2 + (bx >> 3);
    for (int i = 0; i < 4; ++i) {
      int16_t* list = c.r->luma[4 * b8 + i];
      int n = 0;
      for (int k = 0; k < 16; ++k) {
        // List i takes every fourth level from i on: levels[5] lands in list 1 at index 1. The
        // count of each list is stored at the matching raster block, where neighbouring blocks
        // look it up as coding context.
        list[k] = levels[4 * k + i];
        n += list[k] != 0;
      }
      const int blk = 4 * b8 + i;
      c.r->nz[blk_y[blk] * 4 + blk_x[blk]] = uint8_t(n);
    }
    t.inv8x8(1, sc.coef);
    t.recon8x8(pred, 8, sc.coef, rec[0].data() + off, stride, 1, 1);
    return nz;
  }

  // Intra 4x4 (or 8x8) macroblock: mode per block by SATD + mode bits, coded as it goes.
  int64_t code_nxn(const mb_ctx& c, int n, scratch_t& sc) {
    const kernel_set& k = *pk;
    const intra_nxn_kernels_t* kt = n == 4 ? k.intra4x4_kernels : k.intra8x8_kernels;
    uint8_t* top = sc.nb_top + 8;
    uint8_t* left = sc.nb_left + 8;
    int64_t cost = 0;
    // Keeps the chroma bits already set by code_chroma and clears the luma bits, as this method
    // can run twice for a macroblock, first with 8x8 and then with 4x4.
    c.r->cbp &= 0x30;
    std::memset(c.r->nz, 0, sizeof c.r->nz);
    const int blocks = n == 4 ? 16 : 4;
    for (int b = 0; b < blocks; ++b) {
      const int bx = n == 4 ? blk_x[b] * 4 : (b & 1) * 8, by = n == 4 ? blk_y[b] * 4 : (b >> 1) * 8;
      bool at, al, atl, atr;
      fetch_luma(c, bx, by, n, top, left, at, al, atl, atr);
      // The 8x8 modes predict from smoothed neighbours. This has to come before the DC
      // substitution below, which then copies filtered samples; the masks tell the filter which
      // sides are real.
      if (n == 8) k.intra8x8_filter_neighbours->filter(top, left, atl ? -1 : 0, at ? -1 : 0, al ? -1 : 0);
      const int pm = predicted_mode(c, bx >> 2, by >> 2);
      const size_t off = size_t(c.mby * 16 + by) * stride + c.mbx * 16 + bx;
      int best = -1, best_cost = 0;
      for (int m = 0; m < 9; ++m) {
        if (!mode_ok_nxn(m, at, al, atl)) continue;
        if (m == 2) {
          uint8_t t2[40], l2[40];
          // Substitution works on copies because modes 3 to 8 are tried after DC and still need
          // the original neighbours. The copy starts at -1 to bring the corner along.
          std::memcpy(t2, top - 1, size_t(2 * n + 1));
          std::memcpy(l2, left - 1, size_t(n + 1));
          dc_substitute(t2 + 1, l2 + 1, n, at, al);
          kt->mode[2](sc.pred, t2 + 1, l2 + 1);
        } else {
          kt->mode[m](sc.pred, top, left);
        }
        // The predicted mode costs one bit, another mode a flag plus three bits. With lambda 8
        // that is 8 against 32, so a different mode must lower SATD by more than 24 to beat the
        // predicted one.
        const int cst = satd(src[0].data() + off, stride, sc.pred, n, n) + lambda * (m == pm ? 1 : 4);
        // DC is allowed whatever the neighbours, so best is set by the end of the loop. On equal
        // cost the lower mode number stays.
        if (best < 0 || cst < best_cost) {
          best = m;
          best_cost = cst;
          std::memcpy(sc.pred_best, sc.pred, size_t(n * n));
        }
      }
      cost += best_cost;
      for (int y = 0; y < n / 4; ++y)
        for (int x = 0; x < n / 4; ++x) {
          // An 8x8 block writes its mode to the four 4x4 entries it covers, so predicted_mode can
          // treat both sizes alike, including across macroblock borders.
          c.r->modes[(by / 4 + y) * 4 + bx / 4 + x] = int8_t(best);
          c.r->pred_modes[(by / 4 + y) * 4 + bx / 4 + x] = int8_t(pm);
        }
      if (n == 4) {
        const int nz = code4x4(c, bx, by, sc.pred_best, sc);
        c.r->nz[(by / 4) * 4 + bx / 4] = uint8_t(nz);
        // One bit per 8x8 quadrant: a block at (12, 4) sets bit 1. A quadrant whose bit stays
        // clear has zero counts in nz, in line with write_mb sending nothing for it.
        if (nz) c.r->cbp |= uint8_t(1 << ((by >> 3) * 2 + (bx >> 3)));
      } else {
        if (code8x8(c, bx, by, sc.pred_best, sc)) c.r->cbp |= uint8_t(1 << b);
      }
    }
    // Fixed surcharge against the 2 * lambda of decide16, so on similar SATD sums the macroblock
    // leans towards 16x16.
    return cost + lambda * 8;
  }

  // Intra 16x16: the best of the available modes by SATD (prediction only).
  int64_t decide16(const mb_ctx& c, scratch_t& sc, int& mode) {
    // Only compares predictions and leaves rec alone. The winner is left in sc.pred_best, which
    // the caller must copy before code_nxn reuses it.
    const intra16x16_kernels_t* kt = pk->intra16x16_kernels;
    uint8_t* top = sc.nb_top + 8;
    uint8_t* left = sc.nb_left + 8;
    bool at, al, atl, atr;
    fetch_luma(c, 0, 0, 16, top, left, at, al, atl, atr);
    const size_t off = size_t(c.mby * 16) * stride + c.mbx * 16;
    int64_t best_cost = -1;
    for (int m = 0; m < 4; ++m) {
      // 16x16 numbering: 0 vertical, 1 horizontal, 2 DC, 3 plane. DC has no condition, so a mode
      // is found even in the first macroblock.
      if ((m == 0 && !at) || (m == 1 && !al) || (m == 3 && !(at && al && atl))) continue;
      if (m == 2) {
        uint8_t t2[40], l2[40];
        std::memcpy(t2, top - 1, 17);
        std::memcpy(l2, left - 1, 17);
        dc_substitute(t2 + 1, l2 + 1, 16, at, al);
        kt->mode[2](sc.pred, t2 + 1, l2 + 1);
      } else {
        kt->mode[m](sc.pred, top, left);
      }
      const int64_t cst = satd(src[0].data() + off, stride, sc.pred, 16, 16) + lambda * 2;
      if (best_cost < 0 || cst < best_cost) {
        best_cost = cst;
        mode = m;
        std::memcpy(sc.pred_best, sc.pred, 256);
      }
    }
    return best_cost;
  }

  // Codes the whole macroblock from a ready prediction. The DCs take a second transform and are
  // quantised separately; their dequantised values go back into sc.coef before one inverse
  // transform rebuilds the picture, replacing any trial left in rec by code_nxn.
  void code16(const mb_ctx& c, const uint8_t* pred, scratch_t& sc) {
    const transform_kernels& t = *tk;
    mb_record& r = *c.r;
    const size_t off = size_t(c.mby * 16) * stride + c.mbx * 16;
    t.residual4x4(src[0].data() + off, stride, pred, 16, 4, 4, sc.coef);
    t.fwd4x4(16, sc.coef);
    // DC: 4x4 Hadamard of the blocks' DCs (block raster (x, y) at x + 4y).
    int dc[16], h[16];
    for (int i = 0; i < 16; ++i) dc[i] = sc.coef[16 * i];
    hadamard4(dc, h);
    const int q6 = p.qp / 6, r6 = p.qp % 6;
    {
      // Two more than the shift of a 4x4 block (15 + q6): one for the extra DC stage and one
      // because hadamard4 doesn't halve its result. The largest DC sum, 255 * 16 * 16 = 65280,
      // stays within the input range of quant_value.
      const int shift = 17 + q6;
      const int64_t offset = (int64_t(1) << shift) / 3;
      for (int k = 0; k < 16; ++k)
        r.luma_dc[k] = quant_value(h[zigzag_scan4x4[k]], mf4[r6][0], shift, offset);
    }
    // AC of each block.
    int ac_total = 0;
    for (int i = 0; i < 16; ++i) {
      // sc.coef and nz go by raster block, luma by coding order; this converts between them.
      const int blk = blk_idx(i & 3, i >> 2);
      const int nz = quant_block4(sc.coef + 16 * i, r.luma[blk], p.qp, 1);
      r.nz[i] = uint8_t(nz);
      ac_total += nz;
    }
    // Decoder side of the DC: inverse Hadamard and scaling (H.264 8.5.10).
    // The dequantised DCs must fit the 16-bit coefficients; extreme levels are scaled back.
    const int ls = 16 * v4[r6][0];
    // Each failed round shrinks the levels by an eighth, truncating towards zero, so even a level
    // of 1 becomes 0 and the loop must end. The record itself is changed, so the stream carries
    // the same levels the reconstruction uses.
    for (bool fits = false; !fits;) {
      int lv[16], f[16];
      for (int k = 0; k < 16; ++k) lv[zigzag_scan4x4[k]] = r.luma_dc[k];
      hadamard4(lv, f);
      fits = true;
      for (int i = 0; i < 16; ++i) {
        int64_t d;
        if (p.qp >= 36)
          d = (int64_t(f[i]) * ls) << (q6 - 6);
        else
          d = (int64_t(f[i]) * ls + (1 << (5 - q6))) >> (6 - q6);
        fits &= d >= -32768 && d <= 32767;
        sc.coef[16 * i] = int16_t(d);
      }
      if (!fits)
        for (auto& l : r.luma_dc) l = int16_t(l * 7 / 8);
    }
    if (!ac_total) {
      // No AC coded: the decoder sees only the DCs.
      for (int i = 0; i < 16; ++i) {
        std::memset(sc.coef + 16 * i + 1, 0, 15 * sizeof(int16_t));
        r.nz[i] = 0;
      }
    }
    // Intra 16x16 can only signal AC for the whole macroblock or none, hence 15 or 0 and no
    // per-quadrant bits.
    r.cbp = uint8_t((r.cbp & 0x30) | (ac_total ? 15 : 0));
    // An earlier code_nxn trial may have left its modes here; neighbours have to see DC for a
    // 16x16 macroblock.
    for (int b = 0; b < 16; ++b) r.modes[b] = 2;
    t.inv4x4(16, sc.coef);
    t.recon4x4(pred, 16, sc.coef, rec[0].data() + off, stride, 4, 4);
  }

  // Unnormalised 4x4 Hadamard, rows then columns. The matrix is symmetric and applying the
  // transform twice gives 16 times the input, so the same function serves the forward and the
  // decoder side. Sixteen ones give out[0] = 16 and zeros elsewhere.
  static void hadamard4(const int* in, int* out) {
    int tmp[16];
    for (int y = 0; y < 4; ++y) {
      const int* s = in + 4 * y;
      const int a = s[0] + s[1], b = s[2] + s[3], c = s[0] - s[1], d = s[2] - s[3];
      tmp[4 * y + 0] = a + b;
      tmp[4 * y + 1] = a - b;
      tmp[4 * y + 2] = c - d;
      tmp[4 * y + 3] = c + d;
    }
    for (int x = 0; x < 4; ++x) {
      const int a = tmp[x] + tmp[4 + x], b = tmp[8 + x] + tmp[12 + x];
      const int c = tmp[x] - tmp[4 + x], d = tmp[8 + x] - tmp[12 + x];
      out[x] = a + b;
      out[4 + x] = a - b;
      out[8 + x] = c - d;
      out[12 + x] = c + d;
    }
  }

  // ---- chroma ----
  void code_chroma(const mb_ctx& c, scratch_t& sc) {
    const kernel_set& k = *pk;
    const chroma_pred_kernels_t* kt = k.chroma420_pred_kernels;
    mb_record& r = *c.r;
    // Both planes share one mode, so their neighbours are gathered first and each mode is judged
    // on the sum of the two SATDs.
    uint8_t tops[2][40], lefts[2][40];
    const bool at = c.top, al = c.left, atl = c.topleft;
    for (int pl = 0; pl < 2; ++pl) {
      const uint8_t* base = rec[1 + pl].data() + size_t(c.mby * 8) * cstride + c.mbx * 8;
      uint8_t* top = tops[pl] + 8;
      uint8_t* left = lefts[pl] + 8;
      if (at)
        std::memcpy(top, base - cstride, 8);
      else
        std::memset(top, 128, 8);
      std::memset(top + 8, top[7], 16);
      for (int i = 0; i < 8; ++i) left[i] = al ? base[size_t(i) * cstride - 1] : 128;
      top[-1] = left[-1] = atl ? base[-cstride - 1] : 128;
    }
    int best = -1;
    int64_t best_cost = 0;
    for (int m = 0; m < 4; ++m) {
      // Chroma numbers its modes differently from luma: 0 DC, 1 horizontal, 2 vertical, 3 plane.
      if ((m == 1 && !al) || (m == 2 && !at) || (m == 3 && !(at && al && atl))) continue;
      int64_t cst = lambda * (m == 0 ? 1 : 3);
      for (int pl = 0; pl < 2; ++pl) {
        const uint8_t* top = tops[pl] + 8;
        const uint8_t* left = lefts[pl] + 8;
        if (m == 0) {
          uint8_t dc[4];
          chroma_dc_values(top, left, at, al, dc);
          kt->dc(sc.cpred[pl], dc, dc + 2);
        } else {
          kt->mode[m](sc.cpred[pl], top, left);
        }
        const size_t off = size_t(c.mby * 8) * cstride + c.mbx * 8;
        cst += satd(src[1 + pl].data() + off, cstride, sc.cpred[pl], 8, 8);
      }
      if (best < 0 || cst < best_cost) {
        best = m;
        best_cost = cst;
        std::memcpy(sc.cpred_best, sc.cpred, sizeof sc.cpred);
      }
    }
    r.chroma_mode = int8_t(best);
    const transform_kernels& t = *tk;
    bool any_dc = false, any_ac = false;
    for (int pl = 0; pl < 2; ++pl) {
      const int q6 = qp_c[pl] / 6, r6 = qp_c[pl] % 6;
      const size_t off = size_t(c.mby * 8) * cstride + c.mbx * 8;
      int16_t* coef = sc.coef_c[pl];
      t.residual4x4(src[1 + pl].data() + off, cstride, sc.cpred_best[pl], 8, 2, 2, coef);
      t.fwd4x4(4, coef);
      const int c0 = coef[0], c1 = coef[16], c2 = coef[32], c3 = coef[48];
      // 2x2 Hadamard of the four block DCs. It adds one bit, which is why the shift below is 16 +
      // q6 rather than the 15 + q6 of the AC levels.
      const int f[4] = {c0 + c1 + c2 + c3, c0 - c1 + c2 - c3, c0 + c1 - c2 - c3, c0 - c1 - c2 + c3};
      const int shift = 16 + q6;
      const int64_t offset = (int64_t(1) << shift) / 3;
      for (int i = 0; i < 4; ++i) {
        r.chroma_dc[pl][i] = quant_value(f[i], mf4[r6][0], shift, offset);
        any_dc |= r.chroma_dc[pl][i] != 0;
      }
      for (int b = 0; b < 4; ++b) {
        const int nz = quant_block4(coef + 16 * b, r.chroma_ac[pl][b], qp_c[pl], 1);
        r.nz_c[pl][b] = uint8_t(nz);
        any_ac |= nz != 0;
      }
    }
    // A second loop over the planes, because any_ac must be final for both before either is
    // rebuilt: the coded block pattern has one chroma state for the two planes.
    for (int pl = 0; pl < 2; ++pl) {
      const int q6 = qp_c[pl] / 6, r6 = qp_c[pl] % 6;
      int16_t* coef = sc.coef_c[pl];
      const int* l = nullptr;
      int lv[4];
      for (int i = 0; i < 4; ++i) lv[i] = r.chroma_dc[pl][i];
      l = lv;
      const int ls = 16 * v4[r6][0];
      int g[4];
      // Same scheme as for the luma DC: levels are cut by an eighth until the dequantised values
      // fit 16 bits, in the record as well as in lv.
      for (bool fits = false; !fits;) {
        g[0] = l[0] + l[1] + l[2] + l[3];
        g[1] = l[0] - l[1] + l[2] - l[3];
        g[2] = l[0] + l[1] - l[2] - l[3];
        g[3] = l[0] - l[1] - l[2] + l[3];
        fits = true;
        for (int b = 0; b < 4; ++b) {
          // For a chroma QP of 24, ls is 160 and q6 is 4, so g = 3 gives (480 << 4) >> 5 = 240.
          const int64_t d = ((int64_t(g[b]) * ls) << q6) >> 5;
          fits &= d >= -32768 && d <= 32767;
        }
        if (!fits)
          for (int i = 0; i < 4; ++i) {
            lv[i] = lv[i] * 7 / 8;
            r.chroma_dc[pl][i] = int16_t(lv[i]);
          }
      }
      for (int b = 0; b < 4; ++b) {
        coef[16 * b] = int16_t(((g[b] * ls) << q6) >> 5);
        if (!any_ac) {
          std::memset(coef + 16 * b + 1, 0, 15 * sizeof(int16_t));
          r.nz_c[pl][b] = 0;
        }
      }
      t.inv4x4(4, coef);
      const size_t off = size_t(c.mby * 8) * cstride + c.mbx * 8;
      t.recon4x4(sc.cpred_best[pl], 8, coef, rec[1 + pl].data() + off, cstride, 2, 2);
    }
    // AC in one block of either plane raises the state to 2, and write_mb then sends the AC lists
    // of both planes, empty ones included.
    r.cbp = uint8_t((r.cbp & 15) | ((any_ac ? 2 : any_dc ? 1 : 0) << 4));
  }

  // H.264 8.3.4.1-3: DC of each 4x4 chroma block from the available neighbours.
  static void chroma_dc_values(const uint8_t* top, const uint8_t* left, bool at, bool al, uint8_t dc[4]) {
    auto sum = [](const uint8_t* p) { return p[0] + p[1] + p[2] + p[3]; };
    for (int b = 0; b < 4; ++b) {
      const int x = (b & 1) * 4, y = (b >> 1) * 4;
      const int st = sum(top + x), sl = sum(left + y);
      int v;
      // Blocks on the diagonal average both sides; the upper-right block prefers the row above and
      // the lower-left one the left column. With 100 above and 50 to the left, the four values are
      // 75, 100, 50 and 75.
      if ((x == 0 && y == 0) || (x > 0 && y > 0)) {
        v = at && al ? (st + sl + 4) >> 3 : al ? (sl + 2) >> 2 : at ? (st + 2) >> 2 : 128;
      } else if (x > 0) {
        v = at ? (st + 2) >> 2 : al ? (sl + 2) >> 2 : 128;
      } else {
        v = al ? (sl + 2) >> 2 : at ? (st + 2) >> 2 : 128;
      }
      dc[b] = uint8_t(v);
    }
  }

  // ---- one macroblock: decide, code, reconstruct ----
  void code_mb(int addr, scratch_t& sc) {
    mb_ctx c = make_ctx(addr);
    mb_record& r = *c.r;
    // Clearing the record removes the previous picture's levels and counts, but the slice number
    // is assigned only in init and has to survive.
    const int16_t slice = r.slice;
    r = mb_record{};
    r.slice = slice;
    r.qp = uint8_t(p.qp);
    std::memset(r.modes, 2, sizeof r.modes);
    code_chroma(c, sc);  // chroma first: independent of the luma decision
    int64_t cost16 = -1, cost4 = -1, cost8 = -1;
    int mode16 = 2;
    // A copy outside the scratch memory, as the trials below overwrite sc.pred_best.
    uint8_t pred16[256];
    if (p.intra_sizes & intra_size_16x16) {
      cost16 = decide16(c, sc, mode16);
      std::memcpy(pred16, sc.pred_best, 256);
    }
    int last = -1;  // the kind whose reconstruction the picture holds
    // The 8x8 result is kept aside while 4x4 is tried, so that it need not be coded twice.
    struct luma_result {
      uint8_t rec[256];
      int8_t modes[16], pred_modes[16];
      uint8_t nz[16];
      int16_t luma[16][16];
      uint8_t cbp;
    } keep;
    uint8_t* const mb_rec = rec[0].data() + size_t(c.mby * 16) * stride + c.mbx * 16;
    // 8x8 runs before 4x4, and both write to rec and to the record, so afterwards these hold the
    // last trial. The backup is made only when a 4x4 trial follows.
    if (p.intra_sizes & intra_size_8x8) {
      cost8 = code_nxn(c, 8, sc);
      last = kind_i8;
      if (p.intra_sizes & intra_size_4x4) {
        for (int y = 0; y < 16; ++y) std::memcpy(keep.rec + 16 * y, mb_rec + size_t(y) * stride, 16);
        std::memcpy(keep.modes, r.modes, 16);
        std::memcpy(keep.pred_modes, r.pred_modes, 16);
        std::memcpy(keep.nz, r.nz, 16);
        std::memcpy(keep.luma, r.luma, sizeof keep.luma);
        keep.cbp = r.cbp & 15;
      }
    }
    if (p.intra_sizes & intra_size_4x4) {
      cost4 = code_nxn(c, 4, sc);
      last = kind_i4;
    }
    int kind = -1;
    int64_t best = -1;
    auto consider = [&](int k, int64_t cst) {
      // A cost of -1 marks a size that was not tried. On equal cost the earlier candidate stays,
      // in the order 16x16, 4x4, 8x8.
      if (cst >= 0 && (best < 0 || cst < best)) {
        best = cst;
        kind = k;
      }
    };
    consider(kind_i16, cost16);
    consider(kind_i4, cost4);
    consider(kind_i8, cost8);
    // 16x16 was only estimated, so it is coded now. If the last trial won, rec and the record are
    // already right and neither branch runs.
    if (kind == kind_i16) {
      code16(c, pred16, sc);
      r.i16_mode = int8_t(mode16);
    } else if (kind == kind_i8 && last != kind_i8) {
      for (int y = 0; y < 16; ++y) std::memcpy(mb_rec + size_t(y) * stride, keep.rec + 16 * y, 16);
      std::memcpy(r.modes, keep.modes, 16);
      std::memcpy(r.pred_modes, keep.pred_modes, 16);
      std::memcpy(r.nz, keep.nz, 16);
      std::memcpy(r.luma, keep.luma, sizeof keep.luma);
      r.cbp = uint8_t((r.cbp & 0x30) | keep.cbp);
    }
    r.kind = int8_t(kind);
    r.transform8 = kind == kind_i8;
  }

  // ---- CAVLC macroblock layer ----
  int luma_nc(const mb_record& r, const mb_ctx& c, int bx, int by) const {
    // -1 marks an unavailable neighbour for cavlc_nc. Across the border the left macroblock
    // supplies its last column and the upper one its bottom row.
    int na = -1, nb = -1;
    if (bx > 0)
      na = r.nz[by * 4 + bx - 1];
    else if (c.left)
      na = c.rl->nz[by * 4 + 3];
    if (by > 0)
      nb = r.nz[(by - 1) * 4 + bx];
    else if (c.top)
      nb = c.rt->nz[12 + bx];
    return cavlc_nc(na, nb);
  }
  // As luma_nc, on the 2x2 blocks of one chroma plane: the left macroblock supplies column 1, the
  // upper one row 1.
  int chroma_nc(const mb_record& r, const mb_ctx& c, int pl, int bx, int by) const {
    int na = -1, nb = -1;
    if (bx > 0)
      na = r.nz_c[pl][by * 2];
    else if (c.left)
      na = c.rl->nz_c[pl][by * 2 + 1];
    if (by > 0)
      nb = r.nz_c[pl][bx];
    else if (c.top)
      nb = c.rt->nz_c[pl][2 + bx];
    return cavlc_nc(na, nb);
  }

  void write_mb(bit_writer* w, int addr) {
    // Emits the fields in syntax order from finished records. Neighbours are read only within the
    // slice, so a slice can be written without waiting for another.
    mb_ctx c = make_ctx(addr);
    const mb_record& r = *c.r;
    const int cbp_c = r.cbp >> 4, cbp_l = r.cbp & 15;
    if (r.kind == kind_i16) {
      // The 16x16 type packs mode, chroma state and luma AC flag into one number: mode 2 with
      // chroma DC only and luma AC gives 1 + 2 + 4 + 12 = 19.
      bs_put_ue(uint32_t(1 + r.i16_mode + 4 * cbp_c + (cbp_l ? 12 : 0)), w);
    } else {
      bs_put_ue(0, w);
      if (p.transform_8x8) bs_put_bits(1, w, r.kind == kind_i8);
      const int n = r.kind == kind_i8 ? 4 : 16;
      for (int b = 0; b < n; ++b) {
        const int blk = r.kind == kind_i8 ? 4 * b : b;
        const int pos = blk_y[blk] * 4 + blk_x[blk];
        const int m = r.modes[pos], pm = r.pred_modes[pos];
        if (m == pm) {  // prev_intra_pred_mode_flag
          bs_put_bits(1, w, 1);
        } else {
          // Four bits in one go: a zero flag and a three-bit mode. Since m differs from pm, modes
          // above pm move down by one and 0..8 fits in 0..7. With pm = 2, mode 5 is sent as 4 and
          // mode 1 as 1.
          bs_put_bits(4, w, uint32_t(m < pm ? m : m - 1));
        }
      }
    }
    bs_put_ue(uint32_t(r.chroma_mode), w);
    // For 16x16 the pattern is already part of the macroblock type, so it is not repeated.
    if (r.kind != kind_i16) bs_put_ue(uint32_t(cavlc_cbp_code(r.cbp, 0)), w);
    if (r.cbp || r.kind == kind_i16) bs_put_se(0, w);  // mb_qp_delta: one QP per picture
    if (r.kind == kind_i16) {
      // The DC list is sent even when empty, with the context of block 0. The counts in nz cover
      // AC only.
      cavlc_write_block(w, r.luma_dc, 16, luma_nc(r, c, 0, 0));
      if (cbp_l)
        for (int blk = 0; blk < 16; ++blk)
          cavlc_write_block(w, r.luma[blk], 15, luma_nc(r, c, blk_x[blk], blk_y[blk]));
    } else {
      for (int blk = 0; blk < 16; ++blk)
        if (cbp_l & (1 << (blk >> 2)))
          cavlc_write_block(w, r.luma[blk], 16, luma_nc(r, c, blk_x[blk], blk_y[blk]));
    }
    if (cbp_c) {
      // A context of -1 stands for the chroma DC table, which doesn't depend on neighbours.
      for (int pl = 0; pl < 2; ++pl) cavlc_write_block(w, r.chroma_dc[pl], 4, -1);
    }
    if (cbp_c == 2) {
      for (int pl = 0; pl < 2; ++pl)
        for (int b = 0; b < 4; ++b)
          cavlc_write_block(w, r.chroma_ac[pl][b], 15, chroma_nc(r, c, pl, b & 1, b >> 1));
    }
  }

  // ---- deblocking post-pass (raster order, as the decoder filters) ----
  void copy_out(int mbx, int mby) {
    for (int y = 0; y < 16; ++y) {
      const size_t o = size_t(mby * 16 + y) * stride + mbx * 16;
      std::memcpy(out[0].data() + o, rec[0].data() + o, 16);
    }
    for (int c = 1; c < 3; ++c)
      for (int y = 0; y < 8; ++y) {
        const size_t o = size_t(mby * 8 + y) * cstride + mbx * 8;
        std::memcpy(out[c].data() + o, rec[c].data() + o, 8);
      }
  }

  // Filters the edges of one macroblock (left and top macroblock edges, then the inner ones) in
  // the output planes, after its left and upper neighbours.
  void deblock_mb(int addr, const deblock_edge_kernels& k) {
    {
      const int mbx = addr % mbw, mby = addr / mbw;
      const mb_record& q = mbs[addr];
      // Mode 0 filters across slice borders, mode 2 leaves them alone. Picture borders are skipped
      // in both.
      const bool left = mbx > 0 && (p.deblock_mode != 2 || mbs[addr - 1].slice == q.slice);
      const bool top = mby > 0 && (p.deblock_mode != 2 || mbs[addr - mbw].slice == q.slice);
      // Vertical edges are finished before horizontal ones, luma and chroma alike; the second pass
      // works on samples the first has changed, so swapping them would give a different picture
      // from the decoder's.
      for (int dir = 0; dir < 2; ++dir) {
        const mb_record* nb =
            dir == 0 ? (left ? &mbs[addr - 1] : nullptr) : (top ? &mbs[addr - mbw] : nullptr);
        // Luma.
        uint8_t* base = out[0].data() + size_t(mby * 16) * stride + mbx * 16;
        const int step = dir == 0 ? 1 : stride, line = dir == 0 ? stride : 1;
        for (int e = 0; e < 4; ++e) {
          if (e == 0 && !nb) continue;
          // With the 8x8 transform there is no block border at columns or rows 4 and 12.
          if (e & 1 && q.transform8) continue;
          const int qpp = e == 0 ? nb->qp : q.qp;
          const int qpav = (qpp + q.qp + 1) >> 1;
          // The parameters hold half the offset, as the slice header does, hence the doubling. The
          // clamp keeps the table index in 0..51.
          const int ia = std::clamp(qpav + 2 * p.alpha_offset, 0, 51),
                    ib = std::clamp(qpav + 2 * p.beta_offset, 0, 51);
          const int alpha = deblock_alpha_table[ia], beta = deblock_beta_table[ib];
          uint8_t* edge = base + (dir == 0 ? 4 * e : 4 * e * stride);
          // In an intra picture macroblock edges get the strongest filter, and inner edges
          // strength 3, whose clipping values are column 2 of the tc0 table.
          if (e == 0) {
            k.luma_strong(edge, step, line, alpha, beta);
          } else {
            const int8_t tc0 = int8_t(deblock_tc0_table[ia][2]);
            const int8_t tcs[4] = {tc0, tc0, tc0, tc0};
            k.luma_normal(edge, step, line, alpha, beta, tcs);
          }
        }
        // Chroma: edges 0 and 4 (luma edges 0 and 8).
        for (int pl = 1; pl < 3; ++pl) {
          uint8_t* cb = out[pl].data() + size_t(mby * 8) * cstride + mbx * 8;
          const int cstep = dir == 0 ? 1 : cstride, cline = dir == 0 ? cstride : 1;
          for (int e = 0; e < 2; ++e) {
            if (e == 0 && !nb) continue;
            const int off = chroma_offset[pl - 1];
            const int qpq = chroma_qp_table[std::clamp(q.qp + off, 0, 51)];
            // Both QPs are mapped to chroma before averaging; the mapping isn't linear, so
            // averaging first could give another result.
            const int qpp = e == 0 ? chroma_qp_table[std::clamp(nb->qp + off, 0, 51)] : qpq;
            const int qpav = (qpp + qpq + 1) >> 1;
            const int ia = std::clamp(qpav + 2 * p.alpha_offset, 0, 51),
                      ib = std::clamp(qpav + 2 * p.beta_offset, 0, 51);
            const int alpha = deblock_alpha_table[ia], beta = deblock_beta_table[ib];
            uint8_t* edge = cb + (dir == 0 ? 4 * e : 4 * e * cstride);
            if (e == 0) {
              k.chroma_strong(edge, cstep, cline, alpha, beta);
            } else {
              const int8_t tc0 = int8_t(deblock_tc0_table[ia][2]);
              const int8_t tcs[4] = {tc0, tc0, tc0, tc0};
              k.chroma_normal(edge, cstep, cline, alpha, beta, tcs);
            }
          }
        }
      }
    }
  }

  // Worst case of one macroblock: 384 levels of at most 45 bits plus its header.
  static constexpr size_t mb_bytes_max = 3200;

  // Makes room for `need` more bytes, keeping what the writer holds (and its pending bits).
  static void ensure_room(bit_writer* w, size_t need) {
    const size_t used = size_t(w->wp - w->start);
    if (w->capacity >= used + need + 8) return;
    bit_writer bigger{};
    bs_create(&bigger, std::max(w->capacity * 2, used + need + 65536));
    std::memcpy(bigger.start, w->start, used);
    bigger.wp = bigger.start + used;
    // Bits not yet flushed live in acc and free_bits, not in the buffer, and must move along or
    // the stream would lose them. The old buffer is released only after the copy.
    bigger.acc = w->acc;
    bigger.free_bits = w->free_bits;
    bs_free(w);
    *w = bigger;
  }

  // ---- picture ----
  void code_rows() {
    for (int y = 0; y < mbh; ++y) row_done[y].done.store(0);
    // The vector kernels when the processor level allows SSE2.
    const deblock_edge_kernels& k = *pk->deblock_kernels;
    auto worker = [&](int first_row, int step) {
      // level_limit is thread-local, so it has to be set inside the worker: a new thread would
      // otherwise start with 2063 whatever the profile.
      level_limit = p.profile_idc == 100 ? 16383 : 2063;
      scratch_t sc;
      for (int y = first_row; y < mbh; y += step) {
        for (int x = 0; x < mbw; ++x) {
          if (y > 0) {
            // Prediction and deblocking reach one macroblock up and to the right, so x + 1 must be
            // finished above, meaning a count of x + 2. In the last column there is no such
            // neighbour and the cap makes the full row enough.
            const int need = std::min(x + 2, mbw);
            std::atomic<int>& above = row_done[y - 1].done;
            for (int v = above.load(std::memory_order_acquire); v < need;
                 v = above.load(std::memory_order_acquire))
              above.wait(v, std::memory_order_acquire);
          }
          code_mb(y * mbw + x, sc);
          // Deblocking in the same wavefront: the macroblock's reconstruction goes to the output
          // planes and is filtered there once its left, upper and upper-right neighbours are.
          // Prediction keeps reading the unfiltered reconstruction.
          copy_out(x, y);
          if (p.deblock_mode != 1) deblock_mb(y * mbw + x, k);
          // Stored only after coding and deblocking. The release pairs with the acquire in the row
          // below, which makes the records and samples written so far visible there.
          row_done[y].done.store(x + 1, std::memory_order_release);
          row_done[y].done.notify_all();
        }
      }
    };
    const int n = std::min(p.threads, mbh);
    if (n <= 1) {
      worker(0, 1);
      return;
    }
    std::vector<std::thread> pool;
    // Thread t takes rows t, t + n, t + 2n and so on, with the calling thread as number 0.
    // Adjacent rows thus run on different threads and follow each other diagonally.
    for (int t = 1; t < n; ++t) pool.emplace_back(worker, t, n);
    worker(0, n);
    for (auto& th : pool) th.join();
  }

  std::vector<uint8_t> write_slices(bool with_headers) {
    bs_reset(&outw);
    avc_nal_header nh{};
    nh.annexb = 1;
    nh.nal_ref_idc = 3;
    if (with_headers) {
      sps_write(&rbsp, &hd.sps);
      nh.nal_unit_type = 7;
      nal_wrap(&rbsp, &outw, nh);
      pps_write(&rbsp, &hd.pps);
      nh.nal_unit_type = 8;
      nal_wrap(&rbsp, &outw, nh);
    }
    const avc_engine_settings es{};
    auto write_slice = [&](int s) {
      bit_writer* w = &slice_w[size_t(s)];
      bs_reset(w);
      avc_slice_header sh{};
      sh.first_mb = slice_first[s];
      sh.slice_type = 2;
      sh.idr_pic_id = idr_id;
      sh.slice_qp = p.qp;
      sh.disable_deblocking_filter_idc = p.deblock_mode;
      sh.alpha_offset = p.alpha_offset;
      sh.beta_offset = p.beta_offset;
      slice_header_write(w, &sh, 5, 3, &hd, &es);
      for (int m = slice_first[s]; m < slice_first[s + 1]; ++m) {
        // Done before each macroblock because write_mb itself doesn't check for space.
        ensure_room(w, mb_bytes_max);
        write_mb(w, m);
      }
      bs_write_trailing_bits(w, 0);
    };
    // Slices are independent: with several threads each writes its own slices.
    const int n = std::min(p.threads, p.slices);
    if (n > 1) {
      std::vector<std::thread> pool;
      for (int t = 0; t < n; ++t)
        pool.emplace_back([&, t] {
          for (int s = t; s < p.slices; s += n) write_slice(s);
        });
      for (auto& th : pool) th.join();
    } else {
      for (int s = 0; s < p.slices; ++s) write_slice(s);
    }
    // Wrapping is done by one thread in slice order, since the NAL units share one output buffer
    // and must appear in ascending macroblock order.
    for (int s = 0; s < p.slices; ++s) {
      const bit_writer* w = &slice_w[size_t(s)];
      // Emulation prevention adds at most one byte in three, plus the start code and header.
      ensure_room(&outw, bs_bytes(w) * 3 / 2 + 64);
      nh.nal_unit_type = 5;
      nal_wrap(w, &outw, nh);
    }
    return std::vector<uint8_t>(outw.start, outw.start + bs_bytes(&outw));
  }
};

intra_coder::intra_coder() : d(new impl) {}
intra_coder::~intra_coder() = default;

const char* intra_coder::init(const intra_coder_params& p) { return d->init(p); }
const intra_coder_params& intra_coder::params() const { return d->p; }

// Uses writers of its own, so it leaves the picture buffers alone. It needs a successful init,
// which fills the headers, and gives the same units that encode puts first when with_headers is
// set.
std::vector<uint8_t> intra_coder::parameter_sets() const {
  bit_writer outw, rbsp;
  bs_create(&outw, 4096);
  bs_create(&rbsp, 2048);
  avc_nal_header nh{};
  nh.annexb = 1;
  nh.nal_ref_idc = 3;
  sps_write(&rbsp, &d->hd.sps);
  nh.nal_unit_type = 7;
  nal_wrap(&rbsp, &outw, nh);
  pps_write(&rbsp, &d->hd.pps);
  nh.nal_unit_type = 8;
  nal_wrap(&rbsp, &outw, nh);
  std::vector<uint8_t> res(outw.start, outw.start + bs_bytes(&outw));
  bs_free(&rbsp);
  bs_free(&outw);
  return res;
}

// Codes one picture as an IDR access unit. The input planes must cover the width and height given
// to init, with chroma at half size both ways; stats may be null.
std::vector<uint8_t> intra_coder::encode(const uint8_t* y, int ys, const uint8_t* u, const uint8_t* v, int cs,
                                         bool with_headers, intra_picture_stats* stats) {
  d->load(y, ys, u, v, cs);
  d->code_rows();
  std::vector<uint8_t> au = d->write_slices(with_headers);
  // Consecutive IDR pictures must differ in idr_pic_id, so it alternates between 0 and 1.
  d->idr_id ^= 1;
  if (stats) {
    *stats = intra_picture_stats{};
    stats->bytes = int64_t(au.size());
    for (const auto& r : d->mbs) {
      stats->mb_i16 += r.kind == kind_i16;
      stats->mb_i4 += r.kind == kind_i4;
      stats->mb_i8 += r.kind == kind_i8;
    }
    const uint8_t* planes[3] = {y, u, v};
    for (int c = 0; c < 3; ++c) {
      const int w = c ? d->p.width / 2 : d->p.width, h = c ? d->p.height / 2 : d->p.height;
      const int st = c ? d->cstride : d->stride, sst = c ? cs : ys;
      for (int r = 0; r < h; ++r)
        for (int x = 0; x < w; ++x) {
          // Compares the deblocked output with the caller's own planes over the visible area, so
          // padding doesn't count in the error.
          const int e = int(d->out[c][size_t(r) * st + x]) - planes[c][size_t(r) * sst + x];
          stats->ssd[c] += uint64_t(e * e);
        }
    }
  }
  return au;
}

// Replaces the vector's content with the last deblocked picture, cropped to the visible size and
// packed without gaps as Y, U, V: width * height * 3 / 2 bytes.
void intra_coder::reconstruction(std::vector<uint8_t>& i420) const {
  i420.clear();
  for (int c = 0; c < 3; ++c) {
    const int w = c ? d->p.width / 2 : d->p.width, h = c ? d->p.height / 2 : d->p.height;
    const int st = c ? d->cstride : d->stride;
    for (int r = 0; r < h; ++r)
      i420.insert(i420.end(), d->out[c].begin() + ptrdiff_t(r) * st,
                  d->out[c].begin() + ptrdiff_t(r) * st + w);
  }
}

}  // namespace avc
