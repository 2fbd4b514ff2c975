// The MP4 multiplexer filter: input pins per compressed stream, one output pin into a file writer's
// IStream, the mp4_mux engine run on the upstream streaming threads.
#pragma once

#include <dshow/streams.h>

#include <mp4_mux_filter/ids.h>

#include <ModuleConfig.h>
#include <mp4_mux/mp4_mux.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "file_fixup.h"
#include "mux_input_pin.h"
#include "stream_pipe.h"

namespace veltrane {
namespace mp4muxer {

enum : uint32_t { kKindVideo = 0x76696465, kKindAudio = 0x736F756E };

struct tagMP4MuxerParams {
  int outputFormat;
  int compatibility;
  int64_t currentTime;  // 64-bit, as the settings library stores it
  BSTR outputFileName;
  LONG timesFromSamples;
  int sequenceLength;
  int unused;
  int atomOrder;
  LONG removeSEI;
  LONG keepPS;
  LONG keepAUD;
  LONG isma;
  LONG sonyPSP;
  LONG iPod;
  LONG quicktime;
  LONG flash;
  unsigned short formatVersion;
  unsigned short ownerCode;
};

class CMP4MuxerFilter;

// The output pin's wrapper of the file writer's stream, and the byte and bit stream class (the input
// pin builds AAC configurations with its bit writer).
namespace streams {
class CMP4IStream {
 public:
  explicit CMP4IStream(IStream* stream);  // takes the caller's reference
  virtual ~CMP4IStream() = default;
  HRESULT Write(const void* data, ULONG size, ULONG* written);
  ULONGLONG GetSize();
  HRESULT Seek(ULONGLONG offset);
  void SetPatchMode(bool on) { patch_ = on; }

 private:
  ComPtr<IStream> stream_;
  ULONGLONG count_ = 0;
  bool patch_ = false;
};

// Big-endian byte and bit stream over an owned buffer (memory, a whole file, or one made by
// Create), a pull reader, or a CMP4IStream sink. Bits go most significant first. Byte reads start
// at the read position, which bit reads move on only after a whole byte.
class CMP4BaseStream {
 public:
  virtual ~CMP4BaseStream();
  // Writes go to the sink: bytes directly, bits through a staging byte. The sink is not owned.
  virtual HRESULT OpenSink(CMP4IStream* stream);
  // Reads through the reader (which must report its whole length as available); referenced.
  virtual HRESULT OpenReader(IAsyncReader* reader);
  virtual HRESULT OpenMemory(const BYTE* data, ULONG size);
  // Reads the whole file into a new owned buffer (the file opened without sharing).
  virtual HRESULT OpenFile(LPCWSTR name);
  virtual HRESULT Create(ULONG size);
  virtual BYTE* GetBuffer() { return buffer_; }
  virtual ULONG GetRemaining() { return remaining_; }
  virtual ULONG GetReadPosition() { return static_cast<ULONG>(read_pos_); }
  virtual ULONG GetWrittenBytes() { return static_cast<ULONG>(bytes_written_); }
  // position 0: at the read position, which advances; otherwise at that position, which does not.
  virtual HRESULT ReadBytes(BYTE* data, ULONG size, ULONG position);
  virtual HRESULT ReadBit(BYTE* bit);
  virtual HRESULT ReadU8(BYTE* v);
  // Integer part and 1/256 fraction, one byte each.
  virtual HRESULT ReadFixed8(double* v);
  virtual HRESULT ReadU16(WORD* v);
  virtual HRESULT ReadU24(DWORD* v);
  // Integer part and 1/65536 fraction, 16 bits each.
  virtual HRESULT ReadFixed16(double* v);
  virtual HRESULT ReadU32(DWORD* v);
  virtual HRESULT ReadU64(ULONGLONG* v);
  virtual HRESULT ReadBits(int count, DWORD* value);
  // Null data writes that many zero bytes.
  virtual HRESULT WriteBytes(const BYTE* data, ULONG size);
  virtual HRESULT WriteBit(int bit);
  virtual HRESULT WriteU8(BYTE v);
  virtual HRESULT WriteFixed8(double value);
  virtual HRESULT WriteU16(WORD v);
  virtual HRESULT WriteU24(DWORD v);
  virtual HRESULT WriteFixed16(double value);
  virtual HRESULT WriteU32(DWORD v);
  virtual HRESULT WriteU64(DWORD low, DWORD high);
  virtual HRESULT WriteBits(int count, DWORD value);
  HRESULT AlignWrite();

