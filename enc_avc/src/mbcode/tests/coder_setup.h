// The quantisation tables of the default settings and a macroblock configuration over them, for
// tests that drive the macroblock coder's own steps on small pictures.
#pragma once

#include "avc_control/engine_settings.h"
#include "avc_control/quant.h"
#include "avc_mb/init.h"
#include "avc_mbcode/mb.h"

struct coder_setup {
  avc_engine_settings es{};
  avc_quant_tables* qt = nullptr;
  avc::avc_quant_set qs{};
  int32_t lambda[52];
  avc::avc_mb_config cfg{};

  // A picture of W x H macroblocks: 8x8 transform, long escapes, SATD, the given intra sizes.
  coder_setup(int W, int H, int profile_idc, uint32_t cand_intra) {
    avc_frame_geometry g{16 * W, 16 * H, {0, 0}, 0};
    engine_settings_defaults(&es, &g);
    qt = quant_tables_create();
    avc_scaling_state st;
    scaling_state_from_settings(&st, &es);
    quant_build_tables(qt, &st, 1, &es);
    quant_build_offsets(qt, &es);
    avc::quant_set_build(&qs, qt);
    for (int q = 0; q < 52; ++q) lambda[q] = 4 + q * q / 8;
    cfg.kernels = &avc::kernels_init(0);
    cfg.quant = &qs;
    cfg.lambda = lambda;
    cfg.mb_width = W;
    cfg.mb_height = H;
    cfg.profile_idc = profile_idc;
    cfg.transform_8x8 = 1;
    cfg.long_escape = 1;
    cfg.rdo_mode = 1;
    cfg.hadamard = 1;
    cfg.cand_intra = cand_intra;
  }
  ~coder_setup() { quant_tables_free(qt); }
  coder_setup(const coder_setup&) = delete;
  coder_setup& operator=(const coder_setup&) = delete;
};
