// The resampler's settings page: the input rate (read only) and the output rate to type.
#pragma once

#include <dshow/streams.h>
#include <dshow/window.h>

#include <IModuleConfig.h>

#define IDD_RESAMPLER_PAGE 102
// The dialog template and the page's code find the edits by these numbers, so each must stay
// unique within the dialog.
#define IDC_SOURCE_RATE 1000
#define IDC_DESTINATION_RATE 1002

class CARPropPage : public CBasePropertyPage {
 public:
  CARPropPage(LPUNKNOWN pUnk, HRESULT* phr);
  ~CARPropPage() override;
  static CUnknown* WINAPI CreateInstance(LPUNKNOWN pUnk, HRESULT* phr);

  const DialogResource* GetDialogResource() const override;
  HRESULT OnConnect(IUnknown* pUnknown) override;
  HRESULT OnDisconnect() override;
  HRESULT OnActivate() override;
  HRESULT OnDeactivate() override;
  HRESULT OnApplyChanges() override;
  INT_PTR OnReceiveMessage(HWND hwnd, UINT uMsg, WPARAM wParam, LPARAM lParam) override;

 private:
  void LoadValues();
  void StoreValue();
  HRESULT ApplyValues();
  void SetDirty(bool dirty);

  // Null before OnConnect and after OnDisconnect; the methods test it before use.
  ComPtr<IModuleConfig> m_pConfig;
  // True only while LoadValues sets an edit's text, because that raises EN_CHANGE just as typing
  // does.
  bool m_bLoading = false;
};
