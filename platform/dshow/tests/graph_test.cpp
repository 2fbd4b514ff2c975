// The filter graph manager: membership, direct and intelligent connection, states and events,
// clock, seeking through the renderers, and the platform's file reader and writer.
#include <gtest/gtest.h>

#include <dshow/comptr.h>
#include <dshow/streams.h>
#include <suite_test/test_env.h>
#include <win32/registry.h>
#include <win32/strings.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <thread>

#include "filter_harness.h"
#include "testfilters.h"

using namespace dshow_test;

namespace {

// {7A1F3C20-5E11-4C8B-A7D1-0B6E2F3A4C01} .. 04
DEFINE_GUID(CLSID_ConvHigh, 0x7A1F3C20, 0x5E11, 0x4C8B, 0xA7, 0xD1, 0x0B, 0x6E, 0x2F, 0x3A, 0x4C, 0x01);
DEFINE_GUID(CLSID_ConvLow, 0x7A1F3C20, 0x5E11, 0x4C8B, 0xA7, 0xD1, 0x0B, 0x6E, 0x2F, 0x3A, 0x4C, 0x02);
DEFINE_GUID(CLSID_ConvNever, 0x7A1F3C20, 0x5E11, 0x4C8B, 0xA7, 0xD1, 0x0B, 0x6E, 0x2F, 0x3A, 0x4C, 0x03);
DEFINE_GUID(CLSID_ConvStep, 0x7A1F3C20, 0x5E11, 0x4C8B, 0xA7, 0xD1, 0x0B, 0x6E, 0x2F, 0x3A, 0x4C, 0x04);
// The converters registered below link these subtypes: A to B twice, C to B once, and B on to
// YUY2.
const GUID kSubA = FourCCGuid('T', 'S', 'T', 'A');
const GUID kSubB = FourCCGuid('T', 'S', 'T', 'B');
const GUID kSubC = FourCCGuid('T', 'S', 'T', 'C');

// Each test gets a new graph, and the other interface pointers are all queried from that one
// object. The converters, by contrast, are registered once and shared by the suite.
class GraphTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    EXPECT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED)));
    ASSERT_TRUE(RegisterModule(std::string(SUITE_MODULE_DIR) + "/dshow_runtime.so"));
    // kSubA -> kSubB by two classes of different merit, one below the usable merit.
    ASSERT_EQ(RegisterConverter(CLSID_ConvHigh, u"Converter high", 0x600000, MEDIATYPE_Video, kSubA, kSubB),
              S_OK);
    ASSERT_EQ(RegisterConverter(CLSID_ConvLow, u"Converter low", 0x500000, MEDIATYPE_Video, kSubA, kSubB),
              S_OK);
    // This is the one registered test converter that takes kSubC, so a connection from kSubC
    // cannot succeed by another of them.
    ASSERT_EQ(RegisterConverter(CLSID_ConvNever, u"Converter never", MERIT_DO_NOT_USE, MEDIATYPE_Video, kSubC,
                                kSubB),
              S_OK);
    // kSubB -> YUY2, so that kSubA reaches the default video renderer in two steps.
    ASSERT_EQ(RegisterConverter(CLSID_ConvStep, u"Converter step", 0x600000, MEDIATYPE_Video, kSubB,
                                MEDIASUBTYPE_YUY2),
              S_OK);
  }
  static void TearDownTestSuite() { RevokeConverters(); }
  void SetUp() override {
    EXPECT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED)));
    // One test calls TearDown and SetUp itself to get a second graph, so this must work more than
    // once on the same fixture object.
    ASSERT_EQ(CoCreateInstance(CLSID_FilterGraph, nullptr, CLSCTX_INPROC_SERVER, IID_IGraphBuilder,
                               graph.put_void()),
              S_OK);
    EXPECT_TRUE(SUCCEEDED(graph.As(IID_IMediaControl, &control)));
    EXPECT_TRUE(SUCCEEDED(graph.As(IID_IMediaEvent, &events)));
    EXPECT_TRUE(SUCCEEDED(graph.As(IID_IMediaFilter, &media_filter)));
    EXPECT_TRUE(SUCCEEDED(graph.As(IID_IMediaSeeking, &seeking)));
  }
  void TearDown() override {
    // Streaming is stopped before any interface is let go. The check covers a SetUp that failed
    // before control was obtained.
    if (control) control->Stop();
    seeking.reset();
    media_filter.reset();
    events.reset();
    control.reset();
    graph.reset();
  }

  // The type has no format block, and a sample size of 0 marks samples of variable size.
  static CMediaType Type(const GUID& major, const GUID& sub) {
    CMediaType mt(&major);
    mt.SetSubtype(&sub);
    mt.SetFormatType(&FORMAT_None);
    mt.SetSampleSize(0);
    return mt;
  }
  // Frame i is filled with the byte i and runs from i * dur to (i + 1) * dur, with no gaps.
  // Frames(3, 10, 10) gives 0-10, 10-20 and 20-30. The default length is 40 ms. The fill byte
  // wraps after 255, so in longer runs it does not identify a frame.
  static std::vector<RawFrame> Frames(int n, REFERENCE_TIME dur = 400000, size_t bytes = 64) {
    std::vector<RawFrame> f;
    for (int i = 0; i < n; ++i) {
      RawFrame r;
      r.data.assign(bytes, static_cast<BYTE>(i));
      r.start = i * dur;
      r.stop = (i + 1) * dur;
      f.push_back(std::move(r));
    }
    return f;
  }
  // The returned pointer carries no reference. Once hold goes out of scope, the graph's reference
  // keeps the filter alive, so the pointer may be used only while the filter is in the graph.
  RawSourceFilter* AddSource(const CMediaType& mt, std::vector<RawFrame> frames, LPCWSTR name = u"Source") {
    HRESULT hr = S_OK;
    auto* src = new RawSourceFilter(mt, std::move(frames), &hr);
    ComPtr<IBaseFilter> hold(src);
    EXPECT_TRUE(SUCCEEDED(graph->AddFilter(src, name)));
    return src;
  }
  // Ownership is as in AddSource: the graph holds the sink and the caller borrows it.
  RecordingSinkFilter* AddSink(LPCWSTR name = u"Sink") {
    HRESULT hr = S_OK;
    auto* sink = new RecordingSinkFilter(&hr);
    ComPtr<IBaseFilter> hold(sink);
    EXPECT_TRUE(SUCCEEDED(graph->AddFilter(sink, name)));
    return sink;
  }
  // Events until the first completion event (or a time-out), in order.
  std::vector<LONG> EventsUntilDone(LONG ms = 20000) {
    std::vector<LONG> seen;
    for (;;) {
      LONG code;
      LONG_PTR p1, p2;
      if (events->GetEvent(&code, &p1, &p2, ms) != S_OK) break;
      seen.push_back(code);
      // Event parameters can own memory, so they are given back as soon as the code has been
      // noted.
      events->FreeEventParams(code, p1, p2);
      if (code == EC_COMPLETE || code == EC_ERRORABORT || code == EC_USERABORT) break;
    }
    return seen;
  }
  // A time-out of 0 empties the queue without waiting. Tests use this to drop events from building
  // the graph before a run, and to show that nothing is left after one.
  std::vector<LONG> PendingEvents() {
    std::vector<LONG> seen;
    LONG code;
    LONG_PTR p1, p2;
    while (events->GetEvent(&code, &p1, &p2, 0) == S_OK) seen.push_back(code);
    return seen;
  }
  // The list has one entry per filter, duplicates included, so its size is also the number of
  // filters in the graph.
  std::vector<CLSID> Classes() {
    std::vector<CLSID> out;
    ComPtr<IEnumFilters> e;
    graph->EnumFilters(e.put());
    IBaseFilter* f = nullptr;
    while (e->Next(1, &f, nullptr) == S_OK) {
      CLSID c{};
      f->GetClassID(&c);
      out.push_back(c);
      // Next hands out a reference with each filter, which has to be released before f is
      // overwritten.
      f->Release();
    }
    return out;
  }
  static bool Has(const std::vector<CLSID>& v, const CLSID& c) {
    return std::find(v.begin(), v.end(), c) != v.end();
  }

  ComPtr<IGraphBuilder> graph;
  ComPtr<IMediaControl> control;
  ComPtr<IMediaEvent> events;
  ComPtr<IMediaFilter> media_filter;
  ComPtr<IMediaSeeking> seeking;
};

