// Stream-parser framework: headers, events, parsers, consumers, streams and their relations.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace SPL {

class BaseHeader {
 public:
  virtual ~BaseHeader() = default;
  virtual void Reset() = 0;
  virtual bool IsValid() const = 0;
};

class BaseHeaderSimple : public BaseHeader {
 public:
  void Reset() override { valid = false; }
  bool IsValid() const override { return valid; }
  bool valid = false;
};

class BaseEvent {
 public:
  virtual ~BaseEvent() = default;
  void Set(int64_t pos, const uint8_t* d, int32_t n, bool disc, bool second_flag) {
    position = pos;
    data = d;
    size = n;
    discontinuity = disc;
    second = second_flag;
  }
  int64_t GetPosition() const { return position; }
  const uint8_t* GetData() const { return data; }
  int32_t GetSize() const { return size; }
  bool GetDiscontinuity() const { return discontinuity; }
  bool GetSecondFlag() const { return second; }
  void SetDiscontinuity(bool d) { discontinuity = d; }

  int64_t position = 0;
  const uint8_t* data = nullptr;
  int32_t size = 0;
  bool discontinuity = false;
  bool second = false;
};

template <class H>
class BaseEventParser : public BaseEvent {
 public:
  void Set(H* h, int64_t pos, const uint8_t* d, int32_t n, bool disc, bool second_flag) {
    header = h;
    BaseEvent::Set(pos, d, n, disc, second_flag);
  }
  H* GetHeader() const { return header; }

 private:
  H* header = nullptr;
};

class BaseParser {
 public:
  virtual ~BaseParser() = default;
  virtual void SetData(const uint8_t* data, int32_t size) = 0;
  virtual int32_t Reset() = 0;
  virtual const uint8_t* FindNextUnit() = 0;
  virtual int32_t GetUnitSize() const = 0;
  virtual int32_t GetMaxUnitSize() const = 0;
  virtual int32_t GetPosition() const = 0;
  virtual int32_t Skip(int32_t n) = 0;
};

// Finds unit starts with a sync test; the next search begins `step` bytes after a found start and a
// start is accepted only while more than `minimum` bytes remain from it.
class BaseParserSimple : public BaseParser {
 public:
  BaseParserSimple(int32_t step, int32_t minimum) : step_(step), minimum_(minimum) {}
  void SetData(const uint8_t* data, int32_t size) override {
    data_ = data;
    size_ = size < 0 ? 0 : size;
    position_ = 0;
  }
  int32_t Reset() override {
    data_ = nullptr;
    size_ = 0;
    position_ = 0;
    return 0;
  }
  const uint8_t* FindNextUnit() override;
  int32_t GetUnitSize() const override { return position_ == 0 ? size_ : step_ + size_ - position_; }
  int32_t GetMaxUnitSize() const override { return GetUnitSize(); }
  int32_t GetPosition() const override { return position_; }
  int32_t Skip(int32_t n) override;
  virtual bool IsUnitStart(const uint8_t* p) const = 0;
  int32_t GetRemaining() const { return size_ - position_; }
  int32_t GetStep() const { return step_; }
  int32_t GetMinimum() const { return minimum_; }

 protected:
  // Accepts the unit at p (offset from data) and returns it.
  const uint8_t* Accept(const uint8_t* p) {
    position_ = static_cast<int32_t>(p - data_) + step_;
    return p;
  }
  const uint8_t* data_ = nullptr;
  int32_t size_ = 0;
  int32_t position_ = 0;
  int32_t step_;
  int32_t minimum_;
};

// A parser whose sync test is called without a virtual dispatch per byte.
template <class D>
class ParserSimpleT : public BaseParserSimple {
 public:
  using BaseParserSimple::BaseParserSimple;
  const uint8_t* FindNextUnit() override {
    int32_t left = size_ - position_;
    const uint8_t* p = data_ + position_;
    while (left > minimum_) {
      if (static_cast<const D*>(this)->D::IsUnitStart(p)) return Accept(p);
      ++p;
      --left;
    }
    position_ = size_ - (left < 0 ? 0 : left);
    if (position_ < 0) position_ = 0;
    return nullptr;
  }
};

