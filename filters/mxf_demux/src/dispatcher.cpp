// The data dispatcher: on the reader thread, turns each pulled buffer into units. Picture and plain
// PCM units are cut from the read window without copying; AES3 sound and external units are copied
// from their sinks.
#include <cmath>
#include <cstring>
#include <new>

#include "mxf_splitter.h"
#include "track_sink.h"

namespace veltrane {
namespace mxfsplitter {

namespace {
bool PictureKind(uint32_t k) { return k >= 2 && k <= 127; }
bool SoundKind(uint32_t k) { return k >= 201 && k <= 258; }
BufferStream* SinkOf(CStreamInfoBase* s) {
  if (!s || !s->output || !s->output->Track()) return nullptr;
  return s->output->Track()->format.binding.stream;
}
}  // namespace

CDataDispatcher::~CDataDispatcher() { ReleaseSinks(); }

HRESULT CDataDispatcher::Init() {
  engine_ = filter_->Engine();
  if (!engine_) return E_FAIL;
  MxfReaderSettings zero{};
  reader_ = mxfInDemuxNewReader(engine_, &zero);
  if (!reader_) return E_FAIL;
  info_ = filter_->FileInfo();
  bool sound = false;
  for (uint32_t i = 0; i < info_.track_count; ++i)
    if (CStreamInfoBase* s = filter_->Streams().ByTrack(i); s && !s->picture) sound = true;
  if (sound) {
    try {
      unit_buffer_.assign(131072, 0);
      channel_buffer_.assign(131072, 0);
    } catch (const std::bad_alloc&) {
      return E_OUTOFMEMORY;
    }
  }
  return S_OK;
}

void CDataDispatcher::ReleaseSinks() {
  for (uint32_t i = 0; i < info_.track_count; ++i) {
    for (CStreamInfoBase* s : filter_->Streams().List()) {
      if (s->track_index != i || !s->output || !s->output->Track()) continue;
      MxfTrackBinding& b = s->output->Track()->format.binding;
      if (b.stream) {
        if (engine_ && reader_) mxfInDemuxDisableTrack(engine_, reader_, &b);
        b.stream->release(b.stream);
        b.stream = nullptr;
      }
    }
  }
}

void CDataDispatcher::ClearPending() {
  pending_window_ = false;
  pending_stream_ = nullptr;
  pending_track_ = nullptr;
  pending_pos_ = 0;
  pending_bytes_ = 0;
}

HRESULT CDataDispatcher::OnPulledSample(IMediaSample* sample, REFERENCE_TIME start) {
  CSequentialAllocator* seq = filter_->Input()->SequentialAllocator();
  if (!seq) return E_FAIL;
  seq->AddSample(sample);
  BYTE* data = seq->ReadPointer();
  const LONG length = seq->WindowBytes();
  if (!data) return E_FAIL;
  // The bytes before this sample in the window (it may have started again at this sample).
  const LONG before = length - std::max<LONG>(sample->GetActualDataLength(), 0);
  const int64_t position = start / UNITS - before;
  LONG consumed = 0;
  // The engine takes the keys between the units from the window (no read of its own) while it lasts.
  struct Lend {
    CStreamInfoCollector& streams;
    void To(const BYTE* p, int64_t at, LONG n) {
      for (CStreamInfoBase* s : streams.List())
        if (BufferStream* b = SinkOf(s))
          MxfTrackSink::SetWindow(b, p, at, static_cast<uint32_t>(std::max<LONG>(n, 0)));
    }
    ~Lend() { To(nullptr, 0, 0); }
  } lend{filter_->Streams()};
  lend.To(data, position, length);
  HRESULT hr = Process(position, data, length, &consumed);
  lend.To(nullptr, 0, 0);
  // The units cut so far go downstream together when the reads cross a half of the block (a wake
  // of each queue thread per half, not per read), or 10 ms after the last hand-off (a slow source:
  // units are not kept back from a playing graph), before a failure, before the window is dropped
  // and before it wraps (the wrap waits for the buffers that samples still hold).
  const LONG half = std::max<LONG>(seq->BlockBytes() / 2, 1);
  const LONG end = seq->WindowEnd();
  const LONG began = end - std::max<LONG>(sample->GetActualDataLength(), 0);
  const auto now = std::chrono::steady_clock::now();
  if (FAILED(hr) || filter_->drop_window.load() || end >= seq->BlockBytes() || began / half != end / half ||
      now - last_hand_off_ >= std::chrono::milliseconds(10)) {
    last_hand_off_ = now;
    CAutoLock p(filter_->PinsLock());
    for (const auto& o : filter_->Outputs()) o->SendHeld();
  }
  if (filter_->drop_window.exchange(false)) {
    seq->Flush();
    ClearPending();
    return SUCCEEDED(hr) ? S_OK : hr;
  }
  HRESULT c = seq->Consume(consumed);
  if (c == VFW_E_NOT_COMMITTED) return S_FALSE;
  if (FAILED(c)) return c;
  return hr;
}

HRESULT CDataDispatcher::CheckSinks() {
  for (CStreamInfoBase* s : filter_->Streams().List())
    if (BufferStream* b = SinkOf(s); b && MxfTrackSink::Failed(b)) return E_FAIL;
  return S_OK;
}

HRESULT CDataDispatcher::SelectUnit(const MxfUnitInfo& info, CStreamInfoBase* stream, MxfTrackInfo* track) {
  const uint32_t kind = track->format.kind;
  BufferStream* sink = SinkOf(stream);
  pending_window_ = false;
  if (PictureKind(kind) || (SoundKind(kind) && sink && MxfTrackSink::Counts(sink))) {
    // Bytes that need no assembly: cut from the read window.
    pending_pos_ = info.position;
    pending_bytes_ = static_cast<LONG>(std::min<uint32_t>(info.size, 0x7FFFFFFF));
    pending_window_ = true;
  } else if (SoundKind(kind)) {
    if (first_part_ == 0) first_part_ = info.position;
    uint32_t size = 0;
    sink->control(sink, 0, STREAM_CTRL_MXF_GET_UNIT_SIZE, &size, 4);
    if (size == 0) return S_OK;
    if (first_part_ == 0) return E_FAIL;
    pending_pos_ = first_part_;
    pending_bytes_ = static_cast<LONG>(size);
    first_part_ = 0;
  } else {
    return S_OK;
  }
  pending_stream_ = stream;
  pending_track_ = track;
  return S_OK;
}

HRESULT CDataDispatcher::Times(CStreamInfoBase* s, REFERENCE_TIME* start, REFERENCE_TIME* stop) {
  if (s->picture && s->index && !s->index->Empty()) {
    if (const SampleEntry* e = s->index->Current()) {
      // Rounded: truncating 0.08 s would give 799,999.
      *start = s->running_base + std::llround(e->start * UNITS) - s->key_time_offset;
      *stop = *start + std::llround(e->duration * UNITS);
      s->last_stop = *stop;
      return S_OK;
    }
    // Past the index (a short or damaged one): one frame after the last.
    *start = s->last_stop;
    *stop = *start + s->unit_duration;
    s->last_stop = *stop;
    return S_OK;
  }
  *start = s->running_base;
  *stop = *start + s->unit_duration;
  s->running_base += s->unit_duration;
  return S_OK;
}

HRESULT CDataDispatcher::DeliverCopy(CStreamInfoBase* s, MxfTrackInfo* track, const BYTE* p, LONG n) {
  REFERENCE_TIME start = 0, stop = 0;
  HRESULT hr = Times(s, &start, &stop);
  if (FAILED(hr)) return hr;
  if (s->index) s->index->Next();
  const auto* d = static_cast<const MxfSoundDescriptor*>(track->format.descriptor);
  const uint32_t channels = d ? d->channels : 1;
  if (filter_->Params().separateAudioChannels && s->per_channel && channels >= 2 && d) {
    const uint32_t kind = track->format.kind;
    const uint32_t bits = d->bits;
    const uint32_t size = bits == 16 ? 2 : 3;
    LONG block = 0;
    if (kind == MXF_KIND_PCM || kind == MXF_KIND_AES3)
      block = n / static_cast<LONG>(channels);
    else if (kind == MXF_KIND_D10_AES3)
      block = static_cast<LONG>(bits * ((static_cast<uint32_t>(n) / channels) / 24));
    if (block <= 0) return S_OK;
    const uint32_t out_size = kind == MXF_KIND_D10_AES3 ? (bits == 16 ? 2 : 3) : size;
    const size_t rounded = (static_cast<size_t>(block) + out_size - 1) / out_size * out_size;
    if (channel_buffer_.size() < rounded * channels) channel_buffer_.resize(rounded * channels);
    const uint32_t in_size = kind == MXF_KIND_D10_AES3 ? 3 : size;
    const uint32_t skip = kind == MXF_KIND_D10_AES3 && bits == 16 ? 1 : 0;
    for (uint32_t c = 0; c < channels; ++c) {
      BYTE* out = channel_buffer_.data() + c * rounded;
      size_t written = 0;
      for (size_t k = 0; written < static_cast<size_t>(block); ++k) {
        const size_t at = (k * channels + c) * in_size;
        if (at + in_size > static_cast<size_t>(n)) break;  // never past the unit
        std::memcpy(out + written, p + at + skip, out_size);
        written += out_size;
      }
    }
    for (uint32_t c = 0; c < channels; ++c) {
      for (CStreamInfoBase* x : filter_->Streams().List()) {
        if (x->track_index != s->track_index || !x->per_channel || x->channel_index != c) continue;
        if (!x->output || !x->output->IsConnected()) continue;
        hr = x->output->DeliverCopy(channel_buffer_.data() + c * rounded, block, start, stop, 1.0);
        if (FAILED(hr)) return hr;
      }
    }
    return S_OK;
  }
  return s->output->DeliverCopy(p, n, start, stop, 1.0);
}

HRESULT CDataDispatcher::Process(int64_t position, BYTE* data, LONG length, LONG* consumed) {
  CStreamInfoCollector& streams = filter_->Streams();
  if (streams.SeekPending()) {
    if (streams.Count() == 0) return E_FAIL;
    const int64_t at = streams.seek_byte_position;
    if (mxfInDemuxSeek(engine_, reader_, at > 0 ? at - 20 : 0) != 0) return E_FAIL;
    for (CStreamInfoBase* s : streams.List()) {
      if (BufferStream* b = SinkOf(s)) b->control(b, 0, STREAM_CTRL_MXF_RESET, nullptr, 0);
      s->reposition_pending = false;
    }
    ClearPending();
    first_part_ = 0;
    // The reader was moved to the same place with a flush, so this window already holds the bytes
    // from there: waiting for the next buffer would lose a file that fits in one.
  }
  const LONG window_limit = filter_->Input()->SequentialAllocator()->BlockBytes() / 2;
  HRESULT result = S_OK;
  for (;;) {
    if (pending_bytes_ == 0) {
      const int32_t r = mxfInDemuxReadNext(engine_, reader_);
      if (r < 0) return E_FAIL;
      if (FAILED(CheckSinks())) return E_FAIL;
      if (r == 0) {
        filter_->Input()->StopReading();
        if (filter_->NoInternalStreams()) *consumed += length;
        return result;
      }
      for (CStreamInfoBase* s : streams.List()) {
        BufferStream* b = SinkOf(s);
        if (!b) continue;
        MxfUnitInfo info{};
        if (b->control(b, 0, STREAM_CTRL_MXF_GET_UNIT_INFO, &info, sizeof(info)) != 0 || info.size == 0)
          continue;
        HRESULT hr = SelectUnit(info, s, s->output->Track());
        if (FAILED(hr)) return hr;
        break;
      }
      if (pending_bytes_ == 0) continue;
    }
    CStreamInfoBase* s = pending_stream_;
    MxfTrackInfo* track = pending_track_;
    if (track->format.external) {
      BufferStream* b = SinkOf(s);
      const BYTE* bytes = b ? b->reserve(b, 0) : nullptr;
      if (!bytes) return E_OUTOFMEMORY;
      if (SoundKind(track->format.kind)) {
        if (unit_buffer_.size() < static_cast<size_t>(pending_bytes_)) unit_buffer_.resize(pending_bytes_);
        if (b->control(b, 0, STREAM_CTRL_MXF_READ_UNIT, unit_buffer_.data(),
                       static_cast<uint32_t>(pending_bytes_)) != 0)
          return E_FAIL;
        bytes = unit_buffer_.data();
      }
      result = DeliverCopy(s, track, bytes, pending_bytes_);
      b->control(b, 0, STREAM_CTRL_MXF_CLEAR_COUNT, nullptr, 0);
      ClearPending();
      if (FAILED(result)) return result;
      // Every connected pin external: the opened file's bytes are not needed, the units are.
      if (filter_->NoInternalStreams() && WaitForSingleObject(filter_->StopEvent(), 0) == WAIT_OBJECT_0) {
        *consumed += length;
        return result;
      }
      continue;
    }
    if (pending_window_) {
      if (pending_bytes_ > window_limit) {
        ClearPending();
        return E_FAIL;  // larger than the read window can ever hold
      }
      if (pending_pos_ < position) {
        // Its bytes went by before the reader got here: it cannot be cut out any more.
        ClearPending();
        continue;
      }
      if (pending_pos_ >= position + length) {
        *consumed += length;
        return result;
      }
      if (pending_pos_ > position) {
        const LONG skip = static_cast<LONG>(pending_pos_ - position);
        *consumed += skip;
        data += skip;
        length -= skip;
        position = pending_pos_;
      }
      if (length < pending_bytes_) return result;  // the rest of the unit comes with the next buffer
      if (!s->picture && filter_->Params().separateAudioChannels && s->per_channel) {
        result = DeliverCopy(s, track, data, pending_bytes_);  // split into the channels' pins
      } else {
        REFERENCE_TIME start = 0, stop = 0;
        HRESULT hr = Times(s, &start, &stop);
        if (FAILED(hr)) return hr;
        if (s->index) s->index->Next();
        result = s->output->DeliverWindow(data, pending_bytes_, start, stop, 1.0);
      }
      *consumed += pending_bytes_;
      data += pending_bytes_;
      length -= pending_bytes_;
      position += pending_bytes_;
      ClearPending();
      if (FAILED(result)) return result;
      continue;
    }
    // Sound stored in the file: the assembled unit, copied once, from the sink's staging area.
    BufferStream* b = SinkOf(s);
    const LONG n = pending_bytes_;
    ClearPending();
    if (const uint8_t* unit = b ? MxfTrackSink::TakeUnit(b, static_cast<uint32_t>(n)) : nullptr) {
      result = DeliverCopy(s, track, unit, n);
      if (FAILED(result)) return result;
    }
  }
}

}  // namespace mxfsplitter
}  // namespace veltrane
