// MP4 multiplexer engine: reads one access unit per STREAM_CTRL_UNIT_TIMES from each input pipe,
// writes the media data as it arrives (or spools it when the movie box goes first) and writes the
// movie box with its sample tables at the end.
#include <mp4_mux/mp4_mux.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace {

// Turns the units of several input pipes into one MP4, 3GPP or Motion JPEG 2000 file. A pipe
// announces its codec and then its units through ReaderControl; OnUnit reads the bytes, Prepare
// converts them, and the result waits in its track's queue until WriteHeld writes it as part of a
// chunk. Tracks collect sizes, times, sync flags and chunk offsets, from which Finish builds the
// movie box once the queues are empty. Streams are added before Init, units come after it, and
// Done completes the file. Times stay in 100 ns units until BuildTimes converts them.
constexpr int64_t kNoTime = 0x7FFFFFFFFFFFFFFFLL;
// Largest piece asked of a reader in one reserve call; ReadExact and the discard loop in OnUnit
// split longer units by it.
constexpr uint32_t kMaxRead = 65535;
// Interleaving: a chunk covers at most this much time (100 ns units), so that neighbouring chunks
// of different streams start at most about that far apart.
constexpr int64_t kChunkSpan = 5000000;
// A stream that stops delivering holds the others back at most this long or this much.
constexpr int64_t kMaxHeldSpan = 100000000;
// This limit of 64 MiB counts the queues of all tracks together, while the span limit above (10
// seconds) looks at the queue of one track.
constexpr uint64_t kMaxHeldBytes = 64ull << 20;

// The values arrive from outside as codec_index, so they must keep their numbers. Their order
// matters too: IsVideo takes everything up to kMjp2 as video, and OnInfo refuses what lies above
// kMp3.
enum Codec : uint8_t {
  kMp4v = 0,
  kMpg2 = 1,
  kH264 = 2,
  kAvc = 3,
  kH263 = 4,
  kAvd1 = 5,
  kMjp2 = 6,
  kAac = 7,
  kAmr = 8,
  kMp3 = 9,
};

bool IsVideo(uint8_t c) { return c <= kMjp2; }
bool IsAvc(uint8_t c) { return c == kH264 || c == kAvc || c == kAvd1; }

// Big-endian box writer.
class Writer {
 public:
  std::vector<uint8_t> b;
  void u8(uint32_t v) { b.push_back(static_cast<uint8_t>(v)); }
  void u16(uint32_t v) {
    u8(v >> 8);
    u8(v);
  }
  void u24(uint32_t v) {
    u8(v >> 16);
    u16(v & 0xFFFF);
  }
  void u32(uint32_t v) {
    u16(v >> 16);
    u16(v & 0xFFFF);
  }
  void u64(uint64_t v) {
    u32(static_cast<uint32_t>(v >> 32));
    u32(static_cast<uint32_t>(v));
  }
  void cc(const char* s) { b.insert(b.end(), s, s + 4); }
  void bytes(const uint8_t* p, size_t n) { b.insert(b.end(), p, p + n); }
  void zeros(size_t n) { b.insert(b.end(), n, 0); }
  // Writes a size of 0 and the type, and returns the box's position for close(). A position is
  // used because the vector may move its bytes while it grows. Nested boxes have to be closed
  // before the outer size is read by others, and content written before close() counts toward the
  // box.
  size_t open(const char* type) {
    size_t at = b.size();
    u32(0);
    cc(type);
    return at;
  }
  size_t open_full(const char* type, uint32_t version, uint32_t flags) {
    size_t at = open(type);
    u8(version);
    u24(flags);
    return at;
  }
  // The size covers the eight header bytes as well: a box with 12 bytes of content is closed with
  // 20.
  void close(size_t at) {
    uint32_t n = static_cast<uint32_t>(b.size() - at);
    b[at] = static_cast<uint8_t>(n >> 24);
    b[at + 1] = static_cast<uint8_t>(n >> 16);
    b[at + 2] = static_cast<uint8_t>(n >> 8);
    b[at + 3] = static_cast<uint8_t>(n);
  }
  // Fills in a 32-bit value left open earlier, such as an entry count that is known after the
  // entries are written.
  void put32(size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (24 - 8 * i));
  }
};

// MSB-first bit reader over a byte range.
class Bits {
 public:
  Bits(const uint8_t* p, size_t n) : p_(p), n_(n) {}
  uint32_t get(int count) {
    uint32_t v = 0;
    for (int i = 0; i < count; ++i) {
      size_t byte = pos_ >> 3;
      // Past the end the bits read as 0 instead of touching memory, so a short header gives zeros
      // and not a failure.
      uint32_t bit = byte < n_ ? (p_[byte] >> (7 - (pos_ & 7))) & 1 : 0;
      v = (v << 1) | bit;
      ++pos_;
    }
    return v;
  }
  bool ok() const { return pos_ <= n_ * 8; }

 private:
  const uint8_t* p_;
  size_t n_;
  size_t pos_ = 0;
};

// Position of the next start code 00 00 01 at or after `from`, or n.
size_t FindStartCode(const uint8_t* p, size_t n, size_t from) {
  for (size_t i = from; i + 3 <= n; ++i) {
    if (p[i] == 0 && p[i + 1] == 0 && p[i + 2] == 1) return i;
  }
  return n;
}

bool StartsWithStartCode(const uint8_t* p, size_t n) {
  return (n >= 3 && p[0] == 0 && p[1] == 0 && p[2] == 1) ||
         (n >= 4 && p[0] == 0 && p[1] == 0 && p[2] == 0 && p[3] == 1);
}

// Splits Annex B bytes into NAL units (without start codes and trailing zero bytes).
std::vector<std::pair<const uint8_t*, size_t>> SplitAnnexB(const uint8_t* p, size_t n) {
  std::vector<std::pair<const uint8_t*, size_t>> out;
  size_t sc = FindStartCode(p, n, 0);
  while (sc < n) {
    size_t start = sc + 3;
    size_t next = FindStartCode(p, n, start);
    // Zero bytes before the next start code belong to no unit: they are padding or the first byte
    // of a four-byte start code. A NAL unit does not end in a zero byte, so cutting them loses
    // nothing.
    size_t end = next;
    while (end > start && p[end - 1] == 0) --end;
    if (end > start) out.emplace_back(p + start, end - start);
    sc = next;
  }
  return out;
}

// Splits length-prefixed NAL units; false when the lengths do not add up to the unit.
bool SplitLengthPrefixed(const uint8_t* p, size_t n, int len_size,
                         std::vector<std::pair<const uint8_t*, size_t>>* out) {
  size_t i = 0;
  out->clear();
  while (i < n) {
    if (i + static_cast<size_t>(len_size) > n) return false;
    size_t len = 0;
    for (int k = 0; k < len_size; ++k) len = (len << 8) | p[i + k];
    i += static_cast<size_t>(len_size);
    // A zero length or one that runs past the end means that the bytes are not in this form.
    // Prepare relies on this strictness when it tries several length sizes on an unknown unit. On
    // false the output may hold the units found so far.
    if (len == 0 || len > n - i) return false;
    out->emplace_back(p + i, len);
    i += len;
  }
  return true;
}

// Indexed by the 4-bit frequency index of AAC headers; index 15 means that an explicit rate
// follows.
const uint32_t kAacRates[] = {96000, 88200, 64000, 48000, 44100, 32000, 24000,
                              22050, 16000, 12000, 11025, 8000,  7350};

struct Sample {
  uint32_t size;
  bool sync;
  int64_t start;  // 100 ns, kNoTime when unknown
  int64_t stop;
};

