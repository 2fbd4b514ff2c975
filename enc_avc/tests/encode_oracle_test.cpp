// Streams coded through the exported functions decode in libavcodec to exactly the engine's
// reconstruction (its preview of each picture), over a matrix of settings; the same bytes for
// any thread count and processor level; extreme pictures at the lowest QPs.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "encode_support.h"
#include "suite_test/test_env.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/motion_vector.h>
}

using namespace enc_test;

namespace {

constexpr int I16 = 1, I4 = 2, I8 = 4;

struct matrix_case {
  const char* name;
  int w, h, qp, sizes, cip, deblock, alpha, beta, slices, threads, cqp;
  int profile = 3;   // public profile_id
  int gop = 1;       // idr_interval
  int b = 0;         // B pictures between anchors
  int refs = 0;      // num_reference_frames (0: the preset's)
  bool pan = false;  // pan_frame pictures instead of moving_frame
  int subpel = -1;   // me_subpel_mode (-1: the preset's)
  int shape = -1;    // inter_search_shape: 1 with 16x8, 8x16 and 8x8 partitions
  int range = 0;     // search_range (0: the preset's)
  int pyramid = 0, bref = 0;
  frame_source source = nullptr;  // instead of moving_frame / pan_frame
  int frames = 0;                 // 0: 5 with groups, else 3
  int fast = 0;                   // fast inter, sub-block and multi-reference decisions
  int weighted = -1;              // me_weighted_p_mode (-1: the preset's)
  int constrained = 0;            // constrained_ref_list: B lists of one picture, P not from B
  int hadamard = -1;              // use_hadamard_transform: SATD costs (-1: the preset's)
  int air = 0;                    // air_mode
  int grain = 0;                  // grain_opt_strength
  bool slowest = false;           // the slowest level's decisions: no fast ones, full rate-distortion
  bool fields = false;            // field pictures, top field first
  int idc = -1;                   // disable_deblocking_filter_idc through the configuration file
};

// A case of the matrix with the slowest level's decisions.
matrix_case slowest(matrix_case m, const char* name) {
  m.name = name;
  m.slowest = true;
  return m;
}

// A case of the matrix with adaptive intra refresh and film-grain optimisation.
matrix_case with_options(matrix_case m, const char* name, int air, int grain) {
  m.name = name;
  m.air = air;
  m.grain = grain;
  return m;
}

// A case of the matrix coded as field pictures with disable_deblocking_filter_idc `idc` (2, no
// filtering across slice edges, only through the engine configuration file).
matrix_case fields(matrix_case m, const char* name, int idc) {
  m.name = name;
  m.fields = true;
  m.idc = idc;
  m.deblock = idc == 1;
  return m;
}

h264_settings to_settings(const matrix_case& m) {
  h264_settings s = base_settings(m.w, m.h);
  s.profile_id = m.profile;
  s.quant_pI = s.quant_pP = s.quant_pB = m.qp;
  s.enable_intra_big = s.enable_inter_big = (m.sizes & I16) != 0;
  s.enable_intra_4x4 = s.enable_inter_4x4 = (m.sizes & I4) != 0;
  s.enable_intra_8x8 = s.enable_inter_8x8 = (m.sizes & I8) != 0;
  s.constrained_intra = m.cip;
  s.use_deblocking_filter = m.deblock ? 0 : 1;
  s.deblocking_alphaC0_offset = m.alpha;
  s.deblocking_beta_offset = m.beta;
  s.slice_arg = m.slices;
  s.num_threads = m.threads;
  s.cb_offset = m.cqp;
  s.cr_offset = m.profile >= 3 && m.cqp > 0 ? m.cqp - 3 : m.cqp;
  s.idr_interval = m.gop;
  s.reordering_delay = m.b + 1;
  s.use_b_slices = m.b > 0;
  if (m.profile == 0) s.me_weighted_p_mode = 0, s.entropy_coding_mode = 0;
  if (m.refs) s.num_reference_frames = m.refs;
  if (m.subpel >= 0) s.me_subpel_mode = m.subpel;
  if (m.shape >= 0) s.inter_search_shape = m.shape;
  if (m.range) s.search_range = m.range;
  s.b_slice_pyramid = m.pyramid;
  s.b_slice_reference = m.bref;
  if (m.fast) s.enable_fast_inter_decisions = s.fast_sub_block_me = s.fast_multi_ref_me = m.fast;
  if (m.weighted >= 0) s.me_weighted_p_mode = m.weighted;
  s.constrained_ref_list = m.constrained;
  if (m.hadamard >= 0) s.use_hadamard_transform = m.hadamard;
  s.air_mode = m.air;
  s.grain_opt_strength = m.grain;
  if (m.fields) {
    s.interlace_mode = 1;
    s.frame_mbs_mode = 1;
    s.field_order = 0;
  }
  if (m.slowest) {
    s.enable_fast_intra_decisions = s.enable_fast_inter_decisions = s.fast_sub_block_me =
        s.fast_multi_ref_me = 0;
    s.rd_optimization = 1;
    s.fast_rd_optimization = 0;
  }
  return s;
}

const matrix_case matrix[] = {
    // name, w, h, qp, sizes, cip, deblock off, alpha, beta, slices, threads, cqp [, profile, gop, b]
    {"i16_qp26", 64, 48, 26, I16, 0, 1, 0, 0, 1, 1, 0},
    {"i16_qp0", 64, 48, 0, I16, 0, 1, 0, 0, 1, 1, 0},
    {"i16_qp51", 64, 48, 51, I16, 0, 1, 0, 0, 1, 1, 0},
    {"i4_qp12", 64, 48, 12, I4, 0, 1, 0, 0, 1, 1, 0},
    {"i4_qp40", 64, 48, 40, I4, 0, 1, 0, 0, 1, 1, 0},
    {"i8_qp26", 64, 48, 26, I8, 0, 1, 0, 0, 1, 1, 0},
    {"i8_qp0", 64, 48, 0, I8, 0, 1, 0, 0, 1, 1, 0},
    {"all_sizes_odd_size", 100, 60, 26, I16 | I4 | I8, 0, 0, 0, 0, 1, 1, 0},
    {"all_sizes_qp51", 100, 60, 51, I16 | I4 | I8, 0, 0, 0, 0, 1, 1, 0},
    {"deblock_on_qp40", 64, 48, 40, I16 | I4, 0, 0, 0, 0, 1, 1, 0},
    {"deblock_offsets", 100, 60, 36, I16 | I4 | I8, 0, 0, 6, -6, 1, 1, 0},
    {"deblock_offsets_neg_slices", 64, 48, 30, I16 | I4, 0, 0, -3, 4, 3, 1, 0},
    {"slices4_deblock_pass", 64, 48, 26, I16 | I4, 0, 0, 0, 0, 3, 1, 0},
    {"constrained_intra", 64, 48, 26, I16 | I4 | I8, 1, 0, 0, 0, 1, 1, 0},
    {"threads4", 100, 60, 26, I16 | I4 | I8, 0, 0, 0, 0, 1, 4, 0},
    {"threads4_slices4", 100, 64, 20, I16 | I4, 0, 0, 0, 0, 4, 4, 0},
    {"chroma_offset", 64, 48, 30, I16 | I4, 0, 0, 0, 0, 1, 1, 5},
    {"chroma_offset_neg_qp12", 64, 48, 12, I16 | I4 | I8, 0, 0, 0, 0, 1, 1, -7},
    {"tiny_16x16", 16, 16, 26, I16 | I4 | I8, 0, 0, 0, 0, 1, 1, 0},
    {"narrow_18x34", 18, 34, 22, I16 | I4 | I8, 0, 0, 0, 0, 2, 1, 0},
    {"baseline", 64, 48, 28, I16 | I4, 1, 0, 0, 0, 2, 1, 0, 0},
    {"main_qp0", 64, 48, 0, I16 | I4, 0, 0, 0, 0, 1, 1, 0, 1},
    {"main_cr_offset", 64, 48, 30, I16 | I4, 0, 0, 0, 0, 1, 1, 4, 1},
    // Groups of pictures: P and B slices coded with intra macroblocks.
    {"p_pictures", 64, 48, 28, I16 | I4 | I8, 0, 0, 0, 0, 1, 2, 0, 3, 4, 0},
    {"b_pictures", 64, 48, 28, I16 | I4 | I8, 0, 0, 0, 0, 2, 2, 0, 3, 8, 2},
    {"b_pictures_main", 80, 48, 30, I16 | I4, 0, 0, 0, 0, 1, 2, 0, 1, 6, 1},
    // P pictures on a panned picture: skipped and predicted macroblocks, vectors reaching
    // over the picture edges, one to three reference pictures (ref_idx coded).
    {"p_pan", 96, 64, 26, I16 | I4 | I8, 0, 0, 0, 0, 1, 1, 0, 3, 8, 0, 0, true},
    {"p_pan_deblock_off", 96, 64, 26, I16 | I4 | I8, 0, 1, 0, 0, 1, 1, 0, 3, 8, 0, 0, true},
    {"p_pan_odd_size_main", 100, 60, 36, I16 | I4, 0, 0, 0, 0, 1, 1, 0, 1, 8, 0, 0, true},
    {"p_pan_baseline_cip_slices", 80, 48, 28, I16 | I4, 1, 0, 0, 0, 3, 4, 0, 0, 8, 0, 0, true},
    {"p_pan_qp0", 64, 48, 0, I16 | I4 | I8, 0, 0, 0, 0, 1, 1, 0, 3, 8, 0, 0, true},
    {"p_pan_qp51", 64, 48, 51, I16 | I4, 0, 0, 0, 0, 1, 1, 0, 3, 8, 0, 0, true},
    {"p_pan_refs2", 64, 48, 30, I16 | I4 | I8, 0, 0, 0, 0, 1, 2, 0, 3, 8, 0, 2, true},
    {"p_pan_refs3_chroma_offset", 64, 48, 30, I16 | I4, 0, 0, -2, 3, 2, 2, 4, 3, 8, 0, 3, true},
    // Enough inner macroblocks that the search takes its references and early skips from the
    // neighbours, on four row jobs.
    {"p_refs3_inner_rows", 192, 128, 28, I16 | I4 | I8, 0, 0, 0, 0, 1, 4, 0, 3, 8, 0, 3, false, 2, 1, 0, 0, 0,
     moving_frame,         6},
    {"p_pan_with_b", 80, 48, 28, I16 | I4 | I8, 0, 0, 0, 0, 1, 2, 0, 3, 8, 2, 0, true},
    // Sub-sample motion: every refinement mode, with and without partitions; one to four
    // references; small and large search windows.
    // name, w, h, qp, sizes, cip, deblock off, alpha, beta, slices, threads, cqp, profile, gop, b, refs,
    // pan, subpel, shape, range, pyramid, bref, source, frames, fast, weighted
    {"p_whole_samples", 96, 64, 26, I16 | I4, 0, 0, 0, 0, 1, 2, 0, 3, 8, 0, 2, false, 0, 0, 0, 0, 0,
     slow_pan_frame,    5},
    {"p_half_samples", 96, 64, 26, I16 | I4, 0, 0, 0, 0, 1, 2, 0, 3, 8, 0, 2, false, 1, 0, 0, 0, 0,
     slow_pan_frame,   5},
    {"p_quarter_partitions", 96, 64, 24, I16 | I4 | I8, 0, 0, 0, 0, 1, 2, 0, 3, 8, 0, 2, false, 2, 1, 0, 0, 0,
     moving_frame,           5},
    {"p_quarter_partitions_refs4",
     96,
     64,
     30,
     I16 | I4 | I8,
     0,
     0,
     0,
     0,
     1,
     2,
     0,
     3,
     12,
     0,
     4,
     false,
     2,
     1,
     0,
     0,
     0,
     slow_pan_frame,
     8},
    {"p_partitions_baseline_slices",
     100,
     60,
     32,
     I16 | I4,
     1,
     0,
     0,
     0,
     3,
     4,
     0,
     0,
     8,
     0,
     2,
     false,
     2,
     1,
     0,
     0,
     0,
     moving_frame,
     5},
    {"p_partitions_qp0", 64, 48, 0, I16 | I4 | I8, 0, 0, 0, 0, 1, 2, 0, 3, 8, 0, 2, false, 2, 1, 0, 0, 0,
     slow_pan_frame,     4},
    {"p_partitions_qp51", 64, 48, 51, I16 | I4 | I8, 0, 0, 0, 0, 1, 2, 0, 3, 8, 0, 2, false, 2, 1, 0, 0, 0,
     moving_frame,        4},
    {"p_small_search_range",
     96,
     64,
     28,
     I16 | I4,
     0,
     0,
     0,
     0,
     1,
     2,
     0,
     3,
     8,
     0,
     2,
     true,
     2,
     1,
     1,
     0,
     0,
     nullptr,
     5},
    {"p_large_search_range",
     96,
     64,
     28,
     I16 | I4,
     0,
     0,
     0,
     0,
     1,
     2,
     0,
     3,
     8,
     0,
     2,
     true,
     2,
     1,
     511,
     0,
     0,
     nullptr,
     5},
    {"p_fast_decisions", 96, 64, 28, I16 | I4 | I8, 0, 0, 0, 0, 1, 2, 0, 3, 8, 0, 3, false, 2, 1, 0, 0, 0,
     slow_pan_frame,     6,  1},
    // B pictures: direct and skip, list 0, list 1 and bi-prediction, partitions, with 1 to 3
    // pictures between anchors, pyramid and reference B pictures.
    {"b1_partitions", 96, 64, 28, I16 | I4 | I8, 0, 0, 0, 0, 1, 2, 0, 3, 12, 1, 2, false, 2, 1, 0, 0, 0,
     slow_pan_frame,  7},
    {"b2_moving", 96, 64, 28, I16 | I4 | I8, 0, 0, 0, 0, 1, 2, 0, 3, 12, 2, 2, false, 2,
     1,           0,  0,  0,  moving_frame,  7},
    {"b3_pan_refs3", 96, 64, 30, I16 | I4 | I8, 0, 0, 0, 0, 2, 4, 0, 3, 16, 3, 3, true, 2, 1, 0, 0, 0,
     nullptr,        9},
    {"b3_pyramid",   96, 64, 28, I16 | I4 | I8, 0, 0, 0, 0, 1, 2, 0, 3, 16, 3, 3, false, 2, 1, 0, 1, 0,
     slow_pan_frame, 9},
    {"b2_reference", 96, 64, 28, I16 | I4 | I8, 0, 0, 0, 0, 1, 2, 0, 3, 16, 2, 3, false, 2, 1, 0, 0, 1,
     slow_pan_frame, 9},
    {"b2_reference_constrained",
     96,
     64,
     28,
     I16 | I4 | I8,
     0,
     0,
     0,
     0,
     1,
     2,
     0,
     3,
     16,
     2,
     3,
     false,
     2,
     1,
     0,
     0,
     1,
     slow_pan_frame,
     9,
     0,
     -1,
     1},
    {"b2_main_deblock_off", 80, 48, 26, I16 | I4, 0, 1, 0, 0, 1, 2, 0, 1, 12, 2, 2, false, 1, 1, 0, 0, 0,
     slow_pan_frame,        7},
    {"b2_odd_size_over_edges",
     100,
     60,
     28,
     I16 | I4 | I8,
     0,
     0,
     0,
     0,
     1,
     2,
     0,
     3,
     12,
     2,
     2,
     true,
     2,
     1,
     0,
     0,
     0,
     nullptr,
     7},
    {"b2_threads8_slices3",
     100,
     64,
     28,
     I16 | I4 | I8,
     0,
     0,
     0,
     0,
     3,
     8,
     0,
     3,
     12,
     2,
     2,
     false,
     2,
     1,
     0,
     0,
     0,
     moving_frame,
     7},
    {"b2_fast_decisions", 96, 64, 28, I16 | I4 | I8, 0, 0, 0, 0, 1, 2, 0, 3, 12, 2, 2, false, 2, 1, 0, 0, 0,
     slow_pan_frame,      7,  1},
    // SATD costs: the refinement measures quarter samples averaged from the half-sample planes,
    // with chroma; whole, half and quarter refinement, partitions reusing the 16x16 planes.
    {"p_satd_whole_samples", 96, 64, 26, I16 | I4, 0, 0, 0, 0, 1, 2, 0, 3, 8, 0, 2, false, 0, 1, 0, 0, 0,
     slow_pan_frame,         5,  0,  -1, 0,        1},
    {"p_satd_half_samples", 96, 64, 26, I16 | I4, 0, 0, 0, 0, 1, 2, 0, 3, 8, 0, 2, false, 1, 1, 0, 0, 0,
     slow_pan_frame,        5,  0,  -1, 0,        1},
    {"p_satd_quarter_partitions",
     96,
     64,
     24,
     I16 | I4 | I8,
     0,
     0,
     0,
     0,
     1,
     2,
     0,
     3,
     8,
     0,
     3,
     false,
     2,
     1,
     0,
     0,
     0,
     moving_frame,
     6,
     0,
     -1,
     0,
     1},
    {"b2_satd_partitions",
     96,
     64,
     28,
     I16 | I4 | I8,
     0,
     0,
     0,
     0,
     1,
     2,
     0,
     3,
     12,
     2,
     2,
     false,
     2,
     1,
     0,
     0,
     0,
     moving_frame,
     7,
     0,
     -1,
     0,
     1},
    {"b2_satd_fast_weighted_fade",
     96,
     64,
     26,
     I16 | I4 | I8,
     0,
     0,
     0,
     0,
     1,
     2,
     0,
     3,
     16,
     2,
     2,
     false,
     2,
     1,
     0,
     0,
     0,
     fade_frame,
     10,
     1,
     1,
     0,
     1},
    // Explicit weights on a fade; scene cuts and a flash.
    {"p_weighted_fade", 96, 64, 26, I16 | I4, 0, 0, 0, 0, 1, 2, 0, 1, 16, 0, 2, false, 2, 1, 0, 0, 0,
     fade_frame,        10, 0,  1},
    {"b2_weighted_fade", 96, 64, 26, I16 | I4 | I8, 0, 0, 0, 0, 1, 2, 0, 3, 16, 2, 2, false, 2, 1, 0, 0, 0,
     fade_frame,         10, 0,  1},
    {"cuts_and_flash", 96, 64, 28, I16 | I4 | I8, 0, 0, 0, 0, 1, 2, 0, 3, 30, 2, 2, false, 2, 1, 0, 0, 0,
     scenes_frame,     20},
    // Intra refresh bands (constrained intra, slices, reference B pictures) and film-grain
    // optimisation (normal and fast decisions, with weights on a fade).
    with_options({"", 96, 64, 26, I16 | I4 | I8, 0, 0, 0, 0, 1, 2, 0, 3, 16, 0, 2, true}, "p_pan_air1", 1, 0),
    with_options({"", 80, 48, 28, I16 | I4, 1, 0, 0, 0, 2, 4, 0, 0, 12, 0, 0, true},
                 "p_air3_baseline_cip_slices", 3, 0),
    with_options({"", 96, 64, 28, I16 | I4 | I8,  0, 0, 0, 0, 1, 2, 0, 3, 16, 2, 3, false, 2,
                  1,  0,  0,  1,  slow_pan_frame, 9},
                 "b2_reference_air2", 2, 0),
    with_options({"", 96, 64, 28, I16 | I4 | I8, 0, 0, 0, 0, 1, 2, 0, 3, 12, 2, 2, false, 2,
                  1,  0,  0,  0,  moving_frame,  7},
                 "b2_grain100", 0, 100),
    with_options({"", 96, 64, 28, I16 | I4 | I8,  0, 0, 0, 0, 1, 2, 0, 3, 12, 2, 2, false, 2,
                  1,  0,  0,  0,  slow_pan_frame, 7, 1},
                 "b2_fast_grain60", 0, 60),
    with_options({"", 96, 64, 26, I16 | I4 | I8, 0,  0, 0, 0, 1, 2, 0, 3, 16, 2, 2, false, 2,
                  1,  0,  0,  0,  fade_frame,    10, 0, 1},
                 "b2_weighted_fade_grain30_air1", 1, 30),
    // The slowest decisions: intra block modes by coded cost, inter candidates without their
    // chroma residual or with its DC levels alone.
    slowest({"", 96, 64, 30, I16 | I4 | I8, 0, 0, 0, 0, 1, 2, 0, 3, 8, 0, 2, false, 2,
             1,  0,  0,  0,  moving_frame,  6},
            "p_slowest"),
    slowest({"", 96, 64, 36, I16 | I4 | I8,  0, 0, 0, 0, 1, 2, 0, 3, 12, 2, 2, false, 2,
             1,  0,  0,  0,  slow_pan_frame, 7},
            "b2_slowest"),
    // Several slices without the filter on pictures in flight: rows of a reference picture reach
    // the pictures after it while its slices are coded.
    {"b2_slices3_deblock_off_threads2",
     176,
     144,
     26,
     I16 | I4 | I8,
     0,
     1,
     0,
     0,
     3,
     2,
     0,
     3,
     16,
     2,
     2,
     false,
     2,
     1,
     0,
     0,
     0,
     moving_frame,
     10},
    {"b2_slices4_deblock_off_threads4",
     176,
     144,
     28,
     I16 | I4 | I8,
     0,
     1,
     0,
     0,
     4,
     4,
     0,
     3,
     16,
     2,
     2,
     false,
     2,
     1,
     0,
     0,
     0,
     slow_pan_frame,
     10},
    {"b3_slices2_deblock_off_threads8",
     176,
     144,
     24,
     I16 | I4 | I8,
     0,
     1,
     0,
     0,
     2,
     8,
     0,
     3,
     16,
     3,
     3,
     false,
     2,
     1,
     0,
     0,
     0,
     moving_frame,
     12},
    {"b2_slices9_deblock_off_threads6",
     176,
     144,
     30,
     I16 | I4,
     0,
     1,
     0,
     0,
     9,
     6,
     0,
     1,
     16,
     2,
     2,
     true,
     2,
     1,
     0,
     0,
     0,
     nullptr,
     10},
    // Several slices unfiltered on the most threads, P and B pictures.
    {"b1_slices4_deblock_off_threads8", 176, 144, 28, I16 | I4 | I8, 0, 1, 0, 0, 4, 8, 0, 3, 12, 1},
    // Field pictures with each disable_deblocking_filter_idc, one slice and several, P and B.
    fields({"", 176, 144, 28, I16 | I4 | I8, 0, 0, 0, 0, 1, 1, 0, 3, 12, 2, 2, false, 2,
            1,  0,   0,   0,  moving_frame,  6},
           "fields_idc0", 0),
    fields({"", 176, 144, 28, I16 | I4 | I8, 0, 0, 0, 0, 3, 4, 0, 3, 12, 0, 2, false, 2,
            1,  0,   0,   0,  moving_frame,  6},
           "fields_idc0_slices3", 0),
    fields({"", 176, 144, 28, I16 | I4 | I8, 0, 0, 0, 0, 1, 1, 0, 3, 12, 2, 2, false, 2,
            1,  0,   0,   0,  moving_frame,  6},
           "fields_idc1", 1),
    fields({"", 176, 144, 28, I16 | I4 | I8, 0, 0, 0, 0, 4, 2, 0, 3, 12, 0, 2, false, 2,
            1,  0,   0,   0,  moving_frame,  6},
           "fields_idc1_slices4", 1),
    fields({"", 176, 144, 28, I16 | I4 | I8, 0, 0, 0, 0, 4, 8, 0, 3, 12, 2, 2, false, 2,
            1,  0,   0,   0,  moving_frame,  6},
           "fields_idc1_slices4_b2_threads8", 1),
    fields({"", 176, 144, 28, I16 | I4 | I8, 0, 0, 0, 0, 1, 1, 0, 3, 12, 2, 2, false, 2,
            1,  0,   0,   0,  moving_frame,  6},
           "fields_idc2", 2),
    fields({"", 176, 144, 28, I16 | I4 | I8, 0, 0, 0, 0, 1, 1, 0, 3, 12, 0, 2, false, 2,
            1,  0,   0,   0,  moving_frame,  6},
           "fields_idc2_p", 2),
    fields({"", 176, 144, 30, I16 | I4 | I8, 0, 0, 0, 0, 3, 1, 0, 3, 12, 2, 2, false, 2,
            1,  0,   0,   0,  moving_frame,  6},
           "fields_idc2_slices3", 2),
    fields({"", 176, 144, 24, I16 | I4 | I8, 0, 0, 0, 0, 4, 4, 0, 3, 1, 0, 0, false, 2,
            1,  0,   0,   0,  moving_frame,  3},
           "fields_idc2_slices4_intra", 2),
};

// Every case with CAVLC and with CABAC (Baseline has CAVLC only).
struct oracle_case {
  matrix_case m;
  int cabac;
};
void PrintTo(const oracle_case& c, std::ostream* os) { *os << c.m.name << (c.cabac ? "_cabac" : "_cavlc"); }

std::vector<oracle_case> oracle_cases() {
  std::vector<oracle_case> v;
  for (const matrix_case& m : matrix)
    for (const int cabac : {0, 1})
      if (!cabac || m.profile > 0) v.push_back({m, cabac});
  return v;
}

class avc_encode_oracle : public ::testing::TestWithParam<oracle_case> {};

}  // namespace

