// The MXF demultiplexer filter: pulls an MXF file from an asynchronous file source, lets the MXF
// demultiplexer engine parse it, and offers one output pin per picture or sound track.
#pragma once

#include <IModuleConfig.h>
#include <ModuleConfig.h>
#include <com/ole.h>
#include <dshow/streams.h>
#include <mxf_demux/mxf_demux.h>

#include <array>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "allocators.h"
#include <mxf_demux_filter/ids.h>
#include "streams.h"

namespace veltrane {
namespace mxfsplitter {

class CMXFSplitterFilter;
class CSplitterInputPin;
class CSeekManager;

// A track record and copies of what it points at, owned by the pin it describes.
struct OwnedTrack {
  MxfTrackInfo info{};
  std::vector<uint8_t> descriptor;
  std::vector<uint8_t> codec_data;
  std::vector<uint8_t> entries;
  // Takes copies of the descriptor, codec data and index entries `info` points at.
  void CopyFrom(const MxfTrackInfo& from, bool with_entries = true);
};

// ---------------------------------------------------------------------------------------------
// Output pin

class CSplitterOutputPin : public CDynamicOutputPin {
 public:
  CSplitterOutputPin(CMXFSplitterFilter* filter, const std::u16string& name, HRESULT* phr);
  ~CSplitterOutputPin() override;

  STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void** ppv) override;
  STDMETHODIMP_(ULONG) NonDelegatingAddRef() override;
  STDMETHODIMP_(ULONG) NonDelegatingRelease() override;
  HRESULT Active() override;
  HRESULT Inactive() override;
  HRESULT CheckMediaType(const CMediaType* pmt) override;
  HRESULT BreakConnect() override;
  HRESULT GetMediaType(int iPosition, CMediaType* pmt) override;
  HRESULT DecideAllocator(IMemInputPin* pPin, IMemAllocator** pAlloc) override;
  HRESULT DecideBufferSize(IMemAllocator* pAlloc, ALLOCATOR_PROPERTIES* pProps) override;
  HRESULT InitAllocator(IMemAllocator** ppAlloc) override;
  HRESULT DeliverEndOfStream() override;
  HRESULT DeliverBeginFlush() override;
  HRESULT DeliverEndFlush() override;
  // In place: a sample over window bytes (picture units).
  virtual HRESULT DeliverWindow(BYTE* p, LONG length, REFERENCE_TIME start, REFERENCE_TIME stop, double rate);
  // By copy into a buffer of the pin's own allocator (sound and external units).
  HRESULT DeliverCopy(const BYTE* p, LONG length, REFERENCE_TIME start, REFERENCE_TIME stop, double rate);

  void SetType(const CMediaType& mt) { type_ = mt; }
  const CMediaType& Type() const { return type_; }
  void TakeStream(CStreamInfoBase* s) { stream_.reset(s); }
  CStreamInfoBase* Stream() const { return stream_.get(); }
  void TakeTrack(OwnedTrack* t) { track_.reset(t); }
  MxfTrackInfo* Track() const { return track_ ? &track_->info : nullptr; }
  const std::u16string& PinName() const { return name_; }
  // Copy buffers of this size (0: the pin delivers in place only and commits none).
  void SetCopyBufferBytes(LONG n) { copy_bytes_ = n; }
  // Waits (at most `ms`) until the queue has handed every sample downstream.
  void WaitDelivered(DWORD ms);
  // Hands the samples held since the last call to the queue at once: one wake of its thread for
  // the units of several reads, not one per unit. Called on the reader thread.
  void SendHeld();
  // Releases the held samples unsent (a flush: they are from before it).
  void DropHeld();

 private:
  HRESULT Deliver(ComPtr<IMediaSample> sample, REFERENCE_TIME start, REFERENCE_TIME stop, double rate);

