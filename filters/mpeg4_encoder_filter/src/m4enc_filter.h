// The MPEG-4 video encoder filter: uncompressed pictures on "Input", the MPEG-4 Part 2 or H.263
// bitstream of the mpeg4_encoder engine on "Output", one coded picture per sample.
#pragma once

#include <dshow/streams.h>

#include <mpeg4_encoder_filter/ids.h>

#include <IModuleConfig.h>
#include <ModuleConfig.h>
#include <mpeg4_encoder.h>

#include <atomic>
#include <cstddef>
#include <string>

#include "encoder_params.h"
#include "encoder_shell.h"
#include "encoder_streams.h"

// Output subtypes: FOURCC "divx" and "H263" (MEDIASUBTYPE_divx, MEDIASUBTYPE_H263) and the MPEG-4
// video subtype of MPEG2VIDEOINFO blocks.

// The filter's parameter record: the engine's settings first, then the filter's own fields.
struct ModuleConfigParam {
  m4_settings m4;
  int performance;
  int horizontal_size;
  int vertical_size;
  double source_frame_rate;
  picture_stats_info picture_stats;  // the engine's statistics record of the last coded picture
  int is_running;
  double input_frame_rate;
  int fixed_output_frame_rate;
  double output_frame_rate;
  int original_colour_space;
  int original_frame_type;
  ULONG output_sample_size;
  int set_default_values;
  int pad_skipped_frames;
  // Multi-pass: 0 single pass, 1 analysis pass, 2 encoding pass (kept out of stored settings).
  int pass_mode;
};
static_assert(offsetof(ModuleConfigParam, m4) == 0);
static_assert(offsetof(ModuleConfigParam, performance) == 2772);
static_assert(offsetof(ModuleConfigParam, picture_stats) % 8 == 0);

using CModuleConfigParam = ModuleConfig::CModuleConfigImpl<ModuleConfigParam>;

// Parameter ids (the table is in m4enc_params.cpp).
namespace m4enc {
extern const GUID kPreset, kProfile, kLevel, kPerformance, kCodingMode, kFieldOrder, kPulldownMode,
    kGopLength, kBVopCount, kAdaptiveBVop, kSceneChange, kInputRate, kOutputRate, kFixedOutputRate,
    kRateControlMode, kTargetBitrate, kMaxBitrate, kVbvBufferSize, kWriteVbv, kNoLevelLimit, kQuantType,
    kQuantI, kQuantP, kQuantB, kMinQuant, kMaxQuant, kQualityIndex, kFourMV, kSubpelDepth, kAcPrediction,
    kSliceCount, kDeinterlace, kAlternateScan, kH263Mode, kResyncMarker, kClosedGov, kVolEveryIVop,
    kBVopAviTimes, kPadSkipped, kParMode, kParX, kParY, kAnnexD, kAnnexI, kAnnexJ, kAnnexK, kAnnexT,
    kMaxThreads, kCalcPsnr, kSetDefaults, kIsRunning, kActualQuant, kCurrentBits, kOriginalColourSpace,
    kOriginalFrameType, kEncodedFrames, kAverageSpeed, kOverallPsnr, kRealBitrate, kSourceFrameRate,
    kHorizontalSize, kVerticalSize, kOutputSampleSize, kPassMode;
}  // namespace m4enc

// Builds the parameter table over the record (each parameter writes its default into its field).
void InitMp4EncParams(ModuleConfig::CModuleConfig* owner, ModuleConfigParam* p);
// The parameters' bound fields in ModuleConfigParam.
const encparams::FieldTable& Mp4EncFields();

class CMp4EncInputPin;

// Engine colour FourCCs.
constexpr DWORD FCC(char a, char b, char c, char d) { return MAKEFOURCC(a, b, c, d); }

class CMP4_DSEncoder : public CEncoderFilterShell, public CModuleConfigParam {
 public:
  CMP4_DSEncoder(LPUNKNOWN pUnk, HRESULT* phr);
  ~CMP4_DSEncoder() override;
  static CUnknown* CreateInstance(LPUNKNOWN pUnk, HRESULT* phr);

