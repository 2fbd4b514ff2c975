// Interfaces of the media framework: pins, filters, samples, allocators, graph, clock, seeking,
// readers and writers, quality control, property pages, plug-in control.
#pragma once

#include <dshow/com_base.h>
#include <dshow/errors.h>
#include <dshow/records.h>
#include <dshow/uuids.h>

struct IPin;
struct IBaseFilter;
struct IFilterGraph;
struct IMediaSample;
struct IMemAllocator;
struct IReferenceClock;
struct IEnumPins;
struct IEnumMediaTypes;
struct IEnumFilters;
struct IGraphConfigCallback;
struct IPinConnection;

// Record with pointers: field order of the platform, pointers widened.
struct AM_MEDIA_TYPE {
  GUID majortype;
  GUID subtype;
  BOOL bFixedSizeSamples;
  BOOL bTemporalCompression;
  ULONG lSampleSize;
  GUID formattype;
  IUnknown* pUnk;
  ULONG cbFormat;
  BYTE* pbFormat;
};

enum PIN_DIRECTION { PINDIR_INPUT = 0, PINDIR_OUTPUT = 1 };
enum FILTER_STATE { State_Stopped = 0, State_Paused = 1, State_Running = 2 };

#define MAX_PIN_NAME 128
#define MAX_FILTER_NAME 128

struct PIN_INFO {
  IBaseFilter* pFilter;
  PIN_DIRECTION dir;
  WCHAR achName[MAX_PIN_NAME];
};
struct FILTER_INFO {
  WCHAR achName[MAX_FILTER_NAME];
  IFilterGraph* pGraph;
};

struct ALLOCATOR_PROPERTIES {
  LONG cBuffers;
  LONG cbBuffer;
  LONG cbAlign;
  LONG cbPrefix;
};
static_assert(sizeof(ALLOCATOR_PROPERTIES) == 16);

// Sample flags (AM_SAMPLE2_PROPERTIES::dwSampleFlags).
#define AM_SAMPLE_SPLICEPOINT 0x01u
#define AM_SAMPLE_PREROLL 0x02u
#define AM_SAMPLE_DATADISCONTINUITY 0x04u
#define AM_SAMPLE_TYPECHANGED 0x08u
#define AM_SAMPLE_TIMEVALID 0x10u
#define AM_SAMPLE_TIMEDISCONTINUITY 0x40u
#define AM_SAMPLE_FLUSH_ON_PAUSE 0x80u
#define AM_SAMPLE_STOPVALID 0x100u
#define AM_SAMPLE_ENDOFSTREAM 0x200u
#define AM_STREAM_MEDIA 0u
#define AM_STREAM_CONTROL 1u

// Type-specific flags of video samples.
#define AM_VIDEO_FLAG_FIELD_MASK 0x0003u
#define AM_VIDEO_FLAG_INTERLEAVED_FRAME 0x0000u
#define AM_VIDEO_FLAG_FIELD1 0x0001u
#define AM_VIDEO_FLAG_FIELD2 0x0002u
#define AM_VIDEO_FLAG_FIELD1FIRST 0x0004u
#define AM_VIDEO_FLAG_WEAVE 0x0008u
#define AM_VIDEO_FLAG_IPB_MASK 0x0030u
#define AM_VIDEO_FLAG_I_SAMPLE 0x0000u
#define AM_VIDEO_FLAG_P_SAMPLE 0x0010u
#define AM_VIDEO_FLAG_B_SAMPLE 0x0020u
#define AM_VIDEO_FLAG_REPEAT_FIELD 0x0040u

// Record with pointers (48 bytes on the 32-bit platform).
struct AM_SAMPLE2_PROPERTIES {
  DWORD cbData;
  DWORD dwTypeSpecificFlags;
  DWORD dwSampleFlags;
  LONG lActual;
  REFERENCE_TIME tStart;
  REFERENCE_TIME tStop;
  DWORD dwStreamId;
  AM_MEDIA_TYPE* pMediaType;
  BYTE* pbBuffer;
  LONG cbBuffer;
};

// GetBuffer flags.
#define AM_GBF_PREVFRAMESKIPPED 1u
#define AM_GBF_NOTASYNCPOINT 2u
#define AM_GBF_NOWAIT 4u
#define AM_GBF_NODDSURFACELOCK 8u

enum QualityMessageType { Famine = 0, Flood = 1 };
struct Quality {
  QualityMessageType Type;
  LONG Proportion;
  REFERENCE_TIME Late;
  REFERENCE_TIME TimeStamp;
};
static_assert(sizeof(Quality) == 24);

