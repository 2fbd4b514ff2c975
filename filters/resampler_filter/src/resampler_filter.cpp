#include "resampler_filter.h"

#include <cstring>
#include <new>

namespace {

constexpr WCHAR kFilterName[] = u"Veltrane Audio Resampler";
constexpr int kBlockFrames = 2048;

WCHAR kInputPinName[] = u"Input";
WCHAR kOutputPinName[] = u"Output";
const AMOVIESETUP_MEDIATYPE kPcm = {&MEDIATYPE_Audio, &MEDIASUBTYPE_PCM};
const AMOVIESETUP_PIN kPins[] = {
    {kInputPinName, FALSE, FALSE, FALSE, FALSE, &CLSID_NULL, nullptr, 1, &kPcm},
    {kOutputPinName, FALSE, TRUE, FALSE, FALSE, &CLSID_NULL, kInputPinName, 1, &kPcm},
};
const AMOVIESETUP_FILTER kSetup = {&CLSID_AudioResampler, kFilterName, 0x200000, 2, kPins};

const WAVEFORMATEX* Wave(const CMediaType& mt) {
  if (!mt.Format() || mt.FormatLength() < sizeof(WAVEFORMATEX)) return nullptr;
  return reinterpret_cast<const WAVEFORMATEX*>(mt.Format());
}

void SetReason(VARIANT* reason, const char16_t* text) {
  if (!reason) return;
  VariantClear(reason);
  reason->vt = VT_BSTR;
  reason->bstrVal = SysAllocString(text);
}

}  // namespace

const AMOVIESETUP_FILTER* AudioResamplerSetup() { return &kSetup; }

CAudioResamplerFilter::CAudioResamplerFilter(LPUNKNOWN pUnk, HRESULT* phr)
    : CTransformFilter("Veltrane Audio Resampler", pUnk, CLSID_AudioResampler),
      CARFilterConfig(&CLSID_AudioResampler, 3, &m_Params) {
  using ModuleConfig::CParamImpl;
  AddParam(
      new CParamImpl<int>(this, &ARF_SourceRatio, true, 24000, &m_Params.srcRatio, u"Source ratio", TRUE));
  AddParam(new CParamImpl<int>(this, &ARF_DestinationRatio, false, 24000, &m_Params.dstRatio,
                               u"Destination ratio", TRUE));
  if (phr) *phr = S_OK;
}

CAudioResamplerFilter::~CAudioResamplerFilter() { DeleteEngine(); }

CUnknown* CAudioResamplerFilter::CreateInstance(LPUNKNOWN pUnk, HRESULT* phr) {
  HRESULT hr = S_OK;
  auto* f = new (std::nothrow) CAudioResamplerFilter(pUnk, &hr);
  if (!f) {
    if (phr) *phr = E_OUTOFMEMORY;
    return nullptr;
  }
  if (FAILED(hr)) {
    delete f;
    f = nullptr;
  }
  if (phr) *phr = hr;
  return f;
}

STDMETHODIMP CAudioResamplerFilter::NonDelegatingQueryInterface(REFIID riid, void** ppv) {
  CAutoLock l(&interface_lock_);
  if (!ppv) return E_POINTER;
  if (riid == IID_IPersist || riid == IID_IPersistStream || riid == IID_IModuleConfig)
    return GetInterface(static_cast<IModuleConfig*>(this), ppv);
  if (riid == IID_ISpecifyPropertyPages) return GetInterface(static_cast<ISpecifyPropertyPages*>(this), ppv);
  return CTransformFilter::NonDelegatingQueryInterface(riid, ppv);
}

const AMOVIESETUP_FILTER* CAudioResamplerFilter::GetSetupData() { return &kSetup; }

STDMETHODIMP CAudioResamplerFilter::GetPages(CAUUID* pPages) {
  if (!pPages) return E_POINTER;
  pPages->cElems = 2;
  pPages->pElems = static_cast<GUID*>(CoTaskMemAlloc(2 * sizeof(GUID)));
  if (!pPages->pElems) {
    pPages->cElems = 0;
    return E_OUTOFMEMORY;
  }
  pPages->pElems[0] = CLSID_AudioResamplerAboutPage;
  pPages->pElems[1] = CLSID_AudioResamplerPropPage;
  return S_OK;
}

// ---- media types ----

HRESULT CAudioResamplerFilter::CheckInputType(const CMediaType* mtIn) {
  if (!mtIn) return E_POINTER;
  if (*mtIn->Type() == MEDIATYPE_Audio && *mtIn->Subtype() == MEDIASUBTYPE_PCM) return S_OK;
  return VFW_E_TYPE_NOT_ACCEPTED;
}

