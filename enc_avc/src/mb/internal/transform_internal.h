// SIMD members of the transform family.
#pragma once

#include "avc_mb/transform.h"

namespace avc::detail {

// Where the level of each raster position of an 8x8 block goes: [field scan][cabac][raster]; with
// CABAC its scan position, else slot p / 4 of the interleaved list p % 4. Built at compile time, so
// that members compiled for a higher level run no code of their own before they are picked.
struct level_slot_table {
  uint8_t at[2][2][64];
};
consteval level_slot_table make_level_slots8() {
  level_slot_table t{};
  for (int f = 0; f < 2; ++f)
    for (int p = 0; p < 64; ++p) {
      const int r = (f ? field_scan8x8 : zigzag_scan8x8)[p];
      t.at[f][1][r] = uint8_t(p);
      t.at[f][0][r] = uint8_t((p % 4) * 16 + p / 4);
    }
  return t;
}
inline constexpr level_slot_table level_slots8 = make_level_slots8();

}  // namespace avc::detail

namespace avc::detail::sse2 {
void residual4x4(const uint8_t*, int, const uint8_t*, int, int, int, int16_t*);
void residual8x8(const uint8_t*, int, const uint8_t*, int, int, int, int16_t*);
void fwd4x4(int, int16_t*);
void inv4x4(int, int16_t*);
void fwd8x8(int, int16_t*);
void inv8x8(int, int16_t*);
uint32_t quant4x4(int, int, int16_t*, int16_t*, const quant4x4_params*, int);
uint32_t quant8x8(int, const quant8x8_params*, int16_t*, int16_t*, int);
void recon4x4(const uint8_t*, int, const int16_t*, uint8_t*, int, int, int);
void recon8x8(const uint8_t*, int, const int16_t*, uint8_t*, int, int, int);
void fwd4x4_hbd(int, int32_t*);
void inv4x4_hbd(int, int32_t*);
uint32_t quant4x4_hbd(int, int, int32_t*, int16_t*, const quant4x4_params*, int);
uint32_t quant8x8_hbd(int, const quant8x8_params*, int32_t*, int16_t*, int);
void recon4x4_hbd(const uint16_t*, int, const int32_t*, uint16_t*, int, int, int, int);
void recon8x8_hbd(const uint16_t*, int, const int32_t*, uint16_t*, int, int, int, int);
}  // namespace avc::detail::sse2

// AVX2 members (transform_avx2.cpp, compiled with -mavx2 and reached only through the selection).
namespace avc::detail::avx2 {
void residual8x8(const uint8_t*, int, const uint8_t*, int, int, int, int16_t*);
void fwd4x4(int, int16_t*);
void fwd8x8(int, int16_t*);
uint32_t quant4x4(int, int, int16_t*, int16_t*, const quant4x4_params*, int);
uint32_t quant8x8(int, const quant8x8_params*, int16_t*, int16_t*, int);
}  // namespace avc::detail::avx2
