/*
 * Shows the multiplexer's settings in a property page and writes edited values back to the filter.
 * Connecting reads the values into members, activating puts them into the controls, and edits
 * change the members and mark the page dirty. Applying reads the controls once more, sets and
 * commits the values, then loads them again. Between activation and deactivation a timer polls the
 * filter's state and enables or greys the controls to match.
 */
#include "mp4mux_page.h"

#include <ModulePages.h>

#include <vector>

#include "mp4mux_filter.h"

namespace veltrane::mp4muxer {
namespace {

const DialogItem kItems[] = {
    {-1, WindowKind::Static, u"Output format :", 10, 12, 75, 8, 0},
    {IDC_MP4_FORMAT, WindowKind::ComboBox, u"", 90, 10, 150, 80, CBS_DROPDOWNLIST},
    {-1, WindowKind::Static, u"Compatibility:", 10, 30, 75, 8, 0},
    {IDC_MP4_COMPATIBILITY, WindowKind::ComboBox, u"", 90, 28, 150, 80, CBS_DROPDOWNLIST},
    {1003, WindowKind::Static, u"Atom reordering", 10, 48, 75, 8, 0},
    {IDC_MP4_ATOM_ORDER, WindowKind::ComboBox, u"", 90, 46, 150, 80, CBS_DROPDOWNLIST},
    {-1, WindowKind::Static, u"Sequence length", 10, 66, 75, 8, 0},
    {IDC_MP4_SEQUENCE, WindowKind::Edit, u"", 90, 64, 40, 14, WS_BORDER | ES_NUMBER},
    {IDC_MP4_SPIN, WindowKind::UpDown, u"", 130, 64, 10, 14, 0},
    {-1, WindowKind::GroupBox, u"Advanced options", 7, 86, 236, 76, 0},
    {IDC_MP4_LIVE, WindowKind::CheckBox, u"Live mode (get times from samples)", 15, 98, 200, 10,
     BS_AUTOCHECKBOX},
    {IDC_MP4_REMOVE_SEI, WindowKind::CheckBox, u"Remove SEI", 15, 112, 200, 10, BS_AUTOCHECKBOX},
    {IDC_MP4_KEEP_PS, WindowKind::CheckBox, u"Keep SPS and PPS for H.264", 15, 126, 200, 10, BS_AUTOCHECKBOX},
    {IDC_MP4_KEEP_AUD, WindowKind::CheckBox, u"Keep AU Delimiter for H.264", 15, 140, 200, 10,
     BS_AUTOCHECKBOX},
};
// The last number is the count of rows in kItems and must change with it; 104 is also the dialog
// id the constructor gives to the base class.
const DialogResource kDialog = {104, 250, 170, u"MS Shell Dlg", 8, kItems, 14};

constexpr UINT_PTR kTimer = 1;

// A value that VariantToInt cannot convert comes back as 0, so callers cannot tell it from a
// stored 0.
int ReadInt(IModuleConfig* config, const GUID& id) {
  VARIANT v;
  VariantInit(&v);
  config->GetValue(&id, &v);
  const auto n = VariantToInt(v);
  VariantClear(&v);
  return static_cast<int>(n.value_or(0));
}

}  // namespace

CMP4MuxerPropPage::CMP4MuxerPropPage(LPUNKNOWN pUnk, HRESULT*)
    : CBasePropertyPage("MP4 Muxer Property Page", pUnk, 104, 1, u"Settings") {}

CMP4MuxerPropPage::~CMP4MuxerPropPage() {
  m_pConfig.reset();
  m_pFilter.reset();
}

CUnknown* WINAPI CMP4MuxerPropPage::CreateInstance(LPUNKNOWN pUnk, HRESULT* phr) {
  auto* p = new (std::nothrow) CMP4MuxerPropPage(pUnk, phr);
  if (!p && phr) *phr = E_OUTOFMEMORY;
  return p;
}

const DialogResource* CMP4MuxerPropPage::GetDialogResource() const { return &kDialog; }

HRESULT CMP4MuxerPropPage::OnConnect(IUnknown* pUnknown) {
  if (!pUnknown) return E_POINTER;
  if (FAILED(pUnknown->QueryInterface(IID_IModuleConfig, m_pConfig.put_void()))) return E_FAIL;
  if (!m_pConfig) return E_NOINTERFACE;
  if (FAILED(pUnknown->QueryInterface(IID_IBaseFilter, m_pFilter.put_void())) || !m_pFilter) return E_FAIL;
  // Polled before the page is activated, so that OnActivate already has the current m_State and
  // need not wait for the first timer tick.
  if (FAILED(PollFilterState())) return E_FAIL;
  m_bFilled = false;
  m_nFormat = m_nCompatibility = m_nAtomOrder = 0;
  m_bTimesFromSamples = m_bRemoveSei = m_bKeepPs = m_bKeepAud = 0;
  m_nSequence = m_nSpinCopy = 1;
  ReadValues();
  ShowValues();
  return S_OK;
}

HRESULT CMP4MuxerPropPage::OnDisconnect() {
  m_pConfig.reset();
  m_pFilter.reset();
  return S_OK;
}

// The switches count as on when any of the low 16 bits is set: -1 masks to 0xFFFF and is on,
// 0x10000 masks to 0 and is off. The spin copy gets the same length as m_nSequence, so OnCommand
// does not take the display of a loaded value for an edit.
void CMP4MuxerPropPage::ReadValues() {
  if (!m_pConfig) return;
  m_nFormat = ReadInt(m_pConfig.get(), MP4MUX_OutputFileFormat);
  m_nCompatibility = ReadInt(m_pConfig.get(), MP4MUX_Compatibility);
  m_nAtomOrder = ReadInt(m_pConfig.get(), MP4MUX_AtomOrder);
  m_bTimesFromSamples = (ReadInt(m_pConfig.get(), MP4MUX_TimesFromSamples) & 0xFFFF) != 0;
  m_bRemoveSei = (ReadInt(m_pConfig.get(), MP4MUX_RemoveSEI) & 0xFFFF) != 0;
  m_bKeepPs = (ReadInt(m_pConfig.get(), MP4MUX_KeepPS) & 0xFFFF) != 0;
  m_bKeepAud = (ReadInt(m_pConfig.get(), MP4MUX_KeepAUD) & 0xFFFF) != 0;
  m_nSequence = m_nSpinCopy = ReadInt(m_pConfig.get(), MP4MUX_SequenceLength);
}

// Asks for the number of valid values first, then fetches values and names into arrays of that
// size. Rows are added while m_bFilled is false; later calls just move the selection. The list has
// no sort style, so row i is entry i of the enumeration, which need not equal the value: if value
// 2 comes second, it selects row 1.
void CMP4MuxerPropPage::FillList(const GUID& id, HComboBox& list, int value) {
  ComPtr<IParamConfig> param;
  if (!m_pConfig || FAILED(m_pConfig->GetParamConfig(&id, param.put())) || !param) return;
  LONG n = 0;
  param->EnumValidValues(&n, nullptr, nullptr);
  std::vector<VARIANT> values(static_cast<size_t>(std::max<LONG>(n, 0)));
  std::vector<BSTR> names(values.size(), nullptr);
  for (VARIANT& v : values) VariantInit(&v);
  if (n > 0 && SUCCEEDED(param->EnumValidValues(&n, values.data(), names.data()))) {
    for (LONG i = 0; i < n; ++i) {
      if (!m_bFilled) list.AddString(names[i] ? names[i] : u"");
      if (VariantToInt(values[static_cast<size_t>(i)]) == value) list.SetCurSel(i);
    }
  }
  // Runs over the arrays' full size because the second call may have changed n; entries left empty
  // or null are harmless to clear.
  for (size_t i = 0; i < values.size(); ++i) {
    VariantClear(&values[i]);
    SysFreeString(names[i]);
  }
}

void CMP4MuxerPropPage::ShowValues() {
  FillList(MP4MUX_OutputFileFormat, m_Format, m_nFormat);
  FillList(MP4MUX_Compatibility, m_Compatibility, m_nCompatibility);
  FillList(MP4MUX_AtomOrder, m_AtomOrder, m_nAtomOrder);
  m_Spin.SetPos(m_nSequence);
  if (!m_Dlg) return;
  CheckDlgButton(m_Dlg, IDC_MP4_LIVE, m_bTimesFromSamples ? BST_CHECKED : BST_UNCHECKED);
  CheckDlgButton(m_Dlg, IDC_MP4_REMOVE_SEI, m_bRemoveSei ? BST_CHECKED : BST_UNCHECKED);
  CheckDlgButton(m_Dlg, IDC_MP4_KEEP_PS, m_bKeepPs ? BST_CHECKED : BST_UNCHECKED);
  CheckDlgButton(m_Dlg, IDC_MP4_KEEP_AUD, m_bKeepAud ? BST_CHECKED : BST_UNCHECKED);
}

HRESULT CMP4MuxerPropPage::OnActivate() {
  m_Format.Attach(GetDlgItem(m_Dlg, IDC_MP4_FORMAT));
  m_Compatibility.Attach(GetDlgItem(m_Dlg, IDC_MP4_COMPATIBILITY));
  m_AtomOrder.Attach(GetDlgItem(m_Dlg, IDC_MP4_ATOM_ORDER));
  ShowValues();
  // The buddy is set before m_Spin is attached: any EN_CHANGE this causes finds no spin window in
  // OnCommand and is dropped.
  SendMessageW(GetDlgItem(m_Dlg, IDC_MP4_SPIN), UDM_SETBUDDY,
               reinterpret_cast<WPARAM>(GetDlgItem(m_Dlg, IDC_MP4_SEQUENCE)), 0);
  m_Spin.Attach(GetDlgItem(m_Dlg, IDC_MP4_SPIN));
  // The range has to come before the position, since an up-down control limits a position to its
  // current range.
  m_Spin.SetRange(1, m_nSpinMax);
  m_Spin.SetPos(m_nSequence);
  // Compatibility applies to format 0 alone; ApplyParams turns it into 0 for the others.
  m_Compatibility.SetDisabled(m_nFormat != 0);
  m_nTimer = SetTimer(m_Dlg, kTimer, 100, nullptr);
  EnableControls(m_State == State_Stopped);
  m_bFilled = true;
  return S_OK;
}

// Runs on deactivation and again on WM_DESTROY; the zeroed timer id makes the second call
// harmless. Clearing m_bFilled makes the next activation fill its new, empty lists.
void CMP4MuxerPropPage::StopTimer() {
  if (m_nTimer && m_Dlg) KillTimer(m_Dlg, m_nTimer);
  m_nTimer = 0;
  m_bFilled = false;
}

HRESULT CMP4MuxerPropPage::OnDeactivate() {
  StopTimer();
  return S_OK;
}

// The compatibility list is not in the loop, because whether it is usable also depends on the
// chosen format.
void CMP4MuxerPropPage::EnableControls(bool enable) {
  if (!m_Dlg) return;
  for (int id : {IDC_MP4_FORMAT, IDC_MP4_ATOM_ORDER, IDC_MP4_LIVE, IDC_MP4_REMOVE_SEI, IDC_MP4_KEEP_PS,
                 IDC_MP4_KEEP_AUD, IDC_MP4_SPIN, IDC_MP4_SEQUENCE})
    EnableWindow(GetDlgItem(m_Dlg, id), enable);
  if (m_State == State_Running) m_Compatibility.SetDisabled(TRUE);
}

HRESULT CMP4MuxerPropPage::PollFilterState() {
  if (!m_pFilter) return S_FALSE;
  FILTER_STATE state = State_Stopped;
  // A timeout of 0 returns at once even during a state change, so the timer tick does not block
  // the dialog.
  if (FAILED(m_pFilter->GetState(0, &state))) return E_FAIL;
  m_State = state;
  EnableControls(state == State_Stopped);
  return S_OK;
}

void CMP4MuxerPropPage::MarkDirty() { SetDirty(); }

// Goes from the selected text to the value through NameToValue, because a row number is not a
// value: "3GPP file" gives 2 whatever its row. With no text, an unknown name or a failed
// conversion, *value keeps what it had.
HRESULT CMP4MuxerPropPage::ReadList(const GUID& id, HComboBox& list, int* value) {
  ComPtr<IParamConfig> param;
  if (!m_pConfig || FAILED(m_pConfig->GetParamConfig(&id, param.put())) || !param) return E_FAIL;
  char16_t text[261] = {};
  HRESULT hr = E_FAIL;
  if (list.GetText(text, 261) > 0) {
    BSTR name = SysAllocString(text);
    VARIANT v, i4;
    VariantInit(&v);
    VariantInit(&i4);
    hr = param->NameToValue(name, &v);
    if (SUCCEEDED(hr) && SUCCEEDED(VariantChangeType(&i4, &v, 0, VT_I4))) *value = i4.lVal;
    VariantClear(&v);
    SysFreeString(name);
  }
  return hr;
}

// Lists react to CBN_SELCHANGE, which Windows sends for a user's choice and not for SetCurSel, so
// the selections set in here do not come back as new commands.
void CMP4MuxerPropPage::OnCommand(int id, int code) {
  switch (id) {
    case IDC_MP4_FORMAT:
      if (code != CBN_SELCHANGE) return;
      ReadList(MP4MUX_OutputFileFormat, m_Format, &m_nFormat);
      MarkDirty();
      m_Compatibility.SetDisabled(m_nFormat != 0);
      return;
    case IDC_MP4_COMPATIBILITY:
      if (code != CBN_SELCHANGE) return;
      ReadList(MP4MUX_Compatibility, m_Compatibility, &m_nCompatibility);
      // Picking a compatibility brings the format back to 0, the one format that can have it; row
      // 0 is expected to hold that value.
      if (m_nFormat != 0) {
        m_nFormat = 0;
        m_Format.SetCurSel(0);
      }
      MarkDirty();
      return;
    case IDC_MP4_ATOM_ORDER:
      if (code != CBN_SELCHANGE) return;
      ReadList(MP4MUX_AtomOrder, m_AtomOrder, &m_nAtomOrder);
      // Uses the value as a row number, which holds as long as the values 0 and 1 are listed in
      // that order.
      m_AtomOrder.SetCurSel(m_nAtomOrder);
      MarkDirty();
      return;
    case IDC_MP4_SEQUENCE: {
      // A typed length counts as the arrows' does; showing the stored value is no change.
      if (code != EN_CHANGE || !m_Spin.Window()) return;
      // A zero high word means the spin control could read the text. With 10 stored, an echo of 10
      // returns here, while typing 12 updates the copy and marks the page dirty. Text it rejects
      // leaves the copy alone but still marks the page dirty, and ReadControls examines it on
      // apply.
      const LRESULT raw = m_Spin.GetPosRaw();
      if (HIWORD(raw) == 0) {
        const int pos = static_cast<short>(LOWORD(raw));
        if (pos == m_nSpinCopy) return;
        m_nSpinCopy = pos;
      }
      MarkDirty();
      return;
    }
    case IDC_MP4_LIVE:
    case IDC_MP4_REMOVE_SEI:
    case IDC_MP4_KEEP_PS:
    case IDC_MP4_KEEP_AUD: {
      const int checked = IsDlgButtonChecked(m_Dlg, id) == BST_CHECKED ? 1 : 0;
      if (id == IDC_MP4_LIVE) m_bTimesFromSamples = checked;
      if (id == IDC_MP4_REMOVE_SEI) m_bRemoveSei = checked;
      if (id == IDC_MP4_KEEP_PS) m_bKeepPs = checked;
      if (id == IDC_MP4_KEEP_AUD) m_bKeepAud = checked;
      MarkDirty();
      return;
    }
    default:
      return;
  }
}

INT_PTR CMP4MuxerPropPage::OnReceiveMessage(HWND hwnd, UINT uMsg, WPARAM wParam, LPARAM lParam) {
  switch (uMsg) {
    case WM_COMMAND:
      OnCommand(LOWORD(wParam), HIWORD(wParam));
      return 1;
    case WM_TIMER:
      PollFilterState();
      break;
    case WM_DESTROY:
      StopTimer();
      break;
    case WM_VSCROLL: {
      // The edit's EN_CHANGE may have stored this position already; the comparison then skips a
      // second store.
      const int pos = LOWORD(m_Spin.GetPosRaw());
      if (reinterpret_cast<HWND>(lParam) == m_Spin.Window() && pos != m_nSpinCopy) {
        m_Spin.SetPos(pos);
        m_nSpinCopy = pos;
      }
      MarkDirty();
      break;
    }
    default:
      break;
  }
  return CBasePropertyPage::OnReceiveMessage(hwnd, uMsg, wParam, lParam);
}

void CMP4MuxerPropPage::ReadControls() {
  ReadList(MP4MUX_OutputFileFormat, m_Format, &m_nFormat);
  ReadList(MP4MUX_Compatibility, m_Compatibility, &m_nCompatibility);
  ReadList(MP4MUX_AtomOrder, m_AtomOrder, &m_nAtomOrder);
  // The copy holds the last accepted position, so after typing 12 over 10 it is 12 and m_nSequence
  // becomes 12 on the next line. When ReadTyped returns false, the copy first takes m_nSequence.
  if (m_Spin.Window() && !m_Spin.ReadTyped(m_Dlg, u"Sequence length", m_nSequence)) m_nSpinCopy = m_nSequence;
  m_nSequence = m_nSpinCopy;
  if (!m_Dlg) return;
  m_bTimesFromSamples = IsDlgButtonChecked(m_Dlg, IDC_MP4_LIVE) == BST_CHECKED;
  m_bRemoveSei = IsDlgButtonChecked(m_Dlg, IDC_MP4_REMOVE_SEI) == BST_CHECKED;
  m_bKeepPs = IsDlgButtonChecked(m_Dlg, IDC_MP4_KEEP_PS) == BST_CHECKED;
  m_bKeepAud = IsDlgButtonChecked(m_Dlg, IDC_MP4_KEEP_AUD) == BST_CHECKED;
}

HRESULT CMP4MuxerPropPage::WriteValues() {
  VARIANT v;
  VariantInit(&v);
  v.vt = VT_INT;
  v.intVal = m_nFormat;
  m_pConfig->SetValue(&MP4MUX_OutputFileFormat, &v);
  struct Item {
    const GUID* id;
    int value;
  } items[] = {{&MP4MUX_AtomOrder, m_nAtomOrder},
               {&MP4MUX_Compatibility, m_nCompatibility},
               {&MP4MUX_TimesFromSamples, m_bTimesFromSamples},
               {&MP4MUX_RemoveSEI, m_bRemoveSei},
               {&MP4MUX_KeepPS, m_bKeepPs},
               {&MP4MUX_KeepAUD, m_bKeepAud},
               {&MP4MUX_SequenceLength, m_nSequence}};
  for (const Item& it : items) {
    VariantInit(&v);
    v.vt = VT_INT;
    v.intVal = it.value;
    const HRESULT hr = m_pConfig->SetValue(it.id, &v);
    // A refused value ends the call before CommitChanges, so this call commits nothing.
    if (FAILED(hr)) return hr;
  }
  VariantInit(&v);
  const HRESULT hr = m_pConfig->CommitChanges(&v);
  VariantClear(&v);
  // Done after success and failure alike; hr keeps the commit's result for the caller.
  m_pConfig->RevertChanges();
  return hr;
}

HRESULT CMP4MuxerPropPage::OnApplyChanges() {
  if (!m_pConfig) return E_UNEXPECTED;
  ReadControls();
  const HRESULT hr = WriteValues();
  if (FAILED(hr)) return hr;
  // Loading again shows what the filter holds after the commit, which may differ from the input.
  // After a failure this is skipped and the controls keep the user's entries.
  ReadValues();
  ShowValues();
  return hr;
}

}  // namespace veltrane::mp4muxer
