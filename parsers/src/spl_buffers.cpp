/*
 * Buffers bytes between arrival and parsing, reads and writes bit fields, and wraps memory blocks,
 * some with a private copy. The sequential buffer keeps base_ <= read_ <= write_ in one heap
 * block, and the blocked one adds a queue of lengths that maps an offset back to a source
 * position. The bit reader holds two words and refills word_b_ as word_a_ runs out. The writer
 * reports lack of room through overflow_, not through its return values.
 */
#include "spl/spl_buffers.h"

#include <cstring>
#include <new>

namespace SPL {

// An unchanged size keeps the block, its contents and both pointers. Another size discards the
// contents, and n <= 0 just frees the block and still reports success.
bool BufferSequential::Allocate(int32_t n) {
  if (n == capacity_ && base_) return true;
  if (n == 0 && !base_) return true;
  Free();
  if (n <= 0) return true;
  base_ = new (std::nothrow) uint8_t[static_cast<size_t>(n)];
  if (!base_) return false;
  capacity_ = n;
  read_ = write_ = base_;
  return true;
}

void BufferSequential::Free() {
  delete[] base_;
  base_ = read_ = write_ = nullptr;
  capacity_ = 0;
}

// Keeps the unread bytes and refuses a size below their count. If allocation fails the old block
// stays in use.
bool BufferSequential::Reallocate(int32_t n) {
  Compact();
  const int32_t held = GetSize();
  if (n < held || n <= 0) return false;
  uint8_t* fresh = new (std::nothrow) uint8_t[static_cast<size_t>(n)];
  if (!fresh) return false;
  if (held) memcpy(fresh, read_, static_cast<size_t>(held));
  delete[] base_;
  base_ = read_ = fresh;
  write_ = base_ + held;
  capacity_ = n;
  return true;
}

// A negative n steps back over bytes already read, as far as base_: after 10 consumed bytes,
// Consume(-15) goes back 10. Compact ends that possibility.
void BufferSequential::Consume(int32_t n) {
  if (n >= 1) {
    const int32_t s = GetSize();
    read_ += n < s ? n : s;
  } else if (n < 0) {
    const int32_t back = static_cast<int32_t>(read_ - base_);
    const int32_t m = -n < back ? -n : back;
    read_ -= m;
  }
}

int32_t BufferSequential::Commit(int32_t n) {
  const int32_t f = GetFree();
  if (n > 0) write_ += n < f ? n : f;
  return f;
}

void BufferSequential::Compact() {
  if (read_ != base_) {
    const int32_t s = GetSize();
    if (s) memmove(base_, read_, static_cast<size_t>(s));
    read_ = base_;
    write_ = base_ + s;
  }
}

bool BufferBlocked::Append(int64_t position, const uint8_t* data, int32_t size) {
  if (size <= 0) return true;
  if (GetFree() < size) Compact();
  if (GetFree() < size) return false;
  memcpy(write_, data, static_cast<size_t>(size));
  Commit(size);
  blocks_.push_back({position, size});
  return true;
}

int64_t BufferBlocked::MapOffset(int32_t offset) const {
  // With blocks {1000, 10} and {5000, 20}, offset 15 passes the first block and gives 5005. An
  // offset past the last block gives 0.
  for (const Block& b : blocks_) {
    if (offset < b.length) return b.position + offset;
    offset -= b.length;
  }
  return 0;
}

// Has to be used in place of Consume to keep blocks_ in step with read_. Dropping 15 from {1000,
// 10}, {5000, 20} leaves {5005, 15}.
void BufferBlocked::Drop(int32_t n) {
  Consume(n);
  int32_t left = n;
  while (left > 0 && !blocks_.empty()) {
    Block& b = blocks_.front();
    if (b.length <= left) {
      left -= b.length;
      blocks_.pop_front();
    } else {
      b.position += left;
      b.length -= left;
      left = 0;
    }
  }
}

void BitstreamReader::Init(const uint8_t* data, int32_t size) {
  bits_left_ = 0;
  if (!data || size <= 0) return;
  start_ = next_ = data;
  end_ = data + size;
  size_ = size;
  bits_left_ = size * 8;
  bit_position_ = 0;
  error_ = false;
  word_a_ = LoadWord();
  word_b_ = LoadWord();
  if (remove_emulation_) EmulationCheck();
}

uint32_t BitstreamReader::LoadWord() {
  uint32_t w = 0;
  if (end_ - next_ >= 4) {
    w = (uint32_t(next_[0]) << 24) | (uint32_t(next_[1]) << 16) | (uint32_t(next_[2]) << 8) | next_[3];
    next_ += 4;
    return w;
  }
  for (int i = 0; i < 4; ++i) w = (w << 8) | NextByte();
  return w;
}

void BitstreamReader::SkipBits(int n) {
  if (n <= 0) return;
  if (n > 32) {
    SkipLong(n);
    return;
  }
  bits_left_ -= n;
  if (bits_left_ < 0) {
    bits_left_ = 0;
    error_ = true;
  }
  if (error_) return;
  bit_position_ += n;
  // bit_position_ stays within 0 to 31: from 30, skipping 5 gives 3 in the next word.
  if (bit_position_ < 32) return;
  bit_position_ -= 32;
  word_a_ = word_b_;
  word_b_ = LoadWord();
  if (remove_emulation_) EmulationCheck();
}

// Takes out a 03 byte that follows two zeros and pulls in the next byte to refill the word. The
// zeros may sit at the end of word_a_: with 00 00 there, word_b_ 03 01 02 04 becomes 01 02 04 and
// a new byte.
void BitstreamReader::EmulationCheck() {
  const uint32_t b = word_b_;
  const uint8_t b0 = b >> 24, b1 = (b >> 16) & 0xFF, b2 = (b >> 8) & 0xFF, b3 = b & 0xFF;
  const uint8_t a2 = (word_a_ >> 8) & 0xFF, a3 = word_a_ & 0xFF;
  if (b1 == 0 && b2 == 0 && b3 == 3) {
    word_b_ = (b & 0xFFFFFF00u) | NextByte();
  } else if (b0 == 0 && b1 == 0 && b2 == 3) {
    word_b_ = (uint32_t(b0) << 24) | (uint32_t(b1) << 16) | (uint32_t(b3) << 8) | NextByte();
  } else if (b0 == 0 && b1 == 3 && a3 == 0) {
    word_b_ = (uint32_t(b0) << 24) | (uint32_t(b2) << 16) | (uint32_t(b3) << 8) | NextByte();
  } else if (b0 == 3 && a2 == 0 && a3 == 0) {
    word_b_ = (uint32_t(b1) << 24) | (uint32_t(b2) << 16) | (uint32_t(b3) << 8) | NextByte();
  }
}

// Exp-Golomb code: z zeros, a one, then z more bits. 00101 has z 2 and rest 1, giving 1 + 3 = 4.
// More than 31 zeros sets error_ and gives 0.
uint32_t BitstreamReader::GetUE() {
  int z = 0;
  while (GetBit() == 0) {
    if (++z > 31) {
      error_ = true;
      return 0;
    }
  }
  if (error_) return 0;
  if (z == 0) return 0;
  return GetBits(z) + ((1u << z) - 1u);
}

// Odd codes are positive, even ones zero or negative: 1, 2, 3, 4 become 1, -1, 2, -2.
int32_t BitstreamReader::GetSE() {
  uint32_t k = GetUE();
  if (k & 1) return static_cast<int32_t>((k + 1) / 2);
  return -static_cast<int32_t>(k / 2);
}

int BitstreamWriter::PutByte(uint8_t v) {
  if (length_ + 1 > capacity_) {
    overflow_ = true;
    return 0;
  }
  buffer_[length_++] = v;
  bit_position_ = 0;
  return 0;
}

int BitstreamWriter::PutBytes(const uint8_t* data, int32_t n) {
  if (n < 0 || length_ + n > capacity_) {
    overflow_ = true;
    return 0;
  }
  if (n) memcpy(buffer_ + length_, data, static_cast<size_t>(n));
  length_ += n;
  bit_position_ = 0;
  return 0;
}

int BitstreamWriter::PutWord(uint16_t v) {
  if (length_ + 2 > capacity_) {
    overflow_ = true;
    return 0;
  }
  buffer_[length_] = static_cast<uint8_t>(v >> 8);
  buffer_[length_ + 1] = static_cast<uint8_t>(v);
  length_ += 2;
  bit_position_ = 0;
  return 0;
}

// Writes the highest of the n bits first and clears as well as sets, so the buffer needs no
// zeroing. On overflow the bits already written stay.
int BitstreamWriter::PutBits(uint64_t value, int n) {
  if (n > 64) n = 64;
  for (int i = n - 1; i >= 0; --i) {
    if (length_ >= capacity_) {
      overflow_ = true;
      return 0;
    }
    const uint8_t mask = static_cast<uint8_t>(0x80 >> bit_position_);
    if ((value >> i) & 1)
      buffer_[length_] |= mask;
    else
      buffer_[length_] &= static_cast<uint8_t>(~mask);
    if (++bit_position_ > 7) {
      ++length_;
      bit_position_ = 0;
    }
  }
  return 0;
}

int BitstreamWriter::SkipBytes(uint8_t n) {
  if (length_ + n > capacity_) {
    overflow_ = true;
    return 0;
  }
  length_ += n;
  return 0;
}

int BitstreamWriter::SkipBits(uint8_t n) {
  const int32_t total = bit_position_ + n;
  // A partly used last byte must fit too. From bit 6, skipping 5 makes 11: one byte on, at bit 3.
  if (length_ + total / 8 > capacity_ || (length_ + total / 8 == capacity_ && total % 8)) {
    overflow_ = true;
    return 0;
  }
  length_ += total / 8;
  bit_position_ = total % 8;
  return 0;
}

}  // namespace SPL

