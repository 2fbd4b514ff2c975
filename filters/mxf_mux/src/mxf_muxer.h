// The MXF multiplexer filter: input pins per elementary stream, output pins per file into file
// writers' IStream, the MXF multiplexer engine run on the upstream streaming threads. Samples go
// to the engine as they come (no pipe between) and the engine writes into the file writers'
// IStream itself.
#pragma once

#include <dshow/streams.h>

#include <mxf_mux_filter/ids.h>

#include <ModuleConfig.h>
#include <mxf_mux/mxf_mux.h>

#include <atomic>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "file_fixup.h"
#include "mux_input_pin.h"

namespace veltrane {
namespace mxfmuxer {

// Codes of an input's major type and format.
enum : uint32_t {
  kMajorVideo = 0x76696465,   // "vide"
  kMajorSound = 0x736F756E,   // "soun"
  kFormatMpeg2 = 0x6D706732,  // "mpg2"
  kFormatDv = 0x64762020,     // "dv  "
  kFormatJ2k = 0x6A703263,    // "jp2c"
  kFormatAvc = 0x61766320,    // "avc "
  kFormatPcm = 0x70636D20,    // "pcm "
};

// Output pin kinds.
enum OutputKind : int { kKindAudio = 0, kKindVideo = 1, kKindCompound = 2, kKindNone = 3 };

// The 136-byte settings record: the engine's settings block, then the filter's own parameters.
struct tagMXFMuxerParams {
  uint32_t family;                  // 0
  uint8_t reserved4[24];            // 4
  unsigned int frameRate;           // 28
  uint32_t reserved32;              // 32
  unsigned int pattern;             // 36
  unsigned int use48fps;            // 40
  uint32_t profile;                 // 44
  uint8_t reserved48[28];           // 48
  uint32_t flags;                   // 76
  unsigned int startTimecode;       // 80
  unsigned int startVideoDuration;  // 84
  ULONGLONG startAudioDuration;     // 88
  uint8_t reserved96[12];           // 96
  int profileParam;                 // 108
  int dropFrame;                    // 112
  int oldXdcam;                     // 116
  BSTR clipName;                    // 120
  uint8_t reservedEnd[16 - sizeof(void*)];
};
static_assert(sizeof(tagMXFMuxerParams) == 136);
static_assert(offsetof(tagMXFMuxerParams, frameRate) == offsetof(MxfMuxSettings, frame_rate));
static_assert(offsetof(tagMXFMuxerParams, pattern) == offsetof(MxfMuxSettings, pattern));
static_assert(offsetof(tagMXFMuxerParams, use48fps) == offsetof(MxfMuxSettings, dci_48fps));
static_assert(offsetof(tagMXFMuxerParams, profile) == offsetof(MxfMuxSettings, profile));
static_assert(offsetof(tagMXFMuxerParams, flags) == offsetof(MxfMuxSettings, flags));
static_assert(offsetof(tagMXFMuxerParams, startTimecode) == offsetof(MxfMuxSettings, start_timecode));
static_assert(offsetof(tagMXFMuxerParams, startAudioDuration) ==
              offsetof(MxfMuxSettings, start_audio_duration));
static_assert(offsetof(tagMXFMuxerParams, profileParam) == 108);
static_assert(offsetof(tagMXFMuxerParams, clipName) == offsetof(MxfMuxSettings, clip_name));

class CMXFMuxer;
class CMXFMuxerOutputPin;

// The file writer's stream, with a count of the bytes written through it.
class CMXFIStream {
 public:
  explicit CMXFIStream(IStream* stream);  // takes the caller's reference
  HRESULT Write(const void* data, ULONG size, ULONG* written);
  HRESULT Seek(ULONGLONG offset);
  // The stream's size when anything was written and Stat answers, else the count.
  ULONGLONG End();
  void Suspend(bool on) { suspended_ = on; }
  ULONGLONG Count() const { return count_; }
  bool HasStream() const { return stream_ != nullptr; }