 private:
  void Close();
  // One byte of the source at a position.
  HRESULT ByteAt(ULONGLONG position, BYTE* b);
  HRESULT ReadBig(int bytes, ULONGLONG* v);
  HRESULT WriteBig(int bytes, ULONGLONG v);

  BYTE* buffer_ = nullptr;
  ULONG size_ = 0;
  ULONG cursor_ = 0;
  ULONG remaining_ = 0;
  ULONGLONG read_pos_ = 0;
  ULONGLONG bit_pos_ = 0;
  ULONGLONG bits_written_ = 0;
  ULONGLONG bytes_written_ = 0;
  ComPtr<IAsyncReader> reader_;
  CMP4IStream* sink_ = nullptr;
  BYTE staging_ = 0;
};
}  // namespace streams

class CMP4BaseInputPin : public CMuxInputPin {
 public:
  CMP4BaseInputPin(const WCHAR* name, CMP4MuxerFilter* filter, CCritSec* lock, HRESULT* phr);
  ~CMP4BaseInputPin() override;

  HRESULT Active() override;
  HRESULT CheckMediaType(const CMediaType* pmt) override;
  HRESULT CompleteConnect(IPin* pReceivePin) override { return CBaseInputPin::CompleteConnect(pReceivePin); }
  STDMETHODIMP Disconnect() override;
  HRESULT StopStream() override;
  bool ClosePipe();

  BufferStream* Writer() const { return writer_; }
  uint32_t Kind() const { return kind_; }
  uint32_t CodecKey() const { return codec_key_; }
  const std::vector<BYTE>& Configuration() const { return config_; }
  Mp4StreamInfo Description() const;

 private:
  CMP4MuxerFilter* Mux() const;
  HRESULT AnalyseVideoType(const CMediaType* pmt);
  HRESULT AnalyseAudioType(const CMediaType* pmt);
  HRESULT AddNextPinIfNeeded(uint32_t kind);
  void SetConfiguration(const BYTE* p, size_t n);

  CMediaType stored_;
  uint32_t kind_ = 0;
  uint32_t codec_key_ = 0;
  StreamPipe* pipe_ = nullptr;
  BufferStream* writer_ = nullptr;
  double duration_ = 0;
  DWORD bit_rate_ = 0;
  DWORD config_length_ = 0;
  DWORD width_ = 0, height_ = 0;
  WORD aspect_x_ = 0, aspect_y_ = 0;
  BYTE channels_ = 0;
  std::vector<BYTE> config_;
  bool description_sent_ = false;
};

class CMP4BaseOutputPin : public CBaseOutputPin {
 public:
  CMP4BaseOutputPin(CMP4MuxerFilter* filter, CCritSec* lock, HRESULT* phr);
  ~CMP4BaseOutputPin() override;
  STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void** ppv) override;
  HRESULT CheckConnect(IPin* pPin) override;
  HRESULT CheckMediaType(const CMediaType* pmt) override;
  HRESULT GetMediaType(int iPosition, CMediaType* pmt) override;
  HRESULT DecideBufferSize(IMemAllocator* pAlloc, ALLOCATOR_PROPERTIES* pProps) override;
  HRESULT Active() override;
  HRESULT Inactive() override;
  HRESULT BreakConnect() override;
  HRESULT DeliverEndOfStream() override;

  HRESULT Write(const void* data, ULONG size, ULONG* written);
  ULONGLONG GetSize();
  HRESULT SeekTo(ULONGLONG offset);
  void BeginPatch();
  HRESULT EndPatch();
  HRESULT LastWriteError() const { return last_error_; }

