// The memory stream: reading, writing, seeking, sizing, statistics, clones and its memory block.
#include "com/com.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

// Tests an in-memory COM stream through its IStream interface. The helpers li and uli wrap plain
// numbers in the 64-bit unions that the calls take, while position and size_of query the stream
// without moving it. MemoryStreamTest gives each of its tests a new empty stream and checks at the
// end that no reference is left over. The MemoryStreamBlock tests create their own streams,
// because they choose the memory handle or write in bulk.
LARGE_INTEGER li(LONGLONG v) {
  LARGE_INTEGER r;
  r.QuadPart = v;
  return r;
}
ULARGE_INTEGER uli(ULONGLONG v) {
  ULARGE_INTEGER r;
  r.QuadPart = v;
  return r;
}

// Seeking by zero from the current place reports the position and leaves it unchanged, so tests
// can call this between reads and writes.
ULONGLONG position(IStream* s) {
  ULARGE_INTEGER p;
  EXPECT_EQ(s->Seek(li(0), STREAM_SEEK_CUR, &p), S_OK);
  return p.QuadPart;
}

// STATFLAG_NONAME keeps Stat from returning an allocated name, which would have to be freed here.
ULONGLONG size_of(IStream* s) {
  STATSTG st;
  EXPECT_EQ(s->Stat(&st, STATFLAG_NONAME), S_OK);
  return st.cbSize.QuadPart;
}

// The null handle makes the stream allocate its own block, and TRUE frees that block with the last
// reference. A test must give back any extra reference it takes on s_, since TearDown expects
// Release to return 0. A test that releases s_ itself must set it to null.
class MemoryStreamTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(CreateStreamOnHGlobal(nullptr, TRUE, &s_), S_OK); }
  void TearDown() override {
    if (s_) {
      EXPECT_EQ(s_->Release(), 0u);
    }
  }
  IStream* s_ = nullptr;
};

// After six bytes are written the position is 6, so a read there returns nothing. From position 2
// a request for 16 bytes yields the remaining 4. A short or empty read is a success, so callers
// have to look at the count.
TEST_F(MemoryStreamTest, WriteThenReadBackWithShortReadAtEnd) {
  ULONG n = 0;
  EXPECT_EQ(s_->Write("abcdef", 6, &n), S_OK);
  EXPECT_EQ(n, 6u);
  EXPECT_EQ(position(s_), 6u);
  EXPECT_EQ(size_of(s_), 6u);
  char buf[16] = {};
  EXPECT_EQ(s_->Read(buf, 4, &n), S_OK);  // at the end: nothing, still S_OK
  EXPECT_EQ(n, 0u);
  ASSERT_EQ(s_->Seek(li(2), STREAM_SEEK_SET, nullptr), S_OK);
  EXPECT_EQ(s_->Read(buf, 16, &n), S_OK);
  EXPECT_EQ(n, 4u);
  EXPECT_EQ(std::string(buf, 4), "cdef");
  EXPECT_EQ(s_->Read(nullptr, 1, &n), STG_E_INVALIDPOINTER);
  EXPECT_EQ(s_->Write(nullptr, 1, &n), STG_E_INVALIDPOINTER);
  EXPECT_EQ(s_->Read(buf, 1, nullptr), S_OK);  // counts are optional
}

TEST_F(MemoryStreamTest, OverwriteInsideAndExtendAcrossEnd) {
  s_->Write("0123456789", 10, nullptr);
  // Three back from the end of ten bytes is position 7. Five bytes written there replace "789" and
  // add two more, which makes the size 12.
  s_->Seek(li(-3), STREAM_SEEK_END, nullptr);
  s_->Write("ABCDE", 5, nullptr);
  EXPECT_EQ(size_of(s_), 12u);
  s_->Seek(li(0), STREAM_SEEK_SET, nullptr);
  char buf[12];
  ULONG n;
  s_->Read(buf, 12, &n);
  EXPECT_EQ(std::string(buf, n), "0123456ABCDE");
}

