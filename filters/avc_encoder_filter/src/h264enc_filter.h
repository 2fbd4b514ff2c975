// The AVC/H.264 video encoder filter: one video input, one closed-caption input and one output
// carrying the AVC elementary stream, one access unit per sample.
#pragma once

#include <dshow/streams.h>

#include <avc_encoder_filter/ids.h>

#include <IModuleConfig.h>
#include <ModuleConfig.h>

#include <h264_session.h>
#include <h264_settings.h>

#include "encoder_params.h"
#include "encoder_shell.h"
#include "encoder_streams.h"

struct H264EncFilterParams {
  h264_settings h264;
  int max_b_frames;
  int use_sar;
  int sar_auto_mode;
  int sar_x, sar_y;
  int par_auto_mode;
  int par_x, par_y;
  int video_format_mode;
  int fixed_input_frame_rate;
  double input_frame_rate;
  int fixed_output_frame_rate;
  double output_frame_rate;
  int frame_rate_conversion_type;
  int write_hrd_parameters;
  int write_pic_struct_info;
  int write_pic_timing_sei;
  int performance_preset;
  int pass_mode;
  BSTR statistics_file;
  int is_running;
  double original_frame_rate;
  int original_frame_type;
  int original_colour_space;
  int bits_per_sample;
  picture_stats_info picture_stats;  // the engine's statistics record of the last coded picture
  int set_default_values;
  int timestamp_passthrough_mode;
  int output_mediatype;
};

using CH264EncFilterConfig = ModuleConfig::CModuleConfigImpl<H264EncFilterParams>;

// Parameter ids (see the parameter table in h264enc_params.cpp).
namespace h264enc {
extern const GUID kPreset, kProfile, kLevel, kPerformancePreset, kCodingMode, kMaxGop, kMaxBFrames,
    kIdrFrequency, kChromaSampling, kLumaBitDepth, kFieldOrder, kPulldownMode, kFixedInputRate, kInputRate,
    kFixedOutputRate, kOutputRate, kRateConversionType, kBitRateMode, kQuantI, kAverageBitRate, kMaxBitRate,
    kPassMode, kStatistics, kMaintainHrd, kEntropyCoding, kUseSar, kParAuto, kParX, kParY, kSarAuto, kSarX,
    kSarY, kTimestampMode, kOutputMediatype, kStreamType, kVideoFormat, kWriteHrd, kWritePicStruct, kCalcPsnr,
    kSetDefaults, kIsRunning, kOriginalFrameRate, kOriginalFrameType, kOriginalColourSpace, kBitsPerSample,
    kEncodedFrames, kAverageFps, kOverallPsnr, kRealBitRate, kHorizontalSize, kVerticalSize, kMinIdrInterval,
    kSliceCount;
}  // namespace h264enc

// Creates the parameter table over the record (defaults written into the record).
void InitH264EncParams(ModuleConfig::CModuleConfig* owner, H264EncFilterParams* p);
// The parameters' bound fields in H264EncFilterParams (text parameters are not bound).
const encparams::FieldTable& H264EncFields();

class CH264EncInputPin;
class CH264EncOutputPin;
class CH264EncCCInputPin;

class CH264EncFilter : public CEncoderFilterShell, public CH264EncFilterConfig {
 public:
  CH264EncFilter(LPUNKNOWN pUnk, HRESULT* phr);
  ~CH264EncFilter() override;
  static CUnknown* CreateInstance(LPUNKNOWN pUnk, HRESULT* phr);

