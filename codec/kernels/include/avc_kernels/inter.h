// Inter prediction kernels of the AVC encoder: motion-compensated interpolation, block copy
// and rounded average, explicit weighted prediction; and the search, activity and row
// kernels of the motion search and the picture analysis.
//
// Like every family in kernels.h, each is a constant table of entry points per sample size
// and instruction-set level; a selection (kernel_set) holds one table per family. Samples are
// uint8_t on the 8-bit path and uint16_t on the 16-bit path; strides and lengths count samples.
#pragma once

#include <cstdint>

namespace avc {

enum class kernel_level : uint8_t;

// ---------------------------------------------------------------------------------
// Luma interpolation (H.264 8.4.2.2.1). A vector component v (quarter samples) splits into the
// integer part v >> 2 and the fraction f = v & 3; fraction 0 is class 0, 1 and 3 class 1 (flag 1
// for 3), 2 class 2. Slot = 3 x vertical class + horizontal class. src points at the integer
// sample of the top-left output; the block is 8 wide and `rows` high (any count from 1), written
// with rows 16 samples apart; nothing else of dst is written. Reach into the reference: rows
// -2..rows+2, columns -2..16 (8-bit) or -2..10 (16-bit). scratch: 16-byte aligned, 256 bytes
// (512 on the 16-bit path); its contents are undefined afterwards. The 16-bit members clip to
// 0..1023.
using luma_interp_fn = void (*)(uint8_t* dst, const uint8_t* src, void* scratch, int rows, int src_stride,
                                int x_flag, int y_flag);
using luma_interp_hbd_fn = void (*)(uint16_t* dst, const uint16_t* src, void* scratch, int rows,
                                    int src_stride, int x_flag, int y_flag);
struct luma_interp_kernels_t {
  kernel_level level;
  luma_interp_fn slot[9];
};
struct luma_interp_kernels_hbd_t {
  kernel_level level;
  luma_interp_hbd_fn slot[9];
};
// The slot and flags of a quarter-sample vector (mvx, mvy): slot of the fractions, and the flags.
inline int luma_interp_slot(int mvx, int mvy) {
  static constexpr int cls[4] = {0, 1, 2, 1};
  return 3 * cls[mvy & 3] + cls[mvx & 3];
}

// Chroma interpolation (H.264 8.4.2.2.2): src points at sample A of the top-left output, dx, dy
// are the eighth-sample fractions 0..7. Slot by width: 0 width 2, 1 width 4, 2 width 8. Output
// rows 8 samples apart; `rows` any count from 1. Reach: rows 0..rows, columns 0..7 (the width
// 8 members columns 0..8).
using chroma_interp_fn = void (*)(uint8_t* dst, const uint8_t* src, int rows, int src_stride, int dx, int dy);
using chroma_interp_hbd_fn = void (*)(uint16_t* dst, const uint16_t* src, int rows, int src_stride, int dx,
                                      int dy);
struct chroma_interp_kernels_t {
  kernel_level level;
  chroma_interp_fn width[3];
};
struct chroma_interp_kernels_hbd_t {
  kernel_level level;
  chroma_interp_hbd_fn width[3];
};

// Half-sample planes of a w x h window for the sub-sample refinement: the full-sample plane F
// and the half-sample planes H (between (x, y) and (x + 1, y)), V (between (x, y) and (x, y + 1))
// and HV (their centre), side by side in rows of 128 samples, 32 per plane: sample (x, y) of plane
// p (0 F, 1 H, 2 V, 3 HV) at (y + 3) x 128 + (x + 1) + 32 p. Written: rows -3..h+2 of F and H, rows
// -1..h-1 of V and HV, columns -1..w (w <= 30); nothing else. src is the window's top-left sample;
// reach rows -3..h+2, columns -3..w+3. scratch: 16-byte aligned, 2,048 bytes (4,096 on the 16-bit
// path). The values are H.264's b, h and j samples (8.4.2.2.1); the 16-bit members clip to max.
inline constexpr int halfpel_row = 128;
using halfpel_plane_fn = void (*)(const uint8_t* src, uint8_t* planes, void* scratch, int w, int h,
                                  int src_stride);
using halfpel_plane_hbd_fn = void (*)(const uint16_t* src, uint16_t* planes, void* scratch, int w, int h,
                                      int src_stride, int max);
struct halfpel_plane_kernels_t {
  kernel_level level;
  halfpel_plane_fn build;
};
struct halfpel_plane_kernels_hbd_t {
  kernel_level level;
  halfpel_plane_hbd_fn build;
};

// Half-sample planes of whole rows, for the planes of a reference picture: H, V and HV (as
// above) of `rows` rows of `width` samples, each plane laid out as the source (same stride).
// src and out[0] (H), out[1] (V), out[2] (HV) point at sample (0, 0); exactly width x rows samples
// of each plane are written. Reach: rows -2..rows+2, columns -2..width+2. 8-bit path only (the
// reference planes are built for 8-bit pictures); any width and row count from 1.
using halfpel_rows_fn = void (*)(const uint8_t* src, uint8_t* const out[3], int stride, int width, int rows);
struct halfpel_rows_kernels_t {
  kernel_level level;
  halfpel_rows_fn build;
};

// ---------------------------------------------------------------------------------
// Block copy and rounded average. Slot = 3 x width class (4, 8, 16) + form: 0 packed copy
// (both blocks w x w with stride w), 1 strided copy, 2 rounded average dst = (a + b + 1) >> 1 of
// two blocks sharing src_stride (dst may be a itself with the same stride). Row counts: 4, 8 or
// 16 for the callers; the vector strided copies need a multiple of 4, the averages an even
// count. Vector members with rows of 16 bytes or more need a 16-byte aligned destination with
// a stride that is a multiple of 16 bytes; packed copies need both blocks 16-byte aligned.
using copy_packed_fn = void (*)(uint8_t* dst, const uint8_t* src);
using copy_strided_fn = void (*)(uint8_t* dst, const uint8_t* src, int dst_stride, int src_stride, int rows);
using copy_avg_fn = void (*)(uint8_t* dst, const uint8_t* a, const uint8_t* b, int dst_stride, int src_stride,
                             int rows);
using copy_packed_hbd_fn = void (*)(uint16_t* dst, const uint16_t* src);
using copy_strided_hbd_fn = void (*)(uint16_t* dst, const uint16_t* src, int dst_stride, int src_stride,
                                     int rows);
using copy_avg_hbd_fn = void (*)(uint16_t* dst, const uint16_t* a, const uint16_t* b, int dst_stride,
                                 int src_stride, int rows);
struct block_copy_kernels_t {
  kernel_level level;
  copy_packed_fn packed[3];    // slots 0, 3, 6
  copy_strided_fn strided[3];  // slots 1, 4, 7
  copy_avg_fn avg[3];          // slots 2, 5, 8
};
struct block_copy_kernels_hbd_t {
  kernel_level level;
  copy_packed_hbd_fn packed[3];
  copy_strided_hbd_fn strided[3];
  copy_avg_hbd_fn avg[3];
};

// Explicit weighted prediction in place: p = Clip(offset + ((rounding + weight x p) >> shift)),
// Clip to 0..255 (8-bit) or 0..1023 (16-bit). Slot 0 width 4 (the portable member in every
// table), 1 width 8, 2 width 16. Exact in every member for weight -128..127, shift 0..7, rounding 0..2^shift - 1,
// offset -128..127 (8-bit) or -512..511 (16-bit); callers pass 8 or 16 rows.
using weighted_pred_fn = void (*)(uint8_t* block, int rows, int stride, int weight, int offset, int rounding,
                                  int shift);
using weighted_pred_hbd_fn = void (*)(uint16_t* block, int rows, int stride, int weight, int offset,
                                      int rounding, int shift);
struct weighted_pred_kernels_t {
  kernel_level level;
  weighted_pred_fn width[3];
};
struct weighted_pred_kernels_hbd_t {
  kernel_level level;
  weighted_pred_hbd_fn width[3];
};

// ---------------------------------------------------------------------------------
// Search SAD: a source block held with 16 samples per row (16-byte aligned) against a reference
// block anywhere (ref_stride). Slot = 2 x (width / 16) + height / 16: 0 8x8, 1 8x16, 2 16x8,
// 3 16x16; slot 3 also stores the four 8x8 SADs (top-left, top-right, bottom-left,
// bottom-right). No member reads outside the two blocks.
struct quad_sad {
  uint16_t sad[4];
};
static_assert(sizeof(quad_sad) == 8);
// Least costs over the candidates of a 16x16 search: the four 8x8 quadrants, then left 8x16,
// right 8x16, top 16x8, bottom 16x8. The block search starts them at 65,535.
struct partition_best {
  uint16_t cost[8];
};
static_assert(sizeof(partition_best) == 16);

using search_sad_fn = int32_t (*)(const uint8_t* src, const uint8_t* ref, int ref_stride);
using search_sad_quad_fn = int32_t (*)(const uint8_t* src, const uint8_t* ref, int ref_stride,
                                       quad_sad* quad);
using search_sad_hbd_fn = int32_t (*)(const uint16_t* src, const uint16_t* ref, int ref_stride);
using search_sad_quad_hbd_fn = int32_t (*)(const uint16_t* src, const uint16_t* ref, int ref_stride,
                                           quad_sad* quad);
struct search_sad_kernels_t {
  kernel_level level;
  search_sad_fn sad[3];         // slots 0..2
  search_sad_quad_fn sad16x16;  // slot 3
};
struct search_sad_kernels_hbd_t {
  kernel_level level;
  search_sad_hbd_fn sad[3];
  search_sad_quad_hbd_fn sad16x16;
};
inline int search_sad_slot(int width, int height) { return 2 * (width / 16) + height / 16; }

// The sub-sample refinement's neighbours in one call: the SADs of one source block (rows
// src_stride apart) against four candidate blocks sharing ref_stride, each a block of the planes
// (ref[k]) or the rounded average (ref0[k] + ref1[k] + 1) >> 1 of two; sad[k] is what the
// strided or averaging SAD of `sad_kernels` returns for candidate k. Slot 0 width 8, slot 1 width
// 16; rows 1..16. Each source row is read once for the four candidates.
using sad_x4_fn = void (*)(const uint8_t* src, const uint8_t* const ref[4], int src_stride, int ref_stride,
                           int rows, int32_t sad[4]);
using sad_x4_avg_fn = void (*)(const uint8_t* src, const uint8_t* const ref0[4], const uint8_t* const ref1[4],
                               int src_stride, int ref_stride, int rows, int32_t sad[4]);
struct sad_x4_kernels_t {
  kernel_level level;
  sad_x4_fn strided[2];
  sad_x4_avg_fn avg[2];
};

// best[i] = min(best[i], q[i]) for the quadrants, and the four pair sums for the halves; a pair
// sum above 65,535 never replaces an entry.
using partition_cost_min_fn = void (*)(const quad_sad* quad, partition_best* best);
struct partition_cost_min_t {
  kernel_level level;
  partition_cost_min_fn update;
};

// Spatial activity of a 16x16 block with 16 samples per row (16-byte aligned): slot 0 the sum
// over its 4x4 sub-blocks of |sample - floor(mean)|; slots 1 and 2 the same over the 8x8
// sub-blocks and over the whole block (the engine calls slot 0).
using block_activity_fn = int32_t (*)(const uint8_t* block);
using block_activity_hbd_fn = int32_t (*)(const uint16_t* block);
struct block_activity_kernels_t {
  kernel_level level;
  block_activity_fn slot[3];
};
struct block_activity_kernels_hbd_t {
  kernel_level level;
  block_activity_hbd_fn slot[3];
};

// Transform activity of one 8x8 block with rows 16 samples apart: the 8x8 integer transform
// (columns, then rows), and the sum over coefficients with |c| > 3 of floor(8|c|w / 65536),
// w from activity_weight_table. 8-bit path only.
using aq_activity_fn = int32_t (*)(const uint8_t* block8);
struct aq_activity_kernel_t {
  kernel_level level;
  aq_activity_fn activity;
};
extern const int32_t activity_weight_table[64];

// Sum of |row[i] - v| over len samples (0 for len <= 0).
using row_abs_dev_fn = int32_t (*)(const uint8_t* row, int v, int len);
using row_abs_dev_hbd_fn = int32_t (*)(const uint16_t* row, int v, int len);
struct row_abs_dev_t {
  kernel_level level;
  row_abs_dev_fn sum;
};
struct row_abs_dev_hbd_t {
  kernel_level level;
  row_abs_dev_hbd_fn sum;
};
// dst[i] = clip(offset + ((rounding + weight x src[i]) >> shift)) to 0..255 or 0..max. The vector
// members are exact for weight 0..127 with rounding + 255 x weight <= 32,767 (8-bit) and for
// weight 0..508 with offset -512..508 (16-bit).
using row_weight_fn = void (*)(const uint8_t* src, uint8_t* dst, int weight, int offset, int rounding,
                               int shift, int len);
using row_weight_hbd_fn = void (*)(const uint16_t* src, uint16_t* dst, int weight, int offset, int rounding,
                                   int shift, int len, int max);
struct row_weight_t {
  kernel_level level;
  row_weight_fn weight;
};
struct row_weight_hbd_t {
  kernel_level level;
  row_weight_hbd_fn weight;
};

// The timed choice between the MMX-extensions and the SSSE3 search-SAD members: times both
// members of `slot` (100 calls each on 64-byte aligned pseudo-random blocks, reference stride
// 64) and returns true when the second took no more time than the first (a tie goes to the
// second). `ticks` reads the clock (the time-stamp counter when null).
bool kernel_pick_faster(const search_sad_kernels_t& first, const search_sad_kernels_t& second, int slot,
                        uint64_t (*ticks)() = nullptr);
// The search-SAD table whose slot k holds the SSSE3 member when bit k of `ssse3_slots` is set
// and the MMX-extensions member otherwise (16 constant tables, level mmxext).
const search_sad_kernels_t& search_sad_mixed(unsigned ssse3_slots);
// The four timed choices of a processor with SSSE3: the mixed table of the winners.
const search_sad_kernels_t& search_sad_timed();

}  // namespace avc
