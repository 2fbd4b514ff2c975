// The MP4 multiplexer filter: input pins per compressed stream, one output pin into a file writer's
// IStream, the mp4_mux engine run on the upstream streaming threads.
#pragma once

#include <dshow/streams.h>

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

// {B4633EA7-2795-4120-8DB1-55A3B1510B61}
DEFINE_GUID(CLSID_MP4Muxer, 0xB4633EA7, 0x2795, 0x4120, 0x8D, 0xB1, 0x55, 0xA3, 0xB1, 0x51, 0x0B, 0x61);
DEFINE_GUID(CLSID_MP4MuxerAboutPage, 0x1D48FC72, 0xA414, 0x4F7D, 0x8D, 0x89, 0x6C, 0x5D, 0x70, 0x38, 0xAB,
            0x12);
DEFINE_GUID(CLSID_MP4MuxerPropPage, 0xA7580C5B, 0x4A94, 0x434F, 0xA0, 0xE3, 0xBC, 0x34, 0x29, 0xD7, 0x70,
            0x09);

DEFINE_GUID(MP4MUX_OutputFileFormat, 0x67F699AE, 0x4856, 0x4292, 0x99, 0xF1, 0xBB, 0x6F, 0xDB, 0x59, 0x6E,
            0x43);
DEFINE_GUID(MP4MUX_Compatibility, 0xAB50A92F, 0x1AF8, 0x4F03, 0xA3, 0x5B, 0x7E, 0xDE, 0xF9, 0x5A, 0xE1, 0xF0);
DEFINE_GUID(MP4MUX_CurrentTime, 0x895E4A88, 0x2F56, 0x4503, 0x97, 0xE4, 0xF9, 0xE6, 0xC3, 0x50, 0x70, 0xAF);
DEFINE_GUID(MP4MUX_TimesFromSamples, 0xFD0BD388, 0x078B, 0x4F13, 0x9C, 0x89, 0x16, 0x76, 0x03, 0x96, 0xEC,
            0x03);
DEFINE_GUID(MP4MUX_SequenceLength, 0x43BE713B, 0x6699, 0x425C, 0xB8, 0x47, 0x21, 0xB7, 0xD5, 0xB8, 0xAD,
            0x85);
DEFINE_GUID(MP4MUX_SonyPSP, 0x06B6F55B, 0x8F2F, 0x4308, 0x9B, 0xC7, 0x4B, 0x64, 0x48, 0xE7, 0xB3, 0x22);
DEFINE_GUID(MP4MUX_ISMA, 0x9E350C55, 0x309F, 0x482A, 0xA6, 0x5D, 0xB3, 0x72, 0x32, 0x47, 0x09, 0xCE);
DEFINE_GUID(MP4MUX_IPod, 0x7FEED62E, 0x7300, 0x4C84, 0x8B, 0xC2, 0xD3, 0x42, 0xEC, 0x15, 0xAC, 0xB0);
DEFINE_GUID(MP4MUX_Flash, 0x1482F00C, 0x0415, 0x4FC8, 0x95, 0x4F, 0xB4, 0x5C, 0xA2, 0x5B, 0x42, 0xA4);
DEFINE_GUID(MP4MUX_Quicktime, 0x9F70A4FF, 0x0B62, 0x499C, 0x92, 0x1A, 0xBA, 0xBA, 0xF3, 0xE9, 0x5D, 0x1D);
DEFINE_GUID(MP4MUX_RemoveSEI, 0x2CA7BE73, 0x585F, 0x4D80, 0xAB, 0x96, 0x77, 0x0F, 0xE2, 0xA6, 0xC9, 0x35);
DEFINE_GUID(MP4MUX_KeepAUD, 0x26E31D9E, 0x228A, 0x4ACE, 0xA0, 0x5E, 0xC0, 0x1B, 0x4E, 0x89, 0xDF, 0xB2);
DEFINE_GUID(MP4MUX_KeepPS, 0xFFDEA675, 0xB47C, 0x458E, 0xA0, 0xEB, 0x40, 0x3E, 0xC8, 0xFD, 0x50, 0x58);
DEFINE_GUID(MP4MUX_OutputFileName, 0x9ABE6978, 0x4304, 0x42B6, 0x9C, 0x55, 0xEC, 0x6A, 0x62, 0xD3, 0x11,
            0xE3);
DEFINE_GUID(MP4MUX_FormatVersion, 0x277AA7A4, 0xCF30, 0x4C84, 0x89, 0xBF, 0x5D, 0xFE, 0xCE, 0x9A, 0xAE, 0x57);
DEFINE_GUID(MP4MUX_OwnerCode, 0x427CD7D8, 0xC6EC, 0x4620, 0xBA, 0xFF, 0x41, 0xF0, 0x88, 0x34, 0x6B, 0xAB);
DEFINE_GUID(MP4MUX_AtomOrder, 0xBBED4372, 0xBE86, 0x4437, 0xA5, 0x9E, 0x1A, 0x80, 0x0D, 0x48, 0x12, 0xC3);

// Subtypes of the suite's encoder filters and of AMR audio.
DEFINE_GUID(MEDIASUBTYPE_VeltraneMpeg4, 0xA963763D, 0xB0A4, 0x4F81, 0xA2, 0x96, 0xC4, 0x31, 0x99, 0xC3, 0x89,
            0xB4);
DEFINE_GUID(MEDIASUBTYPE_VeltraneAvc, 0x8D2D71CB, 0x243F, 0x45E3, 0xB2, 0xD8, 0x5F, 0xD7, 0x96, 0x7E, 0xC0,
            0x9B);
DEFINE_GUID(MEDIASUBTYPE_AmrA, 0x99C00BDC, 0x3BF1, 0x4889, 0x98, 0x73, 0xF1, 0x17, 0x8D, 0x3C, 0x56, 0x79);
DEFINE_GUID(MEDIASUBTYPE_AmrB, 0xCA9A0EDC, 0x38B0, 0x4FA6, 0xB3, 0x4A, 0x30, 0x19, 0x54, 0x3A, 0x0C, 0x57);
DEFINE_GUID(MEDIATYPE_ScriptCommandType, 0x73636D64, 0x0000, 0x0010, 0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B,
            0x71);
DEFINE_GUID(MEDIATYPE_Mp4MuxOutput, 0x93C6E675, 0xEBA1, 0x476C, 0xBF, 0xAA, 0x54, 0x5C, 0x7F, 0x69, 0x1C,
            0xAC);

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
