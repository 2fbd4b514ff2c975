// The menu designer: template files read back with Python's struct, presets and user templates in
// the list, what the engine's menu interface receives, refused names and files, the engine's
// preview, and the page's design reaching the authored disc.
#include <gtest/gtest.h>

#include <sandrel/kestrin_doc.h>
#include <sandrel/menu_design.h>
#include <sandrel/video_dvd_target.h>
#include <sandrel_test/transfer_fixture.h>
#include <sandrel_ui/disc_pages.h>
#include <sandrel_ui/menu_designer.h>
#include <win32/strings.h>
#include <suite_test/files.h>
#include <suite_test/test_env.h>

#include <QBuffer>
#include <QComboBox>
#include <QFontComboBox>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QRadioButton>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>

#include "ui_test_support.h"

namespace {

using namespace sandrel;
using namespace sandrel::ui;

// The length comes from SysStringLen, not from a search for a zero, so an embedded zero would show
// up in a comparison. A null BSTR is the usual form of an empty string and reads as one.
std::u16string Text(BSTR b) { return b ? std::u16string(b, SysStringLen(b)) : std::u16string(); }

// A menu interface that keeps what it is handed and draws a 4x4 picture of the background colour.
class RecordingMenu : public IMenuDesign {
 public:
  struct Font {
    std::u16string face;
    bool bold = false, italic = false;
    LONG size = 0;
    DWORD color = 0;
  };
  // No other interface is offered, and the out pointer is left unwritten.
  STDMETHODIMP QueryInterface(REFIID, void**) override { return E_NOINTERFACE; }
  STDMETHODIMP_(ULONG) AddRef() override { return ++refs; }
  // The count never frees the object: the recorder is a plain member of the test fixture and lives
  // until the test ends.
  STDMETHODIMP_(ULONG) Release() override { return --refs; }
  STDMETHODIMP SetBackgroundPicture(BSTR path) override {
    calls.push_back("picture");
    picture = Text(path);
    return S_OK;
  }
  STDMETHODIMP SetBackgroundColor(DWORD color) override {
    calls.push_back("colour");
    background = color;
    return S_OK;
  }
  STDMETHODIMP SetHeaderFont(BSTR face, VARIANT_BOOL bold, VARIANT_BOOL italic, LONG size,
                             DWORD color) override {
    calls.push_back("header");
    // The flags are compared with VARIANT_TRUE, which is -1. The design stores 1 for a set flag,
    // so a caller that passed this 1 straight through would be recorded as not bold or not italic.
    header = {Text(face), bold == VARIANT_TRUE, italic == VARIANT_TRUE, size, color};
    return S_OK;
  }
  STDMETHODIMP SetTitleFont(BSTR face, VARIANT_BOOL bold, VARIANT_BOOL italic, LONG size,
                            DWORD color) override {
    calls.push_back("title");
    title = {Text(face), bold == VARIANT_TRUE, italic == VARIANT_TRUE, size, color};
    return S_OK;
  }
  STDMETHODIMP RenderPreview(IStream* stream) override {
    calls.push_back("render");
    QImage image(4, 4, QImage::Format_RGB32);
    // The colour has red in its lowest byte. For 0x00003EC0 the shifts give red 0xC0, green 0x3E
    // and blue 0x00, which is the pixel the preview tests expect.
    image.fill(QColor(background & 0xFF, (background >> 8) & 0xFF, (background >> 16) & 0xFF));
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    // The whole PNG goes out in one write, and the stream's own result becomes the result of the
    // call.
    return stream->Write(png.constData(), static_cast<ULONG>(png.size()), nullptr);
  }
  ULONG refs = 1;
  // One word per call in order of arrival, so a test can check the sequence as well as the last
  // values.
  std::vector<std::string> calls;
  std::u16string picture;
  DWORD background = 0;
  Font header, title;
};

class MenuDesignerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ui_test::App();
    templates_ = win32::utf16_to_utf8(MenuTemplatesFolder());
    // The folder is removed, not emptied. Each test starts with the presets alone, and a test that
    // writes template files itself has to create the folder first.
    suite_test::run_command("rm -rf '" + templates_ + "'");
  }
  std::string TemplateFile(const std::string& name) { return templates_ + "/" + name + ".menu"; }
  // Typed into the templates combo's edit field, then the button clicked.
  std::vector<std::string> Press(CMenuDesignerDlg& dlg, int button, const QString& typed,
                                 int answer = QMessageBox::Yes) {
    // The script has to be in place before the click, because a modal box opens and must be
    // answered inside click() itself.
    ui_test::ScriptedDialogs dialogs;
    std::vector<std::string> boxes;
    dialogs.On<QMessageBox>([&](QMessageBox& box) {
      boxes.push_back(box.text().toStdString());
      return answer;
    });
    // setEditText changes the edit field but not the current index, so the dialog has to go by the
    // typed text.
    FindById<QComboBox>(&dlg, 1085)->setEditText(typed);
    FindById<QPushButton>(&dlg, button)->click();
    return boxes;
  }
  QStringList Entries(CMenuDesignerDlg& dlg) {
    QStringList out;
    auto* combo = FindById<QComboBox>(&dlg, 1085);
    for (int i = 0; i < combo->count(); ++i) out << combo->itemText(i);
    return out;
  }
  // Picks an entry as a user would. findText matches the exact spelling, including case. A failed
  // ASSERT here leaves only this helper; the calling test runs on.
  void Choose(CMenuDesignerDlg& dlg, const QString& entry) {
    auto* combo = FindById<QComboBox>(&dlg, 1085);
    const int index = combo->findText(entry);
    ASSERT_GE(index, 0) << entry.toStdString();
    combo->setCurrentIndex(index);
    // Setting the index from code does not emit activated(), so the handler is called directly.
    dlg.OnTemplateChosen(index);
  }
  std::string templates_;
  RecordingMenu menu_;
};

