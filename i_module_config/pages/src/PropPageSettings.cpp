#include "ModulePages.h"

namespace {
// The list fills the page.
const DialogResource kSettingsDialog = {IDD_SETTINGS_PAGE, 250, 150, u"MS Sans Serif", 8, nullptr, 0};
}  // namespace

CM4PropPageSettings::CM4PropPageSettings(LPUNKNOWN pUnk, HRESULT*, const char16_t* title, bool callbacks,
                                         CRepView::Variant variant)
    : CBasePropertyPage("CM4PropPageSettings", pUnk, IDD_SETTINGS_PAGE, IDS_SETTINGS_TITLE, title),
      m_bCallbacks(callbacks),
      m_variant(variant) {}

CM4PropPageSettings::~CM4PropPageSettings() {
  delete m_pView;
  m_pConfig.reset();
}

CUnknown* WINAPI CM4PropPageSettings::CreateInstance(LPUNKNOWN pUnk, HRESULT* phr) {
  auto* p = new (std::nothrow) CM4PropPageSettings(pUnk, phr);
  if (!p && phr) *phr = E_OUTOFMEMORY;
  return p;
}

CUnknown* WINAPI CM4PropPageSettings::CreateCallbackInstance(LPUNKNOWN pUnk, HRESULT* phr) {
  auto* p = new (std::nothrow) CM4PropPageSettings(pUnk, phr, u"Settings", true);
  if (!p && phr) *phr = E_OUTOFMEMORY;
  return p;
}

STDMETHODIMP CM4PropPageSettings::NonDelegatingQueryInterface(REFIID riid, void** ppv) {
  if (!ppv) return E_POINTER;
  if (m_bCallbacks && riid == IID_IModuleCallback)
    return GetInterface(static_cast<IModuleCallback*>(this), ppv);
  return CBasePropertyPage::NonDelegatingQueryInterface(riid, ppv);
}

const DialogResource* CM4PropPageSettings::GetDialogResource() const { return &kSettingsDialog; }

HRESULT CM4PropPageSettings::OnConnect(IUnknown* pUnknown) {
  m_pConfig.reset();
  if (!pUnknown || FAILED(pUnknown->QueryInterface(IID_IModuleConfig, m_pConfig.put_void())))
    m_pConfig = nullptr;
  if (m_pConfig && m_bCallbacks) m_pConfig->AddCallback(this);
  return S_OK;
}

HRESULT CM4PropPageSettings::OnActivate() {
  delete m_pView;
  m_pView = new CRepView(m_Dlg, m_variant);
  RECT client{};
  GetClientRect(m_Dlg, &client);
  if (!m_pView->Create(m_Dlg, client, IDC_PARAM_LIST)) return S_OK;  // no window to show in
  m_pView->InsertColumn(0, m_pszNameColumn, m_nNamePercent);
  m_pView->InsertColumn(1, m_pszValueColumn, m_nValuePercent);
  m_pView->SetModuleConfig(m_pConfig != nullptr);
  if (!m_pConfig) return S_OK;
  LONG count = 0;
  if (FAILED(m_pConfig->EnumParamIDs(&count, nullptr)) || count <= 0) return E_OUTOFMEMORY;
  std::vector<GUID> ids(static_cast<size_t>(count));
  if (FAILED(m_pConfig->EnumParamIDs(&count, ids.data()))) return E_OUTOFMEMORY;
  for (LONG i = 0; i < count && i < static_cast<LONG>(ids.size()); ++i) {
    ComPtr<IParamConfig> param;
    if (FAILED(m_pConfig->GetParamConfig(&ids[i], param.put())) || !param) continue;
    BOOL visible = FALSE;
    param->GetVisible(&visible);
    if (visible) m_pView->AddParam(param.get());
  }
  return S_OK;
}

HRESULT CM4PropPageSettings::OnDeactivate() {
  // The list's windows go with the dialog; the rows and the thread go with them.
  delete m_pView;
  m_pView = nullptr;
  return S_OK;
}

INT_PTR CM4PropPageSettings::OnReceiveMessage(HWND hwnd, UINT uMsg, WPARAM wParam, LPARAM lParam) {
  if (uMsg == WM_PARAM_EDITED) SetDirty();
  if (m_bCallbacks && uMsg == WM_NOTIFY && lParam) {
    const auto* hdr = reinterpret_cast<const NMHDR*>(lParam);
    if (hdr->idFrom == IDC_PARAM_LIST && hdr->code == LVN_BEGINLABELEDITW) {
      // Names are not edited: take the focus from the label editor and refuse.
      if (m_pView && m_pView->List()) {
        SetFocus(m_pView->List());
        InvalidateRect(m_pView->List(), nullptr, TRUE);
      }
      SetDirty();
      return TRUE;
    }
  }
  return CBasePropertyPage::OnReceiveMessage(hwnd, uMsg, wParam, lParam);
}

HRESULT CM4PropPageSettings::OnApplyChanges() {
  if (!m_pConfig) return S_OK;
  VARIANT reason;
  VariantInit(&reason);
  const HRESULT hr = m_pConfig->CommitChanges(&reason);
  VariantClear(&reason);
  if (SUCCEEDED(hr)) return hr;
  m_pConfig->RevertChanges();
  if (m_pView) m_pView->Refresh();
  return hr;
}

HRESULT CM4PropPageSettings::OnDisconnect() {
  delete m_pView;
  m_pView = nullptr;
  if (!m_pConfig) return S_OK;
  if (m_bDirty) m_pConfig->RevertChanges();
  if (m_bCallbacks) m_pConfig->RemoveCallback(this);
  m_pConfig.reset();
  return S_OK;
}

STDMETHODIMP CM4PropPageSettings::OnParamsChanged(LONG cParams, const GUID* pParamIDs) {
  if (!m_pConfig || !pParamIDs) return E_FAIL;
  bool visible_one = false;
  for (LONG i = 0; i < cParams && !visible_one; ++i) {
    ComPtr<IParamConfig> param;
    if (FAILED(m_pConfig->GetParamConfig(&pParamIDs[i], param.put())) || !param) continue;
    BOOL visible = FALSE;
    param->GetVisible(&visible);
    visible_one = visible != FALSE;
  }
  if (!visible_one) return E_FAIL;
  if (m_pView) m_pView->Refresh();
  return S_OK;
}
