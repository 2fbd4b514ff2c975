// Scaler over libswscale: planar 4:2:0 pictures (I420, IYUV or YV12) in, I420 out at the size set
// through its parameters, bicubic; the output is offered as progressive VIDEOINFOHEADER2 first, then
// as VIDEOINFOHEADER. The picture keeps its shape: it fills the frame where the shapes agree and
// is centred between black bars where they do not. Pictures go through frames laid out as FFmpeg's own (aligned
// rows), so that the result is the one `ffmpeg -vf scale=W:H:flags=bicubic` gives.
#include <transfer_standins/ids.h>

#include <algorithm>
#include <cstring>
#include <numeric>

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/imgutils.h>
#include <libswscale/swscale.h>
}

#include <dshow/streams.h>

#include <transfer_standins/params.h>

namespace {

using standins::CParams;
using standins::ParamDef;

struct Size {
  int w = 0, h = 0;
};

// Gives null for a format block of another kind or one too short for its header. A type that
// passed CheckInputType has a bitmap header, so later callers use the result without a test.
const BITMAPINFOHEADER* Bitmap(const CMediaType& mt) {
  if (mt.formattype == FORMAT_VideoInfo && mt.cbFormat >= sizeof(VIDEOINFOHEADER))
    return &reinterpret_cast<const VIDEOINFOHEADER*>(mt.pbFormat)->bmiHeader;
  if (mt.formattype == FORMAT_VideoInfo2 && mt.cbFormat >= sizeof(VIDEOINFOHEADER2))
    return &reinterpret_cast<const VIDEOINFOHEADER2*>(mt.pbFormat)->bmiHeader;
  return nullptr;
}

// Any format other than FORMAT_VideoInfo is read as a VIDEOINFOHEADER2, so the type must have
// passed CheckInputType first.
REFERENCE_TIME AvgTimePerFrame(const CMediaType& mt) {
  if (mt.formattype == FORMAT_VideoInfo)
    return reinterpret_cast<const VIDEOINFOHEADER*>(mt.pbFormat)->AvgTimePerFrame;
  return reinterpret_cast<const VIDEOINFOHEADER2*>(mt.pbFormat)->AvgTimePerFrame;
}

// Chroma dimensions round up, so odd sizes keep their last column and line: 5 x 3 takes 15 + 2 * 3
// * 2 = 27 bytes. Rows are packed without padding, which Transform relies on for its plane
// offsets.
int PlaneBytes(int w, int h) { return w * h + 2 * ((w + 1) / 2) * ((h + 1) / 2); }

struct Rational {
  int64_t num = 1, den = 1;
  double value() const { return double(num) / double(den); }
};

// The shape the source's picture is shown at: the picture aspect of a VIDEOINFOHEADER2, else
// square pixels.
Rational SourceAspect(const CMediaType& mt) {
  const BITMAPINFOHEADER* bmi = Bitmap(mt);
  // A negative height only tells the row order, so its absolute value is used for the shape.
  Rational r{bmi ? bmi->biWidth : 1, bmi ? std::abs(bmi->biHeight) : 1};
  if (mt.formattype == FORMAT_VideoInfo2) {
    auto* v = reinterpret_cast<const VIDEOINFOHEADER2*>(mt.pbFormat);
    if (v->dwPictAspectRatioX && v->dwPictAspectRatioY) r = {v->dwPictAspectRatioX, v->dwPictAspectRatioY};
  }
  // Keeps the divisions by a shape's value from meeting zero.
  if (r.num <= 0 || r.den <= 0) r = {1, 1};
  return r;
}

// The shape a frame of this size is shown at. H.263's picture formats have pixels of 12:11; the
// television frames (ITU-R BT.601, and 1440 x 1080) are 4:3 or 16:9, whichever is nearer
// the source; every other size has square pixels.
Rational FrameAspect(int w, int h, Rational source) {
  struct Size2 {
    int w, h;
  };
  // 352 x 288 gives 4224:3168, reduced by 1056 to 4:3.
  static const Size2 kCif[] = {{128, 96}, {176, 144}, {352, 288}, {704, 576}, {1408, 1152}};
  static const Size2 kTelevision[] = {{720, 576}, {720, 480}, {704, 480}, {1440, 1080}};
  for (const Size2& c : kCif)
    if (c.w == w && c.h == h) return {w * 12 / std::gcd(w * 12, h * 11), h * 11 / std::gcd(w * 12, h * 11)};
  // The limit is the geometric mean of the two shapes, compared in squares: 16/9 * 4/3 is about
  // 2.37. A source of 1.5 squares to 2.25 and gets 4:3; one of 1.6 squares to 2.56 and gets 16:9.
  for (const Size2& t : kTelevision)
    if (t.w == w && t.h == h)
      return source.value() * source.value() >= 16.0 / 9.0 * 4.0 / 3.0 ? Rational{16, 9} : Rational{4, 3};
  // 1920 x 1080 is reduced by 120 to 16:9. The divisor is zero only when both dimensions are, and
  // the shape is then 1:1.
  const int g = std::gcd(w, h);
  return {g ? w / g : 1, g ? h / g : 1};
}

// Where the picture goes in the output frame: all of it when the shapes agree within 1%, else
// centred with bars (letterbox or pillarbox), on even lines and columns.
RECT PictureRect(int w, int h, Rational source, Rational frame) {
  const double ratio = source.value() / frame.value();
  if (std::abs(ratio - 1.0) < 0.01) return RECT{0, 0, w, h};
  int pw = w, ph = h;
  if (ratio > 1.0)
    ph = std::max(2, static_cast<int>(std::lround(h / ratio / 2.0)) * 2);
  else
    pw = std::max(2, static_cast<int>(std::lround(w * ratio / 2.0)) * 2);
  const int x = (w - pw) / 4 * 2, y = (h - ph) / 4 * 2;
  return RECT{x, y, x + pw, y + ph};
}

// StartStreaming fixes the sizes and builds the frames and the scaling context, Transform uses
// them for each picture, and Close frees them. The type methods work from the parameters and the
// input type alone.
class CScaler : public CTransformFilter {
 public:
  CScaler(LPUNKNOWN pUnk, HRESULT*)
      : CTransformFilter("Video Scaler", pUnk, CLSID_StandinScaler),
        params_(GetOwner(), CLSID_StandinScaler,
                {ParamDef{PARAM_ScalerEnable, VT_UI4, 0}, ParamDef{PARAM_ScalerWidth, VT_UI4, 0},
                 ParamDef{PARAM_ScalerHeight, VT_UI4, 0}, ParamDef{PARAM_ScalerFullHd, VT_UI4, 0}}) {}
  // Also frees what a StartStreaming that failed halfway has left behind.
  ~CScaler() override { Close(); }
  static CUnknown* CreateInstance(LPUNKNOWN pUnk, HRESULT* phr) { return new CScaler(pUnk, phr); }
  DECLARE_IUNKNOWN
  STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    STANDIN_ANSWER_PARAMS(riid, ppv, params_);
    return CTransformFilter::NonDelegatingQueryInterface(riid, ppv);
  }

