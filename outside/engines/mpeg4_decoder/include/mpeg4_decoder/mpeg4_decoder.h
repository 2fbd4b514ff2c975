// The outside MPEG-4 Part 2 / H.263 video decoder engine: one export that returns a BufferStream;
// compressed bytes go in through transfer, everything else through control with the ids below.
#pragma once

#include <suite/buffer_stream.h>

#include <cstddef>
#include <cstdint>

#include <win32/types.h>

enum : uint32_t {
  STREAM_CTRL_DEC_INIT = 0x10000,
  STREAM_CTRL_DEC_OUTPUT_FRAME = 0x10001,
  STREAM_CTRL_DEC_SETTINGS = 0x10002,
  STREAM_CTRL_DEC_STATUS = 0x10003,
  STREAM_CTRL_DEC_TIME = 0x10008,
  STREAM_CTRL_DEC_PICTURE = 0x10009,
  STREAM_CTRL_DEC_RESET = 0x1000C,
  STREAM_CTRL_DEC_INFO = 0x10014,
};

// Sub-ids of the decoder ids.
enum : uint32_t {
  DEC_SUB_SEGMENT = 0x80001000,
  DEC_SUB_CAPTURE = 0x80001001,
  DEC_SUB_SAMPLE_TIME = 0x80001002,
  DEC_SUB_PICTURE_TIMES = 0x80001004,
  DEC_SUB_FRAME_COUNTS = 0x80001005,
  DEC_SUB_ANALYSIS = 0x80001006,
};

// Status word bits.
enum : uint32_t {
  DEC_STATUS_PICTURE = 0x1,
  DEC_STATUS_SEQUENCE = 0x100,
  DEC_STATUS_DELIVER = 0x400000,
};

constexpr uint32_t Mpeg4FourCC(char a, char b, char c, char d) {
  return uint32_t(uint8_t(a)) | uint32_t(uint8_t(b)) << 8 | uint32_t(uint8_t(c)) << 16 |
         uint32_t(uint8_t(d)) << 24;
}

enum : uint32_t {
  MPEG4DEC_I420 = Mpeg4FourCC('I', '4', '2', '0'),
  MPEG4DEC_YV12 = Mpeg4FourCC('Y', 'V', '1', '2'),
  MPEG4DEC_YUY2 = Mpeg4FourCC('Y', 'U', 'Y', '2'),
  MPEG4DEC_YUYV = Mpeg4FourCC('Y', 'U', 'Y', 'V'),  // sent for YVYU output
  MPEG4DEC_UYVY = Mpeg4FourCC('U', 'Y', 'V', 'Y'),
  MPEG4DEC_BGR3 = Mpeg4FourCC('B', 'G', 'R', '3'),
  MPEG4DEC_BGR4 = Mpeg4FourCC('B', 'G', 'R', '4'),
  MPEG4DEC_R555 = Mpeg4FourCC('R', '5', '5', '5'),
  MPEG4DEC_R565 = Mpeg4FourCC('R', '5', '6', '5'),
};

// Output picture description (64 bytes with 32-bit pointers; the pointers are native width here).
struct Mpeg4DecoderFrameDesc {
  int32_t width;   // row length in pixels
  int32_t height;  // negative: bottom-up
  uint32_t format;
  int32_t zero;
  uint8_t* plane[3];
  uint8_t reserved[64 - 28];
};
static_assert(offsetof(Mpeg4DecoderFrameDesc, format) == 8);
static_assert(offsetof(Mpeg4DecoderFrameDesc, plane) == 16);

struct Mpeg4SequenceInfo {
  int32_t width;
  int32_t height;
  int32_t reserved0[5];
  int32_t aspect_num;  // pixel aspect; 0 in either means square
  int32_t aspect_den;
  int32_t reserved1[2];
};
static_assert(sizeof(Mpeg4SequenceInfo) == 44);
static_assert(offsetof(Mpeg4SequenceInfo, aspect_num) == 28);
static_assert(offsetof(Mpeg4SequenceInfo, aspect_den) == 32);

struct Mpeg4PictureTimes {
  int64_t start;
  int64_t stop;
  int32_t word0;
  int32_t word1;
};
static_assert(sizeof(Mpeg4PictureTimes) == 24);

struct Mpeg4FrameCounts {
  uint32_t decoded;
  uint32_t skipped;
};
static_assert(sizeof(Mpeg4FrameCounts) == 8);

struct Mpeg4PictureAnalysis {
  int32_t coding_type;  // 0 intra, 1 predicted, 2 bidirectional, 3 predicted with global motion
  uint8_t rest[424];
};
static_assert(sizeof(Mpeg4PictureAnalysis) == 428);

struct Mpeg4CaptureRequest {
  uint8_t* pixels;  // BGR24 rows, bottom row first, of the current picture's size
  uint32_t format;
};

constexpr size_t kMpeg4DecoderSettingsSize = 676;
constexpr size_t kMpeg4SettingsSkipMode = 92;         // 0 all, 1 I and P, 2 I only
constexpr size_t kMpeg4SettingsErrorResilience = 96;  // 0 skip till intra, 1 decode anyway
constexpr size_t kMpeg4SettingsIdctPrecision = 104;

constexpr int64_t kMpeg4NoTime = INT64_MAX;

MODULE_EXPORT BufferStream* open_m4vin_Video_stream();