struct Chunk {
  // Index into the track's samples. The chunk ends where the next one begins, so no sample count
  // is stored.
  uint32_t first_sample;
  uint64_t offset;  // within the media data
};

// A unit read and converted but not yet written to the media data.
struct Held {
  std::vector<uint8_t> data;
  int64_t time;  // 100 ns; the order in which units are interleaved
};

// One input stream. The samples list grows when a unit arrives, the chunks list when units are
// written, so the two agree only after WriteHeld has emptied the queue.
struct Track {
  BufferStream* reader = nullptr;
  bool has_info = false;
  uint8_t codec = 255;
  Mp4StreamInfo info{};
  std::vector<uint8_t> config;
  std::vector<Sample> samples;
  std::vector<Chunk> chunks;
  std::deque<Held> held;
  // Number of samples already in the media data, which is also the index of the first sample of
  // the next chunk.
  uint32_t written_samples = 0;
  int64_t latest = kNoTime;  // the latest unit time seen, kNoTime before the first unit
  // AVC
  int nal_len_size = 0;  // input length field size; 0 for Annex B
  bool avcc_config = false;
  std::vector<std::vector<uint8_t>> sps, pps;
  // audio
  uint32_t sample_rate = 0;
  uint32_t channels = 0;
  uint32_t frame_len = 1024;
  bool adts = false;
  bool adts_checked = false;
  uint32_t mpeg_audio_id = 1;  // 1 MPEG-1, 0 MPEG-2/2.5
  uint32_t max_size = 0;
  uint64_t total_bytes = 0;
  int64_t last_start = kNoTime;
  int64_t last_duration = 0;
};

// Timing of one track as the sample tables and the edit list need it, worked out by BuildTimes
// from the samples in decode order.
struct Built {
  uint32_t timescale = 0;
  std::vector<int64_t> dts, cts;  // media ticks
  std::vector<uint32_t> durations;
  int64_t media_time = 0;    // first presented media tick
  int64_t empty_before = 0;  // track ticks before the first presentation
  uint64_t media_duration = 0;
  uint64_t presented = 0;  // media ticks from media_time to the end of the last presented sample
  bool ctts = false;
};

}  // namespace

// The state of one output file. Failure is sticky: once failed is set, later writes return at once
// and Done reports an error.
struct mp4_mux_instance {
  Mp4MuxSettings settings{};
  std::vector<std::unique_ptr<Track>> tracks;
  BufferStream* out = nullptr;
  bool initialized = false;
  bool failed = false;
  bool done = false;
  uint64_t written = 0;       // bytes given to the output
  uint64_t header_size = 0;   // bytes before the media data's box header (moov last)
  // Doubles as the offset of the next chunk, relative to the first media byte. The absolute
  // position is added in Moov, as it is not known earlier when the movie box goes first.
  uint64_t payload = 0;       // media data bytes so far
  int spool = -1;             // media data spool (moov first)
  uint64_t held_bytes = 0;    // bytes of units read but not yet written
  // Reused for the units of every track, as is the converted buffer, so calls into one instance
  // must not overlap.
  std::vector<uint8_t> unit;  // read buffer
  std::vector<uint8_t> converted;

  bool Write(const uint8_t* p, size_t n);
  bool WriteMedia(const uint8_t* p, size_t n);
  // Writes held units as chunks in time order; with all set, everything held.
  bool WriteHeld(bool all);
  int32_t OnInfo(Track* t, const void* data, uint32_t size);
  int32_t OnUnit(Track* t, const void* data, uint32_t size);
  void Prepare(Track* t, const uint8_t* p, size_t n, std::vector<uint8_t>* out, bool* sync);
  std::vector<uint8_t> Ftyp();
  std::vector<uint8_t> Moov(uint64_t payload_start);
  bool Finish();
};

namespace {

// Control callbacks receive just the stream pointer; this map leads from it to the instance and
// track. The mutex guards the map, not the instances.
std::mutex g_mutex;
std::map<BufferStream*, std::pair<mp4_mux_instance*, Track*>> g_readers;

int32_t ReaderControl(BufferStream* bs, uint32_t sub_id, uint32_t id, void* data, uint32_t size) {
  (void)sub_id;
  mp4_mux_instance* h = nullptr;
  Track* t = nullptr;
  {
    // The lock ends with the lookup, so an instance must not be freed while a callback for it is
    // running. A reader whose instance is gone is not found, and its messages are answered with 0.
    std::lock_guard<std::mutex> l(g_mutex);
    auto it = g_readers.find(bs);
    if (it == g_readers.end()) return 0;
    h = it->second.first;
    t = it->second.second;
  }
  switch (id) {
    case STREAM_CTRL_MP4_STREAM_INFO:
      return h->OnInfo(t, data, size);
    case STREAM_CTRL_UNIT_TIMES:
      return h->OnUnit(t, data, size);
    default:
      return 0;
  }
}

// Reads exactly n bytes from a reader record in pieces of at most 65,535 bytes.
bool ReadExact(BufferStream* bs, uint8_t* dst, uint32_t n) {
  // Checking the whole amount first means that a short pipe is left untouched instead of half
  // read. After that, 100,000 bytes are taken as 65,535 and 34,465.
  if (!bs->available || bs->available(bs) < n) return false;
  while (n > 0) {
    uint32_t piece = std::min(n, kMaxRead);
    uint8_t* src = bs->reserve(bs, piece);
    if (!src) return false;
    std::memcpy(dst, src, piece);
    bs->commit(bs, piece);
    dst += piece;
    n -= piece;
  }
  return true;
}

// Reads the AudioSpecificConfig. The bytes 12 10 give object type 2, frequency index 4 (44,100 Hz)
// and 2 channels. Zero or unlisted values leave the track's earlier settings in place.
void ParseAsc(Track* t) {
  if (t->config.size() < 2) return;
  Bits b(t->config.data(), t->config.size());
  uint32_t aot = b.get(5);
  // Object type 31 is an escape: six more bits follow, and they must be consumed for the next
  // fields to line up.
  if (aot == 31) aot = 32 + b.get(6);
  uint32_t fi = b.get(4);
  uint32_t rate = fi == 15 ? b.get(24) : (fi < 13 ? kAacRates[fi] : 0);
  uint32_t ch = b.get(4);
  if (rate) t->sample_rate = rate;
  if (ch) t->channels = ch;
  t->frame_len = 1024;
  (void)aot;
}

// MPEG audio frame header: sample rate, channels and samples per frame.
bool ParseMpegAudioHeader(const uint8_t* p, size_t n, Track* t) {
  for (size_t i = 0; i + 4 <= n; ++i) {
    if (p[i] != 0xFF || (p[i + 1] & 0xE0) != 0xE0) continue;
    uint32_t version = (p[i + 1] >> 3) & 3;  // 3 MPEG-1, 2 MPEG-2, 0 MPEG-2.5
    uint32_t layer = (p[i + 1] >> 1) & 3;    // 1 layer III, 2 layer II, 3 layer I
    uint32_t rate_index = (p[i + 2] >> 2) & 3;
    // These are the reserved codes. A match on them is taken as a chance sync pattern and the
    // search goes on one byte later.
    if (version == 1 || layer == 0 || rate_index == 3) continue;
    static const uint32_t rates[3] = {44100, 48000, 32000};
    uint32_t rate = rates[rate_index];
    if (version == 2) rate /= 2;
    if (version == 0) rate /= 4;
    t->sample_rate = rate;
    t->channels = ((p[i + 3] >> 6) & 3) == 3 ? 1 : 2;
    t->mpeg_audio_id = version == 3 ? 1 : 0;
    t->frame_len = layer == 3 ? 384 : (layer == 2 || version == 3) ? 1152 : 576;
    return true;
  }
  return false;
}

}  // namespace

