// The MPEG-4 encoder filter object: identity, pins, media types and connection.
#include "m4enc_filter.h"

#include <win32/registry.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "engine_callbacks.h"

using namespace m4enc;

namespace {

// Presents an MPEG-4 and H.263 video encoding engine as a DirectShow transform filter and
// negotiates what may flow through it. While connecting, the input pin notes which formats the
// upstream pin offers, CheckInputType tests a candidate against those notes and the engine, and
// SetMediaType stores its size, stride and rate. Output types and the output sample size are
// derived from that stored state, so the input has to be connected first. Settings live in params,
// which is shared with the configuration interface and guarded by params_lock where groups of
// fields change together.
constexpr WCHAR kFilterName[] = u"Veltrane MPEG-4 Video Encoder";
constexpr WCHAR kVendor[] = u"Veltrane http://www.veltrane.com";
// Relative to HKEY_CURRENT_USER: the constructor reads the settings from this key and the
// destructor writes them back.
constexpr WCHAR kSettingsKey[] = u"Software\\Veltrane\\Veltrane MPEG-4 Video Encoder";

// Not const because the setup structures take plain LPWSTR names. GetPin passes the same arrays to
// the pins, so registered and live names agree.
WCHAR kInputPinName[] = u"Input";
WCHAR kOutputPinName[] = u"Output";
// GUID_NULL as subtype registers the pins for video of any subtype. The real selection happens in
// CheckInputType and CheckTransform.
const AMOVIESETUP_MEDIATYPE kVideoAny = {&MEDIATYPE_Video, &GUID_NULL};
const AMOVIESETUP_PIN kPins[] = {
    {kInputPinName, FALSE, FALSE, FALSE, FALSE, &CLSID_NULL, kOutputPinName, 1, &kVideoAny},
    {kOutputPinName, FALSE, TRUE, FALSE, FALSE, &CLSID_NULL, kInputPinName, 1, &kVideoAny},
};
// The setup data carries one less than the mapper's registration (0x200000).
const AMOVIESETUP_FILTER kSetup = {&CLSID_MP4_DSEncoder, kFilterName, 0x1FFFFF, 2, kPins};
// The vendor block is 44 characters: the text and zeros.
const EncoderFilterIdentity kIdentity = {
    kFilterName, kVendor, 88, {CLSID_MP4EncMainPage, CLSID_MP4EncAdvancedPage, CLSID_MP4EncAboutPage}};

bool IsPlanar(DWORD f) { return f == FCC('Y', 'V', '1', '2') || f == FCC('I', '4', '2', '0'); }
bool IsPacked(DWORD f) {
  return f == FCC('Y', 'U', 'Y', '2') || f == FCC('U', 'Y', 'V', 'Y') || f == FCC('Y', 'U', 'Y', 'V');
}
bool IsRgb(DWORD f) {
  return f == FCC('B', 'G', 'R', '3') || f == FCC('B', 'G', 'R', '4') || f == FCC('B', 'G', 'R', 'A');
}

// Finds the bitmap header inside a format block, or returns null when the format type is unknown
// or the block is too short for its structure. The pointer refers into the media type's own block,
// so it must not outlive that block or a change to it.
const BITMAPINFOHEADER* Bitmap(const CMediaType* mt) {
  if (!mt->Format()) return nullptr;
  if (*mt->FormatType() == FORMAT_VideoInfo && mt->FormatLength() >= sizeof(VIDEOINFOHEADER))
    return &reinterpret_cast<const VIDEOINFOHEADER*>(mt->Format())->bmiHeader;
  if (*mt->FormatType() == FORMAT_VideoInfo2 && mt->FormatLength() >= sizeof(VIDEOINFOHEADER2))
    return &reinterpret_cast<const VIDEOINFOHEADER2*>(mt->Format())->bmiHeader;
  // Measured up to dwSequenceHeader rather than with sizeof, because that trailing array may be
  // empty. An output type built at position 2 without stream headers is exactly 132 bytes and has
  // to pass here.
  if (*mt->FormatType() == FORMAT_MPEG2Video &&
      mt->FormatLength() >= offsetof(MPEG2VIDEOINFO, dwSequenceHeader))
    return &reinterpret_cast<const MPEG2VIDEOINFO*>(mt->Format())->hdr.bmiHeader;
  return nullptr;
}

// Narrower than Bitmap: an MPEG2VIDEOINFO block also has a bitmap header but is refused as input.
// Callers may use Bitmap without a null check once this has returned true.
bool HasVideoInfo(const CMediaType* mt) {
  const GUID& ft = *mt->FormatType();
  return (ft == FORMAT_VideoInfo || ft == FORMAT_VideoInfo2) && Bitmap(mt);
}

// Geometry of an input picture: what the engine is handed for every sample.
struct InputGeometry {
  int width = 0, height = 0;
  // Both in bytes. For a bottom-up picture the stride is negative and the offset points at the
  // last row in memory, which is the top line of the image.
  LONG stride = 0, offset = 0;
  int64_t bytes = 0;  // what a sample must hold
};

// The row stride comes from the image size (12-bit formats: three half-size planes). A size of
// 0 gives the tightest stride; a stride too small for a row, odd sizes the chroma planes cannot
// carry, and pictures beyond 16384 lines or columns are refused rather than read out of bounds.
bool DescribeInput(const CMediaType* mt, DWORD fourcc, InputGeometry* g) {
  const BITMAPINFOHEADER* bmi = Bitmap(mt);
  if (!bmi || !fourcc) return false;
  // The height is widened to 64 bits before it is negated, so the lowest LONG value cannot
  // overflow. A negative height marks a top-down picture.
  const int64_t w = bmi->biWidth, h = bmi->biHeight < 0 ? -int64_t(bmi->biHeight) : bmi->biHeight;
  if (w <= 0 || h <= 0 || w > 16384 || h > 16384) return false;
  // Packed 4:2:2 shares one chroma pair between two neighbouring pixels, and planar 4:2:0 also
  // shares it between two lines. That is why only planar input needs an even height too.
  if ((IsPlanar(fourcc) || IsPacked(fourcc)) && (w & 1)) return false;
  if (IsPlanar(fourcc) && (h & 1)) return false;
  // Bytes per pixel in one row. Planar formats count the luma plane only, hence 1; their chroma is
  // added when the total size is computed.
  const int64_t bpp = fourcc == FCC('B', 'G', 'R', '3') ? 3 : IsRgb(fourcc) ? 4 : IsPacked(fourcc) ? 2 : 1;
  const int64_t min_stride = w * bpp;
  const uint64_t image = bmi->biSizeImage;
  int64_t stride;
  // Example for 12 bits: a 640x480 YV12 picture with an image size of 460800 gives 460800 * 8 /
  // 480 / 12 = 640 bytes per luma row. For other depths the image size is simply divided by the
  // line count.
  if (image == 0)
    stride = min_stride;
  else if (bmi->biBitCount == 12)
    stride = static_cast<int64_t>(image * 8 / static_cast<uint64_t>(h) / 12);
  else
    stride = static_cast<int64_t>(image / static_cast<uint64_t>(h));
  // The upper limit of 65536 bytes, with at most 16384 lines, keeps the largest row offset near
  // 2^30, so the casts to LONG below cannot overflow.
  if (stride < min_stride || stride > 4 * 16384) return false;
  g->width = static_cast<int>(w);
  g->height = static_cast<int>(h);
  // Two chroma planes of a quarter of the luma size each add one half: stride 640 and 480 lines
  // make 307200 * 3 / 2 = 460800 bytes.
  g->bytes = IsPlanar(fourcc) ? stride * h * 3 / 2 : stride * h;
  // Bottom-up RGB (positive biHeight) is read from its last row upwards.
  if (IsRgb(fourcc) && bmi->biHeight > 0) {
    // Example: 640x480 RGB24 has a stride of 1920, so reading starts at 1920 * 479 = 919680 and
    // moves on by -1920 per line.
    g->offset = static_cast<LONG>(stride * (h - 1));
    g->stride = static_cast<LONG>(-stride);
  } else {
    g->offset = 0;
    g->stride = static_cast<LONG>(stride);
  }
  return true;
}

}  // namespace

