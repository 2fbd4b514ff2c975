// Renderers without a device: the null renderer and the default video and audio renderers consume
// what they receive; with a reference clock they hold each sample until its stream time.
#include <cstring>

#include "runtime.h"

namespace dshow_runtime {
namespace {

// Implements three renderers as one filter class with a single input pin, where a kind selects the
// name, the class identifier and the accepted media types. A sample enters through the pin's
// Receive, passes the base class checks and then blocks the streaming thread until it is due;
// nothing is drawn or played. State changes and flushes steer that blocked thread through events,
// because it holds receive_lock_ while it waits. Code that has to end a wait must therefore signal
// abort_event_ before it takes that lock.
class CNullRendererFilter;

class CNullRendererPin : public CRenderedInputPin {
 public:
  CNullRendererPin(CNullRendererFilter* f, CCritSec* lock, HRESULT* phr);
  ~CNullRendererPin() override;
  HRESULT CheckMediaType(const CMediaType* pmt) override;
  STDMETHODIMP Receive(IMediaSample* pSample) override;
  STDMETHODIMP BeginFlush() override;
  STDMETHODIMP EndFlush() override;
  HRESULT Active() override;
  HRESULT Inactive() override;
  HRESULT Run(REFERENCE_TIME tStart) override;
  void Paused() { ResetEvent(run_event_); }

 private:
  // Waits until the clock reaches the sample's start; false when a flush or stop ends the wait.
  bool WaitForPresentation(REFERENCE_TIME start);
  CNullRendererFilter* renderer_;
  HANDLE abort_event_;  // set while flushing or stopped
  HANDLE run_event_;    // set while running
  HANDLE clock_event_;
  // Held for the whole of Receive, waiting included, so whoever obtains it knows that no sample is
  // in progress.
  CCritSec receive_lock_;
};

class CNullRendererFilter : public CBaseFilter, public IAMFilterMiscFlags {
 public:
  enum Kind { Null, Video, Audio };
  CNullRendererFilter(Kind kind, LPUNKNOWN pUnk, HRESULT* phr)
      : CBaseFilter(kind == Video   ? "Video Renderer"
                    : kind == Audio ? "Audio Renderer"
                                    : "Null Renderer",
                    pUnk, &lock_,
                    kind == Video   ? CLSID_VideoRenderer
                    : kind == Audio ? CLSID_DSoundRender
                                    : CLSID_NullRenderer,
                    phr),
        kind_(kind),
        pin_(this, &lock_, phr) {}
  ~CNullRendererFilter() override { seeking_.reset(); }
  DECLARE_IUNKNOWN
  STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    if (riid == IID_IAMFilterMiscFlags) return GetInterface(static_cast<IAMFilterMiscFlags*>(this), ppv);
    if (riid == IID_IMediaSeeking || riid == IID_IMediaPosition) {
      CAutoLock l(&lock_);
      // Created on first request, under the filter lock so that two callers cannot both create it.
      // It is aggregated on the filter's owner and given the input pin, through which seeking
      // calls travel upstream.
      if (!seeking_) {
        HRESULT hr = CreatePosPassThru(GetOwner(), TRUE, &pin_, seeking_.put());
        if (FAILED(hr)) return hr;
      }
      return seeking_->QueryInterface(riid, ppv);
    }
    return CBaseFilter::NonDelegatingQueryInterface(riid, ppv);
  }
  STDMETHODIMP_(ULONG) GetMiscFlags() override { return AM_FILTER_MISC_FLAGS_IS_RENDERER; }
  int GetPinCount() override { return 1; }
  CBasePin* GetPin(int n) override { return n == 0 ? &pin_ : nullptr; }
  // Clears run_event_ so that samples arriving from now on are held, also when the graph goes from
  // running to paused.
  STDMETHODIMP Pause() override {
    CAutoLock l(&lock_);
    pin_.Paused();
    return CBaseFilter::Pause();
  }
  Kind kind() const { return kind_; }
  IReferenceClock* clock() const { return m_pClock; }
  REFERENCE_TIME start_time() const { return m_tStart; }
  FILTER_STATE state() const { return m_State; }