bool mp4_mux_instance::Write(const uint8_t* p, size_t n) {
  if (failed) return false;
  while (n > 0) {
    uint32_t piece = static_cast<uint32_t>(std::min<size_t>(n, 1u << 20));
    uint32_t done_now = out->transfer(out, const_cast<uint8_t*>(p), piece);
    written += done_now;
    // A short transfer is not retried: the file would have a gap, so the instance is marked as
    // failed.
    if (done_now != piece) {
      failed = true;
      return false;
    }
    p += piece;
    n -= piece;
  }
  return true;
}

bool mp4_mux_instance::WriteMedia(const uint8_t* p, size_t n) {
  if (failed) return false;
  if (settings.atom_order == MP4MUX_MOOV_FIRST) {
    while (n > 0) {
      // The spool may accept fewer bytes than offered; the loop goes on with the rest and counts
      // what was really stored.
      ssize_t w = ::write(spool, p, n);
      if (w <= 0) {
        failed = true;
        return false;
      }
      p += w;
      n -= static_cast<size_t>(w);
      payload += static_cast<uint64_t>(w);
    }
    return true;
  }
  if (!Write(p, n)) return false;
  payload += n;
  return true;
}

int32_t mp4_mux_instance::OnInfo(Track* t, const void* data, uint32_t size) {
  if (!data || size < 43) return -1;
  // Copies no more than both sides hold, so a shorter record leaves the fields behind it as they
  // were and a longer one is cut.
  std::memcpy(&t->info, data, std::min<size_t>(size, sizeof(Mp4StreamInfo)));
  uint8_t c = t->info.codec_index;
  if (c > kMp3) return -1;  // codecs this engine does not write
  t->codec = c;
  t->has_info = true;
  t->config.clear();
  if (t->info.config && t->info.config_length)
    t->config.assign(t->info.config, t->info.config + t->info.config_length);
  t->channels = t->info.channels;
  // The stream's own configuration overrides the channel count just taken from the info record,
  // provided that it names one.
  if (c == kAac) ParseAsc(t);
  if (c == kAmr) {
    t->sample_rate = 8000;
    t->frame_len = 160;
    if (!t->channels) t->channels = 1;
  }
  if (IsAvc(c) && !t->config.empty()) {
    const uint8_t* p = t->config.data();
    size_t n = t->config.size();
    // An avcC record begins with version 1, whereas a start code begins with 0. The low two bits
    // of byte 4 hold the length size minus one: 0xFF means four-byte lengths.
    if (p[0] == 1 && n >= 7) {
      // avcC record: keep it and take the NAL length size from it.
      t->avcc_config = true;
      t->nal_len_size = (p[4] & 3) + 1;
    } else {
      std::vector<std::pair<const uint8_t*, size_t>> nals;
      if (StartsWithStartCode(p, n)) {
        nals = SplitAnnexB(p, n);
      } else {
        SplitLengthPrefixed(p, n, 2, &nals);  // parameter sets behind 16-bit lengths
        t->nal_len_size = 4;                  // such streams carry length-prefixed units
      }
      for (auto& [q, len] : nals) {
        int type = q[0] & 0x1F;
        if (type == 7) t->sps.emplace_back(q, q + len);
        if (type == 8) t->pps.emplace_back(q, q + len);
      }
    }
  }
  return 0;
}

// Turns one input unit into the stored sample and decides whether it is a sync sample.
void mp4_mux_instance::Prepare(Track* t, const uint8_t* p, size_t n, std::vector<uint8_t>* out, bool* sync) {
  out->clear();
  *sync = true;
  switch (t->codec) {
    case kH264:
    case kAvc:
    case kAvd1: {
      std::vector<std::pair<const uint8_t*, size_t>> nals;
      bool annexb = false;
      // The known length size is tried first. If it does not fit and the unit has no start code,
      // sizes 4, 2 and 1 are tried and the one that fits is remembered. What is left is split as
      // Annex B, and the size goes back to 0 so that the next unit is examined afresh.
      if (t->nal_len_size == 0 || !SplitLengthPrefixed(p, n, t->nal_len_size, &nals)) {
        bool found = false;
        if (!StartsWithStartCode(p, n)) {
          for (int size : {4, 2, 1}) {
            if (SplitLengthPrefixed(p, n, size, &nals)) {
              t->nal_len_size = size;
              found = true;
              break;
            }
          }
        }
        if (!found) {
          nals = SplitAnnexB(p, n);
          annexb = true;
          t->nal_len_size = 0;
        }
      }
      bool idr = false, picture = false;
      for (auto& [q, len] : nals) {
        int type = q[0] & 0x1F;
        if (type == 5) idr = true;
        if (type >= 1 && type <= 5) picture = true;
        // Parameter sets inside the stream are collected once each for the avcC box. With a ready
        // avcC record this is unnecessary, as that record is written as it is.
        if (type == 7 && !t->avcc_config) {
          std::vector<uint8_t> v(q, q + len);
          if (std::find(t->sps.begin(), t->sps.end(), v) == t->sps.end()) t->sps.push_back(v);
        }
        if (type == 8 && !t->avcc_config) {
          std::vector<uint8_t> v(q, q + len);
          if (std::find(t->pps.begin(), t->pps.end(), v) == t->pps.end()) t->pps.push_back(v);
        }
      }
      *sync = idr;
      // A unit without a picture (an end of sequence after the last one) is no sample.
      if (!picture) return;
      if (!annexb) {
        out->assign(p, p + n);  // already in the stored form
        return;
      }
      for (auto& [q, len] : nals) {
        int type = q[0] & 0x1F;
        // These three filters apply to Annex B input, which is rebuilt unit by unit here.
        // Parameter sets may be left out of the samples because they have been collected for the
        // avcC box above.
        if (type == 9 && !settings.keep_aud) continue;
        if ((type == 7 || type == 8) && !settings.keep_ps) continue;
        if (type == 6 && settings.remove_sei) continue;
        uint32_t l = static_cast<uint32_t>(len);
        // Each start code is replaced by a four-byte big-endian length; SampleEntry announces that
        // size when nal_len_size is 0.
        uint8_t hdr[4] = {static_cast<uint8_t>(l >> 24), static_cast<uint8_t>(l >> 16),
                          static_cast<uint8_t>(l >> 8), static_cast<uint8_t>(l)};
        out->insert(out->end(), hdr, hdr + 4);
        out->insert(out->end(), q, q + len);
      }
      return;
    }
    case kMp4v: {
      // Sync when the first VOP is intra; the stream headers before it become the configuration.
      size_t vop = n;
      for (size_t i = FindStartCode(p, n, 0); i < n; i = FindStartCode(p, n, i + 3)) {
        if (i + 4 < n && p[i + 3] == 0xB6) {
          vop = i;
          break;
        }
      }
      // The two bits after the VOP start code are the coding type, and 0 is intra. Without a VOP
      // the unit keeps its default of sync.
      if (vop + 4 < n) *sync = (p[vop + 4] >> 6) == 0;
      if (t->config.empty() && vop > 0 && vop < n) {
        size_t end = vop;
        for (size_t i = FindStartCode(p, vop, 0); i < vop; i = FindStartCode(p, vop, i + 3)) {
          if (p[i + 3] == 0xB3) {  // group of VOPs header is not part of the configuration
            end = i;
            break;
          }
        }
        t->config.assign(p, p + end);
      }
      out->assign(p, p + n);
      return;
    }
    case kMpg2: {
      for (size_t i = FindStartCode(p, n, 0); i < n; i = FindStartCode(p, n, i + 3)) {
        if (i + 5 < n && p[i + 3] == 0x00) {
          *sync = ((p[i + 5] >> 3) & 7) == 1;
          // Everything before the first picture start code becomes the decoder configuration. The
          // stored sample still contains those headers.
          if (t->config.empty() && i > 0) t->config.assign(p, p + i);
          break;
        }
      }
      out->assign(p, p + n);
      return;
    }
    case kH263: {
      Bits b(p, n);
      // The 22-bit picture start code of H.263. If it is absent, the unit is stored unchanged and
      // counts as sync.
      if (b.get(22) == 0x20) {
        b.get(8);  // temporal reference
        b.get(5);  // marker, zero, split, camera, freeze
        uint32_t format = b.get(3);
        if (format != 7) {
          *sync = b.get(1) == 0;
        } else {
          // Format 7 announces the extended picture type. Its 18 optional bits are present when
          // this field is 1 and must be skipped to reach the 3-bit picture type, where 0 is intra.
          uint32_t ufep = b.get(3);
          if (ufep == 1) b.get(18);
          *sync = b.get(3) == 0;
        }
      }
      out->assign(p, p + n);
      return;
    }
    case kAac: {
      if (!t->adts_checked) {
        t->adts_checked = true;
        // Decided once, on the first unit: twelve sync bits and a layer field of 0 mark an ADTS
        // header.
        t->adts = n >= 7 && p[0] == 0xFF && (p[1] & 0xF6) == 0xF0;
        if (t->adts && t->config.empty()) {
          uint32_t profile = (p[2] >> 6) + 1;
          uint32_t fi = (p[2] >> 2) & 0xF;
          uint32_t ch = ((p[2] & 1) << 2) | (p[3] >> 6);
          // Packs an AudioSpecificConfig from the header fields: profile 2, index 4 and 2 channels
          // give 0x12 0x10. ParseAsc then reads the same bytes, so the rate and channels of the
          // track follow from them.
          t->config = {static_cast<uint8_t>((profile << 3) | (fi >> 1)),
                       static_cast<uint8_t>(((fi & 1) << 7) | (ch << 3))};
          ParseAsc(t);
        }
      }
      if (t->adts && n >= 7 && p[0] == 0xFF && (p[1] & 0xF6) == 0xF0) {
        // The header is 7 bytes, or 9 when the protection bit is 0 and a CRC follows. MP4 samples
        // hold the bare AAC frame, so it is cut off.
        size_t hdr = (p[1] & 1) ? 7 : 9;
        if (hdr < n) {
          out->assign(p + hdr, p + n);
          return;
        }
      }
      out->assign(p, p + n);
      return;
    }
    case kMp3:
      if (!t->sample_rate) ParseMpegAudioHeader(p, n, t);
      out->assign(p, p + n);
      return;
    default:
      out->assign(p, p + n);
      return;
  }
}

