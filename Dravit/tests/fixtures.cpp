/*
 * Makes the sample media for the tests by running ffmpeg and gives reference values to compare the
 * reader with. The temporary folder and the two unreadable paths are set up once, and each clip is
 * encoded when it is first asked for, then reused through a function-local static. Failures show
 * as empty strings, an empty vector or a zero rate, so callers test for those. The comparison
 * helper bridges the two pixel layouts, bottom-up padded rows and top-down packed ones.
 */
#include "fixtures.h"

#include "suite_test/test_env.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>

namespace dravit_test {

namespace {

// Each file is made the first time a test asks for it (a test process rarely needs all of them).
struct Lazy {
  std::string path;
  std::string command;
  bool made = false;
  // The flag is set before the command runs, so a failed encode is not tried again: path is
  // cleared and each later call returns the same empty string. Nothing here locks, so two threads
  // must not make the same file at once.
  const std::string& get() {
    if (!made) {
      made = true;
      if (suite_test::run_command(command) != 0) path.clear();
    }
    return path;
  }
};

}  // namespace

const Fixtures& fixtures() {
  static Fixtures f = [] {
    Fixtures r;
    // Without both programs every member stays empty, and tests check dir to skip themselves.
    if (!suite_test::have_program("ffmpeg") || !suite_test::have_program("ffprobe")) return r;
    r.dir = suite_test::make_temp_dir("dravit");
    r.corrupt = r.dir + "/broken.mp4";
    std::ofstream(r.corrupt, std::ios::binary) << std::string(4096, '\x5A') << "not a media file";
    r.missing = r.dir + "/nothing-here.mp4";
    return r;
  }();
  return f;
}

namespace {
// Built during static initialisation, so the clip functions must not be called from another file's
// static initialisers, where this prefix might still be empty.
const std::string ff = "ffmpeg -v error -y ";
}

const std::string& mp4_file() {
  // The initialiser calls fixtures() first, which creates the folder before ffmpeg writes into it.
  static Lazy l{fixtures().dir + "/clip.mp4",
                ff +
                    "-f lavfi -i testsrc2=size=320x240:rate=25:duration=2 "
                    "-f lavfi -i sine=frequency=440:sample_rate=44100:duration=2 -ac 2 "
                    "-c:v libx264 -pix_fmt yuv420p -g 12 -c:a aac -shortest '" +
                    fixtures().dir + "/clip.mp4'"};
  return l.get();
}

const std::string& mpg_file() {
  static Lazy l{fixtures().dir + "/clip.mpg",
                ff +
                    "-f lavfi -i testsrc2=size=352x288:rate=25:duration=2 "
                    "-f lavfi -i sine=frequency=440:sample_rate=48000:duration=2 "
                    "-c:v mpeg2video -q:v 3 -c:a mp2 -f mpeg '" +
                    fixtures().dir + "/clip.mpg'"};
  return l.get();
}

const std::string& wav_file() {
  static Lazy l{fixtures().dir + "/tone.wav",
                ff + "-f lavfi -i sine=frequency=440:sample_rate=22050:duration=1.5 -c:a pcm_s16le '" +
                    fixtures().dir + "/tone.wav'"};
  return l.get();
}

// The output format drops section wrappers and key names, leaving one bare value per line. Only
// the first line is returned, so "320\n240\n" gives "320".
std::string probe(const std::string& file, const std::string& select, const std::string& entry) {
  std::string out;
  std::string cmd = "ffprobe -v error ";
  if (!select.empty()) cmd += "-select_streams " + select + " ";
  cmd += "-show_entries " + entry + " -of default=nw=1:nk=1 '" + file + "'";
  if (suite_test::run_command(cmd, &out) != 0) return {};
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  const auto nl = out.find('\n');
  return nl == std::string::npos ? out : out.substr(0, nl);
}

// The rate arrives as a fraction: "25/1" gives 25 and "30000/1001" about 29.97. A zero denominator
// as in "0/0" gives 0, and so does an empty probe result.
double probe_rate(const std::string& file) {
  const std::string r = probe(file, "v:0", "stream=avg_frame_rate");
  const auto slash = r.find('/');
  if (slash == std::string::npos) return std::atof(r.c_str());
  const double den = std::atof(r.c_str() + slash + 1);
  return den ? std::atof(r.substr(0, slash).c_str()) / den : 0.0;
}

// The result holds w * h * 3 bytes with no padding between rows. The time is rounded to
// milliseconds in the command.
std::vector<unsigned char> reference_frame(const std::string& file, double t, int w, int h) {
  const std::string raw = suite_test::make_temp_dir("ref") + "/frame.raw";
  char opts[128];
  std::snprintf(opts, sizeof(opts), "-ss %.3f", t);
  const std::string cmd = std::string("ffmpeg -v error -y ") + opts + " -i '" + file +
                          "' -frames:v 1 -vf scale=" + std::to_string(w) + ":" + std::to_string(h) +
                          ":flags=bicubic -pix_fmt bgr24 -f rawvideo '" + raw + "'";
  if (suite_test::run_command(cmd) != 0) return {};
  std::ifstream in(raw, std::ios::binary);
  return std::vector<unsigned char>(std::istreambuf_iterator<char>(in), {});
}

double mean_abs_diff(const unsigned char* dib, const std::vector<unsigned char>& ref, int w, int h) {
  // DIB rows are padded to a multiple of four bytes: a width of 50 needs 150 bytes and takes 152.
  // The reference rows have no padding, so each buffer has its own stride.
  const int row = (w * 3 + 3) & ~3;
  double sum = 0;
  for (int y = 0; y < h; ++y) {
    // Row 0 of the picture is the last row in the DIB, hence h - 1 - y here and plain y for the
    // reference. The reference must hold at least w * h * 3 bytes.
    const unsigned char* a = dib + size_t(h - 1 - y) * row;
    const unsigned char* b = ref.data() + size_t(y) * w * 3;
    for (int x = 0; x < w * 3; ++x) sum += std::abs(int(a[x]) - int(b[x]));
  }
  return sum / (double(w) * h * 3);
}

}  // namespace dravit_test
