// regsvr: registers an in-process COM server module through its DllRegisterServer, or
// unregisters it through DllUnregisterServer with -u.
#include "com/factory.h"

#include <dlfcn.h>
#include <limits.h>
#include <stdlib.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

int usage() {
  std::fprintf(stderr,
               "usage: regsvr [-u] MODULE\n"
               "  registers the COM classes of MODULE (DllRegisterServer);\n"
               "  -u unregisters them (DllUnregisterServer)\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  bool unregister = false;
  const char* module = nullptr;
  for (int i = 1; i < argc; ++i) {
    if (!std::strcmp(argv[i], "-u") || !std::strcmp(argv[i], "/u")) {
      unregister = true;
    } else if (!module && argv[i][0] != '-') {
      module = argv[i];
    } else {
      return usage();
    }
  }
  if (!module) return usage();

  // A path that exists is loaded as that file, not searched for on the library path.
  char full[PATH_MAX];
  const std::string path = realpath(module, full) ? std::string(full) : std::string(module);
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    const char* why = dlerror();
    std::fprintf(stderr, "regsvr: cannot load %s: %s\n", module, why ? why : "unknown error");
    return 1;
  }
  const char* entry = unregister ? "DllUnregisterServer" : "DllRegisterServer";
  auto fn = reinterpret_cast<LPFNREGISTERSERVER>(dlsym(handle, entry));
  if (!fn) {
    std::fprintf(stderr, "regsvr: %s has no entry point %s\n", module, entry);
    dlclose(handle);
    return 1;
  }
  const HRESULT init = CoInitialize(nullptr);
  const HRESULT hr = fn();
  if (SUCCEEDED(init)) CoUninitialize();
  if (FAILED(hr)) {
    std::fprintf(stderr, "regsvr: %s in %s failed: 0x%08X\n", entry, module, static_cast<unsigned>(hr));
    dlclose(handle);
    return 1;
  }
  std::printf("regsvr: %s in %s succeeded\n", entry, module);
  dlclose(handle);
  return 0;
}
