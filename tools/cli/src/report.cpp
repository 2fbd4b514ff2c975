#include "cli/report.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace cli {

namespace {
std::string g_program = "tool";
bool g_progress_open = false;

void vprint(const char* kind, const char* format, va_list ap) {
  detail::end_progress_line();
  std::string text = g_program + ": " + kind;
  char buf[2048];
  std::vsnprintf(buf, sizeof buf, format, ap);
  text += buf;
  text += '\n';
  std::fputs(text.c_str(), stderr);
  std::fflush(stderr);
}
}  // namespace

void set_program_name(const char* argv0) {
  if (!argv0 || !*argv0) return;
  const char* slash = std::strrchr(argv0, '/');
  g_program = slash ? slash + 1 : argv0;
}

const char* program_name() { return g_program.c_str(); }

void error(const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  vprint("error: ", format, ap);
  va_end(ap);
}

void warning(const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  vprint("warning: ", format, ap);
  va_end(ap);
}

void note(const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  vprint("", format, ap);
  va_end(ap);
}

int file_error(int status, const std::string& operation, const std::string& file, const std::string& reason) {
  error("cannot %s '%s': %s", operation.c_str(), file.c_str(), reason.c_str());
  return status;
}

std::string errno_text(int err) { return std::strerror(err); }

int finish_stdout(int status) {
  const bool failed = std::fflush(stdout) != 0 || std::ferror(stdout);
  if (!failed) return status;
  const int err = errno ? errno : EIO;
  file_error(kExitOutput, "write", "<standard output>", errno_text(err));
  return kExitOutput;
}

const char* exit_status_help() {
  return "Exit status: 0 done; 1 the job failed; 2 wrong command line; 3 an input cannot be read;\n"
         "4 an output cannot be written; 130 or 143 interrupted (SIGINT, SIGTERM), nothing left behind.\n";
}

namespace detail {
void end_progress_line() {
  if (!g_progress_open) return;
  std::fputc('\n', stderr);
  g_progress_open = false;
}
void set_progress_line_open(bool open) { g_progress_open = open; }
}  // namespace detail

}  // namespace cli
