// Dravit: serves MetaReader objects to other processes; registers itself with a command-line switch.
#include "metareader.h"
#include "proxy.h"
#include "dispatch.h"

#include "cli/options.h"
#include "cli/report.h"
#include "com/factory.h"
#include "com/localserver.h"
#include "win32/registry.h"

#include <cstdio>
#include <filesystem>
#include <string>

namespace {

// How long run_local_server waits, in milliseconds. The usage text in main states it as five
// seconds, so change both together.
constexpr DWORD kIdleTimeoutMs = 5000;

// Lets the same registration code write for the whole machine or for one user. The prefix is put
// straight in front of the subkey's name, so a prefix that is not empty has to end with a
// backslash.
struct Root {
  HKEY key;
  std::u16string prefix;  // "" under HKCR, "Software\Classes\" under the current user
};

// Creates the key if needed, with any missing parents, and writes one string. A null name sets the
// key's default value.
LSTATUS set_value(const Root& r, const std::u16string& sub, const char16_t* name,
                  const std::u16string& value) {
  HKEY h = nullptr;
  LSTATUS st =
      RegCreateKeyExW(r.key, (r.prefix + sub).c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &h, nullptr);
  if (st != ERROR_SUCCESS) return st;
  // The size is in bytes and includes the terminating zero: "Dravit" takes (6 + 1) * 2 = 14.
  st = RegSetValueExW(h, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                      DWORD((value.size() + 1) * sizeof(char16_t)));
  RegCloseKey(h);
  return st;
}

// For keys that matter by being there and carry no value.
LSTATUS create_key(const Root& r, const std::u16string& sub) {
  HKEY h = nullptr;
  LSTATUS st =
      RegCreateKeyExW(r.key, (r.prefix + sub).c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &h, nullptr);
  if (st == ERROR_SUCCESS) RegCloseKey(h);
  return st;
}

// A key that is not there is no failure.
LSTATUS delete_tree(const Root& r, const std::u16string& sub) {
  const LSTATUS st = RegDeleteTreeW(r.key, (r.prefix + sub).c_str());
  return st == ERROR_FILE_NOT_FOUND ? ERROR_SUCCESS : st;
}

std::u16string g(const GUID& id) { return com::guid_to_u16string(id); }

// The proxy library sits in the modules folder beside the programs' folder.
std::u16string proxy_library_path(const std::u16string& program) {
  namespace fs = std::filesystem;
  // For a program /x/bin/Dravit this tries /x/bin/dravit_ps.so, then /x/modules/dravit_ps.so.
  const fs::path dir = fs::path(std::u16string_view(program)).parent_path();
  for (const fs::path& p : {dir / "dravit_ps.so", dir.parent_path() / "modules" / "dravit_ps.so"})
    if (fs::exists(p)) return p.u16string();
  // With neither file present the modules path is still returned, so registration can go on and
  // names the place where the library is expected.
  return (dir.parent_path() / "modules" / "dravit_ps.so").u16string();
}

HRESULT result_of(LSTATUS st) { return st == ERROR_SUCCESS ? S_OK : HRESULT_FROM_WIN32(st); }

// Writes the keys COM follows: the ProgIDs lead to the class, the class to this program, and the
// interface to the proxy class and its library. Writing it again replaces the earlier values.
HRESULT register_server(const Root& r) {
  const std::u16string program = com::this_module_path();
  const std::u16string appid = g(APPID_Dravit), clsid = u"CLSID\\" + g(CLSID_MetaReader);
  LSTATUS st = ERROR_SUCCESS;
  // Keeps the first error and ignores later ones. The argument is evaluated before the call, so
  // the remaining keys are still written after a failure.
  auto chk = [&](LSTATUS s) {
    if (st == ERROR_SUCCESS) st = s;
  };
  // AppID
  chk(set_value(r, u"AppID\\" + appid, nullptr, u"Dravit"));
  chk(set_value(r, u"AppID\\Dravit.EXE", u"AppID", appid));
  // Class and ProgIDs
  chk(set_value(r, u"Dravit.MetaReader.1", nullptr, u"MetaReader Class"));
  chk(set_value(r, u"Dravit.MetaReader.1\\CLSID", nullptr, g(CLSID_MetaReader)));
  chk(set_value(r, u"Dravit.MetaReader", nullptr, u"MetaReader Class"));
  chk(set_value(r, u"Dravit.MetaReader\\CLSID", nullptr, g(CLSID_MetaReader)));
  chk(set_value(r, u"Dravit.MetaReader\\CurVer", nullptr, u"Dravit.MetaReader.1"));
  // Removes subkeys left by an earlier registration before the class is written anew. The result
  // is not checked; the writes that follow report their own errors.
  delete_tree(r, clsid);
  chk(set_value(r, clsid, nullptr, u"MetaReader Class"));
  chk(set_value(r, clsid + u"\\ProgID", nullptr, u"Dravit.MetaReader.1"));
  chk(set_value(r, clsid + u"\\VersionIndependentProgID", nullptr, u"Dravit.MetaReader"));
  delete_tree(r, clsid + u"\\Programmable");
  chk(create_key(r, clsid + u"\\Programmable"));
  // The quotes keep a path with spaces together as one program name in the command line.
  chk(set_value(r, clsid + u"\\LocalServer32", nullptr, u"\"" + program + u"\""));
  // No TypeLib key: no type library file exists (IDispatch answers from the built-in description),
  // and a key naming one would send type-library readers to a file that is not one. The interface
  // is marshalled through the proxy library.
  delete_tree(r, u"TypeLib\\" + g(LIBID_DravitLib));
  const std::u16string itf = u"Interface\\" + g(IID_IMetaReader);
  chk(set_value(r, itf, nullptr, u"IMetaReader"));
  chk(set_value(r, itf + u"\\ProxyStubClsid32", nullptr, g(CLSID_MetaReaderProxyStub)));
  delete_tree(r, itf + u"\\TypeLib");
  const std::u16string ps = u"CLSID\\" + g(CLSID_MetaReaderProxyStub);
  chk(set_value(r, ps, nullptr, u"PSFactoryBuffer"));
  chk(set_value(r, ps + u"\\InprocServer32", nullptr, proxy_library_path(program)));
  // Lets the proxy library be loaded into either kind of apartment without a further proxy in
  // between.
  chk(set_value(r, ps + u"\\InprocServer32", u"ThreadingModel", u"Both"));
  return result_of(st);
}

// Tries every key even after one has failed and returns the first error. Missing keys count as
// removed, so running it twice succeeds.
HRESULT unregister_server(const Root& r) {
  LSTATUS st = ERROR_SUCCESS;
  for (const std::u16string& key :
       {u"CLSID\\" + g(CLSID_MetaReader), std::u16string(u"Dravit.MetaReader.1"),
        // The TypeLib key is gone with earlier registrations that wrote it.
        std::u16string(u"Dravit.MetaReader"), u"TypeLib\\" + g(LIBID_DravitLib),
        u"Interface\\" + g(IID_IMetaReader), u"CLSID\\" + g(CLSID_MetaReaderProxyStub),
        u"AppID\\" + g(APPID_Dravit), std::u16string(u"AppID\\Dravit.EXE")}) {
    const LSTATUS one = delete_tree(r, key);
    if (st == ERROR_SUCCESS) st = one;
  }
  return result_of(st);
}

// Registers the helper classes and the proxy factory before MetaReader itself, because clients can
// create objects as soon as that class is registered, and those need the others in place. Revoking
// goes in the opposite order.
HRESULT serve() {
  DWORD det = 0, renderer = 0, reader = 0, ps = 0;
  mediadet::register_class(&det);
  // The fallback graph's renderer, reached by class identifier like every outside filter.
  typed_null_renderer::register_class(&renderer);
  // Attach takes over the reference the function returns instead of adding another.
  const auto psf = ComPtr<IUnknown>::Attach(dravit::new_proxy_stub_factory());
  if (const HRESULT registered = CoRegisterClassObject(CLSID_MetaReaderProxyStub, psf.get(),
                                                       CLSCTX_INPROC_SERVER, REGCLS_MULTIPLEUSE, &ps);
      FAILED(registered))
    return registered;
  const ComPtr<com::ClassFactory> factory(
      new com::ClassFactory(CLSID_MetaReader, &CMetaReader::CreateInstance));
  // REGCLS_MULTIPLEUSE lets this one process create objects for many clients.
  HRESULT hr = CoRegisterClassObject(CLSID_MetaReader, static_cast<IClassFactory*>(factory.get()),
                                     CLSCTX_LOCAL_SERVER, REGCLS_MULTIPLEUSE, &reader);
  if (SUCCEEDED(hr)) {
    // Returns when the server has ended, so the class is revoked only after serving is over.
    hr = com::run_local_server(kIdleTimeoutMs);
    CoRevokeClassObject(reader);
  }
  CoRevokeClassObject(ps);
  CoRevokeClassObject(renderer);
  CoRevokeClassObject(det);
  return hr;
}

enum class Command { kServe, kRegister, kUnregister, kRegisterPerUser, kUnregisterPerUser, kTypeLib };

// A result code does not fit in an exit status: the message carries it, the status only says what
// failed. COM that cannot start ends the program with -1, as it always has.
constexpr int kExitComFailed = 255;

}  // namespace

