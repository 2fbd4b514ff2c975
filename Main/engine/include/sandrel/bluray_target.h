// The Blu-ray target: items converted to high-definition MPEG-2 video and PCM sound in its work
// folder (the title list), then authored and burned as a Blu-ray (or AVCHD) disc, or written as an
// ISO image, through the Blu-ray engine outside the program.
#pragma once

#include <dshow/comptr.h>
#include <sandrel/audio_cd_target.h>
#include <sandrel/disc_engines.h>
#include <sandrel/format_handlers.h>

namespace sandrel {

class CBluRayTgtDev : public CTargetDevice {
 public:
  static const GUID kId;
  // By disc type: a Blu-ray disc, a single and a dual layer DVD.
  static constexpr LONGLONG kCapacities[3] = {24220008448, 4700000000, 8500000000};

  explicit CBluRayTgtDev(CKestrinDoc* doc);
  ~CBluRayTgtDev() override;

  HRESULT BuildGraph(CSourceDevice* source, CTranscodeTask* task) override;
  HRESULT CompleteGraph(CSourceDevice* source, CTranscodeTask* task) override;
  CString GetVolumeName() override { return GetTitlePage()->GetVolumeName(); }
  bool GetTitleList(std::vector<CDeviceTitle>& titles) override;

  const CString& GetWorkFolder() const { return work_folder_; }
  CMPEG2TargetHandler& GetHandler() { return handler_; }
  int GetDiscType() const { return disc_type_; }
  void SetDiscType(int type) {
    if (type >= 0 && type <= 2) disc_type_ = type;
  }
  LONGLONG GetCapacity() const { return kCapacities[disc_type_]; }
  // 0 to 1000 (more when overfull): the staged video and sound files against the disc's capacity.
  int GetFillLevel() const;
  // The engine, or null when it could not be created (then CreateResult says why).
  IBluRayEngine* GetEngine() const { return engine_.get(); }
  HRESULT CreateResult() const { return engine_hr_; }
  void GetBurnerNames(std::vector<CString>& names);
  // Volume name, video system and titles to the engine.
  void PrepareProject();
  // Empties BDMV and CERTIFICATE, then starts the engine's authoring and writing.
  HRESULT BurnTitles(const CString& target, bool iso_image);
  // The Burn command (a drive "X:") and the Create ISO Image command (a file path): the job with
  // its progress window; true when it succeeded. A missing engine is reported.
  bool Burn(const CString& target, bool iso_image);
  CWorkFolderPage* GetTitlePage() const { return static_cast<CWorkFolderPage*>(page_); }

 private:
  CString work_folder_;
  CMPEG2TargetHandler handler_;
  int disc_type_ = 0;
  DsPtr<IBluRayEngine> engine_;
  HRESULT engine_hr_ = E_FAIL;
};

}  // namespace sandrel
