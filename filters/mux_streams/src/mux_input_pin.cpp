/*
 * Carries samples and end-of-stream from the upstream peer to the host filter, and manages the
 * pin's own lifetime. Active opens a run by clearing both end flags; Receive, EndOfStream and
 * StopStream then close it and report the end to the host. The reference count changes under the
 * pin lock, while removal and deletion happen after the lock is let go.
 */
#include "mux_input_pin.h"

#include <cstring>

CMuxInputPin::CMuxInputPin(const char* object_name, const WCHAR* name, CBaseFilter* filter, CMuxPinHost* host,
                           CCritSec* lock, HRESULT* phr)
    : CBaseInputPin(object_name, filter, lock, phr, name), host_(host) {}

STDMETHODIMP CMuxInputPin::NonDelegatingQueryInterface(REFIID riid, void** ppv) {
  if (!ppv) return E_POINTER;
  if (riid == IID_IMediaPosition || riid == IID_IMediaSeeking) {
    *ppv = nullptr;
    return m_Connected ? m_Connected->QueryInterface(riid, ppv) : E_NOINTERFACE;
  }
  return CBaseInputPin::NonDelegatingQueryInterface(riid, ppv);
}

STDMETHODIMP_(ULONG) CMuxInputPin::NonDelegatingAddRef() {
  CAutoLock l(m_pLock);
  return static_cast<ULONG>(++ref_);
}

STDMETHODIMP_(ULONG) CMuxInputPin::NonDelegatingRelease() {
  bool remove = false, destroy = false;
  LONG left;
  {
    CAutoLock l(m_pLock);
    left = --ref_;
    if (left <= 0)
      destroy = true;
    else if (left == 1 && in_list_ && host_ && !being_deleted_ && !IsConnected() &&
             host_->CountUnconnectedInputs() >= 2)
      remove = true;
  }
  if (remove) {
    host_->RemoveInputPin(this);  // drops the filter's reference, which deletes the pin
    return 0;
  }
  if (destroy) {
    if (in_list_ && host_ && !being_deleted_) host_->RemoveInputPin(this);
    delete this;
    return 0;
  }
  return static_cast<ULONG>(left);
}

// With orphan set the host pointer is cleared, so a pin that outlives its filter no longer calls
// into it.
void CMuxInputPin::DropFilterReference(bool orphan) {
  bool destroy;
  {
    CAutoLock l(m_pLock);
    in_list_ = false;
    if (orphan) host_ = nullptr;
    destroy = --ref_ <= 0;
  }
  if (destroy) delete this;
}

HRESULT CMuxInputPin::Active() {
  ended_ = false;
  end_seen_ = false;
  return S_OK;
}

STDMETHODIMP CMuxInputPin::Receive(IMediaSample* pSample) {
  // After the end further samples are swallowed as successes, so upstream sees no error.
  if (end_seen_) return S_OK;
  HRESULT hr = CheckStreaming();
  if (hr != S_OK) return hr;
  if (!host_) return E_UNEXPECTED;
  hr = host_->MuxSample(this, pSample);
  if (hr == S_OK) return S_OK;
  // Both results mean the sample is unwanted, not that it failed, so the stream is not ended.
  if (hr == S_FALSE || hr == VFW_E_WRONG_STATE) return S_FALSE;
  host_->MuxFailed(this, hr);
  EndOfStream();
  return hr;
}

STDMETHODIMP CMuxInputPin::EndOfStream() {
  HRESULT hr = CheckStreaming();
  if (FAILED(hr)) return hr;
  ended_ = true;
  end_seen_ = true;
  return host_ ? host_->MuxStreamEnded(this) : S_OK;
}

HRESULT CMuxInputPin::StopStream() {
  ended_ = true;
  // end_seen_ starts out true, so stopping a pin that never became active reports no end.
  if (!end_seen_ && host_) return host_->MuxStreamEnded(this);
  return S_OK;
}

bool CMuxInputPin::ReadWaveFormat(const CMediaType* pmt, WAVEFORMATEX* wfx) {
  // A shorter block, such as a 16-byte PCMWAVEFORMAT, is refused rather than read past its end.
  if (!pmt->pbFormat || pmt->cbFormat < sizeof(WAVEFORMATEX)) return false;
  std::memcpy(wfx, pmt->pbFormat, sizeof(*wfx));
  return true;
}
