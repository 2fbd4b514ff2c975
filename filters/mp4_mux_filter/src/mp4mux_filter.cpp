/*
 * Runs the MP4 engine between the input pins and the output pin, on the threads that deliver the
 * samples. Pause from the stopped state creates the engine, activates the pins and starts the
 * output; MuxSample then feeds each sample and its times into the pin's pipe. The engine's output
 * comes back through mp4_output_transfer to the output pin. When the last connected input ends,
 * MuxStreamEnded finishes the file, applies the pending patches and passes on the end of stream.
 * Locks are taken in the order filter, receive, finish, pin, and a method may skip some but should
 * not reverse them.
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

constexpr uint32_t kOutputPipeSize = 0x2580000;
constexpr uint32_t kPiece = 65536;
// The largest 64-bit time, standing for a sample without times.
constexpr REFERENCE_TIME kNoTime = 0x7FFFFFFFFFFFFFFFLL;

}  // namespace

// ---------------------------------------------------------------------------------------------
// Filter

CMP4MuxerFilter::CMP4MuxerFilter(LPUNKNOWN pUnk, HRESULT* phr)
    : CBaseFilter("Veltrane MP4 Multiplexer", pUnk, &filter_lock_, CLSID_MP4Muxer, phr) {}

CMP4MuxerFilter::~CMP4MuxerFilter() {
  // Pins go first, while the filter they call back into is still whole. Both ends of a connection
  // are told, since each keeps its own record of it.
  inputs_.DisconnectAll();
  if (output_) {
    if (IPin* peer = output_->GetConnected()) {
      peer->Disconnect();
      output_->Disconnect();
    }
  }
  delete output_;
  output_ = nullptr;
  SaveSettings();
  EndEngine();
}

// The result of Init replaces whatever the constructor left in phr. On failure the object is
// deleted directly, as nobody holds a reference yet.
CUnknown* CMP4MuxerFilter::CreateInstance(LPUNKNOWN pUnk, HRESULT* phr) {
  if (!phr) return nullptr;
  auto* f = new (std::nothrow) CMP4MuxerFilter(pUnk, phr);
  if (!f) {
    *phr = E_OUTOFMEMORY;
    return nullptr;
  }
  *phr = f->Init();
  if (FAILED(*phr)) {
    delete f;
    return nullptr;
  }
  return f;
}

HRESULT CMP4MuxerFilter::Init() {
  std::memset(&engine_settings_, 0, sizeof(engine_settings_));
  // Engine defaults are in place before LoadSettings runs, so values it sets are not overwritten
  // by them.
  mp4OutMuxDefaults(&engine_settings_, 0);
  SetSettingsVersion(3);
  LoadSettings();
  AddInputPin();
  HRESULT hr = S_OK;
  output_ = new (std::nothrow) CMP4BaseOutputPin(this, &pin_lock_, &hr);
  if (!output_) return E_OUTOFMEMORY;
  return hr;
}

STDMETHODIMP CMP4MuxerFilter::NonDelegatingQueryInterface(REFIID riid, void** ppv) {
  if (!ppv) return E_POINTER;
  // IPersist is also reachable through CBaseFilter; here it is answered by the settings interface,
  // so it and IPersistStream come from the same base.
  if (riid == IID_IPersist || riid == IID_IPersistStream || riid == IID_IModuleConfig)
    return GetInterface(static_cast<IModuleConfig*>(this), ppv);
  if (riid == IID_ISpecifyPropertyPages) return GetInterface(static_cast<ISpecifyPropertyPages*>(this), ppv);
  // The filter does no seeking of its own; the request goes to what is connected to the inputs.
  if (riid == IID_IMediaPosition || riid == IID_IMediaSeeking) {
    CAutoLock l(&pin_lock_);
    return QueryUpstreamSeeking(inputs_.Pins(), riid, ppv);
  }
  return CBaseFilter::NonDelegatingQueryInterface(riid, ppv);
}

int CMP4MuxerFilter::GetPinCount() { return inputs_.Count() + 1; }

// Inputs come first and the output last: with two inputs, 0 and 1 are inputs, 2 is the output and
// 3 gives null. The output's index therefore moves when inputs are added or removed.
CBasePin* CMP4MuxerFilter::GetPin(int n) {
  if (n >= 0 && n < inputs_.Count()) return inputs_.GetAt(n);
  if (n == inputs_.Count()) return output_;
  return nullptr;
}

const AMOVIESETUP_FILTER* CMP4MuxerFilter::GetSetupData() { return MP4MuxerSetup(); }

STDMETHODIMP CMP4MuxerFilter::GetPages(CAUUID* pPages) {
  if (!pPages) return E_POINTER;
  pPages->cElems = 2;
  // The caller frees this array with CoTaskMemFree, hence the COM allocator.
  pPages->pElems = static_cast<GUID*>(CoTaskMemAlloc(2 * sizeof(GUID)));
  if (!pPages->pElems) {
    pPages->cElems = 0;
    return E_OUTOFMEMORY;
  }
  pPages->pElems[0] = CLSID_MP4MuxerAboutPage;
  pPages->pElems[1] = CLSID_MP4MuxerPropPage;
  return S_OK;
}

STDMETHODIMP CMP4MuxerFilter::QueryFilterInfo(FILTER_INFO* pInfo) {
  if (!pInfo) return E_POINTER;
  std::memset(pInfo->achName, 0, sizeof(pInfo->achName));
  std::memcpy(pInfo->achName, kFilterName, sizeof(kFilterName));
  pInfo->pGraph = m_pGraph;
  // The caller receives a counted reference to the graph and has to release it.
  if (m_pGraph) m_pGraph->AddRef();
  return S_OK;
}

STDMETHODIMP CMP4MuxerFilter::QueryVendorInfo(LPWSTR* pVendorInfo) {
  if (!pVendorInfo) return E_POINTER;
  return AMGetWideString(u"Veltrane http://www.veltrane.com", pVendorInfo);
}

// Names run "Input 0", "Input 1" and so on. The counter never goes down, so the name of a removed
// pin is not used again.
HRESULT CMP4MuxerFilter::AddInputPin() {
  WCHAR name[32];
  std::string n = "Input " + std::to_string(input_counter_);
  size_t i = 0;
  for (; i < n.size() && i < 31; ++i) name[i] = static_cast<WCHAR>(n[i]);
  name[i] = 0;
  HRESULT hr = S_OK;
  auto* pin = new (std::nothrow) CMP4BaseInputPin(name, this, &pin_lock_, &hr);
  if (!pin) return E_OUTOFMEMORY;
  ++input_counter_;
  pin->AddRef();  // the filter's reference
  {
    CAutoLock l(&pin_lock_);
    inputs_.Add(pin);
  }
  IncrementPinVersion();
  return hr;
}

// A pin no longer in the list is ignored, so its reference is dropped once. The drop comes last
// because the pin may not survive it.
void CMP4MuxerFilter::RemoveInputPin(CMuxInputPin* pin) {
  bool removed;
  {
    CAutoLock l(&pin_lock_);
    removed = inputs_.Remove(static_cast<CMP4BaseInputPin*>(pin));
  }
  if (!removed) return;
  IncrementPinVersion();
  pin->DropFilterReference(false);
}

int CMP4MuxerFilter::CountConnectedInputs() {
  CAutoLock l(&pin_lock_);
  int n = 0;
  for (int i = 0; i < inputs_.Count(); ++i)
    if (inputs_.GetAt(i)->IsConnected()) ++n;
  return n;
}

int CMP4MuxerFilter::CountUnconnectedInputs() {
  CAutoLock l(&pin_lock_);
  // The lock is taken again inside the call, which a critical section allows on the same thread.
  // Holding it here keeps both counts on the same list.
  return inputs_.Count() - CountConnectedInputs();
}

int CMP4MuxerFilter::CountInputsOfKind(uint32_t kind) {
  CAutoLock l(&pin_lock_);
  int n = 0;
  for (int i = 0; i < inputs_.Count(); ++i)
    if (inputs_.GetAt(i)->Kind() == kind) ++n;
  return n;
}

// The flag is set before the graph is told; MuxStreamEnded reads it to hold back the end of
// stream.
void CMP4MuxerFilter::ReportFailure(HRESULT hr) {
  failed_ = true;
  NotifyEvent(EC_ERRORABORT, static_cast<LONG_PTR>(hr), 0);
}

// Shared by the destructor, Stop, a failed Pause and the normal end. The output stream wraps the
// output pipe's writer, so it is finished and released before that pipe is destroyed. This does
// not complete the file; mp4OutMuxDone and WritePatches have to run earlier.
void CMP4MuxerFilter::EndEngine() {
  inputs_.ClosePipes();
  if (engine_) mp4OutMuxFree(engine_);
  engine_ = nullptr;
  if (output_stream_) {
    output_stream_->finish(output_stream_, 1);
    output_stream_->release(output_stream_);
    output_stream_ = nullptr;
  }
  stream_pipe_destroy(output_pipe_);
  output_pipe_ = nullptr;
}

STDMETHODIMP CMP4MuxerFilter::Pause() {
  CAutoLock l(&filter_lock_);
  if (m_State != State_Stopped) {
    m_State = State_Paused;
    return CBaseFilter::Pause();
  }
  HRESULT hr = S_OK;
  try {
    CAutoLock r(&receive_lock_);
    int compat = m_Params.compatibility;
    // These two modes need exactly two connected inputs. The check precedes the engine's creation,
    // so there is nothing to undo.
    if ((compat == 1 || compat == 2) && CountConnectedInputs() != 2) return E_FAIL;
    failed_ = false;
    engine_ = mp4OutMuxNew(0, &engine_settings_);
    if (!engine_) return E_OUTOFMEMORY;
    // The order matters: the output pin is made ready first, then the inputs register their
    // streams with the engine, and mp4OutMuxInit follows once all of them are known.
    if (output_) hr = output_->Active();
    if (SUCCEEDED(hr)) {
      CAutoLock p(&pin_lock_);
      hr = inputs_.ActivateAll();
    }
    if (SUCCEEDED(hr) && !output_stream_) {
      output_pipe_ = stream_pipe_create_block(kOutputPipeSize, kPipeBlock);
      output_stream_ = output_pipe_ ? file_fixup_create(&output_pipe_->writer) : nullptr;
      if (!output_stream_) {
        hr = E_OUTOFMEMORY;
      } else {
        // Sends the engine's output to the output pin instead of the pipe behind this stream.
        output_stream_->transfer = mp4_output_transfer;
        CMP4MuxerFilter* self = this;
        std::memcpy(output_stream_->data, &self, sizeof(self));  // the first data words hold the filter
        if (mp4OutMuxInit(engine_, 0, output_stream_) != 0)
          hr = output_ && FAILED(output_->LastWriteError()) ? output_->LastWriteError() : E_FAIL;
      }
    }
    if (FAILED(hr)) {
      // A stream the engine refused or a file it could not start: no broken file is written.
      EndEngine();
      ReportFailure(hr);
      return hr;
    }
    // Set before the base call, which would otherwise see a stopped filter and activate the pins a
    // second time.
    m_State = State_Paused;
  } catch (...) {
    return E_UNEXPECTED;
  }
  return CBaseFilter::Pause();
}

STDMETHODIMP CMP4MuxerFilter::Run(REFERENCE_TIME tStart) {
  if (!output_ || !output_->IsConnected()) return E_FAIL;
  return CBaseFilter::Run(tStart);
}

STDMETHODIMP CMP4MuxerFilter::Stop() {
  CAutoLock l(&filter_lock_);
  // Waits for a sample in progress; samples arriving later find the stopped state and are dropped
  // with S_OK.
  CAutoLock r(&receive_lock_);
  if (m_State != State_Stopped) {
    {
      CAutoLock p(&pin_lock_);
      inputs_.StopAll();
    }
    m_Params.currentTime = 0;
    m_State = State_Stopped;
    // An instance that no input could finish (nothing connected) is dropped.
    if (engine_) EndEngine();
  }
  return S_OK;
}

HRESULT CMP4MuxerFilter::MuxSample(CMuxInputPin* input, IMediaSample* sample) {
  auto* pin = static_cast<CMP4BaseInputPin*>(input);
  CAutoLock r(&receive_lock_);
  if (m_State == State_Stopped) return S_OK;
  if (!engine_ || !pin->Writer()) return VFW_E_WRONG_STATE;
  REFERENCE_TIME start = 0, stop = 0;
  // Anything but S_OK counts as no times, including the success code for a sample that has a start
  // but no stop.
  if (sample->GetTime(&start, &stop) != S_OK) start = stop = kNoTime;
  LONG length = sample->GetActualDataLength();
  BYTE* data = nullptr;
  HRESULT hr = sample->GetPointer(&data);
  if (FAILED(hr)) return hr;
  BufferStream* w = pin->Writer();
  // A unit the pipe cannot hold whole would reach the engine cut short: refuse it.
  if (length < 0 || static_cast<uint32_t>(length) >= w->available(w)) return VFW_E_BUFFER_OVERFLOW;
  // Copies in pieces of at most 65536 bytes: 150000 bytes go as 65536, 65536 and 18928.
  for (LONG done = 0; done < length;) {
    uint32_t piece = static_cast<uint32_t>(std::min<LONG>(length - done, kPiece));
    if (w->transfer(w, data + done, piece) != piece) return VFW_E_BUFFER_OVERFLOW;
    done += static_cast<LONG>(piece);
  }
  unit_times_info times{start, stop, static_cast<uint32_t>(length), 0};
  // Sent after the bytes, as it closes the unit by giving its length and times. A failure may stem
  // from writing the file, so the output pin's own error is preferred.
  if (w->control(w, 0, STREAM_CTRL_UNIT_TIMES, &times, sizeof(times)) != 0) {
    HRESULT write_error = output_ ? output_->LastWriteError() : S_OK;
    return FAILED(write_error) ? write_error : E_FAIL;
  }
  // Keeps the furthest start seen. Inputs interleave, so audio at 200000 after video at 400000
  // leaves the position at 400000.
  if (start != kNoTime) m_Params.currentTime = std::max<int64_t>(m_Params.currentTime, start);
  return S_OK;
}

// Called for each ending input; calls before the last return S_OK, and a null engine_ keeps a
// finished file from being finished twice. Patches are written before EndEngine because the output
// stream holds them.
HRESULT CMP4MuxerFilter::MuxStreamEnded(CMuxInputPin*) {
  CAutoLock r(&receive_lock_);
  CAutoLock f(&finish_lock_);
  bool ended;
  {
    CAutoLock p(&pin_lock_);
    ended = inputs_.AllEnded();
  }
  if (!ended || !engine_) return S_OK;
  HRESULT hr = S_OK;
  if (mp4OutMuxDone(engine_, 0) != 0)
    hr = output_ && FAILED(output_->LastWriteError()) ? output_->LastWriteError() : E_FAIL;
  if (SUCCEEDED(hr)) hr = WritePatches();
  bool failed = failed_ || FAILED(hr);
  EndEngine();
  if (failed) {
    // The file is not complete: no end of stream downstream, so nothing reports success.
    if (FAILED(hr)) ReportFailure(hr);
    return FAILED(hr) ? hr : E_FAIL;
  }
  return output_ ? output_->DeliverEndOfStream() : S_OK;
}

// Applies the patches in list order. With 1000 bytes written, a patch at offset 40 seeks back and
// overwrites between BeginPatch and EndPatch, while one at 1000 is simply written at the current
// position.
HRESULT CMP4MuxerFilter::WritePatches() {
  if (!output_stream_ || !output_) return S_OK;
  while (const FixupPatch* p = file_fixup_first_patch(output_stream_)) {
    ULONGLONG size = output_->GetSize();
    bool sought = false;
    if (size > p->offset) {
      output_->BeginPatch();
      HRESULT hr = output_->SeekTo(p->offset);
      if (FAILED(hr)) return hr;
      sought = true;
    }
    HRESULT hr = output_->Write(p->data, p->size, nullptr);
    if (FAILED(hr)) return hr;
    if (sought) {
      hr = output_->EndPatch();
      if (FAILED(hr)) return hr;
    }
    // Dropped only after a successful write; p must not be used beyond this point.
    file_fixup_drop_first_patch(output_stream_);
  }
  return S_OK;
}

// Returns the bytes actually written, so a failed write shows as a short count and the reason is
// read from LastWriteError. Without an output pin the data goes on to the wrapped inner stream.
uint32_t CMP4MuxerFilter::mp4_output_transfer(BufferStream* stream, uint8_t* data, uint32_t size) {
  CMP4MuxerFilter* self = nullptr;
  std::memcpy(&self, stream->data, sizeof(self));
  if (self && self->output_) {
    ULONG written = 0;
    self->output_->Write(data, size, &written);
    return written;
  }
  auto* ctx = static_cast<FileFixupContext*>(stream->context);
  return ctx && ctx->inner ? ctx->inner->transfer(ctx->inner, data, size) : 0;
}

}  // namespace mp4muxer
}  // namespace veltrane
