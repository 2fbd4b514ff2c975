// A progress line on standard error for jobs that run longer than a second.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace cli {

class Progress {
 public:
  // total < 0 when the count is not known. Nothing is shown when enabled is false (-q).
  Progress(bool enabled, int64_t total, const char* unit = "frames");
  ~Progress();

  // Reports units done so far: from one second after the start, at most every 200 ms on a
  // terminal (one rewritten line) and every 2 s otherwise (one line each). Shows the count, the
  // total and percentage when known, and the rate per second.
  void update(int64_t done);
  // Ends the line; call when the job is over (the destructor does it too).
  void finish();

  // The line as it would be shown (for tests).
  static std::string_view format(char* buf, size_t size, int64_t done, int64_t total, double seconds,
                                 const char* unit);

 private:
  using Clock = std::chrono::steady_clock;
  bool enabled_;
  bool terminal_;
  bool shown_ = false;
  int64_t total_;
  int64_t done_ = 0;
  const char* unit_;
  Clock::time_point start_, last_;
};

}  // namespace cli
