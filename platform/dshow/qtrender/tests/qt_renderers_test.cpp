// The Qt renderers: picked by the graph only where there is a Qt application; pictures of each format
// scaled into the destination rectangle; late pictures dropped and counted; the video window's owner,
// position, visibility, cursor and message drain; the sound consumed at its time and counted; the
// renderers' clock; the graph's choice of clock.
#include <gtest/gtest.h>

#include <QApplication>
#include <QMouseEvent>
#include <QTest>
#include <QThread>

#include <dshow/comptr.h>
#include <dshow/qt_renderers.h>
#include <dshow/streams.h>
#include <suite_test/test_env.h>
#include <suite_test/wait.h>

#include <cstdlib>
#include <filesystem>
#include <thread>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <fstream>
#include <functional>

#include "../clock.h"
#include "filter_harness.h"
#include "testfilters.h"

using namespace dshow_test;

namespace {

// `sound_server`: where the sound devices are (none: no device).
void Register(const std::string& sound_server = "unix:/nonexistent") {
  EXPECT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED)));
  setenv("PULSE_SERVER", sound_server.c_str(), 1);
  static bool done = [] {
    EXPECT_TRUE(RegisterModule(std::string(SUITE_MODULE_DIR) + "/dshow_runtime.so"));
    EXPECT_TRUE(RegisterModule(std::string(SUITE_MODULE_DIR) + "/dshow_qt_renderers.so"));
    return true;
  }();
  (void)done;
}

QApplication* App() {
  static int argc = 1;
  static char arg0[] = "qt_renderers_test";
  static char* argv[] = {arg0, nullptr};
  static QApplication* app = new QApplication(argc, argv);
  return app;
}

bool WaitFor(const std::function<bool()>& done, int timeout_ms) {
  return suite_test::eventually(
      [&] {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        return done();
      },
      "the renderer's state", std::chrono::milliseconds(timeout_ms));
}

CMediaType VideoType(const GUID& sub, int w, int h, WORD bits, DWORD compression) {
  VIDEOINFOHEADER v{};
  v.rcSource = v.rcTarget = RECT{0, 0, w, h};
  v.AvgTimePerFrame = 400000;
  v.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
  v.bmiHeader.biWidth = w;
  v.bmiHeader.biHeight = h;  // RGB: bottom-up
  v.bmiHeader.biPlanes = 1;
  v.bmiHeader.biBitCount = bits;
  v.bmiHeader.biCompression = compression;
  v.bmiHeader.biSizeImage = static_cast<DWORD>(w * h * bits / 8);
  CMediaType mt(&MEDIATYPE_Video);
  mt.SetSubtype(&sub);
  mt.SetFormatType(&FORMAT_VideoInfo);
  mt.SetFormat(reinterpret_cast<BYTE*>(&v), sizeof(v));
  mt.SetSampleSize(v.bmiHeader.biSizeImage);
  return mt;
}

// A 16 x 8 picture, red over green, in a format.
struct Yuv {
  BYTE y, u, v;
};
const Yuv kRed{81, 90, 240}, kGreen{145, 54, 34};
std::vector<BYTE> Picture(const GUID& sub) {
  const int w = 16, h = 8;
  std::vector<BYTE> p;
  auto colour = [&](int row) { return row < h / 2 ? kRed : kGreen; };
  if (sub == MEDIASUBTYPE_RGB32) {
    for (int row = h - 1; row >= 0; --row)  // bottom-up
      for (int x = 0; x < w; ++x) {
        bool red = row < h / 2;
        p.insert(p.end(), {0, static_cast<BYTE>(red ? 0 : 255), static_cast<BYTE>(red ? 255 : 0), 0});
      }
  } else if (sub == MEDIASUBTYPE_YUY2) {
    for (int row = 0; row < h; ++row)
      for (int x = 0; x < w; x += 2) {
        Yuv c = colour(row);
        p.insert(p.end(), {c.y, c.u, c.y, c.v});
      }
  } else {
    for (int row = 0; row < h; ++row)
      for (int x = 0; x < w; ++x) p.push_back(colour(row).y);
    bool yv12 = sub == MEDIASUBTYPE_YV12;
    for (int plane = 0; plane < 2; ++plane) {
      bool u = yv12 ? plane == 1 : plane == 0;
      for (int row = 0; row < h / 2; ++row)
        for (int x = 0; x < w / 2; ++x) p.push_back(u ? colour(row * 2).u : colour(row * 2).v);
    }
  }
  return p;
}

