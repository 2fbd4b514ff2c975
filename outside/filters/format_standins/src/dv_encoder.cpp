// "DV Video Encoder" over libavcodec's "dvvideo": standard-definition DV (dvsd) at full
// resolution, PAL (720 x 576, 25 frames per second, 4:2:0) or NTSC (720 x 480, 30000/1001, 4:1:1)
// as set through IDVEnc. Pins "In" (planar 4:2:0) and "Out". The input connects at any size, as
// hosts put a scaler in front afterwards; streaming starts only at the video system's size.
#include <format_standins/ids.h>

#include <algorithm>
#include <cstring>

#include "common.h"

extern "C" {
#include <libswscale/swscale.h>
}

namespace {

using namespace format_standins;

// Encodes planar 4:2:0 pictures into DV frames of constant size for one of two video systems. The
// chosen system, video_format_, is set through IDVEnc while stopped and decides the output type;
// SystemOf turns it into size, rate, pixel format and frame size. StartStreaming takes a copy into
// system_, checks the input size against it and builds the codec, frames and, for NTSC, a scaler.
// Receive copies a picture into source_, converts it when sws_ exists, and delivers what the codec
// returns. Close releases all of it and may run at any stage of set-up.
struct DvSystem {
  int width, height;
  AVRational rate;
  AVPixelFormat pix_fmt;
  int frame_bytes;
};

// Every value other than the NTSC constant yields PAL, so callers that take outside input check it
// first, as put_IFormatResolution does.
DvSystem SystemOf(int video_format) {
  if (video_format == DVENCODERVIDEOFORMAT_NTSC)
    return DvSystem{720, 480, AVRational{30000, 1001}, AV_PIX_FMT_YUV411P, 120000};
  return DvSystem{720, 576, AVRational{25, 1}, AV_PIX_FMT_YUV420P, 144000};
}

class CDvEncoder : public CTransformFilter, public IDVEnc {
 public:
  CDvEncoder(LPUNKNOWN pUnk, HRESULT*) : CTransformFilter("DV Video Encoder", pUnk, CLSID_DVVideoEnc) {}
  ~CDvEncoder() override { Close(); }
  static CUnknown* CreateInstance(LPUNKNOWN pUnk, HRESULT* phr) { return new CDvEncoder(pUnk, phr); }
  DECLARE_IUNKNOWN
  STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    // IDVEnc is not known to the base class, so it is answered here; everything else is passed on.
    if (riid == IID_IDVEnc) return GetInterface(static_cast<IDVEnc*>(this), ppv);
    return CTransformFilter::NonDelegatingQueryInterface(riid, ppv);
  }

  STDMETHODIMP get_IFormatResolution(int* video_format, int* dv_format, int* resolution, BYTE info,
                                     DVINFO* dv_info) override {
    if (!video_format || !dv_format || !resolution || (info && !dv_info)) return E_POINTER;
    CAutoLock l(&m_csFilter);
    *video_format = video_format_;
    *dv_format = DVENCODERFORMAT_DVSD;
    *resolution = DVENCODERRESOLUTION_720x480;
    // No DVINFO is kept, so a caller that asks for it gets a zeroed structure.
    if (info) std::memset(dv_info, 0, sizeof(*dv_info));
    return S_OK;
  }
  STDMETHODIMP put_IFormatResolution(int video_format, int dv_format, int resolution, BYTE,
                                     DVINFO*) override {
    if (video_format != DVENCODERVIDEOFORMAT_NTSC && video_format != DVENCODERVIDEOFORMAT_PAL)
      return E_INVALIDARG;
    // Standard-definition DV at full resolution only.
    if (dv_format != DVENCODERFORMAT_DVSD || resolution != DVENCODERRESOLUTION_720x480) return E_NOTIMPL;
    CAutoLock l(&m_csFilter);
    // The output type and the codec both follow the video system, so it can change only while
    // nothing is streaming.
    if (m_State != State_Stopped) return VFW_E_NOT_STOPPED;
    // Setting the current system again returns early and spares the output connection a needless
    // rebuild.
    if (video_format == video_format_) return S_OK;
    video_format_ = video_format;
    // The connected type still describes the old system. Reconnecting runs type negotiation again,
    // where CheckTransform accepts only the new height.
    if (m_pOutput && m_pOutput->IsConnected()) return ReconnectPin(m_pOutput, nullptr);
    return S_OK;
  }

