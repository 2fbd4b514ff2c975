// Input pins: type rules that pick the profile and pattern, output pins per connection, samples
// to the engine, and the framing of PCM sound into the engine's frames.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "mxf_muxer.h"

namespace veltrane {
namespace mxfmuxer {

namespace {

// carry is allocated with this size too: its largest input frame is 2002 samples * 8 channels * 3
// bytes = 48048 bytes, so it fits.
constexpr size_t kFramingBuffer = 64068;  // 4 + 2002 * 32: the largest AES3 element

const GUID kDvSubtypes[] = {MEDIASUBTYPE_dv25, MEDIASUBTYPE_dv50, MEDIASUBTYPE_DV50, MEDIASUBTYPE_dvh1,
                            MEDIASUBTYPE_dvhd, MEDIASUBTYPE_dvsd, MEDIASUBTYPE_DVSD};
const GUID kJ2kSubtypes[] = {MEDIASUBTYPE_MJ2C, MEDIASUBTYPE_MJP2};

bool IsDv(const GUID& g) {
  return std::find(std::begin(kDvSubtypes), std::end(kDvSubtypes), g) != std::end(kDvSubtypes);
}
bool IsJ2k(const GUID& g) {
  return std::find(std::begin(kJ2kSubtypes), std::end(kJ2kSubtypes), g) != std::end(kJ2kSubtypes);
}
bool IsVideoSubtype(const GUID& g) {
  return g == MEDIASUBTYPE_MPEG2_VIDEO || IsDv(g) || IsJ2k(g) || g == MEDIASUBTYPE_VeltraneAvc;
}

// Samples per frame by frame-rate index and cadence position.
const uint16_t kSamples[9][5] = {
    {800, 800, 800, 800, 800},      {2002, 2002, 2002, 2002, 2002}, {2000, 2000, 2000, 2000, 2000},
    {1920, 1920, 1920, 1920, 1920}, {1602, 1601, 1602, 1601, 1602}, {1600, 1600, 1600, 1600, 1600},
    {960, 960, 960, 960, 960},      {801, 801, 800, 801, 801},      {800, 800, 800, 800, 800},
};

// Returns the row of kSamples for a rate, or 0 when nothing matches. The windows of 1 admit
// fractional rates: 29.97 is 0.97 from 29 and gives 4, while 30.00003 is more than 1 away and
// falls through to 5.
int RateIndex(double r) {
  if (std::fabs(r - 23) < 1) return 1;
  if (std::fabs(r - 24) < 0.001) return 2;
  if (std::fabs(r - 25) < 0.001) return 3;
  if (std::fabs(r - 29) < 1) return 4;
  if (std::fabs(r - 30) < 0.001) return 5;
  if (std::fabs(r - 50) < 0.001) return 6;
  if (std::fabs(r - 59) < 1) return 7;
  if (std::fabs(r - 60) < 0.001) return 8;
  return 0;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Lifetime

CMXFMuxerInputPin::CMXFMuxerInputPin(const WCHAR* name, CMXFMuxer* filter, CCritSec* lock, HRESULT* phr)
    : CMuxInputPin("MXF multiplexer input", name, filter, filter, lock, phr) {}

CMXFMuxerInputPin::~CMXFMuxerInputPin() = default;

// The constructor takes a CMXFMuxer as its filter, which is what the downcast relies on.
// VideoRules and AudioRules use the result untested, because CheckMediaType has already refused a
// null one.
CMXFMuxer* CMXFMuxerInputPin::Mux() const { return static_cast<CMXFMuxer*>(Host()); }

// ---------------------------------------------------------------------------------------------
// Connection

HRESULT CMXFMuxerInputPin::CheckMediaType(const CMediaType* pmt) {
  // Accepting a type has side effects: the rules set major_ and format_ and may rewrite the
  // muxer's profile, pattern and frame-rate index.
  CMXFMuxer* mux = Mux();
  if (!pmt || !mux) return VFW_E_TYPE_NOT_ACCEPTED;
  const bool video = pmt->majortype == MEDIATYPE_Video;
  const bool audio = pmt->majortype == MEDIATYPE_Audio;
  if (!video && !audio) return VFW_E_TYPE_NOT_ACCEPTED;
  if (!IsVideoSubtype(pmt->subtype) && pmt->subtype != MEDIASUBTYPE_PCM) return VFW_E_TYPE_NOT_ACCEPTED;
  // Read before the rules set major_, so that checking further types on a pin that already has one
  // does not ask for another input pin.
  const bool first = major_ == 0;
  accepted_ = *pmt;
  HRESULT hr = video ? VideoRules(pmt) : AudioRules(pmt);
  if (FAILED(hr)) {
    // Drops what an earlier accepted type left here, so that other pins no longer count this one
    // as video or sound.
    major_ = format_ = 0;
    return VFW_E_TYPE_NOT_ACCEPTED;
  }
  // An unconnected input pin stays on offer.
  return first ? mux->AddInputPin() : S_OK;
}

HRESULT CMXFMuxerInputPin::VideoRules(const CMediaType* pmt) {
  CMXFMuxer* mux = Mux();
  // Counts the other pins that hold a video type. This pin is left out, so checking it again does
  // not make it its own second video input.
  int v = 0;
  for (CMXFMuxerInputPin* p : mux->Inputs())
    if (p != this && p->Major() == kMajorVideo) ++v;
  tagMXFMuxerParams& rec = mux->Record();
  const uint32_t profile = rec.profile;
  const GUID& sub = pmt->subtype;
  if (sub == MEDIASUBTYPE_MPEG2_VIDEO) {
    major_ = kMajorVideo;
    format_ = kFormatMpeg2;
    // A preset profile is kept only for the first video input, and just the pattern is set. With
    // profile 32, a second MPEG-2 input has v = 1 and goes to SetDefaultProfile(3) instead.
    if ((profile == 32 || profile == 28) && v == 0)
      rec.pattern = 2;
    else
      mux->SetDefaultProfile(v > 0 ? 3 : 2);
  } else if (IsDv(sub)) {
    major_ = kMajorVideo;
    format_ = kFormatDv;
    if (v == 0 && profile == 99)
      rec.pattern = 2;
    else if (v == 0 && profile == 100)
      rec.pattern = 1;
    else
      mux->SetDefaultProfile(v > 0 ? 3 : 2);
  } else if (IsJ2k(sub)) {
    major_ = kMajorVideo;
    format_ = kFormatJ2k;
    if (v == 0 && (profile == 201 || profile == 202))
      rec.pattern = 1;
    else
      mux->SetDefaultProfile(v > 0 ? 3 : 2);
  } else {
    // This type is refused beside another video input. Otherwise it overwrites whatever profile
    // was set with 101, which in turn limits AudioRules to one sound input.
    if (v > 0) return VFW_E_TYPE_NOT_ACCEPTED;
    major_ = kMajorVideo;
    format_ = kFormatAvc;
    rec.profile = 101;
    rec.profileParam = 101;
    rec.family = 3;
    rec.pattern = 1;
  }
  // The frame rate picks the sound framing's cadence.
  if (pmt->pbFormat && pmt->cbFormat >= 48) {
    // Offset 40 is AvgTimePerFrame in VIDEOINFOHEADER and VIDEOINFOHEADER2, in units of 100 ns;
    // its 8 bytes are why 48 are required. 400000 gives 25 frames per second and index 3. Zero or
    // a negative value leaves the index as it was.
    int64_t per_frame = 0;
    std::memcpy(&per_frame, pmt->pbFormat + 40, 8);
    if (per_frame > 0) mux->SetFrameRateIndex(RateIndex(10000000.0 / static_cast<double>(per_frame)));
  }
  return S_OK;
}

HRESULT CMXFMuxerInputPin::AudioRules(const CMediaType* pmt) {
  CMXFMuxer* mux = Mux();
  const uint32_t profile = mux->Record().profile;
  if (profile == 28 || profile == 32 || profile == 99 || profile == 100 || profile == 101)
    for (CMXFMuxerInputPin* p : mux->Inputs())
      if (p != this && p->Major() == kMajorSound) return VFW_E_TYPE_NOT_ACCEPTED;
  // CheckMediaType tests major type and subtype separately, so an audio type with a video subtype
  // gets this far and is refused here.
  if (pmt->subtype != MEDIASUBTYPE_PCM) return VFW_E_TYPE_NOT_ACCEPTED;
  // Sample sizes and channel counts the framing cannot carry are refused here already.
  WAVEFORMATEX wfx;
  if (pmt->formattype != FORMAT_WaveFormatEx || !ReadWaveFormat(pmt, &wfx)) return VFW_E_TYPE_NOT_ACCEPTED;
  if ((wfx.wBitsPerSample != 16 && wfx.wBitsPerSample != 20 && wfx.wBitsPerSample != 24) ||
      wfx.nChannels < 1 || wfx.nChannels > 8)
    return VFW_E_TYPE_NOT_ACCEPTED;
  major_ = kMajorSound;
  format_ = kFormatPcm;
  // The same choice as in VideoRules: 2 for up to one video input, 3 for more.
  mux->SetDefaultProfile(mux->CountVideoInputs() <= 1 ? 2 : 3);
  return S_OK;
}

// Commits the agreed type: counts the input, shapes the output pins and, for sound, prepares the
// framing. It reads the profile and pattern that the rules behind CheckMediaType may have changed,
// so that check has to come first.
HRESULT CMXFMuxerInputPin::SetMediaType(const CMediaType* pmt) {
  CMXFMuxer* mux = Mux();
  if (!mux) return E_UNEXPECTED;
  tagMXFMuxerParams& rec = mux->Record();
  const uint32_t profile = rec.profile;
  // With single_file all inputs share the first output, which is bound to no input. With
  // per_essence the outputs belong to inputs: the first connected input takes over the existing
  // output and later ones add their own. Profile 300 goes either way, depending on the pattern.
  const bool single_file = profile == 28 || profile == 32 || profile == 99 ||
                           (profile == 300 && (rec.pattern == 2 || rec.pattern == 3));
  const bool per_essence = profile == 100 || profile == 101 || profile == 201 || profile == 202 ||
                           (profile == 300 && rec.pattern == 1);
  if (single_file && mux->FirstOutput()) mux->FirstOutput()->SetKind(kKindCompound, nullptr);
  // This pin counts as connected already.
  const int connected = mux->CountConnectedInputs();
  if (pmt->majortype == MEDIATYPE_Video) {
    if (pmt->subtype == MEDIASUBTYPE_MPEG2_VIDEO && pmt->formattype != FORMAT_VideoInfo &&
        pmt->formattype != FORMAT_MPEG2Video)
      return E_FAIL;
    mux->AddVideoInput(1);
    // Tells Disconnect that there is a count to take back. The format test above returns before
    // anything is counted.
    counted_ = true;
    if (per_essence) {
      if (connected < 2 && mux->FirstOutput())
        mux->FirstOutput()->SetKind(kKindVideo, this);
      else
        mux->AddOutputPin(kKindVideo, this);
    }
  } else {
    if (pmt->majortype != MEDIATYPE_Audio || pmt->subtype != MEDIASUBTYPE_PCM) return E_FAIL;
    WAVEFORMATEX wfx;
    if (!ReadWaveFormat(pmt, &wfx)) return E_FAIL;
    if (wfx.nSamplesPerSec != 48000 && wfx.nSamplesPerSec != 96000) return E_FAIL;
    // A format the framing cannot carry is refused rather than framed with a stale one.
    const int code = wfx.wBitsPerSample == 16   ? 0
                     : wfx.wBitsPerSample == 20 ? 1
                     : wfx.wBitsPerSample == 24 ? 2
                                                : -1;
    if (code < 0 || wfx.nChannels < 1 || wfx.nChannels > 8) return E_FAIL;
    const int bytes = code == 0 ? 2 : 3;
    // The framing steps through the input by channels * bytes, so padded layouts would be read out
    // of place. Two channels of 20 bits must have a block alignment of 6.
    if (wfx.nBlockAlign != wfx.nChannels * bytes) return E_FAIL;
    mux->SetAudioFormat(wfx.nChannels - 1, code, wfx.nBlockAlign, wfx.wBitsPerSample,
                        static_cast<int>(wfx.nSamplesPerSec));
    channels_ = wfx.nChannels;
    code_ = code;
    mux->AddAudioChannels(static_cast<int>(channels_));
    counted_ = true;
    // These profiles get one output per channel. Four channels on the first connected input reuse
    // the first output and add three; on a later input they add four.
    if (profile == 100 || profile == 101) {
      if (connected > 1) {
        for (uint32_t c = 0; c < channels_; ++c) mux->AddOutputPin(kKindAudio, this);
      } else {
        if (mux->FirstOutput()) mux->FirstOutput()->SetKind(kKindAudio, this);
        for (uint32_t c = 1; c < channels_; ++c) mux->AddOutputPin(kKindAudio, this);
      }
    } else if (per_essence) {
      if (connected < 2 && mux->FirstOutput())
        mux->FirstOutput()->SetKind(kKindAudio, this);
      else
        mux->AddOutputPin(kKindAudio, this);
    }
    // FrameAudio fails while these buffers are empty, so they must exist before the first sample.
    // Disconnect frees them.
    carry.assign(kFramingBuffer, 0);
    output.assign(kFramingBuffer, 0);
    carry_count = 0;
  }
  return CBaseInputPin::SetMediaType(pmt);
}

HRESULT CMXFMuxerInputPin::BreakConnect() {
  CMXFMuxer* mux = Mux();
  if (mux) mux->InputConnectionBroken();
  // When an attempt fails before the pin is connected, this keeps the other pins' rules from
  // counting it.
  if (!IsConnected()) major_ = format_ = 0;
  return CBaseInputPin::BreakConnect();
}

STDMETHODIMP CMXFMuxerInputPin::Disconnect() {
  CMXFMuxer* mux = Mux();
  // The counts are taken back while major_ and channels_ still hold the values they were added
  // with. Clearing counted_ afterwards keeps a repeated call from subtracting twice.
  if (mux && counted_) {
    if (major_ == kMajorVideo) mux->AddVideoInput(-1);
    if (major_ == kMajorSound) mux->AddAudioChannels(-static_cast<int>(channels_));
  }
  counted_ = false;
  accepted_ = CMediaType();
  carry.clear();
  carry.shrink_to_fit();
  output.clear();
  output.shrink_to_fit();
  carry_count = 0;
  channels_ = 0;
  HRESULT hr = CBaseInputPin::Disconnect();
  major_ = format_ = 0;
  return hr;
}

// ---------------------------------------------------------------------------------------------
// Sound framing

uint32_t CMXFMuxer::FrameSamples(int position) const {
  // An index outside the table uses row 0. Row 4 adds up to 8008 samples over five positions,
  // exactly five frames of 30000/1001 per second at 48 kHz.
  const int index = frame_rate_index_ >= 0 && frame_rate_index_ <= 8 ? frame_rate_index_ : 0;
  return kSamples[index][position % 5];
}

// Input bytes of a frame: 20-bit samples come in three bytes, like 24-bit ones. Each sound input
// frames with its own format and cadence position.
uint32_t CMXFMuxer::FrameBytes(CMXFMuxerInputPin* pin) const {
  // The result follows the pin's cadence, so it can change after each frame sent. Two channels of
  // 20 bits at index 3 give 2 * 1920 * 3 = 11520 bytes.
  return pin->Channels() * FrameSamples(pin->cadence) * (pin->SampleCode() == 0 ? 2 : 3);
}

HRESULT CMXFMuxer::SendAudioHeader(CMXFMuxerInputPin* pin) {
  const bool aes3 = m_Params.profile == 28;
  uint8_t h[8] = {'A', 'E', 'S', '3', static_cast<uint8_t>(aes3 ? 11 : 12), 0, 0, 0};
  // Byte 5 holds the rate in its top three bits, then the sample code and channels - 1. Index 3
  // with code 2 and two channels gives 0x40 | 0x10 | 0x01 = 0x51; with profile 28 the low part is
  // fixed, giving 0x57.
  const uint8_t rate = static_cast<uint8_t>(((frame_rate_index_ - 1) & 7) << 5);
  h[5] = static_cast<uint8_t>(rate | (aes3 ? 0x17 : (pin->SampleCode() << 3 | (pin->Channels() - 1))));
  if (pin->engine_input < 0) return E_FAIL;
  return mxfOutMuxWriteUnit(engine_, pin->engine_input, MXF_UNIT_SOUND_HEADER, h, 8) == 0 ? S_OK : E_FAIL;
}

// Builds one AES3 element of `samples` samples from interleaved input (of which only `held_bytes`
// are there, when nonzero) into the pin's output buffer; returns its size.
uint32_t CMXFMuxer::FrameElement(CMXFMuxerInputPin* pin, const BYTE* src, uint32_t samples,
                                 uint32_t held_bytes) {
  const uint32_t channels = pin->Channels();
  const uint32_t bps = pin->SampleCode() == 0 ? 2 : 3;
  uint8_t* out = pin->output.data();
  // A held count of 4000 bytes in 16-bit stereo is 1000 samples; the rest of the frame keeps the
  // zeros written below.
  const uint32_t have = held_bytes ? held_bytes / (channels * bps) : samples;
  {
    // Each sample takes eight 4-byte slots however many channels there are, so 1920 samples need
    // 61444 bytes. Slots of absent channels stay zero.
    const uint32_t size = 4 + samples * 32;
    std::memset(out, 0, size);  // samples that are not there are silence
    // Only the two rates whose sample count varies number their frames, from 1 to 5; the others
    // write 0.
    out[0] = frame_rate_index_ == 4 || frame_rate_index_ == 7 ? static_cast<uint8_t>(pin->cadence + 1) : 0;
    out[1] = static_cast<uint8_t>(samples);
    out[2] = static_cast<uint8_t>(samples >> 8);
    // One bit per channel present: two channels give 0x03, eight give 0xFF.
    out[3] = static_cast<uint8_t>((1u << channels) - 1);
    for (uint32_t s = 0; s < have; ++s) {
      for (uint32_t c = 0; c < channels; ++c) {
        const BYTE* in = src + (static_cast<size_t>(s) * channels + c) * bps;
        // Both shifts put the sample's top bit at bit 27 and leave the low four bits free: 0x1234
        // becomes 0x01234000 and 0x123456 becomes 0x01234560. The channel number and the
        // block-start flag go into those four bits.
        uint32_t word = bps == 2 ? static_cast<uint32_t>(in[0] | in[1] << 8) << 12
                                 : static_cast<uint32_t>(in[0] | in[1] << 8 | in[2] << 16) << 4;
        word |= c;
        if (c == 0 && s % 192 == 0) word |= 0x8;
        uint8_t* w = out + 4 + (static_cast<size_t>(s) * 8 + c) * 4;
        w[0] = static_cast<uint8_t>(word);
        w[1] = static_cast<uint8_t>(word >> 8);
        w[2] = static_cast<uint8_t>(word >> 16);
        w[3] = static_cast<uint8_t>(word >> 24);
      }
    }
    return size;
  }
}

// One frame of `samples` samples from interleaved input (of which only `held_bytes` are there, when
// nonzero) to the engine: D-10 as an AES3 element, else the samples as they came, from which the
// engine makes each track's element in one pass.
HRESULT CMXFMuxer::SendFrame(CMXFMuxerInputPin* pin, const BYTE* src, uint32_t samples, uint32_t held_bytes) {
  if (pin->engine_input < 0) return E_FAIL;
  int32_t rc;
  if (m_Params.profile == 28) {
    const uint32_t size = FrameElement(pin, src, samples, held_bytes);
    rc = mxfOutMuxWriteUnit(engine_, pin->engine_input, MXF_UNIT_SOUND, pin->output.data(), size);
  } else {
    const uint32_t whole = pin->Channels() * (pin->SampleCode() == 0 ? 2u : 3u);
    // A held count is cut to whole samples: 4003 bytes of 16-bit stereo become 4000. On this path
    // a short frame is sent short, without silence.
    const uint32_t bytes = held_bytes ? held_bytes / whole * whole : samples * whole;
    rc = mxfOutMuxWriteUnit(engine_, pin->engine_input, MXF_UNIT_SOUND_INTERLEAVED, src, bytes);
  }
  if (rc != 0) return E_FAIL;
  // Moves on only after the engine took the frame. Callers must therefore work out a frame's size
  // and sample count before calling.
  pin->cadence = (pin->cadence + 1) % 5;
  return S_OK;
}

HRESULT CMXFMuxer::FrameAudio(CMXFMuxerInputPin* pin, const BYTE* data, uint32_t length) {
  if (pin->carry.empty() || pin->output.empty() || pin->engine_input < 0 || !data) return E_FAIL;
  // A held frame is completed first.
  if (pin->carry_count > 0) {
    // Cannot wrap below zero as long as the frame-rate index stays the same: a full frame is sent
    // at once, and the cadence does not move while a partial one is held.
    const uint32_t need = FrameBytes(pin) - pin->carry_count;
    const uint32_t take = std::min(need, length);
    std::memcpy(pin->carry.data() + pin->carry_count, data, take);
    pin->carry_count += take;
    data += take;
    length -= take;
    if (pin->carry_count < FrameBytes(pin)) return S_OK;
    // Cleared before sending, so a frame that fails is not sent again by FlushAudio.
    pin->carry_count = 0;
    if (FAILED(SendFrame(pin, pin->carry.data(), FrameSamples(pin->cadence), 0))) {
      // As for every other failed frame: the run ends now.
      EngineFailed();
      return E_FAIL;
    }
  }
  while (length >= FrameBytes(pin)) {
    // Kept from before SendFrame, which moves the cadence. At index 4, 16-bit stereo frames
    // alternate between 6408 and 6404 bytes, and asking afterwards would advance data by the wrong
    // amount.
    const uint32_t bytes = FrameBytes(pin);
    if (FAILED(SendFrame(pin, data, FrameSamples(pin->cadence), 0))) {
      EngineFailed();
      return E_FAIL;
    }
    data += bytes;
    length -= bytes;
  }
  // The carry is empty by now, so the tail goes to its front. It is shorter than one frame and
  // waits for the next call.
  if (length > 0) std::memcpy(pin->carry.data(), data, length);
  pin->carry_count = length;
  return S_OK;
}

// Sends the last partial frame, filled up with silence for profile 28 and short otherwise. With
// nothing held it succeeds without sending, so a second call does no harm.
HRESULT CMXFMuxer::FlushAudio(CMXFMuxerInputPin* pin) {
  if (pin->carry_count == 0 || pin->carry.empty() || pin->engine_input < 0) return S_OK;
  const uint32_t held = pin->carry_count;
  pin->carry_count = 0;
  const uint32_t whole = pin->Channels() * (pin->SampleCode() == 0 ? 2u : 3u);
  // Less than one sample across all channels cannot be framed and is dropped without an error.
  if (held < whole) return S_OK;
  if (FAILED(SendFrame(pin, pin->carry.data(), FrameSamples(pin->cadence), held))) {
    m_State = State_Stopped;
    return E_FAIL;
  }
  return S_OK;
}

}  // namespace mxfmuxer
}  // namespace veltrane
