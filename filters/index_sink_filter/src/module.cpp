// Module entry points of index_sink_filter: the sink's class factory and its registration (merit
// 0x1FFFFF, so that automatic graph building never picks it).
#include <ModulePages.h>

#include "sink_filter.h"
#include "sink_page.h"

CFactoryTemplate g_Templates[] = {
    {u"Veltrane Sink Filter", &CLSID_IndexSink, CSink::CreateInstance, nullptr, IndexSinkSetup()},
    {u"About Property Page", &CLSID_IndexSinkAboutPage, CM4PropPageAbout::CreateInstance, nullptr, nullptr},
    {u"Property Page", &CLSID_IndexSinkPropPage, CSinkProperty::CreateInstance, nullptr, nullptr},
};
int g_cTemplates = sizeof(g_Templates) / sizeof(g_Templates[0]);

// The about page names this module.
const AboutTexts& ModuleAboutTexts() {
  static const AboutTexts texts = {u"Veltrane Sink Filter", u"8.5.0.9062", u"2009-09-01",
                                   u"Copyright (C) Veltrane", u"www.veltrane.example"};
  return texts;
}

MODULE_EXPORT HRESULT DllGetClassObject(REFCLSID rclsid, REFIID riid, void** ppv) {
  return DShowGetClassObject(g_Templates, g_cTemplates, rclsid, riid, ppv);
}

MODULE_EXPORT HRESULT DllCanUnloadNow() { return com::can_unload_now(); }

MODULE_EXPORT HRESULT DllRegisterServer() { return AMovieDllRegisterServer2(TRUE); }

MODULE_EXPORT HRESULT DllUnregisterServer() { return AMovieDllRegisterServer2(FALSE); }
