// Decoders over libavcodec: compressed video in, YV12/IYUV/YUY2/RGB32 out; compressed audio in,
// 16-bit PCM out. Each input sample may give any number of output samples.
#include <cstring>
#include <memory>

extern "C" {
#include <libavutil/imgutils.h>
#include <libswresample/swresample.h>
#include <libswscale/swscale.h>
}

#include <ffmpeg_filters/ids.h>
#include <win32/module.h>

#include "ffcommon.h"
#include "ffengine.h"
#include "ffsubpicture.h"
#include "fffilters.h"
#include "paramstore.h"

namespace ffstandin {
namespace {

// The kind a filter is built with decides which codec ids CheckInputType accepts. Mpeg2 also adds
// the sub-picture pin, and Avc the host's settings. A new kind needs a case in CheckInputType and,
// if it decodes pictures, a place in video(), or it is handled as audio.
enum class Kind { Avc, Mpeg2, Aac, Ac3, MpegAudio, Dv, WindowsMedia, Sorenson, WindowsMediaAudio };

// The fourcc and bit count go straight into the offered bitmap header; the bits per pixel also
// give the picture size in bytes.
struct VideoOut {
  const GUID* subtype;
  DWORD fourcc;
  WORD bits;
};
// The order is the order of preference offered downstream. GetMediaType indexes this table with i
// / 2 and stops at 8, twice the number of rows, so a new row must raise that limit too.
const VideoOut kVideoOut[] = {
    {&MEDIASUBTYPE_YV12, MAKEFOURCC('Y', 'V', '1', '2'), 12},
    {&MEDIASUBTYPE_IYUV, MAKEFOURCC('I', 'Y', 'U', 'V'), 12},
    {&MEDIASUBTYPE_YUY2, MAKEFOURCC('Y', 'U', 'Y', '2'), 16},
    {&MEDIASUBTYPE_RGB32, BI_RGB, 32},
};

class CFFDecoder;

// The MPEG-2 decoder's sub-picture input: DVD subpictures, blended into the pictures at their times.
class CSubpictureInputPin : public CBaseInputPin {
 public:
  // The blender belongs to the filter and is only borrowed here, so it must outlive this pin.
  CSubpictureInputPin(CTransformFilter* f, CCritSec* lock, HRESULT* phr, CSubpictureBlender* blender)
      : CBaseInputPin("Sub-picture input", f, lock, phr, u"SubPicture In"), blender_(blender) {}
  HRESULT CheckMediaType(const CMediaType* mt) override {
    return mt->majortype == MEDIATYPE_Video || mt->majortype == MEDIATYPE_MPEG2_PES ? S_OK
                                                                                    : VFW_E_TYPE_NOT_ACCEPTED;
  }
  // Samples end here: their data goes into the blender with its start time, and DeliverPicture
  // later draws it into the pictures. The base class call comes first, because anything but S_OK
  // from it means that the sample must not be used.
  STDMETHODIMP Receive(IMediaSample* s) override {
    HRESULT hr = CBaseInputPin::Receive(s);
    if (hr != S_OK) return hr;
    BYTE* data = nullptr;
    REFERENCE_TIME start = 0, stop = 0;
    // A sample without a time is passed over but still answered with S_OK, since the blender
    // places data by its start time. The stop time is read and not used.
    if (SUCCEEDED(s->GetPointer(&data)) && SUCCEEDED(s->GetTime(&start, &stop)))
      blender_->Add(data, s->GetActualDataLength(), start);
    return S_OK;
  }
  // Stored subpictures belong to the position before the seek, so they are dropped as soon as the
  // flush begins.
  STDMETHODIMP BeginFlush() override {
    blender_->Flush();
    return CBaseInputPin::BeginFlush();
  }
  STDMETHODIMP EndFlush() override { return CBaseInputPin::EndFlush(); }

 private:
  CSubpictureBlender* blender_;
};

class CFFDecoder : public CTransformFilter {
 public:
  // DecoderParams can be called in the initializer list because it is static and depends on the
  // kind alone. The codec is not opened here but in StartStreaming, once the input type is known.
  CFFDecoder(LPUNKNOWN pUnk, HRESULT* phr, REFCLSID clsid, Kind kind, const char* name,
             std::shared_ptr<const EngineApi> engine)
      : CTransformFilter(name, pUnk, clsid),
        kind_(kind),
        params_(GetOwner(), clsid, DecoderParams(kind)),
        engine_(std::move(engine)) {
    (void)phr;
  }
  DECLARE_IUNKNOWN
  STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    // The AVC decoder takes its host's settings (a mode and the stream's frame rate).
    if (kind_ == Kind::Avc && (riid == IID_IModuleConfig || riid == IID_IPersistStream))
      return GetInterface(static_cast<IModuleConfig*>(&params_), ppv);
    return CTransformFilter::NonDelegatingQueryInterface(riid, ppv);
  }
  // The codec is closed in the destructor's body, while engine_ still holds the functions, and
  // perhaps the library, that close it. The sub-picture pin is deleted before blender_, a member,
  // is destroyed. The other two pins are left to CTransformFilter.
  ~CFFDecoder() override {
    CloseCodec();
    delete subpicture_;
  }

