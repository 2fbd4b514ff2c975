// The demultiplexer's settings page: its two switches as check boxes.
#pragma once

#include <DialogControls.h>
#include <IModuleConfig.h>
#include <dshow/streams.h>

namespace veltrane::mxfsplitter {

#define IDC_SEPARATE_AUDIO 1014
#define IDC_PARSE_EXTERNAL 1015

class CMXFDemuxerPropPage : public CBasePropertyPage {
 public:
  CMXFDemuxerPropPage(LPUNKNOWN pUnk, HRESULT* phr);
  ~CMXFDemuxerPropPage() override;
  static CUnknown* WINAPI CreateInstance(LPUNKNOWN pUnk, HRESULT* phr);

  const DialogResource* GetDialogResource() const override;
  HRESULT OnConnect(IUnknown* pUnknown) override;
  HRESULT OnDisconnect() override;
  HRESULT OnActivate() override;
  HRESULT OnApplyChanges() override;
  INT_PTR OnReceiveMessage(HWND hwnd, UINT uMsg, WPARAM wParam, LPARAM lParam) override;

 private:
  void UpdateControls();

  ComPtr<IModuleConfig> m_pConfig;
  HCheckBox m_Separate;
  HCheckBox m_External;
};

}  // namespace veltrane::mxfsplitter
