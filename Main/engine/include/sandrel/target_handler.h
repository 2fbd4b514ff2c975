// Output formats of the target devices: the profile records, CTargetHandler with the graph
// operations every format shares (filter by friendly name, a filter put in front of an encoder
// input, the resampler, frame-rate converter and scaler).
#pragma once

#include <dshow/comptr.h>
#include <dshow/strmif.h>
#include <sandrel/cstring.h>

#include <cstdint>
#include <utility>
#include <vector>

namespace sandrel {

struct TargetVideoFormat {
  GUID encoder;
  int32_t size_mode;  // 0 keep, 1 scale to width x height, 2 scale down only
  int32_t width;
  int32_t height;
  int32_t frame_rate;  // frames per second x 100; 0 keeps the source rate; -2997 is 30000/1001
  int32_t bit_rate;    // kbit/s
};
static_assert(sizeof(TargetVideoFormat) == 36);

struct TargetAudioFormat {
  GUID encoder;
  int32_t sample_rate;  // Hz; 0 keeps the source rate
  int32_t bit_rate;     // kbit/s
};
static_assert(sizeof(TargetAudioFormat) == 24);

// One row of a handler's profile table with the MPEG-4 family's extra data (preset, output file
// format, compatibility).
struct TargetProfileData {
  uint32_t string_id;
  TargetVideoFormat video;
  TargetAudioFormat audio;
  int32_t extra[3];
};
static_assert(sizeof(TargetProfileData) == 4 + 36 + 24 + 12);

class CTargetProfile {
 public:
  CTargetProfile(UINT string_id, const TargetVideoFormat& video, const TargetAudioFormat& audio,
                 const void* extra, int extra_size);
  virtual ~CTargetProfile();
  CTargetProfile(const CTargetProfile&) = delete;
  CTargetProfile& operator=(const CTargetProfile&) = delete;

  CString name;
  TargetVideoFormat video{};
  TargetAudioFormat audio{};
  BYTE* extra = nullptr;  // owned copy of the row's extra data
  int extra_size = 0;
};

class CTargetHandler {
 public:
  virtual ~CTargetHandler();

  virtual HRESULT CheckComponents(CString* message, CString* link);
  virtual HRESULT AddEncoders(const CString& output_path, IGraphBuilder* graph, IPin** video_in,
                              IPin** audio_in) = 0;
  virtual HRESULT AddMultiplexer() = 0;
  virtual CString GetFileExtension() = 0;
  virtual CString GetDisplayName() = 0;
  virtual int GetAudioEncoderCount() = 0;
  virtual void GetAudioEncoder(int index, CString* name, GUID* clsid) = 0;
  virtual int GetVideoEncoderCount() = 0;
  virtual void GetVideoEncoder(int index, CString* name, GUID* clsid) = 0;
  virtual void GetFrameSizes(std::vector<std::pair<int, int>>& sizes);
  virtual void GetVideoBitRateRange(int* minimum, int* maximum);
  virtual void GetAudioBitRates(std::vector<int>& rates);
  virtual void GetFrameRates(std::vector<int>& rates);
  virtual void GetSampleRates(std::vector<int>& rates);
  // The files a transfer to the output path writes (base: the path itself), for naming and for
  // removing them when the transfer fails or is aborted.
  virtual void GetOutputFiles(const CString& output_path, std::vector<CString>& files);

  // Copies the profile into the current settings; an index outside the list changes nothing.
  void SelectProfile(int index);
  int GetSelectedProfile() const { return selected_; }
  const std::vector<CTargetProfile*>& GetProfiles() const { return profiles_; }
  TargetVideoFormat& CurrentVideo() { return video_; }
  TargetAudioFormat& CurrentAudio() { return audio_; }

  // Put in front of an encoder input that is connected to the source half.
  HRESULT InsertResampler(IGraphBuilder* graph, IPin* pin);
  HRESULT InsertFrameRateConverter(IGraphBuilder* graph, IPin* pin);
  HRESULT InsertResizer(IPin* pin, IGraphBuilder* graph);

 protected:
  CTargetHandler() = default;
  void BuildProfiles(const TargetProfileData* rows, size_t count);
  void DeleteProfiles();

  int selected_ = 0;
  std::vector<CTargetProfile*> profiles_;  // owned
  ComPtr<IGraphBuilder> graph_;
  CString output_path_;
  TargetVideoFormat video_{};
  TargetAudioFormat audio_{};
  BYTE* extra_ = nullptr;  // the selected profile's buffer, not a copy
  int extra_size_ = 0;
};

// The first filter of the media framework's legacy category whose "FriendlyName" begins with the
// name, bound (E_FAIL when none).
HRESULT FindFilterByFriendlyName(const CString& name, IBaseFilter** filter);
// Disconnects the pin from its upstream output and connects the filter between them with the
// graph's intelligent connect; nothing is undone on failure.
HRESULT InsertFilterBetween(IBaseFilter* filter, IGraphBuilder* graph, IPin* pin);

}  // namespace sandrel
