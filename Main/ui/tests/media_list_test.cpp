// The media list over a folder of ffmpeg-made files, described by the metadata reader server.
#include <sandrel_ui/dialogs.h>
#include <sandrel_ui/media_list.h>
#include <suite_test/test_env.h>

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QHeaderView>
#include <QMessageBox>
#include <QPainter>
#include <QTest>

#include <fstream>
#include <regex>

#include "ui_test_support.h"

using namespace sandrel::ui;

namespace {

std::string Probe(const std::string& file, const std::string& entries) {
  std::string out;
  suite_test::run_command(
      "ffprobe -v error -select_streams 0 -show_entries " + entries + " -of default=nw=1:nk=1 '" + file + "'",
      &out);
  return out;
}

class MediaListTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ui_test::App();
    ASSERT_TRUE(ui_test::RegisterDravit());
    video = ui_test::MakeMedia("clip.mp4",
                               "-f lavfi -i testsrc2=s=320x240:r=25 -f lavfi -i sine=f=440:r=48000 -t 3 "
                               "-c:v libx264 -pix_fmt yuv420p -c:a aac");
    sound = ui_test::MakeMedia("tone.wav", "-f lavfi -i sine=f=440:r=22050 -t 2 -ac 1 -c:a pcm_s16le");
    ASSERT_FALSE(video.empty());
    ASSERT_FALSE(sound.empty());
  }
  void SetUp() override {
    CMediaListCtrl::ClearCache();
    ui_test::CountReaders(&counts);
    folder = QString::fromStdString(suite_test::make_temp_dir("list"));
    QDir(folder).mkpath(QStringLiteral("b folder"));
    QDir(folder).mkpath(QStringLiteral("a.dir"));
    std::ofstream((folder + "/a.dir/noext").toStdString()) << "x";
    ui_test::CopyFile(video, (folder + "/CLIP.MP4").toStdString());
    ui_test::CopyFile(video, (folder + "/a.b.mp4").toStdString());
    ui_test::CopyFile(sound, (folder + "/tone.wav").toStdString());
    std::ofstream((folder + "/notes.txt").toStdString()) << "x";
  }
  void TearDown() override { CMediaListCtrl::SetReaderFactory(nullptr); }
  QStringList Items(const QString& path) { return CNameSpaceItem::FromPath(path); }
  QStringList Names(const CMediaListCtrl& list) {
    QStringList names;
    for (int i = 0; i < list.GetItemCount(); ++i) names << list.GetItem(i)->name;
    return names;
  }
  void Show(CMediaListCtrl& list, const QString& path) {
    QStringList items = Items(path);
    list.ShowFolder(&items);
    ASSERT_TRUE(list.WaitForDescriptions());
  }
  int Row(const CMediaListCtrl& list, const QString& name) {
    for (int i = 0; i < list.GetItemCount(); ++i)
      if (list.GetItem(i)->name == name) return i;
    return -1;
  }

  static std::string video, sound;
  ui_test::ReaderCounts counts;
  QString folder;
};
std::string MediaListTest::video, MediaListTest::sound;

TEST_F(MediaListTest, FoldersFirstThenTheMediaFilesByExtension) {
  CMediaListCtrl list;
  list.resize(500, 400);
  Show(list, folder);
  EXPECT_EQ(QStringList({"a.dir", "b folder", "CLIP.MP4", "a.b.mp4"}), Names(list));
  EXPECT_EQ(QStringLiteral("a.dir\nFolder"), list.GetItem(0)->text);
  EXPECT_EQ(60, list.rowHeight(0));
  list.show_audio = true;
  Show(list, folder);
  EXPECT_EQ(QStringList({"a.dir", "b folder", "CLIP.MP4", "a.b.mp4", "tone.wav"}), Names(list));
  // A file without extension inside a dotted folder is not media.
  Show(list, folder + "/a.dir");
  EXPECT_EQ(0, list.GetItemCount());
  EXPECT_EQ(0, CMediaListCtrl::GetFileKind(folder + "/a.dir/noext"));
  EXPECT_EQ(1, CMediaListCtrl::GetFileKind(QStringLiteral("/x/CLIP.MP4")));
  EXPECT_EQ(2, CMediaListCtrl::GetFileKind(QStringLiteral("/x/a.M4A")));
  // Column headers: "All", "Thumbnail", "Name".
  EXPECT_EQ(QStringLiteral("All"), list.model()->headerData(0, Qt::Horizontal).toString());
  EXPECT_EQ(QStringLiteral("Thumbnail"), list.model()->headerData(1, Qt::Horizontal).toString());
  EXPECT_EQ(36, list.columnWidth(0));
  EXPECT_EQ(76, list.columnWidth(1));
}

