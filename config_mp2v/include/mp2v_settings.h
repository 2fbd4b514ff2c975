// The MPEG-1/2 video settings record shared byte for byte by the host, this module and the
// outside encoder engine, and the module's functions on it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "mp2v_settings_fields.h"

#pragma pack(push, 1)
struct mpeg_v_settings {
  int32_t video_type;
  int32_t video_pulldown_flag;
  int32_t constrparms;
  int32_t N;
  int32_t M;
  int32_t drop_frame_tc;
  int32_t tc0;
  int32_t ClosedGOP_Interval;
  int32_t deinterlacing_mode;
  int32_t ignore_frame_interval;
  int32_t features_flags;
  int32_t fieldpic;
  int32_t aspectratio;
  int32_t frame_rate_code;
  double frame_rate;
  double bit_rate;
  double max_bit_rate;
  int32_t mquant_limit;
  int32_t vbv_buffer_size;
  int32_t constant_bitrate;
  int32_t mquant_value;
  int32_t write_sh;
  int32_t write_sec;
  int32_t profile;
  int32_t level;
  int32_t prog_seq;
  int32_t chroma_format;
  int32_t min_N;
  struct motion_row {
    int32_t forw_hor_f_code;
    int32_t forw_vert_f_code;
    int32_t sxf;
    int32_t syf;
    int32_t back_hor_f_code;
    int32_t back_vert_f_code;
    int32_t sxb;
    int32_t syb;
  } motion_data[8];
  uint8_t adaptive_quant_mode;
  int8_t adaptive_quant_strength[3];
  uint8_t reserved_384[8];
  int32_t video_format;
  int32_t color_primaries;
  int32_t transfer_characteristics;
  int32_t matrix_coefficients;
  int32_t display_horizontal_size;
  int32_t display_vertical_size;
  int32_t write_sde;
  int32_t prefiltering;
  int32_t target_size_restriction;
  int32_t user_iquant;
  int32_t user_niquant;
  int32_t dc_prec;
  int32_t topfirst;
  int32_t frame_pred_dct_tab[3];
  int32_t conceal_tab[3];
  int32_t qscale_tab[3];
  int32_t intravlc_tab[3];
  int32_t altscan_tab[3];
  int32_t repeatfirst;
  int32_t prog_frame;
  int32_t reserved_512[8];
  int32_t fixed_vbv_delay;
  int32_t min_frame_percent;
  int32_t pad_frame_percent;
  uint8_t intra_q[64];
  uint8_t inter_q[64];
  uint8_t chroma_intra_q[64];
  uint8_t chroma_inter_q[64];
  uint8_t motion_search_type;
  int32_t frame_alignement_power_two;
  int32_t embed_SVCD_user_blocks;
  double avg_bit_rate;
  double min_bit_rate;
  int32_t calc_quality;
  uint8_t reserved_841[4];
  int32_t rate_control_mode;
  int32_t qt_noise_sensitivity;
  uint8_t reserved_853[4];
  int32_t write_pde;
  int32_t frame_centre_horizontal_offset;
  int32_t frame_centre_vertical_offset;
  int32_t def_horizontal_size;
  int32_t def_vertical_size;
};
#pragma pack(pop)

static_assert(sizeof(mpeg_v_settings) == 877, "mpeg_v_settings is 877 bytes");

// The C type of each settings-file type name.
using mp2v_elem_int = int32_t;
using mp2v_elem_dbl = double;
using mp2v_elem_uint8 = uint8_t;
using mp2v_elem_int8 = int8_t;
using mp2v_elem_byte = uint8_t;

