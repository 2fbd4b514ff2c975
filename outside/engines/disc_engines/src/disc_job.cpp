/*
 * Runs a job's steps in order on a worker thread while other threads poll its progress. Start
 * stores the steps and launches Run, which calls them one by one; a step reports back through
 * SetCurrent, SetStatus and Fail, and runs programs with RunTool. The mutex guards the progress
 * and result fields, while the abort flag and the child's id are atomics, so Abort can act without
 * the lock. Two helpers convert between UTF-8 and UTF-16.
 */
#include "disc_job.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

extern char** environ;

namespace disc_engines {

std::u16string ToU16(const std::string& utf8) {
  std::u16string out;
  for (size_t i = 0; i < utf8.size();) {
    unsigned c = static_cast<unsigned char>(utf8[i]);
    unsigned cp = c;
    int extra = c >= 0xF0 ? 3 : c >= 0xE0 ? 2 : c >= 0xC0 ? 1 : 0;
    // The mask keeps the lead byte's payload: 0xE2 has two followers, so 0x3F >> 2 = 0x0F leaves
    // 2.
    if (extra) cp = c & (0x3F >> extra);
    ++i;
    for (int k = 0; k < extra && i < utf8.size(); ++k, ++i)
      cp = (cp << 6) | (static_cast<unsigned char>(utf8[i]) & 0x3F);
    if (cp >= 0x10000) {
      // Beyond 16 bits a surrogate pair is needed: 0x1F600 leaves 0xF600, which splits into 0xD83D
      // and 0xDE00.
      cp -= 0x10000;
      out += static_cast<char16_t>(0xD800 + (cp >> 10));
      out += static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
    } else {
      out += static_cast<char16_t>(cp);
    }
  }
  return out;
}

std::string ToUtf8(const std::u16string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    unsigned cp = text[i];
    if (cp >= 0xD800 && cp < 0xDC00 && i + 1 < text.size())
      cp = 0x10000 + ((cp - 0xD800) << 10) + (text[++i] - 0xDC00);
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xC0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out += static_cast<char>(0xE0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (cp >> 18));
      out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }
  return out;
}

bool CDiscJob::Start(std::vector<Step> steps) {
  std::lock_guard<std::mutex> lk(mu_);
  if (running_) return false;
  // A finished worker stays joinable, and assigning over a joinable thread ends the process.
  // Joining under the lock cannot hang, as Run takes no lock after it clears running_.
  if (worker_.joinable()) worker_.join();
  steps_ = std::move(steps);
  step_ = 0;
  done_weight_ = 0;
  total_weight_ = 0;
  for (const Step& s : steps_) total_weight_ += s.weight;
  current_ = 0;
  status_ = steps_.empty() ? std::u16string() : steps_[0].status;
  failed_ = false;
  message_.clear();
  abort_ = false;
  running_ = true;
  worker_ = std::thread([this] { Run(); });
  return true;
}

void CDiscJob::Run() {
  for (;;) {
    Step* step = nullptr;
    {
      std::lock_guard<std::mutex> lk(mu_);
      if (step_ >= steps_.size() || failed_) break;
      // The pointer stays valid without the lock, since Start refuses to replace steps_ while
      // running_ is set.
      step = &steps_[step_];
      status_ = step->status;
      current_ = 0;
    }
    if (abort_) {
      // Fail takes mu_ itself, and the mutex is not recursive, so it must be called with the lock
      // released.
      Fail(u"The job was aborted.");
      break;
    }
    if (!step->run(*this)) {
      // A step that stopped for the abort may not have said so.
      if (abort_) Fail(u"The job was aborted.");
      std::lock_guard<std::mutex> lk(mu_);
      if (!failed_) {
        failed_ = true;
        message_ = step->status + u" failed.";
      }
      break;
    }
    std::lock_guard<std::mutex> lk(mu_);
    done_weight_ += step->weight;
    current_ = 1;
    ++step_;
  }
  std::lock_guard<std::mutex> lk(mu_);
  if (!failed_) status_ = u"Done.";
  running_ = false;
}

