// The MPEG-4 video decoder filter: compressed MPEG-4 Part 2 / H.263 in, uncompressed pictures out,
// decoded synchronously on the upstream streaming thread through the outside decoder engine.
#pragma once

#include <dshow/streams.h>

#include <mpeg4_decoder_filter/ids.h>

#include <IModuleConfig.h>
#include <ModuleConfig.h>
#include <dynpin.h>

#include <vector>

#include "mpeg4_dec_engine.h"

// Adds a single method after the three of IUnknown, so callers reach it through a fixed vtable
// slot. The filter exposes it through QueryInterface like its other interfaces.
struct IMPEG4DecAnalyzer : public IUnknown {
  virtual HRESULT GetPictureAnalysis(void** analysis) = 0;
};

// A stream-information callback: a plain object, not reference counted.
struct IMPEGVideoDecoderStreamInfoCallback {
  // The filter keeps the raw pointer in stream_info_callbacks_ and takes no reference, so the
  // owner must unregister the object before destroying it.
  virtual void OnStreamInfo(const void* info) = 0;
};

// Callers bind to these methods by vtable position. Reserved1 and Reserved2 therefore hold their
// slots although the filter answers both with E_NOTIMPL; removing them would shift
// GetStreamInfoValues.
struct IMPEGVideoDecoderStreamInfo : public IUnknown {
  virtual HRESULT RegisterStreamInfoCallback(IMPEGVideoDecoderStreamInfoCallback* callback) = 0;
  virtual HRESULT UnregisterStreamInfoCallback(IMPEGVideoDecoderStreamInfoCallback* callback) = 0;
  virtual HRESULT Reserved1() = 0;
  virtual HRESULT Reserved2() = 0;
  virtual HRESULT GetStreamInfoValues(void* first, DWORD ignored, void* second) = 0;
};

// The current parameter values. ApplyParams fills the fields it handles from the configuration
// store, and FillSettingsBlock copies some of them into the engine's block.
struct ModuleConfigParam {
  int32_t post_processing;
  int32_t deblock_strength;
  int32_t display_osd;
  // Value 3 is special: it sets the output type's interlace flags to 0x81, so moving to or from it
  // needs an output reconnection.
  uint32_t deinterlace;
  uint32_t error_resilience;
  // With value 3 the quality messages reaching the output pin choose the mode. Any other value is
  // fixed, and Notify then leaves it alone.
  uint32_t skip_mode;
  int32_t brightness;
  int32_t contrast;
  uint32_t idct_precision;
  uint32_t decoded_frames;
  uint32_t skipped_frames;
  uint64_t media_time_start;
  uint64_t media_time_stop;
  uint32_t reset_statistics;
  int32_t reserved_param;
  int32_t stream_order;
  // Value 1 overrides stream_order: the engine is then given the order word 1.
  int32_t whole_frame_per_sample;
};

using CModuleConfigParam = ModuleConfig::CModuleConfigImpl<ModuleConfigParam>;

class CMpeg4DecFilter;

class CCodecInputPin : public CBaseInputPin {
 public:
  CCodecInputPin(CMpeg4DecFilter* filter, HRESULT* phr);
  HRESULT CheckMediaType(const CMediaType* mt) override;
  HRESULT CompleteConnect(IPin* pReceivePin) override;
  STDMETHODIMP Receive(IMediaSample* pSample) override;
  STDMETHODIMP EndOfStream() override;
  STDMETHODIMP BeginFlush() override;
  STDMETHODIMP EndFlush() override;
  STDMETHODIMP NewSegment(REFERENCE_TIME tStart, REFERENCE_TIME tStop, double dRate) override;
  bool started = false;

 private:
  CMpeg4DecFilter* filter_;
};

// Offers the output types, owns the sample being written and carries the downstream type into the
// engine. It works directly on the filter's private fields as a friend.
class CCodecOutputPin : public CDynamicOutputPin {
 public:
  CCodecOutputPin(CMpeg4DecFilter* filter, HRESULT* phr);
  ~CCodecOutputPin() override;
  STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void** ppv) override;
  HRESULT CheckMediaType(const CMediaType* mt) override;
  HRESULT GetMediaType(int iPosition, CMediaType* mt) override;
  HRESULT DecideBufferSize(IMemAllocator* pAlloc, ALLOCATOR_PROPERTIES* pProp) override;
  HRESULT CompleteConnect(IPin* pReceivePin) override;
  HRESULT BreakConnect() override;
  HRESULT Active() override;
  HRESULT Inactive() override;
  STDMETHODIMP Notify(IBaseFilter* pSender, Quality q) override;

  HRESULT SetOutputFormat(const CMediaType* mt);
  HRESULT GetOutputBuffer(BYTE** data);
  void ReleaseHeld();
  HRESULT ReconnectOutput();
  HRESULT DeliverSample(IMediaSample* sample);
  IMediaSample* Held() const { return held_.get(); }

 private:
  CMpeg4DecFilter* filter_;
  // Created on the first request for IMediaPosition or IMediaSeeking and kept for the pin's life,
  // so later requests reach the same object.
  ComPtr<IUnknown> position_;
  // At most one sample at a time. The allocator is asked for a single buffer, so this one has to
  // be released before the next can be fetched.
  ComPtr<IMediaSample> held_;
};

