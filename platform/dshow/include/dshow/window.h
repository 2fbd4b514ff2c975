// The window layer the property pages draw on. An HWND of a page points to a CWindow: a dialog
// built from a DialogResource table, or one of its controls. The pages talk to it as to Win32
// windows (messages and the small helpers below); the Qt host (platform/dshow/qtpages) shows real
// widgets, the headless host (CWindow itself, see dshow_test::FakeHost) keeps only their state.
// Every message is handled on the thread that created the window; PostMessageW may come from any
// thread and is delivered on that one.
#pragma once

#include <dshow/dialog.h>
#include <win32/types.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

// ---- messages ----
#define WM_DESTROY 0x0002
#define WM_SETFOCUS 0x0007
#define WM_KILLFOCUS 0x0008
#define WM_ENABLE 0x000A
#define WM_SETTEXT 0x000C
#define WM_GETTEXT 0x000D
#define WM_GETTEXTLENGTH 0x000E
#define WM_PAINT 0x000F
#define WM_CLOSE 0x0010
#define WM_SETFONT 0x0030
#define WM_NOTIFY 0x004E
#define WM_GETDLGCODE 0x0087
#define WM_KEYDOWN 0x0100
#define WM_KEYUP 0x0101
#define WM_INITDIALOG 0x0110
#define WM_COMMAND 0x0111
#define WM_TIMER 0x0113
#define WM_HSCROLL 0x0114
#define WM_VSCROLL 0x0115
#define WM_LBUTTONDBLCLK 0x0203
#define WM_USER 0x0400

#define VK_TAB 0x09
#define VK_RETURN 0x0D
#define VK_ESCAPE 0x1B
#define VK_SPACE 0x20
#define VK_F2 0x71

#define BN_CLICKED 0
#define EN_SETFOCUS 0x0100
#define EN_KILLFOCUS 0x0200
#define EN_CHANGE 0x0300
#define CBN_SELCHANGE 1
#define CBN_DROPDOWN 7
#define CBN_CLOSEUP 8
#define CBN_SELENDOK 9
#define CBN_SELENDCANCEL 10

#define BM_GETCHECK 0x00F0
#define BM_SETCHECK 0x00F1
#define BST_UNCHECKED 0
#define BST_CHECKED 1
#define EM_SETSEL 0x00B1
#define EM_LIMITTEXT 0x00C5
#define CB_ERR (-1)
#define CB_ADDSTRING 0x0143
#define CB_GETCOUNT 0x0146
#define CB_GETCURSEL 0x0147
#define CB_GETLBTEXT 0x0148
#define CB_GETLBTEXTLEN 0x0149
#define CB_RESETCONTENT 0x014B
#define CB_SELECTSTRING 0x014D
#define CB_SETCURSEL 0x014E
#define CB_SHOWDROPDOWN 0x014F
#define CB_FINDSTRINGEXACT 0x0158
#define UDM_SETPOS (WM_USER + 103)
#define UDM_GETPOS (WM_USER + 104)
#define UDM_SETBUDDY (WM_USER + 105)
#define UDM_SETRANGE32 (WM_USER + 111)
#define UDM_GETRANGE32 (WM_USER + 112)
#define UDM_SETPOS32 (WM_USER + 113)
#define UDM_GETPOS32 (WM_USER + 114)

#define LVM_FIRST 0x1000
#define LVM_GETITEMCOUNT (LVM_FIRST + 4)
#define LVM_DELETEALLITEMS (LVM_FIRST + 9)
#define LVM_GETNEXTITEM (LVM_FIRST + 12)
#define LVM_GETITEMSTATE (LVM_FIRST + 44)
#define LVM_SETITEMSTATE (LVM_FIRST + 43)
#define LVM_GETSUBITEMRECT (LVM_FIRST + 56)
#define LVM_GETITEMW (LVM_FIRST + 75)
#define LVM_INSERTITEMW (LVM_FIRST + 77)
#define LVM_INSERTCOLUMNW (LVM_FIRST + 97)
#define LVM_GETITEMTEXTW (LVM_FIRST + 115)
#define LVM_SETITEMTEXTW (LVM_FIRST + 116)
#define LVNI_FOCUSED 0x0001
#define LVNI_SELECTED 0x0002
#define LVIS_FOCUSED 0x0001
#define LVIS_SELECTED 0x0002
#define LVN_FIRST (0U - 100U)
#define LVN_BEGINLABELEDITW (LVN_FIRST - 75)