void MMU::SetData(const uint8_t* data, int32_t size) { owner_->SetData(data, size); }

void EMMU::CopyToExternal(MMU& target) { target.SetData(owner_->GetData(), owner_->GetSize()); }
void EMMU::CopyToInternal(MMU& target) { target.SetData(owner_->GetData(), owner_->GetSize()); }
void LMMU::CopyToInternal(MMU& target) { target.SetData(owner_->GetData(), owner_->GetSize()); }
// The owning buffer frees its copy itself; by now its SetData is no longer reachable virtually.
LMMU::~LMMU() = default;

bool MemBuf::IsInternal() const { return mmu_ && dynamic_cast<const IntMemBuf*>(this) != nullptr; }

IntMemBuf::~IntMemBuf() { delete[] owned_; }

// The new copy is made before the old block goes, so d may point into the old one. A null d gives
// an unfilled block, and a failed allocation leaves the object empty.
void IntMemBuf::SetData(const uint8_t* d, int32_t n) {
  if (d && d == owned_ && n == size_) return;
  uint8_t* fresh = nullptr;
  if (n > 0) {
    fresh = new (std::nothrow) uint8_t[static_cast<size_t>(n)];
    if (fresh && d) memcpy(fresh, d, static_cast<size_t>(n));
    if (!fresh) n = 0;
  }
  delete[] owned_;
  owned_ = fresh;
  data_ = fresh;
  size_ = n > 0 ? n : 0;
}

MemBuf* CreateMemBuf(const uint8_t* data, int32_t size, bool copy) {
  if (copy) return new (std::nothrow) IntMemBuf(data, size);
  return new (std::nothrow) ExtMemBuf(data, size);
}
