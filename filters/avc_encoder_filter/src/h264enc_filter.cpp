#include "h264enc_filter.h"

#include <h264_api.h>
#include <h264_session.h>
#include <win32/module.h>
#include <win32/registry.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <new>
#include <random>
#include <string>

#include "engine_callbacks.h"

using namespace h264enc;

namespace {

constexpr WCHAR kFilterName[] = u"Veltrane AVC/H.264 Video Encoder";
constexpr WCHAR kVendor[] = u"Veltrane http://www.veltrane.com";
constexpr char16_t kSettingsRoot[] = u"Software\\Veltrane\\Veltrane AVC/H.264 Video Encoder";
constexpr int kTimeQueueSize = 350;
constexpr HRESULT kTypeRefused = static_cast<HRESULT>(0x80040248);

constexpr DWORD FCC(char a, char b, char c, char d) { return MAKEFOURCC(a, b, c, d); }

WCHAR kInputPinName[] = u"Input";
WCHAR kOutputPinName[] = u"Output";
const AMOVIESETUP_MEDIATYPE kVideoAny = {&MEDIATYPE_Video, &GUID_NULL};
const AMOVIESETUP_MEDIATYPE kLine21 = {&MEDIATYPE_AUXLine21Data, &MEDIASUBTYPE_Line21_BytePair};
const AMOVIESETUP_MEDIATYPE kAvcOut = {&MEDIATYPE_Video, &MEDIASUBTYPE_H264Stream};
const AMOVIESETUP_PIN kPins[] = {
    {kInputPinName, FALSE, FALSE, FALSE, FALSE, &CLSID_NULL, kOutputPinName, 1, &kVideoAny},
    {kInputPinName, FALSE, FALSE, FALSE, FALSE, &CLSID_NULL, kOutputPinName, 1, &kLine21},
    {kOutputPinName, FALSE, TRUE, FALSE, FALSE, &CLSID_NULL, kInputPinName, 1, &kAvcOut},
};
const AMOVIESETUP_FILTER kSetup = {&CLSID_H264EncFilter, kFilterName, 0x200000, 3, kPins};

bool IsRgbFourCC(DWORD f) { return f == FCC('B', 'G', 'R', '3') || f == FCC('B', 'G', 'R', '4'); }

const BITMAPINFOHEADER* Bitmap(const CMediaType* mt) {
  if (!mt->Format()) return nullptr;
  if (*mt->FormatType() == FORMAT_VideoInfo && mt->FormatLength() >= sizeof(VIDEOINFOHEADER))
    return &reinterpret_cast<const VIDEOINFOHEADER*>(mt->Format())->bmiHeader;
  if (*mt->FormatType() == FORMAT_VideoInfo2 && mt->FormatLength() >= sizeof(VIDEOINFOHEADER2))
    return &reinterpret_cast<const VIDEOINFOHEADER2*>(mt->Format())->bmiHeader;
  return nullptr;
}

int64_t Gcd(int64_t a, int64_t b) {
  while (b > 0) {
    const int64_t t = a % b;
    a = b;
    b = t;
  }
  return a < 1 ? 1 : a;
}

int64_t DurationOf(double rate) { return static_cast<int64_t>(10000000.0 / (rate > 0.1 ? rate : 25.0)); }

void ClearReason(VARIANT* reason) {
  if (!reason) return;
  VariantClear(reason);
  reason->vt = VT_EMPTY;
}

}  // namespace

const AMOVIESETUP_FILTER* H264EncFilterSetup() { return &kSetup; }

// ---- construction ----

CH264EncFilter::CH264EncFilter(LPUNKNOWN pUnk, HRESULT* phr)
    : CTransformFilter("Veltrane AVC/H.264 Video Encoder", pUnk, CLSID_H264EncFilter),
      CH264EncFilterConfig(&CLSID_H264EncFilter, 31, &params) {
  InitH264EncParams(this, &params);
  std::memset(&params.h264, 0, sizeof(params.h264));
  std::memset(params.picture_stats, 0, sizeof(params.picture_stats));
  params.h264.frame_rate = 25.0;
  params.input_frame_rate = params.output_frame_rate = 25.0;
  SetDefaults(&params, 0, 1);
  const std::u16string key = SettingsKey();
  if (!key.empty()) LoadFromRegistry(HKEY_CURRENT_USER, key.c_str(), TRUE);
  nominal_duration = input_duration = output_duration = DurationOf(params.input_frame_rate);
  if (params.h264.video_type == 10 || params.h264.video_type == 15) SetValueInt(kPreset, 0);
  SetValueInt(kCalcPsnr, 0);
  SetValueInt(kPassMode, 0);
  SetValueInt(kFixedInputRate, 0);
  SetValueInt(kFixedOutputRate, 0);
  {
    const std::string name = MakeStatisticsName();
    std::u16string wide(name.begin(), name.end());
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_BSTR;
    v.bstrVal = SysAllocString(wide.c_str());
    CModuleConfig::SetValue(&kStatistics, &v);
    VariantClear(&v);
  }
  params.original_frame_rate = 0.0;
  params.original_frame_type = -1;
  params.original_colour_space = -1;
  params.bits_per_sample = 8;
  CommitChanges(nullptr);
  if (phr) *phr = S_OK;
}

CH264EncFilter::~CH264EncFilter() {
  CloseEncoder();
  const std::u16string key = SettingsKey();
  if (!key.empty()) SaveToRegistry(HKEY_CURRENT_USER, key.c_str(), TRUE);
  delete cc_pin;
  cc_pin = nullptr;
  delete[] time_queue;
  if (params.statistics_file) SysFreeString(params.statistics_file);
  params.statistics_file = nullptr;
}

CUnknown* CH264EncFilter::CreateInstance(LPUNKNOWN pUnk, HRESULT* phr) {
  HRESULT hr = S_OK;
  auto* f = new (std::nothrow) CH264EncFilter(pUnk, &hr);
  if (!f) {
    if (phr) *phr = E_OUTOFMEMORY;
    return nullptr;
  }
  if (phr) *phr = hr;
  return f;
}

std::u16string CH264EncFilter::SettingsKey() {
  char path[4096];
  const DWORD n = GetModuleFileNameA(nullptr, path, sizeof(path));
  if (n == 0 || n >= sizeof(path)) return {};
  std::string exe(path, n);
  const size_t slash = exe.find_last_of("/\\");
  if (slash != std::string::npos) exe = exe.substr(slash + 1);
  if (exe.empty()) return {};
  std::u16string key = kSettingsRoot;
  key += u'\\';
  key.append(exe.begin(), exe.end());
  return key;
}

