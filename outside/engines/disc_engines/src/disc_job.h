// One engine job on a worker thread: a list of steps, each a function that may run tools as child
// processes, with the progress, status, result and abort every engine answers.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace disc_engines {

class CDiscJob {
 public:
  // A step returns false after Fail(); its weight is its share of the whole job.
  struct Step {
    std::u16string status;
    double weight = 1;
    std::function<bool(CDiscJob&)> run;
  };

  ~CDiscJob() { Abort(); }

  // False when a job is still running.
  bool Start(std::vector<Step> steps);
  void GetProgress(float* total, float* current, std::u16string* status, bool* done);
  void GetResult(bool* failed, std::u16string* message);
  // Kills the running tool, stops the steps and waits for the worker.
  void Abort();

  // For the steps.
  bool Aborted() const { return abort_.load(); }
  void SetCurrent(double fraction);
  void SetStatus(const std::u16string& status);
  bool Fail(const std::u16string& message);
  // Runs a program (argv[0] looked up on PATH) in its own process group until it exits or the job
  // is aborted. Each line it prints is handed to `line` (progress parsing). False with the
  // program's last message when it cannot start or exits with a failure.
  bool RunTool(const std::vector<std::string>& argv,
               const std::function<void(const std::string&)>& line = {});

 private:
  void Run();

  std::mutex mu_;
  std::thread worker_;
  std::vector<Step> steps_;
  size_t step_ = 0;
  double done_weight_ = 0;
  double total_weight_ = 0;
  double current_ = 0;
  std::u16string status_;
  bool running_ = false;
  bool failed_ = false;
  std::u16string message_;
  std::atomic<bool> abort_{false};
  std::atomic<int> child_{0};
};

std::u16string ToU16(const std::string& utf8);
std::string ToUtf8(const std::u16string& text);

}  // namespace disc_engines
