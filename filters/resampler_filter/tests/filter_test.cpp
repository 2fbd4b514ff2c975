// The resampler filter by class identifier and in a graph: raw PCM source -> resampler -> recording sink.
#include <gtest/gtest.h>

#include <dshow/comptr.h>
#include <dshow/streams.h>
#include <suite_test/test_env.h>
#include <win32/registry.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "resampler_filter.h"
#include "testfilters.h"

using dshow_test::FirstPin;
using dshow_test::RawFrame;
using dshow_test::RawSourceFilter;
using dshow_test::RecordingSinkFilter;

namespace {

// Builds a plain or an extensible PCM type from one structure. The rate is not checked, which lets
// a test ask for an unusable type with a rate of 0.
CMediaType PcmType(int rate, int channels, int bits, bool extensible = false) {
  CMediaType mt;
  mt.SetType(&MEDIATYPE_Audio);
  mt.SetSubtype(&MEDIASUBTYPE_PCM);
  mt.SetFormatType(&FORMAT_WaveFormatEx);
  WAVEFORMATEXTENSIBLE w{};
  w.Format.wFormatTag = extensible ? WAVE_FORMAT_EXTENSIBLE : WAVE_FORMAT_PCM;
  w.Format.nChannels = WORD(channels);
  w.Format.nSamplesPerSec = DWORD(rate);
  w.Format.wBitsPerSample = WORD(bits);
  w.Format.nBlockAlign = WORD(channels * bits / 8);
  w.Format.nAvgBytesPerSec = DWORD(rate) * w.Format.nBlockAlign;
  w.Format.cbSize = extensible ? 22 : 0;
  w.Samples.wValidBitsPerSample = WORD(bits);
  w.dwChannelMask = 0x3F;
  w.SubFormat = MEDIASUBTYPE_PCM;
  // A plain type hands over only the leading 18 bytes, the WAVEFORMATEX part. An extensible one
  // takes all 40, which is why its cbSize is 22.
  mt.SetFormat(reinterpret_cast<BYTE*>(&w), extensible ? 40 : 18);
  mt.SetSampleSize(DWORD(w.Format.nBlockAlign));
  return mt;
}

// A tone as interleaved PCM of the given width, in samples of `per` frames with exact times.
std::vector<RawFrame> ToneFrames(int rate, int channels, int bits, size_t frames, size_t per) {
  std::vector<RawFrame> v;
  const int bytes = bits / 8;
  for (size_t f0 = 0; f0 < frames; f0 += per) {
    const size_t n = std::min(per, frames - f0);
    RawFrame rf;
    rf.data.resize(n * channels * bytes);
    for (size_t i = 0; i < n; ++i)
      for (int c = 0; c < channels; ++c) {
        // Each channel has its own frequency, so swapped or mixed channels would change the bytes.
        // The frame index counts from the start of the stream, which keeps the tone continuous
        // across samples.
        const double x = 0.5 * std::sin(2 * M_PI * (1000.0 + 100 * c) * double(f0 + i) / rate);
        const int32_t s = int32_t(std::lround(x * 2147483647.0));
        const uint32_t u = uint32_t(s);
        BYTE* p = rf.data.data() + (i * channels + c) * bytes;
        // Stores the top bytes of the 32-bit value, lowest first: 16-bit output takes the shifts
        // 16 and 24.
        for (int b = 0; b < bytes; ++b) p[b] = BYTE(u >> (8 * (4 - bytes + b)));
        // 8-bit PCM is unsigned with silence at 128, unlike the wider formats.
        if (bits == 8) p[0] = BYTE((u >> 24) + 128);
      }
    // Computed from the absolute frame number, so rounding does not add up and each stop equals
    // the next start. The 64-bit type comes first to keep the product from overflowing.
    rf.start = REFERENCE_TIME(f0) * 10000000 / rate;
    rf.stop = REFERENCE_TIME(f0 + n) * 10000000 / rate;
    v.push_back(std::move(rf));
  }
  return v;
}

// Gives each test a fresh graph and the helpers to connect a source, the resampler and a sink in
// it. Build has to run before OutputType and RunToEnd, which use the filters it leaves in the
// members. Tests then read the results from sink_.
class resampler_filter : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    EXPECT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED)));
    // Both modules have to be registered before the fixture can create the graph and the resampler
    // by class identifier.
    ASSERT_TRUE(dshow_test::RegisterModule(std::string(SUITE_MODULE_DIR) + "/dshow_runtime.so"));
    ASSERT_TRUE(dshow_test::RegisterModule(std::string(SUITE_MODULE_DIR) + "/resampler_filter.so"));
  }
  void SetUp() override {
    // Repeated initialisation on a thread returns S_FALSE, which SUCCEEDED accepts.
    EXPECT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED)));
    ASSERT_EQ(CoCreateInstance(CLSID_FilterGraph, nullptr, CLSCTX_INPROC_SERVER, IID_IGraphBuilder,
                               graph.put_void()),
              S_OK);
    EXPECT_TRUE(SUCCEEDED(graph.As(IID_IMediaControl, &control)));
    EXPECT_TRUE(SUCCEEDED(graph.As(IID_IMediaEvent, &events)));
  }
  void TearDown() override {
    // Stops the graph before the references go. The null check also lets a test call TearDown
    // itself and the framework call it again.
    if (control) control->Stop();
    events.reset();
    control.reset();
    graph.reset();
  }

  ComPtr<IBaseFilter> NewResampler(int dst) {
    ComPtr<IBaseFilter> f;
    EXPECT_EQ(
        CoCreateInstance(CLSID_AudioResampler, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter, f.put_void()),
        S_OK);
    if (!f) return f;
    SetDst(f.get(), dst);
    return f;
  }
  // Setting only stages the value; the commit makes the filter judge it and fills in the reason.
  // After a failed commit the value is still pending, so the caller has to revert it.
  static HRESULT SetDst(IBaseFilter* f, int dst, VARIANT* reason = nullptr) {
    ComPtr<IModuleConfig> config;
    ComPtr<IBaseFilter> ref(f);
    EXPECT_TRUE(SUCCEEDED(ref.As(IID_IModuleConfig, &config)));
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_I4;
    v.lVal = dst;
    HRESULT hr = config->SetValue(&ARF_DestinationRatio, &v);
    if (FAILED(hr)) return hr;
    return config->CommitChanges(reason);
  }
  static int GetInt(IBaseFilter* f, const GUID& id) {
    ComPtr<IModuleConfig> config;
    ComPtr<IBaseFilter> ref(f);
    EXPECT_TRUE(SUCCEEDED(ref.As(IID_IModuleConfig, &config)));
    VARIANT v;
    VariantInit(&v);
    config->GetValue(&id, &v);
    return v.intVal;
  }

  // source -> resampler -> sink, connected.
  void Build(const CMediaType& mt, std::vector<RawFrame> frames, int dst) {
    HRESULT hr = S_OK;
    source_ = new RawSourceFilter(mt, std::move(frames), &hr);
    // A new filter object starts without a reference, and this query takes the first one. src then
    // keeps the object alive, while source_ is only a plain pointer for test access.
    source_->NonDelegatingQueryInterface(IID_IBaseFilter, src.put_void());
    ASSERT_EQ(graph->AddFilter(src.get(), u"source"), S_OK);
    // The destination rate is set before the pins connect, so the output type is negotiated with
    // it from the start.
    res = NewResampler(dst);
    ASSERT_TRUE(res);
    ASSERT_EQ(graph->AddFilter(res.get(), u"resampler"), S_OK);
    sink_ = new RecordingSinkFilter(&hr);
    // Copied from the fixture, so a test has to choose the fault before it calls Build.
    sink_->sample_fault = sample_fault_;
    sink_->NonDelegatingQueryInterface(IID_IBaseFilter, snk.put_void());
    ASSERT_EQ(graph->AddFilter(snk.get(), u"sink"), S_OK);
    // Attach takes over the reference that FirstPin returns instead of adding another.
    auto a = ComPtr<IPin>::Attach(FirstPin(src.get(), PINDIR_OUTPUT));
    auto b = ComPtr<IPin>::Attach(FirstPin(res.get(), PINDIR_INPUT));
    // ConnectDirect joins exactly these two pins and inserts no other filter, so the sink records
    // the resampler's own output.
    ASSERT_EQ(graph->ConnectDirect(a.get(), b.get(), nullptr), S_OK);
    auto c = ComPtr<IPin>::Attach(FirstPin(res.get(), PINDIR_OUTPUT));
    auto d = ComPtr<IPin>::Attach(FirstPin(snk.get(), PINDIR_INPUT));
    ASSERT_EQ(graph->ConnectDirect(c.get(), d.get(), nullptr), S_OK);
  }
  CMediaType OutputType() {
    auto c = ComPtr<IPin>::Attach(FirstPin(res.get(), PINDIR_OUTPUT));
    AM_MEDIA_TYPE mt{};
    EXPECT_EQ(c->ConnectionMediaType(&mt), S_OK);
    CMediaType out(mt);
    // The pin allocated this format block for the caller; out holds its own copy, so the block can
    // be freed here.
    FreeMediaType(mt);
    return out;
  }
  void RunToEnd() {
    ASSERT_EQ(control->Run(), S_OK);
    LONG code = 0;
    // Waits at most 60 seconds, so a stream that never completes fails the test instead of hanging
    // it.
    EXPECT_EQ(events->WaitForCompletion(60000, &code), S_OK);
    EXPECT_EQ(code, EC_COMPLETE);
    control->Stop();
  }

  ComPtr<IGraphBuilder> graph;
  ComPtr<IMediaControl> control;
  ComPtr<IMediaEvent> events;
  ComPtr<IBaseFilter> src, res, snk;
  // Both plain pointers are valid only while src and snk hold their filters.
  RawSourceFilter* source_ = nullptr;
  RecordingSinkFilter* sink_ = nullptr;
  dshow_test::SampleFault sample_fault_ = dshow_test::SampleFault::kNone;  // of the sink's samples
};

