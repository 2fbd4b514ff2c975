/*
 * Provides an IStream over a global memory block. Each MemoryStream has its own position, while
 * the block, its name and the mutex sit in a Shared record that clones hold jointly; a write
 * through one stream is therefore seen by the others. Creation goes through create, which either
 * adopts the caller's handle or allocates an empty block. The mutex guards the block's contents
 * and size as well as the positions, and is not recursive, so no method may call another locking
 * method while holding it.
 */
#include "com/stream.h"

#include "com/refcount.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>

#ifndef STG_E_INVALIDFLAG
#define STG_E_INVALIDFLAG HR(0x800300FF)
#endif

namespace {

// Sizes and positions stop here. As pos_ never exceeds it, adding a 32-bit count to pos_ cannot
// overflow 64 bits.
constexpr ULONGLONG kMaxSize = 0xFFFFFFFFull;

// The memory block and its name, shared by a stream and its clones.
struct Shared {
  std::mutex mu;
  HGLOBAL block = nullptr;
  bool delete_on_release = false;
  std::u16string name;
  // Runs when the last stream sharing the block is gone. Without the flag the block outlives the
  // streams and stays with whoever holds the handle.
  ~Shared() {
    if (delete_on_release) GlobalFree(block);
  }
};

class MemoryStream final : public com::RefCounted<IStream, IID_ISequentialStream, IID_IStream> {
 public:
  // The reference count starts at one, and that reference belongs to the caller who receives the
  // pointer.
  MemoryStream(std::shared_ptr<Shared> shared, ULONGLONG pos)
      : RefCounted(1), shared_(std::move(shared)), pos_(pos) {}

  HRESULT STDMETHODCALLTYPE Read(void* pv, ULONG cb, ULONG* pcbRead) override {
    if (pcbRead) *pcbRead = 0;
    if (!pv) return STG_E_INVALIDPOINTER;
    std::lock_guard<std::mutex> guard(shared_->mu);
    const SIZE_T size = GlobalSize(shared_->block);
    ULONG n = 0;
    // A position at or past the end reads zero bytes and still returns S_OK, so callers detect the
    // end from the count. With 10 bytes and position 8, a request for 5 returns 2.
    if (pos_ < size) {
      n = static_cast<ULONG>(std::min<ULONGLONG>(cb, size - pos_));
      const BYTE* data = static_cast<const BYTE*>(GlobalLock(shared_->block));
      std::memcpy(pv, data + pos_, n);
      GlobalUnlock(shared_->block);
      pos_ += n;
    }
    if (pcbRead) *pcbRead = n;
    return S_OK;
  }

  HRESULT STDMETHODCALLTYPE Write(const void* pv, ULONG cb, ULONG* pcbWritten) override {
    if (pcbWritten) *pcbWritten = 0;
    if (cb == 0) return S_OK;
    if (!pv) return STG_E_INVALIDPOINTER;
    std::lock_guard<std::mutex> guard(shared_->mu);
    const ULONGLONG end = pos_ + cb;
    if (end > kMaxSize) return STG_E_MEDIUMFULL;
    // The block only grows here; overwriting inside it keeps its size. Writing 2 bytes at position
    // 10 of a 4-byte block makes it 12 bytes, with bytes 4 to 9 zero.
    if (end > GlobalSize(shared_->block) &&
        !GlobalReAlloc(shared_->block, static_cast<SIZE_T>(end), GMEM_ZEROINIT))
      return STG_E_MEDIUMFULL;
    BYTE* data = static_cast<BYTE*>(GlobalLock(shared_->block));
    // Bytes between the old end and a position sought past it read as zero.
    std::memcpy(data + pos_, pv, cb);
    GlobalUnlock(shared_->block);
    pos_ = end;
    if (pcbWritten) *pcbWritten = cb;
    return S_OK;
  }

