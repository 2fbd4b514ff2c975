/*
 * Answers questions about one media file by driving a media detector object, which LoadFile
 * creates and the other calls need. When GetStreamTypes finds no video stream, it connects a
 * temporary filter graph and keeps the agreed media type in m_fallback. GetVideoFormat and
 * GetVideoFrameRate look there before they ask the detector, so for such files GetStreamTypes has
 * to come first. The format queries also move the detector's current stream, and the thumbnail and
 * the detector's frame rate are taken from whichever stream was selected last.
 */
#include "metareader.h"

#include "dispatch.h"

#include "com/factory.h"
#include "com/memory.h"
#include "dshow/records.h"
#include "dshow/uuids.h"
#include "dravit/ids.h"

#include <cstring>
#include <limits>

namespace {

// Keeps the tail of MEDIATYPE_Video, which four-character subtypes share, and replaces Data1 with
// the characters, the first in the lowest byte: "H264" gives 0x34363248.
GUID fourcc(const char (&s)[5]) {
  GUID g = MEDIATYPE_Video;
  // The uint8_t step stops a signed char above 0x7F from spreading its sign into the higher bytes.
  g.Data1 = uint32_t(uint8_t(s[0])) | uint32_t(uint8_t(s[1])) << 8 | uint32_t(uint8_t(s[2])) << 16 |
            uint32_t(uint8_t(s[3])) << 24;
  return g;
}

// Frees what the record points to, not the record itself. Zeroing it afterwards lets the same
// record be freed again or refilled, and makes bitmap_header return null for it.
void free_type(AM_MEDIA_TYPE& mt) {
  CoTaskMemFree(mt.pbFormat);
  ComPtr<IUnknown>::Attach(mt.pUnk).reset();  // the record's reference
  std::memset(&mt, 0, sizeof(mt));
}

// The bitmap header inside a VIDEOINFOHEADER or VIDEOINFOHEADER2 format block.
const BITMAPINFOHEADER* bitmap_header(const AM_MEDIA_TYPE& mt, REFERENCE_TIME* avg) {
  if (!mt.pbFormat) return nullptr;
  // Both the format identifier and the size must fit before the cast, or a short block would be
  // read past its end. The returned pointer lies inside pbFormat, so it dies with free_type.
  if (mt.formattype == FORMAT_VideoInfo && mt.cbFormat >= sizeof(VIDEOINFOHEADER)) {
    auto* vih = reinterpret_cast<const VIDEOINFOHEADER*>(mt.pbFormat);
    if (avg) *avg = vih->AvgTimePerFrame;
    return &vih->bmiHeader;
  }
  // This header has more fields ahead of bmiHeader, so the two layouts need separate casts.
  if (mt.formattype == FORMAT_VideoInfo2 && mt.cbFormat >= sizeof(VIDEOINFOHEADER2)) {
    auto* vih = reinterpret_cast<const VIDEOINFOHEADER2*>(mt.pbFormat);
    if (avg) *avg = vih->AvgTimePerFrame;
    return &vih->bmiHeader;
  }
  return nullptr;
}

}  // namespace

// The object is returned whatever FinalConstruct reports; the result goes to phr, which may be
// null.
CUnknown* CMetaReader::CreateInstance(LPUNKNOWN outer, HRESULT* phr) {
  auto* reader = new CMetaReader(outer);
  HRESULT hr = reader->FinalConstruct();
  if (phr) *phr = hr;
  return reader;
}

CMetaReader::CMetaReader(LPUNKNOWN outer) : CUnknown("MetaReader", outer) {}

CMetaReader::~CMetaReader() { free_type(m_fallback); }

// Each cast selects the base whose vtable the caller expects; other identifiers, IUnknown among
// them, go to CUnknown.
STDMETHODIMP CMetaReader::NonDelegatingQueryInterface(REFIID riid, void** ppv) {
  if (riid == IID_IMetaReader) return GetInterface(static_cast<IMetaReader*>(this), ppv);
  if (riid == IID_IDispatch) return GetInterface(static_cast<IDispatch*>(this), ppv);
  return CUnknown::NonDelegatingQueryInterface(riid, ppv);
}

