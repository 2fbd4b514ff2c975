// avc_threads: frames per second of the AVC engine (through avc_encode) with 1, 2, 4 and 8 threads,
// its speed-up over one thread, and x264 coding the same clip with the same thread counts in the
// same run (intra pictures, CAVLC, a fixed QP, one slice: the macroblock-row wavefront alone).
//   avc_threads [WxH] [FRAMES] [QP]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

double run_timed(const std::string& cmd) {
  const auto t0 = std::chrono::steady_clock::now();
  if (std::system(cmd.c_str()) != 0) {
    std::fprintf(stderr, "failed: %s\n", cmd.c_str());
    std::exit(1);
  }
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

int main(int argc, char** argv) {
  const std::string size = argc > 1 ? argv[1] : "1920x1080";
  const int frames = argc > 2 ? std::atoi(argv[2]) : 30;
  const int qp = argc > 3 ? std::atoi(argv[3]) : 27;
  int w = 0, h = 0;
  std::sscanf(size.c_str(), "%dx%d", &w, &h);
  const std::string dir = "/tmp/avc_threads";
  const std::string tool = std::string(SUITE_TOOL_DIR) + "/avc_encode";
  std::system(("mkdir -p " + dir).c_str());
  run_timed("ffmpeg -nostdin -v error -f lavfi -i testsrc2=size=" + size +
            ":rate=25,noise=alls=6:allf=t -frames:v " + std::to_string(frames) + " -pix_fmt yuv420p -y " +
            dir + "/in.yuv");
  std::printf("%s, %d frames, QP %d, intra CAVLC, one slice\n", size.c_str(), frames, qp);
  std::printf("threads | avc fps | avc speed-up | x264 fps | x264 speed-up | avc/x264\n");
  double avc1 = 0, x2641 = 0;
  for (const int threads : {1, 2, 4, 8}) {
    const double t_avc =
        run_timed(tool + " -i " + dir + "/in.yuv -w " + std::to_string(w) + " -h " + std::to_string(h) +
                  " -r 25/1 -t 5 -o " + dir +
                  "/ours.264 entropy_coding_mode=0 interlace_mode=0 frame_mbs_mode=0 "
                  "idr_interval=1 reordering_delay=1 use_b_slices=0 bit_rate_mode=1 level_id=100 slice_arg=1 "
                  "detach_thread=0 quant_pI=" +
                  std::to_string(qp) + " num_threads=" + std::to_string(threads) + " > /dev/null 2>&1");
    const double t_x264 = run_timed("x264 --quiet --input-res " + size +
                                    " --fps 25 --keyint 1 --no-cabac --preset medium "
                                    "--tune psnr --qp " +
                                    std::to_string(qp) + " --ipratio 1 --threads " + std::to_string(threads) +
                                    " -o " + dir + "/x264.264 " + dir + "/in.yuv 2>/dev/null");
    const double fa = frames / t_avc, fx = frames / t_x264;
    if (threads == 1) avc1 = fa, x2641 = fx;
    std::printf("%7d | %7.2f | %12.2f | %8.2f | %13.2f | %8.2f\n", threads, fa, fa / avc1, fx, fx / x2641,
                fa / fx);
  }
  return 0;
}