std::string CH264EncFilter::MakeStatisticsName() {
  // The side files live in this filter's own folder (mode 0700, made with mkdtemp), so no other
  // filter or user can meet, plant or read them; the folder goes with the filter.
  const std::string& folder = side_folder.Path();
  if (folder.empty()) return {};
  static std::mt19937 rng(static_cast<unsigned>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                    std::chrono::system_clock::now().time_since_epoch())
                                                    .count()));
  return folder + "/avc_stat_" + std::to_string(rng() % 32768);
}

STDMETHODIMP CH264EncFilter::NonDelegatingQueryInterface(REFIID riid, void** ppv) {
  if (!ppv) return E_POINTER;
  if (riid == IID_IPersist || riid == IID_IPersistStream || riid == IID_IModuleConfig)
    return GetInterface(static_cast<IModuleConfig*>(this), ppv);
  if (riid == IID_ISpecifyPropertyPages) return GetInterface(static_cast<ISpecifyPropertyPages*>(this), ppv);
  return CTransformFilter::NonDelegatingQueryInterface(riid, ppv);
}

const AMOVIESETUP_FILTER* CH264EncFilter::GetSetupData() { return &kSetup; }

CBasePin* CH264EncFilter::GetPin(int n) {
  HRESULT hr = S_OK;
  switch (n) {
    case 0:
      if (!m_pInput) {
        auto* pin = new (std::nothrow) CH264EncInputPin("H.264 encoder input pin", this, &hr, kInputPinName);
        if (!pin || FAILED(hr)) {
          delete pin;
          return nullptr;
        }
        m_pInput = pin;
      }
      static_cast<CH264EncInputPin*>(m_pInput)->pin_bit_depth = params.h264.bit_depth_luma;
      static_cast<CH264EncInputPin*>(m_pInput)->pin_chroma_format = params.h264.chroma_format;
      return m_pInput;
    case 1:
      if (!cc_pin) {
        auto* pin =
            new (std::nothrow) CH264EncCCInputPin("CC input pin", this, &caption_lock, &hr, u"~CC in");
        if (!pin || FAILED(hr)) {
          delete pin;
          return nullptr;
        }
        cc_pin = pin;
      }
      return cc_pin;
    case 2:
      if (m_pInput && !m_pOutput) {
        auto* pin =
            new (std::nothrow) CH264EncOutputPin("H.264 encoder output pin", this, &hr, kOutputPinName);
        if (!pin || FAILED(hr)) {
          delete pin;
          return nullptr;
        }
        m_pOutput = pin;
      }
      return m_pOutput;
    default:
      return nullptr;
  }
}

STDMETHODIMP CH264EncFilter::FindPin(LPCWSTR Id, IPin** ppPin) {
  if (!ppPin) return E_POINTER;
  *ppPin = nullptr;
  if (Id) {
    const std::u16string id(Id);
    int index = id == u"In" ? 0 : id == u"Out" ? 2 : id == u"~" ? 1 : -1;
    if (index >= 0) {
      CAutoLock l(&m_csFilter);
      if (CBasePin* pin = GetPin(index)) {
        *ppPin = pin;
        pin->AddRef();
        return S_OK;
      }
    }
  }
  return CTransformFilter::FindPin(Id, ppPin);
}

STDMETHODIMP CH264EncFilter::QueryFilterInfo(FILTER_INFO* pInfo) {
  if (!pInfo) return E_POINTER;
  std::memset(pInfo->achName, 0, sizeof(pInfo->achName));
  std::u16string name(kFilterName);
  std::copy_n(name.begin(), std::min<size_t>(name.size(), 127), pInfo->achName);
  pInfo->pGraph = GetFilterGraph();
  if (pInfo->pGraph) pInfo->pGraph->AddRef();
  return S_OK;
}

STDMETHODIMP CH264EncFilter::QueryVendorInfo(LPWSTR* pVendorInfo) {
  if (!pVendorInfo) return E_POINTER;
  const size_t bytes = (std::char_traits<char16_t>::length(kVendor) + 1) * sizeof(WCHAR);
  *pVendorInfo = static_cast<LPWSTR>(CoTaskMemAlloc(bytes));
  if (!*pVendorInfo) return E_OUTOFMEMORY;
  std::memcpy(*pVendorInfo, kVendor, bytes);
  return S_OK;
}

STDMETHODIMP CH264EncFilter::GetPages(CAUUID* pPages) {
  if (!pPages) return E_POINTER;
  pPages->pElems = static_cast<GUID*>(CoTaskMemAlloc(3 * sizeof(GUID)));
  if (!pPages->pElems) {
    pPages->cElems = 0;
    return E_OUTOFMEMORY;
  }
  pPages->cElems = 3;
  pPages->pElems[0] = CLSID_H264EncMainPage;
  pPages->pElems[1] = CLSID_H264EncAdvancedPage;
  pPages->pElems[2] = CLSID_H264EncAboutPage;
  return S_OK;
}

// ---- media types ----

DWORD CH264EncFilter::GetInputFourCC(const CMediaType* mt) {
  if (!mt || *mt->Type() != MEDIATYPE_Video) return 0;
  const GUID& sub = *mt->Subtype();
  if (sub == MEDIASUBTYPE_RGB24) return FCC('B', 'G', 'R', '3');
  if (sub == MEDIASUBTYPE_RGB32 || sub == MEDIASUBTYPE_ARGB32) return FCC('B', 'G', 'R', '4');
  if (sub == MEDIASUBTYPE_YUY2) return FCC('Y', 'U', 'Y', '2');
  if (sub == MEDIASUBTYPE_YV12) return FCC('Y', 'V', '1', '2');
  if (sub == MEDIASUBTYPE_UYVY) return FCC('U', 'Y', 'V', 'Y');
  if (sub == MEDIASUBTYPE_I420 || sub == MEDIASUBTYPE_IYUV) return FCC('I', '4', '2', '0');
  const BITMAPINFOHEADER* bmi = Bitmap(mt);
  if (!bmi) return 0;
  const DWORD c = bmi->biCompression;
  if (c == FCC('v', '2', '1', '0') || c == FCC('I', '4', '2', '0') || c == FCC('Y', 'V', '1', '2') ||
      c == FCC('Y', 'U', 'Y', '2') || c == FCC('V', 'U', 'Y', 'A') || c == FCC('U', 'Y', 'V', 'Y'))
    return c;
  if (c == FCC('Y', '4', '2', '2') || c == FCC('U', 'Y', 'N', 'V')) return FCC('U', 'Y', 'V', 'Y');
  if (c == FCC('Y', 'U', 'N', 'V') || c == FCC('Y', 'U', 'Y', 'V')) return FCC('Y', 'U', 'Y', '2');
  if (c == FCC('I', 'Y', 'U', 'V')) return FCC('I', '4', '2', '0');
  return 0;
}

