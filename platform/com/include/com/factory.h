// Class factories, object creation by class identifier, and the registration of in-process servers.
//
// CoCreateInstance looks for the class first among the class objects this process registered
// (CoRegisterClassObject), then under HKEY_CLASSES_ROOT\CLSID\{clsid}\InprocServer32, whose default
// value names a shared library. The library is loaded once and asked through its exported
// DllGetClassObject; CoFreeUnusedLibraries unloads the libraries whose DllCanUnloadNow answers S_OK.
// A thread must call CoInitialize(Ex) before it creates objects (CO_E_NOTINITIALIZED otherwise).
#pragma once

#include "com/unknown.h"
#include "com/refcount.h"

#include <string>

DEFINE_GUID(IID_IClassFactory, 0x00000001, 0x0000, 0x0000, 0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46);

struct IClassFactory : public IUnknown {
  virtual HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown* pUnkOuter, REFIID riid, void** ppvObject) = 0;
  virtual HRESULT STDMETHODCALLTYPE LockServer(BOOL fLock) = 0;
};
using LPCLASSFACTORY = IClassFactory*;

// Execution contexts.
#define CLSCTX_INPROC_SERVER 0x1
#define CLSCTX_INPROC_HANDLER 0x2
#define CLSCTX_LOCAL_SERVER 0x4
#define CLSCTX_REMOTE_SERVER 0x10
#define CLSCTX_INPROC (CLSCTX_INPROC_SERVER | CLSCTX_INPROC_HANDLER)
#define CLSCTX_SERVER (CLSCTX_INPROC_SERVER | CLSCTX_LOCAL_SERVER | CLSCTX_REMOTE_SERVER)
#define CLSCTX_ALL (CLSCTX_INPROC_SERVER | CLSCTX_INPROC_HANDLER | CLSCTX_LOCAL_SERVER | CLSCTX_REMOTE_SERVER)

// Apartment kinds.
#define COINIT_MULTITHREADED 0x0
#define COINIT_APARTMENTTHREADED 0x2
#define COINIT_DISABLE_OLE1DDE 0x4
#define COINIT_SPEED_OVER_MEMORY 0x8

// Class object registration.
#define REGCLS_SINGLEUSE 0
#define REGCLS_MULTIPLEUSE 1
#define REGCLS_MULTI_SEPARATE 2
#define REGCLS_SUSPENDED 4

#ifndef RPC_E_CHANGED_MODE
#define RPC_E_CHANGED_MODE HR(0x80010106)
#endif
#ifndef CO_E_OBJNOTREG
#define CO_E_OBJNOTREG HR(0x800401FB)
#endif

struct COSERVERINFO;

// Entry points of an in-process server module (exported with MODULE_EXPORT).
using LPFNGETCLASSOBJECT = HRESULT(STDAPICALLTYPE*)(REFCLSID rclsid, REFIID riid, LPVOID* ppv);
using LPFNCANUNLOADNOW = HRESULT(STDAPICALLTYPE*)();
using LPFNREGISTERSERVER = HRESULT(STDAPICALLTYPE*)();

// Per thread: S_OK the first time, S_FALSE again (each call needs a CoUninitialize),
// RPC_E_CHANGED_MODE when the thread already chose the other apartment kind.
[[nodiscard]] PLATFORM_API HRESULT CoInitialize(LPVOID pvReserved);
[[nodiscard]] PLATFORM_API HRESULT CoInitializeEx(LPVOID pvReserved, DWORD dwCoInit);
PLATFORM_API void CoUninitialize();
[[nodiscard]] PLATFORM_API HRESULT OleInitialize(LPVOID pvReserved);
PLATFORM_API void OleUninitialize();

