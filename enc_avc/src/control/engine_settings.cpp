/*
 * Turns an encoder settings record into one that the engine's profiles and levels allow, and
 * derives plane sizes and lookup tables from it. engine_settings_normalize first refuses what
 * cannot be coded, then runs steps in a fixed order, with one Fixer noting whether a value was
 * corrected, and ends with the level check. While encoding, an avc_param_state holds the current
 * and the pending record: tool fields can move early, and param_state_apply_pending moves the
 * whole record. A config view borrows from that state.
 */
#include "avc_control/engine_settings.h"
#include "avc_control/hrd_units.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <span>

namespace {

// Replaces a value outside lo..hi by the nearer bound and remembers the correction.
struct Fixer {
  // Sticky: a step can raise it but none lowers it. A value already in range leaves it alone,
  // which is how a settled record normalizes to 0.
  int changed = 0;
  // Bounds are 64-bit so that computed limits compare without wrapping; the bound that gets stored
  // must fit 32 bits.
  void clamp(int32_t& v, int64_t lo, int64_t hi) {
    if (v < lo) {
      v = int32_t(lo);
      changed = 1;
    } else if (v > hi) {
      v = int32_t(hi);
      changed = 1;
    }
  }
  void set(int32_t& v, int64_t value) {
    if (v != value) {
      v = int32_t(value);
      changed = 1;
    }
  }
};

// 100 asks for an automatic choice and has no table row.
bool valid_level(int level) { return level == 100 || avc_level_find(level) != nullptr; }

// Frame size in macroblocks as the level limits count it.
int64_t frame_mbs(const avc_engine_settings* s, const avc_frame_geometry* g) {
  // Interlaced coding rounds the height to whole macroblock pairs: 1280x720 is 80 * 45 = 3600
  // progressive but 80 * 46 = 3680 interlaced.
  int64_t w = (int64_t(g->Width) + 15) / 16;
  int64_t h = (s->InterlaceMode || s->FrameMBsMode) ? (int64_t(g->Height) + 31) / 32 * 2
                                                    : (int64_t(g->Height) + 15) / 16;
  return w * h;
}

double frame_rate(const avc_engine_settings* s) {
  // The default 27000000 / 1080000 is 25 pictures per second; a non-positive tick gives 0, so the
  // macroblock rate then limits nothing.
  return s->NumUnitsInTick > 0 ? double(s->TimeScale) / s->NumUnitsInTick : 0.0;
}

const avc_level_row& level51() { return avc_level_table()[avc_level_count - 1]; }

}  // namespace

int engine_cpb_factor(const avc_engine_settings* s) {
  int f = s->UseNalHRD ? avc_cpb_nal_factor(s->Profile) : avc_cpb_vcl_factor(s->Profile);
  return f ? f : (s->UseNalHRD ? 1200 : 1000);
}

int engine_settings_defaults(avc_engine_settings* s, avc_frame_geometry* g) {
  if (!s) return -2;
  // Fields not set below start at zero or null. s is required, g may be null.
  std::memset(s, 0, sizeof(*s));
  if (g) {
    std::memset(g, 0, sizeof(*g));
    g->Width = 352;
    g->Height = 288;
  }
  s->Profile = 77;
  s->Level = 100;
  s->ChromaFormat = 1;
  s->EntropyMode = 1;
  s->BitDepthLuma = s->BitDepthChroma = 8;
  s->TopFieldFirst = 1;
  s->MaxIntraPeriod = 300;
  s->MinIntraPeriod = 1;
  s->BFramesCount = 1;
  s->EnableSCD = 1;
  s->IDRPeriod = 1;
  s->RCMode = 1;
  s->QuantI = 25;
  s->QuantP = 25;
  s->QuantB = 28;
  s->QuantB2 = 28;
  s->QuantMax = 51;
  s->CbOffset = s->CrOffset = -1;
  s->AvgBitrate = 500000;
  s->HssRate = 1500000;
  s->CpbSize = 1000000;
  s->UseNalHRD = 1;
  s->CpbFullness = 500000;
  s->CpbFullnessUnits = 2;
  s->EnableME = 1;
  s->SubPelMode = 2;
  s->SubBlockMode = 1;
  s->WeightedPred = 1;
  s->NumRefFrames = 4;
  s->SearchRange = 511;
  s->OutOfPicMVs = 1;
  s->max_l0_active = s->max_l1_active = -1;
  s->EnableIntra_16x16 = s->EnableIntra_8x8 = s->EnableIntra_4x4 = 1;
  s->EnableInter_16x16 = s->EnableInter_8x8 = s->EnableInter_4x4 = 1;
  s->RDOMode = 1;
  s->HadamardTransform = 1;
  s->QuantOptimization = 2;
  s->Lambda = 85;
  s->SAR_IDC = 300;
  s->PAR_Width = s->PAR_Height = s->SAR_Width = s->SAR_Height = -1;
  s->TimeScale = 27000000;
  s->NumUnitsInTick = 1080000;
  s->fixed_frame_rate = 1;
  s->AnnexB = 1;
  s->Log2MaxPOC = 8;
  s->Log2MaxFrameNum = 8;
  s->StreamType = 2;
  s->VideoType = 2;
  s->Buffering = 3;
  s->detach_thread = 1;
  s->AuxFormatIdc = -1;
  s->BitDepthAux = 8;
  return 0;
}

