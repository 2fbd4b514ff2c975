// The fallback graph: a file whose video the media detector does not see still reports video, with
// size and rate from the type the graph connects to the typed null renderer.
#include "checks.h"
#include "metareader.h"

#include "com/factory.h"
#include "dshow/uuids.h"
#include "suite_test/test_env.h"
#include "testfilters.h"

namespace {

using namespace dravit_test;

// A detector that hides the video streams of the real one.
class AudioOnlyDetector final : public CUnknown, public IMediaDet {
 public:
  // The real detector is created here and owned through real_ until the destructor releases it.
  // The forwarding methods use it without a check, so it must exist for the object's whole life.
  AudioOnlyDetector() : CUnknown("AudioOnlyDetector", nullptr) { mediadet::create(&real_); }
  ~AudioOnlyDetector() override { real_->Release(); }
  DECLARE_IUNKNOWN
  STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void** ppv) override {
    // IMediaDet is answered with this object's own pointer, never with the one in real_. Handing
    // out the inner pointer would let the client see the unfiltered stream list.
    if (riid == IID_IMediaDet) return GetInterface(static_cast<IMediaDet*>(this), ppv);
    return CUnknown::NonDelegatingQueryInterface(riid, ppv);
  }
  static CUnknown* Create(LPUNKNOWN, HRESULT*) { return new AudioOnlyDetector(); }

  STDMETHODIMP get_Filter(IUnknown** p) override { return real_->get_Filter(p); }
  STDMETHODIMP put_Filter(IUnknown* p) override { return real_->put_Filter(p); }
  // Each call rebuilds the list of audio streams and reports its length. With video as stream 0
  // and audio as stream 1, audio_ becomes {1} and the count is 1. If the scan fails, *p stays
  // untouched and the error is returned.
  STDMETHODIMP get_OutputStreams(LONG* p) override {
    if (!p) return E_POINTER;
    HRESULT hr = map();
    if (SUCCEEDED(hr)) *p = LONG(audio_.size());
    return hr;
  }
  STDMETHODIMP get_CurrentStream(LONG* p) override { return real_->get_CurrentStream(p); }
  // The index counts audio streams only and is translated through audio_: with audio_ = {1}, index
  // 0 selects real stream 1 and index 1 is refused. The list comes from the last
  // get_OutputStreams, so before that call every index gives E_INVALIDARG.
  STDMETHODIMP put_CurrentStream(LONG n) override {
    if (n < 0 || n >= LONG(audio_.size())) return E_INVALIDARG;
    return real_->put_CurrentStream(audio_[size_t(n)]);
  }
  STDMETHODIMP get_StreamType(GUID* p) override { return real_->get_StreamType(p); }
  STDMETHODIMP get_StreamTypeB(BSTR* p) override { return real_->get_StreamTypeB(p); }
  STDMETHODIMP get_StreamLength(double* p) override { return real_->get_StreamLength(p); }
  STDMETHODIMP get_Filename(BSTR* p) override { return real_->get_Filename(p); }
  STDMETHODIMP put_Filename(BSTR p) override { return real_->put_Filename(p); }
  STDMETHODIMP GetBitmapBits(double t, LONG* s, char* b, LONG w, LONG h) override {
    return real_->GetBitmapBits(t, s, b, w, h);
  }
  STDMETHODIMP WriteBitmapBits(double t, LONG w, LONG h, BSTR f) override {
    return real_->WriteBitmapBits(t, w, h, f);
  }
  STDMETHODIMP get_StreamMediaType(AM_MEDIA_TYPE* p) override { return real_->get_StreamMediaType(p); }
  STDMETHODIMP GetSampleGrabber(IUnknown** p) override { return real_->GetSampleGrabber(p); }
  STDMETHODIMP get_FrameRate(double* p) override { return real_->get_FrameRate(p); }
  STDMETHODIMP EnterBitmapGrabMode(double t) override { return real_->EnterBitmapGrabMode(t); }

