#include "ModulePages.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Geometry the list keeps in pixels (the layer has no system metrics of its own).
constexpr int kEdge = 2;    // SM_CXEDGE
constexpr int kBorder = 1;  // SM_CXBORDER
constexpr int kScrollWidth = 16;
constexpr size_t kTextMax = 260;
// The refresh thread has posted new texts.
constexpr UINT kRowsReady = WM_USER + 2;
// An editor asks to be closed.
constexpr UINT kCloseEditor = WM_USER;
// A double click opens the editor once the click's own messages are through (they would take the
// focus back from it).
constexpr UINT kBeginEdit = WM_USER + 3;

std::u16string Widen(const char* s) { return std::u16string(s, s + std::strlen(s)); }

}  // namespace

void FormatValue(const VARIANT& v, char16_t* buffer, size_t size) {
  if (!buffer || size == 0) return;
  if (v.vt == VT_BSTR && !v.bstrVal) return;  // the buffer stays as it is
  const std::u16string t = FormatValue(v);
  const size_t n = std::min(t.size(), size - 1);
  std::memcpy(buffer, t.data(), n * sizeof(char16_t));
  buffer[n] = 0;
}

std::u16string FormatValue(const VARIANT& v) {
  char b[64];
  switch (v.vt) {
    case VT_R4:
      std::snprintf(b, sizeof b, "%3.2f", static_cast<double>(v.fltVal));
      break;
    case VT_R8:
      std::snprintf(b, sizeof b, "%3.2f", v.dblVal);
      break;
    case VT_BSTR:
      return v.bstrVal ? std::u16string(v.bstrVal) : std::u16string();
    case VT_BOOL:
      return v.boolVal ? u"True" : u"False";
    case VT_I8:
      std::snprintf(b, sizeof b, "%" PRId64, static_cast<int64_t>(v.llVal));
      break;
    // Unsigned values print unsigned (a large one is no negative number).
    case VT_UI8:
      std::snprintf(b, sizeof b, "%" PRIu64, static_cast<uint64_t>(v.ullVal));
      break;
    case VT_UI4:
    case VT_UINT:
      std::snprintf(b, sizeof b, "%u", static_cast<unsigned>(v.ulVal));
      break;
    case VT_UI2:
      std::snprintf(b, sizeof b, "%u", static_cast<unsigned>(v.uiVal));
      break;
    case VT_UI1:
      std::snprintf(b, sizeof b, "%u", static_cast<unsigned>(v.bVal));
      break;
    case VT_I2:
      std::snprintf(b, sizeof b, "%d", static_cast<int>(v.iVal));
      break;
    case VT_I1:
      std::snprintf(b, sizeof b, "%d", static_cast<int>(v.cVal));
      break;
    default:
      std::snprintf(b, sizeof b, "%d", static_cast<int>(v.lVal));
      break;
  }
  return Widen(b);
}

void ParseValue(const char16_t* text, VARIANT* v) {
  if (!v) return;
  const std::u16string t = text ? text : u"";
  std::string narrow;
  for (char16_t c : t) narrow.push_back(c < 0x80 ? static_cast<char>(c) : '?');
  switch (v->vt) {
    case VT_I2:
    case VT_I4:
    case VT_ERROR:
    case VT_BOOL:
    case VT_I1:
    case VT_UI1:
    case VT_UI2:
    case VT_UI4:
    case VT_INT:
    case VT_UINT: {
      // Read wide enough that an unsigned 32-bit value keeps its bits.
      const long long n = std::strtoll(narrow.c_str(), nullptr, 10);
      v->lVal = static_cast<LONG>(static_cast<uint32_t>(n));
      return;
    }
    case VT_R4:
      v->fltVal = std::strtof(narrow.c_str(), nullptr);
      return;
    case VT_R8:
      v->dblVal = std::strtod(narrow.c_str(), nullptr);
      return;
    case VT_CY:
    case VT_DATE:
      v->dblVal = std::strtod(narrow.c_str(), nullptr);
      return;
    default:
      VariantClear(v);
      v->vt = VT_BSTR;
      v->bstrVal = SysAllocString(t.c_str());
      return;
  }
}

