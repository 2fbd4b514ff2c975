#include "m4enc_main_page.h"

#include <ModulePages.h>

#include <string>

#include "m4enc_filter.h"

namespace {

constexpr DWORD kCombo = CBS_DROPDOWNLIST | WS_VSCROLL;
constexpr DWORD kCheck = BS_AUTOCHECKBOX;
const DialogItem kItems[] = {
    {-1, WindowKind::GroupBox, u"Generic", 7, 7, 268, 80, 0},
    {-1, WindowKind::Static, u"MPEG-4 Preset:", 14, 20, 64, 8, 0},
    {IDC_M4_PRESET, WindowKind::ComboBox, u"", 80, 18, 75, 150, kCombo},
    {-1, WindowKind::Static, u"Profile:", 160, 20, 44, 8, 0},
    {IDC_M4_PROFILE, WindowKind::ComboBox, u"", 205, 18, 66, 100, kCombo},
    {-1, WindowKind::Static, u"Level:", 14, 38, 64, 8, 0},
    {IDC_M4_LEVEL, WindowKind::ComboBox, u"", 80, 36, 75, 100, kCombo},
    {-1, WindowKind::Static, u"Performance:", 160, 38, 44, 8, 0},
    {IDC_M4_PERFORMANCE, WindowKind::ComboBox, u"", 205, 36, 66, 100, kCombo},
    {-1, WindowKind::Static, u"Picture type:", 14, 56, 64, 8, 0},
    {IDC_M4_CODING_MODE, WindowKind::ComboBox, u"", 80, 54, 75, 60, kCombo},
    {-1, WindowKind::Static, u"Slice count:", 160, 56, 44, 8, 0},
    {IDC_M4_SLICES, WindowKind::Edit, u"", 205, 54, 25, 14, WS_BORDER | ES_NUMBER},
    {-1, WindowKind::Static, u"(0-auto)", 233, 56, 30, 8, 0},
    {IDC_M4_RESTORE, WindowKind::Button, u"Restore Default", 200, 70, 70, 14, 0},
    {-1, WindowKind::GroupBox, u"Pixel Aspect Ratio", 7, 90, 268, 30, 0},
    {-1, WindowKind::Static, u"Meaning:", 14, 104, 38, 8, 0},
    {IDC_M4_PAR_MODE, WindowKind::ComboBox, u"", 55, 102, 105, 100, kCombo},
    {-1, WindowKind::Static, u"X:", 168, 104, 8, 8, 0},
    {IDC_M4_PAR_X, WindowKind::Edit, u"", 178, 102, 30, 14, WS_BORDER | ES_NUMBER},
    {-1, WindowKind::Static, u"Y:", 216, 104, 8, 8, 0},
    {IDC_M4_PAR_Y, WindowKind::Edit, u"", 226, 102, 30, 14, WS_BORDER | ES_NUMBER},
    {-1, WindowKind::GroupBox, u"Bit Rate Control", 7, 123, 268, 60, 0},
    {-1, WindowKind::Static, u"Mode:", 14, 137, 64, 8, 0},
    {IDC_M4_RC_MODE, WindowKind::ComboBox, u"", 80, 135, 85, 100, kCombo},
    {-1, WindowKind::Static, u"Frame QPs:", 172, 137, 42, 8, 0},
    {IDC_M4_QPS, WindowKind::Edit, u"", 215, 135, 55, 14, WS_BORDER},
    {-1, WindowKind::Static, u"Bit-rate (bits/s):", 14, 153, 64, 8, 0},
    {IDC_M4_BITRATE, WindowKind::Edit, u"", 80, 151, 60, 14, WS_BORDER | ES_NUMBER},
    {-1, WindowKind::Static, u"Max. rate (bits/s):", 148, 153, 65, 8, 0},
    {IDC_M4_MAX_RATE, WindowKind::Edit, u"", 215, 151, 55, 14, WS_BORDER | ES_NUMBER},
    {-1, WindowKind::Static, u"VBV Buf. size (bits):", 14, 169, 66, 8, 0},
    {IDC_M4_VBV_SIZE, WindowKind::Edit, u"", 80, 167, 60, 14, WS_BORDER | ES_NUMBER},
    {IDC_M4_WRITE_VBV, WindowKind::CheckBox, u"Write VBV params:", 148, 169, 100, 10, kCheck},
    {-1, WindowKind::GroupBox, u"GOP structure", 7, 186, 268, 36, 0},
    {-1, WindowKind::Static, u"Max key interval:", 14, 198, 64, 8, 0},
    {IDC_M4_GOP_EDIT, WindowKind::Edit, u"", 80, 196, 30, 12, WS_BORDER | ES_NUMBER},
    {IDC_M4_GOP_SPIN, WindowKind::UpDown, u"", 110, 196, 10, 12, 0},
    {-1, WindowKind::Static, u"B-frames count:", 148, 198, 60, 8, 0},
    {IDC_M4_BVOP_EDIT, WindowKind::Edit, u"", 215, 196, 25, 12, WS_BORDER | ES_NUMBER},
    {IDC_M4_BVOP_SPIN, WindowKind::UpDown, u"", 240, 196, 10, 12, 0},
    {IDC_M4_SCENE_CHANGE, WindowKind::CheckBox, u"Scene change detection:", 14, 210, 120, 10, kCheck},
    {IDC_M4_ADAPTIVE_B, WindowKind::CheckBox, u"Adaptive B frames:", 148, 210, 110, 10, kCheck},
    {-1, WindowKind::GroupBox, u"Input Info", 7, 225, 132, 54, 0},
    {-1, WindowKind::Static, u"Resolution:", 12, 235, 50, 8, 0},
    {IDC_M4_RESOLUTION, WindowKind::Static, u"not detected", 64, 235, 72, 8, 0},
    {-1, WindowKind::Static, u"Frame rate:", 12, 245, 50, 8, 0},
    {IDC_M4_FRAME_RATE, WindowKind::Static, u"", 64, 245, 72, 8, 0},
    {-1, WindowKind::Static, u"Picture type:", 12, 255, 50, 8, 0},
    {IDC_M4_PICTURE_TYPE, WindowKind::Static, u"", 64, 255, 72, 8, 0},
    {-1, WindowKind::Static, u"Color fomat:", 12, 265, 50, 8, 0},
    {IDC_M4_COLOUR, WindowKind::Static, u"", 64, 265, 72, 8, 0},
    {-1, WindowKind::GroupBox, u"Statistics", 143, 225, 132, 54, 0},
    {-1, WindowKind::Static, u"Encoded frames:", 148, 235, 60, 8, 0},
    {IDC_M4_FRAMES, WindowKind::Static, u"0", 212, 235, 60, 8, 0},
    {-1, WindowKind::Static, u"Average speed:", 148, 245, 60, 8, 0},
    {IDC_M4_SPEED, WindowKind::Static, u"0.00", 212, 245, 60, 8, 0},
    {-1, WindowKind::Static, u"Average bitrate:", 148, 255, 60, 8, 0},
    {IDC_M4_REAL_BITRATE, WindowKind::Static, u"0.00", 212, 255, 60, 8, 0},
    {IDC_M4_PSNR_CHECK, WindowKind::CheckBox, u"Overall PSNR:", 148, 265, 62, 10, kCheck},
    {IDC_M4_PSNR, WindowKind::Static, u"0.00", 212, 265, 60, 8, 0},
};
const DialogResource kDialog = {
    105, 282, 282, u"MS Shell Dlg", 8, kItems, sizeof(kItems) / sizeof(kItems[0])};

// Pixel aspect per "Meaning:" position.
const int kParTable[7][2] = {{1, 1}, {1, 1}, {12, 11}, {10, 11}, {16, 11}, {40, 33}, {1, 1}};
}  // namespace

