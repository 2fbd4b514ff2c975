// The multiplexer's settings page: profile, pattern and frame rate, the clip name, the start
// timecode and durations and two switches; the profile decides which controls apply.
#pragma once

#include <DialogControls.h>
#include <IModuleConfig.h>
#include <dshow/streams.h>

namespace veltrane::mxfmuxer {

#define IDC_MXF_PROFILE 1013
#define IDC_MXF_CLIP_NAME 1014
#define IDC_MXF_TIMECODE 1019
#define IDC_MXF_VIDEO_DURATION 1020
#define IDC_MXF_AUDIO_DURATION 1021
#define IDC_MXF_DROP_FRAME 1023
#define IDC_MXF_OLD_XDCAM 1024
#define IDC_MXF_PATTERN 1032
#define IDC_MXF_FRAME_RATE 1033

class CMXFMuxerPropPage : public CBasePropertyPage {
 public:
  CMXFMuxerPropPage(LPUNKNOWN pUnk, HRESULT* phr);
  ~CMXFMuxerPropPage() override;
  static CUnknown* WINAPI CreateInstance(LPUNKNOWN pUnk, HRESULT* phr);

  const DialogResource* GetDialogResource() const override;
  HRESULT OnConnect(IUnknown* pUnknown) override;
  HRESULT OnDisconnect() override;
  HRESULT OnActivate() override;
  HRESULT OnDeactivate() override;
  HRESULT OnApplyChanges() override;
  INT_PTR OnReceiveMessage(HWND hwnd, UINT uMsg, WPARAM wParam, LPARAM lParam) override;

 private:
  void Fill(bool first);
  void ApplyProfile(int profile);
  void WriteControls();
  void MarkDirty();

  ComPtr<IModuleConfig> m_pConfig;
  HComboBox m_Profile, m_Pattern, m_FrameRate;
  HEditBox m_ClipName, m_Timecode, m_VideoDuration, m_AudioDuration;
  HCheckBox m_DropFrame, m_OldXdcam;
  bool m_bActiveFlag = false;
  bool m_bFilling = false;
};

}  // namespace veltrane::mxfmuxer
