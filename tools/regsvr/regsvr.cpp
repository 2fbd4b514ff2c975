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
  // The module stays loaded until the process ends: unloading it would orphan what its static
  // objects hold (memory, registrations) while nothing else runs after it anyway.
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
    return cli::kExitInput;
  }
  const HRESULT init = CoInitialize(nullptr);
  const HRESULT hr = fn();
  if (SUCCEEDED(init)) CoUninitialize();
  if (FAILED(hr)) {
    cli::error("%s of '%s' failed: %s", entry, module.c_str(), cli::result_text(uint32_t(hr)).c_str());
    return cli::kExitFailed;
  }
  std::printf("regsvr: %s in %s succeeded\n", entry, module.c_str());
  return cli::finish_stdout(cli::kExitOk);
}