  // The count must agree with GetPin: the MPEG-2 kind has input, sub-picture and output at 0, 1
  // and 2, the others input and output at 0 and 1.
  int GetPinCount() override { return kind_ == Kind::Mpeg2 ? 3 : 2; }
  // By pin name: "In", "SubPicture In", "Out".
  STDMETHODIMP FindPin(LPCWSTR Id, IPin** ppPin) override {
    // GetPin(0) makes sure the pins exist. The lookup then goes to CBaseFilter, which compares the
    // names of the pins GetPin returns, because CTransformFilter's own version knows nothing of a
    // third pin.
    GetPin(0);
    return CBaseFilter::FindPin(Id, ppPin);
  }
  // The pins are created together on the first call, whatever the index, and stay until the filter
  // is destroyed. An index past the last pin gives null.
  CBasePin* GetPin(int n) override {
    if (!m_pInput) {
      HRESULT hr = S_OK;
      m_pInput = new CTransformInputPin("Decoder input", this, &hr, u"In");
      m_pOutput = new CTransformOutputPin("Decoder output", this, &hr, u"Out");
      if (kind_ == Kind::Mpeg2) {
        blender_ = std::make_unique<CSubpictureBlender>();
        subpicture_ = new CSubpictureInputPin(this, &m_csFilter, &hr, blender_.get());
      }
    }
    if (n == 0) return m_pInput;
    if (n == 1 && kind_ == Kind::Mpeg2) return subpicture_;
    if (n == 1 || (n == 2 && kind_ == Kind::Mpeg2)) return m_pOutput;
    return nullptr;
  }

  // CodecForMediaType turns the media type into a codec id, and the switch then keeps each filter
  // to its own codecs. A type that libavcodec could decode is still refused if it belongs to
  // another kind.
  HRESULT CheckInputType(const CMediaType* mt) override {
    AVCodecID id;
    std::vector<uint8_t> extra;
    int w, h, rate, ch;
    if (!CodecForMediaType(*mt, &id, &extra, &w, &h, &rate, &ch)) return VFW_E_TYPE_NOT_ACCEPTED;
    switch (kind_) {
      case Kind::Avc:
        return id == AV_CODEC_ID_H264 ? S_OK : VFW_E_TYPE_NOT_ACCEPTED;
      case Kind::Mpeg2:
        return id == AV_CODEC_ID_MPEG2VIDEO || id == AV_CODEC_ID_MPEG1VIDEO ? S_OK : VFW_E_TYPE_NOT_ACCEPTED;
      case Kind::Aac:
        return id == AV_CODEC_ID_AAC ? S_OK : VFW_E_TYPE_NOT_ACCEPTED;
      case Kind::Ac3:
        return id == AV_CODEC_ID_AC3 ? S_OK : VFW_E_TYPE_NOT_ACCEPTED;
      case Kind::MpegAudio:
        return id == AV_CODEC_ID_MP2 || id == AV_CODEC_ID_MP3 ? S_OK : VFW_E_TYPE_NOT_ACCEPTED;
      case Kind::Dv:
        return id == AV_CODEC_ID_DVVIDEO ? S_OK : VFW_E_TYPE_NOT_ACCEPTED;
      case Kind::WindowsMedia:
        return id == AV_CODEC_ID_WMV1 || id == AV_CODEC_ID_WMV2 || id == AV_CODEC_ID_WMV3
                   ? S_OK
                   : VFW_E_TYPE_NOT_ACCEPTED;
      case Kind::Sorenson:
        return id == AV_CODEC_ID_FLV1 ? S_OK : VFW_E_TYPE_NOT_ACCEPTED;
      case Kind::WindowsMediaAudio:
        return id == AV_CODEC_ID_WMAV1 || id == AV_CODEC_ID_WMAV2 || id == AV_CODEC_ID_PCM_S16BE
                   ? S_OK
                   : VFW_E_TYPE_NOT_ACCEPTED;
    }
    return VFW_E_TYPE_NOT_ACCEPTED;
  }

  bool video() const {
    return kind_ == Kind::Avc || kind_ == Kind::Mpeg2 || kind_ == Kind::Dv || kind_ == Kind::WindowsMedia ||
           kind_ == Kind::Sorenson;
  }

