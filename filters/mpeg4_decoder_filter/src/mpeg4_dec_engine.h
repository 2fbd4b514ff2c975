// The decoder filter's side of the outside decoder engine: owns the engine's BufferStream record and
// what must be told to it before each step (output picture description, settings block).
#pragma once

#include <mpeg4_decoder/mpeg4_decoder.h>

#include <cstdint>

#include <win32/types.h>

using Mpeg4EngineOpenFn = BufferStream* (*)();

class CMpeg4DecEngine {
 public:
  explicit CMpeg4DecEngine(Mpeg4EngineOpenFn open = open_m4vin_Video_stream);
  ~CMpeg4DecEngine();
  CMpeg4DecEngine(const CMpeg4DecEngine&) = delete;
  CMpeg4DecEngine& operator=(const CMpeg4DecEngine&) = delete;

  HRESULT Create();
  HRESULT Close();
  HRESULT Init();
  HRESULT Reset();
  HRESULT SetFormat(uint32_t code, int32_t width, int32_t height);
  HRESULT SetOutputBuffer(uint8_t* buffer);
  HRESULT StageSettings(const uint8_t* block);
  uint32_t DecodeStep(const uint8_t* data, uint32_t length, int64_t time, uint32_t* status);
  void GetSequenceInfo(Mpeg4SequenceInfo* out) const;
  int32_t SetSegment(int64_t start, double rate);
  HRESULT GetPictureTimes(Mpeg4PictureTimes** out);
  int32_t GetFrameCounts(Mpeg4FrameCounts* out);
  HRESULT GetAnalysis(Mpeg4PictureAnalysis** out);
  HRESULT CapturePicture(uint8_t* destination, uint32_t code);

  static int BitsPerPixel(uint32_t code);
  static bool IsKnownFormat(uint32_t code);

  bool IsOpen() const { return stream_ != nullptr; }
  int32_t FrameBytes() const { return frame_bytes_; }
  const Mpeg4DecoderFrameDesc& FrameDesc() const { return frame_desc_; }
  bool SettingsChanged() const { return settings_changed_; }

 private:
  static uint32_t FrameBytesFor(uint32_t code, int32_t width, int32_t height);

  Mpeg4EngineOpenFn open_;
  BufferStream* stream_ = nullptr;
  int32_t frame_bytes_ = 0;
  Mpeg4DecoderFrameDesc frame_desc_{};
  Mpeg4SequenceInfo sequence_{};
  uint8_t settings_[kMpeg4DecoderSettingsSize] = {};
  bool settings_changed_ = false;
};
