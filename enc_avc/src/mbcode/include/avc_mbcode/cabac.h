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
//
// The coder forms whole bytes instead of single bits: low keeps the interval's base with the
// bits shifted out above its 10-bit window until eight of them make a byte. A carry out of the
// window can still raise the last byte formed and turn the 0xFF bytes after it to 0x00, so that
// byte and those are held back until a byte that is not 0xFF settles them. The bits are those of
// H.264 9.3.4.2's bit-by-bit procedure (its first bit, always 0, dropped).
struct cabac_encoder {
  uint32_t low, range;
  int queued;    // bits above the window not yet formed into a byte (-1: the dropped first bit)
  int held;      // the last byte formed, not yet written (-1: none)
  int ff_bytes;  // 0xFF bytes formed after it, not yet written
  int64_t bins;  // bins coded in the slice
  int64_t bits;  // bits produced in the slice, held ones included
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

// Forms the top byte of the queued bits (queued >= 8): its carry settles the held bytes.
void cabac_settle(cabac_encoder* e, bit_writer* w, uint32_t out);

inline void cabac_form_byte(cabac_encoder* e, bit_writer* w) {
  const int sh = e->queued + 2;  // the window's 10 bits and the queue's bits below the byte
  const uint32_t out = e->low >> sh;
  e->low &= (1u << sh) - 1;
  e->queued -= 8;
  if (out == 0xFF)
    ++e->ff_bytes;
  else
    cabac_settle(e, w, out);
}

// Shifts until range is at least 256 again; one step adds at most 7 bits to a queue of at most 7,
// so one byte formed leaves fewer than 8.
inline void cabac_renorm(cabac_encoder* e, bit_writer* w) {
  if (e->range >= 256) return;
  const int n = __builtin_clz(e->range) - 23;
  e->range <<= n;
  e->low <<= n;
  e->queued += n;
  e->bits += n;
  if (e->queued >= 8) cabac_form_byte(e, w);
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
  e->low = (e->low << 1) + (bin ? e->range : 0u);
  ++e->queued;
  ++e->bins;
  ++e->bits;
  if (e->queued >= 8) cabac_form_byte(e, w);
}

// Bytes the coder owes to its writer: the held ones and at most two of queued bits.
inline size_t cabac_unwritten_bytes(const cabac_encoder* e) { return size_t(e->ff_bytes) + 3; }

// With bin 1 the interval is flushed: the last bit written is the stop bit, then zero bits
// pad to the byte boundary.
void cabac_encode_terminate(cabac_encoder* e, bit_writer* w, int bin);

// Cost of a terminating bin 0 (end_of_slice_flag between macroblocks), in 1/65536 bit.
constexpr int32_t cabac_terminate_cost = 1988;

}  // namespace avc