  CBasePin* GetPin(int n) override {
    if (!m_pInput) {
      HRESULT hr = S_OK;
      m_pInput = new CTransformInputPin("Scaler input", this, &hr, u"In");
      m_pOutput = new CTransformOutputPin("Scaler output", this, &hr, u"Out");
    }
    return n == 0 ? static_cast<CBasePin*>(m_pInput) : n == 1 ? m_pOutput : nullptr;
  }

  HRESULT CheckInputType(const CMediaType* mt) override {
    if (mt->majortype != MEDIATYPE_Video) return VFW_E_TYPE_NOT_ACCEPTED;
    if (mt->subtype != MEDIASUBTYPE_I420 && mt->subtype != MEDIASUBTYPE_IYUV &&
        mt->subtype != MEDIASUBTYPE_YV12)
      return VFW_E_TYPE_NOT_ACCEPTED;
    const BITMAPINFOHEADER* bmi = Bitmap(*mt);
    // Negative heights are accepted; the other methods take the absolute value.
    if (!bmi || bmi->biWidth <= 0 || bmi->biHeight == 0) return VFW_E_TYPE_NOT_ACCEPTED;
    return S_OK;
  }
  HRESULT CheckTransform(const CMediaType* in, const CMediaType* out) override {
    if (CheckInputType(in) != S_OK) return VFW_E_TYPE_NOT_ACCEPTED;
    for (int i = 0; i < 2; ++i) {
      CMediaType expected;
      if (FAILED(OutputTypeFor(*in, i, &expected))) return VFW_E_TYPE_NOT_ACCEPTED;
      // Frame time, aspect ratio and the source and target rectangles may differ from the offer.
      // Equal format type and size are tested before the memcmp, so Bitmap of the proposed type is
      // not null there.
      if (out->majortype == expected.majortype && out->subtype == expected.subtype &&
          out->formattype == expected.formattype && out->cbFormat == expected.cbFormat &&
          std::memcmp(Bitmap(*out), Bitmap(expected), sizeof(BITMAPINFOHEADER)) == 0)
        return S_OK;
    }
    return VFW_E_TYPE_NOT_ACCEPTED;
  }
  HRESULT GetMediaType(int i, CMediaType* mt) override {
    if (i < 0) return E_INVALIDARG;
    if (i > 1) return VFW_S_NO_MORE_ITEMS;
    return OutputTypeFor(m_pInput->CurrentMediaType(), i, mt);
  }
  HRESULT DecideBufferSize(IMemAllocator* a, ALLOCATOR_PROPERTIES* p) override {
    Size out = OutputSize(m_pInput->CurrentMediaType());
    // The buffer must hold the whole output frame, bars included, not just the scaled picture.
    LONG size = PlaneBytes(out.w, out.h);
    ALLOCATOR_PROPERTIES req = *p, act{};
    req.cBuffers = std::max<LONG>(req.cBuffers, 2);
    req.cbBuffer = std::max(req.cbBuffer, size);
    if (req.cbAlign < 1) req.cbAlign = 1;
    HRESULT hr = a->SetProperties(&req, &act);
    if (FAILED(hr)) return hr;
    return act.cbBuffer < size ? E_FAIL : S_OK;
  }

