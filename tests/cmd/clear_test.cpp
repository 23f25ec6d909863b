/*
 * Checks how a local product or organisation is emptied after a confirmation, using real files in
 * a temporary home. The fixture lays out one organisation with definitions and two product builds,
 * and its helpers turn a path into an argument and run the command with scripted answers. The
 * tests then look at both the printed text and what is left on disk. The last two tests call
 * removeContents directly, to reach its path checks and its behaviour when an entry cannot be
 * removed.
 */
#include "cmd/clear/clear.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "support/scripted_console.h"
#include "support/temp_dir.h"

namespace vyra::clear {
namespace {

namespace fs = std::filesystem;

// A home with one organisation: its definitions and two products' builds.
class ClearTest : public ::testing::Test {
 protected:
  // workspace_ is built from home_, which works because members are initialised in the order they
  // are declared.
  ClearTest() : workspace_{home_.Join("vyra.build"), "https://console.example"} {
    testing::WriteFile(home_.Join("vyra.build/acme/define/acme/pr/users.proto"), "syntax");
    testing::WriteFile(home_.Join("vyra.build/acme/build/pr/main.go"), "package main");
    // A hidden folder, so that finding the product's folder empty also proves dot entries were
    // removed.
    testing::WriteFile(home_.Join("vyra.build/acme/build/pr/.git/HEAD"), "ref");
    testing::WriteFile(home_.Join("vyra.build/acme/build/sh/main.go"), "package main");
  }

  Error ClearProduct(testing::ScriptedConsole& console, const std::string& path) {
    auto product = resource::NewProductArg(workspace_, path);
    EXPECT_TRUE(product.ok());
    return runClearProduct(Context{}, console.console, home_.path(), {*product});
  }

  Error ClearOrganisation(testing::ScriptedConsole& console, const std::string& path) {
    auto organisation = resource::NewOrgArg(workspace_, path);
    EXPECT_TRUE(organisation.ok());
    return runClearOrganisation(Context{}, console.console, home_.path(), {*organisation});
  }

