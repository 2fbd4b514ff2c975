// bench_mp4_remux [FILE] [RUNS]: remuxes FILE (H.264 + AAC) through a graph of file source, the
// outside demultiplexer, the MP4 multiplexer and the file writer (no clock), and with
// `ffmpeg -i FILE -c copy OUT.mp4`; each run in a child process, best of RUNS for time, the largest
// peak resident size for memory; prints both and their ratios. Without FILE a 720p H.264/AAC file
// of 120 seconds at 12 Mbit/s is made with ffmpeg in a temporary folder, removed at the end.
#include <mp4_mux_filter/ids.h>
#include <dlfcn.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <dshow/comptr.h>
#include <dshow/streams.h>
#include <ffmpeg_filters/ids.h>
#include <win32/strings.h>

#include "cli/files.h"
#include "cli/numbers.h"
#include "cli/options.h"
#include "cli/report.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

bool Register(const std::string& path) {
  void* h = dlopen(path.c_str(), RTLD_NOW);
  if (!h) {
    std::fprintf(stderr, "cannot load %s: %s\n", path.c_str(), dlerror());
    return false;
  }
  auto fn = reinterpret_cast<HRESULT (*)()>(dlsym(h, "DllRegisterServer"));
  return fn && SUCCEEDED(fn());
}

IPin* PinAt(IBaseFilter* f, PIN_DIRECTION want, int skip) {
  ComPtr<IEnumPins> e;
  if (FAILED(f->EnumPins(e.put()))) return nullptr;
  ComPtr<IPin> p;
  while (e->Next(1, p.put(), nullptr) == S_OK) {
    PIN_DIRECTION d;
    p->QueryDirection(&d);
    if (d == want && skip-- == 0) return p.detach();
  }
  return nullptr;
}

// The graph run of the child process; exit status 0 on success.
int GraphRemux(const std::string& in, const std::string& out) {
  if (FAILED(CoInitializeEx(nullptr, COINIT_MULTITHREADED))) {
    cli::error("the component layer did not start");
    return 1;
  }
  if (!Register(std::string(SUITE_MODULE_DIR) + "/dshow_runtime.so") ||
      !Register(std::string(SUITE_MODULE_DIR) + "/ffmpeg_filters.so") ||
      !Register(std::string(SUITE_MODULE_DIR) + "/mp4_mux_filter.so"))
    return 2;
  ComPtr<IGraphBuilder> graph;
  if (FAILED(CoCreateInstance(CLSID_FilterGraph, nullptr, CLSCTX_INPROC_SERVER, IID_IGraphBuilder,
                              graph.put_void())))
    return 3;
  ComPtr<IBaseFilter> source, demux, mux, writer;
  if (FAILED(graph->AddSourceFilter(win32::utf8_to_utf16(in).c_str(), u"source", source.put()))) return 4;
  if (FAILED(CoCreateInstance(CLSID_OutsideDemultiplexer, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter,
                              demux.put_void())) ||
      FAILED(
          CoCreateInstance(CLSID_MP4Muxer, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter, mux.put_void())) ||
      FAILED(CoCreateInstance(CLSID_FileWriter, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter,
                              writer.put_void())))
    return 5;
  ComPtr<IFileSinkFilter> sink;
  if (FAILED(writer.As(IID_IFileSinkFilter, &sink))) return 5;
  sink->SetFileName(win32::utf8_to_utf16(out).c_str(), nullptr);
  graph->AddFilter(demux.get(), u"demux");
  graph->AddFilter(mux.get(), nullptr);
  graph->AddFilter(writer.get(), u"writer");
  auto connect = [&](IBaseFilter* a, int ia, IBaseFilter* b, const char16_t* name) {
    auto out_pin = ComPtr<IPin>::Attach(PinAt(a, PINDIR_OUTPUT, ia));
    IPin* in_pin = nullptr;
    if (name)
      b->FindPin(name, &in_pin);
    else
      in_pin = PinAt(b, PINDIR_INPUT, 0);
    auto held = ComPtr<IPin>::Attach(in_pin);
    return out_pin && in_pin && SUCCEEDED(graph->ConnectDirect(out_pin.get(), in_pin, nullptr));
  };
  if (!connect(source.get(), 0, demux.get(), nullptr) || !connect(demux.get(), 0, mux.get(), u"Input 0") ||
      !connect(demux.get(), 1, mux.get(), u"Input 1") || !connect(mux.get(), 0, writer.get(), nullptr))
    return 6;
  ComPtr<IMediaControl> control;
  ComPtr<IMediaEvent> events;
  ComPtr<IMediaFilter> filter;
  if (FAILED(graph.As(IID_IMediaControl, &control)) || FAILED(graph.As(IID_IMediaEvent, &events)) ||
      FAILED(graph.As(IID_IMediaFilter, &filter)))
    return 7;
  filter->SetSyncSource(nullptr);
  if (FAILED(control->Run())) return 7;
  LONG code = 0;
  if (events->WaitForCompletion(INFINITE, &code) != S_OK || code != EC_COMPLETE) return 8;
  control->Stop();
  return 0;
}

struct Measure {
  double seconds = -1;
  long peak_kib = 0;
};

