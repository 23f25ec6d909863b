/*
 * Checks how files are created and replaced when the path is a symbolic link, and what becomes of
 * temporary files from earlier writes. Each test builds its own temporary folder, calls
 * CreateFileExclusively or WriteFileAtomically, then looks at the folder itself as well as at the
 * content. Both calls return an error that tests true on failure, so ASSERT_FALSE around them
 * means success. Whether a dangling link is followed or replaced depends on the DanglingLink
 * argument.
 */
#include "util/atomic_file.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace vyra {
namespace {

namespace fs = std::filesystem;
using testing::FileMode;
using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

TEST(AtomicFile, ADanglingLinkIsFollowedWhereItsFolderExists) {
  TempDir dir;
  fs::create_directories(dir.Join("dotfiles"));
  fs::create_symlink(dir.Join("dotfiles/settings.yaml"), dir.Join("settings.yaml"));
  ASSERT_FALSE(CreateFileExclusively(dir.Join("settings.yaml"), "first\n", 0600,
                                     DanglingLink::kCreateTarget));
  EXPECT_TRUE(fs::is_symlink(dir.Join("settings.yaml")));
  EXPECT_EQ(ReadFile(dir.Join("dotfiles/settings.yaml")), "first\n");
  EXPECT_EQ(FileMode(dir.Join("dotfiles/settings.yaml")), 0600U);
  // A relative link works the same, and replacing keeps the link.
  fs::create_symlink("dotfiles/other.yaml", dir.Join("other.yaml"));
  // The relative target counts from the link's folder, not from the working directory. The first
  // write creates the target; the second finds it there and must replace the target, not the link.
  ASSERT_FALSE(
      WriteFileAtomically(dir.Join("other.yaml"), "one\n", 0600, DanglingLink::kCreateTarget));
  ASSERT_FALSE(
      WriteFileAtomically(dir.Join("other.yaml"), "two\n", 0600, DanglingLink::kCreateTarget));
  EXPECT_TRUE(fs::is_symlink(dir.Join("other.yaml")));
  EXPECT_EQ(ReadFile(dir.Join("dotfiles/other.yaml")), "two\n");
}

TEST(AtomicFile, ALinkIntoAMissingFolderIsNamedInTheError) {
  TempDir dir;
  fs::create_symlink(dir.Join("gone/settings.yaml"), dir.Join("settings.yaml"));
  for (Error error :
       {CreateFileExclusively(dir.Join("settings.yaml"), "x", 0600, DanglingLink::kCreateTarget),
        WriteFileAtomically(dir.Join("settings.yaml"), "x", 0600, DanglingLink::kCreateTarget)}) {
    EXPECT_EQ(error.Text(),
              dir.Join("settings.yaml") + " is a broken link to " + dir.Join("gone/settings.yaml"));
  }
  EXPECT_TRUE(fs::is_symlink(dir.Join("settings.yaml")));
  // The missing folder is not created on the way to the error.
  EXPECT_FALSE(fs::exists(dir.Join("gone")));
}

TEST(AtomicFile, OtherwiseADanglingLinkIsReplacedNeverWrittenThrough) {
  TempDir dir;
  fs::create_directories(dir.Join("elsewhere"));
  fs::create_symlink(dir.Join("elsewhere/new.txt"), dir.Join("file.txt"));
  // Without the DanglingLink argument the link itself gives way to a regular file, and nothing
  // appears where it pointed.
  ASSERT_FALSE(WriteFileAtomically(dir.Join("file.txt"), "data", 0644));
  EXPECT_FALSE(fs::is_symlink(dir.Join("file.txt")));
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir.Join("elsewhere/new.txt"))));
}

TEST(AtomicFile, LeftoversOfACrashAreRemovedOnceTheirWriterEndedOrAfterAMinute) {
  TempDir dir;
  const std::string target = dir.Join("settings.yaml");
  const std::string stale = target + ".tmp-AbC123";
  const std::string fresh = target + ".tmp-XyZ789";
  const std::string foreign = dir.Join("other.yaml.tmp-AbC123");
  // A writer that has ended (a child reaped here) and one still running.
  pid_t ended = fork();
  // _exit ends the child at once, without running the exit handlers and buffer flushes it
  // inherited from the test process.
  if (ended == 0) _exit(0);
  ASSERT_GT(ended, 0);
  // Until it is reaped, an ended child still holds its process id and would look alive to a check
  // by id.
  waitpid(ended, nullptr, 0);
  // These names carry the writer's process id, so a leftover can be judged by whether that process
  // still runs, whatever its age: orphan is as new as running, yet only orphan goes. Names without
  // an id are judged by age.
  const std::string orphan = target + ".tmp-" + std::to_string(ended) + "-Qw3rTy";
  const std::string running = target + ".tmp-" + std::to_string(getpid()) + "-Qw3rTy";
  for (const auto& path : {stale, fresh, foreign, orphan, running}) WriteFile(path, "partial");
  const auto old = fs::file_time_type::clock::now() - std::chrono::minutes(5);
  fs::last_write_time(stale, old);
  fs::last_write_time(foreign, old);
  ASSERT_FALSE(WriteFileAtomically(target, "whole\n", 0600));
  EXPECT_FALSE(fs::exists(stale));
  EXPECT_TRUE(fs::exists(fresh)) << "a write still running may own it";
  EXPECT_TRUE(fs::exists(foreign)) << "another file's leftovers are not ours";
  EXPECT_FALSE(fs::exists(orphan));
  EXPECT_TRUE(fs::exists(running));
  EXPECT_EQ(ReadFile(target), "whole\n");
  // Nothing of this write is left beside the file.
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(dir.path())) ++entries;
  // The four are the target, fresh, foreign and running.
  EXPECT_EQ(entries, 4u);
}

}  // namespace
}  // namespace vyra