  // Builds the output types from the current input type, so the order of preference is fixed here.
  // Video has eight types and audio one; past the last the answer is VFW_S_NO_MORE_ITEMS, which
  // CheckTransform relies on to end its loop.
  HRESULT GetMediaType(int i, CMediaType* mt) override {
    if (i < 0) return E_INVALIDARG;
    const CMediaType& in = m_pInput->CurrentMediaType();
    AVCodecID id;
    std::vector<uint8_t> extra;
    int w, h, rate, ch;
    if (!CodecForMediaType(in, &id, &extra, &w, &h, &rate, &ch)) return E_UNEXPECTED;
    if (video()) {
      // Each picture format first with VIDEOINFOHEADER2, then with VIDEOINFOHEADER.
      if (i >= 8) return VFW_S_NO_MORE_ITEMS;
      // Two indexes share each row: i = 5 gives row 2, YUY2, and being odd it gets a
      // VIDEOINFOHEADER.
      const VideoOut& f = kVideoOut[i / 2];
      REFERENCE_TIME avg = 0;
      // The picture's own size stands in as the aspect ratio, which means square pixels, unless
      // the input header gives both parts as non-zero.
      DWORD ax = static_cast<DWORD>(w), ay = static_cast<DWORD>(h);
      if (in.formattype == FORMAT_MPEG2Video) {
        // An MPEG-2 format block begins with a VIDEOINFOHEADER2, so the cast reaches the frame
        // time and aspect ratio without the sequence header behind it.
        auto* v = reinterpret_cast<const VIDEOINFOHEADER2*>(in.Format());
        avg = v->AvgTimePerFrame;
        if (v->dwPictAspectRatioX && v->dwPictAspectRatioY)
          ax = v->dwPictAspectRatioX, ay = v->dwPictAspectRatioY;
      } else if (in.formattype == FORMAT_MPEGVideo || in.formattype == FORMAT_VideoInfo) {
        // An MPEG-1 format block begins with a VIDEOINFOHEADER, which has no aspect ratio fields,
        // so the picture's size is kept for that.
        avg = reinterpret_cast<const VIDEOINFOHEADER*>(in.Format())->AvgTimePerFrame;
      } else if (in.formattype == FORMAT_VideoInfo2) {
        auto* v = reinterpret_cast<const VIDEOINFOHEADER2*>(in.Format());
        avg = v->AvgTimePerFrame;
        if (v->dwPictAspectRatioX && v->dwPictAspectRatioY)
          ax = v->dwPictAspectRatioX, ay = v->dwPictAspectRatioY;
      }
      BITMAPINFOHEADER bmi{};
      bmi.biSize = sizeof(bmi);
      bmi.biWidth = w;
      bmi.biHeight = f.fourcc == BI_RGB ? h : h;
      bmi.biPlanes = 1;
      bmi.biBitCount = f.bits;
      bmi.biCompression = f.fourcc;
      // The product is formed in 64 bits, as width times height times bits can pass 32 bits before
      // the division. For 1920 x 1080 in YV12 it is 1920 * 1080 * 12 / 8 = 3110400 bytes.
      // DecideBufferSize and DeliverPicture take their size from this value.
      bmi.biSizeImage = static_cast<DWORD>(static_cast<int64_t>(w) * h * f.bits / 8);
      mt->InitMediaType();
      mt->SetType(&MEDIATYPE_Video);
      mt->SetSubtype(f.subtype);
      mt->SetSampleSize(bmi.biSizeImage);
      mt->SetTemporalCompression(FALSE);
      if (i % 2 == 0) {
        VIDEOINFOHEADER2 v{};
        v.rcSource = v.rcTarget = RECT{0, 0, w, h};
        v.AvgTimePerFrame = avg;
        v.dwPictAspectRatioX = ax;
        v.dwPictAspectRatioY = ay;
        v.bmiHeader = bmi;
        mt->SetFormatType(&FORMAT_VideoInfo2);
        mt->SetFormat(reinterpret_cast<BYTE*>(&v), sizeof(v));
      } else {
        VIDEOINFOHEADER v{};
        v.rcSource = v.rcTarget = RECT{0, 0, w, h};
        v.AvgTimePerFrame = avg;
        v.bmiHeader = bmi;
        mt->SetFormatType(&FORMAT_VideoInfo);
        mt->SetFormat(reinterpret_cast<BYTE*>(&v), sizeof(v));
      }
      return S_OK;
    }
    if (i > 0) return VFW_S_NO_MORE_ITEMS;
    WAVEFORMATEXTENSIBLE x{};
    // More than two channels need the extensible form, which can carry a speaker mask; mono and
    // stereo use the plain PCM tag.
    x.Format.wFormatTag = ch > 2 ? WAVE_FORMAT_EXTENSIBLE : WAVE_FORMAT_PCM;
    x.Format.nChannels = static_cast<WORD>(ch);
    x.Format.nSamplesPerSec = static_cast<DWORD>(rate);
    x.Format.wBitsPerSample = 16;
    x.Format.nBlockAlign = static_cast<WORD>(ch * 2);
    x.Format.nAvgBytesPerSec = x.Format.nSamplesPerSec * x.Format.nBlockAlign;
    // cbSize counts the bytes after WAVEFORMATEX: the extensible structure has 40 and the plain
    // one 18, which leaves 22.
    x.Format.cbSize = ch > 2 ? 22 : 0;
    x.Samples.wValidBitsPerSample = 16;
    AVChannelLayout layout{};
    av_channel_layout_default(&layout, ch);
    // The mask is taken only from a layout in native order, where it is valid. A channel count
    // without such a default layout gets 0, which leaves the speakers unassigned.
    x.dwChannelMask = static_cast<DWORD>(layout.order == AV_CHANNEL_ORDER_NATIVE ? layout.u.mask : 0);
    av_channel_layout_uninit(&layout);
    x.SubFormat = MEDIASUBTYPE_PCM;
    mt->InitMediaType();
    mt->SetType(&MEDIATYPE_Audio);
    mt->SetSubtype(&MEDIASUBTYPE_PCM);
    mt->SetFormatType(&FORMAT_WaveFormatEx);
    mt->SetSampleSize(x.Format.nBlockAlign);
    mt->SetTemporalCompression(FALSE);
    // The plain header is the first member of the extensible one, so for mono and stereo the same
    // structure is copied up to the shorter length.
    mt->SetFormat(reinterpret_cast<BYTE*>(&x), ch > 2 ? sizeof(WAVEFORMATEXTENSIBLE) : sizeof(WAVEFORMATEX));
    return S_OK;
  }

