#include <sandrel/bluray_target.h>

#include <sandrel/kestrin_doc.h>

namespace sandrel {

namespace {
constexpr UINT kBluRayBitmap = 367;
}  // namespace

// {F297F89C-3B72-4C22-A26F-42EF885424F4}
const GUID CBluRayTgtDev::kId = {
    0xF297F89C, 0x3B72, 0x4C22, {0xA2, 0x6F, 0x42, 0xEF, 0x88, 0x54, 0x24, 0xF4}};

// The titles are the video halves of the staged pairs (MPEG-2 for a Blu-ray disc, H.264 for AVCHD),
// in folder order; the fill level counts both halves. The profiles are chosen once: a new video
// system takes effect at the next start.
CBluRayTgtDev::CBluRayTgtDev(CKestrinDoc* doc)
    : CEngineDiscTarget(doc,
                        {u"Blu-Ray Video Burning",
                         u"*.mpv;*.264",
                         false,
                         {u"*.mpv", u"*.264", u"*.wav"},
                         {u"BDMV", u"CERTIFICATE"},
                         {kCapacities[0], kCapacities[1], kCapacities[2]},
                         3,
                         4},
                        CLSID_BluRayEngine, IID_IBluRayEngine) {
  name_ = LoadString(IDS_BLU_RAY_VIDEO);
  bitmap_id_ = kBluRayBitmap;
  id_ = kId;
  if (GetVideoSystem() == 1) avchd_.SelectProfile(1);
}

CBluRayTgtDev::~CBluRayTgtDev() = default;

}  // namespace sandrel
