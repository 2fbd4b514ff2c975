/*
 * Converts 32-bit PCM between sample rates with a bank of 64 windowed-sinc filters of 16 taps, one
 * for each 1/64 step between input frames. srsmpl_new picks a kernel by channel count, builds the
 * table and resets the position. srsmpl_process then writes the requested number of frames, using
 * an integer error term to choose the input frame and phase of each. Between calls the position
 * persists in the srsmpl, so the caller must drop exactly as many input frames as srsmpl_release
 * reports before passing the next window.
 */
#include "srsmpl.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace {

// Tied to the shifts by 6 and the mask in step() and srsmpl_input_span, so it cannot be changed
// alone.
constexpr int kPhases = 64;
constexpr int kTaps = 16;
// Tap 7 sits on the current frame, with seven taps before it and eight after.
constexpr int kCentre = 7;

inline int32_t saturate(int64_t v) {
  if (v > INT32_MAX) return INT32_MAX;
  if (v < INT32_MIN) return INT32_MIN;
  return static_cast<int32_t>(v);
}

// Coefficients are scaled by 16384, hence the shift by 14. Adding 8191 rounds to nearest with
// exact halves going down, and the clamp catches filter overshoot.
inline int32_t to_sample(int64_t sum) { return saturate((sum + 8191) >> 14); }

void zero_n(int32_t* out, int stride) {
  for (int i = 0; i < stride; ++i) out[i] = 0;
}

void kernel_mono(const srsmpl*, int32_t* out, const int32_t* in, const int32_t* coef, int taps) {
  int64_t sum = 0;
  for (int k = 0; k < taps; ++k) sum += static_cast<int64_t>(in[k]) * coef[k];
  out[0] = to_sample(sum);
}

void kernel_mono_to_stereo(const srsmpl*, int32_t* out, const int32_t* in, const int32_t* coef, int taps) {
  int64_t sum = 0;
  for (int k = 0; k < taps; ++k) sum += static_cast<int64_t>(in[k]) * coef[k];
  out[0] = out[1] = to_sample(sum);
}

void kernel_downmix(const srsmpl*, int32_t* out, const int32_t* in, const int32_t* coef, int taps) {
  int64_t sum = 0;
  for (int k = 0; k < taps; ++k) {
    sum += static_cast<int64_t>(in[2 * k]) * coef[k];
    sum += static_cast<int64_t>(in[2 * k + 1]) * coef[k];
  }
  // One extra bit of shift averages the two channels: 100 and 200 at a coefficient of 16384 sum to
  // 4915200, which gives 150.
  out[0] = saturate((sum + 16383) >> 15);
}

void kernel_stereo(const srsmpl*, int32_t* out, const int32_t* in, const int32_t* coef, int taps) {
  int64_t l = 0, r = 0;
  for (int k = 0; k < taps; ++k) {
    l += static_cast<int64_t>(in[2 * k]) * coef[k];
    r += static_cast<int64_t>(in[2 * k + 1]) * coef[k];
  }
  out[0] = to_sample(l);
  out[1] = to_sample(r);
}

void kernel_multi(const srsmpl* p, int32_t* out, const int32_t* in, const int32_t* coef, int taps) {
  const int n = p->in_stride;
  // Scratch space owned by the srsmpl, so one instance cannot run in two threads at once.
  int64_t* acc = p->accumulators;
  for (int c = 0; c < n; ++c) acc[c] = 0;
  for (int k = 0; k < taps; ++k) {
    const int32_t* f = in + k * n;
    for (int c = 0; c < n; ++c) acc[c] += static_cast<int64_t>(f[c]) * coef[k];
  }
  for (int c = 0; c < n; ++c) out[c] = to_sample(acc[c]);
}

inline double round_half_away(double v) { return v > 0 ? std::floor(v + 0.5) : -std::floor(0.5 - v); }

