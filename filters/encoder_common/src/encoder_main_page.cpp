/*
 * Runs an encoder settings page from activation to Apply, with the page class filling in the
 * controls through virtual methods. Activation attaches and loads the controls and starts a timer,
 * and every tick refreshes the states. Edits go into the filter's settings as pending values;
 * Apply saves the controls once more and commits, while disconnecting reverts what was not
 * committed. m_bLoaded ties these steps together: it tells a first load from a later one and
 * whether the controls may be read. The helpers that read or store parameters do nothing or return
 * an empty result while m_pConfig is null.
 */
#include "encoder_main_page.h"

#include <algorithm>
#include <cstdio>
#include <vector>

namespace {
constexpr UINT_PTR kRefreshTimer = 1;
constexpr UINT kRefreshMs = 100;
}  // namespace

// m_Dialog is kept as a reference, so the dialog resource passed in must outlive the page.
CEncoderMainPage::CEncoderMainPage(const char* name, LPUNKNOWN pUnk, const DialogResource& dialog,
                                   int titleId)
    : CBasePropertyPage(name, pUnk, dialog.id, titleId, u"Main Settings"), m_Dialog(dialog) {}

CEncoderMainPage::~CEncoderMainPage() { m_pConfig.reset(); }

STDMETHODIMP CEncoderMainPage::NonDelegatingQueryInterface(REFIID riid, void** ppv) {
  if (!ppv) return E_POINTER;
  if (riid == IID_IModuleCallback) return GetInterface(static_cast<IModuleCallback*>(this), ppv);
  return CBasePropertyPage::NonDelegatingQueryInterface(riid, ppv);
}

STDMETHODIMP CEncoderMainPage::OnParamsChanged(LONG, const GUID*) {
  LoadControls();
  return S_OK;
}

// Reverting and removing the callback both need the pointer, so it is released last. A second call
// finds it null and returns at once.
HRESULT CEncoderMainPage::OnDisconnect() {
  if (!m_pConfig) return S_OK;
  m_pConfig->RevertChanges();
  m_pConfig->RemoveCallback(this);
  m_pConfig.reset();
  return S_OK;
}

HRESULT CEncoderMainPage::OnActivate() {
  AttachControls();
  LoadControls();
  RefreshStates();
  m_nTimer = SetTimer(m_Dlg, kRefreshTimer, kRefreshMs, nullptr);
  // Set only after LoadControls, because LoadCombo fills its lists while this is still false.
  // Setting it earlier would leave the combos empty.
  m_bLoaded = true;
  return S_OK;
}

HRESULT CEncoderMainPage::OnDeactivate() {
  if (m_nTimer && m_Dlg) KillTimer(m_Dlg, m_nTimer);
  m_nTimer = 0;
  m_bLoaded = false;
  return S_OK;
}

HRESULT CEncoderMainPage::OnApplyChanges() {
  if (!m_pConfig) return S_OK;
  // What the controls show is what is applied, however it got there (typed, arrows, chosen).
  if (m_bLoaded) SaveControls();
  BeforeCommit();
  VARIANT reason;
  VariantInit(&reason);
  const HRESULT hr = m_pConfig->CommitChanges(&reason);
  // Runs after a failed commit too. The reason is cleared right afterwards, so an override must
  // copy what it wants to keep.
  AfterCommit(hr, reason);
  VariantClear(&reason);
  return hr;
}

INT_PTR CEncoderMainPage::OnReceiveMessage(HWND hwnd, UINT uMsg, WPARAM wParam, LPARAM lParam) {
  if (uMsg == WM_TIMER) RefreshStates();
  return CBasePropertyPage::OnReceiveMessage(hwnd, uMsg, wParam, lParam);
}

ComPtr<IParamConfig> CEncoderMainPage::Param(const GUID* id) const {
  ComPtr<IParamConfig> p;
  if (!id || !m_pConfig || FAILED(m_pConfig->GetParamConfig(id, p.put()))) return nullptr;
  return p;
}

