// The slide-show source: pictures shown for given seconds and an optional music file, rendered by
// the editing services into one video item; the show is kept in SlideShow.xml.
#pragma once

#include <dshow/qedit.h>
#include <sandrel/device.h>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace sandrel {

struct CSlideInfo {
  CString path;
  float duration = 5.0f;
};

// What a show file holds: the slides in show order and the music path.
struct CSlideShowData {
  std::vector<CSlideInfo> slides;
  CString music;
};

// The text of SlideShow.xml for a show.
std::string FormatSlideShow(const std::vector<CSlideInfo*>& slides, const CString& music);
// Reads the text of a show file; false with the reason when it is not well-formed XML or has no
// "slideshow" element. Slides without a "source" are left out.
bool ParseSlideShow(std::string_view text, CSlideShowData* show, std::string* reason);
// Why the path does not name a readable file ("No such file or directory", "File name too
// long", "not a file"); empty when it does.
std::string FileProblem(const CString& path);

class CSlideShowSrcDev : public CSourceDevice {
 public:
  explicit CSlideShowSrcDev(CKestrinDoc* doc);
  ~CSlideShowSrcDev() override;

  HRESULT BuildVideoGraph(CTargetDevice* target, CTranscodeTask* task) override;
  double GetSelectedDuration() override;
  // No task when a picture or the music is missing: the message names them.
  bool CreateTasks(std::vector<ITask*>& tasks, CTargetDevice* target,
                   const std::vector<CString>* files) override;

  // After the slide at that index; an index outside the list makes it the first slide.
  void InsertSlide(int index, CSlideInfo* slide);
  // Replaces the show by the file's. A missing file gives an empty show; a file that is not a
  // show is renamed aside ("SlideShow.xml.corrupt-<time>-<pid>") and reported, and the show starts
  // empty; a file that cannot be read is reported and never written over. Slides whose picture is
  // missing stay in the show (a drive that is not plugged in loses nothing).
  void LoadSlideShow(const CString& path);
  // Writes the show to the path under a temporary name, synced, then renamed over it, under the
  // lock file "<path>.lock"; a show unchanged since it was read from that path is not written.
  // False with the reason (GetSaveError) when the file could not be written.
  bool SaveSlideShow(const CString& path);
  const std::string& GetSaveError() const { return save_error_; }
  // The pictures and music of the show that are missing or unreadable, each with the reason; a
  // show with any cannot be transferred or previewed.
  std::vector<std::pair<CString, std::string>> FindMissingFiles() const;
  // Fails with E_INVALIDARG for a duration that is not a finite time.
  HRESULT BuildTimeline();
  // The slide at that index in the properties dialog (nothing outside the list).
  void EditSlideProperties(int index);
  // Builds the timeline with the default renderers on its outputs and plays it in the preview
  // dialog; false (nothing shown) when the timeline cannot be built or a file is missing (reported).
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
  // Reports missing files through the user interface; true when there are none.
  bool CheckFiles();

  std::vector<CSlideInfo*> slides_;  // owned, in show order
  AM_MEDIA_TYPE video_format_{};
  AM_MEDIA_TYPE audio_format_{};
  ComPtr<IAMTimeline> timeline_;
  ComPtr<IRenderEngine> engine_;
  REFERENCE_TIME total_ = 0;
  CString settings_path_;
  CString music_;
  // The file the show was read from and its text as this program writes it; the show is written
  // back only when it differs, and never over a file that could not be read.
  CString loaded_path_;
  std::string loaded_text_;
  bool keep_file_ = false;
  std::string save_error_;
};

}  // namespace sandrel
