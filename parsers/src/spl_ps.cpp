/*
 * Splits an MPEG program stream into packs, system headers, stream maps and PES packets, and
 * routes the packets to one stream object per key. PSProgramStream looks a packet up among its
 * streams and detectors, creates a detector for an unknown key and remembers the target in
 * current_. Data that continues a packet has no header and goes to that current stream.
 * PSPESStream announces header and payload and tracks, in remaining_ and expected_, how much of
 * the packet is still to come. Once a format is known, the factories near the end build the
 * matching typed stream.
 */
#include "spl/spl_ps.h"

#include <algorithm>

#include "spl/spl_aac.h"
#include "spl/spl_ac3.h"
#include "spl/spl_aes.h"
#include "spl/spl_dts.h"
#include "spl/spl_h264.h"
#include "spl/spl_lpcm.h"
#include "spl/spl_mpeg4.h"
#include "spl/spl_template.h"
#include "spl/spl_vc1.h"
#include "spl/spl_ves.h"

namespace SPL {

// Returns a string literal, so the caller has nothing to free. The numbers are the same kinds that
// KindHintFromKey and PsmKind return; 5 and 29 share one name, and numbers without a case give
// "unknown".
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
    case 28:
      return "lpcm";
    case 29:
      return "aac_latm";
    default:
      return "unknown";
  }
}

}  // namespace SPL