 private:
  CMP4MuxerFilter* mux_;
  IPin* peer_ = nullptr;
  std::unique_ptr<streams::CMP4IStream> stream_;
  ComPtr<IFileSinkFilter2> sink_;
  ULONGLONG patch_size_ = 0;
  HRESULT last_error_ = S_OK;
};

class CInputPinsCollection {
 public:
  void Add(CMP4BaseInputPin* pin) { pins_.push_back(pin); }
  const std::vector<CMP4BaseInputPin*>& Pins() const { return pins_; }
  bool Remove(CMP4BaseInputPin* pin);
  CMP4BaseInputPin* GetAt(int i) const {
    return i >= 0 && i < Count() ? pins_[static_cast<size_t>(i)] : nullptr;
  }
  int Count() const { return static_cast<int>(pins_.size()); }
  HRESULT ActivateAll();
  void StopAll();
  bool AllEnded() const;
  void ClosePipes();
  void DisconnectAll();

 private:
  std::vector<CMP4BaseInputPin*> pins_;
};

class CMP4MuxerParams : public ModuleConfig::CModuleConfigImpl<tagMP4MuxerParams> {
 public:
  CMP4MuxerParams();
  ~CMP4MuxerParams() override;
  void InitParams();

 protected:
  tagMP4MuxerParams m_Params{};
};

class CMP4MuxerFilter : public CBaseFilter,
                        public ISpecifyPropertyPages,
                        public CMP4MuxerParams,
                        public CMuxPinHost {
 public:
  CMP4MuxerFilter(LPUNKNOWN pUnk, HRESULT* phr);
  ~CMP4MuxerFilter() override;
  static CUnknown* CreateInstance(LPUNKNOWN pUnk, HRESULT* phr);

  DECLARE_IUNKNOWN
  STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void** ppv) override;
  int GetPinCount() override;
  CBasePin* GetPin(int n) override;
  const AMOVIESETUP_FILTER* GetSetupData() override;
  virtual HRESULT Init();

  STDMETHODIMP Stop() override;
  STDMETHODIMP Pause() override;
  STDMETHODIMP Run(REFERENCE_TIME tStart) override;
  STDMETHODIMP QueryFilterInfo(FILTER_INFO* pInfo) override;
  STDMETHODIMP QueryVendorInfo(LPWSTR* pVendorInfo) override;
  STDMETHODIMP GetPages(CAUUID* pPages) override;

  // Settings hooks.
  HRESULT CheckSettingsVersion() override;
  HRESULT ApplyParams(LONG count, const GUID* ids, VARIANT* reason) override;
  HRESULT SetCompatibilitySwitch(const GUID& id, bool on);
  void LoadSettings();
  void SaveSettings();

  HRESULT AddInputPin();
  int CountConnectedInputs();
  int CountInputsOfKind(uint32_t kind);
  // CMuxPinHost
  int CountUnconnectedInputs() override;
  void RemoveInputPin(CMuxInputPin* pin) override;
  HRESULT MuxSample(CMuxInputPin* pin, IMediaSample* sample) override;
  void MuxFailed(CMuxInputPin*, HRESULT hr) override { ReportFailure(hr); }
  HRESULT MuxStreamEnded(CMuxInputPin* pin) override;
  HRESULT WritePatches();
  static uint32_t mp4_output_transfer(BufferStream* stream, uint8_t* data, uint32_t size);

  mp4_mux_instance* Engine() const { return engine_; }
  const Mp4MuxSettings& EngineSettings() const { return engine_settings_; }
  Mp4MuxSettings& MutableEngineSettings() { return engine_settings_; }
  const tagMP4MuxerParams& Params() const { return m_Params; }
  CCritSec* PinLock() { return &pin_lock_; }
  CMP4BaseOutputPin* OutputPin() { return output_; }
  void ReportFailure(HRESULT hr);

 private:
  void WriteEngineSettings();
  void EndEngine();

  CCritSec filter_lock_;
  CCritSec receive_lock_;
  CCritSec pin_lock_;
  CCritSec finish_lock_;
  CInputPinsCollection inputs_;
  CMP4BaseOutputPin* output_ = nullptr;
  Mp4MuxSettings engine_settings_{};
  std::string ansi_name_;
  mp4_mux_instance* engine_ = nullptr;
  StreamPipe* output_pipe_ = nullptr;
  BufferStream* output_stream_ = nullptr;
  int input_counter_ = 0;
  std::atomic<bool> failed_{false};
};

// The filter's registration data.
const AMOVIESETUP_FILTER* MP4MuxerSetup();

}  // namespace mp4muxer
}  // namespace veltrane
