// The output formats that do not use the MP4 multiplexer: MPEG-2 (program stream, or elementary
// stream files for Blu-ray), AVI (DivX with AAC, or DV with PCM), WMV (the ASF writer with a
// Windows Media profile) and Wave (PCM only).
#pragma once

#include <sandrel/target_handler.h>

namespace sandrel {

class CMPEG2TargetHandler : public CTargetHandler {
 public:
  CMPEG2TargetHandler();
  ~CMPEG2TargetHandler() override;

  HRESULT AddEncoders(const CString& output_path, IGraphBuilder* graph, IPin** video_in,
                      IPin** audio_in) override;
  HRESULT AddMultiplexer() override;
  CString GetFileExtension() override { return u"mpeg"; }
  CString GetDisplayName() override { return u"MPEG-2"; }
  int GetAudioEncoderCount() override { return 2; }
  void GetAudioEncoder(int index, CString* name, GUID* clsid) override;
  int GetVideoEncoderCount() override { return 1; }
  void GetVideoEncoder(int index, CString* name, GUID* clsid) override;
  void GetAudioBitRates(std::vector<int>& rates) override;
  // Elementary streams: "base.mpv" (H.264: "base.264") and "base.wav" (or "base.mpa"), not the
  // output path itself.
  void GetOutputFiles(const CString& output_path, std::vector<CString>& files) override;

  HRESULT ConfigureVideoEncoder();
  HRESULT ConfigureAudioEncoder();
  HRESULT ConfigureMultiplexer(IBaseFilter* mux);

  // The position in the Layer 2 encoder's 14 rates of the highest rate not above kbps (0 below them).
  static int Layer2BitRateIndex(int kbps);

 private:
  void ReleaseFilters();
  int Extra(int i) const;
  bool AudioIsResampler() const;
  bool VideoIsAvc() const;
  CString VideoExtension() const { return VideoIsAvc() ? u".264" : u".mpv"; }

  ComPtr<IBaseFilter> video_encoder_;
  ComPtr<IBaseFilter> audio_encoder_;
};

// The AVCHD staging of the Blu-ray target: 1920x1080 H.264 of the AVC encoder's AVCHD type and
// 48 kHz PCM as elementary stream files, PAL (profile 0) or NTSC (profile 1).
class CAVCHDTargetHandler : public CMPEG2TargetHandler {
 public:
  CAVCHDTargetHandler();
};

class CAVITargetHandler : public CTargetHandler {
 public:
  CAVITargetHandler();
  ~CAVITargetHandler() override;

  HRESULT CheckComponents(CString* message, CString* link) override;
  HRESULT AddEncoders(const CString& output_path, IGraphBuilder* graph, IPin** video_in,
                      IPin** audio_in) override;
  HRESULT AddMultiplexer() override;
  CString GetFileExtension() override { return u"avi"; }
  CString GetDisplayName() override { return u"AVI - Audio Video Interleaved"; }
  int GetAudioEncoderCount() override { return 1; }
  void GetAudioEncoder(int index, CString* name, GUID* clsid) override;
  int GetVideoEncoderCount() override { return 1; }
  void GetVideoEncoder(int index, CString* name, GUID* clsid) override;
  void GetFrameSizes(std::vector<std::pair<int, int>>& sizes) override;
  void GetVideoBitRateRange(int* minimum, int* maximum) override;
  void GetFrameRates(std::vector<int>&) override {}
  void GetSampleRates(std::vector<int>&) override {}

  HRESULT AddDvEncoders(IPin** video_in, IPin** audio_in);
  HRESULT AddDivXEncoders(IPin** video_in, IPin** audio_in);

 private:
  bool IsDivX() const;
  void ReleasePins();

  ComPtr<IPin> video_out_;
  ComPtr<IPin> audio_out_;
  ComPtr<IPin> audio_in_;
  ComPtr<IPin> video_in_;
};

class CWMVTargetHandler : public CTargetHandler {
 public:
  CWMVTargetHandler();
  ~CWMVTargetHandler() override;

  HRESULT AddEncoders(const CString& output_path, IGraphBuilder* graph, IPin** video_in,
                      IPin** audio_in) override;
  HRESULT AddMultiplexer() override;
  CString GetFileExtension() override { return u"wmv"; }
  CString GetDisplayName() override { return u"Windows Media Video (WMV)"; }
  int GetAudioEncoderCount() override { return 1; }
  void GetAudioEncoder(int index, CString* name, GUID* clsid) override;
  int GetVideoEncoderCount() override { return 1; }
  void GetVideoEncoder(int index, CString* name, GUID* clsid) override;

  // The Windows Media profile (XML resource 10075) with "%width%" and "%height%" replaced.
  static CString ProfileText(int width, int height);
};

class CWaveTargetHandler : public CTargetHandler {
 public:
  CWaveTargetHandler();
  ~CWaveTargetHandler() override;

  HRESULT AddEncoders(const CString& output_path, IGraphBuilder* graph, IPin** video_in,
                      IPin** audio_in) override;
  HRESULT AddMultiplexer() override;
  CString GetFileExtension() override { return u"wav"; }
  CString GetDisplayName() override { return u"Wave Audio (WAV)"; }
  int GetAudioEncoderCount() override { return 1; }
  void GetAudioEncoder(int index, CString* name, GUID* clsid) override;
  int GetVideoEncoderCount() override { return 0; }
  void GetVideoEncoder(int, CString*, GUID*) override {}

 private:
  ComPtr<IBaseFilter> writer_;
};

}  // namespace sandrel
