// The AVC encoder filter alone (media types, parameters, stored settings) and in a graph:
// raw video source -> AVC encoder filter -> recording sink, checked with ffmpeg.
#include <gtest/gtest.h>

#include <dshow/comptr.h>
#include <dshow/streams.h>
#include <suite_test/test_env.h>
#include <win32/registry.h>

#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "h264enc_filter.h"
#include "filter_harness.h"
#include "testfilters.h"

using dshow_test::FilterHarness;
using dshow_test::FirstPin;
using dshow_test::RawFrame;
using dshow_test::RawSourceFilter;
using dshow_test::RecordingSinkFilter;
using dshow_test::UncompressedVideoType;
using namespace h264enc;

namespace {

// Tests the encoder filter at two levels. Tests on AvcFilter work without a graph: on filter
// objects made through FilterRef, on static helpers or on the registry. Tests on AvcFilterGraph
// create the encoder by class identifier, which needs the registration done in SetUpTestSuite,
// then join source, encoder and sink with Build or use FilterHarness, and check what the sink
// recorded. SetInt and SetDouble hand over parameter values, CommitChanges applies them and Get
// reads them back. Several loops over graph cases call SetUp and TearDown themselves to start each
// case afresh.
constexpr DWORD FCC(char a, char b, char c, char d) { return MAKEFOURCC(a, b, c, d); }

// The 12 is bits per pixel: 8 for luma, and 2 each for the two chroma planes, which hold a quarter
// of the picture's samples.
CMediaType I420(int w, int h, bool vih2 = true) {
  return UncompressedVideoType(MEDIASUBTYPE_I420, FCC('I', '4', '2', '0'), w, h, 12, vih2);
}

// Moving gradient pictures in the layout of the FourCC.
std::vector<RawFrame> Frames(DWORD fourcc, int w, int h, int count, REFERENCE_TIME dur = 400000) {
  std::vector<RawFrame> v;
  for (int n = 0; n < count; ++n) {
    RawFrame f;
    // Luma rises by one per pixel to the right or down and by 4 per picture, wrapping at 128, so
    // it stays within 16..143. Pixel (3, 2) of picture 5 gives 16 + 25 = 41.
    auto Y = [&](int x, int y) { return uint8_t(16 + ((x + y + 4 * n) & 0x7F)); };
    // I420 and YV12 differ only in which chroma plane comes first. The chroma below is filled by
    // byte index without regard to the plane, so one branch serves both.
    if (fourcc == FCC('I', '4', '2', '0') || fourcc == FCC('Y', 'V', '1', '2')) {
      // A 96x64 picture takes 6144 luma bytes and 3072 chroma bytes, 9216 in all.
      f.data.resize(size_t(w) * h * 3 / 2);
      for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) f.data[size_t(y) * w + x] = Y(x, y);
      for (size_t i = size_t(w) * h; i < f.data.size(); ++i) f.data[i] = uint8_t(100 + (i & 15));
    } else {  // packed 4:2:2
      // Every FourCC other than I420, YV12 and YUY2 ends up with the UYVY byte order, so callers
      // must pass only these four.
      const bool yuy2 = fourcc == FCC('Y', 'U', 'Y', '2');
      f.data.resize(size_t(w) * h * 2);
      for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
          uint8_t* p = &f.data[(size_t(y) * w + x) * 2];
          // Both layouts spend two bytes on a pixel. YUY2 has luma in the even byte and chroma in
          // the odd one; UYVY has them the other way round.
          p[yuy2 ? 0 : 1] = Y(x, y);
          p[yuy2 ? 1 : 0] = uint8_t(128 + (x & 7));
        }
    }
    // Times are in units of 100 ns and pictures follow each other without a gap. With the default
    // of 400000 (40 ms, 25 per second) picture 2 runs from 800000 to 1200000.
    f.start = n * dur;
    f.stop = (n + 1) * dur;
    v.push_back(std::move(f));
  }
  return v;
}

// The value goes in as VT_I4, while ParameterTable expects an integer to be read back as VT_INT.
// Callers read intVal, which shares its storage with lVal in the VARIANT union.
HRESULT SetInt(IModuleConfig* c, const GUID& id, int v) {
  VARIANT var;
  VariantInit(&var);
  var.vt = VT_I4;
  var.lVal = v;
  return c->SetValue(&id, &var);
}

HRESULT SetDouble(IModuleConfig* c, const GUID& id, double v) {
  VARIANT var;
  VariantInit(&var);
  var.vt = VT_R8;
  var.dblVal = v;
  return c->SetValue(&id, &var);
}

// The caller owns the result. A string such as kStatistics has to be released with VariantClear;
// the numeric parameters need no release.
VARIANT Get(IModuleConfig* c, const GUID& id) {
  VARIANT v;
  VariantInit(&v);
  c->GetValue(&id, &v);
  return v;
}

// A filter made directly, without the class factory, together with the interfaces the tests use.
// The pointer named filter is not counted: it stays valid only as long as base, config or another
// counted reference keeps the object alive.
struct FilterRef {
  FilterRef() {
    HRESULT hr = S_OK;
    CUnknown* u = CH264EncFilter::CreateInstance(nullptr, &hr);
    filter = static_cast<CH264EncFilter*>(u);
    u->NonDelegatingQueryInterface(IID_IBaseFilter, base.put_void());
    // An EXPECT, because gtest's fatal assertions cannot be used in a constructor.
    EXPECT_TRUE(SUCCEEDED(base.As(IID_IModuleConfig, &config)));
  }
  CH264EncFilter* filter = nullptr;
  ComPtr<IBaseFilter> base;
  ComPtr<IModuleConfig> config;
};

class AvcFilter : public ::testing::Test {
 protected:
  // Runs once before the first test of a suite. AvcFilterGraph inherits it, so that suite
  // registers both modules again before its own tests, which create the filter graph and the
  // encoder by class identifier.
  static void SetUpTestSuite() {
    EXPECT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED)));
    ASSERT_TRUE(dshow_test::RegisterModule(std::string(SUITE_MODULE_DIR) + "/dshow_runtime.so"));
    ASSERT_TRUE(dshow_test::RegisterModule(std::string(SUITE_MODULE_DIR) + "/avc_encoder_filter.so"));
  }
  // SetUpTestSuite has normally initialised this thread already. A repeated call then returns
  // S_FALSE, which SUCCEEDED accepts and a comparison with S_OK would not.
  void SetUp() override { EXPECT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED))); }
};

// ---- media types ----

TEST_F(AvcFilter, InputFourCCAndScore) {
  // The expected scores add up from two parts: 4 for a YUV format and 3 for the VIDEOINFOHEADER2
  // block. YUY2 with that block gives 7, UYVY without it 4, RGB24 with it 3 and RGB32 without it
  // 0. The FourCC column also shows aliases folding together: IYUV becomes I420, Y422 becomes UYVY
  // and YUNV becomes YUY2.
  struct Case {
    GUID sub;
    DWORD compression;
    bool vih2;
    DWORD fourcc;
    int score;
  } cases[] = {
      {MEDIASUBTYPE_I420, 0, true, FCC('I', '4', '2', '0'), 7},
      {MEDIASUBTYPE_IYUV, 0, false, FCC('I', '4', '2', '0'), 4},
      {MEDIASUBTYPE_YV12, 0, false, FCC('Y', 'V', '1', '2'), 4},
      {MEDIASUBTYPE_YUY2, 0, true, FCC('Y', 'U', 'Y', '2'), 7},
      {MEDIASUBTYPE_UYVY, 0, false, FCC('U', 'Y', 'V', 'Y'), 4},
      {MEDIASUBTYPE_RGB24, 0, true, FCC('B', 'G', 'R', '3'), 3},
      {MEDIASUBTYPE_RGB32, 0, false, FCC('B', 'G', 'R', '4'), 0},
      {MEDIASUBTYPE_ARGB32, 0, true, FCC('B', 'G', 'R', '4'), 3},
      {MEDIASUBTYPE_Y422, FCC('Y', '4', '2', '2'), true, FCC('U', 'Y', 'V', 'Y'), 7},
      {MEDIASUBTYPE_YUNV, FCC('Y', 'U', 'N', 'V'), false, FCC('Y', 'U', 'Y', '2'), 4},
      {MEDIASUBTYPE_v210, FCC('v', '2', '1', '0'), true, FCC('v', '2', '1', '0'), 7},
      {FourCCGuid('V', 'U', 'Y', 'A'), FCC('V', 'U', 'Y', 'A'), false, FCC('V', 'U', 'Y', 'A'), 4},
      {MEDIASUBTYPE_NV12, FCC('N', 'V', '1', '2'), true, 0, 0},
  };
  for (const auto& c : cases) {
    CMediaType mt = UncompressedVideoType(c.sub, c.compression, 64, 32, 16, c.vih2);
    EXPECT_EQ(CH264EncFilter::GetInputFourCC(&mt), c.fourcc);
    // A FourCC of 0 marks an unsupported type such as NV12, for which no score is checked.
    if (c.fourcc) {
      EXPECT_EQ(CH264EncFilter::ScoreMediaType(&mt, 8, 2), c.score);
    }
  }
  // Chroma and depth bonuses.
  CMediaType v210 = UncompressedVideoType(MEDIASUBTYPE_v210, FCC('v', '2', '1', '0'), 64, 32, 16, true);
  // The same type scores 7 when asked for 8 bits and chroma format 2. Asking for 10 bits and
  // chroma format 3, which v210 can serve in full, adds 4 + 2 and gives 13.
  EXPECT_EQ(CH264EncFilter::ScoreMediaType(&v210, 10, 3), 7 + 4 + 2);
  CMediaType audio;
  audio.SetType(&MEDIATYPE_Audio);
  // A type that is not video must give 0 as well, here even without a format block to look into.
  EXPECT_EQ(CH264EncFilter::GetInputFourCC(&audio), 0u);
}

