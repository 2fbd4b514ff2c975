// Base classes of filters, pins, media samples and allocators.
//
// Filters derive from CBaseFilter and implement GetPinCount/GetPin (required). Pins derive from
// CBaseInputPin or CBaseOutputPin and implement CheckMediaType (required) and GetMediaType (output
// pins offering types); output pins also implement DecideBufferSize (required). Everything else has
// working defaults that follow the platform's behaviour.
#pragma once

#include <com/refcount.h>
#include <dshow/strmif.h>

#include "mtype.h"
#include "wxutil.h"

#include <atomic>
#include <vector>

class CBaseFilter;
class CBasePin;
class CBaseAllocator;

// ---------------------------------------------------------------------------------------------
// Filter

class CBaseFilter : public CUnknown, public IBaseFilter, public IAMovieSetup {
  friend class CBasePin;

 public:
  CBaseFilter(const char* pName, LPUNKNOWN pUnk, CCritSec* pLock, REFCLSID clsid, HRESULT* phr = nullptr);
  ~CBaseFilter() override;

  DECLARE_IUNKNOWN
  STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void** ppv) override;

  // IPersist
  STDMETHODIMP GetClassID(CLSID* pClsID) override;
  // IMediaFilter
  STDMETHODIMP GetState(DWORD dwMSecs, FILTER_STATE* State) override;
  STDMETHODIMP SetSyncSource(IReferenceClock* pClock) override;
  STDMETHODIMP GetSyncSource(IReferenceClock** pClock) override;
  STDMETHODIMP Stop() override;
  STDMETHODIMP Pause() override;
  STDMETHODIMP Run(REFERENCE_TIME tStart) override;
  // IBaseFilter
  STDMETHODIMP EnumPins(IEnumPins** ppEnum) override;
  STDMETHODIMP FindPin(LPCWSTR Id, IPin** ppPin) override;
  STDMETHODIMP QueryFilterInfo(FILTER_INFO* pInfo) override;
  STDMETHODIMP JoinFilterGraph(IFilterGraph* pGraph, LPCWSTR pName) override;
  STDMETHODIMP QueryVendorInfo(LPWSTR* pVendorInfo) override;
  // IAMovieSetup: registers the filter's setup data (GetSetupData) with the filter mapper.
  STDMETHODIMP Register() override;
  STDMETHODIMP Unregister() override;

  virtual int GetPinCount() = 0;
  virtual CBasePin* GetPin(int n) = 0;
  virtual const struct AMOVIESETUP_FILTER* GetSetupData() { return nullptr; }
  virtual LONG GetPinVersion() { return m_PinVersion; }
  void IncrementPinVersion() { InterlockedIncrement(&m_PinVersion); }

  // Current stream time: clock time minus the run start time.
  virtual HRESULT StreamTime(REFERENCE_TIME& rtStream);
  BOOL IsActive() {
    CAutoLock l(m_pLock);
    return m_State != State_Stopped;
  }
  BOOL IsStopped() { return m_State == State_Stopped; }
  // Sends an event to the graph (EC_COMPLETE carries this filter as second parameter).
  HRESULT NotifyEvent(LONG EventCode, LONG_PTR EventParam1, LONG_PTR EventParam2);
  IFilterGraph* GetFilterGraph() { return m_pGraph; }
  // Asks the graph to reconnect a pin, with a type when given.
  HRESULT ReconnectPin(IPin* pPin, const AM_MEDIA_TYPE* pmt);
  LPCWSTR Name() const { return m_pName; }

 protected:
  // Read by streaming threads without the filter lock.
  std::atomic<FILTER_STATE> m_State{State_Stopped};
  IReferenceClock* m_pClock = nullptr;
  REFERENCE_TIME m_tStart = 0;
  CLSID m_clsid;
  CCritSec* m_pLock;
  WCHAR* m_pName = nullptr;
  IFilterGraph* m_pGraph = nullptr;    // not referenced: the graph holds the filter
  IMediaEventSink* m_pSink = nullptr;  // not referenced
  volatile LONG m_PinVersion = 1;
};

// ---------------------------------------------------------------------------------------------
// Pins

class CBasePin : public CUnknown, public IPin, public IQualityControl {
 public:
  CBasePin(const char* pObjectName, CBaseFilter* pFilter, CCritSec* pLock, HRESULT* phr, LPCWSTR pName,
           PIN_DIRECTION dir);
  ~CBasePin() override;

