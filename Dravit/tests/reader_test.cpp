// The MetaReader object in this process, over the media detector stand-in.
#include "checks.h"
#include "metareader.h"

#include "com/factory.h"
#include "dravit/ids.h"
#include "dshow/uuids.h"
#include "testfilters.h"

namespace {

using namespace dravit_test;

// COM and the detector class are set up once for the whole suite, while each test gets a reader of
// its own, so no loaded file carries over from one test to the next.
class DravitReaderTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    EXPECT_TRUE(SUCCEEDED(CoInitialize(nullptr)));
    mediadet::register_class(&cookie_);
    // The media framework: plug-in control and filter graph for the preferences and the fallback.
    ASSERT_TRUE(dshow_test::RegisterModule(std::string(SUITE_MODULE_DIR) + "/dshow_runtime.so"));
  }
  static void TearDownTestSuite() {
    // The class object is revoked while COM is still initialised, in the reverse order of the
    // setup.
    CoRevokeClassObject(cookie_);
    CoUninitialize();
  }
  void SetUp() override {
    // A skip here leaves out the test body, but TearDown still runs. reader_ is then null, which
    // is why TearDown checks it.
    if (fixtures().dir.empty()) GTEST_SKIP() << "ffmpeg and ffprobe are needed";
    HRESULT hr = S_OK;
    CUnknown* obj = CMetaReader::CreateInstance(nullptr, &hr);
    ASSERT_EQ(hr, S_OK);
    ASSERT_EQ(obj->NonDelegatingQueryInterface(IID_IMetaReader, reinterpret_cast<void**>(&reader_)), S_OK);
  }
  void TearDown() override {
    if (reader_) reader_->Release();
  }
  static DWORD cookie_;
  IMetaReader* reader_ = nullptr;
};
DWORD DravitReaderTest::cookie_ = 0;

TEST_F(DravitReaderTest, Mp4H264AacMatchesFfprobe) { check_av_file(reader_, mp4_file()); }
TEST_F(DravitReaderTest, MpegProgramStreamMatchesFfprobe) { check_av_file(reader_, mpg_file()); }
TEST_F(DravitReaderTest, ThumbnailResemblesFfmpegFrame) {
  check_thumbnail(reader_, mp4_file(), 2.5);
  check_thumbnail(reader_, mpg_file(), 2.5);
}
TEST_F(DravitReaderTest, AudioOnlyFileHasNoVideo) { check_audio_only(reader_, wav_file()); }
TEST_F(DravitReaderTest, MissingAndCorruptFilesFail) {
  check_unreadable(reader_, fixtures().missing);
  check_unreadable(reader_, fixtures().corrupt);
}

TEST_F(DravitReaderTest, CallsBeforeLoadFailWithoutWriting) {
  // The start values are markers that no successful call would leave behind, so a failing call
  // that still wrote to its outputs would be noticed.
  double len = -1, fps = -1;
  EXPECT_TRUE(FAILED(reader_->GetStreamLength(&len)));
  EXPECT_TRUE(FAILED(reader_->GetVideoFrameRate(&fps)));
  LONG rate = 3;
  SHORT ch = 4, bits = 5;
  EXPECT_TRUE(FAILED(reader_->GetAudioFormat(&rate, &ch, &bits)));
  EXPECT_EQ(len, -1);
  EXPECT_EQ(rate, 3);
}

// A failed load after a good one leaves nothing of the earlier file to answer from.
TEST_F(DravitReaderTest, FailedLoadForgetsEarlierFile) {
  BstrArg good(wav_file()), bad(fixtures().missing);
  ASSERT_EQ(reader_->LoadFile(good.b), S_OK);
  EXPECT_TRUE(FAILED(reader_->LoadFile(bad.b)));
  // If the tone's state had survived the failed load, this call would succeed with about 1.5
  // seconds.
  double len = -1;
  EXPECT_TRUE(FAILED(reader_->GetStreamLength(&len)));
}

