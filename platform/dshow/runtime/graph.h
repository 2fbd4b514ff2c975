// The filter graph manager: membership, connection (direct and intelligent), state, events, seeking
// through the renderers, clock, and dynamic reconnection.
#pragma once

#include <dshow/comptr.h>
#include <dshow/streams.h>

#include "videowindow.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

class CFilterGraph : public CUnknown,
                     public IFilterGraph2,
                     public IMediaControl,
                     public IMediaEventEx,
                     public IMediaEventSink,
                     public IMediaSeeking,
                     public IMediaPosition,
                     public IMediaFilter,
                     public IGraphConfig,
                     public IGraphErrorText {
 public:
  CFilterGraph(LPUNKNOWN pUnk, HRESULT* phr);
  ~CFilterGraph() override;
  static CUnknown* CreateInstance(LPUNKNOWN pUnk, HRESULT* phr);

  DECLARE_IUNKNOWN
  STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void** ppv) override;

  // IFilterGraph
  STDMETHODIMP AddFilter(IBaseFilter* pFilter, LPCWSTR pName) override;
  STDMETHODIMP RemoveFilter(IBaseFilter* pFilter) override;
  STDMETHODIMP EnumFilters(IEnumFilters** ppEnum) override;
  STDMETHODIMP FindFilterByName(LPCWSTR pName, IBaseFilter** ppFilter) override;
  STDMETHODIMP ConnectDirect(IPin* ppinOut, IPin* ppinIn, const AM_MEDIA_TYPE* pmt) override;
  STDMETHODIMP Reconnect(IPin* ppin) override;
  STDMETHODIMP Disconnect(IPin* ppin) override;
  STDMETHODIMP SetDefaultSyncSource() override;
  // IGraphBuilder
  STDMETHODIMP Connect(IPin* ppinOut, IPin* ppinIn) override;
  STDMETHODIMP Render(IPin* ppinOut) override;
  STDMETHODIMP RenderFile(LPCWSTR lpcwstrFile, LPCWSTR lpcwstrPlayList) override;
  STDMETHODIMP AddSourceFilter(LPCWSTR lpcwstrFileName, LPCWSTR lpcwstrFilterName,
                               IBaseFilter** ppFilter) override;
  // No build log is written: only "no log" is accepted.
  STDMETHODIMP SetLogFile(DWORD_PTR hFile) override { return hFile ? E_NOTIMPL : S_OK; }
  // Asks the building operation in progress (Connect, Render, RenderFile; from another thread or a
  // filter it calls) to stop before its next candidate filter; it then returns E_ABORT, with the
  // candidates of the unfinished step removed again.
  STDMETHODIMP Abort() override {
    abort_ = true;
    return S_OK;
  }
  STDMETHODIMP ShouldOperationContinue() override { return abort_ ? S_FALSE : S_OK; }
  // IFilterGraph2
  STDMETHODIMP AddSourceFilterForMoniker(IUnknown*, IUnknown*, LPCWSTR, IBaseFilter**) override {
    return E_NOTIMPL;
  }
  STDMETHODIMP ReconnectEx(IPin* ppin, const AM_MEDIA_TYPE* pmt) override;
  STDMETHODIMP RenderEx(IPin* pPinOut, DWORD dwFlags, DWORD* pvContext) override;

  // IMediaControl
  STDMETHODIMP Run() override;
  STDMETHODIMP Pause() override;
  STDMETHODIMP Stop() override;
  STDMETHODIMP GetState(LONG msTimeout, OAFilterState* pfs) override;
  STDMETHODIMP RenderFile(BSTR strFilename) override;
  STDMETHODIMP StopWhenReady() override;

  // IMediaEvent(Ex)
  STDMETHODIMP GetEventHandle(OAEVENT* hEvent) override;
  STDMETHODIMP GetEvent(LONG* lEventCode, LONG_PTR* lParam1, LONG_PTR* lParam2, LONG msTimeout) override;
  STDMETHODIMP WaitForCompletion(LONG msTimeout, LONG* pEvCode) override;
  STDMETHODIMP CancelDefaultHandling(LONG lEvCode) override;
  STDMETHODIMP RestoreDefaultHandling(LONG lEvCode) override;
  STDMETHODIMP FreeEventParams(LONG, LONG_PTR, LONG_PTR) override { return S_OK; }
  // There are no windows to post events to; the event handle is the way to wait. Clearing the
  // window is accepted.
  STDMETHODIMP SetNotifyWindow(OAHWND hwnd, LONG, LONG_PTR) override { return hwnd ? E_NOTIMPL : S_OK; }
  STDMETHODIMP SetNotifyFlags(LONG f) override {
    notify_flags_ = f;
    return S_OK;
  }
  STDMETHODIMP GetNotifyFlags(LONG* f) override {
    if (!f) return E_POINTER;
    *f = notify_flags_;
    return S_OK;
  }
  // IMediaEventSink
  STDMETHODIMP Notify(LONG EventCode, LONG_PTR EventParam1, LONG_PTR EventParam2) override;

  // IMediaSeeking (through the renderers)
  STDMETHODIMP GetCapabilities(DWORD* pCapabilities) override;
  STDMETHODIMP CheckCapabilities(DWORD* pCapabilities) override;
  STDMETHODIMP IsFormatSupported(const GUID* pFormat) override;
  STDMETHODIMP QueryPreferredFormat(GUID* pFormat) override;
  STDMETHODIMP GetTimeFormat(GUID* pFormat) override;
  STDMETHODIMP IsUsingTimeFormat(const GUID* pFormat) override;
  STDMETHODIMP SetTimeFormat(const GUID* pFormat) override;
  STDMETHODIMP GetDuration(LONGLONG* pDuration) override;
  STDMETHODIMP GetStopPosition(LONGLONG* pStop) override;
  STDMETHODIMP GetCurrentPosition(LONGLONG* pCurrent) override;
  STDMETHODIMP ConvertTimeFormat(LONGLONG* pTarget, const GUID* pTargetFormat, LONGLONG Source,
                                 const GUID* pSourceFormat) override;
  STDMETHODIMP SetPositions(LONGLONG* pCurrent, DWORD dwCurrentFlags, LONGLONG* pStop,
                            DWORD dwStopFlags) override;
  STDMETHODIMP GetPositions(LONGLONG* pCurrent, LONGLONG* pStop) override;
  STDMETHODIMP GetAvailable(LONGLONG* pEarliest, LONGLONG* pLatest) override;
  STDMETHODIMP SetRate(double dRate) override;
  STDMETHODIMP GetRate(double* pdRate) override;
  STDMETHODIMP GetPreroll(LONGLONG* pllPreroll) override;

  // IMediaPosition
  STDMETHODIMP get_Duration(REFTIME* plength) override;
  STDMETHODIMP put_CurrentPosition(REFTIME llTime) override;
  STDMETHODIMP get_CurrentPosition(REFTIME* pllTime) override;
  STDMETHODIMP get_StopTime(REFTIME* pllTime) override;
  STDMETHODIMP put_StopTime(REFTIME llTime) override;
  STDMETHODIMP get_PrerollTime(REFTIME* pllTime) override;
  STDMETHODIMP put_PrerollTime(REFTIME) override { return E_NOTIMPL; }
  STDMETHODIMP put_Rate(double dRate) override { return SetRate(dRate); }
  STDMETHODIMP get_Rate(double* pdRate) override { return GetRate(pdRate); }
  STDMETHODIMP CanSeekForward(LONG* p) override;
  STDMETHODIMP CanSeekBackward(LONG* p) override;

  // IMediaFilter (IPersist)
  STDMETHODIMP GetClassID(CLSID* pClsID) override;
  STDMETHODIMP Run(REFERENCE_TIME tStart) override;
  STDMETHODIMP GetState(DWORD dwMilliSecsTimeout, FILTER_STATE* State) override;
  STDMETHODIMP SetSyncSource(IReferenceClock* pClock) override;
  STDMETHODIMP GetSyncSource(IReferenceClock** pClock) override;

  // IGraphConfig
  STDMETHODIMP Reconnect(IPin* pOutputPin, IPin* pInputPin, const AM_MEDIA_TYPE* pmtFirstConnection,
                         IBaseFilter* pUsingFilter, HANDLE hAbortEvent, DWORD dwFlags) override;
  STDMETHODIMP Reconfigure(IGraphConfigCallback* pCallback, PVOID pvContext, DWORD dwFlags,
                           HANDLE hAbortEvent) override;
  STDMETHODIMP AddFilterToCache(IBaseFilter*) override { return E_NOTIMPL; }
  STDMETHODIMP EnumCacheFilter(IEnumFilters**) override { return E_NOTIMPL; }
  STDMETHODIMP RemoveFilterFromCache(IBaseFilter*) override { return E_NOTIMPL; }
  STDMETHODIMP GetStartTime(REFERENCE_TIME* prtStart) override;
  STDMETHODIMP PushThroughData(IPin*, IPinConnection*, HANDLE) override { return E_NOTIMPL; }
  STDMETHODIMP SetFilterFlags(IBaseFilter*, DWORD) override { return E_NOTIMPL; }
  STDMETHODIMP GetFilterFlags(IBaseFilter*, DWORD*) override { return E_NOTIMPL; }
  STDMETHODIMP RemoveFilterEx(IBaseFilter* pFilter, DWORD) override { return RemoveFilter(pFilter); }

  // IGraphErrorText
  STDMETHODIMP GetLastErrorText(LPWSTR* ppText) override;

 private:
  struct Entry {
    ComPtr<IBaseFilter> filter;
    std::u16string name;
  };
  struct Event {
    LONG code;
    LONG_PTR p1, p2;
  };

  HRESULT ChangeState(FILTER_STATE target, REFERENCE_TIME tStart);
  std::vector<ComPtr<IBaseFilter>> FiltersDownstreamFirst();
  std::vector<ComPtr<IBaseFilter>> Renderers();
  std::vector<ComPtr<IMediaSeeking>> Seekers();
  bool InGraph(IBaseFilter* f);
  HRESULT ConnectDirectLocked(IPin* out, IPin* in, const AM_MEDIA_TYPE* pmt);
  // Intelligent connection of `out` to `in`, or to any renderer when `in` is null.
  HRESULT ConnectThrough(IPin* out, IPin* in, int depth, std::vector<CLSID>& tried);
  HRESULT TryCandidate(IBaseFilter* candidate, IPin* out, IPin* in, int depth, std::vector<CLSID>& tried);
  HRESULT RenderLocked(IPin* out, int depth);
  void PostEvent(LONG code, LONG_PTR p1, LONG_PTR p2);
  void SetErrorText(const std::u16string& text);
  LONGLONG StreamPositionLocked();

  // The connection type of the first video renderer's input (false without one).
  bool VideoRendererType(CMediaType* mt);
  // The first renderer with a video input (none without one).
  ComPtr<IBaseFilter> VideoRenderer();
  CVideoWindowState video_window_;

  CCritSec lock_;  // membership, connections and state changes
  std::vector<Entry> filters_;
  // Written under lock_; read also by renderers' EC_COMPLETE notifications from their threads.
  std::atomic<FILTER_STATE> state_{State_Stopped};
  ComPtr<IReferenceClock> clock_;
  bool clock_chosen_ = false;        // SetSyncSource was called (null included)
  REFERENCE_TIME run_start_ = 0;     // clock time of stream time 0
  REFERENCE_TIME pause_stream_ = 0;  // stream time when paused
  LONGLONG position_start_ = 0;      // media position of stream time 0
  int fallback_name_ = 0;

  // Events (own lock: filters post them from streaming threads during state changes).
  std::mutex events_mu_;
  std::condition_variable events_cv_;
  std::deque<Event> events_;
  HANDLE event_handle_ = nullptr;  // manual reset, set while events wait
  bool default_complete_ = true;
  int renderers_expected_ = 0;
  std::vector<IBaseFilter*> renderers_completed_;
  bool complete_posted_ = false;
  LONG completion_code_ = 0;  // EC_COMPLETE, EC_ERRORABORT or EC_USERABORT once seen since run
  LONG notify_flags_ = 0;
  std::atomic<bool> abort_{false};  // set by Abort, cleared when a building operation starts

  std::mutex error_mu_;
  std::u16string error_text_;
};
