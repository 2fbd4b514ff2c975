// Apartments, class objects registered by this process, and in-process servers loaded by CLSID.
#include "com/comptr.h"
#include "com/factory.h"
#include "com/localserver.h"

#include "text.h"
#include "win32/module.h"
#include "win32/registry.h"

#include <dlfcn.h>

#include <mutex>
#include <string>
#include <vector>

namespace {

// Both are per thread, so each thread that uses class objects has to initialize for itself.
thread_local int t_init_count = 0;
thread_local DWORD t_apartment = 0;

// The list owns a reference to the object until the cookie is revoked. context holds the CLSCTX
// bits under which the object may be found.
struct RegisteredClass {
  CLSID clsid;
  ComPtr<IUnknown> object;
  DWORD context;
  DWORD cookie;
};

struct Library {
  void* handle;
  std::string path;
  LPFNGETCLASSOBJECT get_class_object;
  LPFNCANUNLOADNOW can_unload_now;
};

// Recursive: a server's DllGetClassObject may create objects of other servers.
std::recursive_mutex& lock() {
  static std::recursive_mutex mu;
  return mu;
}
std::vector<RegisteredClass>& registered() {
  static std::vector<RegisteredClass> list;
  return list;
}
// Pointers to the elements are good only until the list changes, as adding or erasing a library
// may move the others. Access needs lock().
std::vector<Library>& libraries() {
  static std::vector<Library> list;
  return list;
}
DWORD g_next_cookie = 1;

// The default value of HKCR\CLSID\{clsid}\InprocServer32, UTF-8; empty when not registered.
std::string inproc_server_path(REFCLSID clsid) {
  const std::u16string key = u"CLSID\\" + com::guid_to_u16string(clsid) + u"\\InprocServer32";
  DWORD bytes = 0;
  const DWORD flags = RRF_RT_REG_SZ | RRF_RT_REG_EXPAND_SZ | RRF_NOEXPAND;
  // The first call asks only for the size and the second fetches the value, so the path may have
  // any length.
  if (RegGetValueW(HKEY_CLASSES_ROOT, key.c_str(), nullptr, flags, nullptr, nullptr, &bytes) !=
          ERROR_SUCCESS ||
      bytes < sizeof(WCHAR))
    return {};
  std::u16string value(bytes / sizeof(WCHAR), u'\0');
  if (RegGetValueW(HKEY_CLASSES_ROOT, key.c_str(), nullptr, flags, nullptr, value.data(), &bytes) !=
      ERROR_SUCCESS)
    return {};
  value.resize(bytes / sizeof(WCHAR));
  while (!value.empty() && value.back() == u'\0') value.pop_back();
  return com::detail::to_u8(value);
}

// The caller must hold lock(). *out points into the library list, so it is to be used before
// anything else is loaded or unloaded.
HRESULT load_library(const std::string& path, Library** out) {
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) return HRESULT_FROM_WIN32(ERROR_MOD_NOT_FOUND);
  win32::pin_system_libraries();
  for (Library& lib : libraries()) {
    // dlopen returns the same handle for a library that is already loaded and counts one more
    // reference, so comparing handles also finds it under another path.
    if (lib.handle == handle) {
      dlclose(handle);  // keep one reference per loaded library
      *out = &lib;
      return S_OK;
    }
  }
  auto get = reinterpret_cast<LPFNGETCLASSOBJECT>(dlsym(handle, "DllGetClassObject"));
  if (!get) {
    dlclose(handle);
    return CO_E_ERRORINDLL;
  }
  // Optional: a null pointer here is what CoFreeUnusedLibraries tests for.
  auto can_unload = reinterpret_cast<LPFNCANUNLOADNOW>(dlsym(handle, "DllCanUnloadNow"));
  libraries().push_back(Library{handle, path, get, can_unload});
  *out = &libraries().back();
  return S_OK;
}

}  // namespace

HRESULT CoInitializeEx(LPVOID, DWORD dwCoInit) {
  const DWORD apartment = dwCoInit & COINIT_APARTMENTTHREADED;
  // The first call on a thread fixes its mode until the count is back at 0. A refused call is not
  // counted and must not be paired with CoUninitialize; one that returns S_FALSE is counted and
  // must be.
  if (t_init_count > 0 && apartment != t_apartment) return RPC_E_CHANGED_MODE;
  t_apartment = apartment;
  return ++t_init_count == 1 ? S_OK : S_FALSE;
}

HRESULT CoInitialize(LPVOID pvReserved) { return CoInitializeEx(pvReserved, COINIT_APARTMENTTHREADED); }

void CoUninitialize() {
  if (t_init_count > 0) --t_init_count;
}

HRESULT OleInitialize(LPVOID pvReserved) { return CoInitializeEx(pvReserved, COINIT_APARTMENTTHREADED); }

