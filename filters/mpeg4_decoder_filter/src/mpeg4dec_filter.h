// The MPEG-4 video decoder filter: compressed MPEG-4 Part 2 / H.263 in, uncompressed pictures out,
// decoded synchronously on the upstream streaming thread through the outside decoder engine.
#pragma once

#include <dshow/streams.h>

#include <IModuleConfig.h>
#include <ModuleConfig.h>
#include <dynpin.h>

#include <vector>

#include "mpeg4_dec_engine.h"

// {B4FB22A2-3856-4785-85CB-1EBA558E7FAA}
DEFINE_GUID(CLSID_Mpeg4Decoder, 0xB4FB22A2, 0x3856, 0x4785, 0x85, 0xCB, 0x1E, 0xBA, 0x55, 0x8E, 0x7F, 0xAA);
DEFINE_GUID(CLSID_Mpeg4DecoderAboutPage, 0x5231536B, 0x247B, 0x4F80, 0x8C, 0x76, 0x82, 0xE8, 0x82, 0x7C, 0x43,
            0x93);
DEFINE_GUID(CLSID_Mpeg4DecoderSettingsPage, 0x64FBC089, 0xB802, 0x490F, 0xB2, 0x97, 0xB9, 0xFF, 0x27, 0xBC,
            0x49, 0xD1);

DEFINE_GUID(M4VD_SkipMode, 0xEAEF287C, 0xDBB7, 0x41A4, 0xAF, 0xC7, 0xC0, 0xAE, 0x1D, 0x06, 0x80, 0x52);
DEFINE_GUID(M4VD_SkipMode2, 0x9CF1A330, 0xE72B, 0x4A6D, 0xBB, 0xE8, 0x19, 0x95, 0x95, 0x94, 0x45, 0x46);
DEFINE_GUID(M4VD_ErrorResilience, 0x2A75B92C, 0x4254, 0x492F, 0x89, 0xC7, 0x7D, 0x15, 0x52, 0x6A, 0x3E, 0xB6);
DEFINE_GUID(M4VD_ErrorResilience2, 0xBB8F00E9, 0x655B, 0x47C4, 0x96, 0x6A, 0xA4, 0xB4, 0xBB, 0xF8, 0xD2,
            0xD2);
