// Special folders mapped to the XDG folders.
#include "win32/known_folders.h"

#include "internal.h"
#include "win32/handle.h"
#include "win32/strings.h"

#include <cstdlib>
#include <cstring>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace win32::detail;

namespace {

std::string home_dir() {
  if (const char* h = std::getenv("HOME"); h && *h) return h;
  if (passwd* pw = getpwuid(getuid()); pw && pw->pw_dir) return pw->pw_dir;
  return "/tmp";
}

std::string env_or(const char* name, const std::string& fallback) {
  const char* v = std::getenv(name);
  return (v && *v == '/') ? std::string(v) : fallback;
}

std::string config_home() { return env_or("XDG_CONFIG_HOME", home_dir() + "/.config"); }

// XDG_<NAME>_DIR from user-dirs.dirs ("$HOME/..." or an absolute path), else ~/<fallback>.
std::string user_dir(const char* key, const char* fallback) {
  std::string text;
  if (read_file(config_home() + "/user-dirs.dirs", &text) == 0) {
    std::string prefix = std::string(key) + "=";
    size_t pos = 0;
    while (pos < text.size()) {
      size_t end = text.find('\n', pos);
      if (end == std::string::npos) end = text.size();
      std::string line = text.substr(pos, end - pos);
      pos = end + 1;
      size_t start = line.find_first_not_of(" \t");
      if (start == std::string::npos || line.compare(start, prefix.size(), prefix) != 0) continue;
      std::string v = line.substr(start + prefix.size());
      if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
      if (v.rfind("$HOME", 0) == 0) v = home_dir() + v.substr(5);
      if (!v.empty() && v[0] == '/') {
        while (v.size() > 1 && v.back() == '/') v.pop_back();
        return v;
      }
    }
  }
  return home_dir() + "/" + fallback;
}

HRESULT folder_path(int csidl, DWORD, std::string* out) {
  std::string p = win32::known_folder_path(csidl & ~CSIDL_FLAG_MASK);
  if (p.empty()) return E_INVALIDARG;
  struct stat st;
  bool exists = stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  if (!exists && (csidl & CSIDL_FLAG_CREATE)) {
    if (int e = make_dirs(p)) return HRESULT_FROM_WIN32(error_from_errno(e));
    exists = true;
  }
  *out = p;
  return exists ? S_OK : S_FALSE;
}

}  // namespace

namespace win32 {

std::string known_folder_path(int csidl) {
  switch (csidl & ~CSIDL_FLAG_MASK) {
    case CSIDL_PERSONAL:
      return user_dir("XDG_DOCUMENTS_DIR", "Documents");
    case CSIDL_MYVIDEO:
      return user_dir("XDG_VIDEOS_DIR", "Videos");
    case CSIDL_MYMUSIC:
      return user_dir("XDG_MUSIC_DIR", "Music");
    case CSIDL_MYPICTURES:
      return user_dir("XDG_PICTURES_DIR", "Pictures");
    case CSIDL_DESKTOP:
    case CSIDL_DESKTOPDIRECTORY:
      return user_dir("XDG_DESKTOP_DIR", "Desktop");
    case CSIDL_APPDATA:
    case CSIDL_LOCAL_APPDATA:
      return env_or("XDG_DATA_HOME", home_dir() + "/.local/share");
    case CSIDL_COMMON_APPDATA: {
      if (const char* c = std::getenv("SUITE_COMMON_APPDATA"); c && *c == '/') return c;
      std::string dirs = env_or("XDG_DATA_DIRS", "/usr/local/share:/usr/share");
      return dirs.substr(0, dirs.find(':'));
    }
    case CSIDL_PROFILE:
      return home_dir();
    default:
      return {};
  }
}

std::string suite_config_dir() { return config_home() + "/sandrel-suite"; }

}  // namespace win32

HRESULT WINAPI SHGetFolderPathA(HWND, int csidl, HANDLE, DWORD dwFlags, LPSTR pszPath) {
  if (!pszPath) return E_INVALIDARG;
  *pszPath = 0;
  std::string p;
  HRESULT hr = folder_path(csidl, dwFlags, &p);
  if (FAILED(hr)) return hr;
  if (p.size() >= MAX_PATH) return HRESULT_FROM_WIN32(ERROR_FILENAME_EXCED_RANGE);
  std::memcpy(pszPath, p.c_str(), p.size() + 1);
  return hr;
}

HRESULT WINAPI SHGetFolderPathW(HWND, int csidl, HANDLE, DWORD dwFlags, LPWSTR pszPath) {
  if (!pszPath) return E_INVALIDARG;
  *pszPath = 0;
  std::string p;
  HRESULT hr = folder_path(csidl, dwFlags, &p);
  if (FAILED(hr)) return hr;
  std::u16string w = win32::utf8_to_utf16(p);
  if (w.size() >= MAX_PATH) return HRESULT_FROM_WIN32(ERROR_FILENAME_EXCED_RANGE);
  std::copy(w.begin(), w.end(), pszPath);
  pszPath[w.size()] = 0;
  return hr;
}

BOOL WINAPI SHGetSpecialFolderPathW(HWND hwnd, LPWSTR pszPath, int csidl, BOOL fCreate) {
  return SHGetFolderPathW(hwnd, csidl | (fCreate ? CSIDL_FLAG_CREATE : 0), nullptr, 0, pszPath) == S_OK;
}

BOOL WINAPI SHGetSpecialFolderPathA(HWND hwnd, LPSTR pszPath, int csidl, BOOL fCreate) {
  return SHGetFolderPathA(hwnd, csidl | (fCreate ? CSIDL_FLAG_CREATE : 0), nullptr, 0, pszPath) == S_OK;
}