HRESULT CAudioResamplerFilter::GetMediaType(int iPosition, CMediaType* pMediaType) {
  if (iPosition < 0) return E_INVALIDARG;
  if (iPosition > 1 || !pMediaType) return iPosition > 1 ? VFW_S_NO_MORE_ITEMS : E_POINTER;
  const WAVEFORMATEX* in = Wave(input_type_);
  if (!in) return VFW_S_NO_MORE_ITEMS;  // not connected yet
  const bool extensible = in->wFormatTag == WAVE_FORMAT_EXTENSIBLE && input_type_.FormatLength() >= 40;
  if (iPosition == 1 && !extensible) return VFW_S_NO_MORE_ITEMS;
  const DWORD rate = static_cast<DWORD>(m_Params.dstRatio);
  const WORD bits = in->wBitsPerSample, channels = in->nChannels;
  pMediaType->InitMediaType();
  pMediaType->SetType(&MEDIATYPE_Audio);
  pMediaType->SetSubtype(&MEDIASUBTYPE_PCM);
  pMediaType->SetFormatType(&FORMAT_WaveFormatEx);
  pMediaType->SetTemporalCompression(FALSE);
  pMediaType->SetSampleSize(64u * bits * channels);
  WAVEFORMATEX* w;
  if (iPosition == 0) {
    w = reinterpret_cast<WAVEFORMATEX*>(pMediaType->AllocFormatBuffer(sizeof(WAVEFORMATEX)));
    if (!w) return E_OUTOFMEMORY;
    std::memset(w, 0, sizeof(*w));
    w->wFormatTag = WAVE_FORMAT_PCM;
    w->nChannels = channels;
    w->wBitsPerSample = bits;
    w->cbSize = 0;
  } else {
    w = reinterpret_cast<WAVEFORMATEX*>(pMediaType->AllocFormatBuffer(sizeof(WAVEFORMATEXTENSIBLE)));
    if (!w) return E_OUTOFMEMORY;
    std::memcpy(w, in, sizeof(WAVEFORMATEXTENSIBLE));
    w->cbSize = 22;
  }
  w->nSamplesPerSec = rate;
  w->nAvgBytesPerSec = rate * bits / 8 * channels;
  w->nBlockAlign = static_cast<WORD>(bits / 8 * channels);
  return S_OK;
}

HRESULT CAudioResamplerFilter::CheckTransform(const CMediaType*, const CMediaType* mtOut) {
  if (!mtOut) return E_POINTER;
  for (int i = 0;; ++i) {
    CMediaType mt;
    if (GetMediaType(i, &mt) != S_OK) return VFW_E_TYPE_NOT_ACCEPTED;
    if (mt == *mtOut) return S_OK;
  }
}

HRESULT CAudioResamplerFilter::DecideBufferSize(IMemAllocator* pAlloc, ALLOCATOR_PROPERTIES* pProp) {
  if (!pAlloc || !pProp) return E_FAIL;
  const ULONG size = m_pOutput ? m_pOutput->CurrentMediaType().GetSampleSize() : 0;
  if (size == 0) return E_FAIL;
  pProp->cBuffers = 1;
  pProp->cbAlign = 1;
  pProp->cbPrefix = 0;
  pProp->cbBuffer = static_cast<LONG>(size);
  ALLOCATOR_PROPERTIES actual{};
  HRESULT hr = pAlloc->SetProperties(pProp, &actual);
  if (FAILED(hr)) return hr;
  if (actual.cbBuffer < pProp->cbBuffer || actual.cBuffers < 1) return E_INVALIDARG;
  return S_OK;
}

HRESULT CAudioResamplerFilter::SetMediaType(PIN_DIRECTION dir, const CMediaType* pmt) {
  if (dir == PINDIR_OUTPUT) return S_OK;
  const WAVEFORMATEX* w = pmt ? Wave(*pmt) : nullptr;
  if (!w) return E_FAIL;
  input_type_ = *pmt;
  m_Params.srcRatio = static_cast<int>(w->nSamplesPerSec);
  if (IsStopped() && m_pOutput && m_pOutput->IsConnected()) ReconnectPin(m_pOutput, nullptr);
  return S_OK;
}

// ---- streaming ----

void CAudioResamplerFilter::DeleteEngine() {
  if (!engine_) return;
  engine_->Close();
  delete engine_;
  engine_ = nullptr;
}

