// Media types of the AVC encoder filter: input ranking, output types, buffers.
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

constexpr HRESULT kTypeRefused = static_cast<HRESULT>(0x80040248);

constexpr DWORD FCC(char a, char b, char c, char d) { return MAKEFOURCC(a, b, c, d); }

bool IsRgbFourCC(DWORD f) { return f == FCC('B', 'G', 'R', '3') || f == FCC('B', 'G', 'R', '4'); }

// Returns null when the format block is missing, of another kind or shorter than its header, so
// callers may read the header through a non-null result.
const BITMAPINFOHEADER* Bitmap(const CMediaType* mt) {
  if (!mt->Format()) return nullptr;
  if (*mt->FormatType() == FORMAT_VideoInfo && mt->FormatLength() >= sizeof(VIDEOINFOHEADER))
    return &reinterpret_cast<const VIDEOINFOHEADER*>(mt->Format())->bmiHeader;
  if (*mt->FormatType() == FORMAT_VideoInfo2 && mt->FormatLength() >= sizeof(VIDEOINFOHEADER2))
    return &reinterpret_cast<const VIDEOINFOHEADER2*>(mt->Format())->bmiHeader;
  return nullptr;
}

}  // namespace

// ---- media types ----

DWORD CH264EncFilter::GetInputFourCC(const CMediaType* mt) {
  // The subtype decides first, and biCompression is consulted only for subtypes not recognised
  // here. A return of 0 means the type cannot be encoded.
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
  // Alternative codes for the same layout are folded into one, so the rest of the filter deals
  // with a single code per layout.
  if (c == FCC('Y', '4', '2', '2') || c == FCC('U', 'Y', 'N', 'V')) return FCC('U', 'Y', 'V', 'Y');
  if (c == FCC('Y', 'U', 'N', 'V') || c == FCC('Y', 'U', 'Y', 'V')) return FCC('Y', 'U', 'Y', '2');
  if (c == FCC('I', 'Y', 'U', 'V')) return FCC('I', '4', '2', '0');
  return 0;
}

// A higher score is a better input. VIDEOINFOHEADER2 beats VIDEOINFOHEADER for the same layout; it
// brings the aspect ratio and interlace flag that SetMediaType reads. RGB comes last: RGB32 scores
// 3 with the newer header and 0 with the older. mt must not be null.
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
  // The bonus favours layouts close to the coded chroma format. YUY2 in a VIDEOINFOHEADER2 block
  // scores 7 + 2 = 9 for format 3 and 7 + 1 = 8 for format 4, where VUYA reaches 9.
  if (chroma_format == 3) score += packed ? 2 : full ? 1 : 0;
  if (chroma_format == 4) score += full ? 2 : packed ? 1 : 0;
  return score;
}

HRESULT CH264EncFilter::CheckInputType(const CMediaType* mtIn) {
  if (!mtIn || *mtIn->Type() != MEDIATYPE_Video) return VFW_E_TYPE_NOT_ACCEPTED;
  const DWORD f = GetInputFourCC(mtIn);
  if (!f) return VFW_E_TYPE_NOT_ACCEPTED;
  // These two layouts carry 4:2:0 chroma, less than the higher chroma formats call for.
  if ((f == FCC('Y', 'V', '1', '2') || f == FCC('I', '4', '2', '0')) && params.h264.chroma_format > 2)
    return VFW_E_TYPE_NOT_ACCEPTED;
  if (!Bitmap(mtIn)) return VFW_E_TYPE_NOT_ACCEPTED;
  auto* pin = static_cast<CH264EncInputPin*>(m_pInput);
  // Outside a connection attempt best_score is normally 0, and this test then lets every supported
  // layout pass.
  const int best = pin ? pin->best_score : 0;
  if (ScoreMediaType(mtIn, params.h264.bit_depth_luma, params.h264.chroma_format) < best)
    return VFW_E_TYPE_NOT_ACCEPTED;
  return S_OK;
}

// Checks each side on its own. The output needs the right subtype, one of the three format kinds
// GetMediaType builds and a format block; sizes are not compared.
HRESULT CH264EncFilter::CheckTransform(const CMediaType* mtIn, const CMediaType* mtOut) {
  if (!mtIn || !mtOut) return E_POINTER;
  if (*mtOut->Type() != MEDIATYPE_Video || *mtOut->Subtype() != MEDIASUBTYPE_VeltraneAvc)
    return VFW_E_TYPE_NOT_ACCEPTED;
  const GUID& ft = *mtOut->FormatType();
  if (ft != FORMAT_MPEG2Video && ft != FORMAT_VideoInfo && ft != FORMAT_VideoInfo2)
    return VFW_E_TYPE_NOT_ACCEPTED;
  if (!mtOut->Format()) return VFW_E_TYPE_NOT_ACCEPTED;
  if (!GetInputFourCC(mtIn)) return VFW_E_TYPE_NOT_ACCEPTED;
  return S_OK;
}

