// regsvr: registers an in-process COM server module through its DllRegisterServer, or
// unregisters it through DllUnregisterServer with -u.
#include "cli/files.h"
#include "cli/options.h"
#include "cli/report.h"
#include "com/factory.h"

#include <dlfcn.h>
#include <limits.h>
#include <stdlib.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

// Texts of the results a registration commonly ends with.
const char* describe(HRESULT hr) {
  switch (static_cast<unsigned>(hr)) {
    case 0x80004005u:
      return "unspecified failure";
    case 0x80070005u:
      return "access denied";
    case 0x8007000Eu:
      return "out of memory";
    case 0x80070070u:
      return "the disk is full";
    case 0x800703F5u:
      return "the registry cannot be written";
    case 0x800703F7u:
      return "the registry file is corrupt";
    case 0x80040154u:
      return "class not registered";
    default:
      return "failed";
  }
}

}  // namespace

int main(int argc, char** argv) {
  cli::set_program_name(argv[0]);
  bool unregister = false;
  std::vector<std::string> modules;
  cli::Options opts(
      "regsvr", "[-u] MODULE",
      "Registers the COM classes of MODULE (its DllRegisterServer), or with -u unregisters them\n"
      "(DllUnregisterServer).");
  opts.operands("MODULE", &modules, 1, 1, "the module file (a shared library)");
  opts.flag("-u, /u", &unregister, "unregister instead of register");
  if (int status = opts.parse(argc, argv); status != cli::Options::kGo) return status;
  const std::string& module = modules[0];

  // A missing file or a folder is named as such, not as whatever the loader makes of it.
  cli::InputFile probe;
  if (!probe.open(module)) return cli::kExitInput;
  probe.close();
  // A path that exists is loaded as that file, not searched for on the library path.
  char full[PATH_MAX];
  const std::string path = realpath(module.c_str(), full) ? std::string(full) : module;
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    std::string why = dlerror();
    if (why.rfind(path + ": ", 0) == 0) why = why.substr(path.size() + 2);
    return cli::file_error(cli::kExitInput, "load", module, why);
  }
  const char* entry = unregister ? "DllUnregisterServer" : "DllRegisterServer";
  auto fn = reinterpret_cast<LPFNREGISTERSERVER>(dlsym(handle, entry));
  if (!fn) {
    cli::error("'%s' has no entry point %s: it is not a COM server module", module.c_str(), entry);
    dlclose(handle);
    return cli::kExitInput;
  }
  const HRESULT init = CoInitialize(nullptr);
  const HRESULT hr = fn();
  if (SUCCEEDED(init)) CoUninitialize();
  dlclose(handle);
  if (FAILED(hr)) {
    cli::error("%s of '%s' failed: 0x%08X (%s)", entry, module.c_str(), static_cast<unsigned>(hr),
               describe(hr));
    return cli::kExitFailed;
  }
  std::printf("regsvr: %s in %s succeeded\n", entry, module.c_str());
  return cli::finish_stdout(cli::kExitOk);
}
