// Demultiplexer over libavformat: pulls the file through the upstream IAsyncReader and puts each
// stream's packets out on a pin of its own, through one output queue per pin.
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include <ffmpeg_filters/ids.h>

#include "ffcommon.h"
#include "fffilters.h"
#include "paramstore.h"

namespace ffstandin {
namespace {

class CFFDemux;

// A sample whose bytes are a demultiplexed packet's own reference-counted buffer: packets go
// downstream without a copy, and the packet's reference goes when the sample comes back.
class CPacketSample : public CMediaSample {
 public:
  CPacketSample(CBaseAllocator* a, HRESULT* phr)
      : CMediaSample("Packet sample", a, phr), packet_(av_packet_alloc()) {
    if (!packet_ && phr) *phr = E_OUTOFMEMORY;
  }
  ~CPacketSample() override { av_packet_free(&packet_); }
  // Takes over the reference of `pkt`, which is left blank.
  HRESULT Take(AVPacket* pkt) {
    av_packet_unref(packet_);
    av_packet_move_ref(packet_, pkt);
    if (av_packet_make_refcounted(packet_) < 0) return E_OUTOFMEMORY;
    return SetPointer(packet_->data, packet_->size);
  }
  // Bytes made here (a converted packet) in a buffer of the sample's own.
  HRESULT Copy(const uint8_t* data, size_t size) {
    av_packet_unref(packet_);
    if (size > static_cast<size_t>(INT32_MAX) || av_new_packet(packet_, static_cast<int>(size)) < 0)
      return E_OUTOFMEMORY;
    if (size) std::memcpy(packet_->data, data, size);
    return SetPointer(packet_->data, packet_->size);
  }
  void Drop() {
    av_packet_unref(packet_);
    m_pBuffer = nullptr;
    m_cbBuffer = m_lActual = 0;
  }

 private:
  AVPacket* packet_;
};

// Hands out packet samples, as many as the pin asked for: their count still bounds what is in
// flight downstream.
class CPacketAllocator : public CBaseAllocator {
 public:
  explicit CPacketAllocator(HRESULT* phr) : CBaseAllocator("Packet allocator", nullptr, phr) {}
  ~CPacketAllocator() override { ReallyFree(); }
  STDMETHODIMP ReleaseBuffer(IMediaSample* s) override {
    if (s) static_cast<CPacketSample*>(s)->Drop();
    return CBaseAllocator::ReleaseBuffer(s);
  }

 protected:
  HRESULT Alloc() override {
    CAutoLock l(&m_Lock);
    HRESULT hr = CBaseAllocator::Alloc();
    if (FAILED(hr)) return hr;
    if (hr == S_FALSE && m_lAllocated > 0) return S_OK;
    ReallyFree();
    for (LONG i = 0; i < m_lCount; ++i) {
      HRESULT h = S_OK;
      auto* s = new CPacketSample(this, &h);
      if (FAILED(h)) {
        delete s;
        return h;
      }
      m_lFree.Add(s);
      ++m_lAllocated;
    }
    m_bChanged = FALSE;
    return S_OK;
  }
  void Free() override {}

 private:
  void ReallyFree() {
    while (CMediaSample* s = m_lFree.RemoveHead()) delete s;
    m_lAllocated = 0;
  }
};

class CDemuxInputPin : public CBasePin {
 public:
  CDemuxInputPin(CFFDemux* f, CCritSec* lock, HRESULT* phr);
  ~CDemuxInputPin() override;
  HRESULT CheckMediaType(const CMediaType* pmt) override;
  HRESULT CheckConnect(IPin* pPin) override;
  HRESULT CompleteConnect(IPin* pReceivePin) override;
  HRESULT BreakConnect() override;
  STDMETHODIMP BeginFlush() override { return S_OK; }
  STDMETHODIMP EndFlush() override { return S_OK; }
  IAsyncReader* reader() const { return reader_.get(); }

