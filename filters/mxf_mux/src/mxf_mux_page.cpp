#include "mxf_mux_page.h"

#include <ModulePages.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "mxf_muxer.h"

namespace veltrane::mxfmuxer {
namespace {

const DialogItem kItems[] = {
    {-1, WindowKind::GroupBox, u"Multiplexing options", 7, 7, 236, 186, 0},
    {-1, WindowKind::Static, u"Profile", 15, 22, 100, 8, 0},
    {IDC_MXF_PROFILE, WindowKind::ComboBox, u"", 120, 20, 115, 120, CBS_DROPDOWNLIST | WS_VSCROLL},
    {-1, WindowKind::Static, u"Operational pattern", 15, 40, 100, 8, 0},
    {IDC_MXF_PATTERN, WindowKind::ComboBox, u"", 120, 38, 115, 60, CBS_DROPDOWNLIST},
    {-1, WindowKind::Static, u"Frame rate", 15, 58, 100, 8, 0},
    {IDC_MXF_FRAME_RATE, WindowKind::ComboBox, u"", 120, 56, 115, 120, CBS_DROPDOWNLIST | WS_VSCROLL},
    {-1, WindowKind::Static, u"User clip name (6 chars)", 15, 78, 100, 8, 0},
    {IDC_MXF_CLIP_NAME, WindowKind::Edit, u"", 120, 76, 60, 14, WS_BORDER},
    {-1, WindowKind::Static, u"Start timecode", 15, 96, 100, 8, 0},
    {IDC_MXF_TIMECODE, WindowKind::Edit, u"", 120, 94, 60, 14, WS_BORDER},
    {-1, WindowKind::Static, u"Start video duration", 15, 114, 100, 8, 0},
    {IDC_MXF_VIDEO_DURATION, WindowKind::Edit, u"", 120, 112, 60, 14, WS_BORDER},
    {-1, WindowKind::Static, u"Start audio duration", 15, 132, 100, 8, 0},
    {IDC_MXF_AUDIO_DURATION, WindowKind::Edit, u"", 120, 130, 60, 14, WS_BORDER},
    {IDC_MXF_DROP_FRAME, WindowKind::CheckBox, u"Use drop frame timecode", 15, 152, 150, 10, BS_AUTOCHECKBOX},
    {IDC_MXF_OLD_XDCAM, WindowKind::CheckBox, u"Old style XDCAM spec 1.1", 15, 168, 150, 10, BS_AUTOCHECKBOX},
};
const DialogResource kDialog = {104, 250, 200, u"MS Shell Dlg", 8, kItems, 17};

// Profile combo positions, in the order of the parameter's named values.
constexpr int kProfiles[] = {300, 32, 28, 99, 100, 101, 201, 202};

struct Rule {
  int profile;
  bool dropFrame, oldXdcam, timing, clipName, pattern, frameRate;
  const char16_t* shown;
};
const Rule kRules[] = {
    {28, false, false, false, false, false, false, u"Op1A"},
    {32, false, true, false, false, false, false, u"Op1A"},
    {99, true, false, false, false, false, false, u"Op1A"},
    {100, true, false, true, true, false, false, u"OpAtom"},
    {101, false, false, true, true, false, false, u"OpAtom"},
    {201, false, false, false, false, false, true, u"OpAtom"},
    {202, false, false, false, false, false, true, u"OpAtom"},
    {300, false, false, false, false, true, true, u"Op1A"},
};

std::u16string Widen(const std::string& s) { return std::u16string(s.begin(), s.end()); }

std::u16string ValueText(const VARIANT& v) {
  char b[64];
  switch (v.vt) {
    case VT_BSTR:
      return v.bstrVal ? std::u16string(v.bstrVal) : std::u16string();
    case VT_BOOL:
      return v.boolVal ? u"True" : u"False";
    case VT_R4:
      std::snprintf(b, sizeof b, "%.2f", static_cast<double>(v.fltVal));
      return Widen(b);
    case VT_R8:
      std::snprintf(b, sizeof b, "%.2f", v.dblVal);
      return Widen(b);
    case VT_I8:
      return Widen(std::to_string(v.llVal));
    case VT_UI8:
      return Widen(std::to_string(v.ullVal));
    case VT_UI4:
    case VT_UINT:
      return Widen(std::to_string(v.ulVal));
    default:
      return Widen(std::to_string(v.lVal));
  }
}

}  // namespace

CMXFMuxerPropPage::CMXFMuxerPropPage(LPUNKNOWN pUnk, HRESULT*)
    : CBasePropertyPage("MXF Muxer Property Page", pUnk, 104, 104, u"Settings") {}

CMXFMuxerPropPage::~CMXFMuxerPropPage() { m_pConfig.reset(); }

CUnknown* WINAPI CMXFMuxerPropPage::CreateInstance(LPUNKNOWN pUnk, HRESULT* phr) {
  auto* p = new (std::nothrow) CMXFMuxerPropPage(pUnk, phr);
  if (!p && phr) *phr = E_OUTOFMEMORY;
  return p;
}

const DialogResource* CMXFMuxerPropPage::GetDialogResource() const { return &kDialog; }

HRESULT CMXFMuxerPropPage::OnConnect(IUnknown* pUnknown) {
  if (!pUnknown) return E_POINTER;
  const HRESULT hr = pUnknown->QueryInterface(IID_IModuleConfig, m_pConfig.put_void());
  if (FAILED(hr)) return hr;
  if (!m_pConfig) return E_NOINTERFACE;
  m_bActiveFlag = false;
  return S_OK;
}

HRESULT CMXFMuxerPropPage::OnDisconnect() {
  if (!m_pConfig) return S_OK;
  m_pConfig->RevertChanges();
  m_pConfig.reset();
  return S_OK;
}

HRESULT CMXFMuxerPropPage::OnActivate() {
  m_Profile.Attach(GetDlgItem(m_Dlg, IDC_MXF_PROFILE));
  m_Pattern.Attach(GetDlgItem(m_Dlg, IDC_MXF_PATTERN));
  m_FrameRate.Attach(GetDlgItem(m_Dlg, IDC_MXF_FRAME_RATE));
  m_ClipName.Attach(GetDlgItem(m_Dlg, IDC_MXF_CLIP_NAME));
  m_Timecode.Attach(GetDlgItem(m_Dlg, IDC_MXF_TIMECODE));
  m_VideoDuration.Attach(GetDlgItem(m_Dlg, IDC_MXF_VIDEO_DURATION));
  m_AudioDuration.Attach(GetDlgItem(m_Dlg, IDC_MXF_AUDIO_DURATION));
  m_DropFrame.Attach(GetDlgItem(m_Dlg, IDC_MXF_DROP_FRAME));
  m_OldXdcam.Attach(GetDlgItem(m_Dlg, IDC_MXF_OLD_XDCAM));
  m_ClipName.LimitText(6);
  const BOOL dirty = m_bDirty;
  Fill(true);
  m_bDirty = dirty;
  if (m_pPageSite) m_pPageSite->OnStatusChange(m_bDirty ? PROPPAGESTATUS_DIRTY : PROPPAGESTATUS_VALIDATE);
  m_bActiveFlag = true;
  return S_OK;
}

HRESULT CMXFMuxerPropPage::OnDeactivate() {
  m_bActiveFlag = false;
  return S_OK;
}

void CMXFMuxerPropPage::ApplyProfile(int profile) {
  for (const Rule& r : kRules) {
    if (r.profile != profile) continue;
    m_DropFrame.SetDisabled(!r.dropFrame);
    m_OldXdcam.SetDisabled(!r.oldXdcam);
    m_Timecode.SetDisabled(!r.timing);
    m_VideoDuration.SetDisabled(!r.timing);
    m_AudioDuration.SetDisabled(!r.timing);
    m_ClipName.SetDisabled(!r.clipName);
    m_Pattern.SetDisabled(!r.pattern);
    m_FrameRate.SetDisabled(!r.frameRate);
    m_Pattern.SelectString(r.shown);
    return;
  }
}

void CMXFMuxerPropPage::Fill(bool first) {
  if (!m_pConfig) return;
  m_bFilling = true;
  m_Profile.SetDisabled(FALSE);
  struct ComboParam {
    const GUID* id;
    HComboBox* box;
  } combos[] = {{&MXFMUX_Profile, &m_Profile},
                {&MXFMUX_OperationalPattern, &m_Pattern},
                {&MXFMUX_FrameRate, &m_FrameRate}};
  for (const ComboParam& c : combos) {
    ComPtr<IParamConfig> param;
    if (FAILED(m_pConfig->GetParamConfig(c.id, param.put())) || !param) continue;
    if (first) {
      c.box->ResetContent();
      LONG n = 0;
      param->EnumValidValues(&n, nullptr, nullptr);
      std::vector<VARIANT> values(static_cast<size_t>(std::max<LONG>(n, 0)));
      std::vector<BSTR> names(values.size(), nullptr);
      for (VARIANT& v : values) VariantInit(&v);
      if (n > 0 && SUCCEEDED(param->EnumValidValues(&n, values.data(), names.data())))
        for (LONG i = 0; i < n; ++i) c.box->AddString(names[i] ? names[i] : u"");
      for (size_t i = 0; i < values.size(); ++i) {
        VariantClear(&values[i]);
        SysFreeString(names[i]);
      }
    }
    VARIANT v;
    VariantInit(&v);
    param->GetValue(&v, TRUE);
    BSTR name = nullptr;
    if (SUCCEEDED(param->ValueToName(v, &name)) && name) c.box->SelectString(name);
    SysFreeString(name);
    if (c.id == &MXFMUX_Profile) {
      if (const auto n = VariantToInt(v)) ApplyProfile(static_cast<int>(*n));
    }
    VariantClear(&v);
  }
  struct EditParam {
    const GUID* id;
    HEditBox* box;
  } edits[] = {{&MXFMUX_UserClipName, &m_ClipName},
               {&MXFMUX_StartTimecode, &m_Timecode},
               {&MXFMUX_StartVideoDuration, &m_VideoDuration},
               {&MXFMUX_StartAudioDuration, &m_AudioDuration}};
  for (const EditParam& e : edits) {
    ComPtr<IParamConfig> param;
    if (FAILED(m_pConfig->GetParamConfig(e.id, param.put())) || !param) continue;
    VARIANT v;
    VariantInit(&v);
    param->GetValue(&v, FALSE);
    e.box->SetText(ValueText(v).c_str());
    VariantClear(&v);
  }
  struct CheckParam {
    const GUID* id;
    HCheckBox* box;
  } checks[] = {{&MXFMUX_UseDropFrame, &m_DropFrame}, {&MXFMUX_UseOldXdcam, &m_OldXdcam}};
  for (const CheckParam& c : checks) {
    ComPtr<IParamConfig> param;
    if (FAILED(m_pConfig->GetParamConfig(c.id, param.put())) || !param) continue;
    VARIANT v;
    VariantInit(&v);
    param->GetValue(&v, FALSE);
    if (const auto n = VariantToInt(v)) c.box->SetCheck(*n != 0);
    VariantClear(&v);
  }
  m_bFilling = false;
}

void CMXFMuxerPropPage::MarkDirty() {
  if (m_bFilling) return;
  SetDirty();
}

INT_PTR CMXFMuxerPropPage::OnReceiveMessage(HWND hwnd, UINT uMsg, WPARAM wParam, LPARAM lParam) {
  if (uMsg != WM_COMMAND) return CBasePropertyPage::OnReceiveMessage(hwnd, uMsg, wParam, lParam);
  const int id = LOWORD(wParam);
  const int code = HIWORD(wParam);
  switch (id) {
    case IDC_MXF_PROFILE:
      if (code == CBN_SELCHANGE) {
        const int pos = m_Profile.GetCurSel();
        ApplyProfile(pos >= 0 && pos < 8 ? kProfiles[pos] : 300);
        MarkDirty();
      }
      break;
    case IDC_MXF_CLIP_NAME:
      if (code == EN_CHANGE && m_bActiveFlag) MarkDirty();
      break;
    case IDC_MXF_TIMECODE:
    case IDC_MXF_VIDEO_DURATION:
    case IDC_MXF_AUDIO_DURATION:
      if (code == EN_CHANGE) MarkDirty();
      break;
    case IDC_MXF_DROP_FRAME:
    case IDC_MXF_OLD_XDCAM:
      MarkDirty();
      break;
    case IDC_MXF_PATTERN:
    case IDC_MXF_FRAME_RATE:
      if (code == CBN_SELCHANGE) MarkDirty();
      break;
    default:
      break;
  }
  return 1;
}

void CMXFMuxerPropPage::WriteControls() {
  struct ComboParam {
    const GUID* id;
    HComboBox* box;
  } combos[] = {{&MXFMUX_Profile, &m_Profile},
                {&MXFMUX_OperationalPattern, &m_Pattern},
                {&MXFMUX_FrameRate, &m_FrameRate}};
  for (const ComboParam& c : combos) {
    char16_t text[261] = {};
    if (c.box->GetText(text, 261) <= 0) continue;
    ComPtr<IParamConfig> param;
    if (FAILED(m_pConfig->GetParamConfig(c.id, param.put())) || !param) continue;
    VARIANT v;
    VariantInit(&v);
    BSTR name = SysAllocString(text);
    if (SUCCEEDED(param->NameToValue(name, &v))) m_pConfig->SetValue(c.id, &v);
    SysFreeString(name);
    VariantClear(&v);
  }
  struct EditParam {
    const GUID* id;
    HEditBox* box;
  } edits[] = {{&MXFMUX_StartTimecode, &m_Timecode},
               {&MXFMUX_StartVideoDuration, &m_VideoDuration},
               {&MXFMUX_StartAudioDuration, &m_AudioDuration},
               {&MXFMUX_UserClipName, &m_ClipName}};
  for (const EditParam& e : edits) {
    const bool clip = e.id == &MXFMUX_UserClipName;
    char16_t text[HEditBox::kMaxText] = {};
    if (!e.box->IsEnabled()) {
      if (clip) continue;  // the clip name is kept for the profiles that use it
      text[0] = u'0';
    } else if (!e.box->GetText(text) || (!text[0] && !clip)) {
      continue;
    }
    ComPtr<IParamConfig> param;
    if (FAILED(m_pConfig->GetParamConfig(e.id, param.put())) || !param) continue;
    VARIANT v;
    VariantInit(&v);
    param->GetValue(&v, FALSE);
    std::string narrow;
    for (const char16_t* p = text; *p; ++p) narrow.push_back(*p < 0x80 ? static_cast<char>(*p) : '?');
    const VARTYPE vt = v.vt;
    VariantClear(&v);
    if (vt == VT_R4 || vt == VT_R8) {
      v.vt = VT_R8;
      v.dblVal = std::strtod(narrow.c_str(), nullptr);
    } else if (vt == VT_I8 || vt == VT_UI8) {
      v.vt = VT_I8;
      v.llVal = std::strtoll(narrow.c_str(), nullptr, 10);
    } else if (vt == VT_BSTR) {
      v.vt = VT_BSTR;
      v.bstrVal = SysAllocString(text);
    } else {
      v.vt = VT_I4;
      v.lVal = static_cast<LONG>(std::strtol(narrow.c_str(), nullptr, 10));
    }
    // A value that does not convert to the parameter's type is not stored.
    if (v.vt == vt || SUCCEEDED(VariantChangeType(&v, &v, 0, vt))) param->SetValue(&v, FALSE);
    VariantClear(&v);
  }
  struct CheckParam {
    const GUID* id;
    HCheckBox* box;
  } checks[] = {{&MXFMUX_UseDropFrame, &m_DropFrame}, {&MXFMUX_UseOldXdcam, &m_OldXdcam}};
  for (const CheckParam& c : checks) {
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_INT;
    v.intVal = c.box->IsEnabled() && c.box->GetCheck() == 1 ? 1 : 0;
    m_pConfig->SetValue(c.id, &v);
  }
}

HRESULT CMXFMuxerPropPage::OnApplyChanges() {
  if (!m_pConfig) return S_OK;
  WriteControls();
  VARIANT reason;
  VariantInit(&reason);
  const HRESULT hr = m_pConfig->CommitChanges(&reason);
  if (FAILED(hr) && reason.vt == VT_BSTR && reason.bstrVal)
    MessageBoxW(m_Dlg, reason.bstrVal, u"Warning", MB_OK);
  VariantClear(&reason);
  Fill(false);
  return hr;
}

}  // namespace veltrane::mxfmuxer