CMainEncoderPropPage::CMainEncoderPropPage(LPUNKNOWN pUnk, HRESULT*)
    : CEncoderMainPage("CMainEncoderPropPage", pUnk, kDialog, 1) {}

CUnknown* WINAPI CMainEncoderPropPage::CreateInstance(LPUNKNOWN pUnk, HRESULT* phr) {
  return Create<CMainEncoderPropPage>(pUnk, phr);
}

HRESULT CMainEncoderPropPage::OnConnect(IUnknown* pUnknown) {
  if (pUnknown && SUCCEEDED(pUnknown->QueryInterface(IID_IModuleConfig, m_pConfig.put_void())) && m_pConfig)
    m_pConfig->AddCallback(this);
  else
    m_pConfig = nullptr;
  return S_OK;
}

void CMainEncoderPropPage::AttachControls() {
  HComboBox* combos[] = {&m_Preset,     &m_Profile, &m_Level, &m_Performance,
                         &m_CodingMode, &m_ParMode, &m_RcMode};
  const int comboIds[] = {IDC_M4_PRESET,      IDC_M4_PROFILE,  IDC_M4_LEVEL,  IDC_M4_PERFORMANCE,
                          IDC_M4_CODING_MODE, IDC_M4_PAR_MODE, IDC_M4_RC_MODE};
  for (int i = 0; i < 7; ++i) combos[i]->Attach(GetDlgItem(m_Dlg, comboIds[i]));
  struct Edit {
    HEditBox* box;
    int id, limit;
  } edits[] = {{&m_ParX, IDC_M4_PAR_X, 4},       {&m_ParY, IDC_M4_PAR_Y, 4},
               {&m_Slices, IDC_M4_SLICES, 5},    {&m_Bitrate, IDC_M4_BITRATE, 8},
               {&m_MaxRate, IDC_M4_MAX_RATE, 8}, {&m_VbvSize, IDC_M4_VBV_SIZE, 8},
               {&m_Qps, IDC_M4_QPS, 8}};
  for (const Edit& e : edits) {
    e.box->Attach(GetDlgItem(m_Dlg, e.id));
    e.box->LimitText(e.limit);
  }
  AttachArrows(IDC_M4_GOP_SPIN, IDC_M4_GOP_EDIT, IDC_M4_BVOP_SPIN, IDC_M4_BVOP_EDIT);
  m_SceneChange.Attach(GetDlgItem(m_Dlg, IDC_M4_SCENE_CHANGE));
  m_AdaptiveB.Attach(GetDlgItem(m_Dlg, IDC_M4_ADAPTIVE_B));
  m_WriteVbv.Attach(GetDlgItem(m_Dlg, IDC_M4_WRITE_VBV));
  m_Psnr.Attach(GetDlgItem(m_Dlg, IDC_M4_PSNR_CHECK));
}

