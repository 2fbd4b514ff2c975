// The removable-drive and phone targets through the program's send-to, as a user runs it:
// `Sandrel "/sendto=Netbook" FILE`, "Sony PSP", "Cell Phone". Drive letters are mapped onto folders
// of the test (SUITE_DRIVE_MAP), so no stick or console is needed.
#include <gtest/gtest.h>

#include <sandrel/kestrin_app.h>
#include <suite_test/test_env.h>
#include <sys/stat.h>
#include <win32/known_folders.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include <sandrel_test/transfer_fixture.h>

using namespace sandrel_test;
namespace fs = std::filesystem;

namespace {

// The status is -1 until the program has run, a value that no exit status read from the shell can
// have.
struct Result {
  int status = -1;
  std::string out, err;
};

// A file that cannot be opened gives an empty string, so a missing log compares like an empty one.
std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The program's own messages: stderr without the AVC encoder filter's settings report.
std::string ProgramMessages(const std::string& err) {
  std::string out, line;
  // The added newline ends a last line that has none of its own; without it that line would be
  // lost. Blank lines are dropped, so an empty result means the program had nothing to say.
  for (char c : err + "\n") {
    if (c != '\n') {
      line += c;
      continue;
    }
    if (!line.empty() && line.find("H.264 Validation") == std::string::npos) out += line + "\n";
    line.clear();
  }
  return out;
}

// Sorted because a directory iterator gives no fixed order. It lists one level, folders included,
// and throws when the folder does not exist.
std::vector<std::string> Names(const std::string& folder) {
  std::vector<std::string> names;
  for (auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

class DeviceSendToTest : public ::testing::Test {
 protected:
  // Runs once for a whole suite, before its first test, since the module registration outlasts a
  // single test.
  static void SetUpTestSuite() {
    std::string missing;
    ASSERT_TRUE(RegisterTransferModules(&missing)) << missing;
  }
  void SetUp() override {
    sources = NewFolder("sources");
    // Only the path is fixed here; the file appears when a test calls Map. The variable is set in
    // this process so that the programs started through Shell inherit it.
    map = NewFolder("map") + "/drives.map";
    setenv("SUITE_DRIVE_MAP", map.c_str(), 1);
  }
  void TearDown() override { unsetenv("SUITE_DRIVE_MAP"); }
  // Each line gives a letter, a kind and a folder. The file is rewritten whole, so drives from an
  // earlier call are gone.
  void Map(const std::string& lines) { std::ofstream(map) << lines; }
  // Runs the built program in a shell and collects status, output and messages. Without the
  // display variables it takes the terminal path, even on a developer's desktop. The prefix is
  // shell text placed just before the program, for exports or a background job.
  Result Sandrel(const std::string& args, const std::string& prefix = "") {
    const std::string dir = NewFolder("run");
    Result r;
    std::string status;
    // Both of the program's streams go to files, so the only thing Shell captures is the status
    // printed by echo.
    Shell("unset DISPLAY WAYLAND_DISPLAY; " + prefix + "'" SUITE_TOOL_DIR "/Sandrel' " + args + " >'" + dir +
              "/out' 2>'" + dir + "/err'; echo $?",
          &status);
    r.status = std::stoi(status);
    r.out = Slurp(dir + "/out");
    r.err = ProgramMessages(Slurp(dir + "/err"));
    return r;
  }
  // Output names follow the source's name, so a shared clip is copied under the name a test wants.
  // copy_file throws if the name is taken, so a test can use each name once.
  std::string Source(const std::string& name, Clip clip) {
    const std::string path = sources + "/" + name;
    fs::copy_file(MakeClip(clip), path);
    return path;
  }
  std::string sources, map;
};

// Paths relative to both the tool folder and the stick, so the same string finds the original and
// the copy.
const char* const kPlayerFiles[] = {"Parvane",
                                    "Codecs/mp4_demux_filter.ax",
                                    "Codecs/avc_decoder_filter.ax",
                                    "Codecs/avc_decoder.dll",
                                    "Codecs/aac_decoder_filter.ax",
                                    "Codecs/aac_decoder.dll"};

TEST_F(DeviceSendToTest, NetbookGetsAnMp4AtNetbookSizeBesideThePlayerAndKeepsExistingCopies) {
  const std::string stick = NewFolder("stick");
  // A stick that already holds one decoder of its own: it stays as it is.
  fs::create_directories(stick + "/Codecs");
  std::ofstream(stick + "/Codecs/avc_decoder.dll") << "the stick's own";
  // The fixed drive stands first in the map, so the removable one has to be picked by its kind and
  // not by its place.
  Map("C: fixed /\nF: removable " + stick + " STICK\n");
  const std::string clip = Source("wide.mp4", Clip::Mp4Avc1920x800);
  Result r = Sandrel("\"/sendto=Netbook\" '" + clip + "'");
  ASSERT_EQ(0, r.status) << r.err;
  EXPECT_EQ("", r.err);
  EXPECT_NE(std::string::npos, r.out.find(stick + "/wide.mp4\n")) << r.out;

  Probe p = ProbeFile(stick + "/wide.mp4");
  ASSERT_NE("", p.Stream("video")) << "an MP4 the player lists, not an MPEG-2 stream";
  EXPECT_EQ("h264", p.Get(p.Stream("video") + "codec_name"));
  EXPECT_EQ("aac", p.Get(p.Stream("audio") + "codec_name"));
  // Upper bounds rather than exact sizes, because a 1920 x 800 picture is wider in shape than 1024
  // x 576.
  EXPECT_LE(std::stoi(p.Get(p.Stream("video") + "width")), 1024);
  EXPECT_LE(std::stoi(p.Get(p.Stream("video") + "height")), 576);
  EXPECT_EQ("", DecodeErrors(stick + "/wide.mp4"));

  for (const char* f : kPlayerFiles) {
    SCOPED_TRACE(f);
    ASSERT_TRUE(fs::exists(stick + "/" + f));
    if (std::string(f) == "Codecs/avc_decoder.dll") {
      EXPECT_EQ("the stick's own", Slurp(stick + "/" + f));
    } else {
      // The files that were not there before must match the originals byte for byte.
      EXPECT_EQ(Slurp(std::string(SUITE_TOOL_DIR) + "/" + f), Slurp(stick + "/" + f));
    }
  }
  EXPECT_TRUE(fs::status(stick + "/Parvane").permissions() != fs::perms::none &&
              (fs::status(stick + "/Parvane").permissions() & fs::perms::owner_exec) != fs::perms::none)
      << "the player still runs from the stick";

  // The next transfer finds the player there and leaves it alone.
  std::ofstream(stick + "/Parvane", std::ios::trunc) << "kept";
  r = Sandrel("\"/sendto=Netbook\" '" + clip + "'");
  ASSERT_EQ(0, r.status) << r.err;
  EXPECT_EQ("kept", Slurp(stick + "/Parvane"));
  // The second transfer gets a new name instead of replacing the first. The space sorts before the
  // dot, which puts wide (2).mp4 ahead of wide.mp4, and the exact list also rules out leftover
  // temporary files.
  EXPECT_EQ((std::vector<std::string>{"Codecs", "Parvane", "wide (2).mp4", "wide.mp4"}), Names(stick));
}

TEST_F(DeviceSendToTest, APlayerCopyCutByAFullStickLeavesNoPartialFileAndWarns) {
  // The small stick is a tmpfs mounted in a private namespace, which not every system lets an
  // ordinary user create.
  if (Shell("unshare -rm true 2>/dev/null") != 0) GTEST_SKIP() << "no mount namespace for a small tmpfs";
  // A clip of a few pictures: converted, it must fit where the player does not, and a player
  // built for speed is small.
  const std::string clip = sources + "/small.mp4";
  ASSERT_EQ(0, Shell("ffmpeg -v error -f lavfi -i testsrc2=s=176x144:r=25 -frames:v 3 -c:v libx264 "
                     "-pix_fmt yuv420p '" +
                     clip + "'"));
  // The converted clip's size, from a transfer to a stick with room.
  const std::string roomy = NewFolder("roomy");
  Map("F: removable " + roomy + "\n");
  ASSERT_EQ(0, Sandrel("\"/sendto=Netbook\" '" + clip + "'").status);
  // The room on the small stick is worked out from this measured size, so the test does not depend
  // on what the encoder makes of three pictures.
  const uintmax_t converted = fs::file_size(roomy + "/small.mp4");
  const std::string stick = NewFolder("full");
  Map("F: removable " + stick + "\n");
  // The stick holds the codec files already (they are left alone) and room for the converted clip
  // twice over (it is written beside a temporary file), not for the player: the player is copied
  // first.
  const uintmax_t page = 4096, slack = 3 * page;
  // tmpfs hands out whole pages, so the size is rounded up before doubling: 10000 bytes take 3
  // pages, 12288 bytes, and twice that is 24576.
  const uintmax_t clip_pages = 2 * ((converted + page - 1) / page * page);
  const uintmax_t player = fs::file_size(std::string(SUITE_TOOL_DIR) + "/Parvane");
  // If the player were small enough to fit, the disk would never fill and the checks below would
  // prove nothing.
  ASSERT_GT(player, clip_pages + slack) << "the player must not fit beside the clip";
  std::string codecs;
  for (const char* f : kPlayerFiles)
    if (std::string(f) != "Parvane") codecs += "echo own >'" + stick + "/" + f + "' || exit 99\n";
  // With the 24576 bytes from the example above, five codec pages add 20480 and the slack 12288,
  // so the stick has 57344 bytes.
  const uintmax_t room = clip_pages + (std::size(kPlayerFiles) - 1) * page + slack;
  const std::string dir = NewFolder("ns");
  // The tmpfs covers the stick folder only inside the namespace and is gone when the script ends.
  // The script therefore lists the remaining files itself and writes the list, like the program's
  // output, to a folder outside the mount.
  std::ofstream(dir + "/run.sh") << "mount -t tmpfs -o size=" << room << " tmpfs '" << stick
                                 << "' || exit 99\nmkdir '" << stick << "/Codecs' || exit 99\n"
                                 << codecs
                                 << "unset DISPLAY WAYLAND_DISPLAY\n'" SUITE_TOOL_DIR
                                    "/Sandrel' \"/sendto=Netbook\" '"
                                 << clip << "' >'" << dir << "/out' 2>'" << dir << "/err'\nstatus=$?\ncd '"
                                 << stick << "' && find . -type f | sort >'" << dir
                                 << "/left'\nexit $status\n";
  std::string status;
  // -r maps the user to root inside the namespace, which mount needs, and -m keeps the mount from
  // the rest of the system.
  Shell("unshare -rm sh '" + dir + "/run.sh'; echo $?", &status);
  ASSERT_NE("99\n", status);
  const std::string err = ProgramMessages(Slurp(dir + "/err"));
  const std::string left = Slurp(dir + "/left");
  EXPECT_NE(std::string::npos,
            err.find("Warning: the player could not be copied to F:\\: Parvane (the disk is full"))
      << err;
  EXPECT_EQ(std::string::npos, left.find("./Parvane\n")) << left;
  // A copy that was cut short must not stay under a temporary name either.
  EXPECT_EQ(std::string::npos, left.find(".part")) << left;
  EXPECT_NE(std::string::npos, left.find("./small.mp4\n")) << "the transfer itself went on\n" << left << err;
}

TEST_F(DeviceSendToTest, ConsoleOnTheFirstRemovableDriveWithAPspFolderGetsVideoAndMusic) {
  const std::string fixed = NewFolder("fixed"), f = NewFolder("f"), g = NewFolder("g");
  // All three drives carry the same folders, so only the drive's kind and its place in the map can
  // decide which one is used.
  for (const std::string& root : {fixed, f, g})
    for (const char* sub : {"PSP", "VIDEO", "MUSIC"}) fs::create_directories(root + "/" + sub);
  // A fixed drive before them never counts, whatever it holds.
  Map("E: fixed " + fixed + "\nF: removable " + f + "\nG: removable " + g + "\n");
  const std::string video = Source("clip.mp4", Clip::Mp4Avc640x360), audio = Source("song.mp3", Clip::Mp3);
  Result r = Sandrel("\"/sendto=Sony PSP\" '" + video + "' '" + audio + "'");
  ASSERT_EQ(0, r.status) << r.err;
  EXPECT_EQ("", r.err);
  // The kind of source decides the folder and the format: the clip goes to VIDEO as MP4 and the
  // song to MUSIC as WAV.
  EXPECT_EQ((std::vector<std::string>{"clip.mp4"}), Names(f + "/VIDEO"));
  EXPECT_EQ((std::vector<std::string>{"song.wav"}), Names(f + "/MUSIC"));
  for (const std::string& other : {fixed, g}) {
    EXPECT_TRUE(Names(other + "/VIDEO").empty());
    EXPECT_TRUE(Names(other + "/MUSIC").empty());
  }
  Probe p = ProbeFile(f + "/VIDEO/clip.mp4");
  const std::string v = p.Stream("video");
  // The 640 x 360 source must come out at exactly 320 x 240, with 30000/1001 pictures a second,
  // about 29.97.
  EXPECT_EQ("320", p.Get(v + "width"));
  EXPECT_EQ("240", p.Get(v + "height"));
  EXPECT_EQ("30000/1001", p.Get(v + "r_frame_rate"));
  EXPECT_EQ("MSNV", p.Get("format.tags.major_brand"));
  EXPECT_EQ("", DecodeErrors(f + "/VIDEO/clip.mp4"));
  Probe w = ProbeFile(f + "/MUSIC/song.wav");
  EXPECT_EQ("wav", w.Get("format.format_name"));
  EXPECT_EQ(0, w.Count("video"));
}

TEST_F(DeviceSendToTest, ConsoleNotConnectedFailsTheTransfer) {
  const std::string stick = NewFolder("plain");
  // The stick has a VIDEO folder but no PSP folder, so it is not taken for the console and the
  // folder must stay empty.
  fs::create_directories(stick + "/VIDEO");
  Map("F: removable " + stick + "\n");
  Result r = Sandrel("\"/sendto=Sony PSP\" '" + Source("clip.mp4", Clip::Mp4VideoOnly) + "'");
  EXPECT_EQ(1, r.status);
  EXPECT_NE(std::string::npos, r.err.find("An error occured during the transfer.")) << r.err;
  EXPECT_TRUE(Names(stick + "/VIDEO").empty());
}

// A stick pulled while its file is written: that transfer fails naming the drive and leaves no
// partial file; the next one goes to the stick that is there now.
TEST_F(DeviceSendToTest, AStickPulledMidTransferFailsThatFileAndTheNextOneRuns) {
  const std::string f = NewFolder("stick-f"), g = NewFolder("stick-g");
  Map("F: removable " + f + "\n");
  const std::string long_clip = sources + "/long.mp4";
  // Forty seconds of picture and sound keep the conversion busy long enough for the drive to
  // vanish in the middle of it.
  ASSERT_EQ(0, Shell("ffmpeg -v error -y -f lavfi -i testsrc2=s=640x360:r=25 -f lavfi -i sine=f=440:r=48000 "
                     "-t 40 -c:v libx264 -preset ultrafast -pix_fmt yuv420p -c:a aac '" +
                     long_clip + "'"));
  const std::string short_clip = Source("short.mp4", Clip::Mp4VideoOnly);
  // Once the long file is being written, F: goes and another stick arrives as G:.
  const std::string dir = NewFolder("pull");
  // It is written under a hidden temporary name until it is complete.
  std::ofstream(dir + "/pull.sh")
      << "i=0\nwhile [ -z \"$(find '" << f
      << "' -name '.long.*.mp4' -size +0)\" ] && [ $i -lt 30000 ]; do sleep 0.01; "
      << "i=$((i+1)); done\nprintf 'G: removable %s\\n' '" << g << "' >'" << map << "'\n";
  // The prefix starts the watcher in the background of the same shell, and the trap ends it with
  // that shell. It polls every 0.01 s until the hidden file has some content, for at most 30000
  // rounds, then rewrites the map so that F: is gone and G: is there. Its output is discarded so
  // that it cannot mix with the status.
  Result r = Sandrel("\"/sendto=Netbook\" '" + long_clip + "' '" + short_clip + "'",
                     "sh '" + dir + "/pull.sh' >/dev/null 2>&1 & trap 'kill $! 2>/dev/null' EXIT; ");
  // One failed file is enough for status 1, although the second file arrives.
  EXPECT_EQ(1, r.status) << "the long file did not arrive\n" << r.out << r.err;
  EXPECT_NE(std::string::npos, r.err.find("the drive F: was removed")) << r.err;
  EXPECT_NE(std::string::npos, r.err.find("An error occured during the transfer.")) << r.err;
  EXPECT_FALSE(fs::exists(f + "/long.mp4")) << "no partial file";
  // rfind with position 0 can match only at the start of the name, so this looks for the prefix of
  // the temporary file.
  for (auto& e : fs::directory_iterator(f))
    EXPECT_NE(0u, e.path().filename().string().rfind(".long.", 0)) << "no temporary file: " << e.path();
  EXPECT_FALSE(fs::exists(g + "/long.mp4"));
  ASSERT_TRUE(fs::exists(g + "/short.mp4")) << r.out << r.err;
  EXPECT_EQ("", DecodeErrors(g + "/short.mp4"));
}

TEST_F(DeviceSendToTest, CellPhoneWritesThreeGpIntoTheStoredFolderWithTheStoredProfile) {
  const std::string phone = NewFolder("phone");
  // The fallback folder is the Desktop below the home folder, so the second case needs this path.
  const std::string home = getenv("HOME");
  const std::string clip = Source("call.mp4", Clip::Mp4Avc640x360);
  struct Case {
    const char* what;
    std::u16string folder;  // stored
    int profile;
    std::string expected_folder;
    const char* width;
  } cases[] = {
      // Profile 4: AVC at 176 x 144.
      {"stored folder and profile", sandrel::CString(phone.begin(), phone.end()), 4, phone, "176"},
      {"a stored folder that is gone", u"/no/such/phone", 5, home + "/Desktop", "320"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The settings are written by this process and read by the program when it starts, so they
    // must be stored before each run.
    sandrel::CKestrinApp::WriteProfileString(u"Cell Phone", u"TargetDirectory", c.folder);
    sandrel::CKestrinApp::WriteProfileInt(u"Cell Phone", u"TargetProfile", c.profile);
    fs::create_directories(c.expected_folder);
    // A file left by an earlier run or case would otherwise stand under the name that is probed
    // below.
    fs::remove(c.expected_folder + "/call.3gp");
    Result r = Sandrel("\"/sendto=Cell Phone\" '" + clip + "'");
    ASSERT_EQ(0, r.status) << r.err;
    Probe p = ProbeFile(c.expected_folder + "/call.3gp");
    EXPECT_EQ(c.width, p.Get(p.Stream("video") + "width"));
    // Only the first letters of the brand are asked for, so the versions of the 3GPP family all
    // pass.
    EXPECT_NE(std::string::npos, p.Get("format.tags.major_brand").find("3g"))
        << p.Get("format.tags.major_brand");
  }
}

// The iPod and iPhone targets against the iTunes stand-in, which logs each call it gets.
class ITunesSendToTest : public DeviceSendToTest {
 protected:
  void SetUp() override {
    DeviceSendToTest::SetUp();
    ASSERT_EQ(0, Regsvr("", "itunes_standin"));
    log = NewFolder("itunes") + "/calls.log";
    work = win32::known_folder_path(CSIDL_MYVIDEO) + "/iTunes";
    fs::remove_all(work);
  }
  // The env text follows the log inside one export command, so it may hold several assignments,
  // and the semicolon ends them before the program's own command.
  Result Send(const std::string& target, const std::string& files, const std::string& env = "") {
    return Sandrel("\"/sendto=" + target + "\" " + files,
                   "export ITUNES_STANDIN_LOG='" + log + "' " + env + "; ");
  }
  std::string log, work;
};

// The text stops where the folder begins; the tests append the work folder to check that the right
// one is named.
const char kNotOpened[] =
    "iTunes could not be opened. Please download and install iTunes. The files were copied to ";
const char kSyncError[] =
    "The files were added to iTunes, but an error occured during the synchronisation. You can find your "
    "files in "
    "the folder ";

// The search goes on one character after each hit, so overlapping hits would count too.
int Count(const std::string& text, const std::string& what) {
  int n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

TEST_F(ITunesSendToTest, EachFinishedFileIsAddedAndThePlayerUpdatedByItsOwnDevice) {
  const std::string video = Source("clip.mp4", Clip::Mp4Avc640x360), audio = Source("song.mp3", Clip::Mp3);
  Result r = Send("Apple iPod", "'" + video + "' '" + audio + "'");
  ASSERT_EQ(0, r.status) << r.err;
  EXPECT_EQ("", r.err);
  // The four calls come once per file, in this order, and the song's follow the clip's: each file
  // is handed over by itself and not in one batch at the end. The MP3 arrives as song.m4a.
  EXPECT_EQ("create\nlibrary playlist\nadd file " + work +
                "/clip.mp4\nupdate\ncreate\nlibrary playlist\nadd file " + work + "/song.m4a\nupdate\n",
            Slurp(log));
  Probe p = ProbeFile(work + "/clip.mp4");
  EXPECT_EQ("320", p.Get(p.Stream("video") + "width"));
  EXPECT_EQ("240", p.Get(p.Stream("video") + "height"));
  Probe m = ProbeFile(work + "/song.m4a");
  EXPECT_EQ(0, m.Count("video"));
  EXPECT_EQ("aac", m.Get(m.Stream("audio") + "codec_name"));

  // The iPhone's file is handed over once: by the iPhone, not by the iPod as well.
  fs::remove(log);
  // clip.mp4 from the first run is still in the work folder, so this one becomes clip (2).mp4. The
  // log was removed first so that it holds this run's calls alone.
  r = Send("Apple iPhone", "'" + video + "'");
  ASSERT_EQ(0, r.status) << r.err;
  EXPECT_EQ("create\nlibrary playlist\nadd file " + work + "/clip (2).mp4\nupdate\n", Slurp(log));
}

TEST_F(ITunesSendToTest, MissingITunesOrAFailingCallIsReportedWithTheFolder) {
  const std::string video = Source("clip.mp4", Clip::Mp4VideoOnly);
  // The counts are 2 because the same clip is sent twice and each file gives its own notice. An
  // empty calls field means the log is not compared.
  struct Case {
    const char* what;
    std::string env;
    int not_opened, sync_errors;
    std::string calls;
  } cases[] = {
      {"iTunes fails to start", "ITUNES_STANDIN_FAIL=create", 2, 0, "create\ncreate\n"},
      {"the update fails", "ITUNES_STANDIN_FAIL=update", 0, 2, ""},
      {"adding fails", "ITUNES_STANDIN_FAIL='add file'", 0, 2, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(log);
    fs::remove_all(work);
    // The leading assignment clears a value inherited from the caller's environment; the one from
    // the case follows it in the same export and wins.
    Result r = Send("Apple iPod", "'" + video + "' '" + video + "'", "ITUNES_STANDIN_FAIL= " + c.env);
    // The conversion itself succeeded, so trouble with iTunes gives a notice but does not change
    // the exit status.
    EXPECT_EQ(0, r.status) << "the files arrived in the work folder\n" << r.err;
    EXPECT_EQ(c.not_opened, Count(r.err, std::string(kNotOpened) + work + " and you can transfer")) << r.err;
    EXPECT_EQ(c.sync_errors, Count(r.err, std::string(kSyncError) + work + ".")) << r.err;
    if (!c.calls.empty()) EXPECT_EQ(c.calls, Slurp(log));
    EXPECT_TRUE(fs::exists(work + "/clip.mp4"));
    EXPECT_TRUE(fs::exists(work + "/clip (2).mp4"));
  }
  // Not installed at all: the same notice, once per file.
  ASSERT_EQ(0, Regsvr("-u", "itunes_standin"));
  fs::remove(log);
  Result r = Send("Apple iPod", "'" + video + "'");
  EXPECT_EQ(0, r.status) << r.err;
  EXPECT_EQ(1, Count(r.err, kNotOpened)) << r.err;
  EXPECT_EQ(0, Count(r.err, kSyncError)) << r.err;
  EXPECT_FALSE(fs::exists(log));
}

TEST_F(ITunesSendToTest, AFailedTransferIsNeverHandedOver) {
  const std::string noise = sources + "/noise.mp4";
  {
    // The fixed seed gives the same 100000 bytes on every run. The inner block closes the stream,
    // so the file is complete before the program opens it.
    std::mt19937 rng(5);
    std::ofstream out(noise, std::ios::binary);
    for (int i = 0; i < 100000; ++i) out.put(static_cast<char>(rng() & 0xFF));
  }
  const std::string good = Source("good.mp4", Clip::Mp4VideoOnly);
  Result r = Send("Apple iPod", "'" + noise + "' '" + good + "'");
  EXPECT_EQ(1, r.status);
  // The failed file leaves no call in the log, and the good file after it still gets its full set
  // of four.
  EXPECT_EQ("create\nlibrary playlist\nadd file " + work + "/good.mp4\nupdate\n", Slurp(log));
  EXPECT_FALSE(fs::exists(work + "/noise.mp4"));
}

}  // namespace
