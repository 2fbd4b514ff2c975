/*
 * Reports the progress of a job on standard error, as one line rewritten in place on a terminal
 * and as separate lines elsewhere. update() takes the running count and decides by the clock
 * whether to print, format() builds the text, and finish(), which the destructor also calls, ends
 * the line. That a line is open is flagged in report.cpp, so that a message printed meanwhile
 * starts on a line of its own.
 */
#include "cli/progress.h"

#include "cli/report.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>

namespace cli {

Progress::Progress(bool enabled, int64_t total, const char* unit)
    : enabled_(enabled), terminal_(isatty(STDERR_FILENO) == 1), total_(total), unit_(unit) {
  start_ = last_ = Clock::now();
}

Progress::~Progress() { finish(); }

std::string_view Progress::format(char* buf, size_t size, int64_t done, int64_t total, double seconds,
                                  const char* unit) {
  const double rate = seconds > 0 ? double(done) / seconds : 0;
  const bool frames = std::strcmp(unit, "frames") == 0;
  int n;
  if (total > 0)
    n = std::snprintf(buf, size, "%lld/%lld %s (%d%%), %.1f %s", static_cast<long long>(done),
                      static_cast<long long>(total), unit, int(done * 100 / total), rate,
                      frames ? "fps" : "per s");
  else
    n = std::snprintf(buf, size, "%lld %s, %.1f %s", static_cast<long long>(done), unit, rate,
                      frames ? "fps" : "per s");
  // snprintf returns the length the whole text would have had, so a cut text is held to the size -
  // 1 bytes really stored.
  return std::string_view(buf, n < 0 ? 0 : std::min(size_t(n), size - 1));
}

void Progress::update(int64_t done) {
  done_ = done;
  if (!enabled_) return;
  const auto now = Clock::now();
  // Nothing is shown in the first second, so a quick job leaves no line behind.
  if (now - start_ < std::chrono::seconds(1)) return;
  const auto every = terminal_ ? std::chrono::milliseconds(200) : std::chrono::milliseconds(2000);
  if (shown_ && now - last_ < every) return;
  last_ = now;
  shown_ = true;
  char buf[160];
  const std::string_view line =
      format(buf, sizeof buf, done, total_, std::chrono::duration<double>(now - start_).count(), unit_);
  if (terminal_) {
    // The escape clears what a longer line before it left to the right.
    std::fprintf(stderr, "\r%s: %.*s\033[K", program_name(), int(line.size()), line.data());
    detail::set_progress_line_open(true);
  } else {
    std::fprintf(stderr, "%s: %.*s\n", program_name(), int(line.size()), line.data());
  }
  std::fflush(stderr);
}

void Progress::finish() {
  if (!enabled_ || !shown_) return;
  // Makes a second call, such as the destructor's, do nothing.
  enabled_ = false;
  detail::end_progress_line();
}

}  // namespace cli