// Start-code (00 00 01) parsers: memchr for the 01 byte, then look back for the zeros.
// With `four` the unit starts at a preceding zero byte when there is one (00 00 00 01).
// Candidates lie in [from, last_start]; at least two bytes after last_start must be readable.
const uint8_t* FindStartCode(const uint8_t* from, const uint8_t* last_start, const uint8_t* base, bool four);
const uint8_t* FindStartCodePortable(const uint8_t* from, const uint8_t* last_start, bool four);
#if defined(__SSE2__)
const uint8_t* FindStartCodeSSE2(const uint8_t* from, const uint8_t* last_start, bool four);
#endif

template <bool Four>
class StartCodeParserT : public BaseParserSimple {
 public:
  using BaseParserSimple::BaseParserSimple;
  bool IsUnitStart(const uint8_t* p) const override {
    if (Four && p[0] == 0 && p[1] == 0 && p[2] == 0 && p[3] == 1) return true;
    return p[0] == 0 && p[1] == 0 && p[2] == 1;
  }
  const uint8_t* FindNextUnit() override {
    int32_t left = size_ - position_;
    if (left > minimum_) {
      const uint8_t* from = data_ + position_;
      const uint8_t* last = data_ + size_ - minimum_ - 1;  // last acceptable start
      const uint8_t* p = FindStartCode(from, last, data_, Four);
      if (p) return Accept(p);
      // With the four-byte form one searched byte more stays, so that a zero byte before a
      // start code cut by the buffer end is seen with the next buffer.
      left = Four ? minimum_ + 1 : minimum_;
    }
    position_ = size_ - (left < 0 ? 0 : left);
    if (position_ < 0) position_ = 0;
    return nullptr;
  }
};

class BaseParserConsumer {
 public:
  virtual ~BaseParserConsumer() = default;
  virtual BaseEvent* CreateEvent(int64_t position, const uint8_t* data, int32_t size) = 0;
  virtual void Reset() {}
  virtual void Idle() {}
};

class BaseEventConsumer;

struct SkipInfo {
  int32_t skip = 0;
  int32_t remaining = 0;
  BaseEventConsumer* consumer = nullptr;
};

class BaseEventConsumer {
 public:
  virtual ~BaseEventConsumer() = default;
  virtual bool ProcessEvent(BaseEvent* event, SkipInfo* skip) = 0;
  virtual bool ProcessPayload(int64_t position, const uint8_t* data, int32_t size, SkipInfo* skip,
                              bool discontinuity) = 0;
  virtual bool ProcessUnparsed(int64_t, const uint8_t*, int32_t) { return true; }
  virtual void Reset() = 0;
};

// Parent/child graph of streams. A container owns the children it creates (AdoptChild); closing
// such a child (or its owner) destroys it. Members and locals are never owned.
class BaseRelation {
 public:
  BaseRelation() = default;
  BaseRelation(const BaseRelation&) = delete;
  BaseRelation& operator=(const BaseRelation&) = delete;
  virtual ~BaseRelation();
  virtual void Close();
  virtual void RemoveChild(BaseRelation* child);
  virtual void AddChild(BaseRelation* child);
  virtual void AddParent(BaseRelation* parent);

  // Takes ownership of a heap child and links it as a child; returns the raw pointer.
  BaseRelation* AdoptChild(std::unique_ptr<BaseRelation> child);
  bool IsOwned() const { return owner_ != nullptr; }
  const std::vector<BaseRelation*>& Children() const { return children_; }
  const std::vector<BaseRelation*>& Parents() const { return parents_; }

