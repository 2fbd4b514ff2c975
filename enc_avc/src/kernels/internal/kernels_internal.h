// Sub-tables and SIMD members of every family, shared between the kernel sources.
#pragma once

#include "avc_kernels/kernels.h"

namespace avc::detail {

// Portable sub-tables (constant-initialised).
extern const dist_kernels sad_portable, ssd_portable, satd_portable;
// The extern matters: a const object at namespace scope has internal linkage by default, so
// without it the sources could not share one definition.
extern const dist_kernels_hbd sad_hbd_portable, ssd_hbd_portable, satd_hbd_portable;
extern const intra16x16_kernels_t intra16x16_portable;
// The 4x4 mode cost steps in intra_ssse3.cpp call mode[3] to mode[8] of intra4x4_portable
// directly, without going through a selection. Those entries must stay callable, and reordering
// them would change which prediction each step measures.
extern const intra_nxn_kernels_t intra8x8_portable, intra4x4_portable;
extern const intra8x8_filter_t intra8x8_filter_portable;
extern const intra16x16_kernels_hbd_t intra16x16_hbd_portable;
extern const intra_nxn_kernels_hbd_t intra8x8_hbd_portable, intra4x4_hbd_portable;
extern const intra8x8_filter_hbd_t intra8x8_filter_hbd_portable;
// One table per chroma format. The sse2 functions below cover 4:2:0 and 4:2:2 for 8-bit samples
// but only 4:2:0 for 16-bit ones.
extern const chroma_pred_kernels_t chroma420_portable, chroma422_portable, chroma444_portable;
extern const chroma_pred_kernels_hbd_t chroma420_hbd_portable, chroma422_hbd_portable, chroma444_hbd_portable;

namespace sse2 {
// The suffix, not the namespace, tells the level here: the mmxext tables are declared beside the
// sse2 ones, so do not take everything in this namespace to need SSE2.
extern const dist_kernels sad_mmxext, ssd_mmxext, satd_mmxext, sad_sse2, ssd_sse2, satd_sse2;
extern const dist_kernels_hbd sad_hbd_sse2, ssd_hbd_sse2, satd_hbd_sse2;

// The 8-bit predictors share one signature, so each fits the same function pointer type. Only the
// first pointer is writable; measure() in intra_ssse3.cpp passes destination, top and left in that
// order. No stride is passed, so the destination layout is a convention: measure() reads a 4x4
// prediction as sixteen consecutive bytes.
void i16_v(uint8_t*, const uint8_t*, const uint8_t*);
void i16_h(uint8_t*, const uint8_t*, const uint8_t*);
void i16_dc(uint8_t*, const uint8_t*, const uint8_t*);
void i16_p(uint8_t*, const uint8_t*, const uint8_t*);
void c420_dc(uint8_t*, const uint8_t*, const uint8_t*);
void c420_h(uint8_t*, const uint8_t*, const uint8_t*);
void c420_v(uint8_t*, const uint8_t*, const uint8_t*);
void c420_p(uint8_t*, const uint8_t*, const uint8_t*);
void c422_dc(uint8_t*, const uint8_t*, const uint8_t*);
void c422_h(uint8_t*, const uint8_t*, const uint8_t*);
void c422_v(uint8_t*, const uint8_t*, const uint8_t*);
void c422_p(uint8_t*, const uint8_t*, const uint8_t*);
// Only three 4x4 predictors are declared at this level; the other six are in the ssse3 namespace,
// while all nine 8x8 ones are here.
void i4_v(uint8_t*, const uint8_t*, const uint8_t*);
void i4_h(uint8_t*, const uint8_t*, const uint8_t*);
void i4_dc(uint8_t*, const uint8_t*, const uint8_t*);
void i8_v(uint8_t*, const uint8_t*, const uint8_t*);
void i8_h(uint8_t*, const uint8_t*, const uint8_t*);
void i8_dc(uint8_t*, const uint8_t*, const uint8_t*);
void i8_ddl(uint8_t*, const uint8_t*, const uint8_t*);
void i8_ddr(uint8_t*, const uint8_t*, const uint8_t*);
void i8_vr(uint8_t*, const uint8_t*, const uint8_t*);
void i8_hd(uint8_t*, const uint8_t*, const uint8_t*);
void i8_vl(uint8_t*, const uint8_t*, const uint8_t*);
void i8_hu(uint8_t*, const uint8_t*, const uint8_t*);

// The 16-bit predictors take an extra uint16_t by value, so they cannot share a pointer type or a
// table with the 8-bit ones.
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
// i8_vl has no 16-bit counterpart in this namespace, so the 8-bit and 16-bit 8x8 lists do not pair
// up by position after i8_hd.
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
// For 8-bit samples this level has its own SAD and SATD tables but no SSD one; the 16-bit tables
// below cover all three.
extern const dist_kernels sad_ssse3, satd_ssse3;
void i4_ddl(uint8_t*, const uint8_t*, const uint8_t*);
void i4_ddr(uint8_t*, const uint8_t*, const uint8_t*);
void i4_vr(uint8_t*, const uint8_t*, const uint8_t*);
void i4_hd(uint8_t*, const uint8_t*, const uint8_t*);
void i4_vl(uint8_t*, const uint8_t*, const uint8_t*);
void i4_hu(uint8_t*, const uint8_t*, const uint8_t*);
extern const dist_kernels_hbd sad_hbd_ssse3, ssd_hbd_ssse3, satd_hbd_ssse3;
}  // namespace ssse3

}  // namespace avc::detail
