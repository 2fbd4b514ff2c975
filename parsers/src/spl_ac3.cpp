/*
 * Recognises AC-3 and Enhanced AC-3 frames and derives their size, rate, duration and channel
 * count. AC3Hdr::Parse() picks one of two bit layouts by bsid and then computes the common figures
 * from either. The parser consumer accepts a frame that continues the previous one at once, but
 * otherwise wants a matching header behind it. The stream class announces the frame and returns
 * its size as the distance to skip.
 */
#include "spl/spl_ac3.h"

namespace SPL_AC3 {
namespace {

// Words per sync frame by frmsizecod / 2 for 48, 44.1 and 32 kHz (44.1 kHz adds 1 for odd codes).
const uint16_t kWords[19][3] = {{64, 69, 96},       {80, 87, 120},      {96, 104, 144},    {112, 121, 168},
                                {128, 139, 192},    {160, 174, 240},    {192, 208, 288},   {224, 243, 336},
                                {256, 278, 384},    {320, 348, 480},    {384, 417, 576},   {448, 487, 672},
                                {512, 557, 768},    {640, 696, 960},    {768, 835, 1152},  {896, 975, 1344},
                                {1024, 1114, 1536}, {1152, 1253, 1728}, {1280, 1393, 1920}};
// Full-range channels by acmod. Mode 0 is two independent mono channels, hence 2; the
// low-frequency channel is added separately.
const uint8_t kChannels[8] = {2, 1, 2, 3, 3, 4, 4, 5};

}  // namespace

bool AC3Hdr::Parse(const uint8_t* data, int32_t size) {
  Reset();
  if (!data || size < 7 || data[0] != 0x0B || data[1] != 0x77) return false;
  big_endian_sync = 1;
  // Both layouts keep bsid in the top five bits of byte 5, so it can be read before the layout is
  // known. The five bits skipped in each branch are this same field.
  bsid = data[5] >> 3;
  SPL::BitstreamReader r(data + 2, size - 2);
  if (bsid <= 10) {
    crc1 = static_cast<uint16_t>(r.GetBits(16));
    fscod = static_cast<uint8_t>(r.GetBits(2));
    frmsizecod = static_cast<uint8_t>(r.GetBits(6));
    r.GetBits(5);
    bsmod = static_cast<uint8_t>(r.GetBits(3));
    acmod = static_cast<uint8_t>(r.GetBits(3));
    // Sent only with a centre channel beside others, modes 3, 5 and 7. These optional fields shift
    // all that follows: in mode 7 lfeon comes four bits later than in mode 1.
    if ((acmod & 1) && acmod != 1) cmixlev = static_cast<uint8_t>(r.GetBits(2));
    if (acmod & 4) surmixlev = static_cast<uint8_t>(r.GetBits(2));
    if (acmod == 2) dsurmod = static_cast<uint8_t>(r.GetBits(2));
    lfeon = static_cast<uint8_t>(r.GetBit());
    dialnorm = static_cast<uint8_t>(r.GetBits(5));
    compre = static_cast<uint8_t>(r.GetBit());
    if (compre) compr = static_cast<uint8_t>(r.GetBits(8));
    langcode = static_cast<uint8_t>(r.GetBit());
    if (langcode) langcod = static_cast<uint8_t>(r.GetBits(8));
    // Guards the table: codes up to 37 give rows 0 to 18, and fscod below 3 gives a valid column.
    if (frmsizecod > 37 || fscod == 3) return false;
    // The table counts 16-bit words. Code 20 at 48 kHz gives 384 words, 768 bytes; code 21 at 44.1
    // kHz gives 417 + 1 words, 836 bytes.
    frame_size =
        static_cast<uint16_t>(2 * (kWords[frmsizecod / 2][fscod] + (fscod == 1 ? (frmsizecod & 1) : 0)));
  } else if (bsid <= 16) {
    strmtyp = static_cast<uint8_t>(r.GetBits(2));
    substreamid = static_cast<uint8_t>(r.GetBits(3));
    // Coded as words minus one: 767 gives 1536 bytes.
    frame_size = static_cast<uint16_t>(2 * r.GetBits(11) + 2);
    fscod = static_cast<uint8_t>(r.GetBits(2));
    // Code 3 selects the halved rates, and the two bits that would hold the block count then hold
    // the rate instead.
    if (fscod == 3)
      fscod2 = static_cast<uint8_t>(r.GetBits(2));
    else
      numblkscod = static_cast<uint8_t>(r.GetBits(2));
    acmod = static_cast<uint8_t>(r.GetBits(3));
    lfeon = static_cast<uint8_t>(r.GetBit());
    r.GetBits(5);
    dialnorm = static_cast<uint8_t>(r.GetBits(5));
    compre = static_cast<uint8_t>(r.GetBit());
    if (compre) compr = static_cast<uint8_t>(r.GetBits(8));
    // Dual mono carries a second set of level fields for its other channel.
    if (acmod == 0) {
      dialnorm2 = static_cast<uint8_t>(r.GetBits(5));
      compr2e = static_cast<uint8_t>(r.GetBit());
      if (compr2e) compr2 = static_cast<uint8_t>(r.GetBits(8));
    }
    if (strmtyp == 1) {
      chanmape = static_cast<uint8_t>(r.GetBit());
      if (chanmape) chanmap = static_cast<uint16_t>(r.GetBits(16));
    }
  } else {
    return false;
  }
  // The seven bytes required at the start do not cover the optional fields, so a short buffer
  // shows up here.
  if (r.Error()) return false;
  static const uint16_t kRates[3] = {48000, 44100, 32000};
  static const uint16_t kHalfRates[3] = {24000, 22050, 16000};
  if (fscod < 3)
    sample_rate = kRates[fscod];
  else if (fscod2 < 3)
    sample_rate = kHalfRates[fscod2];
  else
    return false;
  if (frame_size == 0) return false;
  // Counts 1536 samples, in units of 100 ns: 320000, or 32 ms, at 48 kHz.
  frame_duration = int64_t(1536) * 10000000 / sample_rate;
  // Floating point keeps the fraction of frames per second: 31.25 * 768 * 8 = 192000 at 48 kHz,
  // where integers would start from 31.
  bit_rate = static_cast<int32_t>(double(sample_rate) / 1536.0 * frame_size * 8.0);
  channels = static_cast<uint8_t>(kChannels[acmod] + lfeon);
  valid = true;
  return true;
}

SPL::BaseEvent* AC3ParserConsumer::CreateEvent(int64_t position, const uint8_t* data, int32_t size) {
  if (!header.Parse(data, size)) return nullptr;
  const int32_t len = header.frame_size;
  if (!InSync(position, data)) {
    // A sync word in other data is no frame: the next frame's header must follow and agree.
    AC3Hdr next;
    // Only the rate has to agree, since frame sizes may differ within a stream. The length tests
    // come first to keep data + len inside the buffer.
    if (len <= 0 || size < len + 7 || !next.Parse(data + len, size - len) ||
        next.sample_rate != header.sample_rate) {
      Refused();
      return nullptr;
    }
  }
  Accepted(position, data, len, size);
  event_.Set(&header, position, data, size, false, false);
  return &event_;
}

bool AC3Stream::ProcessEvent(SPL::BaseEvent* e, SPL::SkipInfo* skip) {
  auto* ev = dynamic_cast<SPL::BaseEventParser<AC3Hdr>*>(e);
  if (!ev) return false;
  Announce(AC3_HDR, e);
  // A caller that does not need the distance may pass null.
  if (skip) skip->skip = ev->GetHeader()->frame_size;
  return true;
}

}  // namespace SPL_AC3
