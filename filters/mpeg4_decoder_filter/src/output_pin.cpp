/*
 * Offers, checks and applies the uncompressed formats the decoder can write, and moves decoded
 * pictures into downstream buffers. On connection CompleteConnect hands the agreed type to
 * SetOutputFormat, which gives the engine its pixel code, size and orientation; the same method
 * runs again when a buffer arrives with a new type or ReconnectOutput changes the size. While
 * streaming, GetOutputBuffer supplies the memory first and DeliverSample sends the sample
 * afterwards. The state lives in the filter: in_image_ shapes what is offered, out_image_ what is
 * written. Lateness comes back through Notify and selects the skip mode.
 */
#include "mpeg4dec_internal.h"

#include <win32/module.h>
#include <win32/registry.h>

#include <algorithm>
#include <string>

#include <cstring>
#include <new>
#include <numeric>

namespace {

// Ties a subtype to the engine's pixel code and to the bit count and compression written into the
// bitmap header.
struct OutFormat {
  const GUID* subtype;
  uint32_t code;
  WORD bits;
  DWORD compression;
};
// The order is the order of preference shown to downstream. GetMediaType counts on exactly eight
// rows.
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

// Returns 0 for a subtype the engine cannot write; callers treat that as a refusal.
uint32_t CodeForSubtype(const GUID& sub) {
  for (const auto& f : kOutFormats)
    if (*f.subtype == sub) return f.code;
  // Accepted when downstream asks for it, but not in the table, so it is not offered.
  if (sub == MEDIASUBTYPE_YVYU) return MPEG4DEC_YUYV;
  return 0;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Output pin

CCodecOutputPin::CCodecOutputPin(CMpeg4DecFilter* filter, HRESULT* phr)
    : CDynamicOutputPin("Video Out", filter, &filter->filter_lock_, phr, u"Video Out"), filter_(filter) {
  m_bCanReconnectWhenActive = true;
}

CCodecOutputPin::~CCodecOutputPin() { ReleaseHeld(); }

STDMETHODIMP CCodecOutputPin::NonDelegatingQueryInterface(REFIID riid, void** ppv) {
  if (!ppv) return E_POINTER;
  if (riid == IID_IMediaPosition || riid == IID_IMediaSeeking) {
    CAutoLock l(m_pLock);
    // Built on demand under the pin lock, so two simultaneous requests cannot create two objects.
    // Position calls are passed through to the input pin.
    if (!position_) {
      HRESULT hr = CreatePosPassThru(GetOwner(), FALSE, filter_->input_, position_.put());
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
  // Sixteen positions cover the eight formats twice: 0 to 7 with VIDEOINFOHEADER2, 8 to 15 with
  // VIDEOINFOHEADER. Position 8 is thus YUY2 again in the older header.
  const OutFormat& f = kOutFormats[iPosition % 8];
  const VIDEOINFOHEADER2& img = filter_->in_image_;
  const LONG w = img.bmiHeader.biWidth, h = std::abs(img.bmiHeader.biHeight);
  mt->InitMediaType();
  mt->SetType(&MEDIATYPE_Video);
  mt->SetSubtype(f.subtype);
  mt->SetTemporalCompression(FALSE);
  // The product is formed in 64 bits before the division. For YV12 at 176 x 144 it gives 12 * 144
  // * 176 / 8 = 38016 bytes.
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
    // gcd is zero only when both sides are zero, and 1 then avoids a division by zero. For 176 x
    // 144 the divisor is 16, which gives 11:9, scaled by the input's own ratio.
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
  // Pictures are written from the top-left corner, so a target that starts elsewhere is refused.
  if (t.left != 0 || t.top != 0) return VFW_E_TYPE_NOT_ACCEPTED;
  // A target with a size is enough. The bitmap size is compared only when the rectangle is empty,
  // so a bitmap 192 wide with a 176 x 144 target passes.
  if (t.right != 0 || t.bottom != 0) return S_OK;
  const BITMAPINFOHEADER* b = Bitmap(*mt);
  if (!b) return E_INVALIDARG;
  // Heights are compared without their sign, because the sign only tells the row order.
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
  // One buffer suffices because GetOutputBuffer gives back the old sample before it asks for a new
  // one.
  pProp->cBuffers = 1;
  pProp->cbAlign = 1;
  pProp->cbPrefix = 0;
  // RGB24 at 640 x 480 needs 24 * 480 * 640 / 8 = 921600 bytes. A negative width is clamped to 0
  // and then fails the size test below.
  const uint64_t size = uint64_t(CMpeg4DecEngine::BitsPerPixel(CodeForSubtype(*m_mt.Subtype()))) *
                        uint64_t(std::abs(b->biHeight)) * uint64_t(std::max<LONG>(b->biWidth, 0)) / 8;
  // cbBuffer is a signed 32-bit LONG, so a larger size could not be stored in it.
  if (size == 0 || size > 0x7FFFFFFF) return E_FAIL;
  pProp->cbBuffer = LONG(size);
  ALLOCATOR_PROPERTIES actual{};
  HRESULT hr = pAlloc->SetProperties(pProp, &actual);
  if (FAILED(hr)) return hr;
  // SetProperties may succeed while granting less than was asked, so the granted values are
  // checked as well.
  if (actual.cBuffers < 1 || actual.cbBuffer < pProp->cbBuffer) return E_FAIL;
  return S_OK;
}

HRESULT CCodecOutputPin::SetOutputFormat(const CMediaType* mt) {
  const uint32_t code = CodeForSubtype(*mt->Subtype());
  if (!code) return VFW_E_TYPE_NOT_ACCEPTED;
  bool flip = false;
  VIDEOINFOHEADER& img = filter_->out_image_;
  const BITMAPINFOHEADER* b = Bitmap(*mt);
  // A type without a usable bitmap header changes the pixel code alone; the size from the previous
  // type stays.
  if (b && (*mt->FormatType() == FORMAT_VideoInfo || *mt->FormatType() == FORMAT_VideoInfo2)) {
    img.bmiHeader = *b;
    img.AvgTimePerFrame = *mt->FormatType() == FORMAT_VideoInfo
                              ? reinterpret_cast<const VIDEOINFOHEADER*>(mt->Format())->AvgTimePerFrame
                              : reinterpret_cast<const VIDEOINFOHEADER2*>(mt->Format())->AvgTimePerFrame;
    // A positive height means bottom-up rows, but only for RGB; YUV pictures are top-down whatever
    // the sign.
    flip =
        (code == MPEG4DEC_BGR4 || code == MPEG4DEC_BGR3 || code == MPEG4DEC_R555 || code == MPEG4DEC_R565) &&
        b->biHeight > 0;
  }
  // The sign is now held in flip, so the size computations below work on a positive height.
  img.bmiHeader.biHeight = std::abs(img.bmiHeader.biHeight);
  CAutoLock d(&filter_->decoder_lock_);
  filter_->out_code_ = code;
  filter_->flip_ = flip;
  filter_->out_frame_bytes_ =
      CMpeg4DecEngine::BitsPerPixel(code) * img.bmiHeader.biHeight * img.bmiHeader.biWidth / 8;
  // A negative height tells the engine to write bottom-up: RGB24 with biHeight 144 is passed as
  // -144, and with -144 as 144.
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
    // CMediaType takes a deep copy, so the structure filled by the receiving pin can be freed at
    // once.
    CMediaType mt(amt);
    FreeMediaType(amt);
    if (FAILED(SetOutputFormat(&mt))) return VFW_E_TYPE_NOT_ACCEPTED;
  }
  return CDynamicOutputPin::CompleteConnect(pReceivePin);
}

HRESULT CCodecOutputPin::BreakConnect() {
  {
    CAutoLock l(m_pLock);
    // out_image_ is left as it was; the code alone marks the output as having no format.
    filter_->out_code_ = 0xFFFFFFFF;
    filter_->flip_ = false;
  }
  return CDynamicOutputPin::BreakConnect();
}

HRESULT CCodecOutputPin::Active() {
  if (IsConnected()) {
    // The event is still signalled from the last Inactive and must be cleared before the base
    // class starts streaming.
    ResetEvent(filter_->stop_event_);
    CDynamicOutputPin::Active();
  }
  // An unconnected pin also reports success, so the filter can change state without an output.
  return S_OK;
}

HRESULT CCodecOutputPin::Inactive() {
  // Set before the decommit, so that whatever waits on the event is woken first.
  SetEvent(filter_->stop_event_);
  // Decommit before taking the decoder lock: a drain waiting for a buffer gets its failure.
  CDynamicOutputPin::Inactive();
  CAutoLock d(&filter_->decoder_lock_);
  ReleaseHeld();
  return S_OK;
}

void CCodecOutputPin::ReleaseHeld() { held_.reset(); }

HRESULT CCodecOutputPin::GetOutputBuffer(BYTE** data) {
  // S_FALSE leaves *data untouched, so the caller must test for S_OK before writing.
  if (filter_->stopping_) return S_FALSE;
  // With a single buffer in the pool, waiting for a new one while still holding the old could
  // block for good.
  ReleaseHeld();
  ComPtr<IMediaSample> got;
  HRESULT hr = GetDeliveryBuffer(got.put(), nullptr, nullptr, 0);
  if (FAILED(hr) || !got) return FAILED(hr) ? hr : E_FAIL;
  held_ = std::move(got);
  IMediaSample* const s = held_.get();
  AM_MEDIA_TYPE* type = nullptr;
  // S_OK here means that downstream attached a new type to this buffer. The engine must switch to
  // it before a picture is written, or the rows would have the old layout. No change is reported
  // as S_FALSE.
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
  // The order of the tests sets the result: a flush or stop under way is an error, a filter
  // already stopped is quiet success, and preroll gives S_FALSE.
  if (!IsConnected() || filter_->flushed_ || filter_->stopping_) return VFW_E_NOT_CONNECTED;
  if (filter_->IsStopped()) return S_OK;
  if (filter_->preroll_) return S_FALSE;
  // Once downstream has refused a picture, later ones are dropped with S_OK, so decoding goes on
  // without asking again.
  if (filter_->downstream_refused_ != S_OK) return S_OK;
  const HRESULT hr = m_pInputPin->Receive(sample);
  // Stored even when it is a success code such as S_FALSE, which Receive uses to ask for no more
  // data. The caller sees the refusal once, from this call.
  filter_->downstream_refused_ = hr;
  return hr;
}

HRESULT CCodecOutputPin::ReconnectOutput() {
  CMediaType cur(m_mt);
  HRESULT hr = E_FAIL;
  // The current type is edited in place, so the subtype stays as agreed and only size, aspect
  // ratio and interlace flags change. The length test guards the cast.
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
    // With another header, the pin's own types are tried in order of preference. The loop ends at
    // position 16, where VFW_S_NO_MORE_ITEMS is a success code but not S_OK.
    for (int i = 0;; ++i) {
      CMediaType p;
      if (GetMediaType(i, &p) != S_OK) break;
      hr = ChangeMediaType(&p);
      if (SUCCEEDED(hr)) break;
    }
  }
  // Leaving here keeps the old output format in the engine, so pictures go on being written at the
  // old size.
  if (FAILED(hr)) return hr;
  SetOutputFormat(&m_mt);
  return S_OK;
}

STDMETHODIMP CCodecOutputPin::Notify(IBaseFilter*, Quality q) {
  // A fixed skip mode ignores lateness; S_FALSE tells the sender that nothing was done.
  if (filter_->m_Params.skip_mode != 3) return S_FALSE;
  if (q.Late <= 0) {
    filter_->skip_effective_ = 0;
    filter_->lateness_ = 0;
  } else {
    // Late counts units of 100 ns. Below 75 ms nothing is skipped, from 75 ms up to and including
    // 231 ms the mode is 1, beyond that 2: 2310000 gives 1 and 2310001 gives 2.
    filter_->skip_effective_ = q.Late < 750000 ? 0 : q.Late <= 2310000 ? 1 : 2;
    // Kept even when the mode stays 0, as for a delay of 500000.
    filter_->lateness_ = q.Late;
  }
  return S_OK;
}
