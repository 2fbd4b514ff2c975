// The Windows Media ASF writer over libavformat's "asf" muxer: encoder, multiplexer and file writer
// at once. Inputs "Video Input 01" (planar 4:2:0) and "Audio Input 01" (16-bit PCM); the profile
// given through IConfigAsfWriter sets the picture size the video is scaled to (bicubic), the
// quality of the WMV 8 (wmv2) video, the key-frame spacing, and the rate, channels and bit rate of
// the WMA 2 (wmav2) audio. The file is the one given through IFileSinkFilter; it is complete when
// every connected input has ended. The module also holds the format runtime's profile manager.
#include <dshow/comptr.h>
#include <format_standins/ids.h>
#include <win32/strings.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>

#include "common.h"
#include "wm_profile.h"

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/audio_fifo.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
#include <libavutil/imgutils.h>
#include <libswscale/swscale.h>
}

namespace {

using namespace format_standins;

// Returned when a profile fails the checks in ConfigureFilterUsingProfile, and by Open when no
// profile has been set.
constexpr HRESULT kInvalidProfile = static_cast<HRESULT>(0xC00D0BC4);
// Time base of the video encoder and the one requested for both streams: a picture that starts at
// 400000 units of 100 ns gets the timestamp 40.
constexpr AVRational kMilliseconds{1, 1000};

class CAsfWriter;

// A thin input that knows its kind only by video_ and passes type checks, samples and the end of
// the stream to the writer, where all encoding takes place.
class CAsfInputPin : public CBaseInputPin {
 public:
  CAsfInputPin(CAsfWriter* f, CCritSec* lock, HRESULT* phr, LPCWSTR name, bool video);
  HRESULT CheckMediaType(const CMediaType* mt) override;
  STDMETHODIMP Receive(IMediaSample* sample) override;
  STDMETHODIMP EndOfStream() override;
  // Receive encodes and writes to the file on the caller's thread, so it can take long.
  STDMETHODIMP ReceiveCanBlock() override { return S_OK; }
  const CMediaType& Type() const { return m_mt; }

 private:
  // Not counted: both pins are members of the writer and cannot outlive it.
  CAsfWriter* owner_;
  bool video_;
};

// One input's encoder with its converter and stream.
struct Encoder {
  // Non-null only while the input is connected and the file is open. ReceiveOn and EndOfStreamOn
  // use it to tell whether an input takes part.
  AVCodecContext* ctx = nullptr;
  // Owned by the AVFormatContext, so Free only forgets the pointer.
  AVStream* stream = nullptr;
  // What the encoder is given: for video the full frame with its black bars, for audio one block
  // of frame_size samples.
  AVFrame* frame = nullptr;
  AVPacket* packet = nullptr;
  SwsContext* sws = nullptr;
  SwrContext* swr = nullptr;
  // Collects converted sound, because the encoder takes blocks of a fixed size and the samples
  // arrive in sizes of their own.
  AVAudioFifo* fifo = nullptr;
  AVFrame* source = nullptr;  // video: the input picture before scaling
  AVFrame* scaled = nullptr;  // video: the picture at its size within the frame
  int left = 0, top = 0;      // where it goes in the frame
  Planar420 picture;
  Pcm pcm;
  // Timestamp of the next sound frame, counted in samples at the output rate.
  int64_t samples_out = 0;
  int64_t last_pts = AV_NOPTS_VALUE;
  bool have_base = false;
  REFERENCE_TIME base = 0;
  bool ended = false;
  // Works on a half-opened encoder too. The FFmpeg calls that take the address of a pointer also
  // reset it; sws_freeContext and av_audio_fifo_free do not, so those two are cleared by hand.
  void Free() {
    if (ctx) avcodec_free_context(&ctx);
    av_frame_free(&frame);
    av_frame_free(&source);
    av_frame_free(&scaled);
    av_packet_free(&packet);
    if (sws) sws_freeContext(sws);
    sws = nullptr;
    swr_free(&swr);
    if (fifo) av_audio_fifo_free(fifo);
    fifo = nullptr;
    stream = nullptr;
  }
};

// The profile and file name are set while the filter is stopped. Pause opens the encoders and the
// file, the pins deliver through ReceiveOn and EndOfStreamOn, the last input to end writes the
// trailer, and Stop closes everything. lock_ covers state and settings, stream_lock_ the encoding;
// where both are needed, lock_ is taken first.
class CAsfWriter : public CBaseFilter,
                   public IFileSinkFilter,
                   public IConfigAsfWriter,
                   public IAMFilterMiscFlags {
 public:
  CAsfWriter(LPUNKNOWN pUnk, HRESULT* phr)
      : CBaseFilter("WM ASF Writer", pUnk, &lock_, CLSID_WMAsfWriter, phr),
        video_pin_(this, &lock_, phr, u"Video Input 01", true),
        audio_pin_(this, &lock_, phr, u"Audio Input 01", false) {}
  ~CAsfWriter() override { Close(); }
  static CUnknown* CreateInstance(LPUNKNOWN pUnk, HRESULT* phr) { return new CAsfWriter(pUnk, phr); }
  DECLARE_IUNKNOWN
  STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    if (riid == IID_IFileSinkFilter) return GetInterface(static_cast<IFileSinkFilter*>(this), ppv);
    if (riid == IID_IConfigAsfWriter) return GetInterface(static_cast<IConfigAsfWriter*>(this), ppv);
    if (riid == IID_IAMFilterMiscFlags) return GetInterface(static_cast<IAMFilterMiscFlags*>(this), ppv);
    return CBaseFilter::NonDelegatingQueryInterface(riid, ppv);
  }
  STDMETHODIMP_(ULONG) GetMiscFlags() override { return AM_FILTER_MISC_FLAGS_IS_RENDERER; }
  int GetPinCount() override { return 2; }
  CBasePin* GetPin(int n) override {
    return n == 0 ? static_cast<CBasePin*>(&video_pin_) : n == 1 ? &audio_pin_ : nullptr;
  }