  DECLARE_IUNKNOWN
  STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void** ppv) override;
  // A pin's lifetime is its filter's.
  STDMETHODIMP_(ULONG) NonDelegatingAddRef() override;
  STDMETHODIMP_(ULONG) NonDelegatingRelease() override;

  // IPin
  STDMETHODIMP Connect(IPin* pReceivePin, const AM_MEDIA_TYPE* pmt) override;
  STDMETHODIMP ReceiveConnection(IPin* pConnector, const AM_MEDIA_TYPE* pmt) override;
  STDMETHODIMP Disconnect() override;
  STDMETHODIMP ConnectedTo(IPin** pPin) override;
  STDMETHODIMP ConnectionMediaType(AM_MEDIA_TYPE* pmt) override;
  STDMETHODIMP QueryPinInfo(PIN_INFO* pInfo) override;
  STDMETHODIMP QueryDirection(PIN_DIRECTION* pPinDir) override;
  STDMETHODIMP QueryId(LPWSTR* Id) override;
  STDMETHODIMP QueryAccept(const AM_MEDIA_TYPE* pmt) override;
  STDMETHODIMP EnumMediaTypes(IEnumMediaTypes** ppEnum) override;
  STDMETHODIMP QueryInternalConnections(IPin** apPin, ULONG* nPin) override;
  STDMETHODIMP EndOfStream() override;
  STDMETHODIMP BeginFlush() override = 0;
  STDMETHODIMP EndFlush() override = 0;
  STDMETHODIMP NewSegment(REFERENCE_TIME tStart, REFERENCE_TIME tStop, double dRate) override;
  // IQualityControl
  STDMETHODIMP Notify(IBaseFilter* pSender, Quality q) override;
  STDMETHODIMP SetSink(IQualityControl* piqc) override;

  // Hooks.
  virtual HRESULT CheckMediaType(const CMediaType* pmt) = 0;  // required
  virtual HRESULT GetMediaType(int iPosition, CMediaType* pMediaType);
  virtual HRESULT SetMediaType(const CMediaType* pmt);
  virtual HRESULT CheckConnect(IPin* pPin);
  virtual HRESULT BreakConnect();
  virtual HRESULT CompleteConnect(IPin* pReceivePin);
  virtual HRESULT Active() { return S_OK; }
  virtual HRESULT Inactive() {
    m_bRunTimeError = FALSE;
    return S_OK;
  }
  virtual HRESULT Run(REFERENCE_TIME) { return S_OK; }
  virtual LONG GetMediaTypeVersion() { return m_TypeVersion; }
  void IncrementTypeVersion() { InterlockedIncrement(&m_TypeVersion); }

  BOOL IsConnected() const { return m_Connected != nullptr; }
  IPin* GetConnected() const { return m_Connected; }
  BOOL IsStopped() const { return m_pFilter->m_State == State_Stopped; }
  LPWSTR Name() const { return m_pName; }
  BOOL CanReconnectWhenActive() const { return m_bCanReconnectWhenActive; }
  void SetReconnectWhenActive(BOOL b) { m_bCanReconnectWhenActive = b; }
  const CMediaType& CurrentMediaType() const { return m_mt; }
  REFERENCE_TIME CurrentStartTime() const { return m_tStart; }
  REFERENCE_TIME CurrentStopTime() const { return m_tStop; }
  double CurrentRate() const { return m_dRate; }
  HRESULT DisconnectInternal();

 protected:
  virtual HRESULT AgreeMediaType(IPin* pReceivePin, const CMediaType* pmt);
  virtual HRESULT AttemptConnection(IPin* pReceivePin, const CMediaType* pmt);
  virtual HRESULT TryMediaTypes(IPin* pReceivePin, const CMediaType* pmt, IEnumMediaTypes* pEnum);

  WCHAR* m_pName = nullptr;
  IPin* m_Connected = nullptr;
  PIN_DIRECTION m_dir;
  CCritSec* m_pLock;
  std::atomic<bool> m_bRunTimeError{false};
  BOOL m_bCanReconnectWhenActive = FALSE;
  BOOL m_bTryMyTypesFirst = FALSE;
  CBaseFilter* m_pFilter;
  IQualityControl* m_pQSink = nullptr;
  volatile LONG m_TypeVersion = 1;
  CMediaType m_mt;
  REFERENCE_TIME m_tStart = 0;
  REFERENCE_TIME m_tStop = MAX_TIME;
  double m_dRate = 1.0;
};

class CBaseOutputPin : public CBasePin {
 public:
  CBaseOutputPin(const char* pObjectName, CBaseFilter* pFilter, CCritSec* pLock, HRESULT* phr, LPCWSTR pName);

  HRESULT CompleteConnect(IPin* pReceivePin) override;
  HRESULT CheckConnect(IPin* pPin) override;
  HRESULT BreakConnect() override;
  HRESULT Active() override;
  HRESULT Inactive() override;

