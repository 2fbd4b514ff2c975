// A clip: the MPEG-2 video copied and the WAV's PCM coded as Blu-ray LPCM, muxed by libavformat as
// a transport stream of 192-byte source packets; then read back for the times and entry points
// that the clip information and the playlist need.
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <deque>
#include <memory>

#include "bdmv.h"
#include "bdmv_menu.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/audio_fifo.h>
#include <libavutil/opt.h>
}

namespace disc_engines::bdmv {

namespace {

std::string AvError(int err) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(err, text, sizeof text);
  return text;
}

// These deleters let unique_ptr free the C objects on each return path. The libav functions take
// the address of a pointer and null it; here that is the deleter's own copy, which unique_ptr no
// longer uses.
struct InputCloser {
  void operator()(AVFormatContext* c) const { avformat_close_input(&c); }
};
struct CodecCloser {
  void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};
struct PacketFree {
  void operator()(AVPacket* p) const { av_packet_free(&p); }
};
struct FrameFree {
  void operator()(AVFrame* f) const { av_frame_free(&f); }
};
struct FifoFree {
  void operator()(AVAudioFifo* f) const { av_audio_fifo_free(f); }
};
using Input = std::unique_ptr<AVFormatContext, InputCloser>;
using Codec = std::unique_ptr<AVCodecContext, CodecCloser>;
using Packet = std::unique_ptr<AVPacket, PacketFree>;
using Frame = std::unique_ptr<AVFrame, FrameFree>;

// The output, closed and its file removed unless it was completed.
class COutput {
 public:
  // Runs on each early return from MuxClip. After the explicit avio_closep near its end pb is
  // null, so the file is not closed twice; kept_ is still false at that point, so a failure in the
  // later steps removes the file too.
  ~COutput() {
    if (!ctx_) return;
    if (ctx_->pb) avio_closep(&ctx_->pb);
    avformat_free_context(ctx_);
    if (!kept_) unlink(path_.c_str());
  }
  // A reference to the pointer itself, so that avformat_alloc_output_context2 can store the new
  // context straight into the member that the destructor frees.
  AVFormatContext*& Ctx() { return ctx_; }
  void Keep() { kept_ = true; }
  std::string path_;

