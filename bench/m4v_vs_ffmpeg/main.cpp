// m4v_vs_ffmpeg: the MPEG-4 engine (through m4v_encode) against ffmpeg's own mpeg4 encoder and
// against libxvid through ffmpeg, on the same raw clips, in one run, with the same thread count
// each (one by default). For each clip and B-VOP setting it prints, per encoder, frames per
// second, rate, PSNR and SSIM at each of four rates and the mean rate error, and side by side the
// speed ratio and the BD-rate on PSNR and on SSIM (negative: our engine needs fewer bits for the
// same quality).
//   m4v_vs_ffmpeg [--clips natural,photo,noisy] [--bvops 0,2] [--threads N] [--quant h263|mpeg]
//                 [FRAMES] [SIZES]
#include <algorithm>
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

// SSIM over all planes of the decode against the source (ffmpeg's ssim filter, the pictures both
// have), in dB: -10 log10(1 - SSIM); 0 when it cannot be measured.
double ssim_db(const std::string& src, const std::string& dec, const std::string& size) {
  if (file_size(dec) < file_size(src) * 0.98) return 0;
  const std::string raw = " -f rawvideo -pix_fmt yuv420p -s " + size + " -i ";
  const std::string cmd = "ffmpeg -nostdin -hide_banner" + raw + dec + raw + src +
                          " -lavfi \"[0][1]ssim=shortest=1\" -f null - 2>&1";
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return 0;
  char line[1024];
  double all = -1;
  while (std::fgets(line, sizeof line, p))
    if (const char* at = std::strstr(line, "All:")) all = std::atof(at + 4);
  pclose(p);
  return all > 0 && all < 1 ? -10 * std::log10(1 - all) : all >= 1 ? 99 : 0;
}

struct point {
  double kbps, psnr;
};

// Bjontegaard rate difference of `test` against `ref`, in percent: log-rate as a cubic of PSNR,
// averaged over the PSNR range both cover. The PSNR values are taken about the middle of that
// range: raw values near 25 dB a few tenths apart (a noisy clip) make the fit's normal equations
// too ill-conditioned for doubles, and the result hundreds of percent off.
double bd_rate(const std::vector<point>& ref, const std::vector<point>& test) {
  std::vector<double> qr, rr, qt, rt;
  for (const auto& p : ref) qr.push_back(p.psnr), rr.push_back(std::log10(p.kbps));
  for (const auto& p : test) qt.push_back(p.psnr), rt.push_back(std::log10(p.kbps));
  double lo = qr[0], hi = qr[0], lo_t = qt[0], hi_t = qt[0];
  for (double q : qr) lo = std::min(lo, q), hi = std::max(hi, q);
  for (double q : qt) lo_t = std::min(lo_t, q), hi_t = std::max(hi_t, q);
  lo = std::max(lo, lo_t), hi = std::min(hi, hi_t);
  if (hi <= lo) return NAN;
  const double mid = (lo + hi) / 2;
  for (double& q : qr) q -= mid;
  for (double& q : qt) q -= mid;
  lo -= mid, hi -= mid;
  const double avg = (integral(cubic_fit(qt, rt), lo, hi) - integral(cubic_fit(qr, rr), lo, hi)) / (hi - lo);
  return (std::pow(10.0, avg) - 1) * 100;
}

struct clip {
  std::string name, source;
};

// A natural-looking still for the photograph clip: clouds at three scales over a fractal with
// smooth areas below the sky line, blurred and contrasted like a photograph (made by ffmpeg).
bool make_still(const std::string& path) {
  const char* kStill = "2880x1620";
  auto clouds = [&](const char* size, int strength, int seed) {
    return std::string(" -f lavfi -i color=gray:s=") + size + ",noise=alls=" + std::to_string(strength) +
           ":all_seed=" + std::to_string(seed) + ",scale=" + kStill + ":flags=bicubic,format=yuv444p";
  };
  const std::string cmd =
      "ffmpeg -nostdin -v error" + clouds("36x20", 100, 11) + clouds("144x81", 100, 12) +
      clouds("720x405", 80, 13) + " -f lavfi -i mandelbrot=size=" + kStill +
      ":rate=1:start_scale=1.5:end_scale=1.5:inner=mincol,format=yuv444p -filter_complex "
      "\"[0][1]blend=all_expr='A*0.6+B*0.4'[a];[a][2]blend=all_expr='A*0.75+B*0.25'[b];"
      "[b][3]blend=all_expr='if(lt(Y,H*0.45),A,A*0.35+B*0.65)',noise=alls=5,gblur=sigma=0.7,"
      "eq=contrast=1.3:gamma=0.85\" -frames:v 1 -y " +
      path;
  return run_timed(cmd) >= 0;
}

