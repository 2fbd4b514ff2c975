// CTransformFilter: one input, one output; each input sample becomes one output sample.
//
// Required hooks: CheckInputType, CheckTransform, DecideBufferSize, GetMediaType, and Transform
// (or an override of Receive). Optional: StartStreaming/StopStreaming, SetMediaType, Check/Break/
// CompleteConnect, EndOfStream, BeginFlush/EndFlush, NewSegment, AlterQuality.
#pragma once

#include "amfilter.h"
#include "seeking.h"

class CTransformFilter;

class CTransformInputPin : public CBaseInputPin {
  friend class CTransformFilter;

 public:
  CTransformInputPin(const char* pObjectName, CTransformFilter* pTransformFilter, HRESULT* phr,
                     LPCWSTR pName);

  STDMETHODIMP QueryId(LPWSTR* Id) override { return AMGetWideString(u"In", Id); }
  HRESULT CheckConnect(IPin* pPin) override;
  HRESULT BreakConnect() override;
  HRESULT CompleteConnect(IPin* pReceivePin) override;
  HRESULT CheckMediaType(const CMediaType* mtIn) override;
  HRESULT SetMediaType(const CMediaType* mt) override;
  HRESULT CheckStreaming() override;

  STDMETHODIMP EndOfStream() override;
  STDMETHODIMP BeginFlush() override;
  STDMETHODIMP EndFlush() override;
  STDMETHODIMP NewSegment(REFERENCE_TIME tStart, REFERENCE_TIME tStop, double dRate) override;
  STDMETHODIMP Receive(IMediaSample* pSample) override;

  CMediaType& CurrentMediaType() { return m_mt; }

 protected:
  CTransformFilter* m_pTransformFilter;
};

class CTransformOutputPin : public CBaseOutputPin {
  friend class CTransformFilter;

 public:
  CTransformOutputPin(const char* pObjectName, CTransformFilter* pTransformFilter, HRESULT* phr,
                      LPCWSTR pName);
  ~CTransformOutputPin() override;

  STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void** ppv) override;
  STDMETHODIMP QueryId(LPWSTR* Id) override { return AMGetWideString(u"Out", Id); }
  HRESULT CheckConnect(IPin* pPin) override;
  HRESULT BreakConnect() override;
  HRESULT CompleteConnect(IPin* pReceivePin) override;
  HRESULT DecideBufferSize(IMemAllocator* pAlloc, ALLOCATOR_PROPERTIES* pProp) override;
  HRESULT CheckMediaType(const CMediaType* mtOut) override;
  HRESULT SetMediaType(const CMediaType* pmt) override;
  HRESULT GetMediaType(int iPosition, CMediaType* pMediaType) override;
  STDMETHODIMP Notify(IBaseFilter* pSender, Quality q) override;

  CMediaType& CurrentMediaType() { return m_mt; }

 protected:
  CTransformFilter* m_pTransformFilter;
  IUnknown* m_pPosition = nullptr;  // seeking pass-through, made on first request
};

class CTransformFilter : public CBaseFilter {
  friend class CTransformInputPin;
  friend class CTransformOutputPin;

 public:
  CTransformFilter(const char* pName, LPUNKNOWN pUnk, REFCLSID clsid);
  ~CTransformFilter() override;

  int GetPinCount() override;
  CBasePin* GetPin(int n) override;
  STDMETHODIMP FindPin(LPCWSTR Id, IPin** ppPin) override;
  STDMETHODIMP Stop() override;
  STDMETHODIMP Pause() override;

  // Required.
  virtual HRESULT Transform(IMediaSample* pIn, IMediaSample* pOut);
  virtual HRESULT CheckInputType(const CMediaType* mtIn) = 0;
  virtual HRESULT CheckTransform(const CMediaType* mtIn, const CMediaType* mtOut) = 0;
  virtual HRESULT DecideBufferSize(IMemAllocator* pAllocator, ALLOCATOR_PROPERTIES* pprop) = 0;
  virtual HRESULT GetMediaType(int iPosition, CMediaType* pMediaType) = 0;

  // Optional.
  virtual HRESULT StartStreaming() { return S_OK; }
  virtual HRESULT StopStreaming() { return S_OK; }
  virtual HRESULT AlterQuality(Quality) { return S_FALSE; }
  virtual HRESULT SetMediaType(PIN_DIRECTION, const CMediaType*) { return S_OK; }
  virtual HRESULT CheckConnect(PIN_DIRECTION, IPin*) { return S_OK; }
  virtual HRESULT BreakConnect(PIN_DIRECTION) { return S_OK; }
  virtual HRESULT CompleteConnect(PIN_DIRECTION, IPin*) { return S_OK; }
  virtual HRESULT Receive(IMediaSample* pSample);
  virtual HRESULT EndOfStream();
  virtual HRESULT BeginFlush();
  virtual HRESULT EndFlush();
  virtual HRESULT NewSegment(REFERENCE_TIME tStart, REFERENCE_TIME tStop, double dRate);

  CTransformInputPin* InputPin() const { return m_pInput; }
  CTransformOutputPin* OutputPin() const { return m_pOutput; }

 protected:
  // Gets an output buffer and copies the input sample's times and flags onto it.
  [[nodiscard]] HRESULT InitializeOutputSample(IMediaSample* pSample, IMediaSample** ppOutSample);

  BOOL m_bEOSDelivered = FALSE;
  BOOL m_bSampleSkipped = FALSE;
  BOOL m_bQualityChanged = FALSE;
  CCritSec m_csFilter;   // state changes, connections
  CCritSec m_csReceive;  // streaming
  CTransformInputPin* m_pInput = nullptr;
  CTransformOutputPin* m_pOutput = nullptr;
};