  HRESULT STDMETHODCALLTYPE Seek(LARGE_INTEGER dlibMove, DWORD dwOrigin,
                                 ULARGE_INTEGER* plibNewPosition) override {
    std::lock_guard<std::mutex> guard(shared_->mu);
    LONGLONG base;
    switch (dwOrigin) {
      case STREAM_SEEK_SET:
        base = 0;
        break;
      case STREAM_SEEK_CUR:
        base = static_cast<LONGLONG>(pos_);
        break;
      case STREAM_SEEK_END:
        base = static_cast<LONGLONG>(GlobalSize(shared_->block));
        break;
      default:
        return STG_E_INVALIDFUNCTION;
    }
    LONGLONG target;
    // The built-in catches signed overflow before the range test. A target past the end is
    // allowed, and the block is not enlarged until a write happens. On failure the position stays
    // as it was.
    if (__builtin_add_overflow(base, dlibMove.QuadPart, &target) || target < 0 ||
        static_cast<ULONGLONG>(target) > kMaxSize)
      return STG_E_INVALIDFUNCTION;
    pos_ = static_cast<ULONGLONG>(target);
    if (plibNewPosition) plibNewPosition->QuadPart = pos_;
    return S_OK;
  }

  // The position is left alone, here and in clones. After shrinking it may lie past the end, where
  // Read returns nothing and Write grows the block again.
  HRESULT STDMETHODCALLTYPE SetSize(ULARGE_INTEGER libNewSize) override {
    if (libNewSize.QuadPart > kMaxSize) return STG_E_INVALIDFUNCTION;
    std::lock_guard<std::mutex> guard(shared_->mu);
    if (!GlobalReAlloc(shared_->block, static_cast<SIZE_T>(libNewSize.QuadPart), GMEM_ZEROINIT))
      return STG_E_MEDIUMFULL;
    return S_OK;
  }

  HRESULT STDMETHODCALLTYPE CopyTo(IStream* pstm, ULARGE_INTEGER cb, ULARGE_INTEGER* pcbRead,
                                   ULARGE_INTEGER* pcbWritten) override {
    if (pcbRead) pcbRead->QuadPart = 0;
    if (pcbWritten) pcbWritten->QuadPart = 0;
    if (!pstm) return STG_E_INVALIDPOINTER;
    ULONGLONG left = cb.QuadPart, read_total = 0, written_total = 0;
    BYTE buf[16384];
    HRESULT hr = S_OK;
    // The mutex is not held across the loop: Read takes and drops it for each chunk before the
    // target's Write runs. The target may be a clone using the same mutex, and holding it here
    // would deadlock. A copy of 40000 bytes goes as 16384, 16384 and 7232.
    while (left > 0) {
      ULONG got = 0;
      hr = Read(buf, static_cast<ULONG>(std::min<ULONGLONG>(left, sizeof buf)), &got);
      if (FAILED(hr) || got == 0) break;
      read_total += got;
      left -= got;
      ULONG put = 0;
      hr = pstm->Write(buf, got, &put);
      written_total += put;
      if (FAILED(hr)) break;
      // A short write counts as a full target even if it reported success. The source position has
      // by then moved past the whole chunk, so the two totals differ.
      if (put < got) {
        hr = STG_E_MEDIUMFULL;
        break;
      }
    }
    if (pcbRead) pcbRead->QuadPart = read_total;
    if (pcbWritten) pcbWritten->QuadPart = written_total;
    return hr;
  }

  // Writes go straight to the memory block, so there is nothing to commit, and Revert undoes
  // nothing.
  HRESULT STDMETHODCALLTYPE Commit(DWORD) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE Revert() override { return S_OK; }
  HRESULT STDMETHODCALLTYPE LockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override {
    return STG_E_INVALIDFUNCTION;
  }
  HRESULT STDMETHODCALLTYPE UnlockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override {
    return STG_E_INVALIDFUNCTION;
  }

