// Path helpers; both separators are accepted everywhere.
#include "win32/path.h"

#include "internal.h"
#include "win32/drives.h"
#include "win32/strings.h"

#include <cctype>
#include <cstring>
#include <sys/stat.h>

namespace win32 {

std::string native_path(std::string_view path) {
  std::string out(path);
  for (char& c : out)
    if (c == '\\') c = '/';
  // "X:\..." on a drive whose contents are a folder names a file in that folder.
  if (out.size() >= 2 && out[1] == ':' && (out.size() == 2 || out[2] == '/') &&
      std::isalpha(static_cast<unsigned char>(out[0]))) {
    DriveInfo d;
    if (find_drive(out[0], &d) && !d.root.empty()) {
      std::string rest = out.substr(2);
      while (!d.root.empty() && d.root.back() == '/' && d.root.size() > 1) d.root.pop_back();
      return rest.empty() || rest == "/" ? d.root + "/" : d.root + rest;
    }
  }
  return out;
}

std::string native_path(std::u16string_view path) { return native_path(utf16_to_utf8(path)); }

}  // namespace win32

namespace {

template <class C>
size_t len_of(const C* s) {
  size_t n = 0;
  while (s[n]) ++n;
  return n;
}

template <class C>
bool is_sep(C c) {
  return c == C('\\') || c == C('/');
}

template <class C>
C* find_file_name(const C* p) {
  const C* name = p;
  for (const C* q = p; *q; ++q)
    if (is_sep(*q) && q[1]) name = q + 1;
  return const_cast<C*>(name);
}

template <class C>
C* find_extension(const C* p) {
  const C* name = find_file_name(p);
  const C* dot = nullptr;
  const C* q = name;
  for (; *q; ++q) {
    if (*q == C('.')) dot = q;
    if (*q == C(' ')) dot = nullptr;  // an extension has no blanks
    if (is_sep(*q)) dot = nullptr;
  }
  return const_cast<C*>(dot ? dot : q);
}

// The separator a path already uses ('\' unless it has '/' only).
template <class C>
C separator_of(const C* p) {
  bool slash = false;
  for (const C* q = p; *q; ++q) {
    if (*q == C('\\')) return C('\\');
    if (*q == C('/')) slash = true;
  }
  return slash ? C('/') : C('\\');
}

template <class C>
BOOL remove_file_spec(C* p) {
  if (!p || !*p) return FALSE;
  size_t len = len_of(p);
  // "dir" names the folder itself: drop the separator only.
  if (len > 1 && is_sep(p[len - 1]) && !(len == 3 && p[1] == C(':'))) {
    p[len - 1] = 0;
    return TRUE;
  }
  C* name = find_file_name(p);
  if (name == p) {
    // "file" -> "" ; "/" or "\" stays.
    if (is_sep(p[0])) {
      if (p[1]) {
        p[1] = 0;
        return TRUE;
      }
      return FALSE;
    }
    p[0] = 0;
    return TRUE;
  }
  C* cut = name - 1;
  // Keep a root separator ("/x" -> "/", "C:\x" -> "C:\").
  if (cut == p || (cut == p + 2 && p[1] == C(':'))) ++cut;
  bool changed = *cut != 0;
  *cut = 0;
  // A trailing separator left by "a\b\" forms.
  size_t n = len_of(p);
  while (n > 1 && is_sep(p[n - 1]) && !(n == 3 && p[1] == C(':'))) {
    p[--n] = 0;
    changed = true;
  }
  return changed;
}

template <class C>
C* add_backslash(C* p) {
  size_t n = len_of(p);
  if (n + 1 >= MAX_PATH) return nullptr;
  if (n == 0 || !is_sep(p[n - 1])) {
    p[n] = separator_of(p);
    p[n + 1] = 0;
    ++n;
  }
  return p + n;
}

template <class C>
BOOL append(C* p, const C* more) {
  if (!p || !more) return FALSE;
  while (is_sep(*more)) ++more;
  size_t n = len_of(p), m = len_of(more);
  bool need_sep = n > 0 && !is_sep(p[n - 1]);
  if (n + (need_sep ? 1 : 0) + m + 1 > MAX_PATH) return FALSE;
  if (need_sep) p[n++] = separator_of(p);
  std::memcpy(p + n, more, (m + 1) * sizeof(C));
  return TRUE;
}

template <class C>
BOOL is_relative(const C* p) {
  if (!p || !*p) return TRUE;
  if (is_sep(p[0])) return FALSE;
  if (p[0] && p[1] == C(':')) return FALSE;
  return TRUE;
}

bool stat_path(const std::string& native, struct stat* st) { return stat(native.c_str(), st) == 0; }

}  // namespace