  // Allocator negotiation: the downstream pin's allocator, or our own (InitAllocator).
  virtual HRESULT DecideAllocator(IMemInputPin* pPin, IMemAllocator** pAlloc);
  virtual HRESULT DecideBufferSize(IMemAllocator* pAlloc, ALLOCATOR_PROPERTIES* ppropInputRequest) = 0;
  virtual HRESULT InitAllocator(IMemAllocator** ppAlloc);
  [[nodiscard]] virtual HRESULT GetDeliveryBuffer(IMediaSample** ppSample, REFERENCE_TIME* pStartTime,
                                                  REFERENCE_TIME* pEndTime, DWORD dwFlags);
  virtual HRESULT Deliver(IMediaSample* pSample);
  virtual HRESULT DeliverEndOfStream();
  virtual HRESULT DeliverBeginFlush();
  virtual HRESULT DeliverEndFlush();
  virtual HRESULT DeliverNewSegment(REFERENCE_TIME tStart, REFERENCE_TIME tStop, double dRate);

  // An output pin receives none of these.
  STDMETHODIMP EndOfStream() override { return E_UNEXPECTED; }
  STDMETHODIMP BeginFlush() override { return E_UNEXPECTED; }
  STDMETHODIMP EndFlush() override { return E_UNEXPECTED; }

  IMemAllocator* Allocator() const { return m_pAllocator; }
  IMemInputPin* InputPin() const { return m_pInputPin; }

 protected:
  IMemAllocator* m_pAllocator = nullptr;
  IMemInputPin* m_pInputPin = nullptr;
};

class CBaseInputPin : public CBasePin, public IMemInputPin {
 public:
  CBaseInputPin(const char* pObjectName, CBaseFilter* pFilter, CCritSec* pLock, HRESULT* phr, LPCWSTR pName);
  ~CBaseInputPin() override;

  DECLARE_IUNKNOWN
  STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void** ppv) override;

  // IMemInputPin
  STDMETHODIMP GetAllocator(IMemAllocator** ppAllocator) override;
  STDMETHODIMP NotifyAllocator(IMemAllocator* pAllocator, BOOL bReadOnly) override;
  STDMETHODIMP GetAllocatorRequirements(ALLOCATOR_PROPERTIES* pProps) override;
  STDMETHODIMP Receive(IMediaSample* pSample) override;
  STDMETHODIMP ReceiveMultiple(IMediaSample** pSamples, LONG nSamples, LONG* nSamplesProcessed) override;
  STDMETHODIMP ReceiveCanBlock() override;
  // IPin
  STDMETHODIMP BeginFlush() override;
  STDMETHODIMP EndFlush() override;
  // IQualityControl
  STDMETHODIMP Notify(IBaseFilter* pSender, Quality q) override;

  HRESULT BreakConnect() override;
  HRESULT Inactive() override;
  HRESULT CheckConnect(IPin* pPin) override;
  // VFW_E_WRONG_STATE when stopped, S_FALSE while flushing, VFW_E_RUNTIME_ERROR after an error.
  virtual HRESULT CheckStreaming();
  // Sends a quality message upstream (to the sink, else the connected pin).
  HRESULT PassNotify(Quality& q);

  BOOL IsReadOnly() const { return m_bReadOnly; }
  BOOL IsFlushing() const { return m_bFlushing; }
  AM_SAMPLE2_PROPERTIES* SampleProps() { return &m_SampleProps; }

 protected:
  IMemAllocator* m_pAllocator = nullptr;
  BYTE m_bReadOnly = FALSE;
  std::atomic<BYTE> m_bFlushing{FALSE};
  AM_SAMPLE2_PROPERTIES m_SampleProps{};
};

// An input pin of a renderer: posts EC_COMPLETE at end of stream when running.
class CRenderedInputPin : public CBaseInputPin {
 public:
  CRenderedInputPin(const char* pObjectName, CBaseFilter* pFilter, CCritSec* pLock, HRESULT* phr,
                    LPCWSTR pName);
  STDMETHODIMP EndOfStream() override;
  STDMETHODIMP EndFlush() override;
  HRESULT Active() override;
  HRESULT Run(REFERENCE_TIME tStart) override;
  STDMETHODIMP QueryInternalConnections(IPin** apPin, ULONG* nPin) override {
    (void)apPin;
    if (nPin) *nPin = 0;
    return S_OK;
  }

 protected:
  void DoCompleteHandling();
  std::atomic<BOOL> m_bAtEndOfStream{FALSE};
  std::atomic<BOOL> m_bCompleteNotified{FALSE};
};

