#include "ModulePages.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cfloat>
#include <cinttypes>
#include <climits>
#include <cmath>
#include <optional>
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
    case VT_DATE:
      std::snprintf(b, sizeof b, "%3.2f", v.dblVal);
      break;
    case VT_CY:  // ten-thousandths
      std::snprintf(b, sizeof b, "%.4f", static_cast<double>(v.cyVal.int64) / 10000.0);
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

namespace {

// The text without the blanks around it, or nullopt when it holds a character no number has.
std::optional<std::string> Trimmed(const std::u16string& t) {
  std::string s;
  for (char16_t c : t) {
    if (c >= 0x80) return std::nullopt;
    s.push_back(static_cast<char>(c));
  }
  const size_t a = s.find_first_not_of(" \t");
  if (a == std::string::npos) return std::string();
  const size_t b = s.find_last_not_of(" \t");
  return s.substr(a, b - a + 1);
}

// Whole decimal integers only: "12abc", "" and "1.5" are no integers.
HRESULT ReadSigned(const std::string& s, long long lo, long long hi, long long* out) {
  if (s.empty()) return DISP_E_TYPEMISMATCH;
  errno = 0;
  char* end = nullptr;
  const long long n = std::strtoll(s.c_str(), &end, 10);
  if (*end || end == s.c_str()) return DISP_E_TYPEMISMATCH;
  if (errno == ERANGE || n < lo || n > hi) return DISP_E_OVERFLOW;
  *out = n;
  return S_OK;
}

HRESULT ReadUnsigned(const std::string& s, unsigned long long hi, unsigned long long* out) {
  if (s.empty()) return DISP_E_TYPEMISMATCH;
  // strtoull would take "-1" as the largest value.
  if (s[0] == '-') {
    long long n = 0;
    const HRESULT hr = ReadSigned(s, LLONG_MIN, 0, &n);
    return FAILED(hr) ? hr : n == 0 ? (*out = 0, S_OK) : DISP_E_OVERFLOW;
  }
  errno = 0;
  char* end = nullptr;
  const unsigned long long n = std::strtoull(s.c_str(), &end, 10);
  if (*end || end == s.c_str()) return DISP_E_TYPEMISMATCH;
  if (errno == ERANGE || n > hi) return DISP_E_OVERFLOW;
  *out = n;
  return S_OK;
}

// Finite reals within max_abs; "nan", "inf" and "1e999" are refused.
HRESULT ReadReal(const std::string& s, double max_abs, double* out) {
  if (s.empty()) return DISP_E_TYPEMISMATCH;
  errno = 0;
  char* end = nullptr;
  const double d = std::strtod(s.c_str(), &end);
  if (*end || end == s.c_str()) return DISP_E_TYPEMISMATCH;
  if (std::isnan(d)) return DISP_E_TYPEMISMATCH;
  if (errno == ERANGE && std::fabs(d) > 1.0) return DISP_E_OVERFLOW;
  if (!std::isfinite(d) || std::fabs(d) > max_abs) return DISP_E_OVERFLOW;
  *out = d;
  return S_OK;
}

bool SameText(const std::string& a, const char* b) {
  if (a.size() != std::strlen(b)) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != b[i]) return false;
  return true;
}

}  // namespace

