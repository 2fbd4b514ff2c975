// AAC encoder over libavcodec's "aac" encoder: 16-bit PCM on "In", raw AAC-LC frames on "Out"
// (WAVE_FORMAT 0x00FF with the AudioSpecificConfig behind the WAVEFORMATEX). The bit rate is an
// index into the encoder's list of 28 rates (kbit/s).
#include <transfer_standins/ids.h>

#include <algorithm>
#include <cstring>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/log.h>
}

#include <dshow/streams.h>

#include <transfer_standins/params.h>

namespace {

using standins::CParams;
using standins::ParamDef;

// Samples per channel in one AAC-LC frame; Receive cuts the input into blocks of this size.
constexpr int kFrameSamples = 1024;
constexpr LONG kDefaultIndex = 18;  // 128 kbit/s
// The position in this table is the sampling frequency index written into the AudioSpecificConfig,
// so the order is fixed. The search loops count its 13 entries by number.
const int kRates[] = {96000, 88200, 64000, 48000, 44100, 32000, 24000,
                      22050, 16000, 12000, 11025, 8000,  7350};

struct PcmFormat {
  int rate = 0, channels = 0;
};

// Accepts 16-bit PCM with 1 to 6 or 8 channels at a rate from kRates. *f is written only on
// success. Type checks, the output type and StartStreaming all go through here, so they agree on
// what is supported.
bool PcmOf(const CMediaType& mt, PcmFormat* f) {
  if (mt.majortype != MEDIATYPE_Audio || mt.formattype != FORMAT_WaveFormatEx) return false;
  if (!mt.pbFormat || mt.cbFormat < sizeof(WAVEFORMATEX)) return false;
  WAVEFORMATEX w;
  // Copied out after the size check, so the format block needs no particular alignment.
  std::memcpy(&w, mt.pbFormat, sizeof(w));
  bool pcm = w.wFormatTag == WAVE_FORMAT_PCM;
  if (w.wFormatTag == WAVE_FORMAT_EXTENSIBLE && mt.cbFormat >= sizeof(WAVEFORMATEXTENSIBLE)) {
    WAVEFORMATEXTENSIBLE x;
    std::memcpy(&x, mt.pbFormat, sizeof(x));
    // With the extensible tag the real sample format is in SubFormat, and the tag alone says
    // nothing about PCM.
    pcm = x.SubFormat == MEDIASUBTYPE_PCM;
  }
  if (!pcm || w.wBitsPerSample != 16 || w.nChannels < 1 || w.nChannels > 8) return false;
  if (w.nChannels == 7) return false;  // no AAC channel configuration for seven channels
  int index = -1;
  for (int i = 0; i < 13; ++i)
    if (kRates[i] == static_cast<int>(w.nSamplesPerSec)) index = i;
  if (index < 0) return false;
  f->rate = static_cast<int>(w.nSamplesPerSec);
  f->channels = w.nChannels;
  return true;
}

// AudioSpecificConfig of AAC-LC: object type 2, sampling frequency index, channel configuration.
std::vector<BYTE> AudioSpecificConfig(const PcmFormat& f) {
  int index = 0;
  for (int i = 0; i < 13; ++i)
    if (kRates[i] == f.rate) index = i;
  // Configuration 7 stands for eight channels; up to six channels the configuration equals the
  // count.
  int config = f.channels == 8 ? 7 : f.channels;
  // Five bits of object type, four of frequency index, four of channels, then three zero bits.
  // Stereo at 44100 Hz has index 4: 0x1000 | 0x200 | 0x10 = 0x1210, stored as the bytes 12 10.
  unsigned bits = (2u << 11) | (static_cast<unsigned>(index) << 7) | (static_cast<unsigned>(config) << 3);
  return {static_cast<BYTE>(bits >> 8), static_cast<BYTE>(bits & 0xFF)};
}

// Receive splits the interleaved samples into one float queue per channel, EncodeFrame takes 1024
// at a time from them, and Drain passes each finished packet to DeliverPacket. The encoder exists
// from StartStreaming to StopStreaming and is rebuilt after a flush. Output times come from a
// count of samples added to the start time of the first input sample.
class CAacEncoder : public CTransformFilter {
 public:
  CAacEncoder(LPUNKNOWN pUnk, HRESULT*)
      : CTransformFilter("AAC Encoder", pUnk, CLSID_StandinAacEncoder),
        params_(GetOwner(), CLSID_StandinAacEncoder, {ParamDef{PARAM_BitRate, VT_I4, kDefaultIndex}}) {}
  ~CAacEncoder() override { Close(); }
  static CUnknown* CreateInstance(LPUNKNOWN pUnk, HRESULT* phr) { return new CAacEncoder(pUnk, phr); }
  DECLARE_IUNKNOWN
  STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    STANDIN_ANSWER_PARAMS(riid, ppv, params_);
    return CTransformFilter::NonDelegatingQueryInterface(riid, ppv);
  }

