// The decoder engine over libavcodec.
#include "ffengine.h"

#include <algorithm>
#include <cstring>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/cpu.h>
}

namespace ffstandin {

struct FFEngine {
  AVCodecContext* ctx = nullptr;
  AVPacket* pkt = nullptr;
};

namespace {

void Close(FFEngine* e) {
  if (!e) return;
  avcodec_free_context(&e->ctx);
  av_packet_free(&e->pkt);
  delete e;
}

FFEngine* Open(int codec_id, const uint8_t* extradata, int extradata_size, int width, int height,
               int sample_rate, int channels, int block_align, int bit_rate) {
  const AVCodec* codec = avcodec_find_decoder(static_cast<AVCodecID>(codec_id));
  if (!codec) return nullptr;
  auto* e = new FFEngine;
  e->ctx = avcodec_alloc_context3(codec);
  e->pkt = av_packet_alloc();
  if (!e->ctx || !e->pkt) {
    Close(e);
    return nullptr;
  }
  if (extradata && extradata_size > 0) {
    e->ctx->extradata =
        static_cast<uint8_t*>(av_mallocz(static_cast<size_t>(extradata_size) + AV_INPUT_BUFFER_PADDING_SIZE));
    if (!e->ctx->extradata) {
      Close(e);
      return nullptr;
    }
    std::memcpy(e->ctx->extradata, extradata, static_cast<size_t>(extradata_size));
    e->ctx->extradata_size = extradata_size;
  }
  e->ctx->pkt_timebase = AVRational{1, 10000000};
  if (codec->type == AVMEDIA_TYPE_VIDEO) {
    e->ctx->width = width;
    e->ctx->height = height;
    // A thread per half million pixels (to the nearest), up to the processors there are: each
    // decoding thread adds a picture of delay and holds pictures of its own (some 6 MB at 1080p),
    // but a camera's high-rate 1080p stream took two threads longer to decode than the AVC encoder
    // took to code it, and four keep ahead of it.
    int64_t pixels = static_cast<int64_t>(std::max(width, 1)) * std::max(height, 1);
    int by_size = static_cast<int>(std::min<int64_t>((pixels + 250000) / 500000, 64));
    e->ctx->thread_count = std::max(1, std::min(by_size, av_cpu_count()));
  } else {
    e->ctx->sample_rate = sample_rate;
    av_channel_layout_default(&e->ctx->ch_layout, channels);
    e->ctx->block_align = block_align;
    e->ctx->bit_rate = bit_rate;
  }
  if (avcodec_open2(e->ctx, codec, nullptr) < 0) {
    Close(e);
    return nullptr;
  }
  return e;
}

int Send(FFEngine* e, const uint8_t* data, int size, int64_t pts, int key) {
  if (!e) return AVERROR(EINVAL);
  int r;
  if (!data) {
    r = avcodec_send_packet(e->ctx, nullptr);
    return r == AVERROR_EOF ? 0 : r;
  }
  av_packet_unref(e->pkt);
  if (av_new_packet(e->pkt, size) < 0) return AVERROR(ENOMEM);
  std::memcpy(e->pkt->data, data, static_cast<size_t>(size));
  e->pkt->pts = pts;
  if (key) e->pkt->flags |= AV_PKT_FLAG_KEY;
  r = avcodec_send_packet(e->ctx, e->pkt);
  if (r == AVERROR(EAGAIN)) return 1;
  // Damaged data is skipped as the decoder sees fit.
  return r == AVERROR_INVALIDDATA ? 0 : r;
}

int Receive(FFEngine* e, AVFrame* frame) {
  if (!e) return AVERROR(EINVAL);
  int r = avcodec_receive_frame(e->ctx, frame);
  if (r == AVERROR(EAGAIN) || r == AVERROR_EOF) return 1;
  return r < 0 ? r : 0;
}

void Flush(FFEngine* e) {
  if (e) avcodec_flush_buffers(e->ctx);
}

const EngineApi kBuiltIn = {Open, Send, Receive, Flush, Close};

}  // namespace

const EngineApi* BuiltInEngine() { return &kBuiltIn; }

}  // namespace ffstandin

#ifdef FFENGINE_LIBRARY_CODEC
// An engine library: the same engine for its one codec, under the exported names.
#define MODULE_EXPORT_ENGINE __attribute__((visibility("default")))
extern "C" {
MODULE_EXPORT_ENGINE ffstandin::FFEngine* decoder_open(int codec_id, const uint8_t* extradata,
                                                       int extradata_size, int width, int height,
                                                       int sample_rate, int channels, int block_align,
                                                       int bit_rate) {
  if (codec_id != FFENGINE_LIBRARY_CODEC) return nullptr;
  return ffstandin::BuiltInEngine()->open(codec_id, extradata, extradata_size, width, height, sample_rate,
                                          channels, block_align, bit_rate);
}
MODULE_EXPORT_ENGINE int decoder_send(ffstandin::FFEngine* e, const uint8_t* data, int size, int64_t pts,
                                      int key) {
  return ffstandin::BuiltInEngine()->send(e, data, size, pts, key);
}
MODULE_EXPORT_ENGINE int decoder_receive(ffstandin::FFEngine* e, AVFrame* frame) {
  return ffstandin::BuiltInEngine()->receive(e, frame);
}
MODULE_EXPORT_ENGINE void decoder_flush(ffstandin::FFEngine* e) { ffstandin::BuiltInEngine()->flush(e); }
MODULE_EXPORT_ENGINE void decoder_close(ffstandin::FFEngine* e) { ffstandin::BuiltInEngine()->close(e); }
}
#endif
