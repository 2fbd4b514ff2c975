// SIMD members of the transform family.
#pragma once

#include "avc_mb/transform.h"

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