int CH264EncFilter::ScoreMediaType(const CMediaType* mt, int bit_depth, int chroma_format) {
  const bool vih2 = *mt->FormatType() == FORMAT_VideoInfo2;
  const bool vih = *mt->FormatType() == FORMAT_VideoInfo;
  if (!vih && !vih2) return 0;
  const DWORD f = GetInputFourCC(mt);
  const bool planar = f == FCC('Y', 'V', '1', '2') || f == FCC('I', '4', '2', '0');
  const bool packed =
      f == FCC('Y', 'U', 'Y', '2') || f == FCC('U', 'Y', 'V', 'Y') || f == FCC('v', '2', '1', '0');
  const bool full = f == FCC('V', 'U', 'Y', 'A');
  int score = 0;
  if (planar || packed)
    score = vih2 ? 7 : 4;
  else if (full)
    score = vih2 ? 7 : 4;
  else if (IsRgbFourCC(f))
    score = vih2 ? 3 : 0;
  if (f == FCC('v', '2', '1', '0') && bit_depth > 8) score += 4;
  if (chroma_format == 3) score += packed ? 2 : full ? 1 : 0;
  if (chroma_format == 4) score += full ? 2 : packed ? 1 : 0;
  return score;
}

HRESULT CH264EncFilter::CheckInputType(const CMediaType* mtIn) {
  if (!mtIn || *mtIn->Type() != MEDIATYPE_Video) return VFW_E_TYPE_NOT_ACCEPTED;
  const DWORD f = GetInputFourCC(mtIn);
  if (!f) return VFW_E_TYPE_NOT_ACCEPTED;
  if ((f == FCC('Y', 'V', '1', '2') || f == FCC('I', '4', '2', '0')) && params.h264.chroma_format > 2)
    return VFW_E_TYPE_NOT_ACCEPTED;
  if (!Bitmap(mtIn)) return VFW_E_TYPE_NOT_ACCEPTED;
  auto* pin = static_cast<CH264EncInputPin*>(m_pInput);
  const int best = pin ? pin->best_score : 0;
  if (ScoreMediaType(mtIn, params.h264.bit_depth_luma, params.h264.chroma_format) < best)
    return VFW_E_TYPE_NOT_ACCEPTED;
  return S_OK;
}

HRESULT CH264EncFilter::CheckTransform(const CMediaType* mtIn, const CMediaType* mtOut) {
  if (!mtIn || !mtOut) return E_POINTER;
  if (*mtOut->Type() != MEDIATYPE_Video || *mtOut->Subtype() != MEDIASUBTYPE_H264Stream)
    return VFW_E_TYPE_NOT_ACCEPTED;
  const GUID& ft = *mtOut->FormatType();
  if (ft != FORMAT_MPEG2Video && ft != FORMAT_VideoInfo && ft != FORMAT_VideoInfo2)
    return VFW_E_TYPE_NOT_ACCEPTED;
  if (!mtOut->Format()) return VFW_E_TYPE_NOT_ACCEPTED;
  if (!GetInputFourCC(mtIn)) return VFW_E_TYPE_NOT_ACCEPTED;
  return S_OK;
}

HRESULT CH264EncFilter::SetMediaType(PIN_DIRECTION dir, const CMediaType* pmt) {
  if (dir == PINDIR_OUTPUT) return CTransformFilter::SetMediaType(dir, pmt);
  if (!pmt || CheckInputType(pmt) != S_OK) return kTypeRefused;
  const DWORD f = GetInputFourCC(pmt);
  int colour = -1, bits = 8;
  if (f == FCC('Y', 'U', 'Y', '2') || f == FCC('U', 'Y', 'V', 'Y'))
    colour = 1;
  else if (f == FCC('v', '2', '1', '0'))
    colour = 1, bits = 10;
  else if (f == FCC('I', '4', '2', '0') || f == FCC('Y', 'V', '1', '2'))
    colour = 0;
  else if (f == FCC('B', 'G', 'R', '3'))
    colour = 3;
  else if (f == FCC('B', 'G', 'R', '4'))
    colour = 4;
  else if (f == FCC('V', 'U', 'Y', 'A'))
    colour = 2;
  params.original_colour_space = colour;
  params.bits_per_sample = bits;
  REFERENCE_TIME avg = 0;
  if (*pmt->FormatType() == FORMAT_VideoInfo) {
    const auto* vih = reinterpret_cast<const VIDEOINFOHEADER*>(pmt->Format());
    aspect_x = aspect_y = -1;
    params.original_frame_type = -1;
    avg = vih->AvgTimePerFrame;
  } else {
    const auto* vih2 = reinterpret_cast<const VIDEOINFOHEADER2*>(pmt->Format());
    aspect_x = static_cast<int>(vih2->dwPictAspectRatioX);
    aspect_y = static_cast<int>(vih2->dwPictAspectRatioY);
    params.original_frame_type = static_cast<int>(vih2->dwInterlaceFlags & 1);
    avg = vih2->AvgTimePerFrame;
  }
  const BITMAPINFOHEADER* bmi = Bitmap(pmt);
  nominal_duration = input_duration = output_duration = avg;
  params.original_frame_rate = avg != 0 ? 10000000.0 / static_cast<double>(avg) : 0.0;
  if (avg <= 0) nominal_duration = input_duration = output_duration = 400000;
  if (!params.fixed_input_frame_rate)
    params.input_frame_rate = 10000000.0 / static_cast<double>(input_duration);
  if (!params.fixed_output_frame_rate)
    params.output_frame_rate = 10000000.0 / static_cast<double>(input_duration);
  const LONG w = bmi->biWidth, h = bmi->biHeight < 0 ? -bmi->biHeight : bmi->biHeight;
  if (w <= 0 || h <= 0 || w > 16384 || h > 16384) return kTypeRefused;
  width = w;
  height = h;
  params.h264.def_horizontal_size = w;
  params.h264.def_vertical_size = h;
  SetValueDouble(kInputRate, params.input_frame_rate);
  SetValueDouble(kOutputRate, params.output_frame_rate);
  // Line pitch from the image size, checked against what the picture needs so that Receive never
  // reads past a sample.
  const uint32_t image = bmi->biSizeImage;
  uint32_t pitch;
  uint32_t min_pitch;
  if (f == FCC('Y', 'V', '1', '2') || f == FCC('I', '4', '2', '0')) {
    pitch = image ? static_cast<uint32_t>(uint64_t(image) * 8 / (uint64_t(h) * 12)) : uint32_t(w);
    min_pitch = uint32_t(w);
  } else {
    const uint32_t bpp = f == FCC('B', 'G', 'R', '3')                                     ? 3
                         : (f == FCC('B', 'G', 'R', '4') || f == FCC('V', 'U', 'Y', 'A')) ? 4
                                                                                          : 2;
    min_pitch = f == FCC('v', '2', '1', '0') ? uint32_t((w + 47) / 48 * 128) : uint32_t(w) * bpp;
    pitch = image ? image / uint32_t(h) : min_pitch;
  }
  if (pitch < min_pitch) return kTypeRefused;
  input_fourcc = f;
  stride = static_cast<LONG>(pitch);
  data_offset = 0;
  if (IsRgbFourCC(f)) {
    data_offset = stride * (h - 1);
    stride = -stride;
  }
  if (params.video_format_mode == 0) params.h264.video_format = -1;
  SetValueInt(kLevel, 100);
  SetValueInt(kPassMode, 0);
  if (CommitChanges(nullptr) != S_OK) return kTypeRefused;
  if (FAILED(ApplySettings(&params, nullptr, true))) return kTypeRefused;
  return CTransformFilter::SetMediaType(dir, pmt);
}

