// The slide-show source: SlideShow.xml (damaged, mutated, unchanged, saved by several processes at
// once, killed while saving), slide order, missing files, timeline times, the document's devices.
#include <gtest/gtest.h>

#include <sandrel/kestrin_doc.h>
#include <sandrel/slideshow_source.h>
#include <sandrel/task.h>
#include <win32/known_folders.h>
#include <win32/strings.h>

#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <random>
#include <spawn.h>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sandrel_test/transfer_fixture.h>
#include <suite_test/mutate.h>

using namespace sandrel;
using win32::utf16_to_utf8;
using win32::utf8_to_utf16;

namespace {

// Checks the slide-show device inside real documents and, for saves that are killed, run out of
// space or race each other, in separate saver processes. A document loads the show file when it is
// made and saves a changed show when it is destroyed, so several tests use an inner scope to force
// the save and then read the file back. SetUp removes the show's folder, so each test starts
// without a saved show. Expected texts of saver runs come from parsing and formatting the same
// show here, which allows whole files to be compared byte for byte.
std::string ReadText(const std::string& path) {
  std::ostringstream s;
  s << std::ifstream(path).rdbuf();
  return s.str();
}

// This must be the path the document itself loads from and saves to. SetUp deletes its whole
// parent folder.
std::string ShowFile() {
  return win32::known_folder_path(CSIDL_APPDATA) + "/Ubrex Digital Media/SlideShow.xml";
}

// The stream is a temporary that is closed at the end of the statement, so the bytes are in the
// file before the caller's next line. Writing a std::string keeps NUL bytes.
void WriteBytes(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// The files of a folder whose names start with the prefix.
std::vector<std::string> FilesStartingWith(const std::string& folder, const std::string& prefix) {
  std::vector<std::string> found;
  // With the error code a missing folder gives an empty list instead of an exception.
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(folder, ec))
    if (e.path().filename().string().starts_with(prefix)) found.push_back(e.path().string());
  // Directory order is unspecified, and callers compare the result with fixed lists.
  std::sort(found.begin(), found.end());
  return found;
}

// Tells whether a file was touched: replacing it by another file changes the inode, writing into
// it changes the time.
struct FileId {
  ino_t inode = 0;
  timespec mtime{};
  bool operator==(const FileId& o) const {
    return inode == o.inode && mtime.tv_sec == o.mtime.tv_sec && mtime.tv_nsec == o.mtime.tv_nsec;
  }
};
// A file that cannot be examined gives inode 0 and time 0, so two missing files compare equal.
FileId IdOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return {};
  return {st.st_ino, st.st_mtim};
}

// The saver process (slideshow_saver FILE COUNT SHOW...), its standard output on a pipe when asked.
pid_t StartSaver(const std::vector<std::string>& args, int* out_fd) {
  std::vector<std::string> all = {SLIDESHOW_SAVER};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // The pointers lead into the strings of "all", which must not grow or change from here until the
  // spawn.
  for (std::string& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  int fds[2] = {-1, -1};
  if (out_fd) {
    if (pipe(fds) != 0) return -1;
    // The child writes its dots to the pipe as descriptor 1. Both original ends are then closed in
    // it, so descriptor 1 is its sole hold on the pipe.
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    posix_spawn_file_actions_addclose(&actions, fds[1]);
  } else {
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  }
  pid_t pid = -1;
  // posix_spawn returns an error number instead of setting errno; callers see a failed start as
  // pid -1.
  if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  if (out_fd) {
    // The parent must drop its copy of the write end. Otherwise a read after the saver's death
    // would block instead of returning 0. The caller closes the read end.
    close(fds[1]);
    *out_fd = fds[0];
  }
  return pid;
}

// Returns the raw wait status, so 0 means a normal exit with code 0. A wait interrupted by a
// signal is repeated.
int WaitFor(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
  return status;
}

class SlideShowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(sandrel_test::RegisterTransferModules());
    dir_ = sandrel_test::NewFolder("slides");
    // One byte is enough: the tests use these files as pictures that exist, next to names that do
    // not.
    for (const char* name : {"a.png", "b.png", "c.png"}) std::ofstream(dir_ + "/" + name) << "x";
    std::filesystem::remove_all(std::filesystem::path(ShowFile()).parent_path());
  }
  // Kind 0 asks for a source; the tests below use kind 1 to find "My Computer" as a target. The
  // result is null if the device is missing or of another type.
  CSlideShowSrcDev* Device(CKestrinDoc& doc) {
    return dynamic_cast<CSlideShowSrcDev*>(doc.FindDeviceByName(u"Slide Show", 0));
  }
  // Made with new because the device's list holds raw pointers, which go to it with InsertSlide.
  CSlideInfo* Slide(const std::string& name, float seconds) {
    auto* s = new CSlideInfo();
    s->path = utf8_to_utf16(dir_ + "/" + name);
    s->duration = seconds;
    return s;
  }
  std::string dir_;
  sandrel_test::FakeUi ui_;
  sandrel_test::FakePower power_;
};