 private:
  CCritSec lock_;
  Kind kind_;
  CNullRendererPin pin_;
  ComPtr<IUnknown> seeking_;
};

CNullRendererPin::CNullRendererPin(CNullRendererFilter* f, CCritSec* lock, HRESULT* phr)
    : CRenderedInputPin("Renderer input", f, lock, phr, u"In"), renderer_(f) {
  // Starts signalled because a new pin counts as stopped. This event and run_event_ are
  // manual-reset, as they describe a state that later waits must still see.
  abort_event_ = CreateEventW(nullptr, TRUE, TRUE, nullptr);
  run_event_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  clock_event_ = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  if ((!abort_event_ || !run_event_ || !clock_event_) && phr) *phr = E_OUTOFMEMORY;
}

CNullRendererPin::~CNullRendererPin() {
  CloseHandle(abort_event_);
  CloseHandle(run_event_);
  CloseHandle(clock_event_);
}

// The null kind takes every type. The others check the major type and then the subtype, so
// compressed video is refused and needs a decoder in front.
HRESULT CNullRendererPin::CheckMediaType(const CMediaType* pmt) {
  switch (renderer_->kind()) {
    case CNullRendererFilter::Null:
      return S_OK;
    case CNullRendererFilter::Video: {
      if (pmt->majortype != MEDIATYPE_Video) return VFW_E_TYPE_NOT_ACCEPTED;
      const GUID& s = pmt->subtype;
      // Uncompressed pictures only.
      if (s == MEDIASUBTYPE_RGB32 || s == MEDIASUBTYPE_RGB24 || s == MEDIASUBTYPE_RGB565 ||
          s == MEDIASUBTYPE_RGB555 || s == MEDIASUBTYPE_YUY2 || s == MEDIASUBTYPE_UYVY ||
          s == MEDIASUBTYPE_YV12 || s == MEDIASUBTYPE_IYUV || s == MEDIASUBTYPE_I420 ||
          s == MEDIASUBTYPE_NV12 || s == MEDIASUBTYPE_ARGB32)
        return S_OK;
      return VFW_E_TYPE_NOT_ACCEPTED;
    }
    case CNullRendererFilter::Audio:
      if (pmt->majortype != MEDIATYPE_Audio) return VFW_E_TYPE_NOT_ACCEPTED;
      return (pmt->subtype == MEDIASUBTYPE_PCM || pmt->subtype == MEDIASUBTYPE_IEEE_FLOAT)
                 ? S_OK
                 : VFW_E_TYPE_NOT_ACCEPTED;
  }
  return VFW_E_TYPE_NOT_ACCEPTED;
}

HRESULT CNullRendererPin::Active() {
  // Must be cleared before samples arrive: still set from the last stop, it would turn a sample
  // away instead of letting it be held.
  ResetEvent(abort_event_);
  ResetEvent(run_event_);
  return CRenderedInputPin::Active();
}

HRESULT CNullRendererPin::Inactive() {
  // Signal first, lock second: a waiting Receive holds receive_lock_, so the opposite order would
  // deadlock the stop.
  SetEvent(abort_event_);
  CAutoLock l(&receive_lock_);  // a waiting Receive has returned
  return CRenderedInputPin::Inactive();
}

HRESULT CNullRendererPin::Run(REFERENCE_TIME tStart) {
  SetEvent(run_event_);
  return CRenderedInputPin::Run(tStart);
}

STDMETHODIMP CNullRendererPin::BeginFlush() {
  SetEvent(abort_event_);
  return CRenderedInputPin::BeginFlush();
}

STDMETHODIMP CNullRendererPin::EndFlush() {
  // Lets the interrupted Receive leave before the event is cleared; one that had not reached its
  // wait yet would otherwise block on an old sample.
  CAutoLock l(&receive_lock_);
  ResetEvent(abort_event_);
  return CRenderedInputPin::EndFlush();
}

bool CNullRendererPin::WaitForPresentation(REFERENCE_TIME start) {
  IReferenceClock* clock = renderer_->clock();
  // Without a clock there is nothing to wait for, so the sample is accepted at once, even while
  // paused.
  if (!clock) return true;
  // Paused: hold the sample until the graph runs.
  HANDLE run_waits[2] = {run_event_, abort_event_};
  if (WaitForMultipleObjects(2, run_waits, FALSE, INFINITE) != WAIT_OBJECT_0) return false;
  DWORD_PTR cookie = 0;
  // The due time is the run's start plus the sample's start: 50,000,000 and 10,000,000 (one
  // second) give 60,000,000 on the clock. If the clock refuses the request, the sample counts as
  // due.
  if (FAILED(clock->AdviseTime(renderer_->start_time(), start, clock_event_, &cookie))) return true;
  HANDLE waits[2] = {clock_event_, abort_event_};
  DWORD r = WaitForMultipleObjects(2, waits, FALSE, INFINITE);
  // After an abort this withdraws the pending request, which could otherwise signal clock_event_
  // during a later sample's wait.
  clock->Unadvise(cookie);
  return r == WAIT_OBJECT_0;
}

STDMETHODIMP CNullRendererPin::Receive(IMediaSample* pSample) {
  CAutoLock l(&receive_lock_);
  HRESULT hr = CRenderedInputPin::Receive(pSample);
  if (hr != S_OK) return hr;
  REFERENCE_TIME start = 0, stop = 0;
  // A sample without a time stamp is not held. S_FALSE tells the upstream filter to stop sending.
  if (SUCCEEDED(pSample->GetTime(&start, &stop)) && !WaitForPresentation(start)) return S_FALSE;
  return S_OK;
}

}  // namespace

CUnknown* CreateNullRenderer(LPUNKNOWN pUnk, HRESULT* phr) {
  return new CNullRendererFilter(CNullRendererFilter::Null, pUnk, phr);
}
CUnknown* CreateVideoRenderer(LPUNKNOWN pUnk, HRESULT* phr) {
  return new CNullRendererFilter(CNullRendererFilter::Video, pUnk, phr);
}
CUnknown* CreateAudioRenderer(LPUNKNOWN pUnk, HRESULT* phr) {
  return new CNullRendererFilter(CNullRendererFilter::Audio, pUnk, phr);
}

}  // namespace dshow_runtime
