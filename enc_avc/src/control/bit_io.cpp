/*
 * Writes, reads and patches bit strings, and hands out 64-byte aligned memory. The writer gathers
 * bits in acc and stores them at wp as words; free_bits counts the room left, 32 meaning empty.
 * The reader looks through a window of two 32-bit words and slides it as bits are skipped; its
 * error flag, once set, stays until br_init. A memory block records in the byte before it how it
 * must be released, so blocks go back through the free functions here, with the allocator they
 * came from.
 */
#include "avc_control/bit_io.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include <sys/mman.h>

void bs_reset(bit_writer* w) {
  w->wp = w->start;
  w->acc = 0;
  w->free_bits = 32;
}

void bs_create(bit_writer* w, size_t capacity) { bs_create_from(w, capacity, nullptr); }

// The old fields are overwritten, not released, so w must own nothing on entry. The allocator is
// kept because bs_free has to return the block to it. Capacity 0 or a failed allocation leaves
// start null and capacity 0.
void bs_create_from(bit_writer* w, size_t capacity, const avc_allocator* alloc) {
  w->alloc = alloc;
  w->start = capacity ? static_cast<uint8_t*>(engine_alloc_aligned_from(alloc, capacity)) : nullptr;
  w->owns = w->start != nullptr;
  w->capacity = w->start ? capacity : 0;
  bs_reset(w);
}

// The buffer stays the caller's: owns is 0, so bs_free will not release it, and capacity reads 0.
void bs_attach(bit_writer* w, uint8_t* buffer) {
  bs_free(w);
  w->start = buffer;
  w->owns = 0;
  bs_reset(w);
}

void bs_free(bit_writer* w) {
  if (w->owns) engine_free_aligned_from(w->alloc, w->start);
  w->start = nullptr;
  w->owns = 0;
  w->capacity = 0;
  bs_reset(w);
}

// Puts the stop bit, unless the caller waives it for an aligned position, and pads with zeros to a
// byte: 5 pending bits become 6 and then one byte.
void bs_write_trailing_bits(bit_writer* w, int only_if_unaligned) {
  if (!(only_if_unaligned && (w->free_bits & 7) == 0)) bs_put_bits(1, w, 1);
  int pending = 32 - w->free_bits;
  // With nothing pending the shift would be by 32, which C++ leaves undefined.
  bs_store_word(w->wp, pending ? w->acc << w->free_bits : 0u);
  w->wp += (pending + 7) / 8;
  w->acc = 0;
  w->free_bits = 32;
}

int bs_align_fill(bit_writer* w, uint32_t pattern) {
  int pending = 32 - w->free_bits;
  if (pending == 0) return 0;
  // Pattern bits fill the word below the pending ones, but wp moves on by the started bytes alone:
  // after 5 pending bits 3 pattern bits count.
  uint32_t word = (w->acc << w->free_bits) | (pattern >> pending);
  bs_store_word(w->wp, word);
  int bytes = (pending + 7) / 8;
  w->wp += bytes;
  w->acc = 0;
  w->free_bits = 32;
  return bytes;
}

namespace {

uint32_t fetch(bit_reader* r) {
  // Reads up to four bytes of the data, zero beyond its end.
  uint32_t v = 0;
  const uint8_t* end = r->start + r->length;
  for (int i = 0; i < 4; ++i) {
    v <<= 8;
    if (r->next < end) v |= *r->next;
    if (r->next <= end) ++r->next;
  }
  return v;
}

}  // namespace

void br_init(bit_reader* r, const uint8_t* data, size_t length) {
  r->start = data;
  r->next = data;
  r->length = data ? length : 0;
  r->pos = 0;
  r->error = 0;
  r->left = int64_t(r->length) * 8;
  r->cur = r->left ? fetch(r) : 0;
  r->nxt = r->left ? fetch(r) : 0;
}

// n must be 1..32. Past the end the result is 1, not 0, so the zero-counting loop in br_get_ue
// ends; callers tell it from data by the error flag.
uint32_t br_show(bit_reader* r, int n) {
  if (r->left < n) {
    r->error = 1;
    return 1;
  }
  uint64_t both = (uint64_t(r->cur) << 32) | r->nxt;
  return uint32_t((both << r->pos) >> (64 - n));
}

void br_skip(bit_reader* r, int n) {
  if (r->error) return;
  r->left -= n;
  if (r->left < 0) {
    r->left = 0;
    r->error = 1;
    return;
  }
  r->pos += n;
  // Keeps pos below 32, so that br_show finds 32 more bits in the two words.
  while (r->pos >= 32) {
    r->pos -= 32;
    r->cur = r->nxt;
    r->nxt = fetch(r);
  }
}

uint32_t br_get(bit_reader* r, int n) {
  uint32_t v = br_show(r, n);
  br_skip(r, n);
  return v;
}

uint32_t br_get_ue(bit_reader* r) {
  int k = 0;
  while (br_get(r, 1) == 0) {
    if (++k > 31) {  // no 32-bit code has that many leading zeros
      r->error = 1;
      return 0xFFFFFFFFu;
    }
  }
  // Zero bits must not be requested from br_show, where the shift would be 64. Example: 00101 has
  // k = 2 and gives 3 + 1 = 4.
  if (k == 0) return 0;
  return (uint32_t(1) << k) - 1 + br_get(r, k);
}

