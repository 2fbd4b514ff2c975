/*
 * Turns the bytes of an elementary stream into a list of frames and one text of stream parameters.
 * MakeDumper looks a kind up in Registry; for the kinds other than LPCM, FeedDumper passes the
 * input to an SPL processor, whose events reach the subclass's Notify, which pushes frames. Video
 * and DTS frames are pushed with size -1, because their end is known only once the next one
 * starts, while the other audio kinds take the size from the header. Finish closes the open sizes
 * from the total byte count, so it belongs after the last Feed. LPCM has a small state machine of
 * its own.
 */
#include "spl_dump_core.h"

#include <cstdio>
#include <cstdarg>
#include <cstring>
#include <map>
#include <functional>

#include "spl/spl_aac.h"
#include "spl/spl_ac3.h"
#include "spl/spl_aes.h"
#include "spl/spl_dts.h"
#include "spl/spl_h264.h"
#include "spl/spl_lpcm.h"
#include "spl/spl_mpeg4.h"
#include "spl/spl_vc1.h"
#include "spl/spl_ves.h"

namespace spl_dump {
namespace {

// The attribute lets the compiler check the arguments against the format string, as it does for
// printf.
std::string Fmt(const char* f, ...) __attribute__((format(printf, 1, 2)));
std::string Fmt(const char* f, ...) {
  // Longer text is cut to 511 characters by vsnprintf, so a parameter line built in one call has
  // to stay below that.
  char buf[512];
  va_list ap;
  va_start(ap, f);
  vsnprintf(buf, sizeof buf, f, ap);
  va_end(ap);
  return buf;
}

// Drives a plain processor: re-presents the unprocessed tail with the next input and skips the
// bytes of a unit that ran past the end of the previous input.
template <class Proc>
class FeedDumper : public Dumper, public SPL::BaseNotify {
 public:
  // True when the processor has GetPendingDrop, which marks the in-place variants. It is settled
  // at compile time, so Feed holds only the code of one of the two modes.
  static constexpr bool kInPlace = requires(Proc & p) { p.GetPendingDrop(); };
  // Events arrive through Notify, which the subclass implements. They are raised while Feed runs,
  // when the subclass is fully built; the destructor unregisters while proc_ still exists.
  FeedDumper() { proc_.GetStream().AddListener(this); }
  ~FeedDumper() override { proc_.GetStream().RemoveListener(this); }

  void Feed(const uint8_t* data, size_t size) override {
    // Counts every byte given, including those later dropped or still carried, because Finish
    // measures the last frame against it.
    total_ += static_cast<int64_t>(size);
    if constexpr (kInPlace) {
      // The in-place processor keeps what it has not parsed itself; pieces stay well below its buffer.
      while (size > 0) {
        // An input of 600 KiB goes in as pieces of 256, 256 and 88 KiB.
        const size_t n = size < (256u << 10) ? size : (256u << 10);
        proc_.ProcessData(pos_, data, static_cast<int32_t>(n), false, false);
        // Here pos_ advances by what was handed over, not by what was parsed, since the unparsed
        // rest stays inside the processor.
        pos_ += static_cast<int64_t>(n);
        data += n;
        size -= n;
      }
      return;
    }
    // These bytes belong to a unit that was already reported, so they are passed over without
    // parsing, yet pos_ still moves so that later offsets stay true. A unit longer than several
    // inputs uses up drop_ over several calls.
    if (drop_ > 0) {
      const size_t d = static_cast<uint64_t>(drop_) < size ? static_cast<size_t>(drop_) : size;
      drop_ -= static_cast<int64_t>(d);
      data += d;
      size -= d;
      pos_ += static_cast<int64_t>(d);
    }
    if (size == 0) return;
    // With nothing carried, the caller's buffer is parsed directly and only its unparsed tail gets
    // copied. Otherwise the new bytes must join the tail first, so that a header split between two
    // inputs is seen whole.
    if (carry_.empty()) {
      Run(data, size, false);
    } else {
      carry_.insert(carry_.end(), data, data + size);
      Run(carry_.data(), carry_.size(), true);
    }
  }

