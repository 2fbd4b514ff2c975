/*
 * Parses MPEG-2 program streams and hands each packet's payload to a stream object chosen by its
 * stream id. The parser consumer recognises a header and wraps it in an event; the program stream
 * dispatches that event by header type, finds or creates the matching PES stream and makes it
 * current_. Packet bytes that arrive after the header go through ProcessPayload to current_, which
 * relies on the expected_ and remaining_ that the last header left behind, so a header has to come
 * first. A stream map affects only streams created after it.
 */
#include "spl/spl_ps.h"

#include <algorithm>

#include "spl/spl_aac.h"
#include "spl/spl_ac3.h"
#include "spl/spl_aes.h"
#include "spl/spl_template.h"
#include "spl/spl_ves.h"

namespace SPL {

// Unassigned numbers such as 11, 12, 15 and 18 fall through to "unknown", which differs from kind
// 27, a private sub-stream outside the known ranges. The result is a string literal, so callers
// must not free it.
const char* StreamKindName(int32_t kind) {
  switch (kind) {
    case 1:
      return "mpeg_video";
    case 2:
      return "mpeg_audio";
    case 3:
      return "ac3";
    case 4:
      return "aac_adts";
    case 5:
      return "aac_latm";
    case 6:
      return "private_stream_1";
    case 7:
      return "private_stream_2";
    case 8:
      return "padding";
    case 9:
      return "mpeg4_visual";
    case 10:
      return "h264";
    case 13:
      return "aes3";
    case 14:
      return "subpicture";
    case 16:
      return "hint16";
    case 17:
      return "vc1";
    case 19:
      return "hdmv_pg";
    case 20:
      return "hdmv_ig";
    case 21:
      return "hdmv_text";
    case 22:
      return "hdmv_lpcm";
    case 23:
      return "dts";
    case 24:
      return "dts_hd";
    case 25:
      return "sl_sections";
    case 26:
      return "sl_pes";
    case 27:
      return "unknown_substream";
    default:
      return "unknown";
  }
}

}  // namespace SPL