TEST_P(avc_encode_oracle, decodes_exactly) {
  const matrix_case& m = GetParam().m;
  host_log.clear();
  encode_options o;
  o.frames = m.frames ? m.frames : m.gop > 1 ? 5 : 3;
  if (m.pan) o.source = pan_frame;
  if (m.source) o.source = m.source;
  if (m.idc >= 0) o.config = "DeblockMode = " + std::to_string(m.idc) + "\n";
  h264_settings s = to_settings(m);
  s.entropy_coding_mode = GetParam().cabac;
  const encoded e = encode(s, o);
  ASSERT_TRUE(e.ok) << e.failure;
  EXPECT_EQ(decode_and_compare(e.stream, e.recon, m.w, m.h), "");
}

INSTANTIATE_TEST_SUITE_P(matrix, avc_encode_oracle, ::testing::ValuesIn(oracle_cases()),
                         [](const ::testing::TestParamInfo<oracle_case>& i) {
                           return std::string(i.param.m.name) + (i.param.cabac ? "_cabac" : "_cavlc");
                         });

TEST(avc_encode_stream, same_bytes_for_any_thread_count_and_cpu_level) {
  // Changing pictures (mostly intra macroblocks), a pan (P pictures predicted and skipped), motion
  // by fractions of a sample and a fade (weights), with B pictures, partitions and quarter samples;
  // with adaptive quantisation the macroblock QPs come from the activity kernels as well.
  // Full rate-distortion decisions count bits from each row job's view of the entropy state.
  const struct {
    int slices;
    frame_source source;
    bool aq;
    bool full_rd = false;
    int cabac = 1;
    int deblock_off = 0;  // several slices without the filter seal their rows for the pictures in flight
  } runs[] = {{1, moving_frame, false},
              {3, moving_frame, false},
              {1, pan_frame, false},
              {3, slow_pan_frame, false},
              {1, fade_frame, false},
              {2, slow_pan_frame, true},
              {1, moving_frame, false, true},
              {3, slow_pan_frame, false, true},
              {1, pan_frame, false, true, 0},
              {2, slow_pan_frame, false, true, 0},
              {3, moving_frame, false, false, 1, 1},
              {4, slow_pan_frame, false, false, 0, 1}};
  for (const auto& [slices, source, aq, full_rd, cabac, deblock_off] : runs) {
    matrix_case m = {"", 100, 60, 30, I16 | I4 | I8, 0, deblock_off, 1, 1, slices, 1, 0, 3, 6, 2, 2};
    m.subpel = 2;
    m.shape = 1;
    m.weighted = 1;
    h264_settings s = to_settings(m);
    if (aq)
      s.adaptive_quant_strength[0] = 30, s.adaptive_quant_strength[1] = 50, s.adaptive_quant_strength[2] = 70;
    if (full_rd) s.rd_optimization = 1, s.fast_rd_optimization = 0;
    s.entropy_coding_mode = cabac;
    s.cpu_opt = 0;
    encode_options o;
    o.frames = 5;
    o.source = source;
    const encoded ref = encode(s, o);
    ASSERT_TRUE(ref.ok) << ref.failure;
    ASSERT_EQ(decode_and_compare(ref.stream, ref.recon, m.w, m.h), "");
    for (const int threads : {1, 8})
      for (int level = 0; level <= 6; ++level) {
        if (threads == 1 && level == 0) continue;
        s.num_threads = threads;
        s.cpu_opt = level;
        const encoded e = encode(s, o);
        ASSERT_TRUE(e.ok) << e.failure;
        EXPECT_TRUE(e.stream == ref.stream)
            << "threads " << threads << " level " << level << " slices " << slices << " full rd " << full_rd
            << " cabac " << cabac << " deblock off " << deblock_off;
        EXPECT_TRUE(e.recon == ref.recon)
            << "threads " << threads << " level " << level << " slices " << slices << " full rd " << full_rd
            << " cabac " << cabac << " deblock off " << deblock_off;
      }
  }
}