LONG Count(const std::vector<LONG>& v, LONG code) {
  return static_cast<LONG>(std::count(v.begin(), v.end(), code));
}

}  // namespace

TEST_F(GraphTest, MembershipNamesAndDirectConnection) {
  auto* src = AddSource(Type(MEDIATYPE_Video, kSubB), Frames(2));
  HRESULT hr = S_OK;
  auto* outside = new RecordingSinkFilter(&hr);
  // This reference keeps the sink usable before it joins the graph and after it is removed.
  ComPtr<IBaseFilter> hold(outside);
  EXPECT_EQ(graph->ConnectDirect(src->GetPin(0), outside->GetPin(0), nullptr), VFW_E_NOT_IN_GRAPH);
  // The name is taken, yet the filter is added: the answer is a success code, and the filter goes
  // by "Source 0001" from then on.
  EXPECT_EQ(graph->AddFilter(outside, u"Source"), VFW_S_DUPLICATE_NAME);
  ComPtr<IBaseFilter> found;
  EXPECT_EQ(graph->FindFilterByName(u"Source 0001", found.put()), S_OK);
  EXPECT_EQ(found.get(), static_cast<IBaseFilter*>(outside));
  EXPECT_EQ(graph->FindFilterByName(u"nothing", found.put()), VFW_E_NOT_FOUND);
  // The same call was refused above; membership is what has changed.
  ASSERT_EQ(graph->ConnectDirect(src->GetPin(0), outside->GetPin(0), nullptr), S_OK);
  EXPECT_TRUE(outside->GetPin(0)->IsConnected());
  // Removing a filter breaks its connections on both sides.
  EXPECT_EQ(graph->RemoveFilter(outside), S_OK);
  // The source was not touched itself, so this shows that the removal also disconnects the other
  // end.
  EXPECT_FALSE(src->GetPin(0)->IsConnected());
  EXPECT_EQ(graph->RemoveFilter(outside), VFW_E_NOT_FOUND);
}

TEST_F(GraphTest, RunWithoutClockCompletesOnceAfterEveryRenderer) {
  auto* a = AddSource(Type(MEDIATYPE_Video, kSubB), Frames(3), u"A");
  // The branches differ widely in length, 3 frames against 40 frames of one second, so completion
  // on the first end of stream would show up as missing records in the longer one.
  auto* b = AddSource(Type(MEDIATYPE_Video, kSubB), Frames(40, 10000000), u"B");
  auto* sa = AddSink(u"SA");
  auto* sb = AddSink(u"SB");
  ASSERT_EQ(graph->ConnectDirect(a->GetPin(0), sa->GetPin(0), nullptr), S_OK);
  ASSERT_EQ(graph->ConnectDirect(b->GetPin(0), sb->GetPin(0), nullptr), S_OK);
  ASSERT_EQ(media_filter->SetSyncSource(nullptr), S_OK);
  // Events left from building the graph are dropped so that the counts below cover this run alone.
  PendingEvents();
  ASSERT_EQ(control->Run(), S_OK);
  LONG code = 0;
  ASSERT_EQ(events->WaitForCompletion(20000, &code), S_OK);
  EXPECT_EQ(code, EC_COMPLETE);
  // WaitForCompletion must leave the completion event in the queue, because it is expected here
  // once more.
  auto seen = EventsUntilDone();
  EXPECT_EQ(Count(seen, EC_COMPLETE), 1);
  EXPECT_EQ(sa->Records().size(), 3u);
  EXPECT_EQ(sb->Records().size(), 40u) << "40 s of stream time pass at once without a clock";
  EXPECT_EQ(Count(PendingEvents(), EC_COMPLETE), 0);
  OAFilterState st;
  control->GetState(0, &st);
  // Completion does not stop the graph; it stays in the running state until it is told to stop.
  EXPECT_EQ(st, State_Running);
  control->StopWhenReady();
  control->GetState(0, &st);
  EXPECT_EQ(st, State_Stopped);
}