HRESULT CMainEncoderPropPage::OnDeactivate() {
  SaveControls();
  return CEncoderMainPage::OnDeactivate();
}

void CMainEncoderPropPage::LoadEdit(const GUID& id, HEditBox& box) {
  if (const auto n = PendingInt(&id)) box.SetInt(*n);
}

void CMainEncoderPropPage::LoadCheck(const GUID& id, HCheckBox& box) {
  if (const auto n = PendingInt(&id)) box.SetCheck(*n != 0);
}

void CMainEncoderPropPage::LoadControls() {
  const BOOL dirty = m_bDirty;
  RefreshStates();
  using namespace m4enc;
  LoadCombo(&kPreset, m_Preset);
  LoadCombo(&kProfile, m_Profile);
  LoadCombo(&kLevel, m_Level);
  LoadCombo(&kPerformance, m_Performance);
  LoadCombo(&kCodingMode, m_CodingMode);
  LoadCombo(&kParMode, m_ParMode);
  LoadCombo(&kRateControlMode, m_RcMode);
  LoadEdit(kSliceCount, m_Slices);
  LoadEdit(kParX, m_ParX);
  LoadEdit(kParY, m_ParY);
  LoadEdit(kTargetBitrate, m_Bitrate);
  LoadEdit(kMaxBitrate, m_MaxRate);
  LoadEdit(kVbvBufferSize, m_VbvSize);
  LoadCheck(kWriteVbv, m_WriteVbv);
  LoadQps(m_Qps, &kQuantI, &kQuantP, &kQuantB);
  m_Gop.SetRange(1, 300);
  m_nLastGop = static_cast<int>(Committed(kGopLength));
  m_Gop.SetPos(m_nLastGop);
  m_BFrames.SetRange(0, 3);
  m_nLastBFrames = static_cast<int>(Committed(kBVopCount));
  m_BFrames.SetPos(m_nLastBFrames);
  LoadCheck(kSceneChange, m_SceneChange);
  LoadCheck(kAdaptiveBVop, m_AdaptiveB);
  LoadCheck(kCalcPsnr, m_Psnr);
  m_bDirty = dirty;
  ReportDirty();
}

