// Decoded picture buffer: reference marking with the sliding window over frames and fields, the
// default order of field lists, the field-padded copies made only when a picture reads them, and
// a heap that runs dry.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "engine_internal.h"

using namespace avc;

namespace {

// A heap that counts its blocks and refuses every allocation once `allowed` is used up.
struct counting_heap {
  static inline int live = 0, made = 0, allowed = 1 << 30;
  static void* allocate(size_t n) {
    if (made >= allowed) return nullptr;
    ++made;
    ++live;
    return std::malloc(n);
  }
  static void release(void* p) {
    --live;
    std::free(p);
  }
  static void reset(int allow = 1 << 30) {
    made = 0;
    allowed = allow;
  }
};
const avc_allocator heap{counting_heap::allocate, counting_heap::release};

struct avc_decoded_picture_buffer : testing::Test {
  avc_engine_settings s{};
  avc_geometry_set geo{};
  avc_dpb d;

  void SetUp() override { counting_heap::reset(); }
  void TearDown() override {
    dpb_destroy(&d, &heap);
    EXPECT_EQ(counting_heap::live, 0) << "blocks left behind";
  }
  // A 64 x 64 picture, 8-bit 4:2:0, with the given coding of interlace and reference count.
  int create(int interlace_mode, int refs, int in_flight = 1) {
    s.ChromaFormat = 1;
    s.BitDepthLuma = s.BitDepthChroma = 8;
    s.InterlaceMode = interlace_mode;
    s.NumRefFrames = refs;
    const avc_frame_geometry g{64, 64, {0, 0}, 0};
    engine_geometry_derive(&s, &g, &geo);
    return dpb_create(&d, &s, geo, &heap, in_flight);
  }
  // A 1080p session with motion search and four pictures in flight, on the runtime heap (where
  // planes and record arrays of over 2 MB take pages of their own); freed by the test.
  int create_1080p(int refs) {
    s.ChromaFormat = 1;
    s.BitDepthLuma = s.BitDepthChroma = 8;
    s.NumRefFrames = refs;
    s.EnableME = 1;
    s.SubPelMode = 3;
    s.NumThreads = 8;
    const avc_frame_geometry g{1920, 1088, {0, 0}, 0};
    engine_geometry_derive(&s, &g, &geo);
    return dpb_create(&d, &s, geo, nullptr, 4);
  }
  void destroy_runtime_heap() {
    dpb_destroy(&d, nullptr);
    d = avc_dpb{};
  }
  // Codes a frame (type 1 P, 2 B) with the given number and order count, marked as coded.
  avc_frame_store* frame(int type, int frame_num, int poc, bool reference) {
    const int flags = pic_frame | (reference ? pic_reference : 0);
    avc_frame_store* st = dpb_get_store(&d, flags);
    EXPECT_NE(st, nullptr);
    if (!st) return nullptr;
    avc_picture_entry e;
    e.type = type;
    e.flags = flags;
    e.frame_num = frame_num;
    e.poc = poc;
    dpb_prepare_picture(&d, st, &e, &s);
    dpb_mark_reference(&d, st, 64, 64);
    return st;
  }
  std::vector<avc_frame_store*> list(int l) const { return {d.list[l], d.list[l] + d.count[l]}; }
};

TEST_F(avc_decoded_picture_buffer, sliding_window_keeps_the_latest_frames_in_descending_order) {
  ASSERT_EQ(create(0, 2), 0);
  avc_frame_store* f0 = frame(0, 0, 0, true);
  avc_frame_store* f1 = frame(1, 1, 2, true);
  avc_frame_store* b = frame(2, 2, 3, false);
  ASSERT_TRUE(f0 && f1 && b);
  EXPECT_FALSE(b->flags & 0x80) << "a non-reference picture is never marked";
  EXPECT_EQ(d.ref_frames, 2);
  avc_frame_store* f2 = frame(1, 2, 6, true);
  ASSERT_NE(f2, nullptr);
  EXPECT_EQ(d.ref_frames, 2);
  EXPECT_FALSE(f0->flags & 0x80) << "the oldest frame leaves the window";
  EXPECT_EQ(d.most_recent, f2);
  // A P picture lists the references by descending order count; a B picture the earlier ones
  // nearest first in list 0, the later ones first in list 1.
  avc_frame_store* cur = dpb_get_store(&d, pic_frame);
  ASSERT_NE(cur, nullptr);
  avc_picture_entry e;
  e.type = 1;
  e.poc = 8;
  dpb_prepare_picture(&d, cur, &e, &s);
  EXPECT_EQ(list(0), (std::vector<avc_frame_store*>{f2, f1}));
  e.type = 2;
  e.poc = 4;
  dpb_prepare_picture(&d, cur, &e, &s);
  EXPECT_EQ(list(0), (std::vector<avc_frame_store*>{f1}));
  EXPECT_EQ(list(1), (std::vector<avc_frame_store*>{f2, f1}));
  cur->flags &= ~0x40;
  // An IDR picture empties the buffer.
  avc_frame_store* idr = dpb_get_store(&d, pic_frame | pic_reference | pic_idr);
  ASSERT_NE(idr, nullptr);
  EXPECT_EQ(d.ref_frames, 0);
  EXPECT_FALSE((f1->flags | f2->flags) & 0x80);
}

TEST_F(avc_decoded_picture_buffer, field_window_and_list_of_a_second_field) {
  ASSERT_EQ(create(1, 2), 0);  // four reference fields
  auto code_field = [&](avc_frame_store* st, int frame_num, int parity) {
    avc_picture_entry e;
    e.type = 1;
    e.flags = parity | pic_reference;
    e.frame_num = frame_num;
    dpb_prepare_field(&d, st, &e, parity);
    dpb_mark_field(&d, st, parity);
  };
  avc_frame_store* a = dpb_get_store(&d, pic_reference);
  ASSERT_NE(a, nullptr);
  code_field(a, 0, pic_top);
  code_field(a, 0, pic_bottom);
  dpb_mark_reference(&d, a, 64, 64);
  avc_frame_store* b = dpb_get_store(&d, pic_reference);
  ASSERT_NE(b, nullptr);
  code_field(b, 1, pic_top);
  // The second field of b lists its own first field among a's, same parity first, alternating:
  // a's bottom field, b's top field, a's top field.
  avc_picture_entry e;
  e.type = 1;
  e.frame_num = 1;
  dpb_prepare_field(&d, b, &e, pic_bottom);
  ASSERT_EQ(d.count[0], 3);
  EXPECT_EQ(list(0), (std::vector<avc_frame_store*>{a, b, a}));
  EXPECT_EQ(d.list_parity[0][0], pic_bottom);
  EXPECT_EQ(d.list_parity[0][1], pic_top);
  EXPECT_EQ(d.list_parity[0][2], pic_top);
  dpb_mark_field(&d, b, pic_bottom);
  dpb_mark_reference(&d, b, 64, 64);
  EXPECT_EQ(d.ref_pictures, 4);
  // A fifth field: the oldest frame leaves with both its fields.
  avc_frame_store* c = dpb_get_store(&d, pic_reference);
  ASSERT_NE(c, nullptr);
  code_field(c, 2, pic_top);
  EXPECT_EQ(a->field_marks, 0);
  EXPECT_FALSE(a->flags & 0x80);
  EXPECT_EQ(b->field_marks, pic_top | pic_bottom);
  EXPECT_EQ(c->field_marks, pic_top);
  EXPECT_EQ(d.ref_pictures, 3);
  EXPECT_EQ(d.ref_frames, 2);
}

TEST_F(avc_decoded_picture_buffer, field_copies_are_made_only_when_read_and_repeat_each_fields_rows) {
  ASSERT_EQ(create(2, 2), 0);
  // The stores take their planes only: three blocks each, as a progressive buffer's.
  EXPECT_EQ(counting_heap::live, 3 * int(d.stores.size()));
  for (const auto& st : d.stores) EXPECT_EQ(st->field_copy.alloc[0], nullptr);
  avc_frame_store* f = dpb_get_store(&d, pic_frame | pic_reference);
  ASSERT_NE(f, nullptr);
  plane_set& p = f->planes;
  const int S = p.stride[0];
  for (int y = 0; y < p.height[0]; ++y)
    for (int x = 0; x < p.width[0]; ++x) p.origin[0][y * S + x] = uint8_t(y & 1 ? 200 : 20);
  avc_picture_entry e;
  e.type = 0;
  e.flags = pic_frame | pic_reference;
  dpb_prepare_picture(&d, f, &e, &s);
  dpb_mark_reference(&d, f, 64, 64);
  EXPECT_EQ(f->field_copy.alloc[0], nullptr) << "marking makes no copy";
  // Frame pairs read the store with frame borders, field pairs the copy.
  dpb_pad_store(f, 1);
  const plane_set* c = dpb_field_copy(&d, f);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(counting_heap::live, 3 * int(d.stores.size()) + 3);
  // Above the picture each field repeats its own first row; the frame borders repeat row 0.
  for (int r = 1; r <= p.border[0]; ++r) {
    EXPECT_EQ(c->origin[0][-2 * r * S + 5], 20) << r;
    EXPECT_EQ(c->origin[0][S - 2 * r * S + 5], 200) << r;
  }
  EXPECT_EQ(c->origin[0][-S - 3], 200) << "the bottom field's left border";
  EXPECT_EQ(p.origin[0][-S + 5], 20);
  EXPECT_EQ(p.origin[0][-2 * S + 5], 20);
  // Asked again, the same copy without copying.
  p.origin[0][0] = 99;
  EXPECT_EQ(dpb_field_copy(&d, f), c);
  EXPECT_EQ(c->origin[0][0], 20);
  // The store coded again keeps the copy's memory and copies anew when asked.
  uint8_t* memory = f->field_copy.alloc[0];
  for (const auto& st : d.stores)
    if (st.get() != f) st->flags |= 0x40;  // every other store busy
  f->flags &= ~0x80;
  ASSERT_EQ(dpb_get_store(&d, pic_frame | pic_reference), f);
  EXPECT_EQ(f->field_copy_ready, 0);
  c = dpb_field_copy(&d, f);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(f->field_copy.alloc[0], memory);
  EXPECT_EQ(c->origin[0][0], 99);
}

TEST_F(avc_decoded_picture_buffer, half_sample_planes_pass_from_pictures_no_one_reads_to_references) {
  s.EnableME = 1;
  s.SubPelMode = 3;
  ASSERT_EQ(create(0, 2, 4), 0);
  // Two references and the next one get planes up front; the stores of the pictures in flight
  // take them when they hold references.
  ASSERT_EQ(d.stores.size(), 8u);
  int with_planes = 0;
  for (const auto& st : d.stores) with_planes += st->halfpel != nullptr;
  EXPECT_EQ(with_planes, 3);
  avc_frame_store* i0 = frame(0, 0, 0, true);
  avc_frame_store* p1 = frame(1, 1, 6, true);
  ASSERT_TRUE(i0 && p1);
  EXPECT_NE(i0->halfpel, nullptr);
  // A non-reference B picture takes the next store with planes and leaves them to the spares.
  avc_frame_store* b = dpb_get_store(&d, pic_frame);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->halfpel, nullptr);
  ASSERT_EQ(d.spares->planes.size(), 1u);
  const uint8_t* spare = d.spares->planes[0].get();
  b->flags &= ~0x40;
  // The next reference takes them back instead of new memory, as does a store that had none.
  avc_frame_store* p2 = dpb_get_store(&d, pic_frame | pic_reference);
  ASSERT_TRUE(p2 && halfpel_alloc(p2));
  EXPECT_EQ(p2->halfpel.get(), spare);
  EXPECT_TRUE(d.spares->planes.empty());
  p2->flags |= 0x40;
  avc_frame_store* p3 = dpb_get_store(&d, pic_frame | pic_reference);
  ASSERT_TRUE(p3 && p3 != p2 && halfpel_alloc(p3));
  EXPECT_NE(p3->halfpel, nullptr);
  EXPECT_EQ(p3->halfpel_bytes, p2->halfpel_bytes);
}