TEST_F(MenuDesignerTest, PartyTemplateIs684BytesWithThePathAt160) {
  MenuDesignTemplate design{};
  InitMenuTemplate(&design, 0);
  SetMenuText(design.background_path, 260, u"/pictures/Party \u00e9t\u00e9.png");
  CMenuDesignerDlg dlg(&menu_, &design);
  EXPECT_TRUE(Press(dlg, 1086, QStringLiteral("Party")).empty());
  std::string out;
  // The "<" turns off native padding, so offsets are plain sums: 64 + 3*4 + 4 = 80 bytes for each
  // font, 160 for both, then 520 for the path and 4 for the last colour, 684 in all. In the result
  // f[0] to f[4] are the first font, f[10] is the path at offset 160 and f[11] the colour behind
  // it. chr(0) avoids a backslash escape inside the shell's quotes.
  ASSERT_EQ(suite_test::run_command("python3 -c \"import struct,sys; d=open(sys.argv[1],'rb').read(); "
                                    "f=struct.unpack('<64s3iI64s3iI520sI', d); "
                                    "print(len(d), f[10].decode('utf-16-le').split(chr(0))[0], "
                                    "f[0].decode('utf-16-le').split(chr(0))[0], "
                                    "f[1], f[3], hex(f[4]), hex(f[11]))\" '" +
                                        TemplateFile("Party") + "'",
                                    &out),
            0);
  EXPECT_EQ(out, "684 /pictures/Party \u00e9t\u00e9.png Arial 36 1 0x96f5eb 0x803e00\n");
  // Listed as "Party" at the end, after the six presets; listed again when the dialog opens anew.
  const QStringList expected{"Blue Spark", "Violet Spark", "Green Spark", "Orange Spark",
                             "Blue Waves", "Red Waves",    "Party"};
  EXPECT_EQ(Entries(dlg), expected);
  // A second dialog has only the folder to learn the saved name from, while the first could have
  // added it to its own list.
  CMenuDesignerDlg again(&menu_, &design);
  EXPECT_EQ(Entries(again), expected);
}

