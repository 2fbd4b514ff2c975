// m4v_vs_ffmpeg: the MPEG-4 engine (through m4v_encode) against ffmpeg's own mpeg4 encoder and
// against libxvid through ffmpeg, on the same raw clips, in one run. Every encoder runs on one
// thread. For each clip and B-VOP setting it prints, per encoder, frames per second at each of
// four rates, and side by side the speed ratio and the BD-rate on PSNR (negative: our engine
// needs fewer bits for the same quality).
//   m4v_vs_ffmpeg [FRAMES] [SIZES]      SIZES: comma-separated, default 1280x720,1920x1080
#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>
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

long file_size(const std::string& p) {
  std::ifstream f(p, std::ios::binary | std::ios::ate);
  return f ? static_cast<long>(f.tellg()) : 0;
}

// PSNR over all samples of the clip (luma and chroma), from the mean squared error. A decode
// may lack its last pictures (libxvid's B-VOPs in a raw stream lose the final one): the pictures
// present count when at least 98% are there; otherwise 0.
double psnr(const std::string& a, const std::string& b) {
  if (file_size(b) < file_size(a) * 0.98) return 0;
  std::ifstream fa(a, std::ios::binary), fb(b, std::ios::binary);
  std::vector<char> x(1 << 20), y(1 << 20);
  double s = 0;
  size_t n = 0;
  while (fa.read(x.data(), static_cast<std::streamsize>(x.size())) || fa.gcount() > 0) {
    fb.read(y.data(), fa.gcount());
    const auto got = static_cast<size_t>(fb.gcount());
    for (size_t i = 0; i < got; ++i) {
      const int d = static_cast<unsigned char>(x[i]) - static_cast<unsigned char>(y[i]);
      s += d * d;
    }
    n += got;
    if (got == 0) break;
  }
  return s > 0 ? 10 * std::log10(255.0 * 255.0 * static_cast<double>(n) / s) : 99;
}

// Least-squares cubic through (x, y).
std::array<double, 4> cubic_fit(const std::vector<double>& x, const std::vector<double>& y) {
  double m[4][5] = {};
  for (size_t k = 0; k < x.size(); ++k) {
    double p[4] = {1, x[k], x[k] * x[k], x[k] * x[k] * x[k]};
    for (int i = 0; i < 4; ++i) {
      for (int j = 0; j < 4; ++j) m[i][j] += p[i] * p[j];
      m[i][4] += p[i] * y[k];
    }
  }
  for (int c = 0; c < 4; ++c) {
    int piv = c;
    for (int r = c + 1; r < 4; ++r)
      if (std::fabs(m[r][c]) > std::fabs(m[piv][c])) piv = r;
    for (int j = 0; j < 5; ++j) std::swap(m[c][j], m[piv][j]);
    for (int r = 0; r < 4; ++r) {
      if (r == c || m[c][c] == 0) continue;
      const double f = m[r][c] / m[c][c];
      for (int j = c; j < 5; ++j) m[r][j] -= f * m[c][j];
    }
  }
  std::array<double, 4> a{};
  for (int i = 0; i < 4; ++i) a[static_cast<size_t>(i)] = m[i][i] != 0 ? m[i][4] / m[i][i] : 0;
  return a;
}

double integral(const std::array<double, 4>& a, double lo, double hi) {
  auto prim = [&](double t) {
    return a[0] * t + a[1] * t * t / 2 + a[2] * t * t * t / 3 + a[3] * t * t * t * t / 4;
  };
  return prim(hi) - prim(lo);
}

struct point {
  double kbps, psnr;
};

// Bjontegaard rate difference of `test` against `ref`, in percent: log-rate as a cubic of PSNR,
// averaged over the PSNR range both cover.
double bd_rate(const std::vector<point>& ref, const std::vector<point>& test) {
  std::vector<double> qr, rr, qt, rt;
  for (const auto& p : ref) qr.push_back(p.psnr), rr.push_back(std::log10(p.kbps));
  for (const auto& p : test) qt.push_back(p.psnr), rt.push_back(std::log10(p.kbps));
  double lo = qr[0], hi = qr[0], lo_t = qt[0], hi_t = qt[0];
  for (double q : qr) lo = std::min(lo, q), hi = std::max(hi, q);
  for (double q : qt) lo_t = std::min(lo_t, q), hi_t = std::max(hi_t, q);
  lo = std::max(lo, lo_t), hi = std::min(hi, hi_t);
  if (hi <= lo) return NAN;
  const double avg = (integral(cubic_fit(qt, rt), lo, hi) - integral(cubic_fit(qr, rr), lo, hi)) / (hi - lo);
  return (std::pow(10.0, avg) - 1) * 100;
}

struct clip {
  std::string name, source;
};

}  // namespace

