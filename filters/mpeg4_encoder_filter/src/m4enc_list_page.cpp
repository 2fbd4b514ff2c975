#include "m4enc_list_page.h"

namespace {
const DialogResource kDialog = {135, 280, 280, u"MS Shell Dlg", 8, nullptr, 0};
}  // namespace

CPropPageSettings::CPropPageSettings(LPUNKNOWN pUnk, HRESULT* phr)
    : CM4PropPageSettings(pUnk, phr, u"Advanced Settings", true) {}

CUnknown* WINAPI CPropPageSettings::CreateInstance(LPUNKNOWN pUnk, HRESULT* phr) {
  auto* p = new (std::nothrow) CPropPageSettings(pUnk, phr);
  if (!p && phr) *phr = E_OUTOFMEMORY;
  return p;
}

const DialogResource* CPropPageSettings::GetDialogResource() const { return &kDialog; }

HRESULT CPropPageSettings::OnConnect(IUnknown* pUnknown) {
  CM4PropPageSettings::OnConnect(pUnknown);
  return m_pConfig ? S_OK : E_NOINTERFACE;
}

INT_PTR CPropPageSettings::OnReceiveMessage(HWND hwnd, UINT uMsg, WPARAM wParam, LPARAM lParam) {
  if (uMsg == WM_NOTIFY && lParam) {
    const auto* hdr = reinterpret_cast<const NMHDR*>(lParam);
    if (hdr->idFrom == IDC_PARAM_LIST && hdr->code == LVN_BEGINLABELEDITW) {
      // Editing a row's label opens the value's editor instead; starting counts as an edit.
      if (m_pView) m_pView->BeginEdit(3);
      SetDirty();
      return TRUE;
    }
  }
  return CM4PropPageSettings::OnReceiveMessage(hwnd, uMsg, wParam, lParam);
}