int32_t br_get_se(bit_reader* r) {
  uint32_t k = br_get_ue(r);
  // Codes 1, 2, 3, 4 become 1, -1, 2, -2. The failure value 0xFFFFFFFF wraps to 0, so the error
  // flag must be checked.
  return (k & 1) ? int32_t((k + 1) / 2) : -int32_t(k / 2);
}

void bp_init(bit_patcher* p, uint8_t* bytes) {
  p->bytes = bytes;
  p->byte = 0;
  p->bit = 0;
}

// Writes the low n bits, highest first, setting and clearing single bits, so neighbours in a
// shared byte survive.
void bp_put(bit_patcher* p, uint64_t value, int n) {
  for (int i = n - 1; i >= 0; --i) {
    uint8_t mask = uint8_t(0x80 >> p->bit);
    if ((value >> i) & 1)
      p->bytes[p->byte] |= mask;
    else
      p->bytes[p->byte] &= uint8_t(~mask);
    if (++p->bit == 8) {
      p->bit = 0;
      ++p->byte;
    }
  }
}

void* engine_alloc_aligned(size_t size) { return engine_alloc_aligned_from(nullptr, size); }

void engine_free_aligned(void* block) { engine_free_aligned_from(nullptr, block); }

void* engine_alloc_aligned_from(const avc_allocator* alloc, size_t size) {
  uint8_t* raw;
  if (alloc && alloc->allocate && alloc->release) {
    raw = static_cast<uint8_t*>(alloc->allocate(size + 64));
    if (raw) std::memset(raw, 0, size + 64);
  } else {
    raw = static_cast<uint8_t*>(std::calloc(1, size + 64));
  }
  if (!raw) return nullptr;
  uintptr_t a = reinterpret_cast<uintptr_t>(raw);
  uintptr_t block = (a + 64) & ~uintptr_t(63);  // always moves 1..64 bytes
  uint8_t* b = reinterpret_cast<uint8_t*>(block);
  // The distance moved, 1..64, lets the free function find raw again; an address 16 past a
  // boundary moves 48.
  b[-1] = uint8_t(block - a);
  return b;
}

namespace {
// engine_alloc_pages_from's own blocks start on a 2 MB boundary, after one small page of their
// mapping that holds the mapping's size and, in its last byte, this mark: heap blocks lie 1..64
// bytes into theirs, so the byte before a block tells the two apart. Nothing is written into the
// block itself, so its first touch is the caller's, on whichever thread maps it.
constexpr uint8_t kMappedMark = 0x80;
constexpr size_t kSmallPage = 4096, kHugePage = size_t(2) << 20;
}  // namespace

void* engine_alloc_pages_from(const avc_allocator* alloc, size_t size) {
  if ((alloc && alloc->allocate && alloc->release) || size < kHugePage)
    return engine_alloc_aligned_from(alloc, size);
  const size_t bytes = kSmallPage + ((size + kSmallPage - 1) & ~(kSmallPage - 1));
  // Over-map by 2 MB and give back what lies before the head page and after the block.
  void* m = mmap(nullptr, bytes + kHugePage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (m == MAP_FAILED) return nullptr;
  const uintptr_t at = reinterpret_cast<uintptr_t>(m);
  // First 2 MB boundary that leaves a small page before it for the head.
  const uintptr_t block = (at + kSmallPage + kHugePage - 1) & ~uintptr_t(kHugePage - 1);
  const uintptr_t head = block - kSmallPage, end = head + bytes, map_end = at + bytes + kHugePage;
  if (head > at) munmap(m, head - at);
  if (map_end > end) munmap(reinterpret_cast<void*>(end), map_end - end);
  uint8_t* b = reinterpret_cast<uint8_t*>(block);
#ifdef MADV_HUGEPAGE
  if (const size_t whole = (bytes - kSmallPage) & ~(kHugePage - 1)) madvise(b, whole, MADV_HUGEPAGE);
#endif
  std::memcpy(b - kSmallPage, &bytes, sizeof bytes);
  b[-1] = kMappedMark;
  return b;
}

// The system setting is read once, on the first call. True means that the kernel may use huge
// pages for the block, not that it does.
bool engine_block_on_huge_pages(const void* block) {
  static const bool huge = [] {
    std::FILE* f = std::fopen("/sys/kernel/mm/transparent_hugepage/enabled", "r");
    if (!f) return false;
    char text[128] = {};
    const size_t n = std::fread(text, 1, sizeof text - 1, f);
    std::fclose(f);
    const std::string_view setting(text, n);
    return setting.find("[always]") != setting.npos || setting.find("[madvise]") != setting.npos;
  }();
  return huge && block && static_cast<const uint8_t*>(block)[-1] == kMappedMark;
}

void engine_free_aligned_from(const avc_allocator* alloc, void* block) {
  if (!block) return;
  uint8_t* b = static_cast<uint8_t*>(block);
  if (b[-1] == kMappedMark) {
    size_t bytes;
    std::memcpy(&bytes, b - kSmallPage, sizeof bytes);
    munmap(b - kSmallPage, bytes);
    return;
  }
  if (alloc && alloc->allocate && alloc->release)
    alloc->release(b - b[-1]);
  else
    std::free(b - b[-1]);
}
