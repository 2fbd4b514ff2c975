// Built-in defaults of every video type, used when the outside encoder engine is missing.
#include "mp2v_settings.h"

#include <algorithm>
#include <cstring>

namespace {

// setMatrices copies exactly 64 bytes from this table and from kInterMatrix, so both must keep 64
// one-byte entries.
const uint8_t kIntraMatrix[64] = {8,  16, 19, 22, 26, 27, 29, 34, 16, 16, 22, 24, 27, 29, 34, 37,
                                  19, 22, 26, 27, 29, 34, 34, 38, 22, 22, 26, 27, 29, 34, 37, 40,
                                  22, 26, 27, 29, 32, 35, 40, 48, 26, 27, 29, 32, 35, 40, 48, 58,
                                  26, 27, 29, 34, 38, 46, 56, 69, 27, 29, 35, 38, 46, 56, 69, 83};

const uint8_t kInterMatrix[64] = {16, 16, 17, 19, 20, 21, 22, 23, 16, 16, 18, 20, 21, 22, 23, 24,
                                  17, 18, 19, 21, 22, 23, 24, 25, 19, 20, 21, 22, 23, 24, 25, 27,
                                  20, 21, 22, 23, 24, 25, 27, 29, 21, 22, 23, 24, 25, 27, 29, 31,
                                  22, 23, 24, 25, 27, 29, 31, 33, 23, 24, 25, 27, 29, 31, 33, 35};

// Search range of a picture dimension.
int searchRange(int x) { return (17 * x + 1055) / 512; }

// Preset codes accepted in place of a video type: codes first..last give type, type + 1, ...
struct PresetRange {
  int first;
  int last;
  // Result for the code equal to first; later codes in the range count up from it, so a range is
  // only usable where the types are consecutive.
  int type;
};
// clang-format off
const PresetRange kPresets[] = {
  {0x1000, 0x1000, 1},   {0x1001, 0x1001, 3},   {0x1010, 0x1010, 4},   {0x1011, 0x1011, 13},
  {0x1012, 0x1012, 14},  {0x1013, 0x1013, 15},  {0x1014, 0x1014, 16},  {0x1015, 0x1015, 17},
  {0x1020, 0x1024, 8},   {0x1025, 0x1025, 24},  {0x1030, 0x1031, 18},  {0x1040, 0x1043, 20},
  {0x2000, 0x2000, 25},  {0x3000, 0x3001, 26},  {0x10000, 0x10003, 28}, {0x10100, 0x10100, 32},
  {0x10113, 0x10113, 32}, {0x10101, 0x10105, 33}, {0x10110, 0x10112, 41}, {0x10114, 0x10114, 38},
  {0x10117, 0x10117, 38}, {0x10115, 0x10115, 39}, {0x10116, 0x10116, 40}, {0x10118, 0x10118, 46},
};
// clang-format on

int mapPreset(int code) {
  // The ranges don't overlap, so the order of the table doesn't affect the result. Code 0x1022
  // lies in 0x1020..0x1024 and gives 8 + 2 = 10.
  for (const PresetRange& p : kPresets)
    if (code >= p.first && code <= p.last) return p.type + (code - p.first);
  // Plain type numbers lie below the first preset code, 0x1000, and pass through unchanged. So
  // does an unknown code, which later gets kGenericRow and no name.
  return code;
}

// Returns a string literal, which the caller must not free, or null for a type without a name,
// such as 5 or 16.
const char* nameOf(int t, bool pal) {
  struct Name {
    int type;
    const char* ntsc;
    const char* pal;
  };
  static const Name kNames[] = {
      {0, "MPEG-1 NTSC video", "MPEG-1 PAL video"},
      {1, "MPEG-1 VideoCD NTSC video", "MPEG-1 VideoCD PAL video"},
      {2, "MPEG-2 NTSC video", "MPEG-2 PAL video"},
      {3, "MPEG-2 SuperVCD NTSC video", "MPEG-2 SuperVCD PAL video"},
      {4, "MPEG-2 DVD-Video NTSC video", "MPEG-2 DVD-Video PAL video"},
      {8, "MPEG-2 DVB NTSC video", "MPEG-2 DVB PAL video"},
      {9, "MPEG-2 MicroMV NTSC video", "MPEG-2 MicroMV PAL video"},
      {10, "MPEG-2 DVHS NTSC video", "MPEG-2 DVHS PAL video"},
      {11, "MPEG-2 ATSC NTSC video", "MPEG-2 ATSC PAL video"},
      {12, "MPEG-2 ATSC HDR NTSC video", "MPEG-2 ATSC HDR PAL video"},
      {13, "MPEG-1 DVD NTSC video", "MPEG-1 DVD PAL video"},
      {14, "MPEG-2 DVD-VR NTSC video", "MPEG-2 DVD-VR PAL video"},
      {15, "MPEG-1 DVD-VR NTSC video", "MPEG-1 DVD-VR PAL video"},
      {18, "MPEG-2 HDV HD1 NTSC video", "MPEG-2 HDV HD1 PAL video"},
      {19, "MPEG-2 HDV HD2 NTSC video", "MPEG-2 HDV HD2 PAL video"},
      {24, "MPEG-2 CableLabs NTSC video", "MPEG-2 CableLabs PAL video"},
      {25, "MPEG-2 DVD-HD NTSC video", "MPEG-2 DVD-HD PAL video"},
      {26, "MPEG-2 Blu Ray NTSC video", "MPEG-2 Blu Ray PAL video"},
      {27, "MPEG-2 Blu Ray HD video", "MPEG-2 Blu Ray HD PAL video"},
  };
  // The same two runs of types as in isD10; a change to one test must be made in the other.
  if ((t >= 20 && t <= 23) || (t >= 28 && t <= 31))
    return pal ? "MPEG-2 D10 PAL video" : "MPEG-2 D10 NTSC video";
  // These types share one name for NTSC and PAL, so pal is not consulted here.
  if ((t >= 32 && t <= 43) || t == 46) return "MPEG-2 XDCAM video";
  for (const Name& n : kNames)
    if (n.type == t) return pal ? n.pal : n.ntsc;
  return nullptr;
}

void setTab(int32_t* tab, int v) { tab[0] = tab[1] = tab[2] = v; }

// Coded and displayed size start out equal. A row that needs a different display size changes it
// afterwards, as svcdExtras does.
void setSize(mpeg_v_settings* s, int w, int h) {
  s->def_horizontal_size = s->display_horizontal_size = w;
  s->def_vertical_size = s->display_vertical_size = h;
}

void setRates(mpeg_v_settings* s, double bit, double avg, double max, int cbr) {
  s->bit_rate = bit;
  s->avg_bit_rate = avg;
  s->max_bit_rate = max;
  s->constant_bitrate = cbr;
}

// Replaces the matrix coefficients too, which setVideoStandard leaves at the common value 5 for
// both standards.
void setColours(mpeg_v_settings* s, int v) {
  s->color_primaries = s->transfer_characteristics = s->matrix_coefficients = v;
}

// Overrides what setFamilyTools chose for MPEG-2, so it has to run after that step.
void setProgressive(mpeg_v_settings* s) {
  s->prog_seq = 1;
  s->prog_frame = 1;
  setTab(s->frame_pred_dct_tab, 1);
  setTab(s->altscan_tab, 0);
}

// Sets the code and the rate together so that they can't disagree; change the frame rate through
// this function rather than by writing one field.
void setFrameRateCode(mpeg_v_settings* s, int code) {
  s->frame_rate_code = code;
  s->frame_rate = mp2vTableRate(code);
}

// A value that differs between NTSC and PAL.
struct Pair {
  int ntsc;
  int pal;
  int of(bool pal_) const { return pal_ ? pal : ntsc; }
};

// Motion search ranges: a fixed value, or the search range of the picture's width or height.
constexpr int kRangeOfWidth = -1;
constexpr int kRangeOfHeight = -2;

// What a row's "Other" column adds.
void vcdExtras(mpeg_v_settings* s) {
  // fCode reads this flag and then never goes above 4, so it must be set before the motion data is
  // filled.
  s->constrparms = 1;
  s->user_iquant = s->user_niquant = 1;
}

void svcdExtras(mpeg_v_settings* s) {
  // Only the display width changes: the picture is still coded 480 wide, and the search ranges
  // follow the coded size.
  s->display_horizontal_size = 720;
  s->embed_SVCD_user_blocks = 1;
  // Undoes the 1 that setFamilyTools gives MPEG-2 types.
  s->dc_prec = 0;
  s->user_iquant = s->user_niquant = 1;
}

void hdv1Extras(mpeg_v_settings* s) {
  setProgressive(s);
  // A non-zero interval makes setClosingValues raise min_N from M to M + 1, here from 3 to 4.
  s->ClosedGOP_Interval = 1;
}

void hdv2Extras(mpeg_v_settings* s) {
  s->video_format = 0;
  s->write_sec = 0;
  s->write_sde = 1;
  s->topfirst = 1;
  s->features_flags |= 0x80;
}

// One row of the standard-definition, generic and high-definition tables. Zero in level, colours,
// frameRate or m keeps the common value.
struct TypeRow {
  // Two types may share a row; a row for a single type repeats its number so that both comparisons
  // in applyTypeValues stay valid.
  int types[2];
  double bit;
  double avg;
  double max;
  int cbr;
  Pair vbv;
  int mquant;
  int level;
  int width;
  Pair height;
  Pair aspect;
  Pair gop;
  // h and v are search ranges for a distance of one picture; mp2vFillMotionData multiplies them by
  // the distance to the reference.
  int h;
  int v;
  Pair colours;
  Pair frameRate;
  int m;
  // Called after the row's other columns are stored, so it can override them; null when there is
  // nothing to add.
  void (*other)(mpeg_v_settings*);
};

// clang-format off
const TypeRow kTypeRows[] = {
  // types     bit_rate  avg_bit_rate max_bit_rate CBR vbv (N, P)  mquant level width height (N, P)
  //   aspect (N, P)  N (N, P)  h  v  colours (N, P)  frame_rate_code (N, P)  M  other
  {{0, 0},     1700000,  1700000,  1856000,  1, {0, 0},     6,  0, 352,  {240, 288},
   {12, 8}, {15, 15}, 13, kRangeOfHeight, {0, 0}, {0, 0}, 0, nullptr},
  {{1, 1},     1150000,  1140000,  1151929,  1, {20, 20},   8,  0, 352,  {240, 288},
   {12, 8}, {18, 15}, 13, kRangeOfHeight, {0, 0}, {0, 0}, 0, vcdExtras},
  {{2, 2},     6000000,  4200000,  8000000,  0, {0, 0},     10, 0, 720,  {480, 576},
   {2, 2},  {15, 12}, 25, kRangeOfHeight, {0, 0}, {0, 0}, 0, nullptr},
  {{3, 3},     2375000,  2376000,  2420000,  0, {112, 112}, 12, 0, 480,  {480, 576},
   {2, 2},  {15, 15}, 17, kRangeOfHeight, {0, 0}, {0, 0}, 0, svcdExtras},
  {{4, 14},    6000000,  6000000,  9500000,  0, {112, 112}, 10, 0, 720,  {480, 576},
   {2, 2},  {15, 12}, 25, kRangeOfHeight, {0, 0}, {0, 0}, 0, nullptr},
  {{8, 8},     6000000,  6000000,  8000000,  0, {112, 112}, 10, 0, 720,  {480, 576},
   {2, 2},  {15, 12}, 25, kRangeOfHeight, {6, 5}, {0, 0}, 0, nullptr},
  {{9, 9},     12000000, 8000000,  12000000, 1, {112, 82},  10, 0, 720,  {480, 576},
   {2, 2},  {15, 12}, 25, kRangeOfHeight, {6, 5}, {0, 0}, 0, nullptr},
  {{13, 15},   1856000,  1700000,  1856000,  0, {20, 20},   6,  0, 352,  {240, 288},
   {12, 8}, {15, 15}, 13, kRangeOfHeight, {0, 0}, {0, 0}, 0, nullptr},
  {{24, 24},   3180000,  0,        0,        1, {112, 112}, 10, 0, 528,  {480, 576},
   {2, 2},  {15, 12}, 19, kRangeOfHeight, {0, 0}, {0, 0}, 0, nullptr},
  {{26, 26},   8000000,  8000000,  10000000, 1, {112, 112}, 10, 0, 720,  {480, 576},
   {2, 2},  {15, 12}, 25, kRangeOfHeight, {6, 5}, {0, 0}, 2, nullptr},
  {{10, 10},   10400000, 10400000, 12000000, 0, {224, 224}, 10, 4, 1280, {720, 720},
   {3, 3},  {15, 12}, kRangeOfWidth, kRangeOfHeight, {1, 1}, {7, 6}, 0, setProgressive},
  {{11, 12},   18000000, 18000000, 19400000, 0, {488, 488}, 10, 4, 1920, {1080, 1080},
   {3, 3},  {15, 12}, 65, 37, {1, 1}, {0, 0}, 0, nullptr},
  {{18, 18},   18300000, 15300000, 18300000, 1, {301, 361}, 10, 6, 1280, {720, 720},
   {3, 3},  {6, 6},   kRangeOfWidth, kRangeOfHeight, {1, 1}, {0, 0}, 0, hdv1Extras},
  {{19, 19},   25000000, 22000000, 25000000, 1, {448, 448}, 10, 6, 1440, {1080, 1080},
   {3, 3},  {15, 12}, 49, 37, {1, 1}, {0, 0}, 0, hdv2Extras},
  {{25, 25},   20000000, 20000000, 24000000, 0, {112, 112}, 10, 4, 1920, {1080, 1080},
   {3, 3},  {15, 12}, 65, 37, {1, 1}, {0, 0}, 0, nullptr},
  {{27, 27},   30000000, 30000000, 34000000, 0, {597, 597}, 10, 4, 1920, {1080, 1080},
   {3, 3},  {15, 12}, 65, 37, {1, 1}, {0, 0}, 2, nullptr},
};

// Types 5 .. 7, 16, 17, 44, 45, above 46 and anything else without a row of its own.
const TypeRow kGenericRow =
  {{-1, -1},   6000000,  4200000,  6000000,  0, {112, 112}, 10, 0, 720,  {480, 576},
   {2, 2},  {15, 12}, 25, kRangeOfHeight, {0, 0}, {0, 0}, 0, nullptr};
// clang-format on

// D10: types 20 .. 23 and 28 .. 31, one rate each.
const double kD10Rates[4] = {25000000, 30000000, 40000000, 50000000};

// Each run holds four types, matching the four entries of kD10Rates. applyD10 indexes that table
// by the offset in the run, so a wider run needs more rates.
bool isD10(int t) { return (t >= 20 && t <= 23) || (t >= 28 && t <= 31); }

// XDCAM: types 32 .. 43 and 46.
struct XdcamRow {
  int type;
  double rate;  // the rate of CBR rows, the maximum of VBR rows
  int cbr;
  int vbv;
  int level;
  // A value of 2 also selects profile 7 in applyXdcam; other values select profile 4.
  int chroma;
  int w;
  int hgt;
  bool prog;
  bool fast;  // 59.94 / 50 pictures per second
};
// clang-format off
const XdcamRow kXdcamRows[] = {
  // type  rate      CBR  vbv  level chroma width height progressive 59.94/50
  {32, 25000000, 1, 448,  6, 1, 1440, 1080, false, false},
  {33, 17500000, 0, 597,  4, 1, 1440, 1080, false, false},
  {34, 35000000, 0, 597,  4, 1, 1440, 1080, false, false},
  {35, 12500000, 1, 448,  6, 1, 1440, 540,  true,  false},
  {36, 8750000,  0, 597,  4, 1, 1440, 540,  true,  false},
  {37, 17500000, 0, 597,  4, 1, 1440, 540,  true,  false},
  {38, 35000000, 0, 597,  4, 1, 1280, 720,  true,  true},
  {39, 50000000, 1, 1088, 4, 2, 1920, 1080, false, false},
  {40, 50000000, 1, 1088, 4, 2, 1280, 720,  true,  true},
  {41, 35000000, 0, 597,  4, 1, 1920, 1080, false, false},
  {42, 25000000, 1, 448,  6, 1, 1440, 1080, false, false},
  {43, 35000000, 0, 597,  4, 1, 1280, 720,  true,  true},
  {46, 25000000, 1, 1088, 4, 2, 1920, 540,  true,  false},
};
// clang-format on

const XdcamRow* xdcamRow(int t) {
  for (const XdcamRow& r : kXdcamRows)
    if (r.type == t) return &r;
  // Null tells applyTypeValues to go on to the ordinary type rows.
  return nullptr;
}

// Picks the smallest code whose limit lies above the range: 7 gives 1, 8 gives 2, 31 gives 3 and
// 63 gives 4. Ranges arrive capped at 127, and 64 and up give 5 unless constrparms holds the code
// at 4.
int fCode(const mpeg_v_settings* s, int range) {
  if (range < 8) return 1;
  if (range < 16) return 2;
  if (range < 32) return 3;
  if (range < 64 || s->constrparms) return 4;
  return 5;
}

}  // namespace

