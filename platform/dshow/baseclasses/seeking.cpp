/*
 * Implements seeking for two kinds of DirectShow object. CPosPassThru keeps no position of its
 * own: it finds the pin connected to m_pPin and forwards each IMediaSeeking call there, while its
 * IMediaPosition methods convert between seconds and UNITS and then use the same route.
 * CSourceSeeking is for an object that produces the data: it keeps start, stop, duration and rate
 * under a lock supplied by its creator, and reports changes through ChangeStart, ChangeStop and
 * ChangeRate. Those calls are made after the lock is released.
 */
#include "seeking.h"

#include <cmath>

CPosPassThru::CPosPassThru(const char* pName, LPUNKNOWN pUnk, HRESULT* phr, IPin* pPin)
    : CUnknown(pName, pUnk, phr), m_pPin(pPin) {
  // The error goes out through phr, so the creator has to check it before using the object; on
  // success this line leaves phr untouched.
  if (!pPin && phr) *phr = E_POINTER;
}

STDMETHODIMP CPosPassThru::NonDelegatingQueryInterface(REFIID riid, void** ppv) {
  if (!ppv) return E_POINTER;
  if (riid == IID_IMediaSeeking) return GetInterface(static_cast<IMediaSeeking*>(this), ppv);
  if (riid == IID_IMediaPosition) return GetInterface(static_cast<IMediaPosition*>(this), ppv);
  return CUnknown::NonDelegatingQueryInterface(riid, ppv);
}

// On success the caller owns a reference to the returned interface. A missing connection gives
// VFW_E_NOT_CONNECTED, while a connected pin without IMediaSeeking gives E_NOTIMPL, so callers can
// tell the two apart.
HRESULT CPosPassThru::GetPeerSeeking(IMediaSeeking** ppMS) {
  *ppMS = nullptr;
  ComPtr<IPin> connected;
  HRESULT hr = m_pPin->ConnectedTo(connected.put());
  if (FAILED(hr) || !connected) return VFW_E_NOT_CONNECTED;
  hr = connected->QueryInterface(IID_IMediaSeeking, reinterpret_cast<void**>(ppMS));
  if (FAILED(hr)) return E_NOTIMPL;
  return S_OK;
}

// Looks up the peer afresh on every call, so a reconnected pin is picked up without any cached
// pointer to renew. The macro declares ms and hr and ends in a return, so it can be used once per
// function, as its last statement.
#define PASS_THROUGH(call)               \
  ComPtr<IMediaSeeking> ms;              \
  HRESULT hr = GetPeerSeeking(ms.put()); \
  if (FAILED(hr)) return hr;             \
  return ms->call;

// These methods do no checking of their own: arguments, null pointers included, go to the peer as
// they are, and its result comes back unchanged.
STDMETHODIMP CPosPassThru::GetCapabilities(DWORD* p){
    PASS_THROUGH(GetCapabilities(p))} STDMETHODIMP CPosPassThru::CheckCapabilities(DWORD* p){
    PASS_THROUGH(CheckCapabilities(p))} STDMETHODIMP CPosPassThru::IsFormatSupported(const GUID* p){
    PASS_THROUGH(IsFormatSupported(p))} STDMETHODIMP CPosPassThru::QueryPreferredFormat(GUID* p){
    PASS_THROUGH(QueryPreferredFormat(p))} STDMETHODIMP CPosPassThru::GetTimeFormat(GUID* p){
    PASS_THROUGH(GetTimeFormat(p))} STDMETHODIMP CPosPassThru::IsUsingTimeFormat(const GUID* p){
    PASS_THROUGH(IsUsingTimeFormat(p))} STDMETHODIMP CPosPassThru::SetTimeFormat(const GUID* p){
    PASS_THROUGH(SetTimeFormat(p))} STDMETHODIMP CPosPassThru::GetDuration(LONGLONG* p){
    PASS_THROUGH(GetDuration(p))} STDMETHODIMP CPosPassThru::GetStopPosition(LONGLONG* p){
    PASS_THROUGH(GetStopPosition(p))} STDMETHODIMP CPosPassThru::GetCurrentPosition(LONGLONG* p){
    PASS_THROUGH(GetCurrentPosition(p))} STDMETHODIMP CPosPassThru::ConvertTimeFormat(LONGLONG* t,
                                                                                      const GUID* tf,
                                                                                      LONGLONG s,
                                                                                      const GUID* sf){
    PASS_THROUGH(ConvertTimeFormat(t, tf, s, sf))} STDMETHODIMP CPosPassThru::SetPositions(LONGLONG* c,
                                                                                           DWORD cf,
                                                                                           LONGLONG* s,
                                                                                           DWORD sf){
    PASS_THROUGH(SetPositions(c, cf, s, sf))} STDMETHODIMP CPosPassThru::GetPositions(LONGLONG* c,
                                                                                      LONGLONG* s){
    PASS_THROUGH(GetPositions(c, s))} STDMETHODIMP CPosPassThru::GetAvailable(LONGLONG* e, LONGLONG* l){
    PASS_THROUGH(GetAvailable(e, l))} STDMETHODIMP CPosPassThru::SetRate(double r){
    PASS_THROUGH(SetRate(r))} STDMETHODIMP CPosPassThru::GetRate(double* r){
    PASS_THROUGH(GetRate(r))} STDMETHODIMP CPosPassThru::GetPreroll(LONGLONG* p) {
  PASS_THROUGH(GetPreroll(p))
}
#undef PASS_THROUGH

