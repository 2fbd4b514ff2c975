// Resampler engine: widens PCM to int32 frames, queues them in a frame ring whose head can be
// presented as one array, runs the polyphase converter over it and narrows the result back.
#pragma once

#include <cstddef>
#include <cstdint>

#include "srsmpl.h"

struct FrameRing {
  uint8_t* data;
  size_t size;        // bytes of storage
  size_t frame_size;  // bytes per frame
  size_t front;       // S: start of the circular region; the S frames before it are a pre-area
  size_t read;
  size_t write;
  size_t end;   // E: one past the last frame of storage
  size_t held;  // frames held; tells a full ring from an empty one
};

FrameRing* frame_ring_create(size_t capacity, size_t history, size_t frame_size);
void frame_ring_free(FrameRing* r);
size_t frame_ring_count(const FrameRing* r);
void* frame_ring_peek(FrameRing* r, size_t n);
void frame_ring_release(FrameRing* r, size_t n);
size_t frame_ring_write(FrameRing* r, const void* frames, size_t n);

class CAudioResamplerEngine {
 public:
  CAudioResamplerEngine(int in_channels, int out_channels, int src_rate, int dst_rate, int block_frames,
                        int output_frames, int bits);
  virtual ~CAudioResamplerEngine();
  CAudioResamplerEngine(const CAudioResamplerEngine&) = delete;
  CAudioResamplerEngine& operator=(const CAudioResamplerEngine&) = delete;

  int Init();
  void Close();
  int PushInput(const void* bytes, uint32_t byte_count);
  bool IsReady() const;
  int ProduceBlock(void* out, uint32_t out_size, uint32_t* written);
  void Reset();
  int Flush(void* out, uint32_t out_size, uint32_t* written);

  int need() const { return need_; }
  const FrameRing* ring() const { return ring_; }

 private:
  void Narrow(const int32_t* src, void* dst, size_t samples) const;

  uint64_t blocks_ = 0;
  int out_channels_;
  int in_channels_;
  int src_rate_;
  int dst_rate_;
  int block_frames_;
  int output_frames_;
  int bits_;
  int32_t* conv_ = nullptr;
  size_t conv_frames_ = 0;
  srsmpl* converter_ = nullptr;
  FrameRing* ring_ = nullptr;
  int need_ = 0;
};

// Sample width conversion (little-endian PCM, interleaved).
void resampler_widen(const void* src, int32_t* dst, size_t samples, int bits);
void resampler_narrow(const int32_t* src, void* dst, size_t samples, int bits);