int main(int argc, char** argv) {
  cli::set_program_name("Dravit");
  Command command = Command::kServe;
  bool chosen = false;
  auto pick = [&](Command c) {
    // c is captured by value because pick has returned by the time the switch is parsed; command
    // and chosen are variables of main and live long enough for references. With "/TypeLib
    // /RegServer" only the description is printed.
    return [&command, &chosen, c] {
      // The first switch decides.
      if (!chosen) command = c;
      chosen = true;
    };
  };
  cli::Options opts(
      "Dravit", "[/RegServer | /UnregServer | /RegServerPerUser | /UnregServerPerUser | /TypeLib]",
      "The metadata reader server. Without a switch it serves MetaReader objects to other\n"
      "processes (COM starts it when a client creates one) and ends five seconds after the last\n"
      "one is released. Switches are words after - or /, in any case; the first one decides.");
  opts.allow_slash_words();
  opts.action("/RegServer", pick(Command::kRegister), "register the server for every user");
  opts.action("/UnregServer", pick(Command::kUnregister), "remove that registration");
  opts.action("/RegServerPerUser", pick(Command::kRegisterPerUser), "register the server for this user only");
  opts.action("/UnregServerPerUser", pick(Command::kUnregisterPerUser), "remove this user's registration");
  opts.action("/TypeLib", pick(Command::kTypeLib), "print the type description in interface-definition form");
  // The empty action makes the switch acceptable without marking a choice, so serving stays the
  // default and a later switch can still decide.
  opts.action(
      "/Embedding", [] {}, "serve (the switch COM starts the server with)");
  opts.exit_statuses(
      "Exit status: 0 done; 1 the registration or the server failed (the message gives the result\n"
      "code); 2 wrong command line; 255 COM could not be initialised.\n");
  // Help and command-line errors end here, before COM is started, so nothing needs to be undone.
  if (int status = opts.parse(argc, argv); status != cli::Options::kGo) return status;

  const HRESULT init = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  if (FAILED(init)) {
    cli::error("cannot initialise COM: %s", cli::result_text(uint32_t(init)).c_str());
    return kExitComFailed;
  }
  const Root machine{HKEY_CLASSES_ROOT, u""};
  const Root user{HKEY_CURRENT_USER, u"Software\\Classes\\"};
  HRESULT hr = S_OK;
  const char* what = "";
  switch (command) {
    case Command::kRegister:
      hr = register_server(machine);
      what = "cannot register the server";
      break;
    case Command::kUnregister:
      hr = unregister_server(machine);
      what = "cannot unregister the server";
      break;
    case Command::kRegisterPerUser:
      hr = register_server(user);
      what = "cannot register the server for this user";
      break;
    case Command::kUnregisterPerUser:
      hr = unregister_server(user);
      what = "cannot unregister the server for this user";
      break;
    case Command::kTypeLib:
      // The text comes from the built-in tables and needs no COM, so COM is closed first and this
      // case returns directly, past the error report below.
      CoUninitialize();
      std::fputs(dravit::type_library_text().c_str(), stdout);
      return cli::finish_stdout(cli::kExitOk);
    case Command::kServe:
      hr = serve();
      what = "cannot serve MetaReader objects";
      break;
  }
  // Each successful CoInitializeEx needs this call. It comes after serve has returned, when the
  // factories held there have been let go.
  CoUninitialize();
  if (FAILED(hr)) {
    // This code gets its own message because it means that another process already serves the
    // class, which the general result text would not make clear.
    if (command == Command::kServe && hr == HRESULT_FROM_WIN32(ERROR_ALREADY_EXISTS))
      cli::error("%s: another Dravit process serves them", what);
    else if (command == Command::kServe)
      cli::error("%s: %s", what, cli::result_text(uint32_t(hr)).c_str());
    else
      cli::error("%s: the registry in '%s' cannot be changed: %s", what, win32::registry_dir().c_str(),
                 cli::result_text(uint32_t(hr)).c_str());
    return cli::kExitFailed;
  }
  return cli::kExitOk;
}