TEST_F(avc_decoded_picture_buffer, a_large_pictures_stores_lie_on_huge_page_boundaries_and_come_zeroed) {
  // 1080p on the runtime heap: luma planes and record arrays are over 2 MB each.
  ASSERT_EQ(create_1080p(2), 0);
  const size_t mbs = size_t(geo.mbs.width) * size_t(geo.mbs.height);
  ASSERT_GE(mbs * sizeof(avc_mb_info), size_t(2) << 20);
  for (const auto& st : d.stores) {
    EXPECT_EQ(reinterpret_cast<uintptr_t>(st->planes.alloc[0]) % (uintptr_t(2) << 20), 0u);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(st->mbs.data()) % (uintptr_t(2) << 20), 0u);
    ASSERT_EQ(st->mbs.size(), mbs);
    // Every record zero but its address: nothing was left over from other memory.
    for (size_t a = 0; a < mbs; a += 97) {
      avc_mb_info want{};
      want.mb_addr = int32_t(a);
      ASSERT_EQ(std::memcmp(&st->mbs[a], &want, sizeof want), 0) << a;
    }
    const size_t luma = size_t(geo.luma.alloc_size);
    for (size_t i = 0; i < luma; i += 4093) ASSERT_EQ(st->planes.alloc[0][i], 0) << i;
    if (st->halfpel) {
      EXPECT_EQ(reinterpret_cast<uintptr_t>(st->halfpel.get()) % (uintptr_t(2) << 20), 0u);
      for (size_t i = 0; i < st->halfpel_bytes; i += 4093) ASSERT_EQ(st->halfpel[i], 0) << i;
    }
  }
  destroy_runtime_heap();
}

