// Shared libraries under Win32 names; module paths.
#include "win32/module.h"

#include "internal.h"
#include "win32/path.h"
#include "win32/strings.h"

#include <atomic>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <link.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace win32::detail;

namespace {

std::string exe_path() {
  char buf[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return {};
  return std::string(buf, static_cast<size_t>(n));
}

std::string dir_name(const std::string& p) {
  size_t s = p.rfind('/');
  return s == std::string::npos ? std::string(".") : p.substr(0, s);
}

bool ends_with_ci(const std::string& s, const char* suffix) {
  size_t n = std::strlen(suffix);
  if (s.size() < n) return false;
  for (size_t i = 0; i < n; ++i)
    if (std::tolower(static_cast<unsigned char>(s[s.size() - n + i])) != suffix[i]) return false;
  return true;
}

// File names to try for a library name: as given, ".dll" as ".so", with and without "lib".
std::vector<std::string> candidate_names(const std::string& name) {
  std::vector<std::string> out;
  std::string base = name;
  if (ends_with_ci(base, ".dll")) base.resize(base.size() - 4);
  auto add = [&](const std::string& n) {
    for (const auto& o : out)
      if (o == n) return;
    out.push_back(n);
  };
  add(name);
  if (!ends_with_ci(base, ".so")) {
    add(base + ".so");
    add("lib" + base + ".so");
  }
  return out;
}

// The system libraries a module brings in (libavcodec and what it links: cairo, pixman, ...) keep
// process-wide allocations that are lost, never freed, when the module's unloading unloads them too;
// loaded once, they stay for the life of the process, as a system library does elsewhere.
int pin_one(dl_phdr_info* info, size_t, void*) {
  const char* path = info->dlpi_name;
  if (!path || (strncmp(path, "/lib/", 5) != 0 && strncmp(path, "/usr/lib/", 9) != 0 &&
                strncmp(path, "/lib64/", 7) != 0))
    return 0;
  if (void* h = dlopen(path, RTLD_LAZY | RTLD_NOLOAD | RTLD_NODELETE)) dlclose(h);
  return 0;
}

HMODULE pinned(void* h) {
  if (h) win32::pin_system_libraries();
  return static_cast<HMODULE>(h);
}

HMODULE open_library(const char* name, int extra_flags) {
  if (!name || !*name) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  std::string native = win32::native_path(name);
  const int flags = RTLD_NOW | RTLD_LOCAL | extra_flags;
  if (native.find('/') != std::string::npos) {
    // A path: the variants of its file name in that folder only.
    std::string dir = dir_name(native);
    for (const auto& n : candidate_names(native.substr(native.rfind('/') + 1))) {
      std::string full = dir + "/" + n;
      struct stat st;
      if (stat(full.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
      if (void* h = dlopen(full.c_str(), flags)) return pinned(h);
    }
    SetLastError(ERROR_MOD_NOT_FOUND);
    return nullptr;
  }
  std::vector<std::string> names = candidate_names(native);
  std::vector<std::string> dirs;
  std::string exe_dir = dir_name(exe_path());
  dirs.push_back(exe_dir);
  dirs.push_back(exe_dir + "/../modules");
  if (const char* extra = std::getenv("SUITE_MODULE_PATH")) {
    std::string list = extra;
    size_t pos = 0;
    while (pos <= list.size()) {
      size_t end = list.find(':', pos);
      if (end == std::string::npos) end = list.size();
      if (end > pos) dirs.push_back(list.substr(pos, end - pos));
      pos = end + 1;
    }
  }
  for (const auto& d : dirs)
    for (const auto& n : names) {
      std::string full = d + "/" + n;
      struct stat st;
      if (stat(full.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
      if (void* h = dlopen(full.c_str(), flags)) return pinned(h);
    }
  for (const auto& n : names)
    if (void* h = dlopen(n.c_str(), flags)) return pinned(h);
  SetLastError(ERROR_MOD_NOT_FOUND);
  return nullptr;
}

HMODULE main_module() {
  static void* h = dlopen(nullptr, RTLD_NOW);
  return static_cast<HMODULE>(h);
}

std::string module_path(HMODULE h) {
  if (!h || h == main_module()) return exe_path();
  link_map* lm = nullptr;
  if (dlinfo(h, RTLD_DI_LINKMAP, &lm) != 0 || !lm) return {};
  if (!lm->l_name || !*lm->l_name) return exe_path();
  char buf[PATH_MAX];
  if (realpath(lm->l_name, buf)) return buf;
  return lm->l_name;
}

template <class C>
DWORD copy_path(const std::basic_string<C>& s, C* buf, DWORD n) {
  if (!buf || n == 0) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  if (s.size() >= n) {
    std::copy(s.begin(), s.begin() + (n - 1), buf);
    buf[n - 1] = 0;
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return n;
  }
  std::copy(s.begin(), s.end(), buf);
  buf[s.size()] = 0;
  SetLastError(ERROR_SUCCESS);
  return static_cast<DWORD>(s.size());
}

}  // namespace

HMODULE WINAPI LoadLibraryA(LPCSTR lpLibFileName) { return open_library(lpLibFileName, 0); }
HMODULE WINAPI LoadLibraryW(LPCWSTR lpLibFileName) {
  if (!lpLibFileName) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  return open_library(narrow(lpLibFileName).c_str(), 0);
}
HMODULE WINAPI LoadLibraryExA(LPCSTR lpLibFileName, HANDLE, DWORD) { return LoadLibraryA(lpLibFileName); }
HMODULE WINAPI LoadLibraryExW(LPCWSTR lpLibFileName, HANDLE, DWORD) { return LoadLibraryW(lpLibFileName); }

BOOL WINAPI FreeLibrary(HMODULE hLibModule) {
  if (!hLibModule) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  if (hLibModule == main_module()) return TRUE;
  return dlclose(hLibModule) == 0;
}

FARPROC WINAPI GetProcAddress(HMODULE hModule, LPCSTR lpProcName) {
  if (!lpProcName) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  // Lookups by ordinal (a small integer in place of the name) are not supported.
  if (reinterpret_cast<uintptr_t>(lpProcName) < 0x10000) {
    SetLastError(ERROR_PROC_NOT_FOUND);
    return nullptr;
  }
  void* h = hModule ? hModule : main_module();
  void* sym = dlsym(h, lpProcName);
  if (!sym) {
    SetLastError(ERROR_PROC_NOT_FOUND);
    return nullptr;
  }
  return reinterpret_cast<FARPROC>(sym);
}

DWORD WINAPI GetModuleFileNameA(HMODULE hModule, LPSTR lpFilename, DWORD nSize) {
  std::string p = module_path(hModule);
  if (p.empty()) {
    SetLastError(ERROR_MOD_NOT_FOUND);
    return 0;
  }
  return copy_path(p, lpFilename, nSize);
}

DWORD WINAPI GetModuleFileNameW(HMODULE hModule, LPWSTR lpFilename, DWORD nSize) {
  std::string p = module_path(hModule);
  if (p.empty()) {
    SetLastError(ERROR_MOD_NOT_FOUND);
    return 0;
  }
  return copy_path(win32::utf8_to_utf16(p), lpFilename, nSize);
}

HMODULE WINAPI GetModuleHandleA(LPCSTR lpModuleName) {
  if (!lpModuleName) return main_module();
  HMODULE h = open_library(lpModuleName, RTLD_NOLOAD);
  if (h) dlclose(h);  // the handle stays valid while the library is loaded
  return h;
}

HMODULE WINAPI GetModuleHandleW(LPCWSTR lpModuleName) {
  if (!lpModuleName) return main_module();
  return GetModuleHandleA(narrow(lpModuleName).c_str());
}

BOOL WINAPI GetModuleHandleExW(DWORD dwFlags, LPCWSTR lpModuleName, HMODULE* phModule) {
  if (!phModule) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  *phModule = nullptr;
  HMODULE h = nullptr;
  if (dwFlags & GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS) {
    h = win32::module_from_address(reinterpret_cast<const void*>(lpModuleName));
  } else {
    h = GetModuleHandleW(lpModuleName);
  }
  if (!h) {
    SetLastError(ERROR_MOD_NOT_FOUND);
    return FALSE;
  }
  // Pin and reference counts: the main program is never unloaded; a library gains a reference
  // unless the caller asked for the count to stay unchanged.
  if (h != main_module() && !(dwFlags & GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT)) {
    std::string p = module_path(h);
    int flags = RTLD_NOW | RTLD_NOLOAD;
    if (dwFlags & GET_MODULE_HANDLE_EX_FLAG_PIN) flags |= RTLD_NODELETE;
    dlopen(p.c_str(), flags);
  }
  *phModule = h;
  return TRUE;
}

namespace win32 {

HMODULE module_from_address(const void* address) {
  Dl_info info;
  link_map* lm = nullptr;
  if (!address || !dladdr1(address, &info, reinterpret_cast<void**>(&lm), RTLD_DL_LINKMAP) || !lm)
    return nullptr;
  if (!lm->l_name || !*lm->l_name) return main_module();
  void* h = dlopen(lm->l_name, RTLD_NOW | RTLD_NOLOAD);
  if (h) dlclose(h);
  return static_cast<HMODULE>(h);
}

std::string module_path_from_address(const void* address) {
  Dl_info info;
  link_map* lm = nullptr;
  if (!address || !dladdr1(address, &info, reinterpret_cast<void**>(&lm), RTLD_DL_LINKMAP) || !lm) return {};
  if (!lm->l_name || !*lm->l_name) return exe_path();
  char buf[PATH_MAX];
  if (realpath(lm->l_name, buf)) return buf;
  return lm->l_name;
}

}  // namespace win32

void win32::pin_system_libraries() {
  // Only after something new was loaded: the process's load count has not moved on a repeated
  // LoadLibrary or CoCreateInstance of a module already in.
  static std::atomic<unsigned long long> pinned_at{0};
  unsigned long long adds = 0;
  dl_iterate_phdr(
      [](dl_phdr_info* info, size_t, void* out) {
        *static_cast<unsigned long long*>(out) = info->dlpi_adds;
        return 1;
      },
      &adds);
  if (pinned_at.exchange(adds) == adds) return;
  dl_iterate_phdr(pin_one, nullptr);
}
