// Files and folders over POSIX calls.
#include "win32/file.h"

#include "internal.h"
#include "win32/path.h"
#include "win32/strings.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

using namespace win32::detail;

namespace {

struct File : KObject {
  int fd = -1;
  std::string path;
  bool direct = false;  // O_DIRECT currently in effect
  bool delete_on_close = false;
  bool unbuffered_asked = false;  // FILE_FLAG_NO_BUFFERING: without O_DIRECT every write is synced
  std::mutex mu;                  // guards the fallback switch
  File() : KObject(Kind::File) {}
  ~File() override {
    if (fd >= 0) ::close(fd);
    if (delete_on_close) ::unlink(path.c_str());
  }
};

struct FindEntry {
  std::string name;
  struct stat st;
};

struct Find : KObject {
  std::vector<FindEntry> entries;
  size_t next = 0;
  Find() : KObject(Kind::Find) {}
};

constexpr ULONGLONG kEpochDiff = 116444736000000000ull;

FILETIME to_filetime(const timespec& ts) {
  ULONGLONG v =
      static_cast<ULONGLONG>(ts.tv_sec) * 10000000ull + static_cast<ULONGLONG>(ts.tv_nsec) / 100 + kEpochDiff;
  return FILETIME{static_cast<DWORD>(v), static_cast<DWORD>(v >> 32)};
}

std::string parent_of(const std::string& p) {
  size_t s = p.rfind('/');
  if (s == std::string::npos) return ".";
  return s == 0 ? "/" : p.substr(0, s);
}

// ENOENT is "path not found" when the folder itself is missing.
DWORD open_error(int e, const std::string& path) {
  if (e == ENOENT) {
    struct stat st;
    if (stat(parent_of(path).c_str(), &st) != 0) return ERROR_PATH_NOT_FOUND;
    return ERROR_FILE_NOT_FOUND;
  }
  return error_from_errno(e);
}

HANDLE create_file(const std::string& path, DWORD access, DWORD disposition, DWORD flags) {
  int oflags = O_CLOEXEC;
  bool want_write =
      (access & (GENERIC_WRITE | GENERIC_ALL | 0x0002u /*FILE_WRITE_DATA*/ | 0x0004u /*FILE_APPEND_DATA*/)) !=
      0;
  bool want_read = (access & (GENERIC_READ | GENERIC_ALL | 0x0001u /*FILE_READ_DATA*/)) != 0;
  oflags |= want_write ? (want_read ? O_RDWR : O_WRONLY) : O_RDONLY;
  switch (disposition) {
    case CREATE_NEW:
      oflags |= O_CREAT | O_EXCL;
      break;
    case CREATE_ALWAYS:
      oflags |= O_CREAT | O_TRUNC;
      break;
    case OPEN_EXISTING:
      break;
    case OPEN_ALWAYS:
      oflags |= O_CREAT;
      break;
    case TRUNCATE_EXISTING:
      if (!want_write) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
      }
      oflags |= O_TRUNC;
      break;
    default:
      SetLastError(ERROR_INVALID_PARAMETER);
      return INVALID_HANDLE_VALUE;
  }
  if ((oflags & O_TRUNC) && !want_write) oflags = (oflags & ~O_ACCMODE) | O_RDWR;
  if (flags & FILE_FLAG_WRITE_THROUGH) oflags |= O_DSYNC;
  struct stat before;
  bool existed = stat(path.c_str(), &before) == 0;
  if (existed && S_ISDIR(before.st_mode) && !(flags & FILE_FLAG_BACKUP_SEMANTICS)) {
    SetLastError(ERROR_ACCESS_DENIED);
    return INVALID_HANDLE_VALUE;
  }
  bool direct = false;
  int fd = -1;
  // SUITE_FILE_REFUSE_DIRECT makes every file system act as one without O_DIRECT (for tests).
  const bool refuse_direct = std::getenv("SUITE_FILE_REFUSE_DIRECT") != nullptr;
  if ((flags & FILE_FLAG_NO_BUFFERING) && !refuse_direct) {
    fd = ::open(path.c_str(), oflags | O_DIRECT, 0666);
    if (fd >= 0) direct = true;
    // File systems without O_DIRECT refuse it with EINVAL: fall back to buffered I/O.
    if (fd < 0 && errno != EINVAL) {
      SetLastError(open_error(errno, path));
      return INVALID_HANDLE_VALUE;
    }
  }
  if (fd < 0) fd = ::open(path.c_str(), oflags, 0666);
  if (fd < 0) {
    DWORD e = open_error(errno, path);
    if (errno == EEXIST) e = ERROR_FILE_EXISTS;
    SetLastError(e);
    return INVALID_HANDLE_VALUE;
  }
  if (flags & FILE_FLAG_SEQUENTIAL_SCAN) posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  if (flags & FILE_FLAG_RANDOM_ACCESS) posix_fadvise(fd, 0, 0, POSIX_FADV_RANDOM);
  auto* f = new File();
  f->fd = fd;
  f->path = path;
  f->direct = direct;
  f->delete_on_close = (flags & FILE_FLAG_DELETE_ON_CLOSE) != 0;
  f->unbuffered_asked = (flags & FILE_FLAG_NO_BUFFERING) != 0;
  // Opening an existing file with CREATE_ALWAYS or OPEN_ALWAYS succeeds and says so.
  SetLastError((existed && (disposition == CREATE_ALWAYS || disposition == OPEN_ALWAYS))
                   ? ERROR_ALREADY_EXISTS
                   : ERROR_SUCCESS);
  return handle_of(f);
}