// A failing call on an output sample (a length beyond its buffer, say) ends the stream with that
// error instead of sending the block out with a wrong length or time.
TEST_F(resampler_filter, FailingSampleCallAbortsStream) {
  using dshow_test::SampleFault;
  for (SampleFault fault : {SampleFault::kSetActualDataLength, SampleFault::kSetTime}) {
    SCOPED_TRACE(static_cast<int>(fault));
    // The framework prepares the fixture once per test, so each fault rebuilds it by hand.
    // TearDown leaves the filter pointers alone, which is why they are reset separately.
    TearDown();
    src.reset();
    res.reset();
    snk.reset();
    SetUp();
    sample_fault_ = fault;
    // Half a second is 22050 input frames, far more than one 512-frame block needs, so the filter
    // surely reaches the faulty output sample.
    Build(PcmType(44100, 2, 16), ToneFrames(44100, 2, 16, 44100 / 2, 4410), 48000);
    ASSERT_EQ(control->Run(), S_OK);
    LONG code = 0;
    EXPECT_EQ(events->WaitForCompletion(20000, &code), S_OK);
    EXPECT_EQ(code, EC_ERRORABORT);
    control->Stop();
    // A block whose length or time could not be set must not reach the sink at all.
    EXPECT_TRUE(sink_->Records().empty());
  }
}

