// Byte buffers, the big-endian bit reader and writer, and owning/referencing memory buffers.
#pragma once

#include <cstdint>
#include <deque>

namespace SPL {

class BaseBuffer {
 public:
  virtual ~BaseBuffer() = default;
};

// One heap block with base_ <= read_ <= write_ <= base_ + capacity_. Unread bytes lie between
// read_ and write_, and new ones go in at write_. Code that moves one pointer must keep this
// order, since the sizes are plain pointer differences.
class BufferSequential : public BaseBuffer {
 public:
  BufferSequential() = default;
  explicit BufferSequential(int32_t capacity) { Allocate(capacity); }
  // The destructor releases base_, so a copied object would release the same block a second time.
  BufferSequential(const BufferSequential&) = delete;
  BufferSequential& operator=(const BufferSequential&) = delete;
  ~BufferSequential() override { Free(); }

  virtual int32_t GetCapacity() const { return capacity_; }
  virtual uint8_t* GetData() const { return read_; }
  virtual int32_t GetSize() const { return static_cast<int32_t>(write_ - read_); }
  virtual void Consume(int32_t n);
  // Bytes stored here count in GetSize only after write_ has moved, which is the job of Commit. At
  // most GetFree bytes fit.
  virtual uint8_t* GetWritePointer() const { return write_; }
  // Counts only the tail behind write_, not the consumed space in front of read_. With capacity
  // 100, 60 bytes written and 20 consumed, both GetSize and GetFree return 40.
  virtual int32_t GetFree() const { return static_cast<int32_t>(base_ + capacity_ - write_); }
  virtual int32_t Commit(int32_t n);
  virtual void Compact();
  // Empties the buffer but keeps the allocation, so it can be filled again at once.
  virtual void Clear() { read_ = write_ = base_; }

  bool Allocate(int32_t n);
  bool Reallocate(int32_t n);
  void Free();

 protected:
  uint8_t* base_ = nullptr;
  uint8_t* read_ = nullptr;
  uint8_t* write_ = nullptr;
  int32_t capacity_ = 0;
};

// Remembers the stream position of every appended block so that buffered offsets map back.
class BufferBlocked : public BufferSequential {
 public:
  struct Block {
    int64_t position;
    int32_t length;
  };
  BufferBlocked() = default;
  explicit BufferBlocked(int32_t capacity) : BufferSequential(capacity) {}
  bool Append(int64_t position, const uint8_t* data, int32_t size);
  int64_t MapOffset(int32_t offset) const;
  void Drop(int32_t n);
  // Bytes and block list must go together. The inherited Clear empties only the bytes, and the
  // blocks left behind would map later offsets to old positions.
  void Reset() {
    Clear();
    blocks_.clear();
  }
  const std::deque<Block>& Blocks() const { return blocks_; }

 private:
  std::deque<Block> blocks_;
};

// Reads through a 64-bit window: word_a_ holds the current 32 bits, word_b_ the next 32, and
// bit_position_ tells how many bits of word_a_ are used up. Errors are sticky within a read
// sequence, so a caller may parse several fields and then check Error once.
class BitstreamReader {
 public:
  explicit BitstreamReader(bool remove_emulation = false) : remove_emulation_(remove_emulation) {}
  BitstreamReader(const uint8_t* data, int32_t size, bool remove_emulation = false)
      : remove_emulation_(remove_emulation) {
    Init(data, size);
  }
  virtual ~BitstreamReader() = default;

  void Init(const uint8_t* data, int32_t size);
  uint32_t ShowBits(int n) {
    if (n <= 0) return 0;
    if (n > 32) n = 32;
    // Reading past the end sets the error flag and returns 1 instead of 0, so a loop that counts
    // leading zero bits stops here.
    if (bits_left_ - n < 0) {
      error_ = true;
      return 1;
    }
    const int p = bit_position_;
    // Shifting left and back right clears the bits already consumed.
    uint32_t v = p ? (word_a_ << p) >> p : word_a_;
    // The field spans both words. With p = 28 and n = 8, the 4 remaining bits of word_a_ move up
    // by 4 and the top 4 bits of word_b_ (shift 28) fill the gap. When p + n is exactly 32 the
    // line below must serve, since shifting word_b_ by 32 is undefined.
    if (p + n > 32) return (v << (p + n - 32)) | (word_b_ >> (64 - p - n));
    return static_cast<uint32_t>((uint64_t(v) >> (32 - p - n)));
  }
  void SkipBits(int n);
  uint32_t GetBits(int n) {
    if (n <= 0) return 0;
    if (n > 32) n = 32;
    uint32_t v = ShowBits(n);
    SkipBits(n);
    return v;
  }
  uint32_t GetBit() { return GetBits(1); }
  uint32_t GetUE();
  int32_t GetSE();
  // Skips n bits in pieces of at most 32.
  void SkipLong(int64_t n) {
    // Stops at the first error, so a huge count from a damaged stream does not keep looping. A
    // skip of 70 runs as 32, 32 and 6.
    while (n > 0 && !error_) {
      int k = n > 32 ? 32 : static_cast<int>(n);
      SkipBits(k);
      n -= k;
    }
  }
  bool Error() const { return error_; }
  int32_t BitsLeft() const { return bits_left_; }
  // Bytes read so far (a partly read byte counts), e.g. the length of a header just parsed.
  int32_t GetBytePosition() const { return (BitsRead() + 7) / 8; }
  // Bits consumed from the start (before emulation-byte removal accounting).
  int32_t BitsRead() const { return size_ * 8 - bits_left_; }

