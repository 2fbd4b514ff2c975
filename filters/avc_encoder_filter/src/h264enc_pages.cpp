/*
 * Two property pages that work on a connected object's IModuleConfig: a live list of its advanced
 * parameters, and an about page. The list page takes the interface in OnConnect, and OnActivate
 * builds a CRepView holding the visible, writable parameters. From then on a 100 ms timer and
 * OnParamsChanged both refresh that view. An edit arrives as WM_PARAM_EDITED and marks the page
 * dirty; OnApplyChanges commits the changes, and OnDisconnect reverts whatever is still pending.
 * OnDeactivate stops the timer, leaves the callback list and destroys the view, so the next
 * activation builds it again.
 */
#include "h264enc_pages.h"

#include <new>
#include <vector>

namespace {

// No template items: OnActivate creates the list view in code and sizes it to the client area.
const DialogResource kAdvancedDialog = {130, 293, 282, u"MS Shell Dlg", 8, nullptr, 0};

// The captions start blank and are written in OnActivate of the version page.
const DialogItem kVersionItems[] = {
    {IDC_AVC_PRODUCT, WindowKind::Static, u"", 7, 96, 236, 8, SS_CENTER},
    {IDC_AVC_VERSION, WindowKind::Static, u"", 7, 106, 236, 8, SS_CENTER},
};
// The final 2 is the number of entries in kVersionItems and has to change with that array.
const DialogResource kVersionDialog = {131, 250, 152, u"MS Shell Dlg", 8, kVersionItems, 2};

constexpr UINT_PTR kRefreshTimer = 1;

}  // namespace

// ---- advanced settings ----

CAdvancedSettingsPropPage::CAdvancedSettingsPropPage(LPUNKNOWN pUnk, HRESULT*)
    : CBasePropertyPage("CAdvancedSettingsPropPage", pUnk, 130, 107, u"Advanced Settings") {}

// The view goes before the configuration its rows were taken from.
CAdvancedSettingsPropPage::~CAdvancedSettingsPropPage() {
  Close();
  m_pConfig.reset();
}

CUnknown* WINAPI CAdvancedSettingsPropPage::CreateInstance(LPUNKNOWN pUnk, HRESULT* phr) {
  // The nothrow form yields null instead of an exception, so failure can be reported through phr,
  // which may itself be null.
  auto* p = new (std::nothrow) CAdvancedSettingsPropPage(pUnk, phr);
  if (!p && phr) *phr = E_OUTOFMEMORY;
  return p;
}

STDMETHODIMP CAdvancedSettingsPropPage::NonDelegatingQueryInterface(REFIID riid, void** ppv) {
  if (!ppv) return E_POINTER;
  if (riid == IID_IModuleCallback) return GetInterface(static_cast<IModuleCallback*>(this), ppv);
  return CBasePropertyPage::NonDelegatingQueryInterface(riid, ppv);
}

const DialogResource* CAdvancedSettingsPropPage::GetDialogResource() const { return &kAdvancedDialog; }

HRESULT CAdvancedSettingsPropPage::OnConnect(IUnknown* pUnknown) {
  // Any pointer from an earlier connection is dropped first; after a failure m_pConfig is null,
  // which the other methods test for.
  m_pConfig.reset();
  const HRESULT hr = pUnknown->QueryInterface(IID_IModuleConfig, m_pConfig.put_void());
  if (FAILED(hr)) m_pConfig = nullptr;
  return hr;
}

HRESULT CAdvancedSettingsPropPage::OnActivate() {
  // The flag prevents a second registration and records whether there is one to remove.
  if (m_pConfig && !m_bCallback) m_bCallback = SUCCEEDED(m_pConfig->AddCallback(this));
  if (!m_pView) {
    m_pView = new CRepView(m_Dlg, CRepView::Variant::Narrow);
    RECT client{};
    GetClientRect(m_Dlg, &client);
    m_pView->Create(m_Dlg, client, IDC_PARAM_LIST);
    m_pView->InsertColumn(0, u"Parameter", 65);
    m_pView->InsertColumn(1, u"Value", 25);
    m_pView->SetModuleConfig(m_pConfig != nullptr);
  }
  m_nTimer = SetTimer(m_Dlg, kRefreshTimer, 100, nullptr);
  if (!m_pConfig) return S_OK;
  LONG count = 0;
  if (FAILED(m_pConfig->EnumParamIDs(&count, nullptr)) || count <= 0) return E_OUTOFMEMORY;
  std::vector<GUID> ids(static_cast<size_t>(count));
  if (FAILED(m_pConfig->EnumParamIDs(&count, ids.data()))) return E_OUTOFMEMORY;
  // The second EnumParamIDs call may write a different count, so the loop is also bounded by the
  // size of the vector.
  for (LONG i = 0; i < count && i < static_cast<LONG>(ids.size()); ++i) {
    ComPtr<IParamConfig> param;
    if (FAILED(m_pConfig->GetParamConfig(&ids[static_cast<size_t>(i)], param.put())) || !param) continue;
    // These start values leave a parameter out of the list if its getters fail without writing a
    // result.
    BOOL visible = FALSE, read_only = TRUE;
    param->GetVisible(&visible);
    param->GetReadOnly(&read_only);
    if (visible && !read_only) m_pView->AddParam(param.get());
  }
  m_pView->Refresh();
  return S_OK;
}