  Result Finish() override {
    Result r;
    // Works on a copy, so frames_ keeps its open sizes of -1.
    r.frames = frames_;
    for (size_t i = 0; i < r.frames.size(); ++i) {
      Frame& f = r.frames[i];
      // An open frame ends where the next one starts, or at the end of the stream. Frames at 0 and
      // 5000 in a stream of 9000 bytes get sizes 5000 and 4000.
      if (f.size < 0) f.size = (i + 1 < r.frames.size() ? r.frames[i + 1].offset : total_) - f.offset;
      // A header may announce more than the stream holds. A 1152-byte frame at 9000 in a stream of
      // 10000 bytes gives cut_size 1152, while cut_have and the listed size become 1000.
      if (f.offset + f.size > total_) {
        r.cut_offset = f.offset;
        r.cut_size = f.size;
        r.cut_have = f.size = total_ - f.offset;
      }
    }
    r.params = Params();
    return r;
  }

 protected:
  virtual std::string Params() = 0;
  // A size of -1 leaves the frame open until Finish.
  void Push(int64_t offset, int64_t size, char type) { frames_.push_back(Frame{offset, size, type}); }

  Proc proc_;
  std::vector<Frame> frames_;
  int64_t total_ = 0;

 private:
  void Run(const uint8_t* buf, size_t len, bool from_carry) {
    // Callers feed at most 1 GiB at a time; the carried tail is small.
    const int32_t n = static_cast<int32_t>(len);
    proc_.ProcessData(pos_, buf, n, false, false);
    int64_t processed = proc_.GetProcessedSize();
    // The result moves a pointer and shortens a length below, so it is held within 0 to n.
    if (processed < 0) processed = 0;
    if (processed > n) processed = n;
    const int64_t end = proc_.GetLastUnitEnd();
    // The last unit reaches beyond this buffer. If it ends at 1000 and 600 bytes were given, the
    // next 400 input bytes are dropped. drop_ is 0 on entry, because Feed gets here only with
    // bytes left after dropping.
    if (end > n) drop_ = end - n;
    pos_ += processed;
    buf += processed;
    len -= static_cast<size_t>(processed);
    // The carry buffer keeps its storage, so that its pages are touched only once.
    if (from_carry) {
      // Source and target both lie in carry_ and may overlap, which memcpy would not allow. The
      // resize after it only shrinks the vector.
      if (len) memmove(carry_.data(), buf, len);
      carry_.resize(len);
    } else {
      carry_.assign(buf, buf + len);
    }
  }

  // Unparsed tail of the plain mode; its first byte lies at stream position pos_.
  std::vector<uint8_t> carry_;
  int64_t pos_ = 0;
  int64_t drop_ = 0;
};

// ---- MPEG-1/2 video: a frame runs from the first header after the previous picture to the next.
template <class Proc>
class MpvDumper : public FeedDumper<Proc> {
 public:
  void Notify(SPL::StreamStateHelper*) override {
    // The base class depends on Proc, so its members are found only through this->.
    auto& s = this->proc_.GetStream();
    SPL::BaseEvent* e = s.GetEvent();
    auto& c = this->proc_.GetConsumer();
    switch (s.GetState()) {
      case SPL_VES::SeqHdr:
        // Each sequence header replaces the last, so Params reports the latest one, unlike the
        // audio dumpers, which keep the first.
        seq_ = c.seq;
        have_seq_ = true;
        [[fallthrough]];
      case SPL_VES::Gop:
        // Only the first header since the last picture sets the start; a GOP header after a
        // sequence header leaves it alone.
        if (pending_ < 0) pending_ = e->GetPosition();
        break;
      case SPL_VES::SeqExt:
        if (pending_ < 0) pending_ = e->GetPosition();
        ext_ = c.seq_ext;
        have_ext_ = true;
        break;
      case SPL_VES::PictureHdr: {
        // Indexed by coding_type. Values outside 1 to 4 give type 0, for which FormatCsv leaves
        // out the type column.
        static const char kTypes[5] = {0, 'I', 'P', 'B', 'D'};
        this->Push(pending_ >= 0 ? pending_ : e->GetPosition(), -1,
                   kTypes[c.picture.coding_type <= 4 ? c.picture.coding_type : 0]);
        pending_ = -1;
        break;
      }
      case SPL_VES::PictureCodingExt:
        // Two field pictures make one frame.
        if (c.picture_ext.picture_structure != 3) {
          // The second field's header has already pushed a frame of its own, which is removed
          // here; the first field's frame then stretches over both. With fields at 0 and 4000 and
          // the next picture at 9000, one frame of 9000 bytes remains, with the first field's
          // type.
          if (first_field_) {
            if (!this->frames_.empty()) this->frames_.pop_back();
            first_field_ = false;
          } else {
            first_field_ = true;
          }
        } else {
          // A full frame picture clears the flag, so an unpaired field before it is not matched
          // with a later one.
          first_field_ = false;
        }
        break;
      default:
        break;
    }
  }

