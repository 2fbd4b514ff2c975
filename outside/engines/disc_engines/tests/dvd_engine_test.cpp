// The DVD engine through its class identifier: titles authored and written as an image (lsdvd and
// xorriso read it back), a burner mapped onto a file, a used disc erased, refused targets, abort;
// the menu interface's preview and the title menu on the disc.
#include <gtest/gtest.h>

#include <QColor>
#include <QImage>

#include <com/factory.h>
#include <disc_engines/disc_engines.h>
#include <suite_test/files.h>
#include <suite_test/test_env.h>
#include <suite_test/wait.h>

#include "engine_job.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <string>
#include <thread>

namespace {

// Each byte becomes one UTF-16 unit, so callers must keep to ASCII; a multi-byte UTF-8 character
// would come out as several wrong units.
std::u16string U16(const std::string& s) { return std::u16string(s.begin(), s.end()); }

// Owns a BSTR for the length of one engine call. Used as a temporary argument, it is destroyed at
// the end of the full expression, after the callee has returned.
class Bstr {
 public:
  explicit Bstr(const std::string& s) : b_(SysAllocString(U16(s).c_str())) {}
  ~Bstr() { SysFreeString(b_); }
  // Lends the pointer only; the destructor still frees it, so a callee must not.
  operator BSTR() const { return b_; }

 private:
  BSTR b_;
};

// DVD-ready MPEG-2 program streams made once per process.
std::string Title(int seconds, bool ntsc = false) {
  // Initialised on the first call and shared by all tests in the process, so each title is encoded
  // once however many tests ask for it.
  static const std::string dir = suite_test::make_temp_dir("titles");
  // Length and video system both go into the name to keep variants apart: Title(4) is t4p.mpeg,
  // Title(2, true) is t2n.mpeg.
  const std::string path = dir + "/t" + std::to_string(seconds) + (ntsc ? "n" : "p") + ".mpeg";
  struct stat st {};
  if (stat(path.c_str(), &st) != 0)
    suite_test::run_command(std::string("ffmpeg -v error -y -f lavfi -i testsrc=size=") +
                            (ntsc ? "720x480:rate=30000/1001" : "720x576:rate=25") +
                            " -f lavfi -i sine=r=48000 -t " + std::to_string(seconds) + " -target " +
                            (ntsc ? "ntsc-dvd" : "pal-dvd") + " '" + path + "'");
  return path;
}

class DvdEngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The skip leaves engine_ null, and gtest still runs TearDown afterwards.
    if (!suite_test::have_program("dvdauthor") || !suite_test::have_program("xorriso") ||
        !suite_test::have_program("lsdvd"))
      GTEST_SKIP() << "dvdauthor, xorriso or lsdvd missing";
    // SUCCEEDED rather than S_OK, because COM answers S_FALSE when an earlier test has already
    // initialised this thread.
    EXPECT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED)));
    // The module has to be registered before CoCreateInstance can find the engine by its class
    // identifier.
    ASSERT_EQ(
        suite_test::run_command(std::string(SUITE_TOOL_DIR "/regsvr ") + SUITE_MODULE_DIR "/disc_engines.so"),
        0);
    dir_ = suite_test::make_temp_dir("dvdengine");
    work_ = dir_ + "/work";
    mkdir(work_.c_str(), 0755);
    ASSERT_EQ(CoCreateInstance(CLSID_DvdEngine, nullptr, CLSCTX_ALL, IID_IDvdEngine,
                               reinterpret_cast<void**>(&engine_)),
              S_OK);
  }
  void TearDown() override {
    // Null when SetUp skipped or stopped before the engine was created.
    if (engine_) engine_->Release();
    // The environment belongs to the whole process, so a map left set would reach the next test.
    unsetenv("SUITE_DRIVE_MAP");
  }
  // Each line is a drive letter, the word optical and a target, with an optional label after it;
  // the target "-" stands for a drive without a disc.
  void MapDrives(const std::string& lines) {
    // The temporary stream closes at the end of the statement, so the map is complete on disk
    // before the variable points to it.
    std::ofstream(dir_ + "/drives.map") << lines;
    setenv("SUITE_DRIVE_MAP", (dir_ + "/drives.map").c_str(), 1);
  }
  void Project(const std::string& volume, std::vector<std::string> titles, bool ntsc = false) {
    // The fixture keeps one engine for the whole test, so titles of an earlier project must be
    // dropped before new ones are added.
    engine_->ResetProject();
    engine_->SetVolumeName(Bstr(volume));
    engine_->SetVideoSystem(ntsc ? 1 : 0);
    for (const std::string& t : titles) engine_->AddTitle(Bstr(t));
  }
  // Burn and its siblings return S_OK once the job is accepted; whether it worked shows only here,
  // in the returned message and in failed.
  std::string Finish(bool* failed) {
    return disc_engines_test::FinishJob(engine_, failed, "the engine's job to end",
                                        std::chrono::seconds(150));
  }

  // Title lengths in seconds as lsdvd reads them.
  std::vector<double> Lengths(const std::string& image) {
    std::string out;
    suite_test::run_command("lsdvd '" + image + "' 2>/dev/null", &out);
    std::vector<double> lengths;
    // A row with Length 00:01:02.500 gives 0 * 3600 + 1 * 60 + 2 + 500 / 1000.0 = 62.5 seconds.
    std::regex row(R"(Title: \d+, Length: (\d+):(\d+):(\d+)\.(\d+))");
    for (std::sregex_iterator it(out.begin(), out.end(), row), end; it != end; ++it)
      lengths.push_back(std::stoi((*it)[1]) * 3600 + std::stoi((*it)[2]) * 60 + std::stoi((*it)[3]) +
                        std::stoi((*it)[4]) / 1000.0);
    // Empty when lsdvd printed no title rows, so callers check the size before they trust the
    // values.
    return lengths;
  }
  // work_ is the folder handed to the engine, where VIDEO_TS is authored; images, maps and fake
  // discs lie beside it in dir_.
  std::string dir_, work_;
  IDvdEngine* engine_ = nullptr;
};

