// MPEG-1 Layer 2 audio encoder over libavcodec's "mp2", driven by an MPEG audio settings record:
// the settings module's defaults, then the host's values on the record's fields (original, audio
// mode, emphasis, error protection, copyright, psychoacoustic model, bit rate). The coder takes the
// layer, the mode (mono, or the input's channels) and the bit rate; the other fields are kept in
// the record the coder was set up from.
#include <format_standins/ids.h>
#include <mpa_settings.h>
#include <transfer_standins/params.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "common.h"

namespace {

using namespace format_standins;
using standins::CParams;
using standins::ParamDef;

// A Layer II frame carries 1152 samples per channel, so one frame lasts 24 ms at 48000 Hz.
constexpr int kFrameSamples = 1152;
// Layer II bit rates (kbit/s) by the record's index, for MPEG-1 rates and the half rates.
constexpr int kLayer2Rates[15] = {0, 32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384};
// Shares its index with the table above: index 10 is 192 kbit/s there and 96 here. Entry 0 is a
// placeholder that Kbps never picks, since it clamps the index to 1..14.
constexpr int kLayer2HalfRates[15] = {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160};

// Receive reads the input as int16_t and can fold no more than two channels into one, so widening
// this test means changing that loop too.
bool Supported(const Pcm& f) {
  const int rates[] = {16000, 22050, 24000, 32000, 44100, 48000};
  return f.bits == 16 && (f.channels == 1 || f.channels == 2) &&
         std::find(std::begin(rates), std::end(rates), f.rate) != std::end(rates);
}

// Serves twice: for the initial parameter values in the constructor and as the base that Record
// overwrites, so both start from the same record.
mpa_settings Defaults() {
  mpa_settings s{};
  mpaLocalDefaults(&s, 0);
  return s;
}

// Receive queues PCM in pending_, already in the coder's channel count; EncodeFrame cuts whole
// frames off its front, and Drain passes finished packets downstream. StartStreaming fixes the
// format and record for the run, so parameter changes made while streaming take effect at the next
// start.
class CMpaEncoder : public CTransformFilter {
 public:
  CMpaEncoder(LPUNKNOWN pUnk, HRESULT*)
      : CTransformFilter("MPEG-1 Layer 2 Audio Encoder", pUnk, CLSID_MpaEncoder),
        params_(GetOwner(), CLSID_MpaEncoder, ParamsFrom(Defaults())) {}
  ~CMpaEncoder() override { Close(); }
  static CUnknown* CreateInstance(LPUNKNOWN pUnk, HRESULT* phr) { return new CMpaEncoder(pUnk, phr); }
  DECLARE_IUNKNOWN
  STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    STANDIN_ANSWER_PARAMS(riid, ppv, params_);
    return CTransformFilter::NonDelegatingQueryInterface(riid, ppv);
  }

  // Both pins are made on the first call, whichever index is asked for, so code that uses m_pInput
  // or m_pOutput relies on GetPin having run.
  CBasePin* GetPin(int n) override {
    if (!m_pInput) {
      HRESULT hr = S_OK;
      m_pInput = new CTransformInputPin("Layer 2 encoder input", this, &hr, u"In");
      m_pOutput = new CTransformOutputPin("Layer 2 encoder output", this, &hr, u"Out");
    }
    return n == 0 ? static_cast<CBasePin*>(m_pInput) : n == 1 ? m_pOutput : nullptr;
  }

