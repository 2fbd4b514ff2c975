// CAVLC residual block coding (H.264 clause 9.2) and the coded_block_pattern mapping.
#pragma once

#include <cstdint>

#include "avc_control/bit_io.h"

namespace avc {

// A variable-length code: value in its low len bits.
struct vlc_code {
  uint16_t code;
  uint8_t len;
};

// coeff_token by table (0: 0<=nC<2, 1: 2<=nC<4, 2: 4<=nC<8, 3: 8<=nC, 4: nC=-1, 5: nC=-2),
// TrailingOnes, TotalCoeff.
vlc_code cavlc_coeff_token(int table, int trailing_ones, int total_coeff);
// total_zeros of 4x4 blocks (max 15 or 16 coefficients), tzVlcIndex = TotalCoeff 1..15.
vlc_code cavlc_total_zeros(int total_coeff, int total_zeros);
// total_zeros of 2x2 chroma DC blocks, TotalCoeff 1..3.
vlc_code cavlc_total_zeros_dc2x2(int total_coeff, int total_zeros);
// total_zeros of 2x4 (4:2:2) chroma DC blocks, TotalCoeff 1..7.
vlc_code cavlc_total_zeros_dc2x4(int total_coeff, int total_zeros);
// run_before for zerosLeft 1..6 and above 6 (pass 7).
vlc_code cavlc_run_before(int zeros_left, int run_before);
// nC of a block from the counts of its left and upper neighbours (-1 when unavailable).
inline int cavlc_nc(int na, int nb) {
  if (na >= 0 && nb >= 0) return (na + nb + 1) >> 1;
  return na >= 0 ? na : nb >= 0 ? nb : 0;
}

// Writes one residual block: coeffs[0..max_coeff) in scan order; nc = -1 for 4:2:0 chroma DC,
// -2 for 4:2:2 chroma DC.
// Returns TotalCoeff. allow_long_escape permits level_prefix above 15 (High profiles).
int cavlc_write_block(bit_writer* w, const int16_t* coeffs, int max_coeff, int nc,
                      bool allow_long_escape = true);

// codeNum of coded_block_pattern for intra (inter = 0) or inter prediction, chroma_format_idc 1..3.
int cavlc_cbp_code(int cbp, int inter);
// The same for chroma_format_idc 0 and 3, whose pattern has no chroma bits.
int cavlc_cbp_code_no_chroma(int cbp, int inter);

}  // namespace avc