struct IEnumPins : public IUnknown {
  virtual HRESULT Next(ULONG cPins, IPin** ppPins, ULONG* pcFetched) = 0;
  virtual HRESULT Skip(ULONG cPins) = 0;
  virtual HRESULT Reset() = 0;
  virtual HRESULT Clone(IEnumPins** ppEnum) = 0;
};

struct IEnumMediaTypes : public IUnknown {
  virtual HRESULT Next(ULONG cMediaTypes, AM_MEDIA_TYPE** ppMediaTypes, ULONG* pcFetched) = 0;
  virtual HRESULT Skip(ULONG cMediaTypes) = 0;
  virtual HRESULT Reset() = 0;
  virtual HRESULT Clone(IEnumMediaTypes** ppEnum) = 0;
};

struct IPin : public IUnknown {
  virtual HRESULT Connect(IPin* pReceivePin, const AM_MEDIA_TYPE* pmt) = 0;
  virtual HRESULT ReceiveConnection(IPin* pConnector, const AM_MEDIA_TYPE* pmt) = 0;
  virtual HRESULT Disconnect() = 0;
  virtual HRESULT ConnectedTo(IPin** pPin) = 0;
  virtual HRESULT ConnectionMediaType(AM_MEDIA_TYPE* pmt) = 0;
  virtual HRESULT QueryPinInfo(PIN_INFO* pInfo) = 0;
  virtual HRESULT QueryDirection(PIN_DIRECTION* pPinDir) = 0;
  virtual HRESULT QueryId(LPWSTR* Id) = 0;
  virtual HRESULT QueryAccept(const AM_MEDIA_TYPE* pmt) = 0;
  virtual HRESULT EnumMediaTypes(IEnumMediaTypes** ppEnum) = 0;
  virtual HRESULT QueryInternalConnections(IPin** apPin, ULONG* nPin) = 0;
  virtual HRESULT EndOfStream() = 0;
  virtual HRESULT BeginFlush() = 0;
  virtual HRESULT EndFlush() = 0;
  virtual HRESULT NewSegment(REFERENCE_TIME tStart, REFERENCE_TIME tStop, double dRate) = 0;
};

struct IReferenceClock : public IUnknown {
  virtual HRESULT GetTime(REFERENCE_TIME* pTime) = 0;
  virtual HRESULT AdviseTime(REFERENCE_TIME baseTime, REFERENCE_TIME streamTime, HANDLE hEvent,
                             DWORD_PTR* pdwAdviseCookie) = 0;
  virtual HRESULT AdvisePeriodic(REFERENCE_TIME startTime, REFERENCE_TIME periodTime, HANDLE hSemaphore,
                                 DWORD_PTR* pdwAdviseCookie) = 0;
  virtual HRESULT Unadvise(DWORD_PTR dwAdviseCookie) = 0;
};

struct IMediaFilter : public IPersist {
  virtual HRESULT Stop() = 0;
  virtual HRESULT Pause() = 0;
  virtual HRESULT Run(REFERENCE_TIME tStart) = 0;
  virtual HRESULT GetState(DWORD dwMilliSecsTimeout, FILTER_STATE* State) = 0;
  virtual HRESULT SetSyncSource(IReferenceClock* pClock) = 0;
  virtual HRESULT GetSyncSource(IReferenceClock** pClock) = 0;
};

struct IBaseFilter : public IMediaFilter {
  virtual HRESULT EnumPins(IEnumPins** ppEnum) = 0;
  virtual HRESULT FindPin(LPCWSTR Id, IPin** ppPin) = 0;
  virtual HRESULT QueryFilterInfo(FILTER_INFO* pInfo) = 0;
  virtual HRESULT JoinFilterGraph(IFilterGraph* pGraph, LPCWSTR pName) = 0;
  virtual HRESULT QueryVendorInfo(LPWSTR* pVendorInfo) = 0;
};

struct IEnumFilters : public IUnknown {
  virtual HRESULT Next(ULONG cFilters, IBaseFilter** ppFilter, ULONG* pcFetched) = 0;
  virtual HRESULT Skip(ULONG cFilters) = 0;
  virtual HRESULT Reset() = 0;
  virtual HRESULT Clone(IEnumFilters** ppEnum) = 0;
};

