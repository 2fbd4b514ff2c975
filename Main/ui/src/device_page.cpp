#include <sandrel_ui/device_page.h>

#include <sandrel_ui/ui_common.h>

#include <QAbstractButton>
#include <QApplication>
#include <QGroupBox>
#include <QKeyEvent>
#include <QLabel>
#include <QPainter>

namespace sandrel::ui {

// ---- CAnchorLogic ----

void CAnchorLogic::AddAnchor(int id, int flags) {
  if (!host_) return;
  QWidget* control = FindById<QWidget>(host_, id);
  if (!control) return;
  const int cl = 0, ct = 0, cr = host_->width(), cb = host_->height();
  const QRect g = control->geometry();
  const int l = g.left(), t = g.top(), r = g.left() + g.width(), b = g.top() + g.height();
  CAnchorInfo a{id, flags, 0, 0, 0, 0};
  a.left = (flags & ANCHOR_LEFT) ? l : cl + l - cr;
  a.top = (flags & ANCHOR_TOP) ? t : ct + t - cb;
  a.right = (flags & ANCHOR_RIGHT) ? cl + r - cr : r;
  a.bottom = (flags & ANCHOR_BOTTOM) ? ct + b - cb : b;
  anchors_.append(a);
}

void CAnchorLogic::RepositionControls() {
  if (!host_) return;
  const int W = host_->width(), H = host_->height();
  for (const CAnchorInfo& a : anchors_) {
    QWidget* control = FindById<QWidget>(host_, a.id);
    if (!control) continue;
    const int l = a.left < 0 ? a.left + W : a.left;
    const int r = a.right < 0 ? a.right + W : a.right;
    const int t = a.top < 0 ? a.top + H : a.top;
    const int b = a.bottom < 0 ? a.bottom + H : a.bottom;
    const bool fits = r - l > 0 && b - t > 0 && r <= W && b <= H;
    control->setVisible(fits);
    control->setGeometry(RectLTRB(l, t, r, b));
  }
}

// ---- CDevicePage ----

CDevicePage::CDevicePage(CKestrinDoc* doc, QWidget* parent) : QWidget(parent), doc_(doc) {}

bool CDevicePage::OnInitDialog() {
  SetAnchorHost(this);
  return true;
}

void CDevicePage::resizeEvent(QResizeEvent*) { RepositionControls(); }

void CDevicePage::paintEvent(QPaintEvent*) {
  if (!erase_) return;
  QPainter dc(this);
  PaintHostBackground(this, dc, erase_);
}

void CDevicePage::showEvent(QShowEvent*) {
  if (!first_show_) return;
  first_show_ = false;
  OnFirstShow();
}

void CDevicePage::keyPressEvent(QKeyEvent* event) {
  // A page never ends like a dialog.
  if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter || event->key() == Qt::Key_Escape) {
    event->accept();
    return;
  }
  QWidget::keyPressEvent(event);
}

// ---- CBaseDialog ----

void CBaseDialog::ReplaceAppNameInTexts() {
  setWindowTitle(ReplaceAppName(windowTitle()));
  for (QWidget* child : findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly)) {
    if (auto* label = qobject_cast<QLabel*>(child))
      label->setText(ReplaceAppName(label->text()));
    else if (auto* button = qobject_cast<QAbstractButton*>(child))
      button->setText(ReplaceAppName(button->text()));
    else if (auto* group = qobject_cast<QGroupBox*>(child))
      group->setTitle(ReplaceAppName(group->title()));
  }
}

// ---- CDeviceTabHandler ----

CDeviceTabHandler::CDeviceTabHandler(QWidget* owner) : owner_(owner) {
  LoadBitmap(tab_bg_, 311);
  LoadBitmap(page_bg_, 310);
  LoadBitmap(left_.icon, 333);
  LoadBitmap(right_.icon, 332);
}

void CDeviceTabHandler::AddTab(const QString& name, const CAlphaBitmap& icon, const GUID& guid) {
  auto tab = std::make_unique<CTabDescriptor>();
  tab->icon = icon;  // a copy of the picture, with its alpha flag
  tab->icon.bitmap = icon.bitmap.copy();
  tab->name = name;
  tab->guid = guid;
  tabs_.push_back(std::move(tab));
}

void CDeviceTabHandler::RemoveAllTabs() { tabs_.clear(); }

int CDeviceTabHandler::TabWidth(const CTabDescriptor& tab) const {
  QFontMetrics fm(owner_ ? owner_->font() : QApplication::font());
  return std::max(tab.icon.header.bmWidth, fm.horizontalAdvance(tab.name));
}

