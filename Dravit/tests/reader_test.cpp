// The MetaReader object in this process, over the media detector stand-in.
#include "checks.h"
#include "metareader.h"

#include "com/factory.h"

namespace {

using namespace dravit_test;

class DravitReaderTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    CoInitialize(nullptr);
    mediadet::register_class(&cookie_);
  }
  static void TearDownTestSuite() {
    CoRevokeClassObject(cookie_);
    CoUninitialize();
  }
  void SetUp() override {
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

TEST_F(DravitReaderTest, Mp4H264AacMatchesFfprobe) { check_av_file(reader_, fixtures().mp4); }
TEST_F(DravitReaderTest, MpegProgramStreamMatchesFfprobe) { check_av_file(reader_, fixtures().mpg); }
TEST_F(DravitReaderTest, ThumbnailResemblesFfmpegFrame) {
  check_thumbnail(reader_, fixtures().mp4, 2.5);
  check_thumbnail(reader_, fixtures().mpg, 2.5);
}
TEST_F(DravitReaderTest, AudioOnlyFileHasNoVideo) { check_audio_only(reader_, fixtures().wav); }
TEST_F(DravitReaderTest, MissingAndCorruptFilesFail) {
  check_unreadable(reader_, fixtures().missing);
  check_unreadable(reader_, fixtures().corrupt);
}

TEST_F(DravitReaderTest, CallsBeforeLoadFailWithoutWriting) {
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
  BstrArg good(fixtures().mp4), bad(fixtures().missing);
  ASSERT_EQ(reader_->LoadFile(good.b), S_OK);
  EXPECT_TRUE(FAILED(reader_->LoadFile(bad.b)));
  double len = -1;
  EXPECT_TRUE(FAILED(reader_->GetStreamLength(&len)));
}

TEST_F(DravitReaderTest, DispatchByIdentifier) {
  OLECHAR name[] = u"GetStreamLength";
  LPOLESTR names[] = {name};
  DISPID id = 0;
  ASSERT_EQ(reader_->GetIDsOfNames(IID_NULL, names, 1, 0, &id), S_OK);
  EXPECT_EQ(id, 2);
  BstrArg path(fixtures().wav);
  VARIANT arg;
  VariantInit(&arg);
  arg.vt = VT_BSTR;
  arg.bstrVal = path.b;
  DISPPARAMS params{&arg, nullptr, 1, 0};
  ASSERT_EQ(reader_->Invoke(1, IID_NULL, 0, DISPATCH_METHOD, &params, nullptr, nullptr, nullptr), S_OK);
  DISPPARAMS none{nullptr, nullptr, 0, 0};
  VARIANT result;
  VariantInit(&result);
  ASSERT_EQ(reader_->Invoke(2, IID_NULL, 0, DISPATCH_METHOD, &none, &result, nullptr, nullptr), S_OK);
  EXPECT_EQ(result.vt, VT_R8);
  EXPECT_NEAR(result.dblVal, 1.5, 0.05);
}

}  // namespace