TEST_F(MemoryStreamTest, SeekOriginsLimitsAndGapFilledWithZeros) {
  s_->Write("xyz", 3, nullptr);
  ULARGE_INTEGER p;
  EXPECT_EQ(s_->Seek(li(1), STREAM_SEEK_SET, &p), S_OK);
  EXPECT_EQ(p.QuadPart, 1u);
  EXPECT_EQ(s_->Seek(li(1), STREAM_SEEK_CUR, &p), S_OK);
  EXPECT_EQ(p.QuadPart, 2u);
  EXPECT_EQ(s_->Seek(li(-1), STREAM_SEEK_END, &p), S_OK);
  EXPECT_EQ(p.QuadPart, 2u);
  // Before the start, a bad origin and beyond 32 bits are refused and leave the position.
  EXPECT_EQ(s_->Seek(li(-4), STREAM_SEEK_END, &p), STG_E_INVALIDFUNCTION);
  EXPECT_EQ(s_->Seek(li(0), 3, &p), STG_E_INVALIDFUNCTION);
  EXPECT_EQ(s_->Seek(li(0x100000000LL), STREAM_SEEK_SET, &p), STG_E_INVALIDFUNCTION);
  EXPECT_EQ(position(s_), 2u);
  // Past the end is allowed; the size grows only when written there.
  EXPECT_EQ(s_->Seek(li(10), STREAM_SEEK_SET, nullptr), S_OK);
  EXPECT_EQ(size_of(s_), 3u);
  char c;
  // Starting at 1 shows that the empty read really stores 0 in the count.
  ULONG n = 1;
  EXPECT_EQ(s_->Read(&c, 1, &n), S_OK);
  EXPECT_EQ(n, 0u);
  // The write lands at position 10, so the size becomes 11 and the seven bytes from 3 to 9 must
  // read as zero.
  s_->Write("!", 1, nullptr);
  EXPECT_EQ(size_of(s_), 11u);
  char buf[11];
  s_->Seek(li(0), STREAM_SEEK_SET, nullptr);
  s_->Read(buf, 11, &n);
  EXPECT_EQ(std::memcmp(buf, "xyz\0\0\0\0\0\0\0!", 11), 0);
}

TEST_F(MemoryStreamTest, SetSizeTruncatesAndGrowsKeepingPosition) {
  s_->Write("abcdef", 6, nullptr);
  EXPECT_EQ(s_->SetSize(uli(2)), S_OK);
  EXPECT_EQ(size_of(s_), 2u);
  // Truncating to 2 leaves the position at 6, beyond the new end.
  EXPECT_EQ(position(s_), 6u);
  EXPECT_EQ(s_->SetSize(uli(5)), S_OK);
  s_->Seek(li(0), STREAM_SEEK_SET, nullptr);
  char buf[5];
  ULONG n;
  s_->Read(buf, 5, &n);
  EXPECT_EQ(n, 5u);
  EXPECT_EQ(std::memcmp(buf, "ab\0\0\0", 5), 0);  // regrown bytes are zero, not the old ones
  EXPECT_EQ(s_->SetSize(uli(0x100000000ULL)), STG_E_INVALIDFUNCTION);
  EXPECT_EQ(s_->SetSize(uli(0)), S_OK);
  EXPECT_EQ(size_of(s_), 0u);
}

TEST_F(MemoryStreamTest, StatReportsSizeTypeAndNoName) {
  s_->Write("1234", 4, nullptr);
  STATSTG st;
  // Filling the structure with a nonzero pattern means that a field Stat forgets to set can't pass
  // as zero or null.
  std::memset(&st, 0xCC, sizeof st);
  EXPECT_EQ(s_->Stat(&st, STATFLAG_DEFAULT), S_OK);
  EXPECT_EQ(st.type, static_cast<DWORD>(STGTY_STREAM));
  EXPECT_EQ(st.cbSize.QuadPart, 4u);
  EXPECT_EQ(st.pwcsName, nullptr);
  EXPECT_EQ(s_->Stat(nullptr, STATFLAG_DEFAULT), STG_E_INVALIDPOINTER);
  EXPECT_NE(s_->Stat(&st, 0x80), S_OK);

  IStream* named = nullptr;
  ASSERT_EQ(com::create_memory_stream(u"SaveToRegistry", &named), S_OK);
  EXPECT_EQ(named->Stat(&st, STATFLAG_DEFAULT), S_OK);
  ASSERT_NE(st.pwcsName, nullptr);
  EXPECT_EQ(std::u16string(st.pwcsName), u"SaveToRegistry");
  // The name is a separate allocation that belongs to the caller of Stat.
  CoTaskMemFree(st.pwcsName);
  // The pointer in st still holds the freed name, so Stat has to overwrite it with null even when
  // no name is wanted.
  EXPECT_EQ(named->Stat(&st, STATFLAG_NONAME), S_OK);
  EXPECT_EQ(st.pwcsName, nullptr);
  named->Release();
}

TEST_F(MemoryStreamTest, CloneSharesDataWithOwnPosition) {
  s_->Write("hello", 5, nullptr);
  s_->Seek(li(1), STREAM_SEEK_SET, nullptr);
  IStream* c = nullptr;
  ASSERT_EQ(s_->Clone(&c), S_OK);
  EXPECT_EQ(position(c), 1u);  // starts where the original was
  c->Seek(li(0), STREAM_SEEK_END, nullptr);
  c->Write(" world", 6, nullptr);
  EXPECT_EQ(size_of(s_), 11u);  // the original sees the clone's writes
  EXPECT_EQ(position(s_), 1u);
  char buf[4];
  ULONG n;
  s_->Read(buf, 4, &n);
  EXPECT_EQ(std::string(buf, n), "ello");
  // The block outlives the original while the clone holds it.
  s_->Release();
  // Tells TearDown that the fixture's reference is already gone.
  s_ = nullptr;
  c->Seek(li(6), STREAM_SEEK_SET, nullptr);
  char w[5];
  c->Read(w, 5, &n);
  EXPECT_EQ(std::string(w, n), "world");
  EXPECT_EQ(c->Release(), 0u);
}

