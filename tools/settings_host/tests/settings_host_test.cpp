// settings_host as a user runs it: every bad input, output, option and value gives a non-zero exit
// and a message naming the file or key and the reason, and leaves no file behind.
#include "cli_testing/run_tool.h"
#include "suite_test/test_env.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

namespace {

using cli_testing::list_folder;
using cli_testing::run_tool;
using cli_testing::write_file;

// Runs the real settings_host program as a child process against real modules, then judges it by
// exit status, the text on its two streams and what is left on disk. The fixture builds a fresh
// tree for each test with bad inputs in in_, one settings file in out_ and an empty tmp_, which
// host() hands to the program as TMPDIR. The failure test sends its whole table through one such
// tree, so each row also relies on the rows before it having left nothing behind. The save test
// reads its result back through the program's own load command.
const std::string kHost = SUITE_TOOL_DIR "/settings_host";
const std::string kMp2v = SUITE_MODULE_DIR "/mpeg2_video_settings.so";
const std::string kAvc = SUITE_MODULE_DIR "/avc_settings.so";
const std::string kMpa = SUITE_MODULE_DIR "/mpeg_audio_settings.so";

// Gives the exact bytes of a file; one that cannot be opened gives an empty string, not an error.
std::string slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

class SettingsHost : public testing::Test {
 protected:
  // A failed ASSERT here keeps the test body from running, so the tests can take every input below
  // as present.
  void SetUp() override {
    dir_ = suite_test::make_temp_dir("host");
    out_ = dir_ + "/out";
    tmp_ = dir_ + "/tmp";
    ASSERT_EQ(mkdir(out_.c_str(), 0755), 0);
    ASSERT_EQ(mkdir(tmp_.c_str(), 0755), 0);
    in_ = dir_ + "/in";
    ASSERT_EQ(mkdir(in_.c_str(), 0755), 0);
    // Inputs: empty, short and folder modules; settings files whole, empty and cut short.
    ASSERT_TRUE(write_file(in_ + "/empty.so", ""));
    // The first 200 bytes hold a complete ELF header but not the contents it points to, so this
    // fails later in loading than empty.so does.
    ASSERT_TRUE(write_file(in_ + "/short.so", slurp(kMp2v).substr(0, 200)));
    // These 40 + 15 + 40 = 95 bytes are more than an ELF header needs, so the loader complains of
    // the header's contents and not of the length.
    ASSERT_TRUE(
        write_file(in_ + "/text.so", std::string(40, '#') + " not a library " + std::string(40, '#')));
    // Opening a folder for reading succeeds on Linux and only the read fails, which is why its row
    // expects "cannot read" and not "cannot open".
    ASSERT_EQ(mkdir((in_ + "/folder.so").c_str(), 0755), 0);
    ASSERT_TRUE(write_file(in_ + "/empty.cfg", ""));
    // The text stops inside the section name, before the closing bracket, so there is neither a
    // whole section nor a key.
    ASSERT_TRUE(write_file(in_ + "/cut.cfg", "# config file\n\n[MP2V Se"));
    ASSERT_TRUE(write_file(in_ + "/other.cfg", "[Other]\nN = 3\n"));
    ASSERT_EQ(mkdir((in_ + "/folder.cfg").c_str(), 0755), 0);
    // The one entry out_ may hold: later checks compare both the folder list and these bytes.
    ASSERT_TRUE(write_file(out_ + "/kept.cfg", "# mine\n[MP2V Settings]\nN = 5\n"));
    // A plain file used as if it were a folder: creating afile/a.cfg below it gives "Not a
    // directory".
    ASSERT_TRUE(write_file(dir_ + "/afile", "x"));
  }

  // The arguments are taken by value because the program's path is put in front of them as
  // argv[0].
  cli_testing::Run host(std::vector<std::string> args) {
    args.insert(args.begin(), kHost);
    cli_testing::RunOptions options;
    options.env = {"TMPDIR=" + tmp_};
    return run_tool(args, options);
  }

