/*
 * Turns the media type offered to an input into a stream description for the MP4 engine, and links
 * that input to the engine through a pipe. The type check does the analysis, filling in the kind,
 * codec key, configuration bytes and picture or sound figures that Description later packs. When
 * streaming starts, Active creates the pipe, hands its read end to the engine and sends the
 * description through the write end, where the filter then writes samples. The pin list at the end
 * applies these steps to the connected pins and takes no lock itself.
 */
#include "mp4mux_internal.h"

#include <win32/module.h>
#include <win32/registry.h>
#include <win32/file.h>
#include <win32/strings.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>

namespace veltrane {
namespace mp4muxer {

namespace {

// 6,553,600 bytes for an input. MuxSample refuses a sample that does not fit in the free part, so
// this also caps the size of one sample.
constexpr uint32_t kInputPipeSize = 0x640000;

}  // namespace

// ---------------------------------------------------------------------------------------------
// Input pins

CMP4BaseInputPin::CMP4BaseInputPin(const WCHAR* name, CMP4MuxerFilter* filter, CCritSec* lock, HRESULT* phr)
    : CMuxInputPin("MP4 muxer input", name, filter, filter, lock, phr) {}

CMP4BaseInputPin::~CMP4BaseInputPin() { ClosePipe(); }

CMP4MuxerFilter* CMP4BaseInputPin::Mux() const { return static_cast<CMP4MuxerFilter*>(Host()); }

// Copies the bytes, so the caller's format block or bit buffer may go away afterwards. With n of 0
// the configuration becomes empty.
void CMP4BaseInputPin::SetConfiguration(const BYTE* p, size_t n) {
  config_.assign(p, p + n);
  config_length_ = static_cast<DWORD>(n);
}

// More than a test: accepting a type also rewrites the pin's stream figures and may add another
// input pin to the filter. A failed analysis is reported as a plain refusal, whatever its own
// error code was.
HRESULT CMP4BaseInputPin::CheckMediaType(const CMediaType* pmt) {
  if (!Mux()) return E_UNEXPECTED;
  const GUID& major = pmt->majortype;
  if (major != MEDIATYPE_Video && major != MEDIATYPE_Audio && major != MEDIATYPE_ScriptCommandType)
    return VFW_E_TYPE_NOT_ACCEPTED;
  if (!FindSubtype(pmt->subtype) && !(major == MEDIATYPE_ScriptCommandType && pmt->subtype == GUID_NULL))
    return VFW_E_TYPE_NOT_ACCEPTED;
  stored_ = *pmt;
  HRESULT hr;
  if (major == MEDIATYPE_Video)
    hr = AnalyseVideoType(pmt);
  else if (major == MEDIATYPE_Audio)
    hr = AnalyseAudioType(pmt);
  else
    return VFW_E_TYPE_NOT_ACCEPTED;
  return FAILED(hr) ? VFW_E_TYPE_NOT_ACCEPTED : hr;
}

// A zero kind_ marks a pin that has not yet taken a type. Its first type makes the filter add a
// spare input, so one stays free for the next stream; checking the same pin again adds nothing.
// With compatibility 1 a kind may be taken once: the first video pin finds a count of 0 and
// passes, a second untyped pin offered video finds 1 and is refused, while the first pin may still
// be checked again.
HRESULT CMP4BaseInputPin::AddNextPinIfNeeded(uint32_t kind) {
  CMP4MuxerFilter* mux = Mux();
  if (mux->Params().compatibility == 1 && mux->CountInputsOfKind(kind) > 0) {
    if (kind_ == 0) return VFW_E_TYPE_NOT_ACCEPTED;
    return S_OK;
  }
  if (kind_ == 0) return mux->AddInputPin();
  return S_OK;
}

HRESULT CMP4BaseInputPin::AnalyseVideoType(const CMediaType* pmt) {
  // Has to run before kind_ is set, because it tells a first type by the zero kind and counts the
  // pins that already have this one.
  HRESULT hr = AddNextPinIfNeeded(kKindVideo);
  if (FAILED(hr)) return hr;
  kind_ = kKindVideo;
  const SubtypeKey* s = FindSubtype(pmt->subtype);
  if (s && s->key) codec_key_ = s->key;
  const BYTE* fmt = pmt->pbFormat;
  ULONG n = pmt->cbFormat;
  // The structure ends in a variable-length array, so its fixed part is measured up to
  // dwSequenceHeader. Using sizeof would turn away a block that carries no sequence header.
  if (pmt->formattype == FORMAT_MPEG2Video && fmt && n >= offsetof(MPEG2VIDEOINFO, dwSequenceHeader)) {
    auto* m = reinterpret_cast<const MPEG2VIDEOINFO*>(fmt);
    duration_ = static_cast<double>(m->hdr.AvgTimePerFrame) / 1000.0;
    // The declared header length is checked against the real block size before anything is copied
    // from it.
    if (m->cbSequenceHeader != 0 && offsetof(MPEG2VIDEOINFO, dwSequenceHeader) + m->cbSequenceHeader <= n) {
      SetConfiguration(reinterpret_cast<const BYTE*>(m->dwSequenceHeader), m->cbSequenceHeader);
      width_ = static_cast<DWORD>(m->hdr.bmiHeader.biWidth);
      height_ = static_cast<DWORD>(m->hdr.bmiHeader.biHeight);
      aspect_x_ = static_cast<WORD>(m->hdr.dwPictAspectRatioX);
      aspect_y_ = static_cast<WORD>(m->hdr.dwPictAspectRatioY);
    }
    bit_rate_ = m->hdr.dwBitRate;
  } else if (pmt->formattype == FORMAT_VideoInfo2 && fmt && n >= sizeof(VIDEOINFOHEADER2)) {
    auto* v = reinterpret_cast<const VIDEOINFOHEADER2*>(fmt);
    duration_ = static_cast<double>(v->AvgTimePerFrame) / 1000.0;
    // Whatever follows the fixed header is taken as the codec configuration; a block of exactly
    // the header's size gives an empty one.
    SetConfiguration(fmt + sizeof(VIDEOINFOHEADER2), n - sizeof(VIDEOINFOHEADER2));
    bit_rate_ = v->dwBitRate;
    width_ = static_cast<DWORD>(v->bmiHeader.biWidth);
    height_ = static_cast<DWORD>(v->bmiHeader.biHeight);
    aspect_x_ = static_cast<WORD>(v->dwPictAspectRatioX);
    aspect_y_ = static_cast<WORD>(v->dwPictAspectRatioY);
  } else if (pmt->formattype == FORMAT_VideoInfo && fmt && n >= sizeof(VIDEOINFOHEADER)) {
    auto* v = reinterpret_cast<const VIDEOINFOHEADER*>(fmt);
    duration_ = static_cast<double>(v->AvgTimePerFrame) / 10000000.0;
    SetConfiguration(fmt + sizeof(VIDEOINFOHEADER), n - sizeof(VIDEOINFOHEADER));
    bit_rate_ = v->dwBitRate;
    width_ = static_cast<DWORD>(v->bmiHeader.biWidth);
    height_ = static_cast<DWORD>(v->bmiHeader.biHeight);
    // VIDEOINFOHEADER has no aspect ratio fields, so 1:1 is used.
    aspect_x_ = aspect_y_ = 1;
  } else if (pmt->formattype == FORMAT_MPEGVideo && fmt && n >= offsetof(MPEG1VIDEOINFO, bSequenceHeader)) {
    auto* m = reinterpret_cast<const MPEG1VIDEOINFO*>(fmt);
    duration_ = static_cast<double>(m->hdr.AvgTimePerFrame) / 1000.0;
    if (m->cbSequenceHeader != 0 && offsetof(MPEG1VIDEOINFO, bSequenceHeader) + m->cbSequenceHeader <= n)
      SetConfiguration(m->bSequenceHeader, m->cbSequenceHeader);
  }
  return hr;
}

HRESULT CMP4BaseInputPin::AnalyseAudioType(const CMediaType* pmt) {
  HRESULT hr = AddNextPinIfNeeded(kKindAudio);
  if (FAILED(hr)) return hr;
  kind_ = kKindAudio;
  // A format block shorter than a WAVEFORMATEX is refused.
  WAVEFORMATEX wfx;
  if (!ReadWaveFormat(pmt, &wfx)) return VFW_E_TYPE_NOT_ACCEPTED;
  const SubtypeKey* s = FindSubtype(pmt->subtype);
  if (s && s->key) codec_key_ = s->key;
  if (pmt->subtype == MEDIASUBTYPE_AAC_0180 || pmt->subtype == MEDIASUBTYPE_AAC_A106) {
    static const DWORD rates[] = {96000, 88200, 64000, 48000, 44100, 32000,
                                  24000, 22050, 16000, 12000, 11025, 8000};
    DWORD index = 0;
    for (DWORD i = 0; i < 12; ++i)
      if (rates[i] == wfx.nSamplesPerSec) index = i;
    // Builds the AAC configuration from the wave format: 5 bits of object type (2, low
    // complexity), 4 bits of rate index and 4 bits of channel count. These 13 bits fit the two
    // bytes created here. For 44100 Hz stereo the index is 4, giving 00010 0100 0010 and then
    // padding, which is 12 10 in hex.
    streams::CMP4BaseStream bits;
    if (FAILED(bits.Create(2))) return E_FAIL;
    bits.WriteBits(5, 2);
    bits.WriteBits(4, index);
    bits.WriteBits(4, wfx.nChannels);
    hr = bits.AlignWrite();
    // The buffer belongs to bits, so it has to be copied before bits leaves scope.
    SetConfiguration(bits.GetBuffer(), bits.GetWrittenBytes());
  } else if (wfx.cbSize > 0 && sizeof(WAVEFORMATEX) + wfx.cbSize <= pmt->cbFormat) {
    // Other codecs carry their configuration in the cbSize bytes after the wave format; a cbSize
    // reaching past the format block is ignored.
    SetConfiguration(pmt->pbFormat + sizeof(WAVEFORMATEX), wfx.cbSize);
  }
  channels_ = static_cast<BYTE>(wfx.nChannels);
  bit_rate_ = wfx.nAvgBytesPerSec * 8;
  // A zero sample rate gives a zero duration instead of a division by zero.
  duration_ = wfx.nSamplesPerSec
                  ? static_cast<double>(static_cast<long long>(10000000000.0 / wfx.nSamplesPerSec)) / 1000.0
                  : 0.0;
  return hr;
}

// Clearing kind_ gives the kind back: CountInputsOfKind no longer counts this pin, and its next
// type is treated as a first one.
STDMETHODIMP CMP4BaseInputPin::Disconnect() {
  stored_ = CMediaType();
  kind_ = 0;
  duration_ = 0;
  bit_rate_ = config_length_ = width_ = height_ = 0;
  aspect_x_ = aspect_y_ = 0;
  channels_ = 0;
  return CBaseInputPin::Disconnect();
}

// The returned config pointer refers to config_ itself, so it holds only until the configuration
// is next replaced or the pin is destroyed.
Mp4StreamInfo CMP4BaseInputPin::Description() const {
  Mp4StreamInfo info{};
  info.codec_index = CodecIndex(codec_key_);
  info.duration = static_cast<uint32_t>(static_cast<long long>(duration_ * 10000000.0));
  info.bit_rate = bit_rate_;
  info.width = width_;
  info.height = height_;
  info.config_length = config_length_;
  info.config = config_.empty() ? nullptr : config_.data();
  info.channels = channels_;
  info.aspect_x = aspect_x_;
  info.aspect_y = aspect_y_;
  return info;
}

// Needs a live engine, so the filter creates that first. A pin that still has its pipe is left as
// it is. On a failure after the pipe is made, the pipe stays open here and the filter's EndEngine
// closes it.
HRESULT CMP4BaseInputPin::Active() {
  CMuxInputPin::Active();
  if (pipe_) return S_OK;
  CMP4MuxerFilter* mux = Mux();
  if (!mux || !mux->Engine()) return E_FAIL;
  pipe_ = stream_pipe_create_block(kInputPipeSize, kPipeBlock);
  if (!pipe_) return E_OUTOFMEMORY;
  writer_ = &pipe_->writer;
  if (mp4OutMuxAddStream(mux->Engine(), 0, &pipe_->reader) != 0) return E_FAIL;
  Mp4StreamInfo info = Description();
  // The engine refuses descriptions it cannot write.
  if (writer_->control(writer_, 0, STREAM_CTRL_MP4_STREAM_INFO, &info, 43) != 0) return E_FAIL;
  description_sent_ = true;
  return S_OK;
}

HRESULT CMP4BaseInputPin::StopStream() {
  description_sent_ = false;
  return CMuxInputPin::StopStream();
}

// The writer lives inside the pipe, so it is finished and forgotten before the pipe is destroyed.
// Calling this again is harmless and returns false.
bool CMP4BaseInputPin::ClosePipe() {
  if (writer_) {
    writer_->finish(writer_, 0);
    writer_ = nullptr;
  }
  if (pipe_) {
    stream_pipe_destroy(pipe_);
    pipe_ = nullptr;
    return true;
  }
  return false;
}

// ---------------------------------------------------------------------------------------------
// Input list

bool CInputPinsCollection::Remove(CMP4BaseInputPin* pin) {
  auto it = std::find(pins_.begin(), pins_.end(), pin);
  if (it == pins_.end()) return false;
  pins_.erase(it);
  return true;
}

// A failing pin does not stop the loop; the others are still activated and the first error is
// returned.
HRESULT CInputPinsCollection::ActivateAll() {
  HRESULT first = S_OK;
  for (CMP4BaseInputPin* p : pins_) {
    if (!p->IsConnected()) continue;
    HRESULT hr = p->Active();
    if (FAILED(hr) && SUCCEEDED(first)) first = hr;
  }
  return first;
}

// Walks a copy, so a change to the list during StopStream cannot upset the loop.
void CInputPinsCollection::StopAll() {
  std::vector<CMP4BaseInputPin*> copy = pins_;
  for (CMP4BaseInputPin* p : copy)
    if (p->IsConnected()) p->StopStream();
}

// Unconnected spare pins are skipped: with two ended inputs and one spare the result is true. With
// nothing connected it is false, so an empty filter never counts as finished.
bool CInputPinsCollection::AllEnded() const {
  bool any = false;
  for (CMP4BaseInputPin* p : pins_) {
    if (!p->IsConnected()) continue;
    any = true;
    if (!p->Ended()) return false;
  }
  return any;
}

void CInputPinsCollection::ClosePipes() {
  for (CMP4BaseInputPin* p : pins_)
    if (p->IsConnected()) p->ClosePipe();
}

void CInputPinsCollection::DisconnectAll() {
  for (CMP4BaseInputPin* p : pins_) {
    if (IPin* peer = p->GetConnected()) {
      peer->Disconnect();
      p->Disconnect();
    }
  }
  // The filter's reference goes; pins still referenced elsewhere outlive the filter as orphans.
  std::vector<CMP4BaseInputPin*> copy;
  // The list is emptied before the references go, so a removal request arriving meanwhile finds no
  // pin and cannot drop a reference twice.
  copy.swap(pins_);
  for (CMP4BaseInputPin* p : copy) p->DropFilterReference(true);
}

}  // namespace mp4muxer
}  // namespace veltrane
