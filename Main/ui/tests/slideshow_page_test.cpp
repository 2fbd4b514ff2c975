// The slide-show page offscreen: rows, insertion, removal, the properties dialog and the preview.
#include <gtest/gtest.h>

#include <sandrel/kestrin_doc.h>
#include <sandrel/slideshow_source.h>
#include <sandrel_ui/controls.h>
#include <sandrel_ui/media_list.h>
#include <sandrel_ui/slideshow_page.h>
#include <win32/strings.h>

#include <QFileDialog>
#include <QAbstractButton>
#include <QLabel>
#include <QImage>
#include <QItemSelectionModel>
#include <QLineEdit>
#include <QSpinBox>

#include <fstream>

#include <sandrel_test/transfer_fixture.h>

#include "ui_test_support.h"

using namespace sandrel;
using sandrel::ui::CMediaListCtrl;
using sandrel::ui::CSlidePropertiesDlg;
using sandrel::ui::CSlideShowDlg;
using sandrel::ui::CSlideShowSrcPage;

namespace {

// Exercises the slide-show page against a real document, with made-up pictures in a new folder and
// scripted answers to its dialogs. The slides live in the device as raw pointers; the page shows
// them as rows, and its handlers change the device's list. Tests therefore select rows, call a
// handler or click a button, and then compare the device's slides with the rows. A slide put
// straight into the device shows up only after RefreshList. The page holds pointers to the
// document and the device, so it has to be destroyed first.
class SlidePageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ui_test::App();
    // A fatal failure in SetUp makes gtest skip the test body, so no test runs with a null dev_ or
    // page_.
    ASSERT_TRUE(sandrel_test::RegisterTransferModules());
    dir_ = sandrel_test::NewFolder("slidepage");
    for (const char* name : {"p0.png", "p1.png", "p2.png", "p3.png", "p4.png", "new.png"}) {
      QImage image(80, 60, QImage::Format_RGB32);
      image.fill(Qt::red);
      image.save(QString::fromStdString(dir_ + "/" + name));
    }
    // Has a picture's name but no picture's content, for the row that must appear without a
    // thumbnail.
    std::ofstream(dir_ + "/broken.png") << "not a picture";
    doc_ = std::make_unique<CKestrinDoc>(fake_ui_, power_);
    dev_ = dynamic_cast<CSlideShowSrcDev*>(doc_->FindDeviceByName(u"Slide Show", 0));
    ASSERT_TRUE(dev_);
    // The device's list holds plain pointers, so slides it starts with are deleted before the list
    // is cleared. Each test then begins with an empty show.
    for (auto* s : dev_->GetSlides()) delete s;
    dev_->GetSlides().clear();
    page_ = std::make_unique<CSlideShowSrcPage>(doc_.get(), dev_);
  }
  void TearDown() override {
    // The page goes first because it was built with pointers to the document and to a device that
    // the document owns.
    page_.reset();
    doc_.reset();
  }
  // Position -1 inserts at the front, so the slides are added from last to first: for n = 3 the
  // list grows as p2, then p1 p2, then p0 p1 p2.
  void AddSlides(int n) {
    for (int i = n - 1; i >= 0; --i) {
      // The slide is handed over to the device's list and is not deleted here. Its duration keeps
      // the default of 5 seconds.
      auto* s = new CSlideInfo();
      s->path = win32::utf8_to_utf16(dir_ + "/p" + std::to_string(i) + ".png");
      dev_->InsertSlide(-1, s);
    }
    page_->RefreshList();
  }
  // Replaces the selection with whole rows. An empty list of rows leaves nothing selected, which
  // the insertion test uses.
  void Select(std::initializer_list<int> rows) {
    CMediaListCtrl* list = page_->List();
    list->selectionModel()->clearSelection();
    for (int r : rows)
      list->selectionModel()->select(list->model()->index(r, list->DescriptionColumn()),
                                     QItemSelectionModel::Select | QItemSelectionModel::Rows);
  }
  // Reads the device's slides and not the rows, so it shows what the show really contains. A path
  // without a slash would come back whole, since npos + 1 is 0.
  std::vector<std::string> Names() {
    std::vector<std::string> names;
    for (CSlideInfo* s : dev_->GetSlides()) {
      std::string p = win32::utf16_to_utf8(s->path);
      names.push_back(p.substr(p.rfind('/') + 1));
    }
    return names;
  }
  std::string dir_;
  sandrel_test::FakeUi fake_ui_;
  sandrel_test::FakePower power_;
  std::unique_ptr<CKestrinDoc> doc_;
  // Owned by the document; it dangles once doc_ is reset.
  CSlideShowSrcDev* dev_ = nullptr;
  std::unique_ptr<CSlideShowSrcPage> page_;
};