TEST_F(MediaListTest, DescriptionsAndThumbnailsMatchFfprobeAndFfmpeg) {
  CMediaListCtrl list;
  list.show_audio = true;
  Show(list, folder);
  const double length = std::stod(Probe(video, "format=duration"));
  const int whole = static_cast<int>(length);
  const QDate date = QFileInfo(folder + "/CLIP.MP4").lastModified().date();
  const QString expected = QStringLiteral("CLIP.MP4\nDuration:\t%1:%2\nResolution:\t320 x 240\nDate:\t%3")
                               .arg(whole / 60)
                               .arg(whole % 60, 2, 10, QLatin1Char('0'))
                               .arg(date.toString(QStringLiteral("dd.MM.yyyy")));
  const int clip = Row(list, QStringLiteral("CLIP.MP4"));
  EXPECT_EQ(expected, list.GetItem(clip)->text);
  const QString wav = list.GetItem(Row(list, QStringLiteral("tone.wav")))->text;
  EXPECT_TRUE(wav.contains(QStringLiteral("Format:\t22050 Hz, 1 channels and 16 bits"))) << wav.toStdString();
  EXPECT_TRUE(wav.contains(QStringLiteral("Duration:\t0:02"))) << wav.toStdString();

  // The thumbnail against ffmpeg's picture at half the length, scaled to 64 x 48.
  const CAlphaBitmap& thumb = list.GetItem(clip)->thumbnail;
  ASSERT_EQ(64, thumb.header.bmWidth);
  ASSERT_EQ(48, thumb.header.bmHeight);
  EXPECT_FALSE(thumb.has_alpha);
  const std::string ref = suite_test::make_temp_dir("ref") + "/ref.png";
  ASSERT_EQ(0, suite_test::run_command("ffmpeg -v error -y -ss " + std::to_string(length / 2) + " -i '" +
                                       video + "' -frames:v 1 -vf scale=64:48 '" + ref + "'"));
  const QImage reference(QString::fromStdString(ref));
  EXPECT_GE(ui_test::Psnr(thumb.bitmap.convertToFormat(QImage::Format_RGB32),
                          reference.convertToFormat(QImage::Format_RGB32)),
            30.0);
  // The reader was asked in the documented order.
  EXPECT_EQ(3, counts.created.load());
}

TEST_F(MediaListTest, TheReaderIsCalledInOrderAndASecondShowingMakesNoCall) {
  CMediaListCtrl list;
  Show(list, folder + "/a.dir");
  // One video alone: its calls in order.
  ui_test::CopyFile(video, (folder + "/a.dir/one.mp4").toStdString());
  Show(list, folder + "/a.dir");
  EXPECT_EQ(std::vector<std::string>(
                {"LoadFile", "GetStreamLength", "GetStreamTypes", "GetVideoFormat", "GetThumbNail"}),
            counts.order);
  Show(list, folder);
  const int created = counts.created, calls = counts.calls;
  ASSERT_GT(created, 0);
  Show(list, folder);
  EXPECT_EQ(created, counts.created.load());
  EXPECT_EQ(calls, counts.calls.load());
  EXPECT_TRUE(list.GetItem(Row(list, QStringLiteral("a.b.mp4")))->text.contains(QStringLiteral("320 x 240")));
  // Another list shows the same folder from the cache too.
  CMediaListCtrl other;
  Show(other, folder);
  EXPECT_EQ(created, counts.created.load());
}

