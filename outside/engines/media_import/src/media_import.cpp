// media_import: describes an MPEG-1/2 stream file (program stream, transport stream, video or audio
// elementary stream) in the stream-information record the settings modules read by offset. The
// container and codec headers come from the stream-parser library; only the first part of the file
// is read, in bounded pieces.
#include "media_import_record.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "spl/spl_aes.h"
#include "spl/spl_buffers.h"
#include "spl/spl_ps.h"
#include "spl/spl_ts.h"
#include "spl/spl_ves.h"

namespace media_import {
namespace {

constexpr size_t kPiece = 1 << 20;          // bytes read per call
constexpr int64_t kReadLimit = 24ll << 20;  // never more of a file than this

const double kRates[9] = {0, 24000.0 / 1001, 24, 25, 30000.0 / 1001, 30, 50, 60000.0 / 1001, 60};

// Scan order of the quantiser matrices in a sequence header.
const uint8_t kZigzag[64] = {0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,
                             12, 19, 26, 33, 40, 48, 41, 34, 27, 20, 13, 6,  7,  14, 21, 28,
                             35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23, 30, 37, 44, 51,
                             58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63};

// What the video parser reported, from the first sequence header to the second group of pictures.
struct Video {
  bool seq = false, ext = false, display = false, picture = false, coding = false;
  SPL_VES::VESSeqHdr seq_hdr;
  SPL_VES::VESSeqExt seq_ext;
  SPL_VES::VESHdrSeqDisplayExt display_ext;
  SPL_VES::VESPictureCodingExt first_coding;
  bool intra_matrix = false, non_intra_matrix = false;
  uint8_t intra[64] = {}, non_intra[64] = {};
  uint16_t first_vbv_delay = 0;
  // Group of pictures structure.
  int gops = 0;
  bool gop_seen = false;
  SPL_VES::VESGop first_gop;
  int pictures_in_first_gop = 0;
  int pictures = 0;         // in decode order
  int intra_seen = 0;       // I pictures so far, at most two counted
  int intra_index[2] = {};  // decode-order positions of the first two I pictures
  int intra_tr[2] = {};     // and their temporal references
  int anchor_distance = 1;
  int b_run = 0;
  bool anchor_seen = false;
  // Repeated fields (pulldown) in the first group.
  bool repeat_seen = false;
  bool repeat_bottom_first = false;