const AMOVIESETUP_FILTER* Mp4EncFilterSetup() { return &kSetup; }

// ---- construction ----

CMP4_DSEncoder::CMP4_DSEncoder(LPUNKNOWN pUnk, HRESULT* phr)
    : CEncoderFilterShell("Veltrane MPEG-4 Video Encoder", pUnk, CLSID_MP4_DSEncoder, kIdentity),
      CModuleConfigParam(&CLSID_MP4_DSEncoder, 7, &params) {
  // The order matters: defaults first, then the saved settings over them, then the fields that
  // describe a running session. The last group is reset after the load so that nothing stored from
  // an earlier session survives in it.
  InitMp4EncParams(this, &params);
  SetDefaults(&params, 0);
  width = height = 0;
  aspect_x = aspect_y = -1;
  LoadFromRegistry(HKEY_CURRENT_USER, kSettingsKey, TRUE);
  {
    CAutoLock l(&params_lock);
    params.picture_stats = {};
    params.output_sample_size = 0;
    params.source_frame_rate = 0.0;
    params.input_frame_rate = params.output_frame_rate = 25.0;
    params.original_colour_space = params.original_frame_type = -1;
    params.is_running = 0;
    params.pass_mode = 0;
  }
  settings_changed = 0;
  next_start = 0;
  // BuildOutputType has the engine write stream headers here and discards any result longer than
  // these 1000 bytes. Change both numbers together.
  header_buffer = new (std::nothrow) uint8_t[1000];
  // The parameters show what is in force.
  for (ModuleConfig::CBaseParam* p : ParamList()) p->RevertPending();
  if (phr) *phr = header_buffer ? S_OK : E_OUTOFMEMORY;
}

