// The row job's macroblock context and the pieces the macroblock coder's files share: intra
// decision and block pipelines (mb_coder.cpp), motion-vector prediction (mv_pred.cpp), motion
// search and sub-sample refinement (motion_search.cpp), inter prediction (inter_pred.cpp) and
// the inter candidates with the rate-distortion comparison (inter_code.cpp).
#pragma once

#include <algorithm>
#include <cstdlib>
#include <cstddef>
#include <cstdint>

#include "avc_kernels/kernels.h"
#include "avc_mb/transform.h"
#include "avc_mbcode/mb.h"

namespace avc {

constexpr int64_t no_cost = 0xFFFFFFF;
// Column and row (in 4x4 blocks) of each 4x4 luma block in the standard's block order.
constexpr int blk_x[16] = {0, 1, 0, 1, 2, 3, 2, 3, 0, 1, 0, 1, 2, 3, 2, 3};
constexpr int blk_y[16] = {0, 0, 1, 1, 0, 0, 1, 1, 2, 2, 3, 3, 2, 2, 3, 3};

// The next block of a macroblock's coefficient stream, as both entropy writers read it: `total`
// non-zero levels from scan position `from` of an n-level block.
inline void read_block(const int16_t** in, int16_t* out, int from, int n, int total) {
  std::fill(out, out + n, int16_t(0));
  for (int k = from, seen = 0; seen < total && k < n; ++k) {
    const int16_t v = *(*in)++;
    out[k] = v;
    seen += v != 0;
  }
}
// Picture flags (a top field that is not a reference) under which film-grain optimisation
// leaves bi-prediction, skip and direct as they are.
constexpr int fgo_exempt_flags = 0x2;

// Partition shapes in 8x8 units by partition kind (16x16, 16x8, 8x16, 8x8).
constexpr int part_w8[4] = {2, 2, 1, 1}, part_h8[4] = {2, 1, 2, 1}, part_count[4] = {1, 2, 2, 4};
// Top-left quadrant of partition i of a kind.
inline int part_quadrant(int kind, int i) { return kind == 1 ? 2 * i : i; }

// Motion of an inter candidate: per list and 8x8 quadrant the entry and its predictor.
struct inter_motion {
  avc_motion_entry m[2][4];
  int16_t pred[2][4][2];
  int partition_kind;
};

// Chroma samples of a macroblock a plane (8 a row; 4:2:0 uses the first 8 rows, 4:2:2 all 16).
constexpr int chroma_mb_max = 128;

struct chroma_cand {
  int mode;
  int cbp;               // 0, 1 or 2
  int16_t dc[2][8];      // coding order: 4 (4:2:0) or 8 (4:2:2) a plane
  int16_t ac[2][8][16];  // scan order, AC from index 1
  alignas(16) uint8_t rec[2][chroma_mb_max];
};

// What one luma candidate leaves: its reconstruction, modes and levels, and for inter
// candidates their motion and chroma.
struct luma_cand {
  uint32_t kind;  // candidate code: kind bits and mbk_t8x8
  int i16_mode;
  uint8_t cbp;                       // luma bits only
  int8_t modes[16], pred_modes[16];  // raster 4x4
  uint32_t block_mask;               // bit 15 - (x + 4y): 4x4 block (x, y) has levels
  int16_t dc[16];                    // intra 16x16 DC levels, scan order
  int dc_coded;
  int16_t levels[16][16];  // raster 4x4 block x + 4y: scan order (AC from index 1 for 16x16)
  int16_t levels8[4][64];  // 8x8 quadrant: CAVLC interleaved lists (list i at 16 i)
  alignas(16) uint8_t rec[256];
  inter_motion im;
  chroma_cand ch;
  // Of its last comparison: the luma distortion and, with estimated bits, the luma's bits.
  int64_t dist_luma, bits_luma;
};

// A record without luma levels: no intra 16x16 mode, no coded block, every 4x4 mode DC (as
// inter macroblocks and their reconstructions from the prediction alone have them).
inline void clear_luma_levels(luma_cand& lc) {
  lc.i16_mode = 0;
  lc.cbp = 0;
  lc.block_mask = 0;
  lc.dc_coded = 0;
  for (int i = 0; i < 16; ++i) lc.modes[i] = lc.pred_modes[i] = 2;
}

struct deep_buffers;

struct avc_mb_context {
  const avc_mb_config* cfg;
  const kernel_set* pk;
  const transform_kernels* tk;
  avc_mb_slice slice;
  const avc_mb_picture* pic;
  int inter_slice, b_slice;
  int field;  // the picture is a field: field scans, field macroblocks
  int crows;  // chroma rows of a macroblock: 8 (4:2:0) or 16 (4:2:2)
  uint32_t candidate_flags;
  int use_satd, use_satd_chroma, rdo_full, fast_intra;
  int fast_inter, fast_subblock, fast_multiref;
  int pair_trial;  // a frame/field trial decision of mb_pair_trial is running
  int subpel_mode, subblock_mode;
  int num_ref[2];  // active references of each list
  const dist_kernels* dist;
  // QP step.
  int qp;
  int lambda, lambda_satd, lambda_me;
  int me_thresh[3], sub_thresh[3];  // 16x16, 16x8 / 8x16, 8x8
  int skip_thresh;
  int qp_c[2];
  int level_limit;
  quant4x4_params q_luma, q_chroma[2];
  quant8x8_params q_luma8;
  // Current macroblock.
  int mb_addr, mbx, mby;
  avc_mb_info* cur;
  bool avail_a, avail_b, avail_c, avail_d;  // for intra prediction (slice and constrained intra)
  // The left samples of rows 8 to 15 (chroma: the lower half); they differ from avail_a's only
  // for a field macroblock beside a frame pair under constrained intra prediction.
  bool avail_a_lo;
  // The sample above-left is there but left out (avc_mb_slice::hide_corner).
  bool corner_hidden;
  const avc_mb_info *mb_a, *mb_b;  // left and top records when available (entropy)
  // Neighbours C and D when available, and the quadrant row of D whose motion the vector
  // prediction reads (0 for a frame bottom macroblock beside a field pair).
  const avc_mb_info *mb_c, *mb_d;
  int d_row;
  // Macroblock-adaptive pairs: the coding of the current pair and its inferred coding.
  int pair_field, pair_inferred;
  bool no_skip;  // the macroblock may not be skipped
  alignas(16) uint8_t src_y[256];
  alignas(16) uint8_t src_c[2][chroma_mb_max];
  // Working buffers.
  alignas(16) uint8_t pred[256];
  alignas(16) uint8_t pred_best[256];
  alignas(16) int16_t coef[256];
  alignas(16) int16_t coef_c[2][chroma_mb_max];
  uint8_t nb_top[72], nb_left[40];
  // Decision: two candidate records, the best one and the one being coded next.
  luma_cand cand[2];
  int best;  // index of the best record, -1 none
  int64_t best_cost, best_bits, best_dist;
  chroma_cand chroma;  // intra chroma
  // Inter decision.
  int64_t best_inter_satd;
  int64_t nbr_cost;
  int win_min[2], win_max[2];            // vector window (full samples), x and y
  avc_motion_entry part_motion[2][4];    // partitions decided so far in this macroblock
  avc_motion_entry direct_motion[2][4];  // P_Skip or spatial direct motion
  // Start vectors (full samples) per list and reference slot (references 3 and above share
  // slot 3).
  int16_t search_cand[2][4][8][2];
  int search_cand_count[2][4];
  int subpart_ready;  // the partition searches' start vectors are set
  // Least 16x16 search SAD per list, and per 8x8 quadrant, 8x16 half and 16x8 half the least
  // SAD with its reference.
  int64_t list_best16[2];
  int32_t sub_best[2][8];
  int8_t sub_ref[2][8];
  // Best vector per list of the partition being searched: integer search, then refinement.
  avc_motion_entry list_best[2];
  int64_t list_total[2];  // SAD + vector cost of the integer search
  int64_t list_sad[2];
  int64_t list_dist[2], list_mvcost[2];  // after refinement
  int16_t list_pred[2][2];               // predictor of the chosen reference
  // Half-sample planes of each list's last 16x16 refinement (an 18 x 16 window one sample left
  // of the macroblock), with the whole-sample vector and reference they were built for (-1:
  // none); the smaller partitions of the macroblock reuse them. Local planes serve the others.
  alignas(16) uint8_t halfpel_planes[2][22 * halfpel_row];
  alignas(16) uint8_t halfpel_local[22 * halfpel_row];
  alignas(16) uint8_t halfpel_scratch[2048];
  int16_t halfpel_planes_mv[2][2];
  int8_t halfpel_planes_ref[2];
  // Luma predictions: 0 final, 1 list 0, 2 list 1, 3 bi-predicted.
  alignas(16) uint8_t pred_buf[4][256];
  alignas(16) uint8_t interp_tmp[256];
  alignas(16) uint8_t chroma_search[2][chroma_mb_max];  // chroma of the candidate the search measures
  // Row-job estimate of the CAVLC state for exact counts.
  int est_skip_run;
  int est_prev_qp;
  // Row-job view of the CABAC state: context states advanced by each committed macroblock,
  // and the working copy one candidate's estimate runs on.
  avc_entropy_ctx est_cabac, est_work;
  // The view after the row's second macroblock, for the row below.
  int snap_skip_run, snap_prev_qp;
  avc_entropy_ctx snap_cabac;
  // Scratch for exact bit counts.
  bit_writer scratch;
  avc_mb_info scratch_info;
  int16_t scratch_coeff[mb_coeff_max];
  deep_buffers* deep;  // the 16-bit path's (null on the 8-bit path)
};

// Distortion (by the kernels k: SAD, SATD or SSD) of a macroblock's chroma plane, 8 a row.
inline int64_t chroma_dist(const avc_mb_context* c, const dist_kernels& k, const uint8_t* a,
                           const uint8_t* b) {
  const int64_t d = k.packed[1](a, b);
  return c->crows == 16 ? d + k.packed[1](a + 64, b + 64) : d;
}

// Search cost raised by the film-grain strength (B skip, direct and bi-predicted candidates).
// A direct cost below 0 (its bonus) stays as it is: scaling it would make direct cheaper.
inline int64_t fgo_raise(const avc_mb_context* c, int64_t cost) {
  const int s = c->cfg->fgo_strength;
  if (s <= 0 || !c->b_slice || c->pic->flags == fgo_exempt_flags || cost <= 0 || cost >= no_cost) return cost;
  return cost + cost * s / 512;
}

// ---- intra neighbours (mb_coder.cpp, mb_coder16.cpp) ----

inline int blk_idx(int bx, int by) { return (by >> 1) * 8 + (bx >> 1) * 4 + (by & 1) * 2 + (bx & 1); }

// The reconstructed samples around the n x n luma block at (bx, by) of the current macroblock
// (plane: the unfiltered luma), with their availability; what is missing holds `mid`, the
// above-right copies the last sample above.
template <class S>
void fetch_luma(const avc_mb_context* c, const S* plane, int bx, int by, int n, S* top, S* left, bool& at,
                bool& al, bool& atl, bool& atr, S mid) {
  const int stride = c->pic->rec_stride[0];
  const S* base = plane + ptrdiff_t(c->mby * 16 + by) * stride + c->mbx * 16 + bx;
  // Positions relative to the macroblock.
  auto avail_rel = [&](int x, int y) -> bool {
    if (x < 0 && y < 0) return c->avail_d;
    if (y < 0) return x < 16 ? c->avail_b : c->avail_c;
    if (x < 0) return n == 16 ? c->avail_a && c->avail_a_lo : y < 8 ? c->avail_a : c->avail_a_lo;
    if (x >= 16) return false;
    if (n == 4) return blk_idx(x >> 2, y >> 2) < blk_idx(bx >> 2, by >> 2);
    return ((y >> 3) * 2 + (x >> 3)) < ((by >> 3) * 2 + (bx >> 3));
  };
  at = avail_rel(bx, by - 1);
  al = avail_rel(bx - 1, by);
  atl = avail_rel(bx - 1, by - 1);
  atr = n < 16 && avail_rel(bx + n, by - 1);
  if (at) {
    std::copy(base - stride, base - stride + n, top);
    if (n < 16) {
      if (atr)
        std::copy(base - stride + n, base - stride + 2 * n, top + n);
      else
        std::fill(top + n, top + 2 * n, top[n - 1]);
    }
  } else {
    std::fill(top, top + 2 * n, mid);
  }
  for (int i = 0; i < n; ++i) left[i] = al ? base[ptrdiff_t(i) * stride - 1] : mid;
  top[-1] = left[-1] = atl ? base[-stride - 1] : mid;
}

// Intra 8x8 blocks are coded unless the two halves of the left column differ in availability:
// libavcodec then takes the above-left sample of the lower-left 8x8 block as available when the
// left pair's bottom macroblock is intra, where H.264 6.4.12.2 asks its top macroblock.
inline bool intra8x8_ok(const avc_mb_context* c) { return c->avail_a == c->avail_a_lo && !c->corner_hidden; }

// DC prediction with one side missing takes the other side twice; with neither, `mid`.
template <class S>
void dc_substitute(S* top, S* left, int n, bool at, bool al, S mid) {
  if (at && !al)
    std::copy(top, top + n, left);
  else if (al && !at)
    std::copy(left, left + n, top);
  else if (!at && !al) {
    std::fill(top, top + n, mid);
    std::fill(left, left + n, mid);
  }
}

// Whether intra 4x4 / 8x8 mode m can be used with these neighbours.
inline bool mode_ok_nxn(int m, bool at, bool al, bool atl) {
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

// Intra mode of a neighbouring 4x4 block for the most probable mode (-1: dcPredModePredictedFlag).
inline int neighbour_mode(const avc_mb_context* c, const luma_cand& lc, int bx, int by) {
  if (bx >= 0 && by >= 0) return lc.modes[by * 4 + bx];
  const avc_mb_info* n = bx < 0 ? c->mb_a : (c->avail_b ? c->mb_b : nullptr);
  if (!n) return -1;
  int y = by < 0 ? 3 : by;
  if (bx < 0) {
    // Beside a pair of the other coding the left block lies in either macroblock of that pair,
    // which constrained intra prediction may find inter.
    int ym;
    n = mb_left_row(c->cur, 4 * by, 16, &ym);
    if (!n || (c->cfg->constrained_intra && (n->mb_kind & mbk_any_inter))) return -1;
    y = ym >> 2;
  }
  if (!(n->mb_kind & mbk_i_nxn)) return 2;  // intra 16x16, PCM or (without constrained intra) inter
  const int x = bx < 0 ? 3 : bx;
  return n->intra_modes[y * 4 + x][0];
}

inline int predicted_mode(const avc_mb_context* c, const luma_cand& lc, int bx, int by) {
  const int a = neighbour_mode(c, lc, bx - 1, by), b = neighbour_mode(c, lc, bx, by - 1);
  if (a < 0 || b < 0) return 2;
  return std::min(a, b);
}

// The DC value of each 4x4 chroma block (H.264 8.3.4.1 to 8.3.4.3) for `rows` block rows:
// blocks in raster order of the two block columns (the kernels' order is the caller's). The left
// samples of the upper and the lower half of the rows may differ in availability (al, al_lo).
template <class S>
void chroma_dc_values(const S* top, const S* left, bool at, bool al_hi, bool al_lo, int rows, S mid, S* dc) {
  auto sum = [](const S* p) { return int(p[0]) + p[1] + p[2] + p[3]; };
  for (int b = 0; b < 2 * rows; ++b) {
    const int x = (b & 1) * 4, y = (b >> 1) * 4;
    const bool al = y < 2 * rows ? al_hi : al_lo;
    const int st = sum(top + x), sl = sum(left + y);
    int v;
    if ((x == 0 && y == 0) || (x > 0 && y > 0)) {
      v = at && al ? (st + sl + 4) >> 3 : al ? (sl + 2) >> 2 : at ? (st + 2) >> 2 : mid;
    } else if (x > 0) {
      v = at ? (st + 2) >> 2 : al ? (sl + 2) >> 2 : mid;
    } else {
      v = al ? (sl + 2) >> 2 : at ? (st + 2) >> 2 : mid;
    }
    dc[b] = S(v);
  }
}

// ---- level guards (both paths) ----

// Largest |level x step| whose dequantised 4x4 / 8x8 coefficient stays within what a decoder of
// the bit depth holds (16 bits at depth 8, 7 + depth bits above).
constexpr int64_t coef_limit4(int depth) { return 16 * ((int64_t(1) << (7 + depth)) - 1) + 7; }
constexpr int64_t coef_limit8(int depth) { return 64 * ((int64_t(1) << (7 + depth)) - 1) - 1; }

// Keeps a block's levels inside what CAVLC can carry and its dequantised coefficients inside
// what a decoder stores: levels in scan order from `first`, coefficients raster.
template <class C>
void guard4x4(const avc_mb_context* c, int16_t* levels, C* coef, const quant4x4_params* q, int row, int first,
              int64_t limit = coef_limit4(8)) {
  const int q6 = q->qp_div6;
  const int16_t* dq = q->dequant[row];
  // Most blocks are far inside both limits: one look at the largest level and step.
  int top = 0, top_dq = 0;
  for (int p = first; p < 16; ++p) top = std::max(top, std::abs(int(levels[p])));
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 4; ++x) top_dq = std::max(top_dq, std::abs(int(dq[x + 8 * y])));
  if (top <= c->level_limit && int64_t(top) * (int64_t(top_dq) << q6) <= limit) return;
  const uint8_t* scan = q->field_scan ? field_scan4x4 : zigzag_scan4x4;
  for (int p = first; p < 16; ++p) {
    const int l = levels[p];
    if (!l) continue;
    const int r = scan[p], x = r & 3, y = r >> 2;
    const int64_t step = int64_t(dq[x + 8 * y]) << q6;
    if (std::abs(l) <= c->level_limit && std::abs(l) * step <= limit) continue;
    const int lim = int(std::min<int64_t>(c->level_limit, step ? limit / step : c->level_limit));
    if (std::abs(l) <= lim) continue;
    const int v = l < 0 ? -lim : lim;
    levels[p] = int16_t(v);
    coef[r] = C((int64_t(v) * dq[x + 8 * y] * (int64_t(1) << q6) + 8) >> 4);
  }
}

template <class C>
void guard8x8(const avc_mb_context* c, int16_t* levels, C* coef, const quant8x8_params* q, int row,
              int64_t limit = coef_limit8(8)) {
  const int q6 = q->qp_div6;
  const int16_t* dq = q->dequant[row];
  int top = 0, top_dq = 0;
  for (int p = 0; p < 64; ++p) {
    top = std::max(top, std::abs(int(levels[p])));
    top_dq = std::max(top_dq, std::abs(int(dq[p])));
  }
  if (top <= c->level_limit && int64_t(top) * (int64_t(top_dq) << q6) <= limit) return;
  const uint8_t* scan = q->field_scan ? field_scan8x8 : zigzag_scan8x8;
  for (int p = 0; p < 64; ++p) {
    int16_t& l = levels[q->cabac ? p : (p % 4) * 16 + p / 4];
    if (!l) continue;
    const int r = scan[p];
    const int64_t step = int64_t(dq[r]) << q6;
    if (std::abs(l) <= c->level_limit && std::abs(l) * step <= limit) continue;
    const int lim = int(std::min<int64_t>(c->level_limit, step ? limit / step : c->level_limit));
    if (std::abs(l) <= lim) continue;
    const int v = l < 0 ? -lim : lim;
    l = int16_t(v);
    coef[r] = C((int64_t(v) * dq[r] * (int64_t(1) << q6) + 32) >> 6);
  }
}

// ---- shared helpers (mb_coder.cpp) ----
// Quantisation records of the context's QP at QP' = QP + off (the bit depth's offset) for the
// slice: luma 4x4 and 8x8, Cb and Cr 4x4 and, where chroma8 is given, 8x8 (4:4:4); sets the
// chroma QPs in qp_c. dc_cap caps the DC rows' QP' + 3 at 51.
void quant_records_set(avc_mb_context* c, int off, bool dc_cap, quant4x4_params& luma, quant8x8_params& luma8,
                       quant4x4_params (&chroma)[2], quant8x8_params* chroma8);
// Availability, neighbour records and kind word of macroblock mb_addr (no samples).
void prepare_neighbours(avc_mb_context* c, int mb_addr);
// Appends the non-zero-terminated levels from..n-1 of a block; returns the non-zero count.
int put_block(const int16_t* lv, int from, int n, int16_t** out);
// The levels of a plane coded like luma (luma, 4:4:4 Cb or Cr) in the writers' order: the counts
// of its DC block and its 4x4 blocks (at 4x + y), its coded bits.
void put_plane_levels(const luma_cand& lc, int cbp, uint8_t& dc_count, uint8_t* counts, uint32_t& coded,
                      int16_t** out);
// The luma levels of a macroblock in the writers' order, with counts and coded bits.
void put_luma_coefficients(avc_mb_info* mb, const luma_cand& lc, int16_t** out);
// The 16-bit path's buffers (mb_coder16.cpp), made with a context of a deep configuration.
struct deep_buffers;
deep_buffers* deep_buffers_create();
void deep_buffers_free(deep_buffers* d);
// The trial of mb_pair_choose: the pair's macroblocks with the fast settings in the coding f
// the source rows prefer, then, unless they are cheap, in the other coding, which is taken when
// it costs less for both. `cost` costs one macroblock in the coding the pair was given (`first`
// for the top one) and sets *plain when it codes no luma residual.
struct pair_trial {
  int64_t (*cost)(avc_mb_context* c, int mb_addr, bool first, bool* plain);
  bool sad;                // decide with SAD and estimated bits
  bool keep_entropy_view;  // undo the trial's commits in the row's CAVLC view
  bool keep_cabac_view;    // and in its CABAC view (a trial that codes in full moves it on)
};
int mb_pair_trial(avc_mb_context* c, int top_addr, int f, const pair_trial& t);
// The 16-bit path's trial cost: the macroblock coded in full, 16 x SSD at the 8-bit scale plus
// lambda x its CAVLC bits.
int64_t pair_coding_cost_16bit(avc_mb_context* c, int mb_addr, bool first, bool* plain);
void chroma_residual(avc_mb_context* c, chroma_cand& ch, uint8_t (*pred)[chroma_mb_max], int row);
// The chroma candidate without its AC levels: DC levels kept, reconstruction rebuilt from pred.
void chroma_drop_ac(avc_mb_context* c, chroma_cand& ch, const uint8_t (*pred)[chroma_mb_max], int row);
void fill_info(avc_mb_context* c, const luma_cand& lc, const chroma_cand& ch, avc_mb_info* mb);
// The chroma levels after the luma's (4:2:0 and 4:2:2, cbp from mb): the DC levels of both planes,
// then their AC blocks; nb blocks a plane.
void put_chroma_levels(avc_mb_info* mb, const int16_t* const dc[2], const int16_t (*const ac[2])[16], int nb,
                       int16_t** out);
// Where the 8-bit path keeps a candidate's chroma: in its record (for candidate_bits and
// finish_macroblock, mb_coder_tmpl.h).
struct chroma8 {
  avc_mb_context* c;
  const chroma_cand& chroma_of(const luma_cand& lc) const { return lc.ch; }
  const uint8_t* crec_of(const luma_cand& lc, int pl) const { return lc.ch.rec[pl]; }
  void put_chroma(avc_mb_info* mb, const luma_cand& lc, int16_t** out) const {
    const int16_t* const dc[2] = {lc.ch.dc[0], lc.ch.dc[1]};
    const int16_t(*const ac[2])[16] = {lc.ch.ac[0], lc.ch.ac[1]};
    put_chroma_levels(mb, dc, ac, c->crows / 2, out);
  }
};
// Inter luma with the 4x4 (t8 = false) or the 8x8 transform into a candidate record; returns
// how many luma levels are not zero.
int code_inter_luma(avc_mb_context* c, luma_cand& lc, const uint8_t* pred, bool t8);

// ---- rate-distortion comparison (inter_code.cpp) ----
// Bits of the working candidate as the entropy coder would write them (at least 1).
int64_t rd_candidate_bits(avc_mb_context* c, const luma_cand& lc);
// Judges record `work` with code `kind`; 1 when it became the best or div x cost / 32 is below
// the best cost.
int rd_compare(avc_mb_context* c, int work, uint32_t kind, int div);
inline int work_index(const avc_mb_context* c) { return c->best < 0 ? 0 : c->best ^ 1; }
// Bits of the macroblock in c->scratch_info with its levels in c->scratch_coeff, counted by the
// active entropy coder from the row's view of its state (at least 1).
int64_t rd_count_bits(avc_mb_context* c);
// A candidate of distortion d (16 x d against lambda x bits) that cannot win even with almost
// no bits is not counted.
inline bool rd_hopeless(const avc_mb_context* c, int64_t d) {
  return c->best >= 0 && c->best_cost <= 16 * d + 6 * int64_t(c->lambda);
}
// The comparison proper: record `work` of distortion d and `bits` becomes the best when it costs
// less; 1 then or when div x cost / 32 is below the best cost.
int rd_take(avc_mb_context* c, int work, int64_t d, int64_t bits, int div);
// Estimated bits from the level tables: the luma side of a candidate (header first; partial is
// the cost counted so far) and the chroma levels of `blocks` 4x4 blocks a plane (mode < 0: inter,
// no chroma mode).
int64_t luma_estimate_bits(const avc_mb_context* c, const luma_cand& lc, int64_t partial);
int64_t chroma_levels_estimate_bits(int cbp, const int16_t* const dc[2], const int16_t (*const ac[2])[16],
                                    int blocks, int mode);
// Half bits of the levels lv[from..n) (n 4, 8 or 16, from 0 or 1) as the estimates count them.
int levels_half_bits(const int16_t* lv, int from, int n);
// Luma distortion weighed by the film-grain strength for the candidate's kind.
int64_t grain_weighted(const avc_mb_context* c, const luma_cand& lc, uint32_t kind, int64_t d);
// The row's view of the entropy state moved on by the macroblock in c->cur: its CAVLC side (skip
// run, QP of the last mb_qp_delta) by its record, its CABAC contexts by its levels (from
// `levels`); mb_advance_row_view does both.
void row_view_commit(avc_mb_context* c);
void row_view_levels(avc_mb_context* c, const int16_t* levels);
void mb_advance_row_view(avc_mb_context* c, const int16_t* levels);
// Codes the trial inter candidate (motion im, luma prediction pred) and judges it.
void inter_candidate_code(avc_mb_context* c, const inter_motion& im, const uint8_t* pred, bool skip_flag);

// ---- motion-vector prediction (mv_pred.cpp) ----
// Predictor of list `list`, reference `ref`, for the partition at (x8, y8) of w8 x h8 with
// the motion of the partitions decided so far in c->part_motion.
void mv_pred_partition(const avc_mb_context* c, int list, int ref, int x8, int y8, int w8, int h8,
                       int16_t out[2]);
// P_Skip motion into c->direct_motion; false when its vector is too close to the window edge.
bool mv_pred_pskip(avc_mb_context* c);
// Spatial direct motion into c->direct_motion; false when unusable.
bool mv_pred_direct_spatial(avc_mb_context* c);

// ---- inter prediction (inter_pred.cpp) ----
// For both sample depths (uint8_t; uint16_t, whose chroma planes hold 256 samples).
// Luma of the w8 x h8 block at (x8, y8) for one list's motion entry into dst (16 per row),
// weighted where the reference carries a weight; plane 1 and 2: 4:4:4 Cb and Cr, unweighted.
template <class S>
void inter_pred_luma(avc_mb_context* c, S* dst, const avc_motion_entry& m, int list, int x8, int y8, int w8,
                     int h8, int plane = 0);
// Luma of a whole motion (each unit from its lists, averaged when both are used): per
// quadrant, or by partition_kind, or as one 16x16 unit where all quadrants move alike.
template <class S>
void inter_pred_motion_luma(avc_mb_context* c, S* dst, const avc_motion_entry (*m)[4], bool per_quadrant,
                            int partition_kind);
// Chroma of the w8 x h8 luma block at (x8, y8) from one or both lists (null or ref -1: unused),
// averaged when both are used, into out (8 per row; 4:4:4 16 per row; monochrome: nothing).
template <class S, size_t N>
void inter_pred_chroma_unit(avc_mb_context* c, S (*out)[N], const avc_motion_entry* m0,
                            const avc_motion_entry* m1, int x8, int y8, int w8, int h8);
// Chroma of a whole motion into out, by the units of inter_pred_motion_luma.
template <class S, size_t N>
void inter_pred_motion_chroma(avc_mb_context* c, S (*out)[N], const avc_motion_entry (*m)[4],
                              bool per_quadrant, int partition_kind);

// ---- motion search (motion_search.cpp) ----
void me_begin_macroblock(avc_mb_context* c);
// The inter search of the macroblock, its candidates coded and judged as they are found: with
// fast inter decisions skip/direct and the 16x16 candidates in one step, then the partitionings
// within one budget where the search finds them worthwhile (all three each coded where the
// quarters' least SADs differ fourfold or more, or the whole macroblock's is four times its
// neighbours' cost: an edge between motions, where the search costs misjudge them); otherwise
// skip/direct, the refined 16x16 candidate of each list and the bi-predicted one, then 8x8,
// 8x16 and 16x8. Leaves the macroblock's mb_cost_estimate.
void me_inter_search(avc_mb_context* c);
// Start vectors of the 16x16 search.
void me_search_16x16_candidates(avc_mb_context* c);

// ---- the 16-bit path's motion search (motion_search.cpp, the same steps as above) ----
// The search's working buffers on the 16-bit path, held by the path's deep_buffers: the
// predictions of each list and both, the half-sample planes and the interpolation block.
struct me_buffers16 {
  alignas(16) uint16_t pred_buf[4][256];
  alignas(16) uint16_t halfpel_planes[2][22 * halfpel_row];
  alignas(16) uint16_t halfpel_local[22 * halfpel_row];
  alignas(16) uint8_t halfpel_scratch[4096];
  alignas(16) uint16_t interp_tmp[256];
  alignas(16) uint16_t chroma_search[2][256];  // chroma of the candidate the search measures
};
// The 16-bit source luma of the macroblock (16 per row) and the search buffers (mb_coder16.cpp).
const uint16_t* src16_y(const avc_mb_context* c);
// Its source Cb (0) or Cr (1): 8 per row, 4:4:4 16 per row.
const uint16_t* src16_c(const avc_mb_context* c, int pl);
me_buffers16& me_buffers_16bit(avc_mb_context* c);
// Codes and judges the inter candidate of motion im (its prediction built from im).
void inter_candidate_code_16bit(avc_mb_context* c, const inter_motion& im, bool skip_flag);
void me_inter_search_16bit(avc_mb_context* c);

}  // namespace avc