// Finds the first level that holds the record as it stands. 352x288 at 25 pictures per second
// needs 396 * 25 = 9900 macroblocks per second, which rules out level_idc 12 with 6000 and passes
// 13 with 11880, if the other limits agree.
int level_minimum(const avc_engine_settings* s, const avc_frame_geometry* g) {
  const int64_t S = frame_mbs(s, g);
  const double mbps = double(S) * frame_rate(s);
  const int64_t dpb = avc_dpb_bytes(S, std::clamp(s->NumRefFrames + s->PyramidCoding, 0, 16));
  const int factor = engine_cpb_factor(s);
  const int64_t rate = std::max(s->AvgBitrate, s->HssRate);
  return avc_level_first(
      [&](const avc_level_row& r) {
        if (r.max_fs < S || double(r.max_mbps) < mbps || r.max_dpb_bytes < dpb) return false;
        if (avc_level_max_cpb_bits(r, factor) < s->CpbSize) return false;
        if (s->RCMode > 0 && avc_level_max_bit_rate(r, factor) < rate) return false;
        if (r.max_vmv_r < s->SearchRange) return false;
        return !(s->InterlaceMode && avc_level_frame_only_low(r.level_idc));
      },
      51);
}

// Lowers the record to its explicit level. Returns 1 when it fits afterwards, changed or not, and
// -3 when the level is unlisted, the picture is too large or too few references remain; fields
// lowered before a -3 stay lowered.
int level_fit(avc_engine_settings* s, const avc_frame_geometry* g) {
  const avc_level_row* r = avc_level_find(s->Level);
  if (!r) return -3;
  const int64_t S = frame_mbs(s, g);
  if (S > r->max_fs) return -3;
  if (double(S) * frame_rate(s) > double(r->max_mbps)) {
    // Lower the frame rate to the level's macroblock rate.
    int64_t nuit = (int64_t(s->TimeScale) * S + r->max_mbps - 1) / r->max_mbps;
    // Rounded up so the rate ends at or below the limit: 1620 macroblocks at TimeScale 27000000
    // and 40500 per second give 1080000 units, 25 pictures per second.
    if (nuit < 1 || nuit > INT32_MAX) return -3;
    s->NumUnitsInTick = int32_t(nuit);
  }
  if (avc_dpb_bytes(S, std::clamp(s->NumRefFrames + s->PyramidCoding, 0, 16)) > r->max_dpb_bytes) {
    const int64_t refs = avc_dpb_max_refs(r->max_dpb_bytes, S, s->PyramidCoding);
    // Inter coding needs a reference and B pictures a second one; all-intra coding gets by with
    // none.
    if (refs < (s->BFramesCount > 0 ? 1 : 0) + (s->MaxIntraPeriod != 1 ? 1 : 0)) return -3;
    s->NumRefFrames = int32_t(refs);
  }
  if (s->RCMode > 0) {
    const int factor = engine_cpb_factor(s);
    s->AvgBitrate = int32_t(std::min<int64_t>(s->AvgBitrate, avc_level_max_bit_rate(*r, factor)));
    s->HssRate = int32_t(std::min<int64_t>(s->HssRate, avc_level_max_bit_rate(*r, factor)));
    s->CpbSize = int32_t(std::min<int64_t>(s->CpbSize, avc_level_max_cpb_bits(*r, factor)));
  }
  s->SearchRange = std::min(s->SearchRange, r->max_vmv_r);
  if (avc_level_frame_only_low(s->Level)) s->InterlaceMode = 0;
  return 1;
}

int engine_level(const avc_engine_settings* s, const avc_frame_geometry* g) {
  return s->Level == 100 ? level_minimum(s, g) : s->Level;
}

int level_check(avc_engine_settings* s, const avc_frame_geometry* g) {
  int result = 0;
  // An explicit level below the needed one is kept, and the settings give way to it. Level 100
  // skips this, since the minimum is then chosen to fit.
  if (s->Level != 100 && avc_level_rank(s->Level) < avc_level_rank(level_minimum(s, g))) {
    // level_fit returns 1 for success, not for a change, so the record is compared with a copy.
    avc_engine_settings before = *s;
    int r = level_fit(s, g);
    if (r < 0) return r;
    if (std::memcmp(&before, s, sizeof before) != 0) result = 1;
  }
  if (s->Profile != 66 && s->InterlaceMode) {
    if (avc_level_frame_only_high(engine_level(s, g))) {
      s->InterlaceMode = 0;
      result = 1;
    }
  }
  return result;
}