  CBasePin* GetPin(int n) override {
    // Both pins are made together on the first request, replacing the base class's default pins,
    // so that they carry the names "In" and "Out".
    if (!m_pInput) {
      HRESULT hr = S_OK;
      m_pInput = new CTransformInputPin("AAC encoder input", this, &hr, u"In");
      m_pOutput = new CTransformOutputPin("AAC encoder output", this, &hr, u"Out");
    }
    return n == 0 ? static_cast<CBasePin*>(m_pInput) : n == 1 ? m_pOutput : nullptr;
  }

  HRESULT CheckInputType(const CMediaType* mt) override {
    PcmFormat f;
    return PcmOf(*mt, &f) ? S_OK : VFW_E_TYPE_NOT_ACCEPTED;
  }
  HRESULT CheckTransform(const CMediaType* in, const CMediaType* out) override {
    CMediaType expected;
    if (FAILED(OutputTypeFor(*in, &expected))) return VFW_E_TYPE_NOT_ACCEPTED;
    // Only the type GUIDs are compared, not the format block, so a bit rate committed after the
    // connection does not make the agreed type unacceptable.
    return out->majortype == expected.majortype && out->subtype == expected.subtype &&
                   out->formattype == expected.formattype
               ? S_OK
               : VFW_E_TYPE_NOT_ACCEPTED;
  }
  HRESULT GetMediaType(int i, CMediaType* mt) override {
    if (i > 0) return VFW_S_NO_MORE_ITEMS;
    return OutputTypeFor(m_pInput->CurrentMediaType(), mt);
  }
  HRESULT DecideBufferSize(IMemAllocator* a, ALLOCATOR_PROPERTIES* p) override {
    // AAC allows 6144 bits per channel and frame, which is 768 bytes, or 6144 bytes for eight
    // channels.
    const LONG size = 16384;  // above the largest frame of eight channels
    ALLOCATOR_PROPERTIES req = *p, act{};
    req.cBuffers = std::max<LONG>(req.cBuffers, 8);
    req.cbBuffer = std::max(req.cbBuffer, size);
    if (req.cbAlign < 1) req.cbAlign = 1;
    HRESULT hr = a->SetProperties(&req, &act);
    if (FAILED(hr)) return hr;
    // An allocator may grant less than was asked for, so the result is checked and not the
    // request.
    return act.cbBuffer < size ? E_FAIL : S_OK;
  }

  HRESULT StartStreaming() override {
    // EndFlush also calls this with an encoder still open, which has to be released first.
    Close();
    if (!PcmOf(m_pInput->CurrentMediaType(), &format_)) return E_UNEXPECTED;
    // The encoder's closing statistics are no message for the host's user.
    if (av_log_get_level() > AV_LOG_ERROR) av_log_set_level(AV_LOG_ERROR);
    const AVCodec* codec = avcodec_find_encoder_by_name("aac");
    if (!codec) return VFW_E_NO_DECOMPRESSOR;
    ctx_ = avcodec_alloc_context3(codec);
    frame_ = av_frame_alloc();
    packet_ = av_packet_alloc();
    if (!ctx_ || !frame_ || !packet_) return E_OUTOFMEMORY;
    // An index outside the table is pulled to its ends: -5 selects 6 kbit/s and 40 selects 1024
    // kbit/s. The value is read once here, so a later commit takes effect at the next start or
    // flush.
    LONG index = std::clamp<LONG>(params_.Value(PARAM_BitRate), 0, 27);
    ctx_->bit_rate = static_cast<int64_t>(kAacBitRates[index]) * 1000;
    ctx_->sample_rate = format_.rate;
    // The encoder takes planar floats, which is why Receive separates the channels and scales the
    // samples.
    ctx_->sample_fmt = AV_SAMPLE_FMT_FLTP;
    // One tick per sample, so timestamps are plain sample counts; DeliverPacket relies on this
    // when it converts them.
    ctx_->time_base = AVRational{1, format_.rate};
    ctx_->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    av_channel_layout_default(&ctx_->ch_layout, format_.channels);
    if (avcodec_open2(ctx_, codec, nullptr) < 0) {
      Close();
      return VFW_E_NO_DECOMPRESSOR;
    }
    // One queue per channel. PcmOf guarantees at least one channel, so pending_[0] exists while
    // streaming.
    pending_.assign(static_cast<size_t>(format_.channels), {});
    samples_in_ = 0;
    have_base_ = false;
    return S_OK;
  }
  HRESULT StopStreaming() override {
    Close();
    return S_OK;
  }

