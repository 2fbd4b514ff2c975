#include "resampler_engine.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

FrameRing* frame_ring_create(size_t capacity, size_t history, size_t frame_size) {
  if (capacity < history || history < 1 || frame_size == 0) return nullptr;
  auto* r = static_cast<FrameRing*>(std::calloc(1, sizeof(FrameRing)));
  if (!r) return nullptr;
  r->frame_size = frame_size;
  r->front = history - 1;
  r->end = capacity + r->front;
  r->size = r->end * frame_size;
  r->data = static_cast<uint8_t*>(std::malloc(r->size));
  if (!r->data) {
    std::free(r);
    return nullptr;
  }
  r->read = r->write = r->front;
  r->held = 0;
  return r;
}

void frame_ring_free(FrameRing* r) {
  if (!r) return;
  std::free(r->data);
  std::free(r);
}

size_t frame_ring_count(const FrameRing* r) { return r->held; }

void* frame_ring_peek(FrameRing* r, size_t n) {
  if (r->read + r->held <= r->end) return r->held >= n ? r->data + r->read * r->frame_size : nullptr;
  // The held frames wrap: move the tail into the pre-area in front of the wrapped part.
  const size_t tail = r->end - r->read;
  if (n <= tail) return r->data + r->read * r->frame_size;
  if (tail > r->front) return nullptr;
  const size_t to = r->front - tail;
  std::memmove(r->data + to * r->frame_size, r->data + r->read * r->frame_size, tail * r->frame_size);
  r->read = to;
  return r->held >= n ? r->data + r->read * r->frame_size : nullptr;
}

void frame_ring_release(FrameRing* r, size_t n) {
  n = std::min(n, r->held);
  r->held -= n;
  size_t rd = r->read + n;
  if (rd >= r->end) rd = rd - r->end + r->front;
  r->read = rd;
  if (r->held == 0) r->read = r->write;
}

size_t frame_ring_write(FrameRing* r, const void* frames, size_t n) {
  const size_t capacity = r->end - r->front;
  n = std::min(n, capacity - r->held);
  const auto* src = static_cast<const uint8_t*>(frames);
  size_t left = n;
  while (left > 0) {
    const size_t run = std::min(left, r->end - r->write);
    std::memcpy(r->data + r->write * r->frame_size, src, run * r->frame_size);
    src += run * r->frame_size;
    left -= run;
    r->write += run;
    if (r->write == r->end) r->write = r->front;
  }
  r->held += n;
  return n;
}

void resampler_widen(const void* src, int32_t* dst, size_t samples, int bits) {
  const auto* s = static_cast<const uint8_t*>(src);
  switch (bits) {
    case 8:
      for (size_t i = 0; i < samples; ++i)
        dst[i] = static_cast<int32_t>(static_cast<uint32_t>(s[i] - 128) << 24);
      break;
    case 16:
      for (size_t i = 0; i < samples; ++i) {
        const uint32_t v = s[2 * i] | (uint32_t(s[2 * i + 1]) << 8);
        dst[i] = static_cast<int32_t>(v << 16);
      }
      break;
    case 24:
      for (size_t i = 0; i < samples; ++i) {
        const uint32_t v =
            (uint32_t(s[3 * i]) << 8) | (uint32_t(s[3 * i + 1]) << 16) | (uint32_t(s[3 * i + 2]) << 24);
        dst[i] = static_cast<int32_t>(v);
      }
      break;
    default:
      std::memcpy(dst, src, samples * 4);
      break;
  }
}

void resampler_narrow(const int32_t* src, void* dst, size_t samples, int bits) {
  auto* d = static_cast<uint8_t*>(dst);
  switch (bits) {
    case 8:
      for (size_t i = 0; i < samples; ++i)
        d[i] = static_cast<uint8_t>((static_cast<uint32_t>(src[i]) >> 24) + 128);
      break;
    case 16:
      for (size_t i = 0; i < samples; ++i) {
        const uint32_t v = static_cast<uint32_t>(src[i]);
        d[2 * i] = static_cast<uint8_t>(v >> 16);
        d[2 * i + 1] = static_cast<uint8_t>(v >> 24);
      }
      break;
    case 24:
      for (size_t i = 0; i < samples; ++i) {
        const uint32_t v = static_cast<uint32_t>(src[i]);
        d[3 * i] = static_cast<uint8_t>(v >> 8);
        d[3 * i + 1] = static_cast<uint8_t>(v >> 16);
        d[3 * i + 2] = static_cast<uint8_t>(v >> 24);
      }
      break;
    default:
      std::memcpy(dst, src, samples * 4);
      break;
  }
}

namespace {
bool supported_bits(int bits) { return bits == 8 || bits == 16 || bits == 24 || bits == 32; }
}  // namespace

