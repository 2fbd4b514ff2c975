#include "asyncpin.h"

#include <algorithm>
#include <chrono>

#include "streams.h"

CAsyncReaderPin::CAsyncReaderPin(const char* name, CBaseFilter* filter, CCritSec* lock, HRESULT* phr,
                                 const char* allocator)
    : CBasePin(name, filter, lock, phr, u"Output", PINDIR_OUTPUT), allocator_name_(allocator) {}

STDMETHODIMP CAsyncReaderPin::NonDelegatingQueryInterface(REFIID riid, void** ppv) {
  if (!ppv) return E_POINTER;
  if (riid == IID_IAsyncReader) return GetInterface(static_cast<IAsyncReader*>(this), ppv);
  return CBasePin::NonDelegatingQueryInterface(riid, ppv);
}

STDMETHODIMP CAsyncReaderPin::RequestAllocator(IMemAllocator* preferred, ALLOCATOR_PROPERTIES* props,
                                               IMemAllocator** actual) {
  if (!props || !actual) return E_POINTER;
  *actual = nullptr;
  ALLOCATOR_PROPERTIES req = *props, got{};
  if (req.cbAlign <= 0) req.cbAlign = 1;
  if (req.cBuffers <= 0) req.cBuffers = 1;
  if (preferred && SUCCEEDED(preferred->SetProperties(&req, &got)) && got.cbAlign >= 1) {
    align_ = got.cbAlign;
    *actual = preferred;
    preferred->AddRef();
    return S_OK;
  }
  HRESULT hr = S_OK;
  auto* a = new CMemAllocator(allocator_name_, nullptr, &hr);
  a->NonDelegatingAddRef();
  if (SUCCEEDED(hr)) hr = a->SetProperties(&req, &got);
  if (FAILED(hr)) {
    a->NonDelegatingRelease();
    return hr;
  }
  align_ = got.cbAlign;
  *actual = a;
  return S_OK;
}

HRESULT CAsyncReaderPin::ReadSample(IMediaSample* s) {
  REFERENCE_TIME start = 0, stop = 0;
  HRESULT hr = s->GetTime(&start, &stop);
  if (FAILED(hr)) return hr;
  const LONGLONG position = start / UNITS;
  const LONGLONG length = std::min<LONGLONG>((stop - start) / UNITS, s->GetSize());
  if (length < 0 || position < 0) return E_INVALIDARG;
  BYTE* p = nullptr;
  hr = s->GetPointer(&p);
  if (FAILED(hr)) return hr;
  if (!p) return E_POINTER;
  LONG got = 0;
  hr = ReadAt(position, static_cast<LONG>(length), p, &got);
  if (FAILED(hr)) return hr;
  const HRESULT set = s->SetActualDataLength(got);
  return FAILED(set) ? set : hr;
}

HRESULT CAsyncReaderPin::CheckRequest(IMediaSample* sample, bool queued) {
  if (!check_requests_) return S_OK;
  REFERENCE_TIME start = 0, stop = 0;
  if (FAILED(sample->GetTime(&start, &stop))) return VFW_E_SAMPLE_TIME_NOT_SET;
  if ((start / UNITS) % align_ != 0) return VFW_E_BADALIGN;
  if (queued) {
    LONGLONG total = 0, available = 0;
    StreamLength(&total, &available);
    if (start / UNITS > total) return HRESULT_FROM_WIN32(38u /* ERROR_HANDLE_EOF */);
  }
  return S_OK;
}

STDMETHODIMP CAsyncReaderPin::Request(IMediaSample* sample, DWORD_PTR user) {
  if (!sample) return E_POINTER;
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (flushing_) return VFW_E_WRONG_STATE;
  }
  if (HRESULT hr = CheckRequest(sample, true); FAILED(hr)) return hr;
  sample->AddRef();
  const HRESULT hr = ReadSample(sample);
  {
    std::lock_guard<std::mutex> lk(mu_);
    done_.push_back(Done{sample, user, hr});
  }
  cv_.notify_all();
  return S_OK;
}

STDMETHODIMP CAsyncReaderPin::WaitForNext(DWORD timeout, IMediaSample** sample, DWORD_PTR* user) {
  if (!sample || !user) return E_POINTER;
  *sample = nullptr;
  std::unique_lock<std::mutex> lk(mu_);
  auto ready = [this] { return !done_.empty() || flushing_; };
  if (timeout == INFINITE)
    cv_.wait(lk, ready);
  else if (!cv_.wait_for(lk, std::chrono::milliseconds(timeout), ready))
    return VFW_E_TIMEOUT;
  if (done_.empty()) return VFW_E_WRONG_STATE;
  Done d = done_.front();
  done_.pop_front();
  *sample = d.sample;
  *user = d.user;
  return flushing_ ? VFW_E_WRONG_STATE : d.hr;
}

STDMETHODIMP CAsyncReaderPin::SyncReadAligned(IMediaSample* sample) {
  if (!sample) return E_POINTER;
  if (HRESULT hr = CheckRequest(sample, false); FAILED(hr)) return hr;
  return ReadSample(sample);
}

STDMETHODIMP CAsyncReaderPin::SyncRead(LONGLONG position, LONG length, BYTE* buffer) {
  if (!buffer) return E_POINTER;
  if (length < 0 || position < 0) return E_INVALIDARG;
  LONG got = 0;
  return ReadAt(position, length, buffer, &got);
}

STDMETHODIMP CAsyncReaderPin::Length(LONGLONG* total, LONGLONG* available) {
  if (!total || !available) return E_POINTER;
  StreamLength(total, available);
  return S_OK;
}

HRESULT CAsyncReaderPin::Flush(bool begin) {
  {
    std::lock_guard<std::mutex> lk(mu_);
    flushing_ = begin;
  }
  cv_.notify_all();
  return S_OK;
}
