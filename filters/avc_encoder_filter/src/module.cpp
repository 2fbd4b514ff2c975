// Module entry points: class factory, COM and media-framework registration with the extra
// "Filter\{CLSID}" key and the video compressor category.
#include <dshow/comptr.h>
#include <win32/registry.h>

#include "h264enc_filter.h"
#include "h264enc_main_page.h"
#include "h264enc_pages.h"

// Supplies the module's class table and its registration step. Of the four rows, only the encoder
// filter's carries setup data; the three property pages have none. The entry-point macro takes
// kExtras, which names the filter's class and ModuleStep. ModuleStep passes its flag to
// CompressorCategory, which adds or removes the category record using the same setup data.
CFactoryTemplate g_Templates[] = {
    {u"Veltrane AVC/H.264 Video Encoder", &CLSID_H264EncFilter, CH264EncFilter::CreateInstance, nullptr,
     H264EncFilterSetup()},
    {u"Main settings", &CLSID_H264EncMainPage, CMainSettingsPropPage::CreateInstance, nullptr, nullptr},
    {u"Advanced settings", &CLSID_H264EncAdvancedPage, CAdvancedSettingsPropPage::CreateInstance, nullptr,
     nullptr},
    {u"About", &CLSID_H264EncAboutPage, CVersionInfoPropPage::CreateInstance, nullptr, nullptr},
};
int g_cTemplates = sizeof(g_Templates) / sizeof(g_Templates[0]);

namespace {
HRESULT CompressorCategory(BOOL reg) {
  ComPtr<IFilterMapper2> mapper;
  HRESULT hr = CoCreateInstance(CLSID_FilterMapper2, nullptr, CLSCTX_INPROC_SERVER, IID_IFilterMapper2,
                                mapper.put_void());
  // A success code with a null mapper becomes E_FAIL, so the calls below have an object to work
  // on.
  if (FAILED(hr) || !mapper) return FAILED(hr) ? hr : E_FAIL;
  const AMOVIESETUP_FILTER* setup = H264EncFilterSetup();
  if (reg) {
    REGFILTER2 rf2{};
    rf2.dwVersion = 1;
    rf2.dwMerit = setup->dwMerit;
    rf2.cPins = setup->nPins;
    rf2.rgPins = setup->lpPin;
    hr = mapper->RegisterFilter(CLSID_H264EncFilter, setup->strName, nullptr, &CLSID_VideoCompressorCategory,
                                setup->strName, &rf2);
  } else {
    hr = mapper->UnregisterFilter(&CLSID_VideoCompressorCategory, setup->strName, CLSID_H264EncFilter);
  }
  return hr;
}

// The video compressor category; unregistering also removes the settings kept per host program.
HRESULT ModuleStep(BOOL reg) {
  const HRESULT hr = CompressorCategory(reg);
  // The return value was fixed by the category step, so a settings key that does not exist cannot
  // fail the unregistration.
  if (!reg) RegDeleteKeyW(HKEY_CURRENT_USER, u"Software\\Veltrane\\Veltrane AVC/H.264 Video Encoder");
  return hr;
}

const DShowModuleExtras kExtras = {{&CLSID_H264EncFilter}, ModuleStep};

}  // namespace

DSHOW_FILTER_MODULE_ENTRY_POINTS_WITH(kExtras)
