// One transfer: ITask, through which the queue and the task list drive it, and CTranscodeTask,
// which owns one media graph that the target and source devices build, runs it without a clock,
// polls it to its end and deletes its output when it is aborted or fails.
#pragma once

#include <cli/files.h>
#include <dshow/comptr.h>
#include <dshow/strmif.h>
#include <sandrel/cstring.h>

#include <vector>

struct ITimeGrabber;  // the time grabber's interface (transfer_standins/ids.h)

namespace sandrel {

class CSourceDevice;
class CTargetDevice;

class ITask {
 public:
  virtual ~ITask() = default;
  // Builds and runs the transfer; false when it could not be started (already reported).
  virtual bool Start() = 0;
  // Stops the transfer and deletes its unfinished output.
  virtual void Abort() = 0;
  // True while the transfer runs; false once it has ended, completed or failed.
  virtual bool Poll() = 0;
  virtual float GetProgress() = 0;
  virtual CString GetDescription() = 0;
  // After Poll returned false: true when the transfer ended by a failure (reported, output gone).
  virtual bool HasFailed() const { return false; }
};

class CTranscodeTask : public ITask {
 public:
  // Without a graph the task creates the media framework's filter graph.
  CTranscodeTask(CSourceDevice* source, CTargetDevice* target, const CString& item_name,
                 const CString& source_location, bool audio_item, IGraphBuilder* graph = nullptr);
  ~CTranscodeTask() override;

  bool Start() override;
  void Abort() override;
  bool Poll() override;
  float GetProgress() override;
  CString GetDescription() override;
  bool HasFailed() const override { return failed_; }
  // What a source found out about its own failure (the file and the cause), said in place of the
  // failed result's text.
  void SetFailureReason(const CString& reason) { failure_reason_ = reason; }
  // After a failure: the file, the step and the cause in one line (empty otherwise).
  const CString& GetFailure() const { return failure_; }

  const CString& GetItemName() const { return item_name_; }
  const CString& GetSourceLocation() const { return source_location_; }
  // What the failure line names: the source file, or the item's name where the source is no file.
  const CString& FailureSourceName() const;
  // The file the user gets: it holds nothing before the transfer ended well.
  const CString& GetOutputFile() const { return output_file_; }
  // Names the output and makes its temporary file beside it (hidden, the extension kept), which
  // the graph writes and which takes the output's name only when the transfer ends well.
  void SetOutputFile(const CString& path);
  // What the graph's writers are given: the temporary file while the transfer runs.
  CString GetWritePath() const;
  // The removable drive ("F:\\") the output is written to: a transfer whose drive goes away
  // fails at once instead of writing on into a folder the user no longer has.
  void SetOutputDrive(const CString& root) { output_drive_ = root; }
  const CString& GetOutputDrive() const { return output_drive_; }
  // The files the transfer really writes, when they are not the output file itself (elementary
  // streams beside it): these are what an abort or a failure deletes.
  void SetWrittenFiles(std::vector<CString> files);
  const std::vector<CString>& GetWrittenFiles() const { return written_files_; }
  void SetSeeking(IMediaSeeking* seeking) { seeking_ = seeking; }
  // The length progress is measured against (100-ns units), when the source knows it better
  // than the graph.
  void SetDurationCache(LONGLONG duration) { duration_ = duration; }
  void SetInputPins(IPin* video, IPin* audio) {
    video_pin_ = video;
    audio_pin_ = audio;
  }
  // The audio input pin with a reference, E_FAIL when there is none.
  HRESULT GetAudioInputPin(IPin** pin);
  HRESULT GetVideoInputPin(IPin** pin);
  IGraphBuilder* GetGraph() const { return graph_.get(); }
  bool IsAudioItem() const { return audio_item_; }
  CSourceDevice* GetSourceDevice() const { return source_; }
  CTargetDevice* GetTargetDevice() const { return target_; }

  // Puts the time grabber in front of the target pin that the progress follows.
  HRESULT InsertTimeGrabber();

 private:
  // A failed start or a transfer stopped by an error: the graph stopped and released, the partial
  // output deleted, the transfer error shown.
  void Fail(HRESULT hr);
  // The output's drive was removed while the graph ran: stopped, output deleted, the drive named.
  void FailDriveGone();
  // The output's folder (or the unfinished file) was removed while the graph ran.
  void FailFolderGone();
  // The graph stopped: an error it reported fails the transfer, otherwise the files written under
  // their temporary names take their own (false when the transfer failed).
  bool CommitOutput();
  void DeleteOutput();
  // The graph has stopped after writing everything: the output is committed, then the target
  // finishes it, once.
  void Finish();

  ComPtr<IGraphBuilder> graph_;
  ComPtr<IPin> video_pin_;
  ComPtr<IPin> audio_pin_;
  ComPtr<IMediaSeeking> seeking_;
  ComPtr<ITimeGrabber> time_grabber_;
  CString item_name_;
  CString output_file_;
  CString output_drive_;
  std::vector<CString> written_files_;
  cli::PendingFile pending_;
  CString source_location_;
  LONGLONG duration_ = -1;
  bool audio_item_ = false;
  CSourceDevice* source_ = nullptr;
  CTargetDevice* target_ = nullptr;
  bool failed_ = false;
  bool finished_ = false;
  CString failure_;
  CString failure_reason_;
};

}  // namespace sandrel
