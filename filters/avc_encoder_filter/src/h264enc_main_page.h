// The AVC encoder filter's main settings page: preset, profile, level, speed, frame coding, rate
// control, GOP and aspect ratio, with the input and coding statistics every 100 ms.
#pragma once

#include <DialogControls.h>
#include <encoder_main_page.h>

#include <map>
#include <string>

#define IDC_AVC_PRESET 1000
#define IDC_AVC_PERFORMANCE 1001
#define IDC_AVC_BITRATE 1006
#define IDC_AVC_HSS_RATE 1007
#define IDC_AVC_CPB_SIZE 1008
#define IDC_AVC_RC_MODE 1009
#define IDC_AVC_RESTORE 1010
#define IDC_AVC_PASS 1011
#define IDC_AVC_PAR 1012
#define IDC_AVC_SAR 1013
#define IDC_AVC_PROFILE 1014
#define IDC_AVC_LEVEL 1015
#define IDC_AVC_GOP_EDIT 1016
#define IDC_AVC_BFRAMES_EDIT 1017
#define IDC_AVC_FPS 1018
#define IDC_AVC_FRAMES 1019
#define IDC_AVC_PSNR 1020
#define IDC_AVC_REAL_BITRATE 1021
#define IDC_AVC_QPS 1022
#define IDC_AVC_GOP_SPIN 1024
#define IDC_AVC_BFRAMES_SPIN 1025
#define IDC_AVC_RESOLUTION 1026
#define IDC_AVC_SCENE_CHANGE 1027
#define IDC_AVC_FRAME_RATE 1029
#define IDC_AVC_PSNR_CHECK 1031
#define IDC_AVC_FRAME_TYPE 1032
#define IDC_AVC_LAYOUT 1033
#define IDC_AVC_USE_PAR 1034
#define IDC_AVC_USE_SAR 1035
#define IDC_AVC_ADAPTIVE_B 1036
#define IDC_AVC_CODING_MODE 1037
#define IDC_AVC_SLICES 1038
#define IDC_AVC_HRD 1039

class CMainSettingsPropPage : public CEncoderMainPage {
 public:
  CMainSettingsPropPage(LPUNKNOWN pUnk, HRESULT* phr);
  static CUnknown* WINAPI CreateInstance(LPUNKNOWN pUnk, HRESULT* phr);

  HRESULT OnConnect(IUnknown* pUnknown) override;
  HRESULT OnDeactivate() override;
  INT_PTR OnReceiveMessage(HWND hwnd, UINT uMsg, WPARAM wParam, LPARAM lParam) override;

 private:
  void AttachControls() override;
  void LoadControls() override;
  HRESULT SaveControls() override;
  void RefreshStates() override;
  void BeforeCommit() override;
  void ApplyProfileChange(long long newProfile, long long oldProfile);
  void RestoreDefaults();

  // Parameters by display name (the page's own table of names).
  const GUID* Id(const char16_t* name) const;
  long long Pending(const char16_t* name) const;
  long long Committed(const char16_t* name) const;
  // False when the parameter refuses the value; the user is told and the old value stays.
  bool SetInt(const char16_t* name, long long value);
  void SaveScaled(const char16_t* name, HEditBox& box, long long scale);

  std::map<std::u16string, GUID> m_Ids;
  HComboBox m_Preset, m_Profile, m_Level, m_Performance, m_CodingMode, m_RcMode, m_Pass, m_Sar, m_Par;
  HEditBox m_Slices, m_Bitrate, m_HssRate, m_CpbSize, m_Qps;
  HCheckBox m_Hrd, m_SceneChange, m_AdaptiveB, m_Psnr;
  RadioButtonGroup m_Aspect;
};