TEST_F(MediaListTest, AChangedFileIsDescribedAgain) {
  CMediaListCtrl list;
  Show(list, folder);
  const int created = counts.created;
  // Same path, another content: a stale cache entry would keep the old description.
  const std::string path = (folder + "/a.b.mp4").toStdString();
  ASSERT_EQ(
      0, suite_test::run_command("ffmpeg -v error -y -f lavfi -i testsrc2=s=176x144:r=25 -t 1 -c:v libx264 "
                                 "-pix_fmt yuv420p '" +
                                 path + "'"));
  Show(list, folder);
  EXPECT_EQ(created + 1, counts.created.load());
  EXPECT_TRUE(list.GetItem(Row(list, QStringLiteral("a.b.mp4")))->text.contains(QStringLiteral("176 x 144")));
}

TEST_F(MediaListTest, NoCheckedRowAsksMessage293BothWays) {
  CMediaListCtrl list;
  Show(list, folder);
  list.selectRow(Row(list, QStringLiteral("a.b.mp4")));
  ui_test::ScriptedDialogs dialogs;
  int answer = QMessageBox::No;
  QString asked;
  dialogs.On<QMessageBox>([&](QMessageBox& box) {
    asked = box.text();
    return answer;
  });
  QStringList files;
  list.GetCheckedFiles(files);
  EXPECT_TRUE(files.isEmpty());
  EXPECT_EQ(
      QStringLiteral("None of the source videos are marked for transfer. Do you wish to tranfer the selected "
                     "videos?"),
      asked);
  answer = QMessageBox::Yes;
  list.GetCheckedFiles(files);
  EXPECT_EQ(QStringList{folder + "/a.b.mp4"}, files);
  // Checked rows are taken without asking.
  dialogs.seen.clear();
  files.clear();
  list.SetCheck(Row(list, QStringLiteral("CLIP.MP4")), true);
  list.GetCheckedFiles(files);
  EXPECT_EQ(QStringList{folder + "/CLIP.MP4"}, files);
  EXPECT_TRUE(dialogs.seen.empty());
}

TEST_F(MediaListTest, TheAllHeaderChecksAllThenUnchecksAllButNeverFolders) {
  CMediaListCtrl list;
  list.resize(500, 400);
  list.show();
  Show(list, folder);
  list.SetCheck(Row(list, QStringLiteral("CLIP.MP4")), true);
  QHeaderView* header = list.horizontalHeader();
  QTest::mouseClick(header->viewport(), Qt::LeftButton, {}, QPoint(header->sectionPosition(0) + 10, 5));
  for (int i = 0; i < list.GetItemCount(); ++i)
    EXPECT_EQ(list.GetItem(i)->kind != kFolderItem, list.GetCheck(i)) << i;
  QTest::mouseClick(header->viewport(), Qt::LeftButton, {}, QPoint(header->sectionPosition(0) + 10, 5));
  for (int i = 0; i < list.GetItemCount(); ++i) EXPECT_FALSE(list.GetCheck(i)) << i;
  // A click into a row's check cell toggles it.
  const int row = Row(list, QStringLiteral("a.b.mp4"));
  const QRect cell = list.visualRect(list.model()->index(row, 0));
  QTest::mouseClick(list.viewport(), Qt::LeftButton, {}, cell.center());
  EXPECT_TRUE(list.GetCheck(row));
}

