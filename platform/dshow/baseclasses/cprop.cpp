#include "cprop.h"

#include "window.h"

#include <cstring>

CBasePropertyPage::CBasePropertyPage(const char* pName, LPUNKNOWN pUnk, int DialogId, int TitleId,
                                     LPCWSTR title)
    : CUnknown(pName, pUnk), m_DialogId(DialogId), m_TitleId(TitleId) {
  if (title) {
    size_t n = static_cast<size_t>(lstrlenW(title)) + 1;
    m_pTitle = new WCHAR[n];
    std::memcpy(m_pTitle, title, n * sizeof(WCHAR));
  }
}

CBasePropertyPage::~CBasePropertyPage() {
  DestroyPageDialog();
  if (m_pPageSite) m_pPageSite->Release();
  delete[] m_pTitle;
}

STDMETHODIMP CBasePropertyPage::NonDelegatingQueryInterface(REFIID riid, void** ppv) {
  if (!ppv) return E_POINTER;
  if (riid == IID_IPropertyPage) return GetInterface(static_cast<IPropertyPage*>(this), ppv);
  return CUnknown::NonDelegatingQueryInterface(riid, ppv);
}

STDMETHODIMP CBasePropertyPage::SetPageSite(IPropertyPageSite* pPageSite) {
  if (pPageSite) {
    if (m_pPageSite) return E_UNEXPECTED;
    m_pPageSite = pPageSite;
    m_pPageSite->AddRef();
  } else {
    if (!m_pPageSite) return E_UNEXPECTED;
    m_pPageSite->Release();
    m_pPageSite = nullptr;
  }
  return S_OK;
}

STDMETHODIMP CBasePropertyPage::Activate(HWND hwndParent, const RECT* prect, BOOL) {
  if (!prect) return E_POINTER;
  if (!m_bObjectSet) return E_UNEXPECTED;
  if (m_bActive) return E_UNEXPECTED;
  m_hwndParent = hwndParent;
  m_rect = *prect;
  const DialogResource* res = GetDialogResource();
  if (hwndParent && res) {
    CWindow* dlg = AsWindow(hwndParent)->CreateDialogChild(*res, this);
    m_hwnd = m_Dlg = dlg;
    OnReceiveMessage(dlg, WM_INITDIALOG, 0, 0);
  }
  m_bActive = TRUE;
  HRESULT hr = OnActivate();
  if (FAILED(hr)) {
    m_bActive = FALSE;
    DestroyPageDialog();
  }
  return hr;
}

void CBasePropertyPage::DestroyPageDialog() {
  if (m_Dlg) DestroyWindow(m_Dlg);
  m_hwnd = m_Dlg = nullptr;
  m_hwndParent = nullptr;
}

INT_PTR CBasePropertyPage::OnReceiveMessage(HWND, UINT, WPARAM, LPARAM) { return 0; }

STDMETHODIMP CBasePropertyPage::Deactivate() {
  if (!m_bActive) return E_UNEXPECTED;
  OnDeactivate();
  m_bActive = FALSE;
  DestroyPageDialog();
  return S_OK;
}

STDMETHODIMP CBasePropertyPage::GetPageInfo(PROPPAGEINFO* pPageInfo) {
  if (!pPageInfo) return E_POINTER;
  std::memset(pPageInfo, 0, sizeof(*pPageInfo));
  pPageInfo->cb = sizeof(PROPPAGEINFO);
  HRESULT hr = AMGetWideString(m_pTitle ? m_pTitle : u"", &pPageInfo->pszTitle);
  if (FAILED(hr)) return hr;
  // Pixels at the base units of the pages' 8-point font; the frame sizes its tabs from the
  // dialogs it builds.
  const DialogResource* res = GetDialogResource();
  pPageInfo->size.cx = res ? res->cx * 6 / 4 : 340;
  pPageInfo->size.cy = res ? res->cy * 13 / 8 : 150;
  return S_OK;
}

STDMETHODIMP CBasePropertyPage::SetObjects(ULONG cObjects, IUnknown** ppUnk) {
  if (cObjects == 1) {
    if (!ppUnk || !*ppUnk) return E_POINTER;
    m_bObjectSet = TRUE;
    return OnConnect(*ppUnk);
  }
  if (cObjects == 0) {
    m_bObjectSet = FALSE;
    return OnDisconnect();
  }
  return E_UNEXPECTED;
}

STDMETHODIMP CBasePropertyPage::Show(UINT nCmdShow) {
  if (!m_bActive) return E_UNEXPECTED;
  m_nCmdShow = nCmdShow;
  return S_OK;
}

STDMETHODIMP CBasePropertyPage::Move(const RECT* prect) {
  if (!prect) return E_POINTER;
  if (!m_bActive) return E_UNEXPECTED;
  m_rect = *prect;
  return S_OK;
}

STDMETHODIMP CBasePropertyPage::Apply() {
  if (!m_bObjectSet) return E_UNEXPECTED;
  if (!m_pPageSite) return E_UNEXPECTED;
  if (!m_bDirty) return S_OK;
  HRESULT hr = OnApplyChanges();
  if (SUCCEEDED(hr)) m_bDirty = FALSE;
  return hr;
}

void CBasePropertyPage::SetDirty() {
  m_bDirty = TRUE;
  if (m_pPageSite) m_pPageSite->OnStatusChange(PROPPAGESTATUS_DIRTY);
}
