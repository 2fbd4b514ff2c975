// Output pins: one media type each, delivery in place (window samples) or by copy, through an
// output queue with its own thread.
#include <cstring>
#include <new>

#include "mxf_splitter.h"

namespace veltrane {
namespace mxfsplitter {

namespace {
constexpr size_t kMaxHeld = 32;
}  // namespace

CSplitterOutputPin::CSplitterOutputPin(CMXFSplitterFilter* filter, const std::u16string& name, HRESULT* phr)
    : CDynamicOutputPin("CSplitterOutputPin", filter, filter->FilterLock(), phr, name.c_str()),
      filter_(filter),
      name_(name) {}

CSplitterOutputPin::~CSplitterOutputPin() {
  queue_.reset();
  if (copy_alloc_) copy_alloc_->Decommit();
}

STDMETHODIMP CSplitterOutputPin::NonDelegatingQueryInterface(REFIID riid, void** ppv) {
  if (!ppv) return E_POINTER;
  if (riid == IID_IMediaSeeking || riid == IID_IMediaPosition) {
    CSeekManager* m = filter_->SeekManager();
    if (!m || !m->Impl()) {
      *ppv = nullptr;
      return E_NOINTERFACE;
    }
    return m->Impl()->NonDelegatingQueryInterface(riid, ppv);
  }
  return CDynamicOutputPin::NonDelegatingQueryInterface(riid, ppv);
}

// The pin counts its own references. The filter's listing holds one; while others hold more, the
// pin holds the filter, so a pin in someone's hands never outlives its filter.
STDMETHODIMP_(ULONG) CSplitterOutputPin::NonDelegatingAddRef() {
  const LONG r = InterlockedIncrement(&ref_);
  if (r == 2) filter_->AddRef();
  return static_cast<ULONG>(r);
}

STDMETHODIMP_(ULONG) CSplitterOutputPin::NonDelegatingRelease() {
  const LONG r = InterlockedDecrement(&ref_);
  if (r == 0) {
    delete this;
    return 0;
  }
  if (r == 1) {
    CMXFSplitterFilter* f = filter_;
    f->Release();  // may end the filter, which releases this pin last; `this` is not touched after
    return 1;
  }
  return static_cast<ULONG>(r);
}

HRESULT CSplitterOutputPin::CheckMediaType(const CMediaType* pmt) {
  if (!pmt) return E_POINTER;
  return pmt->majortype == type_.majortype && pmt->subtype == type_.subtype &&
                 pmt->formattype == type_.formattype
             ? S_OK
             : S_FALSE;
}

HRESULT CSplitterOutputPin::GetMediaType(int iPosition, CMediaType* pmt) {
  if (!pmt) return E_POINTER;
  if (iPosition < 0) return E_INVALIDARG;
  if (iPosition > 0) return VFW_S_NO_MORE_ITEMS;
  *pmt = type_;
  return S_OK;
}

HRESULT CSplitterOutputPin::InitAllocator(IMemAllocator** ppAlloc) {
  if (!ppAlloc) return E_POINTER;
  *ppAlloc = nullptr;
  CSplitterInputPin* in = filter_->Input();
  if (!in || !in->SequentialAllocator()) return E_UNEXPECTED;
  HRESULT hr = S_OK;
  auto* a = new (std::nothrow) CSubAllocator(in->SequentialAllocator(), &hr);
  if (!a) return E_OUTOFMEMORY;
  a->NonDelegatingAddRef();
  if (FAILED(hr)) {
    a->NonDelegatingRelease();
    return hr;
  }
  *ppAlloc = a;
  return S_OK;
}

HRESULT CSplitterOutputPin::DecideBufferSize(IMemAllocator* pAlloc, ALLOCATOR_PROPERTIES*) {
  if (!pAlloc) return E_POINTER;
  ALLOCATOR_PROPERTIES req{200, 0xA0000, 1, 0}, actual{};
  return pAlloc->SetProperties(&req, &actual);
}

// Always our own read-only sub-allocator: the samples point into the input buffers.
HRESULT CSplitterOutputPin::DecideAllocator(IMemInputPin* pPin, IMemAllocator** ppAlloc) {
  if (!pPin || !ppAlloc) return E_POINTER;
  *ppAlloc = nullptr;
  ComPtr<IMemAllocator> a;
  HRESULT hr = InitAllocator(a.put());
  if (SUCCEEDED(hr)) {
    ALLOCATOR_PROPERTIES zero{};
    hr = DecideBufferSize(a.get(), &zero);
  }
  if (SUCCEEDED(hr)) hr = pPin->NotifyAllocator(a.get(), TRUE);
  if (FAILED(hr)) return hr;
  *ppAlloc = a.detach();
  return S_OK;
}

HRESULT CSplitterOutputPin::Active() {
  discontinuity_ = true;
  if (!IsConnected()) return S_OK;
  HRESULT hr = CDynamicOutputPin::Active();
  if (FAILED(hr)) return hr;
  hr = S_OK;
  queue_.reset(new (std::nothrow) COutputQueue(GetConnected(), &hr, FALSE, TRUE, 50, FALSE, 512));
  if (!queue_) return E_OUTOFMEMORY;
  if (FAILED(hr)) {
    queue_.reset();
    return hr;
  }
  {
    CAutoLock l(&flush_lock_);
    flushing_ = false;
  }
  // Only pins that deliver by copy hold copy buffers, sized to their units.
  if (copy_bytes_ <= 0) return S_OK;
  hr = S_OK;
  copy_alloc_ = new (std::nothrow) CMemAllocator("copy allocator", nullptr, &hr);
  if (!copy_alloc_) return E_OUTOFMEMORY;
  ALLOCATOR_PROPERTIES req{200, copy_bytes_, 1, 0}, actual{};
  hr = copy_alloc_->SetProperties(&req, &actual);
  if (SUCCEEDED(hr)) hr = copy_alloc_->Commit();
  return hr;
}

HRESULT CSplitterOutputPin::Inactive() {
  HRESULT hr = CDynamicOutputPin::Inactive();
  if (FAILED(hr)) return hr;
  held_.clear();  // stopping: nothing more goes downstream
  queue_.reset();
  if (copy_alloc_) {
    hr = copy_alloc_->Decommit();
    copy_alloc_.reset();
    if (FAILED(hr)) return hr;
  }
  return S_OK;
}

HRESULT CSplitterOutputPin::DeliverBeginFlush() {
  {
    CAutoLock l(&flush_lock_);
    flushing_ = true;
  }
  if (queue_) queue_->BeginFlush();
  return S_OK;
}

HRESULT CSplitterOutputPin::DeliverEndFlush() {
  {
    CAutoLock l(&flush_lock_);
    flushing_ = false;
    discontinuity_ = true;
  }
  if (queue_) queue_->EndFlush();
  return S_OK;
}

HRESULT CSplitterOutputPin::DeliverEndOfStream() {
  SendHeld();
  if (queue_) queue_->EOS();
  return S_OK;
}

void CSplitterOutputPin::WaitDelivered(DWORD ms) {
  if (queue_) queue_->WaitIdle(ms);
}

HRESULT CSplitterOutputPin::BreakConnect() {
  if (copy_alloc_) {
    copy_alloc_->Decommit();
    copy_alloc_.reset();
  }
  // The base's members hold a reference each; they are adopted to be let go. A failing
  // decommit does not keep the connection.
  if (auto allocator = ComPtr<IMemAllocator>::Attach(std::exchange(m_pAllocator, nullptr)))
    allocator->Decommit();
  ComPtr<IMemInputPin>::Attach(std::exchange(m_pInputPin, nullptr)).reset();
  return S_OK;
}

HRESULT CSplitterOutputPin::Deliver(ComPtr<IMediaSample> sample, REFERENCE_TIME start, REFERENCE_TIME stop,
                                    double rate) {
  if (rate != rate_) {
    SendHeld();
    queue_->NewSegment(segment_start_, segment_stop_, rate);
    rate_ = rate;
  }
  bool sync = false;
  HRESULT hr = S_OK;
  if (start != MAX_TIME) {
    hr = sample->SetTime(&start, &stop);
    if (SUCCEEDED(hr)) hr = sample->SetSyncPoint(TRUE);
    sync = true;
  }
  if (SUCCEEDED(hr) && discontinuity_ && sync) hr = sample->SetDiscontinuity(TRUE);
  if (FAILED(hr)) {
    // A sample whose times or flags did not take is never sent on with wrong ones.
    return hr;
  }
  const bool first = discontinuity_ && sync;
  if (first) {
    discontinuity_ = false;
    SendHeld();  // the samples before the new segment go first
    queue_->NewSegment(segment_start_, segment_stop_, rate_);
  }
  held_.push_back(std::move(sample));
  // The first sample of a segment goes at once: a pausing graph waits for it, and a slow source
  // would keep it for the reads of half a window. Few enough wait that the copy and window
  // allocators never run dry.
  if (first || held_.size() >= kMaxHeld) SendHeld();
  return S_OK;
}

void CSplitterOutputPin::DropHeld() { held_.clear(); }

void CSplitterOutputPin::SendHeld() {
  if (held_.empty()) return;
  if (!queue_) {
    held_.clear();
    return;
  }
  std::vector<IMediaSample*> batch;  // the queue takes these references
  batch.reserve(held_.size());
  for (ComPtr<IMediaSample>& s : held_) batch.push_back(s.detach());
  held_.clear();
  LONG done = 0;
  // The queue sends what it is given without waiting for a full batch: no SendAnyway needed.
  queue_->ReceiveMultiple(batch.data(), static_cast<LONG>(batch.size()), &done);
}

HRESULT CSplitterOutputPin::DeliverWindow(BYTE* p, LONG length, REFERENCE_TIME start, REFERENCE_TIME stop,
                                          double rate) {
  {
    CAutoLock l(&flush_lock_);
    if (flushing_) return S_FALSE;
  }
  if (!IsConnected() || !queue_) return S_FALSE;
  auto* sub = static_cast<CSubAllocator*>(m_pAllocator);
  auto s = ComPtr<IMediaSample>::Attach(sub ? sub->WrapSample(p, length) : nullptr);
  if (!s) return E_OUTOFMEMORY;  // never a missing sample downstream
  return Deliver(std::move(s), start, stop, rate);
}

HRESULT CSplitterOutputPin::DeliverCopy(const BYTE* p, LONG length, REFERENCE_TIME start, REFERENCE_TIME stop,
                                        double rate) {
  {
    CAutoLock l(&flush_lock_);
    if (flushing_) return S_FALSE;
  }
  if (!IsConnected() || !queue_) return S_FALSE;
  if (!copy_alloc_) return E_FAIL;
  ComPtr<IMediaSample> s;
  HRESULT hr = copy_alloc_->GetBuffer(s.put(), nullptr, nullptr, 0);
  if (FAILED(hr)) return hr == VFW_E_NOT_COMMITTED ? S_FALSE : hr;
  // Larger than a copy buffer: refused, never written past it.
  if (length > s->GetSize()) return VFW_E_BUFFER_OVERFLOW;
  BYTE* d = nullptr;
  hr = s->GetPointer(&d);
  if (SUCCEEDED(hr) && !d) hr = E_POINTER;
  if (SUCCEEDED(hr) && length > 0) std::memcpy(d, p, static_cast<size_t>(length));
  if (SUCCEEDED(hr)) hr = s->SetActualDataLength(length);
  if (FAILED(hr)) return hr;
  return Deliver(std::move(s), start, stop, rate);
}

}  // namespace mxfsplitter
}  // namespace veltrane