TEST_F(resampler_filter, ParametersAndPages) {
  ComPtr<IBaseFilter> f;
  ASSERT_EQ(
      CoCreateInstance(CLSID_AudioResampler, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter, f.put_void()),
      S_OK);
  ComPtr<IModuleConfig> config;
  ASSERT_EQ(f.As(IID_IModuleConfig, &config), S_OK);
  ComPtr<IPersistStream> persist;
  EXPECT_EQ(f.As(IID_IPersistStream, &persist), S_OK);
  // A new filter starts with both rates at 24000.
  EXPECT_EQ(GetInt(f.get(), ARF_SourceRatio), 24000);
  EXPECT_EQ(GetInt(f.get(), ARF_DestinationRatio), 24000);
  struct P {
    const GUID* id;
    const char16_t* name;
    BOOL read_only;
  } params[] = {{&ARF_SourceRatio, u"Source ratio", TRUE},
                {&ARF_DestinationRatio, u"Destination ratio", FALSE}};
  for (const auto& p : params) {
    ComPtr<IParamConfig> pc;
    ASSERT_EQ(config->GetParamConfig(p.id, pc.put()), S_OK);
    BSTR name = nullptr;
    pc->GetName(&name);
    EXPECT_EQ(std::u16string(name), p.name);
    SysFreeString(name);
    // Starts at -1, which is neither TRUE nor FALSE, so a getter that writes nothing fails the
    // checks below.
    BOOL ro = -1, vis = -1;
    pc->GetReadOnly(&ro);
    pc->GetVisible(&vis);
    EXPECT_EQ(ro, p.read_only);
    EXPECT_EQ(vis, TRUE);
  }
  // The source rate is not the client's to set.
  VARIANT v;
  VariantInit(&v);
  v.vt = VT_I4;
  v.lVal = 8000;
  EXPECT_EQ(config->SetValue(&ARF_SourceRatio, &v), E_ACCESSDENIED);
  for (int bad : {0, -44100}) {
    VARIANT reason;
    VariantInit(&reason);
    EXPECT_EQ(SetDst(f.get(), bad, &reason), E_FAIL);
    // Stops the test here if there is no string, because the next line reads bstrVal.
    ASSERT_EQ(reason.vt, VT_BSTR);
    EXPECT_EQ(std::u16string(reason.bstrVal), u"Dst ratio must be > 0");
    VariantClear(&reason);
    // The refused value is still pending after the commit; reverting brings back 24000 for the
    // next round.
    config->RevertChanges();
    EXPECT_EQ(GetInt(f.get(), ARF_DestinationRatio), 24000);
  }
  EXPECT_EQ(SetDst(f.get(), 48000), S_OK);
  EXPECT_EQ(GetInt(f.get(), ARF_DestinationRatio), 48000);
  ComPtr<ISpecifyPropertyPages> pages;
  ASSERT_EQ(f.As(IID_ISpecifyPropertyPages, &pages), S_OK);
  CAUUID ids{};
  ASSERT_EQ(pages->GetPages(&ids), S_OK);
  ASSERT_EQ(ids.cElems, 2u);
  EXPECT_EQ(ids.pElems[0], CLSID_AudioResamplerAboutPage);
  EXPECT_EQ(ids.pElems[1], CLSID_AudioResamplerPropPage);
  // GetPages allocates the array and the caller frees it.
  CoTaskMemFree(ids.pElems);
  // Registration left the "Filter\{CLSID}" key.
  HKEY key = nullptr;
  EXPECT_EQ(
      RegOpenKeyExW(HKEY_CLASSES_ROOT, u"Filter\\{7C32A8A2-17B8-4925-9699-9863A9B7BCB8}", 0, KEY_READ, &key),
      ERROR_SUCCESS);
  if (key) RegCloseKey(key);
}