  bool Complete() const { return seq && picture && intra_seen >= 2; }
  // The I-picture distance in display order: the decode-order distance of the first two I
  // pictures, corrected by the B pictures shown before each of them (open groups).
  int GopLength() const {
    if (intra_seen >= 2) return intra_index[1] - intra_index[0] + intra_tr[1] - intra_tr[0];
    return pictures_in_first_gop > 0 ? pictures_in_first_gop : pictures;
  }
};

struct Audio {
  bool found = false;
  SPL_AES::AESHdr hdr;
};

// Reads the quantiser matrices that follow the fixed part of a sequence header; false when the
// header's bytes end before them.
bool ReadMatrices(const uint8_t* data, int32_t size, Video* v) {
  if (!data || size < 12) return false;
  SPL::BitstreamReader r(data + 4, size - 4);
  r.SkipBits(12 + 12 + 4 + 4 + 18 + 1 + 10 + 1);
  if (r.GetBit()) {
    for (int i = 0; i < 64; ++i) v->intra[kZigzag[i]] = static_cast<uint8_t>(r.GetBits(8));
    v->intra_matrix = true;
  }
  if (r.GetBit()) {
    for (int i = 0; i < 64; ++i) v->non_intra[kZigzag[i]] = static_cast<uint8_t>(r.GetBits(8));
    v->non_intra_matrix = true;
  }
  return !r.Error();
}

// Listens to an MPEG-1/2 video parser.
class VideoListener : public SPL::BaseNotify {
 public:
  explicit VideoListener(Video* v) : v_(v) {}
  void Notify(SPL::StreamStateHelper* h) override {
    auto* s = static_cast<SPL_VES::VESStream*>(h);
    if (v_->Complete()) return;
    SPL::BaseEvent* e = s->GetEvent();
    switch (s->GetState()) {
      case SPL_VES::SeqHdr:
        if (!v_->seq) {
          auto* ev = static_cast<SPL::BaseEventParser<SPL_VES::VESSeqHdr>*>(e);
          if (!ReadMatrices(ev->GetData(), ev->GetSize(), v_)) {
            bad_matrix_ = true;
            return;
          }
          v_->seq_hdr = *ev->GetHeader();
          v_->seq = true;
        }
        break;
      case SPL_VES::SeqExt:
        if (v_->seq && !v_->ext) {
          v_->seq_ext = *static_cast<SPL::BaseEventParser<SPL_VES::VESSeqExt>*>(e)->GetHeader();
          v_->ext = true;
        }
        break;
      case SPL_VES::SeqDisplayExt:
        if (v_->seq && !v_->display) {
          v_->display_ext = *static_cast<SPL::BaseEventParser<SPL_VES::VESHdrSeqDisplayExt>*>(e)->GetHeader();
          v_->display = true;
        }
        break;
      case SPL_VES::Gop:
        if (!v_->seq) break;
        if (v_->gops == 0)
          v_->first_gop = *static_cast<SPL::BaseEventParser<SPL_VES::VESGop>*>(e)->GetHeader();
        // A second group header ends the first group only once it held pictures.
        if (v_->gops == 0 || v_->pictures_in_first_gop > 0) ++v_->gops;
        v_->gop_seen = true;
        break;
      case SPL_VES::PictureHdr: {
        if (!v_->seq) break;
        const auto* p = static_cast<SPL::BaseEventParser<SPL_VES::VESPictureHdr>*>(e)->GetHeader();
        if (!v_->picture) v_->first_vbv_delay = p->vbv_delay;
        v_->picture = true;
        if (p->picture_coding_type == 1 && v_->intra_seen < 2) {
          v_->intra_index[v_->intra_seen] = v_->pictures;
          v_->intra_tr[v_->intra_seen] = p->temporal_reference;
          ++v_->intra_seen;
        }
        ++v_->pictures;
        if (v_->gops <= 1) {
          ++v_->pictures_in_first_gop;
          if (p->picture_coding_type == 3) {
            ++v_->b_run;
          } else {
            if (v_->anchor_seen && v_->b_run + 1 > v_->anchor_distance) v_->anchor_distance = v_->b_run + 1;
            v_->anchor_seen = true;
            v_->b_run = 0;
          }
        }
        break;
      }
      case SPL_VES::PictureCodingExt: {
        if (!v_->picture) break;
        const auto* c = static_cast<SPL::BaseEventParser<SPL_VES::VESPictureCodingExt>*>(e)->GetHeader();
        if (!v_->coding) {
          v_->first_coding = *c;
          v_->coding = true;
        }
        if (c->repeat_first_field && !v_->repeat_seen) {
          v_->repeat_seen = true;
          v_->repeat_bottom_first = c->top_field_first == 0;
        }
        break;
      }
      default:
        break;
    }
  }
  bool BadMatrix() const { return bad_matrix_; }

 private:
  Video* v_;
  bool bad_matrix_ = false;
};

class AudioListener : public SPL::BaseNotify {
 public:
  explicit AudioListener(Audio* a) : a_(a) {}
  void Notify(SPL::StreamStateHelper* h) override {
    auto* s = static_cast<SPL_AES::AESStream*>(h);
    if (a_->found || s->GetState() != SPL_AES::AES_HDR || !s->GetEvent()) return;
    const auto* hdr = static_cast<SPL::BaseEventParser<SPL_AES::AESHdr>*>(s->GetEvent())->GetHeader();
    // Two frames in a row with the same format before the stream counts as MPEG audio.
    if (last_.valid && !hdr->DiffersFrom(last_) && hdr->layer == last_.layer &&
        hdr->sampling_rate == last_.sampling_rate) {
      a_->hdr = *hdr;
      a_->found = true;
    }
    last_ = *hdr;
  }

