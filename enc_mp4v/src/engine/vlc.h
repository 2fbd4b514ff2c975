// Variable-length code tables of ISO/IEC 14496-2 Annex B and ITU-T H.263, and the
// coefficient code lookup built from them.
#pragma once

#include <cstdint>

struct m4_vlc {
  uint32_t code;
  int len;
};

// Transform coefficient codes (without the sign bit).
struct m4_tcoef_entry {
  int last, run, level;
  uint32_t code;
  int len;
};
extern const m4_tcoef_entry m4_tcoef_intra[102];  // Table B-16 (intra, MPEG-4 mode)
extern const m4_tcoef_entry m4_tcoef_inter[102];  // Table B-17 / H.263 Table 16

extern const m4_vlc m4_mcbpc_intra[8];   // index: (mb_type 3: 0, 4: 1) * 4 + cbpc
extern const m4_vlc m4_mcbpc_inter[20];  // index: mb_type (0..4) * 4 + cbpc
extern const m4_vlc m4_mcbpc_stuffing;
extern const m4_vlc m4_cbpy[16];  // intra interpretation
extern const m4_vlc m4_mvd[33];   // motion code magnitude 0..32, sign follows when non-zero
extern const m4_vlc m4_dc_size_luma[13];
extern const m4_vlc m4_dc_size_chroma[13];

// Fast lookup: code of (last, run, |level|), or len 0 when the table has none.
struct m4_tcoef_lookup {
  m4_vlc code[2][64][32];  // last, run, level (1..31)
  int max_level[2][64];    // LMAX(last, run)
  int max_run[2][32];      // RMAX(last, level), -1 when none
};
const m4_tcoef_lookup& m4_tcoef_table(bool intra_table);

// H.263 Annex I intra events by codeword: entry k holds the (last, run, level) that codeword k of
// m4_tcoef_inter means in advanced intra coding.
struct m4_aic_event {
  int8_t last, run, level;
};
extern const m4_aic_event m4_aic_events[102];

extern const uint8_t m4_zigzag[64];
extern const uint8_t m4_alt_horizontal[64];  // scan after prediction from above
extern const uint8_t m4_alt_vertical[64];    // scan after prediction from the left
