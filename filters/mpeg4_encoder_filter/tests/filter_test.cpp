// The MPEG-4 encoder filter on its own: registration, identity and pins, input types, the parameter
// table, the settings flow and the stored settings.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <dshow/comptr.h>
#include <dshow/streams.h>
#include <suite_test/test_env.h>
#include <win32/registry.h>

#include <string>
#include <vector>

#include "m4enc_test_util.h"

using namespace m4enc;
using namespace m4enc_test;

namespace {

// Checks the encoder filter from outside, through COM, the registry and its parameter interface,
// and from inside, through its static helpers and the engine record. The suite registers the
// modules once, and the stored settings under this key are deleted before each test, so a test
// starts from the defaults. Parameter tests follow one path: set values, which stay pending,
// commit them, then read back both the parameter and the engine's copy in Params(). Filters made
// by FilterRef leave their settings in this key when they go, which the removal and storage tests
// rely on.
const WCHAR kKey[] = u"Software\\Veltrane\\Veltrane MPEG-4 Video Encoder";

// Registration is shared by the whole suite, while the settings key is per test. A test that
// unregisters the module must therefore register it again before it ends.
class Mp4EncFilter : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    EXPECT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED)));
    ASSERT_TRUE(dshow_test::RegisterModule(std::string(SUITE_MODULE_DIR) + "/dshow_runtime.so"));
    // The module is registered as users register it, with regsvr.
    std::string out;
    // Standard error is folded into the captured output, so a failed registration prints the
    // tool's own message.
    ASSERT_EQ(suite_test::run_command(std::string(SUITE_TOOL_DIR) + "/regsvr '" + SUITE_MODULE_DIR +
                                          "/mpeg4_encoder_filter.so' 2>&1",
                                      &out),
              0)
        << out;
  }
  void SetUp() override {
    // A repeated call on the same thread returns S_FALSE, which still counts as success here.
    EXPECT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED)));
    // The result is ignored because the key may well not exist yet.
    RegDeleteKeyW(HKEY_CURRENT_USER, kKey);
  }
};

// ---- registration and identity ----

TEST_F(Mp4EncFilter, RegisteredAndCreatedByClassIdentifier) {
  // Creation goes by class identifier, so this passes only if the registration made by the suite
  // set-up can be found.
  ComPtr<IBaseFilter> f;
  ASSERT_EQ(
      CoCreateInstance(CLSID_MP4_DSEncoder, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter, f.put_void()),
      S_OK);
  ComPtr<IModuleConfig> config;
  EXPECT_EQ(f.As(IID_IModuleConfig, &config), S_OK);
  ComPtr<IPin> in, out;
  // FindPin takes the identifiers "In" and "Out", not the names "Input" and "Output" that the pins
  // report. The input is asked for first, since by index the output pin does not exist before it
  // (see PinsInfoAndPages).
  ASSERT_EQ(f->FindPin(u"In", in.put()), S_OK);
  ASSERT_EQ(f->FindPin(u"Out", out.put()), S_OK);
  PIN_DIRECTION d;
  in->QueryDirection(&d);
  EXPECT_EQ(d, PINDIR_INPUT);
  out->QueryDirection(&d);
  EXPECT_EQ(d, PINDIR_OUTPUT);
  // Listed in the video compressor category, with the mapper's merit.
  bool listed = false;
  // The checks inside the loop run only for a matching record, so the flag is needed to catch a
  // missing one.
  for (const auto& rec : ReadFilterRecords(&CLSID_VideoCompressorCategory))
    if (rec.clsid == CLSID_MP4_DSEncoder) {
      listed = true;
      // The module passes this merit to the mapper itself. The setup data holds 0x1FFFFF, checked
      // below, so the two values cannot be mistaken for each other.
      EXPECT_EQ(rec.merit, 0x200000u);
      EXPECT_EQ(rec.name, u"Veltrane MPEG-4 Video Encoder");
    }
  EXPECT_TRUE(listed);
  EXPECT_EQ(Mp4EncFilterSetup()->dwMerit, 0x1FFFFFu);
  EXPECT_EQ(Mp4EncFilterSetup()->nPins, 2u);
}

// Calls the module's own entry points through dlsym, first with the class registered and then
// without it. The registration is put back at the end, because tests that create the filter by
// class identifier depend on it.
TEST_F(Mp4EncFilter, UnregisterRemovesKeysAndSettings) {
  {
    FilterRef f;  // leaves its settings behind
  }
  HKEY k = nullptr;
  // SetUp deleted this key, so finding it now shows that the filter just destroyed wrote it.
  ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, kKey, 0, KEY_READ, &k), ERROR_SUCCESS);
  RegCloseKey(k);
  // A GUID in text form takes 39 characters with its terminator, so 64 is ample.
  OLECHAR clsid[64];
  StringFromGUID2(CLSID_MP4_DSEncoder, clsid, 64);
  const std::u16string filter_key = std::u16string(u"Filter\\") + clsid;
  void* module = dlopen((std::string(SUITE_MODULE_DIR) + "/mpeg4_encoder_filter.so").c_str(), RTLD_NOW);
  ASSERT_NE(module, nullptr);
  auto unreg = reinterpret_cast<HRESULT (*)()>(dlsym(module, "DllUnregisterServer"));
  auto reg = reinterpret_cast<HRESULT (*)()>(dlsym(module, "DllRegisterServer"));
  ASSERT_TRUE(unreg && reg);
  // The key has to be there beforehand, or its absence after the removal would prove nothing.
  EXPECT_EQ(RegOpenKeyExW(HKEY_CLASSES_ROOT, filter_key.c_str(), 0, KEY_READ, &k), ERROR_SUCCESS);
  RegCloseKey(k);
  EXPECT_EQ(unreg(), S_OK);
  // When the open fails as expected there is no handle, so nothing is closed.
  EXPECT_NE(RegOpenKeyExW(HKEY_CLASSES_ROOT, filter_key.c_str(), 0, KEY_READ, &k), ERROR_SUCCESS);
  EXPECT_NE(RegOpenKeyExW(HKEY_CURRENT_USER, kKey, 0, KEY_READ, &k), ERROR_SUCCESS);
  for (const auto& rec : ReadFilterRecords(&CLSID_VideoCompressorCategory))
    EXPECT_NE(rec.clsid, CLSID_MP4_DSEncoder);
  // The settings go even when the class was not registered.
  { FilterRef f; }
  // The result is not checked, because the class is already gone. What counts is that the settings
  // key is deleted outside the success branch.
  unreg();
  EXPECT_NE(RegOpenKeyExW(HKEY_CURRENT_USER, kKey, 0, KEY_READ, &k), ERROR_SUCCESS);
  EXPECT_EQ(reg(), S_OK);
  EXPECT_EQ(RegOpenKeyExW(HKEY_CLASSES_ROOT, filter_key.c_str(), 0, KEY_READ, &k), ERROR_SUCCESS);
  RegCloseKey(k);
  // The two function pointers point into the module, so it is closed only after their last call.
  dlclose(module);
}

