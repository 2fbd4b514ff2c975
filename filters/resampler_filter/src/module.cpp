// Module entry points: the filter's class factory and registration, with the extra
// HKEY_CLASSES_ROOT "Filter\{CLSID}" key.
#include <ModulePages.h>

#include "resampler_filter.h"
#include "resampler_page.h"

CFactoryTemplate g_Templates[] = {
    {u"Veltrane Audio Resampler", &CLSID_AudioResampler, CAudioResamplerFilter::CreateInstance, nullptr,
     AudioResamplerSetup()},
    {u"Property Page", &CLSID_AudioResamplerPropPage, CARPropPage::CreateInstance, nullptr, nullptr},
    {u"About Property Page", &CLSID_AudioResamplerAboutPage, CM4PropPageAbout::CreateInstance, nullptr,
     nullptr},
};
int g_cTemplates = sizeof(g_Templates) / sizeof(g_Templates[0]);

// The about page names this module.
const AboutTexts& ModuleAboutTexts() {
  static const AboutTexts texts = {u"Veltrane Audio Resampler", u"8.5.0.9062", u"2009-09-01",
                                   u"Copyright (C) Veltrane", u"www.veltrane.example"};
  return texts;
}

namespace {
const DShowModuleExtras kExtras = {{&CLSID_AudioResampler}};
}  // namespace

DSHOW_FILTER_MODULE_ENTRY_POINTS_WITH(kExtras)
