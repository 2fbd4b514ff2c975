#include "h264enc_internal.h"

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

WCHAR kInputPinName[] = u"Input";
WCHAR kOutputPinName[] = u"Output";
const AMOVIESETUP_MEDIATYPE kVideoAny = {&MEDIATYPE_Video, &GUID_NULL};
const AMOVIESETUP_MEDIATYPE kLine21 = {&MEDIATYPE_AUXLine21Data, &MEDIASUBTYPE_Line21_BytePair};
const AMOVIESETUP_MEDIATYPE kAvcOut = {&MEDIATYPE_Video, &MEDIASUBTYPE_VeltraneAvc};
const AMOVIESETUP_PIN kPins[] = {
    {kInputPinName, FALSE, FALSE, FALSE, FALSE, &CLSID_NULL, kOutputPinName, 1, &kVideoAny},
    {kInputPinName, FALSE, FALSE, FALSE, FALSE, &CLSID_NULL, kOutputPinName, 1, &kLine21},
    {kOutputPinName, FALSE, TRUE, FALSE, FALSE, &CLSID_NULL, kInputPinName, 1, &kAvcOut},
};
const AMOVIESETUP_FILTER kSetup = {&CLSID_H264EncFilter, kFilterName, 0x200000, 3, kPins};
const EncoderFilterIdentity kIdentity = {
    kFilterName, kVendor, 0, {CLSID_H264EncMainPage, CLSID_H264EncAdvancedPage, CLSID_H264EncAboutPage}};

}  // namespace

const AMOVIESETUP_FILTER* H264EncFilterSetup() { return &kSetup; }

// ---- construction ----

CH264EncFilter::CH264EncFilter(LPUNKNOWN pUnk, HRESULT* phr)
    : CEncoderFilterShell("Veltrane AVC/H.264 Video Encoder", pUnk, CLSID_H264EncFilter, kIdentity),
      CH264EncFilterConfig(&CLSID_H264EncFilter, 31, &params) {
  InitH264EncParams(this, &params);
  std::memset(&params.h264, 0, sizeof(params.h264));
  params.picture_stats = {};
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
  return CEncoderFilterShell::NonDelegatingQueryInterface(riid, ppv);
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
