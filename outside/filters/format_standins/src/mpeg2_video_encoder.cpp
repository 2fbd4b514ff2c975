// MPEG-2 video encoder over libavcodec's "mpeg2video", driven by an MPEG-1/2 video settings record:
// the settings module's defaults for the preset as video type, PAL or NTSC by the input's rate,
// then the host's rate mode and bit rate. GOP length, B pictures, aspect ratio, VBV buffer and
// maximum rate come from the record. Pictures are coded at the input's size and rate; a rate that
// MPEG-2 cannot carry is coded at the record's rate, each picture in the slot of its start time.
#include <format_standins/ids.h>
#include <mp2v_settings.h>
#include <transfer_standins/params.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "common.h"

namespace {

using namespace format_standins;
using standins::CParams;
using standins::ParamDef;

// Aspect ratio codes of the record: 1 square pixels, 2 4:3, 3 16:9, 4 2.21:1 (display ratios).
AVRational DisplayAspect(int code) {
  switch (code) {
    case 2:
      return {4, 3};
    case 3:
      return {16, 9};
    case 4:
      return {221, 100};
    default:
      return {0, 1};
  }
}

class CMpeg2VideoEncoder : public CTransformFilter {
 public:
  CMpeg2VideoEncoder(LPUNKNOWN pUnk, HRESULT*)
      : CTransformFilter("MPEG-2 Video Encoder", pUnk, CLSID_Mpeg2VideoEncoder),
        params_(GetOwner(), CLSID_Mpeg2VideoEncoder,
                {ParamDef{PARAM_Preset, VT_I4, 2}, ParamDef{PARAM_RateControlMode, VT_I4, 1},
                 ParamDef{PARAM_BitRate, VT_I4, 0}, ParamDef{PARAM_Mp2vVideoSystem, VT_I4, 0}}) {}
  ~CMpeg2VideoEncoder() override { Close(); }
  static CUnknown* CreateInstance(LPUNKNOWN pUnk, HRESULT* phr) { return new CMpeg2VideoEncoder(pUnk, phr); }
  DECLARE_IUNKNOWN
  STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    STANDIN_ANSWER_PARAMS(riid, ppv, params_);
    return CTransformFilter::NonDelegatingQueryInterface(riid, ppv);
  }

  CBasePin* GetPin(int n) override {
    if (!m_pInput) {
      HRESULT hr = S_OK;
      m_pInput = new CTransformInputPin("MPEG-2 encoder input", this, &hr, u"In");
      m_pOutput = new CTransformOutputPin("MPEG-2 encoder output", this, &hr, u"Out");
    }
    return n == 0 ? static_cast<CBasePin*>(m_pInput) : n == 1 ? m_pOutput : nullptr;
  }

  HRESULT CheckInputType(const CMediaType* mt) override {
    Planar420 f;
    return PlanarOf(*mt, &f) && f.width <= 4096 && f.height <= 4096 ? S_OK : VFW_E_TYPE_NOT_ACCEPTED;
  }
  HRESULT CheckTransform(const CMediaType* in, const CMediaType* out) override {
    if (CheckInputType(in) != S_OK) return VFW_E_TYPE_NOT_ACCEPTED;
    return out->majortype == MEDIATYPE_Video && out->subtype == MEDIASUBTYPE_MPEG2_VIDEO &&
                   out->formattype == FORMAT_MPEG2Video
               ? S_OK
               : VFW_E_TYPE_NOT_ACCEPTED;
  }
  HRESULT GetMediaType(int i, CMediaType* mt) override {
    if (i < 0) return E_INVALIDARG;
    if (i > 0) return VFW_S_NO_MORE_ITEMS;
    Planar420 f;
    if (!PlanarOf(m_pInput->CurrentMediaType(), &f)) return VFW_E_NOT_CONNECTED;
    const Settings s = SettingsFor(f);
    MPEG2VIDEOINFO info{};
    info.hdr.rcSource = info.hdr.rcTarget = RECT{0, 0, f.width, f.height};
    info.hdr.dwBitRate = static_cast<DWORD>(s.rec.max_bit_rate);
    info.hdr.AvgTimePerFrame = static_cast<REFERENCE_TIME>(std::llround(1e7 / av_q2d(s.rate)));
    const AVRational dar = s.dar.num ? s.dar : AVRational{f.width, f.height};
    info.hdr.dwPictAspectRatioX = static_cast<DWORD>(dar.num);
    info.hdr.dwPictAspectRatioY = static_cast<DWORD>(dar.den);
    info.hdr.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
    info.hdr.bmiHeader.biWidth = f.width;
    info.hdr.bmiHeader.biHeight = f.height;
    info.dwProfile = 4;                                      // main profile
    info.dwLevel = f.width > 720 || f.height > 576 ? 4 : 8;  // high or main level
    mt->InitMediaType();
    mt->SetType(&MEDIATYPE_Video);
    mt->SetSubtype(&MEDIASUBTYPE_MPEG2_VIDEO);
    mt->SetFormatType(&FORMAT_MPEG2Video);
    mt->SetTemporalCompression(TRUE);
    mt->SetVariableSize();
    mt->SetFormat(reinterpret_cast<BYTE*>(&info), SIZE_MPEG2VIDEOINFO_WITH(0));
    return S_OK;
  }
  HRESULT DecideBufferSize(IMemAllocator* a, ALLOCATOR_PROPERTIES* p) override {
    Planar420 f;
    PlanarOf(m_pInput->CurrentMediaType(), &f);
    // An intra picture at the lowest quantiser stays below the raw picture's size.
    return SetBuffers(a, p, std::max(PlanarBytes(f.width, f.height), 65536), 4);
  }

