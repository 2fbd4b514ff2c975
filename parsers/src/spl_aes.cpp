/*
 * Handles two unrelated audio framings. MPEG audio frames are found by sync word: the header
 * yields the frame length, the parser consumer confirms a frame out of sequence by the header
 * behind it, and the stream class announces it and returns the length to skip. AES3 packets have
 * no sync word, so their stream class takes data directly and looks for a header only where a unit
 * starts.
 */
#include "spl/spl_aes.h"

namespace SPL_AES {
namespace {

// kbit/s by [MPEG-1?][layer code 3=I,2=II,1=III][index]
const int kRateV1[4][16] = {{0},
                            {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 0},
                            {0, 32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384, 0},
                            {0, 32, 64, 96, 128, 160, 192, 224, 256, 288, 320, 352, 384, 416, 448, 0}};
const int kRateV2[4][16] = {{0},
                            {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160, 0},
                            {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160, 0},
                            {0, 32, 48, 56, 64, 80, 96, 112, 128, 144, 160, 176, 192, 224, 256, 0}};
// Rows follow the coded version: 0 is MPEG-2.5, 2 is MPEG-2 and 3 is MPEG-1. Row 1 is reserved.
const int kSampling[4][3] = {{11025, 12000, 8000}, {0, 0, 0}, {22050, 24000, 16000}, {44100, 48000, 32000}};

}  // namespace

bool AESHdr::Parse(const uint8_t* data, int32_t size) {
  Reset();
  // Checks 11 sync bits, not 12, because the twelfth belongs to the version and is 0 for MPEG-2.5.
  if (!data || size < 3 || !(data[0] == 0xFF && (data[1] & 0xE0) == 0xE0)) return false;
  SPL::BitstreamReader r(data, size);
  r.SkipBits(11);
  version = static_cast<int32_t>(r.GetBits(2));
  layer = static_cast<int32_t>(r.GetBits(2));
  protection_bit = static_cast<uint8_t>(r.GetBit());
  // Both codes are reserved. Refusing layer 0 also turns away ADTS AAC headers, which have zero
  // there.
  if (version == 1 || layer == 0) return false;
  bitrate_index = static_cast<uint8_t>(r.GetBits(4));
  sampling_frequency_index = static_cast<uint8_t>(r.GetBits(2));
  if (sampling_frequency_index == 3) return false;
  padding_bit = static_cast<uint8_t>(r.GetBit());
  r.SkipBits(1);
  mode = static_cast<int32_t>(r.GetBits(2));
  mode_extension = static_cast<uint8_t>(r.GetBits(2));
  copy_bit = static_cast<uint8_t>(r.GetBit());
  original_bit = static_cast<uint8_t>(r.GetBit());
  emphasis = static_cast<uint8_t>(r.GetBits(2));
  sampling_rate = kSampling[version][sampling_frequency_index];
  bit_rate = (version == 3 ? kRateV1 : kRateV2)[layer][bitrate_index] * 1000;
  if (bit_rate == 0 || sampling_rate == 0) return false;
  if (layer == 3) {
    int q = 12 * bit_rate / sampling_rate;
    if (padding_bit && q) ++q;
    frame_length = q * 4;
  } else {
    // 144 is 1152 samples / 8 bits: 128 kbit/s at 44100 Hz gives 417 bytes, 418 with padding.
    int q = 144 * bit_rate / sampling_rate;
    // Layer III below MPEG-1 has 576 samples per frame, half as many. Halving has to come before
    // padding, which is still one full byte: 64 kbit/s at 22050 Hz gives 417 / 2 = 208, then 209.
    if (layer == 1 && version != 3) q /= 2;
    if (padding_bit && q) ++q;
    frame_length = q;
  }
  if (frame_length == 0) return false;
  const int64_t samples = layer == 3 ? 384 : (layer == 2 ? 1152 : (version == 3 ? 1152 : 576));
  // In units of 100 ns: 1152 samples at 44100 Hz give 261224.
  frame_duration = samples * 10000000 / sampling_rate;
  valid = true;
  return true;
}

// Bit rate, padding and mode extension are not compared, because they may change from frame to
// frame within one stream. An invalid header on either side counts as different.
bool AESHdr::DiffersFrom(const AESHdr& o) const {
  return !(valid && o.valid && copy_bit == o.copy_bit && original_bit == o.original_bit &&
           sampling_frequency_index == o.sampling_frequency_index && protection_bit == o.protection_bit &&
           layer == o.layer);
}

SPL::BaseEvent* AESParserConsumer::CreateEvent(int64_t position, const uint8_t* data, int32_t size) {
  if (!header.Parse(data, size)) return nullptr;
  const int32_t len = header.frame_length;
  if (!InSync(position, data)) {
    // A sync word in other data is no frame: the next frame's header must follow and agree.
    AESHdr next;
    // Four bytes are a full MPEG audio header. The length tests run first, so the next header is
    // parsed only when it lies inside the buffer.
    if (len <= 0 || size < len + 4 || !next.Parse(data + len, size - len) || next.DiffersFrom(header)) {
      Refused();
      return nullptr;
    }
  }
  Accepted(position, data, len, size);
  event_.Set(&header, position, data, size, false, false);
  return &event_;
}

bool AESStream::ProcessEvent(SPL::BaseEvent* e, SPL::SkipInfo* skip) {
  auto* ev = dynamic_cast<SPL::BaseEventParser<AESHdr>*>(e);
  if (!ev) return false;
  Announce(AES_HDR, e);
  if (skip) skip->skip = ev->GetHeader()->frame_length;
  return true;
}

}  // namespace SPL_AES

namespace SPL_AES3 {

bool AES3Hdr::Parse(const uint8_t* data, int32_t size) {
  Reset();
  // The five fields fill exactly 32 bits, so four bytes are needed.
  if (!data || size <= 3) return false;
  SPL::BitstreamReader r(data, size);
  audio_packet_size = static_cast<uint16_t>(r.GetBits(16));
  number_channels = static_cast<uint8_t>(r.GetBits(2));
  channel_identification = static_cast<uint8_t>(r.GetBits(8));
  bits_per_sample = static_cast<uint8_t>(r.GetBits(2));
  alignment_bits = static_cast<uint8_t>(r.GetBits(4));
  // With no sync word, these two tests are the only sign that the data is not such a header; code
  // 3 has no sample size.
  if (r.Error() || alignment_bits != 0 || bits_per_sample == 3) return false;
  // Channels come in pairs: codes 0 to 3 give 2, 4, 6 and 8.
  channels = static_cast<uint8_t>(2 + 2 * number_channels);
  // Codes 0, 1 and 2 give 16, 20 and 24 bits.
  sample_bits = static_cast<uint8_t>(16 + 4 * bits_per_sample);
  valid = true;
  return true;
}

bool AES3Stream::ProcessData(int64_t position, const uint8_t* data, int32_t size, bool discontinuity,
                             bool unit_start) {
  // Continuation data and refused headers are passed over without an event, and the result is
  // still true, so callers cannot tell from it whether a header was found.
  if (!unit_start || !data || !header.Parse(data, size)) return true;
  event_.Set(&header, position, data, size, discontinuity, false);
  Announce(AES3_HDR, &event_);
  return true;
}

}  // namespace SPL_AES3
