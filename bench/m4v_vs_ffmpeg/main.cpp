// m4v_vs_ffmpeg: encoding speed and quality of the MPEG-4 engine (through m4v_encode) against
// ffmpeg's own MPEG-4 encoder on the same raw input at the same bit rate, measured in one run.
//   m4v_vs_ffmpeg [WxH] [FRAMES] [KBITS]
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "cli/files.h"
#include "cli/numbers.h"
#include "cli/options.h"
#include "cli/report.h"

namespace {

// Seconds the command took, or -1 (with the command named) when it failed.
double run_timed(const std::string& cmd) {
  const auto t0 = std::chrono::steady_clock::now();
  if (std::system(cmd.c_str()) != 0) {
    cli::error("failed: %s", cmd.c_str());
    return -1;
  }
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

std::vector<unsigned char> slurp(const std::string& p) {
  std::ifstream f(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

double psnr(const std::string& a, const std::string& b) {
  const auto x = slurp(a), y = slurp(b);
  const size_t n = std::min(x.size(), y.size());
  double s = 0;
  for (size_t i = 0; i < n; ++i) s += (x[i] - y[i]) * (x[i] - y[i]);
  return s > 0 ? 10 * std::log10(255.0 * 255.0 * n / s) : 99;
}

long file_size(const std::string& p) { return static_cast<long>(slurp(p).size()); }

}  // namespace

int main(int argc, char** argv) {
  cli::set_program_name(argv[0]);
  std::vector<std::string> operands;
  cli::Options opts(
      "m4v_vs_ffmpeg", "[WxH] [FRAMES] [KBITS]",
      "Encodes the same generated clip with the MPEG-4 engine (m4v_encode) and with ffmpeg's\n"
      "mpeg4 encoder at the same bit rate; prints frames per second, bit rate and PSNR of each\n"
      "and the speed ratio. Defaults: 720x576, 100 frames, 2000 kbit/s. The clips live in a\n"
      "temporary folder, removed at the end.");
  opts.operands("[WxH] [FRAMES] [KBITS]", &operands, 0, 3,
                "picture size (even, 16 to 4096), frame count (1 to 100000), kbit/s (1 to 1000000)");
  if (int status = opts.parse(argc, argv); status != cli::Options::kGo) return status;
  const std::string size = operands.size() > 0 ? operands[0] : "720x576";
  int64_t w = 0, h = 0, frames = 100, kbits = 2000;
  std::string why;
  const size_t x = size.find('x');
  if (x == std::string::npos || !cli::parse_integer(size.substr(0, x), 16, 4096, &w, &why) ||
      !cli::parse_integer(size.substr(x + 1), 16, 4096, &h, &why) || (w | h) & 1)
    return opts.usage_error("size \"%s\" is not WxH with even W and H from 16 to 4096", size.c_str());
  if (operands.size() > 1 && !cli::parse_integer(operands[1], 1, 100000, &frames, &why))
    return opts.usage_error("FRAMES: %s", why.c_str());
  if (operands.size() > 2 && !cli::parse_integer(operands[2], 1, 1000000, &kbits, &why))
    return opts.usage_error("KBITS: %s", why.c_str());
  cli::TempDir work("m4v_vs_ffmpeg");
  if (!work.ok()) return cli::kExitOutput;
  const std::string dir = "'" + work.path();
  const std::string tool = std::string(SUITE_TOOL_DIR) + "/m4v_encode";
  if (run_timed("ffmpeg -nostdin -v error -f lavfi -i testsrc2=size=" + size + ":rate=25 -frames:v " +
                std::to_string(frames) + " -pix_fmt yuv420p -y " + dir + "/in.yuv'") < 0)
    return cli::kExitFailed;
  const std::string rate = std::to_string(kbits * 1000);
  const double t_ours = run_timed(tool + " -i " + dir + "/in.yuv' -w " + std::to_string(w) + " -h " +
                                  std::to_string(h) + " -r 25/1 -t 13 -o " + dir +
                                  "/ours.m4v' rc_mode=1 no_level_bitrate_limit=1 target_bitrate=" + rate +
                                  " b_vop_count=0 2>/dev/null");
  if (t_ours < 0) return cli::kExitFailed;
  const double t_peer =
      run_timed("ffmpeg -nostdin -v error -threads 1 -f rawvideo -pix_fmt yuv420p -s " + size + " -r 25 -i " +
                dir + "/in.yuv' -c:v mpeg4 -b:v " + rate + " -y " + dir + "/peer.m4v'");
  if (t_peer < 0 ||
      run_timed("ffmpeg -nostdin -v error -i " + dir + "/ours.m4v' -f rawvideo -pix_fmt yuv420p -y " + dir +
                "/ours.yuv'") < 0 ||
      run_timed("ffmpeg -nostdin -v error -i " + dir + "/peer.m4v' -f rawvideo -pix_fmt yuv420p -y " + dir +
                "/peer.yuv'") < 0)
    return cli::kExitFailed;
  const std::string d = work.path();
  const double secs = double(frames) / 25.0;
  std::printf("%s, %lld pictures, %lld kbit/s target\n", size.c_str(), static_cast<long long>(frames),
              static_cast<long long>(kbits));
  std::printf("%-16s %8s %10s %8s\n", "encoder", "fps", "kbit/s", "PSNR");
  std::printf("%-16s %8.1f %10.1f %8.2f\n", "mpeg4_encoder", double(frames) / t_ours,
              file_size(d + "/ours.m4v") * 8 / secs / 1000, psnr(d + "/in.yuv", d + "/ours.yuv"));
  std::printf("%-16s %8.1f %10.1f %8.2f\n", "ffmpeg mpeg4", double(frames) / t_peer,
              file_size(d + "/peer.m4v") * 8 / secs / 1000, psnr(d + "/in.yuv", d + "/peer.yuv"));
  std::printf("speed ratio (ours / ffmpeg): %.2f\n", t_peer / t_ours);
  return cli::finish_stdout(cli::kExitOk);
}
