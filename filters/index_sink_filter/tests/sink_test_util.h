// Helpers of the index sink's tests: files, shell commands, the index file's records and a graph that
// pushes samples into the sink made by its class identifier.
#pragma once

#include <dshow/comptr.h>
#include <dshow/streams.h>
#include <gtest/gtest.h>

#include <IModuleConfig.h>
#include "testfilters.h"
#include <win32/strings.h>

#include <sys/stat.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "sink_index_file.h"
#include "sink_params.h"
#include "suite_test/test_env.h"

namespace sink_test {

// Opening at the end lets tellg give the size in one step. A file that can't be opened yields an
// empty vector, just as an empty file does, so call Exists or FileSize where the two must be told
// apart.
inline std::vector<uint8_t> ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary | std::ios::ate);
  if (!f) return {};
  std::vector<uint8_t> d(static_cast<size_t>(f.tellg()));
  f.seekg(0);
  f.read(reinterpret_cast<char*>(d.data()), static_cast<std::streamsize>(d.size()));
  return d;
}

inline void WriteFile(const std::string& path, const std::vector<uint8_t>& d) {
  std::ofstream f(path, std::ios::binary);
  f.write(reinterpret_cast<const char*>(d.data()), static_cast<std::streamsize>(d.size()));
}

inline bool Exists(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0;
}

// Returns -1 when stat fails, which keeps a missing file distinct from an empty one of size 0.
inline int64_t FileSize(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 ? static_cast<int64_t>(st.st_size) : -1;
}

// With rc the caller judges the exit status. Without it a non-zero status is recorded as a
// non-fatal failure, so the test carries on and the output is still returned.
inline std::string Shell(const std::string& cmd, int* rc = nullptr) {
  std::string out;
  const int r = suite_test::run_command(cmd, &out);
  if (rc)
    *rc = r;
  else
    EXPECT_EQ(r, 0) << cmd << "\n" << out;
  return out;
}

// Empty fields between separators are kept, but a trailing separator adds none: "a||b" gives three
// parts and "a|" gives one.
inline std::vector<std::string> Split(const std::string& s, char c) {
  std::vector<std::string> v;
  std::string cur;
  std::istringstream in(s);
  while (std::getline(in, cur, c)) v.push_back(cur);
  return v;
}

// The same seed yields the same bytes. The unsigned arithmetic wraps, and the top byte of each
// state is taken.
inline std::vector<uint8_t> Pattern(size_t n, uint32_t seed = 7) {
  std::vector<uint8_t> v(n);
  uint32_t x = seed;
  for (auto& b : v) {
    x = x * 1664525u + 1013904223u;
    b = static_cast<uint8_t>(x >> 24);
  }
  return v;
}

struct IndexFile {
  index_sink::IndexNameBlock name{};
  index_sink::IndexInfoBlock info{};
  std::vector<index_sink::IndexEntry> records;
  bool ok = false;
};

// The layout is a 264-byte name block, a 40-byte info block, then 24-byte records: 352 bytes hold
// (352 - 304) / 24 = 2 records. The blocks are copied raw, so the structs must keep exactly these
// sizes. A missing, short or ragged file leaves ok false, while a bare header is ok with no
// records.
inline IndexFile ReadIndex(const std::string& path) {
  IndexFile f;
  const auto d = ReadFile(path);
  if (d.size() < 304 || (d.size() - 304) % 24) return f;
  memcpy(&f.name, d.data(), 264);
  memcpy(&f.info, d.data() + 264, 40);
  f.records.resize((d.size() - 304) / 24);
  memcpy(f.records.data(), d.data() + 304, d.size() - 304);
  f.ok = true;
  return f;
}

// The tool's path and the module folder; modules are registered once per test process.
inline std::string Tool(const std::string& name) { return std::string(SUITE_TOOL_DIR) + "/" + name; }

// ASSERT_TRUE returns from this function only, before done is set, so a failed registration is
// tried again by the next call. Callers need ASSERT_NO_FATAL_FAILURE to stop as well.
inline void RegisterModules() {
  static bool done = false;
  if (done) return;
  ASSERT_TRUE(dshow_test::RegisterModule(std::string(SUITE_MODULE_DIR) + "/dshow_runtime.so"));
  ASSERT_TRUE(dshow_test::RegisterModule(std::string(SUITE_MODULE_DIR) + "/index_sink_filter.so"));
  done = true;
}

// Runs index_sink_run; its output, and the exit status in *rc.
inline std::string RunSink(const std::string& args, int* rc) {
  // The shell parses args, so callers quote paths and parameters with spaces. Standard error is
  // merged in so that tests can search the messages.
  return Shell("'" + Tool("index_sink_run") + "' " + args + " 2>&1", rc);
}

// "Name=value" lines of the tool's statistics.
inline std::string Stat(const std::string& out, const std::string& name) {
  // The name must begin the line, and the first match wins. A missing line and an empty value both
  // give "".
  for (const auto& l : Split(out, '\n'))
    if (l.rfind(name + "=", 0) == 0) return l.substr(name.size() + 1);
  return "";
}

inline bool HaveFfmpeg() { return suite_test::have_program("ffmpeg") && suite_test::have_program("ffprobe"); }

}  // namespace sink_test