  // IFileSinkFilter
  STDMETHODIMP SetFileName(LPCOLESTR name, const AM_MEDIA_TYPE*) override {
    if (!name) return E_POINTER;
    CAutoLock l(&lock_);
    // Open reads the name when leaving the stopped state, so a change during a run is refused.
    if (m_State != State_Stopped) return VFW_E_NOT_STOPPED;
    name_ = name;
    return S_OK;
  }
  STDMETHODIMP GetCurFile(LPOLESTR* name, AM_MEDIA_TYPE* mt) override {
    if (!name) return E_POINTER;
    if (mt) std::memset(mt, 0, sizeof(*mt));
    CAutoLock l(&lock_);
    if (name_.empty()) {
      *name = nullptr;
      return E_FAIL;
    }
    return AMGetWideString(name_.c_str(), name);
  }

  // IConfigAsfWriter
  STDMETHODIMP ConfigureFilterUsingProfile(IWMProfile* profile) override {
    if (!profile) return E_POINTER;
    ComPtr<IWmProfileData> data;
    // The settings are read through IWmProfileData, so a profile object without that interface is
    // refused.
    if (FAILED(profile->QueryInterface(IID_IWmProfileData, data.put_void())) || !data) return E_INVALIDARG;
    const WmProfileData& d = data->Data();
    // One audio and one video stream; a picture needs a size.
    int audio = 0, video = 0;
    // The whole profile is checked before anything is stored, so a refused one leaves the earlier
    // setting in place. Sizes must be even because the chroma planes of 4:2:0 have half the width
    // and height.
    for (const WmStream& s : d.streams) {
      if (s.video &&
          (s.width <= 0 || s.height <= 0 || s.width % 2 || s.height % 2 || s.width > 4096 || s.height > 4096))
        return kInvalidProfile;
      if (!s.video && (s.channels < 1 || s.channels > 2 || s.sample_rate <= 0)) return kInvalidProfile;
      (s.video ? video : audio)++;
    }
    if (video > 1 || audio > 1) return kInvalidProfile;
    CAutoLock l(&lock_);
    if (m_State != State_Stopped) return VFW_E_NOT_STOPPED;
    profile_ = profile;
    // The encoders are set up from this copy; profile_ is kept to be handed back by
    // GetCurrentProfile.
    data_ = d;
    return S_OK;
  }
  STDMETHODIMP GetCurrentProfile(IWMProfile** profile) override {
    if (!profile) return E_POINTER;
    CAutoLock l(&lock_);
    const HRESULT hr = profile_.copy_to(profile);  // empty when no profile is set
    return profile_ ? hr : E_FAIL;
  }

