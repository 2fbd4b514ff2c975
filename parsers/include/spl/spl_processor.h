// Parser processors: run find-unit / create-event / process-event over input buffers.
#pragma once

#include "spl/spl_base.h"
#include "spl/spl_buffers.h"

namespace SPL {

// A unit start that no header recognised within this many bytes of the end of a buffer may have been
// cut by the buffer end; it is searched again with the next buffer, so that buffer boundaries never
// change the events.
constexpr int32_t kHeaderHoldBack = 2048;

// Where a frame header can be taken without the next one confirming it: right where the previous
// frame ended; after an accepted frame a little later, past the container headers that may lie
// between two frames of a stream carried in packets; or first after a frame that the end of the data
// cut (its rest is skipped, so what comes next follows it).
class FrameSync {
 public:
  bool InSync(int64_t position, const uint8_t* data) const {
    if (position == expected_position_ || data == expected_data_ || cut_) return true;
    return last_accepted_ && position > expected_position_ && position - expected_position_ <= kContainerGap;
  }
  void ResetSync() {
    expected_position_ = -1;
    expected_data_ = nullptr;
    last_accepted_ = cut_ = false;
  }
  void Accepted(int64_t position, const uint8_t* data, int32_t length, int32_t available) {
    last_accepted_ = true;
    cut_ = available < length;
    expected_position_ = position + length;
    expected_data_ = data + length;
  }
  void Refused() { last_accepted_ = cut_ = false; }

 protected:
  static constexpr int64_t kContainerGap = 300;
  int64_t expected_position_ = -1;
  const uint8_t* expected_data_ = nullptr;
  bool last_accepted_ = false;
  bool cut_ = false;
};

class ParserProcessorBase {
 public:
  virtual ~ParserProcessorBase() = default;
  virtual bool ProcessData(int64_t position, const uint8_t* data, int32_t size, bool discontinuity,
                           bool unit_start) = 0;
  virtual void Reset() = 0;
  virtual void Flush() = 0;
  virtual int64_t GetProcessedSize() const = 0;
  virtual int64_t GetPendingSkip() const = 0;
  virtual int64_t GetLastUnitEnd() const = 0;
};

// Parses the caller's buffer where it lies; the caller re-presents the unprocessed rest.
template <class P, class C, class S>
class ParserProcessor : public ParserProcessorBase {
 public:
  ParserProcessor() = default;
  ParserProcessor(const ParserProcessor&) = delete;
  ParserProcessor& operator=(const ParserProcessor&) = delete;
  ~ParserProcessor() override { stream_.Close(); }

  bool ProcessData(int64_t position, const uint8_t* data, int32_t size, bool discontinuity,
                   bool unit_start) override;
  void Reset() override {
    processed_ = 0;
    pending_skip_ = 0;
    skip_ = SkipInfo{};
    parser_.Reset();
    consumer_.Reset();
    static_cast<BaseEventConsumer&>(stream_).Reset();
  }
  void Flush() override { stream_.Flush(); }
  int64_t GetProcessedSize() const override { return processed_; }
  int64_t GetPendingSkip() const override { return pending_skip_; }
  int64_t GetLastUnitEnd() const override { return last_unit_end_; }
  virtual void ResetParser() {
    processed_ = 0;
    pending_skip_ = 0;
    skip_ = SkipInfo{};
    parser_.Reset();
    consumer_.Reset();
  }
  virtual ParserProcessor* CreateInstance() const { return new ParserProcessor(); }
  S& GetStream() { return stream_; }
  C& GetConsumer() { return consumer_; }
  P& GetParser() { return parser_; }