BOOL WINAPI PathFileExistsA(LPCSTR p) {
  struct stat st;
  return p && stat_path(win32::native_path(p), &st);
}
BOOL WINAPI PathFileExistsW(LPCWSTR p) {
  struct stat st;
  return p && stat_path(win32::native_path(std::u16string_view(p)), &st);
}
BOOL WINAPI PathIsDirectoryA(LPCSTR p) {
  struct stat st;
  return p && stat_path(win32::native_path(p), &st) && S_ISDIR(st.st_mode);
}
BOOL WINAPI PathIsDirectoryW(LPCWSTR p) {
  struct stat st;
  return p && stat_path(win32::native_path(std::u16string_view(p)), &st) && S_ISDIR(st.st_mode);
}
LPWSTR WINAPI PathFindFileNameW(LPCWSTR p) { return p ? find_file_name(p) : nullptr; }
LPSTR WINAPI PathFindFileNameA(LPCSTR p) { return p ? find_file_name(p) : nullptr; }
LPWSTR WINAPI PathFindExtensionW(LPCWSTR p) { return p ? find_extension(p) : nullptr; }
LPSTR WINAPI PathFindExtensionA(LPCSTR p) { return p ? find_extension(p) : nullptr; }
BOOL WINAPI PathRemoveFileSpecW(LPWSTR p) { return remove_file_spec(p); }
BOOL WINAPI PathRemoveFileSpecA(LPSTR p) { return remove_file_spec(p); }
void WINAPI PathRemoveExtensionW(LPWSTR p) {
  if (p) *find_extension(p) = 0;
}
void WINAPI PathRemoveExtensionA(LPSTR p) {
  if (p) *find_extension(p) = 0;
}

template <class C>
static BOOL rename_extension(C* p, const C* ext) {
  if (!p || !ext) return FALSE;
  C* dot = find_extension(p);
  size_t base = static_cast<size_t>(dot - p), m = len_of(ext);
  if (base + m + 1 > MAX_PATH) return FALSE;
  std::memcpy(dot, ext, (m + 1) * sizeof(C));
  return TRUE;
}

BOOL WINAPI PathRenameExtensionW(LPWSTR p, LPCWSTR ext) { return rename_extension(p, ext); }
BOOL WINAPI PathRenameExtensionA(LPSTR p, LPCSTR ext) { return rename_extension(p, ext); }
LPWSTR WINAPI PathAddBackslashW(LPWSTR p) { return p ? add_backslash(p) : nullptr; }
LPSTR WINAPI PathAddBackslashA(LPSTR p) { return p ? add_backslash(p) : nullptr; }
void WINAPI PathRemoveBackslashW(LPWSTR p) {
  if (!p) return;
  size_t n = len_of(p);
  if (n > 1 && is_sep(p[n - 1]) && !(n == 3 && p[1] == u':')) p[n - 1] = 0;
}
BOOL WINAPI PathAppendW(LPWSTR p, LPCWSTR more) { return append(p, more); }
BOOL WINAPI PathAppendA(LPSTR p, LPCSTR more) { return append(p, more); }

template <class C>
static C* combine(C* dest, const C* dir, const C* file) {
  if (!dest || (!dir && !file)) return nullptr;
  C tmp[MAX_PATH];
  tmp[0] = 0;
  if (file && !is_relative(file)) {
    if (len_of(file) >= MAX_PATH) return nullptr;
    std::memcpy(tmp, file, (len_of(file) + 1) * sizeof(C));
  } else {
    if (dir) {
      if (len_of(dir) >= MAX_PATH) return nullptr;
      std::memcpy(tmp, dir, (len_of(dir) + 1) * sizeof(C));
    }
    if (file && *file && !append(tmp, file)) return nullptr;
  }
  std::memcpy(dest, tmp, (len_of(tmp) + 1) * sizeof(C));
  return dest;
}

LPWSTR WINAPI PathCombineW(LPWSTR d, LPCWSTR dir, LPCWSTR file) { return combine(d, dir, file); }
LPSTR WINAPI PathCombineA(LPSTR d, LPCSTR dir, LPCSTR file) { return combine(d, dir, file); }
void WINAPI PathStripPathW(LPWSTR p) {
  if (!p) return;
  LPWSTR name = find_file_name(p);
  if (name != p) std::memmove(p, name, (len_of(name) + 1) * sizeof(WCHAR));
}
BOOL WINAPI PathIsRelativeW(LPCWSTR p) { return is_relative(p); }
BOOL WINAPI PathIsRelativeA(LPCSTR p) { return is_relative(p); }
