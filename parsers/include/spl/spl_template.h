// A PES stream whose payload feeds an embedded codec processor: how a codec parser runs inside a
// program or transport stream.
#pragma once

#include "spl/spl_processor.h"

namespace SPL {

// PES is the PES stream class. It is constructed with (key, detector) and provides
//   virtual bool OnPESPacket(BaseEvent* event, SkipInfo* skip)   its packet handler,
//   bool ProcessPayload(position, data, size, SkipInfo*, discontinuity) for continuations,
//   void Reset(), and
//   const BaseEvent& GetPayloadEvent() const: the payload of the current packet or continuation.
// Proc is a processor (ParserProcessorBase) with GetStream(), or a stream that is its own processor.
template <class Proc, class PES>
class BaseStreamTemplate : public PES {
 public:
  BaseStreamTemplate(const StreamKey& key, BaseStreamDetector* detector, uint32_t payload_offset = 0)
      : PES(key, detector), payload_offset_(payload_offset) {
    ElementaryOf(processor_).SetKey(key);
  }

  BaseStream* GetElementaryStream() override { return &ElementaryOf(processor_); }
  void Flush() override { processor_.Flush(); }

  bool OnPESPacket(BaseEvent* event, SkipInfo* skip) override {
    if (!PES::OnPESPacket(event, skip)) return false;
    const BaseEvent& p = this->GetPayloadEvent();
    // The payload offset passes over a fixed header at the start of every payload (the 4-byte
    // sub-stream header of AC-3 in private stream 1).
    const int32_t b =
        static_cast<int64_t>(payload_offset_) < p.GetSize() ? static_cast<int32_t>(payload_offset_) : 0;
    processor_.ProcessData(p.GetPosition() + b, p.GetData() + b, p.GetSize() - b, p.GetDiscontinuity(), true);
    return true;
  }

  bool ProcessPayload(int64_t position, const uint8_t* data, int32_t size, SkipInfo* skip,
                      bool discontinuity) override {
    const bool ok = PES::ProcessPayload(position, data, size, skip, discontinuity);
    if (ok) {
      const BaseEvent& p = this->GetPayloadEvent();
      processor_.ProcessData(p.GetPosition(), p.GetData(), p.GetSize(), p.GetDiscontinuity(), false);
    }
    return ok;
  }

  void Reset() override {
    processor_.Reset();
    PES::Reset();
  }

  virtual Proc* GetProcessor() { return &processor_; }

 private:
  template <class P>
  static BaseStream& ElementaryOf(P& p) {
    if constexpr (requires { p.GetStream(); })
      return p.GetStream();
    else
      return p;
  }

  Proc processor_;
  uint32_t payload_offset_;
};

}  // namespace SPL