TEST_F(AvcFilter, InputTypeGeometry) {
  // Stride and offset lead to the top row of the picture. RGB with a positive height is stored
  // bottom row first: 640 pixels of 3 bytes give a stride of -1920, and the top row starts at 479
  // * 1920 = 919680. YUV rows run from the top whatever the sign of the height, so the YUY2 case
  // with -288 keeps a stride of 352 * 2 = 704 and offset 0.
  struct Case {
    CMediaType mt;
    LONG stride;
    LONG offset;
  } cases[] = {
      {UncompressedVideoType(MEDIASUBTYPE_YV12, 0, 720, 576, 12, false, 622080), 720, 0},
      {UncompressedVideoType(MEDIASUBTYPE_RGB24, 0, 640, 480, 24, false, 921600), -1920, 919680},
      {UncompressedVideoType(MEDIASUBTYPE_YUY2, 0, 352, -288, 16, true), 704, 0},
  };
  for (auto& c : cases) {
    FilterRef f;
    ASSERT_EQ(f.filter->SetMediaType(PINDIR_INPUT, &c.mt), S_OK);
    EXPECT_EQ(f.filter->Stride(), c.stride);
    EXPECT_EQ(f.filter->DataOffset(), c.offset);
    EXPECT_GT(f.filter->Width(), 0);
  }
  // Zero average time per frame: 25 frames per second.
  FilterRef f;
  // The last two arguments, both 0, are the image size and the time per frame. Neither makes the
  // type unacceptable.
  CMediaType zero = UncompressedVideoType(MEDIASUBTYPE_I420, 0, 64, 48, 12, true, 0, 0);
  ASSERT_EQ(f.filter->SetMediaType(PINDIR_INPUT, &zero), S_OK);
  EXPECT_DOUBLE_EQ(Get(f.config.get(), kInputRate).dblVal, 25.0);
  // The fallback of 25 shows only in the working input rate; the original rate keeps reporting
  // that the source gave none.
  EXPECT_DOUBLE_EQ(Get(f.config.get(), kOriginalFrameRate).dblVal, 0.0);
  EXPECT_EQ(Get(f.config.get(), kOriginalColourSpace).intVal, 0);
  EXPECT_EQ(Get(f.config.get(), kLevel).intVal, 100);
}

TEST_F(AvcFilter, BadInputTypesRefused) {
  FilterRef f;
  // SetMediaType refuses with this code and CheckInputType with VFW_E_TYPE_NOT_ACCEPTED, so a
  // caller cannot compare both against one value.
  const HRESULT refused = static_cast<HRESULT>(0x80040248);
  CMediaType nv12 = UncompressedVideoType(MEDIASUBTYPE_NV12, FCC('N', 'V', '1', '2'), 64, 48, 12, true);
  EXPECT_EQ(f.filter->CheckInputType(&nv12), VFW_E_TYPE_NOT_ACCEPTED);
  EXPECT_EQ(f.filter->SetMediaType(PINDIR_INPUT, &nv12), refused);
  CMediaType zero_width = UncompressedVideoType(MEDIASUBTYPE_I420, 0, 0, 48, 12, true);
  EXPECT_EQ(f.filter->SetMediaType(PINDIR_INPUT, &zero_width), refused);
  // An image size too small for the width would make the encoder read past each sample.
  CMediaType short_image = UncompressedVideoType(MEDIASUBTYPE_YUY2, 0, 64, 48, 16, true, 64 * 48);
  // YUY2 at 64x48 needs 64 * 2 * 48 = 6144 bytes, and the type announces only 3072.
  EXPECT_EQ(f.filter->SetMediaType(PINDIR_INPUT, &short_image), refused);
  CMediaType no_format;
  no_format.SetType(&MEDIATYPE_Video);
  no_format.SetSubtype(&MEDIASUBTYPE_I420);
  // Major type and subtype are both acceptable here; the missing format block alone must lead to
  // the refusal.
  EXPECT_EQ(f.filter->CheckInputType(&no_format), VFW_E_TYPE_NOT_ACCEPTED);
}

// ---- object, pins and parameters ----

TEST_F(AvcFilter, PinsPagesAndInfo) {
  FilterRef f;
  EXPECT_EQ(f.filter->GetPinCount(), 3);
  // The order of these calls is part of the test. The output pin comes into being only after the
  // input pin has been asked for, so index 2 gives null here and a pin two lines further down.
  EXPECT_EQ(f.filter->GetPin(2), nullptr);  // no output before the input
  ASSERT_NE(f.filter->GetPin(0), nullptr);
  EXPECT_NE(f.filter->GetPin(2), nullptr);
  EXPECT_EQ(f.filter->GetPin(3), nullptr);
  // Each pin answers to two names. The check below compares pointers, so both names have to lead
  // to the very object that GetPin returns for the index.
  struct {
    const char16_t* id;
    int index;
  } finds[] = {{u"In", 0}, {u"Out", 2}, {u"~", 1}, {u"~CC in", 1}, {u"Input", 0}, {u"Output", 2}};
  for (const auto& c : finds) {
    ComPtr<IPin> pin;
    ASSERT_EQ(f.base->FindPin(c.id, pin.put()), S_OK);
    EXPECT_EQ(static_cast<IPin*>(f.filter->GetPin(c.index)), pin.get());
  }
  ComPtr<IPin> none;
  EXPECT_EQ(f.base->FindPin(u"nope", none.put()), VFW_E_NOT_FOUND);
  EXPECT_EQ(f.base->FindPin(u"In", nullptr), E_POINTER);
  FILTER_INFO info{};
  // QueryFilterInfo hands out a counted graph pointer when the filter is in a graph. This one is
  // in none, so there is nothing to release.
  ASSERT_EQ(f.base->QueryFilterInfo(&info), S_OK);
  EXPECT_EQ(std::u16string(info.achName), u"Veltrane AVC/H.264 Video Encoder");
  EXPECT_EQ(f.base->QueryFilterInfo(nullptr), E_POINTER);
  ComPtr<ISpecifyPropertyPages> pages;
  ASSERT_EQ(f.base.As(IID_ISpecifyPropertyPages, &pages), S_OK);
  CAUUID uuids{};
  ASSERT_EQ(pages->GetPages(&uuids), S_OK);
  ASSERT_EQ(uuids.cElems, 3u);
  EXPECT_EQ(uuids.pElems[0], CLSID_H264EncMainPage);
  EXPECT_EQ(uuids.pElems[1], CLSID_H264EncAdvancedPage);
  EXPECT_EQ(uuids.pElems[2], CLSID_H264EncAboutPage);
  // GetPages allocates the array with the COM task allocator and leaves it to the caller to free.
  CoTaskMemFree(uuids.pElems);
}

TEST_F(AvcFilter, ParameterTable) {
  FilterRef f;
  IModuleConfig* c = f.config.get();
  LONG n = 0;
  // A null array asks for the count alone, which is answered with S_FALSE. The second call fills
  // an array of that size and returns S_OK.
  EXPECT_EQ(c->EnumParamIDs(&n, nullptr), S_FALSE);
  EXPECT_EQ(n, 110);
  std::vector<GUID> ids(n);
  ASSERT_EQ(c->EnumParamIDs(&n, ids.data()), S_OK);
  EXPECT_EQ(ids[0], kPreset);
  EXPECT_EQ(ids[109], kVerticalSize);
  // The limits are inclusive: kQuantI takes 0 and 51 but neither -1 nor 52. kPreset also has gaps
  // inside its range, as 1, 7 and 13 are refused while 16 passes. State parameters such as
  // kEncodedFrames refuse writing with E_ACCESSDENIED whatever the value.
  struct Case {
    const GUID* id;
    double value;
    HRESULT expect;
  } cases[] = {
      {&kQuantI, 0, S_OK},
      {&kQuantI, 51, S_OK},
      {&kQuantI, 52, E_INVALIDARG},
      {&kQuantI, -1, E_INVALIDARG},
      {&kSliceCount, 7, S_OK},
      {&kSliceCount, 1025, E_INVALIDARG},
      {&kPreset, 1, E_INVALIDARG},
      {&kPreset, 7, E_INVALIDARG},
      {&kPreset, 13, E_INVALIDARG},
      {&kPreset, 16, S_OK},
      {&kOutputRate, 0.01, S_OK},
      {&kOutputRate, 172.0, S_OK},
      {&kOutputRate, 0.0, E_INVALIDARG},
      {&kOutputRate, 172.5, E_INVALIDARG},
      {&kEncodedFrames, 1, E_ACCESSDENIED},
      {&kIsRunning, 1, E_ACCESSDENIED},
      {&kChromaSampling, 3, E_INVALIDARG},
  };
  for (const auto& k : cases) {
    // kOutputRate is the only row with a real value and has to go in as VT_R8; all other rows are
    // whole numbers.
    const bool real = *k.id == kOutputRate;
    const HRESULT hr = real ? SetDouble(c, *k.id, k.value) : SetInt(c, *k.id, int(k.value));
    EXPECT_EQ(hr, k.expect) << k.value;
  }
  // Drops the values that the loop got accepted but never committed, so they do not carry over
  // into the reads below.
  c->RevertChanges();
  VARIANT v = Get(c, kQuantI);
  EXPECT_EQ(v.vt, VT_INT);
  GUID unknown = kPreset;
  // One flipped bit gives an identifier that the table does not hold. That is answered with
  // E_UNEXPECTED, distinct from the E_INVALIDARG of a known parameter with a bad value.
  unknown.Data1 ^= 1;
  EXPECT_EQ(SetInt(c, unknown, 1), E_UNEXPECTED);
  // Values the filter sets over the table defaults at construction.
  EXPECT_EQ(Get(c, kPerformancePreset).intVal, 9);
  EXPECT_EQ(Get(c, kParX).intVal, 1);
  EXPECT_EQ(Get(c, kPassMode).intVal, 0);
  VARIANT stats = Get(c, kStatistics);
  ASSERT_EQ(stats.vt, VT_BSTR);
  EXPECT_NE(std::u16string(stats.bstrVal).find(u"/avc_stat_"), std::u16string::npos);
  VariantClear(&stats);
  // ResetToDefaults restores the table defaults.
  ASSERT_EQ(c->ResetToDefaults(), S_OK);
  EXPECT_EQ(Get(c, kAverageBitRate).intVal, 600000);
  EXPECT_DOUBLE_EQ(Get(c, kInputRate).dblVal, 25.0);
}

// The default statistics name lies in a folder of this filter's own (mode 0700), which goes with
// the filter, side files and all.
TEST_F(AvcFilter, StatisticsFolderIsPrivate) {
  // Declared outside the block, because the folder is checked once more after the filter in the
  // block has been destroyed.
  std::string folder;
  {
    FilterRef f;
    VARIANT stats = Get(f.config.get(), kStatistics);
    ASSERT_EQ(stats.vt, VT_BSTR);
    const std::u16string wide(stats.bstrVal);
    VariantClear(&stats);
    // Narrowed one code unit at a time, which gives the right path only while it is plain ASCII.
    const std::string name(wide.begin(), wide.end());
    folder = std::filesystem::path(name).parent_path().string();
    struct stat st {};
    // lstat does not follow symbolic links, so a link to a directory elsewhere would fail the
    // S_ISDIR check below.
    ASSERT_EQ(::lstat(folder.c_str(), &st), 0) << folder;
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    // A second filter while the first is still alive: the two must not share a folder, or the end
    // of one would take the other's statistics with it.
    FilterRef other;
    VARIANT second = Get(other.config.get(), kStatistics);
    const std::u16string wide2(second.bstrVal);
    VariantClear(&second);
    EXPECT_NE(std::filesystem::path(std::string(wide2.begin(), wide2.end())).parent_path().string(), folder);
    // Leaves a file the filter did not create itself, so its destructor has to remove a folder
    // that is not empty. The temporary stream is closed at the end of this statement.
    std::ofstream(name + ".md0") << "side data";
  }
  EXPECT_FALSE(std::filesystem::exists(folder));
}