TEST(avc_encode_stream, extreme_pictures_at_the_lowest_qps) {
  for (const int sizes : {I16, I4, I8, I16 | I4 | I8})
    for (const int qp : {0, 1, 4})
      for (const int profile : {1, 3}) {
        if (profile == 1 && (sizes & I8)) continue;
        matrix_case m = {"", 64, 48, qp, sizes, 0, 0, 0, 0, 1, 1, 0, profile};
        encode_options o;
        o.frames = 4;
        o.source = extreme_frame;
        const encoded e = encode(to_settings(m), o);
        ASSERT_TRUE(e.ok) << e.failure;
        EXPECT_EQ(decode_and_compare(e.stream, e.recon, m.w, m.h), "")
            << "sizes " << sizes << " qp " << qp << " profile " << profile;
      }
}

// Macroblocks over the level's bit limit are coded again at a higher QP; the stream stays exact.
// At 176x144 the first pass also outgrows the slice's buffer (512 bytes per macroblock), which
// is then coded again into a larger one.
TEST(avc_encode_stream, noisy_pictures_at_qp0_keep_the_macroblock_bit_limit) {
  for (const auto& [w, h] : {std::pair{64, 48}, std::pair{176, 144}})
    for (const int cabac : {0, 1}) {
      matrix_case m = {"", w, h, 0, I4, 0, 0, 0, 0, 1, 2, 0};
      encode_options o;
      o.frames = 2;
      o.source = noise_frame;
      h264_settings s = to_settings(m);
      s.entropy_coding_mode = cabac;
      const encoded e = encode(s, o);
      ASSERT_TRUE(e.ok) << e.failure;
      EXPECT_EQ(decode_and_compare(e.stream, e.recon, m.w, m.h), "") << w << " " << cabac;
      // Macroblocks of at most 3,200 bits each, plus headers; CABAC slices of many bins end in
      // cabac_zero_words, which are not macroblock data.
      const size_t mbs = size_t(w / 16) * size_t(h / 16);
      bool padded = false;
      for (const auto& u : e.units) {
        size_t n = u.bytes.size();
        while (n >= 3 && u.bytes[n - 3] == 0 && u.bytes[n - 2] == 0 && u.bytes[n - 1] == 3) n -= 3;
        EXPECT_LE(n, mbs * 440u + 300u) << w << " " << cabac;
        padded |= n != u.bytes.size();
      }
      // Noise takes about two bins per bit: more than 32/3 bins per byte asks for padding.
      EXPECT_EQ(padded, cabac == 1) << w;
    }
}

