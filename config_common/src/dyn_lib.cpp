// Library loader over the platform's dynamic linker.
#include "config_common/dyn_lib.h"

#include <cstring>
#include <string>

#include <dlfcn.h>

namespace {

// The folder of the module this loader is linked into, with a trailing '/'; empty when unknown.
std::string ownFolder() {
  Dl_info info{};
  if (!dladdr(reinterpret_cast<void*>(&dynLibOpen), &info) || !info.dli_fname) return {};
  std::string path = info.dli_fname;
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

}  // namespace

int dynLibInit(DynLib* lib) {
  if (!lib) return 0;
  lib->handle = nullptr;
  lib->loaded = 0;
  lib->path[0] = '\0';
  lib->last_error = 0;
  lib->status = 0;
  return 1;
}

void dynLibDone(DynLib* lib) { dynLibInit(lib); }

int dynLibOpen(DynLib* lib, const char* base, const char* extension) {
  if (!lib) return 0;
  // Reopening must not leak the library loaded before.
  dynLibClose(lib);
  dynLibInit(lib);
  if (!base) return 0;
  const char* ext = extension ? extension : "so";
  size_t need = strlen(base) + 1 + strlen(ext) + 1;
  if (need > sizeof lib->path) return 0;
  char name[sizeof lib->path];
  strcpy(name, base);
  strcat(name, ".");
  strcat(name, ext);
  void* h = dlopen(name, RTLD_NOW | RTLD_LOCAL);
  // Libraries that travel with the modules lie in the modules' own folder.
  if (!h && !strchr(name, '/')) {
    const std::string beside = ownFolder() + name;
    if (beside.size() < sizeof lib->path && beside.find('/') != std::string::npos)
      h = dlopen(beside.c_str(), RTLD_NOW | RTLD_LOCAL);
  }
  if (!h) return 0;
  lib->handle = h;
  lib->loaded = 1;
  memcpy(lib->path, name, need);
  return 1;
}

void* dynLibSymbol(DynLib* lib, const char* name) {
  if (!lib || !lib->handle || !name) {
    if (lib) {
      lib->last_error = kDynLibProcNotFound;
      lib->status = 0;
    }
    return nullptr;
  }
  dlerror();
  void* p = dlsym(lib->handle, name);
  if (!p) {
    lib->last_error = kDynLibProcNotFound;
    lib->status = 0;
  }
  return p;
}

int dynLibClose(DynLib* lib) {
  if (!lib) return 1;
  if (lib->loaded == 1 && lib->handle) dlclose(lib->handle);
  lib->handle = nullptr;
  lib->loaded = 0;
  return 1;
}
