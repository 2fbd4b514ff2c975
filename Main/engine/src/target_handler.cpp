/*
 * Keeps a target's list of encoding profiles and edits a filter graph so that its streams match
 * the chosen one. BuildProfiles fills the list, SelectProfile copies one entry into the current
 * audio and video settings, and the Insert methods read those settings to decide whether a
 * converter is needed. Each converter is created, configured and then spliced in front of a
 * connected pin by InsertFilterBetween. The current extra data is only borrowed from the selected
 * profile, so it lives no longer than the profile list.
 */
#include <sandrel/target_handler.h>

#include <IModuleConfig.h>
#include <dshow/devenum.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "media_type.h"
#include "outside_ids.h"

namespace sandrel {

CTargetProfile::CTargetProfile(UINT string_id, const TargetVideoFormat& v, const TargetAudioFormat& a,
                               const void* extra_data, int size)
    : name(LoadString(string_id)), video(v), audio(a) {
  // The profile takes its own copy of the bytes, so the caller's buffer need not outlive the
  // constructor. A null pointer or a size of zero or less allocates nothing.
  if (extra_data && size > 0) {
    extra = new BYTE[static_cast<size_t>(size)];
    std::memcpy(extra, extra_data, static_cast<size_t>(size));
    extra_size = size;
  }
}

CTargetProfile::~CTargetProfile() { delete[] extra; }

CTargetHandler::~CTargetHandler() { DeleteProfiles(); }

// Appends to the list without clearing it, so a second call adds to the profiles already there.
// The extra size is that of the row's whole member, the same for each row however much of it is
// used.
void CTargetHandler::BuildProfiles(const TargetProfileData* rows, size_t count) {
  for (size_t i = 0; i < count; ++i)
    profiles_.push_back(new CTargetProfile(rows[i].string_id, rows[i].video, rows[i].audio, rows[i].extra,
                                           static_cast<int>(sizeof(rows[i].extra))));
}

void CTargetHandler::DeleteProfiles() {
  while (!profiles_.empty()) {
    delete profiles_.back();
    profiles_.pop_back();
  }
  // The selected extra data points into a profile that has just been deleted, so the pointer and
  // its size must be cleared with the list.
  extra_ = nullptr;
  extra_size_ = 0;
}

HRESULT CTargetHandler::CheckComponents(CString*, CString*) { return S_OK; }

// Appends to the caller's vector and leaves earlier entries in place, as do the other list getters
// here.
void CTargetHandler::GetFrameSizes(std::vector<std::pair<int, int>>& sizes) {
  const std::pair<int, int> list[] = {{0, 0},     {320, 240},  {480, 360},  {640, 480},   {720, 480},
                                      {720, 576}, {1280, 720}, {1440, 720}, {1440, 1080}, {1920, 1080}};
  sizes.insert(sizes.end(), std::begin(list), std::end(list));
}

void CTargetHandler::GetVideoBitRateRange(int* minimum, int* maximum) {
  *minimum = 192;
  *maximum = 30000;
}

void CTargetHandler::GetAudioBitRates(std::vector<int>& rates) { rates.push_back(0); }

void CTargetHandler::GetFrameRates(std::vector<int>& rates) {
  for (int r : {0, 2400, 2500, -2997, 3000}) rates.push_back(r);
}

void CTargetHandler::GetSampleRates(std::vector<int>& rates) {
  for (int r : {0, 16000, 22050, 32000, 44100, 48000, 96000}) rates.push_back(r);
}

void CTargetHandler::GetOutputFiles(const CString& output_path, std::vector<CString>& files) {
  files.push_back(output_path);
}

void CTargetHandler::SelectProfile(int index) {
  // An index outside the list is ignored and the previous selection stays in force.
  if (index < 0 || index >= static_cast<int>(profiles_.size())) return;
  const CTargetProfile* p = profiles_[static_cast<size_t>(index)];
  audio_ = p->audio;
  video_ = p->video;
  // Audio and video settings are copied, but this is the profile's own buffer and must not be
  // freed here.
  extra_ = p->extra;
  extra_size_ = p->extra_size;
  selected_ = index;
}

// ---- graph operations ----

HRESULT FindFilterByFriendlyName(const CString& name, IBaseFilter** filter) {
  if (!filter) return E_POINTER;
  *filter = nullptr;
  ComPtr<ICreateDevEnum> devenum;
  HRESULT hr = CoCreateInstance(CLSID_SystemDeviceEnum, nullptr, CLSCTX_INPROC_SERVER, IID_ICreateDevEnum,
                                devenum.put_void());
  if (FAILED(hr)) return hr;
  ComPtr<IEnumMoniker> e;
  hr = devenum->CreateClassEnumerator(CLSID_LegacyAmFilterCategory, e.put(), 0);
  // An empty category gives S_FALSE and no enumerator, which FAILED would let through, hence the
  // comparison with S_OK.
  if (hr != S_OK || !e) return E_FAIL;
  IMoniker* m = nullptr;
  while (e->Next(1, &m, nullptr) == S_OK) {
    ComPtr<IMoniker> moniker = ComPtr<IMoniker>::Attach(m);
    ComPtr<IPropertyBag> bag;
    hr = moniker->BindToStorage(nullptr, nullptr, IID_IPropertyBag, bag.put_void());
    if (FAILED(hr)) return hr;
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_BSTR;
    hr = bag->Read(u"FriendlyName", &v, nullptr);
    if (FAILED(hr)) return hr;
    // Only the start of the friendly name has to match: "Foo" also finds "Foo Encoder", and the
    // first hit in enumeration order wins. The result is taken before VariantClear frees the
    // string.
    const bool match = v.bstrVal && CString(v.bstrVal).compare(0, name.size(), name) == 0;
    VariantClear(&v);
    if (match)
      return moniker->BindToObject(nullptr, nullptr, IID_IBaseFilter, reinterpret_cast<void**>(filter));
  }
  return E_FAIL;
}

namespace {

HRESULT FirstPin(IBaseFilter* filter, PIN_DIRECTION dir, IPin** pin) {
  ComPtr<IEnumPins> e;
  HRESULT hr = filter->EnumPins(e.put());
  if (FAILED(hr)) return hr;
  ComPtr<IPin> p;
  while (e->Next(1, p.put(), nullptr) == S_OK) {
    PIN_DIRECTION d;
    if (SUCCEEDED(p->QueryDirection(&d)) && d == dir) {
      *pin = p.detach();
      return S_OK;
    }
  }
  return E_FAIL;
}

// Sets integer parameters through the filter's settings interface and commits them together.
HRESULT Configure(IBaseFilter* filter, const std::vector<std::pair<GUID, LONG>>& values) {
  ComPtr<IModuleConfig> config;
  if (FAILED(filter->QueryInterface(IID_IModuleConfig, config.put_void())) || !config) return E_FAIL;
  for (const auto& [id, value] : values) {
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_UI4;
    // The cast keeps the bits of a negative value: -2997 is sent as 4294964299.
    v.ulVal = static_cast<ULONG>(value);
    HRESULT hr = config->SetValue(&id, &v);
    if (FAILED(hr)) return hr;
  }
  return config->CommitChanges(nullptr);
}

HRESULT CreateFilter(REFCLSID clsid, ComPtr<IBaseFilter>* filter) {
  return CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter, filter->put_void());
}

}  // namespace

