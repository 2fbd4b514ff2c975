/*
 * Implements the base classes for DirectShow filters: filter, pins, enumerators, media samples and
 * allocators. A filter starts and stops its connected pins; an output pin agrees a media type with
 * its peer, then settles on an allocator, which Active commits and Inactive decommits. Samples
 * leave the allocator through GetBuffer, travel through Deliver into the peer's Receive, and
 * return to the free list when their count reaches zero. Pins share the filter's reference count,
 * and enumerators and outstanding samples hold references, so owners stay alive while in use.
 * Filter and pins use a lock passed to their constructors; the allocator has its own.
 */
#include "amfilter.h"

#include <cstring>

#include "filterreg.h"

namespace {

// The copy comes from new[], so its owner frees it with delete[], as the filter and pin
// destructors do. A null name stays null, and QueryFilterInfo and QueryPinInfo report that as an
// empty string.
WCHAR* CopyName(LPCWSTR name) {
  if (!name) return nullptr;
  // The count includes the terminator: a two-character name gives n = 3, and the memcpy below
  // moves 3 * sizeof(WCHAR) bytes.
  size_t n = static_cast<size_t>(lstrlenW(name)) + 1;
  auto* p = new WCHAR[n];
  std::memcpy(p, name, n * sizeof(WCHAR));
  return p;
}

}  // namespace

// ============================================================================================
// CBaseFilter

CBaseFilter::CBaseFilter(const char* pName, LPUNKNOWN pUnk, CCritSec* pLock, REFCLSID clsid, HRESULT* phr)
    : CUnknown(pName, pUnk, phr), m_clsid(clsid), m_pLock(pLock) {}

CBaseFilter::~CBaseFilter() {
  delete[] m_pName;
  if (m_pClock) m_pClock->Release();
}

STDMETHODIMP CBaseFilter::NonDelegatingQueryInterface(REFIID riid, void** ppv) {
  if (!ppv) return E_POINTER;
  if (riid == IID_IBaseFilter) return GetInterface(static_cast<IBaseFilter*>(this), ppv);
  if (riid == IID_IMediaFilter) return GetInterface(static_cast<IMediaFilter*>(this), ppv);
  if (riid == IID_IPersist) return GetInterface(static_cast<IPersist*>(this), ppv);
  if (riid == IID_IAMovieSetup) return GetInterface(static_cast<IAMovieSetup*>(this), ppv);
  return CUnknown::NonDelegatingQueryInterface(riid, ppv);
}

STDMETHODIMP CBaseFilter::GetClassID(CLSID* pClsID) {
  if (!pClsID) return E_POINTER;
  *pClsID = m_clsid;
  return S_OK;
}

STDMETHODIMP CBaseFilter::GetState(DWORD, FILTER_STATE* State) {
  if (!State) return E_POINTER;
  *State = m_State;
  return S_OK;
}

STDMETHODIMP CBaseFilter::SetSyncSource(IReferenceClock* pClock) {
  CAutoLock l(m_pLock);
  // The new clock is referenced before the old one is released, so setting the same clock twice
  // cannot drop its last reference in between.
  if (pClock) pClock->AddRef();
  if (m_pClock) m_pClock->Release();
  m_pClock = pClock;
  return S_OK;
}

// The caller must release the clock it receives. With no clock set, the result is null and the
// call still returns S_OK.
STDMETHODIMP CBaseFilter::GetSyncSource(IReferenceClock** pClock) {
  if (!pClock) return E_POINTER;
  CAutoLock l(m_pLock);
  *pClock = m_pClock;
  if (m_pClock) m_pClock->AddRef();
  return S_OK;
}

// Carries on past a pin that fails, so one failure does not keep the other pins active. The first
// failure is returned, yet the state becomes Stopped either way.
STDMETHODIMP CBaseFilter::Stop() {
  CAutoLock l(m_pLock);
  HRESULT hr = S_OK;
  if (m_State != State_Stopped) {
    int n = GetPinCount();
    for (int i = 0; i < n; ++i) {
      CBasePin* pin = GetPin(i);
      if (pin && pin->IsConnected()) {
        HRESULT h = pin->Inactive();
        if (FAILED(h) && SUCCEEDED(hr)) hr = h;
      }
    }
  }
  m_State = State_Stopped;
  return hr;
}

// Pins are activated only on the way out of Stopped; coming from Running, just the state changes.
// Unlike Stop, this returns at the first pin that fails.
STDMETHODIMP CBaseFilter::Pause() {
  CAutoLock l(m_pLock);
  if (m_State == State_Stopped) {
    int n = GetPinCount();
    for (int i = 0; i < n; ++i) {
      CBasePin* pin = GetPin(i);
      if (pin && pin->IsConnected()) {
        HRESULT hr = pin->Active();
        if (FAILED(hr)) return hr;
      }
    }
  }
  m_State = State_Paused;
  return S_OK;
}

// A stopped filter goes through Pause first, so pins are active before their Run is called. A call
// while already running replaces the start time but does not call the pins again.
STDMETHODIMP CBaseFilter::Run(REFERENCE_TIME tStart) {
  CAutoLock l(m_pLock);
  m_tStart = tStart;
  if (m_State == State_Stopped) {
    // Pause takes m_pLock a second time on this thread, so the lock must allow re-entry by its
    // holder.
    HRESULT hr = Pause();
    if (FAILED(hr)) return hr;
  }
  if (m_State != State_Running) {
    int n = GetPinCount();
    for (int i = 0; i < n; ++i) {
      CBasePin* pin = GetPin(i);
      if (pin && pin->IsConnected()) {
        HRESULT hr = pin->Run(tStart);
        if (FAILED(hr)) return hr;
      }
    }
  }
  m_State = State_Running;
  return S_OK;
}

// Stream time is the clock reading less the start time given to Run. In units of 100 ns, a reading
// of 5,000,000 with a start of 3,000,000 gives 2,000,000, or 0.2 s.
HRESULT CBaseFilter::StreamTime(REFERENCE_TIME& rtStream) {
  if (!m_pClock) return VFW_E_NO_CLOCK;
  HRESULT hr = m_pClock->GetTime(&rtStream);
  if (FAILED(hr)) return hr;
  rtStream -= m_tStart;
  return S_OK;
}

STDMETHODIMP CBaseFilter::EnumPins(IEnumPins** ppEnum) {
  if (!ppEnum) return E_POINTER;
  *ppEnum = new CEnumPins(this);
  return S_OK;
}

// The pin name doubles as its identifier, the same string QueryId hands out. The comparison is
// case-sensitive and the first match wins, so two pins sharing a name cannot both be found. The
// caller must release the pin.
STDMETHODIMP CBaseFilter::FindPin(LPCWSTR Id, IPin** ppPin) {
  if (!ppPin || !Id) return E_POINTER;
  CAutoLock l(m_pLock);
  int n = GetPinCount();
  for (int i = 0; i < n; ++i) {
    CBasePin* pin = GetPin(i);
    if (pin && pin->Name() && lstrcmpW(pin->Name(), Id) == 0) {
      *ppPin = pin;
      pin->AddRef();
      return S_OK;
    }
  }
  *ppPin = nullptr;
  return VFW_E_NOT_FOUND;
}

// A long name is cut to MAX_FILTER_NAME - 1 characters plus the terminator. A non-null graph
// pointer carries a reference that the caller must release.
STDMETHODIMP CBaseFilter::QueryFilterInfo(FILTER_INFO* pInfo) {
  if (!pInfo) return E_POINTER;
  lstrcpynW(pInfo->achName, m_pName ? m_pName : u"", MAX_FILTER_NAME);
  pInfo->pGraph = m_pGraph;
  if (m_pGraph) m_pGraph->AddRef();
  return S_OK;
}

// A null graph means the filter is leaving. No reference is kept on the graph or its sink: the
// graph holds its filters, and a reference back would form a cycle that never frees.
STDMETHODIMP CBaseFilter::JoinFilterGraph(IFilterGraph* pGraph, LPCWSTR pName) {
  CAutoLock l(m_pLock);
  m_pGraph = pGraph;
  m_pSink = nullptr;
  if (pGraph) {
    IMediaEventSink* sink = nullptr;
    if (SUCCEEDED(pGraph->QueryInterface(IID_IMediaEventSink, reinterpret_cast<void**>(&sink))) && sink) {
      m_pSink = sink;
      sink->Release();  // the graph outlives its filters' membership
    }
  }
  delete[] m_pName;
  m_pName = pName ? CopyName(pName) : nullptr;
  return S_OK;
}

STDMETHODIMP CBaseFilter::QueryVendorInfo(LPWSTR*) { return E_NOTIMPL; }

