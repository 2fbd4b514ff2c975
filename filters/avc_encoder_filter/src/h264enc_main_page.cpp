#include "h264enc_main_page.h"

#include <cstdlib>
#include <vector>

namespace {

constexpr DWORD kCombo = CBS_DROPDOWNLIST | WS_VSCROLL;
constexpr DWORD kDigits = WS_BORDER | ES_NUMBER;
constexpr DWORD kCheck = BS_AUTOCHECKBOX;
const DialogItem kItems[] = {
    {-1, WindowKind::GroupBox, u"Generic", 7, 6, 135, 118, 0},
    {-1, WindowKind::Static, u"AVC preset:", 23, 21, 40, 8, 0},
    {IDC_AVC_PRESET, WindowKind::ComboBox, u"", 65, 19, 72, 168, kCombo},
    {-1, WindowKind::Static, u"Profile:", 14, 37, 49, 8, 0},
    {IDC_AVC_PROFILE, WindowKind::ComboBox, u"", 65, 35, 72, 68, kCombo},
    {-1, WindowKind::Static, u"Level:", 14, 53, 49, 8, 0},
    {IDC_AVC_LEVEL, WindowKind::ComboBox, u"", 65, 51, 72, 156, kCombo},
    {-1, WindowKind::Static, u"Performance:", 19, 69, 44, 8, 0},
    {IDC_AVC_PERFORMANCE, WindowKind::ComboBox, u"", 65, 67, 72, 168, kCombo},
    {-1, WindowKind::Static, u"Frame type:", 14, 91, 45, 8, 0},
    {IDC_AVC_CODING_MODE, WindowKind::ComboBox, u"", 61, 89, 76, 41, kCombo},
    {-1, WindowKind::Static, u"Slice count:", 14, 108, 45, 8, 0},
    {IDC_AVC_SLICES, WindowKind::Edit, u"", 61, 106, 39, 13, kDigits},
    {-1, WindowKind::Static, u"(0 - auto)", 103, 108, 36, 8, 0},
    {-1, WindowKind::GroupBox, u"Rate control", 146, 6, 135, 126, 0},
    {-1, WindowKind::Static, u"Mode:", 152, 21, 28, 8, 0},
    {IDC_AVC_RC_MODE, WindowKind::ComboBox, u"", 181, 19, 93, 60, kCombo},
    {-1, WindowKind::Static, u"Pass:", 152, 39, 28, 8, 0},
    {IDC_AVC_PASS, WindowKind::ComboBox, u"", 181, 37, 93, 41, kCombo},
    {-1, WindowKind::Static, u"Bit rate (kbits/sec):", 152, 60, 68, 8, 0},
    {IDC_AVC_BITRATE, WindowKind::Edit, u"", 221, 58, 53, 13, kDigits},
    {-1, WindowKind::Static, u"HSS rate (kbits/sec):", 152, 75, 68, 8, 0},
    {IDC_AVC_HSS_RATE, WindowKind::Edit, u"", 221, 73, 53, 13, kDigits},
    {-1, WindowKind::Static, u"CPB size (kbits):", 152, 90, 68, 8, 0},
    {IDC_AVC_CPB_SIZE, WindowKind::Edit, u"", 221, 88, 53, 13, kDigits},
    {-1, WindowKind::Static, u"Frame QPs:", 152, 105, 68, 8, 0},
    {IDC_AVC_QPS, WindowKind::Edit, u"", 221, 103, 53, 13, WS_BORDER},
    {IDC_AVC_HRD, WindowKind::CheckBox, u"Use HRD", 230, 119, 44, 10, kCheck},
    {-1, WindowKind::GroupBox, u"GOP structure", 7, 125, 135, 75, 0},
    {-1, WindowKind::Static, u"Max GOP length:", 14, 137, 80, 8, 0},
    {IDC_AVC_GOP_EDIT, WindowKind::Edit, u"", 98, 135, 24, 13, kDigits},
    {IDC_AVC_GOP_SPIN, WindowKind::UpDown, u"", 122, 135, 11, 13, 0},
    {-1, WindowKind::Static, u"Max B frames count:", 14, 154, 80, 8, 0},
    {IDC_AVC_BFRAMES_EDIT, WindowKind::Edit, u"", 98, 152, 24, 13, kDigits},
    {IDC_AVC_BFRAMES_SPIN, WindowKind::UpDown, u"", 122, 151, 11, 13, 0},
    {IDC_AVC_SCENE_CHANGE, WindowKind::CheckBox, u"Scene change detection", 41, 172, 93, 10, kCheck},
    {IDC_AVC_ADAPTIVE_B, WindowKind::CheckBox, u"Adaptive B frames", 59, 185, 75, 10, kCheck},
    {-1, WindowKind::GroupBox, u"Aspect ratio", 146, 156, 135, 44, 0},
    {IDC_AVC_USE_PAR, WindowKind::RadioButton, u"Picture AR:", 158, 169, 52, 10, BS_AUTORADIOBUTTON},
    {IDC_AVC_USE_SAR, WindowKind::RadioButton, u"Sample AR:", 158, 185, 53, 10, BS_AUTORADIOBUTTON},
    {IDC_AVC_PAR, WindowKind::ComboBox, u"", 224, 167, 49, 103, kCombo},
    {IDC_AVC_SAR, WindowKind::ComboBox, u"", 224, 183, 49, 165, kCombo},
    {-1, WindowKind::GroupBox, u"Input information", 7, 200, 135, 60, 0},
    {-1, WindowKind::Static, u"Resolution:", 14, 211, 56, 8, 0},
    {IDC_AVC_RESOLUTION, WindowKind::Static, u"na", 73, 211, 58, 8, 0},
    {-1, WindowKind::Static, u"Frame rate:", 14, 223, 56, 8, 0},
    {IDC_AVC_FRAME_RATE, WindowKind::Static, u"na", 73, 223, 58, 8, 0},
    {-1, WindowKind::Static, u"Frame type:", 14, 235, 56, 8, 0},
    {IDC_AVC_FRAME_TYPE, WindowKind::Static, u"na", 73, 235, 58, 8, 0},
    {-1, WindowKind::Static, u"Layout:", 14, 247, 56, 8, 0},
    {IDC_AVC_LAYOUT, WindowKind::Static, u"na", 73, 247, 58, 8, 0},
    {-1, WindowKind::GroupBox, u"Statistics", 146, 200, 135, 60, 0},
    {-1, WindowKind::Static, u"Encoded frames:", 152, 212, 78, 8, 0},
    {IDC_AVC_FRAMES, WindowKind::Static, u"0", 233, 212, 41, 8, 0},
    {-1, WindowKind::Static, u"Average speed:", 152, 223, 78, 8, 0},
    {IDC_AVC_FPS, WindowKind::Static, u"0.00", 233, 223, 41, 8, 0},
    {-1, WindowKind::Static, u"Average bit rate:", 152, 234, 78, 8, 0},
    {IDC_AVC_REAL_BITRATE, WindowKind::Static, u"0.00", 233, 234, 41, 8, 0},
    {IDC_AVC_PSNR_CHECK, WindowKind::CheckBox, u"Overall PSNR:", 166, 246, 61, 10, kCheck},
    {IDC_AVC_PSNR, WindowKind::Static, u"0.00", 233, 247, 41, 8, 0},
    {IDC_AVC_RESTORE, WindowKind::Button, u"Restore default", 225, 265, 56, 14, 0},
};
const DialogResource kDialog = {
    129, 290, 287, u"MS Shell Dlg", 8, kItems, sizeof(kItems) / sizeof(kItems[0])};

struct Ratio {
  const char16_t* name;
  int x, y;
};
const Ratio kPar[] = {{u"Auto", 0, 0},         {u"1 : 1", 1, 1},       {u"1.25 : 1", 125, 100},
                      {u"4 : 3", 4, 3},        {u"1.5 : 1", 150, 100}, {u"16 : 9", 16, 9},
                      {u"1.85 : 1", 185, 100}, {u"2.00 : 1", 2, 1},    {u"2.21 : 1", 221, 100},
                      {u"2.35 : 1", 235, 100}, {u"2.39 : 1", 239, 100}};
const Ratio kSar[] = {{u"Auto", 0, 0},      {u"1 : 1", 1, 1},      {u"12 : 11", 12, 11}, {u"10 : 11", 10, 11},
                      {u"16 : 11", 16, 11}, {u"40 : 33", 40, 33},  {u"24 : 11", 24, 11}, {u"20 : 11", 20, 11},
                      {u"32 : 11", 32, 11}, {u"80 : 33", 80, 33},  {u"18 : 11", 18, 11}, {u"15 : 11", 15, 11},
                      {u"64 : 33", 64, 33}, {u"160 : 99", 160, 99}};
const RadioButtonGroup::Entry kAspectTable[] = {{IDC_AVC_USE_PAR, 0}, {IDC_AVC_USE_SAR, 1}, {0, 0}};
}  // namespace

