// regsvr: registers an in-process COM server module through its DllRegisterServer, or
// unregisters it through DllUnregisterServer with -u; -i:TEXT also calls the module's
// DllInstall with TEXT (after the registration, before the removal), for what a module installs
// only on request.
#include "com/factory.h"
#include "win32/strings.h"

#include <dlfcn.h>
#include <limits.h>
#include <stdlib.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

int usage() {
  std::fprintf(stderr,
               "usage: regsvr [-u] [-i:TEXT] MODULE\n"
               "  registers the COM classes of MODULE (DllRegisterServer);\n"
               "  -u unregisters them (DllUnregisterServer);\n"
               "  -i:TEXT also calls DllInstall with TEXT (install, or with -u uninstall)\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  bool unregister = false;
  const char* module = nullptr;
  const char* install = nullptr;
  for (int i = 1; i < argc; ++i) {
    if (!std::strcmp(argv[i], "-u") || !std::strcmp(argv[i], "/u")) {
      unregister = true;
    } else if (!std::strncmp(argv[i], "-i:", 3) || !std::strncmp(argv[i], "/i:", 3)) {
      install = argv[i] + 3;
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
  using InstallFn = HRESULT (*)(BOOL, LPCWSTR);
  auto install_fn = install ? reinterpret_cast<InstallFn>(dlsym(handle, "DllInstall")) : nullptr;
  if (install && !install_fn) {
    std::fprintf(stderr, "regsvr: %s has no entry point DllInstall\n", module);
    dlclose(handle);
    return 1;
  }
  const std::u16string install_text = install ? win32::utf8_to_utf16(install) : std::u16string();
  const HRESULT init = CoInitialize(nullptr);
  HRESULT hr = S_OK;
  const char* failed = entry;
  if (install_fn && unregister) {
    hr = install_fn(FALSE, install_text.c_str());
    failed = "DllInstall";
  }
  if (SUCCEEDED(hr)) {
    hr = fn();
    failed = entry;
  }
  if (SUCCEEDED(hr) && install_fn && !unregister) {
    hr = install_fn(TRUE, install_text.c_str());
    failed = "DllInstall";
  }
  if (SUCCEEDED(init)) CoUninitialize();
  if (FAILED(hr)) {
    std::fprintf(stderr, "regsvr: %s in %s failed: 0x%08X\n", failed, module, static_cast<unsigned>(hr));
    dlclose(handle);
    return 1;
  }
  std::printf("regsvr: %s in %s succeeded\n", install_fn ? "DllInstall" : entry, module);
  dlclose(handle);
  return 0;
}