std::optional<long long> CEncoderMainPage::PendingInt(const GUID* id) const {
  ComPtr<IParamConfig> p = Param(id);
  if (!p) return std::nullopt;
  VARIANT v;
  VariantInit(&v);
  p->GetValue(&v, FALSE);
  const auto n = VariantToInt(v);
  VariantClear(&v);
  return n;
}

std::optional<long long> CEncoderMainPage::CommittedInt(const GUID* id) const {
  VARIANT v;
  VariantInit(&v);
  if (!id || !m_pConfig || FAILED(m_pConfig->GetValue(id, &v))) return std::nullopt;
  const auto n = VariantToInt(v);
  VariantClear(&v);
  return n;
}

// A null id, a missing configuration, a failed read or a value that is not a number all give 0.
double CEncoderMainPage::CommittedReal(const GUID* id) const {
  VARIANT v;
  VariantInit(&v);
  if (!id || !m_pConfig || FAILED(m_pConfig->GetValue(id, &v))) return 0;
  const auto r = VariantToReal(v);
  VariantClear(&v);
  return r.value_or(0);
}

void CEncoderMainPage::LoadCombo(const GUID* id, HComboBox& box) {
  ComPtr<IParamConfig> p = Param(id);
  if (!p) return;
  // Later loads, such as those from OnParamsChanged, keep the list and only move the selection.
  if (!m_bLoaded) {
    box.ResetContent();
    for (const std::u16string& name : ValueNames(p.get())) box.AddString(name.c_str());
  }
  const std::u16string name = PendingValueName(p.get());
  if (!name.empty()) box.SelectString(name.c_str());
}

void CEncoderMainPage::StoreCombo(const GUID* id, HComboBox& box) {
  char16_t text[261] = {};
  // With no text in the combo the pending value stays as it is; the same holds below for a name
  // the parameter cannot translate.
  if (box.GetText(text, 261) <= 0) return;
  ComPtr<IParamConfig> p = Param(id);
  if (!p) return;
  BSTR name = SysAllocString(text);
  VARIANT v;
  VariantInit(&v);
  if (SUCCEEDED(p->NameToValue(name, &v))) p->SetValue(&v, FALSE);
  VariantClear(&v);
  SysFreeString(name);
}

void CEncoderMainPage::TellRefused(IParamConfig* param, const std::u16string& typed, HRESULT why) {
  MessageBoxW(m_Dlg, RefusedValueText(param, typed, why).c_str(), u"Value refused", MB_OK | MB_ICONWARNING);
}

void CEncoderMainPage::ReportDirty() {
  if (m_pPageSite) m_pPageSite->OnStatusChange(m_bDirty ? PROPPAGESTATUS_DIRTY : PROPPAGESTATUS_VALIDATE);
}

void CEncoderMainPage::LoadQps(HEditBox& box, const GUID* i, const GUID* p, const GUID* b) {
  const auto qi = PendingInt(i), qp = PendingInt(p), qb = PendingInt(b);
  // Tested separately because value_or(0) would otherwise show a missing parameter as a real 0.
  if (!Param(i) || !Param(p) || !Param(b)) return;
  const std::string t = std::to_string(qi.value_or(0)) + "-" + std::to_string(qp.value_or(0)) + "-" +
                        std::to_string(qb.value_or(0));
  box.SetText(Widen(t).c_str());
}

std::optional<std::array<int, 3>> CEncoderMainPage::ReadQps(const HEditBox& box) {
  char16_t text[HEditBox::kMaxText] = {};
  if (!box.GetText(text)) return std::nullopt;
  std::array<int, 3> q = {-1, -1, -1};
  // "22-25-27" gives 22, 25 and 27, while "22-25" fills only two numbers and is rejected.
  // "22--3-27" does fill three, the second being -3, so the sign test below is needed as well.
  if (std::sscanf(Narrow(text).c_str(), "%d-%d-%d", &q[0], &q[1], &q[2]) != 3) return std::nullopt;
  if (q[0] < 0 || q[1] < 0 || q[2] < 0) return std::nullopt;
  return q;
}

