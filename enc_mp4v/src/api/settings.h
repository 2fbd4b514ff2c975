// The engine's internal parameter record, its mapping from and to the public settings, the
// presets, speed levels and the parameter check.
#pragma once

#include <cstdarg>
#include <cstdint>

#include "mpeg4_encoder.h"

struct m4_callbacks {
  void* context;  // the owning m4_instance, or null
  int level;      // always 1
  int (*err_printf)(const char* fmt, ...);
  int (*wrn_printf)(const char* fmt, ...);
  int (*inf_printf)(const char* fmt, ...);
  int (*prg_printf)(const char* fmt, ...);
  int (*dbg_printf)(void* context, int level, const char* fmt, ...);
  void* (*malloc)(size_t size);
  void (*free)(void* ptr);
};

void m4_resolve_callbacks(callback_lookup_fn lookup, m4_callbacks* cb, void* context);
// Engine message through the debug slot.
#define M4_DBG(cb, ...) (cb)->dbg_printf((cb)->context, (cb)->level, __VA_ARGS__)

struct m4_engine_params {
  int32_t video_type, profile, level, width, height;
  double frame_rate;
  int32_t par_mode, par_x, par_y;
  int32_t coding_mode, field_order, pulldown_mode, deinterlace_vop, alternate_vertical_scan;
  int32_t rc_mode, target_bitrate, filler_rate, no_level_bitrate_limit, max_bitrate, vbv_buffer_size,
      write_vbv_params;
  char stats_file_name[1024];
  int32_t rc_pass;
  int32_t quant_type, qp_intra, qp_inter, qp_bidir, quality_index, max_quant, min_quant, adaptive_quant;
  int32_t b_vop_count, adaptive_b_vops, scene_change_detection, gop_length, closed_gov;
  int32_t h263_mode, annex_i, annex_j, annex_k, annex_t, annex_d;
  int32_t resync_marker, slice_count, vol_header_every_ivop, gov_headers, user_data_after_vop;
  int32_t four_mv, subpel_depth, fixed_f_code, rounding_control, fast_bvop_search, search_effort,
      ac_prediction, avi_b_vop_times, calculate_psnr, max_threads;
};

void m4_settings_to_params(const m4_settings* s, m4_engine_params* p);
void m4_params_to_settings(m4_settings* s, const m4_engine_params* p);
int m4_internal_defaults(m4_engine_params* p);
void m4_apply_preset(m4_engine_params* p, int video_type, int pal);
int m4_performance_level(m4_engine_params* p, int level);
void m4_normalize_frame_rate(m4_settings* s);
int m4_check_params(m4_engine_params* p, const m4_callbacks* cb);
// H.263 level index (0..6) of a checked record in H.263 mode.
int m4_h263_level_index(const m4_engine_params* p);

// Limit tables: row 0 simple, 1 advanced simple, 2 H.263; column level or H.263 index.
extern const int32_t m4_bitrate_limit[3][11];
extern const int32_t m4_buffer_limit[3][11];
