// The filter object: registration data, interfaces, pin lists, states, and the engine run.
#include "mxf_muxer.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>

namespace veltrane {
namespace mxfmuxer {

namespace {

// Registered input types: MPEG-2, the DV, JPEG 2000 and AVC subtypes, and PCM.

const REGPINTYPES kInputTypes[] = {
    {&MEDIATYPE_Video, &MEDIASUBTYPE_MPEG2_VIDEO}, {&MEDIATYPE_Video, &MEDIASUBTYPE_dv25},
    {&MEDIATYPE_Video, &MEDIASUBTYPE_dv50},        {&MEDIATYPE_Video, &MEDIASUBTYPE_DV50},
    {&MEDIATYPE_Video, &MEDIASUBTYPE_dvh1},        {&MEDIATYPE_Video, &MEDIASUBTYPE_dvhd},
    {&MEDIATYPE_Video, &MEDIASUBTYPE_DVSD},        {&MEDIATYPE_Video, &MEDIASUBTYPE_dvsd},
    {&MEDIATYPE_Video, &MEDIASUBTYPE_MJ2C},        {&MEDIATYPE_Video, &MEDIASUBTYPE_MJP2},
    {&MEDIATYPE_Video, &MEDIASUBTYPE_VeltraneAvc}, {&MEDIATYPE_Audio, &MEDIASUBTYPE_PCM},
};
const REGPINTYPES kOutputTypes[] = {{&MEDIATYPE_Stream, &GUID_NULL}};
WCHAR kInputPinName[] = u"Input";
WCHAR kOutputPinName[] = u"Output";
const AMOVIESETUP_PIN kPins[] = {
    {kInputPinName, FALSE, FALSE, FALSE, TRUE, &CLSID_NULL, nullptr, 12, kInputTypes},
    {kOutputPinName, FALSE, TRUE, FALSE, TRUE, &CLSID_NULL, nullptr, 1, kOutputTypes},
};
const WCHAR kFilterName[] = u"Veltrane MXF Multiplexer";
const AMOVIESETUP_FILTER kSetup = {&CLSID_MXFMuxer, kFilterName, 0x200000, 2, kPins};

std::u16string Number(const char16_t* prefix, int n) {
  std::u16string s = prefix;
  for (char c : std::to_string(n)) s.push_back(static_cast<char16_t>(c));
  return s;
}

}  // namespace

const AMOVIESETUP_FILTER* MXFMuxerSetup() { return &kSetup; }

// ---------------------------------------------------------------------------------------------
// Construction

CMXFMuxer::CMXFMuxer(LPUNKNOWN pUnk, HRESULT* phr)
    : CBaseFilter("Veltrane MXF Multiplexer", pUnk, &filter_lock_, CLSID_MXFMuxer, phr) {
  std::memset(&m_Params, 0, 108);
}

CUnknown* CMXFMuxer::CreateInstance(LPUNKNOWN pUnk, HRESULT* phr) {
  if (!phr) return nullptr;
  auto* f = new (std::nothrow) CMXFMuxer(pUnk, phr);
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

HRESULT CMXFMuxer::Init() {
  // The record is cleared but for the clip name, which belongs to its parameter.
  BSTR name = m_Params.clipName;
  std::memset(&m_Params, 0, sizeof(m_Params));
  m_Params.clipName = name;
  HRESULT hr = ResetToDefaults();
  if (FAILED(hr)) return hr;
  LoadSettings();
  // Defaults and stored settings are not the user's changes: they decide nothing about saving.
  params_applied_ = false;
  hr = AddInputPin();
  if (FAILED(hr)) return hr;
  if (!AddOutputPin(kKindNone, nullptr)) return E_OUTOFMEMORY;
  return S_OK;
}

CMXFMuxer::~CMXFMuxer() {
  if (engine_) FinishRun(true);
  std::vector<CMXFMuxerInputPin*> inputs;
  std::vector<CMXFMuxerOutputPin*> outputs;
  {
    CAutoLock p(&pin_lock_);
    inputs.swap(inputs_);
    outputs.swap(outputs_);
  }
  for (CMXFMuxerInputPin* pin : inputs) {
    if (IPin* peer = pin->GetConnected()) {
      peer->Disconnect();
      pin->Disconnect();
    }
  }
  for (CMXFMuxerOutputPin* pin : outputs) {
    if (IPin* peer = pin->GetConnected()) {
      peer->Disconnect();
      pin->Disconnect();
    }
  }
  // The filter's references go; pins still referenced elsewhere outlive the filter as orphans.
  for (CMXFMuxerInputPin* pin : inputs) {
    pin->MarkDeleted();
    pin->DropFilterReference(true);
  }
  for (CMXFMuxerOutputPin* pin : outputs) {
    pin->MarkDeleted();
    pin->DropFilterReference(true);
  }
  SaveSettings();
}

STDMETHODIMP CMXFMuxer::NonDelegatingQueryInterface(REFIID riid, void** ppv) {
  if (!ppv) return E_POINTER;
  if (riid == IID_IPersist || riid == IID_IPersistStream || riid == IID_IModuleConfig)
    return GetInterface(static_cast<IModuleConfig*>(this), ppv);
  if (riid == IID_ISpecifyPropertyPages) return GetInterface(static_cast<ISpecifyPropertyPages*>(this), ppv);
  if (riid == IID_IMediaPosition || riid == IID_IMediaSeeking) {
    CAutoLock l(&pin_lock_);
    return QueryUpstreamSeeking(inputs_, riid, ppv);
  }
  return CBaseFilter::NonDelegatingQueryInterface(riid, ppv);
}

int CMXFMuxer::GetPinCount() {
  CAutoLock l(&pin_lock_);
  return static_cast<int>(inputs_.size() + outputs_.size());
}

CBasePin* CMXFMuxer::GetPin(int n) {
  CAutoLock l(&pin_lock_);
  if (n < 0) return nullptr;
  const size_t i = static_cast<size_t>(n);
  if (i < inputs_.size()) return inputs_[i];
  if (i < inputs_.size() + outputs_.size()) return outputs_[i - inputs_.size()];
  return nullptr;
}

STDMETHODIMP CMXFMuxer::GetPages(CAUUID* pPages) {
  if (!pPages) return E_POINTER;
  pPages->cElems = 2;
  pPages->pElems = static_cast<GUID*>(CoTaskMemAlloc(2 * sizeof(GUID)));
  if (!pPages->pElems) {
    pPages->cElems = 0;
    return E_OUTOFMEMORY;
  }
  pPages->pElems[0] = CLSID_MXFMuxerAboutPage;
  pPages->pElems[1] = CLSID_MXFMuxerPropPage;
  return S_OK;
}

void CMXFMuxer::GraphChanged() { NotifyEvent(EC_GRAPH_CHANGED, 0, 0); }

// ---------------------------------------------------------------------------------------------
// Pin lists

HRESULT CMXFMuxer::AddInputPin() {
  const std::u16string name = Number(u"input ", input_number_);
  HRESULT hr = S_OK;
  auto* pin = new (std::nothrow) CMXFMuxerInputPin(name.c_str(), this, &pin_lock_, &hr);
  if (!pin) return E_OUTOFMEMORY;
  if (FAILED(hr)) {
    delete pin;
    return hr;
  }
  ++input_number_;
  pin->NonDelegatingAddRef();  // the filter's reference
  {
    CAutoLock l(&pin_lock_);
    inputs_.push_back(pin);
  }
  IncrementPinVersion();
  return S_OK;
}

void CMXFMuxer::RemoveInputPin(CMuxInputPin* input) {
  auto* pin = static_cast<CMXFMuxerInputPin*>(input);
  {
    CAutoLock l(&pin_lock_);
    auto it = std::find(inputs_.begin(), inputs_.end(), pin);
    if (it == inputs_.end()) return;
    inputs_.erase(it);
  }
  // The outputs that served it go or fall back to no kind.
  const uint32_t profile = m_Params.profile;
  const bool per_essence = profile == 100 || profile == 101 || profile == 201 || profile == 202 ||
                           (profile == 300 && m_Params.pattern == 1);
  if (per_essence && outputs_.size() > 1) {
    if (pin->Major() == kMajorVideo) {
      for (size_t i = 0; i < outputs_.size(); ++i)
        if (outputs_[i]->Kind() == kKindVideo && i > 0) {
          CMXFMuxerOutputPin* out = outputs_[i];
          if (IPin* peer = out->GetConnected()) {
            peer->Disconnect();
            out->Disconnect();
          }
          {
            CAutoLock r(&receive_lock_);
            outputs_.erase(outputs_.begin() + static_cast<long>(i));
          }
          out->DropFilterReference(false);
          break;
        }
    } else if (pin->Major() == kMajorSound) {
      for (size_t i = outputs_.size(); i-- > 1;) {
        CMXFMuxerOutputPin* out = outputs_[i];
        if (out->Kind() != kKindAudio || out->Served() != pin) continue;
        if (IPin* peer = out->GetConnected()) {
          peer->Disconnect();
          out->Disconnect();
        }
        {
          CAutoLock r(&receive_lock_);
          outputs_.erase(outputs_.begin() + static_cast<long>(i));
        }
        out->DropFilterReference(false);
      }
      if (outputs_.size() == 1 && CountConnectedInputs() == 0) outputs_[0]->SetKind(kKindNone, nullptr);
    }
    output_number_ = static_cast<int>(outputs_.size());
  }
  for (CMXFMuxerOutputPin* out : outputs_)
    if (out->Served() == pin) out->SetKind(out->Kind(), nullptr);
  if (CountConnectedInputs() == 0 && !outputs_.empty()) outputs_[0]->SetKind(kKindNone, nullptr);
  IncrementPinVersion();
  GraphChanged();
  pin->DropFilterReference(false);
}

CMXFMuxerOutputPin* CMXFMuxer::AddOutputPin(int kind, CMXFMuxerInputPin* served) {
  const std::u16string name = Number(u"output ", output_number_);
  HRESULT hr = S_OK;
  auto* pin = new (std::nothrow) CMXFMuxerOutputPin(name.c_str(), this, &pin_lock_, &hr);
  if (!pin) return nullptr;
  if (FAILED(hr)) {
    delete pin;
    return nullptr;
  }
  pin->SetKind(kind, served);
  ++output_number_;
  pin->NonDelegatingAddRef();  // the filter's reference
  {
    CAutoLock r(&receive_lock_);
    CAutoLock l(&pin_lock_);
    outputs_.push_back(pin);
  }
  IncrementPinVersion();
  GraphChanged();
  return pin;
}

void CMXFMuxer::RemoveLastOutputPin() {
  CMXFMuxerOutputPin* pin = nullptr;
  {
    CAutoLock r(&receive_lock_);
    CAutoLock l(&pin_lock_);
    if (outputs_.size() <= 1) return;  // the first output pin stays
    pin = outputs_.back();
    outputs_.pop_back();
    --output_number_;
  }
  if (IPin* peer = pin->GetConnected()) {
    peer->Disconnect();
    pin->Disconnect();
  }
  IncrementPinVersion();
  pin->DropFilterReference(false);
}

void CMXFMuxer::TrimOutputs(size_t count) {
  while (outputs_.size() > std::max<size_t>(count, 1)) RemoveLastOutputPin();
}

void CMXFMuxer::DisconnectOutputs() {
  std::vector<CMXFMuxerOutputPin*> outs = outputs_;
  for (CMXFMuxerOutputPin* out : outs) {
    if (IPin* peer = out->GetConnected()) {
      peer->Disconnect();
      out->Disconnect();
    }
  }
}

void CMXFMuxer::InputConnectionBroken() { DisconnectOutputs(); }

int CMXFMuxer::CountUnconnectedInputs() {
  CAutoLock l(&pin_lock_);
  int n = 0;
  for (CMXFMuxerInputPin* p : inputs_)
    if (!p->IsConnected()) ++n;
  return n;
}

int CMXFMuxer::CountConnectedInputs() {
  CAutoLock l(&pin_lock_);
  int n = 0;
  for (CMXFMuxerInputPin* p : inputs_)
    if (p->IsConnected()) ++n;
  return n;
}

int CMXFMuxer::CountVideoInputs() {
  CAutoLock l(&pin_lock_);
  int n = 0;
  for (CMXFMuxerInputPin* p : inputs_)
    if (p->Major() == kMajorVideo) ++n;
  return n;
}

void CMXFMuxer::SetDefaultProfile(unsigned int pattern) {
  m_Params.profile = 300;
  m_Params.profileParam = 300;
  m_Params.family = 8;
  m_Params.pattern = pattern;
}

void CMXFMuxer::SetAudioFormat(int channels_minus_one, int sample_code, int block_align, int bits, int rate) {
  channels_minus_one_ = channels_minus_one;
  sample_code_ = sample_code;
  block_align_ = block_align;
  bits_ = bits;
  sample_rate_ = rate;
}

// ---------------------------------------------------------------------------------------------
// States

STDMETHODIMP CMXFMuxer::Stop() {
  CAutoLock l(&filter_lock_);
  CAutoLock r(&receive_lock_);
  if (m_State != State_Stopped) {
    std::vector<CMXFMuxerInputPin*> pins;
    {
      CAutoLock p(&pin_lock_);
      pins = inputs_;
    }
    for (CMXFMuxerInputPin* pin : pins)
      if (pin->IsConnected()) pin->StopStream();
  }
  m_State = State_Stopped;
  return S_OK;
}

STDMETHODIMP CMXFMuxer::Pause() {
  CAutoLock l(&filter_lock_);
  CAutoLock r(&receive_lock_);
  // From the stopped state the run starts; it activates the pins itself.
  if (m_State == State_Stopped && FAILED(StartRun())) return E_UNEXPECTED;
  m_State = State_Paused;
  return S_OK;
}

STDMETHODIMP CMXFMuxer::Run(REFERENCE_TIME tStart) {
  {
    CAutoLock p(&pin_lock_);
    for (CMXFMuxerInputPin* pin : inputs_)
      if (pin->IsConnected()) pin->OnRun();
    if (outputs_.empty()) return E_FAIL;
    for (CMXFMuxerOutputPin* out : outputs_)
      if (!out->IsConnected()) return E_FAIL;
  }
  return CBaseFilter::Run(tStart);
}

// ---------------------------------------------------------------------------------------------
// Seeking: the first input whose upstream filter answers.

template <class F>
HRESULT CMXFMuxer::AskSeeking(F f) {
  std::vector<CMXFMuxerInputPin*> pins;
  {
    CAutoLock p(&pin_lock_);
    pins = inputs_;
  }
  if (pins.empty()) return E_FAIL;
  HRESULT hr = E_NOINTERFACE;
  for (CMXFMuxerInputPin* pin : pins) {
    ComPtr<IMediaSeeking> s;
    hr = pin->NonDelegatingQueryInterface(IID_IMediaSeeking, s.put_void());
    if (SUCCEEDED(hr) && s) return f(s.get());
  }
  return hr;
}

STDMETHODIMP CMXFMuxer::GetCapabilities(DWORD* p) {
  return AskSeeking([&](IMediaSeeking* s) { return s->GetCapabilities(p); });
}
STDMETHODIMP CMXFMuxer::CheckCapabilities(DWORD* p) {
  return AskSeeking([&](IMediaSeeking* s) { return s->CheckCapabilities(p); });
}
STDMETHODIMP CMXFMuxer::IsFormatSupported(const GUID* f) {
  return AskSeeking([&](IMediaSeeking* s) { return s->IsFormatSupported(f); });
}
STDMETHODIMP CMXFMuxer::QueryPreferredFormat(GUID* f) {
  return AskSeeking([&](IMediaSeeking* s) { return s->QueryPreferredFormat(f); });
}
STDMETHODIMP CMXFMuxer::GetTimeFormat(GUID* f) {
  return AskSeeking([&](IMediaSeeking* s) { return s->GetTimeFormat(f); });
}
STDMETHODIMP CMXFMuxer::IsUsingTimeFormat(const GUID* f) {
  return AskSeeking([&](IMediaSeeking* s) { return s->IsUsingTimeFormat(f); });
}
STDMETHODIMP CMXFMuxer::SetTimeFormat(const GUID* f) {
  return AskSeeking([&](IMediaSeeking* s) { return s->SetTimeFormat(f); });
}
STDMETHODIMP CMXFMuxer::GetDuration(LONGLONG* d) {
  return AskSeeking([&](IMediaSeeking* s) { return s->GetDuration(d); });
}
STDMETHODIMP CMXFMuxer::GetStopPosition(LONGLONG* st) {
  return AskSeeking([&](IMediaSeeking* s) { return s->GetStopPosition(st); });
}
STDMETHODIMP CMXFMuxer::GetCurrentPosition(LONGLONG* c) {
  if (!c) return E_POINTER;
  *c = 0;
  return S_OK;
}
STDMETHODIMP CMXFMuxer::ConvertTimeFormat(LONGLONG* t, const GUID* tf, LONGLONG src, const GUID* sf) {
  return AskSeeking([&](IMediaSeeking* s) { return s->ConvertTimeFormat(t, tf, src, sf); });
}
STDMETHODIMP CMXFMuxer::SetPositions(LONGLONG* c, DWORD cf, LONGLONG* st, DWORD sf) {
  return AskSeeking([&](IMediaSeeking* s) { return s->SetPositions(c, cf, st, sf); });
}
STDMETHODIMP CMXFMuxer::GetPositions(LONGLONG* c, LONGLONG* st) {
  return AskSeeking([&](IMediaSeeking* s) { return s->GetPositions(c, st); });
}
STDMETHODIMP CMXFMuxer::GetAvailable(LONGLONG* e, LONGLONG* l) {
  return AskSeeking([&](IMediaSeeking* s) { return s->GetAvailable(e, l); });
}
STDMETHODIMP CMXFMuxer::SetRate(double r) {
  return AskSeeking([&](IMediaSeeking* s) { return s->SetRate(r); });
}
STDMETHODIMP CMXFMuxer::GetRate(double* r) {
  return AskSeeking([&](IMediaSeeking* s) { return s->GetRate(r); });
}
STDMETHODIMP CMXFMuxer::GetPreroll(LONGLONG* p) {
  return AskSeeking([&](IMediaSeeking* s) { return s->GetPreroll(p); });
}

// ---------------------------------------------------------------------------------------------
// The engine run

HRESULT CMXFMuxer::StartRun() {
  const auto* settings = reinterpret_cast<const MxfMuxSettings*>(&m_Params);
  engine_error_.clear();
  failed_ = false;
  auto fail = [&]() {
    const char* why = mxfOutMuxGetLastError(engine_);
    NameFiles(why ? why : "");
    if (engine_) mxfOutMuxFree(engine_);
    engine_ = nullptr;
    for (CMXFMuxerInputPin* pin : inputs_) pin->engine_input = -1;
    for (CMXFMuxerOutputPin* out : outputs_) out->DestroyStreams();
    return E_FAIL;
  };
  if (mxfOutMuxChkSettings(nullptr, settings, nullptr, nullptr) != 0) return fail();
  engine_ = mxfOutMuxNew(nullptr, settings);
  if (!engine_) return fail();
  std::vector<CMXFMuxerInputPin*> pins;
  {
    CAutoLock p(&pin_lock_);
    pins = inputs_;
  }
  bool any_video = false;
  int32_t number = 0;
  for (CMXFMuxerInputPin* pin : pins) {
    pin->engine_input = -1;
    if (!pin->IsConnected()) continue;
    if (pin->Major() == kMajorVideo) any_video = true;
    // No pipe: the pin hands its samples to the engine itself.
    if (mxfOutMuxAddStream(engine_, nullptr, nullptr) != 0) return fail();
    pin->engine_input = number++;
  }
  for (CMXFMuxerInputPin* pin : pins) {
    // The engine keeps a few samples' bytes for the pictures in them: a pool of some dozen buffers
    // upstream never runs dry for that. Read-only samples are views of upstream's own reading
    // window, which must move on: they are copied.
    pin->hold_samples = !pin->IsReadOnly() && pin->AllocatorBuffers() >= 16;
    pin->header_pending = true;
    pin->carry_count = 0;
    pin->cadence = 0;
  }
  if (!any_video) frame_rate_index_ = 4;
  for (CMXFMuxerOutputPin* out : outputs_)
    if (out->IsConnected() && FAILED(out->Active())) return fail();
  for (CMXFMuxerInputPin* pin : pins)
    if (pin->IsConnected()) pin->Active();
  for (CMXFMuxerOutputPin* out : outputs_) {
    if (!out->engine_stream) return fail();
    if (mxfOutMuxAddOutput(engine_, nullptr, out->engine_stream) != 0) return fail();
  }
  return S_OK;
}

// Failure texts name the files of the run (unless they name one already), and the engine keeps
// the named text, where tools read it.
void CMXFMuxer::NameFiles(const std::string& why) {
  if (why.empty()) return;
  std::string names;
  for (CMXFMuxerOutputPin* out : outputs_) {
    const std::string name = out->FileName();
    if (why.compare(0, name.size() + 1, name + ":") == 0) {
      names.clear();
      break;
    }
    names += (names.empty() ? "" : ", ") + name;
  }
  engine_error_ = names.empty() ? why : names + ": " + why;
  mxfOutMuxSetLastError(engine_, engine_error_.c_str());
}

void CMXFMuxer::OutputFailed(const std::string& text) { mxfOutMuxSetLastError(engine_, text.c_str()); }

// The run cannot go on: the filter stops and the run ends without completing its files. The
// caller reports the error.
void CMXFMuxer::EngineFailed() {
  const char* why = mxfOutMuxGetLastError(engine_);
  if (why && *why) NameFiles(why);
  m_State = State_Stopped;
  FinishRun(true);
}

HRESULT CMXFMuxer::MuxSample(CMuxInputPin* input, IMediaSample* sample) {
  auto* pin = static_cast<CMXFMuxerInputPin*>(input);
  CAutoLock r(&receive_lock_);
  if (m_State == State_Stopped || !engine_) return S_OK;
  const LONG length = sample->GetActualDataLength();
  BYTE* data = nullptr;
  HRESULT hr = sample->GetPointer(&data);
  if (FAILED(hr)) {
    mxfOutMuxSetLastError(engine_, "a sample's bytes cannot be read");
    EngineFailed();
    return hr;
  }
  if (length <= 0) return S_OK;
  if (pin->engine_input < 0) return E_FAIL;
  if (pin->Major() == kMajorVideo) {
    // The engine writes the picture from the sample's own bytes, keeping the sample meanwhile, or
    // gathers it from them.
    int32_t rc;
    if (pin->hold_samples) {
      // The engine owns the reference it is handed and gives it back through the callback.
      ComPtr<IMediaSample> held(sample);
      rc = mxfOutMuxWriteUnitHeld(
          engine_, pin->engine_input, MXF_UNIT_PICTURE, data, static_cast<uint32_t>(length),
          [](void* s) { ComPtr<IMediaSample>::Attach(static_cast<IMediaSample*>(s)).reset(); },
          held.detach());
    } else {
      rc = mxfOutMuxWriteUnit(engine_, pin->engine_input, MXF_UNIT_PICTURE, data,
                              static_cast<uint32_t>(length));
    }
    if (rc != 0) {
      EngineFailed();
      return E_FAIL;
    }
  } else if (pin->Format() == kFormatPcm) {
    if (pin->header_pending) {
      pin->header_pending = false;
      if (FAILED(SendAudioHeader(pin))) {
        EngineFailed();
        return E_FAIL;
      }
    }
    hr = FrameAudio(pin, data, static_cast<uint32_t>(length));
    if (FAILED(hr)) return hr;
  }
  return S_OK;
}

HRESULT CMXFMuxer::WritePatches(CMXFMuxerOutputPin* out) {
  CMXFIStream* s = out->wrapper.get();
  if (!s) return E_FAIL;
  while (const FixupPatch* p = file_fixup_first_patch(out->engine_stream)) {
    const ULONGLONG end = s->End();
    // Patches go where they belong: past the written end the file grows there.
    s->Suspend(true);
    HRESULT hr = s->Seek(p->offset);
    if (SUCCEEDED(hr)) {
      ULONG written = 0;
      hr = s->Write(p->data, p->size, &written);
      if (SUCCEEDED(hr) && written < p->size) hr = E_FAIL;
    }
    s->Suspend(false);
    if (FAILED(hr)) {
      char code[16];
      std::snprintf(code, sizeof code, "0x%08X", static_cast<unsigned>(hr));
      engine_error_ = out->FileName() + ": its header cannot be rewritten at byte " +
                      std::to_string(p->offset) + " (" + code + ")";
      mxfOutMuxSetLastError(engine_, engine_error_.c_str());
      return hr;
    }
    hr = s->Seek(std::max<ULONGLONG>(end, p->offset + p->size));
    if (FAILED(hr)) return hr;
    file_fixup_drop_first_patch(out->engine_stream);
  }
  return S_OK;
}

// Ends the run: completes the files when every connected input has ended or stopped (or at once
// with `force`, then without completing them: the run has failed).
HRESULT CMXFMuxer::FinishRun(bool force) {
  CAutoLock r(&receive_lock_);
  CAutoLock f(&finish_lock_);
  if (!engine_) return S_OK;
  std::vector<CMXFMuxerInputPin*> pins;
  {
    CAutoLock p(&pin_lock_);
    pins = inputs_;
  }
  if (!force)
    for (CMXFMuxerInputPin* pin : pins)
      if (pin->IsConnected() && !pin->Ended() && !pin->EndSeen()) return S_OK;
  const bool complete = !force && !failed_;
  if (complete)
    for (CMXFMuxerInputPin* pin : pins)
      if (pin->engine_input >= 0 && pin->Format() == kFormatPcm) FlushAudio(pin);
  // The engine writes the files' last bytes into the file writers and queues its patches.
  mxfOutMuxDone(engine_, complete ? 0 : 1);
  const char* why = mxfOutMuxGetLastError(engine_);
  if (why && *why && complete) NameFiles(why);
  HRESULT result = S_OK;
  if (complete) {
    if (!engine_error_.empty()) result = E_FAIL;
    for (CMXFMuxerOutputPin* out : outputs_) {
      if (FAILED(result)) break;
      result = WritePatches(out);
    }
  }
  for (CMXFMuxerInputPin* pin : pins) pin->engine_input = -1;
  for (CMXFMuxerOutputPin* out : outputs_) out->DestroyStreams();
  mxfOutMuxFree(engine_);
  engine_ = nullptr;
  if (!complete || FAILED(result)) {
    // The files are not complete: no end of stream downstream, so nothing reports them written.
    if (complete) NotifyEvent(EC_ERRORABORT, result, 0);
    failed_ = true;
    for (CMXFMuxerOutputPin* out : outputs_) out->DropWrapper();
    return FAILED(result) ? result : E_FAIL;
  }
  for (CMXFMuxerOutputPin* out : outputs_)
    if (out->IsConnected()) out->DeliverEndOfStream();
  return S_OK;
}

}  // namespace mxfmuxer
}  // namespace veltrane
