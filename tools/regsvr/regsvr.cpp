// regsvr: registers an in-process COM server module through its DllRegisterServer, or
// unregisters it through DllUnregisterServer with -u; -i:TEXT also calls the module's
// DllInstall with TEXT (after the registration, before the removal), for what a module installs
// only on request.
#include "cli/files.h"
#include "cli/options.h"
#include "cli/report.h"
#include "com/factory.h"
#include "win32/strings.h"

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
  std::string install;
  cli::Options opts(
      "regsvr", "[-u] [-i:TEXT] MODULE",
      "Registers the COM classes of MODULE (its DllRegisterServer), or with -u unregisters them\n"
      "(DllUnregisterServer). -i:TEXT also calls the module's DllInstall with TEXT (install, or with\n"
      "-u uninstall).");
  opts.operands("MODULE", &modules, 1, 1, "the module file (a shared library)");
  opts.flag("-u, /u", &unregister, "unregister instead of register");
  opts.text("--install", "TEXT", &install, "also call DllInstall with TEXT (also written -i:TEXT)");
  // The installer's own spelling "-i:TEXT" (or "/i:TEXT") is the long option.
  std::vector<std::string> args(argv + 1, argv + argc);
  for (size_t i = 0; i < args.size(); ++i)
    if (args[i].size() >= 3 && (args[i][0] == '-' || args[i][0] == '/') && args[i][1] == 'i' &&
        args[i][2] == ':')
      args[i] = "--install=" + args[i].substr(3);
  if (int status = opts.parse(args); status != cli::Options::kGo) return status;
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
  using InstallFn = HRESULT (*)(BOOL, LPCWSTR);
  const bool installing = !install.empty();
  auto install_fn = installing ? reinterpret_cast<InstallFn>(dlsym(handle, "DllInstall")) : nullptr;
  if (installing && !install_fn) {
    cli::error("'%s' has no entry point DllInstall", module.c_str());
    return cli::kExitInput;
  }
  const std::u16string install_text = win32::utf8_to_utf16(install.c_str());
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
    cli::error("%s of '%s' failed: %s", failed, module.c_str(), cli::result_text(uint32_t(hr)).c_str());
    return cli::kExitFailed;
  }
  std::printf("regsvr: %s in %s succeeded\n", install_fn ? "DllInstall" : entry, module.c_str());
  return cli::finish_stdout(cli::kExitOk);
}