// ---------------------------------------------------------------------------------------------
// Enumerators

class CEnumPins : public com::RefCounted<IEnumPins, IID_IEnumPins> {
 public:
  explicit CEnumPins(CBaseFilter* pFilter);
  ~CEnumPins() override;
  STDMETHODIMP Next(ULONG cPins, IPin** ppPins, ULONG* pcFetched) override;
  STDMETHODIMP Skip(ULONG cPins) override;
  STDMETHODIMP Reset() override;
  STDMETHODIMP Clone(IEnumPins** ppEnum) override;

 private:
  void Refresh();
  CBaseFilter* m_pFilter;
  std::vector<IPin*> m_pins;
  size_t m_Position = 0;
  LONG m_Version = 0;
};

class CEnumMediaTypes : public com::RefCounted<IEnumMediaTypes, IID_IEnumMediaTypes> {
 public:
  explicit CEnumMediaTypes(CBasePin* pPin);
  ~CEnumMediaTypes() override;
  STDMETHODIMP Next(ULONG cMediaTypes, AM_MEDIA_TYPE** ppMediaTypes, ULONG* pcFetched) override;
  STDMETHODIMP Skip(ULONG cMediaTypes) override;
  STDMETHODIMP Reset() override;
  STDMETHODIMP Clone(IEnumMediaTypes** ppEnum) override;

 private:
  CBasePin* m_pPin;
  int m_Position = 0;
  LONG m_Version;
};

// ---------------------------------------------------------------------------------------------
// Media samples and allocators

class CMediaSample : public IMediaSample2 {
  friend class CBaseAllocator;
  friend class CMemAllocator;

 public:
  CMediaSample(const char* pName, CBaseAllocator* pAllocator, HRESULT* phr, BYTE* pBuffer = nullptr,
               LONG length = 0);
  virtual ~CMediaSample();

  STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override;
  STDMETHODIMP_(ULONG) AddRef() override;
  // At zero the sample goes back to its allocator.
  STDMETHODIMP_(ULONG) Release() override;

  [[nodiscard]] STDMETHODIMP GetPointer(BYTE** ppBuffer) override;
  STDMETHODIMP_(LONG) GetSize() override;
  STDMETHODIMP GetTime(REFERENCE_TIME* pTimeStart, REFERENCE_TIME* pTimeEnd) override;
  [[nodiscard]] STDMETHODIMP SetTime(REFERENCE_TIME* pTimeStart, REFERENCE_TIME* pTimeEnd) override;
  STDMETHODIMP IsSyncPoint() override;
  [[nodiscard]] STDMETHODIMP SetSyncPoint(BOOL bIsSyncPoint) override;
  STDMETHODIMP IsPreroll() override;
  [[nodiscard]] STDMETHODIMP SetPreroll(BOOL bIsPreroll) override;
  STDMETHODIMP_(LONG) GetActualDataLength() override;
  [[nodiscard]] STDMETHODIMP SetActualDataLength(LONG len) override;
  STDMETHODIMP GetMediaType(AM_MEDIA_TYPE** ppMediaType) override;
  STDMETHODIMP SetMediaType(AM_MEDIA_TYPE* pMediaType) override;
  STDMETHODIMP IsDiscontinuity() override;
  [[nodiscard]] STDMETHODIMP SetDiscontinuity(BOOL bDiscontinuity) override;
  STDMETHODIMP GetMediaTime(LONGLONG* pTimeStart, LONGLONG* pTimeEnd) override;
  [[nodiscard]] STDMETHODIMP SetMediaTime(LONGLONG* pTimeStart, LONGLONG* pTimeEnd) override;
  STDMETHODIMP GetProperties(DWORD cbProperties, BYTE* pbProperties) override;
  STDMETHODIMP SetProperties(DWORD cbProperties, const BYTE* pbProperties) override;

  [[nodiscard]] HRESULT SetPointer(BYTE* ptr, LONG cBytes);
  LONG RefCount() const { return m_cRef; }

 protected:
  enum : DWORD {
    Sample_SyncPoint = 0x01,
    Sample_Preroll = 0x02,
    Sample_Discontinuity = 0x04,
    Sample_TypeChanged = 0x08,
    Sample_TimeValid = 0x10,
    Sample_MediaTimeValid = 0x20,
    Sample_TimeDiscontinuity = 0x40,
    Sample_StopValid = 0x100,
    Sample_ValidFlags = 0x1FF
  };
  DWORD m_dwFlags = 0;
  DWORD m_dwTypeSpecificFlags = 0;
  BYTE* m_pBuffer;
  LONG m_lActual;
  LONG m_cbBuffer;
  CBaseAllocator* m_pAllocator;
  CMediaSample* m_pNext = nullptr;
  REFERENCE_TIME m_Start = 0;
  REFERENCE_TIME m_End = 0;
  LONGLONG m_MediaStart = 0;
  LONG m_MediaEnd = 0;
  AM_MEDIA_TYPE* m_pMediaType = nullptr;
  DWORD m_dwStreamId = AM_STREAM_MEDIA;