// REGDB_E_CLASSNOTREG when the class is not registered for the contexts asked for,
// HRESULT_FROM_WIN32(ERROR_MOD_NOT_FOUND) when its library cannot be loaded, CO_E_ERRORINDLL when it
// has no DllGetClassObject, CLASS_E_NOAGGREGATION for an outer object with an IID other than IUnknown.
[[nodiscard]] PLATFORM_API HRESULT CoCreateInstance(REFCLSID rclsid, LPUNKNOWN pUnkOuter, DWORD dwClsContext,
                                                    REFIID riid, LPVOID* ppv);
[[nodiscard]] PLATFORM_API HRESULT CoGetClassObject(REFCLSID rclsid, DWORD dwClsContext,
                                                    COSERVERINFO* pServerInfo, REFIID riid, LPVOID* ppv);
// Makes a class object of this process creatable by CLSID (it is held with one reference).
[[nodiscard]] PLATFORM_API HRESULT CoRegisterClassObject(REFCLSID rclsid, LPUNKNOWN pUnk, DWORD dwClsContext,
                                                         DWORD flags, LPDWORD lpdwRegister);
PLATFORM_API HRESULT CoRevokeClassObject(DWORD dwRegister);
PLATFORM_API void CoFreeUnusedLibraries();

namespace com {

// Creates an object of one class; the object starts with no reference (as CUnknown does).
using CreateInstanceFn = CUnknown* (*)(LPUNKNOWN pUnkOuter, HRESULT* phr);

// A class factory over one creation function. CreateInstance refuses aggregation for an IID other
// than IUnknown (CLASS_E_NOAGGREGATION), deletes an object whose creation reported failure, and hands
// out the interface through the object's non-delegating QueryInterface.
class PLATFORM_API ClassFactory final : public RefCounted<IClassFactory, IID_IClassFactory>,
                                        public CBaseObject {
 public:
  ClassFactory(REFCLSID clsid, CreateInstanceFn create);
  STDMETHODIMP CreateInstance(IUnknown* pUnkOuter, REFIID riid, void** ppv) override;
  STDMETHODIMP LockServer(BOOL fLock) override;
  const CLSID& clsid() const { return m_clsid; }

 private:
  ~ClassFactory() = default;
  CLSID m_clsid;
  CreateInstanceFn m_create;
};

// One class of a module, for DllGetClassObject and DllRegisterServer.
struct ClassEntry {
  const CLSID* clsid;
  LPCWSTR name;             // default value of HKCR\CLSID\{clsid}
  CreateInstanceFn create;  // null: registered only, no factory
  LPCWSTR threading_model;  // null: "Both"
};

// DllGetClassObject over a table: a new ClassFactory for the class; CLASS_E_CLASSNOTAVAILABLE when
// the table does not have it, E_POINTER for a null ppv.
[[nodiscard]] PLATFORM_API HRESULT get_class_object(const ClassEntry* table, int count, REFCLSID rclsid,
                                                    REFIID riid, void** ppv);

// Writes HKCR\CLSID\{clsid} (default value: name) and its InprocServer32 subkey (default value: the
// module's full path, "ThreadingModel": threading_model or "Both").
[[nodiscard]] PLATFORM_API HRESULT register_inproc_server(REFCLSID clsid, LPCWSTR name, LPCWSTR module_path,
                                                          LPCWSTR threading_model);
// Removes HKCR\CLSID\{clsid} with everything below it; S_OK when it was not there.
[[nodiscard]] PLATFORM_API HRESULT unregister_inproc_server(REFCLSID clsid);
// Registers (or unregisters) every class of the table with the given module path.
[[nodiscard]] PLATFORM_API HRESULT register_classes(const ClassEntry* table, int count, LPCWSTR module_path,
                                                    bool do_register);

namespace detail {
// Compiled into every module that includes this header (hidden), so its address names that module.
inline void module_anchor() {}
PLATFORM_API std::u16string module_path_of(const void* address);
}  // namespace detail

// Full path of the module (shared library or program) whose code calls this.
inline std::u16string this_module_path() {
  return detail::module_path_of(reinterpret_cast<const void*>(&detail::module_anchor));
}

}  // namespace com