DEFINE_GUID(M4VD_PostProcessing, 0x1C6CB2A1, 0xF5B1, 0x444F, 0x87, 0x4B, 0x42, 0x1A, 0xEE, 0x6F, 0x07, 0x0A);
DEFINE_GUID(M4VD_PostProcessing2, 0x9CF1A334, 0xE72B, 0x4A6D, 0xBB, 0xE8, 0x19, 0x95, 0x95, 0x94, 0x45, 0x46);
DEFINE_GUID(M4VD_DeblockStrength, 0x6961D126, 0x9D2C, 0x4DCF, 0x97, 0x8A, 0x35, 0xF3, 0xDE, 0xD7, 0x42, 0xEC);
DEFINE_GUID(M4VD_Brightness, 0x6FE0B202, 0x139C, 0x477A, 0x8C, 0x4E, 0xF4, 0xC9, 0x0E, 0x0F, 0x10, 0xE2);
DEFINE_GUID(M4VD_Brightness2, 0x9CF1A336, 0xE72B, 0x4A6D, 0xBB, 0xE8, 0x19, 0x95, 0x95, 0x94, 0x45, 0x46);
DEFINE_GUID(M4VD_Contrast, 0x23E2776D, 0x3BB5, 0x4AA5, 0x95, 0x63, 0x4D, 0xBE, 0x5A, 0xF9, 0x53, 0x9E);
DEFINE_GUID(M4VD_DisplayOSD, 0x1AA0B563, 0x97A0, 0x4A86, 0xBB, 0x67, 0x1E, 0x01, 0x1F, 0xCF, 0xB0, 0x27);
DEFINE_GUID(M4VD_DisplayOSD2, 0xF5C51906, 0xED89, 0x4C6E, 0x9C, 0x37, 0xA5, 0xCC, 0xB3, 0x4F, 0x53, 0x89);
DEFINE_GUID(M4VD_Deinterlace, 0x9FD4B881, 0x4E34, 0x4290, 0xAC, 0x21, 0xD3, 0xEF, 0x55, 0x5B, 0xE3, 0x08);
DEFINE_GUID(M4VD_Deinterlace2, 0x9CF1A332, 0xE72B, 0x4A6D, 0xBB, 0xE8, 0x19, 0x95, 0x95, 0x94, 0x45, 0x46);
DEFINE_GUID(M4VD_IdctPrecision, 0x9CF1A333, 0xE72B, 0x4A6D, 0xBB, 0xE8, 0x19, 0x95, 0x95, 0x94, 0x45, 0x46);
DEFINE_GUID(M4VD_DecodedFrames, 0x575BA759, 0x6F13, 0x4A84, 0xA1, 0x26, 0x00, 0x5A, 0x55, 0x23, 0xD2, 0x03);
DEFINE_GUID(M4VD_SkippedFrames, 0x592A9FAB, 0xCBF8, 0x4592, 0xA0, 0xB2, 0x21, 0xD0, 0xC7, 0x9D, 0xAC, 0xE4);
DEFINE_GUID(M4VD_MediaTimeStart, 0x3903A73E, 0x6A89, 0x4E09, 0x8E, 0x9F, 0x95, 0xE8, 0xA5, 0x6F, 0x61, 0x4D);
DEFINE_GUID(M4VD_MediaTimeStop, 0xBCF5D243, 0xB80E, 0x400A, 0x9B, 0x60, 0x03, 0x5A, 0x1D, 0x3E, 0x5C, 0x38);
DEFINE_GUID(M4VD_ResetStatistics, 0x164966A1, 0x2BFD, 0x4C74, 0xA8, 0x0E, 0xE5, 0x76, 0x9A, 0x21, 0x9B, 0x9F);
DEFINE_GUID(M4VD_Reserved, 0xA8958092, 0x182D, 0x4F9B, 0xA1, 0xCD, 0x21, 0x99, 0x20, 0x19, 0x48, 0x0B);
DEFINE_GUID(M4VD_StreamOrder, 0x938C1C39, 0x2D34, 0x4EE5, 0x97, 0x89, 0xE6, 0x7C, 0x0D, 0x1A, 0xDD, 0x40);
DEFINE_GUID(M4VD_WholeFramePerSample, 0x2F9C2BA1, 0x39F8, 0x4AE7, 0xBC, 0x94, 0x46, 0xD2, 0x6A, 0x94, 0x8F,
            0xF2);

// {6118A160-0FF0-43C8-94E4-345AC9E9F362}: a snapshot of the current picture through GetValue.
DEFINE_GUID(M4VD_Capture, 0x6118A160, 0x0FF0, 0x43C8, 0x94, 0xE4, 0x34, 0x5A, 0xC9, 0xE9, 0xF3, 0x62);
DEFINE_GUID(IID_IMPEG4DecAnalyzer, 0xAD2CBF3D, 0xDD35, 0x49D7, 0xAE, 0x94, 0xB1, 0x23, 0xDA, 0xBC, 0x73,
            0xBC);
DEFINE_GUID(IID_IMPEGVideoDecoderStreamInfo, 0x7774C2E7, 0x0207, 0x4B15, 0xB0, 0x23, 0x85, 0x18, 0xD1, 0xAA,
            0x9E, 0x0B);

struct IMPEG4DecAnalyzer : public IUnknown {
  virtual HRESULT GetPictureAnalysis(void** analysis) = 0;
};

// A stream-information callback: a plain object, not reference counted.
struct IMPEGVideoDecoderStreamInfoCallback {
  virtual void OnStreamInfo(const void* info) = 0;
};