// For the input, derives all picture properties from the type: colour layout, aspect, rate, size
// and line pitch. It then commits the settings and calls the base class last, once everything has
// been accepted.
HRESULT CH264EncFilter::SetMediaType(PIN_DIRECTION dir, const CMediaType* pmt) {
  if (dir == PINDIR_OUTPUT) return CTransformFilter::SetMediaType(dir, pmt);
  if (!pmt || CheckInputType(pmt) != S_OK) return kTypeRefused;
  const DWORD f = GetInputFourCC(pmt);
  // Receive passes the layout code itself to the engine; this number goes to
  // original_colour_space, where StartStreaming tests for 0, the planar layouts.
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
    // This older header has no aspect or interlace fields. GetMediaType replaces -1 by the
    // picture's width and height, and SetDefaults leaves the interlace mode alone.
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
  // A missing duration falls back to 400000, or 25 pictures a second, so the divisions below never
  // meet 0. original_frame_rate was computed before this and stays 0.0 when the type gives no
  // duration.
  if (avg <= 0) nominal_duration = input_duration = output_duration = 400000;
  if (!params.fixed_input_frame_rate)
    params.input_frame_rate = 10000000.0 / static_cast<double>(input_duration);
  if (!params.fixed_output_frame_rate)
    params.output_frame_rate = 10000000.0 / static_cast<double>(input_duration);
  // A negative height only marks the row order in a bitmap header, so its magnitude is used.
  const LONG w = bmi->biWidth, h = bmi->biHeight < 0 ? -bmi->biHeight : bmi->biHeight;
  if (w <= 0 || h <= 0 || w > 16384 || h > 16384) return kTypeRefused;
  width = w;
  height = h;
  params.h264.def_horizontal_size = w;
  params.h264.def_vertical_size = h;
  // The parameters get the new rates too, so the commit further down works from the same values.
  SetValueDouble(kInputRate, params.input_frame_rate);
  SetValueDouble(kOutputRate, params.output_frame_rate);
  // Line pitch from the image size, checked against what the picture needs so that Receive never
  // reads past a sample.
  const uint32_t image = bmi->biSizeImage;
  uint32_t pitch;
  uint32_t min_pitch;
  if (f == FCC('Y', 'V', '1', '2') || f == FCC('I', '4', '2', '0')) {
    // Planar pictures take 12 bits per pixel: an image of 3,110,400 bytes and 1080 rows gives a
    // pitch of 1920. The products are formed in 64 bits because eight times a large image size
    // would overflow 32.
    pitch = image ? static_cast<uint32_t>(uint64_t(image) * 8 / (uint64_t(h) * 12)) : uint32_t(w);
    min_pitch = uint32_t(w);
  } else {
    const uint32_t bpp = f == FCC('B', 'G', 'R', '3')                                     ? 3
                         : (f == FCC('B', 'G', 'R', '4') || f == FCC('V', 'U', 'Y', 'A')) ? 4
                                                                                          : 2;
    // v210 stores each started group of 48 pixels in 128 bytes, so 1280 pixels need 27 groups, or
    // 3456 bytes.
    min_pitch = f == FCC('v', '2', '1', '0') ? uint32_t((w + 47) / 48 * 128) : uint32_t(w) * bpp;
    // An image size of 0 is taken to mean tightly packed rows.
    pitch = image ? image / uint32_t(h) : min_pitch;
  }
  if (pitch < min_pitch) return kTypeRefused;
  input_fourcc = f;
  stride = static_cast<LONG>(pitch);
  data_offset = 0;
  // RGB rows are read from the last one in memory back to the first. For RGB32 at 1920 by 1080 the
  // offset is 7680 * 1079 = 8,286,720 and the stride becomes -7680; Receive adds the offset to the
  // sample's data pointer.
  if (IsRgbFourCC(f)) {
    data_offset = stride * (h - 1);
    stride = -stride;
  }
  if (params.video_format_mode == 0) params.h264.video_format = -1;
  // A new input type resets the level to the value SetDefaults uses and turns multi-pass off.
  SetValueInt(kLevel, 100);
  SetValueInt(kPassMode, 0);
  if (CommitChanges(nullptr) != S_OK) return kTypeRefused;
  // Passes the live record itself, so the engine checks the new size together with the committed
  // settings.
  if (FAILED(ApplySettings(&params, nullptr, true))) return kTypeRefused;
  return CTransformFilter::SetMediaType(dir, pmt);
}