  // Only the step out of the stopped state opens the file; pausing a running graph keeps it. Open
  // comes before the base class call so that the encoders exist before the filter accepts samples.
  // After a failure, Close frees whatever was already opened.
  STDMETHODIMP Pause() override {
    CAutoLock l(&lock_);
    if (m_State == State_Stopped) {
      CAutoLock s(&stream_lock_);
      HRESULT hr = Open();
      if (FAILED(hr)) {
        Close();
        return hr;
      }
    }
    return CBaseFilter::Pause();
  }
  STDMETHODIMP Run(REFERENCE_TIME start) override {
    CAutoLock l(&lock_);
    HRESULT hr = CBaseFilter::Run(start);
    CAutoLock s(&stream_lock_);
    // The inputs may have ended while the filter was paused. EndOfStreamOn then holds the
    // completion back, and it is sent here.
    if (finished_ && !notified_) Complete();
    return hr;
  }
  // The base class first leaves the streaming state. Taking stream_lock_ then waits for a sample
  // still being encoded, so Close does not free an encoder in use. If an input has not ended by
  // then, the file is closed without a trailer.
  STDMETHODIMP Stop() override {
    CAutoLock l(&lock_);
    HRESULT hr = CBaseFilter::Stop();
    CAutoLock s(&stream_lock_);
    Close();
    return hr;
  }

  bool Accepts(bool video, const CMediaType& mt) {
    if (video) {
      Planar420 f;
      return PlanarOf(mt, &f);
    }
    Pcm p;
    // Up to 8 channels are accepted although a profile has at most 2; the converter set up in
    // OpenAudio mixes them down.
    return PcmOf(mt, &p) && p.bits == 16 && p.channels <= 8;
  }

  HRESULT ReceiveOn(bool video, IMediaSample* sample) {
    CAutoLock s(&stream_lock_);
    // After the first error each further sample gets the same error back, which tells the source
    // to stop.
    if (FAILED(failure_)) return failure_;
    Encoder& e = video ? video_ : audio_;
    if (!e.ctx || e.ended) return S_FALSE;
    HRESULT hr = video ? EncodePicture(e, sample) : EncodeSound(e, sample);
    return FAILED(hr) ? Fail(hr) : S_OK;
  }

  HRESULT EndOfStreamOn(bool video) {
    CAutoLock s(&stream_lock_);
    if (FAILED(failure_)) return failure_;
    Encoder& e = video ? video_ : audio_;
    if (e.ctx && !e.ended) {
      // Set before flushing, so that later samples are turned away with S_FALSE and a repeated end
      // of stream does not flush again.
      e.ended = true;
      HRESULT hr = video ? S_OK : FlushSound(e, true);
      // Sending a null frame makes the encoder give out what it still holds. For sound this must
      // follow FlushSound, because no frame can be sent after it.
      if (SUCCEEDED(hr)) hr = avcodec_send_frame(e.ctx, nullptr) < 0 ? E_FAIL : Drain(e);
      if (FAILED(hr)) return Fail(hr);
    }
    // The trailer waits for every input that has an encoder; an unconnected input has none and
    // holds nothing up. finished_ keeps the trailer from being written twice.
    if ((video_.ctx && !video_.ended) || (audio_.ctx && !audio_.ended) || finished_) return S_OK;
    finished_ = true;
    if (av_write_trailer(ctx_) < 0) return Fail(E_FAIL);
    // Closing writes out buffered data, so an error can still show up here; it is reported as
    // ERROR_DISK_FULL.
    if (avio_closep(&ctx_->pb) < 0) return Fail(HRESULT_FROM_WIN32(112u));
    // While the filter is paused the event is left to Run.
    if (m_State == State_Running) Complete();
    return S_OK;
  }