 private:
  std::string Params() override {
    if (!have_seq_) return "kind=mpv";
    uint32_t w = seq_.width, h = seq_.height;
    double fps = seq_.frame_rate;
    uint32_t bitrate = seq_.bit_rate;
    std::string extra;
    if (have_ext_) {
      // The sequence header holds the low 12 bits of each dimension and the extension the bits
      // above: an extension of 1 with low bits 0 gives 4096.
      w |= uint32_t(ext_.horizontal_size_extension) << 12;
      h |= uint32_t(ext_.vertical_size_extension) << 12;
      // The extension scales the base rate by (n+1)/(d+1): 25 with n=1 and d=0 becomes 50.
      fps = fps * (ext_.frame_rate_extension_n + 1) / (ext_.frame_rate_extension_d + 1);
      bitrate = (seq_.bit_rate_value | (uint32_t(ext_.bit_rate_extension) << 18)) * 400u;
      extra = Fmt(",profile=%u,level=%u,chroma_format=%u,progressive=%u", ext_.profile, ext_.level,
                  ext_.chroma_format, ext_.progressive_sequence);
    }
    return Fmt("kind=%s,width=%u,height=%u,frame_rate=%.3f,aspect_ratio_information=%u,bit_rate=%u",
               have_ext_ ? "mpeg2video" : "mpeg1video", w, h, fps, seq_.aspect_ratio_information, bitrate) +
           extra;
  }
  SPL_VES::VESSeqHdr seq_;
  SPL_VES::VESSeqExt ext_;
  bool have_seq_ = false, have_ext_ = false, first_field_ = false;
  // Start of the frame being gathered, or -1 when no header has come since the last picture. The
  // other video dumpers use their pending_ the same way.
  int64_t pending_ = -1;
};

// ---- H.264: an access unit starts at the first AUD, SPS, PPS or SEI after the previous picture's
// slices, or else at the first slice of a new picture (first_mb_in_slice 0).
template <class Proc>
class H264Dumper : public FeedDumper<Proc> {
 public:
  void Notify(SPL::StreamStateHelper*) override {
    auto& s = this->proc_.GetStream();
    const int64_t pos = s.GetEvent()->GetPosition();
    auto& c = this->proc_.GetConsumer();
    switch (s.GetState()) {
      case SPL_H264::H264_SPS:
        sps_ = c.sps;
        [[fallthrough]];
      case SPL_H264::H264_PPS:
      case SPL_H264::H264_SEI:
      case SPL_H264::H264_AUD:
        // The earliest of these units wins: with an AUD at 0, an SPS at 6 and a slice at 40, the
        // access unit starts at 0.
        if (pending_ < 0 && (after_vcl_ || this->frames_.empty())) pending_ = pos;
        break;
      case SPL_H264::H264_SLICE:
        // Waiting headers open a new picture even when first_mb_in_slice is not 0, and so does the
        // very first slice of the stream. A slice meeting none of the three conditions belongs to
        // the picture already pushed.
        if (c.slice.first_mb_in_slice == 0 || this->frames_.empty() || pending_ >= 0) {
          this->Push(pending_ >= 0 ? pending_ : pos, -1, c.slice.PictureType());
        } else if (!this->frames_.empty() && this->frames_.back().type != 'I') {
          // A picture of mixed slices counts as its most intra slice type.
          const char t = c.slice.PictureType();
          if (t == 'I' || (t == 'P' && this->frames_.back().type == 'B')) this->frames_.back().type = t;
        }
        pending_ = -1;
        after_vcl_ = true;
        break;
      default:
        break;
    }
  }