 private:
  CFFDemux* demux_;
  ComPtr<IAsyncReader> reader_;
};

class CDemuxOutputPin : public CBaseOutputPin {
 public:
  CDemuxOutputPin(CFFDemux* f, CCritSec* lock, HRESULT* phr, LPCWSTR name, std::vector<CMediaType> types,
                  int stream, LONG buffer_size, LONG packets);
  ~CDemuxOutputPin() override;
  STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void** ppv) override;
  HRESULT CheckMediaType(const CMediaType* pmt) override {
    for (const CMediaType& t : types_)
      if (*pmt == t) return S_OK;
    return VFW_E_TYPE_NOT_ACCEPTED;
  }
  HRESULT GetMediaType(int i, CMediaType* pmt) override {
    if (i < 0) return E_INVALIDARG;
    if (static_cast<size_t>(i) >= types_.size()) return VFW_S_NO_MORE_ITEMS;
    *pmt = types_[static_cast<size_t>(i)];
    return S_OK;
  }
  HRESULT DecideBufferSize(IMemAllocator* a, ALLOCATOR_PROPERTIES* p) override;
  // Always the pin's own packet allocator, whatever the input pin offers.
  HRESULT DecideAllocator(IMemInputPin* pin, IMemAllocator** alloc) override;
  HRESULT Active() override;
  HRESULT Inactive() override;
  // From the demux thread.
  // Takes over the packet's reference.
  HRESULT DeliverPacket(AVPacket* pkt, AVRational tb, int64_t start_pts);
  void QueueEndOfStream();
  void QueueBeginFlush();
  void QueueEndFlush();
  void QueueNewSegment(REFERENCE_TIME start);
  void DecommitAllocator() {
    if (m_pAllocator) m_pAllocator->Decommit();
  }
  void CommitAllocator() {
    if (m_pAllocator) m_pAllocator->Commit();
  }
  int stream() const { return stream_; }
  // An avcC stream: its NAL length size and its parameter sets as start-coded units.
  void SetAvcConfiguration(const AVCodecParameters* p) {
    if (p->codec_id != AV_CODEC_ID_H264 || p->extradata_size <= 6 || p->extradata[0] != 1) return;
    nal_length_ = (p->extradata[4] & 3) + 1;
    parameter_sets_ = AnnexBParameterSets(p);
  }

 private:
  CFFDemux* demux_;
  std::vector<CMediaType> types_;
  int stream_;
  LONG buffer_size_;
  LONG packets_;
  std::unique_ptr<COutputQueue> queue_;
  bool discontinuity_ = true;
  int nal_length_ = 0;
  std::vector<uint8_t> parameter_sets_;
};

// Seeking shared by every output pin (the filter is its outer object).
class CDemuxSeeking : public CSourceSeeking {
 public:
  CDemuxSeeking(CFFDemux* f, LPUNKNOWN outer, HRESULT* phr);
  void SetDuration(REFERENCE_TIME d) {
    CAutoLock l(&lock_);
    m_rtDuration = m_rtStop = d;
    m_rtStart = 0;
  }
  REFERENCE_TIME Start() {
    CAutoLock l(&lock_);
    return m_rtStart;
  }
  // The stop position when one was set before the end; -1 when the stream runs to its end.
  REFERENCE_TIME StopBeforeEnd() {
    CAutoLock l(&lock_);
    return m_rtStop < m_rtDuration ? m_rtStop : -1;
  }
  STDMETHODIMP GetCurrentPosition(LONGLONG* p) override;
  CCritSec lock_;

 protected:
  HRESULT ChangeStart() override;
  HRESULT ChangeStop() override { return S_OK; }
  HRESULT ChangeRate() override { return m_dRateSeeking == 1.0 ? S_OK : E_INVALIDARG; }

