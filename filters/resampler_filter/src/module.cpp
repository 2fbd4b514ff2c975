// Module entry points: the filter's class factory and registration, with the extra
// HKEY_CLASSES_ROOT "Filter\{CLSID}" key.
#include "resampler_filter.h"

CFactoryTemplate g_Templates[] = {
    {u"Veltrane Audio Resampler", &CLSID_AudioResampler, CAudioResamplerFilter::CreateInstance, nullptr,
     AudioResamplerSetup()},
};
int g_cTemplates = sizeof(g_Templates) / sizeof(g_Templates[0]);

MODULE_EXPORT HRESULT DllGetClassObject(REFCLSID rclsid, REFIID riid, void** ppv) {
  return DShowGetClassObject(g_Templates, g_cTemplates, rclsid, riid, ppv);
}

MODULE_EXPORT HRESULT DllCanUnloadNow() { return com::can_unload_now(); }

MODULE_EXPORT HRESULT DllRegisterServer() {
  if (FAILED(AMovieDllRegisterServer2(TRUE))) return E_FAIL;
  RegisterFilterKey(CLSID_AudioResampler, TRUE);
  return S_OK;
}

MODULE_EXPORT HRESULT DllUnregisterServer() {
  HRESULT hr = AMovieDllRegisterServer2(FALSE);
  if (FAILED(hr)) return hr;
  RegisterFilterKey(CLSID_AudioResampler, FALSE);
  return hr;
}