// Drops O_DIRECT after the file system refused an unbuffered transfer.
bool fall_back(File* f) {
  std::lock_guard lock(f->mu);
  if (!f->direct) return false;
  int fl = fcntl(f->fd, F_GETFL);
  if (fl < 0 || fcntl(f->fd, F_SETFL, fl & ~O_DIRECT) != 0) return false;
  f->direct = false;
  return true;
}

bool do_io(File* f, bool write, void* buf, DWORD n, DWORD* done, const OVERLAPPED* ov) {
  DWORD total = 0;
  off_t offset =
      ov ? static_cast<off_t>((static_cast<ULONGLONG>(ov->u.s.OffsetHigh) << 32) | ov->u.s.Offset) : -1;
  while (total < n) {
    char* p = static_cast<char*>(buf) + total;
    ssize_t r;
    if (offset >= 0)
      r = write ? ::pwrite(f->fd, p, n - total, offset + total)
                : ::pread(f->fd, p, n - total, offset + total);
    else
      r = write ? ::write(f->fd, p, n - total) : ::read(f->fd, p, n - total);
    if (r < 0) {
      if (errno == EINTR) continue;
      // Unaligned buffers, sizes or offsets: retry the rest through the page cache.
      if (errno == EINVAL && fall_back(f)) continue;
      if (done) *done = total;
      set_error_from_errno(errno);
      if (errno == EIO) SetLastError(write ? ERROR_WRITE_FAULT : ERROR_READ_FAULT);
      return false;
    }
    if (r == 0) break;  // end of file
    total += static_cast<DWORD>(r);
  }
  if (done) *done = total;
  return true;
}

template <class C>
DWORD copy_out(const std::string& utf8, C* buf, DWORD n);

template <>
DWORD copy_out<char>(const std::string& s, char* buf, DWORD n) {
  return copy_out_or_need(s, buf, n);
}

template <>
DWORD copy_out<char16_t>(const std::string& s, char16_t* buf, DWORD n) {
  return copy_out_or_need(win32::utf8_to_utf16(s), buf, n);
}

std::string temp_dir() {
  const char* t = std::getenv("TMPDIR");
  std::string d = (t && *t) ? t : "/tmp";
  if (d.back() != '/') d += '/';
  return d;
}