 private:
  void Complete() {
    notified_ = true;
    NotifyEvent(EC_COMPLETE, S_OK, 0);
  }
  // Keeps the first error and sends EC_ERRORABORT once; later errors are returned but not
  // announced.
  HRESULT Fail(HRESULT hr) {
    if (SUCCEEDED(failure_)) {
      failure_ = hr;
      NotifyEvent(EC_ERRORABORT, hr, 0);
    }
    return hr;
  }

  // The result points into data_, which can be replaced only while the filter is stopped. Null
  // means that the profile has no stream of that kind.
  const WmStream* StreamOf(bool video) const {
    for (const WmStream& s : data_.streams)
      if (s.video == video) return &s;
    return nullptr;
  }

  // Expects both locks to be held, as in Pause. The file is created only after the encoders have
  // opened, so bad settings do not touch an existing file. The header comes last because it
  // describes the streams added before it.
  HRESULT Open() {
    Close();
    QuietLibav();
    failure_ = S_OK;
    finished_ = notified_ = false;
    if (!profile_) return kInvalidProfile;
    if (name_.empty()) return E_FAIL;
    if (avformat_alloc_output_context2(&ctx_, nullptr, "asf", nullptr) < 0 || !ctx_) return E_FAIL;
    HRESULT hr = S_OK;
    if (video_pin_.IsConnected()) {
      const WmStream* s = StreamOf(true);
      // A connected input needs its stream in the profile; otherwise the whole start fails and the
      // input is not silently left out.
      if (!s) return VFW_E_NOT_CONNECTED;
      hr = OpenVideo(*s);
      if (FAILED(hr)) return hr;
    }
    if (audio_pin_.IsConnected()) {
      const WmStream* s = StreamOf(false);
      if (!s) return VFW_E_NOT_CONNECTED;
      hr = OpenAudio(*s);
      if (FAILED(hr)) return hr;
    }
    if (!video_.ctx && !audio_.ctx) return VFW_E_NOT_CONNECTED;
    if (avio_open(&ctx_->pb, win32::utf16_to_utf8(name_).c_str(), AVIO_FLAG_WRITE) < 0)
      return HRESULT_FROM_WIN32(5u);
    if (avformat_write_header(ctx_, nullptr) < 0) return E_FAIL;
    return S_OK;
  }

  // Called after avcodec_open2, because opening the encoder fills in data that the stream's
  // parameters must copy.
  HRESULT NewStream(Encoder& e) {
    e.stream = avformat_new_stream(ctx_, nullptr);
    if (!e.stream) return E_OUTOFMEMORY;
    e.stream->time_base = kMilliseconds;
    if (avcodec_parameters_from_context(e.stream->codecpar, e.ctx) < 0) return E_FAIL;
    e.packet = av_packet_alloc();
    return e.packet ? S_OK : E_OUTOFMEMORY;
  }

