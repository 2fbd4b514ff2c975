// The engine's own settings record, its defaults and normalisation, the level derivation and the
// tables derived once per encoder.
#pragma once

#include <cstdint>
#include <string>

#include "avc_control/avc_levels.h"

constexpr int engine_text_size = 1024;

// Fields carry the names of the engine configuration keys; fields without a key are lower case.
struct avc_engine_settings {
  int32_t VideoType, Profile, Level, ChromaFormat, EntropyMode, TransformType, LosslessCompression;
  int32_t BitDepthLuma, BitDepthChroma, InterlaceMode, TopFieldFirst, SliceMode, SliceArgument;
  int32_t MaxIntraPeriod, MinIntraPeriod, BFramesCount, BFramesReference, PyramidCoding, EnableSCD;
  int32_t AdaptiveB, IDRPeriod;

  int32_t RCMode, QuantI, QuantP, QuantB, QuantMin, QuantMax, CbOffset, CrOffset, AvgBitrate;
  int32_t UseNalHRD, UseVclHRD, HssRate, CpbSize, CpbFullness, CpbFullnessTarget, CpbFullnessUnits;
  int32_t CpbRemovalDelay;
  int32_t aq_strength[8];  // MaskingStrengthLuma, MaskingStrengthContr, MaskingStrengthCplx and five more
  char StatFile[engine_text_size];
  int32_t Pass;

  int32_t EnableME, SubPelMode, SubBlockMode, WeightedPred, WeightedBiPred, NumRefFrames, SearchRange;
  int32_t OutOfPicMVs, ConstrainedME, EnableIntra_16x16, EnableIntra_8x8, EnableIntra_4x4, EnableIntra_PCM;
  int32_t EnableInter_16x16, EnableInter_8x8, EnableInter_4x4, EnableInter_PCM;

  int32_t DeblockMode, AlphaC0Offset, BetaOffset, AdaptiveStrength, UseScalingMatrix;
  char ScalingMatrixFile[engine_text_size];
  int32_t UseOffsetsMatrix;
  char OffsetsMatrixFile[engine_text_size];
  int32_t RDOMode, HadamardTransform, FastIntraDecision, FastInterDecision, FastMRME, FastSBME;
  int32_t QuantOptimization, GrainOptimization, FGOStrength, Lambda, DenoiseStrengthY, DenoiseStrengthC;
  int32_t BlackLevel;

  int32_t VUIFlags, SAR_IDC, SAR_Width, SAR_Height, PAR_Width, PAR_Height, TimeScale, NumUnitsInTick;
  int32_t AuxFormatIdc, BitDepthAux, AlphaIncrFlag, AlphaOpaqueValue, AlphaTransparentValue;

  int32_t StreamType, AnnexB, WriteAUD, WriteEOS, WriteTS, WriteSingleSEI, WriteSPS, WritePPS;
  int32_t Log2MaxPOC, Log2MaxFrameNum, FrameMBsMode, PicNumOffset, AIRMode, CpuOpt, NumThreads;
  int32_t LiveMode, Buffering, CalcQuality, PrintProgress, PreciseTimeMeasurement;

  // Without configuration keys.
  int32_t sei_mask;
  int32_t pulldown_mode, pulldown_offset;
  int32_t intra_format_index;
  int32_t poc_type, bottom_field_poc;
  int32_t fixed_frame_rate, frame_based_timing, video_format, video_full_range, drop_frame_timecode;
  int32_t max_slice_size;
  int32_t max_frame_size[4];
  int32_t max_l0_active, max_l1_active;  // -1: no limit
  int32_t bit_rate_scale, cpb_size_scale;
  int32_t detach_thread, encoding_buffering, constrained_intra;
  int32_t fixed_i_position, isolated_gops;
  int32_t QuantB2;  // the fourth fixed QP
  int32_t scaling_list_present[8];
  uint8_t scaling_4x4[6][16];
  uint8_t scaling_8x8[2][64];
  // Multipass buffers handed in by the host (pointers widened).
  void* side_data;
  int32_t side_data_size;
  void* stat_block;
  int32_t* stat_length;
  // A later pass over part of the first pass's clip: its first statistics record and the most
  // records it takes (0: from the start, all of them).
  int32_t stat_start, stat_frames;
};

