// Seeking through IMediaSeeking and IMediaPosition, shared by every output pin, in media time or in
// frames: the streams find their key frames, the reader moves to the earliest and the engine follows.
#include <new>

#include "mxf_splitter.h"

namespace veltrane {
namespace mxfsplitter {

namespace {
// Answers seek requests from the output pins through one CSeekImpl, owned by CSeekManager.
// CSeekImpl keeps start, stop and duration in the caller's current time format, checks them, and
// passes a new start to CSeekManager::Seek. That converts to media time and has the input pin
// reposition the reader while the streams choose where reading resumes. A new stop alone is only
// stored and travels with the next start. Ready supplies the durations, and until it has run most
// position queries answer S_FALSE.
constexpr DWORD kCapabilities = AM_SEEKING_CanSeekAbsolute | AM_SEEKING_CanSeekForwards |
                                AM_SEEKING_CanSeekBackwards | AM_SEEKING_CanGetCurrentPos |
                                AM_SEEKING_CanGetStopPos | AM_SEEKING_CanGetDuration;
bool Supported(const GUID& f) { return f == TIME_FORMAT_MEDIA_TIME || f == TIME_FORMAT_FRAME; }
}  // namespace

// ---------------------------------------------------------------------------------------------
// CFormatHelper

HRESULT CFormatHelper::Convert(LONGLONG value, const GUID* from, const GUID* to, LONGLONG* out) const {
  // A null format stands for the current one, so the result depends on when format is changed.
  const GUID& f = from ? *from : format;
  const GUID& t = to ? *to : format;
  if (f == t) {
    *out = value;
    return S_OK;
  }
  // With a frame_duration of 400000, frame 50 becomes 20000000, which is two seconds in 100 ns
  // units.
  if (f == TIME_FORMAT_FRAME && t == TIME_FORMAT_MEDIA_TIME) {
    *out = static_cast<LONGLONG>(static_cast<double>(value) * frame_duration);
    return S_OK;
  }
  if (f == TIME_FORMAT_MEDIA_TIME && t == TIME_FORMAT_FRAME) {
    // Guards the division. The result is cut to a whole frame: 1000000 / 400000 gives frame 2, not
    // 2.5.
    if (frame_duration == 0) return E_INVALIDARG;
    *out = static_cast<LONGLONG>(static_cast<double>(value) / frame_duration);
    return S_OK;
  }
  return E_INVALIDARG;
}

// A failed conversion yields 0, which callers can't tell from a real position at the beginning.
LONGLONG CFormatHelper::ToMediaTime(LONGLONG value) const {
  LONGLONG out = 0;
  return SUCCEEDED(Convert(value, nullptr, &TIME_FORMAT_MEDIA_TIME, &out)) ? out : 0;
}

// ---------------------------------------------------------------------------------------------
// CSeekImpl

CSeekImpl::CSeekImpl(CSeekManager* manager, LPUNKNOWN outer, CCritSec* lock, HRESULT* phr)
    : CSourceSeeking("CSeekImpl Default", outer, phr, lock), manager_(manager) {
  // Stop and duration start out equal, which lets RefreshDuration carry the stop to the end once
  // the duration is known.
  m_rtStart = m_rtStop = m_rtDuration = 0;
  m_dwSeekingCaps = kCapabilities;
}

STDMETHODIMP CSeekImpl::NonDelegatingQueryInterface(REFIID riid, void** ppv) {
  if (!ppv) return E_POINTER;
  if (riid == IID_IMediaPosition) return GetInterface(static_cast<IMediaPosition*>(this), ppv);
  return CSourceSeeking::NonDelegatingQueryInterface(riid, ppv);
}

STDMETHODIMP CSeekImpl::GetCapabilities(DWORD* p) {
  if (!p) return E_POINTER;
  *p = kCapabilities;
  return S_OK;
}

STDMETHODIMP CSeekImpl::CheckCapabilities(DWORD* p) {
  if (!p) return E_POINTER;
  // S_OK needs every requested bit to be supported; a single other bit gives S_FALSE.
  return (*p & ~kCapabilities) == 0 ? S_OK : S_FALSE;
}

STDMETHODIMP CSeekImpl::IsFormatSupported(const GUID* pFormat) {
  if (!pFormat) return E_POINTER;
  return Supported(*pFormat) ? S_OK : S_FALSE;
}

STDMETHODIMP CSeekImpl::QueryPreferredFormat(GUID* pFormat) {
  if (!pFormat) return E_POINTER;
  *pFormat = TIME_FORMAT_MEDIA_TIME;
  return S_OK;
}

STDMETHODIMP CSeekImpl::GetTimeFormat(GUID* pFormat) {
  if (!pFormat) return E_POINTER;
  CAutoLock l(m_pLock);
  *pFormat = format;
  return S_OK;
}

STDMETHODIMP CSeekImpl::IsUsingTimeFormat(const GUID* pFormat) {
  if (!pFormat) return E_POINTER;
  CAutoLock l(m_pLock);
  return *pFormat == format ? S_OK : S_FALSE;
}

STDMETHODIMP CSeekImpl::SetTimeFormat(const GUID* pFormat) {
  if (!pFormat) return E_POINTER;
  CAutoLock l(m_pLock);
  if (!Supported(*pFormat)) return E_INVALIDARG;
  // All three values go to media time before format changes, because the null source format in
  // these calls means the old one. Afterwards the same null, now as target, means the new one.
  // What can't be converted becomes 0.
  LONGLONG start = 0, stop = 0, duration = 0;
  if (FAILED(Convert(m_rtStart, nullptr, &TIME_FORMAT_MEDIA_TIME, &start))) start = 0;
  if (FAILED(Convert(m_rtStop, nullptr, &TIME_FORMAT_MEDIA_TIME, &stop))) stop = 0;
  if (FAILED(Convert(m_rtDuration, nullptr, &TIME_FORMAT_MEDIA_TIME, &duration))) duration = 0;
  format = *pFormat;
  if (FAILED(Convert(start, &TIME_FORMAT_MEDIA_TIME, nullptr, &m_rtStart))) m_rtStart = 0;
  if (FAILED(Convert(stop, &TIME_FORMAT_MEDIA_TIME, nullptr, &m_rtStop))) m_rtStop = 0;
  if (FAILED(Convert(duration, &TIME_FORMAT_MEDIA_TIME, nullptr, &m_rtDuration))) m_rtDuration = 0;
  return S_OK;
}

void CSeekImpl::RefreshDuration() {
  CAutoLock l(m_pLock);
  if (!manager_->ready) return;
  LONGLONG d = 0;
  if (FAILED(Convert(manager_->duration, &TIME_FORMAT_MEDIA_TIME, nullptr, &d))) d = 0;
  if (d != m_rtDuration) {
    // A stop lying exactly at the old end means "play to the end" and moves along with it; a stop
    // set elsewhere stays.
    if (m_rtStop == m_rtDuration) m_rtStop = d;
    m_rtDuration = d;
  }
}

// Before Ready the output is left unwritten and S_FALSE returned, so callers must check for S_OK,
// not just for success.
STDMETHODIMP CSeekImpl::GetDuration(LONGLONG* p) {
  if (!p) return E_POINTER;
  if (!manager_->ready) return S_FALSE;
  RefreshDuration();
  CAutoLock l(m_pLock);
  *p = m_rtDuration;
  return S_OK;
}

STDMETHODIMP CSeekImpl::GetStopPosition(LONGLONG* p) {
  if (!p) return E_POINTER;
  if (!manager_->ready) return S_FALSE;
  CAutoLock l(m_pLock);
  *p = m_rtStop;
  return S_OK;
}

STDMETHODIMP CSeekImpl::GetCurrentPosition(LONGLONG* p) {
  if (!p) return E_POINTER;
  if (!manager_->ready) return S_FALSE;
  LONGLONG v = 0;
  // Even zero fails to convert to frames while frame_duration is 0, hence the fallback.
  if (FAILED(Convert(0, &TIME_FORMAT_MEDIA_TIME, nullptr, &v))) v = 0;
  *p = v;
  return S_OK;
}

STDMETHODIMP CSeekImpl::ConvertTimeFormat(LONGLONG* pTarget, const GUID* pTargetFormat, LONGLONG Source,
                                          const GUID* pSourceFormat) {
  if (!pTarget) return E_POINTER;
  CAutoLock l(m_pLock);
  return Convert(Source, pSourceFormat, pTargetFormat, pTarget);
}

// Flags and pointers are checked before anything is stored, so a malformed request leaves the
// positions untouched. Zero flags leave the matching position as it is.
HRESULT CSeekImpl::UpdatePositions(LONGLONG* pCurrent, DWORD cur, LONGLONG* pStop, DWORD stop) {
  const DWORD stop_bits = stop & AM_SEEKING_PositioningBitsMask;
  const DWORD cur_bits = cur & AM_SEEKING_PositioningBitsMask;
  if (stop & ~AM_SEEKING_PositioningBitsMask) return E_INVALIDARG;
  if (stop_bits && !pStop) return E_POINTER;
  // The start may be absolute or relative; incremental positioning has a meaning for the stop
  // alone.
  if (cur && cur_bits != AM_SEEKING_AbsolutePositioning && cur_bits != AM_SEEKING_RelativePositioning)
    return E_INVALIDARG;
  if (cur && !pCurrent) return E_POINTER;
  LONGLONG old_start = 0;
  {
    CAutoLock l(m_pLock);
    old_start = m_rtStart;
    if (cur_bits == AM_SEEKING_AbsolutePositioning) m_rtStart = *pCurrent;
    if (cur_bits == AM_SEEKING_RelativePositioning) m_rtStart += *pCurrent;
    if (stop_bits == AM_SEEKING_AbsolutePositioning) m_rtStop = *pStop;
    // Counts from the start just stored above, so the start must be updated first: start 100 with
    // an increment of 50 stops at 150. A relative stop instead adds to the previous stop.
    if (stop_bits == AM_SEEKING_IncrementalPositioning) m_rtStop = m_rtStart + *pStop;
    if (stop_bits == AM_SEEKING_RelativePositioning) m_rtStop += *pStop;
  }
  HRESULT hr = S_OK;
  // The stop is corrected before the start is changed, since ChangeStart hands the stored stop to
  // the seek. With a duration of 1000, a requested stop of 1500 reaches the seek as 1000.
  if (stop_bits) hr = ChangeStop();
  if (cur_bits) {
    hr = ChangeStart();
    CAutoLock l(m_pLock);
    // A refused start moves nothing, not even the stored position.
    if (hr == E_INVALIDARG && m_rtStart > m_rtDuration) m_rtStart = old_start;
  }
  return hr;
}

STDMETHODIMP CSeekImpl::SetPositions(LONGLONG* pCurrent, DWORD dwCurrentFlags, LONGLONG* pStop,
                                     DWORD dwStopFlags) {
  // Brings the duration up to date first, as both positions are checked against it.
  RefreshDuration();
  if (!pCurrent) return E_INVALIDARG;
  try {
    // These two flags are removed because UpdatePositions refuses any stop flag outside the
    // positioning bits. They are read again from the original arguments below.
    const DWORD cur = dwCurrentFlags & ~static_cast<DWORD>(AM_SEEKING_SeekToKeyFrame | AM_SEEKING_ReturnTime);
    const DWORD stop = dwStopFlags & ~static_cast<DWORD>(AM_SEEKING_SeekToKeyFrame | AM_SEEKING_ReturnTime);
    HRESULT hr = UpdatePositions(pCurrent, cur, pStop, stop);
    if (FAILED(hr)) hr = UpdatePositions(pCurrent, cur, pStop, stop);
    CAutoLock l(m_pLock);
    // The returned time is media time even when the caller works in frames: frame 50 at 400000 per
    // frame comes back as 20000000.
    if (dwCurrentFlags & AM_SEEKING_ReturnTime) *pCurrent = ToMediaTime(m_rtStart);
    if ((dwStopFlags & AM_SEEKING_ReturnTime) && pStop) *pStop = ToMediaTime(m_rtStop);
    return hr;
  } catch (...) {
    return S_FALSE;
  }
}

STDMETHODIMP CSeekImpl::GetAvailable(LONGLONG*, LONGLONG*) { return E_NOTIMPL; }

STDMETHODIMP CSeekImpl::SetRate(double dRate) {
  // A rate of zero is taken as normal speed. The manager's copy is the one GetRate reports.
  if (dRate == 0) dRate = 1.0;
  manager_->rate = dRate;
  {
    CAutoLock l(m_pLock);
    m_dRateSeeking = dRate;
  }
  return ChangeRate();
}

STDMETHODIMP CSeekImpl::GetRate(double* pdRate) {
  if (!pdRate) return E_POINTER;
  *pdRate = manager_->rate;
  return S_OK;
}

HRESULT CSeekImpl::ChangeStart() {
  LONGLONG start = 0, stop = 0, duration = 0;
  {
    CAutoLock l(m_pLock);
    start = m_rtStart;
    stop = m_rtStop;
    duration = m_rtDuration;
  }
  // A start exactly at the end is allowed. UpdatePositions relies on E_INVALIDARG here to restore
  // the previous start.
  if (start > duration) return E_INVALIDARG;
  return manager_->Seek(start, stop);
}

// Corrects a bad stop and still reports it with E_INVALIDARG. With duration 1000 and start 400, a
// stop of 1200 becomes 1000 and a stop of 300 becomes 400. A start beyond the end is not used as a
// lower bound.
HRESULT CSeekImpl::ChangeStop() {
  CAutoLock l(m_pLock);
  if (m_rtStop > m_rtDuration) {
    m_rtStop = m_rtDuration;
    return E_INVALIDARG;
  }
  if (m_rtStop < m_rtStart && m_rtStart <= m_rtDuration) {
    m_rtStop = m_rtStart;
    return E_INVALIDARG;
  }
  return S_OK;
}

// Seconds, whatever the current format: a duration of 25000000 gives 2.5.
STDMETHODIMP CSeekImpl::get_Duration(REFTIME* p) {
  if (!p) return E_POINTER;
  if (!manager_->ready) return S_FALSE;
  *p = static_cast<double>(manager_->duration) / UNITS;
  return S_OK;
}

STDMETHODIMP CSeekImpl::get_CurrentPosition(REFTIME* p) {
  if (!p) return E_POINTER;
  *p = 0.0;
  return manager_->ready ? S_OK : S_FALSE;
}

STDMETHODIMP CSeekImpl::get_StopTime(REFTIME* p) {
  if (!p) return E_POINTER;
  *p = static_cast<double>(manager_->duration) / UNITS;
  return S_OK;
}

STDMETHODIMP CSeekImpl::put_CurrentPosition(REFTIME t) {
  {
    CAutoLock l(m_pLock);
    LONGLONG v = 0;
    // Seconds become 100 ns units and then the current format: 2.0 gives 20000000, or frame 50 at
    // 400000 per frame. If that fails, the stored start is kept.
    if (FAILED(Convert(static_cast<LONGLONG>(t * UNITS), &TIME_FORMAT_MEDIA_TIME, nullptr, &v)))
      return E_INVALIDARG;
    m_rtStart = v;
  }
  return ChangeStart();
}

STDMETHODIMP CSeekImpl::put_StopTime(REFTIME t) {
  {
    CAutoLock l(m_pLock);
    LONGLONG v = 0;
    if (FAILED(Convert(static_cast<LONGLONG>(t * UNITS), &TIME_FORMAT_MEDIA_TIME, nullptr, &v)))
      return E_INVALIDARG;
    m_rtStop = v;
  }
  return ChangeStop();
}

STDMETHODIMP CSeekImpl::get_PrerollTime(REFTIME*) { return E_NOTIMPL; }
STDMETHODIMP CSeekImpl::put_PrerollTime(REFTIME) { return E_NOTIMPL; }
STDMETHODIMP CSeekImpl::put_Rate(double dRate) { return SetRate(dRate); }
STDMETHODIMP CSeekImpl::get_Rate(double* pdRate) { return GetRate(pdRate); }
STDMETHODIMP CSeekImpl::CanSeekForward(LONG* p) {
  if (!p) return E_POINTER;
  *p = OATRUE;
  return S_OK;
}
STDMETHODIMP CSeekImpl::CanSeekBackward(LONG* p) {
  if (!p) return E_POINTER;
  *p = OATRUE;
  return S_OK;
}

// ---------------------------------------------------------------------------------------------
// CSeekManager

CSeekManager::CSeekManager(CMXFSplitterFilter* filter, CCritSec* lock, HRESULT* phr) : filter_(filter) {
  // Aggregated by the filter: references to the seeking interfaces keep the filter alive.
  impl_ = new (std::nothrow) CSeekImpl(this, static_cast<IBaseFilter*>(filter), lock, phr);
  if (!impl_ && phr) *phr = E_OUTOFMEMORY;
}

// Deleted outright: references to its interfaces are counted by the filter, so they don't govern
// its lifetime.
CSeekManager::~CSeekManager() { delete impl_; }

// Sets ready last, because the queries test it before using the durations. CSeekImpl picks up the
// new duration at its next RefreshDuration.
void CSeekManager::Ready() {
  duration = filter_->Streams().duration;
  if (impl_) {
    CAutoLock l(filter_->FilterLock());
    impl_->frame_duration = static_cast<double>(filter_->Streams().unit_duration);
  }
  ready = true;
}

HRESULT CSeekManager::Seek(LONGLONG start, LONGLONG stop) {
  // Exceptions end here as E_FAIL; put_CurrentPosition reaches this point with no handler of its
  // own.
  try {
    CAutoLock l(filter_->FilterLock());
    // Both arguments come in the current format, while the manager's duration is media time, so
    // they are converted before comparing.
    const LONGLONG ms = impl_->ToMediaTime(start), me = impl_->ToMediaTime(stop);
    if (ms > duration) return E_INVALIDARG;
    CSeekPosition pos;
    if (impl_->format == TIME_FORMAT_MEDIA_TIME) {
      pos.format = 0;
      pos.start = ms;
      pos.stop = me;
    } else {
      // Format 1 marks a request made in frames, though the positions are already multiplied out
      // to media time.
      pos.format = 1;
      pos.start = static_cast<REFERENCE_TIME>(start * impl_->frame_duration);
      pos.stop = static_cast<REFERENCE_TIME>(stop * impl_->frame_duration);
    }
    CStreamInfoCollector& streams = filter_->Streams();
    CSplitterInputPin* input = filter_->Input();
    // With nothing to move the seek succeeds, and the positions stay stored in CSeekImpl.
    if (!input || !streams.AnyTakesPart()) return S_OK;
    // The streams move only once the reader has stopped using them, never under its feet.
    const HRESULT hr = input->Reposition([&](int64_t* read_from) {
      // The streams must accept the position before a read offset is chosen from them. The
      // callback uses locals by reference, so it must not be kept beyond the Reposition call.
      HRESULT placed = streams.SetPositions(pos);
      if (FAILED(placed)) return placed;
      return streams.ChooseAndApply(read_from) ? S_OK : S_FALSE;
    });
    // S_FALSE, as when ChooseAndApply returns false, counts as success for the caller.
    return FAILED(hr) ? hr : S_OK;
  } catch (...) {
    return E_FAIL;
  }
}

}  // namespace mxfsplitter
}  // namespace veltrane