TEST_F(SlideShowTest, TheDocumentListsTheSourcesInTheirOrder) {
  CKestrinDoc doc(ui_, power_);
  // Just the first five places are fixed, so a document may list more devices after them.
  ASSERT_GE(doc.GetDevices().size(), 5u);
  const char16_t* names[] = {u"My Computer", u"Video DVD", u"YouTube", u"Slide Show", u"Audio CD"};
  for (size_t i = 0; i < std::size(names); ++i) {
    EXPECT_EQ(names[i], doc.GetDevices()[i]->GetName()) << i;
    EXPECT_EQ(0, doc.GetDevices()[i]->GetKind()) << i;
  }
}

TEST_F(SlideShowTest, InsertionGoesAfterTheIndexOrFirst) {
  CKestrinDoc doc(ui_, power_);
  CSlideShowSrcDev* dev = Device(doc);
  ASSERT_TRUE(dev);
  dev->InsertSlide(-1, Slide("a.png", 5));
  dev->InsertSlide(-1, Slide("b.png", 5));  // no selection: first
  dev->InsertSlide(0, Slide("c.png", 5));   // after the first
  // The list grows as a; b a; b c a; and, since 7 is no valid index, a b c a.
  dev->InsertSlide(7, Slide("a.png", 1));   // outside the list: first
  std::vector<std::string> order;
  for (CSlideInfo* s : dev->GetSlides())
    order.push_back(std::filesystem::path(utf16_to_utf8(s->path)).filename());
  EXPECT_EQ((std::vector<std::string>{"a.png", "b.png", "c.png", "a.png"}), order);
  // 1 + 5 + 5 + 5 gives 16. Changing the first slide from 1 to 5 in place must give 20, so the sum
  // cannot be one remembered from the insertions.
  EXPECT_DOUBLE_EQ(16.0, dev->GetSelectedDuration());
  dev->GetSlides().front()->duration = 5;
  EXPECT_DOUBLE_EQ(20.0, dev->GetSelectedDuration());
}

TEST_F(SlideShowTest, TheShowIsKeptEvenWhenTheMakersFolderIsMissing) {
  {
    CKestrinDoc doc(ui_, power_);
    CSlideShowSrcDev* dev = Device(doc);
    // Both slides go in at the front, so the second insertion, a.png, is written first. The
    // scope's end destroys the document, which has to create the folder that SetUp removed.
    dev->InsertSlide(-1, Slide("b.png", 3));
    dev->InsertSlide(-1, Slide("a.png", 2.5f));
  }
  const std::string text = ReadText(ShowFile());
  const std::string a = dir_ + "/a.png", b = dir_ + "/b.png";
  // Durations are written with two decimals, and the audio element is present even without music.
  EXPECT_EQ("<?xml version=\"1.0\" ?>\n<slideshow>\n    <slide source=\"" + a +
                "\" duration=\"2.50\" />\n    <slide source=\"" + b +
                "\" duration=\"3.00\" />\n    <audio source=\"\" />\n</slideshow>\n",
            text);
  CKestrinDoc doc(ui_, power_);
  CSlideShowSrcDev* dev = Device(doc);
  ASSERT_EQ(2u, dev->GetSlides().size());
  EXPECT_EQ(utf8_to_utf16(a), dev->GetSlides()[0]->path);
  EXPECT_FLOAT_EQ(2.5f, dev->GetSlides()[0]->duration);
  EXPECT_TRUE(dev->GetMusicPath().empty());
}

