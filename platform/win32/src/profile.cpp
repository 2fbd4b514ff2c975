// Profile strings in INI files: win.ini in the user's configuration folder and private files.
#include "win32/profile.h"

#include "internal.h"
#include "win32/handle.h"
#include "win32/known_folders.h"
#include "win32/path.h"
#include "win32/strings.h"

#include <cerrno>
#include <cstring>
#include <optional>

using namespace win32::detail;

namespace {

// Strips spaces, tabs and carriage returns from both ends, but not newlines. A string made up of
// such blanks leaves at the first check, because b would otherwise be npos when the length is
// computed.
std::string trim(const std::string& s) {
  size_t b = s.find_first_not_of(" \t\r");
  if (b == std::string::npos) return {};
  size_t e = s.find_last_not_of(" \t\r");
  return s.substr(b, e - b + 1);
}

bool iequal(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    // std::tolower is defined for unsigned char values and EOF, so a plain char holding a byte
    // above 0x7f must be converted first.
    unsigned char x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
    if (std::tolower(x) != std::tolower(y)) return false;
  }
  return true;
}

// The file as lines, with helpers to find sections and keys.
struct Ini {
  // Comments, blank lines and malformed lines stay here untouched, so a write hands them back to
  // the file in their old places.
  std::vector<std::string> lines;

  // Splits at each newline and drops one carriage return before it. A last line without a newline
  // counts as a line, while a final newline does not produce an extra empty one.
  void parse(const std::string& text) {
    size_t pos = 0;
    while (pos < text.size()) {
      size_t end = text.find('\n', pos);
      if (end == std::string::npos) end = text.size();
      std::string line = text.substr(pos, end - pos);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      lines.push_back(line);
      pos = end + 1;
    }
  }

  // Ends each line with a plain newline, so a file read with CRLF line ends is written back with
  // LF.
  std::string text() const {
    std::string out;
    for (const auto& l : lines) out += l + "\n";
    return out;
  }

  // Returns the trimmed text between the leading bracket and the first closing one and ignores
  // what follows: "[ Fonts ] x" gives "Fonts". A line with no closing bracket is not a header, so
  // it does not end the section before it.
  static std::optional<std::string> section_name(const std::string& line) {
    std::string t = trim(line);
    if (t.size() < 2 || t[0] != '[') return std::nullopt;
    size_t close = t.find(']');
    if (close == std::string::npos) return std::nullopt;
    return trim(t.substr(1, close - 1));
  }

  // Splits at the first equals sign, so "a=b=c" gives the key "a" and the value "b=c". A semicolon
  // starts a comment only at the beginning of a line; later in the line it belongs to the value.
  static std::optional<std::pair<std::string, std::string>> entry(const std::string& line) {
    std::string t = trim(line);
    if (t.empty() || t[0] == ';' || t[0] == '[') return std::nullopt;
    size_t eq = t.find('=');
    if (eq == std::string::npos) return std::nullopt;
    return std::make_pair(trim(t.substr(0, eq)), trim(t.substr(eq + 1)));
  }

  // [first line after the header, end of the section) or npos.
  std::pair<size_t, size_t> find_section(const std::string& name) const {
    // The first header that matches without regard to case wins; a later section of the same name
    // is not merged in.
    for (size_t i = 0; i < lines.size(); ++i) {
      auto s = section_name(lines[i]);
      if (!s || !iequal(*s, name)) continue;
      size_t j = i + 1;
      while (j < lines.size() && !section_name(lines[j])) ++j;
      // The first index is at least 1 because the header precedes it. write_string relies on that
      // when it steps back by one to delete the header too.
      return {i + 1, j};
    }
    return {std::string::npos, std::string::npos};
  }

  std::vector<std::string> sections() const {
    std::vector<std::string> out;
    for (const auto& l : lines)
      if (auto s = section_name(l)) out.push_back(*s);
    return out;
  }
};

// A null name means win.ini, and a bare file name is placed in the suite's configuration folder.
// The result therefore contains a slash in all three cases, which write_string needs to split off
// the folder.
std::string ini_path(const char* file) {
  if (!file) return win32::suite_config_dir() + "/win.ini";
  std::string p = win32::native_path(file);
  if (p.find('/') == std::string::npos) return win32::suite_config_dir() + "/" + p;
  return p;
}

// A failed read gives an Ini without lines, so a lookup in a missing file ends at the caller's
// default.
Ini load(const std::string& path) {
  Ini ini;
  std::string text;
  if (read_file(path, &text) == 0) ini.parse(text);
  return ini;
}

