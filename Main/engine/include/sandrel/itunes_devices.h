// The iPod and iPhone targets: files converted into My Videos\iTunes and handed to iTunes, which
// adds them to its library and synchronises the player.
#pragma once

#include <sandrel/device.h>

namespace sandrel {

class CTargetHandler;

class CITunesTgtDev : public CTargetDevice {
 public:
  ~CITunesTgtDev() override;

  void OnUpdate(LPARAM hint, void* object) override;
  HRESULT BuildGraph(CSourceDevice* source, CTranscodeTask* task) override;
  HRESULT CompleteGraph(CSourceDevice* source, CTranscodeTask* task) override;

  const CString& GetWorkFolder() const { return work_folder_; }
  // Adds the file to the library and updates the player: S_FALSE when iTunes could not be
  // started (already reported), a failure when a later call failed.
  HRESULT AddToITunes(const CString& path);

 protected:
  // The MPEG-4 handler takes the profile at that position when it has one.
  CITunesTgtDev(CKestrinDoc* doc, UINT name_id, UINT bitmap, const GUID& id, int profile);

 private:
  CTargetHandler* HandlerFor(CTranscodeTask* task) const;
  CTargetHandler* video_;  // owned
  CTargetHandler* audio_;  // owned
  CString work_folder_;
};

class CIPodTgtDev : public CITunesTgtDev {
 public:
  static const GUID kId;
  explicit CIPodTgtDev(CKestrinDoc* doc);
};

class CIPhoneTgtDev : public CITunesTgtDev {
 public:
  static const GUID kId;
  explicit CIPhoneTgtDev(CKestrinDoc* doc);
};

}  // namespace sandrel
