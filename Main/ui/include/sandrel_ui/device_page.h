// What every device page shares: the page base over the engine's page model, anchoring of a page's
// controls to its edges, the dialog base that puts the application name into its texts, and the
// device bar's tabs drawn as a carousel above the page area.
#pragma once

#include <com/guid.h>
#include <sandrel/device.h>
#include <sandrel_ui/controls.h>

#include <QDialog>
#include <QList>
#include <QPointer>
#include <QRect>
#include <QWidget>

#include <memory>
#include <vector>

namespace sandrel {
class CKestrinDoc;
}

namespace sandrel::ui {

enum AnchorFlags { ANCHOR_LEFT = 1, ANCHOR_TOP = 2, ANCHOR_RIGHT = 4, ANCHOR_BOTTOM = 8 };

// One anchored control: a negative coordinate counts from the right or bottom edge.
struct CAnchorInfo {
  int id;
  int flags;
  int left, top, right, bottom;
};

class CAnchorLogic {
 public:
  // The host window, set before anchors are added.
  void SetAnchorHost(QWidget* host) { host_ = host; }
  // The control (by id, its object name) keeps its distances to the flagged edges; a control id
  // without a widget adds nothing.
  void AddAnchor(int id, int flags);
  // Moves every anchored control for the host's size; a control that would be empty or stick out
  // of the host is hidden, and shown again once it fits.
  void RepositionControls();
  const QList<CAnchorInfo>& Anchors() const { return anchors_; }

 private:
  QList<CAnchorInfo> anchors_;
  QWidget* host_ = nullptr;
};

// A device page: a widget shown in a device bar's page area. It answers for the engine's page
// model once attached (files marked for a transfer, hints).
class CDevicePage : public QWidget, public sandrel::CDevicePage, public CAnchorLogic {
  Q_OBJECT
 public:
  explicit CDevicePage(CKestrinDoc* doc, QWidget* parent = nullptr);
  virtual void SetEraseHandler(CEraseHandler* handler) { erase_ = handler; }
  virtual void OnFirstShow() {}
  virtual int GetTemplateId() const = 0;
  // The dialog initialisation: the anchor host; derived pages add their anchors after it.
  virtual bool OnInitDialog();
  CKestrinDoc* GetDocument() const { return doc_; }

 protected:
  void resizeEvent(QResizeEvent*) override;
  void paintEvent(QPaintEvent*) override;
  void showEvent(QShowEvent*) override;
  void keyPressEvent(QKeyEvent* event) override;

  CKestrinDoc* doc_;
  CEraseHandler* erase_ = nullptr;
  bool first_show_ = true;
};

// The base of the program's dialogs: "§APPNAME§" in the caption and in the text of every direct
// child becomes the application title.
class CBaseDialog : public QDialog {
  Q_OBJECT
 public:
  explicit CBaseDialog(QWidget* parent = nullptr) : QDialog(parent) {}
  void ReplaceAppNameInTexts();
};

struct CTabDescriptor {
  CAlphaBitmap icon;
  QString name;
  QRect hit;  // where it was last drawn, empty when not drawn
  bool hover = false;
  GUID guid{};
};

// One device bar: tabs above the page area, the selected one centred.
class CDeviceTabHandler : public CEraseHandler {
 public:
  explicit CDeviceTabHandler(QWidget* owner);
  void AddTab(const QString& name, const CAlphaBitmap& icon, const GUID& guid);
  void RemoveAllTabs();
  void DrawTabs(QPainter& dc);
  void OnLButtonDown(const QPoint& point);
  void OnMouseMove(const QPoint& point);
  GUID GetSelectedGuid() const;
  void EraseBackground(QPainter& dc) override;
  QWidget* GetEraseWnd() override { return owner_; }

  void SetRects(const QRect& bar, const QRect& page_area) {
    bar_ = bar;
    page_area_ = page_area;
  }
  QRect GetPageArea() const { return page_area_; }
  QRect GetBarRect() const { return bar_; }
  // The height of the tab strip (bitmap 311).
  int StripHeight() const { return tab_bg_.header.bmHeight; }
  int GetSelected() const { return selected_; }
  void SetSelected(int index) { selected_ = index; }
  const std::vector<std::unique_ptr<CTabDescriptor>>& Tabs() const { return tabs_; }
  const CTabDescriptor& LeftArrow() const { return left_; }
  const CTabDescriptor& RightArrow() const { return right_; }

 private:
  int TabWidth(const CTabDescriptor& tab) const;
  void DrawOne(QPainter& dc, const CTabDescriptor& tab);

  QWidget* owner_;
  QRect bar_, page_area_;
  CAlphaBitmap tab_bg_, page_bg_;
  std::vector<std::unique_ptr<CTabDescriptor>> tabs_;
  CTabDescriptor left_, right_;
  int selected_ = 0;
};

// {l, t, r, b} with an exclusive right and bottom, as the layouts compute them.
inline QRect RectLTRB(int l, int t, int r, int b) { return QRect(l, t, r - l, b - t); }

}  // namespace sandrel::ui