 private:
  // Finding the type of a stream means selecting it, so the scan moves the real detector's current
  // stream and leaves it on the last one visited. A client has to call put_CurrentStream before it
  // reads stream properties. The first failure ends the loop and is returned.
  HRESULT map() {
    audio_.clear();
    LONG n = 0;
    HRESULT hr = real_->get_OutputStreams(&n);
    for (LONG i = 0; SUCCEEDED(hr) && i < n; ++i) {
      GUID major{};
      if (SUCCEEDED(hr = real_->put_CurrentStream(i)) && SUCCEEDED(hr = real_->get_StreamType(&major)) &&
          major == MEDIATYPE_Audio)
        audio_.push_back(i);
    }
    return hr;
  }
  IMediaDet* real_ = nullptr;
  std::vector<LONG> audio_;
};

// The local reference keeps the factory alive during registration. CoRegisterClassObject takes its
// own, which lasts until the caller passes the cookie to CoRevokeClassObject.
DWORD register_class(REFCLSID clsid, com::CreateInstanceFn fn) {
  auto* f = new com::ClassFactory(clsid, fn);
  f->AddRef();
  DWORD cookie = 0;
  EXPECT_TRUE(SUCCEEDED(CoRegisterClassObject(clsid, static_cast<IClassFactory*>(f), CLSCTX_INPROC_SERVER,
                                              REGCLS_MULTIPLEUSE, &cookie)));
  f->Release();
  return cookie;
}

TEST(DravitFallbackTest, VideoHiddenFromDetectorComesFromConnectedType) {
  if (fixtures().dir.empty()) GTEST_SKIP() << "ffmpeg and ffprobe are needed";
  EXPECT_TRUE(SUCCEEDED(CoInitialize(nullptr)));
  ASSERT_TRUE(dshow_test::RegisterModule(std::string(SUITE_MODULE_DIR) + "/dshow_runtime.so"));
  ASSERT_TRUE(dshow_test::RegisterModule(std::string(SUITE_MODULE_DIR) + "/ffmpeg_filters.so"));
  // This must come before the file is loaded, so that creating CLSID_MediaDet in this process
  // yields the wrapper.
  const DWORD det = register_class(CLSID_MediaDet, &AudioOnlyDetector::Create);
  // The renderer the server registers (outside/filters/typed_null_renderer).
  DWORD null_renderer = 0;
  ASSERT_EQ(typed_null_renderer::register_class(&null_renderer), S_OK);
  // MPEG-4 Part 2 video 176x144 at 15 fps with AAC audio.
  const std::string file = fixtures().dir + "/part2.mp4";
  ASSERT_EQ(suite_test::run_command("ffmpeg -v error -y -f lavfi -i testsrc2=size=176x144:rate=15:duration=1 "
                                    "-f lavfi -i sine=duration=1 -c:v mpeg4 -c:a aac '" +
                                    file + "'"),
            0);
  HRESULT hr = S_OK;
  CUnknown* obj = CMetaReader::CreateInstance(nullptr, &hr);
  IMetaReader* r = nullptr;
  // The reference from this query is the one the test owns, and r->Release() at the end returns
  // it.
  ASSERT_EQ(obj->NonDelegatingQueryInterface(IID_IMetaReader, reinterpret_cast<void**>(&r)), S_OK);
  BstrArg path(file);
  ASSERT_EQ(r->LoadFile(path.b), S_OK);
  VARIANT_BOOL v = 0, a = 0;
  ASSERT_EQ(r->GetStreamTypes(&v, &a), S_OK);
  EXPECT_EQ(v, VARIANT_TRUE);
  EXPECT_EQ(a, VARIANT_TRUE);
  SHORT w = 0, h = 0;
  ASSERT_EQ(r->GetVideoFormat(&w, &h), S_OK);
  EXPECT_EQ(w, 176);
  EXPECT_EQ(h, 144);
  double fps = 0;
  ASSERT_EQ(r->GetVideoFrameRate(&fps), S_OK);
  EXPECT_NEAR(fps, 15.0, 0.01);
  // The next file starts without the earlier file's fallback type.
  BstrArg wav(wav_file());
  ASSERT_EQ(r->LoadFile(wav.b), S_OK);
  // The 7 is a marker: S_FALSE means there is no video format, and w must then keep its value
  // instead of showing 176 from the first file.
  w = 7;
  EXPECT_EQ(r->GetVideoFormat(&w, &h), S_FALSE);
  EXPECT_EQ(w, 7);
  r->Release();
  CoRevokeClassObject(null_renderer);
  CoRevokeClassObject(det);
  CoUninitialize();
}

}  // namespace