int32_t mp4_mux_instance::OnUnit(Track* t, const void* data, uint32_t size) {
  if (!data || size < 24) return -1;
  unit_times_info times;
  std::memcpy(&times, data, sizeof(times));
  uint32_t n = times.word0;
  if (failed || !initialized || done || !t->has_info) {
    // Consume the announced bytes so that the pipe stays in step, and refuse the unit.
    uint32_t avail = t->reader->available(t->reader);
    uint32_t drop = std::min(avail, n);
    while (drop > 0) {
      uint32_t piece = std::min(drop, kMaxRead);
      if (!t->reader->reserve(t->reader, piece)) break;
      t->reader->commit(t->reader, piece);
      drop -= piece;
    }
    return -1;
  }
  if (unit.size() < n) unit.resize(n);
  if (!ReadExact(t->reader, unit.data(), n)) {
    failed = true;  // the announced unit is not all there: the file would be wrong
    return -1;
  }
  if (n == 0) return 0;
  bool sync = true;
  Prepare(t, unit.data(), n, &converted, &sync);
  // Units without a picture end here: their bytes have been consumed and their parameter sets
  // collected, but no sample is added.
  if (converted.empty()) return 0;
  Sample s{static_cast<uint32_t>(converted.size()), sync, times.start, times.stop};
  // A stop time has no use without a start; BuildTimes then continues from the previous sample.
  if (s.start == kNoTime) s.stop = kNoTime;
  t->samples.push_back(s);
  t->max_size = std::max(t->max_size, s.size);
  t->total_bytes += s.size;
  // The unit waits until the other streams have caught up with its time.
  int64_t when = s.start != kNoTime ? s.start : (t->latest != kNoTime ? t->latest : 0);
  // Pictures arrive in decode order, so times can step back. The maximum shows how far the stream
  // has come, which is what WriteHeld asks of a track with an empty queue.
  t->latest = t->latest == kNoTime ? when : std::max(t->latest, when);
  held_bytes += converted.size();
  t->held.push_back(Held{converted, when});
  return WriteHeld(false) ? 0 : -1;
}

bool mp4_mux_instance::WriteHeld(bool all) {
  // A setting of 0 falls back to 10; with 0 units per chunk the writing loop below would make no
  // progress.
  const uint32_t per_chunk = settings.sequence_length ? settings.sequence_length : 10;
  for (;;) {
    // The stream whose next held unit is the earliest.
    Track* first = nullptr;
    for (auto& t : tracks)
      if (!t->held.empty() && (!first || t->held.front().time < first->held.front().time)) first = t.get();
    if (!first) return true;
    const int64_t start = first->held.front().time;
    if (!all) {
      // The way out when another stream falls silent: past 64 MiB in total or 10 seconds in this
      // queue, the chunk is written without waiting for the others.
      const bool overfull = held_bytes > kMaxHeldBytes || first->held.back().time - start > kMaxHeldSpan;
      // A chunk is full once it spans its time or holds its units ...
      const bool full = first->held.back().time >= start + kChunkSpan || first->held.size() >= per_chunk;
      // ... and may go once no other stream can still deliver an earlier unit.
      bool others = true;
      // A track with units in its queue cannot hold this one back, as its next unit is not earlier
      // than start. An empty track blocks until it has reached start, and one that has delivered
      // nothing yet blocks too.
      for (auto& t : tracks)
        if (t.get() != first && t->held.empty() && (t->latest == kNoTime || t->latest < start))
          others = false;
      if (!overfull && !(full && others)) return true;
    }
    // Must come before the writes, because payload still points at the chunk's first byte here.
    first->chunks.push_back(Chunk{first->written_samples, payload});
    uint32_t units = 0;
    // The first unit meets these conditions by itself, so a chunk holds at least one. Video at 25
    // frames/s stops at the default of 10 units (0.4 s) before it reaches the span of 0.5 s.
    while (!first->held.empty() && units < per_chunk && first->held.front().time < start + kChunkSpan) {
      Held& h = first->held.front();
      if (!WriteMedia(h.data.data(), h.data.size())) return false;
      // The size has to be subtracted before the pop, since h refers to the element that the pop
      // destroys.
      held_bytes -= h.data.size();
      first->held.pop_front();
      first->written_samples++;
      units++;
    }
  }
}