// Covers what a host application sees of the filter: its pins, its names, its property pages and
// its class. Several answers hand over memory or a reference, which the test gives back as COM
// rules demand.
TEST_F(Mp4EncFilter, PinsInfoAndPages) {
  FilterRef f;
  EXPECT_EQ(f.filter->GetPinCount(), 2);
  EXPECT_EQ(f.filter->GetPin(1), nullptr);  // no output pin before the input pin
  // Asked twice, to show that the first refusal did not create the pins as a side effect.
  EXPECT_EQ(f.filter->GetPin(1), nullptr);
  // Fetching the input pin is what brings the pins into being; from here on index 1 answers too.
  CBasePin* in = f.filter->GetPin(0);
  ASSERT_NE(in, nullptr);
  CBasePin* out = f.filter->GetPin(1);
  ASSERT_NE(out, nullptr);
  // The same pointer must come back, since a pin made anew would lose its connection.
  EXPECT_EQ(f.filter->GetPin(1), out);
  EXPECT_EQ(f.filter->GetPin(2), nullptr);
  EXPECT_EQ(std::u16string(in->Name()), u"Input");
  EXPECT_EQ(std::u16string(out->Name()), u"Output");

  // The display name, not the name the graph gave.
  ComPtr<IGraphBuilder> graph;
  ASSERT_EQ(
      CoCreateInstance(CLSID_FilterGraph, nullptr, CLSCTX_INPROC_SERVER, IID_IGraphBuilder, graph.put_void()),
      S_OK);
  // The name given to the graph differs from the display name on purpose, so the comparison below
  // shows which of the two is reported.
  ASSERT_EQ(graph->AddFilter(f.base.get(), u"Video Encoder"), S_OK);
  FILTER_INFO info{};
  ASSERT_EQ(f.base->QueryFilterInfo(&info), S_OK);
  EXPECT_EQ(std::u16string(info.achName), u"Veltrane MPEG-4 Video Encoder");
  EXPECT_NE(info.pGraph, nullptr);
  // QueryFilterInfo hands out the graph with a reference added, and the caller has to release it.
  if (info.pGraph) info.pGraph->Release();
  EXPECT_EQ(f.base->QueryFilterInfo(nullptr), E_POINTER);
  graph->RemoveFilter(f.base.get());

  LPWSTR vendor = nullptr;
  ASSERT_EQ(f.base->QueryVendorInfo(&vendor), S_OK);
  EXPECT_LE(std::char_traits<char16_t>::length(vendor), 43u);
  // A match at position 0 means that the text starts with this word.
  EXPECT_EQ(std::u16string(vendor).rfind(u"Veltrane", 0), 0u);
  // The string was allocated for the caller, as is the array of page identifiers below; both go
  // back through CoTaskMemFree.
  CoTaskMemFree(vendor);

  ComPtr<ISpecifyPropertyPages> pages;
  ASSERT_EQ(f.base.As(IID_ISpecifyPropertyPages, &pages), S_OK);
  CAUUID uuids{};
  ASSERT_EQ(pages->GetPages(&uuids), S_OK);
  // An ASSERT, because the next lines index the array. The order checked is the order of the pages
  // in the dialog.
  ASSERT_EQ(uuids.cElems, 3u);
  EXPECT_EQ(uuids.pElems[0], CLSID_MP4EncMainPage);
  EXPECT_EQ(uuids.pElems[1], CLSID_MP4EncAdvancedPage);
  EXPECT_EQ(uuids.pElems[2], CLSID_MP4EncAboutPage);
  CoTaskMemFree(uuids.pElems);
  EXPECT_EQ(pages->GetPages(nullptr), E_POINTER);

  // IPersist answers the settings object, whose class is the filter's.
  ComPtr<IPersist> persist;
  ASSERT_EQ(f.base.As(IID_IPersist, &persist), S_OK);
  CLSID clsid{};
  ASSERT_EQ(persist->GetClassID(&clsid), S_OK);
  EXPECT_EQ(clsid, CLSID_MP4_DSEncoder);
  ComPtr<IUnknown> deliver;
  // An arbitrary identifier that the filter must answer with E_NOINTERFACE.
  const GUID iid_deliver = {0x12345678, 0, 0, {0}};
  EXPECT_EQ(f.base->QueryInterface(iid_deliver, deliver.put_void()), E_NOINTERFACE);
}

// ---- input types ----

TEST_F(Mp4EncFilter, InputFourCCs) {
  // One input type and the code expected for it, with 0 for a type that is not taken. Aliases fold
  // into one code: Y422 and UYNV give UYVY, YUNV and YUYV give YUY2, IYUV gives I420.
  struct Case {
    GUID sub;
    // Zero where the subtype alone must decide. The rows with GUID_NULL test the reverse, where
    // only this field names the format.
    DWORD compression;
    // Chooses VIDEOINFOHEADER2 over VIDEOINFOHEADER. The rows mix both, since the compression
    // field sits at a different place in each.
    bool vih2;
    DWORD fourcc;
  } cases[] = {
      {MEDIASUBTYPE_ARGB32, 0, false, FCC('B', 'G', 'R', 'A')},
      {MEDIASUBTYPE_RGB24, 0, false, FCC('B', 'G', 'R', '3')},
      {MEDIASUBTYPE_RGB32, 0, true, FCC('B', 'G', 'R', '4')},
      {MEDIASUBTYPE_YUY2, 0, false, FCC('Y', 'U', 'Y', '2')},
      {MEDIASUBTYPE_YV12, 0, true, FCC('Y', 'V', '1', '2')},
      {MEDIASUBTYPE_UYVY, 0, false, FCC('U', 'Y', 'V', 'Y')},
      {MEDIASUBTYPE_I420, 0, false, FCC('I', '4', '2', '0')},
      {MEDIASUBTYPE_IYUV, 0, true, FCC('I', '4', '2', '0')},
      {MEDIASUBTYPE_Y422, FCC('Y', '4', '2', '2'), false, FCC('U', 'Y', 'V', 'Y')},
      {FourCCGuid('U', 'Y', 'N', 'V'), FCC('U', 'Y', 'N', 'V'), true, FCC('U', 'Y', 'V', 'Y')},
      {MEDIASUBTYPE_YUNV, FCC('Y', 'U', 'N', 'V'), false, FCC('Y', 'U', 'Y', '2')},
      {FourCCGuid('Y', 'U', 'Y', 'V'), FCC('Y', 'U', 'Y', 'V'), true, FCC('Y', 'U', 'Y', '2')},
      {GUID_NULL, FCC('I', 'Y', 'U', 'V'), false, FCC('I', '4', '2', '0')},
      {GUID_NULL, FCC('Y', 'V', '1', '2'), true, FCC('Y', 'V', '1', '2')},
      {MEDIASUBTYPE_NV12, FCC('N', 'V', '1', '2'), true, 0},
      {MEDIASUBTYPE_RGB565, 0, false, 0},
      {MEDIASUBTYPE_YVYU, FCC('Y', 'V', 'Y', 'U'), false, 0},
  };
  for (const auto& c : cases) {
    // The depth is 16 in each row, even for RGB24 and the planar formats, so the answer cannot
    // have come from the bit count.
    CMediaType mt = UncompressedVideoType(c.sub, c.compression, 64, 48, 16, c.vih2);
    EXPECT_EQ(CMP4_DSEncoder::MediaTypeToFourCC(&mt), c.fourcc) << c.compression;
  }
  // Only the major type is wrong here; the subtype would be accepted for video.
  CMediaType audio;
  audio.SetType(&MEDIATYPE_Audio);
  audio.SetSubtype(&MEDIASUBTYPE_I420);
  EXPECT_EQ(CMP4_DSEncoder::MediaTypeToFourCC(&audio), 0u);
  // Only the format type is wrong here, so the compression code must not be read from a block of
  // another kind.
  CMediaType other_format = UncompressedVideoType(GUID_NULL, FCC('I', '4', '2', '0'), 64, 48, 12, false);
  other_format.SetFormatType(&FORMAT_WaveFormatEx);
  EXPECT_EQ(CMP4_DSEncoder::MediaTypeToFourCC(&other_format), 0u);
}

