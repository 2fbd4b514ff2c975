// The multiplexer's settings page: format, compatibility and atom order lists, the video sequence
// length and four switches; the controls follow the filter's state (changeable only when stopped).
#pragma once

#include <DialogControls.h>
#include <IModuleConfig.h>
#include <dshow/streams.h>

namespace veltrane::mp4muxer {

#define IDC_MP4_KEEP_PS 4
#define IDC_MP4_FORMAT 1006
#define IDC_MP4_LIVE 1008
#define IDC_MP4_COMPATIBILITY 1009
#define IDC_MP4_ATOM_ORDER 1010
#define IDC_MP4_SPIN 1011
#define IDC_MP4_SEQUENCE 1012
#define IDC_MP4_REMOVE_SEI 1013
#define IDC_MP4_KEEP_AUD 1014

// Edits stay in this class's members until OnApplyChanges; choosing a row or ticking a box does
// not alter the filter's settings.
class CMP4MuxerPropPage : public CBasePropertyPage {
 public:
  CMP4MuxerPropPage(LPUNKNOWN pUnk, HRESULT* phr);
  ~CMP4MuxerPropPage() override;
  static CUnknown* WINAPI CreateInstance(LPUNKNOWN pUnk, HRESULT* phr);

  const DialogResource* GetDialogResource() const override;
  HRESULT OnConnect(IUnknown* pUnknown) override;
  HRESULT OnDisconnect() override;
  HRESULT OnActivate() override;
  HRESULT OnDeactivate() override;
  HRESULT OnApplyChanges() override;
  INT_PTR OnReceiveMessage(HWND hwnd, UINT uMsg, WPARAM wParam, LPARAM lParam) override;

 private:
  void ReadValues();
  void ShowValues();
  void FillList(const GUID& id, HComboBox& list, int value);
  HRESULT ReadList(const GUID& id, HComboBox& list, int* value);
  void ReadControls();
  HRESULT WriteValues();
  void EnableControls(bool enable);
  HRESULT PollFilterState();
  void OnCommand(int id, int code);
  void MarkDirty();
  void StopTimer();

  // Both interfaces are held from OnConnect to OnDisconnect, and the code that uses them on timer
  // ticks or list reads checks for null.
  ComPtr<IModuleConfig> m_pConfig;
  ComPtr<IBaseFilter> m_pFilter;
  HComboBox m_Format, m_Compatibility, m_AtomOrder;
  HSpin m_Spin;
  // Upper end of the spin range; the sequence length parameter is registered with the same limits,
  // 1 to 32.
  int m_nSpinMax = 32;
  FILTER_STATE m_State = State_Stopped;
  UINT_PTR m_nTimer = 0;
  // True while the lists hold their rows; it stops FillList from adding them twice.
  bool m_bFilled = false;
  int m_nFormat = 0, m_nCompatibility = 0, m_nAtomOrder = 0;
  int m_bTimesFromSamples = 0, m_bRemoveSei = 0, m_bKeepPs = 0, m_bKeepAud = 0;
  // m_nSequence is the length last loaded or applied, m_nSpinCopy the last accepted position; they
  // differ between an edit and the next apply.
  int m_nSequence = 1, m_nSpinCopy = 1;
};

}  // namespace veltrane::mp4muxer
