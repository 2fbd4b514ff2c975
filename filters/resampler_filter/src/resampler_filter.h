// The audio resampler filter: PCM in at the input's rate, PCM out at the "Destination ratio" rate,
// same channels and sample width. Receive does all the work; the engine makes fixed-size blocks.
#pragma once

#include <dshow/streams.h>

#include <IModuleConfig.h>
#include <ModuleConfig.h>

#include <atomic>
#include <memory>

#include "resample_timeline.h"
#include "resampler_engine.h"

// {7C32A8A2-17B8-4925-9699-9863A9B7BCB8}
DEFINE_GUID(CLSID_AudioResampler, 0x7C32A8A2, 0x17B8, 0x4925, 0x96, 0x99, 0x98, 0x63, 0xA9, 0xB7, 0xBC, 0xB8);
// {73772CC1-3B62-49D8-844C-0C1CE3FAD942}
DEFINE_GUID(CLSID_AudioResamplerPropPage, 0x73772CC1, 0x3B62, 0x49D8, 0x84, 0x4C, 0x0C, 0x1C, 0xE3, 0xFA,
            0xD9, 0x42);
// {7D08E09D-40AA-469A-8D01-DCCC7F5783C4}
DEFINE_GUID(CLSID_AudioResamplerAboutPage, 0x7D08E09D, 0x40AA, 0x469A, 0x8D, 0x01, 0xDC, 0xCC, 0x7F, 0x57,
            0x83, 0xC4);
// {F515958E-007E-4E2F-AC49-3B96BF9D250F}
DEFINE_GUID(ARF_SourceRatio, 0xF515958E, 0x007E, 0x4E2F, 0xAC, 0x49, 0x3B, 0x96, 0xBF, 0x9D, 0x25, 0x0F);
// {1AF02EDB-7353-4A44-B4FE-106DB15EA05C}
DEFINE_GUID(ARF_DestinationRatio, 0x1AF02EDB, 0x7353, 0x4A44, 0xB4, 0xFE, 0x10, 0x6D, 0xB1, 0x5E, 0xA0, 0x5C);

// Both "ratios" are sample rates in Hz.
struct tagAudioResamplerConfig {
  int srcRatio;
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
  HRESULT Receive(IMediaSample* pSample) override;
  HRESULT EndOfStream() override;
  HRESULT BeginFlush() override;
  HRESULT EndFlush() override;

  STDMETHODIMP GetPages(CAUUID* pPages) override;

  HRESULT CheckSettingsVersion() override { return S_OK; }
  HRESULT ApplyParams(LONG count, const GUID* ids, VARIANT* reason) override;

  const tagAudioResamplerConfig& Params() const { return m_Params; }

 private:
  HRESULT CreateEngine();
  void DeleteEngine();

  std::atomic<bool> flushing_{false};
  tagAudioResamplerConfig m_Params{};
  CMediaType input_type_;
  ResampleTimeline timeline_;
  CAudioResamplerEngine* engine_ = nullptr;
  CCritSec interface_lock_;
};

const AMOVIESETUP_FILTER* AudioResamplerSetup();
