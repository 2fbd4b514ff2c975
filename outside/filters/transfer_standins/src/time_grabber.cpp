// Time grabber: a pass-through for any media type that remembers the stream time of the last
// sample it forwarded, so that a host can show how far a transfer has come.
#include <transfer_standins/ids.h>

#include <algorithm>
#include <atomic>
#include <cstring>

#include <dshow/streams.h>

#include "passthrough.h"

namespace {

class CTimeGrabber : public CTransformFilter, public ITimeGrabber {
 public:
  CTimeGrabber(LPUNKNOWN pUnk, HRESULT*) : CTransformFilter("Time Grabber", pUnk, CLSID_StandinTimeGrabber) {}
  static CUnknown* CreateInstance(LPUNKNOWN pUnk, HRESULT* phr) { return new CTimeGrabber(pUnk, phr); }
  DECLARE_IUNKNOWN
  STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    if (riid == IID_ITimeGrabber) return GetInterface(static_cast<ITimeGrabber*>(this), ppv);
    return CTransformFilter::NonDelegatingQueryInterface(riid, ppv);
  }

  LONGLONG STDMETHODCALLTYPE GetCurrentTime() override { return time_.load(); }

  CBasePin* GetPin(int n) override {
    if (!m_pInput) {
      HRESULT hr = S_OK;
      m_pInput = new CTransformInputPin("Time grabber input", this, &hr, u"In");
      m_pOutput = new CTransformOutputPin("Time grabber output", this, &hr, u"Out");
    }
    return n == 0 ? static_cast<CBasePin*>(m_pInput) : n == 1 ? m_pOutput : nullptr;
  }

