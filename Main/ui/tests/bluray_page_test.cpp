// The Blu-ray target's page: the staged pictures listed as titles (their sound files not), the
// three disc types and their fill levels, the volume name, the engine's burners, Create ISO Image
// through the engine, a missing engine, and the Menu Designer with the design every burn applies,
// which libbluray plays back as the disc's title menu.
#include <gtest/gtest.h>
#include <libbluray/bluray.h>
#include <libbluray/overlay.h>
#include <sandrel/bluray_target.h>
#include <sandrel/kestrin_doc.h>
#include <sandrel_test/transfer_fixture.h>
#include <sandrel_ui/bluray_page.h>
#include <sandrel_ui/media_list.h>
#include <sandrel_ui/menu_designer.h>
#include <suite_test/files.h>
#include <suite_test/test_env.h>

#include <QComboBox>
#include <QFileDialog>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QRadioButton>

#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <fstream>

#include "ui_test_support.h"

namespace {

using namespace sandrel;
using namespace sandrel::ui;

std::string WorkFolder() {
  return std::string(std::getenv("XDG_DATA_HOME")) + "/Ubrex Digital Media/Sandrel/Blu-Ray Video Burning";
}

// The menu plane as libbluray draws it when the disc starts: each button's place and the colour
// (Y, Cr, Cb) of its opaque pixels, if any.
struct MenuButtonDraw {
  int x = 0, y = 0, shown = 0;
  int yc = 0, cr = 0, cb = 0;
};

std::vector<MenuButtonDraw> PlayTopMenu(const std::string& root, uint32_t* first_playlist) {
  std::vector<MenuButtonDraw> draws;
  BLURAY* bd = bd_open(root.c_str(), nullptr);
  if (!bd) return draws;
  bd_register_overlay_proc(bd, &draws, [](void* handle, const BD_OVERLAY* ov) {
    if (!ov || ov->plane != BD_OVERLAY_IG || ov->cmd != BD_OVERLAY_DRAW || !ov->img || !ov->palette) return;
    MenuButtonDraw d{ov->x, ov->y};
    // Runs up to the picture's pixel count; the line ends are runs of none.
    int pixels = 0;
    for (const BD_PG_RLE_ELEM* e = ov->img; pixels < ov->w * ov->h; ++e) {
      pixels += e->len;
      const BD_PG_PALETTE_ENTRY& c = ov->palette[e->color];
      if (c.T > 0 && e->len > 0) d.shown += e->len, d.yc = c.Y, d.cr = c.Cr, d.cb = c.Cb;
    }
    static_cast<std::vector<MenuButtonDraw>*>(handle)->push_back(d);
  });
  *first_playlist = 0;
  if (bd_play(bd) == 1) {
    std::vector<unsigned char> buf(6144);
    for (int i = 0; i < 40 && draws.empty(); ++i) {
      BD_EVENT ev{};
      const int r = bd_read_ext(bd, buf.data(), static_cast<int>(buf.size()), &ev);
      do {
        if (ev.event == BD_EVENT_PLAYLIST && !*first_playlist) *first_playlist = ev.param;
      } while (bd_get_event(bd, &ev) && ev.event != BD_EVENT_NONE);
      if (r < 0) break;
    }
  }
  bd_close(bd);
  return draws;
}

class BluRayPageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ui_test::App();
    dir_ = suite_test::make_temp_dir("brpage");
    std::ofstream(dir_ + "/drives.map")
        << "E: optical " << dir_ << "/e.iso\nF: optical " << dir_ << "/f.iso\n";
    setenv("SUITE_DRIVE_MAP", (dir_ + "/drives.map").c_str(), 1);
  }
  void TearDown() override {
    unsetenv("SUITE_DRIVE_MAP");
    suite_test::run_command("rm -rf '" + WorkFolder() + "'");
  }
  std::string dir_;
  sandrel_test::FakeUi ui_;
  sandrel_test::FakePower power_;
};

