/*
 * Opens inputs, and writes outputs so that a file appears under its final name only when it is
 * complete. PendingFile makes a hidden temporary file beside the target and renames it on commit;
 * OutputFile puts buffered writing and error reporting on top, and writes straight to devices and
 * pipes. Temporary files and folders are also entered in a fixed table, from which the signal
 * handler removes them when the process is interrupted. ReadAhead reads an InputFile block by
 * block, on its own thread if asked, and hands the blocks out in order.
 */
#include "cli/files.h"

#include "cli/report.h"

#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <new>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <system_error>

namespace cli {

namespace {

// Files and folders to remove when SIGINT or SIGTERM ends the process. The handler only reads
// these slots, so they are fixed arrays claimed under a lock.
struct Slot {
  volatile sig_atomic_t used;
  volatile sig_atomic_t folder;
  char path[PATH_MAX];
};
constexpr int kSlots = 16;
Slot g_slots[kSlots];
std::mutex g_slots_lock;

// Enters a path for removal on interrupt and returns its slot. The result is -1 when the path is
// too long or all 16 slots are taken; the file is then usable as ever but not removed by the
// handler, and release takes -1 without complaint.
int claim(const std::string& path, bool folder) {
  if (path.size() >= PATH_MAX) return -1;
  std::lock_guard<std::mutex> lock(g_slots_lock);
  for (int i = 0; i < kSlots; ++i)
    if (!g_slots[i].used) {
      std::memcpy(g_slots[i].path, path.c_str(), path.size() + 1);
      g_slots[i].folder = folder;
      // Set after the path and the kind, because the handler acts on any slot that has it set.
      g_slots[i].used = 1;
      return i;
    }
  return -1;
}

void release(int slot) {
  if (slot < 0) return;
  std::lock_guard<std::mutex> lock(g_slots_lock);
  g_slots[slot].used = 0;
}

void say(const char* text) {
  if (write(STDERR_FILENO, text, std::strlen(text)) < 0) return;
}

// Only async-signal-safe calls: unlink, fork, exec, waitpid, write, raise.
void on_interrupt(int sig) {
  say("\n");
  say(program_name());
  say(sig == SIGINT ? ": interrupted" : ": terminated");
  bool removed = false;
  for (Slot& s : g_slots) {
    if (!s.used) continue;
    if (s.folder) {
      // Emptying a folder tree needs calls a handler may not make, so rm does it in a child
      // process. The child leaves through _exit if rm cannot be started, without running the
      // parent's exit handlers.
      const pid_t pid = fork();
      if (pid == 0) {
        execl("/bin/rm", "rm", "-rf", "--", s.path, static_cast<char*>(nullptr));
        _exit(127);
      }
      if (pid > 0) waitpid(pid, nullptr, 0);
    } else {
      unlink(s.path);
    }
    say(removed ? ", " : "; removed ");
    say("'");
    say(s.path);
    say("'");
    removed = true;
  }
  say("\n");
  // With the default action back in place the raised signal ends the process, so the shell sees an
  // end by signal. It is blocked while its own handler runs and takes effect on return.
  signal(sig, SIG_DFL);
  raise(sig);
}

std::string parent_of(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string base_of(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Follows symbolic links to the file they end at, which may not exist yet.
std::string resolve_links(const std::string& path) {
  std::string p = path;
  // Links that lead in a circle would never end; after 40 steps the path reached so far is
  // returned.
  for (int hops = 0; hops < 40; ++hops) {
    struct stat st;
    if (lstat(p.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return p;
    char target[PATH_MAX];
    // readlink adds no closing null, so one byte is kept free for it.
    const ssize_t n = readlink(p.c_str(), target, sizeof target - 1);
    if (n <= 0) return p;
    target[n] = 0;
    // A relative target counts from the link's own folder: "/a/link" pointing to "b/c" becomes
    // "/a/b/c".
    p = target[0] == '/' ? std::string(target) : cat(parent_of(p), "/", target);
  }
  return p;
}

mode_t new_file_mode() {
  // The mask can only be read by setting it, so it is put back at once. A mask of 022 gives 0644,
  // the mode an ordinary newly created file would have.
  const mode_t mask = umask(0);
  umask(mask);
  return 0666 & ~mask;
}

}  // namespace

// May be called any number of times: a signal that already has this handler is passed over.
void remove_on_interrupt() {
  for (int sig : {SIGINT, SIGTERM}) {
    struct sigaction old {};
    sigaction(sig, nullptr, &old);
    // Ignored: started in the background, and so it stays.
    if (old.sa_handler == SIG_IGN || old.sa_handler == on_interrupt) continue;
    struct sigaction sa {};
    sa.sa_handler = on_interrupt;
    sigemptyset(&sa.sa_mask);
    sigaction(sig, &sa, nullptr);
  }
}

// Compares files by device and inode, so the same file is found behind different spellings,
// symbolic links and hard links. Only outputs that already exist as regular files are looked at,
// which lets /dev/null be given twice. Every clash is reported before false is returned.
bool check_outputs(const std::vector<std::string>& outputs, const std::vector<std::string>& inputs) {
  bool ok = true;
  for (size_t i = 0; i < outputs.size(); ++i) {
    struct stat out;
    if (outputs[i].empty() || stat(outputs[i].c_str(), &out) != 0 || !S_ISREG(out.st_mode)) continue;
    auto same = [&](const std::string& other) {
      struct stat st;
      return !other.empty() && stat(other.c_str(), &st) == 0 && st.st_dev == out.st_dev &&
             st.st_ino == out.st_ino;
    };
    for (const std::string& in : inputs)
      if (same(in)) {
        error("output '%s' is the input '%s': refusing to overwrite it", outputs[i].c_str(), in.c_str());
        ok = false;
      }
    for (size_t j = i + 1; j < outputs.size(); ++j)
      if (same(outputs[j])) {
        error("outputs '%s' and '%s' are the same file", outputs[i].c_str(), outputs[j].c_str());
        ok = false;
      }
  }
  return ok;
}

// ---- InputFile ----

InputFile::~InputFile() { close(); }

bool InputFile::open(const std::string& path) {
  close();
  path_ = path;
  fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd_ < 0) {
    file_error(kExitInput, "open", path, errno_text(errno));
    return false;
  }
  struct stat st;
  if (fstat(fd_, &st) != 0) {
    file_error(kExitInput, "open", path, errno_text(errno));
    close();
    return false;
  }
  // Opening a folder for reading succeeds, so it has to be refused by its type.
  if (S_ISDIR(st.st_mode)) {
    file_error(kExitInput, "read", path, errno_text(EISDIR));
    close();
    return false;
  }
  // Pipes and devices have no length to go by; -1 tells callers that the size is unknown.
  size_ = S_ISREG(st.st_mode) ? int64_t(st.st_size) : -1;
  return true;
}

ssize_t InputFile::read_some(void* data, size_t size) {
  for (;;) {
    const ssize_t n = ::read(fd_, data, size);
    if (n >= 0) return n;
    if (errno == EINTR) continue;
    file_error(kExitInput, "read", path_, errno_text(errno));
    return -1;
  }
}

// Fills the whole buffer unless the input ends, since a pipe may give only part of what is asked
// for at a time. For 100 bytes wanted and 60 left the result is kShort with got 60, and the next
// call gives kEnd. got is set on an error too, and a size of 0 gives kFull.
InputFile::Read InputFile::read(void* data, size_t size, size_t* got) {
  size_t have = 0;
  while (have < size) {
    const ssize_t n = read_some(static_cast<char*>(data) + have, size - have);
    if (n < 0) {
      if (got) *got = have;
      return kError;
    }
    if (n == 0) break;
    have += size_t(n);
  }
  if (got) *got = have;
  if (have == size) return kFull;
  return have == 0 ? kEnd : kShort;
}

void InputFile::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

// ---- PendingFile ----

namespace {

// The extension of a file name with its dot ("" without one; a leading dot is no extension).
std::string extension_of(const std::string& base) {
  // "clip.m4v" gives ".m4v", "a.tar.gz" gives ".gz" and ".profile" gives nothing.
  const size_t dot = base.rfind('.');
  return dot == std::string::npos || dot == 0 ? std::string() : base.substr(dot);
}

// Flushes a file that something else may have written: fsync works on the file, not on what this
// descriptor wrote. errno is kept over close so that the caller can report the fsync failure.
bool sync_file(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = fsync(fd) == 0;
  const int err = errno;
  ::close(fd);
  errno = err;
  return ok;
}

}  // namespace

// Makes the empty temporary file, after dropping whatever was pending before. On failure it
// returns false with errno set and prints nothing.
bool PendingFile::make(const std::string& final_path, bool keep_extension, mode_t mode, bool on_signal) {
  discard();
  on_signal_ = on_signal;
  if (on_signal) remove_on_interrupt();
  final_ = resolve_links(final_path);
  keep_extension_ = keep_extension;
  const std::string base = base_of(final_);
  const std::string ext = keep_extension ? extension_of(base) : std::string();
  // "/out/clip.m4v" with its extension kept becomes "/out/.clip.XXXXXX.m4v". It must lie in the
  // target's folder, because rename cannot cross file systems.
  std::string name = cat(parent_of(final_), "/.", base.substr(0, base.size() - ext.size()), ".XXXXXX", ext);
  const int fd = mkstemps(name.data(), static_cast<int>(ext.size()));
  if (fd < 0) return false;
  // mkstemps creates the file for its owner alone, and rename would carry that mode over to the
  // final file.
  if (fchmod(fd, mode) != 0) {
    const int err = errno;
    ::close(fd);
    unlink(name.c_str());
    errno = err;
    return false;
  }
  ::close(fd);
  temp_ = name;
  // The six characters mkstemps chose stand just before the extension; temp_for builds sibling
  // names with them.
  token_ = name.substr(name.size() - ext.size() - 6, 6);
  if (on_signal) slot_ = claim(temp_, false);
  return true;
}

bool PendingFile::make(const std::string& final_path, bool keep_extension) {
  return make(final_path, keep_extension, new_file_mode());
}

// Gives the temporary name of a further output of the same job: with token aB3xYz, "/out/clip.log"
// becomes "/out/.clip.aB3xYz.log" if extensions are kept. Nothing is created or entered; also does
// the entering.
std::string PendingFile::temp_for(const std::string& final_path) const {
  const std::string base = base_of(final_path);
  const std::string ext = keep_extension_ ? extension_of(base) : std::string();
  return cat(parent_of(final_path), "/.", base.substr(0, base.size() - ext.size()), ".", token_, ext);
}

// Registers a further file for commit and discard. The main file and names already entered are
// skipped, so no slot is claimed twice for one path.
void PendingFile::also(const std::string& temp, const std::string& final_path) {
  if (temp == temp_) return;
  for (const Derived& d : derived_)
    if (d.temp == temp) return;
  derived_.push_back({temp, final_path, on_signal_ ? claim(temp, false) : -1});
}

// Renames the further files first and the main one last, so the main file's arrival means that the
// others are in place. With keep_made false the main temporary file is removed and only the
// further ones are kept. Without a pending file there is nothing to do and the result is true.
bool PendingFile::commit(bool keep_made) {
  if (temp_.empty()) return true;
  struct stat st;
  bool ok = true;
  int err = 0;
  for (const Derived& d : derived_) {
    // A further file that was never written is no error.
    if (stat(d.temp.c_str(), &st) != 0) continue;
    // The data must be on disk before the name changes, or a crash could leave the final name on
    // an incomplete file.
    if (!sync_file(d.temp) || rename(d.temp.c_str(), d.final_path.c_str()) != 0) {
      ok = false;
      err = errno;
      break;
    }
  }
  if (ok && keep_made && (!sync_file(temp_) || rename(temp_.c_str(), final_.c_str()) != 0)) {
    ok = false;
    err = errno;
  }
  if (ok) {
    // Renamed files are the user's now: only what was not renamed is removed.
    if (!keep_made) unlink(temp_.c_str());
    release(slot_);
    slot_ = -1;
    temp_.clear();
    for (Derived& d : derived_) release(d.slot);
    derived_.clear();
    return true;
  }
  // Files renamed before the failure stay under their final names; their temporary names no longer
  // exist, so discard passes over them. It may change errno, hence the saved value.
  discard();
  errno = err;
  return false;
}

void PendingFile::discard() {
  if (!temp_.empty()) unlink(temp_.c_str());
  temp_.clear();
  release(slot_);
  slot_ = -1;
  for (Derived& d : derived_) {
    unlink(d.temp.c_str());
    release(d.slot);
  }
  derived_.clear();
}

// ---- OutputFile ----

OutputFile::~OutputFile() {
  if (!committed_) discard();
}

// Only the first failure is kept and printed, so later calls on a broken output add no further
// messages. An err of 0 becomes EIO, since error_ must not be 0 after a failure. Returns false for
// callers to pass on.
bool OutputFile::fail(const char* operation, int err) {
  if (error_ == 0) {
    error_ = err ? err : EIO;
    file_error(kExitOutput, operation, path_, errno_text(error_));
  }
  return false;
}

bool OutputFile::open(const std::string& path) {
  path_ = path;
  error_ = 0;
  committed_ = false;
  remove_on_interrupt();
  if (path.empty()) return fail("create", ENOENT);
  struct stat st;
  mode_t mode = new_file_mode();
  if (stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return fail("create", EISDIR);
    if (!S_ISREG(st.st_mode)) {
      // A device or pipe (/dev/stdout may name a pipe): written in place; there is nothing to
      // rename or remove.
      const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
      if (fd < 0) return fail("open", errno);
      file_ = fdopen(fd, "wb");
      if (!file_) {
        const int err = errno;
        ::close(fd);
        return fail("open", err);
      }
      direct_ = true;
      return true;
    }
    // A replaced file keeps its permissions, as the new one would otherwise take the default mode.
    mode = st.st_mode & 07777;
  } else if (errno != ENOENT) {
    return fail("create", errno);
  }
  // A link is written through: the file it ends at is replaced, the link stays.
  if (!pending_.make(path, false, mode)) return fail("create", errno);
  const int fd = ::open(pending_.temp().c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return fail("create", errno);
  file_ = fdopen(fd, "wb");
  if (!file_) {
    const int err = errno;
    ::close(fd);
    return fail("create", err);
  }
  static constexpr size_t kBuffer = 1 << 20;
  // Must come before the first write to the stream.
  setvbuf(file_, nullptr, _IOFBF, kBuffer);
  return true;
}

bool OutputFile::write(const void* data, size_t size) {
  if (error_) return false;
  if (!file_) return fail("write", EBADF);
  if (size && std::fwrite(data, 1, size, file_) != size) return fail("write", errno);
  return true;
}

// Flush, sync, close and rename, in that order, each skipped once an earlier one has failed. The
// stream is closed even then, and the temporary file is discarded. A second call after success
// returns true at once.
bool OutputFile::commit() {
  if (committed_) return true;
  if (!file_ && !error_) fail("write", EBADF);
  if (!error_ && std::fflush(file_) != 0) fail("write", errno);
  // Pipes and many devices cannot be synced and would report an error here.
  if (!error_ && !direct_ && fsync(fileno(file_)) != 0) fail("write", errno);
  if (file_) {
    // Errors held back until closing still count, so the result is looked at before the rename.
    const int closed = std::fclose(file_);
    file_ = nullptr;
    if (closed != 0 && !error_) fail("close", errno);
  }
  if (!error_ && !direct_ && !pending_.commit()) fail("rename the finished file to", errno);
  if (error_) {
    discard();
    return false;
  }
  committed_ = true;
  return true;
}

void OutputFile::discard() {
  if (file_) std::fclose(file_);
  file_ = nullptr;
  pending_.discard();
}

// ---- TempDir ----

TempDir::TempDir(const char* name) {
  remove_on_interrupt();
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = cat(tmp && *tmp ? tmp : "/tmp", "/", name, ".XXXXXX");
  if (!mkdtemp(pattern.data())) {
    file_error(kExitOutput, "create", pattern, errno_text(errno));
    // path_ stays empty, which tells the destructor that there is nothing to remove.
    return;
  }
  path_ = pattern;
  slot_ = claim(path_, true);
}

TempDir::~TempDir() {
  if (path_.empty()) return;
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
  if (ec) warning("cannot remove '%s': %s", path_.c_str(), ec.message().c_str());
  // Released only after the removal, so an interrupt in the middle of it still has the rest
  // removed.
  release(slot_);
}

ReadAhead::ReadAhead(InputFile* in, size_t bytes, int64_t limit, bool short_goes_on, bool threaded)
    : in_(in), bytes_(bytes), limit_(limit), short_goes_on_(short_goes_on), threaded_(threaded) {
  // Read in place into one block; the reader thread sizes its blocks itself, so the caller does
  // not wait for their pages before it starts on the first picture.
  if (!threaded_) slots_[0].data.resize(bytes);
  if (threaded_) thread_ = std::thread([this] { run(); });
}

ReadAhead::~ReadAhead() {
  if (!threaded_) return;
  {
    std::lock_guard<std::mutex> l(m_);
    stop_ = true;
  }
  cv_.notify_all();
  // Waits for a read in progress to return; stop_ is looked at only between blocks.
  thread_.join();
}

bool ReadAhead::last(const Slot& s) const {
  return s.result == InputFile::kEnd || s.result == InputFile::kError ||
         (s.result == InputFile::kShort && !short_goes_on_);
}

// The pointer handed out is valid until the next call. With a thread, tail_ counts blocks read and
// head_ blocks given back, and block n lies in slot n % kAhead. taken_ marks that the block at
// head_ is with the caller, so it still counts as occupied.
InputFile::Read ReadAhead::next(const uint8_t** data, size_t* got) {
  if (!threaded_) {
    Slot& s = slots_[0];
    if (done_ || (limit_ >= 0 && tail_ >= limit_)) {
      *got = 0;
      return InputFile::kEnd;
    }
    s.result = in_->read(s.data.data(), bytes_, &s.got);
    ++tail_;
    done_ = last(s);
    *data = s.data.data();
    *got = s.got;
    return s.result;
  }
  std::unique_lock<std::mutex> l(m_);
  if (taken_) {  // the previous block's buffer goes back to the reader
    ++head_;
    taken_ = false;
    cv_.notify_all();
  }
  // Blocks read before the end are still handed out after done_ is set; only when none is left
  // does the caller get kEnd.
  cv_.wait(l, [&] { return tail_ > head_ || done_; });
  if (tail_ == head_) {
    *got = 0;
    return InputFile::kEnd;
  }
  const Slot& s = slots_[head_ % kAhead];
  taken_ = true;
  *data = s.data.data();
  *got = s.got;
  return s.result;
}

void ReadAhead::run() {
  // A new block's pages cost microseconds each to map (tens in a virtual machine), and the first
  // blocks are what the engine waits for before it starts: the blocks after the first are sized
  // on threads of their own while the first is read.
  std::thread sizing[kAhead];
  for (int k = 1; k < kAhead && (limit_ < 0 || k < limit_); ++k) {
    try {
      sizing[k] = std::thread([this, k] {
        try {
          slots_[k].data.resize(bytes_);
        } catch (const std::bad_alloc&) {
          // The reader sizes it again and reports the failure.
        }
      });
    } catch (const std::system_error&) {
      // No thread: the reader sizes the block itself.
    }
  }
  for (int64_t n = 0; limit_ < 0 || n < limit_; ++n) {
    std::unique_lock<std::mutex> l(m_);
    // The caller's block is included in the count, so the reader never writes into it.
    cv_.wait(l, [&] { return stop_ || tail_ - head_ < kAhead; });
    if (stop_) break;
    const int k = int(tail_ % kAhead);
    Slot& s = slots_[k];
    // The read runs without the lock. next does not touch this slot until tail_ has counted it.
    l.unlock();
    // In the first round the slot may still be growing on its own thread, so that must end before
    // its data is used.
    if (sizing[k].joinable()) sizing[k].join();
    try {
      if (s.data.size() != bytes_) s.data.resize(bytes_);
      s.result = in_->read(s.data.data(), bytes_, &s.got);
    } catch (const std::bad_alloc&) {
      // Reported as a failed read rather than ending the process on this thread.
      s.got = 0;
      s.result = InputFile::kError;
    }
    l.lock();
    ++tail_;
    cv_.notify_all();
    if (last(s)) break;
  }
  // Reading may stop before every slot was used, and destroying a std::thread that was not joined
  // ends the process.
  for (auto& t : sizing)
    if (t.joinable()) t.join();
  std::lock_guard<std::mutex> l(m_);
  done_ = true;
  cv_.notify_all();
}

}  // namespace cli