HRESULT CMetaReader::FinalConstruct() {
  std::memset(&m_fallback, 0, sizeof(m_fallback));
  // Decoder preferences are optional: without the plugin control the block is skipped and
  // construction still succeeds.
  if (SUCCEEDED(CoCreateInstance(CLSID_PluginControl, nullptr, CLSCTX_ALL, IID_IAMPluginControl,
                                 m_plugins.put_void())) &&
      m_plugins) {
    const GUID mpeg[] = {MEDIASUBTYPE_MPEG1Video, MEDIASUBTYPE_MPEG2_VIDEO, MEDIASUBTYPE_MPEG1Packet,
                         fourcc("MMES")};
    for (const GUID& g : mpeg) m_plugins->SetPreferredClsid(g, &CLSID_OutsideMpeg12Decoder);
    // The list elements are plain pointers, while fourcc accepts only a five-character array, so
    // each string is copied with its terminating zero. Upper and lower case give different GUIDs
    // and need entries of their own.
    for (const auto& s : {"dx50", "divx", "DIVX", "xvid", "mp4v", "mp4s", "H263"}) {
      char f[5];
      std::memcpy(f, s, 5);
      m_plugins->SetPreferredClsid(fourcc(f), &CLSID_Mpeg4VideoDecoder);
    }
    for (const auto& s : {"H264", "AVC1", "avc1", "VSSH", "H264", "X264"}) {
      char f[5];
      std::memcpy(f, s, 5);
      m_plugins->SetPreferredClsid(fourcc(f), &CLSID_OutsidePlayerAvcDecoder);
    }
  }
  return S_OK;
}

// ---- IDispatch: late-bound calls through the type description (dispatch.h) ----

STDMETHODIMP CMetaReader::GetTypeInfoCount(UINT* pctinfo) {
  return dravit::dispatch_type_info_count(pctinfo);
}

STDMETHODIMP CMetaReader::GetTypeInfo(UINT index, LCID, ITypeInfo** ppTInfo) {
  return dravit::dispatch_type_info(index, ppTInfo);
}

STDMETHODIMP CMetaReader::GetIDsOfNames(REFIID, LPOLESTR* names, UINT count, LCID, DISPID* ids) {
  return dravit::dispatch_ids(names, count, ids);
}

STDMETHODIMP CMetaReader::Invoke(DISPID id, REFIID, LCID, WORD flags, DISPPARAMS* params, VARIANT* result,
                                 EXCEPINFO*, UINT* arg_error) {
  // Passing this makes a late-bound call end in the same methods as a direct one. The locale and
  // EXCEPINFO are ignored.
  return dravit::dispatch_invoke(this, id, flags, params, result, arg_error);
}

// ---- IMetaReader ----

STDMETHODIMP CMetaReader::LoadFile(BSTR path) {
  ComPtr<IMediaDet> det;
  // If creation fails here, the detector, path and fallback of the previous file all stay in use.
  HRESULT hr = CoCreateInstance(CLSID_MediaDet, nullptr, CLSCTX_ALL, IID_IMediaDet, det.put_void());
  if (FAILED(hr)) return hr;
  m_detector = std::move(det);
  hr = m_detector->put_Filename(path);
  if (FAILED(hr)) {
    // A detector without a file answers nothing; later calls fail as before any load.
    m_detector.reset();
    return hr;
  }
  // Copied because BuildFallbackGraph opens the file again by its path, after the caller's string
  // may be gone.
  m_path = std::u16string(com::bstr_view(path));
  // A fallback type belongs to the file it was found in.
  free_type(m_fallback);
  return S_OK;
}

STDMETHODIMP CMetaReader::GetStreamLength(double* len) {
  if (!len) return E_POINTER;
  if (!m_detector) return E_UNEXPECTED;
  return m_detector->get_StreamLength(len);
}

STDMETHODIMP CMetaReader::GetStreamTypes(VARIANT_BOOL* video, VARIANT_BOOL* audio) {
  if (!video || !audio) return E_POINTER;
  if (!m_detector) return E_UNEXPECTED;
  *video = VARIANT_FALSE;
  *audio = VARIANT_FALSE;
  LONG count = 0;
  HRESULT hr = m_detector->get_OutputStreams(&count);
  if (FAILED(hr)) return hr;
  // get_StreamType describes the selected stream, so each one must be made current first. An error
  // part way leaves the outs with what was found so far.
  for (LONG i = 0; i < count; ++i) {
    if (FAILED(hr = m_detector->put_CurrentStream(i))) return hr;
    GUID major{};
    if (FAILED(hr = m_detector->get_StreamType(&major))) return hr;
    if (major == MEDIATYPE_Audio) *audio = VARIANT_TRUE;
    if (major == MEDIATYPE_Video) *video = VARIANT_TRUE;
  }
  if (*video == VARIANT_FALSE) {
    // Freed first, so that repeated calls don't leak the earlier type. A graph that can't be built
    // is no error: an audio file gives S_OK with video false.
    free_type(m_fallback);
    if (SUCCEEDED(BuildFallbackGraph(&m_fallback))) *video = VARIANT_TRUE;
  }
  return S_OK;
}

bool CMetaReader::fallback_is_video() const { return bitmap_header(m_fallback, nullptr) != nullptr; }