namespace {

void AddBrand(std::vector<std::string>* v, const char* b) {
  if (std::find(v->begin(), v->end(), b) == v->end()) v->push_back(b);
}

int64_t ToTicks(int64_t t100ns, uint32_t timescale) {
  // The product of a time and a timescale can exceed 64 bits. Example: 400,000 units (40 ms) at
  // 90,000 ticks per second give 3,600.
  __int128 v = static_cast<__int128>(t100ns) * timescale;
  // Round half away from zero.
  __int128 q = v >= 0 ? (v + 5000000) / 10000000 : -((-v + 5000000) / 10000000);
  return static_cast<int64_t>(q);
}

void Descriptor(Writer& w, uint8_t tag, const std::vector<uint8_t>& body) {
  w.u8(tag);
  size_t n = body.size();
  // Four-byte length form, as most writers use.
  w.u8(0x80 | ((n >> 21) & 0x7F));
  // Seven bits of the length go into each byte, and the top bit says that another byte follows. A
  // body of 300 bytes is written as 80 80 82 2C.
  w.u8(0x80 | ((n >> 14) & 0x7F));
  w.u8(0x80 | ((n >> 7) & 0x7F));
  w.u8(n & 0x7F);
  w.bytes(body.data(), n);
}

void Esds(Writer& w, const Track& t, uint8_t oti, uint8_t stream_type) {
  Writer dcd;
  dcd.u8(oti);
  // Six bits of stream type, an upstream bit of 0 and a reserved bit of 1: 0x11 for video (4),
  // 0x15 for audio (5).
  dcd.u8((stream_type << 2) | 1);
  dcd.u24(std::min<uint32_t>(t.max_size, 0xFFFFFF));
  dcd.u32(t.info.bit_rate);
  dcd.u32(t.info.bit_rate);
  if (!t.config.empty()) Descriptor(dcd, 5, t.config);
  Writer es;
  es.u16(0);  // ES_ID
  es.u8(0);   // flags
  // The descriptors nest, and a length precedes its body, so they are built from the inside out:
  // tag 5 (decoder configuration) in 4, then 4 and 6 in 3.
  Descriptor(es, 4, dcd.b);
  Descriptor(es, 6, std::vector<uint8_t>{2});
  size_t box = w.open_full("esds", 0, 0);
  Descriptor(w, 3, es.b);
  w.close(box);
}

void VisualEntry(Writer& w, const char* type, const Track& t) {
  w.zeros(6);
  w.u16(1);
  w.zeros(16);
  w.u16(t.info.width);
  w.u16(t.info.height);
  // Resolution as 16.16 fixed point: 72 dpi, horizontal and then vertical.
  w.u32(0x00480000);
  w.u32(0x00480000);
  w.u32(0);
  w.u16(1);
  w.zeros(32);
  w.u16(0x18);
  w.u16(0xFFFF);
  (void)type;
}

void AudioEntry(Writer& w, const Track& t) {
  w.zeros(6);
  w.u16(1);
  w.zeros(8);
  w.u16(t.channels ? t.channels : 2);
  w.u16(16);
  w.u16(0);
  w.u16(0);
  // The field is 16.16 fixed point, so a rate above 65,535 Hz does not fit and is written as 0.
  // The media timescale still carries the real rate.
  w.u32((t.sample_rate > 0xFFFF ? 0 : t.sample_rate) << 16);
}

void SampleEntry(Writer& w, const Track& t) {
  switch (t.codec) {
    case kH264:
    case kAvc:
    case kAvd1: {
      size_t e = w.open("avc1");
      VisualEntry(w, "avc1", t);
      size_t c = w.open("avcC");
      if (t.avcc_config) {
        w.bytes(t.config.data(), t.config.size());
      } else {
        const std::vector<uint8_t>* sps = t.sps.empty() ? nullptr : &t.sps[0];
        w.u8(1);
        // Profile, compatibility and level are the three bytes after the NAL header of the first
        // sequence parameter set. Without a usable set, Baseline (66) at level 3.0 (30) is
        // written.
        w.u8(sps && sps->size() > 3 ? (*sps)[1] : 66);
        w.u8(sps && sps->size() > 3 ? (*sps)[2] : 0);
        w.u8(sps && sps->size() > 3 ? (*sps)[3] : 30);
        int len_size = t.nal_len_size ? t.nal_len_size : 4;
        // The upper six bits are reserved ones, the lower two the length size minus one: four-byte
        // lengths give 0xFF. The next byte has three reserved ones over a 5-bit count.
        w.u8(0xFC | (len_size - 1));
        w.u8(0xE0 | (t.sps.size() & 0x1F));
        for (auto& s : t.sps) {
          w.u16(static_cast<uint32_t>(s.size()));
          w.bytes(s.data(), s.size());
        }
        w.u8(static_cast<uint32_t>(t.pps.size()));
        for (auto& s : t.pps) {
          w.u16(static_cast<uint32_t>(s.size()));
          w.bytes(s.data(), s.size());
        }
      }
      w.close(c);
      w.close(e);
      return;
    }
    case kMp4v:
    case kMpg2: {
      size_t e = w.open("mp4v");
      VisualEntry(w, "mp4v", t);
      // The object type tells a player which codec an mp4v entry holds: 0x20 is MPEG-4 Visual,
      // 0x61 MPEG-2 Main profile.
      Esds(w, t, t.codec == kMp4v ? 0x20 : 0x61, 4);
      w.close(e);
      return;
    }
    case kH263: {
      size_t e = w.open("s263");
      VisualEntry(w, "s263", t);
      size_t d = w.open("d263");
      w.cc("VLTR");
      w.u8(0);
      w.u8(10);
      w.u8(0);
      w.close(d);
      w.close(e);
      return;
    }
    case kMjp2: {
      size_t e = w.open("mjp2");
      VisualEntry(w, "mjp2", t);
      size_t h = w.open("jp2h");
      size_t i = w.open("ihdr");
      // The JPEG 2000 image header takes the height before the width. Three components follow,
      // with the bit depth stored as depth minus one, so 7 means 8 bits.
      w.u32(t.info.height);
      w.u32(t.info.width);
      w.u16(3);
      w.u8(7);
      w.u8(7);
      w.u8(0);
      w.u8(0);
      w.close(i);
      size_t c = w.open("colr");
      w.u8(1);
      w.u8(0);
      w.u8(0);
      w.u32(16);
      w.close(c);
      w.close(h);
      w.close(e);
      return;
    }
    case kAac:
    case kMp3: {
      size_t e = w.open("mp4a");
      AudioEntry(w, t);
      // The object type again separates codecs that share one entry: 0x40 for AAC, 0x6B for MPEG-1
      // audio, 0x69 for MPEG-2 audio.
      Esds(w, t, t.codec == kAac ? 0x40 : (t.mpeg_audio_id ? 0x6B : 0x69), 5);
      w.close(e);
      return;
    }
    case kAmr: {
      size_t e = w.open("samr");
      AudioEntry(w, t);
      size_t d = w.open("damr");
      w.cc("VLTR");
      w.u8(0);
      w.u16(0x81FF);
      w.u8(0);
      w.u8(1);
      w.close(d);
      w.close(e);
      return;
    }
    default:
      return;
  }
}

void Matrix(Writer& w) {
  const uint32_t m[9] = {0x00010000, 0, 0, 0, 0x00010000, 0, 0, 0, 0x40000000};
  for (uint32_t v : m) w.u32(v);
}

}  // namespace

