// The audio CD target: items converted to 44,100 Hz Wave files in its work folder (the track
// list), burned as an audio CD through the audio-CD engine outside the program.
#pragma once

#include <dshow/comptr.h>
#include <sandrel/device.h>
#include <sandrel/disc_engines.h>
#include <sandrel/format_handlers.h>

#include <vector>

namespace sandrel {

// What the media-list page of a disc target answers: every file it lists, in list order.
class IMediaListWindow {
 public:
  virtual ~IMediaListWindow() = default;
  virtual void GetAllFiles(std::vector<CString>& files) = 0;
};

// The files of a work folder matching a mask (or several apart by ';'); without a window in name
// order, or by date, oldest first. A disc target's page also keeps the volume name its window edits.
class CWorkFolderPage : public CDevicePage {
 public:
  CWorkFolderPage(CString folder, CString mask, bool by_date = false)
      : folder_(std::move(folder)), mask_(std::move(mask)), by_date_(by_date) {}
  virtual void GetAllFiles(std::vector<CString>& files);
  const CString& GetFolder() const { return folder_; }
  const CString& GetVolumeName() const { return volume_name_; }
  void SetVolumeName(const CString& name) { volume_name_ = name; }

 private:
  CString folder_;
  CString mask_;
  bool by_date_;
  CString volume_name_ = LoadString(IDS_UNTITLED_VOLUME);
};

class CAudioCDTgtDev : public CTargetDevice {
 public:
  static const GUID kId;
  // Bytes of 4,400 seconds of CD audio.
  static constexpr LONGLONG kCapacity = 776160000;
  static constexpr LONGLONG kBytesPerSecond = 176400;

  explicit CAudioCDTgtDev(CKestrinDoc* doc);
  ~CAudioCDTgtDev() override;

  HRESULT BuildGraph(CSourceDevice* source, CTranscodeTask* task) override;
  HRESULT CompleteGraph(CSourceDevice* source, CTranscodeTask* task) override;
  // The staged Wave file as CD audio (44,100 Hz 16-bit stereo) under its track name.
  HRESULT FinishTransfer(CTranscodeTask* task) override;
  bool GetTitleList(std::vector<CDeviceTitle>& titles) override;

  const CString& GetWorkFolder() const { return work_folder_; }
  CWaveTargetHandler& GetHandler() { return handler_; }
  // The engine, or null when it could not be created (then CreateResult says why).
  IAudioCdEngine* GetEngine() const { return engine_.get(); }
  HRESULT CreateResult() const { return engine_hr_; }
  // Fill level 0 to 1000 of the work folder's Wave files.
  int GetFillLevel() const;
  void GetBurnerNames(std::vector<CString>& names);
  // Hands the track list to the engine and starts the burn.
  HRESULT AddTracks();
  // The Burn command: the burn with its progress window; true when it succeeded. A missing engine
  // is reported and nothing is burned.
  bool Burn();
  CWorkFolderPage* GetTrackPage() const { return static_cast<CWorkFolderPage*>(page_); }

 private:
  CString work_folder_;
  CWaveTargetHandler handler_;
  ComPtr<IAudioCdEngine> engine_;
  HRESULT engine_hr_ = E_FAIL;
};

// The disc targets' work folders: application data, "Ubrex Digital Media/Sandrel/" and the name,
// created with every missing parent.
CString MakeWorkFolder(const CString& name);
// The disc targets' encoding part: the handler's encoders for a new output in the work folder,
// their input pins handed to the task. A one-file output is written under a staging name
// ("NAME.EXT.PID.part", outside the title list's mask) until FinishStaging names it.
HRESULT AddStagingEncoders(CTargetHandler& handler, const CString& folder, CTranscodeTask* task);
// The finished staged file renamed to the first free "NAME.EXT" (or "NAME (n).EXT"); the task's
// output file follows it.
HRESULT FinishStaging(CTranscodeTask* task, const CString& folder, const CString& extension);
// Staging files of runs that are gone (killed part way) out of a work folder.
void RemoveStaleStaging(const CString& folder);
// The handler's multiplexer, then the task's time grabber.
HRESULT CompleteStagingGraph(CTargetHandler& handler, CTranscodeTask* task);
// "m:ss" of whole seconds.
CString FormatPlayTime(LONGLONG seconds);

}  // namespace sandrel
