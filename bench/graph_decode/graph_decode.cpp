// bench_graph_decode [FILE] [RUNS]: decodes FILE through a graph built by RenderFile (reader,
// demultiplexer, decoders, default renderers, no clock) and with `ffmpeg -i FILE -f null -`,
// best of RUNS each, and prints the times and their ratio. Without FILE a 720p H.264/AAC test
// file of 20 seconds is made with ffmpeg in a temporary folder, removed at the end.
#include <dlfcn.h>
#include <stdlib.h>
#include <unistd.h>

#include <dshow/comptr.h>
#include <dshow/streams.h>
#include <win32/strings.h>

#include "cli/files.h"
#include "cli/numbers.h"
#include "cli/options.h"
#include "cli/report.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

namespace {

// Races two decoders over the same file, one as a filter graph inside this process and one as a
// child ffmpeg process, and keeps the shortest time of each. The graph's filters come from two
// modules that are loaded and registered at start-up, so the registry folder must be set before
// registration, and registration must precede the first graph. Both timing functions return
// seconds, or a negative value on failure, and one failure ends the benchmark.
bool Register(const std::string& path) {
  void* h = dlopen(path.c_str(), RTLD_NOW);
  if (!h) {
    std::fprintf(stderr, "cannot load %s: %s\n", path.c_str(), dlerror());
    return false;
  }
  // The handle is never closed, so the module stays loaded for the life of the process. A module
  // without this entry point counts as a failure.
  auto fn = reinterpret_cast<HRESULT (*)()>(dlsym(h, "DllRegisterServer"));
  return fn && SUCCEEDED(fn());
}

double Seconds(std::chrono::steady_clock::time_point a) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - a).count();
}

// One decode through the graph; negative on failure.
double GraphRun(const std::string& file) {
  ComPtr<IGraphBuilder> graph;
  if (FAILED(CoCreateInstance(CLSID_FilterGraph, nullptr, CLSCTX_INPROC_SERVER, IID_IGraphBuilder,
                              graph.put_void())))
    return -1;
  ComPtr<IMediaControl> control;
  ComPtr<IMediaEvent> events;
  ComPtr<IMediaFilter> filter;
  if (FAILED(graph.As(IID_IMediaControl, &control)) || FAILED(graph.As(IID_IMediaEvent, &events)) ||
      FAILED(graph.As(IID_IMediaFilter, &filter)))
    return -1;
  // The clock covers building the graph as well as decoding, much as the ffmpeg time includes
  // process start and opening the file. Only creating the empty graph and querying its interfaces
  // is left out.
  auto t0 = std::chrono::steady_clock::now();
  HRESULT hr = graph->RenderFile(win32::utf8_to_utf16(file).c_str(), nullptr);
  if (FAILED(hr)) {
    std::fprintf(stderr, "RenderFile failed: 0x%08X\n", static_cast<unsigned>(hr));
    return -1;
  }
  // Without a clock the renderers don't hold samples until their presentation time, so the graph
  // runs as fast as it can decode. This has to be done before Run.
  filter->SetSyncSource(nullptr);
  if (FAILED(control->Run())) return -1;
  LONG code = 0;
  // Run returns before the decode is over; this blocks until the graph ends. An abort by error or
  // by the user also ends the wait, so the code must be EC_COMPLETE for the time to count.
  if (events->WaitForCompletion(INFINITE, &code) != S_OK || code != EC_COMPLETE) return -1;
  // Taken before Stop, so stopping the graph is not part of the result.
  double t = Seconds(t0);
  control->Stop();
  return t;
}

double FfmpegRun(const std::string& file) {
  // The null muxer discards the decoded frames, so no output file is written. The quotes keep a
  // path with spaces as one argument.
  std::string cmd = "ffmpeg -nostdin -v error -i '" + file + "' -f null - ";
  auto t0 = std::chrono::steady_clock::now();
  if (system(cmd.c_str()) != 0) return -1;
  return Seconds(t0);
}

}  // namespace

int main(int argc, char** argv) {
  cli::set_program_name(argv[0]);
  std::vector<std::string> operands;
  cli::Options opts(
      "bench_graph_decode", "[FILE] [RUNS]",
      "Decodes FILE through a graph built by RenderFile (no clock) and with ffmpeg, best of RUNS\n"
      "(default 3) each, and prints the times and their ratio. Without FILE (or with an empty\n"
      "one) a 720p H.264/AAC file of 20 seconds is made in a temporary folder.");
  opts.operands("[FILE] [RUNS]", &operands, 0, 2, "the file to decode; the number of runs, 1 to 100");
  if (int status = opts.parse(argc, argv); status != cli::Options::kGo) return status;
  std::string file = operands.empty() ? "" : operands[0];
  int64_t runs = 3;
  std::string why;
  if (operands.size() > 1 && !cli::parse_integer(operands[1], 1, 100, &runs, &why))
    return opts.usage_error("RUNS: %s", why.c_str());
  if (!file.empty()) {
    // An unreadable file is reported here, before the temporary folder is made or any module is
    // loaded.
    cli::InputFile probe;
    if (!probe.open(file)) return cli::kExitInput;
  }
  // The registry and the generated file live in a folder removed at the end, on failure and on
  // interruption.
  cli::TempDir dir("graph_decode");
  if (!dir.ok()) return cli::kExitOutput;
  setenv("SUITE_REGISTRY_DIR", dir.path().c_str(), 1);
  if (file.empty()) {
    file = dir.path() + "/bench.mp4";
    std::string make =
        "ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=1280x720:rate=30 -f lavfi -i "
        "sine=frequency=440:sample_rate=48000 -t 20 -pix_fmt yuv420p -c:v libx264 -preset veryfast "
        "-b:v 4M -c:a aac -b:a 128k '" +
        file + "'";
    std::printf("making %s\n", file.c_str());
    if (system(make.c_str()) != 0) {
      cli::error("ffmpeg could not make the test file");
      return cli::kExitFailed;
    }
  }
  if (FAILED(CoInitializeEx(nullptr, COINIT_MULTITHREADED))) {
    cli::error("the component layer did not start");
    return 1;
  }
  if (!Register(std::string(SUITE_MODULE_DIR) + "/dshow_runtime.so") ||
      !Register(std::string(SUITE_MODULE_DIR) + "/ffmpeg_filters.so"))
    return cli::kExitFailed;
  // Larger than any real time, so the first run replaces both; RUNS is at least 1, so neither is
  // printed as it stands.
  double best_graph = 1e30, best_ffmpeg = 1e30;
  for (int i = 0; i < runs; ++i) {
    // The two decoders alternate within each round, so a slow spell on the machine tends to touch
    // both rather than one.
    double f = FfmpegRun(file);
    double g = GraphRun(file);
    // Both have already run by now; if both failed, the message names ffmpeg.
    if (f < 0 || g < 0) {
      cli::error("decoding '%s' failed (%s)", file.c_str(), f < 0 ? "ffmpeg" : "graph");
      return cli::kExitFailed;
    }
    best_ffmpeg = std::min(best_ffmpeg, f);
    best_graph = std::min(best_graph, g);
    std::printf("run %d: graph %.3f s, ffmpeg %.3f s\n", i + 1, g, f);
  }
  // A ratio above 1 means the graph is slower: 1.5 s against 1.2 s prints 1.250. The two best
  // times may come from different rounds.
  std::printf("best: graph %.3f s, ffmpeg %.3f s, ratio graph/ffmpeg %.3f\n", best_graph, best_ffmpeg,
              best_graph / best_ffmpeg);
  CoUninitialize();
  return cli::finish_stdout(cli::kExitOk);
}
