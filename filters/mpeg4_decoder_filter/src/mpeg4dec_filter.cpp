#include "mpeg4dec_internal.h"

#include <ModulePersist.h>
#include <PrivateSettings.h>
#include <win32/module.h>
#include <win32/registry.h>

#include <algorithm>
#include <string>

#include <cstring>
#include <new>
#include <numeric>

namespace {

constexpr WCHAR kName[] = u"Veltrane MPEG-4 Video Decoder";
WCHAR kInPinName[] = u"In";
WCHAR kOutPinName[] = u"Out";

const AMOVIESETUP_MEDIATYPE kInTypes[] = {
    {&MEDIATYPE_Video, &kInSubtypes[0]},  {&MEDIATYPE_Video, &kInSubtypes[1]},
    {&MEDIATYPE_Video, &kInSubtypes[2]},  {&MEDIATYPE_Video, &kInSubtypes[3]},
    {&MEDIATYPE_Video, &kInSubtypes[4]},  {&MEDIATYPE_Video, &kInSubtypes[5]},
    {&MEDIATYPE_Video, &kInSubtypes[6]},  {&MEDIATYPE_Video, &kInSubtypes[7]},
    {&MEDIATYPE_Video, &kInSubtypes[8]},  {&MEDIATYPE_Video, &kInSubtypes[9]},
    {&MEDIATYPE_Video, &kInSubtypes[10]}, {&MEDIATYPE_Video, &kInSubtypes[11]},
    {&MEDIATYPE_Video, &kInSubtypes[12]}};
const AMOVIESETUP_MEDIATYPE kOutTypes[] = {{&MEDIATYPE_Video, &GUID_NULL}};
const AMOVIESETUP_PIN kPins[] = {
    {kInPinName, FALSE, FALSE, FALSE, FALSE, &CLSID_NULL, nullptr, 13, kInTypes},
    {kOutPinName, FALSE, TRUE, FALSE, FALSE, &CLSID_NULL, nullptr, 1, kOutTypes},
};
const AMOVIESETUP_FILTER kSetup = {&CLSID_Mpeg4Decoder, kName, 0x5FFFFF, 2, kPins};

}  // namespace

const BITMAPINFOHEADER* Bitmap(const CMediaType& mt) {
  if (!mt.Format()) return nullptr;
  if (*mt.FormatType() == FORMAT_VideoInfo && mt.FormatLength() >= sizeof(VIDEOINFOHEADER))
    return &reinterpret_cast<const VIDEOINFOHEADER*>(mt.Format())->bmiHeader;
  if ((*mt.FormatType() == FORMAT_VideoInfo2 || *mt.FormatType() == FORMAT_MPEG2Video) &&
      mt.FormatLength() >= sizeof(VIDEOINFOHEADER2))
    return &reinterpret_cast<const VIDEOINFOHEADER2*>(mt.Format())->bmiHeader;
  return nullptr;
}

const AMOVIESETUP_FILTER* Mpeg4DecoderSetup() { return &kSetup; }

// ---------------------------------------------------------------------------------------------
// Filter object

