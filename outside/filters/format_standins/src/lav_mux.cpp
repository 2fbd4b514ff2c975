/*
 * Gathers samples from several input pins into one libavformat container and sends the bytes out
 * through a single pin. The pins hold no stream state: they pass samples and end marks, with their
 * index, to the filter, which handles them one at a time under stream_lock_. Pause from the
 * stopped state resets the run, the first sample opens the container, and the last connected input
 * to end closes it. The first failure is kept in failure_ and refuses everything after it until
 * the next such Pause. Where both locks are needed, lock_ is taken before stream_lock_.
 */
#include "lav_mux.h"

#include <cstring>

namespace format_standins {

CMuxInputPin::CMuxInputPin(CLavMuxFilter* filter, CCritSec* lock, HRESULT* phr, LPCWSTR name, int index)
    : CBaseInputPin("Multiplexer input", filter, lock, phr, name), owner_(filter), index_(index) {}

HRESULT CMuxInputPin::CheckMediaType(const CMediaType* mt) {
  return owner_->AcceptsInput(index_, *mt) ? S_OK : VFW_E_TYPE_NOT_ACCEPTED;
}

STDMETHODIMP CMuxInputPin::Receive(IMediaSample* sample) {
  // The base class checks the stream state first; while flushing it returns S_FALSE, and the
  // sample must not reach the container.
  HRESULT hr = CBaseInputPin::Receive(sample);
  if (hr != S_OK) return hr;
  return owner_->ReceiveOn(index_, sample);
}

STDMETHODIMP CMuxInputPin::EndOfStream() {
  HRESULT hr = CheckStreaming();
  if (hr != S_OK) return hr;
  return owner_->EndOfStreamOn(index_);
}

CLavMuxFilter::CLavMuxFilter(const char* name, LPUNKNOWN outer, REFCLSID clsid,
                             const std::vector<LPCWSTR>& inputs, LPCWSTR output, const GUID& output_subtype)
    : CBaseFilter(name, outer, &lock_, clsid) {
  HRESULT hr = S_OK;
  for (size_t i = 0; i < inputs.size(); ++i)
    inputs_.push_back(std::make_unique<CMuxInputPin>(this, &lock_, &hr, inputs[i], static_cast<int>(i)));
  output_ = std::make_unique<CByteStreamPin>(this, &lock_, &hr, output, output_subtype);
}

CLavMuxFilter::~CLavMuxFilter() { Close(); }

int CLavMuxFilter::GetPinCount() { return static_cast<int>(inputs_.size()) + 1; }

// Inputs come first and the output last: with two inputs, 0 and 1 are inputs and 2 is the output.
CBasePin* CLavMuxFilter::GetPin(int n) {
  if (n >= 0 && n < static_cast<int>(inputs_.size())) return inputs_[static_cast<size_t>(n)].get();
  return n == static_cast<int>(inputs_.size()) ? output_.get() : nullptr;
}

STDMETHODIMP CLavMuxFilter::Pause() {
  CAutoLock l(&lock_);
  // Only a start from the stopped state resets the run; pausing a running graph keeps the open
  // container.
  if (m_State == State_Stopped) {
    CAutoLock s(&stream_lock_);
    Close();
    ended_.assign(inputs_.size(), false);
    finished_ = false;
    failure_ = S_OK;
  }
  return CBaseFilter::Pause();
}

STDMETHODIMP CLavMuxFilter::Stop() {
  CAutoLock l(&lock_);
  // The pins are made inactive before stream_lock_ is taken, so Close waits only for a call
  // already under way. Close writes no trailer, so a stop before all inputs have ended leaves the
  // output without one.
  HRESULT hr = CBaseFilter::Stop();
  CAutoLock s(&stream_lock_);
  Close();
  return hr;
}

void CLavMuxFilter::Close() {
  if (ctx_) {
    // The I/O context belongs to io_, so it is detached here and released with io_ below.
    ctx_->pb = nullptr;
    avformat_free_context(ctx_);
    ctx_ = nullptr;
  }
  io_.reset();
  stream_of_input_.clear();
}

HRESULT CLavMuxFilter::Fail(HRESULT hr) {
  // Only the first failure is stored and reported to the graph; later ones just return their code.
  if (SUCCEEDED(failure_)) {
    failure_ = hr;
    NotifyEvent(EC_ERRORABORT, hr, 0);
  }
  return hr;
}

HRESULT CLavMuxFilter::Open() {
  QuietLibav();
  std::string muxer;
  AVDictionary* options = nullptr;
  HRESULT hr = ContainerFor(&muxer, &options);
  if (FAILED(hr)) return hr;
  if (avformat_alloc_output_context2(&ctx_, nullptr, muxer.c_str(), nullptr) < 0 || !ctx_) {
    av_dict_free(&options);
    return E_FAIL;
  }
  io_ = std::make_unique<CPinOutput>(output_.get());
  if (!io_->context()) {
    av_dict_free(&options);
    return E_OUTOFMEMORY;
  }
  ctx_->pb = io_->context();
  stream_of_input_.assign(inputs_.size(), -1);
  for (size_t i = 0; i < inputs_.size(); ++i) {
    if (!inputs_[i]->IsConnected()) continue;
    AVStream* st = avformat_new_stream(ctx_, nullptr);
    if (!st) return E_OUTOFMEMORY;
    hr = DescribeStream(static_cast<int>(i), inputs_[i]->Type(), st);
    if (FAILED(hr)) {
      av_dict_free(&options);
      return hr;
    }
    // Streams are numbered by connected inputs only. With input 0 unconnected and input 1
    // connected, the table becomes {-1, 0}.
    stream_of_input_[i] = st->index;
  }
  last_dts_.assign(ctx_->nb_streams, AV_NOPTS_VALUE);
  // Writing the header may change a stream's time base, so PacketTimes reads it from the stream
  // for each packet, after this point.
  const int r = avformat_write_header(ctx_, &options);
  av_dict_free(&options);
  // A failure recorded by the output pin says more than libavformat's code, so it is preferred.
  if (r < 0) return FAILED(io_->failure()) ? io_->failure() : E_FAIL;
  return S_OK;
}

void CLavMuxFilter::PacketTimes(int, IMediaSample* sample, AVStream* stream, AVPacket* packet) {
  REFERENCE_TIME start = 0, stop = 0;
  if (FAILED(sample->GetTime(&start, &stop))) {
    packet->pts = packet->dts = AV_NOPTS_VALUE;
    return;
  }
  packet->pts = FromRefTime(start, stream->time_base);
  // The difference of two converted times: in a 1/90000 time base, 400000 to 800000 becomes 3600
  // to 7200, duration 3600.
  packet->duration = FromRefTime(stop, stream->time_base) - packet->pts;
  LONGLONG media_start = 0, media_stop = 0;
  packet->dts = SUCCEEDED(sample->GetMediaTime(&media_start, &media_stop))
                    ? FromRefTime(media_start, stream->time_base)
                    : packet->pts;
}

HRESULT CLavMuxFilter::ReceiveOn(int index, IMediaSample* sample) {
  CAutoLock s(&stream_lock_);
  if (FAILED(failure_)) return failure_;
  if (finished_) return S_FALSE;
  if (!ctx_) {
    HRESULT hr = Open();
    if (FAILED(hr)) return Fail(hr);
  }
  const int stream_index = stream_of_input_[static_cast<size_t>(index)];
  if (stream_index < 0) return S_OK;
  AVStream* stream = ctx_->streams[stream_index];
  BYTE* data = nullptr;
  if (const HRESULT got = sample->GetPointer(&data); FAILED(got)) return got;
  const LONG size = sample->GetActualDataLength();
  if (size <= 0) return S_OK;
  AVPacket* packet = av_packet_alloc();
  if (!packet || av_new_packet(packet, size) < 0) {
    av_packet_free(&packet);
    return Fail(E_OUTOFMEMORY);
  }
  // The muxer may hold packets back for interleaving after this call returns, so the data is
  // copied out of the sample.
  std::memcpy(packet->data, data, static_cast<size_t>(size));
  packet->stream_index = stream_index;
  if (sample->IsSyncPoint() == S_OK) packet->flags |= AV_PKT_FLAG_KEY;
  PacketTimes(index, sample, stream, packet);
  // Decoding times rise strictly, as every container needs.
  int64_t& last = last_dts_[static_cast<size_t>(stream_index)];
  if (packet->dts != AV_NOPTS_VALUE) {
    // With last at 3600, another packet at 3600 moves to 3601, and its presentation time is raised
    // to match. Packets without times leave last alone.
    if (last != AV_NOPTS_VALUE && packet->dts <= last) packet->dts = last + 1;
    if (packet->pts != AV_NOPTS_VALUE && packet->pts < packet->dts) packet->pts = packet->dts;
    last = packet->dts;
  }
  const int r = av_interleaved_write_frame(ctx_, packet);
  // The write call has already taken over the data; this frees only the emptied packet structure.
  av_packet_free(&packet);
  if (r < 0) return Fail(FAILED(io_->failure()) ? io_->failure() : E_FAIL);
  return S_OK;
}

HRESULT CLavMuxFilter::EndOfStreamOn(int index) {
  CAutoLock s(&stream_lock_);
  if (FAILED(failure_)) return failure_;
  // ended_ has its full size only after the first Pause.
  if (ended_.size() != inputs_.size()) return E_UNEXPECTED;
  ended_[static_cast<size_t>(index)] = true;
  for (size_t i = 0; i < inputs_.size(); ++i)
    if (inputs_[i]->IsConnected() && !ended_[i]) return S_OK;
  if (finished_) return S_OK;
  finished_ = true;
  // No input brought a sample, so the container is opened now to give a header and trailer.
  if (!ctx_) {
    HRESULT hr = Open();
    if (FAILED(hr)) return Fail(hr);
  }
  if (av_write_trailer(ctx_) < 0) return Fail(FAILED(io_->failure()) ? io_->failure() : E_FAIL);
  // Pushes out bytes still buffered, so that they precede the end of the stream and a late write
  // failure shows up below.
  avio_flush(ctx_->pb);
  if (FAILED(io_->failure())) return Fail(io_->failure());
  return output_->DeliverEndOfStream();
}

}  // namespace format_standins