TEST_F(MemoryStreamTest, CopyToMovesBytesAndCounts) {
  s_->Write("0123456789", 10, nullptr);
  s_->Seek(li(3), STREAM_SEEK_SET, nullptr);
  IStream* dst = nullptr;
  ASSERT_EQ(CreateStreamOnHGlobal(nullptr, TRUE, &dst), S_OK);
  ULARGE_INTEGER r, w;
  // The limit of 100 exceeds what is left: from position 3 of 10 bytes, 7 are copied, and both
  // counters report that number.
  EXPECT_EQ(s_->CopyTo(dst, uli(100), &r, &w), S_OK);
  EXPECT_EQ(r.QuadPart, 7u);
  EXPECT_EQ(w.QuadPart, 7u);
  EXPECT_EQ(position(s_), 10u);
  EXPECT_EQ(size_of(dst), 7u);
  EXPECT_EQ(s_->CopyTo(nullptr, uli(1), &r, &w), STG_E_INVALIDPOINTER);
  dst->Release();
}

TEST_F(MemoryStreamTest, InterfacesAndUnsupportedCalls) {
  ISequentialStream* seq = nullptr;
  EXPECT_EQ(s_->QueryInterface(IID_ISequentialStream, reinterpret_cast<void**>(&seq)), S_OK);
  seq->Release();
  IUnknown* unk = nullptr;
  EXPECT_EQ(s_->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&unk)), S_OK);
  unk->Release();
  // A nonnull start value proves that a refused QueryInterface clears the output pointer.
  void* p = reinterpret_cast<void*>(1);
  EXPECT_EQ(s_->QueryInterface(IID_IPersist, &p), E_NOINTERFACE);
  EXPECT_EQ(p, nullptr);
  EXPECT_EQ(s_->LockRegion(uli(0), uli(1), LOCK_WRITE), STG_E_INVALIDFUNCTION);
  EXPECT_EQ(s_->Commit(STGC_DEFAULT), S_OK);
}

TEST(MemoryStreamBlock, StartsWithCallersBlockAndReportsExactSize) {
  HGLOBAL h = GlobalAlloc(GMEM_MOVEABLE, 4);
  std::memcpy(GlobalLock(h), "data", 4);
  GlobalUnlock(h);
  IStream* s = nullptr;
  ASSERT_EQ(CreateStreamOnHGlobal(h, FALSE, &s), S_OK);
  EXPECT_EQ(size_of(s), 4u);
  char buf[4];
  ULONG n;
  s->Read(buf, 4, &n);
  EXPECT_EQ(std::string(buf, n), "data");
  // The read left the position at 4, so these five bytes are appended and the block has to grow to
  // 9. The caller's handle must stay the same through that growth, as the checks below require.
  s->Write("+more", 5, nullptr);
  HGLOBAL got = nullptr;
  EXPECT_EQ(GetHGlobalFromStream(s, &got), S_OK);
  EXPECT_EQ(got, h);
  EXPECT_EQ(GlobalSize(h), 9u);  // no slack beyond the stream's bytes
  s->Release();
  // Not deleted on release: the caller still owns the block.
  EXPECT_EQ(std::memcmp(GlobalLock(h), "data+more", 9), 0);
  GlobalUnlock(h);
  // GlobalFree returns null on success, which also shows that the stream did not free the block
  // earlier.
  EXPECT_EQ(GlobalFree(h), nullptr);

  int not_a_block = 0;
  EXPECT_EQ(CreateStreamOnHGlobal(&not_a_block, FALSE, &s), E_INVALIDARG);
  EXPECT_EQ(GetHGlobalFromStream(nullptr, &got), E_INVALIDARG);
}

TEST(MemoryStreamBlock, ManySmallWritesStayLinear) {
  IStream* s = nullptr;
  ASSERT_EQ(CreateStreamOnHGlobal(nullptr, TRUE, &s), S_OK);
  // Growing and copying the whole block on each write would move about 20 GB in total (4 bytes
  // times the sum of 0 to 99999). No time is measured, so such a regression shows up as a very
  // slow run, not as a failed check.
  for (int i = 0; i < 100000; ++i) s->Write(&i, 4, nullptr);
  EXPECT_EQ(size_of(s), 400000u);
  s->Seek(li(4 * 99999), STREAM_SEEK_SET, nullptr);
  int last = 0;
  s->Read(&last, 4, nullptr);
  EXPECT_EQ(last, 99999);
  s->Release();
}

}  // namespace
