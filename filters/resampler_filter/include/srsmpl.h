// Integer polyphase sample-rate converter: 16 taps, 64 phases, Q14 windowed-sinc coefficients.
// Works on interleaved int32 frames; keeps its fractional position between blocks.
#pragma once

#include <cstdint>

struct srsmpl;

using srsmpl_kernel_fn = void (*)(const srsmpl* p, int32_t* out, const int32_t* in, const int32_t* coef,
                                  int taps);
using srsmpl_zero_fn = void (*)(int32_t* out, int stride);

struct srsmpl {
  int64_t* accumulators;  // multichannel mode only
  int32_t err;
  int32_t step;
  int32_t den;
  int32_t out_stride;
  int32_t in_stride;
  int32_t channels;
  int32_t pos;
  int32_t phase;
  int32_t phase_offset;
  srsmpl_zero_fn zero_kernel;
  srsmpl_kernel_fn partial_kernel;
  srsmpl_kernel_fn full_kernel;
  int32_t* table;
  int32_t phase_bits;
  int32_t phases;
  int32_t phase_mask;
  int32_t tap_bits;
  int32_t taps;
  int32_t tap_mask;
  int32_t half_taps;
  int32_t taps_before_centre;
  int32_t taps_from_centre;
};

srsmpl* srsmpl_new(int out_channels, int dst_rate, int in_channels, int src_rate);
void srsmpl_free(srsmpl* p);
void srsmpl_reset(srsmpl* p, int dst_rate, int src_rate);
int srsmpl_process(srsmpl* p, int32_t* out, int count, const int32_t* in, int avail);
int srsmpl_release(srsmpl* p);
int srsmpl_input_span(const srsmpl* p, int n);
int srsmpl_taps(const srsmpl* p);

// Filter design helpers, exposed for checking the table.
double srsmpl_bessel_i0(double x);
void srsmpl_design(int32_t* table, int dst_rate, int src_rate);
