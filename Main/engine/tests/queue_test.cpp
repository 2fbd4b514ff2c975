// The document's queue with scripted tasks: which tasks start, poll, end, abort and are deleted,
// the status text and progress of every queue step, the hints sent and the power service's calls.
#include <gtest/gtest.h>

#include <sandrel/device.h>
#include <sandrel/kestrin_doc.h>
#include <sandrel/task.h>

#include <memory>
#include <string>
#include <vector>

#include <sandrel_test/transfer_fixture.h>

using namespace sandrel;

namespace {

// Plays one-letter steps against a real document and records what its fake source, tasks, view and
// power service are asked to do. They share one Log, so a case also fixes the order between
// objects, such as a hint before the delete of its task. AddTasks makes the source turn each
// TaskScript into a ScriptedTask, and ProcessQueue and AbortCurrentTask then drive those tasks.
// What a queue step hands back goes through Result and is compared apart from the log.
struct TaskScript {
  bool starts = true;
  int running_polls = 1;  // polls that report "still running" before the end
  bool fails = false;     // ends through an error
  bool reenters = false;  // runs a queue step from inside its start, as a modal dialog would
};

struct Log {
  std::vector<std::string> lines;
  void Add(const std::string& s) { lines.push_back(s); }
};

class ScriptedTask : public ITask {
 public:
  ScriptedTask(int id, TaskScript script, Log* log, CKestrinDoc* doc)
      : id_(id), script_(script), log_(log), doc_(doc) {}
  ~ScriptedTask() override { log_->Add("delete:" + std::to_string(id_)); }
  bool Start() override {
    log_->Add("start:" + std::to_string(id_));
    // The marker values make a write by the nested step visible: if the status, the progress or
    // the idle flag has changed, the line reads "reentry:ran".
    if (script_.reenters) {
      CString status = u"untouched";
      float progress = -1;
      bool idle = false;
      doc_->ProcessQueue(&status, &progress, &idle);
      log_->Add(status == u"untouched" && progress == -1 && !idle ? "reentry:untouched" : "reentry:ran");
    }
    return script_.starts;
  }
  void Abort() override { log_->Add("abort:" + std::to_string(id_)); }
  bool Poll() override {
    log_->Add("poll:" + std::to_string(id_));
    // The old count is compared, then raised: with running_polls 1 the first poll sees 0 < 1 and
    // goes on, the second sees 1 < 1 and ends; with 0 the first poll ends the task.
    if (polls_++ < script_.running_polls) return true;
    failed_ = script_.fails;
    return false;
  }
  // A quarter for each poll made so far. A first step reports 0 although it also polls, because
  // the queue step reads the progress before polling.
  float GetProgress() override { return 0.25f * static_cast<float>(polls_); }
  CString GetDescription() override { return u"Transferring " + CString(1, char16_t(u'0' + id_)); }
  bool HasFailed() const override { return failed_; }
  int id() const { return id_; }

 private:
  int id_;
  TaskScript script_;
  Log* log_;
  CKestrinDoc* doc_;
  int polls_ = 0;
  bool failed_ = false;
};

// A source whose tasks are the scripted ones, in order.
class ScriptedSource : public CSourceDevice {
 public:
  ScriptedSource(CKestrinDoc* doc, std::vector<TaskScript> scripts, Log* log)
      : CSourceDevice(doc), scripts_(std::move(scripts)), log_(log) {}
  // The id is the position in the script, which the expected logs rely on. The tasks go out as raw
  // pointers for the document to delete; the target and the file list are ignored.
  bool CreateTasks(std::vector<ITask*>& tasks, CTargetDevice*, const std::vector<CString>*) override {
    for (size_t i = 0; i < scripts_.size(); ++i)
      tasks.push_back(new ScriptedTask(static_cast<int>(i), scripts_[i], log_, doc_));
    return true;
  }