namespace {

using E = avc_engine_settings;

// A field whose range depends on no other setting.
struct FieldRange {
  int32_t E::*field;
  int32_t lo, hi;
};

// clang-format off
const FieldRange kDeblockRanges[] = {
  {&E::DeblockMode, 0, 2}, {&E::AlphaC0Offset, -6, 6}, {&E::BetaOffset, -6, 6},
};

const FieldRange kSignalRanges[] = {
  {&E::PAR_Width, -1, 0x100000}, {&E::PAR_Height, -1, 0x100000},
  {&E::SAR_Width, -1, 0x100000}, {&E::SAR_Height, -1, 0x100000},
  {&E::video_format, 0, 5}, {&E::video_full_range, 0, 1}, {&E::StreamType, 0, 3},
};

const FieldRange kToolRanges[] = {
  {&E::RDOMode, 0, 3},
  {&E::FastIntraDecision, 0, 2}, {&E::FastInterDecision, 0, 2}, {&E::FastMRME, 0, 2}, {&E::FastSBME, 0, 2},
  {&E::HadamardTransform, 0, 2}, {&E::QuantOptimization, 0, 2}, {&E::GrainOptimization, 0, 2},
  {&E::FGOStrength, 0, 100}, {&E::Lambda, 10, 150},
  {&E::DenoiseStrengthY, 0, 100}, {&E::DenoiseStrengthC, 0, 100},
  {&E::CalcQuality, 0, 1}, {&E::CpuOpt, 0, 6}, {&E::detach_thread, 0, 1}, {&E::NumThreads, 0, 16},
  {&E::Buffering, 0, 30}, {&E::constrained_intra, 0, 1},
};

// Values the intra-class types fix: type 18, type 19.
struct IntraClassValue {
  int32_t E::*field;
  int32_t t18, t19;
};
// Written by intra_class_step over whatever the common steps settled, so the profile, chroma
// format and depths the caller chose are replaced.
const IntraClassValue kIntraClassValues[] = {
  {&E::WriteAUD, 1, 1},
  {&E::Profile, 110, 122}, {&E::ChromaFormat, 1, 2}, {&E::EntropyMode, 1, 0},
  {&E::SliceArgument, 10, 10}, {&E::Log2MaxFrameNum, 4, 4}, {&E::Log2MaxPOC, 4, 4}, {&E::LiveMode, 0, 0},
  {&E::DeblockMode, 1, 1}, {&E::EnableIntra_16x16, 0, 0}, {&E::EnableIntra_4x4, 0, 0},
  {&E::IDRPeriod, 1, 1}, {&E::MaxIntraPeriod, 1, 1}, {&E::MinIntraPeriod, 1, 1},
  {&E::BitDepthLuma, 10, 10}, {&E::BitDepthChroma, 10, 10},
};
// clang-format on

void clamp_all(E* s, Fixer& f, std::span<const FieldRange> ranges) {
  for (const FieldRange& r : ranges) f.clamp(s->*r.field, r.lo, r.hi);
}

// The steps of engine_settings_normalize, in the order they run: later steps read what
// earlier ones settled.

void profile_step(E* s, Fixer& f) {
  // Profiles the engine codes; High 10, High 4:2:2 and High 4:4:4 Predictive are kept. The
  // withdrawn High 4:4:4 (144) is coded as its successor, which decoders still read.
  if (s->Profile == 144) f.set(s->Profile, 244);
  // Later steps compare profile numbers by size, which works because just these seven get past
  // here.
  switch (s->Profile) {
    case 66:
    case 77:
    case 88:
    case 100:
    case 110:
    case 122:
    case 244:
      break;
    default:
      f.set(s->Profile, 77);
      break;
  }
}

// The profile wins over the tools: a 10-bit request under profile 77 becomes 8-bit instead of
// raising the profile.
void profile_restrictions(E* s, Fixer& f) {
  const int P = s->Profile;
  if (P == 66) {
    f.set(s->BFramesCount, 0);
    f.set(s->InterlaceMode, 0);
    f.set(s->WeightedPred, 0);
    f.set(s->WeightedBiPred, 0);
  }
  if (P == 66 || P == 88) f.set(s->EntropyMode, 0);
  if (P <= 100) {
    f.set(s->BitDepthLuma, 8);
    f.set(s->BitDepthChroma, 8);
  }
  if (P < 122 && s->ChromaFormat > 1) f.set(s->ChromaFormat, 1);
  if (P == 122 && s->ChromaFormat > 2) f.set(s->ChromaFormat, 2);
  f.set(s->LosslessCompression, 0);
}

void level_step(E* s, Fixer& f) {
  if (!valid_level(s->Level)) f.set(s->Level, 100);
}

void format_ranges(E* s, Fixer& f) {
  const int P = s->Profile;
  f.clamp(s->ChromaFormat, P < 100 ? 1 : 0, P == 244 ? 3 : P >= 100 ? 2 : 1);
  f.clamp(s->EntropyMode, 0, 1);
  f.clamp(s->TransformType, 0, P >= 100 ? 2 : 0);
  f.clamp(s->InterlaceMode, 0, 2);
  if (s->VideoType > 25 && s->VideoType != 64) f.set(s->VideoType, 25);
}

void frame_mbs_step(E* s, Fixer& f) {
  const int P = s->Profile;
  if (s->InterlaceMode) f.set(s->FrameMBsMode, 1);
  // Looks at an explicit level; 100 is not listed and answers false. InterlaceMode itself is left
  // for level_check.
  if (avc_level_frame_only_high(s->Level) && (P == 77 || P == 88 || P == 100)) f.set(s->FrameMBsMode, 0);
}

void slice_step(E* s, const avc_frame_geometry* g, Fixer& f) {
  f.set(s->SliceMode, 0);
  // Upper bound when the picture size is unknown. Otherwise slices are limited by macroblock rows,
  // or row pairs when interlaced: 1080 lines allow 68 or 34.
  int64_t rows = 0x100000;
  if (g->Width > 0 && g->Height > 0)
    rows = s->InterlaceMode ? (int64_t(g->Height) + 31) / 32 : (int64_t(g->Height) + 15) / 16;
  f.clamp(s->SliceArgument, 0, rows);
}

void gop_step(E* s, Fixer& f) {
  f.clamp(s->MaxIntraPeriod, 0, 300);
  // A MaxIntraPeriod of 0 counts as 301 here, so the bounds below stay usable. With a period of 2,
  // L - 1 allows one B picture.
  const int L = s->MaxIntraPeriod < 1 ? 301 : s->MaxIntraPeriod;
  f.clamp(s->MinIntraPeriod, 1, L);
  f.clamp(s->BFramesCount, 0, std::min(L - 1, 3));
  f.clamp(s->BFramesReference, 0, s->BFramesCount > 0 ? 1 : 0);
  // The pyramid needs three B pictures that serve as reference, so BFramesReference has to be
  // settled before the second test below.
  if (s->BFramesCount < 3) f.set(s->PyramidCoding, 0);
  if (s->InterlaceMode) f.set(s->BFramesReference, 0);
  if (!s->BFramesReference) f.set(s->PyramidCoding, 0);
  if (s->MaxIntraPeriod == 1) f.set(s->EnableSCD, 0);
  if (s->IDRPeriod < 0) f.set(s->IDRPeriod, 0);
  f.clamp(s->fixed_i_position, 0, 1);
  f.clamp(s->isolated_gops, 0, 1);
}

void counter_lengths(E* s, Fixer& f) {
  int i = 4;
  while (i < 16 && (int64_t(1) << (i - 1)) < 2 * int64_t(s->BFramesCount) + 2) ++i;
  // i is the shortest length whose half range covers 2 * BFramesCount + 2: three B pictures need
  // 8, so 4 bits do.
  f.clamp(s->Log2MaxPOC, i, 16);
  int64_t K = s->IDRPeriod < 1 ? 65535 : int64_t(s->IDRPeriod) * s->MaxIntraPeriod;
  int j = 4;
  while (j < 16 && (int64_t(1) << j) < K) ++j;
  // j is the shortest length whose range covers K: with the defaults 1 * 300 exceeds 256, so the
  // length 8 is raised to 9.
  f.clamp(s->Log2MaxFrameNum, j, 16);
}

void poc_type_step(E* s, Fixer& f) {
  if (s->poc_type != 0 && s->poc_type != 2) f.set(s->poc_type, s->VideoType == 16 ? 2 : 0);
  // Type 2 outputs pictures in decoding order, which B pictures break.
  if (s->poc_type == 2 && s->BFramesCount > 0) f.set(s->poc_type, 0);
}

void rate_control_group(E* s, Fixer& f) {
  const bool lossless = s->LosslessCompression != 0;
  f.clamp(s->RCMode, 0, lossless ? 0 : 3);
  f.clamp(s->Pass, 0, (s->RCMode == 1 || s->RCMode == 2) ? 2 : 0);
  // The previous pass's statistics are read only by a later pass; the record buffer is filled
  // by every pass that writes statistics.
  if (s->Pass < 2) {
    // Cleared without the Fixer, so dropping these buffers does not count as a correction. They
    // are not freed here.
    s->side_data = nullptr;
    s->side_data_size = 0;
    s->stat_start = s->stat_frames = 0;
  }
  if (s->stat_start < 0) f.set(s->stat_start, 0);
  if (s->stat_frames < 0) f.set(s->stat_frames, 0);
  if (s->Pass < 1) {
    s->stat_block = nullptr;
    s->stat_length = nullptr;
  }
  for (int32_t* q : {&s->QuantI, &s->QuantP, &s->QuantB, &s->QuantB2}) f.clamp(*q, 0, lossless ? 0 : 51);
  f.clamp(s->CbOffset, -12, 12);
  f.clamp(s->CrOffset, -12, 12);
  f.clamp(s->UseNalHRD, 0, s->RCMode > 0 ? 1 : 0);
  f.clamp(s->UseVclHRD, 0, s->RCMode > 0 ? 1 : 0);
  f.clamp(s->CpbFullnessUnits, 0, 2);
  f.set(s->bit_rate_scale, hrd_scale_carried(s->bit_rate_scale));
  f.set(s->cpb_size_scale, hrd_scale_carried(s->cpb_size_scale));
  for (int32_t& a : s->aq_strength) f.clamp(a, -100, 100);
}

void hrd_step(E* s, Fixer& f) {
  const bool hrd = s->RCMode > 0 && (s->UseNalHRD || s->UseVclHRD);
  if (!hrd) return;
  // The level check limits the rates to the sequence's level; a fixed 20 Mbit/s ceiling
  // here would declare less than the disc presets (up to 30 Mbit/s) produce.
  const int64_t Q = avc_level_max_bit_rate(level51(), engine_cpb_factor(s));
  f.clamp(s->AvgBitrate, 1024, Q);
  f.clamp(s->HssRate, s->AvgBitrate, Q);
  // Turning NAL on raises the factor, from 1000 to 1200 for profile 77, so it is asked for again
  // below.
  if (s->RCMode == 2) f.set(s->UseNalHRD, 1);

  const int64_t P_cpb = avc_level_max_cpb_bits(level51(), engine_cpb_factor(s));
  const int64_t r = std::max(s->AvgBitrate, s->HssRate);
  // Bits of four picture times at the higher rate: 1500000 bit/s at 25 per second gives 240000,
  // the lower bound for CpbSize. TimeScale is not corrected until timing_and_signal, hence the
  // guard against zero.
  const double R = 4.0 * double(r) * s->NumUnitsInTick / std::max(1, s->TimeScale);
  int64_t bound;
  if (R <= double(P_cpb)) {
    bound = int64_t(R);
  } else {
    bound = 0;
    // If even the largest buffer is too small for four pictures, the rates drop to a quarter of it
    // per picture.
    int64_t t = int64_t(double(P_cpb / 4) * s->TimeScale / std::max(1, s->NumUnitsInTick));
    if (s->AvgBitrate > t) f.set(s->AvgBitrate, t);
    if (s->HssRate > t) f.set(s->HssRate, t);
  }
  // A size short of the bound by up to 1/32 stands: 320000 passes for a bound of 330000.
  if (bound <= int64_t(s->CpbSize) + s->CpbSize / 32) bound = std::min<int64_t>(bound, s->CpbSize);
  f.clamp(s->CpbSize, bound, P_cpb);

  // SEI messages of the HRD.
  if (!(s->VUIFlags & 1) || (s->VUIFlags & 0x180)) {
    // The mask grows outside the Fixer, so these bits are not reported as a correction.
    s->sei_mask |= 0x02;                    // pic_timing
    if (!s->LiveMode) s->sei_mask |= 0x01;  // buffering period
  }
  // Rate and buffer in the units the HRD parameters can express.
  int64_t rate = s->RCMode == 2 ? s->AvgBitrate : s->HssRate;
  // A CBR rate takes the peak rate's units; it becomes the peak rate below.
  const int64_t rr = hrd_round_down(rate, hrd_rate_shift(s->bit_rate_scale, s->HssRate));
  const int64_t rc = hrd_carried_size(s->cpb_size_scale, s->CpbSize);
  if (rr != rate || rc != s->CpbSize) {
    f.set(s->HssRate, rr);
    // For variable rates the average follows the rounded peak down, so it does not exceed it.
    f.set(s->AvgBitrate, s->RCMode == 2 ? rr : std::min<int64_t>(s->AvgBitrate, rr));
    f.set(s->CpbSize, rc);
  }
  if (s->RCMode == 2) f.set(s->HssRate, s->AvgBitrate);
}

void buffer_fullness(E* s, Fixer& f) {
  // c is a full buffer in the chosen units: 100 percent, bits, or 90 kHz ticks. 1000000 bits at
  // 1500000 bit/s last 60000 ticks. Size and rate must already be settled by hrd_step.
  int64_t c = s->CpbFullnessUnits == 0   ? 100
              : s->CpbFullnessUnits == 1 ? int64_t(s->CpbSize)
                                         : (s->HssRate > 0 ? int64_t(s->CpbSize) * 90000 / s->HssRate : 0);
  f.clamp(s->CpbFullness, std::min<int64_t>(1, c), c);
  f.clamp(s->CpbFullnessTarget, 0, c);
}

void size_limits(E* s, Fixer& f) {
  if (s->max_slice_size < 0) f.set(s->max_slice_size, 0);
  if (s->max_slice_size > 0 && s->TimeScale > 0) {
    double avg = double(s->AvgBitrate) * s->NumUnitsInTick / s->TimeScale;
    if (s->InterlaceMode == 1) avg /= 2;
    if (s->SliceArgument > 1) avg /= s->SliceArgument;
    // A slice limit must leave a quarter above the average slice: 500000 bit/s at 25 pictures and
    // 10 slices average 2000 bits, so 2500 is the least.
    int64_t least = int64_t(avg * 5 / 4);
    if (s->max_slice_size < least) f.set(s->max_slice_size, least);
  }
  for (int32_t& m : s->max_frame_size) f.clamp(m, 0, s->CpbSize);
}

void sei_step(E* s) {
  if (s->VideoType == 6 || s->VideoType == 7 || s->VideoType == 64)
    s->sei_mask |= 0x04 | 0x20;  // pan-scan, unregistered user data
  s->sei_mask |= 0x10 | 0x20;
}

void motion_group(E* s, Fixer& f) {
  f.clamp(s->SubPelMode, 0, 2);
  f.clamp(s->SubBlockMode, 0, 1);
  f.clamp(s->WeightedPred, 0, 1);
  f.set(s->WeightedBiPred, 0);
  // Fewest references the picture structure works with: a pyramid of 3 B pictures needs 3 / 2 + 2
  // = 3, reference B pictures BFramesCount + 1, plain ones 2.
  int n = s->PyramidCoding      ? s->BFramesCount / 2 + 2
          : s->BFramesReference ? s->BFramesCount + 1
          : s->BFramesCount > 0 ? 2
                                : 1;
  int hi = 16;
  if (s->MaxIntraPeriod == 1) n = hi = 0;
  f.clamp(s->NumRefFrames, n, hi);
  f.clamp(s->SearchRange, 0, 511);
  // A zero range switches motion search off, and that in turn the sub-pixel and sub-block modes,
  // so the order counts.
  if (s->SearchRange == 0) f.set(s->EnableME, 0);
  if (!s->EnableME) {
    f.set(s->SubPelMode, 0);
    f.set(s->SubBlockMode, 0);
  }
  if (s->max_l1_active < s->max_l0_active) f.set(s->max_l1_active, s->max_l0_active);
}

void transform_sizes(E* s, Fixer& f) {
  if (s->TransformType == 0) {
    f.set(s->EnableIntra_8x8, 0);
    f.set(s->EnableInter_8x8, 0);
  } else if (s->TransformType == 2) {
    f.set(s->EnableIntra_16x16, 0);
    f.set(s->EnableInter_16x16, 0);
    f.set(s->EnableIntra_4x4, 0);
    f.set(s->EnableInter_4x4, 0);
  }
  // The steps above can switch off the last intra size; one is turned on again so a macroblock has
  // an intra type to use.
  if (!s->EnableIntra_16x16 && !s->EnableIntra_8x8 && !s->EnableIntra_4x4) {
    if (s->TransformType == 2)
      f.set(s->EnableIntra_8x8, 1);
    else
      f.set(s->EnableIntra_16x16, 1);
  }
  if (s->InterlaceMode == 2) f.set(s->WeightedPred, 0);
}

void scaling_matrix_step(E* s, Fixer& f) {
  if (s->Profile >= 100) return;
  if (s->UseScalingMatrix == 1) f.set(s->UseScalingMatrix, 0);
  if (s->ScalingMatrixFile[0]) {
    s->ScalingMatrixFile[0] = 0;
    // The file name is text, which the Fixer cannot set, so the change is noted by hand.
    f.changed = 1;
  }
}

void vui_step(E* s, Fixer& f) {
  if ((s->VUIFlags & 1) && s->BFramesReference == 1 && !(s->VUIFlags & 0x400))
    f.set(s->VUIFlags, s->VUIFlags | 0x400);
}

void timing_and_signal(E* s, Fixer& f) {
  if (s->TimeScale <= 0)
    f.set(s->TimeScale, 1);
  else if (int64_t(s->TimeScale) > 172 * int64_t(s->NumUnitsInTick))
    f.set(s->TimeScale, std::min<int64_t>(172 * int64_t(s->NumUnitsInTick), INT32_MAX));
  clamp_all(s, f, kSignalRanges);
  f.clamp(s->pulldown_mode, INT32_MIN, 8);
  if (s->InterlaceMode == 1) f.set(s->pulldown_mode, 0);
}

void tool_ranges(E* s, Fixer& f) {
  clamp_all(s, f, kToolRanges);
  // The highest sample value: 255 for 8 bits, 1023 for 10.
  f.clamp(s->BlackLevel, 0, (int64_t(1) << std::clamp(s->BitDepthLuma, 1, 16)) - 1);
  // Needs Buffering already in range, which the kToolRanges pass sees to.
  f.clamp(s->encoding_buffering, 0, s->Buffering);
  if (s->AIRMode < 0 || s->AIRMode > 3) f.set(s->AIRMode, 0);
}

void intra_class_step(E* s, Fixer& f) {
  if (s->Pass == 2) f.set(s->Pass, 1);
  f.set(s->UseNalHRD, 0);
  f.set(s->UseVclHRD, 0);
  f.clamp(s->intra_format_index, INT32_MIN, 9);
  const bool t18 = s->VideoType == 18;
  for (const IntraClassValue& v : kIntraClassValues) f.set(s->*v.field, t18 ? v.t18 : v.t19);
  if (s->InterlaceMode == 1) f.set(s->InterlaceMode, 0);
}

}  // namespace