bool move_file(const std::string& from, const std::string& to, DWORD flags) {
  if (!(flags & MOVEFILE_REPLACE_EXISTING)) {
    if (renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
    if (errno != EINVAL && errno != ENOSYS && errno != EXDEV) {
      SetLastError(errno == EEXIST ? ERROR_ALREADY_EXISTS : open_error(errno, from));
      return false;
    }
    struct stat st;
    if (errno != EXDEV && lstat(to.c_str(), &st) == 0) {
      SetLastError(ERROR_ALREADY_EXISTS);
      return false;
    }
  }
  if (errno != EXDEV && ::rename(from.c_str(), to.c_str()) == 0) return true;
  if (errno == EXDEV && (flags & MOVEFILE_COPY_ALLOWED)) {
    std::u16string f = win32::utf8_to_utf16(from), t = win32::utf8_to_utf16(to);
    if (!CopyFileW(f.c_str(), t.c_str(), !(flags & MOVEFILE_REPLACE_EXISTING))) return false;
    ::unlink(from.c_str());
    return true;
  }
  SetLastError(errno == EXDEV ? ERROR_NOT_SAME_DEVICE : open_error(errno, from));
  return false;
}

bool copy_file(const std::string& from, const std::string& to, bool fail_if_exists) {
  int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) {
    SetLastError(open_error(errno, from));
    return false;
  }
  struct stat st;
  fstat(in, &st);
  int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | (fail_if_exists ? O_EXCL : O_TRUNC),
                   st.st_mode & 0777);
  if (out < 0) {
    SetLastError(errno == EEXIST ? ERROR_FILE_EXISTS : open_error(errno, to));
    ::close(in);
    return false;
  }
  char buf[1 << 16];
  bool ok = true;
  for (;;) {
    ssize_t r = ::read(in, buf, sizeof buf);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) {
      ok = r == 0;
      break;
    }
    for (ssize_t off = 0; off < r;) {
      ssize_t w = ::write(out, buf + off, static_cast<size_t>(r - off));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) {
        ok = false;
        break;
      }
      off += w;
    }
    if (!ok) break;
  }
  if (!ok) set_error_from_errno(errno);
  ::close(in);
  if (::close(out) != 0 && ok) {
    set_error_from_errno(errno);
    ok = false;
  }
  return ok;
}

DWORD attributes_of(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) {
    SetLastError(open_error(errno, path));
    return INVALID_FILE_ATTRIBUTES;
  }
  DWORD a = 0;
  if (S_ISDIR(st.st_mode)) a |= FILE_ATTRIBUTE_DIRECTORY;
  if (access(path.c_str(), W_OK) != 0 && errno == EACCES) a |= FILE_ATTRIBUTE_READONLY;
  std::string name = path.substr(path.rfind('/') + 1);
  if (!name.empty() && name[0] == '.' && name != "." && name != "..") a |= FILE_ATTRIBUTE_HIDDEN;
  if (a == 0) a = S_ISDIR(st.st_mode) ? FILE_ATTRIBUTE_DIRECTORY : FILE_ATTRIBUTE_ARCHIVE;
  return a;
}

// Windows matches names case-insensitively; "*.*" matches every name.
bool name_matches(const std::string& pattern, const std::string& name) {
  if (pattern == "*" || pattern == "*.*") return true;
  return fnmatch(pattern.c_str(), name.c_str(), FNM_CASEFOLD | FNM_NOESCAPE) == 0;
}

HANDLE find_first(const std::string& spec) {
  size_t s = spec.rfind('/');
  std::string dir = s == std::string::npos ? "." : (s == 0 ? "/" : spec.substr(0, s));
  std::string pattern = s == std::string::npos ? spec : spec.substr(s + 1);
  if (pattern.empty()) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return INVALID_HANDLE_VALUE;
  }
  DIR* d = opendir(dir.c_str());
  if (!d) {
    SetLastError(errno == ENOENT || errno == ENOTDIR ? ERROR_PATH_NOT_FOUND : error_from_errno(errno));
    return INVALID_HANDLE_VALUE;
  }
  auto* f = new Find();
  while (dirent* e = readdir(d)) {
    if (!name_matches(pattern, e->d_name)) continue;
    FindEntry fe;
    fe.name = e->d_name;
    if (stat((dir + "/" + fe.name).c_str(), &fe.st) != 0) continue;
    f->entries.push_back(std::move(fe));
  }
  closedir(d);
  std::sort(f->entries.begin(), f->entries.end(),
            [](const FindEntry& a, const FindEntry& b) { return a.name < b.name; });
  if (f->entries.empty()) {
    delete f;
    SetLastError(ERROR_FILE_NOT_FOUND);
    return INVALID_HANDLE_VALUE;
  }
  return handle_of(f);
}