  HRESULT OpenVideo(const WmStream& s) {
    Encoder& e = video_;
    if (!PlanarOf(video_pin_.Type(), &e.picture)) return VFW_E_TYPE_NOT_ACCEPTED;
    const AVCodec* codec = avcodec_find_encoder_by_name("wmv2");
    if (!codec) return VFW_E_NO_DECOMPRESSOR;
    e.ctx = avcodec_alloc_context3(codec);
    if (!e.ctx) return E_OUTOFMEMORY;
    e.ctx->width = s.width;
    e.ctx->height = s.height;
    e.ctx->pix_fmt = AV_PIX_FMT_YUV420P;
    e.ctx->time_base = kMilliseconds;
    // An input type without a usable frame duration is taken as 25 pictures a second.
    const AVRational rate =
        RateOf(e.picture.frame_time).num ? RateOf(e.picture.frame_time) : AVRational{25, 1};
    e.ctx->framerate = rate;
    // Key frames at the profile's spacing (100-ns units), counted in pictures of the input.
    const double seconds = s.key_spacing > 0 ? static_cast<double>(s.key_spacing) / 1e7 : 10.0;
    // A spacing of 3 s at 25 pictures a second gives 75; without a spacing the 10 s default gives
    // 250. The lower bound of 1 covers spacings shorter than a picture.
    e.ctx->gop_size = std::max(1, static_cast<int>(seconds * av_q2d(rate)));
    if (s.vbr || s.bit_rate <= 0) {
      // Quality 100 is the finest quantiser (2), 0 the coarsest (31).
      const int q = std::clamp(2 + (100 - s.vbr_quality) * 29 / 100, 2, 31);
      e.ctx->flags |= AV_CODEC_FLAG_QSCALE;
      e.ctx->global_quality = q * FF_QP2LAMBDA;
    } else {
      e.ctx->bit_rate = s.bit_rate;
    }
    // The flag has to be set before the encoder is opened, since that is when the codec's header
    // data is produced.
    if (ctx_->oformat->flags & AVFMT_GLOBALHEADER) e.ctx->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    if (avcodec_open2(e.ctx, codec, nullptr) < 0) return VFW_E_NO_DECOMPRESSOR;
    e.source = av_frame_alloc();
    e.frame = av_frame_alloc();
    e.scaled = av_frame_alloc();
    if (!e.source || !e.frame || !e.scaled) return E_OUTOFMEMORY;
    e.source->format = e.frame->format = e.scaled->format = AV_PIX_FMT_YUV420P;
    e.source->width = e.picture.width;
    e.source->height = e.picture.height;
    e.frame->width = s.width;
    e.frame->height = s.height;
    // Windows Media Video has square pixels: a picture of another shape than the profile's frame
    // is centred between black bars instead of being stretched.
    const double shape = e.picture.aspect.num > 0 ? av_q2d(e.picture.aspect)
                                                  : static_cast<double>(e.picture.width) / e.picture.height;
    // A 16:9 picture in a 640 by 480 frame gives a ratio of 1.33, so its height becomes 360. A 4:3
    // picture in 1280 by 720 gives 0.75 and a width of 960. Within one percent the picture fills
    // the frame.
    const double ratio = shape / (static_cast<double>(s.width) / s.height);
    int pw = s.width, ph = s.height;
    if (ratio > 1.01) ph = std::max(2, static_cast<int>(std::lround(s.height / ratio / 2.0)) * 2);
    if (ratio < 0.99) pw = std::max(2, static_cast<int>(std::lround(s.width * ratio / 2.0)) * 2);
    // Dividing by 4 and doubling keeps the offsets even, so that their halves fit the chroma
    // planes: 120 spare rows give 60, and 122 also give 60.
    e.left = (s.width - pw) / 4 * 2;
    e.top = (s.height - ph) / 4 * 2;
    e.scaled->width = pw;
    e.scaled->height = ph;
    if (av_frame_get_buffer(e.source, 0) < 0 || av_frame_get_buffer(e.frame, 0) < 0 ||
        av_frame_get_buffer(e.scaled, 0) < 0)
      return E_OUTOFMEMORY;
    // Fills the frame with black once. EncodePicture rewrites only the picture's area, so the bars
    // keep these values for the whole file.
    for (int p = 0; p < 3; ++p)
      std::memset(e.frame->data[p], p == 0 ? 16 : 128,
                  static_cast<size_t>(e.frame->linesize[p]) * (p == 0 ? s.height : (s.height + 1) / 2));
    e.sws = sws_getContext(e.picture.width, e.picture.height, AV_PIX_FMT_YUV420P, pw, ph, AV_PIX_FMT_YUV420P,
                           SWS_BICUBIC, nullptr, nullptr, nullptr);
    if (!e.sws) return E_FAIL;
    return NewStream(e);
  }