STDMETHODIMP CMetaReader::GetVideoFormat(SHORT* width, SHORT* height) {
  if (!width || !height) return E_POINTER;
  if (!m_detector) return E_UNEXPECTED;
  // A fallback type answers at once and leaves the detector's current stream alone.
  if (const BITMAPINFOHEADER* bih = bitmap_header(m_fallback, nullptr)) {
    *width = SHORT(bih->biWidth & 0xFFFF);
    *height = SHORT(bih->biHeight & 0xFFFF);
    return S_OK;
  }
  LONG count = 0;
  HRESULT hr = m_detector->get_OutputStreams(&count);
  if (FAILED(hr)) return hr;
  for (LONG i = 0; i < count; ++i) {
    if (FAILED(hr = m_detector->put_CurrentStream(i))) return hr;
    GUID major{};
    if (FAILED(hr = m_detector->get_StreamType(&major))) return hr;
    if (major != MEDIATYPE_Video) continue;
    AM_MEDIA_TYPE mt{};
    if (FAILED(hr = m_detector->get_StreamMediaType(&mt))) return hr;
    bool found = false;
    // Only a VIDEOINFOHEADER block counts here, although bitmap_header can read both kinds.
    if (mt.formattype == FORMAT_VideoInfo) {
      if (const BITMAPINFOHEADER* bih = bitmap_header(mt, nullptr)) {
        *width = SHORT(bih->biWidth & 0xFFFF);
        *height = SHORT(bih->biHeight & 0xFFFF);
        found = true;
      }
    }
    // The sizes had to be copied before this, since bih points into the block being freed.
    free_type(mt);
    // Stopping here leaves the video stream current, which is what GetThumbNail then draws from.
    if (found) return S_OK;
  }
  // No usable video stream: a success code, with both outs untouched.
  return S_FALSE;
}

STDMETHODIMP CMetaReader::GetThumbNail(double pos, SHORT w, SHORT h, SAFEARRAY** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  if (!m_detector) return E_UNEXPECTED;
  LONG size = 0;
  // The first call has no buffer and only asks for the size; the second one fills the array.
  HRESULT hr = m_detector->GetBitmapBits(pos, &size, nullptr, LONG(w), LONG(h));
  if (FAILED(hr)) return hr;
  // A negative size would turn into a huge ULONG below: -1 becomes 4294967295.
  if (size <= 0) return E_FAIL;
  SAFEARRAY* psa = SafeArrayCreateVector(VT_UI1, 0, ULONG(size));
  if (!psa) return E_OUTOFMEMORY;
  void* data = nullptr;
  hr = SafeArrayAccessData(psa, &data);
  if (SUCCEEDED(hr)) {
    hr = m_detector->GetBitmapBits(pos, &size, static_cast<char*>(data), LONG(w), LONG(h));
    // The lock must go before SafeArrayDestroy, which refuses a locked array. On success the array
    // belongs to the caller.
    SafeArrayUnaccessData(psa);
  }
  if (FAILED(hr)) {
    SafeArrayDestroy(psa);
    return hr;
  }
  *out = psa;
  return S_OK;
}

STDMETHODIMP CMetaReader::GetAudioFormat(LONG* rate, SHORT* channels, SHORT* bits) {
  if (!rate || !channels || !bits) return E_POINTER;
  if (!m_detector) return E_UNEXPECTED;
  LONG count = 0;
  HRESULT hr = m_detector->get_OutputStreams(&count);
  if (FAILED(hr)) return hr;
  for (LONG i = 0; i < count; ++i) {
    if (FAILED(hr = m_detector->put_CurrentStream(i))) return hr;
    GUID major{};
    if (FAILED(hr = m_detector->get_StreamType(&major))) return hr;
    if (major != MEDIATYPE_Audio) continue;
    AM_MEDIA_TYPE mt{};
    if (FAILED(hr = m_detector->get_StreamMediaType(&mt))) return hr;
    bool found = false;
    // 16 bytes reach through wBitsPerSample; only the trailing cbSize may be absent.
    if (mt.formattype == FORMAT_WaveFormatEx && mt.pbFormat && mt.cbFormat >= 16) {
      WAVEFORMATEX wfx{};
      // Copies no more than the block holds and no more than wfx can take, so a 40-byte block is
      // cut and a 16-byte one leaves cbSize zero.
      std::memcpy(&wfx, mt.pbFormat, mt.cbFormat < sizeof(wfx) ? mt.cbFormat : sizeof(wfx));
      *rate = LONG(wfx.nSamplesPerSec);
      *channels = SHORT(wfx.nChannels);
      *bits = SHORT(wfx.wBitsPerSample);
      found = true;
    }
    free_type(mt);
    if (found) return S_OK;
  }
  return S_FALSE;
}

