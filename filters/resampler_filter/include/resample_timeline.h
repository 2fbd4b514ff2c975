// Output sample times of the resampler: one clock per side in 100 ns units with the fraction carried,
// plus a queue of the jumps seen in the input times, each applied once the output reaches its frame.
#pragma once

#include <cstdint>

#include <win32/types.h>

class ResampleTimeline {
 public:
  struct Gap {
    double amount;
    int64_t input_position;
    bool used;
  };

  ResampleTimeline();
  ~ResampleTimeline();
  ResampleTimeline(const ResampleTimeline&) = delete;
  ResampleTimeline& operator=(const ResampleTimeline&) = delete;

  void SetRates(int src_rate, int dst_rate);
  void Reset();
  HRESULT AddInput(int64_t start, int64_t stop, int64_t frames);
  HRESULT TakeOutput(int64_t frames, int64_t* start, int64_t* stop);

  unsigned capacity() const { return capacity_; }
  bool enabled() const { return enabled_; }

 private:
  bool Grow();

  bool enabled_ = false;
  int64_t output_base_ = -1;
  double output_fraction_ = 0;
  int64_t expected_input_ = -1;
  double input_fraction_ = 0;
  int64_t input_frames_ = 0;
  int64_t output_frames_ = 0;
  double input_frame_duration_ = 0;
  double output_frame_duration_ = 0;
  Gap* gaps_ = nullptr;
  unsigned capacity_ = 0;
  unsigned write_ = 0;
  unsigned read_ = 0;
};
