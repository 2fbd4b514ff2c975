// Module entry points: the decoder filter's class factory and its registration.
#include <ModulePages.h>

#include "mpeg4dec_filter.h"

CFactoryTemplate g_Templates[] = {
    {u"Veltrane MPEG-4 Video Decoder", &CLSID_Mpeg4Decoder, CMpeg4DecFilter::CreateInstance, nullptr,
     Mpeg4DecoderSetup()},
    {u"Settings", &CLSID_Mpeg4DecoderSettingsPage, CM4PropPageSettings::CreateInstance, nullptr, nullptr},
    {u"About", &CLSID_Mpeg4DecoderAboutPage, CM4PropPageAbout::CreateInstance, nullptr, nullptr},
};
int g_cTemplates = sizeof(g_Templates) / sizeof(g_Templates[0]);

// The about page names this module.
const AboutTexts& ModuleAboutTexts() {
  static const AboutTexts texts = {u"Veltrane MPEG-4 Video Decoder", u"8.5.0.9062", u"2009-09-01",
                                   u"Copyright (C) Veltrane", u"www.veltrane.example"};
  return texts;
}

DSHOW_FILTER_MODULE_ENTRY_POINTS()
