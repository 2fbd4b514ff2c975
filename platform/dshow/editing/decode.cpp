#include "editing.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/imgutils.h>
#include <libswresample/swresample.h>
#include <libswscale/swscale.h>
}

#include <algorithm>
#include <cstring>
#include <memory>

namespace dshow_editing {

namespace {

struct Input {
  AVFormatContext* fmt = nullptr;
  AVCodecContext* codec = nullptr;
  int stream = -1;
  ~Input() {
    avcodec_free_context(&codec);
    avformat_close_input(&fmt);
  }
  bool Open(const std::string& path, AVMediaType type) {
    if (avformat_open_input(&fmt, path.c_str(), nullptr, nullptr) < 0) return false;
    if (avformat_find_stream_info(fmt, nullptr) < 0) return false;
    const AVCodec* dec = nullptr;
    stream = av_find_best_stream(fmt, type, -1, -1, &dec, 0);
    if (stream < 0 || !dec) return false;
    codec = avcodec_alloc_context3(dec);
    if (!codec || avcodec_parameters_to_context(codec, fmt->streams[stream]->codecpar) < 0) return false;
    return avcodec_open2(codec, dec, nullptr) >= 0;
  }
  // The next decoded frame of the stream; false at the end or on an error.
  bool Next(AVFrame* frame, bool* draining) {
    for (;;) {
      int r = avcodec_receive_frame(codec, frame);
      if (r == 0) return true;
      if (r != AVERROR(EAGAIN) || *draining) return false;
      AVPacket* pkt = av_packet_alloc();
      bool got = false;
      while (av_read_frame(fmt, pkt) >= 0) {
        if (pkt->stream_index == stream) {
          got = true;
          break;
        }
        av_packet_unref(pkt);
      }
      if (got) {
        avcodec_send_packet(codec, pkt);  // a damaged packet is skipped
      } else {
        avcodec_send_packet(codec, nullptr);
        *draining = true;
      }
      av_packet_free(&pkt);
    }
  }
};

}  // namespace

bool DecodePicture(const std::string& path, int width, int height, int mode, std::vector<uint8_t>* out) {
  out->assign(static_cast<size_t>(width) * height * 4, 0);
  Input in;
  if (!in.Open(path, AVMEDIA_TYPE_VIDEO)) return false;
  AVFrame* frame = av_frame_alloc();
  bool draining = false;
  bool ok = in.Next(frame, &draining) && frame->width > 0 && frame->height > 0;
  if (ok) {
    int w = width, h = height;
    if (mode == 2) {
      // Fit inside the output keeping the picture's shape; bars fill the rest.
      if (static_cast<int64_t>(frame->width) * height > static_cast<int64_t>(frame->height) * width)
        h = std::max(2, static_cast<int>(static_cast<int64_t>(frame->height) * width / frame->width));
      else
        w = std::max(2, static_cast<int>(static_cast<int64_t>(frame->width) * height / frame->height));
      w &= ~1;
      h &= ~1;
    }
    SwsContext* sws = sws_getContext(frame->width, frame->height, static_cast<AVPixelFormat>(frame->format),
                                     w, h, AV_PIX_FMT_BGRA, SWS_BICUBIC, nullptr, nullptr, nullptr);
    ok = sws != nullptr;
    if (ok) {
      std::vector<uint8_t> fitted(static_cast<size_t>(w) * h * 4);
      uint8_t* dst[4] = {fitted.data(), nullptr, nullptr, nullptr};
      int stride[4] = {w * 4, 0, 0, 0};
      sws_scale(sws, frame->data, frame->linesize, 0, frame->height, dst, stride);
      sws_freeContext(sws);
      // RGB32 of a positive height is stored bottom row first.
      int x0 = (width - w) / 2, y0 = (height - h) / 2;
      for (int y = 0; y < h; ++y) {
        uint8_t* row = out->data() + (static_cast<size_t>(height - 1 - (y0 + y)) * width + x0) * 4;
        std::memcpy(row, fitted.data() + static_cast<size_t>(y) * w * 4, static_cast<size_t>(w) * 4);
      }
      for (size_t i = 3; i < out->size(); i += 4) (*out)[i] = 0;
    }
  }
  av_frame_free(&frame);
  return ok;
}

bool DecodeSound(const std::string& path, int rate, size_t frames, std::vector<int16_t>* out) {
  out->clear();
  Input in;
  if (!in.Open(path, AVMEDIA_TYPE_AUDIO)) return false;
  SwrContext* swr = nullptr;
  AVChannelLayout stereo = AV_CHANNEL_LAYOUT_STEREO;
  AVChannelLayout layout;
  if (in.codec->ch_layout.order == AV_CHANNEL_ORDER_UNSPEC)
    av_channel_layout_default(&layout, in.codec->ch_layout.nb_channels);
  else
    av_channel_layout_copy(&layout, &in.codec->ch_layout);
  int r = swr_alloc_set_opts2(&swr, &stereo, AV_SAMPLE_FMT_S16, rate, &layout, in.codec->sample_fmt,
                              in.codec->sample_rate, 0, nullptr);
  av_channel_layout_uninit(&layout);
  if (r < 0 || swr_init(swr) < 0) {
    swr_free(&swr);
    return false;
  }
  AVFrame* frame = av_frame_alloc();
  bool draining = false;
  std::vector<int16_t> chunk;
  while (out->size() < frames * 2 && in.Next(frame, &draining)) {
    int room = swr_get_out_samples(swr, frame->nb_samples);
    if (room <= 0) continue;
    chunk.resize(static_cast<size_t>(room) * 2);
    uint8_t* dst = reinterpret_cast<uint8_t*>(chunk.data());
    int n =
        swr_convert(swr, &dst, room, const_cast<const uint8_t**>(frame->extended_data), frame->nb_samples);
    if (n > 0) out->insert(out->end(), chunk.begin(), chunk.begin() + n * 2);
  }
  av_frame_free(&frame);
  swr_free(&swr);
  if (out->size() > frames * 2) out->resize(frames * 2);
  return true;
}

}  // namespace dshow_editing