TEST_F(AvcFilter, CommitConversions) {
  FilterRef f;
  IModuleConfig* c = f.config.get();
  // Multi-pass needs variable bit rate.
  SetInt(c, kBitRateMode, 0);
  // With bit rate mode 0 the commit still succeeds but puts the pass mode back to 0. A caller that
  // needs the pass mode must read it back, as the return value does not tell.
  SetInt(c, kPassMode, 1);
  ASSERT_EQ(c->CommitChanges(nullptr), S_OK);
  EXPECT_EQ(Get(c, kPassMode).intVal, 0);
  // Performance level changes the record before the check.
  SetInt(c, kPerformancePreset, 15);
  ASSERT_EQ(c->CommitChanges(nullptr), S_OK);
  EXPECT_EQ(Get(c, kPerformancePreset).intVal, 15);
  // Defaults of a preset: the command reads back 0 and the performance level 9.
  SetInt(c, kPreset, 10);
  // kSetDefaults acts as a command rather than a setting: the commit loads the defaults of the
  // preset set just before it and clears the value again.
  SetInt(c, kSetDefaults, 1);
  ASSERT_EQ(c->CommitChanges(nullptr), S_OK);
  EXPECT_EQ(Get(c, kSetDefaults).intVal, 0);
  // The level was 15 from the step above, so reading 9 proves that the defaults were loaded over
  // it.
  EXPECT_EQ(Get(c, kPerformancePreset).intVal, 9);
  EXPECT_EQ(Get(c, kPreset).intVal, 10);
  // The preset number itself survives the loading of defaults and arrives in the engine's record
  // as the video type.
  EXPECT_EQ(f.filter->Params().h264.video_type, 10);
  // Bit rate reaches the engine's record.
  SetInt(c, kBitRateMode, 0);
  SetInt(c, kAverageBitRate, 800000);
  ASSERT_EQ(c->CommitChanges(nullptr), S_OK);
  EXPECT_EQ(f.filter->Params().h264.bit_rate, 800000);
  EXPECT_EQ(f.filter->Params().h264.bit_rate_mode, 0);
}

TEST_F(AvcFilter, StoredSettingsPerHostProgram) {
  const std::u16string key = CH264EncFilter::SettingsKey();
  ASSERT_FALSE(key.empty());
  // A search that may start no later than position 0 can match only at the beginning, so a result
  // of 0 means that the key starts with this prefix. The part for the host program follows it.
  EXPECT_EQ(key.rfind(u"Software\\Veltrane\\Veltrane AVC/H.264 Video Encoder\\", 0), 0u);
  {
    FilterRef f;
    SetInt(f.config.get(), kPreset, 15);
    SetInt(f.config.get(), kQuantI, 30);
    // The commit matters: the destructor at the end of this block stores the settings, and the
    // next filter is expected to find them.
    ASSERT_EQ(f.config->CommitChanges(nullptr), S_OK);
  }  // saved at destruction
  {
    FilterRef f;
    // Nothing is set on this filter, so 30 can only come from the settings the previous one
    // stored.
    EXPECT_EQ(Get(f.config.get(), kQuantI).intVal, 30);
    EXPECT_EQ(Get(f.config.get(), kPreset).intVal, 0);  // iPod comes back as Baseline
  }
  // Another settings version is discarded.
  HKEY k = nullptr;
  ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, key.c_str(), 0, KEY_ALL_ACCESS, &k), ERROR_SUCCESS);
  DWORD version = 30;
  // The version is overwritten after the previous filter has gone, since its destructor saves
  // settings as well and would put its own version back. The last argument is the size of the
  // DWORD.
  RegSetValueExW(k, u"Settings Version", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&version), 4);
  RegCloseKey(k);
  {
    FilterRef f;
    // Checks only that the stored 30 was not taken over and leaves open which default replaces it.
    EXPECT_NE(Get(f.config.get(), kQuantI).intVal, 30);
  }
}

// ---- closed captions ----

TEST_F(AvcFilter, CaptionBlocks) {
  FilterRef f;
  auto* pin = static_cast<CH264EncCCInputPin*>(f.filter->GetPin(1));
  ASSERT_NE(pin, nullptr);
  CMediaType line21;
  line21.SetType(&MEDIATYPE_AUXLine21Data);
  line21.SetSubtype(&MEDIASUBTYPE_Line21_BytePair);
  EXPECT_EQ(pin->CheckMediaType(&line21), S_OK);
  CMediaType video = I420(16, 16);
  // The refusal is S_FALSE, which SUCCEEDED would count as success, so the result has to be
  // compared exactly.
  EXPECT_EQ(pin->CheckMediaType(&video), S_FALSE);

  const CaptionBlockDesc* d = nullptr;
  // With no captions waiting the call returns S_FALSE and leaves the pointer null; callers must
  // test for S_OK before they use the block.
  EXPECT_EQ(pin->TakeCaptionBlock(&d), S_FALSE);
  EXPECT_EQ(d, nullptr);
  // The sample only points into the vector, which is gone when the lambda returns. Blocks are
  // taken later, so the pin must have copied the bytes during Receive.
  auto Send = [&](std::vector<uint8_t> bytes) {
    CMediaSample s("cc", nullptr, nullptr, bytes.data(), LONG(bytes.size()));
    EXPECT_EQ(s.SetActualDataLength(LONG(bytes.size())), S_OK);
    pin->Receive(&s);
  };
  Send({0x94, 0x2C});
  Send({});  // nothing added
  ASSERT_EQ(pin->TakeCaptionBlock(&d), S_OK);
  // A block is ten leading bytes, three bytes for each caption pair and one closing byte, here 10
  // + 3 + 1 = 14. Byte 8 holds 0xC0 | number of pairs, so 0xC1 for a single pair. The empty sample
  // sent above must not raise that number.
  const std::vector<uint8_t> expect = {0xB5, 0x00, 0x31, 0x47, 0x41, 0x39, 0x34,
                                       0x03, 0xC1, 0xFF, 0xFC, 0x94, 0x2C, 0xFF};
  ASSERT_EQ(size_t(d->length), expect.size());
  EXPECT_EQ(std::vector<uint8_t>(d->data, d->data + d->length), expect);
  EXPECT_EQ(d->kind, 1);
  // 40 pairs (and an odd byte) before one picture: the first 31 are kept.
  std::vector<uint8_t> many;
  // 81 bytes make 40 pairs with one byte left over. Each byte equals its index, so the check below
  // can tell which pair landed where.
  for (int i = 0; i < 81; ++i) many.push_back(uint8_t(i));
  Send(many);
  ASSERT_EQ(pin->TakeCaptionBlock(&d), S_OK);
  EXPECT_EQ(d->length, 10 + 93 + 1);
  EXPECT_EQ(d->data[8], 0xC0 | 31);
  // The last pair kept is number 30, made of bytes 60 and 61. Its entry starts at 10 + 30 * 3 =
  // 100, and its third byte holds the second byte of the pair, 61.
  EXPECT_EQ(d->data[10 + 90 + 2], 61);
  // After 64 blocks the first slot is used again from its start.
  const uint8_t* first_slot = nullptr;
  // Two blocks have been taken already, numbers 0 and 1, so i is the number of the block in this
  // loop. Number 64 is the 65th and returns to the slot of block 0.
  for (int i = 2; i < 65; ++i) {
    Send({uint8_t(i), 0x20});
    ASSERT_EQ(pin->TakeCaptionBlock(&d), S_OK);
    if (i == 64) first_slot = d->data;
  }
  // A length of 14 is one pair in a fresh block. Had the slot been continued instead of restarted,
  // the block would be longer.
  EXPECT_EQ(d->length, 14);
  EXPECT_EQ(d->data[11], 64);
  (void)first_slot;
}

// ---- in a graph ----

class AvcFilterGraph : public AvcFilter {
 protected:
  // Makes a new graph and a new encoder on each call, which is why loops over cases can call it
  // again. Nothing is connected yet, so tests can still change parameters before Build.
  void SetUp() override {
    AvcFilter::SetUp();
    ASSERT_EQ(CoCreateInstance(CLSID_FilterGraph, nullptr, CLSCTX_INPROC_SERVER, IID_IGraphBuilder,
                               graph.put_void()),
              S_OK);
    EXPECT_TRUE(SUCCEEDED(graph.As(IID_IMediaControl, &control)));
    EXPECT_TRUE(SUCCEEDED(graph.As(IID_IMediaEvent, &events)));
    ASSERT_EQ(
        CoCreateInstance(CLSID_H264EncFilter, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter, enc.put_void()),
        S_OK);
    EXPECT_TRUE(SUCCEEDED(enc.As(IID_IModuleConfig, &config)));
    // Intra pictures only, at a fixed quantiser.
    SetInt(config.get(), kMaxGop, 1);
    // Without B pictures the coding order equals the input order, so tests can work out a sample's
    // expected times from its number.
    SetInt(config.get(), kMaxBFrames, 0);
    SetInt(config.get(), kBitRateMode, 1);
    ASSERT_EQ(config->CommitChanges(nullptr), S_OK);
  }
  // Stops the graph first, so that no streaming thread is at work while the references go. The
  // test on control covers a SetUp that failed early, and also the second call by gtest after a
  // loop that has already torn down its last case.
  void TearDown() override {
    if (control) control->Stop();
    events.reset();
    control.reset();
    config.reset();
    enc.reset();
    graph.reset();
  }
  // Connects source to encoder first and encoder to sink second. The order is needed because the
  // encoder offers no output types until its input is connected. A failed first connection is
  // returned at once; otherwise the result is that of the second.
  HRESULT Build(const CMediaType& mt, std::vector<RawFrame> frames) {
    HRESULT hr = S_OK;
    source_ = new RawSourceFilter(mt, std::move(frames), &hr);
    source_->NonDelegatingQueryInterface(IID_IBaseFilter, src.put_void());
    EXPECT_EQ(graph->AddFilter(src.get(), u"source"), S_OK);
    EXPECT_EQ(graph->AddFilter(enc.get(), u"Video Encoder"), S_OK);
    sink_ = new RecordingSinkFilter(&hr);
    sink_->NonDelegatingQueryInterface(IID_IBaseFilter, snk.put_void());
    EXPECT_EQ(graph->AddFilter(snk.get(), u"sink"), S_OK);
    auto a = ComPtr<IPin>::Attach(FirstPin(src.get(), PINDIR_OUTPUT));
    ComPtr<IPin> in, out;
    enc->FindPin(u"In", in.put());
    enc->FindPin(u"Out", out.put());
    // The null media type leaves the choice to the two pins, so the encoder's own ranking and
    // checks take part.
    hr = graph->ConnectDirect(a.get(), in.get(), nullptr);
    if (FAILED(hr)) return hr;
    auto d = ComPtr<IPin>::Attach(FirstPin(snk.get(), PINDIR_INPUT));
    return graph->ConnectDirect(out.get(), d.get(), nullptr);
  }
  // Waits at most 60 seconds. After a timeout code is 0 and not EC_COMPLETE, so a graph that hangs
  // fails the caller's comparison. The graph is stopped before the return, so the sink's records
  // no longer change.
  LONG RunToEnd() {
    EXPECT_EQ(control->Run(), S_OK);
    LONG code = 0;
    events->WaitForCompletion(60000, &code);
    control->Stop();
    return code;
  }
  CMediaType OutputType() {
    ComPtr<IPin> out;
    enc->FindPin(u"Out", out.put());
    AM_MEDIA_TYPE mt{};
    EXPECT_EQ(out->ConnectionMediaType(&mt), S_OK);
    // Takes a deep copy, format block included, so the block that ConnectionMediaType allocated
    // can be freed before the return.
    CMediaType r(mt);
    FreeMediaType(mt);
    return r;
  }