TEST_F(resampler_filter, OutputTypes) {
  Build(PcmType(44100, 2, 16), ToneFrames(44100, 2, 16, 100, 100), 48000);
  CMediaType out = OutputType();
  ASSERT_EQ(out.FormatLength(), 18u);
  const auto* w = reinterpret_cast<const WAVEFORMATEX*>(out.Format());
  EXPECT_EQ(w->wFormatTag, WAVE_FORMAT_PCM);
  EXPECT_EQ(w->nSamplesPerSec, 48000u);
  EXPECT_EQ(w->nChannels, 2);
  EXPECT_EQ(w->wBitsPerSample, 16);
  EXPECT_EQ(w->nBlockAlign, 4);
  // 48000 frames of 4 bytes each, two channels of 16 bits.
  EXPECT_EQ(w->nAvgBytesPerSec, 192000u);
  // One engine block: 512 frames of 4 bytes.
  EXPECT_EQ(out.GetSampleSize(), 2048u);
  EXPECT_EQ(GetInt(res.get(), ARF_SourceRatio), 44100);
  // Non-PCM input is refused.
  auto in = ComPtr<IPin>::Attach(FirstPin(res.get(), PINDIR_INPUT));
  CMediaType f = PcmType(44100, 2, 32);
  // Only the subtype differs from a PCM type, so the refusal must come from that check.
  f.SetSubtype(&MEDIASUBTYPE_IEEE_FLOAT);
  EXPECT_NE(in->QueryAccept(&f), S_OK);
  // Changing the destination while stopped reconnects the output with the new rate.
  ASSERT_EQ(SetDst(res.get(), 32000), S_OK);
  // Asked for again because the earlier copy still describes the old connection at 48000.
  out = OutputType();
  EXPECT_EQ(reinterpret_cast<const WAVEFORMATEX*>(out.Format())->nSamplesPerSec, 32000u);
}