 private:
  CFFDemux* demux_;
};

// Settings that hosts give the program-stream demultiplexer (values are kept, not interpreted).
std::vector<ParamDef> DemuxParams() {
  return {
      {PARAM_DvdDemux1, VT_I4, 0}, {PARAM_DvdDemux2, VT_I4, 0}, {PARAM_DvdDemux3, VT_I4, 0},
      {PARAM_DvdDemux4, VT_I4, 0}, {PARAM_DvdDemux5, VT_I4, 0}, {PARAM_DvdDemux6, VT_I4, 0},
  };
}

class CFFDemux : public CBaseFilter {
 public:
  CFFDemux(LPUNKNOWN pUnk, HRESULT* phr, REFCLSID clsid, bool program_stream);
  ~CFFDemux() override;
  DECLARE_IUNKNOWN
  STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    // The program-stream demultiplexer takes its host's settings.
    if (program_stream_ && (riid == IID_IModuleConfig || riid == IID_IPersistStream))
      return GetInterface(static_cast<IModuleConfig*>(&params_), ppv);
    return CBaseFilter::NonDelegatingQueryInterface(riid, ppv);
  }
  int GetPinCount() override { return 1 + static_cast<int>(outputs_.size()); }
  CBasePin* GetPin(int n) override {
    if (n == 0) return &input_;
    if (n > 0 && n <= static_cast<int>(outputs_.size())) return outputs_[static_cast<size_t>(n - 1)].get();
    return nullptr;
  }
  STDMETHODIMP Pause() override;
  STDMETHODIMP Stop() override;

  HRESULT Open(IAsyncReader* reader);
  void Close();
  HRESULT Restart();  // after a seek
  bool program_stream() const { return program_stream_; }
  // An MPEG program or transport stream, whose packets carry presentation times.
  bool systems_stream() const { return systems_stream_; }
  CDemuxSeeking* seeking() { return &seeking_; }
  std::atomic<REFERENCE_TIME> position{0};

 private:
  HRESULT OpenFormat();
  void CloseFormat();
  static int ReadPacket(void* opaque, uint8_t* buf, int size);
  static int64_t Seek(void* opaque, int64_t offset, int whence);
  void StartThread();
  void StopThread();
  void Run();

  CCritSec lock_;
  CDemuxInputPin input_;
  CDemuxSeeking seeking_;
  CParamStore params_;
  std::vector<std::unique_ptr<CDemuxOutputPin>> outputs_;
  std::vector<std::unique_ptr<CDemuxOutputPin>> retired_;
  std::vector<int> stream_to_pin_;
  bool program_stream_;
  bool systems_stream_ = false;
  AVFormatContext* fmt_ = nullptr;
  AVIOContext* io_ = nullptr;
  ComPtr<IAsyncReader> reader_;
  int64_t io_pos_ = 0;
  LONGLONG io_length_ = -1;  // the reader's length when last asked
  int64_t start_pts_ = 0;    // file start time in AV_TIME_BASE
  bool fresh_ = false;       // nothing read since the file was opened
  std::thread thread_;
  std::atomic<bool> stop_{false};
  CCritSec thread_lock_;
};

// ---- input pin ----

CDemuxInputPin::CDemuxInputPin(CFFDemux* f, CCritSec* lock, HRESULT* phr)
    : CBasePin("Demultiplexer input", f, lock, phr, u"Input", PINDIR_INPUT), demux_(f) {}

CDemuxInputPin::~CDemuxInputPin() = default;

HRESULT CDemuxInputPin::CheckMediaType(const CMediaType* pmt) {
  if (pmt->majortype != MEDIATYPE_Stream) return VFW_E_TYPE_NOT_ACCEPTED;
  if (demux_->program_stream() && pmt->subtype != MEDIASUBTYPE_MPEG2_PROGRAM &&
      pmt->subtype != MEDIASUBTYPE_MPEG1System && pmt->subtype != GUID_NULL)
    return VFW_E_TYPE_NOT_ACCEPTED;
  return S_OK;
}

HRESULT CDemuxInputPin::CheckConnect(IPin* pPin) {
  HRESULT hr = CBasePin::CheckConnect(pPin);
  if (FAILED(hr)) return hr;
  ComPtr<IAsyncReader> r;
  hr = pPin->QueryInterface(IID_IAsyncReader, r.put_void());
  if (FAILED(hr) || !r) return VFW_E_NO_TRANSPORT;
  reader_ = std::move(r);
  return S_OK;
}

HRESULT CDemuxInputPin::CompleteConnect(IPin*) { return demux_->Open(reader_.get()); }

HRESULT CDemuxInputPin::BreakConnect() {
  demux_->Close();
  reader_.reset();
  return S_OK;
}

// ---- seeking ----

CDemuxSeeking::CDemuxSeeking(CFFDemux* f, LPUNKNOWN outer, HRESULT* phr)
    : CSourceSeeking("Demultiplexer seeking", outer, phr, &lock_), demux_(f) {
  m_dwSeekingCaps |= AM_SEEKING_CanGetCurrentPos;
}