// Constants rather than macros: programs keep their own message-box codes in their namespaces.
inline constexpr UINT MB_OK = 0x0000;
inline constexpr UINT MB_ICONWARNING = 0x0030;
inline constexpr int IDOK = 1;
inline constexpr int IDCANCEL = 2;

// Styles the layer honours.
#define WS_DISABLED 0x08000000L
#define WS_VSCROLL 0x00200000L
#define WS_BORDER 0x00800000L
#define SS_CENTER 0x0001L
#define ES_NUMBER 0x2000L
#define ES_READONLY 0x0800L
#define BS_AUTOCHECKBOX 0x0003L
#define BS_AUTORADIOBUTTON 0x0009L
#define CBS_DROPDOWNLIST 0x0003L
#define LVS_EDITLABELS 0x0200L

#define MAKEWPARAM(l, h) (static_cast<WPARAM>(static_cast<DWORD>(MAKELONG(l, h))))

struct NMHDR {
  HWND hwndFrom;
  UINT_PTR idFrom;
  UINT code;
};

struct LVITEMW {
  UINT mask;
  int iItem;
  int iSubItem;
  UINT state;
  UINT stateMask;
  const char16_t* pszText;  // in; for LVM_GETITEMTEXTW a buffer of cchTextMax
  char16_t* pszOut;
  int cchTextMax;
  LPARAM lParam;
};
#define LVIF_TEXT 0x1
#define LVIF_PARAM 0x4
#define LVIF_STATE 0x8

struct LVCOLUMNW {
  int cx;  // pixels
  const char16_t* pszText;
};

// Sees a window's messages before the window does (a subclassed control). Returns true when it
// handled the message, with the result in *result.
class IMessageFilter {
 public:
  virtual bool FilterMessage(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp, LRESULT* result) = 0;

 protected:
  ~IMessageFilter() = default;
};

// A window with the state of its kind. The headless host uses it as it is; the Qt host derives
// from it and mirrors the state into a widget.
class CWindow {
 public:
  CWindow(CWindow* parent, WindowKind kind, int id, const std::u16string& text, RECT rect, DWORD style);
  virtual ~CWindow();
  CWindow(const CWindow&) = delete;
  CWindow& operator=(const CWindow&) = delete;

  // Message handling: the subclass filter first, then the kind's own handling; a dialog hands
  // its messages to its procedure.
  LRESULT Send(UINT msg, WPARAM wp, LPARAM lp);
  // Queues a message for the window's thread; safe from any thread.
  void Post(UINT msg, WPARAM wp, LPARAM lp);
  // Delivers the queued messages (the Qt host does this from its event loop).
  void DeliverPosted();

  // A dialog child built from a table (pixel positions from the host's dialog base units).
  CWindow* CreateDialogChild(const DialogResource& res, IDialogProc* proc);
  // One control as a child of this window, at a pixel rectangle.
  CWindow* CreateControl(WindowKind kind, int id, RECT rect, DWORD style);
  // Destroys this window and its children (never the root host).
  void Destroy();

  CWindow* Item(int id) const;
  CWindow* Parent() const { return parent_; }
  WindowKind Kind() const { return kind_; }
  int Id() const { return id_; }
  DWORD Style() const { return style_; }
  RECT Rect() const { return rect_; }
  const std::vector<CWindow*>& Children() const { return children_; }
  void SetFilter(IMessageFilter* f) { filter_ = f; }