// The encoder is closed before the header buffer is freed, and the settings are saved last. This
// also runs when CreateInstance discards an object whose construction failed, where header_buffer
// is null.
CMP4_DSEncoder::~CMP4_DSEncoder() {
  CloseEncoder();
  delete[] header_buffer;
  header_buffer = nullptr;
  SaveToRegistry(HKEY_CURRENT_USER, kSettingsKey, TRUE);
}

// A constructor cannot return an error, so it reports through hr. A half-built object is deleted
// here and the caller gets null with the failure code.
CUnknown* CMP4_DSEncoder::CreateInstance(LPUNKNOWN pUnk, HRESULT* phr) {
  HRESULT hr = S_OK;
  auto* f = new (std::nothrow) CMP4_DSEncoder(pUnk, &hr);
  if (!f) {
    if (phr) *phr = E_OUTOFMEMORY;
    return nullptr;
  }
  if (FAILED(hr)) {
    delete f;
    if (phr) *phr = hr;
    return nullptr;
  }
  if (phr) *phr = hr;
  return f;
}

STDMETHODIMP CMP4_DSEncoder::NonDelegatingQueryInterface(REFIID riid, void** ppv) {
  if (!ppv) return E_POINTER;
  // These interfaces can be reached through more than one base class. The cast settles on the
  // IModuleConfig side, so persistence is answered by the same object that holds the parameters.
  if (riid == IID_IPersist || riid == IID_IPersistStream || riid == IID_IModuleConfig)
    return GetInterface(static_cast<IModuleConfig*>(this), ppv);
  return CEncoderFilterShell::NonDelegatingQueryInterface(riid, ppv);
}

BOOL CMP4_DSEncoder::IsParamTransient(const GUID* pParamID) {
  // A pass belongs to this filter's side files, which do not outlive it.
  return pParamID && *pParamID == kPassMode;
}

const AMOVIESETUP_FILTER* CMP4_DSEncoder::GetSetupData() { return &kSetup; }