TEST_F(MenuDesignerTest, LoadedTemplateSavedUnderAnotherNameIsIdentical) {
  // Bytes after the texts' zeros are carried along as they are.
  MenuDesignTemplate design{};
  InitMenuTemplate(&design, 4);
  std::memset(design.background_path, 0x5A, sizeof design.background_path);
  // The limit of 8 keeps the call within the first eight characters, so the 0x5A filling beyond
  // them stays as the leftover to be carried along.
  SetMenuText(design.background_path, 8, u"a.png");
  // Loading puts a zero in a text's last character. Setting it here beforehand lets the loaded
  // design match the file byte for byte.
  design.background_path[259] = 0;
  mkdir(templates_.c_str(), 0755);
  // The stream is a temporary, so it is flushed and closed at the end of this statement, before
  // the dialog reads the folder.
  std::ofstream(TemplateFile("Old"), std::ios::binary)
      .write(reinterpret_cast<const char*>(&design), sizeof design);
  MenuDesignTemplate start{};
  // The dialog starts from a different preset, so the match below can only come from loading the
  // file.
  InitMenuTemplate(&start, 0);
  CMenuDesignerDlg dlg(&menu_, &start);
  Choose(dlg, "Old");
  // memcmp also covers the bytes behind the texts' zeros, which a comparison of the texts would
  // miss.
  EXPECT_EQ(std::memcmp(&dlg.Design(), &design, sizeof design), 0);
  EXPECT_EQ(FindById<QFontComboBox>(&dlg, 1060)->currentText(), QStringLiteral("Times New Roman"));
  EXPECT_TRUE(Press(dlg, 1086, QStringLiteral("New")).empty());
  const std::string old_file = suite_test::read_file(TemplateFile("Old"));
  EXPECT_EQ(old_file.size(), 684u);
  EXPECT_EQ(suite_test::read_file(TemplateFile("New")), old_file);
}

TEST_F(MenuDesignerTest, PresetNamesAreNeitherOverwrittenNorDeleted) {
  CMenuDesignerDlg dlg(&menu_, nullptr);
  const std::string preset_exists =
      "A factory preset with the same name already exists. Please choose another name.";
  // The spelling differs from the preset in case only: preset names are compared without regard to
  // case, for saving and for removing.
  EXPECT_EQ(Press(dlg, 1086, QStringLiteral("blue spark")), std::vector<std::string>{preset_exists});
  EXPECT_EQ(
      Press(dlg, 1087, QStringLiteral("RED WAVES")),
      std::vector<std::string>{"The selected menu template is a factory preset that cannot be deleted."});
  EXPECT_EQ(Entries(dlg).size(), 6);
  struct stat st {};
  // A refused save does not even create the templates folder. The first accepted save below does.
  EXPECT_NE(stat(templates_.c_str(), &st), 0);

  // "Blue" is new: saved and added at the end. Again: the overwrite question, No keeps the file.
  EXPECT_TRUE(Press(dlg, 1086, QStringLiteral("Blue")).empty());
  EXPECT_EQ(Entries(dlg).back(), QStringLiteral("Blue"));
  const std::string first = suite_test::read_file(TemplateFile("Blue"));
  EXPECT_EQ(first.size(), 684u);
  // The design must change here. Otherwise an overwritten file would equal the first one and the
  // No and Yes cases could not be told apart.
  Choose(dlg, "Orange Spark");
  const std::string overwrite =
      "A menu design template with the same name already exists. Do you want to overwrite it?";
  EXPECT_EQ(Press(dlg, 1086, QStringLiteral("blue"), QMessageBox::No), std::vector<std::string>{overwrite});
  EXPECT_EQ(suite_test::read_file(TemplateFile("Blue")), first);
  // Yes writes the listed template (not a second file spelt differently) and lists it once.
  EXPECT_EQ(Press(dlg, 1086, QStringLiteral("blue"), QMessageBox::Yes), std::vector<std::string>{overwrite});
  EXPECT_NE(suite_test::read_file(TemplateFile("Blue")), first);
  // On a case-sensitive file system a save under the typed spelling would leave a second file,
  // blue.menu, beside Blue.menu.
  EXPECT_NE(stat(TemplateFile("blue").c_str(), &st), 0);
  EXPECT_EQ(Entries(dlg).count(QStringLiteral("Blue")), 1);
  // Remove deletes the file and the entry; an unknown name does nothing.
  EXPECT_TRUE(Press(dlg, 1087, QStringLiteral("nothing")).empty());
  EXPECT_TRUE(Press(dlg, 1087, QStringLiteral("BLUE")).empty());
  EXPECT_NE(stat(TemplateFile("Blue").c_str(), &st), 0);
  EXPECT_EQ(Entries(dlg).size(), 6);
}