  // Both pins are made together on the first call and kept in the base class's members, which its
  // destructor deletes.
  CBasePin* GetPin(int n) override {
    if (!m_pInput) {
      HRESULT hr = S_OK;
      m_pInput = new CTransformInputPin("DV encoder input", this, &hr, u"In");
      m_pOutput = new CTransformOutputPin("DV encoder output", this, &hr, u"Out");
    }
    return n == 0 ? static_cast<CBasePin*>(m_pInput) : n == 1 ? m_pOutput : nullptr;
  }

  HRESULT CheckInputType(const CMediaType* mt) override {
    Planar420 f;
    return PlanarOf(*mt, &f) ? S_OK : VFW_E_TYPE_NOT_ACCEPTED;
  }
  HRESULT CheckTransform(const CMediaType* in, const CMediaType* out) override {
    if (CheckInputType(in) != S_OK) return VFW_E_TYPE_NOT_ACCEPTED;
    // Height tells the two systems apart, 576 or 480, since the width is 720 in both. The pbFormat
    // test must come before the header is read through it.
    return out->majortype == MEDIATYPE_Video && out->subtype == MEDIASUBTYPE_dvsd &&
                   out->formattype == FORMAT_VideoInfo && out->pbFormat &&
                   reinterpret_cast<const VIDEOINFOHEADER*>(out->pbFormat)->bmiHeader.biHeight ==
                       SystemOf(video_format_).height
               ? S_OK
               : VFW_E_TYPE_NOT_ACCEPTED;
  }
  HRESULT GetMediaType(int i, CMediaType* mt) override {
    if (i < 0) return E_INVALIDARG;
    if (i > 0) return VFW_S_NO_MORE_ITEMS;
    const DvSystem s = SystemOf(video_format_);
    VIDEOINFOHEADER v{};
    v.rcSource = v.rcTarget = RECT{0, 0, s.width, s.height};
    // Bits per frame times frames per second: PAL gives 144000 * 8 * 25 = 28800000, NTSC 120000 *
    // 8 * 30000 / 1001 = 28771229 after rounding.
    v.dwBitRate = static_cast<DWORD>(av_rescale(s.frame_bytes * 8LL, s.rate.num, s.rate.den));
    v.AvgTimePerFrame = ToRefTime(1, av_inv_q(s.rate));
    v.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
    v.bmiHeader.biWidth = s.width;
    v.bmiHeader.biHeight = s.height;
    v.bmiHeader.biPlanes = 1;
    v.bmiHeader.biBitCount = 24;
    v.bmiHeader.biCompression = MAKEFOURCC('d', 'v', 's', 'd');
    v.bmiHeader.biSizeImage = static_cast<DWORD>(s.frame_bytes);
    mt->InitMediaType();
    mt->SetType(&MEDIATYPE_Video);
    mt->SetSubtype(&MEDIASUBTYPE_dvsd);
    mt->SetFormatType(&FORMAT_VideoInfo);
    // DV frames are coded independently and have a fixed size, so the type declares no temporal
    // compression and a constant sample size.
    mt->SetTemporalCompression(FALSE);
    mt->SetSampleSize(static_cast<ULONG>(s.frame_bytes));
    mt->SetFormat(reinterpret_cast<BYTE*>(&v), sizeof(v));
    return S_OK;
  }
  HRESULT DecideBufferSize(IMemAllocator* a, ALLOCATOR_PROPERTIES* p) override {
    // The PAL frame is the larger of the two, so the same buffers also hold the 120000 bytes of an
    // NTSC frame.
    return SetBuffers(a, p, 144000, 4);
  }