  ComPtr<IGraphBuilder> graph;
  ComPtr<IMediaControl> control;
  ComPtr<IMediaEvent> events;
  ComPtr<IBaseFilter> src, enc, snk;
  ComPtr<IModuleConfig> config;
  // source_ and sink_ are plain pointers for the test classes' own methods. src and snk hold the
  // references that keep the objects alive.
  RawSourceFilter* source_ = nullptr;
  RecordingSinkFilter* sink_ = nullptr;
};

// Every output sample is one access unit; written out as Annex B the stream decodes with ffmpeg
// to the right number of pictures of the right size.
TEST_F(AvcFilterGraph, EncodesDecodableStreamFromEachInputFormat) {
  if (!suite_test::have_program("ffmpeg")) GTEST_SKIP() << "ffmpeg missing";
  struct Case {
    GUID sub;
    DWORD fourcc;
    WORD bits;
  } cases[] = {{MEDIASUBTYPE_I420, FCC('I', '4', '2', '0'), 12},
               {MEDIASUBTYPE_YV12, FCC('Y', 'V', '1', '2'), 12},
               {MEDIASUBTYPE_YUY2, FCC('Y', 'U', 'Y', '2'), 16},
               {MEDIASUBTYPE_UYVY, FCC('U', 'Y', 'V', 'Y'), 16}};
  const int w = 96, h = 64, count = 6;
  for (const auto& c : cases) {
    // gtest has called SetUp once already; this call gives each case its own graph and encoder,
    // matched by the TearDown at the end of the loop body.
    SetUp();
    CMediaType mt = UncompressedVideoType(c.sub, c.fourcc, w, h, c.bits, true);
    ASSERT_EQ(Build(mt, Frames(c.fourcc, w, h, count)), S_OK);
    CMediaType out = OutputType();
    EXPECT_EQ(*out.Subtype(), MEDIASUBTYPE_VeltraneAvc);
    EXPECT_EQ(*out.FormatType(), FORMAT_VideoInfo2);
    EXPECT_GT(out.FormatLength(), 112u);  // parameter sets follow the block
    EXPECT_EQ(RunToEnd(), EC_COMPLETE);
    auto recs = sink_->Records();
    // One sample per picture, and the engine may close the sequence with an end-of-sequence unit.
    std::vector<uint8_t> stream;
    int pictures = 0;
    for (const auto& r : recs) {
      // Byte 4 is read below: after a start code of four bytes it is the NAL unit header, whose
      // low five bits give the unit type.
      ASSERT_GE(r.data.size(), 5u);
      EXPECT_EQ(r.data[0], 0);
      stream.insert(stream.end(), r.data.begin(), r.data.end());
      if ((r.data[4] & 0x1F) == 10) continue;  // end of sequence
      // Times come back with the frame record when the engine returns it.
      if (r.time_result == S_OK) {
        EXPECT_EQ(r.start, pictures * 400000);
        EXPECT_EQ(r.stop, (pictures + 1) * 400000);
        EXPECT_TRUE(r.sync);  // every picture is intra coded here
      }
      // Samples without a time are counted too, so the expected start of the next stamped picture
      // stays right.
      ++pictures;
    }
    EXPECT_EQ(pictures, count);
    EXPECT_EQ(sink_->EndOfStreamCount(), 1);
    const std::string dir = suite_test::make_temp_dir("avc");
    const std::string file = dir + "/out.264";
    // The temporary stream is flushed and closed at the end of the statement, before ffprobe opens
    // the file.
    std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(stream.data()), stream.size());
    std::string probe;
    ASSERT_EQ(suite_test::run_command(
                  "ffprobe -v error -show_entries stream=width,height -of csv=p=0 " + file, &probe),
              0);
    EXPECT_EQ(probe.substr(0, 5), "96,64");
    // With -xerror ffmpeg exits with a failure on an error, so a damaged stream shows in the exit
    // code and not only in the log.
    ASSERT_EQ(suite_test::run_command("ffmpeg -v error -xerror -f h264 -i " + file +
                                      " -f rawvideo -pix_fmt yuv420p " + dir + "/out.yuv"),
              0);
    // Six pictures of 9216 bytes each make 55296. A lost or doubled picture changes the size.
    EXPECT_EQ(std::filesystem::file_size(dir + "/out.yuv"), size_t(w * h * 3 / 2 * count));
    TearDown();
  }
}

// Interlaced input: the defaults taken with an interlaced input connected code field pictures,
// and the stream decodes to interlaced frames.
TEST_F(AvcFilterGraph, InterlacedInputCodesFieldPictures) {
  if (!suite_test::have_program("ffmpeg")) GTEST_SKIP() << "ffmpeg missing";
  const int w = 96, h = 64, count = 6;
  CMediaType mt = UncompressedVideoType(MEDIASUBTYPE_YUY2, FCC('Y', 'U', 'Y', '2'), w, h, 16, true);
  // The cast is valid because the last argument above asked for a VIDEOINFOHEADER2 block. The
  // flags are set before Build, which hands the type to the source.
  reinterpret_cast<VIDEOINFOHEADER2*>(mt.Format())->dwInterlaceFlags =
      AMINTERLACE_IsInterlaced | AMINTERLACE_Field1First;
  ASSERT_EQ(Build(mt, Frames(FCC('Y', 'U', 'Y', '2'), w, h, count)), S_OK);
  // Comes after Build, because loading the defaults takes the connected input into account. That
  // is how a progressive preset ends up with interlace mode 1.
  SetInt(config.get(), kPreset, 2);  // a progressive Main profile preset
  SetInt(config.get(), kSetDefaults, 1);
  ASSERT_EQ(config->CommitChanges(nullptr), S_OK);
  // Goes from the interface to the implementing class step by step, as each cast may adjust the
  // pointer. It works only because the encoder runs in this process, and nothing checks the type
  // at run time.
  auto* f = static_cast<CH264EncFilter*>(static_cast<CBaseFilter*>(static_cast<IBaseFilter*>(enc.get())));
  EXPECT_EQ(f->Params().h264.interlace_mode, 1);
  EXPECT_EQ(RunToEnd(), EC_COMPLETE);
  std::vector<uint8_t> stream;
  for (const auto& r : sink_->Records()) stream.insert(stream.end(), r.data.begin(), r.data.end());
  const std::string dir = suite_test::make_temp_dir("avc");
  const std::string file = dir + "/fields.264";
  std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(stream.data()), stream.size());
  std::string probe;
  ASSERT_EQ(
      suite_test::run_command(
          "ffprobe -v error -show_frames -show_entries frame=interlaced_frame -of csv=p=0 " + file, &probe),
      0);
  std::string want;
  // One line per decoded frame: the two field pictures of a frame must come out as one frame,
  // giving six lines and not twelve.
  for (int n = 0; n < count; ++n) want += "1\n";
  EXPECT_EQ(probe, want);
  ASSERT_EQ(suite_test::run_command("ffmpeg -v error -xerror -f h264 -i " + file +
                                    " -f rawvideo -pix_fmt yuv420p " + dir + "/out.yuv"),
            0);
  EXPECT_EQ(std::filesystem::file_size(dir + "/out.yuv"), size_t(w * h * 3 / 2 * count));
}

// Interlaced input with the coding mode "Interlaced frame": macroblock-adaptive frames, decoding
// without error to interlaced frames.
TEST_F(AvcFilterGraph, InterlacedFrameCodingModeCodesMacroblockAdaptiveFrames) {
  if (!suite_test::have_program("ffmpeg")) GTEST_SKIP() << "ffmpeg missing";
  const int w = 96, h = 64, count = 6;
  CMediaType mt = UncompressedVideoType(MEDIASUBTYPE_YUY2, FCC('Y', 'U', 'Y', '2'), w, h, 16, true);
  reinterpret_cast<VIDEOINFOHEADER2*>(mt.Format())->dwInterlaceFlags =
      AMINTERLACE_IsInterlaced | AMINTERLACE_Field1First;
  ASSERT_EQ(Build(mt, Frames(FCC('Y', 'U', 'Y', '2'), w, h, count)), S_OK);
  SetInt(config.get(), kPreset, 2);
  SetInt(config.get(), kSetDefaults, 1);
  ASSERT_EQ(config->CommitChanges(nullptr), S_OK);
  // Committed on its own after the defaults, which by themselves give interlace mode 1 for this
  // input, as the test before shows.
  SetInt(config.get(), kCodingMode, 2);
  ASSERT_EQ(config->CommitChanges(nullptr), S_OK);
  auto* f = static_cast<CH264EncFilter*>(static_cast<CBaseFilter*>(static_cast<IBaseFilter*>(enc.get())));
  EXPECT_EQ(f->Params().h264.interlace_mode, 2);
  EXPECT_EQ(RunToEnd(), EC_COMPLETE);
  std::vector<uint8_t> stream;
  for (const auto& r : sink_->Records()) stream.insert(stream.end(), r.data.begin(), r.data.end());
  const std::string dir = suite_test::make_temp_dir("avc");
  const std::string file = dir + "/mbaff.264";
  std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(stream.data()), stream.size());
  std::string probe;
  ASSERT_EQ(
      suite_test::run_command(
          "ffprobe -v error -show_frames -show_entries frame=interlaced_frame -of csv=p=0 " + file, &probe),
      0);
  std::string want;
  for (int n = 0; n < count; ++n) want += "1\n";
  EXPECT_EQ(probe, want);
  std::string trace;
  // trace_headers writes the parsed headers to ffmpeg's log on the error output, hence 2>&1. With
  // -c copy the stream is only parsed, not decoded and coded again.
  suite_test::run_command(
      "ffmpeg -hide_banner -f h264 -i " + file + " -c copy -bsf:v trace_headers -f null - 2>&1", &trace);
  // The search text includes the column spacing of the trace, so a different layout in ffmpeg's
  // log would fail here although the stream is right.
  EXPECT_NE(trace.find("mb_adaptive_frame_field_flag                                1 = 1"),
            std::string::npos);
  ASSERT_EQ(suite_test::run_command("ffmpeg -v error -xerror -f h264 -i " + file +
                                    " -f rawvideo -pix_fmt yuv420p " + dir + "/out.yuv"),
            0);
  EXPECT_EQ(std::filesystem::file_size(dir + "/out.yuv"), size_t(w * h * 3 / 2 * count));
}