  DECLARE_IUNKNOWN
  STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void** ppv) override;
  const AMOVIESETUP_FILTER* GetSetupData() override;

  int GetPinCount() override { return 3; }
  CBasePin* GetPin(int n) override;
  STDMETHODIMP FindPin(LPCWSTR Id, IPin** ppPin) override;

  HRESULT CheckInputType(const CMediaType* mtIn) override;
  HRESULT CheckTransform(const CMediaType* mtIn, const CMediaType* mtOut) override;
  HRESULT DecideBufferSize(IMemAllocator* pAlloc, ALLOCATOR_PROPERTIES* pProp) override;
  HRESULT GetMediaType(int iPosition, CMediaType* pMediaType) override;
  HRESULT SetMediaType(PIN_DIRECTION dir, const CMediaType* pmt) override;
  HRESULT BreakConnect(PIN_DIRECTION dir) override;
  HRESULT StartStreaming() override;
  HRESULT StopStreaming() override;
  HRESULT Receive(IMediaSample* pSample) override;
  HRESULT EndOfStream() override;
  HRESULT EndFlush() override;

  HRESULT CheckSettingsVersion() override { return m_nSettingsVersion == 31 ? S_OK : E_FAIL; }
  HRESULT ApplyParams(LONG count, const GUID* ids, VARIANT* reason) override;

  // IBufferDeliver (its IUnknown part is the filter's own, from DECLARE_IUNKNOWN)
  HRESULT Deliver(uint8_t* data, int32_t length, const FrameInfo* frame_info,
                  const picture_stats_info* picture_stats, const void* unit_record) override;

  // Media-type helpers (also used by the tests).
  static DWORD GetInputFourCC(const CMediaType* mt);
  static int ScoreMediaType(const CMediaType* mt, int bit_depth, int chroma_format);

  const H264EncFilterParams& Params() const { return params; }
  H264EncFilterParams& MutableParams() { return params; }
  LONG Stride() const { return stride; }
  LONG DataOffset() const { return data_offset; }
  int Width() const { return width; }
  int Height() const { return height; }
  bool HasEncoder() const { return encoder != nullptr; }

  HRESULT ApplySettings(H264EncFilterParams* r, VARIANT* reason, bool reconnect);
  HRESULT ConvertSettings(H264EncFilterParams* r, VARIANT* reason);
  void SetDefaults(H264EncFilterParams* r, int video_type, int pal);

  // Time queue of the "AVI compatible" time stamp mode.
  void ResetTimeQueue();
  void PutTimes(const int64_t* start, const int64_t* stop);
  void TakeTimes(int64_t* start, int64_t* stop);

  // Settings key under HKEY_CURRENT_USER for this host program, empty when unknown.
  static std::u16string SettingsKey();
  // A statistics base name in this filter's private side-file folder (empty when it cannot be made).
  std::string MakeStatisticsName();

 private:
  friend class CH264EncInputPin;
  HRESULT OpenEncoder();
  HRESULT CloseEncoder();
  HRESULT SetValueInt(const GUID& id, int v);
  HRESULT SetValueDouble(const GUID& id, double v);
  void PushRecordToParams(const H264EncFilterParams& r);
  bool InputConnected() const;
  void CopyRecord(H264EncFilterParams* dst, const H264EncFilterParams& src);

  H264EncFilterParams params{};
  CH264EncCCInputPin* cc_pin = nullptr;
  CCritSec caption_lock;
  CCritSec time_lock;
  CCritSec params_lock;  // serialises record replacement with the streaming thread's reads
  void* encoder = nullptr;
  BufferStream* deliver_stream = nullptr;
  BufferStream* multipass_stream = nullptr;
  SideFileFolder side_folder{"avc_stat"};
  int encoder_running = 0;
  int width = 0, height = 0;
  DWORD input_fourcc = 0;
  LONG data_offset = 0, stride = 0;
  int aspect_x = -1, aspect_y = -1;
  int64_t nominal_duration = 400000, input_duration = 400000, output_duration = 400000;
  int64_t last_stop = 0, output_clock = 0;
  uint32_t input_count = 0, output_count = 0;
  FrameInfo frame_info{};
  int stamp_times = 1;
  struct TimeEntry {
    int used;
    int64_t start, stop;
  };
  TimeEntry* time_queue = nullptr;
  int64_t last_queued_stop = 0, last_taken_stop = 0;
  HRESULT stream_error = S_OK;
};

class CH264EncInputPin : public CTransformInputPin {
 public:
  CH264EncInputPin(const char* name, CH264EncFilter* filter, HRESULT* phr, LPCWSTR pin_name);
  HRESULT CheckConnect(IPin* pPin) override;
  HRESULT CompleteConnect(IPin* pReceivePin) override;
  int best_score = 0;
  int pin_bit_depth = 8;
  int pin_chroma_format = 2;
};

class CH264EncOutputPin : public CQueuedOutputPin {
 public:
  using CQueuedOutputPin::CQueuedOutputPin;
  // A downstream failure stops the encoding; any other answer reaches the encoder as S_OK.
  HRESULT Deliver(IMediaSample* pSample) override;
};

// Caption block handed to the engine with a picture: the engine's user-data record (kind 1,
// length, data, state, reserved), from the engine's own header so that both read one layout.
using CaptionBlockDesc = h264_user_data;

class CH264EncCCInputPin : public CBaseInputPin {
 public:
  CH264EncCCInputPin(const char* name, CBaseFilter* filter, CCritSec* lock, HRESULT* phr, LPCWSTR pin_name);
  ~CH264EncCCInputPin() override;
  HRESULT CheckMediaType(const CMediaType* mt) override;
  STDMETHODIMP Receive(IMediaSample* pSample) override;
  HRESULT TakeCaptionBlock(const CaptionBlockDesc** desc);

  static constexpr int kSlots = 64;
  static constexpr int kSlotSize = 1024;
  static constexpr int kMaxPairs = 31;

 private:
  CCritSec* caption_lock;
  uint8_t* ring = nullptr;
  int current_slot = 0;
  int fill_pos[kSlots]{};
  int pair_count[kSlots]{};
  CaptionBlockDesc block_desc[kSlots]{};
};

const AMOVIESETUP_FILTER* H264EncFilterSetup();