bool Near(QRgb a, QRgb b, int tolerance) {
  return std::abs(qRed(a) - qRed(b)) <= tolerance && std::abs(qGreen(a) - qGreen(b)) <= tolerance &&
         std::abs(qBlue(a) - qBlue(b)) <= tolerance;
}

std::string Hex(QRgb c) {
  char b[16];
  std::snprintf(b, sizeof(b), "%02x%02x%02x", qRed(c), qGreen(c), qBlue(c));
  return b;
}

// A graph with a source of these frames and a renderer of that class, connected.
struct Rig {
  ComPtr<IGraphBuilder> graph;
  ComPtr<IBaseFilter> renderer;
  RawSourceFilter* source = nullptr;
  Rig(const CMediaType& mt, std::vector<RawFrame> frames, REFCLSID renderer_class) {
    EXPECT_EQ(CoCreateInstance(CLSID_FilterGraph, nullptr, CLSCTX_INPROC_SERVER, IID_IGraphBuilder,
                               graph.put_void()),
              S_OK);
    HRESULT hr = S_OK;
    source = new RawSourceFilter(mt, std::move(frames), &hr);
    ComPtr<IBaseFilter> hold(source);
    EXPECT_EQ(graph->AddFilter(source, u"Source"), S_OK);
    EXPECT_EQ(
        CoCreateInstance(renderer_class, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter, renderer.put_void()),
        S_OK);
    EXPECT_EQ(graph->AddFilter(renderer.get(), u"Renderer"), S_OK);
    ComPtr<IPin> out = ComPtr<IPin>::Attach(FirstPin(source, PINDIR_OUTPUT));
    ComPtr<IPin> in = ComPtr<IPin>::Attach(FirstPin(renderer.get(), PINDIR_INPUT));
    EXPECT_EQ(graph->ConnectDirect(out.get(), in.get(), nullptr), S_OK);
  }
  ~Rig() {
    ComPtr<IMediaControl> c;
    if (graph && SUCCEEDED(graph.As(IID_IMediaControl, &c))) c->Stop();
  }
  template <class I>
  ComPtr<I> Get(REFIID iid) {
    ComPtr<I> p;
    EXPECT_TRUE(SUCCEEDED(graph.As(iid, &p)));
    return p;
  }
  int Drawn() {
    ComPtr<IQualProp> q;
    int n = -1;
    if (SUCCEEDED(renderer.As(IID_IQualProp, &q))) q->get_FramesDrawn(&n);
    return n;
  }
  int Dropped() {
    ComPtr<IQualProp> q;
    int n = -1;
    if (SUCCEEDED(renderer.As(IID_IQualProp, &q))) q->get_FramesDroppedInRenderer(&n);
    return n;
  }
};

CLSID ClassOf(IBaseFilter* f) {
  CLSID c{};
  f->GetClassID(&c);
  return c;
}

// The class of the renderer the graph chooses for a pin of this type.
CLSID RendererChosenFor(const CMediaType& mt) {
  ComPtr<IGraphBuilder> graph;
  EXPECT_EQ(
      CoCreateInstance(CLSID_FilterGraph, nullptr, CLSCTX_INPROC_SERVER, IID_IGraphBuilder, graph.put_void()),
      S_OK);
  HRESULT hr = S_OK;
  auto* source = new RawSourceFilter(mt, {}, &hr);
  ComPtr<IBaseFilter> hold(source);
  graph->AddFilter(source, u"Source");
  ComPtr<IPin> out = ComPtr<IPin>::Attach(FirstPin(source, PINDIR_OUTPUT));
  EXPECT_EQ(graph->Render(out.get()), S_OK);
  ComPtr<IPin> peer;
  out->ConnectedTo(peer.put());
  if (!peer) return GUID_NULL;
  PIN_INFO info{};
  peer->QueryPinInfo(&info);
  ComPtr<IBaseFilter> f = ComPtr<IBaseFilter>::Attach(info.pFilter);
  return ClassOf(f.get());
}

}  // namespace

