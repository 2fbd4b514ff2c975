#include "suite_test/test_env.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <sys/wait.h>

namespace suite_test {

namespace {
std::string g_root;
}

void init_private_root() {
  char tmpl[] = "/tmp/suite-test-XXXXXX";
  const char* dir = mkdtemp(tmpl);
  if (!dir) {
    std::perror("mkdtemp");
    std::exit(2);
  }
  g_root = dir;
  namespace fs = std::filesystem;
  fs::create_directories(g_root + "/home");
  fs::create_directories(g_root + "/config");
  fs::create_directories(g_root + "/data");
  fs::create_directories(g_root + "/common");
  fs::create_directories(g_root + "/registry");
  // Children (multi-process tests, tools) inherit the same private state.
  setenv("HOME", (g_root + "/home").c_str(), 1);
  setenv("XDG_CONFIG_HOME", (g_root + "/config").c_str(), 1);
  setenv("XDG_DATA_HOME", (g_root + "/data").c_str(), 1);
  setenv("XDG_CACHE_HOME", (g_root + "/cache").c_str(), 1);
  // The folder of all users (CSIDL_COMMON_APPDATA) is not the machine's either.
  setenv("SUITE_COMMON_APPDATA", (g_root + "/common").c_str(), 1);
  setenv("SUITE_REGISTRY_DIR", (g_root + "/registry").c_str(), 1);
  setenv("QT_QPA_PLATFORM", "offscreen", 1);
}

void remove_private_root() {
  if (g_root.empty() || std::getenv("SUITE_KEEP_TEST_ROOT")) return;
  std::error_code ec;
  std::filesystem::remove_all(g_root, ec);
}

const std::string& private_root() { return g_root; }

int run_command(const std::string& cmd, std::string* out) {
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return -1;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0)
    if (out) out->append(buf, n);
  int st = pclose(p);
  return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + (WIFSIGNALED(st) ? WTERMSIG(st) : 0);
}

bool have_program(const std::string& name) {
  return run_command("command -v '" + name + "' >/dev/null 2>&1") == 0;
}

// A folder that cannot be made fails the caller loudly: an empty name would send its files to the
// file system's root, where writing them fails with nothing said (a tool's run then "exits 1").
std::string make_temp_dir(const std::string& hint) {
  if (g_root.empty()) {
    std::fprintf(stderr, "make_temp_dir: no private test folder (the test main did not run)\n");
    throw std::runtime_error("make_temp_dir: no private test folder");
  }
  std::string tmpl = g_root + "/" + hint + "-XXXXXX";
  if (!mkdtemp(tmpl.data())) {
    const std::string why = "make_temp_dir: cannot make " + tmpl + ": " + std::strerror(errno);
    std::fprintf(stderr, "%s\n", why.c_str());
    throw std::runtime_error(why);
  }
  return tmpl;
}

}  // namespace suite_test
