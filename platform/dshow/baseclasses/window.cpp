#include "window.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace {

bool SameNoCase(const std::u16string& a, const std::u16string& b, size_t n) {
  if (a.size() < n || b.size() < n) return false;
  for (size_t i = 0; i < n; ++i) {
    char16_t x = a[i], y = b[i];
    if (x >= u'A' && x <= u'Z') x = static_cast<char16_t>(x - u'A' + u'a');
    if (y >= u'A' && y <= u'Z') y = static_cast<char16_t>(y - u'A' + u'a');
    if (x != y) return false;
  }
  return true;
}

LRESULT CopyText(const std::u16string& text, WPARAM size, LPARAM buffer) {
  auto* out = reinterpret_cast<char16_t*>(buffer);
  if (!out || size == 0) return 0;
  const size_t n = std::min(text.size(), static_cast<size_t>(size) - 1);
  std::memcpy(out, text.data(), n * sizeof(char16_t));
  out[n] = 0;
  return static_cast<LRESULT>(n);
}

constexpr int kHeaderHeight = 20;
constexpr int kRowHeight = 17;

}  // namespace

CWindow::CWindow(CWindow* parent, WindowKind kind, int id, const std::u16string& text, RECT rect, DWORD style)
    : parent_(parent),
      kind_(kind),
      id_(id),
      text_(text),
      rect_(rect),
      style_(style),
      enabled_((style & WS_DISABLED) == 0),
      queue_(std::make_shared<Queue>()) {}

CWindow::~CWindow() {
  {
    std::lock_guard<std::mutex> l(queue_->lock);
    queue_->alive = false;
    queue_->messages.clear();
  }
  for (CWindow* c : children_) {
    c->parent_ = nullptr;
    delete c;
  }
}

CWindow* CWindow::Root() {
  CWindow* w = this;
  while (w->parent_) w = w->parent_;
  return w;
}

const CWindow* CWindow::Root() const {
  const CWindow* w = this;
  while (w->parent_) w = w->parent_;
  return w;
}

CWindow* CWindow::NewChild(WindowKind kind, int id, const std::u16string& text, RECT rect, DWORD style) {
  return new CWindow(this, kind, id, text, rect, style);
}

CWindow* CWindow::CreateDialogChild(const DialogResource& res, IDialogProc* proc) {
  const RECT r = MapDialogRect(RECT{0, 0, res.cx, res.cy});
  CWindow* dlg = NewChild(WindowKind::Dialog, res.id, u"", r, 0);
  children_.push_back(dlg);
  dlg->proc_ = proc;
  for (int i = 0; i < res.count; ++i) {
    const DialogItem& it = res.items[i];
    const RECT ir = MapDialogRect(RECT{it.x, it.y, it.x + it.cx, it.y + it.cy});
    CWindow* c = dlg->NewChild(it.kind, it.id, it.text ? it.text : u"", ir, it.style);
    dlg->children_.push_back(c);
  }
  dlg->StateChanged();
  return dlg;
}

CWindow* CWindow::CreateControl(WindowKind kind, int id, RECT rect, DWORD style) {
  CWindow* c = NewChild(kind, id, u"", rect, style);
  children_.push_back(c);
  c->StateChanged();
  return c;
}

void CWindow::RemoveChild(CWindow* child) {
  children_.erase(std::remove(children_.begin(), children_.end(), child), children_.end());
}

void CWindow::Destroy() {
  if (!parent_) return;  // the host's own window
  CWindow* root = Root();
  for (CWindow* f = root->focus_; f; f = f->parent_) {
    if (f == this) {
      root->focus_ = nullptr;
      break;
    }
  }
  Send(WM_DESTROY, 0, 0);
  parent_->RemoveChild(this);
  parent_ = nullptr;
  delete this;
}

CWindow* CWindow::Item(int id) const {
  for (CWindow* c : children_)
    if (c->id_ == id) return c;
  return nullptr;
}

SIZE CWindow::BaseUnits() const { return HostBaseUnits(); }

RECT CWindow::MapDialogRect(RECT r) const {
  const SIZE b = HostBaseUnits();
  return RECT{r.left * b.cx / 4, r.top * b.cy / 8, r.right * b.cx / 4, r.bottom * b.cy / 8};
}