TEST_F(DvdEngineTest, TitlesInOrderAsAnImageWithTheVolumeName) {
  // The lengths differ and are not sorted, so a disc with its titles reordered cannot pass.
  Project("HOLIDAY 2026", {Title(4), Title(2), Title(3)});
  // Staged titles beside VIDEO_TS are not part of the disc.
  std::ofstream(work_ + "/staged.mpeg") << "x";
  const std::string image = dir_ + "/out.iso";
  ASSERT_EQ(engine_->Burn(Bstr(work_), Bstr(image), VARIANT_TRUE), S_OK);
  // Starts at the value the test must not end with, so a flag that is never written shows up as a
  // failure.
  bool failed = true;
  EXPECT_EQ(Finish(&failed), "The disc was written successfully.");
  ASSERT_FALSE(failed);
  const std::vector<double> lengths = Lengths(image);
  ASSERT_EQ(lengths.size(), 3u);
  const double expected[] = {4, 2, 3};
  // The tolerance of 0.5 allows for frame rounding yet stays below the one second that separates
  // the lengths.
  for (size_t i = 0; i < 3; ++i) EXPECT_NEAR(lengths[i], expected[i], 0.5) << i;
  std::string out;
  suite_test::run_command("xorriso -indev '" + image + "' -pvd_info 2>&1", &out);
  EXPECT_NE(out.find("Volume Id    : HOLIDAY 2026"), std::string::npos) << out;
  out.clear();
  suite_test::run_command("xorriso -indev '" + image + "' -find / 2>/dev/null", &out);
  EXPECT_NE(out.find("'/AUDIO_TS'"), std::string::npos) << out;
  EXPECT_NE(out.find("'/VIDEO_TS/VIDEO_TS.IFO'"), std::string::npos) << out;
  EXPECT_EQ(out.find("staged"), std::string::npos) << out;
  struct stat st {};
  // The .part name must be gone once the image is complete.
  EXPECT_NE(stat((image + ".part").c_str(), &st), 0);

  // A new project on the same work folder: only its own titles, as NTSC.
  Project("NTSC", {Title(2, true)}, true);
  // The same image path again: one title afterwards, not three or four, shows that the old image
  // was replaced.
  ASSERT_EQ(engine_->Burn(Bstr(work_), Bstr(image), VARIANT_TRUE), S_OK);
  Finish(&failed);
  ASSERT_FALSE(failed);
  EXPECT_EQ(Lengths(image).size(), 1u);
  out.clear();
  suite_test::run_command("lsdvd -v '" + image + "' 2>/dev/null", &out);
  EXPECT_NE(out.find("NTSC"), std::string::npos) << out;
  EXPECT_EQ(out.find("PAL"), std::string::npos) << out;
}

