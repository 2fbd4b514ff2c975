// Handles, last error, debugger output and the file helpers the other sources share.
#include "internal.h"
#include "win32/strings.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace win32::detail {

namespace {
thread_local DWORD t_last_error = 0;
}

KObject* object_of(HANDLE h) {
  if (!h || h == INVALID_HANDLE_VALUE || reinterpret_cast<intptr_t>(h) == -2) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  auto* o = static_cast<KObject*>(h);
  if (o->magic != KObject::kMagic) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  return o;
}

void retain(KObject* o) { o->refs.fetch_add(1, std::memory_order_relaxed); }

void release(KObject* o) {
  if (o->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) delete o;
}

std::mutex& wait_lock() {
  static std::mutex m;
  return m;
}

void Waitable::notify() {
  for (Waiter* w : waiters) w->cv.notify_one();
}

DWORD current_tid() {
  thread_local DWORD tid = static_cast<DWORD>(syscall(SYS_gettid));
  return tid;
}

DWORD error_from_errno(int e) {
  switch (e) {
    case 0:
      return ERROR_SUCCESS;
    case ENOENT:
      return ERROR_FILE_NOT_FOUND;
    case ENOTDIR:
      return ERROR_PATH_NOT_FOUND;
    case EACCES:
    case EPERM:
    case EISDIR:
    case EROFS:
      return ERROR_ACCESS_DENIED;
    case EEXIST:
      return ERROR_ALREADY_EXISTS;
    case ENOSPC:
    case EDQUOT:
      return ERROR_DISK_FULL;
    case ENAMETOOLONG:
      return ERROR_FILENAME_EXCED_RANGE;
    case EMFILE:
    case ENFILE:
      return ERROR_TOO_MANY_OPEN_FILES;
    case EINVAL:
      return ERROR_INVALID_PARAMETER;
    case EXDEV:
      return ERROR_NOT_SAME_DEVICE;
    case ENOTEMPTY:
      return ERROR_DIR_NOT_EMPTY;
    case EBADF:
      return ERROR_INVALID_HANDLE;
    case ENOMEM:
      return ERROR_NOT_ENOUGH_MEMORY;
    case EBUSY:
      return ERROR_BUSY;
    case EAGAIN:
      return ERROR_LOCK_VIOLATION;
    case EIO:
      return ERROR_WRITE_FAULT;
    case EPIPE:
      return ERROR_BROKEN_PIPE;
    case ENOSYS:
    case EOPNOTSUPP:
      return ERROR_NOT_SUPPORTED;
    default:
      return ERROR_INVALID_FUNCTION;
  }
}

std::string narrow(const char16_t* s) { return s ? utf16_to_utf8(s) : std::string(); }
std::u16string widen(const char* s) { return s ? utf8_to_utf16(s) : std::u16string(); }

int make_dirs(const std::string& path) {
  if (path.empty()) return 0;
  std::string cur;
  size_t pos = 0;
  while (pos != std::string::npos) {
    size_t next = path.find('/', pos + 1);
    cur = path.substr(0, next);
    if (!cur.empty() && mkdir(cur.c_str(), 0777) != 0 && errno != EEXIST) return errno;
    pos = next;
  }
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return errno;
  return S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
}

int read_fd(int fd, std::string* out) {
  out->clear();
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return 0;
    out->append(buf, static_cast<size_t>(n));
  }
}

int read_file(const std::string& path, std::string* out) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno;
  int rc = read_fd(fd, out);
  ::close(fd);
  return rc;
}

namespace {
int write_all(int fd, const char* p, size_t n) {
  while (n) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
  return 0;
}

}  // namespace

}  // namespace win32::detail

namespace win32 {

int replace_file(const std::string& path, const std::string& data, int* held_fd) {
  static std::atomic<unsigned> counter{0};
  std::string tmp = path + ".tmp-" + std::to_string(getpid()) + "-" + std::to_string(detail::current_tid()) +
                    "-" + std::to_string(counter.fetch_add(1));
  int fd = ::open(tmp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) return errno;
  int rc = 0;
  // A test can stop a writer half-way through its temporary file to show that a crash there
  // leaves the previous file in place.
  if (const char* stall = std::getenv("SUITE_FILE_REPLACE_STALL"); stall && *stall) {
    rc = detail::write_all(fd, data.data(), data.size() / 2);
    if (rc == 0) fsync(fd);
    for (;;) pause();
  }
  rc = detail::write_all(fd, data.data(), data.size());
  if (rc == 0 && fsync(fd) != 0) rc = errno;
  if (rc == 0 && ::rename(tmp.c_str(), path.c_str()) != 0) rc = errno;
  if (rc != 0) {
    ::close(fd);
    ::unlink(tmp.c_str());
    return rc;
  }
  if (held_fd)
    *held_fd = fd;
  else
    ::close(fd);
  return 0;
}

FileLock::FileLock(const std::string& lock_path) {
  fd_ = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (fd_ < 0) {
    err_ = errno;
    return;
  }
  while (flock(fd_, LOCK_EX) != 0) {
    if (errno == EINTR) continue;
    err_ = errno;
    ::close(fd_);
    fd_ = -1;
    return;
  }
}

FileLock::~FileLock() {
  if (fd_ >= 0) ::close(fd_);  // closing releases the lock
}

void remove_stale_temps(const std::string& folder, const std::string& file) {
  DIR* d = opendir(folder.c_str());
  if (!d) return;
  std::string prefix = file + ".tmp-";
  while (dirent* e = readdir(d))
    if (std::strncmp(e->d_name, prefix.c_str(), prefix.size()) == 0) unlinkat(dirfd(d), e->d_name, 0);
  closedir(d);
}

}  // namespace win32

using namespace win32::detail;

BOOL WINAPI CloseHandle(HANDLE hObject) {
  KObject* o = object_of(hObject);
  if (!o) return FALSE;
  release(o);
  return TRUE;
}

BOOL WINAPI DuplicateHandle(HANDLE, HANDLE hSource, HANDLE, HANDLE* lpTarget, DWORD, BOOL, DWORD dwOptions) {
  if (!lpTarget) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  KObject* o = object_of(hSource);
  if (!o) return FALSE;
  if (!(dwOptions & DUPLICATE_CLOSE_SOURCE)) retain(o);
  *lpTarget = hSource;
  return TRUE;
}

DWORD WINAPI GetLastError() { return t_last_error; }
void WINAPI SetLastError(DWORD dwErrCode) { t_last_error = dwErrCode; }

void WINAPI OutputDebugStringA(LPCSTR s) {
  static const bool enabled = std::getenv("SUITE_DEBUG_OUTPUT") != nullptr;
  if (enabled && s) std::fputs(s, stderr);
}

void WINAPI OutputDebugStringW(LPCWSTR s) {
  if (s) OutputDebugStringA(narrow(s).c_str());
}
