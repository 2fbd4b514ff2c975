// Resampler throughput: the engine fed the way the filter feeds it (pieces of 2048 frames, 512-frame
// blocks) against `ffmpeg -af aresample` on the same raw audio, each measured in this run.
// Usage: bench_resampler [seconds of audio, default 120]
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <string>
#include <vector>

#include "cli/files.h"
#include "cli/numbers.h"
#include "cli/options.h"
#include "cli/report.h"
#include "resampler_engine.h"

namespace {

double now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Best of three runs: the machine may be shared. -1 when ffmpeg failed (or was interrupted).
double run_ffmpeg(const std::string& args) {
  double best = 1e9;
  for (int i = 0; i < 3; ++i) {
    const double t0 = now();
    if (std::system(("ffmpeg -v error -nostdin -y -threads 1 " + args).c_str()) != 0) {
      cli::error("ffmpeg failed: %s", args.c_str());
      return -1;
    }
    best = std::min(best, now() - t0);
  }
  return best;
}

double run_ours(const std::vector<int16_t>& in, int src, int dst, int ch, size_t* out_frames) {
  CAudioResamplerEngine e(ch, ch, src, dst, 2048, 512, 16);
  if (e.Init() != 0) return -1;
  std::vector<int16_t> block(512 * ch);
  size_t produced = 0;
  uint64_t sink = 0;
  const size_t frames = in.size() / ch;
  const double t0 = now();
  for (size_t f = 0; f < frames; f += 2048) {
    const size_t n = std::min<size_t>(2048, frames - f);
    e.PushInput(in.data() + f * ch, uint32_t(n * ch * 2));
    while (e.IsReady()) {
      uint32_t w = 0;
      e.ProduceBlock(block.data(), uint32_t(block.size() * 2), &w);
      produced += w / 2 / ch;
      sink += uint16_t(block[0]);
    }
  }
  uint32_t w = 0;
  e.Flush(block.data(), uint32_t(block.size() * 2), &w);
  produced += w / 2 / ch;
  const double t = now() - t0;
  if (sink == 1) std::puts("");
  *out_frames = produced;
  return t;
}

}  // namespace

int main(int argc, char** argv) {
  cli::set_program_name(argv[0]);
  std::vector<std::string> operands;
  cli::Options opts("bench_resampler", "[SECONDS]",
                    "The resampler engine, fed as the filter feeds it, against ffmpeg's aresample (swr and\n"
                    "soxr) on the same SECONDS (default 120) of raw audio, in a temporary folder removed at\n"
                    "the end.");
  opts.operands("[SECONDS]", &operands, 0, 1, "seconds of audio per case, 1 to 3600");
  if (int status = opts.parse(argc, argv); status != cli::Options::kGo) return status;
  int64_t seconds = 120;
  std::string why;
  if (!operands.empty() && !cli::parse_integer(operands[0], 1, 3600, &seconds, &why))
    return opts.usage_error("SECONDS: %s", why.c_str());
  cli::TempDir work("bench_resampler");
  if (!work.ok()) return cli::kExitOutput;
  const std::string dir = work.path();
  struct Case {
    int src, dst, ch;
  } cases[] = {{44100, 48000, 2}, {48000, 44100, 2}, {48000, 44100, 6}};
  // Ratios above 1: ffmpeg takes longer. "gross" compares whole ffmpeg runs (decode of raw input, process
  // start, output) with our in-memory loop; "net" takes ffmpeg's anull run off first.
  std::printf("%-16s %8s %8s %8s %8s %10s %10s %10s %10s\n", "case", "ours s", "swr s", "soxr s", "null s",
              "swr gross", "soxr gross", "swr net", "soxr net");
  for (const auto& c : cases) {
    const size_t frames = size_t(c.src) * seconds;
    std::vector<int16_t> in(frames * c.ch);
    uint32_t seed = 1;
    for (size_t i = 0; i < in.size(); ++i) {
      seed = seed * 1664525 + 1013904223;
      in[i] = int16_t(8000 * std::sin(double(i / c.ch) * 0.05) + int16_t(seed >> 16) / 8);
    }
    const std::string raw = dir + "/in.raw";
    cli::OutputFile f;
    if (!f.open(raw) || !f.write(in.data(), in.size() * 2) || !f.commit()) return cli::kExitOutput;
    size_t out_frames = 0;
    double ours = 1e9;
    for (int i = 0; i < 3; ++i) ours = std::min(ours, run_ours(in, c.src, c.dst, c.ch, &out_frames));
    const std::string input =
        "-f s16le -ar " + std::to_string(c.src) + " -ac " + std::to_string(c.ch) + " -i '" + raw + "'";
    const std::string out = " -f s16le /dev/null";
    const double null_t = run_ffmpeg(input + " -af anull" + out);
    const double swr = run_ffmpeg(input + " -af aresample=" + std::to_string(c.dst) + out);
    const double soxr =
        run_ffmpeg(input + " -af aresample=" + std::to_string(c.dst) + ":resampler=soxr" + out);
    if (null_t < 0 || swr < 0 || soxr < 0) return cli::kExitFailed;
    // ffmpeg's own reading and writing (the anull run) is taken off its resampling runs.
    const double swr_net = swr - null_t, soxr_net = soxr - null_t;
    char name[32];
    std::snprintf(name, sizeof(name), "%d->%d x%d", c.src, c.dst, c.ch);
    std::printf("%-16s %8.3f %8.3f %8.3f %8.3f %10.2f %10.2f %10.2f %10.2f  (%zu frames out)\n", name, ours,
                swr, soxr, null_t, swr / ours, soxr / ours, swr_net / ours, soxr_net / ours, out_frames);
  }
  return cli::finish_stdout(cli::kExitOk);
}
