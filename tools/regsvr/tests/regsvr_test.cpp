// regsvr as a user runs it: modules that are missing, empty, cut short, folders or no COM servers,
// registrations that fail, bad options: each a non-zero exit and a message naming the module and
// the reason, never "succeeded".
#include "cli_testing/run_tool.h"
#include "suite_test/test_env.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>

namespace {

using cli_testing::run_tool;
using cli_testing::write_file;

// Runs the regsvr executable against good and broken modules and checks its exit status, standard
// error and standard output. The failure test is a table: each row gives arguments, extra
// environment, the expected status and pieces of text the error must contain. Broken modules are
// made in a temporary folder, while failing registrations are provoked through environment
// variables.
const std::string kRegsvr = SUITE_TOOL_DIR "/regsvr";
const std::string kFilter = SUITE_MODULE_DIR "/resampler_filter.so";
const std::string kTestServer = SUITE_TEST_MODULE_DIR "/com_test_server.so";

// A file that cannot be opened yields an empty string, not an error.
std::string slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

TEST(Regsvr, FailuresExitNonZeroAndNameTheModuleAndReason) {
  const std::string dir = suite_test::make_temp_dir("regsvr");
  ASSERT_TRUE(write_file(dir + "/empty.so", ""));
  // The first 300 bytes keep the ELF header intact but cut off what it points to, so the loader
  // fails later than it does on the text file.
  ASSERT_TRUE(write_file(dir + "/short.so", slurp(kFilter).substr(0, 300)));
  ASSERT_TRUE(write_file(dir + "/text.so", std::string(100, '#')));
  ASSERT_EQ(mkdir((dir + "/folder.so").c_str(), 0755), 0);
  ASSERT_TRUE(write_file(dir + "/afile", "x"));
  // The registry folder would have to be created beneath a regular file. That fails even for root,
  // which a folder without write permission would not guarantee.
  const std::string unwritable = "SUITE_REGISTRY_DIR=" + dir + "/afile/registry";
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> env;
    int status;
    // Each entry is searched for as a substring, so a row may stop short of the part that varies,
    // such as the remaining digits of an error code.
    std::vector<std::string> messages;
  } cases[] = {
      {{}, {}, 2, {"missing MODULE", "usage: regsvr [-u] [-i:TEXT] MODULE"}},
      {{"-x", kFilter}, {}, 2, {"unknown option '-x'"}},
      {{"--unregister", kFilter}, {}, 2, {"unknown option '--unregister'"}},
      {{kFilter, kFilter}, {}, 2, {"unexpected argument '" + kFilter + "'"}},
      {{dir + "/missing.so"}, {}, 3, {"cannot open '" + dir + "/missing.so': No such file or directory"}},
      {{dir + "/empty.so"}, {}, 3, {"cannot load '" + dir + "/empty.so': file too short"}},
      {{dir + "/short.so"}, {}, 3, {"cannot load '" + dir + "/short.so': "}},
      {{dir + "/text.so"}, {}, 3, {"cannot load '" + dir + "/text.so': invalid ELF header"}},
      {{dir + "/folder.so"}, {}, 3, {"cannot read '" + dir + "/folder.so': Is a directory"}},
      {{SUITE_MODULE_DIR "/mpeg_audio_settings.so"}, {}, 3, {"has no entry point DllRegisterServer"}},
      {{"-u", SUITE_MODULE_DIR "/mpeg_audio_settings.so"}, {}, 3, {"has no entry point DllUnregisterServer"}},
      {{"-i:divx", kFilter}, {}, 3, {"has no entry point DllInstall"}},
      {{kTestServer},
       {"COM_TEST_SERVER_REGISTER_FAILS=1"},
       1,
       {"DllRegisterServer of '" + kTestServer + "' failed: 0x80070005 (access denied)"}},
      {{kFilter}, {unwritable}, 1, {"DllRegisterServer of '" + kFilter + "' failed: 0x8"}},
      {{"/u", kFilter}, {unwritable}, 1, {"DllUnregisterServer of '" + kFilter + "' failed: 0x8"}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> argv = {kRegsvr};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    cli_testing::RunOptions options;
    options.env = c.env;
    const auto run = run_tool(argv, options);
    // back() on an empty vector is undefined, so the row without arguments gets its own label.
    const std::string line = c.args.empty() ? "(none)" : c.args.back();
    EXPECT_EQ(run.code(), c.status) << line << "\n" << run.err;
    // rfind with position 0 matches only at the start, so the error must be the first thing
    // printed.
    EXPECT_EQ(run.err.rfind("regsvr: error: ", 0), 0u) << line << "\n" << run.err;
    for (const std::string& m : c.messages)
      EXPECT_NE(run.err.find(m), std::string::npos) << line << "\n" << run.err;
    EXPECT_EQ(run.out.find("succeeded"), std::string::npos) << line;
  }
}

TEST(Regsvr, RegistersAndReportsWhatItCannotPrint) {
  auto run = run_tool({kRegsvr, kFilter});
  EXPECT_EQ(run.code(), 0) << run.err;
  EXPECT_EQ(run.out, "regsvr: DllRegisterServer in " + kFilter + " succeeded\n");
  run = run_tool({kRegsvr, "/u", kFilter});
  EXPECT_EQ(run.code(), 0) << run.err;
  // The registration happened, but the report of it was lost: that is not a success either.
  run = run_tool({"/bin/sh", "-c", "exec \"$0\" \"$1\" > /dev/full", kRegsvr, kFilter});
  // Opening /dev/full works but writing to it fails with "no space left". The shell receives the
  // tool as $0 and the module as $1, and exec makes this status the tool's own.
  EXPECT_EQ(run.code(), 4) << run.err;
  EXPECT_NE(run.err.find("cannot write '<standard output>': No space left on device"), std::string::npos)
      << run.err;
  run = run_tool({kRegsvr, "--help"});
  EXPECT_EQ(run.code(), 0);
  // Help was asked for, so it belongs on standard output with status 0; the usage error above goes
  // to standard error.
  for (const char* text :
       {"usage: regsvr [-u] [-i:TEXT] MODULE", "MODULE", "-u, /u", "-i:TEXT", "--help", "Exit status:"})
    EXPECT_NE(run.out.find(text), std::string::npos) << text << "\n" << run.out;
}

}  // namespace