TEST_F(GraphTest, SystemClockPacesTheRenderers) {
  auto* src = AddSource(Type(MEDIATYPE_Video, MEDIASUBTYPE_YUY2), Frames(6, 400000));  // 240 ms
  ComPtr<IBaseFilter> renderer;
  ASSERT_EQ(CoCreateInstance(CLSID_NullRenderer, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter,
                             renderer.put_void()),
            S_OK);
  ASSERT_EQ(graph->AddFilter(renderer.get(), u"Null"), S_OK);
  ComPtr<IPin> in;
  ASSERT_EQ(renderer->FindPin(u"In", in.put()), S_OK);
  ASSERT_EQ(graph->ConnectDirect(src->GetPin(0), in.get(), nullptr), S_OK);
  ComPtr<IReferenceClock> clock;
  // Before the run only the call's result is checked, not whether a clock has been set already.
  ASSERT_EQ(media_filter->GetSyncSource(clock.put()), S_OK);
  // The time is taken before Run, so start-up counts towards it. That does no harm, as only a
  // lower bound is checked.
  auto t0 = std::chrono::steady_clock::now();
  ASSERT_EQ(control->Run(), S_OK);
  ASSERT_TRUE(media_filter->GetSyncSource(clock.put()) == S_OK && clock)
      << "a default clock is chosen at run";
  LONG code = 0;
  ASSERT_EQ(events->WaitForCompletion(20000, &code), S_OK);
  auto elapsed = std::chrono::steady_clock::now() - t0;
  // The last of the six frames is due at 5 * 40 = 200 ms; the limit of 190 leaves 10 ms of
  // tolerance.
  EXPECT_GE(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count(), 190);
  control->Stop();
}

TEST_F(GraphTest, ErrorAndUserEventsReachTheApplication) {
  ComPtr<IMediaEventSink> sink;
  ASSERT_EQ(graph.As(IID_IMediaEventSink, &sink), S_OK);
  PendingEvents();
  // Events are put in through the sink interface that filters use and must come out in the same
  // order with their parameters.
  sink->Notify(EC_ERRORABORT, E_FAIL, 0);
  sink->Notify(EC_USERABORT, 0, 0);
  LONG code;
  LONG_PTR p1, p2;
  ASSERT_EQ(events->GetEvent(&code, &p1, &p2, 0), S_OK);
  EXPECT_EQ(code, EC_ERRORABORT);
  EXPECT_EQ(p1, E_FAIL);
  ASSERT_EQ(events->GetEvent(&code, &p1, &p2, 0), S_OK);
  EXPECT_EQ(code, EC_USERABORT);
  // The queue holds nothing beyond the two events, so a wait of 10 ms runs out and gives E_ABORT.
  EXPECT_EQ(events->GetEvent(&code, &p1, &p2, 10), E_ABORT);
}

TEST_F(GraphTest, HundredRunStopCyclesMidStream) {
  auto* src = AddSource(Type(MEDIATYPE_Video, kSubA), Frames(500, 400000, 4096));
  auto* sink = AddSink();
  // With 1 ms spent on each sample, 500 frames take at least half a second, so a Stop right after
  // the first one meets a source that is still streaming.
  sink->receive_delay_ms = 1;
  ASSERT_EQ(graph->Connect(src->GetPin(0), sink->GetPin(0)), S_OK) << "through a converter";
  media_filter->SetSyncSource(nullptr);
  for (int i = 0; i < 100; ++i) {
    // The old records must go first, or WaitForRecords would be satisfied by a sample from the
    // cycle before.
    sink->Clear();
    ASSERT_EQ(control->Run(), S_OK);
    ASSERT_TRUE(sink->WaitForRecords(1)) << "cycle " << i << ": no sample reached the sink";
    ASSERT_EQ(control->Stop(), S_OK);
  }
  // The graph still plays to the end afterwards.
  sink->receive_delay_ms = 0;
  sink->Clear();
  // Events from the hundred cycles are dropped so that the wait below answers to the last run.
  PendingEvents();
  ASSERT_EQ(control->Run(), S_OK);
  LONG code = 0;
  ASSERT_EQ(events->WaitForCompletion(30000, &code), S_OK);
  // All 500 frames arrive, so a run after a stop starts from the first frame and not from where
  // the last one broke off.
  EXPECT_EQ(sink->Records().size(), 500u);
}

TEST_F(GraphTest, IntelligentConnectChoosesByMeritAndPreference) {
  struct Case {
    const char* what;
    const GUID* preferred;
    CLSID expect;
    CLSID absent;
  } cases[] = {
      {"highest merit", nullptr, CLSID_ConvHigh, CLSID_ConvLow},
      {"preferred decoder", &CLSID_ConvLow, CLSID_ConvLow, CLSID_ConvHigh},
  };
  ComPtr<IAMPluginControl> plugins;
  ASSERT_EQ(CoCreateInstance(CLSID_PluginControl, nullptr, CLSCTX_INPROC_SERVER, IID_IAMPluginControl,
                             plugins.put_void()),
            S_OK);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case needs an empty graph, since a converter inserted for the first one would still be
    // there for the second.
    TearDown();
    SetUp();
    // A null class in the first case means no preference, which leaves the choice to merit. It
    // must be set before Connect.
    plugins->SetPreferredClsid(kSubA, c.preferred);
    auto* src = AddSource(Type(MEDIATYPE_Video, kSubA), Frames(4));
    auto* sink = AddSink();
    // The source offers kSubA and the sink takes kSubB, so the two cannot connect without a
    // converter.
    sink->accept_subtype = kSubB;
    ASSERT_EQ(graph->Connect(src->GetPin(0), sink->GetPin(0)), S_OK);
    auto classes = Classes();
    EXPECT_TRUE(Has(classes, c.expect));
    // Finding the expected converter is not enough: the rejected one must not stay behind in the
    // graph.
    EXPECT_FALSE(Has(classes, c.absent));
    media_filter->SetSyncSource(nullptr);
    control->Run();
    LONG code = 0;
    ASSERT_EQ(events->WaitForCompletion(20000, &code), S_OK);
    EXPECT_EQ(sink->Records().size(), 4u);
  }
  // The preference is set on the plug-in control and not on the graph, so a new graph does not
  // clear it. Left in place, it could steer later tests that connect kSubA.
  plugins->SetPreferredClsid(kSubA, nullptr);
}

TEST_F(GraphTest, FiltersBelowTheUsableMeritAreNotInserted) {
  auto* src = AddSource(Type(MEDIATYPE_Video, kSubC), Frames(1));
  auto* sink = AddSink();
  sink->accept_subtype = kSubB;
  EXPECT_EQ(graph->Connect(src->GetPin(0), sink->GetPin(0)), VFW_E_CANNOT_CONNECT);
  // The two are the source and the sink.
  EXPECT_EQ(Classes().size(), 2u) << "failed candidates are removed again";
  // Named as preferred, the same class is used.
  ComPtr<IAMPluginControl> plugins;
  EXPECT_TRUE(SUCCEEDED(CoCreateInstance(CLSID_PluginControl, nullptr, CLSCTX_INPROC_SERVER,
                                         IID_IAMPluginControl, plugins.put_void())));
  plugins->SetPreferredClsid(kSubC, &CLSID_ConvNever);
  // The same pins connect now, so the failed attempt must have left both of them free. The
  // preference is withdrawn afterwards.
  EXPECT_EQ(graph->Connect(src->GetPin(0), sink->GetPin(0)), S_OK);
  plugins->SetPreferredClsid(kSubC, nullptr);
}

