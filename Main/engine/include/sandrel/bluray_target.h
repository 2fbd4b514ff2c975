// The Blu-ray target: items converted to high-definition MPEG-2 video and PCM sound in its work
// folder (the title list; H.264 for the AVCHD disc types), then authored and burned as a Blu-ray (or AVCHD) disc, or written as an
// ISO image, through the Blu-ray engine outside the program.
#pragma once

#include <sandrel/disc_target.h>

namespace sandrel {

class CBluRayTgtDev : public CEngineDiscTarget<IBluRayEngine> {
 public:
  static const GUID kId;
  // By disc type: a Blu-ray disc, a single and a dual layer DVD.
  static constexpr LONGLONG kCapacities[3] = {24220008448, 4700000000, 8500000000};

  explicit CBluRayTgtDev(CKestrinDoc* doc);
  ~CBluRayTgtDev() override;

  // The DVD types are AVCHD discs, which carry H.264.
  bool IsAvchd() const { return disc_type_ != 0; }
  CMPEG2TargetHandler& GetStagingHandler() override { return IsAvchd() ? avchd_ : handler_; }
  CAVCHDTargetHandler& GetAvchdHandler() { return avchd_; }

 private:
  CAVCHDTargetHandler avchd_;
};

}  // namespace sandrel
