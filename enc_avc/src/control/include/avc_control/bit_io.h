// Bit writer (most significant bit first, big-endian words), bit reader, bit patcher and the
// engine's 64-byte-aligned allocator.
#pragma once

#include <cstddef>
#include <cstdint>

// The heap functions of one encoder instance (the host's malloc and free; the runtime's unless
// both are given). Each instance keeps its own pair: two hosts in one process never share one.
struct avc_allocator {
  void* (*allocate)(size_t size);
  void (*release)(void* block);
};

struct bit_writer {
  uint8_t* start;              // buffer start
  uint8_t* wp;                 // next 32-bit word to be stored
  uint32_t acc;                // pending bits, the most recent in the low end
  int free_bits;               // 32 - pending bits
  int owns;                    // the writer allocated the buffer
  size_t capacity;             // bytes
  const avc_allocator* alloc;  // heap of an owned buffer (null: the runtime heap)
};

void bs_create(bit_writer* w, size_t capacity);
void bs_create_from(bit_writer* w, size_t capacity, const avc_allocator* alloc);
void bs_attach(bit_writer* w, uint8_t* buffer);
void bs_free(bit_writer* w);
void bs_reset(bit_writer* w);

inline void bs_store_word(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v >> 24);
  p[1] = uint8_t(v >> 16);
  p[2] = uint8_t(v >> 8);
  p[3] = uint8_t(v);
}

// Appends the count (0..32) low bits of value; value has no bits above them.
inline void bs_put_bits(int count, bit_writer* w, uint32_t value) {
  while (w->free_bits <= count) {
    int f = w->free_bits;
    uint32_t word = (f == 32 ? 0u : w->acc << f) | (count - f >= 32 ? 0u : value >> (count - f));
    bs_store_word(w->wp, word);
    w->wp += 4;
    count -= f;
    if (count < 32) value &= (uint32_t(1) << count) - 1;
    w->acc = 0;
    w->free_bits = 32;
    if (count == 0) return;
  }
  w->acc = (count == 32 ? 0u : w->acc << count) | value;
  w->free_bits -= count;
}

// ue(v) for code numbers 0..2^31-2; se(v) for the matching signed range.
inline void bs_put_ue(uint32_t code, bit_writer* w) {
  uint32_t v = code + 1;
  int len = 31 - __builtin_clz(v);
  if (len > 15) {
    bs_put_bits(len, w, 0);
    bs_put_bits(len + 1, w, v);
  } else {
    bs_put_bits(2 * len + 1, w, v);
  }
}
inline void bs_put_se(int32_t v, bit_writer* w) {
  bs_put_ue(v > 0 ? uint32_t(v) * 2 - 1 : uint32_t(-int64_t(v)) * 2, w);
}

inline int64_t bs_bit_count(const bit_writer* w) { return int64_t(w->wp - w->start) * 8 + 32 - w->free_bits; }
inline bool bs_byte_aligned(const bit_writer* w) { return (w->free_bits & 7) == 0; }

// rbsp_trailing_bits, or the SEI payload alignment with only_if_unaligned.
void bs_write_trailing_bits(bit_writer* w, int only_if_unaligned);
// Fills the free bits of the current word from the top of pattern; returns the bytes stored.
int bs_align_fill(bit_writer* w, uint32_t pattern);
// Bytes written once the writer is byte aligned.
inline size_t bs_bytes(const bit_writer* w) { return size_t(w->wp - w->start); }

struct bit_reader {
  const uint8_t* next;  // next word to fetch
  const uint8_t* start;
  size_t length;
  uint32_t cur, nxt;  // current and next word
  int pos;            // bit position in the current word
  int64_t left;       // bits left
  int error;
};

void br_init(bit_reader* r, const uint8_t* data, size_t length);
uint32_t br_show(bit_reader* r, int n);  // n = 1..32
void br_skip(bit_reader* r, int n);
uint32_t br_get(bit_reader* r, int n);
uint32_t br_get_ue(bit_reader* r);
int32_t br_get_se(bit_reader* r);

struct bit_patcher {
  uint8_t* bytes;
  size_t byte;
  int bit;  // 0..7, most significant first
};
void bp_init(bit_patcher* p, uint8_t* bytes);
void bp_put(bit_patcher* p, uint64_t value, int n);

void* engine_alloc_aligned(size_t size);
void engine_free_aligned(void* block);
// The same from an instance's heap (null: the runtime heap); a block goes back to the heap it came from.
// Blocks come zeroed (callers rely on it: the plane sets clear nothing themselves).
void* engine_alloc_aligned_from(const avc_allocator* alloc, size_t size);
void engine_free_aligned_from(const avc_allocator* alloc, void* block);
// A block the engine writes whole (planes, per-macroblock records), zeroed, freed with
// engine_free_aligned_from. From a caller's heap as above; otherwise pages of its own starting on
// a 2 MB boundary, offered to the system's transparent huge pages: the first touch of such a
// block then costs one fault per 2 MB instead of one per 4 kB page, and in a virtual machine
// those faults are the dearest part of a session's start. A partial last 2 MB keeps small pages,
// so the block's resident size is what it is written to, as before.
void* engine_alloc_pages_from(const avc_allocator* alloc, size_t size);
// Whether `block` is one of engine_alloc_pages_from's own and the system backs such blocks with
// huge pages (its transparent huge pages "always" or "madvise"): its first writer then maps it in
// a few faults, and mapping it ahead only makes resident what may never be written.
bool engine_block_on_huge_pages(const void* block);
