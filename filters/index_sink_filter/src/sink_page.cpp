#include "sink_page.h"

namespace {
const DialogResource kDialog = {104, 260, 160, u"MS Shell Dlg", 8, nullptr, 0};
}  // namespace

CSinkProperty::CSinkProperty(LPUNKNOWN pUnk, HRESULT* phr)
    : CM4PropPageSettings(pUnk, phr, u"Properties", true) {}

CUnknown* WINAPI CSinkProperty::CreateInstance(LPUNKNOWN pUnk, HRESULT* phr) {
  auto* p = new (std::nothrow) CSinkProperty(pUnk, phr);
  if (!p && phr) *phr = E_OUTOFMEMORY;
  return p;
}

const DialogResource* CSinkProperty::GetDialogResource() const { return &kDialog; }

HRESULT CSinkProperty::OnApplyChanges() {
  if (!m_pConfig) return S_OK;
  VARIANT reason;
  VariantInit(&reason);
  const HRESULT hr = m_pConfig->CommitChanges(&reason);
  // The edits stay pending so that they can be corrected.
  if (FAILED(hr) && reason.vt == VT_BSTR && reason.bstrVal)
    MessageBoxW(m_Dlg, reason.bstrVal, u"Warning", MB_OK);
  VariantClear(&reason);
  return hr;
}
