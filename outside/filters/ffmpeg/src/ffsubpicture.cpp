/*
 * Turns DVD subpicture packets into YUV bitmaps with display intervals and lays them over decoded
 * pictures. Add decodes a packet, converts its palette colours once and stores the result; Blend
 * picks the stored bitmaps whose interval covers a picture's time and mixes them in. Flush empties
 * both the decoder and the store. These three share the decoder and the overlay list under one
 * mutex, so packets and pictures may arrive on different threads. Without an open decoder nothing
 * is stored and pictures pass unchanged.
 */
#include "ffsubpicture.h"

extern "C" {
#include <libavcodec/avcodec.h>
}

#include <algorithm>
#include <climits>

namespace ffstandin {

namespace {

// 100-ns units per millisecond; a display time this large means "until the next subpicture".
constexpr int64_t kPerMs = 10000;
constexpr uint32_t kOpenEnd = 0x7FFFFFFF;

}  // namespace

CSubpictureBlender::CSubpictureBlender() {
  const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_DVD_SUBTITLE);
  if (!codec) return;
  ctx_ = avcodec_alloc_context3(codec);
  if (!ctx_) return;
  // Packet times are in 100-ns units; libavcodec needs this to rescale them to the microseconds of
  // AVSubtitle::pts.
  ctx_->pkt_timebase = AVRational{1, 10000000};
  // Freeing also sets ctx_ to null, which Add and Flush take to mean there is no decoder.
  if (avcodec_open2(ctx_, codec, nullptr) < 0) avcodec_free_context(&ctx_);
}

CSubpictureBlender::~CSubpictureBlender() {
  if (ctx_) avcodec_free_context(&ctx_);
}

void CSubpictureBlender::Flush() {
  std::lock_guard<std::mutex> lk(mu_);
  if (ctx_) avcodec_flush_buffers(ctx_);
  overlays_.clear();
}

void CSubpictureBlender::Add(const uint8_t* data, int size, int64_t start) {
  std::lock_guard<std::mutex> lk(mu_);
  if (!ctx_ || !data || size <= 0) return;
  AVPacket* pkt = av_packet_alloc();
  if (!pkt || av_new_packet(pkt, size) < 0) {
    av_packet_free(&pkt);
    return;
  }
  std::copy(data, data + size, pkt->data);
  pkt->pts = start;
  AVSubtitle sub{};
  int got = 0;
  const int r = avcodec_decode_subtitle2(ctx_, &sub, &got, pkt);
  // Freed before the result is tested, so no return below has to release it.
  av_packet_free(&pkt);
  if (r < 0 || !got) return;
  // The packet's time, or the time it arrived with when the decoder kept none.
  const int64_t base = sub.pts != AV_NOPTS_VALUE ? sub.pts * 10 : start;
  // Display times are milliseconds after the packet's time: a base of 50,000,000 (5 s) and a start
  // of 200 give 52,000,000.
  const int64_t shown = base + int64_t{sub.start_display_time} * kPerMs;
  // A new subpicture ends the one still open.
  for (Overlay& o : overlays_)
    if (o.end == INT64_MAX && o.start <= shown) o.end = shown;
  const int64_t end = sub.end_display_time == 0 || sub.end_display_time >= kOpenEnd
                          ? INT64_MAX
                          : base + int64_t{sub.end_display_time} * kPerMs;
  // The older open overlays were ended before this loop, so several rectangles of one subpicture
  // do not end each other.
  for (unsigned i = 0; i < sub.num_rects; ++i) {
    const AVSubtitleRect* rect = sub.rects[i];
    if (rect->type != SUBTITLE_BITMAP || rect->w <= 0 || rect->h <= 0 || !rect->data[0] || !rect->data[1])
      continue;
    Overlay o{shown, end, rect->x, rect->y, rect->w, rect->h, {}, {}, {}, {}};
    const size_t n = static_cast<size_t>(rect->w) * static_cast<size_t>(rect->h);
    o.luma.resize(n);
    o.cb.resize(n);
    o.cr.resize(n);
    o.alpha.resize(n);
    const auto* palette = reinterpret_cast<const uint32_t*>(rect->data[1]);
    for (int y = 0; y < rect->h; ++y)
      for (int x = 0; x < rect->w; ++x) {
        const uint8_t index = rect->data[0][y * rect->linesize[0] + x];
        // An index past the palette becomes 0, which is fully transparent.
        const uint32_t argb = index < std::max(rect->nb_colors, 1) ? palette[index] : 0;
        const int r8 = (argb >> 16) & 255, g8 = (argb >> 8) & 255, b8 = argb & 255;
        const size_t at = static_cast<size_t>(y) * static_cast<size_t>(rect->w) + static_cast<size_t>(x);
        // BT.601 studio range, as the pictures are.
        o.luma[at] = static_cast<uint8_t>(((66 * r8 + 129 * g8 + 25 * b8 + 128) >> 8) + 16);
        // The weights in each chroma row sum to zero, so greys give 128 in both planes.
        o.cb[at] = static_cast<uint8_t>(((-38 * r8 - 74 * g8 + 112 * b8 + 128) >> 8) + 128);
        o.cr[at] = static_cast<uint8_t>(((112 * r8 - 94 * g8 - 18 * b8 + 128) >> 8) + 128);
        o.alpha[at] = static_cast<uint8_t>(argb >> 24);
      }
    overlays_.push_back(std::move(o));
  }
  avsubtitle_free(&sub);
  // Subpictures long past are not needed again.
  if (overlays_.size() > 64) overlays_.erase(overlays_.begin(), overlays_.end() - 64);
}

void CSubpictureBlender::Blend(AVFrame* frame, int64_t t) {
  std::lock_guard<std::mutex> lk(mu_);
  if (frame->format != AV_PIX_FMT_YUV420P && frame->format != AV_PIX_FMT_YUVJ420P) return;
  bool any = false;
  for (const Overlay& o : overlays_) any = any || (o.start <= t && t < o.end);
  // Making a frame writable copies the picture when its buffers are shared, so it is done only
  // when something shows.
  if (!any || av_frame_make_writable(frame) < 0) return;
  // Adding 127 rounds to the nearest value, and alpha 255 gives exactly src. Mixing 235 over 16 at
  // alpha 128 gives 126.
  auto mix = [](uint8_t& dst, int src, int a) {
    dst = static_cast<uint8_t>((dst * (255 - a) + src * a + 127) / 255);
  };
  for (const Overlay& o : overlays_) {
    if (!(o.start <= t && t < o.end)) continue;
    // Only the part inside the picture.
    const int x0 = std::max(o.x, 0), y0 = std::max(o.y, 0);
    const int x1 = std::min(o.x + o.w, frame->width), y1 = std::min(o.y + o.h, frame->height);
    for (int y = y0; y < y1; ++y)
      for (int x = x0; x < x1; ++x) {
        const size_t at =
            static_cast<size_t>(y - o.y) * static_cast<size_t>(o.w) + static_cast<size_t>(x - o.x);
        const int a = o.alpha[at];
        if (a == 0) continue;
        mix(frame->data[0][y * frame->linesize[0] + x], o.luma[at], a);
        // Chroma from the top left pixel of each 2x2 block.
        if ((x & 1) == 0 && (y & 1) == 0) {
          // Positions are the frame's, not the overlay's: pixel (10, 6) goes to chroma sample (5,
          // 3).
          mix(frame->data[1][(y / 2) * frame->linesize[1] + x / 2], o.cb[at], a);
          mix(frame->data[2][(y / 2) * frame->linesize[2] + x / 2], o.cr[at], a);
        }
      }
  }
}

}  // namespace ffstandin
