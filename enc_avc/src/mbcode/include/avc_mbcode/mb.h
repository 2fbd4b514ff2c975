// Macroblock coding of the AVC encoder: the per-macroblock result record and kind word, the
// quantisation set of the block-coding stages, the row-job macroblock context with its coding
// steps (prepare, decide, store, commit, finish), the CAVLC macroblock writer and the
// deblocking strength and filter steps. The encoding control drives these from its slice
// and row jobs; nothing here starts threads or takes locks.
#pragma once

#include <cstdint>

#include "avc_control/bit_io.h"
#include "avc_mbcode/cabac.h"

struct avc_quant_tables;

namespace avc {

struct kernel_selection;

// Kind word bits.
constexpr uint32_t mbk_i_nxn = 0x1;
constexpr uint32_t mbk_i16x16 = 0x2;
constexpr uint32_t mbk_pcm = 0x4;
constexpr uint32_t mbk_inter = 0x8;
constexpr uint32_t mbk_inter8x8 = 0x10;
constexpr uint32_t mbk_skip = 0x20;
constexpr uint32_t mbk_direct = 0x40;
constexpr uint32_t mbk_field = 0x100;
constexpr uint32_t mbk_t8x8 = 0x200;
constexpr uint32_t mbk_avail_a = 0x1000;
constexpr uint32_t mbk_avail_b = 0x2000;
constexpr uint32_t mbk_avail_c = 0x4000;
constexpr uint32_t mbk_avail_d = 0x8000;
constexpr uint32_t mbk_intra = 0x7;
constexpr uint32_t mbk_any_inter = 0x78;

// Candidate bits of a slice: intra 16x16, intra 8x8, intra 4x4, PCM allowed.
constexpr uint32_t cand_i16 = 0x100, cand_i8 = 0x200, cand_i4 = 0x400, cand_pcm = 0x800;

struct avc_motion_entry {
  int16_t mvx, mvy;  // quarter samples
  int8_t ref_idx;    // -1: list not used
  uint8_t spare;
};
static_assert(sizeof(avc_motion_entry) == 6);

// Motion-vector cost tables of an encoder instance: per QP and weight class the cost of a
// full-sample displacement (rows point at displacement 0 and cover -2R..2R), the coarse search
// grid and the sample offsets of the search patterns.
struct avc_mv_cost_tables {
  const uint8_t* rows[52][4];
  int16_t grid[64][2];
  int32_t grid_count;
  int32_t large_frame[9], large_field[9];
  int32_t small_frame[5], small_field[5];
};
// Builds the tables for displacements up to 2R and a luma plane of the given width and stride;
// false when memory ran out (nothing is left allocated then).
bool me_mv_cost_tables_create(avc_mv_cost_tables* t, int luma_width, int luma_stride, int R);
void me_mv_cost_tables_free(avc_mv_cost_tables* t, int R);
// trunc(sqrt(2.5 x 2^floor(k / 4) + 0.5)) for k = QP - 12 (QPs below 12 use entry 0).
extern const int32_t motion_lambda_table[40];
// Length in bits of se(v) for a motion-vector difference component.
int mvd_se_bits(int v);

// Half-sample planes H, V and HV (as the half-sample plane kernels define them) of a padded luma
// plane, rows y0 .. y1 - 1 and columns x0 .. x1 - 1, into planes of the luma's layout and stride
// (out: their samples at the picture origin), through the half-sample rows kernels. Reads rows
// y0 - 2 .. y1 + 2 and columns x0 - 2 .. x1 + 2 of the luma.
void me_halfpel_frame_rows(const kernel_selection* k, const uint8_t* luma, int stride, uint8_t* const out[3],
                           int x0, int x1, int y0, int y1);

// Result of one coded macroblock, read by the entropy writer, the neighbours, deblocking and
// (through the motion) later pictures.
struct avc_mb_info {
  uint8_t cbp;  // bits 0..3 luma 8x8 quadrants, 4..5 chroma (0 none, 1 DC, 2 AC)
  uint8_t mb_type_code;
  uint8_t partition_kind;
  uint8_t intra_chroma_mode;
  uint8_t intra_modes[16][2];  // per 4x4 block in raster order: chosen mode, predicted mode
  int32_t mb_addr;
  uint32_t mb_kind;
  uint32_t coded_luma;  // bit 0 intra 16x16 DC, bit 1 + x + 4y luma 4x4 block (x, y)
  uint32_t coded_cb, coded_cr;
  uint8_t total_coeff_luma[16];       // at 4x + y
  uint8_t total_coeff_chroma[2][16];  // AC blocks of Cb, Cr at 4x + y
  uint8_t total_coeff_dc[3];
  avc_motion_entry motion[2][4];
  int16_t mvd[2][4][2];
  int16_t search_mv[2][2];
  int32_t mb_cost_estimate;
  const avc_mb_info* nb_left;
  uint32_t nb_left_available;
  const avc_mb_info* nb_top;
  uint32_t nb_top_available;
  uint32_t deblock_flag;
  uint8_t bs_inner[24];
  uint8_t bs_left[16];
  uint8_t bs_top[4];
  uint8_t bs_top2[4];
  uint8_t qp_avg_left, qp_avg_top, qp;
  uint8_t qp_cb_avg_left, qp_cb_avg_top, qp_cb;
  uint8_t qp_cr_avg_left, qp_cr_avg_top, qp_cr;
  int16_t pos_x, pos_y, pos_cx, pos_cy;
  uint32_t aux_picture;
  int16_t coded_qp;  // the QP the levels were quantised with (before inheritance)
  int16_t has_qp_delta;
  // Macroblock-adaptive frames with a frame/field choice per pair (mbaff bit 0; bit 1 the bottom
  // macroblock of its pair, bits 2 and 3 the left and the above pair lie in the slice): the left
  // and above pairs (null outside the picture), the neighbours A and B mb_skip_flag's context
  // sees (the pair's inferred field coding; null when unavailable), and the QP averages with
  // the second macroblock of a left pair (left edge between frame and field pairs) and with the
  // above pair's bottom field macroblock (top edge of a frame pair under a field pair).
  const avc_mb_info* pair_left[2];
  const avc_mb_info* pair_above[2];
  const avc_mb_info* skip_nb[2];
  uint8_t mbaff;
  uint8_t qp_avg_left2, qp_cb_avg_left2, qp_cr_avg_left2;
  uint8_t qp_avg_top2, qp_cb_avg_top2, qp_cr_avg_top2;
};

constexpr uint8_t mbaff_pairs_on = 1, mbaff_bottom_mb = 2, mbaff_left_in = 4, mbaff_above_in = 8;

// The left neighbour of row y (0 .. max_h - 1: 16 luma, 8 chroma rows) of a macroblock (H.264
// 6.4.12): its record and the row in it (*ym); null when it is unavailable. Frame and field
// pairs side by side map rows across parities; `any` ignores slice edges (deblocking).
inline const avc_mb_info* mb_left_row(const avc_mb_info* mb, int y, int max_h, int* ym, bool any = false) {
  *ym = y;
  if (!(mb->mbaff & mbaff_pairs_on)) return mb->nb_left_available ? mb->nb_left : nullptr;
  if (!mb->pair_left[0] || (!any && !(mb->mbaff & mbaff_left_in))) return nullptr;
  const bool cur_field = (mb->mb_kind & 0x100) != 0, bottom = (mb->mbaff & mbaff_bottom_mb) != 0;
  const bool left_field = (mb->pair_left[0]->mb_kind & 0x100) != 0;
  if (cur_field == left_field) return mb->pair_left[bottom];
  if (!cur_field) {
    *ym = (y + (bottom ? max_h : 0)) >> 1;
    return mb->pair_left[y & 1];
  }
  const int r = 2 * y + (bottom ? 1 : 0);
  const int k = r >= max_h ? 1 : 0;
  *ym = r - k * max_h;
  return mb->pair_left[k];
}

// Vertical scaling of a neighbour's motion into the units of mb: +1 a field neighbour of a frame
// macroblock (vectors doubled, reference indices halved), -1 the other way, 0 alike.
inline int mb_field_scale(const avc_mb_info* mb, const avc_mb_info* n) {
  if (!(mb->mbaff & mbaff_pairs_on) || n == mb) return 0;
  const bool f = (mb->mb_kind & 0x100) != 0, g = (n->mb_kind & 0x100) != 0;
  return f == g ? 0 : f ? -1 : 1;
}

// Quantisation tables in the layout of the block-coding stages: multipliers and
// dequantisation values per QP remainder (4x4 at x + 8y, rows written twice; 8x8 at x + 8y)
// and rounding offsets per QP / 6 (4x4 at x + 4y, 8x8 at x + 8y).
struct avc_quant_set {
  uint16_t mult4[6][6][32];  // list: intra Y, Cb, Cr, inter Y, Cb, Cr
  int16_t deq4[6][6][32];
  uint16_t mult8[2][6][64];  // intra Y, inter Y
  int16_t deq8[2][6][64];
  // Rounding: [component Y, Cb, Cr][I-intra, PB-intra, P-inter, B-inter][QP / 6][position].
  int32_t round4[3][4][13][16];
  int32_t round8[4][13][64];
};
void quant_set_build(avc_quant_set* set, const avc_quant_tables* tables);

// Coding parameters of one encoder instance; constant while pictures are coded.
struct avc_mb_config {
  const kernel_selection* kernels;
  const avc_quant_set* quant;
  const int32_t* lambda;  // 52 mode-decision lambdas
  int mb_width, mb_height;
  int profile_idc;
  int transform_8x8;         // picture parameter set
  int constrained_intra;     // picture parameter set
  int cb_offset, cr_offset;  // chroma_qp_index_offset, second_chroma_qp_index_offset
  int max_intra_period, b_frames;
  int rdo_mode;         // RDOMode 0..3
  int hadamard;         // HadamardTransform 0..2
  int fast_intra;       // FastIntraDecision 0..2
  uint32_t cand_intra;  // candidate bits of I pictures (EnableIntra_*)
  uint32_t cand_inter;  // of P and B pictures (EnableInter_*)
  int black_level;
  int denoise_y, denoise_c;
  int long_escape;   // CAVLC levels beyond level_prefix 15 (High profiles)
  int cabac;         // entropy_coding_mode_flag of the picture parameter set
  int qp_bd_offset;  // QpBdOffsetY: 6 x (luma bit depth - 8)
  // Inter coding.
  const avc_mv_cost_tables* mv_costs;
  int search_range;        // SearchRange (full samples)
  int search_rows;         // vertical window of the picture being coded, at most search_range
  int subpel_mode;         // SubPelMode 0 whole, 1 half, 2 quarter samples
  int subblock_mode;       // SubBlockMode: 16x8, 8x16 and 8x8 partitions
  int fast_inter;          // FastInterDecision 0..2
  int fast_sbme;           // FastSBME 0..2
  int fast_mrme;           // FastMRME 0..2
  int constrained_me;      // ConstrainedME
  int border_x, border_y;  // how far vectors may reach beyond the picture (0: OutOfPicMVs off)
  // Film-grain optimisation (FGOStrength 0..100): bi-prediction and, in B slices, skip and
  // direct are made dearer, intra in P and B slices is weighed by the strength.
  int fgo_strength;
  // Sample format: chroma_format_idc (1 4:2:0, 2 4:2:2) and the bit depth of luma and chroma.
  // Pictures deeper than 8 bits take the 16-bit path (P and B slices at 10 bits).
  int chroma_format = 1;
  int bit_depth = 8;
};

// Picture flags of a field (avc_mb_picture::flags).
constexpr int mb_pic_top = 0x2, mb_pic_bottom = 0x4;
// One entry of a reference list.
struct avc_mb_ref {
  const uint8_t* plane[3];     // reconstruction planes at the picture origin
  const uint8_t* search_luma;  // luma the search compares with (the weighted copy on a fade)
  const avc_mb_info* mbs;      // its macroblock records (co-located motion of B direct)
  int no_search;               // not searched (ConstrainedME: a reference B picture in a P picture)
  int weighted;                // explicit luma weight in use (log2 denominator 5)
  int weight, offset;
  // Half-sample planes H, V and HV of the whole luma (me_halfpel_frame_rows) at the picture
  // origin, with the luma's stride; null where the refinement builds planes around each block.
  const uint8_t* halfpel[3];
  // The 16-bit path's planes and search luma (the 8-bit ones are unused then).
  const uint16_t* plane16[3];
  const uint16_t* search_luma16;
  // Field pictures: the chroma vector's vertical offset for a reference field of the other
  // parity (H.264 Table 8-9/8-10: -2 from a top field to a bottom one, +2 the other way).
  int chroma_dy;
};

// The picture being coded, as the macroblock layer sees it.
struct avc_mb_picture {
  const uint8_t* src[3];  // source planes at the picture origin (padded to whole macroblocks)
  int src_stride[2];      // luma, chroma
  uint8_t* rec[3];        // unfiltered reconstruction, read by intra prediction
  int rec_stride[2];
  uint8_t* out[3];  // reconstruction planes of the frame store (deblocked)
  int out_stride[2];
  avc_mb_info* mbs;  // one record per macroblock
  int ref_pic;       // the picture is a reference picture
  int flags;         // picture flags of the engine (0x1 frame, 0x2 top field, 0x8 reference...)
  // Adaptive intra refresh: in a flagged picture the macroblock rows refresh_row ..
  // refresh_row + refresh_rows - 1 are coded intra.
  int refresh;
  int refresh_row, refresh_rows;
  // P and B pictures: the pictures of lists 0 and 1 in ref_idx order (deblocked, borders
  // replicated; every frame store has the same geometry).
  avc_mb_ref refs[2][32];
  int ref_count[2];
  int ref_stride[2];
  // Identity of each list entry's picture (deblocking compares pictures, not indices).
  int32_t ref_id[2 * 32];
  // The 16-bit path's planes (the 8-bit ones are unused then); strides as above, in samples.
  // Chroma planes are half as high as luma in 4:2:0 and as high in 4:2:2.
  const uint16_t* src16[3];
  uint16_t* rec16[3];
  uint16_t* out16[3];
  // Macroblock-adaptive pairs in B pictures: a frame macroblock over a field pair of list 1's
  // first picture reads the co-located motion from that pair's bottom macroblock (the field
  // nearer in output order) when set.
  int col_bottom;
};

struct avc_mb_slice {
  int slice_type;  // 0 P, 1 B, 2 I
  int slice_number;
  int first_mb, mb_count;
  int deblock_mode;  // disable_deblocking_filter_idc
  // Intra prediction leaves out the sample above-left of each macroblock, and with it 8x8 intra
  // blocks beside it: libavcodec predicts field pictures of disable_deblocking_filter_idc 2 from
  // that sample as filtered, H.264 from it unfiltered.
  int hide_corner;
  int filter_offset_a, filter_offset_b;  // FilterOffsetA / B (twice the header values)
  int ref_count;                         // num_ref_idx_l0_active of the slice header
  int ref_count_l1;                      // num_ref_idx_l1_active (B slices)
  int slice_qp;                          // initial QP (CABAC context states)
  // Last-resort coding of a picture still too large at QP 51: inter slices skip every
  // macroblock with zero motion, intra slices take the first enabled intra size unweighed.
  int fallback;
  // Macroblock-adaptive frames: the slice's first macroblock is never skipped, so that its pair
  // never infers frame coding (nothing precedes it to infer field coding from).
  int no_skip_first;
  // Frame macroblocks coded in pairs (top, then bottom, pair after pair; addresses in raster
  // order of the frame): the bottom macroblock's above-right pair is not coded yet.
  int pair_order;
  const avc_mb_picture* pic;
  // Macroblock-adaptive frames with a frame or field choice per pair: addresses are those of the
  // frame's records (pic->mbs, pair rows of two record rows, top then bottom even for field
  // pairs), pic reads the pairs coded as frames, field_views[k] the field of parity k (its
  // records the frame's); pairs before first_pair are in other slices.
  int mbaff_pairs;
  int first_pair;
  const avc_mb_picture* field_views[2];
};

// Per row job: the working state of the macroblock coder.
struct avc_mb_context;
avc_mb_context* mb_context_create(const avc_mb_config* config);
void mb_context_free(avc_mb_context* ctx);
void mb_context_start_slice(avc_mb_context* ctx, const avc_mb_slice* slice);
// Start of a row: the row job's view of the entropy state, from which the rate-distortion
// estimates count bits, continues the view `above` kept after the second macroblock of its row
// (null: the view at the start of the slice). Rows then estimate alike for any number of jobs.
void mb_start_row(avc_mb_context* ctx, const avc_mb_context* above);
// Lambdas and quantisation records of a QP (0..51); returns at once when the QP is unchanged.
void mb_set_qp(avc_mb_context* ctx, int qp);
// The macroblock's neighbours and source samples (the first step of one macroblock).
void mb_prepare(avc_mb_context* ctx, int mb_addr);
// Macroblock-adaptive pairs: the coding (1 field, 0 frame) of the pair whose top macroblock is
// top_addr, for the macroblocks prepared next; also settles the pair's inferred coding (that of
// the left pair in the slice, else of the above one, else frame).
void mb_set_pair_field(avc_mb_context* ctx, int top_addr, int field);
// The coding a pair would choose from its source rows: 1 when the two fields' rows are the
// smoother (activity between rows of a parity against between neighbouring rows).
int mb_pair_prefers_field(avc_mb_context* ctx, int top_addr);
// The coding of the pair at top_addr: with fast inter decisions the source rows' choice above;
// otherwise trial decisions of the pair's macroblocks with fast settings (on the 16-bit path
// trial codings), starting from that choice, which keep it unless the other coding costs less
// for both macroblocks. Leaves the pair's coding set (mb_set_pair_field) and the row's entropy
// view as it was.
int mb_pair_choose(avc_mb_context* ctx, int top_addr);
// The prepared macroblock's coding decided; its reconstruction in the unfiltered planes.
void mb_decide_mode(avc_mb_context* ctx);
// The decided macroblock's record (without storing it or its levels), for trial decisions.
void mb_commit_result(avc_mb_context* ctx);
// One frame macroblock prepared, decided, stored and committed, its levels appended at *coeff_out
// and advanced past (at most mb_coeff_max values); then, with inline_deblock, its strengths and
// filters.
void avc_mb_encode_frame_8bit(avc_mb_context* ctx, int mb_addr, int16_t** coeff_out, int inline_deblock);
// The same for a macroblock of the 16-bit path (4:2:0 or 4:2:2; deblocked by the picture's pass).
// With 4:2:2 the chroma levels follow the luma as: Cb DC (8, in coding order), Cr DC, then the
// AC of Cb's blocks 0..7 (block k at column k % 2, row k / 2) and of Cr's.
void avc_mb_encode_frame_16bit(avc_mb_context* ctx, int mb_addr, int16_t** coeff_out);
constexpr int mb_coeff_max = 768;
// The macroblock as I_PCM (its slice's type decides mb_type): the source samples become its
// reconstruction and go to *coeff_out in place of levels (luma, then Cb and Cr, raster order).
void avc_mb_encode_pcm(avc_mb_context* ctx, int mb_addr, int16_t** coeff_out);
// Samples of an I_PCM macroblock of the sample format, and their bits.
int pcm_sample_count(const avc_mb_config* config);
int pcm_sample_bits(const avc_mb_config* config);

// Entropy state of a slice for the CAVLC or the CABAC writer.
struct avc_entropy_ctx {
  int cabac;
  int slice_type;
  int transform_8x8;
  int long_escape;
  int prev_qp;            // QP of the previous macroblock that carried mb_qp_delta (slice QP first)
  int skip_run;           // skipped macroblocks not yet written
  int ref_count;          // num_ref_idx_l0_active: ref_idx is coded when above 1
  int ref_count_l1;       // num_ref_idx_l1_active
  int64_t residual_bits;  // coefficient data written in the slice so far (rate-control statistics)
  // CABAC: the coder, the context states, the previous macroblock's mb_qp_delta and whether a
  // macroblock was written (its end_of_slice_flag comes first in the next one).
  cabac_encoder coder;
  int last_dqp;
  int mb_written;
  int mb_count;        // macroblocks written in the slice
  int raw_mb_bits;     // RawMbBits of the sample format
  size_t min_payload;  // bytes the slice's NAL unit fills with cabac_zero_words
  // Macroblock-adaptive frames: macroblocks come in pairs, top then bottom; mb_field_decoding_flag
  // goes with the top macroblock, or with the bottom one when the top one was skipped.
  int mbaff;         // 1: field pairs throughout; 2: a frame or field choice per pair
  int mbaff_bottom;  // the macroblock being written is the bottom one of its pair
  int top_skipped;
  uint8_t states[cabac_context_count];
};
void slice_entropy_begin(avc_entropy_ctx* e, int slice_type, int slice_qp, const avc_mb_config* config);
// Writes one macroblock with its levels from *coeff (advanced); also sets the record's
// effective QP (inherited when no mb_qp_delta is coded). Returns the bits written.
int cavlc_write_mb(bit_writer* w, avc_entropy_ctx* e, avc_mb_info* mb, const int16_t** coeff,
                   const avc_mb_config* config);
// The bits cavlc_write_mb would write for the macroblock from the same entropy state, without
// changing it or the record (scratch: a writer of at least 8 KiB whose contents are lost).
int cavlc_estimate_mb(bit_writer* scratch, const avc_entropy_ctx* e, const avc_mb_info* mb,
                      const int16_t* coeff, const avc_mb_config* config);
// CABAC: the same for the macroblock through the slice's arithmetic coder and context states.
int cabac_write_mb(bit_writer* w, avc_entropy_ctx* e, avc_mb_info* mb, const int16_t** coeff,
                   const avc_mb_config* config);
// The CABAC cost of the macroblock in whole bits from the entropy state e (context states,
// previous mb_qp_delta, whether a macroblock precedes it in the slice), whose context states
// and QP fields advance as coding would advance them; nothing is written.
int cabac_estimate_mb(avc_entropy_ctx* e, const avc_mb_info* mb, const int16_t* coeff,
                      const avc_mb_config* config);
// CAVLC: skip run and rbsp_slice_trailing_bits. CABAC: end_of_slice_flag 1 with the flush,
// and the minimum NAL payload for cabac_zero_words.
void slice_entropy_end(bit_writer* w, avc_entropy_ctx* e);

// Deblocking (H.264 8.7): boundary strengths and QP averages of a coded macroblock, then its
// luma and chroma edges in the picture's reconstruction planes.
// Neighbours before the slice's first macroblock lie in other slices. ref_id gives the picture of
// each list entry (list l index i at 32 l + i); without it indices stand for pictures.
void deblock_mb_strength(avc_mb_info* mb, const avc_mb_info* mbs, int mb_width, int slice_type,
                         int deblock_mode, int slice_first_mb, const int32_t* ref_id = nullptr);
void deblock_mb_luma_8bit(const avc_mb_info* mb, const avc_mb_config* config, uint8_t* plane, int stride,
                          int filter_offset_a, int filter_offset_b);
// Chroma 4:2:0 or 4:2:2 by the configuration.
void deblock_mb_chroma_8bit(const avc_mb_info* mb, const avc_mb_config* config, uint8_t* cb, uint8_t* cr,
                            int stride, int filter_offset_a, int filter_offset_b);

// The same on the 16-bit path; chroma 4:2:0 or 4:2:2 by the configuration.
void deblock_mb_luma_16bit(const avc_mb_info* mb, const avc_mb_config* config, uint16_t* plane, int stride,
                           int filter_offset_a, int filter_offset_b);
void deblock_mb_chroma_16bit(const avc_mb_info* mb, const avc_mb_config* config, uint16_t* cb, uint16_t* cr,
                             int stride, int filter_offset_a, int filter_offset_b);
// Source conditioning of a macroblock's private copies: near-black luma flattened to 16
// (16x16 block, stride 16), and the DCT-domain denoise of one 8x8 block with strength k > 0.
void black_level_clamp_8bit(uint8_t* luma, int level);
void dct_denoise_block_8bit(uint8_t* block, int stride, int k);
// The same for samples of up to 10 bits: black is 16 scaled to the depth, samples clip to maximum.
void black_level_clamp_16bit(uint16_t* luma, int level, int depth);
void dct_denoise_block_16bit(uint16_t* block, int stride, int k, int maximum);
// Sum of the squared coefficients F(u, v), start <= u, v <= 7, of the 8x8 block's DCT (stride
// 16): the grain that intra coding of the block would flicker; 0 when start > 7.
int64_t block_high_band_energy_16bit(const uint16_t* block, int start);

// H.264 Table 8-15.
extern const uint8_t chroma_qp_table[52];

// The QP fields a written macroblock ends with: its coded QP when mb_qp_delta carries one, else
// the previous macroblock's. Fields are stored only when they change: the rows' inline deblocking
// reads those of finished rows while a writer runs.
void mb_settle_qp(avc_mb_info* mb, bool delta, int prev_qp, const avc_mb_config* config);
// The QP fields of an I_PCM macroblock: QP 0 (and its chroma QPs) for deblocking.
void mb_settle_pcm_qp(avc_mb_info* mb, const avc_mb_config* config);
// The samples of an I_PCM macroblock from its coefficient stream, each with the bit depth.
void pcm_write_samples(bit_writer* w, const int16_t** coeff, const avc_mb_config* config);

}  // namespace avc