namespace {
// UNITS is 10,000,000 per second, so 25,000,000 becomes 2.5. The result is in seconds only while
// the peer's time format is media time.
REFTIME ToSeconds(LONGLONG t) { return static_cast<double>(t) / static_cast<double>(UNITS); }
LONGLONG FromSeconds(REFTIME s) {
  // Rounds to the nearest unit: 0.00000007 seconds gives 0.7 and becomes 1, where a plain cast
  // would give 0.
  return static_cast<LONGLONG>(std::llround(s * static_cast<double>(UNITS)));
}
}  // namespace

STDMETHODIMP CPosPassThru::get_Duration(REFTIME* p) {
  if (!p) return E_POINTER;
  LONGLONG d = 0;
  HRESULT hr = GetDuration(&d);
  // On failure the caller's value is left untouched; the other getters that convert to seconds do
  // the same.
  if (SUCCEEDED(hr)) *p = ToSeconds(d);
  return hr;
}
STDMETHODIMP CPosPassThru::put_CurrentPosition(REFTIME t) {
  LONGLONG c = FromSeconds(t);
  // The null stop goes with AM_SEEKING_NoPositioning, which leaves the stop position as it is.
  // put_StopTime does the reverse.
  return SetPositions(&c, AM_SEEKING_AbsolutePositioning, nullptr, AM_SEEKING_NoPositioning);
}
STDMETHODIMP CPosPassThru::get_CurrentPosition(REFTIME* p) {
  if (!p) return E_POINTER;
  LONGLONG c = 0;
  HRESULT hr = GetCurrentPosition(&c);
  if (SUCCEEDED(hr)) *p = ToSeconds(c);
  return hr;
}
STDMETHODIMP CPosPassThru::get_StopTime(REFTIME* p) {
  if (!p) return E_POINTER;
  LONGLONG s = 0;
  HRESULT hr = GetStopPosition(&s);
  if (SUCCEEDED(hr)) *p = ToSeconds(s);
  return hr;
}
STDMETHODIMP CPosPassThru::put_StopTime(REFTIME t) {
  LONGLONG s = FromSeconds(t);
  return SetPositions(nullptr, AM_SEEKING_NoPositioning, &s, AM_SEEKING_AbsolutePositioning);
}
STDMETHODIMP CPosPassThru::get_PrerollTime(REFTIME* p) {
  if (!p) return E_POINTER;
  LONGLONG r = 0;
  HRESULT hr = GetPreroll(&r);
  if (SUCCEEDED(hr)) *p = ToSeconds(r);
  return hr;
}
STDMETHODIMP CPosPassThru::put_PrerollTime(REFTIME) { return E_NOTIMPL; }
STDMETHODIMP CPosPassThru::put_Rate(double r) { return SetRate(r); }
STDMETHODIMP CPosPassThru::get_Rate(double* r) { return GetRate(r); }
STDMETHODIMP CPosPassThru::CanSeekForward(LONG* p) {
  if (!p) return E_POINTER;
  // Only one bit is asked for, so S_OK means that exactly this ability is present. Any other
  // result, even a missing connection, is reported as 0 with S_OK; -1 is the Automation value for
  // true.
  DWORD caps = AM_SEEKING_CanSeekForwards;
  HRESULT hr = CheckCapabilities(&caps);
  *p = (hr == S_OK) ? -1 : 0;
  return S_OK;
}
STDMETHODIMP CPosPassThru::CanSeekBackward(LONG* p) {
  if (!p) return E_POINTER;
  DWORD caps = AM_SEEKING_CanSeekBackwards;
  HRESULT hr = CheckCapabilities(&caps);
  *p = (hr == S_OK) ? -1 : 0;
  return S_OK;
}