TEST_F(resampler_filter, ExtensibleInputOffersTwoTypes) {
  Build(PcmType(48000, 6, 24, true), ToneFrames(48000, 6, 24, 100, 100), 44100);
  auto c = ComPtr<IPin>::Attach(FirstPin(res.get(), PINDIR_OUTPUT));
  ComPtr<IEnumMediaTypes> e;
  ASSERT_EQ(c->EnumMediaTypes(e.put()), S_OK);
  std::vector<CMediaType> types;
  AM_MEDIA_TYPE* mt = nullptr;
  while (e->Next(1, &mt, nullptr) == S_OK) {
    // emplace_back makes a copy of the type, so the enumerator's own can be deleted straight away.
    types.emplace_back(*mt);
    DeleteMediaType(mt);
  }
  // The plain type comes first and the extensible one second; extensible input is what adds the
  // second offer.
  ASSERT_EQ(types.size(), 2u);
  EXPECT_EQ(types[1].FormatLength(), 40u);
  const auto* x = reinterpret_cast<const WAVEFORMATEXTENSIBLE*>(types[1].Format());
  EXPECT_EQ(x->Format.wFormatTag, WAVE_FORMAT_EXTENSIBLE);
  EXPECT_EQ(x->Format.cbSize, 22);
  EXPECT_EQ(x->Format.nSamplesPerSec, 44100u);
  // Six channels of 3 bytes.
  EXPECT_EQ(x->Format.nBlockAlign, 18);
  EXPECT_EQ(x->dwChannelMask, 0x3Fu);
  EXPECT_EQ(x->SubFormat, MEDIASUBTYPE_PCM);
  EXPECT_EQ(types[0].GetSampleSize(), 512u * 18);
}

struct StreamCase {
  int src, dst, channels, bits;
  // Frames in each input sample, which decides how the input is cut up before it reaches the
  // engine.
  size_t per;
};

class resampler_stream : public resampler_filter, public ::testing::WithParamInterface<StreamCase> {};

