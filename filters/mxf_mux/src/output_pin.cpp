// Output pins: one file each, written through the file writer's IStream; their kinds and the
// layout of the outputs per profile and pattern.
#include <win32/strings.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>

#include "file_writer_peer.h"

#include "mxf_muxer.h"

namespace veltrane {
namespace mxfmuxer {

namespace {

// The engine's output record: what it writes goes straight into the file writer's IStream.
uint32_t DirectTransfer(BufferStream* bs, uint8_t* p, uint32_t n) {
  // CreateStreams puts the owning pin in context, and WriteDirect's result, n or 0, goes back
  // unchanged, so a partly taken block counts as refused.
  return static_cast<CMXFMuxerOutputPin*>(bs->context)->WriteDirect(p, n);
}
// The record keeps no bytes of its own: nothing is ever available, reserve gives no memory and
// commit accepts nothing, which leaves transfer as the one way to pass data on.
uint32_t DirectNone(BufferStream*) { return 0; }
uint8_t* DirectReserve(BufferStream*, uint32_t) { return nullptr; }
uint32_t DirectCommit(BufferStream*, uint32_t) { return 0; }
uint32_t DirectBlock(BufferStream*) { return 65536; }
int32_t DirectControl(BufferStream*, uint32_t, uint32_t, void*, uint32_t) { return 0; }
void DirectFinish(BufferStream*, int32_t) {}
// Frees the record alone; the pin behind context stays untouched.
void DirectRelease(BufferStream* bs) { delete bs; }

}  // namespace

// ---------------------------------------------------------------------------------------------
// The file writer's stream

CMXFIStream::CMXFIStream(IStream* stream) : stream_(ComPtr<IStream>::Attach(stream)) {}

// A short write is a failure even when the stream reports success: if 60 of 100 bytes are taken
// with S_OK, *written is 60, the count grows by 60 and the result is E_FAIL.
HRESULT CMXFIStream::Write(const void* data, ULONG size, ULONG* written) {
  if (written) *written = 0;
  if (!stream_) return E_FAIL;
  ULONG done = 0;
  HRESULT hr = stream_->Write(data, size, &done);
  if (written) *written = done;
  // Counted before the result is checked, so the bytes of a failed write are included. Writes made
  // while suspended are left out.
  if (!suspended_) count_ += done;
  if (FAILED(hr)) return hr;
  return done < size ? E_FAIL : hr;
}

// Offsets are absolute from the start of the file, and the count does not move, so after a seek
// Count() is not the write position.
HRESULT CMXFIStream::Seek(ULONGLONG offset) {
  if (!stream_) return E_FAIL;
  LARGE_INTEGER li;
  li.QuadPart = static_cast<LONGLONG>(offset);
  return stream_->Seek(li, STREAM_SEEK_SET, nullptr);
}

// With a zero count the stream is not asked at all, so the size of a file that already held data
// is not reported. STATFLAG_NONAME spares a name string that would have to be freed.
ULONGLONG CMXFIStream::End() {
  STATSTG st{};
  if (stream_ && count_ != 0 && SUCCEEDED(stream_->Stat(&st, STATFLAG_NONAME))) return st.cbSize.QuadPart;
  return count_;
}

// ---------------------------------------------------------------------------------------------
// Output pin

CMXFMuxerOutputPin::CMXFMuxerOutputPin(const WCHAR* name, CMXFMuxer* filter, CCritSec* lock, HRESULT* phr)
    : CBaseOutputPin("MXF multiplexer output", filter, lock, phr, name), mux_(filter) {}

// The streams go first, while the wrapper may still be there: anything their finish passes down
// lands in WriteDirect, which needs it.
CMXFMuxerOutputPin::~CMXFMuxerOutputPin() {
  DestroyStreams();
  DropWrapper();
  sink_.reset();
}

STDMETHODIMP CMXFMuxerOutputPin::NonDelegatingQueryInterface(REFIID riid, void** ppv) {
  if (!ppv) return E_POINTER;
  // Seeking belongs to the filter, which answers for its pins; a pin orphaned by
  // DropFilterReference has no filter to ask and refuses.
  if (riid == IID_IMediaPosition || riid == IID_IMediaSeeking) {
    *ppv = nullptr;
    return mux_ ? mux_->NonDelegatingQueryInterface(riid, ppv) : E_NOINTERFACE;
  }
  return CBaseOutputPin::NonDelegatingQueryInterface(riid, ppv);
}

// The reference is counted on the pin itself, where CBasePin would forward it to the filter.
STDMETHODIMP_(ULONG) CMXFMuxerOutputPin::NonDelegatingAddRef() {
  CAutoLock l(m_pLock);
  return static_cast<ULONG>(++ref_);
}

// Removed pins live until their last reference goes.
STDMETHODIMP_(ULONG) CMXFMuxerOutputPin::NonDelegatingRelease() {
  // The result is copied out under the lock because, once it is released, another thread may drop
  // the last reference and free the pin; no member may be read after that.
  LONG left;
  {
    CAutoLock l(m_pLock);
    left = --ref_;
  }
  if (left <= 0) {
    delete this;
    return 0;
  }
  return static_cast<ULONG>(left);
}

// Gives up the reference held for the filter's list. The pin is deleted here if nobody else holds
// it, so the caller must not use it afterwards. Orphaning clears mux_, which the other methods
// test before using the filter.
void CMXFMuxerOutputPin::DropFilterReference(bool orphan) {
  bool destroy;
  {
    CAutoLock l(m_pLock);
    in_list_ = false;
    if (orphan) mux_ = nullptr;
    destroy = --ref_ <= 0;
  }
  if (destroy) delete this;
}

void CMXFMuxerOutputPin::SetKind(int kind, CMXFMuxerInputPin* served) {
  kind_ = kind;
  served_ = served;
  const char16_t* name = kind == kKindAudio      ? u"Audio Stream"
                         : kind == kKindVideo    ? u"Video Stream"
                         : kind == kKindCompound ? u"Compound Stream"
                                                 : u"output";
  const size_t n = std::char_traits<char16_t>::length(name);
  // Must come from new[], since m_pName is released with delete[]. The n + 1 covers the
  // terminating zero.
  auto* copy = new WCHAR[n + 1];
  std::memcpy(copy, name, (n + 1) * sizeof(WCHAR));
  CAutoLock l(m_pLock);
  delete[] m_pName;
  m_pName = copy;
}

HRESULT CMXFMuxerOutputPin::CheckMediaType(const CMediaType* pmt) {
  return pmt && pmt->majortype == MEDIATYPE_Stream && pmt->subtype == GUID_NULL ? S_OK : E_FAIL;
}

HRESULT CMXFMuxerOutputPin::GetMediaType(int iPosition, CMediaType* pmt) {
  // One type is offered, at position 0; failing for later positions ends the enumeration.
  if (iPosition != 0 || !pmt) return E_FAIL;
  pmt->InitMediaType();
  pmt->SetType(&MEDIATYPE_Stream);
  pmt->SetSubtype(&GUID_NULL);
  pmt->SetFormatType(&GUID_NULL);
  return S_OK;
}

HRESULT CMXFMuxerOutputPin::CheckConnect(IPin* pPin) {
  // Fills peer_ and sink_ before the base class check; a peer refused here ends the connection
  // attempt.
  const HRESULT hr = AttachFileWriterPeer(pPin, &peer_, &sink_);
  if (FAILED(hr)) return hr;
  return CBaseOutputPin::CheckConnect(pPin);
}

HRESULT CMXFMuxerOutputPin::BreakConnect() {
  peer_ = nullptr;
  return CBaseOutputPin::BreakConnect();
}

HRESULT CMXFMuxerOutputPin::DecideBufferSize(IMemAllocator* pAlloc, ALLOCATOR_PROPERTIES* pProps) {
  return DecideFileWriterBuffers(pAlloc, pProps);
}

void CMXFMuxerOutputPin::CreateStreams() {
  // Inactive leaves the streams in place, so a later Active may find them already built and must
  // not build a second pair.
  if (engine_stream) return;
  direct = new (std::nothrow) BufferStream{};
  if (!direct) return;
  direct->available = DirectNone;
  direct->reserve = DirectReserve;
  direct->commit = DirectCommit;
  direct->transfer = DirectTransfer;
  direct->block_size = DirectBlock;
  direct->control = DirectControl;
  direct->finish = DirectFinish;
  direct->release = DirectRelease;
  direct->context = this;
  // Engine data passes through this stream to direct, then through DirectTransfer to WriteDirect.
  // Both hold on to the pin through context, so they must be destroyed before it.
  engine_stream = file_fixup_create(direct);
}

void CMXFMuxerOutputPin::DestroyStreams() {
  // The engine's stream sits on top of direct and has to be finished and released while direct
  // still exists. Clearing both pointers makes a second call harmless.
  if (engine_stream) {
    engine_stream->finish(engine_stream, 0);
    engine_stream->release(engine_stream);
    engine_stream = nullptr;
  }
  if (direct) direct->release(direct);
  direct = nullptr;
}

// The engine's bytes into the file; a failure names the file and ends the run.
uint32_t CMXFMuxerOutputPin::WriteDirect(const uint8_t* p, uint32_t n) {
  if (!wrapper || !wrapper->HasStream()) {
    if (mux_) mux_->OutputFailed(FileName() + ": the file writer gives no stream to write into");
    return 0;
  }
  // Read before the write so that the message can give a total: with 1000 bytes counted and 24 of
  // the next 64 taken, it reports 1024.
  const ULONGLONG at = wrapper->Count();
  ULONG written = 0;
  const HRESULT hr = wrapper->Write(p, n, &written);
  if (FAILED(hr) || written < n) {
    char code[16];
    std::snprintf(code, sizeof code, "0x%08X", static_cast<unsigned>(hr));
    if (mux_)
      mux_->OutputFailed(FileName() + ": cannot be written (" + code + "), " + std::to_string(at + written) +
                         " bytes were written");
    return 0;
  }
  return n;
}

std::string CMXFMuxerOutputPin::FileName() const {
  if (!file_name_.empty()) return file_name_;
  // Before the run has started (settings refused): asked of the file writer now.
  LPOLESTR name = nullptr;
  if (sink_ && SUCCEEDED(sink_->GetCurFile(&name, nullptr)) && name) {
    std::string n = win32::utf16_to_utf8(name);
    CoTaskMemFree(name);
    if (!n.empty()) return n;
  }
  return "output " + std::to_string(Number());
}

// Zero-based position in the filter's list; a pin no longer in the list gets the list's size, and
// an orphaned one gets 0.
int CMXFMuxerOutputPin::Number() const {
  if (!mux_) return 0;
  const auto& outs = mux_->Outputs();
  return static_cast<int>(std::find(outs.begin(), outs.end(), this) - outs.begin());
}

void CMXFMuxerOutputPin::DropWrapper() {
  CAutoLock l(m_pLock);
  wrapper.reset();
}

HRESULT CMXFMuxerOutputPin::Active() {
  if (!IsConnected()) return S_OK;
  HRESULT hr = CBaseOutputPin::Active();
  if (FAILED(hr)) return hr;
  CAutoLock l(m_pLock);
  ComPtr<IStream> stream;
  hr = m_Connected->QueryInterface(IID_IStream, stream.put_void());
  // A peer without IStream still gets a wrapper, an empty one, and the remaining setup runs; the
  // failed result is what Active returns at the end.
  if (FAILED(hr)) stream.reset();
  wrapper = std::make_unique<CMXFIStream>(stream.detach());
  // Read afresh for each run, since the writer's file may have changed in between.
  file_name_.clear();
  LPOLESTR name = nullptr;
  if (sink_ && SUCCEEDED(sink_->GetCurFile(&name, nullptr)) && name) {
    file_name_ = win32::utf16_to_utf8(name);
    CoTaskMemFree(name);
  }
  CreateStreams();
  return hr;
}

HRESULT CMXFMuxerOutputPin::Inactive() {
  DropWrapper();
  return CBaseOutputPin::Inactive();
}

HRESULT CMXFMuxerOutputPin::DeliverEndOfStream() {
  if (!IsConnected()) return S_OK;
  if (!peer_) return E_FAIL;
  // The IStream reference is released before the writer hears of the end, so no write can follow
  // through this pin.
  DropWrapper();
  return peer_->EndOfStream();
}

// ---------------------------------------------------------------------------------------------
// Layout of the outputs per profile and pattern

void CMXFMuxer::LayOutOutputs(bool disconnect) {
  if (outputs_.empty()) return;
  if (disconnect) DisconnectOutputs();
  const uint32_t p = m_Params.profile, o = m_Params.pattern;
  const int u = CountConnectedInputs();
  std::vector<CMXFMuxerInputPin*> pins;
  {
    // Copied so that the pin lock is not held while outputs are added, trimmed or renamed below.
    CAutoLock l(&pin_lock_);
    pins = inputs_;
  }
  if (p == 28 || p == 32 || p == 99 || (p == 300 && (o == 2 || o == 3))) {
    TrimOutputs(1);
    if (u > 0) outputs_[0]->SetKind(kKindCompound, nullptr);
  } else if (p == 100 || p == 101) {
    // One file per essence: a video input and a sound input with 2 channels make 3 outputs.
    const size_t e = static_cast<size_t>(video_pins_ + audio_channels_);
    if (outputs_.size() < e) {
      outputs_[0]->SetKind(kKindVideo, nullptr);
      while (outputs_.size() < e) AddOutputPin(kKindAudio, nullptr);
    } else if (e > 0) {
      TrimOutputs(e);  // more files than essences would leave outputs nothing to carry
    }
    size_t k = 0;
    for (size_t i = 0; i < pins.size() && i < static_cast<size_t>(u); ++i) {
      CMXFMuxerInputPin* in = pins[i];
      if (in->Major() == kMajorVideo && k < outputs_.size()) {
        outputs_[k++]->SetKind(kKindVideo, in);
      } else if (in->Major() == kMajorSound) {
        // Each channel takes its own output, all serving the same input: after a video at output
        // 0, a 2-channel input fills outputs 1 and 2. The bound on k guards against more channels
        // than outputs.
        for (uint32_t c = 0; c < in->Channels() && k < outputs_.size(); ++c)
          outputs_[k++]->SetKind(kKindAudio, in);
      }
    }
  } else if (p == 201 || p == 202) {
    CMXFMuxerInputPin* video = nullptr;
    CMXFMuxerInputPin* sound = nullptr;
    for (CMXFMuxerInputPin* in : pins) {
      if (!in->IsConnected()) continue;
      if (in->Major() == kMajorVideo && !video) video = in;
      if (in->Major() == kMajorSound && !sound) sound = in;
    }
    // Once two outputs exist they stay, even if an input is missing; its output then serves
    // nullptr.
    if (outputs_.size() >= 2) {
      TrimOutputs(2);
      outputs_[0]->SetKind(kKindVideo, video);
      outputs_[1]->SetKind(kKindAudio, sound);
    } else if (u > 1) {
      outputs_[0]->SetKind(kKindVideo, video);
      AddOutputPin(kKindAudio, sound);
    } else if (u == 1) {
      CMXFMuxerInputPin* in = video ? video : sound;
      outputs_[0]->SetKind(in == video ? kKindVideo : kKindAudio, in);
    }
  } else if (p == 300 && o == 1) {
    std::vector<CMXFMuxerInputPin*> connected;
    for (CMXFMuxerInputPin* in : pins)
      if (in->IsConnected()) connected.push_back(in);
    auto kind_of = [](CMXFMuxerInputPin* in) { return in->Major() == kMajorVideo ? kKindVideo : kKindAudio; };
    if (connected.size() < 2) {
      TrimOutputs(1);
      if (!connected.empty()) outputs_[0]->SetKind(kind_of(connected[0]), connected[0]);
    } else {
      while (outputs_.size() < connected.size()) AddOutputPin(kKindNone, nullptr);
      // Needed when inputs have gone since the last layout. Outputs then match the connected
      // inputs one to one, in input order.
      TrimOutputs(connected.size());
      for (size_t i = 0; i < connected.size(); ++i) outputs_[i]->SetKind(kind_of(connected[i]), connected[i]);
    }
  }
  // Pin enumerators compare this version, so they notice that the set of pins may have changed.
  IncrementPinVersion();
  GraphChanged();
}

}  // namespace mxfmuxer
}  // namespace veltrane
