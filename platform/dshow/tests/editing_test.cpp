// The editing services: timeline nodes and the render engine's group pins into recording sinks
// (frame times at the group's rate, picture fitting, sound and silence up to the range's end).
#include <gtest/gtest.h>

#include <com/bstr.h>
#include <dshow/comptr.h>
#include <dshow/qedit.h>
#include <dshow/streams.h>
#include <suite_test/test_env.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "testfilters.h"

using namespace dshow_test;

namespace {

// The result is the raw status from std::system, which callers compare with 0: the shell ran and
// the command reported success.
int Sh(const std::string& command) { return std::system(command.c_str()); }

class EditingTest : public ::testing::Test {
 protected:
  // COM is entered here as well as in SetUp, because the modules are registered before the first
  // per-test SetUp runs.
  static void SetUpTestSuite() {
    EXPECT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED)));
    ASSERT_TRUE(RegisterModule(std::string(SUITE_MODULE_DIR) + "/dshow_runtime.so"));
    ASSERT_TRUE(RegisterModule(std::string(SUITE_MODULE_DIR) + "/dshow_editing.so"));
  }
  void SetUp() override {
    // A repeated CoInitializeEx on a thread already in the same mode answers S_FALSE, so the check
    // is SUCCEEDED rather than equality with S_OK.
    EXPECT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED)));
    dir_ = suite_test::make_temp_dir("editing");
  }
  // A failed creation is recorded with EXPECT_EQ, since gtest's fatal assertions cannot be used in
  // a function that returns a value. The caller then carries on with whatever pointer it got.
  ComPtr<IAMTimelineObj> Node(IAMTimeline* t, TIMELINE_MAJOR_TYPE type) {
    ComPtr<IAMTimelineObj> n;
    EXPECT_EQ(S_OK, t->CreateEmptyNode(n.put(), type));
    return n;
  }
  // A group of that type with one track of sources (path, start, stop) on its composition.
  void AddGroup(IAMTimeline* t, AM_MEDIA_TYPE* mt, double fps,
                const std::vector<std::tuple<std::string, REFERENCE_TIME, REFERENCE_TIME>>& sources) {
    // The ASSERT lines in this helper leave the helper alone; the calling test goes on after a
    // failure.
    ComPtr<IAMTimelineObj> group = Node(t, TIMELINE_MAJOR_TYPE_GROUP),
                           track = Node(t, TIMELINE_MAJOR_TYPE_TRACK);
    ComPtr<IAMTimelineGroup> g;
    // One group node is used through two interfaces: IAMTimelineGroup takes the format and rate,
    // IAMTimelineComp takes the tracks.
    ASSERT_EQ(S_OK, group.As(IID_IAMTimelineGroup, &g));
    ASSERT_EQ(S_OK, g->SetMediaType(mt));
    // A rate of 0 means "do not set one"; the sound group is added that way.
    if (fps > 0) ASSERT_EQ(S_OK, g->SetOutputFPS(fps));
    ComPtr<IAMTimelineComp> comp;
    ASSERT_EQ(S_OK, group.As(IID_IAMTimelineComp, &comp));
    ASSERT_EQ(S_OK, comp->VTrackInsBefore(track.get(), -1));
    ComPtr<IAMTimelineTrack> tr;
    ASSERT_EQ(S_OK, track.As(IID_IAMTimelineTrack, &tr));
    for (const auto& [path, start, stop] : sources) {
      ComPtr<IAMTimelineObj> src = Node(t, TIMELINE_MAJOR_TYPE_SOURCE);
      ComPtr<IAMTimelineSrc> s;
      ASSERT_EQ(S_OK, src.As(IID_IAMTimelineSrc, &s));
      // Each byte becomes one UTF-16 unit, so the paths must be plain ASCII.
      std::u16string name(path.begin(), path.end());
      // By COM's rule for input strings the BSTR stays the caller's, hence the free right after
      // the call.
      BSTR b = SysAllocString(name.c_str());
      s->SetMediaName(b);
      SysFreeString(b);
      // The black bars checked in the pixel test depend on this mode; stretching to the full frame
      // would colour them.
      s->SetStretchMode(RESIZEF_PRESERVEASPECTRATIO);
      // Media times count from the start of the file, while SetStartStop below uses timeline
      // times. A source placed at 5000000 to 12500000 therefore plays its own 0 to 7500000, at
      // normal speed.
      s->SetMediaTimes(0, stop - start);
      ASSERT_EQ(S_OK, src->SetStartStop(start, stop));
      ASSERT_EQ(S_OK, tr->SrcAdd(src.get()));
    }
    // The order of these calls numbers the groups: the test fetches the pins of its first and
    // second group as 0 and 1.
    ASSERT_EQ(S_OK, t->AddGroup(group.get()));
  }
  std::string dir_;
};