HRESULT CreatePosPassThru(LPUNKNOWN pAgg, BOOL, IPin* pPin, IUnknown** ppPassThru) {
  if (!ppPassThru) return E_POINTER;
  *ppPassThru = nullptr;
  HRESULT hr = S_OK;
  auto* p = new CPosPassThru("Seeking pass-through", pAgg, &hr, pPin);
  if (FAILED(hr)) {
    // No reference has been handed out at this point, so the object is deleted directly.
    delete p;
    return hr;
  }
  *ppPassThru = p->GetNonDelegatingUnknown();
  (*ppPassThru)->AddRef();
  return S_OK;
}

// ---- CSourceSeeking ----

CSourceSeeking::CSourceSeeking(const char* pName, LPUNKNOWN pUnk, HRESULT* phr, CCritSec* pLock)
    : CUnknown(pName, pUnk, phr), m_pLock(pLock) {
  // Start values that hold until real ones are set. Half of MAX_TIME leaves room to add an offset
  // without overflowing.
  m_rtStop = m_rtDuration = MAX_TIME / 2;
  // AM_SEEKING_CanGetCurrentPos is left out, in line with GetCurrentPosition returning E_NOTIMPL.
  m_dwSeekingCaps = AM_SEEKING_CanSeekForwards | AM_SEEKING_CanSeekBackwards | AM_SEEKING_CanSeekAbsolute |
                    AM_SEEKING_CanGetStopPos | AM_SEEKING_CanGetDuration;
}

STDMETHODIMP CSourceSeeking::NonDelegatingQueryInterface(REFIID riid, void** ppv) {
  if (!ppv) return E_POINTER;
  if (riid == IID_IMediaSeeking) return GetInterface(static_cast<IMediaSeeking*>(this), ppv);
  return CUnknown::NonDelegatingQueryInterface(riid, ppv);
}