// The whole stream: output bytes equal the engine run directly, times contiguous and exact, the last
// block shorter, one end of stream.
TEST_P(resampler_stream, StreamThroughGraph) {
  const auto cs = GetParam();
  // Three quarters of a second, long enough for many full blocks and a shorter last one.
  const size_t frames = size_t(cs.src) * 3 / 4;
  auto input = ToneFrames(cs.src, cs.channels, cs.bits, frames, cs.per);
  Build(PcmType(cs.src, cs.channels, cs.bits), input, cs.dst);
  RunToEnd();
  auto recs = sink_->Records();
  EXPECT_EQ(sink_->EndOfStreamCount(), 1);
  ASSERT_GT(recs.size(), 2u);
  // Bytes per frame; all buffer sizes below are multiples of it.
  const size_t fb = size_t(cs.channels) * cs.bits / 8;
  // Reference: the engine with the same pieces.
  CAudioResamplerEngine e(cs.channels, cs.channels, cs.src, cs.dst, 2048, 512, cs.bits);
  ASSERT_EQ(e.Init(), 0);
  std::vector<BYTE> ref, buf(512 * fb);
  for (const auto& f : input) {
    // The engine refuses more than 2048 frames in one push, so a sample of 4410 frames goes in as
    // 2048, 2048 and 314.
    for (size_t off = 0; off < f.data.size(); off += 2048 * fb) {
      e.PushInput(f.data.data() + off, uint32_t(std::min(2048 * fb, f.data.size() - off)));
      uint32_t w = 0;
      // Drains every finished block before the next push, which frees the space that push needs.
      while (e.IsReady() && e.ProduceBlock(buf.data(), uint32_t(buf.size()), &w) == 0)
        ref.insert(ref.end(), buf.begin(), buf.begin() + w);
    }
  }
  uint32_t w = 0;
  // One flush is enough here, because the loop above has left less input than a further full block
  // needs.
  e.Flush(buf.data(), uint32_t(buf.size()), &w);
  ref.insert(ref.end(), buf.begin(), buf.begin() + w);
  std::vector<BYTE> got;
  int64_t out_frames = 0;
  for (size_t i = 0; i < recs.size(); ++i) {
    const auto& r = recs[i];
    got.insert(got.end(), r.data.begin(), r.data.end());
    const int64_t n = int64_t(r.data.size() / fb);
    if (i + 1 < recs.size()) {
      // Every block but the last must be full.
      EXPECT_EQ(n, 512) << i;
    }
    EXPECT_EQ(r.time_result, S_OK);
    // Contiguous input from 0: the start is the output frames so far in 100 ns units, truncated.
    // (the fraction is carried in a double, so an exact boundary may come out one unit early)
    if (i > 0) {
      EXPECT_EQ(r.start, recs[i - 1].stop) << i;
    }
    // After one block at 48000 Hz the expected time is 512 * 10000000 / 48000 = 106666. One unit
    // either way is allowed for the fraction carried between blocks.
    EXPECT_NEAR(double(r.start), double(out_frames * 10000000 / cs.dst), 1.0) << i;
    out_frames += n;
    EXPECT_NEAR(double(r.stop), double(out_frames * 10000000 / cs.dst), 1.0) << i;
  }
  EXPECT_LT(recs.back().data.size(), 512 * fb);
  EXPECT_EQ(got, ref);
  const double expect = double(frames) * cs.dst / cs.src;
  // The last input frames only serve as filter context and produce no output. Ten input frames
  // plus one are allowed, about 11.9 output frames for 44100 to 48000.
  EXPECT_NEAR(double(out_frames), expect, 10.0 * cs.dst / cs.src + 1);
}

// The cases cover raising and lowering the rate, one, two and six channels, and all four sample
// widths. Input samples lie both above and below the 2048 frames of one push.
INSTANTIATE_TEST_SUITE_P(
    resampler, resampler_stream,
    ::testing::Values(StreamCase{44100, 48000, 2, 16, 4410}, StreamCase{48000, 44100, 2, 16, 1000},
                      StreamCase{32000, 48000, 1, 16, 5000}, StreamCase{22050, 44100, 2, 16, 333},
                      StreamCase{44100, 48000, 6, 16, 4096}, StreamCase{48000, 44100, 6, 24, 1920},
                      StreamCase{44100, 48000, 2, 8, 441}, StreamCase{48000, 44100, 2, 32, 480}));

