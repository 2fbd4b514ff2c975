// Macroblock coding: the picture job handed to the row workers, the per-worker macroblock
// context with its two trial records, the mode decision, texture coding and the writers.
#pragma once

#include <cstdint>
#include <vector>

#include "../kernels/m4_kernels.h"
#include "engine.h"

// One picture as the row workers code it.
struct m4_picture_job {
  m4_engine* e = nullptr;
  int type = 0;  // 0 I, 1 P, 2 B
  int qp = 2;
  const m4_frame* src = nullptr;  // the input picture (padded to whole macroblocks)
  const m4_frame* fwd = nullptr;  // forward reference (P and B)
  const m4_frame* bwd = nullptr;  // backward reference (B)
  m4_frame* rec = nullptr;        // the reconstruction; its macroblock records are written
  int f_code = 1;
  int rounding = 0;
  int slot = 0;          // the engine's row slot its rows were coded in
  int trb = 1, trd = 2;  // direct mode: ticks from the forward reference, between the references
  bool backward_only = false;
  bool forced_intra = false;               // the rate control asked for an all-intra picture
  const uint8_t* aq = nullptr;             // per-macroblock quantisers of an I-VOP, or null
  std::vector<const m4_frame*> waiting_b;  // inputs of the B-VOPs between the forward reference and a P-VOP
  // The analysed motion of the picture (pairs per macroblock, whole samples per picture interval)
  // and its median, with the pictures from the forward reference (and, in B-VOPs, the negative
  // count to the backward one); null when none.
  const int16_t* motion = nullptr;
  int global_x = 0, global_y = 0, motion_distance = 0, motion_distance_bwd = 0;
  // Results, summed over the rows.
  int intra_mbs = 0, inter_mbs = 0, skipped_mbs = 0;
  double qp_min = 31, qp_max = 2, qp_sum = 0;
};

// A coding candidate of one macroblock.
struct alignas(16) m4_trial {
  int16_t level[6][64];  // levels as written (intra AC after prediction; Annex I with its DC)
  int16_t coef[6][64];   // dequantised coefficients, the inverse transform's input
  uint8_t pred[384];     // inter prediction: luma 16x16 (stride 16), Cb at 256, Cr at 320 (stride 8)
  int mode = 0;
  int cbp = 0;
  int field_dct = 0;
  int dquant = -1;  // I/P dquant code 0..3, or -1
  int qp = 2;
  int16_t mv[4][2] = {};   // P: block vectors. B: forward (one, or per block in direct mode)
  int16_t mvb[4][2] = {};  // B: backward vectors
  int16_t mvd[4][2] = {};  // differences written: P per block; B forward in 0, backward in 1
  int ac_pred = 0;         // MPEG-4 ac_pred_flag; Annex I INTRA_MODE (0 DC, 1 vertical, 2 horizontal)
  int scan[6] = {};        // 0 zigzag, 1 alternate horizontal, 2 alternate vertical
  int dc_code[6] = {};     // MPEG-4 DC differential, or the H.263 INTRADC value
  int16_t dc_rec[6] = {};  // reconstructed DC for the neighbours' prediction
  int16_t ac_store[6][14] = {};
  int64_t dist = 0;
  int bits = 0;
  int64_t cost = 0;
};

// Per-worker macroblock context, on its own cache lines (neighbouring rows run at once).
struct alignas(64) m4_mb_ctx {
  m4_engine* e = nullptr;
  const m4k::kernel_slots* k = nullptr;
  m4_picture_job* job = nullptr;
  int mb_x = 0, mb_y = 0;
  int qp = 2, chroma_qp = 2;
  int64_t lambda = 4;  // rate-distortion multiplier x 256
  int dquant = -1;     // quantiser change chosen for this macroblock (adaptive quantisation)
  int packet = 0, packet_row = 0;
  alignas(16) uint8_t src[384];  // the macroblock's source: luma 16x16, Cb, Cr 8x8
  m4_trial trials[2];
  int best = 0;  // index of the best trial so far
  // B-VOP row predictors (forward x, y; backward x, y).
  int bpred[2][2] = {};
  // Row statistics.
  int intra_mbs = 0, inter_mbs = 0, skipped_mbs = 0;
  double qp_min = 31, qp_max = 2, qp_sum = 0;
};

// Analysis, coding and reconstruction of one macroblock; writes it into w and its coding record.
void m4_code_mb(m4_mb_ctx* c, m4_bit_writer* w);

// Packet headers written by the row worker at the first macroblock of a packet.
void m4_write_packet_header(m4_mb_ctx* c, m4_bit_writer* w, int mb_index);

// The largest magnitude of a block's 64 values from `start` on (one that does not fit 16 bits
// counts as 32767).
int m4_level_peak(const int16_t* level, int start);

// Tables shared by the coders.
int m4_dc_scaler(int qp, bool luma);
extern const uint8_t m4_h263_chroma_qp[32];     // H.263 Annex T Table T.1
extern const uint8_t m4_modified_quant[2][32];  // H.263 Annex T DQUANT: [0] "10", [1] "11"
extern const uint8_t m4_deblock_strength[32];   // H.263 Annex J Table J.2
