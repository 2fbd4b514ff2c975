// Settings: mapping, internal defaults, presets, speed levels, frame-rate normalisation and the
// parameter check.
#include "settings.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "win32/profile.h"

namespace {

// Fills the four print slots that start without a host function, so that call sites can print
// through a slot without testing it for null.
int nothing_printf(const char*, ...) { return 0; }

// The upper bound is applied last, so it wins if lo exceeds hi. A bound taken from another field
// needs that field clamped first, as max_quant does with min_quant.
template <typename T>
void clamp_to(T& v, T lo, T hi) {
  v = std::min(std::max(v, lo), hi);
}

}  // namespace

// The default debug printer: gated by win.ini [M4VOUT] Trace, printed through inf_printf.
int m4_trace_printf(void* context, int level, const char* fmt, ...);

// Every slot gets a working default first and is replaced where the host's lookup returns
// something, so a host may supply a subset of the names. The context is stored because M4_DBG
// passes it back to dbg_printf on each message.
void m4_resolve_callbacks(callback_lookup_fn lookup, m4_callbacks* cb, void* context) {
  cb->context = context;
  cb->level = 1;
  cb->err_printf = cb->wrn_printf = cb->inf_printf = cb->prg_printf = nothing_printf;
  cb->dbg_printf = m4_trace_printf;
  cb->malloc = ::malloc;
  cb->free = ::free;
  // Without a lookup function the defaults above are the final table.
  if (!lookup) return;
  using pf = int (*)(const char*, ...);
  if (void* f = lookup("err_printf")) cb->err_printf = reinterpret_cast<pf>(f);
  if (void* f = lookup("wrn_printf")) cb->wrn_printf = reinterpret_cast<pf>(f);
  if (void* f = lookup("inf_printf")) cb->inf_printf = reinterpret_cast<pf>(f);
  if (void* f = lookup("prg_printf")) cb->prg_printf = reinterpret_cast<pf>(f);
  if (void* f = lookup("dbg_printf"))
    cb->dbg_printf = reinterpret_cast<int (*)(void*, int, const char*, ...)>(f);
  // The two names are looked up apart; a null answer keeps the C library function in that slot.
  void* m = lookup("malloc");
  void* fr = lookup("free");
  if (m) cb->malloc = reinterpret_cast<void* (*)(size_t)>(m);
  if (fr) cb->free = reinterpret_cast<void (*)(void*)>(fr);
}

// The fields copied as they stand come from the record's one field list; the frame rate pair
// converts by hand and the host's word stays with the host.
#define M4_COPY_plain(to, from, f) to->f = from->f;
#define M4_COPY_rate(to, from, f)
#define M4_COPY_host(to, from, f)
// Gap entries of the field list hold no value to carry over, so they produce no statement.
#define M4_NO_GAP(m, off, bytes)

// A positive frame_rate wins; otherwise the hundredths are used, so frame_rate 0 with
// frame_rate_x100 2997 gives 29.97.
void m4_settings_to_params(const m4_settings* s, m4_engine_params* p) {
// The copy word of a field picks the macro by token pasting: plain becomes p->f = s->f, while rate
// and host paste to macros that expand to nothing.
#define M4_TO_PARAMS(f, off, type, copy, tool, help) M4_COPY_##copy(p, s, f)
  M4_SETTINGS_FIELDS(M4_TO_PARAMS, M4_NO_GAP)
#undef M4_TO_PARAMS
  p->frame_rate = s->frame_rate > 0 ? s->frame_rate : s->frame_rate_x100 / 100.0;
}

void m4_params_to_settings(m4_settings* s, const m4_engine_params* p) {
#define M4_TO_SETTINGS(f, off, type, copy, tool, help) M4_COPY_##copy(s, p, f)
  M4_SETTINGS_FIELDS(M4_TO_SETTINGS, M4_NO_GAP)
#undef M4_TO_SETTINGS
  s->frame_rate = p->frame_rate;
  // The cast truncates: 24000/1001 is 23.976..., so it becomes 2397. m4_normalize_frame_rate
  // accepts 2397 as well as 2398 for this rate.
  s->frame_rate_x100 = static_cast<int32_t>(p->frame_rate * 100);
}