 private:
  std::string Params() override {
    if (!sps_.IsValid()) return "kind=h264";
    std::string fr = "0";
    // A tick count of zero would divide by zero, so the rate stays "0". Two ticks make one frame:
    // time_scale 50 with num_units_in_tick 1 gives 25.000.
    if (sps_.timing_info_present_flag && sps_.num_units_in_tick)
      fr = Fmt("%.3f", double(sps_.time_scale) / (2.0 * sps_.num_units_in_tick));
    return Fmt(
        "kind=h264,width=%u,height=%u,frame_rate=%s,profile_idc=%u,level_idc=%u,chroma_format_idc=%u,"
        "bit_depth_luma=%u,frame_mbs_only=%u",
        sps_.Width(), sps_.Height(), fr.c_str(), sps_.profile_idc, sps_.level_idc, sps_.chroma_format_idc,
        sps_.bit_depth_luma_minus8 + 8, sps_.frame_mbs_only_flag);
  }
  SPL_H264::H264HdrSeqParSet sps_;
  int64_t pending_ = -1;
  bool after_vcl_ = false;
};

// ---- Audio: one frame per recognised header, sized by the header.
template <class Proc>
class MpaDumper : public FeedDumper<Proc> {
 public:
  void Notify(SPL::StreamStateHelper*) override {
    const auto& h = this->proc_.GetConsumer().header;
    // Must come before Push, which makes frames_ non-empty. The parameters thus describe the first
    // frame, whatever later headers say.
    if (this->frames_.empty()) first_ = h;
    this->Push(this->proc_.GetStream().GetEvent()->GetPosition(), h.frame_length, 0);
  }

 private:
  std::string Params() override {
    if (!first_.IsValid()) return "kind=mpa";
    // The header's layer code runs backwards: 3 prints as layer 1 and 1 as layer 3. Mode 3 is
    // single channel; the other modes have two.
    return Fmt("kind=mpa,layer=%d,version=%d,sample_rate=%d,channels=%d,bit_rate=%d", 4 - first_.layer,
               first_.version, first_.sampling_rate, first_.mode == 3 ? 1 : 2, first_.bit_rate);
  }
  SPL_AES::AESHdr first_;
};

template <class Proc>
class AacDumper : public FeedDumper<Proc> {
 public:
  void Notify(SPL::StreamStateHelper*) override {
    const auto& h = this->proc_.GetConsumer().header;
    if (this->frames_.empty()) first_ = h;
    this->Push(this->proc_.GetStream().GetEvent()->GetPosition(), h.aac_frame_length, 0);
  }

 private:
  std::string Params() override {
    if (!first_.IsValid()) return "kind=aac";
    // The ADTS profile is one less than the MPEG-4 audio object type, so a stored 1 prints as 2.
    return Fmt("kind=aac,profile=%d,sample_rate=%d,channels=%d", first_.profile + 1, first_.sampling_rate,
               first_.channels);
  }
  SPL_AAC::AACHdr first_;
};

template <class Proc>
class Ac3Dumper : public FeedDumper<Proc> {
 public:
  void Notify(SPL::StreamStateHelper*) override {
    const auto& h = this->proc_.GetConsumer().header;
    if (this->frames_.empty()) first_ = h;
    this->Push(this->proc_.GetStream().GetEvent()->GetPosition(), h.frame_size, 0);
  }