 private:
  AVFormatContext* ctx_ = nullptr;
  bool kept_ = false;
};

// Opens a file and reads enough of it to know its streams. The returns here and below use the
// comma operator: the message is assigned first, then false is the value returned.
bool Open(const std::string& path, bool genpts, Input* out, std::string* error) {
  AVFormatContext* ctx = avformat_alloc_context();
  if (!ctx) return *error = "out of memory", false;
  // Raw MPEG-2 video carries no presentation times of its own.
  if (genpts) ctx->flags |= AVFMT_FLAG_GENPTS;
  int err = avformat_open_input(&ctx, path.c_str(), nullptr, nullptr);
  if (err < 0) return *error = path + ": " + AvError(err), false;
  // Ownership passes only now, because avformat_open_input frees the context itself when it fails.
  // From here on a failure leaves the open input to its unique_ptr.
  out->reset(ctx);
  err = avformat_find_stream_info(ctx, nullptr);
  if (err < 0) return *error = path + ": " + AvError(err), false;
  return true;
}

// The code depends on the height and, except at 720 lines, on the scan: 576 lines give 7 when
// progressive and 2 otherwise. A field order the stream does not state counts as interlaced. The
// tests run from tallest to smallest, so a coded height of 1088 still lands in the 1080 group.
int VideoFormat(const AVCodecParameters* p) {
  const bool progressive = p->field_order == AV_FIELD_PROGRESSIVE;
  if (p->height >= 1080) return progressive ? 6 : 4;
  if (p->height >= 720) return 5;
  if (p->height >= 576) return progressive ? 7 : 2;
  return progressive ? 3 : 1;
}

// Picks the code whose rate lies nearest, since measured rates are seldom exact: 30000/1001 is
// 29.97003 and gives 4, and a plain 30 gives 4 as well. A rate with a zero denominator is taken as
// 25, which gives 3.
int FrameRate(AVRational r) {
  const double fps = r.den ? av_q2d(r) : 25;
  struct {
    double fps;
    int code;
  } const rates[] = {{23.976, 1}, {24, 2}, {25, 3}, {29.97, 4}, {50, 6}, {59.94, 7}};
  int best = 3;
  double distance = 1e9;
  for (const auto& r : rates)
    if (std::fabs(r.fps - fps) < distance) {
      distance = std::fabs(r.fps - fps);
      best = r.code;
    }
  return best;
}

// The sound: WAV packets decoded, cut to the encoder's frame size and coded as Blu-ray LPCM.
class CSound {
 public:
  bool Open(const std::string& path, std::string* error) {
    path_ = path;
    // The qualified name is needed because this method's own name hides the free function.
    if (!bdmv::Open(path, false, &in_, error)) return false;
    stream_ = av_find_best_stream(in_.get(), AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
    if (stream_ < 0) return *error = path + ": no sound in the file", false;
    const AVCodecParameters* par = in_->streams[stream_]->codecpar;
    // Nothing in this class resamples, so a rate outside these three is refused here, before an
    // output file exists.
    if (par->sample_rate != 48000 && par->sample_rate != 96000 && par->sample_rate != 192000)
      return *error = path + ": sound at " + std::to_string(par->sample_rate) +
                      " Hz; a Blu-ray disc takes 48, 96 or 192 kHz",
             false;
    const AVCodec* decoder = avcodec_find_decoder(par->codec_id);
    const AVCodec* encoder = avcodec_find_encoder(AV_CODEC_ID_PCM_BLURAY);
    if (!decoder || !encoder) return *error = path + ": no decoder or Blu-ray PCM encoder", false;
    dec_.reset(avcodec_alloc_context3(decoder));
    if (!dec_ || avcodec_parameters_to_context(dec_.get(), par) < 0 ||
        avcodec_open2(dec_.get(), decoder, nullptr) < 0)
      return *error = path + ": the sound cannot be decoded", false;
    // Samples go from decoder to encoder without conversion, so the decoder's format must be one
    // of the two that the encoder is opened with below.
    if (dec_->sample_fmt != AV_SAMPLE_FMT_S16 && dec_->sample_fmt != AV_SAMPLE_FMT_S32)
      return *error = path + ": the sound is not 16- or 32-bit integer PCM", false;
    enc_.reset(avcodec_alloc_context3(encoder));
    if (!enc_) return *error = "out of memory", false;
    enc_->sample_rate = dec_->sample_rate;
    enc_->sample_fmt = dec_->sample_fmt;
    // A WAV may give a channel count without saying which speakers they are. Such an unspecified
    // layout is replaced by libavutil's default for that count, for example stereo for two
    // channels.
    if (av_channel_layout_check(&dec_->ch_layout) && dec_->ch_layout.order != AV_CHANNEL_ORDER_UNSPEC)
      av_channel_layout_copy(&enc_->ch_layout, &dec_->ch_layout);
    else
      av_channel_layout_default(&enc_->ch_layout, dec_->ch_layout.nb_channels);
    // One tick is one sample, which is why Feed can use a running sample count as the frame time.
    enc_->time_base = AVRational{1, enc_->sample_rate};
    int err = avcodec_open2(enc_.get(), encoder, nullptr);
    if (err < 0) return *error = path + ": " + AvError(err), false;
    // Whole 5 ms units, which the encoder takes when it names no size.
    frame_size_ = enc_->frame_size > 0 ? enc_->frame_size : enc_->sample_rate / 200;
    // Room for four frames to start with; av_audio_fifo_write enlarges the queue when a decoded
    // block is larger than the space left.
    fifo_.reset(av_audio_fifo_alloc(enc_->sample_fmt, enc_->ch_layout.nb_channels, frame_size_ * 4));
    return fifo_ != nullptr || (*error = "out of memory", false);
  }
  AVCodecContext* Encoder() const { return enc_.get(); }

  // The next coded packet (time base 1/sample rate); false at the end or on an error.
  bool Next(AVPacket* out, std::string* error) {
    // Asks the encoder first and feeds it only when it answers EAGAIN, that is, when it needs more
    // input. One call may therefore feed several frames before a packet comes out, and the end
    // shows as EOF after Feed has sent the flush.
    for (;;) {
      int err = avcodec_receive_packet(enc_.get(), out);
      if (err == 0) return true;
      if (err == AVERROR_EOF) return false;
      if (err != AVERROR(EAGAIN)) return *error = path_ + ": " + AvError(err), false;
      if (!Feed(error)) return false;
    }
  }
  bool Failed() const { return failed_; }

 private:
  // Moves sound into the encoder: whole frames, then the rest at the end.
  bool Feed(std::string* error) {
    // Decoded blocks seldom match the encoder's frame size, so they collect in the queue until a
    // whole frame is there. With 240-sample frames and blocks of 100, three blocks are read, 240
    // samples go out and 60 wait for the next call.
    while (av_audio_fifo_size(fifo_.get()) < frame_size_ && !ended_) {
      Packet pkt(av_packet_alloc());
      Frame frame(av_frame_alloc());
      if (!pkt || !frame) return Fail(error, "out of memory");
      const int err = av_read_frame(in_.get(), pkt.get());
      if (err < 0) {
        ended_ = true;
        // A null packet puts the decoder into draining, so the loop below still collects frames it
        // was holding back.
        avcodec_send_packet(dec_.get(), nullptr);
      } else if (pkt->stream_index != stream_) {
        // Packets of other streams are skipped; pkt and frame are released as the iteration ends.
        continue;
      } else if (avcodec_send_packet(dec_.get(), pkt.get()) < 0) {
        return Fail(error, path_ + ": the sound cannot be decoded");
      }
      // Emptied after each packet, since one packet may yield several frames and a decoder with
      // unread output can refuse the next one.
      while (avcodec_receive_frame(dec_.get(), frame.get()) == 0) {
        if (av_audio_fifo_write(fifo_.get(), reinterpret_cast<void**>(frame->extended_data),
                                frame->nb_samples) < frame->nb_samples)
          return Fail(error, "out of memory");
        av_frame_unref(frame.get());
      }
    }
    const int have = av_audio_fifo_size(fifo_.get());
    // The queue can be empty here only once the input has ended. The first time, a null frame
    // tells the encoder to finish; flushed_ keeps that from being sent twice.
    if (have == 0) {
      if (flushed_) return false;
      flushed_ = true;
      return avcodec_send_frame(enc_.get(), nullptr) == 0 ||
             Fail(error, path_ + ": the sound cannot be coded");
    }
    Frame frame(av_frame_alloc());
    if (!frame) return Fail(error, "out of memory");
    // Only the last frame can be short: 500 samples in frames of 240 go out as 240, 240 and 20.
    frame->nb_samples = have < frame_size_ ? have : frame_size_;
    frame->format = enc_->sample_fmt;
    frame->sample_rate = enc_->sample_rate;
    av_channel_layout_copy(&frame->ch_layout, &enc_->ch_layout);
    // The buffer is sized from the sample count, format and layout, so these must be set before
    // this call.
    if (av_frame_get_buffer(frame.get(), 0) < 0) return Fail(error, "out of memory");
    av_audio_fifo_read(fifo_.get(), reinterpret_cast<void**>(frame->extended_data), frame->nb_samples);
    // Time is the number of samples sent before this frame: 0, 240, 480 and so on at 48 kHz with
    // 240-sample frames.
    frame->pts = next_pts_;
    next_pts_ += frame->nb_samples;
    return avcodec_send_frame(enc_.get(), frame.get()) == 0 ||
           Fail(error, path_ + ": the sound cannot be coded");
  }
  bool Fail(std::string* error, const std::string& text) {
    failed_ = true;
    *error = text;
    return false;
  }

  std::string path_;
  Input in_;
  Codec dec_, enc_;
  std::unique_ptr<AVAudioFifo, FifoFree> fifo_;
  int stream_ = -1;
  int frame_size_ = 240;
  // Samples handed to the encoder so far.
  int64_t next_pts_ = 0;
  // ended_: the input is used up and the decoder drained. flushed_: the encoder has been told that
  // no more frames follow.
  bool ended_ = false, flushed_ = false, failed_ = false;
};

// Times, identifiers and entry points as a player finds them in the muxed clip.
bool ReadBack(const std::string& path, ClipInfo* info, std::string* error) {
  Input in;
  if (!Open(path, false, &in, error)) return false;
  const int video = av_find_best_stream(in.get(), AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
  if (video < 0) return *error = path + ": the clip holds no video", false;
  const AVStream* vs = in->streams[video];
  info->video_pid = static_cast<uint16_t>(vs->id);
  // Two cases are enough, because MuxClip lets in only H.264 and MPEG-2.
  info->video_coding = vs->codecpar->codec_id == AV_CODEC_ID_H264 ? 0x1B : 0x02;
  info->video_format = VideoFormat(vs->codecpar);
  info->frame_rate = FrameRate(vs->avg_frame_rate.num ? vs->avg_frame_rate : vs->r_frame_rate);
  const int audio = av_find_best_stream(in.get(), AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
  // Without a sound stream the identifier and the channel count are both 0.
  info->audio_pid = audio >= 0 ? static_cast<uint16_t>(in->streams[audio]->id) : 0;
  info->audio_channels = audio >= 0 ? in->streams[audio]->codecpar->ch_layout.nb_channels : 0;
  if (in->nb_programs > 0) {
    info->pmt_pid = static_cast<uint16_t>(in->programs[0]->pmt_pid);
    info->pcr_pid = static_cast<uint16_t>(in->programs[0]->pcr_pid);
  }
  // When the program names no clock stream, the video stream is taken as the carrier of the clock.
  if (!info->pcr_pid) info->pcr_pid = info->video_pid;
  // Opposite extremes, so the first timed picture replaces both. If first keeps its value, no
  // picture was found, which is reported after the loop.
  int64_t first = INT64_MAX, end = INT64_MIN;
  info->entry_points.clear();
  Packet pkt(av_packet_alloc());
  if (!pkt) return *error = "out of memory", false;
  while (av_read_frame(in.get(), pkt.get()) >= 0) {
    if (pkt->stream_index == video && pkt->pts != AV_NOPTS_VALUE) {
      // 90 kHz: the transport stream's own clock.
      const int64_t pts = av_rescale_q(pkt->pts, vs->time_base, AVRational{1, 90000});
      // A packet without a duration counts as one frame at the average rate: 3600 ticks at 25
      // frames per second.
      const int64_t duration = pkt->duration > 0
                                   ? av_rescale_q(pkt->duration, vs->time_base, AVRational{1, 90000})
                                   : av_rescale_q(1, av_inv_q(vs->avg_frame_rate), AVRational{1, 90000});
      // Packets arrive in coding order, so the earliest and latest shown pictures need a minimum
      // and a maximum, not the first and last packet.
      if (pts < first) first = pts;
      if (pts + duration > end) end = pts + duration;
      // An entry point pairs a key picture's time with the number of the 192-byte source packet it
      // starts in. The division rounds down, so a byte position inside a packet still names that
      // packet: 1924 / 192 gives 10.
      if ((pkt->flags & AV_PKT_FLAG_KEY) && pkt->pos >= 0)
        info->entry_points.push_back({static_cast<uint64_t>(pts), static_cast<uint32_t>(pkt->pos / 192)});
    }
    av_packet_unref(pkt.get());
  }
  if (first == INT64_MAX) return *error = path + ": the clip holds no pictures", false;
  // Halving turns 90 kHz ticks into 45 kHz ones: a start at 126000 becomes 63000, the same 1.4
  // seconds. Entry points stay at 90 kHz.
  info->in_time = static_cast<uint32_t>(first / 2);
  info->out_time = static_cast<uint32_t>(end / 2);
  const int64_t size = avio_size(in->pb);
  info->source_packets = static_cast<uint32_t>(size / 192);
  const double seconds = (end - first) / 90000.0;
  // Bytes per second over the whole file, so sound, graphics and packet headers count as well as
  // the video.
  info->recording_rate = seconds > 0 ? static_cast<uint32_t>(static_cast<double>(size) / seconds) : 0;
  return true;
}

// The checksum of MPEG transport tables: highest bit first, starting from all ones, with no final
// inversion. The common zlib CRC-32 reflects its bits and would give a different value.
uint32_t Crc32(const uint8_t* data, size_t size) {
  uint32_t crc = 0xFFFFFFFF;
  for (size_t i = 0; i < size; ++i) {
    crc ^= static_cast<uint32_t>(data[i]) << 24;
    for (int bit = 0; bit < 8; ++bit) crc = crc & 0x80000000 ? (crc << 1) ^ 0x04C11DB7 : crc << 1;
  }
  return crc;
}

// libavformat names no stream type for menu graphics: the program map tables are rewritten to
// give their stream its own type (0x91) in place of the subtitle type they were muxed with.
bool MarkMenuGraphics(const std::string& path, std::string* error) {
  FILE* f = std::fopen(path.c_str(), "r+b");
  if (!f) return *error = path + ": cannot be reopened", false;
  uint8_t packet[192];
  long at = 0;
  bool marked = false, ok = true;
  while (ok && std::fread(packet, 1, sizeof packet, f) == sizeof packet) {
    // Each 192-byte source packet is a 4-byte header followed by an ordinary 188-byte transport
    // packet.
    uint8_t* ts = packet + 4;
    const bool start = ts[1] & 0x40;
    const int adaptation = (ts[3] >> 4) & 3;
    // The payload starts after the 4 header bytes and, if bit 2 of the field is set, after the
    // adaptation field and its length byte: with a length of 7 that is 4 + 1 + 7 = 12.
    size_t offset = 4 + (adaptation & 2 ? 1 + ts[4] : 0);
    if (ts[0] == 0x47 && start && (adaptation & 1) && offset < 188) {
      offset += 1 + ts[offset];  // pointer field
      uint8_t* section = ts + offset;
      // The 12-bit length counts the bytes after the first three of the section and includes the
      // 4-byte CRC.
      const size_t length = offset + 3 <= 188 ? ((section[1] & 0x0F) << 8 | section[2]) : 0;
      // Program maps are known by their table id 2, not by packet identifier. A PES payload begins
      // 00 00 01, so its second byte reads as 0 here and is passed over. The minimum of 13 is 9
      // further header bytes plus the CRC. A table that runs on into another packet is left alone.
      if (section[0] == 0x02 && length >= 13 && offset + 3 + length <= 188) {
        const size_t end = 3 + length - 4;  // the CRC's place
        // Stream entries begin after the 12 fixed bytes and the program's own descriptors, whose
        // length is in the last two of those bytes.
        size_t es = 12 + ((section[10] & 0x0F) << 8 | section[11]);
        bool changed = false;
        while (es + 5 <= end) {
          const uint16_t pid = static_cast<uint16_t>((section[es + 1] & 0x1F) << 8 | section[es + 2]);
          if (pid == kMenuGraphicsPid && section[es] != 0x91) {
            section[es] = 0x91;
            changed = true;
          }
          // An entry is 5 bytes plus its descriptors: with 10 bytes of descriptors the next one
          // starts 15 further on.
          es += 5 + ((section[es + 3] & 0x0F) << 8 | section[es + 4]);
        }
        if (changed) {
          // The type byte is covered by the CRC, and players drop a table whose CRC does not
          // match. It is recomputed over the bytes before its place and stored highest byte first.
          const uint32_t crc = Crc32(section, end);
          for (int i = 0; i < 4; ++i) section[end + i] = static_cast<uint8_t>(crc >> (24 - 8 * i));
          // The packet is overwritten where it was read. The second seek is needed even though the
          // position is already right: C requires repositioning between a write and a following
          // read on the same stream.
          ok = std::fseek(f, at, SEEK_SET) == 0 &&
               std::fwrite(packet, 1, sizeof packet, f) == sizeof packet &&
               std::fseek(f, at + static_cast<long>(sizeof packet), SEEK_SET) == 0;
          marked = true;
        }
      }
    }
    at += static_cast<long>(sizeof packet);
  }
  // Buffered writes may fail only at closing, so the result counts as part of the rewrite.
  if (std::fclose(f) != 0) ok = false;
  if (!ok) return *error = path + ": cannot be rewritten", false;
  if (!marked) return *error = path + ": the menu graphics are missing from the program map", false;
  return true;
}

// Raw H.264 carries no times, and its pictures come in coding order. A decoding pass tells the
// order they are shown in: each picture shown k-th is due k frames after the first, all moved so
// that none is shown before it is decoded. One entry per video packet, in coding order.
bool DisplayTimes(const std::string& path, int64_t frame_ticks, std::vector<int64_t>* times,
                  std::string* error) {
  Input in;
  if (!Open(path, false, &in, error)) return false;
  const int vidx = av_find_best_stream(in.get(), AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
  const AVCodec* decoder = vidx < 0 ? nullptr : avcodec_find_decoder(in->streams[vidx]->codecpar->codec_id);
  if (!decoder) return *error = path + ": no decoder for the video", false;
  Codec dec(avcodec_alloc_context3(decoder));
  if (!dec || avcodec_parameters_to_context(dec.get(), in->streams[vidx]->codecpar) < 0 ||
      avcodec_open2(dec.get(), decoder, nullptr) < 0)
    return *error = path + ": cannot decode the video", false;
  Packet pkt(av_packet_alloc());
  Frame frame(av_frame_alloc());
  if (!pkt || !frame) return *error = "out of memory", false;
  std::vector<int64_t> shown;  // packet numbers in the order their pictures come out
  int64_t count = 0;
  // Collects the pictures that are ready. The decoder hands them out in display order, each with
  // the time of the packet it came from, which here is that packet's number.
  auto drain = [&]() {
    while (avcodec_receive_frame(dec.get(), frame.get()) == 0) {
      shown.push_back(frame->pts);
      av_frame_unref(frame.get());
    }
  };
  while (av_read_frame(in.get(), pkt.get()) >= 0) {
    if (pkt->stream_index == vidx) {
      // The packet's number in coding order stands in for its time, so it can be read back from
      // the decoded frame.
      pkt->pts = pkt->dts = count++;
      avcodec_send_packet(dec.get(), pkt.get());
      drain();
    }
    av_packet_unref(pkt.get());
  }
  // A null packet makes the decoder release the pictures it still holds for reordering.
  avcodec_send_packet(dec.get(), nullptr);
  drain();
  // A packet whose picture never came out keeps its coding time.
  times->assign(static_cast<size_t>(count), AV_NOPTS_VALUE);
  for (size_t k = 0; k < shown.size(); ++k)
    if (shown[k] >= 0 && shown[k] < count)
      (*times)[static_cast<size_t>(shown[k])] = static_cast<int64_t>(k) * frame_ticks;
  // The largest amount by which a picture would be shown before its decoding time. For coding
  // order I P B B shown as I B B P, the display places are 0, 3, 1, 2 against decoding places 0,
  // 1, 2, 3; the shift is one frame and the times become 1, 4, 2, 3 frames.
  int64_t shift = 0;
  for (int64_t p = 0; p < count; ++p) {
    int64_t& t = (*times)[static_cast<size_t>(p)];
    if (t == AV_NOPTS_VALUE) t = p * frame_ticks;
    shift = std::max(shift, p * frame_ticks - t);
  }
  for (int64_t& t : *times) t += shift;
  return true;
}

}  // namespace

bool MuxClip(const std::string& video_path, const std::string& sound_path, const std::string& out_path,
             ClipInfo* info, std::string* error, const std::function<bool(double)>& progress,
             const std::vector<std::string>* graphics) {
  Input video;
  if (!Open(video_path, true, &video, error)) return false;
  const int vidx = av_find_best_stream(video.get(), AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
  const AVCodecID codec = vidx < 0 ? AV_CODEC_ID_NONE : video->streams[vidx]->codecpar->codec_id;
  if (codec != AV_CODEC_ID_MPEG2VIDEO && codec != AV_CODEC_ID_H264)
    return *error = video_path + ": not an MPEG-2 or H.264 video stream", false;
  AVStream* vin = video->streams[vidx];
  CSound sound;
  const bool has_sound = !sound_path.empty();
  if (has_sound && !sound.Open(sound_path, error)) return false;

  COutput out;
  // Set before the context exists, so that the destructor has the name as soon as it has a file to
  // remove.
  out.path_ = out_path;
  int err = avformat_alloc_output_context2(&out.Ctx(), nullptr, "mpegts", out_path.c_str());
  if (err < 0) return *error = out_path + ": " + AvError(err), false;
  AVFormatContext* oc = out.Ctx();
  // Makes the muxer put 4 bytes before each transport packet. The 192-byte steps in
  // MarkMenuGraphics and ReadBack depend on it.
  av_opt_set(oc->priv_data, "mpegts_m2ts_mode", "1", 0);
  AVStream* vout = avformat_new_stream(oc, nullptr);
  if (!vout || avcodec_parameters_copy(vout->codecpar, vin->codecpar) < 0)
    return *error = "out of memory", false;
  // The input container's tag may mean nothing in a transport stream; zero lets the muxer choose.
  vout->codecpar->codec_tag = 0;
  vout->time_base = AVRational{1, 90000};
  AVStream* aout = nullptr;
  if (has_sound) {
    aout = avformat_new_stream(oc, nullptr);
    if (!aout || avcodec_parameters_from_context(aout->codecpar, sound.Encoder()) < 0)
      return *error = "out of memory", false;
    aout->time_base = AVRational{1, 90000};
  }
  AVStream* gout = nullptr;
  if (graphics) {
    gout = avformat_new_stream(oc, nullptr);
    if (!gout) return *error = "out of memory", false;
    gout->codecpar->codec_type = AVMEDIA_TYPE_SUBTITLE;
    // A graphics codec that the muxer knows, used to get the segments through; MarkMenuGraphics
    // changes the type afterwards and finds the stream by the identifier set on the next line.
    gout->codecpar->codec_id = AV_CODEC_ID_HDMV_PGS_SUBTITLE;
    gout->id = kMenuGraphicsPid;
    gout->time_base = AVRational{1, 90000};
  }
  err = avio_open(&oc->pb, out_path.c_str(), AVIO_FLAG_WRITE);
  if (err < 0) return *error = out_path + ": " + AvError(err), false;
  err = avformat_write_header(oc, nullptr);
  if (err < 0) return *error = out_path + ": " + AvError(err), false;
  const int64_t video_size = avio_size(video->pb);
  Packet vpkt(av_packet_alloc()), apkt(av_packet_alloc());
  if (!vpkt || !apkt) return *error = "out of memory", false;
  bool video_left = true, sound_left = has_sound;
  bool have_v = false, have_a = false;
  int64_t last_dts = AV_NOPTS_VALUE;
  const AVRational rate = vin->avg_frame_rate.num ? vin->avg_frame_rate
                          : vin->r_frame_rate.num ? vin->r_frame_rate
                                                  : AVRational{25, 1};
  // One frame in 90 kHz ticks: 3600 at 25 frames per second, 3003 at 30000/1001.
  const int64_t frame_ticks = av_rescale_q(1, av_inv_q(rate), vout->time_base);
  std::vector<int64_t> times;
  bool have_times = false;
  int64_t packets = 0;
  // At most one video and one sound packet are held at a time. Each pass refills the empty places,
  // then writes the earlier of the two.
  while (video_left || sound_left || have_v || have_a) {
    if (video_left && !have_v) {
      for (;;) {
        if (av_read_frame(video.get(), vpkt.get()) < 0) {
          video_left = false;
          break;
        }
        if (vpkt->stream_index == vidx) {
          av_packet_rescale_ts(vpkt.get(), vin->time_base, vout->time_base);
          // Some packets of a raw stream come without a decoding time.
          if (vpkt->dts == AV_NOPTS_VALUE && vpkt->pts == AV_NOPTS_VALUE) {
            // Raw H.264: decoded one picture after the other at the stream's rate, shown in the
            // order the decoding pass found.
            if (!have_times) {
              // Run once, and only when a packet has neither time, because it decodes the whole
              // video. It opens the file separately, so the reading position here does not move.
              if (!DisplayTimes(video_path, frame_ticks, &times, error)) return false;
              have_times = true;
            }
            // packets counts video packets alone, the same numbering that DisplayTimes uses for
            // its entries.
            vpkt->dts = packets * frame_ticks;
            vpkt->pts =
                static_cast<size_t>(packets) < times.size() ? times[static_cast<size_t>(packets)] : vpkt->dts;
          } else if (vpkt->dts == AV_NOPTS_VALUE) {
            // One tick after the previous packet keeps decoding times rising: after 7200 comes
            // 7201. The first packet has no predecessor and takes its display time.
            vpkt->dts = last_dts != AV_NOPTS_VALUE ? last_dts + 1 : vpkt->pts;
          }
          if (vpkt->pts == AV_NOPTS_VALUE) vpkt->pts = vpkt->dts;
          last_dts = vpkt->dts;
          ++packets;
          vpkt->stream_index = vout->index;
          // The position in the source file has no meaning in the output.
          vpkt->pos = -1;
          have_v = true;
          break;
        }
        av_packet_unref(vpkt.get());
      }
    }
    if (sound_left && !have_a) {
      if (sound.Next(apkt.get(), error)) {
        av_packet_rescale_ts(apkt.get(), sound.Encoder()->time_base, aout->time_base);
        apkt->stream_index = aout->index;
        have_a = true;
      } else {
        if (sound.Failed()) return false;
        sound_left = false;
      }
    }
    // Both inputs can run out within this pass, after the loop condition was tested; without this
    // an empty packet would be written.
    if (!have_v && !have_a) break;
    // The menu with the first picture, each segment a packet of its own: a player holds the
    // whole menu once it has read the clip's start, and drops graphics timed before the clip.
    if (gout && graphics && have_v) {
      const int64_t at = vpkt->pts != AV_NOPTS_VALUE ? vpkt->pts : vpkt->dts;
      for (const std::string& segment : *graphics) {
        Packet gpkt(av_packet_alloc());
        if (!gpkt || av_new_packet(gpkt.get(), static_cast<int>(segment.size())) < 0)
          return *error = "out of memory", false;
        std::copy(segment.begin(), segment.end(), gpkt->data);
        gpkt->pts = gpkt->dts = at;
        gpkt->stream_index = gout->index;
        err = av_interleaved_write_frame(oc, gpkt.get());
        if (err < 0) return *error = out_path + ": " + AvError(err), false;
      }
      // Keeps the menu from being written again, and tells the check after the loop that it was
      // written.
      graphics = nullptr;
    }
    // The earlier of the two goes first, so neither stream runs ahead in the file.
    const bool take_video = have_v && (!have_a || vpkt->dts == AV_NOPTS_VALUE || vpkt->dts <= apkt->dts);
    AVPacket* next = take_video ? vpkt.get() : apkt.get();
    // The muxer takes over the packet's data and leaves the packet blank, ready for the next read.
    err = av_interleaved_write_frame(oc, next);
    if (err < 0) return *error = out_path + ": " + AvError(err), false;
    (take_video ? have_v : have_a) = false;
    // Progress is the share of the source video read so far, reported after video packets only. A
    // false answer stops the work, and the unfinished file is removed on return.
    if (take_video && video_size > 0 && progress &&
        !progress(static_cast<double>(avio_tell(video->pb)) / static_cast<double>(video_size)))
      return *error = "aborted", false;
  }
  // Also writes out the packets still queued for interleaving.
  err = av_write_trailer(oc);
  if (err < 0) return *error = out_path + ": " + AvError(err), false;
  // The file must be closed here, since the steps below open it again by name and need its full
  // contents.
  err = avio_closep(&oc->pb);
  if (err < 0) return *error = out_path + ": " + AvError(err), false;
  if (gout && graphics) return *error = video_path + ": no picture to carry the menu", false;
  if (gout && !MarkMenuGraphics(out_path, error)) return false;
  if (!ReadBack(out_path, info, error)) return false;
  // ReadBack does not fill in the menu's stream, so its identifier is added here.
  if (gout) info->ig_pid = kMenuGraphicsPid;
  // Last of all, so that a clip is left on disk only when it is complete and its information has
  // been read.
  out.Keep();
  return true;
}

}  // namespace disc_engines::bdmv