  HRESULT StartStreaming() override {
    // Frees the frames and context of an earlier run before their pointers are overwritten.
    Close();
    const CMediaType& in = m_pInput->CurrentMediaType();
    const BITMAPINFOHEADER* bmi = Bitmap(in);
    in_ = Size{bmi->biWidth, std::abs(bmi->biHeight)};
    // Transform works with this copy, so parameters changed during a run do not alter the frame
    // size agreed with downstream.
    out_ = OutputSize(in);
    yv12_ = in.subtype == MEDIASUBTYPE_YV12;
    src_ = av_frame_alloc();
    dst_ = av_frame_alloc();
    if (!src_ || !dst_) return E_OUTOFMEMORY;
    src_->format = dst_->format = AV_PIX_FMT_YUV420P;
    src_->width = in_.w;
    src_->height = in_.h;
    // The target frame holds only the scaled picture; the bars exist only in the output sample.
    // Format and dimensions must be set before av_frame_get_buffer, which derives the row lengths
    // from them.
    picture_ = PictureRect(out_.w, out_.h, SourceAspect(in), FrameAspect(out_.w, out_.h, SourceAspect(in)));
    dst_->width = picture_.right - picture_.left;
    dst_->height = picture_.bottom - picture_.top;
    if (av_frame_get_buffer(src_, 0) < 0 || av_frame_get_buffer(dst_, 0) < 0) return E_OUTOFMEMORY;
    sws_ = sws_getContext(in_.w, in_.h, AV_PIX_FMT_YUV420P, dst_->width, dst_->height, AV_PIX_FMT_YUV420P,
                          SWS_BICUBIC, nullptr, nullptr, nullptr);
    return sws_ ? S_OK : E_FAIL;
  }
  HRESULT StopStreaming() override {
    Close();
    return S_OK;
  }

