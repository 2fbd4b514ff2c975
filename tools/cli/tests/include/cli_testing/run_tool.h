// Runs a tool as a child process for a test: its exit status or signal, what it printed, and an
// interruption sent in the middle of its job.
#pragma once

#include <string>
#include <vector>

namespace cli_testing {

struct Run {
  int status = -1;  // exit status, -1 when a signal ended the process
  int signal = 0;   // the signal that ended it, 0 when it exited
  std::string out, err;
  bool timed_out = false;
  // As a shell reports it: the status, or 128 + the signal.
  int code() const { return signal ? 128 + signal : status; }
};

struct RunOptions {
  std::vector<std::string> env;  // NAME=VALUE added to the environment
  std::string input;             // standard input
  int interrupt = 0;             // a signal to send ...
  std::string interrupt_when;    // ... once standard error holds this text
  int interrupt_after_ms = 0;    // ... or after this long (with interrupt_when: after both)
  int timeout_ms = 120000;       // then SIGKILL, timed_out set
};

Run run_tool(const std::vector<std::string>& argv, const RunOptions& options = {});

// The names in a folder, hidden ones included (to see that nothing was left behind).
std::vector<std::string> list_folder(const std::string& folder);

// Writes bytes to a file (the input cases of the table tests); false when it cannot.
bool write_file(const std::string& path, const std::string& bytes);

}  // namespace cli_testing