  HRESULT OpenAudio(const WmStream& s) {
    Encoder& e = audio_;
    if (!PcmOf(audio_pin_.Type(), &e.pcm)) return VFW_E_TYPE_NOT_ACCEPTED;
    const AVCodec* codec = avcodec_find_encoder_by_name("wmav2");
    if (!codec) return VFW_E_NO_DECOMPRESSOR;
    e.ctx = avcodec_alloc_context3(codec);
    if (!e.ctx) return E_OUTOFMEMORY;
    e.ctx->sample_rate = s.sample_rate;
    e.ctx->sample_fmt = AV_SAMPLE_FMT_FLTP;
    av_channel_layout_default(&e.ctx->ch_layout, s.channels);
    e.ctx->bit_rate = s.bit_rate > 0 ? s.bit_rate : 64000;
    e.ctx->time_base = AVRational{1, s.sample_rate};
    if (ctx_->oformat->flags & AVFMT_GLOBALHEADER) e.ctx->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    if (avcodec_open2(e.ctx, codec, nullptr) < 0) return VFW_E_NO_DECOMPRESSOR;
    // Only the channel count of the input is used; the usual speaker layout for that count is
    // assumed.
    AVChannelLayout in_layout;
    av_channel_layout_default(&in_layout, e.pcm.channels);
    if (swr_alloc_set_opts2(&e.swr, &e.ctx->ch_layout, AV_SAMPLE_FMT_FLTP, s.sample_rate, &in_layout,
                            AV_SAMPLE_FMT_S16, e.pcm.rate, 0, nullptr) < 0 ||
        swr_init(e.swr) < 0)
      return E_FAIL;
    // Needs the opened encoder, which sets frame_size. The starting room of four frames is no
    // limit, since the FIFO grows when written to.
    e.fifo = av_audio_fifo_alloc(AV_SAMPLE_FMT_FLTP, s.channels, e.ctx->frame_size * 4);
    e.frame = av_frame_alloc();
    if (!e.fifo || !e.frame) return E_OUTOFMEMORY;
    return NewStream(e);
  }

  HRESULT EncodePicture(Encoder& e, IMediaSample* sample) {
    // A sample shorter than one picture is an error, because CopyPicture would read past its end.
    if (sample->GetActualDataLength() < PlanarBytes(e.picture.width, e.picture.height)) return E_FAIL;
    REFERENCE_TIME start = 0, stop = 0;
    // A sample without a time has no place in the file and is passed over without an error.
    if (FAILED(sample->GetTime(&start, &stop))) return S_OK;
    int64_t pts = FromRefTime(std::max<REFERENCE_TIME>(start, 0), kMilliseconds);
    // Timestamps must rise: if two pictures fall on millisecond 40, the second is given 41.
    if (e.last_pts != AV_NOPTS_VALUE && pts <= e.last_pts) pts = e.last_pts + 1;
    e.last_pts = pts;
    BYTE* p = nullptr;
    if (const HRESULT got = sample->GetPointer(&p); FAILED(got)) return got;
    // The encoder may still hold the previous picture's buffer. In that case this makes a copy,
    // which also carries the black bars over.
    if (av_frame_make_writable(e.source) < 0 || av_frame_make_writable(e.frame) < 0) return E_OUTOFMEMORY;
    CopyPicture(p, e.picture, e.source);
    sws_scale(e.sws, e.source->data, e.source->linesize, 0, e.picture.height, e.scaled->data,
              e.scaled->linesize);
    for (int p = 0; p < 3; ++p) {
      const int shift = p == 0 ? 0 : 1;
      // Chroma planes use half the offset: with a top of 60, luma starts at row 60 and chroma at
      // row 30.
      av_image_copy_plane(
          e.frame->data[p] + static_cast<size_t>(e.top >> shift) * e.frame->linesize[p] + (e.left >> shift),
          e.frame->linesize[p], e.scaled->data[p], e.scaled->linesize[p],
          p == 0 ? e.scaled->width : (e.scaled->width + 1) / 2,
          p == 0 ? e.scaled->height : (e.scaled->height + 1) / 2);
    }
    e.frame->pts = pts;
    if (avcodec_send_frame(e.ctx, e.frame) < 0) return E_FAIL;
    return Drain(e);
  }

