// The AVC encoder filter's list of advanced parameters and its version page.
#pragma once

#include <ModulePages.h>

#define IDC_AVC_PRODUCT 1054
#define IDC_AVC_VERSION 1055

// While active, the page is registered with the configuration as an IModuleCallback, so
// OnDeactivate or OnDisconnect must run before the object is destroyed.
class CAdvancedSettingsPropPage : public CBasePropertyPage, public IModuleCallback {
 public:
  CAdvancedSettingsPropPage(LPUNKNOWN pUnk, HRESULT* phr);
  ~CAdvancedSettingsPropPage() override;
  static CUnknown* WINAPI CreateInstance(LPUNKNOWN pUnk, HRESULT* phr);

  DECLARE_IUNKNOWN
  STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void** ppv) override;
  STDMETHODIMP OnParamsChanged(LONG cParams, const GUID* pParamIDs) override;

  const DialogResource* GetDialogResource() const override;
  HRESULT OnConnect(IUnknown* pUnknown) override;
  HRESULT OnDisconnect() override;
  HRESULT OnActivate() override;
  HRESULT OnDeactivate() override;
  HRESULT OnApplyChanges() override;
  INT_PTR OnReceiveMessage(HWND hwnd, UINT uMsg, WPARAM wParam, LPARAM lParam) override;

  // Null until OnActivate has built the view and again after Close; the page keeps ownership.
  CRepView* View() const { return m_pView; }

 private:
  // Nulls the pointer after deleting the view, so deactivation, disconnection and the destructor
  // can each call it.
  void Close();

  ComPtr<IModuleConfig> m_pConfig;
  // The value SetTimer returned, needed by KillTimer; 0 means there is nothing to stop.
  UINT_PTR m_nTimer = 0;
  CRepView* m_pView = nullptr;
  // True only after AddCallback has succeeded.
  bool m_bCallback = false;
};

// Connecting fails with E_NOINTERFACE unless the object offers IModuleConfig, although the text
// shown is fixed.
class CVersionInfoPropPage : public CBasePropertyPage {
 public:
  CVersionInfoPropPage(LPUNKNOWN pUnk, HRESULT* phr);
  ~CVersionInfoPropPage() override;
  static CUnknown* WINAPI CreateInstance(LPUNKNOWN pUnk, HRESULT* phr);

  const DialogResource* GetDialogResource() const override;
  HRESULT OnConnect(IUnknown* pUnknown) override;
  HRESULT OnDisconnect() override;
  HRESULT OnActivate() override;
  INT_PTR OnReceiveMessage(HWND hwnd, UINT uMsg, WPARAM wParam, LPARAM lParam) override;

 private:
  ComPtr<IModuleConfig> m_pConfig;
  LogoBitmap* m_pLogo = nullptr;  // from connect to disconnect
};