HRESULT CH264EncFilter::BreakConnect(PIN_DIRECTION dir) {
  if (dir == PINDIR_INPUT) {
    width = height = 0;
    params.h264.def_horizontal_size = params.h264.def_vertical_size = 0;
    params.original_frame_rate = 0.0;
    params.original_frame_type = -1;
    params.original_colour_space = -1;
    params.bits_per_sample = 8;
  }
  return S_OK;
}

HRESULT CH264EncFilter::GetMediaType(int iPosition, CMediaType* pMediaType) {
  if (!m_pInput || !m_pInput->IsConnected()) return E_UNEXPECTED;
  if (iPosition < 0) return E_INVALIDARG;
  const bool vss = params.output_mediatype == 1;
  if (iPosition > (vss ? 1 : 2)) return VFW_S_NO_MORE_ITEMS;
  if (!pMediaType) return E_POINTER;
  uint8_t sets[1000];
  uint32_t n = 0;
  if (!vss) {
    h264_settings copy;
    {
      CAutoLock l(&params_lock);
      h264OutVideoChkSettings(LookupEngineCallback, &params.h264, 3, 0);
      copy = params.h264;
    }
    n = sizeof(sets);
    if (h264OutVideoGetParSets(0, &copy, sets, &n) != 0 || n > sizeof(sets)) n = 0;
  }
  pMediaType->InitMediaType();
  pMediaType->SetType(&MEDIATYPE_Video);
  pMediaType->SetSubtype(&MEDIASUBTYPE_H264Stream);
  pMediaType->SetVariableSize();
  pMediaType->SetTemporalCompression(TRUE);
  const DWORD bit_rate =
      vss ? 0
          : static_cast<DWORD>(params.h264.hrd_maintain ? params.h264.max_bit_rate : params.h264.bit_rate);
  const REFERENCE_TIME avg = DurationOf(params.output_frame_rate);
  BITMAPINFOHEADER bmi{};
  bmi.biSize = 40;
  bmi.biWidth = width;
  bmi.biHeight = height;
  bmi.biPlanes = 1;
  bmi.biBitCount = vss ? 24 : 0;
  bmi.biCompression = vss ? FCC('V', 'S', 'S', 'H') : FCC('H', '2', '6', '4');
  bmi.biXPelsPerMeter = bmi.biYPelsPerMeter = vss ? 0 : 2000;
  bmi.biSizeImage = static_cast<DWORD>(((bmi.biBitCount * width + 31) / 32) * 4 * height);
  RECT rc{0, 0, width, height};
  if (iPosition == 1) {
    auto* vih = reinterpret_cast<VIDEOINFOHEADER*>(pMediaType->AllocFormatBuffer(88 + n));
    if (!vih) return E_OUTOFMEMORY;
    std::memset(vih, 0, 88 + n);
    pMediaType->SetFormatType(&FORMAT_VideoInfo);
    vih->rcSource = vih->rcTarget = rc;
    vih->dwBitRate = bit_rate;
    vih->AvgTimePerFrame = avg;
    vih->bmiHeader = bmi;
    std::memcpy(reinterpret_cast<uint8_t*>(vih) + 88, sets, n);
    return S_OK;
  }
  const ULONG fixed = iPosition == 0 ? 112 : 132;
  auto* block = pMediaType->AllocFormatBuffer(fixed + n);
  if (!block) return E_OUTOFMEMORY;
  std::memset(block, 0, fixed + n);
  pMediaType->SetFormatType(iPosition == 0 ? &FORMAT_VideoInfo2 : &FORMAT_MPEG2Video);
  auto* vih2 = reinterpret_cast<VIDEOINFOHEADER2*>(block);
  vih2->rcSource = vih2->rcTarget = rc;
  vih2->dwBitRate = bit_rate;
  vih2->AvgTimePerFrame = avg;
  int64_t ax, ay;
  if (params.sar_auto_mode || params.par_auto_mode) {
    ax = aspect_x < 0 ? width : aspect_x;
    ay = aspect_y < 0 ? height : aspect_y;
  } else if (params.use_sar) {
    ax = int64_t(params.sar_x) * width;
    ay = int64_t(params.sar_y) * height;
  } else {
    ax = params.par_x;
    ay = params.par_y;
  }
  if (ax > 0 && ay > 0) {
    const int64_t g = Gcd(ax, ay);
    ax /= g;
    ay /= g;
  } else {
    ax = width;  // no usable ratio: square samples
    ay = height;
    const int64_t g = Gcd(ax, ay);
    ax /= g;
    ay /= g;
  }
  vih2->dwPictAspectRatioX = static_cast<DWORD>(ax);
  vih2->dwPictAspectRatioY = static_cast<DWORD>(ay);
  vih2->bmiHeader = bmi;
  if (iPosition == 2) {
    auto* m2 = reinterpret_cast<MPEG2VIDEOINFO*>(block);
    m2->cbSequenceHeader = n;
  }
  std::memcpy(block + fixed, sets, n);
  return S_OK;
}