  HRESULT CheckInputType(const CMediaType* mt) override {
    Pcm f;
    return PcmOf(*mt, &f) && Supported(f) ? S_OK : VFW_E_TYPE_NOT_ACCEPTED;
  }
  // Compares major type and subtype only; the format block of the proposed output is not looked
  // at.
  HRESULT CheckTransform(const CMediaType* in, const CMediaType* out) override {
    if (CheckInputType(in) != S_OK) return VFW_E_TYPE_NOT_ACCEPTED;
    return out->majortype == MEDIATYPE_Audio && out->subtype == MEDIASUBTYPE_MPEG1AudioPayload
               ? S_OK
               : VFW_E_TYPE_NOT_ACCEPTED;
  }
  HRESULT GetMediaType(int i, CMediaType* mt) override {
    if (i < 0) return E_INVALIDARG;
    if (i > 0) return VFW_S_NO_MORE_ITEMS;
    Pcm f;
    if (!PcmOf(m_pInput->CurrentMediaType(), &f)) return VFW_E_NOT_CONNECTED;
    // Built through the same Record, Channels and Kbps helpers as StartStreaming, so the announced
    // type and the coder agree as long as the parameters stay the same in between.
    const mpa_settings rec = Record();
    WAVEFORMATEX w{};
    w.wFormatTag = WAVE_FORMAT_MPEG;
    w.nChannels = static_cast<WORD>(Channels(rec, f));
    w.nSamplesPerSec = static_cast<DWORD>(f.rate);
    // 1 kbit/s is 125 bytes/s, so 192 kbit/s gives 24000.
    w.nAvgBytesPerSec = static_cast<DWORD>(Kbps(rec, f) * 125);
    w.nBlockAlign = 1;
    mt->InitMediaType();
    mt->SetType(&MEDIATYPE_Audio);
    mt->SetSubtype(&MEDIASUBTYPE_MPEG1AudioPayload);
    mt->SetFormatType(&FORMAT_WaveFormatEx);
    mt->SetTemporalCompression(FALSE);
    mt->SetVariableSize();
    mt->SetFormat(reinterpret_cast<BYTE*>(&w), sizeof(w));
    return S_OK;
  }
  HRESULT DecideBufferSize(IMemAllocator* a, ALLOCATOR_PROPERTIES* p) override {
    // 1152 samples at 16 kHz last 72 ms, which at 384 kbit/s makes 3456 bytes.
    return SetBuffers(a, p, 4096, 8);  // above a frame at 384 kbit/s and 16 kHz
  }

  HRESULT StartStreaming() override {
    // Releases what an earlier run or a failed start left in the members before they are
    // overwritten.
    Close();
    QuietLibav();
    if (!PcmOf(m_pInput->CurrentMediaType(), &format_)) return E_UNEXPECTED;
    const mpa_settings rec = Record();
    const AVCodec* codec = avcodec_find_encoder_by_name("mp2");
    if (!codec) return VFW_E_NO_DECOMPRESSOR;
    ctx_ = avcodec_alloc_context3(codec);
    frame_ = av_frame_alloc();
    packet_ = av_packet_alloc();
    if (!ctx_ || !frame_ || !packet_) return E_OUTOFMEMORY;
    channels_ = Channels(rec, format_);
    ctx_->bit_rate = static_cast<int64_t>(Kbps(rec, format_)) * 1000;
    ctx_->sample_rate = format_.rate;
    ctx_->sample_fmt = AV_SAMPLE_FMT_S16;
    // One tick is one sample, so the pts values are plain sample counts.
    ctx_->time_base = AVRational{1, format_.rate};
    av_channel_layout_default(&ctx_->ch_layout, channels_);
    if (avcodec_open2(ctx_, codec, nullptr) < 0) {
      Close();
      return VFW_E_NO_DECOMPRESSOR;
    }
    pending_.clear();
    samples_in_ = 0;
    // Makes the first sample of this run set a new base_.
    have_base_ = false;
    return S_OK;
  }
  HRESULT StopStreaming() override {
    Close();
    return S_OK;
  }

