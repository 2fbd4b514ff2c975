// The engine's own integer 8x8 transform pair for source analysis and filtering (denoise,
// high-band energy, film grain); separate from the H.264 transforms of the block coding.
// Coefficient (u, v), u the horizontal and v the vertical frequency, is stored at 8u + v.
#pragma once

#include <cstdint>

namespace avc {

// Samples with a stride; 64 int16 coefficients out. A flat block of value s gives DC ~ 7.11 s.
void dct8x8_forward(const uint8_t* block, int stride, int16_t* coef);
// Coefficients in; samples clipped to 0..255 out.
void dct8x8_inverse(const int16_t* coef, uint8_t* block, int stride);
// The same for samples of up to 10 bits (16-bit words), clipped to 0..maximum.
void dct8x8_forward_hbd(const uint16_t* block, int stride, int16_t* coef);
void dct8x8_inverse_hbd(const int16_t* coef, uint16_t* block, int stride, int maximum);

extern const int32_t dct8_scale_table[4][16];

}  // namespace avc