HRESULT CDemuxSeeking::ChangeStart() { return demux_->Restart(); }

STDMETHODIMP CDemuxSeeking::GetCurrentPosition(LONGLONG* p) {
  if (!p) return E_POINTER;
  *p = demux_->position.load();
  return S_OK;
}

// ---- output pin ----

CDemuxOutputPin::CDemuxOutputPin(CFFDemux* f, CCritSec* lock, HRESULT* phr, LPCWSTR name,
                                 std::vector<CMediaType> types, int stream, LONG buffer_size, LONG packets)
    : CBaseOutputPin("Demultiplexer output", f, lock, phr, name),
      demux_(f),
      types_(std::move(types)),
      stream_(stream),
      buffer_size_(buffer_size),
      packets_(packets) {}

CDemuxOutputPin::~CDemuxOutputPin() = default;

STDMETHODIMP CDemuxOutputPin::NonDelegatingQueryInterface(REFIID riid, void** ppv) {
  if (!ppv) return E_POINTER;
  if (riid == IID_IMediaSeeking) return GetInterface(static_cast<IMediaSeeking*>(demux_->seeking()), ppv);
  return CBaseOutputPin::NonDelegatingQueryInterface(riid, ppv);
}

HRESULT CDemuxOutputPin::DecideBufferSize(IMemAllocator* a, ALLOCATOR_PROPERTIES* p) {
  ALLOCATOR_PROPERTIES req = *p, act{};
  if (req.cBuffers < packets_) req.cBuffers = packets_;
  if (req.cbBuffer < buffer_size_) req.cbBuffer = buffer_size_;
  if (req.cbAlign < 1) req.cbAlign = 1;
  HRESULT hr = a->SetProperties(&req, &act);
  if (FAILED(hr)) return hr;
  return act.cbBuffer < buffer_size_ ? E_FAIL : S_OK;
}

HRESULT CDemuxOutputPin::DecideAllocator(IMemInputPin* pin, IMemAllocator** alloc) {
  *alloc = nullptr;
  ALLOCATOR_PROPERTIES prop{};
  pin->GetAllocatorRequirements(&prop);
  if (prop.cbAlign == 0) prop.cbAlign = 1;
  HRESULT hr = S_OK;
  auto* a = new CPacketAllocator(&hr);
  a->NonDelegatingAddRef();
  if (SUCCEEDED(hr)) hr = DecideBufferSize(a, &prop);
  if (SUCCEEDED(hr)) hr = pin->NotifyAllocator(a, FALSE);
  if (FAILED(hr)) {
    a->NonDelegatingRelease();
    return hr;
  }
  *alloc = a;
  return S_OK;
}

HRESULT CDemuxOutputPin::Active() {
  HRESULT hr = CBaseOutputPin::Active();
  if (FAILED(hr)) return hr;
  hr = S_OK;
  // Downstream that never blocks (a multiplexer) takes the packets on the demultiplexer's thread:
  // no hand-off per packet.
  queue_ = std::make_unique<COutputQueue>(m_Connected, &hr, TRUE, TRUE, 1, FALSE, 16);
  if (FAILED(hr)) queue_.reset();
  discontinuity_ = true;
  return hr;
}

HRESULT CDemuxOutputPin::Inactive() {
  HRESULT hr = CBaseOutputPin::Inactive();
  queue_.reset();
  return hr;
}