  bool Enabled() const { return enabled_; }
  void Enable(bool on);
  void SetFocus();
  bool HasFocus() const;
  void Invalidate();
  void SetTimer(UINT_PTR id, UINT ms);
  void KillTimer(UINT_PTR id);
  int MessageBox(const std::u16string& text, const std::u16string& caption, UINT type);
  // Draws premultiplied BGRA pixels while the window handles WM_PAINT.
  void AlphaBlend(int x, int y, int w, int h, const uint32_t* pixels);
  // Dialog units to pixels with this host's base units.
  RECT MapDialogRect(RECT r) const;
  SIZE BaseUnits() const;

  // State, as the kind keeps it.
  // A combo box's text is its selected item.
  std::u16string Text() const {
    return kind_ == WindowKind::ComboBox && cur_sel_ >= 0 ? items_[static_cast<size_t>(cur_sel_)] : text_;
  }
  int Check() const { return check_; }
  const std::vector<std::u16string>& Items() const { return items_; }
  int CurSel() const { return cur_sel_; }
  int Pos() const { return pos_; }
  int RangeLow() const { return lo_; }
  int RangeHigh() const { return hi_; }
  size_t LimitText() const { return limit_; }
  struct Row {
    std::vector<std::u16string> cells;
    LPARAM data = 0;
    UINT state = 0;
  };
  const std::vector<Row>& Rows() const { return rows_; }
  const std::vector<std::u16string>& Columns() const { return columns_; }
  const std::vector<int>& ColumnWidths() const { return colWidths; }
  const std::vector<UINT_PTR>& Timers() const { return timers_; }

  // User actions (the fake control set of the tests, and the Qt widgets' signals): change the
  // state as a person would and send the notification a control sends.
  void UserType(const std::u16string& text);
  void UserLeave();  // EN_KILLFOCUS, or WM_KILLFOCUS to a subclassed editor
  void UserSelect(int index);
  void UserClick();
  void UserSpin(int pos);
  void UserKey(UINT vk);  // key down then key up
  void UserDoubleClick(int row);
  void UserTick(UINT_PTR id) { Send(WM_TIMER, id, 0); }
  // Kept by the root window: the message boxes shown below it and the last picture drawn.
  std::u16string lastBoxText, lastBoxCaption;
  int boxCount = 0;
  RECT lastBlend{};

 protected:
  // Hooks of a host with real widgets.
  virtual CWindow* NewChild(WindowKind kind, int id, const std::u16string& text, RECT rect, DWORD style);
  virtual void StateChanged() {}
  virtual void WakeOwnerThread() {}
  virtual int ShowMessageBox(const std::u16string&, const std::u16string&, UINT) { return IDOK; }
  virtual void StartTimer(UINT_PTR, UINT) {}
  virtual void StopTimer(UINT_PTR) {}
  virtual void Blend(int, int, int, int, const uint32_t*) {}
  virtual void Repaint() {}
  virtual void TakeFocus() {}
  virtual SIZE HostBaseUnits() const { return parent_ ? parent_->HostBaseUnits() : SIZE{6, 13}; }

  LRESULT DefaultHandling(UINT msg, WPARAM wp, LPARAM lp);
  void Notify(UINT code);  // WM_COMMAND to the parent
  void RemoveChild(CWindow* child);

  CWindow* parent_;
  WindowKind kind_;
  int id_;
  std::u16string text_;
  RECT rect_;
  DWORD style_;
  bool enabled_ = true;
  IDialogProc* proc_ = nullptr;
  IMessageFilter* filter_ = nullptr;
  std::vector<CWindow*> children_;
  int check_ = 0;
  std::vector<std::u16string> items_;
  int cur_sel_ = -1;
  int pos_ = 0, lo_ = 0, hi_ = 100;
  size_t limit_ = 30000;
  CWindow* buddy_ = nullptr;
  std::vector<Row> rows_;
  std::vector<std::u16string> columns_;
  std::vector<int> colWidths;
  std::vector<UINT_PTR> timers_;
  // Posted messages; shared so that a post racing the window's destruction stays harmless.
  struct Queue {
    std::mutex lock;
    std::deque<std::function<void()>> messages;
    bool alive = true;
  };
  std::shared_ptr<Queue> queue_;
  CWindow* focus_ = nullptr;  // kept by the root window only
  CWindow* Root();
  const CWindow* Root() const;
};