STDMETHODIMP CSourceSeeking::IsFormatSupported(const GUID* pFormat) {
  if (!pFormat) return E_POINTER;
  return *pFormat == TIME_FORMAT_MEDIA_TIME ? S_OK : S_FALSE;
}
STDMETHODIMP CSourceSeeking::QueryPreferredFormat(GUID* pFormat) {
  if (!pFormat) return E_POINTER;
  *pFormat = TIME_FORMAT_MEDIA_TIME;
  return S_OK;
}
// Media time is the only format, so there is nothing to store: naming it succeeds and anything
// else is refused.
STDMETHODIMP CSourceSeeking::SetTimeFormat(const GUID* pFormat) {
  if (!pFormat) return E_POINTER;
  return *pFormat == TIME_FORMAT_MEDIA_TIME ? S_OK : E_INVALIDARG;
}
STDMETHODIMP CSourceSeeking::IsUsingTimeFormat(const GUID* pFormat) {
  if (!pFormat) return E_POINTER;
  return *pFormat == TIME_FORMAT_MEDIA_TIME ? S_OK : S_FALSE;
}
// With a single format, the current one and the preferred one are the same.
STDMETHODIMP CSourceSeeking::GetTimeFormat(GUID* pFormat) { return QueryPreferredFormat(pFormat); }
STDMETHODIMP CSourceSeeking::GetDuration(LONGLONG* p) {
  if (!p) return E_POINTER;
  CAutoLock l(m_pLock);
  *p = m_rtDuration;
  return S_OK;
}
STDMETHODIMP CSourceSeeking::GetStopPosition(LONGLONG* p) {
  if (!p) return E_POINTER;
  CAutoLock l(m_pLock);
  *p = m_rtStop;
  return S_OK;
}
STDMETHODIMP CSourceSeeking::GetCurrentPosition(LONGLONG*) { return E_NOTIMPL; }
STDMETHODIMP CSourceSeeking::GetCapabilities(DWORD* p) {
  if (!p) return E_POINTER;
  *p = m_dwSeekingCaps;
  return S_OK;
}
// Reduces the caller's bits to the supported ones. Asking for AM_SEEKING_CanSeekForwards together
// with AM_SEEKING_CanGetCurrentPos leaves only the first and, with the capabilities set in the
// constructor, returns S_FALSE. No match at all gives E_FAIL, while asking for 0 gives S_OK.
STDMETHODIMP CSourceSeeking::CheckCapabilities(DWORD* p) {
  if (!p) return E_POINTER;
  DWORD want = *p;
  *p &= m_dwSeekingCaps;
  if (*p == want) return S_OK;
  return *p ? S_FALSE : E_FAIL;
}
STDMETHODIMP CSourceSeeking::ConvertTimeFormat(LONGLONG* pTarget, const GUID* pTargetFormat, LONGLONG Source,
                                               const GUID* pSourceFormat) {
  if (!pTarget) return E_POINTER;
  // A null format stands for the current one, which is media time here, so the only conversion
  // accepted is a plain copy.
  bool tgt = !pTargetFormat || *pTargetFormat == TIME_FORMAT_MEDIA_TIME;
  bool src = !pSourceFormat || *pSourceFormat == TIME_FORMAT_MEDIA_TIME;
  if (tgt && src) {
    *pTarget = Source;
    return S_OK;
  }
  return E_INVALIDARG;
}
STDMETHODIMP CSourceSeeking::SetPositions(LONGLONG* pCurrent, DWORD CurrentFlags, LONGLONG* pStop,
                                          DWORD StopFlags) {
  // The flags also carry modifier bits; the mask keeps just the part that says how to position.
  DWORD cur_bits = CurrentFlags & AM_SEEKING_PositioningBitsMask;
  DWORD stop_bits = StopFlags & AM_SEEKING_PositioningBitsMask;
  // Checked before anything is stored, so a refused call changes neither position.
  if ((cur_bits && !pCurrent) || (stop_bits && !pStop)) return E_INVALIDARG;
  {
    CAutoLock l(m_pLock);
    if (cur_bits == AM_SEEKING_AbsolutePositioning)
      m_rtStart = *pCurrent;
    else if (cur_bits == AM_SEEKING_RelativePositioning)
      m_rtStart += *pCurrent;
    // The start is updated first because an incremental stop counts from the new start. With a
    // start of 50 and an old stop of 100, an incremental 20 gives 70, while a relative 20 gives
    // 120.
    if (stop_bits == AM_SEEKING_AbsolutePositioning)
      m_rtStop = *pStop;
    else if (stop_bits == AM_SEEKING_IncrementalPositioning)
      m_rtStop = m_rtStart + *pStop;
    else if (stop_bits == AM_SEEKING_RelativePositioning)
      m_rtStop += *pStop;
  }
  HRESULT hr = S_OK;
  if (cur_bits) {
    // Runs after the inner scope has released the lock. If it fails, ChangeStop is skipped, but
    // both new positions remain stored.
    hr = ChangeStart();
    if (FAILED(hr)) return hr;
  }
  if (stop_bits) hr = ChangeStop();
  return hr;
}
STDMETHODIMP CSourceSeeking::GetPositions(LONGLONG* pCurrent, LONGLONG* pStop) {
  CAutoLock l(m_pLock);
  // Either pointer may be null. The value is the start position last set, not how far streaming
  // has come.
  if (pCurrent) *pCurrent = m_rtStart;
  if (pStop) *pStop = m_rtStop;
  return S_OK;
}
// The whole range from 0 to the duration is reported as available.
STDMETHODIMP CSourceSeeking::GetAvailable(LONGLONG* pEarliest, LONGLONG* pLatest) {
  CAutoLock l(m_pLock);
  if (pEarliest) *pEarliest = 0;
  if (pLatest) *pLatest = m_rtDuration;
  return S_OK;
}
STDMETHODIMP CSourceSeeking::SetRate(double dRate) {
  // A rate of zero is refused before it is stored, so neither m_dRateSeeking nor ChangeRate is
  // touched by it.
  if (dRate == 0.0) return E_INVALIDARG;
  {
    CAutoLock l(m_pLock);
    m_dRateSeeking = dRate;
  }
  return ChangeRate();
}
STDMETHODIMP CSourceSeeking::GetRate(double* pdRate) {
  if (!pdRate) return E_POINTER;
  CAutoLock l(m_pLock);
  *pdRate = m_dRateSeeking;
  return S_OK;
}
STDMETHODIMP CSourceSeeking::GetPreroll(LONGLONG* pPreroll) {
  if (!pPreroll) return E_POINTER;
  *pPreroll = 0;
  return S_OK;
}