// The interlaced video types' presets with their own defaults in a graph: field pictures coded
// with CABAC, the stream decoding without error to interlaced frames.
TEST_F(AvcFilterGraph, InterlacedPresetsCodeCabacFieldPictures) {
  if (!suite_test::have_program("ffmpeg")) GTEST_SKIP() << "ffmpeg missing";
  const int w = 720, h = 576, count = 4;
  for (const int preset : {4, 6, 8}) {  // dvd, high-dvd, bd-sd
    SCOPED_TRACE(preset);
    SetUp();
    CMediaType mt = UncompressedVideoType(MEDIASUBTYPE_YUY2, FCC('Y', 'U', 'Y', '2'), w, h, 16, true);
    // Field1First is the source's side of the check further down that every decoded frame has its
    // top field first.
    reinterpret_cast<VIDEOINFOHEADER2*>(mt.Format())->dwInterlaceFlags =
        AMINTERLACE_IsInterlaced | AMINTERLACE_Field1First;
    ASSERT_EQ(Build(mt, Frames(FCC('Y', 'U', 'Y', '2'), w, h, count)), S_OK);
    SetInt(config.get(), kPreset, preset);
    SetInt(config.get(), kSetDefaults, 1);
    ASSERT_EQ(config->CommitChanges(nullptr), S_OK);
    auto* f = static_cast<CH264EncFilter*>(static_cast<CBaseFilter*>(static_cast<IBaseFilter*>(enc.get())));
    // Both values must come from the preset's defaults together with the input, since the test
    // sets neither of them.
    EXPECT_EQ(f->Params().h264.interlace_mode, 1);
    EXPECT_EQ(f->Params().h264.entropy_coding_mode, 1);
    EXPECT_EQ(RunToEnd(), EC_COMPLETE);
    std::vector<uint8_t> stream;
    for (const auto& r : sink_->Records()) stream.insert(stream.end(), r.data.begin(), r.data.end());
    const std::string dir = suite_test::make_temp_dir("avc");
    const std::string file = dir + "/preset.264";
    std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(stream.data()), stream.size());
    std::string probe;
    ASSERT_EQ(suite_test::run_command("ffprobe -v error -show_frames -show_entries "
                                      "frame=interlaced_frame,top_field_first -of csv=p=0 " +
                                          file,
                                      &probe),
              0);
    // Each frame interlaced, top field first (the presets' time codes may follow on the line).
    int frames = 0;
    std::istringstream lines(probe);
    for (std::string line; std::getline(lines, line);) {
      if (line.empty()) continue;
      ++frames;
      // The line must be exactly "1,1" or go on with a comma. A line of three characters is
      // compared whole; a longer one must start with "1,1,", so "1,10" would fail.
      EXPECT_EQ(line.substr(0, 4), line.size() > 3 ? "1,1," : "1,1") << line;
    }
    EXPECT_EQ(frames, count);
    std::string trace;
    suite_test::run_command(
        "ffmpeg -hide_banner -f h264 -i " + file + " -c copy -bsf:v trace_headers -f null - 2>&1", &trace);
    EXPECT_NE(trace.find("entropy_coding_mode_flag                                    1 = 1"),
              std::string::npos);
    ASSERT_EQ(suite_test::run_command("ffmpeg -v error -xerror -f h264 -i " + file +
                                      " -f rawvideo -pix_fmt yuv420p " + dir + "/out.yuv"),
              0);
    EXPECT_EQ(std::filesystem::file_size(dir + "/out.yuv"), size_t(w * h * 3 / 2 * count));
    TearDown();
  }
}

TEST_F(AvcFilterGraph, OutputTypesOffered) {
  ASSERT_EQ(Build(I420(96, 64), Frames(FCC('I', '4', '2', '0'), 96, 64, 1)), S_OK);
  auto* f = static_cast<CH264EncFilter*>(static_cast<CBaseFilter*>(static_cast<IBaseFilter*>(enc.get())));
  (void)f;
  ComPtr<IPin> out;
  enc->FindPin(u"Out", out.put());
  ComPtr<IEnumMediaTypes> e;
  ASSERT_EQ(out->EnumMediaTypes(e.put()), S_OK);
  std::vector<CMediaType> types;
  AM_MEDIA_TYPE* mt = nullptr;
  while (e->Next(1, &mt, nullptr) == S_OK) {
    types.emplace_back(*mt);
    // Each type from the enumerator is an allocation of its own that the caller must release; the
    // vector already holds a copy.
    DeleteMediaType(mt);
  }
  ASSERT_EQ(types.size(), 3u);
  const GUID formats[] = {FORMAT_VideoInfo2, FORMAT_VideoInfo, FORMAT_MPEG2Video};
  // The number of bytes in front of the parameter sets in each format block. For MPEG2VIDEOINFO
  // that is the offset of its sequence header array, not the size of the structure.
  const ULONG fixed[] = {112, 88, 132};
  // What remains of the first block is the length of the parameter sets. The loop demands the same
  // length and the same bytes from all three types.
  ULONG n = types[0].FormatLength() - 112;
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(*types[i].FormatType(), formats[i]);
    EXPECT_EQ(types[i].FormatLength(), fixed[i] + n);
    EXPECT_EQ(std::memcmp(types[i].Format() + fixed[i], types[0].Format() + 112, n), 0);
    EXPECT_TRUE(types[i].IsTemporalCompressed());
  }
  auto* m2 = reinterpret_cast<const MPEG2VIDEOINFO*>(types[2].Format());
  EXPECT_EQ(m2->cbSequenceHeader, n);
  EXPECT_EQ(m2->hdr.bmiHeader.biCompression, FCC('H', '2', '6', '4'));
  // A sequence parameter set comes first.
  const BYTE* sets = types[0].Format() + 112;
  ASSERT_GE(n, 5u);
  EXPECT_EQ(sets[4] & 0x1F, 7);
}

TEST_F(AvcFilterGraph, UnsupportedTypeRefusedAtConnection) {
  FilterHarness h(enc.get(), u"In", u"Out");
  CMediaType nv12 = UncompressedVideoType(MEDIASUBTYPE_NV12, FCC('N', 'V', '1', '2'), 96, 64, 12, true);
  // Only the failure counts here, not its code, as the connection may report another error than
  // the pin's own check.
  EXPECT_TRUE(FAILED(h.SetInputType(nv12)));
}

// The short sample is refused where it is pushed, and the stream ends with the error.
TEST_F(AvcFilterGraph, ShortSampleAbortsWithError) {
  auto frames = Frames(FCC('I', '4', '2', '0'), 96, 64, 3);
  // A 96x64 I420 picture needs 9216 bytes. The first frame stays whole, so the refusal comes while
  // the stream is already running.
  frames[1].data.resize(100);
  FilterHarness h(enc.get(), u"In", u"Out");
  ASSERT_EQ(h.SetInputType(I420(96, 64)), S_OK);
  ASSERT_EQ(h.Run(), S_OK);
  EXPECT_EQ(h.Push(frames[0]), S_OK);
  EXPECT_TRUE(FAILED(h.Push(frames[1])));
  EXPECT_EQ(h.WaitForCompletion(20000), EC_ERRORABORT);
  h.Stop();
  // Whether the first picture had left the encoder when the error came is a matter of timing, so
  // both none and one are accepted.
  EXPECT_LE(h.Pull().size(), 1u);  // nothing after the short sample
}