 public:
  volatile LONG m_cRef = 0;
};

// Hands out samples from a free list; GetBuffer waits until one is free and fails once decommitted.
// Derived allocators implement Alloc (make the samples) and Free (drop them when all are back).
class CBaseAllocator : public CUnknown, public IMemAllocatorCallbackTemp {
  friend class CMediaSample;

 public:
  CBaseAllocator(const char* pName, LPUNKNOWN pUnk, HRESULT* phr, BOOL bEvent = TRUE,
                 BOOL fEnableReleaseCallback = FALSE);
  ~CBaseAllocator() override;

  DECLARE_IUNKNOWN
  STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void** ppv) override;

  STDMETHODIMP SetProperties(ALLOCATOR_PROPERTIES* pRequest, ALLOCATOR_PROPERTIES* pActual) override;
  STDMETHODIMP GetProperties(ALLOCATOR_PROPERTIES* pProps) override;
  STDMETHODIMP Commit() override;
  STDMETHODIMP Decommit() override;
  [[nodiscard]] STDMETHODIMP GetBuffer(IMediaSample** ppBuffer, REFERENCE_TIME* pStartTime,
                                       REFERENCE_TIME* pEndTime, DWORD dwFlags) override;
  STDMETHODIMP ReleaseBuffer(IMediaSample* pBuffer) override;
  // IMemAllocatorCallbackTemp
  STDMETHODIMP SetNotify(IMemAllocatorNotifyCallbackTemp* pNotify) override;
  STDMETHODIMP GetFreeCount(LONG* plBuffersFree) override;

  BOOL IsCommitted() const { return m_bCommitted; }
  LONG FreeCount() const { return m_lFree.count; }
  LONG AllocatedCount() const { return m_lAllocated; }

 protected:
  class CSampleList {
   public:
    CMediaSample* head = nullptr;
    LONG count = 0;
    CMediaSample* Head() const { return head; }
    static CMediaSample* Next(CMediaSample* s) { return s->m_pNext; }
    LONG GetCount() const { return count; }
    void Add(CMediaSample* s) {
      s->m_pNext = head;
      head = s;
      ++count;
    }
    CMediaSample* RemoveHead() {
      CMediaSample* s = head;
      if (s) {
        head = s->m_pNext;
        --count;
      }
      return s;
    }
    void Remove(CMediaSample* s);
  };

  virtual HRESULT Alloc();
  virtual void Free() = 0;
  // Wakes callers waiting in GetBuffer.
  void NotifySample();

  CSampleList m_lFree;
  CCritSec m_Lock;
  IMemAllocatorNotifyCallbackTemp* m_pNotify = nullptr;
  HANDLE m_hSem = nullptr;
  LONG m_lWaiting = 0;
  LONG m_lCount = 0;
  LONG m_lAllocated = 0;
  LONG m_lSize = 0;
  LONG m_lAlignment = 0;
  LONG m_lPrefix = 0;
  BOOL m_bChanged = FALSE;
  BOOL m_bCommitted = FALSE;
  BOOL m_bDecommitInProgress = FALSE;
};

// Samples over one block of memory allocated at commit.
class CMemAllocator : public CBaseAllocator {
 public:
  CMemAllocator(const char* pName, LPUNKNOWN pUnk, HRESULT* phr);
  ~CMemAllocator() override;
  static CUnknown* CreateInstance(LPUNKNOWN pUnk, HRESULT* phr);

  STDMETHODIMP SetProperties(ALLOCATOR_PROPERTIES* pRequest, ALLOCATOR_PROPERTIES* pActual) override;

 protected:
  HRESULT Alloc() override;
  void Free() override;
  void ReallyFree();
  BYTE* m_pBuffer = nullptr;
};

// Registration records of a filter (setup data of a factory template).
using AMOVIESETUP_MEDIATYPE = REGPINTYPES;
using AMOVIESETUP_PIN = REGFILTERPINS;
struct AMOVIESETUP_FILTER {
  const CLSID* clsID;
  LPCWSTR strName;
  DWORD dwMerit;
  UINT nPins;
  const AMOVIESETUP_PIN* lpPin;
  const CLSID* clsCategory = nullptr;  // default: the legacy filter category
};
