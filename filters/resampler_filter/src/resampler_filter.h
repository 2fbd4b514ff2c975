// The audio resampler filter: PCM in at the input's rate, PCM out at the "Destination ratio" rate,
// same channels and sample width. Receive does all the work; the engine makes fixed-size blocks.
#pragma once

#include <dshow/streams.h>

#include <resampler_filter/ids.h>

#include <IModuleConfig.h>
#include <ModuleConfig.h>

#include <atomic>
#include <memory>

#include "resample_timeline.h"
#include "resampler_engine.h"

// Both "ratios" are sample rates in Hz.
struct tagAudioResamplerConfig {
  // Follows the input: after a connection or an in-stream type change at 44100 Hz it reads 44100.
  // Clients get E_ACCESSDENIED when they try to set it.
  int srcRatio;
  // Must be above zero. A commit of 0 or -44100 fails with E_FAIL and a reason string, and the
  // pending value stays until it is reverted.
  int dstRatio;
};

using CARFilterConfig = ModuleConfig::CModuleConfigImpl<tagAudioResamplerConfig>;

class CAudioResamplerFilter : public CTransformFilter, public ISpecifyPropertyPages, public CARFilterConfig {
 public:
  CAudioResamplerFilter(LPUNKNOWN pUnk, HRESULT* phr);
  ~CAudioResamplerFilter() override;
  static CUnknown* CreateInstance(LPUNKNOWN pUnk, HRESULT* phr);

  DECLARE_IUNKNOWN
  STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void** ppv) override;
  const AMOVIESETUP_FILTER* GetSetupData() override;

  HRESULT CheckInputType(const CMediaType* mtIn) override;
  HRESULT CheckTransform(const CMediaType* mtIn, const CMediaType* mtOut) override;
  HRESULT DecideBufferSize(IMemAllocator* pAlloc, ALLOCATOR_PROPERTIES* pProp) override;
  HRESULT GetMediaType(int iPosition, CMediaType* pMediaType) override;
  HRESULT SetMediaType(PIN_DIRECTION dir, const CMediaType* pmt) override;
  HRESULT StartStreaming() override;
  HRESULT StopStreaming() override;
  // A sample may carry a new media type. A changed rate restarts the engine, and output times then
  // begin at that sample's start time.
  HRESULT Receive(IMediaSample* pSample) override;
  // Passes the end of stream on even when no engine exists, so the graph can still complete; the
  // result is then VFW_E_WRONG_STATE.
  HRESULT EndOfStream() override;
  HRESULT BeginFlush() override;
  HRESULT EndFlush() override;

  STDMETHODIMP GetPages(CAUUID* pPages) override;

  HRESULT CheckSettingsVersion() override { return S_OK; }
  HRESULT ApplyParams(LONG count, const GUID* ids, VARIANT* reason) override;

  // Returns a reference to the live settings, not a snapshot.
  const tagAudioResamplerConfig& Params() const { return m_Params; }

 private:
  HRESULT CreateEngine();
  void DeleteEngine();

  // Atomic because DirectShow delivers flush calls on another thread than the one inside Receive.
  std::atomic<bool> flushing_{false};
  tagAudioResamplerConfig m_Params{};
  CMediaType input_type_;
  ResampleTimeline timeline_;
  // Raw pointer, null while there is no engine, so check it before use.
  CAudioResamplerEngine* engine_ = nullptr;
  CCritSec interface_lock_;
};

const AMOVIESETUP_FILTER* AudioResamplerSetup();