// Pages of [p, p + bytes) that are resident.
size_t resident_pages(const void* p, size_t bytes) {
  const uintptr_t page = uintptr_t(sysconf(_SC_PAGESIZE));
  const uintptr_t a = reinterpret_cast<uintptr_t>(p) & ~(page - 1);
  const uintptr_t b = reinterpret_cast<uintptr_t>(p) + bytes;
  std::vector<unsigned char> v((b - a + page - 1) / page);
  if (mincore(reinterpret_cast<void*>(a), b - a, v.data()) != 0) return SIZE_MAX;
  size_t n = 0;
  for (unsigned char c : v) n += c & 1;
  return n;
}

TEST_F(avc_decoded_picture_buffer, huge_page_planes_wait_for_their_first_writer_small_ones_are_mapped) {
  // A session with pictures in flight keeps stores that only non-reference pictures use: their
  // borders and half-sample planes would stay resident, never written, if mapped ahead.
  ASSERT_EQ(create_1080p(3), 0);
  const size_t luma = size_t(geo.luma.alloc_size), chroma = size_t(geo.chroma.alloc_size);
  const size_t page = size_t(sysconf(_SC_PAGESIZE));
  if (!engine_block_on_huge_pages(d.stores[0]->planes.alloc[0])) {
    destroy_runtime_heap();
    GTEST_SKIP() << "the system gives no transparent huge pages";
  }
  // Mapping ahead needs MADV_POPULATE_WRITE (Linux 5.14); without it small pages map on touch.
  void* probe = mmap(nullptr, page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(probe, MAP_FAILED);
  const bool maps_ahead = map_pages(probe, page);
  munmap(probe, page);
  int with_halfpel = 0;
  for (const auto& st : d.stores) {
    EXPECT_EQ(resident_pages(st->planes.alloc[0], luma), 0u);
    if (st->halfpel) {
      ++with_halfpel;
      EXPECT_TRUE(engine_block_on_huge_pages(st->halfpel.get()));
      EXPECT_EQ(resident_pages(st->halfpel.get(), st->halfpel_bytes), 0u);
    }
    // Chroma planes below 2 MB keep small pages, mapped ahead; the records are written (their
    // addresses) as the store is made.
    for (int c = 1; c < 3; ++c) {
      ASSERT_FALSE(engine_block_on_huge_pages(st->planes.alloc[c]));
      if (maps_ahead) {
        EXPECT_GE(resident_pages(st->planes.alloc[c], chroma), chroma / page) << c;
      }
    }
    EXPECT_GE(resident_pages(st->mbs.data(), st->mbs.size() * sizeof(avc_mb_info)),
              st->mbs.size() * sizeof(avc_mb_info) / page);
  }
  EXPECT_EQ(with_halfpel, s.NumRefFrames + 1);
  // The first writer maps what it writes, and only that.
  uint8_t* row = d.stores[0]->planes.alloc[0];
  std::memset(row, 1, 4096);
  EXPECT_GT(resident_pages(row, luma), 0u);
  EXPECT_LT(resident_pages(row, luma), luma / page);
  destroy_runtime_heap();
}

TEST_F(avc_decoded_picture_buffer, a_copy_without_memory_is_reported_and_made_once_memory_returns) {
  // Enough blocks for the stores (two references and the picture being coded), none for a copy.
  counting_heap::reset(3 * 3);
  ASSERT_EQ(create(2, 2), 0);
  ASSERT_EQ(d.stores.size(), 3u);
  avc_frame_store* f = dpb_get_store(&d, pic_frame | pic_reference);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(dpb_field_copy(&d, f), nullptr);
  EXPECT_EQ(f->field_copy.alloc[0], nullptr);
  EXPECT_EQ(f->field_copy_ready, 0);
  EXPECT_EQ(counting_heap::live, 9) << "a partial copy is given back";
  counting_heap::reset();
  EXPECT_NE(dpb_field_copy(&d, f), nullptr);
  EXPECT_EQ(f->field_copy_ready, 1);
}

TEST_F(avc_decoded_picture_buffer, creation_without_memory_fails_and_leaves_nothing_behind) {
  for (int allow : {0, 1, 4, 8}) {
    SCOPED_TRACE(allow);
    counting_heap::reset(allow);
    EXPECT_LT(create(2, 2), 0);
    dpb_destroy(&d, &heap);
    EXPECT_EQ(counting_heap::live, 0);
    d = avc_dpb{};
  }
  counting_heap::reset();
}

}  // namespace