// ---- editors ----

bool CRepView::s_bCommit = true;

CBaseControl::CBaseControl(CRepView* view, HWND list, int id, IParamConfig* param)
    : m_pView(view), m_hParent(list), m_nId(id), m_pParam(param) {
  if (m_pParam) m_pParam->AddRef();
}

CBaseControl::~CBaseControl() {
  if (m_hWnd) {
    AsWindow(m_hWnd)->SetFilter(nullptr);
    DestroyWindow(m_hWnd);
  }
  if (m_pParam) m_pParam->Release();
}

bool CBaseControl::FilterMessage(HWND, UINT msg, WPARAM wp, LPARAM, LRESULT* result) {
  *result = 0;
  switch (msg) {
    case WM_KILLFOCUS:
      if (CRepView::s_bCommit) Commit();
      CRepView::s_bCommit = true;
      // The list taking the focus back ends the edit; any other window: the editor closes itself.
      if (reinterpret_cast<HWND>(wp) != m_hParent) PostMessageW(m_hWnd, kCloseEditor, 0, 0);
      return true;
    case kCloseEditor:
      if (AsWindow(m_hWnd)->HasFocus())
        SetFocus(m_hParent);  // the list ends the edit (and deletes this)
      else
        m_pView->FinishEdit();  // deletes this
      return true;
    case WM_KEYDOWN:
      if (wp == VK_RETURN || wp == VK_TAB || wp == VK_ESCAPE) {
        CRepView::s_bCommit = wp != VK_ESCAPE;  // Escape: the value is not stored
        PostMessageW(m_hWnd, kCloseEditor, 0, 0);
        *result = 1;
        return true;
      }
      return false;
    default:
      return false;
  }
}

CPropEdit::CPropEdit(CRepView* view, HWND list, int id, IParamConfig* param, RECT cell)
    : CBaseControl(view, list, id, param) {
  const RECT r{cell.left - kBorder, cell.top, cell.right + kBorder, cell.bottom + 2 * kBorder};
  m_hWnd = AsWindow(list)->CreateControl(WindowKind::Edit, id, r, 0);
  VARIANT v;
  VariantInit(&v);
  param->GetValue(&v, FALSE);
  char16_t text[kTextMax] = {};
  FormatValue(v, text, kTextMax);
  VariantClear(&v);
  AsWindow(m_hWnd)->SetFilter(this);
  SetWindowTextW(m_hWnd, text);
  SetFocus(m_hWnd);
  SendMessageW(m_hWnd, EM_SETSEL, 0, -1);
}

void CPropEdit::Commit() {
  const std::u16string text = GetWindowString(m_hWnd);
  VARIANT v;
  VariantInit(&v);
  m_pParam->GetValue(&v, FALSE);
  ParseValue(text.c_str(), &v);
  m_pParam->SetValue(&v, FALSE);  // a refused value is simply not stored
  VariantClear(&v);
}

CPropList::CPropList(CRepView* view, HWND list, int id, IParamConfig* param, RECT cell, LONG count)
    : CBaseControl(view, list, id, param) {
  int width = cell.right - cell.left + 2 * kEdge;
  if (AsWindow(list)->Style() & WS_VSCROLL) width -= kScrollWidth;
  const RECT r{cell.left - kEdge, cell.top - kBorder - kEdge, cell.left - kEdge + width, cell.top + 280};
  m_hWnd = AsWindow(list)->CreateControl(WindowKind::ComboBox, id, r, CBS_DROPDOWNLIST | WS_VSCROLL);
  std::vector<VARIANT> values(static_cast<size_t>(std::max<LONG>(count, 0)));
  std::vector<BSTR> names(values.size(), nullptr);
  for (VARIANT& v : values) VariantInit(&v);
  LONG n = count;
  if (count > 0 && SUCCEEDED(param->EnumValidValues(&n, values.data(), names.data()))) {
    for (LONG i = 0; i < n && i < count; ++i)
      SendMessageW(m_hWnd, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(names[i] ? names[i] : u""));
  }
  for (size_t i = 0; i < values.size(); ++i) {
    VariantClear(&values[i]);
    SysFreeString(names[i]);
  }
  VARIANT cur;
  VariantInit(&cur);
  param->GetValue(&cur, FALSE);
  BSTR name = nullptr;
  if (SUCCEEDED(param->ValueToName(cur, &name)) && name)
    SendMessageW(m_hWnd, CB_SELECTSTRING, static_cast<WPARAM>(-1), reinterpret_cast<LPARAM>(name));
  SysFreeString(name);
  VariantClear(&cur);
  AsWindow(m_hWnd)->SetFilter(this);
  SetFocus(m_hWnd);
  SendMessageW(m_hWnd, CB_SHOWDROPDOWN, TRUE, 0);
}