template <class Data>
void fill_common(const FindEntry& e, Data* out) {
  out->dwFileAttributes = S_ISDIR(e.st.st_mode) ? FILE_ATTRIBUTE_DIRECTORY : FILE_ATTRIBUTE_ARCHIVE;
  if (!e.name.empty() && e.name[0] == '.' && e.name != "." && e.name != "..")
    out->dwFileAttributes |= FILE_ATTRIBUTE_HIDDEN;
  out->ftCreationTime = to_filetime(e.st.st_mtim);
  out->ftLastAccessTime = to_filetime(e.st.st_atim);
  out->ftLastWriteTime = to_filetime(e.st.st_mtim);
  ULONGLONG size = S_ISDIR(e.st.st_mode) ? 0 : static_cast<ULONGLONG>(e.st.st_size);
  out->nFileSizeHigh = static_cast<DWORD>(size >> 32);
  out->nFileSizeLow = static_cast<DWORD>(size);
  out->dwReserved0 = out->dwReserved1 = 0;
  out->cAlternateFileName[0] = 0;
}

void fill(const FindEntry& e, WIN32_FIND_DATAW* out) {
  fill_common(e, out);
  std::u16string w = win32::utf8_to_utf16(e.name);
  if (w.size() >= MAX_PATH) w.resize(MAX_PATH - 1);
  std::copy(w.begin(), w.end(), out->cFileName);
  out->cFileName[w.size()] = 0;
}

void fill(const FindEntry& e, WIN32_FIND_DATAA* out) {
  fill_common(e, out);
  size_t n = std::min<size_t>(e.name.size(), MAX_PATH - 1);
  std::memcpy(out->cFileName, e.name.data(), n);
  out->cFileName[n] = 0;
}

template <class Data>
BOOL find_next(HANDLE h, Data* out) {
  auto* f = object_as<Find>(h, Kind::Find);
  if (!f || !out) return FALSE;
  if (f->next >= f->entries.size()) {
    SetLastError(ERROR_NO_MORE_FILES);
    return FALSE;
  }
  fill(f->entries[f->next++], out);
  return TRUE;
}

std::string n8(LPCWSTR s) { return win32::native_path(std::u16string_view(s ? s : u"")); }
std::string n8(LPCSTR s) { return win32::native_path(std::string_view(s ? s : "")); }

BOOL disk_free(const std::string& dir, ULONGLONG* avail, ULONGLONG* total, ULONGLONG* free_bytes,
               DWORD* bsize, DWORD* blocks_free, DWORD* blocks_total) {
  struct statvfs vs;
  if (statvfs(dir.empty() ? "." : dir.c_str(), &vs) != 0) {
    SetLastError(open_error(errno, dir));
    return FALSE;
  }
  ULONGLONG frag = vs.f_frsize ? vs.f_frsize : vs.f_bsize;
  if (avail) *avail = vs.f_bavail * frag;
  if (total) *total = vs.f_blocks * frag;
  if (free_bytes) *free_bytes = vs.f_bfree * frag;
  if (bsize) *bsize = static_cast<DWORD>(frag);
  auto clamp = [](ULONGLONG v) { return static_cast<DWORD>(std::min<ULONGLONG>(v, 0xFFFFFFFFull)); };
  if (blocks_free) *blocks_free = clamp(vs.f_bavail);
  if (blocks_total) *blocks_total = clamp(vs.f_blocks);
  return TRUE;
}

BOOL get_disk_free(const std::string& root, LPDWORD spc, LPDWORD bps, LPDWORD nfc, LPDWORD tnc) {
  DWORD cluster = 0, fr = 0, tot = 0;
  if (!disk_free(root, nullptr, nullptr, nullptr, &cluster, &fr, &tot)) return FALSE;
  // Unbuffered transfers are aligned to 4096 bytes, which every common device accepts.
  DWORD sector = cluster >= 4096 ? 4096 : (cluster ? cluster : 512);
  if (spc) *spc = cluster / sector ? cluster / sector : 1;
  if (bps) *bps = sector;
  if (nfc) *nfc = fr;
  if (tnc) *tnc = tot;
  return TRUE;
}