// For EC_COMPLETE the second parameter is overwritten with this filter's IBaseFilter pointer,
// which tells the graph who finished. That is why DoCompleteHandling can pass 0.
HRESULT CBaseFilter::NotifyEvent(LONG EventCode, LONG_PTR EventParam1, LONG_PTR EventParam2) {
  IMediaEventSink* sink = m_pSink;
  if (!sink) return E_NOTIMPL;
  if (EventCode == EC_COMPLETE) EventParam2 = reinterpret_cast<LONG_PTR>(static_cast<IBaseFilter*>(this));
  return sink->Notify(EventCode, EventParam1, EventParam2);
}

// Reconnect has no parameter for a media type, so asking for a given type needs IFilterGraph2 and
// fails with E_NOINTERFACE on a graph that lacks it.
HRESULT CBaseFilter::ReconnectPin(IPin* pPin, const AM_MEDIA_TYPE* pmt) {
  CAutoLock l(m_pLock);
  if (!m_pGraph) return E_NOINTERFACE;
  if (pmt) {
    ComPtr<IFilterGraph2> g2;
    if (FAILED(m_pGraph->QueryInterface(IID_IFilterGraph2, g2.put_void()))) return E_NOINTERFACE;
    return g2->ReconnectEx(pPin, pmt);
  }
  return m_pGraph->Reconnect(pPin);
}

// Having no setup data is not an error: S_FALSE passes a SUCCEEDED test and tells the caller that
// nothing was registered.
STDMETHODIMP CBaseFilter::Register() {
  const AMOVIESETUP_FILTER* setup = GetSetupData();
  if (!setup) return S_FALSE;
  return RegisterFilterSetup(setup, TRUE);
}

STDMETHODIMP CBaseFilter::Unregister() {
  const AMOVIESETUP_FILTER* setup = GetSetupData();
  if (!setup) return S_FALSE;
  return RegisterFilterSetup(setup, FALSE);
}

// ============================================================================================
// CBasePin

CBasePin::CBasePin(const char* pObjectName, CBaseFilter* pFilter, CCritSec* pLock, HRESULT* phr,
                   LPCWSTR pName, PIN_DIRECTION dir)
    : CUnknown(pObjectName, nullptr, phr), m_dir(dir), m_pLock(pLock), m_pFilter(pFilter) {
  m_pName = CopyName(pName);
}

CBasePin::~CBasePin() {
  if (m_Connected) m_Connected->Release();
  delete[] m_pName;
}

STDMETHODIMP CBasePin::NonDelegatingQueryInterface(REFIID riid, void** ppv) {
  if (!ppv) return E_POINTER;
  if (riid == IID_IPin) return GetInterface(static_cast<IPin*>(this), ppv);
  if (riid == IID_IQualityControl) return GetInterface(static_cast<IQualityControl*>(this), ppv);
  // IPin and IQualityControl each bring an IUnknown base, while COM identity requires a query for
  // IUnknown to give the same pointer each time. The one under IPin is the fixed choice.
  if (riid == IID_IUnknown) return GetInterface(static_cast<IPin*>(this), ppv);
  return CUnknown::NonDelegatingQueryInterface(riid, ppv);
}

// A pin keeps no count of its own; its references are counted on the filter, so holding a pin
// keeps the filter alive. The filter therefore has to destroy its pins itself, and m_pFilter must
// stay valid for the pin's whole life.
STDMETHODIMP_(ULONG) CBasePin::NonDelegatingAddRef() { return m_pFilter->AddRef(); }
STDMETHODIMP_(ULONG) CBasePin::NonDelegatingRelease() { return m_pFilter->Release(); }

// Default for a pin that offers no types: the failure ends CEnumMediaTypes::Next at its first
// item, so the enumeration is empty.
HRESULT CBasePin::GetMediaType(int, CMediaType*) { return E_UNEXPECTED; }

HRESULT CBasePin::SetMediaType(const CMediaType* pmt) {
  HRESULT hr = m_mt.Set(*pmt);
  return FAILED(hr) ? hr : S_OK;
}

HRESULT CBasePin::CheckConnect(IPin* pPin) {
  PIN_DIRECTION pd;
  pPin->QueryDirection(&pd);
  if (pd == m_dir) return VFW_E_INVALID_DIRECTION;
  return S_OK;
}

HRESULT CBasePin::BreakConnect() { return S_OK; }
HRESULT CBasePin::CompleteConnect(IPin*) { return S_OK; }

// A complete type is tried once as given. A partial type acts as a filter over the types both pins
// enumerate, and a null type lets any of them through.
STDMETHODIMP CBasePin::Connect(IPin* pReceivePin, const AM_MEDIA_TYPE* pmt) {
  if (!pReceivePin) return E_POINTER;
  CAutoLock l(m_pLock);
  if (m_Connected) return VFW_E_ALREADY_CONNECTED;
  if (!IsStopped() && !m_bCanReconnectWhenActive) return VFW_E_NOT_STOPPED;
  CMediaType partial;
  if (pmt) partial = *pmt;
  HRESULT hr = AgreeMediaType(pReceivePin, pmt ? &partial : nullptr);
  if (FAILED(hr)) return hr;
  return S_OK;
}

// Tries one concrete type from the connecting side. This pin checks the peer and the type, records
// the connection, asks the peer to accept, and only then runs CompleteConnect, where an output pin
// negotiates its allocator. A failure at any step leaves the pin unconnected.
HRESULT CBasePin::AttemptConnection(IPin* pReceivePin, const CMediaType* pmt) {
  HRESULT hr = CheckConnect(pReceivePin);
  if (FAILED(hr)) {
    BreakConnect();
    return hr;
  }
  hr = CheckMediaType(pmt);
  if (hr == S_OK) {
    m_Connected = pReceivePin;
    m_Connected->AddRef();
    hr = SetMediaType(pmt);
    if (SUCCEEDED(hr)) {
      hr = pReceivePin->ReceiveConnection(this, pmt);
      if (SUCCEEDED(hr)) {
        hr = CompleteConnect(pReceivePin);
        if (SUCCEEDED(hr)) return hr;
        // The peer already accepted in ReceiveConnection and holds a reference to this pin, so it
        // has to be told to let go; the code below undoes this side only.
        pReceivePin->Disconnect();
      }
    }
  } else if (SUCCEEDED(hr) || hr == E_FAIL || hr == E_INVALIDARG) {
    // CheckMediaType accepts with exactly S_OK. S_FALSE and the two generic errors become one
    // clear code, while more specific errors pass through unchanged.
    hr = VFW_E_TYPE_NOT_ACCEPTED;
  }
  if (m_Connected) {
    m_Connected->Release();
    m_Connected = nullptr;
  }
  // Releases what CheckConnect acquired, such as the IMemInputPin held by CBaseOutputPin, so the
  // next candidate type starts with nothing left over.
  BreakConnect();
  return hr;
}

// Returns on the first type that connects. Otherwise the result is the most telling error: if the
// types fail with VFW_E_TYPE_NOT_ACCEPTED, E_FAIL and VFW_E_NO_TRANSPORT in that order, the last
// is returned, and later failures no longer replace it.
HRESULT CBasePin::TryMediaTypes(IPin* pReceivePin, const CMediaType* pmt, IEnumMediaTypes* pEnum) {
  HRESULT hr = pEnum->Reset();
  if (FAILED(hr)) return hr;
  HRESULT hrFailure = S_OK;
  for (;;) {
    AM_MEDIA_TYPE* mt = nullptr;
    ULONG got = 0;
    hr = pEnum->Next(1, &mt, &got);
    if (hr != S_OK || got != 1) {
      if (SUCCEEDED(hrFailure)) hrFailure = VFW_E_NO_ACCEPTABLE_TYPES;
      return hrFailure;
    }
    // The candidate has to own a full copy, because the enumerated original is deleted before the
    // connection attempt uses it.
    CMediaType candidate(*mt);
    DeleteMediaType(mt);
    if (pmt == nullptr || candidate.MatchesPartial(pmt)) {
      hr = AttemptConnection(pReceivePin, &candidate);
      if (SUCCEEDED(hr)) return hr;
      // Keep the first informative failure.
      if (SUCCEEDED(hrFailure) || hrFailure == VFW_E_NO_ACCEPTABLE_TYPES ||
          hrFailure == VFW_E_TYPE_NOT_ACCEPTED)
        if (hr != E_FAIL && hr != E_INVALIDARG) hrFailure = hr;
    }
  }
}

