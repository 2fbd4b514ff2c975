/*
 * Shows the resampler's two rates and lets the user type the output one. OnConnect fetches the
 * filter's IModuleConfig, which the later steps depend on. LoadValues copies settings into the
 * edits, StoreValue puts the typed rate into the configuration as a pending value, and ApplyValues
 * stores and then commits it. Disconnecting reverts whatever was stored but not committed.
 * m_bLoading separates the page's own text updates from typing, so that only the user's edits mark
 * the page dirty.
 */
#include "resampler_page.h"

#include <ModulePages.h>

#include <cstdlib>
#include <string>

#include "resampler_filter.h"

namespace {

const DialogItem kItems[] = {
    {-1, WindowKind::Static, u"Input Frequency:", 13, 15, 54, 8, 0},
    {-1, WindowKind::Static, u"Output Frequency:", 7, 33, 60, 8, 0},
    {IDC_SOURCE_RATE, WindowKind::Edit, u"", 85, 10, 53, 14, WS_BORDER | WS_DISABLED},
    {IDC_DESTINATION_RATE, WindowKind::Edit, u"", 85, 28, 53, 14, WS_BORDER},
};
// The closing 4 is the number of entries in kItems and has to change with that array.
const DialogResource kDialog = {IDD_RESAMPLER_PAGE, 257, 128, u"MS Sans Serif", 8, kItems, 4};

// An edit's text as an unsigned number; false when it is none.
bool ReadUnsigned(HWND edit, unsigned long* out) {
  const std::u16string t = GetWindowString(edit);
  // Ten digits are enough for 4294967295, and the cap keeps the 64-bit sum below from overflowing.
  // Leading zeros count towards the ten.
  if (t.empty() || t.size() > 10) return false;
  unsigned long long n = 0;
  for (char16_t c : t) {
    if (c < u'0' || c > u'9') return false;
    n = n * 10 + static_cast<unsigned>(c - u'0');
  }
  // Ten digits can still be too large: 4294967296 is refused here, and *out stays untouched.
  if (n > 0xFFFFFFFFull) return false;
  *out = static_cast<unsigned long>(n);
  return true;
}

std::u16string Unsigned(unsigned long v) {
  const std::string s = std::to_string(v);
  return std::u16string(s.begin(), s.end());
}

}  // namespace

CARPropPage::CARPropPage(LPUNKNOWN pUnk, HRESULT*)
    : CBasePropertyPage("CARPropPage", pUnk, IDD_RESAMPLER_PAGE, 1, u"Settings") {}

CARPropPage::~CARPropPage() { m_pConfig.reset(); }

CUnknown* WINAPI CARPropPage::CreateInstance(LPUNKNOWN pUnk, HRESULT* phr) {
  auto* p = new (std::nothrow) CARPropPage(pUnk, phr);
  if (!p && phr) *phr = E_OUTOFMEMORY;
  return p;
}

const DialogResource* CARPropPage::GetDialogResource() const { return &kDialog; }

// Fails with E_NOINTERFACE and holds no pointer when the object has no configuration. Without a
// dialog window LoadValues returns at once, and OnActivate fills the edits later.
HRESULT CARPropPage::OnConnect(IUnknown* pUnknown) {
  if (!pUnknown || FAILED(pUnknown->QueryInterface(IID_IModuleConfig, m_pConfig.put_void())) || !m_pConfig) {
    m_pConfig = nullptr;
    return E_NOINTERFACE;
  }
  LoadValues();
  SetDirty(false);
  return S_OK;
}

HRESULT CARPropPage::OnDisconnect() {
  if (!m_pConfig) return E_UNEXPECTED;
  // Must come before the pointer is dropped: it discards a rate that OnDeactivate stored but
  // nobody applied.
  m_pConfig->RevertChanges();
  m_pConfig.reset();
  return S_OK;
}

HRESULT CARPropPage::OnActivate() {
  LoadValues();
  return S_OK;
}

HRESULT CARPropPage::OnDeactivate() {
  // Stores without committing, so leaving the page keeps the typed rate pending and does not
  // change the running settings.
  StoreValue();
  return S_OK;
}

