/*
 * Reads the framing of AAC audio in its ADTS and LATM forms and turns each accepted frame into an
 * event. Both CreateEvent() methods parse a header and, when the frame does not continue the
 * previous one, look for a second header right behind it before they accept. The stream classes
 * then announce the event and hand back the frame length as the distance to skip. The LATM
 * configuration readers are separate from that path: they share one bit reader, so each must
 * consume exactly its own bits, and the mux configuration must be parsed before the payload
 * lengths that depend on it.
 */
#include "spl/spl_aac.h"

namespace SPL_AAC {
namespace {
// The zeros stand for indexes without a rate and keep every 4-bit index inside the table.
const int32_t kRates[16] = {96000, 88200, 64000, 48000, 44100, 32000, 24000, 22050,
                            16000, 12000, 11025, 8000,  7350,  0,     0,     0};
}

// Fields are filled as they are read, so a refused header can hold partial values; valid is set
// only after the last check.
bool AACHdr::Parse(const uint8_t* data, int32_t size) {
  Reset();
  // The fields read below add up to 56 bits, which is where the minimum of seven bytes comes from.
  if (!data || size < 7 || !(data[0] == 0xFF && (data[1] & 0xF0) == 0xF0)) return false;
  SPL::BitstreamReader r(data, size);
  r.SkipBits(12);
  id = static_cast<int32_t>(r.GetBit());
  layer = static_cast<uint8_t>(r.GetBits(2));
  if (layer != 0) return false;
  protection_absent = static_cast<uint8_t>(r.GetBit());
  profile = static_cast<int32_t>(r.GetBits(2));
  sampling_frequency_index = static_cast<uint8_t>(r.GetBits(4));
  private_bit = static_cast<uint8_t>(r.GetBit());
  channel_configuration = static_cast<uint8_t>(r.GetBits(3));
  original_copy = static_cast<uint8_t>(r.GetBit());
  home = static_cast<uint8_t>(r.GetBit());
  copy_id_bit = static_cast<uint8_t>(r.GetBit());
  copy_id_start = static_cast<uint8_t>(r.GetBit());
  aac_frame_length = static_cast<uint16_t>(r.GetBits(13));
  adts_buffer_fullness = static_cast<uint16_t>(r.GetBits(11));
  number_of_raw_data_blocks_in_frame = static_cast<uint8_t>(r.GetBits(2));
  if (aac_frame_length == 0) return false;
  if (sampling_frequency_index >= 12) return false;
  // The index is below 12 here, so the rate is nonzero and can serve as a divisor below.
  sampling_rate = kRates[sampling_frequency_index];
  // Configuration 7 means eight speakers. Configuration 0 leaves the layout to the payload, so
  // channels stays 0 and the size bound is skipped. For stereo with one block the bound is 768 * 2
  // * 1 = 1536 bytes.
  channels = channel_configuration == 7 ? 8 : channel_configuration;
  // At most 6144 bits per channel in each raw data block of the frame.
  if (channels && aac_frame_length > 768 * channels * (number_of_raw_data_blocks_in_frame + 1)) return false;
  // In units of 100 ns, with the block count stored minus one. One block at 48000 Hz gives 213333.
  // The product 1024 * 10000000 does not fit in 32 bits, hence the int64_t.
  frame_duration = (number_of_raw_data_blocks_in_frame + 1) * (int64_t(1024) * 10000000 / sampling_rate);
  if (r.Error()) return false;
  valid = true;
  return true;
}

// Keeps none of the values: its use is to move the reader past this structure, so that the mux
// configuration continues at the right bit. Running out of data is left for the caller to check
// through r.Error().
bool AACGASpecificConfig::Parse(SPL::BitstreamReader& r, uint8_t channelConfiguration,
                                uint8_t audioObjectType) {
  Reset();
  r.GetBit();                     // frameLengthFlag
  if (r.GetBit()) r.GetBits(14);  // dependsOnCoreCoder, coreCoderDelay
  const uint32_t extensionFlag = r.GetBit();
  if (channelConfiguration == 0) return false;  // program_config_element is not read
  if (audioObjectType == 6 || audioObjectType == 20) r.GetBits(3);
  if (extensionFlag) {
    if (audioObjectType == 22) {
      r.GetBits(5);
      r.GetBits(11);
    }
    if (audioObjectType == 17 || audioObjectType == 19 || audioObjectType == 20 || audioObjectType == 23)
      r.GetBits(3);
    r.GetBit();
  }
  valid = true;
  return true;
}

bool AACAudioSpecificConfig::Parse(SPL::BitstreamReader& r) {
  Reset();
  audioObjectType = static_cast<uint8_t>(r.GetBits(5));
  const uint32_t idx = r.GetBits(4);
  // Index 15 is an escape: the rate itself follows as a 24-bit number.
  samplingFrequency = idx == 15 ? static_cast<int32_t>(r.GetBits(24)) : kRates[idx];
  channelConfiguration = static_cast<uint8_t>(r.GetBits(4));
  switch (audioObjectType) {
    case 1:
    case 2:
    case 3:
    case 4:
    case 6:
    case 7:
      break;
    // The layout behind other types is not read, so the reader would be left at an unknown bit.
    // The refusal also fails the whole mux configuration.
    default:
      return false;
  }
  AACGASpecificConfig ga;
  ga.Parse(r, channelConfiguration, audioObjectType);
  if (r.Error()) return false;
  valid = true;
  return true;
}

bool AACLATMStreamMuxConfig::Parse(SPL::BitstreamReader& r) {
  Reset();
  // Stays 0 on each failure inside the loops; the real count is stored only after all layers are
  // read.
  streamCount = 0;
  audioMuxVersion = static_cast<uint8_t>(r.GetBit());
  if (audioMuxVersion == 1) return false;
  allStreamsSameTimeFraming = static_cast<uint8_t>(r.GetBit());
  numSubFrames = static_cast<uint8_t>(r.GetBits(6));
  numProgram = static_cast<uint8_t>(r.GetBits(4));
  int stream = 0;
  // Program and layer counts are coded minus one, hence the <= in both loops. With 4 and 3 bits
  // there are at most 16 * 8 = 128 streams.
  for (int prog = 0; prog <= numProgram; ++prog) {
    numLayer[prog] = static_cast<uint8_t>(r.GetBits(3));
    for (int lay = 0; lay <= numLayer[prog]; ++lay) {
      if (stream >= 256 || r.Error()) return false;
      // streamID maps program and layer to a flat stream number; progSIndx and laySIndx map back.
      // AACPayloadLengthInfo uses both directions.
      streamID[prog][lay] = static_cast<uint8_t>(stream);
      progSIndx[stream] = static_cast<uint8_t>(prog);
      laySIndx[stream] = static_cast<uint8_t>(lay);
      bool useSameConfig = false;
      // The very first layer has no such bit and must bring its own configuration, so there is a
      // previous stream to copy from whenever the bit is set.
      if (prog != 0 || lay != 0) useSameConfig = r.GetBit() != 0;
      if (!useSameConfig) {
        if (!config[stream].Parse(r)) return false;
      } else if (stream > 0) {
        config[stream] = config[stream - 1];
      }
      frameLengthType[stream] = static_cast<uint8_t>(r.GetBits(3));
      switch (frameLengthType[stream]) {
        case 0:
          r.GetBits(8);  // latmBufferFullness
          if (!allStreamsSameTimeFraming && lay > 0) {
            const uint8_t t = config[stream].audioObjectType, prev = config[stream - 1].audioObjectType;
            if ((t == 6 || t == 20) && (prev == 8 || prev == 24)) r.GetBits(6);
          }
          break;
        case 1:
          frameLength[stream] = static_cast<uint16_t>(r.GetBits(9));
          break;
        case 2:
          return false;
        case 3:
        case 4:
        case 5:
          r.GetBits(6);
          break;
        // Only types 6 and 7 are left for a 3-bit value.
        default:
          r.GetBit();
          break;
      }
      ++stream;
    }
  }
  streamCount = stream;
  if (r.GetBit()) {  // otherDataPresent
    uint32_t esc;
    // Each round is one continuation bit and eight length bits, which are dropped. The error test
    // ends the loop when the data runs out.
    do {
      esc = r.GetBit();
      r.GetBits(8);
    } while (esc && !r.Error());
  }
  if (r.GetBit()) r.GetBits(8);  // crcCheckPresent, crcCheckSum
  if (r.Error()) return false;
  valid = true;
  return true;
}

bool AACPayloadLengthInfo::Parse(SPL::BitstreamReader& r, const AACLATMStreamMuxConfig& mux) {
  Reset();
  // Adds up bytes until one is not 255: 255, 255, 10 gives 520. A length of exactly 255 is
  // therefore sent as 255, 0.
  auto slot_bytes = [&r]() {
    uint32_t sum = 0, v;
    do {
      v = r.GetBits(8);
      sum += v;
    } while (v == 255 && !r.Error());
    return static_cast<uint16_t>(sum);
  };
  if (mux.allStreamsSameTimeFraming) {
    for (int prog = 0; prog <= mux.numProgram && prog < 16; ++prog) {
      for (int lay = 0; lay <= mux.numLayer[prog] && lay < 8; ++lay) {
        const int s = mux.streamID[prog][lay];
        // Types 1, 4 and 6 read nothing here; for type 1 the length is already in the mux
        // configuration.
        const uint8_t t = mux.frameLengthType[s];
        if (t == 0)
          MuxSlotLengthBytes[s] = slot_bytes();
        else if (t == 3 || t == 5 || t == 7)
          MuxSlotLengthCoded[s] = static_cast<uint8_t>(r.GetBits(2));
      }
    }
  } else {
    // Coded minus one, so 15 means 16 chunks. Each chunk names its stream, as the order is free in
    // this mode.
    const uint32_t numChunk = r.GetBits(4);
    for (uint32_t c = 0; c <= numChunk && !r.Error(); ++c) {
      const uint32_t s = r.GetBits(4);
      progCIndx[c] = mux.progSIndx[s];
      layCIndx[c] = mux.laySIndx[s];
      const uint8_t t = mux.frameLengthType[s];
      if (t == 0) {
        MuxSlotLengthBytes[s] = slot_bytes();
        AuEndFlag[c] = static_cast<uint8_t>(r.GetBit());
      } else if (t == 3 || t == 5 || t == 7) {
        MuxSlotLengthCoded[s] = static_cast<uint8_t>(r.GetBits(2));
      }
    }
  }
  valid = true;
  return true;
}

SPL::BaseEvent* AACParserConsumer::CreateEvent(int64_t position, const uint8_t* data, int32_t size) {
  if (!header.Parse(data, size)) return nullptr;
  const int32_t len = header.aac_frame_length;
  if (!InSync(position, data)) {
    // Not where the previous frame ended: the next header must confirm this one.
    AACHdr next;
    // The size test comes first so that data + len is read only inside the buffer. A 371-byte
    // frame needs 378 bytes here, room for the next header as well.
    if (size < len + 7 || !next.Parse(data + len, size - len) || next.DiffersFrom(header)) {
      Refused();
      return nullptr;
    }
  }
  Accepted(position, data, len, size);
  // The event object is a member and is reused, so the returned pointer describes this frame only
  // until the next one is accepted.
  event_.Set(&header, position, data, size, false, false);
  return &event_;
}

bool AACStream::ProcessEvent(SPL::BaseEvent* e, SPL::SkipInfo* skip) {
  auto* ev = dynamic_cast<SPL::BaseEventParser<AACHdr>*>(e);
  if (!ev) return false;
  Announce(AAC_HDR, e);
  // The ADTS length includes the header, so this leads straight to the next frame and passes over
  // sync patterns inside the payload.
  if (skip) skip->skip = ev->GetHeader()->aac_frame_length;
  return true;
}

bool LATMHdr::Parse(const uint8_t* data, int32_t size) {
  Reset();
  if (!data || size < 3 || data[0] != 0x56 || (data[1] & 0xE0) != 0xE0) return false;
  // Thirteen bits: bytes 56 E1 2C give 0x12C = 300, and a frame_length of 303 with the three
  // header bytes.
  audioMuxLengthBytes = static_cast<uint16_t>((data[1] & 0x1F) << 8 | data[2]);
  if (audioMuxLengthBytes == 0) return false;
  frame_length = audioMuxLengthBytes + 3;
  valid = true;
  return true;
}

SPL::BaseEvent* LATMParserConsumer::CreateEvent(int64_t position, const uint8_t* data, int32_t size) {
  if (!header.Parse(data, size)) return nullptr;
  const int32_t len = header.frame_length;
  if (!InSync(position, data)) {
    LATMHdr next;
    // Only sync and length can be checked, as this header has no other field to compare.
    if (size < len + 3 || !next.Parse(data + len, size - len)) {
      // Parse() has already set valid, so it is cleared to keep a refused header from passing as a
      // good one.
      header.valid = false;
      Refused();
      return nullptr;
    }
  }
  Accepted(position, data, len, size);
  event_.Set(&header, position, data, size, false, false);
  return &event_;
}

bool LATMStream::ProcessEvent(SPL::BaseEvent* e, SPL::SkipInfo* skip) {
  auto* ev = dynamic_cast<SPL::BaseEventParser<LATMHdr>*>(e);
  if (!ev) return false;
  Announce(LATM_FRAME, e);
  if (skip) skip->skip = ev->GetHeader()->frame_length;
  return true;
}

}  // namespace SPL_AAC
