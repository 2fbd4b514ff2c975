#include "qtpages/qt_window.h"

#include <QCheckBox>
#include <QComboBox>
#include <QEvent>
#include <QFontMetrics>
#include <QGroupBox>
#include <QHeaderView>
#include <QImage>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPainter>
#include <QPushButton>
#include <QRadioButton>
#include <QRegularExpressionValidator>
#include <QScrollBar>
#include <QSignalBlocker>
#include <QTimer>
#include <QToolButton>
#include <QTreeWidget>
#include <QVBoxLayout>
#include <atomic>

namespace qtpages {
namespace {

std::atomic<bool> g_show_boxes{true};

QString Q(const std::u16string& s) { return QString::fromUtf16(s.data(), static_cast<qsizetype>(s.size())); }
std::u16string U(const QString& s) { return s.toStdU16String(); }

constexpr int kHeaderHeight = 20;  // as the layer's list geometry assumes
constexpr int kRowHeight = 17;

UINT VirtualKey(int key) {
  switch (key) {
    case Qt::Key_Tab:
    case Qt::Key_Backtab:
      return VK_TAB;
    case Qt::Key_Return:
    case Qt::Key_Enter:
      return VK_RETURN;
    case Qt::Key_Escape:
      return VK_ESCAPE;
    case Qt::Key_Space:
      return VK_SPACE;
    case Qt::Key_F2:
      return VK_F2;
    default:
      return 0;
  }
}

// The dialog's own widget: paints through the page (WM_PAINT).
class DialogWidget : public QWidget {
 public:
  DialogWidget(QtWindow* w, QWidget* parent) : QWidget(parent), window_(w) {}
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    window_->PaintDialog(&p);
  }

 private:
  QtWindow* window_;
};

// Up-down arrows: two buttons that step the position.
class UpDownWidget : public QWidget {
 public:
  explicit UpDownWidget(QWidget* parent) : QWidget(parent) {
    auto* l = new QVBoxLayout(this);
    l->setContentsMargins(0, 0, 0, 0);
    l->setSpacing(0);
    up = new QToolButton(this);
    down = new QToolButton(this);
    up->setArrowType(Qt::UpArrow);
    down->setArrowType(Qt::DownArrow);
    up->setAutoRepeat(true);
    down->setAutoRepeat(true);
    l->addWidget(up);
    l->addWidget(down);
  }
  QToolButton* up;
  QToolButton* down;
};

}  // namespace

void SetShowMessageBoxes(bool on) { g_show_boxes = on; }