 private:
  std::string Params() override {
    if (!first_.IsValid()) return "kind=ac3";
    // A bsid above 10 marks Enhanced AC-3: 8 prints as ac3, 16 as eac3.
    return Fmt("kind=%s,sample_rate=%u,channels=%u,bit_rate=%d,frame_size=%u",
               first_.bsid > 10 ? "eac3" : "ac3", first_.sample_rate, first_.channels, first_.bit_rate,
               first_.frame_size);
  }
  SPL_AC3::AC3Hdr first_;
};

// Gathers core frames for DtsDumper. They are left open rather than sized by the header, so that
// each also covers the extension substreams up to the next core frame. Params stays empty because
// DtsDumper writes the text from the public member first.
template <class Proc>
class DtsCoreDumper : public FeedDumper<Proc> {
 public:
  void Notify(SPL::StreamStateHelper*) override {
    const auto& h = this->proc_.GetConsumer().header;
    if (this->frames_.empty()) first = h;
    this->Push(this->proc_.GetStream().GetEvent()->GetPosition(), -1, 0);
  }
  std::string Params() override { return ""; }
  SPL_DTS::DTSHdr first;
};

// Counterpart for the extension substreams. Its frames are listed only when the core parser found
// none, but its first header adds to the parameters either way.
template <class Proc>
class DtsHdDumper : public FeedDumper<Proc> {
 public:
  void Notify(SPL::StreamStateHelper*) override {
    const auto& h = this->proc_.GetConsumer().header;
    if (this->frames_.empty()) first = h;
    this->Push(this->proc_.GetStream().GetEvent()->GetPosition(), -1, 0);
  }
  std::string Params() override { return ""; }
  SPL_DTS::DTSHDHdr first;
};

// DTS: a frame is a core frame with the extension substreams that follow it, or an extension
// substream alone when the stream has no core.
template <class Core, class Hd>
class DtsDumper : public Dumper {
 public:
  // Both parsers read the same bytes, so their offsets and totals refer to the same stream.
  void Feed(const uint8_t* data, size_t size) override {
    core_.Feed(data, size);
    hd_.Feed(data, size);
  }
  Result Finish() override {
    Result core = core_.Finish(), hd = hd_.Finish();
    Result r;
    // With cores at 0 and 3000, substreams at 1000 and 4000 and 5000 bytes in all, the core list
    // gives frames of 3000 and 2000 bytes, which already include the substreams.
    const Result& used = core.frames.empty() ? hd : core;
    r.frames = used.frames;
    r.cut_offset = used.cut_offset;
    r.cut_size = used.cut_size;
    r.cut_have = used.cut_have;
    std::string p = "kind=dts";
    if (core_.first.IsValid())
      p += Fmt(",sample_rate=%u,amode=%u,lfe=%u,bit_rate=%d,fsize=%u,packed14=%d", core_.first.sample_rate,
               core_.first.AMODE, core_.first.LFF ? 1 : 0, core_.first.bit_rate, core_.first.FSIZE + 1,
               core_.first.packed14 ? 1 : 0);
    if (hd_.first.IsValid())
      p += Fmt(",hd=1,reference_clock=%u,assets=%u", hd_.first.reference_clock, hd_.first.assets);
    r.params = p;
    return r;
  }

 private:
  DtsCoreDumper<Core> core_;
  DtsHdDumper<Hd> hd_;
};

// ---- MPEG-4 visual: a frame runs from the first unit after the previous plane to the next.
template <class Proc>
class M4vDumper : public FeedDumper<Proc> {
 public:
  void Notify(SPL::StreamStateHelper*) override {
    auto& s = this->proc_.GetStream();
    const int64_t pos = s.GetEvent()->GetPosition();
    auto& c = this->proc_.GetConsumer();
    switch (s.GetState()) {
      // Pushing here needs no look at what precedes the plane: any other unit has already left its
      // position in pending_ through the default branch.
      case SPL_MPEG4::MPEG4_VOP:
        this->Push(pending_ >= 0 ? pending_ : pos, -1, c.vop.PictureType());
        pending_ = -1;
        break;
      case SPL_MPEG4::MPEG4_VOL:
        vol_ = c.vol;
        // Falls through because a VOL may also be the first unit of the next frame.
        [[fallthrough]];
      default:
        if (s.GetState() == SPL_MPEG4::MPEG4_VISOBJSEQ) pli_ = c.visobjseq.profile_and_level_indication;
        if (pending_ < 0) pending_ = pos;
        break;
    }
  }