// Expects a connected input pin and splices the filter in ahead of it. The upstream pin has to be
// fetched first, because after the disconnect the pin can no longer name its peer.
HRESULT InsertFilterBetween(IBaseFilter* filter, IGraphBuilder* graph, IPin* pin) {
  ComPtr<IPin> upstream;
  HRESULT hr = pin->ConnectedTo(upstream.put());
  if (FAILED(hr)) return hr;
  hr = graph->Disconnect(upstream.get());
  if (FAILED(hr)) return hr;
  hr = graph->Disconnect(pin);
  if (FAILED(hr)) return hr;
  hr = graph->AddFilter(filter, nullptr);
  if (FAILED(hr)) return hr;
  ComPtr<IPin> in, out;
  hr = FirstPin(filter, PINDIR_INPUT, in.put());
  if (FAILED(hr)) return hr;
  hr = FirstPin(filter, PINDIR_OUTPUT, out.put());
  if (FAILED(hr)) return hr;
  hr = graph->Connect(upstream.get(), in.get());
  if (FAILED(hr)) return hr;
  return graph->Connect(out.get(), pin);
}

HRESULT CTargetHandler::InsertResampler(IGraphBuilder* graph, IPin* pin) {
  if (audio_.sample_rate == 0) return S_OK;
  ComPtr<IBaseFilter> resampler;
  HRESULT hr = CreateFilter(CLSID_AudioResampler, &resampler);
  if (FAILED(hr)) return hr;
  // The rate is set before the filter joins the graph, so it is already in place when the pins
  // agree on a media type.
  hr = Configure(resampler.get(), {{ARF_DestinationRatio, audio_.sample_rate}});
  if (FAILED(hr)) return hr;
  return InsertFilterBetween(resampler.get(), graph, pin);
}

