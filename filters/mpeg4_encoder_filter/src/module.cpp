// Module entry points: class factory, COM and media-framework registration with the extra
// "Filter\{CLSID}" key and the video compressor category; the settings key goes at removal.
#include <ModulePages.h>
#include <dshow/comptr.h>
#include <win32/registry.h>

#include "m4enc_filter.h"
#include "m4enc_list_page.h"
#include "m4enc_main_page.h"

// Publishes the encoder filter and its property pages to COM and enters the filter in the mapper's
// video compressor category. The template table pairs each class identifier with its creation
// function, and the class factory lookup searches it. Registration runs through the runtime first,
// then the extra filter key, then the mapper. Removal takes them back in the same order and ends
// with the user's settings.
CFactoryTemplate g_Templates[] = {
    {u"Veltrane MPEG-4 Video Encoder", &CLSID_MP4_DSEncoder, CMP4_DSEncoder::CreateInstance, nullptr,
     Mp4EncFilterSetup()},
    {u"Main Property Page", &CLSID_MP4EncMainPage, CMainEncoderPropPage::CreateInstance, nullptr, nullptr},
    {u"Advanced Property Page", &CLSID_MP4EncAdvancedPage, CPropPageSettings::CreateInstance, nullptr,
     nullptr},
    {u"About Property Page", &CLSID_MP4EncAboutPage, CM4PropPageAbout::CreateInstance, nullptr, nullptr},
};
int g_cTemplates = sizeof(g_Templates) / sizeof(g_Templates[0]);

// The about page names this module.
const AboutTexts& ModuleAboutTexts() {
  static const AboutTexts texts = {u"Veltrane MPEG-4 Video Encoder", u"8.5.0.9062", u"2009-09-01",
                                   u"Copyright (C) Veltrane", u"www.veltrane.example"};
  return texts;
}

namespace {

// Goes into the category record in place of the setup data's own merit, which is one lower at
// 0x1FFFFF.
constexpr DWORD kCategoryMerit = 0x200000;

// Turns a success that brings no object into E_FAIL, so callers may use the mapper after checking
// the result alone.
HRESULT CreateMapper(IFilterMapper2** mapper) {
  *mapper = nullptr;
  HRESULT hr = CoCreateInstance(CLSID_FilterMapper2, nullptr, CLSCTX_INPROC_SERVER, IID_IFilterMapper2,
                                reinterpret_cast<void**>(mapper));
  if (SUCCEEDED(hr) && !*mapper) hr = E_FAIL;
  return hr;
}

}  // namespace

MODULE_EXPORT HRESULT DllGetClassObject(REFCLSID rclsid, REFIID riid, void** ppv) {
  return DShowGetClassObject(g_Templates, g_cTemplates, rclsid, riid, ppv);
}

MODULE_EXPORT HRESULT DllCanUnloadNow() { return com::can_unload_now(); }

MODULE_EXPORT HRESULT DllRegisterServer() {
  HRESULT hr = AMovieDllRegisterServer2(TRUE);
  if (FAILED(hr)) return hr;
  RegisterFilterKey(CLSID_MP4_DSEncoder, TRUE);
  ComPtr<IFilterMapper2> mapper;
  hr = CreateMapper(mapper.put());
  if (FAILED(hr)) return hr;
  const AMOVIESETUP_FILTER* setup = Mp4EncFilterSetup();
  REGFILTER2 rf2{};
  // Version 1 is the layout that reads cPins and rgPins.
  rf2.dwVersion = 1;
  rf2.dwMerit = kCategoryMerit;
  rf2.cPins = setup->nPins;
  rf2.rgPins = setup->lpPin;
  // The setup name also serves as the instance name. DllUnregisterServer looks the entry up by it,
  // so both must pass the same string.
  hr = mapper->RegisterFilter(CLSID_MP4_DSEncoder, setup->strName, nullptr, &CLSID_VideoCompressorCategory,
                              setup->strName, &rf2);
  return hr;
}

MODULE_EXPORT HRESULT DllUnregisterServer() {
  HRESULT hr = AMovieDllRegisterServer2(FALSE);
  // Keeps the runtime's outcome, replaced only when the mapper cannot be created.
  HRESULT result = hr;
  if (SUCCEEDED(hr)) {
    RegisterFilterKey(CLSID_MP4_DSEncoder, FALSE);
    ComPtr<IFilterMapper2> mapper;
    const HRESULT m = CreateMapper(mapper.put());
    if (FAILED(m)) {
      result = m;
    } else {
      mapper->UnregisterFilter(&CLSID_VideoCompressorCategory, Mp4EncFilterSetup()->strName,
                               CLSID_MP4_DSEncoder);
      mapper.reset();
    }
  }
  // The stored settings go in every case.
  RegDeleteKeyW(HKEY_CURRENT_USER, u"Software\\Veltrane\\Veltrane MPEG-4 Video Encoder");
  return result;
}