template <class C>
UINT temp_file_name(const std::string& dir, const std::string& prefix, UINT unique, C* out) {
  if (!out) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  std::string base = dir;
  if (!base.empty() && base.back() != '/') base += '/';
  std::string pre = prefix.substr(0, 3);
  UINT n = unique ? unique : (static_cast<UINT>(getpid()) ^ static_cast<UINT>(time(nullptr))) & 0xFFFF;
  for (int attempt = 0; attempt < 65536; ++attempt) {
    char hex[8];
    std::snprintf(hex, sizeof hex, "%X", n & 0xFFFF ? n & 0xFFFF : 1);
    std::string path = base + pre + hex + ".tmp";
    if (unique) {
      copy_out<C>(path, out, MAX_PATH);
      return unique;
    }
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0) {
      ::close(fd);
      if (copy_out<C>(path, out, MAX_PATH) > MAX_PATH - 1) {
        ::unlink(path.c_str());
        SetLastError(ERROR_BUFFER_OVERFLOW);
        return 0;
      }
      return n & 0xFFFF ? n & 0xFFFF : 1;
    }
    if (errno != EEXIST) {
      SetLastError(open_error(errno, path));
      return 0;
    }
    ++n;
  }
  SetLastError(ERROR_FILE_EXISTS);
  return 0;
}

template <class C>
DWORD full_path(const std::string& name, DWORD n, C* buf, C** file_part) {
  std::string p = name;
  if (p.empty() || p[0] != '/') {
    char cwd[PATH_MAX];
    if (!getcwd(cwd, sizeof cwd)) {
      set_error_from_errno(errno);
      return 0;
    }
    p = std::string(cwd) + "/" + p;
  }
  // Resolve "." and ".." textually, as Windows does.
  std::vector<std::string> parts;
  size_t pos = 0;
  while (pos <= p.size()) {
    size_t end = p.find('/', pos);
    if (end == std::string::npos) end = p.size();
    std::string c = p.substr(pos, end - pos);
    if (c == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!c.empty() && c != ".") {
      parts.push_back(c);
    }
    pos = end + 1;
  }
  std::string out;
  for (auto& c : parts) out += "/" + c;
  if (out.empty() || (name.size() && (name.back() == '/' || name.back() == '\\'))) out += "/";
  DWORD r = copy_out<C>(out, buf, n);
  if (file_part && buf && r < n) {
    C* last = nullptr;
    for (C* q = buf; *q; ++q)
      if (*q == C('/')) last = q;
    *file_part = (last && last[1]) ? last + 1 : nullptr;
  }
  return r;
}

}  // namespace

namespace win32 {
bool file_is_unbuffered(HANDLE file) {
  auto* f = object_as<File>(file, Kind::File);
  if (!f) return false;
  std::lock_guard lock(f->mu);
  return f->direct;
}
std::string file_path(HANDLE file) {
  auto* f = object_as<File>(file, Kind::File);
  return f ? f->path : std::string();
}
}  // namespace win32

HANDLE WINAPI CreateFileW(LPCWSTR lpFileName, DWORD access, DWORD, LPSECURITY_ATTRIBUTES, DWORD disposition,
                          DWORD flags, HANDLE) {
  if (!lpFileName || !*lpFileName) {
    SetLastError(lpFileName ? ERROR_PATH_NOT_FOUND : ERROR_INVALID_PARAMETER);
    return INVALID_HANDLE_VALUE;
  }
  const std::string name = n8(lpFileName);
  bool is_drive = false;
  if (HANDLE drive = open_drive_handle(name, &is_drive); is_drive) return drive;
  return create_file(name, access, disposition, flags);
}

HANDLE WINAPI CreateFileA(LPCSTR lpFileName, DWORD access, DWORD, LPSECURITY_ATTRIBUTES, DWORD disposition,
                          DWORD flags, HANDLE) {
  if (!lpFileName || !*lpFileName) {
    SetLastError(lpFileName ? ERROR_PATH_NOT_FOUND : ERROR_INVALID_PARAMETER);
    return INVALID_HANDLE_VALUE;
  }
  const std::string name = n8(lpFileName);
  bool is_drive = false;
  if (HANDLE drive = open_drive_handle(name, &is_drive); is_drive) return drive;
  return create_file(name, access, disposition, flags);
}

BOOL WINAPI ReadFile(HANDLE hFile, LPVOID lpBuffer, DWORD n, LPDWORD lpRead, LPOVERLAPPED ov) {
  if (lpRead) *lpRead = 0;
  auto* f = object_as<File>(hFile, Kind::File);
  if (!f) return FALSE;
  if (!lpBuffer && n) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  DWORD done = 0;
  BOOL ok = do_io(f, false, lpBuffer, n, &done, ov);
  if (lpRead) *lpRead = done;
  if (ov) ov->InternalHigh = done;
  if (ok && ov && done == 0 && n) {
    SetLastError(ERROR_HANDLE_EOF);
    return FALSE;
  }
  return ok;
}