SIZE DialogBaseUnits(const QFont& font) {
  const QFontMetrics fm(font);
  const int w = fm.horizontalAdvance(QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"));
  return SIZE{(w / 26 + 1) / 2, fm.height()};
}

QFont DialogFont() {
  QFont f(QStringLiteral("MS Sans Serif"));
  f.setPointSize(8);
  f.setStyleHint(QFont::SansSerif);
  return f;
}

// Moves the layer's focus with Qt's and turns the keys the pages look for into key messages.
class FocusWatch : public QObject {
 public:
  explicit FocusWatch(QtWindow* w) : QObject(w->Widget()), window_(w) {}
  bool eventFilter(QObject*, QEvent* e) override {
    if (e->type() == QEvent::FocusIn) {
      window_->SetFocus();
    } else if (e->type() == QEvent::KeyPress || e->type() == QEvent::KeyRelease) {
      const UINT vk = VirtualKey(static_cast<QKeyEvent*>(e)->key());
      if (vk) {
        QPointer<QWidget> alive = window_->Widget();
        LRESULT handled = window_->Send(e->type() == QEvent::KeyPress ? WM_KEYDOWN : WM_KEYUP, vk, 0);
        // Keys a page took (the editors close on them) go no further; an Enter no page took
        // goes on to the frame, whose default button is OK.
        if (!alive) return true;
        return handled != 0 || vk == VK_ESCAPE;
      }
    } else if (e->type() == QEvent::MouseButtonDblClick && window_->Kind() == WindowKind::ListView) {
      return false;
    }
    return false;
  }

 private:
  QtWindow* window_;
};

QtWindow::QtWindow(QWidget* host)
    : CWindow(nullptr, WindowKind::Dialog, 0, u"", RECT{0, 0, host->width(), host->height()}, 0),
      widget_(host),
      owns_widget_(false) {
  base_ = DialogBaseUnits(DialogFont());
}

QtWindow::QtWindow(QtWindow* parent, WindowKind kind, int id, const std::u16string& text, RECT rect,
                   DWORD style)
    : CWindow(parent, kind, id, text, rect, style), base_(parent->base_) {
  QWidget* pw = parent->widget_;
  if (parent->kind_ == WindowKind::ListView) {
    // Editors over a list cell: the list's rows scroll under the header.
    auto* tree = static_cast<QTreeWidget*>(pw);
    rect_.top -= tree->verticalScrollBar()->value();
    rect_.bottom -= tree->verticalScrollBar()->value();
  }
  MakeWidget(pw);
  Connect();
  watch_ = new FocusWatch(this);
  widget_->installEventFilter(watch_);
  widget_->show();
}

QtWindow::~QtWindow() {
  for (auto& [id, t] : qtimers_) delete t;
  // Children first: their widgets are below ours.
  for (CWindow* c : children_) {
    static_cast<QtWindow*>(c)->parent_ = nullptr;
    delete c;
  }
  children_.clear();
  // Later: the widget may be in the middle of its own signal (a combo box closing its editor).
  if (owns_widget_ && widget_) {
    widget_->blockSignals(true);
    for (QObject* o : widget_->findChildren<QObject*>()) o->blockSignals(true);
    if (watch_) widget_->removeEventFilter(watch_);
    widget_->hide();
    widget_->deleteLater();
  }
}

CWindow* QtWindow::NewChild(WindowKind kind, int id, const std::u16string& text, RECT rect, DWORD style) {
  return new QtWindow(this, kind, id, text, rect, style);
}

QWidget* QtWindow::WidgetOf(HWND h) {
  return h ? static_cast<QtWindow*>(AsWindow(h))->widget_.data() : nullptr;
}

SIZE QtWindow::HostBaseUnits() const { return base_; }

void QtWindow::MakeWidget(QWidget* pw) {
  const QString t = Q(text_);
  switch (kind_) {
    case WindowKind::Dialog:
      widget_ = new DialogWidget(this, pw);
      widget_->setFont(DialogFont());
      break;
    case WindowKind::Static: {
      auto* l = new QLabel(t, pw);
      if (style_ & SS_CENTER) l->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
      widget_ = l;
      break;
    }
    case WindowKind::Edit: {
      auto* e = new QLineEdit(t, pw);
      if (style_ & ES_NUMBER)
        e->setValidator(new QRegularExpressionValidator(QRegularExpression(QStringLiteral("[0-9]*")), e));
      e->setReadOnly((style_ & ES_READONLY) != 0);
      widget_ = e;
      break;
    }
    case WindowKind::Button:
      widget_ = new QPushButton(t, pw);
      break;
    case WindowKind::CheckBox:
      widget_ = new QCheckBox(t, pw);
      break;
    case WindowKind::RadioButton: {
      auto* r = new QRadioButton(t, pw);
      r->setAutoExclusive(false);  // the page keeps its groups
      widget_ = r;
      break;
    }
    case WindowKind::GroupBox:
      widget_ = new QGroupBox(t, pw);
      widget_->lower();
      break;
    case WindowKind::ComboBox: {
      auto* c = new QComboBox(pw);
      c->setMaxVisibleItems(16);
      widget_ = c;
      break;
    }
    case WindowKind::UpDown:
      widget_ = new UpDownWidget(pw);
      break;
    case WindowKind::ListView: {
      auto* tree = new QTreeWidget(pw);
      tree->setRootIsDecorated(false);
      tree->setUniformRowHeights(true);
      tree->setSelectionMode(QAbstractItemView::SingleSelection);
      tree->setSelectionBehavior(QAbstractItemView::SelectRows);
      tree->setEditTriggers(QAbstractItemView::NoEditTriggers);
      tree->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
      tree->header()->setFixedHeight(kHeaderHeight);
      tree->header()->setStretchLastSection(false);
      tree->setStyleSheet(
          QStringLiteral("QTreeView::item { height: %1px; padding: 0px; }").arg(kRowHeight - 1));
      widget_ = tree;
      break;
    }
  }
  // A combo box's height in a dialog table is that of its drop-down; the box keeps its own.
  const int h = kind_ == WindowKind::ComboBox
                    ? std::min<int>(rect_.bottom - rect_.top, widget_->sizeHint().height())
                    : rect_.bottom - rect_.top;
  widget_->setGeometry(rect_.left, rect_.top, rect_.right - rect_.left, h);
  widget_->setEnabled(enabled_);
}

void QtWindow::Connect() {
  QWidget* w = widget_;
  switch (kind_) {
    case WindowKind::Edit:
      QObject::connect(static_cast<QLineEdit*>(w), &QLineEdit::textEdited, w,
                       [this](const QString& s) { UserType(U(s)); });
      break;
    case WindowKind::Button:
    case WindowKind::CheckBox:
    case WindowKind::RadioButton:
      QObject::connect(static_cast<QAbstractButton*>(w), &QAbstractButton::clicked, w,
                       [this] { UserClick(); });
      break;
    case WindowKind::ComboBox:
      QObject::connect(static_cast<QComboBox*>(w), &QComboBox::activated, w,
                       [this](int i) { UserSelect(i); });
      break;
    case WindowKind::UpDown: {
      auto* ud = static_cast<UpDownWidget*>(w);
      QObject::connect(ud->up, &QToolButton::clicked, w,
                       [this] { UserSpin(lo_ <= hi_ ? pos_ + 1 : pos_ - 1); });
      QObject::connect(ud->down, &QToolButton::clicked, w,
                       [this] { UserSpin(lo_ <= hi_ ? pos_ - 1 : pos_ + 1); });
      break;
    }
    case WindowKind::ListView: {
      auto* tree = static_cast<QTreeWidget*>(w);
      QObject::connect(tree, &QTreeWidget::currentItemChanged, w, [this, tree](QTreeWidgetItem* item) {
        const int row = item ? tree->indexOfTopLevelItem(item) : -1;
        if (row < 0) return;
        LVITEMW it{};
        it.state = it.stateMask = LVIS_FOCUSED | LVIS_SELECTED;
        DefaultHandling(LVM_SETITEMSTATE, static_cast<WPARAM>(row), reinterpret_cast<LPARAM>(&it));
      });
      QObject::connect(tree, &QTreeWidget::itemDoubleClicked, w, [this, tree](QTreeWidgetItem* item) {
        UserDoubleClick(tree->indexOfTopLevelItem(item));
      });
      QObject::connect(tree->verticalScrollBar(), &QScrollBar::valueChanged, w,
                       [this] { Send(WM_VSCROLL, 0, 0); });
      break;
    }
    default:
      break;
  }
}

void QtWindow::StateChanged() {
  QWidget* w = widget_;
  if (!w) return;
  const QSignalBlocker block(w);
  w->setEnabled(enabled_);
  switch (kind_) {
    case WindowKind::Static:
      static_cast<QLabel*>(w)->setText(Q(text_));
      break;
    case WindowKind::Edit: {
      auto* e = static_cast<QLineEdit*>(w);
      if (e->text() != Q(text_)) e->setText(Q(text_));
      e->setMaxLength(static_cast<int>(std::min<size_t>(limit_, 32767)));
      break;
    }
    case WindowKind::Button:
    case WindowKind::GroupBox:
      if (kind_ == WindowKind::Button)
        static_cast<QPushButton*>(w)->setText(Q(text_));
      else
        static_cast<QGroupBox*>(w)->setTitle(Q(text_));
      break;
    case WindowKind::CheckBox:
    case WindowKind::RadioButton:
      static_cast<QAbstractButton*>(w)->setText(Q(text_));
      static_cast<QAbstractButton*>(w)->setChecked(check_ == BST_CHECKED);
      break;
    case WindowKind::ComboBox: {
      auto* c = static_cast<QComboBox*>(w);
      bool same = c->count() == static_cast<int>(items_.size());
      for (int i = 0; same && i < c->count(); ++i) same = c->itemText(i) == Q(items_[i]);
      if (!same) {
        c->clear();
        for (const auto& s : items_) c->addItem(Q(s));
      }
      c->setCurrentIndex(cur_sel_);
      break;
    }
    case WindowKind::ListView: {
      auto* tree = static_cast<QTreeWidget*>(w);
      QStringList heads;
      for (const auto& c : columns_) heads << Q(c);
      if (tree->columnCount() != heads.size() ||
          tree->headerItem()->text(0) != (heads.isEmpty() ? QString() : heads[0])) {
        tree->setColumnCount(static_cast<int>(heads.size()));
        tree->setHeaderLabels(heads);
      }
      for (int c = 0; c < static_cast<int>(colWidths.size()); ++c) tree->setColumnWidth(c, colWidths[c]);
      while (tree->topLevelItemCount() > static_cast<int>(rows_.size()))
        delete tree->takeTopLevelItem(tree->topLevelItemCount() - 1);
      while (tree->topLevelItemCount() < static_cast<int>(rows_.size()))
        tree->addTopLevelItem(new QTreeWidgetItem());
      for (int r = 0; r < static_cast<int>(rows_.size()); ++r) {
        QTreeWidgetItem* item = tree->topLevelItem(r);
        for (int c = 0; c < static_cast<int>(rows_[r].cells.size()); ++c)
          if (item->text(c) != Q(rows_[r].cells[c])) item->setText(c, Q(rows_[r].cells[c]));
        if (rows_[r].state & LVIS_FOCUSED) tree->setCurrentItem(item);
      }
      break;
    }
    default:
      break;
  }
}

void QtWindow::WakeOwnerThread() {
  if (!widget_) return;
  QMetaObject::invokeMethod(
      widget_.data(), [this] { DeliverPosted(); }, Qt::QueuedConnection);
}

int QtWindow::ShowMessageBox(const std::u16string& text, const std::u16string& caption, UINT type) {
  if (!g_show_boxes || !widget_) return IDOK;
  const auto icon = (type & MB_ICONWARNING) ? QMessageBox::Warning : QMessageBox::NoIcon;
  QMessageBox box(icon, Q(caption), Q(text), QMessageBox::Ok, widget_->window());
  box.exec();
  return IDOK;
}

void QtWindow::StartTimer(UINT_PTR id, UINT ms) {
  QTimer*& t = qtimers_[id];
  if (!t) {
    t = new QTimer();
    QObject::connect(t, &QTimer::timeout, t, [this, id] { Send(WM_TIMER, id, 0); });
  }
  t->start(static_cast<int>(ms));
}

void QtWindow::StopTimer(UINT_PTR id) {
  auto it = qtimers_.find(id);
  if (it == qtimers_.end()) return;
  delete it->second;
  qtimers_.erase(it);
}

void QtWindow::PaintDialog(QPainter* painter) {
  painter_ = painter;
  Send(WM_PAINT, 0, 0);
  painter_ = nullptr;
}

void QtWindow::Blend(int x, int y, int w, int h, const uint32_t* pixels) {
  if (!painter_ || !pixels || w <= 0 || h <= 0) return;
  const QImage img(reinterpret_cast<const uchar*>(pixels), w, h, w * 4, QImage::Format_ARGB32_Premultiplied);
  painter_->setCompositionMode(QPainter::CompositionMode_SourceOver);
  painter_->drawImage(x, y, img);
}

void QtWindow::Repaint() {
  if (widget_) widget_->update();
}

void QtWindow::TakeFocus() {
  if (widget_ && !widget_->hasFocus()) widget_->setFocus(Qt::OtherFocusReason);
}

}  // namespace qtpages