#undef M4_COPY_plain
#undef M4_COPY_rate
#undef M4_COPY_host
#undef M4_NO_GAP

// Gives a record that m4_check_params accepts: 176x144 at 25 pictures per second, profile 0, level
// 0. Presets and speed levels set some of the fields only, so they need a record filled here or
// from the settings first.
int m4_internal_defaults(m4_engine_params* p) {
  if (!p) return -1;
  p->frame_rate = 25.0;
  p->video_type = p->profile = p->level = 0;
  p->width = 176;
  p->height = 144;
  p->par_mode = p->par_x = p->par_y = 1;
  p->coding_mode = p->field_order = p->pulldown_mode = p->deinterlace_vop = p->alternate_vertical_scan = 0;
  p->rc_mode = 1;
  p->target_bitrate = 64000;
  p->filler_rate = 128000;
  p->no_level_bitrate_limit = 0;
  p->max_bitrate = 128000;
  // 40 units of 16384, that is 655360, the unit m4_check_params rounds to. With the default level
  // 0 the check then lowers it to that level's limit of 163840.
  p->vbv_buffer_size = 40 * 16384;
  p->write_vbv_params = 0;
  p->stats_file_name[0] = 0;
  p->rc_pass = 0;
  p->quant_type = 0;
  p->qp_intra = p->qp_inter = 4;
  p->qp_bidir = 6;
  p->quality_index = 13;
  p->min_quant = 2;
  p->max_quant = 31;
  p->adaptive_quant = p->b_vop_count = p->adaptive_b_vops = 0;
  p->scene_change_detection = 1;
  p->gop_length = 30;
  p->closed_gov = p->resync_marker = p->slice_count = 0;
  p->h263_mode = p->annex_d = p->annex_i = p->annex_j = p->annex_k = p->annex_t = 0;
  p->vol_header_every_ivop = p->gov_headers = 1;
  p->user_data_after_vop = 0;
  p->four_mv = p->subpel_depth = 1;
  p->fixed_f_code = 0;
  p->rounding_control = p->search_effort = p->ac_prediction = 1;
  p->fast_bvop_search = p->avi_b_vop_times = p->calculate_psnr = p->max_threads = 0;
  return 0;
}

namespace {

// One row per video type. A negative height or rate is not a value but a mark that m4_apply_preset
// resolves with the PAL flag: -2 means 576 or 480 lines, and 25 or 30 pictures per second.
struct preset_row {
  int type, profile, level, width, height, target, maxrate, buffer, gop, bvops;
  double fps;
};
// height -1: 288 with the PAL flag, 240 without.
const preset_row presets[] = {
    {0, 0, 0, 176, 144, 65536, 163840, 163840, 15, 0, 15},
    {1, 0, 1, 176, 144, 65536, 163840, 163840, 15, 0, 15},
    {2, 0, 2, 352, -1, 131072, 655360, 655360, 15, 0, 15},
    {3, 0, 3, 352, -1, 393216, 655360, 655360, 30, 0, 25},
    {20, 0, 4, 640, 480, 4096000, 5096000, 1310720, 30, 0, 30},
    {21, 0, 5, 720, -2, 8192000, 10192000, 1835008, 30, 0, -2},
    {19, 0, 10, 176, 144, 131072, 327680, 327680, 15, 0, 15},
    {4, 1, 0, 176, 144, 131072, 163840, 163840, 30, 0, 30},
    {5, 1, 1, 176, 144, 131072, 163840, 163840, 30, 0, 30},
    {6, 1, 2, 352, -1, 393216, 655360, 655360, 30, 0, 15},
    {7, 1, 3, 352, -1, 786432, 1000000, 655360, 30, 0, 30},
    {8, 1, 4, 352, 576, 3072000, 6000000, 1310720, 30, 0, 30},
    {9, 1, 5, 720, 576, 8192000, 16000000, 1835008, 50, 2, 30},
    {10, 1, 2, 352, -1, 98304, 128000, 163840, 15, 0, 15},
    {11, 1, 3, 352, -1, 786432, 1500000, 1064960, 15, 0, 15},
    {12, 1, 4, 352, 576, 786432, 3000000, 1310720, 30, 0, 25},
    {13, 1, 5, 720, 576, 2560000, 8000000, 1835008, 50, 2, 25},
    {14, 1, 5, 1280, 720, 6144000, 9708400, 6291456, 50, 2, 25},
    {15, 1, 5, 320, 240, 786432, 2500000, 2500000, 50, 0, 30},
    {16, 1, 3, 320, 240, 768000, 900000, 2500000, 30, 0, 30},
    {17, 1, 5, 640, 480, 2048000, 2500000, 2500000, 50, 0, 30},
    {18, 1, 5, 1920, 1080, 6144000, 9708400, 6291456, 50, 2, 25},
    {30, 0, 0, 176, 144, 64000, 64000, 64000, 30, 0, 15000.0 / 1001},
    {33, 0, 0, 176, 144, 64000, 64000, 64000, 30, 0, 15000.0 / 1001},
};
// Used when no row matches. Its type of -1 is not copied: the record keeps the number the caller
// asked for.
const preset_row other_preset = {-1, 0, 0, 176, 144, 65536, 128000, 128000, 15, 0, 15};

}  // namespace