HRESULT CBasePin::AgreeMediaType(IPin* pReceivePin, const CMediaType* pmt) {
  if (pmt && !pmt->IsPartiallySpecified()) return AttemptConnection(pReceivePin, pmt);
  HRESULT hrFailure = VFW_E_NO_ACCEPTABLE_TYPES;
  for (int i = 0; i < 2; ++i) {
    ComPtr<IEnumMediaTypes> pEnum;
    HRESULT hr;
    // The flag picks the order of the two passes. When it is 1, pass 0 does not match and uses
    // this pin's own types, and pass 1 uses the peer's; when it is 0, the peer's types come first.
    if (i == static_cast<int>(m_bTryMyTypesFirst))
      hr = pReceivePin->EnumMediaTypes(pEnum.put());
    else
      hr = EnumMediaTypes(pEnum.put());
    if (SUCCEEDED(hr) && pEnum) {
      hr = TryMediaTypes(pReceivePin, pmt, pEnum.get());
      if (SUCCEEDED(hr)) return S_OK;
      if (hr != E_FAIL && hr != E_INVALIDARG && hr != VFW_E_NO_ACCEPTABLE_TYPES) hrFailure = hr;
    }
  }
  return hrFailure;
}

// The accepting half of AttemptConnection, run on the peer. It checks the connector and the type
// for itself and takes its own reference, but does not call ReceiveConnection back, so the
// exchange ends here.
STDMETHODIMP CBasePin::ReceiveConnection(IPin* pConnector, const AM_MEDIA_TYPE* pmt) {
  if (!pConnector || !pmt) return E_POINTER;
  CAutoLock l(m_pLock);
  if (m_Connected) return VFW_E_ALREADY_CONNECTED;
  if (!IsStopped() && !m_bCanReconnectWhenActive) return VFW_E_NOT_STOPPED;
  HRESULT hr = CheckConnect(pConnector);
  if (FAILED(hr)) {
    BreakConnect();
    return hr;
  }
  CMediaType mt(*pmt);
  hr = CheckMediaType(&mt);
  if (hr != S_OK) {
    BreakConnect();
    if (SUCCEEDED(hr) || hr == E_FAIL || hr == E_INVALIDARG) hr = VFW_E_TYPE_NOT_ACCEPTED;
    return hr;
  }
  m_Connected = pConnector;
  m_Connected->AddRef();
  hr = SetMediaType(&mt);
  if (SUCCEEDED(hr)) {
    hr = CompleteConnect(pConnector);
    if (SUCCEEDED(hr)) return S_OK;
  }
  m_Connected->Release();
  m_Connected = nullptr;
  BreakConnect();
  return hr;
}

// Leaves locking and the stopped check to the caller. If BreakConnect fails, the pin stays
// connected; if the pin was not connected, BreakConnect still runs and S_FALSE is returned.
HRESULT CBasePin::DisconnectInternal() {
  if (m_Connected) {
    HRESULT hr = BreakConnect();
    if (FAILED(hr)) return hr;
    m_Connected->Release();
    m_Connected = nullptr;
    return S_OK;
  }
  BreakConnect();
  return S_FALSE;
}

STDMETHODIMP CBasePin::Disconnect() {
  CAutoLock l(m_pLock);
  if (!IsStopped()) return VFW_E_NOT_STOPPED;
  return DisconnectInternal();
}

STDMETHODIMP CBasePin::ConnectedTo(IPin** pPin) {
  if (!pPin) return E_POINTER;
  IPin* p = m_Connected;
  *pPin = p;
  if (!p) return VFW_E_NOT_CONNECTED;
  p->AddRef();
  return S_OK;
}

// The caller owns the copied type, including its format block. When unconnected, the structure is
// zeroed so that no stray format pointer is left for the caller to free.
STDMETHODIMP CBasePin::ConnectionMediaType(AM_MEDIA_TYPE* pmt) {
  if (!pmt) return E_POINTER;
  CAutoLock l(m_pLock);
  if (!m_Connected) {
    std::memset(pmt, 0, sizeof(*pmt));
    return VFW_E_NOT_CONNECTED;
  }
  return CopyMediaType(pmt, &m_mt);
}

// The filter pointer comes with a reference that the caller must release, and the name is cut to
// fit MAX_PIN_NAME.
STDMETHODIMP CBasePin::QueryPinInfo(PIN_INFO* pInfo) {
  if (!pInfo) return E_POINTER;
  pInfo->pFilter = m_pFilter;
  if (m_pFilter) m_pFilter->AddRef();
  lstrcpynW(pInfo->achName, m_pName ? m_pName : u"", MAX_PIN_NAME);
  pInfo->dir = m_dir;
  return S_OK;
}

STDMETHODIMP CBasePin::QueryDirection(PIN_DIRECTION* pPinDir) {
  if (!pPinDir) return E_POINTER;
  *pPinDir = m_dir;
  return S_OK;
}

STDMETHODIMP CBasePin::QueryId(LPWSTR* Id) { return AMGetWideString(m_pName, Id); }

// A refused type is an ordinary answer here, so failure codes turn into S_FALSE.
STDMETHODIMP CBasePin::QueryAccept(const AM_MEDIA_TYPE* pmt) {
  if (!pmt) return E_POINTER;
  CMediaType mt(*pmt);
  HRESULT hr = CheckMediaType(&mt);
  if (FAILED(hr)) return S_FALSE;
  return hr;
}

STDMETHODIMP CBasePin::EnumMediaTypes(IEnumMediaTypes** ppEnum) {
  if (!ppEnum) return E_POINTER;
  *ppEnum = new CEnumMediaTypes(this);
  return S_OK;
}

STDMETHODIMP CBasePin::QueryInternalConnections(IPin**, ULONG*) { return E_NOTIMPL; }

STDMETHODIMP CBasePin::EndOfStream() { return S_OK; }

STDMETHODIMP CBasePin::NewSegment(REFERENCE_TIME tStart, REFERENCE_TIME tStop, double dRate) {
  m_tStart = tStart;
  m_tStop = tStop;
  m_dRate = dRate;
  return S_OK;
}

STDMETHODIMP CBasePin::Notify(IBaseFilter*, Quality) { return E_NOTIMPL; }

STDMETHODIMP CBasePin::SetSink(IQualityControl* piqc) {
  CAutoLock l(m_pLock);
  m_pQSink = piqc;
  return S_OK;
}

// ============================================================================================
// CBaseOutputPin

CBaseOutputPin::CBaseOutputPin(const char* pObjectName, CBaseFilter* pFilter, CCritSec* pLock, HRESULT* phr,
                               LPCWSTR pName)
    : CBasePin(pObjectName, pFilter, pLock, phr, pName, PINDIR_OUTPUT) {}

// Depends on m_pInputPin, which CheckConnect filled in earlier during the same attempt.
HRESULT CBaseOutputPin::CompleteConnect(IPin*) { return DecideAllocator(m_pInputPin, &m_pAllocator); }

// The direction test comes first, so an unsuitable peer is turned away before any interface is
// acquired. The IMemInputPin reference taken here is kept for the whole connection and released by
// BreakConnect.
HRESULT CBaseOutputPin::CheckConnect(IPin* pPin) {
  HRESULT hr = CBasePin::CheckConnect(pPin);
  if (FAILED(hr)) return hr;
  hr = pPin->QueryInterface(IID_IMemInputPin, reinterpret_cast<void**>(&m_pInputPin));
  if (FAILED(hr)) return hr;
  return S_OK;
}

// The allocator is decommitted before it is released, so that a thread blocked in GetBuffer wakes
// up. Both pointers are reset to null, which makes repeated calls harmless.
HRESULT CBaseOutputPin::BreakConnect() {
  if (m_pAllocator) {
    HRESULT hr = m_pAllocator->Decommit();
    if (FAILED(hr)) return hr;
    m_pAllocator->Release();
    m_pAllocator = nullptr;
  }
  if (m_pInputPin) {
    m_pInputPin->Release();
    m_pInputPin = nullptr;
  }
  return S_OK;
}

HRESULT CBaseOutputPin::InitAllocator(IMemAllocator** ppAlloc) {
  HRESULT hr = S_OK;
  auto* a = new CMemAllocator("Output allocator", nullptr, &hr);
  // This reference belongs to the caller on success. Taking it before the check lets the failure
  // path destroy the object by releasing it.
  a->NonDelegatingAddRef();
  if (FAILED(hr)) {
    a->NonDelegatingRelease();
    return hr;
  }
  *ppAlloc = a;
  return S_OK;
}

