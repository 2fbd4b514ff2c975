// Module entry points: the filter's class factory and its registration, with the extra
// HKEY_CLASSES_ROOT "Filter\{CLSID}" key.
#include <ModulePages.h>

#include "mp4mux_filter.h"
#include "mp4mux_page.h"

using veltrane::mp4muxer::CMP4MuxerFilter;

CFactoryTemplate g_Templates[] = {
    {u"Veltrane MP4 Multiplexer", &CLSID_MP4Muxer, CMP4MuxerFilter::CreateInstance, nullptr,
     veltrane::mp4muxer::MP4MuxerSetup()},
    {u"About Page", &CLSID_MP4MuxerAboutPage, CM4PropPageAbout::CreateInstance, nullptr, nullptr},
    {u"Property Page", &CLSID_MP4MuxerPropPage, veltrane::mp4muxer::CMP4MuxerPropPage::CreateInstance,
     nullptr, nullptr},
};

// The about page names this module.
const AboutTexts& ModuleAboutTexts() {
  static const AboutTexts texts = {u"Veltrane MP4 Multiplexer", u"8.5.0.9062", u"2009-09-01",
                                   u"Copyright (C) Veltrane", u"www.veltrane.example"};
  return texts;
}
int g_cTemplates = sizeof(g_Templates) / sizeof(g_Templates[0]);

namespace {
const DShowModuleExtras kExtras = {{&CLSID_MP4Muxer}};
}  // namespace

DSHOW_FILTER_MODULE_ENTRY_POINTS_WITH(kExtras)