TEST_F(AvcFilterGraph, MultiPassSideFiles) {
  const std::string dir = suite_test::make_temp_dir("mp");
  const std::string base = dir + "/stats";
  VARIANT v;
  VariantInit(&v);
  v.vt = VT_BSTR;
  std::u16string wbase(base.begin(), base.end());
  v.bstrVal = SysAllocString(wbase.c_str());
  ASSERT_EQ(config->SetValue(&kStatistics, &v), S_OK);
  // The string is freed before the commit, so the filter has to have copied it in SetValue.
  VariantClear(&v);
  // In mode 0 a commit would put the pass mode back to 0, as CommitConversions shows, and no
  // analysis pass would take place.
  SetInt(config.get(), kBitRateMode, 2);
  ASSERT_EQ(config->CommitChanges(nullptr), S_OK);
  ASSERT_EQ(Build(I420(96, 64), Frames(FCC('I', '4', '2', '0'), 96, 64, 4)), S_OK);
  // Connecting resets the pass mode: set it afterwards.
  SetInt(config.get(), kPassMode, 1);
  ASSERT_EQ(config->CommitChanges(nullptr), S_OK);
  EXPECT_EQ(Get(config.get(), kPassMode).intVal, 1);
  EXPECT_EQ(RunToEnd(), EC_COMPLETE);
  const size_t first = sink_->Records().size();
  // A lower bound, since an end-of-sequence unit may follow the four pictures as a sample of its
  // own.
  EXPECT_GE(first, 4u);
  // The analysis pass left the engine's statistics: "AVCS", version 7, one 68-byte record a picture.
  {
    std::ifstream f(base + ".md0", std::ios::binary);
    const std::string st((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    // Four pictures give 8 + 4 * 68 = 280 bytes.
    EXPECT_EQ(st.size(), 8u + 68u * 4u);
    EXPECT_EQ(st.substr(0, 4), "AVCS");
  }
  // Empties the sink between the passes, so that the count below covers the second pass alone.
  sink_->Clear();
  SetInt(config.get(), kPassMode, 2);
  ASSERT_EQ(config->CommitChanges(nullptr), S_OK);
  EXPECT_EQ(RunToEnd(), EC_COMPLETE);
  EXPECT_EQ(sink_->Records().size(), first);
  // Whatever the engine kept between the passes is gone after the encoding pass.
  EXPECT_FALSE(std::filesystem::exists(base + ".md0"));
}

}  // namespace

namespace {

TEST_F(AvcFilter, RegisteredByClassIdentifier) {
  wchar_t dummy = 0;
  (void)dummy;
  // The text form of a GUID takes 38 characters and a terminator. StringFromGUID2 returns 0 if the
  // buffer is too small, which the check below would catch.
  OLECHAR clsid[64];
  ASSERT_GT(StringFromGUID2(CLSID_H264EncFilter, clsid, 64), 0);
  std::u16string key = u"Filter\\";
  key += clsid;
  HKEY k = nullptr;
  EXPECT_EQ(RegOpenKeyExW(HKEY_CLASSES_ROOT, key.c_str(), 0, KEY_READ, &k), ERROR_SUCCESS);
  if (k) RegCloseKey(k);
  // Listed in the video compressor category.
  bool found = false;
  for (const auto& rec : ReadFilterRecords(&CLSID_VideoCompressorCategory))
    if (rec.clsid == CLSID_H264EncFilter) {
      found = true;
      EXPECT_EQ(rec.merit, 0x200000u);
      // Covers all three pins, the caption input included.
      EXPECT_EQ(rec.pins.size(), 3u);
      EXPECT_EQ(rec.name, u"Veltrane AVC/H.264 Video Encoder");
    }
  EXPECT_TRUE(found);
}

TEST_F(AvcFilter, TimeQueueGivesInputTimesInOrder) {
  FilterRef f;
  // Brings the queue to a known start, so that the first times taken are the first ones put in.
  f.filter->ResetTimeQueue();
  // Queued in input order; the units leave in coding order (I P B) and take the times ascending.
  const int64_t starts[] = {0, 400000, 800000};
  for (int64_t s : starts) {
    const int64_t e = s + 400000;
    f.filter->PutTimes(&s, &e);
  }
  for (int i = 0; i < 3; ++i) {
    int64_t a = -1, b = -1;
    f.filter->TakeTimes(&a, &b);
    EXPECT_EQ(a, i * 400000);
    EXPECT_EQ(b, (i + 1) * 400000);
  }
  int64_t a = 0, b = 0;
  f.filter->TakeTimes(&a, &b);  // empty: continues from the last stop
  EXPECT_EQ(a, 1200000);
  // The made-up span is one unit long: it starts at the last stop, 1200000, and so keeps the times
  // ascending.
  EXPECT_EQ(b, 1200001);
  // Swapped and missing times.
  f.filter->ResetTimeQueue();
  const int64_t s1 = 500, e1 = 100;
  f.filter->PutTimes(&s1, &e1);
  f.filter->PutTimes(nullptr, nullptr);
  f.filter->TakeTimes(&a, &b);
  // The pair went in as 500 to 100 and comes out in ascending order.
  EXPECT_EQ(a, 100);
  EXPECT_EQ(b, 500);
  f.filter->TakeTimes(&a, &b);
  // Missing times are treated like an empty queue: the span starts at the previous stop, 500, and
  // lasts one unit.
  EXPECT_EQ(a, 500);
  EXPECT_EQ(b, 501);
}

// Fixed output frame rates repeat or drop input pictures.
TEST_F(AvcFilterGraph, FrameRateConversion) {
  // The picture count follows from running time and output rate. Four frames of 40 ms last 160 ms,
  // which is 8 pictures at 50 per second; six frames of about 33.3 ms last 200 ms, which is 3 at
  // 15 per second. The third case has equal rates and must change nothing.
  struct Case {
    REFERENCE_TIME in_duration;
    double out_rate;
    int frames;
    int pictures;
  } cases[] = {{400000, 50.0, 4, 8}, {333333, 15.0, 6, 3}, {400000, 25.0, 5, 5}};
  for (const auto& c : cases) {
    SetUp();
    SetInt(config.get(), kFixedOutputRate, 1);
    SetDouble(config.get(), kOutputRate, c.out_rate);
    ASSERT_EQ(config->CommitChanges(nullptr), S_OK);
    CMediaType mt =
        UncompressedVideoType(MEDIASUBTYPE_I420, FCC('I', '4', '2', '0'), 64, 48, 12, true, 0, c.in_duration);
    // The frames are stamped with the same duration that the media type announces, so the type and
    // the sample times agree on the input rate.
    ASSERT_EQ(Build(mt, Frames(FCC('I', '4', '2', '0'), 64, 48, c.frames, c.in_duration)), S_OK);
    EXPECT_EQ(RunToEnd(), EC_COMPLETE);
    int pictures = 0;
    for (const auto& r : sink_->Records())
      if (r.data.size() > 4 && (r.data[4] & 0x1F) != 10) ++pictures;
    EXPECT_EQ(pictures, c.pictures) << c.out_rate;
    TearDown();
  }
}

// Stop in the middle of a stream and run again: the engine starts afresh.
TEST_F(AvcFilterGraph, StopMidStreamAndRunAgain) {
  ASSERT_EQ(Build(I420(64, 48), Frames(FCC('I', '4', '2', '0'), 64, 48, 30)), S_OK);
  // The delay in the sink slows the stream down, so that it is still under way when Stop is called
  // after the first sample.
  sink_->receive_delay_ms = 5;
  ASSERT_EQ(control->Run(), S_OK);
  ASSERT_TRUE(sink_->WaitForRecords(1)) << "no sample reached the sink";
  EXPECT_EQ(control->Stop(), S_OK);
  sink_->receive_delay_ms = 0;
  // Done after Stop, when no sample of the first run can still arrive. The 30 pictures counted
  // below therefore belong to the second run alone.
  sink_->Clear();
  EXPECT_EQ(RunToEnd(), EC_COMPLETE);
  int pictures = 0;
  for (const auto& r : sink_->Records())
    if (r.data.size() > 4 && (r.data[4] & 0x1F) != 10) ++pictures;
  EXPECT_EQ(pictures, 30);
}

// End of stream without any picture still ends the stream downstream.
TEST_F(AvcFilterGraph, EndOfStreamWithoutPictures) {
  FilterHarness h(enc.get(), u"In", u"Out");
  ASSERT_EQ(h.SetInputType(I420(64, 48)), S_OK);
  EXPECT_EQ(h.RunToEnd({}), EC_COMPLETE);
  // Exactly one: the end of stream must be neither swallowed nor sent twice when there was nothing
  // to encode.
  EXPECT_EQ(h.Sink()->EndOfStreamCount(), 1);
}

// A failing downstream filter stops the encoding instead of being ignored.
TEST_F(AvcFilterGraph, DownstreamFailureStopsStream) {
  FilterHarness h(enc.get(), u"In", u"Out");
  ASSERT_EQ(h.SetInputType(I420(64, 48)), S_OK);
  // Set only after the input type was accepted, so the failure strikes during streaming.
  h.Sink()->receive_result = E_FAIL;
  EXPECT_EQ(h.RunToEnd(Frames(FCC('I', '4', '2', '0'), 64, 48, 20), 20000), EC_ERRORABORT);
  // Fewer records than input frames show that the encoder did not run on through the whole input
  // after the first failure.
  EXPECT_LT(h.Pull().size(), 20u);
}

// A sample call that fails on the way out (a length beyond the buffer, say) stops the encoding
// with that error: no picture goes out with a wrong length, time or flags.
TEST_F(AvcFilterGraph, FailingSampleCallStopsStream) {
  using dshow_test::SampleFault;
  for (SampleFault fault : {SampleFault::kSetActualDataLength, SampleFault::kSetTime,
                            SampleFault::kSetSyncPoint, SampleFault::kSetDiscontinuity}) {
    SCOPED_TRACE(static_cast<int>(fault));
    // Each fault gets an encoder of its own, so no state left by the previous error can influence
    // the next. It does not have the settings that SetUp gives to enc.
    ComPtr<IBaseFilter> e;
    ASSERT_EQ(
        CoCreateInstance(CLSID_H264EncFilter, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter, e.put_void()),
        S_OK);
    FilterHarness h(e.get(), u"In", u"Out");
    h.Sink()->sample_fault = fault;
    ASSERT_EQ(h.SetInputType(I420(64, 48)), S_OK);
    EXPECT_EQ(h.RunToEnd(Frames(FCC('I', '4', '2', '0'), 64, 48, 5), 20000), EC_ERRORABORT);
    h.Stop();
    // Each of these calls comes before the sample is handed on, so even the first picture must not
    // reach the sink.
    EXPECT_TRUE(h.Pull().empty());
  }
}

}  // namespace

namespace {

// Output aspect ratio and the "VSS" output media type.
TEST_F(AvcFilterGraph, OutputAspectAndVssTypes) {
  // The input is 720x576 at 16:9. In automatic mode that ratio stays although 4:3 is set; in
  // manual mode the picture ratio 4:3 is used as given. A sample ratio of 16:15 is converted: 720
  // * 16 to 576 * 15 is 11520 to 8640, which reduces to 4:3.
  struct Case {
    int use_sar, auto_mode, x, y;
    DWORD ax, ay;
  } cases[] = {{0, 1, 4, 3, 16, 9}, {0, 0, 4, 3, 4, 3}, {1, 0, 16, 15, 4, 3}};
  for (const auto& c : cases) {
    SetUp();
    CMediaType mt = UncompressedVideoType(MEDIASUBTYPE_I420, FCC('I', '4', '2', '0'), 720, 576, 12, true, 0,
                                          400000, 16, 9);
    // No frames are needed, as the test only looks at the types offered once the input is
    // connected.
    ASSERT_EQ(Build(mt, {}), S_OK);
    SetInt(config.get(), kUseSar, c.use_sar);
    SetInt(config.get(), kParAuto, c.auto_mode);
    SetInt(config.get(), kSarAuto, c.auto_mode);
    SetInt(config.get(), c.use_sar ? kSarX : kParX, c.x);
    SetInt(config.get(), c.use_sar ? kSarY : kParY, c.y);
    ASSERT_EQ(config->CommitChanges(nullptr), S_OK);
    ComPtr<IPin> out;
    enc->FindPin(u"Out", out.put());
    ComPtr<IEnumMediaTypes> e;
    ASSERT_EQ(out->EnumMediaTypes(e.put()), S_OK);
    AM_MEDIA_TYPE* first = nullptr;
    // Only the first type is read. The cast below relies on the VIDEOINFOHEADER2 form being
    // offered first, as OutputTypesOffered checks.
    ASSERT_EQ(e->Next(1, &first, nullptr), S_OK);
    auto* vih2 = reinterpret_cast<const VIDEOINFOHEADER2*>(first->pbFormat);
    EXPECT_EQ(vih2->dwPictAspectRatioX, c.ax);
    EXPECT_EQ(vih2->dwPictAspectRatioY, c.ay);
    DeleteMediaType(first);
    TearDown();
  }
  SetUp();
  ASSERT_EQ(Build(I420(64, 48), {}), S_OK);
  SetInt(config.get(), kOutputMediatype, 1);
  ASSERT_EQ(config->CommitChanges(nullptr), S_OK);
  ComPtr<IPin> out;
  enc->FindPin(u"Out", out.put());
  ComPtr<IEnumMediaTypes> e;
  ASSERT_EQ(out->EnumMediaTypes(e.put()), S_OK);
  std::vector<CMediaType> types;
  AM_MEDIA_TYPE* mt = nullptr;
  while (e->Next(1, &mt, nullptr) == S_OK) {
    types.emplace_back(*mt);
    DeleteMediaType(mt);
  }
  // One type fewer than with the default setting, as the MPEG2VIDEOINFO form is missing. The
  // lengths below are the bare 112 and 88 bytes, so no parameter sets are appended either.
  ASSERT_EQ(types.size(), 2u);
  EXPECT_EQ(types[0].FormatLength(), 112u);
  EXPECT_EQ(types[1].FormatLength(), 88u);
  EXPECT_EQ(reinterpret_cast<const VIDEOINFOHEADER*>(types[1].Format())->bmiHeader.biCompression,
            FCC('V', 'S', 'S', 'H'));
}

// The filter's deliver side on a paused graph: times from the frame record, sync from its flags,
// statistics into the "[State]" parameters, and every second field unstamped with field coding.
TEST_F(AvcFilterGraph, DeliverStampsSamples) {
  FilterRef own;
  // Replaces the encoder from SetUp by one made in the test, whose class pointer gives access to
  // GetBuffer, Deliver and MutableParams. Build then puts this one into the graph.
  enc = own.base;
  config = own.config;
  ASSERT_EQ(Build(I420(64, 48), {}), S_OK);
  // Pausing makes the filters ready to stream, so output buffers can be had while the test itself
  // plays the part of the engine.
  ASSERT_EQ(control->Pause(), S_OK);
  // The empty source ends its stream at once; whatever the engine wrote for it goes first.
  ASSERT_TRUE(sink_->WaitForEndOfStream()) << "the empty source's end of stream did not arrive";
  // Comes after the end of stream has arrived; cleared any earlier, a late sample from the engine
  // would upset the count of four.
  sink_->Clear();
  // Field coding (the engine does not code fields yet: the record is set directly).
  own.filter->MutableParams().h264.interlace_mode = 1;
  for (int i = 0; i < 4; ++i) {
    uint8_t* data = nullptr;
    uint32_t size = 0;
    // GetBuffer and Deliver belong together: the buffer obtained here is part of the sample that
    // the next Deliver sends on.
    ASSERT_EQ(own.filter->GetBuffer(&data, &size), S_OK);
    ASSERT_GE(size, 64u * 48 * 2);
    // Marks the data with the number of the field, which the check on data[0] uses to verify the
    // order at the sink.
    std::memset(data, i, 16);
    // Only the first record has the lowest flag bit set, and only its sample may arrive as a sync
    // point.
    FrameInfo fi{i * 200000, (i + 1) * 200000,
                 FRAME_FLAG_START_VALID | FRAME_FLAG_STOP_VALID | (i == 0 ? 1u : 0u), 0};
    // Every figure depends on i, so the reads after the loop show that the last record counts: i =
    // 3 gives 4 pictures, 28 per second, 903 kbit/s and 43 dB.
    picture_stats_info stats{};
    stats.frames_encoded = i + 1;
    stats.frames_per_second = 25.0 + i;
    stats.average_kbps = 900.0 + i;
    stats.psnr_overall[3] = 40.0 + i;
    access_unit_info unit{};
    unit.picture_type = i == 0 ? 1 : 3;
    ASSERT_EQ(own.filter->Deliver(data, 16, &fi, &stats, &unit), S_OK);
  }
  // The state parameters read the last statistics record's fields.
  EXPECT_EQ(Get(config.get(), kEncodedFrames).intVal, 4);
  EXPECT_EQ(Get(config.get(), kAverageFps).dblVal, 28.0);
  EXPECT_EQ(Get(config.get(), kRealBitRate).dblVal, 903.0);
  EXPECT_EQ(Get(config.get(), kOverallPsnr).dblVal, 43.0);
  EXPECT_EQ(own.filter->Deliver(nullptr, 0, nullptr, nullptr, nullptr), S_OK);  // nothing held
  // Deliver may return before the sink has the sample, so the test waits for all four before it
  // stops the graph.
  ASSERT_TRUE(sink_->WaitForRecords(4)) << "four samples did not arrive";
  control->Stop();
  auto recs = sink_->Records();
  ASSERT_EQ(recs.size(), 4u);
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(recs[i].data.size(), 16u);
    EXPECT_EQ(recs[i].data[0], i);
    EXPECT_EQ(recs[i].sync, i == 0);
    // Fields 0 and 2 open a frame and keep their times, 0 and 400000. Fields 1 and 3 were given
    // valid times as well, but must arrive without them.
    if (i % 2 == 0) {
      EXPECT_EQ(recs[i].time_result, S_OK);
      EXPECT_EQ(recs[i].start, i * 200000);
    } else {
      EXPECT_NE(recs[i].time_result, S_OK);  // second field of a frame
    }
  }
}

}  // namespace

