// The stream-information record as this library fills it: 77,400 bytes read by offset, the path
// pointer at offset 0 (a full pointer), 32-bit integers and doubles after it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace media_import {

constexpr size_t kRecordSize = 77400;
constexpr size_t kFirstField = 8;  // after the path pointer

enum Offset : size_t {
  kKind = 32,  // 0 video ES, 1 MPEG-1 system stream, 2 MPEG-2 program stream, 3 transport stream,
               // 4 audio ES, 6 transport stream of 192-byte packets
  kVideoFound = 36,
  kWidth = 44,
  kHeight = 48,
  kMpeg2 = 52,
  kBitRate = 56,         // double, bit/s (the sequence header's rate: the peak of a variable rate)
  kFrameRate = 64,       // double
  kCodedFrameRate = 72,  // double: four fifths of the frame rate when fields are repeated
  kAudioFound = 128,
  kAudioFrequency = 140,
  kAudioMode = 156,
  kPulldownInterlaced = 200,   // 1 when the first repeated field is a bottom field
  kPulldownProgressive = 232,  // the same for a progressive sequence
  kProfile = 344,
  kLevel = 348,
  kAnchorDistance = 360,
  kGopLength = 364,
  kClosedGop = 368,
  kAspect = 372,
  kFrameRateCode = 376,
  kVbvBufferSize = 384,
  kConstrained = 388,
  kProgressiveSequence = 396,
  kChromaFormat = 400,
  kRateExtN = 408,
  kRateExtD = 412,
  kVideoFormat = 416,
  kColourDescription = 420,
  kColourPrimaries = 424,
  kTransfer = 428,
  kMatrixCoefficients = 432,
  kDisplayWidth = 436,
  kDisplayHeight = 440,
  kRateMode = 456,  // 0xFFFF for a variable bit rate, else 0
  kDcPrecision = 492,
  kPictureStructure = 496,
  kTopFieldFirst = 500,
  kFramePredFrameDct = 504,
  kIntraVlc = 512,
  kProgressiveFrame = 524,
  kDropFrame = 600,
  kTcHours = 604,
  kTcMinutes = 608,
  kTcSeconds = 612,
  kTcPictures = 616,
  kIntraMatrix = 628,     // 64 x int32, row order
  kNonIntraMatrix = 884,  // 64 x int32, row order
  kIntraMatrixFlag = 1652,
  kNonIntraMatrixFlag = 1656,
  kQScaleType = 1668,
  kAlternateScan = 1672,
  kSequenceDisplayFlag = 1680,
  kAudioLayer = 3260,       // 1, 2 or 3
  kAudioProtection = 3264,  // the header's protection bit: 1 means no CRC
  kAudioBitrateIndex = 3268,
  kAudioModeExtension = 3280,
  kAudioCopyright = 3288,
  kAudioOriginal = 3292,
  kAudioEmphasis = 3296,
  kTargetType = 3304,
  kAudioFound2 = 3320,
};

class Record {
 public:
  explicit Record(unsigned char* bytes) : b_(bytes) {}
  const char* Path() const {
    const char* p;
    std::memcpy(&p, b_, sizeof p);
    return p;
  }
  void i32(size_t at, int32_t v) { std::memcpy(b_ + at, &v, 4); }
  void dbl(size_t at, double v) { std::memcpy(b_ + at, &v, 8); }

 private:
  unsigned char* b_;
};

}  // namespace media_import
