// What the format stand-ins share: reading planar pictures and PCM formats from media types,
// delivering a coded packet as a media sample, and a byte-stream output pin that libavformat writes
// through (each write a sample whose start time is its file offset, as the file writer takes it).
#pragma once

#include <dshow/streams.h>

#include <cstdint>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avio.h>
#include <libavutil/frame.h>
}

namespace format_standins {

// A planar 4:2:0 picture format (I420, IYUV or YV12) of a video media type.
struct Planar420 {
  int width = 0;
  int height = 0;
  bool yv12 = false;              // V before U
  REFERENCE_TIME frame_time = 0;  // AvgTimePerFrame (0 when unknown)
  AVRational aspect{0, 1};        // picture aspect of a VIDEOINFOHEADER2 ({0, 1} when not given)
  // The pixel shape that shows the picture at its aspect ({0, 1}: square pixels assumed).
  AVRational SampleAspect() const;
};
bool PlanarOf(const CMediaType& mt, Planar420* format);
int PlanarBytes(int width, int height);
// Copies a sample's picture into a YUV 4:2:0 frame of the same size (buffers already allocated).
void CopyPicture(const BYTE* data, const Planar420& format, AVFrame* frame);

// Integer PCM (WAVE_FORMAT_PCM, or EXTENSIBLE with the PCM subformat).
struct Pcm {
  int rate = 0;
  int channels = 0;
  int bits = 0;
  int block_align = 0;
};
bool PcmOf(const CMediaType& mt, Pcm* format);

// The frame rate of a frame duration as a fraction, snapped to the MPEG rates it is within 0.1% of
// (24000/1001, 24, 25, 30000/1001, 30, 50, 60000/1001, 60); {0, 1} for an unknown duration.
AVRational RateOf(REFERENCE_TIME frame_time);
bool IsMpegRate(AVRational rate);

inline REFERENCE_TIME ToRefTime(int64_t ticks, AVRational base) {
  return av_rescale_q(ticks, base, AVRational{1, 10000000});
}
inline int64_t FromRefTime(REFERENCE_TIME t, AVRational base) {
  return av_rescale_q(t, AVRational{1, 10000000}, base);
}

// Copies a packet into a delivery buffer and delivers it: start and stop as given, sync point for
// key packets, the media time (decoding time) when `dts` is given.
HRESULT DeliverPacket(CBaseOutputPin* pin, const AVPacket* packet, REFERENCE_TIME start, REFERENCE_TIME stop,
                      const REFERENCE_TIME* dts = nullptr);
// Buffers of at least `size` bytes, at least `count` of them.
HRESULT SetBuffers(IMemAllocator* allocator, ALLOCATOR_PROPERTIES* request, LONG size, LONG count);

// A byte-stream output pin ("Out", "AVI Out") of a multiplexer.
class CByteStreamPin : public CBaseOutputPin {
 public:
  CByteStreamPin(CBaseFilter* filter, CCritSec* lock, HRESULT* phr, LPCWSTR name, const GUID& subtype);
  HRESULT CheckMediaType(const CMediaType* mt) override;
  HRESULT GetMediaType(int position, CMediaType* mt) override;
  HRESULT DecideBufferSize(IMemAllocator* allocator, ALLOCATOR_PROPERTIES* request) override;
  // Delivers `size` bytes to be written at file offset `position`.
  HRESULT WriteAt(int64_t position, const uint8_t* data, int size);

  static constexpr int kBufferSize = 256 * 1024;

 private:
  GUID subtype_;
};

// libavformat's output over a byte-stream pin, seekable: writes become samples at their offset.
class CPinOutput {
 public:
  explicit CPinOutput(CByteStreamPin* pin);
  ~CPinOutput();
  CPinOutput(const CPinOutput&) = delete;
  CPinOutput& operator=(const CPinOutput&) = delete;
  AVIOContext* context() const { return io_; }
  // The first delivery failure (S_OK while all went through).
  HRESULT failure() const { return failure_; }

 private:
  static int Write(void* opaque, uint8_t* data, int size);
  static int64_t Seek(void* opaque, int64_t offset, int whence);
  CByteStreamPin* pin_;
  AVIOContext* io_ = nullptr;
  int64_t position_ = 0;
  int64_t size_ = 0;
  HRESULT failure_ = S_OK;
};

// Quiet libav* below errors once per process (their statistics are no message for a host's user).
void QuietLibav();

}  // namespace format_standins