// Judges the record as the caller filled it, before corrections: a depth of 9 is refused even
// where the profile would have forced 8. An empty text means no objection.
std::string engine_settings_refusal(const avc_engine_settings* s) {
  // The sample paths are 8 and 16 bits wide, coded as 8 or 10 bits; any other depth would
  // produce no pictures at all.
  const std::pair<const char*, int32_t> depths[] = {{"BitDepthLuma", s->BitDepthLuma},
                                                    {"BitDepthChroma", s->BitDepthChroma}};
  for (const auto& [name, depth] : depths)
    if (depth != 8 && depth != 10)
      return "'" + std::string(name) + "' is " + std::to_string(depth) +
             ": only 8- and 10-bit samples are coded";
  // Auxiliary pictures code the 8-bit alpha plane of progressive 8-bit 4:2:0 pictures.
  if (s->AuxFormatIdc > 3) return "'AuxFormatIdc' is " + std::to_string(s->AuxFormatIdc) + ": at most 3";
  if (s->AuxFormatIdc > 0) {
    if (s->BitDepthAux != 8)
      return "'BitDepthAux' is " + std::to_string(s->BitDepthAux) + ": alpha planes are 8-bit";
    if (s->InterlaceMode != 0 || s->ChromaFormat != 1 || s->BitDepthLuma != 8 || s->BitDepthChroma != 8 ||
        s->VideoType == 18 || s->VideoType == 19)
      return "auxiliary (alpha) pictures are coded with progressive 8-bit 4:2:0 pictures only";
    for (const int32_t v : {s->AlphaOpaqueValue, s->AlphaTransparentValue})
      if (v < 0 || v > 511) return "the alpha values take 9 bits: " + std::to_string(v) + " is out of range";
  }
  return "";
}