  // Only the first sample's start time is used, or 0 if it has none. Later output times follow
  // from the number of samples coded, not from later input time stamps.
  HRESULT Receive(IMediaSample* in) override {
    if (!ctx_) return E_UNEXPECTED;
    if (!have_base_) {
      REFERENCE_TIME start = 0, stop = 0;
      base_ = SUCCEEDED(in->GetTime(&start, &stop)) ? start : 0;
      have_base_ = true;
    }
    BYTE* p = nullptr;
    if (const HRESULT got = in->GetPointer(&p); FAILED(got)) return got;
    const int16_t* s = reinterpret_cast<const int16_t*>(p);
    // Counts whole sample frames; trailing bytes short of block_align are dropped.
    const LONG count = in->GetActualDataLength() / format_.block_align;
    for (LONG i = 0; i < count; ++i) {
      // The counts differ only when mono is asked for and the input has two channels.
      if (channels_ == format_.channels) {
        for (int c = 0; c < channels_; ++c) pending_.push_back(s[i * format_.channels + c]);
      } else {  // two channels to one
        // The sum is formed in int, so 30000 and 30000 give 60000 and then 30000 without
        // overflowing 16 bits.
        pending_.push_back(static_cast<int16_t>((s[i * 2] + s[i * 2 + 1]) / 2));
      }
    }
    // For stereo a frame is 2304 values. One input sample may complete no frame or several; the
    // remainder waits for the next call.
    while (pending_.size() >= static_cast<size_t>(kFrameSamples * channels_)) {
      HRESULT hr = EncodeFrame(kFrameSamples);
      if (hr != S_OK) return hr;
    }
    return S_OK;
  }

  HRESULT EndOfStream() override {
    if (ctx_) {
      // The rest goes out padded with silence to a whole frame.
      if (!pending_.empty()) {
        // Once Receive has run its loop to the end, less than a frame waits here, so 1000 stereo
        // values grow to 2304.
        pending_.resize(static_cast<size_t>(kFrameSamples * channels_), 0);
        EncodeFrame(kFrameSamples);
      }
      // A null frame puts the coder into draining; it takes no more input until StartStreaming
      // opens a new one. The last packets must go out before the base class passes the end of
      // stream on.
      if (avcodec_send_frame(ctx_, nullptr) >= 0) Drain();
    }
    return CTransformFilter::EndOfStream();
  }

  // The record the coder is set up from: the module's defaults with the committed values.
  mpa_settings Record() {
    mpa_settings s = Defaults();
    s.original = params_.Value(PARAM_MpaOriginal);
    s.audio_mode = params_.Value(PARAM_MpaMode);
    s.emphasis = params_.Value(PARAM_MpaEmphasis);
    s.error_protection = params_.Value(PARAM_MpaErrorProtection);
    s.copyright = params_.Value(PARAM_MpaCopyright);
    s.psych_model = params_.Value(PARAM_MpaPsychModel);
    // The parameter counts from 0 and the record from 1: 9 becomes 10, which is 192 kbit/s at the
    // full rates. Values outside 0..13 are pulled to the nearest end, so 20 becomes 14.
    s.audio_bitrate = std::clamp<LONG>(params_.Value(PARAM_BitRate), 0, 13) + 1;
    return s;
  }

 private:
  // The inverse of Record: the bit rate index is lowered by one here and raised by one there, so
  // the two must change together.
  static std::vector<ParamDef> ParamsFrom(const mpa_settings& d) {
    return {ParamDef{PARAM_MpaOriginal, VT_I4, d.original},
            ParamDef{PARAM_MpaMode, VT_I4, d.audio_mode},
            ParamDef{PARAM_MpaEmphasis, VT_I4, d.emphasis},
            ParamDef{PARAM_MpaErrorProtection, VT_I4, d.error_protection},
            ParamDef{PARAM_MpaCopyright, VT_I4, d.copyright},
            ParamDef{PARAM_MpaPsychModel, VT_I4, d.psych_model},
            ParamDef{PARAM_BitRate, VT_I4, d.audio_bitrate - 1}};
  }
  // Mode 3 forces one channel; any other mode keeps the input's count.
  static int Channels(const mpa_settings& rec, const Pcm& f) { return rec.audio_mode == 3 ? 1 : f.channels; }
  // Sampling rates below 32000 Hz use the half rate table, so the same index 14 means 384 kbit/s
  // at 48000 Hz but 160 at 24000 Hz.
  static int Kbps(const mpa_settings& rec, const Pcm& f) {
    const bool half = f.rate < 32000;
    const int index = std::clamp(rec.audio_bitrate, 1, 14);
    return half ? kLayer2HalfRates[index] : kLayer2Rates[index];
  }