TEST_F(BluRayPageTest, TitlesDiscTypesVolumeAndCreateIsoImage) {
  if (!suite_test::have_program("ffmpeg") || !suite_test::have_program("udfinfo")) GTEST_SKIP();
  ASSERT_EQ(sandrel_test::Regsvr("", "disc_engines"), 0);
  CKestrinDoc doc(ui_, power_);
  auto* device = dynamic_cast<CBluRayTgtDev*>(doc.FindDeviceById(CBluRayTgtDev::kId));
  ASSERT_NE(device, nullptr);
  // One short title as the profile stages it, its pair a quarter of the disc.
  const std::string base = WorkFolder() + "/clip";
  ASSERT_EQ(suite_test::run_command("ffmpeg -v error -y -f lavfi -i testsrc2=s=1920x1080:r=25 -t 1 -c:v "
                                    "mpeg2video -f mpeg2video '" +
                                    base + ".mpv' -f lavfi -i sine=r=48000 -ac 2 -t 1 '" + base + ".wav'"),
            0);
  // And an AVCHD title, H.264, listed with it in folder order.
  const std::string avc = WorkFolder() + "/avc";
  ASSERT_EQ(suite_test::run_command("ffmpeg -v error -y -f lavfi -i testsrc2=s=1920x1080:r=25 -t 1 -c:v "
                                    "libx264 -f h264 '" +
                                    avc + ".264' -f lavfi -i sine=r=48000 -ac 2 -t 1 '" + avc + ".wav'"),
            0);
  std::ofstream(WorkFolder() + "/pad.wav").close();
  ASSERT_EQ(truncate((WorkFolder() + "/pad.wav").c_str(), 6055002112), 0);
  CBluRayTgtPage page(&doc, device);
  device->GetPage()->AttachWindow(&page);
  page.OnFirstShow();
  ASSERT_EQ(page.List()->GetItemCount(), 2);
  std::vector<CString> files;
  page.GetAllFiles(files);
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(files[0], CString(avc.begin(), avc.end()) + u".264");
  EXPECT_EQ(files[1], CString(base.begin(), base.end()) + u".mpv");
  EXPECT_EQ(page.FillLevel()->GetPos(), 250);
  ASSERT_EQ(page.DiscType()->count(), 3);
  EXPECT_EQ(page.DiscType()->itemText(1), QStringLiteral("DVD-5 Single Layer DVD (AVCHD)"));
  // Overfull on a single layer DVD: the bar shows full.
  struct Case {
    int index;
    int level;
  } const cases[] = {{1, 1288}, {2, 712}, {0, 250}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.index);
    page.DiscType()->setCurrentIndex(c.index);
    page.OnDiscType(c.index);
    EXPECT_EQ(device->GetDiscType(), c.index);
    EXPECT_EQ(device->GetFillLevel(), c.level);
    EXPECT_EQ(page.FillLevel()->GetPos(), c.level);
  }
  EXPECT_EQ(page.VolumeName()->text(), QStringLiteral("Untitled Volume"));
  page.VolumeName()->setText(QStringLiteral("SUMMER"));
  EXPECT_EQ(device->GetVolumeName(), u"SUMMER");
  ASSERT_EQ(page.Burners()->count(), 2);
  EXPECT_EQ(page.Burners()->itemText(1).left(2), QStringLiteral("F:"));
  unlink((WorkFolder() + "/pad.wav").c_str());

  const std::string image = dir_ + "/summer.iso";
  {
    ui_test::ScriptedDialogs dialogs;
    dialogs.On<QFileDialog>([&](QFileDialog& d) {
      EXPECT_EQ(d.acceptMode(), QFileDialog::AcceptSave);
      d.selectFile(QString::fromStdString(image));
      return static_cast<int>(QDialog::Accepted);
    });
    FindById<QPushButton>(&page, 1006)->click();
  }
  EXPECT_EQ(ui_.burn_progress, 1);
  EXPECT_TRUE(ui_.messages.empty()) << ui_.messages.front();
  // The image is a disc players read: UDF with the volume's name, the BDMV in it.
  std::string out, info;
  suite_test::run_command("udfinfo '" + image + "' 2>&1", &out);
  EXPECT_NE(out.find("\nlabel=SUMMER\n"), std::string::npos) << out;
  suite_test::run_command("bd_info '" + image + "' 2>&1", &info);
  EXPECT_NE(info.find("BluRay detected     : yes"), std::string::npos) << info;
  EXPECT_NE(info.find("HDMV titles         : 2"), std::string::npos) << info;
  device->GetPage()->AttachWindow(nullptr);
}

