// The small building blocks of the windows: the erase handler through which controls paint their
// host's picture, the flat button, the static text over the host's background, the bitmap progress
// control, the web link, and the folder combo over item-ID lists (lists of path components).
#pragma once

#include <alpha_bitmap/AlphaBitmap.h>

#include <QAbstractButton>
#include <QColor>
#include <QComboBox>
#include <QLabel>
#include <QStringList>
#include <QWidget>

namespace sandrel::ui {

// Paints the picture of the window that hosts pages and owner-drawn controls.
class CEraseHandler {
 public:
  virtual ~CEraseHandler() = default;
  // Paints the host's background in the host window's coordinates.
  virtual void EraseBackground(QPainter& dc) = 0;
  // The host window whose coordinates EraseBackground uses.
  virtual QWidget* GetEraseWnd() = 0;
};

// The host's background under `window`: clipped to the window, shifted by the window's position
// in the host.
void PaintHostBackground(QWidget* window, QPainter& dc, CEraseHandler* handler);

// Bitmap resources of the program (Qt resource ":/sandrel").
bool LoadBitmap(CAlphaBitmap& bitmap, unsigned id);
// Registers the resource (done by LoadBitmap; needed before other ":/sandrel" paths are used).
void EnsureResources();

class CFlatButton : public QAbstractButton {
  Q_OBJECT
 public:
  explicit CFlatButton(QWidget* parent = nullptr);
  void SetImage(unsigned id) {
    image_ = id;
    update();
  }
  unsigned GetImage() const { return image_; }
  void SetColors(const QColor& normal_back, const QColor& pushed_back, const QColor& normal_text,
                 const QColor& pushed_text);
  void SetEraseHandler(CEraseHandler* handler) { erase_ = handler; }
  QSize sizeHint() const override { return {80, 80}; }

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  unsigned image_ = 0;
  QColor normal_back_, pushed_back_, normal_text_, pushed_text_;
  CEraseHandler* erase_ = nullptr;
};

class CExStatic : public QLabel {
  Q_OBJECT
 public:
  explicit CExStatic(const QString& text, QWidget* parent = nullptr) : QLabel(text, parent) {}
  void SetEraseHandler(CEraseHandler* handler) { erase_ = handler; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  CEraseHandler* erase_ = nullptr;
};

// A progress bar painted from two bitmaps: 378 the frame, 377 the fill.
class CExProgressCtrl : public QWidget {
  Q_OBJECT
 public:
  explicit CExProgressCtrl(QWidget* parent = nullptr);
  void SetRange(int lo, int hi) { lo_ = lo, hi_ = hi, update(); }
  void SetPos(int pos) { pos_ = pos, update(); }
  int GetPos() const { return pos_; }
  // The control's picture at a size (what paint draws).
  QImage Render(const QSize& size) const;

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  CAlphaBitmap frame_, fill_;
  int lo_ = 0, hi_ = 100, pos_ = 0;
};

// A clickable web address: link, visited and hover colours, underlined while hovered.
class CHyperLink : public QLabel {
  Q_OBJECT
 public:
  explicit CHyperLink(QWidget* parent = nullptr);
  void SetURL(const QString& url);
  QString GetURL() const { return url_; }
  // -1 underline while hovered, 0 never, 1 always.
  void SetUnderline(int mode);
  bool IsVisited() const { return visited_; }
  bool IsMouseOver() const { return over_; }
  // Opens the address; false (with the error shown) when it could not be opened.
  bool OnClicked();
  // The text shown for a shell result code.
  static QString ErrorText(int code);

 protected:
  void enterEvent(QEnterEvent*) override;
  void leaveEvent(QEvent*) override;
  void mouseReleaseEvent(QMouseEvent*) override;

 private:
  void Restyle();
  QString url_;
  bool over_ = false, visited_ = false;
  int underline_ = -1;
};

// One item-ID list: the path components from the root; the empty list is the root itself.
class CNameSpaceItem {
 public:
  void Assign(const QStringList* list) { items_ = list ? *list : QStringList(); }
  void Append(const QStringList& relative) { items_ += relative; }
  void RemoveLastItem() {
    if (!items_.isEmpty()) items_.removeLast();
  }
  bool IsEqual(const QStringList* list) const { return list && *list == items_; }
  void Free() { items_.clear(); }
  const QStringList& Items() const { return items_; }
  // The file-system path ("/" for the root).
  QString Path() const { return PathOf(items_); }
  static QString PathOf(const QStringList& items);
  static QStringList FromPath(const QString& path);

 private:
  QStringList items_;
};

// The chain of folders from the root down to the current folder, or a list of drives. Choosing an
// entry makes its folder the current one and emits notify(1000).
class CFolderCombo : public QComboBox {
  Q_OBJECT
 public:
  // What each entry of the model holds beside its name and icon.
  enum Role { kFolderRole = Qt::UserRole, kIndentRole, kDriveRole };

  explicit CFolderCombo(QWidget* parent = nullptr);
  void SetFolder(const QStringList& list);
  // One entry per drive root ("F:\") at indent 0, named and drawn as the drive; the first
  // entry becomes current. No roots leave the combo empty and the current folder unset.
  void SetDrives(const QStringList& roots);
  const CNameSpaceItem& GetFolder() const { return current_; }
  // The drive root of the current entry; empty when it is no drive or the combo is empty.
  QString GetDrive() const;
  // The folders of the chain, in entry order.
  QList<QStringList> BuildFolderChain() const;
  // The name a drive root shows: its label or its kind, then the letter ("STICK (F:)").
  static QString DriveDisplayName(const QString& root);

 signals:
  void notify(int code);

 private:
  void AddFolder(const QStringList& list, int indent, const QString& drive = {});
  void SelectEntry(int index);
  CNameSpaceItem current_;
};

}  // namespace sandrel::ui