CMainSettingsPropPage::CMainSettingsPropPage(LPUNKNOWN pUnk, HRESULT*)
    : CEncoderMainPage("CMainSettingsPropPage", pUnk, kDialog, 104) {}

CUnknown* WINAPI CMainSettingsPropPage::CreateInstance(LPUNKNOWN pUnk, HRESULT* phr) {
  return Create<CMainSettingsPropPage>(pUnk, phr);
}

HRESULT CMainSettingsPropPage::OnConnect(IUnknown* pUnknown) {
  const HRESULT hr = pUnknown->QueryInterface(IID_IModuleConfig, m_pConfig.put_void());
  if (FAILED(hr)) {
    m_pConfig = nullptr;
    return hr;
  }
  m_Ids.clear();
  LONG count = 0;
  m_pConfig->EnumParamIDs(&count, nullptr);
  std::vector<GUID> ids(static_cast<size_t>(std::max<LONG>(count, 0)));
  if (count > 0) m_pConfig->EnumParamIDs(&count, ids.data());
  for (const GUID& id : ids) {
    ComPtr<IParamConfig> p = Param(&id);
    if (!p) continue;
    BSTR name = nullptr;
    if (SUCCEEDED(p->GetName(&name)) && name) m_Ids.emplace(name, id);
    SysFreeString(name);
  }
  return hr;
}

