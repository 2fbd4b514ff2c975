// The video DVD target: items converted to DVD MPEG-2 program streams in its work folder (the title
// list), checked against the disc's room before they are queued, then authored and burned, or
// written as an ISO image, through the DVD engine outside the program.
#pragma once

#include <sandrel/disc_target.h>

namespace sandrel {

class CVideoDVDTgtDev : public CEngineDiscTarget<IDvdEngine> {
 public:
  static constexpr LONGLONG kSingleLayer = 4700000000;
  static constexpr LONGLONG kDualLayer = 8500000000;

  explicit CVideoDVDTgtDev(CKestrinDoc* doc);
  ~CVideoDVDTgtDev() override;

  // The profile of the video system, then the size check; false when nothing may be queued.
  bool PrepareTransfer(CSourceDevice* source) override;
  // The size check alone: message 296 or question 295 when the selection does not fit.
  bool CheckSize(double duration_seconds);

 protected:
  // Offers to erase a used disc (the erase runs in the progress window, which can abort it).
  HRESULT PrepareDisc(BSTR target) override;
};

}  // namespace sandrel