void CDeviceTabHandler::EraseBackground(QPainter& dc) {
  CAlphaBitmap::DrawNineSlice(16, page_bg_, dc, page_area_);
}

void CDeviceTabHandler::DrawOne(QPainter& dc, const CTabDescriptor& tab) {
  const QRect& h = tab.hit;
  const int l = h.left(), t = h.top(), r = h.left() + h.width(), b = h.top() + h.height();
  const int iw = tab.icon.header.bmWidth, ih = tab.icon.header.bmHeight;
  const int x = (l + r - iw) / 2, y = t + 12;
  if (tab.hover) {
    dc.save();
    dc.setPen(Qt::NoPen);
    dc.setBrush(QColor(212, 232, 255));
    dc.drawRoundedRect(QRect(x - 2, y - 2, iw + 4, ih + 4), 2, 2);
    dc.restore();
  }
  CAlphaBitmap::DrawAt(tab.icon, x, y, dc, 255);
  if (!tab.name.isEmpty()) {
    dc.setPen(Qt::black);
    dc.drawText(RectLTRB(l, t + ih + 16, r, b), Qt::AlignHCenter | Qt::AlignTop | Qt::TextSingleLine,
                tab.name);
  }
}

void CDeviceTabHandler::DrawTabs(QPainter& dc) {
  dc.save();
  dc.setFont(owner_ ? owner_->font() : QApplication::font());
  const int count = static_cast<int>(tabs_.size());
  if (selected_ < 0 || selected_ >= count) {
    dc.restore();
    return;
  }
  const int L = bar_.left(), T = bar_.top(), R = bar_.left() + bar_.width();
  const int P = page_area_.top();
  const int A = left_.icon.header.bmWidth, A2 = right_.icon.header.bmWidth;
  CAlphaBitmap::DrawNineSlice(24, page_bg_, dc, page_area_);
  const CTabDescriptor& S = *tabs_[static_cast<size_t>(selected_)];
  const int x0 = (L + R - TabWidth(S) - 48) / 2, x1 = (L + R + TabWidth(S) + 48) / 2;
  CAlphaBitmap::DrawNineSlice(24, tab_bg_, dc, RectLTRB(x0, T, x1, P + 5));

  // Walk left from the selected tab until the left arrow is reached or every tab was passed.
  int x = x0, t = selected_, k = 0;
  for (;;) {
    t = (t + count - 1) % count;
    ++k;
    x = x - TabWidth(*tabs_[static_cast<size_t>(t)]) - 16;
    if (x <= L + A + 16 || k >= count) break;
  }
  int first = (t + 1) % count;
  x = x + TabWidth(*tabs_[static_cast<size_t>(t)]) + 16;

  if (count >= 2) {
    left_.hit = RectLTRB(L, T, L + A + 16, P + 5);
    right_.hit = RectLTRB(R - A2 - 16, T, R, P + 5);
    DrawOne(dc, left_);
    DrawOne(dc, right_);
  } else {
    left_.hit = QRect();
    right_.hit = QRect();
  }
  for (int n = 0, i = first; n < count; ++n, i = (i + 1) % count) {
    CTabDescriptor& tab = *tabs_[static_cast<size_t>(i)];
    tab.hit = QRect();
    const int width = TabWidth(tab) + (i == selected_ ? 48 : 16);
    if (x > L + A + 16 && x + width < R - A - 16) {
      tab.hit = RectLTRB(x, T, x + width, P + 5);
      if (i == selected_) tab.hover = false;
      DrawOne(dc, tab);
    }
    x += width;
  }
  dc.restore();
}

void CDeviceTabHandler::OnLButtonDown(const QPoint& point) {
  const int count = static_cast<int>(tabs_.size());
  if (count == 0) return;
  for (int i = 0; i < count; ++i)
    if (tabs_[static_cast<size_t>(i)]->hit.contains(point)) selected_ = i;
  if (right_.hit.contains(point)) selected_ = (selected_ + 1) % count;
  if (left_.hit.contains(point)) selected_ = (selected_ + count - 1) % count;
}

void CDeviceTabHandler::OnMouseMove(const QPoint& point) {
  for (auto& tab : tabs_) tab->hover = tab->hit.contains(point);
  left_.hover = left_.hit.contains(point);
  right_.hover = right_.hit.contains(point);
}

GUID CDeviceTabHandler::GetSelectedGuid() const {
  if (selected_ < 0 || selected_ >= static_cast<int>(tabs_.size())) return GUID{};
  return tabs_[static_cast<size_t>(selected_)]->guid;
}

}  // namespace sandrel::ui