// Returns -2 for null, -4 for a refusal, -3 when the level cannot be met, else 0 or 1 for
// unchanged or corrected. The order is part of the result: the profile bounds the formats, the GOP
// fixes counter lengths and references, and rates come before fullness and size limits. A negative
// level result leaves the corrections made so far in the record.
int engine_settings_normalize(avc_engine_settings* s, avc_frame_geometry* g) {
  if (!s || !g) return -2;
  if (!engine_settings_refusal(s).empty()) return -4;
  Fixer f;
  profile_step(s, f);
  profile_restrictions(s, f);
  level_step(s, f);
  format_ranges(s, f);
  frame_mbs_step(s, f);
  slice_step(s, g, f);
  gop_step(s, f);
  counter_lengths(s, f);
  poc_type_step(s, f);
  rate_control_group(s, f);
  hrd_step(s, f);
  buffer_fullness(s, f);
  size_limits(s, f);
  sei_step(s);
  motion_group(s, f);
  transform_sizes(s, f);
  clamp_all(s, f, kDeblockRanges);
  scaling_matrix_step(s, f);
  vui_step(s, f);
  timing_and_signal(s, f);
  tool_ranges(s, f);
  if (s->VideoType == 18 || s->VideoType == 19) {
    // Intra-class types end here, without the level check.
    intra_class_step(s, f);
    return f.changed;
  }
  int r = level_check(s, g);
  if (r < 0) return r;
  return f.changed | r;
}