namespace {

// Noise in every third 16x16 block (the blocks moving on a frame), a panned gradient between.
std::vector<uint8_t> noise_blocks_frame(int w, int h, int n) {
  std::vector<uint8_t> f = noise_frame(w, h, n);
  const std::vector<uint8_t> z = f;
  const size_t luma = size_t(w) * h, chroma = luma / 4;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      f[size_t(y) * w + x] = uint8_t(30 + (x + 2 * n + (y + n) / 2) % 180);
      if ((x | y) % 2 == 0) {
        const size_t c = size_t(y / 2) * (w / 2) + x / 2;
        f[luma + c] = uint8_t(100 + (x / 2 + n) % 50);
        f[luma + chroma + c] = uint8_t(140 - (y / 2 + n) % 40);
      }
      if ((x / 16 + y / 16 + n) % 3) continue;
      f[size_t(y) * w + x] = z[size_t(y) * w + x];
      if ((x | y) & 1) continue;
      const size_t c = size_t(y / 2) * (w / 2) + x / 2;
      f[luma + c] = z[luma + c];
      f[luma + chroma + c] = z[luma + chroma + c];
    }
  return f;
}

}  // namespace

// Noise at QP 0 to 4 outgrows the macroblock bit limit (3,200 bits at 8-bit 4:2:0): with I_PCM
// allowed those macroblocks are coded as I_PCM in I, P and B pictures beside coded ones
// (libavcodec's macroblock map), with CAVLC and CABAC, one slice and several over threads, and the
// streams decode exactly.
TEST(avc_encode_stream, macroblocks_over_the_bit_limit_are_coded_as_pcm) {
  if (!suite_test::have_program("ffmpeg")) GTEST_SKIP() << "ffmpeg missing";
  for (const int qp : {0, 2, 4})
    for (const int cabac : {0, 1}) {
      const int slices = qp == 2 ? 3 : 1, threads = qp == 2 ? 4 : 1;
      matrix_case m = {"", 176, 144, qp, I16 | I4 | I8, 0, qp == 4, 0, 0, slices, threads, 0, 3, 12, 1};
      encode_options o;
      o.frames = 5;
      o.source = noise_blocks_frame;
      h264_settings s = to_settings(m);
      s.entropy_coding_mode = cabac;
      s.enable_intra_pcm = s.enable_inter_pcm = 1;
      s.adaptive_b_frames = 0;
      const encoded e = encode(s, o);
      const std::string label = "qp" + std::to_string(qp) + (cabac ? " cabac" : " cavlc");
      ASSERT_TRUE(e.ok) << e.failure;
      EXPECT_EQ(decode_and_compare(e.stream, e.recon, m.w, m.h), "") << label;
      const mb_cells pcm = macroblock_cells(e.stream, "pcm", "P");
      EXPECT_GT(pcm.in_i, 0) << label;
      EXPECT_GT(pcm.in_p, 0) << label;
      EXPECT_GT(pcm.in_b, 0) << label;
      EXPECT_LT(pcm.in_i + pcm.in_p + pcm.in_b, pcm.all / 2) << label;
      // Without I_PCM the same pictures are coded at a higher QP instead.
      s.enable_intra_pcm = s.enable_inter_pcm = 0;
      const encoded raised = encode(s, o);
      ASSERT_TRUE(raised.ok) << raised.failure;
      EXPECT_EQ(decode_and_compare(raised.stream, raised.recon, m.w, m.h), "") << label;
      const mb_cells none = macroblock_cells(raised.stream, "nopcm", "P");
      EXPECT_EQ(none.in_i + none.in_p + none.in_b, 0) << label;
    }
}

