// Class-factory templates and the module entry points of a filter module.
//
// A module lists its classes in `CFactoryTemplate g_Templates[]` and `int g_cTemplates`, then puts
// DSHOW_FILTER_MODULE_ENTRY_POINTS() in one source file to export DllGetClassObject, DllCanUnloadNow,
// DllRegisterServer and DllUnregisterServer over that table; a module that registers more (the
// "Filter\{CLSID}" key, a category of its own) uses DSHOW_FILTER_MODULE_ENTRY_POINTS_WITH(extras).
#pragma once

#include <dshow/strmif.h>

#include "amfilter.h"

using LPFNNewCOMObject = CUnknown* (*)(LPUNKNOWN pUnkOuter, HRESULT* phr);
using LPFNInitRoutine = void (*)(BOOL bLoading, const CLSID* rclsid);

class CFactoryTemplate {
 public:
  const WCHAR* m_Name;
  const CLSID* m_ClsID;
  LPFNNewCOMObject m_lpfnNew;
  LPFNInitRoutine m_lpfnInit;
  const AMOVIESETUP_FILTER* m_pAMovieSetup_Filter;

  BOOL IsClassID(REFCLSID rclsid) const { return IsEqualCLSID(*m_ClsID, rclsid); }
  CUnknown* CreateInstance(LPUNKNOWN pUnk, HRESULT* phr) const { return m_lpfnNew(pUnk, phr); }
};

// The table's DllGetClassObject.
HRESULT DShowGetClassObject(const CFactoryTemplate* templates, int count, REFCLSID rclsid, REFIID riid,
                            void** ppv);
// COM registration of every class (in-process server at the calling module's path) and the media
// framework's registration of those with setup data; or their removal.
HRESULT DShowRegisterTemplates(const CFactoryTemplate* templates, int count, BOOL bRegister);

extern CFactoryTemplate g_Templates[];
extern int g_cTemplates;
// Registration of g_Templates (the platform helper that DllRegisterServer calls).
HRESULT AMovieDllRegisterServer2(BOOL bRegister);

// What a module registers beyond its templates: the extra HKEY_CLASSES_ROOT "Filter\{CLSID}" key
// of each listed class, then its own step (registration: after the templates; removal: after the
// templates and keys are gone). The first failure is the result.
struct DShowModuleExtras {
  static constexpr int kMaxFilterKeys = 4;
  const CLSID* filterKeys[kMaxFilterKeys] = {};
  HRESULT (*step)(BOOL bRegister) = nullptr;
};

HRESULT DShowModuleRegister(BOOL bRegister, const DShowModuleExtras& extras);

#define DSHOW_FILTER_MODULE_ENTRY_POINTS_WITH(extras)                                     \
  MODULE_EXPORT HRESULT DllGetClassObject(REFCLSID rclsid, REFIID riid, void** ppv) {     \
    return DShowGetClassObject(g_Templates, g_cTemplates, rclsid, riid, ppv);             \
  }                                                                                       \
  MODULE_EXPORT HRESULT DllCanUnloadNow() { return com::can_unload_now(); }               \
  MODULE_EXPORT HRESULT DllRegisterServer() { return DShowModuleRegister(TRUE, extras); } \
  MODULE_EXPORT HRESULT DllUnregisterServer() { return DShowModuleRegister(FALSE, extras); }

#define DSHOW_FILTER_MODULE_ENTRY_POINTS() DSHOW_FILTER_MODULE_ENTRY_POINTS_WITH(DShowModuleExtras{})
