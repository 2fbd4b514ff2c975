/*
 * Starts a program with its three standard streams on pipes, feeds it the input, then gathers both
 * outputs in one poll loop until each pipe reaches its end. Only then is the child reaped and its
 * wait status split into exit status or signal. The same loop sends the requested interruption and
 * enforces the time limit, so both act only while an output pipe is open. Two small helpers list a
 * folder and write a file.
 */
#include "cli_testing/run_tool.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

namespace cli_testing {

Run run_tool(const std::vector<std::string>& argv, const RunOptions& options) {
  Run run;
  int out[2], err[2], in[2];
  // Close-on-exec drops the child's spare pipe ends at execv(), while the dup2() copies on 0, 1
  // and 2 stay open. Otherwise the child would hold the write end of its own input and never see
  // it end.
  if (pipe2(out, O_CLOEXEC) || pipe2(err, O_CLOEXEC) || pipe2(in, O_CLOEXEC)) {
    run.err = std::string("pipe: ") + std::strerror(errno);
    return run;
  }
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    dup2(err[1], 2);
    // The child starts with default signal handling whatever the test process set.
    signal(SIGINT, SIG_DFL);
    signal(SIGTERM, SIG_DFL);
    signal(SIGPIPE, SIG_DFL);
    for (const std::string& e : options.env) putenv(const_cast<char*>(e.c_str()));
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    std::fprintf(stderr, "cannot run %s: %s\n", args[0], std::strerror(errno));
    // Leaves without running the exit handlers that fork() copied from the test process.
    _exit(127);
  }
  // The parent must give up its write ends, or read() below would never return 0 and the loop
  // would not end.
  close(in[0]);
  close(out[1]);
  close(err[1]);
  // Standard input is written at once (the cases feed small inputs) and closed.
  const std::string& input = options.input;
  size_t sent = 0;
  // A child that exits without reading its input then makes write() fail, instead of killing the
  // test process.
  signal(SIGPIPE, SIG_IGN);
  while (sent < input.size()) {
    const ssize_t w = write(in[1], input.data() + sent, input.size() - sent);
    if (w <= 0) break;
    sent += size_t(w);
  }
  close(in[1]);

  using Clock = std::chrono::steady_clock;
  const auto start = Clock::now();
  bool interrupted = options.interrupt == 0;
  bool open_out = true, open_err = true;
  char buf[65536];
  while (open_out || open_err) {
    pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    if (!open_out) fds[0].fd = -1;
    if (!open_err) fds[1].fd = -1;
    // Waking every 20 ms lets the interruption and the time limit work on a silent child too.
    poll(fds, 2, 20);
    for (int i = 0; i < 2; ++i) {
      if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      const ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n > 0)
        (i == 0 ? run.out : run.err).append(buf, size_t(n));
      else if (n == 0 || errno != EINTR)
        (i == 0 ? open_out : open_err) = false;
    }
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
    if (!interrupted && ms >= options.interrupt_after_ms &&
        (options.interrupt_when.empty() || run.err.find(options.interrupt_when) != std::string::npos)) {
      kill(pid, options.interrupt);
      interrupted = true;
    }
    if (ms > options.timeout_ms && !run.timed_out) {
      kill(pid, SIGKILL);
      run.timed_out = true;
    }
  }
  close(out[0]);
  close(err[0]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
  if (WIFEXITED(status)) {
    run.status = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    run.signal = WTERMSIG(status);
  }
  return run;
}

std::vector<std::string> list_folder(const std::string& folder) {
  std::vector<std::string> names;
  if (DIR* d = opendir(folder.c_str())) {
    while (dirent* e = readdir(d))
      if (std::strcmp(e->d_name, ".") && std::strcmp(e->d_name, "..")) names.emplace_back(e->d_name);
    closedir(d);
  }
  std::sort(names.begin(), names.end());
  return names;
}

bool write_file(const std::string& path, const std::string& bytes) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return false;
  const bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  // fclose() comes first so that the file is closed even after a short write, and a failed flush
  // counts as failure.
  return std::fclose(f) == 0 && ok;
}

}  // namespace cli_testing