namespace {

struct exported_mv {
  int x, y, mvx, mvy;
};
// Every vector libavcodec exports, per picture in output order.
std::vector<std::vector<AVMotionVector>> decoded_vectors(const std::vector<uint8_t>& stream) {
  std::vector<std::vector<AVMotionVector>> pictures;
  const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
  AVCodecContext* ctx = avcodec_alloc_context3(codec);
  ctx->thread_count = 1;
  ctx->flags2 |= AV_CODEC_FLAG2_EXPORT_MVS;
  if (avcodec_open2(ctx, codec, nullptr) < 0) {
    avcodec_free_context(&ctx);
    return pictures;
  }
  AVPacket* pkt = av_packet_alloc();
  AVFrame* fr = av_frame_alloc();
  auto drain = [&]() {
    while (avcodec_receive_frame(ctx, fr) >= 0) {
      std::vector<AVMotionVector> mvs;
      if (const AVFrameSideData* sd = av_frame_get_side_data(fr, AV_FRAME_DATA_MOTION_VECTORS)) {
        const auto* v = reinterpret_cast<const AVMotionVector*>(sd->data);
        mvs.assign(v, v + sd->size / sizeof(AVMotionVector));
      }
      pictures.push_back(std::move(mvs));
      av_frame_unref(fr);
    }
  };
  // The parser cuts the stream into access units.
  AVCodecParserContext* parser = av_parser_init(AV_CODEC_ID_H264);
  const uint8_t* data = stream.data();
  int left = int(stream.size());
  for (bool flushing = false;;) {
    uint8_t* od = nullptr;
    int os = 0;
    const int used = av_parser_parse2(parser, ctx, &od, &os, flushing ? nullptr : data, flushing ? 0 : left,
                                      AV_NOPTS_VALUE, AV_NOPTS_VALUE, 0);
    if (!flushing) {
      data += used;
      left -= used;
    }
    if (os > 0) {
      pkt->data = od;
      pkt->size = os;
      if (avcodec_send_packet(ctx, pkt) >= 0) drain();
    }
    if (flushing && os == 0) break;
    if (!flushing && left == 0) flushing = true;
  }
  avcodec_send_packet(ctx, nullptr);
  drain();
  av_parser_close(parser);
  av_frame_free(&fr);
  av_packet_free(&pkt);
  avcodec_free_context(&ctx);
  return pictures;
}

// The vectors of whole 16x16 blocks in whole samples.
std::vector<std::vector<exported_mv>> decoded_motion(const std::vector<uint8_t>& stream) {
  std::vector<std::vector<exported_mv>> pictures;
  for (const auto& p : decoded_vectors(stream)) {
    std::vector<exported_mv> mvs;
    for (const auto& v : p)
      if (v.w == 16 && v.h == 16 && v.motion_scale)
        mvs.push_back({v.dst_x, v.dst_y, v.motion_x / v.motion_scale, v.motion_y / v.motion_scale});
    pictures.push_back(std::move(mvs));
  }
  return pictures;
}

}  // namespace