TEST_F(SlideShowTest, LoadingKeepsMissingPicturesAndReadsDurations) {
  const std::string show = dir_ + "/show.xml";
  // Covers a missing file, a slide without a source, a duration with a leading blank, one that is
  // no number, one left out, and a second audio element.
  std::ofstream(show) << "<?xml version=\"1.0\" ?><slideshow>"
                      << "<slide source=\"" << dir_ << "/a.png\" duration=\"7\"/>"
                      << "<slide source=\"" << dir_ << "/gone.png\" duration=\"1\"/>"
                      << "<slide duration=\"1\"/>"
                      << "<slide source=\"" << dir_ << "/c.png\" duration=\" 1.5\"/>"
                      << "<slide source=\"" << dir_ << "/b.png\" duration=\"soon\"/>"
                      << "<slide source=\"" << dir_ << "/b.png\"/>"
                      << "<audio source=\"" << dir_ << "/tune.mp3\"/><audio source=\"second\"/></slideshow>";
  CKestrinDoc doc(ui_, power_);
  CSlideShowSrcDev* dev = Device(doc);
  dev->LoadSlideShow(utf8_to_utf16(show));
  struct Want {
    const char* name;
    float seconds;
  };
  // A picture on a drive that is not plugged in stays in the show; a slide without a source has
  // nothing to keep.
  const Want want[] = {{"a.png", 7}, {"gone.png", 1}, {"c.png", 1.5f}, {"b.png", 0}, {"b.png", 5}};
  // Six slides are in the file and five stay. " 1.5" reads as 1.5, "soon" as 0 and a missing
  // duration as 5; of the two audio elements the first counts.
  ASSERT_EQ(std::size(want), dev->GetSlides().size());
  for (size_t i = 0; i < std::size(want); ++i) {
    EXPECT_EQ(utf8_to_utf16(dir_ + "/" + want[i].name), dev->GetSlides()[i]->path) << i;
    EXPECT_FLOAT_EQ(want[i].seconds, dev->GetSlides()[i]->duration) << i;
  }
  EXPECT_EQ(utf8_to_utf16(dir_ + "/tune.mp3"), dev->GetMusicPath());
  EXPECT_TRUE(ui_.errors.empty());
}

// Whatever the file holds, the program starts: a show that is not one is kept aside whole and the
// user is told; the empty show that replaces it is not written over anything.
TEST_F(SlideShowTest, DamagedShowsAreKeptAsideAndReported) {
  const std::string good =
      "<?xml version=\"1.0\" ?>\n<slideshow>\n    <slide source=\"" + dir_ +
      "/a.png\" duration=\"2.50\" />\n    <slide source=\"" + dir_ +
      "/caf\xC3\xA9.png\" duration=\"3.00\" />\n    <audio source=\"\" />\n</slideshow>\n";
  // Four bytes before the second duration lies inside the picture's file name, so the text stops
  // at ".p" with the quote of the source still open.
  const size_t in_element = good.find("duration=\"3.00\"") - 4;
  // One past the start of the two-byte character keeps its first byte and drops the second.
  const size_t in_utf8 = good.find("\xC3\xA9") + 1;
  struct Case {
    const char* name;
    std::string bytes;
    const char* reason;
  };
  // The reasons are matched as parts of the message. The NUL is added as a one-character
  // std::string because a literal would end at it; 60 bytes stand before it, hence offset 60.
  const Case cases[] = {
      {"junk byte before the declaration", "x" + good, "no element at the start (byte 0)"},
      {"cut inside an element", good.substr(0, in_element), "Error"},
      {"cut inside a UTF-8 sequence", good.substr(0, in_utf8), "Error"},
      {"cut before the end tag", good.substr(0, good.rfind("</slideshow>")), "Error"},
      {"another document", "<?xml version=\"1.0\" ?><other><slide source=\"x\"/></other>",
       "no \"slideshow\" element"},
      {"empty file", "", "Error document empty"},
      {"a NUL inside", good.substr(0, 60) + std::string(1, '\0') + good.substr(60), "NUL byte at offset 60"},
  };
  const std::string folder = std::filesystem::path(ShowFile()).parent_path();
  for (const Case& c : cases) {
    // Starting from an empty folder keeps the count of files kept aside at one per case.
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder);
    WriteBytes(ShowFile(), c.bytes);
    sandrel_test::FakeUi ui;
    {
      CKestrinDoc doc(ui, power_);
      EXPECT_TRUE(Device(doc)->GetSlides().empty()) << c.name;
      // Checked while the document lives: the error comes from loading in its constructor. The
      // file checks after the scope also cover what the destructor does.
      ASSERT_EQ(1u, ui.errors.size()) << c.name;
      EXPECT_NE(std::string::npos, ui.errors[0].find("\"" + ShowFile() + "\" is damaged (")) << ui.errors[0];
      EXPECT_NE(std::string::npos, ui.errors[0].find(c.reason)) << c.name << ": " << ui.errors[0];
      EXPECT_NE(std::string::npos, ui.errors[0].find("It was kept as \"" + ShowFile() + ".corrupt-"))
          << ui.errors[0];
    }
    EXPECT_TRUE(ui.messages.empty()) << c.name;
    EXPECT_FALSE(std::filesystem::exists(ShowFile())) << c.name << ": the empty show is not written";
    const auto aside = FilesStartingWith(folder, "SlideShow.xml.corrupt-");
    ASSERT_EQ(1u, aside.size()) << c.name;
    EXPECT_EQ(c.bytes, ReadText(aside[0])) << c.name << ": kept whole";
  }
}