  HRESULT Receive(IMediaSample* in) override {
    if (!ctx_) return E_UNEXPECTED;
    if (!have_base_) {
      REFERENCE_TIME start = 0, stop = 0;
      // Only the first sample's time is used; the times of later samples are not read. A first
      // sample without a time starts the stream at 0.
      base_ = SUCCEEDED(in->GetTime(&start, &stop)) ? start : 0;
      have_base_ = true;
    }
    BYTE* p = nullptr;
    const HRESULT got = in->GetPointer(&p);
    if (FAILED(got)) return got;
    const int ch = format_.channels;
    // Sample count per channel: 4096 bytes of 16-bit stereo are 4096 / 4 = 1024, exactly one
    // frame.
    const LONG count = in->GetActualDataLength() / (2 * ch);
    const int16_t* s = reinterpret_cast<const int16_t*>(p);
    for (LONG i = 0; i < count; ++i)
      for (int c = 0; c < ch; ++c)
        pending_[size_t(c)].push_back(static_cast<float>(s[i * ch + c]) / 32768.0f);
    // Input buffers need not match the frame size; what is left under 1024 waits for the next
    // sample or for EndOfStream.
    while (pending_[0].size() >= kFrameSamples) {
      HRESULT hr = EncodeFrame(kFrameSamples);
      // S_FALSE from downstream also stops the work here and is passed back to the upstream
      // filter.
      if (hr != S_OK) return hr;
    }
    return S_OK;
  }

  HRESULT EndOfStream() override {
    if (ctx_) {
      // The rest goes out as a short last frame, then the encoder's delay is drained.
      if (!pending_.empty() && !pending_[0].empty()) EncodeFrame(static_cast<int>(pending_[0].size()));
      // A null frame tells the encoder that the input has ended. It takes no further frames after
      // that until it is rebuilt.
      if (avcodec_send_frame(ctx_, nullptr) >= 0) Drain();
    }
    // Goes downstream last, behind the packets just delivered.
    return CTransformFilter::EndOfStream();
  }
  HRESULT EndFlush() override {
    {
      // Keeps Receive out while the encoder is replaced.
      CAutoLock l(&m_csReceive);
      // Drops the queued samples and the encoder's history from before the flush. The next sample
      // then sets a new base time.
      if (ctx_) StartStreaming();
    }
    return CTransformFilter::EndFlush();
  }

 private:
  HRESULT OutputTypeFor(const CMediaType& in, CMediaType* mt) {
    PcmFormat f;
    if (!PcmOf(in, &f)) return VFW_E_TYPE_NOT_ACCEPTED;
    std::vector<BYTE> asc = AudioSpecificConfig(f);
    std::vector<BYTE> block(sizeof(WAVEFORMATEX) + asc.size());
    WAVEFORMATEX w{};
    w.wFormatTag = 0x00FF;
    w.nChannels = static_cast<WORD>(f.channels);
    w.nSamplesPerSec = static_cast<DWORD>(f.rate);
    LONG index = std::clamp<LONG>(params_.Value(PARAM_BitRate), 0, 27);
    // Bytes per second: index 18 gives 128 * 1000 / 8 = 16000.
    w.nAvgBytesPerSec = static_cast<DWORD>(kAacBitRates[index] * 1000 / 8);
    w.nBlockAlign = 1;
    w.wBitsPerSample = 0;
    // The two bytes of AudioSpecificConfig follow the WAVEFORMATEX; a decoder needs them because
    // raw AAC frames carry no header of their own.
    w.cbSize = static_cast<WORD>(asc.size());
    std::memcpy(block.data(), &w, sizeof(w));
    std::memcpy(block.data() + sizeof(w), asc.data(), asc.size());
    mt->InitMediaType();
    mt->SetType(&MEDIATYPE_Audio);
    mt->SetSubtype(&MEDIASUBTYPE_RAW_AAC1);
    mt->SetFormatType(&FORMAT_WaveFormatEx);
    mt->SetTemporalCompression(FALSE);
    mt->SetSampleSize(0);
    mt->SetVariableSize();
    mt->SetFormat(block.data(), static_cast<ULONG>(block.size()));
    return S_OK;
  }

