#include <dirent.h>
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <fstream>
#include <iterator>

#include "suite_test/files.h"
#include "suite_test/wait.h"

namespace suite_test {

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::vector<uint8_t> read_bytes(const std::string& path) {
  const std::string s = read_file(path);
  return std::vector<uint8_t>(s.begin(), s.end());
}

pid_t this_thread_id() { return static_cast<pid_t>(syscall(SYS_gettid)); }

namespace {

// The scheduler state letter of a thread ('R' running, 'S' sleeping, ...), or 0 when it is gone.
// Plain read(): a thread that ends while its file is read makes the read fail, which a stream
// would turn into an exception.
char thread_state(pid_t tid) {
  const std::string path = "/proc/self/task/" + std::to_string(tid) + "/stat";
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  char buf[512];
  const ssize_t n = read(fd, buf, sizeof buf - 1);
  close(fd);
  if (n <= 0) return 0;
  const std::string stat(buf, static_cast<size_t>(n));
  // "tid (comm) S ...": the name may hold spaces and parentheses, the state follows the last ')'.
  const size_t end = stat.rfind(')');
  if (end == std::string::npos || end + 2 >= stat.size()) return 0;
  return stat[end + 2];
}

bool sleeping(char state) { return state == 'S' || state == 'D' || state == 't' || state == 0; }

bool all_others_sleep() {
  const pid_t self = this_thread_id();
  DIR* d = opendir("/proc/self/task");
  if (!d) return false;
  bool quiet = true;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    const pid_t tid = static_cast<pid_t>(std::stol(e->d_name));
    if (tid != self && !sleeping(thread_state(tid))) quiet = false;
  }
  closedir(d);
  return quiet;
}

}  // namespace

bool wait_until_blocked(pid_t tid, const std::string& what, milliseconds limit) {
  return eventually([tid] { return sleeping(thread_state(tid)); }, what, limit);
}

bool wait_until_quiet(const std::string& what, milliseconds limit) {
  // Twice in a row, so that a thread between two waits is not taken for an idle one.
  return eventually([] { return all_others_sleep() && all_others_sleep(); }, what, limit);
}

}  // namespace suite_test