std::vector<uint8_t> mp4_mux_instance::Ftyp() {
  bool video = false, avc = false;
  for (auto& t : tracks) {
    // With the media data first, the brands are written during Init. Stream info therefore has to
    // arrive before Init if it is to affect them: M4V or M4A, and avc1.
    if (!t->has_info) continue;
    if (IsVideo(t->codec)) video = true;
    if (IsAvc(t->codec)) avc = true;
  }
  std::string major = "isom";
  uint32_t minor = 0x200;
  std::vector<std::string> compat;
  if (settings.output_format == MP4MUX_FORMAT_3GPP) {
    major = "3gp6";
    minor = 0;
    compat = {"3gp6", "3gp5", "3gp4", "isom"};
  } else if (settings.output_format == MP4MUX_FORMAT_MJ2) {
    major = "mjp2";
    minor = 0;
    compat = {"mjp2", "isom"};
  } else {
    switch (settings.compatibility) {
      case MP4MUX_COMPAT_PSP:
        major = "MSNV";
        minor = 0x01000000;
        compat = {"MSNV", "mp42", "isom"};
        break;
      case MP4MUX_COMPAT_IPOD:
        major = video ? "M4V " : "M4A ";
        minor = 0;
        compat = {major, "mp42", "isom"};
        break;
      case MP4MUX_COMPAT_ISMA:
        major = "mp42";
        minor = 0;
        compat = {"mp42", "isom"};
        break;
      case MP4MUX_COMPAT_QUICKTIME:
        major = "qt  ";
        minor = 0x200;
        compat = {"qt  "};
        break;
      case MP4MUX_COMPAT_FLASH:
        major = "f4v ";
        minor = 0;
        compat = {"isom", "mp42", "m4v ", "f4v "};
        break;
      default:
        compat = {"isom", "iso2"};
        if (avc) AddBrand(&compat, "avc1");
        AddBrand(&compat, "mp41");
        break;
    }
  }
  Writer w;
  if (settings.output_format == MP4MUX_FORMAT_MJ2) {
    // JPEG 2000 signature box.
    size_t s = w.open("jP  ");
    w.u32(0x0D0A870A);
    w.close(s);
  }
  size_t f = w.open("ftyp");
  w.cc(major.c_str());
  w.u32(minor);
  for (auto& c : compat) w.cc(c.c_str());
  w.close(f);
  return w.b;
}

namespace {

Built BuildTimes(const Track& t, int64_t base, uint32_t timescale) {
  Built b;
  b.timescale = timescale;
  size_t n = t.samples.size();
  std::vector<int64_t> pts(n);
  // Samples without times continue from the one before.
  int64_t prev = 0, prev_dur = 0;
  // The length assumed where times are missing: 40 ms for video, one frame for audio (1024 samples
  // at 48,000 Hz are 213,333 units), or 23 ms if the rate is unknown.
  int64_t nominal =
      IsVideo(t.codec) ? 400000 : (t.sample_rate ? 10000000LL * t.frame_len / t.sample_rate : 230000);
  for (size_t i = 0; i < n; ++i) {
    const Sample& s = t.samples[i];
    int64_t p;
    if (s.start != kNoTime) {
      p = s.start - base;
      prev_dur = (s.stop != kNoTime && s.stop > s.start) ? s.stop - s.start : nominal;
    } else {
      p = i == 0 ? 0 : prev + (prev_dur ? prev_dur : nominal);
      prev_dur = nominal;
    }
    pts[i] = p;
    prev = p;
  }
  std::vector<int64_t> P(n);
  for (size_t i = 0; i < n; ++i) P[i] = ToTicks(pts[i], timescale);
  std::vector<int64_t> S = P;
  std::sort(S.begin(), S.end());
  int64_t shift = 0;
  // Sorted presentation times serve as decode times, moved back just far enough that no sample is
  // decoded after it is shown. For I P B B at ticks 0, 10800, 3600, 7200 the shift is 3600: decode
  // times are -3600, 0, 3600, 7200 and composition offsets 3600, 10800, 0, 0.
  for (size_t i = 0; i < n; ++i) shift = std::max(shift, S[i] - P[i]);
  b.dts.resize(n);
  b.cts.resize(n);
  b.durations.resize(n);
  for (size_t i = 0; i < n; ++i) {
    b.dts[i] = S[i] - shift;
    b.cts[i] = P[i] - b.dts[i];
    if (b.cts[i] != 0) b.ctts = true;
  }
  for (size_t i = 0; i + 1 < n; ++i)
    b.durations[i] = static_cast<uint32_t>(std::max<int64_t>(0, b.dts[i + 1] - b.dts[i]));
  if (n) {
    // The last sample has no successor to measure against, so its own length is used, with a
    // minimum of one tick.
    int64_t last = ToTicks(prev_dur ? prev_dur : nominal, timescale);
    if (n > 1 && last <= 0) last = b.durations[n - 2];
    b.durations[n - 1] = static_cast<uint32_t>(std::max<int64_t>(1, last));
  }
  for (uint32_t d : b.durations) b.media_duration += d;
  if (n) {
    int64_t end = S[n - 1] - b.dts[0] + b.durations[n - 1];
    int64_t first_presented = S[0];
    int64_t d0 = b.dts[0];
    // Media time counts from the first decode time, so the first shown sample lies at
    // first_presented - d0: 3600 in the example above. A late start becomes an empty stretch
    // before it.
    if (first_presented >= 0) {
      b.empty_before = first_presented;
      b.media_time = first_presented - d0;
    } else {
      b.empty_before = 0;
      // Samples before time 0 stay in the track but are skipped by the edit: audio that begins
      // 1,024 ticks early gets media_time 1024.
      b.media_time = -d0;
    }
    b.presented = end > b.media_time ? static_cast<uint64_t>(end - b.media_time) : 0;
  }
  return b;
}

}  // namespace

