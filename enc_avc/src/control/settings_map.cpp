#include "avc_control/settings_map.h"

#include <algorithm>
#include <climits>
#include <cstring>

int h264_frame_rate_code(double rate) {
  if (rate <= 1) return 0;
  int64_t k = int64_t(27000000 / rate + 0.5);
  switch (k) {
    case 1126125:
    case 1126126:
      return 1;
    case 1125000:
      return 2;
    case 1080000:
      return 3;
    case 900900:
      return 4;
    case 900000:
      return 5;
    case 540000:
      return 6;
    case 450450:
      return 7;
    case 450000:
      return 8;
    default:
      return 0;
  }
}

namespace {
// Unchecked records may hold any value; results that do not fit saturate.
int32_t sat32(int64_t v) { return int32_t(std::clamp<int64_t>(v, INT32_MIN, INT32_MAX)); }
}  // namespace

int h264_pulldown_offset(int t, int mode) {
  const int64_t h = t / 2, odd = t & 1;
  switch (mode) {
    case 1:
      return sat32(h * 5 + odd * 2);
    case 2:
      return sat32(h * 5 + odd * 3);
    case 4:
      return sat32(h * 10 + odd * 4);
    case 5:
      return sat32(h * 10 + odd * 6);
    case 7:
      return sat32(4 * int64_t(t));
    case 8:
      return sat32(6 * int64_t(t));
    default:
      return sat32(2 * int64_t(t));
  }
}

namespace {

int derived_video_format(const h264_settings* p) {
  switch (h264_frame_rate_code(p->frame_rate)) {
    case 3:
    case 6:
      return 1;
    case 1:
    case 4:
    case 5:
    case 7:
    case 8:
      return 2;
    default:
      switch (p->def_vertical_size) {
        case 240:
        case 480:
          return 2;
        case 288:
        case 576:
          return 1;
        default:
          return 5;
      }
  }
}

int intra_format_index(const h264_settings* p) {
  if (p->video_type != 18 && p->video_type != 19) return 0;
  const int r = h264_hundredfold(p->frame_rate);
  const int w = p->def_horizontal_size, h = p->def_vertical_size;
  if ((w == 1920 || w == 1440) && h == 1080) {
    if (p->interlace_mode == 2) return r == 2997 ? 0 : r == 2500 ? 1 : 0;
    if (p->interlace_mode == 0) {
      if (r == 2397 || r == 2398) return 4;
      if (r == 2500) return 3;
      if (r == 2997) return 2;
    }
    return 0;
  }
  if ((w == 1280 || w == 960) && h == 720) {
    if (r == 2397 || r == 2398) return 9;
    if (r == 2500) return 8;
    if (r == 2997) return 7;
    if (r == 5000) return 6;
    if (r == 5994) return 5;
  }
  return 0;
}

}  // namespace

