#include <gtest/gtest.h>

#include "e2e/vyra_env.h"

namespace vyra::testing {
namespace {

TEST(RootCommand, VersionFlagPrintsOneLine) {
  VyraRun vyra;
  for (const char* flag : {"--version", "-v"}) {
    auto result = vyra.Run({flag});
    EXPECT_EQ(result.exit_code, 0) << flag;
    EXPECT_EQ(result.out, "vyra version 4.0.266\n") << flag;
    EXPECT_EQ(result.err, "");
  }
}

}  // namespace
}  // namespace vyra::testing