TEST_F(BluRayPageTest, MissingEngineListsNoBurnerAndBothCommandsReportIt) {
  sandrel_test::Regsvr("-u", "disc_engines");
  CKestrinDoc doc(ui_, power_);
  auto* device = dynamic_cast<CBluRayTgtDev*>(doc.FindDeviceById(CBluRayTgtDev::kId));
  ASSERT_NE(device, nullptr);
  CBluRayTgtPage page(&doc, device);
  device->GetPage()->AttachWindow(&page);
  page.OnFirstShow();
  EXPECT_EQ(page.Burners()->count(), 0);
  page.OnBurn();
  {
    ui_test::ScriptedDialogs dialogs;
    dialogs.On<QFileDialog>([&](QFileDialog& d) {
      d.selectFile(QString::fromStdString(dir_ + "/never.iso"));
      return static_cast<int>(QDialog::Accepted);
    });
    page.OnCreateIso();
  }
  const std::string missing = "The disc burning engine is not installed. Nothing was burned.";
  EXPECT_EQ(ui_.messages, (std::vector<std::string>{missing, missing}));
  EXPECT_EQ(ui_.burn_progress, 0);
  EXPECT_TRUE(suite_test::read_file(dir_ + "/never.iso").empty());
  device->GetPage()->AttachWindow(nullptr);
}