HRESULT CDemuxOutputPin::DeliverPacket(AVPacket* pkt, AVRational tb, int64_t start_pts) {
  if (!queue_) return S_FALSE;
  const uint8_t* data = pkt->data;
  size_t size = static_cast<size_t>(pkt->size);
  // The suite's AVC subtype is an Annex B byte stream: length prefixes become start codes, and key
  // frames carry their parameter sets.
  std::vector<uint8_t> annexb;
  if (m_mt.subtype == MEDIASUBTYPE_VeltraneAvc && nal_length_ > 0) {
    if (pkt->flags & AV_PKT_FLAG_KEY) annexb = parameter_sets_;
    for (size_t i = 0; i + static_cast<size_t>(nal_length_) <= size;) {
      size_t len = 0;
      for (int k = 0; k < nal_length_; ++k) len = len << 8 | data[i + static_cast<size_t>(k)];
      i += static_cast<size_t>(nal_length_);
      if (len > size - i) return VFW_E_INVALID_FILE_FORMAT;
      annexb.insert(annexb.end(), {0, 0, 0, 1});
      annexb.insert(annexb.end(), data + i, data + i + len);
      i += len;
    }
    data = annexb.data();
    size = annexb.size();
  }
  if (size > static_cast<size_t>(buffer_size_)) return VFW_E_BUFFER_OVERFLOW;
  ComPtr<IMediaSample> s;
  HRESULT hr = GetDeliveryBuffer(s.put(), nullptr, nullptr, 0);
  if (FAILED(hr)) return hr;
  // The packet's own buffer becomes the sample's bytes (converted AVC gets a buffer of its own).
  auto* ps = static_cast<CPacketSample*>(s.get());
  const bool converted = data != pkt->data;
  const int64_t pts = pkt->pts, dts = pkt->dts, duration = pkt->duration;
  const bool key = (pkt->flags & AV_PKT_FLAG_KEY) != 0;
  hr = converted ? ps->Copy(data, size) : ps->Take(pkt);
  // Where the container gives pictures presentation times (MPEG systems streams), a picture
  // without one has none: its decoding time belongs to another picture once pictures are
  // reordered. It goes without a time, and the decoder carries on from the picture before.
  // Containers that give decoding times only (AVI) keep them.
  int64_t ts = pts;
  if (ts == AV_NOPTS_VALUE && !(demux_->systems_stream() && m_mt.majortype == MEDIATYPE_Video)) ts = dts;
  if (ts != AV_NOPTS_VALUE) {
    REFERENCE_TIME start =
        ToRefTime(ts, tb) - av_rescale_q(start_pts, AV_TIME_BASE_Q, AVRational{1, 10000000});
    REFERENCE_TIME stop = start + (duration > 0 ? ToRefTime(duration, tb) : 1);
    if (SUCCEEDED(hr)) hr = s->SetTime(&start, &stop);
  }
  if (SUCCEEDED(hr)) hr = s->SetSyncPoint(key);
  if (SUCCEEDED(hr)) hr = s->SetDiscontinuity(discontinuity_);
  if (FAILED(hr)) return hr;
  discontinuity_ = false;
  hr = queue_->Receive(s.detach());  // the queue takes over the reference
  return hr;
}

void CDemuxOutputPin::QueueEndOfStream() {
  if (queue_) queue_->EOS();
}
void CDemuxOutputPin::QueueBeginFlush() {
  if (queue_) queue_->BeginFlush();
}
void CDemuxOutputPin::QueueEndFlush() {
  if (queue_) queue_->EndFlush();
  discontinuity_ = true;
}
void CDemuxOutputPin::QueueNewSegment(REFERENCE_TIME start) {
  if (queue_) queue_->NewSegment(start, MAX_TIME, 1.0);
}

// ---- filter ----

CFFDemux::CFFDemux(LPUNKNOWN pUnk, HRESULT* phr, REFCLSID clsid, bool program_stream)
    : CBaseFilter(program_stream ? "Program-stream demultiplexer" : "Demultiplexer", pUnk, &lock_, clsid,
                  phr),
      input_(this, &lock_, phr),
      seeking_(this, GetOwner(), phr),
      params_(GetOwner(), clsid, DemuxParams()),
      program_stream_(program_stream) {}

CFFDemux::~CFFDemux() {
  StopThread();
  Close();
}

int CFFDemux::ReadPacket(void* opaque, uint8_t* buf, int size) {
  auto* self = static_cast<CFFDemux*>(opaque);
  // The length is asked again only for a read past the known one (a file may grow, not shrink).
  if (self->io_pos_ + size > self->io_length_) {
    LONGLONG avail = 0;
    if (FAILED(self->reader_->Length(&self->io_length_, &avail))) return AVERROR(EIO);
  }
  const LONGLONG total = self->io_length_;
  if (self->io_pos_ >= total) return AVERROR_EOF;
  LONGLONG n = total - self->io_pos_;
  if (n > size) n = size;
  HRESULT hr = self->reader_->SyncRead(self->io_pos_, static_cast<LONG>(n), buf);
  if (FAILED(hr)) return AVERROR(EIO);
  self->io_pos_ += n;
  return static_cast<int>(n);
}

