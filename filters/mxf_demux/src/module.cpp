// Module entry points: the filter's class factory and its registration, with the extra
// HKEY_CLASSES_ROOT "Filter\{CLSID}" key.
#include <ModulePages.h>

#include "mxf_page.h"
#include "mxf_splitter.h"

namespace veltrane::mxfsplitter {
const AMOVIESETUP_FILTER* MXFSplitterSetup();
}

using veltrane::mxfsplitter::CLSID_MXFSplitter;
using veltrane::mxfsplitter::CMXFSplitterFilter;

CFactoryTemplate g_Templates[] = {
    {u"Veltrane MXF Demultiplexer", &CLSID_MXFSplitter, CMXFSplitterFilter::CreateInstance, nullptr,
     veltrane::mxfsplitter::MXFSplitterSetup()},
    {u"Veltrane MXF Demultiplexer About Page", &veltrane::mxfsplitter::CLSID_MXFSplitterAboutPage,
     CM4PropPageAbout::CreateInstance, nullptr, nullptr},
    {u"Veltrane MXF Demultiplexer Property Page", &veltrane::mxfsplitter::CLSID_MXFSplitterPropPage,
     veltrane::mxfsplitter::CMXFDemuxerPropPage::CreateInstance, nullptr, nullptr},
};
int g_cTemplates = sizeof(g_Templates) / sizeof(g_Templates[0]);

// The about page names this module.
const AboutTexts& ModuleAboutTexts() {
  static const AboutTexts texts = {u"Veltrane MXF Demultiplexer", u"8.5.0.9062", u"2009-09-01",
                                   u"Copyright (C) Veltrane", u"www.veltrane.example"};
  return texts;
}

MODULE_EXPORT HRESULT DllGetClassObject(REFCLSID rclsid, REFIID riid, void** ppv) {
  return DShowGetClassObject(g_Templates, g_cTemplates, rclsid, riid, ppv);
}

MODULE_EXPORT HRESULT DllCanUnloadNow() { return com::can_unload_now(); }

MODULE_EXPORT HRESULT DllRegisterServer() {
  HRESULT hr = AMovieDllRegisterServer2(TRUE);
  if (FAILED(hr)) return hr;
  RegisterFilterKey(CLSID_MXFSplitter, TRUE);
  return hr;
}

MODULE_EXPORT HRESULT DllUnregisterServer() {
  HRESULT hr = AMovieDllRegisterServer2(FALSE);
  if (SUCCEEDED(hr)) RegisterFilterKey(CLSID_MXFSplitter, FALSE);
  return hr;
}