  // Accepts an output type if it matches one that GetMediaType would offer for this input. The
  // match covers major type, subtype and format type; the contents of the format block are not
  // compared.
  HRESULT CheckTransform(const CMediaType* in, const CMediaType* out) override {
    if (CheckInputType(in) != S_OK) return VFW_E_TYPE_NOT_ACCEPTED;
    for (int i = 0;; ++i) {
      CMediaType offered;
      if (GetMediaTypeFor(in, i, &offered) != S_OK) return VFW_E_TYPE_NOT_ACCEPTED;
      if (offered.majortype == out->majortype && offered.subtype == out->subtype &&
          offered.formattype == out->formattype)
        return S_OK;
    }
  }

  HRESULT DecideBufferSize(IMemAllocator* a, ALLOCATOR_PROPERTIES* p) override {
    const CMediaType& out = m_pOutput->CurrentMediaType();
    ALLOCATOR_PROPERTIES req = *p, act{};
    // Three pictures or eight audio buffers are the least asked for; a larger request from
    // downstream is kept.
    req.cBuffers = std::max<LONG>(req.cBuffers, video() ? 3 : 8);
    // Video needs one whole picture. The audio size of 384000 bytes holds 96000 sample frames in
    // 16-bit stereo, or 32000 with six channels.
    LONG size = video() ? static_cast<LONG>(out.GetSampleSize()) : 192000 * 2;
    if (size <= 0) size = 1 << 20;
    req.cbBuffer = std::max(req.cbBuffer, size);
    if (req.cbAlign < 1) req.cbAlign = 1;
    HRESULT hr = a->SetProperties(&req, &act);
    if (FAILED(hr)) return hr;
    // An allocator may grant less than was asked without failing, so the granted size is checked
    // as well.
    return act.cbBuffer < size ? E_FAIL : S_OK;
  }

  // The engine lives from StartStreaming to StopStreaming, so each run starts with a fresh decoder
  // and the types then connected.
  HRESULT StartStreaming() override { return OpenCodec(); }
  HRESULT StopStreaming() override {
    CloseCodec();
    return S_OK;
  }

  // Hands one compressed sample to the engine and delivers whatever comes out, which may be
  // nothing or several frames. It replaces the base class's one-in, one-out path, so the output
  // buffers are fetched in the Deliver methods.
  HRESULT Receive(IMediaSample* pSample) override {
    if (!eng_) return E_UNEXPECTED;
    BYTE* p = nullptr;
    HRESULT got = pSample->GetPointer(&p);
    if (FAILED(got)) return got;
    LONG n = pSample->GetActualDataLength();
    if (n <= 0) return S_OK;
    REFERENCE_TIME start = 0, stop = 0;
    // The start time goes through the decoder in 100 ns units and comes back on the frame, so no
    // time base conversion is needed on output. A sample without a time is marked as such rather
    // than given time 0.
    int64_t pts = SUCCEEDED(pSample->GetTime(&start, &stop)) ? start : AV_NOPTS_VALUE;
    int key = pSample->IsSyncPoint() == S_OK ? 1 : 0;
    HRESULT hr = S_OK;
    for (;;) {
      int r = engine_->send(eng_, p, n, pts, key);
      // A 1 means that the engine did not take the data because finished frames are waiting. They
      // are drained and the same sample is sent again; a failure or S_FALSE from downstream gives
      // the sample up.
      if (r == 1) {
        hr = DrainFrames();
        if (FAILED(hr) || hr == S_FALSE) break;
        continue;
      }
      // Damaged data is skipped as the decoder sees fit; only the delivery can fail the stream.
      hr = DrainFrames();
      break;
    }
    return hr;
  }

  // The empty packet makes the decoder release the frames it holds back for reordering. They are
  // delivered before the end of stream is passed on, and the flush afterwards lets the decoder
  // accept data again.
  HRESULT EndOfStream() override {
    if (eng_) {
      engine_->send(eng_, nullptr, 0, AV_NOPTS_VALUE, 0);
      DrainFrames();
      engine_->flush(eng_);
    }
    return CTransformFilter::EndOfStream();
  }

  HRESULT EndFlush() override {
    {
      // The receive lock keeps the codec from being reset while Receive is using it. The inner
      // block releases it before the base class passes the flush on.
      CAutoLock l(&m_csReceive);
      if (eng_) engine_->flush(eng_);
      // Times predicted from data before the flush must not be given to untimed frames after it.
      next_audio_ = AV_NOPTS_VALUE;
      next_picture_ = AV_NOPTS_VALUE;
    }
    return CTransformFilter::EndFlush();
  }

 private:
  // GetMediaType reads the pin's current type, so the candidate is put there for the call and the
  // real type is restored afterwards, whatever the result.
  HRESULT GetMediaTypeFor(const CMediaType* in, int i, CMediaType* mt) {
    CMediaType saved = m_pInput->CurrentMediaType();
    m_pInput->CurrentMediaType() = *in;
    HRESULT hr = GetMediaType(i, mt);
    m_pInput->CurrentMediaType() = saved;
    return hr;
  }

