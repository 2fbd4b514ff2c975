// Bit writer and reader: Exp-Golomb round trips, alignment and the aligned and page allocators.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "avc_control/bit_io.h"

// Writes a random mix of fixed-length, ue and se codes, then reads them back in the same order.
// The codes have no separators, so one wrong length also upsets the items after it. The fixed seed
// makes a failure repeatable.
TEST(AvcBitIo, ExpGolombRoundTripOnRandomData) {
  std::mt19937 rng(7);
  for (int round = 0; round < 20; ++round) {
    struct Item {
      int kind;  // 0 bits, 1 ue, 2 se
      int n;
      int64_t v;
    };
    std::vector<Item> items;
    bit_writer w{};
    // 65536 bytes are ample: the longest code here takes 61 bits, so 2000 items stay below 16000
    // bytes.
    bs_create(&w, 1 << 16);
    for (int i = 0; i < 2000; ++i) {
      Item it{int(rng() % 3), 0, 0};
      if (it.kind == 0) {
        it.n = 1 + rng() % 32;
        // A shift by 32 is undefined for a 32-bit value, so the full width skips the mask.
        it.v = it.n == 32 ? rng() : rng() & ((1u << it.n) - 1);
        bs_put_bits(it.n, &w, uint32_t(it.v));
      } else if (it.kind == 1) {
        // Mostly short codes of up to 17 bits, with a quarter drawn from nearly the whole 31-bit
        // range, whose codes can be longer than a 32-bit word.
        it.v = (rng() % 4) ? rng() % 300 : rng() % 0x7FFFFFFE;
        bs_put_ue(uint32_t(it.v), &w);
      } else {
        it.v = int32_t(rng() % 200001) - 100000;
        bs_put_se(int32_t(it.v), &w);
      }
      items.push_back(it);
    }
    int64_t bits = bs_bit_count(&w);
    bs_write_trailing_bits(&w, 0);
    size_t bytes = bs_bytes(&w);
    // One stop bit, then rounding up: 13 bits give 2 bytes, while 16 bits give 3 because the stop
    // bit opens a new byte.
    EXPECT_EQ(bytes, size_t((bits + 1 + 7) / 8));
    bit_reader r;
    br_init(&r, w.start, bytes);
    for (const Item& it : items) {
      if (it.kind == 0)
        ASSERT_EQ(br_get(&r, it.n), uint32_t(it.v));
      else if (it.kind == 1)
        ASSERT_EQ(br_get_ue(&r), uint32_t(it.v));
      else
        ASSERT_EQ(br_get_se(&r), int32_t(it.v));
    }
    EXPECT_EQ(br_get(&r, 1), 1u);  // stop bit
    EXPECT_EQ(r.error, 0);
    bs_free(&w);
  }
}

TEST(AvcBitIo, TrailingBitsAndAlignment) {
  uint8_t buf[16] = {};
  bit_writer w{};
  bs_attach(&w, buf);
  // With 0 the stop bit is written even at a byte boundary; with 1, as below, an aligned writer is
  // left alone.
  bs_write_trailing_bits(&w, 0);
  EXPECT_EQ(bs_bytes(&w), 1u);
  EXPECT_EQ(buf[0], 0x80);
  bs_write_trailing_bits(&w, 1);  // aligned: nothing new
  EXPECT_EQ(bs_bytes(&w), 1u);
  bs_put_bits(5, &w, 0x15);
  // Five bits 10101 are filled with three ones to 0xAF. The result is 1 when bits were added and 0
  // when the writer was already aligned.
  EXPECT_EQ(bs_align_fill(&w, 0xFFFFFFFF), 1);
  EXPECT_EQ(buf[1], (0x15 << 3) | 0x7);
  EXPECT_EQ(bs_align_fill(&w, 0), 0);
  bs_put_bits(3, &w, 1);
  bs_write_trailing_bits(&w, 1);
  EXPECT_EQ(buf[2], 0x30);  // 001 then 1 then zeros
  EXPECT_EQ(bs_bytes(&w), 3u);
}

TEST(AvcBitIo, ReaderEdges) {
  // The bits begin 010 011 00100, the ue codes of 1, 2 and 3; the last one crosses the byte
  // boundary.
  const uint8_t data[8] = {0x4C, 0x80, 0, 0, 0, 0, 0, 0};
  bit_reader r;
  br_init(&r, data, sizeof data);
  EXPECT_EQ(br_get_ue(&r), 1u);
  EXPECT_EQ(br_get_ue(&r), 2u);
  EXPECT_EQ(br_get_ue(&r), 3u);
  const uint8_t two[2] = {0xAB, 0xCD};
  br_init(&r, two, 2);
  EXPECT_EQ(br_get(&r, 16), 0xABCDu);
  EXPECT_EQ(r.error, 0);
  // Reading up to the last bit is no error; only the read beyond it sets the flag. The 1 it yields
  // ends an Exp-Golomb zero prefix at once.
  EXPECT_EQ(br_get(&r, 1), 1u);
  EXPECT_EQ(r.error, 1);
  br_init(&r, nullptr, 0);
  EXPECT_EQ(br_get_ue(&r), 0u);  // the first read past the end yields a 1 bit
  EXPECT_EQ(r.error, 1);
}