// Values taken from the input type: geometry, rates, colour space, frame type.
TEST_F(Mp4EncFilter, InputTypeValues) {
  // An input type and the values the filter must derive from it.
  struct Case {
    CMediaType mt;
    // Bytes from one row to the next, and where the top row starts. Bottom-up RGB runs backwards:
    // 640 pixels of 3 bytes give -1920, starting at 1920 * 479. For planar types the image size
    // counts: 720 * 576 * 2 = 829440 bytes over 576 * 3 / 2 = 864 rows give 960, though the
    // picture is 720 wide.
    LONG stride, offset;
    // Colour is 0 for planar 4:2:0, 1 for packed 4:2:2, 3 for RGB24 and 4 for 32-bit RGB. The
    // frame type is -1 with a plain VIDEOINFOHEADER, which cannot tell; with VIDEOINFOHEADER2 it
    // is 0 for frames or 1 for fields.
    int colour, frame_type;
    // Ten million units of 100 ns divided by the frame duration: 200000 gives 50, 333667 about
    // 29.97.
    double rate;
  } cases[] = {
      {UncompressedVideoType(MEDIASUBTYPE_I420, 0, 720, 576, 12, false, 622080), 720, 0, 0, -1, 25.0},
      {UncompressedVideoType(MEDIASUBTYPE_YV12, 0, 720, 576, 12, true, 720 * 576 * 2, 333667, 4, 3, 1), 960,
       0, 0, 1, 10000000.0 / 333667},
      {UncompressedVideoType(MEDIASUBTYPE_RGB24, 0, 640, 480, 24, false, 921600), -1920, 1920 * 479, 3, -1,
       25.0},
      {UncompressedVideoType(MEDIASUBTYPE_RGB32, 0, 64, -48, 32, true), 256, 0, 4, 0, 25.0},  // top-down
      {UncompressedVideoType(MEDIASUBTYPE_YUY2, 0, 352, 288, 16, true, 0, 200000), 704, 0, 1, 0, 50.0},
      {UncompressedVideoType(MEDIASUBTYPE_UYVY, 0, 64, 48, 16, false), 128, 0, 1, -1, 25.0},
      {UncompressedVideoType(MEDIASUBTYPE_ARGB32, 0, 64, 48, 32, false), -256, 256 * 47, 4, -1, 25.0},
  };
  for (auto& c : cases) {
    // A new filter for each case, so that no value is left over from the type before.
    FilterRef f;
    ASSERT_EQ(f.filter->SetMediaType(PINDIR_INPUT, &c.mt), S_OK);
    EXPECT_EQ(f.filter->Stride(), c.stride);
    EXPECT_EQ(f.filter->DataOffset(), c.offset);
    EXPECT_EQ(GetInt(f.config.get(), kOriginalColourSpace), c.colour);
    EXPECT_EQ(GetInt(f.config.get(), kOriginalFrameType), c.frame_type);
    // Compared with a tolerance, because the rate is a quotient that need not be exact.
    EXPECT_NEAR(GetDouble(f.config.get(), kInputRate), c.rate, 1e-9);
    EXPECT_NEAR(GetDouble(f.config.get(), kSourceFrameRate), c.rate, 1e-9);
    EXPECT_EQ(GetInt(f.config.get(), kHorizontalSize), f.filter->Width());
    EXPECT_EQ(GetInt(f.config.get(), kVerticalSize), f.filter->Height());
    // The engine's record has to follow the input as well, not just the parameters shown to the
    // user.
    EXPECT_EQ(f.filter->Params().m4.width, f.filter->Width());
  }
  // A zero frame duration: 25 frames per second for coding, an unknown input rate.
  FilterRef f;
  // The last two arguments are the image size and the frame duration, both zero.
  CMediaType zero = UncompressedVideoType(MEDIASUBTYPE_I420, 0, 64, 48, 12, true, 0, 0);
  ASSERT_EQ(f.filter->SetMediaType(PINDIR_INPUT, &zero), S_OK);
  // 400000 units of 100 ns are 1/25 of a second. Coding needs a usable duration, while the input
  // rate parameter reports 0 to say that the source gave none.
  EXPECT_EQ(f.filter->InputDuration(), 400000);
  EXPECT_EQ(f.filter->OutputDuration(), 400000);
  EXPECT_DOUBLE_EQ(GetDouble(f.config.get(), kInputRate), 0.0);
  EXPECT_DOUBLE_EQ(GetDouble(f.config.get(), kOutputRate), 25.0);
  EXPECT_DOUBLE_EQ(f.filter->Params().m4.frame_rate, 25.0);
  // Breaking the connection clears what came from the type.
  EXPECT_EQ(f.filter->BreakConnect(PINDIR_INPUT), S_OK);
  EXPECT_EQ(GetInt(f.config.get(), kHorizontalSize), 0);
  EXPECT_EQ(GetInt(f.config.get(), kVerticalSize), 0);
  // Back to -1 and not 0, because 0 is the code of planar 4:2:0.
  EXPECT_EQ(GetInt(f.config.get(), kOriginalColourSpace), -1);
  EXPECT_DOUBLE_EQ(GetDouble(f.config.get(), kSourceFrameRate), 0.0);
}

