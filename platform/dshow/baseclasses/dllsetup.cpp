#include "dllsetup.h"

#include <vector>

#include "filterreg.h"

HRESULT DShowGetClassObject(const CFactoryTemplate* templates, int count, REFCLSID rclsid, REFIID riid,
                            void** ppv) {
  if (!ppv) return E_POINTER;
  *ppv = nullptr;
  std::vector<com::ClassEntry> table;
  for (int i = 0; i < count; ++i)
    table.push_back(
        com::ClassEntry{templates[i].m_ClsID, templates[i].m_Name, templates[i].m_lpfnNew, nullptr});
  return com::get_class_object(table.data(), count, rclsid, riid, ppv);
}

HRESULT DShowRegisterTemplates(const CFactoryTemplate* templates, int count, BOOL bRegister) {
  std::u16string path = com::this_module_path();
  HRESULT hr = S_OK;
  for (int i = 0; i < count && SUCCEEDED(hr); ++i) {
    const CFactoryTemplate& t = templates[i];
    if (bRegister) {
      hr = com::register_inproc_server(*t.m_ClsID, t.m_Name, path.c_str(), u"Both");
      if (SUCCEEDED(hr) && t.m_pAMovieSetup_Filter) hr = RegisterFilterSetup(t.m_pAMovieSetup_Filter, TRUE);
    } else {
      if (t.m_pAMovieSetup_Filter) RegisterFilterSetup(t.m_pAMovieSetup_Filter, FALSE);
      hr = com::unregister_inproc_server(*t.m_ClsID);
    }
  }
  return hr;
}