  CMXFSplitterFilter* filter_;
  std::u16string name_;
  std::unique_ptr<CStreamInfoBase> stream_;
  std::unique_ptr<OwnedTrack> track_;
  CMediaType type_;
  CCritSec flush_lock_;
  bool flushing_ = false;
  double rate_ = 1.0;
  bool discontinuity_ = false;
  REFERENCE_TIME segment_start_ = 0;
  REFERENCE_TIME segment_stop_ = MAX_TIME;
  std::unique_ptr<COutputQueue> queue_;
  std::vector<ComPtr<IMediaSample>> held_;
  ComPtr<CMemAllocator> copy_alloc_;
  LONG copy_bytes_ = 0;
  volatile LONG ref_ = 0;
};

// ---------------------------------------------------------------------------------------------
// Input pin and the pull reader

class CAdaptivePullPin : public CAMThread {
 public:
  CAdaptivePullPin();
  ~CAdaptivePullPin() override;

  HRESULT Connect(IUnknown* upstream, IMemAllocator* allocator);
  HRESULT Disconnect();
  HRESULT Seek(REFERENCE_TIME start, REFERENCE_TIME stop, bool flush);
  // A running read is paused first (with a flush when asked); `place` then runs with the reader
  // still and names the start, from which the read goes on; when it fails or gives S_FALSE the start
  // stays as it was.
  HRESULT Seek(const std::function<HRESULT(REFERENCE_TIME* start)>& place, REFERENCE_TIME stop, bool flush);
  HRESULT Start();
  HRESULT PauseThread();
  HRESULT StopThread();
  HRESULT Duration(REFERENCE_TIME* d);
  IAsyncReader* Reader() const { return reader_.get(); }
  IMemAllocator* Allocator() const { return alloc_.get(); }
  // The reader ends its run after the sample in hand.
  void SetStopLoop() { stop_loop_ = true; }
  // Continues the running read from a new start (no flush): the filter drops its window first.
  void Restart(REFERENCE_TIME start, REFERENCE_TIME stop);
  bool Reading() const { return state_ == kStart; }

 protected:
  enum Request : DWORD { kPause = 0, kStart = 1, kExit = 2 };
  virtual HRESULT DecideAllocator(IMemAllocator* preferred, ALLOCATOR_PROPERTIES* props);
  virtual HRESULT Receive(IMediaSample* sample, REFERENCE_TIME start) = 0;
  virtual HRESULT EndOfStream() = 0;
  virtual void OnError(HRESULT hr) = 0;
  virtual HRESULT BeginFlush() = 0;
  virtual HRESULT EndFlush() = 0;
  virtual void OnSeek() = 0;
  // The next buffer is not free yet: whatever keeps it must go on before the reader waits.
  virtual void BeforeWait() {}
  DWORD ThreadProc() override;
  void Process();

  ComPtr<IAsyncReader> reader_;
  ComPtr<IMemAllocator> alloc_;
  std::atomic<REFERENCE_TIME> start_{0};
  std::atomic<REFERENCE_TIME> stop_{MAX_TIME};
  REFERENCE_TIME duration_ = 0;
  std::atomic<Request> state_{kExit};
  std::atomic<bool> stop_loop_{false};
  std::atomic<bool> restart_{false};
  CCritSec lock_;
};

class CImplPullPin : public CAdaptivePullPin {
 public:
  explicit CImplPullPin(CSplitterInputPin* pin) : pin_(pin) {}

 protected:
  HRESULT Receive(IMediaSample* sample, REFERENCE_TIME start) override;
  HRESULT EndOfStream() override;
  void OnError(HRESULT hr) override;
  HRESULT BeginFlush() override;
  HRESULT EndFlush() override;
  void OnSeek() override;
  void BeforeWait() override;

 private:
  CSplitterInputPin* pin_;
};

class CSplitterInputPin : public CBaseInputPin {
 public:
  CSplitterInputPin(CMXFSplitterFilter* filter, HRESULT* phr);
  ~CSplitterInputPin() override;

  STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void** ppv) override;
  HRESULT Active() override;
  HRESULT Inactive() override;
  HRESULT CheckMediaType(const CMediaType* pmt) override;
  HRESULT CheckConnect(IPin* pPin) override;
  HRESULT BreakConnect() override;
  HRESULT CompleteConnect(IPin* pReceivePin) override;
  STDMETHODIMP EndOfStream() override;
  STDMETHODIMP BeginFlush() override;
  STDMETHODIMP EndFlush() override;
  STDMETHODIMP Receive(IMediaSample*) override { return E_UNEXPECTED; }