CMpeg4DecFilter::CMpeg4DecFilter(LPUNKNOWN pUnk, HRESULT* phr)
    : CBaseFilter("Veltrane MPEG-4 Video Decoder", pUnk, &filter_lock_, CLSID_Mpeg4Decoder, phr),
      CModuleConfigParam(&CLSID_Mpeg4Decoder, 1, &m_Params) {
  using namespace ModuleConfig;
  ModuleConfigParam& r = m_Params;
  auto skip = [](CBaseParam* p) {
    p->AddValidValue(new CLimitImpl<unsigned long>(0, u"Decode all frames"));
    p->AddValidValue(new CLimitImpl<unsigned long>(1, u"Decode I, P - frames"));
    p->AddValidValue(new CLimitImpl<unsigned long>(2, u"Decode only I - frames"));
    p->AddValidValue(new CLimitImpl<unsigned long>(3, u"Obey quality messages"));
    return p;
  };
  auto resil = [](CBaseParam* p) {
    p->AddValidValue(new CLimitImpl<unsigned long>(0, u"Skip till intra"));
    p->AddValidValue(new CLimitImpl<unsigned long>(1, u"Decode anyway"));
    return p;
  };
  auto on_off = [](CBaseParam* p) {
    p->AddValidValue(new CLimitImpl<int>(0, u"Off"));
    p->AddValidValue(new CLimitImpl<int>(1, u"On"));
    return p;
  };
  auto deint = [](CBaseParam* p) {
    p->AddValidValue(new CLimitImpl<unsigned long>(0, u"None"));
    p->AddValidValue(new CLimitImpl<unsigned long>(1, u"Vertical filter"));
    p->AddValidValue(new CLimitImpl<unsigned long>(2, u"Field interpolation"));
    p->AddValidValue(new CLimitImpl<unsigned long>(3, u"VMR"));
    p->AddValidValue(new CLimitImpl<unsigned long>(4, u"Auto"));
    return p;
  };
  auto range = [](CBaseParam* p, long lo, long hi) {
    p->SetRange(new CParamRange<long>(lo, hi, 1));
    return p;
  };
  auto* skip_mode = &r.skip_mode;
  auto* resilience = &r.error_resilience;
  auto* deinterlace = &r.deinterlace;
  static_assert(sizeof(unsigned long) == 8 || sizeof(unsigned long) == 4);
  // The library binds `unsigned long` to 32-bit fields (the 32-bit platform's ULONG).
  AddParam(
      skip(new CParamImpl<unsigned long>(this, &M4VD_SkipMode, false, 3, skip_mode, u"Skip mode", FALSE)));
  AddParam(
      skip(new CParamImpl<unsigned long>(this, &M4VD_SkipMode2, false, 3, skip_mode, u"Skip mode", TRUE)));
  AddParam(resil(new CParamImpl<unsigned long>(this, &M4VD_ErrorResilience, false, 0, resilience,
                                               u"Error recelience mode", FALSE)));
  AddParam(resil(new CParamImpl<unsigned long>(this, &M4VD_ErrorResilience2, false, 0, resilience,
                                               u"Error recelience mode", TRUE)));
  AddParam(on_off(new CParamImpl<int>(this, &M4VD_PostProcessing, false, 0, &r.post_processing,
                                      u"Post processing", FALSE)));
  AddParam(on_off(new CParamImpl<int>(this, &M4VD_PostProcessing2, false, 0, &r.post_processing,
                                      u"Post processing", TRUE)));
  auto* deblock = new CParamImpl<int>(this, &M4VD_DeblockStrength, false, 100, &r.deblock_strength,
                                      u"Deblock strength (%%)", FALSE);
  deblock->SetRange(new CParamRange<int>(0, 200, 1));
  AddParam(deblock);
  AddParam(range(
      new CParamImpl<long>(this, &M4VD_Brightness, false, 128, &r.brightness, u"Brightness", FALSE), 0, 255));
  AddParam(range(
      new CParamImpl<long>(this, &M4VD_Brightness2, false, 128, &r.brightness, u"Brightness", TRUE), 0, 255));
  AddParam(
      range(new CParamImpl<long>(this, &M4VD_Contrast, false, 128, &r.contrast, u"Contrast", TRUE), 0, 255));
  AddParam(
      on_off(new CParamImpl<int>(this, &M4VD_DisplayOSD, false, 0, &r.display_osd, u"Display OSD", FALSE)));
  AddParam(
      on_off(new CParamImpl<int>(this, &M4VD_DisplayOSD2, false, 0, &r.display_osd, u"Display OSD", TRUE)));
  AddParam(deint(
      new CParamImpl<unsigned long>(this, &M4VD_Deinterlace, false, 0, deinterlace, u"Deinterlace", FALSE)));
  AddParam(deint(
      new CParamImpl<unsigned long>(this, &M4VD_Deinterlace2, false, 0, deinterlace, u"Deinterlace", TRUE)));
  auto* idct = new CParamImpl<unsigned long>(this, &M4VD_IdctPrecision, false, 0, &r.idct_precision,
                                             u"IDCT precision", TRUE);
  idct->AddValidValue(new CLimitImpl<unsigned long>(0, u"Integer"));
  idct->AddValidValue(new CLimitImpl<unsigned long>(1, u"Float"));
  AddParam(idct);
  AddParam(new CParamImpl<unsigned long>(this, &M4VD_DecodedFrames, false, 0, &r.decoded_frames,
                                         u"Decoded frames", FALSE));
  AddParam(new CParamImpl<unsigned long>(this, &M4VD_SkippedFrames, false, 0, &r.skipped_frames,
                                         u"Skipped frames", FALSE));
  AddParam(new CParamImpl<unsigned long long>(this, &M4VD_MediaTimeStart, true, 0, &r.media_time_start,
                                              u"MediaTime Start", FALSE));
  AddParam(new CParamImpl<unsigned long long>(this, &M4VD_MediaTimeStop, true, 0, &r.media_time_stop,
                                              u"MediaTime Stop", FALSE));
  AddParam(new CParamImpl<unsigned long>(this, &M4VD_ResetStatistics, false, 0, &r.reset_statistics,
                                         u"Reset statistics", FALSE));
  AddParam(new CParamImpl<int>(this, &M4VD_Reserved, false, 0, &r.reserved_param, u"", FALSE));
  AddParam(
      on_off(new CParamImpl<int>(this, &M4VD_StreamOrder, false, 0, &r.stream_order, u"Stream order", TRUE)));
  AddParam(on_off(new CParamImpl<int>(this, &M4VD_WholeFramePerSample, false, 0, &r.whole_frame_per_sample,
                                      u"Whole frame per sample", TRUE)));

  stop_event_ = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  in_image_.bmiHeader.biWidth = 320;
  in_image_.bmiHeader.biHeight = 240;
  out_image_.bmiHeader.biWidth = 320;
  out_image_.bmiHeader.biHeight = 240;
  HRESULT hr = S_OK;
  input_ = new (std::nothrow) CCodecInputPin(this, &hr);
  output_ = new (std::nothrow) CCodecOutputPin(this, &hr);
  if (!input_ || !output_ || !stop_event_) hr = E_OUTOFMEMORY;
  ResetToDefaults();
  const std::u16string key =
      ModuleConfig::HostSettingsKey(u"Software\\Veltrane\\Veltrane MPEG-4 Video Decoder");
  if (!key.empty() && !ModuleConfig::PrivateSettings())
    LoadFromRegistry(HKEY_CURRENT_USER, key.c_str(), TRUE);
  if (phr && FAILED(hr)) *phr = hr;
}

