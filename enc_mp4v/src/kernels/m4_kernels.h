// Pixel and transform kernels of the MPEG-4 engine. Each family is reached through a
// process-wide slot filled by the selection step: the portable member first, then the member
// of each higher level that the processor has.
#pragma once

#include <cstddef>
#include <cstdint>

namespace m4k {

// Processor feature flags of the engine.
enum : uint32_t { cpu_mmx = 0x20, cpu_mmxext = 0x200, cpu_sse2 = 0x2000 };

using sad_fn = uint32_t (*)(const uint8_t* cur, int cur_stride, const uint8_t* ref, int ref_stride);
// Half-sample prediction of a size x size block; dxy bit 0 horizontal, bit 1 vertical half;
// rounding is the VOP rounding type (0 or 1).
using hpel_fn = void (*)(uint8_t* dst, int dst_stride, const uint8_t* src, int src_stride, int size, int dxy,
                         int rounding);
using dct_fn = void (*)(int16_t* block);
// H.263 quantisers: levels out, coefficients in (replaced by their reconstruction).
using quant_h263_fn = int (*)(int16_t* level, int16_t* coef, int32_t recip, int step, int add, int offset,
                              int32_t* distortion);
// Activity: sum of absolute deviations of a 16x16 block from its mean.
using activity_fn = uint32_t (*)(const uint8_t* src, int stride);

struct kernel_slots {
  sad_fn sad16;
  sad_fn sad8;
  hpel_fn hpel;
  dct_fn fdct;
  dct_fn idct;
  quant_h263_fn quant_intra;
  quant_h263_fn quant_inter;
  activity_fn activity16;
};

// A family member table per level: [0] portable, [1] SSE2 (null entries keep the lower member).
struct kernel_level_table {
  const char* name;
  uint32_t required;
  kernel_slots slots;
};
const kernel_level_table& portable_table();
const kernel_level_table& mmxext_table();
const kernel_level_table& sse2_table();

// The slots in use.
extern kernel_slots slots;

// Detects the processor (limited by the win.ini [mpeg4_encoder] CPUFeatures tokens when the key
// exists) and fills the slots. Returns the flags used.
uint32_t kernels_init(uint32_t limit_mask = 0xFFFFFFFFu);
uint32_t cpu_detect();
// Parses CPUFeatures tokens ("none", "mmx", "mmxext", "sse2", separated by blanks or commas)
// into a mask; -1 when the text has no known token.
int64_t parse_cpu_tokens(const char* text);

// Portable members (also the reference of the checker).
uint32_t sad16_c(const uint8_t* cur, int cs, const uint8_t* ref, int rs);
uint32_t sad8_c(const uint8_t* cur, int cs, const uint8_t* ref, int rs);
void hpel_c(uint8_t* dst, int ds, const uint8_t* src, int ss, int size, int dxy, int rounding);
void fdct_c(int16_t* block);
void idct_chen_wang(int16_t* block);       // integer Chen-Wang
void idct_ap922(int16_t* block, int set);  // AP-922 row/column, rounding set 0 (A) or 1 (B)
void idct_ap922_a(int16_t* block);
void idct_ap922_b(int16_t* block);
int quant_h263_intra_c(int16_t* level, int16_t* coef, int32_t recip, int step, int add, int offset,
                       int32_t* distortion);
int quant_h263_inter_c(int16_t* level, int16_t* coef, int32_t recip, int step, int add, int offset,
                       int32_t* distortion);
uint32_t activity16_c(const uint8_t* src, int stride);

extern const int32_t qp_reciprocal[32];

// MPEG quantisation with the default matrices of ISO/IEC 14496-2 (raster order).
extern const int16_t mpeg_intra_matrix[64];
extern const int16_t mpeg_inter_matrix[64];
// Levels out (intra: positions 1..63), coefficients replaced by the reconstruction; the inter
// member applies the mismatch control and returns the sum of the level magnitudes.
int quant_mpeg_intra_c(int16_t* level, int16_t* coef, int32_t recip, int k, int qp, int32_t* distortion);
int quant_mpeg_inter_c(int16_t* level, int16_t* coef, int32_t recip, int k, int qp, int32_t* distortion);
// Reconstruction of MPEG levels (after the caller limited them).
void dequant_mpeg(const int16_t* level, int16_t* coef, int qp, bool intra);

}  // namespace m4k