void OleUninitialize() { CoUninitialize(); }

// Looks among the objects registered by this process first, then for an in-process library, then
// for a local server. The lock stays held while the library's DllGetClassObject runs, so other
// threads wait for it.
HRESULT CoGetClassObject(REFCLSID rclsid, DWORD dwClsContext, COSERVERINFO*, REFIID riid, LPVOID* ppv) {
  if (!ppv) return E_INVALIDARG;
  *ppv = nullptr;
  if (t_init_count == 0) return CO_E_NOTINITIALIZED;
  std::lock_guard<std::recursive_mutex> guard(lock());
  // The first entry with the same CLSID and at least one common context bit wins, even if it then
  // refuses riid.
  for (const RegisteredClass& rc : registered())
    if (rc.clsid == rclsid && (rc.context & dwClsContext)) return rc.object->QueryInterface(riid, ppv);
  const std::string path = (dwClsContext & CLSCTX_INPROC_SERVER) ? inproc_server_path(rclsid) : std::string();
  if (path.empty()) {
    // Not in process: a program registered under LocalServer32 may serve it.
    if (dwClsContext & CLSCTX_LOCAL_SERVER) return com::detail::local_class_object(rclsid, riid, ppv);
    return REGDB_E_CLASSNOTREG;
  }
  Library* lib = nullptr;
  const HRESULT hr = load_library(path, &lib);
  // A library that is registered but fails to load ends the search; the local server is tried only
  // when no path was found.
  if (FAILED(hr)) return hr;
  return lib->get_class_object(rclsid, riid, ppv);
}

HRESULT CoCreateInstance(REFCLSID rclsid, LPUNKNOWN pUnkOuter, DWORD dwClsContext, REFIID riid, LPVOID* ppv) {
  if (!ppv) return E_POINTER;
  *ppv = nullptr;
  // An outer object needs the inner one's own IUnknown to control its lifetime, so with
  // aggregation no other interface may be asked for.
  if (pUnkOuter && riid != IID_IUnknown) return CLASS_E_NOAGGREGATION;
  ComPtr<IClassFactory> factory;
  const HRESULT hr = CoGetClassObject(rclsid, dwClsContext, nullptr, IID_IClassFactory, factory.put_void());
  if (FAILED(hr)) return hr;
  return factory->CreateInstance(pUnkOuter, riid, ppv);
}

HRESULT CoRegisterClassObject(REFCLSID rclsid, LPUNKNOWN pUnk, DWORD dwClsContext, DWORD,
                              LPDWORD lpdwRegister) {
  if (!pUnk || !lpdwRegister) return E_INVALIDARG;
  std::lock_guard<std::recursive_mutex> guard(lock());
  *lpdwRegister = g_next_cookie++;
  registered().push_back(RegisteredClass{rclsid, ComPtr<IUnknown>(pUnk), dwClsContext, *lpdwRegister});
  return S_OK;
}

HRESULT CoRevokeClassObject(DWORD dwRegister) {
  ComPtr<IUnknown> object;  // released outside the lock
  {
    std::lock_guard<std::recursive_mutex> guard(lock());
    auto& list = registered();
    for (auto it = list.begin(); it != list.end(); ++it) {
      if (it->cookie == dwRegister) {
        // Moved out before the erase, so that the last Release, which runs the object's own code,
        // does not happen with the lock held. A pointer still null at the end means that the
        // cookie was not found.
        object = std::move(it->object);
        list.erase(it);
        break;
      }
    }
  }
  return object ? S_OK : CO_E_OBJNOTREG;
}

void CoFreeUnusedLibraries() {
  std::lock_guard<std::recursive_mutex> guard(lock());
  auto& list = libraries();
  for (auto it = list.begin(); it != list.end();) {
    // A library without DllCanUnloadNow stays loaded.
    if (it->can_unload_now && it->can_unload_now() == S_OK) {
      dlclose(it->handle);
      it = list.erase(it);
    } else {
      ++it;
    }
  }
}

namespace com::detail {
// The class objects this process registered for local-server activation, each with a reference.
std::vector<std::pair<CLSID, ComPtr<IUnknown>>> local_class_objects() {
  // A copy, so run_local_server can go through it without the lock and a later revoke does not
  // destroy the objects it serves. Classes registered afterwards are not in it.
  std::vector<std::pair<CLSID, ComPtr<IUnknown>>> out;
  std::lock_guard<std::recursive_mutex> guard(lock());
  for (const RegisteredClass& rc : registered()) {
    if (!(rc.context & CLSCTX_LOCAL_SERVER)) continue;
    out.emplace_back(rc.clsid, rc.object);
  }
  return out;
}
}  // namespace com::detail
