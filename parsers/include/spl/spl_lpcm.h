// Linear PCM in DVD (private stream 1) and Blu-ray/AVCHD packaging.
#pragma once

#include "spl/spl_processor.h"

namespace SPL_LPCM {

class LPCMHdr : public SPL::BaseHeaderSimple {
 public:
  bool Parse(const uint8_t* data, int32_t size);
  static bool IsPlausible(const LPCMHdr& h);
  // Compares the decoded format only. Mute, emphasis, frame number and dynamic range may change
  // from packet to packet without making a new format, and an invalid header matches nothing, not
  // even itself.
  static bool SameFormat(const LPCMHdr& a, const LPCMHdr& b) {
    return a.valid && b.valid && a.channels == b.channels && a.sample_rate == b.sample_rate &&
           a.bits_per_sample == b.bits_per_sample;
  }
  uint8_t number_of_frame_headers = 0;
  uint16_t first_access_unit_pointer = 0;
  // These are codes as the header stores them. The usable values are in the fields below: a
  // number_of_audio_channels_minus1 of 1 means two channels.
  uint8_t audio_emphasis_flag = 0, audio_mute_flag = 0, audio_frame_number = 0, quantization_word_length = 0,
          audio_sampling_frequency = 0, number_of_audio_channels_minus1 = 0, dynamic_range_control = 0;
  uint8_t channels = 0;
  int32_t sample_rate = 0;
  uint8_t bits_per_sample = 0;
  int32_t duration = 0;
};

enum E_LPCMStreamState { LPCM_HDR = 0 };

// The LPCM stream is its own parsing layer: it takes the header from the start of each PES payload
// (after the sub-stream id) and announces it.
class LPCMStream : public SPL::BaseStream,
                   public SPL::BaseEventConsumer,
                   public SPL::StreamState<E_LPCMStreamState>,
                   public SPL::ParserProcessorBase {
 public:
  virtual bool OnHeader(SPL::BaseEvent* event, SPL::SkipInfo* skip);
  bool ProcessEvent(SPL::BaseEvent* event, SPL::SkipInfo* skip) override;
  // Accepts any payload without looking at it; in this class the work starts from ProcessData.
  bool ProcessPayload(int64_t, const uint8_t*, int32_t, SPL::SkipInfo*, bool) override { return true; }
  bool ProcessData(int64_t position, const uint8_t* data, int32_t size, bool discontinuity,
                   bool unit_start) override;
  // There are no buffered bytes to drop, and header keeps its last value across a reset.
  void Reset() override {}
  void Flush() override {}
  // This and the two getters below report a constant 0, so they cannot be used to follow progress
  // through the stream.
  int64_t GetProcessedSize() const override { return 0; }
  int64_t GetPendingSkip() const override { return 0; }
  int64_t GetLastUnitEnd() const override { return 0; }
  LPCMHdr header;

 private:
  SPL::BaseEventParser<LPCMHdr> event_;
};

class LPCMStreamDescriptor : public SPL::BaseStreamDetector {
 public:
  LPCMStreamDescriptor() = default;
  // Members are copied by hand here and in the assignment below; a new field has to be added to
  // both or copies will lose it.
  LPCMStreamDescriptor(const LPCMStreamDescriptor& o) : BaseStreamDetector(o), header(o.header) {}
  LPCMStreamDescriptor& operator=(const LPCMStreamDescriptor& o) {
    // Without this call the detector's base state would stay that of the old object while the
    // header changed.
    BaseStreamDetector::operator=(o);
    header = o.header;
    return *this;
  }
  bool IsDetected() const override { return header.IsValid(); }
  LPCMHdr header;
};

}  // namespace SPL_LPCM

namespace SPL_AVCHDLPCM {

class AVCHDLPCMHdr : public SPL::BaseHeaderSimple {
 public:
  bool Parse(const uint8_t* data, int32_t size);
  // channel_assignment and channel_mask are left out, so a new speaker layout with the same number
  // of channels counts as the same format.
  static bool SameFormat(const AVCHDLPCMHdr& a, const AVCHDLPCMHdr& b) {
    return a.valid && b.valid && a.channels == b.channels && a.sample_rate == b.sample_rate &&
           a.bits_per_sample == b.bits_per_sample;
  }
  uint16_t audio_data_payload_size = 0;
  uint8_t channel_assignment = 0;
  uint8_t channels = 0;
  int32_t sample_rate = 0;
  uint8_t bits_per_sample = 0;
  uint8_t start_flag = 0;
  int32_t frame_duration = 50000;
  uint16_t channel_mask = 0;
};

}  // namespace SPL_AVCHDLPCM