// Corrects the record in place, then runs a copy through again. A second run that still changes
// something has not settled and gives -3; corrections in the first run alone are reported as 0.
int engine_settings_validate(avc_engine_settings* s, avc_frame_geometry* g) {
  int r = engine_settings_normalize(s, g);
  if (r < 0) return r;
  avc_engine_settings copy = *s;
  avc_frame_geometry gcopy = *g;
  int again = engine_settings_normalize(&copy, &gcopy);
  if (again != 0) return -3;
  return 0;
}

void engine_geometry_derive(const avc_engine_settings* s, const avc_frame_geometry* g,
                            avc_geometry_set* out) {
  std::memset(out, 0, sizeof(*out));
  auto finish = [](avc_plane_geometry& p) {
    // The allocation has room for four borders of rows though the stride has two of columns:
    // 1920x1088 with border 32 takes 1984 * (1088 + 128) = 2412544.
    p.stride = p.width + 2 * p.border;
    p.samples = int64_t(p.width) * p.height;
    p.alloc_size = int64_t(p.stride) * (p.height + 4 * p.border);
  };
  avc_plane_geometry& l = out->luma;
  l.width = (g->Width + 15) & ~15;
  // Must round as frame_mbs does, so that planes and level arithmetic count the same macroblocks.
  l.height = (s->InterlaceMode || s->FrameMBsMode) ? (g->Height + 31) & ~31 : (g->Height + 15) & ~15;
  l.border = 32;
  finish(l);
  // Monochrome pictures keep grey working planes of 4:2:0 size that no macroblock codes, so the
  // analyses, the quality figures and the previews read them as any other picture's.
  {
    int hf = s->ChromaFormat == 3 ? 1 : 2;
    int vf = s->ChromaFormat <= 1 ? 2 : 1;
    avc_plane_geometry& c = out->chroma;
    c.width = l.width / hf;
    c.height = l.height / vf;
    // Takes the smaller divisor, so 4:2:2 keeps 32 although its width is halved; 4:2:0 gets 16.
    c.border = 32 / std::min(hf, vf);
    finish(c);
  }
  out->mbs.width = l.width / 16;
  out->mbs.height = l.height / 16;
  // The border is still 0 from the memset, so the stride equals the width in macroblocks.
  finish(out->mbs);
}