HRESULT ParseValue(const char16_t* text, VARIANT* v) {
  if (!v) return E_POINTER;
  const std::u16string t = text ? text : u"";
  const VARTYPE vt = v->vt;
  switch (vt) {
    case VT_I1:
    case VT_I2:
    case VT_I4:
    case VT_INT:
    case VT_ERROR:
    case VT_I8: {
      const auto s = Trimmed(t);
      if (!s) return DISP_E_TYPEMISMATCH;
      const long long lo = vt == VT_I1   ? INT8_MIN
                           : vt == VT_I2 ? INT16_MIN
                           : vt == VT_I8 ? LLONG_MIN
                                         : INT32_MIN;
      const long long hi = vt == VT_I1   ? INT8_MAX
                           : vt == VT_I2 ? INT16_MAX
                           : vt == VT_I8 ? LLONG_MAX
                                         : INT32_MAX;
      long long n = 0;
      const HRESULT hr = ReadSigned(*s, lo, hi, &n);
      if (FAILED(hr)) return hr;
      if (vt == VT_I1)
        v->cVal = static_cast<CHAR>(n);
      else if (vt == VT_I2)
        v->iVal = static_cast<SHORT>(n);
      else if (vt == VT_I8)
        v->llVal = n;
      else
        v->lVal = static_cast<LONG>(n);
      return S_OK;
    }
    case VT_UI1:
    case VT_UI2:
    case VT_UI4:
    case VT_UINT:
    case VT_UI8: {
      const auto s = Trimmed(t);
      if (!s) return DISP_E_TYPEMISMATCH;
      const unsigned long long hi = vt == VT_UI1   ? UINT8_MAX
                                    : vt == VT_UI2 ? UINT16_MAX
                                    : vt == VT_UI8 ? ULLONG_MAX
                                                   : UINT32_MAX;
      unsigned long long n = 0;
      const HRESULT hr = ReadUnsigned(*s, hi, &n);
      if (FAILED(hr)) return hr;
      if (vt == VT_UI1)
        v->bVal = static_cast<BYTE>(n);
      else if (vt == VT_UI2)
        v->uiVal = static_cast<USHORT>(n);
      else if (vt == VT_UI8)
        v->ullVal = n;
      else
        v->ulVal = static_cast<ULONG>(n);
      return S_OK;
    }
    case VT_BOOL: {
      // What FormatValue shows ("True"/"False") reads back, and so do 0 and 1.
      const auto s = Trimmed(t);
      if (!s) return DISP_E_TYPEMISMATCH;
      if (SameText(*s, "true") || *s == "1")
        v->boolVal = VARIANT_TRUE;
      else if (SameText(*s, "false") || *s == "0")
        v->boolVal = VARIANT_FALSE;
      else
        return DISP_E_TYPEMISMATCH;
      return S_OK;
    }
    case VT_R4:
    case VT_R8:
    case VT_DATE:
    case VT_CY: {
      const auto s = Trimmed(t);
      if (!s) return DISP_E_TYPEMISMATCH;
      // A currency is a 64-bit count of ten-thousandths.
      const double max_abs = vt == VT_R4 ? FLT_MAX : vt == VT_CY ? 922337203685477.0 : DBL_MAX;
      double d = 0;
      const HRESULT hr = ReadReal(*s, max_abs, &d);
      if (FAILED(hr)) return hr;
      if (vt == VT_R4)
        v->fltVal = static_cast<float>(d);
      else if (vt == VT_CY)
        v->cyVal.int64 = std::llround(d * 10000.0);
      else if (vt == VT_DATE)
        v->date = d;
      else
        v->dblVal = d;
      return S_OK;
    }
    default:
      VariantClear(v);
      v->vt = VT_BSTR;
      v->bstrVal = SysAllocString(t.c_str());
      return S_OK;
  }
}

std::optional<long long> VariantToInt(const VARIANT& value) {
  VARIANT i8;
  VariantInit(&i8);
  if (FAILED(VariantChangeType(&i8, &value, 0, VT_I8))) return std::nullopt;
  return i8.llVal;
}

std::optional<double> VariantToReal(const VARIANT& value) {
  VARIANT r8;
  VariantInit(&r8);
  if (FAILED(VariantChangeType(&r8, &value, 0, VT_R8))) return std::nullopt;
  return r8.dblVal;
}

std::vector<std::u16string> ValueNames(IParamConfig* param) {
  LONG count = 0;
  if (!param || FAILED(param->EnumValidValues(&count, nullptr, nullptr)) || count <= 0) return {};
  std::vector<VARIANT> values(static_cast<size_t>(count));
  std::vector<BSTR> names(values.size(), nullptr);
  for (VARIANT& v : values) VariantInit(&v);
  std::vector<std::u16string> out;
  LONG n = count;
  if (SUCCEEDED(param->EnumValidValues(&n, values.data(), names.data())))
    for (LONG i = 0; i < n && i < count; ++i) out.emplace_back(names[i] ? names[i] : u"");
  for (size_t i = 0; i < values.size(); ++i) {
    VariantClear(&values[i]);
    SysFreeString(names[i]);
  }
  return out;
}