 private:
  Audio* a_;
  SPL_AES::AESHdr last_;
};

// Hands a plain processor its input and presents what it left unprocessed again with the next
// piece, as the processors expect.
template <class Proc>
class Feeder {
 public:
  void Feed(Proc& proc, const uint8_t* data, size_t size) {
    carry_.insert(carry_.end(), data, data + size);
    size_t at = 0;
    while (at < carry_.size()) {
      const int32_t n = static_cast<int32_t>(std::min(carry_.size() - at, size_t(16) << 20));
      proc.ProcessData(pos_, carry_.data() + at, n, false, false);
      int64_t done = proc.GetProcessedSize();
      if (done < 0) done = 0;
      if (done > n) done = n;
      at += static_cast<size_t>(done);
      pos_ += done;
      if (done < n) break;
    }
    carry_.erase(carry_.begin(), carry_.begin() + static_cast<std::ptrdiff_t>(at));
    // A parser that cannot move on keeps at most one read piece.
    if (carry_.size() > 2 * kPiece) {
      pos_ += static_cast<int64_t>(carry_.size() - kPiece);
      carry_.erase(carry_.begin(), carry_.end() - static_cast<std::ptrdiff_t>(kPiece));
    }
  }
  // Zero bytes after the last piece let the parsers reach the units just before the end.
  void End(Proc& proc) {
    static const uint8_t kPad[512] = {};
    Feed(proc, kPad, sizeof kPad);
  }

 private:
  std::vector<uint8_t> carry_;
  int64_t pos_ = 0;
};

// Watches the first MPEG video and the first MPEG audio stream of a program stream container (a
// program stream, or one PID of a transport stream).
class ContainerWatcher : public SPL::BaseNotify {
 public:
  ContainerWatcher(Video* v, Audio* a) : video_(v), audio_(a) {}
  ~ContainerWatcher() { Unwatch(); }
  void Watch(SPL_PS::PSProgramStream* ps) {
    ps->AddListener(this);
    containers_.insert(ps);
  }
  void Notify(SPL::StreamStateHelper* h) override {
    auto* ps = static_cast<SPL_PS::PSProgramStream*>(h);
    if (ps->GetState() != SPL_PS::PS_STREAM_ADDED || !ps->GetCurrentStream()) return;
    SPL::BaseStream* es = ps->GetCurrentStream()->GetElementaryStream();
    if (auto* v = dynamic_cast<SPL_VES::VESStream*>(es); v && !video_stream_) {
      video_stream_ = v;
      v->AddListener(&video_listener_);
    } else if (auto* a = dynamic_cast<SPL_AES::AESStream*>(es); a && !audio_stream_) {
      audio_stream_ = a;
      a->AddListener(&audio_listener_);
    }
  }
  void Unwatch() {
    if (video_stream_) video_stream_->RemoveListener(&video_listener_);
    if (audio_stream_) audio_stream_->RemoveListener(&audio_listener_);
    video_stream_ = nullptr;
    audio_stream_ = nullptr;
    for (auto* c : containers_) c->RemoveListener(this);
    containers_.clear();
  }
  bool BadMatrix() const { return video_listener_.BadMatrix(); }

 private:
  Video* video_;
  Audio* audio_;
  VideoListener video_listener_{video_};
  AudioListener audio_listener_{audio_};
  SPL_VES::VESStream* video_stream_ = nullptr;
  SPL_AES::AESStream* audio_stream_ = nullptr;
  std::set<SPL_PS::PSProgramStream*> containers_;
};

// Announces the PID streams of a transport stream to the watcher.
class TransportWatcher : public SPL::BaseNotify {
 public:
  TransportWatcher(SPL_TS::TSProcessor* proc, ContainerWatcher* w) : proc_(proc), watcher_(w) {
    proc_->GetStream().AddListener(this);
  }
  ~TransportWatcher() { proc_->GetStream().RemoveListener(this); }
  void Notify(SPL::StreamStateHelper*) override {
    auto& ts = proc_->GetStream();
    if (ts.GetState() == SPL_TS::TS_NEW_PID_STREAM && ts.GetLastPidStream())
      watcher_->Watch(&ts.GetLastPidStream()->GetProgramStream());
  }

 private:
  SPL_TS::TSProcessor* proc_;
  ContainerWatcher* watcher_;
};

// MPEG-1 system streams (ISO/IEC 11172-1), which the program-stream parser does not take: packs and
// packets are walked here and the first video and audio streams' payloads go to the codec parsers.
class Mpeg1System {
 public:
  Mpeg1System(Video* v, Audio* a) : video_listener_(v), audio_listener_(a), video_(v), audio_(a) {
    video_proc_.GetStream().AddListener(&video_listener_);
    audio_proc_.GetStream().AddListener(&audio_listener_);
  }
  ~Mpeg1System() {
    video_proc_.GetStream().RemoveListener(&video_listener_);
    audio_proc_.GetStream().RemoveListener(&audio_listener_);
  }
  bool Done() const { return video_->Complete() && audio_->found; }
  // Zero bytes after the last payload let the parsers reach the units just before the end.
  void End() {
    static const uint8_t kPad[512] = {};
    video_proc_.ProcessData(video_pos_, kPad, sizeof kPad, false, false);
    audio_proc_.ProcessData(audio_pos_, kPad, sizeof kPad, false, false);
  }
  bool BadMatrix() const { return video_listener_.BadMatrix(); }

