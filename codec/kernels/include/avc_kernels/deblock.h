// Deblocking edge kernels of the AVC encoder (H.264 clause 8.7) and their tables. The
// family has a portable and an SSE2 member; kernel_set::deblock_kernels holds the choice.
#pragma once

#include <cstdint>

#include "avc_kernels/kernels.h"

namespace avc {

// Alpha, beta and tC0 (bS 1..3) by indexA/indexB (H.264 Tables 8-16 and 8-17).
extern const uint8_t deblock_alpha_table[52];
extern const uint8_t deblock_beta_table[52];
extern const uint8_t deblock_tc0_table[52][3];

// Edge kernels over `count` lines across an edge. p points at q0 of the first line;
// `step` moves across the edge (1 for a vertical edge, the stride for a horizontal one),
// `line` from one line to the next.
struct deblock_edge_kernels {
  kernel_level level;
  const char* name;
  // bS 1..3; tc0 per line group of (count / 4) lines: tc0[i] applies to lines 4i..4i+3 (luma) or
  // 2i..2i+1 (chroma).
  void (*luma_normal)(uint8_t* p, int step, int line, int alpha, int beta, const int8_t tc0[4]);
  void (*luma_strong)(uint8_t* p, int step, int line, int alpha, int beta);
  void (*chroma_normal)(uint8_t* p, int step, int line, int alpha, int beta, const int8_t tc0[4]);
  void (*chroma_strong)(uint8_t* p, int step, int line, int alpha, int beta);
};
const deblock_edge_kernels& deblock_kernels_portable();
// The same over 16-bit samples: alpha, beta and tc0 scaled to the bit depth by the caller, the
// normal filters clip to maxv.
struct deblock_edge_kernels_hbd {
  kernel_level level;
  const char* name;
  void (*luma_normal)(uint16_t* p, int step, int line, int alpha, int beta, const int8_t tc0[4], int maxv);
  void (*luma_strong)(uint16_t* p, int step, int line, int alpha, int beta);
  void (*chroma_normal)(uint16_t* p, int step, int line, int alpha, int beta, const int8_t tc0[4], int maxv);
  void (*chroma_strong)(uint16_t* p, int step, int line, int alpha, int beta);
};
const deblock_edge_kernels_hbd& deblock_kernels_hbd_portable();
// Reads p3..q3 around every edge (also for chroma): the caller keeps three samples on each side.
const deblock_edge_kernels& deblock_kernels_sse2();

}  // namespace avc