void CEncoderMainPage::AttachArrows(int gopSpin, int gopEdit, int bSpin, int bEdit) {
  m_Gop.Attach(GetDlgItem(m_Dlg, gopSpin));
  m_BFrames.Attach(GetDlgItem(m_Dlg, bSpin));
  SendMessageW(m_Gop.Window(), UDM_SETBUDDY, reinterpret_cast<WPARAM>(GetDlgItem(m_Dlg, gopEdit)), 0);
  SendMessageW(m_BFrames.Window(), UDM_SETBUDDY, reinterpret_cast<WPARAM>(GetDlgItem(m_Dlg, bEdit)), 0);
}

// Compares each position with the last one seen, so a repeated scroll message without a change
// adjusts nothing but still returns true.
bool CEncoderMainPage::TrackArrows(HWND from) {
  if (from == m_Gop.Window()) {
    const int gop = m_Gop.GetPos();
    if (gop != m_nLastGop) {
      if (m_BFrames.GetPos() >= gop) {
        m_BFrames.SetPos(gop - 1);
        // With 3 B frames, lowering the GOP length to 3 sets them to 2. Were the last value still
        // 3, arrowing back up to 3 would look unchanged and skip the limit below.
        m_nLastBFrames = gop - 1;  // so that raising it again is limited too
      }
      m_nLastGop = gop;
    }
    return true;
  }
  if (from == m_BFrames.Window()) {
    int b = m_BFrames.GetPos();
    if (b != m_nLastBFrames) {
      // With a GOP length of 12, arrowing to 4 gives min(4, min(11, 3)) = 3; with a length of 2
      // the limit is 1.
      b = std::min(b, std::min(m_Gop.GetPos() - 1, 3));
      m_BFrames.SetPos(b);
      m_nLastBFrames = b;
    }
    return true;
  }
  return false;
}

void CEncoderMainPage::ShowStatistics(const Statistics& s, const HCheckBox& psnrCheck) {
  ShowText(s.framesText, Widen(std::to_string(CommittedInt(s.frames).value_or(0))));
  ShowText(s.speedText, Printf("%.2f", CommittedReal(s.speed)));
  ShowText(s.bitrateText, Printf("%.2f", CommittedReal(s.bitrate)));
  // While the box is unchecked the PSNR text is left untouched, not cleared.
  if (psnrCheck.GetCheck() == 1) ShowText(s.psnrText, Printf(s.psnrFormat, CommittedReal(s.psnr)));
}

void CEncoderMainPage::ShowText(int control, const std::u16string& text) {
  SetDlgItemTextW(m_Dlg, control, text.c_str());
}

const char* CEncoderMainPage::ColourName(long long colour) {
  // The position in this array is the colour space number, so the order must not change.
  static const char* const kNames[] = {"YUV 4:2:0", "YUV 4:2:2", "YUV 4:4:4", "RGB 24", "RGB 32"};
  return colour >= 0 && colour < static_cast<long long>(std::size(kNames)) ? kNames[colour] : nullptr;
}

// Turns each byte into one UTF-16 unit, which is right for ASCII text only.
std::u16string CEncoderMainPage::Widen(const std::string& s) { return std::u16string(s.begin(), s.end()); }

std::string CEncoderMainPage::Narrow(const char16_t* text) {
  std::string s;
  // A unit outside ASCII becomes '?', so ReadQps can never take it for a digit. A null pointer
  // gives an empty string.
  for (; text && *text; ++text) s.push_back(*text < 0x80 ? static_cast<char>(*text) : '?');
  return s;
}

// The format must take exactly one double; output beyond 63 characters is cut off.
std::u16string CEncoderMainPage::Printf(const char* format, double v) {
  char b[64];
  std::snprintf(b, sizeof b, format, v);
  return Widen(b);
}