// A show that cannot be read at all (here a link that loops) is neither moved nor replaced, even
// when the user changed the show: the save is refused and said.
TEST_F(SlideShowTest, AShowThatCannotBeReadIsNeverReplaced) {
  const std::string folder = std::filesystem::path(ShowFile()).parent_path();
  std::filesystem::create_directories(folder);
  // The link names itself, so opening it fails with "Too many levels of symbolic links".
  std::filesystem::create_symlink("SlideShow.xml", ShowFile());
  {
    // This scope uses its own FakeUi, so the second document's error is the first one in ui_.
    sandrel_test::FakeUi ui;
    { CKestrinDoc doc(ui, power_); }
    EXPECT_EQ(1u, ui.errors.size());
    EXPECT_TRUE(ui.messages.empty()) << "an untouched show needs no saving";
  }
  {
    CKestrinDoc doc(ui_, power_);
    ASSERT_EQ(1u, ui_.errors.size());
    EXPECT_NE(std::string::npos, ui_.errors[0].find("cannot be read (Too many levels of symbolic links)"))
        << ui_.errors[0];
    // The insertion makes the show differ from what was loaded, so the destructor tries to save.
    // Its message can therefore be checked only after the scope.
    Device(doc)->InsertSlide(-1, Slide("a.png", 2));
  }
  ASSERT_EQ(1u, ui_.messages.size());
  EXPECT_NE(std::string::npos, ui_.messages[0].find("The slide show could not be saved to \"" + ShowFile()))
      << ui_.messages[0];
  EXPECT_TRUE(std::filesystem::is_symlink(ShowFile()));
  // The trailing dot leaves the link itself out of the search. No copy kept aside, temporary file
  // or lock file may have appeared.
  EXPECT_TRUE(FilesStartingWith(folder, "SlideShow.xml.").empty());
}

TEST_F(SlideShowTest, AnUnchangedShowIsNotWrittenAChangedOneIsReplacedWhole) {
  const std::string folder = std::filesystem::path(ShowFile()).parent_path();
  std::filesystem::create_directories(folder);
  // Written by hand: the program would lay it out differently, yet leaves it alone.
  const std::string mine = "<?xml version=\"1.0\"?><slideshow><slide source=\"" + dir_ +
                           "/a.png\" duration=\"4\"/><slide source=\"/media/stick/gone.png\" duration=\"2\"/>"
                           "<audio source=\"\"/></slideshow>";
  WriteBytes(ShowFile(), mine);
  // A time far in the past makes a rewrite visible even when the test runs within one tick of the
  // file system's clock. The identity is taken after this change.
  timespec old[2] = {{1000000000, 0}, {1000000000, 0}};
  utimensat(AT_FDCWD, ShowFile().c_str(), old, 0);
  const FileId before = IdOf(ShowFile());
  {
    CKestrinDoc doc(ui_, power_);
    ASSERT_EQ(2u, Device(doc)->GetSlides().size());
  }
  EXPECT_EQ(mine, ReadText(ShowFile()));
  EXPECT_TRUE(before == IdOf(ShowFile())) << "an unchanged show keeps its file, inode and time";
  {
    CKestrinDoc doc(ui_, power_);
    // The duration is set straight in the slide, with no call that announces a change, so the
    // document has to notice it from the show's content.
    Device(doc)->GetSlides()[0]->duration = 6;
  }
  EXPECT_FALSE(before == IdOf(ShowFile()));
  EXPECT_EQ(
      "<?xml version=\"1.0\" ?>\n<slideshow>\n    <slide source=\"" + dir_ +
          "/a.png\" duration=\"6.00\" />\n    <slide source=\"/media/stick/gone.png\" duration=\"2.00\" />\n"
          "    <audio source=\"\" />\n</slideshow>\n",
      ReadText(ShowFile()))
      << "the missing picture is kept";
  // The lock file stays after a save; its name also starts with the prefix, so it is the one entry
  // expected.
  EXPECT_EQ(std::vector<std::string>{ShowFile() + ".lock"}, FilesStartingWith(folder, "SlideShow.xml."))
      << "no temporary file is left";
  EXPECT_TRUE(ui_.errors.empty());
  EXPECT_TRUE(ui_.messages.empty());
}