HRESULT CARPropPage::OnApplyChanges() {
  const HRESULT hr = ApplyValues();
  SetDirty(false);
  return hr;
}

INT_PTR CARPropPage::OnReceiveMessage(HWND hwnd, UINT uMsg, WPARAM wParam, LPARAM lParam) {
  if (uMsg == WM_COMMAND && LOWORD(wParam) == IDC_DESTINATION_RATE && HIWORD(wParam) == EN_CHANGE &&
      m_pConfig && !m_bLoading) {
    unsigned long typed = 0;
    VARIANT v;
    VariantInit(&v);
    m_pConfig->GetValue(&ARF_DestinationRatio, &v);
    const auto stored = VariantToInt(v);
    // Unreadable text, an empty edit included, also counts as a change. With 48000 stored, typing
    // passes through 4800 and marks the page dirty; reaching 48000 again does not unmark it.
    if (!ReadUnsigned(GetDlgItem(m_Dlg, IDC_DESTINATION_RATE), &typed) || !stored ||
        static_cast<long long>(typed) != *stored)
      SetDirty(true);
    VariantClear(&v);
  }
  return CBasePropertyPage::OnReceiveMessage(hwnd, uMsg, wParam, lParam);
}

void CARPropPage::LoadValues() {
  if (!m_pConfig || !m_Dlg) return;
  const GUID* ids[2] = {&ARF_SourceRatio, &ARF_DestinationRatio};
  const int edits[2] = {IDC_SOURCE_RATE, IDC_DESTINATION_RATE};
  for (int i = 0; i < 2; ++i) {
    ComPtr<IParamConfig> param;
    // A parameter that cannot be fetched leaves its edit as it was, and the other one is still
    // loaded.
    if (FAILED(m_pConfig->GetParamConfig(ids[i], param.put())) || !param) continue;
    VARIANT v;
    VariantInit(&v);
    param->GetValue(&v, FALSE);
    const auto n = VariantToInt(v);
    VariantClear(&v);
    if (!n || *n < 0 || *n > 0xFFFFFFFFLL) continue;  // nothing to show
    m_bLoading = true;                                // loading is no typing
    SetDlgItemTextW(m_Dlg, edits[i], Unsigned(static_cast<unsigned long>(*n)).c_str());
    m_bLoading = false;
  }
}

void CARPropPage::StoreValue() {
  if (!m_pConfig || !m_Dlg) return;
  unsigned long typed = 0;
  if (ReadUnsigned(GetDlgItem(m_Dlg, IDC_DESTINATION_RATE), &typed)) {
    ComPtr<IParamConfig> param;
    if (SUCCEEDED(m_pConfig->GetParamConfig(&ARF_DestinationRatio, param.put())) && param) {
      VARIANT v;
      VariantInit(&v);
      v.vt = VT_UI4;
      v.ulVal = typed;
      param->SetValue(&v, FALSE);
      VariantClear(&v);
      param.reset();
    }
  }
  // Shows what the configuration now holds, so text that is no number, such as 48k, is replaced by
  // the stored rate.
  LoadValues();
}

HRESULT CARPropPage::ApplyValues() {
  if (!m_pConfig) return E_UNEXPECTED;
  StoreValue();
  VARIANT reason;
  VariantInit(&reason);
  const HRESULT hr = m_pConfig->CommitChanges(&reason);
  // The reason is shown only for a failed commit that supplied non-empty text; the HRESULT goes
  // back to the caller either way.
  if (FAILED(hr) && reason.vt == VT_BSTR && reason.bstrVal && reason.bstrVal[0])
    MessageBoxW(m_Dlg, reason.bstrVal, u"Warning", MB_OK);
  VariantClear(&reason);
  return hr;
}

void CARPropPage::SetDirty(bool dirty) {
  m_bDirty = dirty ? TRUE : FALSE;
  // The site may be absent, in which case only the flag changes.
  if (m_pPageSite) m_pPageSite->OnStatusChange(dirty ? PROPPAGESTATUS_DIRTY : PROPPAGESTATUS_VALIDATE);
}