const GUID* CMainSettingsPropPage::Id(const char16_t* name) const {
  auto it = m_Ids.find(name);
  return it == m_Ids.end() ? nullptr : &it->second;
}

long long CMainSettingsPropPage::Pending(const char16_t* name) const {
  return PendingInt(Id(name)).value_or(0);
}

long long CMainSettingsPropPage::Committed(const char16_t* name) const {
  return CommittedInt(Id(name)).value_or(0);
}

bool CMainSettingsPropPage::SetInt(const char16_t* name, long long value) {
  ComPtr<IParamConfig> p = Param(Id(name));
  if (!p) return false;
  VARIANT v;
  VariantInit(&v);
  v.vt = VT_I8;
  v.llVal = value;
  const HRESULT hr = p->SetValue(&v, FALSE);
  if (SUCCEEDED(hr)) return true;
  TellRefused(p.get(), Widen(std::to_string(value)), hr);
  return false;
}

void CMainSettingsPropPage::AttachControls() {
  if (m_pConfig) m_pConfig->AddCallback(this);
  struct Bind {
    HBaseCtrl* ctrl;
    int id;
  } binds[] = {{&m_Preset, IDC_AVC_PRESET},
               {&m_Profile, IDC_AVC_PROFILE},
               {&m_Level, IDC_AVC_LEVEL},
               {&m_Performance, IDC_AVC_PERFORMANCE},
               {&m_CodingMode, IDC_AVC_CODING_MODE},
               {&m_RcMode, IDC_AVC_RC_MODE},
               {&m_Pass, IDC_AVC_PASS},
               {&m_Sar, IDC_AVC_SAR},
               {&m_Par, IDC_AVC_PAR},
               {&m_Slices, IDC_AVC_SLICES},
               {&m_Bitrate, IDC_AVC_BITRATE},
               {&m_HssRate, IDC_AVC_HSS_RATE},
               {&m_CpbSize, IDC_AVC_CPB_SIZE},
               {&m_Qps, IDC_AVC_QPS},
               {&m_Hrd, IDC_AVC_HRD},
               {&m_SceneChange, IDC_AVC_SCENE_CHANGE},
               {&m_AdaptiveB, IDC_AVC_ADAPTIVE_B},
               {&m_Psnr, IDC_AVC_PSNR_CHECK}};
  for (const Bind& b : binds) b.ctrl->Attach(GetDlgItem(m_Dlg, b.id));
  for (HEditBox* e : {&m_Slices, &m_HssRate, &m_Bitrate, &m_CpbSize}) e->LimitText(6);
  m_Qps.LimitText(8);
  AttachArrows(IDC_AVC_GOP_SPIN, IDC_AVC_GOP_EDIT, IDC_AVC_BFRAMES_SPIN, IDC_AVC_BFRAMES_EDIT);
  m_Aspect.SetTable(kAspectTable);
  m_Par.ResetContent();
  for (const Ratio& r : kPar) m_Par.AddString(r.name);
  m_Sar.ResetContent();
  for (const Ratio& r : kSar) m_Sar.AddString(r.name);
}

