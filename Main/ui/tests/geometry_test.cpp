// The main view's layout at two window sizes, the device bar's tabs and the anchoring of page controls.
#include <sandrel/kestrin_app.h>
#include <sandrel_test/transfer_fixture.h>
#include <sandrel_ui/main_frame.h>
#include <sandrel_ui/media_list.h>
#include <sandrel_ui/pages.h>

#include <gtest/gtest.h>

#include <QPainter>

#include "ui_test_support.h"

using namespace sandrel;
using namespace sandrel::ui;

namespace {

class ViewTest : public ::testing::Test {
 protected:
  void SetUp() override { ui_test::App(); }
  sandrel_test::FakeUi fake_ui;
  sandrel_test::FakePower power;
};

TEST_F(ViewTest, BarsPagesButtonAndStripFollowTheWindowSize) {
  struct Case {
    int W, Ht;
  } cases[] = {{800, 560}, {1280, 800}};
  for (const Case& c : cases) {
    CKestrinDoc doc(fake_ui, power);
    CKestrinView view(doc);
    view.resize(c.W, c.Ht);
    view.show();
    ASSERT_TRUE(ui_test::WaitFor([&] { return view.Status().rect.width() == c.W; }));
    const int H = 40, W = c.W, Ht = c.Ht;
    SCOPED_TRACE(std::to_string(W) + "x" + std::to_string(Ht));
    EXPECT_EQ(RectLTRB(8, 8, (W - 80) / 2, Ht - H - 8), view.SourceBar().GetBarRect());
    EXPECT_EQ(RectLTRB((W + 80) / 2, 8, W - 8, Ht - H - 8), view.TargetBar().GetBarRect());
    EXPECT_EQ(RectLTRB(8, 8 + 72, (W - 80) / 2, Ht - H - 8), view.SourceBar().GetPageArea());
    EXPECT_EQ(RectLTRB((W + 80) / 2, 8 + 72, W - 8, Ht - H - 8), view.TargetBar().GetPageArea());
    EXPECT_EQ(QRect((W - 80) / 2, Ht / 2 - H, 80, 80), view.TransferButton()->geometry());
    EXPECT_EQ(RectLTRB(0, Ht - H, W, Ht), view.Status().rect);
    // Both bars keep a positive width; the selected pages fill their areas less 12 pixels.
    EXPECT_GT(view.SourceBar().GetBarRect().width(), 0);
    CBaseDevice* source = doc.FindDeviceById(CKestrinDoc::kComputerSource);
    ASSERT_NE(nullptr, view.PageOf(source));
    EXPECT_EQ(view.SourceBar().GetPageArea().adjusted(12, 12, -12, -12), view.PageOf(source)->geometry());
    EXPECT_TRUE(view.PageOf(source)->isVisible());
    EXPECT_TRUE(view.TransferButton()->isEnabled());
    // Every control of both shown pages stays visible and inside its page: the media lists fill
    // the rest of the page.
    CBaseDevice* target = view.SelectedDevice(1);
    for (sandrel::ui::CDevicePage* page : {view.PageOf(source), view.PageOf(target)}) {
      ASSERT_NE(nullptr, page);
      int controls = 0;
      for (QWidget* child : page->findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly)) {
        if (child->objectName().isEmpty()) continue;
        ++controls;
        EXPECT_TRUE(child->isVisible()) << child->objectName().toStdString();
        EXPECT_TRUE(page->rect().contains(child->geometry())) << child->objectName().toStdString();
      }
      EXPECT_GE(controls, 4);
      auto* list = page->findChild<CMediaListCtrl*>();
      ASSERT_NE(nullptr, list);
      EXPECT_GE(list->geometry().bottom(), page->height() - 3);
      EXPECT_GE(list->geometry().right(), page->width() - 3);
    }
  }
}

TEST_F(ViewTest, TheFrameIsAtLeast800By560) {
  CKestrinApp app(fake_ui, power);
  CMainFrame frame(app);
  EXPECT_EQ(QSize(800, 560), frame.minimumSize());
  EXPECT_EQ(QStringLiteral("Sandrel"), frame.windowTitle());
  ASSERT_NE(nullptr, frame.Command(57664));
  EXPECT_EQ(QStringLiteral("&About Sandrel..."), frame.Command(57664)->text());
}