// Types the engine cannot code are refused when the pins connect.
TEST_F(Mp4EncFilter, BadInputTypesRefused) {
  FilterRef f;
  // The offer flags belong to the derived pin class, hence the cast.
  auto* pin = static_cast<CMp4EncInputPin*>(f.filter->GetPin(0));
  ASSERT_NE(pin, nullptr);
  // Both layouts are marked as offered, so that a refusal below comes from the type itself and not
  // from the preference that InputPreference tests.
  pin->offers_planar = pin->offers_packed = true;
  struct Case {
    // Printed when a row fails, as the types themselves have no readable form.
    const char* what;
    CMediaType mt;
  } cases[] = {
      {"NV12", UncompressedVideoType(MEDIASUBTYPE_NV12, FCC('N', 'V', '1', '2'), 64, 48, 12, true)},
      {"RGB565", UncompressedVideoType(MEDIASUBTYPE_RGB565, 0, 64, 48, 16, false)},
      {"zero width", UncompressedVideoType(MEDIASUBTYPE_I420, 0, 0, 48, 12, false, 4608)},
      {"odd width", UncompressedVideoType(MEDIASUBTYPE_I420, 0, 63, 48, 12, false)},
      {"odd height 4:2:0", UncompressedVideoType(MEDIASUBTYPE_YV12, 0, 64, 47, 12, false)},
      {"image too small for a row", UncompressedVideoType(MEDIASUBTYPE_YUY2, 0, 64, 48, 16, false, 64 * 48)},
      {"larger than the engine codes", UncompressedVideoType(MEDIASUBTYPE_I420, 0, 4096, 2160, 12, false)},
  };
  // Each row spoils one thing. Zero width still brings a plausible size of 4608 bytes, and YUY2 at
  // 64x48 needs 64 * 2 * 48 = 6144 bytes but gets 3072. An odd size cannot be halved for the
  // chroma planes.
  for (auto& c : cases) {
    EXPECT_EQ(f.filter->CheckInputType(&c.mt), VFW_E_TYPE_NOT_ACCEPTED) << c.what;
    // SetMediaType has to refuse by itself too, whichever error it picks, because it can be called
    // without the check before it.
    EXPECT_TRUE(FAILED(f.filter->SetMediaType(PINDIR_INPUT, &c.mt))) << c.what;
  }
  // Type and subtype are right, but without a format block there is no picture size to read.
  CMediaType no_format;
  no_format.SetType(&MEDIATYPE_Video);
  no_format.SetSubtype(&MEDIASUBTYPE_I420);
  EXPECT_EQ(f.filter->CheckInputType(&no_format), VFW_E_TYPE_NOT_ACCEPTED);
  EXPECT_EQ(f.filter->CheckInputType(nullptr), E_POINTER);
  // A good type passes after all the refusals, so the filter does not simply refuse everything and
  // the failed calls did not spoil it.
  CMediaType good = UncompressedVideoType(MEDIASUBTYPE_I420, 0, 176, 144, 12, false);
  EXPECT_EQ(f.filter->CheckInputType(&good), S_OK);
}

// What the upstream pin offers decides which candidate types the input takes.
TEST_F(Mp4EncFilter, InputPreference) {
  FilterRef f;
  auto* pin = static_cast<CMp4EncInputPin*>(f.filter->GetPin(0));
  CMediaType yv12 = UncompressedVideoType(MEDIASUBTYPE_YV12, 0, 64, 48, 12, false);
  CMediaType yv12_2 = UncompressedVideoType(MEDIASUBTYPE_YV12, 0, 64, 48, 12, true);
  CMediaType yuy2 = UncompressedVideoType(MEDIASUBTYPE_YUY2, 0, 64, 48, 16, false);
  CMediaType rgb = UncompressedVideoType(MEDIASUBTYPE_RGB24, 0, 64, 48, 24, false);
  struct Case {
    // What the upstream pin is taken to offer: planar YUV, packed YUV, and the VIDEOINFOHEADER2
    // kind of header.
    bool planar, packed, vih2;
    // The expected answer for each candidate. RGB is turned away only in the first row, where its
    // plain header loses to the offered VIDEOINFOHEADER2; otherwise it is the fallback.
    bool yv12, yv12_2, yuy2, rgb;
  } cases[] = {
      // An upstream pin offering both header kinds: only the VIDEOINFOHEADER2 one.
      {true, false, true, false, true, false, false},
      {true, false, false, true, true, false, true},
      {false, true, false, false, false, true, true},
      // Nothing offered and not connected: RGB only.
      {false, false, false, false, false, false, true},
  };
  for (const auto& c : cases) {
    // The flags are written directly, so no upstream filter has to be connected. The pin is shared
    // by the rows, so all three are set each time.
    pin->offers_planar = c.planar;
    pin->offers_packed = c.packed;
    pin->offers_vih2 = c.vih2;
    EXPECT_EQ(pin->CheckInputPreference(&yv12), c.yv12);
    EXPECT_EQ(pin->CheckInputPreference(&yv12_2), c.yv12_2);
    EXPECT_EQ(pin->CheckInputPreference(&yuy2), c.yuy2);
    EXPECT_EQ(pin->CheckInputPreference(&rgb), c.rgb);
  }
}

// ---- parameters ----

struct Row {
  const GUID* id;
  // Also the name of the registry value that stores the parameter, as StoredSettings shows, so
  // changing it cuts users off from what they saved.
  const char16_t* name;
  bool visible;
  // Read-only parameters answer a write with E_ACCESSDENIED. The "[State]" prefix does not decide
  // this: original color space and output sample size can be written, while the input frame rate
  // cannot.
  bool read_only;
};