HRESULT CMainSettingsPropPage::OnDeactivate() {
  if (m_pConfig) m_pConfig->RemoveCallback(this);
  return CEncoderMainPage::OnDeactivate();
}

void CMainSettingsPropPage::LoadControls() {
  if (!m_pConfig) return;
  const BOOL dirty = m_bDirty;
  RefreshStates();
  LoadCombo(Id(u"Preset"), m_Preset);
  LoadCombo(Id(u"Profile"), m_Profile);
  LoadCombo(Id(u"Level"), m_Level);
  LoadCombo(Id(u"Performance preset"), m_Performance);
  LoadCombo(Id(u"[Picture] Coding mode"), m_CodingMode);
  m_Slices.SetInt(Pending(u"[Picture] Slice count"));
  LoadCombo(Id(u"[RC] Bit rate mode"), m_RcMode);
  LoadCombo(Id(u"[RC] Pass mode"), m_Pass);
  m_SceneChange.SetCheck(Pending(u"[GOP] Scene change detector") != 0);
  m_AdaptiveB.SetCheck(Pending(u"[GOP] Enable adaptive B frames") != 0);
  m_Aspect.SetValue(m_Dlg, static_cast<int>(Pending(u"[AR] Use SAR")));
  auto index = [this](const Ratio* table, size_t n, const char16_t* mode, const char16_t* xn,
                      const char16_t* yn) {
    if (Committed(mode) != 0) return 0;
    const long long x = Committed(xn), y = Committed(yn);
    for (size_t i = 1; i < n; ++i)
      if (table[i].x == x && table[i].y == y) return static_cast<int>(i);
    return 0;
  };
  m_Sar.SetCurSel(index(kSar, std::size(kSar), u"[AR] SAR Auto Mode", u"[AR] SAR X", u"[AR] SAR Y"));
  m_Par.SetCurSel(index(kPar, std::size(kPar), u"[AR] PAR Auto Mode", u"[AR] PAR X", u"[AR] PAR Y"));
  m_HssRate.SetInt(Pending(u"[RC] Maximum bit rate") / 1000);
  m_Bitrate.SetInt(Pending(u"[RC] Average bit rate") / 1000);
  m_CpbSize.SetInt(Pending(u"[RC] CPB size (bytes)") / 125);
  LoadQps(m_Qps, Id(u"[RC] Quantizer for I slices"), Id(u"[RC] Quantizer for P slices"),
          Id(u"[RC] Quantizer for B slices"));
  m_Hrd.SetCheck(Pending(u"[RC] Maintain HRD conformance") != 0);
  m_Gop.SetRange(0, 300);
  m_BFrames.SetRange(0, 3);
  m_Gop.SetPos(static_cast<int>(Committed(u"[GOP] Max length")));
  m_BFrames.SetPos(static_cast<int>(Committed(u"[GOP] Max B frames")));
  m_Psnr.SetCheck(Pending(u"[Misc] Calculate PSNR") != 0);
  m_nLastGop = m_Gop.GetPos();
  m_nLastBFrames = m_BFrames.GetPos();
  RefreshStates();  // the states of what was just loaded, not of the empty controls
  m_bDirty = dirty;
  ReportDirty();
}