  std::string dir_, in_, out_, tmp_;
};

TEST_F(SettingsHost, FailuresExitNonZeroNameTheCauseAndLeaveNothing) {
  struct Case {
    std::vector<std::string> args;
    // In the table 2 stands for a bad command line or value, 3 for an input that cannot be used
    // and 4 for an output that cannot be written.
    int status;
    std::vector<std::string> messages;  // all in standard error
  };
  const std::string kept = out_ + "/kept.cfg";
  // The row with N=9 and an empty M puts a good value before a bad one, to show that the good one
  // is not saved alone. N=4294967296 is 2^32, one more than 32 bits can hold.
  const Case cases[] = {
      // Inputs: the module.
      {{in_ + "/missing.so", "info"}, 3, {"cannot open '" + in_ + "/missing.so': No such file or directory"}},
      {{in_ + "/empty.so", "save", out_ + "/a.cfg"},
       3,
       {"cannot load '" + in_ + "/empty.so'", "file too short"}},
      {{in_ + "/short.so", "save", out_ + "/a.cfg"}, 3, {"cannot load '" + in_ + "/short.so'"}},
      {{in_ + "/text.so", "info"}, 3, {"cannot load '" + in_ + "/text.so'", "invalid ELF header"}},
      {{in_ + "/folder.so", "info"}, 3, {"cannot read '" + in_ + "/folder.so': Is a directory"}},
      {{SUITE_MODULE_DIR "/dravit_ps.so", "info"}, 3, {"dravit_ps.so' is not a settings module"}},
      // Inputs: the settings file.
      {{kMp2v, "load", in_ + "/missing.cfg"}, 3, {"cannot open '" + in_ + "/missing.cfg': No such file"}},
      {{kMp2v, "load", in_ + "/empty.cfg"}, 3, {"cannot load '" + in_ + "/empty.cfg': the file is empty"}},
      {{kMp2v, "load", in_ + "/cut.cfg"},
       3,
       {"cannot load '" + in_ + "/cut.cfg': the module found no settings"}},
      {{kMp2v, "load", in_ + "/other.cfg"}, 3, {"cannot load '" + in_ + "/other.cfg'"}},
      {{kMp2v, "load", in_ + "/folder.cfg"}, 3, {"cannot read '" + in_ + "/folder.cfg': Is a directory"}},
      // Outputs.
      {{kMp2v, "save", out_ + "/none/a.cfg"}, 4, {"cannot create '" + out_ + "/none/a.cfg': No such file"}},
      {{kMp2v, "save", dir_ + "/afile/a.cfg"},
       4,
       {"cannot create '" + dir_ + "/afile/a.cfg': Not a directory"}},
      {{kMp2v, "save", "/dev/full"}, 4, {"cannot write '/dev/full': No space left on device"}},
      {{kMp2v, "save", kMp2v}, 2, {"output '" + kMp2v + "' is the input", "refusing to overwrite it"}},
      {{kMp2v, "dialog", kMp2v}, 2, {"is the input"}},
      {{kMp2v, "save", out_ + "/a.txt"},
       2,
       {"cannot save '" + out_ + "/a.txt': settings files end in .cfg or .ini"}},
      // Options and values: nothing is written, the file that was there stays as it was.
      {{kMp2v, "save", kept, "N=abc"}, 2, {"field N: \"abc\" is not a whole number"}},
      {{kMp2v, "save", kept, "N=1.5"}, 2, {"field N: \"1.5\" is not a whole number"}},
      {{kMp2v, "save", kept, "N=12kbit"}, 2, {"field N: \"12kbit\" is not a whole number"}},
      {{kMp2v, "save", kept, "bit_rate=12kbit"}, 2, {"field bit_rate: \"12kbit\" is not a number"}},
      {{kMp2v, "save", kept, "N=4294967296"}, 2, {"field N: \"4294967296\" is out of range"}},
      {{kMp2v, "save", kept, "N=9", "M="}, 2, {"field M: \"\" is not a whole number"}},
      // The module's own key transfer: a file it would refuse to load is never written.
      {{kMp2v, "save", kept, "M=9"}, 2, {"key M: M = 9 is outside 1 .. 8"}},
      {{kMp2v, "save", kept, "intra_q={1,2,x}"}, 2, {"field intra_q: element 3: \"x\""}},
      {{kAvc, "save", kept, "profile_id=abc"}, 2, {"field profile_id: \"abc\" is not a whole number"}},
      {{kMpa, "save", kept, "audio_layer=1.5"}, 2, {"field audio_layer: \"1.5\""}},
      {{kMp2v, "save", kept, "no_such_key=1"}, 2, {"unknown key \"no_such_key\""}},
      {{kMp2v, "save", kept, "--bogus"}, 2, {"unknown option '--bogus'", "usage: settings_host"}},
      {{kMp2v, "frob"}, 2, {"unknown command \"frob\""}},
      {{kMp2v}, 2, {"missing MODULE.so COMMAND"}},
      {{kMp2v, "save"}, 2, {"save takes FILE"}},
      {{kMp2v, "load", kept, "N=3"}, 2, {"load takes no KEY=VALUE"}},
      {{kMp2v, "info", "extra"}, 2, {"info takes no arguments"}},
      {{kMp2v, "check", "99", "PAL"}, 2, {"VIDEO_TYPE \"99\" is not a video type"}},
      {{kMp2v, "check", "abc", "PAL"}, 2, {"VIDEO_TYPE \"abc\""}},
      {{kMp2v, "check", "4", "SECAM"}, 2, {"PAL or NTSC, not \"SECAM\""}},
      {{kAvc, "check", "4", "PAL"}, 2, {"check needs the MPEG-1/2 video module"}},
      {{kMp2v, "check", "4", "PAL", "N=abc"}, 2, {"field N: \"abc\""}},
  };
  // Taken once before the loop, so a change made by one row also fails the rows after it.
  const std::string kept_before = slurp(kept);
  for (const Case& c : cases) {
    const auto run = host(c.args);
    // The rows have no names, so the joined arguments tell which one failed.
    std::string line;
    for (const auto& a : c.args) line += a + " ";
    EXPECT_EQ(run.code(), c.status) << line << "\n" << run.err;
    // The module may say more first; the host's own error follows.
    EXPECT_NE(run.err.find("settings_host: error: "), std::string::npos) << line << "\n" << run.err;
    // Each text may stand anywhere in standard error; their order is not checked.
    for (const std::string& m : c.messages)
      EXPECT_NE(run.err.find(m), std::string::npos) << line << "\n" << run.err;
    // The stem covers "success", "succeeded" and "successfully": a failed run must not claim on
    // standard output that it worked.
    EXPECT_EQ(run.out.find("succe"), std::string::npos) << line << "\n" << run.out;
    // Comparing the whole list catches a stray output or temporary file as well as the loss of
    // kept.cfg.
    EXPECT_EQ(list_folder(out_), std::vector<std::string>{"kept.cfg"}) << line;
    EXPECT_TRUE(list_folder(tmp_).empty()) << line;
    EXPECT_EQ(slurp(kept), kept_before) << line;
  }
  // Two rows name the module as their own output. More than 1000 bytes left shows that neither
  // emptied it; a deleted file would count as 0.
  EXPECT_EQ(slurp(kMp2v).size() > 1000, true);
}

TEST_F(SettingsHost, StandardOutputThatCannotBeWrittenFails) {
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{kMp2v, "info"}, std::vector<std::string>{kMp2v, "check", "4", "PAL"},
        std::vector<std::string>{kMp2v, "--help"}}) {
    // The shell takes kHost as $0 and the rest as "$@", and exec puts the tool in the shell's
    // place, so the status is the tool's own. Only standard output goes to /dev/full, where each
    // write fails for lack of space; standard error is still captured.
    std::vector<std::string> argv = {"/bin/sh", "-c", "exec \"$0\" \"$@\" > /dev/full", kHost};
    argv.insert(argv.end(), args.begin(), args.end());
    // Called directly because host() would put kHost in front of /bin/sh.
    const auto run = run_tool(argv);
    EXPECT_EQ(run.code(), 4) << args[1] << run.err;
    EXPECT_NE(run.err.find("No space left on device"), std::string::npos) << run.err;
  }
}