// The motion search finds a pan by whole samples: most macroblocks of each P picture carry
// the pan's vector (times the distance to their reference picture); on a still picture every
// macroblock of a P picture is skipped.
TEST(avc_encode_inter, vectors_follow_a_pan_and_still_pictures_are_skipped) {
  const int w = 160, h = 96;
  const int mbs = (w / 16) * (h / 16);
  matrix_case m = {"", w, h, 26, I16 | I4 | I8, 0, 0, 0, 0, 1, 2, 0, 3, 8};
  encode_options o;
  o.frames = 6;
  o.source = pan_frame;
  const encoded e = encode(to_settings(m), o);
  ASSERT_TRUE(e.ok) << e.failure;
  ASSERT_EQ(decode_and_compare(e.stream, e.recon, w, h), "");
  const auto pictures = decoded_motion(e.stream);
  ASSERT_EQ(pictures.size(), 6u);
  EXPECT_TRUE(pictures[0].empty());
  for (size_t n = 1; n < pictures.size(); ++n) {
    int on_pan = 0;
    // The pan times the distance to the reference picture the macroblock chose.
    for (const auto& v : pictures[n]) on_pan += v.mvy >= 1 && v.mvy <= int(n) && v.mvx == 2 * v.mvy;
    EXPECT_GE(on_pan, mbs * 3 / 4) << "picture " << n << " has " << pictures[n].size()
                                   << " inter macroblocks";
  }
  // A still picture, P pictures coarser than the I picture (nothing left to correct): each P
  // picture is a slice header and one skip run.
  o.source = [](int w, int h, int) { return pan_frame(w, h, 0); };
  h264_settings s = to_settings(m);
  s.quant_pI = 20;
  s.quant_pP = 40;
  const encoded still = encode(s, o);
  ASSERT_TRUE(still.ok) << still.failure;
  ASSERT_EQ(decode_and_compare(still.stream, still.recon, w, h), "");
  const auto still_mvs = decoded_motion(still.stream);
  ASSERT_EQ(still_mvs.size(), 6u);
  for (size_t n = 1; n < still_mvs.size(); ++n) {
    EXPECT_EQ(still_mvs[n].size(), size_t(mbs)) << n;
    for (const auto& v : still_mvs[n]) EXPECT_TRUE(v.mvx == 0 && v.mvy == 0);
  }
  for (size_t u = 1; u < still.units.size(); ++u) EXPECT_LE(still.units[u].bytes.size(), 24u) << u;
}