  HRESULT OpenCodec() {
    // Closing first releases what an earlier run or a half-finished opening left behind.
    CloseCodec();
    AVCodecID id;
    std::vector<uint8_t> extra;
    int w, h, rate, ch;
    if (!CodecForMediaType(m_pInput->CurrentMediaType(), &id, &extra, &w, &h, &rate, &ch))
      return E_UNEXPECTED;
    int block_align = 0, bit_rate = 0;
    const CMediaType& in = m_pInput->CurrentMediaType();
    // The block size and bit rate are not part of what CodecForMediaType returns, yet Windows
    // Media Audio cannot be decoded without its block size. They are read from the wave header,
    // once its length is known to suffice.
    if (!video() && in.formattype == FORMAT_WaveFormatEx && in.FormatLength() >= sizeof(WAVEFORMATEX)) {
      WAVEFORMATEX wfx;
      std::memcpy(&wfx, in.Format(), sizeof(wfx));
      block_align = wfx.nBlockAlign;
      // Bytes per second become bits: 16000 gives 128000. The value is capped before the
      // multiplication so that the result fits an int, at most 2147483640.
      bit_rate = static_cast<int>(std::min<DWORD>(wfx.nAvgBytesPerSec, INT32_MAX / 8) * 8);
    }
    eng_ = engine_->open(id, extra.empty() ? nullptr : extra.data(), static_cast<int>(extra.size()), w, h,
                         rate, ch, block_align, bit_rate);
    if (!eng_) return VFW_E_NO_DECOMPRESSOR;
    frame_ = av_frame_alloc();
    if (!frame_) return E_OUTOFMEMORY;
    out_w_ = w;
    out_h_ = h;
    next_picture_ = AV_NOPTS_VALUE;
    frame_duration_ = 0;
    // The duration is read from the connected output type, into which GetMediaType copied the
    // input's frame time. It stays 0 if neither header form fits.
    if (video()) {
      CMediaType out = m_pOutput->CurrentMediaType();
      if (out.formattype == FORMAT_VideoInfo2 && out.FormatLength() >= sizeof(VIDEOINFOHEADER2))
        frame_duration_ = reinterpret_cast<const VIDEOINFOHEADER2*>(out.Format())->AvgTimePerFrame;
      else if (out.formattype == FORMAT_VideoInfo && out.FormatLength() >= sizeof(VIDEOINFOHEADER))
        frame_duration_ = reinterpret_cast<const VIDEOINFOHEADER*>(out.Format())->AvgTimePerFrame;
    }
    channels_ = ch;
    rate_ = rate;
    next_audio_ = AV_NOPTS_VALUE;
    return S_OK;
  }

  // Can be called repeatedly and after a partial opening, as each pointer is tested and is null
  // afterwards. sws_freeContext does not clear its argument, unlike the frame and resampler calls,
  // so sws_ is reset by hand.
  void CloseCodec() {
    if (eng_) engine_->close(eng_);
    eng_ = nullptr;
    if (frame_) av_frame_free(&frame_);
    if (sws_) sws_freeContext(sws_);
    sws_ = nullptr;
    if (swr_) swr_free(&swr_);
    av_channel_layout_uninit(&swr_in_layout_);
    // No frame has format -1, so the next run cannot match the old converter's settings.
    swr_in_format_ = -1;
    swr_in_rate_ = 0;
  }

  // Delivers frames until the engine has none ready, which it reports with 1. S_FALSE and failures
  // from downstream are passed up so that Receive stops too.
  HRESULT DrainFrames() {
    for (;;) {
      int r = engine_->receive(eng_, frame_);
      if (r == 1) return S_OK;
      if (r < 0) return S_OK;  // a broken picture is dropped
      HRESULT hr = video() ? DeliverPicture(frame_) : DeliverAudio(frame_);
      // One AVFrame serves for all output, so its buffers are released after each delivery,
      // including a failed one.
      av_frame_unref(frame_);
      if (FAILED(hr)) return hr;
      if (hr == S_FALSE) return S_FALSE;  // downstream refuses: stop delivering
    }
  }

  HRESULT NewSegment(REFERENCE_TIME start, REFERENCE_TIME stop, double rate) override {
    segment_start_ = start;
    return CTransformFilter::NewSegment(start, stop, rate);
  }