TEST_F(ViewTest, DeviceChangesBecomeHints102And103) {
  struct Hints : IDocumentView {
    void OnUpdate(LPARAM hint, void*) override { codes.push_back(int(hint)); }
    std::vector<int> codes;
  } hints;
  CKestrinApp app(fake_ui, power);
  CDeviceMonitor monitor;
  CMainFrame frame(app, &monitor);
  frame.Document().AddView(&hints);
  monitor.Raise(0x8000);
  monitor.Raise(0x8004);
  monitor.Raise(0x0007);  // other events are ignored
  frame.Document().RemoveView(&hints);
  EXPECT_EQ((std::vector<int>{102, 103}), hints.codes);
}

// ---- tabs ----

class TabTest : public ::testing::Test {
 protected:
  // The application comes before the owner widget below.
  bool app_ = ui_test::App() != nullptr;
  void SetUp() override {
    ui_test::App();
    owner.resize(1000, 400);
    icon.bitmap = QImage(32, 32, QImage::Format_ARGB32_Premultiplied);
    icon.bitmap.fill(qRgba(200, 0, 0, 255));
    icon.has_alpha = true;
    icon.header.bmWidth = icon.header.bmHeight = 32;
  }
  void Draw(CDeviceTabHandler& bar, QImage* out = nullptr) {
    QImage canvas(1000, 400, QImage::Format_RGB32);
    canvas.fill(Qt::white);
    QPainter p(&canvas);
    bar.DrawTabs(p);
    p.end();
    if (out) *out = canvas;
  }
  CDeviceTabHandler Bar(int tabs, int right = 992) {
    CDeviceTabHandler bar(&owner);
    bar.SetRects(RectLTRB(8, 8, right, 300), RectLTRB(8, 80, right, 300));
    for (int i = 0; i < tabs; ++i)
      bar.AddTab(QString::number(i), icon, ui_test::TestGuid(static_cast<uint32_t>(i + 1)));
    return bar;
  }
  // Tab indexes from left to right by their hit rectangles; undrawn tabs are left out.
  static std::vector<int> Order(const CDeviceTabHandler& bar) {
    std::vector<std::pair<int, int>> drawn;
    for (size_t i = 0; i < bar.Tabs().size(); ++i)
      if (!bar.Tabs()[i]->hit.isEmpty()) drawn.push_back({bar.Tabs()[i]->hit.left(), static_cast<int>(i)});
    std::sort(drawn.begin(), drawn.end());
    std::vector<int> order;
    for (auto& d : drawn) order.push_back(d.second);
    return order;
  }
  QWidget owner;
  CAlphaBitmap icon;
};

TEST_F(TabTest, ThreeNarrowTabsReadOneTwoZeroWithTheSelectedCentred) {
  CDeviceTabHandler bar = Bar(3);
  Draw(bar);
  EXPECT_EQ((std::vector<int>{1, 2, 0}), Order(bar));
  const QRect sel = bar.Tabs()[0]->hit;
  EXPECT_EQ((8 + 992 - 32 - 48) / 2, sel.left());
  EXPECT_EQ(32 + 48, sel.width());
  EXPECT_EQ(80 + 5, sel.bottom() + 1);
}

TEST_F(TabTest, OneTabHasNoArrowsAndArrowsCycleTheSelection) {
  CDeviceTabHandler one = Bar(1);
  Draw(one);
  EXPECT_TRUE(one.LeftArrow().hit.isEmpty());
  EXPECT_TRUE(one.RightArrow().hit.isEmpty());
  one.OnLButtonDown(QPoint(20, 30));
  EXPECT_EQ(0, one.GetSelected());

  CDeviceTabHandler bar = Bar(3);
  Draw(bar);
  ASSERT_FALSE(bar.RightArrow().hit.isEmpty());
  const QPoint right = bar.RightArrow().hit.center(), left = bar.LeftArrow().hit.center();
  std::vector<int> seen;
  for (int i = 0; i < 4; ++i) {
    bar.OnLButtonDown(right);
    seen.push_back(bar.GetSelected());
    Draw(bar);
  }
  bar.OnLButtonDown(left);
  seen.push_back(bar.GetSelected());
  EXPECT_EQ((std::vector<int>{1, 2, 0, 1, 0}), seen);
  EXPECT_EQ(ui_test::TestGuid(1), bar.GetSelectedGuid());
  // A click on a drawn tab selects it.
  Draw(bar);
  bar.OnLButtonDown(bar.Tabs()[2]->hit.center());
  EXPECT_EQ(2, bar.GetSelected());
}

