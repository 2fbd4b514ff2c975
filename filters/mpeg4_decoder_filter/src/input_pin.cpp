#include "mpeg4dec_internal.h"

#include <win32/module.h>
#include <win32/registry.h>

#include <algorithm>
#include <string>

#include <cstring>
#include <new>
#include <numeric>

namespace {

// Accepted through the bitmap header's compression for any other subtype.
const uint32_t kCompressions[] = {Mpeg4FourCC('D', 'X', '5', '0'), Mpeg4FourCC('3', 'I', 'V', '2'),
                                  Mpeg4FourCC('H', '2', '6', '3'), Mpeg4FourCC('I', '2', '6', '3'),
                                  Mpeg4FourCC('S', '2', '6', '3'), Mpeg4FourCC('h', '2', '6', '3'),
                                  Mpeg4FourCC('s', '2', '6', '3'), Mpeg4FourCC('E', 'M', '4', 'S'),
                                  Mpeg4FourCC('D', 'I', 'V', 'X'), Mpeg4FourCC('m', 'p', '4', 'v')};

}  // namespace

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
    const HRESULT got = pSample->GetPointer(&data);
    if (FAILED(got)) return got;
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