TEST_F(GraphTest, RenderBuildsAChainToTheDefaultRenderer) {
  auto* src = AddSource(Type(MEDIATYPE_Video, kSubA), Frames(3));
  // No single converter leads from kSubA to the renderer's YUY2, so the graph has to find the
  // chain A to B to YUY2 by itself.
  ASSERT_EQ(graph->Render(src->GetPin(0)), S_OK);
  auto classes = Classes();
  EXPECT_TRUE(Has(classes, CLSID_ConvHigh));
  EXPECT_TRUE(Has(classes, CLSID_ConvStep));
  EXPECT_TRUE(Has(classes, CLSID_VideoRenderer));
  // The pin already has a partner, so rendering it again is refused and no second chain is built.
  EXPECT_EQ(graph->Render(src->GetPin(0)), VFW_E_ALREADY_CONNECTED);
  media_filter->SetSyncSource(nullptr);
  control->Run();
  LONG code = 0;
  ASSERT_EQ(events->WaitForCompletion(20000, &code), S_OK);
  EXPECT_EQ(code, EC_COMPLETE);
  // Seeking reaches the source through the renderer.
  LONGLONG duration = 0;
  ASSERT_EQ(seeking->GetDuration(&duration), S_OK);
  // The three 40 ms frames make 1200000 units; the question has to pass through both converters to
  // reach the source.
  EXPECT_EQ(duration, 3 * 400000LL);
}

TEST_F(GraphTest, SeekingThroughTheRenderersMovesTheSource) {
  auto* src = AddSource(Type(MEDIATYPE_Video, kSubB), Frames(10));
  auto* sink = AddSink();
  ASSERT_EQ(graph->ConnectDirect(src->GetPin(0), sink->GetPin(0), nullptr), S_OK);
  media_filter->SetSyncSource(nullptr);
  // This is the start of the seventh frame, 2400000, which leaves frames 6 to 9, four in all.
  LONGLONG start = 6 * 400000LL;
  // The null stop goes with NoPositioning, so the end of the range is left as it was.
  ASSERT_EQ(seeking->SetPositions(&start, AM_SEEKING_AbsolutePositioning, nullptr, AM_SEEKING_NoPositioning),
            S_OK);
  control->Run();
  LONG code = 0;
  ASSERT_EQ(events->WaitForCompletion(20000, &code), S_OK);
  auto recs = sink->Records();
  ASSERT_EQ(recs.size(), 4u);
  // The first sample keeps its original time of 2400000; times are not restarted from 0 after a
  // seek.
  EXPECT_EQ(recs[0].start, start);
  DWORD caps = 0;
  EXPECT_EQ(seeking->GetCapabilities(&caps), S_OK);
  EXPECT_TRUE(caps & AM_SEEKING_CanSeekAbsolute);
}

TEST_F(GraphTest, ReconnectKeepsTheConnectionType) {
  auto* src = AddSource(Type(MEDIATYPE_Video, kSubB), Frames(1));
  auto* sink = AddSink();
  ASSERT_EQ(graph->ConnectDirect(src->GetPin(0), sink->GetPin(0), nullptr), S_OK);
  // The call is given the input pin here; the other end is found through the connection.
  ASSERT_EQ(graph->Reconnect(sink->GetPin(0)), S_OK);
  EXPECT_EQ(*sink->GetPin(0)->CurrentMediaType().Subtype(), kSubB);
  ComPtr<IGraphConfig> config;
  ASSERT_EQ(graph.As(IID_IGraphConfig, &config), S_OK);
  CMediaType mt = Type(MEDIATYPE_Video, kSubB);
  // Here the output pin is given and the input pin is left null, with the type named explicitly
  // and no extra filters allowed between them.
  EXPECT_EQ(config->Reconnect(src->GetPin(0), nullptr, &mt, nullptr, nullptr,
                              AM_GRAPH_CONFIG_RECONNECT_DIRECTCONNECT),
            S_OK);
  EXPECT_TRUE(sink->GetPin(0)->IsConnected());
}

TEST_F(GraphTest, FileReaderServesAlignedPullsAndMissingFilesAreNamed) {
  std::string dir = suite_test::make_temp_dir("reader");
  std::string path = dir + "/data.bin";
  // 10000 is not a multiple of 512 (19 * 512 = 9728, with 272 left over), so the end of the file
  // falls inside a block.
  std::vector<BYTE> bytes(10000);
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<BYTE>(i * 7);
  // The temporary stream is destroyed at the end of the statement, which closes the file before
  // the reader opens it.
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());

  ComPtr<IBaseFilter> source;
  ASSERT_EQ(graph->AddSourceFilter(win32::utf8_to_utf16(path).c_str(), nullptr, source.put()), S_OK);
  HRESULT hr = S_OK;
  auto* pull = new PullSinkFilter(&hr, 512, 1024);
  ComPtr<IBaseFilter> hold(pull);
  graph->AddFilter(pull, u"Pull");
  ComPtr<IPin> out;
  ASSERT_EQ(source->FindPin(u"Output", out.put()), S_OK);
  ASSERT_EQ(graph->ConnectDirect(out.get(), pull->GetPin(0), nullptr), S_OK);
  ComPtr<IAsyncReader> reader;
  ASSERT_EQ(out.As(IID_IAsyncReader, &reader), S_OK);
  LONGLONG total = 0, avail = 0;
  ASSERT_EQ(reader->Length(&total, &avail), S_OK);
  EXPECT_EQ(total, 10000);
  BYTE buf[16];
  // Ten bytes remain from offset 9990, fewer than the 16 asked for, hence S_FALSE and not a
  // failure. The first one is 9990 * 7 modulo 256 = 42.
  EXPECT_EQ(reader->SyncRead(9990, 16, buf), S_FALSE) << "a short read at the end";
  EXPECT_EQ(buf[0], bytes[9990]);
  media_filter->SetSyncSource(nullptr);
  control->Run();
  LONG code = 0;
  ASSERT_EQ(events->WaitForCompletion(20000, &code), S_OK);
  // Comparing the whole vector also proves that the data ends at 10000 bytes and is not padded to
  // a full block.
  EXPECT_EQ(pull->Data(), bytes);
  // Pulls must start on the 512 boundary that was given to the sink above.
  for (REFERENCE_TIME s : pull->Starts()) EXPECT_EQ(s % 512, 0);
  control->Stop();

  std::u16string missing = win32::utf8_to_utf16(dir + "/nowhere.mp4");
  EXPECT_TRUE(FAILED(graph->RenderFile(missing.c_str(), nullptr)));
  ComPtr<IGraphErrorText> text;
  ASSERT_EQ(graph.As(IID_IGraphErrorText, &text), S_OK);
  LPWSTR message = nullptr;
  ASSERT_EQ(text->GetLastErrorText(&message), S_OK);
  // The text has to contain the full path, so that a user can tell which file was missing.
  EXPECT_NE(std::u16string(message).find(missing), std::u16string::npos);
  // The string was allocated for the caller, who frees it with the COM task allocator.
  CoTaskMemFree(message);
}

