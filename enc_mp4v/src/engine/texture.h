// Texture and macroblock-layer coding: coefficient codes and their bit counts, motion vector
// differences, intra DC, and the macroblock writers.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdlib>

#include "bitwriter.h"
#include "coding.h"
#include "vlc.h"

// Coefficient coders.
enum m4_coder : int {
  m4_coder_mpeg4_intra = 0,  // MPEG-4 intra table with escapes
  m4_coder_mpeg4_inter = 1,  // MPEG-4 inter table with escapes
  m4_coder_h263 = 2,         // H.263 Table 16 with the short escape
  m4_coder_aic = 3,          // H.263 Annex I intra table with the short escape
};

// Bits of the events of a block read in `scan` order from position `start`; annex_t allows the
// extended escape of H.263 Annex T.
int m4_block_bits(const int16_t* level, const uint8_t* scan, int start, int coder, bool annex_t);
void m4_put_block(m4_bit_writer* w, const int16_t* level, const uint8_t* scan, int start, int coder,
                  bool annex_t);

// Motion vector differences: MPEG-4 / H.263 with f_code, H.263 Annex D reversible codes. The
// bit count is inline: the motion search asks for it at every point it tries.
inline int m4_mvd_bits(int d, int f_code) {
  const int r_size = f_code - 1;
  const int f = 1 << r_size;
  const int range = 64 * f;
  if (d < -32 * f) d += range;
  if (d > 32 * f - 1) d -= range;
  if (d == 0) return 1;
  const int code = ((std::abs(d) - 1) >> r_size) + 1;
  return m4_mvd[std::min(code, 32)].len + 1 + r_size;
}
// m4_mvd_bits of every difference d with |d| < 32 << f_code, indexed by d (f_code 1..7), for
// the searches that price many points.
const uint8_t* m4_mvd_bits_row(int f_code);
void m4_put_mvd(m4_bit_writer* w, int d, int f_code);
int m4_umv_bits(int d);
void m4_put_umv(m4_bit_writer* w, int d);

// MPEG-4 intra DC differential (luminance or chrominance table).
int m4_dc_bits(int diff, bool luma);
void m4_put_dc(m4_bit_writer* w, int diff, bool luma);

const uint8_t* m4_scan(int index);  // 0 zigzag, 1 alternate horizontal, 2 alternate vertical

// Header bits and writers of a macroblock for a trial (I/P or B picture).
int m4_mb_header_bits(const m4_mb_ctx* c, const m4_trial* t);
void m4_put_mb(const m4_mb_ctx* c, const m4_trial* t, m4_bit_writer* w);