void h264_map_settings(const h264_settings* p, avc_engine_settings* e) {
  static const int profiles[7] = {66, 77, 777, 100, 110, 122, 244};
  e->Profile = p->profile_id >= 0 && p->profile_id <= 6 ? profiles[p->profile_id] : 77;
  e->Level = p->level_id == 0 ? 100 : p->level_id;
  e->ChromaFormat = p->chroma_format == 1 ? 0 : p->chroma_format == 3 ? 2 : p->chroma_format == 4 ? 3 : 1;
  e->EntropyMode = p->entropy_coding_mode;
  e->TransformType = e->Profile >= 100 && e->Profile != 777 ? 1 : 0;
  e->LosslessCompression = 0;
  e->BitDepthLuma = p->bit_depth_luma;
  e->BitDepthChroma = p->bit_depth_chroma;
  e->InterlaceMode = p->interlace_mode;
  e->TopFieldFirst = p->field_order == 0;
  e->SliceMode = 0;
  e->SliceArgument = p->slice_arg;
  e->MaxIntraPeriod = p->idr_interval;
  e->MinIntraPeriod = p->min_idr_interval;
  e->BFramesCount = p->reordering_delay > 0 ? p->reordering_delay - 1 : 0;
  e->BFramesReference = p->b_slice_reference;
  e->PyramidCoding = p->b_slice_pyramid;
  e->EnableSCD = p->vcsd_mode != 0;
  e->AdaptiveB = p->adaptive_b_frames != 0;
  e->IDRPeriod = p->idr_frequency;
  e->fixed_i_position = p->fixed_i_position;
  e->isolated_gops = p->isolated_gops;

  switch (p->bit_rate_mode) {
    case 0:
      e->RCMode = 2;
      break;
    case 2:
      e->RCMode = 1;
      break;
    case 3:
      e->RCMode = 3;
      break;
    default:
      e->RCMode = 0;
      break;
  }
  e->QuantI = p->quant_pI;
  e->QuantP = p->quant_pP;
  e->QuantB = p->quant_pB;
  e->QuantMin = p->min_quant;
  e->QuantMax = p->max_quant;
  e->CbOffset = p->cb_offset;
  e->CrOffset = p->cr_offset;
  e->AvgBitrate = p->bit_rate;
  e->HssRate = p->max_bit_rate;
  switch (p->vbv_buffer_units) {
    case 0:
      e->CpbSize = sat32(int64_t(p->bit_rate_buffer_size) * 8);
      e->CpbFullness = sat32(100 - int64_t(p->vbv_buffer_fullness));
      e->CpbFullnessTarget = sat32(100 - int64_t(p->vbv_buffer_fullness_trg));
      break;
    case 1:
      e->CpbSize = p->bit_rate_buffer_size;
      e->CpbFullness = sat32(int64_t(p->bit_rate_buffer_size) - p->vbv_buffer_fullness);
      e->CpbFullnessTarget = sat32(int64_t(p->bit_rate_buffer_size) - p->vbv_buffer_fullness_trg);
      break;
    case 2:
      e->CpbSize = p->bit_rate_buffer_size;
      e->CpbFullness = p->vbv_buffer_fullness;
      e->CpbFullnessTarget = p->vbv_buffer_fullness_trg;
      break;
    default:
      break;
  }
  e->UseNalHRD = e->UseVclHRD = p->hrd_maintain != 0;
  e->max_slice_size = p->max_slice_size;
  e->CpbFullnessUnits = p->vbv_buffer_units;
  e->CpbRemovalDelay = p->cpb_removal_delay;
  for (int i = 0; i < 4; ++i) e->max_frame_size[i] = p->max_frame_size[i];
  for (int i = 0; i < 8; ++i) e->aq_strength[i] = p->adaptive_quant_strength[i];
  e->Pass = 0;
  e->StatFile[0] = 0;
  e->side_data = nullptr;
  e->side_data_size = 0;
  e->stat_block = nullptr;
  e->stat_length = nullptr;
  e->stat_start = e->stat_frames = 0;

  e->EnableME = 1;
  e->SubPelMode = p->me_subpel_mode;
  e->SubBlockMode = p->inter_search_shape == 1;
  e->WeightedPred = p->me_weighted_p_mode != 0;
  e->WeightedBiPred = 0;
  e->NumRefFrames = p->num_reference_frames;
  e->SearchRange = p->search_range;
  e->OutOfPicMVs = p->allow_out_of_pic_mvs != 0;
  e->ConstrainedME = p->constrained_ref_list != 0;
  e->max_l0_active = sat32(int64_t(p->max_l0_active) - 1);
  e->max_l1_active = sat32(int64_t(p->max_l1_active) - 1);
  e->EnableIntra_16x16 = p->enable_intra_big != 0;
  e->EnableIntra_8x8 = p->enable_intra_8x8 != 0;
  e->EnableIntra_4x4 = p->enable_intra_4x4 != 0;
  e->EnableIntra_PCM = p->enable_intra_pcm != 0;
  e->EnableInter_16x16 = p->enable_inter_big != 0;
  e->EnableInter_8x8 = p->enable_inter_8x8 != 0;
  e->EnableInter_4x4 = p->enable_inter_4x4 != 0;
  e->EnableInter_PCM = p->enable_inter_pcm != 0;
  e->DeblockMode = p->use_deblocking_filter == 0 ? 1 : 0;
  e->AlphaC0Offset = p->deblocking_alphaC0_offset;
  e->BetaOffset = p->deblocking_beta_offset;
  e->AdaptiveStrength = p->adaptive_deblocking;
  e->UseScalingMatrix = p->video_type == 18 ? 1 : p->seq_scaling_matrix_present_flag == 1;
  e->UseOffsetsMatrix = 0;
  for (int i = 0; i < 8; ++i) e->scaling_list_present[i] = p->seq_scaling_list_present_flag[i];
  std::memcpy(e->scaling_4x4, p->intra_y_4x4_scaling_list, 96);
  std::memcpy(e->scaling_8x8[0], p->intra_y_8x8_scaling_list, 64);
  std::memcpy(e->scaling_8x8[1], p->inter_y_8x8_scaling_list, 64);
  e->RDOMode = p->rd_optimization == 0 ? 0 : p->rd_optimization == 2 ? 2 : p->fast_rd_optimization ? 1 : 3;
  e->FastIntraDecision = p->enable_fast_intra_decisions;
  e->FastInterDecision = p->enable_fast_inter_decisions;
  e->FastMRME = p->fast_multi_ref_me;
  e->FastSBME = p->fast_sub_block_me;
  e->HadamardTransform = p->use_hadamard_transform;
  e->QuantOptimization = p->quant_mode;
  e->GrainOptimization = p->grain_mode;
  e->FGOStrength = p->grain_opt_strength;
  e->VUIFlags = p->vui_presentation;
  e->SAR_IDC = p->video_type == 19 ? 1 : 300;
  e->PAR_Width = p->pic_ar_x;
  e->PAR_Height = p->pic_ar_y;
  e->SAR_Width = p->sar_width;
  e->SAR_Height = p->sar_height;
  e->TimeScale = p->time_scale;
  e->NumUnitsInTick = p->num_units_in_tick;
  e->fixed_frame_rate = p->fixed_frame_rate;
  e->frame_based_timing = p->frame_based_timing;
  e->video_format = p->video_format == -1 ? derived_video_format(p) : p->video_format;
  e->video_full_range = p->video_full_range != 0;
  e->DenoiseStrengthY = p->denoise_strength_y;
  e->DenoiseStrengthC = p->denoise_strength_c;
  e->BlackLevel = p->black_norm_level;
  e->AuxFormatIdc = p->aux_picture[0];
  e->BitDepthAux = p->aux_picture[1];
  e->AlphaIncrFlag = p->aux_picture[2];
  e->AlphaOpaqueValue = p->aux_picture[3];
  e->AlphaTransparentValue = p->aux_picture[4];
  e->AnnexB = 1;
  e->WriteAUD = p->write_au_delimiters != 0;
  e->WriteEOS = p->write_seq_end_code != 0;
  e->WriteTS = p->write_timestamps != 0;
  e->WriteSingleSEI = p->write_single_sei_per_nalu != 0;
  e->WriteSPS = p->write_seq_par_set != 0;
  e->WritePPS = p->write_pic_par_set != 0;
  e->Log2MaxPOC = p->log2_max_poc;
  e->Log2MaxFrameNum = p->log2_max_frame_num;
  e->poc_type = p->pic_order_cnt_type;
  e->bottom_field_poc = p->pic_order_present_flag != 0;
  e->StreamType = p->stream_type;
  e->FrameMBsMode = p->frame_mbs_mode;
  e->PicNumOffset = sat32(2 * int64_t(p->timestamp_offset));
  e->pulldown_mode = p->video_pulldown_flag;
  e->pulldown_offset = h264_pulldown_offset(p->timestamp_offset, p->video_pulldown_flag);
  e->VideoType = p->video_type;
  e->drop_frame_timecode = p->drop_frame_timecode;
  e->CpuOpt = p->cpu_opt;
  e->NumThreads = p->num_threads;
  e->LiveMode = p->live_mode != 0;
  e->Buffering = p->buffering;
  e->encoding_buffering = p->encoding_buffering;
  e->CalcQuality = p->calc_quality;
  e->PrintProgress = 0;
  e->detach_thread = p->detach_thread;
  e->bit_rate_scale = p->bit_rate_scale;
  e->cpb_size_scale = p->cpb_size_scale;
  e->AIRMode = p->air_mode;
  e->constrained_intra = p->constrained_intra;
  e->intra_format_index = intra_format_index(p);
}
