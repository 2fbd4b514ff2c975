// Every test process runs on its own registry and configuration folder.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace suite_test {
void init_private_root();
void remove_private_root();
}  // namespace suite_test

// LeakSanitizer reads its options before main; children (the suite's programs run by tests) get
// the same suppressions through LSAN_OPTIONS.
#ifndef SUITE_LSAN_SUPPRESSIONS
#define SUITE_LSAN_SUPPRESSIONS ""
#endif
extern "C" __attribute__((visibility("default"), used)) const char* __lsan_default_options() {
  return "suppressions=" SUITE_LSAN_SUPPRESSIONS;
}

namespace {

// Skips that depend on the machine, not on what is installed: allowed even in a strict run.
constexpr const char* kMachineSkips[] = {
    "no SSE",
    "no SSSE3",
    "no AVX",
    "no mount namespace",
    "no io_uring",
    "/dev/full",
    "/dev is not writable",
    "already loaded",
    "intra-only preset",
    "no sound server",
    "needs an X server",
    "no locale with a decimal comma",
};

bool MachineSkip(const char* message) {
  for (const char* s : kMachineSkips)
    if (message && strstr(message, s)) return true;
  return false;
}

// With SUITE_STRICT_SKIPS set (CI), a test skipped because a tool or package is missing fails the
// run: the install script is expected to provide everything the tests use.
int StrictSkips() {
  const char* strict = getenv("SUITE_STRICT_SKIPS");
  if (!strict || !*strict || strcmp(strict, "0") == 0) return 0;
  int bad = 0;
  const testing::UnitTest& unit = *testing::UnitTest::GetInstance();
  for (int i = 0; i < unit.total_test_suite_count(); ++i) {
    const testing::TestSuite& suite = *unit.GetTestSuite(i);
    for (int j = 0; j < suite.total_test_count(); ++j) {
      const testing::TestInfo& test = *suite.GetTestInfo(j);
      const testing::TestResult& result = *test.result();
      if (!test.should_run() || !result.Skipped()) continue;
      const char* message = "";
      for (int k = 0; k < result.total_part_count(); ++k)
        if (result.GetTestPartResult(k).skipped()) message = result.GetTestPartResult(k).message();
      if (MachineSkip(message)) continue;
      fprintf(stderr, "[  STRICT  ] %s.%s skipped: \"%s\" (SUITE_STRICT_SKIPS: install what it needs)\n",
              suite.name(), test.name(), message);
      ++bad;
    }
  }
  return bad;
}

}  // namespace

int main(int argc, char** argv) {
  if (*SUITE_LSAN_SUPPRESSIONS) {
    std::string lsan = getenv("LSAN_OPTIONS") ? getenv("LSAN_OPTIONS") : "";
    if (lsan.find("suppressions=") == std::string::npos)
      setenv("LSAN_OPTIONS",
             (lsan + (lsan.empty() ? "" : ":") + "suppressions=" SUITE_LSAN_SUPPRESSIONS).c_str(), 1);
  }
  suite_test::init_private_root();
  testing::InitGoogleMock(&argc, argv);
  int rc = RUN_ALL_TESTS();
  if (StrictSkips() != 0) rc = 1;
  suite_test::remove_private_root();
  return rc;
}