void CWindow::Enable(bool on) {
  if (enabled_ == on) return;
  enabled_ = on;
  StateChanged();
}

bool CWindow::HasFocus() const { return Root()->focus_ == this; }

void CWindow::SetFocus() {
  CWindow* root = Root();
  CWindow* old = root->focus_;
  if (old == this) return;
  root->focus_ = this;
  if (old) {
    old->Send(WM_KILLFOCUS, reinterpret_cast<WPARAM>(this), 0);
    if (old->kind_ == WindowKind::Edit && root->focus_ == this) old->Notify(EN_KILLFOCUS);
  }
  if (root->focus_ != this) return;  // the old window moved it on
  Send(WM_SETFOCUS, reinterpret_cast<WPARAM>(old), 0);
  if (kind_ == WindowKind::Edit) Notify(EN_SETFOCUS);
  TakeFocus();
}

void CWindow::Invalidate() { Repaint(); }

void CWindow::SetTimer(UINT_PTR id, UINT ms) {
  if (std::find(timers_.begin(), timers_.end(), id) == timers_.end()) timers_.push_back(id);
  StartTimer(id, ms);
}

void CWindow::KillTimer(UINT_PTR id) {
  timers_.erase(std::remove(timers_.begin(), timers_.end(), id), timers_.end());
  StopTimer(id);
}

int CWindow::MessageBox(const std::u16string& text, const std::u16string& caption, UINT type) {
  CWindow* root = Root();
  root->lastBoxText = text;
  root->lastBoxCaption = caption;
  ++root->boxCount;
  return ShowMessageBox(text, caption, type);
}

void CWindow::AlphaBlend(int x, int y, int w, int h, const uint32_t* pixels) {
  Root()->lastBlend = RECT{x, y, x + w, y + h};
  Blend(x, y, w, h, pixels);
}

void CWindow::Post(UINT msg, WPARAM wp, LPARAM lp) {
  {
    std::lock_guard<std::mutex> l(queue_->lock);
    if (!queue_->alive) return;
    queue_->messages.push_back([this, msg, wp, lp] { Send(msg, wp, lp); });
  }
  WakeOwnerThread();
}

void CWindow::DeliverPosted() {
  std::shared_ptr<Queue> q = queue_;
  for (;;) {
    std::function<void()> m;
    {
      std::lock_guard<std::mutex> l(q->lock);
      if (!q->alive || q->messages.empty()) break;
      m = std::move(q->messages.front());
      q->messages.pop_front();
    }
    m();  // may destroy this window; q keeps the queue
  }
  if (!q->alive) return;
  const std::vector<CWindow*> kids = children_;
  for (CWindow* c : kids)
    if (std::find(children_.begin(), children_.end(), c) != children_.end()) c->DeliverPosted();
}

void CWindow::Notify(UINT code) {
  if (parent_) parent_->Send(WM_COMMAND, MAKEWPARAM(id_, code), reinterpret_cast<LPARAM>(this));
}

LRESULT CWindow::Send(UINT msg, WPARAM wp, LPARAM lp) {
  LRESULT result = 0;
  if (filter_ && filter_->FilterMessage(this, msg, wp, lp, &result)) return result;
  if (kind_ == WindowKind::Dialog && proc_) {
    const INT_PTR r = proc_->DialogMessage(this, msg, wp, lp);
    if (r || (msg != WM_GETTEXT && msg != WM_SETTEXT && msg != WM_GETTEXTLENGTH)) return r;
  }
  return DefaultHandling(msg, wp, lp);
}