// First in the file: this process has no Qt application until the test makes one.
TEST(QtRendererChoice, TheGraphTakesTheQtRenderersOnlyWithAQtApplication) {
  Register();
  ASSERT_EQ(QCoreApplication::instance(), nullptr);
  CMediaType video = VideoType(MEDIASUBTYPE_YV12, 16, 8, 12, MAKEFOURCC('Y', 'V', '1', '2'));
  CMediaType audio = PcmAudioType(48000, 2);
  EXPECT_EQ(RendererChosenFor(video), CLSID_VideoRenderer) << "the runtime's, without a window system";
  EXPECT_EQ(RendererChosenFor(audio), CLSID_DSoundRender);
  App();
  EXPECT_EQ(RendererChosenFor(video), CLSID_QtVideoRenderer);
  EXPECT_EQ(RendererChosenFor(audio), CLSID_QtAudioRenderer);
}

class QtRenderers : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    Register();
    App();
  }
  void SetUp() override { EXPECT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED))); }
};

// Each format goes into the destination rectangle the right way up, in its colours; the rest of the
// window is black.
TEST_F(QtRenderers, EachFormatIsScaledIntoTheDestinationRectangle) {
  struct Case {
    const char* name;
    GUID sub;
    WORD bits;
    DWORD compression;
  } cases[] = {
      {"YV12", MEDIASUBTYPE_YV12, 12, MAKEFOURCC('Y', 'V', '1', '2')},
      {"I420", MEDIASUBTYPE_I420, 12, MAKEFOURCC('I', '4', '2', '0')},
      {"YUY2", MEDIASUBTYPE_YUY2, 16, MAKEFOURCC('Y', 'U', 'Y', '2')},
      {"RGB32", MEDIASUBTYPE_RGB32, 32, BI_RGB},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawFrame f;
    f.data = Picture(c.sub);
    f.start = 0;
    f.stop = 400000;
    Rig rig(VideoType(c.sub, 16, 8, c.bits, c.compression), {f}, CLSID_QtVideoRenderer);
    QWidget owner;
    owner.resize(200, 100);
    owner.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&owner));
    auto window = rig.Get<IVideoWindow>(IID_IVideoWindow);
    auto basic = rig.Get<IBasicVideo2>(IID_IBasicVideo2);
    ASSERT_TRUE(window && basic);
    LONG w = 0, h = 0;
    EXPECT_EQ(basic->GetVideoSize(&w, &h), S_OK);
    EXPECT_EQ(w, 16);
    EXPECT_EQ(h, 8);
    ASSERT_EQ(window->put_Owner(reinterpret_cast<OAHWND>(&owner)), S_OK);
    window->SetWindowPosition(0, 0, 200, 100);
    basic->SetDestinationPosition(50, 25, 100, 50);
    window->put_Visible(OATRUE);
    auto control = rig.Get<IMediaControl>(IID_IMediaControl);
    control->Pause();  // the first picture is shown while paused
    ASSERT_TRUE(WaitFor([&] { return rig.Drawn() == 1; }, 3000));
    QCoreApplication::processEvents();  // what the picture posted; grab() paints
    QImage shot = owner.grab().toImage();
    EXPECT_TRUE(Near(shot.pixel(100, 35), qRgb(255, 0, 0), 8)) << Hex(shot.pixel(100, 35));
    EXPECT_TRUE(Near(shot.pixel(100, 65), qRgb(0, 255, 0), 8)) << Hex(shot.pixel(100, 65));
    EXPECT_EQ(shot.pixel(49, 35), qRgb(0, 0, 0));
    EXPECT_EQ(shot.pixel(150, 65), qRgb(0, 0, 0));
    EXPECT_EQ(shot.pixel(100, 24), qRgb(0, 0, 0));
    EXPECT_EQ(shot.pixel(100, 75), qRgb(0, 0, 0));
    control->Stop();
  }
}