 private:
  ComPtr<IStream> stream_;
  ULONGLONG count_ = 0;
  bool suspended_ = false;
};

class CMXFMuxerInputPin : public CMuxInputPin {
 public:
  CMXFMuxerInputPin(const WCHAR* name, CMXFMuxer* filter, CCritSec* lock, HRESULT* phr);
  ~CMXFMuxerInputPin() override;

  HRESULT CheckMediaType(const CMediaType* pmt) override;
  HRESULT SetMediaType(const CMediaType* pmt) override;
  HRESULT BreakConnect() override;
  HRESULT CompleteConnect(IPin*) override { return S_OK; }
  STDMETHODIMP Disconnect() override;
  // Buffers in the allocator upstream delivers from (0 when it says nothing).
  LONG AllocatorBuffers() {
    ALLOCATOR_PROPERTIES p{};
    return m_pAllocator && SUCCEEDED(m_pAllocator->GetProperties(&p)) ? p.cBuffers : 0;
  }
  // A sample is queued or written before Receive returns; it never waits for another stream, so
  // upstream may deliver on its own thread.
  STDMETHODIMP ReceiveCanBlock() override { return S_FALSE; }
  void OnRun() {}

  uint32_t Major() const { return major_; }
  uint32_t Format() const { return format_; }
  uint32_t Channels() const { return channels_; }
  int SampleCode() const { return code_; }

  // Run state, used by the filter under its receive or finish lock.
  int32_t engine_input = -1;  // the engine's input number, -1 outside a run
  bool hold_samples = false;  // pictures may keep their samples (the upstream pool is large enough)
  bool header_pending = false;
  std::vector<uint8_t> carry, output;
  uint32_t carry_count = 0;
  int cadence = 0;

 private:
  HRESULT VideoRules(const CMediaType* pmt);
  HRESULT AudioRules(const CMediaType* pmt);
  CMXFMuxer* Mux() const;

  CMediaType accepted_;
  uint32_t major_ = 0, format_ = 0, channels_ = 0;
  int code_ = 0;
  bool counted_ = false;
};

class CMXFMuxerOutputPin : public CBaseOutputPin {
 public:
  CMXFMuxerOutputPin(const WCHAR* name, CMXFMuxer* filter, CCritSec* lock, HRESULT* phr);
  ~CMXFMuxerOutputPin() override;

  STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void** ppv) override;
  STDMETHODIMP_(ULONG) NonDelegatingAddRef() override;
  STDMETHODIMP_(ULONG) NonDelegatingRelease() override;
  HRESULT CheckMediaType(const CMediaType* pmt) override;
  HRESULT GetMediaType(int iPosition, CMediaType* pmt) override;
  HRESULT CheckConnect(IPin* pPin) override;
  HRESULT BreakConnect() override;
  HRESULT DecideBufferSize(IMemAllocator* pAlloc, ALLOCATOR_PROPERTIES* pProps) override;
  HRESULT Active() override;
  HRESULT Inactive() override;
  HRESULT DeliverEndOfStream() override;

  // The pin's kind and the name that goes with it.
  void SetKind(int kind, CMXFMuxerInputPin* served);
  int Kind() const { return kind_; }
  CMXFMuxerInputPin* Served() const { return served_; }
  void DropFilterReference(bool orphan);
  void MarkDeleted() { being_deleted_ = true; }
  // Streams of a run.
  void CreateStreams();
  void DestroyStreams();
  void DropWrapper();

  // The file's name as the writer reported it at the start of the run (else "output N").
  std::string FileName() const;
  int Number() const;
  // The engine's bytes into the file: n, or 0 when the file takes no more.
  uint32_t WriteDirect(const uint8_t* p, uint32_t n);

  // What the engine writes into: the file writer's IStream, behind the patch queue.
  BufferStream* direct = nullptr;
  BufferStream* engine_stream = nullptr;
  std::unique_ptr<CMXFIStream> wrapper;