// Every row sits where the record has it, with its type and count.
#define MP2V_CHECK_FIELD(f, off, type, count)                                                          \
  static_assert(                                                                                       \
      offsetof(mpeg_v_settings, f) == (off) &&                                                         \
          sizeof(mpeg_v_settings::f) == sizeof(mp2v_elem_##type) * ((count) ? (count) : 64) &&         \
          ((count) == 0 ||                                                                             \
           std::is_same_v<std::remove_all_extents_t<decltype(mpeg_v_settings::f)>, mp2v_elem_##type>), \
      "mpeg_v_settings." #f ": the field list row does not match the record");
#define MP2V_CHECK_GAP(m, off, bytes)                                                           \
  static_assert(offsetof(mpeg_v_settings, m) == (off) && sizeof(mpeg_v_settings::m) == (bytes), \
                "mpeg_v_settings." #m ": the field list row does not match the record");
MP2V_SETTINGS_FIELDS(MP2V_CHECK_FIELD, MP2V_CHECK_GAP)
#undef MP2V_CHECK_FIELD
#undef MP2V_CHECK_GAP

// The rows tile the record: a member added without its row leaves a hole or an overlap.
struct mp2v_settings_span {
  size_t offset, bytes;
};
#define MP2V_SPAN_FIELD(f, off, type, count) mp2v_settings_span{(off), sizeof(mpeg_v_settings::f)},
#define MP2V_SPAN_GAP(m, off, bytes) mp2v_settings_span{(off), (bytes)},
inline constexpr mp2v_settings_span kMp2vSettingsSpans[] = {
    MP2V_SETTINGS_FIELDS(MP2V_SPAN_FIELD, MP2V_SPAN_GAP)};
#undef MP2V_SPAN_FIELD
#undef MP2V_SPAN_GAP
constexpr bool mp2vSpansTile() {
  size_t at = 0;
  for (const mp2v_settings_span& row : kMp2vSettingsSpans) {
    if (row.offset != at || row.bytes == 0) return false;
    at += row.bytes;
  }
  return at == sizeof(mpeg_v_settings);
}
static_assert(mp2vSpansTile(),
              "mpeg_v_settings: a member has no row in the field list (mp2v_settings_fields.h)");

// The motion row's columns likewise, each an int in row order.
#define MP2V_COLUMN_OFFSET(c) offsetof(mpeg_v_settings::motion_row, c),
inline constexpr size_t kMp2vMotionColumnOffsets[] = {MP2V_MOTION_COLUMNS(MP2V_COLUMN_OFFSET)};
#undef MP2V_COLUMN_OFFSET
constexpr bool mp2vColumnsTile() {
  size_t at = 0;
  for (size_t offset : kMp2vMotionColumnOffsets) {
    if (offset != at) return false;
    at += sizeof(int32_t);
  }
  return at == sizeof(mpeg_v_settings::motion_row);
}
static_assert(
    mp2vColumnsTile(),
    "mpeg_v_settings::motion_row: a member has no column in the field list (mp2v_settings_fields.h)");

// A host function that returns a callback by name ("err_printf", "malloc", ...).
typedef void* (*callback_lookup_fn)(const char* name);
typedef int (*mp2v_printf_fn)(const char* format, ...);

// One key of the "MP2V Settings" section, one per field row of mp2v_settings_fields.h.
struct Mp2vKey {
  const char* key;
  const char* type;
  size_t offset;
  int count;  // 1 for single values; 0 for motion_data, whose count is M x 8
};
#define MP2V_COUNT_FIELD(f, off, type, count) +1
#define MP2V_COUNT_GAP(m, off, bytes)
inline constexpr int kMp2vKeyCount = 0 MP2V_SETTINGS_FIELDS(MP2V_COUNT_FIELD, MP2V_COUNT_GAP);
#undef MP2V_COUNT_FIELD
#undef MP2V_COUNT_GAP
extern const Mp2vKey kMp2vKeys[kMp2vKeyCount];
// The column names of a motion_data row, in row order.
extern const char* const kMp2vMotionColumns[8];
extern const char kMp2vSection[];

// The MPEG-1 family: every type below 2, 13 and 15.
bool mp2vIsMpeg1(int video_type);
// Frame rate of an MPEG frame_rate_code 0 .. 8 (0 for other codes).
double mp2vTableRate(int frame_rate_code);

struct CfgNode;
struct CfgIssues;

// Moves every key between a settings list and the record; the OR of the key results. On load the
// motion_data count follows the M just loaded, and an M outside 1 .. 8 is an issue.
int MP2VTransferList(const char* mode, CfgNode* list, mpeg_v_settings* settings, CfgIssues* issues = nullptr);
// Moves every key between the file and the record. 0, or 1 when a key failed.
int MP2VTransferSettings(const char* mode, const char* path, mpeg_v_settings* settings);

int MP2VConfigLoad(mpeg_v_settings* settings, const char* path);
int MP2VConfigSave(mpeg_v_settings* settings, const char* path);
int MP2VLoadSettingsFile(mpeg_v_settings* settings, const char* path);
int MP2VImportStreamInfo(mpeg_v_settings* settings, const char* path);
void MP2VSnapFrameRate(mpeg_v_settings* settings);

// Built-in replacements for the engine's Defaults and ChkSettings exports.
const char* mp2vLocalDefaults(mpeg_v_settings* settings, int type, int pal);
void mp2vFillMotionData(mpeg_v_settings* settings, int h, int v);
int mp2vLocalChkSettings(callback_lookup_fn lookup, mpeg_v_settings* settings, int options, ...);
int mp2vDebugPrintf(const char* format, ...) __attribute__((format(printf, 1, 2)));
int dlgPrgPrintf(const char* format, ...);

constexpr int kMp2vCheckSkipTarget = 0x1;
constexpr int kMp2vCheckContinue = 0x2;