CMpeg4DecFilter::~CMpeg4DecFilter() {
  CAutoLock l(&filter_lock_);
  CAutoLock d(&decoder_lock_);
  engine_.Close();
  delete input_;
  delete output_;
  const std::u16string key =
      ModuleConfig::HostSettingsKey(u"Software\\Veltrane\\Veltrane MPEG-4 Video Decoder");
  if (!key.empty() && !ModuleConfig::PrivateSettings()) SaveToRegistry(HKEY_CURRENT_USER, key.c_str(), TRUE);
  stream_info_callbacks_.clear();
  if (stop_event_) CloseHandle(stop_event_);
}

CUnknown* CMpeg4DecFilter::CreateInstance(LPUNKNOWN pUnk, HRESULT* phr) {
  HRESULT hr = S_OK;
  auto* f = new (std::nothrow) CMpeg4DecFilter(pUnk, &hr);
  if (!f || FAILED(hr)) {
    delete f;
    if (phr) *phr = E_OUTOFMEMORY;
    return nullptr;
  }
  if (phr) *phr = S_OK;
  return f;
}

STDMETHODIMP CMpeg4DecFilter::NonDelegatingQueryInterface(REFIID riid, void** ppv) {
  if (!ppv) return E_POINTER;
  if (riid == IID_IPersist || riid == IID_IPersistStream || riid == IID_IModuleConfig)
    return GetInterface(static_cast<IModuleConfig*>(this), ppv);
  if (riid == IID_ISpecifyPropertyPages) return GetInterface(static_cast<ISpecifyPropertyPages*>(this), ppv);
  if (riid == IID_IMPEG4DecAnalyzer) return GetInterface(static_cast<IMPEG4DecAnalyzer*>(this), ppv);
  if (riid == IID_IMPEGVideoDecoderStreamInfo)
    return GetInterface(static_cast<IMPEGVideoDecoderStreamInfo*>(this), ppv);
  return CBaseFilter::NonDelegatingQueryInterface(riid, ppv);
}

