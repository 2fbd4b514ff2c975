// Filters for tests: a raw source that pushes samples of a given media type and times, and a
// recording sink that keeps the bytes, times, flags and media types it receives.
#pragma once

#include <dshow/comptr.h>
#include <dshow/streams.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace dshow_test {

struct RawFrame {
  std::vector<BYTE> data;
  REFERENCE_TIME start = 0;
  REFERENCE_TIME stop = 0;
  bool has_time = true;
  bool sync = true;
  bool discontinuity = false;
  bool preroll = false;
};

// {6B1C0E61-3C61-4B7E-9D55-3E7B7F1A0A01}
DEFINE_GUID(CLSID_DShowTestRawSource, 0x6B1C0E61, 0x3C61, 0x4B7E, 0x9D, 0x55, 0x3E, 0x7B, 0x7F, 0x1A, 0x0A,
            0x01);
// {6B1C0E61-3C61-4B7E-9D55-3E7B7F1A0A02}
DEFINE_GUID(CLSID_DShowTestRecordingSink, 0x6B1C0E61, 0x3C61, 0x4B7E, 0x9D, 0x55, 0x3E, 0x7B, 0x7F, 0x1A,
            0x0A, 0x02);

class RawSourceFilter;

class RawSourcePin : public CBaseOutputPin {
 public:
  RawSourcePin(RawSourceFilter* filter, HRESULT* phr);
  ~RawSourcePin() override;
  STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void** ppv) override;

  HRESULT CheckMediaType(const CMediaType* pmt) override;
  HRESULT GetMediaType(int iPosition, CMediaType* pmt) override;
  HRESULT DecideBufferSize(IMemAllocator* pAlloc, ALLOCATOR_PROPERTIES* pProps) override;
  HRESULT Active() override;
  HRESULT Inactive() override;
  // Restarts delivery from a new position (called by the seeking object).
  HRESULT Restart(REFERENCE_TIME start);

 private:
  class Seeker : public CSourceSeeking {
   public:
    Seeker(RawSourcePin* pin, HRESULT* phr);
    RawSourcePin* pin;
    CCritSec lock;

   protected:
    HRESULT ChangeStart() override;
    HRESULT ChangeStop() override { return S_OK; }
    HRESULT ChangeRate() override { return S_OK; }
  };
  void StartThread();
  void StopThread();
  void Run();
  RawSourceFilter* source_;
  Seeker* seeker_ = nullptr;
  std::thread thread_;
  std::atomic<bool> stop_{false};
};

// Pushes its frames from Pause on; EOS after the last one.
class RawSourceFilter : public CBaseFilter {
 public:
  RawSourceFilter(const CMediaType& mt, std::vector<RawFrame> frames, HRESULT* phr);
  ~RawSourceFilter() override;
  static CUnknown* CreateInstance(LPUNKNOWN, HRESULT* phr);
  // Frames of `frame_bytes` each from a file, `duration` apart.
  static std::vector<RawFrame> FramesFromFile(const std::string& path, size_t frame_bytes,
                                              REFERENCE_TIME duration);

  int GetPinCount() override { return 1; }
  CBasePin* GetPin(int n) override;
  const CMediaType& Type() const { return mt_; }
  const std::vector<RawFrame>& Frames() const { return frames_; }
  LONG buffers = 2;

 private:
  friend class RawSourcePin;
  CCritSec lock_;
  CMediaType mt_;
  std::vector<RawFrame> frames_;
  RawSourcePin* pin_ = nullptr;
  size_t next_ = 0;
  size_t first_ = 0;  // where a run starts (moved by seeking)
};

struct Record {
  std::vector<BYTE> data;
  REFERENCE_TIME start = 0, stop = 0;
  HRESULT time_result = S_OK;
  bool sync = false, discontinuity = false, preroll = false;
  bool type_changed = false;
  CMediaType type;
};

class RecordingSinkFilter;

// A sample call that the recording sink's allocator makes fail, to test how a filter upstream
// handles it: GetPointer fails with E_POINTER, the others with VFW_E_BUFFER_OVERFLOW (the answer of
// SetActualDataLength beyond the buffer).
enum class SampleFault {
  kNone,
  kGetPointer,
  kSetTime,
  kSetActualDataLength,
  kSetSyncPoint,
  kSetDiscontinuity
};

class RecordingPin : public CRenderedInputPin {
 public:
  RecordingPin(RecordingSinkFilter* filter, HRESULT* phr);
  HRESULT CheckMediaType(const CMediaType* pmt) override;
  STDMETHODIMP GetAllocator(IMemAllocator** ppAllocator) override;
  STDMETHODIMP Receive(IMediaSample* pSample) override;
  STDMETHODIMP EndOfStream() override;
  STDMETHODIMP BeginFlush() override;
  STDMETHODIMP EndFlush() override;
  STDMETHODIMP NewSegment(REFERENCE_TIME tStart, REFERENCE_TIME tStop, double dRate) override;

