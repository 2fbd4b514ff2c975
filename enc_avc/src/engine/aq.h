// Adaptive quantisation and film-grain analysis of a picture: the macroblock QPs spread around the
// picture QP by the luma's brightness, contrast and texture complexity, weighted by the masking
// strengths, and the picture's grain level from the energy of its 8x8 transform coefficients.
#pragma once

#include <cstdint>
#include <vector>

#include "engine_internal.h"

namespace avc {

// Quantiser scale of the masking model and its inverse.
double aq_scale(double qp);
double aq_qp_of_scale(double scale);

struct avc_aq_context {
  const avc_config_view* view = nullptr;
  const kernel_selection* kernels = nullptr;
  int mb_count = 0;
  std::vector<int8_t> qp;         // per macroblock of the picture
  std::vector<int32_t> measures;  // brightness, contrast, complexity per macroblock; [0] then the activity
  // Of the last analysis.
  double max_strength = 0;  // M, the largest |strength| / 100
  int normaliser = 0;
  int analysed = 0;  // the measures and normaliser belong to the current picture
};

int aq_create(avc_aq_context* c, const avc_config_view* view, int mb_count, const kernel_selection* kernels);
void aq_destroy(avc_aq_context* c);
// Fills the QP array with the picture QP and, when a strength is not 0, measures every
// macroblock of the picture's luma (of its field of that parity, pic_top or pic_bottom, when
// parity is not 0). strengths: MaskingStrengthLuma, Contr, Cplx (signed %).
void aq_picture(avc_aq_context* c, const avc_picture_entry* e, int qp, const int32_t strengths[3],
                int parity = 0);
// Spreads picture QP `qp` of a picture of type `type` (0 I, 1 P, 2 B, 3 reference B) over the QP
// array by the measured activities; returns the average QP.
int aq_assign_qps(int type, avc_aq_context* c, int mb_count, int qp, int normaliser, double max_strength);
// The entry's grain level 0..100 from its luma; 0 when not enabled.
void grain_level_8bit(avc_picture_entry* e, int enabled);

// The analysis of the picture encoder's current picture, once per picture (later calls return
// at once): the masking measures when a strength is set, and the grain level (FGOStrength),
// which the rate control may read before it chooses the picture QP.
void picture_analyse(avc_picture_encoder* pe, int qp);
// The picture encoder's step: the QPs of every slice's macroblocks for picture QP `qp` (with
// the masking strengths of the settings), after the analysis. Returns the picture's average QP.
int picture_fill_qps(avc_picture_encoder* pe, int qp);

}  // namespace avc