// A still picture whose chroma flickers a little, at a coarse quantiser: the chroma levels that
// survive there cost more than the flicker they would correct, so every macroblock of the P and
// B pictures is still skipped rather than coded with chroma residual.
TEST(avc_encode_inter, chroma_flicker_is_skipped_at_a_coarse_quantiser) {
  const int w = 160, h = 96;
  for (const int b : {0, 1}) {
    matrix_case m = {"", w, h, 26, I16 | I4 | I8, 0, 0, 0, 0, 1, 2, 0, 3, 8, b};
    h264_settings s = to_settings(m);
    s.quant_pI = 20;
    s.quant_pP = s.quant_pB = 44;
    encode_options o;
    o.frames = 7;
    o.source = [](int w, int h, int n) {
      std::vector<uint8_t> f = pan_frame(w, h, 0);
      for (size_t i = size_t(w) * h; i < f.size(); ++i) f[i] = uint8_t(f[i] + (n % 2 ? 5 : 0));
      return f;
    };
    const encoded e = encode(s, o);
    ASSERT_TRUE(e.ok) << e.failure;
    ASSERT_EQ(decode_and_compare(e.stream, e.recon, w, h), "");
    // Each P and B picture is a slice header and one skip run.
    for (size_t u = 1; u < e.units.size(); ++u)
      EXPECT_LE(e.units[u].bytes.size(), 24u) << "B " << b << ", unit " << u;
  }
}