void CMainEncoderPropPage::SetPendingInt(const GUID& id, int value) {
  VARIANT v;
  VariantInit(&v);
  v.vt = VT_INT;
  v.intVal = value;
  m_pConfig->SetValue(&id, &v);
}

void CMainEncoderPropPage::StoreEdit(const GUID& id, HEditBox& box, bool ownType) {
  char16_t text[HEditBox::kMaxText] = {};
  if (!box.GetText(text)) return;  // 250 characters or more: nothing stored
  ComPtr<IParamConfig> p = Param(&id);
  if (!p) return;
  if (!*text) return;  // an empty box stores nothing
  VARIANT v;
  VariantInit(&v);
  HRESULT hr = p->GetValue(&v, FALSE);
  if (!ownType) {
    VariantClear(&v);
    v.vt = VT_I4;
  }
  // Text that does not read whole or that the parameter refuses keeps the old value, and says so.
  if (SUCCEEDED(hr)) hr = ParseValue(text, &v);
  if (SUCCEEDED(hr)) hr = p->SetValue(&v, FALSE);
  VariantClear(&v);
  if (SUCCEEDED(hr)) return;
  TellRefused(p.get(), text, hr);
  LoadEdit(id, box);
}

void CMainEncoderPropPage::StoreCheck(const GUID& id, HCheckBox& box) {
  if (Param(&id)) SetPendingInt(id, box.GetCheck() == 1 ? 1 : 0);
}

HRESULT CMainEncoderPropPage::SaveControls() {
  if (!m_bLoaded || !m_pConfig) return E_POINTER;
  using namespace m4enc;
  StoreCombo(&kRateControlMode, m_RcMode);
  StoreEdit(kTargetBitrate, m_Bitrate, true);
  StoreEdit(kMaxBitrate, m_MaxRate, true);
  StoreEdit(kVbvBufferSize, m_VbvSize, true);
  StoreCheck(kWriteVbv, m_WriteVbv);
  StoreCheck(kCalcPsnr, m_Psnr);
  StoreCheck(kSceneChange, m_SceneChange);
  StoreCheck(kAdaptiveBVop, m_AdaptiveB);
  StoreEdit(kParX, m_ParX, false);
  StoreEdit(kParY, m_ParY, false);
  StoreEdit(kSliceCount, m_Slices, false);
  StoreCombo(&kPreset, m_Preset);
  StoreCombo(&kProfile, m_Profile);
  StoreCombo(&kLevel, m_Level);
  StoreCombo(&kPerformance, m_Performance);
  StoreCombo(&kCodingMode, m_CodingMode);
  StoreCombo(&kParMode, m_ParMode);
  if (const auto q = ReadQps(m_Qps)) {
    const GUID* ids[3] = {&kQuantI, &kQuantP, &kQuantB};
    for (int i = 0; i < 3; ++i) SetPendingInt(*ids[i], (*q)[i]);
  }
  struct Spin {
    const GUID* id;
    HSpin* spin;
    const char16_t* field;
  } spins[] = {{&kGopLength, &m_Gop, u"Max key interval"}, {&kBVopCount, &m_BFrames, u"B-frames count"}};
  for (const Spin& s : spins) {
    const int kept = static_cast<int>(PendingInt(s.id).value_or(0));
    if (const auto typed = s.spin->ReadTyped(m_Dlg, s.field, kept)) SetPendingInt(*s.id, *typed);
  }
  return S_OK;
}