  HRESULT STDMETHODCALLTYPE Stat(STATSTG* pstatstg, DWORD grfStatFlag) override {
    if (!pstatstg) return STG_E_INVALIDPOINTER;
    if (grfStatFlag & ~static_cast<DWORD>(STATFLAG_NONAME | STATFLAG_NOOPEN)) return STG_E_INVALIDFLAG;
    // Clearing first leaves pwcsName null when no name is wanted or none exists.
    std::memset(pstatstg, 0, sizeof *pstatstg);
    std::lock_guard<std::mutex> guard(shared_->mu);
    pstatstg->type = STGTY_STREAM;
    pstatstg->cbSize.QuadPart = GlobalSize(shared_->block);
    pstatstg->grfMode = STGM_READWRITE;
    if (!(grfStatFlag & STATFLAG_NONAME) && !shared_->name.empty()) {
      // The extra character is the terminator. The caller owns the returned name and frees it with
      // CoTaskMemFree.
      const size_t bytes = (shared_->name.size() + 1) * sizeof(OLECHAR);
      auto* name = static_cast<LPOLESTR>(CoTaskMemAlloc(bytes));
      if (!name) return STG_E_INSUFFICIENTMEMORY;
      std::memcpy(name, shared_->name.c_str(), bytes);
      pstatstg->pwcsName = name;
    }
    return S_OK;
  }

  HRESULT STDMETHODCALLTYPE Clone(IStream** ppstm) override {
    if (!ppstm) return STG_E_INVALIDPOINTER;
    ULONGLONG pos;
    {
      // pos_ is guarded by the shared mutex, so it is read under the lock. The clone starts there
      // and moves independently from then on.
      std::lock_guard<std::mutex> guard(shared_->mu);
      pos = pos_;
    }
    *ppstm = new (std::nothrow) MemoryStream(shared_, pos);
    return *ppstm ? S_OK : E_OUTOFMEMORY;
  }

  // The handle is set in create before any stream exists and is not reassigned, so it is read
  // without the mutex.
  HGLOBAL block() const { return shared_->block; }

 private:
  ~MemoryStream() = default;
  std::shared_ptr<Shared> shared_;
  ULONGLONG pos_;
};

HRESULT create(HGLOBAL hGlobal, BOOL fDeleteOnRelease, LPCOLESTR name, LPSTREAM* ppstm) {
  if (!ppstm) return E_INVALIDARG;
  *ppstm = nullptr;
  auto shared = std::make_shared<Shared>();
  if (hGlobal) {
    // Locking serves only as a test of the handle; the matching unlock follows at once.
    if (!GlobalLock(hGlobal)) return E_INVALIDARG;  // not a global memory block
    GlobalUnlock(hGlobal);
    shared->block = hGlobal;
  } else {
    shared->block = GlobalAlloc(GMEM_MOVEABLE, 0);
    if (!shared->block) return E_OUTOFMEMORY;
  }
  // Set only once a block is in place, so the early error returns above never free the caller's
  // handle.
  shared->delete_on_release = fDeleteOnRelease != FALSE;
  if (name) shared->name = name;
  *ppstm = new (std::nothrow) MemoryStream(std::move(shared), 0);
  return *ppstm ? S_OK : E_OUTOFMEMORY;
}

}  // namespace

HRESULT CreateStreamOnHGlobal(HGLOBAL hGlobal, BOOL fDeleteOnRelease, LPSTREAM* ppstm) {
  return create(hGlobal, fDeleteOnRelease, nullptr, ppstm);
}

HRESULT GetHGlobalFromStream(LPSTREAM pstm, HGLOBAL* phglobal) {
  if (!phglobal) return E_INVALIDARG;
  *phglobal = nullptr;
  // The cast yields null for a null pointer and for any other IStream implementation, and both are
  // refused. The handle is only lent: the stream keeps using it.
  auto* ms = dynamic_cast<MemoryStream*>(pstm);
  if (!ms) return E_INVALIDARG;
  *phglobal = ms->block();
  return S_OK;
}

namespace com {

HRESULT create_memory_stream(LPCOLESTR name, IStream** ppstm) { return create(nullptr, TRUE, name, ppstm); }

}  // namespace com
