// Pixel, transform and input kernels of the MPEG-4 engine. Each family has a portable member
// and members per processor level; an engine start chooses, for its flag word, portable first
// and then each allowed level's member (codec::pick), and keeps a pointer to that immutable
// choice for as long as it runs, so engines started at other levels never change it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "codec_kernels/cpu.h"

namespace m4k {

// Processor feature flags of the engine (the MPEG-4 layout of codec_kernels/cpu.h).
enum : uint32_t {
  cpu_mmx = codec::m4_cpu::mmx,
  cpu_mmxext = codec::m4_cpu::mmxext,
  cpu_sse2 = codec::m4_cpu::sse2
};

using sad_fn = uint32_t (*)(const uint8_t* cur, int cur_stride, const uint8_t* ref, int ref_stride);
// Half-sample prediction of a size x size block; dxy bit 0 horizontal, bit 1 vertical half;
// rounding is the VOP rounding type (0 or 1).
using hpel_fn = void (*)(uint8_t* dst, int dst_stride, const uint8_t* src, int src_stride, int size, int dxy,
                         int rounding);
using dct_fn = void (*)(int16_t* block);
// H.263 quantisers: levels out, coefficients in (replaced by their reconstruction).
using quant_h263_fn = int (*)(int16_t* level, int16_t* coef, int32_t recip, int step, int add, int offset,
                              int32_t* distortion);
// MPEG quantisers with the default matrices: levels out (intra: positions 1..63, position 0 left
// alone), coefficients replaced by the reconstruction; k is the intra rounding term (the inter
// member ignores it and applies the mismatch control). Returns the sum of the level magnitudes
// (inter) or 0 (intra).
using quant_mpeg_fn = int (*)(int16_t* level, int16_t* coef, int32_t recip, int k, int qp,
                              int32_t* distortion);
// Activity: sum of absolute deviations of a 16x16 block from its mean.
using activity_fn = uint32_t (*)(const uint8_t* src, int stride);
// Packed 4:2:2 (YUY2 or UYVY) frame to planar 4:2:0; chroma stride = stride >> 1.
using packed_fn = void (*)(const uint8_t* src, int pitch, int stride, uint8_t* const planes[3], int width,
                           int height);
// SAD of a size x size block (8 or 16) against the half-sample prediction at ref (dxy bit 0
// horizontal, bit 1 vertical half) with the rounding type.
using hpel_sad_fn = uint32_t (*)(const uint8_t* cur, int cur_stride, const uint8_t* ref, int ref_stride,
                                 int size, int dxy, int rounding);
// Quarter-sample prediction of a size x size block (8 or 16) whose whole-sample position is src;
// fx and fy are the quarter fractions 0..3. Reads size + 1 rows and columns from src (the 8-tap
// filter mirrors at the block's edges).
using qpel_fn = void (*)(uint8_t* dst, int dst_stride, const uint8_t* src, int src_stride, int size, int fx,
                         int fy, int rounding);
// 8x8 residual: res[8r + c] = cur[r, c] - pred[r, c].
using residual_fn = void (*)(int16_t* res, const uint8_t* cur, int cur_stride, const uint8_t* pred,
                             int pred_stride);
// 8x8: dst[r, c] = clamp(pred[r, c] + res[8r + c], 0, 255).
using add_clip_fn = void (*)(uint8_t* dst, int dst_stride, const int16_t* res, const uint8_t* pred,
                             int pred_stride);
// 8x8: dst[r, c] = clamp(block[8r + c], 0, 255).
using store_clip_fn = void (*)(uint8_t* dst, int dst_stride, const int16_t* block);
// 8x8: block[8r + c] = src[r, c].
using load_fn = void (*)(int16_t* block, const uint8_t* src, int src_stride);
// size x size (8 or 16): dst = (a + b + 1) >> 1; dst may be a.
using average_fn = void (*)(uint8_t* dst, int dst_stride, const uint8_t* a, int a_stride, const uint8_t* b,
                            int b_stride, int size);
// Copies rows of 8 (copy8) or 16 (copy16) samples.
using copy_fn = void (*)(uint8_t* dst, int dst_stride, const uint8_t* src, int src_stride, int rows);
// H.263 Annex J edge filter of 8 positions: p is the first sample past the edge (the row below a
// horizontal edge, the column right of a vertical one); strength 1..12.
using deblock_fn = void (*)(uint8_t* p, int stride, int strength);
// Sum of squared differences of a width x height area.
using sse_fn = uint64_t (*)(const uint8_t* a, int a_stride, const uint8_t* b, int b_stride, int width,
                            int height);
// Frame or field DCT of a 16x16 luma residual (16-bit samples, stride 16): 1 field, 0 frame.
using field_decision_fn = int (*)(const int16_t* mb);

// The members an engine codes with, one per family.
struct kernel_slots {
  sad_fn sad16;
  sad_fn sad8;
  hpel_fn hpel;
  dct_fn fdct;
  dct_fn idct;
  quant_h263_fn quant_intra;
  quant_h263_fn quant_inter;
  quant_mpeg_fn quant_mpeg_intra;
  quant_mpeg_fn quant_mpeg_inter;
  activity_fn activity16;
  packed_fn yuy2_to_i420;
  packed_fn uyvy_to_i420;
  hpel_sad_fn hpel_sad;
  qpel_fn qpel;
  residual_fn residual;
  add_clip_fn add_clip;
  store_clip_fn store_clip;
  load_fn load;
  average_fn average;
  copy_fn copy8;
  copy_fn copy16;
  deblock_fn deblock_h;
  deblock_fn deblock_v;
  sse_fn sse;
  field_decision_fn field_decision;
};

// Levels: portable, MMX (0x20), MMX extensions (0x20 and 0x200), SSE2 (0x2000).
enum level : int { level_portable, level_mmx, level_mmxext, level_sse2, level_count };
inline constexpr uint32_t level_needs[level_count] = {0, cpu_mmx, cpu_mmx | cpu_mmxext, cpu_sse2};
const char* level_name(int level);

// Every family's members by level; null where a level has no member of its own.
struct kernel_catalogue {
  sad_fn sad16[level_count];
  sad_fn sad8[level_count];
  hpel_fn hpel[level_count];
  dct_fn fdct[level_count];
  dct_fn idct[level_count];
  quant_h263_fn quant_intra[level_count];
  quant_h263_fn quant_inter[level_count];
  quant_mpeg_fn quant_mpeg_intra[level_count];
  quant_mpeg_fn quant_mpeg_inter[level_count];
  activity_fn activity16[level_count];
  packed_fn yuy2_to_i420[level_count];
  packed_fn uyvy_to_i420[level_count];
  hpel_sad_fn hpel_sad[level_count];
  qpel_fn qpel[level_count];
  residual_fn residual[level_count];
  add_clip_fn add_clip[level_count];
  store_clip_fn store_clip[level_count];
  load_fn load[level_count];
  average_fn average[level_count];
  copy_fn copy8[level_count];
  copy_fn copy16[level_count];
  deblock_fn deblock_h[level_count];
  deblock_fn deblock_v[level_count];
  sse_fn sse[level_count];
  field_decision_fn field_decision[level_count];
};
const kernel_catalogue& kernel_tables();

// The choice for a flag word (pure), and the same as an immutable record kept for the process.
kernel_slots kernels_select(uint32_t flags);
const kernel_slots& kernels_for(uint32_t flags);

// Detects the processor, limits it by the win.ini [mpeg4_encoder] CPUFeatures tokens when the
// key exists, and returns the flags used with their kernels.
struct kernel_choice {
  uint32_t flags;
  const kernel_slots* kernels;
};
kernel_choice kernels_init(uint32_t limit_mask = 0xFFFFFFFFu);
uint32_t cpu_detect();
// Parses CPUFeatures tokens ("none", "mmx", "mmxext", "sse2", separated by blanks or commas)
// into a mask; -1 when the text has no known token.
int64_t parse_cpu_tokens(const char* text);

// Portable members (also the reference of the checker).
uint32_t sad16_c(const uint8_t* cur, int cs, const uint8_t* ref, int rs);
uint32_t sad8_c(const uint8_t* cur, int cs, const uint8_t* ref, int rs);
void hpel_c(uint8_t* dst, int ds, const uint8_t* src, int ss, int size, int dxy, int rounding);
void fdct_c(int16_t* block);
// The processor levels' forward transform (AP-922 rows, scaled-tangent columns, 16-bit steps):
// the reference of its vector members, and its tables.
void fdct_ap922(int16_t* block);
extern const int16_t fdct_row_correction[8][8];
// Coefficients of the eight outputs of a row over its four sums (even outputs) or differences (odd).
void fdct_row_coefficients(int row, int32_t out[8][4]);
void idct_chen_wang(int16_t* block);       // integer Chen-Wang
void idct_ap922(int16_t* block, int set);  // AP-922 row/column, rounding set 0 (A) or 1 (B)
void idct_ap922_a(int16_t* block);
void idct_ap922_b(int16_t* block);  // rounding set B: the reference of the SSE2 member
int quant_h263_intra_c(int16_t* level, int16_t* coef, int32_t recip, int step, int add, int offset,
                       int32_t* distortion);
int quant_h263_inter_c(int16_t* level, int16_t* coef, int32_t recip, int step, int add, int offset,
                       int32_t* distortion);
uint32_t activity16_c(const uint8_t* src, int stride);
uint32_t hpel_sad_c(const uint8_t* cur, int cs, const uint8_t* ref, int rs, int size, int dxy, int rounding);
void qpel_c(uint8_t* dst, int ds, const uint8_t* src, int ss, int size, int fx, int fy, int rounding);
void residual_c(int16_t* res, const uint8_t* cur, int cs, const uint8_t* pred, int ps);
void add_clip_c(uint8_t* dst, int ds, const int16_t* res, const uint8_t* pred, int ps);
void store_clip_c(uint8_t* dst, int ds, const int16_t* block);
void load_c(int16_t* block, const uint8_t* src, int ss);
void average_c(uint8_t* dst, int ds, const uint8_t* a, int as, const uint8_t* b, int bs, int size);
void copy8_c(uint8_t* dst, int ds, const uint8_t* src, int ss, int rows);
void copy16_c(uint8_t* dst, int ds, const uint8_t* src, int ss, int rows);
void deblock_h_c(uint8_t* p, int stride, int strength);
void deblock_v_c(uint8_t* p, int stride, int strength);
uint64_t sse_c(const uint8_t* a, int as, const uint8_t* b, int bs, int width, int height);
int field_decision_c(const int16_t* mb);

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

// SSE2 members.
namespace sse2 {
uint32_t sad16(const uint8_t* cur, int cs, const uint8_t* ref, int rs);
uint32_t sad8(const uint8_t* cur, int cs, const uint8_t* ref, int rs);
void hpel(uint8_t* dst, int ds, const uint8_t* src, int ss, int size, int dxy, int rounding);
void idct_ap922_b(int16_t* block);
void fdct(int16_t* block);
int quant_h263_intra(int16_t* level, int16_t* coef, int32_t recip, int step, int add, int offset,
                     int32_t* distortion);
int quant_h263_inter(int16_t* level, int16_t* coef, int32_t recip, int step, int add, int offset,
                     int32_t* distortion);
int quant_mpeg_intra(int16_t* level, int16_t* coef, int32_t recip, int k, int qp, int32_t* distortion);
int quant_mpeg_inter(int16_t* level, int16_t* coef, int32_t recip, int k, int qp, int32_t* distortion);
uint32_t activity16(const uint8_t* src, int stride);
uint32_t hpel_sad(const uint8_t* cur, int cs, const uint8_t* ref, int rs, int size, int dxy, int rounding);
void qpel(uint8_t* dst, int ds, const uint8_t* src, int ss, int size, int fx, int fy, int rounding);
void residual(int16_t* res, const uint8_t* cur, int cs, const uint8_t* pred, int ps);
void add_clip(uint8_t* dst, int ds, const int16_t* res, const uint8_t* pred, int ps);
void store_clip(uint8_t* dst, int ds, const int16_t* block);
void load(int16_t* block, const uint8_t* src, int ss);
void average(uint8_t* dst, int ds, const uint8_t* a, int as, const uint8_t* b, int bs, int size);
void copy8(uint8_t* dst, int ds, const uint8_t* src, int ss, int rows);
void copy16(uint8_t* dst, int ds, const uint8_t* src, int ss, int rows);
void deblock_h(uint8_t* p, int stride, int strength);
void deblock_v(uint8_t* p, int stride, int strength);
uint64_t sse(const uint8_t* a, int as, const uint8_t* b, int bs, int width, int height);
int field_decision(const int16_t* mb);
}  // namespace sse2

}  // namespace m4k