// ---- Win32-style helpers over CWindow ----
inline CWindow* AsWindow(HWND h) { return static_cast<CWindow*>(h); }
inline LRESULT SendMessageW(HWND h, UINT msg, WPARAM wp, LPARAM lp) {
  return h ? AsWindow(h)->Send(msg, wp, lp) : 0;
}
inline BOOL PostMessageW(HWND h, UINT msg, WPARAM wp, LPARAM lp) {
  if (!h) return FALSE;
  AsWindow(h)->Post(msg, wp, lp);
  return TRUE;
}
inline HWND GetDlgItem(HWND dlg, int id) { return dlg ? AsWindow(dlg)->Item(id) : nullptr; }
inline HWND GetParent(HWND h) { return h ? AsWindow(h)->Parent() : nullptr; }
inline int GetDlgCtrlID(HWND h) { return h ? AsWindow(h)->Id() : 0; }
inline BOOL SetWindowTextW(HWND h, const char16_t* text) {
  return h ? static_cast<BOOL>(SendMessageW(h, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(text ? text : u"")))
           : FALSE;
}
inline int GetWindowTextLengthW(HWND h) { return static_cast<int>(SendMessageW(h, WM_GETTEXTLENGTH, 0, 0)); }
inline int GetWindowTextW(HWND h, char16_t* buf, int size) {
  return static_cast<int>(
      SendMessageW(h, WM_GETTEXT, static_cast<WPARAM>(size), reinterpret_cast<LPARAM>(buf)));
}
inline std::u16string GetWindowString(HWND h) { return h ? AsWindow(h)->Text() : std::u16string(); }
inline BOOL SetDlgItemTextW(HWND dlg, int id, const char16_t* text) {
  return SetWindowTextW(GetDlgItem(dlg, id), text);
}
inline BOOL EnableWindow(HWND h, BOOL on) {
  if (!h) return FALSE;
  const bool was_disabled = !AsWindow(h)->Enabled();
  AsWindow(h)->Enable(on != FALSE);
  return was_disabled ? TRUE : FALSE;
}
inline BOOL IsWindowEnabled(HWND h) { return h && AsWindow(h)->Enabled() ? TRUE : FALSE; }
inline BOOL CheckDlgButton(HWND dlg, int id, UINT check) {
  HWND h = GetDlgItem(dlg, id);
  if (!h) return FALSE;
  SendMessageW(h, BM_SETCHECK, check, 0);
  return TRUE;
}
inline UINT IsDlgButtonChecked(HWND dlg, int id) {
  return static_cast<UINT>(SendMessageW(GetDlgItem(dlg, id), BM_GETCHECK, 0, 0));
}
inline int MessageBoxW(HWND h, const char16_t* text, const char16_t* caption, UINT type) {
  return h ? AsWindow(h)->MessageBox(text ? text : u"", caption ? caption : u"", type) : IDOK;
}
inline UINT_PTR SetTimer(HWND h, UINT_PTR id, UINT ms, void*) {
  if (!h) return 0;
  AsWindow(h)->SetTimer(id, ms);
  return id;
}
inline BOOL KillTimer(HWND h, UINT_PTR id) {
  if (!h) return FALSE;
  AsWindow(h)->KillTimer(id);
  return TRUE;
}
inline BOOL GetClientRect(HWND h, RECT* r) {
  if (!h || !r) return FALSE;
  const RECT w = AsWindow(h)->Rect();
  *r = RECT{0, 0, w.right - w.left, w.bottom - w.top};
  return TRUE;
}
inline BOOL InvalidateRect(HWND h, const RECT*, BOOL) {
  if (!h) return FALSE;
  AsWindow(h)->Invalidate();
  return TRUE;
}
inline HWND SetFocus(HWND h) {
  if (h) AsWindow(h)->SetFocus();
  return h;
}
inline BOOL DestroyWindow(HWND h) {
  if (!h) return FALSE;
  AsWindow(h)->Destroy();
  return TRUE;
}