HRESULT CH264EncFilter::DecideBufferSize(IMemAllocator* pAlloc, ALLOCATOR_PROPERTIES* pProp) {
  if (!m_pInput || !m_pInput->IsConnected() || width <= 0 || height <= 0) return E_UNEXPECTED;
  if (!pAlloc || !pProp) return E_POINTER;
  pProp->cBuffers = 1;
  // The largest access unit the engine can write for this picture size (noisy pictures at a low
  // QP exceed two bytes per pixel).
  pProp->cbBuffer =
      static_cast<LONG>((int64_t(h264_max_access_unit_bytes(width, height)) + 15) & ~int64_t(15));
  if (pProp->cbAlign < 1) pProp->cbAlign = 1;
  ALLOCATOR_PROPERTIES actual{};
  HRESULT hr = pAlloc->SetProperties(pProp, &actual);
  if (FAILED(hr)) return hr;
  if (actual.cBuffers < pProp->cBuffers || actual.cbBuffer < pProp->cbBuffer) return E_FAIL;
  return S_OK;
}

// ---- settings ----

HRESULT CH264EncFilter::SetValueInt(const GUID& id, int v) {
  VARIANT var;
  VariantInit(&var);
  var.vt = VT_INT;
  var.intVal = v;
  return CModuleConfig::SetValue(&id, &var);
}

HRESULT CH264EncFilter::SetValueDouble(const GUID& id, double v) {
  VARIANT var;
  VariantInit(&var);
  var.vt = VT_R8;
  var.dblVal = v;
  return CModuleConfig::SetValue(&id, &var);
}

bool CH264EncFilter::InputConnected() const { return m_pInput && m_pInput->IsConnected(); }

void CH264EncFilter::CopyRecord(H264EncFilterParams* dst, const H264EncFilterParams& src) {
  if (dst == &src) return;
  BSTR keep = dst->statistics_file;
  *dst = src;
  dst->statistics_file = keep;
  const bool same =
      (keep && src.statistics_file && std::u16string(keep) == std::u16string(src.statistics_file)) ||
      (!keep && !src.statistics_file);
  if (!same) {
    BSTR copy = src.statistics_file ? SysAllocString(src.statistics_file) : nullptr;
    if (keep) SysFreeString(keep);
    dst->statistics_file = copy;
  }
}

void CH264EncFilter::PushRecordToParams(const H264EncFilterParams&) {
  // Every writable parameter shows the value in force (the bound fields hold it now).
  for (ModuleConfig::CBaseParam* p : ParamList()) {
    if (p->ParamID() == kStatistics || p->ParamID() == kSetDefaults) continue;
    p->RevertPending();
  }
}

void CH264EncFilter::SetDefaults(H264EncFilterParams* r, int video_type, int pal) {
  h264OutVideoDefaults(&r->h264, video_type, pal);
  r->h264.level_id = 100;
  if (InputConnected()) {
    r->h264.def_horizontal_size = width;
    r->h264.def_vertical_size = height;
    if (r->original_frame_type == 1 && r->h264.interlace_mode == 0)
      r->h264.interlace_mode = r->h264.frame_mbs_mode = 1;
    if (r->original_frame_type == 0 && r->h264.interlace_mode != 0)
      r->h264.interlace_mode = r->h264.frame_mbs_mode = 0;
  } else {
    r->h264.def_horizontal_size = r->h264.def_vertical_size = 0;
  }
  r->h264.vbv_buffer_units = 0;
  r->h264.video_pulldown_flag = 6;
  r->h264.live_mode = 0;
  r->h264.buffering = 1;
  r->set_default_values = r->video_format_mode = r->use_sar = r->pass_mode = 0;
  r->h264.calc_quality = 0;
  r->performance_preset = 9;
  r->max_b_frames = r->h264.reordering_delay - 1 > 0 ? r->h264.reordering_delay - 1 : 0;
  r->par_auto_mode = r->par_x = r->par_y = r->sar_auto_mode = r->sar_x = r->sar_y = 1;
  const int vp = r->h264.vui_presentation;
  if (vp & 0x1) {
    r->write_pic_struct_info = (vp & 0x200) ? 1 : 0;
    r->write_hrd_parameters = (vp & 0x180) >> 7;
  }
  ConvertSettings(r, nullptr);
}

HRESULT CH264EncFilter::ConvertSettings(H264EncFilterParams* r, VARIANT* reason) {
  if (r->use_sar) {
    if (r->sar_auto_mode) {
      r->h264.pic_ar_x = aspect_x;
      r->h264.pic_ar_y = aspect_y;
      r->h264.sar_width = r->h264.sar_height = -1;
    } else {
      r->h264.pic_ar_x = r->h264.pic_ar_y = -1;
      r->h264.sar_width = r->sar_x;
      r->h264.sar_height = r->sar_y;
    }
  } else {
    r->h264.pic_ar_x = r->par_auto_mode ? aspect_x : r->par_x;
    r->h264.pic_ar_y = r->par_auto_mode ? aspect_y : r->par_y;
    r->h264.sar_width = r->h264.sar_height = -1;
  }
  r->h264.reordering_delay = r->max_b_frames + 1;
  r->h264.frame_mbs_mode = r->h264.interlace_mode != 0;
  if (r->pass_mode > 0 && r->h264.bit_rate_mode != 2) r->pass_mode = 0;
  if (r->h264.vui_presentation != 0) {
    int vp = (r->h264.vui_presentation & 0x43E) | 0x41;
    if (r->write_pic_struct_info) vp |= 0x200;
    vp |= (r->write_hrd_parameters & 3) << 7;
    r->h264.vui_presentation = vp;
  }
  if (r->h264.def_horizontal_size > 0 && r->h264.def_vertical_size > 0) {
    const int32_t rc = h264OutVideoChkSettings(LookupEngineCallback, &r->h264, 3, 0);
    if (rc != 0 && rc != 4) {
      ClearReason(reason);
      return E_FAIL;
    }
  }
  r->max_b_frames = r->h264.reordering_delay - 1 > 0 ? r->h264.reordering_delay - 1 : 0;
  const int vp = r->h264.vui_presentation;
  if (vp == 0)
    r->write_hrd_parameters = r->h264.hrd_maintain != 0;
  else
    r->write_hrd_parameters = (vp & 0x180) >> 7;
  if (vp & 0x1) r->write_pic_struct_info = (vp & 0x200) ? 1 : 0;
  if (!InputConnected()) {
    r->h264.def_horizontal_size = r->h264.def_vertical_size = 0;
  } else if (r->h264.def_horizontal_size != width || r->h264.def_vertical_size != height) {
    ClearReason(reason);
    return E_FAIL;
  }
  {
    CAutoLock l(&params_lock);
    CopyRecord(&params, *r);
  }
  PushRecordToParams(params);
  return S_OK;
}