// Pictures and music that are missing, or whose names no file can have, are kept and named when
// the show is transferred or previewed, which then does not happen.
TEST_F(SlideShowTest, MissingFilesStopTheTransferAndAreNamed) {
  // Three ways for a picture to be unusable: a link to itself, a name of 304 characters, which is
  // over the usual limit of 255, and a file that does not exist.
  const std::string loop = dir_ + "/loop.png";
  std::filesystem::create_symlink("loop.png", loop);
  const std::string long_name = dir_ + "/" + std::string(300, 'n') + ".png";
  const std::string show = dir_ + "/show.xml";
  std::ofstream(show) << "<?xml version=\"1.0\" ?><slideshow><slide source=\"" << dir_
                      << "/a.png\" duration=\"1\"/><slide source=\"" << dir_ << "/gone.png\" duration=\"1\"/>"
                      << "<slide source=\"" << loop << "\" duration=\"1\"/><slide source=\"" << long_name
                      << "\" duration=\"1\"/><audio source=\"" << dir_ << "/gone.mp3\"/></slideshow>";
  CKestrinDoc doc(ui_, power_);
  CSlideShowSrcDev* dev = Device(doc);
  dev->LoadSlideShow(utf8_to_utf16(show));
  ASSERT_EQ(4u, dev->GetSlides().size());
  auto* computer = dynamic_cast<CTargetDevice*>(doc.FindDeviceByName(u"My Computer", 1));
  doc.AddTasks(dev, nullptr, computer);
  EXPECT_TRUE(doc.GetQueue().empty());
  EXPECT_FALSE(dev->ShowPreview());
  // One message comes from AddTasks and one from ShowPreview. Both list the files in show order
  // with the music last; a.png exists and is not named.
  ASSERT_EQ(2u, ui_.messages.size());
  EXPECT_EQ(ui_.messages[0], ui_.messages[1]);
  EXPECT_EQ("The slide show cannot be made: these files are missing or cannot be read:\n\"" + dir_ +
                "/gone.png\": No such file or directory\n\"" + loop +
                "\": Too many levels of symbolic links\n\"" + long_name + "\": File name too long\n\"" +
                dir_ + "/gone.mp3\": No such file or directory",
            ui_.messages[0]);

  // A duration that is no time fails the timeline instead of overflowing it.
  for (const char* duration : {"nan", "1e30", "-inf"}) {
    std::ofstream(show) << "<?xml version=\"1.0\" ?><slideshow><slide source=\"" << dir_
                        << "/a.png\" duration=\"" << duration << "\"/></slideshow>";
    // The load accepts such durations and keeps the slide; it is BuildTimeline that refuses. Times
    // count in units of 100 ns, so 1e30 seconds would be 1e37 units, far above the 64-bit limit of
    // about 9.2e18.
    dev->LoadSlideShow(utf8_to_utf16(show));
    ASSERT_EQ(1u, dev->GetSlides().size());
    EXPECT_EQ(E_INVALIDARG, dev->BuildTimeline()) << duration;
  }
}

