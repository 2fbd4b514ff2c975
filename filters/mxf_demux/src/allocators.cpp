/*
 * Buffers are cut from one block and handed out in strict rotation, so successive reads lie end to
 * end and can be parsed as one run of bytes. A filled buffer joins that window through AddSample,
 * which takes a reference on it. Consume moves the front on and gives back the buffers left
 * behind, which lets GetBuffer reach them again; when the remaining bytes touch the block end,
 * Wrap moves them to the front buffers. The second allocator makes samples that point into the
 * block and hold the buffer under their first byte. Rotation, free flags and window share m_Lock.
 */
#include "allocators.h"

#include <sys/mman.h>

#include <cstring>
#include <new>

namespace veltrane {
namespace mxfsplitter {

namespace {
constexpr size_t kBlockAlign = 2u << 20;  // a large page
}  // namespace

// ---------------------------------------------------------------------------------------------
// CSequentialAllocator

CSequentialAllocator::CSequentialAllocator(LPUNKNOWN pUnk, HRESULT* phr)
    : CMemAllocator("CSequential Allocator", pUnk, phr) {}

CSequentialAllocator::~CSequentialAllocator() { ReallyFreeBlock(); }

LONG CSequentialAllocator::Stride() const {
  LONG stride = m_lSize + m_lPrefix;
  if (m_lAlignment > 1 && stride % m_lAlignment) stride += m_lAlignment - stride % m_lAlignment;
  return stride;
}

// An address exactly at the block end yields m_lCount, not -1, because Consume needs that value
// when the window has used up the last buffer. Callers that index an array must therefore also
// test against m_lCount.
LONG CSequentialAllocator::BufferIndex(const BYTE* p) const {
  if (!block_ || p < block_) return -1;
  const LONG stride = Stride();
  const size_t off = static_cast<size_t>(p - block_);
  if (off > static_cast<size_t>(stride) * static_cast<size_t>(m_lCount)) return -1;
  return static_cast<LONG>(off / static_cast<size_t>(stride));
}

STDMETHODIMP CSequentialAllocator::SetProperties(ALLOCATOR_PROPERTIES* pRequest,
                                                 ALLOCATOR_PROPERTIES* pActual) {
  if (!pActual || !pRequest) return E_POINTER;
  const LONG align = pRequest->cbAlign;
  // The alignment must divide the allocation granularity (64 KiB).
  if (align <= 0 || (align & (align - 1)) != 0 || align > 65536) return VFW_E_BADALIGN;
  CAutoLock l(&m_Lock);
  if (m_bCommitted) return VFW_E_ALREADY_COMMITTED;
  for (bool f : free_)
    if (!f) return VFW_E_BUFFERS_OUTSTANDING;
  ALLOCATOR_PROPERTIES actual = *pRequest;
  // Prefix and data are rounded up together and the gain goes to the data. With cbBuffer 1000,
  // cbPrefix 16 and cbAlign 512, 1016 becomes 1024 and cbBuffer is reported as 1008, so Stride()
  // needs no further padding.
  LONG size = pRequest->cbBuffer + pRequest->cbPrefix;
  if (size % align) size += align - size % align;
  actual.cbBuffer = size - pRequest->cbPrefix;
  m_lSize = actual.cbBuffer;
  m_lCount = actual.cBuffers;
  m_lAlignment = actual.cbAlign;
  m_lPrefix = actual.cbPrefix;
  m_bChanged = TRUE;
  *pActual = actual;
  return S_OK;
}

HRESULT CSequentialAllocator::Alloc() {
  CAutoLock l(&m_Lock);
  if (m_lCount < 1 || m_lSize < 1 || m_lAlignment < 1) return VFW_E_SIZENOTSET;
  // With unchanged properties the old block serves again, and next_, read_ and window_ go on from
  // where they stood.
  if (!m_bChanged && block_) return S_FALSE;
  ReallyFreeBlock();
  const LONG stride = Stride();
  const size_t total = static_cast<size_t>(stride) * static_cast<size_t>(m_lCount);
  block_ = static_cast<BYTE*>(::operator new(total, std::align_val_t(kBlockAlign), std::nothrow));
  if (!block_) return E_OUTOFMEMORY;
  // Every read is copied into this block: large pages spare the copies most of their page walks.
  madvise(block_, total, MADV_HUGEPAGE);
  // All slots are null before the first sample is made, so ReallyFreeBlock can clean up after a
  // failure halfway through the loop.
  samples_.assign(static_cast<size_t>(m_lCount), nullptr);
  free_.assign(static_cast<size_t>(m_lCount), true);
  window_refs_.assign(static_cast<size_t>(m_lCount), 0);
  for (LONG i = 0; i < m_lCount; ++i) {
    HRESULT hr = S_OK;
    auto* s = new (std::nothrow) CMediaSample("CSequential sample", this, &hr,
                                              block_ + static_cast<size_t>(i) * stride + m_lPrefix, m_lSize);
    if (!s) {
      ReallyFreeBlock();
      return E_OUTOFMEMORY;
    }
    samples_[static_cast<size_t>(i)] = s;
  }
  m_lAllocated = m_lCount;
  m_bChanged = FALSE;
  next_ = 0;
  read_ = block_;
  window_ = 0;
  return S_OK;
}

void CSequentialAllocator::ReallyFreeBlock() {
  for (CMediaSample* s : samples_) delete s;
  samples_.clear();
  free_.clear();
  window_refs_.clear();
  // The alignment must be the one given to operator new in Alloc.
  if (block_) ::operator delete(block_, std::align_val_t(kBlockAlign));
  block_ = nullptr;
  read_ = nullptr;
  window_ = 0;
  m_lAllocated = 0;
}

void CSequentialAllocator::Free() {
  // The block stays for the next commit unless the properties change; released with the allocator.
}

STDMETHODIMP CSequentialAllocator::Decommit() {
  CAutoLock l(&m_Lock);
  if (!m_bCommitted) return S_OK;
  m_bCommitted = FALSE;
  NotifySample();  // waiting GetBuffer calls fail now
  return S_OK;
}

STDMETHODIMP CSequentialAllocator::GetBuffer(IMediaSample** ppBuffer, REFERENCE_TIME*, REFERENCE_TIME*,
                                             DWORD dwFlags) {
  if (!ppBuffer) return E_POINTER;
  *ppBuffer = nullptr;
  for (;;) {
    {
      CAutoLock l(&m_Lock);
      if (!m_bCommitted || !block_) return VFW_E_NOT_COMMITTED;
      // Only buffer next_ will do, even when others are free: skipping it would break the address
      // order that the window and the wrapped samples depend on.
      const size_t i = static_cast<size_t>(next_);
      if (free_[i]) {
        free_[i] = false;
        CMediaSample* s = samples_[i];
        s->m_cRef = 1;
        next_ = (next_ + 1) % m_lCount;
        *ppBuffer = s;
        AddRef();  // one reference per outstanding buffer
        return S_OK;
      }
      if (dwFlags & AM_GBF_NOWAIT) return VFW_E_TIMEOUT;
      // Counted under the lock, so a NotifySample that runs before the wait below still releases
      // the semaphore for this thread. After waking, the loop checks everything again, since the
      // buffer may be gone or the allocator decommitted.
      ++m_lWaiting;
    }
    WaitForSingleObject(m_hSem, INFINITE);
  }
}

STDMETHODIMP CSequentialAllocator::ReleaseBuffer(IMediaSample* pBuffer) {
  if (!pBuffer) return E_POINTER;
  ComPtr<IMemAllocatorNotifyCallbackTemp> notify;
  {
    CAutoLock l(&m_Lock);
    BYTE* p = nullptr;
    // A sample without a pointer is not one of ours: no buffer is freed.
    if (FAILED(pBuffer->GetPointer(&p))) p = nullptr;
    const LONG i = BufferIndex(p);
    if (i >= 0 && i < m_lCount) free_[static_cast<size_t>(i)] = true;
    NotifySample();
    notify = m_pNotify;
  }
  if (notify) notify->NotifyRelease();
  notify.reset();  // before our own reference, which may be the last
  // Pairs with the AddRef in GetBuffer. It comes last because it can destroy this object, so no
  // member may be touched afterwards.
  Release();
  return S_OK;
}

STDMETHODIMP CSequentialAllocator::GetFreeCount(LONG* plBuffersFree) {
  if (!plBuffersFree) return E_POINTER;
  CAutoLock l(&m_Lock);
  LONG n = 0;
  for (bool f : free_) n += f ? 1 : 0;
  *plBuffersFree = n;
  return S_OK;
}

void CSequentialAllocator::AddSample(IMediaSample* sample) {
  if (!sample) return;
  const LONG n = sample->GetActualDataLength();
  if (n <= 0) return;
  BYTE* p = nullptr;
  if (FAILED(sample->GetPointer(&p))) return;
  {
    CAutoLock l(&m_Lock);
    const LONG i = BufferIndex(p);
    if (i < 0 || i >= m_lCount) return;
    if (window_ == 0) read_ = p;
    // With read_ at offset 0 and 131072 bytes in the window, the next sample must start at offset
    // 131072. A read that did not fill its buffer makes the following one fail this test.
    if (p != read_ + window_) {
      // Not contiguous with the window (a read was dropped): the window starts again here.
      for (LONG b = 0; b < m_lCount; ++b)
        while (window_refs_[static_cast<size_t>(b)] > 0) {
          --window_refs_[static_cast<size_t>(b)];
          samples_[static_cast<size_t>(b)]->Release();
        }
      read_ = p;
      window_ = 0;
    }
    sample->AddRef();
    ++window_refs_[static_cast<size_t>(i)];
    window_ += n;
  }
}

BYTE* CSequentialAllocator::ReadPointer() {
  CAutoLock l(&m_Lock);
  return read_;
}

LONG CSequentialAllocator::WindowBytes() {
  CAutoLock l(&m_Lock);
  return window_;
}

LONG CSequentialAllocator::WindowEnd() {
  CAutoLock l(&m_Lock);
  return block_ && read_ ? static_cast<LONG>(read_ + window_ - block_) : 0;
}

CMediaSample* CSequentialAllocator::SampleAt(const BYTE* p) {
  CAutoLock l(&m_Lock);
  const LONG i = BufferIndex(p);
  if (i < 0 || i >= m_lCount) return nullptr;
  return samples_[static_cast<size_t>(i)];
}

HRESULT CSequentialAllocator::Consume(LONG n) {
  bool wrap = false;
  {
    CAutoLock l(&m_Lock);
    if (!block_) return S_OK;
    if (n < 0) n = 0;
    if (n > window_) n = window_;
    const LONG stride = Stride();
    const LONG first = BufferIndex(read_);
    window_ -= n;
    read_ += n;
    LONG end = BufferIndex(read_);
    // The window ran empty inside a buffer, so its last read was short. The next read starts at
    // the following buffer, so read_ moves there and raising end lets the loop release the partly
    // filled one.
    if (window_ == 0 && end < m_lCount && read_ != block_ + static_cast<size_t>(end) * stride) {
      ++end;
      read_ = block_ + static_cast<size_t>(end) * stride;
    }
    for (LONG b = first; b >= 0 && b < end && b < m_lCount; ++b) {
      if (window_refs_[static_cast<size_t>(b)] > 0) {
        --window_refs_[static_cast<size_t>(b)];
        samples_[static_cast<size_t>(b)]->Release();
      }
    }
    wrap = read_ + window_ == block_ + static_cast<size_t>(m_lCount) * stride;
    if (wrap && window_ == 0) {
      read_ = block_;
      wrap = false;
    }
  }
  // Called without the lock, because Wrap may wait in GetBuffer and the thread returning a buffer
  // needs the lock to do so.
  return wrap ? Wrap() : S_OK;
}

// The window reaches the block end: its bytes move to the start of the block, where the next read
// continues them.
HRESULT CSequentialAllocator::Wrap() {
  LONG r = 0, k = 0, first = 0;
  BYTE* from = nullptr;
  {
    CAutoLock l(&m_Lock);
    r = window_;
    from = read_;
    // Rounded up to whole buffers: with 65536-byte buffers, 100000 bytes need k = 2. They are
    // placed to end at offset 131072, so read_ becomes 31072 and the read into buffer 2 continues
    // them without a gap.
    k = (r + m_lSize - 1) / m_lSize;
    first = BufferIndex(read_);
    // The buffers at the start must lie wholly before the window's own.
    if (k > first) return E_FAIL;
  }
  std::vector<ComPtr<IMediaSample>> taken;
  for (LONG i = 0; i < k; ++i) {
    ComPtr<IMediaSample> s;
    // These must turn out to be buffers 0 to k - 1, which holds as long as nothing past the
    // window's last buffer has been handed out yet.
    HRESULT hr = GetBuffer(s.put(), nullptr, nullptr, 0);
    if (FAILED(hr)) return hr;
    taken.push_back(std::move(s));
  }
  CAutoLock l(&m_Lock);
  const LONG stride = Stride();
  // With a prefix the buffers are not back to back; the copies then keep to the buffers' bytes.
  BYTE* dest_end = block_ + static_cast<size_t>(k - 1) * stride + m_lPrefix + m_lSize;
  if (m_lPrefix == 0 && stride == m_lSize) {
    std::memmove(dest_end - r, from, static_cast<size_t>(r));
  } else {
    return E_FAIL;
  }
  for (LONG b = first; b < m_lCount; ++b) {
    while (window_refs_[static_cast<size_t>(b)] > 0) {
      --window_refs_[static_cast<size_t>(b)];
      samples_[static_cast<size_t>(b)]->Release();
    }
  }
  // The taken buffers' references become the window's.
  for (LONG i = 0; i < k; ++i) ++window_refs_[static_cast<size_t>(i)];
  for (ComPtr<IMediaSample>& t : taken) static_cast<void>(t.detach());
  read_ = dest_end - r;
  window_ = r;
  return S_OK;
}

void CSequentialAllocator::Flush() {
  LONG all = 0;
  {
    CAutoLock l(&m_Lock);
    all = window_;
  }
  // With everything consumed the window is empty, so Consume at most resets read_ to the block
  // start and has no bytes to move.
  Consume(all);
}

// ---------------------------------------------------------------------------------------------
// CSubAllocator

CSubAllocator::CSubAllocator(CSequentialAllocator* input, HRESULT* phr)
    : CBaseAllocator(nullptr, nullptr, phr), input_(input) {}

CSubAllocator::~CSubAllocator() = default;

IMediaSample* CSubAllocator::WrapSample(BYTE* p, LONG length) {
  CMediaSample* holder = input_ ? input_->SampleAt(p) : nullptr;
  if (!holder || length < 0) return nullptr;
  HRESULT hr = S_OK;
  auto* s = new (std::nothrow) CMediaSample("window sample", this, &hr, p, length);
  if (!s) return nullptr;
  // Only the buffer under the first byte is held. That covers a unit reaching into later buffers
  // too, since GetBuffer stops at the held one before it can hand those out again.
  holder->AddRef();
  s->m_cRef = 1;
  AddRef();
  return s;
}

STDMETHODIMP CSubAllocator::ReleaseBuffer(IMediaSample* pBuffer) {
  if (!pBuffer) return E_POINTER;
  BYTE* p = nullptr;
  if (FAILED(pBuffer->GetPointer(&p))) p = nullptr;
  // The holder is looked up again from the sample's pointer, so that pointer must still lie in the
  // buffer it had in WrapSample.
  if (CMediaSample* holder = input_ ? input_->SampleAt(p) : nullptr) holder->Release();
  delete static_cast<CMediaSample*>(pBuffer);
  Release();
  return S_OK;
}

}  // namespace mxfsplitter
}  // namespace veltrane
