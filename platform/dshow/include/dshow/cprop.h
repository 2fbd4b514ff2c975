// CBasePropertyPage: a filter's property page. Activate builds the page's dialog from its table
// (DialogResource) as a child of the frame's window (an HWND of the window layer, window.h) and
// hands every message of the dialog to OnReceiveMessage; the page learns its objects through
// SetObjects (OnConnect/OnDisconnect), marks itself dirty through SetDirty and writes its changes
// in OnApplyChanges.
#pragma once

#include <dshow/proppage.h>

#include "dialog.h"
#include "wxutil.h"

class CBasePropertyPage : public IPropertyPage, public CUnknown, public IDialogProc {
 public:
  CBasePropertyPage(const char* pName, LPUNKNOWN pUnk, int DialogId, int TitleId, LPCWSTR title = nullptr);
  ~CBasePropertyPage() override;
  DECLARE_IUNKNOWN
  STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void** ppv) override;

  STDMETHODIMP SetPageSite(IPropertyPageSite* pPageSite) override;
  STDMETHODIMP Activate(HWND hwndParent, const RECT* prect, BOOL fModal) override;
  STDMETHODIMP Deactivate() override;
  STDMETHODIMP GetPageInfo(PROPPAGEINFO* pPageInfo) override;
  STDMETHODIMP SetObjects(ULONG cObjects, IUnknown** ppUnk) override;
  STDMETHODIMP Show(UINT nCmdShow) override;
  STDMETHODIMP Move(const RECT* prect) override;
  STDMETHODIMP IsPageDirty() override { return m_bDirty ? S_OK : S_FALSE; }
  STDMETHODIMP Apply() override;
  STDMETHODIMP Help(LPCOLESTR) override { return E_NOTIMPL; }
  STDMETHODIMP TranslateAccelerator(MSG*) override { return E_NOTIMPL; }

  virtual HRESULT OnConnect(IUnknown*) { return S_OK; }
  virtual HRESULT OnDisconnect() { return S_OK; }
  virtual HRESULT OnActivate() { return S_OK; }
  virtual HRESULT OnDeactivate() { return S_OK; }
  virtual HRESULT OnApplyChanges() { return S_OK; }
  // Every message of the page's dialog (WM_COMMAND, WM_TIMER, WM_PAINT, WM_NOTIFY, ...).
  virtual INT_PTR OnReceiveMessage(HWND hwnd, UINT uMsg, WPARAM wParam, LPARAM lParam);
  // The page's dialog table; none gives an empty page.
  virtual const DialogResource* GetDialogResource() const { return nullptr; }

  INT_PTR DialogMessage(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) override {
    return OnReceiveMessage(hwnd, msg, wp, lp);
  }

  // Marks the page changed and tells the site.
  void SetDirty();
  BOOL IsDirty() const { return m_bDirty; }
  BOOL IsActive() const { return m_bActive; }
  HWND ParentWindow() const { return m_hwndParent; }
  HWND DialogWindow() const { return m_Dlg; }
  int DialogId() const { return m_DialogId; }
  int TitleId() const { return m_TitleId; }

 protected:
  void DestroyPageDialog();

  HWND m_hwnd = nullptr;  // the page's dialog while active
  HWND m_Dlg = nullptr;   // the same window
  HWND m_hwndParent = nullptr;
  IPropertyPageSite* m_pPageSite = nullptr;
  BOOL m_bDirty = FALSE;
  BOOL m_bActive = FALSE;
  BOOL m_bObjectSet = FALSE;
  int m_DialogId;
  int m_TitleId;
  WCHAR* m_pTitle = nullptr;
  RECT m_rect{};
  UINT m_nCmdShow = 0;
};