std::vector<uint8_t> mp4_mux_instance::Moov(uint64_t payload_start) {
  const uint32_t movie_ts = 1000;
  // Without "times from samples" a file whose streams all start late is moved to start at 0;
  // early (negative) starts such as encoder priming are kept and cut by the edit lists.
  int64_t base = 0;
  if (!settings.times_from_samples) {
    bool any = false;
    for (auto& t : tracks)
      for (auto& s : t->samples)
        if (s.start != kNoTime && (!any || s.start < base)) {
          base = s.start;
          any = true;
        }
    base = std::max<int64_t>(base, 0);
  }
  std::vector<Track*> used;
  for (auto& t : tracks)
    if (t->has_info && !t->samples.empty()) used.push_back(t.get());
  std::vector<Built> built;
  uint64_t movie_duration = 0;
  std::vector<uint64_t> track_durations;
  for (Track* t : used) {
    // 90,000 represents the usual frame rates in whole ticks (40 ms are 3,600). For audio one tick
    // is one sample, so frame lengths stay exact.
    uint32_t ts = IsVideo(t->codec) ? 90000 : (t->sample_rate ? t->sample_rate : 48000);
    built.push_back(BuildTimes(*t, base, ts));
    const Built& b = built.back();
    uint64_t dur = ToTicks(static_cast<int64_t>(b.empty_before + b.presented) * 10000000LL / ts, movie_ts);
    track_durations.push_back(dur);
    movie_duration = std::max(movie_duration, dur);
  }
  Writer w;
  size_t moov = w.open("moov");
  size_t mvhd = w.open_full("mvhd", 0, 0);
  w.u32(0);
  w.u32(0);
  w.u32(movie_ts);
  w.u32(static_cast<uint32_t>(movie_duration));
  w.u32(0x00010000);
  w.u16(0x0100);
  w.zeros(10);
  Matrix(w);
  w.zeros(24);
  w.u32(static_cast<uint32_t>(used.size() + 1));
  w.close(mvhd);
  for (size_t k = 0; k < used.size(); ++k) {
    Track& t = *used[k];
    const Built& b = built[k];
    bool video = IsVideo(t.codec);
    size_t trak = w.open("trak");
    // Flags 3 mark the track as enabled and used in the movie.
    size_t tkhd = w.open_full("tkhd", 0, 3);
    w.u32(0);
    w.u32(0);
    w.u32(static_cast<uint32_t>(k + 1));
    w.u32(0);
    w.u32(static_cast<uint32_t>(track_durations[k]));
    w.zeros(8);
    w.u16(0);
    w.u16(0);
    w.u16(video ? 0 : 0x0100);
    w.u16(0);
    Matrix(w);
    w.u32(video ? t.info.width << 16 : 0);
    w.u32(video ? t.info.height << 16 : 0);
    w.close(tkhd);
    if (b.media_time != 0 || b.empty_before != 0) {
      size_t edts = w.open("edts");
      size_t elst = w.open_full("elst", 0, 0);
      bool empty = b.empty_before > 0;
      // A late start takes two edits: an empty one as long as the gap, marked by media time -1
      // (0xFFFFFFFF), then the real one. Edit durations use the movie timescale, media times the
      // track's own.
      w.u32(empty ? 2 : 1);
      if (empty) {
        w.u32(static_cast<uint32_t>(ToTicks(b.empty_before * 10000000LL / b.timescale, movie_ts)));
        w.u32(0xFFFFFFFF);
        w.u32(0x00010000);
      }
      w.u32(static_cast<uint32_t>(
          ToTicks(static_cast<int64_t>(b.presented) * 10000000LL / b.timescale, movie_ts)));
      w.u32(static_cast<uint32_t>(b.media_time));
      w.u32(0x00010000);
      w.close(elst);
      w.close(edts);
    }
    size_t mdia = w.open("mdia");
    // Version 1 of the box has 64-bit times and duration; it is chosen when the duration does not
    // fit in 32 bits.
    bool long_duration = b.media_duration > 0xFFFFFFFFull;
    size_t mdhd = w.open_full("mdhd", long_duration ? 1 : 0, 0);
    if (long_duration) {
      w.u64(0);
      w.u64(0);
      w.u32(b.timescale);
      w.u64(b.media_duration);
    } else {
      w.u32(0);
      w.u32(0);
      w.u32(b.timescale);
      w.u32(static_cast<uint32_t>(b.media_duration));
    }
    w.u16(0x55C4);  // "und"
    w.u16(0);
    w.close(mdhd);
    size_t hdlr = w.open_full("hdlr", 0, 0);
    w.u32(0);
    w.cc(video ? "vide" : "soun");
    w.zeros(12);
    const char* name = video ? "VideoHandler" : "SoundHandler";
    w.bytes(reinterpret_cast<const uint8_t*>(name), std::strlen(name) + 1);
    w.close(hdlr);
    size_t minf = w.open("minf");
    if (video) {
      size_t vmhd = w.open_full("vmhd", 0, 1);
      w.zeros(8);
      w.close(vmhd);
    } else {
      size_t smhd = w.open_full("smhd", 0, 0);
      w.zeros(4);
      w.close(smhd);
    }
    size_t dinf = w.open("dinf");
    size_t dref = w.open_full("dref", 0, 0);
    w.u32(1);
    size_t url = w.open_full("url ", 0, 1);
    w.close(url);
    w.close(dref);
    w.close(dinf);
    size_t stbl = w.open("stbl");
    size_t stsd = w.open_full("stsd", 0, 0);
    w.u32(1);
    SampleEntry(w, t);
    w.close(stsd);
    // Decode times.
    size_t stts = w.open_full("stts", 0, 0);
    // The number of runs is known after the loop, so its place is remembered and filled by put32.
    // Equal neighbours share an entry: 100 samples of 3,600 ticks take one pair.
    size_t count_at = w.b.size();
    w.u32(0);
    uint32_t entries = 0;
    for (size_t i = 0; i < b.durations.size();) {
      size_t j = i;
      while (j < b.durations.size() && b.durations[j] == b.durations[i]) ++j;
      w.u32(static_cast<uint32_t>(j - i));
      w.u32(b.durations[i]);
      ++entries;
      i = j;
    }
    w.put32(count_at, entries);
    w.close(stts);
    if (b.ctts) {
      size_t ctts = w.open_full("ctts", 0, 0);
      count_at = w.b.size();
      w.u32(0);
      entries = 0;
      for (size_t i = 0; i < b.cts.size();) {
        size_t j = i;
        while (j < b.cts.size() && b.cts[j] == b.cts[i]) ++j;
        w.u32(static_cast<uint32_t>(j - i));
        // Version 0 of this box has unsigned offsets. The shift in BuildTimes keeps them at zero
        // or above.
        w.u32(static_cast<uint32_t>(b.cts[i]));
        ++entries;
        i = j;
      }
      w.put32(count_at, entries);
      w.close(ctts);
    }
    bool all_sync = true;
    for (auto& s : t.samples) all_sync = all_sync && s.sync;
    // A missing stss box means that every sample is a sync sample, so it is written when at least
    // one is not. Sample numbers in it start at 1.
    if (!all_sync) {
      size_t stss = w.open_full("stss", 0, 0);
      count_at = w.b.size();
      w.u32(0);
      entries = 0;
      for (size_t i = 0; i < t.samples.size(); ++i) {
        if (t.samples[i].sync) {
          w.u32(static_cast<uint32_t>(i + 1));
          ++entries;
        }
      }
      w.put32(count_at, entries);
      w.close(stss);
    }
    // Samples per chunk.
    size_t stsc = w.open_full("stsc", 0, 0);
    count_at = w.b.size();
    w.u32(0);
    entries = 0;
    uint32_t last_per_chunk = 0;
    for (size_t c = 0; c < t.chunks.size(); ++c) {
      // The last chunk runs to the end of the sample list. This is correct once WriteHeld(true)
      // has emptied the queues, which Finish does first.
      uint32_t end =
          c + 1 < t.chunks.size() ? t.chunks[c + 1].first_sample : static_cast<uint32_t>(t.samples.size());
      uint32_t per = end - t.chunks[c].first_sample;
      // An entry holds until the next one, so one is written where the count changes: chunks of
      // 10, 10 and 4 samples give entries for chunk 1 (10) and chunk 3 (4).
      if (per != last_per_chunk) {
        w.u32(static_cast<uint32_t>(c + 1));
        w.u32(per);
        w.u32(1);
        ++entries;
        last_per_chunk = per;
      }
    }
    w.put32(count_at, entries);
    w.close(stsc);
    size_t stsz = w.open_full("stsz", 0, 0);
    w.u32(0);
    w.u32(static_cast<uint32_t>(t.samples.size()));
    for (auto& s : t.samples) w.u32(s.size);
    w.close(stsz);
    uint64_t last_offset = t.chunks.empty() ? 0 : payload_start + t.chunks.back().offset;
    // Offsets grow from chunk to chunk, so the last one decides for the whole table.
    bool large = last_offset > settings.large_offset_threshold;
    size_t stco = w.open_full(large ? "co64" : "stco", 0, 0);
    w.u32(static_cast<uint32_t>(t.chunks.size()));
    for (auto& c : t.chunks) {
      if (large)
        w.u64(payload_start + c.offset);
      else
        w.u32(static_cast<uint32_t>(payload_start + c.offset));
    }
    w.close(stco);
    w.close(stbl);
    w.close(minf);
    w.close(mdia);
    w.close(trak);
  }
  w.close(moov);
  return w.b;
}

