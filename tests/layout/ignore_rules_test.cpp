// The source tree holds folders whose names are common ignore rules (the
// build command lives in src/cmd/build): a developer's global ignore file
// must not hide them from git, or new files there would never be committed.
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "support/run_process.h"
#include "support/temp_dir.h"

namespace vyra {
namespace {

using testing::RunProcess;

TEST(IgnoreRules, NoSourceFolderIsHiddenByACommonGlobalIgnoreRule) {
  const std::string source = VYRA_SOURCE_DIR;
  auto inside = RunProcess({"git", "-C", source, "rev-parse", "--is-inside-work-tree"}, {}, "");
  if (inside.exit_code != 0 || inside.out != "true\n") {
    GTEST_SKIP() << "the sources are not a git working tree";
  }
  testing::TempDir home;
  const std::string excludes = home.path() + "/ignore";
  // Rules that many developers' global ignore files carry.
  std::ofstream(excludes) << "build/\nbin/\nout/\n*.log\n";
  const std::string config = "core.excludesFile=" + excludes;
  for (const std::string path :
       {"src/cmd/build/build.cpp", "src/cmd/build/CMakeLists.txt", "src/cmd/build/new_file.cpp"}) {
    SCOPED_TRACE(path);
    auto checked = RunProcess({"git", "-C", source, "-c", config, "check-ignore", "-v", path},
                              {{"HOME", home.path()}}, "");
    // check-ignore exits 1 when no rule ignores the path.
    EXPECT_EQ(checked.exit_code, 1) << checked.out << checked.err;
  }
}

}  // namespace
}  // namespace vyra
