// Messages and exit statuses shared by the command-line tools.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace cli {

// Exit statuses. A tool interrupted by SIGINT or SIGTERM ends through that signal, which the
// shell reports as 128 + the signal number (130, 143).
enum Exit : int {
  kExitOk = 0,
  kExitFailed = 1,  // the job ran and failed: an engine, module or check refused it
  kExitUsage = 2,   // the command line is wrong; nothing was read or written
  kExitInput = 3,   // an input cannot be read or is not what it should be
  kExitOutput = 4,  // an output cannot be written
};

// Joins texts (std::string, string_view, C strings) into one.
template <class... Parts>
std::string cat(const Parts&... parts) {
  std::string s;
  (s.append(std::string_view(parts)), ...);
  return s;
}

// TEXT in double quotes, as values are quoted in messages.
inline std::string quoted(std::string_view text) { return cat("\"", text, "\""); }

// The program's name in messages: the last part of argv[0].
void set_program_name(const char* argv0);
const char* program_name();

// "PROGRAM: error: TEXT" and "PROGRAM: warning: TEXT" on standard error, one line each.
void error(const char* format, ...) __attribute__((format(printf, 1, 2)));
void warning(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Plain information on standard error ("PROGRAM: TEXT").
void note(const char* format, ...) __attribute__((format(printf, 1, 2)));

// "PROGRAM: error: cannot OPERATION 'FILE': REASON"; returns status.
int file_error(int status, const std::string& operation, const std::string& file, const std::string& reason);
// The system's text for an errno value.
std::string errno_text(int err);

// A COM or Win32 result as "0x80070005 (access denied)", for the modules' and servers' failures.
std::string result_text(uint32_t hr);

// Flushes standard output and checks that everything printed on it was written: status, or
// kExitOutput with the error printed (a full disk, a closed pipe).
int finish_stdout(int status);

// The exit statuses as the last paragraph of a tool's help.
const char* exit_status_help();

namespace detail {
// The progress line is ended before a message is printed under it.
void end_progress_line();
void set_progress_line_open(bool open);
}  // namespace detail

}  // namespace cli