std::string unquote(const std::string& v) {
  // The size check keeps a lone quote character from being taken for both the opening and the
  // closing quote. Only one pair is removed, and both ends must be the same character.
  if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front())
    return v.substr(1, v.size() - 2);
  return v;
}

// The value, or the list (each item terminated by a zero) when the key or section is null.
struct Lookup {
  std::string text;
  bool list = false;
  bool found = false;  // the key exists
};

// Reads the file afresh on each call. A null section asks for the section names, even if a key is
// given; a null key asks for the key names of the section. Otherwise the first matching entry
// wins, and found tells a stored value from the default, which get_int cannot see from the text.
Lookup get_string(const char* section, const char* key, const char* def, const char* file) {
  Ini ini = load(ini_path(file));
  Lookup r;
  if (!section) {
    r.list = true;
    for (const auto& s : ini.sections()) r.text += s + '\0';
    return r;
  }
  auto [b, e] = ini.find_section(section);
  if (!key) {
    r.list = true;
    if (b == std::string::npos) return r;
    for (size_t i = b; i < e; ++i)
      if (auto kv = Ini::entry(ini.lines[i])) r.text += kv->first + '\0';
    return r;
  }
  if (b != std::string::npos)
    for (size_t i = b; i < e; ++i)
      if (auto kv = Ini::entry(ini.lines[i]); kv && iequal(kv->first, key)) {
        r.text = unquote(kv->second);
        r.found = true;
        return r;
      }
  // The default is trimmed like a stored value but keeps its quotes.
  r.text = def ? trim(def) : std::string();
  return r;
}

template <class C>
DWORD copy_result(const std::basic_string<C>& s, bool list, C* buf, DWORD n) {
  if (!buf || n == 0) return 0;
  if (list) {
    // Items each end with a zero; the list ends with one more.
    if (s.size() + 1 <= n) {
      std::copy(s.begin(), s.end(), buf);
      buf[s.size()] = 0;
      // With no items there is no item terminator in the text, so the second zero of an empty list
      // has to be written here.
      if (s.empty() && n > 1) buf[1] = 0;
      return static_cast<DWORD>(s.size());
    }
    if (n < 2) {
      buf[0] = 0;
      return 0;
    }
    std::copy(s.begin(), s.begin() + (n - 2), buf);
    buf[n - 2] = 0;
    buf[n - 1] = 0;
    return n - 2;
  }
  if (s.size() < n) {
    std::copy(s.begin(), s.end(), buf);
    buf[s.size()] = 0;
    return static_cast<DWORD>(s.size());
  }
  std::copy(s.begin(), s.begin() + (n - 1), buf);
  buf[n - 1] = 0;
  return n - 1;
}

// The default applies only when the key is missing. A value that does not begin with a number
// gives 0, and digits stop at the first other character, so "12px" gives 12.
UINT parse_int(const Lookup& r, INT def) {
  if (!r.found) return static_cast<UINT>(def);
  const char* p = r.text.c_str();
  while (*p == ' ' || *p == '\t') ++p;
  bool neg = *p == '-';
  if (*p == '-' || *p == '+') ++p;
  long long v = 0;
  while (*p >= '0' && *p <= '9') {
    v = v * 10 + (*p - '0');
    // Clamping after each digit keeps v from overflowing however long the number is.
    if (v > 0xFFFFFFFFll) v = 0xFFFFFFFFll;
    ++p;
  }
  // A negative number wraps to its unsigned 32-bit form: "-5" gives 4294967291.
  return static_cast<UINT>(neg ? -v : v);
}

UINT get_int(const char* section, const char* key, INT def, const char* file) {
  if (!section || !key) return static_cast<UINT>(def);
  return parse_int(get_string(section, key, nullptr, file), def);
}

