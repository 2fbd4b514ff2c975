// The video DVD source: the optical drives, the title sets and titles of the disc in the selected
// drive, one transfer task per checked title, and the DVD half of a task's graph (DVD source,
// program-stream demultiplexer, MPEG-2 video decoder with the subtitles, Dolby Digital decoder).
#pragma once

#include <sandrel/device.h>
#include <sandrel/dvd_titles.h>
#include <sandrel/ui_services.h>

#include <memory>
#include <vector>

namespace sandrel {

// What the page's window answers for the title list.
class IDvdTitleListWindow {
 public:
  virtual ~IDvdTitleListWindow() = default;
  virtual void GetCheckedItems(std::vector<int>& items, bool ask) = 0;
  virtual void UncheckAll() = 0;
};

// What the device asks of its page: the positions of the checked titles and unchecking them.
// Without a window the page keeps its own checks and selection.
class CDvdTitlePage : public CDevicePage {
 public:
  // The checked positions; with `ask`, when none is checked, message 293 asks whether the selected
  // ones should go, and on Yes they do.
  virtual void GetCheckedItems(std::vector<int>& items, bool ask);
  virtual void UncheckAll();
  void SetChecked(std::vector<int> items) { checked_ = std::move(items); }
  void SetSelected(std::vector<int> items) { selected_ = std::move(items); }
  void SetUi(IUiServices* ui) { ui_ = ui; }

 private:
  std::vector<int> checked_;
  std::vector<int> selected_;
  IUiServices* ui_ = nullptr;
};

class CVideoDVDSrcDev : public CSourceDevice {
 public:
  explicit CVideoDVDSrcDev(CKestrinDoc* doc);
  ~CVideoDVDSrcDev() override;

  HRESULT BuildVideoGraph(CTargetDevice* target, CTranscodeTask* task) override;
  HRESULT CompleteGraph(CTargetDevice* target, CTranscodeTask* task) override;
  double GetSelectedDuration() override;
  bool CreateTasks(std::vector<ITask*>& tasks, CTargetDevice* target,
                   const std::vector<CString>* files) override;

  // "X: (LABEL)" or "X: (no disc)" for each optical drive from D to Z.
  void EnumerateDrives();
  // "X:" of the selected entry, or empty.
  CString GetSelectedDrive() const;
  // Reads the title sets of the selected drive's VIDEO_TS; false (nothing changed) when the
  // selected entry does not exist.
  bool ReadDisc();
  void ClearTitles();
  // The DVD half of a graph for a title: its video and audio outputs. With a task, progress
  // follows the source and is measured against the title's duration.
  HRESULT BuildDvdGraph(IGraphBuilder* graph, const CTitleInfo& title, IPin** video_out, IPin** audio_out,
                        CTranscodeTask* task);
  static HRESULT CreateDvdSource(const CTitleInfo& title, IBaseFilter** filter);
  static HRESULT ConfigureDvdDemultiplexer(IBaseFilter* filter);
  // The first output pin whose identifier begins with the text.
  static HRESULT FindPinByIdPrefix(IBaseFilter* filter, const CString& text, IPin** pin);
  // The positions a title's trim gives the graph: false when no stop is set. A start that is not
  // set is 0, and a stop before the start is swapped with it.
  static bool GetTrimPositions(const CTitleInfo& title, LONGLONG* start, LONGLONG* stop);

  const std::vector<CString>& GetDriveList() const { return drives_; }
  int GetSelectedIndex() const { return selected_; }
  void SetSelectedIndex(int index) { selected_ = index; }
  const CString& GetVideoTsFolder() const { return video_ts_; }
  const std::vector<std::unique_ptr<CTitleSetInfo>>& GetTitleSets() const { return sets_; }
  const std::vector<std::unique_ptr<CTitleInfo>>& GetTitles() const { return titles_; }
  CDvdTitlePage* GetTitlePage() const { return static_cast<CDvdTitlePage*>(page_); }

 private:
  CString video_ts_;
  std::vector<std::unique_ptr<CTitleSetInfo>> sets_;
  std::vector<std::unique_ptr<CTitleInfo>> titles_;
  std::vector<CString> drives_;
  int selected_ = 0;
};

}  // namespace sandrel
