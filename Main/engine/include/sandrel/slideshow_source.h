// The slide-show source: pictures shown for given seconds and an optional music file, rendered by
// the editing services into one video item; the show is kept in SlideShow.xml.
#pragma once

#include <dshow/qedit.h>
#include <sandrel/device.h>

#include <functional>
#include <vector>

namespace sandrel {

struct CSlideInfo {
  CString path;
  float duration = 5.0f;
};

class CSlideShowSrcDev : public CSourceDevice {
 public:
  explicit CSlideShowSrcDev(CKestrinDoc* doc);
  ~CSlideShowSrcDev() override;

  HRESULT BuildVideoGraph(CTargetDevice* target, CTranscodeTask* task) override;
  double GetSelectedDuration() override;
  bool CreateTasks(std::vector<ITask*>& tasks, CTargetDevice* target,
                   const std::vector<CString>* files) override;

  // After the slide at that index; an index outside the list makes it the first slide.
  void InsertSlide(int index, CSlideInfo* slide);
  // Replaces the show by the file's; a missing or damaged file gives an empty show.
  void LoadSlideShow(const CString& path);
  bool SaveSlideShow(const CString& path);
  HRESULT BuildTimeline();
  // The slide at that index in the properties dialog (nothing outside the list).
  void EditSlideProperties(int index);
  // Builds the timeline with the default renderers on its outputs and plays it in the preview
  // dialog; false (nothing shown) when the timeline cannot be built.
  bool ShowPreview();

  // The dialogs, given by the windows (the engine has none): the slide properties, run modally,
  // and the preview of a graph.
  std::function<void(CSlideInfo*)> properties_dialog;
  std::function<void(IGraphBuilder*)> preview_dialog;

  std::vector<CSlideInfo*>& GetSlides() { return slides_; }
  CString& GetMusicPath() { return music_; }
  const CString& GetSettingsPath() const { return settings_path_; }
  REFERENCE_TIME GetTotalDuration() const { return total_; }
  IRenderEngine* GetRenderEngine() const { return engine_.get(); }

 private:
  HRESULT AddVideoTrack(IAMTimelineComp* comp);
  HRESULT AddAudioTrack(IAMTimelineComp* comp);
  void ClearSlides();

  std::vector<CSlideInfo*> slides_;  // owned, in show order
  AM_MEDIA_TYPE video_format_{};
  AM_MEDIA_TYPE audio_format_{};
  ComPtr<IAMTimeline> timeline_;
  ComPtr<IRenderEngine> engine_;
  REFERENCE_TIME total_ = 0;
  CString settings_path_;
  CString music_;
};

}  // namespace sandrel
