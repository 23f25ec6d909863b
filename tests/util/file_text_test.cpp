/*
 * Checks two readers: ReadFileText, which returns a whole file or an error naming the path and the
 * reason, and ReadFileToSend, which also limits where the file may lie, what type it has and how
 * large it is. The second has three outcomes: content, not found, and an error. Its test lays out
 * a small workspace with one entry for each outcome and compares them all as text.
 */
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
  // The NUL near the start would cut the content short if it were handled as a C string, and the
  // size calls for more than one small read.
  content[5] = '\0';
  content.back() = '\n';
  WriteFile(dir.Join("big"), content);
  auto read = ReadFileText(dir.Join("big"));
  ASSERT_TRUE(read.ok()) << read.error().Text();
  EXPECT_EQ(*read, content);

  WriteFile(dir.Join("empty"), "");
  // An empty file is a success with empty text, not an error.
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

// What a clone can put where a file to send is expected: only a regular file
// inside the workspace and within the size limit is read.
TEST(FileToSend, OnlyARegularFileInsideTheWorkspaceWithinTheLimitIsRead) {
  TempDir home;
  const std::string root = home.Join("ws");
  const std::string repo = root + "/acme/define";
  ASSERT_EQ(mkdir(root.c_str(), 0755), 0);
  ASSERT_EQ(mkdir((root + "/acme").c_str(), 0755), 0);
  ASSERT_EQ(mkdir(repo.c_str(), 0755), 0);
  WriteFile(home.Join("secret.yaml"), "id_token: x\n");
  WriteFile(repo + "/plain", "replicas = 3\n");
  // These two sit on either side of the 16 byte limit passed below: 16 bytes are read, 17 are
  // refused.
  WriteFile(repo + "/limit", std::string(16, 'x'));
  WriteFile(repo + "/over", std::string(17, 'x'));
  // Three steps up from ws/acme/define lead to the home folder, so this link points at a real,
  // readable file outside the workspace.
  ASSERT_EQ(symlink("../../../secret.yaml", (repo + "/up").c_str()), 0);
  // Reading /dev/zero never reaches an end, so following this link could not finish without a
  // limit.
  ASSERT_EQ(symlink("/dev/zero", (repo + "/zero").c_str()), 0);
  ASSERT_EQ(symlink("gone", (repo + "/dangling").c_str()), 0);
  // Here the link is a folder on the way, and the last part of the path is a regular file. A look
  // at the last part alone would miss it, so the refusal speaks of the workspace instead of a
  // link.
  ASSERT_EQ(symlink(home.path().c_str(), (repo + "/out").c_str()), 0);
  // Opening a pipe for reading normally waits for a writer, and none comes here, so a plain
  // blocking open would hang the test.
  ASSERT_EQ(mkfifo((repo + "/pipe").c_str(), 0600), 0);
  ASSERT_EQ(mkdir((repo + "/folder").c_str(), 0755), 0);

  const struct {
    std::string name;
    std::string outcome;  // the content read, or the error
  } cases[] = {
      {"plain", "replicas = 3\n"},
      {"limit", std::string(16, 'x')},
      {"missing", "(not found)"},
      {"over", "error: it is larger than 16 bytes"},
      {"up", "error: it is a symbolic link"},
      {"zero", "error: it is a symbolic link"},
      {"dangling", "error: it is a symbolic link"},
      {"out/secret.yaml", "error: it lies outside the workspace " + root},
      {"pipe", "error: it is not a regular file"},
      {"folder", "error: it is not a regular file"},
  };
  for (const auto& c : cases) {
    auto read = ReadFileToSend(root, repo + "/" + c.name, 16);
    // A missing file is a success with found unset, so it has to be told apart from both an error
    // and an empty file.
    std::string outcome = !read          ? "error: " + read.error().Text()
                          : !read->found ? "(not found)"
                                         : read->content;
    EXPECT_EQ(outcome, c.outcome) << c.name;
  }
  // Without the third argument a default limit applies, which these 13 bytes fit.
  auto large = ReadFileToSend(root, repo + "/plain");
  ASSERT_TRUE(large.ok());
  EXPECT_EQ(large->content, "replicas = 3\n");
}

}  // namespace
}  // namespace vyra