void CPropList::Commit() {
  const std::u16string text = GetWindowString(m_hWnd);
  BSTR name = SysAllocString(text.c_str());
  VARIANT v;
  VariantInit(&v);
  if (SUCCEEDED(m_pParam->NameToValue(name, &v))) m_pParam->SetValue(&v, FALSE);
  VariantClear(&v);
  SysFreeString(name);
}

CPropRange::CPropRange(CRepView* view, HWND list, int id, IParamConfig* param, RECT cell)
    : CBaseControl(view, list, id, param) {
  VARIANT v;
  VariantInit(&v);
  param->GetValue(&v, FALSE);
  m_bReal = v.vt == VT_R4 || v.vt == VT_R8;
  RECT r = cell;
  if (!m_bReal) r.right -= kScrollWidth;
  m_hWnd = AsWindow(list)->CreateControl(WindowKind::Edit, id, r, WS_BORDER);
  AsWindow(m_hWnd)->SetFilter(this);
  char16_t text[kTextMax] = {};
  FormatValue(v, text, kTextMax);
  SetWindowTextW(m_hWnd, text);
  if (!m_bReal) {
    m_hUpDown = AsWindow(list)->CreateControl(
        WindowKind::UpDown, id + 1, RECT{r.right, cell.top, r.right + kScrollWidth, cell.bottom}, 0);
    VARIANT lo, hi, step;
    VariantInit(&lo);
    VariantInit(&hi);
    VariantInit(&step);
    param->GetValidRange(&lo, &hi, &step);
    VARIANT lo4, hi4, pos4;
    VariantInit(&lo4);
    VariantInit(&hi4);
    VariantInit(&pos4);
    VariantChangeType(&lo4, &lo, 0, VT_I4);
    VariantChangeType(&hi4, &hi, 0, VT_I4);
    VariantChangeType(&pos4, &v, 0, VT_I4);
    SendMessageW(m_hUpDown, UDM_SETBUDDY, reinterpret_cast<WPARAM>(m_hWnd), 0);
    SendMessageW(m_hUpDown, UDM_SETRANGE32, static_cast<WPARAM>(lo4.lVal), hi4.lVal);
    SendMessageW(m_hUpDown, UDM_SETPOS32, 0, pos4.lVal);
    for (VARIANT* x : {&lo, &hi, &step, &lo4, &hi4, &pos4}) VariantClear(x);
  }
  VariantClear(&v);
  SetFocus(m_hWnd);
  SendMessageW(m_hWnd, EM_SETSEL, 0, -1);
}

CPropRange::~CPropRange() { OnPartDestroyed(); }

void CPropRange::OnPartDestroyed() {
  if (m_hUpDown) DestroyWindow(m_hUpDown);
  m_hUpDown = nullptr;
}

void CPropRange::Commit() {
  VARIANT v;
  VariantInit(&v);
  m_pParam->GetValue(&v, FALSE);
  if (m_bReal) {
    ParseValue(GetWindowString(m_hWnd).c_str(), &v);
  } else {
    const VARTYPE vt = v.vt;
    BOOL error = FALSE;
    const auto pos =
        static_cast<LONG>(SendMessageW(m_hUpDown, UDM_GETPOS32, 0, reinterpret_cast<LPARAM>(&error)));
    VariantClear(&v);
    v.vt = VT_I4;
    v.lVal = pos;
    VariantChangeType(&v, &v, 0, vt);
  }
  m_pParam->SetValue(&v, FALSE);
  VariantClear(&v);
}