  void Feed(const uint8_t* data, size_t n) {
    buf_.insert(buf_.end(), data, data + n);
    size_t at = 0;
    while (at + 4 <= buf_.size()) {
      const uint8_t* p = buf_.data() + at;
      if (p[0] != 0 || p[1] != 0 || p[2] != 1) {
        ++at;
        continue;
      }
      const uint8_t id = p[3];
      if (id == 0xBA) {  // pack header: 12 bytes
        if (at + 12 > buf_.size()) break;
        at += 12;
      } else if (id == 0xB9) {  // end code
        at += 4;
      } else if (id >= 0xBB) {
        if (at + 6 > buf_.size()) break;
        const size_t length = size_t(p[4]) << 8 | p[5];
        if (at + 6 + length > buf_.size()) break;
        Packet(id, p + 6, length);
        at += 6 + length;
      } else {
        ++at;
      }
    }
    buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(at));
    if (buf_.size() > 2 * kPiece) buf_.clear();  // no packet is this long: not a system stream here
  }

 private:
  // A packet's header: up to 16 stuffing bytes, the buffer size, then its time stamps.
  void Packet(uint8_t id, const uint8_t* p, size_t n) {
    const bool isVideo = id >= 0xE0 && id <= 0xEF, isAudio = id >= 0xC0 && id <= 0xDF;
    if (!isVideo && !isAudio) return;
    size_t i = 0;
    while (i < n && i < 16 && p[i] == 0xFF) ++i;
    if (i + 2 <= n && (p[i] & 0xC0) == 0x40) i += 2;
    if (i < n && (p[i] & 0xF0) == 0x20)
      i += 5;
    else if (i < n && (p[i] & 0xF0) == 0x30)
      i += 10;
    else if (i < n && p[i] == 0x0F)
      i += 1;
    else
      return;  // not a valid packet header
    if (i >= n) return;
    if (isVideo && (video_id_ < 0 || video_id_ == id)) {
      video_id_ = id;
      video_proc_.ProcessData(video_pos_, p + i, static_cast<int32_t>(n - i), false, false);
      video_pos_ += static_cast<int64_t>(n - i);
    } else if (isAudio && (audio_id_ < 0 || audio_id_ == id)) {
      audio_id_ = id;
      audio_proc_.ProcessData(audio_pos_, p + i, static_cast<int32_t>(n - i), false, false);
      audio_pos_ += static_cast<int64_t>(n - i);
    }
  }

  std::vector<uint8_t> buf_;
  VideoListener video_listener_;
  AudioListener audio_listener_;
  Video* video_;
  Audio* audio_;
  SPL_VES::VESProcessorInPlace video_proc_;
  SPL_AES::AESProcessorInPlace audio_proc_;
  int video_id_ = -1, audio_id_ = -1;
  int64_t video_pos_ = 0, audio_pos_ = 0;
};

// A pack header of an MPEG-1 system stream ('0010' marker) at the start, followed by another start
// code where its 12 bytes end.
bool LooksLikeMpeg1System(const uint8_t* p, size_t n) {
  size_t i = 0;
  while (i < n && i < 64 && p[i] == 0) ++i;
  if (i < 2 || i + 16 > n || p[i] != 1 || p[i + 1] != 0xBA || (p[i + 2] & 0xF0) != 0x20) return false;
  const size_t next = i - 2 + 12;
  return p[next] == 0 && p[next + 1] == 0 && p[next + 2] == 1 && p[next + 3] >= 0xB9;
}

class File {
 public:
  explicit File(const char* path) : f_(std::fopen(path, "rb")) {}
  ~File() {
    if (f_) std::fclose(f_);
  }
  bool Open() const { return f_ != nullptr; }
  // At most one piece, and nothing past the read limit.
  size_t Read(uint8_t* buf) {
    if (!f_ || total_ >= kReadLimit) return 0;
    const size_t want = static_cast<size_t>(std::min<int64_t>(kPiece, kReadLimit - total_));
    const size_t n = std::fread(buf, 1, want, f_);
    total_ += static_cast<int64_t>(n);
    if (n < want && std::ferror(f_)) failed_ = true;
    return n;
  }
  void Rewind() {
    if (!f_) return;
    std::rewind(f_);
    total_ = 0;
  }
  bool Failed() const { return failed_; }