int64_t CFFDemux::Seek(void* opaque, int64_t offset, int whence) {
  auto* self = static_cast<CFFDemux*>(opaque);
  LONGLONG total = 0, avail = 0;
  if (FAILED(self->reader_->Length(&total, &avail))) return -1;
  self->io_length_ = total;
  whence &= ~AVSEEK_FORCE;
  if (whence == AVSEEK_SIZE) return total;
  int64_t target = whence == SEEK_SET ? offset : whence == SEEK_CUR ? self->io_pos_ + offset : total + offset;
  if (target < 0) return -1;
  self->io_pos_ = target;
  return target;
}

HRESULT CFFDemux::OpenFormat() {
  io_pos_ = 0;
  io_length_ = -1;
  const int kIoSize = 64 * 1024;
  auto* buffer = static_cast<uint8_t*>(av_malloc(kIoSize));
  io_ = avio_alloc_context(buffer, kIoSize, 0, this, &CFFDemux::ReadPacket, nullptr, &CFFDemux::Seek);
  fmt_ = avformat_alloc_context();
  if (!io_ || !fmt_) {
    CloseFormat();
    return E_OUTOFMEMORY;
  }
  fmt_->pb = io_;
  fmt_->flags |= AVFMT_FLAG_CUSTOM_IO;
  const AVInputFormat* forced = program_stream_ ? av_find_input_format("mpeg") : nullptr;
  if (avformat_open_input(&fmt_, nullptr, forced, nullptr) < 0) {
    fmt_ = nullptr;
    CloseFormat();
    return VFW_E_UNKNOWN_FILE_TYPE;
  }
  if (avformat_find_stream_info(fmt_, nullptr) < 0) {
    CloseFormat();
    return VFW_E_INVALID_FILE_FORMAT;
  }
  // The probe's packets are kept by libavformat: the first run reads from the very start.
  fresh_ = true;
  return S_OK;
}

void CFFDemux::CloseFormat() {
  if (fmt_) avformat_close_input(&fmt_);
  if (io_) {
    av_freep(&io_->buffer);
    avio_context_free(&io_);
  }
}

HRESULT CFFDemux::Open(IAsyncReader* reader) {
  Close();
  reader_ = reader;
  HRESULT hr = OpenFormat();
  if (FAILED(hr)) return hr;
  start_pts_ = fmt_->start_time != AV_NOPTS_VALUE ? fmt_->start_time : 0;
  const std::string format = fmt_->iformat->name;
  systems_stream_ = format == "mpeg" || format == "mpegts";
  stream_to_pin_.assign(fmt_->nb_streams, -1);
  int video = 0, audio = 0;
  for (unsigned i = 0; i < fmt_->nb_streams; ++i) {
    AVStream* st = fmt_->streams[i];
    CMediaType mt;
    if (!MediaTypeForStream(st, &mt)) continue;
    bool is_video = mt.majortype == MEDIATYPE_Video;
    std::u16string name;
    if (mt.subtype == MEDIASUBTYPE_DVD_SUBPICTURE) {
      // Sub-pictures only from program streams, named by private stream 1 and the sub-stream id.
      if (!program_stream_) continue;
      char text[64];
      std::snprintf(text, sizeof(text), "Subpicture (ID 189/%d @ Prog# 0)", st->id);
      for (const char* c = text; *c; ++c) name.push_back(static_cast<char16_t>(*c));
      is_video = false;
    } else if (is_video) {
      name = video == 0 ? u"Video" : u"Video " + std::u16string(1, static_cast<char16_t>(u'1' + video));
      ++video;
    } else {
      name = audio == 0 ? u"Audio" : u"Audio " + std::u16string(1, static_cast<char16_t>(u'1' + audio));
      ++audio;
    }
    LONG size = is_video ? std::max<LONG>(1 << 20, st->codecpar->width * st->codecpar->height * 2) : 1 << 18;
    // Packets read ahead: 32, or about 12 MB where the stream says its pictures are larger (a
    // camera's 200 Mbit/s stream has 1 MB pictures), but never fewer than 12 (about half a
    // second at 25 fps).
    LONG packets = 32;
    const AVRational fps = st->avg_frame_rate;
    if (is_video && st->codecpar->bit_rate > 0 && fps.num > 0 && fps.den > 0) {
      const double picture = static_cast<double>(st->codecpar->bit_rate) / 8 * fps.den / fps.num;
      packets = static_cast<LONG>(std::clamp(12e6 / std::max(picture, 1.0), 12.0, 32.0));
    }
    HRESULT hr = S_OK;
    std::vector<CMediaType> types{mt};
    for (CMediaType& extra : ExtraMediaTypes(st)) types.push_back(extra);
    auto pin = std::make_unique<CDemuxOutputPin>(this, &lock_, &hr, name.c_str(), std::move(types),
                                                 static_cast<int>(i), size, packets);
    pin->SetAvcConfiguration(st->codecpar);
    if (FAILED(hr)) continue;
    stream_to_pin_[i] = static_cast<int>(outputs_.size());
    outputs_.push_back(std::move(pin));
  }
  if (outputs_.empty()) {
    Close();
    return VFW_E_UNSUPPORTED_STREAM;
  }
  REFERENCE_TIME duration = fmt_->duration != AV_NOPTS_VALUE
                                ? av_rescale_q(fmt_->duration, AV_TIME_BASE_Q, AVRational{1, 10000000})
                                : 0;
  seeking_.SetDuration(duration);
  IncrementPinVersion();
  return S_OK;
}

