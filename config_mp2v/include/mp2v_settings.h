// The MPEG-1/2 video settings record shared byte for byte by the host, this module and the
// outside encoder engine, and the module's functions on it.
#pragma once

#include <cstddef>
#include <cstdint>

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

static_assert(sizeof(mpeg_v_settings) == 877, "mpeg_v_settings size");
static_assert(offsetof(mpeg_v_settings, frame_rate) == 56);
static_assert(offsetof(mpeg_v_settings, mquant_limit) == 80);
static_assert(offsetof(mpeg_v_settings, min_N) == 120);
static_assert(offsetof(mpeg_v_settings, motion_data) == 124);
static_assert(offsetof(mpeg_v_settings, adaptive_quant_mode) == 380);
static_assert(offsetof(mpeg_v_settings, adaptive_quant_strength) == 381);
static_assert(offsetof(mpeg_v_settings, video_format) == 392);
static_assert(offsetof(mpeg_v_settings, write_sde) == 416);
static_assert(offsetof(mpeg_v_settings, frame_pred_dct_tab) == 444);
static_assert(offsetof(mpeg_v_settings, altscan_tab) == 492);
static_assert(offsetof(mpeg_v_settings, prog_frame) == 508);
static_assert(offsetof(mpeg_v_settings, fixed_vbv_delay) == 544);
static_assert(offsetof(mpeg_v_settings, intra_q) == 556);
static_assert(offsetof(mpeg_v_settings, chroma_inter_q) == 748);
static_assert(offsetof(mpeg_v_settings, motion_search_type) == 812);
static_assert(offsetof(mpeg_v_settings, frame_alignement_power_two) == 813);
static_assert(offsetof(mpeg_v_settings, avg_bit_rate) == 821);
static_assert(offsetof(mpeg_v_settings, calc_quality) == 837);
static_assert(offsetof(mpeg_v_settings, rate_control_mode) == 845);
static_assert(offsetof(mpeg_v_settings, write_pde) == 857);
static_assert(offsetof(mpeg_v_settings, def_horizontal_size) == 869);
static_assert(offsetof(mpeg_v_settings, def_vertical_size) == 873);

// A host function that returns a callback by name ("err_printf", "malloc", ...).
typedef void* (*callback_lookup_fn)(const char* name);
typedef int (*mp2v_printf_fn)(const char* format, ...);

// One key of the "MP2V Settings" section.
struct Mp2vKey {
  const char* key;
  const char* type;
  size_t offset;
  int count;  // 1 for single values; 0 for motion_data, whose count is M x 8
};
extern const Mp2vKey kMp2vKeys[71];
extern const char kMp2vSection[];

// The MPEG-1 family: every type below 2, 13 and 15.
bool mp2vIsMpeg1(int video_type);
// Frame rate of an MPEG frame_rate_code 0 .. 8 (0 for other codes).
double mp2vTableRate(int frame_rate_code);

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