// Offers the peer's own allocator first and falls back to a new CMemAllocator if sizing or
// notification fails. On success *ppAlloc holds a reference owned by this pin; on failure it is
// null and the error is that of the fallback.
HRESULT CBaseOutputPin::DecideAllocator(IMemInputPin* pPin, IMemAllocator** ppAlloc) {
  *ppAlloc = nullptr;
  ALLOCATOR_PROPERTIES prop{};
  pPin->GetAllocatorRequirements(&prop);
  // The peer may leave the requirements unset, as CBaseInputPin does by returning E_NOTIMPL.
  // CMemAllocator::SetProperties refuses an alignment of 0, whereas 1 means no constraint.
  if (prop.cbAlign == 0) prop.cbAlign = 1;
  HRESULT hr = pPin->GetAllocator(ppAlloc);
  if (SUCCEEDED(hr)) {
    hr = DecideBufferSize(*ppAlloc, &prop);
    if (SUCCEEDED(hr)) {
      hr = pPin->NotifyAllocator(*ppAlloc, FALSE);
      if (SUCCEEDED(hr)) return S_OK;
    }
  }
  if (*ppAlloc) {
    (*ppAlloc)->Release();
    *ppAlloc = nullptr;
  }
  hr = InitAllocator(ppAlloc);
  if (SUCCEEDED(hr)) {
    hr = DecideBufferSize(*ppAlloc, &prop);
    if (SUCCEEDED(hr)) {
      hr = pPin->NotifyAllocator(*ppAlloc, FALSE);
      if (SUCCEEDED(hr)) return S_OK;
    }
  }
  if (*ppAlloc) {
    (*ppAlloc)->Release();
    *ppAlloc = nullptr;
  }
  return hr;
}

HRESULT CBaseOutputPin::Active() {
  if (!m_pAllocator) return VFW_E_NO_ALLOCATOR;
  return m_pAllocator->Commit();
}

// Decommitting makes a blocked GetDeliveryBuffer return VFW_E_NOT_COMMITTED, which lets a
// streaming thread leave its wait when the filter stops.
HRESULT CBaseOutputPin::Inactive() {
  m_bRunTimeError = FALSE;
  if (!m_pAllocator) return VFW_E_NO_ALLOCATOR;
  return m_pAllocator->Decommit();
}

HRESULT CBaseOutputPin::GetDeliveryBuffer(IMediaSample** ppSample, REFERENCE_TIME* pStartTime,
                                          REFERENCE_TIME* pEndTime, DWORD dwFlags) {
  if (!m_pAllocator) return E_NOINTERFACE;
  return m_pAllocator->GetBuffer(ppSample, pStartTime, pEndTime, dwFlags);
}

HRESULT CBaseOutputPin::Deliver(IMediaSample* pSample) {
  if (!m_pInputPin) return VFW_E_NOT_CONNECTED;
  return m_pInputPin->Receive(pSample);
}

// Stream control travels through the peer's IPin in m_Connected, while the samples go through its
// IMemInputPin in m_pInputPin.
HRESULT CBaseOutputPin::DeliverEndOfStream() {
  if (!m_Connected) return VFW_E_NOT_CONNECTED;
  return m_Connected->EndOfStream();
}

HRESULT CBaseOutputPin::DeliverBeginFlush() {
  if (!m_Connected) return VFW_E_NOT_CONNECTED;
  return m_Connected->BeginFlush();
}

HRESULT CBaseOutputPin::DeliverEndFlush() {
  if (!m_Connected) return VFW_E_NOT_CONNECTED;
  return m_Connected->EndFlush();
}

HRESULT CBaseOutputPin::DeliverNewSegment(REFERENCE_TIME tStart, REFERENCE_TIME tStop, double dRate) {
  if (!m_Connected) return VFW_E_NOT_CONNECTED;
  return m_Connected->NewSegment(tStart, tStop, dRate);
}

// ============================================================================================
// CBaseInputPin

CBaseInputPin::CBaseInputPin(const char* pObjectName, CBaseFilter* pFilter, CCritSec* pLock, HRESULT* phr,
                             LPCWSTR pName)
    : CBasePin(pObjectName, pFilter, pLock, phr, pName, PINDIR_INPUT) {}

CBaseInputPin::~CBaseInputPin() {
  if (m_pAllocator) m_pAllocator->Release();
}

STDMETHODIMP CBaseInputPin::NonDelegatingQueryInterface(REFIID riid, void** ppv) {
  if (!ppv) return E_POINTER;
  if (riid == IID_IMemInputPin) return GetInterface(static_cast<IMemInputPin*>(this), ppv);
  return CBasePin::NonDelegatingQueryInterface(riid, ppv);
}

// Creates the allocator on first request and then keeps it. Two references result: one held by the
// pin, released in BreakConnect or the destructor, and one for the caller.
STDMETHODIMP CBaseInputPin::GetAllocator(IMemAllocator** ppAllocator) {
  if (!ppAllocator) return E_POINTER;
  CAutoLock l(m_pLock);
  if (!m_pAllocator) {
    HRESULT hr = S_OK;
    auto* a = new CMemAllocator("Input allocator", nullptr, &hr);
    a->NonDelegatingAddRef();
    if (FAILED(hr)) {
      a->NonDelegatingRelease();
      return hr;
    }
    m_pAllocator = a;
  }
  *ppAllocator = m_pAllocator;
  m_pAllocator->AddRef();
  return S_OK;
}

STDMETHODIMP CBaseInputPin::NotifyAllocator(IMemAllocator* pAllocator, BOOL bReadOnly) {
  if (!pAllocator) return E_POINTER;
  CAutoLock l(m_pLock);
  // The peer often passes back the very allocator that GetAllocator gave it, so the new reference
  // must be taken before the old one is dropped.
  pAllocator->AddRef();
  if (m_pAllocator) m_pAllocator->Release();
  m_pAllocator = pAllocator;
  m_bReadOnly = static_cast<BYTE>(bReadOnly);
  return S_OK;
}

STDMETHODIMP CBaseInputPin::GetAllocatorRequirements(ALLOCATOR_PROPERTIES*) { return E_NOTIMPL; }

// Unlike the output pin, this ignores the result of Decommit, so the allocator reference is
// dropped in any case.
HRESULT CBaseInputPin::BreakConnect() {
  if (m_pAllocator) {
    m_pAllocator->Decommit();
    m_pAllocator->Release();
    m_pAllocator = nullptr;
  }
  return S_OK;
}

HRESULT CBaseInputPin::CheckConnect(IPin* pPin) { return CBasePin::CheckConnect(pPin); }

HRESULT CBaseInputPin::Inactive() {
  m_bRunTimeError = FALSE;
  if (!m_pAllocator) return VFW_E_NO_ALLOCATOR;
  m_bFlushing = FALSE;
  return m_pAllocator->Decommit();
}

// Callers compare with S_OK, since S_FALSE during a flush also means the data must be refused.
// Flushing is tested before the run-time error, so it decides the result when both are set.
HRESULT CBaseInputPin::CheckStreaming() {
  if (IsStopped()) return VFW_E_WRONG_STATE;
  if (m_bFlushing) return S_FALSE;
  if (m_bRunTimeError) return VFW_E_RUNTIME_ERROR;
  return S_OK;
}