// Every new object names the suite's decoders as the preferred ones of this process.
TEST_F(DravitReaderTest, NewObjectSetsPreferredDecoders) {
  // The preferences are read through a separate plug-in control object. SetUp has already created
  // a reader, so its choices must be visible here without any file loaded.
  IAMPluginControl* plugins = nullptr;
  ASSERT_EQ(CoCreateInstance(CLSID_PluginControl, nullptr, CLSCTX_ALL, IID_IAMPluginControl,
                             reinterpret_cast<void**>(&plugins)),
            S_OK);
  // Puts the four characters into Data1 with the first one in the lowest byte, so "avc1" becomes
  // 0x31637661. The other GUID fields come from MEDIATYPE_Video, which shares them with all FOURCC
  // subtypes. The casts to uint8_t prevent sign extension.
  auto fourcc = [](const char* s) {
    GUID g = MEDIATYPE_Video;
    g.Data1 = uint32_t(uint8_t(s[0])) | uint32_t(uint8_t(s[1])) << 8 | uint32_t(uint8_t(s[2])) << 16 |
              uint32_t(uint8_t(s[3])) << 24;
    return g;
  };
  const GUID mpeg12 = CLSID_OutsideMpeg12Decoder;
  const GUID mpeg4 = CLSID_Mpeg4VideoDecoder;
  const GUID avc = CLSID_OutsidePlayerAvcDecoder;
  const GUID mpeg2_video = MEDIASUBTYPE_MPEG2_VIDEO;
  // Upper and lower case codes are different GUIDs, so each spelling needs a preference of its
  // own. The list samples both kinds for the three decoders.
  const struct {
    GUID subtype;
    GUID decoder;
  } cases[] = {{mpeg2_video, mpeg12},   {fourcc("MMES"), mpeg12}, {fourcc("xvid"), mpeg4},
               {fourcc("H263"), mpeg4}, {fourcc("avc1"), avc},    {fourcc("X264"), avc}};
  for (const auto& c : cases) {
    CLSID got{};
    EXPECT_EQ(plugins->GetPreferredClsid(c.subtype, &got), S_OK);
    EXPECT_EQ(got, c.decoder);
  }
  plugins->Release();
}

TEST_F(DravitReaderTest, ThumbnailOfUnusableSizeFails) {
  BstrArg path(mp4_file());
  ASSERT_EQ(reader_->LoadFile(path.b), S_OK);
  // The height and time are usable, so only the width can cause the failure. The array pointer
  // must stay null, leaving the caller nothing to free.
  for (SHORT w : {SHORT(0), SHORT(-64)}) {
    SAFEARRAY* psa = nullptr;
    EXPECT_TRUE(FAILED(reader_->GetThumbNail(0.5, w, 48, &psa)));
    EXPECT_EQ(psa, nullptr);
  }
}

TEST_F(DravitReaderTest, EveryDispatchIdentifierAnswersLikeTheDirectCall) {
  check_dispatch(reader_, mp4_file());
}

TEST_F(DravitReaderTest, DispatchByIdentifier) {
  OLECHAR name[] = u"GetStreamLength";
  LPOLESTR names[] = {name};
  DISPID id = 0;
  ASSERT_EQ(reader_->GetIDsOfNames(IID_NULL, names, 1, 0, &id), S_OK);
  EXPECT_EQ(id, 2);
  BstrArg path(wav_file());
  // The argument borrows the string held by path, so the VARIANT is not cleared here.
  VARIANT arg;
  VariantInit(&arg);
  arg.vt = VT_BSTR;
  arg.bstrVal = path.b;
  // The fields are the arguments, the named identifiers, the argument count and the named count:
  // one positional argument here.
  DISPPARAMS params{&arg, nullptr, 1, 0};
  ASSERT_EQ(reader_->Invoke(1, IID_NULL, 0, DISPATCH_METHOD, &params, nullptr, nullptr, nullptr), S_OK);
  DISPPARAMS none{nullptr, nullptr, 0, 0};
  VARIANT result;
  VariantInit(&result);
  // Identifier 2 is GetStreamLength, as looked up above. Its out parameter comes back as the
  // call's result, a double within 0.05 of the tone's 1.5 seconds.
  ASSERT_EQ(reader_->Invoke(2, IID_NULL, 0, DISPATCH_METHOD, &none, &result, nullptr, nullptr), S_OK);
  EXPECT_EQ(result.vt, VT_R8);
  EXPECT_NEAR(result.dblVal, 1.5, 0.05);
}

}  // namespace
