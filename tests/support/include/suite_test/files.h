// Whole-file reads for tests.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace suite_test {

// The file's bytes; empty when it cannot be read (tests compare the result, which then names the
// difference).
std::string read_file(const std::string& path);
std::vector<uint8_t> read_bytes(const std::string& path);

}  // namespace suite_test