  HRESULT DeliverPicture(AVFrame* f) {
    // Subpictures are matched by time, so a picture without a timestamp is delivered without them.
    if (subpicture_ && subpicture_->IsConnected() && f->best_effort_timestamp != AV_NOPTS_VALUE)
      blender_->Blend(f, f->best_effort_timestamp);
    ComPtr<IMediaSample> out;
    HRESULT hr = m_pOutput->GetDeliveryBuffer(out.put(), nullptr, nullptr, 0);
    if (FAILED(hr)) return hr;
    const CMediaType& mt = m_pOutput->CurrentMediaType();
    BYTE* dst = nullptr;
    hr = out->GetPointer(&dst);
    // A picture larger than the buffer is refused rather than written past it.
    if (SUCCEEDED(hr) && (!dst || LONG(mt.GetSampleSize()) > out->GetSize())) hr = VFW_E_BUFFER_OVERFLOW;
    if (FAILED(hr)) return hr;
    const GUID& sub = mt.subtype;
    int w = out_w_, h = out_h_;
    int cw = (w + 1) / 2, ch = (h + 1) / 2;
    // If the decoder already gives planar 4:2:0 at the connected size, the planes are copied
    // without conversion. Any other format or size, such as after a resolution change in the
    // stream, goes through the scaler.
    if ((sub == MEDIASUBTYPE_YV12 || sub == MEDIASUBTYPE_IYUV) && f->format == AV_PIX_FMT_YUV420P &&
        f->width == w && f->height == h) {
      BYTE* y = dst;
      // The planes lie one behind the other without padding. At 640 x 480 the luma takes 307200
      // bytes, the second plane starts there and the third at 384000, for 460800 in all.
      BYTE* second = dst + static_cast<size_t>(w) * h;
      BYTE* third = second + static_cast<size_t>(cw) * ch;
      // YV12 stores V before U and IYUV the reverse; swapping them would exchange blue and red.
      BYTE* u = sub == MEDIASUBTYPE_IYUV ? second : third;
      BYTE* v = sub == MEDIASUBTYPE_IYUV ? third : second;
      // The copy goes row by row because the decoder's rows are usually padded, while those of the
      // output are not.
      av_image_copy_plane(y, w, f->data[0], f->linesize[0], w, h);
      av_image_copy_plane(u, cw, f->data[1], f->linesize[1], cw, ch);
      av_image_copy_plane(v, cw, f->data[2], f->linesize[2], cw, ch);
    } else {
      AVPixelFormat target = AV_PIX_FMT_YUV420P;
      uint8_t* planes[4] = {dst, nullptr, nullptr, nullptr};
      int strides[4] = {w, 0, 0, 0};
      if (sub == MEDIASUBTYPE_YV12 || sub == MEDIASUBTYPE_IYUV) {
        BYTE* second = dst + static_cast<size_t>(w) * h;
        BYTE* third = second + static_cast<size_t>(cw) * ch;
        planes[1] = sub == MEDIASUBTYPE_IYUV ? second : third;
        planes[2] = sub == MEDIASUBTYPE_IYUV ? third : second;
        strides[1] = strides[2] = cw;
      } else if (sub == MEDIASUBTYPE_YUY2) {
        target = AV_PIX_FMT_YUYV422;
        strides[0] = w * 2;
      } else {
        target = AV_PIX_FMT_BGRA;
        strides[0] = w * 4;
        // A positive height is a bottom-up bitmap.
        planes[0] = dst + static_cast<size_t>(h - 1) * w * 4;
        strides[0] = -w * 4;
      }
      // The scaler is kept between pictures and rebuilt only when a size or format differs from
      // the last call.
      sws_ = sws_getCachedContext(sws_, f->width, f->height, static_cast<AVPixelFormat>(f->format), w, h,
                                  target, SWS_BILINEAR, nullptr, nullptr, nullptr);
      if (!sws_) return E_FAIL;
      sws_scale(sws_, f->data, f->linesize, 0, f->height, planes, strides);
    }
    hr = out->SetActualDataLength(static_cast<LONG>(mt.GetSampleSize()));
    // A picture without a time of its own follows the one before it by a picture's duration.
    REFERENCE_TIME start = f->best_effort_timestamp;
    // The decoder's own duration comes first, then the one from the media type. At 25 pictures a
    // second that is 400000, so a picture at 800000 ends at 1200000, and an untimed one after it
    // starts there.
    const REFERENCE_TIME duration = f->pkt_duration > 0 ? f->pkt_duration : frame_duration_;
    if (start == AV_NOPTS_VALUE) start = next_picture_;
    if (start != AV_NOPTS_VALUE) {
      // With no known duration the stop is set one unit after the start, so that the sample never
      // has an empty time span.
      REFERENCE_TIME stop = start + (duration > 0 ? duration : 1);
      if (SUCCEEDED(hr)) hr = out->SetTime(&start, &stop);
      next_picture_ = stop;
    } else if (SUCCEEDED(hr)) {
      // Output samples are reused, so an old time has to be cleared explicitly when there is none
      // to set.
      hr = out->SetTime(nullptr, nullptr);
    }
    // Uncompressed pictures do not depend on each other, so each one is a sync point whatever its
    // coded type.
    if (SUCCEEDED(hr)) hr = out->SetSyncPoint(TRUE);
    // After a seek the pictures from the key frame up to the new start are only its preroll.
    if (SUCCEEDED(hr))
      hr = out->SetPreroll(segment_start_ > 0 && start != AV_NOPTS_VALUE && start < segment_start_);
    if (SUCCEEDED(hr)) hr = out->SetDiscontinuity(FALSE);
    if (SUCCEEDED(hr)) hr = m_pOutput->Deliver(out.get());
    return hr;
  }

