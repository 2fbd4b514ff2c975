#include "mpeg4dec_filter.h"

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

const GUID kInSubtypes[] = {MEDIASUBTYPE_dx50, MEDIASUBTYPE_DX50, MEDIASUBTYPE_divx, MEDIASUBTYPE_DIVX,
                            MEDIASUBTYPE_xvid, MEDIASUBTYPE_XVID, MEDIASUBTYPE_MP4V, MEDIASUBTYPE_mp4v,
                            MEDIASUBTYPE_mp4s, MEDIASUBTYPE_MP4S, MEDIASUBTYPE_H263, MEDIASUBTYPE_h263,
                            MEDIASUBTYPE_s263};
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

// Accepted through the bitmap header's compression for any other subtype.
const uint32_t kCompressions[] = {Mpeg4FourCC('D', 'X', '5', '0'), Mpeg4FourCC('3', 'I', 'V', '2'),
                                  Mpeg4FourCC('H', '2', '6', '3'), Mpeg4FourCC('I', '2', '6', '3'),
                                  Mpeg4FourCC('S', '2', '6', '3'), Mpeg4FourCC('h', '2', '6', '3'),
                                  Mpeg4FourCC('s', '2', '6', '3'), Mpeg4FourCC('E', 'M', '4', 'S'),
                                  Mpeg4FourCC('D', 'I', 'V', 'X'), Mpeg4FourCC('m', 'p', '4', 'v')};

struct OutFormat {
  const GUID* subtype;
  uint32_t code;
  WORD bits;
  DWORD compression;
};
const OutFormat kOutFormats[] = {
    {&MEDIASUBTYPE_YUY2, MPEG4DEC_YUY2, 16, Mpeg4FourCC('Y', 'U', 'Y', '2')},
    {&MEDIASUBTYPE_YV12, MPEG4DEC_YV12, 12, Mpeg4FourCC('Y', 'V', '1', '2')},
    {&MEDIASUBTYPE_IYUV, MPEG4DEC_I420, 12, Mpeg4FourCC('I', 'Y', 'U', 'V')},
    {&MEDIASUBTYPE_UYVY, MPEG4DEC_UYVY, 16, Mpeg4FourCC('U', 'Y', 'V', 'Y')},
    {&MEDIASUBTYPE_RGB32, MPEG4DEC_BGR4, 32, 0},
    {&MEDIASUBTYPE_RGB24, MPEG4DEC_BGR3, 24, 0},
    {&MEDIASUBTYPE_RGB565, MPEG4DEC_R565, 16, 0},
    {&MEDIASUBTYPE_RGB555, MPEG4DEC_R555, 16, 0},
};

uint32_t CodeForSubtype(const GUID& sub) {
  for (const auto& f : kOutFormats)
    if (*f.subtype == sub) return f.code;
  if (sub == MEDIASUBTYPE_YVYU) return MPEG4DEC_YUYV;
  return 0;
}

const BITMAPINFOHEADER* Bitmap(const CMediaType& mt) {
  if (!mt.Format()) return nullptr;
  if (*mt.FormatType() == FORMAT_VideoInfo && mt.FormatLength() >= sizeof(VIDEOINFOHEADER))
    return &reinterpret_cast<const VIDEOINFOHEADER*>(mt.Format())->bmiHeader;
  if ((*mt.FormatType() == FORMAT_VideoInfo2 || *mt.FormatType() == FORMAT_MPEG2Video) &&
      mt.FormatLength() >= sizeof(VIDEOINFOHEADER2))
    return &reinterpret_cast<const VIDEOINFOHEADER2*>(mt.Format())->bmiHeader;
  return nullptr;
}

void PutInt(uint8_t* block, size_t offset, int32_t v) { std::memcpy(block + offset, &v, 4); }

// "Software\Veltrane\Veltrane MPEG-4 Video Decoder\<host program file name>", or empty.
std::u16string SettingsKey() {
  WCHAR path[4096] = {};
  const DWORD n = GetModuleFileNameW(nullptr, path, 4096);
  std::u16string p(path, path + std::min<DWORD>(n, 4095));
  const size_t slash = p.find_last_of(u"\\/");
  if (slash == std::u16string::npos || slash + 1 >= p.size()) return std::u16string();
  return std::u16string(u"Software\\Veltrane\\Veltrane MPEG-4 Video Decoder\\") + p.substr(slash + 1);
}

}  // namespace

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
  const std::u16string key = SettingsKey();
  if (!key.empty()) LoadFromRegistry(HKEY_CURRENT_USER, key.c_str(), TRUE);
  if (phr && FAILED(hr)) *phr = hr;
}