// One output step: advance the position by source/destination input frames.
inline void step(srsmpl* p) {
  // Phase moves by (source - destination) * 64 / destination, rounded through err. For 48000 to
  // 44100, err goes from 22050 to -227550, six additions of 44100 bring it to 37050, and the phase
  // becomes 6 with pos one further. When upsampling c can go negative: -5 gives phase 59, and the
  // shift yields -1, so pos stays.
  int32_t e = p->err + p->step;
  int32_t c = p->phase;
  while (e < 0) {
    e += p->den;
    ++c;
  }
  while (e > p->den) {
    e -= p->den;
    --c;
  }
  p->err = e;
  p->phase = c & (kPhases - 1);
  p->pos += (c >> 6) + 1;
  p->phase_offset = p->phase * kTaps;
}

}  // namespace

double srsmpl_bessel_i0(double x) {
  double sum = 1.0, term = 1.0;
  const double h = x / 2.0;
  for (int k = 1;; ++k) {
    const double q = h / k;
    term = term * (q * q);
    sum = sum + term;
    // Stops once a term no longer affects the double sum; for x = 0 the first term is 0 and the
    // result is 1.
    if (term < sum * 1e-21) break;
  }
  return sum;
}

void srsmpl_design(int32_t* table, int dst_rate, int src_rate) {
  double fc = 1.0;
  // When downsampling, the cutoff drops to 93% of the output's half rate to limit aliasing: 48000
  // to 44100 gives about 0.854.
  if (dst_rate < src_rate) fc = (dst_rate * 0.93) / src_rate;
  const double beta = 9.0;
  const int half = kPhases * kTaps / 2;  // 512
  const double inv_last = 1.0 / (half - 1);
  const double inv_i0b = 1.0 / srsmpl_bessel_i0(beta);
  // One side of the symmetric Kaiser-windowed sinc. Entry 0 stays unused because sin(o) / o cannot
  // be computed there; the table loop supplies the centre value itself.
  int32_t values[512] = {};
  for (int i = 1; i < half; ++i) {
    const double o = i * M_PI / 64.0;
    const double s = std::sin(fc * o) / o;
    const double t = i * inv_last;
    const double w = srsmpl_bessel_i0(beta * std::sqrt(1.0 - t * t)) * inv_i0b;
    const double v = w * s * 16384.0;
    values[i] = static_cast<int32_t>(round_half_away(v));
  }
  for (int ph = 0; ph < kPhases; ++ph) {
    for (int k = 0; k < kTaps; ++k) {
      // Distance from the output position to this tap in 1/64 frames. Phase 0 at tap 15 gives 512,
      // outside the values array, so it becomes 0.
      const int d = (k - kCentre) * kPhases - ph;
      int32_t v;
      if (d == 0)
        v = static_cast<int32_t>(std::floor(fc * 16384.0 + 0.1));
      else if (d >= half || d <= -half)
        v = 0;
      else
        v = values[d < 0 ? -d : d];
      table[ph * kTaps + k] = v;
    }
  }
}

srsmpl* srsmpl_new(int out_channels, int dst_rate, int in_channels, int src_rate) {
  if (in_channels < 1 || out_channels < 1 || dst_rate <= 0 || src_rate <= 0) return nullptr;
  auto* p = static_cast<srsmpl*>(std::calloc(1, sizeof(srsmpl)));
  if (!p) return nullptr;
  p->channels = in_channels;
  if (in_channels == 1) {
    p->in_stride = 1;
    // Mono or stereo input yields at most two channels, even if more were asked for; wider input
    // must keep its channel count.
    p->out_stride = out_channels == 1 ? 1 : 2;
    p->partial_kernel = out_channels == 1 ? kernel_mono : kernel_mono_to_stereo;
  } else if (in_channels == 2) {
    p->in_stride = 2;
    p->out_stride = out_channels == 1 ? 1 : 2;
    p->partial_kernel = out_channels == 1 ? kernel_downmix : kernel_stereo;
  } else {
    if (out_channels != in_channels) {
      std::free(p);
      return nullptr;
    }
    p->in_stride = p->out_stride = in_channels;
    p->partial_kernel = kernel_multi;
    p->accumulators = static_cast<int64_t*>(std::calloc(in_channels, sizeof(int64_t)));
    if (!p->accumulators) {
      std::free(p);
      return nullptr;
    }
  }
  p->full_kernel = p->partial_kernel;
  p->zero_kernel = zero_n;
  p->table = static_cast<int32_t*>(std::malloc(kPhases * kTaps * sizeof(int32_t)));
  if (!p->table) {
    std::free(p->accumulators);
    std::free(p);
    return nullptr;
  }
  p->phase_bits = 6;
  p->phases = kPhases;
  p->phase_mask = kPhases - 1;
  p->tap_bits = 4;
  p->taps = kTaps;
  p->tap_mask = kTaps - 1;
  p->half_taps = kTaps / 2;
  p->taps_before_centre = kCentre;
  p->taps_from_centre = kTaps - kCentre;
  srsmpl_design(p->table, dst_rate, src_rate);
  srsmpl_reset(p, dst_rate, src_rate);
  return p;
}

