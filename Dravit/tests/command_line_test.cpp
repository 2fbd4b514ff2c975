// Dravit's command line as a user or an installer meets it: help, refused switches, registrations
// and starts that fail with a message and status, and a first start on a fresh account.
#include "cli_testing/run_tool.h"
#include "suite_test/test_env.h"
#include "suite_test/wait.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <thread>

namespace {

using cli_testing::run_tool;

const std::string kDravit = SUITE_TOOL_DIR "/Dravit";

// Runs Dravit with the registry (and the server's socket) in a folder that cannot exist.
cli_testing::Run dravit(std::vector<std::string> args, std::vector<std::string> env = {}) {
  args.insert(args.begin(), kDravit);
  cli_testing::RunOptions options;
  options.env = std::move(env);
  options.timeout_ms = 30000;
  return run_tool(args, options);
}

TEST(DravitCommandLine, HelpListsEverySwitch) {
  for (const char* help : {"--help", "/?", "-HELP", "/help"}) {
    const auto run = dravit({help});
    EXPECT_EQ(run.code(), 0) << help << run.err;
    EXPECT_EQ(run.err, "");
    for (const char* text : {"usage: Dravit", "/RegServer", "/UnregServer", "/RegServerPerUser",
                             "/UnregServerPerUser", "/Embedding", "five seconds", "Exit status:"})
      EXPECT_NE(run.out.find(text), std::string::npos) << help << ": " << text << "\n" << run.out;
  }
}

TEST(DravitCommandLine, FailuresExitNonZeroWithTheReason) {
  const std::string dir = suite_test::make_temp_dir("dravit");
  ASSERT_TRUE(cli_testing::write_file(dir + "/afile", "x"));
  const std::string broken = "SUITE_REGISTRY_DIR=" + dir + "/afile/registry";
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> env;
    int status;
    std::vector<std::string> messages;
  } cases[] = {
      {{"-bogus"}, {}, 2, {"unknown option '-bogus'", "usage: Dravit"}},
      {{"/Register"}, {}, 2, {"unknown option '/Register'"}},
      {{"--regserver=1"}, {}, 2, {"option '--regserver' takes no value"}},
      {{"movie.mp4"}, {}, 2, {"unexpected argument 'movie.mp4'"}},
      // An absolute path is a path, not a switch word.
      {{"/tmp/movie.mp4"}, {}, 2, {"unexpected argument '/tmp/movie.mp4'"}},
      {{"/RegServer", "movie.mp4"}, {}, 2, {"unexpected argument"}},
      {{"/RegServer"},
       {broken},
       1,
       {"cannot register the server: the registry in '" + dir +
        "/afile/registry' cannot be changed: 0x8007"}},
      {{"-regserverperuser"}, {broken}, 1, {"cannot register the server for this user: ", "0x8007"}},
      {{"/UnregServer"}, {broken}, 1, {"cannot unregister the server: ", "0x8007"}},
      {{"/UNREGSERVERPERUSER"}, {broken}, 1, {"cannot unregister the server for this user"}},
      {{},
       {broken},
       1,
       {"cannot listen on '" + dir + "/afile/registry/com-", "Not a directory",
        "cannot serve MetaReader objects: 0x80004005"}},
      {{"-Embedding"}, {broken}, 1, {"cannot serve MetaReader objects"}},
  };
  for (const Case& c : cases) {
    const auto run = dravit(c.args, c.env);
    const std::string line = c.args.empty() ? "(serve)" : c.args[0];
    EXPECT_EQ(run.code(), c.status) << line << "\n" << run.err;
    EXPECT_NE(run.err.find("Dravit: error: "), std::string::npos) << line << "\n" << run.err;
    for (const std::string& m : c.messages)
      EXPECT_NE(run.err.find(m), std::string::npos) << line << "\n" << run.err;
    EXPECT_EQ(run.out, "") << line;
  }
}

// No registry folder, no runtime folder, nothing under HOME yet: registration and serving work; a
// second server started meanwhile says that the first one serves.
TEST(DravitCommandLine, FreshAccount) {
  // A short home: the server's socket path must fit in a socket address.
  char tmpl[] = "/tmp/dravit-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string home = tmpl;
  const std::vector<std::string> env = {"/usr/bin/env",
                                        "-u",
                                        "SUITE_REGISTRY_DIR",
                                        "-u",
                                        "XDG_RUNTIME_DIR",
                                        "-u",
                                        "XDG_CONFIG_HOME",
                                        "-u",
                                        "XDG_DATA_HOME",
                                        "HOME=" + home,
                                        kDravit};
  auto with = [&env](std::vector<std::string> args) {
    std::vector<std::string> argv = env;
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
  };
  auto run = run_tool(with({"/RegServerPerUser"}));
  EXPECT_EQ(run.code(), 0) << run.err;
  EXPECT_EQ(run.err, "");
  run = run_tool(with({"/UnregServerPerUser"}));
  EXPECT_EQ(run.code(), 0) << run.err;

  cli_testing::Run first;
  std::thread server([&] { first = run_tool(with({"-Embedding"})); });
  // The second start waits until the first one listens.
  const std::string registry = home + "/.config/sandrel-suite/registry";
  EXPECT_TRUE(suite_test::eventually(
      [&] {
        for (const std::string& name : cli_testing::list_folder(registry))
          if (name.rfind("com-", 0) == 0) return true;
        return false;
      },
      "a socket in " + registry));
  const auto second = run_tool(with({}));
  server.join();
  EXPECT_EQ(second.code(), 1) << second.err;
  EXPECT_NE(second.err.find("cannot serve MetaReader objects: another Dravit process serves them"),
            std::string::npos)
      << second.err;
  // The first one served, then ended by itself after its idle time.
  EXPECT_EQ(first.code(), 0) << first.err;
  EXPECT_EQ(first.err, "");
  std::error_code ec;
  std::filesystem::remove_all(home, ec);
}

}  // namespace