TEST_F(DvdEngineTest, MappedBurnerFileReceivesTheDiscAndCanBeErased) {
  const std::string disc = dir_ + "/disc.iso";
  // disc.iso does not exist yet, which makes E: a burner with a blank disc; F: points to a folder
  // and G: is empty.
  MapDrives("E: optical " + disc + "\nF: optical " + dir_ + "\nG: optical -\n");
  // The folder and the empty drive write nothing: only E: is offered.
  SHORT count = 0;
  engine_->GetBurnerCount(&count);
  EXPECT_EQ(count, 1);
  VARIANT_BOOL used = VARIANT_TRUE;
  engine_->IsDiscUsed(Bstr("E:"), &used);
  EXPECT_FALSE(used);
  Project("DISC", {Title(2)});
  ASSERT_EQ(engine_->Burn(Bstr(work_), Bstr("E:"), VARIANT_FALSE), S_OK);
  bool failed = true;
  Finish(&failed);
  ASSERT_FALSE(failed);
  EXPECT_EQ(Lengths(disc).size(), 1u);
  // The lower-case letter must find the same drive as E:.
  engine_->IsDiscUsed(Bstr("e:"), &used);
  EXPECT_TRUE(used);
  // Kept aside before the erase, as the source for BurnImage and for the byte comparison after it.
  const std::string image = dir_ + "/copy.iso";
  ASSERT_EQ(suite_test::run_command("cp '" + disc + "' '" + image + "'"), 0);
  ASSERT_EQ(engine_->EraseDisc(Bstr("E:")), S_OK);
  Finish(&failed);
  EXPECT_FALSE(failed);
  engine_->IsDiscUsed(Bstr("E:"), &used);
  EXPECT_FALSE(used);

  // The image goes onto the burner as it is; then the authored folder without authoring again.
  ASSERT_EQ(engine_->BurnImage(Bstr(image), Bstr("E:")), S_OK);
  Finish(&failed);
  EXPECT_FALSE(failed);
  EXPECT_EQ(suite_test::read_file(disc), suite_test::read_file(image));
  // With the file gone the disc is blank again, so the length read below can only come from
  // BurnFolder.
  unlink(disc.c_str());
  // work_ still holds the VIDEO_TS folder authored by the Burn above.
  ASSERT_EQ(engine_->BurnFolder(Bstr(work_), Bstr("E:")), S_OK);
  Finish(&failed);
  EXPECT_FALSE(failed);
  EXPECT_EQ(Lengths(disc).size(), 1u);

  // One refusal for each kind of target: a folder, an empty drive, and a letter absent from the
  // map. Burn still returns S_OK for them, and the refusal arrives as the job's message.
  struct Case {
    std::string drive;
    std::string message;
  } cases[] = {{"F:", "Drive F: cannot write a disc."},
               {"G:", "There is no disc in drive G:."},
               {"H:", "H: is not a burner."}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.drive);
    ASSERT_EQ(engine_->Burn(Bstr(work_), Bstr(c.drive), VARIANT_FALSE), S_OK);
    EXPECT_EQ(Finish(&failed), c.message);
    EXPECT_TRUE(failed);
  }
}

TEST_F(DvdEngineTest, NoTitlesOrBrokenTitleFailWithoutImage) {
  const std::string image = dir_ + "/out.iso";
  Project("EMPTY", {});
  ASSERT_EQ(engine_->Burn(Bstr(work_), Bstr(image), VARIANT_TRUE), S_OK);
  // Starts false because here the job is expected to fail.
  bool failed = false;
  EXPECT_EQ(Finish(&failed), "There are no titles to burn.");
  EXPECT_TRUE(failed);
  std::ofstream(dir_ + "/broken.mpeg") << "not an MPEG stream";
  Project("BROKEN", {dir_ + "/broken.mpeg"});
  ASSERT_EQ(engine_->Burn(Bstr(work_), Bstr(image), VARIANT_TRUE), S_OK);
  // rfind with position 0 matches only at the start, so this tests the prefix and leaves
  // dvdauthor's own wording open.
  EXPECT_EQ(Finish(&failed).rfind("dvdauthor failed: ", 0), 0u);
  EXPECT_TRUE(failed);
  struct stat st {};
  // A failed job leaves neither the finished image nor the partial one.
  EXPECT_NE(stat(image.c_str(), &st), 0);
  EXPECT_NE(stat((image + ".part").c_str(), &st), 0);
}

