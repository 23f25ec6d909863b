// A download's file appears whole or not at all, and a program ended while
// writing it leaves nothing behind.
#include "util/pending_file.h"

#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/temp_dir.h"
#include "util/interrupt.h"

namespace vyra {
namespace {

using testing::FileMode;
using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;
using Naming = PendingFile::Naming;

// Sorted, because a directory iterator gives its entries in no particular order and the callers
// compare whole lists.
std::vector<std::string> Names(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

TEST(PendingFile, TheTargetChangesOnlyOnCommitAndAnAbandonedFileLeavesNothing) {
  // Both ways of writing must look the same from outside once the file is committed or dropped;
  // only the listing while writing differs.
  for (Naming naming : {Naming::kUnnamedWherePossible, Naming::kNamed}) {
    SCOPED_TRACE(naming == Naming::kNamed ? "named" : "unnamed");
    TempDir dir;
    const std::string target = dir.Join("vyra");
    WriteFile(target, "old");
    {
      // The inner scope ends without Commit, so destroying the handle has to discard the
      // half-written data. The old content stays readable under the target's name throughout.
      auto file = PendingFile::Create(target, 0755, naming);
      ASSERT_TRUE(file.ok()) << file.error().Text();
      // Write and Commit return something that is true on failure, hence ASSERT_FALSE for success.
      ASSERT_FALSE((*file)->Write("half of the new"));
      EXPECT_EQ(ReadFile(target), "old");
      // Unnamed, the file being written is nowhere to be seen.
      EXPECT_EQ(Names(dir.path()).size(), naming == Naming::kNamed ? 2u : 1u);
    }
    EXPECT_EQ(Names(dir.path()), std::vector<std::string>{"vyra"});
    EXPECT_EQ(ReadFile(target), "old");

    // The second attempt uses the same target, so it also shows that the abandoned one left
    // nothing that gets in the way.
    auto file = PendingFile::Create(target, 0755, naming);
    ASSERT_TRUE(file.ok()) << file.error().Text();
    ASSERT_FALSE((*file)->Write("the new program"));
    ASSERT_FALSE((*file)->Commit());
    EXPECT_EQ(ReadFile(target), "the new program");
    EXPECT_EQ(FileMode(target), 0755u);
    EXPECT_EQ(Names(dir.path()), std::vector<std::string>{"vyra"});
  }
  TempDir dir;
  // A missing folder is reported by Create itself, before anything is written, and the text names
  // the target the caller asked for.
  auto missing = PendingFile::Create(dir.Join("no-folder/vyra"), 0755);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().Text(),
            "open " + dir.Join("no-folder/vyra") + ": No such file or directory");
}

// Each case ends a child halfway through a write; the parent then looks at the folder, which both
// processes share through the file system. SIGKILL cannot be caught, so no cleanup code can run
// there: an unnamed file goes because the kernel frees it with its last descriptor.
TEST(PendingFileDeathTest, AProgramEndedWhileWritingLeavesNoFile) {
  struct Case {
    const char* name;
    int signal_number;
    Naming naming;
    // When set, the signal is raised twice, and the 60 second grace is long enough that the second
    // signal, not the timer, ends the child.
    bool cancel_on_interrupt;
  };
  for (const Case& c : std::vector<Case>{
           {"SIGTERM, named", SIGTERM, Naming::kNamed, false},
           {"SIGHUP, named", SIGHUP, Naming::kNamed, false},
           {"SIGINT, named", SIGINT, Naming::kNamed, false},
           // The first Ctrl-C only cancels; the second ends the program.
           {"SIGINT twice under CancelOnInterrupt, named", SIGINT, Naming::kNamed, true},
           // Only an unnamed file can promise this much.
           {"SIGKILL, unnamed", SIGKILL, Naming::kUnnamedWherePossible, false},
       }) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string target = dir.Join("vyra");
    // A child that fails to set up exits with 1 and one that outlives its signal exits with 0.
    // Neither counts as killed by the signal, so both fail the case.
    EXPECT_EXIT(
        {
          signal(c.signal_number, SIG_DFL);
          Context ctx;
          std::optional<CancelOnInterrupt> interrupt;
          if (c.cancel_on_interrupt) interrupt.emplace(ctx, std::chrono::seconds(60));
          auto file = PendingFile::Create(target, 0755, c.naming);
          if (!file.ok() || (*file)->Write("half")) _exit(1);
          if (c.cancel_on_interrupt) raise(c.signal_number);
          raise(c.signal_number);
          _exit(0);
        },
        ::testing::KilledBySignal(c.signal_number), "");
    EXPECT_EQ(Names(dir.path()), std::vector<std::string>{});
  }
}

}  // namespace
}  // namespace vyra