// A seek while running flushes: nothing stale comes out after the flush, and the times restart.
TEST_F(resampler_filter, FlushRestartsTimes) {
  auto input = ToneFrames(44100, 2, 16, 44100 * 2, 4410);
  source_ = nullptr;
  Build(PcmType(44100, 2, 16), input, 48000);
  // Slows the sink so that the stream is still running when the seek comes: two seconds of input
  // make some 187 blocks.
  sink_->receive_delay_ms = 2;
  ASSERT_EQ(control->Run(), S_OK);
  // Let some samples through, then seek back to 1 second.
  ASSERT_TRUE(sink_->WaitForRecords(5)) << "five buffers did not arrive";
  ComPtr<IMediaSeeking> seek;
  ASSERT_EQ(graph.As(IID_IMediaSeeking, &seek), S_OK);
  LONGLONG pos = 10000000;
  // The delay has done its work, so the rest may run at full speed.
  sink_->receive_delay_ms = 0;
  ASSERT_EQ(seek->SetPositions(&pos, AM_SEEKING_AbsolutePositioning, nullptr, AM_SEEKING_NoPositioning),
            S_OK);
  LONG code = 0;
  EXPECT_EQ(events->WaitForCompletion(60000, &code), S_OK);
  control->Stop();
  auto log = sink_->Log();
  // Ends up at the last end of flush in the log. Zero also stands for none found, which the
  // assertion rejects.
  size_t end_flush = 0;
  for (size_t i = 0; i < log.size(); ++i)
    if (log[i] == "end-flush") end_flush = i;
  ASSERT_GT(end_flush, 0u);
  // Samples after the flush: times from the new start, contiguous.
  auto recs = sink_->Records();
  size_t samples_before = 0;
  // Counting the samples logged before the flush gives the index of the first record after it, as
  // each record has one log entry.
  for (size_t i = 0; i < end_flush; ++i) samples_before += log[i] == "sample";
  ASSERT_GT(recs.size(), samples_before + 2);
  // Times are checked against the first sample after the flush, so the test does not depend on
  // where exactly the source restarts.
  REFERENCE_TIME base = recs[samples_before].start;
  int64_t frames = 0;
  for (size_t i = samples_before; i < recs.size(); ++i) {
    EXPECT_NEAR(double(recs[i].start), double(base + frames * 10000000 / 48000), 1.0) << i;
    // A stereo 16-bit frame has 4 bytes.
    frames += int64_t(recs[i].data.size() / 4);
  }
  // One second of input after the seek (less the source's stream-time offset) becomes about 48000 frames.
  EXPECT_NEAR(double(frames), 48000.0, 600.0);
}

