#include "ModulePages.h"

#include <VXString>

namespace {
const DialogItem kAboutItems[] = {
    {-1, WindowKind::Static, u"", 10, 62, 230, 10, 0},
    {IDC_ABOUT_VERSION, WindowKind::Static, u"", 10, 76, 230, 10, 0},
    {IDC_ABOUT_NOTICE, WindowKind::Static, u"", 10, 90, 230, 10, 0},
    {IDC_ABOUT_WEB, WindowKind::Static, u"", 10, 104, 230, 10, 0},
};
const DialogResource kAboutDialog = {IDD_ABOUT_PAGE, 250, 150, u"MS Sans Serif", 8, kAboutItems, 4};
}  // namespace

// A module that names itself defines this; the others show the suite's texts.
__attribute__((weak)) const AboutTexts& ModuleAboutTexts() {
  static const AboutTexts texts = {u"Veltrane Media Filter", u"1.0.0", u"" __DATE__,
                                   u"Copyright (C) Veltrane", u"www.veltrane.example"};
  return texts;
}

CM4PropPageAbout::CM4PropPageAbout(LPUNKNOWN pUnk, HRESULT*)
    : CBasePropertyPage("CM4PropPageAbout", pUnk, IDD_ABOUT_PAGE, IDS_ABOUT_TITLE, u"About") {}

CM4PropPageAbout::~CM4PropPageAbout() { m_pConfig.reset(); }

CUnknown* WINAPI CM4PropPageAbout::CreateInstance(LPUNKNOWN pUnk, HRESULT* phr) {
  auto* p = new (std::nothrow) CM4PropPageAbout(pUnk, phr);
  if (!p && phr) *phr = E_OUTOFMEMORY;
  return p;
}

const DialogResource* CM4PropPageAbout::GetDialogResource() const { return &kAboutDialog; }

HRESULT CM4PropPageAbout::OnConnect(IUnknown* pUnknown) {
  m_pConfig.reset();
  const HRESULT hr = pUnknown->QueryInterface(IID_IModuleConfig, m_pConfig.put_void());
  if (FAILED(hr)) return hr;
  return m_pConfig ? S_OK : E_NOINTERFACE;
}

HRESULT CM4PropPageAbout::OnActivate() {
  using Veltrane::BaseUtils::vxstring;
  const AboutTexts& t = ModuleAboutTexts();
  vxstring version(u"Version: ");
  version += t.version;
  version += u" (build ";
  version += t.buildDate;
  version += u")";
  const vxstring product(t.product), notice(t.notice), web(t.web);
  HWND name = nullptr;
  for (CWindow* c : AsWindow(m_Dlg)->Children())
    if (c->Id() == -1) name = c;
  SetWindowTextW(name, product.c_str());
  SetDlgItemTextW(m_Dlg, IDC_ABOUT_VERSION, version.c_str());
  SetDlgItemTextW(m_Dlg, IDC_ABOUT_NOTICE, notice.c_str());
  SetDlgItemTextW(m_Dlg, IDC_ABOUT_WEB, web.c_str());
  return S_OK;
}

INT_PTR CM4PropPageAbout::OnReceiveMessage(HWND hwnd, UINT uMsg, WPARAM wParam, LPARAM lParam) {
  const INT_PTR r = CBasePropertyPage::OnReceiveMessage(hwnd, uMsg, wParam, lParam);
  if (uMsg == WM_PAINT && m_Dlg) {
    const LogoBitmap& logo = AboutLogo();
    RECT client{};
    GetClientRect(m_Dlg, &client);
    const int left = client.right / 2 - logo.width / 2;
    AsWindow(m_Dlg)->AlphaBlend(left, client.top + 5, logo.width, logo.height, logo.pixels.data());
  }
  return r;
}