struct IMPEGVideoDecoderStreamInfo : public IUnknown {
  virtual HRESULT RegisterStreamInfoCallback(IMPEGVideoDecoderStreamInfoCallback* callback) = 0;
  virtual HRESULT UnregisterStreamInfoCallback(IMPEGVideoDecoderStreamInfoCallback* callback) = 0;
  virtual HRESULT Reserved1() = 0;
  virtual HRESULT Reserved2() = 0;
  virtual HRESULT GetStreamInfoValues(void* first, DWORD ignored, void* second) = 0;
};

struct ModuleConfigParam {
  int32_t post_processing;
  int32_t deblock_strength;
  int32_t display_osd;
  uint32_t deinterlace;
  uint32_t error_resilience;
  uint32_t skip_mode;
  int32_t brightness;
  int32_t contrast;
  uint32_t idct_precision;
  uint32_t decoded_frames;
  uint32_t skipped_frames;
  uint64_t media_time_start;
  uint64_t media_time_stop;
  uint32_t reset_statistics;
  int32_t reserved_param;
  int32_t stream_order;
  int32_t whole_frame_per_sample;
};

using CModuleConfigParam = ModuleConfig::CModuleConfigImpl<ModuleConfigParam>;

class CMpeg4DecFilter;

class CCodecInputPin : public CBaseInputPin {
 public:
  CCodecInputPin(CMpeg4DecFilter* filter, HRESULT* phr);
  HRESULT CheckMediaType(const CMediaType* mt) override;
  HRESULT CompleteConnect(IPin* pReceivePin) override;
  STDMETHODIMP Receive(IMediaSample* pSample) override;
  STDMETHODIMP EndOfStream() override;
  STDMETHODIMP BeginFlush() override;
  STDMETHODIMP EndFlush() override;
  STDMETHODIMP NewSegment(REFERENCE_TIME tStart, REFERENCE_TIME tStop, double dRate) override;
  bool started = false;

 private:
  CMpeg4DecFilter* filter_;
};

class CCodecOutputPin : public CDynamicOutputPin {
 public:
  CCodecOutputPin(CMpeg4DecFilter* filter, HRESULT* phr);
  ~CCodecOutputPin() override;
  STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void** ppv) override;
  HRESULT CheckMediaType(const CMediaType* mt) override;
  HRESULT GetMediaType(int iPosition, CMediaType* mt) override;
  HRESULT DecideBufferSize(IMemAllocator* pAlloc, ALLOCATOR_PROPERTIES* pProp) override;
  HRESULT CompleteConnect(IPin* pReceivePin) override;
  HRESULT BreakConnect() override;
  HRESULT Active() override;
  HRESULT Inactive() override;
  STDMETHODIMP Notify(IBaseFilter* pSender, Quality q) override;

  HRESULT SetOutputFormat(const CMediaType* mt);
  HRESULT GetOutputBuffer(BYTE** data);
  void ReleaseHeld();
  HRESULT ReconnectOutput();
  HRESULT DeliverSample(IMediaSample* sample);
  IMediaSample* Held() const { return held_.get(); }

 private:
  CMpeg4DecFilter* filter_;
  ComPtr<IUnknown> position_;
  ComPtr<IMediaSample> held_;
};