// Listed in the order in which EnumParamIDs reports the parameters, since ParameterTable compares
// the two by index. A parameter added to the filter needs its row at the same position, and the
// count of visible ones changes if it is shown.
const Row kTable[] = {
    {&kPreset, u"Preset", false, false},
    {&kProfile, u"Profile", false, false},
    {&kLevel, u"Level", false, false},
    {&kPerformance, u"Performance", false, false},
    {&kCodingMode, u"[Picture] Coding mode", false, false},
    {&kFieldOrder, u"[Picture] Field order", true, false},
    {&kPulldownMode, u"[Picture] Pulldown mode", true, false},
    {&kGopLength, u"[GOP] Gop length", false, false},
    {&kBVopCount, u"[GOP] B-Vop count", false, false},
    {&kAdaptiveBVop, u"[GOP] Adaptive B-Vop count", false, false},
    {&kSceneChange, u"[GOP] Scene change detecting", false, false},
    {&kInputRate, u"[Rate] Input frame rate", false, true},
    {&kOutputRate, u"[Rate] Output frame rate", true, false},
    {&kFixedOutputRate, u"[Rate] Fixed output frame rate", true, false},
    {&kRateControlMode, u"[RC] Rate control mode", false, false},
    {&kTargetBitrate, u"[RC] Target bitrate", false, false},
    {&kMaxBitrate, u"[RC] Maximum bitrate", false, false},
    {&kVbvBufferSize, u"[RC] VBV Buffer size", false, false},
    {&kWriteVbv, u"Write VBV params", false, false},
    {&kNoLevelLimit, u"[RC] Do not restrict bitrate by level", true, false},
    {&kQuantType, u"[RC] Quant type", true, false},
    {&kQuantI, u"[RC] Quantizer for I-Frame", false, false},
    {&kQuantP, u"[RC] Quantizer for P-Frame", false, false},
    {&kQuantB, u"[RC] Quantizer for B-Frame", false, false},
    {&kMinQuant, u"[RC] Minimum Quantizer", true, false},
    {&kMaxQuant, u"[RC] Maximum Quantizer", true, false},
    {&kQualityIndex, u"[RC] Quality index", true, false},
    {&kFourMV, u"[ME] 4 motion vectors per MB", true, false},
    {&kSubpelDepth, u"[ME] Subpixel depth", true, false},
    {&kAcPrediction, u"[Intra] AC Prediction", true, false},
    {&kSliceCount, u"[Picture] Slice count", false, false},
    {&kDeinterlace, u"[Interlacing] Deinterlace vop", true, false},
    {&kAlternateScan, u"[Interlacing] Alternative vertical scan", true, false},
    {&kH263Mode, u"[Bitstream] H.263 mode", true, false},
    {&kResyncMarker, u"[Bitstream] Resync marker", true, false},
    {&kClosedGov, u"[Bitstream] Closed GOV", true, false},
    {&kVolEveryIVop, u"[Bitstream] VOL header for every I-VOP", true, false},
    {&kBVopAviTimes, u"[Bitstream] B-VOPs times for AVI-muxer", true, false},
    {&kPadSkipped, u"[Bitstream] Pad Skipped Frames", true, false},
    {&kParMode, u"[AR] Pixel Aspect Ratio Mode", false, false},
    {&kParX, u"[AR] PAR X", false, false},
    {&kParY, u"[AR] PAR Y", false, false},
    {&kAnnexD, u"[H.263] Unrestricted MV (Annex D)", true, false},
    {&kAnnexI, u"[H.263] Advanced Intra Coding (Annex I)", true, false},
    {&kAnnexJ, u"[H.263] Deblocking Filter (Annex J)", true, false},
    {&kAnnexK, u"[H.263] Slice Structured (Annex K)", true, false},
    {&kAnnexT, u"[H.263] Modified Quantization (Annex T)", true, false},
    {&kMaxThreads, u"[Misc] Max number of threads", true, false},
    {&kCalcPsnr, u"[Misc] Calculate PSNR", false, false},
    {&kSetDefaults, u"[Misc] Set default values", false, false},
    {&kIsRunning, u"[State] Is running", false, true},
    {&kActualQuant, u"[State] Actual quantizer", false, true},
    {&kCurrentBits, u"[State] Current number of bits", false, true},
    {&kOriginalColourSpace, u"[State] Original color space", false, false},
    {&kOriginalFrameType, u"[State] Original frame type", false, true},
    {&kEncodedFrames, u"[State] Number of encoded frames", false, true},
    {&kAverageSpeed, u"[State] Average speed, fps", false, true},
    {&kOverallPsnr, u"[State] Overall PSNR", false, true},
    {&kRealBitrate, u"[State] Real bitrate", false, true},
    {&kSourceFrameRate, u"[State] Source original frame rate", false, true},
    {&kHorizontalSize, u"[State] Horizontal size", false, true},
    {&kVerticalSize, u"[State] Vertical size", false, true},
    {&kOutputSampleSize, u"[State] Output sample size", false, false},
    {&kPassMode, u"[RC] Pass mode", false, false},
};

// Walks through the whole parameter list, then probes limits, value kinds and the state of a new
// filter. The order matters: values accepted by the limit checks are still pending and must be
// dropped before the state is read.
TEST_F(Mp4EncFilter, ParameterTable) {
  FilterRef f;
  IModuleConfig* c = f.config.get();
  LONG n = 0;
  // Without an array the call only reports the count, and says so with S_FALSE.
  ASSERT_EQ(c->EnumParamIDs(&n, nullptr), S_FALSE);
  // An ASSERT, because the loop below indexes kTable and more identifiers than rows would read
  // past its end.
  ASSERT_EQ(n, LONG(std::size(kTable)));
  std::vector<GUID> ids(static_cast<size_t>(n));
  ASSERT_EQ(c->EnumParamIDs(&n, ids.data()), S_OK);
  int visible = 0;
  for (size_t i = 0; i < ids.size(); ++i) {
    // Counts from 1, so a failure names the row's place in the table.
    SCOPED_TRACE(i + 1);
    EXPECT_EQ(ids[i], *kTable[i].id);
    ComPtr<IParamConfig> p;
    ASSERT_EQ(c->GetParamConfig(kTable[i].id, p.put()), S_OK);
    BSTR name = nullptr;
    ASSERT_EQ(p->GetName(&name), S_OK);
    EXPECT_EQ(std::u16string(name), kTable[i].name);
    // The name is a copy that belongs to the caller.
    SysFreeString(name);
    BOOL vis = FALSE, ro = FALSE;
    p->GetVisible(&vis);
    p->GetReadOnly(&ro);
    EXPECT_EQ(vis != 0, kTable[i].visible);
    EXPECT_EQ(ro != 0, kTable[i].read_only);
    // Totalled apart from the row checks, so that a change in what users see needs a second,
    // deliberate edit below.
    visible += vis ? 1 : 0;
  }
  EXPECT_EQ(visible, 26);

  // Named values and ranges.
  struct Refusal {
    const GUID* id;
    int value;
    // S_OK rows mark values that are allowed in spite of their neighbours. Level takes 10 but not
    // 6, preset 33 but not 18 and aspect mode 20 but not 6, so these are lists of values and not
    // plain ranges.
    HRESULT expect;
  } refusals[] = {
      {&kLevel, 6, E_INVALIDARG},
      {&kLevel, 10, S_OK},
      {&kTargetBitrate, 38400001, E_INVALIDARG},
      {&kTargetBitrate, 0, S_OK},
      {&kPreset, 18, E_INVALIDARG},
      {&kPreset, 33, S_OK},
      {&kPulldownMode, 5, E_INVALIDARG},
      {&kPulldownMode, 0, S_OK},
      {&kGopLength, 301, E_INVALIDARG},
      {&kBVopCount, 4, E_INVALIDARG},
      {&kQuantI, 1, E_INVALIDARG},
      {&kMaxQuant, 2, E_INVALIDARG},
      {&kMinQuant, 31, E_INVALIDARG},
      {&kQualityIndex, 16, E_INVALIDARG},
      {&kSubpelDepth, 3, E_INVALIDARG},
      {&kH263Mode, 3, E_INVALIDARG},
      {&kParMode, 6, E_INVALIDARG},
      {&kParMode, 20, S_OK},
      {&kParX, 0, E_INVALIDARG},
      {&kMaxThreads, 17, E_INVALIDARG},
      {&kCalcPsnr, 2, E_INVALIDARG},
      {&kPerformance, 16, E_INVALIDARG},
      {&kRateControlMode, 4, E_INVALIDARG},
      {&kSliceCount, 8101, E_INVALIDARG},
      {&kIsRunning, 1, E_ACCESSDENIED},
      {&kHorizontalSize, 10, E_ACCESSDENIED},
      {&kEncodedFrames, 1, E_ACCESSDENIED},
      {&kOriginalFrameType, 0, E_ACCESSDENIED},
  };
  // These calls only test a value on its own. A target bitrate of 0 passes here, although the
  // commit later raises it, as PresetDefaultsThenRate shows.
  for (const auto& r : refusals) EXPECT_EQ(SetInt(c, *r.id, r.value), r.expect) << r.value;
  // The rate itself would be reasonable; it is refused because the parameter is read-only.
  EXPECT_EQ(SetDouble(c, kInputRate, 30.0), E_ACCESSDENIED);
  EXPECT_EQ(SetDouble(c, kOutputRate, 61.0), E_INVALIDARG);
  EXPECT_EQ(SetDouble(c, kOutputRate, 0.5), E_INVALIDARG);
  // Several rows above were accepted and wait for a commit, such as pulldown mode 0. Dropping them
  // leaves the filter as constructed for the checks at the end.
  c->RevertChanges();
  GUID unknown = kPreset;
  // Flipping one bit makes an identifier that is close to a known one but names no parameter.
  unknown.Data1 ^= 1;
  EXPECT_EQ(SetInt(c, unknown, 1), E_UNEXPECTED);
  // Kinds of the values.
  EXPECT_EQ(Get(c, kQuantI).vt, VT_INT);
  // The kind matters to callers that read the VARIANT field directly: rates are doubles, and the
  // sample size is unsigned.
  EXPECT_EQ(Get(c, kOutputRate).vt, VT_R8);
  EXPECT_EQ(Get(c, kOutputSampleSize).vt, VT_UI4);
  // State after construction.
  EXPECT_EQ(GetInt(c, kPerformance), 9);
  EXPECT_EQ(GetInt(c, kPulldownMode), 10);
  // Before any input type is set the rate reads 25, whereas a connected type with no duration
  // makes it 0.
  EXPECT_DOUBLE_EQ(GetDouble(c, kInputRate), 25.0);
  EXPECT_DOUBLE_EQ(GetDouble(c, kOutputRate), 25.0);
  EXPECT_EQ(GetInt(c, kOriginalColourSpace), -1);
  EXPECT_EQ(GetInt(c, kOriginalFrameType), -1);
  EXPECT_EQ(GetInt(c, kIsRunning), 0);
  EXPECT_EQ(GetInt(c, kHorizontalSize), 0);
  EXPECT_EQ(GetInt(c, kPassMode), 0);
}

