// CABAC binary arithmetic coder (H.264 9.3.4) with the context states of a slice: state
// initialisation from the slice QP, decisions, bypass and terminating bins, and the bin costs
// that the rate-distortion estimate sums instead of coding.
#pragma once

#include <cstdint>

#include "avc_control/bit_io.h"

namespace avc {

// Contexts by H.264 ctxIdx 0..1023, frame and field macroblocks (460 and above: the Cb and Cr
// residual blocks of 4:4:4 pictures and the coded_block_flag of 8x8 blocks there).
constexpr int cabac_context_count = 1024;

// A context state byte: pStateIdx << 1 | valMPS.
struct cabac_encoder {
  uint32_t low, range;
  int outstanding;  // bits whose value waits for the next decided bit
  int first_bit;    // the first bit produced is not written (firstBitFlag)
  int64_t bins;     // bins coded in the slice
  int64_t bits;     // bits produced in the slice, outstanding ones included
};

// Per state byte and bin: the state that follows and the cost of coding the bin, in 1/65536 bit.
struct cabac_state_tables {
  uint8_t next[128][2];
  int32_t cost[128][2];
};
extern const cabac_state_tables cabac_states;
// H.264 Table 9-44 rangeTabLPS by pStateIdx and qCodIRangeIdx.
extern const uint8_t cabac_range_lps[64][4];

void cabac_encoder_init(cabac_encoder* e);
// Context states of a slice type (0 P, 1 B, 2 I; cabac_init_idc 0 for P and B) at a QP.
void cabac_init_contexts(uint8_t* states, int slice_type, int qp);
// One state byte from an (m, n) pair at a QP.
uint8_t cabac_init_state(int m, int n, int qp);

// Writes a decided bit and the outstanding bits, which take the opposite value.
void cabac_put_bit(cabac_encoder* e, bit_writer* w, int bit);

inline void cabac_renorm(cabac_encoder* e, bit_writer* w) {
  while (e->range < 256) {
    if (e->low < 256) {
      cabac_put_bit(e, w, 0);
    } else if (e->low >= 512) {
      e->low -= 512;
      cabac_put_bit(e, w, 1);
    } else {
      e->low -= 256;
      ++e->outstanding;
    }
    e->range <<= 1;
    e->low <<= 1;
    ++e->bits;
  }
}

inline void cabac_encode_decision(cabac_encoder* e, bit_writer* w, uint8_t* state, int bin) {
  const int s = *state;
  const uint32_t r = cabac_range_lps[s >> 1][(e->range >> 6) & 3];
  e->range -= r;
  if (bin != (s & 1)) {
    e->low += e->range;
    e->range = r;
  }
  *state = cabac_states.next[s][bin];
  ++e->bins;
  cabac_renorm(e, w);
}

inline void cabac_encode_bypass(cabac_encoder* e, bit_writer* w, int bin) {
  e->low <<= 1;
  if (bin) e->low += e->range;
  if (e->low >= 1024) {
    cabac_put_bit(e, w, 1);
    e->low -= 1024;
  } else if (e->low < 512) {
    cabac_put_bit(e, w, 0);
  } else {
    e->low -= 512;
    ++e->outstanding;
  }
  ++e->bins;
  ++e->bits;
}
// With bin 1 the interval is flushed: the last bit written is the stop bit, then zero bits
// pad to the byte boundary.
void cabac_encode_terminate(cabac_encoder* e, bit_writer* w, int bin);

// Cost of a terminating bin 0 (end_of_slice_flag between macroblocks), in 1/65536 bit.
constexpr int32_t cabac_terminate_cost = 1988;

}  // namespace avc
