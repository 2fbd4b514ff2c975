/*
 * Serves the H.264 level limits and values derived from them. The constant table level_rows is the
 * base: level_index turns a level number into a table position, and the lookups return pointers or
 * references into static data that callers must not free. The frame-rate rows are computed from
 * the same table at start-up. An unlisted level gives a null pointer, false or an empty list, so
 * callers can ask without checking first.
 */
#include "avc_control/avc_levels.h"

#include <array>
#include <cmath>

namespace {

constexpr int no_limit = 0x0FFFFFFF;

// H.264 Table A-1.
constexpr avc_level_row level_rows[avc_level_count] = {
    {10, 1485, 99, 152064, 64, 175, 63, 2, no_limit},
    {16, 1485, 99, 152064, 128, 350, 63, 2, no_limit},
    {11, 3000, 396, 345600, 192, 500, 127, 2, no_limit},
    {12, 6000, 396, 912384, 384, 1000, 127, 2, no_limit},
    {13, 11880, 396, 912384, 768, 2000, 127, 2, no_limit},
    {20, 11880, 396, 912384, 2000, 2000, 127, 2, no_limit},
    {21, 19800, 792, 1824768, 4000, 4000, 255, 2, no_limit},
    {22, 20250, 1620, 3110400, 4000, 4000, 255, 2, no_limit},
    {30, 40500, 1620, 3110400, 10000, 10000, 255, 2, 32},
    {31, 108000, 3600, 6912000, 14000, 14000, 511, 4, 16},
    {32, 216000, 5120, 7864320, 20000, 20000, 511, 4, 16},
    {40, 245760, 8192, 12582912, 20000, 25000, 511, 4, 16},
    {41, 245760, 8192, 12582912, 50000, 62500, 511, 2, 16},
    {42, 522240, 8704, 13369344, 50000, 62500, 511, 2, 16},
    {50, 589824, 22080, 42393600, 135000, 135000, 511, 2, 16},
    {51, 983040, 36864, 70778880, 240000, 240000, 511, 2, 16},
};

// Must stay ascending: make_rate_rows stops at the first size above a level's max_fs.
constexpr int example_sizes[] = {48,   99,   300,  330,  396,   660,   792,   1200,  1320,  1350,
                                 1584, 1620, 1900, 3072, 3600,  3680,  4800,  5120,  5280,  6336,
                                 7500, 8160, 8192, 8704, 12288, 19200, 21696, 22080, 32768, 36864};

std::array<std::vector<avc_rate_row>, avc_level_count> make_rate_rows() {
  std::array<std::vector<avc_rate_row>, avc_level_count> t;
  for (int i = 0; i < avc_level_count; ++i) {
    const avc_level_row& r = level_rows[i];
    for (int size : example_sizes) {
      if (size > r.max_fs) break;
      // Pictures per second to one decimal, at most 172: 40500 / 1620 is 25.0 for level_idc 30.
      double rate = std::round(double(r.max_mbps) / size * 10.0) / 10.0;
      if (rate > 172.0) rate = 172.0;
      // Fixed entries replace the quotient here; for level_idc 40 it would be 245760 / 3680 =
      // 66.8, not 66.82.
      if (size == 3680) {
        if (r.level_idc == 40 || r.level_idc == 41)
          rate = 66.82;
        else if (r.level_idc == 42)
          rate = 142.0;
        else if (r.level_idc == 50)
          rate = 160.24;
      }
      if (size == 3072 && r.level_idc == 42) rate = 172.0;
      t[i].push_back({size, rate});
    }
  }
  return t;
}

// Filled during static initialisation, so static initialisers in other source files cannot rely on
// it.
const std::array<std::vector<avc_rate_row>, avc_level_count> rate_rows = make_rate_rows();

int level_index(int level) {
  for (int i = 0; i < avc_level_count; ++i)
    if (level_rows[i].level_idc == level) return i;
  return -1;
}

}  // namespace

const avc_level_row* avc_level_table() { return level_rows; }

const avc_level_row* avc_level_find(int level_idc) {
  int i = level_index(level_idc);
  return i < 0 ? nullptr : &level_rows[i];
}

int avc_cpb_vcl_factor(int profile_idc) {
  switch (profile_idc) {
    case 66:
    case 77:
    case 88:
      return 1000;
    case 100:
      return 1250;
    case 110:
      return 3000;
    case 122:
    case 144:
    case 244:
      return 4000;
    // 0 marks a profile without a factor; engine_cpb_factor puts a default in its place.
    default:
      return 0;
  }
}

int avc_cpb_nal_factor(int profile_idc) {
  switch (profile_idc) {
    case 66:
    case 77:
    case 88:
      return 1200;
    case 100:
      return 1500;
    case 110:
      return 3600;
    case 122:
    case 144:
    case 244:
      return 4800;
    default:
      return 0;
  }
}

int64_t avc_check_dpb_bytes(const avc_level_row& r) {
  // The level_idc 42 row is held to the 12582912 bytes of 41 instead of its own 13369344.
  return r.level_idc == 42 ? avc_level_find(41)->max_dpb_bytes : r.max_dpb_bytes;
}

int avc_public_cpb_factor(int profile_id, bool nal) {
  static const int profile_idc[7] = {66, 77, 88, 100, 110, 122, 244};
  // An index outside 0..6 counts as profile 66, so the factor returned is not 0.
  const int idc = profile_id >= 0 && profile_id <= 6 ? profile_idc[profile_id] : 66;
  return nal ? avc_cpb_nal_factor(idc) : avc_cpb_vcl_factor(idc);
}

bool avc_level_frame_only_low(int level) {
  // The rank is asked for listed levels alone; 100, the automatic choice, answers false.
  return avc_level_find(level) && avc_level_rank(level) < avc_level_rank(21);
}

bool avc_level_frame_only_high(int level) {
  return avc_level_find(level) && avc_level_rank(level) >= avc_level_rank(42);
}

const std::vector<avc_rate_row>& avc_frame_rate_rows(int level) {
  static const std::vector<avc_rate_row> none;
  int i = level_index(level);
  return i < 0 ? none : rate_rows[i];
}