  // Needs at least n samples in every queue. Apart from the last frame of a stream, n is
  // kFrameSamples, since the encoder takes a shorter frame only at the end.
  HRESULT EncodeFrame(int n) {
    frame_->nb_samples = n;
    frame_->format = AV_SAMPLE_FMT_FLTP;
    frame_->sample_rate = format_.rate;
    av_channel_layout_copy(&frame_->ch_layout, &ctx_->ch_layout);
    if (av_frame_get_buffer(frame_, 0) < 0) return E_OUTOFMEMORY;
    for (int c = 0; c < format_.channels; ++c) {
      auto& q = pending_[size_t(c)];
      std::memcpy(frame_->data[c], q.data(), sizeof(float) * size_t(n));
      // The same number leaves every queue, so the channels stay equally long and in step.
      q.erase(q.begin(), q.begin() + n);
    }
    frame_->pts = samples_in_;
    samples_in_ += n;
    int r = avcodec_send_frame(ctx_, frame_);
    // The encoder keeps its own reference to the data, and the frame must be empty before the next
    // av_frame_get_buffer.
    av_frame_unref(frame_);
    if (r < 0) return E_FAIL;
    return Drain();
  }

  HRESULT Drain() {
    for (;;) {
      int r = avcodec_receive_packet(ctx_, packet_);
      // Needing more input and having finished are both normal ends. The encoder works with a
      // delay, so a frame may well produce no packet at first.
      if (r == AVERROR(EAGAIN) || r == AVERROR_EOF) return S_OK;
      if (r < 0) return E_FAIL;
      HRESULT hr = DeliverPacket();
      av_packet_unref(packet_);
      if (hr != S_OK) return hr;
    }
  }

  HRESULT DeliverPacket() {
    ComPtr<IMediaSample> out;
    HRESULT hr = m_pOutput->GetDeliveryBuffer(out.put(), nullptr, nullptr, 0);
    if (FAILED(hr)) return hr;
    BYTE* d = nullptr;
    hr = out->GetPointer(&d);
    // The packet must fit the buffer that was agreed with the allocator; a larger one fails
    // instead of being cut.
    if (FAILED(hr) || packet_->size > out->GetSize()) return FAILED(hr) ? hr : E_FAIL;
    std::memcpy(d, packet_->data, static_cast<size_t>(packet_->size));
    hr = out->SetActualDataLength(packet_->size);
    // Ticks to 100-ns units: at 48000 Hz a timestamp of 1024 becomes 213333. Start and stop are
    // each converted from the running count, so rounding errors do not add up.
    REFERENCE_TIME start = base_ + av_rescale(packet_->pts, UNITS, format_.rate);
    REFERENCE_TIME stop = base_ + av_rescale(packet_->pts + packet_->duration, UNITS, format_.rate);
    if (SUCCEEDED(hr)) hr = out->SetTime(&start, &stop);
    if (SUCCEEDED(hr)) hr = out->SetSyncPoint(TRUE);
    if (SUCCEEDED(hr)) hr = m_pOutput->Deliver(out.get());
    return hr;
  }

  // Can be called in any state, since the libav free functions accept null pointers and reset the
  // members to null.
  void Close() {
    if (ctx_) avcodec_free_context(&ctx_);
    av_frame_free(&frame_);
    av_packet_free(&packet_);
    pending_.clear();
  }

  CParams params_;
  PcmFormat format_;
  AVCodecContext* ctx_ = nullptr;
  AVFrame* frame_ = nullptr;
  AVPacket* packet_ = nullptr;
  std::vector<std::vector<float>> pending_;
  // Samples per channel sent to the encoder since the last start or flush; the timestamp of the
  // next frame.
  int64_t samples_in_ = 0;
  bool have_base_ = false;
  // Start time of the first input sample since the last start or flush, valid once have_base_ is
  // set.
  REFERENCE_TIME base_ = 0;
};

const AMOVIESETUP_MEDIATYPE kIn = {&MEDIATYPE_Audio, &MEDIASUBTYPE_PCM};
const AMOVIESETUP_MEDIATYPE kOut = {&MEDIATYPE_Audio, &MEDIASUBTYPE_RAW_AAC1};
const AMOVIESETUP_PIN kPins[] = {
    {const_cast<LPWSTR>(u"In"), FALSE, FALSE, FALSE, FALSE, &GUID_NULL, nullptr, 1, &kIn},
    {const_cast<LPWSTR>(u"Out"), FALSE, TRUE, FALSE, FALSE, &GUID_NULL, nullptr, 1, &kOut}};
// MERIT_DO_NOT_USE keeps the filter out of automatic graph building, so a host has to add it by
// its class id.
const AMOVIESETUP_FILTER kSetup = {&CLSID_StandinAacEncoder, u"AAC Encoder", MERIT_DO_NOT_USE, 2, kPins};

}  // namespace

CFactoryTemplate g_Templates[] = {
    {u"AAC Encoder", &CLSID_StandinAacEncoder, CAacEncoder::CreateInstance, nullptr, &kSetup},
};
// Has to equal the number of entries in g_Templates.
int g_cTemplates = 1;

DSHOW_FILTER_MODULE_ENTRY_POINTS()
