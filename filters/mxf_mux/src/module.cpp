// Module entry points: the filter's class factory and its registration, with the extra
// HKEY_CLASSES_ROOT "Filter\{CLSID}" key.
#include <ModulePages.h>

#include "mxf_mux_page.h"
#include "mxf_muxer.h"

using veltrane::mxfmuxer::CLSID_MXFMuxer;
using veltrane::mxfmuxer::CMXFMuxer;

CFactoryTemplate g_Templates[] = {
    {u"Veltrane MXF Multiplexer", &CLSID_MXFMuxer, CMXFMuxer::CreateInstance, nullptr,
     veltrane::mxfmuxer::MXFMuxerSetup()},
    {u"Veltrane MXF Multiplexer About Page", &veltrane::mxfmuxer::CLSID_MXFMuxerAboutPage,
     CM4PropPageAbout::CreateInstance, nullptr, nullptr},
    {u"Veltrane MXF Multiplexer Property Page", &veltrane::mxfmuxer::CLSID_MXFMuxerPropPage,
     veltrane::mxfmuxer::CMXFMuxerPropPage::CreateInstance, nullptr, nullptr},
};
int g_cTemplates = sizeof(g_Templates) / sizeof(g_Templates[0]);

// The about page names this module.
const AboutTexts& ModuleAboutTexts() {
  static const AboutTexts texts = {u"Veltrane MXF Multiplexer", u"8.5.0.9062", u"2009-09-01",
                                   u"Copyright (C) Veltrane", u"www.veltrane.example"};
  return texts;
}

namespace {
const DShowModuleExtras kExtras = {{&CLSID_MXFMuxer}};
}  // namespace

DSHOW_FILTER_MODULE_ENTRY_POINTS_WITH(kExtras)
