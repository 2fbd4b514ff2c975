/*
 * Finds out which codec a stream carries by running codec detectors over gathered payload.
 * DetectStreams::AddPayload settles some hints straight from the payload or PID and otherwise
 * stores the bytes in buffer_; DetectStep then runs when room gets short or when Detect is called.
 * Detectors look for a header backed up by later units, and leave a resume pointer into the buffer
 * so that bytes before it can be dropped. Payload with the hint kKindPrivate1 also goes to one
 * DetectStreamsSub per sub-stream id, which has its own buffer and reports through the parent.
 */
#include "spl/spl_detect.h"

#include <algorithm>

#include "spl/spl_ps.h"

namespace {

// The first unit start of parser type P at or after `from`, or null.
template <class P>
const uint8_t* NextUnit(const uint8_t* from, const uint8_t* end) {
  // Callers add a frame length before asking, so from can lie past end; that counts as no unit.
  if (!from || from >= end) return nullptr;
  P p;
  p.SetData(from, static_cast<int32_t>(end - from));
  return p.FindNextUnit();
}

int32_t Left(const uint8_t* p, const uint8_t* end) { return static_cast<int32_t>(end - p); }

// Resume position at the start of a frame-based detection: 100 bytes before the end of a longer buffer.
const uint8_t* TailResume(const uint8_t* d, int32_t n) { return n > 100 ? d + n - 100 : d; }

}  // namespace

namespace SPL_AES {

// Strict mode lets the first header lie anywhere but wants each next one exactly frame_length on.
// Loose mode wants the first header at d, and also accepts data that ends inside a frame. Six
// matches after the first header confirm in both.
bool AESStreamDescriptor::Detect(const uint8_t* d, int32_t n, bool strict) {
  resume = n > 100 ? d + n - 100 : nullptr;
  header.Reset();
  if (!d || n <= 0) return false;
  const uint8_t* end = d + n;
  const uint8_t* u = d;
  AESHdr h;
  while ((u = NextUnit<AESParser>(u, end)) && !h.Parse(u, Left(u, end))) ++u;
  if (!u) return false;
  header = h;
  const uint8_t* first = u;
  // A short buffer has no tail position, so the bytes from the first header on are kept.
  if (!resume) resume = u;
  if (!strict && u != d) return false;
  AESHdr ref = h;
  const uint8_t* p = u;
  int count = 0;
  for (;;) {
    if (ref.frame_length <= 0) return false;
    if (Left(p, end) < ref.frame_length && header.IsValid()) {
      if (strict) {
        // The run may go on in the next payload, so the data from the first header is kept for
        // another try.
        resume = first;
        return false;
      }
      detected_ = true;
      return true;
    }
    const uint8_t* q = p + ref.frame_length;
    const uint8_t* s = NextUnit<AESParser>(q, end);
    if (!s) {
      resume = d;
      if (strict || count < 1) return false;
      detected_ = true;
      return true;
    }
    if (strict && s != q) return false;
    AESHdr h2;
    if (!h2.Parse(s, Left(s, end))) {
      if (strict) return false;
      p = s;
      continue;
    }
    if (h2.DiffersFrom(ref)) {
      ref = h2;
      header = h2;
      continue;
    }
    if (++count > 5) {
      detected_ = true;
      return true;
    }
    ref = h2;
    p = s;
  }
}

}  // namespace SPL_AES

