// bench_prop_frame_cost: 1080p through the AVC encoder filter with and without its property frame
// open; the UI thread's CPU time; the memory of the frames of every filter.
#include <avc_encoder_filter/ids.h>
#include <IModuleConfig.h>
#include <dshow/comptr.h>
#include <dshow/filterreg.h>
#include <dshow/streams.h>
#include <win32/strings.h>

#include <QApplication>
#include <QEventLoop>
#include <QTabWidget>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "qtpages/propframe.h"
#include "qtpages/qt_window.h"
#include "testfilters.h"

namespace {

using dshow_test::RawFrame;
using dshow_test::RawSourceFilter;
using dshow_test::RecordingSinkFilter;

constexpr int kWidth = 1920, kHeight = 1080;

double Now() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return double(t.tv_sec) + t.tv_nsec / 1e9;
}

double ThreadCpu() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return double(t.tv_sec) + t.tv_nsec / 1e9;
}

double RssMb() {
  std::ifstream in("/proc/self/statm");
  long pages = 0, resident = 0;
  in >> pages >> resident;
  return double(resident) * 4096.0 / (1024.0 * 1024.0);
}

CMediaType I420() {
  CMediaType mt;
  mt.SetType(&MEDIATYPE_Video);
  mt.SetSubtype(&MEDIASUBTYPE_I420);
  VIDEOINFOHEADER2 v{};
  v.AvgTimePerFrame = 400000;
  v.bmiHeader.biSize = 40;
  v.bmiHeader.biWidth = kWidth;
  v.bmiHeader.biHeight = kHeight;
  v.bmiHeader.biPlanes = 1;
  v.bmiHeader.biBitCount = 12;
  v.bmiHeader.biCompression = MAKEFOURCC('I', '4', '2', '0');
  v.bmiHeader.biSizeImage = kWidth * kHeight * 3 / 2;
  mt.SetFormatType(&FORMAT_VideoInfo2);
  mt.SetFormat(reinterpret_cast<BYTE*>(&v), sizeof v);
  mt.SetSampleSize(v.bmiHeader.biSizeImage);
  return mt;
}

// Moving gradients with a textured square, 25 per second.
std::vector<RawFrame> Frames(int count) {
  std::vector<RawFrame> frames(static_cast<size_t>(count));
  for (int n = 0; n < count; ++n) {
    RawFrame& f = frames[size_t(n)];
    f.data.resize(size_t(kWidth) * kHeight * 3 / 2);
    BYTE* y = f.data.data();
    for (int r = 0; r < kHeight; ++r)
      for (int c = 0; c < kWidth; ++c) {
        const bool square = r > 300 && r < 700 && c > 200 + 8 * n && c < 600 + 8 * n;
        y[size_t(r) * kWidth + c] = BYTE(square ? ((r * 7 + c * 13) & 255) : ((r + c + 3 * n) & 255));
      }
    BYTE* uv = y + size_t(kWidth) * kHeight;
    for (size_t i = 0; i < size_t(kWidth) * kHeight / 2; ++i) uv[i] = BYTE(128 + ((i / 960 + n) & 31));
    f.start = REFERENCE_TIME(n) * 400000;
    f.stop = f.start + 400000;
  }
  return frames;
}

std::vector<CLSID> Pages(IUnknown* filter) {
  std::vector<CLSID> pages;
  ComPtr<ISpecifyPropertyPages> spp;
  if (FAILED(filter->QueryInterface(IID_ISpecifyPropertyPages, spp.put_void())) || !spp) return pages;
  CAUUID ids{};
  if (FAILED(spp->GetPages(&ids))) return pages;
  pages.assign(ids.pElems, ids.pElems + ids.cElems);
  CoTaskMemFree(ids.pElems);
  return pages;
}

struct Run {
  double fps = 0, ui_cpu = 0, wall = 0;
  bool ok = false;
};