 private:
  void Destroy(BaseRelation* child);
  std::vector<BaseRelation*> children_;
  std::vector<BaseRelation*> parents_;
  std::vector<std::unique_ptr<BaseRelation>> owned_;
  BaseRelation* owner_ = nullptr;
};

struct StreamKey {
  uint32_t program = 0;
  uint8_t stream_id = 0;
  uint8_t sub_stream_id = 0;
  uint32_t pid = 0;
  uint8_t transport = 0;

  bool operator<(const StreamKey& o) const {
    if (transport) return pid < o.pid;
    if (program != o.program) return program < o.program;
    if (stream_id != o.stream_id) return stream_id < o.stream_id;
    return sub_stream_id < o.sub_stream_id;
  }
  bool operator==(const StreamKey& o) const {
    if (transport) return pid == o.pid;
    return program == o.program && stream_id == o.stream_id && sub_stream_id == o.sub_stream_id;
  }
  bool operator!=(const StreamKey& o) const { return !(*this == o); }
  std::string ToString() const;
};
static_assert(sizeof(StreamKey) == 16, "StreamKey is a 16-byte record");

class BaseStreamDetector {
 public:
  BaseStreamDetector() = default;
  BaseStreamDetector(const BaseStreamDetector& o) { *this = o; }
  BaseStreamDetector& operator=(const BaseStreamDetector& o);
  virtual ~BaseStreamDetector() = default;
  virtual bool IsDetected() const { return detected_; }
  virtual void Reset() {
    bytes_.reset();
    count_ = 0;
    detected_ = false;
  }
  void SetData(const uint8_t* data, int32_t size);
  const uint8_t* GetBytes() const { return bytes_.get(); }
  int32_t GetByteCount() const { return count_; }
  void SetDetected(bool d) { detected_ = d; }

 protected:
  std::unique_ptr<uint8_t[]> bytes_;
  int32_t count_ = 0;
  bool detected_ = false;
};

class BaseStream : public BaseRelation {
 public:
  BaseStream() = default;
  BaseStream(const StreamKey& key, BaseStreamDetector* detector) : key_(key), detector_(detector) {}
  virtual BaseStream* GetElementaryStream() { return nullptr; }
  virtual void Idle() {}
  virtual void Flush() {}
  const StreamKey& GetKey() const { return key_; }
  void SetKey(const StreamKey& k) { key_ = k; }
  BaseStreamDetector* GetDetector() const { return detector_.get(); }

 private:
  StreamKey key_;
  std::unique_ptr<BaseStreamDetector> detector_;
};

class StreamStateHelper;

class BaseNotify {
 public:
  virtual void Notify(StreamStateHelper* state) = 0;

 protected:
  ~BaseNotify() = default;
};

class StreamStateHelper {
 public:
  virtual ~StreamStateHelper() = default;
  virtual void AddListener(BaseNotify* l);
  virtual void RemoveListener(BaseNotify* l);
  void NotifyListeners() {
    for (size_t i = 0; i < listeners_.size(); ++i) listeners_[i]->Notify(this);
  }
  BaseEvent* GetEvent() const { return event_; }

 protected:
  std::vector<BaseNotify*> listeners_;
  BaseEvent* event_ = nullptr;
};

template <class E>
class StreamState : public StreamStateHelper {
 public:
  E GetState() const { return state_; }

 protected:
  // Sets the state and the current event, then tells every listener.
  void Announce(E s, BaseEvent* e) {
    state_ = s;
    event_ = e;
    NotifyListeners();
  }
  E state_ = E(0);
};

// Elementary streams that ignore continuations and keep no parsing state of their own.
template <class E>
class ElementaryStream : public BaseStream, public BaseEventConsumer, public StreamState<E> {
 public:
  bool ProcessPayload(int64_t, const uint8_t*, int32_t, SkipInfo*, bool) override { return true; }
  void Reset() override {}
};

}  // namespace SPL
