// The encoder's "Advanced Settings" page: every visible parameter in the settings library's list.
#pragma once

#include <ModulePages.h>

class CPropPageSettings : public CM4PropPageSettings {
 public:
  CPropPageSettings(LPUNKNOWN pUnk, HRESULT* phr);
  static CUnknown* WINAPI CreateInstance(LPUNKNOWN pUnk, HRESULT* phr);
  const DialogResource* GetDialogResource() const override;
  HRESULT OnConnect(IUnknown* pUnknown) override;
  INT_PTR OnReceiveMessage(HWND hwnd, UINT uMsg, WPARAM wParam, LPARAM lParam) override;
};