struct IMediaSample : public IUnknown {
  [[nodiscard]] virtual HRESULT GetPointer(BYTE** ppBuffer) = 0;
  virtual LONG GetSize() = 0;
  virtual HRESULT GetTime(REFERENCE_TIME* pTimeStart, REFERENCE_TIME* pTimeEnd) = 0;
  [[nodiscard]] virtual HRESULT SetTime(REFERENCE_TIME* pTimeStart, REFERENCE_TIME* pTimeEnd) = 0;
  virtual HRESULT IsSyncPoint() = 0;
  [[nodiscard]] virtual HRESULT SetSyncPoint(BOOL bIsSyncPoint) = 0;
  virtual HRESULT IsPreroll() = 0;
  [[nodiscard]] virtual HRESULT SetPreroll(BOOL bIsPreroll) = 0;
  virtual LONG GetActualDataLength() = 0;
  [[nodiscard]] virtual HRESULT SetActualDataLength(LONG len) = 0;
  virtual HRESULT GetMediaType(AM_MEDIA_TYPE** ppMediaType) = 0;
  virtual HRESULT SetMediaType(AM_MEDIA_TYPE* pMediaType) = 0;
  virtual HRESULT IsDiscontinuity() = 0;
  [[nodiscard]] virtual HRESULT SetDiscontinuity(BOOL bDiscontinuity) = 0;
  virtual HRESULT GetMediaTime(LONGLONG* pTimeStart, LONGLONG* pTimeEnd) = 0;
  [[nodiscard]] virtual HRESULT SetMediaTime(LONGLONG* pTimeStart, LONGLONG* pTimeEnd) = 0;
};

struct IMediaSample2 : public IMediaSample {
  virtual HRESULT GetProperties(DWORD cbProperties, BYTE* pbProperties) = 0;
  virtual HRESULT SetProperties(DWORD cbProperties, const BYTE* pbProperties) = 0;
};

struct IMemAllocator : public IUnknown {
  virtual HRESULT SetProperties(ALLOCATOR_PROPERTIES* pRequest, ALLOCATOR_PROPERTIES* pActual) = 0;
  virtual HRESULT GetProperties(ALLOCATOR_PROPERTIES* pProps) = 0;
  virtual HRESULT Commit() = 0;
  virtual HRESULT Decommit() = 0;
  [[nodiscard]] virtual HRESULT GetBuffer(IMediaSample** ppBuffer, REFERENCE_TIME* pStartTime,
                                          REFERENCE_TIME* pEndTime, DWORD dwFlags) = 0;
  virtual HRESULT ReleaseBuffer(IMediaSample* pBuffer) = 0;
};

// Allocator extensions: a callback when a sample comes back, and the count of free samples.
struct IMemAllocatorNotifyCallbackTemp : public IUnknown {
  virtual HRESULT NotifyRelease() = 0;
};
struct IMemAllocatorCallbackTemp : public IMemAllocator {
  virtual HRESULT SetNotify(IMemAllocatorNotifyCallbackTemp* pNotify) = 0;
  virtual HRESULT GetFreeCount(LONG* plBuffersFree) = 0;
};

struct IMemInputPin : public IUnknown {
  virtual HRESULT GetAllocator(IMemAllocator** ppAllocator) = 0;
  virtual HRESULT NotifyAllocator(IMemAllocator* pAllocator, BOOL bReadOnly) = 0;
  virtual HRESULT GetAllocatorRequirements(ALLOCATOR_PROPERTIES* pProps) = 0;
  virtual HRESULT Receive(IMediaSample* pSample) = 0;
  virtual HRESULT ReceiveMultiple(IMediaSample** pSamples, LONG nSamples, LONG* nSamplesProcessed) = 0;
  virtual HRESULT ReceiveCanBlock() = 0;
};

struct IFilterGraph : public IUnknown {
  virtual HRESULT AddFilter(IBaseFilter* pFilter, LPCWSTR pName) = 0;
  virtual HRESULT RemoveFilter(IBaseFilter* pFilter) = 0;
  virtual HRESULT EnumFilters(IEnumFilters** ppEnum) = 0;
  virtual HRESULT FindFilterByName(LPCWSTR pName, IBaseFilter** ppFilter) = 0;
  virtual HRESULT ConnectDirect(IPin* ppinOut, IPin* ppinIn, const AM_MEDIA_TYPE* pmt) = 0;
  virtual HRESULT Reconnect(IPin* ppin) = 0;
  virtual HRESULT Disconnect(IPin* ppin) = 0;
  virtual HRESULT SetDefaultSyncSource() = 0;
};