namespace SPL_AAC {

// In strict mode frames must touch and agree, and running out of units fails. In loose mode the
// first header must be at d, a changed header becomes the new reference, and running out of units
// confirms.
bool AACStreamDescriptor::Detect(const uint8_t* d, int32_t n, bool strict) {
  resume = nullptr;
  header.Reset();
  if (!d || n <= 0) return false;
  const uint8_t* end = d + n;
  const uint8_t* u = d;
  while ((u = NextUnit<AACParser>(u, end)) && !header.Parse(u, Left(u, end))) ++u;
  if (!u) return false;
  resume = u;
  if (!strict && u != d) return false;
  const uint8_t* prev = u;
  int confirmations = 0;
  for (;;) {
    if (header.aac_frame_length == 0) return false;
    const uint8_t* q = prev + header.aac_frame_length;
    const uint8_t* r = NextUnit<AACParser>(q, end);
    if (!r) {
      if (strict) return false;
      detected_ = true;
      return true;
    }
    if (strict && r != q) return false;
    AACHdr h2;
    if (!h2.Parse(r, Left(r, end))) return false;
    if (h2.DiffersFrom(header)) {
      if (strict) return false;
      header = h2;
      prev = r;
      continue;
    }
    ++confirmations;
    // With less than two frames left from r, one match is enough; otherwise six are needed. For a
    // length of 400, 700 bytes left from r will do.
    if (Left(r, end) < 2 * h2.aac_frame_length || confirmations > 5) {
      SetData(r, std::min<int32_t>(h2.aac_frame_length, Left(r, end)));
      header = h2;
      detected_ = true;
      return true;
    }
    header = h2;
    prev = r;
  }
}

// The first sync word decides: if the configuration behind it fails to parse, the search ends with
// resume one byte further, so a caller that drops to resume does not meet the same position again.
bool AACStreamDescriptor::DetectLATM(const uint8_t* d, int32_t n) {
  if (!d || n <= 0) return false;
  auto mux = std::make_unique<AACLATMStreamMuxConfig>();
  for (int32_t i = 0; n - i > 15; ++i) {
    // Eleven sync bits come from d[i] and the top three bits of d[i + 1]: 56 E0 gives 0x2B0 | 7 =
    // 0x2B7.
    if (((d[i] << 3) | (d[i + 1] >> 5)) != 0x2B7) continue;
    resume = d + i + 1;
    SPL::BitstreamReader r(d + i, n - i);
    r.SkipBits(11);
    r.GetBits(13);  // audioMuxLengthBytes
    r.GetBit();     // useSameStreamMux
    if (!mux->Parse(r)) return false;
    for (int k = 0; k < mux->numSubFrames; ++k) {
      AACPayloadLengthInfo info;
      if (!info.Parse(r, *mux)) return false;
    }
    // The configuration bytes from the sync word, never beyond what the buffer holds.
    SetData(d + i, std::min<int32_t>(r.GetBytePosition() + 5, n - i));
    latm = true;
    sampling_rate = mux->config[0].samplingFrequency;
    channels = mux->config[0].channelConfiguration >= 7 ? 2 : mux->config[0].channelConfiguration;
    detected_ = true;
    return true;
  }
  return false;
}

}  // namespace SPL_AAC

namespace {

// The frame walk shared by AC-3, DTS and DTS-HD: a first header, then matching headers one frame
// apart confirm the codec.
template <class Parser, class Hdr, class Size>
bool WalkFrames(const uint8_t* d, int32_t n, bool strict, Hdr& header, const uint8_t*& resume, bool& detected,
                Size frame_size, bool short_buffer_resume) {
  resume = TailResume(d, n);
  header.Reset();
  if (!d || n <= 0) return false;
  const uint8_t* end = d + n;
  const uint8_t* u = d;
  while ((u = NextUnit<Parser>(u, end)) && !header.Parse(u, Left(u, end))) ++u;
  if (!u) return false;
  // Fewer than five frames in the buffer: everything from the first header is kept. With 2000-byte
  // frames this holds below 10000 bytes.
  if (short_buffer_resume && n < 5 * frame_size(header)) resume = u;
  const uint8_t* p = u;
  Hdr kept = header;
  int count = 0;
  for (;;) {
    const int32_t fs = frame_size(kept);
    if (fs <= 0) return false;
    const uint8_t* q = p + fs;
    const uint8_t* s = NextUnit<Parser>(q, end);
    if (!s) return false;
    // From here on a failed walk keeps just the data from the latest header found.
    resume = s;
    if (strict && s != q) return false;
    Hdr h2;
    if (!h2.Parse(s, Left(s, end))) return false;
    if (!h2.DiffersFrom(kept)) {
      // Six matches are wanted, but one will do when less than two frames remain from s.
      if (++count > 5 || Left(s, end) < 2 * frame_size(kept)) {
        header = kept;
        detected = true;
        return true;
      }
      p = s;
      continue;
    }
    if (strict) return false;
    // Loose mode goes on from the changed header; count keeps the matches found so far.
    kept = h2;
    header = h2;
    p = s;
  }
}

}  // namespace

