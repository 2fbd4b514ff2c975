// Small wrappers of a page's dialog controls (one per control, attached when the page's dialog
// exists). Every operation but enabling and the up-down messages does nothing while unattached.
// The modules use the members their pages need: mxf_mux selects combo items by prefix
// (HComboBox::SelectPrefix), mp4_mux_filter reads the whole up-down answer (HSpin::GetPosRaw).
#pragma once

#include <dshow/window.h>

#include <cstring>
#include <optional>
#include <string>

class HBaseCtrl {
 public:
  virtual ~HBaseCtrl() = default;
  // A null handle leaves the attached state as it was.
  virtual void Attach(HWND hwnd) {
    m_hWnd = hwnd;
    if (hwnd) m_bAttached = true;
  }
  virtual BOOL SetDisabled(BOOL disabled) { return EnableWindow(m_hWnd, (disabled & 0xFF) == 0); }
  virtual BOOL IsEnabled() const { return IsWindowEnabled(m_hWnd); }
  HWND Window() const { return m_hWnd; }
  bool Attached() const { return m_bAttached; }

 protected:
  HWND m_hWnd = nullptr;
  bool m_bAttached = false;
};

class HSpin : public HBaseCtrl {
 public:
  void SetRange(int lower, int upper) {
    m_nLower = lower;
    m_nUpper = upper;
    SendMessageW(m_hWnd, UDM_SETRANGE32, static_cast<WPARAM>(lower), upper);
  }
  void SetPos(int pos) { SendMessageW(m_hWnd, UDM_SETPOS, 0, MAKELONG(static_cast<WORD>(pos), 0)); }
  // The low 16 bits, signed.
  int GetPos() const { return static_cast<short>(LOWORD(SendMessageW(m_hWnd, UDM_GETPOS, 0, 0))); }
  // Position in the low word, error flag in the high word.
  LRESULT GetPosRaw() const { return SendMessageW(m_hWnd, UDM_GETPOS, 0, 0); }
  // The position as typed in the buddy. Text that is no number in the range is refused: the user
  // is told (the field named), the buddy shows `keep` again and nullopt is returned.
  std::optional<int> ReadTyped(HWND dlg, const std::u16string& field, int keep) {
    const LRESULT raw = GetPosRaw();
    if (HIWORD(raw) == 0) return static_cast<short>(LOWORD(raw));
    auto number = [](int n) {
      const std::string s = std::to_string(n);
      return std::u16string(s.begin(), s.end());
    };
    const std::u16string text = u"\"" + field + u"\" takes a whole number from " + number(m_nLower) +
                                u" to " + number(m_nUpper) + u"; it stays " + number(keep) + u".";
    MessageBoxW(dlg, text.c_str(), u"Value refused", MB_OK | MB_ICONWARNING);
    SetPos(keep);
    return std::nullopt;
  }
  int Lower() const { return m_nLower; }
  int Upper() const { return m_nUpper; }

 private:
  int m_nLower = 0;
  int m_nUpper = 0;
};

class HEditBox : public HBaseCtrl {
 public:
  static constexpr int kMaxText = 250;
  void SetText(const char16_t* text) {
    if (m_bAttached) SetWindowTextW(m_hWnd, text ? text : u"");
  }
  void SetInt(long long value) {
    if (!m_bAttached) return;
    const std::string s = std::to_string(value);
    SetWindowTextW(m_hWnd, std::u16string(s.begin(), s.end()).c_str());
  }
  // False for texts of 250 characters or more: the buffer is left alone.
  bool GetText(char16_t* buffer) const {
    if (!m_bAttached || !buffer) return false;
    const int n = GetWindowTextLengthW(m_hWnd);
    if (n >= kMaxText) return false;
    char16_t local[kMaxText + 1] = {};
    GetWindowTextW(m_hWnd, local, kMaxText);
    std::memcpy(buffer, local, (static_cast<size_t>(n) + 1) * sizeof(char16_t));
    return true;
  }
  void LimitText(int count) {
    if (m_bAttached) SendMessageW(m_hWnd, EM_LIMITTEXT, static_cast<WPARAM>(count), 0);
  }
};

class HComboBox : public HBaseCtrl {
 public:
  void AddString(const char16_t* text) {
    if (m_bAttached) SendMessageW(m_hWnd, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(text));
  }
  void SetCurSel(int index) {
    if (m_bAttached && index >= 0) SendMessageW(m_hWnd, CB_SETCURSEL, static_cast<WPARAM>(index), 0);
  }
  // The exact item over the whole list, selected; -1 when unattached, for null or none.
  int SelectString(const char16_t* text) {
    if (!m_bAttached || !text) return -1;
    const auto i = static_cast<int>(
        SendMessageW(m_hWnd, CB_FINDSTRINGEXACT, static_cast<WPARAM>(-1), reinterpret_cast<LPARAM>(text)));
    SendMessageW(m_hWnd, CB_SETCURSEL, static_cast<WPARAM>(i), 0);
    return i < 0 ? -1 : i;
  }
  // The first item after item 0 that starts with the text, selected.
  int SelectPrefix(const char16_t* text) {
    if (!m_bAttached || !text) return -1;
    const auto i = static_cast<int>(SendMessageW(m_hWnd, CB_SELECTSTRING, 0, reinterpret_cast<LPARAM>(text)));
    return i < 0 ? -1 : i;
  }
  int GetCurSel() const {
    return m_bAttached ? static_cast<int>(SendMessageW(m_hWnd, CB_GETCURSEL, 0, 0)) : -1;
  }
  int GetText(char16_t* buffer, int size) const {
    return m_bAttached ? GetWindowTextW(m_hWnd, buffer, size) : -1;
  }
  void ResetContent() {
    if (m_bAttached) SendMessageW(m_hWnd, CB_RESETCONTENT, 0, 0);
  }
};

class HCheckBox : public HBaseCtrl {
 public:
  void SetCheck(int flag) {
    if (m_bAttached) SendMessageW(m_hWnd, BM_SETCHECK, flag ? BST_CHECKED : BST_UNCHECKED, 0);
  }
  // 1 for a checked box, else 0; an unattached box is not checked (callers test for non-zero).
  int GetCheck() const {
    if (!m_bAttached) return 0;
    return SendMessageW(m_hWnd, BM_GETCHECK, 0, 0) == BST_CHECKED ? 1 : 0;
  }
};

// A group of radio buttons as one integer: (control id, value) pairs ending with id 0.
class RadioButtonGroup {
 public:
  struct Entry {
    int id;
    int value;
  };
  void SetTable(const Entry* table) { m_pTable = table; }
  void SetValue(HWND dlg, int value) const {
    for (const Entry* e = m_pTable; e && e->id; ++e)
      CheckDlgButton(dlg, e->id, e->value == value ? BST_CHECKED : BST_UNCHECKED);
  }
  int GetValue(HWND dlg) const {
    for (const Entry* e = m_pTable; e && e->id; ++e)
      if (IsDlgButtonChecked(dlg, e->id) == BST_CHECKED) return e->value;
    return 0;
  }

 private:
  const Entry* m_pTable = nullptr;
};
