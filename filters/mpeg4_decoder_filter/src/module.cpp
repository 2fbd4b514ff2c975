// Module entry points: the decoder filter's class factory and its registration.
#include "mpeg4dec_filter.h"

CFactoryTemplate g_Templates[] = {
    {u"Veltrane MPEG-4 Video Decoder", &CLSID_Mpeg4Decoder, CMpeg4DecFilter::CreateInstance, nullptr,
     Mpeg4DecoderSetup()},
};
int g_cTemplates = sizeof(g_Templates) / sizeof(g_Templates[0]);

MODULE_EXPORT HRESULT DllGetClassObject(REFCLSID rclsid, REFIID riid, void** ppv) {
  return DShowGetClassObject(g_Templates, g_cTemplates, rclsid, riid, ppv);
}

MODULE_EXPORT HRESULT DllCanUnloadNow() { return com::can_unload_now(); }

MODULE_EXPORT HRESULT DllRegisterServer() { return AMovieDllRegisterServer2(TRUE); }

MODULE_EXPORT HRESULT DllUnregisterServer() { return AMovieDllRegisterServer2(FALSE); }