// A long group of P pictures with three references: frame numbers and picture order counts
// wrap several times, and each picture still predicts from the pictures the decoder keeps.
TEST(avc_encode_inter, frame_numbers_wrap_in_a_long_group) {
  matrix_case m = {"", 48, 32, 30, I16 | I4, 0, 0, 0, 0, 1, 2, 0, 3, 0, 0, 3, true};
  h264_settings s = to_settings(m);
  s.log2_max_frame_num = 4;
  s.min_idr_interval = 0;
  s.log2_max_poc = 5;
  encode_options o;
  o.frames = 300;
  o.source = pan_frame;
  host_log.clear();
  const encoded e = encode(s, o);
  ASSERT_TRUE(e.ok) << e.failure;
  EXPECT_EQ(decode_and_compare(e.stream, e.recon, m.w, m.h), "") << host_log.all();
  EXPECT_EQ(decoded_motion(e.stream).size(), 300u);
}

// What the decoder sees of the inter tools: partitions of every shape, fractional vectors only
// when sub-sample refinement is on, and B pictures predicting from both directions.
TEST(avc_encode_inter, partitions_sub_samples_and_both_directions_reach_the_decoder) {
  struct tally {
    int shapes[4] = {0, 0, 0, 0};  // 16x16, 16x8, 8x16, 8x8
    int fractional = 0, past = 0, future = 0;
  };
  auto count = [](const encoded& e) {
    tally t;
    for (const auto& p : decoded_vectors(e.stream))
      for (const auto& v : p) {
        const int shape = v.w == 16 ? (v.h == 16 ? 0 : 1) : v.h == 16 ? 2 : 3;
        ++t.shapes[shape];
        t.fractional += (v.motion_x % v.motion_scale) != 0 || (v.motion_y % v.motion_scale) != 0;
        (v.source < 0 ? t.past : t.future) += 1;
      }
    return t;
  };
  for (const int subpel : {0, 2}) {
    matrix_case m = {"", 128, 96, 24, I16 | I4 | I8, 0, 0, 0, 0, 1, 2, 0, 3, 12, 2, 2};
    m.subpel = subpel;
    m.shape = 1;
    encode_options o;
    o.frames = 7;
    o.source = moving_frame;
    const encoded e = encode(to_settings(m), o);
    ASSERT_TRUE(e.ok) << e.failure;
    ASSERT_EQ(decode_and_compare(e.stream, e.recon, m.w, m.h), "");
    const tally t = count(e);
    for (int k = 0; k < 4; ++k) EXPECT_GT(t.shapes[k], 0) << "shape " << k << " subpel " << subpel;
    EXPECT_GT(t.past, 0);
    EXPECT_GT(t.future, 0);
    if (subpel == 0)
      EXPECT_EQ(t.fractional, 0);
    else
      EXPECT_GT(t.fractional, 0);
  }
}

// On a fade the P pictures carry explicit weights: the stream decodes exactly and is smaller
// than the same pictures coded without weights.
TEST(avc_encode_inter, weighted_p_pictures_on_a_fade) {
  size_t bytes[2] = {0, 0};
  for (const int weighted : {0, 1}) {
    matrix_case m = {"", 128, 96, 26, I16 | I4 | I8, 0, 0, 0, 0, 1, 2, 0, 3, 16, 0, 2};
    m.weighted = weighted;
    encode_options o;
    o.frames = 10;
    o.source = fade_frame;
    const encoded e = encode(to_settings(m), o);
    ASSERT_TRUE(e.ok) << e.failure;
    ASSERT_EQ(decode_and_compare(e.stream, e.recon, m.w, m.h), "");
    bytes[weighted] = e.stream.size();
  }
  EXPECT_LT(bytes[1] * 10, bytes[0] * 9) << bytes[1] << " with weights, " << bytes[0] << " without";
}

// B frames, references and search ranges beyond what the encoder allows are refused, each
// with its validation message.
TEST(avc_encode_inter, out_of_range_inter_settings_are_refused) {
  struct bad {
    void (*set)(h264_settings&);
    const char* message;
  } cases[] = {
      {[](h264_settings& s) { s.reordering_delay = 12, s.use_b_slices = 1; },
       "'reordering_delay' must be in the range [1, 11]"},
      {[](h264_settings& s) { s.num_reference_frames = 17; },
       "'num_reference_frames' must be in the range [2, 16]"},
      {[](h264_settings& s) { s.level_id = 30, s.search_range = 4000; },
       "does not allow search_range to be greater"},
  };
  for (const auto& c : cases) {
    h264_settings s = base_settings(64, 48);
    c.set(s);
    host_log.clear();
    const encoded e = encode(s);
    EXPECT_FALSE(e.ok) << c.message;
    EXPECT_NE(e.failure.find(c.message), std::string::npos) << e.failure;
  }
}
