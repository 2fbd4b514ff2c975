/*
 * Moves bytes, big-endian numbers and single bits between the muxer and a COM stream, an async
 * reader or a block of memory. The wrapper around IStream counts what it writes, and the base
 * stream works on one target at a time, chosen by an Open method or Create. Typed reads and writes
 * funnel through the byte routines, while bit access goes most significant bit first and keeps its
 * own position within the byte. Reading and writing have separate positions, and closing resets
 * them all.
 */
#include "mp4mux_internal.h"

#include <win32/module.h>
#include <win32/registry.h>
#include <win32/file.h>
#include <win32/strings.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>

namespace veltrane {
namespace mp4muxer {

// ---------------------------------------------------------------------------------------------
// Byte streams

namespace streams {

CMP4IStream::CMP4IStream(IStream* stream) : stream_(ComPtr<IStream>::Attach(stream)) {}

// Bytes are counted even if the call then fails, since they may have reached the stream, but not
// while patch_ is set. A short write that reports success is turned into E_FAIL, so success means
// that the whole block was taken.
HRESULT CMP4IStream::Write(const void* data, ULONG size, ULONG* written) {
  ULONG done = 0;
  HRESULT hr = stream_->Write(data, size, &done);
  if (written) *written = done;
  if (!patch_) count_ += done;
  if (FAILED(hr)) return hr;
  return done < size ? E_FAIL : hr;
}

// Before anything is counted the answer is 0 without asking the stream. Later the stream's own
// size wins, with the count as fallback if Stat fails. STATFLAG_NONAME spares a name string that
// would have to be freed.
ULONGLONG CMP4IStream::GetSize() {
  STATSTG st{};
  if (count_ != 0 && SUCCEEDED(stream_->Stat(&st, STATFLAG_NONAME))) return st.cbSize.QuadPart;
  return count_;
}

HRESULT CMP4IStream::Seek(ULONGLONG offset) {
  LARGE_INTEGER li;
  li.QuadPart = static_cast<LONGLONG>(offset);
  return stream_->Seek(li, STREAM_SEEK_SET, nullptr);
}

CMP4BaseStream::~CMP4BaseStream() { Close(); }

// Bits still waiting in staging_ are dropped, not written, so call AlignWrite first if a byte is
// incomplete.
void CMP4BaseStream::Close() {
  delete[] buffer_;
  buffer_ = nullptr;
  reader_.reset();
  sink_ = nullptr;
  size_ = cursor_ = remaining_ = 0;
  read_pos_ = bit_pos_ = bits_written_ = bytes_written_ = 0;
  staging_ = 0;
}

// Close sets the bit and byte counters to 0, so alignment is counted from the moment of opening,
// not from the position in the underlying stream.
HRESULT CMP4BaseStream::OpenSink(CMP4IStream* stream) {
  if (!stream) return E_FAIL;
  Close();
  sink_ = stream;
  return S_OK;
}

HRESULT CMP4BaseStream::OpenReader(IAsyncReader* reader) {
  if (!reader) return E_FAIL;
  LONGLONG total = 0, available = 0;
  // Only a source that has all of itself at hand; the counts are 32-bit.
  if (FAILED(reader->Length(&total, &available)) || total != available || total < 0 || total > 0xFFFFFFFFll)
    return E_FAIL;
  // Reached only once the new source is accepted, so a rejected reader leaves the current one
  // open.
  Close();
  reader_ = reader;
  size_ = remaining_ = static_cast<ULONG>(total);
  return S_OK;
}

HRESULT CMP4BaseStream::OpenMemory(const BYTE* data, ULONG size) {
  if (!data) return E_FAIL;
  // At least one byte is allocated because a non-null buffer_ is what marks memory as the source,
  // even for empty data. Copying before Close also allows data to point into the present buffer.
  BYTE* b = new (std::nothrow) BYTE[size ? size : 1];
  if (!b) return E_FAIL;
  std::memcpy(b, data, size);
  Close();
  buffer_ = b;
  size_ = remaining_ = size;
  return S_OK;
}

// Loads the whole file into memory and closes the handle before returning. Files above 0xFFFFFFFF
// bytes are refused because sizes are 32-bit, and on failure the stream keeps what it had open.
HRESULT CMP4BaseStream::OpenFile(LPCWSTR name) {
  if (!name) return E_FAIL;
  HANDLE f = CreateFileW(name, GENERIC_READ, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (f == INVALID_HANDLE_VALUE) return E_FAIL;
  LARGE_INTEGER length{};
  HRESULT hr = E_FAIL;
  if (GetFileSizeEx(f, &length) && length.QuadPart >= 0 && length.QuadPart <= 0xFFFFFFFFll) {
    const ULONG n = static_cast<ULONG>(length.QuadPart);
    BYTE* b = new (std::nothrow) BYTE[n ? n : 1];
    DWORD got = 0;
    if (b && (n == 0 || (ReadFile(f, b, n, &got, nullptr) && got == n))) {
      Close();
      buffer_ = b;
      size_ = remaining_ = n;
      hr = S_OK;
    } else {
      delete[] b;
    }
  }
  CloseHandle(f);
  return hr;
}

// Makes a zero-filled target of fixed size. remaining_ stays 0 and writes don't raise it, so reads
// from the read position fail here, whereas ReadBytes with a non-zero position can fetch what was
// written.
HRESULT CMP4BaseStream::Create(ULONG size) {
  BYTE* b = new (std::nothrow) BYTE[size ? size : 1]();
  if (!b) return E_FAIL;
  Close();
  buffer_ = b;
  size_ = size;
  return S_OK;
}

HRESULT CMP4BaseStream::ByteAt(ULONGLONG position, BYTE* b) {
  if (position >= size_) return E_FAIL;
  if (buffer_) {
    *b = buffer_[position];
    return S_OK;
  }
  // SyncRead reports a read cut short by the end with S_FALSE, which SUCCEEDED would accept, hence
  // the comparison with S_OK.
  if (reader_) return reader_->SyncRead(static_cast<LONGLONG>(position), 1, b) == S_OK ? S_OK : E_FAIL;
  return E_FAIL;
}

// Position 0 means "continue at the read position"; another value reads there without moving it.
// With read_pos_ at 8, four bytes at position 0 are bytes 8 to 11 and move it to 12, while
// position 16 gives bytes 16 to 19 and leaves it at 8. bit_pos_ is not consulted, so finish a
// partly read byte first.
HRESULT CMP4BaseStream::ReadBytes(BYTE* data, ULONG size, ULONG position) {
  if (!buffer_ && !reader_) return E_FAIL;
  const ULONGLONG at = position == 0 ? read_pos_ : position;
  // Nothing past the end: the read position's bytes are counted by remaining_.
  if (position == 0 ? remaining_ < size : at + size > size_) return E_FAIL;
  if (size) {
    if (!data) return E_FAIL;
    if (buffer_)
      std::memcpy(data, buffer_ + at, size);
    else if (reader_->SyncRead(static_cast<LONGLONG>(at), static_cast<LONG>(size), data) != S_OK)
      return E_FAIL;
  }
  if (position == 0) {
    read_pos_ += size;
    remaining_ -= size;
  }
  return S_OK;
}

// The byte 0xA0 gives 1, 0, 1 and then zeros. A partly read byte still counts in remaining_ until
// its eighth bit is taken.
HRESULT CMP4BaseStream::ReadBit(BYTE* bit) {
  if (remaining_ == 0 || !bit) return E_FAIL;
  BYTE b;
  if (FAILED(ByteAt(read_pos_, &b))) return E_FAIL;
  *bit = (b >> (7 - bit_pos_)) & 1;
  if (++bit_pos_ == 8) {
    bit_pos_ = 0;
    ++read_pos_;
    --remaining_;
  }
  return S_OK;
}

// The first byte is the most significant: 01 02 gives 0x0102, or 258. bytes must not exceed 8, the
// size of the local array, and *v is untouched on failure.
HRESULT CMP4BaseStream::ReadBig(int bytes, ULONGLONG* v) {
  BYTE b[8];
  HRESULT hr = ReadBytes(b, static_cast<ULONG>(bytes), 0);
  if (FAILED(hr)) return hr;
  ULONGLONG x = 0;
  for (int i = 0; i < bytes; ++i) x = (x << 8) | b[i];
  *v = x;
  return S_OK;
}

HRESULT CMP4BaseStream::ReadU8(BYTE* v) { return ReadBytes(v, 1, 0); }

// Unsigned 8.8 fixed point: 0x0180 is 1 + 128 / 256 = 1.5.
HRESULT CMP4BaseStream::ReadFixed8(double* v) {
  ULONGLONG x;
  HRESULT hr = ReadBig(2, &x);
  if (SUCCEEDED(hr)) *v = static_cast<double>(x >> 8) + static_cast<double>(x & 0xFF) / 256.0;
  return hr;
}

HRESULT CMP4BaseStream::ReadU16(WORD* v) {
  ULONGLONG x;
  HRESULT hr = ReadBig(2, &x);
  if (SUCCEEDED(hr)) *v = static_cast<WORD>(x);
  return hr;
}

HRESULT CMP4BaseStream::ReadU24(DWORD* v) {
  ULONGLONG x;
  HRESULT hr = ReadBig(3, &x);
  if (SUCCEEDED(hr)) *v = static_cast<DWORD>(x);
  return hr;
}

HRESULT CMP4BaseStream::ReadFixed16(double* v) {
  ULONGLONG x;
  HRESULT hr = ReadBig(4, &x);
  if (SUCCEEDED(hr)) *v = static_cast<double>(x >> 16) + static_cast<double>(x & 0xFFFF) / 65536.0;
  return hr;
}

HRESULT CMP4BaseStream::ReadU32(DWORD* v) {
  ULONGLONG x;
  HRESULT hr = ReadBig(4, &x);
  if (SUCCEEDED(hr)) *v = static_cast<DWORD>(x);
  return hr;
}

HRESULT CMP4BaseStream::ReadU64(ULONGLONG* v) { return ReadBig(8, v); }

HRESULT CMP4BaseStream::ReadBits(int count, DWORD* value) {
  if ((!buffer_ && !reader_) || count < 0 || count > 32 || !value) return E_FAIL;
  // Shortcut for bits that lie within the current byte. For 0xB4 with bit_pos_ 2 and count 3, the
  // shift is 8 - 2 - 3 = 3 and the mask 7, giving 6. Wider or crossing reads go bit by bit below,
  // and if those run out of data, the bits already read stay consumed.
  if (bit_pos_ + static_cast<ULONGLONG>(count) <= 8 && count < 32 && remaining_ > 0) {
    BYTE b;
    if (FAILED(ByteAt(read_pos_, &b))) return E_FAIL;
    *value = (b >> (8 - bit_pos_ - count)) & ((1u << count) - 1);
    bit_pos_ += static_cast<ULONGLONG>(count);
    if (bit_pos_ == 8) {
      bit_pos_ = 0;
      ++read_pos_;
      --remaining_;
    }
    return S_OK;
  }
  DWORD v = 0;
  for (int i = 0; i < count; ++i) {
    BYTE b;
    HRESULT hr = ReadBit(&b);
    if (FAILED(hr)) return hr;
    v = (v << 1) | b;
  }
  *value = v;
  return S_OK;
}

// Null data writes zeros, which go to a sink in pieces of the static block: 10000 bytes become
// 4096, 4096 and 1808. A memory target takes the whole block or nothing. Pending bits in staging_
// are not flushed, so start on a byte boundary or these bytes land ahead of them.
HRESULT CMP4BaseStream::WriteBytes(const BYTE* data, ULONG size) {
  if (sink_) {
    static const BYTE kZeros[4096] = {};
    for (ULONG done = 0; done < size;) {
      const ULONG n = data ? size - done : std::min<ULONG>(size - done, sizeof kZeros);
      HRESULT hr = sink_->Write(data ? data + done : kZeros, n, nullptr);
      if (FAILED(hr)) return hr;
      done += n;
    }
  } else {
    if (!buffer_ || cursor_ + static_cast<ULONGLONG>(size) > size_) return E_FAIL;
    if (data)
      std::memcpy(buffer_ + cursor_, data, size);
    else
      std::memset(buffer_ + cursor_, 0, size);
    cursor_ += size;
  }
  bytes_written_ += size;
  bits_written_ += static_cast<ULONGLONG>(size) * 8;
  return S_OK;
}

// Bits gather in staging_ and reach the target with every eighth one. The room in a memory target
// is checked before the bit is staged, so a full buffer refuses even the first bit of a new byte.
HRESULT CMP4BaseStream::WriteBit(int bit) {
  if (!sink_ && (!buffer_ || cursor_ >= size_)) return E_FAIL;
  staging_ = static_cast<BYTE>((staging_ << 1) | (bit & 1));
  if ((bits_written_ + 1) % 8 == 0) {
    if (sink_) {
      HRESULT hr = sink_->Write(&staging_, 1, nullptr);
      if (FAILED(hr)) return hr;
    } else {
      buffer_[cursor_++] = staging_;
    }
    staging_ = 0;
    ++bytes_written_;
  }
  ++bits_written_;
  return S_OK;
}

// Counterpart of ReadBig: three bytes of 0x010203 use shifts 16, 8 and 0 and come out as 01 02 03.
// Higher bytes of v are dropped.
HRESULT CMP4BaseStream::WriteBig(int bytes, ULONGLONG v) {
  BYTE b[8];
  for (int i = 0; i < bytes; ++i) b[i] = static_cast<BYTE>(v >> (8 * (bytes - 1 - i)));
  return WriteBytes(b, static_cast<ULONG>(bytes));
}

HRESULT CMP4BaseStream::WriteU8(BYTE v) { return WriteBytes(&v, 1); }

// The fraction is cut off, not rounded: 1.1 gives 0.1 * 256 = 25.6, stored as 25, so 0x0119.
HRESULT CMP4BaseStream::WriteFixed8(double value) {
  const double whole = std::trunc(value);
  const BYTE hi = static_cast<BYTE>(static_cast<int64_t>(whole));
  const BYTE lo = static_cast<BYTE>(static_cast<int64_t>((value - whole) * 256.0));
  return WriteBig(2, (ULONGLONG(hi) << 8) | lo);
}

HRESULT CMP4BaseStream::WriteU16(WORD v) { return WriteBig(2, v); }

HRESULT CMP4BaseStream::WriteU24(DWORD v) { return WriteBig(3, v & 0xFFFFFF); }

// The same truncation with 16 bits each: 1.1 becomes 0x00011999.
HRESULT CMP4BaseStream::WriteFixed16(double value) {
  const double whole = std::trunc(value);
  const WORD hi = static_cast<WORD>(static_cast<int64_t>(whole));
  const WORD lo = static_cast<WORD>(static_cast<int64_t>((value - whole) * 65536.0));
  return WriteBig(4, (ULONGLONG(hi) << 16) | lo);
}

HRESULT CMP4BaseStream::WriteU32(DWORD v) { return WriteBig(4, v); }

// The low half comes first in the arguments but last in the output: low 2 and high 1 write
// 0x0000000100000002.
HRESULT CMP4BaseStream::WriteU64(DWORD low, DWORD high) { return WriteBig(8, (ULONGLONG(high) << 32) | low); }

// Sends the low count bits of value, highest first, from whatever bit position the stream is at: 5
// in 3 bits is 1, 0, 1.
HRESULT CMP4BaseStream::WriteBits(int count, DWORD value) {
  if (count < 0 || count > 32) return E_FAIL;
  HRESULT hr = S_OK;
  for (int i = count - 1; i >= 0 && SUCCEEDED(hr); --i) hr = WriteBit(static_cast<int>((value >> i) & 1));
  return hr;
}

// Pads with zero bits up to the next byte, which pushes the staged bits out: 1, 0, 1 ends as 0xA0.
// Does nothing when already aligned.
HRESULT CMP4BaseStream::AlignWrite() {
  HRESULT hr = S_OK;
  while (bits_written_ % 8 != 0 && SUCCEEDED(hr)) hr = WriteBit(0);
  return hr;
}

}  // namespace streams

}  // namespace mp4muxer
}  // namespace veltrane