 private:
  std::string Params() override {
    if (!vol_.IsValid()) return "kind=m4v";
    std::string fr = "0";
    // A rate is given only for a fixed, non-zero increment: resolution 25 with increment 1 gives
    // 25.000. Otherwise it stays "0".
    if (vol_.fixed_vop_rate && vol_.fixed_vop_time_increment)
      fr = Fmt("%.3f", double(vol_.vop_time_increment_resolution) / vol_.fixed_vop_time_increment);
    return Fmt(
        "kind=m4v,width=%d,height=%d,time_base=%u,frame_rate=%s,profile_and_level=%u,object_type=%u,"
        "interlaced=%u,quarter_sample=%u",
        vol_.video_object_layer_width, vol_.video_object_layer_height, vol_.vop_time_increment_resolution,
        fr.c_str(), pli_, vol_.video_object_type_indication, vol_.interlaced, vol_.quarter_sample);
  }
  SPL_MPEG4::MPEG4HdrVidObjLayer vol_;
  unsigned pli_ = 0;
  int64_t pending_ = -1;
};

// ---- VC-1: a frame runs from the first sequence or entry-point header after the previous picture.
template <class Proc>
class Vc1Dumper : public FeedDumper<Proc> {
 public:
  void Notify(SPL::StreamStateHelper*) override {
    auto& s = this->proc_.GetStream();
    const int64_t pos = s.GetEvent()->GetPosition();
    auto& c = this->proc_.GetConsumer();
    if (s.GetState() == SPL_VC1::VC1_PICTURE) {
      this->Push(pending_ >= 0 ? pending_ : pos, -1, c.picture.PictureType());
      pending_ = -1;
      return;
    }
    if (s.GetState() == SPL_VC1::VC1_SEQUENCE) seq_ = c.seq;
    // Reached for every event that is not a picture, so the first of them after a picture marks
    // where the next frame starts.
    if (pending_ < 0) pending_ = pos;
  }

 private:
  std::string Params() override {
    if (!seq_.IsValid()) return "kind=vc1";
    // Only the advanced profile, 3, has its level and size printed.
    if (seq_.PROFILE != 3) return Fmt("kind=vc1,profile=%u", seq_.PROFILE);
    // Sizes are stored as half the value less one: 959 and 539 give 1920 by 1080.
    return Fmt("kind=vc1,profile=%u,level=%u,width=%u,height=%u,interlace=%u", seq_.PROFILE, seq_.LEVEL,
               (seq_.MAX_CODED_WIDTH + 1u) * 2u, (seq_.MAX_CODED_HEIGHT + 1u) * 2u, seq_.INTERLACE);
  }
  SPL_VC1::VC1HdrSequenceLayer seq_;
  int64_t pending_ = -1;
};

// ---- Blu-ray LPCM: units of a 4-byte header and the audio bytes it announces (the PES payloads of an
// HDMV LPCM stream laid end to end). A header that does not parse ends the stream.
class LpcmDumper : public Dumper {
 public:
  void Feed(const uint8_t* data, size_t size) override {
    total_ += static_cast<int64_t>(size);
    // Alternates between skipping announced audio bytes and gathering a 4-byte header. The state
    // lives in members, so an input may end anywhere, even inside a header.
    while (size > 0 && !broken_) {
      if (skip_ > 0) {
        const size_t n = static_cast<uint64_t>(skip_) < size ? static_cast<size_t>(skip_) : size;
        skip_ -= static_cast<int64_t>(n);
        data += n;
        size -= n;
        pos_ += static_cast<int64_t>(n);
        continue;
      }
      while (have_ < 4 && size > 0) {
        hdr_[have_++] = *data++;
        --size;
      }
      // The input ended inside a header. hdr_ and have_ keep what came, and pos_ still points at
      // the header's first byte.
      if (have_ < 4) break;
      have_ = 0;
      SPL_AVCHDLPCM::AVCHDLPCMHdr h;
      if (!h.Parse(hdr_, 4)) {
        // Without a valid size the next header cannot be found. The frames so far are kept, and
        // later input only adds to total_.
        broken_ = true;
        break;
      }
      if (frames_.empty()) first_ = h;
      // The unit includes its header: a payload of 960 at position 0 makes a frame of 964 bytes,
      // and the next header is expected at 964.
      frames_.push_back(Frame{pos_, 4 + int64_t(h.audio_data_payload_size), 0});
      pos_ += 4;
      skip_ = h.audio_data_payload_size;
    }
  }
  Result Finish() override {
    Result r;
    r.frames = frames_;
    // Only the last frame can run past the end, since a new header is read only after the previous
    // payload was skipped in full. A partial header at the end yields no frame.
    for (Frame& f : r.frames)
      if (f.offset + f.size > total_) {
        r.cut_offset = f.offset;
        r.cut_size = f.size;
        r.cut_have = f.size = total_ - f.offset;
      }
    r.params = first_.IsValid()
                   ? Fmt("kind=lpcm,sample_rate=%d,channels=%u,bits_per_sample=%u,channel_mask=%u",
                         first_.sample_rate, first_.channels, first_.bits_per_sample, first_.channel_mask)
                   : "kind=lpcm";
    return r;
  }

