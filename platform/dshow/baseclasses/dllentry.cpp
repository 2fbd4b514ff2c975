#include "dllsetup.h"
#include "filterreg.h"

HRESULT AMovieDllRegisterServer2(BOOL bRegister) {
  return DShowRegisterTemplates(g_Templates, g_cTemplates, bRegister);
}

HRESULT DShowModuleRegister(BOOL bRegister, const DShowModuleExtras& extras) {
  HRESULT hr = AMovieDllRegisterServer2(bRegister);
  if (FAILED(hr)) return hr;
  for (const CLSID* clsid : extras.filterKeys) {
    if (!clsid) continue;
    if (HRESULT k = RegisterFilterKey(*clsid, bRegister); FAILED(k)) return k;
  }
  if (extras.step) {
    if (HRESULT s = extras.step(bRegister); FAILED(s)) return s;
  }
  return hr;
}