// Samples pushed by hand into the input pin: a sample carrying a type with a new rate restarts the
// engine at that rate; an end of stream always reaches downstream.
TEST_F(resampler_filter, RateChangeInStream) {
  // With no frames of its own the source only ends the stream, so every later sample in the sink
  // comes from the pushes below.
  Build(PcmType(44100, 2, 16), {}, 48000);
  ASSERT_EQ(control->Pause(), S_OK);
  ASSERT_TRUE(sink_->WaitForEndOfStream()) << "the empty source's end of stream did not arrive";
  ASSERT_EQ(sink_->EndOfStreamCount(), 1);  // the empty source ended at once
  // Drops the empty source's end of stream, so the counts below start from zero.
  sink_->Clear();
  auto in = ComPtr<IPin>::Attach(FirstPin(res.get(), PINDIR_INPUT));
  ComPtr<IMemInputPin> mem;
  ASSERT_EQ(in.As(IID_IMemInputPin, &mem), S_OK);
  HRESULT hr = S_OK;
  auto* alloc = new CMemAllocator("test", nullptr, &hr);
  ComPtr<IMemAllocator> a;
  alloc->NonDelegatingQueryInterface(IID_IMemAllocator, a.put_void());
  // Two buffers of 192000 bytes, ample for the largest push of 4800 frames, or 19200 bytes.
  ALLOCATOR_PROPERTIES want{2, 48000 * 4, 1, 0}, got{};
  ASSERT_EQ(a->SetProperties(&want, &got), S_OK);
  // The allocator hands out buffers only after it is committed.
  ASSERT_EQ(a->Commit(), S_OK);
  auto push = [&](const RawFrame& f, const CMediaType* type) {
    IMediaSample* s = nullptr;
    ASSERT_EQ(a->GetBuffer(&s, nullptr, nullptr, 0), S_OK);
    BYTE* p = nullptr;
    EXPECT_EQ(s->GetPointer(&p), S_OK);
    std::memcpy(p, f.data.data(), f.data.size());
    EXPECT_EQ(s->SetActualDataLength(LONG(f.data.size())), S_OK);
    REFERENCE_TIME t0 = f.start, t1 = f.stop;
    EXPECT_EQ(s->SetTime(&t0, &t1), S_OK);
    // A type travels with a sample only where the format changes; samples without one keep the
    // current format.
    if (type) s->SetMediaType(const_cast<CMediaType*>(type));
    EXPECT_EQ(mem->Receive(s), S_OK);
    // Returns the buffer to the allocator, which has only two to lend.
    s->Release();
  };
  auto first = ToneFrames(44100, 2, 16, 4410, 4410);
  push(first[0], nullptr);
  const size_t before = sink_->Records().size();
  EXPECT_GT(before, 0u);
  EXPECT_EQ(GetInt(res.get(), ARF_SourceRatio), 44100);
  // From here the input runs at 48000 Hz: equal rates, so the output is the input itself.
  CMediaType t48 = PcmType(48000, 2, 16);
  auto second = ToneFrames(48000, 2, 16, 9600, 4800);
  for (auto& f : second) {
    // The first sample covers 4410 frames at 44100 Hz, exactly 1000000 units, so the second tone
    // follows without a gap.
    f.start += 1000000;
    f.stop += 1000000;
  }
  push(second[0], &t48);
  // Carries no type, so this push also checks that the new rate lasts beyond the sample that
  // brought it.
  push(second[1], nullptr);
  EXPECT_EQ(GetInt(res.get(), ARF_SourceRatio), 48000);
  EXPECT_EQ(in->EndOfStream(), S_OK);
  auto recs = sink_->Records();
  ASSERT_GT(recs.size(), before);
  std::vector<BYTE> got_bytes, want_bytes;
  for (size_t i = before; i < recs.size(); ++i)
    got_bytes.insert(got_bytes.end(), recs[i].data.begin(), recs[i].data.end());
  for (const auto& f : second) want_bytes.insert(want_bytes.end(), f.data.begin(), f.data.end());
  // 9600 frames went in, and only a few at the end may be held back as filter context.
  ASSERT_GT(got_bytes.size(), 9000u * 4);
  ASSERT_LE(got_bytes.size(), want_bytes.size());
  // At equal rates the phase stays 0, where the centre coefficient is 16384 and the others are 0,
  // so each frame comes out unchanged. Only the common length is compared, because the tail is
  // missing.
  EXPECT_TRUE(std::equal(got_bytes.begin(), got_bytes.end(), want_bytes.begin()));
  // The new engine's clock starts at the first sample of the new rate.
  EXPECT_EQ(recs[before].start, 1000000);
  EXPECT_EQ(sink_->EndOfStreamCount(), 1);
  // A type with no usable rate leaves no engine: samples fail, and the end of stream still reaches
  // downstream so the graph can complete.
  CMediaType bad = PcmType(0, 2, 16);
  IMediaSample* s = nullptr;
  ASSERT_EQ(a->GetBuffer(&s, nullptr, nullptr, 0), S_OK);
  // The 400 bytes are left unfilled, since the sample is refused because of its type.
  EXPECT_EQ(s->SetActualDataLength(400), S_OK);
  s->SetMediaType(&bad);
  EXPECT_EQ(mem->Receive(s), E_FAIL);
  s->Release();
  // The error tells the caller that no engine was there to drain, yet the sink's count below still
  // rises to 2.
  EXPECT_EQ(in->EndOfStream(), VFW_E_WRONG_STATE);
  EXPECT_EQ(sink_->EndOfStreamCount(), 2);
  // Stopping has to work without an engine too, and the filter must really reach the stopped
  // state.
  EXPECT_EQ(control->Stop(), S_OK);
  FILTER_STATE state = State_Running;
  EXPECT_EQ(res->GetState(0, &state), S_OK);
  EXPECT_EQ(state, State_Stopped);
  a->Decommit();
}

}  // namespace
