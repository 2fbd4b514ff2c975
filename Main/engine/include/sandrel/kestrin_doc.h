// CKestrinDoc: the one document of the main program. It owns the source and target devices and
// the queue of transfer tasks, runs the queue one task at a time when a timer asks it to, and
// passes update hints to the devices, their pages and the views.
#pragma once

#include <com/guid.h>
#include <sandrel/cstring.h>
#include <sandrel/ui_services.h>

#include <deque>
#include <vector>

namespace sandrel {

class CBaseDevice;
class CSourceDevice;
class CTargetDevice;
class ITask;

// Update hints.
enum UpdateHint : LPARAM {
  HINT_TRANSFER_FINISHED = 100,  // hint object: the finished task
  HINT_TRANSFER_ABORTED = 101,
  HINT_DEVICE_ARRIVAL = 102,
  HINT_DEVICE_REMOVAL = 103,
  HINT_FOLDER_CHANGED = 105,
};

// A view of the document: receives every broadcast hint.
class IDocumentView {
 public:
  virtual ~IDocumentView() = default;
  virtual void OnUpdate(LPARAM hint, void* object) = 0;
};

class CKestrinDoc {
 public:
  // The device identities the document looks up.
  static const GUID kComputerSource;
  static const GUID kVideoDvdSource;
  static const GUID kVideoDvdTarget;

  CKestrinDoc(IUiServices& ui, IPowerService& power);
  ~CKestrinDoc();
  CKestrinDoc(const CKestrinDoc&) = delete;
  CKestrinDoc& operator=(const CKestrinDoc&) = delete;

  // Appends the tasks the source creates for the files (null: its marked items) to the queue.
  void AddTasks(CSourceDevice* source, const std::vector<CString>* files, CTargetDevice* target);
  // One step of the queue; the outputs stay untouched when the step returns early.
  void ProcessQueue(CString* status, float* progress, bool* idle);
  void AbortCurrentTask();
  void BroadcastHint(LPARAM hint, void* object);
  CBaseDevice* FindDeviceByName(const CString& name, int kind) const;
  CBaseDevice* FindDeviceById(const GUID& id) const;
  // The names a send-to can use, in the order of the devices.
  std::vector<CString> GetTargetNames() const;
  // Queues the files for the named target and runs the task list until the queue is idle; false
  // when no target has that name.
  bool SendTo(const CString& target_name, const std::vector<CString>& files);
  void TurnOffComputer();
  // Before the main window closes: true when it may close (idle, or the user chose to abort or to
  // turn the computer off after the transfers).
  bool CanCloseFrame();
  // Sets the turn-off flag for the time of the power-off wait.
  void RunPowerOffWait();

  const std::vector<CBaseDevice*>& GetDevices() const { return devices_; }
  const std::deque<ITask*>& GetQueue() const { return queue_; }
  ITask* GetCurrentTask() const { return current_; }
  // Removes the queued tasks at these positions and deletes them (no hint).
  void RemoveQueuedTasks(const std::vector<size_t>& positions);
  void SetTurnOffFlag(bool on) { turn_off_ = on; }
  bool GetTurnOffFlag() const { return turn_off_; }
  // A device after the built-in ones, owned from now on (devices the built-in list does not have
  // yet, such as test doubles).
  void AddDevice(CBaseDevice* device) { devices_.push_back(device); }
  void AddView(IDocumentView* view);
  void RemoveView(IDocumentView* view);
  // Items that were named for a transfer but not transferred since the document was made (failed
  // starts, failed or aborted transfers, unsupported files).
  int GetFailedCount() const { return failed_; }
  void CountFailure() { ++failed_; }

  IUiServices& Ui() const { return ui_; }
  IPowerService& Power() const { return power_; }

 private:
  // Starts the head of the queue as the current task; a task that cannot start is deleted at once.
  void StartNext();

  IUiServices& ui_;
  IPowerService& power_;
  std::vector<CBaseDevice*> devices_;  // owned
  bool turn_off_ = false;
  bool busy_ = false;
  std::deque<ITask*> queue_;  // owned
  ITask* current_ = nullptr;  // owned
  std::vector<IDocumentView*> views_;
  int failed_ = 0;
};

}  // namespace sandrel