// A value outside its range is refused and changes nothing, neither now nor at the next commit.
TEST_F(Mp4EncFilter, RefusedValueChangesNothing) {
  FilterRef f;
  IModuleConfig* c = f.config.get();
  // The values in force are read first, so the test does not depend on what the defaults are.
  const int gop = GetInt(c, kGopLength);
  const int rate = GetInt(c, kTargetBitrate);
  EXPECT_EQ(SetInt(c, kGopLength, 500), E_INVALIDARG);
  EXPECT_EQ(SetInt(c, kTargetBitrate, 50000000), E_INVALIDARG);
  // The commit has to succeed, because a refused value must not have been queued.
  EXPECT_EQ(c->CommitChanges(nullptr), S_OK);
  EXPECT_EQ(GetInt(c, kGopLength), gop);
  EXPECT_EQ(GetInt(c, kTargetBitrate), rate);
  ComPtr<IParamConfig> p;
  ASSERT_EQ(c->GetParamConfig(&kGopLength, p.put()), S_OK);
  VARIANT pending;
  VariantInit(&pending);
  // FALSE asks for the pending value instead of the one in force. Both must still be the old group
  // length.
  p->GetValue(&pending, FALSE);
  EXPECT_EQ(pending.intVal, gop);
}

// The main program's two rounds: preset with defaults, then the rate control.
TEST_F(Mp4EncFilter, PresetDefaultsThenRate) {
  FilterRef f;
  IModuleConfig* c = f.config.get();
  // Both settings are moved away from their defaults, so that the reset further down has something
  // to undo.
  ASSERT_EQ(SetInt(c, kFixedOutputRate, 1), S_OK);
  ASSERT_EQ(SetInt(c, kPerformance, 3), S_OK);
  ASSERT_EQ(c->CommitChanges(nullptr), S_OK);
  ASSERT_EQ(GetInt(c, kFixedOutputRate), 1);
  // The speed level sets the engine's switches: no four vectors below level 4.
  EXPECT_EQ(GetInt(c, kPerformance), 3);
  EXPECT_EQ(GetInt(c, kFourMV), 0);
  // The level also picks the subpixel depth, which nothing here set directly.
  EXPECT_EQ(GetInt(c, kSubpelDepth), 1);
  ASSERT_EQ(SetInt(c, kPreset, 15), S_OK);
  // Preset and reset travel in one commit, and the result must be the defaults of the new preset,
  // not of the old one.
  ASSERT_EQ(SetInt(c, kSetDefaults, 1), S_OK);
  ASSERT_EQ(c->CommitChanges(nullptr), S_OK);
  m4_settings expect;
  // The expected values come from the engine itself, so the test keeps up with changes to its
  // preset tables.
  m4OutVideoDefaults(&expect, 15, 0);
  const m4_settings& s = f.filter->Params().m4;
  EXPECT_EQ(s.video_type, 15);
  EXPECT_EQ(s.profile, expect.profile);
  EXPECT_EQ(s.gop_length, expect.gop_length);
  // With no input connected, the picture size is the one the preset brings.
  EXPECT_EQ(s.width, expect.width);
  // The reset also covers settings that belong to the filter: speed level 3 goes back to 9, and
  // the fixed output rate is off again.
  EXPECT_EQ(GetInt(c, kPerformance), 9);
  EXPECT_EQ(GetInt(c, kPulldownMode), 10);
  EXPECT_EQ(GetInt(c, kFixedOutputRate), 0);
  // Works as a trigger: the commit carries it out and clears it, so the next commit does not reset
  // everything again.
  EXPECT_EQ(GetInt(c, kSetDefaults), 0);
  EXPECT_EQ(GetInt(c, kLevel), expect.level);
  // The rate control comes in a second commit, on top of the defaults now in force.
  ASSERT_EQ(SetInt(c, kRateControlMode, 0), S_OK);
  ASSERT_EQ(SetInt(c, kTargetBitrate, 500 * 1000), S_OK);
  ASSERT_EQ(c->CommitChanges(nullptr), S_OK);
  EXPECT_EQ(GetInt(c, kRateControlMode), 0);
  EXPECT_EQ(GetInt(c, kTargetBitrate), 500000);
  EXPECT_EQ(f.filter->Params().m4.target_bitrate, 500000);
  // The engine's corrections show in the parameters: a target below its floor is raised.
  ASSERT_EQ(SetInt(c, kTargetBitrate, 0), S_OK);
  ASSERT_EQ(c->CommitChanges(nullptr), S_OK);
  // Zero is within the parameter's range, but the engine's floor is 10000, and that corrected
  // value is what must be read back.
  EXPECT_EQ(GetInt(c, kTargetBitrate), 10000);
  ComPtr<IParamConfig> p;
  ASSERT_EQ(c->GetParamConfig(&kTargetBitrate, p.put()), S_OK);
  VARIANT pending;
  VariantInit(&pending);
  p->GetValue(&pending, FALSE);
  // The pending value has to be corrected too, so that it agrees with the one in force.
  EXPECT_EQ(pending.intVal, 10000);
}