void srsmpl_free(srsmpl* p) {
  if (!p) {
    std::printf("srsmpl_free(NULL) called!!!\n");
    return;
  }
  if (!p->table)
    std::printf("srsmpl_free(p->flt=NULL) called!!!\n");
  else
    std::free(p->table);
  std::free(p->accumulators);
  std::free(p);
}

void srsmpl_reset(srsmpl* p, int dst_rate, int src_rate) {
  // One before the first frame, so the first step lands exactly on frame 0 at phase 0. The table
  // is not rebuilt, so the rates must be those it was designed for.
  p->pos = -1;
  p->phase = 0;
  p->phase_offset = 0;
  p->den = dst_rate;
  p->step = (dst_rate - src_rate) * kPhases;
  p->err = dst_rate / 2 - p->step;
}

int srsmpl_process(srsmpl* p, int32_t* out, int count, const int32_t* in, int avail) {
  if (count <= 0) return 0;
  const int is = p->in_stride, os = p->out_stride;
  // Steps before the first output and then only while more are due, so the state rests on the last
  // frame written and the next call continues from there.
  step(p);
  // Start of stream: the filter reaches before the first input frame (silence there).
  while (p->pos < kCentre && count > 0) {
    // At pos 0 nine taps remain, and coefficients 7 to 15 meet input frames 0 to 8.
    int taps = p->pos + (kTaps - kCentre);
    if (taps > avail) taps = avail;
    if (taps <= 0)
      p->zero_kernel(out, os);
    else
      p->partial_kernel(p, out, in, p->table + p->phase_offset + (kCentre - p->pos), taps);
    out += os;
    if (--count) step(p);
  }
  // The full row reads up to pos + 8: with 100 frames available, pos 91 is the last that fits.
  while (p->pos < avail - 8 && count > 0) {
    p->full_kernel(p, out, in + (p->pos - kCentre) * is, p->table + p->phase_offset, kTaps);
    out += os;
    if (--count) step(p);
  }
  // Past the end of the window: the missing later frames count as silence.
  while (count > 0) {
    const int taps = avail - p->pos + kCentre;
    if (taps <= 0)
      p->zero_kernel(out, os);
    else
      p->partial_kernel(p, out, in + (avail - taps) * is, p->table + p->phase_offset, taps);
    out += os;
    if (--count) step(p);
  }
  return 0;
}

int srsmpl_release(srsmpl* p) {
  // Seven frames before the position stay as history. At pos 473 the caller must drop 466 frames,
  // and the position becomes 7 in the shortened window.
  if (p->pos > kCentre) {
    const int n = p->pos - kCentre;
    p->pos = kCentre;
    return n;
  }
  return 0;
}

int srsmpl_input_span(const srsmpl* p, int n) {
  const double un = static_cast<double>(static_cast<uint32_t>(n));
  const double un1 = static_cast<double>(static_cast<uint32_t>(n - 1));
  // Equals 1 + (n - 1) * source / destination, truncated: 512 outputs from 44100 to 48000 span 470
  // frames. n must be at least 1, since n - 1 is taken as unsigned.
  return static_cast<int32_t>(un - static_cast<double>(p->step >> 6) * un1 / p->den);
}

int srsmpl_taps(const srsmpl*) { return kTaps; }