TEST_F(SlidePageTest, RowsShowTheNameAndDurationWithAThumbnailWhenThePictureReads) {
  AddSlides(1);
  // InsertSlide puts a slide after the given index: broken goes after row 0 and gone after row 1,
  // giving p0, broken, gone.
  auto* broken = new CSlideInfo();
  broken->path = win32::utf8_to_utf16(dir_ + "/broken.png");
  broken->duration = 2.5f;
  dev_->InsertSlide(0, broken);
  // A picture on a drive that is not plugged in keeps its row, marked.
  auto* gone = new CSlideInfo();
  gone->path = win32::utf8_to_utf16(dir_ + "/unplugged/gone.png");
  dev_->InsertSlide(1, gone);
  // The getter returns a reference, so this sets the show's music directly; the page displays it
  // after the refresh.
  dev_->GetMusicPath() = u"/music/tune.mp3";
  page_->RefreshList();
  CMediaListCtrl* list = page_->List();
  ASSERT_EQ(3, list->GetItemCount());
  EXPECT_EQ("p0.png\nDuration:\t5.00 seconds", list->GetItem(0)->text.toStdString());
  EXPECT_EQ("broken.png\nDuration:\t2.50 seconds", list->GetItem(1)->text.toStdString());
  EXPECT_EQ("gone.png\nDuration:\t5.00 seconds\nMissing: No such file or directory",
            list->GetItem(2)->text.toStdString());
  EXPECT_TRUE(list->GetItem(2)->thumbnail.IsEmpty());
  // The 80 x 60 picture is scaled by 0.8 on both sides, which keeps its 4:3 shape.
  EXPECT_EQ(QSize(64, 48), list->GetItem(0)->thumbnail.bitmap.size());
  EXPECT_TRUE(list->GetItem(1)->thumbnail.IsEmpty()) << "a picture that cannot be read keeps its row";
  EXPECT_EQ("/music/tune.mp3", page_->MusicEdit()->text().toStdString());
  EXPECT_FALSE(list->HasChecks());
}

// What the user sees: the row's red picture squeezed into the thumbnail cell, and the preview and
// music buttons drawn with their pictures.
TEST_F(SlidePageTest, TheRowsThumbnailAndThePictureButtonsAreDrawn) {
  AddSlides(1);
  page_->resize(400, 500);
  page_->show();
  ASSERT_TRUE(ui_test::WaitFor([&] { return page_->isVisible(); }));
  CMediaListCtrl* list = page_->List();
  const QImage cell = ui_test::GrabCell(list, 0, list->ThumbnailColumn());
  // 64 x 48 is 3072 pixels, and nine tenths of that, 2764 in whole numbers, must be red. The rest
  // allows for pixels at the edges that are not plain red.
  EXPECT_GE(ui_test::CountColour(cell, cell.rect(), Qt::red), 64 * 48 * 9 / 10);
  for (int id : {1047, 1104}) {
    auto* button = ui::FindById<ui::CFlatButton>(page_.get(), id);
    ASSERT_NE(nullptr, button) << id;
    EXPECT_TRUE(button->isVisible()) << id;
    const QImage drawn = button->grab().toImage();
    EXPECT_TRUE(ui_test::Drawn(drawn)) << id;
    CAlphaBitmap picture;
    ASSERT_TRUE(ui::LoadBitmap(picture, button->GetImage())) << id;
    // A coloured pixel of the picture (near its top, inside the round button) shows on the button.
    const QRgb middle = picture.bitmap.pixel(picture.header.bmWidth / 2, 4);
    // Only an opaque pixel can be looked for on the button by its own colour; a translucent one
    // would be mixed with the background.
    ASSERT_EQ(255, qAlpha(middle)) << id;
    EXPECT_GT(
        ui_test::CountColour(drawn, drawn.rect(), QColor(qRed(middle), qGreen(middle), qBlue(middle)), 12),
        10)
        << id;
  }
}

