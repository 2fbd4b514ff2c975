// The proxy library that clients load to reach MetaReader objects in the Dravit process.
#include "proxy.h"

extern "C" MODULE_EXPORT HRESULT STDAPICALLTYPE DllGetClassObject(REFCLSID rclsid, REFIID riid, LPVOID* ppv) {
  if (!ppv) return E_POINTER;
  *ppv = nullptr;
  if (rclsid != CLSID_MetaReaderProxyStub) return CLASS_E_CLASSNOTAVAILABLE;
  IUnknown* f = dravit::new_proxy_stub_factory();
  const HRESULT hr = f->QueryInterface(riid, ppv);
  f->Release();
  return hr;
}

extern "C" MODULE_EXPORT HRESULT STDAPICALLTYPE DllCanUnloadNow() { return com::can_unload_now(); }