  // Must stay above workspace_, whose root is a path inside this folder.
  testing::TempDir home_;
  resource::Workspace workspace_;
};

TEST_F(ClearTest, ProductClearsItsBuildRepositoryOnly) {
  testing::ScriptedConsole console("y\n");
  ASSERT_FALSE(ClearProduct(console, "acme.pr"));

  const std::string build_dir = home_.Join("vyra.build/acme/build/pr");
  // The folder itself survives; only what it holds is removed. The definitions and the other
  // product's build stay untouched.
  EXPECT_TRUE(fs::is_directory(build_dir));
  EXPECT_TRUE(fs::is_empty(build_dir));
  EXPECT_TRUE(fs::exists(home_.Join("vyra.build/acme/define/acme/pr/users.proto")));
  EXPECT_TRUE(fs::exists(home_.Join("vyra.build/acme/build/sh/main.go")));
  EXPECT_EQ(console.Output(),
            " WARNING  Removing product \"acme.pr\" from your local environment.\n"
            "          Please also ensure you close this product in any IDEs you may have open.\n"
            " WARNING  This will clear all contents of the directory:\n"
            "          \t\"" +
                build_dir +
                "\"\n"
                "  INPUT   Are you sure? (y/n): \n"
                " SUCCESS  Removed product \"acme.pr\" from your local environment.\n");
}

TEST_F(ClearTest, OrganisationClearsEverythingButKeepsItsFolder) {
  testing::ScriptedConsole console("y\n");
  ASSERT_FALSE(ClearOrganisation(console, "acme"));
  const std::string dir = home_.Join("vyra.build/acme");
  EXPECT_TRUE(fs::is_directory(dir));
  EXPECT_TRUE(fs::is_empty(dir));
  EXPECT_NE(console.Output().find(" SUCCESS  Removed organisation \"acme\" from your local "
                                  "environment.\n"),
            std::string::npos);
}

TEST_F(ClearTest, DecliningRemovesNothing) {
  // Anything but a yes has to count as a no, so a stray character is tried alongside the plain
  // refusal. Neither is reported as an error.
  for (const char* answer : {"n\n", "|\n"}) {
    testing::ScriptedConsole console(answer);
    ASSERT_FALSE(ClearOrganisation(console, "acme")) << answer;
    EXPECT_TRUE(fs::exists(home_.Join("vyra.build/acme/build/pr/main.go")));
    EXPECT_NE(console.Output().find(" WARNING  Aborted operation.\n"
                                    "           Did not remove \"acme\"\n"),
              std::string::npos);
  }
  testing::ScriptedConsole console("n\n");
  ASSERT_FALSE(ClearProduct(console, "acme.pr"));
  EXPECT_TRUE(fs::exists(home_.Join("vyra.build/acme/build/pr/main.go")));
  // The message for a product names its bare id, pr, and not the full acme.pr used elsewhere.
  EXPECT_NE(console.Output().find("Did not remove \"pr\"\n"), std::string::npos);
}

TEST_F(ClearTest, EndOfInputIsAnErrorAndRemovesNothing) {
  testing::ScriptedConsole console("");
  // Closed input differs from a refusal: it returns an error that quotes the question, where "n"
  // returns none.
  Error error = ClearProduct(console, "acme.pr");
  EXPECT_EQ(error.Text(), "no answer to \"Are you sure? (y/n):\": standard input is closed");
  EXPECT_TRUE(fs::exists(home_.Join("vyra.build/acme/build/pr/main.go")));
}

// The argument is accepted although the folder does not exist; the failure comes only when the
// folder is opened, after the yes.
TEST_F(ClearTest, MissingFolderFailsAfterConfirmation) {
  testing::ScriptedConsole console("y\n");
  Error error = ClearProduct(console, "acme.zz");
  EXPECT_EQ(error.Text(),
            "open " + home_.Join("vyra.build/acme/build/zz") + ": no such file or directory");
}

TEST_F(ClearTest, SymbolicLinksAreRemovedNotFollowed) {
  testing::TempDir elsewhere;
  testing::WriteFile(elsewhere.Join("precious.txt"), "keep me");
  // The link sits inside the folder to be cleared while its target lies outside the home, so
  // following it would delete precious.txt.
  fs::create_directory_symlink(elsewhere.path(), home_.Join("vyra.build/acme/build/pr/link"));
  testing::ScriptedConsole console("y\n");
  ASSERT_FALSE(ClearProduct(console, "acme.pr"));
  EXPECT_TRUE(fs::is_empty(home_.Join("vyra.build/acme/build/pr")));
  EXPECT_EQ(testing::ReadFile(elsewhere.Join("precious.txt")), "keep me");
}

TEST(RemoveContents, RefusesTheHomeAndAnEmptyPath) {
  // Both refusals depend on the paths alone: an empty directory, and one equal to the home.
  Error empty = removeContents("/home/b", "");
  EXPECT_EQ(empty.code(), StatusCode::kInvalidArgument);
  EXPECT_EQ(empty.Message(), "directory cannot be empty");

  Error home = removeContents("/home/b", "/home/b");
  EXPECT_EQ(home.code(), StatusCode::kInvalidArgument);
  // Text() puts the status code before the description, whereas Message() above gives the
  // description alone.
  EXPECT_EQ(home.Text(), "rpc error: code = InvalidArgument desc = cannot delete /home/b");
}

TEST(RemoveContents, StopsAtTheFirstEntryItCannotRemove) {
  // Root bypasses permission bits, so the removal would succeed and the test would prove nothing.
  if (geteuid() == 0) GTEST_SKIP() << "root may remove anything";
  testing::TempDir dir;
  testing::WriteFile(dir.Join("locked/file"), "x");
  // Deleting a file needs write permission on its folder, not on the file, so taking it from the
  // folder is what blocks the removal.
  chmod(dir.Join("locked").c_str(), 0555);
  // The home is a different path, so the check that protects it does not answer first.
  Error error = removeContents("/nonexistent-home", dir.path());
  EXPECT_EQ(error.Text(), "unlinkat " + dir.Join("locked/file") + ": permission denied");
  EXPECT_TRUE(fs::exists(dir.Join("locked/file")));
}

}  // namespace
}  // namespace vyra::clear
