/*
 * Decides whether a new film still fits on the disc beside the bytes already used, and whether a
 * used disc is erased before burning. A film that is too large can be accepted at a lower video
 * bit rate, which is written into the handler's current format.
 */
#include <sandrel/video_dvd_target.h>

#include <sandrel/kestrin_doc.h>

namespace sandrel {

namespace {
constexpr UINT kDvdBitmap = 353;
constexpr int kLowestRate = 500;  // kbit/s
}  // namespace

CVideoDVDTgtDev::CVideoDVDTgtDev(CKestrinDoc* doc)
    : CEngineDiscTarget(doc,
                        {u"DVD Video Burning",
                         u"*.mpeg",
                         true,
                         {u"*.mpeg"},
                         {u"VIDEO_TS", u"AUDIO_TS"},
                         {kSingleLayer, kDualLayer},
                         1,
                         2},
                        CLSID_DvdEngine, IID_IDvdEngine) {
  name_ = LoadString(IDS_VIDEO_DVD);
  bitmap_id_ = kDvdBitmap;
  id_ = CKestrinDoc::kVideoDvdTarget;
}

CVideoDVDTgtDev::~CVideoDVDTgtDev() = default;

// The profile must be chosen before the size check, which reads its bit rates. A null source
// counts as zero seconds.
bool CVideoDVDTgtDev::PrepareTransfer(CSourceDevice* source) {
  // Also undoes a bit-rate reduction of an earlier transfer.
  ChooseProfile();
  return CheckSize(source ? source->GetSelectedDuration() : 0);
}

bool CVideoDVDTgtDev::CheckSize(double duration) {
  const LONGLONG video = handler_.CurrentVideo().bit_rate, audio = handler_.CurrentAudio().bit_rate;
  // Rates are in kbit/s, so bytes are seconds * 1000 * rate / 8: 3600 s at 6000 + 224 take
  // 2,800,800,000 bytes.
  const auto new_bytes = static_cast<LONGLONG>(duration * 1000 * static_cast<double>(video + audio) * 0.125);
  const LONGLONG used = GetUsedBytes();
  const LONGLONG capacity = GetCapacity();
  if (used + new_bytes <= capacity) return true;
  IUiServices& ui = doc_->Ui();
  // Nothing to spread the remaining room over: no rate can make it fit.
  if (duration <= 0) {
    ui.MessageBox(LoadString(IDS_NO_FREE_SPACE), MB_OK);
    return false;
  }
  // Sound keeps its rate and video gets the rest. With 2,000,000,000 bytes free, the 3600 s film
  // above needs 100,800,000 for sound, which leaves 1,899,200,000 for video, or 4220 kbit/s.
  const double video_bytes =
      static_cast<double>(capacity - used) - static_cast<double>(audio) * duration * 1000 * 0.125;
  const auto rate = static_cast<LONGLONG>(video_bytes * 8 / (duration * 1000));
  // This also catches a negative rate, when the sound alone exceeds the room left.
  if (rate <= kLowestRate) {
    ui.MessageBox(LoadString(IDS_NO_FREE_SPACE), MB_OK);
    return false;
  }
  if (ui.MessageBox(LoadString(IDS_REDUCE_BIT_RATE), MB_OKCANCEL) != IDOK) return false;
  handler_.CurrentVideo().bit_rate = static_cast<int32_t>(rate);
  return true;
}

HRESULT CVideoDVDTgtDev::PrepareDisc(BSTR target) {
  VARIANT_BOOL used = VARIANT_FALSE;
  engine_->IsDiscUsed(target, &used);
  if (used && doc_->Ui().MessageBox(LoadString(IDS_ERASE_DISC), MB_YESNO | MB_ICONERROR) == IDYES) {
    engine_->EraseDisc(target);
    // The wait is the progress window's: it ends with the erase and can abort it.
    if (!doc_->Ui().RunBurnProgress(engine_.get())) return E_ABORT;
  }
  return S_OK;
}

}  // namespace sandrel