  HRESULT OnPulledSample(IMediaSample* sample, REFERENCE_TIME start);
  void StopReading();
  // Every output pin's held samples go to its queue.
  void SendHeld();
  // Moves the reader with a flush (a seek): `place` runs with the reader still, under the streaming
  // lock, and names the byte to read from (S_FALSE: nothing moves).
  HRESULT Reposition(const std::function<HRESULT(int64_t* byte_position)>& place);
  // Moves the running reader without a flush (the engine's seek callback).
  void RestartAt(int64_t byte_position);

  CSequentialAllocator* SequentialAllocator() const { return seq_.get(); }
  CImplPullPin& PullReader() { return reader_; }
  IAsyncReader* Reader() const { return reader_.Reader(); }
  CMXFSplitterFilter* Filter() const { return filter_; }
  std::atomic<REFERENCE_TIME> last_seek{0};

 private:
  CMXFSplitterFilter* filter_;
  ComPtr<CSequentialAllocator> seq_;
  CImplPullPin reader_;
};

// ---------------------------------------------------------------------------------------------
// Seeking

class CFormatHelper {
 public:
  HRESULT Convert(LONGLONG value, const GUID* from, const GUID* to, LONGLONG* out) const;
  LONGLONG ToMediaTime(LONGLONG value) const;
  GUID format = TIME_FORMAT_MEDIA_TIME;
  double frame_duration = 0;
};

class CSeekImpl : public CSourceSeeking, public IMediaPosition, public CFormatHelper {
 public:
  CSeekImpl(CSeekManager* manager, LPUNKNOWN outer, CCritSec* lock, HRESULT* phr);
  DECLARE_IUNKNOWN
  STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void** ppv) override;

  // IMediaSeeking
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
  STDMETHODIMP GetAvailable(LONGLONG* pEarliest, LONGLONG* pLatest) override;
  STDMETHODIMP SetRate(double dRate) override;
  STDMETHODIMP GetRate(double* pdRate) override;
  // IMediaPosition
  STDMETHODIMP get_Duration(REFTIME* plength) override;
  STDMETHODIMP put_CurrentPosition(REFTIME llTime) override;
  STDMETHODIMP get_CurrentPosition(REFTIME* pllTime) override;
  STDMETHODIMP get_StopTime(REFTIME* pllTime) override;
  STDMETHODIMP put_StopTime(REFTIME llTime) override;
  STDMETHODIMP get_PrerollTime(REFTIME* pllTime) override;
  STDMETHODIMP put_PrerollTime(REFTIME llTime) override;
  STDMETHODIMP put_Rate(double dRate) override;
  STDMETHODIMP get_Rate(double* pdRate) override;
  STDMETHODIMP CanSeekForward(LONG* pCanSeekForward) override;
  STDMETHODIMP CanSeekBackward(LONG* pCanSeekBackward) override;
  STDMETHODIMP GetPreroll(LONGLONG* p) override { return CSourceSeeking::GetPreroll(p); }

  void RefreshDuration();

 protected:
  HRESULT ChangeStart() override;
  HRESULT ChangeStop() override;
  HRESULT ChangeRate() override { return ChangeStart(); }
  HRESULT UpdatePositions(LONGLONG* pCurrent, DWORD cur, LONGLONG* pStop, DWORD stop);

 private:
  CSeekManager* manager_;
};

class CSeekManager {
 public:
  CSeekManager(CMXFSplitterFilter* filter, CCritSec* lock, HRESULT* phr);
  virtual ~CSeekManager();
  void Ready();
  HRESULT Seek(LONGLONG start, LONGLONG stop);
  CSeekImpl* Impl() const { return impl_; }
  bool ready = false;
  REFERENCE_TIME duration = 0;
  double rate = 1.0;

 private:
  CMXFSplitterFilter* filter_;
  CSeekImpl* impl_ = nullptr;
};

// ---------------------------------------------------------------------------------------------
// Track description and dispatch