// Runs argv in a child; wall time and peak resident size.
Measure Child(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  auto t0 = std::chrono::steady_clock::now();
  pid_t pid = fork();
  if (pid == 0) {
    execvp(argv[0], argv.data());
    _exit(127);
  }
  int status = 0;
  struct rusage ru {};
  wait4(pid, &status, 0, &ru);
  Measure m;
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
    m.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    m.peak_kib = ru.ru_maxrss;
  } else {
    std::fprintf(stderr, "%s failed (status %d)\n", args[0].c_str(), status);
  }
  return m;
}

std::string Packets(const std::string& file) {
  std::string cmd = "ffprobe -v error -show_entries packet=stream_index,size,flags -of csv=p=0 '" + file +
                    "' | sort -s -t, -k1,1 | md5sum";
  FILE* p = popen(cmd.c_str(), "r");
  char buf[64] = {};
  if (p) {
    if (!fgets(buf, sizeof(buf), p)) buf[0] = 0;
    pclose(p);
  }
  return buf;
}

}  // namespace

int main(int argc, char** argv) {
  cli::set_program_name(argv[0]);
  std::vector<std::string> operands, graph_run;
  cli::Options opts(
      "bench_mp4_remux", "[FILE] [RUNS]",
      "Remuxes FILE (H.264 + AAC) through the MP4 multiplexer graph and with ffmpeg -c copy,\n"
      "each run in a child process; prints the best time and the largest peak memory of each\n"
      "and their ratios. Without FILE (or with an empty one) a 720p file of 120 s is made. Work\n"
      "files live in a temporary folder, removed at the end.");
  opts.operands("[FILE] [RUNS]", &operands, 0, 2,
                "the file to remux; the number of runs, 1 to 100 (default 3)");
  opts.custom(
      "--graph", "IN,OUT",
      [&graph_run](std::string_view v, std::string* why) {
        const size_t comma = v.find(',');
        if (comma == std::string_view::npos || comma == 0 || comma + 1 == v.size()) {
          *why = cli::quoted(v);
          why->append(" is not IN,OUT");
          return false;
        }
        graph_run = {std::string(v.substr(0, comma)), std::string(v.substr(comma + 1))};
        return true;
      },
      "the graph run of one child process (used by the benchmark itself)");
  if (int status = opts.parse(argc, argv); status != cli::Options::kGo) return status;
  if (!graph_run.empty()) return GraphRemux(graph_run[0], graph_run[1]);
  int64_t runs = 3;
  std::string why;
  if (operands.size() > 1 && !cli::parse_integer(operands[1], 1, 100, &runs, &why))
    return opts.usage_error("RUNS: %s", why.c_str());
  cli::TempDir dir("mp4remux");
  if (!dir.ok()) return cli::kExitOutput;
  // The child runs register their modules in a registry of their own, inside the folder.
  setenv("SUITE_REGISTRY_DIR", dir.path().c_str(), 1);
  const bool make_input = operands.empty() || operands[0].empty();
  const std::string in = make_input ? dir.path() + "/in.mp4" : operands[0];
  if (!make_input) {
    cli::InputFile probe;
    if (!probe.open(in)) return cli::kExitInput;
  }
  if (make_input) {
    std::string make =
        "ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=1280x720:rate=25 -f lavfi -i "
        "sine=r=48000 -t 120 -c:v libx264 -preset ultrafast -b:v 12M -g 50 -bf 2 -c:a aac -b:a 192k '" +
        in + "'";
    std::printf("making %s ...\n", in.c_str());
    if (std::system(make.c_str()) != 0) {
      cli::error("ffmpeg could not make the test file");
      return cli::kExitFailed;
    }
  }
  const std::string out_graph = dir.path() + "/graph.mp4", out_ffmpeg = dir.path() + "/ffmpeg.mp4";
  Measure graph, ffmpeg;
  for (int i = 0; i < runs; ++i) {
    Measure g = Child({"/proc/self/exe", "--graph", in + "," + out_graph});
    Measure f =
        Child({"ffmpeg", "-nostdin", "-v", "error", "-y", "-i", in, "-map", "0", "-c", "copy", out_ffmpeg});
    if (g.seconds < 0 || f.seconds < 0) return cli::kExitFailed;
    if (graph.seconds < 0 || g.seconds < graph.seconds) graph.seconds = g.seconds;
    if (ffmpeg.seconds < 0 || f.seconds < ffmpeg.seconds) ffmpeg.seconds = f.seconds;
    graph.peak_kib = std::max(graph.peak_kib, g.peak_kib);
    ffmpeg.peak_kib = std::max(ffmpeg.peak_kib, f.peak_kib);
  }
  std::printf("input: %s\n", in.c_str());
  std::printf("same packets per stream (sizes, flags, order): %s\n",
              Packets(in) == Packets(out_graph) ? "yes" : "NO");
  std::printf("graph : %.3f s, peak %ld KiB\n", graph.seconds, graph.peak_kib);
  std::printf("ffmpeg: %.3f s, peak %ld KiB\n", ffmpeg.seconds, ffmpeg.peak_kib);
  std::printf("time ratio graph/ffmpeg: %.2f\n", graph.seconds / ffmpeg.seconds);
  std::printf("peak memory ratio graph/ffmpeg: %.2f\n",
              static_cast<double>(graph.peak_kib) / ffmpeg.peak_kib);
  return cli::finish_stdout(cli::kExitOk);
}