TEST_F(TabTest, HoverHighlightsOtherTabsButNeverTheSelectedOne) {
  CDeviceTabHandler bar = Bar(3);
  Draw(bar);
  const QColor highlight(212, 232, 255);
  auto corner = [](const CTabDescriptor& t) {
    // Just outside the icon's top-left corner, inside the highlight's rounded rectangle.
    return QPoint((t.hit.left() + t.hit.right() + 1 - 32) / 2 - 1, t.hit.top() + 12 + 16);
  };
  QImage img;
  bar.OnMouseMove(bar.Tabs()[0]->hit.center());
  Draw(bar, &img);
  EXPECT_FALSE(bar.Tabs()[0]->hover);
  EXPECT_NE(highlight.rgb(), img.pixel(corner(*bar.Tabs()[0])));
  bar.OnMouseMove(bar.Tabs()[1]->hit.center());
  Draw(bar, &img);
  EXPECT_TRUE(bar.Tabs()[1]->hover);
  EXPECT_EQ(highlight.rgb(), img.pixel(corner(*bar.Tabs()[1])));
}

TEST_F(TabTest, TabsThatDoNotFitBetweenTheArrowsAreNotDrawnNorClickable) {
  CDeviceTabHandler bar = Bar(15, 400);
  bar.SetSelected(7);
  Draw(bar);
  const std::vector<int> order = Order(bar);
  ASSERT_LT(order.size(), 15u);
  // The selected tab stays centred, its neighbours beside it.
  EXPECT_EQ((8 + 400 - 32 - 48) / 2, bar.Tabs()[7]->hit.left());
  EXPECT_NE(order.end(), std::find(order.begin(), order.end(), 6));
  EXPECT_NE(order.end(), std::find(order.begin(), order.end(), 8));
  for (const auto& t : bar.Tabs()) {
    if (!t->hit.isEmpty()) {
      EXPECT_GT(t->hit.left(), 8 + 32 + 16);
      EXPECT_LT(t->hit.right() + 1, 400 - 32 - 16);
    }
  }
}

// ---- anchors ----

TEST(AnchorTest, StretchKeepCornerHideAndShowAgain) {
  ui_test::App();
  QWidget host;
  host.resize(200, 100);
  auto child = [&](int id, QRect r) {
    auto* w = new QWidget(&host);
    w->setObjectName(IdName(id));
    w->setGeometry(r);
    return w;
  };
  QWidget* stretch = child(1, QRect(10, 10, 150, 20));  // left and right
  QWidget* corner = child(2, QRect(150, 70, 40, 20));   // right and bottom
  QWidget* fill = child(3, QRect(10, 40, 180, 20));     // all four sides
  QWidget* fixed = child(4, QRect(150, 40, 40, 20));    // left and top only
  CAnchorLogic anchors;
  anchors.SetAnchorHost(&host);
  anchors.AddAnchor(1, ANCHOR_LEFT | ANCHOR_TOP | ANCHOR_RIGHT);
  anchors.AddAnchor(2, ANCHOR_RIGHT | ANCHOR_BOTTOM);
  anchors.AddAnchor(3, ANCHOR_LEFT | ANCHOR_TOP | ANCHOR_RIGHT | ANCHOR_BOTTOM);
  anchors.AddAnchor(4, ANCHOR_LEFT | ANCHOR_TOP);
  anchors.AddAnchor(99, ANCHOR_LEFT);  // no such control: nothing added
  EXPECT_EQ(4, anchors.Anchors().size());
  host.show();

  host.resize(300, 150);
  anchors.RepositionControls();
  EXPECT_EQ(QRect(10, 10, 250, 20), stretch->geometry());
  EXPECT_EQ(QRect(250, 120, 40, 20), corner->geometry());
  EXPECT_EQ(QRect(10, 40, 280, 70), fill->geometry());
  EXPECT_EQ(QRect(150, 40, 40, 20), fixed->geometry());

  // Smaller than the controls: the stretched one becomes empty, the fixed one sticks out.
  host.resize(45, 50);
  anchors.RepositionControls();
  EXPECT_FALSE(stretch->isVisible());
  EXPECT_FALSE(fill->isVisible());
  EXPECT_FALSE(fixed->isVisible());
  EXPECT_TRUE(corner->isVisible());

  host.resize(200, 100);
  anchors.RepositionControls();
  EXPECT_TRUE(stretch->isVisible());
  EXPECT_TRUE(fill->isVisible());
  EXPECT_TRUE(fixed->isVisible());
  EXPECT_EQ(QRect(10, 10, 150, 20), stretch->geometry());
}

}  // namespace