// ---- Updates while encoding ----

namespace {

// One list serves both comparison and copying, so a field added here joins both. f gets a writable
// field of a and the matching one of b.
template <typename F>
void for_tool_fields(avc_engine_settings* a, const avc_engine_settings* b, F f) {
  // EnableME through the list maxima.
  f(a->EnableME, b->EnableME);
  f(a->SubPelMode, b->SubPelMode);
  f(a->SubBlockMode, b->SubBlockMode);
  f(a->WeightedPred, b->WeightedPred);
  f(a->WeightedBiPred, b->WeightedBiPred);
  f(a->NumRefFrames, b->NumRefFrames);
  f(a->SearchRange, b->SearchRange);
  f(a->OutOfPicMVs, b->OutOfPicMVs);
  f(a->ConstrainedME, b->ConstrainedME);
  f(a->max_l0_active, b->max_l0_active);
  f(a->max_l1_active, b->max_l1_active);
  // Macroblock types.
  f(a->EnableIntra_16x16, b->EnableIntra_16x16);
  f(a->EnableIntra_8x8, b->EnableIntra_8x8);
  f(a->EnableIntra_4x4, b->EnableIntra_4x4);
  f(a->EnableIntra_PCM, b->EnableIntra_PCM);
  f(a->EnableInter_16x16, b->EnableInter_16x16);
  f(a->EnableInter_8x8, b->EnableInter_8x8);
  f(a->EnableInter_4x4, b->EnableInter_4x4);
  f(a->EnableInter_PCM, b->EnableInter_PCM);
  // Deblocking.
  f(a->DeblockMode, b->DeblockMode);
  f(a->AlphaC0Offset, b->AlphaC0Offset);
  f(a->BetaOffset, b->BetaOffset);
  f(a->AdaptiveStrength, b->AdaptiveStrength);
  // Decisions.
  f(a->RDOMode, b->RDOMode);
  f(a->HadamardTransform, b->HadamardTransform);
  f(a->FastIntraDecision, b->FastIntraDecision);
  f(a->FastInterDecision, b->FastInterDecision);
  f(a->FastMRME, b->FastMRME);
  f(a->FastSBME, b->FastSBME);
  f(a->QuantOptimization, b->QuantOptimization);
  f(a->GrainOptimization, b->GrainOptimization);
  f(a->FGOStrength, b->FGOStrength);
  f(a->Lambda, b->Lambda);
}

}  // namespace