 protected:
  P parser_;
  C consumer_;
  S stream_;
  int64_t processed_ = 0;
  int64_t pending_skip_ = 0;
  int64_t last_unit_end_ = 0;
  SkipInfo skip_;
};

template <class P, class C, class S>
bool ParserProcessor<P, C, S>::ProcessData(int64_t position, const uint8_t* data, int32_t size,
                                           bool discontinuity, bool) {
  SkipInfo& o = skip_;
  if (size < 0) size = 0;
  if (o.remaining != 0 && o.consumer) o.consumer->ProcessPayload(position, data, size, &o, discontinuity);
  const int32_t e = o.skip < 0 ? 0 : o.skip;
  if (e >= size) {
    pending_skip_ = last_unit_end_ = e - size;
    o.skip = 0;
    processed_ = size;
    return true;
  }
  if (o.remaining > size - e && o.consumer) {
    pending_skip_ = last_unit_end_ = 0;
    o.skip = 0;
    processed_ = e;
    return true;
  }
  pending_skip_ = last_unit_end_ = 0;
  processed_ = e;
  parser_.SetData(data + e, size - e);
  bool any_event = false;
  bool first = discontinuity;
  int32_t unrecognised = -1;
  while (const uint8_t* u = parser_.FindNextUnit()) {
    o.skip = 0;
    const int32_t off = static_cast<int32_t>(u - data);
    processed_ = off;
    const int32_t unit_size = parser_.GetUnitSize();
    BaseEvent* ev = consumer_.CreateEvent(position + off, u, unit_size);
    if (!ev) {
      // The first unit not recognised since the last event is where a cut header could begin.
      if (unrecognised < 0) unrecognised = off;
      continue;
    }
    unrecognised = -1;
    any_event = true;
    if (first) {
      ev->SetDiscontinuity(true);
      first = false;
    }
    static_cast<BaseEventConsumer&>(stream_).ProcessEvent(ev, &o);
    const int32_t m = o.skip;
    if (m > 0) {
      last_unit_end_ = static_cast<int64_t>(off) + m;
      if (m > unit_size) {
        pending_skip_ = 0;
        processed_ = size;
        parser_.Skip(unit_size);
        break;
      }
      parser_.Skip(m);
      processed_ = static_cast<int64_t>(off) + m;
    }
  }
  if (!any_event) {
    static_cast<BaseEventConsumer&>(stream_).ProcessUnparsed(position + e, data + e, parser_.GetPosition());
    processed_ = last_unit_end_ = e + parser_.GetPosition();
    if (unrecognised >= 0 && size - unrecognised < kHeaderHoldBack)
      processed_ = last_unit_end_ = unrecognised;
  }
  o.skip = 0;
  return true;
}

// Copies the input into its own 1 MiB buffer and keeps unparsed bytes itself.
template <class P, class C, class S>
class ParserProcessorInPlace : public ParserProcessor<P, C, S> {
  using Base = ParserProcessor<P, C, S>;

 public:
  static constexpr int32_t kCapacity = 1 << 20;

  bool ProcessData(int64_t position, const uint8_t* data, int32_t size, bool discontinuity,
                   bool unit_start) override;
  void Reset() override {
    pending_drop_ = 0;
    buffer_.Reset();
    Base::Reset();
  }
  void Flush() override {
    buffer_.Free();
    Base::Flush();
  }
  ParserProcessorInPlace* CreateInstance() const override { return new ParserProcessorInPlace(); }
  int32_t GetPendingDrop() const { return pending_drop_; }
  BufferBlocked& GetBuffer() { return buffer_; }

 protected:
  // Appends the input after discarding the bytes still owed to a unit longer than the buffer.
  bool AppendWithDrop(int64_t position, const uint8_t* data, int32_t size) {
    if (size < pending_drop_) {
      pending_drop_ -= size;
      return false;
    }
    const int32_t d = pending_drop_;
    pending_drop_ = 0;
    buffer_.Append(position + d, data + d, size - d);
    return true;
  }
  BufferBlocked buffer_;
  int32_t pending_drop_ = 0;
};

template <class P, class C, class S>
bool ParserProcessorInPlace<P, C, S>::ProcessData(int64_t position, const uint8_t* data, int32_t size, bool,
                                                  bool) {
  if (buffer_.GetCapacity() != kCapacity) {
    buffer_.Reset();
    buffer_.Allocate(kCapacity);
  }
  if (size < 1) return true;
  if (!AppendWithDrop(position, data, size)) return true;
  SkipInfo& o = this->skip_;
  const uint8_t* base = buffer_.GetData();
  this->parser_.SetData(base, buffer_.GetSize());
  this->processed_ = 0;
  int32_t unrecognised = -1;
  while (const uint8_t* u = this->parser_.FindNextUnit()) {
    const int32_t off = static_cast<int32_t>(u - base);
    this->processed_ = off;
    const int32_t unit_size = this->parser_.GetUnitSize();
    BaseEvent* ev = this->consumer_.CreateEvent(buffer_.MapOffset(off), u, unit_size);
    if (ev)
      unrecognised = -1;
    else if (unrecognised < 0)
      unrecognised = off;
    if (ev) {
      static_cast<BaseEventConsumer&>(this->stream_).ProcessEvent(ev, &o);
      const int32_t m = o.skip;
      if (m > 0) {
        if (m > unit_size) {
          pending_drop_ = m - unit_size;
          buffer_.Reset();
          o.skip = 0;
          return true;
        }
        this->parser_.Skip(m);
        this->processed_ += m;
      }
    }
    o.skip = 0;
  }
  const int32_t held = buffer_.GetSize();
  if (unrecognised >= 0 && held - unrecognised < kHeaderHoldBack && held < kCapacity / 2)
    buffer_.Drop(unrecognised);
  else
    buffer_.Drop(this->parser_.GetPosition());
  return true;
}

}  // namespace SPL