class CMpeg4DecFilter : public CBaseFilter,
                        public IMPEG4DecAnalyzer,
                        public ISpecifyPropertyPages,
                        public IMPEGVideoDecoderStreamInfo,
                        public CModuleConfigParam {
  friend class CCodecInputPin;
  friend class CCodecOutputPin;

 public:
  CMpeg4DecFilter(LPUNKNOWN pUnk, HRESULT* phr);
  ~CMpeg4DecFilter() override;
  static CUnknown* CreateInstance(LPUNKNOWN pUnk, HRESULT* phr);

  DECLARE_IUNKNOWN
  STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void** ppv) override;
  int GetPinCount() override { return 2; }
  CBasePin* GetPin(int n) override;
  const AMOVIESETUP_FILTER* GetSetupData() override { return nullptr; }
  STDMETHODIMP GetClassID(CLSID* pClsID) override;
  STDMETHODIMP Stop() override;
  STDMETHODIMP Pause() override;
  STDMETHODIMP QueryVendorInfo(LPWSTR*) override { return E_NOTIMPL; }
  STDMETHODIMP GetPages(CAUUID* pPages) override;

  HRESULT CheckSettingsVersion() override { return SettingsVersion() == 1 ? S_OK : E_FAIL; }
  STDMETHODIMP GetValue(const GUID* pParamID, VARIANT* pValue) override;

  HRESULT GetPictureAnalysis(void** analysis) override;
  HRESULT RegisterStreamInfoCallback(IMPEGVideoDecoderStreamInfoCallback* callback) override;
  HRESULT UnregisterStreamInfoCallback(IMPEGVideoDecoderStreamInfoCallback* callback) override;
  HRESULT Reserved1() override { return E_NOTIMPL; }
  HRESULT Reserved2() override { return E_NOTIMPL; }
  HRESULT GetStreamInfoValues(void* first, DWORD, void* second) override;
  HRESULT ApplyParams(LONG count, const GUID* ids, VARIANT* reason) override;

  const ModuleConfigParam& Params() const { return m_Params; }
  uint32_t EffectiveSkipMode() const { return skip_effective_; }
  int64_t Lateness() const { return lateness_; }
  CMpeg4DecEngine& Engine() { return engine_; }

 private:
  HRESULT StartStreaming();
  HRESULT StartDecoding(const BYTE* data, LONG length);
  HRESULT DecodeSample(const BYTE* data, LONG length, bool discontinuity);
  HRESULT DrainPictures();
  HRESULT DeliverPicture(BYTE* buffer, LONG length);
  void HandleSequence();
  void FillSettingsBlock(int32_t stream_order_word);
  void NotifyCapture();
  uint32_t ParamSkipMode() const { return m_Params.skip_mode == 3 ? 0 : m_Params.skip_mode; }
  int64_t EngineTime() const { return has_time_ ? sample_start_ : kMpeg4NoTime; }

  CCritSec filter_lock_;
  CCritSec decoder_lock_;
  CCritSec engine_lock_;
  HANDLE stop_event_ = nullptr;
  CCodecInputPin* input_ = nullptr;
  CCodecOutputPin* output_ = nullptr;
  CMpeg4DecEngine engine_;
  VIDEOINFOHEADER2 in_image_{};
  VIDEOINFOHEADER out_image_{};
  std::vector<BYTE> dsi_;
  REFERENCE_TIME segment_start_ = 0;
  double segment_rate_ = 1.0;
  REFERENCE_TIME sample_start_ = 0, sample_stop_ = 0;
  bool has_time_ = false;
  bool preroll_ = false;
  bool discontinuity_ = false;
  Mpeg4PictureTimes picture_times_{};
  REFERENCE_TIME last_stop_ = 0;
  int32_t out_frame_bytes_ = 0;
  uint32_t out_code_ = 0xFFFFFFFF;
  bool flip_ = false;
  uint32_t skip_effective_ = 0;
  int64_t lateness_ = 0;
  uint8_t settings_block_[kMpeg4DecoderSettingsSize] = {};
  bool flushed_ = false;
  bool stopping_ = false;
  bool eos_sent_unconnected_ = false;
  bool reconnect_pending_ = false;
  bool type_changed_ = false;
  HRESULT downstream_refused_ = S_OK;
  std::vector<IMPEGVideoDecoderStreamInfoCallback*> stream_info_callbacks_;
  ModuleConfigParam m_Params{};
};

const AMOVIESETUP_FILTER* Mpeg4DecoderSetup();
