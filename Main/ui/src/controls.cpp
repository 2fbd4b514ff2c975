#include <sandrel_ui/controls.h>

#include <sandrel_ui/ui_common.h>
#include <sandrel/ui_services.h>
#include <win32/drives.h>

#include <QApplication>
#include <QDir>
#include <QFileIconProvider>
#include <QMouseEvent>
#include <QPainter>
#include <QStandardItemModel>
#include <QStyledItemDelegate>

// The bitmaps live in the static library's resource, which needs registering by hand.
static void InitSandrelResources() { Q_INIT_RESOURCE(sandrel); }

namespace sandrel::ui {

void EnsureResources() {
  static const bool done = (InitSandrelResources(), true);
  (void)done;
}

void PaintHostBackground(QWidget* window, QPainter& dc, CEraseHandler* handler) {
  if (!window || !handler || !handler->GetEraseWnd()) return;
  QWidget* host = handler->GetEraseWnd();
  QPoint origin = host->isAncestorOf(window) ? window->mapTo(host, QPoint(0, 0))
                                             : host->mapFromGlobal(window->mapToGlobal(QPoint(0, 0)));
  dc.save();
  dc.setClipRect(window->rect());
  dc.translate(-origin);
  handler->EraseBackground(dc);
  dc.restore();
}

bool LoadBitmap(CAlphaBitmap& bitmap, unsigned id) {
  EnsureResources();
  return bitmap.Load(id, QStringLiteral(":/sandrel"));
}

// ---- CFlatButton ----

CFlatButton::CFlatButton(QWidget* parent) : QAbstractButton(parent) {
  const QPalette pal = QApplication::palette();
  normal_back_ = pal.color(QPalette::Base);
  pushed_back_ = pal.color(QPalette::Highlight);
  normal_text_ = pal.color(QPalette::Text);
  pushed_text_ = pal.color(QPalette::HighlightedText);
  setCursor(Qt::PointingHandCursor);
}

void CFlatButton::SetColors(const QColor& normal_back, const QColor& pushed_back, const QColor& normal_text,
                            const QColor& pushed_text) {
  normal_back_ = normal_back;
  pushed_back_ = pushed_back;
  normal_text_ = normal_text;
  pushed_text_ = pushed_text;
  update();
}

void CFlatButton::paintEvent(QPaintEvent*) {
  QPainter dc(this);
  QRect r = rect();
  QColor text_colour;
  if (isDown()) {
    dc.fillRect(r, pushed_back_);
    text_colour = pushed_text_;
  } else {
    if (erase_)
      PaintHostBackground(this, dc, erase_);
    else
      dc.fillRect(r, normal_back_);
    text_colour = normal_text_;
  }
  const int left = r.left(), top = r.top(), right = r.left() + r.width(), bottom = r.top() + r.height();
  QRect text_area = r;
  if (image_) {
    CAlphaBitmap image;
    if (LoadBitmap(image, image_)) {
      const int iw = image.header.bmWidth, ih = image.header.bmHeight;
      const int x = (left + right - iw) / 2;
      const int y = text().isEmpty() ? (top + bottom - ih) / 2 : (top + bottom - ih) / 2 - 8;
      CAlphaBitmap::DrawAt(image, x, y, dc, isEnabled() ? 255 : 128);
      const int text_top = (top + bottom + ih) / 2 - 6;
      text_area.setTop(text_top);
    }
  }
  dc.setPen(text_colour);
  dc.setFont(font());
  dc.drawText(text_area, Qt::AlignCenter | Qt::TextSingleLine, text());
}

// ---- CExStatic ----

void CExStatic::paintEvent(QPaintEvent* event) {
  if (erase_) {
    QPainter dc(this);
    PaintHostBackground(this, dc, erase_);
  }
  QLabel::paintEvent(event);
}

// ---- CExProgressCtrl ----

CExProgressCtrl::CExProgressCtrl(QWidget* parent) : QWidget(parent) {
  LoadBitmap(frame_, 378);
  LoadBitmap(fill_, 377);
}

QImage CExProgressCtrl::Render(const QSize& size) const {
  const QRect r(QPoint(0, 0), size);
  const QRect inner = r.adjusted(1, 1, -1, -1);
  QImage empty(size, QImage::Format_ARGB32_Premultiplied), full(size, QImage::Format_ARGB32_Premultiplied);
  empty.fill(Qt::transparent);
  full.fill(Qt::transparent);
  {
    QPainter e(&empty);
    CAlphaBitmap::DrawNineSlice(8, frame_, e, r);
    QPainter f(&full);
    CAlphaBitmap::DrawNineSlice(8, frame_, f, r);
    CAlphaBitmap::DrawNineSlice(8, fill_, f, inner);
  }
  int fill = 0;
  if (hi_ != lo_) fill = (pos_ - lo_) * inner.width() / (hi_ - lo_);
  fill = std::clamp(fill, 0, size.width());
  QImage out = empty;
  QPainter o(&out);
  o.setCompositionMode(QPainter::CompositionMode_Source);
  if (fill > 0) o.drawImage(QRect(0, 0, fill, size.height()), full, QRect(0, 0, fill, size.height()));
  return out;
}

void CExProgressCtrl::paintEvent(QPaintEvent*) {
  QPainter dc(this);
  dc.drawImage(0, 0, Render(size()));
}

// ---- CHyperLink ----

CHyperLink::CHyperLink(QWidget* parent) : QLabel(parent) {
  setCursor(Qt::PointingHandCursor);
  Restyle();
}

void CHyperLink::SetURL(const QString& url) {
  url_ = url;
  setToolTip(url);
  if (text().isEmpty()) setText(url);
  adjustSize();
}

void CHyperLink::SetUnderline(int mode) {
  underline_ = mode;
  Restyle();
}

void CHyperLink::Restyle() {
  QColor colour = over_ ? QColor(255, 0, 0) : visited_ ? QColor(85, 26, 139) : QColor(0, 0, 238);
  QPalette pal = palette();
  pal.setColor(QPalette::WindowText, colour);
  setPalette(pal);
  QFont f = font();
  f.setUnderline(underline_ == 1 || (underline_ == -1 && over_));
  setFont(f);
}

void CHyperLink::enterEvent(QEnterEvent*) {
  over_ = true;
  Restyle();
}

void CHyperLink::leaveEvent(QEvent*) {
  over_ = false;
  Restyle();
}

void CHyperLink::mouseReleaseEvent(QMouseEvent* event) {
  if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint())) OnClicked();
}