namespace SPL_PS {

using SPL::BaseEvent;
using SPL::SkipInfo;
using SPL::StreamKey;

// Accepts only the MPEG-2 form, where the byte after the start code begins with bits 01. On
// failure valid stays unset, though some fields may already be filled.
bool PSPackHeader::Parse(const uint8_t* d, int32_t size) {
  Reset();
  if (size < 14 || d[0] || d[1] || d[2] != 1 || d[3] != 0xBA || (d[4] & 0xC0) != 0x40) return false;
  SPL::BitstreamReader r;
  r.Init(d + 4, size - 4);
  r.SkipBits(2);
  // The 33-bit clock base comes in pieces of 3, 15 and 15 bits with marker bits between them. With
  // d[4] = 0x44 (01 000 1 00), the top three bits are 000 and the marker is 1.
  uint64_t scr = uint64_t(r.GetBits(3)) << 30;
  if (!r.GetBit()) return false;
  scr |= uint64_t(r.GetBits(15)) << 15;
  if (!r.GetBit()) return false;
  scr |= r.GetBits(15);
  r.GetBit();
  scr_base = scr;
  scr_extension = static_cast<uint16_t>(r.GetBits(9));
  if (!r.GetBit()) return false;
  mux_rate = r.GetBits(22);
  if (r.GetBits(2) != 3) return false;
  valid = true;
  return true;
}

bool PSPesPacket::Parse(const uint8_t* d, int32_t size, bool strict) {
  Reset();
  if (size < 6 || d[0] || d[1] || d[2] != 1 || d[3] < 0xBC || d[3] == 0xFF) return false;
  stream_id = d[3];
  packet_length = static_cast<uint16_t>(d[4] << 8 | d[5]);
  // Private stream 2 and padding have no optional header, so they return before the flags are
  // read; six bytes are enough for them.
  if (stream_id == 0xBF) {
    if (size > 6) sub_stream_id = d[6];
    valid = true;
    return true;
  }
  if (stream_id == 0xBE) {
    valid = true;
    return true;
  }
  if (size < 9) return false;
  flags1 = d[6];
  flags2 = d[7];
  header_data_length = d[8];
  if (strict && (flags1 & 0xC0) != 0x80) return false;
  // The sub-stream id is the first payload byte. If the data ends within the header it is not
  // taken from the data, and the packet still parses.
  if (stream_id == 0xBD && size > GetHeaderLength()) sub_stream_id = d[GetHeaderLength()];
  const int pts_dts = flags2 >> 6;
  // 2 means a PTS alone, 3 a PTS followed by a DTS. Both are kept as their raw 5 coded bytes, so
  // the data must reach 9 + 5 = 14 or 14 + 5 = 19 bytes.
  if (pts_dts >= 2) {
    if (size < 14) return false;
    memcpy(pts, d + 9, 5);
    if (pts_dts == 3) {
      if (size < 19) return false;
      memcpy(dts, d + 14, 5);
    }
  }
  valid = true;
  return true;
}

// The fixed part is 12 bytes: 6 for start code and length, then 48 bits of bounds, flags and
// reserved bits.
bool PSHdrSysPack::Parse(const uint8_t* d, int32_t size) {
  Reset();
  if (size < 12 || d[0] || d[1] || d[2] != 1 || d[3] != 0xBB) return false;
  SPL::BitstreamReader r;
  r.Init(d, size);
  r.SkipBits(32);
  header_length = static_cast<uint16_t>(r.GetBits(16));
  if (size < header_length + 6 || !r.GetBit()) return false;
  rate_bound = r.GetBits(22);
  // rate_bound counts units of 50 bytes per second, so 400 turns it into bits per second. The
  // largest 22-bit value gives about 1.68 billion, which still fits 32 signed bits.
  rate = rate_bound * 400;
  if (!r.GetBit()) return false;
  audio_bound = static_cast<uint8_t>(r.GetBits(6));
  fixed_flag = static_cast<uint8_t>(r.GetBit());
  csps_flag = static_cast<uint8_t>(r.GetBit());
  system_audio_lock_flag = static_cast<uint8_t>(r.GetBit());
  system_video_lock_flag = static_cast<uint8_t>(r.GetBit());
  if (!r.GetBit()) return false;
  video_bound = static_cast<uint8_t>(r.GetBits(5));
  packet_rate_restriction_flag = static_cast<uint8_t>(r.GetBit());
  r.SkipBits(7);
  // Entries while the next bit is 1; the reader gives 1s past the end, so a header that ends with
  // the data fails instead of looping.
  while (r.BitsLeft() <= 0 ? true : r.ShowBits(1) == 1) {
    // The reader covers all the data, not just header_length, so the list normally ends at the 0
    // bit that opens the next start code. The size limit stops a long run of set bits from growing
    // the list without end.
    if (r.BitsLeft() <= 2 || entries.size() > 256) return false;
    EntryPSTD e;
    e.stream_id = static_cast<uint8_t>(r.GetBits(8));
    if (r.GetBits(2) != 3) return false;
    e.buffer_bound_scale = static_cast<uint8_t>(r.GetBit());
    e.buffer_size_bound = static_cast<uint16_t>(r.GetBits(13));
    entries.push_back(e);
  }
  valid = true;
  return true;
}

// Needs the whole map in one piece: 10 bytes before the info, L bytes of info, 2 of map length and
// at least 4 more, hence the L + 16 check.
bool PSMap::Parse(const uint8_t* d, int32_t size) {
  Reset();
  if (size < 16 || d[0] || d[1] || d[2] != 1 || d[3] != 0xBC) return false;
  length = static_cast<uint16_t>(d[4] << 8 | d[5]);
  if (length > 0x3FA) return false;
  current_next = d[6] >> 7;
  version = d[6] & 0x1F;
  if (!(d[7] & 1)) return false;
  info_length = static_cast<uint16_t>(d[8] << 8 | d[9]);
  const int32_t L = info_length;
  if (size < L + 16 || L > 1018) return false;
  info.assign(d + 10, d + 10 + L);
  map_length = static_cast<uint16_t>(d[10 + L] << 8 | d[11 + L]);
  const int32_t M = map_length;
  int32_t sum = 0;
  // Each entry, with its descriptors, must lie within the map and within the data.
  while (sum + 4 <= M) {
    // Entries start after the info and its 2-byte map length. With L = 0 and M = 8, two entries
    // without descriptors sit at 12 and 16, and sum ends at 8.
    const int32_t at = 12 + L + sum;
    if (at + 4 > size) return false;
    EntryPSMap e;
    e.stream_type = d[at];
    e.elementary_stream_id = d[at + 1];
    const int32_t E = d[at + 2] << 8 | d[at + 3];
    // E is checked against both limits because map_length comes from the stream and may claim more
    // than the data holds.
    if (E > M - sum - 4 || at + 4 + E > size) return false;
    e.descriptors.SetDescriptorBytes(d + at + 4, E);
    entries.push_back(std::move(e));
    sum += E + 4;
  }
  valid = true;
  return true;
}

// The events and headers are members reused by every call, so a result must be consumed before the
// next one. It returns null when no header type matches.
SPL::BaseEvent* PSProgramStreamParserConsumer::CreateEvent(int64_t position, const uint8_t* data,
                                                           int32_t size) {
  if (pack.Parse(data, size)) {
    pack_event.Set(&pack, position, data, size, false, false);
    return &pack_event;
  }
  // This also sees maps, whose id 0xBC lies in the PES range. The strict flag test lets them pass
  // on to map.Parse: a map with d[6] = 0xE1 has top bits 11 instead of 10 and is refused here.
  if (pes.Parse(data, size, true)) {
    pes_event.Set(&pes, position, data, size, false, false);
    return &pes_event;
  }
  if (system.Parse(data, size)) {
    system_event.Set(&system, position, data, size, false, false);
    return &system_event;
  }
  if (map.Parse(data, size)) {
    map_event.Set(&map, position, data, size, false, false);
    return &map_event;
  }
  return nullptr;
}

// Finds the next packet or pack boundary, or -1. Ids below 0xBA are ignored because video payload
// contains its own start codes, such as 0xB3, which must not end a packet.
int32_t FindPacketStart(const uint8_t* d, int32_t n) {
  for (int32_t i = 0; i + 4 <= n; ++i) {
    // A byte above 1 cannot belong to 00 00 01, so none of the three positions covering it can
    // match; i += 2 and the loop's ++i pass over them together.
    if (d[i + 2] > 1) {
      i += 2;
      continue;
    }
    if (d[i] || d[i + 1] || d[i + 2] != 1) continue;
    const uint8_t id = d[i + 3];
    if (id >= 0xBC && id != 0xFF && id != 0xBA) return i;
    // A pack start also needs its fifth byte, to tell the MPEG-2 form; when the data stops at 0xBA
    // it is not reported.
    if (id == 0xBA && i + 4 < n && (d[i + 4] & 0xC0) == 0x40) return i;
  }
  return -1;
}

// ---- PES stream

bool PSPESStream::ProcessEvent(BaseEvent* event, SkipInfo* skip) {
  if (auto* e = dynamic_cast<SPL::BaseEventParser<PSPesPacket>*>(event)) return OnPESPacket(e, skip);
  return true;
}

// Works out how many bytes of this event belong to the packet and what is still to come. With T =
// 2048 and S = 500, s is 500, remaining_ is 1548, and expected_ points just after the 500 bytes.
bool PSPESStream::ComputeSkip(BaseEvent* event, SkipInfo* skip) {
  auto* e = static_cast<SPL::BaseEventParser<PSPesPacket>*>(event);
  const int64_t T = e->GetHeader()->GetPacketLength();
  const int64_t S = e->GetSize();
  int64_t s;
  if (GetKey().transport) {
    s = (T > 0 && S >= T) ? T : S;
  } else if (T > 0) {
    s = std::min(S, T);
  } else {
    // Without a length the packet runs to the next start code. The search begins at byte 1 so that
    // it doesn't find this packet's own start; if nothing is found, the last 3 bytes are held
    // back, as they may begin a split start code.
    const int32_t d = S > 1 ? FindPacketStart(e->GetData() + 1, static_cast<int32_t>(S - 1)) : -1;
    s = d >= 0 ? d + 1 : std::max<int64_t>(S - 3, 1);
  }
  // -1 marks a packet of unknown length, while 0 means it is complete; ProcessPayload treats the
  // two differently.
  remaining_ = T > 0 ? (s < T ? T - s : 0) : -1;
  skip->skip = static_cast<int32_t>(s);
  skip->consumer = this;
  skip->remaining = static_cast<int32_t>(remaining_);
  expected_ = e->GetPosition() + s;
  return true;
}

// Must follow ComputeSkip, since skip->skip sets the payload's end. Listeners get the header
// before the payload, and the payload is empty when the available bytes do not go past the header.
bool PSPESStream::EmitPacket(BaseEvent* event, SkipInfo* skip) {
  auto* e = static_cast<SPL::BaseEventParser<PSPesPacket>*>(event);
  header_ = e->GetHeader();
  Announce(PES_HEADER, event);
  const int32_t L = header_->GetHeaderLength();
  const int32_t s = skip->skip;
  payload_.Set(event->GetPosition() + L, event->GetData() + L, s > L ? s - L : 0, event->GetDiscontinuity(),
               false);
  Announce(PES_PAYLOAD, &payload_);
  return true;
}

bool PSPESStream::OnPESPacket(BaseEvent* event, SkipInfo* skip) {
  ComputeSkip(event, skip);
  return EmitPacket(event, skip);
}

bool PSPESStream::ProcessPayload(int64_t position, const uint8_t* data, int32_t size, SkipInfo* skip,
                                 bool discontinuity) {
  // A positive d means the caller is passing bytes that were already consumed; they are dropped
  // here. With expected_ = 1000 and position = 990, the first 10 bytes go, and a block of 10 or
  // fewer is refused.
  const int64_t d = expected_ - position;
  if (d > 0) {
    if (d >= size) return false;
    data += d;
    size -= static_cast<int32_t>(d);
    position += d;
  }
  if (size <= 0) return false;
  int32_t take;
  if (remaining_ < 0 && !GetKey().transport) {
    const int32_t f = FindPacketStart(data, size);
    if (f >= 0) {
      // The start code belongs to the next packet, so only the bytes before it are taken, possibly
      // none, and the open-ended packet is closed.
      take = f;
      remaining_ = 0;
    } else {
      take = size;
    }
  } else if (remaining_ < 0) {
    take = size;
  } else {
    take = static_cast<int32_t>(std::min<int64_t>(remaining_, size));
    remaining_ -= take;
  }
  if (skip) {
    // The caller counts from the start of its own block, so the dropped overlap is added back to
    // the bytes taken.
    skip->skip = take + static_cast<int32_t>(d > 0 ? d : 0);
    skip->remaining = static_cast<int32_t>(remaining_);
  }
  expected_ += take;
  payload_.Set(position, data, take, discontinuity, false);
  Announce(PES_PAYLOAD, &payload_);
  return true;
}

// ---- kinds

int32_t KindHintFromKey(const StreamKey& key) {
  const uint8_t id = key.stream_id;
  // The numbers are those of StreamKindName; 0 means that the id alone says nothing.
  int32_t k = (id >= 0xC0 && id <= 0xDF) ? 2 : (id >= 0xE0 && id <= 0xEF) ? 1 : 0;
  if (!key.transport) {
    if (id == 0xBD) k = 6;
    if (id == 0xBF) k = 7;
    if (id == 0xBE) k = 8;
  }
  // Comes last because 0xEA is also in the video range and would otherwise stay kind 1.
  if (id == 0xEA && key.transport) k = 17;
  return k;
}

// Descriptors take precedence over the stream id. Private data, either type 6 or id 0xBD outside a
// transport stream, then becomes kind 6 unless it was classified as 4.
int32_t PsmKind(const StreamKey& key, uint8_t t, const SPL::TSDescriptorsList& es) {
  const int32_t c = KindHintFromKey(key);
  int32_t k = es.GetFirstClassification();
  if (k == 0) {
    if (es.Contains(28))
      k = t == 0x11 ? 5 : 4;
    else
      k = c;
  }
  if ((t == 6 || (key.stream_id == 0xBD && !key.transport)) && k != 4) return 6;
  return k;
}

// Maps the first payload byte of private stream 1 by DVD's ranges: 0x80 gives AC-3, 0x8A gives
// DTS, 0x20 gives a subpicture.
int32_t KindOfSubStream(uint8_t s) {
  if (s >= 0x80 && s <= 0x87) return SPL::kKindAC3;
  if (s >= 0x88 && s <= 0x8F) return SPL::kKindDTS;
  if (s >= 0xA0 && s <= 0xAF) return SPL::kKindHdmvLpcm;
  if (s >= 0x20 && s <= 0x3F) return SPL::kKindSubPicture;
  return SPL::kKindUnknownSubStream;
}

// ---- program stream

PSProgramStream::~PSProgramStream() { streams_.clear(); }

// streams_ and current_ only point at children that the base class was given, so they are cleared
// before the base closes. map_kinds_ is left as it was.
void PSProgramStream::Close() {
  current_ = nullptr;
  streams_.clear();
  BaseRelation::Close();
}

// Compares by pointer and erases every entry for the child, so that neither the map nor current_
// refers to it once the base has removed it.
void PSProgramStream::RemoveChild(SPL::BaseRelation* child) {
  for (auto it = streams_.begin(); it != streams_.end();) {
    if (it->second == child)
      it = streams_.erase(it);
    else
      ++it;
  }
  if (current_ == child) current_ = nullptr;
  BaseRelation::RemoveChild(child);
}

void PSProgramStream::Flush() {
  for (auto& s : streams_) s.second->Flush();
}

bool PSProgramStream::ProcessEvent(BaseEvent* event, SkipInfo* skip) {
  if (auto* e = dynamic_cast<SPL::BaseEventParser<PSPackHeader>*>(event)) return OnPackHeader(e, skip);
  if (auto* e = dynamic_cast<SPL::BaseEventParser<PSPesPacket>*>(event)) return OnPESPacket(e, skip);
  if (auto* e = dynamic_cast<SPL::BaseEventParser<PSHdrSysPack>*>(event)) return OnSystemHeader(e, skip);
  if (auto* e = dynamic_cast<SPL::BaseEventParser<PSMap>*>(event)) return OnPSM(e, skip);
  return false;
}

bool PSProgramStream::ProcessPayload(int64_t position, const uint8_t* data, int32_t size, SkipInfo* skip,
                                     bool discontinuity) {
  // After Reset there is no current stream until the next PES header; payload is then accepted
  // without being delivered, and skip is left untouched.
  if (!current_) return true;
  return current_->ProcessPayload(position, data, size, skip, discontinuity);
}

void PSProgramStream::Reset() {
  for (auto& s : streams_) s.second->Reset();
  current_ = nullptr;
}

bool PSProgramStream::OnPackHeader(BaseEvent* event, SkipInfo*) {
  Announce(PS_PACK_HEADER, event);
  return true;
}

bool PSProgramStream::OnSystemHeader(BaseEvent* event, SkipInfo*) {
  Announce(PS_SYSTEM_HEADER, event);
  return true;
}

// Clears the transport fields so that lookups compare only ids and the streams follow the program
// stream branches.
void PSProgramStream::MakeKey(StreamKey& key) {
  key.program = 0;
  key.pid = 0;
  key.transport = 0;
  if (key.stream_id == 0xBF) return;
  for (auto& s : streams_)
    if (s.first.stream_id == key.stream_id) {
      // If the first stream with this id was created without a sub-stream id, later packets join
      // it. With 0xBD/0 present, a 0xBD/0x80 packet is looked up as 0xBD/0.
      if (s.first.sub_stream_id == 0) key.sub_stream_id = 0;
      break;
    }
}

PSPESStream* PSProgramStream::FindStream(const StreamKey& key) const {
  auto it = streams_.find(key);
  return it == streams_.end() ? nullptr : it->second;
}

// Later sources override earlier ones: the id's hint, the stream map, then the sub-stream byte. So
// 0xBD with 0x80 becomes AC-3 even if the map gave kind 6.
PSPESStream* PSProgramStream::CreateStream(const StreamKey& key) {
  int32_t kind = KindHintFromKey(key);
  auto m = map_kinds_.find(key.stream_id);
  if (m != map_kinds_.end()) kind = m->second;
  if (key.stream_id == 0xBD && !key.transport && key.sub_stream_id) kind = KindOfSubStream(key.sub_stream_id);
  std::unique_ptr<PSPESStream> s(MakeCodecStream(key, kind));
  // Kinds without a codec processor still get a plain PES stream, so their packets are measured
  // and announced as well.
  if (!s) s = std::make_unique<PSPESStream>(key, nullptr);
  s->SetKind(kind);
  return static_cast<PSPESStream*>(AdoptChild(std::move(s)));
}

void PSProgramStream::AddStream(PSPESStream* stream) {
  if (!stream) return;
  if (!stream->IsOwned()) AddChild(stream);
  streams_[stream->GetKey()] = stream;
  // Set before the announcement, so that a listener finds the new stream already registered and
  // current.
  current_ = stream;
  Announce(PS_STREAM_ADDED, nullptr);
}

bool PSProgramStream::OnPESPacket(BaseEvent* event, SkipInfo* skip) {
  auto* e = static_cast<SPL::BaseEventParser<PSPesPacket>*>(event);
  // Announced before the lookup, so current_ still refers to the previous packet's stream at this
  // point.
  Announce(PS_PES_PACKET, event);
  StreamKey key;
  key.stream_id = e->GetHeader()->stream_id;
  key.sub_stream_id = e->GetHeader()->sub_stream_id;
  // Private stream 1 carries sub-streams (DVD); other ids are one stream each.
  if (key.stream_id != 0xBD && key.stream_id != 0xBF) key.sub_stream_id = 0;
  MakeKey(key);
  PSPESStream* p = FindStream(key);
  // For a key not seen before, p is null: if a stream was current, listeners are told of the
  // change with current_ null, and PS_STREAM_ADDED follows once the stream exists.
  if (p != current_) {
    current_ = p;
    Announce(PS_CURRENT_STREAM_CHANGED, nullptr);
  }
  if (!p) {
    p = CreateStream(key);
    if (!p) return true;
    AddStream(p);
  }
  return p->ProcessEvent(event, skip);
}

bool PSProgramStream::OnPSM(BaseEvent* event, SkipInfo*) {
  auto* e = static_cast<SPL::BaseEventParser<PSMap>*>(event);
  for (const auto& entry : e->GetHeader()->entries) {
    StreamKey key;
    key.stream_id = entry.elementary_stream_id;
    const int32_t kind = PsmKind(key, entry.stream_type, entry.descriptors);
    // Only recorded here and read in CreateStream, so a stream that already exists keeps its kind.
    if (SPL::IsValidKindHint(kind)) map_kinds_[key.stream_id] = kind;
  }
  // The event carries the parsed map alone, with position 0 and no data; listeners must read the
  // header instead of raw bytes.
  map_event_.Set(const_cast<PSMap*>(e->GetHeader()), 0, nullptr, 0, false, false);
  Announce(PS_STREAM_MAP, &map_event_);
  return true;
}

using VESTemplate = SPL::BaseStreamTemplate<SPL_VES::VESProcessorInPlace, PSPESStream>;

using AESTemplate = SPL::BaseStreamTemplate<SPL_AES::AESProcessorInPlace, PSPESStream>;
using AC3Template = SPL::BaseStreamTemplate<SPL_AC3::AC3ProcessorInPlace, PSPESStream>;
using AACTemplate = SPL::BaseStreamTemplate<SPL_AAC::AACProcessorInPlace, PSPESStream>;

// The caller owns the returned object. Null means no processor for this kind, and CreateStream
// then falls back to a plain stream.
PSPESStream* MakeCodecStream(const StreamKey& key, int32_t kind) {
  switch (kind) {
    case SPL::kKindMpegVideo:
      return new VESTemplate(key, nullptr);
    case SPL::kKindMpegAudio:
      return new AESTemplate(key, nullptr);
    case SPL::kKindAacAdts:
      return new AACTemplate(key, nullptr);
    case SPL::kKindAC3:
      // A DVD private-stream-1 payload begins with a 4-byte sub-stream header.
      return new AC3Template(key, nullptr, key.stream_id == 0xBD && !key.transport ? 4 : 0);
    default:
      return nullptr;
  }
}

// One start code proves little, so a match takes agreeing headers: a pack found after a PES
// packet, or a PES packet whose length leads to a pack, or to another PES packet when a pack came
// earlier.
bool DetectPES::Detect(const uint8_t* data, int32_t size) {
  PSPackHeader pack;
  PSPesPacket pes;
  PSProgramStreamParser parser;
  parser.SetData(data, size);
  bool pack_seen = false, pes_seen = false;
  while (const uint8_t* p = parser.FindNextUnit()) {
    const int32_t R = static_cast<int32_t>(data + size - p);
    if (pack.Parse(p, R)) {
      if (pes_seen) return true;
      pack_seen = true;
    } else if (pes.Parse(p, R, true)) {
      const int32_t n = pes.GetPacketLength();
      if (n == 0) {
        // Without a length there is no end to verify, so the packet counts only as seen and a
        // later pack has to confirm it.
        pes_seen = true;
      } else if (n + 32 < R) {
        // Skips by the packet's stated length before searching again. The 32-byte margin leaves
        // room to parse the header expected there.
        parser.Skip(n);
        const uint8_t* q = parser.FindNextUnit();
        if (!q) break;
        const int32_t Q = static_cast<int32_t>(data + size - q);
        if (pack.Parse(q, Q)) return true;
        if (pes.Parse(q, Q, true)) {
          if (pack_seen) return true;
          pes_seen = true;
        }
      }
    }
  }
  return false;
}

}  // namespace SPL_PS