namespace SPL_AC3 {

// AC-3 passes false for the short-buffer rule, so until a second header is found resume stays at
// the tail position, or at d for 100 bytes or less.
bool AC3StreamDescriptor::Detect(const uint8_t* d, int32_t n, bool strict) {
  return WalkFrames<AC3Parser>(
      d, n, strict, header, resume, detected_, [](const AC3Hdr& h) { return int32_t(h.frame_size); }, false);
}

}  // namespace SPL_AC3

namespace SPL_DTS {

bool DTSStreamDescriptor::Detect(const uint8_t* d, int32_t n, bool strict) {
  return WalkFrames<DTSParser>(
      d, n, strict, header, resume, detected_, [](const DTSHdr& h) { return h.FrameBytes(); }, true);
}

// The size is read as an unsigned 16-bit value, so it is at most 65535 and cannot turn negative.
bool DTSHDStreamDescriptor::Detect(const uint8_t* d, int32_t n, bool strict) {
  return WalkFrames<DTSHDParser>(
      d, n, strict, header, resume, detected_,
      [](const DTSHDHdr& h) { return int32_t(uint16_t(h.substream_size)); }, true);
}

}  // namespace SPL_DTS

namespace SPL_H264 {

// Wants a sequence parameter set, then a picture parameter set, then a slice. In strict mode the
// slice must be there; in loose mode the two parameter sets are enough once the data runs out.
bool H264StreamDescriptor::Detect(const uint8_t* d, int32_t n, bool strict) {
  sps.Reset();
  pps.Reset();
  slice.Reset();
  resume = TailResume(d, n);
  if (!d || n <= 0) return false;
  const uint8_t* end = d + n;
  const uint8_t* b = nullptr;
  // Starting past the unit's first three bytes keeps the search from finding the same unit again.
  auto next = [&](const uint8_t* after) { return NextUnit<H264Parser>(after + 3, end); };
  const uint8_t* u = NextUnit<H264Parser>(d, end);
  // Up to a sequence parameter set.
  for (; u; u = next(u)) {
    H264HdrNU nu;
    if (!nu.Parse(u, Left(u, end))) continue;
    if (nu.nal_unit_type == 9) continue;
    if (nu.nal_unit_type == 6) {
      H264HdrSEI sei;
      sei.Parse(u, Left(u, end), sps);
      if (std::find(sei.payload_types.begin(), sei.payload_types.end(), 24) != sei.payload_types.end()) {
        // The saved bytes then begin at this SEI and not at the sequence parameter set.
        b = u;
        resume = u;
      }
      continue;
    }
    if (sps.Parse(u, Left(u, end))) break;
  }
  if (!u) return false;
  // If the rest is not there yet, the sequence parameter set stays in the buffer for the next try.
  resume = u;
  if (!b) b = u;
  // Then a picture parameter set.
  for (u = next(u); u; u = next(u))
    if (pps.Parse(u, Left(u, end))) break;
  if (!u) return false;
  // Further units must be NAL units; more picture parameter sets are passed over.
  for (u = next(u); u; u = next(u)) {
    H264HdrNU nu;
    if (!nu.Parse(u, Left(u, end))) return false;
    if (nu.nal_unit_type != 8) break;
  }
  if (!u) {
    if (strict) return false;
    detected_ = true;
    return true;
  }
  // Stores everything from b up to, but not including, the first unit after the picture parameter
  // sets.
  SetData(b, static_cast<int32_t>(u - b));
  {
    H264HdrNU nu;
    if (nu.Parse(u, Left(u, end)) && nu.nal_unit_type == 6) u = next(u);
  }
  for (; u; u = next(u)) {
    if (slice.Parse(u, Left(u, end), sps, pps)) {
      detected_ = true;
      return true;
    }
    H264HdrNU nu;
    if (!nu.Parse(u, Left(u, end))) return false;
  }
  if (strict) return false;
  detected_ = true;
  return true;
}

}  // namespace SPL_H264