// ---- the list ----

CRepView::CRepView(HWND parent, Variant variant)
    : m_hParent(parent), m_variant(variant), m_shared(std::make_shared<Shared>()) {
  const bool narrow = variant == Variant::Narrow;
  m_hRefresh = CreateEventW(nullptr, FALSE, FALSE, narrow ? u"Invalidate View" : nullptr);
  m_hStop = CreateEventW(nullptr, FALSE, FALSE, narrow ? u"Terminate Thread" : nullptr);
}

CRepView::~CRepView() { Destroy(); }

bool CRepView::Create(HWND parent, RECT rect, int id) {
  if (!parent) return false;
  m_hParent = parent;
  const bool narrow = m_variant == Variant::Narrow;
  RECT r = rect;
  r.right = r.left + (rect.right - rect.left) - 2 * kEdge + 2 * kBorder - (narrow ? 10 : 0);
  r.bottom = r.top + (rect.bottom - rect.top) - 2 * kEdge + 2 * kBorder;
  const DWORD style = WS_BORDER | WS_VSCROLL | (narrow ? 0 : LVS_EDITLABELS);
  m_hList = AsWindow(parent)->CreateControl(WindowKind::ListView, id, r, style);
  AsWindow(m_hList)->SetFilter(this);
  StopRefreshThread();
  m_shared->stop = false;
  m_thread = std::thread([this] { RefreshThreadProc(); });
  return m_hList != nullptr;
}

void CRepView::InsertColumn(int index, const char16_t* text, int percent) {
  if (!m_hList) return;
  RECT c;
  GetClientRect(m_hList, &c);
  LVCOLUMNW col{(c.right - c.left) * percent / 100, text};
  SendMessageW(m_hList, LVM_INSERTCOLUMNW, static_cast<WPARAM>(index), reinterpret_cast<LPARAM>(&col));
}

int CRepView::RowCount() const {
  return m_hList ? static_cast<int>(SendMessageW(m_hList, LVM_GETITEMCOUNT, 0, 0)) : 0;
}

HRESULT CRepView::AddParam(IParamConfig* param) {
  if (!param) return E_POINTER;
  if (!m_hList) return E_UNEXPECTED;
  BSTR name = nullptr;
  param->GetName(&name);
  LVITEMW it{};
  it.mask = LVIF_TEXT | LVIF_PARAM;
  it.iItem = RowCount();
  it.pszText = name ? name : u"";
  it.lParam = reinterpret_cast<LPARAM>(param);
  const auto row = static_cast<int>(SendMessageW(m_hList, LVM_INSERTITEMW, 0, reinterpret_cast<LPARAM>(&it)));
  SysFreeString(name);
  if (row < 0) return E_FAIL;
  param->AddRef();
  {
    std::lock_guard<std::mutex> l(m_shared->lock);
    param->AddRef();
    m_shared->params.push_back(param);
  }
  if (SendMessageW(m_hList, LVM_GETNEXTITEM, static_cast<WPARAM>(-1), LVNI_SELECTED) < 0) {
    LVITEMW st{};
    st.state = st.stateMask = LVIS_FOCUSED | LVIS_SELECTED;
    SendMessageW(m_hList, LVM_SETITEMSTATE, 0, reinterpret_cast<LPARAM>(&st));
  }
  UpdateRow(row, param);
  return S_OK;
}

std::u16string CRepView::RowText(IParamConfig* param) {
  VARIANT v;
  VariantInit(&v);
  param->GetValue(&v, FALSE);
  std::u16string text;
  LONG count = 0;
  const HRESULT hr = param->EnumValidValues(&count, nullptr, nullptr);
  BSTR name = nullptr;
  if (FAILED(hr) || count <= 0 || FAILED(param->ValueToName(v, &name)) || !name) {
    char16_t buf[kTextMax] = {};
    FormatValue(v, buf, kTextMax);
    text = buf;
  } else {
    text = name;
  }
  SysFreeString(name);
  VariantClear(&v);
  if (text.size() > kTextMax - 1) text.resize(kTextMax - 1);
  return text;
}