// Seeded mutations of a show (bytes changed, cut, inserted, removed) loaded by the device: each
// either loads, leaving the file as it was, or is refused with the file kept aside whole.
TEST_F(SlideShowTest, MutatedShowsLoadOrAreKeptAside) {
  const std::string folder = std::filesystem::path(ShowFile()).parent_path();
  std::filesystem::create_directories(folder);
  const std::string seed =
      "<?xml version=\"1.0\" ?>\n<slideshow>\n    <slide source=\"" + dir_ +
      "/a.png\" duration=\"2.50\" />\n    <slide source=\"/media/stick/\xE6\x97\xA5\xE6\x9C\xAC.png\" "
      "duration=\"3.00\" />\n    <slide source=\"" +
      dir_ +
      "/b &amp; c.png\" duration=\"5.00\" />\n    <audio source=\"/music/caf\xC3\xA9.mp3\" />\n"
      "</slideshow>\n";
  suite_test::Mutations how;
  how.max_edits = 6;
  how.erase_max = 24;
  // Fragments that tend to break a parser: UTF-8 sequences without their last bytes, markup that
  // is opened but not closed, an unfinished character reference and a NUL.
  how.pieces = {"<slide source=\"",  "\xE2\x82", "\xF0", "\" />", "</", "&#x", "<!--", "]]>", "\"",
                std::string(1, '\0')};
  // The fixed seed gives the same mutations on each run, so the round number in a failure is
  // enough to find its input.
  suite_test::Mutator<std::string> mutator(20261215, {seed}, how);
  CKestrinDoc doc(ui_, power_);
  CSlideShowSrcDev* dev = Device(doc);
  int loaded = 0, refused = 0;
  for (int round = 0; round < 2000; ++round) {
    const std::string v = mutator.Next();
    WriteBytes(ShowFile(), v);
    // Whether the error count grows tells how the device judged the file; that verdict must agree
    // with a separate parse of the same bytes.
    const size_t errors = ui_.errors.size();
    dev->LoadSlideShow(utf8_to_utf16(ShowFile()));
    CSlideShowData parsed;
    const bool parses = ParseSlideShow(v, &parsed, nullptr);
    if (ui_.errors.size() == errors) {
      ++loaded;
      ASSERT_TRUE(parses) << round;
      ASSERT_EQ(v, ReadText(ShowFile())) << round << ": a loaded show stays as it was";
      ASSERT_EQ(parsed.slides.size(), dev->GetSlides().size()) << round;
      // What loads is written so that it reads back to the same show.
      const std::string once = FormatSlideShow(dev->GetSlides(), dev->GetMusicPath());
      CSlideShowData again;
      ASSERT_TRUE(ParseSlideShow(once, &again, nullptr)) << round;
      std::vector<CSlideInfo*> slides;
      for (CSlideInfo& s : again.slides) slides.push_back(&s);
      // The texts are compared, not the slides of the first parse, because two decimals may round
      // a mutated duration. Once written, a show must format to the same text again.
      ASSERT_EQ(once, FormatSlideShow(slides, again.music)) << round;
    } else {
      ++refused;
      ASSERT_FALSE(parses) << round;
      ASSERT_EQ(errors + 1, ui_.errors.size()) << round;
      ASSERT_FALSE(std::filesystem::exists(ShowFile())) << round;
      const auto aside = FilesStartingWith(folder, "SlideShow.xml.corrupt-");
      ASSERT_EQ(1u, aside.size()) << round;
      ASSERT_EQ(v, ReadText(aside[0])) << round << ": kept aside whole";
      ASSERT_TRUE(dev->GetSlides().empty()) << round;
      // Removed so that the next refusal again finds exactly one file.
      std::filesystem::remove(aside[0]);
    }
  }
  // Keeps the test meaningful: if the mutations nearly all loaded or nearly all failed, one branch
  // would hardly be tested.
  EXPECT_GT(loaded, 100);
  EXPECT_GT(refused, 100);
  // The document ends on the last show loaded, unchanged: nothing is written.
  std::filesystem::remove(ShowFile());
}

// Durations run from 1 to 9 and start over, so slide 9 gets 1 again. The layout is deliberately
// not that of a save; Saved converts it.
std::string ShowWith(const std::string& dir, int slides, const std::string& music) {
  std::string text = "<?xml version=\"1.0\" ?><slideshow>";
  for (int i = 0; i < slides; ++i)
    text += "<slide source=\"" + dir + "/p" + std::to_string(i) + ".png\" duration=\"" +
            std::to_string(i % 9 + 1) + "\"/>";
  return text + "<audio source=\"" + music + "\"/></slideshow>";
}