void CMainSettingsPropPage::RefreshStates() {
  if (!m_pConfig) return;
  const int m = m_RcMode.GetCurSel();
  const bool h = m_Hrd.GetCheck() == 1;
  const bool baseline = m_Profile.GetCurSel() == 0;
  const int gop = m_Gop.GetPos(), bframes = m_BFrames.GetPos();
  const bool r = Committed(u"[State] Is running") == 1;
  const int aspect = m_Aspect.GetValue(m_Dlg);
  m_Bitrate.SetDisabled(m == 1 || m == 3);
  m_HssRate.SetDisabled(m == 0 || m == 1 || !h);
  m_CpbSize.SetDisabled(m == 1 || !h);
  m_Qps.SetDisabled(m == 0 || m == 2);
  m_Hrd.SetDisabled(m == 1);
  m_Pass.SetDisabled(m != 2 || r);
  for (HBaseCtrl* c :
       std::initializer_list<HBaseCtrl*>{&m_Preset, &m_Profile, &m_Level, &m_CodingMode, &m_Slices, &m_Psnr})
    c->SetDisabled(r);
  for (int id : {IDC_AVC_USE_PAR, IDC_AVC_USE_SAR, IDC_AVC_RESTORE}) EnableWindow(GetDlgItem(m_Dlg, id), !r);
  m_Par.SetDisabled(r || aspect == 1);
  m_Sar.SetDisabled(r || aspect == 0);
  m_BFrames.SetDisabled(baseline);
  EnableWindow(GetDlgItem(m_Dlg, IDC_AVC_BFRAMES_EDIT), !baseline);
  m_SceneChange.SetDisabled(gop == 1);
  m_AdaptiveB.SetDisabled(baseline || bframes == 0);
  if (!m_Dlg) return;
  ShowStatistics(
      {Id(u"[State] Encoded frames"), Id(u"[State] Average FPS"), Id(u"[State] Real bit rate"),
       Id(u"[State] Overall PSNR"), IDC_AVC_FRAMES, IDC_AVC_FPS, IDC_AVC_REAL_BITRATE, IDC_AVC_PSNR, "%.3f"},
      m_Psnr);
  const long long w = Committed(u"[State] Horizontal size"), hgt = Committed(u"[State] Vertical size");
  ShowText(IDC_AVC_RESOLUTION,
           w > 0 && hgt > 0 ? Widen(std::to_string(w) + " x " + std::to_string(hgt)) : u"");
  const double rate = CommittedReal(Id(u"[State] Original frame rate"));
  ShowText(IDC_AVC_FRAME_RATE, rate > 0 ? Printf("%.3f", rate) : u"");
  const long long type = Committed(u"[State] Original frame type");
  ShowText(IDC_AVC_FRAME_TYPE, type > 0 ? u"Interlaced frame" : type == 0 ? u"Progressive frame" : u"");
  const char* colour = ColourName(Committed(u"[State] Original colour space"));
  std::string layout = colour ? colour : "";
  const long long bits = Committed(u"[State] Bits per sample");
  if (!layout.empty() && bits > 8) layout += " " + std::to_string(bits) + " bits";
  ShowText(IDC_AVC_LAYOUT, Widen(layout));
}

void CMainSettingsPropPage::SaveScaled(const char16_t* name, HEditBox& box, long long scale) {
  char16_t text[HEditBox::kMaxText] = {};
  if (!box.GetText(text)) return;
  const long long n = std::strtoll(Narrow(text).c_str(), nullptr, 10);
  // An unchanged "600" keeps a stored 600,500.
  if (Pending(name) / scale == n) return;
  if (!SetInt(name, n * scale)) box.SetInt(Pending(name) / scale);
}

HRESULT CMainSettingsPropPage::SaveControls() {
  if (!m_pConfig || !m_bLoaded) return E_POINTER;
  StoreCombo(Id(u"Preset"), m_Preset);
  StoreCombo(Id(u"Profile"), m_Profile);
  StoreCombo(Id(u"Level"), m_Level);
  StoreCombo(Id(u"Performance preset"), m_Performance);
  StoreCombo(Id(u"[Picture] Coding mode"), m_CodingMode);
  char16_t text[HEditBox::kMaxText] = {};
  if (m_Slices.GetText(text) &&
      !SetInt(u"[Picture] Slice count", std::strtoll(Narrow(text).c_str(), nullptr, 10)))
    m_Slices.SetInt(Pending(u"[Picture] Slice count"));
  SetInt(u"[Misc] Calculate PSNR", m_Psnr.GetCheck() == 1);
  StoreCombo(Id(u"[RC] Bit rate mode"), m_RcMode);
  StoreCombo(Id(u"[RC] Pass mode"), m_Pass);
  SaveScaled(u"[RC] Maximum bit rate", m_HssRate, 1000);
  SaveScaled(u"[RC] Average bit rate", m_Bitrate, 1000);
  SaveScaled(u"[RC] CPB size (bytes)", m_CpbSize, 125);
  if (const auto q = ReadQps(m_Qps)) {
    SetInt(u"[RC] Quantizer for I slices", (*q)[0]);
    SetInt(u"[RC] Quantizer for P slices", (*q)[1]);
    SetInt(u"[RC] Quantizer for B slices", (*q)[2]);
  }
  SetInt(u"[RC] Maintain HRD conformance", m_Hrd.GetCheck() == 1);
  SetInt(u"[GOP] Scene change detector", m_SceneChange.GetCheck() == 1);
  SetInt(u"[GOP] Enable adaptive B frames", m_AdaptiveB.GetCheck() == 1);
  SetInt(u"[AR] Use SAR", m_Aspect.GetValue(m_Dlg));
  auto save = [this](const Ratio* table, size_t n, int index, const char16_t* mode, const char16_t* xn,
                     const char16_t* yn) {
    if (index <= 0 || static_cast<size_t>(index) >= n) {
      SetInt(mode, 1);
      return;
    }
    SetInt(mode, 0);
    SetInt(xn, table[index].x);
    SetInt(yn, table[index].y);
  };
  save(kSar, std::size(kSar), m_Sar.GetCurSel(), u"[AR] SAR Auto Mode", u"[AR] SAR X", u"[AR] SAR Y");
  save(kPar, std::size(kPar), m_Par.GetCurSel(), u"[AR] PAR Auto Mode", u"[AR] PAR X", u"[AR] PAR Y");
  // Typed or arrowed, the boxes' numbers are what is stored.
  if (const auto g =
          m_Gop.ReadTyped(m_Dlg, u"Max GOP length", static_cast<int>(Pending(u"[GOP] Max length"))))
    SetInt(u"[GOP] Max length", *g);
  if (const auto b =
          m_BFrames.ReadTyped(m_Dlg, u"Max B frames count", static_cast<int>(Pending(u"[GOP] Max B frames"))))
    SetInt(u"[GOP] Max B frames", *b);
  return S_OK;
}

