// Per-process test environment: a private registry, configuration and home folder.
#pragma once

#include <string>

namespace suite_test {

// Root of this process's private folder (removed when the process ends normally).
const std::string& private_root();

// Runs a shell command and returns its exit status; output is captured into *out when given.
int run_command(const std::string& cmd, std::string* out = nullptr);

// True when an executable of that name is on PATH.
bool have_program(const std::string& name);

// A new empty folder below private_root(); throws (and says why on stderr) when it cannot be made.
std::string make_temp_dir(const std::string& hint = "t");

}  // namespace suite_test