TEST_F(SettingsHost, SaveKeepsOtherLinesAndReplacesTheFileWhole) {
  const std::string kept = out_ + "/kept.cfg";
  // Replaces the fixture's file with one that has no [MP2V Settings] section, so save has to add
  // its keys beside a foreign section.
  ASSERT_TRUE(write_file(kept, "# mine\n[Other]\nx = 1\n"));
  // Under the usual umask of 022 a new file would get 0644, so 0640 survives only if save carries
  // the mode over.
  chmod(kept.c_str(), 0640);
  auto run = host({kMp2v, "save", kept, "N=9", "bit_rate=5e6", "intra_q={8,16,19}"});
  ASSERT_EQ(run.code(), 0) << run.err;
  EXPECT_EQ(run.err, "");
  const std::string text = slurp(kept);
  // Searching backwards from position 0 can match only at the start, so this checks that the first
  // line is still first.
  EXPECT_EQ(text.rfind("# mine\n", 0), 0u) << text;
  EXPECT_NE(text.find("\nx = 1\n"), std::string::npos) << text;
  struct stat st;
  ASSERT_EQ(stat(kept.c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also holds.
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  // Reading back through load checks the values as the module understands them, not the spelling
  // in the file: 5e6 comes back as 5000000.0000000000.
  run = host({kMp2v, "load", kept});
  ASSERT_EQ(run.code(), 0) << run.err;
  EXPECT_NE(run.out.find("\nN = 9\n"), std::string::npos);
  EXPECT_NE(run.out.find("\nbit_rate = 5000000.0000000000\n"), std::string::npos);
  // Only the beginning is compared, since intra_q has 64 elements and the save gave three.
  EXPECT_NE(run.out.find("\nintra_q = {8,16,19,"), std::string::npos);
  EXPECT_EQ(list_folder(out_), std::vector<std::string>{"kept.cfg"});
  EXPECT_TRUE(list_folder(tmp_).empty());
}

TEST_F(SettingsHost, HelpListsCommandsKeysAndVideoTypes) {
  // The first case has no module and gets the general help, the second adds the module's own keys,
  // and the third shows that --help wins even after a complete save command.
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> texts;
  } cases[] = {
      {{"--help"},
       {"usage: settings_host MODULE.so COMMAND", "info", "load FILE", "save FILE", "check VIDEO_TYPE",
        "dialog [FILE]", "KEY=VALUE", "Exit status:"}},
      {{kMp2v, "--help"},
       {"Keys of [MP2V Settings]:", "  N ", "int32", "bit_rate", "double", "intra_q", "uint8[64]",
        "Video types of check:", "4  MPEG-2 DVD-Video PAL video"}},
      {{kMpa, "save", "x.cfg", "--help"}, {"Keys of [MPA Settings]:", "audio_layer"}},
  };
  for (const Case& c : cases) {
    const auto run = host(c.args);
    EXPECT_EQ(run.code(), 0) << run.err;
    for (const std::string& t : c.texts)
      EXPECT_NE(run.out.find(t), std::string::npos) << t << "\n" << run.out;
  }
}

}  // namespace
