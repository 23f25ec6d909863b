#include "util/file_text.h"

#include <sys/stat.h>

#include <string>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace vyra {
namespace {

using testing::TempDir;
using testing::WriteFile;

TEST(FileText, ReadsEveryByteOfALargeFile) {
  TempDir dir;
  std::string content(100000, 'x');
  content[5] = '\0';
  content.back() = '\n';
  WriteFile(dir.Join("big"), content);
  auto read = ReadFileText(dir.Join("big"));
  ASSERT_TRUE(read.ok()) << read.error().Text();
  EXPECT_EQ(*read, content);

  WriteFile(dir.Join("empty"), "");
  auto empty = ReadFileText(dir.Join("empty"));
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(*empty, "");
}

TEST(FileText, AFileThatCannotBeReadIsNamedWithTheReason) {
  TempDir dir;
  ASSERT_EQ(mkdir(dir.Join("folder").c_str(), 0755), 0);
  const struct {
    std::string path;
    std::string reason;
  } cases[] = {
      {dir.Join("missing"), "No such file or directory"},
      {dir.Join("folder"), "Is a directory"},
  };
  for (const auto& each : cases) {
    auto read = ReadFileText(each.path);
    ASSERT_FALSE(read.ok()) << each.path;
    EXPECT_EQ(read.error().Text(), each.path + ": " + each.reason);
  }
}

}  // namespace
}  // namespace vyra