LRESULT CWindow::DefaultHandling(UINT msg, WPARAM wp, LPARAM lp) {
  switch (msg) {
    case WM_SETTEXT: {
      const auto* t = reinterpret_cast<const char16_t*>(lp);
      text_ = t ? t : u"";
      StateChanged();
      if (kind_ == WindowKind::Edit) Notify(EN_CHANGE);
      return TRUE;
    }
    case WM_GETTEXT:
      return CopyText(kind_ == WindowKind::ComboBox && cur_sel_ >= 0 ? items_[cur_sel_] : text_, wp, lp);
    case WM_GETTEXTLENGTH:
      return static_cast<LRESULT>(
          (kind_ == WindowKind::ComboBox && cur_sel_ >= 0 ? items_[cur_sel_] : text_).size());
    case EM_LIMITTEXT:
      limit_ = wp ? wp : 30000;
      return 0;
    case EM_SETSEL:
      return 0;
    case BM_GETCHECK:
      return check_;
    case BM_SETCHECK:
      check_ = static_cast<int>(wp);
      StateChanged();
      return 0;
    case CB_ADDSTRING:
      items_.push_back(reinterpret_cast<const char16_t*>(lp));
      StateChanged();
      return static_cast<LRESULT>(items_.size() - 1);
    case CB_GETCOUNT:
      return static_cast<LRESULT>(items_.size());
    case CB_GETCURSEL:
      return cur_sel_;
    case CB_SETCURSEL: {
      const auto i = static_cast<int>(static_cast<INT_PTR>(wp));
      cur_sel_ = i >= 0 && i < static_cast<int>(items_.size()) ? i : -1;
      StateChanged();
      return i == cur_sel_ && i >= 0 ? i : CB_ERR;
    }
    case CB_GETLBTEXTLEN: {
      const auto i = static_cast<size_t>(wp);
      return i < items_.size() ? static_cast<LRESULT>(items_[i].size()) : CB_ERR;
    }
    case CB_GETLBTEXT: {
      const auto i = static_cast<size_t>(wp);
      if (i >= items_.size()) return CB_ERR;
      CopyText(items_[i], items_[i].size() + 1, lp);
      return static_cast<LRESULT>(items_[i].size());
    }
    case CB_RESETCONTENT:
      items_.clear();
      cur_sel_ = -1;
      StateChanged();
      return 0;
    case CB_FINDSTRINGEXACT:
    case CB_SELECTSTRING: {
      const auto* t = reinterpret_cast<const char16_t*>(lp);
      if (!t) return CB_ERR;
      const std::u16string want(t);
      const int n = static_cast<int>(items_.size());
      const int start = static_cast<int>(static_cast<INT_PTR>(wp));
      for (int k = 1; k <= n; ++k) {
        const int i = (start + k + n) % n;
        const bool hit = msg == CB_FINDSTRINGEXACT
                             ? items_[i].size() == want.size() && SameNoCase(items_[i], want, want.size())
                             : SameNoCase(items_[i], want, want.size());
        if (!hit) continue;
        if (msg == CB_SELECTSTRING) {
          cur_sel_ = i;
          StateChanged();
        }
        return i;
      }
      return CB_ERR;
    }
    case CB_SHOWDROPDOWN:
      return TRUE;
    case UDM_SETRANGE32:
      lo_ = static_cast<int>(static_cast<INT_PTR>(wp));
      hi_ = static_cast<int>(lp);
      StateChanged();
      return 0;
    case UDM_GETRANGE32:
      if (wp) *reinterpret_cast<int*>(wp) = lo_;
      if (lp) *reinterpret_cast<int*>(lp) = hi_;
      return 0;
    case UDM_SETPOS:
    case UDM_SETPOS32: {
      const int old = pos_;
      pos_ = msg == UDM_SETPOS ? static_cast<short>(LOWORD(lp)) : static_cast<int>(lp);
      StateChanged();
      // The buddy shows the position (set-buddy-integer).
      if (buddy_) {
        const std::string n = std::to_string(pos_);
        buddy_->Send(WM_SETTEXT, 0, reinterpret_cast<LPARAM>(std::u16string(n.begin(), n.end()).c_str()));
      }
      return old;
    }
    case UDM_GETPOS:
    case UDM_GETPOS32: {
      // The position follows what was typed in the buddy; text that is no number in range is
      // an error (high word of UDM_GETPOS, *lp of UDM_GETPOS32) and leaves the position.
      bool error = false;
      if (buddy_) {
        const std::u16string& t = buddy_->text_;
        std::string n(t.begin(), t.end());
        char* end = nullptr;
        const long long v = std::strtoll(n.c_str(), &end, 10);
        if (n.empty() || *end || v < std::min(lo_, hi_) || v > std::max(lo_, hi_))
          error = true;
        else
          pos_ = static_cast<int>(v);
      }
      if (msg == UDM_GETPOS32) {
        if (lp) *reinterpret_cast<BOOL*>(lp) = error ? TRUE : FALSE;
        return pos_;
      }
      return static_cast<LRESULT>(MAKELONG(static_cast<WORD>(pos_), error ? 1 : 0));
    }
    case UDM_SETBUDDY: {
      CWindow* old = buddy_;
      buddy_ = static_cast<CWindow*>(reinterpret_cast<HWND>(wp));
      return reinterpret_cast<LRESULT>(static_cast<HWND>(old));
    }
    case LVM_INSERTCOLUMNW: {
      const auto* c = reinterpret_cast<const LVCOLUMNW*>(lp);
      const size_t at = std::min(static_cast<size_t>(wp), columns_.size());
      columns_.insert(columns_.begin() + static_cast<long>(at), c && c->pszText ? c->pszText : u"");
      for (Row& r : rows_) r.cells.resize(columns_.size());
      colWidths.insert(colWidths.begin() + static_cast<long>(at), c ? c->cx : 100);
      StateChanged();
      return static_cast<LRESULT>(at);
    }
    case LVM_INSERTITEMW: {
      const auto* it = reinterpret_cast<const LVITEMW*>(lp);
      if (!it) return -1;
      const size_t at = std::min(static_cast<size_t>(std::max(it->iItem, 0)), rows_.size());
      Row r;
      r.cells.resize(std::max<size_t>(columns_.size(), 1));
      if (it->pszText) r.cells[0] = it->pszText;
      if (it->mask & LVIF_PARAM) r.data = it->lParam;
      rows_.insert(rows_.begin() + static_cast<long>(at), r);
      StateChanged();
      return static_cast<LRESULT>(at);
    }
    case LVM_SETITEMTEXTW: {
      const auto* it = reinterpret_cast<const LVITEMW*>(lp);
      if (!it || wp >= rows_.size() || it->iSubItem < 0) return FALSE;
      Row& r = rows_[wp];
      if (r.cells.size() <= static_cast<size_t>(it->iSubItem)) r.cells.resize(it->iSubItem + 1);
      r.cells[it->iSubItem] = it->pszText ? it->pszText : u"";
      StateChanged();
      return TRUE;
    }
    case LVM_GETITEMTEXTW: {
      auto* it = reinterpret_cast<LVITEMW*>(lp);
      if (!it || wp >= rows_.size() || it->iSubItem < 0) return 0;
      const Row& r = rows_[wp];
      const std::u16string t =
          static_cast<size_t>(it->iSubItem) < r.cells.size() ? r.cells[it->iSubItem] : u"";
      return CopyText(t, static_cast<WPARAM>(it->cchTextMax), reinterpret_cast<LPARAM>(it->pszOut));
    }
    case LVM_GETITEMW: {
      auto* it = reinterpret_cast<LVITEMW*>(lp);
      if (!it || it->iItem < 0 || static_cast<size_t>(it->iItem) >= rows_.size()) return FALSE;
      it->lParam = rows_[it->iItem].data;
      it->state = rows_[it->iItem].state;
      return TRUE;
    }
    case LVM_GETITEMCOUNT:
      return static_cast<LRESULT>(rows_.size());
    case LVM_DELETEALLITEMS:
      rows_.clear();
      StateChanged();
      return TRUE;
    case LVM_GETNEXTITEM: {
      const auto flags = static_cast<UINT>(lp);
      const int start = static_cast<int>(static_cast<INT_PTR>(wp));
      for (size_t i = static_cast<size_t>(start + 1); i < rows_.size(); ++i)
        if ((rows_[i].state & flags) == flags) return static_cast<LRESULT>(i);
      return -1;
    }
    case LVM_GETITEMSTATE:
      return wp < rows_.size() ? static_cast<LRESULT>(rows_[wp].state & static_cast<UINT>(lp)) : 0;
    case LVM_SETITEMSTATE: {
      const auto* it = reinterpret_cast<const LVITEMW*>(lp);
      if (!it) return FALSE;
      const auto row = static_cast<INT_PTR>(wp);
      for (size_t i = 0; i < rows_.size(); ++i) {
        if (row >= 0 && static_cast<size_t>(row) != i) {
          // Focus and selection are single in a single-selection list.
          if (it->state & it->stateMask & (LVIS_FOCUSED | LVIS_SELECTED))
            rows_[i].state &= ~(it->state & it->stateMask & (LVIS_FOCUSED | LVIS_SELECTED));
          continue;
        }
        rows_[i].state = (rows_[i].state & ~it->stateMask) | (it->state & it->stateMask);
      }
      StateChanged();
      return TRUE;
    }
    case LVM_GETSUBITEMRECT: {
      auto* r = reinterpret_cast<RECT*>(lp);
      if (!r || wp >= rows_.size()) return FALSE;
      const int sub = r->top;
      int left = 0;
      for (int c = 0; c < sub && c < static_cast<int>(colWidths.size()); ++c) left += colWidths[c];
      const int w = sub < static_cast<int>(colWidths.size()) ? colWidths[sub] : 100;
      const int top = kHeaderHeight + static_cast<int>(wp) * kRowHeight;
      *r = RECT{left, top, left + w, top + kRowHeight};
      return TRUE;
    }
    default:
      return 0;
  }
}

