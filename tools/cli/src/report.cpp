/*
 * Prints the messages of a command-line program to standard error and turns error codes into text.
 * error(), warning() and note() pass their arguments to vprint(), which first ends an open
 * progress line and then writes the program name, the kind and the text in one piece. The program
 * name and the progress flag are plain globals without a lock, shared with progress.cpp through
 * program_name() and the detail functions.
 */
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
  std::string text = cat(g_program, ": ", kind);
  char buf[2048];
  // Text beyond 2047 bytes is cut here; the newline is added afterwards and so survives the cut.
  std::vsnprintf(buf, sizeof buf, format, ap);
  text += buf;
  text += '\n';
  std::fputs(text.c_str(), stderr);
  std::fflush(stderr);
}
}  // namespace

void set_program_name(const char* argv0) {
  // Without a usable argv0 the name set before stays.
  if (!argv0 || !*argv0) return;
  const char* slash = std::strrchr(argv0, '/');
  g_program = slash ? slash + 1 : argv0;
}

// The pointer holds only until the next set_program_name().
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

// Hands status back unchanged, so that a caller can report the failure and return its exit code in
// one statement.
int file_error(int status, const std::string& operation, const std::string& file, const std::string& reason) {
  error("cannot %s '%s': %s", operation.c_str(), file.c_str(), reason.c_str());
  return status;
}

std::string errno_text(int err) { return std::strerror(err); }

std::string result_text(uint32_t hr) {
  // Results of the Win32 facility carry a Win32 error code in their low word.
  static const struct {
    uint32_t code;
    const char* text;
  } kTexts[] = {{0x80004001u, "not implemented"},
                {0x80004002u, "interface not supported"},
                {0x80004005u, "unspecified failure"},
                {0x8000FFFFu, "unexpected failure"},
                {0x80040154u, "class not registered"},
                {0x80070002u, "file not found"},
                {0x80070003u, "path not found"},
                {0x80070005u, "access denied"},
                {0x80070008u, "out of memory"},
                {0x8007000Eu, "out of memory"},
                {0x80070057u, "invalid argument"},
                {0x80070070u, "the disk is full"},
                {0x800703F3u, "the registry cannot be opened"},
                {0x800703F4u, "the registry cannot be read"},
                {0x800703F5u, "the registry cannot be written"},
                {0x800703F7u, "the registry file is corrupt"},
                {0x80080005u, "the server could not be started"}};
  char buf[96];
  // Stays for a code the table lacks: 0x8123ABCD gives "0x8123ABCD (failure)".
  const char* text = "failure";
  for (const auto& t : kTexts)
    if (t.code == hr) text = t.text;
  std::snprintf(buf, sizeof buf, "0x%08X (%s)", static_cast<unsigned>(hr), text);
  return buf;
}

int finish_stdout(int status) {
  // Standard output is buffered, so a full disk may show only at this flush; ferror adds the
  // failures of earlier writes.
  const bool failed = std::fflush(stdout) != 0 || std::ferror(stdout);
  if (!failed) return status;
  // An errno of 0 would read as success in the message, so EIO takes its place.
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
