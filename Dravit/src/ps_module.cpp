// The proxy library that clients load to reach MetaReader objects in the Dravit process.
#include "proxy.h"

extern "C" MODULE_EXPORT HRESULT STDAPICALLTYPE DllGetClassObject(REFCLSID rclsid, REFIID riid, LPVOID* ppv) {
  if (!ppv) return E_POINTER;
  *ppv = nullptr;
  if (rclsid != CLSID_MetaReaderProxyStub) return CLASS_E_CLASSNOTAVAILABLE;
  const auto f = ComPtr<IUnknown>::Attach(dravit::new_proxy_stub_factory());
  return f->QueryInterface(riid, ppv);
}

extern "C" MODULE_EXPORT HRESULT STDAPICALLTYPE DllCanUnloadNow() { return com::can_unload_now(); }