// "Level 4a" is 10 in the parameter and 4 for the engine.
TEST_F(Mp4EncFilter, LevelFourA) {
  FilterRef f;
  IModuleConfig* c = f.config.get();
  CMediaType mt = UncompressedVideoType(MEDIASUBTYPE_I420, 0, 640, 480, 12, false);
  ASSERT_EQ(f.filter->SetMediaType(PINDIR_INPUT, &mt), S_OK);
  // Profile 0 is the simple profile, in which the two ways of writing level 4 mean the same.
  ASSERT_EQ(SetInt(c, kProfile, 0), S_OK);
  ASSERT_EQ(SetInt(c, kLevel, 10), S_OK);
  ASSERT_EQ(c->CommitChanges(nullptr), S_OK);
  // The engine holds 4, so reading 10 shows that the value is translated back.
  EXPECT_EQ(GetInt(c, kLevel), 10);
  // Level 4 in simple profile is the same level.
  ASSERT_EQ(SetInt(c, kLevel, 4), S_OK);
  ASSERT_EQ(c->CommitChanges(nullptr), S_OK);
  // Set as 4 but read as 10: the answer is worked out from profile and level, not repeated from
  // what was set.
  EXPECT_EQ(GetInt(c, kLevel), 10);
}

// A fixed output rate never exceeds the input's; without it the output follows the input.
TEST_F(Mp4EncFilter, OutputFrameRate) {
  struct Case {
    int fixed;
    double asked;
    // The input runs at 25. Asking for 30 is capped at 25, asking for 15 gives 15, and without the
    // fixed flag the 15 is ignored and the output stays at 25.
    double expect;
  } cases[] = {{1, 30.0, 25.0}, {1, 15.0, 15.0}, {0, 15.0, 25.0}};
  for (const auto& k : cases) {
    FilterRef f;
    IModuleConfig* c = f.config.get();
    CMediaType mt = UncompressedVideoType(MEDIASUBTYPE_I420, 0, 176, 144, 12, false);
    // The input type comes first, because its rate is the limit that the commit applies.
    ASSERT_EQ(f.filter->SetMediaType(PINDIR_INPUT, &mt), S_OK);
    ASSERT_EQ(SetInt(c, kFixedOutputRate, k.fixed), S_OK);
    // Accepted even when it is above the input rate, as only the general range is checked at this
    // point.
    ASSERT_EQ(SetDouble(c, kOutputRate, k.asked), S_OK);
    ASSERT_EQ(c->CommitChanges(nullptr), S_OK);
    EXPECT_DOUBLE_EQ(GetDouble(c, kOutputRate), k.expect);
    // The engine must be given the same rate that the parameter shows.
    EXPECT_DOUBLE_EQ(f.filter->Params().m4.frame_rate, k.expect);
  }
}

// A record the engine refuses fails the commit with its reason and keeps what was in force.
TEST_F(Mp4EncFilter, InconsistentParametersFailTheCommit) {
  FilterRef f;
  IModuleConfig* c = f.config.get();
  ASSERT_EQ(SetInt(c, kH263Mode, 2), S_OK);
  // H.263 has to be in force before the large type is set, since MPEG-4 would refuse a width of
  // 2048.
  ASSERT_EQ(c->CommitChanges(nullptr), S_OK);
  // H.263 takes this size; MPEG-4 stops at 1920x1280.
  CMediaType big = UncompressedVideoType(MEDIASUBTYPE_I420, 0, 2048, 1152, 12, false);
  ASSERT_EQ(f.filter->SetMediaType(PINDIR_INPUT, &big), S_OK);
  // Valid as a single value; it clashes only with the picture size, so the conflict shows up at
  // the commit.
  ASSERT_EQ(SetInt(c, kH263Mode, 0), S_OK);
  VARIANT reason;
  VariantInit(&reason);
  EXPECT_EQ(c->CommitChanges(&reason), E_FAIL);
  ASSERT_EQ(reason.vt, VT_BSTR);
  EXPECT_EQ(std::u16string(reason.bstrVal), u"Inconsistent parameters!");
  // Frees the reason text, which belongs to the caller.
  VariantClear(&reason);
  // Parameter and engine record must both keep the old mode; if one had moved, they would
  // disagree.
  EXPECT_EQ(GetInt(c, kH263Mode), 2);
  EXPECT_EQ(f.filter->Params().m4.h263_mode, 2);
  // The change stays pending: a second commit fails the same way.
  EXPECT_EQ(c->CommitChanges(nullptr), E_FAIL);
  // Dropping the pending change leaves the old, consistent set, and so the next commit goes
  // through.
  EXPECT_EQ(c->RevertChanges(), S_OK);
  EXPECT_EQ(c->CommitChanges(nullptr), S_OK);
}

// Two passes aim at a rate: with constant quality or a constant quantiser the filter codes in one.
TEST_F(Mp4EncFilter, PassModeNeedsATargetRate) {
  FilterRef f;
  IModuleConfig* c = f.config.get();
  struct Case {
    // Modes 0 and 1 keep the pass that was asked for; modes 2 and 3 turn it into 0.
    int rc_mode, pass, expect;
  } cases[] = {{0, 1, 1}, {1, 2, 2}, {2, 1, 0}, {3, 2, 0}};
  // One filter serves all rows, so the third also shows that a pass already in force is cleared
  // when the mode changes.
  for (const auto& k : cases) {
    ASSERT_EQ(SetInt(c, kRateControlMode, k.rc_mode), S_OK);
    ASSERT_EQ(SetInt(c, kPassMode, k.pass), S_OK);
    ASSERT_EQ(c->CommitChanges(nullptr), S_OK);
    // An unsuitable pass is not an error: the commit succeeds and the value quietly falls back to
    // 0.
    EXPECT_EQ(GetInt(c, kPassMode), k.expect) << k.rc_mode;
  }
  EXPECT_EQ(SetInt(c, kPassMode, 3), E_INVALIDARG);
  // No folder is made until a pass runs.
  EXPECT_FALSE(f.filter->SideFolderExists());
}

