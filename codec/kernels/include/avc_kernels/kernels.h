// Pixel kernel families of the AVC encoder: distortion and intra prediction.
//
// Every family is a constant table of entry points (a sub-table) per sample size and
// instruction-set level. Callers never name a variant: an encoder instance keeps the
// selection made for its CPU level (kernels_init, avc_mb/init.h) and calls through the
// family's table. All members of a family return exactly the same results; they differ
// only in speed. Samples are uint8_t on the 8-bit path and uint16_t on the
// 16-bit path; strides and lengths count samples.
#pragma once

#include <cstdint>

#include "avc_kernels/cpu.h"
#include "avc_kernels/inter.h"

namespace avc {

struct deblock_edge_kernels;  // avc_kernels/deblock.h
struct fast_copy_kernel;      // avc_kernels/copy.h

// Level a sub-table belongs to (what the selection tests compare).
enum class kernel_level : uint8_t { portable, mmxext, sse2, ssse3, sse42, avx2 };
const char* kernel_level_name(kernel_level l);
// Flag bits each level needs, by kernel_level (for codec::pick).
inline constexpr int kernel_levels = 6;
inline constexpr uint32_t kernel_level_needs[kernel_levels] = {0,         CPU_MMXEXT, CPU_SSE2,
                                                               CPU_SSSE3, CPU_SSE42,  CPU_AVX2};

// ---------------------------------------------------------------------------------
// Block distortion (SAD, SSD, SATD). Slot = 3 x width class + form; width class 0, 1, 2
// for widths 4, 8, 16; form 0 packed (both blocks stride = width, width x width),
// 1 strided (rows 1..16; SATD 4, 8, 12 or 16), 2 against the rounded average
// (ref0 + ref1 + 1) >> 1 of two blocks sharing ref_stride (rows as strided; at most 8
// at width 4). Results are never negative. SATD is the sum of absolute H.264 4x4 core
// transform coefficients of each 4x4 difference, unnormalised.
using dist_packed_fn = int32_t (*)(const uint8_t* a, const uint8_t* b);
using dist_strided_fn = int32_t (*)(const uint8_t* a, const uint8_t* b, int stride_a, int stride_b, int rows);
using dist_avg_fn = int32_t (*)(const uint8_t* src, const uint8_t* ref0, const uint8_t* ref1, int src_stride,
                                int ref_stride, int rows);
using dist_packed_hbd_fn = int32_t (*)(const uint16_t* a, const uint16_t* b);
using dist_strided_hbd_fn = int32_t (*)(const uint16_t* a, const uint16_t* b, int stride_a, int stride_b,
                                        int rows);
using dist_avg_hbd_fn = int32_t (*)(const uint16_t* src, const uint16_t* ref0, const uint16_t* ref1,
                                    int src_stride, int ref_stride, int rows);

struct dist_kernels {
  kernel_level level;
  dist_packed_fn packed[3];    // slots 0, 3, 6
  dist_strided_fn strided[3];  // slots 1, 4, 7
  dist_avg_fn avg[3];          // slots 2, 5, 8
};
struct dist_kernels_hbd {
  kernel_level level;
  dist_packed_hbd_fn packed[3];
  dist_strided_hbd_fn strided[3];
  dist_avg_hbd_fn avg[3];
};

// |d| and d x d for d = -1023..1023, through pointers at d = 0. Constant from load time.
extern const int32_t* const abs_diff_table;
extern const int32_t* const sq_diff_table;
// Kept for the engine's start-up sequence; the tables are already filled (no writes).
void build_difference_tables();

// ---------------------------------------------------------------------------------
// Intra prediction. top and left point at index 0 of arrays that hold the corner at
// index -1; top holds W samples above plus, for 4x4 and 8x8, W above-right samples
// (substituted by the caller). The output block is W x H, stride W, 16-byte aligned.
// Slot number = H.264 prediction mode. 16-bit members take the sample maximum (only the
// 16x16 DC and Plane read it). Extents: 16x16 top and left [-1..15]; 8x8 top [-1..15],
// left [-1..7]; 4x4 top [-1..7], left [-1..3]. No member reads outside them.
// The caller fills what is unavailable (above-right copies of top[W-1]; for DC with one
// side available, that side's array passed twice) as H.264 8.3 prescribes.
using intra_fn = void (*)(uint8_t* out, const uint8_t* top, const uint8_t* left);
using intra_hbd_fn = void (*)(uint16_t* out, const uint16_t* top, const uint16_t* left, uint16_t max);
// Filters top[-1..15] and left[-1..7] in place (H.264 8.3.2.2.1); masks are 0 or -1.
using intra8x8_filter_fn = void (*)(uint8_t* top, uint8_t* left, int32_t corner_mask, int32_t top_mask,
                                    int32_t left_mask);
using intra8x8_filter_hbd_fn = void (*)(uint16_t* top, uint16_t* left, int32_t corner_mask, int32_t top_mask,
                                        int32_t left_mask);

struct intra16x16_kernels_t {
  kernel_level level;
  intra_fn mode[4];  // vertical, horizontal, DC, plane
};
struct intra_nxn_kernels_t {  // 4x4 and 8x8: the nine directional modes
  kernel_level level;
  intra_fn mode[9];
};
struct intra16x16_kernels_hbd_t {
  kernel_level level;
  intra_hbd_fn mode[4];
};
struct intra_nxn_kernels_hbd_t {
  kernel_level level;
  intra_hbd_fn mode[9];
};
struct intra8x8_filter_t {
  kernel_level level;
  intra8x8_filter_fn filter;
};
struct intra8x8_filter_hbd_t {
  kernel_level level;
  intra8x8_filter_hbd_fn filter;
};

// Chroma prediction (H.264 8.3.4). Slot 0 spreads one DC value per 4x4 block:
// 4:2:0 (out, dc, dc + 2) with dc[0..3] = TL, TR, BL, BR; 4:2:2 (out, dc, dc + 4) with the
// left block column top to bottom, then the right one; 4:4:4 (out, dc, unused) with
// value 4 bx + by for block column bx, block row by. Slots 1..3 are Horizontal,
// Vertical and Plane with the luma signature. Block 8x8, 8x16 or 16x16, stride = width.
using chroma_dc_fn = void (*)(uint8_t* out, const uint8_t* dc, const uint8_t* dc_second);
using chroma_dc_hbd_fn = void (*)(uint16_t* out, const uint16_t* dc, const uint16_t* dc_second, uint16_t max);

struct chroma_pred_kernels_t {
  kernel_level level;
  chroma_dc_fn dc;
  intra_fn mode[4];  // index = intra_chroma_pred_mode; mode[0] is unused (use dc)
};
struct chroma_pred_kernels_hbd_t {
  kernel_level level;
  chroma_dc_hbd_fn dc;
  intra_hbd_fn mode[4];
};

// ---------------------------------------------------------------------------------
// A selection: one sub-table per family. Typical use, with the instance's selection:
//   const avc::kernel_set& k = selection.pixel;
//   int32_t cost = k.satd_kernels->packed[2](src, pred);  // 16x16 SATD (slot 6)
struct kernel_set {
  const dist_kernels* sad_kernels;
  const dist_kernels* ssd_kernels;
  const dist_kernels* satd_kernels;
  const dist_kernels_hbd* sad_kernels_hbd;
  const dist_kernels_hbd* ssd_kernels_hbd;
  const dist_kernels_hbd* satd_kernels_hbd;
  const intra16x16_kernels_t* intra16x16_kernels;
  const intra_nxn_kernels_t* intra8x8_kernels;
  const intra_nxn_kernels_t* intra4x4_kernels;
  const intra8x8_filter_t* intra8x8_filter_neighbours;
  const intra16x16_kernels_hbd_t* intra16x16_kernels_hbd;
  const intra_nxn_kernels_hbd_t* intra8x8_kernels_hbd;
  const intra_nxn_kernels_hbd_t* intra4x4_kernels_hbd;
  const intra8x8_filter_hbd_t* intra8x8_filter_neighbours_hbd;
  const chroma_pred_kernels_t* chroma420_pred_kernels;
  const chroma_pred_kernels_t* chroma422_pred_kernels;
  const chroma_pred_kernels_t* chroma444_pred_kernels;
  const chroma_pred_kernels_hbd_t* chroma420_pred_kernels_hbd;
  const chroma_pred_kernels_hbd_t* chroma422_pred_kernels_hbd;
  const chroma_pred_kernels_hbd_t* chroma444_pred_kernels_hbd;
  const deblock_edge_kernels* deblock_kernels;
  const fast_copy_kernel* fast_copy;  // memory copy (copy_select_kernel)
  // Inter prediction (block_op_select_kernels, interp_select_kernels).
  const block_copy_kernels_t* block_copy_kernels;
  const block_copy_kernels_hbd_t* block_copy_kernels_hbd;
  const weighted_pred_kernels_t* weighted_pred_kernels;
  const weighted_pred_kernels_hbd_t* weighted_pred_kernels_hbd;
  const luma_interp_kernels_t* luma_interp_w8;
  const luma_interp_kernels_hbd_t* luma_interp_w8_hbd;
  const chroma_interp_kernels_t* chroma_interp_kernels;
  const chroma_interp_kernels_hbd_t* chroma_interp_kernels_hbd;
  const halfpel_plane_kernels_t* halfpel_plane_kernels;  // subpel_cost_select_kernels
  const halfpel_plane_kernels_hbd_t* halfpel_plane_kernels_hbd;
  const halfpel_rows_kernels_t* halfpel_rows_kernels;
  // Search, activity and row kernels (distortion_select_kernels). With SSSE3 allowed,
  // search_sad_kernels is the MMX-extensions table with the timed winners per slot.
  const search_sad_kernels_t* search_sad_kernels;
  const search_sad_kernels_hbd_t* search_sad_kernels_hbd;
  const sad_x4_kernels_t* sad_x4_kernels;
  const partition_cost_min_t* partition_cost_min;
  const block_activity_kernels_t* block_activity_kernels;
  const block_activity_kernels_hbd_t* block_activity_kernels_hbd;
  const aq_activity_kernel_t* aq_activity_kernel;
  const row_abs_dev_t* row_abs_dev;
  const row_abs_dev_hbd_t* row_abs_dev_hbd;
  const row_weight_t* row_weight;
  const row_weight_hbd_t* row_weight_hbd;
};

// The selection a flag word gives: portable first, each allowed level with its own
// sub-table overwriting the lower choice (distortion_select_kernels,
// intra_select_kernels, deblock_select_kernels, copy_select_kernel). Pure.
kernel_set kernels_select(uint32_t flags);

// Every sub-table of every family, by level (for the checker and the selection tests).
struct kernel_catalogue {
  const dist_kernels* sad[kernel_levels];
  const dist_kernels* ssd[kernel_levels];
  const dist_kernels* satd[kernel_levels];
  const dist_kernels_hbd* sad_hbd[kernel_levels];
  const dist_kernels_hbd* ssd_hbd[kernel_levels];
  const dist_kernels_hbd* satd_hbd[kernel_levels];
  const intra16x16_kernels_t* intra16x16[kernel_levels];
  const intra_nxn_kernels_t* intra8x8[kernel_levels];
  const intra_nxn_kernels_t* intra4x4[kernel_levels];
  const intra8x8_filter_t* intra8x8_filter[kernel_levels];
  const intra16x16_kernels_hbd_t* intra16x16_hbd[kernel_levels];
  const intra_nxn_kernels_hbd_t* intra8x8_hbd[kernel_levels];
  const intra_nxn_kernels_hbd_t* intra4x4_hbd[kernel_levels];
  const intra8x8_filter_hbd_t* intra8x8_filter_hbd[kernel_levels];
  const chroma_pred_kernels_t* chroma420[kernel_levels];
  const chroma_pred_kernels_t* chroma422[kernel_levels];
  const chroma_pred_kernels_t* chroma444[kernel_levels];
  const chroma_pred_kernels_hbd_t* chroma420_hbd[kernel_levels];
  const chroma_pred_kernels_hbd_t* chroma422_hbd[kernel_levels];
  const chroma_pred_kernels_hbd_t* chroma444_hbd[kernel_levels];
  const deblock_edge_kernels* deblock[kernel_levels];
  const block_copy_kernels_t* block_copy[kernel_levels];
  const block_copy_kernels_hbd_t* block_copy_hbd[kernel_levels];
  const weighted_pred_kernels_t* weighted_pred[kernel_levels];
  const weighted_pred_kernels_hbd_t* weighted_pred_hbd[kernel_levels];
  const luma_interp_kernels_t* luma_interp[kernel_levels];
  const luma_interp_kernels_hbd_t* luma_interp_hbd[kernel_levels];
  const chroma_interp_kernels_t* chroma_interp[kernel_levels];
  const chroma_interp_kernels_hbd_t* chroma_interp_hbd[kernel_levels];
  const halfpel_plane_kernels_t* halfpel_plane[kernel_levels];
  const halfpel_plane_kernels_hbd_t* halfpel_plane_hbd[kernel_levels];
  const halfpel_rows_kernels_t* halfpel_rows[kernel_levels];
  // search_sad[ssse3] is the SSSE3 candidate of the timed choice, never chosen by itself.
  const search_sad_kernels_t* search_sad[kernel_levels];
  const search_sad_kernels_hbd_t* search_sad_hbd[kernel_levels];
  const sad_x4_kernels_t* sad_x4[kernel_levels];
  const partition_cost_min_t* partition_cost_min[kernel_levels];
  const block_activity_kernels_t* block_activity[kernel_levels];
  const block_activity_kernels_hbd_t* block_activity_hbd[kernel_levels];
  const aq_activity_kernel_t* aq_activity[kernel_levels];
  const row_abs_dev_t* row_abs_dev[kernel_levels];
  const row_abs_dev_hbd_t* row_abs_dev_hbd[kernel_levels];
  const row_weight_t* row_weight[kernel_levels];
  const row_weight_hbd_t* row_weight_hbd[kernel_levels];
};
// Index = kernel_level; null where a level has no sub-table of its own.
const kernel_catalogue& kernel_tables();

// ---------------------------------------------------------------------------------
// 4x4 intra mode cost steps (8-bit, SSSE3 level, called by name when the processor has
// SSSE3 and the cost is plain SAD). The cost state is per thread: begin keeps the
// arrays (top[-1..7], left[-1..3]), the 16-byte aligned source and output blocks
// (stride 4); step k predicts mode k into the state and returns its SAD against the
// source; store copies the last prediction to the output. There is no DC step.
void intra4x4_mode_sad_begin(const uint8_t* top, const uint8_t* left, const uint8_t* src, uint8_t* out);
uint32_t intra4x4_mode_sad_0();
uint32_t intra4x4_mode_sad_1();
uint32_t intra4x4_mode_sad_3();
uint32_t intra4x4_mode_sad_4();
uint32_t intra4x4_mode_sad_5();
uint32_t intra4x4_mode_sad_6();
uint32_t intra4x4_mode_sad_7();
uint32_t intra4x4_mode_sad_8();
void intra4x4_mode_sad_store();

}  // namespace avc