void CFFDemux::Close() {
  for (auto& pin : outputs_) {
    IPin* peer = pin->GetConnected();
    if (peer) {
      peer->Disconnect();
      pin->Disconnect();
    }
    // Someone may still hold the pin (its references are the filter's): keep it until the end.
    retired_.push_back(std::move(pin));
  }
  if (!outputs_.empty()) IncrementPinVersion();
  outputs_.clear();
  stream_to_pin_.clear();
  CloseFormat();
  reader_.reset();
}

STDMETHODIMP CFFDemux::Pause() {
  CAutoLock l(&lock_);
  bool from_stop = m_State == State_Stopped;
  HRESULT hr = CBaseFilter::Pause();
  if (FAILED(hr)) return hr;
  if (from_stop && fmt_) StartThread();
  return S_OK;
}

STDMETHODIMP CFFDemux::Stop() {
  CAutoLock l(&lock_);
  StopThread();
  return CBaseFilter::Stop();
}

void CFFDemux::StartThread() {
  CAutoLock l(&thread_lock_);
  stop_ = false;
  REFERENCE_TIME start = seeking_.Start();
  for (const auto& pin : outputs_)
    if (pin->IsConnected()) pin->QueueNewSegment(start);
  thread_ = std::thread([this] { Run(); });
}

void CFFDemux::StopThread() {
  CAutoLock l(&thread_lock_);
  if (!thread_.joinable()) return;
  stop_ = true;
  // A thread waiting for an output buffer returns once the allocators are decommitted.
  for (const auto& pin : outputs_) pin->DecommitAllocator();
  thread_.join();
}

HRESULT CFFDemux::Restart() {
  CAutoLock l(&thread_lock_);
  if (!thread_.joinable()) return S_OK;  // stopped: the next run starts at the new position
  for (const auto& pin : outputs_)
    if (pin->IsConnected()) pin->QueueBeginFlush();
  StopThread();
  for (const auto& pin : outputs_)
    if (pin->IsConnected()) {
      pin->QueueEndFlush();
      pin->CommitAllocator();
    }
  StartThread();
  return S_OK;
}

