// avc_threads: frames per second of the AVC engine (through avc_encode) with 1, 2, 4 and 8 threads,
// its speed-up over one thread, and x264 coding the same clip with the same thread counts in the
// same run: intra pictures (CAVLC, one slice: the macroblock-row wavefront alone), then P and B
// pictures (CABAC, one slice: the wavefront and the pictures in flight), at a fixed QP; then each
// encoder with its own defaults at a target rate, with B pictures and without (a chain of P
// pictures, whose rows wait for their reference's rows). Each run is repeated, the thread counts
// taking turns, and the median taken: on a shared or virtual machine one run's wall time moves by
// a tenth or more, and a speed-up is a ratio of two of them.
//   avc_threads [--repeat N] [WxH] [FRAMES] [QP] [KBPS]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/resource.h>
#include <vector>

#include "cli/files.h"
#include "cli/numbers.h"
#include "cli/options.h"
#include "cli/report.h"

namespace {

// User and system seconds of the children waited for so far.
double children_cpu() {
  rusage u{};
  getrusage(RUSAGE_CHILDREN, &u);
  return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Seconds the command took, or -1 (with the command named) when it failed; its CPU seconds into
// `cpu` (on a loaded machine the wall time says little on its own).
double run_timed(const std::string& cmd, double* cpu = nullptr) {
  const double c0 = children_cpu();
  const auto t0 = std::chrono::steady_clock::now();
  if (std::system(cmd.c_str()) != 0) {
    cli::error("failed: %s", cmd.c_str());
    return -1;
  }
  if (cpu) *cpu = children_cpu() - c0;
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
  cli::set_program_name(argv[0]);
  std::vector<std::string> operands;
  cli::Options opts(
      "avc_threads", "[WxH] [FRAMES] [QP] [KBPS]",
      "Frames per second of the AVC engine (avc_encode) with 1, 2, 4 and 8 threads and x264 on\n"
      "the same clip with the same thread counts, intra pictures, then P and B pictures, at a\n"
      "fixed QP, then both encoders' defaults at a target rate with and without B pictures.\n"
      "Defaults: 1920x1080, 30 frames, QP 27, 4000 kbit/s. Each run is repeated (the thread\n"
      "counts interleaved) and the medians of its wall and CPU times are printed. The clip\n"
      "lives in a temporary folder, removed at the end.");
  int repeat = 3;
  opts.integer("--repeat", "N", &repeat, 1, 15, "runs of each encoder at each thread count (default 3)");
  opts.operands("[WxH] [FRAMES] [QP] [KBPS]", &operands, 0, 4,
                "picture size (16 to 4096 each), frame count (1 to 100000), QP (0 to 51), target\n"
                "rate in kbit/s (100 to 100000)");
  if (int status = opts.parse(argc, argv); status != cli::Options::kGo) return status;
  const std::string size = operands.size() > 0 ? operands[0] : "1920x1080";
  int64_t frames64 = 30, qp64 = 27;
  std::string why;
  if (operands.size() > 1 && !cli::parse_integer(operands[1], 1, 100000, &frames64, &why))
    return opts.usage_error("frame count: %s", why.c_str());
  if (operands.size() > 2 && !cli::parse_integer(operands[2], 0, 51, &qp64, &why))
    return opts.usage_error("QP: %s", why.c_str());
  int64_t kbps64 = 4000;
  if (operands.size() > 3 && !cli::parse_integer(operands[3], 100, 100000, &kbps64, &why))
    return opts.usage_error("rate: %s", why.c_str());
  const int frames = int(frames64), qp = int(qp64);
  const std::string rate = std::to_string(kbps64 * 1000), kbps = std::to_string(kbps64);
  int w = 0, h = 0;
  char rest = 0;
  if (std::sscanf(size.c_str(), "%dx%d%c", &w, &h, &rest) != 2 || w < 16 || h < 16 || w > 4096 || h > 4096)
    return opts.usage_error("size: \"%s\" is not WxH within 16..4096", size.c_str());
  cli::TempDir work("avc_threads");
  if (!work.ok()) return cli::kExitOutput;
  const std::string dir = work.path();
  const std::string tool = std::string(SUITE_TOOL_DIR) + "/avc_encode";
  if (run_timed("ffmpeg -nostdin -v error -f lavfi -i testsrc2=size=" + size +
                ":rate=25,noise=alls=6:allf=t -frames:v " + std::to_string(frames) + " -pix_fmt yuv420p -y " +
                dir + "/in.yuv") < 0)
    return cli::kExitFailed;
  // Intra pictures show the macroblock-row wavefront alone; P and B pictures at a fixed QP are
  // also coded several at once (pictures in flight).
  // At a fixed QP both encoders are held to the same tools; at a target rate each keeps its own
  // defaults (x264's medium preset), without a buffer model.
  const std::string fixed =
      "interlace_mode=0 frame_mbs_mode=0 bit_rate_mode=1 level_id=100 slice_arg=1 detach_thread=0 ";
  const std::string at_rate =
      "bit_rate_mode=2 hrd_maintain=0 bit_rate=" + rate + " max_bit_rate=" + rate + " level_id=100 ";
  const std::string q = std::to_string(qp);
  const struct {
    std::string label;
    std::string avc, x264;
    const char* type = " -t 5";  // avc_encode's video type: High, or its default
  } runs[] = {
      {"QP " + q + ", intra CAVLC, one slice",
       fixed + "entropy_coding_mode=0 idr_interval=1 reordering_delay=1 use_b_slices=0 quant_pI=" + q,
       "--tune psnr --keyint 1 --no-cabac --ipratio 1 --qp " + q},
      {"QP " + q + ", P and B pictures (2 B, 3 references), CABAC, one slice",
       fixed +
           "entropy_coding_mode=1 idr_interval=250 reordering_delay=3 use_b_slices=1 num_reference_frames=3 "
           "quant_pI=" +
           q + " quant_pP=" + q + " quant_pB=" + q,
       "--tune psnr --keyint 250 --bframes 2 --b-adapt 0 --b-pyramid none --ref 3 --ipratio 1 --pbratio 1 "
       "--qp " +
           q},
      {kbps + " kbit/s, defaults", at_rate, "--bitrate " + kbps, ""},
      {kbps + " kbit/s, defaults without B pictures", at_rate + "use_b_slices=0 reordering_delay=1",
       "--bitrate " + kbps + " --bframes 0", ""},
  };
  constexpr int kThreads[] = {1, 2, 4, 8};
  constexpr size_t kCounts = std::size(kThreads);
  for (const auto& run : runs) {
    std::printf("%s, %d frames, %s, median of %d runs\n", size.c_str(), frames, run.label.c_str(), repeat);
    std::printf(
        "threads | avc fps | avc speed-up | avc cpu s | x264 fps | x264 speed-up | x264 cpu s | avc/x264\n");
    // Wall and CPU seconds of each run, by thread count: [0] avc_encode, [1] x264.
    std::vector<double> wall[2][kCounts], cpu[2][kCounts];
    for (int r = 0; r < repeat; ++r)
      for (size_t k = 0; k < kCounts; ++k) {
        const std::string threads = std::to_string(kThreads[k]);
        double c_avc = 0, c_x264 = 0;
        const double t_avc =
            run_timed(tool + " -i " + dir + "/in.yuv -w " + std::to_string(w) + " -h " + std::to_string(h) +
                          " -r 25/1" + run.type + " -o " + dir + "/ours.264 " + run.avc +
                          " num_threads=" + threads + " > /dev/null 2>&1",
                      &c_avc);
        const double t_x264 =
            run_timed("x264 --quiet --input-res " + size + " --fps 25 --preset medium " + run.x264 +
                          " --threads " + threads + " -o " + dir + "/x264.264 " + dir + "/in.yuv 2>/dev/null",
                      &c_x264);
        if (t_avc < 0 || t_x264 < 0) return cli::kExitFailed;
        wall[0][k].push_back(t_avc);
        wall[1][k].push_back(t_x264);
        cpu[0][k].push_back(c_avc);
        cpu[1][k].push_back(c_x264);
      }
    const double avc1 = frames / median(wall[0][0]), x2641 = frames / median(wall[1][0]);
    for (size_t k = 0; k < kCounts; ++k) {
      const double fa = frames / median(wall[0][k]), fx = frames / median(wall[1][k]);
      std::printf("%7d | %7.2f | %12.2f | %9.2f | %8.2f | %13.2f | %10.2f | %8.2f\n", kThreads[k], fa,
                  fa / avc1, median(cpu[0][k]), fx, fx / x2641, median(cpu[1][k]), fa / fx);
    }
  }
  return 0;
}
