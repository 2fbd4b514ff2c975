// The index sink: a renderer with one input pin for any media type that writes what it receives to
// a media file (overwriting, appending, unbuffered, or split into numbered files by size or time) and,
// for MPEG-1/2 video in an elementary, program or transport stream, an index file of its pictures.
#pragma once

#include <cli/files.h>
#include <dshow/streams.h>

#include <IModuleConfig.h>
#include <ModuleConfig.h>

#include <memory>
#include <string>

#include "sink_index.h"
#include "sink_params.h"

class CSink;

// A growable byte buffer whose storage is aligned for unbuffered writes. It grows geometrically, so
// that long groups of pictures do not copy their bytes again and again.
class SinkByteBuffer {
 public:
  SinkByteBuffer() = default;
  SinkByteBuffer(const SinkByteBuffer&) = delete;
  SinkByteBuffer& operator=(const SinkByteBuffer&) = delete;
  ~SinkByteBuffer();
  bool Reserve(size_t n);
  bool Append(const uint8_t* p, size_t n);
  void Consume(size_t n);
  void Clear() { used_ = 0; }
  uint8_t* Data() const { return data_; }
  size_t Used() const { return used_; }

 private:
  uint8_t* data_ = nullptr;
  size_t capacity_ = 0;
  size_t used_ = 0;
};

class CSinkFilter : public CBaseFilter, public IAMFilterMiscFlags {
 public:
  CSinkFilter(CSink* sink, LPUNKNOWN owner, CCritSec* lock, HRESULT* phr);
  DECLARE_IUNKNOWN
  STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void** ppv) override;
  int GetPinCount() override { return 1; }
  CBasePin* GetPin(int n) override;
  const AMOVIESETUP_FILTER* GetSetupData() override;
  STDMETHODIMP Stop() override;
  STDMETHODIMP Pause() override;
  STDMETHODIMP Run(REFERENCE_TIME tStart) override;
  STDMETHODIMP_(ULONG) GetMiscFlags() override { return AM_FILTER_MISC_FLAGS_IS_RENDERER; }
  // Paused counts: samples are written from the first one delivered, before the graph runs.
  bool IsStreaming() const { return m_State != State_Stopped; }

 private:
  CSink* sink_;
};

class CSinkInputPin : public CRenderedInputPin {
 public:
  CSinkInputPin(CSink* owner, CSinkFilter* filter, CCritSec* filter_lock, CCritSec* receive_lock,
                HRESULT* phr);
  ~CSinkInputPin() override;

  HRESULT CheckMediaType(const CMediaType* pmt) override;
  HRESULT Active() override;
  HRESULT Inactive() override;
  STDMETHODIMP Receive(IMediaSample* pSample) override;
  STDMETHODIMP ReceiveCanBlock() override { return S_FALSE; }
  STDMETHODIMP EndOfStream() override;
  STDMETHODIMP NewSegment(REFERENCE_TIME tStart, REFERENCE_TIME tStop, double dRate) override;
  STDMETHODIMP QueryInternalConnections(IPin**, ULONG*) override { return E_NOTIMPL; }

  void BuildParserChain();
  // Writes the first to - from bytes of the held media with the given time, and drops them.
  HRESULT WriteGop(int64_t from, int64_t to, int64_t time);
  // The notifier that feeds the index builder for the current stream type.
  Notifier& ActiveNotifier();
  void SetIndexFileOnNotifiers(HANDLE h);

  // Whether these first bytes of a run are MPEG-1/2 video in the stream type set; for a transport
  // stream it sets the packet stride found on the parser chain.
  bool CheckIndexable(const uint8_t* data, size_t size);
  // Receive's path while indexing: holds the bytes and, once the index has started, parses them
  // and writes the finished groups of pictures.
  HRESULT ReceiveIndexed(const BYTE* data, long length);

  CSink* Owner() const { return owner_; }
  SinkByteBuffer& MediaBuffer() { return media_buffer_; }
  SinkByteBuffer& ParseBuffer() { return parse_buffer_; }
  int64_t& ParsePosition() { return parse_position_; }
  uint32_t selectedStreamId = 0xE0;
  uint32_t streamType = 0;

 private:
  friend class CSink;
  void DeleteProcessor();
  // Stops the run with an error: EC_ERRORABORT, no EC_COMPLETE afterwards.
  HRESULT Abort(HRESULT hr);

  CSink* owner_;
  CCritSec* receive_lock_;
  int64_t parse_position_ = 0;
  SinkByteBuffer parse_buffer_;
  SinkByteBuffer media_buffer_;
  std::unique_ptr<SPL::ParserProcessorBase> processor_;
  Notifier ves_notifier_;
  NotifierPS ps_notifier_;
  NotifierTS ts_notifier_;
};