// Checks the streaming state and gathers the sample's properties in m_SampleProps, where derived
// classes can read them after the call. They should go on to process the sample only when the
// result is S_OK.
STDMETHODIMP CBaseInputPin::Receive(IMediaSample* pSample) {
  if (!pSample) return E_POINTER;
  HRESULT hr = CheckStreaming();
  if (hr != S_OK) return hr;
  AM_MEDIA_TYPE* owned_type = nullptr;  // a copy handed out by GetMediaType, freed below
  if (auto s2 = com::Query<IMediaSample2>(pSample, IID_IMediaSample2)) {
    // The media type pointer obtained this way still belongs to the sample, so owned_type stays
    // null and nothing is freed below.
    hr = s2->GetProperties(sizeof(m_SampleProps), reinterpret_cast<BYTE*>(&m_SampleProps));
    if (FAILED(hr)) return hr;
  } else {
    std::memset(&m_SampleProps, 0, sizeof(m_SampleProps));
    m_SampleProps.cbData = sizeof(m_SampleProps);
    hr = pSample->GetTime(&m_SampleProps.tStart, &m_SampleProps.tStop);
    if (SUCCEEDED(hr)) {
      m_SampleProps.dwSampleFlags |= AM_SAMPLE_TIMEVALID;
      // GetTime returns the success code VFW_S_NO_STOP_TIME when only the start is known, so
      // success marks the start valid and exactly S_OK marks the stop valid too.
      if (hr == S_OK) m_SampleProps.dwSampleFlags |= AM_SAMPLE_STOPVALID;
    }
    if (pSample->GetMediaType(&owned_type) == S_OK && owned_type) {
      m_SampleProps.dwSampleFlags |= AM_SAMPLE_TYPECHANGED;
      m_SampleProps.pMediaType = owned_type;
    }
    if (pSample->IsDiscontinuity() == S_OK) m_SampleProps.dwSampleFlags |= AM_SAMPLE_DATADISCONTINUITY;
    if (pSample->IsPreroll() == S_OK) m_SampleProps.dwSampleFlags |= AM_SAMPLE_PREROLL;
    if (pSample->IsSyncPoint() == S_OK) m_SampleProps.dwSampleFlags |= AM_SAMPLE_SPLICEPOINT;
    hr = pSample->GetPointer(&m_SampleProps.pbBuffer);
    m_SampleProps.lActual = pSample->GetActualDataLength();
    m_SampleProps.cbBuffer = pSample->GetSize();
    // A sample whose data cannot be reached is refused rather than passed on without it.
    if (FAILED(hr)) {
      if (owned_type) DeleteMediaType(owned_type);
      m_SampleProps.pMediaType = nullptr;
      m_SampleProps.dwSampleFlags &= ~AM_SAMPLE_TYPECHANGED;
      return hr;
    }
  }
  hr = S_OK;
  if ((m_SampleProps.dwSampleFlags & AM_SAMPLE_TYPECHANGED) && m_SampleProps.pMediaType) {
    // A new type attached by upstream must be one this pin takes.
    CMediaType mt(*m_SampleProps.pMediaType);
    if (CheckMediaType(&mt) != S_OK) {
      // The flag makes CheckStreaming refuse later samples until EndFlush or Inactive clears it.
      m_bRunTimeError = TRUE;
      EndOfStream();
      m_pFilter->NotifyEvent(EC_ERRORABORT, VFW_E_TYPE_NOT_ACCEPTED, 0);
      hr = VFW_E_INVALIDMEDIATYPE;
    }
  }
  // The copy is freed here, so the pointer and its flag are cleared with it; otherwise
  // m_SampleProps would keep pointing at freed memory after the call.
  if (owned_type) {
    DeleteMediaType(owned_type);
    m_SampleProps.pMediaType = nullptr;
    m_SampleProps.dwSampleFlags &= ~AM_SAMPLE_TYPECHANGED;
  }
  return hr;
}

// The processed count doubles as the index of the next sample. If the third of five samples is
// refused, the loop stops with a count of 2 and returns that sample's result.
STDMETHODIMP CBaseInputPin::ReceiveMultiple(IMediaSample** pSamples, LONG nSamples, LONG* nSamplesProcessed) {
  if (!pSamples || !nSamplesProcessed) return E_POINTER;
  HRESULT hr = S_OK;
  *nSamplesProcessed = 0;
  while (nSamples-- > 0) {
    hr = Receive(pSamples[*nSamplesProcessed]);
    if (hr != S_OK) break;
    ++*nSamplesProcessed;
  }
  return hr;
}

STDMETHODIMP CBaseInputPin::ReceiveCanBlock() { return S_OK; }

STDMETHODIMP CBaseInputPin::BeginFlush() {
  CAutoLock l(m_pLock);
  m_bFlushing = TRUE;
  return S_OK;
}

// Also clears the run-time error, so a flush lets the pin receive again after a refused type.
STDMETHODIMP CBaseInputPin::EndFlush() {
  CAutoLock l(m_pLock);
  m_bFlushing = FALSE;
  m_bRunTimeError = FALSE;
  return S_OK;
}

STDMETHODIMP CBaseInputPin::Notify(IBaseFilter*, Quality) { return E_NOTIMPL; }

// A sink set through SetSink takes priority. Otherwise the quality message goes upstream to the
// connected pin, if that pin supports IQualityControl.
HRESULT CBaseInputPin::PassNotify(Quality& q) {
  if (m_pQSink) return m_pQSink->Notify(m_pFilter, q);
  if (!m_Connected) return VFW_E_NOT_FOUND;
  auto qc = com::Query<IQualityControl>(m_Connected, IID_IQualityControl);
  if (!qc) return VFW_E_NOT_FOUND;
  return qc->Notify(m_pFilter, q);
}

// ============================================================================================
// CRenderedInputPin

CRenderedInputPin::CRenderedInputPin(const char* pObjectName, CBaseFilter* pFilter, CCritSec* pLock,
                                     HRESULT* phr, LPCWSTR pName)
    : CBaseInputPin(pObjectName, pFilter, pLock, phr, pName) {}

// End of stream can arrive while the filter is only paused. It is remembered then, and EC_COMPLETE
// waits until Run; a running filter sends it at once.
STDMETHODIMP CRenderedInputPin::EndOfStream() {
  HRESULT hr = CheckStreaming();
  if (hr == S_OK) {
    m_bAtEndOfStream = TRUE;
    FILTER_STATE fs;
    m_pFilter->GetState(0, &fs);
    if (fs == State_Running) DoCompleteHandling();
  }
  return hr;
}

// After a flush new data may follow, so both flags are reset and the next end of stream can report
// completion again. The base call takes the same lock once more.
STDMETHODIMP CRenderedInputPin::EndFlush() {
  CAutoLock l(m_pLock);
  m_bAtEndOfStream = FALSE;
  m_bCompleteNotified = FALSE;
  return CBaseInputPin::EndFlush();
}

HRESULT CRenderedInputPin::Active() {
  m_bAtEndOfStream = FALSE;
  m_bCompleteNotified = FALSE;
  return CBaseInputPin::Active();
}

// Sends the completion that EndOfStream held back while the filter was paused.
HRESULT CRenderedInputPin::Run(REFERENCE_TIME) {
  if (m_bAtEndOfStream) DoCompleteHandling();
  return S_OK;
}

// EndOfStream and Run can arrive here from different threads. The atomic exchange lets one of them
// through, so the event is sent once until Active or EndFlush resets the flag.
void CRenderedInputPin::DoCompleteHandling() {
  if (!m_bCompleteNotified.exchange(TRUE)) m_pFilter->NotifyEvent(EC_COMPLETE, S_OK, 0);
}

// ============================================================================================
// Enumerators

CEnumPins::CEnumPins(CBaseFilter* pFilter) : RefCounted(1), m_pFilter(pFilter) {
  m_pFilter->AddRef();
  Refresh();
}

// The pins are released before the filter, because they live and are counted on it; the filter
// reference has to be the last to go.
CEnumPins::~CEnumPins() {
  for (IPin* p : m_pins) p->Release();
  m_pFilter->Release();
}

// Takes a referenced snapshot of the pins together with the version it belongs to. A later change
// of version is how Next and Skip notice that the snapshot is stale.
void CEnumPins::Refresh() {
  for (IPin* p : m_pins) p->Release();
  m_pins.clear();
  m_Version = m_pFilter->GetPinVersion();
  int n = m_pFilter->GetPinCount();
  for (int i = 0; i < n; ++i) {
    CBasePin* pin = m_pFilter->GetPin(i);
    if (!pin) continue;
    pin->AddRef();
    m_pins.push_back(pin);
  }
}

// Each returned pin has a reference for the caller. With 3 pins and the position at 2, a request
// for 2 yields 1 pin and S_FALSE. The fetched count may be omitted only for requests of at most
// one pin, where the result code already tells.
STDMETHODIMP CEnumPins::Next(ULONG cPins, IPin** ppPins, ULONG* pcFetched) {
  if (!ppPins) return E_POINTER;
  if (cPins > 1 && !pcFetched) return E_INVALIDARG;
  if (m_Version != m_pFilter->GetPinVersion()) return VFW_E_ENUM_OUT_OF_SYNC;
  ULONG got = 0;
  while (got < cPins && m_Position < m_pins.size()) {
    ppPins[got] = m_pins[m_Position++];
    ppPins[got]->AddRef();
    ++got;
  }
  if (pcFetched) *pcFetched = got;
  return got == cPins ? S_OK : S_FALSE;
}

// A skip past the end moves nothing: with 3 pins and the position at 2, skipping 2 returns S_FALSE
// and the position stays at 2.
STDMETHODIMP CEnumPins::Skip(ULONG cPins) {
  if (m_Version != m_pFilter->GetPinVersion()) return VFW_E_ENUM_OUT_OF_SYNC;
  if (m_Position + cPins > m_pins.size()) return S_FALSE;
  m_Position += cPins;
  return S_OK;
}

// The way back from VFW_E_ENUM_OUT_OF_SYNC, since it takes a new snapshot with the current
// version.
STDMETHODIMP CEnumPins::Reset() {
  Refresh();
  m_Position = 0;
  return S_OK;
}

// The clone builds its own snapshot from the filter and copies only the position.
STDMETHODIMP CEnumPins::Clone(IEnumPins** ppEnum) {
  if (!ppEnum) return E_POINTER;
  auto* e = new CEnumPins(m_pFilter);
  e->m_Position = m_Position;
  *ppEnum = e;
  return S_OK;
}