void CFFDemux::Run() {
  REFERENCE_TIME start = seeking_.Start();
  HRESULT failure = S_OK;
  if (!fmt_) {
    failure = VFW_E_INVALID_FILE_FORMAT;
  } else if (start > 0) {
    int64_t ts = av_rescale_q(start, AVRational{1, 10000000}, AV_TIME_BASE_Q) + start_pts_;
    av_seek_frame(fmt_, -1, ts, AVSEEK_FLAG_BACKWARD);
    fresh_ = false;
  } else if (!fresh_) {
    // Seeking to the start by time may land after packets that precede the first key frame:
    // a new reading of the file gives every packet again.
    CloseFormat();
    failure = OpenFormat();
    if (FAILED(failure) || fmt_->nb_streams != stream_to_pin_.size()) failure = VFW_E_INVALID_FILE_FORMAT;
  }
  fresh_ = false;
  AVPacket* pkt = av_packet_alloc();
  if (!fmt_) failure = VFW_E_INVALID_FILE_FORMAT;
  const REFERENCE_TIME stop_at = seeking_.StopBeforeEnd();
  // Each stream ends at the stop position on its own: a systems stream carries pictures ahead of
  // the sound of the same time, so ending all at the first packet past the stop cut the sound short.
  // The pictures and the sound are waited for; other streams end with them.
  std::vector<bool> ended(outputs_.size(), false);
  auto timed = [this](size_t i) {
    const GUID& major = outputs_[i]->CurrentMediaType().majortype;
    return outputs_[i]->IsConnected() && (major == MEDIATYPE_Video || major == MEDIATYPE_Audio);
  };
  auto all_ended = [&] {
    for (size_t i = 0; i < outputs_.size(); ++i)
      if (timed(i) && !ended[i]) return false;
    return true;
  };
  while (!stop_ && SUCCEEDED(failure)) {
    int r = av_read_frame(fmt_, pkt);
    if (r == AVERROR_EOF) break;
    if (r < 0) {
      if (r == AVERROR(EAGAIN)) continue;
      failure = VFW_E_INVALID_FILE_FORMAT;
      break;
    }
    int idx =
        pkt->stream_index < static_cast<int>(stream_to_pin_.size()) ? stream_to_pin_[pkt->stream_index] : -1;
    if (idx >= 0) {
      CDemuxOutputPin* pin = outputs_[static_cast<size_t>(idx)].get();
      if (pin->IsConnected() && !ended[static_cast<size_t>(idx)]) {
        AVStream* st = fmt_->streams[pkt->stream_index];
        if (pkt->pts != AV_NOPTS_VALUE)
          position = av_rescale_q(pkt->pts, st->time_base, AVRational{1, 10000000}) -
                     av_rescale_q(start_pts_, AV_TIME_BASE_Q, AVRational{1, 10000000});
        // A stop position set by the graph ends the stream there.
        if (stop_at >= 0 && pkt->pts != AV_NOPTS_VALUE && position >= stop_at) {
          ended[static_cast<size_t>(idx)] = true;
          av_packet_unref(pkt);
          if (all_ended()) break;
          continue;
        }
        // After a seek, sound before the new start is not needed to decode what follows it.
        if (start > 0 && pkt->pts != AV_NOPTS_VALUE && position < start &&
            pin->CurrentMediaType().majortype == MEDIATYPE_Audio) {
          av_packet_unref(pkt);
          continue;
        }
        HRESULT hr = pin->DeliverPacket(pkt, st->time_base, start_pts_);
        if (FAILED(hr) && !stop_) {
          // A downstream failure or a packet that does not fit ends the stream with an error.
          failure = hr;
          av_packet_unref(pkt);
          break;
        }
      }
    }
    av_packet_unref(pkt);
  }
  av_packet_free(&pkt);
  if (stop_) return;
  if (FAILED(failure)) NotifyEvent(EC_ERRORABORT, failure, 0);
  for (const auto& pin : outputs_)
    if (pin->IsConnected()) pin->QueueEndOfStream();
}

}  // namespace

CUnknown* CreateDemux(LPUNKNOWN pUnk, HRESULT* phr) {
  return new CFFDemux(pUnk, phr, CLSID_OutsideDemultiplexer, false);
}
CUnknown* CreatePsDemux(LPUNKNOWN pUnk, HRESULT* phr) {
  return new CFFDemux(pUnk, phr, CLSID_OutsidePsDemultiplexer, true);
}
CUnknown* CreateMp4Demux(LPUNKNOWN pUnk, HRESULT* phr) {
  return new CFFDemux(pUnk, phr, CLSID_OutsideMp4Demultiplexer, false);
}

}  // namespace ffstandin