HRESULT CH264EncFilter::ApplySettings(H264EncFilterParams* r, VARIANT* reason, bool reconnect) {
  const bool chroma_changed = r->h264.chroma_format != params.h264.chroma_format;
  if (r->performance_preset != params.performance_preset) {
    h264OutVideoPerformance(&r->h264, 0, r->performance_preset, 0);
    r->max_b_frames = r->h264.reordering_delay - 1 > 0 ? r->h264.reordering_delay - 1 : 0;
  }
  HRESULT hr = ConvertSettings(r, reason);
  if (FAILED(hr)) return hr;
  if (m_pInput) {
    static_cast<CH264EncInputPin*>(m_pInput)->pin_bit_depth = params.h264.bit_depth_luma;
    static_cast<CH264EncInputPin*>(m_pInput)->pin_chroma_format = params.h264.chroma_format;
  }
  if (encoder_running) return hr;
  if (chroma_changed && InputConnected()) ReconnectPin(m_pInput, nullptr);
  bool stopped;
  {
    CAutoLock l(&m_csFilter);
    stopped = IsStopped();
  }
  if (reconnect && stopped && m_pOutput && m_pOutput->IsConnected()) {
    CMediaType mt;
    if (GetMediaType(0, &mt) == S_OK && m_pOutput->GetConnected()->QueryAccept(&mt) == S_OK)
      return ReconnectPin(m_pOutput, &mt);
  }
  return hr;
}

HRESULT CH264EncFilter::ApplyParams(LONG count, const GUID* ids, VARIANT* reason) {
  H264EncFilterParams work{};
  CopyRecord(&work, params);
  bool marked = false, defaults = false;
  for (LONG i = 0; i < count; ++i) {
    IParamConfig* pc = nullptr;
    if (FAILED(GetParamConfig(&ids[i], &pc)) || !pc) break;
    VARIANT v;
    VariantInit(&v);
    const HRESULT got = pc->GetValue(&v, FALSE);
    pc->Release();
    if (FAILED(got)) {
      VariantClear(&v);
      continue;
    }
    const GUID& id = ids[i];
    const bool quiet = id == kRateConversionType || id == kTimestampMode || id == kCalcPsnr ||
                       id == kIsRunning || id == kStatistics;
    // The bound field's offset in the record gives the working copy's field.
    bool changed = false;
    if (id == kStatistics) {
      BSTR text = v.vt == VT_BSTR ? v.bstrVal : nullptr;
      if (work.statistics_file) SysFreeString(work.statistics_file);
      work.statistics_file = text ? SysAllocString(text) : nullptr;
    } else {
      bool is_double = false;
      const ptrdiff_t off = H264EncFieldOffset(id, &is_double);
      if (off >= 0) {
        uint8_t* wf = reinterpret_cast<uint8_t*>(&work) + off;
        if (is_double && v.vt == VT_R8) {
          changed = *reinterpret_cast<double*>(wf) != v.dblVal;
          *reinterpret_cast<double*>(wf) = v.dblVal;
        } else if (!is_double && (v.vt == VT_INT || v.vt == VT_I4)) {
          changed = *reinterpret_cast<int*>(wf) != v.intVal;
          *reinterpret_cast<int*>(wf) = v.intVal;
        }
      }
      if (id == kSetDefaults && v.intVal != 0) {
        defaults = true;
        changed = true;
      }
    }
    if (changed && !quiet) marked = true;
    VariantClear(&v);
  }
  if (defaults) {
    SetDefaults(&work, work.h264.video_type, work.h264.video_format);
  } else {
    if (!work.fixed_input_frame_rate)
      work.input_frame_rate = 10000000.0 / static_cast<double>(nominal_duration);
    if (!work.fixed_output_frame_rate) work.output_frame_rate = work.input_frame_rate;
    work.h264.frame_rate = work.output_frame_rate;
  }
  work.set_default_values = 0;
  HRESULT hr = ApplySettings(&work, reason, marked);
  if (SUCCEEDED(hr)) {
    if (encoder_running && encoder) {
      CAutoLock l(&params_lock);
      h264OutVideoUpdateSettings(encoder, &params.h264);
    }
    CAutoLock l(&params_lock);
    params.h264.video_format = params.video_format_mode ? params.video_format_mode : -1;
    if (!params.fixed_input_frame_rate)
      params.input_frame_rate = 10000000.0 / static_cast<double>(nominal_duration);
    if (!params.fixed_output_frame_rate) params.output_frame_rate = work.input_frame_rate;
    params.h264.frame_rate = params.output_frame_rate;
  }
  if (work.statistics_file) SysFreeString(work.statistics_file);
  return hr;
}

// ---- streaming ----

HRESULT CH264EncFilter::OpenEncoder() {
  CloseEncoder();
  deliver_stream = DeliverBufferStream_Create(static_cast<IBufferDeliver*>(this),
                                              uint32_t(width) * uint32_t(height) * 2, 0, nullptr);
  if (!deliver_stream) {
    CloseEncoder();
    return E_FAIL;
  }
  {
    CAutoLock l(&params_lock);
    encoder = h264OutVideoNew(LookupEngineCallback, &params.h264);
  }
  if (!encoder) return E_FAIL;
  uint32_t flags = 0;
  void* options[3] = {nullptr, nullptr, nullptr};
  if (params.pass_mode > 0) {
    std::string name;
    if (params.statistics_file)
      for (const char16_t* c = params.statistics_file; *c; ++c)
        name += static_cast<char>(*c < 0x80 ? *c : '_');
    multipass_stream = MultipassFileStream_Create(name.c_str());
    // Without its side-file stream the engine must not run a multi-pass mode.
    if (!multipass_stream) return E_FAIL;
    flags = params.pass_mode == 1 ? 0x900 : 0xF00;
    options[0] = multipass_stream;
  }
  if (h264OutVideoInit(encoder, deliver_stream, flags, options) != 0) return E_FAIL;
  return S_OK;
}

HRESULT CH264EncFilter::CloseEncoder() {
  if (encoder) {
    h264OutVideoFlush(encoder, 1);
    h264OutVideoDone(encoder, 0);
  }
  BufferStream_Close(&multipass_stream, 0);
  if (encoder) {
    h264OutVideoFree(encoder);
    encoder = nullptr;
  }
  BufferStream_Close(&deliver_stream, 1);
  if (held_sample) {
    held_sample->Release();
    held_sample = nullptr;
  }
  return S_OK;
}