HRESULT CTargetHandler::InsertFrameRateConverter(IGraphBuilder* graph, IPin* pin) {
  if (video_.frame_rate == 0) return S_OK;
  ComPtr<IBaseFilter> converter;
  HRESULT hr = CreateFilter(CLSID_StandinFrameRateConverter, &converter);
  if (FAILED(hr)) return hr;
  // -2997 travels as its 32-bit pattern.
  hr = Configure(converter.get(), {{PARAM_FrcFrameRate, video_.frame_rate}});
  if (FAILED(hr)) return hr;
  return InsertFilterBetween(converter.get(), graph, pin);
}

HRESULT CTargetHandler::InsertResizer(IPin* pin, IGraphBuilder* graph) {
  int width = video_.width, height = video_.height;
  // Mode 0 leaves the picture alone, mode 1 forces the configured size, and mode 2 only ever
  // shrinks, judging by the type on the pin's current connection, so that pin must already be
  // connected.
  switch (video_.size_mode) {
    case 0:
      return S_OK;
    case 1:
      break;
    case 2: {
      AM_MEDIA_TYPE mt{};
      HRESULT hr = pin->ConnectionMediaType(&mt);
      if (FAILED(hr)) return hr;
      const BITMAPINFOHEADER* bmi = nullptr;
      if (mt.formattype == FORMAT_VideoInfo && mt.cbFormat >= sizeof(VIDEOINFOHEADER))
        bmi = &reinterpret_cast<const VIDEOINFOHEADER*>(mt.pbFormat)->bmiHeader;
      else if (mt.formattype == FORMAT_VideoInfo2 && mt.cbFormat >= sizeof(VIDEOINFOHEADER2))
        bmi = &reinterpret_cast<const VIDEOINFOHEADER2*>(mt.pbFormat)->bmiHeader;
      if (!bmi) {
        FreeType(mt);
        return E_FAIL;
      }
      // Height is negative for top-down pictures, so -1080 counts as 1080. Both numbers are copied
      // out before FreeType releases the block that bmi points into.
      const int src_w = bmi->biWidth, src_h = std::abs(bmi->biHeight);
      FreeType(mt);
      // Each side is capped separately. With a 1280x720 target, a 640x480 source passes untouched,
      // 1920x1080 becomes 1280x720, and 640x1080 becomes 640x720.
      if (src_w < width && src_h < height) return S_OK;
      width = std::min(src_w, width);
      height = std::min(src_h, height);
      break;
    }
    default:
      return E_FAIL;
  }
  ComPtr<IBaseFilter> scaler;
  HRESULT hr = CreateFilter(CLSID_StandinScaler, &scaler);
  if (FAILED(hr)) return hr;
  std::vector<std::pair<GUID, LONG>> values = {
      {PARAM_ScalerEnable, 1}, {PARAM_ScalerWidth, width}, {PARAM_ScalerHeight, height}};
  // Tests the size after capping, so in mode 2 a smaller source does not set this even when the
  // target is 1920x1080.
  if (width == 1920 && height == 1080) values.push_back({PARAM_ScalerFullHd, 1});
  hr = Configure(scaler.get(), values);
  if (FAILED(hr)) return hr;
  return InsertFilterBetween(scaler.get(), graph, pin);
}

}  // namespace sandrel