CAudioResamplerEngine::CAudioResamplerEngine(int in_channels, int out_channels, int src_rate, int dst_rate,
                                             int block_frames, int output_frames, int bits)
    : out_channels_(out_channels),
      in_channels_(in_channels),
      src_rate_(src_rate),
      dst_rate_(dst_rate),
      block_frames_(block_frames),
      output_frames_(output_frames),
      bits_(bits) {
  // One buffer serves both a widened push and one output block, whatever the block size.
  if (bits != 32 && supported_bits(bits) && in_channels > 0 && out_channels > 0 && output_frames >= 0 &&
      block_frames > 0) {
    const int ch = std::max(in_channels, std::max(out_channels, 2));
    conv_frames_ = static_cast<size_t>(std::max(block_frames, output_frames));
    conv_ = static_cast<int32_t*>(std::calloc(conv_frames_ * ch, sizeof(int32_t)));
  }
}

CAudioResamplerEngine::~CAudioResamplerEngine() {
  Close();
  std::free(conv_);
}

int CAudioResamplerEngine::Init() {
  Close();
  // Formats the converter cannot handle produce no engine rather than garbage or a crash.
  if (!supported_bits(bits_) || in_channels_ <= 0 || out_channels_ <= 0 || src_rate_ <= 0 || dst_rate_ <= 0 ||
      output_frames_ <= 0 || block_frames_ <= 0)
    return 1;
  if (bits_ != 32 && !conv_) return 1;
  converter_ = srsmpl_new(out_channels_, dst_rate_, in_channels_, src_rate_);
  if (!converter_) return 1;
  need_ = srsmpl_input_span(converter_, output_frames_) + 16;
  const size_t capacity = std::max<size_t>(size_t(need_) + size_t(block_frames_), 2 * size_t(need_));
  ring_ = frame_ring_create(capacity, size_t(need_), size_t(in_channels_) * 4);
  if (!ring_) {
    Close();
    return 1;
  }
  return 0;
}

void CAudioResamplerEngine::Close() {
  if (converter_) srsmpl_free(converter_);
  converter_ = nullptr;
  frame_ring_free(ring_);
  ring_ = nullptr;
}

int CAudioResamplerEngine::PushInput(const void* bytes, uint32_t byte_count) {
  if (!ring_) return 1;
  const uint32_t max_bytes = uint32_t(in_channels_) * uint32_t(bits_) * uint32_t(block_frames_) / 8;
  if (byte_count > max_bytes) return 1;
  const uint32_t frames = byte_count / uint32_t(in_channels_) * 8 / uint32_t(bits_);
  if (frames == 0) return 0;
  if (bits_ == 32) {
    frame_ring_write(ring_, bytes, frames);
  } else {
    resampler_widen(bytes, conv_, size_t(frames) * in_channels_, bits_);
    frame_ring_write(ring_, conv_, frames);
  }
  return 0;
}

bool CAudioResamplerEngine::IsReady() const { return ring_ && frame_ring_count(ring_) > size_t(need_); }

int CAudioResamplerEngine::ProduceBlock(void* out, uint32_t, uint32_t* written) {
  if (written) *written = 0;
  if (!IsReady()) return 1;
  const auto* head = static_cast<const int32_t*>(frame_ring_peek(ring_, size_t(need_)));
  if (!head) return 1;
  if (bits_ == 32) {
    srsmpl_process(converter_, static_cast<int32_t*>(out), output_frames_, head, need_);
  } else {
    srsmpl_process(converter_, conv_, output_frames_, head, need_);
    resampler_narrow(conv_, out, size_t(output_frames_) * out_channels_, bits_);
  }
  if (written) *written = uint32_t(out_channels_) * uint32_t(bits_) * uint32_t(output_frames_) / 8;
  frame_ring_release(ring_, size_t(srsmpl_release(converter_)));
  ++blocks_;
  return 0;
}

void CAudioResamplerEngine::Reset() {
  if (!converter_ || !ring_) return;
  srsmpl_release(converter_);
  frame_ring_release(ring_, frame_ring_count(ring_));
  srsmpl_reset(converter_, dst_rate_, src_rate_);
}

int CAudioResamplerEngine::Flush(void* out, uint32_t out_size, uint32_t* written) {
  if (written) *written = 0;
  if (!converter_ || !ring_) return 1;
  const int64_t held = int64_t(frame_ring_count(ring_));
  int64_t c = int64_t(out_size) * 8 / bits_ / out_channels_;
  // Never more than the conversion buffer holds (32-bit output goes straight to the caller).
  if (bits_ != 32) c = std::min<int64_t>(c, int64_t(conv_frames_));
  int64_t d = c > 0 ? int64_t(srsmpl_input_span(converter_, int(c))) + 8 : 0;
  if (held <= 0 || d <= 0) return 1;
  if (d > held) {
    c = (held - 8) * dst_rate_ / src_rate_;
    if (c < 0) c = 0;
    d = c > 0 ? int64_t(srsmpl_input_span(converter_, int(c))) + 8 : 0;
    if (d > held) d = held;
  }
  if (c > 0) {
    const auto* head = static_cast<const int32_t*>(frame_ring_peek(ring_, size_t(d)));
    if (!head) return 1;
    if (bits_ == 32) {
      srsmpl_process(converter_, static_cast<int32_t*>(out), int(c), head, int(d));
    } else {
      srsmpl_process(converter_, conv_, int(c), head, int(d));
      resampler_narrow(conv_, out, size_t(c) * out_channels_, bits_);
    }
  }
  if (written) *written = uint32_t(int64_t(bits_) * out_channels_ * c / 8);
  Reset();
  return 0;
}