class CMPEG2Parser {
 public:
  virtual ~CMPEG2Parser() = default;
  // The sequence header within the first 65,536 bytes of [p, p + n) and its length together with a
  // following sequence extension; null when there is none. Never reads past n.
  const BYTE* FindSequenceHeader(const BYTE* p, size_t n, size_t* length) const;
};

// The AVC parameter sets of a unit: its sequence and picture parameter set NAL units with their
// start codes, in order; empty when the unit has none.
std::vector<BYTE> AvcParameterSets(const BYTE* p, size_t n);

class CMXFDataCollector {
 public:
  explicit CMXFDataCollector(CMXFSplitterFilter* filter) : filter_(filter) {}
  virtual ~CMXFDataCollector() = default;
  HRESULT Collect(const MxfFileInfo& info);
  // Both take the record; S_FALSE when the track cannot be described.
  HRESULT AddVideoTrack(mxf_demux_reader* reader, std::unique_ptr<OwnedTrack> track);
  HRESULT AddAudioTrack(std::unique_ptr<OwnedTrack> track);
  REFERENCE_TIME frame_duration = 0;

 private:
  CMXFSplitterFilter* filter_;
  int64_t file_duration_ = 0;
};

class CDataDispatcher {
 public:
  explicit CDataDispatcher(CMXFSplitterFilter* filter) : filter_(filter) {}
  virtual ~CDataDispatcher();
  HRESULT Init();
  HRESULT OnPulledSample(IMediaSample* sample, REFERENCE_TIME start);
  HRESULT Process(int64_t position, BYTE* data, LONG length, LONG* consumed);
  void ReleaseSinks();
  void ClearPending();
  mxf_demux_reader* Reader() const { return reader_; }

 private:
  HRESULT SelectUnit(const MxfUnitInfo& info, CStreamInfoBase* stream, MxfTrackInfo* track);
  HRESULT Times(CStreamInfoBase* s, REFERENCE_TIME* start, REFERENCE_TIME* stop);
  HRESULT DeliverCopy(CStreamInfoBase* s, MxfTrackInfo* track, const BYTE* p, LONG n);
  HRESULT CheckSinks();

  CMXFSplitterFilter* filter_;
  mxf_demux_engine* engine_ = nullptr;
  mxf_demux_reader* reader_ = nullptr;
  MxfFileInfo info_{};
  CStreamInfoBase* pending_stream_ = nullptr;
  MxfTrackInfo* pending_track_ = nullptr;
  int64_t pending_pos_ = 0;
  LONG pending_bytes_ = 0;
  bool pending_window_ = false;  // the pending unit is cut from the read window
  int64_t first_part_ = 0;
  std::chrono::steady_clock::time_point last_hand_off_{};  // of the held samples
  MxfUnitInfo unit_{};
  std::vector<BYTE> unit_buffer_;
  std::vector<BYTE> channel_buffer_;
};

// ---------------------------------------------------------------------------------------------
// Settings and the filter

struct tagMXFDemuxerParams {
  int separateAudioChannels;
  int parseExternalStreams;
};

class CMXFDemuxerParams : public ModuleConfig::CModuleConfigImpl<tagMXFDemuxerParams> {
 public:
  CMXFDemuxerParams();
  ~CMXFDemuxerParams() override;
  void InitParams();
  HRESULT CheckSettingsVersion() override;
  HRESULT ApplyParams(LONG count, const GUID* ids, VARIANT* reason) override;
  void LoadSettings();
  void SaveSettings();
  virtual HRESULT ReconfigureAudioPins() = 0;
  const tagMXFDemuxerParams& Params() const { return m_Params; }
  bool settings_changed = false;

 protected:
  tagMXFDemuxerParams m_Params{};
};

class CMXFSplitterFilter : public CBaseFilter, public ISpecifyPropertyPages, public CMXFDemuxerParams {
 public:
  CMXFSplitterFilter(LPUNKNOWN pUnk, HRESULT* phr);
  ~CMXFSplitterFilter() override;
  static CUnknown* CreateInstance(LPUNKNOWN pUnk, HRESULT* phr);