HRESULT CH264EncFilter::BreakConnect(PIN_DIRECTION dir) {
  if (dir == PINDIR_INPUT) {
    // With the size at 0, DecideBufferSize refuses to work and ConvertSettings skips the engine's
    // check until an input is connected again.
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
  // This mode offers only positions 0 and 1; otherwise position 2 adds the MPEG2 format.
  const bool vss = params.output_mediatype == 1;
  if (iPosition > (vss ? 1 : 2)) return VFW_S_NO_MORE_ITEMS;
  if (!pMediaType) return E_POINTER;
  uint8_t sets[1000];
  uint32_t n = 0;
  if (!vss) {
    h264_settings copy;
    {
      // The lock covers the check and the copy; the parameter sets are then written from the copy,
      // without holding up Receive.
      CAutoLock l(&params_lock);
      h264OutVideoChkSettings(LookupEngineCallback, &params.h264, 3, 0);
      copy = params.h264;
    }
    n = sizeof(sets);
    // If the sets cannot be written or do not fit, the type is still offered, just without them.
    if (h264OutVideoGetParSets(0, &copy, sets, &n) != 0 || n > sizeof(sets)) n = 0;
  }
  pMediaType->InitMediaType();
  pMediaType->SetType(&MEDIATYPE_Video);
  pMediaType->SetSubtype(&MEDIASUBTYPE_VeltraneAvc);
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
  // Rows are rounded up to four bytes. At 24 bits and 1920 by 1080 this gives 5760 * 1080 =
  // 6,220,800; with a bit count of 0 the result is 0.
  bmi.biSizeImage = static_cast<DWORD>(((bmi.biBitCount * width + 31) / 32) * 4 * height);
  RECT rc{0, 0, width, height};
  if (iPosition == 1) {
    // 88 is the size of VIDEOINFOHEADER; the parameter sets follow directly behind it.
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
  // 112 is the size of VIDEOINFOHEADER2, and 132 is where the sequence header starts in
  // MPEG2VIDEOINFO. The latter begins with a VIDEOINFOHEADER2, so the code below fills both kinds
  // through one pointer.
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
    // The format block wants the shape of the whole picture, so the sample ratio is multiplied by
    // the size: 4:3 samples at 1440 by 1080 give 5760:3240, which reduces to 16:9.
    ax = int64_t(params.sar_x) * width;
    ay = int64_t(params.sar_y) * height;
  } else {
    ax = params.par_x;
    ay = params.par_y;
  }
  // A zero or negative term would spoil the reduction, so such a ratio is replaced by the picture
  // size.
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
    // Of the three formats, only this one has a field for the length of the parameter sets.
    m2->cbSequenceHeader = n;
  }
  std::memcpy(block + fixed, sets, n);
  return S_OK;
}

HRESULT CH264EncFilter::DecideBufferSize(IMemAllocator* pAlloc, ALLOCATOR_PROPERTIES* pProp) {
  if (!m_pInput || !m_pInput->IsConnected() || width <= 0 || height <= 0) return E_UNEXPECTED;
  if (!pAlloc || !pProp) return E_POINTER;
  // Asks for a single buffer, its size rounded up to a multiple of 16: 1001 bytes would become
  // 1008.
  pProp->cBuffers = 1;
  // The largest access unit the engine can write for this picture size (noisy pictures at a low
  // QP exceed two bytes per pixel).
  pProp->cbBuffer =
      static_cast<LONG>((int64_t(h264_max_access_unit_bytes(width, height)) + 15) & ~int64_t(15));
  if (pProp->cbAlign < 1) pProp->cbAlign = 1;
  ALLOCATOR_PROPERTIES actual{};
  HRESULT hr = pAlloc->SetProperties(pProp, &actual);
  if (FAILED(hr)) return hr;
  // An allocator may succeed and still grant less than requested, which would leave no room for
  // the largest picture.
  if (actual.cBuffers < pProp->cBuffers || actual.cbBuffer < pProp->cbBuffer) return E_FAIL;
  return S_OK;
}