namespace SPL_MPEG4 {

// Looks for an optional visual object header, then a layer header, then a plane of coding type 0,
// an intra picture. The bytes are stored before the plane is found, so they can be set although
// the result is false.
bool MPEG4StreamDescriptor::Detect(const uint8_t* d, int32_t n) {
  layer.Reset();
  object.Reset();
  resume = TailResume(d, n);
  if (!d || n <= 0) return false;
  const uint8_t* end = d + n;
  const uint8_t* q = nullptr;
  auto next = [&](const uint8_t* after) { return NextUnit<MPEG4Parser>(after + 4, end); };
  for (const uint8_t* u = NextUnit<MPEG4Parser>(d, end); u; u = next(u)) {
    // The first visual object header found marks where the stored bytes begin; later ones are not
    // parsed as objects.
    if (!object.IsValid()) {
      MPEG4HdrVisObjStart o;
      if (o.Parse(u, Left(u, end))) {
        object = o;
        q = u;
        continue;
      }
    }
    if (!layer.Parse(u, Left(u, end), object.IsValid() ? &object : nullptr)) continue;
    resume = u;
    const uint8_t* after = next(u);
    const uint8_t* from = q ? q : u;
    SetData(from, static_cast<int32_t>((after ? after : end) - from));
    for (u = after; u; u = next(u)) {
      MPEG4HdrVidObjPlane vop;
      if (vop.Parse(u, Left(u, end), layer) && vop.vop_coding_type == 0) {
        detected_ = true;
        return true;
      }
    }
    return false;
  }
  return false;
}

}  // namespace SPL_MPEG4

namespace SPL_VC1 {

// Sequence header, entry point and picture must parse in this order, the later two with the help
// of the sequence header. The stored bytes run from the sequence header to the end of the entry
// point unit.
bool VC1StreamDescriptor::Detect(const uint8_t* d, int32_t n) {
  sequence.Reset();
  entry.Reset();
  picture.Reset();
  resume = TailResume(d, n);
  if (!d || n <= 0) return false;
  const uint8_t* end = d + n;
  auto next = [&](const uint8_t* after) { return NextUnit<SPL_VES::VESParser>(after + 1, end); };
  const uint8_t* u = NextUnit<SPL_VES::VESParser>(d, end);
  for (; u; u = next(u))
    if (sequence.Parse(u, Left(u, end))) break;
  if (!u) return false;
  resume = u;
  const uint8_t* seq = u;
  for (u = next(u); u; u = next(u))
    if (entry.Parse(u, Left(u, end), sequence)) break;
  if (!u) return false;
  const uint8_t* after = next(u);
  SetData(seq, static_cast<int32_t>((after ? after : end) - seq));
  for (u = after; u; u = next(u)) {
    if (picture.Parse(u, Left(u, end), sequence)) {
      detected_ = true;
      return true;
    }
  }
  return false;
}

}  // namespace SPL_VC1

namespace SPL_AES3 {

// Confirms after four packets in a row with the same format. A packet that does not parse resets
// the state, and one with a new format counts as the first of its own run.
bool AES3StreamDescriptor::AddPacket(const uint8_t* data, int32_t size) {
  AES3Hdr h;
  if (!h.Parse(data, size)) {
    Reset();
    return false;
  }
  if (h.DiffersFrom(header)) {
    header = h;
    channels = h.channels;
    sample_bits = h.sample_bits;
    count = 0;
  }
  ++count;
  return IsConfirmed();
}

bool AES3StreamDescriptor::IsConfirmed() {
  if (count > 3) detected_ = true;
  return count > 3;
}

}  // namespace SPL_AES3