class CMpeg4DecFilter : public CBaseFilter,
                        public IMPEG4DecAnalyzer,
                        public ISpecifyPropertyPages,
                        public IMPEGVideoDecoderStreamInfo,
                        public CModuleConfigParam {
  friend class CCodecInputPin;
  friend class CCodecOutputPin;

 public:
  CMpeg4DecFilter(LPUNKNOWN pUnk, HRESULT* phr);
  ~CMpeg4DecFilter() override;
  static CUnknown* CreateInstance(LPUNKNOWN pUnk, HRESULT* phr);

  DECLARE_IUNKNOWN
  STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void** ppv) override;
  int GetPinCount() override { return 2; }
  CBasePin* GetPin(int n) override;
  const AMOVIESETUP_FILTER* GetSetupData() override { return nullptr; }
  STDMETHODIMP GetClassID(CLSID* pClsID) override;
  STDMETHODIMP Stop() override;
  STDMETHODIMP Pause() override;
  STDMETHODIMP QueryVendorInfo(LPWSTR*) override { return E_NOTIMPL; }
  STDMETHODIMP GetPages(CAUUID* pPages) override;

  // Stored settings are accepted only when they carry version 1.
  HRESULT CheckSettingsVersion() override { return SettingsVersion() == 1 ? S_OK : E_FAIL; }
  STDMETHODIMP GetValue(const GUID* pParamID, VARIANT* pValue) override;

  HRESULT GetPictureAnalysis(void** analysis) override;
  HRESULT RegisterStreamInfoCallback(IMPEGVideoDecoderStreamInfoCallback* callback) override;
  HRESULT UnregisterStreamInfoCallback(IMPEGVideoDecoderStreamInfoCallback* callback) override;
  HRESULT Reserved1() override { return E_NOTIMPL; }
  HRESULT Reserved2() override { return E_NOTIMPL; }
  HRESULT GetStreamInfoValues(void* first, DWORD, void* second) override;
  HRESULT ApplyParams(LONG count, const GUID* ids, VARIANT* reason) override;

  const ModuleConfigParam& Params() const { return m_Params; }
  uint32_t EffectiveSkipMode() const { return skip_effective_; }
  int64_t Lateness() const { return lateness_; }
  CMpeg4DecEngine& Engine() { return engine_; }

 private:
  HRESULT StartStreaming();
  HRESULT StartDecoding(const BYTE* data, LONG length);
  HRESULT DecodeSample(const BYTE* data, LONG length, bool discontinuity);
  HRESULT DrainPictures();
  HRESULT DeliverPicture(BYTE* buffer, LONG length);
  void HandleSequence();
  void FillSettingsBlock(int32_t stream_order_word);
  void NotifyCapture();
  // Turns the automatic mode 3 into 0, no skipping, as a starting point until a quality message
  // picks a mode.
  uint32_t ParamSkipMode() const { return m_Params.skip_mode == 3 ? 0 : m_Params.skip_mode; }
  // Without a time stamp the no-time marker goes out, so the start time left by an earlier sample
  // is not used again.
  int64_t EngineTime() const { return has_time_ ? sample_start_ : kMpeg4NoTime; }

  // The output pin uses this as its m_pLock. CompleteConnect holds it while SetOutputFormat takes
  // decoder_lock_, so code that needs both must take them in that order or risk a deadlock.
  CCritSec filter_lock_;
  CCritSec decoder_lock_;
  CCritSec engine_lock_;
  // Signalled when the output pin goes inactive and reset when a connected one goes active.
  HANDLE stop_event_ = nullptr;
  CCodecInputPin* input_ = nullptr;
  CCodecOutputPin* output_ = nullptr;
  CMpeg4DecEngine engine_;
  VIDEOINFOHEADER2 in_image_{};
  // The image being written, as opposed to in_image_, the one coming in. SetOutputFormat makes its
  // height non-negative and keeps the orientation in flip_.
  VIDEOINFOHEADER out_image_{};
  std::vector<BYTE> dsi_;
  REFERENCE_TIME segment_start_ = 0;
  double segment_rate_ = 1.0;
  REFERENCE_TIME sample_start_ = 0, sample_stop_ = 0;
  bool has_time_ = false;
  bool preroll_ = false;
  bool discontinuity_ = false;
  Mpeg4PictureTimes picture_times_{};
  REFERENCE_TIME last_stop_ = 0;
  int32_t out_frame_bytes_ = 0;
  // 0xFFFFFFFF means that no output format is set; BreakConnect restores it.
  uint32_t out_code_ = 0xFFFFFFFF;
  bool flip_ = false;
  // The mode that goes into the settings block. It can differ from m_Params.skip_mode, since
  // Notify moves it between 0, 1 and 2 in automatic mode.
  uint32_t skip_effective_ = 0;
  int64_t lateness_ = 0;
  uint8_t settings_block_[kMpeg4DecoderSettingsSize] = {};
  bool flushed_ = false;
  bool stopping_ = false;
  bool eos_sent_unconnected_ = false;
  bool reconnect_pending_ = false;
  bool type_changed_ = false;
  // The first result other than S_OK from downstream. While it is set, DeliverSample drops
  // pictures without calling downstream.
  HRESULT downstream_refused_ = S_OK;
  std::vector<IMPEGVideoDecoderStreamInfoCallback*> stream_info_callbacks_;
  ModuleConfigParam m_Params{};
};

const AMOVIESETUP_FILTER* Mpeg4DecoderSetup();