std::u16string PendingValueName(IParamConfig* param) {
  VARIANT cur;
  VariantInit(&cur);
  param->GetValue(&cur, FALSE);
  BSTR name = nullptr;
  std::u16string out;
  if (SUCCEEDED(param->ValueToName(cur, &name)) && name) out = name;
  SysFreeString(name);
  VariantClear(&cur);
  return out;
}

std::u16string RefusedValueText(IParamConfig* param, const std::u16string& text, HRESULT why) {
  std::u16string name = u"This parameter";
  BSTR b = nullptr;
  if (param && SUCCEEDED(param->GetName(&b)) && b) name = u"\"" + std::u16string(b) + u"\"";
  SysFreeString(b);
  std::u16string out = name + u" does not take \"" + text + u"\"";
  out += why == DISP_E_TYPEMISMATCH ? u": it is not a value of its type."
         : why == DISP_E_OVERFLOW   ? u": it is out of its range."
         : why == E_ACCESSDENIED    ? u": it cannot be changed now."
                                    : u": the filter refused it.";
  VARIANT lo, hi, step;
  VariantInit(&lo);
  VariantInit(&hi);
  VariantInit(&step);
  if (param && SUCCEEDED(param->GetValidRange(&lo, &hi, &step)))
    out += u" Valid values: " + FormatValue(lo) + u" to " + FormatValue(hi) + u".";
  VariantClear(&lo);
  VariantClear(&hi);
  VariantClear(&step);
  VARIANT cur;
  VariantInit(&cur);
  if (param && SUCCEEDED(param->GetValue(&cur, FALSE))) out += u" The value stays " + FormatValue(cur) + u".";
  VariantClear(&cur);
  return out;
}

// ---- editors ----

bool CRepView::s_bCommit = true;

CBaseControl::CBaseControl(CRepView* view, HWND list, int id, IParamConfig* param)
    : m_pView(view), m_hParent(list), m_nId(id), m_pParam(param) {}