TEST_F(MenuDesignerTest, NamesThatAreNotFileNamesAreRefused) {
  CMenuDesignerDlg dlg(&menu_, nullptr);
  const std::string outside = suite_test::private_root() + "/outside";
  // The empty name, the two dot names, a relative way out of the folder, both kinds of slash, and
  // an absolute path.
  for (const QString& name :
       {QString(), QStringLiteral("."), QStringLiteral(".."), QStringLiteral("../outside"),
        QStringLiteral("a/b"), QStringLiteral("a\\b"), QString::fromStdString(outside)}) {
    SCOPED_TRACE(name.toStdString());
    const std::vector<std::string> boxes = Press(dlg, 1086, name);
    // ASSERT, because boxes[0] is read next and does not exist if no box came up.
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_NE(boxes[0].find("cannot be the name of a menu design template"), std::string::npos) << boxes[0];
  }
  EXPECT_EQ(Entries(dlg).size(), 6);
  struct stat st {};
  EXPECT_NE(stat((outside + ".menu").c_str(), &st), 0);
  EXPECT_NE(stat((templates_ + "/../outside.menu").c_str(), &st), 0);
  // Remove with a path: no entry has that name, nothing is deleted.
  std::ofstream(outside + ".menu") << std::string(684, '\0');
  EXPECT_TRUE(Press(dlg, 1087, QStringLiteral("../outside")).empty());
  EXPECT_TRUE(Press(dlg, 1087, QString::fromStdString(outside)).empty());
  EXPECT_EQ(stat((outside + ".menu").c_str(), &st), 0);
}

// The list takes names without looking at the content; the check comes when an entry is chosen.
// That is why the bad files can be picked here at all.
TEST_F(MenuDesignerTest, OnlyWhole684ByteFilesAreTakenWithTheirTextsEnded) {
  mkdir(templates_.c_str(), 0755);
  // One byte too few and one too many, the nearest sizes on either side of 684.
  std::ofstream(TemplateFile("Short")) << std::string(683, 'x');
  std::ofstream(TemplateFile("Long")) << std::string(685, 'x');
  // Every character set: each text ends at its field's last character.
  std::ofstream(TemplateFile("Full")) << std::string(684, 'A');
  mkdir(TemplateFile("Folder").c_str(), 0755);
  CMenuDesignerDlg dlg(&menu_, nullptr);
  // A copy, not a reference: Design() returns the dialog's own structure, which would compare
  // equal to itself whatever had happened.
  const MenuDesignTemplate before = dlg.Design();
  for (const char* name : {"Short", "Long", "Folder", "Gone"}) {
    SCOPED_TRACE(name);
    // Stands for a template that is deleted after the list was filled: the entry is added by hand
    // and no file is left behind it.
    if (std::string(name) == "Gone") {
      std::ofstream(TemplateFile("Gone")) << std::string(684, '\0');
      FindById<QComboBox>(&dlg, 1085)->addItem(QStringLiteral("Gone"));
      unlink(TemplateFile("Gone").c_str());
    }
    ui_test::ScriptedDialogs dialogs;
    std::vector<std::string> boxes;
    dialogs.On<QMessageBox>([&](QMessageBox& box) {
      boxes.push_back(box.text().toStdString());
      return static_cast<int>(QMessageBox::Ok);
    });
    Choose(dlg, name);
    // Exactly one box also shows that Choose triggers a single load, although it both sets the
    // index and calls the handler.
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0],
              TemplateFile(name) +
                  " is not a menu design template of 684 bytes. The menu design was left as it was.");
    EXPECT_EQ(std::memcmp(&dlg.Design(), &before, sizeof before), 0);
  }
  Choose(dlg, "Full");
  const MenuDesignTemplate& full = dlg.Design();
  // A field of 32 characters filled with 0x4141 keeps 31 once its last one is made zero; the path
  // keeps 259 of 260 in the same way.
  EXPECT_EQ(GetMenuText(full.header_face, 32).size(), 31u);
  EXPECT_EQ(GetMenuText(full.title_face, 32).size(), 31u);
  EXPECT_EQ(GetMenuText(full.background_path, 260).size(), 259u);
  // Four bytes of 'A' (0x41). Numbers are taken as they stand in the file; only the texts are
  // corrected.
  EXPECT_EQ(full.background_color, 0x41414141u);
}

