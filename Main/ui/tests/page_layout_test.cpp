// Every device page in the main window at 1366 x 768 and 1920 x 1080, as a person sees it: no
// control squeezed below what its text or picture needs, no two controls on top of each other,
// every tab picture and picture button drawn. The window's pictures are kept under the build tree
// (test-artefacts/pages) for a person to look at.
#include <sandrel/kestrin_app.h>
#include <sandrel_test/transfer_fixture.h>
#include <sandrel_ui/controls.h>
#include <sandrel_ui/main_frame.h>
#include <sandrel_ui/media_list.h>

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QComboBox>
#include <QDir>
#include <QLineEdit>
#include <QPushButton>

#include <set>

#include "ui_test_support.h"

using namespace sandrel;
using namespace sandrel::ui;

namespace {

const QString kArtefacts = QStringLiteral(SUITE_BINARY_DIR "/test-artefacts/pages");

std::string Name(const QWidget* w) { return w->objectName().toStdString(); }

// What one control needs: its text or picture fits, it is not squeezed below its size hint.
void CheckSize(QWidget* w) {
  SCOPED_TRACE(Name(w) + " " + w->metaObject()->className());
  const QSize size = w->size();
  if (auto* label = qobject_cast<QLabel*>(w)) {
    const QFontMetrics fm(label->font());
    const QRect area = label->contentsRect();
    if (label->wordWrap()) {
      EXPECT_LE(label->heightForWidth(size.width()), size.height()) << label->text().toStdString();
    } else {
      EXPECT_LE(fm.horizontalAdvance(label->text()), area.width()) << label->text().toStdString();
      EXPECT_GE(area.height(), fm.height()) << label->text().toStdString();
    }
  } else if (auto* flat = qobject_cast<CFlatButton*>(w)) {
    CAlphaBitmap image;
    ASSERT_TRUE(LoadBitmap(image, flat->GetImage())) << "picture " << flat->GetImage();
    EXPECT_GE(size.width(), image.header.bmWidth);
    EXPECT_GE(size.height(), image.header.bmHeight);
    EXPECT_TRUE(ui_test::Drawn(image.bitmap)) << "picture " << flat->GetImage();
    EXPECT_TRUE(ui_test::Drawn(flat->grab().toImage())) << "button";
  } else if (qobject_cast<QPushButton*>(w) || qobject_cast<QLineEdit*>(w)) {
    EXPECT_GE(size.width(), w->minimumSizeHint().width());
    EXPECT_GE(size.height(), w->minimumSizeHint().height());
  } else if (qobject_cast<QComboBox*>(w)) {
    // Long entries may end in an ellipsis; the box itself keeps its height and room to read.
    EXPECT_GE(size.height(), w->minimumSizeHint().height());
    EXPECT_GE(size.width(), 120);
  } else if (qobject_cast<CMediaListCtrl*>(w)) {
    EXPECT_GE(size.width(), 200);
    EXPECT_GE(size.height(), 2 * 60) << "two rows at least";
  } else if (qobject_cast<CExProgressCtrl*>(w)) {
    EXPECT_GE(size.width(), 100);
    EXPECT_GE(size.height(), 16);
  }
}

class PageLayoutTest : public ::testing::Test {
 protected:
  void SetUp() override { ui_test::App(); }
  sandrel_test::FakeUi fake_ui;
  sandrel_test::FakePower power;
};

TEST_F(PageLayoutTest, EveryPageAtTwoScreenSizesHasRoomyNonOverlappingDrawnControls) {
  QDir().mkpath(kArtefacts);
  struct Screen {
    int w, h;
  } const screens[] = {{1366, 768}, {1920, 1080}};
  for (const Screen& s : screens) {
    CKestrinApp app(fake_ui, power);
    CMainFrame frame(app);
    frame.resize(s.w, s.h);
    frame.show();
    CKestrinView& view = *frame.View();
    ASSERT_TRUE(ui_test::WaitFor([&] { return view.Status().rect.width() == s.w; }));
    std::set<std::string> seen;
    for (int side = 0; side < 2; ++side) {
      CDeviceTabHandler& bar = side == 0 ? view.SourceBar() : view.TargetBar();
      ASSERT_GE(bar.Tabs().size(), side == 0 ? 6u : 9u);
      for (size_t tab = 0; tab < bar.Tabs().size(); ++tab) {
        bar.SetSelected(static_cast<int>(tab));
        view.LayoutPages();
        CBaseDevice* device = view.SelectedDevice(side);
        ASSERT_NE(nullptr, device);
        const std::string name =
            (side ? "target-" : "source-") + QString::fromStdU16String(device->GetName())
                                                 .replace(QLatin1Char(' '), QLatin1Char('-'))
                                                 .toStdString();
        SCOPED_TRACE(std::to_string(s.w) + "x" + std::to_string(s.h) + " " + name);
        seen.insert(name);
        sandrel::ui::CDevicePage* page = view.PageOf(device);
        ASSERT_NE(nullptr, page);
        ASSERT_TRUE(ui_test::WaitFor([&] { return page->isVisible(); }));
        QCoreApplication::processEvents();  // what the first showing posted; grab() paints
        const QImage shot = frame.grab().toImage();
        shot.save(kArtefacts +
                  QStringLiteral("/%1x%2-%3.png").arg(s.w).arg(s.h).arg(QString::fromStdString(name)));

        // The tab's picture, drawn in the bar where the selected tab stands.
        CAlphaBitmap icon;
        ASSERT_TRUE(LoadBitmap(icon, device->GetBitmapId())) << "bitmap " << device->GetBitmapId();
        const QRect hit = bar.Tabs()[tab]->hit;
        ASSERT_FALSE(hit.isEmpty());
        const QRect drawn((hit.left() + hit.right() + 1 - icon.header.bmWidth) / 2, hit.top() + 12,
                          icon.header.bmWidth, icon.header.bmHeight);
        EXPECT_TRUE(ui_test::Drawn(view.grab(drawn).toImage())) << "tab picture " << device->GetBitmapId();

        // The page fills its area; its controls fit, lie inside it and never overlap.
        EXPECT_EQ(bar.GetPageArea().adjusted(12, 12, -12, -12), page->geometry());
        std::vector<QWidget*> controls;
        for (QWidget* child : page->findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly))
          if (!child->objectName().isEmpty() && child->isVisible()) controls.push_back(child);
        EXPECT_GE(controls.size(), 2u);
        for (QWidget* c : controls) {
          EXPECT_TRUE(page->rect().contains(c->geometry())) << Name(c);
          CheckSize(c);
        }
        for (size_t i = 0; i < controls.size(); ++i)
          for (size_t j = i + 1; j < controls.size(); ++j)
            EXPECT_FALSE(controls[i]->geometry().intersects(controls[j]->geometry()))
                << Name(controls[i]) << " and " << Name(controls[j]);
      }
    }
    EXPECT_EQ(15u, seen.size());
  }
}

}  // namespace
