// Residual, transform, quantisation and reconstruction primitives of the AVC encoder,
// and the chroma DC stage.
//
// The decoder-side halves (dequantisation, inverse transforms, reconstruction) are the
// H.264 decoding process (clauses 8.5.9 to 8.5.13) bit for bit; the forward transforms
// and the dead-zone quantiser are the encoder's own, given exactly here.
//
// Coefficient blocks: 4x4 = 16 consecutive values, entry x + 4y; 8x8 = 64 values, entry
// x + 8y; a grid of blocks is stored block after block in raster order of the blocks.
// Coefficients are int16 on the 8-bit sample path and int32 on the 16-bit path
// (`_wide` stages); levels are int16 on both.
#pragma once

#include <cstdint>

#include "avc_kernels/kernels.h"

namespace avc {

// Quantisation record of one block kind (see the macroblock context). Rows: 0 intra, 1 inter.
// mult and dequant: QP % 6 tables, position (x, y) at x + 8y for both block sizes (4x4
// tables repeat each row of four); rounding: QP / 6 offsets, x + 4y (4x4) or x + 8y (8x8).
struct quant4x4_params {
  int32_t qp_div6;     // (QP + 6 x (bit depth - 8)) / 6
  int32_t cabac;       // the slice is coded with CABAC
  int32_t table_row;   // row used by the chroma pipelines
  int32_t field_scan;  // levels in field scan instead of zig-zag
  const uint16_t* mult[2];
  const int16_t* dequant[2];
  const int32_t* rounding[2];
  int32_t qp_div6_dc;  // chroma only: for chroma QP + 3 (4:2:2 DC)
  const uint16_t* mult_dc[2];
  const int16_t* dequant_dc[2];
  const int32_t* rounding_dc[2];
};
struct quant8x8_params {
  int32_t qp_div6;
  int32_t cabac;
  int32_t table_row;
  int32_t field_scan;
  const uint16_t* mult[2];
  const int16_t* dequant[2];
  const int32_t* rounding[2];
};

// Scan orders (H.264 Tables 8-13 and 8-14) as raster indexes; constants, so that the vector
// members can build their tables from them at compile time.
inline constexpr uint8_t zigzag_scan4x4[16] = {0, 1, 4, 8, 5, 2, 3, 6, 9, 12, 13, 10, 7, 11, 14, 15};
inline constexpr uint8_t field_scan4x4[16] = {0, 4, 1, 8, 12, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15};
inline constexpr uint8_t zigzag_scan8x8[64] = {
    0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,  12, 19, 26, 33, 40, 48,
    41, 34, 27, 20, 13, 6,  7,  14, 21, 28, 35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23,
    30, 37, 44, 51, 58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63};
inline constexpr uint8_t field_scan8x8[64] = {0,  8,  16, 1,  9,  24, 32, 17, 2,  25, 40, 48, 56, 33, 10, 3,
                                              18, 41, 49, 57, 26, 11, 4,  19, 34, 42, 50, 58, 27, 12, 5,  20,
                                              35, 43, 51, 59, 28, 13, 6,  21, 36, 44, 52, 60, 29, 14, 22, 37,
                                              45, 53, 61, 30, 7,  15, 38, 46, 54, 62, 23, 31, 39, 47, 55, 63};

// ---- portable stages, 8-bit samples / int16 coefficients ----
void residual4x4_8bit(const uint8_t* src, int src_stride, const uint8_t* pred, int pred_stride, int blocks_w,
                      int blocks_h, int16_t* coef);
void residual8x8_8bit(const uint8_t* src, int src_stride, const uint8_t* pred, int pred_stride, int blocks_w,
                      int blocks_h, int16_t* coef);
void fwd4x4(int n, int16_t* coef);
void fwd8x8(int n, int16_t* coef);
// Halves the sixteen blocks' DCs and applies the 4x4 Hadamard; F(u, v) -> DC of block u + 4v.
void dc_hadamard4x4(int16_t* blocks);
// Quantises the sixteen DC positions in scan order with shift = qp_div6 + 16 and the doubled
// rounding offset; levels go to dc_levels[scan position] and replace the DCs in place.
// Returns non-zero when a level is non-zero.
int quant_dc4x4(int shift, int16_t* blocks, int16_t* dc_levels, uint16_t mult, int32_t rounding2, int field);
// Inverse Hadamard of the DC levels and dequantisation (scale = dequant(0,0) << qp_div6).
void dequant_dc4x4(int16_t* blocks, int32_t scale);
// Quantises n blocks in scan order from scan position `first` (0, or 1 to skip the DC):
// levels to levels[16 b + p], coefficients replaced by their dequantised values.
// Returns an n-bit mask, first block in the highest bit.
uint32_t quant4x4(int n, int row, int16_t* coef, int16_t* levels, const quant4x4_params* q, int first);
// Quantises n 8x8 blocks; levels sequential (64 per block) with cabac, else as four
// interleaved 16-entry lists per block (entry p -> list p % 4, slot p / 4).
// Returns a mask with bit i for block i.
uint32_t quant8x8(int row, const quant8x8_params* q, int16_t* coef, int16_t* levels, int n);
// Inverse transforms without the final (x + 32) >> 6.
void inv4x4(int n, int16_t* coef);
void inv8x8(int n, int16_t* coef);
// sample = clip(pred + ((coef + 32) >> 6), 0, 255)
void recon4x4_8bit(const uint8_t* pred, int pred_stride, const int16_t* coef, uint8_t* rec, int rec_stride,
                   int blocks_w, int blocks_h);
void recon8x8_8bit(const uint8_t* pred, int pred_stride, const int16_t* coef, uint8_t* rec, int rec_stride,
                   int blocks_w, int blocks_h);

// ---- portable stages, 16-bit samples / int32 coefficients ----
void residual4x4_16bit(const uint16_t* src, int src_stride, const uint16_t* pred, int pred_stride,
                       int blocks_w, int blocks_h, int32_t* coef);
void residual8x8_16bit(const uint16_t* src, int src_stride, const uint16_t* pred, int pred_stride,
                       int blocks_w, int blocks_h, int32_t* coef);
void fwd4x4_wide(int n, int32_t* coef);
void fwd8x8_wide(int n, int32_t* coef);
void dc_hadamard4x4_wide(int32_t* blocks);
int quant_dc4x4_wide(int shift, int32_t* blocks, int16_t* dc_levels, uint16_t mult, int32_t rounding2,
                     int field);
void dequant_dc4x4_wide(int32_t* blocks, int32_t scale);
uint32_t quant4x4_wide(int n, int row, int32_t* coef, int16_t* levels, const quant4x4_params* q, int first);
uint32_t quant8x8_wide(int row, const quant8x8_params* q, int32_t* coef, int16_t* levels, int n);
void inv4x4_wide(int n, int32_t* coef);
void inv8x8_wide(int n, int32_t* coef);
void recon4x4_16bit(const uint16_t* pred, int pred_stride, const int32_t* coef, uint16_t* rec, int rec_stride,
                    int blocks_w, int blocks_h, int max_sample);
void recon8x8_16bit(const uint16_t* pred, int pred_stride, const int32_t* coef, uint16_t* rec, int rec_stride,
                    int blocks_w, int blocks_h, int max_sample);

// ---- chroma DC (4:2:0 2x2 and 4:2:2 2x4) ----
// 2x2: the DCs of the four blocks by address; levels f(0,0), f(1,0), f(0,1), f(1,1).
int chroma_dc2x2_8bit(int16_t* const dc[4], int16_t* levels, const quant4x4_params* q);
int chroma_dc2x2_16bit(int32_t* const dc[4], int16_t* levels, const quant4x4_params* q);
// 2x4: eight consecutive 4x4 blocks k = 0..7 (column k % 2, row k / 2); level 4u + v.
int chroma_dc2x4_8bit(int16_t* blocks, int16_t* levels, const quant4x4_params* q);
int chroma_dc2x4_16bit(int32_t* blocks, int16_t* levels, const quant4x4_params* q);

// ---- the transform family: the stages above by level ----
// The vector members equal the portable stages for every input the block coding
// pipelines pass: residuals of valid samples, their transforms and quantised levels,
// tables whose weights are at least 4 (4x4) or 6 (8x8). The 8-bit quantisers are equal
// for any input; the 8-bit transforms keep intermediates in 16 bits as H.264 allows for
// 8-bit video; the 16-bit quantisers compute the dequantised value in 32 bits.
struct transform_kernels {
  kernel_level level;
  void (*residual4x4)(const uint8_t*, int, const uint8_t*, int, int, int, int16_t*);
  void (*residual8x8)(const uint8_t*, int, const uint8_t*, int, int, int, int16_t*);
  void (*fwd4x4)(int, int16_t*);
  void (*fwd8x8)(int, int16_t*);
  void (*dc_hadamard4x4)(int16_t*);
  int (*quant_dc4x4)(int, int16_t*, int16_t*, uint16_t, int32_t, int);
  void (*dequant_dc4x4)(int16_t*, int32_t);
  uint32_t (*quant4x4)(int, int, int16_t*, int16_t*, const quant4x4_params*, int);
  uint32_t (*quant8x8)(int, const quant8x8_params*, int16_t*, int16_t*, int);
  void (*inv4x4)(int, int16_t*);
  void (*inv8x8)(int, int16_t*);
  void (*recon4x4)(const uint8_t*, int, const int16_t*, uint8_t*, int, int, int);
  void (*recon8x8)(const uint8_t*, int, const int16_t*, uint8_t*, int, int, int);
  int (*chroma_dc2x2)(int16_t* const[4], int16_t*, const quant4x4_params*);
  int (*chroma_dc2x4)(int16_t*, int16_t*, const quant4x4_params*);
};
struct transform_kernels_hbd {
  kernel_level level;
  void (*residual4x4)(const uint16_t*, int, const uint16_t*, int, int, int, int32_t*);
  void (*residual8x8)(const uint16_t*, int, const uint16_t*, int, int, int, int32_t*);
  void (*fwd4x4)(int, int32_t*);
  void (*fwd8x8)(int, int32_t*);
  void (*dc_hadamard4x4)(int32_t*);
  int (*quant_dc4x4)(int, int32_t*, int16_t*, uint16_t, int32_t, int);
  void (*dequant_dc4x4)(int32_t*, int32_t);
  uint32_t (*quant4x4)(int, int, int32_t*, int16_t*, const quant4x4_params*, int);
  uint32_t (*quant8x8)(int, const quant8x8_params*, int32_t*, int16_t*, int);
  void (*inv4x4)(int, int32_t*);
  void (*inv8x8)(int, int32_t*);
  void (*recon4x4)(const uint16_t*, int, const int32_t*, uint16_t*, int, int, int, int);
  void (*recon8x8)(const uint16_t*, int, const int32_t*, uint16_t*, int, int, int, int);
  int (*chroma_dc2x2)(int32_t* const[4], int16_t*, const quant4x4_params*);
  int (*chroma_dc2x4)(int32_t*, int16_t*, const quant4x4_params*);
};

// Sub-tables by level (index = kernel_level; null where a level has none of its own):
// 8-bit portable, MMX extensions, SSE2, AVX2; 16-bit portable, SSE2.
struct transform_catalogue {
  const transform_kernels* t8[kernel_levels];
  const transform_kernels_hbd* t16[kernel_levels];
};
const transform_catalogue& transform_tables();

struct transform_set {
  const transform_kernels* transform_kernels8;
  const transform_kernels_hbd* transform_kernels16;
};
transform_set transforms_select(uint32_t flags);

}  // namespace avc