// The owner gets the window as a child where it is put; the cursor hides over it; mouse input on it
// reaches the message drain in the drain's coordinates.
TEST_F(QtRenderers, TheVideoWindowIsAChildOfItsOwnerAndHandsInputToTheDrain) {
  struct Owner : QWidget {
    std::vector<QPoint> presses;
    void mousePressEvent(QMouseEvent* e) override { presses.push_back(e->position().toPoint()); }
  } owner;
  owner.resize(300, 200);
  owner.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&owner));
  RawFrame f;
  f.data = Picture(MEDIASUBTYPE_YV12);
  Rig rig(VideoType(MEDIASUBTYPE_YV12, 16, 8, 12, MAKEFOURCC('Y', 'V', '1', '2')), {f},
          CLSID_QtVideoRenderer);
  auto window = rig.Get<IVideoWindow>(IID_IVideoWindow);
  ASSERT_EQ(window->put_Owner(reinterpret_cast<OAHWND>(&owner)), S_OK);
  ASSERT_EQ(window->put_MessageDrain(reinterpret_cast<OAHWND>(&owner)), S_OK);
  ASSERT_EQ(window->SetWindowPosition(20, 10, 200, 100), S_OK);
  ASSERT_EQ(window->put_Visible(OATRUE), S_OK);
  QList<QWidget*> children = owner.findChildren<QWidget*>();
  ASSERT_EQ(children.size(), 1);
  QWidget* video = children[0];
  EXPECT_TRUE(video->isVisible());
  EXPECT_EQ(video->geometry(), QRect(20, 10, 200, 100));
  LONG l, t, w, h;
  window->GetWindowPosition(&l, &t, &w, &h);
  EXPECT_EQ(QRect(l, t, w, h), QRect(20, 10, 200, 100));

  EXPECT_EQ(window->HideCursor(OATRUE), S_OK);
  EXPECT_EQ(video->cursor().shape(), Qt::BlankCursor);
  LONG hidden = 0;
  window->IsCursorHidden(&hidden);
  EXPECT_EQ(hidden, OATRUE);
  window->HideCursor(OAFALSE);
  EXPECT_NE(video->cursor().shape(), Qt::BlankCursor);

  QTest::mouseClick(video, Qt::LeftButton, {}, QPoint(5, 7));
  ASSERT_EQ(owner.presses.size(), 1u) << "the click reaches the drain";
  EXPECT_EQ(owner.presses[0], QPoint(25, 17));

  window->put_Visible(OAFALSE);
  EXPECT_FALSE(video->isVisible());
  OAHWND o = 0;
  window->get_Owner(&o);
  EXPECT_EQ(o, reinterpret_cast<OAHWND>(&owner));
}

// Started a second late, every picture but the one shown while paused is past its time: dropped,
// and counted.
TEST_F(QtRenderers, PicturesPastTheirTimeAreDroppedAndCounted) {
  std::vector<RawFrame> frames;
  for (int i = 0; i < 10; ++i) {
    RawFrame f;
    f.data = Picture(MEDIASUBTYPE_I420);
    f.start = i * 400000LL;
    f.stop = f.start + 400000;
    frames.push_back(f);
  }
  HRESULT hr = S_OK;
  auto* source = new RawSourceFilter(VideoType(MEDIASUBTYPE_I420, 16, 8, 12, MAKEFOURCC('I', '4', '2', '0')),
                                     frames, &hr);
  ComPtr<IBaseFilter> hold(source);
  ComPtr<IBaseFilter> renderer;
  ASSERT_EQ(CoCreateInstance(CLSID_QtVideoRenderer, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter,
                             renderer.put_void()),
            S_OK);
  ComPtr<IPin> out = ComPtr<IPin>::Attach(FirstPin(source, PINDIR_OUTPUT));
  ComPtr<IPin> in = ComPtr<IPin>::Attach(FirstPin(renderer.get(), PINDIR_INPUT));
  ASSERT_EQ(out->Connect(in.get(), nullptr), S_OK);
  ComPtr<IReferenceClock> clock;
  ASSERT_EQ(CoCreateInstance(CLSID_SystemClock, nullptr, CLSCTX_INPROC_SERVER, IID_IReferenceClock,
                             clock.put_void()),
            S_OK);
  renderer->SetSyncSource(clock.get());
  renderer->Pause();
  source->Pause();
  ComPtr<IQualProp> q;
  ASSERT_EQ(renderer.As(IID_IQualProp, &q), S_OK);
  int drawn = 0, dropped = 0;
  ASSERT_TRUE(WaitFor([&] { return q->get_FramesDrawn(&drawn), drawn == 1; }, 3000));
  REFERENCE_TIME now = 0;
  clock->GetTime(&now);
  renderer->Run(now - 10000000);  // stream time is 1 s already
  source->Run(now - 10000000);
  ASSERT_TRUE(WaitFor([&] { return q->get_FramesDroppedInRenderer(&dropped), dropped == 9; }, 3000))
      << dropped;
  q->get_FramesDrawn(&drawn);
  EXPECT_EQ(drawn, 1);
  source->Stop();
  renderer->Stop();
  out->Disconnect();
  in->Disconnect();
}