INT_PTR CMainSettingsPropPage::OnReceiveMessage(HWND hwnd, UINT uMsg, WPARAM wParam, LPARAM lParam) {
  if (uMsg == WM_COMMAND) {
    const int id = LOWORD(wParam), code = HIWORD(wParam);
    switch (id) {
      case IDC_AVC_PRESET:
      case IDC_AVC_PERFORMANCE:
      case IDC_AVC_RC_MODE:
      case IDC_AVC_PASS:
      case IDC_AVC_PAR:
      case IDC_AVC_SAR:
      case IDC_AVC_PROFILE:
      case IDC_AVC_LEVEL:
      case IDC_AVC_CODING_MODE:
        if (code != CBN_SELCHANGE) break;
        [[fallthrough]];
      case IDC_AVC_SCENE_CHANGE:
      case IDC_AVC_PSNR_CHECK:
      case IDC_AVC_USE_PAR:
      case IDC_AVC_USE_SAR:
      case IDC_AVC_ADAPTIVE_B:
      case IDC_AVC_HRD:
        SetDirty();
        if (m_bLoaded) SaveControls();
        break;
      case IDC_AVC_BITRATE:
      case IDC_AVC_HSS_RATE:
      case IDC_AVC_CPB_SIZE:
      case IDC_AVC_GOP_EDIT:
      case IDC_AVC_BFRAMES_EDIT:
      case IDC_AVC_QPS:
      case IDC_AVC_SLICES:
        if (code == EN_CHANGE && m_bLoaded) SetDirty();
        if (code == EN_KILLFOCUS && m_bLoaded) SaveControls();
        break;
      case IDC_AVC_RESTORE:
        if (code == BN_CLICKED) RestoreDefaults();
        break;
      default:
        break;
    }
  } else if (uMsg == WM_VSCROLL) {
    TrackArrows(reinterpret_cast<HWND>(lParam));
    if (m_bLoaded) SetDirty();
  }
  return CEncoderMainPage::OnReceiveMessage(hwnd, uMsg, wParam, lParam);
}

void CMainSettingsPropPage::ApplyProfileChange(long long newProfile, long long oldProfile) {
  if (newProfile > 0 && oldProfile == 0) SetInt(u"[RDO] Entropy coding mode", 1);
  if (newProfile > 1 && (oldProfile == 0 || oldProfile == 1)) {
    SetInt(u"[IP] Enable I_8x8 mode in intra slices", 1);
    SetInt(u"[IP] Enable I_8x8 mode in inter slices", 1);
  }
}

void CMainSettingsPropPage::BeforeCommit() {
  const long long pending = Pending(u"Profile"), committed = Committed(u"Profile");
  if (pending != committed) ApplyProfileChange(pending, committed);
}

void CMainSettingsPropPage::RestoreDefaults() {
  if (!m_pConfig) return;
  SetInt(u"[Misc] Set default values", 1);
  m_pConfig->CommitChanges(nullptr);
  m_bDirty = FALSE;
  ReportDirty();
}