 private:
  // Gives zeros past the end so that the window can always be filled; the check on bits_left_ is
  // what keeps them from passing as data.
  uint8_t NextByte() { return next_ < end_ ? *next_++ : uint8_t(0); }
  uint32_t LoadWord();
  void EmulationCheck();

  const uint8_t* next_ = nullptr;
  const uint8_t* start_ = nullptr;
  const uint8_t* end_ = nullptr;
  uint32_t word_a_ = 0;
  uint32_t word_b_ = 0;
  int32_t bit_position_ = 0;
  int32_t size_ = 0;
  bool error_ = false;
  int32_t bits_left_ = 0;
  bool remove_emulation_;
};

// Writes into a caller-provided array of `capacity` bytes; writes past the end are refused and
// flagged instead of corrupting memory.
class BitstreamWriter {
 public:
  // The array is only borrowed and must outlive the writer.
  BitstreamWriter(uint8_t* buffer, int32_t capacity) : buffer_(buffer), capacity_(capacity) {}
  int PutByte(uint8_t v);
  int PutBytes(const uint8_t* data, int32_t n);
  int PutWord(uint16_t v);
  int PutBits(uint64_t value, int n);
  int SkipBytes(uint8_t n);
  int SkipBits(uint8_t n);
  int32_t GetLength() const { return length_; }
  // Setting the length to the full capacity is allowed. A refused value leaves length and bit
  // position unchanged and raises the overflow flag; an accepted one also drops any partly written
  // byte from the count.
  void SetLength(int32_t n) {
    if (n < 0 || n > capacity_) {
      overflow_ = true;
      return;
    }
    length_ = n;
    bit_position_ = 0;
  }
  // Bytes begun so far (a partly written byte counts).
  int32_t GetBytePosition() const { return length_ + (bit_position_ ? 1 : 0); }
  bool Overflow() const { return overflow_; }

 private:
  uint8_t* buffer_;
  int32_t capacity_;
  int32_t length_ = 0;
  int32_t bit_position_ = 0;
  bool overflow_ = false;
};

}  // namespace SPL

class MemBuf;

// Assignment between buffers is a double dispatch. The target's AssignFrom picks CopyToExternal or
// CopyToInternal by its own type, and the virtual call on the source then picks the body by the
// source's type, so each of the four pairs has its own rule.
class MMU {
 public:
  explicit MMU(MemBuf* owner) : owner_(owner) {}
  virtual ~MMU() = default;
  virtual void SetData(const uint8_t* data, int32_t size);
  virtual void AssignFrom(MMU& source) = 0;
  virtual void CopyToExternal(MMU& target) = 0;
  virtual void CopyToInternal(MMU& target) = 0;

 protected:
  MemBuf* owner_;
};

class EMMU : public MMU {
 public:
  using MMU::MMU;
  void AssignFrom(MMU& source) override { source.CopyToExternal(*this); }
  void CopyToExternal(MMU& target) override;
  void CopyToInternal(MMU& target) override;
};

class LMMU : public MMU {
 public:
  using MMU::MMU;
  ~LMMU() override;
  void AssignFrom(MMU& source) override { source.CopyToInternal(*this); }
  // Deliberately empty: a referencing buffer assigned from an owning one keeps its previous data
  // and size, and so never points at bytes the source will free.
  void CopyToExternal(MMU&) override {}
  void CopyToInternal(MMU& target) override;
};

class MemBuf {
 public:
  MemBuf() = default;
  // mmu_ points to a member of the same object, so a memberwise copy would point into the other
  // buffer.
  MemBuf(const MemBuf&) = delete;
  // CreateMemBuf hands out a MemBuf*, so deletion through the base has to reach the derived
  // destructor.
  virtual ~MemBuf() = default;
  virtual void SetData(const uint8_t*, int32_t) {}
  MemBuf& operator=(const MemBuf& o) {
    if (this != &o && mmu_ && o.mmu_) mmu_->AssignFrom(*o.mmu_);
    return *this;
  }
  const uint8_t* GetData() const { return data_; }
  int32_t GetSize() const { return size_; }
  bool IsInternal() const;
  MMU* GetMMU() const { return mmu_; }

 protected:
  const uint8_t* data_ = nullptr;
  int32_t size_ = 0;
  MMU* mmu_ = nullptr;
};

class ExtMemBuf : public MemBuf {
 public:
  // mmu_ is set in the body because the base part is built before emmu_ exists.
  ExtMemBuf() : emmu_(this) { mmu_ = &emmu_; }
  ExtMemBuf(const uint8_t* d, int32_t n) : ExtMemBuf() { SetData(d, n); }
  ExtMemBuf& operator=(const MemBuf& o) {
    MemBuf::operator=(o);
    return *this;
  }
  void SetData(const uint8_t* d, int32_t n) override {
    // Stores the pointer without copying; the caller must keep the bytes alive while this buffer
    // is used.
    data_ = d;
    size_ = n;
  }

 private:
  EMMU emmu_;
};

class IntMemBuf : public MemBuf {
 public:
  IntMemBuf() : lmmu_(this) { mmu_ = &lmmu_; }
  IntMemBuf(const uint8_t* d, int32_t n) : IntMemBuf() { SetData(d, n); }
  ~IntMemBuf() override;
  IntMemBuf& operator=(const MemBuf& o) {
    MemBuf::operator=(o);
    return *this;
  }
  void SetData(const uint8_t* d, int32_t n) override;

 private:
  uint8_t* owned_ = nullptr;
  LMMU lmmu_;
};

MemBuf* CreateMemBuf(const uint8_t* data, int32_t size, bool copy);