  HRESULT StartStreaming() override {
    Close();
    QuietLibav();
    if (!PlanarOf(m_pInput->CurrentMediaType(), &format_)) return E_UNEXPECTED;
    const Settings s = SettingsFor(format_);
    const AVCodec* codec = avcodec_find_encoder_by_name("mpeg2video");
    if (!codec) return VFW_E_NO_DECOMPRESSOR;
    ctx_ = avcodec_alloc_context3(codec);
    frame_ = av_frame_alloc();
    packet_ = av_packet_alloc();
    if (!ctx_ || !frame_ || !packet_) return E_OUTOFMEMORY;
    rate_ = s.rate;
    ctx_->width = format_.width;
    ctx_->height = format_.height;
    ctx_->pix_fmt = AV_PIX_FMT_YUV420P;
    ctx_->time_base = av_inv_q(rate_);
    ctx_->framerate = rate_;
    ctx_->gop_size = std::max(1, s.rec.N);
    ctx_->max_b_frames = std::clamp(s.rec.M - 1, 0, 4);
    ctx_->bit_rate = static_cast<int64_t>(s.bit_rate);
    ctx_->rc_max_rate = static_cast<int64_t>(s.max_rate);
    if (s.constant) ctx_->rc_min_rate = ctx_->rc_max_rate;
    // The record counts the VBV buffer in units of 16 kbit; 0 leaves the level's size.
    ctx_->rc_buffer_size = s.rec.vbv_buffer_size > 0 ? s.rec.vbv_buffer_size * 16384 : 1835008;
    ctx_->rc_initial_buffer_occupancy = ctx_->rc_buffer_size * 3 / 4;
    if (s.dar.num) ctx_->sample_aspect_ratio = av_div_q(s.dar, AVRational{format_.width, format_.height});
    ctx_->color_primaries = static_cast<AVColorPrimaries>(s.rec.color_primaries);
    ctx_->color_trc = static_cast<AVColorTransferCharacteristic>(s.rec.transfer_characteristics);
    ctx_->colorspace = static_cast<AVColorSpace>(s.rec.matrix_coefficients);
    ctx_->thread_count = 1;
    if (avcodec_open2(ctx_, codec, nullptr) < 0) {
      Close();
      return VFW_E_NO_DECOMPRESSOR;
    }
    frame_->format = AV_PIX_FMT_YUV420P;
    frame_->width = format_.width;
    frame_->height = format_.height;
    if (av_frame_get_buffer(frame_, 0) < 0) return E_OUTOFMEMORY;
    next_slot_ = 0;
    return S_OK;
  }
  HRESULT StopStreaming() override {
    Close();
    return S_OK;
  }

  HRESULT Receive(IMediaSample* in) override {
    if (!ctx_) return E_UNEXPECTED;
    REFERENCE_TIME start = 0, stop = 0;
    if (FAILED(in->GetTime(&start, &stop))) start = ToRefTime(next_slot_, av_inv_q(rate_));
    // The slot of the picture's start; a picture whose slot is taken is left out.
    const int64_t slot = av_rescale_q_rnd(std::max<REFERENCE_TIME>(start, 0), AVRational{1, 10000000},
                                          av_inv_q(rate_), AV_ROUND_NEAR_INF);
    if (slot < next_slot_) return S_OK;
    if (in->GetActualDataLength() < PlanarBytes(format_.width, format_.height)) return E_FAIL;
    BYTE* p = nullptr;
    if (const HRESULT got = in->GetPointer(&p); FAILED(got)) return got;
    if (av_frame_make_writable(frame_) < 0) return E_OUTOFMEMORY;
    CopyPicture(p, format_, frame_);
    frame_->pts = slot;
    next_slot_ = slot + 1;
    if (avcodec_send_frame(ctx_, frame_) < 0) return E_FAIL;
    return Drain();
  }