 private:
  std::vector<TaskScript> scripts_;
  Log* log_;
};

class NullTarget : public CTargetDevice {
 public:
  explicit NullTarget(CKestrinDoc* doc) : CTargetDevice(doc) {}
  HRESULT BuildGraph(CSourceDevice*, CTranscodeTask*) override { return S_OK; }
};

class HintLog : public IDocumentView {
 public:
  HintLog(Log* log, CKestrinDoc* doc, bool reenter) : log_(log), doc_(doc), reenter_(reenter) {}
  void OnUpdate(LPARAM hint, void* object) override {
    std::string line = "hint:" + std::to_string(hint);
    // The object is taken as the queue's ITask pointer before it is narrowed to the scripted type.
    // Reading the id needs a live task, so the hint has to come before the delete.
    if (object) line += ":" + std::to_string(static_cast<ScriptedTask*>(static_cast<ITask*>(object))->id());
    log_->Add(line);
    // A line is added only if the nested step wrote a status, so a case with reentry expects the
    // same log as one without.
    if (reenter_) {
      CString status = u"untouched";
      float progress = -1;
      bool idle = true;
      doc_->ProcessQueue(&status, &progress, &idle);
      if (status != u"untouched") log_->Add("hint-reentry:ran");
    }
  }

 private:
  Log* log_;
  CKestrinDoc* doc_;
  bool reenter_;
};

class PowerLog : public sandrel_test::FakePower {
 public:
  explicit PowerLog(Log* log) : log_(log) {}
  void TurnOffComputer() override { log_->Add("off"); }