  HRESULT DeliverAudio(AVFrame* f) {
    // The connection's rate and channels hold; a stream that decodes otherwise (HE-AAC at twice the
    // signalled rate, a change in the middle) is converted to them.
    if (!swr_ || f->format != swr_in_format_ || f->sample_rate != swr_in_rate_ ||
        av_channel_layout_compare(&f->ch_layout, &swr_in_layout_) != 0) {
      if (swr_) swr_free(&swr_);
      AVChannelLayout out_layout{};
      // With an equal channel count the frame's own layout is kept, so no channels are mixed.
      // Otherwise the default layout for the connected count is used and the converter mixes up or
      // down to it.
      if (f->ch_layout.nb_channels == channels_)
        av_channel_layout_copy(&out_layout, &f->ch_layout);
      else
        av_channel_layout_default(&out_layout, channels_);
      int r = swr_alloc_set_opts2(&swr_, &out_layout, AV_SAMPLE_FMT_S16, rate_, &f->ch_layout,
                                  static_cast<AVSampleFormat>(f->format), f->sample_rate, 0, nullptr);
      av_channel_layout_uninit(&out_layout);
      if (r < 0 || swr_init(swr_) < 0) {
        if (swr_) swr_free(&swr_);
        return E_FAIL;
      }
      swr_in_format_ = f->format;
      swr_in_rate_ = f->sample_rate;
      av_channel_layout_uninit(&swr_in_layout_);
      av_channel_layout_copy(&swr_in_layout_, &f->ch_layout);
    }
    ComPtr<IMediaSample> out;
    HRESULT hr = m_pOutput->GetDeliveryBuffer(out.put(), nullptr, nullptr, 0);
    if (FAILED(hr)) return hr;
    BYTE* dst = nullptr;
    hr = out->GetPointer(&dst);
    if (FAILED(hr) || !dst) return FAILED(hr) ? hr : E_POINTER;
    // The converter counts sample frames, not bytes: one sample for each channel, two bytes
    // apiece. What does not fit stays inside the converter for the next call.
    int capacity = out->GetSize() / (channels_ * 2);
    uint8_t* planes[1] = {dst};
    int got =
        swr_convert(swr_, planes, capacity, const_cast<const uint8_t**>(f->extended_data), f->nb_samples);
    if (got <= 0) {
      return got < 0 ? E_FAIL : S_OK;  // nothing yet: the converter holds the samples
    }
    hr = out->SetActualDataLength(got * channels_ * 2);
    int64_t ts = f->best_effort_timestamp;
    // The decoder's timestamp wins; without one the buffer follows the end of the last, and the
    // very first starts at 0.
    REFERENCE_TIME start = ts != AV_NOPTS_VALUE ? ts : (next_audio_ != AV_NOPTS_VALUE ? next_audio_ : 0);
    // The length comes from the samples actually produced, at the output rate: 1024 at 48000 Hz
    // last 213333 units of 100 ns.
    REFERENCE_TIME stop = start + av_rescale(got, 10000000, rate_);
    next_audio_ = stop;
    if (SUCCEEDED(hr)) hr = out->SetTime(&start, &stop);
    if (SUCCEEDED(hr)) hr = out->SetSyncPoint(TRUE);
    if (SUCCEEDED(hr)) hr = m_pOutput->Deliver(out.get());
    return hr;
  }

  // Only the AVC decoder has settings; the other kinds get an empty store, and
  // NonDelegatingQueryInterface does not expose it.
  static std::vector<ParamDef> DecoderParams(Kind kind) {
    if (kind != Kind::Avc) return {};
    return {{PARAM_AvcDecoderMode, VT_UI4, 0}, {PARAM_AvcDecoderFrameRate, VT_R8, 0}};
  }
  Kind kind_;
  CParamStore params_;
  CSubpictureInputPin* subpicture_ = nullptr;
  std::unique_ptr<CSubpictureBlender> blender_;  // the MPEG-2 decoder's
  REFERENCE_TIME segment_start_ = 0;
  // Shared ownership keeps a loaded engine library in memory for as long as this decoder can call
  // into it.
  std::shared_ptr<const EngineApi> engine_;
  FFEngine* eng_ = nullptr;
  AVFrame* frame_ = nullptr;
  SwsContext* sws_ = nullptr;
  SwrContext* swr_ = nullptr;
  int swr_in_format_ = -1, swr_in_rate_ = 0;
  AVChannelLayout swr_in_layout_{};
  int out_w_ = 0, out_h_ = 0, channels_ = 0, rate_ = 0;
  int64_t next_audio_ = AV_NOPTS_VALUE;
  REFERENCE_TIME next_picture_ = AV_NOPTS_VALUE;  // the end of the last picture delivered
  REFERENCE_TIME frame_duration_ = 0;             // from the input type
};

std::shared_ptr<const EngineApi> BuiltIn() {
  // The built-in table is not owned, so the deleter does nothing. This lets it share a pointer
  // type with engines that must be unloaded.
  return std::shared_ptr<const EngineApi>(BuiltInEngine(), [](auto*) {});
}

// An engine library's functions; the library stays loaded while a decoder uses it.
struct LoadedEngine : EngineApi {
  // Set right after loading, because the deleter in LoadEngine passes it to FreeLibrary.
  HMODULE module = nullptr;
};

// Returns null if the library cannot be loaded or lacks one of the five functions. In the second
// case the shared pointer goes out of scope and its deleter unloads the library again.
std::shared_ptr<const EngineApi> LoadEngine(const std::u16string& path) {
  HMODULE m = LoadLibraryW(path.c_str());
  if (!m) return nullptr;
  auto e = std::shared_ptr<LoadedEngine>(new LoadedEngine, [](LoadedEngine* p) {
    FreeLibrary(p->module);
    delete p;
  });
  e->module = m;
  e->open = reinterpret_cast<decltype(e->open)>(GetProcAddress(m, kEngineOpen));
  e->send = reinterpret_cast<decltype(e->send)>(GetProcAddress(m, kEngineSend));
  e->receive = reinterpret_cast<decltype(e->receive)>(GetProcAddress(m, kEngineReceive));
  e->flush = reinterpret_cast<decltype(e->flush)>(GetProcAddress(m, kEngineFlush));
  e->close = reinterpret_cast<decltype(e->close)>(GetProcAddress(m, kEngineClose));
  if (!e->open || !e->send || !e->receive || !e->flush || !e->close) return nullptr;
  return e;
}

// The engine is loaded before the filter is constructed, so a missing library is reported at
// creation and not when streaming starts.
CUnknown* CreateOverEngineLibrary(const std::u16string& path, LPUNKNOWN pUnk, HRESULT* phr, REFCLSID clsid,
                                  Kind kind, const char* name) {
  std::shared_ptr<const EngineApi> engine = LoadEngine(path);
  if (!engine) {
    // Without its engine the decoder cannot be created.
    if (phr) *phr = VFW_E_NO_DECOMPRESSOR;
    return nullptr;
  }
  return new CFFDecoder(pUnk, phr, clsid, kind, name, std::move(engine));
}

}  // namespace