HRESULT CH264EncFilter::StartStreaming() {
  encoder_running = 1;
  auto fail = [this]() {
    encoder_running = 0;
    return E_FAIL;
  };
  if (CommitChanges(nullptr) != S_OK) return fail();
  if (params.h264.chroma_format > 2 && params.original_colour_space == 0) return fail();
  if (params.fixed_input_frame_rate) {
    input_duration = DurationOf(params.input_frame_rate);
  } else {
    input_duration = nominal_duration;
    params.input_frame_rate = 10000000.0 / static_cast<double>(input_duration);
  }
  if (params.fixed_output_frame_rate) {
    output_duration = DurationOf(params.output_frame_rate);
  } else {
    output_duration = input_duration;
    params.output_frame_rate = 10000000.0 / static_cast<double>(input_duration);
  }
  params.h264.frame_rate = params.output_frame_rate;
  input_count = output_count = 0;
  output_clock = last_stop = 0;
  stream_error = S_OK;
  if (FAILED(ConvertSettings(&params, nullptr))) return fail();
  if (FAILED(OpenEncoder())) return fail();
  if (!m_pOutput || !m_pOutput->IsConnected()) return fail();
  {
    CMediaType mt;
    if (GetMediaType(0, &mt) == S_OK && m_pOutput->GetConnected()->QueryAccept(&mt) == S_OK)
      m_pOutput->SetMediaType(&mt);
  }
  stamp_times = 1;
  params.is_running = 1;
  if (params.timestamp_passthrough_mode == 1) ResetTimeQueue();
  return S_OK;
}

HRESULT CH264EncFilter::StopStreaming() {
  CAutoLock l(&m_csReceive);
  CloseEncoder();
  params.is_running = 0;
  encoder_running = 0;
  return S_OK;
}

HRESULT CH264EncFilter::Receive(IMediaSample* pSample) {
  CAutoLock l(&m_csReceive);
  AM_SAMPLE2_PROPERTIES* const props = m_pInput->SampleProps();
  if (props->dwStreamId != AM_STREAM_MEDIA) return m_pOutput->Deliver(pSample);
  if (!encoder) return VFW_E_WRONG_STATE;
  // A commit on another thread replaces the record as a whole; it waits for this picture.
  CAutoLock settings(&params_lock);
  pSample->AddRef();
  BYTE* data = nullptr;
  if (FAILED(pSample->GetPointer(&data)) || !data) {
    pSample->Release();
    return S_OK;
  }
  // A sample too small for the connected picture is refused rather than read past its end.
  const int64_t need =
      int64_t(stride < 0 ? -stride : stride) *
      (input_fourcc == MAKEFOURCC('Y', 'V', '1', '2') || input_fourcc == MAKEFOURCC('I', '4', '2', '0')
           ? int64_t(height) * 3 / 2
           : int64_t(height));
  if (pSample->GetActualDataLength() < need) {
    pSample->Release();
    NotifyEvent(EC_ERRORABORT, VFW_E_BUFFER_OVERFLOW, 0);
    return E_FAIL;
  }
  REFERENCE_TIME start = 0, stop = 0;
  const HRESULT th = pSample->GetTime(&start, &stop);
  bool both = false, only_start = false;
  if (th == S_OK) {
    both = true;
    if (params.fixed_input_frame_rate) stop = start + input_duration;
  } else if (th == VFW_S_NO_STOP_TIME) {
    only_start = true;
    stop = start + input_duration;
  } else {
    start = last_stop;
    stop = start + input_duration;
  }
  input_count += 1;
  const int conv = params.frame_rate_conversion_type;
  auto due = [&](int64_t s) {
    if (conv == 1) return s >= output_clock;
    return int64_t(output_count) * output_duration < int64_t(input_count) * input_duration;
  };
  const bool fixed_out = params.fixed_output_frame_rate != 0;
  if (fixed_out && !due(start)) {
    pSample->Release();
    return S_OK;
  }
  uint32_t flags;
  const bool times_for_structure = both || params.fixed_input_frame_rate || fixed_out;
  if (times_for_structure)
    flags = FRAME_FLAG_START_VALID | FRAME_FLAG_STOP_VALID;
  else
    flags = only_start ? uint32_t(FRAME_FLAG_START_VALID) : 0u;
  if (pSample->IsSyncPoint() == S_OK) flags |= FRAME_FLAG_SYNC;
  if (pSample->IsPreroll() == S_OK) flags |= FRAME_FLAG_PREROLL;
  if (pSample->IsDiscontinuity() == S_OK) flags |= FRAME_FLAG_DISCONTINUITY;
  frame_info = {start, stop, flags, 0};
  if (fixed_out) {
    frame_info.start = std::max<int64_t>(start, last_stop);
    frame_info.stop = frame_info.start + output_duration;
  }
  if (params.timestamp_passthrough_mode == 1) {
    const int64_t s = frame_info.start, e = frame_info.stop;
    PutTimes((flags & FRAME_FLAG_START_VALID) ? &s : nullptr, (flags & FRAME_FLAG_STOP_VALID) ? &e : nullptr);
  }
  int32_t structure = 0;
  if (params.h264.interlace_mode != 0) structure = params.h264.field_order == 0 ? 3 : 4;
  if (params.h264.video_pulldown_flag == 6 && times_for_structure) {
    const int32_t d = static_cast<int32_t>(frame_info.stop - frame_info.start);
    const int32_t n = static_cast<int32_t>(nominal_duration);
    const DWORD ts = props->dwTypeSpecificFlags;
    if (std::abs(2 * int64_t(d) - 3 * int64_t(n)) < 100 && (ts & 0x40))
      structure = (ts & 0x4) ? 5 : 6;
    else if (std::abs(int64_t(d) - 2 * int64_t(n)) < 100)
      structure = 7;
    else if (std::abs(int64_t(d) - 3 * int64_t(n)) < 100)
      structure = 8;
    else if (params.original_frame_type == 1 || ts != 0)
      structure = (ts & 0x4) ? 3 : 4;
  }
  const CaptionBlockDesc* block = nullptr;
  if (cc_pin && cc_pin->TakeCaptionBlock(&block) != S_OK) block = nullptr;
  void* options[3];
  uint32_t opt_flags;
  if (block) {
    options[0] = const_cast<CaptionBlockDesc*>(block);
    options[1] = &frame_info;
    options[2] = &structure;
    opt_flags = 0x90020000;
  } else {
    options[0] = &frame_info;
    options[1] = &structure;
    options[2] = nullptr;
    opt_flags = 0x90000000;
  }
  for (;;) {
    const int32_t rc = h264OutVideoPutFrame(encoder, data + data_offset, stride, width, height,
                                            static_cast<uint32_t>(input_fourcc), opt_flags, options);
    if (rc != 0) {
      pSample->Release();
      // The graph learns of the failure; the picture is not silently lost.
      NotifyEvent(EC_ERRORABORT, E_FAIL, 0);
      return E_FAIL;
    }
    if (FAILED(stream_error)) {
      pSample->Release();
      NotifyEvent(EC_ERRORABORT, stream_error, 0);
      return stream_error;
    }
    output_count += 1;
    output_clock += output_duration;
    last_stop = frame_info.stop;
    if (!fixed_out) break;
    frame_info.start += output_duration;
    frame_info.stop += output_duration;
    if (!due(frame_info.start)) break;
  }
  pSample->Release();
  return S_OK;
}

