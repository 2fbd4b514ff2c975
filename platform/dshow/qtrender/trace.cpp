/*
 * Appends trace lines to a file and hashes scattered byte ranges for them. The environment is read
 * again at each call, and the file is opened and closed for each line, so nothing stays open in
 * between. One mutex keeps lines from different threads whole.
 */
#include "trace.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

extern "C" {
#include <libavutil/md5.h>
#include <libavutil/mem.h>
}

namespace qtrender {

namespace {
const char* TracePath() {
  const char* p = std::getenv("SUITE_RENDERER_TRACE");
  return p && *p ? p : nullptr;
}
std::mutex g_trace_mu;
}  // namespace

bool TraceEnabled() { return TracePath() != nullptr; }

bool TraceMd5() {
  const char* p = std::getenv("SUITE_RENDERER_TRACE_MD5");
  return TraceEnabled() && p && std::strcmp(p, "1") == 0;
}

void TraceLine(const std::string& line) {
  const char* path = TracePath();
  if (!path) return;
  std::lock_guard<std::mutex> lk(g_trace_mu);
  if (FILE* f = std::fopen(path, "a")) {
    std::fprintf(f, "%s\n", line.c_str());
    std::fclose(f);
  }
}

std::string Md5Hex(const Bytes* parts, int count) {
  AVMD5* md5 = av_md5_alloc();
  if (!md5) return {};
  av_md5_init(md5);
  for (int i = 0; i < count; ++i) av_md5_update(md5, parts[i].data, parts[i].size);
  uint8_t digest[16];
  av_md5_final(md5, digest);
  av_free(md5);
  char hex[33];
  // Each call writes two digits and a terminator that the next call overwrites; the last
  // terminator lands in hex[32].
  for (int i = 0; i < 16; ++i) std::snprintf(hex + 2 * i, 3, "%02x", digest[i]);
  return std::string(hex, 32);
}

}  // namespace qtrender