 private:
  FILE* f_;
  int64_t total_ = 0;
  bool failed_ = false;
};

enum class Kind {
  VideoEs = 0,
  Mpeg1System = 1,
  ProgramStream = 2,
  Transport = 3,
  AudioEs = 4,
  Transport192 = 6
};

// An MPEG audio elementary stream: two frame headers of one format, one frame apart.
bool LooksLikeAudioEs(const uint8_t* p, size_t n) {
  size_t at = 0;
  // An ID3v2 tag before the frames.
  if (n >= 10 && std::memcmp(p, "ID3", 3) == 0) {
    const size_t tag = 10 + ((size_t(p[6] & 0x7F) << 21) | (size_t(p[7] & 0x7F) << 14) |
                             (size_t(p[8] & 0x7F) << 7) | size_t(p[9] & 0x7F));
    at = tag;
  }
  if (at + 4 > n) return false;
  SPL_AES::AESHdr a, b;
  if (!a.Parse(p + at, static_cast<int32_t>(n - at)) || a.frame_length <= 0) return false;
  const size_t next = at + static_cast<size_t>(a.frame_length);
  if (next + 4 > n) return false;
  return b.Parse(p + next, static_cast<int32_t>(n - next)) && !b.DiffersFrom(a) && b.layer == a.layer;
}

bool LooksLikeVideoEs(const uint8_t* p, size_t n) {
  size_t i = 0;
  while (i < n && i < 64 && p[i] == 0) ++i;
  return i >= 2 && i + 2 <= n && p[i] == 1 && p[i + 1] == 0xB3;
}

// The target a video stream conforms to, in the numbering of the video types.
int32_t TargetType(const Video& v, Kind kind, double rate) {
  if (!v.seq) return 0;
  const int w = v.seq_hdr.horizontal_size_value | (v.ext ? v.seq_ext.horizontal_size_extension << 12 : 0);
  const int h = v.seq_hdr.vertical_size_value | (v.ext ? v.seq_ext.vertical_size_extension << 12 : 0);
  const bool pal = std::fabs(rate - 25) < 0.01;
  const bool ntsc = std::fabs(rate - 30000.0 / 1001) < 0.01 || std::fabs(rate - 24000.0 / 1001) < 0.01;
  const bool ps = kind == Kind::Mpeg1System || kind == Kind::ProgramStream;
  const uint32_t bits = v.seq_hdr.bit_rate_value;
  if (!v.ext) {
    // Video CD: SIF at 1,150 kbit/s in a system stream.
    if (w == 352 && ((h == 288 && pal) || (h == 240 && ntsc)) && bits == 1150000 / 400 && ps) return 1;
    return 0;
  }
  if (!(pal || ntsc) || !ps) return 2;
  const int vbv = v.seq_hdr.vbv_buffer_size_value | (v.seq_ext.vbv_buffer_size_extension << 10);
  const int lines = pal ? 576 : 480;
  if (w == 480 && h == lines && bits * 400ull <= 2600000 && vbv <= 112) return 3;
  if ((w == 720 || w == 704 || w == 352) && (h == lines || h == lines / 2) && bits * 400ull <= 9800000 &&
      vbv <= 112 && kind == Kind::ProgramStream)
    return 4;
  return 2;
}

void Fill(Record& r, const Video& v, const Audio& a, Kind kind) {
  r.i32(kKind, static_cast<int32_t>(kind));
  double rate = 0;
  if (v.seq && v.picture) {
    const auto& s = v.seq_hdr;
    const bool mpeg2 = v.ext;
    const auto& e = v.seq_ext;
    r.i32(kVideoFound, 1);
    r.i32(kWidth, s.horizontal_size_value | (mpeg2 ? e.horizontal_size_extension << 12 : 0));
    r.i32(kHeight, s.vertical_size_value | (mpeg2 ? e.vertical_size_extension << 12 : 0));
    r.i32(kMpeg2, mpeg2 ? 1 : 0);
    const uint32_t bits = s.bit_rate_value | (mpeg2 ? uint32_t(e.bit_rate_extension) << 18 : 0);
    const bool vbr = (!mpeg2 && s.bit_rate_value == 0x3FFFF) || (mpeg2 && v.first_vbv_delay == 0xFFFF);
    r.dbl(kBitRate, (!mpeg2 && s.bit_rate_value == 0x3FFFF) ? 0.0 : bits * 400.0);
    r.i32(kRateMode, vbr ? 0xFFFF : 0);
    const int n = mpeg2 ? e.frame_rate_extension_n : 0, d = mpeg2 ? e.frame_rate_extension_d : 0;
    rate = kRates[s.frame_rate_code] * (n + 1) / (d + 1);
    r.dbl(kFrameRate, rate);
    // Repeated fields: a 2:3 pulldown stream shows four coded frames in five display frames.
    r.dbl(kCodedFrameRate, v.repeat_seen ? rate * 4 / 5 : rate);
    const bool progressive = mpeg2 && e.progressive_sequence;
    if (v.repeat_seen) r.i32(progressive ? kPulldownProgressive : kPulldownInterlaced, v.repeat_bottom_first);
    r.i32(kProfile, mpeg2 ? (e.profile_and_level_indication >> 4) & 7 : 0);
    r.i32(kLevel, mpeg2 ? e.profile_and_level_indication & 15 : 0);
    r.i32(kAnchorDistance, v.anchor_distance);
    r.i32(kGopLength, v.GopLength());
    r.i32(kClosedGop, v.gop_seen ? v.first_gop.closed_gop : 0);
    r.i32(kAspect, s.aspect_ratio_information);
    r.i32(kFrameRateCode, s.frame_rate_code);
    r.i32(kVbvBufferSize, s.vbv_buffer_size_value | (mpeg2 ? e.vbv_buffer_size_extension << 10 : 0));
    r.i32(kConstrained, s.constrained_parameters_flag);
    r.i32(kProgressiveSequence, mpeg2 ? e.progressive_sequence : 1);
    r.i32(kChromaFormat, mpeg2 ? e.chroma_format_code : 1);
    r.i32(kRateExtN, n);
    r.i32(kRateExtD, d);
    int format = 5;  // unspecified
    if (v.display)
      format = v.display_ext.video_format;
    else if (std::fabs(rate - 25) < 0.01 || std::fabs(rate - 50) < 0.01)
      format = 1;
    else if (std::fabs(rate - 30000.0 / 1001) < 0.01 || std::fabs(rate - 60000.0 / 1001) < 0.01)
      format = 2;
    r.i32(kVideoFormat, format);
    if (v.display) {
      r.i32(kColourDescription, v.display_ext.colour_description);
      r.i32(kColourPrimaries, v.display_ext.colour_primaries);
      r.i32(kTransfer, v.display_ext.transfer_characteristics);
      r.i32(kMatrixCoefficients, v.display_ext.matrix_coefficients);
      r.i32(kDisplayWidth, v.display_ext.display_horizontal_size);
      r.i32(kDisplayHeight, v.display_ext.display_vertical_size);
      r.i32(kSequenceDisplayFlag, 1);
    }
    if (v.coding) {
      const auto& c = v.first_coding;
      r.i32(kDcPrecision, c.intra_dc_precision);
      r.i32(kPictureStructure, c.picture_structure);
      r.i32(kTopFieldFirst, c.top_field_first);
      r.i32(kFramePredFrameDct, c.frame_pred_frame_dct);
      r.i32(kIntraVlc, c.intra_vlc_format);
      r.i32(kProgressiveFrame, c.progressive_frame);
      r.i32(kQScaleType, c.q_scale_type);
      r.i32(kAlternateScan, c.alternate_scan);
    } else {
      r.i32(kPictureStructure, 3);
      r.i32(kProgressiveFrame, 1);
      r.i32(kFramePredFrameDct, 1);
    }
    if (v.gop_seen) {
      r.i32(kDropFrame, v.first_gop.drop_frame_flag);
      r.i32(kTcHours, v.first_gop.time_code_hours);
      r.i32(kTcMinutes, v.first_gop.time_code_minutes);
      r.i32(kTcSeconds, v.first_gop.time_code_seconds);
      r.i32(kTcPictures, v.first_gop.time_code_pictures);
    }
    r.i32(kIntraMatrixFlag, v.intra_matrix);
    r.i32(kNonIntraMatrixFlag, v.non_intra_matrix);
    for (int i = 0; i < 64; ++i) {
      if (v.intra_matrix) r.i32(kIntraMatrix + 4 * i, v.intra[i]);
      if (v.non_intra_matrix) r.i32(kNonIntraMatrix + 4 * i, v.non_intra[i]);
    }
  }
  if (a.found) {
    const auto& h = a.hdr;
    r.i32(kAudioFound, 1);
    r.i32(kAudioFound2, 1);
    r.i32(kAudioFrequency, h.sampling_rate);
    r.i32(kAudioMode, h.mode);
    r.i32(kAudioLayer, 4 - h.layer);
    r.i32(kAudioProtection, h.protection_bit);
    r.i32(kAudioBitrateIndex, h.bitrate_index);
    r.i32(kAudioModeExtension, h.mode_extension);
    r.i32(kAudioCopyright, h.copy_bit);
    r.i32(kAudioOriginal, h.original_bit);
    r.i32(kAudioEmphasis, h.emphasis);
  }
  int32_t target = TargetType(v, kind, rate);
  if (!(v.seq && v.picture) && a.found) target = a.hdr.version == 3 ? 0 : 2;
  r.i32(kTargetType, target);
}

// Checks what the headers claim before anything of them is handed out.
const char* Implausible(const Video& v) {
  if (!v.seq) return nullptr;
  const auto& s = v.seq_hdr;
  if (s.horizontal_size_value == 0 || s.vertical_size_value == 0) return "a picture size of zero";
  if (s.frame_rate_code < 1 || s.frame_rate_code > 8) return "a reserved frame rate code";
  // MPEG-1 codes pel aspect ratios 1 .. 14, MPEG-2 display aspect ratios 1 .. 4.
  if (s.aspect_ratio_information < 1 || s.aspect_ratio_information > (v.ext ? 4 : 14))
    return "a reserved aspect ratio code";
  if (v.ext && (v.seq_ext.chroma_format_code < 1)) return "a reserved chroma format";
  return nullptr;
}

}  // namespace