BOOL WINAPI WriteFile(HANDLE hFile, LPCVOID lpBuffer, DWORD n, LPDWORD lpWritten, LPOVERLAPPED ov) {
  if (lpWritten) *lpWritten = 0;
  auto* f = object_as<File>(hFile, Kind::File);
  if (!f) return FALSE;
  if (!lpBuffer && n) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  DWORD done = 0;
  BOOL ok = do_io(f, true, const_cast<void*>(lpBuffer), n, &done, ov);
  // A buffered stand-in for an unbuffered handle still gets its data to the device at once.
  if (ok && done && f->unbuffered_asked && !win32::file_is_unbuffered(hFile)) fdatasync(f->fd);
  if (lpWritten) *lpWritten = done;
  if (ov) ov->InternalHigh = done;
  return ok;
}

BOOL WINAPI SetFilePointerEx(HANDLE hFile, LARGE_INTEGER dist, LARGE_INTEGER* newPos, DWORD method) {
  auto* f = object_as<File>(hFile, Kind::File);
  if (!f) return FALSE;
  int whence = method == FILE_BEGIN     ? SEEK_SET
               : method == FILE_CURRENT ? SEEK_CUR
               : method == FILE_END     ? SEEK_END
                                        : -1;
  if (whence < 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  off_t cur = lseek(f->fd, 0, SEEK_CUR);
  off_t base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? cur : lseek(f->fd, 0, SEEK_END);
  if (whence == SEEK_END) lseek(f->fd, cur, SEEK_SET);
  if (base + dist.QuadPart < 0) {
    SetLastError(ERROR_NEGATIVE_SEEK);
    return FALSE;
  }
  off_t r = lseek(f->fd, base + dist.QuadPart, SEEK_SET);
  if (r < 0) {
    set_error_from_errno(errno);
    return FALSE;
  }
  if (newPos) newPos->QuadPart = r;
  return TRUE;
}

DWORD WINAPI SetFilePointer(HANDLE hFile, LONG lDistance, LONG* lpDistanceHigh, DWORD method) {
  LARGE_INTEGER d, r;
  d.QuadPart =
      lpDistanceHigh
          ? static_cast<LONGLONG>((static_cast<ULONGLONG>(static_cast<DWORD>(*lpDistanceHigh)) << 32) |
                                  static_cast<DWORD>(lDistance))
          : static_cast<LONGLONG>(lDistance);
  if (!SetFilePointerEx(hFile, d, &r, method)) return INVALID_SET_FILE_POINTER;
  if (lpDistanceHigh) {
    *lpDistanceHigh = r.u.HighPart;
  } else if (r.QuadPart > 0xFFFFFFFELL) {
    // The position does not fit in 32 bits without a high part.
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_SET_FILE_POINTER;
  }
  SetLastError(ERROR_SUCCESS);
  return r.u.LowPart;
}

BOOL WINAPI GetFileSizeEx(HANDLE hFile, LARGE_INTEGER* size) {
  auto* f = object_as<File>(hFile, Kind::File);
  if (!f || !size) return FALSE;
  struct stat st;
  if (fstat(f->fd, &st) != 0) {
    set_error_from_errno(errno);
    return FALSE;
  }
  size->QuadPart = st.st_size;
  return TRUE;
}

DWORD WINAPI GetFileSize(HANDLE hFile, LPDWORD high) {
  LARGE_INTEGER s;
  if (!GetFileSizeEx(hFile, &s)) return INVALID_FILE_SIZE;
  if (high) *high = static_cast<DWORD>(s.u.HighPart);
  SetLastError(ERROR_SUCCESS);
  return s.u.LowPart;
}

BOOL WINAPI SetEndOfFile(HANDLE hFile) {
  auto* f = object_as<File>(hFile, Kind::File);
  if (!f) return FALSE;
  off_t cur = lseek(f->fd, 0, SEEK_CUR);
  if (cur < 0 || ftruncate(f->fd, cur) != 0) {
    set_error_from_errno(errno);
    return FALSE;
  }
  return TRUE;
}

BOOL WINAPI FlushFileBuffers(HANDLE hFile) {
  auto* f = object_as<File>(hFile, Kind::File);
  if (!f) return FALSE;
  if (fsync(f->fd) != 0 && errno != EINVAL) {
    set_error_from_errno(errno);
    return FALSE;
  }
  return TRUE;
}

BOOL WINAPI GetFileTime(HANDLE hFile, FILETIME* created, FILETIME* accessed, FILETIME* written) {
  auto* f = object_as<File>(hFile, Kind::File);
  if (!f) return FALSE;
  struct stat st;
  if (fstat(f->fd, &st) != 0) {
    set_error_from_errno(errno);
    return FALSE;
  }
  if (created) *created = to_filetime(st.st_mtim);
  if (accessed) *accessed = to_filetime(st.st_atim);
  if (written) *written = to_filetime(st.st_mtim);
  return TRUE;
}

static BOOL delete_file(const std::string& p) {
  if (::unlink(p.c_str()) == 0) return TRUE;
  SetLastError(errno == EISDIR ? ERROR_ACCESS_DENIED : open_error(errno, p));
  return FALSE;
}
BOOL WINAPI DeleteFileW(LPCWSTR p) { return delete_file(n8(p)); }
BOOL WINAPI DeleteFileA(LPCSTR p) { return delete_file(n8(p)); }

BOOL WINAPI MoveFileW(LPCWSTR a, LPCWSTR b) { return move_file(n8(a), n8(b), MOVEFILE_COPY_ALLOWED); }
BOOL WINAPI MoveFileA(LPCSTR a, LPCSTR b) { return move_file(n8(a), n8(b), MOVEFILE_COPY_ALLOWED); }
BOOL WINAPI MoveFileExW(LPCWSTR a, LPCWSTR b, DWORD flags) {
  if (!b) return delete_file(n8(a));
  return move_file(n8(a), n8(b), flags);
}
BOOL WINAPI MoveFileExA(LPCSTR a, LPCSTR b, DWORD flags) {
  if (!b) return delete_file(n8(a));
  return move_file(n8(a), n8(b), flags);
}
BOOL WINAPI CopyFileW(LPCWSTR a, LPCWSTR b, BOOL fail) { return copy_file(n8(a), n8(b), fail); }
BOOL WINAPI CopyFileA(LPCSTR a, LPCSTR b, BOOL fail) { return copy_file(n8(a), n8(b), fail); }

static BOOL create_directory(const std::string& p) {
  if (::mkdir(p.c_str(), 0777) == 0) return TRUE;
  SetLastError(errno == EEXIST ? ERROR_ALREADY_EXISTS : open_error(errno, p));
  if (errno == ENOENT) SetLastError(ERROR_PATH_NOT_FOUND);
  return FALSE;
}
BOOL WINAPI CreateDirectoryW(LPCWSTR p, LPSECURITY_ATTRIBUTES) { return create_directory(n8(p)); }
BOOL WINAPI CreateDirectoryA(LPCSTR p, LPSECURITY_ATTRIBUTES) { return create_directory(n8(p)); }

static BOOL remove_directory(const std::string& p) {
  if (::rmdir(p.c_str()) == 0) return TRUE;
  SetLastError(errno == ENOTDIR ? ERROR_DIRECTORY : open_error(errno, p));
  return FALSE;
}
BOOL WINAPI RemoveDirectoryW(LPCWSTR p) { return remove_directory(n8(p)); }
BOOL WINAPI RemoveDirectoryA(LPCSTR p) { return remove_directory(n8(p)); }

static int sh_create_directory(const std::string& p) {
  struct stat st;
  if (stat(p.c_str(), &st) == 0) return S_ISDIR(st.st_mode) ? ERROR_ALREADY_EXISTS : ERROR_FILE_EXISTS;
  if (int e = make_dirs(p)) return static_cast<int>(error_from_errno(e));
  return ERROR_SUCCESS;
}
int WINAPI SHCreateDirectoryExW(HWND, LPCWSTR p, const SECURITY_ATTRIBUTES*) {
  return p ? sh_create_directory(n8(p)) : ERROR_BAD_PATHNAME;
}
int WINAPI SHCreateDirectoryExA(HWND, LPCSTR p, const SECURITY_ATTRIBUTES*) {
  return p ? sh_create_directory(n8(p)) : ERROR_BAD_PATHNAME;
}

DWORD WINAPI GetFileAttributesW(LPCWSTR p) { return attributes_of(n8(p)); }
DWORD WINAPI GetFileAttributesA(LPCSTR p) { return attributes_of(n8(p)); }

DWORD WINAPI GetTempPathW(DWORD n, LPWSTR buf) { return copy_out<char16_t>(temp_dir(), buf, n); }
DWORD WINAPI GetTempPathA(DWORD n, LPSTR buf) { return copy_out<char>(temp_dir(), buf, n); }

UINT WINAPI GetTempFileNameW(LPCWSTR dir, LPCWSTR prefix, UINT unique, LPWSTR out) {
  return temp_file_name(n8(dir), n8(prefix), unique, out);
}
UINT WINAPI GetTempFileNameA(LPCSTR dir, LPCSTR prefix, UINT unique, LPSTR out) {
  return temp_file_name(n8(dir), n8(prefix), unique, out);
}

DWORD WINAPI GetCurrentDirectoryW(DWORD n, LPWSTR buf) {
  char cwd[PATH_MAX];
  if (!getcwd(cwd, sizeof cwd)) {
    set_error_from_errno(errno);
    return 0;
  }
  return copy_out<char16_t>(cwd, buf, n);
}
DWORD WINAPI GetCurrentDirectoryA(DWORD n, LPSTR buf) {
  char cwd[PATH_MAX];
  if (!getcwd(cwd, sizeof cwd)) {
    set_error_from_errno(errno);
    return 0;
  }
  return copy_out<char>(cwd, buf, n);
}

DWORD WINAPI GetFullPathNameW(LPCWSTR name, DWORD n, LPWSTR buf, LPWSTR* part) {
  if (!name) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  return full_path(n8(name), n, buf, part);
}
DWORD WINAPI GetFullPathNameA(LPCSTR name, DWORD n, LPSTR buf, LPSTR* part) {
  if (!name) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  return full_path(n8(name), n, buf, part);
}

BOOL WINAPI GetDiskFreeSpaceW(LPCWSTR root, LPDWORD spc, LPDWORD bps, LPDWORD nfc, LPDWORD tnc) {
  return get_disk_free(root ? n8(root) : std::string(), spc, bps, nfc, tnc);
}
BOOL WINAPI GetDiskFreeSpaceA(LPCSTR root, LPDWORD spc, LPDWORD bps, LPDWORD nfc, LPDWORD tnc) {
  return get_disk_free(root ? n8(root) : std::string(), spc, bps, nfc, tnc);
}
BOOL WINAPI GetDiskFreeSpaceExW(LPCWSTR dir, ULARGE_INTEGER* avail, ULARGE_INTEGER* total,
                                ULARGE_INTEGER* free) {
  return disk_free(dir ? n8(dir) : std::string(), avail ? &avail->QuadPart : nullptr,
                   total ? &total->QuadPart : nullptr, free ? &free->QuadPart : nullptr, nullptr, nullptr,
                   nullptr);
}
BOOL WINAPI GetDiskFreeSpaceExA(LPCSTR dir, ULARGE_INTEGER* avail, ULARGE_INTEGER* total,
                                ULARGE_INTEGER* free) {
  return disk_free(dir ? n8(dir) : std::string(), avail ? &avail->QuadPart : nullptr,
                   total ? &total->QuadPart : nullptr, free ? &free->QuadPart : nullptr, nullptr, nullptr,
                   nullptr);
}

HANDLE WINAPI FindFirstFileW(LPCWSTR name, LPWIN32_FIND_DATAW data) {
  if (!name || !data) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_HANDLE_VALUE;
  }
  HANDLE h = find_first(n8(name));
  if (h != INVALID_HANDLE_VALUE) find_next(h, data);
  return h;
}
HANDLE WINAPI FindFirstFileA(LPCSTR name, LPWIN32_FIND_DATAA data) {
  if (!name || !data) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_HANDLE_VALUE;
  }
  HANDLE h = find_first(n8(name));
  if (h != INVALID_HANDLE_VALUE) find_next(h, data);
  return h;
}
BOOL WINAPI FindNextFileW(HANDLE h, LPWIN32_FIND_DATAW data) { return find_next(h, data); }
BOOL WINAPI FindNextFileA(HANDLE h, LPWIN32_FIND_DATAA data) { return find_next(h, data); }
BOOL WINAPI FindClose(HANDLE h) {
  auto* f = object_as<Find>(h, Kind::Find);
  if (!f) return FALSE;
  release(f);
  return TRUE;
}
