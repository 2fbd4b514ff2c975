// H.264 level limits (Table A-1, Table A-2), the derived tables the settings checks use, and the
// level rules that both the public settings check and the engine's normalisation apply: each
// reports or corrects in its own terms, the limits come from here.
#pragma once

#include <cstdint>
#include <vector>

// One row of H.264 Table A-1, as the engine uses it.
struct avc_level_row {
  int level_idc;          // 10..51, level 1b stored as 16
  int64_t max_mbps;       // macroblocks per second
  int64_t max_fs;         // frame size in macroblocks
  int64_t max_dpb_bytes;  // decoded picture buffer in bytes (1,024-byte units multiplied out)
  int64_t max_br;         // in 1,000 (VCL) bit/s units, multiplied by the profile's factor
  int64_t max_cpb;        // in 1,000 (VCL) bit units
  int max_vmv_r;          // whole-sample vertical motion vector range magnitude
  int min_cr;
  int max_mvs_per_2mb;  // 0x0FFFFFFF where the table has no limit
};

// The sixteen levels in table order: 1, 1b, 1.1, 1.2, 1.3, 2, 2.1, 2.2, 3, 3.1, 3.2, 4, 4.1, 4.2, 5, 5.1.
constexpr int avc_level_count = 16;
const avc_level_row* avc_level_table();
// Row of a level code (16 for 1b), or null for an undefined code.
const avc_level_row* avc_level_find(int level_idc);

// cpbBrVclFactor / cpbBrNalFactor of Table A-2 for profile_idc 66, 77, 88, 100, 110, 122, 144
// (in the table's units of 1,000); 0 for any other profile.
int avc_cpb_vcl_factor(int profile_idc);
int avc_cpb_nal_factor(int profile_idc);

// The decoded picture buffer the public settings check allows a level: Table A-1's, except that
// level 4.2 keeps the buffer of levels 4 and 4.1.
int64_t avc_check_dpb_bytes(const avc_level_row& r);

// Example frame sizes per level with the highest frame rate allowed up to that size.
struct avc_rate_row {
  int size_mbs;
  double rate;
};
const std::vector<avc_rate_row>& avc_frame_rate_rows(int level);

// Rank of a level code: 21 for level 1b, twice the code otherwise.
inline int64_t avc_level_rank(int level) { return level == 16 ? 21 : 2 * int64_t(level); }

// ---- Level rules ----

// cpbBrNalFactor or cpbBrVclFactor of a public profile_id 0..6 (Baseline, Main, Extended, High,
// High 10, High 4:2:2, High 4:4:4); any other id counts as Baseline.
int avc_public_cpb_factor(int profile_id, bool nal);

// A level limit in Table A-1's units of 1,000 times a cpbBr factor, rounded to the nearest unit.
inline int64_t avc_level_scaled(int64_t limit, int cpb_factor) { return (limit * cpb_factor + 500) / 1000; }
// The highest bit rate (bit/s) and coded picture buffer (bits, or bytes rounded to the nearest)
// a level admits under a cpbBr factor.
inline int64_t avc_level_max_bit_rate(const avc_level_row& r, int cpb_factor) {
  return r.max_br * cpb_factor;
}
inline int64_t avc_level_max_cpb_bits(const avc_level_row& r, int cpb_factor) {
  return r.max_cpb * cpb_factor;
}
inline int64_t avc_level_max_cpb_bytes(const avc_level_row& r, int cpb_factor) {
  return (r.max_cpb * cpb_factor + 4) / 8;
}

// Levels whose streams are frame-coded only (frame_mbs_only_flag 1): the defined levels below 2.1,
// and, for the profiles that have interlace at all, those from 4.2 up.
bool avc_level_frame_only_low(int level);
bool avc_level_frame_only_high(int level);
inline bool avc_level_frame_only(int level) {
  return avc_level_frame_only_low(level) || avc_level_frame_only_high(level);
}

// Decoded picture buffer bytes of `frames` frames of frame_mbs macroblocks (384 bytes each).
inline int64_t avc_dpb_bytes(int64_t frame_mbs, int64_t frames) { return frame_mbs * frames * 384; }
// Reference frames a buffer of dpb_bytes holds beside the pyramid's reference B picture: at most
// 16 frames in all. frame_mbs is above 0.
inline int64_t avc_dpb_max_refs(int64_t dpb_bytes, int64_t frame_mbs, int pyramid) {
  const int64_t frames = dpb_bytes / avc_dpb_bytes(frame_mbs, 1);
  return (frames < 16 ? frames : 16) - pyramid;
}

// The first level in table order whose row admits, or `none`.
template <typename Admits>
int avc_level_first(Admits admits, int none) {
  const avc_level_row* t = avc_level_table();
  for (int i = 0; i < avc_level_count; ++i)
    if (admits(t[i])) return t[i].level_idc;
  return none;
}