// Overwrites size, rate, buffer, picture structure and profile of the record, and leaves the
// coding tools alone except for the two H.263 types at the end.
void m4_apply_preset(m4_engine_params* p, int video_type, int pal) {
  // Three large codes are aliases of rows 16, 15 and 17. The mapped number, not the alias, is what
  // ends up in video_type.
  if (video_type == 0x4000)
    video_type = 16;
  else if (video_type == 0x5000)
    video_type = 15;
  else if (video_type == 0x5001)
    video_type = 17;
  const preset_row* row = &other_preset;
  // The scan does not stop at a hit, so a later row with the same type would win. The types in the
  // table are unique, and new rows must keep them so.
  for (const auto& r : presets)
    if (r.type == video_type) row = &r;
  p->video_type = video_type;
  p->profile = row->profile;
  p->level = row->level;
  p->width = row->width;
  // Type 21, for example, gives 720x576 at 25 with the PAL flag and 720x480 at 30 without it.
  p->height = row->height == -1 ? (pal ? 288 : 240) : row->height == -2 ? (pal ? 576 : 480) : row->height;
  p->target_bitrate = row->target;
  p->max_bitrate = row->maxrate;
  p->vbv_buffer_size = row->buffer;
  p->gop_length = row->gop;
  p->b_vop_count = row->bvops;
  p->frame_rate = row->fps == -2 ? (pal ? 25 : 30) : row->fps;
  p->rc_mode = 1;
  p->scene_change_detection = 1;
  // h263_mode is set for these two types and left as it is for the others, so a record used before
  // for H.263 stays in that mode unless the defaults are loaded again.
  if (video_type == 30) p->h263_mode = 1;
  if (video_type == 33) {
    p->h263_mode = 2;
    p->annex_i = p->annex_j = p->annex_t = 1;
    p->search_effort = 1;
  }
}

// Turns coding tools on step by step as the level rises from 0 to 15. h263_mode must be final
// before this call, because it chooses which set of tools is scaled. A bad level returns -1 with
// the record unchanged.
int m4_performance_level(m4_engine_params* p, int level) {
  // The cast to unsigned turns negative levels into large numbers, so one comparison rejects both
  // ends.
  if (static_cast<unsigned>(level) > 15) return -1;
  if (p->h263_mode == 2) {
    p->annex_j = level > 2;
    p->annex_i = level > 5;
    p->annex_t = level > 5;
    p->ac_prediction = level > 6;
    p->search_effort = level > 6 ? 1 : 0;
    p->annex_d = level > 9;
  } else {
    p->ac_prediction = level > 8;
    // Levels 0 to 6 give effort 0, 7 to 9 give 1, and 10 to 15 give 2.
    p->search_effort = level > 9 ? 2 : level >= 7 ? 1 : 0;
  }
  // B-VOPs are dropped at the lowest level; higher levels keep the count they find and do not
  // bring it back.
  if (level == 0) p->b_vop_count = 0;
  p->subpel_depth = level > 1;
  p->four_mv = level > 3;
  p->rounding_control = level > 4;
  p->fast_bvop_search = level <= 10;
  return 0;
}