 private:
  CMXFMuxer* mux_;
  int kind_ = kKindNone;
  CMXFMuxerInputPin* served_ = nullptr;
  IPin* peer_ = nullptr;
  ComPtr<IFileSinkFilter2> sink_;
  LONG ref_ = 0;
  std::string file_name_;
  bool in_list_ = true;
  bool being_deleted_ = false;
};

class CMXFMuxerParams : public ModuleConfig::CModuleConfigImpl<tagMXFMuxerParams> {
 public:
  CMXFMuxerParams();
  ~CMXFMuxerParams() override;
  void InitParams();

 protected:
  tagMXFMuxerParams m_Params{};
};

class CMXFMuxer : public CBaseFilter,
                  public ISpecifyPropertyPages,
                  public IMediaSeeking,
                  public CMXFMuxerParams,
                  public CMuxPinHost {
 public:
  CMXFMuxer(LPUNKNOWN pUnk, HRESULT* phr);
  ~CMXFMuxer() override;
  static CUnknown* CreateInstance(LPUNKNOWN pUnk, HRESULT* phr);

  DECLARE_IUNKNOWN
  STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void** ppv) override;
  int GetPinCount() override;
  CBasePin* GetPin(int n) override;
  const AMOVIESETUP_FILTER* GetSetupData() override { return nullptr; }
  virtual HRESULT Init();

  STDMETHODIMP Stop() override;
  STDMETHODIMP Pause() override;
  STDMETHODIMP Run(REFERENCE_TIME tStart) override;
  STDMETHODIMP GetPages(CAUUID* pPages) override;

  // IMediaSeeking: asked of the inputs' upstream filters.
  STDMETHODIMP GetCapabilities(DWORD* p) override;
  STDMETHODIMP CheckCapabilities(DWORD* p) override;
  STDMETHODIMP IsFormatSupported(const GUID* f) override;
  STDMETHODIMP QueryPreferredFormat(GUID* f) override;
  STDMETHODIMP GetTimeFormat(GUID* f) override;
  STDMETHODIMP IsUsingTimeFormat(const GUID* f) override;
  STDMETHODIMP SetTimeFormat(const GUID* f) override;
  STDMETHODIMP GetDuration(LONGLONG* d) override;
  STDMETHODIMP GetStopPosition(LONGLONG* s) override;
  STDMETHODIMP GetCurrentPosition(LONGLONG* c) override;
  STDMETHODIMP ConvertTimeFormat(LONGLONG* t, const GUID* tf, LONGLONG s, const GUID* sf) override;
  STDMETHODIMP SetPositions(LONGLONG* c, DWORD cf, LONGLONG* s, DWORD sf) override;
  STDMETHODIMP GetPositions(LONGLONG* c, LONGLONG* s) override;
  STDMETHODIMP GetAvailable(LONGLONG* e, LONGLONG* l) override;
  STDMETHODIMP SetRate(double r) override;
  STDMETHODIMP GetRate(double* r) override;
  STDMETHODIMP GetPreroll(LONGLONG* p) override;

  // Settings hooks.
  HRESULT CheckSettingsVersion() override;
  HRESULT ApplyParams(LONG count, const GUID* ids, VARIANT* reason) override;
  void LoadSettings();
  void SaveSettings();

  // Pins.
  HRESULT AddInputPin();
  // CMuxPinHost
  void RemoveInputPin(CMuxInputPin* pin) override;
  int CountUnconnectedInputs() override;
  HRESULT MuxSample(CMuxInputPin* pin, IMediaSample* sample) override;
  void MuxFailed(CMuxInputPin*, HRESULT hr) override { NotifyEvent(EC_ERRORABORT, hr, 0); }
  HRESULT MuxStreamEnded(CMuxInputPin*) override { return FinishRun(false); }
  CMXFMuxerOutputPin* AddOutputPin(int kind, CMXFMuxerInputPin* served);
  void RemoveLastOutputPin();
  void TrimOutputs(size_t count);
  void LayOutOutputs(bool disconnect);
  void DisconnectOutputs();
  int CountConnectedInputs();
  int CountVideoInputs();
  CMXFMuxerOutputPin* FirstOutput() { return outputs_.empty() ? nullptr : outputs_[0]; }
  size_t OutputCount() const { return outputs_.size(); }
  void GraphChanged();

