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

// The scale the stream's four bits carry for a given one: 0 (or below) leaves the choice to the
// encoder, above 15 is held to 15.
constexpr int hrd_scale_carried(int64_t given) { return given < 0 ? 0 : given > 15 ? 15 : int(given); }

// The scale of a value: a given scale as carried, and when that leaves the choice, the smallest
// that keeps the value's units in 16 bits (at most 15).
constexpr int hrd_scale(int64_t given, int64_t units) {
  const int carried = hrd_scale_carried(given);
  return carried > 0 ? carried : std::min(hrd_scale_for(units), 15);
}
constexpr int hrd_rate_scale(int64_t given, int64_t rate) { return hrd_scale(given, rate >> 6); }
constexpr int hrd_size_scale(int64_t given, int64_t size) { return hrd_scale(given, size >> 4); }
// The unit of each value as a power of two: 2^(bit_rate_scale + 6) bit/s, 2^(cpb_size_scale + 4) bits.
constexpr int hrd_rate_shift(int64_t given, int64_t rate) { return hrd_rate_scale(given, rate) + 6; }
constexpr int hrd_size_shift(int64_t given, int64_t size) { return hrd_size_scale(given, size) + 4; }

// A value rounded down to a multiple of 2^shift, at least one unit.
constexpr int64_t hrd_round_down(int64_t value, int shift) {
  return std::max<int64_t>(1, value >> shift) << shift;
}
// The rate and buffer size the HRD parameters carry for a rate and a size.
constexpr int64_t hrd_carried_rate(int64_t given, int64_t rate) {
  return hrd_round_down(rate, hrd_rate_shift(given, rate));
}
constexpr int64_t hrd_carried_size(int64_t given, int64_t size) {
  return hrd_round_down(size, hrd_size_shift(given, size));
}