QString CHyperLink::ErrorText(int code) {
  switch (code) {
    case 0:
      return QStringLiteral("The operating system is out\nof memory or resources.");
    case 2:
      return QStringLiteral("The specified file was not found.");
    case 3:
      return QStringLiteral("The specified path was not found.");
    case 5:
      return QStringLiteral("The operating system denied\naccess to the specified file.");
    case 8:
      return QStringLiteral("There was not enough memory to complete the operation.");
    case 11:
      return QStringLiteral("The .EXE file is invalid\n(non-Win32 .EXE or error in .EXE image).");
    case 26:
      return QStringLiteral("A sharing violation occurred. ");
    case 27:
      return QStringLiteral("The filename association is\nincomplete or invalid.");
    case 28:
      return QStringLiteral("The DDE transaction could not\nbe completed because the request timed out.");
    case 29:
      return QStringLiteral("The DDE transaction failed.");
    case 30:
      return QStringLiteral(
          "The DDE transaction could not\nbe completed because other DDE transactions\nwere being "
          "processed.");
    case 31:
      return QStringLiteral("There is no application associated\nwith the given filename extension.");
    case 32:
      return QStringLiteral("The specified dynamic-link library was not found.");
    default:
      return QStringLiteral("Unknown Error (%1) occurred.").arg(code);
  }
}

bool CHyperLink::OnClicked() {
  over_ = false;
  const int result = Launcher().OpenUrl(url_);
  if (result > 32) {
    visited_ = true;
    Restyle();
    return true;
  }
  QApplication::beep();
  ShowMessageBox(this, QStringLiteral("Unable to open hyperlink:\n\n") + ErrorText(result),
                 MB_OK | MB_ICONWARNING);
  Restyle();
  return false;
}

// ---- CNameSpaceItem ----

QString CNameSpaceItem::PathOf(const QStringList& items) {
  return QStringLiteral("/") + items.join(QLatin1Char('/'));
}

QStringList CNameSpaceItem::FromPath(const QString& path) {
  return QDir::cleanPath(path).split(QLatin1Char('/'), Qt::SkipEmptyParts);
}

// ---- CFolderCombo ----