// Scales the one-picture ranges h and v by the distance to each reference picture, then derives
// the f codes. It reads video_type, level, M and constrparms, which must be final before the call.
// With M = 3, h = 25, v = 17 and a cap of 127, row 1 searches 25 forward and 50 backward
// horizontally, row 2 the reverse, and row 0 gets 75 by 51 with codes 5 and 4.
void mp2vFillMotionData(mpeg_v_settings* s, int h, int v) {
  const int cap = (mp2vIsMpeg1(s->video_type) || s->level == 10) ? 63 : 127;
  // Keeps the rows written within 0..7 and the distance at least 1, even if M is 0 or too large.
  // s->M itself is not changed.
  const int m = std::clamp(s->M, 1, 8);
  // Rows 1..m-1 lie between two reference pictures: i pictures after the earlier one and m - i
  // before the later one. With m = 1 the loop does nothing. Rows from m upwards keep what they
  // held before.
  for (int i = 1; i < m; ++i) {
    auto& row = s->motion_data[i];
    row.sxf = std::min(i * h, cap);
    row.syf = std::min(i * v, cap);
    row.sxb = std::min((m - i) * h, cap);
    row.syb = std::min((m - i) * v, cap);
    // The codes come from the capped ranges, so they match the distances really stored.
    row.forw_hor_f_code = fCode(s, row.sxf);
    row.forw_vert_f_code = fCode(s, row.syf);
    row.back_hor_f_code = fCode(s, row.sxb);
    row.back_vert_f_code = fCode(s, row.syb);
  }
  // Row 0 spans the full distance m between reference pictures and has forward values only; its
  // backward fields are not written here.
  auto& row0 = s->motion_data[0];
  row0.sxf = std::min(m * h, cap);
  row0.syf = std::min(m * v, cap);
  row0.forw_hor_f_code = fCode(s, row0.sxf);
  row0.forw_vert_f_code = fCode(s, row0.syf);
}