TEST_F(EditingTest, NodesAnswerOnlyTheirOwnInterfaces) {
  ComPtr<IAMTimeline> t;
  ASSERT_EQ(S_OK,
            CoCreateInstance(CLSID_AMTimeline, nullptr, CLSCTX_INPROC_SERVER, IID_IAMTimeline, t.put_void()));
  struct Case {
    TIMELINE_MAJOR_TYPE type;
    bool group, comp, track, src;
  };
  // A group is also a composition, so its row expects two interfaces; the other rows expect one
  // each. The false entries matter as much, since a node that answers too much fails too.
  const Case cases[] = {{TIMELINE_MAJOR_TYPE_GROUP, true, true, false, false},
                        {TIMELINE_MAJOR_TYPE_COMPOSITE, false, true, false, false},
                        {TIMELINE_MAJOR_TYPE_TRACK, false, false, true, false},
                        {TIMELINE_MAJOR_TYPE_SOURCE, false, false, false, true}};
  for (const Case& c : cases) {
    ComPtr<IAMTimelineObj> n = Node(t.get(), c.type);
    ComPtr<IUnknown> u;
    EXPECT_EQ(c.group, SUCCEEDED(n->QueryInterface(IID_IAMTimelineGroup, u.put_void()))) << c.type;
    EXPECT_EQ(c.comp, SUCCEEDED(n->QueryInterface(IID_IAMTimelineComp, u.put_void()))) << c.type;
    EXPECT_EQ(c.track, SUCCEEDED(n->QueryInterface(IID_IAMTimelineTrack, u.put_void()))) << c.type;
    EXPECT_EQ(c.src, SUCCEEDED(n->QueryInterface(IID_IAMTimelineSrc, u.put_void()))) << c.type;
  }
  ComPtr<IAMTimelineObj> effect;
  EXPECT_EQ(E_NOTIMPL, t->CreateEmptyNode(effect.put(), TIMELINE_MAJOR_TYPE_EFFECT));
  ComPtr<IAMTimelineObj> track = Node(t.get(), TIMELINE_MAJOR_TYPE_TRACK);
  EXPECT_EQ(E_INVALIDARG, t->AddGroup(track.get())) << "only groups are groups";
  ComPtr<IAMTimelineObj> src = Node(t.get(), TIMELINE_MAJOR_TYPE_SOURCE);
  // The range is refused because its stop, 5, lies before its start, 10.
  EXPECT_EQ(E_INVALIDARG, src->SetStartStop(10, 5));
}