  // Connection bookkeeping of the input pins.
  tagMXFMuxerParams& Record() { return m_Params; }
  void SetDefaultProfile(unsigned int pattern);
  void SetFrameRateIndex(int index) { frame_rate_index_ = index; }
  void SetAudioFormat(int channels_minus_one, int sample_code, int block_align, int bits, int rate);
  void AddVideoInput(int delta) { video_pins_ += delta; }
  void AddAudioChannels(int delta) { audio_channels_ += delta; }
  int VideoPins() const { return video_pins_; }
  int AudioChannels() const { return audio_channels_; }
  int AudioChannelsMinusOne() const { return channels_minus_one_; }
  int SampleCode() const { return sample_code_; }
  int BitsPerSample() const { return bits_; }
  int FrameRateIndex() const { return frame_rate_index_; }
  void InputConnectionBroken();

  // Running.
  HRESULT StartRun();
  HRESULT FinishRun(bool force);
  bool EngineActive() const { return engine_ != nullptr; }
  // Audio framing.
  HRESULT SendAudioHeader(CMXFMuxerInputPin* pin);
  HRESULT FrameAudio(CMXFMuxerInputPin* pin, const BYTE* data, uint32_t length);
  HRESULT FlushAudio(CMXFMuxerInputPin* pin);
  uint32_t FrameSamples(int position) const;
  uint32_t FrameBytes(CMXFMuxerInputPin* pin) const;
  uint32_t FrameElement(CMXFMuxerInputPin* pin, const BYTE* data, uint32_t samples, uint32_t held_bytes);
  HRESULT SendFrame(CMXFMuxerInputPin* pin, const BYTE* src, uint32_t samples, uint32_t held_bytes);
  void EngineFailed();
  // An output's own failure: the run fails with this text.
  void OutputFailed(const std::string& text);

  CCritSec* PinLock() { return &pin_lock_; }
  CCritSec* ReceiveLock() { return &receive_lock_; }
  const std::vector<CMXFMuxerInputPin*>& Inputs() const { return inputs_; }
  const std::vector<CMXFMuxerOutputPin*>& Outputs() const { return outputs_; }
  bool ParamsApplied() const { return params_applied_; }
  // The engine's error text, for the tool.
  std::string EngineError() const { return engine_error_; }

 private:
  // The run's failure text with the files it concerns named, passed on to the engine.
  void NameFiles(const std::string& why);
  HRESULT WritePatches(CMXFMuxerOutputPin* out);
  HRESULT ProfileCheck(tagMXFMuxerParams& copy, int value, bool* layout, VARIANT* reason);
  HRESULT PatternCheck(tagMXFMuxerParams& copy, unsigned int value, bool* layout, VARIANT* reason);
  template <class F>
  HRESULT AskSeeking(F f);

  CCritSec filter_lock_;
  CCritSec receive_lock_;
  CCritSec pin_lock_;
  CCritSec finish_lock_;
  std::vector<CMXFMuxerInputPin*> inputs_;
  std::vector<CMXFMuxerOutputPin*> outputs_;
  int input_number_ = 0;
  int output_number_ = 0;
  int channels_minus_one_ = 0, sample_code_ = 0, block_align_ = 0, bits_ = 0, sample_rate_ = 0;
  int video_pins_ = 0, audio_channels_ = 0;
  mxf_mux_engine* engine_ = nullptr;
  int frame_rate_index_ = 0;
  bool params_applied_ = false;
  bool failed_ = false;
  std::string engine_error_;
};

// Registration data of the filter.
const AMOVIESETUP_FILTER* MXFMuxerSetup();

}  // namespace mxfmuxer
}  // namespace veltrane