TEST_F(MediaListTest, RenameKeepsTheExtensionAndRefusesNamesThatLeaveTheFolder) {
  CMediaListCtrl list;
  list.resize(500, 400);
  list.show();
  Show(list, folder);
  int notified = 0;
  QObject::connect(&list, &CMediaListCtrl::notify, [&](int code) { notified += code == MLN_RENAMED; });
  ui_test::ScriptedDialogs dialogs;
  QStringList messages;
  dialogs.On<QMessageBox>([&](QMessageBox& box) {
    messages << box.text();
    return static_cast<int>(QMessageBox::Ok);
  });
  auto rename = [&](const QString& name, const QString& to) {
    list.clearSelection();
    list.selectRow(Row(list, name));
    list.BeginRename();
    EXPECT_TRUE(list.Editor()->isVisible());
    list.Editor()->setText(to);
    list.EndRename();
    ASSERT_TRUE(list.WaitForDescriptions());
  };
  list.selectRow(Row(list, QStringLiteral("a.b.mp4")));
  list.BeginRename();
  EXPECT_EQ(QStringLiteral("a.b"), list.Editor()->text());
  list.CancelRename();
  rename(QStringLiteral("a.b.mp4"), QStringLiteral("x"));
  EXPECT_TRUE(QFile::exists(folder + "/x.mp4"));
  EXPECT_FALSE(QFile::exists(folder + "/a.b.mp4"));
  EXPECT_EQ(1, notified);
  EXPECT_TRUE(messages.isEmpty());
  for (const char* bad : {"../escaped", "b folder/inside", "..", "", "a\\b"}) {
    messages.clear();
    rename(QStringLiteral("x.mp4"), QString::fromLatin1(bad));
    EXPECT_TRUE(QFile::exists(folder + "/x.mp4")) << bad;
    EXPECT_EQ(1, messages.size()) << bad;
  }
  EXPECT_FALSE(QFile::exists(folder + "/../escaped.mp4"));
  EXPECT_FALSE(QFile::exists(folder + "/b folder/inside.mp4"));
  // A name that exists is refused and reported; both files stay (names differ by case here).
  ui_test::CopyFile(sound, (folder + "/taken.mp4").toStdString());
  const qint64 taken_size = QFileInfo(folder + "/taken.mp4").size();
  messages.clear();
  rename(QStringLiteral("x.mp4"), QStringLiteral("taken"));
  EXPECT_TRUE(QFile::exists(folder + "/x.mp4"));
  EXPECT_EQ(taken_size, QFileInfo(folder + "/taken.mp4").size());
  EXPECT_EQ(1, messages.size());
}

TEST_F(MediaListTest, FailedDeletionsAreReported) {
  CMediaListCtrl list;
  Show(list, folder + "/a.dir");
  ui_test::CopyFile(video, (folder + "/a.dir/gone.mp4").toStdString());
  ui_test::CopyFile(video, (folder + "/a.dir/kept.mp4").toStdString());
  Show(list, folder + "/a.dir");
  ASSERT_EQ(2, list.GetItemCount());
  ui_test::ScriptedDialogs dialogs;
  QStringList messages;
  dialogs.On<QMessageBox>([&](QMessageBox& box) {
    messages << box.text();
    return static_cast<int>(box.standardButtons() & QMessageBox::Yes ? QMessageBox::Yes : QMessageBox::Ok);
  });
  list.selectAll();
  // The second file disappears behind the list's back: its deletion fails.
  QFile::remove(folder + "/a.dir/kept.mp4");
  list.DeleteSelected();
  EXPECT_FALSE(QFile::exists(folder + "/a.dir/gone.mp4"));
  ASSERT_EQ(2, messages.size());
  EXPECT_EQ(QStringLiteral("Do you really want to delete the selected items?"), messages[0]);
  EXPECT_TRUE(messages[1].contains(QStringLiteral("kept.mp4")));
  EXPECT_FALSE(messages[1].contains(QStringLiteral("gone.mp4")));
}

TEST_F(MediaListTest, PropertiesOfAVideoWithSoundInHashOrder) {
  CMediaListCtrl list;
  Show(list, folder);
  list.clearSelection();
  list.selectRow(Row(list, QStringLiteral("CLIP.MP4")));
  ui_test::ScriptedDialogs dialogs;
  QList<QPair<QString, QString>> rows;
  dialogs.On<CPropertiesDlg>([&](CPropertiesDlg& d) {
    rows = d.Rows();
    return static_cast<int>(QDialog::Accepted);
  });
  list.ShowProperties();
  QStringList names;
  for (const auto& r : rows) names << r.first;
  EXPECT_EQ(QStringList({"Contains video", "Video width", "Video height", "Number of audio channels",
                         "Audio sample rate", "Length in seconds", "Frame rate", "Audio resolution in bits",
                         "Contains audio", "Last modified"}),
            names);
  ASSERT_EQ(10, rows.size());
  EXPECT_EQ(QStringLiteral("320"), rows[1].second);
  EXPECT_EQ(QStringLiteral("240"), rows[2].second);
  EXPECT_EQ(QStringLiteral("48000"), rows[4].second);
  EXPECT_EQ(QStringLiteral("25.00"), rows[6].second);
}