// Stores the request; the current settings stay in force. A newer request replaces one not yet
// applied, and tools_changed, once raised, is left raised here even if the new tools match.
void param_state_set_pending(avc_param_state* st, const avc_engine_settings* s, const avc_frame_geometry* g) {
  st->pending = *s;
  st->pending_geometry = *g;
  st->update_pending = 1;
  bool differs = false;
  for_tool_fields(&st->settings, s, [&](int32_t& a, const int32_t& b) { differs |= a != b; });
  if (differs) st->tools_changed = 1;
}

void param_state_apply_tools(avc_param_state* st) {
  if (!st->tools_changed) return;
  // The reference count stays at its current value until param_state_apply_pending takes over the
  // whole record; update_pending is left set for that.
  const int32_t refs = st->settings.NumRefFrames;
  for_tool_fields(&st->settings, &st->pending, [](int32_t& a, const int32_t& b) { a = b; });
  st->settings.NumRefFrames = refs;
  st->tools_changed = 0;
}

int param_state_apply_pending(avc_param_state* st) {
  if (!st->update_pending) return 0;
  // A request equal to the current state, byte for byte, is dropped with 0; 1 is returned when a
  // new state took effect.
  if (std::memcmp(&st->settings, &st->pending, sizeof st->settings) == 0 &&
      std::memcmp(&st->geometry, &st->pending_geometry, sizeof st->geometry) == 0) {
    st->update_pending = 0;
    return 0;
  }
  st->settings = st->pending;
  st->geometry = st->pending_geometry;
  // A view built earlier sees the new records through its pointers, but its level, lambda and
  // mv_bits stay as they were until it is built again.
  engine_geometry_derive(&st->settings, &st->geometry, &st->planes);
  st->update_pending = 0;
  st->tools_changed = 0;
  return 1;
}

// ---- Derived tables ----

int config_view_build(const avc_param_state* st, avc_config_view* v) {
  // Clears the view without freeing, so an earlier mv_bits must go through config_view_free first.
  // The view points into st, which has to outlive it.
  std::memset(v, 0, sizeof(*v));
  const avc_engine_settings* s = &st->settings;
  v->settings = s;
  v->geometry = &st->geometry;
  v->luma = &st->planes.luma;
  v->chroma = &st->planes.chroma;
  v->mbs = &st->planes.mbs;
  v->level = avc_level_find(engine_level(s, &st->geometry));
  const int base = s->BFramesCount <= 0 ? 85 : 68;
  for (int q = 0; q < 52; ++q) {
    // T is 100 * 2^((q - 12) / 3), at least 100, so lambda doubles about every three steps above
    // 12. Without B pictures q = 24 gives T = 1600 and lambda 85 * 16 * 1600 / 10000 = 217.
    int64_t T = std::max<int64_t>(100, std::llround(100.0 * std::pow(2.0, (q - 12) / 3.0)));
    v->lambda[q] = int32_t(int64_t(base) * 16 * T / 10000);
  }
  const int m = std::max({0, s->BitDepthLuma - 8, s->BitDepthChroma - 8});
  // Deeper samples widen the range: 32768 either way at 8 bits, 131072 at 10.
  const int32_t range = int32_t(1) << (15 + m);
  v->mv_bits = static_cast<uint8_t*>(std::malloc(size_t(2 * range + 1)));
  if (!v->mv_bits) return -1;
  v->mv_bits_range = range;
  // Points at the entry for 0, so a signed difference from -range to range indexes it directly.
  v->mv_bits_centre = v->mv_bits + range;
  for (int32_t d = -range; d <= range; ++d) {
    // Length of the signed Exp-Golomb code: d = 0 takes 1 bit, 1 and -1 take 3, and 2 maps to code
    // 3 and takes 5.
    uint32_t code = d > 0 ? uint32_t(2 * d - 1) : uint32_t(-2 * int64_t(d));
    v->mv_bits[d + range] = uint8_t(2 * (31 - __builtin_clz(code + 1)) + 1);
  }
  return 0;
}

void config_view_free(avc_config_view* v) {
  // mv_bits_centre lies inside this block and is not freed by itself; nulling both makes a second
  // call harmless.
  std::free(v->mv_bits);
  v->mv_bits = nullptr;
  v->mv_bits_centre = nullptr;
}