// ---- user actions ----

void CWindow::UserType(const std::u16string& text) {
  if (!enabled_) return;
  std::u16string t;
  for (char16_t c : text) {
    if ((style_ & ES_NUMBER) && (c < u'0' || c > u'9')) continue;  // digit-only edits refuse the key
    if (t.size() >= limit_) break;
    t.push_back(c);
  }
  text_ = t;
  StateChanged();
  if (kind_ == WindowKind::Edit) Notify(EN_CHANGE);
}

void CWindow::UserLeave() {
  if (parent_) parent_->SetFocus();
}

void CWindow::UserSelect(int index) {
  if (!enabled_ || index < 0 || index >= static_cast<int>(items_.size())) return;
  cur_sel_ = index;
  StateChanged();
  Notify(CBN_SELCHANGE);
  Notify(CBN_SELENDOK);
}

void CWindow::UserClick() {
  if (!enabled_) return;
  if (kind_ == WindowKind::CheckBox) {
    check_ = check_ ? 0 : 1;
  } else if (kind_ == WindowKind::RadioButton && parent_) {
    for (CWindow* c : parent_->children_)
      if (c->kind_ == WindowKind::RadioButton) c->check_ = c == this ? 1 : 0;
    for (CWindow* c : parent_->children_)
      if (c->kind_ == WindowKind::RadioButton) c->StateChanged();
  }
  StateChanged();
  Notify(BN_CLICKED);
}

void CWindow::UserSpin(int pos) {
  if (!enabled_) return;
  pos_ = std::clamp(pos, std::min(lo_, hi_), std::max(lo_, hi_));
  StateChanged();
  if (buddy_) {
    const std::string n = std::to_string(pos_);
    buddy_->Send(WM_SETTEXT, 0, reinterpret_cast<LPARAM>(std::u16string(n.begin(), n.end()).c_str()));
  }
  if (parent_) parent_->Send(WM_VSCROLL, MAKEWPARAM(4, pos_), reinterpret_cast<LPARAM>(this));
}

void CWindow::UserKey(UINT vk) {
  if (Root()->focus_ != this) SetFocus();
  Send(WM_KEYDOWN, vk, 0);
  Send(WM_KEYUP, vk, 0);
}

void CWindow::UserDoubleClick(int row) {
  if (row < 0 || static_cast<size_t>(row) >= rows_.size()) return;
  SetFocus();
  LVITEMW it{};
  it.state = it.stateMask = LVIS_FOCUSED | LVIS_SELECTED;
  Send(LVM_SETITEMSTATE, static_cast<WPARAM>(row), reinterpret_cast<LPARAM>(&it));
  Send(WM_LBUTTONDBLCLK, 0, 0);
}