// Updates the file by reading, changing and rewriting it under a lock. A null key removes the
// section, a null value removes the key, and removing something absent succeeds without a write.
BOOL write_string(const char* section, const char* key, const char* value, const char* file) {
  if (!section) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::string path = ini_path(file);
  std::string dir = path.substr(0, path.rfind('/'));
  // The folder has to exist before the lock file can be created in it.
  if (int e = make_dirs(dir)) {
    set_error_from_errno(e);
    return FALSE;
  }
  FileLock lock(path + ".lock");
  if (!lock.ok()) {
    set_error_from_errno(lock.error());
    return FALSE;
  }
  // Loading must come after the lock is held; otherwise a change saved by another writer in
  // between would be lost in the rewrite.
  Ini ini = load(path);
  auto [b, e] = ini.find_section(section);
  if (!key) {
    if (b == std::string::npos) return TRUE;
    // Starts at b - 1 to take the header along and stops before the next header, so comments
    // inside the section go as well.
    ini.lines.erase(ini.lines.begin() + static_cast<long>(b - 1), ini.lines.begin() + static_cast<long>(e));
  } else {
    size_t found = std::string::npos;
    if (b != std::string::npos)
      for (size_t i = b; i < e; ++i)
        if (auto kv = Ini::entry(ini.lines[i]); kv && iequal(kv->first, key)) {
          found = i;
          break;
        }
    if (!value) {
      if (found == std::string::npos) return TRUE;
      ini.lines.erase(ini.lines.begin() + static_cast<long>(found));
    } else {
      std::string line = std::string(key) + "=" + value;
      if (found != std::string::npos) {
        ini.lines[found] = line;
      } else if (b != std::string::npos) {
        // Steps back over blank lines so that the gap before the next section stays below the new
        // key. For "[A]", "x=1", "", "[B]" the range is 1 to 3, and the new line goes in at index
        // 2.
        size_t at = e;
        while (at > b && trim(ini.lines[at - 1]).empty()) --at;
        ini.lines.insert(ini.lines.begin() + static_cast<long>(at), line);
      } else {
        ini.lines.push_back(std::string("[").append(section).append("]"));
        ini.lines.push_back(line);
      }
    }
  }
  if (int err = replace_file(path, ini.text())) {
    set_error_from_errno(err);
    return FALSE;
  }
  return TRUE;
}

// Null-preserving UTF-16 -> UTF-8.
struct N {
  std::optional<std::string> s;
  explicit N(const char16_t* w) {
    if (w) s = narrow(w);
  }
  const char* get() const { return s ? s->c_str() : nullptr; }
};

}  // namespace

DWORD WINAPI GetPrivateProfileStringA(LPCSTR app, LPCSTR key, LPCSTR def, LPSTR out, DWORD n, LPCSTR file) {
  Lookup r = get_string(app, key, def, file);
  return copy_result(r.text, r.list, out, n);
}

DWORD WINAPI GetPrivateProfileStringW(LPCWSTR app, LPCWSTR key, LPCWSTR def, LPWSTR out, DWORD n,
                                      LPCWSTR file) {
  Lookup r = get_string(N(app).get(), N(key).get(), N(def).get(), N(file).get());
  // Conversion comes before copying, so n and the returned count are in UTF-16 units and not in
  // UTF-8 bytes.
  return copy_result(win32::utf8_to_utf16(r.text), r.list, out, n);
}

UINT WINAPI GetPrivateProfileIntA(LPCSTR app, LPCSTR key, INT def, LPCSTR file) {
  return get_int(app, key, def, file);
}

UINT WINAPI GetPrivateProfileIntW(LPCWSTR app, LPCWSTR key, INT def, LPCWSTR file) {
  return get_int(N(app).get(), N(key).get(), def, N(file).get());
}

BOOL WINAPI WritePrivateProfileStringA(LPCSTR app, LPCSTR key, LPCSTR value, LPCSTR file) {
  return write_string(app, key, value, file);
}

BOOL WINAPI WritePrivateProfileStringW(LPCWSTR app, LPCWSTR key, LPCWSTR value, LPCWSTR file) {
  return write_string(N(app).get(), N(key).get(), N(value).get(), N(file).get());
}

// The functions without a file argument pass a null file, which ini_path turns into win.ini.
DWORD WINAPI GetProfileStringA(LPCSTR app, LPCSTR key, LPCSTR def, LPSTR out, DWORD n) {
  return GetPrivateProfileStringA(app, key, def, out, n, nullptr);
}
DWORD WINAPI GetProfileStringW(LPCWSTR app, LPCWSTR key, LPCWSTR def, LPWSTR out, DWORD n) {
  return GetPrivateProfileStringW(app, key, def, out, n, nullptr);
}
UINT WINAPI GetProfileIntA(LPCSTR app, LPCSTR key, INT def) { return get_int(app, key, def, nullptr); }
UINT WINAPI GetProfileIntW(LPCWSTR app, LPCWSTR key, INT def) {
  return GetPrivateProfileIntW(app, key, def, nullptr);
}
BOOL WINAPI WriteProfileStringA(LPCSTR app, LPCSTR key, LPCSTR value) {
  return write_string(app, key, value, nullptr);
}
BOOL WINAPI WriteProfileStringW(LPCWSTR app, LPCWSTR key, LPCWSTR value) {
  return WritePrivateProfileStringW(app, key, value, nullptr);
}
