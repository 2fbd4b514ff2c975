// Source conditioning of the macroblock preparation: black level and DCT-domain denoise.
#include <cstdlib>
#include <cstring>

#include "avc_kernels/dct8.h"
#include "avc_mbcode/mb.h"

namespace avc {

namespace {

// Luma samples at or below the level become black (16 at 8 bits, scaled by `shift` above); above
// the lower bound only where at least four neighbours inside the block are dark too.
template <class S>
void black_level_clamp(S* y, int level, int shift) {
  const int black = 16 << shift;
  if (level <= black) return;
  if (level < (30 << shift)) {
    for (int i = 0; i < 256; ++i)
      if (y[i] <= level) y[i] = S(black);
    return;
  }
  bool dark[16][16];
  for (int r = 0; r < 16; ++r)
    for (int c = 0; c < 16; ++c) dark[r][c] = y[16 * r + c] <= level;
  for (int r = 0; r < 16; ++r)
    for (int c = 0; c < 16; ++c) {
      if (!dark[r][c]) continue;
      int n = 0;
      for (int dr = -1; dr <= 1; ++dr)
        for (int dc = -1; dc <= 1; ++dc) {
          if (!dr && !dc) continue;
          const int rr = r + dr, cc = c + dc;
          if (rr >= 0 && rr < 16 && cc >= 0 && cc < 16 && dark[rr][cc]) ++n;
        }
      if (n >= 4) y[16 * r + c] = S(black);
    }
}

// Every AC coefficient of the 8x8 block shrunk towards zero, large and low ones spared.
void shrink_ac(int16_t* F, int k) {
  for (int i = 1; i < 64; ++i) {
    const int u = i / 8, v = i % 8;
    const int w = u > v ? u : v;
    const int64_t e = F[i];
    const int64_t N = std::llabs(e) * std::llabs(e) * std::llabs(e);
    const int64_t D = N + int64_t(int32_t(int64_t(k) * w * w + 1));
    F[i] = int16_t((e * N + D / 2) / D);
  }
}

}  // namespace

void black_level_clamp_8bit(uint8_t* y, int level) { black_level_clamp(y, level, 0); }
void black_level_clamp_16bit(uint16_t* y, int level, int depth) { black_level_clamp(y, level, depth - 8); }

void dct_denoise_block_8bit(uint8_t* block, int stride, int k) {
  int16_t F[64];
  dct8x8_forward(block, stride, F);
  shrink_ac(F, k);
  dct8x8_inverse(F, block, stride);
}

void dct_denoise_block_16bit(uint16_t* block, int stride, int k, int maximum) {
  int16_t F[64];
  dct8x8_forward_hbd(block, stride, F);
  shrink_ac(F, k);
  dct8x8_inverse_hbd(F, block, stride, maximum);
}

int64_t block_high_band_energy_16bit(const uint16_t* block, int start) {
  if (start > 7) return 0;
  int16_t F[64];
  dct8x8_forward_hbd(block, 16, F);
  int64_t e = 0;
  for (int u = start; u < 8; ++u)
    for (int v = start; v < 8; ++v) e += int64_t(F[8 * u + v]) * F[8 * u + v];
  return e;
}

}  // namespace avc
