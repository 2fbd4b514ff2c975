// The MPEG-4 family of output formats: an AVC or MPEG-4 Part 2 video encoder and an AAC audio
// encoder into the MP4 multiplexer and the file writer. MP4, FLV, 3GP, QuickTime and M4A differ
// only in their profiles, names and offered values.
#pragma once

#include <sandrel/target_handler.h>

namespace sandrel {

class CMPEG4TargetHandler : public CTargetHandler {
 public:
  CMPEG4TargetHandler();
  ~CMPEG4TargetHandler() override;

  HRESULT AddEncoders(const CString& output_path, IGraphBuilder* graph, IPin** video_in,
                      IPin** audio_in) override;
  HRESULT AddMultiplexer() override;
  CString GetFileExtension() override { return u"mp4"; }
  CString GetDisplayName() override { return u"MPEG-4"; }
  int GetAudioEncoderCount() override { return 1; }
  void GetAudioEncoder(int index, CString* name, GUID* clsid) override;
  int GetVideoEncoderCount() override { return 2; }
  void GetVideoEncoder(int index, CString* name, GUID* clsid) override;
  void GetAudioBitRates(std::vector<int>& rates) override;

  virtual HRESULT ConfigureMultiplexer(IBaseFilter* mux);
  virtual HRESULT ConfigureVideoEncoder();
  virtual HRESULT ConfigureAudioEncoder();

  // The index into the AAC encoder's rate list for a bit rate in kbit/s: the first rate at least
  // as high, or the last.
  static int AacBitRateIndex(int kbps);

 protected:
  void ReleaseFilters();
  bool VideoIsNullRenderer() const;
  int Extra(int i) const;

  ComPtr<IBaseFilter> video_encoder_;
  ComPtr<IBaseFilter> audio_encoder_;
};

class CFLVTargetHandler : public CMPEG4TargetHandler {
 public:
  CFLVTargetHandler();
  CString GetFileExtension() override { return u"flv"; }
  CString GetDisplayName() override { return u"FLV - Flash Video"; }
  int GetVideoEncoderCount() override { return 1; }
};

class C3GPTargetHandler : public CMPEG4TargetHandler {
 public:
  C3GPTargetHandler();
  CString GetFileExtension() override { return u"3gp"; }
  CString GetDisplayName() override { return u"3GP - 3GPP Video"; }
  void GetFrameSizes(std::vector<std::pair<int, int>>& sizes) override;
  void GetVideoBitRateRange(int* minimum, int* maximum) override;
  void GetFrameRates(std::vector<int>& rates) override;
};

class CQuickTimeTargetHandler : public CMPEG4TargetHandler {
 public:
  CQuickTimeTargetHandler();
  CString GetFileExtension() override { return u"mov"; }
  CString GetDisplayName() override { return u"MOV - Apple QuickTime Video"; }
  int GetVideoEncoderCount() override { return 1; }
};

class CM4ATargetHandler : public CMPEG4TargetHandler {
 public:
  CM4ATargetHandler();
  CString GetFileExtension() override { return u"m4a"; }
  CString GetDisplayName() override { return u"MPEG-4 Audio, Advanced Audio Coding (AAC)"; }
  int GetVideoEncoderCount() override { return 0; }
};

}  // namespace sandrel