class CSinkFilterConfig : public ModuleConfig::CModuleConfigImpl<SinkFilterParams> {
 public:
  CSinkFilterConfig(CSink* sink, SinkFilterParams* params);
  BOOL IsParamTransient(const GUID*) override { return FALSE; }
  HRESULT CheckSettingsVersion() override { return m_nSettingsVersion == 3 ? S_OK : E_FAIL; }
  HRESULT ApplyParams(LONG count, const GUID* ids, VARIANT* reason) override;
  // The readable registry form keeps the file limit apart from Stream ID, which share a display name.
  STDMETHODIMP SaveToRegistry(HKEY root, LPCWSTR key, BOOL readable) override;
  STDMETHODIMP LoadFromRegistry(HKEY root, LPCWSTR key, BOOL readable) override;

 private:
  CSink* sink_;
};

// The settings record, constructed before the settings object binds its parameters to it and
// destroyed after them.
struct CSinkParamsHolder {
  SinkFilterParams params_;
};

class CSink : public CUnknown,
              public IFileSinkFilter,
              public ISpecifyPropertyPages,
              private CSinkParamsHolder,
              public CSinkFilterConfig {
 public:
  CSink(LPUNKNOWN pUnk, HRESULT* phr);
  ~CSink() override;
  static CUnknown* CreateInstance(LPUNKNOWN pUnk, HRESULT* phr);

  DECLARE_IUNKNOWN
  STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void** ppv) override;

  // IFileSinkFilter
  STDMETHODIMP SetFileName(LPCOLESTR pszFileName, const AM_MEDIA_TYPE* pmt) override;
  STDMETHODIMP GetCurFile(LPOLESTR* ppszFileName, AM_MEDIA_TYPE* pmt) override;
  // ISpecifyPropertyPages
  STDMETHODIMP GetPages(CAUUID* pPages) override;

  HRESULT ApplySettings(LONG count, const GUID* ids, VARIANT* reason);

  // Output files, splitting and statistics.
  HRESULT OpenOutputFiles(const char16_t* name);
  // Closes both files; at the end of a run (final) the bytes still held in the unbuffered mode go
  // to the last file.
  HRESULT CloseOutputFiles(bool final_close);
  HRESULT WriteSample(const uint8_t* data, uint64_t length, int64_t time);
  std::u16string MakeSplitFileName(int number);
  std::u16string NextSplitFileName();
  void ResetOutputState();
  HRESULT WriteIndexPrologue(const char16_t* name);

  SinkFilterParams& Params() { return params_; }
  CSinkFilter* Filter() const { return filter_; }
  CSinkInputPin* Pin() const { return pin_; }
  CCritSec& FilterLock() { return filter_lock_; }
  HANDLE IndexFile() const { return index_file_; }
  void SetIndexMode(index_sink_filter::IndexFileMode mode);

  bool indexStarted = false;
  bool indexSuspended = false;

 private:
  friend class CSinkInputPin;
  friend class CSinkFilterConfig;
  // Creates File Name + "~tmp" as a new file that disappears when closed; never touches an existing
  // file. 0 or the system error.
  DWORD ProbeLocation(const std::u16string& name);
  std::u16string FileName() const;
  void SetFileNameField(const std::u16string& name);
  HRESULT SetParam(const GUID& id, VARIANT v);
  // Writes a whole block to the media file, flushed in the unbuffered mode; the system error or 0.
  DWORD WriteMedia(const uint8_t* data, uint64_t length);
  void AddBytes(uint64_t n);
  HRESULT StartSplitFile(const std::u16string& name, int64_t time);

  CCritSec filter_lock_;
  CCritSec receive_lock_;
  CSinkFilter* filter_ = nullptr;
  CSinkInputPin* pin_ = nullptr;
  ComPtr<IUnknown> seeking_;
  HANDLE media_file_ = INVALID_HANDLE_VALUE;
  HANDLE index_file_ = INVALID_HANDLE_VALUE;
  std::string index_file_name_;
  // The index file under a temporary name until it is closed with records in it.
  cli::PendingFile index_pending_;
  uint32_t files_opened_ = 0;
  int32_t split_number_ = 0;
  bool switch_pending_ = false;
  bool internal_rename_ = false;
  DWORD last_open_error_ = 0;
  uint32_t sector_size_ = 4096;
  int64_t file_start_time_ = 0;
  std::u16string split_base_name_;
  std::u16string split_extension_;
  bool limit_reached_ = false;
};

const AMOVIESETUP_FILTER* IndexSinkSetup();