// Unlike CEnumPins, this keeps no snapshot: types are fetched from the pin by index on demand, and
// the version detects changes to the list. The reference on the pin keeps its filter alive.
CEnumMediaTypes::CEnumMediaTypes(CBasePin* pPin) : RefCounted(1), m_pPin(pPin) {
  m_pPin->AddRef();
  m_Version = m_pPin->GetMediaTypeVersion();
}

CEnumMediaTypes::~CEnumMediaTypes() { m_pPin->Release(); }

// Each type is allocated separately and belongs to the caller, who frees it with DeleteMediaType
// as TryMediaTypes does.
STDMETHODIMP CEnumMediaTypes::Next(ULONG cMediaTypes, AM_MEDIA_TYPE** ppMediaTypes, ULONG* pcFetched) {
  if (!ppMediaTypes) return E_POINTER;
  if (cMediaTypes > 1 && !pcFetched) return E_INVALIDARG;
  if (m_Version != m_pPin->GetMediaTypeVersion()) return VFW_E_ENUM_OUT_OF_SYNC;
  ULONG got = 0;
  while (got < cMediaTypes) {
    CMediaType mt;
    HRESULT hr = m_pPin->GetMediaType(m_Position, &mt);
    // Any code other than S_OK ends the list, including success codes that say there are no more
    // items.
    if (hr != S_OK) break;
    ++m_Position;
    AM_MEDIA_TYPE* p = CreateMediaType(&mt);
    if (!p) break;
    ppMediaTypes[got++] = p;
  }
  if (pcFetched) *pcFetched = got;
  return got == cMediaTypes ? S_OK : S_FALSE;
}

// Moves as far as it can, unlike the pin enumerator: with 3 types and the position at 1, skipping
// 5 leaves the position at 3 and returns S_FALSE.
STDMETHODIMP CEnumMediaTypes::Skip(ULONG c) {
  while (c--) {
    CMediaType mt;
    if (m_pPin->GetMediaType(m_Position, &mt) != S_OK) return S_FALSE;
    ++m_Position;
  }
  return S_OK;
}

STDMETHODIMP CEnumMediaTypes::Reset() {
  m_Position = 0;
  m_Version = m_pPin->GetMediaTypeVersion();
  return S_OK;
}

STDMETHODIMP CEnumMediaTypes::Clone(IEnumMediaTypes** ppEnum) {
  if (!ppEnum) return E_POINTER;
  auto* e = new CEnumMediaTypes(m_pPin);
  e->m_Position = m_Position;
  *ppEnum = e;
  return S_OK;
}

// ============================================================================================
// CMediaSample

CMediaSample::CMediaSample(const char*, CBaseAllocator* pAllocator, HRESULT* phr, BYTE* pBuffer, LONG length)
    : m_pBuffer(pBuffer), m_lActual(length), m_cbBuffer(length), m_pAllocator(pAllocator) {
  if (!pAllocator && phr) *phr = E_POINTER;
}

CMediaSample::~CMediaSample() {
  if (m_pMediaType) DeleteMediaType(m_pMediaType);
}

STDMETHODIMP CMediaSample::QueryInterface(REFIID riid, void** ppv) {
  if (!ppv) return E_POINTER;
  if (riid == IID_IMediaSample || riid == IID_IMediaSample2 || riid == IID_IUnknown)
    return GetInterface(static_cast<IMediaSample2*>(this), ppv);
  *ppv = nullptr;
  return E_NOINTERFACE;
}

STDMETHODIMP_(ULONG) CMediaSample::AddRef() { return InterlockedIncrement(&m_cRef); }

// Reaching zero does not delete the sample but recycles it through its allocator. The state is
// reset first, because another thread may take the sample as soon as it is on the free list.
STDMETHODIMP_(ULONG) CMediaSample::Release() {
  LONG c = InterlockedDecrement(&m_cRef);
  if (c == 0) {
    if (m_dwFlags & Sample_TypeChanged) SetMediaType(nullptr);
    m_dwFlags = 0;
    m_dwTypeSpecificFlags = 0;
    m_dwStreamId = AM_STREAM_MEDIA;
    // ReleaseBuffer can drop the allocator's last reference, which deletes its samples, this one
    // included. No member may be touched afterwards, hence the count kept in a local variable.
    m_pAllocator->ReleaseBuffer(this);
  }
  return static_cast<ULONG>(c);
}

HRESULT CMediaSample::SetPointer(BYTE* ptr, LONG cBytes) {
  if (cBytes < 0) return VFW_E_BUFFER_OVERFLOW;
  m_pBuffer = ptr;
  m_cbBuffer = cBytes;
  m_lActual = cBytes;
  return S_OK;
}

STDMETHODIMP CMediaSample::GetPointer(BYTE** ppBuffer) {
  if (!ppBuffer) return E_POINTER;
  *ppBuffer = m_pBuffer;
  return S_OK;
}

STDMETHODIMP_(LONG) CMediaSample::GetSize() { return m_cbBuffer; }

// With only a start time set, the end is reported as start + 1 and the result is
// VFW_S_NO_STOP_TIME, a success code that callers must tell apart from S_OK.
STDMETHODIMP CMediaSample::GetTime(REFERENCE_TIME* pTimeStart, REFERENCE_TIME* pTimeEnd) {
  if (!(m_dwFlags & Sample_StopValid)) {
    if (!(m_dwFlags & Sample_TimeValid)) return VFW_E_SAMPLE_TIME_NOT_SET;
    if (pTimeStart) *pTimeStart = m_Start;
    if (pTimeEnd) *pTimeEnd = m_Start + 1;
    return VFW_S_NO_STOP_TIME;
  }
  if (pTimeStart) *pTimeStart = m_Start;
  if (pTimeEnd) *pTimeEnd = m_End;
  return S_OK;
}

// A null start clears both times; a null end keeps the start alone. The flags decide validity, so
// old values may stay in the time fields.
STDMETHODIMP CMediaSample::SetTime(REFERENCE_TIME* pTimeStart, REFERENCE_TIME* pTimeEnd) {
  if (!pTimeStart) {
    m_dwFlags &= ~(Sample_TimeValid | Sample_StopValid);
    return S_OK;
  }
  m_Start = *pTimeStart;
  m_dwFlags |= Sample_TimeValid;
  if (pTimeEnd) {
    m_End = *pTimeEnd;
    m_dwFlags |= Sample_StopValid;
  } else {
    m_dwFlags &= ~Sample_StopValid;
  }
  return S_OK;
}

STDMETHODIMP CMediaSample::IsSyncPoint() { return (m_dwFlags & Sample_SyncPoint) ? S_OK : S_FALSE; }
STDMETHODIMP CMediaSample::SetSyncPoint(BOOL b) {
  if (b)
    m_dwFlags |= Sample_SyncPoint;
  else
    m_dwFlags &= ~Sample_SyncPoint;
  return S_OK;
}
STDMETHODIMP CMediaSample::IsPreroll() { return (m_dwFlags & Sample_Preroll) ? S_OK : S_FALSE; }
STDMETHODIMP CMediaSample::SetPreroll(BOOL b) {
  if (b)
    m_dwFlags |= Sample_Preroll;
  else
    m_dwFlags &= ~Sample_Preroll;
  return S_OK;
}
STDMETHODIMP CMediaSample::IsDiscontinuity() { return (m_dwFlags & Sample_Discontinuity) ? S_OK : S_FALSE; }
STDMETHODIMP CMediaSample::SetDiscontinuity(BOOL b) {
  if (b)
    m_dwFlags |= Sample_Discontinuity;
  else
    m_dwFlags &= ~Sample_Discontinuity;
  return S_OK;
}

STDMETHODIMP_(LONG) CMediaSample::GetActualDataLength() { return m_lActual; }

STDMETHODIMP CMediaSample::SetActualDataLength(LONG len) {
  if (len < 0 || len > m_cbBuffer) return VFW_E_BUFFER_OVERFLOW;
  m_lActual = len;
  return S_OK;
}

// Hands out a copy that the caller must free, whereas GetProperties exposes the sample's own
// pointer.
STDMETHODIMP CMediaSample::GetMediaType(AM_MEDIA_TYPE** ppMediaType) {
  if (!ppMediaType) return E_POINTER;
  if (!(m_dwFlags & Sample_TypeChanged) || !m_pMediaType) {
    *ppMediaType = nullptr;
    return S_FALSE;
  }
  *ppMediaType = CreateMediaType(m_pMediaType);
  return *ppMediaType ? S_OK : E_OUTOFMEMORY;
}