#include <dlfcn.h>

namespace {

TEST_F(AvcFilter, UnregisterRemovesFilterKeyAndSettings) {
  {
    FilterRef f;  // leaves settings behind at destruction
  }
  OLECHAR clsid[64];
  StringFromGUID2(CLSID_H264EncFilter, clsid, 64);
  const std::u16string filter_key = std::u16string(u"Filter\\") + clsid;
  // The exported functions are called directly, since the test needs unregistration and
  // registration as separate steps.
  void* module = dlopen((std::string(SUITE_MODULE_DIR) + "/avc_encoder_filter.so").c_str(), RTLD_NOW);
  ASSERT_NE(module, nullptr);
  auto unreg = reinterpret_cast<HRESULT (*)()>(dlsym(module, "DllUnregisterServer"));
  auto reg = reinterpret_cast<HRESULT (*)()>(dlsym(module, "DllRegisterServer"));
  ASSERT_TRUE(unreg && reg);
  // The per-program subkey keeps the settings key in place (plain key deletion).
  HKEY k = nullptr;
  RegCreateKeyExW(HKEY_CURRENT_USER, u"Software\\Veltrane\\Veltrane AVC/H.264 Video Encoder", 0, nullptr, 0,
                  KEY_ALL_ACCESS, nullptr, &k, nullptr);
  RegCloseKey(k);
  EXPECT_EQ(unreg(), S_OK);
  EXPECT_NE(RegOpenKeyExW(HKEY_CLASSES_ROOT, filter_key.c_str(), 0, KEY_READ, &k), ERROR_SUCCESS);
  for (const auto& rec : ReadFilterRecords(&CLSID_VideoCompressorCategory))
    EXPECT_NE(rec.clsid, CLSID_H264EncFilter);
  // Restores what SetUpTestSuite did. That runs only once per suite, so tests that follow would
  // otherwise find no registration.
  EXPECT_EQ(reg(), S_OK);
  EXPECT_EQ(RegOpenKeyExW(HKEY_CLASSES_ROOT, filter_key.c_str(), 0, KEY_READ, &k), ERROR_SUCCESS);
  RegCloseKey(k);
  dlclose(module);
}

}  // namespace

namespace {

TEST_F(AvcFilter, RankingAndChromaRefusals) {
  FilterRef f;
  auto* pin = static_cast<CH264EncInputPin*>(f.filter->GetPin(0));
  ASSERT_NE(pin, nullptr);
  CMediaType yv12 = UncompressedVideoType(MEDIASUBTYPE_YV12, 0, 64, 48, 12, false);
  CMediaType yuy2 = UncompressedVideoType(MEDIASUBTYPE_YUY2, 0, 64, 48, 16, true);
  // While connecting to a pin that offers a 7-point type, lower-ranked types are refused.
  pin->best_score = 7;
  EXPECT_EQ(f.filter->CheckInputType(&yv12), VFW_E_TYPE_NOT_ACCEPTED);
  EXPECT_EQ(f.filter->CheckInputType(&yuy2), S_OK);
  pin->best_score = 0;  // after the connection every supported type passes again
  EXPECT_EQ(f.filter->CheckInputType(&yv12), S_OK);
  // 4:2:0 input cannot feed a 4:2:2 encoding.
  f.filter->MutableParams().h264.chroma_format = 3;
  EXPECT_EQ(f.filter->CheckInputType(&yv12), VFW_E_TYPE_NOT_ACCEPTED);
  CMediaType i420 = I420(64, 48);
  // I420 comes in the VIDEOINFOHEADER2 block and would rank as high as YUY2, so its refusal is due
  // to the chroma format alone.
  EXPECT_EQ(f.filter->CheckInputType(&i420), VFW_E_TYPE_NOT_ACCEPTED);
  EXPECT_EQ(f.filter->CheckInputType(&yuy2), S_OK);
  // Output types: only the AVC subtype in one of the three format blocks.
  CMediaType out;
  out.SetType(&MEDIATYPE_Video);
  out.SetSubtype(&MEDIASUBTYPE_VeltraneAvc);
  out.SetFormatType(&FORMAT_VideoInfo2);
  // An all-zero header is enough, because the check accepts it on subtype and format type without
  // objecting to the contents.
  VIDEOINFOHEADER2 v{};
  out.SetFormat(reinterpret_cast<BYTE*>(&v), sizeof(v));
  EXPECT_EQ(f.filter->CheckTransform(&yuy2, &out), S_OK);
  out.SetSubtype(&MEDIASUBTYPE_H264);
  EXPECT_EQ(f.filter->CheckTransform(&yuy2, &out), VFW_E_TYPE_NOT_ACCEPTED);
  // Without a connected input there are no output types.
  CMediaType any;
  // Build depends on this rule when it connects the input before the output.
  EXPECT_EQ(f.filter->GetMediaType(0, &any), E_UNEXPECTED);
}

}  // namespace