TEST_F(SlidePageTest, AddPhotoInsertsAfterTheSelectedRowOrFirst) {
  AddSlides(5);
  ui_test::ScriptedDialogs dialogs;
  // Captured by reference, so one handler serves both outcomes. The file is selected even when the
  // dialog is rejected, so the result code alone must decide.
  bool cancel = false;
  dialogs.On<QFileDialog>([&](QFileDialog& d) {
    d.selectFile(QString::fromStdString(dir_ + "/new.png"));
    return cancel ? static_cast<int>(QDialog::Rejected) : static_cast<int>(QDialog::Accepted);
  });
  // With row 2 selected the new slide lands at index 3. With no selection it goes to the front,
  // and the two insertions make 5 slides into 7.
  Select({2});
  page_->OnAddPhoto();
  EXPECT_EQ((std::vector<std::string>{"p0.png", "p1.png", "p2.png", "new.png", "p3.png", "p4.png"}), Names());
  EXPECT_FLOAT_EQ(5.0f, dev_->GetSlides()[3]->duration);
  Select({});
  page_->OnAddPhoto();
  EXPECT_EQ("new.png", Names().front());
  EXPECT_EQ(7, page_->List()->GetItemCount());
  cancel = true;
  page_->OnAddPhoto();
  EXPECT_EQ(7u, dev_->GetSlides().size()) << "a cancelled dialog changes nothing";
}

// The music button offers the audio files, the chosen one becomes the show's music and is shown;
// a cancelled dialog keeps the music. The add button offers the pictures. The page's labels.
TEST_F(SlidePageTest, TheMusicButtonChoosesTheShowsMusic) {
  EXPECT_EQ("List of Photos in the Slide Show",
            ui::FindById<QLabel>(page_.get(), 1111)->text().toStdString());
  EXPECT_EQ("Add photo...", ui::FindById<QAbstractButton>(page_.get(), 1108)->text().toStdString());
  EXPECT_EQ("Audio file:", ui::FindById<QLabel>(page_.get(), 1109)->text().toStdString());
  const std::string tune = dir_ + "/tune.mp3";
  std::ofstream(tune) << "x";
  ui_test::ScriptedDialogs dialogs;
  bool cancel = false;
  // Overwritten each time a file dialog opens, so it always describes the latest one: first the
  // music dialog, later the one for pictures.
  QStringList filters;
  dialogs.On<QFileDialog>([&](QFileDialog& d) {
    filters = d.nameFilters();
    d.selectFile(QString::fromStdString(tune));
    return cancel ? static_cast<int>(QDialog::Rejected) : static_cast<int>(QDialog::Accepted);
  });
  ui::FindById<QAbstractButton>(page_.get(), 1104)->click();
  EXPECT_EQ(win32::utf8_to_utf16(tune), dev_->GetMusicPath());
  EXPECT_EQ(tune, page_->MusicEdit()->text().toStdString());
  ASSERT_EQ(6, filters.size()) << filters.join(QStringLiteral(" | ")).toStdString();
  // The patterns may be separated by semicolons or by spaces; either form is accepted.
  EXPECT_TRUE(filters[0].contains(QStringLiteral("*.wav;*.mp3;*.aac;*.mp4;*.m4a")) ||
              filters[0].contains(QStringLiteral("*.wav *.mp3 *.aac *.mp4 *.m4a")))
      << filters[0].toStdString();
  cancel = true;
  ui::FindById<QAbstractButton>(page_.get(), 1104)->click();
  EXPECT_EQ(win32::utf8_to_utf16(tune), dev_->GetMusicPath()) << "a cancelled dialog keeps the music";
  cancel = false;
  // The same handler answers this dialog and selects the tune here as well; only the offered
  // filters are examined.
  ui::FindById<QAbstractButton>(page_.get(), 1108)->click();
  ASSERT_EQ(5, filters.size()) << filters.join(QStringLiteral(" | ")).toStdString();
  EXPECT_TRUE(filters[0].contains(QStringLiteral("*.bmp;*.jpg;*.png")) ||
              filters[0].contains(QStringLiteral("*.bmp *.jpg *.png")))
      << filters[0].toStdString();
}