void CDiscJob::GetProgress(float* total, float* current, std::u16string* status, bool* done) {
  std::lock_guard<std::mutex> lk(mu_);
  double whole = done_weight_;
  // With weights 3 and 1, half of the first step gives 3 * 0.5 / 4 = 0.375 of the whole.
  if (running_ && step_ < steps_.size()) whole += steps_[step_].weight * current_;
  *total = total_weight_ > 0 ? static_cast<float>(whole / total_weight_) : 0.f;
  *current = static_cast<float>(current_);
  *status = failed_ ? message_ : status_;
  *done = !running_;
}

// The success text is also returned before a job has ended, so check done from GetProgress first.
void CDiscJob::GetResult(bool* failed, std::u16string* message) {
  std::lock_guard<std::mutex> lk(mu_);
  *failed = failed_;
  *message = failed_ ? message_ : u"The disc was written successfully.";
}

// Must not hold mu_, which the worker needs to finish, nor be called from a step, which would join
// its own thread.
void CDiscJob::Abort() {
  abort_ = true;
  if (int pid = child_.load(); pid > 0) kill(-pid, SIGKILL);
  if (worker_.joinable()) worker_.join();
}

void CDiscJob::SetCurrent(double fraction) {
  std::lock_guard<std::mutex> lk(mu_);
  current_ = fraction < 0 ? 0 : fraction > 1 ? 1 : fraction;
}

void CDiscJob::SetStatus(const std::u16string& status) {
  std::lock_guard<std::mutex> lk(mu_);
  status_ = status;
}

// The first message wins, so in "RunTool(...) || Fail(...)" the tool's own error is kept.
// Returning false lets a step end with "return job.Fail(...)".
bool CDiscJob::Fail(const std::u16string& message) {
  std::lock_guard<std::mutex> lk(mu_);
  if (!failed_) {
    failed_ = true;
    message_ = message;
  }
  return false;
}

bool CDiscJob::RunTool(const std::vector<std::string>& argv,
                       const std::function<void(const std::string&)>& line) {
  if (argv.empty()) return Fail(u"No program to run.");
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return Fail(u"Cannot start " + ToU16(argv[0]) + u".");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Output and errors share one pipe, so the last line can serve as the failure message.
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Its own group, so an abort ends the tool and whatever it started.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  const int err = posix_spawnp(&pid, argv[0].c_str(), &actions, &attr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // While the parent holds the write end open, read would not report the end of the output.
  close(fds[1]);
  if (err != 0) {
    close(fds[0]);
    return Fail(u"Cannot run " + ToU16(argv[0]) + u": " + ToU16(std::strerror(err)) + u".");
  }
  child_ = pid;
  // Abort sets the flag and then reads child_; here the order is reversed, so an abort during the
  // spawn is noticed by at least one side.
  if (abort_) kill(-pid, SIGKILL);
  std::string pending, last;
  char buf[4096];
  for (;;) {
    pollfd p{fds[0], POLLIN, 0};
    const int ready = poll(&p, 1, 100);
    if (ready < 0 && errno != EINTR) break;
    if (ready <= 0) continue;
    const ssize_t n = read(fds[0], buf, sizeof buf);
    if (n <= 0) break;
    for (ssize_t i = 0; i < n; ++i) {
      // Tools rewrite their progress line with carriage returns.
      if (buf[i] == '\n' || buf[i] == '\r') {
        if (!pending.empty()) {
          if (line) line(pending);
          last = pending;
        }
        pending.clear();
      } else {
        pending += buf[i];
      }
    }
  }
  close(fds[0]);
  // A last line without a line end is kept for the error message but not passed to the callback.
  if (!pending.empty()) last = pending;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
  child_ = 0;
  // Tested before the exit status, so a tool killed by Abort is reported as an abort and not as
  // its own failure.
  if (abort_) return Fail(u"The job was aborted.");
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return true;
  // "env NAME=VALUE tool ...": the tool is named.
  size_t named = 0;
  // For "env VIDEO_FORMAT=PAL dvdauthor" this stops at index 2; the bound keeps it on the last
  // argument at most.
  while (named + 1 < argv.size() && (argv[named] == "env" || argv[named].find('=') != std::string::npos))
    ++named;
  return Fail(ToU16(argv[named]) + u" failed: " + ToU16(last.empty() ? "no message" : last));
}

}  // namespace disc_engines
