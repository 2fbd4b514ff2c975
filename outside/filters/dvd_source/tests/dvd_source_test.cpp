// The DVD source over small VOB files whose sectors carry their own numbers: runs across file
// borders, the whole sequence without runs, refused runs and files, and the byte stream of the
// pin equal to the reader interface's.
#include <gtest/gtest.h>

#include <dshow/comptr.h>
#include <dshow/strmif.h>
#include <dshow/testfilters.h>
#include <dvd_source/dvd_source.h>
#include <suite_test/test_env.h>
#include <win32/strings.h>

#include <cstring>
#include <fstream>

namespace {

// Sector n of the sequence starts with n as 4 bytes, the rest filled with n's low byte.
void WriteVob(const std::string& path, int first, int count) {
  std::ofstream out(path, std::ios::binary);
  std::vector<char> sector(2048);
  for (int n = first; n < first + count; ++n) {
    std::memset(sector.data(), n & 0xFF, sector.size());
    std::memcpy(sector.data(), &n, 4);
    out.write(sector.data(), 2048);
  }
}

int SectorNumber(const BYTE* p) {
  int n = 0;
  std::memcpy(&n, p, 4);
  return n;
}

class DvdSourceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    EXPECT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED)));
    ASSERT_TRUE(dshow_test::RegisterModule(SUITE_MODULE_DIR "/dvd_source_filter.so"));
    folder_ = suite_test::make_temp_dir("vob");
    // Files of 10, 5 and 7 sectors; file 5 after a gap is not part of the set.
    WriteVob(folder_ + "/VTS_01_1.VOB", 0, 10);
    WriteVob(folder_ + "/VTS_01_2.VOB", 10, 5);
    WriteVob(folder_ + "/VTS_01_3.VOB", 15, 7);
    WriteVob(folder_ + "/VTS_01_5.VOB", 100, 3);
  }
  // A source loaded with the name (windows separators, as the device writes it).
  HRESULT Create(const std::string& name, ComPtr<IBaseFilter>& filter, ComPtr<IDvdSectorReader>& reader) {
    HRESULT hr =
        CoCreateInstance(CLSID_DvdSource, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter, filter.put_void());
    if (FAILED(hr)) return hr;
    ComPtr<IFileSourceFilter> load;
    hr = filter.As(IID_IFileSourceFilter, &load);
    if (FAILED(hr)) return hr;
    std::string windows = name;
    for (char& c : windows)
      if (c == '/') c = '\\';
    hr = load->Load(win32::utf8_to_utf16(windows).c_str(), nullptr);
    if (FAILED(hr)) return hr;
    return filter.As(IID_IDvdSectorReader, &reader);
  }
  // The sector numbers the reader gives from the start, sector by sector.
  std::vector<int> ReadAll(IDvdSectorReader* reader) {
    std::vector<int> numbers;
    LONGLONG length = 0;
    EXPECT_EQ(reader->GetLength(&length), S_OK);
    EXPECT_EQ(length % 2048, 0);
    EXPECT_EQ(reader->SetPosition(0, 0), S_OK);
    BYTE sector[2048];
    for (LONGLONG at = 0; at < length; at += 2048) {
      EXPECT_EQ(reader->Read(sector, 2048), S_OK);
      numbers.push_back(SectorNumber(sector));
    }
    EXPECT_EQ(reader->Read(sector, 2048), S_FALSE);
    return numbers;
  }
  std::string folder_;
};