void CRepView::UpdateRow(int row, IParamConfig* param) {
  if (!m_hList || !param) return;
  const std::u16string text = RowText(param);
  LVITEMW it{};
  it.iSubItem = 1;
  it.pszText = text.c_str();
  SendMessageW(m_hList, LVM_SETITEMTEXTW, static_cast<WPARAM>(row), reinterpret_cast<LPARAM>(&it));
}

void CRepView::Refresh() {
  SetEvent(m_hRefresh);
  if (m_variant == Variant::Narrow && m_hList && m_bAttached) EnableWindow(m_hList, TRUE);
}

// Reads the values away from the window's thread (a parameter may be slow) and posts the texts;
// it never waits for the window's thread, so stopping it is a plain join.
void CRepView::RefreshThreadProc() {
  std::shared_ptr<Shared> shared = m_shared;
  HWND list = m_hList;
  const HANDLE events[2] = {m_hRefresh, m_hStop};
  for (;;) {
    const DWORD w = WaitForMultipleObjects(2, events, FALSE, 100);
    if (w == WAIT_OBJECT_0 + 1 || shared->stop) return;
    if (w != WAIT_OBJECT_0) continue;
    std::vector<IParamConfig*> params;
    {
      std::lock_guard<std::mutex> l(shared->lock);
      params = shared->params;
      for (IParamConfig* p : params) p->AddRef();
    }
    std::vector<std::u16string> texts;
    for (IParamConfig* p : params) {
      if (!shared->stop) texts.push_back(RowText(p));
      p->Release();
    }
    if (shared->stop) return;
    {
      std::lock_guard<std::mutex> l(shared->lock);
      shared->texts = std::move(texts);
    }
    PostMessageW(list, kRowsReady, 0, 0);
  }
}

void CRepView::ApplyTexts() {
  std::vector<std::u16string> texts;
  {
    std::lock_guard<std::mutex> l(m_shared->lock);
    texts.swap(m_shared->texts);
  }
  for (size_t row = 0; row < texts.size() && static_cast<int>(row) < RowCount(); ++row) {
    LVITEMW it{};
    it.iSubItem = 1;
    it.pszText = texts[row].c_str();
    SendMessageW(m_hList, LVM_SETITEMTEXTW, row, reinterpret_cast<LPARAM>(&it));
  }
}

void CRepView::StopRefreshThread() {
  if (!m_thread.joinable()) return;
  m_shared->stop = true;
  SetEvent(m_hStop);
  m_thread.join();
}

void CRepView::BeginEdit(int id) {
  if (!m_hList) return;
  const auto row =
      static_cast<int>(SendMessageW(m_hList, LVM_GETNEXTITEM, static_cast<WPARAM>(-1), LVNI_FOCUSED));
  if (row < 0) return;
  LVITEMW it{};
  it.mask = LVIF_PARAM;
  it.iItem = row;
  SendMessageW(m_hList, LVM_GETITEMW, 0, reinterpret_cast<LPARAM>(&it));
  auto* param = reinterpret_cast<IParamConfig*>(it.lParam);
  if (!param) return;
  m_nEditedRow = row;
  RECT cell{};
  cell.top = 1;
  SendMessageW(m_hList, LVM_GETSUBITEMRECT, static_cast<WPARAM>(row), reinterpret_cast<LPARAM>(&cell));
  BOOL read_only = FALSE;
  param->GetReadOnly(&read_only);
  if (read_only) return;
  DestroyEditor();
  m_nEditedRow = row;
  LONG count = 0;
  const HRESULT hr = param->EnumValidValues(&count, nullptr, nullptr);
  if (FAILED(hr) || count <= 0) {
    VARIANT lo, hi, step;
    VariantInit(&lo);
    VariantInit(&hi);
    VariantInit(&step);
    const bool ranged = SUCCEEDED(param->GetValidRange(&lo, &hi, &step));
    for (VARIANT* x : {&lo, &hi, &step}) VariantClear(x);
    if (ranged)
      m_pEditor = new CPropRange(this, m_hList, id, param, cell);
    else
      m_pEditor = new CPropEdit(this, m_hList, id, param, cell);
  } else {
    m_pEditor = new CPropList(this, m_hList, id, param, cell, count);
  }
}