// Paused without a picture, the renderer's change of state is not complete; a picture completes it.
TEST_F(QtRenderers, PausedWithoutAPictureTheStateIsIntermediate) {
  RawFrame f;
  f.data = Picture(MEDIASUBTYPE_YV12);
  HRESULT hr = S_OK;
  auto* source =
      new RawSourceFilter(VideoType(MEDIASUBTYPE_YV12, 16, 8, 12, MAKEFOURCC('Y', 'V', '1', '2')), {f}, &hr);
  ComPtr<IBaseFilter> hold(source);
  ComPtr<IBaseFilter> renderer;
  ASSERT_EQ(CoCreateInstance(CLSID_QtVideoRenderer, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter,
                             renderer.put_void()),
            S_OK);
  ComPtr<IPin> out = ComPtr<IPin>::Attach(FirstPin(source, PINDIR_OUTPUT));
  ComPtr<IPin> in = ComPtr<IPin>::Attach(FirstPin(renderer.get(), PINDIR_INPUT));
  ASSERT_EQ(out->Connect(in.get(), nullptr), S_OK);
  renderer->Pause();
  FILTER_STATE fs;
  EXPECT_EQ(renderer->GetState(0, &fs), VFW_S_STATE_INTERMEDIATE);
  EXPECT_EQ(fs, State_Paused);
  source->Pause();
  EXPECT_EQ(renderer->GetState(3000, &fs), S_OK);
  source->Stop();
  renderer->Stop();
  out->Disconnect();
  in->Disconnect();
}

// Without a device the sound is taken at its time by the graph's clock: ten buffers of 100 ms end
// 0.9 s after the run; every sample is counted.
TEST_F(QtRenderers, WithoutADeviceTheSoundIsTakenAtItsTimeAndCounted) {
  std::string trace = suite_test::private_root() + "/audio-trace.txt";
  setenv("SUITE_RENDERER_TRACE", trace.c_str(), 1);
  std::vector<RawFrame> frames;
  for (int i = 0; i < 10; ++i) {
    RawFrame f;
    f.data.assign(4410 * 2, 0);
    f.start = i * 1000000LL;
    f.stop = f.start + 1000000;
    frames.push_back(f);
  }
  {
    Rig rig(PcmAudioType(44100, 1), frames, CLSID_QtAudioRenderer);
    ComPtr<IReferenceClock> own;
    EXPECT_NE(rig.renderer.As(IID_IReferenceClock, &own), S_OK) << "no device, no clock of its own";
    auto control = rig.Get<IMediaControl>(IID_IMediaControl);
    auto events = rig.Get<IMediaEvent>(IID_IMediaEvent);
    QElapsedTimer t;
    t.start();
    ASSERT_EQ(control->Run(), S_OK);
    LONG code = 0;
    ASSERT_EQ(events->WaitForCompletion(5000, &code), S_OK);
    EXPECT_EQ(code, EC_COMPLETE);
    EXPECT_GE(t.elapsed(), 850);  // paced by the clock, not as fast as it decodes
    control->Stop();
  }
  unsetenv("SUITE_RENDERER_TRACE");
  std::ifstream in(trace);
  std::string line, last;
  while (std::getline(in, line))
    if (line.rfind("audio-stop", 0) == 0) last = line;
  EXPECT_EQ(last, "audio-stop samples=44100 device=0");
}