// Replaces the usual rounded forms of the 1001-based rates by the exact fraction, so 29.97 or
// frame_rate_x100 2997 becomes 30000/1001. Other rates are rounded to hundredths: 25.004 becomes
// 25.0. A zero frame_rate with, say, 2500 hundredths stays zero here, and m4_settings_to_params
// then falls back to the hundredths.
void m4_normalize_frame_rate(m4_settings* s) {
  int v = s->frame_rate > 0 ? static_cast<int>(s->frame_rate * 100) : s->frame_rate_x100;
  if (v == 2397 || v == 2398)
    s->frame_rate = 24000.0 / 1001;
  else if (v == 2997)
    s->frame_rate = 30000.0 / 1001;
  else if (v == 5994)
    s->frame_rate = 60000.0 / 1001;
  else
    s->frame_rate = static_cast<int>((s->frame_rate + 0.005) * 100) / 100.0;
}

// Columns 6 to 9 of the first two rows are zero and are not reached: m4_check_params leaves the
// level of an MPEG-4 record at 0 to 5 or at 10.
const int32_t m4_bitrate_limit[3][11] = {
    {65536, 65536, 131072, 393216, 4096000, 8192000, 0, 0, 0, 0, 131072},
    {131072, 131072, 393216, 786432, 3072000, 38400000, 0, 0, 0, 0, 0},
    {64000, 128000, 384000, 2048000, 4096000, 8192000, 16384000, 0, 0, 0, 0},
};
// The limits of the first two rows are whole multiples of 16384, so a buffer rounded up to that
// unit and then cut to the limit stays a multiple of it.
const int32_t m4_buffer_limit[3][11] = {
    {163840, 163840, 655360, 655360, 1310720, 1835008, 0, 0, 0, 0, 327680},
    {163840, 163840, 655360, 655360, 1310720, 1835008, 0, 0, 0, 0, 0},
    {64000, 128000, 384000, 2048000, 4096000, 8192000, 16384000, 0, 0, 0, 0},
};

// Tests run from the smallest format upwards and the first fit wins, so their order matters.
// 352x288 at 29.97 with 384000 bits gives r 2997 and n 6, hence index 2; at exactly 30 r is 3000
// and the result is index 4.
int m4_h263_level_index(const m4_engine_params* p) {
  const int w = p->width, h = p->height;
  const int r = static_cast<int>(p->frame_rate * 100);
  // Rounds the rate up to units of 64000: 64000 gives 1 and 64001 gives 2. The sum is taken in 64
  // bits because adding 63999 could overflow an int32_t.
  const int n = static_cast<int>((static_cast<int64_t>(p->target_bitrate) + 63999) / 64000);
  if (w <= 176 && h <= 144 && r <= 1499 && n <= 1) return 0;
  if (w <= 176 && h <= 144 && r <= 2997 && n <= 2) return 1;
  if (w <= 352 && h <= 288 && r <= 1499 && n <= 2) return 1;
  if (w <= 352 && h <= 288 && r <= 2997 && n <= 6) return 2;
  if (w <= 352 && h <= 288 && r <= 2997 && n <= 32) return 3;
  if (w <= 352 && h <= 288 && r <= 5000 && n <= 64) return 4;
  if (w <= 352 && h <= 240 && r <= 5994 && n <= 64) return 4;
  if (w <= 720 && ((h <= 288 && r < 5000 && n <= 128) || (h <= 240 && r < 5994 && n <= 128))) return 5;
  return 6;
}