 private:
  RecordingSinkFilter* sink_;
};

// Renderer that records what it receives. Accepts any type unless `accept_major` is set.
class RecordingSinkFilter : public CBaseFilter, public IAMFilterMiscFlags {
 public:
  explicit RecordingSinkFilter(HRESULT* phr, LPUNKNOWN pUnk = nullptr);
  ~RecordingSinkFilter() override;
  static CUnknown* CreateInstance(LPUNKNOWN pUnk, HRESULT* phr);
  DECLARE_IUNKNOWN
  STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void** ppv) override;
  STDMETHODIMP_(ULONG) GetMiscFlags() override { return AM_FILTER_MISC_FLAGS_IS_RENDERER; }

  int GetPinCount() override { return 1; }
  CBasePin* GetPin(int n) override { return n == 0 ? pin_ : nullptr; }

  // What was received (copies, taken under the lock).
  std::vector<Record> Records();
  int EndOfStreamCount();
  std::vector<std::string> Log();  // "sample", "eos", "begin-flush", "end-flush", "segment"
  void Clear();
  // Wait (on the sink's own notification, not by polling) until at least `n` samples or
  // end-of-stream notices arrived; false after `limit` (tests report that with a message).
  bool WaitForRecords(size_t n, std::chrono::milliseconds limit = std::chrono::seconds(20));
  bool WaitForEndOfStream(int n = 1, std::chrono::milliseconds limit = std::chrono::seconds(20));

  GUID accept_major = GUID_NULL;
  GUID accept_subtype = GUID_NULL;
  HRESULT receive_result = S_OK;                  // returned by Receive after recording
  SampleFault sample_fault = SampleFault::kNone;  // set before connecting
  bool keep_data = true;
  std::atomic<int> receive_delay_ms{0};

 private:
  friend class RecordingPin;
  CCritSec lock_;
  std::mutex rec_mutex_;
  std::condition_variable rec_cv_;
  RecordingPin* pin_ = nullptr;
  ComPtr<IUnknown> seeking_;
  std::vector<Record> records_;
  std::vector<std::string> log_;
  int eos_ = 0;
};

}  // namespace dshow_test

namespace dshow_test {

// Calls a module's DllRegisterServer (the module stays loaded). False when it cannot be loaded.
bool RegisterModule(const std::string& path);

// The filter's pin of that direction, skipping the first `skip` of them (AddRef'd), or null.
IPin* FirstPin(IBaseFilter* f, PIN_DIRECTION want, int skip = 0);

// A converter between two subtypes of one major type that copies the bytes; several classes of it
// can be registered (by class identifier) to test the graph's choice by merit and preference.
class ConverterFilter : public CTransformFilter {
 public:
  ConverterFilter(REFCLSID clsid, GUID major, GUID in_sub, GUID out_sub);
  HRESULT CheckInputType(const CMediaType* mt) override;
  HRESULT CheckTransform(const CMediaType* in, const CMediaType* out) override;
  HRESULT DecideBufferSize(IMemAllocator* a, ALLOCATOR_PROPERTIES* p) override;
  HRESULT GetMediaType(int i, CMediaType* mt) override;
  HRESULT Transform(IMediaSample* in, IMediaSample* out) override;

 private:
  GUID major_, in_, out_;
};

// Registers a converter class in this process: creatable by CoCreateInstance and listed with the
// media framework (legacy filter category) with the given merit.
HRESULT RegisterConverter(REFCLSID clsid, LPCWSTR name, DWORD merit, GUID major, GUID in_sub, GUID out_sub);
void RevokeConverters();

// A renderer that pulls a byte stream through CPullPin and keeps the bytes.
class PullSinkFilter : public CBaseFilter {
 public:
  explicit PullSinkFilter(HRESULT* phr, LONG align = 1, LONG buffer = 4096);
  ~PullSinkFilter() override;
  int GetPinCount() override { return 1; }
  CBasePin* GetPin(int n) override;
  std::vector<BYTE> Data();
  int EndOfStreamCount();
  std::vector<REFERENCE_TIME> Starts();

 private:
  class Pin;
  class Puller;
  friend class Pin;
  friend class Puller;
  CCritSec lock_;
  Pin* pin_;
  std::mutex mu_;
  std::vector<BYTE> data_;
  std::vector<REFERENCE_TIME> starts_;
  int eos_ = 0;
  LONG align_, buffer_;
};

}  // namespace dshow_test
