/*
 * Decodes the fixed-size headers of two LPCM packings into sample rate, depth and channel count,
 * refusing combinations it cannot map. LPCMStream reads the header at the start of a payload, or
 * takes an event already holding one, and both routes end in OnHeader, which announces it. The
 * AVCHD header has no stream class here and is checked against its own payload size.
 */
#include "spl/spl_lpcm.h"

namespace SPL_LPCM {

bool LPCMHdr::Parse(const uint8_t* data, int32_t size) {
  Reset();
  if (!data || size < 6) return false;
  SPL::BitstreamReader r(data, size);
  number_of_frame_headers = static_cast<uint8_t>(r.GetBits(8));
  first_access_unit_pointer = static_cast<uint16_t>(r.GetBits(16));
  audio_emphasis_flag = static_cast<uint8_t>(r.GetBit());
  audio_mute_flag = static_cast<uint8_t>(r.GetBit());
  // This bit has to be 0; a 1 ends the parse with valid unset.
  if (r.GetBit()) return false;
  audio_frame_number = static_cast<uint8_t>(r.GetBits(5));
  quantization_word_length = static_cast<uint8_t>(r.GetBits(2));
  audio_sampling_frequency = static_cast<uint8_t>(r.GetBits(2));
  r.GetBit();
  number_of_audio_channels_minus1 = static_cast<uint8_t>(r.GetBits(3));
  dynamic_range_control = static_cast<uint8_t>(r.GetBits(8));
  if (r.Error()) return false;
  channels = static_cast<uint8_t>(number_of_audio_channels_minus1 + 1);
  if (audio_sampling_frequency == 0)
    sample_rate = 48000;
  else if (audio_sampling_frequency == 1)
    sample_rate = 96000;
  else
    return false;
  static const uint8_t kBits[3] = {16, 20, 24};
  if (quantization_word_length == 3) return false;
  bits_per_sample = kBits[quantization_word_length];
  // 16666 is 1/600 s in 100 ns units, so 7 frame headers give 116662.
  duration = number_of_frame_headers * 16666;
  valid = true;
  return true;
}

bool LPCMHdr::IsPlausible(const LPCMHdr& h) {
  if (!h.valid) return false;
  if (h.sample_rate == 96000) {
    if (h.channels > 4) return false;
    if (h.channels == 4 && h.bits_per_sample > 16) return false;
    if (h.channels == 3 && h.bits_per_sample == 24) return false;
  }
  // Parse leaves channels at 1 or more when valid is set, so the division cannot be by zero. Two
  // 16-bit channels give 16080 / 32 = 502 samples, 2008 bytes, so the pointer must lie in 4..2007
  // and at most (502 + 79) / 80 = 7 headers fit.
  int group = 16080 / (h.channels * h.bits_per_sample);
  group &= ~1;
  if (h.first_access_unit_pointer < 4 ||
      h.first_access_unit_pointer >= h.channels * h.bits_per_sample * group / 8)
    return false;
  const int per_frame = h.sample_rate / 600;
  const int frames = (group + per_frame - 1) / per_frame;
  return h.number_of_frame_headers <= frames;
}

bool LPCMStream::OnHeader(SPL::BaseEvent* e, SPL::SkipInfo*) {
  Announce(LPCM_HDR, e);
  return true;
}

bool LPCMStream::ProcessEvent(SPL::BaseEvent* e, SPL::SkipInfo* skip) {
  if (!dynamic_cast<SPL::BaseEventParser<LPCMHdr>*>(e)) return false;
  return OnHeader(e, skip);
}

bool LPCMStream::ProcessData(int64_t position, const uint8_t* data, int32_t size, bool discontinuity,
                             bool unit_start) {
  if (size < 4 || !data) return false;
  // Only the first piece of a PES payload carries the header, after the sub-stream id.
  if (!unit_start) return true;
  // Parse wants 6 bytes after the sub-stream id, so a first piece under 7 bytes fails.
  if (!header.Parse(data + 1, size - 1)) return false;
  event_.Set(&header, position, data, size, discontinuity, false);
  return OnHeader(&event_, nullptr);
}

}  // namespace SPL_LPCM

namespace SPL_AVCHDLPCM {

bool AVCHDLPCMHdr::Parse(const uint8_t* data, int32_t size) {
  Reset();
  if (!data || size < 4) return false;
  SPL::BitstreamReader r(data, size);
  audio_data_payload_size = static_cast<uint16_t>(r.GetBits(16));
  channel_assignment = static_cast<uint8_t>(r.GetBits(4));
  const uint32_t freq = r.GetBits(4);
  const uint32_t bits = r.GetBits(2);
  start_flag = static_cast<uint8_t>(r.GetBit());
  if (freq == 1)
    sample_rate = 48000;
  else if (freq == 4)
    sample_rate = 96000;
  else if (freq == 5)
    sample_rate = 192000;
  else
    return false;
  static const uint8_t kBits[4] = {0, 16, 20, 24};
  bits_per_sample = kBits[bits];
  if (!bits_per_sample) return false;
  // Counts are even: assignment 4 has 4 channels though its mask names three speakers.
  static const uint8_t kChannels[16] = {0, 2, 0, 2, 4, 4, 4, 4, 6, 6, 8, 8, 0, 0, 0, 0};
  static const uint16_t kMasks[16] = {0,    0x00, 0,    0x03, 0x07, 0x0B, 0x0F, 0x33,
                                      0x37, 0x37, 0xF7, 0xF7, 0,    0,    0,    0};
  channels = kChannels[channel_assignment];
  if (!channels) return false;
  // The payload must be exactly 5 ms of whole-byte samples: 48000 Hz, 16 bits, 2 channels gives
  // 960; 20-bit samples take 3 bytes.
  if (audio_data_payload_size != sample_rate * ((bits_per_sample + 7) / 8) * channels * 5 / 1000)
    return false;
  channel_mask = kMasks[channel_assignment];
  valid = true;
  return true;
}

}  // namespace SPL_AVCHDLPCM