// The preview of a design: a PNG with the header colour in the header's band, the title colour
// below it, and the background (colour or picture) around them.
TEST_F(DvdEngineTest, MenuPreviewIsAPngOfTheDesign) {
  // A second interface on the same engine object, so the project set through engine_ is the one
  // previewed. QueryInterface adds a reference, released at the end of the test.
  IMenuDesign* menu = nullptr;
  ASSERT_EQ(engine_->QueryInterface(IID_IMenuDesign, reinterpret_cast<void**>(&menu)), S_OK);
  // Neither file is created: the preview has to work from the project's entries without reading
  // the streams.
  Project("PARTY", {dir_ + "/a.mpeg", dir_ + "/b.mpeg"});
  const std::string picture = dir_ + "/green.png";
  QImage green(64, 48, QImage::Format_RGB32);
  green.fill(QColor(0, 0xA0, 0));
  ASSERT_TRUE(green.save(QString::fromStdString(picture)));
  struct Case {
    const char* name;
    std::string picture;
    QRgb around;
  } cases[] = {{"solid colour", "", qRgb(0xC0, 0x3E, 0x00)}, {"picture", picture, qRgb(0, 0xA0, 0)}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(menu->SetBackgroundPicture(Bstr(c.picture)), S_OK);
    // Colours are passed as 0x00BBGGRR: 0x00003EC0 is red C0, green 3E, blue 00, which is the
    // qRgb(0xC0, 0x3E, 0x00) expected around the text.
    ASSERT_EQ(menu->SetBackgroundColor(0x00003EC0), S_OK);
    ASSERT_EQ(menu->SetHeaderFont(Bstr("Arial"), VARIANT_TRUE, VARIANT_FALSE, 48, 0x00000080), S_OK);
    // By the same byte order 0x00F0FFFF is red FF, green FF, blue F0, searched for below as
    // qRgb(0xFF, 0xFF, 0xF0).
    ASSERT_EQ(menu->SetTitleFont(Bstr("Arial"), VARIANT_FALSE, VARIANT_TRUE, 36, 0x00F0FFFF), S_OK);
    IStream* stream = nullptr;
    // TRUE ties the memory block to the stream, which frees it on its last Release.
    ASSERT_EQ(CreateStreamOnHGlobal(nullptr, TRUE, &stream), S_OK);
    ASSERT_EQ(menu->RenderPreview(stream), S_OK);
    HGLOBAL block = nullptr;
    EXPECT_TRUE(SUCCEEDED(GetHGlobalFromStream(stream, &block)));
    const auto* bytes = static_cast<const uchar*>(GlobalLock(block));
    // This QByteArray constructor copies the bytes, so the picture outlives the unlock and the
    // stream's release.
    const QByteArray png(reinterpret_cast<const char*>(bytes), static_cast<qsizetype>(GlobalSize(block)));
    GlobalUnlock(block);
    stream->Release();
    ASSERT_TRUE(png.startsWith("\x89PNG\r\n\x1a\n"));
    const QImage image = QImage::fromData(png, "PNG").convertToFormat(QImage::Format_RGB32);
    ASSERT_EQ(image.size(), QSize(720, 576));
    // The four corners and a point at the left edge lie outside the text. PNG is lossless, so the
    // colours can be compared exactly.
    for (QPoint corner : {QPoint(0, 0), QPoint(719, 0), QPoint(0, 575), QPoint(719, 575), QPoint(10, 300)})
      EXPECT_EQ(image.pixel(corner), c.around) << corner.x() << "," << corner.y();
    // Rows holding a colour: the header's lie above the entries'.
    auto rows_of = [&image](QRgb colour) {
      std::vector<int> rows;
      for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
          if (image.pixel(x, y) == colour) {
            // One entry per row, found from top to bottom; front() is therefore the highest row
            // and back() the lowest.
            rows.push_back(y);
            break;
          }
      return rows;
    };
    const std::vector<int> header = rows_of(qRgb(0x80, 0, 0)), titles = rows_of(qRgb(0xFF, 0xFF, 0xF0));
    ASSERT_FALSE(header.empty());
    ASSERT_FALSE(titles.empty());
    // Text keeps 40 pixels clear at the top and, with the check on the titles below, stays above
    // row 536 at the bottom.
    EXPECT_GE(header.front(), 40);
    EXPECT_LT(header.back(), titles.front());
    EXPECT_LT(titles.back(), 576 - 40);
  }
  EXPECT_EQ(menu->RenderPreview(nullptr), E_POINTER);
  menu->Release();
}