bool mp4_mux_instance::Finish() {
  if (failed || !WriteHeld(true)) return false;
  std::vector<uint8_t> ftyp = Ftyp();
  if (settings.atom_order != MP4MUX_MOOV_FIRST) {
    // The 16 bytes are the empty free box and the mdat header that Init wrote after the file type
    // box.
    std::vector<uint8_t> moov = Moov(header_size + 16);
    if (!Write(moov.data(), moov.size())) return false;
    // The media data box header: 32-bit size, or the 64-bit form over the free box before it.
    uint64_t box = payload + 8;
    // The normal case patches the size field of mdat, which lies behind the 8-byte free box.
    if (box <= settings.large_offset_threshold && box <= 0xFFFFFFFFull) {
      uint8_t size[4] = {static_cast<uint8_t>(box >> 24), static_cast<uint8_t>(box >> 16),
                         static_cast<uint8_t>(box >> 8), static_cast<uint8_t>(box)};
      stream_patch_info patch{static_cast<int64_t>(header_size + 8), size, 4};
      out->control(out, 0, STREAM_CTRL_PATCH, &patch, sizeof(patch));
    } else {
      // The 16-byte header replaces the free box and the short header together, so the media bytes
      // and the chunk offsets stay where they were. With header_size 32, the media data begins at
      // 48 in both forms.
      uint64_t big = payload + 16;
      Writer hdr;
      hdr.u32(1);
      hdr.cc("mdat");
      hdr.u64(big);
      stream_patch_info patch{static_cast<int64_t>(header_size), hdr.b.data(), 16};
      out->control(out, 0, STREAM_CTRL_PATCH, &patch, sizeof(patch));
    }
    return !failed;
  }
  // Movie box first: its size fixes the media data's position; the offsets may need 64 bits.
  bool large_mdat = payload + 8 > settings.large_offset_threshold || payload + 8 > 0xFFFFFFFFull;
  uint64_t hdr_size = large_mdat ? 16 : 8;
  std::vector<uint8_t> moov = Moov(ftyp.size() + hdr_size);
  // Chunk offsets depend on the size of the movie box, and that size can change when an offset
  // passes the threshold and the table takes 64 bits. The box is rebuilt until two sizes agree,
  // since the offsets then match its real length.
  for (int i = 0; i < 3; ++i) {
    std::vector<uint8_t> again = Moov(ftyp.size() + moov.size() + hdr_size);
    if (again.size() == moov.size()) {
      moov.swap(again);
      break;
    }
    moov.swap(again);
  }
  Writer hdr;
  if (large_mdat) {
    hdr.u32(1);
    hdr.cc("mdat");
    hdr.u64(payload + 16);
  } else {
    hdr.u32(static_cast<uint32_t>(payload + 8));
    hdr.cc("mdat");
  }
  if (!Write(ftyp.data(), ftyp.size()) || !Write(moov.data(), moov.size()) ||
      !Write(hdr.b.data(), hdr.b.size()))
    return false;
  // The descriptor stands at the end after the writes and has to go back to the start before the
  // copy.
  if (lseek(spool, 0, SEEK_SET) != 0) {
    failed = true;
    return false;
  }
  std::vector<uint8_t> buf(1 << 20);
  uint64_t left = payload;
  while (left > 0) {
    ssize_t r = ::read(spool, buf.data(), static_cast<size_t>(std::min<uint64_t>(left, buf.size())));
    // End of file counts as an error here as well, because payload bytes were promised in the mdat
    // header already written.
    if (r <= 0) {
      failed = true;
      return false;
    }
    if (!Write(buf.data(), static_cast<size_t>(r))) return false;
    left -= static_cast<uint64_t>(r);
  }
  return true;
}

namespace {

int OpenSpool() {
  const char* dir = std::getenv("TMPDIR");
  if (!dir || !*dir) dir = "/tmp";
  // An unnamed file disappears when it is closed, even if the process ends early. Where the file
  // system does not offer this, a named file is created and unlinked at once, to the same effect.
  int fd = ::open(dir, O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd >= 0) return fd;
  std::string path = std::string(dir) + "/mp4mux-XXXXXX";
  std::vector<char> name(path.begin(), path.end());
  name.push_back(0);
  fd = mkstemp(name.data());
  if (fd >= 0) unlink(name.data());
  return fd;
}

}  // namespace

extern "C" {

int32_t mp4OutMuxDefaults(Mp4MuxSettings* settings, int32_t) {
  if (!settings) return 1;
  std::memset(settings, 0, sizeof(*settings));
  settings->output_format = MP4MUX_FORMAT_MP4;
  settings->compatibility = MP4MUX_COMPAT_STANDARD;
  settings->sequence_length = 10;
  settings->atom_order = MP4MUX_MDAT_FIRST;
  settings->large_offset_threshold = 0xFFFFFFFFull;
  return 0;
}

mp4_mux_instance* mp4OutMuxNew(int32_t, const Mp4MuxSettings* settings) {
  if (!settings) return nullptr;
  auto* h = new (std::nothrow) mp4_mux_instance;
  if (!h) return nullptr;
  h->settings = *settings;
  // A zero threshold, as in a block that was merely cleared, would force 64-bit forms everywhere;
  // it is read as the 32-bit limit.
  if (h->settings.large_offset_threshold == 0) h->settings.large_offset_threshold = 0xFFFFFFFFull;
  return h;
}

int32_t mp4OutMuxAddStream(mp4_mux_instance* h, int32_t, BufferStream* reader) {
  if (!h || !reader || h->initialized || !reader->available || !reader->reserve || !reader->commit) return 1;
  auto t = std::make_unique<Track>();
  t->reader = reader;
  {
    std::lock_guard<std::mutex> l(g_mutex);
    // A reader can belong to one instance at a time. The registered Track pointer stays valid as
    // the list grows, because the vector moves the owning pointers and not the tracks.
    if (g_readers.count(reader)) return 1;
    g_readers[reader] = {h, t.get()};
  }
  reader->control = ReaderControl;
  h->tracks.push_back(std::move(t));
  return 0;
}

int32_t mp4OutMuxInit(mp4_mux_instance* h, int32_t, BufferStream* output) {
  if (!h || !output || !output->transfer || h->initialized) return 1;
  h->out = output;
  if (h->settings.atom_order == MP4MUX_MOOV_FIRST) {
    h->spool = OpenSpool();
    if (h->spool < 0) return 1;
  } else {
    std::vector<uint8_t> ftyp = h->Ftyp();
    Writer w;
    w.bytes(ftyp.data(), ftyp.size());
    // A free box that the 64-bit media data header can take over, then the media data header.
    w.u32(8);
    w.cc("free");
    // A size of 0 means that the box runs to the end of the file. Finish replaces it once the
    // amount of media data is known.
    w.u32(0);
    w.cc("mdat");
    h->header_size = ftyp.size();
    if (!h->Write(w.b.data(), w.b.size())) return 1;
  }
  h->initialized = true;
  return 0;
}

int32_t mp4OutMuxDone(mp4_mux_instance* h, int32_t abort) {
  if (!h) return 1;
  // A repeated call does no work and reports whether writing failed.
  if (h->done) return h->failed ? 1 : 0;
  h->done = true;
  if (!h->initialized) return 1;
  // An abort writes nothing further: queued units are dropped and no movie box is made. Bytes
  // already passed to the output remain there.
  bool ok = abort ? true : h->Finish();
  if (h->spool >= 0) {
    ::close(h->spool);
    h->spool = -1;
  }
  return ok && !h->failed ? 0 : 1;
}

void mp4OutMuxFree(mp4_mux_instance* h) {
  if (!h) return;
  {
    std::lock_guard<std::mutex> l(g_mutex);
    for (auto& t : h->tracks) {
      auto it = g_readers.find(t->reader);
      // Removes the registration, so later messages on this reader find no instance. Freeing does
      // not complete the file; that is the task of Done, which must be called before.
      if (it != g_readers.end() && it->second.first == h) g_readers.erase(it);
    }
  }
  if (h->spool >= 0) ::close(h->spool);
  delete h;
}

}  // extern "C"