HRESULT CMpeg4DecFilter::GetPictureAnalysis(void** analysis) {
  Mpeg4PictureAnalysis* a = nullptr;
  if (analysis && engine_.GetAnalysis(&a) == 0 && a) *analysis = a;
  return S_OK;
}

HRESULT CMpeg4DecFilter::RegisterStreamInfoCallback(IMPEGVideoDecoderStreamInfoCallback* callback) {
  if (!callback) return E_POINTER;
  stream_info_callbacks_.push_back(callback);
  return S_OK;
}

HRESULT CMpeg4DecFilter::UnregisterStreamInfoCallback(IMPEGVideoDecoderStreamInfoCallback* callback) {
  for (auto it = stream_info_callbacks_.begin(); it != stream_info_callbacks_.end(); ++it)
    if (*it == callback) {
      stream_info_callbacks_.erase(it);
      break;
    }
  return S_OK;
}

HRESULT CMpeg4DecFilter::GetStreamInfoValues(void* first, DWORD, void* second) {
  if (!first || !second) return E_POINTER;
  return E_FAIL;  // the filter never holds a stream description
}

void CMpeg4DecFilter::NotifyCapture() { NotifyCallbacks(1, &M4VD_Capture); }

// The capture GUID answers with a snapshot of the current picture: an 8-byte head (bitmap address,
// bitmap size), a bitmap header and bottom-up BGR24 rows, in one task-allocator block.
STDMETHODIMP CMpeg4DecFilter::GetValue(const GUID* pParamID, VARIANT* pValue) {
  if (!pParamID || *pParamID != M4VD_Capture) return CModuleConfigParam::GetValue(pParamID, pValue);
  if (!pValue) return E_INVALIDARG;
  CAutoLock e(&engine_lock_);
  const LONG w = in_image_.bmiHeader.biWidth, h = std::abs(in_image_.bmiHeader.biHeight);
  const double size = 24.0 * h * w / 8 + 40;
  if (size <= 0 || size > 0x7FFFFFF0) return E_FAIL;
  const size_t bytes = size_t(size);
  auto* block = static_cast<BYTE*>(CoTaskMemAlloc(bytes + 8 + sizeof(void*)));
  if (!block) return E_OUTOFMEMORY;
  // The head holds a native pointer here; the bitmap follows it.
  const size_t head = sizeof(void*) + 4;
  BYTE* bitmap = block + head;
  std::memcpy(block, &bitmap, sizeof(void*));
  const int32_t n = int32_t(bytes);
  std::memcpy(block + sizeof(void*), &n, 4);
  VariantInit(pValue);
  pValue->vt = VT_BYREF;
  pValue->byref = block;
  // The engine writes the picture of its current size; it must match the image this block was sized by.
  Mpeg4SequenceInfo s{};
  engine_.GetSequenceInfo(&s);
  if (s.width != w || s.height != h) return E_FAIL;
  HRESULT hr = engine_.CapturePicture(bitmap + 40, MPEG4DEC_BGR3);
  if (FAILED(hr)) return hr;
  BITMAPINFOHEADER bih{};
  bih.biSize = 40;
  bih.biWidth = w;
  bih.biHeight = h;
  bih.biPlanes = 1;
  bih.biBitCount = 24;
  bih.biSizeImage = DWORD(w) * DWORD(h) * 3;
  std::memcpy(bitmap, &bih, 40);
  return S_OK;
}

