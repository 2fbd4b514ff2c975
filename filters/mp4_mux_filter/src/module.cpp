// Module entry points: the filter's class factory and its registration, with the extra
// HKEY_CLASSES_ROOT "Filter\{CLSID}" key.
#include "mp4mux_filter.h"

using veltrane::mp4muxer::CLSID_MP4Muxer;
using veltrane::mp4muxer::CMP4MuxerFilter;

CFactoryTemplate g_Templates[] = {
    {u"Veltrane MP4 Multiplexer", &CLSID_MP4Muxer, CMP4MuxerFilter::CreateInstance, nullptr,
     veltrane::mp4muxer::MP4MuxerSetup()},
};
int g_cTemplates = sizeof(g_Templates) / sizeof(g_Templates[0]);

MODULE_EXPORT HRESULT DllGetClassObject(REFCLSID rclsid, REFIID riid, void** ppv) {
  return DShowGetClassObject(g_Templates, g_cTemplates, rclsid, riid, ppv);
}

MODULE_EXPORT HRESULT DllCanUnloadNow() { return com::can_unload_now(); }

MODULE_EXPORT HRESULT DllRegisterServer() {
  if (FAILED(AMovieDllRegisterServer2(TRUE))) return E_FAIL;
  RegisterFilterKey(CLSID_MP4Muxer, TRUE);
  return S_OK;
}

MODULE_EXPORT HRESULT DllUnregisterServer() {
  HRESULT hr = AMovieDllRegisterServer2(FALSE);
  if (SUCCEEDED(hr)) RegisterFilterKey(CLSID_MP4Muxer, FALSE);
  return hr;
}