CMpeg4DecFilter::~CMpeg4DecFilter() {
  CAutoLock l(&filter_lock_);
  CAutoLock d(&decoder_lock_);
  engine_.Close();
  delete input_;
  delete output_;
  const std::u16string key = SettingsKey();
  if (!key.empty()) SaveToRegistry(HKEY_CURRENT_USER, key.c_str(), TRUE);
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
  IGraphConfig* config = nullptr;
  if (!m_pGraph || FAILED(m_pGraph->QueryInterface(IID_IGraphConfig, reinterpret_cast<void**>(&config))) ||
      !config)
    return E_NOINTERFACE;
  output_->SetConfigInfo(config, stop_event_);
  HRESULT hr = output_->StartUsingOutputPin();
  config->Release();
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

// ---------------------------------------------------------------------------------------------
// Parameters

void CMpeg4DecFilter::FillSettingsBlock(int32_t order_word) {
  std::memset(settings_block_, 0, sizeof(settings_block_));
  PutInt(settings_block_, 0, m_Params.post_processing);
  PutInt(settings_block_, 4, m_Params.deblock_strength);
  PutInt(settings_block_, 48, m_Params.display_osd);
  PutInt(settings_block_, 92, int32_t(skip_effective_));
  PutInt(settings_block_, 96, int32_t(m_Params.error_resilience));
  PutInt(settings_block_, 100, int32_t(m_Params.deinterlace));
  PutInt(settings_block_, 104, int32_t(m_Params.idct_precision));
  PutInt(settings_block_, 108, order_word);
  PutInt(settings_block_, 228, m_Params.brightness);
  PutInt(settings_block_, 232, m_Params.contrast);
}

HRESULT CMpeg4DecFilter::ApplyParams(LONG count, const GUID* ids, VARIANT*) {
  const uint32_t old_deinterlace = m_Params.deinterlace;
  for (LONG i = 0; i < count; ++i) {
    IParamConfig* param = nullptr;
    if (FAILED(GetParamConfig(&ids[i], &param)) || !param) continue;
    VARIANT v, n;
    VariantInit(&v);
    VariantInit(&n);
    if (SUCCEEDED(param->GetValue(&v, FALSE)) && SUCCEEDED(VariantChangeType(&n, &v, 0, VT_I8))) {
      const long long x = n.llVal;
      const GUID& id = ids[i];
      if (id == M4VD_SkipMode || id == M4VD_SkipMode2) {
        m_Params.skip_mode = uint32_t(x);
        skip_effective_ = uint32_t(x);
      } else if (id == M4VD_ErrorResilience || id == M4VD_ErrorResilience2) {
        m_Params.error_resilience = uint32_t(x);
      } else if (id == M4VD_PostProcessing || id == M4VD_PostProcessing2) {
        m_Params.post_processing = int32_t(x);
      } else if (id == M4VD_DeblockStrength) {
        m_Params.deblock_strength = int32_t(x);
      } else if (id == M4VD_Brightness || id == M4VD_Brightness2) {
        m_Params.brightness = int32_t(x);
      } else if (id == M4VD_Contrast) {
        m_Params.contrast = int32_t(x);
      } else if (id == M4VD_DisplayOSD || id == M4VD_DisplayOSD2) {
        m_Params.display_osd = int32_t(x);
      } else if (id == M4VD_Deinterlace || id == M4VD_Deinterlace2) {
        m_Params.deinterlace = uint32_t(x);
      } else if (id == M4VD_IdctPrecision) {
        m_Params.idct_precision = uint32_t(x);
      } else if (id == M4VD_DecodedFrames) {
        m_Params.decoded_frames = uint32_t(x);
      } else if (id == M4VD_SkippedFrames) {
        m_Params.skipped_frames = uint32_t(x);
      } else if (id == M4VD_ResetStatistics) {
        m_Params.reset_statistics = uint32_t(x);
        if (x == 0) {
          m_Params.decoded_frames = m_Params.skipped_frames = 0;
          const GUID ids2[2] = {M4VD_SkippedFrames, M4VD_DecodedFrames};
          NotifyCallbacks(2, ids2);
        }
      } else if (id == M4VD_Reserved) {
        m_Params.reserved_param = int32_t(x);
      } else if (id == M4VD_StreamOrder) {
        m_Params.stream_order = int32_t(x);
      } else if (id == M4VD_WholeFramePerSample) {
        m_Params.whole_frame_per_sample = int32_t(x);
      }
    }
    VariantClear(&v);
    VariantClear(&n);
    param->Release();
  }
  FillSettingsBlock(m_Params.whole_frame_per_sample == 1 ? 1 : m_Params.stream_order);
  engine_.StageSettings(settings_block_);
  // A change to or from "VMR" deinterlacing changes the output type's interlace flags.
  if (old_deinterlace != m_Params.deinterlace && (old_deinterlace == 3 || m_Params.deinterlace == 3)) {
    if (IsStopped() && input_ && output_ && input_->IsConnected() && output_->IsConnected()) {
      ReconnectPin(output_, nullptr);
      reconnect_pending_ = false;
    } else {
      reconnect_pending_ = true;
    }
  } else {
    reconnect_pending_ = false;
  }
  return S_OK;
}

// ---------------------------------------------------------------------------------------------
// Decode loop

HRESULT CMpeg4DecFilter::StartDecoding(const BYTE* data, LONG length) {
  {
    CAutoLock d(&decoder_lock_);
    last_stop_ = 0;
    engine_.Init();
    skip_effective_ = ParamSkipMode();
    FillSettingsBlock(m_Params.stream_order);
    out_frame_bytes_ = CMpeg4DecEngine::BitsPerPixel(out_code_) * std::abs(out_image_.bmiHeader.biHeight) *
                       out_image_.bmiHeader.biWidth / 8;
    engine_.SetFormat(
        out_code_, out_image_.bmiHeader.biWidth,
        flip_ ? -std::abs(out_image_.bmiHeader.biHeight) : std::abs(out_image_.bmiHeader.biHeight));
    engine_.StageSettings(settings_block_);
    if (!dsi_.empty()) {
      uint32_t status = 0;
      engine_.DecodeStep(dsi_.data(), uint32_t(dsi_.size()), EngineTime(), &status);
    }
    engine_.SetSegment(segment_start_, segment_rate_);
  }
  return DecodeSample(data, length, false);
}

void CMpeg4DecFilter::HandleSequence() {
  Mpeg4SequenceInfo s{};
  engine_.GetSequenceInfo(&s);
  const bool size_changed =
      s.width && s.height &&
      (s.width != in_image_.bmiHeader.biWidth || s.height != std::abs(in_image_.bmiHeader.biHeight));
  const bool aspect_changed = s.aspect_num && s.aspect_den &&
                              (DWORD(s.aspect_num) != in_image_.dwPictAspectRatioX ||
                               DWORD(s.aspect_den) != in_image_.dwPictAspectRatioY);
  if (size_changed || aspect_changed || reconnect_pending_) {
    if (s.width && s.height) {
      in_image_.bmiHeader.biWidth = s.width & 0xFFFF;
      in_image_.bmiHeader.biHeight = s.height & 0xFFFF;
    }
    const bool square = !(s.aspect_num && s.aspect_den);
    in_image_.dwPictAspectRatioX = square ? 1 : DWORD(s.aspect_num);
    in_image_.dwPictAspectRatioY = square ? 1 : DWORD(s.aspect_den);
    output_->ReleaseHeld();
    const HRESULT hr = output_->ReconnectOutput();
    reconnect_pending_ = false;
    if (hr == S_OK) type_changed_ = true;
  }
}

HRESULT CMpeg4DecFilter::DeliverPicture(BYTE* buffer, LONG length) {
  if (!buffer || length == 0) return S_OK;
  REFERENCE_TIME start = 0, stop = out_image_.AvgTimePerFrame;
  if (!preroll_) {
    start = picture_times_.start;
    stop = picture_times_.stop;
    last_stop_ = stop;
  }
  Mpeg4FrameCounts counts{};
  if (engine_.GetFrameCounts(&counts) == 0 && engine_.IsOpen()) {
    m_Params.decoded_frames = counts.decoded;
    m_Params.skipped_frames = counts.skipped;
  }
  IMediaSample* s = output_->Held();
  if (!s) return S_OK;
  if (type_changed_) {
    CMediaType mt(output_->CurrentMediaType());
    s->SetMediaType(&mt);
    type_changed_ = false;
  }
  if (flushed_ || stopping_) return S_OK;
  if (s->GetActualDataLength() != length) s->SetActualDataLength(length);
  IMediaSample2* s2 = nullptr;
  bool done = false;
  if (SUCCEEDED(s->QueryInterface(IID_IMediaSample2, reinterpret_cast<void**>(&s2))) && s2) {
    AM_SAMPLE2_PROPERTIES props{};
    if (SUCCEEDED(s2->GetProperties(sizeof(props), reinterpret_cast<BYTE*>(&props)))) {
      DWORD flags = m_Params.deinterlace == 3 ? 0x4 : 0;
      Mpeg4PictureAnalysis* a = nullptr;
      if (engine_.GetAnalysis(&a) == 0 && a) {
        if (a->coding_type == 1 || a->coding_type == 3) flags |= 0x10;
        if (a->coding_type == 2) flags |= 0x20;
      }
      props.dwTypeSpecificFlags = flags;
      props.dwSampleFlags |= 0x111;
      props.tStart = start;
      props.tStop = stop;
      s2->SetProperties(sizeof(props), reinterpret_cast<const BYTE*>(&props));
      done = true;
    }
    s2->Release();
  }
  if (!done) {
    s->SetTime(&start, &stop);
    s->SetSyncPoint(TRUE);
  }
  s->SetPreroll(preroll_);
  s->SetDiscontinuity(discontinuity_);
  discontinuity_ = false;
  output_->DeliverSample(s);
  return S_OK;
}

HRESULT CMpeg4DecFilter::DecodeSample(const BYTE* data, LONG length, bool discontinuity) {
  if (discontinuity) {
    CAutoLock d(&decoder_lock_);
    DrainPictures();
    engine_.Reset();
    lateness_ = 0;
  }
  if (lateness_ < 750000) skip_effective_ = ParamSkipMode();
  discontinuity_ = discontinuity;
  PutInt(settings_block_, 92, int32_t(skip_effective_));
  engine_.StageSettings(settings_block_);
  if (segment_start_ >= sample_start_) engine_.SetSegment(segment_start_, segment_rate_);
  const bool sample_preroll = preroll_;
  uint32_t status = 0;
  uint32_t result = 0;
  do {
    BYTE* buffer = nullptr;
    if (output_->GetOutputBuffer(&buffer) != S_OK) return S_FALSE;
    {
      CAutoLock d(&decoder_lock_);
      CAutoLock e(&engine_lock_);
      engine_.SetOutputBuffer(buffer);
      result = engine_.DecodeStep(data, uint32_t(length), EngineTime(), &status);
    }
    if (status & DEC_STATUS_SEQUENCE) {
      HandleSequence();
      if (!output_->Held()) buffer = nullptr;
    }
    if (status & DEC_STATUS_PICTURE) {
      Mpeg4PictureTimes* t = nullptr;
      engine_.GetPictureTimes(&t);
      if (t) picture_times_ = *t;
      preroll_ = sample_preroll || picture_times_.start < 0;
      if (picture_times_.start < last_stop_) picture_times_.start = last_stop_;
      if (picture_times_.stop <= picture_times_.start) picture_times_.stop = picture_times_.start + 1;
      const int64_t d = picture_times_.stop - last_stop_;
      if (lateness_ > d) lateness_ -= d;
      if (status & DEC_STATUS_DELIVER) {
        NotifyCapture();
        if (buffer) DeliverPicture(buffer, out_frame_bytes_);
      }
    }
    output_->ReleaseHeld();
  } while (result == 0);
  output_->ReleaseHeld();
  if (m_Params.whole_frame_per_sample) DrainPictures();
  // Downstream refusing a sample ends the stream upstream too (a sink that failed stays failed).
  if (FAILED(downstream_refused_)) return downstream_refused_;
  return S_OK;
}

HRESULT CMpeg4DecFilter::DrainPictures() {
  uint32_t status = 0;
  do {
    BYTE* buffer = nullptr;
    if (output_->GetOutputBuffer(&buffer) != S_OK) break;
    {
      CAutoLock d(&decoder_lock_);
      engine_.SetOutputBuffer(buffer);
      status = 0;
      engine_.DecodeStep(nullptr, 0, 0, &status);
    }
    if (status & DEC_STATUS_PICTURE) NotifyCapture();
    if ((status & DEC_STATUS_PICTURE) && buffer) {
      Mpeg4PictureTimes* t = nullptr;
      engine_.GetPictureTimes(&t);
      if (t) picture_times_ = *t;
      preroll_ = picture_times_.start < 0;
      DeliverPicture(buffer, out_frame_bytes_);
    }
    output_->ReleaseHeld();
  } while (status & DEC_STATUS_PICTURE);
  output_->ReleaseHeld();
  return S_OK;
}

// ---------------------------------------------------------------------------------------------
// Input pin

CCodecInputPin::CCodecInputPin(CMpeg4DecFilter* filter, HRESULT* phr)
    : CBaseInputPin("Video In", filter, &filter->filter_lock_, phr, u"Video In"), filter_(filter) {}

HRESULT CCodecInputPin::CheckMediaType(const CMediaType* mt) {
  if (!mt) return E_POINTER;
  CAutoLock d(&filter_->decoder_lock_);
  const GUID& ft = *mt->FormatType();
  if (*mt->Type() != MEDIATYPE_Video ||
      !(ft == FORMAT_VideoInfo || ft == FORMAT_VideoInfo2 || ft == FORMAT_MPEG2Video))
    return VFW_E_TYPE_NOT_ACCEPTED;
  if (!mt->Format()) return E_POINTER;
  // Decoder-specific info from the format block; a short block carries none.
  std::vector<BYTE> dsi;
  const BYTE* f = mt->Format();
  const ULONG n = mt->FormatLength();
  if (ft == FORMAT_MPEG2Video && n >= 132) {
    const auto* m = reinterpret_cast<const MPEG2VIDEOINFO*>(f);
    if (m->cbSequenceHeader > 0 && 132 + uint64_t(m->cbSequenceHeader) <= n)
      dsi.assign(f + 132, f + 132 + m->cbSequenceHeader);
  } else if (ft == FORMAT_VideoInfo && n >= 89) {
    dsi.assign(f + 88, f + n);
  } else if (ft == FORMAT_VideoInfo2 && n > 112) {
    dsi.assign(f + 112, f + n);
  }
  bool ok = false;
  for (const GUID& g : kInSubtypes)
    if (g != MEDIASUBTYPE_s263 && *mt->Subtype() == g) ok = true;
  if (!ok && ft != FORMAT_MPEG2Video) {
    const BITMAPINFOHEADER* bmi = Bitmap(*mt);
    if (bmi)
      for (uint32_t c : kCompressions)
        if (bmi->biCompression == c) ok = true;
  }
  if (!ok) return VFW_E_TYPE_NOT_ACCEPTED;
  // A query does not change the live configuration: the info is kept only at connection time.
  if (!IsConnected()) filter_->dsi_ = std::move(dsi);
  return S_OK;
}

HRESULT CCodecInputPin::CompleteConnect(IPin* pReceivePin) {
  if (!pReceivePin) return E_POINTER;
  AM_MEDIA_TYPE amt{};
  if (FAILED(pReceivePin->ConnectionMediaType(&amt))) return VFW_E_TYPE_NOT_ACCEPTED;
  CMediaType mt(amt);
  FreeMediaType(amt);
  if (!mt.Format()) return E_POINTER;
  VIDEOINFOHEADER2& img = filter_->in_image_;
  if (*mt.FormatType() == FORMAT_VideoInfo && mt.FormatLength() >= sizeof(VIDEOINFOHEADER)) {
    const auto* v = reinterpret_cast<const VIDEOINFOHEADER*>(mt.Format());
    img.rcSource = v->rcSource;
    img.rcTarget = v->rcTarget;
    img.dwBitRate = v->dwBitRate;
    img.dwBitErrorRate = v->dwBitErrorRate;
    img.AvgTimePerFrame = v->AvgTimePerFrame;
    img.bmiHeader = v->bmiHeader;
  } else if (mt.FormatLength() >= sizeof(VIDEOINFOHEADER2)) {
    std::memcpy(&img, mt.Format(), sizeof(VIDEOINFOHEADER2));
  }
  // The pixel shape: the one the upstream's picture aspect implies, else square. Knowing it now
  // spares a reconnection at the first picture, which cannot happen while streaming.
  const uint64_t ax = img.dwPictAspectRatioX, ay = img.dwPictAspectRatioY;
  const uint64_t w = uint64_t(std::abs(img.bmiHeader.biWidth)),
                 h = uint64_t(std::abs(img.bmiHeader.biHeight));
  img.dwPictAspectRatioX = img.dwPictAspectRatioY = 1;
  if (*mt.FormatType() != FORMAT_VideoInfo && ax && ay && w && h && ax <= 0xFFFF && ay <= 0xFFFF &&
      w <= 0xFFFF && h <= 0xFFFF) {
    const uint64_t n = ax * h, d = ay * w, g = std::gcd(n, d);
    if (n / g <= 0xFFFF && d / g <= 0xFFFF) {
      img.dwPictAspectRatioX = DWORD(n / g);
      img.dwPictAspectRatioY = DWORD(d / g);
    }
  }
  if (img.bmiHeader.biWidth == 0 || img.bmiHeader.biHeight == 0) {
    img.bmiHeader.biWidth = 320;
    img.bmiHeader.biHeight = 240;
  }
  if (img.AvgTimePerFrame <= 0) img.AvgTimePerFrame = 400000;
  HRESULT hr = CBaseInputPin::CompleteConnect(pReceivePin);
  {
    CAutoLock d(&filter_->decoder_lock_);
    CMpeg4DecEngine& e = filter_->engine_;
    e.Close();
    e.Create();
    if (!filter_->dsi_.empty()) {
      uint32_t status = 0;
      const BYTE probe[4] = {0, 0, 1, 0};
      e.DecodeStep(filter_->dsi_.data(), uint32_t(filter_->dsi_.size()), filter_->EngineTime(), &status);
      uint32_t st2 = 0;
      e.DecodeStep(probe, 4, filter_->EngineTime(), &st2);
      status |= st2;
      if (status & DEC_STATUS_SEQUENCE) {
        Mpeg4SequenceInfo s{};
        e.GetSequenceInfo(&s);
        img.bmiHeader.biWidth = s.width & 0xFFFF;
        img.bmiHeader.biHeight = s.height & 0xFFFF;
        if (!img.bmiHeader.biWidth || !img.bmiHeader.biHeight) {
          img.bmiHeader.biWidth = 320;
          img.bmiHeader.biHeight = 240;
        }
        const bool square = !(s.aspect_num && s.aspect_den);
        img.dwPictAspectRatioX = square ? 1 : DWORD(s.aspect_num);
        img.dwPictAspectRatioY = square ? 1 : DWORD(s.aspect_den);
      }
      e.Reset();
    }
  }
  if (SUCCEEDED(hr) && filter_->output_->IsConnected() && filter_->IsStopped())
    filter_->ReconnectPin(filter_->output_, nullptr);
  return hr;
}

STDMETHODIMP CCodecInputPin::Receive(IMediaSample* pSample) {
  if (!pSample) return E_POINTER;
  if (!filter_->stopping_ && filter_->flushed_) {
    filter_->flushed_ = false;
    CAutoLock d(&filter_->decoder_lock_);
    filter_->DrainPictures();
    filter_->engine_.Reset();
  }
  if (filter_->IsStopped() || filter_->stopping_) return S_FALSE;
  const LONG len = pSample->GetActualDataLength();
  if (len > 0) {
    BYTE* data = nullptr;
    pSample->GetPointer(&data);
    if (!data) return E_POINTER;
    filter_->preroll_ = pSample->IsPreroll() == S_OK;
    REFERENCE_TIME a = 0, b = 0;
    filter_->has_time_ = pSample->GetTime(&a, &b) == S_OK;
    filter_->sample_start_ = a;
    filter_->sample_stop_ = b;
    if (filter_->has_time_ && a < 0) filter_->preroll_ = true;
    HRESULT hr;
    if (!started) {
      hr = filter_->StartDecoding(data, len);
      started = true;
    } else {
      hr = filter_->DecodeSample(data, len, pSample->IsDiscontinuity() == S_OK);
    }
    if (hr != S_OK) return hr;
  }
  return CBaseInputPin::Receive(pSample);
}

STDMETHODIMP CCodecInputPin::EndOfStream() {
  {
    CAutoLock d(&filter_->decoder_lock_);
    if (!filter_->IsStopped() && !filter_->stopping_) filter_->DrainPictures();
  }
  filter_->output_->DeliverEndOfStream();
  return CBaseInputPin::EndOfStream();
}

STDMETHODIMP CCodecInputPin::BeginFlush() {
  CAutoLock l(&filter_->filter_lock_);
  filter_->output_->DeliverBeginFlush();
  HRESULT hr = CBaseInputPin::BeginFlush();
  CAutoLock d(&filter_->decoder_lock_);
  filter_->engine_.Reset();
  filter_->last_stop_ = 0;
  return hr;
}

STDMETHODIMP CCodecInputPin::EndFlush() {
  CAutoLock l(&filter_->filter_lock_);
  filter_->flushed_ = true;
  filter_->downstream_refused_ = S_OK;
  filter_->output_->DeliverEndFlush();
  return CBaseInputPin::EndFlush();
}

STDMETHODIMP CCodecInputPin::NewSegment(REFERENCE_TIME tStart, REFERENCE_TIME tStop, double dRate) {
  CAutoLock l(&filter_->filter_lock_);
  CAutoLock d(&filter_->decoder_lock_);
  filter_->flushed_ = filter_->stopping_ = false;
  filter_->segment_start_ = tStart;
  filter_->segment_rate_ = dRate;
  filter_->output_->DeliverNewSegment(tStart, tStop, dRate);
  return CBaseInputPin::NewSegment(tStart, tStop, dRate);
}

// ---------------------------------------------------------------------------------------------
// Output pin

CCodecOutputPin::CCodecOutputPin(CMpeg4DecFilter* filter, HRESULT* phr)
    : CDynamicOutputPin("Video Out", filter, &filter->filter_lock_, phr, u"Video Out"), filter_(filter) {
  m_bCanReconnectWhenActive = true;
}

CCodecOutputPin::~CCodecOutputPin() {
  ReleaseHeld();
  if (position_) position_->Release();
}

STDMETHODIMP CCodecOutputPin::NonDelegatingQueryInterface(REFIID riid, void** ppv) {
  if (!ppv) return E_POINTER;
  if (riid == IID_IMediaPosition || riid == IID_IMediaSeeking) {
    CAutoLock l(m_pLock);
    if (!position_) {
      HRESULT hr = CreatePosPassThru(GetOwner(), FALSE, filter_->input_, &position_);
      if (FAILED(hr)) return hr;
    }
    return position_->QueryInterface(riid, ppv);
  }
  return CDynamicOutputPin::NonDelegatingQueryInterface(riid, ppv);
}

HRESULT CCodecOutputPin::GetMediaType(int iPosition, CMediaType* mt) {
  if (!mt) return E_POINTER;
  if (!filter_->input_->IsConnected()) return VFW_E_NOT_CONNECTED;
  if (iPosition < 0) return E_INVALIDARG;
  if (iPosition > 15) return VFW_S_NO_MORE_ITEMS;
  const OutFormat& f = kOutFormats[iPosition % 8];
  const VIDEOINFOHEADER2& img = filter_->in_image_;
  const LONG w = img.bmiHeader.biWidth, h = std::abs(img.bmiHeader.biHeight);
  mt->InitMediaType();
  mt->SetType(&MEDIATYPE_Video);
  mt->SetSubtype(f.subtype);
  mt->SetTemporalCompression(FALSE);
  const DWORD image = DWORD(uint64_t(f.bits) * h * w / 8);
  mt->SetSampleSize(image);
  BITMAPINFOHEADER* bmi;
  REFERENCE_TIME avg = img.AvgTimePerFrame;
  DWORD* bitrate;
  RECT* src;
  RECT* dst;
  if (iPosition < 8) {
    mt->SetFormatType(&FORMAT_VideoInfo2);
    auto* v = reinterpret_cast<VIDEOINFOHEADER2*>(mt->AllocFormatBuffer(sizeof(VIDEOINFOHEADER2)));
    if (!v) return E_OUTOFMEMORY;
    *v = img;
    const LONG g = std::gcd(w, h) ? std::gcd(w, h) : 1;
    v->dwPictAspectRatioX = DWORD(w / g) * img.dwPictAspectRatioX;
    v->dwPictAspectRatioY = DWORD(h / g) * img.dwPictAspectRatioY;
    v->dwInterlaceFlags = filter_->m_Params.deinterlace == 3 ? 0x81 : 0;
    bmi = &v->bmiHeader;
    bitrate = &v->dwBitRate;
    src = &v->rcSource;
    dst = &v->rcTarget;
  } else {
    mt->SetFormatType(&FORMAT_VideoInfo);
    auto* v = reinterpret_cast<VIDEOINFOHEADER*>(mt->AllocFormatBuffer(sizeof(VIDEOINFOHEADER)));
    if (!v) return E_OUTOFMEMORY;
    std::memset(v, 0, sizeof(*v));
    v->bmiHeader = img.bmiHeader;
    v->AvgTimePerFrame = img.AvgTimePerFrame;
    v->dwBitRate = img.dwBitRate;
    v->dwBitErrorRate = img.dwBitErrorRate;
    bmi = &v->bmiHeader;
    bitrate = &v->dwBitRate;
    src = &v->rcSource;
    dst = &v->rcTarget;
  }
  *src = *dst = RECT{0, 0, w, h};
  bmi->biSize = 40;
  bmi->biWidth = w;
  bmi->biHeight = h;
  bmi->biPlanes = 1;
  bmi->biBitCount = f.bits;
  bmi->biCompression = f.compression;
  bmi->biSizeImage = image;
  if (avg != 0) *bitrate = DWORD(uint64_t(image) * 10000000ull / uint64_t(avg));
  return S_OK;
}

HRESULT CCodecOutputPin::CheckMediaType(const CMediaType* mt) {
  if (!filter_->input_->IsConnected()) return VFW_E_NOT_CONNECTED;
  if (!mt || *mt->Type() != MEDIATYPE_Video) return VFW_E_TYPE_NOT_ACCEPTED;
  const GUID& ft = *mt->FormatType();
  if ((ft != FORMAT_VideoInfo && ft != FORMAT_VideoInfo2) || CodeForSubtype(*mt->Subtype()) == 0)
    return VFW_E_TYPE_NOT_ACCEPTED;
  if (!mt->Format()) return E_INVALIDARG;
  const RECT& t = ft == FORMAT_VideoInfo ? reinterpret_cast<const VIDEOINFOHEADER*>(mt->Format())->rcTarget
                                         : reinterpret_cast<const VIDEOINFOHEADER2*>(mt->Format())->rcTarget;
  if (t.left != 0 || t.top != 0) return VFW_E_TYPE_NOT_ACCEPTED;
  if (t.right != 0 || t.bottom != 0) return S_OK;
  const BITMAPINFOHEADER* b = Bitmap(*mt);
  if (!b) return E_INVALIDARG;
  if (std::abs(b->biHeight) == std::abs(filter_->out_image_.bmiHeader.biHeight) &&
      b->biWidth == filter_->out_image_.bmiHeader.biWidth)
    return S_OK;
  // Before the first connection the output image is the input's.
  if (!IsConnected() && std::abs(b->biHeight) == std::abs(filter_->in_image_.bmiHeader.biHeight) &&
      b->biWidth == filter_->in_image_.bmiHeader.biWidth)
    return S_OK;
  return VFW_E_TYPE_NOT_ACCEPTED;
}

HRESULT CCodecOutputPin::DecideBufferSize(IMemAllocator* pAlloc, ALLOCATOR_PROPERTIES* pProp) {
  if (!filter_->input_->IsConnected()) return E_UNEXPECTED;
  const BITMAPINFOHEADER* b = Bitmap(m_mt);
  if (!b || !pAlloc || !pProp) return E_FAIL;
  pProp->cBuffers = 1;
  pProp->cbAlign = 1;
  pProp->cbPrefix = 0;
  const uint64_t size = uint64_t(CMpeg4DecEngine::BitsPerPixel(CodeForSubtype(*m_mt.Subtype()))) *
                        uint64_t(std::abs(b->biHeight)) * uint64_t(std::max<LONG>(b->biWidth, 0)) / 8;
  if (size == 0 || size > 0x7FFFFFFF) return E_FAIL;
  pProp->cbBuffer = LONG(size);
  ALLOCATOR_PROPERTIES actual{};
  HRESULT hr = pAlloc->SetProperties(pProp, &actual);
  if (FAILED(hr)) return hr;
  if (actual.cBuffers < 1 || actual.cbBuffer < pProp->cbBuffer) return E_FAIL;
  return S_OK;
}

HRESULT CCodecOutputPin::SetOutputFormat(const CMediaType* mt) {
  const uint32_t code = CodeForSubtype(*mt->Subtype());
  if (!code) return VFW_E_TYPE_NOT_ACCEPTED;
  bool flip = false;
  VIDEOINFOHEADER& img = filter_->out_image_;
  const BITMAPINFOHEADER* b = Bitmap(*mt);
  if (b && (*mt->FormatType() == FORMAT_VideoInfo || *mt->FormatType() == FORMAT_VideoInfo2)) {
    img.bmiHeader = *b;
    img.AvgTimePerFrame = *mt->FormatType() == FORMAT_VideoInfo
                              ? reinterpret_cast<const VIDEOINFOHEADER*>(mt->Format())->AvgTimePerFrame
                              : reinterpret_cast<const VIDEOINFOHEADER2*>(mt->Format())->AvgTimePerFrame;
    flip =
        (code == MPEG4DEC_BGR4 || code == MPEG4DEC_BGR3 || code == MPEG4DEC_R555 || code == MPEG4DEC_R565) &&
        b->biHeight > 0;
  }
  img.bmiHeader.biHeight = std::abs(img.bmiHeader.biHeight);
  CAutoLock d(&filter_->decoder_lock_);
  filter_->out_code_ = code;
  filter_->flip_ = flip;
  filter_->out_frame_bytes_ =
      CMpeg4DecEngine::BitsPerPixel(code) * img.bmiHeader.biHeight * img.bmiHeader.biWidth / 8;
  filter_->engine_.SetFormat(code, img.bmiHeader.biWidth,
                             flip ? -img.bmiHeader.biHeight : img.bmiHeader.biHeight);
  return S_OK;
}

HRESULT CCodecOutputPin::CompleteConnect(IPin* pReceivePin) {
  if (!filter_->input_->IsConnected()) return VFW_E_NOT_CONNECTED;
  {
    CAutoLock l(m_pLock);
    AM_MEDIA_TYPE amt{};
    if (FAILED(pReceivePin->ConnectionMediaType(&amt))) return VFW_E_TYPE_NOT_ACCEPTED;
    CMediaType mt(amt);
    FreeMediaType(amt);
    if (FAILED(SetOutputFormat(&mt))) return VFW_E_TYPE_NOT_ACCEPTED;
  }
  return CDynamicOutputPin::CompleteConnect(pReceivePin);
}

HRESULT CCodecOutputPin::BreakConnect() {
  {
    CAutoLock l(m_pLock);
    filter_->out_code_ = 0xFFFFFFFF;
    filter_->flip_ = false;
  }
  return CDynamicOutputPin::BreakConnect();
}

HRESULT CCodecOutputPin::Active() {
  if (IsConnected()) {
    ResetEvent(filter_->stop_event_);
    CDynamicOutputPin::Active();
  }
  return S_OK;
}

HRESULT CCodecOutputPin::Inactive() {
  SetEvent(filter_->stop_event_);
  // Decommit before taking the decoder lock: a drain waiting for a buffer gets its failure.
  CDynamicOutputPin::Inactive();
  CAutoLock d(&filter_->decoder_lock_);
  ReleaseHeld();
  return S_OK;
}

void CCodecOutputPin::ReleaseHeld() {
  if (held_) {
    held_->Release();
    held_ = nullptr;
  }
}

HRESULT CCodecOutputPin::GetOutputBuffer(BYTE** data) {
  if (filter_->stopping_) return S_FALSE;
  ReleaseHeld();
  IMediaSample* s = nullptr;
  HRESULT hr = GetDeliveryBuffer(&s, nullptr, nullptr, 0);
  if (FAILED(hr) || !s) return FAILED(hr) ? hr : E_FAIL;
  held_ = s;
  AM_MEDIA_TYPE* type = nullptr;
  if (s->GetMediaType(&type) == S_OK && type) {
    CMediaType mt(*type);
    DeleteMediaType(type);
    hr = SetOutputFormat(&mt);
    if (FAILED(hr)) return hr;
  }
  hr = s->GetPointer(data);
  return FAILED(hr) ? hr : S_OK;
}

HRESULT CCodecOutputPin::DeliverSample(IMediaSample* sample) {
  if (!sample || !m_pInputPin) return E_POINTER;
  if (!IsConnected() || filter_->flushed_ || filter_->stopping_) return VFW_E_NOT_CONNECTED;
  if (filter_->IsStopped()) return S_OK;
  if (filter_->preroll_) return S_FALSE;
  if (filter_->downstream_refused_ != S_OK) return S_OK;
  const HRESULT hr = m_pInputPin->Receive(sample);
  filter_->downstream_refused_ = hr;
  return hr;
}

HRESULT CCodecOutputPin::ReconnectOutput() {
  CMediaType cur(m_mt);
  HRESULT hr = E_FAIL;
  if (*cur.FormatType() == FORMAT_VideoInfo2 && cur.FormatLength() >= sizeof(VIDEOINFOHEADER2)) {
    auto* v = reinterpret_cast<VIDEOINFOHEADER2*>(cur.Format());
    const VIDEOINFOHEADER2& img = filter_->in_image_;
    const LONG w = img.bmiHeader.biWidth, h = std::abs(img.bmiHeader.biHeight);
    v->bmiHeader.biWidth = w;
    v->bmiHeader.biHeight = h;
    v->bmiHeader.biSizeImage = DWORD(uint64_t(w) * h * v->bmiHeader.biBitCount / 8);
    v->bmiHeader.biSize = 40;
    v->bmiHeader.biPlanes = 1;
    v->rcSource = v->rcTarget = RECT{0, 0, w, h};
    const LONG g = std::gcd(w, h) ? std::gcd(w, h) : 1;
    v->dwPictAspectRatioX = DWORD(w / g) * img.dwPictAspectRatioX;
    v->dwPictAspectRatioY = DWORD(h / g) * img.dwPictAspectRatioY;
    v->dwInterlaceFlags = filter_->m_Params.deinterlace == 3 ? 0x81 : 0;
    cur.SetSampleSize(v->bmiHeader.biSizeImage);
    hr = ChangeMediaType(&cur);
  } else {
    for (int i = 0;; ++i) {
      CMediaType p;
      if (GetMediaType(i, &p) != S_OK) break;
      hr = ChangeMediaType(&p);
      if (SUCCEEDED(hr)) break;
    }
  }
  if (FAILED(hr)) return hr;
  SetOutputFormat(&m_mt);
  return S_OK;
}

STDMETHODIMP CCodecOutputPin::Notify(IBaseFilter*, Quality q) {
  if (filter_->m_Params.skip_mode != 3) return S_FALSE;
  if (q.Late <= 0) {
    filter_->skip_effective_ = 0;
    filter_->lateness_ = 0;
  } else {
    filter_->skip_effective_ = q.Late < 750000 ? 0 : q.Late <= 2310000 ? 1 : 2;
    filter_->lateness_ = q.Late;
  }
  return S_OK;
}