namespace {

// The steps of mp2vLocalDefaults, in the order they must run.

void setCommonValues(mpeg_v_settings* s) {
  // Starting values for all types; the family and type steps that follow overwrite many of them,
  // so this must run first.
  s->features_flags |= 0x800;
  s->N = 15;
  s->M = 3;
  s->write_sh = 1;
  s->write_sec = 1;
  s->write_sde = 0;
  s->profile = 4;
  s->level = 8;
  s->chroma_format = 1;
  s->matrix_coefficients = 5;
  s->min_frame_percent = 25;
  s->mquant_value = 10;
}

void setMatrices(mpeg_v_settings* s) {
  memcpy(s->intra_q, kIntraMatrix, 64);
  memcpy(s->chroma_intra_q, kIntraMatrix, 64);
  memcpy(s->inter_q, kInterMatrix, 64);
  memcpy(s->chroma_inter_q, kInterMatrix, 64);
}

// Sets the rate to code 3 (25 per second) for PAL or 4 (29.97) for NTSC. Type rows with their own
// colours or frame rate replace these values later.
void setVideoStandard(mpeg_v_settings* s, bool pal) {
  s->color_primaries = s->transfer_characteristics = pal ? 5 : 4;
  s->video_format = pal ? 1 : 2;
  setFrameRateCode(s, pal ? 3 : 4);
}

// Chooses the coding tools by MPEG-1 or MPEG-2 alone, from video_type, which must already be
// mapped. It runs before the type values because several of those override single tools.
void setFamilyTools(mpeg_v_settings* s) {
  const bool mpeg1 = mp2vIsMpeg1(s->video_type);
  s->dc_prec = mpeg1 ? 0 : 1;
  s->prog_seq = s->prog_frame = mpeg1 ? 1 : 0;
  setTab(s->frame_pred_dct_tab, mpeg1 ? 1 : 0);
  setTab(s->qscale_tab, mpeg1 ? 0 : 1);
  setTab(s->intravlc_tab, mpeg1 ? 0 : 1);
  setTab(s->altscan_tab, mpeg1 ? 0 : 1);
  setTab(s->conceal_tab, 0);
}

struct Ranges {
  int h;
  int v;
};

// Reads the coded size, so setSize must have run. A 480-line picture gives (17 * 480 + 1055) / 512
// = 17, a 576-line one 21; a fixed value is returned as it is.
int resolveRange(const mpeg_v_settings* s, int r) {
  if (r == kRangeOfWidth) return searchRange(s->def_horizontal_size);
  if (r == kRangeOfHeight) return searchRange(s->def_vertical_size);
  return r;
}

Ranges applyTypeRow(mpeg_v_settings* s, const TypeRow& r, bool pal) {
  setRates(s, r.bit, r.avg, r.max, r.cbr);
  s->vbv_buffer_size = r.vbv.of(pal);
  s->mquant_value = r.mquant;
  // Zero means that the row has no opinion, so the common level 8 stays. M, colours and frame rate
  // below work the same way, which means a row can't ask for a real zero in them.
  if (r.level) s->level = r.level;
  setSize(s, r.width, r.height.of(pal));
  s->aspectratio = r.aspect.of(pal);
  s->N = r.gop.of(pal);
  if (r.m) s->M = r.m;
  if (r.colours.of(pal)) setColours(s, r.colours.of(pal));
  if (r.frameRate.of(pal)) setFrameRateCode(s, r.frameRate.of(pal));
  // Comes after the plain columns so that its values win, and before the motion data, which
  // depends on constrparms.
  if (r.other) r.other(s);
  return {resolveRange(s, r.h), resolveRange(s, r.v)};
}

Ranges applyD10(mpeg_v_settings* s, bool pal) {
  const int t = s->video_type;
  // Both runs use the same rates in the same order: types 22 and 30 both give index 2, 40000000.
  const double rate = kD10Rates[t >= 28 ? t - 28 : t - 20];
  setRates(s, rate, rate, rate, 1);
  s->vbv_buffer_size = 0;
  s->profile = 7;
  s->level = 8;
  s->chroma_format = 2;
  s->aspectratio = 2;
  // 32 lines more than the 576 or 480 of the other 720-wide types.
  setSize(s, 720, pal ? 608 : 512);
  // With N and M both 1 there are no pictures between references, so mp2vFillMotionData fills row
  // 0 only.
  s->N = 1;
  s->M = 1;
  s->dc_prec = 2;
  setTab(s->frame_pred_dct_tab, 0);
  setTab(s->qscale_tab, 1);
  setTab(s->intravlc_tab, 1);
  setTab(s->altscan_tab, 0);
  s->topfirst = 1;
  s->prog_seq = s->prog_frame = 0;
  s->fieldpic = 0;
  s->write_sde = 1;
  s->features_flags |= 0x1000000 | 0x2000000;
  return {searchRange(720), searchRange(s->def_vertical_size)};
}

// Takes the row by value because the preset case below edits it, and the shared table must stay as
// it is. presetCode is the caller's code before mapping.
Ranges applyXdcam(mpeg_v_settings* s, XdcamRow r, int presetCode, bool pal) {
  const int t = s->video_type;
  // 0x10114 and 0x10117 both map to type 38, so video_type can't tell them apart. Only the rates
  // and the CBR flag change; buffer size and level stay those of the row.
  if (presetCode == 0x10117) {  // the CBR 25 Mbit/s form of type 38
    r.rate = 25000000;
    r.cbr = 1;
  }
  s->profile = r.chroma == 2 ? 7 : 4;
  s->level = r.level;
  s->chroma_format = r.chroma;
  s->vbv_buffer_size = r.vbv;
  s->aspectratio = 3;
  s->M = 3;
  s->fieldpic = 0;
  s->repeatfirst = 0;
  s->write_sde = 1;
  // Colours and video_format replace the NTSC or PAL values set by setVideoStandard.
  setColours(s, 1);
  s->video_format = 0;
  s->features_flags |= 0x80 | 0x2000000;
  // A CBR row uses its rate three times. In VBR rows the rate is the maximum and the average is
  // three quarters of it: type 33 gets 13125000 of 17500000. The fixed 26250000 is the same share
  // of 35000000, the maximum of the VBR rows above 37, so a new row there with another rate would
  // need its own average.
  if (r.cbr)
    setRates(s, r.rate, r.rate, r.rate, 1);
  else if (t <= 37)
    setRates(s, 0.75 * r.rate, 0.75 * r.rate, r.rate, 0);
  else
    setRates(s, 26250000, 26250000, r.rate, 0);
  s->prog_seq = s->prog_frame = r.prog ? 1 : 0;
  s->topfirst = r.prog ? 0 : 1;
  if (r.prog) setTab(s->frame_pred_dct_tab, 1);
  // Must come before N is chosen, since types 41 to 43 test the frame rate code.
  if (r.fast) setFrameRateCode(s, pal ? 6 : 7);
  setSize(s, r.w, r.hgt);
  // Type 41 gets N = 15 for NTSC (code 4) and 12 for PAL (code 3). Type 43 has code 7 or 6 by now
  // and so gets 12 in both cases. For the other types N depends on the height alone.
  if (t >= 41 && t <= 43)
    s->N = s->frame_rate_code == 4 ? 15 : 12;
  else
    s->N = r.hgt == 720 ? 12 : 15;
  // Types up to 37 are all 1440 wide, for which searchRange also gives 49.
  return {t <= 37 ? 49 : searchRange(r.w), searchRange(r.hgt)};
}

// Sends the type to one of three table forms. No type is in more than one of them, and each path
// returns the one-picture search ranges for setMotionSearch.
Ranges applyTypeValues(mpeg_v_settings* s, int presetCode, bool pal) {
  const int t = s->video_type;
  if (isD10(t)) return applyD10(s, pal);
  if (const XdcamRow* x = xdcamRow(t)) return applyXdcam(s, *x, presetCode, pal);
  for (const TypeRow& r : kTypeRows)
    if (r.types[0] == t || r.types[1] == t) return applyTypeRow(s, r, pal);
  // A type without a row still gets a full set of values rather than an error.
  return applyTypeRow(s, kGenericRow, pal);
}

// Runs after the type values because the motion data depends on their M, level and constrparms.
void setMotionSearch(mpeg_v_settings* s, Ranges r) {
  s->motion_search_type = 17;
  s->rate_control_mode = 1;
  s->qt_noise_sensitivity = 5;
  mp2vFillMotionData(s, r.h, r.v);
}

void setClosingValues(mpeg_v_settings* s) {
  s->fixed_vbv_delay = s->constant_bitrate == 1 ? 0 : 1;
  // Only VBR gets a computed minimum; CBR keeps the 0 from the initial clearing. Type 2 gives 0.85
  // * 4200000 * 4200000 / 8000000 = 1874250. The test on max_bit_rate prevents a division by zero.
  if (s->constant_bitrate != 1)
    s->min_bit_rate = s->max_bit_rate > 0 ? 0.85 * s->avg_bit_rate * s->avg_bit_rate / s->max_bit_rate : 0;
  s->calc_quality = 0;
  s->target_size_restriction = 0;
  s->prefiltering = 0;
  // Uses the final M, so it belongs after the type values.
  s->min_N = s->ClosedGOP_Interval ? s->M + 1 : s->M;
}

}  // namespace

// Fills the whole structure for a type or preset code, going from general to specific: common
// values, video standard, MPEG family, then type. Later steps overwrite earlier ones or read their
// results, so the order matters. Any non-zero pal selects PAL.
const char* mp2vLocalDefaults(mpeg_v_settings* s, int type, int pal) {
  if (!s) return nullptr;
  const bool isPal = pal != 0;
  // Discards whatever the caller had stored, and gives the steps that only add bits to
  // features_flags a zero to start from.
  memset(s, 0, sizeof *s);
  s->video_type = mapPreset(type);
  setCommonValues(s);
  setMatrices(s);
  setVideoStandard(s, isPal);
  setFamilyTools(s);
  // Passes the unmapped type as well, because applyXdcam has to recognise one preset by its code.
  const Ranges ranges = applyTypeValues(s, type, isPal);
  // Clears bits 0x10 and 0x20 only; flags added by the earlier steps, such as 0x800 and 0x80,
  // survive.
  s->features_flags &= ~0x30;
  setMotionSearch(s, ranges);
  setClosingValues(s);
  // Null here means only that the type has no name: the structure has been filled all the same,
  // unlike the null returned for a null s.
  return nameOf(s->video_type, isPal);
}