// Repairs what can be repaired by clamping in place and refuses the rest: -3 for a picture size,
// -1 for a frame rate. Fields may already be changed when it refuses, so a caller that must keep
// its record passes a copy, as m4_engine_update does.
int m4_check_params(m4_engine_params* p, const m4_callbacks* cb) {
  if (!p) return -3;
  clamp_to(p->gop_length, 1, 300);
  const int w = p->width, h = p->height;
  if (w <= 0 || h <= 0) {
    M4_DBG(cb, "MPEG4: Encoder does not support size of the picture less or equal than (0x0).");
    return -3;
  }
  int h263_index = 0;
  if (p->h263_mode == 0) {
    clamp_to(p->profile, 0, 1);
    if (w <= 176 && h <= 144) {
      if (p->level < 10) clamp_to(p->level, 0, 5);
      // Levels above 10 are unknown to the limit tables and the profile indication.
      else if (p->level > 10)
        p->level = 10;
    } else if ((w <= 352 && h <= 288) || (w <= 368 && h <= 208)) {
      // From here the picture size sets the lowest level: 352x288 with level 0 is raised to level
      // 2. Larger sizes raise the floor further, and some force profile 1.
      clamp_to(p->level, 2, 5);
    } else if (w <= 352 && h <= 576) {
      clamp_to(p->level, 4, 5);
      p->profile = 1;
    } else if (w <= 640 && h <= 480) {
      clamp_to(p->level, 4, 5);
    } else if (w <= 720 && h <= 576) {
      p->level = 5;
    } else if (w <= 1920 && h <= 1280) {
      p->profile = 1;
      p->level = 5;
    } else {
      M4_DBG(cb, "MPEG4: Encoder does not support size of the picture more than (1920x1280).");
      return -3;
    }
  } else {
    // What the H.263 picture formats can carry: the five standard sizes (the short header pads
    // smaller pictures to them), or a custom format of whole multiples of 4 up to 2048 x 1152.
    if (p->h263_mode == 1 && (w > 1408 || h > 1152)) {
      M4_DBG(cb, "MPEG4: H.263 short header does not support size of the picture more than (1408x1152).");
      return -3;
    }
    const bool standard = (w == 128 && h == 96) || (w == 176 && h == 144) || (w == 352 && h == 288) ||
                          (w == 704 && h == 576) || (w == 1408 && h == 1152);
    if (p->h263_mode != 1 && !standard && (w % 4 || h % 4 || w > 2048 || h > 1152)) {
      M4_DBG(cb,
             "MPEG4: H.263 custom picture format needs width and height multiples of 4 up to (2048x1152).");
      return -3;
    }
    clamp_to(p->profile, 0, 3);
    // Uses the bitrate as given, before the clamp further down, and the index is kept because it
    // is also the column of the limit tables.
    h263_index = m4_h263_level_index(p);
    static const int levels[] = {10, 20, 30, 40, 50, 60, 70};
    p->level = levels[h263_index];
  }
  clamp_to(p->rc_mode, 0, 4);
  clamp_to(p->quality_index, 0, 15);
  clamp_to(p->min_quant, 2, 30);
  // min_quant was clamped to at most 30 just before, so this range cannot be empty.
  clamp_to(p->max_quant, p->min_quant, 31);
  clamp_to(p->qp_intra, 2, 31);
  clamp_to(p->qp_inter, 2, 31);
  clamp_to(p->qp_bidir, 2, 31);
  clamp_to(p->gop_length, 1, 300);
  clamp_to(p->four_mv, 0, 1);
  clamp_to(p->subpel_depth, 0, 2);
  clamp_to(p->fixed_f_code, 0, 7);
  clamp_to(p->vol_header_every_ivop, 0, 1);
  clamp_to(p->gov_headers, 0, 1);
  clamp_to(p->resync_marker, 0, 1);
  clamp_to(p->slice_count, 0, 9600);
  clamp_to(p->closed_gov, 0, 1);
  // A group needs at least one picture that is not a B-VOP, so a gop_length of 1 leaves no B-VOPs.
  // gop_length must be clamped before this line.
  p->b_vop_count = std::min(p->b_vop_count, p->gop_length - 1);
  clamp_to(p->b_vop_count, 0, 3);
  clamp_to(p->no_level_bitrate_limit, 0, 1);
  clamp_to(p->target_bitrate, 10000, 38400000);
  clamp_to(p->write_vbv_params, 0, 1);
  // Rounds up to a multiple of 16384: 100000 becomes 7 units, 114688.
  if (p->vbv_buffer_size > 0)
    p->vbv_buffer_size = (p->vbv_buffer_size + 16383) / 16384 * 16384;
  else
    p->vbv_buffer_size = 0;

  const int row = p->h263_mode ? 2 : p->profile;
  const int col = p->h263_mode ? h263_index : std::min(std::max(p->level, 0), 10);
  const int rate_limit = m4_bitrate_limit[row][col];
  const int buffer_limit = m4_buffer_limit[row][col];
  // With the level limits in force a target of 100000 at profile 0, level 0 is cut to 65536, and a
  // buffer of zero is raised to 10000.
  if (!p->no_level_bitrate_limit) {
    p->target_bitrate = std::max(10000, std::min(p->target_bitrate, rate_limit));
    if (p->vbv_buffer_size < 10000) p->vbv_buffer_size = 10000;
    p->vbv_buffer_size = std::min(p->vbv_buffer_size, buffer_limit);
  }
  // When rate or buffer differ from the level's own limits, the stream has to state them. The flag
  // is raised here but not cleared, so a caller's 1 stays. In mode 4 the rate is derived: 128000 *
  // 25 / 30 gives 106666.
  if (p->rc_mode == 0 || p->rc_mode == 4) {
    const int rate = p->rc_mode == 0 ? p->target_bitrate
                                     : static_cast<int>(p->filler_rate * p->frame_rate / p->gop_length);
    if (rate != rate_limit || p->vbv_buffer_size != buffer_limit) p->write_vbv_params = 1;
  }
  // Tools that the chosen stream type lacks are switched off last, after the general clamps, so a
  // value requested earlier cannot survive.
  if (p->h263_mode) {
    p->b_vop_count = p->quant_type = p->deinterlace_vop = p->vol_header_every_ivop = p->gov_headers = 0;
    clamp_to(p->subpel_depth, 0, 1);
    if (p->h263_mode == 1)
      p->four_mv = p->annex_i = p->annex_j = p->annex_k = p->annex_t = p->ac_prediction =
          p->rounding_control = 0;
  } else if (p->profile == 0) {
    p->quant_type = p->b_vop_count = p->deinterlace_vop = 0;
    clamp_to(p->subpel_depth, 0, 1);
    if (p->level == 0) p->fixed_f_code = 1;
  } else {
    clamp_to(p->level, 0, 5);
    clamp_to(p->quant_type, 0, 1);
    clamp_to(p->deinterlace_vop, 0, 1);
    clamp_to(p->subpel_depth, 0, 2);
  }
  const int pm = p->par_mode;
  if (!((pm >= 1 && pm <= 5) || pm == 15 || pm == 20)) p->par_mode = 1;
  if (p->h263_mode == 0) {
    // In MPEG-4 mode the caller's resync_marker is ignored: more than one slice turns it on,
    // otherwise it is off.
    p->resync_marker = p->slice_count > 1;
  } else if (p->resync_marker) {
    // The five standard H.263 sizes have a fixed number of groups: 96 lines make 6 rows of 16, 144
    // lines make 9. Other sizes keep the caller's count.
    if (w == 128 && h == 96)
      p->slice_count = 6;
    else if (w == 176 && h == 144)
      p->slice_count = 9;
    else if ((w == 352 && h == 288) || (w == 704 && h == 576) || (w == 1408 && h == 1152))
      p->slice_count = 18;
  } else if (p->slice_count != 0) {
    p->slice_count = 1;
  }
  // Written as a negated comparison so that a NaN rate is refused too.
  if (!(p->frame_rate > 0)) {
    M4_DBG(cb, "MPEG4: Encoder does not support frame_rate less or equal than 0.0.");
    return -1;
  }
  // The time base holds 1/65535 s at best and whole seconds are counted bit by bit: rates
  // outside 0.01..1000 pictures per second cannot be timed.
  if (p->frame_rate < 0.01) {
    M4_DBG(cb, "MPEG4: Encoder does not support frame_rate less than 0.01.");
    return -1;
  }
  if (p->frame_rate > 1000) {
    M4_DBG(cb, "MPEG4: Encoder does not support frame_rate more than 1000.0.");
    return -1;
  }
  return 0;
}