  HRESULT EndOfStream() override {
    if (ctx_ && avcodec_send_frame(ctx_, nullptr) >= 0) Drain();
    return CTransformFilter::EndOfStream();
  }

 private:
  struct Settings {
    mpeg_v_settings rec;
    AVRational rate;
    AVRational dar;  // {0, 1}: square pixels
    double bit_rate;
    double max_rate;
    bool constant;
  };

  // The record for this input: the module's defaults for the preset, the host's rate values on top.
  Settings SettingsFor(const Planar420& f) {
    Settings s{};
    const AVRational input = RateOf(f.frame_time);
    const bool pal = params_.Value(PARAM_Mp2vVideoSystem) == 0 || input.num == 0 ||
                     av_cmp_q(input, AVRational{25, 1}) == 0 || av_cmp_q(input, AVRational{50, 1}) == 0;
    mp2vLocalDefaults(&s.rec, static_cast<int>(params_.Value(PARAM_Preset)), pal ? 1 : 0);
    s.rate = IsMpegRate(input) ? input : av_d2q(s.rec.frame_rate, 100000);
    // The input's picture aspect when it says one; else the record's, which belongs to its own
    // picture size; other sizes keep square pixels.
    if (f.aspect.num > 0)
      s.dar = f.aspect;
    else if (f.width == s.rec.def_horizontal_size && f.height == s.rec.def_vertical_size)
      s.dar = DisplayAspect(s.rec.aspectratio);
    else
      s.dar = AVRational{0, 1};
    const LONG kbps = params_.Value(PARAM_BitRate);
    s.constant = params_.Value(PARAM_RateControlMode) == 0;
    const double wanted =
        kbps > 0 ? kbps * 1000.0 : (s.rec.avg_bit_rate > 0 ? s.rec.avg_bit_rate : s.rec.bit_rate);
    s.bit_rate = wanted;
    s.max_rate = s.constant ? wanted : std::max(wanted, s.rec.max_bit_rate);
    return s;
  }

  HRESULT Drain() {
    for (;;) {
      int r = avcodec_receive_packet(ctx_, packet_);
      if (r == AVERROR(EAGAIN) || r == AVERROR_EOF) return S_OK;
      if (r < 0) return E_FAIL;
      const AVRational base = ctx_->time_base;
      const REFERENCE_TIME start = ToRefTime(packet_->pts, base), stop = ToRefTime(packet_->pts + 1, base);
      // The decoding time travels as the media time, for the multiplexer.
      const REFERENCE_TIME dts = ToRefTime(packet_->dts, base);
      HRESULT hr = DeliverPacket(m_pOutput, packet_, start, stop, &dts);
      av_packet_unref(packet_);
      if (hr != S_OK) return hr;
    }
  }

  void Close() {
    if (ctx_) avcodec_free_context(&ctx_);
    av_frame_free(&frame_);
    av_packet_free(&packet_);
  }

  CParams params_;
  Planar420 format_;
  AVRational rate_{25, 1};
  AVCodecContext* ctx_ = nullptr;
  AVFrame* frame_ = nullptr;
  AVPacket* packet_ = nullptr;
  int64_t next_slot_ = 0;
};

const AMOVIESETUP_MEDIATYPE kIn[] = {{&MEDIATYPE_Video, &MEDIASUBTYPE_I420},
                                     {&MEDIATYPE_Video, &MEDIASUBTYPE_IYUV},
                                     {&MEDIATYPE_Video, &MEDIASUBTYPE_YV12}};
const AMOVIESETUP_MEDIATYPE kOut = {&MEDIATYPE_Video, &MEDIASUBTYPE_MPEG2_VIDEO};
const AMOVIESETUP_PIN kPins[] = {
    {const_cast<LPWSTR>(u"In"), FALSE, FALSE, FALSE, FALSE, &GUID_NULL, nullptr, 3, kIn},
    {const_cast<LPWSTR>(u"Out"), FALSE, TRUE, FALSE, FALSE, &GUID_NULL, nullptr, 1, &kOut}};
const AMOVIESETUP_FILTER kSetup = {&CLSID_Mpeg2VideoEncoder, u"MPEG-2 Video Encoder", MERIT_DO_NOT_USE, 2,
                                   kPins};

}  // namespace

CFactoryTemplate g_Templates[] = {
    {u"MPEG-2 Video Encoder", &CLSID_Mpeg2VideoEncoder, CMpeg2VideoEncoder::CreateInstance, nullptr, &kSetup},
};
int g_cTemplates = 1;

DSHOW_FILTER_MODULE_ENTRY_POINTS()