  HRESULT Transform(IMediaSample* in, IMediaSample* out) override {
    if (!sws_) return E_UNEXPECTED;
    BYTE *s = nullptr, *d = nullptr;
    if (const HRESULT got = in->GetPointer(&s); FAILED(got)) return got;
    if (const HRESULT got = out->GetPointer(&d); FAILED(got)) return got;
    const int cw = (in_.w + 1) / 2, ch = (in_.h + 1) / 2;
    // A shorter sample is refused before the plane copies would read past its data; extra bytes
    // are ignored.
    if (in->GetActualDataLength() < PlaneBytes(in_.w, in_.h)) return E_FAIL;
    const BYTE* second = s + static_cast<size_t>(in_.w) * in_.h;
    const BYTE* third = second + static_cast<size_t>(cw) * ch;
    av_image_copy_plane(src_->data[0], src_->linesize[0], s, in_.w, in_.w, in_.h);
    // YV12 stores V before U, while the frame expects U in plane 1 and V in plane 2, so the two
    // are exchanged. For 352 x 288 they start at bytes 101376 and 126720.
    av_image_copy_plane(src_->data[1], src_->linesize[1], yv12_ ? third : second, cw, cw, ch);
    av_image_copy_plane(src_->data[2], src_->linesize[2], yv12_ ? second : third, cw, cw, ch);
    // The whole picture is passed as a single slice, starting at row 0.
    sws_scale(sws_, src_->data, src_->linesize, 0, in_.h, dst_->data, dst_->linesize);
    const int ow = out_.w, oh = out_.h, ocw = (ow + 1) / 2, och = (oh + 1) / 2;
    if (out->GetSize() < PlaneBytes(ow, oh)) return E_FAIL;
    BYTE* planes[3] = {d, d + ow * oh, d + ow * oh + ocw * och};
    const int strides[3] = {ow, ocw, ocw};
    const bool bars =
        picture_.left != 0 || picture_.top != 0 || picture_.right != ow || picture_.bottom != oh;
    // Output buffers are reused, so the bars are painted anew for each picture. When the picture
    // fills the frame, the copy below overwrites every byte and no fill is needed.
    if (bars) {
      // Black bars: video black in luma, no colour.
      std::memset(planes[0], 16, static_cast<size_t>(ow) * oh);
      // The two chroma planes lie next to each other, so one fill of double length covers both.
      std::memset(planes[1], 128, static_cast<size_t>(ocw) * och * 2);
    }
    for (int p = 0; p < 3; ++p) {
      const int shift = p == 0 ? 0 : 1;
      const int x = picture_.left >> shift, y = picture_.top >> shift;
      const int w = p == 0 ? dst_->width : (dst_->width + 1) / 2,
                h = p == 0 ? dst_->height : (dst_->height + 1) / 2;
      // The copy goes row by row because the frame's rows are padded and those of the sample are
      // not.
      av_image_copy_plane(planes[p] + static_cast<size_t>(y) * strides[p] + x, strides[p], dst_->data[p],
                          dst_->linesize[p], w, h);
    }
    return out->SetActualDataLength(PlaneBytes(ow, oh));
  }

