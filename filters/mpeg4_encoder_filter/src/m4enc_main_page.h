// The encoder's "Main Settings" page: preset, profile, level, performance, picture type, aspect
// ratio, rate control and GOP through ordinary controls, with the input and coding statistics
// refreshed ten times a second.
#pragma once

#include <DialogControls.h>
#include <encoder_main_page.h>

// Ties the dialog's controls to encoder parameters that are addressed by GUID. The numbers below
// identify the dialog's controls, and the class holds one wrapper object for each control whose
// value it loads or stores. Values travel by parameter id in both directions, through load and
// store helpers for edit boxes and check boxes.
#define IDC_M4_PROFILE 1032
#define IDC_M4_PRESET 1033
#define IDC_M4_RC_MODE 1034
#define IDC_M4_SCENE_CHANGE 1035
#define IDC_M4_ADAPTIVE_B 1036
#define IDC_M4_BITRATE 1072
#define IDC_M4_MAX_RATE 1073
#define IDC_M4_SLICES 1074
#define IDC_M4_VBV_SIZE 1075
#define IDC_M4_PAR_X 1076
#define IDC_M4_GOP_EDIT 1077
#define IDC_M4_GOP_SPIN 1078
#define IDC_M4_BVOP_EDIT 1079
#define IDC_M4_LEVEL 1080
#define IDC_M4_FRAMES 1081
#define IDC_M4_SPEED 1082
#define IDC_M4_RESOLUTION 1083
#define IDC_M4_BVOP_SPIN 1084
#define IDC_M4_FRAME_RATE 1085
#define IDC_M4_REAL_BITRATE 1086
#define IDC_M4_RESTORE 1087
#define IDC_M4_COLOUR 1088
#define IDC_M4_PSNR_CHECK 1089
#define IDC_M4_PSNR 1090
#define IDC_M4_PAR_MODE 1091
#define IDC_M4_PICTURE_TYPE 1092
#define IDC_M4_PAR_Y 1093
#define IDC_M4_CODING_MODE 1094
#define IDC_M4_QPS 1095
#define IDC_M4_WRITE_VBV 1097
#define IDC_M4_PERFORMANCE 1098

// The attach, load, save, refresh and after-commit steps are private overrides, so outside code
// reaches them only through the base page's virtual functions.
class CMainEncoderPropPage : public CEncoderMainPage {
 public:
  CMainEncoderPropPage(LPUNKNOWN pUnk, HRESULT* phr);
  static CUnknown* WINAPI CreateInstance(LPUNKNOWN pUnk, HRESULT* phr);

  HRESULT OnConnect(IUnknown* pUnknown) override;
  HRESULT OnDeactivate() override;
  INT_PTR OnReceiveMessage(HWND hwnd, UINT uMsg, WPARAM wParam, LPARAM lParam) override;

 private:
  void AttachControls() override;
  void LoadControls() override;
  HRESULT SaveControls() override;
  void RefreshStates() override;
  void AfterCommit(HRESULT hr, const VARIANT& reason) override;
  void LoadEdit(const GUID& id, HEditBox& box);
  void StoreEdit(const GUID& id, HEditBox& box, bool ownType);
  void LoadCheck(const GUID& id, HCheckBox& box);
  void StoreCheck(const GUID& id, HCheckBox& box);
  void SetPendingInt(const GUID& id, int value);
  // Gives -1 when no committed integer can be had. For kOriginalColourSpace and kOriginalFrameType
  // -1 is also a real value, named "Info is NA", so a missing value and an unknown one read the
  // same.
  long long Committed(const GUID& id) const { return CommittedInt(&id).value_or(-1); }

  HComboBox m_Preset, m_Profile, m_Level, m_Performance, m_CodingMode, m_ParMode, m_RcMode;
  HEditBox m_ParX, m_ParY, m_Slices, m_Bitrate, m_MaxRate, m_VbvSize, m_Qps;
  HCheckBox m_SceneChange, m_AdaptiveB, m_WriteVbv, m_Psnr;
};