// One encode; `page` -1 without the frame, else the frame open on that page.
Run Encode(const std::vector<RawFrame>& frames, int page) {
  Run run;
  ComPtr<IGraphBuilder> graph;
  ComPtr<IBaseFilter> src, enc, snk;
  if (FAILED(CoCreateInstance(CLSID_FilterGraph, nullptr, CLSCTX_INPROC_SERVER, IID_IGraphBuilder,
                              graph.put_void())) ||
      FAILED(CoCreateInstance(CLSID_H264EncFilter, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter,
                              enc.put_void()))) {
    std::fprintf(stderr,
                 "bench_prop_frame_cost: the media framework or the AVC encoder filter is not registered\n");
    return run;
  }
  HRESULT hr = S_OK;
  auto* source = new RawSourceFilter(I420(), frames, &hr);
  source->NonDelegatingQueryInterface(IID_IBaseFilter, src.put_void());
  auto* sink = new RecordingSinkFilter(&hr);
  sink->NonDelegatingQueryInterface(IID_IBaseFilter, snk.put_void());
  graph->AddFilter(src.get(), u"source");
  graph->AddFilter(enc.get(), u"Video Encoder");
  graph->AddFilter(snk.get(), u"sink");
  auto out = ComPtr<IPin>::Attach(dshow_test::FirstPin(src.get(), PINDIR_OUTPUT));
  auto in = ComPtr<IPin>::Attach(dshow_test::FirstPin(snk.get(), PINDIR_INPUT));
  ComPtr<IPin> encIn, encOut;
  enc->FindPin(u"In", encIn.put());
  enc->FindPin(u"Out", encOut.put());
  if (FAILED(graph->ConnectDirect(out.get(), encIn.get(), nullptr)) ||
      FAILED(graph->ConnectDirect(encOut.get(), in.get(), nullptr))) {
    std::fprintf(stderr, "bench_prop_frame_cost: cannot connect the encoder\n");
    return run;
  }
  std::unique_ptr<qtpages::PropertyFrame> frame;
  if (page >= 0) {
    frame = std::make_unique<qtpages::PropertyFrame>("Veltrane AVC/H.264 Video Encoder",
                                                     std::vector<IUnknown*>{enc.get()}, Pages(enc.get()));
    frame->show();
    if (page < frame->PageCount()) frame->Tabs()->setCurrentIndex(page);
    QApplication::processEvents();
  }
  ComPtr<IMediaControl> control;
  ComPtr<IMediaEvent> events;
  if (FAILED(graph.As(IID_IMediaControl, &control)) || FAILED(graph.As(IID_IMediaEvent, &events))) {
    std::fprintf(stderr, "bench_prop_frame_cost: the graph has no control interfaces\n");
    return run;
  }
  // The user-interface thread runs its event loop while the streaming threads encode; it looks
  // for the end every 20 ms in every mode.
  QEventLoop loop;
  QTimer poll;
  LONG code = 0;
  QObject::connect(&poll, &QTimer::timeout, [&] {
    LONG c = 0;
    if (events->WaitForCompletion(0, &c) == S_OK) {
      code = c;
      loop.quit();
    }
  });
  const double t0 = Now();
  if (FAILED(control->Run())) return run;
  // The encoder's start on this thread is the same in every mode; what counts is the time after.
  const double cpu0 = ThreadCpu();
  poll.start(20);
  loop.exec();
  const double t1 = Now(), cpu1 = ThreadCpu();
  control->Stop();
  frame.reset();
  run.wall = t1 - t0;
  run.fps = double(frames.size()) / run.wall;
  run.ui_cpu = cpu1 - cpu0;
  run.ok = code == EC_COMPLETE;
  return run;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// Every registered filter with pages, its frame open and every page shown; the memory they add.
void FramesOfEveryFilter() {
  std::set<std::u16string> seen;
  std::vector<std::unique_ptr<qtpages::PropertyFrame>> frames;
  std::vector<ComPtr<IUnknown>> filters;
  QApplication::processEvents();
  const double before = RssMb();
  int pages = 0;
  for (const FilterRecord& r : ReadFilterRecords(nullptr)) {
    WCHAR text[40];
    StringFromGUID2(r.clsid, text, 40);
    if (!seen.insert(text).second) continue;
    ComPtr<IUnknown> f;
    if (FAILED(CoCreateInstance(r.clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, f.put_void())) || !f)
      continue;
    const std::vector<CLSID> ids = Pages(f.get());
    if (ids.empty()) continue;
    auto frame = std::make_unique<qtpages::PropertyFrame>(QString::fromStdU16String(r.name),
                                                          std::vector<IUnknown*>{f.get()}, ids);
    frame->show();
    for (int i = 0; i < frame->PageCount(); ++i) {
      frame->Tabs()->setCurrentIndex(i);
      QApplication::processEvents();
    }
    pages += frame->PageCount();
    std::printf("  %-40s %d pages\n", win32::utf16_to_utf8(r.name).c_str(), frame->PageCount());
    frames.push_back(std::move(frame));
    filters.push_back(std::move(f));
  }
  QApplication::processEvents();
  const double after = RssMb();
  std::printf("frames of %zu filters, %d pages, all open: RSS +%.1f MB (%.1f MB in all)\n", frames.size(),
              pages, after - before, after);
  frames.clear();
  QApplication::processEvents();
}

}  // namespace

int main(int argc, char** argv) {
  const int count = argc > 1 ? std::max(10, std::atoi(argv[1])) : 100;
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
  QApplication app(argc, argv);
  qtpages::SetShowMessageBoxes(false);
  if (FAILED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED))) {
    std::fprintf(stderr, "bench_prop_frame_cost: the component layer did not start\n");
    return 1;
  }
  const std::vector<RawFrame> frames = Frames(count);
  const char* names[] = {"no frame", "main page", "advanced page"};
  std::vector<double> fps[3], cpu[3], wall[3];
  for (int r = 0; r < rounds; ++r) {
    for (int mode = 0; mode < 3; ++mode) {
      const Run run = Encode(frames, mode - 1);
      if (!run.ok) {
        std::fprintf(stderr, "bench_prop_frame_cost: the encode (%s) did not complete\n", names[mode]);
        return 1;
      }
      fps[mode].push_back(run.fps);
      cpu[mode].push_back(run.ui_cpu);
      wall[mode].push_back(run.wall);
    }
  }
  std::printf("%d frames of %dx%d I420 through the AVC encoder filter, median of %d rounds\n", count, kWidth,
              kHeight, rounds);
  std::printf("%-14s %8s %8s %12s %10s\n", "", "fps", "ratio", "UI CPU (s)", "UI CPU %");
  const double base = Median(fps[0]);
  for (int mode = 0; mode < 3; ++mode) {
    const double f = Median(fps[mode]), c = Median(cpu[mode]), w = Median(wall[mode]);
    std::printf("%-14s %8.2f %8.3f %12.3f %9.1f%%\n", names[mode], f, f / base, c, 100.0 * c / w);
  }
  FramesOfEveryFilter();
  CoUninitialize();
  return 0;
}