STDMETHODIMP CMetaReader::GetVideoFrameRate(double* rate) {
  if (!rate) return E_POINTER;
  if (!m_detector) return E_UNEXPECTED;
  REFERENCE_TIME avg = 0;
  // Frame durations are in units of 100 ns: 400000 gives 25 frames per second. The test for a
  // positive value also prevents a division by zero.
  if (bitmap_header(m_fallback, &avg) && avg > 0) {
    *rate = 10000000.0 / double(avg);
    return S_OK;
  }
  // A fallback type without a frame duration gives no rate of its own: ask the detector.
  return m_detector->get_FrameRate(rate);
}

// ---- fallback graph ----

HRESULT CMetaReader::BuildFallbackGraph(AM_MEDIA_TYPE* type) {
  // Let go in the reverse order: pins, renderer, source, graph.
  ComPtr<IGraphBuilder> graph;
  ComPtr<IBaseFilter> source;
  ComPtr<IBaseFilter> renderer;
  ComPtr<ITypedNullRenderer> typed;
  ComPtr<IPin> out;
  ComPtr<IPin> in;
  HRESULT hr = CoCreateInstance(CLSID_FilterGraph, nullptr, CLSCTX_ALL, IID_IGraphBuilder, graph.put_void());
  if (SUCCEEDED(hr)) hr = graph->AddSourceFilter(m_path.c_str(), m_path.c_str(), source.put());
  if (SUCCEEDED(hr)) {
    // A pin that already offers video is preferred. Otherwise the undivided byte stream is taken,
    // and Connect may insert the filters needed to get video out of it.
    hr = FindPin(source.get(), PINDIR_OUTPUT, MEDIATYPE_Video, out.put(), 0);
    if (FAILED(hr)) hr = FindPin(source.get(), PINDIR_OUTPUT, MEDIATYPE_Stream, out.put(), 0);
  }
  if (SUCCEEDED(hr))
    hr = CoCreateInstance(CLSID_TypedNullRenderer, nullptr, CLSCTX_ALL, IID_IBaseFilter, renderer.put_void());
  if (SUCCEEDED(hr)) hr = graph->AddFilter(renderer.get(), u"Null Renderer");
  if (SUCCEEDED(hr)) hr = renderer->QueryInterface(IID_ITypedNullRenderer, typed.put_void());
  if (SUCCEEDED(hr)) {
    // Has to precede Connect, where the pin's media type is settled.
    typed->SetAcceptedType(MEDIATYPE_Video, GUID_NULL);
    hr = FindPin(renderer.get(), PINDIR_INPUT, GUID_NULL, in.put(), 0);
  }
  if (SUCCEEDED(hr)) hr = graph->Connect(out.get(), in.get());
  // The graph is never run; the connection alone yields the type. The caller's copy outlives the
  // graph and must be freed with free_type.
  if (SUCCEEDED(hr) && type) hr = in->ConnectionMediaType(type);
  return hr;
}

HRESULT CMetaReader::FindPin(IBaseFilter* filter, PIN_DIRECTION dir, REFGUID major, IPin** pin, int index) {
  *pin = nullptr;
  ComPtr<IEnumPins> pins;
  HRESULT hr = filter->EnumPins(pins.put());
  if (FAILED(hr)) return hr;
  int seen = 0;
  ComPtr<IPin> p;
  ULONG got = 0;
  while (pins->Next(1, p.put(), &got) == S_OK && got == 1) {
    PIN_DIRECTION d;
    // The count comes last in the chain, so only matching pins advance it. With index 1 and pins
    // video, audio, video, the third pin is returned.
    if (SUCCEEDED(p->QueryDirection(&d)) && d == dir && PinOffersType(p.get(), major, GUID_NULL) == S_OK &&
        seen++ == index) {
      *pin = p.detach();
      return S_OK;
    }
  }
  return E_FAIL;
}

// S_OK means offered and S_FALSE not offered, so callers must compare with S_OK instead of using
// SUCCEEDED. A null major type matches without asking the pin.
HRESULT CMetaReader::PinOffersType(IPin* pin, REFGUID major, REFGUID subtype) {
  if (major == GUID_NULL) return S_OK;
  ComPtr<IEnumMediaTypes> types;
  HRESULT hr = pin->EnumMediaTypes(types.put());
  if (FAILED(hr)) return hr;
  types->Reset();
  AM_MEDIA_TYPE* mt = nullptr;
  ULONG got = 0;
  hr = S_FALSE;
  while (types->Next(1, &mt, &got) == S_OK && got == 1) {
    // Decided before free_type, which zeroes the record; the record itself is a second allocation,
    // freed separately.
    const bool match = mt->majortype == major && (subtype == GUID_NULL || mt->subtype == subtype);
    free_type(*mt);
    CoTaskMemFree(mt);
    if (match) {
      hr = S_OK;
      break;
    }
  }
  return hr;
}
