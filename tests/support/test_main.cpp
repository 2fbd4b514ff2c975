// Every test process runs on its own registry and configuration folder.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace suite_test {
void init_private_root();
void remove_private_root();
}  // namespace suite_test

int main(int argc, char** argv) {
  suite_test::init_private_root();
  testing::InitGoogleMock(&argc, argv);
  int rc = RUN_ALL_TESTS();
  suite_test::remove_private_root();
  return rc;
}