// Pins are created on first request and kept, so repeated calls return the same object. The output
// pin is only made once the input pin exists; until then position 1 yields null.
CBasePin* CMP4_DSEncoder::GetPin(int n) {
  HRESULT hr = S_OK;
  switch (n) {
    case 0:
      if (!m_pInput) {
        auto* pin = new (std::nothrow) CMp4EncInputPin("mpeg4 encoder input pin", this, &hr, kInputPinName);
        if (!pin || FAILED(hr)) {
          delete pin;
          return nullptr;
        }
        m_pInput = pin;
      }
      return m_pInput;
    case 1:
      if (m_pInput && !m_pOutput) {
        auto* pin =
            new (std::nothrow) CQueuedOutputPin("MPEG-4 encoder output pin", this, &hr, kOutputPinName);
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

// The null test is needed because GetPin creates the pins on demand.
bool CMP4_DSEncoder::InputConnected() const { return m_pInput && m_pInput->IsConnected(); }
bool CMP4_DSEncoder::OutputConnected() const { return m_pOutput && m_pOutput->IsConnected(); }

// ---- media types ----

DWORD CMP4_DSEncoder::MediaTypeToFourCC(const CMediaType* mt) {
  if (!mt || *mt->Type() != MEDIATYPE_Video) return 0;
  const GUID& sub = *mt->Subtype();
  if (sub == MEDIASUBTYPE_ARGB32) return FCC('B', 'G', 'R', 'A');
  if (sub == MEDIASUBTYPE_RGB24) return FCC('B', 'G', 'R', '3');
  if (sub == MEDIASUBTYPE_RGB32) return FCC('B', 'G', 'R', '4');
  if (sub == MEDIASUBTYPE_YUY2) return FCC('Y', 'U', 'Y', '2');
  if (sub == MEDIASUBTYPE_YV12) return FCC('Y', 'V', '1', '2');
  if (sub == MEDIASUBTYPE_UYVY) return FCC('U', 'Y', 'V', 'Y');
  if (sub == MEDIASUBTYPE_I420 || sub == MEDIASUBTYPE_IYUV) return FCC('I', '4', '2', '0');
  if (!HasVideoInfo(mt)) return 0;
  const DWORD c = Bitmap(mt)->biCompression;
  if (c == FCC('I', '4', '2', '0') || c == FCC('Y', 'V', '1', '2') || c == FCC('Y', 'U', 'Y', '2') ||
      c == FCC('U', 'Y', 'V', 'Y'))
    return c;
  // Aliases for the same byte layout are folded into one code, so later comparisons need to know
  // only one name for each layout.
  if (c == FCC('Y', '4', '2', '2') || c == FCC('U', 'Y', 'N', 'V')) return FCC('U', 'Y', 'V', 'Y');
  if (c == FCC('Y', 'U', 'N', 'V') || c == FCC('Y', 'U', 'Y', 'V')) return FCC('Y', 'U', 'Y', '2');
  if (c == FCC('I', 'Y', 'U', 'V')) return FCC('I', '4', '2', '0');
  return 0;
}

// Upper bound for one coded picture, used to size the output samples. Example: 640x480 has 40 * 30
// = 1200 macroblocks, giving 1200 * 1600 + 8192 = 1928192 bytes. Sizes below 1 count as 1, so the
// result is never zero.
uint32_t CMP4_DSEncoder::WorstCasePictureBytes(int w, int h, int h263_mode) {
  int64_t cw = std::max(w, 1), ch = std::max(h, 1);
  if (h263_mode == 1) {
    // Short-header pictures are coded at the source format that holds them.
    static const int kFormats[5][2] = {{128, 96}, {176, 144}, {352, 288}, {704, 576}, {1408, 1152}};
    // The table is in ascending order, so the first match is the smallest format that fits:
    // 320x240 is counted as 352x288, or 396 macroblocks. A picture larger than the last entry
    // keeps its own size.
    for (const auto& f : kFormats)
      if (cw <= f[0] && ch <= f[1]) {
        cw = f[0];
        ch = f[1];
        break;
      }
  }
  const int64_t macroblocks = ((cw + 15) / 16) * ((ch + 15) / 16);
  // Six blocks of 64 coefficients, each escape-coded in at most 30 bits (1,440 bytes), plus the
  // macroblock's header and motion vectors; then the stream and picture headers.
  const int64_t bytes = macroblocks * 1600 + 8192;
  // The cap keeps the value positive when DecideBufferSize casts it to the LONG in cbBuffer.
  return static_cast<uint32_t>(std::min<int64_t>(bytes, 0x7FFFFFF0));
}

// Steers the upstream pin towards its better types, using the flags gathered in CheckConnect. If
// it offered any VIDEOINFOHEADER2 type, types with another format block are refused. YUV passes
// when its family was offered, and RGB needs no offer.
bool CMp4EncInputPin::CheckInputPreference(const CMediaType* mt) {
  const bool vih2 = *mt->FormatType() == FORMAT_VideoInfo2;
  const bool vih = *mt->FormatType() == FORMAT_VideoInfo;
  if (offers_vih2 && !vih2) return false;
  const DWORD f = CMP4_DSEncoder::MediaTypeToFourCC(mt);
  if (IsPlanar(f) && offers_planar) return true;
  if (IsPacked(f) && offers_packed) return true;
  if (IsRgb(f)) return true;
  // Before a connection, YUV of a family that was not offered is refused. Once connected, a change
  // to either YUV family is accepted if it has a video info block.
  if (!IsConnected()) return false;
  return (IsPlanar(f) || IsPacked(f)) && (vih || vih2);
}

HRESULT CMP4_DSEncoder::CheckInputType(const CMediaType* mtIn) {
  if (!mtIn) return E_POINTER;
  const DWORD f = MediaTypeToFourCC(mtIn);
  if (*mtIn->Type() != MEDIATYPE_Video || !f || !HasVideoInfo(mtIn)) return VFW_E_TYPE_NOT_ACCEPTED;
  auto* pin = static_cast<CMp4EncInputPin*>(m_pInput);
  if (!pin || !pin->CheckInputPreference(mtIn)) return VFW_E_TYPE_NOT_ACCEPTED;
  // A picture the engine cannot code is refused here, at the connection, not at the first sample.
  InputGeometry g;
  if (!DescribeInput(mtIn, f, &g)) return VFW_E_TYPE_NOT_ACCEPTED;
  // The check works on a local copy with the candidate's size put in, because the filter's own
  // width and height still describe the previous connection, or are 0. Nothing is stored until
  // SetMediaType.
  m4_settings check = EngineSettings();
  check.width = g.width;
  check.height = g.height;
  // Written as a negated comparison so that a NaN is replaced as well as zero and negative rates.
  if (!(check.frame_rate > 0)) check.frame_rate = 25.0;
  if (m4OutVideoChkSettings(LookupErrorPrinterCallback, &check, 0, 0) != 0) return VFW_E_TYPE_NOT_ACCEPTED;
  return S_OK;
}

HRESULT CMP4_DSEncoder::CheckTransform(const CMediaType* mtIn, const CMediaType* mtOut) {
  if (!mtIn || !mtOut || !m_pOutput) return E_POINTER;
  if (HasVideoInfo(mtIn)) {
    const GUID& ft = *mtOut->FormatType();
    if (ft != FORMAT_VideoInfo && ft != FORMAT_VideoInfo2 && ft != FORMAT_MPEG2Video)
      return VFW_E_TYPE_NOT_ACCEPTED;
    const BITMAPINFOHEADER* out = Bitmap(mtOut);
    if (!out) return VFW_E_TYPE_NOT_ACCEPTED;
    // Only the bitstream this filter writes, at the input's size. A query answers; it does not
    // end the stream downstream.
    const bool h263 = params.m4.h263_mode != 0;
    const GUID& sub = *mtOut->Subtype();
    const bool sub_ok =
        h263 ? sub == MEDIASUBTYPE_H263 : (sub == MEDIASUBTYPE_divx || sub == MEDIASUBTYPE_VeltraneMpeg4);
    if (*mtOut->Type() != MEDIATYPE_Video || !sub_ok) return VFW_E_TYPE_NOT_ACCEPTED;
    const BITMAPINFOHEADER* in = Bitmap(mtIn);
    // Heights are compared without their sign, since a top-down input has a negative height while
    // the output types built here have a positive one.
    const LONG in_h = in->biHeight < 0 ? -in->biHeight : in->biHeight;
    const LONG out_h = out->biHeight < 0 ? -out->biHeight : out->biHeight;
    if (out->biWidth != in->biWidth || out_h != in_h) return VFW_E_TYPE_NOT_ACCEPTED;
  }
  auto* pin = static_cast<CMp4EncInputPin*>(m_pInput);
  if (!pin || !pin->CheckInputPreference(mtIn)) return VFW_E_TYPE_NOT_ACCEPTED;
  // The offers matter only while a connection is being negotiated. On a connected pin they are
  // left in place for later checks.
  if (!pin->IsConnected()) pin->ClearOffers();
  return S_OK;
}

// Stores the geometry and timing of the accepted input, then pushes the resulting settings onward.
// The output direction needs no work, since its types are derived from this same state.
HRESULT CMP4_DSEncoder::SetMediaType(PIN_DIRECTION dir, const CMediaType* pmt) {
  if (dir == PINDIR_OUTPUT) return S_OK;
  if (!pmt) return E_POINTER;
  const DWORD f = MediaTypeToFourCC(pmt);
  InputGeometry g;
  if (!HasVideoInfo(pmt) || !DescribeInput(pmt, f, &g)) return VFW_E_TYPE_NOT_ACCEPTED;
  REFERENCE_TIME avg = 0;
  // -1 means unknown. A plain VIDEOINFOHEADER carries neither interlace flags nor an aspect ratio,
  // so these values stay at -1 for it.
  int frame_type = -1;
  int ax = -1, ay = -1;
  if (*pmt->FormatType() == FORMAT_VideoInfo2) {
    const auto* v2 = reinterpret_cast<const VIDEOINFOHEADER2*>(pmt->Format());
    avg = v2->AvgTimePerFrame;
    // Bit 0 of the flags says the stream is interlaced, so the result is 0 for progressive and 1
    // for interlaced.
    frame_type = static_cast<int>(v2->dwInterlaceFlags & 1);
    ax = static_cast<int>(v2->dwPictAspectRatioX);
    ay = static_cast<int>(v2->dwPictAspectRatioY);
  } else {
    avg = reinterpret_cast<const VIDEOINFOHEADER*>(pmt->Format())->AvgTimePerFrame;
  }
  int colour = -1;
  if (IsPlanar(f))
    colour = 0;
  else if (f == FCC('Y', 'U', 'Y', '2') || f == FCC('Y', 'V', 'Y', 'U') || f == FCC('U', 'Y', 'V', 'Y'))
    colour = 1;
  else if (f == FCC('B', 'G', 'R', '3'))
    colour = 3;
  else if (f == FCC('B', 'G', 'R', '4') || f == FCC('B', 'G', 'R', 'A'))
    colour = 4;
  {
    CAutoLock l(&params_lock);
    width = g.width;
    height = g.height;
    input_duration = output_duration = avg;
    // Durations are in units of 100 ns: 400000 gives 10000000 / 400000 = 25 frames per second. A
    // missing duration is recorded as rate 0.
    params.input_frame_rate = params.source_frame_rate =
        avg > 0 ? 10000000.0 / static_cast<double>(avg) : 0.0;
    params.original_frame_type = frame_type;
    aspect_x = ax;
    aspect_y = ay;
    params.original_colour_space = colour;
    input_fourcc = f;
    params.m4.width = width;
    params.m4.height = height;
    // Without a duration from upstream, 40 ms is assumed, which is 25 frames per second. This must
    // come before the division below, which would otherwise divide by zero.
    if (avg <= 0) input_duration = output_duration = 400000;
    if (!params.fixed_output_frame_rate)
      params.output_frame_rate = 10000000.0 / static_cast<double>(input_duration);
    params.horizontal_size = width;
    params.vertical_size = height;
    stride = g.stride;
    data_offset = g.offset;
  }
  // The output rate also goes through the configuration interface and is committed, so the
  // parameter object holds the same rate as params.
  VARIANT v;
  VariantInit(&v);
  v.vt = VT_R8;
  v.dblVal = params.output_frame_rate;
  CModuleConfig::SetValue(&kOutputRate, &v);
  if (FAILED(CommitChanges(nullptr))) return VFW_E_TYPE_NOT_ACCEPTED;
  // ApplySettings receives a copy taken under the lock, so it works on one consistent set of
  // values without the lock being held during the call.
  ModuleConfigParam work;
  {
    CAutoLock l(&params_lock);
    work = params;
  }
  if (FAILED(ApplySettings(&work, true, nullptr))) return VFW_E_TYPE_NOT_ACCEPTED;
  return S_OK;
}

HRESULT CMP4_DSEncoder::CompleteConnect(PIN_DIRECTION dir, IPin* pPin) {
  HRESULT hr = CTransformFilter::CompleteConnect(dir, pPin);
  if (FAILED(hr)) return hr;
  // The output type contains the picture size, aspect ratio and stream headers of the earlier
  // input. An output that is already connected therefore has to be negotiated again.
  if (dir == PINDIR_INPUT && OutputConnected()) return ReconnectPin(m_pOutput, nullptr);
  return hr;
}

// Only the input side owns the geometry, so disconnecting the output changes nothing. The reset
// values are the ones the constructor uses for unknown.
HRESULT CMP4_DSEncoder::BreakConnect(PIN_DIRECTION dir) {
  if (dir == PINDIR_INPUT) {
    CAutoLock l(&params_lock);
    width = height = 0;
    params.horizontal_size = params.vertical_size = 0;
    params.source_frame_rate = 0.0;
    input_duration = output_duration = 0;
    params.original_colour_space = params.original_frame_type = -1;
  }
  return S_OK;
}

// Fills in one of three descriptions of the same stream: position 0 uses VIDEOINFOHEADER, 1 uses
// VIDEOINFOHEADER2 and 2 uses MPEG2VIDEOINFO. Outside H.263 mode, position 2 also has its own
// subtype and compression code. The n bytes of stream headers follow directly after the fixed
// part.
HRESULT CMP4_DSEncoder::BuildOutputType(int position, CMediaType* mt) {
  int n = 0;
  ModuleConfigParam p;
  {
    // The current rate and size are written into the engine settings before the snapshot is taken,
    // so p agrees with the connected input.
    CAutoLock l(&params_lock);
    params.m4.frame_rate = params.output_frame_rate;
    params.m4.width = width;
    params.m4.height = height;
    p = params;
  }
  m4_settings s = EngineSettings();
  // Stream headers for the current settings, so that a multiplexer can describe the stream
  // before the first sample; none when the engine cannot make them.
  if (!header_buffer || m4OutVideoGetParSets(encoder, &s, header_buffer, &n) != 0 || n < 0 || n > 1000) n = 0;
  // Picture aspect ratio: the picture's size scaled by the sample aspect ratio in force.
  int64_t ax, ay;
  // Sample aspect ratios indexed by par_mode. Entry 0 only fills the slot, as modes outside 1 to 5
  // do not read the table.
  static const int kPar[6][2] = {{1, 1}, {1, 1}, {12, 11}, {10, 11}, {16, 11}, {40, 33}};
  const int mode = p.m4.par_mode;
  // In mode 20, par_x and par_y are already the aspect ratio of the whole picture. In mode 15 they
  // are that of one sample and are multiplied by the picture size. Anything else, or a custom
  // ratio with a part that is not positive, counts as square samples.
  if (mode == 20 && p.m4.par_x > 0 && p.m4.par_y > 0) {
    ax = p.m4.par_x;
    ay = p.m4.par_y;
  } else {
    int64_t px = 1, py = 1;
    if (mode >= 1 && mode <= 5) {
      px = kPar[mode][0];
      py = kPar[mode][1];
    } else if (mode == 15 && p.m4.par_x > 0 && p.m4.par_y > 0) {
      px = p.m4.par_x;
      py = p.m4.par_y;
    }
    ax = int64_t(width) * px;
    ay = int64_t(height) * py;
  }
  // Example: 720x576 in mode 2 gives 720 * 12 = 8640 and 576 * 11 = 6336; the common divisor 576
  // reduces them to 15:11.
  const int64_t g = Gcd(ax, ay);
  ax /= g;
  ay /= g;

  const bool h263 = p.m4.h263_mode != 0;
  const GUID* sub = h263            ? &MEDIASUBTYPE_H263
                    : position == 2 ? &MEDIASUBTYPE_VeltraneMpeg4
                                    : &MEDIASUBTYPE_divx;
  const DWORD compression = h263            ? FCC('h', '2', '6', '3')
                            : position == 2 ? FCC('M', 'P', 'G', '4')
                                            : FCC('D', 'I', 'V', 'X');
  mt->InitMediaType();
  mt->SetType(&MEDIATYPE_Video);
  mt->SetSubtype(sub);
  mt->SetTemporalCompression(TRUE);
  mt->SetVariableSize();
  BITMAPINFOHEADER bmi{};
  bmi.biSize = 40;
  bmi.biWidth = width;
  bmi.biHeight = height;
  bmi.biPlanes = 1;
  bmi.biBitCount = 0;
  bmi.biCompression = compression;
  bmi.biSizeImage = 0;
  bmi.biXPelsPerMeter = bmi.biYPelsPerMeter = 2000;
  const RECT rc{0, 0, width, height};
  // For rc_mode above 1 the type announces the maximum bit rate, otherwise the target.
  const DWORD bit_rate = static_cast<DWORD>(p.m4.rc_mode > 1 ? p.m4.max_bitrate : p.m4.target_bitrate);
  const REFERENCE_TIME avg = output_duration;
  if (position == 0) {
    // 88 is the size of VIDEOINFOHEADER. With 30 bytes of stream headers the block is 118 bytes,
    // and a reader finds them through the format length.
    auto* vih = reinterpret_cast<VIDEOINFOHEADER*>(mt->AllocFormatBuffer(88 + n));
    if (!vih) return E_OUTOFMEMORY;
    std::memset(vih, 0, 88 + n);
    mt->SetFormatType(&FORMAT_VideoInfo);
    vih->rcSource = vih->rcTarget = rc;
    vih->dwBitRate = bit_rate;
    vih->AvgTimePerFrame = avg;
    vih->bmiHeader = bmi;
    std::memcpy(reinterpret_cast<uint8_t*>(vih) + 88, header_buffer, static_cast<size_t>(n));
    return S_OK;
  }
  // 112 is the size of VIDEOINFOHEADER2; 132 is the offset of dwSequenceHeader in MPEG2VIDEOINFO,
  // where its sequence header has to begin.
  const ULONG fixed = position == 1 ? 112 : 132;
  BYTE* block = mt->AllocFormatBuffer(fixed + n);
  if (!block) return E_OUTOFMEMORY;
  std::memset(block, 0, fixed + n);
  mt->SetFormatType(position == 1 ? &FORMAT_VideoInfo2 : &FORMAT_MPEG2Video);
  // Valid for both positions, because MPEG2VIDEOINFO starts with a VIDEOINFOHEADER2. Only the
  // sequence header length has to be added for position 2.
  auto* v2 = reinterpret_cast<VIDEOINFOHEADER2*>(block);
  v2->rcSource = v2->rcTarget = rc;
  v2->dwBitRate = bit_rate;
  v2->AvgTimePerFrame = avg;
  v2->dwPictAspectRatioX = static_cast<DWORD>(ax);
  v2->dwPictAspectRatioY = static_cast<DWORD>(ay);
  v2->bmiHeader = bmi;
  if (position == 2) reinterpret_cast<MPEG2VIDEOINFO*>(block)->cbSequenceHeader = static_cast<DWORD>(n);
  std::memcpy(block + fixed, header_buffer, static_cast<size_t>(n));
  return S_OK;
}

HRESULT CMP4_DSEncoder::GetMediaType(int iPosition, CMediaType* pMediaType) {
  if (!pMediaType || !m_pInput) return E_POINTER;
  // Without a connected input there is no picture size to describe. Positions past 2 return a
  // success code that ends the enumeration, not an error.
  if (!m_pInput->IsConnected()) return E_UNEXPECTED;
  if (iPosition < 0) return E_INVALIDARG;
  if (iPosition > 2) return VFW_S_NO_MORE_ITEMS;
  return BuildOutputType(iPosition, pMediaType);
}

HRESULT CMP4_DSEncoder::DecideBufferSize(IMemAllocator* pAlloc, ALLOCATOR_PROPERTIES* pProp) {
  if (!pAlloc || !pProp || !m_pInput) return E_POINTER;
  if (!m_pInput->IsConnected()) return E_UNEXPECTED;
  ComPtr<IMemAllocator> in_alloc;
  HRESULT hr = m_pInput->GetAllocator(in_alloc.put());
  if (FAILED(hr)) return hr;
  ALLOCATOR_PROPERTIES in_props{};
  hr = in_alloc->GetProperties(&in_props);
  if (FAILED(hr)) return hr;
  // One sample holds the largest picture the engine can write (a noisy picture at quantiser 2
  // needs far more than the raw picture's 12 bits per pixel).
  const uint32_t bytes = WorstCasePictureBytes(width, height, params.m4.h263_mode);
  // Published in params so that the agreed sample size can be read along with the other settings.
  params.output_sample_size = bytes;
  pProp->cBuffers = 1;
  pProp->cbBuffer = static_cast<LONG>(bytes);
  if (pProp->cbAlign < 1) pProp->cbAlign = 1;
  ALLOCATOR_PROPERTIES actual{};
  hr = pAlloc->SetProperties(pProp, &actual);
  if (FAILED(hr)) return hr;
  // An allocator may succeed and still grant less than was asked. A smaller buffer could not hold
  // the worst-case picture, so the connection fails here.
  if (actual.cBuffers < pProp->cBuffers || actual.cbBuffer < pProp->cbBuffer) return E_FAIL;
  return S_OK;
}

// ---- pins ----

CMp4EncInputPin::CMp4EncInputPin(const char* name, CMP4_DSEncoder* filter, HRESULT* phr, LPCWSTR pin_name)
    : CTransformInputPin(name, filter, phr, pin_name), filter_(filter) {}

// Scans everything the upstream pin offers before any single type is judged, since
// CheckInputPreference depends on the complete set. The scan only ever sets flags, so they are
// cleared first; otherwise the offers of a previously tried pin would count for this one.
HRESULT CMp4EncInputPin::CheckConnect(IPin* pPin) {
  ClearOffers();
  ForEachOfferedType(pPin, [this](const CMediaType& mt) {
    const DWORD f = CMP4_DSEncoder::MediaTypeToFourCC(&mt);
    if (IsPlanar(f)) offers_planar = true;
    if (IsPacked(f)) offers_packed = true;
    if (*mt.FormatType() == FORMAT_VideoInfo2) offers_vih2 = true;
    return true;
  });
  (void)filter_;
  return CTransformInputPin::CheckConnect(pPin);
}