HRESULT CAudioResamplerFilter::CreateEngine() {
  DeleteEngine();
  if (!m_pInput || !m_pOutput) return E_FAIL;
  const WAVEFORMATEX* in = Wave(m_pInput->CurrentMediaType());
  const WAVEFORMATEX* out = Wave(m_pOutput->CurrentMediaType());
  if (!in || !out) return E_FAIL;
  // Formats the engine cannot handle (no channels, no rate, odd widths) leave no engine.
  if (out->wBitsPerSample == 0 || out->nChannels == 0 || in->nChannels == 0 || m_Params.srcRatio <= 0 ||
      m_Params.dstRatio <= 0)
    return E_FAIL;
  const ULONG size = m_pOutput->CurrentMediaType().GetSampleSize();
  const int frames = static_cast<int>(uint64_t(size) * 8 / out->wBitsPerSample / out->nChannels);
  timeline_.SetRates(m_Params.srcRatio, m_Params.dstRatio);
  auto* e =
      new (std::nothrow) CAudioResamplerEngine(in->nChannels, out->nChannels, m_Params.srcRatio,
                                               m_Params.dstRatio, kBlockFrames, frames, in->wBitsPerSample);
  if (!e) return E_FAIL;
  if (e->Init() != 0) {
    delete e;
    return E_FAIL;
  }
  engine_ = e;
  return S_OK;
}

HRESULT CAudioResamplerFilter::StartStreaming() {
  CAutoLock l(&m_csFilter);
  return CreateEngine();
}

HRESULT CAudioResamplerFilter::StopStreaming() {
  CAutoLock l(&m_csFilter);
  CAutoLock r(&m_csReceive);
  // Without an engine (a rate change that could not build one) there is nothing to stop; failing
  // here would leave the filter paused for good and the graph unable to stop.
  DeleteEngine();
  return S_OK;
}

HRESULT CAudioResamplerFilter::Receive(IMediaSample* pSample) {
  CAutoLock l(&m_csReceive);
  if (!pSample) return E_FAIL;
  if (flushing_) return S_OK;
  if (!engine_) return E_FAIL;
  const LONG len = pSample->GetActualDataLength();

  AM_MEDIA_TYPE* type = nullptr;
  if (pSample->GetMediaType(&type) == S_OK && type) {
    if (type->pbFormat && type->cbFormat >= sizeof(WAVEFORMATEX)) {
      const auto* w = reinterpret_cast<const WAVEFORMATEX*>(type->pbFormat);
      if (static_cast<int>(w->nSamplesPerSec) != m_Params.srcRatio) {
        input_type_ = *type;
        m_Params.srcRatio = static_cast<int>(w->nSamplesPerSec);
        CreateEngine();
      }
    }
    DeleteMediaType(type);
  }
  if (!engine_) return E_FAIL;

  const WAVEFORMATEX* in = Wave(m_pInput->CurrentMediaType());
  const WAVEFORMATEX* out = Wave(m_pOutput->CurrentMediaType());
  if (!in || !out) return E_FAIL;
  const uint32_t in_ch = in->nChannels, bits = in->wBitsPerSample;
  const uint32_t out_ch = out->nChannels, out_bits = out->wBitsPerSample;

  BYTE* data = nullptr;
  HRESULT hr = pSample->GetPointer(&data);
  REFERENCE_TIME start = 0, stop = 0;
  if (SUCCEEDED(pSample->GetTime(&start, &stop)))
    timeline_.AddInput(start, stop, static_cast<int64_t>(uint32_t(len) / in_ch * 8 / bits));
  if (FAILED(hr) || !data) return E_FAIL;

  const uint32_t piece = in_ch * bits * kBlockFrames / 8;
  // Whole frames only, so no piece splits a frame.
  const uint32_t frame_bytes = in_ch * bits / 8;
  uint32_t left = len > 0 ? uint32_t(len) : 0;
  if (frame_bytes) left -= left % frame_bytes;
  HRESULT last = S_OK;
  for (uint32_t off = 0; off < left; off += piece) {
    const uint32_t n = std::min(piece, left - off);
    engine_->PushInput(data + off, n);
    while (engine_->IsReady()) {
      ComPtr<IMediaSample> outSample;
      hr = m_pOutput->GetDeliveryBuffer(outSample.put(), nullptr, nullptr, 0);
      if (FAILED(hr) || !outSample) return E_FAIL;
      BYTE* dst = nullptr;
      if (FAILED(outSample->GetPointer(&dst)) || !dst) {
        return E_FAIL;
      }
      uint32_t written = 0;
      engine_->ProduceBlock(dst, static_cast<uint32_t>(outSample->GetSize()), &written);
      REFERENCE_TIME s = 0, e = 0;
      timeline_.TakeOutput(static_cast<int64_t>(written / out_ch * 8 / out_bits), &s, &e);
      hr = outSample->SetTime(&s, &e);
      if (SUCCEEDED(hr)) hr = outSample->SetActualDataLength(static_cast<LONG>(written));
      if (FAILED(hr)) {
        // A sample that cannot carry the block is not delivered: the stream stops with the reason.
        outSample.reset();
        NotifyEvent(EC_ERRORABORT, hr, 0);
        return hr;
      }
      hr = m_pOutput->Deliver(outSample.get());
      outSample.reset();
      if (FAILED(hr)) return E_FAIL;
      last = hr;
    }
  }
  return last;
}