TEST_F(SlidePageTest, DeletingRemovesExactlyTheSelectedSlides) {
  AddSlides(5);
  // Two rows apart from each other catch an index that shifts during removal: once p1 is gone,
  // index 3 is p4 and no longer p3.
  Select({1, 3});
  page_->OnListNotify(ui::MLN_DELETE_REQUEST);
  EXPECT_EQ((std::vector<std::string>{"p0.png", "p2.png", "p4.png"}), Names());
  EXPECT_EQ(3, page_->List()->GetItemCount());
}

TEST_F(SlidePageTest, PropertiesSetWholeSecondsOfAtLeastOne) {
  AddSlides(1);
  // A null typed leaves the edit as it was filled, and ok = false cancels the dialog.
  struct Case {
    float before;
    const char* shown;
    const char* typed;
    bool ok;
    float after;
  };
  // The dialog works in whole seconds and cuts the fraction off: 2.7 is shown as 2, and OK stores
  // 2 even if nothing was typed. "0", an empty text and "abc" all become 1, while 250 is kept.
  // Cancelling leaves 3.5 untouched although 3 was shown.
  const Case cases[] = {{2.7f, "2", nullptr, true, 2}, {5, "5", "0", true, 1},
                        {5, "5", "", true, 1},         {5, "5", "250", true, 250},
                        {5, "5", "abc", true, 1},      {3.5f, "3", "9", false, 3.5f}};
  for (const Case& c : cases) {
    dev_->GetSlides()[0]->duration = c.before;
    ui_test::ScriptedDialogs dialogs;
    std::string shown;
    int spin = 0;
    // A cancelled case returns before OnOK, so the typed 9 is never taken over. Otherwise the
    // dialog's own result is passed on as the answer.
    dialogs.On<CSlidePropertiesDlg>([&](CSlidePropertiesDlg& d) {
      shown = d.Edit()->text().toStdString();
      spin = d.UpDown()->value();
      if (c.typed) d.Edit()->setText(QString::fromUtf8(c.typed));
      if (!c.ok) return static_cast<int>(QDialog::Rejected);
      d.OnOK();
      return d.result();
    });
    Select({0});
    page_->OnListNotify(ui::MLN_ITEM_OPENED);
    EXPECT_EQ(c.shown, shown) << c.before;
    EXPECT_EQ(std::atoi(c.shown), spin) << c.before;
    EXPECT_FLOAT_EQ(c.after, dev_->GetSlides()[0]->duration) << c.before << " " << (c.typed ? c.typed : "");
  }
  // The last case wrote 3.5 straight into the slide and then cancelled, so this text shows that
  // the row was rebuilt after that write.
  EXPECT_NE(std::string::npos, page_->List()->GetItem(0)->text.toStdString().find("3.50 seconds"));
}

TEST_F(SlidePageTest, PreviewPlaysTheShowsGraphInTheDialog) {
  AddSlides(2);
  ui_test::ScriptedDialogs dialogs;
  // Only tells whether there was a graph. The reference is released inside the handler, so the
  // pointer must not be used afterwards.
  IGraphBuilder* shown = nullptr;
  dialogs.On<CSlideShowDlg>([&](CSlideShowDlg& d) {
    d.show();
    IGraphBuilder* graph = nullptr;
    // Asked for while the dialog is open. The call hands out a COM reference, which has to be
    // released here.
    dev_->GetRenderEngine()->GetFilterGraph(&graph);
    shown = graph;
    if (graph) graph->Release();
    d.close();
    return static_cast<int>(QDialog::Accepted);
  });
  EXPECT_TRUE(dev_->ShowPreview());
  EXPECT_TRUE(shown);
  EXPECT_EQ(1u, dialogs.seen.size());
}

}  // namespace
