// Every operation of the multiplexer's byte stream over each of its sources and sinks: values
// written into a buffer or a sink stream come back from memory, a file and a pull reader, and a
// read past the end fails without moving.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "mp4mux_filter.h"
#include "suite_test/test_env.h"

using namespace veltrane::mp4muxer;

namespace {

// A pull reader over bytes in memory; `available` may report less than the total.
class MemoryReader final : public IAsyncReader {
 public:
  explicit MemoryReader(std::vector<BYTE> bytes, LONGLONG available = -1)
      : bytes_(std::move(bytes)), available_(available < 0 ? LONGLONG(bytes_.size()) : available) {}
  STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
    if (riid == IID_IUnknown || riid == IID_IAsyncReader) return GetInterface(this, ppv);
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  STDMETHODIMP_(ULONG) AddRef() override { return ULONG(++refs_); }
  STDMETHODIMP_(ULONG) Release() override { return ULONG(--refs_); }
  HRESULT RequestAllocator(IMemAllocator*, ALLOCATOR_PROPERTIES*, IMemAllocator**) override {
    return E_NOTIMPL;
  }
  HRESULT Request(IMediaSample*, DWORD_PTR) override { return E_NOTIMPL; }
  HRESULT WaitForNext(DWORD, IMediaSample**, DWORD_PTR*) override { return E_NOTIMPL; }
  HRESULT SyncReadAligned(IMediaSample*) override { return E_NOTIMPL; }
  HRESULT SyncRead(LONGLONG at, LONG n, BYTE* out) override {
    ++reads;
    if (at < 0 || n < 0 || at + n > LONGLONG(bytes_.size())) return E_FAIL;
    std::memcpy(out, bytes_.data() + at, size_t(n));
    return S_OK;
  }
  HRESULT Length(LONGLONG* total, LONGLONG* available) override {
    *total = LONGLONG(bytes_.size());
    *available = available_;
    return S_OK;
  }
  HRESULT BeginFlush() override { return S_OK; }
  HRESULT EndFlush() override { return S_OK; }
  int refs() const { return refs_; }
  int reads = 0;