// Settings version 7 under the filter's own key, one value per writable parameter by its name.
TEST_F(Mp4EncFilter, StoredSettings) {
  {
    FilterRef f;
    IModuleConfig* c = f.config.get();
    // Differs from the default of 15, so that the value read back can only come from the store.
    ASSERT_EQ(SetInt(c, kGopLength, 12), S_OK);
    ASSERT_EQ(SetInt(c, kQualityIndex, 7), S_OK);
    // A mode with a target rate, without which the pass set next would not survive the commit.
    ASSERT_EQ(SetInt(c, kRateControlMode, 1), S_OK);
    ASSERT_EQ(SetInt(c, kPassMode, 1), S_OK);
    ASSERT_EQ(c->CommitChanges(nullptr), S_OK);
    // The pass is in force when the filter goes, so its absence from the registry below means it
    // was left out, not that it was never set.
    EXPECT_EQ(GetInt(c, kPassMode), 1);
  }
  HKEY k = nullptr;
  ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, kKey, 0, KEY_READ, &k), ERROR_SUCCESS);
  DWORD version = 0, size = sizeof(version), type = 0;
  EXPECT_EQ(
      RegQueryValueExW(k, u"Settings Version", nullptr, &type, reinterpret_cast<BYTE*>(&version), &size),
      ERROR_SUCCESS);
  EXPECT_EQ(version, 7u);
  DWORD gop = 0;
  // The query writes the size it found into this variable, so it is set again before each use.
  size = sizeof(gop);
  EXPECT_EQ(RegQueryValueExW(k, u"[GOP] Gop length", nullptr, &type, reinterpret_cast<BYTE*>(&gop), &size),
            ERROR_SUCCESS);
  EXPECT_EQ(gop, 12u);
  // A pass belongs to one filter's side files: it is not kept.
  EXPECT_NE(RegQueryValueExW(k, u"[RC] Pass mode", nullptr, nullptr, nullptr, nullptr), ERROR_SUCCESS);
  RegCloseKey(k);
  {
    // Made with true, as is the later filter that must look at the stored settings; the group
    // length and quality index come back.
    FilterRef f(true);
    EXPECT_EQ(GetInt(f.config.get(), kGopLength), 12);
    EXPECT_EQ(GetInt(f.config.get(), kQualityIndex), 7);
    EXPECT_EQ(GetInt(f.config.get(), kPassMode), 0);
  }
  // Settings of another version are dropped.
  ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, kKey, 0, KEY_ALL_ACCESS, &k), ERROR_SUCCESS);
  // Only the version number is changed and the group length of 12 stays in the key, so reading 15
  // below proves that the version alone rejects the rest.
  version = 6;
  RegSetValueExW(k, u"Settings Version", 0, REG_DWORD, reinterpret_cast<BYTE*>(&version), sizeof(version));
  RegCloseKey(k);
  {
    FilterRef f(true);
    EXPECT_EQ(GetInt(f.config.get(), kGopLength), 15);  // preset 0's group length
  }
}

// Exercises a static function with plain numbers, so no filter, samples or connection are needed.
// Repeated fields are recognised first, then field pictures; 0 means nothing special to signal.
TEST_F(Mp4EncFilter, PictureStructureCodes) {
  constexpr DWORD kRepeat = 0x40, kTopFirst = 0x4;
  struct Case {
    int pulldown;
    // When false the times cannot be used and the code is 0, even with flags and frame type that
    // would otherwise count.
    bool valid;
    // Durations in 100 ns units. A repeated field makes a picture three fields long, so twice the
    // span is close to three times the nominal: 1000960 against 1001001 differs by 41 and passes,
    // 1000900 differs by 101 and fails. The span of 2^40 checks that long gaps do not overflow.
    int64_t span, nominal;
    DWORD flags;
    // 1 for field pictures, 0 for frame pictures and -1 when the input type did not say.
    int frame_type;
    // 5 and 6 stand for a repeated field, 3 and 4 for field pictures; the lower number of each
    // pair has the top field first.
    int32_t code;
  } cases[] = {
      {10, true, 500500, 333667, kRepeat | kTopFirst, -1, 5},  // 3:2 pulldown, top field repeated
      {10, true, 500500, 333667, kRepeat, -1, 6},
      {10, true, 500500, 333667, kTopFirst, -1, 0},  // three fields long, nothing repeated
      {10, true, 500480, 333667, kRepeat, -1, 6},    // within 100 units
      {10, true, 500450, 333667, kRepeat, -1, 0},    // 101 units off
      {10, true, 333667, 333667, kTopFirst, 1, 3},   // field pictures
      {10, true, 333667, 333667, 0, 1, 4},
      {10, true, 333667, 333667, kTopFirst, 0, 0},  // frame pictures
      {10, false, 500500, 333667, kRepeat | kTopFirst, 1, 0},
      {0, true, 500500, 333667, kRepeat | kTopFirst, 1, 0},
      {10, true, int64_t(1) << 40, 333667, kTopFirst, 1, 3},
  };
  for (const auto& c : cases)
    EXPECT_EQ(CMP4_DSEncoder::PictureStructure(c.pulldown, c.valid, c.span, c.nominal, c.flags, c.frame_type),
              c.code)
        << c.span << " " << c.flags;
}

// The bound is 1600 bytes for each 16x16 block plus 8192. Partial blocks count as whole ones:
// 72x40 takes 5 by 3, so 15 blocks.
TEST_F(Mp4EncFilter, WorstCasePictureBytes) {
  struct Case {
    // The H.263 mode changes the size that is coded. At 160x120, mode 1 is charged for QCIF, 11 by
    // 9 or 99 blocks, while mode 2 keeps the real size, 10 by 8 or 80.
    int w, h, h263;
    uint32_t bytes;
  } cases[] = {
      {176, 144, 0, 99 * 1600 + 8192}, {64, 48, 0, 12 * 1600 + 8192},
      {72, 40, 0, 15 * 1600 + 8192},   {160, 120, 1, 99 * 1600 + 8192},  // coded as QCIF
      {160, 120, 2, 80 * 1600 + 8192},
  };
  for (const auto& c : cases) EXPECT_EQ(CMP4_DSEncoder::WorstCasePictureBytes(c.w, c.h, c.h263), c.bytes);
  // Far more than the raw picture's 12 bits per pixel.
  EXPECT_GT(CMP4_DSEncoder::WorstCasePictureBytes(1920, 1080, 0), 1920u * 1080 * 2);
}

}  // namespace