CBasePin* CMpeg4DecFilter::GetPin(int n) {
  if (n == 0) return input_;
  if (n == 1) return output_;
  return nullptr;
}

STDMETHODIMP CMpeg4DecFilter::GetClassID(CLSID* pClsID) {
  if (!pClsID) return E_POINTER;
  *pClsID = CLSID_Mpeg4Decoder;
  return S_OK;
}

STDMETHODIMP CMpeg4DecFilter::GetPages(CAUUID* pPages) {
  if (!pPages) return E_POINTER;
  pPages->pElems = static_cast<GUID*>(CoTaskMemAlloc(2 * sizeof(GUID)));
  if (!pPages->pElems) {
    pPages->cElems = 0;
    return E_OUTOFMEMORY;
  }
  pPages->cElems = 2;
  pPages->pElems[0] = CLSID_Mpeg4DecoderAboutPage;
  pPages->pElems[1] = CLSID_Mpeg4DecoderSettingsPage;
  return S_OK;
}

HRESULT CMpeg4DecFilter::StartStreaming() {
  downstream_refused_ = S_OK;
  if (!output_->IsConnected()) return E_INVALIDARG;
  input_->started = false;
  flushed_ = stopping_ = false;
  ComPtr<IGraphConfig> config;
  if (!m_pGraph || FAILED(m_pGraph->QueryInterface(IID_IGraphConfig, config.put_void())) || !config)
    return E_NOINTERFACE;
  output_->SetConfigInfo(config.get(), stop_event_);
  HRESULT hr = output_->StartUsingOutputPin();
  config.reset();
  if (FAILED(hr)) return hr;
  skip_effective_ = ParamSkipMode();
  lateness_ = 0;
  return S_OK;
}

STDMETHODIMP CMpeg4DecFilter::Pause() {
  CAutoLock l(&filter_lock_);
  if (m_State == State_Paused) return S_OK;
  if (input_->IsConnected() && output_->IsConnected()) {
    if (m_State == State_Stopped) {
      CAutoLock d(&decoder_lock_);
      HRESULT hr = StartStreaming();
      if (FAILED(hr)) return hr;
    }
    return CBaseFilter::Pause();
  }
  if (input_->IsConnected()) {
    m_State = State_Stopped;
    return E_INVALIDARG;
  }
  if (!eos_sent_unconnected_ && output_->IsConnected()) {
    output_->DeliverEndOfStream();
    eos_sent_unconnected_ = true;
  }
  m_State = State_Paused;
  return S_OK;
}

STDMETHODIMP CMpeg4DecFilter::Stop() {
  CAutoLock l(&filter_lock_);
  stopping_ = true;
  // Decommit first: a streaming thread waiting for an output buffer (with the decoder lock held in
  // a drain) is released before this thread asks for that lock.
  if (m_State != State_Stopped && input_->IsConnected() && output_->IsConnected()) {
    output_->Inactive();
    input_->Inactive();
    CAutoLock d(&decoder_lock_);
    engine_.Reset();
    output_->StopUsingOutputPin();
    m_State = State_Stopped;
    eos_sent_unconnected_ = false;
    return CBaseFilter::Stop();
  }
  m_State = State_Stopped;
  eos_sent_unconnected_ = false;
  return S_OK;
}