  HRESULT CheckInputType(const CMediaType*) override { return S_OK; }
  // The output takes the input's type or, before it is connected, any type the upstream offers;
  // the input follows the output's choice.
  HRESULT CheckTransform(const CMediaType* in, const CMediaType* out) override {
    if (*in == *out) return S_OK;
    if (m_pOutput && m_pOutput->IsConnected()) return VFW_E_TYPE_NOT_ACCEPTED;
    CMediaType offered;
    for (int i = 0; standins::UpstreamType(m_pInput, i, &offered) == S_OK; ++i)
      if (offered == *out) return S_OK;
    return VFW_E_TYPE_NOT_ACCEPTED;
  }
  HRESULT GetMediaType(int i, CMediaType* mt) override {
    HRESULT hr = standins::UpstreamType(m_pInput, i, mt);
    if (hr == S_OK || i > 0) return hr;
    *mt = m_pInput->CurrentMediaType();
    return S_OK;
  }
  HRESULT CompleteConnect(PIN_DIRECTION dir, IPin*) override {
    if (dir != PINDIR_OUTPUT) return S_OK;
    return standins::ReconnectInput(m_pInput, m_pOutput->CurrentMediaType());
  }
  HRESULT DecideBufferSize(IMemAllocator* a, ALLOCATOR_PROPERTIES* p) override {
    // As large as the samples that come in: those of the upstream allocator, or the type's size.
    LONG size = static_cast<LONG>(m_pInput->CurrentMediaType().GetSampleSize());
    ComPtr<IMemAllocator> upstream;
    if (SUCCEEDED(m_pInput->GetAllocator(upstream.put())) && upstream) {
      ALLOCATOR_PROPERTIES up{};
      if (SUCCEEDED(upstream->GetProperties(&up))) size = std::max(size, up.cbBuffer);
    }
    if (size <= 0) size = 1 << 20;
    ALLOCATOR_PROPERTIES req = *p, act{};
    req.cBuffers = std::max<LONG>(req.cBuffers, 2);
    req.cbBuffer = std::max(req.cbBuffer, size);
    if (req.cbAlign < 1) req.cbAlign = 1;
    HRESULT hr = a->SetProperties(&req, &act);
    if (FAILED(hr)) return hr;
    output_props_ = act;
    return act.cbBuffer < size ? E_FAIL : S_OK;
  }
  // A picture goes on as it came when the upstream allocator gives downstream at least the
  // buffers, alignment and prefix that ours has: no copy (a 1080p picture is 3 MB), and our own
  // buffers are never written. Otherwise it is copied, so that downstream may hold as many
  // samples as it asked for without starving the filter upstream.
  HRESULT Receive(IMediaSample* in) override {
    if (!pass_through_ || m_pInput->SampleProps()->dwStreamId != AM_STREAM_MEDIA || in->IsPreroll() == S_OK)
      return CTransformFilter::Receive(in);
    REFERENCE_TIME start = 0, stop = 0;
    if (SUCCEEDED(in->GetTime(&start, &stop))) time_ = segment_start_ + start;
    const HRESULT hr = m_pOutput->Deliver(in);
    m_bSampleSkipped = FALSE;
    return hr;
  }
  HRESULT Transform(IMediaSample* in, IMediaSample* out) override {
    // Preroll (pictures decoded only to reach a sought start) is not part of the transfer.
    if (in->IsPreroll() == S_OK) return S_FALSE;
    BYTE *src = nullptr, *dst = nullptr;
    if (const HRESULT got = in->GetPointer(&src); FAILED(got)) return got;
    if (const HRESULT got = out->GetPointer(&dst); FAILED(got)) return got;
    LONG n = in->GetActualDataLength();
    if (n > out->GetSize()) return E_FAIL;
    std::memcpy(dst, src, static_cast<size_t>(n));
    if (const HRESULT set = out->SetActualDataLength(n); FAILED(set)) return set;
    AM_MEDIA_TYPE* changed = nullptr;
    if (in->GetMediaType(&changed) == S_OK && changed) {
      out->SetMediaType(changed);
      DeleteMediaType(changed);
    }
    REFERENCE_TIME start = 0, stop = 0;
    if (SUCCEEDED(in->GetTime(&start, &stop))) time_ = segment_start_ + start;
    return S_OK;
  }
  HRESULT NewSegment(REFERENCE_TIME tStart, REFERENCE_TIME tStop, double dRate) override {
    segment_start_ = tStart;
    return CTransformFilter::NewSegment(tStart, tStop, dRate);
  }
  HRESULT StartStreaming() override {
    time_ = segment_start_;
    pass_through_ = false;
    ComPtr<IMemAllocator> upstream;
    if (SUCCEEDED(m_pInput->GetAllocator(upstream.put())) && upstream) {
      ALLOCATOR_PROPERTIES up{};
      const ALLOCATOR_PROPERTIES& out = output_props_;
      if (SUCCEEDED(upstream->GetProperties(&up)))
        pass_through_ = out.cBuffers > 0 && up.cBuffers >= out.cBuffers && up.cbPrefix >= out.cbPrefix &&
                        up.cbAlign >= std::max<LONG>(out.cbAlign, 1) &&
                        up.cbAlign % std::max<LONG>(out.cbAlign, 1) == 0;
    }
    return S_OK;
  }

 private:
  std::atomic<LONGLONG> time_{0};
  REFERENCE_TIME segment_start_ = 0;
  ALLOCATOR_PROPERTIES output_props_{};
  bool pass_through_ = false;
};

const AMOVIESETUP_MEDIATYPE kAny = {&GUID_NULL, &GUID_NULL};
const AMOVIESETUP_PIN kPins[] = {
    {const_cast<LPWSTR>(u"In"), FALSE, FALSE, FALSE, FALSE, &GUID_NULL, nullptr, 1, &kAny},
    {const_cast<LPWSTR>(u"Out"), FALSE, TRUE, FALSE, FALSE, &GUID_NULL, nullptr, 1, &kAny}};
const AMOVIESETUP_FILTER kSetup = {&CLSID_StandinTimeGrabber, u"Time Grabber", MERIT_DO_NOT_USE, 2, kPins};

}  // namespace

CFactoryTemplate g_Templates[] = {
    {u"Time Grabber", &CLSID_StandinTimeGrabber, CTimeGrabber::CreateInstance, nullptr, &kSetup},
};
int g_cTemplates = 1;

DSHOW_FILTER_MODULE_ENTRY_POINTS()