  DECLARE_IUNKNOWN
  STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void** ppv) override;
  const AMOVIESETUP_FILTER* GetSetupData() override;

  int GetPinCount() override { return 2; }
  CBasePin* GetPin(int n) override;

  // Media types and connection.
  HRESULT CheckInputType(const CMediaType* mtIn) override;
  HRESULT CheckTransform(const CMediaType* mtIn, const CMediaType* mtOut) override;
  HRESULT DecideBufferSize(IMemAllocator* pAlloc, ALLOCATOR_PROPERTIES* pProp) override;
  HRESULT GetMediaType(int iPosition, CMediaType* pMediaType) override;
  HRESULT SetMediaType(PIN_DIRECTION dir, const CMediaType* pmt) override;
  HRESULT BreakConnect(PIN_DIRECTION dir) override;
  HRESULT CompleteConnect(PIN_DIRECTION dir, IPin* pPin) override;

  // Streaming.
  HRESULT StartStreaming() override;
  HRESULT StopStreaming() override;
  HRESULT Receive(IMediaSample* pSample) override;
  HRESULT EndOfStream() override;
  HRESULT EndFlush() override;

  // Settings class hooks.
  HRESULT CheckSettingsVersion() override { return m_nSettingsVersion == 7 ? S_OK : E_FAIL; }
  HRESULT ApplyParams(LONG count, const GUID* ids, VARIANT* reason) override;
  BOOL IsParamTransient(const GUID* pParamID) override;

  // IBufferDeliver (its IUnknown part is the filter's own).
  HRESULT Deliver(uint8_t* data, int32_t length, const FrameInfo* frame_info,
                  const picture_stats_info* picture_stats, const void* unit_record) override;

  // Engine colour FourCC of an input type, 0 when the engine cannot take it.
  static DWORD MediaTypeToFourCC(const CMediaType* mt);
  // Bytes of the largest picture the engine can write at this size (every coefficient
  // escape-coded, plus headers); the output samples hold it.
  static uint32_t WorstCasePictureBytes(int width, int height, int h263_mode);
  // Picture-structure code handed with a picture: 0 none, 3/4 fields top/bottom first, 5/6 with
  // a repeated first field; from the pulldown mode, the picture's span against the input's frame
  // duration and the input sample's type-specific flags.
  static int32_t PictureStructure(int pulldown_mode, bool times_valid, int64_t span, int64_t nominal,
                                  DWORD type_flags, int original_frame_type);

  // State for the tests.
  const ModuleConfigParam& Params() const { return params; }
  LONG Stride() const { return stride; }
  LONG DataOffset() const { return data_offset; }
  int Width() const { return width; }
  int Height() const { return height; }
  DWORD InputFourCC() const { return input_fourcc; }
  int64_t InputDuration() const { return input_duration; }
  int64_t OutputDuration() const { return output_duration; }
  bool HasEncoder() const { return encoder != nullptr; }
  BufferStream* MultipassStream() const { return multipass_stream; }
  const std::string& SideFolderPath() const { return side_folder_path; }
  bool SideFolderExists() const { return side_folder.Exists(); }

  // Settings flow.
  void SetDefaults(ModuleConfigParam* r, int preset);
  HRESULT ApplySettings(ModuleConfigParam* r, bool restart, VARIANT* reason);
  HRESULT ConvertSettings(ModuleConfigParam* r, VARIANT* reason);

 private:
  friend class CMp4EncInputPin;
  HRESULT OpenEncoder();
  void CloseEncoder();
  HRESULT UpdateEncoderSettings();
  void SetOutputDuration();
  bool InputConnected() const;
  bool OutputConnected() const;
  // Copy of the live settings for the engine: "Level 4a" is level 4 there.
  m4_settings EngineSettings() const;
  void PushBack();
  HRESULT BuildOutputType(int position, CMediaType* mt);

  ModuleConfigParam params{};
  CCritSec params_lock;  // the live record against the streaming thread's copies
  m4_instance* encoder = nullptr;
  BufferStream* deliver_stream = nullptr;
  BufferStream* multipass_stream = nullptr;
  SideFileFolder side_folder{"m4v_stat"};
  std::string side_folder_path;
  DWORD input_fourcc = 0;
  FrameInfo frame_info{};
  std::atomic<int> settings_changed{0};
  int width = 0, height = 0;
  LONG data_offset = 0, stride = 0;
  int aspect_x = -1, aspect_y = -1;
  int received_count = 0, coded_count = 0;
  int64_t input_duration = 0, output_duration = 0;
  int64_t next_start = 0;
  uint8_t* header_buffer = nullptr;
  HRESULT stream_error = S_OK;  // a downstream failure, returned by the next Receive
  bool force_intra = false;     // after a flush: the next picture starts afresh
};

class CMp4EncInputPin : public CTransformInputPin {
 public:
  CMp4EncInputPin(const char* name, CMP4_DSEncoder* filter, HRESULT* phr, LPCWSTR pin_name);
  HRESULT CheckConnect(IPin* pPin) override;
  // Accepts or rejects a candidate input type by what the upstream pin offers.
  bool CheckInputPreference(const CMediaType* mt);
  void ClearOffers() { offers_planar = offers_packed = offers_vih2 = false; }

  bool offers_planar = false;  // upstream offers planar 4:2:0
  bool offers_packed = false;  // upstream offers packed 4:2:2
  bool offers_vih2 = false;    // upstream offers a VIDEOINFOHEADER2 type

 private:
  CMP4_DSEncoder* filter_;
};

const AMOVIESETUP_FILTER* Mp4EncFilterSetup();