TEST_F(MediaListTest, PlayStartsThePlayerWithThePathAsItsOneArgument) {
  ui_test::RecordingLauncher launcher;
  CMediaListCtrl list;
  Show(list, folder);
  list.setCurrentIndex(list.model()->index(Row(list, QStringLiteral("CLIP.MP4")), 2));
  list.PlayFocusedFile();
  EXPECT_EQ((std::vector<std::vector<std::string>>{{"Parvane.exe", (folder + "/CLIP.MP4").toStdString()}}),
            launcher.started);
  // A folder row plays nothing.
  list.setCurrentIndex(list.model()->index(0, 2));
  list.PlayFocusedFile();
  EXPECT_EQ(1u, launcher.started.size());
}

// The default launcher hands the path over untouched: quotes, blanks and backslashes in a name are
// not taken for command-line syntax. A stand-in player on the search path writes what it was given.
TEST_F(MediaListTest, ThePlayerGetsANameWithQuotesAndBlanksAsItIs) {
  const QString bin = QString::fromStdString(suite_test::make_temp_dir("player-bin"));
  const QString got = bin + "/arguments";
  {
    std::ofstream script((bin + "/Parvane.exe").toStdString());
    script << "#!/bin/sh\nprintf '%s\\n' \"$#\" \"$@\" > '" << got.toStdString() << ".part'\nmv '"
           << got.toStdString() << ".part' '" << got.toStdString() << "'\n";
  }
  QFile::setPermissions(bin + "/Parvane.exe", QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
  const QByteArray path = qgetenv("PATH");
  qputenv("PATH", bin.toLocal8Bit() + ":" + path);
  for (const QString name : {QStringLiteral("a\"b.mp4"), QStringLiteral("it's \"q\" \\ x.mp4")}) {
    SCOPED_TRACE(name.toStdString());
    QFile::remove(got);
    ui_test::CopyFile(video, (folder + "/" + name).toStdString());
    CMediaListCtrl list;
    Show(list, folder);
    list.setCurrentIndex(list.model()->index(Row(list, name), 2));
    list.PlayFocusedFile();
    ASSERT_TRUE(ui_test::WaitFor([&] { return QFile::exists(got); }, 20000));
    QFile file(got);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_EQ("1\n" + (folder + "/" + name).toUtf8() + "\n", file.readAll());
  }
  qputenv("PATH", path);
}

}  // namespace

namespace {

// File names in Chinese, Japanese or Korean script draw as their glyphs, not as empty boxes (which
// would all look alike): the install puts a CJK font on the machine for the list's font to fall
// back to.
TEST(MediaListFont, CjkNamesDrawAsTheirGlyphs) {
  ui_test::App();
  CMediaListCtrl list;
  auto draw = [&list](const QString& text) {
    QImage image(48, 32, QImage::Format_RGB32);
    image.fill(Qt::white);
    QPainter p(&image);
    p.setFont(list.font());
    p.setPen(Qt::black);
    p.drawText(image.rect(), Qt::AlignCenter, text);
    return image;
  };
  const QImage sun = draw(QStringLiteral("\u65E5")), book = draw(QStringLiteral("\u672C"));
  EXPECT_NE(draw(QString()), sun) << "something is drawn";
  EXPECT_NE(sun, book);
  EXPECT_NE(sun, draw(QStringLiteral("\u3042")));
  EXPECT_NE(sun, draw(QStringLiteral("\uD55C")));
}

}  // namespace