struct IGraphBuilder : public IFilterGraph {
  virtual HRESULT Connect(IPin* ppinOut, IPin* ppinIn) = 0;
  virtual HRESULT Render(IPin* ppinOut) = 0;
  virtual HRESULT RenderFile(LPCWSTR lpcwstrFile, LPCWSTR lpcwstrPlayList) = 0;
  virtual HRESULT AddSourceFilter(LPCWSTR lpcwstrFileName, LPCWSTR lpcwstrFilterName,
                                  IBaseFilter** ppFilter) = 0;
  virtual HRESULT SetLogFile(DWORD_PTR hFile) = 0;
  virtual HRESULT Abort() = 0;
  virtual HRESULT ShouldOperationContinue() = 0;
};

struct IFilterGraph2 : public IGraphBuilder {
  virtual HRESULT AddSourceFilterForMoniker(IUnknown* pMoniker, IUnknown* pCtx, LPCWSTR lpcwstrFilterName,
                                            IBaseFilter** ppFilter) = 0;
  virtual HRESULT ReconnectEx(IPin* ppin, const AM_MEDIA_TYPE* pmt) = 0;
  virtual HRESULT RenderEx(IPin* pPinOut, DWORD dwFlags, DWORD* pvContext) = 0;
};

// Automation-style control of a graph. OAFilterState is FILTER_STATE as a LONG.
using OAFilterState = LONG;
using OAEVENT = LONG_PTR;
using OAHWND = LONG_PTR;
using LONG_PTR_T = LONG_PTR;
using REFTIME = double;

struct IMediaControl : public IUnknown {
  virtual HRESULT Run() = 0;
  virtual HRESULT Pause() = 0;
  virtual HRESULT Stop() = 0;
  virtual HRESULT GetState(LONG msTimeout, OAFilterState* pfs) = 0;
  virtual HRESULT RenderFile(BSTR strFilename) = 0;
  virtual HRESULT StopWhenReady() = 0;
};

struct IMediaEvent : public IUnknown {
  virtual HRESULT GetEventHandle(OAEVENT* hEvent) = 0;
  virtual HRESULT GetEvent(LONG* lEventCode, LONG_PTR* lParam1, LONG_PTR* lParam2, LONG msTimeout) = 0;
  virtual HRESULT WaitForCompletion(LONG msTimeout, LONG* pEvCode) = 0;
  virtual HRESULT CancelDefaultHandling(LONG lEvCode) = 0;
  virtual HRESULT RestoreDefaultHandling(LONG lEvCode) = 0;
  virtual HRESULT FreeEventParams(LONG lEvCode, LONG_PTR lParam1, LONG_PTR lParam2) = 0;
};

struct IMediaEventEx : public IMediaEvent {
  virtual HRESULT SetNotifyWindow(OAHWND hwnd, LONG lMsg, LONG_PTR lInstanceData) = 0;
  virtual HRESULT SetNotifyFlags(LONG lNoNotifyFlags) = 0;
  virtual HRESULT GetNotifyFlags(LONG* lplNoNotifyFlags) = 0;
};

struct IMediaEventSink : public IUnknown {
  virtual HRESULT Notify(LONG EventCode, LONG_PTR EventParam1, LONG_PTR EventParam2) = 0;
};

// Seeking.
enum AM_SEEKING_SEEKING_FLAGS {
  AM_SEEKING_NoPositioning = 0,
  AM_SEEKING_AbsolutePositioning = 0x1,
  AM_SEEKING_RelativePositioning = 0x2,
  AM_SEEKING_IncrementalPositioning = 0x3,
  AM_SEEKING_PositioningBitsMask = 0x3,
  AM_SEEKING_SeekToKeyFrame = 0x4,
  AM_SEEKING_ReturnTime = 0x8,
  AM_SEEKING_Segment = 0x10,
  AM_SEEKING_NoFlush = 0x20
};
enum AM_SEEKING_SEEKING_CAPABILITIES {
  AM_SEEKING_CanSeekAbsolute = 0x1,
  AM_SEEKING_CanSeekForwards = 0x2,
  AM_SEEKING_CanSeekBackwards = 0x4,
  AM_SEEKING_CanGetCurrentPos = 0x8,
  AM_SEEKING_CanGetStopPos = 0x10,
  AM_SEEKING_CanGetDuration = 0x20,
  AM_SEEKING_CanPlayBackwards = 0x40,
  AM_SEEKING_CanDoSegments = 0x80,
  AM_SEEKING_Source = 0x100
};

