// Polyphase converter: table design, position stepping, channel modes, and the filtered signal
// against an independent floating-point windowed-sinc computation and against sox/ffmpeg.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "srsmpl.h"
#include "suite_test/test_env.h"

namespace {

struct Conv {
  srsmpl* p;
  Conv(int oc, int dr, int ic, int sr) : p(srsmpl_new(oc, dr, ic, sr)) {}
  ~Conv() {
    if (p) srsmpl_free(p);
  }
};

// Runs a whole signal through the converter the way the engine does: a window kept contiguous,
// blocks of `block` output frames, the window trimmed by what the converter releases.
std::vector<int32_t> run_stream(int src, int dst, int ch, const std::vector<int32_t>& in, int block,
                                size_t out_frames, bool whole_window = false) {
  Conv c(ch, dst, ch, src);
  std::vector<int32_t> out;
  std::vector<int32_t> buf(size_t(block) * ch);
  size_t front = 0;  // first frame of the window in `in`
  const size_t frames = in.size() / ch;
  while (out.size() / ch < out_frames) {
    const int need = srsmpl_input_span(c.p, block) + 16;
    const int avail = int(whole_window ? frames - front : std::min<size_t>(need, frames - front));
    srsmpl_process(c.p, buf.data(), block, in.data() + front * ch, avail);
    out.insert(out.end(), buf.begin(), buf.end());
    front += size_t(srsmpl_release(c.p));
  }
  out.resize(out_frames * ch);
  return out;
}

std::vector<int32_t> sine(double freq, int rate, size_t n, double amp, int ch = 1, double phase = 0) {
  std::vector<int32_t> v(n * ch);
  for (size_t i = 0; i < n; ++i)
    for (int c = 0; c < ch; ++c)
      v[i * ch + c] = int32_t(std::lround(amp * std::sin(2 * M_PI * freq * double(i) / rate + phase + c)));
  return v;
}

// Amplitude and phase of a tone by least squares over a section of the signal.
std::complex<double> tone(const std::vector<int32_t>& v, int ch, int c, double freq, int rate, size_t from,
                          size_t to) {
  double ss = 0, sc = 0, s2 = 0, c2 = 0, sc2 = 0;
  for (size_t i = from; i < to; ++i) {
    const double w = 2 * M_PI * freq * double(i) / rate;
    const double s = std::sin(w), co = std::cos(w), x = v[i * ch + c];
    ss += x * s;
    sc += x * co;
    s2 += s * s;
    c2 += co * co;
    sc2 += s * co;
  }
  const double det = s2 * c2 - sc2 * sc2;
  const double a = (ss * c2 - sc * sc2) / det, b = (sc * s2 - ss * sc2) / det;
  return {a, b};  // x ~ a sin + b cos
}

TEST(resampler_converter, TableRowsMatchKnownDesign) {
  struct Case {
    int src, dst, row;
    std::vector<int32_t> expect;
  } cases[] = {
      {44100,
       48000,
       32,
       {-3, 24, -94, 267, -633, 1363, -2990, 10258, 10258, -2990, 1363, -633, 267, -94, 24, -3}},
      {48000,
       44100,
       0,
       {-1, -20, 123, -405, 917, -1577, 2154, 13999, 2154, -1577, 917, -405, 123, -20, -1, 0}},
  };
  for (const auto& cs : cases) {
    Conv c(2, cs.dst, 2, cs.src);
    ASSERT_NE(c.p, nullptr);
    std::vector<int32_t> row(c.p->table + cs.row * 16, c.p->table + cs.row * 16 + 16);
    EXPECT_EQ(row, cs.expect) << cs.src << "->" << cs.dst;
  }
  for (auto [s, d] : {std::pair{44100, 22050}, std::pair{48000, 24000}}) {
    Conv c(1, d, 1, s);
    EXPECT_EQ(c.p->table[7], 7618);
  }
  Conv same(1, 48000, 1, 48000);
  for (int k = 0; k < 16; ++k) EXPECT_EQ(same.p->table[k], k == 7 ? 16384 : 0);
  // Unity gain per row for moderate cutoffs.
  Conv down(1, 44100, 1, 48000);
  for (int ph = 0; ph < 64; ++ph) {
    int sum = 0;
    for (int k = 0; k < 16; ++k) sum += down.p->table[ph * 16 + k];
    EXPECT_NEAR(sum, 16384, 8) << ph;
  }
}

TEST(resampler_converter, ChannelModes) {
  EXPECT_EQ(srsmpl_new(2, 48000, 6, 44100), nullptr);
  EXPECT_EQ(srsmpl_new(1, 48000, 0, 44100), nullptr);
  struct Case {
    int ic, oc, is, os;
  } cases[] = {{1, 1, 1, 1}, {1, 2, 1, 2}, {1, 6, 1, 2}, {2, 1, 2, 1}, {2, 2, 2, 2}, {6, 6, 6, 6}};
  for (const auto& cs : cases) {
    Conv c(cs.oc, 48000, cs.ic, 48000);
    ASSERT_NE(c.p, nullptr);
    EXPECT_EQ(c.p->in_stride, cs.is);
    EXPECT_EQ(c.p->out_stride, cs.os);
    EXPECT_EQ(c.p->accumulators != nullptr, cs.ic > 2);
    EXPECT_EQ(srsmpl_taps(c.p), 16);
  }
}

TEST(resampler_converter, EqualRatesCopyAndDownmix) {
  std::vector<int32_t> in = sine(1000, 48000, 300, 1e9, 6);
  for (int ch : {1, 2, 6}) {
    std::vector<int32_t> src(300 * ch);
    for (size_t i = 0; i < 300; ++i)
      for (int c = 0; c < ch; ++c) src[i * ch + c] = in[i * 6 + c];
    auto out = run_stream(48000, 48000, ch, src, 64, 280);
    EXPECT_EQ(out, std::vector<int32_t>(src.begin(), src.begin() + 280 * ch)) << ch;
  }
  Conv d(1, 48000, 2, 48000);
  int32_t in2[2] = {1000, 3000};
  int32_t out = -1;
  srsmpl_process(d.p, &out, 1, in2, 1);
  EXPECT_EQ(out, 2000);
  Conv m(2, 48000, 1, 48000);
  int32_t mono = 12345, st[2] = {};
  srsmpl_process(m.p, st, 1, &mono, 1);
  EXPECT_EQ(st[0], 12345);
  EXPECT_EQ(st[1], 12345);
}

TEST(resampler_converter, FirstFrameUsesCentreAndLaterTaps) {
  Conv c(1, 48000, 1, 44100);
  std::vector<int32_t> in(20);
  for (int i = 0; i < 20; ++i) in[i] = (i + 1) * 100000;
  int32_t out = 0;
  srsmpl_process(c.p, &out, 1, in.data(), 20);
  EXPECT_EQ(c.p->pos, 0);
  EXPECT_EQ(c.p->phase, 0);
  int64_t sum = 0;
  for (int k = 7; k < 16; ++k) sum += int64_t(in[k - 7]) * c.p->table[k];
  EXPECT_EQ(out, int32_t((sum + 8191) >> 14));
}

TEST(resampler_converter, SaturatesInsteadOfWrapping) {
  // First output after a reset reads frames 0 .. 8 with taps 7 .. 15 of row 0; full scale with the
  // taps' signs sums to far more than full scale.
  for (int sign : {1, -1}) {
    Conv c(1, 44100, 1, 48000);
    std::vector<int32_t> in(9);
    for (int j = 0; j < 9; ++j) in[j] = (c.p->table[7 + j] >= 0) == (sign > 0) ? INT32_MAX : INT32_MIN;
    int32_t out = 0;
    srsmpl_process(c.p, &out, 1, in.data(), 9);
    EXPECT_EQ(out, sign > 0 ? INT32_MAX : INT32_MIN);
  }
}

TEST(resampler_converter, ReleaseAndSpan) {
  Conv c(1, 48000, 1, 44100);
  EXPECT_EQ(srsmpl_release(c.p), 0);
  EXPECT_EQ(c.p->pos, -1);
  EXPECT_EQ(srsmpl_input_span(c.p, 512), 470);
  Conv d(1, 44100, 1, 48000);
  EXPECT_EQ(srsmpl_input_span(d.p, 512), 1 + 511 * 48000 / 44100);
  std::vector<int32_t> in(600), out(512);
  srsmpl_process(c.p, out.data(), 512, in.data(), 486);
  EXPECT_EQ(c.p->pos, 469);
  EXPECT_EQ(srsmpl_release(c.p), 462);
  EXPECT_EQ(c.p->pos, 7);
  EXPECT_EQ(srsmpl_release(c.p), 0);
}

// Exact output count and position: n output frames cover n * src / dst input frames.
TEST(resampler_converter, PositionAdvancesExactly) {
  struct Case {
    int src, dst;
  } cases[] = {{44100, 48000}, {48000, 44100}, {32000, 48000}, {22050, 44100}, {48000, 24000}};
  for (const auto& cs : cases) {
    Conv c(1, cs.dst, 1, cs.src);
    std::vector<int32_t> in(2 * cs.src), out(cs.dst);
    srsmpl_process(c.p, out.data(), cs.dst, in.data(), int(in.size()));
    // After dst outputs the last output sits at (dst-1)*src/dst input frames.
    const double exact = double(cs.dst - 1) * cs.src / cs.dst;
    const double got = c.p->pos + c.p->phase / 64.0;
    EXPECT_NEAR(got, exact, 1.0 / 64) << cs.src << "->" << cs.dst;
  }
}

// Floating-point reference: the same design evaluated at the exact output instant.
double reference_sample(const std::vector<double>& x, double t, double fc) {
  const double beta = 9.0, i0b = srsmpl_bessel_i0(beta);
  double sum = 0;
  for (long k = long(std::floor(t)) - 7; k <= long(std::floor(t)) + 8; ++k) {
    if (k < 0 || k >= long(x.size())) continue;
    const double dd = (t - double(k)) * 64;  // distance in 1/64 frames
    const double ad = std::fabs(dd);
    if (ad >= 511) continue;
    double h;
    if (ad < 1e-9)
      h = fc;
    else {
      const double o = ad * M_PI / 64, tt = ad / 511;
      h = std::sin(fc * o) / o * srsmpl_bessel_i0(beta * std::sqrt(1 - tt * tt)) / i0b;
    }
    sum += x[size_t(k)] * h;
  }
  return sum;
}

TEST(resampler_converter, MatchesFloatingPointWindowedSinc) {
  struct Case {
    int src, dst;
    double freq;
  } cases[] = {{44100, 48000, 1000}, {48000, 44100, 5000}, {32000, 48000, 3000}, {22050, 44100, 440}};
  for (const auto& cs : cases) {
    const size_t n = size_t(cs.src) / 4;
    std::vector<int32_t> in = sine(cs.freq, cs.src, n, 1e9);
    std::vector<double> x(in.begin(), in.end());
    const size_t outn = n * cs.dst / cs.src - 64;
    auto out = run_stream(cs.src, cs.dst, 1, in, 512, outn);
    const double fc = cs.dst < cs.src ? cs.dst * 0.93 / cs.src : 1.0;
    double maxerr = 0;
    for (size_t i = 32; i < outn; ++i) {
      // The converter quantises the instant to 1/64 frame; the reference uses the same grid.
      const double t = std::round(double(i) * cs.src / cs.dst * 64) / 64;
      const double ref = reference_sample(x, t, fc);
      maxerr = std::max(maxerr, std::fabs(ref - out[i]));
    }
    // Q14 coefficients: error below about -70 dB of full scale.
    EXPECT_LT(maxerr / 1e9, 4e-4) << cs.src << "->" << cs.dst;
  }
}

TEST(resampler_converter, ToneAmplitudeAndFrequencyResponse) {
  struct Case {
    int src, dst;
    double freq, min_db, max_db;
  } cases[] = {
      {44100, 48000, 1000, -0.05, 0.05}, {48000, 44100, 1000, -0.05, 0.05},
      {44100, 48000, 15000, -0.2, 0.05}, {44100, 48000, 19845, -3.0, -1.0},
      {48000, 44100, 17640, -2.5, -0.8}, {48000, 24000, 18000, -60, -15},  // stopband: folded tone
  };
  for (const auto& cs : cases) {
    const size_t n = size_t(cs.src) / 2;
    auto in = sine(cs.freq, cs.src, n, 1e9);
    const size_t outn = n * cs.dst / cs.src - 64;
    auto out = run_stream(cs.src, cs.dst, 1, in, 512, outn);
    double f = cs.freq;
    if (f > cs.dst / 2.0) f = cs.dst - f;  // where an alias would land
    const auto a = tone(out, 1, 0, f, cs.dst, 100, outn - 100);
    const double db = 20 * std::log10(std::abs(a) / 1e9);
    EXPECT_GE(db, cs.min_db) << cs.src << "->" << cs.dst << " " << cs.freq;
    EXPECT_LE(db, cs.max_db) << cs.src << "->" << cs.dst << " " << cs.freq;
    if (cs.freq < cs.dst / 2.0 && cs.max_db > -0.5) {
      // Zero delay: the tone keeps its phase (sin with no cosine part).
      EXPECT_NEAR(std::arg(a), 0, 0.01) << cs.src << "->" << cs.dst;
    }
  }
}

// Multichannel and stereo modes give each channel what the mono path gives it.
TEST(resampler_converter, ChannelsAreIndependent) {
  const size_t n = 6000;
  auto in = sine(997, 44100, n, 5e8, 6);
  auto out6 = run_stream(44100, 48000, 6, in, 512, 6000);
  for (int c = 0; c < 6; ++c) {
    std::vector<int32_t> mono(n);
    for (size_t i = 0; i < n; ++i) mono[i] = in[i * 6 + c];
    auto o1 = run_stream(44100, 48000, 1, mono, 512, 6000);
    for (size_t i = 0; i < 6000; ++i) ASSERT_EQ(out6[i * 6 + c], o1[i]) << c << " " << i;
  }
}

// Block size does not change the output: blocks join without a seam.
TEST(resampler_converter, BlocksJoinWithoutSeam) {
  auto in = sine(3000, 48000, 20000, 1e9, 2);
  auto a = run_stream(48000, 44100, 2, in, 512, 15000, true);
  auto b = run_stream(48000, 44100, 2, in, 37, 15000, true);
  EXPECT_EQ(a, b);
}

// Against a peer resampler: the same tone through sox (or ffmpeg's soxr) agrees closely in the passband.
TEST(resampler_converter, AgreesWithPeerResampler) {
  const bool sox = suite_test::have_program("sox");
  const bool ff = suite_test::have_program("ffmpeg");
  if (!sox && !ff) GTEST_SKIP() << "no sox or ffmpeg";
  const auto dir = suite_test::make_temp_dir();
  const std::string raw = dir + "/in.raw", ref = dir + "/ref.raw";
  const int src = 44100, dst = 48000;
  const size_t n = src;
  auto in = sine(2000, src, n, 0.5 * 2147483647.0);
  {
    std::ofstream f(raw, std::ios::binary);
    f.write(reinterpret_cast<const char*>(in.data()), std::streamsize(in.size() * 4));
  }
  std::string cmd;
  if (sox)
    cmd = "sox -t raw -r 44100 -e signed -b 32 -c 1 " + raw + " -t raw -e signed -b 32 " + ref +
          " rate -v 48000";
  else
    cmd = "ffmpeg -v error -y -f s32le -ar 44100 -ac 1 -i " + raw +
          " -af aresample=48000:resampler=soxr:precision=28 -f s32le " + ref;
  ASSERT_EQ(suite_test::run_command(cmd), 0) << cmd;
  std::ifstream f(ref, std::ios::binary | std::ios::ate);
  const size_t bytes = size_t(f.tellg());
  std::vector<int32_t> peer(bytes / 4);
  f.seekg(0);
  f.read(reinterpret_cast<char*>(peer.data()), std::streamsize(bytes));
  ASSERT_GT(peer.size(), size_t(dst) * 9 / 10);
  EXPECT_NEAR(double(peer.size()), double(n) * dst / src, 64);
  const size_t outn = 40000;
  auto ours = run_stream(src, dst, 1, in, 512, outn);
  const auto a = tone(ours, 1, 0, 2000, dst, 2000, outn - 2000);
  const auto b = tone(peer, 1, 0, 2000, dst, 2000, outn - 2000);
  EXPECT_NEAR(std::abs(a) / std::abs(b), 1.0, 0.003);
  EXPECT_NEAR(std::arg(a) - std::arg(b), 0, 0.01);
  // Sample by sample in the middle: residual well below -60 dB of the tone.
  double err = 0;
  for (size_t i = 2000; i < outn - 2000; ++i)
    err = std::max(err, std::fabs(double(ours[i]) - double(peer[i])));
  EXPECT_LT(err / std::abs(b), 2e-3);
}

}  // namespace