namespace {

// A Line 21 caption source connects to "~" and the graph still encodes every picture.
TEST_F(AvcFilterGraph, CaptionInputInGraph) {
  // The caption source is added to a graph whose video path is already connected, so the caption
  // input has to accept a connection at that stage.
  ASSERT_EQ(Build(I420(64, 48), Frames(FCC('I', '4', '2', '0'), 64, 48, 8)), S_OK);
  CMediaType line21;
  line21.SetType(&MEDIATYPE_AUXLine21Data);
  line21.SetSubtype(&MEDIASUBTYPE_Line21_BytePair);
  line21.SetFormatType(&FORMAT_None);
  std::vector<RawFrame> pairs;
  for (int i = 0; i < 8; ++i) {
    RawFrame f;
    f.data = {0x94, uint8_t(0x20 + i)};
    f.start = i * 400000;
    f.stop = f.start + 400000;
    pairs.push_back(f);
  }
  HRESULT hr = S_OK;
  auto* cc_source = new RawSourceFilter(line21, pairs, &hr);
  ComPtr<IBaseFilter> cc;
  cc_source->NonDelegatingQueryInterface(IID_IBaseFilter, cc.put_void());
  ASSERT_EQ(graph->AddFilter(cc.get(), u"captions"), S_OK);
  auto a = ComPtr<IPin>::Attach(FirstPin(cc.get(), PINDIR_OUTPUT));
  ComPtr<IPin> cc_in;
  ASSERT_EQ(enc->FindPin(u"~", cc_in.put()), S_OK);
  ASSERT_EQ(graph->ConnectDirect(a.get(), cc_in.get(), nullptr), S_OK);
  EXPECT_EQ(RunToEnd(), EC_COMPLETE);
  int pictures = 0;
  for (const auto& r : sink_->Records())
    if (r.data.size() > 4 && (r.data[4] & 0x1F) != 10) ++pictures;
  // Captions must neither add pictures nor hold any back.
  EXPECT_EQ(pictures, 8);
  // Video cannot connect to the caption input.
  ComPtr<IBaseFilter> other;
  auto* vsrc = new RawSourceFilter(I420(64, 48), {}, &hr);
  vsrc->NonDelegatingQueryInterface(IID_IBaseFilter, other.put_void());
  graph->AddFilter(other.get(), u"video2");
  // Disconnect acts on one pin only, so both ends are released. Otherwise the refusal below could
  // come from a pin still in use and not from the media type.
  graph->Disconnect(cc_in.get());
  graph->Disconnect(a.get());
  auto b = ComPtr<IPin>::Attach(FirstPin(other.get(), PINDIR_OUTPUT));
  EXPECT_TRUE(FAILED(graph->ConnectDirect(b.get(), cc_in.get(), nullptr)));
}

// The output samples hold the largest access unit the engine can write: noisy pictures at QP 0
// (the engine keeps each macroblock under the level's bit limit) all arrive whole.
TEST_F(AvcFilterGraph, OutputBuffersHoldTheLargestAccessUnit) {
  const int w = 64, h = 48, count = 4;
  SetInt(config.get(), kQuantI, 0);
  ASSERT_EQ(config->CommitChanges(nullptr), S_OK);
  std::vector<RawFrame> frames = Frames(FCC('I', '4', '2', '0'), w, h, count);
  // A fixed seed gives the same noise in every run. Noise hardly compresses, which drives the
  // access units towards their largest size.
  uint32_t seed = 1;
  for (auto& f : frames)
    for (auto& b : f.data) b = BYTE((seed = seed * 1664525u + 1013904223u) >> 24);
  ASSERT_EQ(Build(I420(w, h), frames), S_OK);
  // The allocator is asked from the sink's input pin, after Build has connected it, because the
  // buffer size is agreed between the two pins.
  auto d = ComPtr<IPin>::Attach(FirstPin(snk.get(), PINDIR_INPUT));
  ComPtr<IMemInputPin> mem;
  ASSERT_EQ(d->QueryInterface(IID_IMemInputPin, mem.put_void()), S_OK);
  ComPtr<IMemAllocator> alloc;
  ASSERT_EQ(mem->GetAllocator(alloc.put()), S_OK);
  ALLOCATOR_PROPERTIES props{};
  ASSERT_EQ(alloc->GetProperties(&props), S_OK);
  EXPECT_GE(uint32_t(props.cbBuffer), h264_max_access_unit_bytes(w, h));
  // For 64x48 this is 6144 bytes, a whole uncompressed 4:2:2 picture. Even that would be too small
  // a buffer, since coded noise can be larger than its source.
  EXPECT_GT(uint32_t(props.cbBuffer), uint32_t(w * h * 2));
  EXPECT_EQ(RunToEnd(), EC_COMPLETE);
  int pictures = 0;
  for (const auto& r : sink_->Records()) {
    EXPECT_LE(r.data.size(), size_t(props.cbBuffer));
    if (r.data.size() > 4 && (r.data[4] & 0x1F) != 10) ++pictures;
  }
  EXPECT_EQ(pictures, count);
}

// Closed captions from the Line 21 input reach the stream as ATSC caption data in SEI messages
// of their pictures: ffmpeg's caption extraction reads the text back.
TEST_F(AvcFilterGraph, CaptionsReachTheStream) {
  if (!suite_test::have_program("ffmpeg")) GTEST_SKIP() << "ffmpeg missing";
  const int frames = 30;
  ASSERT_EQ(Build(I420(64, 48), Frames(FCC('I', '4', '2', '0'), 64, 48, frames)), S_OK);
  CMediaType line21;
  line21.SetType(&MEDIATYPE_AUXLine21Data);
  line21.SetSubtype(&MEDIASUBTYPE_Line21_BytePair);
  line21.SetFormatType(&FORMAT_None);
  // Caption bytes carry odd parity in the top bit. 'H' is 0x48 with two bits set and becomes 0xC8;
  // 'E' is 0x45 with three bits set and stays as it is.
  auto odd = [](uint8_t b) { return uint8_t(b | (__builtin_popcount(b) & 1 ? 0 : 0x80)); };
  // A pop-on caption: resume caption loading, the text, end of caption. Every sample carries it
  // whole, so that any picture it lands with has all of it.
  std::vector<uint8_t> caption = {0x94, 0x20};
  // The trailing space makes six characters, three whole pairs, so the closing 0x94 starts a new
  // pair. The caption is ten bytes or five pairs, well under the 31 that a block holds.
  for (char c : std::string("HELLO ")) caption.push_back(odd(uint8_t(c)));
  caption.push_back(0x94);
  caption.push_back(0x2F);
  std::vector<RawFrame> pairs;
  for (int i = 0; i < 6; ++i) {
    RawFrame f;
    f.data = caption;
    f.start = i * 400000;
    f.stop = f.start + 400000;
    pairs.push_back(f);
  }
  HRESULT hr = S_OK;
  auto* cc_source = new RawSourceFilter(line21, pairs, &hr);
  ComPtr<IBaseFilter> cc;
  cc_source->NonDelegatingQueryInterface(IID_IBaseFilter, cc.put_void());
  ASSERT_EQ(graph->AddFilter(cc.get(), u"captions"), S_OK);
  auto a = ComPtr<IPin>::Attach(FirstPin(cc.get(), PINDIR_OUTPUT));
  ComPtr<IPin> cc_in;
  ASSERT_EQ(enc->FindPin(u"~", cc_in.put()), S_OK);
  ASSERT_EQ(graph->ConnectDirect(a.get(), cc_in.get(), nullptr), S_OK);
  EXPECT_EQ(RunToEnd(), EC_COMPLETE);
  std::vector<uint8_t> stream;
  for (const auto& r : sink_->Records()) stream.insert(stream.end(), r.data.begin(), r.data.end());
  const std::string dir = suite_test::make_temp_dir("cc");
  const std::string file = dir + "/out.264";
  std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(stream.data()), stream.size());
  // The elementary stream carries no presentation times; a container gets them at 25 per second.
  std::string text;
  ASSERT_EQ(
      suite_test::run_command(
          "ffmpeg -v error -fflags +genpts -r 25 -i " + file + " -c copy " + dir + "/out.mkv 2>&1", &text),
      0)
      << text;
  // The movie source with +subcc offers the captions found in the pictures as a second stream,
  // which -map 0:1 selects.
  ASSERT_EQ(suite_test::run_command("ffmpeg -v error -f lavfi -i \"movie=" + dir +
                                        "/out.mkv[out0+subcc]\" -map 0:1 -f srt " + dir + "/out.srt 2>&1",
                                    &text),
            0)
      << text;
  std::ifstream srt(dir + "/out.srt");
  const std::string subtitles((std::istreambuf_iterator<char>(srt)), {});
  // Looks for the word anywhere in the file, as numbering and times surround the text and the
  // caption may appear more than once.
  EXPECT_NE(subtitles.find("HELLO"), std::string::npos) << subtitles;
}

}  // namespace

namespace {

// A seek while running flushes the filter: queued pictures are dropped, flushes pass downstream in
// order, and the stream still completes.
TEST_F(AvcFilterGraph, FlushMidStream) {
  ASSERT_EQ(Build(I420(64, 48), Frames(FCC('I', '4', '2', '0'), 64, 48, 40)), S_OK);
  // Slows the sink, so that the 40 pictures are still passing through when the seek comes after
  // three samples.
  sink_->receive_delay_ms = 3;
  ComPtr<IMediaSeeking> seeking;
  ASSERT_EQ(graph.As(IID_IMediaSeeking, &seeking), S_OK);
  ASSERT_EQ(control->Run(), S_OK);
  ASSERT_TRUE(sink_->WaitForRecords(3)) << "three samples did not arrive";
  REFERENCE_TIME pos = 0;
  // Seeks to the start and leaves the stop position alone, so the source has to send the complete
  // stream again.
  EXPECT_EQ(seeking->SetPositions(&pos, AM_SEEKING_AbsolutePositioning, nullptr, AM_SEEKING_NoPositioning),
            S_OK);
  sink_->receive_delay_ms = 0;
  LONG code = 0;
  events->WaitForCompletion(30000, &code);
  control->Stop();
  EXPECT_EQ(code, EC_COMPLETE);
  auto log = sink_->Log();
  auto begin = std::find(log.begin(), log.end(), "begin-flush");
  auto end = std::find(log.begin(), log.end(), "end-flush");
  ASSERT_NE(begin, log.end());
  ASSERT_NE(end, log.end());
  EXPECT_LT(begin - log.begin(), end - log.begin());
  // After the flush the whole stream comes again.
  int pictures = 0;
  // Counting starts at the end of the flush, because samples logged before it belong to the
  // abandoned run.
  for (auto it = end; it != log.end(); ++it)
    if (*it == "sample") ++pictures;
  // A lower bound, since the log does not tell an end-of-sequence sample from a picture.
  EXPECT_GE(pictures, 40);
}

}  // namespace