struct IMediaSeeking : public IUnknown {
  virtual HRESULT GetCapabilities(DWORD* pCapabilities) = 0;
  virtual HRESULT CheckCapabilities(DWORD* pCapabilities) = 0;
  virtual HRESULT IsFormatSupported(const GUID* pFormat) = 0;
  virtual HRESULT QueryPreferredFormat(GUID* pFormat) = 0;
  virtual HRESULT GetTimeFormat(GUID* pFormat) = 0;
  virtual HRESULT IsUsingTimeFormat(const GUID* pFormat) = 0;
  virtual HRESULT SetTimeFormat(const GUID* pFormat) = 0;
  virtual HRESULT GetDuration(LONGLONG* pDuration) = 0;
  virtual HRESULT GetStopPosition(LONGLONG* pStop) = 0;
  virtual HRESULT GetCurrentPosition(LONGLONG* pCurrent) = 0;
  virtual HRESULT ConvertTimeFormat(LONGLONG* pTarget, const GUID* pTargetFormat, LONGLONG Source,
                                    const GUID* pSourceFormat) = 0;
  virtual HRESULT SetPositions(LONGLONG* pCurrent, DWORD dwCurrentFlags, LONGLONG* pStop,
                               DWORD dwStopFlags) = 0;
  virtual HRESULT GetPositions(LONGLONG* pCurrent, LONGLONG* pStop) = 0;
  virtual HRESULT GetAvailable(LONGLONG* pEarliest, LONGLONG* pLatest) = 0;
  virtual HRESULT SetRate(double dRate) = 0;
  virtual HRESULT GetRate(double* pdRate) = 0;
  virtual HRESULT GetPreroll(LONGLONG* pllPreroll) = 0;
};

// Seconds-based position interface of the automation layer (its dispatch part is not used here).
struct IMediaPosition : public IUnknown {
  virtual HRESULT get_Duration(REFTIME* plength) = 0;
  virtual HRESULT put_CurrentPosition(REFTIME llTime) = 0;
  virtual HRESULT get_CurrentPosition(REFTIME* pllTime) = 0;
  virtual HRESULT get_StopTime(REFTIME* pllTime) = 0;
  virtual HRESULT put_StopTime(REFTIME llTime) = 0;
  virtual HRESULT get_PrerollTime(REFTIME* pllTime) = 0;
  virtual HRESULT put_PrerollTime(REFTIME llTime) = 0;
  virtual HRESULT put_Rate(double dRate) = 0;
  virtual HRESULT get_Rate(double* pdRate) = 0;
  virtual HRESULT CanSeekForward(LONG* pCanSeekForward) = 0;
  virtual HRESULT CanSeekBackward(LONG* pCanSeekBackward) = 0;
};

struct IQualityControl : public IUnknown {
  virtual HRESULT Notify(IBaseFilter* pSelf, Quality q) = 0;
  virtual HRESULT SetSink(IQualityControl* piqc) = 0;
};

// Pull-mode byte reader (file source output pin).
struct IAsyncReader : public IUnknown {
  virtual HRESULT RequestAllocator(IMemAllocator* pPreferred, ALLOCATOR_PROPERTIES* pProps,
                                   IMemAllocator** ppActual) = 0;
  virtual HRESULT Request(IMediaSample* pSample, DWORD_PTR dwUser) = 0;
  virtual HRESULT WaitForNext(DWORD dwTimeout, IMediaSample** ppSample, DWORD_PTR* pdwUser) = 0;
  virtual HRESULT SyncReadAligned(IMediaSample* pSample) = 0;
  virtual HRESULT SyncRead(LONGLONG llPosition, LONG lLength, BYTE* pBuffer) = 0;
  virtual HRESULT Length(LONGLONG* pTotal, LONGLONG* pAvailable) = 0;
  virtual HRESULT BeginFlush() = 0;
  virtual HRESULT EndFlush() = 0;
};

struct IFileSourceFilter : public IUnknown {
  virtual HRESULT Load(LPCOLESTR pszFileName, const AM_MEDIA_TYPE* pmt) = 0;
  virtual HRESULT GetCurFile(LPOLESTR* ppszFileName, AM_MEDIA_TYPE* pmt) = 0;
};

struct IFileSinkFilter : public IUnknown {
  virtual HRESULT SetFileName(LPCOLESTR pszFileName, const AM_MEDIA_TYPE* pmt) = 0;
  virtual HRESULT GetCurFile(LPOLESTR* ppszFileName, AM_MEDIA_TYPE* pmt) = 0;
};

enum AM_FILESINK_FLAGS { AM_FILE_OVERWRITE = 0x1 };
struct IFileSinkFilter2 : public IFileSinkFilter {
  virtual HRESULT SetMode(DWORD dwFlags) = 0;
  virtual HRESULT GetMode(DWORD* pdwFlags) = 0;
};

// Filter setup (registration of one filter).
struct IAMovieSetup : public IUnknown {
  virtual HRESULT Register() = 0;
  virtual HRESULT Unregister() = 0;
};

