// What the renderers did, written to the file named by SUITE_RENDERER_TRACE (for tests and benchmarks).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace qtrender {

bool TraceEnabled();
// Per-picture MD5s are wanted as well (SUITE_RENDERER_TRACE_MD5=1).
bool TraceMd5();
void TraceLine(const std::string& line);

// MD5 over a list of byte ranges, as lowercase hex.
struct Bytes {
  const uint8_t* data;
  size_t size;
};
std::string Md5Hex(const Bytes* parts, int count);

}  // namespace qtrender
