// The units of the HRD parameters: bit rates in multiples of 2^(bit_rate_scale + 6) bits per
// second, buffer sizes in multiples of 2^(cpb_size_scale + 4) bits. The settings check, the
// defaults, the engine normalisation and the headers all take their scales from here, so the
// rounding the check asks for is the one the stream carries.
#pragma once

#include <algorithm>
#include <cstdint>

// Right shifts after which value has at most 16 significant bits.
constexpr int hrd_scale_for(int64_t value) {
  int n = 0;
  while ((value >> n) > 0xFFFF) ++n;
  return n;
}

// The scale of a value: a given scale of 1..15 as it is, above 15 the largest the stream's four
// bits carry, 0 or below the smallest that keeps the value's units in 16 bits.
constexpr int hrd_scale(int64_t given, int64_t units) {
  return given > 0 ? int(std::min<int64_t>(given, 15)) : std::min(hrd_scale_for(units), 15);
}
constexpr int hrd_rate_scale(int64_t given, int64_t rate) { return hrd_scale(given, rate >> 6); }
constexpr int hrd_size_scale(int64_t given, int64_t size) { return hrd_scale(given, size >> 4); }

// A value rounded down to a multiple of 2^shift, at least one unit.
constexpr int64_t hrd_round_down(int64_t value, int shift) {
  return std::max<int64_t>(1, value >> shift) << shift;
}
