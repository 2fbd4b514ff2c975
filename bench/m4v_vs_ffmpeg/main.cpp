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

namespace {

double run_timed(const std::string& cmd) {
  const auto t0 = std::chrono::steady_clock::now();
  if (std::system(cmd.c_str()) != 0) {
    std::fprintf(stderr, "failed: %s\n", cmd.c_str());
    std::exit(1);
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
  const std::string size = argc > 1 ? argv[1] : "720x576";
  const int frames = argc > 2 ? std::atoi(argv[2]) : 100;
  const int kbits = argc > 3 ? std::atoi(argv[3]) : 2000;
  int w = 0, h = 0;
  std::sscanf(size.c_str(), "%dx%d", &w, &h);
  const std::string dir = "/tmp/m4v_vs_ffmpeg";
  const std::string tool = std::string(SUITE_TOOL_DIR) + "/m4v_encode";
  std::system(("mkdir -p " + dir).c_str());
  run_timed("ffmpeg -nostdin -v error -f lavfi -i testsrc2=size=" + size + ":rate=25 -frames:v " +
            std::to_string(frames) + " -pix_fmt yuv420p -y " + dir + "/in.yuv");
  const std::string rate = std::to_string(kbits * 1000);
  const double t_ours = run_timed(tool + " -i " + dir + "/in.yuv -w " + std::to_string(w) + " -h " +
                                  std::to_string(h) + " -r 25/1 -t 13 -o " + dir +
                                  "/ours.m4v rc_mode=1 no_level_bitrate_limit=1 target_bitrate=" + rate +
                                  " b_vop_count=0 2>/dev/null");
  const double t_peer =
      run_timed("ffmpeg -nostdin -v error -threads 1 -f rawvideo -pix_fmt yuv420p -s " + size + " -r 25 -i " +
                dir + "/in.yuv -c:v mpeg4 -b:v " + rate + " -y " + dir + "/peer.m4v");
  run_timed("ffmpeg -nostdin -v error -i " + dir + "/ours.m4v -f rawvideo -pix_fmt yuv420p -y " + dir +
            "/ours.yuv");
  run_timed("ffmpeg -nostdin -v error -i " + dir + "/peer.m4v -f rawvideo -pix_fmt yuv420p -y " + dir +
            "/peer.yuv");
  const double secs = frames / 25.0;
  std::printf("%s, %d pictures, %d kbit/s target\n", size.c_str(), frames, kbits);
  std::printf("%-16s %8s %10s %8s\n", "encoder", "fps", "kbit/s", "PSNR");
  std::printf("%-16s %8.1f %10.1f %8.2f\n", "mpeg4_encoder", frames / t_ours,
              file_size(dir + "/ours.m4v") * 8 / secs / 1000, psnr(dir + "/in.yuv", dir + "/ours.yuv"));
  std::printf("%-16s %8.1f %10.1f %8.2f\n", "ffmpeg mpeg4", frames / t_peer,
              file_size(dir + "/peer.m4v") * 8 / secs / 1000, psnr(dir + "/in.yuv", dir + "/peer.yuv"));
  std::printf("speed ratio (ours / ffmpeg): %.2f\n", t_peer / t_ours);
  return 0;
}