// The still panned across and down, the second half zooming in while it pans.
std::string photo_filter(int w, int h, int frames) {
  const int half = std::max(1, frames / 2);
  const std::string zoom = "if(lt(on," + std::to_string(half) + "),1.3,1.3+0.4*(on-" + std::to_string(half) +
                           ")/" + std::to_string(half) + ")";
  return "zoompan=z='" + zoom + "':x='(iw-iw/zoom)*on/" + std::to_string(frames) +
         "':y='(ih-ih/zoom)*(0.3+0.4*on/" + std::to_string(frames) + ")':d=1:s=" + std::to_string(w) + "x" +
         std::to_string(h) + ":fps=25";
}

std::vector<std::string> split(const std::string& list) {
  std::vector<std::string> out;
  std::stringstream ss(list);
  for (std::string s; std::getline(ss, s, ',');)
    if (!s.empty()) out.push_back(s);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  cli::set_program_name(argv[0]);
  std::vector<std::string> operands;
  std::string clip_list = "natural,photo,noisy", bvop_list = "0,2", quant = "h263";
  int threads = 1;
  cli::Options opts(
      "m4v_vs_ffmpeg", "[FRAMES] [WxH,...]",
      "Encodes natural, photograph and noisy clips with the MPEG-4 engine (m4v_encode), ffmpeg's\n"
      "mpeg4 and libxvid at four rates each; prints speed, rate and PSNR of each and the speed\n"
      "ratio, BD-rate and mean rate error against each peer. Defaults: 250 frames at 1280x720\n"
      "and 1920x1080, one thread per encoder. The clips live in a temporary folder, removed at the\n"
      "end.");
  opts.operands("[FRAMES] [WxH,...]", &operands, 0, 2, "frame count (1 to 100000), picture sizes");
  opts.text("--clips", "LIST", &clip_list, "clips to code: natural, photo, noisy (default all)");
  opts.text("--bvops", "LIST", &bvop_list, "B-VOP counts, each coded by every encoder (default 0,2)");
  opts.integer("--threads", "N", &threads, 0, 64, "threads per encoder, 0 all the encoder takes (default 1)");
  opts.text("--quant", "TYPE", &quant, "quantisation of every encoder: h263 or mpeg (default h263)");
  if (int status = opts.parse(argc, argv); status != cli::Options::kGo) return status;
  if (quant != "h263" && quant != "mpeg") {
    cli::error("unknown quantisation '%s' (h263 or mpeg)", quant.c_str());
    return cli::kExitUsage;
  }
  const bool mpeg_quant = quant == "mpeg";
  int64_t frames64 = 250;
  std::string why;
  if (operands.size() > 0 && !cli::parse_integer(operands[0], 1, 100000, &frames64, &why)) {
    cli::error("frame count: %s", why.c_str());
    return cli::kExitUsage;
  }
  const int frames = static_cast<int>(frames64);
  const std::vector<std::string> sizes = split(operands.size() > 1 ? operands[1] : "1280x720,1920x1080");
  const std::vector<std::string> wanted = split(clip_list);
  std::vector<int> bvop_counts;
  for (const std::string& b : split(bvop_list)) {
    int64_t n = 0;
    if (!cli::parse_integer(b, 0, 3, &n, &why)) {
      cli::error("B-VOP count: %s", why.c_str());
      return cli::kExitUsage;
    }
    bvop_counts.push_back(static_cast<int>(n));
  }
  for (const std::string& c : wanted)
    if (c != "natural" && c != "photo" && c != "noisy") {
      cli::error("unknown clip '%s' (natural, photo or noisy)", c.c_str());
      return cli::kExitUsage;
    }
  cli::TempDir work("m4v_vs_ffmpeg");
  if (!work.ok()) return cli::kExitOutput;
  const std::string dir = work.path();
  const std::string tool = std::string(SUITE_TOOL_DIR) + "/m4v_encode";
  const std::string still = dir + "/still.png";
  bool have_still = false;
  const std::string thread_text = threads == 0 ? "all threads" : std::to_string(threads) + " thread(s)";
  std::printf("%d pictures at 25/s per clip; %s per encoder; %s quantisation; PSNR over all samples\n",
              frames, thread_text.c_str(), quant.c_str());
  std::printf("%-10s %-9s %-3s | %-10s | %11s | %s\n", "clip", "size", "B", "encoder", "speed",
              "kbit/s@PSNR at each of the four rates");
  for (const std::string& size : sizes) {
    int w = 0, h = 0;
    std::sscanf(size.c_str(), "%dx%d", &w, &h);
    const int base = w * h >= 1920 * 1080 ? 2000 : 1000;  // kbit/s of the lowest rate
    const int video_type = w * h >= 1920 * 1080 ? 18 : 14;
    // Content with camera-like motion and texture (a zoom into the Mandelbrot set), a photograph
    // panned and zoomed, and the synthetic test pattern with strong temporal noise.
    const clip clips[] = {
        {"natural", "-f lavfi -i mandelbrot=size=" + size + ":rate=25"},
        {"photo", "-loop 1 -i " + still + " -vf \"" + photo_filter(w, h, frames) + "\""},
        {"noisy", "-f lavfi -i testsrc2=size=" + size + ":rate=25,noise=alls=24:allf=t"},
    };
    for (const clip& c : clips) {
      if (std::find(wanted.begin(), wanted.end(), c.name) == wanted.end()) continue;
      if (c.name == "photo" && !have_still) {
        if (!make_still(still)) return cli::kExitFailed;
        have_still = true;
      }
      const std::string in = dir + "/" + c.name + ".yuv";
      if (run_timed("ffmpeg -nostdin -v error " + c.source + " -frames:v " + std::to_string(frames) +
                    " -pix_fmt yuv420p -f rawvideo -y " + in) < 0)
        return cli::kExitFailed;
      for (int bvops : bvop_counts) {
        struct run {
          const char* name;
          std::vector<point> rd, rd_ssim;
          double seconds = 0;
          double rate_error = 0;  // sum over the rates of |rate / target - 1|
        } runs[] = {{"ours", {}, {}}, {"mpeg4", {}, {}}, {"libxvid", {}, {}}};
        for (int r = 0; r < 4; ++r) {
          const int kbits = base << r;
          const std::string rate = std::to_string(kbits) + "k";
          for (auto& e : runs) {
            const std::string out = dir + "/" + e.name + ".m4v";
            std::string cmd;
            if (std::string(e.name) == "ours") {
              cmd = tool + " -i " + in + " -w " + std::to_string(w) + " -h " + std::to_string(h) +
                    " -r 25/1 -t " + std::to_string(video_type) + " -o " + out +
                    " rc_mode=1 no_level_bitrate_limit=1 max_threads=" + std::to_string(threads) +
                    " gop_length=50 target_bitrate=" + std::to_string(kbits * 1000) +
                    " b_vop_count=" + std::to_string(bvops) + (mpeg_quant ? " quant_type=1" : "") +
                    " -q 2>/dev/null";
            } else {
              cmd = "ffmpeg -nostdin -v error -threads " + std::to_string(threads) +
                    " -f rawvideo -pix_fmt yuv420p -s " + size + " -r 25 -i " + in + " -c:v " + e.name +
                    " -threads " + std::to_string(threads) + " -b:v " + rate + " -g 50 -bf " +
                    std::to_string(bvops) + (mpeg_quant ? " -mpeg_quant 1" : "") + " -f m4v -y " + out;
            }
            const double t = run_timed(cmd);
            e.seconds += t;
            run_timed("ffmpeg -nostdin -v error -f m4v -i " + out +
                      " -fps_mode passthrough -f rawvideo -pix_fmt yuv420p -y " + dir + "/dec.yuv");
            const double kbps = file_size(out) * 8.0 * 25 / frames / 1000;
            e.rd.push_back({kbps, psnr(in, dir + "/dec.yuv")});
            e.rd_ssim.push_back({kbps, ssim_db(in, dir + "/dec.yuv", size)});
            e.rate_error += std::fabs(kbps / kbits - 1);
          }
        }
        for (auto& e : runs) {
          std::printf("%-10s %-9s %-3d | %-10s | %7.1f fps |", c.name.c_str(), size.c_str(), bvops, e.name,
                      4 * frames / e.seconds);
          for (const auto& p : e.rd) std::printf(" %7.0f@%5.2f", p.kbps, p.psnr);
          std::printf(" | SSIM dB");
          for (const auto& p : e.rd_ssim) std::printf(" %5.2f", p.psnr);
          std::printf(" | rate error %.1f%%\n", 100 * e.rate_error / 4);
        }
        for (int peer = 1; peer < 3; ++peer)
          std::printf("%-10s %-9s %-3d | ours vs %-7s: speed %.2fx, BD-rate PSNR %+.1f%%, SSIM %+.1f%%\n",
                      c.name.c_str(), size.c_str(), bvops, runs[peer].name,
                      runs[peer].seconds / runs[0].seconds, bd_rate(runs[peer].rd, runs[0].rd),
                      bd_rate(runs[peer].rd_ssim, runs[0].rd_ssim));
        std::fflush(stdout);
      }
    }
  }
  return 0;
}