  HRESULT StartStreaming() override {
    // Frees what an earlier run, or a start that failed halfway, has left in the members.
    Close();
    QuietLibav();
    // From here on the run uses this copy for sizes and pixel format.
    system_ = SystemOf(video_format_);
    if (!PlanarOf(m_pInput->CurrentMediaType(), &format_)) return E_UNEXPECTED;
    // DV has one picture size per video system.
    if (format_.width != system_.width || format_.height != system_.height) return VFW_E_TYPE_NOT_ACCEPTED;
    const AVCodec* codec = avcodec_find_encoder_by_name("dvvideo");
    if (!codec) return VFW_E_NO_DECOMPRESSOR;
    ctx_ = avcodec_alloc_context3(codec);
    source_ = av_frame_alloc();
    frame_ = av_frame_alloc();
    packet_ = av_packet_alloc();
    if (!ctx_ || !source_ || !frame_ || !packet_) return E_OUTOFMEMORY;
    ctx_->width = system_.width;
    ctx_->height = system_.height;
    ctx_->pix_fmt = system_.pix_fmt;
    // One tick is one frame, which lets Receive use a plain frame counter as the presentation
    // time.
    ctx_->time_base = av_inv_q(system_.rate);
    ctx_->framerate = system_.rate;
    // DV shows its frame at 4:3 or 16:9: the nearer to the input's picture aspect (4:3 when none).
    const bool wide =
        format_.aspect.num > 0 && av_q2d(format_.aspect) * av_q2d(format_.aspect) >= 16.0 / 9.0 * 4.0 / 3.0;
    const bool ntsc = video_format_ == DVENCODERVIDEOFORMAT_NTSC;
    ctx_->sample_aspect_ratio = wide ? (ntsc ? AVRational{40, 33} : AVRational{64, 45})
                                     : (ntsc ? AVRational{10, 11} : AVRational{16, 15});
    if (avcodec_open2(ctx_, codec, nullptr) < 0) {
      Close();
      return VFW_E_NO_DECOMPRESSOR;
    }
    source_->format = AV_PIX_FMT_YUV420P;
    frame_->format = system_.pix_fmt;
    source_->width = frame_->width = system_.width;
    source_->height = frame_->height = system_.height;
    // Format and size have to be set before this call, which works out the plane sizes from them.
    if (av_frame_get_buffer(source_, 0) < 0 || av_frame_get_buffer(frame_, 0) < 0) return E_OUTOFMEMORY;
    // Only NTSC needs the scaler: it changes the chroma layout from 4:2:0 to 4:1:1 at an unchanged
    // picture size. PAL pictures go to the codec straight from source_.
    if (system_.pix_fmt != AV_PIX_FMT_YUV420P) {
      sws_ = sws_getContext(system_.width, system_.height, AV_PIX_FMT_YUV420P, system_.width, system_.height,
                            system_.pix_fmt, SWS_BICUBIC, nullptr, nullptr, nullptr);
      if (!sws_) return E_FAIL;
    }
    frames_ = 0;
    have_base_ = false;
    return S_OK;
  }
  HRESULT StopStreaming() override {
    Close();
    return S_OK;
  }

