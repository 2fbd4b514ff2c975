// Sub-tables and SIMD members of every family, shared between the kernel sources.
#pragma once

#include "avc_kernels/inter.h"
#include "avc_kernels/kernels.h"

namespace avc::detail {

// Portable sub-tables (constant-initialised).
extern const dist_kernels sad_portable, ssd_portable, satd_portable;
// Tables with hbd in the name hold the 16-bit sample versions. Their kernels take uint16_t
// pointers where the plain ones take uint8_t, so the two kinds use separate struct types and
// cannot be swapped for one another.
extern const dist_kernels_hbd sad_hbd_portable, ssd_hbd_portable, satd_hbd_portable;
// The extern here matters beyond visibility: a const object at namespace scope has internal
// linkage by default. The definition in intra.cpp omits extern and gets external linkage only
// because this declaration comes first, so a defining source must include this header or the link
// fails.
extern const intra16x16_kernels_t intra16x16_portable;
// Slots are indexed by prediction mode 0 to 8, so a table that replaces single entries must keep
// that order.
extern const intra_nxn_kernels_t intra8x8_portable, intra4x4_portable;
// The filter rewrites its neighbour arrays in place and runs before the 8x8 prediction kernels,
// which expect filtered input.
extern const intra8x8_filter_t intra8x8_filter_portable;
extern const intra16x16_kernels_hbd_t intra16x16_hbd_portable;
extern const intra_nxn_kernels_hbd_t intra8x8_hbd_portable, intra4x4_hbd_portable;
extern const intra8x8_filter_hbd_t intra8x8_filter_hbd_portable;
// DC has its own field in the chroma tables, and slot 0 of the mode array is null in the portable
// ones. Indexing that array with mode 0 would call a null pointer.
extern const chroma_pred_kernels_t chroma420_portable, chroma422_portable, chroma444_portable;
extern const chroma_pred_kernels_hbd_t chroma420_hbd_portable, chroma422_hbd_portable, chroma444_hbd_portable;

// Inter prediction, search, activity and row families.
extern const luma_interp_kernels_t luma_interp_portable;
extern const luma_interp_kernels_hbd_t luma_interp_hbd_portable;
extern const chroma_interp_kernels_t chroma_interp_portable;
extern const chroma_interp_kernels_hbd_t chroma_interp_hbd_portable;
extern const block_copy_kernels_t block_copy_portable;
extern const block_copy_kernels_hbd_t block_copy_hbd_portable;
extern const weighted_pred_kernels_t weighted_pred_portable;
extern const weighted_pred_kernels_hbd_t weighted_pred_hbd_portable;
extern const halfpel_plane_kernels_t halfpel_plane_portable;
extern const halfpel_plane_kernels_hbd_t halfpel_plane_hbd_portable;
extern const halfpel_rows_kernels_t halfpel_rows_portable;
extern const search_sad_kernels_t search_sad_portable;
extern const search_sad_kernels_hbd_t search_sad_hbd_portable;
extern const sad_x4_kernels_t sad_x4_portable;
extern const partition_cost_min_t partition_cost_min_portable;
extern const block_activity_kernels_t block_activity_portable;
extern const block_activity_kernels_hbd_t block_activity_hbd_portable;
extern const aq_activity_kernel_t aq_activity_portable;
extern const row_abs_dev_t row_abs_dev_portable;
extern const row_abs_dev_hbd_t row_abs_dev_hbd_portable;
extern const row_weight_t row_weight_portable;
extern const row_weight_hbd_t row_weight_hbd_portable;
// These portable kernels are also declared as plain functions, so another kernel source can name
// one directly without reading it out of a table at run time.
void chroma_w2_portable(uint8_t*, const uint8_t*, int, int, int, int);
void chroma_w4_portable(uint8_t*, const uint8_t*, int, int, int, int);
void chroma_w2_hbd_portable(uint16_t*, const uint16_t*, int, int, int, int);
// The only pointer is a mutable one, so the samples are weighted in place and there is no separate
// source block.
void weighted_w4_portable(uint8_t*, int, int, int, int, int, int);
void weighted_w4_hbd_portable(uint16_t*, int, int, int, int, int, int);
// No stride is passed, so the row pitch is part of the kernel's own contract and callers must lay
// out the block to match.
int32_t block_activity_8x8_portable(const uint8_t*);
int32_t block_activity_16x16_portable(const uint8_t*);
int32_t block_activity_8x8_hbd_portable(const uint16_t*);
int32_t block_activity_16x16_hbd_portable(const uint16_t*);
// One pass of the 8-point transform of the transform activity.
void aq_transform8(const int* x, int* y);

namespace sse2 {
// The sse2 namespace also holds the mmxext tables; the suffix of the name, not the namespace,
// tells the two apart.
extern const luma_interp_kernels_t luma_interp_mmxext, luma_interp_sse2;
extern const luma_interp_kernels_hbd_t luma_interp_hbd_sse2;
extern const chroma_interp_kernels_t chroma_interp_mmxext, chroma_interp_sse2;
extern const chroma_interp_kernels_hbd_t chroma_interp_hbd_sse2;
extern const block_copy_kernels_t block_copy_mmxext, block_copy_sse2;
extern const block_copy_kernels_hbd_t block_copy_hbd_sse2;
extern const weighted_pred_kernels_t weighted_pred_mmxext;
extern const weighted_pred_kernels_hbd_t weighted_pred_hbd_sse2;
extern const halfpel_plane_kernels_t halfpel_plane_mmxext, halfpel_plane_sse2;
extern const halfpel_plane_kernels_hbd_t halfpel_plane_hbd_sse2;
extern const halfpel_rows_kernels_t halfpel_rows_mmxext, halfpel_rows_sse2;
extern const search_sad_kernels_t search_sad_mmxext;
extern const sad_x4_kernels_t sad_x4_sse2;
// The names ending in _vec are declared again in namespace ssse3 as separate objects. Always
// qualify them: using-directives for both namespaces would make a plain search_sad_hbd_vec
// ambiguous.
extern const search_sad_kernels_hbd_t search_sad_hbd_vec;
extern const partition_cost_min_t partition_cost_min_sse2;
extern const block_activity_kernels_t block_activity_vec;
extern const block_activity_kernels_hbd_t block_activity_hbd_vec;
extern const aq_activity_kernel_t aq_activity_sse2;
extern const row_abs_dev_t row_abs_dev_vec;
extern const row_abs_dev_hbd_t row_abs_dev_hbd_vec;
extern const row_weight_t row_weight_vec;
extern const row_weight_hbd_t row_weight_hbd_vec;
}  // namespace sse2

namespace ssse3 {
// Only some families have a table at this level. Those with none, such as luma interpolation, have
// to keep a table from a lower level.
extern const search_sad_kernels_t search_sad_ssse3;
extern const search_sad_kernels_hbd_t search_sad_hbd_vec;
extern const block_activity_kernels_t block_activity_vec;
extern const block_activity_kernels_hbd_t block_activity_hbd_vec;
extern const row_abs_dev_t row_abs_dev_vec;
extern const row_abs_dev_hbd_t row_abs_dev_hbd_vec;
extern const row_weight_t row_weight_vec;
extern const row_weight_hbd_t row_weight_hbd_vec;
}  // namespace ssse3

namespace sse42 {
extern const partition_cost_min_t partition_cost_min_sse42;
}  // namespace sse42

// AVX2 candidates: null where a slot has no AVX2 member; the selection fills those from the
// level below (select.cpp).
namespace avx2 {
// Because slots may be null, do not call through these tables directly; use the table that the
// selection has completed. All the AVX2 tables declared here are for 8-bit samples.
extern const luma_interp_kernels_t luma_interp_avx2;
extern const weighted_pred_kernels_t weighted_pred_avx2;
extern const block_activity_kernels_t block_activity_avx2;
extern const halfpel_rows_kernels_t halfpel_rows_avx2;
extern const chroma_interp_kernels_t chroma_interp_avx2;
extern const search_sad_kernels_t search_sad_avx2;
extern const sad_x4_kernels_t sad_x4_avx2;
extern const dist_kernels sad_avx2, ssd_avx2;
}  // namespace avx2

namespace sse2 {
// The distance tables carry mmxext and sse2 variants side by side, as the interpolation tables
// above do.
extern const dist_kernels sad_mmxext, ssd_mmxext, satd_mmxext, sad_sse2, ssd_sse2, satd_sse2;
extern const dist_kernels_hbd sad_hbd_sse2, ssd_hbd_sse2, satd_hbd_sse2;

void i16_v(uint8_t*, const uint8_t*, const uint8_t*);
void i16_h(uint8_t*, const uint8_t*, const uint8_t*);
void i16_dc(uint8_t*, const uint8_t*, const uint8_t*);
void i16_p(uint8_t*, const uint8_t*, const uint8_t*);
// The portable DC kernel receives finished block values in its two input pointers, not neighbour
// samples. A DC kernel placed in the same slot must read them that way.
void c420_dc(uint8_t*, const uint8_t*, const uint8_t*);
void c420_h(uint8_t*, const uint8_t*, const uint8_t*);
void c420_v(uint8_t*, const uint8_t*, const uint8_t*);
void c420_p(uint8_t*, const uint8_t*, const uint8_t*);
void c422_dc(uint8_t*, const uint8_t*, const uint8_t*);
void c422_h(uint8_t*, const uint8_t*, const uint8_t*);
void c422_v(uint8_t*, const uint8_t*, const uint8_t*);
void c422_p(uint8_t*, const uint8_t*, const uint8_t*);
// For 4x4 blocks this level declares just vertical, horizontal and DC; the six diagonal 8-bit
// modes are in namespace ssse3.
void i4_v(uint8_t*, const uint8_t*, const uint8_t*);
void i4_h(uint8_t*, const uint8_t*, const uint8_t*);
void i4_dc(uint8_t*, const uint8_t*, const uint8_t*);
void i8_v(uint8_t*, const uint8_t*, const uint8_t*);
void i8_h(uint8_t*, const uint8_t*, const uint8_t*);
void i8_dc(uint8_t*, const uint8_t*, const uint8_t*);
// From here the order follows mode numbers 3 to 8, the slots these kernels take in an NxN table.
void i8_ddl(uint8_t*, const uint8_t*, const uint8_t*);
void i8_ddr(uint8_t*, const uint8_t*, const uint8_t*);
void i8_vr(uint8_t*, const uint8_t*, const uint8_t*);
void i8_hd(uint8_t*, const uint8_t*, const uint8_t*);
void i8_vl(uint8_t*, const uint8_t*, const uint8_t*);
void i8_hu(uint8_t*, const uint8_t*, const uint8_t*);

// The trailing uint16_t is the largest sample value. Among the portable kernels only 16x16 DC and
// plane prediction use it, but each one accepts it so that the signatures match.
void i16_v_hbd(uint16_t*, const uint16_t*, const uint16_t*, uint16_t);
void i16_h_hbd(uint16_t*, const uint16_t*, const uint16_t*, uint16_t);
void i16_dc_hbd(uint16_t*, const uint16_t*, const uint16_t*, uint16_t);
void i16_p_hbd(uint16_t*, const uint16_t*, const uint16_t*, uint16_t);
void i4_v_hbd(uint16_t*, const uint16_t*, const uint16_t*, uint16_t);
void i4_h_hbd(uint16_t*, const uint16_t*, const uint16_t*, uint16_t);
void i4_dc_hbd(uint16_t*, const uint16_t*, const uint16_t*, uint16_t);
void i8_v_hbd(uint16_t*, const uint16_t*, const uint16_t*, uint16_t);
void i8_h_hbd(uint16_t*, const uint16_t*, const uint16_t*, uint16_t);
void i8_dc_hbd(uint16_t*, const uint16_t*, const uint16_t*, uint16_t);
void i8_ddl_hbd(uint16_t*, const uint16_t*, const uint16_t*, uint16_t);
void i8_ddr_hbd(uint16_t*, const uint16_t*, const uint16_t*, uint16_t);
void i8_vr_hbd(uint16_t*, const uint16_t*, const uint16_t*, uint16_t);
void i8_hd_hbd(uint16_t*, const uint16_t*, const uint16_t*, uint16_t);
void i8_hu_hbd(uint16_t*, const uint16_t*, const uint16_t*, uint16_t);
void c420_dc_hbd(uint16_t*, const uint16_t*, const uint16_t*, uint16_t);
void c420_h_hbd(uint16_t*, const uint16_t*, const uint16_t*, uint16_t);
void c420_v_hbd(uint16_t*, const uint16_t*, const uint16_t*, uint16_t);
void c420_p_hbd(uint16_t*, const uint16_t*, const uint16_t*, uint16_t);
}  // namespace sse2

namespace ssse3 {
extern const dist_kernels sad_ssse3, satd_ssse3;
// These six match modes 3 to 8 in order. Modes 3 and 7 read top neighbours beyond the block width,
// so the top-right samples must be filled in.
void i4_ddl(uint8_t*, const uint8_t*, const uint8_t*);
void i4_ddr(uint8_t*, const uint8_t*, const uint8_t*);
void i4_vr(uint8_t*, const uint8_t*, const uint8_t*);
void i4_hd(uint8_t*, const uint8_t*, const uint8_t*);
void i4_vl(uint8_t*, const uint8_t*, const uint8_t*);
void i4_hu(uint8_t*, const uint8_t*, const uint8_t*);
extern const dist_kernels_hbd sad_hbd_ssse3, ssd_hbd_ssse3, satd_hbd_ssse3;
}  // namespace ssse3

}  // namespace avc::detail