TEST_F(MenuDesignerTest, EditsReachTheEngineInItsOrder) {
  CMenuDesignerDlg dlg(&menu_, nullptr);
  // The start: preset 0, applied and rendered.
  EXPECT_EQ(menu_.calls, (std::vector<std::string>{"picture", "colour", "header", "title", "render"}));
  EXPECT_EQ(menu_.picture, MenuPresetFolder() + u"/Blue Spark.jpg");
  EXPECT_FALSE(dlg.Preview().isNull());
  EXPECT_TRUE(FindById<QRadioButton>(&dlg, 1083)->isChecked());

  // Preset 3, then "Use solid color:": an empty path and the preset's colour.
  Choose(dlg, "Orange Spark");
  FindById<QRadioButton>(&dlg, 1084)->click();
  EXPECT_EQ(menu_.picture, u"");
  EXPECT_EQ(menu_.background, 0x00003EC0u);
  EXPECT_EQ(menu_.header.color, 0x00000080u);
  EXPECT_EQ(menu_.title.color, 0x00F0FFFFu);
  // This pixel has gone the whole way: colour to the menu interface, PNG into the stream, and
  // decoded again by the dialog.
  EXPECT_EQ(dlg.Preview().pixel(0, 0), qRgb(0xC0, 0x3E, 0x00));
  // Back to the picture: the path shown is handed over again.
  FindById<QRadioButton>(&dlg, 1083)->click();
  EXPECT_EQ(menu_.picture, MenuPresetFolder() + u"/Orange Spark.jpg");

  struct Case {
    int style;
    // The style index reads as two bits, 1 for bold and 2 for italic, so 3 is both and 0 neither.
    // Each step differs from the one before, so the index really changes and the combo signals it.
    bool bold, italic;
  } styles[] = {{3, true, true}, {0, false, false}, {2, false, true}, {1, true, false}};
  for (const Case& c : styles) {
    SCOPED_TRACE(c.style);
    FindById<QComboBox>(&dlg, 1064)->setCurrentIndex(c.style);
    EXPECT_EQ(menu_.title.bold, c.bold);
    EXPECT_EQ(menu_.title.italic, c.italic);
    // The design stores 1 for a set flag, while the interface receives VARIANT_TRUE.
    EXPECT_EQ(dlg.Design().title_bold, c.bold ? 1 : 0);
    EXPECT_EQ(dlg.Design().title_italic, c.italic ? 1 : 0);
  }
  auto* size = FindById<QComboBox>(&dlg, 1062);
  size->setCurrentIndex(size->findText("72"));
  // activated() comes only from a user's choice, so it is emitted by hand after the index is set.
  emit size->activated(size->currentIndex());
  EXPECT_EQ(menu_.header.size, 72);
  size->lineEdit()->setText("abc");
  // setText does not emit textEdited, which stands for typing, so it is sent by hand too.
  emit size->lineEdit()->textEdited("abc");
  // Text without a number is passed on as size 0; the former 72 is not kept.
  EXPECT_EQ(menu_.header.size, 0);
  FindById<CColorButton>(&dlg, 1080)->Choose(QColor(0x10, 0x20, 0x30));
  // Red 0x10 lands in the lowest byte and blue 0x30 in the third, giving 0x00302010.
  EXPECT_EQ(menu_.title.color, 0x00302010u);
  FindById<CColorButton>(&dlg, 1081)->Choose(QColor(0x01, 0x02, 0x03));
  EXPECT_EQ(menu_.background, 0x00030201u);
  auto* face = FindById<QFontComboBox>(&dlg, 1063);
  face->setCurrentFont(QFont(QStringLiteral("DejaVu Serif")));
  EXPECT_EQ(menu_.title.face, u"DejaVu Serif");
  FindById<QLineEdit>(&dlg, 1058)->setText(QStringLiteral("/x/y.png"));
  // The test creates no such file: the path is handed over as typed, without a check that it
  // exists.
  EXPECT_EQ(menu_.picture, u"/x/y.png");
  EXPECT_EQ(GetMenuText(dlg.Design().background_path, 260), u"/x/y.png");
}