void CRepView::FinishEdit() {
  if (m_nEditedRow >= 0 && m_hList) {
    LVITEMW it{};
    it.mask = LVIF_PARAM;
    it.iItem = m_nEditedRow;
    SendMessageW(m_hList, LVM_GETITEMW, 0, reinterpret_cast<LPARAM>(&it));
    UpdateRow(m_nEditedRow, reinterpret_cast<IParamConfig*>(it.lParam));
  }
  SendMessageW(m_hParent, WM_PARAM_EDITED, 0, 0);
  DestroyEditor();
}

void CRepView::DestroyEditor() {
  CBaseControl* e = m_pEditor;
  m_pEditor = nullptr;
  delete e;
}

bool CRepView::FilterMessage(HWND, UINT msg, WPARAM wp, LPARAM lp, LRESULT* result) {
  *result = 0;
  switch (msg) {
    case WM_SETFOCUS:
      if (m_pEditor && reinterpret_cast<HWND>(wp) == m_pEditor->Window()) FinishEdit();
      return false;
    case WM_KEYUP:
      if (wp == (m_variant == Variant::Narrow ? VK_SPACE : VK_F2)) {
        BeginEdit(3);
        return true;
      }
      return false;
    case WM_LBUTTONDBLCLK:
      PostMessageW(m_hList, kBeginEdit, 3, 0);
      return true;  // not passed on
    case kBeginEdit:
      BeginEdit(static_cast<int>(wp));
      return true;
    case WM_COMMAND:
      if (HIWORD(wp) == CBN_SELENDOK && m_pEditor) PostMessageW(m_pEditor->Window(), kCloseEditor, 0, 0);
      return true;
    case WM_HSCROLL:
    case WM_VSCROLL:
      // The editor stores its value and closes (the narrow variant keeps it open).
      if (m_variant == Variant::Standard && m_pEditor) SendMessageW(m_pEditor->Window(), WM_KILLFOCUS, 0, 0);
      InvalidateRect(m_hList, nullptr, TRUE);
      return false;
    case kRowsReady:
      ApplyTexts();
      return true;
    case WM_DESTROY:
      // The dialog goes with its list: nothing may reach the window afterwards.
      StopRefreshThread();
      DestroyEditor();
      DeleteRows();
      m_hList = nullptr;
      return false;
    default:
      (void)lp;
      return false;
  }
}

void CRepView::DeleteRows() {
  std::vector<IParamConfig*> params;
  {
    std::lock_guard<std::mutex> l(m_shared->lock);
    params.swap(m_shared->params);
  }
  for (IParamConfig* p : params) p->Release();
  if (!m_hList) return;
  const int n = RowCount();
  for (int row = 0; row < n; ++row) {
    LVITEMW it{};
    it.mask = LVIF_PARAM;
    it.iItem = row;
    SendMessageW(m_hList, LVM_GETITEMW, 0, reinterpret_cast<LPARAM>(&it));
    if (auto* p = reinterpret_cast<IParamConfig*>(it.lParam)) p->Release();
  }
  SendMessageW(m_hList, LVM_DELETEALLITEMS, 0, 0);
}

void CRepView::Destroy() {
  StopRefreshThread();
  if (m_hRefresh) CloseHandle(m_hRefresh);
  if (m_hStop) CloseHandle(m_hStop);
  m_hRefresh = m_hStop = nullptr;
  DestroyEditor();
  DeleteRows();
  if (m_hList) {
    HWND list = m_hList;
    m_hList = nullptr;
    AsWindow(list)->SetFilter(nullptr);
    DestroyWindow(list);
  }
}