void CMainEncoderPropPage::RefreshStates() {
  const int mode = m_RcMode.GetCurSel();
  const int meaning = m_ParMode.GetCurSel();
  if (mode < 0 || meaning < 0) return;
  if (!m_pConfig) return;
  using namespace m4enc;
  const bool running = Committed(kIsRunning) == 1;
  for (HBaseCtrl* c : std::initializer_list<HBaseCtrl*>{&m_Slices, &m_Preset, &m_Profile, &m_Level,
                                                        &m_CodingMode, &m_ParMode, &m_RcMode, &m_SceneChange,
                                                        &m_AdaptiveB, &m_Psnr, &m_Gop, &m_BFrames})
    c->SetDisabled(running);
  for (int id : {IDC_M4_RESTORE, IDC_M4_GOP_EDIT, IDC_M4_BVOP_EDIT})
    EnableWindow(GetDlgItem(m_Dlg, id), !running);
  m_ParX.SetDisabled(!(meaning >= 6 && !running));
  m_ParY.SetDisabled(!(meaning >= 6 && !running));
  m_Qps.SetDisabled(!(mode == 3 && !running));
  if (!m_Dlg) return;
  const long long w = Committed(kHorizontalSize), h = Committed(kVerticalSize);
  ShowText(IDC_M4_RESOLUTION, Widen(w < 1 || h < 1 ? "na" : std::to_string(w) + " x " + std::to_string(h)));
  const double rate = CommittedReal(&kSourceFrameRate);
  ShowText(IDC_M4_FRAME_RATE, rate > 0 ? Printf("%.2f", rate) : u"na");
  const long long type = Committed(kOriginalFrameType);
  ShowText(IDC_M4_PICTURE_TYPE, type < 0 ? u"na" : type == 0 ? u"Frame" : u"Field");
  const char* colour = ColourName(Committed(kOriginalColourSpace));
  ShowText(IDC_M4_COLOUR, Widen(colour ? colour : "na"));
  ShowStatistics({&kEncodedFrames, &kAverageSpeed, &kRealBitrate, &kOverallPsnr, IDC_M4_FRAMES, IDC_M4_SPEED,
                  IDC_M4_REAL_BITRATE, IDC_M4_PSNR, "%.2f"},
                 m_Psnr);
}

INT_PTR CMainEncoderPropPage::OnReceiveMessage(HWND hwnd, UINT uMsg, WPARAM wParam, LPARAM lParam) {
  if (uMsg == WM_COMMAND) {
    const int id = LOWORD(wParam), code = HIWORD(wParam);
    switch (id) {
      case IDC_M4_PROFILE:
      case IDC_M4_PRESET:
      case IDC_M4_LEVEL:
      case IDC_M4_PAR_MODE:
      case IDC_M4_CODING_MODE:
      case IDC_M4_PERFORMANCE:
        if (code == CBN_SELCHANGE) {
          const int meaning = m_ParMode.GetCurSel();
          if (meaning >= 0 && meaning < 7) {
            m_ParX.SetInt(kParTable[meaning][0]);
            m_ParY.SetInt(kParTable[meaning][1]);
          }
        }
        break;
      case IDC_M4_RC_MODE:
        if (code == CBN_SELCHANGE) {
          RefreshStates();
          SetDirty();
        }
        break;
      case IDC_M4_SCENE_CHANGE:
      case IDC_M4_ADAPTIVE_B:
      case IDC_M4_PSNR_CHECK:
      case IDC_M4_WRITE_VBV:
        SetDirty();
        break;
      case IDC_M4_RESTORE:
        if (code == BN_CLICKED && m_pConfig) {
          StoreCombo(&m4enc::kPreset, m_Preset);
          SetPendingInt(m4enc::kSetDefaults, 1);
          m_pConfig->CommitChanges(nullptr);
          m_bDirty = FALSE;
          LoadControls();
        }
        break;
      default:
        if (code == EN_CHANGE && ((id >= IDC_M4_BITRATE && id <= IDC_M4_GOP_EDIT) || id == IDC_M4_BVOP_EDIT ||
                                  id == IDC_M4_PAR_Y || id == IDC_M4_QPS))
          SetDirty();
        break;
    }
  } else if (uMsg == WM_VSCROLL && TrackArrows(reinterpret_cast<HWND>(lParam))) {
    RefreshStates();
    SetDirty();
  }
  return CEncoderMainPage::OnReceiveMessage(hwnd, uMsg, wParam, lParam);
}

void CMainEncoderPropPage::AfterCommit(HRESULT hr, const VARIANT& reason) {
  if (FAILED(hr) && reason.vt != VT_BSTR) return;
  // "Write VBV params" is only ever applied as committed.
  if (ComPtr<IParamConfig> p = Param(&m4enc::kWriteVbv)) {
    VARIANT v;
    VariantInit(&v);
    p->GetValue(&v, TRUE);
    p->SetValue(&v, FALSE);
    VariantClear(&v);
  }
}
