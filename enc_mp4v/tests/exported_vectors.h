// Motion vectors of a stream as libavcodec exports them (AV_CODEC_FLAG2_EXPORT_MVS): per decoded
// picture its type and every block's vector, for tests of the motion search.
#pragma once

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/motion_vector.h>
}

#include <cstdint>
#include <vector>

namespace mp4v_test {

struct block_vector {
  int x, y, w, h;  // the block in the picture
  int source;      // -1 the past reference, 1 the future one
  double dx, dy;   // in half samples, pointing into the reference
};

struct picture_vectors {
  char type;  // 'I', 'P', 'B'
  std::vector<block_vector> blocks;
};

inline std::vector<picture_vectors> exported_vectors(const std::vector<uint8_t>& stream) {
  std::vector<picture_vectors> out;
  const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_MPEG4);
  AVCodecParserContext* parser = av_parser_init(AV_CODEC_ID_MPEG4);
  AVCodecContext* ctx = avcodec_alloc_context3(codec);
  ctx->thread_count = 1;
  ctx->flags2 |= AV_CODEC_FLAG2_EXPORT_MVS;
  AVPacket* pkt = av_packet_alloc();
  AVFrame* frame = av_frame_alloc();
  if (!codec || !parser || !ctx || !pkt || !frame || avcodec_open2(ctx, codec, nullptr) < 0) return out;
  auto drain = [&] {
    while (avcodec_receive_frame(ctx, frame) == 0) {
      picture_vectors p{av_get_picture_type_char(frame->pict_type), {}};
      if (const AVFrameSideData* sd = av_frame_get_side_data(frame, AV_FRAME_DATA_MOTION_VECTORS)) {
        const auto* mv = reinterpret_cast<const AVMotionVector*>(sd->data);
        for (size_t i = 0; i < sd->size / sizeof(AVMotionVector); ++i) {
          const double scale = 2.0 / (mv[i].motion_scale ? mv[i].motion_scale : 1);
          p.blocks.push_back({mv[i].dst_x - mv[i].w / 2, mv[i].dst_y - mv[i].h / 2, mv[i].w, mv[i].h,
                              mv[i].source, mv[i].motion_x * scale, mv[i].motion_y * scale});
        }
      }
      out.push_back(std::move(p));
      av_frame_unref(frame);
    }
  };
  std::vector<uint8_t> bytes(stream);
  bytes.resize(stream.size() + AV_INPUT_BUFFER_PADDING_SIZE, 0);
  const uint8_t* data = bytes.data();
  int left = static_cast<int>(stream.size());
  while (true) {
    // A call with nothing left flushes the parser's last picture.
    const bool flushing = left == 0;
    uint8_t* part = nullptr;
    int part_size = 0;
    const int used =
        av_parser_parse2(parser, ctx, &part, &part_size, data, left, AV_NOPTS_VALUE, AV_NOPTS_VALUE, 0);
    data += used, left -= used;
    if (part_size > 0) {
      pkt->data = part;
      pkt->size = part_size;
      if (avcodec_send_packet(ctx, pkt) == 0) drain();
    }
    if (flushing && part_size == 0) break;
  }
  avcodec_send_packet(ctx, nullptr);
  drain();
  av_frame_free(&frame);
  av_packet_free(&pkt);
  avcodec_free_context(&ctx);
  av_parser_close(parser);
  return out;
}

}  // namespace mp4v_test
