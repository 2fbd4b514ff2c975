// libavcodec behind the decoder engine's BufferStream: one compressed sample per transfer, one
// picture per step; a step that completed a picture returns 0 so the host calls again with the
// same bytes (not sent twice), and transfer(NULL, 0) drains the delayed pictures one by one.
#include <mpeg4_decoder/mpeg4_decoder.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/imgutils.h>
#include <libswscale/swscale.h>
}

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <cstring>
#include <new>
#include <vector>

namespace {

struct Engine {
  const AVCodec* codec = nullptr;
  AVCodecContext* ctx = nullptr;
  AVPacket* pkt = nullptr;
  AVFrame* frame = nullptr;  // the current picture
  AVFrame* next = nullptr;   // receives the next picture, so a failed receive keeps the current one
  SwsContext* sws = nullptr;
  std::vector<uint8_t> extradata;
  Mpeg4DecoderFrameDesc desc{};
  uint8_t settings[kMpeg4DecoderSettingsSize] = {};
  int64_t next_time = kMpeg4NoTime;
  int64_t segment_start = 0;
  double segment_rate = 1.0;
  uint32_t status = 0;
  bool input_sent = false;  // the bytes of the current transfer already reached the codec
  bool draining = false;
  bool seq_draining = false;  // emptying the codec before a new sequence
  bool wait_intra = true;     // since the last reset no intra picture has come out
  bool have_picture = false;
  Mpeg4SequenceInfo sequence{};
  Mpeg4SequenceInfo reported{};
  bool sequence_reported = false;
  Mpeg4PictureTimes times{};
  int64_t last_stop = 0;
  // Times of the samples whose pictures have not come out yet; pictures leave in display order and
  // take them smallest first, whatever order the container gave them in.
  std::vector<int64_t> pending_times;
  Mpeg4FrameCounts counts{};
  Mpeg4PictureAnalysis analysis{};
};

Engine* E(BufferStream* bs) { return bs ? static_cast<Engine*>(bs->context) : nullptr; }

void close_codec(Engine* e) {
  avcodec_free_context(&e->ctx);
  sws_freeContext(e->sws);
  e->sws = nullptr;
  e->codec = nullptr;
}

// Short-header H.263 starts with a 22-bit picture start code; everything else is taken as MPEG-4.
AVCodecID sniff(const uint8_t* d, uint32_t n) {
  if (n >= 3 && d[0] == 0 && d[1] == 0 && (d[2] & 0xFC) == 0x80) return AV_CODEC_ID_H263;
  return AV_CODEC_ID_MPEG4;
}

bool has_start_code(const uint8_t* d, uint32_t n, bool (*pred)(uint8_t)) {
  for (uint32_t i = 0; i + 3 < n; ++i)
    if (d[i] == 0 && d[i + 1] == 0 && d[i + 2] == 1 && pred(d[i + 3])) return true;
  return false;
}

bool is_vop(uint8_t c) { return c == 0xB6; }
bool is_config(uint8_t c) { return c == 0xB0 || c == 0xB5 || (c >= 0x20 && c <= 0x2F) || c <= 0x1F; }

// Reads the size and pixel aspect from a video object layer header (ISO/IEC 14496-2, 6.2.3), so
// that the configuration headers alone describe the sequence.
struct Bits {
  const uint8_t* d;
  uint32_t n, pos = 0;
  uint32_t get(int k) {
    uint32_t v = 0;
    for (int i = 0; i < k; ++i, ++pos) v = (v << 1) | (pos / 8 < n ? (d[pos / 8] >> (7 - pos % 8)) & 1 : 0);
    return v;
  }
};

bool parse_vol(const uint8_t* d, uint32_t n, Mpeg4SequenceInfo* out) {
  for (uint32_t i = 0; i + 4 < n; ++i) {
    if (!(d[i] == 0 && d[i + 1] == 0 && d[i + 2] == 1 && d[i + 3] >= 0x20 && d[i + 3] <= 0x2F)) continue;
    Bits b{d + i + 4, n - i - 4};
    b.get(1);  // random_accessible_vol
    b.get(8);  // video_object_type_indication
    uint32_t verid = 1;
    if (b.get(1)) {
      verid = b.get(4);
      b.get(3);
    }
    static const int kPar[6][2] = {{0, 0}, {1, 1}, {12, 11}, {10, 11}, {16, 11}, {40, 33}};
    const uint32_t ar = b.get(4);
    int pn = 0, pd = 0;
    if (ar == 15) {
      pn = int(b.get(8));
      pd = int(b.get(8));
    } else if (ar < 6) {
      pn = kPar[ar][0];
      pd = kPar[ar][1];
    }
    if (b.get(1)) {  // vol_control_parameters
      b.get(2);
      b.get(1);
      if (b.get(1)) b.get(15 + 1 + 15 + 1 + 15 + 1 + 3 + 11 + 1 + 15 + 1);
    }
    const uint32_t shape = b.get(2);
    if (shape == 3 && verid != 1) b.get(4);
    b.get(1);
    const uint32_t res = b.get(16);
    b.get(1);
    if (b.get(1)) {
      int bits = 1;
      while ((1u << bits) < res) ++bits;
      b.get(bits);
    }
    if (shape != 0) return false;
    b.get(1);
    const int w = int(b.get(13));
    b.get(1);
    const int h = int(b.get(13));
    if (w <= 0 || h <= 0) return false;
    *out = Mpeg4SequenceInfo{};
    out->width = w;
    out->height = h;
    out->aspect_num = pn;
    out->aspect_den = pd;
    return true;
  }
  return false;
}

void report_sequence(Engine* e, const Mpeg4SequenceInfo& s) {
  e->sequence = s;
  if (!e->sequence_reported || std::memcmp(&s, &e->reported, sizeof(s)) != 0) {
    e->reported = s;
    e->sequence_reported = true;
    e->status |= DEC_STATUS_SEQUENCE;
  }
}

void apply_settings(Engine* e) {
  if (!e->ctx) return;
  int32_t skip = 0;
  std::memcpy(&skip, e->settings + kMpeg4SettingsSkipMode, 4);
  e->ctx->skip_frame = skip == 1 ? AVDISCARD_NONREF : skip == 2 ? AVDISCARD_NONKEY : AVDISCARD_DEFAULT;
}

bool open_codec(Engine* e, AVCodecID id) {
  close_codec(e);
  e->codec = avcodec_find_decoder(id);
  if (!e->codec) return false;
  e->ctx = avcodec_alloc_context3(e->codec);
  if (!e->ctx) return false;
  if (!e->extradata.empty() && id == AV_CODEC_ID_MPEG4) {
    e->ctx->extradata = static_cast<uint8_t*>(av_mallocz(e->extradata.size() + AV_INPUT_BUFFER_PADDING_SIZE));
    if (e->ctx->extradata) {
      std::memcpy(e->ctx->extradata, e->extradata.data(), e->extradata.size());
      e->ctx->extradata_size = int(e->extradata.size());
    }
  }
  e->ctx->thread_count = 1;
  apply_settings(e);
  if (avcodec_open2(e->ctx, e->codec, nullptr) < 0) {
    close_codec(e);
    return false;
  }
  return true;
}

// Sequence description from the codec; flags 0x100 when it differs from what was last reported.
void update_sequence(Engine* e) {
  if (!e->ctx || e->ctx->width <= 0 || e->ctx->height <= 0) return;
  Mpeg4SequenceInfo s{};
  s.width = e->ctx->width;
  s.height = e->ctx->height;
  s.aspect_num = e->ctx->sample_aspect_ratio.num;
  s.aspect_den = e->ctx->sample_aspect_ratio.den;
  report_sequence(e, s);
}

AVPixelFormat target_format(uint32_t code) {
  switch (code) {
    case MPEG4DEC_I420:
    case MPEG4DEC_YV12:
      return AV_PIX_FMT_YUV420P;
    case MPEG4DEC_YUY2:
      return AV_PIX_FMT_YUYV422;
    case MPEG4DEC_YUYV:
      return AV_PIX_FMT_YVYU422;
    case MPEG4DEC_UYVY:
      return AV_PIX_FMT_UYVY422;
    case MPEG4DEC_BGR3:
      return AV_PIX_FMT_BGR24;
    case MPEG4DEC_BGR4:
      return AV_PIX_FMT_BGR0;
    case MPEG4DEC_R555:
      return AV_PIX_FMT_RGB555LE;
    case MPEG4DEC_R565:
      return AV_PIX_FMT_RGB565LE;
    default:
      return AV_PIX_FMT_NONE;
  }
}

int bytes_per_pixel(uint32_t code) {
  switch (code) {
    case MPEG4DEC_BGR3:
      return 3;
    case MPEG4DEC_BGR4:
      return 4;
    case MPEG4DEC_YUY2:
    case MPEG4DEC_YUYV:
    case MPEG4DEC_UYVY:
    case MPEG4DEC_R555:
    case MPEG4DEC_R565:
      return 2;
    default:
      return 1;
  }
}

// Packs a 4:2:0 picture as 4:2:2 with each chroma row serving both luma rows beside it, so that a
// consumer taking 4:2:0 back by averaging row pairs (an encoder's packed input) gets the decoded
// chroma exactly; an interpolating scaler would blur it there and back. Offsets of Y0, Y1, U and V
// in a two-pixel group.
void pack_422(const AVFrame* f, int w, int h, const int (&at)[4], uint8_t* dst, ptrdiff_t stride) {
  for (int y = 0; y < h; ++y) {
    const uint8_t* ys = f->data[0] + ptrdiff_t(y) * f->linesize[0];
    const uint8_t* us = f->data[1] + ptrdiff_t(y >> 1) * f->linesize[1];
    const uint8_t* vs = f->data[2] + ptrdiff_t(y >> 1) * f->linesize[2];
    uint8_t* d = dst + ptrdiff_t(y) * stride;
    for (int j = 0; j < w / 2; ++j, d += 4) {
      d[at[0]] = ys[2 * j];
      d[at[1]] = ys[2 * j + 1];
      d[at[2]] = us[j];
      d[at[3]] = vs[j];
    }
  }
}

// Converts the current picture into a buffer of dw x dh pixels (rows of dw), clipped to both sizes.
bool write_picture(Engine* e, const AVFrame* f, uint32_t code, int dw, int dh, bool bottom_up, uint8_t* p0,
                   uint8_t* p1, uint8_t* p2) {
  const AVPixelFormat dst = target_format(code);
  if (dst == AV_PIX_FMT_NONE || !p0 || dw <= 0 || dh <= 0) return false;
  const int w = std::min(f->width, dw), h = std::min(f->height, dh);
  if (w <= 0 || h <= 0) return false;
  // Odd widths (no whole last group) go through the scaler.
  if (f->format == AV_PIX_FMT_YUV420P && w % 2 == 0 &&
      (dst == AV_PIX_FMT_YUYV422 || dst == AV_PIX_FMT_YVYU422 || dst == AV_PIX_FMT_UYVY422)) {
    static constexpr int kYuyv[4] = {0, 2, 1, 3}, kYvyu[4] = {0, 2, 3, 1}, kUyvy[4] = {1, 3, 0, 2};
    const int(&at)[4] = dst == AV_PIX_FMT_YUYV422 ? kYuyv : dst == AV_PIX_FMT_YVYU422 ? kYvyu : kUyvy;
    const ptrdiff_t row = ptrdiff_t(dw) * 2;
    if (bottom_up)
      pack_422(f, w, h, at, p0 + (dh - 1) * row, -row);
    else
      pack_422(f, w, h, at, p0, row);
    return true;
  }
  e->sws = sws_getCachedContext(e->sws, w, h, AVPixelFormat(f->format), w, h, dst, SWS_BICUBIC, nullptr,
                                nullptr, nullptr);
  if (!e->sws) return false;
  uint8_t* planes[4] = {};
  int strides[4] = {};
  if (dst == AV_PIX_FMT_YUV420P) {
    if (!p1 || !p2) return false;
    uint8_t* u = code == MPEG4DEC_YV12 ? p2 : p1;
    uint8_t* v = code == MPEG4DEC_YV12 ? p1 : p2;
    planes[0] = p0, planes[1] = u, planes[2] = v;
    strides[0] = dw, strides[1] = strides[2] = dw / 2;
    if (bottom_up) {
      planes[0] += size_t(dh - 1) * dw;
      planes[1] += size_t(dh / 2 - 1) * (dw / 2);
      planes[2] += size_t(dh / 2 - 1) * (dw / 2);
      for (int i = 0; i < 3; ++i) strides[i] = -strides[i];
    }
  } else {
    const int row = dw * bytes_per_pixel(code);
    planes[0] = bottom_up ? p0 + size_t(dh - 1) * row : p0;
    strides[0] = bottom_up ? -row : row;
  }
  sws_scale(e->sws, f->data, f->linesize, 0, h, planes, strides);
  return true;
}

int coding_type(const AVFrame* f) {
  switch (f->pict_type) {
    case AV_PICTURE_TYPE_I:
      return 0;
    case AV_PICTURE_TYPE_P:
      return 1;
    case AV_PICTURE_TYPE_B:
      return 2;
    case AV_PICTURE_TYPE_S:
      return 3;
    default:
      return 1;
  }
}

int64_t frame_duration(const Engine* e) {
  if (e->ctx && e->ctx->framerate.num > 0 && e->ctx->framerate.den > 0)
    return av_rescale(10000000, e->ctx->framerate.den, e->ctx->framerate.num);
  return 400000;
}

// Takes one decoded picture if there is one: times, analysis, output into the host's buffer.
bool take_picture(Engine* e) {
  if (!e->ctx) return false;
  for (;;) {
    if (avcodec_receive_frame(e->ctx, e->next) < 0) return false;
    // "Skip till intra": after a reset, pictures predicted from references the codec never saw
    // are dropped until the next intra picture.
    int32_t resilience = 0;
    std::memcpy(&resilience, e->settings + kMpeg4SettingsErrorResilience, 4);
    if (e->wait_intra && resilience == 0 && e->next->pict_type != AV_PICTURE_TYPE_I) {
      av_frame_unref(e->next);
      ++e->counts.skipped;
      if (!e->pending_times.empty()) {
        std::pop_heap(e->pending_times.begin(), e->pending_times.end(), std::greater<int64_t>());
        e->pending_times.pop_back();
      }
      continue;
    }
    e->wait_intra = false;
    break;
  }
  av_frame_unref(e->frame);
  av_frame_move_ref(e->frame, e->next);
  e->have_picture = true;
  ++e->counts.decoded;
  update_sequence(e);
  const int64_t d = frame_duration(e);
  if (!e->pending_times.empty()) {
    std::pop_heap(e->pending_times.begin(), e->pending_times.end(), std::greater<int64_t>());
    e->times.start = e->pending_times.back();
    e->pending_times.pop_back();
  } else {
    e->times.start = e->last_stop;
  }
  e->times.stop = e->times.start + d;
  e->last_stop = e->times.stop;
  e->analysis.coding_type = coding_type(e->frame);
  e->status |= DEC_STATUS_PICTURE;
  const int dh = e->desc.height < 0 ? -e->desc.height : e->desc.height;
  if (write_picture(e, e->frame, e->desc.format, e->desc.width, dh, e->desc.height < 0, e->desc.plane[0],
                    e->desc.plane[1], e->desc.plane[2]))
    e->status |= DEC_STATUS_DELIVER;
  return true;
}

uint32_t dec_transfer(BufferStream* bs, uint8_t* data, uint32_t n) {
  Engine* e = E(bs);
  if (!e) return 1;
  e->status = 0;
  if (!data || n == 0) {
    // Drain: flush the codec once, then one delayed picture per call.
    if (!e->ctx) return 1;
    if (!e->draining) {
      avcodec_send_packet(e->ctx, nullptr);
      e->draining = true;
    }
    take_picture(e);
    return 1;
  }
  if (e->draining) {
    // New input after a drain: the codec must be flushed to accept packets again.
    avcodec_flush_buffers(e->ctx);
    e->draining = false;
  }
  if (!e->input_sent) {
    const bool vop = has_start_code(data, n, is_vop);
    const bool h263 = sniff(data, n) == AV_CODEC_ID_H263;
    if (!vop && !h263) {
      // Configuration headers (or a bare start code): become the decoder's extradata.
      if (has_start_code(data, n, is_config) && n > 4) {
        e->extradata.assign(data, data + n);
        Mpeg4SequenceInfo seq{};
        if (open_codec(e, AV_CODEC_ID_MPEG4) && parse_vol(data, n, &seq)) report_sequence(e, seq);
      }
      return n;
    }
    // A new video object layer announces its sequence before any of its pictures is written, so
    // the host can give the next step a buffer of the new size.
    Mpeg4SequenceInfo seq{};
    if (!h263 && e->sequence_reported && parse_vol(data, n, &seq) &&
        (seq.width != e->reported.width || seq.height != e->reported.height)) {
      // Pictures of the old sequence still held by the codec leave first, in the old format.
      if (e->ctx && !e->seq_draining) {
        avcodec_send_packet(e->ctx, nullptr);
        e->seq_draining = true;
      }
      if (e->ctx && take_picture(e)) return 0;
      if (e->ctx) avcodec_flush_buffers(e->ctx);
      e->seq_draining = false;
      report_sequence(e, seq);
      return 0;
    }
    const AVCodecID id = h263 ? AV_CODEC_ID_H263 : AV_CODEC_ID_MPEG4;
    if (!e->ctx || e->ctx->codec_id != id) {
      if (!open_codec(e, id)) return n;
    }
    apply_settings(e);
    av_packet_unref(e->pkt);
    if (av_new_packet(e->pkt, int(n)) < 0) return n;
    std::memcpy(e->pkt->data, data, n);
    int r = avcodec_send_packet(e->ctx, e->pkt);
    if (r >= 0 && e->next_time != kMpeg4NoTime) {
      e->pending_times.push_back(e->next_time);
      std::push_heap(e->pending_times.begin(), e->pending_times.end(), std::greater<int64_t>());
      // Pictures the codec dropped leave their times behind; keep only the newest few.
      if (e->pending_times.size() > 16) {
        std::pop_heap(e->pending_times.begin(), e->pending_times.end(), std::greater<int64_t>());
        e->pending_times.pop_back();
      }
    }
    if (r == AVERROR(EAGAIN)) {
      // The codec holds a picture first: hand it out, send the bytes on the repeat call.
      take_picture(e);
      return 0;
    }
    if (r < 0) {
      if (e->ctx->skip_frame != AVDISCARD_DEFAULT) ++e->counts.skipped;
      return n;  // damaged input is dropped
    }
    e->input_sent = true;
  }
  if (take_picture(e)) return 0;
  e->input_sent = false;
  return n;
}

int32_t dec_control(BufferStream* bs, uint32_t sub, uint32_t id, void* data, uint32_t size) {
  Engine* e = E(bs);
  if (!e) return -1;
  switch (id) {
    case STREAM_CTRL_DEC_INIT:
      if (e->ctx) avcodec_flush_buffers(e->ctx);
      e->wait_intra = true;
      e->input_sent = e->draining = e->have_picture = false;
      e->last_stop = 0;
      e->pending_times.clear();
      e->status = 0;
      return 0;
    case STREAM_CTRL_DEC_OUTPUT_FRAME:
      if (!data || size < 28) return -1;
      std::memcpy(&e->desc, data, std::min<size_t>(size, sizeof(e->desc)));
      return 0;
    case STREAM_CTRL_DEC_SETTINGS:
      if (!data || size < kMpeg4DecoderSettingsSize) return -1;
      std::memcpy(e->settings, data, kMpeg4DecoderSettingsSize);
      apply_settings(e);
      return 0;
    case STREAM_CTRL_DEC_STATUS:
      return int32_t(e->status);
    case STREAM_CTRL_DEC_TIME:
      if (sub == DEC_SUB_SAMPLE_TIME && data && size >= 8) {
        std::memcpy(&e->next_time, data, 8);
        return 0;
      }
      if (sub == DEC_SUB_SEGMENT && data && size >= 16) {
        std::memcpy(&e->segment_start, data, 8);
        std::memcpy(&e->segment_rate, static_cast<uint8_t*>(data) + 8, 8);
        return 0;
      }
      return -1;
    case STREAM_CTRL_DEC_PICTURE:
      if (sub == DEC_SUB_PICTURE_TIMES && data) {
        *static_cast<Mpeg4PictureTimes**>(data) = &e->times;
        return 0;
      }
      if (sub == DEC_SUB_CAPTURE && data && size >= sizeof(Mpeg4CaptureRequest)) {
        const auto* req = static_cast<const Mpeg4CaptureRequest*>(data);
        if (!e->have_picture || !req->pixels) return -1;
        const AVFrame* f = e->frame;
        return write_picture(e, f, MPEG4DEC_BGR3, f->width, f->height, true, req->pixels, nullptr, nullptr)
                   ? 0
                   : -1;
      }
      return -1;
    case STREAM_CTRL_DEC_RESET:
      if (e->ctx) avcodec_flush_buffers(e->ctx);
      e->wait_intra = true;
      e->seq_draining = false;
      e->pending_times.clear();
      e->input_sent = e->draining = false;
      e->status = 0;
      return 0;
    case STREAM_CTRL_DEC_INFO:
      if (sub == 0 && data) {
        if (!e->sequence_reported) return -1;
        *static_cast<Mpeg4SequenceInfo**>(data) = &e->sequence;
        return 0;
      }
      if (sub == DEC_SUB_FRAME_COUNTS && data && size >= 8) {
        std::memcpy(data, &e->counts, 8);
        return 0;
      }
      if (sub == DEC_SUB_ANALYSIS && data) {
        *static_cast<Mpeg4PictureAnalysis**>(data) = &e->analysis;
        return 0;
      }
      return -1;
    default:
      return 0;
  }
}

void dec_finish(BufferStream* bs, int32_t) {
  Engine* e = E(bs);
  if (!e) return;
  close_codec(e);
  av_packet_free(&e->pkt);
  av_frame_free(&e->frame);
  av_frame_free(&e->next);
  delete e;
  bs->context = nullptr;
}

void dec_release(BufferStream* bs) {
  if (!bs) return;
  dec_finish(bs, 1);
  delete bs;
}

uint32_t dec_zero(BufferStream*) { return 0; }

}  // namespace

MODULE_EXPORT BufferStream* open_m4vin_Video_stream() {
  auto* bs = new (std::nothrow) BufferStream{};
  auto* e = new (std::nothrow) Engine;
  if (!bs || !e) {
    delete bs;
    delete e;
    return nullptr;
  }
  e->pkt = av_packet_alloc();
  e->frame = av_frame_alloc();
  e->next = av_frame_alloc();
  if (!e->pkt || !e->frame || !e->next) {
    av_packet_free(&e->pkt);
    av_frame_free(&e->frame);
    av_frame_free(&e->next);
    delete e;
    delete bs;
    return nullptr;
  }
  bs->available = dec_zero;
  bs->block_size = dec_zero;
  bs->transfer = dec_transfer;
  bs->control = dec_control;
  bs->finish = dec_finish;
  bs->release = dec_release;
  bs->context = e;
  return bs;
}