TEST_F(EditingTest, GroupPinsDeliverPicturesAndSoundToTheRangesEnd) {
  const std::string wide = dir_ + "/wide.png", tall = dir_ + "/tall.png";
  // Both stills need an ffmpeg with the lavfi input on the path; without it the test ends here.
  ASSERT_EQ(0, Sh("ffmpeg -v error -y -f lavfi -i color=c=0xFF0000:s=320x240 -frames:v 1 '" + wide + "'"));
  ASSERT_EQ(0, Sh("ffmpeg -v error -y -f lavfi -i color=c=0x0000FF:s=100x200 -frames:v 1 '" + tall + "'"));
  ComPtr<IAMTimeline> t;
  ASSERT_EQ(S_OK,
            CoCreateInstance(CLSID_AMTimeline, nullptr, CLSCTX_INPROC_SERVER, IID_IAMTimeline, t.put_void()));
  // 64x48 RGB32 at 10 fps; 48 kHz 16-bit stereo without a source (silence).
  VIDEOINFOHEADER vih{};
  // A positive biHeight means rows are stored bottom-up, which is why the pixel helper below flips
  // y.
  vih.bmiHeader.biSize = 40;
  vih.bmiHeader.biWidth = 64;
  vih.bmiHeader.biHeight = 48;
  vih.bmiHeader.biPlanes = 1;
  vih.bmiHeader.biBitCount = 32;
  vih.bmiHeader.biSizeImage = 64 * 48 * 4;
  AM_MEDIA_TYPE video{};
  video.majortype = MEDIATYPE_Video;
  video.subtype = MEDIASUBTYPE_RGB32;
  video.formattype = FORMAT_VideoInfo;
  video.cbFormat = sizeof vih;
  // The format block lives on the stack, so the media type must not be freed and vih must outlast
  // its use.
  video.pbFormat = reinterpret_cast<BYTE*>(&vih);
  WAVEFORMATEX wfx{};
  wfx.wFormatTag = 1;
  wfx.nChannels = 2;
  wfx.nSamplesPerSec = 48000;
  wfx.nAvgBytesPerSec = 192000;
  wfx.nBlockAlign = 4;
  wfx.wBitsPerSample = 16;
  AM_MEDIA_TYPE audio{};
  audio.majortype = MEDIATYPE_Audio;
  audio.subtype = MEDIASUBTYPE_PCM;
  audio.formattype = FORMAT_WaveFormatEx;
  audio.cbFormat = sizeof wfx;
  audio.pbFormat = reinterpret_cast<BYTE*>(&wfx);
  // Times are in 100 ns units: the wide picture covers 0 to 0.5 s, frames 0 to 4, and the tall one
  // 0.5 to 1.25 s, frames 5 to 12.
  AddGroup(t.get(), &video, 10.0, {{wide, 0, 5000000}, {tall, 5000000, 12500000}});
  AddGroup(t.get(), &audio, 0, {});

  ComPtr<IRenderEngine> engine;
  ASSERT_EQ(S_OK, CoCreateInstance(CLSID_RenderEngine, nullptr, CLSCTX_INPROC_SERVER, IID_IRenderEngine,
                                   engine.put_void()));
  ASSERT_EQ(S_OK, engine->SetTimelineObject(t.get()));
  // The sound group has no source that could set its length, so its end can come only from this
  // range.
  ASSERT_EQ(S_OK, engine->SetRenderRange(0, 12500000));
  ASSERT_EQ(S_OK, engine->ConnectFrontEnd());
  ComPtr<IGraphBuilder> graph;
  ASSERT_EQ(S_OK, engine->GetFilterGraph(graph.put()));
  ComPtr<IPin> vpin, apin;
  ASSERT_EQ(S_OK, engine->GetGroupOutputPin(0, vpin.put()));
  ASSERT_EQ(S_OK, engine->GetGroupOutputPin(1, apin.put()));
  HRESULT hr = S_OK;
  auto* vsink = new RecordingSinkFilter(&hr);
  auto* asink = new RecordingSinkFilter(&hr);
  // These references keep the sinks alive, as their records are read through the raw pointers
  // after the run.
  ComPtr<IBaseFilter> keep_v(vsink), keep_a(asink);
  ASSERT_EQ(S_OK, graph->AddFilter(vsink, u"video sink"));
  ASSERT_EQ(S_OK, graph->AddFilter(asink, u"audio sink"));
  // A direct connection inserts no converter, so the group pin itself must deliver the format.
  ASSERT_EQ(S_OK, graph->ConnectDirect(vpin.get(), vsink->GetPin(0), nullptr));
  ASSERT_EQ(S_OK, graph->ConnectDirect(apin.get(), asink->GetPin(0), nullptr));
  ComPtr<IMediaFilter> mf;
  ComPtr<IMediaControl> control;
  ASSERT_EQ(S_OK, graph.As(IID_IMediaFilter, &mf));
  ASSERT_EQ(S_OK, graph.As(IID_IMediaControl, &control));
  // Without a reference clock the 1.25 s are not paced in real time.
  mf->SetSyncSource(nullptr);
  ASSERT_TRUE(SUCCEEDED(control->Run()));
  // Both streams must end before Stop, or the recordings could be cut short.
  ASSERT_TRUE(vsink->WaitForEndOfStream());
  ASSERT_TRUE(asink->WaitForEndOfStream());
  control->Stop();

  // 1.25 s at 10 fps: 13 pictures, the last one cut at the range's end.
  std::vector<Record> frames = vsink->Records();
  ASSERT_EQ(13u, frames.size());
  for (size_t i = 0; i < frames.size(); ++i) {
    EXPECT_EQ(static_cast<REFERENCE_TIME>(i) * 1000000, frames[i].start) << i;
    // Frame 12 would run to 13000000 but is clipped to 12500000, so it lasts half a frame.
    EXPECT_EQ(std::min<REFERENCE_TIME>((i + 1) * 1000000, 12500000), frames[i].stop) << i;
    ASSERT_EQ(64u * 48 * 4, frames[i].data.size());
  }
  auto pixel = [&](size_t frame, int x, int y) {  // B, G, R of a top-down (x, y)
    // For example (1, 24) is stored row 23, so its bytes begin at (23 * 64 + 1) * 4 = 5892.
    const BYTE* p = frames[frame].data.data() + ((47 - y) * 64 + x) * 4;
    return std::tuple<int, int, int>(p[0], p[1], p[2]);
  };
  // 4:3 fills the frame; 1:2 is fitted 24 wide and centred, with black bars.
  // The pictures' own colours (ffmpeg's PNGs come through 4:2:0, a few levels off).
  auto near = [](std::tuple<int, int, int> a, std::tuple<int, int, int> b) {
    return std::abs(std::get<0>(a) - std::get<0>(b)) <= 3 && std::abs(std::get<1>(a) - std::get<1>(b)) <= 3 &&
           std::abs(std::get<2>(a) - std::get<2>(b)) <= 3;
  };
  // Column 1 is close to the left edge, so red there shows that the wide picture has no side bar.
  EXPECT_TRUE(near(std::make_tuple(0, 0, 255), pixel(2, 1, 24)));
  EXPECT_TRUE(near(std::make_tuple(255, 0, 0), pixel(8, 32, 24)));
  // The 100x200 picture scaled to height 48 covers columns 20 to 43; columns 5 and 58 lie in the
  // bars, which must be exactly black.
  EXPECT_EQ(std::make_tuple(0, 0, 0), pixel(8, 5, 24));
  EXPECT_EQ(std::make_tuple(0, 0, 0), pixel(8, 58, 24));

  size_t bytes = 0;
  bool silent = true;
  REFERENCE_TIME last_stop = 0;
  for (const Record& r : asink->Records()) {
    bytes += r.data.size();
    for (BYTE b : r.data) silent = silent && b == 0;
    last_stop = r.stop;
  }
  // 1.25 s * 48000 gives 60000 sample frames of 4 bytes. This check also keeps an empty recording
  // from passing as silent, because that flag starts out true.
  EXPECT_EQ(60000u * 4, bytes) << "1.25 s of 48 kHz stereo";
  EXPECT_EQ(12500000, last_stop);
  EXPECT_TRUE(silent);
}

}  // namespace