struct avc_frame_geometry {
  int32_t Width, Height;
  int32_t reserved[2];
  int32_t ColorSpace;
};

// Plane geometry of luma, chroma or macroblocks.
struct avc_plane_geometry {
  int32_t width, height;  // padded to whole macroblocks (pairs of them when interlaced)
  int32_t border;
  int32_t stride;      // width + 2 x border
  int64_t samples;     // width x height
  int64_t alloc_size;  // stride x (height + 4 x border)
};

int engine_settings_defaults(avc_engine_settings* s, avc_frame_geometry* g);
// Why the engine refuses the settings outright, naming the field (a value it has no coding
// for); "" when it takes them. Normalisation returns -4 for such settings.
std::string engine_settings_refusal(const avc_engine_settings* s);
// 0 unchanged, 1 corrected, negative when the level cannot be met; -2 without a record.
int engine_settings_normalize(avc_engine_settings* s, avc_frame_geometry* g);
// Normalises in place, then checks that a second pass changes nothing (-3 when it does).
int engine_settings_validate(avc_engine_settings* s, avc_frame_geometry* g);

// Smallest level_idc the stream needs.
int level_minimum(const avc_engine_settings* s, const avc_frame_geometry* g);
// Adjusts the settings to an explicit level below the minimum: 1 fitted, -3 impossible.
int level_fit(avc_engine_settings* s, const avc_frame_geometry* g);
// Fits when needed, then enforces the interlace rule of the high levels; 0 unchanged, 1 corrected, -3.
int level_check(avc_engine_settings* s, const avc_frame_geometry* g);
// The level the sequence parameter set carries.
int engine_level(const avc_engine_settings* s, const avc_frame_geometry* g);
// cpbBrFactor of the settings' profile and HRD choice (units of 1,000).
int engine_cpb_factor(const avc_engine_settings* s);

struct avc_geometry_set {
  avc_plane_geometry luma, chroma, mbs;
};
void engine_geometry_derive(const avc_engine_settings* s, const avc_frame_geometry* g, avc_geometry_set* out);

// Parameter state of one encoder: current and pending settings.
struct avc_param_state {
  avc_engine_settings settings;
  avc_frame_geometry geometry;
  avc_geometry_set planes;
  avc_engine_settings pending;
  avc_frame_geometry pending_geometry;
  int update_pending;
  int tools_changed;
};
void param_state_set_pending(avc_param_state* st, const avc_engine_settings* s, const avc_frame_geometry* g);
// Before every picture: the coding tools of a pending update (NumRefFrames excepted).
void param_state_apply_tools(avc_param_state* st);
// Before every IDR picture: 0 nothing to do (flag cleared), 1 new settings taken over.
int param_state_apply_pending(avc_param_state* st);

// Read-only view of one encoder's settings and derived tables.
struct avc_config_view {
  const avc_engine_settings* settings;
  const avc_frame_geometry* geometry;
  const avc_plane_geometry* luma;
  const avc_plane_geometry* chroma;
  const avc_plane_geometry* mbs;
  const avc_level_row* level;
  int32_t lambda[52];
  uint8_t* mv_bits;  // se(v) code lengths, addressed through mv_bits_centre
  const uint8_t* mv_bits_centre;
  int32_t mv_bits_range;  // differences -range..range
  int32_t air_step, air_position;
};
int config_view_build(const avc_param_state* st, avc_config_view* view);
void config_view_free(avc_config_view* view);

// The sample-difference tables (abs_diff_table, sq_diff_table) live with the distortion kernels.