// A renderer that keeps time becomes the graph's clock.
TEST_F(QtRenderers, TheGraphTakesARenderersClock) {
  struct ClockSink : RecordingSinkFilter {
    ComPtr<IReferenceClock> clock;
    explicit ClockSink(HRESULT* phr) : RecordingSinkFilter(phr) {
      EXPECT_TRUE(SUCCEEDED(CoCreateInstance(CLSID_SystemClock, nullptr, CLSCTX_INPROC_SERVER,
                                             IID_IReferenceClock, clock.put_void())));
    }
    STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void** ppv) override {
      if (riid == IID_IReferenceClock) return clock->QueryInterface(riid, ppv);
      return RecordingSinkFilter::NonDelegatingQueryInterface(riid, ppv);
    }
  };
  ComPtr<IGraphBuilder> graph;
  ASSERT_EQ(
      CoCreateInstance(CLSID_FilterGraph, nullptr, CLSCTX_INPROC_SERVER, IID_IGraphBuilder, graph.put_void()),
      S_OK);
  HRESULT hr = S_OK;
  auto* source = new RawSourceFilter(PcmAudioType(48000, 2), {}, &hr);
  ComPtr<IBaseFilter> hold_source(source);
  auto* sink = new ClockSink(&hr);
  ComPtr<IBaseFilter> hold_sink(sink);
  graph->AddFilter(source, u"Source");
  graph->AddFilter(sink, u"Sink");
  ComPtr<IPin> out = ComPtr<IPin>::Attach(FirstPin(source, PINDIR_OUTPUT));
  ComPtr<IPin> in = ComPtr<IPin>::Attach(FirstPin(sink, PINDIR_INPUT));
  ASSERT_EQ(graph->ConnectDirect(out.get(), in.get(), nullptr), S_OK);
  ComPtr<IMediaControl> control;
  EXPECT_TRUE(SUCCEEDED(graph.As(IID_IMediaControl, &control)));
  ASSERT_EQ(control->Pause(), S_OK);
  ComPtr<IMediaFilter> mf;
  EXPECT_TRUE(SUCCEEDED(graph.As(IID_IMediaFilter, &mf)));
  ComPtr<IReferenceClock> chosen;
  ASSERT_EQ(mf->GetSyncSource(chosen.put()), S_OK);
  EXPECT_EQ(chosen.get(), sink->clock.get());
  control->Stop();
}

// The audio clock: the system's time while no sound flows, the played sound's while it does, never
// going back and without jumps at the changes.
TEST(AudioClock, FollowsThePlayedSoundAndStaysContinuous) {
  auto* clock = new qtrender::CAudioClock;
  clock->NonDelegatingAddRef();
  REFERENCE_TIME a = clock->Now();
  QThread::msleep(30);
  REFERENCE_TIME b = clock->Now();
  EXPECT_GE(b - a, 250000) << "free-running: the system's time";
  // Sound starts flowing at played position 5 s: no jump.
  clock->Update(50000000, true);
  REFERENCE_TIME c = clock->Now();
  EXPECT_GE(c, b);
  EXPECT_LT(c - b, 200000);
  // 100 ms of sound played, reported at once: the clock moves by it.
  clock->Update(50000000 + 1000000, true);
  REFERENCE_TIME d = clock->Now();
  EXPECT_GE(d - c, 1000000 - 100000);
  EXPECT_LT(d - c, 1000000 + 200000);
  // The sound stops: the system's time again, from where it was.
  clock->Update(51000000, false);
  REFERENCE_TIME e = clock->Now();
  EXPECT_GE(e, d);
  EXPECT_LT(e - d, 200000);
  QThread::msleep(30);
  EXPECT_GE(clock->Now() - e, 250000);
  // An advise fires once the time is reached.
  HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  DWORD_PTR cookie = 0;
  ASSERT_EQ(clock->AdviseTime(clock->Now(), 200000, event, &cookie), S_OK);
  EXPECT_EQ(WaitForSingleObject(event, 2000), WAIT_OBJECT_0);
  CloseHandle(event);
  clock->NonDelegatingRelease();
}