namespace SPL_PS {

using SPL::BaseEvent;
using SPL::SkipInfo;
using SPL::StreamKey;

bool PSPackHeader::Parse(const uint8_t* d, int32_t size) {
  Reset();
  // Besides the start code 00 00 01 BA, the next byte must begin with the bits 01, which marks the
  // MPEG-2 form of the header.
  if (size < 14 || d[0] || d[1] || d[2] != 1 || d[3] != 0xBA || (d[4] & 0xC0) != 0x40) return false;
  SPL::BitstreamReader r;
  r.Init(d + 4, size - 4);
  r.SkipBits(2);
  // The 33-bit clock is split into 3, 15 and 15 bits with marker bits between them. Parts of 0, 2
  // and 24464 give 2 * 32768 + 24464 = 90000, one second of the 90 kHz clock.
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
  // This id has no flags or time stamps: the payload starts right after the length field, and its
  // first byte serves as the sub-stream id. Padding (0xBE) likewise ends here, before bytes that
  // are not header fields would be read as flags.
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
  // The bits 10 must open the first flag byte. CreateEvent relies on this: a stream map has an id
  // this method accepts, and one with 0xE1 in this place is turned away here and so reaches the
  // map parser.
  if (strict && (flags1 & 0xC0) != 0x80) return false;
  // For private stream 1 the sub-stream id is the first payload byte, which may lie beyond the
  // data at hand.
  if (stream_id == 0xBD && size > GetHeaderLength()) sub_stream_id = d[GetHeaderLength()];
  // 2 means a PTS and 3 a PTS followed by a DTS. The 5-byte fields are copied in their coded form,
  // so the packet needs 9 + 5 = 14 or 14 + 5 = 19 bytes.
  const int pts_dts = flags2 >> 6;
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

bool PSHdrSysPack::Parse(const uint8_t* d, int32_t size) {
  Reset();
  if (size < 12 || d[0] || d[1] || d[2] != 1 || d[3] != 0xBB) return false;
  SPL::BitstreamReader r;
  r.Init(d, size);
  r.SkipBits(32);
  header_length = static_cast<uint16_t>(r.GetBits(16));
  // header_length does not include the start code and the length field, which together take 6
  // bytes.
  if (size < header_length + 6 || !r.GetBit()) return false;
  rate_bound = r.GetBits(22);
  // The field counts units of 50 bytes per second, and 50 * 8 = 400 turns it into bits per second:
  // 25200 becomes 10080000.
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
    // An entry takes 24 bits: 8 of id, two ones, a scale bit and a 13-bit size. The size check
    // also stops a long run of entries from growing the list without end.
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
  // The 16 bytes besides the info block are the 10 in front of it, 2 of map length and the 4 that
  // close the packet. With L = 0 the map length is at offset 10 and the entries start at 12.
  if (size < L + 16 || L > 1018) return false;
  info.assign(d + 10, d + 10 + L);
  map_length = static_cast<uint16_t>(d[10 + L] << 8 | d[11 + L]);
  const int32_t M = map_length;
  int32_t sum = 0;
  // Each entry, with its descriptors, must lie within the map and within the data.
  while (sum + 4 <= M) {
    const int32_t at = 12 + L + sum;
    if (at + 4 > size) return false;
    EntryPSMap e;
    e.stream_type = d[at];
    e.elementary_stream_id = d[at + 1];
    const int32_t E = d[at + 2] << 8 | d[at + 3];
    // With M = 14, a first entry may carry up to 14 - 0 - 4 = 10 descriptor bytes. Both limits are
    // needed, as the map's own length may reach past the data.
    if (E > M - sum - 4 || at + 4 + E > size) return false;
    e.descriptors.SetDescriptorBytes(d + at + 4, E);
    entries.push_back(std::move(e));
    sum += E + 4;
  }
  valid = true;
  return true;
}

// Tries each header type and returns the event for the first that fits, or null. The events and
// headers are members reused by the next call, so a result is good only until then. PES is tried
// before the map and must stay strict, as both accept the id 0xBC.
SPL::BaseEvent* PSProgramStreamParserConsumer::CreateEvent(int64_t position, const uint8_t* data,
                                                           int32_t size) {
  if (pack.Parse(data, size)) {
    pack_event.Set(&pack, position, data, size, false, false);
    return &pack_event;
  }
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

// Finds the next PES packet or pack header and returns its offset, or -1. A pack is reported only
// if the byte after its start code is present and begins with the bits 01. A start code cut off by
// the end of the data is not found, so callers reading in pieces must allow for that.
int32_t FindPacketStart(const uint8_t* d, int32_t n) {
  for (int32_t i = 0; i + 4 <= n; ++i) {
    // A byte above 1 cannot be part of the prefix 00 00 01, so no start code begins at i, i + 1 or
    // i + 2. Together with the loop's own step this moves on by 3.
    if (d[i + 2] > 1) {
      i += 2;
      continue;
    }
    if (d[i] || d[i + 1] || d[i + 2] != 1) continue;
    const uint8_t id = d[i + 3];
    if (id >= 0xBC && id != 0xFF && id != 0xBA) return i;
    if (id == 0xBA && i + 4 < n && (d[i + 4] & 0xC0) == 0x40) return i;
  }
  return -1;
}

// ---- PES stream

bool PSPESStream::ProcessEvent(BaseEvent* event, SkipInfo* skip) {
  if (auto* e = dynamic_cast<SPL::BaseEventParser<PSPesPacket>*>(event)) return OnPESPacket(e, skip);
  return true;
}

// Decides how many bytes of the event belong to this packet, header included, and what is still to
// come. T = 5000 with S = 2000 takes 2000 and sets remaining_ to 3000. A packet without a length
// gets -1, meaning open-ended. Must run before EmitPacket, which uses skip->skip.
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
    // Without a length, a program stream packet lasts until the next start code. The search begins
    // one byte in, so it does not find this packet's own code, and the result is corrected by 1.
    const int32_t d = S > 1 ? FindPacketStart(e->GetData() + 1, static_cast<int32_t>(S - 1)) : -1;
    // With no start code in sight, the last 3 bytes are held back, because a code may be split
    // between this data and the next: S = 1000 takes 997.
    s = d >= 0 ? d + 1 : std::max<int64_t>(S - 3, 1);
  }
  remaining_ = T > 0 ? (s < T ? T - s : 0) : -1;
  skip->skip = static_cast<int32_t>(s);
  skip->consumer = this;
  skip->remaining = static_cast<int32_t>(remaining_);
  expected_ = e->GetPosition() + s;
  return true;
}

bool PSPESStream::EmitPacket(BaseEvent* event, SkipInfo* skip) {
  auto* e = static_cast<SPL::BaseEventParser<PSPesPacket>*>(event);
  header_ = e->GetHeader();
  Announce(PES_HEADER, event);
  const int32_t L = header_->GetHeaderLength();
  const int32_t s = skip->skip;
  // The payload ends where ComputeSkip placed the end of the packet, so bytes of a following
  // packet stay out. It is empty when the bytes taken do not reach past the header.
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
  // Positive when the data begins before the point already delivered. With expected_ = 1997 and
  // position = 1900, the first 97 bytes are dropped so listeners do not get them twice; if nothing
  // is left, the call fails.
  const int64_t d = expected_ - position;
  if (d > 0) {
    if (d >= size) return false;
    data += d;
    size -= static_cast<int32_t>(d);
    position += d;
  }
  if (size <= 0) return false;
  int32_t take;
  // An open-ended packet in a program stream ends at the next start code. Setting remaining_ to 0
  // records that, so the data from there on is no longer taken as payload.
  if (remaining_ < 0 && !GetKey().transport) {
    const int32_t f = FindPacketStart(data, size);
    if (f >= 0) {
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
    // The caller's count starts at the original data pointer, so the dropped overlap is added
    // back.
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
  int32_t k = (id >= 0xC0 && id <= 0xDF) ? 2 : (id >= 0xE0 && id <= 0xEF) ? 1 : 0;
  if (!key.transport) {
    if (id == 0xBD) k = 6;
    if (id == 0xBF) k = 7;
    if (id == 0xBE) k = 8;
  }
  if (id == 0xEA && key.transport) k = 17;
  return k;
}

// The descriptors have the first say, then descriptor 28, which means AAC, and last the stream id.
// Type 0x11 with descriptor 28 gives LATM (5), other types give ADTS (4).
int32_t PsmKind(const StreamKey& key, uint8_t t, const SPL::TSDescriptorsList& es) {
  const int32_t c = KindHintFromKey(key);
  int32_t k = es.GetFirstClassification();
  if (k == 0) {
    if (es.Contains(28))
      k = t == 0x11 ? 5 : 4;
    else
      k = c;
  }
  // Private data is reported as kind 6 whatever was found above, except ADTS: type 6 with kind 3
  // gives 6, but kind 4 stays 4.
  if ((t == 6 || (key.stream_id == 0xBD && !key.transport)) && k != 4) return 6;
  return k;
}

// ---- sync-layer PES stream

bool PSPESStreamSL::OnPESPacket(BaseEvent* event, SkipInfo* skip) {
  // Runs first so that skip is filled in even on the early returns below.
  ComputeSkip(event, skip);
  auto* e = static_cast<SPL::BaseEventParser<PSPesPacket>*>(event);
  const int32_t L = e->GetHeader()->GetHeaderLength();
  const int32_t s = skip->skip;
  const int32_t n = s > L ? s - L : 0;
  if (n <= 0) return false;
  const uint8_t* data = event->GetData() + L;
  const int64_t pos = event->GetPosition() + L;
  if (!sl_header_.Parse(data, n, sl_, false)) return true;
  // The composition time is preferred to the decoding time. A packet with neither leaves the
  // earlier value in place.
  if (sl_header_.compositionTimeStampFlag)
    last_timestamp_ = SPL_MPEG4::SlTimeTo100ns(sl_header_.compositionTimeStamp, sl_.timeStampResolution);
  else if (sl_header_.decodingTimeStampFlag)
    last_timestamp_ = SPL_MPEG4::SlTimeTo100ns(sl_header_.decodingTimeStamp, sl_.timeStampResolution);
  // The parser counts bits it asked for even past the end, so the length is limited to n;
  // otherwise n - h could go negative. With n = 184 and a 3-byte header, the payload is 181 bytes.
  const int32_t h = std::min(sl_header_.header_length, n);
  header_ = e->GetHeader();
  Announce(PES_HEADER, event);
  payload_.Set(pos + h, data + h, n - h, event->GetDiscontinuity(), false);
  Announce(PES_PAYLOAD, &payload_);
  return true;
}

// Continuation data has no sync-layer header, so the base class handles it unchanged. A
// discontinuity in accepted data is only noted in resync_.
bool PSPESStreamSL::ProcessPayload(int64_t position, const uint8_t* data, int32_t size, SkipInfo* skip,
                                   bool discontinuity) {
  const bool ok = PSPESStream::ProcessPayload(position, data, size, skip, discontinuity);
  if (ok && !resync_ && discontinuity) resync_ = true;
  return ok;
}

// ---- program stream

PSProgramStream::~PSProgramStream() {
  // The maps hold plain pointers to children, so they are emptied before the base destructors run.
  streams_.clear();
  detectors_.clear();
}

void PSProgramStream::Close() {
  current_ = nullptr;
  streams_.clear();
  detectors_.clear();
  BaseRelation::Close();
}

// Searches by pointer rather than by key and erases every match. The maps and current_ are cleared
// of the child before the base class lets go of it, so no lookup can return it afterwards.
void PSProgramStream::RemoveChild(SPL::BaseRelation* child) {
  for (auto it = streams_.begin(); it != streams_.end();) {
    if (it->second == child)
      it = streams_.erase(it);
    else
      ++it;
  }
  ForgetDetector(child);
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
  // With no current stream the data is accepted and dropped. It cannot be routed here, since the
  // stream id was in the packet header.
  if (!current_) return true;
  return current_->ProcessPayload(position, data, size, skip, discontinuity);
}

void PSProgramStream::Reset() {
  for (auto& s : streams_) s.second->Reset();
  // The qualified name calls the PSPESStream version directly, so an override in the detector
  // would not run.
  for (auto& d : detectors_) d.second->PSPESStream::Reset();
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

// Brings a packet's key into the form under which its stream is stored. If the first stored stream
// with this id has sub-stream 0, the packet's own sub-stream id is cleared: with 0xBD stored as 0,
// a packet with 0x80 still finds it. Id 0xBF keeps its sub-stream id.
void PSProgramStream::MakeKey(StreamKey& key) {
  key.program = 0;
  key.pid = 0;
  key.transport = 0;
  if (key.stream_id == 0xBF) return;
  for (auto& s : streams_)
    if (s.first.stream_id == key.stream_id) {
      if (s.first.sub_stream_id == 0) key.sub_stream_id = 0;
      break;
    }
}

// Finished streams are searched first, so they take precedence over a detector with the same key.
// Returns null when neither has it.
PSPESStream* PSProgramStream::FindStream(const StreamKey& key) const {
  auto it = streams_.find(key);
  if (it != streams_.end()) return it->second;
  return FindDetector(key);
}

// The container takes ownership through AdoptChild; the returned pointer is for use only. The
// detector is not yet registered for lookup, which is left to the caller.
PSStreamDetector* PSProgramStream::CreateDetector(const StreamKey& key, int32_t kind) {
  auto d = std::make_unique<PSStreamDetector>(key, this, kind);
  return static_cast<PSStreamDetector*>(AdoptChild(std::move(d)));
}

PSPESStream* PSProgramStream::CreateStream(const StreamKey& key) {
  return CreateDetector(key, KindHintFromKey(key));
}

void PSProgramStream::AddDetector(PSStreamDetector* d) {
  if (!d) return;
  BaseDetect::AddDetector(d);
  current_ = d;
  Announce(PS_DETECTOR_ADDED, nullptr);
}

void PSProgramStream::CompleteDetection() {
  BaseDetect::CompleteDetection();
  // A closed detector may have been the current stream.
  if (current_ && !streams_.count(current_->GetKey())) current_ = nullptr;
}

void PSProgramStream::AddStream(PSPESStream* stream) {
  if (!stream) return;
  // A stream handed over without an owner becomes this container's.
  if (!stream->IsOwned())
    AdoptChild(std::unique_ptr<SPL::BaseRelation>(stream));
  else
    AddChild(stream);
  // A stream stored under the same key is replaced in the map. Map and current_ are both set
  // before the announcement, so listeners already see the new stream.
  streams_[stream->GetKey()] = stream;
  current_ = stream;
  Announce(PS_STREAM_ADDED, nullptr);
}

bool PSProgramStream::OnPESPacket(BaseEvent* event, SkipInfo* skip) {
  auto* e = static_cast<SPL::BaseEventParser<PSPesPacket>*>(event);
  Announce(PS_PES_PACKET, event);
  StreamKey key;
  key.stream_id = e->GetHeader()->stream_id;
  key.sub_stream_id = e->GetHeader()->sub_stream_id;
  MakeKey(key);
  PSPESStream* p = FindStream(key);
  // A missing stream counts as a change too: current_ becomes null and listeners are told before a
  // detector is created.
  if (p != current_) {
    current_ = p;
    Announce(PS_CURRENT_STREAM_CHANGED, nullptr);
  }
  if (!p) {
    // The detector stands for the whole stream id, so it is created with sub-stream 0. The cast
    // below holds because CreateStream makes a PSStreamDetector.
    key.sub_stream_id = 0;
    p = CreateStream(key);
    if (!p) return true;
    auto* d = static_cast<PSStreamDetector*>(p);
    AddDetector(d);
    d->Replace();
    // A replacement made its stream current; this packet still goes to the detector.
  }
  return p->ProcessEvent(event, skip);
}

// Prepares detectors for the streams the map lists, using its types as hints. Entries that already
// have a stream or detector are left alone, so a repeated map does not start detection again.
bool PSProgramStream::OnPSM(BaseEvent* event, SkipInfo*) {
  auto* e = static_cast<SPL::BaseEventParser<PSMap>*>(event);
  for (const auto& entry : e->GetHeader()->entries) {
    StreamKey key;
    key.stream_id = entry.elementary_stream_id;
    if (FindStream(key)) continue;
    const int32_t kind = PsmKind(key, entry.stream_type, entry.descriptors);
    if (!SPL::IsValidKindHint(kind)) continue;
    PSStreamDetector* d = CreateDetector(key, kind);
    if (!d) return true;
    // Calls the base version on purpose: the AddDetector of this class would make each listed
    // stream current, though no packet for it has arrived.
    BaseDetect::AddDetector(d);
  }
  // The announced event carries the parsed map but no position or bytes, so listeners can use only
  // its header.
  map_event_.Set(const_cast<PSMap*>(e->GetHeader()), 0, nullptr, 0, false, false);
  Announce(PS_STREAM_MAP, &map_event_);
  return true;
}

// ---- streams made by detection

using VESTemplate = SPL::BaseStreamTemplate<SPL_VES::VESProcessorInPlace, PSPESStream>;
using AESTemplate = SPL::BaseStreamTemplate<SPL_AES::AESProcessorInPlace, PSPESStream>;
using AC3Template = SPL::BaseStreamTemplate<SPL_AC3::AC3ProcessorInPlace, PSPESStream>;
using AACTemplate = SPL::BaseStreamTemplate<SPL_AAC::AACProcessorInPlace, PSPESStream>;
using LATMTemplate = SPL::BaseStreamTemplate<SPL_AAC::LATMProcessorInPlace, PSPESStream>;
using DTSTemplate = SPL::BaseStreamTemplate<SPL_DTS::DTSProcessorInPlace, PSPESStream>;
using DTSHDTemplate = SPL::BaseStreamTemplate<SPL_DTS::DTSHDProcessorInPlace, PSPESStream>;
using H264Template = SPL::BaseStreamTemplate<SPL_H264::H264ProcessorInPlace, PSPESStream>;
using MPEG4Template = SPL::BaseStreamTemplate<SPL_MPEG4::MPEG4ProcessorInPlace, PSPESStream>;
using VC1Template = SPL::BaseStreamTemplate<SPL_VC1::VC1ProcessorInPlace, PSPESStream>;
using LPCMTemplate = SPL::BaseStreamTemplate<SPL_LPCM::LPCMStream, PSPESStream>;
using AES3Template = SPL::BaseStreamTemplate<SPL_AES3::AES3Stream, PSPESStream>;

// Builds the typed stream for a detected kind from the matching part of the detection results. The
// caller gets a stream without an owner, which AddStream can take over; a kind without a case
// gives null.
PSPESStream* MakeDetectedStream(const StreamKey& key, int32_t kind, const SPL::DetectStreams& d) {
  PSPESStream* s = nullptr;
  switch (kind) {
    case SPL::kKindMpegVideo:
      s = new VESTemplate(key, new SPL_VES::VESStreamDetector(d.ves));
      break;
    case SPL::kKindMpegAudio:
      s = new AESTemplate(key, new SPL_AES::AESStreamDescriptor(d.aes));
      break;
    case SPL::kKindAacAdts:
      s = new AACTemplate(key, new SPL_AAC::AACStreamDescriptor(d.aac));
      break;
    case SPL::kKindAacLatm:
      s = new LATMTemplate(key, new SPL_AAC::AACStreamDescriptor(d.aac));
      break;
    case SPL::kKindAC3:
      s = new AC3Template(key, new SPL_AC3::AC3StreamDescriptor(d.ac3));
      break;
    case SPL::kKindDTS:
      s = new DTSTemplate(key, new SPL_DTS::DTSStreamDescriptor(d.dts));
      break;
    case SPL::kKindDTSHD:
      s = new DTSHDTemplate(key, new SPL_DTS::DTSHDStreamDescriptor(d.dtshd));
      break;
    case SPL::kKindH264:
      s = new H264Template(key, new SPL_H264::H264StreamDescriptor(d.h264));
      break;
    case SPL::kKindMpeg4Visual:
      s = new MPEG4Template(key, new SPL_MPEG4::MPEG4StreamDescriptor(d.mpeg4));
      break;
    case SPL::kKindVC1:
      s = new VC1Template(key, new SPL_VC1::VC1StreamDescriptor(d.vc1));
      break;
    case SPL::kKindAES3:
      s = new AES3Template(key, new SPL_AES3::AES3StreamDescriptor(d.aes3));
      break;
    case SPL::kKindPrivate2:
      // Private stream 2 gets a plain PES stream, with no processor for its payload.
      s = new PSPESStream(key, nullptr);
      break;
    default:
      return nullptr;
  }
  s->SetKind(kind);
  return s;
}

// Sub-streams of private stream 1 have their own set of detected kinds, so each case also names
// the general kind to store, e.g. kSubLPCM becomes kKindDvdLpcm.
PSPESStream* MakeDetectedSubStream(const SPL::DetectStreamsSub& sub) {
  PSPESStream* s = nullptr;
  int32_t kind = 0;
  switch (sub.detected_kind) {
    case SPL::kSubAC3:
      // Every DVD private-stream-1 payload begins with a 4-byte sub-stream header.
      s = new AC3Template(sub.key, new SPL_AC3::AC3StreamDescriptor(sub.ac3), 4);
      kind = SPL::kKindAC3;
      break;
    case SPL::kSubDTS:
      s = new DTSTemplate(sub.key, new SPL_DTS::DTSStreamDescriptor(sub.dts), 4);
      kind = SPL::kKindDTS;
      break;
    case SPL::kSubLPCM:
      s = new LPCMTemplate(sub.key, new SPL_LPCM::LPCMStreamDescriptor(sub.lpcm));
      kind = SPL::kKindDvdLpcm;
      break;
    default:
      return nullptr;
  }
  s->SetKind(kind);
  return s;
}

// Decides whether a buffer looks like a program stream. One header is not enough, as its bytes
// could occur by chance. Accepted are a PES packet with a pack after it, or a pack followed later
// by a PES packet whose end leads to another PES packet.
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
        pes_seen = true;
      } else if (n + 32 < R) {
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
