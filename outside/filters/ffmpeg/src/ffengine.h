// The decoder engine behind the decoder filters: one open codec that takes compressed packets and
// gives decoded frames. The main program's decoders link it; the decoders that travel with the player
// load it from an engine library beside them ("avc_decoder.dll", "aac_decoder.dll"), which exports
// the same functions under the names below.
#pragma once

#include <cstdint>

extern "C" {
#include <libavutil/frame.h>
}

namespace ffstandin {

struct FFEngine;

struct EngineApi {
  // Null when the codec is not this engine's or cannot be opened. Block alignment and bit rate
  // matter to block-coded sound (Windows Media Audio); 0 where not known.
  FFEngine* (*open)(int codec_id, const uint8_t* extradata, int extradata_size, int width, int height,
                    int sample_rate, int channels, int block_align, int bit_rate);
  // Null data ends the stream (the remaining frames follow). 0: taken; 1: take frames first; <0: error.
  int (*send)(FFEngine* e, const uint8_t* data, int size, int64_t pts, int key);
  // 0: a frame; 1: none now; <0: error (the frame is dropped).
  int (*receive)(FFEngine* e, AVFrame* frame);
  void (*flush)(FFEngine* e);
  void (*close)(FFEngine* e);
};

// The engine compiled into the calling module (any codec libavcodec decodes).
const EngineApi* BuiltInEngine();

// Exported names of an engine library.
inline constexpr const char* kEngineOpen = "decoder_open";
inline constexpr const char* kEngineSend = "decoder_send";
inline constexpr const char* kEngineReceive = "decoder_receive";
inline constexpr const char* kEngineFlush = "decoder_flush";
inline constexpr const char* kEngineClose = "decoder_close";

}  // namespace ffstandin
