/*
 * Parses DTS core frame headers and extension substream headers and turns them into parser events.
 * A consumer's CreateEvent parses the header and, unless InSync already holds for that position,
 * demands that a fitting unit follow before it calls Accepted. The event then goes to ProcessEvent
 * of the matching stream class, which announces the format and sets the skip to the length of the
 * unit, so that the search resumes at the next one. The header and event objects are members
 * reused from unit to unit, so each successful call overwrites the previous result.
 */
#include "spl/spl_dts.h"

#include <cmath>
#include <cstring>

namespace SPL_DTS {

// Needs six readable bytes at p, and writes packed14 only on a match.
bool IsDTSSync(const uint8_t* p, bool* packed14) {
  if (p[0] == 0x7F && p[1] == 0xFE && p[2] == 0x80 && p[3] == 0x01) {
    *packed14 = false;
    return true;
  }
  // The fixed bits run past the sync word here: the low 14 bits of 1FFF, E800 and 07Fx join to
  // 7FFE8001 plus six set bits, which Parse then reads as FTYPE 1 and SHORT 31.
  if (p[0] == 0x1F && p[1] == 0xFF && p[2] == 0xE8 && p[3] == 0x00 && p[4] == 0x07 && (p[5] & 0xF0) == 0xF0) {
    *packed14 = true;
    return true;
  }
  return false;
}

// Works from the most significant bit down. When the range includes its own stored checksum, an
// intact block leaves zero, and DTSHDHdr::Parse tests for exactly that.
uint16_t Crc16(uint16_t crc, const uint8_t* data, int32_t n) {
  for (int32_t i = 0; i < n; ++i) {
    crc ^= static_cast<uint16_t>(data[i] << 8);
    for (int b = 0; b < 8; ++b) crc = static_cast<uint16_t>(crc & 0x8000 ? (crc << 1) ^ 0x1021 : crc << 1);
  }
  return crc;
}

bool DTSHdr::Parse(const uint8_t* data, int32_t size) {
  Reset();
  bool p14 = false;
  if (!data || size < 12 || !IsDTSSync(data, &p14)) return false;
  packed14 = p14;
  // The 14-bit form keeps 14 bits of every 16-bit word; repack the header to 16-bit words first.
  uint8_t unpacked[16] = {};
  const uint8_t* hdr = data;
  int32_t hdr_size = size;
  if (p14) {
    // Sixteen output bytes need 128 bits: ten words, or 20 bytes, carry 140, while nine would
    // carry only 126.
    if (size < 20) return false;
    uint64_t acc = 0;
    int bits = 0, out = 0;
    for (int w = 0; w + 1 < 20 && out < 16; w += 2) {
      acc = (acc << 14) | (((uint32_t(data[w]) << 8) | data[w + 1]) & 0x3FFF);
      bits += 14;
      while (bits >= 8 && out < 16) {
        unpacked[out++] = static_cast<uint8_t>(acc >> (bits - 8));
        bits -= 8;
      }
    }
    hdr = unpacked;
    hdr_size = 16;
  }
  SPL::BitstreamReader r(hdr + 4, hdr_size - 4);
  FTYPE = r.GetBit();
  SHORT = static_cast<uint8_t>(r.GetBits(5));
  if (FTYPE && SHORT != 31) return false;
  CPF = r.GetBit();
  NBLKS = static_cast<uint8_t>(r.GetBits(7));
  if (NBLKS < 5) return false;
  FSIZE = static_cast<uint16_t>(r.GetBits(14));
  if (FSIZE < 95) return false;
  AMODE = static_cast<uint8_t>(r.GetBits(6));
  const uint32_t sfreq = r.GetBits(4);
  static const uint16_t kRates[16] = {0,     8000, 16000, 32000, 0,     0,     11025, 22050,
                                      44100, 0,    0,     12000, 24000, 48000, 0,     0};
  sample_rate = kRates[sfreq];
  // A zero in the table marks a refused rate code, and the test also protects the division below.
  if (!sample_rate) return false;
  const uint32_t rate = r.GetBits(5);
  static const int32_t kBitRates[29] = {
      32000,   56000,   64000,   96000,   112000,  128000,  192000,  224000,  256000,  320000,
      384000,  448000,  512000,  576000,  640000,  768000,  960000,  1024000, 1152000, 1280000,
      1344000, 1408000, 1411200, 1472000, 1536000, 1920000, 2048000, 3072000, 3840000};
  // Counted in 100 ns units and rounded: NBLKS 15 at 48000 Hz is 16 * 32 = 512 samples, giving
  // 106667. The bit rate fallback divides by this, so it has to come first.
  frame_duration = static_cast<int64_t>(std::trunc((NBLKS + 1) * 32 * 10000000.0 / sample_rate + 0.5));
  // Codes 29 to 31 lie past the table, so the rate follows from frame size and duration: FSIZE
  // 1005 with a duration of 106667 gives 1006 * 8 * 10000000 / 106667, rounded to 754498.
  if (rate < 29)
    bit_rate = kBitRates[rate];
  else
    bit_rate = static_cast<int32_t>(std::trunc((FSIZE + 1) * 8 * 10000000.0 / double(frame_duration) + 0.5));
  if (r.GetBit()) return false;
  DYNF = r.GetBit();
  TIMEF = r.GetBit();
  AUXF = r.GetBit();
  HDCD = r.GetBit();
  EXT_AUDIO_ID = static_cast<uint8_t>(r.GetBits(3));
  EXT_AUDIO = r.GetBit();
  ASPF = static_cast<uint8_t>(r.GetBit());
  LFF = static_cast<uint8_t>(r.GetBits(2));
  HFLAG = static_cast<uint8_t>(r.GetBit());
  // One test covers all the reads above. After a false return some fields may already be filled,
  // so only the result or valid tells whether they count.
  if (r.Error()) return false;
  valid = true;
  return true;
}

bool DTSHDHdr::Parse(const uint8_t* data, int32_t size) {
  Reset();
  if (!data || size < 12) return false;
  SPL::BitstreamReader r(data + 4, size - 4);
  r.GetBits(8);
  r.GetBits(2);
  const bool wide = r.GetBit();
  header_size = static_cast<uint16_t>(r.GetBits(wide ? 12 : 8) + 1);
  substream_size = static_cast<int32_t>(r.GetBits(wide ? 20 : 16) + 1);
  // The header CRC covers header size - 5 bytes from byte 5; they must lie inside the unit.
  if (header_size < 7 || header_size > size) return false;
  if (Crc16(0xFFFF, data + 5, header_size - 5) != 0) return false;
  // Both counts stay at one when the optional block below is absent.
  presentations = assets = 1;
  if (r.GetBit()) {
    const uint32_t clock = r.GetBits(2);
    static const uint16_t kClocks[3] = {32000, 44100, 48000};
    if (clock == 3) return false;
    reference_clock = kClocks[clock];
    const uint32_t code = r.GetBits(3);
    // Adding half the clock rounds to the nearest unit: code 0 at 48000 Hz gives 106667.
    frame_duration = (int64_t(512) * (code + 1) * 10000000 + reference_clock / 2) / reference_clock;
    if (r.GetBit()) r.SkipLong(36);
    presentations = static_cast<uint8_t>(r.GetBits(3) + 1);
    assets = static_cast<uint8_t>(r.GetBits(3) + 1);
  }
  if (r.Error()) return false;
  valid = true;
  return true;
}

namespace {

bool IsExtensionSync(const uint8_t* p) { return std::memcmp(p, "\x64\x58\x20\x25", 4) == 0; }

}  // namespace

SPL::BaseEvent* DTSParserConsumer::CreateEvent(int64_t position, const uint8_t* data, int32_t size) {
  if (!header.Parse(data, size)) return nullptr;
  const int32_t len = header.FrameBytes();
  if (!InSync(position, data)) {
    // A sync word in other data is no frame: the next core frame must follow and agree, or the
    // frame's extension substream.
    DTSHdr next;
    // The 12 extra bytes are the least that DTSHdr::Parse accepts, and they also cover the sync
    // comparison.
    const bool confirmed =
        len > 0 && size >= len + 12 &&
        (IsExtensionSync(data + len) || (next.Parse(data + len, size - len) && !next.DiffersFrom(header)));
    if (!confirmed) {
      Refused();
      return nullptr;
    }
  }
  Accepted(position, data, len, size);
  event_.Set(&header, position, data, size, false, false);
  return &event_;
}

SPL::BaseEvent* DTSHDParserConsumer::CreateEvent(int64_t position, const uint8_t* data, int32_t size) {
  if (!header.Parse(data, size)) return nullptr;
  const int32_t len = header.substream_size;
  if (!InSync(position, data)) {
    // The next substream must follow with a valid header, or the next core frame.
    DTSHDHdr next;
    bool packed = false;
    const bool confirmed = len > 0 && size >= len + 12 &&
                           (IsDTSSync(data + len, &packed) ||
                            (IsExtensionSync(data + len) && next.Parse(data + len, size - len)));
    if (!confirmed) {
      Refused();
      return nullptr;
    }
  }
  Accepted(position, data, len, size);
  event_.Set(&header, position, data, size, false, false);
  return &event_;
}

bool DTSStream::ProcessEvent(SPL::BaseEvent* e, SPL::SkipInfo* skip) {
  auto* ev = dynamic_cast<SPL::BaseEventParser<DTSHdr>*>(e);
  if (!ev) return false;
  Announce(DTS_HDR, e);
  // The skip is optional, so a caller may pass null and only have the event announced.
  if (skip) skip->skip = ev->GetHeader()->FrameBytes();
  return true;
}

bool DTSHDStream::ProcessEvent(SPL::BaseEvent* e, SPL::SkipInfo* skip) {
  auto* ev = dynamic_cast<SPL::BaseEventParser<DTSHDHdr>*>(e);
  if (!ev) return false;
  Announce(DTSHD_HDR, e);
  // The whole substream size: 20-bit sizes cut to 16 bits would lose sync.
  if (skip) skip->skip = ev->GetHeader()->substream_size;
  return true;
}

}  // namespace SPL_DTS