// Has the same class id and kind as CreatePlayerAvcDecoder; only the engine comes from the given
// library instead of the built-in one.
CUnknown* CreatePlayerAvcDecoderOver(const std::u16string& engine_path, LPUNKNOWN pUnk, HRESULT* phr) {
  return CreateOverEngineLibrary(engine_path, pUnk, phr, CLSID_OutsidePlayerAvcDecoder, Kind::Avc,
                                 "AVC decoder");
}
CUnknown* CreatePlayerAacDecoderOver(const std::u16string& engine_path, LPUNKNOWN pUnk, HRESULT* phr) {
  return CreateOverEngineLibrary(engine_path, pUnk, phr, CLSID_OutsideAacDecoder, Kind::Aac, "AAC decoder");
}

CUnknown* CreateAvcDecoder(LPUNKNOWN pUnk, HRESULT* phr) {
  return new CFFDecoder(pUnk, phr, CLSID_OutsideAvcDecoder, Kind::Avc, "AVC decoder", BuiltIn());
}
CUnknown* CreatePlayerAvcDecoder(LPUNKNOWN pUnk, HRESULT* phr) {
  return new CFFDecoder(pUnk, phr, CLSID_OutsidePlayerAvcDecoder, Kind::Avc, "AVC decoder", BuiltIn());
}
CUnknown* CreateMpeg2Decoder(LPUNKNOWN pUnk, HRESULT* phr) {
  return new CFFDecoder(pUnk, phr, CLSID_OutsideMpeg2Decoder, Kind::Mpeg2, "MPEG-2 video decoder", BuiltIn());
}
// Shares the Mpeg2 kind with CreateMpeg2Decoder, so both take MPEG-1 and MPEG-2 video and have the
// sub-picture pin; they differ in class id and name.
CUnknown* CreateMpeg12Decoder(LPUNKNOWN pUnk, HRESULT* phr) {
  return new CFFDecoder(pUnk, phr, CLSID_OutsideMpeg12Decoder, Kind::Mpeg2, "MPEG-1/2 video decoder",
                        BuiltIn());
}
CUnknown* CreateAacDecoder(LPUNKNOWN pUnk, HRESULT* phr) {
  return new CFFDecoder(pUnk, phr, CLSID_OutsideAacDecoder, Kind::Aac, "AAC decoder", BuiltIn());
}
CUnknown* CreateAc3Decoder(LPUNKNOWN pUnk, HRESULT* phr) {
  return new CFFDecoder(pUnk, phr, CLSID_OutsideAc3Decoder, Kind::Ac3, "Dolby Digital decoder", BuiltIn());
}
CUnknown* CreateMpegAudioDecoder(LPUNKNOWN pUnk, HRESULT* phr) {
  return new CFFDecoder(pUnk, phr, CLSID_OutsideMpegAudioDecoder, Kind::MpegAudio, "MPEG audio decoder",
                        BuiltIn());
}
CUnknown* CreateDvDecoder(LPUNKNOWN pUnk, HRESULT* phr) {
  return new CFFDecoder(pUnk, phr, CLSID_OutsideDvDecoder, Kind::Dv, "DV video decoder", BuiltIn());
}
CUnknown* CreateWindowsMediaDecoder(LPUNKNOWN pUnk, HRESULT* phr) {
  return new CFFDecoder(pUnk, phr, CLSID_OutsideWindowsMediaDecoder, Kind::WindowsMedia,
                        "Windows Media video decoder", BuiltIn());
}
CUnknown* CreateSorensonDecoder(LPUNKNOWN pUnk, HRESULT* phr) {
  return new CFFDecoder(pUnk, phr, CLSID_OutsideSorensonDecoder, Kind::Sorenson, "Sorenson video decoder",
                        BuiltIn());
}
// This kind also accepts the big-endian 16-bit PCM, as CheckInputType shows, not just the two
// Windows Media Audio codecs.
CUnknown* CreateWindowsMediaAudioDecoder(LPUNKNOWN pUnk, HRESULT* phr) {
  return new CFFDecoder(pUnk, phr, CLSID_OutsideWindowsMediaAudioDecoder, Kind::WindowsMediaAudio,
                        "Windows Media audio decoder", BuiltIn());
}

}  // namespace ffstandin