HRESULT CAudioResamplerFilter::EndOfStream() {
  CAutoLock l(&m_csReceive);
  if (!engine_) {
    // Still end the stream downstream so the graph completes; report the missing engine.
    CTransformFilter::EndOfStream();
    return VFW_E_WRONG_STATE;
  }
  const WAVEFORMATEX* out = Wave(m_pOutput->CurrentMediaType());
  while (out && out->nChannels && out->wBitsPerSample) {
    ComPtr<IMediaSample> outSample;
    if (FAILED(m_pOutput->GetDeliveryBuffer(outSample.put(), nullptr, nullptr, 0)) || !outSample) break;
    BYTE* dst = nullptr;
    if (FAILED(outSample->GetPointer(&dst)) || !dst) {
      break;
    }
    uint32_t written = 0;
    engine_->Flush(dst, static_cast<uint32_t>(outSample->GetSize()), &written);
    if (written == 0) {
      break;
    }
    REFERENCE_TIME s = 0, e = 0;
    timeline_.TakeOutput(static_cast<int64_t>(written / out->nChannels * 8 / out->wBitsPerSample), &s, &e);
    HRESULT hr = outSample->SetTime(&s, &e);
    if (SUCCEEDED(hr)) hr = outSample->SetActualDataLength(static_cast<LONG>(written));
    if (SUCCEEDED(hr)) hr = m_pOutput->Deliver(outSample.get());
    outSample.reset();
    if (FAILED(hr)) {
      NotifyEvent(EC_ERRORABORT, hr, 0);
      return hr;
    }
  }
  return CTransformFilter::EndOfStream();
}

HRESULT CAudioResamplerFilter::BeginFlush() {
  if (!engine_) return E_FAIL;
  flushing_ = true;
  // Downstream first, so a Receive blocked on an output buffer returns; then reset under the
  // receive lock so the reset never overlaps a Receive in progress.
  HRESULT hr = CTransformFilter::BeginFlush();
  CAutoLock l(&m_csReceive);
  timeline_.Reset();
  if (engine_) engine_->Reset();
  return hr;
}

HRESULT CAudioResamplerFilter::EndFlush() {
  flushing_ = false;
  return CTransformFilter::EndFlush();
}

// ---- parameters ----

HRESULT CAudioResamplerFilter::ApplyParams(LONG count, const GUID* ids, VARIANT* reason) {
  int src = m_Params.srcRatio, dst = m_Params.dstRatio;
  for (LONG i = 0; i < count; ++i) {
    ComPtr<IParamConfig> param;
    if (FAILED(GetParamConfig(&ids[i], param.put())) || !param) break;
    const bool is_src = ids[i] == ARF_SourceRatio, is_dst = ids[i] == ARF_DestinationRatio;
    if (!is_src && !is_dst) {
      param.reset();
      continue;
    }
    VARIANT v, n;
    VariantInit(&v);
    VariantInit(&n);
    HRESULT hr = param->GetValue(&v, FALSE);
    param.reset();
    if (SUCCEEDED(hr)) hr = VariantChangeType(&n, &v, 0, VT_I4);
    VariantClear(&v);
    if (FAILED(hr) || n.lVal <= 0) {
      SetReason(reason, is_src ? u"Src ratio must be > 0" : u"Dst ratio must be > 0");
      return E_FAIL;
    }
    (is_src ? src : dst) = n.lVal;
  }
  m_Params.srcRatio = src;
  m_Params.dstRatio = dst;
  bool stopped;
  {
    CAutoLock l(&m_csFilter);
    stopped = IsStopped();
  }
  if (stopped && m_pOutput && m_pOutput->IsConnected()) ReconnectPin(m_pOutput, nullptr);
  return S_OK;
}
