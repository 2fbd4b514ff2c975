// A settings module loaded as a host loads it: its "<X>ConfigGetAPIExt" entry and the calls on
// its record that load (0x2001) and save (0x2002) a settings file; and text files for its tests.
#pragma once

#include <dlfcn.h>

#include <fstream>
#include <string>

namespace suite_test {

// Writes `text` to `path` as it stands.
inline void write_text(const std::string& path, const std::string& text) {
  std::ofstream f(path, std::ios::binary);
  f << text;
}

template <class Record>
struct SettingsModule {
  void* handle = nullptr;
  void* (*get)(int) = nullptr;
  int (*load)(Record*, const char*) = nullptr;
  int (*save)(Record*, const char*) = nullptr;

  // The module at `path`. It stays loaded: one that carries Qt keeps registrations that outlive an
  // unload.
  SettingsModule(const std::string& path, const char* entry) {
    handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) return;
    get = reinterpret_cast<void* (*)(int)>(dlsym(handle, entry));
    if (!get) return;
    load = reinterpret_cast<int (*)(Record*, const char*)>(get(0x2001));
    save = reinterpret_cast<int (*)(Record*, const char*)>(get(0x2002));
  }
};

}  // namespace suite_test
