// Private machinery shared by the platform layer's sources.
#pragma once

#include "win32/file.h"
#include "win32/handle.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace win32::detail {

enum class Kind : uint32_t { Event, Mutex, Semaphore, Thread, File, Find, Drive };

// Record behind every HANDLE; reference-counted by handles and by running threads.
struct KObject {
  static constexpr uint32_t kMagic = 0x4B4F424Au;
  uint32_t magic = kMagic;
  Kind kind;
  std::atomic<int> refs{1};
  explicit KObject(Kind k) : kind(k) {}
  virtual ~KObject() { magic = 0; }
};

// Returns the object behind a handle (of any kind when kind is null), or null with
// ERROR_INVALID_HANDLE set.
KObject* object_of(HANDLE h);
template <class T>
T* object_as(HANDLE h, Kind kind) {
  KObject* o = object_of(h);
  if (!o || o->kind != kind) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  return static_cast<T*>(o);
}
inline HANDLE handle_of(KObject* o) { return static_cast<HANDLE>(o); }
void retain(KObject* o);
void release(KObject* o);

// ---- Waitable objects: one process-wide lock guards every signal state ----
struct Waiter {
  std::condition_variable cv;
};

std::mutex& wait_lock();

struct Waitable : KObject {
  using KObject::KObject;
  std::vector<Waiter*> waiters;  // guarded by wait_lock()
  // Both called with wait_lock() held.
  virtual bool ready(DWORD tid) const = 0;
  virtual void acquire(DWORD tid) = 0;
  // Wakes the waiters; call with wait_lock() held after a change of state.
  void notify();
  // Called without wait_lock() after a wait that this object satisfied.
  virtual void waited() {}
};

DWORD current_tid();

// errno -> Win32 error code.
DWORD error_from_errno(int e);
inline void set_error_from_errno(int e) { SetLastError(error_from_errno(e)); }

// UTF-16 -> UTF-8 for a possibly null string.
std::string narrow(const char16_t* s);
std::u16string widen(const char* s);

// Copies text into a caller's buffer of n units with Win32 truncation semantics:
// returns the length copied (without terminator) or, when it does not fit, the size needed
// including the terminator (copying nothing).
template <class C>
DWORD copy_out_or_need(const std::basic_string<C>& s, C* buf, DWORD n) {
  if (!buf || n <= s.size()) return static_cast<DWORD>(s.size() + 1);
  std::copy(s.begin(), s.end(), buf);
  buf[s.size()] = 0;
  return static_cast<DWORD>(s.size());
}

// The atomic file replacement and the lock file, public in win32/file.h.
using win32::FileLock;
using win32::remove_stale_temps;
using win32::replace_file;
// mkdir -p; returns 0 or an errno.
int make_dirs(const std::string& path);
// Reads a whole file; returns 0 or an errno.
int read_file(const std::string& path, std::string* out);
int read_fd(int fd, std::string* out);

// A raw drive handle for "\\.\X:" (either separator), or null when the name is not one
// (*is_drive false); INVALID_HANDLE_VALUE with the error set when the drive does not exist.
HANDLE open_drive_handle(std::string_view name, bool* is_drive);

}  // namespace win32::detail