// The disc starts in a title menu whose buttons come as a subpicture stream of the menu's VOB.
TEST_F(DvdEngineTest, DiscHasATitleMenuWithButtons) {
  // These two programs are needed by this test alone, so the fixture does not ask for them.
  if (!suite_test::have_program("spumux") || !suite_test::have_program("ffprobe")) GTEST_SKIP();
  for (bool ntsc : {false, true}) {
    SCOPED_TRACE(ntsc ? "NTSC" : "PAL");
    Project("MENU", {Title(2, ntsc), Title(3, ntsc)}, ntsc);
    const std::string image = dir_ + "/menu.iso";
    ASSERT_EQ(engine_->Burn(Bstr(work_), Bstr(image), VARIANT_TRUE), S_OK);
    bool failed = true;
    EXPECT_EQ(Finish(&failed), "The disc was written successfully.");
    ASSERT_FALSE(failed);
    // The menu must not be counted as a title: two were added and two are listed.
    EXPECT_EQ(Lengths(image).size(), 2u);
    std::string out;
    // The csv output gives one line per stream in the order codec, width, height, for example
    // mpeg2video,720,480.
    suite_test::run_command("ffprobe -v error -show_entries stream=codec_name,width,height -of csv=p=0 '" +
                                work_ + "/VIDEO_TS/VIDEO_TS.VOB'",
                            &out);
    EXPECT_NE(out.find(ntsc ? "mpeg2video,720,480" : "mpeg2video,720,576"), std::string::npos) << out;
    // The name ffprobe gives to DVD subpicture streams.
    EXPECT_NE(out.find("dvd_subtitle"), std::string::npos) << out;
  }
}

}  // namespace

namespace {

// The burners an engine offers: each name, in order.
std::vector<std::u16string> Offered(IDvdEngine* dvd, IAudioCdEngine* cd) {
  std::vector<std::u16string> names;
  // Callers pass one engine and null for the other, so only one of each pair of calls below runs.
  SHORT count = 0;
  if (dvd) dvd->GetBurnerCount(&count);
  if (cd) cd->GetBurnerCount(&count);
  for (SHORT i = 0; i < count; ++i) {
    BSTR name = nullptr;
    if (dvd) dvd->GetBurnerName(i, &name);
    if (cd) cd->GetBurnerName(i, &name);
    // The length comes from the BSTR itself; the text is copied before the string, which the
    // caller owns, is freed.
    names.emplace_back(name, SysStringLen(name));
    SysFreeString(name);
  }
  return names;
}

}  // namespace

TEST_F(DvdEngineTest, OnlyDrivesThatCanWriteAreOfferedByLetterAndLabel) {
  // A source DVD folder, an audio CD source (a CUE), an empty drive, a burner holding an image with a
  // label, a burner without a disc yet, and a burner mapped onto a CUE for audio CDs.
  mkdir((dir_ + "/source").c_str(), 0755);
  mkdir((dir_ + "/source/VIDEO_TS").c_str(), 0755);
  std::ofstream(dir_ + "/used.iso") << "data";
  // The label is what follows the path and may contain a space, as MY BACKUP does. cd.cue and
  // blank.iso are never created, so both stand for discs not yet written.
  MapDrives("D: optical " + dir_ + "/source\nE: optical " + dir_ + "/cd.cue\nF: optical -\nG: optical " +
            dir_ + "/used.iso MY BACKUP\nH: optical " + dir_ + "/blank.iso\n");
  IAudioCdEngine* cd = nullptr;
  ASSERT_EQ(CoCreateInstance(CLSID_AudioCdEngine, nullptr, CLSCTX_ALL, IID_IAudioCdEngine,
                             reinterpret_cast<void**>(&cd)),
            S_OK);
  // G: shows its label from the map, while H: has none and falls back to Burner. Comparing whole
  // vectors also fixes the order and rules out D:, E: and F:.
  EXPECT_EQ(Offered(engine_, nullptr), (std::vector<std::u16string>{u"G: (MY BACKUP)", u"H: (Burner)"}));
  // The same map seen by the audio engine: only the drive on a CUE counts, and the DVD burners are
  // left out.
  EXPECT_EQ(Offered(nullptr, cd), (std::vector<std::u16string>{u"E: (Audio CD)"}));
  cd->Release();
  // A drive that is not offered is still refused by name when asked for.
  Project("DISC", {Title(1)});
  ASSERT_EQ(engine_->Burn(Bstr(work_), Bstr("D:"), VARIANT_FALSE), S_OK);
  bool failed = false;
  EXPECT_EQ(Finish(&failed), "Drive D: cannot write a disc.");
  EXPECT_TRUE(failed);
}