CBaseControl::~CBaseControl() {
  if (m_hWnd) {
    AsWindow(m_hWnd)->SetFilter(nullptr);
    DestroyWindow(m_hWnd);
  }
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

void CBaseControl::Store(const std::u16string& text, VARIANT* value, HRESULT parsed) {
  // A value that does not read whole, does not fit or that the parameter refuses keeps the old
  // value, and the user is told why.
  HRESULT hr = parsed;
  if (SUCCEEDED(hr)) {
    hr = m_pParam->SetValue(value, FALSE);
    if (SUCCEEDED(hr)) return;
  }
  MessageBoxW(m_hParent, RefusedValueText(m_pParam.get(), text, hr).c_str(), u"Value refused",
              MB_OK | MB_ICONWARNING);
}

void CPropEdit::Commit() {
  const std::u16string text = GetWindowString(m_hWnd);
  VARIANT v;
  VariantInit(&v);
  HRESULT hr = m_pParam->GetValue(&v, FALSE);
  if (SUCCEEDED(hr)) hr = ParseValue(text.c_str(), &v);
  Store(text, &v, hr);
  VariantClear(&v);
}

CPropList::CPropList(CRepView* view, HWND list, int id, IParamConfig* param, RECT cell, LONG count)
    : CBaseControl(view, list, id, param) {
  int width = cell.right - cell.left + 2 * kEdge;
  if (AsWindow(list)->Style() & WS_VSCROLL) width -= kScrollWidth;
  const RECT r{cell.left - kEdge, cell.top - kBorder - kEdge, cell.left - kEdge + width, cell.top + 280};
  m_hWnd = AsWindow(list)->CreateControl(WindowKind::ComboBox, id, r, CBS_DROPDOWNLIST | WS_VSCROLL);
  const std::vector<std::u16string> names = ValueNames(param);
  for (size_t i = 0; i < names.size() && static_cast<LONG>(i) < count; ++i)
    SendMessageW(m_hWnd, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(names[i].c_str()));
  const std::u16string name = PendingValueName(param);
  if (!name.empty())
    SendMessageW(m_hWnd, CB_SELECTSTRING, static_cast<WPARAM>(-1), reinterpret_cast<LPARAM>(name.c_str()));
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
  m_bReal = v.vt == VT_R4 || v.vt == VT_R8 || v.vt == VT_CY || v.vt == VT_DATE;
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
    // A range wider than 32 bits is clamped to it; a value that converts to no number shows
    // the range's low end, as the up-down control would.
    if (FAILED(VariantChangeType(&lo4, &lo, 0, VT_I4))) {
      lo4.vt = VT_I4;
      lo4.lVal = INT32_MIN;
    }
    if (FAILED(VariantChangeType(&hi4, &hi, 0, VT_I4))) {
      hi4.vt = VT_I4;
      hi4.lVal = INT32_MAX;
    }
    if (FAILED(VariantChangeType(&pos4, &v, 0, VT_I4))) {
      pos4.vt = VT_I4;
      pos4.lVal = lo4.lVal;
    }
    SendMessageW(m_hUpDown, UDM_SETBUDDY, reinterpret_cast<WPARAM>(m_hWnd), 0);
    SendMessageW(m_hUpDown, UDM_SETRANGE32, static_cast<WPARAM>(lo4.lVal), hi4.lVal);
    SendMessageW(m_hUpDown, UDM_SETPOS32, 0, pos4.lVal);
    // The edit keeps the value's own text, which the position may not show.
    SetWindowTextW(m_hWnd, text);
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
  const std::u16string text = GetWindowString(m_hWnd);
  VARIANT v;
  VariantInit(&v);
  HRESULT hr = m_pParam->GetValue(&v, FALSE);
  if (FAILED(hr)) {
  } else if (m_bReal) {
    hr = ParseValue(text.c_str(), &v);
  } else {
    // The arrows' position follows the text; text outside the range is an error, not the old
    // position.
    const VARTYPE vt = v.vt;
    BOOL error = FALSE;
    const auto pos =
        static_cast<LONG>(SendMessageW(m_hUpDown, UDM_GETPOS32, 0, reinterpret_cast<LPARAM>(&error)));
    if (error) {
      VARIANT probe;
      VariantInit(&probe);
      probe.vt = VT_I8;
      hr = ParseValue(text.c_str(), &probe);
      hr = FAILED(hr) ? hr : DISP_E_OVERFLOW;
    } else {
      VariantClear(&v);
      v.vt = VT_I4;
      v.lVal = pos;
      hr = VariantChangeType(&v, &v, 0, vt);
    }
  }
  Store(text, &v, hr);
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
  param->AddRef();  // the row's, let go in DeleteRows
  {
    std::lock_guard<std::mutex> l(m_shared->lock);
    m_shared->params.emplace_back(param);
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
    std::vector<ComPtr<IParamConfig>> params;
    {
      std::lock_guard<std::mutex> l(shared->lock);
      params = shared->params;
    }
    std::vector<std::u16string> texts;
    for (const ComPtr<IParamConfig>& p : params)
      if (!shared->stop) texts.push_back(RowText(p.get()));
    params.clear();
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
  std::vector<ComPtr<IParamConfig>> params;
  {
    std::lock_guard<std::mutex> l(m_shared->lock);
    params.swap(m_shared->params);
  }
  params.clear();  // outside the lock
  if (!m_hList) return;
  const int n = RowCount();
  for (int row = 0; row < n; ++row) {
    LVITEMW it{};
    it.mask = LVIF_PARAM;
    it.iItem = row;
    SendMessageW(m_hList, LVM_GETITEMW, 0, reinterpret_cast<LPARAM>(&it));
    ComPtr<IParamConfig>::Attach(reinterpret_cast<IParamConfig*>(it.lParam)).reset();  // the row's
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