HRESULT CH264EncFilter::EndOfStream() {
  CAutoLock l(&m_csReceive);
  if (encoder && h264OutVideoFlush(encoder, 0) != 0) NotifyEvent(EC_ERRORABORT, E_FAIL, 0);
  return CTransformFilter::EndOfStream();
}

HRESULT CH264EncFilter::EndFlush() {
  input_count = output_count = 0;
  output_clock = last_stop = 0;
  if (encoder) h264OutVideoFlush(encoder, 1);
  return CTransformFilter::EndFlush();
}

// ---- deliver buffer side ----

HRESULT CH264EncFilter::GetBuffer(uint8_t** data, uint32_t* size) {
  if (!data || !size || !m_pOutput) return E_POINTER;
  if (held_sample) {
    held_sample->Release();
    held_sample = nullptr;
  }
  IMediaSample* s = nullptr;
  if (FAILED(m_pOutput->GetDeliveryBuffer(&s, nullptr, nullptr, 0)) || !s) return E_POINTER;
  held_sample = s;
  BYTE* p = nullptr;
  HRESULT hr = s->GetPointer(&p);
  if (FAILED(hr) || !p) return E_POINTER;
  *data = p;
  *size = static_cast<uint32_t>(s->GetSize());
  return hr;
}

HRESULT CH264EncFilter::Deliver(uint8_t*, int32_t length, const FrameInfo* fi, const uint8_t* stats,
                                const void* unit_record) {
  if (!held_sample || length <= 0) return S_OK;
  const uint32_t flags = fi ? fi->flags : 0;
  if (stats) std::memcpy(params.picture_stats, stats, sizeof(params.picture_stats));
  IMediaSample* s = held_sample;
  if (params.timestamp_passthrough_mode == 1) {
    int64_t a = 0, b = 0;
    TakeTimes(&a, &b);
    REFERENCE_TIME ra = a, rb = b;
    s->SetTime(&ra, &rb);
  } else if (stamp_times && fi) {
    REFERENCE_TIME ra = fi->start, rb = fi->stop;
    if ((flags & FRAME_FLAG_START_VALID) && (flags & FRAME_FLAG_STOP_VALID))
      s->SetTime(&ra, &rb);
    else if (flags & FRAME_FLAG_START_VALID)
      s->SetTime(&ra, nullptr);
    else
      s->SetTime(nullptr, nullptr);
  } else {
    s->SetTime(nullptr, nullptr);
  }
  stamp_times ^= params.h264.interlace_mode;
  s->SetSyncPoint((flags & FRAME_FLAG_SYNC) ? TRUE : FALSE);
  s->SetPreroll((flags & FRAME_FLAG_PREROLL) ? TRUE : FALSE);
  s->SetDiscontinuity(FALSE);
  s->SetActualDataLength(length);
  if (unit_record) {
    IMediaSample2* s2 = nullptr;
    if (SUCCEEDED(s->QueryInterface(IID_IMediaSample2, reinterpret_cast<void**>(&s2))) && s2) {
      AM_SAMPLE2_PROPERTIES props{};
      if (SUCCEEDED(s2->GetProperties(sizeof(props), reinterpret_cast<BYTE*>(&props)))) {
        int16_t type = 0;
        std::memcpy(&type, static_cast<const uint8_t*>(unit_record) + 4, sizeof(type));
        props.dwTypeSpecificFlags &= ~0x30u;
        if (type == 2)
          props.dwTypeSpecificFlags |= 0x10;
        else if (type == 3)
          props.dwTypeSpecificFlags |= 0x20;
        s2->SetProperties(sizeof(props), reinterpret_cast<const BYTE*>(&props));
      }
      s2->Release();
    }
  }
  held_sample = nullptr;
  // A downstream failure is kept so that the next Receive stops the stream with it.
  const HRESULT delivered = m_pOutput->Deliver(s);
  if (FAILED(delivered) && SUCCEEDED(stream_error)) stream_error = delivered;
  s->Release();
  return S_OK;
}

// ---- time queue ----

void CH264EncFilter::ResetTimeQueue() {
  CAutoLock l(&time_lock);
  if (!time_queue) time_queue = new (std::nothrow) TimeEntry[kTimeQueueSize];
  if (time_queue)
    for (int i = 0; i < kTimeQueueSize; ++i) time_queue[i] = {0, 0, 0};
  last_queued_stop = last_taken_stop = 0;
}

void CH264EncFilter::PutTimes(const int64_t* start, const int64_t* stop) {
  CAutoLock l(&time_lock);
  if (!time_queue) return;
  TimeEntry* e = nullptr;
  for (int i = 0; i < kTimeQueueSize && !e; ++i)
    if (!time_queue[i].used) e = &time_queue[i];
  if (!e) return;
  int64_t s = start ? *start : 0, t = stop ? *stop : 0;
  if (start && stop && s > t) std::swap(s, t);
  e->used = 1;
  e->start = start ? std::max(s, last_queued_stop) : last_queued_stop;
  e->stop = stop && t > e->start ? t : e->start + 1;
  last_queued_stop = e->stop;
}

void CH264EncFilter::TakeTimes(int64_t* start, int64_t* stop) {
  CAutoLock l(&time_lock);
  TimeEntry* best = nullptr;
  if (time_queue)
    for (int i = 0; i < kTimeQueueSize; ++i)
      if (time_queue[i].used && (!best || time_queue[i].start < best->start)) best = &time_queue[i];
  if (best) {
    *start = best->start;
    *stop = best->stop;
    best->used = 0;
  } else {
    *start = last_taken_stop;
    *stop = *start + 1;
  }
  last_taken_stop = *stop;
}