 private:
  // The set size when the scaler is switched on and both dimensions are given; else the input's.
  Size OutputSize(const CMediaType& in) {
    const BITMAPINFOHEADER* bmi = Bitmap(in);
    Size s{bmi ? bmi->biWidth : 0, bmi ? std::abs(bmi->biHeight) : 0};
    LONG w = params_.Value(PARAM_ScalerWidth), h = params_.Value(PARAM_ScalerHeight);
    // A single dimension is not enough: with width 1280 and height 0 the input's size stays.
    if (params_.Value(PARAM_ScalerEnable) != 0 && w > 0 && h > 0) s = Size{w, h};
    return s;
  }
  // Position 0: VIDEOINFOHEADER2 (progressive, square pixels); 1: VIDEOINFOHEADER.
  HRESULT OutputTypeFor(const CMediaType& in, int position, CMediaType* mt) {
    if (CheckInputType(&in) != S_OK) return VFW_E_TYPE_NOT_ACCEPTED;
    Size s = OutputSize(in);
    BITMAPINFOHEADER bmi{};
    bmi.biSize = sizeof(BITMAPINFOHEADER);
    bmi.biWidth = s.w;
    bmi.biHeight = s.h;
    bmi.biPlanes = 1;
    // 8 bits of luma for each pixel, plus two chroma samples of 8 bits shared by four pixels.
    bmi.biBitCount = 12;
    bmi.biCompression = MAKEFOURCC('I', '4', '2', '0');
    bmi.biSizeImage = static_cast<DWORD>(PlaneBytes(s.w, s.h));
    mt->InitMediaType();
    mt->SetType(&MEDIATYPE_Video);
    mt->SetSubtype(&MEDIASUBTYPE_I420);
    mt->SetTemporalCompression(FALSE);
    mt->SetSampleSize(bmi.biSizeImage);
    if (position == 0) {
      // The zeroed structure leaves the interlace flags at 0, which means progressive.
      VIDEOINFOHEADER2 v{};
      v.rcSource = v.rcTarget = RECT{0, 0, s.w, s.h};
      v.AvgTimePerFrame = AvgTimePerFrame(in);
      // The same call gives StartStreaming the frame shape for PictureRect, so the bars suit the
      // aspect ratio announced here. Change both together.
      const Rational frame = FrameAspect(s.w, s.h, SourceAspect(in));
      v.dwPictAspectRatioX = static_cast<DWORD>(frame.num);
      v.dwPictAspectRatioY = static_cast<DWORD>(frame.den);
      v.bmiHeader = bmi;
      mt->SetFormatType(&FORMAT_VideoInfo2);
      mt->SetFormat(reinterpret_cast<BYTE*>(&v), sizeof(v));
    } else {
      // This header has no field for the aspect ratio, so downstream is not told the shape, though
      // the picture is placed just as for position 0.
      VIDEOINFOHEADER v{};
      v.rcSource = v.rcTarget = RECT{0, 0, s.w, s.h};
      v.AvgTimePerFrame = AvgTimePerFrame(in);
      v.bmiHeader = bmi;
      mt->SetFormatType(&FORMAT_VideoInfo);
      mt->SetFormat(reinterpret_cast<BYTE*>(&v), sizeof(v));
    }
    return S_OK;
  }
  // May be called repeatedly: the context pointer is cleared here, and av_frame_free accepts a
  // null frame and clears the pointer it is given.
  void Close() {
    if (sws_) sws_freeContext(sws_);
    sws_ = nullptr;
    av_frame_free(&src_);
    av_frame_free(&dst_);
  }

  CParams params_;
  SwsContext* sws_ = nullptr;
  AVFrame* src_ = nullptr;
  AVFrame* dst_ = nullptr;
  // Both are set by StartStreaming and hold positive heights, whatever the sign in the input type.
  Size in_, out_;
  RECT picture_{};  // the scaled picture within the output frame
  bool yv12_ = false;
};

// The same three subtypes that CheckInputType accepts; the count in kPins must follow the length
// of this list.
const AMOVIESETUP_MEDIATYPE kIn[] = {{&MEDIATYPE_Video, &MEDIASUBTYPE_I420},
                                     {&MEDIATYPE_Video, &MEDIASUBTYPE_IYUV},
                                     {&MEDIATYPE_Video, &MEDIASUBTYPE_YV12}};
const AMOVIESETUP_MEDIATYPE kOut = {&MEDIATYPE_Video, &MEDIASUBTYPE_I420};
const AMOVIESETUP_PIN kPins[] = {
    {const_cast<LPWSTR>(u"In"), FALSE, FALSE, FALSE, FALSE, &GUID_NULL, nullptr, 3, kIn},
    {const_cast<LPWSTR>(u"Out"), FALSE, TRUE, FALSE, FALSE, &GUID_NULL, nullptr, 1, &kOut}};
// This merit keeps the filter out of automatic graph building, so a host has to add it itself.
const AMOVIESETUP_FILTER kSetup = {&CLSID_StandinScaler, u"Video Scaler", MERIT_DO_NOT_USE, 2, kPins};

}  // namespace

CFactoryTemplate g_Templates[] = {
    {u"Video Scaler", &CLSID_StandinScaler, CScaler::CreateInstance, nullptr, &kSetup},
};
int g_cTemplates = 1;

DSHOW_FILTER_MODULE_ENTRY_POINTS()
