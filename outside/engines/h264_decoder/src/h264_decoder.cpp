// libavcodec behind the decoder engine's BufferStream: each transfer is one access unit, one
// picture is held until the caller copies it out, and an empty transfer drains the delayed
// pictures. Damaged input sets the error flag instead of handing out a concealed picture.
#include "h264_decoder/h264in_decoder.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/pixdesc.h>
}

#include <cstring>
#include <new>

namespace {

struct Decoder {
  BufferStream bs{};
  AVCodecContext* ctx = nullptr;
  AVPacket* pkt = nullptr;
  AVFrame* frame = nullptr;
  bool held = false;   // a picture waits to be copied out
  bool fresh = false;  // its size differs from the last one reported
  int width = 0, height = 0;
  bool flushed = false;  // the end of the stream reached the codec
  bool ended = false;    // every picture is out
  bool error = false;
};

Decoder* D(BufferStream* bs) { return bs ? static_cast<Decoder*>(bs->context) : nullptr; }

// Takes the next picture out of the codec when none is held.
void receive(Decoder* d) {
  if (d->held || d->error || d->ended || !d->ctx) return;
  const int r = avcodec_receive_frame(d->ctx, d->frame);
  if (r == 0) {
    // A picture with damaged slices is no picture to encode.
    if (d->frame->decode_error_flags || (d->frame->flags & AV_FRAME_FLAG_CORRUPT)) {
      d->error = true;
      av_frame_unref(d->frame);
      return;
    }
    d->held = true;
    d->fresh = d->frame->width != d->width || d->frame->height != d->height;
    return;
  }
  if (r == AVERROR_EOF) {
    d->ended = true;
    return;
  }
  if (r != AVERROR(EAGAIN)) d->error = true;
}

uint32_t push(BufferStream* bs, uint8_t* data, uint32_t n) {
  Decoder* d = D(bs);
  if (!d || !d->ctx || d->error) return 0;
  if (d->held) return 0;
  if (n == 0 || !data) {
    if (!d->flushed) {
      d->flushed = true;
      if (avcodec_send_packet(d->ctx, nullptr) < 0) d->error = true;
    }
    receive(d);
    return 0;
  }
  if (d->flushed) {
    d->error = true;
    return 0;
  }
  av_packet_unref(d->pkt);
  if (av_new_packet(d->pkt, int(n)) < 0) {
    d->error = true;
    return 0;
  }
  std::memcpy(d->pkt->data, data, n);
  const int r = avcodec_send_packet(d->ctx, d->pkt);
  if (r == AVERROR(EAGAIN)) {
    receive(d);
    return 0;
  }
  if (r < 0) {
    d->error = true;
    return 0;
  }
  receive(d);
  return n;
}

int32_t fill(Decoder* d, h264in_picture* p) {
  if (!d->held || !p) return -1;
  AVFrame* f = d->frame;
  const AVPixFmtDescriptor* desc = av_pix_fmt_desc_get(AVPixelFormat(f->format));
  // Only 8-bit 4:2:0 pictures fit the caller's planes.
  const bool fits = desc && (f->format == AV_PIX_FMT_YUV420P || f->format == AV_PIX_FMT_YUVJ420P) &&
                    p->width == f->width && p->height == f->height && p->plane[0] && p->plane[1] &&
                    p->plane[2];
  if (fits) {
    for (int c = 0; c < 3; ++c) {
      const int w = c ? (f->width + 1) / 2 : f->width, h = c ? (f->height + 1) / 2 : f->height;
      // YV12: V before U.
      uint8_t* dst = p->plane[c];
      const int src_plane = c == 0 ? 0 : c == 1 ? 2 : 1;
      for (int y = 0; y < h; ++y)
        std::memcpy(dst + ptrdiff_t(y) * p->stride[c],
                    f->data[src_plane] + ptrdiff_t(y) * f->linesize[src_plane], size_t(w));
    }
  }
  av_frame_unref(f);
  d->held = false;
  receive(d);
  return fits ? 0 : -1;
}

int32_t control(BufferStream* bs, uint32_t, uint32_t id, void* data, uint32_t size) {
  Decoder* d = D(bs);
  if (!d) return -1;
  switch (id) {
    case H264IN_CTRL_CREATE: {
      if (d->ctx) return 0;
      const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
      if (!codec) return -1;
      d->ctx = avcodec_alloc_context3(codec);
      if (!d->ctx) return -1;
      d->ctx->thread_count = 1;
      d->ctx->err_recognition |= AV_EF_EXPLODE;
      return 0;
    }
    case H264IN_CTRL_OPTIONS:
      return size == 16 && data ? 0 : -1;
    case H264IN_CTRL_START:
      if (!d->ctx || avcodec_open2(d->ctx, d->ctx->codec, nullptr) < 0) return -1;
      return 0;
    case H264IN_CTRL_STATUS: {
      int32_t flags = 0;
      if (d->held) flags |= H264IN_READY | H264IN_OUTPUT | (d->fresh ? H264IN_NEW_FORMAT : 0);
      if (d->ended) flags |= H264IN_END;
      if (d->error) flags |= H264IN_ERROR;
      return flags;
    }
    case H264IN_CTRL_SIZE:
      if (!d->held || !data || size < 8) return -1;
      static_cast<int32_t*>(data)[0] = d->frame->width;
      static_cast<int32_t*>(data)[1] = d->frame->height;
      return 0;
    case H264IN_CTRL_FORMAT_ACK:
      if (d->held) {
        d->width = d->frame->width;
        d->height = d->frame->height;
        d->fresh = false;
      }
      return 0;
    case H264IN_CTRL_PICTURE_INFO:
      if (data && size >= 4) std::memset(data, 0, 4);
      return d->held ? 0 : -1;
    case H264IN_CTRL_PICTURE:
      if (size < sizeof(h264in_picture)) return -1;
      return fill(d, static_cast<h264in_picture*>(data));
    default:
      return -1;
  }
}

void release(BufferStream* bs) {
  Decoder* d = D(bs);
  if (!d) return;
  av_frame_free(&d->frame);
  av_packet_free(&d->pkt);
  avcodec_free_context(&d->ctx);
  delete d;
}

}  // namespace

static_assert(sizeof(h264in_picture) == 64, "the picture descriptor is 64 bytes");

extern "C" __attribute__((visibility("default"))) BufferStream* open_h264in_Video_stream_ex(int32_t, int32_t,
                                                                                            int32_t) {
  auto* d = new (std::nothrow) Decoder;
  if (!d) return nullptr;
  d->bs.transfer = push;
  d->bs.control = control;
  d->bs.release = release;
  d->bs.context = d;
  d->pkt = av_packet_alloc();
  d->frame = av_frame_alloc();
  if (!d->pkt || !d->frame) {
    release(&d->bs);
    return nullptr;
  }
  return &d->bs;
}