// The Menu Designer button edits the page's own design over the engine's preview of the titles; OK
// keeps it, Cancel not; Burn applies it to the engine. Without an engine the command says so.
TEST_F(BluRayPageTest, MenuDesignerEditsTheDesignThatBurnsApply) {
  if (!suite_test::have_program("ffmpeg") || !suite_test::have_program("udfinfo")) GTEST_SKIP();
  ASSERT_EQ(sandrel_test::Regsvr("", "disc_engines"), 0);
  CKestrinDoc doc(ui_, power_);
  auto* device = dynamic_cast<CBluRayTgtDev*>(doc.FindDeviceById(CBluRayTgtDev::kId));
  ASSERT_NE(device, nullptr);
  const std::string base = WorkFolder() + "/clip";
  ASSERT_EQ(suite_test::run_command("ffmpeg -v error -y -f lavfi -i testsrc2=s=1920x1080:r=25 -t 1 -c:v "
                                    "mpeg2video -f mpeg2video '" +
                                    base + ".mpv' -f lavfi -i sine=r=48000 -ac 2 -t 1 '" + base + ".wav'"),
            0);
  CBluRayTgtPage page(&doc, device);
  device->GetPage()->AttachWindow(&page);
  page.OnFirstShow();
  auto* button = FindById<QPushButton>(&page, 1077);
  ASSERT_NE(button, nullptr);
  EXPECT_EQ(button->text(), QStringLiteral("Menu Designer..."));
  bool anchored = false;
  for (const CAnchorInfo& a : page.Anchors())
    anchored |= a.id == 1077 && a.flags == (ANCHOR_LEFT | ANCHOR_TOP);
  EXPECT_TRUE(anchored);
  EXPECT_EQ(GetMenuText(device->GetMenuDesign().background_path, 260),
            MenuPresetFolder() + u"/Blue Spark.jpg");

  for (bool ok : {false, true}) {
    SCOPED_TRACE(ok ? "OK" : "Cancel");
    ui_test::ScriptedDialogs dialogs;
    int shown = 0;
    dialogs.On<CMenuDesignerDlg>([&](CMenuDesignerDlg& d) {
      ++shown;
      auto* templates = FindById<QComboBox>(&d, 1085);
      const int index = templates->findText(QStringLiteral("Orange Spark"));
      EXPECT_GE(index, 0);
      templates->setCurrentIndex(index);
      d.OnTemplateChosen(index);
      FindById<QRadioButton>(&d, 1084)->click();
      // The engine's own preview: the disc's picture size, the solid colour around the menu and
      // the title entry ("clip") in the entries' colour below the header.
      const QImage preview = d.Preview().convertToFormat(QImage::Format_RGB32);
      EXPECT_EQ(preview.size(), QSize(1920, 1080));
      EXPECT_EQ(preview.pixel(0, 0), qRgb(0xC0, 0x3E, 0x00));
      EXPECT_EQ(preview.pixel(1919, 1079), qRgb(0xC0, 0x3E, 0x00));
      bool entry = false;
      for (int y = 1080 / 4; y < 1080 && !entry; ++y)
        for (int x = 0; x < 1920 && !entry; ++x) {
          const QRgb p = preview.pixel(x, y);
          entry = qRed(p) >= 0xF8 && qGreen(p) >= 0xF8 && qBlue(p) >= 0xE8 && qBlue(p) <= 0xF8;
        }
      EXPECT_TRUE(entry);
      return static_cast<int>(ok ? QDialog::Accepted : QDialog::Rejected);
    });
    button->click();
    EXPECT_EQ(shown, 1);
    EXPECT_EQ(GetMenuText(device->GetMenuDesign().background_path, 260).empty(), ok);
  }
  EXPECT_EQ(device->GetMenuDesign().background_color, 0x00003EC0u);

  // The engine is handed another design behind the page's back; Burn applies the page's again.
  ComPtr<IMenuDesign> menu = device->GetMenuInterface();
  ASSERT_TRUE(menu);
  ASSERT_EQ(menu->SetBackgroundColor(0x00FF0000), S_OK);
  page.OnBurn();
  EXPECT_EQ(ui_.burn_progress, 1);
  EXPECT_TRUE(ui_.messages.empty()) << ui_.messages.front();
  IStream* stream = nullptr;
  ASSERT_EQ(CreateStreamOnHGlobal(nullptr, TRUE, &stream), S_OK);
  ASSERT_EQ(menu->RenderPreview(stream), S_OK);
  HGLOBAL block = nullptr;
  EXPECT_TRUE(SUCCEEDED(GetHGlobalFromStream(stream, &block)));
  const QImage after = QImage::fromData(static_cast<const uchar*>(GlobalLock(block)),
                                        static_cast<int>(GlobalSize(block)), "PNG");
  GlobalUnlock(block);
  stream->Release();
  EXPECT_EQ(after.pixel(0, 0), qRgb(0xC0, 0x3E, 0x00));
  std::string out;
  suite_test::run_command("bd_info '" + dir_ + "/e.iso' 2>&1", &out);
  EXPECT_NE(out.find("HDMV titles         : 1"), std::string::npos) << out;
  device->GetPage()->AttachWindow(nullptr);

  // The disc starts in the page's design: the menu playlist, one button for the one title,
  // selected and marked in the design's header colour (studio-range BT.709 on the disc).
  uint32_t playlist = 0;
  const std::vector<MenuButtonDraw> drawn = PlayTopMenu(WorkFolder(), &playlist);
  EXPECT_EQ(playlist, 99999u);
  ASSERT_EQ(drawn.size(), 1u);
  EXPECT_GT(drawn[0].shown, 0);
  const uint32_t header = device->GetMenuDesign().header_color;
  const double r = header & 0xFF, g = (header >> 8) & 0xFF, b = (header >> 16) & 0xFF;
  const double luma = 0.2126 * r + 0.7152 * g + 0.0722 * b;
  EXPECT_NEAR(drawn[0].yc, 16 + luma * 219 / 255, 1.5);
  EXPECT_NEAR(drawn[0].cb, 128 + (b - luma) / 1.8556 * 224 / 255, 1.5);
  EXPECT_NEAR(drawn[0].cr, 128 + (r - luma) / 1.5748 * 224 / 255, 1.5);

  // Without the engine there is nothing to design with.
  sandrel_test::Regsvr("-u", "disc_engines");
  CKestrinDoc bare(ui_, power_);
  auto* lone = dynamic_cast<CBluRayTgtDev*>(bare.FindDeviceById(CBluRayTgtDev::kId));
  ASSERT_NE(lone, nullptr);
  CBluRayTgtPage lone_page(&bare, lone);
  ui_test::ScriptedDialogs dialogs;
  std::string said;
  dialogs.On<QMessageBox>([&](QMessageBox& box) {
    said = box.text().toStdString();
    return static_cast<int>(QMessageBox::Ok);
  });
  FindById<QPushButton>(&lone_page, 1077)->click();
  EXPECT_EQ(said, "The disc burning engine is not installed. Nothing was burned.");
  EXPECT_EQ(dialogs.seen.size(), 1u);
}

}  // namespace