 private:
  std::vector<BYTE> bytes_;
  LONGLONG available_;
  int refs_ = 1;
};

using Stream = streams::CMP4BaseStream;

// One operation: what it writes, the bytes that gives, and a read that must give the value back.
struct Op {
  const char* name;
  std::function<HRESULT(Stream&)> write;
  std::vector<BYTE> bytes;
  std::function<::testing::AssertionResult(Stream&, HRESULT*)> read;
};

template <class T>
std::function<::testing::AssertionResult(Stream&, HRESULT*)> expect(HRESULT (Stream::*fn)(T*), T want) {
  return [fn, want](Stream& s, HRESULT* hr) {
    T got{};
    *hr = (s.*fn)(&got);
    if (FAILED(*hr)) return ::testing::AssertionFailure() << "read failed";
    if (got != want)
      return ::testing::AssertionFailure() << "read " << double(got) << ", wrote " << double(want);
    return ::testing::AssertionSuccess();
  };
}

std::vector<Op> ops() {
  // count bits, then the zero bits up to the byte boundary.
  auto bits = [](int count, DWORD want, int pad) {
    return [count, want, pad](Stream& s, HRESULT* hr) {
      DWORD got = 0, zeros = 1;
      *hr = s.ReadBits(count, &got);
      if (FAILED(*hr)) return ::testing::AssertionFailure() << "read failed";
      *hr = s.ReadBits(pad, &zeros);
      if (FAILED(*hr) || zeros != 0) return ::testing::AssertionFailure() << "padding";
      return got == want ? ::testing::AssertionSuccess() : ::testing::AssertionFailure() << "read " << got;
    };
  };
  auto bytesBack = [](std::vector<BYTE> want) {
    return [want](Stream& s, HRESULT* hr) {
      std::vector<BYTE> got(want.size());
      *hr = s.ReadBytes(got.data(), ULONG(got.size()), 0);
      if (FAILED(*hr)) return ::testing::AssertionFailure() << "read failed";
      return got == want ? ::testing::AssertionSuccess() : ::testing::AssertionFailure() << "bytes differ";
    };
  };
  return {
      {"U8", [](Stream& s) { return s.WriteU8(0xAB); }, {0xAB}, expect<BYTE>(&Stream::ReadU8, 0xAB)},
      {"Fixed8 1.5",
       [](Stream& s) { return s.WriteFixed8(1.5); },
       {0x01, 0x80},
       expect<double>(&Stream::ReadFixed8, 1.5)},
      {"Fixed8 max",
       [](Stream& s) { return s.WriteFixed8(255 + 255 / 256.0); },
       {0xFF, 0xFF},
       expect<double>(&Stream::ReadFixed8, 255 + 255 / 256.0)},
      // Fractions below 1/256 are cut.
      {"Fixed8 cut",
       [](Stream& s) { return s.WriteFixed8(0.25 + 1 / 1024.0); },
       {0x00, 0x40},
       expect<double>(&Stream::ReadFixed8, 0.25)},
      {"U16",
       [](Stream& s) { return s.WriteU16(0xBEEF); },
       {0xBE, 0xEF},
       expect<WORD>(&Stream::ReadU16, 0xBEEF)},
      {"U24",
       [](Stream& s) { return s.WriteU24(0x123456); },
       {0x12, 0x34, 0x56},
       expect<DWORD>(&Stream::ReadU24, 0x123456)},
      {"U24 top byte dropped",
       [](Stream& s) { return s.WriteU24(0xFF654321); },
       {0x65, 0x43, 0x21},
       expect<DWORD>(&Stream::ReadU24, 0x654321)},
      {"Fixed16 1.0",
       [](Stream& s) { return s.WriteFixed16(1.0); },
       {0x00, 0x01, 0x00, 0x00},
       expect<double>(&Stream::ReadFixed16, 1.0)},
      {"Fixed16 300.75",
       [](Stream& s) { return s.WriteFixed16(300.75); },
       {0x01, 0x2C, 0xC0, 0x00},
       expect<double>(&Stream::ReadFixed16, 300.75)},
      {"Fixed16 max",
       [](Stream& s) { return s.WriteFixed16(65535 + 65535 / 65536.0); },
       {0xFF, 0xFF, 0xFF, 0xFF},
       expect<double>(&Stream::ReadFixed16, 65535 + 65535 / 65536.0)},
      {"U32",
       [](Stream& s) { return s.WriteU32(0xDEADBEEF); },
       {0xDE, 0xAD, 0xBE, 0xEF},
       expect<DWORD>(&Stream::ReadU32, 0xDEADBEEF)},
      {"U64",
       [](Stream& s) { return s.WriteU64(0x89ABCDEF, 0x01234567); },
       {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF},
       expect<ULONGLONG>(&Stream::ReadU64, 0x0123456789ABCDEFull)},
      {"Bytes",
       [](Stream& s) {
         return s.WriteBytes(std::vector<BYTE>{1, 2, 3}.data(), 3);
       },
       {1, 2, 3},
       bytesBack({1, 2, 3})},
      {"Zero bytes", [](Stream& s) { return s.WriteBytes(nullptr, 3); }, {0, 0, 0}, bytesBack({0, 0, 0})},
      {"Bits then align",
       [](Stream& s) {
         HRESULT hr = s.WriteBits(3, 5);
         return SUCCEEDED(hr) ? s.AlignWrite() : hr;
       },
       {0xA0},
       bits(3, 5, 5)},
      {"Bits across bytes",
       [](Stream& s) {
         HRESULT hr = s.WriteBits(12, 0xABC);
         return SUCCEEDED(hr) ? s.AlignWrite() : hr;
       },
       {0xAB, 0xC0},
       bits(12, 0xABC, 4)},
      {"Single bits",
       [](Stream& s) {
         HRESULT hr = S_OK;
         for (int b : {1, 0, 1, 1, 0, 0, 1, 0}) hr = SUCCEEDED(hr) ? s.WriteBit(b) : hr;
         return hr;
       },
       {0xB2},
       [](Stream& s, HRESULT* hr) {
         BYTE got = 0, b = 0;
         for (int i = 0; i < 8; ++i) {
           *hr = s.ReadBit(&b);
           if (FAILED(*hr)) return ::testing::AssertionFailure() << "bit " << i;
           got = BYTE(got << 1 | b);
         }
         return got == 0xB2 ? ::testing::AssertionSuccess() : ::testing::AssertionFailure() << int(got);
       }},
  };
}

std::vector<BYTE> streamBytes(IStream* raw) {
  STATSTG st{};
  raw->Stat(&st, STATFLAG_NONAME);
  std::vector<BYTE> out(size_t(st.cbSize.QuadPart));
  LARGE_INTEGER zero{};
  raw->Seek(zero, STREAM_SEEK_SET, nullptr);
  ULONG got = 0;
  raw->Read(out.data(), ULONG(out.size()), &got);
  return out;
}

std::u16string wide(const std::string& s) { return std::u16string(s.begin(), s.end()); }

TEST(Mp4ByteStreamTest, EveryOperationOverEverySourceAndSink) {
  const std::string dir = suite_test::make_temp_dir("bytes");
  for (const Op& op : ops()) {
    SCOPED_TRACE(op.name);
    // Into an owned buffer of exactly the size: the bytes and the count.
    Stream buffer;
    ASSERT_EQ(buffer.Create(ULONG(op.bytes.size())), S_OK);
    ASSERT_EQ(op.write(buffer), S_OK);
    EXPECT_EQ(buffer.GetWrittenBytes(), op.bytes.size());
    EXPECT_EQ(std::vector<BYTE>(buffer.GetBuffer(), buffer.GetBuffer() + op.bytes.size()), op.bytes);
    // One byte too small: the write fails.
    Stream small;
    ASSERT_EQ(small.Create(ULONG(op.bytes.size() - 1)), S_OK);
    EXPECT_EQ(op.write(small), E_FAIL);

    // Into a sink stream.
    IStream* raw = nullptr;
    ASSERT_EQ(CreateStreamOnHGlobal(nullptr, TRUE, &raw), S_OK);
    raw->AddRef();  // handed over with the interface: the wrapper takes it
    auto* wrapper = new streams::CMP4IStream(raw);
    Stream sink;
    ASSERT_EQ(sink.OpenSink(wrapper), S_OK);
    ASSERT_EQ(op.write(sink), S_OK);
    EXPECT_EQ(sink.GetWrittenBytes(), op.bytes.size());
    EXPECT_EQ(streamBytes(raw), op.bytes);
    delete wrapper;
    raw->Release();

    // Back from memory, from a file and from a pull reader; then a read past the end fails and
    // leaves the position where it was.
    const std::string file = dir + "/op.bin";
    std::ofstream(file, std::ios::binary)
        .write(reinterpret_cast<const char*>(op.bytes.data()), std::streamsize(op.bytes.size()));
    MemoryReader reader(op.bytes);
    for (int source = 0; source < 3; ++source) {
      SCOPED_TRACE(source == 0 ? "memory" : source == 1 ? "file" : "reader");
      Stream s;
      HRESULT opened = E_FAIL;
      if (source == 0) opened = s.OpenMemory(op.bytes.data(), ULONG(op.bytes.size()));
      if (source == 1) opened = s.OpenFile(wide(file).c_str());
      if (source == 2) opened = s.OpenReader(&reader);
      ASSERT_EQ(opened, S_OK);
      EXPECT_EQ(s.GetRemaining(), op.bytes.size());
      HRESULT hr = S_OK;
      EXPECT_TRUE(op.read(s, &hr));
      EXPECT_EQ(s.GetReadPosition(), op.bytes.size());
      EXPECT_EQ(s.GetRemaining(), 0u);
      EXPECT_FALSE(op.read(s, &hr));
      EXPECT_EQ(hr, E_FAIL);
      EXPECT_EQ(s.GetReadPosition(), op.bytes.size());
      // The same bytes one short: the read fails.
      Stream cut;
      ASSERT_EQ(cut.OpenMemory(op.bytes.data(), ULONG(op.bytes.size() - 1)), S_OK);
      EXPECT_FALSE(op.read(cut, &hr));
    }
    EXPECT_EQ(reader.refs(), 1);  // the stream released the reader
  }
}

TEST(Mp4ByteStreamTest, PositionedReadsAndRefusedSources) {
  const std::vector<BYTE> data = {10, 11, 12, 13, 14, 15};
  MemoryReader reader(data);
  for (int source = 0; source < 2; ++source) {
    Stream s;
    if (source == 0)
      ASSERT_EQ(s.OpenMemory(data.data(), ULONG(data.size())), S_OK);
    else
      ASSERT_EQ(s.OpenReader(&reader), S_OK);
    BYTE two[2] = {};
    // A position other than 0 reads there without moving the read position.
    ASSERT_EQ(s.ReadBytes(two, 2, 3), S_OK);
    EXPECT_EQ(two[0], 13);
    EXPECT_EQ(s.GetReadPosition(), 0u);
    EXPECT_EQ(s.ReadBytes(two, 2, 5), E_FAIL);  // past the end
    ASSERT_EQ(s.ReadBytes(two, 2, 0), S_OK);
    EXPECT_EQ(two[1], 11);
    EXPECT_EQ(s.GetReadPosition(), 2u);
    EXPECT_EQ(s.GetRemaining(), 4u);
  }
  // A reader that has not all of the file at hand is refused.
  MemoryReader partial(data, 3);
  Stream s;
  EXPECT_EQ(s.OpenReader(&partial), E_FAIL);
  EXPECT_EQ(partial.refs(), 1);
  EXPECT_EQ(s.OpenReader(nullptr), E_FAIL);
  EXPECT_EQ(s.OpenFile(u"/nonexistent/file.bin"), E_FAIL);
  EXPECT_EQ(s.OpenMemory(nullptr, 4), E_FAIL);
  EXPECT_EQ(s.OpenSink(nullptr), E_FAIL);
  // Nothing opened: reads and writes fail.
  BYTE b = 0;
  EXPECT_EQ(s.ReadU8(&b), E_FAIL);
  EXPECT_EQ(s.WriteU8(1), E_FAIL);
  EXPECT_EQ(s.ReadBits(33, nullptr), E_FAIL);
}

// The writer's first use in the product: the AAC configuration of the input pin, 5 + 4 + 4 bits.
TEST(Mp4ByteStreamTest, AacConfigurationBits) {
  Stream s;
  ASSERT_EQ(s.Create(2), S_OK);
  s.WriteBits(5, 2);
  s.WriteBits(4, 3);
  s.WriteBits(4, 2);
  ASSERT_EQ(s.AlignWrite(), S_OK);
  EXPECT_EQ(s.GetWrittenBytes(), 2u);
  EXPECT_EQ(s.GetBuffer()[0], 0x11);
  EXPECT_EQ(s.GetBuffer()[1], 0x90);
  EXPECT_EQ(s.WriteBit(1), E_FAIL);  // full
}

}  // namespace
