// The video DVD target: items converted to DVD MPEG-2 program streams in its work folder (the title
// list), checked against the disc's room before they are queued, then authored and burned, or
// written as an ISO image, through the DVD engine outside the program.
#pragma once

#include <dshow/comptr.h>
#include <sandrel/audio_cd_target.h>
#include <sandrel/disc_engines.h>
#include <sandrel/format_handlers.h>
#include <sandrel/menu_design.h>

namespace sandrel {

class CVideoDVDTgtDev : public CTargetDevice {
 public:
  static constexpr LONGLONG kSingleLayer = 4700000000;
  static constexpr LONGLONG kDualLayer = 8500000000;

  explicit CVideoDVDTgtDev(CKestrinDoc* doc);
  ~CVideoDVDTgtDev() override;

  // The profile of the video system, then the size check; false when nothing may be queued.
  bool PrepareTransfer(CSourceDevice* source) override;
  HRESULT BuildGraph(CSourceDevice* source, CTranscodeTask* task) override;
  HRESULT CompleteGraph(CSourceDevice* source, CTranscodeTask* task) override;
  CString GetVolumeName() override { return GetTitlePage()->GetVolumeName(); }
  bool GetTitleList(std::vector<CDeviceTitle>& titles) override;

  const CString& GetWorkFolder() const { return work_folder_; }
  CMPEG2TargetHandler& GetHandler() { return handler_; }
  // Profile 2 (NTSC) or 1 (PAL) by the video-system setting, when the handler has it.
  void ChooseProfile();
  // The size check alone: message 296 or question 295 when the selection does not fit.
  bool CheckSize(double duration_seconds);
  int GetDiscType() const { return disc_type_; }
  void SetDiscType(int type) { disc_type_ = type; }
  LONGLONG GetCapacity() const { return disc_type_ == 1 ? kDualLayer : kSingleLayer; }
  int GetFillLevel() const;
  IDvdEngine* GetEngine() const { return engine_.get(); }
  HRESULT CreateResult() const { return engine_hr_; }
  void GetBurnerNames(std::vector<CString>& names);
  // Volume name, video system and titles to the engine.
  void PrepareProject();
  // Empties VIDEO_TS and AUDIO_TS, offers to erase a used disc (the erase runs in the progress
  // window, which can abort it), then starts the engine's authoring and writing.
  HRESULT BurnTitles(const CString& target, bool iso_image);
  // The Burn command (a drive "X:") and the Create ISO Image command (a file path): the job with
  // its progress window; true when it succeeded. A missing engine is reported.
  bool Burn(const CString& target, bool iso_image);
  CWorkFolderPage* GetTitlePage() const { return static_cast<CWorkFolderPage*>(page_); }
  // The page's menu design, preset 0 at every start; applied to the engine before every burn.
  MenuDesignTemplate& GetMenuDesign() { return menu_design_; }
  // The engine's menu interface, or none.
  DsPtr<IMenuDesign> GetMenuInterface() const;

 private:
  CString work_folder_;
  CMPEG2TargetHandler handler_;
  int disc_type_ = 0;
  DsPtr<IDvdEngine> engine_;
  HRESULT engine_hr_ = E_FAIL;
  MenuDesignTemplate menu_design_{};
};

}  // namespace sandrel