 private:
  std::vector<Frame> frames_;
  SPL_AVCHDLPCM::AVCHDLPCMHdr first_;
  uint8_t hdr_[4] = {};
  int have_ = 0;
  int64_t skip_ = 0, pos_ = 0, total_ = 0;
  bool broken_ = false;
};

// Builds dumper D over the plain or the in-place processor of a kind. Both have the same Dumper
// interface, so callers need not know which one runs.
template <template <class> class D, class Plain, class InPlace>
std::unique_ptr<Dumper> Make(bool in_place) {
  if (in_place) return std::unique_ptr<Dumper>(new D<InPlace>);
  return std::unique_ptr<Dumper>(new D<Plain>);
}

// Built on first use, so it does not depend on the order in which static objects are initialised.
// LPCM ignores the in_place flag, as it uses no processor.
const std::map<std::string, std::function<std::unique_ptr<Dumper>(bool)>>& Registry() {
  static const std::map<std::string, std::function<std::unique_ptr<Dumper>(bool)>> r = {
      {"mpv", Make<MpvDumper, SPL_VES::VESProcessor, SPL_VES::VESProcessorInPlace>},
      {"h264", Make<H264Dumper, SPL_H264::H264Processor, SPL_H264::H264ProcessorInPlace>},
      {"m4v", Make<M4vDumper, SPL_MPEG4::MPEG4Processor, SPL_MPEG4::MPEG4ProcessorInPlace>},
      {"vc1", Make<Vc1Dumper, SPL_VC1::VC1Processor, SPL_VC1::VC1ProcessorInPlace>},
      {"lpcm", [](bool) { return std::unique_ptr<Dumper>(new LpcmDumper); }},
      {"mpa", Make<MpaDumper, SPL_AES::AESProcessor, SPL_AES::AESProcessorInPlace>},
      {"aac", Make<AacDumper, SPL_AAC::AACProcessor, SPL_AAC::AACProcessorInPlace>},
      {"ac3", Make<Ac3Dumper, SPL_AC3::AC3Processor, SPL_AC3::AC3ProcessorInPlace>},
      {"dts",
       [](bool in_place) {
         // DTS needs two processors, which Make cannot pass, so both are chosen here and always in
         // the same mode.
         if (in_place)
           return std::unique_ptr<Dumper>(
               new DtsDumper<SPL_DTS::DTSProcessorInPlace, SPL_DTS::DTSHDProcessorInPlace>);
         return std::unique_ptr<Dumper>(new DtsDumper<SPL_DTS::DTSProcessor, SPL_DTS::DTSHDProcessor>);
       }},
  };
  return r;
}

}  // namespace

std::unique_ptr<Dumper> MakeDumper(const std::string& kind, bool in_place) {
  auto it = Registry().find(kind);
  return it == Registry().end() ? nullptr : it->second(in_place);
}

// Kept by hand beside Registry, whose map would give alphabetical order. A new kind has to be
// added in both places.
const std::vector<std::string>& Kinds() {
  static const std::vector<std::string> k = {"mpv", "mpa", "aac", "ac3", "dts", "lpcm", "h264", "m4v", "vc1"};
  return k;
}

std::string FormatCsv(const Result& r) {
  std::string out;
  out.reserve(r.frames.size() * 20 + 128);
  // Two 64-bit numbers take at most 20 characters each, so with commas, type and newline a line
  // needs no more than 44. It is never cut, and n is its true length.
  char line[64];
  for (const Frame& f : r.frames) {
    int n =
        f.type ? snprintf(line, sizeof line, "%lld,%lld,%c\n", (long long)f.offset, (long long)f.size, f.type)
               : snprintf(line, sizeof line, "%lld,%lld\n", (long long)f.offset, (long long)f.size);
    out.append(line, static_cast<size_t>(n));
  }
  // Written even when no frame was found, so the output always ends with the parameters.
  out += "stream," + r.params + "\n";
  return out;
}

}  // namespace spl_dump