// The text a show is saved as.
std::string Saved(const std::string& show_file) {
  // A save turns duration="4" into "4.00" and lays the file out anew, so the expected text goes
  // through the same parser and formatter as in the saver.
  CSlideShowData show;
  EXPECT_TRUE(ParseSlideShow(ReadText(show_file), &show, nullptr));
  std::vector<CSlideInfo*> slides;
  for (CSlideInfo& s : show.slides) slides.push_back(&s);
  return FormatSlideShow(slides, show.music);
}

// SIGKILL at chosen moments of a save, 50 times: the file is always the old show or the new one,
// whole.
TEST_F(SlideShowTest, AKilledSaveLeavesTheOldOrTheNewShow) {
  const std::string a = dir_ + "/a.xml", b = dir_ + "/b.xml", file = dir_ + "/kept/SlideShow.xml";
  // One show has 62 slides and the other 3, so a cut or mixed file equals neither text.
  std::ofstream(a) << ShowWith(dir_, 62, "");
  std::ofstream(b) << ShowWith(dir_, 3, dir_ + "/tune.mp3");
  const std::string text_a = Saved(a), text_b = Saved(b);
  // One complete save first, so that there is an old show to lose in the first round. The folder
  // "kept" is left for the save to create.
  ASSERT_EQ(0, WaitFor(StartSaver({file, "1", a}, nullptr)));
  ASSERT_EQ(text_a, ReadText(file));
  std::mt19937 rng(5150);
  for (int round = 0; round < 50; ++round) {
    int out = -1;
    // Count 0 keeps the saver writing a and b in turn until it is killed. The folder is not
    // cleared between rounds, so a new saver also has to cope with what a killed one left behind.
    const pid_t pid = StartSaver({file, "0", a, b}, &out);
    ASSERT_GT(pid, 0);
    // The k-th dot is written as the k-th save starts.
    const int saves = 1 + static_cast<int>(rng() % 12);
    for (int seen = 0; seen < saves;) {
      char dots[16];
      // Reads at most the dots still missing. With 5 wanted and 3 seen it asks for 2, so the loop
      // stops at the chosen save and does not run past it.
      const ssize_t n = read(out, dots, std::min<size_t>(sizeof dots, static_cast<size_t>(saves - seen)));
      ASSERT_GT(n, 0) << "the saver ended early";
      seen += static_cast<int>(n);
    }
    kill(pid, SIGKILL);
    const int status = WaitFor(pid);
    close(out);
    // Death by a signal shows that the saver was still running and had not ended through an error
    // of its own.
    EXPECT_TRUE(WIFSIGNALED(status)) << round;
    const std::string now = ReadText(file);
    EXPECT_TRUE(now == text_a || now == text_b) << round << ": " << now.substr(0, 200);
  }
}

// A disk that fills up during a save leaves the old show whole and the save says why.
TEST_F(SlideShowTest, AFullDiskLeavesTheOldShow) {
  // The small file system is mounted in a private user and mount namespace; where the system does
  // not allow one, the test is skipped.
  if (sandrel_test::Shell("unshare -rm true 2>/dev/null") != 0)
    GTEST_SKIP() << "no mount namespace for a small tmpfs";
  const std::string a = dir_ + "/a.xml", big = dir_ + "/big.xml", full = dir_ + "/full";
  std::ofstream(a) << ShowWith(dir_, 62, "");
  std::ofstream(big) << ShowWith(dir_, 3000, "");
  std::filesystem::create_directories(full);
  // Exit codes tell the stages apart: 99 for the mount, 98 for the first save, otherwise the
  // second save's own status. The results are copied out to dir_ because the tmpfs is gone once
  // the namespace ends.
  std::ofstream(dir_ + "/run.sh") << "mount -t tmpfs -o size=64k tmpfs '" << full
                                  << "' || exit 99\n'" SLIDESHOW_SAVER "' '" << full << "/SlideShow.xml' 1 '"
                                  << a << "' >/dev/null || exit 98\n'" SLIDESHOW_SAVER << "' '" << full
                                  << "/SlideShow.xml' 1 '" << big << "' >/dev/null 2>'" << dir_
                                  << "/err'\nstatus=$?\ncat '" << full << "/SlideShow.xml' >'" << dir_
                                  << "/left'\nls -A '" << full << "' >'" << dir_ << "/names'\nexit $status\n";
  // 3000 slides take at least 40 bytes each besides their paths, about 120000 bytes against the
  // 65536 of the tmpfs, so the second save must fail and the saver exits with 1.
  EXPECT_EQ(1, sandrel_test::Shell("unshare -rm sh '" + dir_ + "/run.sh'"));
  EXPECT_EQ("slideshow_saver: No space left on device\n", ReadText(dir_ + "/err"));
  EXPECT_EQ(Saved(a), ReadText(dir_ + "/left"));
  EXPECT_EQ("SlideShow.xml\nSlideShow.xml.lock\n", ReadText(dir_ + "/names")) << "no temporary file is left";
}

