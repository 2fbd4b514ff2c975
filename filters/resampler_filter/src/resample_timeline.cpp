#include "resample_timeline.h"

#include <new>

ResampleTimeline::ResampleTimeline() {
  gaps_ = new (std::nothrow) Gap[16]();
  capacity_ = gaps_ ? 16 : 0;
  Reset();
}

ResampleTimeline::~ResampleTimeline() { delete[] gaps_; }

void ResampleTimeline::SetRates(int src_rate, int dst_rate) {
  input_frame_duration_ = 10000000.0 / static_cast<unsigned>(src_rate);
  output_frame_duration_ = 10000000.0 / static_cast<unsigned>(dst_rate);
  enabled_ = true;
  Reset();
}

void ResampleTimeline::Reset() {
  output_fraction_ = input_fraction_ = 0;
  output_base_ = expected_input_ = -1;
  input_frames_ = output_frames_ = 0;
  write_ = read_ = 0;
  for (unsigned i = 0; i < capacity_; ++i) gaps_[i] = Gap{0, 0, false};
}

bool ResampleTimeline::Grow() {
  const unsigned cap = capacity_ * 2;
  Gap* next = new (std::nothrow) Gap[cap]();
  if (!next) {
    delete[] gaps_;
    gaps_ = nullptr;
    capacity_ = 0;
    return false;
  }
  unsigned moved = 0;
  for (unsigned i = 0, r = read_; i < capacity_; ++i, r = (r + 1) % capacity_) {
    if (gaps_[r].used) next[moved++] = gaps_[r];
  }
  delete[] gaps_;
  gaps_ = next;
  capacity_ = cap;
  read_ = 0;
  write_ = moved;
  return true;
}

HRESULT ResampleTimeline::AddInput(int64_t start, int64_t, int64_t frames) {
  if (!enabled_ || !gaps_) return E_FAIL;
  if (output_base_ < 0) {
    output_base_ = start;
    output_fraction_ = 0;
  }
  if (expected_input_ < 0) {
    expected_input_ = start;
    input_fraction_ = 0;
  }
  double gap = 0;
  if (start != -1 && start != expected_input_) {
    gap = static_cast<double>(start - expected_input_) - input_fraction_;
    if (gaps_[write_].used && !Grow()) return E_FAIL;
    gaps_[write_] = Gap{gap, input_frames_, true};
    write_ = (write_ + 1) % capacity_;
  }
  const double total = (gap + input_fraction_) + static_cast<double>(frames) * input_frame_duration_;
  const auto n = static_cast<int64_t>(total);
  expected_input_ += n;
  input_fraction_ = total - static_cast<double>(n);
  input_frames_ += frames;
  return S_OK;
}

HRESULT ResampleTimeline::TakeOutput(int64_t frames, int64_t* start, int64_t* stop) {
  if (!start || !stop) return E_FAIL;
  if (!enabled_ || !gaps_) {
    *start = *stop = 0;
    return E_FAIL;
  }
  double sum = 0;
  while (gaps_[read_].used &&
         static_cast<double>(output_frames_) * output_frame_duration_ / input_frame_duration_ >=
             static_cast<double>(gaps_[read_].input_position)) {
    sum += gaps_[read_].amount;
    gaps_[read_].used = false;
    read_ = (read_ + 1) % capacity_;
  }
  *start = output_base_ + static_cast<int64_t>(output_fraction_ + sum);
  const double total = (sum + static_cast<double>(frames) * output_frame_duration_) + output_fraction_;
  const auto n = static_cast<int64_t>(total);
  output_base_ += n;
  output_fraction_ = total - static_cast<double>(n);
  *stop = output_base_;
  output_frames_ += frames;
  return S_OK;
}