  HRESULT EncodeSound(Encoder& e, IMediaSample* sample) {
    // Only the first sample's time is used; from then on time is the count of samples encoded. A
    // start of 0.5 s at 44100 Hz sets samples_out to 22050.
    if (!e.have_base) {
      REFERENCE_TIME start = 0, stop = 0;
      e.base = SUCCEEDED(sample->GetTime(&start, &stop)) ? std::max<REFERENCE_TIME>(start, 0) : 0;
      e.samples_out = FromRefTime(e.base, e.ctx->time_base);
      e.have_base = true;
    }
    BYTE* p = nullptr;
    if (const HRESULT got = sample->GetPointer(&p); FAILED(got)) return got;
    const int count = sample->GetActualDataLength() / e.pcm.block_align;
    // An upper bound that includes sound still waiting in the converter, so the output buffer
    // below is large enough.
    const int room = swr_get_out_samples(e.swr, count);
    if (room < 0) return E_FAIL;
    struct FrameFree {
      void operator()(AVFrame* f) const { av_frame_free(&f); }
    };
    const std::unique_ptr<AVFrame, FrameFree> frame(av_frame_alloc());
    AVFrame* converted = frame.get();
    if (!converted) return E_OUTOFMEMORY;
    converted->format = AV_SAMPLE_FMT_FLTP;
    // A buffer for zero samples cannot be allocated, hence at least one.
    converted->nb_samples = std::max(room, 1);
    av_channel_layout_copy(&converted->ch_layout, &e.ctx->ch_layout);
    if (av_frame_get_buffer(converted, 0) < 0) return E_OUTOFMEMORY;
    const uint8_t* in[1] = {p};
    const int got = swr_convert(e.swr, converted->data, converted->nb_samples, in, count);
    HRESULT hr = got < 0 ? E_FAIL : S_OK;
    if (got > 0 && av_audio_fifo_write(e.fifo, reinterpret_cast<void**>(converted->data), got) < got)
      hr = E_OUTOFMEMORY;
    if (FAILED(hr)) return hr;
    return FlushSound(e, false);
  }

  // Encodes the whole frames waiting; at the end also the rest, padded with silence.
  HRESULT FlushSound(Encoder& e, bool last) {
    if (last) {
      // What the converter still holds, then the padding.
      uint8_t** tail = nullptr;
      // A rate change leaves some samples inside the converter; calling it without input brings
      // them out.
      const int held = swr_get_out_samples(e.swr, 0);
      if (held > 0 && av_samples_alloc_array_and_samples(&tail, nullptr, e.ctx->ch_layout.nb_channels, held,
                                                         AV_SAMPLE_FMT_FLTP, 0) >= 0) {
        const int got = swr_convert(e.swr, tail, held, nullptr, 0);
        if (got > 0) av_audio_fifo_write(e.fifo, reinterpret_cast<void**>(tail), got);
        av_freep(&tail[0]);
        av_freep(&tail);
      }
    }
    const int frame_size = e.ctx->frame_size;
    // With a frame size of 2048, 5000 waiting samples make two frames and leave 904. At the end
    // those go into a third frame with 1144 samples of silence behind them.
    while (av_audio_fifo_size(e.fifo) >= frame_size || (last && av_audio_fifo_size(e.fifo) > 0)) {
      // Each round uses a fresh buffer, as the encoder may still hold the last one. Unreferencing
      // also clears the frame's fields, so they are all set again.
      av_frame_unref(e.frame);
      e.frame->nb_samples = frame_size;
      e.frame->format = AV_SAMPLE_FMT_FLTP;
      e.frame->sample_rate = e.ctx->sample_rate;
      av_channel_layout_copy(&e.frame->ch_layout, &e.ctx->ch_layout);
      if (av_frame_get_buffer(e.frame, 0) < 0) return E_OUTOFMEMORY;
      // The whole frame is silenced first and then partly overwritten, which leaves the padding in
      // a short last frame.
      av_samples_set_silence(e.frame->data, 0, frame_size, e.ctx->ch_layout.nb_channels, AV_SAMPLE_FMT_FLTP);
      const int n = std::min(frame_size, av_audio_fifo_size(e.fifo));
      av_audio_fifo_read(e.fifo, reinterpret_cast<void**>(e.frame->data), n);
      e.frame->pts = e.samples_out;
      e.samples_out += frame_size;
      if (avcodec_send_frame(e.ctx, e.frame) < 0) return E_FAIL;
      HRESULT hr = Drain(e);
      if (FAILED(hr)) return hr;
    }
    return S_OK;
  }