// Four programs saving different shows at the same time: the file ends as one of them, whole.
TEST_F(SlideShowTest, FourProcessesSavingAtOnceLeaveOneWholeShow) {
  const std::string file = dir_ + "/shared/SlideShow.xml";
  std::vector<std::string> texts;
  std::vector<pid_t> savers;
  for (int i = 0; i < 4; ++i) {
    const std::string show = dir_ + "/show" + std::to_string(i) + ".xml";
    // The shows have 10, 30, 50 and 70 slides, and the odd ones have music, so the four texts
    // differ clearly.
    std::ofstream(show) << ShowWith(dir_, 10 + 20 * i, i % 2 ? dir_ + "/tune.mp3" : "");
    texts.push_back(Saved(show));
    savers.push_back(StartSaver({file, "40", show}, nullptr));
  }
  // Exit code 0 means that all 40 saves of that process succeeded: competing for the file may
  // delay a save but not fail it.
  for (pid_t pid : savers) EXPECT_EQ(0, WaitFor(pid));
  const std::string now = ReadText(file);
  EXPECT_NE(texts.end(), std::find(texts.begin(), texts.end(), now)) << now.substr(0, 200);
  EXPECT_EQ(std::vector<std::string>{file + ".lock"}, FilesStartingWith(dir_ + "/shared", "SlideShow.xml."));
}

TEST_F(SlideShowTest, TheTimelineRunsToTheEndOfTheLastPicture) {
  CKestrinDoc doc(ui_, power_);
  CSlideShowSrcDev* dev = Device(doc);
  dev->InsertSlide(-1, Slide("c.png", 0.00000001f));
  dev->InsertSlide(-1, Slide("b.png", 3));
  dev->InsertSlide(-1, Slide("a.png", 2.5f));
  ASSERT_EQ(S_OK, dev->BuildTimeline());
  // Insertion at the front gives a, b, c. 2.5 s + 3 s is 5.5 s or 55000000 units of 100 ns; the
  // last picture's 0.1 unit comes to nothing.
  EXPECT_EQ(55000000, dev->GetTotalDuration()) << "a picture of 0.00000001 s ends where it starts";
  IRenderEngine* engine = dev->GetRenderEngine();
  ASSERT_TRUE(engine);
  ComPtr<IPin> video, audio, none;
  // Group 0 is video and group 1 audio, which is there although the show has no music; there is no
  // third group.
  ASSERT_EQ(S_OK, engine->GetGroupOutputPin(0, video.put()));
  ASSERT_EQ(S_OK, engine->GetGroupOutputPin(1, audio.put()));
  EXPECT_NE(S_OK, engine->GetGroupOutputPin(2, none.put()));

  // One task per transfer whatever files are named; the target is not asked to prepare.
  std::vector<ITask*> tasks;
  std::vector<CString> files = {u"/ignored.avi"};
  auto* computer = dynamic_cast<CTargetDevice*>(doc.FindDeviceByName(u"My Computer", 1));
  ASSERT_TRUE(dev->CreateTasks(tasks, computer, &files));
  ASSERT_EQ(1u, tasks.size());
  auto* task = dynamic_cast<CTranscodeTask*>(tasks[0]);
  EXPECT_EQ(u"Slide Show", task->GetItemName());
  EXPECT_TRUE(task->GetSourceLocation().empty());
  EXPECT_FALSE(task->IsAudioItem());
  ComPtr<IGraphBuilder> graph;
  ASSERT_EQ(S_OK, dev->GetRenderEngine()->GetFilterGraph(graph.put()));
  // The task works on the graph of the device's own engine, not on a separate one.
  EXPECT_EQ(graph.get(), task->GetGraph());
  // The task was never handed to the document's queue, so the test has to delete it.
  delete task;
}

}  // namespace