  DECLARE_IUNKNOWN
  STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void** ppv) override;
  int GetPinCount() override;
  CBasePin* GetPin(int n) override;
  const AMOVIESETUP_FILTER* GetSetupData() override;
  virtual HRESULT CheckInputType(const CMediaType* mt);
  virtual HRESULT Init();

  STDMETHODIMP Pause() override;
  STDMETHODIMP Stop() override;
  STDMETHODIMP JoinFilterGraph(IFilterGraph* pGraph, LPCWSTR pName) override;
  STDMETHODIMP GetPages(CAUUID* pPages) override;

  HRESULT Open();
  void Close();
  HRESULT ReconfigureAudioPins() override;
  // Lists a stream and its pin (the filter takes a reference on the pin).
  HRESULT AddStream(CStreamInfoBase* stream, CSplitterOutputPin* pin);
  void RemoveStream(CSplitterOutputPin* pin);
  HRESULT CreatePin(const std::u16string& name, CSplitterOutputPin** out);
  HRESULT CreateChannelPin(const std::u16string& name, const MxfTrackInfo& track,
                           REFERENCE_TIME unit_duration, REFERENCE_TIME duration, uint32_t channel_index,
                           bool per_channel);
  void NotifyError(HRESULT hr);
  // An error while streaming: what was delivered reaches downstream, then the abort is reported
  // and end of stream follows.
  void StreamingError(HRESULT hr);

  // Callbacks of the engine.
  static int32_t OnEngineMessage(void* host, int32_t level, const char* text);
  static int32_t OnEngineSeek(void* host, void* unused, uint32_t low, uint32_t high);
  static int32_t OnEngineRead(void* host, void* unused, uint8_t* buffer, uint32_t length);
  static void OnEngineProgress(void* host, int32_t percent);

  CCritSec* FilterLock() { return &filter_lock_; }
  CCritSec* StreamingLock() { return &streaming_lock_; }
  CCritSec* PinsLock() { return &pins_lock_; }
  HANDLE StopEvent() { return stop_event_; }
  CSplitterInputPin* Input() const { return input_; }
  CStreamInfoCollector& Streams() { return streams_; }
  const std::vector<ComPtr<CSplitterOutputPin>>& Outputs() const { return outputs_; }
  CDataDispatcher* Dispatcher() const { return dispatcher_.get(); }
  CMXFDataCollector* Collector() const { return collector_.get(); }
  CSeekManager* SeekManager() const { return seek_manager_.get(); }
  mxf_demux_engine* Engine() const { return engine_; }
  const MxfFileInfo& FileInfo() const { return file_info_; }
  bool NoInternalStreams() const { return no_internal_; }
  FILTER_STATE State() const { return m_State; }
  // The engine's text for its last failure, when it gave one.
  std::string EngineError() const;
  // Largest unit the indexes name, to size the input block and copy buffers.
  LONG largest_unit = 0;
  // Set by the engine's seek callback while running: the dispatcher drops its window.
  std::atomic<bool> drop_window{false};

 private:
  void ClearOutputs();
  // Binds a sink to each connected track, under the streaming lock, before the reader starts.
  HRESULT BindTracks();

  CCritSec filter_lock_;
  CCritSec streaming_lock_;
  CCritSec pins_lock_;
  HANDLE stop_event_ = nullptr;
  IGraphConfig* graph_config_ = nullptr;
  CSplitterInputPin* input_ = nullptr;
  std::vector<ComPtr<CSplitterOutputPin>> outputs_;
  CStreamInfoCollector streams_;
  std::unique_ptr<CMXFDataCollector> collector_;
  std::unique_ptr<CDataDispatcher> dispatcher_;
  std::unique_ptr<CSeekManager> seek_manager_;
  mxf_demux_engine* engine_ = nullptr;
  std::atomic<int64_t> engine_pos_{0};
  MxfDemuxOpenSettings open_settings_{};
  MxfFileInfo file_info_{};
  std::array<std::pair<int, int>, 32> channel_registry_;
  int registry_count_ = 0;
  bool no_internal_ = false;
};

}  // namespace mxfsplitter
}  // namespace veltrane