TEST_F(GraphTest, FileWriterWritesSamplesAndOffersAStream) {
  std::string dir = suite_test::make_temp_dir("writer");
  std::string path = dir + "/out.bin";
  // Byte-stream samples carry their file offsets as times: three 10-byte blocks from offset 4.
  std::vector<RawFrame> frames = Frames(3, 10, 10);
  // The blocks become 4-14, 14-24 and 24-34, which leaves bytes 0 to 3 unwritten by the samples.
  for (RawFrame& f : frames) f.start += 4, f.stop += 4;
  auto* src = AddSource(Type(MEDIATYPE_Stream, GUID_NULL), frames);
  ComPtr<IBaseFilter> writer;
  ASSERT_EQ(
      CoCreateInstance(CLSID_FileWriter, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter, writer.put_void()),
      S_OK);
  ASSERT_EQ(graph->AddFilter(writer.get(), u"Writer"), S_OK);
  ComPtr<IFileSinkFilter2> fs;
  ASSERT_EQ(writer.As(IID_IFileSinkFilter2, &fs), S_OK);
  // The file name is set before the pin is connected and the graph is run.
  ASSERT_EQ(fs->SetFileName(win32::utf8_to_utf16(path).c_str(), nullptr), S_OK);
  ASSERT_EQ(fs->SetMode(AM_FILE_OVERWRITE), S_OK);
  ComPtr<IPin> in;
  ASSERT_EQ(writer->FindPin(u"in", in.put()), S_OK);
  // The input pin also offers the file as a stream, which gives random access next to the samples
  // that arrive in order.
  ComPtr<IStream> stream;
  ASSERT_EQ(in.As(IID_IStream, &stream), S_OK);
  ASSERT_EQ(graph->ConnectDirect(src->GetPin(0), in.get(), nullptr), S_OK);
  media_filter->SetSyncSource(nullptr);
  control->Run();
  LONG code = 0;
  ASSERT_EQ(events->WaitForCompletion(20000, &code), S_OK);
  // A writer that seeks back patches the front of the file; the size stays.
  LARGE_INTEGER zero{};
  // This happens after completion but before Stop, because the stream refuses writes once the
  // graph is stopped, as checked at the end.
  ASSERT_EQ(stream->Seek(zero, STREAM_SEEK_SET, nullptr), S_OK);
  ULONG written = 0;
  ASSERT_EQ(stream->Write("HEAD", 4, &written), S_OK);
  EXPECT_EQ(written, 4u);
  STATSTG st{};
  ASSERT_EQ(stream->Stat(&st, STATFLAG_NONAME), S_OK);
  // The size is 4 + 3 * 10 = 34; rewriting the first four bytes neither cuts nor extends the file.
  EXPECT_EQ(st.cbSize.QuadPart, 34u);
  control->Stop();
  // The file is read back after Stop, when the writer has closed it.
  std::ifstream f(path, std::ios::binary);
  std::string content((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  // The blocks hold the bytes 0, 1 and 2 that Frames fills in, so a block at the wrong offset
  // would show.
  std::string expected = "HEAD" + std::string(10, '\0') + std::string(10, '\1') + std::string(10, '\2');
  EXPECT_EQ(content, expected);
  EXPECT_EQ(stream->Write("X", 1, &written), E_UNEXPECTED) << "closed once stopped";
}

TEST_F(GraphTest, RegistrationThroughTheMapperAndModuleHelpers) {
  // {7A1F3C20-5E11-4C8B-A7D1-0B6E2F3A4C20}
  static const GUID kFilter = {0x7A1F3C20, 0x5E11, 0x4C8B, {0xA7, 0xD1, 0x0B, 0x6E, 0x2F, 0x3A, 0x4C, 0x20}};
  ComPtr<IFilterMapper2> mapper;
  ASSERT_EQ(CoCreateInstance(CLSID_FilterMapper2, nullptr, CLSCTX_INPROC_SERVER, IID_IFilterMapper2,
                             mapper.put_void()),
            S_OK);
  const REGPINTYPES in_type = {&MEDIATYPE_Video, &kSubC};
  const REGPINTYPES out_type = {&MEDIATYPE_Stream, &GUID_NULL};
  // The second flag marks an output pin. It is set for "Out" alone and is read back below as
  // pins[1].output.
  REGFILTERPINS pins[2] = {
      {const_cast<LPWSTR>(u"In"), FALSE, FALSE, FALSE, FALSE, &GUID_NULL, nullptr, 1, &in_type},
      {const_cast<LPWSTR>(u"Out"), FALSE, TRUE, FALSE, FALSE, &GUID_NULL, nullptr, 1, &out_type}};
  REGFILTER2 rf2{};
  // Version 1 selects the form of the structure that uses cPins and rgPins.
  rf2.dwVersion = 1;
  rf2.dwMerit = 0x200000;
  rf2.cPins = 2;
  rf2.rgPins = pins;
  ASSERT_EQ(mapper->RegisterFilter(kFilter, u"Compressor", nullptr, &CLSID_VideoCompressorCategory,
                                   u"Compressor", &rf2),
            S_OK);
  auto recs = ReadFilterRecords(&CLSID_VideoCompressorCategory);
  // The category may hold other filters too, so the record is looked up by class and not by
  // position.
  auto it = std::find_if(recs.begin(), recs.end(), [](const FilterRecord& r) { return r.clsid == kFilter; });
  ASSERT_NE(it, recs.end());
  EXPECT_EQ(it->name, u"Compressor");
  EXPECT_EQ(it->merit, 0x200000u);
  ASSERT_EQ(it->pins.size(), 2u);
  EXPECT_TRUE(it->pins[1].output);
  // A type is a pair of major type and subtype, so these two GUIDs count as 1 in the call below.
  GUID want[2] = {MEDIATYPE_Video, kSubC};
  CLSID* found = nullptr;
  ULONG n = 0;
  ASSERT_EQ(mapper->EnumMatchingFilterClsids(&found, &n, 0, TRUE, 0, TRUE, 1, want, FALSE, FALSE, 0, nullptr),
            S_OK);
  EXPECT_TRUE(std::find(found, found + n, kFilter) != found + n);
  // The array belongs to the caller, so it is searched first and then freed.
  CoTaskMemFree(found);
  // The extra key some modules keep.
  ASSERT_EQ(RegisterFilterKey(kFilter, TRUE), S_OK);
  HKEY key = nullptr;
  std::u16string path = u"Filter\\" + win32::utf8_to_utf16(com::guid_to_string(kFilter));
  EXPECT_EQ(RegOpenKeyExW(HKEY_CLASSES_ROOT, path.c_str(), 0, KEY_READ, &key), 0);
  if (key) RegCloseKey(key);
  ASSERT_EQ(RegisterFilterKey(kFilter, FALSE), S_OK);
  EXPECT_NE(RegOpenKeyExW(HKEY_CLASSES_ROOT, path.c_str(), 0, KEY_READ, &key), 0);
  // Unregistering is tested here and also keeps this entry out of the category for other tests.
  ASSERT_EQ(mapper->UnregisterFilter(&CLSID_VideoCompressorCategory, nullptr, kFilter), S_OK);
  recs = ReadFilterRecords(&CLSID_VideoCompressorCategory);
  EXPECT_TRUE(
      std::none_of(recs.begin(), recs.end(), [](const FilterRecord& r) { return r.clsid == kFilter; }));
}

namespace {
// A "multiplexer" whose filter object seeks by passing the calls upstream (as multiplexers do).
class SeekingConverter : public ConverterFilter {
 public:
  SeekingConverter() : ConverterFilter(GUID_NULL, MEDIATYPE_Stream, GUID_NULL, GUID_NULL) {}
  ~SeekingConverter() override {
    // The helper exists only if somebody asked for seeking, hence the check.
    if (pass_) pass_->Release();
  }
  // Any stream subtype is accepted, where the base class was given fixed GUIDs to work with.
  HRESULT CheckInputType(const CMediaType* mt) override {
    return mt->majortype == MEDIATYPE_Stream ? S_OK : VFW_E_TYPE_NOT_ACCEPTED;
  }
  HRESULT CheckTransform(const CMediaType* in, const CMediaType*) override { return CheckInputType(in); }
  STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void** ppv) override {
    if (riid == IID_IMediaSeeking) {
      // The pass-through is made on the first request and reused after that. It is aggregated with
      // this filter as its outer object, so an interface handed out counts references on the
      // filter, while pass_ is the inner object that the destructor releases. Its calls go
      // upstream through input pin 0.
      if (!pass_) CreatePosPassThru(GetOwner(), FALSE, GetPin(0), &pass_);
      return pass_->QueryInterface(riid, ppv);
    }
    return ConverterFilter::NonDelegatingQueryInterface(riid, ppv);
  }
  IUnknown* pass_ = nullptr;
};
}  // namespace

TEST_F(GraphTest, WriterGraphsSeekThroughTheFilterFeedingTheWriter) {
  std::string path = suite_test::make_temp_dir("seekwriter") + "/out.bin";
  // Five blocks of 10 make a duration of 50, the value expected from the seeking call below.
  std::vector<RawFrame> frames = Frames(5, 10, 10);
  auto* src = AddSource(Type(MEDIATYPE_Stream, GUID_NULL), frames);
  auto* mux = new SeekingConverter();
  ComPtr<IBaseFilter> hold(mux);
  ASSERT_EQ(graph->AddFilter(mux, u"Mux"), S_OK);
  ComPtr<IBaseFilter> writer;
  ASSERT_EQ(
      CoCreateInstance(CLSID_FileWriter, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter, writer.put_void()),
      S_OK);
  ASSERT_EQ(graph->AddFilter(writer.get(), u"Writer"), S_OK);
  ComPtr<IFileSinkFilter2> fs;
  ASSERT_EQ(writer.As(IID_IFileSinkFilter2, &fs), S_OK);
  fs->SetFileName(win32::utf8_to_utf16(path).c_str(), nullptr);
  ComPtr<IPin> in;
  ASSERT_EQ(writer->FindPin(u"in", in.put()), S_OK);
  ASSERT_EQ(graph->ConnectDirect(src->GetPin(0), mux->GetPin(0), nullptr), S_OK);
  // Pin 0 of the converter is its input and pin 1 its output.
  ASSERT_EQ(graph->ConnectDirect(mux->GetPin(1), in.get(), nullptr), S_OK);
  LONGLONG duration = 0;
  ASSERT_EQ(seeking->GetDuration(&duration), S_OK) << "the writer has no seeking; the multiplexer has";
  EXPECT_EQ(duration, 50);
  media_filter->SetSyncSource(nullptr);
  control->Run();
  LONG code = 0;
  ASSERT_EQ(events->WaitForCompletion(20000, &code), S_OK);
  EXPECT_EQ(code, EC_COMPLETE) << "the file writer is the renderer that completes";
}

namespace {
// A source whose output pin may change its connection while the graph is active.
class DynamicSource : public CBaseFilter {
 public:
  class Pin : public CDynamicOutputPin {
   public:
    // The pin shares the filter's lock and has none of its own.
    Pin(DynamicSource* f, HRESULT* phr) : CDynamicOutputPin("dyn out", f, &f->lock, phr, u"Output") {}
    // Any video subtype is accepted although GetMediaType offers kSubA alone. That lets the test
    // switch the live connection to kSubB.
    HRESULT CheckMediaType(const CMediaType* mt) override {
      return mt->majortype == MEDIATYPE_Video ? S_OK : VFW_E_TYPE_NOT_ACCEPTED;
    }
    HRESULT GetMediaType(int i, CMediaType* mt) override {
      if (i > 0) return VFW_S_NO_MORE_ITEMS;
      mt->InitMediaType();
      mt->SetType(&MEDIATYPE_Video);
      mt->SetSubtype(&kSubA);
      mt->SetFormatType(&FORMAT_None);
      return S_OK;
    }
    // The request is built in a copy, so the caller's properties stay as they were. One small
    // buffer is enough, as this source sends no samples.
    HRESULT DecideBufferSize(IMemAllocator* a, ALLOCATOR_PROPERTIES* p) override {
      ALLOCATOR_PROPERTIES req = *p, act{};
      req.cBuffers = 1;
      req.cbBuffer = 16;
      return a->SetProperties(&req, &act);
    }
  };
  explicit DynamicSource(HRESULT* phr)
      : CBaseFilter("dynamic source", nullptr, &lock, GUID_NULL, phr), pin(this, phr) {}
  int GetPinCount() override { return 1; }
  CBasePin* GetPin(int n) override { return n == 0 ? &pin : nullptr; }
  // The lock is declared ahead of the pin, so it is built before the pin that uses it and
  // destroyed after it.
  CCritSec lock;
  Pin pin;
};
}  // namespace

TEST_F(GraphTest, GraphConfigReconnectsWhileActive) {
  HRESULT hr = S_OK;
  auto* src = new DynamicSource(&hr);
  ComPtr<IBaseFilter> hold(src);
  ASSERT_EQ(graph->AddFilter(src, u"Dynamic"), S_OK);
  auto* sink = AddSink();
  ASSERT_EQ(graph->ConnectDirect(&src->pin, sink->GetPin(0), nullptr), S_OK);
  EXPECT_EQ(*sink->GetPin(0)->CurrentMediaType().Subtype(), kSubA);
  media_filter->SetSyncSource(nullptr);
  // Pausing is enough to make the graph active, and the connection has to change without a stop.
  ASSERT_EQ(control->Pause(), S_OK);
  ComPtr<IGraphConfig> config;
  ASSERT_EQ(graph.As(IID_IGraphConfig, &config), S_OK);
  CMediaType mt = Type(MEDIATYPE_Video, kSubB);
  // The event would tell the reconnection to give up. It stays unsignalled throughout, so it does
  // not interrupt any of the calls.
  HANDLE stop = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  EXPECT_EQ(config->Reconnect(&src->pin, nullptr, &mt, nullptr, stop,
                              AM_GRAPH_CONFIG_RECONNECT_CACHE_REMOVED_FILTERS),
            S_OK);
  // The sink had kSubA before, so kSubB shows that the connection was really made anew and not
  // just kept.
  EXPECT_EQ(*sink->GetPin(0)->CurrentMediaType().Subtype(), kSubB);
  FILTER_STATE st;
  sink->GetState(0, &st);
  EXPECT_EQ(st, State_Paused) << "the downstream filter is back in the graph's state";
  // A pin that cannot reconnect while active keeps its connection.
  auto* raw = AddSource(Type(MEDIATYPE_Video, kSubB), Frames(1), u"Raw");
  auto* sink2 = AddSink(u"Sink2");
  // Ordinary pins can be connected only while their filters are stopped, so the graph is stopped
  // for this and paused again after it.
  control->Stop();
  ASSERT_EQ(graph->ConnectDirect(raw->GetPin(0), sink2->GetPin(0), nullptr), S_OK);
  control->Pause();
  // The type is the one the raw source already uses, so the refusal is due to the graph's state
  // and not to the format.
  EXPECT_EQ(config->Reconnect(raw->GetPin(0), nullptr, &mt, nullptr, stop, 0), VFW_E_NOT_STOPPED);
  EXPECT_TRUE(sink2->GetPin(0)->IsConnected());
  EXPECT_TRUE(raw->GetPin(0)->IsConnected());
  control->Stop();
  CloseHandle(stop);
}

namespace {
// A converter that asks the graph to abort when the graph offers it a connection, and refuses it.
class AbortingConverter : public ConverterFilter {
 public:
  AbortingConverter() : ConverterFilter(GUID_NULL, MEDIATYPE_Video, kSubA, kSubB) {}
  // The graph calls this in the middle of its own Connect, so Abort arrives from inside the
  // operation it is meant to end. Every type is refused, so this filter cannot become part of a
  // connection.
  HRESULT CheckInputType(const CMediaType*) override {
    ComPtr<IGraphBuilder> builder;
    // The graph pointer is null until the filter has been added to a graph.
    if (m_pGraph && SUCCEEDED(m_pGraph->QueryInterface(IID_IGraphBuilder, builder.put_void()))) {
      builder->Abort();
      asked = true;
    }
    return VFW_E_TYPE_NOT_ACCEPTED;
  }
  bool asked = false;
};
}  // namespace

TEST_F(GraphTest, AbortStopsTheBuildInProgress) {
  EXPECT_EQ(graph->ShouldOperationContinue(), S_OK);
  EXPECT_EQ(graph->Abort(), S_OK);
  // An abort is remembered even when no operation is running, and it stays set until the next one
  // begins.
  EXPECT_EQ(graph->ShouldOperationContinue(), S_FALSE);

  auto* src = AddSource(Type(MEDIATYPE_Video, kSubA), Frames(2));
  auto* sink = AddSink();
  sink->accept_subtype = kSubB;
  auto* aborting = new AbortingConverter();
  // This extra reference keeps the object alive when the graph removes it, and is matched by the
  // release further down.
  aborting->NonDelegatingAddRef();
  ASSERT_EQ(graph->AddFilter(aborting, u"Aborting"), S_OK);
  // The filter already in the graph is tried first; after its abort no registered converter is.
  EXPECT_EQ(graph->Connect(src->GetPin(0), sink->GetPin(0)), E_ABORT);
  EXPECT_TRUE(aborting->asked);
  // The three are the source, the sink and the aborting filter; no converter was left behind.
  EXPECT_EQ(Classes().size(), 3u);
  EXPECT_EQ(graph->ShouldOperationContinue(), S_FALSE);

  // The next operation starts afresh.
  ASSERT_EQ(graph->RemoveFilter(aborting), S_OK);
  aborting->NonDelegatingRelease();
  EXPECT_EQ(graph->Connect(src->GetPin(0), sink->GetPin(0)), S_OK);
  EXPECT_EQ(graph->ShouldOperationContinue(), S_OK);
  EXPECT_TRUE(Has(Classes(), CLSID_ConvHigh));
}

TEST_F(GraphTest, UnsupportedNotificationsAreRefusedNotIgnored) {
  ComPtr<IMediaEventEx> ex;
  ASSERT_EQ(graph.As(IID_IMediaEventEx, &ex), S_OK);
  // A null window switches notification off, which can be granted. The next call names a window
  // and has to fail openly, so that the caller does not wait for messages that will not come.
  EXPECT_EQ(ex->SetNotifyWindow(0, 0, 0), S_OK);
  EXPECT_EQ(ex->SetNotifyWindow(0x1234, 0x8001, 0), E_NOTIMPL);
  // The log file follows the same pattern: 0 means none and succeeds, a real handle is refused.
  EXPECT_EQ(graph->SetLogFile(0), S_OK);
  EXPECT_EQ(graph->SetLogFile(3), E_NOTIMPL);
}

TEST_F(GraphTest, CreateCategoryRegistersTheCategory) {
  // {5C0E7A31-2B7F-4E1D-9A55-6D2C1B0E8F41}
  static const GUID kCategory = {
      0x5C0E7A31, 0x2B7F, 0x4E1D, {0x9A, 0x55, 0x6D, 0x2C, 0x1B, 0x0E, 0x8F, 0x41}};
  ComPtr<IFilterMapper2> mapper;
  ASSERT_EQ(CoCreateInstance(CLSID_FilterMapper2, nullptr, CLSCTX_INPROC_SERVER, IID_IFilterMapper2,
                             mapper.put_void()),
            S_OK);
  ASSERT_EQ(mapper->CreateCategory(kCategory, MERIT_NORMAL, u"Test category"), S_OK);
  // Categories are themselves listed as instances of one parent category, so the key lies below
  // that category's class.
  const std::u16string path = u"CLSID\\" +
                              win32::utf8_to_utf16(com::guid_to_string(CLSID_ActiveMovieCategories)) +
                              u"\\Instance\\" + win32::utf8_to_utf16(com::guid_to_string(kCategory));
  HKEY key = nullptr;
  ASSERT_EQ(RegOpenKeyExW(HKEY_CLASSES_ROOT, path.c_str(), 0, KEY_READ, &key), 0);
  WCHAR text[64] = {};
  DWORD type = 0, cb = sizeof(text);
  ASSERT_EQ(RegQueryValueExW(key, u"FriendlyName", nullptr, &type, reinterpret_cast<BYTE*>(text), &cb), 0);
  EXPECT_EQ(std::u16string(text), u"Test category");
  // The size is both input and output: after the name it holds 28 bytes, for 13 characters and the
  // terminator. A GUID string needs 78, so without the reset the next query would fail for lack of
  // room.
  cb = sizeof(text);
  ASSERT_EQ(RegQueryValueExW(key, u"CLSID", nullptr, &type, reinterpret_cast<BYTE*>(text), &cb), 0);
  EXPECT_EQ(std::u16string(text), win32::utf8_to_utf16(com::guid_to_string(kCategory)));
  DWORD merit = 0;
  cb = sizeof(merit);
  ASSERT_EQ(RegQueryValueExW(key, u"Merit", nullptr, &type, reinterpret_cast<BYTE*>(&merit), &cb), 0);
  EXPECT_EQ(merit, static_cast<DWORD>(MERIT_NORMAL));
  RegCloseKey(key);
  // A category is no filter: the filter list does not grow by it.
  for (const FilterRecord& r : ReadFilterRecords()) EXPECT_NE(r.clsid, kCategory);
}

namespace {

CMediaType HarnessType(const GUID& sub) {
  CMediaType mt;
  mt.SetType(&MEDIATYPE_Video);
  mt.SetSubtype(&sub);
  // The size is 4096, where Type() gives 0; the oversized frame pushed in the last test is 8192
  // bytes.
  mt.SetSampleSize(4096);
  return mt;
}

ComPtr<IBaseFilter> NewConverter() {
  ComPtr<IBaseFilter> f;
  auto* conv = new ConverterFilter(GUID_NULL, MEDIATYPE_Video, kSubA, kSubB);
  // The query takes the first reference on the new object and places it in f, which then owns the
  // converter.
  conv->NonDelegatingQueryInterface(IID_IBaseFilter, f.put_void());
  return f;
}

}  // namespace

// The one-filter harness: what is pushed comes out of the filter in order, with its times and
// flags, and the graph completes once the end of stream has gone through.
TEST_F(GraphTest, HarnessPushesThroughOneFilterAndPullsWhatComesOut) {
  auto conv = NewConverter();
  // The harness is given a bare pointer, so conv is declared first and outlives it.
  FilterHarness h(conv.get());
  ASSERT_EQ(h.SetInputType(HarnessType(kSubA)), S_OK);
  EXPECT_EQ(h.OutputType().subtype, kSubB);
  std::vector<RawFrame> frames(3);
  for (int i = 0; i < 3; ++i) {
    // Lengths of 100, 101 and 102 and fill bytes of 1, 2 and 3 make each frame distinct, so a
    // swapped or cut frame would be noticed.
    frames[i].data.assign(100 + i, static_cast<BYTE>(i + 1));
    frames[i].start = i * 400000;
    frames[i].stop = (i + 1) * 400000;
    frames[i].sync = i == 0;
  }
  EXPECT_EQ(h.RunToEnd(frames), EC_COMPLETE);
  const auto out = h.Pull();
  ASSERT_EQ(out.size(), 3u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(out[i].data, frames[i].data) << i;
    EXPECT_EQ(out[i].start, frames[i].start) << i;
    EXPECT_EQ(out[i].stop, frames[i].stop) << i;
    EXPECT_EQ(out[i].sync, frames[i].sync) << i;
    // The pushed frames do not set this flag; the first sample of a run is expected to arrive with
    // it all the same.
    EXPECT_EQ(out[i].discontinuity, i == 0) << i;
  }
  EXPECT_EQ(h.Sink()->EndOfStreamCount(), 1);
}

// The filter's answers reach the test: a refused type, a push while stopped, a failing downstream.
TEST_F(GraphTest, HarnessHandsBackTheFilterAnswers) {
  {
    auto conv = NewConverter();
    FilterHarness h(conv.get());
    // The converter was built for kSubA input, so kSubC is refused, and the harness must report
    // that.
    EXPECT_TRUE(FAILED(h.SetInputType(HarnessType(kSubC))));
  }
  {
    auto conv = NewConverter();
    FilterHarness h(conv.get());
    ASSERT_EQ(h.SetInputType(HarnessType(kSubA)), S_OK);
    RawFrame f;
    f.data.assign(10, 1);
    EXPECT_TRUE(FAILED(h.Push(f))) << "a stopped graph takes no sample";
    ASSERT_EQ(h.Run(), S_OK);
    EXPECT_EQ(h.Push(f), S_OK);
    // The sink's failure has to travel back through the converter to Push unchanged.
    h.Sink()->receive_result = E_FAIL;
    EXPECT_EQ(h.Push(f), E_FAIL);
    // This frame is twice the sample size of the input type.
    f.data.assign(8192, 2);
    EXPECT_TRUE(FAILED(h.Push(f))) << "a frame larger than the push buffers";
    EXPECT_EQ(h.Stop(), S_OK);
    // The two samples are the accepted one and the one the sink answered with E_FAIL, which it
    // still recorded. The push while stopped and the oversized frame did not get there.
    EXPECT_EQ(h.Pull().size(), 2u);
  }
}
