#include "ModulePages.h"

#include <cstring>

CMp4PropPageBase::CMp4PropPageBase(const char* pName, LPUNKNOWN pUnk, int DialogId, int TitleId,
                                   LPCWSTR title)
    : CBasePropertyPage(pName, pUnk, DialogId, TitleId, title) {}

CMp4PropPageBase::~CMp4PropPageBase() { m_pConfig.reset(); }

HRESULT CMp4PropPageBase::OnConnect(IUnknown* pUnknown) {
  if (!pUnknown || FAILED(pUnknown->QueryInterface(IID_IModuleConfig, m_pConfig.put_void())) || !m_pConfig)
    return E_NOINTERFACE;
  m_bActive32 = 0;
  std::memset(m_Private, 0, sizeof m_Private);
  LoadState();
  ShowState();
  return S_OK;
}

HRESULT CMp4PropPageBase::OnDisconnect() {
  if (!m_pConfig) return E_UNEXPECTED;
  m_pConfig.reset();
  return S_OK;
}

HRESULT CMp4PropPageBase::OnActivate() {
  ShowState();
  m_bActive32 = 1;
  return S_OK;
}

HRESULT CMp4PropPageBase::OnDeactivate() {
  m_bActive32 = 0;
  return S_OK;
}

HRESULT CMp4PropPageBase::OnApplyChanges() {
  m_bApplying = 1;
  ApplyControls();
  CommitSettings();
  LoadState();
  ShowState();
  m_bApplying = 0;
  return S_OK;
}