namespace {
// Entries indented by the indent their model row carries.
class IndentDelegate : public QStyledItemDelegate {
 public:
  using QStyledItemDelegate::QStyledItemDelegate;
  void paint(QPainter* p, const QStyleOptionViewItem& option, const QModelIndex& index) const override {
    QStyleOptionViewItem o = option;
    o.rect.setLeft(o.rect.left() + 10 * index.data(CFolderCombo::kIndentRole).toInt());
    QStyledItemDelegate::paint(p, o, index);
  }
};

const QFileIconProvider& Icons() {
  static const QFileIconProvider icons;
  return icons;
}
}  // namespace

CFolderCombo::CFolderCombo(QWidget* parent) : QComboBox(parent) {
  setModel(new QStandardItemModel(this));
  setItemDelegate(new IndentDelegate(this));
  connect(this, qOverload<int>(&QComboBox::activated), this, [this](int index) {
    if (index < 0) return;
    SelectEntry(index);
    emit notify(1000);
  });
}

void CFolderCombo::SelectEntry(int index) {
  setCurrentIndex(index);
  const QStringList list = itemData(index, kFolderRole).toStringList();
  current_.Assign(&list);
}

QList<QStringList> CFolderCombo::BuildFolderChain() const {
  QList<QStringList> chain;
  chain.append(QStringList());  // the root
  // The folders directly in the root, in name order.
  const QStringList top = QDir(QStringLiteral("/")).entryList(QDir::Dirs | QDir::NoDotAndDotDot, QDir::Name);
  for (const QString& name : top) chain.append(QStringList{name});
  // From the current folder upwards until a folder already in the chain, inserted after it.
  QList<QStringList> collected;
  QStringList walk = current_.Items();
  while (!chain.contains(walk)) {
    collected.prepend(walk);
    walk.removeLast();
  }
  const qsizetype at = chain.indexOf(walk) + 1;
  for (qsizetype i = 0; i < collected.size(); ++i) chain.insert(at + i, collected[i]);
  return chain;
}

QString CFolderCombo::DriveDisplayName(const QString& root) {
  win32::DriveInfo info;
  const bool known = !root.isEmpty() && win32::find_drive(root.at(0).toLatin1(), &info);
  const QString letter = root.left(2).toUpper();
  if (known && info.has_label && !info.label.empty())
    return QStringLiteral("%1 (%2)").arg(QString::fromStdString(info.label), letter);
  QString kind = QStringLiteral("Local Disk");
  if (known && info.type == DRIVE_REMOVABLE) kind = QStringLiteral("Removable Disk");
  if (known && info.type == DRIVE_CDROM) kind = QStringLiteral("CD Drive");
  return QStringLiteral("%1 (%2)").arg(kind, letter);
}

void CFolderCombo::AddFolder(const QStringList& list, int indent, const QString& drive) {
  auto* item = new QStandardItem;
  if (drive.isEmpty()) {
    item->setText(list.isEmpty() ? QStringLiteral("/") : list.last());
    item->setIcon(Icons().icon(QFileIconProvider::Folder));
  } else {
    item->setText(DriveDisplayName(drive));
    item->setIcon(Icons().icon(QFileIconProvider::Drive));
    item->setData(drive, kDriveRole);
  }
  item->setData(list, kFolderRole);
  item->setData(indent, kIndentRole);
  static_cast<QStandardItemModel*>(model())->appendRow(item);
}

void CFolderCombo::SetFolder(const QStringList& list) {
  clear();
  current_.Assign(&list);
  for (const QStringList& folder : BuildFolderChain()) AddFolder(folder, static_cast<int>(folder.size()));
  for (int i = 0; i < count(); ++i)
    if (itemData(i, kFolderRole).toStringList() == list) {
      setCurrentIndex(i);
      break;
    }
}

void CFolderCombo::SetDrives(const QStringList& roots) {
  clear();
  current_.Assign(nullptr);
  for (const QString& root : roots) {
    // A drive with nothing mounted keeps an empty folder; its entry still names the drive.
    win32::DriveInfo info;
    QStringList folder;
    if (!root.isEmpty() && win32::find_drive(root.at(0).toLatin1(), &info) && !info.root.empty())
      folder = CNameSpaceItem::FromPath(QString::fromStdString(info.root));
    AddFolder(folder, 0, root);
  }
  if (count() > 0) SelectEntry(0);
}

QString CFolderCombo::GetDrive() const {
  return currentIndex() < 0 ? QString() : currentData(kDriveRole).toString();
}

}  // namespace sandrel::ui
