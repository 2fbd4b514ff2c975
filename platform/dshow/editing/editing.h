// The editing services module: timeline nodes, the render engine and its group source filter.
#pragma once

#include <dshow/qedit.h>
#include <dshow/streams.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace dshow_editing {

// The picture of a file decoded and scaled into a black RGB32 frame stored bottom row first
// (mode 2 keeps its shape, others fill the frame); false (the frame stays black) when it cannot.
bool DecodePicture(const std::string& path, int width, int height, int mode, std::vector<uint8_t>* out);
// Up to `frames` stereo 16-bit frames of a sound file at that rate; false when it cannot be read.
bool DecodeSound(const std::string& path, int rate, size_t frames, std::vector<int16_t>* out);

// One source of a group as the engine plays it.
struct Clip {
  REFERENCE_TIME start = 0, stop = 0, media_start = 0;
  std::string path;
  int stretch = 0;
};

class GroupSourceFilter;

class GroupPin : public CBaseOutputPin {
 public:
  GroupPin(GroupSourceFilter* filter, const CMediaType& mt, double fps, std::vector<Clip> clips,
           REFERENCE_TIME end, int index, HRESULT* phr);
  ~GroupPin() override;
  HRESULT CheckMediaType(const CMediaType* pmt) override;
  HRESULT GetMediaType(int iPosition, CMediaType* pmt) override;
  HRESULT DecideBufferSize(IMemAllocator* pAlloc, ALLOCATOR_PROPERTIES* pProps) override;
  HRESULT Active() override;
  HRESULT Inactive() override;

 private:
  void Stop();
  void RunVideo();
  void RunAudio();
  bool Send(const uint8_t* data, LONG size, REFERENCE_TIME start, REFERENCE_TIME stop, bool first);
  CMediaType mt_;
  double fps_;
  std::vector<Clip> clips_;
  REFERENCE_TIME end_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
};

class GroupSourceFilter : public CBaseFilter {
 public:
  explicit GroupSourceFilter(HRESULT* phr);
  ~GroupSourceFilter() override;
  void AddPin(GroupPin* pin) { pins_.push_back(pin); }
  int GetPinCount() override { return static_cast<int>(pins_.size()); }
  CBasePin* GetPin(int n) override;
  CCritSec lock_;

 private:
  std::vector<GroupPin*> pins_;  // owned
};

CUnknown* CreateTimeline(LPUNKNOWN outer, HRESULT* phr);
CUnknown* CreateRenderEngine(LPUNKNOWN outer, HRESULT* phr);

}  // namespace dshow_editing