#define AM_FILTER_MISC_FLAGS_IS_RENDERER 0x1u
#define AM_FILTER_MISC_FLAGS_IS_SOURCE 0x2u
struct IAMFilterMiscFlags : public IUnknown {
  virtual ULONG GetMiscFlags() = 0;
};

// Dynamic graph changes.
enum AM_GRAPH_CONFIG_RECONNECT_FLAGS {
  AM_GRAPH_CONFIG_RECONNECT_DIRECTCONNECT = 0x1,
  AM_GRAPH_CONFIG_RECONNECT_CACHE_REMOVED_FILTERS = 0x2,
  AM_GRAPH_CONFIG_RECONNECT_USE_ONLY_CACHED_FILTERS = 0x4
};
enum AM_PIN_FLOW_CONTROL_BLOCK_FLAGS { AM_PIN_FLOW_CONTROL_BLOCK = 0x1 };

struct IGraphConfigCallback : public IUnknown {
  virtual HRESULT Reconfigure(PVOID pvContext, DWORD dwFlags) = 0;
};

struct IGraphConfig : public IUnknown {
  virtual HRESULT Reconnect(IPin* pOutputPin, IPin* pInputPin, const AM_MEDIA_TYPE* pmtFirstConnection,
                            IBaseFilter* pUsingFilter, HANDLE hAbortEvent, DWORD dwFlags) = 0;
  virtual HRESULT Reconfigure(IGraphConfigCallback* pCallback, PVOID pvContext, DWORD dwFlags,
                              HANDLE hAbortEvent) = 0;
  virtual HRESULT AddFilterToCache(IBaseFilter* pFilter) = 0;
  virtual HRESULT EnumCacheFilter(IEnumFilters** pEnum) = 0;
  virtual HRESULT RemoveFilterFromCache(IBaseFilter* pFilter) = 0;
  virtual HRESULT GetStartTime(REFERENCE_TIME* prtStart) = 0;
  virtual HRESULT PushThroughData(IPin* pOutputPin, IPinConnection* pConnection, HANDLE hEventAbort) = 0;
  virtual HRESULT SetFilterFlags(IBaseFilter* pFilter, DWORD dwFlags) = 0;
  virtual HRESULT GetFilterFlags(IBaseFilter* pFilter, DWORD* pdwFlags) = 0;
  virtual HRESULT RemoveFilterEx(IBaseFilter* pFilter, DWORD Flags) = 0;
};

struct IPinConnection : public IUnknown {
  virtual HRESULT DynamicQueryAccept(const AM_MEDIA_TYPE* pmt) = 0;
  virtual HRESULT NotifyEndOfStream(HANDLE hNotifyEvent) = 0;
  virtual HRESULT IsEndPin() = 0;
  virtual HRESULT DynamicDisconnect() = 0;
};

struct IPinFlowControl : public IUnknown {
  virtual HRESULT Block(DWORD dwBlockFlags, HANDLE hEvent) = 0;
};

// Preferred decoders by media subtype.
struct IAMPluginControl : public IUnknown {
  virtual HRESULT GetPreferredClsid(REFGUID subType, CLSID* clsid) = 0;
  virtual HRESULT GetPreferredClsidByIndex(DWORD index, GUID* subType, CLSID* clsid) = 0;
  virtual HRESULT SetPreferredClsid(REFGUID subType, const CLSID* clsid) = 0;
  virtual HRESULT IsDisabled(REFCLSID clsid) = 0;
  virtual HRESULT GetDisabledByIndex(DWORD index, CLSID* clsid) = 0;
  virtual HRESULT SetDisabled(REFCLSID clsid, BOOL disabled) = 0;
  virtual HRESULT IsLegacyDisabled(LPCWSTR dllName) = 0;
};

// ---- registration data of a filter ----
#define MERIT_PREFERRED 0x800000u
#define MERIT_NORMAL 0x600000u
#define MERIT_UNLIKELY 0x400000u
#define MERIT_DO_NOT_USE 0x200000u
#define MERIT_SW_COMPRESSOR 0x100000u
#define MERIT_HW_COMPRESSOR 0x100050u

struct REGPINTYPES {
  const CLSID* clsMajorType;
  const CLSID* clsMinorType;
};

struct REGFILTERPINS {
  LPWSTR strName;
  BOOL bRendered;
  BOOL bOutput;
  BOOL bZero;
  BOOL bMany;
  const CLSID* clsConnectsToFilter;
  LPCWSTR strConnectsToPin;
  UINT nMediaTypes;
  const REGPINTYPES* lpMediaType;
};