// A sound server of this test's own with one device that plays into nothing, at the pace of sound.
class SoundServer {
 public:
  SoundServer() {
    if (!suite_test::have_program("pulseaudio")) return;
    dir_ = suite_test::make_temp_dir("sound");
    socket_ = dir_ + "/server";
    pid_ = fork();
    if (pid_ == 0) {
      setenv("HOME", dir_.c_str(), 1);
      setenv("XDG_RUNTIME_DIR", dir_.c_str(), 1);
      std::string native = "module-native-protocol-unix socket=" + socket_ + " auth-anonymous=1";
      execlp("pulseaudio", "pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1", "--log-target=stderr",
             "--log-level=0", "-L", "module-null-sink sink_name=nowhere", "-L", native.c_str(),
             (char*)nullptr);
      _exit(127);
    }
    // A server that cannot start here ends at once: no sound server, and the test is skipped.
    suite_test::eventually(
        [&] {
          if (std::filesystem::exists(socket_)) return true;
          if (waitpid(pid_, nullptr, WNOHANG) != pid_) return false;
          pid_ = -1;
          return true;
        },
        "the sound server's socket", std::chrono::seconds(5));
  }
  ~SoundServer() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  bool running() const { return pid_ > 0 && std::filesystem::exists(socket_); }
  std::string address() const { return "unix:" + socket_; }

 private:
  std::string dir_, socket_;
  pid_t pid_ = -1;
};

// With a device the sound plays on it, and the sound it has played is the graph's clock: a second of
// sound ends a second after the run.
TEST(AudioDevice, TheSoundPlaysOnTheDeviceWhoseClockIsTheGraphs) {
  SoundServer server;
  if (!server.running()) GTEST_SKIP() << "no sound server (pulseaudio) to play on";
  Register(server.address());
  App();
  std::string trace = suite_test::private_root() + "/device-trace.txt";
  setenv("SUITE_RENDERER_TRACE", trace.c_str(), 1);
  std::vector<RawFrame> frames;
  for (int i = 0; i < 10; ++i) {
    RawFrame f;
    f.data.assign(4410 * 2, 0);
    f.start = i * 1000000LL;
    f.stop = f.start + 1000000;
    frames.push_back(f);
  }
  {
    Rig rig(PcmAudioType(44100, 1), frames, CLSID_QtAudioRenderer);
    ComPtr<IReferenceClock> own;
    ASSERT_EQ(rig.renderer.As(IID_IReferenceClock, &own), S_OK) << "the device keeps time";
    auto control = rig.Get<IMediaControl>(IID_IMediaControl);
    auto events = rig.Get<IMediaEvent>(IID_IMediaEvent);
    QElapsedTimer t;
    t.start();
    ASSERT_EQ(control->Run(), S_OK);
    ComPtr<IMediaFilter> mf = rig.Get<IMediaFilter>(IID_IMediaFilter);
    ComPtr<IReferenceClock> chosen;
    ASSERT_EQ(mf->GetSyncSource(chosen.put()), S_OK);
    EXPECT_EQ(chosen.get(), own.get()) << "the graph runs on the device's clock";
    LONG code = 0;
    ASSERT_EQ(events->WaitForCompletion(10000, &code), S_OK);
    EXPECT_EQ(code, EC_COMPLETE);
    EXPECT_GE(t.elapsed(), 950) << "the end comes once the device has played the sound";
    // The position follows the device's clock: about the sound's length by now.
    ComPtr<IMediaSeeking> seeking = rig.Get<IMediaSeeking>(IID_IMediaSeeking);
    LONGLONG position = 0;
    seeking->GetCurrentPosition(&position);
    EXPECT_GE(position, 9000000);
    control->Stop();
  }
  unsetenv("SUITE_RENDERER_TRACE");
  std::ifstream in(trace);
  std::string line, last;
  while (std::getline(in, line))
    if (line.rfind("audio-stop", 0) == 0) last = line;
  EXPECT_EQ(last, "audio-stop samples=44100 device=1");
}