  // Writes out the packets that are ready. EAGAIN means that the encoder wants more input and EOF
  // that it is empty after the null frame; both are normal ends.
  HRESULT Drain(Encoder& e) {
    for (;;) {
      int r = avcodec_receive_packet(e.ctx, e.packet);
      if (r == AVERROR(EAGAIN) || r == AVERROR_EOF) return S_OK;
      if (r < 0) return E_FAIL;
      // The stream's time base is read here and not assumed, because the muxer may change it when
      // the header is written.
      av_packet_rescale_ts(e.packet, e.ctx->time_base, e.stream->time_base);
      e.packet->stream_index = e.stream->index;
      // The muxer holds packets back to interleave the two streams by time, so the inputs need not
      // arrive in step.
      r = av_interleaved_write_frame(ctx_, e.packet);
      av_packet_unref(e.packet);
      if (r < 0) return HRESULT_FROM_WIN32(112u);  // ERROR_DISK_FULL
    }
  }

  // May be called at any stage and more than once. Assigning new Encoders also resets timestamps
  // and end marks for the next run. The output is already null when EndOfStreamOn has closed it.
  void Close() {
    video_.Free();
    audio_.Free();
    video_ = Encoder{};
    audio_ = Encoder{};
    if (ctx_) {
      if (ctx_->pb) avio_closep(&ctx_->pb);
      avformat_free_context(ctx_);
      ctx_ = nullptr;
    }
  }

  CCritSec lock_;
  // Sound and video can arrive on different threads; this lock lets one at a time use the encoders
  // and the muxer.
  CCritSec stream_lock_;
  CAsfInputPin video_pin_;
  CAsfInputPin audio_pin_;
  std::u16string name_;
  ComPtr<IWMProfile> profile_;
  WmProfileData data_;
  AVFormatContext* ctx_ = nullptr;
  Encoder video_;
  Encoder audio_;
  bool finished_ = false;
  bool notified_ = false;
  HRESULT failure_ = S_OK;
};

CAsfInputPin::CAsfInputPin(CAsfWriter* f, CCritSec* lock, HRESULT* phr, LPCWSTR name, bool video)
    : CBaseInputPin("ASF writer input", f, lock, phr, name), owner_(f), video_(video) {}

HRESULT CAsfInputPin::CheckMediaType(const CMediaType* mt) {
  return owner_->Accepts(video_, *mt) ? S_OK : VFW_E_TYPE_NOT_ACCEPTED;
}

STDMETHODIMP CAsfInputPin::Receive(IMediaSample* sample) {
  // The base class turns samples away while the pin is flushing or stopped; any result other than
  // S_OK ends the delivery here.
  HRESULT hr = CBaseInputPin::Receive(sample);
  if (hr != S_OK) return hr;
  return owner_->ReceiveOn(video_, sample);
}

STDMETHODIMP CAsfInputPin::EndOfStream() {
  HRESULT hr = CheckStreaming();
  if (hr != S_OK) return hr;
  return owner_->EndOfStreamOn(video_);
}

const AMOVIESETUP_MEDIATYPE kVideo = {&MEDIATYPE_Video, &MEDIASUBTYPE_I420};
const AMOVIESETUP_MEDIATYPE kAudio = {&MEDIATYPE_Audio, &MEDIASUBTYPE_PCM};
const AMOVIESETUP_PIN kPins[] = {
    {const_cast<LPWSTR>(u"Video Input 01"), TRUE, FALSE, FALSE, FALSE, &GUID_NULL, nullptr, 1, &kVideo},
    {const_cast<LPWSTR>(u"Audio Input 01"), TRUE, FALSE, FALSE, FALSE, &GUID_NULL, nullptr, 1, &kAudio}};
// With this merit the graph does not pick the writer when it connects streams by itself; an
// application has to add it.
const AMOVIESETUP_FILTER kSetup = {&CLSID_WMAsfWriter, u"WM ASF Writer", MERIT_DO_NOT_USE, 2, kPins};

}  // namespace

CFactoryTemplate g_Templates[] = {
    {u"WM ASF Writer", &CLSID_WMAsfWriter, CAsfWriter::CreateInstance, nullptr, &kSetup},
    {u"WM Profile Manager", &CLSID_WMProfileManager, CreateWmProfileManager, nullptr, nullptr},
};
// Must match the number of entries in g_Templates.
int g_cTemplates = 2;

DSHOW_FILTER_MODULE_ENTRY_POINTS()
