// The shared test helpers fail with a message instead of handing back something unusable.
#include <gtest/gtest.h>

#include <filesystem>
#include <stdexcept>
#include <string>

#include "suite_test/test_env.h"

TEST(TestEnv, TempDirIsNewAndBelowThePrivateRoot) {
  const std::string a = suite_test::make_temp_dir("x"), b = suite_test::make_temp_dir("x");
  EXPECT_NE(a, b);
  EXPECT_EQ(a.rfind(suite_test::private_root() + "/x-", 0), 0u) << a;
  EXPECT_TRUE(std::filesystem::is_directory(a));
}

// A folder that cannot be made is an error naming it, not an empty name that later writes go to "/".
TEST(TestEnv, TempDirThatCannotBeMadeThrowsWithItsName) {
  try {
    suite_test::make_temp_dir("no-such-folder/x");
    ADD_FAILURE() << "no exception";
  } catch (const std::runtime_error& e) {
    const std::string what = e.what();
    EXPECT_NE(what.find("no-such-folder/x-"), std::string::npos) << what;
    EXPECT_NE(what.find("No such file"), std::string::npos) << what;
  }
}