int main(int argc, char** argv) {
  cli::set_program_name(argv[0]);
  std::vector<std::string> operands;
  cli::Options opts(
      "m4v_vs_ffmpeg", "[FRAMES] [WxH,...]",
      "Encodes natural and noisy clips with the MPEG-4 engine (m4v_encode), ffmpeg's mpeg4 and\n"
      "libxvid at four rates each, one thread per encoder; prints speed, rate and PSNR of each\n"
      "and the speed ratio and BD-rate against each peer. Defaults: 250 frames at 1280x720 and\n"
      "1920x1080. The clips live in a temporary folder, removed at the end.");
  opts.operands("[FRAMES] [WxH,...]", &operands, 0, 2, "frame count (1 to 100000), picture sizes");
  if (int status = opts.parse(argc, argv); status != cli::Options::kGo) return status;
  int64_t frames64 = 250;
  std::string why;
  if (operands.size() > 0 && !cli::parse_integer(operands[0], 1, 100000, &frames64, &why)) {
    cli::error("frame count: %s", why.c_str());
    return cli::kExitUsage;
  }
  const int frames = static_cast<int>(frames64);
  std::vector<std::string> sizes;
  {
    std::stringstream ss(operands.size() > 1 ? operands[1] : "1280x720,1920x1080");
    for (std::string s; std::getline(ss, s, ',');) sizes.push_back(s);
  }
  cli::TempDir work("m4v_vs_ffmpeg");
  if (!work.ok()) return cli::kExitOutput;
  const std::string dir = work.path();
  const std::string tool = std::string(SUITE_TOOL_DIR) + "/m4v_encode";
  std::printf("%d pictures at 25/s per clip; one thread per encoder; PSNR over all samples\n", frames);
  std::printf("%-10s %-9s %-3s | %-10s | %11s | %s\n", "clip", "size", "B", "encoder", "speed",
              "kbit/s@PSNR at each of the four rates");
  for (const std::string& size : sizes) {
    int w = 0, h = 0;
    std::sscanf(size.c_str(), "%dx%d", &w, &h);
    const int base = w * h >= 1920 * 1080 ? 2000 : 1000;  // kbit/s of the lowest rate
    const int video_type = w * h >= 1920 * 1080 ? 18 : 14;
    // Content with camera-like motion and texture (a zoom into the Mandelbrot set), and the
    // synthetic test pattern with strong temporal noise.
    const clip clips[] = {
        {"natural", "mandelbrot=size=" + size + ":rate=25"},
        {"noisy", "testsrc2=size=" + size + ":rate=25,noise=alls=24:allf=t"},
    };
    for (const clip& c : clips) {
      const std::string in = dir + "/" + c.name + ".yuv";
      run_timed("ffmpeg -nostdin -v error -f lavfi -i " + c.source + " -frames:v " + std::to_string(frames) +
                " -pix_fmt yuv420p -y " + in);
      for (int bvops : {0, 2}) {
        struct run {
          const char* name;
          std::vector<point> rd;
          double seconds = 0;
        } runs[] = {{"ours", {}}, {"mpeg4", {}}, {"libxvid", {}}};
        for (int r = 0; r < 4; ++r) {
          const int kbits = base << r;
          const std::string rate = std::to_string(kbits) + "k";
          for (auto& e : runs) {
            const std::string out = dir + "/" + e.name + ".m4v";
            std::string cmd;
            if (std::string(e.name) == "ours") {
              cmd = tool + " -i " + in + " -w " + std::to_string(w) + " -h " + std::to_string(h) +
                    " -r 25/1 -t " + std::to_string(video_type) + " -o " + out +
                    " rc_mode=1 no_level_bitrate_limit=1 max_threads=1 gop_length=50 target_bitrate=" +
                    std::to_string(kbits * 1000) + " b_vop_count=" + std::to_string(bvops) + " 2>/dev/null";
            } else {
              cmd = "ffmpeg -nostdin -v error -threads 1 -f rawvideo -pix_fmt yuv420p -s " + size +
                    " -r 25 -i " + in + " -c:v " + e.name + " -threads 1 -b:v " + rate + " -g 50 -bf " +
                    std::to_string(bvops) + " -f m4v -y " + out;
            }
            const double t = run_timed(cmd);
            e.seconds += t;
            run_timed("ffmpeg -nostdin -v error -f m4v -i " + out +
                      " -fps_mode passthrough -f rawvideo -pix_fmt yuv420p -y " + dir + "/dec.yuv");
            e.rd.push_back({file_size(out) * 8.0 * 25 / frames / 1000, psnr(in, dir + "/dec.yuv")});
          }
        }
        for (auto& e : runs) {
          std::printf("%-10s %-9s %-3d | %-10s | %7.1f fps |", c.name.c_str(), size.c_str(), bvops, e.name,
                      4 * frames / e.seconds);
          for (const auto& p : e.rd) std::printf(" %7.0f@%5.2f", p.kbps, p.psnr);
          std::printf("\n");
        }
        for (int peer = 1; peer < 3; ++peer)
          std::printf("%-10s %-9s %-3d | ours vs %-7s: speed %.2fx, BD-rate %+.1f%%\n", c.name.c_str(),
                      size.c_str(), bvops, runs[peer].name, runs[peer].seconds / runs[0].seconds,
                      bd_rate(runs[peer].rd, runs[0].rd));
        std::fflush(stdout);
      }
    }
  }
  return 0;
}