// Program and transport streams decide each stream's codec by detection over the file's first
// megabytes; the codec streams it makes then parse the file again from its first byte.
template <class Proc>
void DetectThenParse(Proc& proc, File& f, std::vector<uint8_t>& buf, size_t n, const Video& v,
                     const Audio& a) {
  constexpr int64_t kDetectMin = 2 << 20, kDetectMax = 16 << 20;
  {
    Feeder<Proc> feed;
    int64_t seen = 0;
    for (; n > 0; n = f.Read(buf.data())) {
      feed.Feed(proc, buf.data(), n);
      seen += static_cast<int64_t>(n);
      if (seen >= kDetectMax || (seen >= kDetectMin && proc.GetStream().IsDetectionComplete(false))) break;
    }
    feed.End(proc);
  }
  if (f.Failed()) return;
  proc.GetStream().CompleteDetection();
  if (v.Complete() && a.found) return;
  proc.Reset();
  f.Rewind();
  Feeder<Proc> feed;
  for (n = f.Read(buf.data()); n > 0 && !(v.Complete() && a.found); n = f.Read(buf.data()))
    feed.Feed(proc, buf.data(), n);
  feed.End(proc);
}

int Describe(Record& r, std::string* why) {
  const char* path = r.Path();
  if (!path || !*path) {
    *why = "no file name";
    return 3;
  }
  File f(path);
  if (!f.Open()) {
    *why = std::strerror(errno);
    return 1;
  }
  std::vector<uint8_t> buf(kPiece);
  size_t n = f.Read(buf.data());
  if (n == 0) {
    *why = f.Failed() ? "the file cannot be read" : "the file is empty";
    return 1;
  }
  Video v;
  Audio a;
  Kind kind;
  bool bad_matrix = false;
  const int32_t probe = static_cast<int32_t>(n);
  SPL_TS::TSStreamDescriptor ts;
  SPL_PS::DetectPES ps;
  if (ts.Detect(buf.data(), probe)) {
    kind = ts.stride == 192 ? Kind::Transport192 : Kind::Transport;
    SPL_TS::TSProcessor proc;
    ContainerWatcher watcher(&v, &a);
    TransportWatcher tw(&proc, &watcher);
    DetectThenParse(proc, f, buf, n, v, a);
    bad_matrix = watcher.BadMatrix();
    watcher.Unwatch();
  } else if (LooksLikeMpeg1System(buf.data(), n)) {
    kind = Kind::Mpeg1System;
    Mpeg1System demux(&v, &a);
    for (; n > 0 && !demux.Done(); n = f.Read(buf.data())) demux.Feed(buf.data(), n);
    demux.End();
    bad_matrix = demux.BadMatrix();
  } else if (ps.Detect(buf.data(), probe)) {
    kind = Kind::ProgramStream;
    SPL_PS::PSProcessor proc;
    ContainerWatcher watcher(&v, &a);
    watcher.Watch(&proc.GetStream());
    DetectThenParse(proc, f, buf, n, v, a);
    bad_matrix = watcher.BadMatrix();
    watcher.Unwatch();
  } else if (LooksLikeVideoEs(buf.data(), n)) {
    kind = Kind::VideoEs;
    SPL_VES::VESProcessorInPlace proc;
    VideoListener listener(&v);
    proc.GetStream().AddListener(&listener);
    int64_t pos = 0;
    for (; n > 0 && !v.Complete(); n = f.Read(buf.data())) {
      proc.ProcessData(pos, buf.data(), static_cast<int32_t>(n), false, false);
      pos += static_cast<int64_t>(n);
    }
    static const uint8_t kPad[512] = {};
    proc.ProcessData(pos, kPad, sizeof kPad, false, false);
    proc.GetStream().RemoveListener(&listener);
    bad_matrix = listener.BadMatrix();
  } else if (LooksLikeAudioEs(buf.data(), n)) {
    kind = Kind::AudioEs;
    SPL_AES::AESProcessorInPlace proc;
    AudioListener listener(&a);
    proc.GetStream().AddListener(&listener);
    proc.ProcessData(0, buf.data(), static_cast<int32_t>(n), false, false);
    proc.GetStream().RemoveListener(&listener);
  } else {
    *why = "not an MPEG program, transport or elementary stream";
    return 2;
  }
  if (f.Failed()) {
    *why = "the file cannot be read";
    return 1;
  }
  if (bad_matrix && !v.seq) {
    *why = "a sequence header ends inside its quantiser matrices";
    return 2;
  }
  if (const char* bad = Implausible(v)) {
    *why = std::string("the sequence header gives ") + bad;
    return 2;
  }
  const bool video = v.seq && v.picture && (!v.ext || v.coding);
  if (!video && !a.found) {
    *why = v.seq ? "the video ends before its first complete picture header"
                 : "no complete MPEG video sequence header or MPEG audio frame";
    return 2;
  }
  if (!video) v.seq = false;
  Fill(r, v, a, kind);
  return 0;
}

}  // namespace media_import

#define MEDIA_IMPORT_EXPORT extern "C" __attribute__((visibility("default")))

MEDIA_IMPORT_EXPORT void mpegInInfoInit(unsigned char* info) {
  if (!info) return;
  // Only the fields behind the path; the caller sets the path afterwards.
  std::memset(info + media_import::kFirstField, 0, media_import::kRecordSize - media_import::kFirstField);
}

MEDIA_IMPORT_EXPORT int mpegInGetInfo(unsigned char* info) {
  if (!info) return 3;
  media_import::Record r(info);
  // Nothing is written unless the whole description succeeds.
  std::vector<unsigned char> scratch(media_import::kRecordSize, 0);
  std::memcpy(scratch.data(), info, media_import::kFirstField);
  media_import::Record out(scratch.data());
  std::string why;
  const int result = media_import::Describe(out, &why);
  if (result != 0) {
    const char* path = r.Path();
    std::fprintf(stderr, "media_import: %s: %s\n", path ? path : "(none)", why.c_str());
    return result;
  }
  std::memcpy(info + media_import::kFirstField, scratch.data() + media_import::kFirstField,
              media_import::kRecordSize - media_import::kFirstField);
  return 0;
}