STDMETHODIMP CMediaSample::SetMediaType(AM_MEDIA_TYPE* pMediaType) {
  // The caller may pass back the pointer it got from GetProperties. Going on would delete the
  // stored type, so only the flag is set.
  if (pMediaType && pMediaType == m_pMediaType) {
    m_dwFlags |= Sample_TypeChanged;
    return S_OK;
  }
  AM_MEDIA_TYPE* copy = nullptr;
  if (pMediaType) {
    // The copy is made before the old type is deleted, so running out of memory leaves the sample
    // as it was.
    copy = CreateMediaType(pMediaType);
    if (!copy) return E_OUTOFMEMORY;
  }
  if (m_pMediaType) DeleteMediaType(m_pMediaType);
  m_pMediaType = copy;
  if (copy)
    m_dwFlags |= Sample_TypeChanged;
  else
    m_dwFlags &= ~Sample_TypeChanged;
  return S_OK;
}

STDMETHODIMP CMediaSample::GetMediaTime(LONGLONG* pTimeStart, LONGLONG* pTimeEnd) {
  if (!(m_dwFlags & Sample_MediaTimeValid)) return VFW_E_MEDIA_TIME_NOT_SET;
  if (pTimeStart) *pTimeStart = m_MediaStart;
  if (pTimeEnd) *pTimeEnd = m_MediaStart + m_MediaEnd;
  return S_OK;
}

STDMETHODIMP CMediaSample::SetMediaTime(LONGLONG* pTimeStart, LONGLONG* pTimeEnd) {
  if (!pTimeStart) {
    m_dwFlags &= ~Sample_MediaTimeValid;
    return S_OK;
  }
  if (!pTimeEnd) return E_POINTER;
  m_MediaStart = *pTimeStart;
  // The end is stored as a length from the start: 100 to 130 is kept as 100 and 30, and
  // GetMediaTime adds them to return 130.
  m_MediaEnd = static_cast<LONG>(*pTimeEnd - *pTimeStart);
  m_dwFlags |= Sample_MediaTimeValid;
  return S_OK;
}

STDMETHODIMP CMediaSample::GetProperties(DWORD cbProperties, BYTE* pbProperties) {
  if (cbProperties == 0) return S_OK;
  if (!pbProperties) return E_POINTER;
  AM_SAMPLE2_PROPERTIES p{};
  p.cbData = cbProperties < sizeof(p) ? cbProperties : static_cast<DWORD>(sizeof(p));
  p.dwTypeSpecificFlags = m_dwTypeSpecificFlags;
  // The stored flags are copied straight out, so the Sample_ bits must have the same values as the
  // public AM_SAMPLE_ bits. The media time bit is internal and is masked off.
  p.dwSampleFlags = m_dwFlags & ~Sample_MediaTimeValid;
  p.lActual = m_lActual;
  p.tStart = m_Start;
  p.tStop = m_End;
  p.dwStreamId = m_dwStreamId;
  // The pointer is lent, not copied: it is valid only while the caller holds the sample and its
  // type is unchanged, and must not be freed.
  p.pMediaType = (m_dwFlags & Sample_TypeChanged) ? m_pMediaType : nullptr;
  p.pbBuffer = m_pBuffer;
  p.cbBuffer = m_cbBuffer;
  // A caller with a shorter structure gets just the leading part, and cbData tells it how many
  // bytes were written.
  std::memcpy(pbProperties, &p, p.cbData);
  return S_OK;
}

// The input must reach at least up to pbBuffer and state its own size in cbData. The buffer
// pointer and size are not taken from it; SetPointer is the way to change those.
STDMETHODIMP CMediaSample::SetProperties(DWORD cbProperties, const BYTE* pbProperties) {
  if (cbProperties == 0) return S_OK;
  if (!pbProperties) return E_POINTER;
  AM_SAMPLE2_PROPERTIES p{};
  std::memcpy(&p, pbProperties, cbProperties < sizeof(p) ? cbProperties : sizeof(p));
  if (cbProperties < offsetof(AM_SAMPLE2_PROPERTIES, pbBuffer) || p.cbData != cbProperties)
    return E_INVALIDARG;
  if (p.dwSampleFlags & AM_SAMPLE_TYPECHANGED) {
    HRESULT hr = SetMediaType(p.pMediaType);
    if (FAILED(hr)) return hr;
  } else if (m_dwFlags & Sample_TypeChanged) {
    SetMediaType(nullptr);
  }
  m_dwTypeSpecificFlags = p.dwTypeSpecificFlags;
  // The media time bit keeps its current value whatever the caller passes, because GetProperties
  // does not report it.
  m_dwFlags =
      (p.dwSampleFlags & Sample_ValidFlags & ~Sample_MediaTimeValid) | (m_dwFlags & Sample_MediaTimeValid);
  if (p.dwSampleFlags & AM_SAMPLE_TYPECHANGED) m_dwFlags |= Sample_TypeChanged;
  if (p.lActual < 0 || p.lActual > m_cbBuffer) return VFW_E_BUFFER_OVERFLOW;
  m_lActual = p.lActual;
  m_Start = p.tStart;
  m_End = p.tStop;
  m_dwStreamId = p.dwStreamId;
  return S_OK;
}

// ============================================================================================
// CBaseAllocator

void CBaseAllocator::CSampleList::Remove(CMediaSample* s) {
  // Walking the links by address lets the head and a middle element be unlinked in the same way. A
  // sample that is not in the list leaves the count alone.
  CMediaSample** pp = &head;
  while (*pp && *pp != s) pp = &(*pp)->m_pNext;
  if (*pp) {
    *pp = s->m_pNext;
    --count;
  }
}

CBaseAllocator::CBaseAllocator(const char* pName, LPUNKNOWN pUnk, HRESULT* phr, BOOL, BOOL)
    : CUnknown(pName, pUnk, phr) {
  // Starts at zero because nobody is waiting yet; NotifySample adds one permit for each registered
  // waiter.
  m_hSem = CreateSemaphoreW(nullptr, 0, 0x7FFFFFFF, nullptr);
  if (!m_hSem && phr) *phr = E_OUTOFMEMORY;
}

CBaseAllocator::~CBaseAllocator() {
  if (m_pNotify) m_pNotify->Release();
  if (m_hSem) CloseHandle(m_hSem);
}

STDMETHODIMP CBaseAllocator::SetNotify(IMemAllocatorNotifyCallbackTemp* pNotify) {
  CAutoLock l(&m_Lock);
  if (pNotify) pNotify->AddRef();
  if (m_pNotify) m_pNotify->Release();
  m_pNotify = pNotify;
  return S_OK;
}

// Buffers in use are those allocated but not on the free list. With a count of 4, 4 allocated and
// 1 free, 3 are in use and 1 is reported; before the first allocation the full count is reported.
STDMETHODIMP CBaseAllocator::GetFreeCount(LONG* plBuffersFree) {
  if (!plBuffersFree) return E_POINTER;
  CAutoLock l(&m_Lock);
  *plBuffersFree = m_lCount - (m_lAllocated - m_lFree.count);
  if (*plBuffersFree < 0) *plBuffersFree = 0;
  return S_OK;
}

STDMETHODIMP CBaseAllocator::NonDelegatingQueryInterface(REFIID riid, void** ppv) {
  if (!ppv) return E_POINTER;
  if (riid == IID_IMemAllocator || riid == IID_IMemAllocatorCallbackTemp)
    return GetInterface(static_cast<IMemAllocatorCallbackTemp*>(this), ppv);
  return CUnknown::NonDelegatingQueryInterface(riid, ppv);
}

// Refused while committed or while samples are out, since those still use the old layout. Nothing
// is allocated here; m_bChanged makes the next Commit do it.
STDMETHODIMP CBaseAllocator::SetProperties(ALLOCATOR_PROPERTIES* pRequest, ALLOCATOR_PROPERTIES* pActual) {
  if (!pRequest || !pActual) return E_POINTER;
  CAutoLock l(&m_Lock);
  if (m_bCommitted) return VFW_E_ALREADY_COMMITTED;
  if (m_lAllocated != m_lFree.count) return VFW_E_BUFFERS_OUTSTANDING;
  *pActual = *pRequest;
  m_lSize = pRequest->cbBuffer;
  m_lCount = pRequest->cBuffers;
  m_lAlignment = pRequest->cbAlign;
  m_lPrefix = pRequest->cbPrefix;
  m_bChanged = TRUE;
  return S_OK;
}

STDMETHODIMP CBaseAllocator::GetProperties(ALLOCATOR_PROPERTIES* pProps) {
  if (!pProps) return E_POINTER;
  CAutoLock l(&m_Lock);
  pProps->cbBuffer = m_lSize;
  pProps->cBuffers = m_lCount;
  pProps->cbAlign = m_lAlignment;
  pProps->cbPrefix = m_lPrefix;
  return S_OK;
}