void CAdvancedSettingsPropPage::Close() {
  delete m_pView;  // stops the refresh thread (a join), removes the editor, the rows and the window
  m_pView = nullptr;
}

HRESULT CAdvancedSettingsPropPage::OnDeactivate() {
  if (m_nTimer && m_Dlg) KillTimer(m_Dlg, m_nTimer);
  m_nTimer = 0;
  if (m_pConfig && m_bCallback) m_pConfig->RemoveCallback(this);
  m_bCallback = false;
  Close();
  return S_OK;
}

HRESULT CAdvancedSettingsPropPage::OnDisconnect() {
  Close();
  if (!m_pConfig) return S_OK;
  if (m_bCallback) m_pConfig->RemoveCallback(this);
  // The callback is gone before RevertChanges, so the revert does not call back into a page that
  // is closing.
  m_bCallback = false;
  m_pConfig->RevertChanges();
  m_pConfig.reset();
  return S_OK;
}

HRESULT CAdvancedSettingsPropPage::OnApplyChanges() {
  if (!m_pConfig) return S_OK;
  VARIANT reason;
  // Initialised up front so that VariantClear is valid even when CommitChanges writes no reason.
  VariantInit(&reason);
  const HRESULT hr = m_pConfig->CommitChanges(&reason);
  VariantClear(&reason);
  return hr;
}

INT_PTR CAdvancedSettingsPropPage::OnReceiveMessage(HWND hwnd, UINT uMsg, WPARAM wParam, LPARAM lParam) {
  if (uMsg == WM_PARAM_EDITED) SetDirty();
  if (uMsg == WM_TIMER && m_pView) m_pView->Refresh();
  return CBasePropertyPage::OnReceiveMessage(hwnd, uMsg, wParam, lParam);
}

STDMETHODIMP CAdvancedSettingsPropPage::OnParamsChanged(LONG, const GUID*) {
  if (m_pView) m_pView->Refresh();
  return S_OK;
}

// ---- version ----

CVersionInfoPropPage::CVersionInfoPropPage(LPUNKNOWN pUnk, HRESULT*)
    : CBasePropertyPage("CVersionInfoPropPage", pUnk, 131, 105, u"About") {}

CVersionInfoPropPage::~CVersionInfoPropPage() {
  delete m_pLogo;
  m_pConfig.reset();
}

CUnknown* WINAPI CVersionInfoPropPage::CreateInstance(LPUNKNOWN pUnk, HRESULT* phr) {
  auto* p = new (std::nothrow) CVersionInfoPropPage(pUnk, phr);
  if (!p && phr) *phr = E_OUTOFMEMORY;
  return p;
}

const DialogResource* CVersionInfoPropPage::GetDialogResource() const { return &kVersionDialog; }

HRESULT CVersionInfoPropPage::OnConnect(IUnknown* pUnknown) {
  delete m_pLogo;
  // A failed allocation leaves m_pLogo null, and WM_PAINT then draws no logo.
  m_pLogo = new (std::nothrow) LogoBitmap(DrawLogo(197, 96));
  if (FAILED(pUnknown->QueryInterface(IID_IModuleConfig, m_pConfig.put_void())) || !m_pConfig) {
    m_pConfig = nullptr;
    return E_NOINTERFACE;
  }
  return S_OK;
}

HRESULT CVersionInfoPropPage::OnDisconnect() {
  delete m_pLogo;
  m_pLogo = nullptr;
  m_pConfig.reset();
  return S_OK;
}

HRESULT CVersionInfoPropPage::OnActivate() {
  SetDlgItemTextW(m_Dlg, IDC_AVC_VERSION, u"Version 8.5.0.9062 (build 2009/09/04)");
  SetDlgItemTextW(m_Dlg, IDC_AVC_PRODUCT, u"Veltrane AVC/H.264 Encoder");
  return S_OK;
}

INT_PTR CVersionInfoPropPage::OnReceiveMessage(HWND hwnd, UINT uMsg, WPARAM wParam, LPARAM lParam) {
  if (uMsg == WM_PAINT && m_pLogo && m_Dlg)
    AsWindow(m_Dlg)->AlphaBlend(110, 30, m_pLogo->width, m_pLogo->height, m_pLogo->pixels.data());
  return CBasePropertyPage::OnReceiveMessage(hwnd, uMsg, wParam, lParam);
}