// The design chosen through the page's Menu Designer button is what the authored disc's menu
// shows; Cancel leaves the page's design as it was.
TEST_F(MenuDesignerTest, PageDesignReachesTheDiscMenu) {
  // The disc is authored with these external programs, so without them the test is skipped, not
  // failed.
  if (!suite_test::have_program("dvdauthor") || !suite_test::have_program("spumux")) GTEST_SKIP();
  ASSERT_EQ(sandrel_test::Regsvr("", "disc_engines"), 0);
  sandrel_test::FakeUi ui;
  sandrel_test::FakePower power;
  CKestrinDoc doc(ui, power);
  auto* device = dynamic_cast<CVideoDVDTgtDev*>(doc.FindDeviceById(CKestrinDoc::kVideoDvdTarget));
  ASSERT_NE(device, nullptr);
  const std::string work = win32::utf16_to_utf8(device->GetWorkFolder());
  // One second of PAL test picture and tone, placed in the device's work folder as the material
  // for the disc.
  ASSERT_EQ(suite_test::run_command("ffmpeg -v error -y -f lavfi -i testsrc=size=720x576:rate=25 -f lavfi -i "
                                    "sine=r=48000 -t 1 -target pal-dvd '" +
                                    work + "/clip.mpeg'"),
            0);
  CVideoDVDTgtPage page(&doc, device);
  device->GetPage()->AttachWindow(&page);
  page.OnFirstShow();
  // Showing the page for the first time gives the device a complete design, that of preset 0,
  // before the designer is opened.
  EXPECT_EQ(GetMenuText(device->GetMenuDesign().background_path, 260),
            MenuPresetFolder() + u"/Blue Spark.jpg");
  // Cancel has to come first. Once OK has stored the empty path, a Cancel that wrongly stored the
  // design would look the same as one that did not.
  for (bool ok : {false, true}) {
    SCOPED_TRACE(ok ? "OK" : "Cancel");
    ui_test::ScriptedDialogs dialogs;
    // Runs in place of the user while the button's click() is waiting for the modal dialog, and
    // its result closes the dialog.
    dialogs.On<CMenuDesignerDlg>([&](CMenuDesignerDlg& d) {
      Choose(d, "Orange Spark");
      FindById<QRadioButton>(&d, 1084)->click();
      EXPECT_EQ(d.Preview().pixel(0, 0), qRgb(0xC0, 0x3E, 0x00));
      return static_cast<int>(ok ? QDialog::Accepted : QDialog::Rejected);
    });
    FindById<QPushButton>(&page, 1077)->click();
    // The solid colour choice empties the path, so an empty path in the device means the dialog's
    // design was taken over: expected for OK, not for Cancel.
    EXPECT_EQ(GetMenuText(device->GetMenuDesign().background_path, 260).empty(), ok);
  }
  EXPECT_EQ(device->GetMenuDesign().background_color, 0x00003EC0u);
  // The preset pictures are in the preset folder.
  struct stat st {};
  EXPECT_EQ(stat(win32::utf16_to_utf8(MenuPresetFolder() + u"/Red Waves.jpg").c_str(), &st), 0);

  const std::string image = suite_test::private_root() + "/menu.iso";
  EXPECT_TRUE(device->Burn(win32::utf8_to_utf16(image), true));
  // The first picture of the disc's menu: the solid colour in its corner.
  std::string out;
  // A 16x16 patch that starts 8 pixels in from the corner is averaged to a single pixel. As rgb24
  // that is three bytes, which od prints as three decimal numbers.
  ASSERT_EQ(suite_test::run_command("ffmpeg -v error -i '" + work +
                                        "/VIDEO_TS/VIDEO_TS.VOB' -frames:v 1 -vf crop=16:16:8:8,scale=1:1 "
                                        "-f rawvideo -pix_fmt rgb24 - | od -An -tu1",
                                    &out),
            0);
  int r = -1, g = -1, b = -1;
  ASSERT_EQ(std::sscanf(out.c_str(), "%d %d %d", &r, &g, &b), 3) << out;
  // The colour has been through YUV conversion and lossy MPEG coding, so each channel may be off
  // by up to 12.
  EXPECT_NEAR(r, 0xC0, 12);
  EXPECT_NEAR(g, 0x3E, 12);
  EXPECT_NEAR(b, 0x00, 12);
  // The page is declared after the document and is destroyed before it, so it is detached here
  // while it still exists.
  device->GetPage()->AttachWindow(nullptr);
}

}  // namespace
