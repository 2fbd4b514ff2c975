// Dravit: serves MetaReader objects to other processes; registers itself with a command-line switch.
#include "metareader.h"
#include "proxy.h"
#include "dispatch.h"

#include "com/factory.h"
#include "com/localserver.h"
#include "win32/registry.h"

#include <cctype>
#include <cstdio>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

namespace {

constexpr DWORD kIdleTimeoutMs = 5000;
constexpr DWORD kPauseAfterRevokeMs = 1000;

struct Root {
  HKEY key;
  std::u16string prefix;  // "" under HKCR, "Software\Classes\" under the current user
};

LSTATUS set_value(const Root& r, const std::u16string& sub, const char16_t* name,
                  const std::u16string& value) {
  HKEY h = nullptr;
  LSTATUS st =
      RegCreateKeyExW(r.key, (r.prefix + sub).c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &h, nullptr);
  if (st != ERROR_SUCCESS) return st;
  st = RegSetValueExW(h, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                      DWORD((value.size() + 1) * sizeof(char16_t)));
  RegCloseKey(h);
  return st;
}

LSTATUS create_key(const Root& r, const std::u16string& sub) {
  HKEY h = nullptr;
  LSTATUS st =
      RegCreateKeyExW(r.key, (r.prefix + sub).c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &h, nullptr);
  if (st == ERROR_SUCCESS) RegCloseKey(h);
  return st;
}

void delete_tree(const Root& r, const std::u16string& sub) {
  RegDeleteTreeW(r.key, (r.prefix + sub).c_str());
}

std::u16string g(const GUID& id) { return com::guid_to_u16string(id); }

// The proxy library sits in the modules folder beside the programs' folder.
std::u16string proxy_library_path(const std::u16string& program) {
  namespace fs = std::filesystem;
  const fs::path dir = fs::path(std::u16string_view(program)).parent_path();
  for (const fs::path& p : {dir / "dravit_ps.so", dir.parent_path() / "modules" / "dravit_ps.so"})
    if (fs::exists(p)) return p.u16string();
  return (dir.parent_path() / "modules" / "dravit_ps.so").u16string();
}

HRESULT result_of(LSTATUS st) { return st == ERROR_SUCCESS ? S_OK : HRESULT_FROM_WIN32(st); }

HRESULT register_server(const Root& r) {
  const std::u16string program = com::this_module_path();
  const std::u16string appid = g(APPID_Dravit), clsid = u"CLSID\\" + g(CLSID_MetaReader);
  LSTATUS st = ERROR_SUCCESS;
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
  delete_tree(r, clsid);
  chk(set_value(r, clsid, nullptr, u"MetaReader Class"));
  chk(set_value(r, clsid + u"\\ProgID", nullptr, u"Dravit.MetaReader.1"));
  chk(set_value(r, clsid + u"\\VersionIndependentProgID", nullptr, u"Dravit.MetaReader"));
  delete_tree(r, clsid + u"\\Programmable");
  chk(create_key(r, clsid + u"\\Programmable"));
  chk(set_value(r, clsid + u"\\LocalServer32", nullptr, u"\"" + program + u"\""));
  chk(set_value(r, clsid + u"\\TypeLib", nullptr, g(LIBID_DravitLib)));
  // Type library: its interface, marshalled through the proxy library.
  const std::u16string tlb = u"TypeLib\\" + g(LIBID_DravitLib) + u"\\1.0";
  chk(set_value(r, tlb, nullptr, u"Dravit 1.0 Type Library"));
  chk(set_value(r, tlb + u"\\0\\linux64", nullptr, program));
  chk(set_value(r, tlb + u"\\FLAGS", nullptr, u"0"));
  const std::u16string itf = u"Interface\\" + g(IID_IMetaReader);
  chk(set_value(r, itf, nullptr, u"IMetaReader"));
  chk(set_value(r, itf + u"\\ProxyStubClsid32", nullptr, g(CLSID_MetaReaderProxyStub)));
  chk(set_value(r, itf + u"\\TypeLib", nullptr, g(LIBID_DravitLib)));
  chk(set_value(r, itf + u"\\TypeLib", u"Version", u"1.0"));
  const std::u16string ps = u"CLSID\\" + g(CLSID_MetaReaderProxyStub);
  chk(set_value(r, ps, nullptr, u"PSFactoryBuffer"));
  chk(set_value(r, ps + u"\\InprocServer32", nullptr, proxy_library_path(program)));
  chk(set_value(r, ps + u"\\InprocServer32", u"ThreadingModel", u"Both"));
  return result_of(st);
}

HRESULT unregister_server(const Root& r) {
  delete_tree(r, u"CLSID\\" + g(CLSID_MetaReader));
  delete_tree(r, u"Dravit.MetaReader.1");
  delete_tree(r, u"Dravit.MetaReader");
  delete_tree(r, u"TypeLib\\" + g(LIBID_DravitLib));
  delete_tree(r, u"Interface\\" + g(IID_IMetaReader));
  delete_tree(r, u"CLSID\\" + g(CLSID_MetaReaderProxyStub));
  delete_tree(r, u"AppID\\" + g(APPID_Dravit));
  delete_tree(r, u"AppID\\Dravit.EXE");
  return S_OK;
}

std::string lower(std::string s) {
  for (char& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

int serve() {
  DWORD det = 0, renderer = 0, reader = 0, ps = 0;
  mediadet::register_class(&det);
  // The fallback graph's renderer, reached by class identifier like every outside filter.
  typed_null_renderer::register_class(&renderer);
  IUnknown* psf = dravit::new_proxy_stub_factory();
  CoRegisterClassObject(CLSID_MetaReaderProxyStub, psf, CLSCTX_INPROC_SERVER, REGCLS_MULTIPLEUSE, &ps);
  psf->Release();
  auto* factory = new com::ClassFactory(CLSID_MetaReader, &CMetaReader::CreateInstance);
  factory->AddRef();
  HRESULT hr = CoRegisterClassObject(CLSID_MetaReader, static_cast<IClassFactory*>(factory),
                                     CLSCTX_LOCAL_SERVER, REGCLS_MULTIPLEUSE, &reader);
  factory->Release();
  if (SUCCEEDED(hr)) {
    hr = com::run_local_server(kIdleTimeoutMs);
    CoRevokeClassObject(reader);
    std::this_thread::sleep_for(std::chrono::milliseconds(kPauseAfterRevokeMs));
  }
  CoRevokeClassObject(ps);
  CoRevokeClassObject(renderer);
  CoRevokeClassObject(det);
  return int(hr);
}

}  // namespace

int main(int argc, char** argv) {
  if (FAILED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED))) return -1;
  int rc = 0;
  bool handled = false;
  const Root machine{HKEY_CLASSES_ROOT, u""};
  const Root user{HKEY_CURRENT_USER, u"Software\\Classes\\"};
  for (int i = 1; i < argc && !handled; ++i) {
    const std::string arg = argv[i];
    if (arg.size() < 2 || (arg[0] != '-' && arg[0] != '/')) continue;
    const std::string word = lower(arg.substr(1));
    handled = true;
    if (word == "regserver")
      rc = int(register_server(machine));
    else if (word == "unregserver")
      rc = int(unregister_server(machine));
    else if (word == "regserverperuser")
      rc = int(register_server(user));
    else if (word == "unregserverperuser")
      rc = int(unregister_server(user));
    else if (word == "typelib")
      rc = std::fputs(dravit::type_library_text().c_str(), stdout) < 0 ? 1 : 0;
    else
      handled = false;
  }
  if (!handled) rc = serve();
  CoUninitialize();
  return rc;
}