namespace SPL {

namespace {
constexpr int32_t kSubCapacity = 0x1FFFF;

bool IsAudioId(uint8_t id) { return id >= 0xC0 && id <= 0xDF; }
bool IsVideoId(uint8_t id) { return id >= 0xE0 && id <= 0xEF; }

// Wider than the ranges that AddPayload opens a detector for: 0xC0 is known but gets none, so it
// is ignored without giving up on the stream.
bool IsKnownSubId(uint8_t s) {
  return (s >= 0x20 && s <= 0x3F) || (s >= 0x60 && s <= 0x7F) || (s >= 0x80 && s <= 0x8F) ||
         (s >= 0xA0 && s <= 0xBF) || (s >= 0xC0 && s <= 0xC7);
}

// Makes room for `size` bytes: detection first (which may drop bytes), then compaction, then growth
// up to `limit`, else the oldest bytes give way.
template <class Check>
void MakeRoom(BufferSequential& b, int32_t size, int32_t limit, Check check) {
  if (b.GetFree() > size) return;
  // What check drops becomes free room only through the Compact after it.
  check();
  b.Compact();
  while (b.GetFree() < size) {
    if (b.GetCapacity() < limit) {
      // From 32767 the doubling ends at 524272, exactly the limit of 16 times that size.
      b.Reallocate(std::min<int32_t>(b.GetCapacity() * 2, std::max(limit, b.GetCapacity())));
      continue;
    }
    b.Consume(std::min(size, b.GetSize()));
    b.Compact();
    break;
  }
}

void Store(BufferSequential& b, const uint8_t* data, int32_t size) {
  const int32_t n = std::min(size, b.GetFree());
  if (n <= 0) return;
  memcpy(b.GetWritePointer(), data, n);
  b.Commit(n);
}

}  // namespace

DetectStreamsSub::DetectStreamsSub(DetectStreams* p, const StreamKey& k, int32_t kind)
    : parent(p), key(k), sub_kind(kind) {}

void DetectStreamsSub::AddPayload(const uint8_t* data, int32_t size, bool unit_start) {
  if (!data || size <= 0) return;
  if (buffer_.GetCapacity() == 0) buffer_.Allocate(kSubCapacity);
  if (buffer_.GetFree() <= size) {
    Check();
    buffer_.Compact();
    while (buffer_.GetFree() < size) {
      // Doubling from 131071 reaches 2097136 after four steps, which fails this test and ends the
      // growth.
      if (buffer_.GetCapacity() <= 2097135) {
        buffer_.Reallocate(buffer_.GetCapacity() * 2);
        continue;
      }
      buffer_.Consume(std::min(size, buffer_.GetSize()));
      buffer_.Compact();
      break;
    }
  }
  if (sub_kind == kSubLPCM && unit_start && !detected_kind) {
    SPL_LPCM::LPCMHdr h;
    // The first byte is the sub-stream id, so the header is parsed from the second.
    if (size > 1 && h.Parse(data + 1, size - 1) && SPL_LPCM::LPCMHdr::IsPlausible(h)) {
      // One plausible header is just remembered; a second one of the same format confirms.
      if (!lpcm.header.IsValid()) {
        lpcm.header = h;
      } else if (SPL_LPCM::LPCMHdr::SameFormat(lpcm.header, h)) {
        detected_kind = kSubLPCM;
        parent->SetParentDetected(kKindPrivate1);
        parent->OnSubLPCM(&lpcm, &key);
      }
    }
  }
  if (sub_kind == kSubPicture && unit_start && !detected_kind) {
    SPL_SUBP::SUBPStreamDescriptor s;
    detected_kind = kSubPicture;
    parent->SetParentDetected(kKindPrivate1);
    parent->OnSUBP(&s, &key);
  }
  Store(buffer_, data, size);
}

// Runs the AC-3 or DTS detector in loose mode; the other kinds are settled in AddPayload.
void DetectStreamsSub::Check() {
  if (detected_kind || buffer_.GetSize() <= 0) return;
  const uint8_t* d = buffer_.GetData();
  const int32_t n = buffer_.GetSize();
  const uint8_t* resume = nullptr;
  if (sub_kind == kSubAC3) {
    if (ac3.Detect(d, n, false)) {
      detected_kind = kSubAC3;
      parent->SetParentDetected(kKindPrivate1);
      parent->OnSubAC3(&ac3, &key);
    }
    resume = ac3.resume;
  } else if (sub_kind == kSubDTS) {
    if (dts.Detect(d, n, false)) {
      detected_kind = kSubDTS;
      parent->SetParentDetected(kKindPrivate1);
      parent->OnSubDTS(&dts, &key);
    }
    resume = dts.resume;
  }
  // resume points into buffer_, so it has to be used before Compact or Reallocate moves the bytes.
  if (resume && resume > d) buffer_.Consume(static_cast<int32_t>(std::min<ptrdiff_t>(resume - d, n)));
}

DetectStreams::DetectStreams(const StreamKey& key, int32_t hint) : key_(key), hint_(hint) {}

DetectStreams::~DetectStreams() = default;

void DetectStreams::AddPayload(const uint8_t* data, int32_t size, bool unit_start) {
  if (!data || size <= 0) return;
  if (hint_ == kKindPadding) {
    detected_kind_ = kKindPadding;
    return;
  }
  if (!detected_kind_) {
    switch (hint_) {
      case kKindSubPicture:
        OnSUBP(&subp, &key_);
        detected_kind_ = kKindSubPicture;
        break;
      case kKindHint16:
        OnKind16();
        detected_kind_ = kKindHint16;
        break;
      case kKindHdmvPG:
      case kKindHdmvIG:
      case kKindHdmvText: {
        const uint32_t pid = key_.pid;
        const bool match = (hint_ == kKindHdmvIG && pid >= 0x1400 && pid <= 0x141F) ||
                           (hint_ == kKindHdmvPG && pid >= 0x1200 && pid <= 0x121F) ||
                           (hint_ == kKindHdmvText && pid == 0x1800);
        // A PID outside the range of its hint leaves the kind open: 0x1205 confirms kKindHdmvPG
        // but not kKindHdmvIG.
        if (match) {
          OnHDMVGraphics(&hdmv, &key_);
          detected_kind_ = hint_;
        }
        break;
      }
      case kKindHdmvLpcm:
        if (unit_start) {
          SPL_AVCHDLPCM::AVCHDLPCMHdr h;
          if (h.Parse(data, size)) {
            if (!avchd_lpcm.header.IsValid()) {
              avchd_lpcm.header = h;
            } else if (SPL_AVCHDLPCM::AVCHDLPCMHdr::SameFormat(avchd_lpcm.header, h)) {
              OnAVCHDLPCM(&avchd_lpcm, &key_);
              detected_kind_ = kKindHdmvLpcm;
            }
          }
        }
        break;
      case kKindAES3:
        if (unit_start && aes3.AddPacket(data, size)) {
          OnAES3(&aes3);
          detected_kind_ = kKindAES3;
        }
        break;
      default:
        break;
    }
  }
  // After detection nothing more is stored, except with hint kKindPrivate1.
  if (hint_ == kKindPrivate1 || !detected_kind_) {
    // The smaller first size for the three audio hints makes room run short sooner, so DetectStep
    // also runs sooner.
    const int32_t target =
        (hint_ == kKindMpegAudio || hint_ == kKindAC3 || hint_ == kKindAacAdts) ? 0x7FFF : 0x1FFFF;
    if (buffer_.GetCapacity() < target) buffer_.Reallocate(target);
    MakeRoom(buffer_, size, 16 * target, [this] { DetectStep(); });
    Store(buffer_, data, size);
  }
  if (hint_ != kKindPrivate1 || detected_kind_ == kKindUnknownSubStream) return;
  // The id is read from a payload at a unit start; the payloads after it go to the same sub-stream
  // until the next start.
  if (unit_start) current_sub_ = data[0];
  if (current_sub_ == 0xFF) return;
  auto it = subs_.find(current_sub_);
  if (it == subs_.end()) {
    if (!unit_start) return;
    const uint8_t s = current_sub_;
    int32_t sub = 0;
    if (s >= 0x80 && s <= 0x87)
      sub = kSubAC3;
    else if (s >= 0xA0 && s <= 0xAF)
      sub = kSubLPCM;
    else if (s >= 0x20 && s <= 0x3F)
      sub = kSubPicture;
    else if (s >= 0x88 && s <= 0x8F)
      sub = kSubDTS;
    if (!sub) {
      // An id outside the known set ends sub-stream handling for good.
      if (!IsKnownSubId(s)) detected_kind_ = kKindUnknownSubStream;
      return;
    }
    StreamKey k = key_;
    k.sub_stream_id = s;
    it = subs_.emplace(s, std::make_unique<DetectStreamsSub>(this, k, sub)).first;
  }
  it->second->AddPayload(data, size, unit_start);
}

// Drops up to the earliest non-null resume point, so that no detector loses bytes it still needs:
// with offsets 500 and 300, 300 bytes go.
void DetectStreams::DropTo(std::initializer_list<const uint8_t*> resumes) {
  const uint8_t* d = buffer_.GetData();
  const uint8_t* best = nullptr;
  for (const uint8_t* r : resumes)
    if (r && (!best || r < best)) best = r;
  if (!best || best <= d) return;
  buffer_.Consume(static_cast<int32_t>(std::min<ptrdiff_t>(best - d, buffer_.GetSize())));
}

// The hint picks the detectors; with hint 0 the stream id does: 0xC0 to 0xDF for audio, 0xE0 to
// 0xEF for video, 0xBD for AC-3 and DTS.
void DetectStreams::DetectStep() {
  if (detected_kind_ || buffer_.GetSize() <= 0) return;
  const uint8_t* d = buffer_.GetData();
  const int32_t n = buffer_.GetSize();
  const int32_t h = hint_;
  const uint8_t id = key_.stream_id;
  if (h == kKindPadding) {
    buffer_.Consume(n);
    detected_kind_ = kKindPadding;
    return;
  }
  if (h == kKindPrivate2) {
    detected_kind_ = kKindPrivate2;
    OnPrivateStream2();
    return;
  }
  if (h == kKindMpegAudio || (h == 0 && IsAudioId(id))) {
    if (aes.Detect(d, n, true)) {
      OnAES(&aes);
      detected_kind_ = kKindMpegAudio;
    } else if (aac.Detect(d, n, true)) {
      OnAAC(&aac);
      detected_kind_ = kKindAacAdts;
    }
    // Audio chosen by stream id drops nothing here, so the buffer grows until MakeRoom discards
    // old bytes.
    if (h == kKindMpegAudio) DropTo({aes.resume});
  }
  if (h == kKindAacAdts || h == kKindAacLatm) {
    if (h == kKindAacAdts && aac.Detect(d, n, true)) {
      OnAAC(&aac);
      detected_kind_ = kKindAacAdts;
    } else if (h == kKindAacLatm && aac.DetectLATM(d, n)) {
      OnAAC(&aac);
      detected_kind_ = kKindAacLatm;
    }
    DropTo({aac.resume});
  }
  const bool private_id = h == 0 && id == 0xBD;
  if (h == kKindAC3 || h == kKindDTS || private_id) {
    if (h == kKindAC3 || private_id) {
      if (ac3.Detect(d, n, false)) {
        OnAC3(&ac3);
        detected_kind_ = kKindAC3;
      }
    }
    if (h == kKindDTS || private_id) {
      if (dts.Detect(d, n, false)) {
        OnDTS(&dts);
        detected_kind_ = kKindDTS;
      }
    }
    DropTo({dts.resume, ac3.resume});
  }
  if (h == kKindDTSHD) {
    if (dtshd.Detect(d, n, false)) {
      OnDTSHD(&dtshd);
      detected_kind_ = kKindDTSHD;
    }
    DropTo({dtshd.resume});
  }
  if (h == kKindMpegVideo || (h == 0 && IsVideoId(id))) {
    // The three tests run one after another without an early exit, so a later match replaces an
    // earlier kind: if h264 and ves both match, kKindMpegVideo remains.
    if (h264.Detect(d, n, true)) {
      OnH264(&h264);
      detected_kind_ = kKindH264;
    }
    if (mpeg4.Detect(d, n)) {
      OnMPEG4(&mpeg4);
      detected_kind_ = kKindMpeg4Visual;
    }
    if (ves.Detect(d, n, false)) {
      OnVES(&ves);
      detected_kind_ = kKindMpegVideo;
    }
    if (h == kKindMpegVideo && !detected_kind_) DropTo({h264.resume, mpeg4.resume, ves.position});
  }
  if (h == kKindH264) {
    if (h264.Detect(d, n, true)) {
      OnH264(&h264);
      detected_kind_ = kKindH264;
    }
    if (!detected_kind_) DropTo({h264.resume});
  }
  if (h == kKindMpeg4Visual) {
    if (mpeg4.Detect(d, n)) {
      OnMPEG4(&mpeg4);
      detected_kind_ = kKindMpeg4Visual;
    }
    if (!detected_kind_) DropTo({mpeg4.resume});
  }
  if (h == kKindVC1) {
    if (vc1.Detect(d, n)) {
      OnVC1(&vc1);
      detected_kind_ = kKindVC1;
    }
    if (!detected_kind_) DropTo({vc1.resume});
  }
}

// Works on whatever is buffered so far. With hint kKindPrivate1 the answer stays false until at
// least one sub-stream exists and each one has a kind of its own.
bool DetectStreams::Detect(bool) {
  if (!detected_kind_) DetectStep();
  if (hint_ == kKindPrivate1) {
    for (auto& [id, sub] : subs_) sub->Check();
    if (subs_.empty()) return false;
    for (auto& [id, sub] : subs_)
      if (!sub->detected_kind) return false;
  }
  return detected_kind_ != 0;
}

}  // namespace SPL
