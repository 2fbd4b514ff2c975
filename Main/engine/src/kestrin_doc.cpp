/*
 * Owns the devices and the task queue and runs the transfers one at a time. AddTasks lets a source
 * turn files into tasks at the end of the queue; after that ProcessQueue, called again and again,
 * starts the front task, polls it, reports its end to devices and views as a hint, and deletes it.
 * Tasks that fail, are aborted or cannot start add to failed_. Once a task is queued, deleting it
 * is up to this class.
 */
#include <sandrel/kestrin_doc.h>

#include <sandrel/audio_cd_target.h>
#include <sandrel/audio_cd_source.h>
#include <sandrel/bluray_target.h>
#include <sandrel/computer_devices.h>
#include <sandrel/device.h>
#include <sandrel/itunes_devices.h>
#include <sandrel/portable_devices.h>
#include <sandrel/dvd_source_device.h>
#include <sandrel/slideshow_source.h>
#include <sandrel/youtube_source.h>
#include <sandrel/task.h>
#include <sandrel/video_dvd_target.h>

#include <algorithm>

namespace sandrel {

// {ACDB2735-47A1-42EA-BCBC-2B144CF8B670}
const GUID CKestrinDoc::kComputerSource = {
    0xACDB2735, 0x47A1, 0x42EA, {0xBC, 0xBC, 0x2B, 0x14, 0x4C, 0xF8, 0xB6, 0x70}};
// {AAF47919-1B26-4B40-825C-4C194B13AB9E}
const GUID CKestrinDoc::kVideoDvdSource = {
    0xAAF47919, 0x1B26, 0x4B40, {0x82, 0x5C, 0x4C, 0x19, 0x4B, 0x13, 0xAB, 0x9E}};
// {0C35DAEC-D568-4809-B69E-9233D5D06DE6}
const GUID CKestrinDoc::kVideoDvdTarget = {
    0x0C35DAEC, 0xD568, 0x4809, {0xB6, 0x9E, 0x92, 0x33, 0xD5, 0xD0, 0x6D, 0xE6}};

// FindDeviceByName and FindDeviceById return the first match, and GetTargetNames keeps this order,
// so the position of a device matters beyond the bars.
CKestrinDoc::CKestrinDoc(IUiServices& ui, IPowerService& power) : ui_(ui), power_(power) {
  // In the order of the device bars; the other devices take their places with their own code.
  devices_.push_back(new CComputerSrcDev(this));
  devices_.push_back(new CVideoDVDSrcDev(this));
  devices_.push_back(new CYouTubeSrcDev(this));
  devices_.push_back(new CSlideShowSrcDev(this));
  devices_.push_back(new CAudioCDSrcDev(this));
  devices_.push_back(new CSonyPSPSrcDev(this));
  devices_.push_back(new CComputerTgtDev(this));
  devices_.push_back(new CVideoDVDTgtDev(this));
  devices_.push_back(new CBluRayTgtDev(this));
  devices_.push_back(new CAudioCDTgtDev(this));
  devices_.push_back(new CNetbookTgtDev(this));
  devices_.push_back(new CCellPhoneTgtDev(this));
  devices_.push_back(new CSonyPSPTgtDev(this));
  devices_.push_back(new CIPodTgtDev(this));
  devices_.push_back(new CIPhoneTgtDev(this));
}

CKestrinDoc::~CKestrinDoc() {
  while (!devices_.empty()) {
    delete devices_.back();
    devices_.pop_back();
  }
  if (current_) {
    current_->Abort();
    delete current_;
    current_ = nullptr;
  }
  for (ITask* t : queue_) delete t;
  queue_.clear();
}

void CKestrinDoc::AddTasks(CSourceDevice* source, const std::vector<CString>* files, CTargetDevice* target) {
  std::vector<ITask*> created;
  source->CreateTasks(created, target, files);
  queue_.insert(queue_.end(), created.begin(), created.end());
}

// The queue must not be empty. The task leaves it before Start, so one that cannot start is not
// tried again.
void CKestrinDoc::StartNext() {
  current_ = queue_.front();
  queue_.pop_front();
  if (current_->Start()) return;
  // A task that cannot start ends here, without a hint; the next timer step takes the next one.
  delete current_;
  current_ = nullptr;
  ++failed_;
}

void CKestrinDoc::ProcessQueue(CString* status, float* progress, bool* idle) {
  // A call that comes in while a step is still running, say from a dialog opened by a hint,
  // returns at once and leaves the outputs alone. Clear lowers the flag on every way out,
  // exceptions included.
  if (busy_) return;
  busy_ = true;
  struct Clear {
    bool& flag;
    ~Clear() { flag = false; }
  } clear{busy_};

  if (!current_ && queue_.empty()) {
    *idle = true;
    status->clear();
    *progress = 0;
    return;
  }
  if (!current_) {
    StartNext();
    if (!current_) return;
  }
  *idle = false;
  *status = Format(LoadString(IDS_TRANSFERS_LEFT),
                   {static_cast<long long>(queue_.size() + 1), current_->GetDescription()});
  *progress = current_->GetProgress();
  if (current_->Poll()) return;

  ITask* ended = current_;
  // Cleared before the hint goes out, so a receiver that calls AbortCurrentTask finds nothing to
  // delete a second time.
  current_ = nullptr;
  if (ended->HasFailed()) {
    // A transfer stopped by an error has been reported and its output deleted.
    ++failed_;
    BroadcastHint(HINT_TRANSFER_ABORTED, nullptr);
  } else {
    BroadcastHint(HINT_TRANSFER_FINISHED, ended);
  }
  // Receivers have had their turn with the pointer; none may keep it past its OnUpdate.
  delete ended;
  if (!queue_.empty()) {
    StartNext();
  } else if (turn_off_) {
    TurnOffComputer();
  }
}

void CKestrinDoc::AbortCurrentTask() {
  if (!current_) return;
  current_->Abort();
  delete current_;
  current_ = nullptr;
  ++failed_;
  BroadcastHint(HINT_TRANSFER_ABORTED, nullptr);
  if (!queue_.empty()) StartNext();
}

void CKestrinDoc::BroadcastHint(LPARAM hint, void* object) {
  for (CBaseDevice* d : devices_) {
    d->OnUpdate(hint, object);
    if (d->GetPage()) d->GetPage()->OnUpdate(hint, object);
  }
  // A view may leave while it handles a hint.
  std::vector<IDocumentView*> views = views_;
  // The copy keeps the loop valid while views_ changes; the search in views_ skips a view removed
  // meanwhile, which may already be deleted.
  for (IDocumentView* v : views)
    if (std::find(views_.begin(), views_.end(), v) != views_.end()) v->OnUpdate(hint, object);
}

// Kind 1 stands for targets, so a source with the same name is passed over. The name must match
// exactly, case included.
CBaseDevice* CKestrinDoc::FindDeviceByName(const CString& name, int kind) const {
  for (CBaseDevice* d : devices_)
    if (d->GetName() == name && d->GetKind() == kind) return d;
  return nullptr;
}

std::vector<CString> CKestrinDoc::GetTargetNames() const {
  std::vector<CString> names;
  for (CBaseDevice* d : devices_)
    if (d->GetKind() == 1) names.push_back(d->GetName());
  return names;
}

CBaseDevice* CKestrinDoc::FindDeviceById(const GUID& id) const {
  for (CBaseDevice* d : devices_)
    if (d->GetId() == id) return d;
  return nullptr;
}

bool CKestrinDoc::SendTo(const CString& target_name, const std::vector<CString>& files) {
  auto* source = static_cast<CSourceDevice*>(FindDeviceById(kComputerSource));
  auto* target = static_cast<CTargetDevice*>(FindDeviceByName(target_name, 1));
  if (!source || !target) return false;
  AddTasks(source, &files, target);
  // The tasks must be queued first. A true result says only that both devices were found; single
  // failures show in GetFailedCount.
  ui_.RunTaskList(*this, true);
  return true;
}

void CKestrinDoc::TurnOffComputer() { power_.TurnOffComputer(); }

bool CKestrinDoc::CanCloseFrame() {
  if (!current_ && queue_.empty()) return true;
  switch (ui_.AskCloseWhileBusy()) {
    case 1115:
      return true;  // the destructor aborts the current task and drops the queue
    case 1117:
      RunPowerOffWait();
      return true;
    default:
      return false;
  }
}

void CKestrinDoc::RunPowerOffWait() {
  // Only while this wait runs does ProcessQueue turn the computer off after the last task.
  turn_off_ = true;
  ui_.RunPowerOffWait(*this);
  turn_off_ = false;
}

// Positions count in the queue as it was before the call. Building a second queue keeps them
// valid: removing 0 and 2 from A, B, C, D leaves B, D. The running task is not in the queue and
// stays.
void CKestrinDoc::RemoveQueuedTasks(const std::vector<size_t>& positions) {
  std::deque<ITask*> kept;
  for (size_t i = 0; i < queue_.size(); ++i) {
    if (std::find(positions.begin(), positions.end(), i) != positions.end())
      delete queue_[i];
    else
      kept.push_back(queue_[i]);
  }
  queue_.swap(kept);
}

void CKestrinDoc::AddView(IDocumentView* view) { views_.push_back(view); }

void CKestrinDoc::RemoveView(IDocumentView* view) {
  views_.erase(std::remove(views_.begin(), views_.end(), view), views_.end());
}

}  // namespace sandrel