struct REGPINMEDIUM {
  CLSID clsMedium;
  DWORD dw1;
  DWORD dw2;
};

#define REG_PINFLAG_B_ZERO 0x1u
#define REG_PINFLAG_B_RENDERER 0x2u
#define REG_PINFLAG_B_MANY 0x4u
#define REG_PINFLAG_B_OUTPUT 0x8u

struct REGFILTERPINS2 {
  DWORD dwFlags;
  UINT cInstances;
  UINT nMediaTypes;
  const REGPINTYPES* lpMediaType;
  UINT nMediums;
  const REGPINMEDIUM* lpMedium;
  const CLSID* clsPinCategory;
};

struct REGFILTER2 {
  DWORD dwVersion;
  DWORD dwMerit;
  union {
    struct {
      ULONG cPins;
      const REGFILTERPINS* rgPins;
    };
    struct {
      ULONG cPins2;
      const REGFILTERPINS2* rgPins2;
    };
  };
};

// Filter mapper: registration and lookup of filters by category, media type and merit.
// The lookup returns filter class identifiers in merit order instead of monikers.
struct IFilterMapper2 : public IUnknown {
  virtual HRESULT CreateCategory(REFCLSID clsidCategory, DWORD dwCategoryMerit, LPCWSTR Description) = 0;
  virtual HRESULT UnregisterFilter(const CLSID* pclsidCategory, LPCOLESTR szInstance, REFCLSID Filter) = 0;
  virtual HRESULT RegisterFilter(REFCLSID clsidFilter, LPCWSTR Name, IUnknown** ppMoniker,
                                 const CLSID* pclsidCategory, LPCOLESTR szInstance,
                                 const REGFILTER2* prf2) = 0;
  virtual HRESULT EnumMatchingFilterClsids(CLSID** ppClsids, ULONG* pcClsids, DWORD dwFlags, BOOL bExactMatch,
                                           DWORD dwMerit, BOOL bInputNeeded, DWORD cInputTypes,
                                           const GUID* pInputTypes, BOOL bRender, BOOL bOutputNeeded,
                                           DWORD cOutputTypes, const GUID* pOutputTypes) = 0;
};

// The text of the graph's last failure (task-allocated; S_FALSE and null when there is none).
struct IGraphErrorText : public IUnknown {
  virtual HRESULT GetLastErrorText(LPWSTR* ppText) = 0;
};

// Video window and basic video of the automation layer (dispatch part not used here).
using OAHWND_T = OAHWND;
#define OATRUE (-1)
#define OAFALSE 0

struct IVideoWindow : public IUnknown {
  virtual HRESULT put_Caption(BSTR strCaption) = 0;
  virtual HRESULT get_Caption(BSTR* strCaption) = 0;
  virtual HRESULT put_WindowStyle(LONG WindowStyle) = 0;
  virtual HRESULT get_WindowStyle(LONG* WindowStyle) = 0;
  virtual HRESULT put_WindowStyleEx(LONG WindowStyleEx) = 0;
  virtual HRESULT get_WindowStyleEx(LONG* WindowStyleEx) = 0;
  virtual HRESULT put_AutoShow(LONG AutoShow) = 0;
  virtual HRESULT get_AutoShow(LONG* AutoShow) = 0;
  virtual HRESULT put_WindowState(LONG WindowState) = 0;
  virtual HRESULT get_WindowState(LONG* WindowState) = 0;
  virtual HRESULT put_BackgroundPalette(LONG BackgroundPalette) = 0;
  virtual HRESULT get_BackgroundPalette(LONG* pBackgroundPalette) = 0;
  virtual HRESULT put_Visible(LONG Visible) = 0;
  virtual HRESULT get_Visible(LONG* pVisible) = 0;
  virtual HRESULT put_Left(LONG Left) = 0;
  virtual HRESULT get_Left(LONG* pLeft) = 0;
  virtual HRESULT put_Width(LONG Width) = 0;
  virtual HRESULT get_Width(LONG* pWidth) = 0;
  virtual HRESULT put_Top(LONG Top) = 0;
  virtual HRESULT get_Top(LONG* pTop) = 0;
  virtual HRESULT put_Height(LONG Height) = 0;
  virtual HRESULT get_Height(LONG* pHeight) = 0;
  virtual HRESULT put_Owner(OAHWND Owner) = 0;
  virtual HRESULT get_Owner(OAHWND* Owner) = 0;
  virtual HRESULT put_MessageDrain(OAHWND Drain) = 0;
  virtual HRESULT get_MessageDrain(OAHWND* Drain) = 0;
  virtual HRESULT get_BorderColor(LONG* Color) = 0;
  virtual HRESULT put_BorderColor(LONG Color) = 0;
  virtual HRESULT get_FullScreenMode(LONG* FullScreenMode) = 0;
  virtual HRESULT put_FullScreenMode(LONG FullScreenMode) = 0;
  virtual HRESULT SetWindowForeground(LONG Focus) = 0;
  virtual HRESULT NotifyOwnerMessage(OAHWND hwnd, LONG uMsg, LONG_PTR wParam, LONG_PTR lParam) = 0;
  virtual HRESULT SetWindowPosition(LONG Left, LONG Top, LONG Width, LONG Height) = 0;
  virtual HRESULT GetWindowPosition(LONG* pLeft, LONG* pTop, LONG* pWidth, LONG* pHeight) = 0;
  virtual HRESULT GetMinIdealImageSize(LONG* pWidth, LONG* pHeight) = 0;
  virtual HRESULT GetMaxIdealImageSize(LONG* pWidth, LONG* pHeight) = 0;
  virtual HRESULT GetRestorePosition(LONG* pLeft, LONG* pTop, LONG* pWidth, LONG* pHeight) = 0;
  virtual HRESULT HideCursor(LONG HideCursor) = 0;
  virtual HRESULT IsCursorHidden(LONG* CursorHidden) = 0;
};