TEST_F(DvdSourceTest, RunsFollowEachOtherAcrossFileBorders) {
  ComPtr<IBaseFilter> filter;
  ComPtr<IDvdSectorReader> reader;
  ASSERT_EQ(Create(folder_ + "/VTS_01_?.VOB", filter, reader), S_OK);
  // Without runs: every sector of the three files.
  std::vector<int> all;
  for (int n = 0; n < 22; ++n) all.push_back(n);
  EXPECT_EQ(ReadAll(reader.get()), all);

  ASSERT_EQ(reader->AddRange(8, 11), S_OK);
  ASSERT_EQ(reader->AddRange(2, 2), S_OK);
  ASSERT_EQ(reader->AddRange(14, 21), S_OK);
  EXPECT_EQ(ReadAll(reader.get()), (std::vector<int>{8, 9, 10, 11, 2, 14, 15, 16, 17, 18, 19, 20, 21}));

  // The pin's stream is the same, read in pieces that straddle runs.
  ComPtr<IPin> out;
  ASSERT_EQ(filter->FindPin(u"Output", out.put()), S_OK);
  ComPtr<IAsyncReader> async;
  ASSERT_EQ(out.As(IID_IAsyncReader, &async), S_OK);
  LONGLONG total = 0, available = 0;
  ASSERT_EQ(async->Length(&total, &available), S_OK);
  EXPECT_EQ(total, 13 * 2048);
  std::vector<BYTE> bytes(static_cast<size_t>(total));
  ASSERT_EQ(async->SyncRead(0, 3000, bytes.data()), S_OK);
  ASSERT_EQ(async->SyncRead(3000, static_cast<LONG>(total - 3000), bytes.data() + 3000), S_OK);
  EXPECT_EQ(SectorNumber(&bytes[4 * 2048]), 2);
  EXPECT_EQ(bytes[4 * 2048 + 2047], 2);
  EXPECT_EQ(SectorNumber(&bytes[5 * 2048]), 14);
  EXPECT_EQ(bytes[2048 + 100], 9);
  BYTE tail[4096];
  EXPECT_EQ(async->SyncRead(total - 2048, 4096, tail), S_FALSE);

  reader->ClearRanges();
  EXPECT_EQ(ReadAll(reader.get()).size(), 22u);
}

TEST_F(DvdSourceTest, RunsOutsideTheFilesAndMissingFilesAreRefused) {
  ComPtr<IBaseFilter> filter;
  ComPtr<IDvdSectorReader> reader;
  ASSERT_EQ(Create(folder_ + "/VTS_01_?.VOB", filter, reader), S_OK);
  const std::pair<LONG, LONG> refused[] = {{-1, 3}, {5, 4}, {0, 22}, {21, 22}, {0x7FFFFFFF, 0x7FFFFFFF}};
  for (auto [first, last] : refused)
    EXPECT_EQ(reader->AddRange(first, last), E_INVALIDARG) << first << "-" << last;
  EXPECT_EQ(reader->AddRange(21, 21), S_OK);
  LONGLONG length = 0;
  EXPECT_EQ(reader->GetLength(&length), S_OK);
  EXPECT_EQ(length, 2048);

  ComPtr<IBaseFilter> missing;
  ComPtr<IDvdSectorReader> none;
  EXPECT_EQ(Create(folder_ + "/VTS_02_?.VOB", missing, none), HRESULT_FROM_WIN32(2u));
  ComPtr<IPin> pin;
  EXPECT_NE(missing->FindPin(u"Output", pin.put()), S_OK);
}

TEST_F(DvdSourceTest, OneVobFileAsTheDiscCopyReadsIt) {
  ComPtr<IBaseFilter> filter;
  ComPtr<IDvdSectorReader> reader;
  ASSERT_EQ(Create(folder_ + "/VTS_01_2.VOB", filter, reader), S_OK);
  EXPECT_EQ(ReadAll(reader.get()), (std::vector<int>{10, 11, 12, 13, 14}));
  // A read past the end fills what it could and zeroes the rest.
  BYTE block[3 * 2048];
  std::memset(block, 0xAA, sizeof block);
  ASSERT_EQ(reader->SetPosition(4 * 2048, 0), S_OK);
  EXPECT_EQ(reader->Read(block, sizeof block), S_FALSE);
  EXPECT_EQ(SectorNumber(block), 14);
  EXPECT_EQ(block[2048], 0);
  EXPECT_EQ(block[sizeof block - 1], 0);
}

}  // namespace