  // The caller must have n * channels_ values in pending_. The frame's fields are set on each call
  // because av_frame_unref below resets them.
  HRESULT EncodeFrame(int n) {
    frame_->nb_samples = n;
    frame_->format = AV_SAMPLE_FMT_S16;
    frame_->sample_rate = format_.rate;
    av_channel_layout_copy(&frame_->ch_layout, &ctx_->ch_layout);
    if (av_frame_get_buffer(frame_, 0) < 0) return E_OUTOFMEMORY;
    const size_t values = static_cast<size_t>(n * channels_);
    // AV_SAMPLE_FMT_S16 is interleaved, so all channels lie in data[0].
    std::memcpy(frame_->data[0], pending_.data(), values * sizeof(int16_t));
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(values));
    // Counts samples per channel: 0, 1152, 2304 and so on.
    frame_->pts = samples_in_;
    samples_in_ += n;
    int r = avcodec_send_frame(ctx_, frame_);
    av_frame_unref(frame_);
    if (r < 0) return E_FAIL;
    return Drain();
  }

  // EAGAIN means the coder wants more input, and EOF that draining is complete; both end the loop
  // normally.
  HRESULT Drain() {
    for (;;) {
      int r = avcodec_receive_packet(ctx_, packet_);
      if (r == AVERROR(EAGAIN) || r == AVERROR_EOF) return S_OK;
      if (r < 0) return E_FAIL;
      const AVRational base{1, format_.rate};
      // Moves the sample count onto the input's time line: a pts of 1152 at 48000 Hz lies 24 ms
      // after base_.
      const REFERENCE_TIME start = base_ + ToRefTime(packet_->pts, base);
      const REFERENCE_TIME stop = base_ + ToRefTime(packet_->pts + packet_->duration, base);
      // Marks each frame as an entry point.
      packet_->flags |= AV_PKT_FLAG_KEY;
      HRESULT hr = DeliverPacket(m_pOutput, packet_, start, stop);
      // Released before the result is checked, so an early return leaves no packet data behind.
      av_packet_unref(packet_);
      if (hr != S_OK) return hr;
    }
  }

  // Leaves the pointers null, so it can run repeatedly, and Receive refuses input until the next
  // start.
  void Close() {
    if (ctx_) avcodec_free_context(&ctx_);
    av_frame_free(&frame_);
    av_packet_free(&packet_);
    pending_.clear();
  }

  CParams params_;
  Pcm format_;
  // The coder's channel count, which can be 1 while format_.channels is 2.
  int channels_ = 2;
  AVCodecContext* ctx_ = nullptr;
  AVFrame* frame_ = nullptr;
  AVPacket* packet_ = nullptr;
  std::vector<int16_t> pending_;  // interleaved
  // Samples per channel sent so far; the pts of the next frame.
  int64_t samples_in_ = 0;
  bool have_base_ = false;
  REFERENCE_TIME base_ = 0;
};

const AMOVIESETUP_MEDIATYPE kIn = {&MEDIATYPE_Audio, &MEDIASUBTYPE_PCM};
const AMOVIESETUP_MEDIATYPE kOut = {&MEDIATYPE_Audio, &MEDIASUBTYPE_MPEG1AudioPayload};
const AMOVIESETUP_PIN kPins[] = {
    {const_cast<LPWSTR>(u"In"), FALSE, FALSE, FALSE, FALSE, &GUID_NULL, nullptr, 1, &kIn},
    {const_cast<LPWSTR>(u"Out"), FALSE, TRUE, FALSE, FALSE, &GUID_NULL, nullptr, 1, &kOut}};
// This merit keeps the filter out of automatic graph building; it has to be added explicitly.
const AMOVIESETUP_FILTER kSetup = {&CLSID_MpaEncoder, u"MPEG-1 Layer 2 Audio Encoder", MERIT_DO_NOT_USE, 2,
                                   kPins};

}  // namespace

CFactoryTemplate g_Templates[] = {
    {u"MPEG-1 Layer 2 Audio Encoder", &CLSID_MpaEncoder, CMpaEncoder::CreateInstance, nullptr, &kSetup},
};
// Must equal the number of entries in g_Templates.
int g_cTemplates = 1;

DSHOW_FILTER_MODULE_ENTRY_POINTS()