struct IBasicVideo : public IUnknown {
  virtual HRESULT get_AvgTimePerFrame(REFTIME* pAvgTimePerFrame) = 0;
  virtual HRESULT get_BitRate(LONG* pBitRate) = 0;
  virtual HRESULT get_BitErrorRate(LONG* pBitErrorRate) = 0;
  virtual HRESULT get_VideoWidth(LONG* pVideoWidth) = 0;
  virtual HRESULT get_VideoHeight(LONG* pVideoHeight) = 0;
  virtual HRESULT put_SourceLeft(LONG SourceLeft) = 0;
  virtual HRESULT get_SourceLeft(LONG* pSourceLeft) = 0;
  virtual HRESULT put_SourceWidth(LONG SourceWidth) = 0;
  virtual HRESULT get_SourceWidth(LONG* pSourceWidth) = 0;
  virtual HRESULT put_SourceTop(LONG SourceTop) = 0;
  virtual HRESULT get_SourceTop(LONG* pSourceTop) = 0;
  virtual HRESULT put_SourceHeight(LONG SourceHeight) = 0;
  virtual HRESULT get_SourceHeight(LONG* pSourceHeight) = 0;
  virtual HRESULT put_DestinationLeft(LONG DestinationLeft) = 0;
  virtual HRESULT get_DestinationLeft(LONG* pDestinationLeft) = 0;
  virtual HRESULT put_DestinationWidth(LONG DestinationWidth) = 0;
  virtual HRESULT get_DestinationWidth(LONG* pDestinationWidth) = 0;
  virtual HRESULT put_DestinationTop(LONG DestinationTop) = 0;
  virtual HRESULT get_DestinationTop(LONG* pDestinationTop) = 0;
  virtual HRESULT put_DestinationHeight(LONG DestinationHeight) = 0;
  virtual HRESULT get_DestinationHeight(LONG* pDestinationHeight) = 0;
  virtual HRESULT SetSourcePosition(LONG Left, LONG Top, LONG Width, LONG Height) = 0;
  virtual HRESULT GetSourcePosition(LONG* pLeft, LONG* pTop, LONG* pWidth, LONG* pHeight) = 0;
  virtual HRESULT SetDefaultSourcePosition() = 0;
  virtual HRESULT SetDestinationPosition(LONG Left, LONG Top, LONG Width, LONG Height) = 0;
  virtual HRESULT GetDestinationPosition(LONG* pLeft, LONG* pTop, LONG* pWidth, LONG* pHeight) = 0;
  virtual HRESULT SetDefaultDestinationPosition() = 0;
  virtual HRESULT GetVideoSize(LONG* pWidth, LONG* pHeight) = 0;
  virtual HRESULT GetVideoPaletteEntries(LONG StartIndex, LONG Entries, LONG* pRetrieved, LONG* pPalette) = 0;
  virtual HRESULT GetCurrentImage(LONG* pBufferSize, LONG* pDIBImage) = 0;
  virtual HRESULT IsUsingDefaultSource() = 0;
  virtual HRESULT IsUsingDefaultDestination() = 0;
};

struct IBasicVideo2 : public IBasicVideo {
  virtual HRESULT GetPreferredAspectRatio(LONG* plAspectX, LONG* plAspectY) = 0;
};