 private:
  Log* log_;
};

struct Case {
  const char* name;
  std::vector<TaskScript> tasks;
  // 'P' a queue step, 'A' abort the current task, 'T' set the turn-off flag, 'D' destroy the document.
  std::string steps;
  // What each queue step returned: "status|progress", "idle" or "untouched".
  std::vector<std::string> results;
  std::vector<std::string> log;
  bool reenter_on_hint = false;
};

// An idle step must also leave an empty status and progress 0; otherwise the result is "idle?",
// which no case expects. Progress becomes whole percent, so 0.25 gives "@25".
std::string Result(const CString& status, float progress, bool idle) {
  if (status == u"untouched" && progress == -1 && !idle) return "untouched";
  if (idle) return status.empty() && progress == 0 ? "idle" : "idle?";
  std::string s(status.begin(), status.end());
  for (char& c : s)
    if (c == '\n') c = '/';
  return s + "@" + std::to_string(static_cast<int>(progress * 100));
}

// The count includes the running task, so three tasks start at 3. A step reports the task before
// polling it, so the step that ends task 0 still names task 0. An ended task sends its hint before
// the delete, an aborted one after it. With the turn-off flag set, aborting the last task leaves
// the computer on.
const Case kCases[] = {
    {"ThreeTasksRunInOrderWithTheirCounts",
     {{}, {}, {}},
     "PPPPPPP",
     {"3 transfer(s) left/Transferring 0@0", "3 transfer(s) left/Transferring 0@25",
      "2 transfer(s) left/Transferring 1@0", "2 transfer(s) left/Transferring 1@25",
      "1 transfer(s) left/Transferring 2@0", "1 transfer(s) left/Transferring 2@25", "idle"},
     {"start:0", "poll:0", "poll:0", "hint:100:0", "delete:0", "start:1", "poll:1", "poll:1", "hint:100:1",
      "delete:1", "start:2", "poll:2", "poll:2", "hint:100:2", "delete:2"}},
    {"FirstTaskThatCannotStartIsDeletedWithoutAHint",
     {{false}, {}},
     "PPP",
     {"untouched", "1 transfer(s) left/Transferring 1@0", "1 transfer(s) left/Transferring 1@25"},
     {"start:0", "delete:0", "start:1", "poll:1", "poll:1", "hint:100:1", "delete:1"}},
    {"TransferEndedByAnErrorSendsHint101NotHint100",
     {{true, 0, true}, {}},
     "PP",
     {"2 transfer(s) left/Transferring 0@0", "1 transfer(s) left/Transferring 1@0"},
     {"start:0", "poll:0", "hint:101", "delete:0", "start:1", "poll:1"}},
    {"NextStartFailingAfterAFinishedTaskEndsWithoutHint100",
     {{true, 0}, {false}, {true, 0}},
     "PPP",
     {"3 transfer(s) left/Transferring 0@0", "1 transfer(s) left/Transferring 2@0", "idle"},
     {"start:0", "poll:0", "hint:100:0", "delete:0", "start:1", "delete:1", "start:2", "poll:2", "hint:100:2",
      "delete:2"}},
    {"AbortingTheLastTaskLeavesTheQueueIdleAndTheComputerOn",
     {{true, 5}},
     "TPAP",
     {"1 transfer(s) left/Transferring 0@0", "idle"},
     {"start:0", "poll:0", "abort:0", "delete:0", "hint:101"}},
    {"AnEndingTransferWithTheFlagTurnsTheComputerOff",
     {{true, 0}},
     "TPP",
     {"1 transfer(s) left/Transferring 0@0", "idle"},
     {"start:0", "poll:0", "hint:100:0", "delete:0", "off"}},
    {"AbortStartsTheNextQueuedTask",
     {{true, 5}, {}},
     "PAP",
     {"2 transfer(s) left/Transferring 0@0", "1 transfer(s) left/Transferring 1@0"},
     {"start:0", "poll:0", "abort:0", "delete:0", "hint:101", "start:1", "poll:1"}},
    {"AbortWithoutACurrentTaskDoesNothing", {}, "AP", {"idle"}, {}},
    {"AQueueStepInsideAStartReturnsAtOnce",
     {{true, 0, false, true}},
     "PP",
     {"1 transfer(s) left/Transferring 0@0", "idle"},
     {"start:0", "reentry:untouched", "poll:0", "hint:100:0", "delete:0"}},
    {"AQueueStepInsideAHintReturnsAtOnce",
     {{true, 0}, {true, 0}},
     "PP",
     {"2 transfer(s) left/Transferring 0@0", "1 transfer(s) left/Transferring 1@0"},
     {"start:0", "poll:0", "hint:100:0", "delete:0", "start:1", "poll:1", "hint:100:1", "delete:1"},
     true},
    {"ClosingAbortsTheCurrentTaskAndDropsTheQueued",
     {{true, 5}, {}, {}},
     "PD",
     {"3 transfer(s) left/Transferring 0@0"},
     {"start:0", "poll:0", "abort:0", "delete:0", "delete:1", "delete:2"}},
};

class QueueTest : public ::testing::TestWithParam<Case> {};

TEST_P(QueueTest, Script) {
  const Case& c = GetParam();
  // The log comes first so that it is destroyed last: tasks deleted by the document's destructor
  // still write to it.
  Log log;
  sandrel_test::FakeUi ui;
  PowerLog power(&log);
  auto doc = std::make_unique<CKestrinDoc>(ui, power);
  ScriptedSource source(doc.get(), c.tasks, &log);
  NullTarget target(doc.get());
  HintLog hints(&log, doc.get(), c.reenter_on_hint);
  doc->AddView(&hints);
  if (!c.tasks.empty()) doc->AddTasks(&source, nullptr, &target);
  std::vector<std::string> results;
  for (char step : c.steps) {
    if (step == 'P') {
      CString status = u"untouched";
      float progress = -1;
      bool idle = false;
      doc->ProcessQueue(&status, &progress, &idle);
      results.push_back(Result(status, progress, idle));
    } else if (step == 'A') {
      doc->AbortCurrentTask();
    } else if (step == 'T') {
      doc->SetTurnOffFlag(true);
    } else if (step == 'D') {
      // With the view removed first, the closing log holds the abort and the deletes but no hints.
      doc->RemoveView(&hints);
      doc.reset();
    }
  }
  if (doc) doc->RemoveView(&hints);
  // The document is still alive here unless a 'D' step ran, so tasks left in its queue do not show
  // up as deleted.
  EXPECT_EQ(c.results, results);
  EXPECT_EQ(c.log, log.lines);
  EXPECT_TRUE(ui.messages.empty());
}

// The names become part of the test names, so they must be unique and hold only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Cases, QueueTest, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
