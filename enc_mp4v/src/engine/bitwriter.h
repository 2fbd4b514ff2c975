// The engine's bit writer: a 32-bit accumulator filled from its most significant bit; the
// picture writer stores words byte-swapped so that the buffer holds the stream in order.
// Unlike the design it follows, the writer knows its capacity and stops storing at the end
// (the picture is then reported as overflowing instead of writing past the buffer).
#pragma once

#include <cstddef>
#include <cstdint>

// Own cache line: the row writers sit side by side and rows run at once on other threads.
struct alignas(64) m4_bit_writer {
  uint32_t* begin = nullptr;
  uint32_t* cur = nullptr;
  uint32_t* end = nullptr;
  uint32_t acc = 0;
  uint32_t nbits = 0;
  bool swap = true;
  bool overflow = false;

  void init(void* buffer, size_t bytes, bool byte_swap) {
    begin = cur = static_cast<uint32_t*>(buffer);
    end = begin + bytes / 4;
    swap = byte_swap;
    reset();
  }
  void reset() {
    cur = begin;
    acc = 0;
    nbits = 0;
    overflow = false;
  }
  void store(uint32_t w) {
    if (cur >= end) {
      overflow = true;
      return;
    }
    *cur++ = swap ? __builtin_bswap32(w) : w;
  }
  void put(int n, uint32_t value) {
    if (n <= 0) return;
    const uint32_t r = 32 - nbits;
    if (static_cast<uint32_t>(n) < r) {
      acc |= value << (r - n);
      nbits += n;
    } else {
      const int rest = n - static_cast<int>(r);
      acc |= rest ? (value >> rest) : value;
      store(acc);
      acc = rest ? value << (32 - rest) : 0;
      nbits = rest;
    }
  }
  void put_bit(bool b) { put(1, b ? 1u : 0u); }
  uint64_t position() const { return static_cast<uint64_t>(cur - begin) * 32 + nbits; }
  // One 0 bit then 1 bits to the boundary, only when unaligned.
  void stuff_if_unaligned() {
    if (nbits & 7) next_start_code();
  }
  // Always a 0 bit then 1 bits up to the boundary (0x7F when aligned).
  void next_start_code() {
    put_bit(0);
    while (nbits & 7) put_bit(1);
  }
  void zero_align() {
    while (nbits & 7) put_bit(0);
  }
  int stuffing_length() const {
    const int m = static_cast<int>(position() % 8);
    return m == 7 ? 1 : 8 - m;
  }
  // Stores the partial word; returns the byte count.
  size_t flush() {
    size_t bytes = static_cast<size_t>(cur - begin) * 4 + (nbits + 7) / 8;
    if (nbits) {
      if (cur < end)
        *cur = swap ? __builtin_bswap32(acc) : acc;
      else
        overflow = true;
    }
    return bytes;
  }
  // Appends another writer's words and pending bits.
  void append(const m4_bit_writer& src) {
    for (const uint32_t* p = src.begin; p < src.cur; ++p) put(32, src.swap ? __builtin_bswap32(*p) : *p);
    if (src.nbits) put(static_cast<int>(src.nbits), src.acc >> (32 - src.nbits));
    if (src.overflow) overflow = true;
  }
};