TEST(AvcBitIo, PatcherAndAllocator) {
  uint8_t bytes[3] = {0xFF, 0x00, 0xFF};
  bit_patcher p;
  bp_init(&p, bytes);
  bp_put(&p, 0, 4);
  // Patching replaces bits in place, across bytes: four zeros and then 0001 1111 give 0x01 and
  // 0xF0, and the third byte is untouched.
  bp_put(&p, 0x1F, 8);
  EXPECT_EQ(bytes[0], 0x01);
  EXPECT_EQ(bytes[1], 0xF0);
  EXPECT_EQ(bytes[2], 0xFF);
  for (size_t size : {size_t(1), size_t(64), size_t(1000), size_t(1) << 20}) {
    uint8_t* b = static_cast<uint8_t*>(engine_alloc_aligned(size));
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(b) % 64, 0u);
    // The byte before the block belongs to the allocator and holds a value from 1 to 64, so
    // callers must not write in front of a block.
    EXPECT_GE(b[-1], 1);
    EXPECT_LE(b[-1], 64);
    for (size_t i = 0; i < size; ++i) ASSERT_EQ(b[i], 0);
    engine_free_aligned(b);
  }
  engine_free_aligned(nullptr);
}

namespace {
// The live counts fall on free and show leaks; the call counts only grow and show which heap
// served a request. They are shared by the tests below.
int g_a_live = 0, g_b_live = 0, g_a_calls = 0, g_b_calls = 0;
void* alloc_a(size_t n) {
  ++g_a_live;
  ++g_a_calls;
  return std::malloc(n);
}
void free_a(void* p) {
  --g_a_live;
  std::free(p);
}
void* alloc_b(size_t n) {
  ++g_b_live;
  ++g_b_calls;
  return std::malloc(n);
}
void free_b(void* p) {
  --g_b_live;
  std::free(p);
}
}  // namespace

TEST(AvcBitIo, EachInstanceKeepsItsOwnHeap) {
  const avc_allocator a{alloc_a, free_a}, b{alloc_b, free_b};
  std::vector<std::pair<const avc_allocator*, void*>> blocks;
  for (int i = 0; i < 10; ++i) {
    // Indices 0, 3, 6 and 9 go to b, the other six to a.
    const avc_allocator* which = i % 3 ? &a : &b;
    void* p = engine_alloc_aligned_from(which, 100 + i);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 64, 0u);
    blocks.push_back({which, p});
  }
  bit_writer w{};
  bs_create_from(&w, 256, &b);
  // Six blocks from a; four blocks and the bit writer's buffer from b. These are absolute counts,
  // so this test must run before others that use the counters.
  EXPECT_EQ(g_a_calls, 6);
  EXPECT_EQ(g_b_calls, 5);
  // Blocks return to the heap they came from, in any order and whatever was created last.
  for (auto it = blocks.rbegin(); it != blocks.rend(); ++it) engine_free_aligned_from(it->first, it->second);
  bs_free(&w);
  EXPECT_EQ(g_a_live, 0);
  EXPECT_EQ(g_b_live, 0);
  // A half-given pair falls back to the runtime heap for both directions.
  const avc_allocator half{alloc_a, nullptr};
  void* p = engine_alloc_aligned_from(&half, 32);
  engine_free_aligned_from(&half, p);
  // Still 6: alloc_a was not called although the pair names it.
  EXPECT_EQ(g_a_calls, 6);
}

TEST(AvcBitIo, ReaderStaysInsideItsData) {
  std::mt19937 rng(5);
  for (int round = 0; round < 5000; ++round) {
    const size_t n = rng() % 24;
    // Exactly n bytes on the heap, so a read past them is caught.
    std::unique_ptr<uint8_t[]> data(n ? new uint8_t[n] : nullptr);
    // At least two thirds of the bytes are zero on average, which makes long Exp-Golomb prefixes
    // that run into the end of the data.
    for (size_t i = 0; i < n; ++i) data[i] = uint8_t((rng() % 3) ? 0 : rng());
    bit_reader r;
    br_init(&r, data.get(), n);
    int64_t consumed = 0;
    for (int k = 0; k < 40 && !r.error; ++k) {
      switch (rng() % 3) {
        case 0: {
          int bits = 1 + int(rng() % 32);
          br_get(&r, bits);
          // Only fixed-length reads are counted, so this is a lower bound of the bits used, and it
          // must still fit in the data.
          if (!r.error) consumed += bits;
          break;
        }
        case 1:
          br_get_ue(&r);
          break;
        default:
          br_get_se(&r);
          break;
      }
    }
    ASSERT_LE(consumed, int64_t(n) * 8);
    ASSERT_GE(r.left, 0);
  }
}

TEST(AvcBitIo, PageBlocksStartOnHugePagesComeZeroedAndGoBack) {
  constexpr uintptr_t huge = uintptr_t(2) << 20;
  // Sizes on both sides of the 2 MiB threshold, exactly on it, and one that is not a multiple of
  // it.
  for (size_t size : {size_t(1000), huge - 1, size_t(huge), 5 * huge + 123}) {
    SCOPED_TRACE(size);
    uint8_t* b = static_cast<uint8_t*>(engine_alloc_pages_from(nullptr, size));
    ASSERT_NE(b, nullptr);
    // Below 2 MiB only the usual 64-byte alignment is promised; from 2 MiB up the block starts on
    // a 2 MiB boundary.
    EXPECT_EQ(reinterpret_cast<uintptr_t>(b) % (size < huge ? 64 : huge), 0u);
    for (size_t i = 0; i < size; ++i) ASSERT_EQ(b[i], 0) << i;
    std::memset(b, 0xA5, size);  // the whole block is there to write
    engine_free_aligned_from(nullptr, b);
  }
  // With a caller's heap every block comes from it, whatever its size.
  const int before = g_a_calls;
  const avc_allocator a{alloc_a, free_a};
  void* p = engine_alloc_pages_from(&a, 3 * huge);
  ASSERT_NE(p, nullptr);
  // Compared with the earlier count, because the test above has already raised it.
  EXPECT_EQ(g_a_calls, before + 1);
  engine_free_aligned_from(&a, p);
  EXPECT_EQ(g_a_live, 0);
}
