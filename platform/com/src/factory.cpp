/*
 * Creates COM objects by class ID and records their classes in the registry, both driven by a
 * table of ClassEntry. get_class_object finds an entry and wraps its create function in a
 * ClassFactory, whose CreateInstance then builds objects and queries them for the wanted
 * interface. register_classes walks the same table to write or delete the CLSID keys, and
 * module_path_of can supply the path they store.
 */
#include "com/factory.h"

#include "text.h"
#include "win32/registry.h"

#include <dlfcn.h>
#include <limits.h>
#include <stdlib.h>

#include <new>
#include <string>

namespace com {

ClassFactory::ClassFactory(REFCLSID clsid, CreateInstanceFn create)
    : CBaseObject("ClassFactory"), m_clsid(clsid), m_create(create) {}

STDMETHODIMP ClassFactory::CreateInstance(IUnknown* pUnkOuter, REFIID riid, void** ppv) {
  if (!ppv) return E_POINTER;
  *ppv = nullptr;
  // An aggregated object can only hand its non-delegating IUnknown to the outer object.
  if (pUnkOuter && riid != IID_IUnknown) return CLASS_E_NOAGGREGATION;
  // Starts as success because a creator may leave it untouched. A null object with no error set is
  // then reported as E_OUTOFMEMORY.
  HRESULT hr = S_OK;
  CUnknown* obj = m_create(pUnkOuter, &hr);
  if (!obj) return FAILED(hr) ? hr : E_OUTOFMEMORY;
  if (FAILED(hr)) {
    // No reference has been handed out yet, so the object is deleted directly.
    delete obj;
    return hr;
  }
  // Holds the object while it is queried, so that a failed query deletes it.
  obj->NonDelegatingAddRef();
  // The non-delegating call matters under aggregation, where plain QueryInterface would go to the
  // outer object. On success the caller's reference outlives the release below.
  hr = obj->NonDelegatingQueryInterface(riid, ppv);
  obj->NonDelegatingRelease();
  return hr;
}

STDMETHODIMP ClassFactory::LockServer(BOOL fLock) {
  lock_server(fLock != FALSE);
  return S_OK;
}

HRESULT get_class_object(const ClassEntry* table, int count, REFCLSID rclsid, REFIID riid, void** ppv) {
  if (!ppv) return E_POINTER;
  *ppv = nullptr;
  // Checked before the search, so an unsupported IID gives E_NOINTERFACE even for an unknown
  // class, and no factory is allocated for it.
  if (riid != IID_IUnknown && riid != IID_IClassFactory) return E_NOINTERFACE;
  for (int i = 0; i < count; ++i) {
    // Entries without a create function cannot be instantiated, yet register_classes still
    // registers them if they have a class ID.
    if (!table[i].create || !table[i].clsid || *table[i].clsid != rclsid) continue;
    auto* factory = new (std::nothrow) ClassFactory(rclsid, table[i].create);
    if (!factory) return E_OUTOFMEMORY;
    return factory->QueryInterface(riid, ppv);
  }
  return CLASS_E_CLASSNOTAVAILABLE;
}

namespace {

std::u16string clsid_key(REFCLSID clsid) { return u"CLSID\\" + guid_to_u16string(clsid); }

LSTATUS set_string(HKEY key, LPCWSTR name, LPCWSTR value) {
  size_t n = 0;
  while (value[n]) ++n;
  // The size is in bytes and includes the terminator: "Both" gives (4 + 1) * 2 = 10.
  return RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value),
                        static_cast<DWORD>((n + 1) * sizeof(WCHAR)));
}

}  // namespace

HRESULT register_inproc_server(REFCLSID clsid, LPCWSTR name, LPCWSTR module_path, LPCWSTR threading_model) {
  if (!module_path || !*module_path) return E_INVALIDARG;
  HKEY key = nullptr;
  // Opens the key if it already exists, so registering again overwrites the values.
  LSTATUS st = RegCreateKeyExW(HKEY_CLASSES_ROOT, clsid_key(clsid).c_str(), 0, nullptr,
                               REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, nullptr, &key, nullptr);
  if (st != ERROR_SUCCESS) return HRESULT_FROM_WIN32(static_cast<uint32_t>(st));
  if (name) st = set_string(key, nullptr, name);
  HKEY server = nullptr;
  // Each step runs only if st is still success, so the first error is the one returned, while
  // opened keys are closed on either path.
  if (st == ERROR_SUCCESS)
    st = RegCreateKeyExW(key, u"InprocServer32", 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, nullptr,
                         &server, nullptr);
  if (st == ERROR_SUCCESS) {
    st = set_string(server, nullptr, module_path);
    if (st == ERROR_SUCCESS)
      st = set_string(server, u"ThreadingModel", threading_model ? threading_model : u"Both");
    RegCloseKey(server);
  }
  RegCloseKey(key);
  return st == ERROR_SUCCESS ? S_OK : HRESULT_FROM_WIN32(static_cast<uint32_t>(st));
}

HRESULT unregister_inproc_server(REFCLSID clsid) {
  const LSTATUS st = RegDeleteTreeW(HKEY_CLASSES_ROOT, clsid_key(clsid).c_str());
  // A missing key counts as success, so unregistering twice is harmless.
  if (st == ERROR_SUCCESS || st == ERROR_FILE_NOT_FOUND) return S_OK;
  return HRESULT_FROM_WIN32(static_cast<uint32_t>(st));
}

HRESULT register_classes(const ClassEntry* table, int count, LPCWSTR module_path, bool do_register) {
  HRESULT result = S_OK;
  for (int i = 0; i < count; ++i) {
    if (!table[i].clsid) continue;
    const HRESULT hr = do_register ? register_inproc_server(*table[i].clsid, table[i].name, module_path,
                                                            table[i].threading_model)
                                   : unregister_inproc_server(*table[i].clsid);
    if (FAILED(hr)) {
      // Registration stops at the first failure and leaves earlier entries registered. Removal
      // goes on through the table and returns the first error.
      if (do_register) return hr;
      if (SUCCEEDED(result)) result = hr;
    }
  }
  return result;
}

namespace detail {

std::u16string module_path_of(const void* address) {
  Dl_info info{};
  if (!dladdr(address, &info) || !info.dli_fname || !*info.dli_fname) return {};
  char full[PATH_MAX];
  // The loader may report a relative path, which would depend on the current directory, so it is
  // made absolute where possible.
  const char* path = realpath(info.dli_fname, full) ? full : info.dli_fname;
  return to_u16(path);
}

}  // namespace detail

}  // namespace com
