// H.264 level limits (Table A-1, Table A-2) and the derived tables the settings checks use.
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

// Limits of the public settings check, one row per level in table order.
struct avc_check_limits {
  int level;             // level code
  int64_t bit_rate;      // bit/s (MaxBR x 1000)
  int64_t buffer_bytes;  // MaxCPB x 1000 / 8
  int64_t dpb_bytes;     // level 4.2 holds the value of levels 4 and 4.1
  int search_range;
};
const avc_check_limits* avc_check_limits_table();          // 16 rows, table order
const avc_check_limits* avc_check_limits_find(int level);  // null when undefined

// Example frame sizes per level with the highest frame rate allowed up to that size.
struct avc_rate_row {
  int size_mbs;
  double rate;
};
const std::vector<avc_rate_row>& avc_frame_rate_rows(int level);

// Rank of a level code: 21 for level 1b, twice the code otherwise.
inline int64_t avc_level_rank(int level) { return level == 16 ? 21 : 2 * int64_t(level); }