  HRESULT Receive(IMediaSample* in) override {
    if (!ctx_) return E_UNEXPECTED;
    if (in->GetActualDataLength() < PlanarBytes(format_.width, format_.height)) return E_FAIL;
    // Only the first sample's start time is used. Later times are counted from it in whole frames,
    // so gaps or jitter in the input's times do not reach the output.
    if (!have_base_) {
      REFERENCE_TIME start = 0, stop = 0;
      base_ = SUCCEEDED(in->GetTime(&start, &stop)) ? start : 0;
      have_base_ = true;
    }
    BYTE* p = nullptr;
    if (const HRESULT got = in->GetPointer(&p); FAILED(got)) return got;
    // The codec may still hold a reference to the previous picture's buffer; this gives the frame
    // a buffer of its own before it is overwritten.
    if (av_frame_make_writable(source_) < 0 || av_frame_make_writable(frame_) < 0) return E_OUTOFMEMORY;
    CopyPicture(p, format_, source_);
    AVFrame* coded = source_;
    if (sws_) {
      sws_scale(sws_, source_->data, source_->linesize, 0, system_.height, frame_->data, frame_->linesize);
      coded = frame_;
    }
    coded->pts = frames_++;
    if (avcodec_send_frame(ctx_, coded) < 0) return E_FAIL;
    for (;;) {
      int r = avcodec_receive_packet(ctx_, packet_);
      // EAGAIN means the codec wants another picture before it gives more output, the normal end
      // of this loop.
      if (r == AVERROR(EAGAIN) || r == AVERROR_EOF) return S_OK;
      if (r < 0) return E_FAIL;
      const REFERENCE_TIME start = base_ + ToRefTime(packet_->pts, ctx_->time_base);
      // Computed from the next frame number instead of adding a duration, so each stop equals the
      // following start even where NTSC times are rounded. In PAL, packet 3 runs from base_ +
      // 1200000 to base_ + 1600000.
      const REFERENCE_TIME stop = base_ + ToRefTime(packet_->pts + 1, ctx_->time_base);
      // Each DV frame decodes alone, so every packet counts as a key picture.
      packet_->flags |= AV_PKT_FLAG_KEY;
      HRESULT hr = DeliverPacket(m_pOutput, packet_, start, stop);
      av_packet_unref(packet_);
      // The packet is released before this test, so an early return leaves nothing referenced.
      // S_FALSE from downstream also ends the loop and goes back to the caller.
      if (hr != S_OK) return hr;
    }
  }

 private:
  // The libav free functions accept null and clear the pointer they are given. sws_freeContext
  // does not clear it, so sws_ is reset by hand; Receive relies on it being null for PAL.
  void Close() {
    if (ctx_) avcodec_free_context(&ctx_);
    av_frame_free(&source_);
    av_frame_free(&frame_);
    av_packet_free(&packet_);
    if (sws_) sws_freeContext(sws_);
    sws_ = nullptr;
  }

  int video_format_ = DVENCODERVIDEOFORMAT_PAL;
  // Holds the system of the current run; video_format_ is the setting it is copied from.
  DvSystem system_ = SystemOf(DVENCODERVIDEOFORMAT_PAL);
  Planar420 format_;
  AVCodecContext* ctx_ = nullptr;
  AVFrame* source_ = nullptr;
  AVFrame* frame_ = nullptr;
  AVPacket* packet_ = nullptr;
  SwsContext* sws_ = nullptr;
  int64_t frames_ = 0;
  bool have_base_ = false;
  REFERENCE_TIME base_ = 0;
};

const AMOVIESETUP_MEDIATYPE kIn[] = {{&MEDIATYPE_Video, &MEDIASUBTYPE_I420},
                                     {&MEDIATYPE_Video, &MEDIASUBTYPE_IYUV},
                                     {&MEDIATYPE_Video, &MEDIASUBTYPE_YV12}};
const AMOVIESETUP_MEDIATYPE kOut = {&MEDIATYPE_Video, &MEDIASUBTYPE_dvsd};
const AMOVIESETUP_PIN kPins[] = {
    {const_cast<LPWSTR>(u"In"), FALSE, FALSE, FALSE, FALSE, &GUID_NULL, nullptr, 3, kIn},
    {const_cast<LPWSTR>(u"Out"), FALSE, TRUE, FALSE, FALSE, &GUID_NULL, nullptr, 1, &kOut}};
const AMOVIESETUP_FILTER kSetup = {&CLSID_DVVideoEnc, u"DV Video Encoder", MERIT_DO_NOT_USE, 2, kPins};

}  // namespace

CFactoryTemplate g_Templates[] = {
    {u"DV Video Encoder", &CLSID_DVVideoEnc, CDvEncoder::CreateInstance, nullptr, &kSetup},
};
// Has to match the number of entries in g_Templates.
int g_cTemplates = 1;

DSHOW_FILTER_MODULE_ENTRY_POINTS()