STDMETHODIMP CBaseAllocator::Commit() {
  CAutoLock l(&m_Lock);
  if (m_bCommitted) return S_OK;
  m_bCommitted = TRUE;
  // Samples were still out when Decommit ran, so the buffers were not freed. Cancelling the
  // pending free is enough, and the sizes cannot have changed because SetProperties is refused
  // while samples are out.
  if (m_bDecommitInProgress) {
    m_bDecommitInProgress = FALSE;
    return S_OK;
  }
  HRESULT hr = Alloc();
  if (FAILED(hr)) {
    m_bCommitted = FALSE;
    return hr;
  }
  return S_OK;
}

// With samples still out, the free is put off until ReleaseBuffer takes back the last one.
// GetBuffer fails from now on in either case.
STDMETHODIMP CBaseAllocator::Decommit() {
  CAutoLock l(&m_Lock);
  if (!m_bCommitted) return S_OK;
  m_bCommitted = FALSE;
  if (!m_bDecommitInProgress) {
    if (m_lFree.count < m_lAllocated)
      m_bDecommitInProgress = TRUE;
    else
      Free();
  }
  NotifySample();  // waiting GetBuffer calls fail now
  return S_OK;
}

// Must be called with m_Lock held. It wakes every registered waiter, not just one, and each of
// them then checks the allocator's state again.
void CBaseAllocator::NotifySample() {
  if (m_lWaiting != 0) {
    ReleaseSemaphore(m_hSem, m_lWaiting, nullptr);
    m_lWaiting = 0;
  }
}

// Blocks until a sample is free unless AM_GBF_NOWAIT is set. If one returned buffer wakes two
// waiters, the first takes it and the second finds the list empty, registers again and goes back
// to waiting.
STDMETHODIMP CBaseAllocator::GetBuffer(IMediaSample** ppBuffer, REFERENCE_TIME*, REFERENCE_TIME*,
                                       DWORD dwFlags) {
  if (!ppBuffer) return E_POINTER;
  *ppBuffer = nullptr;
  CMediaSample* s = nullptr;
  for (;;) {
    {
      CAutoLock l(&m_Lock);
      if (!m_bCommitted) return VFW_E_NOT_COMMITTED;
      s = m_lFree.RemoveHead();
      if (!s) {
        if (dwFlags & AM_GBF_NOWAIT) return VFW_E_TIMEOUT;
        // Registered under the lock but waited for outside it, so that ReleaseBuffer can get in.
        // The semaphore remembers a release made in that gap, so the wake-up is not lost.
        ++m_lWaiting;
      }
    }
    if (s) break;
    WaitForSingleObject(m_hSem, INFINITE);
  }
  // A sample from the free list has no other owner, so a plain store is enough.
  s->m_cRef = 1;
  *ppBuffer = s;
  AddRef();  // one reference per outstanding buffer, dropped in ReleaseBuffer
  return S_OK;
}

STDMETHODIMP CBaseAllocator::ReleaseBuffer(IMediaSample* pSample) {
  if (!pSample) return E_POINTER;
  ComPtr<IMemAllocatorNotifyCallbackTemp> notify;
  {
    CAutoLock l(&m_Lock);
    m_lFree.Add(static_cast<CMediaSample*>(pSample));
    NotifySample();
    if (m_bDecommitInProgress && m_lFree.count == m_lAllocated) {
      Free();
      m_bDecommitInProgress = FALSE;
    }
    // Copied with its own reference under the lock and called after it, so the callback can use
    // the allocator without deadlock and SetNotify cannot free it meanwhile.
    notify = m_pNotify;
  }
  if (notify) notify->NotifyRelease();
  notify.reset();  // before our own reference, which may be the last
  Release();
  return S_OK;
}

// S_FALSE means the sizes are valid but unchanged since the last allocation, so a derived class
// can reuse its memory.
HRESULT CBaseAllocator::Alloc() {
  if (m_lCount <= 0 || m_lSize <= 0 || m_lAlignment <= 0) return VFW_E_SIZENOTSET;
  if (!m_bChanged) return S_FALSE;
  return S_OK;
}

// ============================================================================================
// CMemAllocator

CMemAllocator::CMemAllocator(const char* pName, LPUNKNOWN pUnk, HRESULT* phr)
    : CBaseAllocator(pName, pUnk, phr, TRUE) {}

// Each sample in use holds a reference to the allocator, so by the time this runs the samples are
// back on the free list and can be deleted.
CMemAllocator::~CMemAllocator() { ReallyFree(); }

CUnknown* CMemAllocator::CreateInstance(LPUNKNOWN pUnk, HRESULT* phr) {
  return new CMemAllocator("Memory allocator", pUnk, phr);
}

STDMETHODIMP CMemAllocator::SetProperties(ALLOCATOR_PROPERTIES* pRequest, ALLOCATOR_PROPERTIES* pActual) {
  if (!pRequest || !pActual) return E_POINTER;
  LONG align = pRequest->cbAlign;
  // A power of two has a single bit set: 16 & 15 is 0 and passes, while 12 & 11 is 8 and is
  // refused.
  if (align <= 0 || (align & (align - 1)) != 0) return VFW_E_BADALIGN;
  CAutoLock l(&m_Lock);
  if (m_bCommitted) return VFW_E_ALREADY_COMMITTED;
  if (m_lAllocated != m_lFree.count) return VFW_E_BUFFERS_OUTSTANDING;
  ALLOCATOR_PROPERTIES actual = *pRequest;
  // The buffer grows so that prefix and buffer together fill whole alignment units. For a buffer
  // of 1000, a prefix of 4 and an alignment of 16, the size 1004 rounds up to 1008 and the actual
  // buffer is 1004.
  LONG size = pRequest->cbBuffer + pRequest->cbPrefix;
  if (size % align) size += align - size % align;
  actual.cbBuffer = size - pRequest->cbPrefix;
  *pActual = actual;
  m_lSize = actual.cbBuffer;
  m_lCount = actual.cBuffers;
  m_lAlignment = actual.cbAlign;
  m_lPrefix = actual.cbPrefix;
  m_bChanged = TRUE;
  return S_OK;
}

HRESULT CMemAllocator::Alloc() {
  CAutoLock l(&m_Lock);
  HRESULT hr = CBaseAllocator::Alloc();
  if (FAILED(hr)) return hr;
  // Free leaves the memory in place, so stopping and restarting with the same sizes costs no new
  // allocation.
  if (hr == S_FALSE && m_pBuffer) return S_OK;
  if (m_pBuffer) ReallyFree();
  LONG stride = m_lSize + m_lPrefix;
  if (stride % m_lAlignment) stride += m_lAlignment - stride % m_lAlignment;
  size_t total = static_cast<size_t>(stride) * static_cast<size_t>(m_lCount);
  // The extra m_lAlignment bytes leave room to move the base up to an aligned address. m_pBuffer
  // keeps the original pointer, which is the one operator delete needs.
  m_pBuffer = static_cast<BYTE*>(::operator new(total + static_cast<size_t>(m_lAlignment), std::nothrow));
  if (!m_pBuffer) return E_OUTOFMEMORY;
  BYTE* base = m_pBuffer;
  uintptr_t mis = reinterpret_cast<uintptr_t>(base) % static_cast<uintptr_t>(m_lAlignment);
  // With an alignment of 16 and a block that starts 8 bytes past a boundary, mis is 8 and the base
  // moves up by 16 - 8 = 8.
  if (mis) base += m_lAlignment - static_cast<LONG>(mis);
  for (LONG i = 0; i < m_lCount; ++i) {
    HRESULT h = S_OK;
    // Each slot starts on an aligned address with its prefix, and the sample's pointer follows it.
    // With a prefix of 4 the data therefore begins 4 bytes past the boundary.
    auto* s = new CMediaSample("Memory sample", this, &h, base + static_cast<size_t>(i) * stride + m_lPrefix,
                               m_lSize);
    m_lFree.Add(s);
  }
  m_lAllocated = m_lCount;
  m_bChanged = FALSE;
  return S_OK;
}

// Does nothing on purpose: decommitted memory is kept for the next Commit, and ReallyFree runs
// only on a change of sizes or on destruction.
void CMemAllocator::Free() {}

// Deletes only the samples on the free list, so none may be in use when it is called. The samples
// go before the memory they point into.
void CMemAllocator::ReallyFree() {
  while (CMediaSample* s = m_lFree.RemoveHead()) delete s;
  m_lAllocated = 0;
  if (m_pBuffer) ::operator delete(m_pBuffer);
  m_pBuffer = nullptr;
}
