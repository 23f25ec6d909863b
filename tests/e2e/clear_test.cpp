/*
 * Runs `vyra clear` on a small workspace and checks the exit code, the printed text and what is
 * left on disk. GoogleTest builds a new fixture object for each test, so its constructor lays out
 * the same two files before every case. The tests differ in how the question is answered: by piped
 * input, by flag or setting, wrongly at first, or not at all.
 */
#include <filesystem>

#include <gtest/gtest.h>

#include "e2e/vyra_env.h"

namespace vyra::testing {
namespace {

namespace fs = std::filesystem;

class ClearCommand : public ::testing::Test {
 protected:
  ClearCommand() {
    // One file lies under define and one under build, so a test can tell clearing the whole
    // organisation from clearing one product's build folder.
    WriteFile(vyra_.home() + "/vyra.build/acme/define/acme/pr/users.proto", "syntax");
    WriteFile(vyra_.home() + "/vyra.build/acme/build/pr/main.go", "package main");
  }
  std::string Workspace(const std::string& relative) const {
    return vyra_.home() + "/vyra.build/" + relative;
  }
  VyraRun vyra_;
};

TEST_F(ClearCommand, YesEmptiesTheOrganisationAndKeepsItsFolder) {
  auto result = vyra_.Run({"clear", "acme"}, "y\n");
  EXPECT_EQ(result.exit_code, 0) << result.out;
  EXPECT_TRUE(fs::is_directory(Workspace("acme")));
  EXPECT_TRUE(fs::is_empty(Workspace("acme")));
  // The whole output is compared, so an extra or missing line fails too. Piped input is not
  // echoed, hence nothing after the prompt.
  EXPECT_EQ(result.out,
            " WARNING  Removing organisation \"acme\" from your local environment.\n"
            "          Please also ensure you close this product in any IDEs you may have open.\n"
            " WARNING  This will clear all contents of the directory:\n"
            "          \t\"" +
                Workspace("acme") +
                "\"\n"
                "  INPUT   Are you sure? (y/n): \n"
                " SUCCESS  Removed organisation \"acme\" from your local environment.\n");
}

TEST_F(ClearCommand, YesFlagOrSettingAnswersWithoutInput) {
  for (bool flag : {true, false}) {
    // The first pass empties the workspace, so the file is written again; otherwise the second
    // pass would find nothing to remove.
    WriteFile(Workspace("acme/build/pr/main.go"), "package main");
    // The setting stays in the environment of later runs, so the flag has to be tried first.
    if (!flag) vyra_.env()["VYRA_YES"] = "1";
    auto result = vyra_.Run(flag ? std::vector<std::string>{"-y", "clear", "acme"}
                                 : std::vector<std::string>{"clear", "acme"});
    EXPECT_EQ(result.exit_code, 0) << result.out;
    // The question stays in the log with its answer.
    EXPECT_NE(result.out.find("  INPUT   Are you sure? (y/n): y\n"
                              " SUCCESS  Removed organisation \"acme\""),
              std::string::npos)
        << result.out;
    EXPECT_TRUE(fs::is_empty(Workspace("acme")));
  }
}

TEST_F(ClearCommand, NoRemovesNothing) {
  auto result = vyra_.Run({"clear", "acme"}, "n\n");
  // Declining is a normal outcome, so it exits with 0, unlike closed input.
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_TRUE(fs::exists(Workspace("acme/build/pr/main.go")));
  EXPECT_NE(result.out.find(" WARNING  Aborted operation.\n           Did not remove \"acme\"\n"),
            std::string::npos);
}

TEST_F(ClearCommand, WrongAnswerIsAskedAgain) {
  auto result = vyra_.Run({"clear", "acme.pr"}, "yes\ny\n");
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_NE(result.out.find("  INPUT   Are you sure? (y/n): \n"
                            " WARNING  rpc error: code = InvalidArgument desc = your response "
                            "(yes) is not of the right format: ^[y|n]$\n"
                            "          Please retry...\n"
                            "  INPUT   Are you sure? (y/n): \n"),
            std::string::npos)
      << result.out;
  // Clearing `acme.pr` empties the product's build folder but leaves its definitions in place.
  EXPECT_TRUE(fs::is_empty(Workspace("acme/build/pr")));
  EXPECT_TRUE(fs::exists(Workspace("acme/define/acme/pr/users.proto")));
}

TEST_F(ClearCommand, EndOfInputFails) {
  auto result = vyra_.Run({"clear", "acme"});
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_TRUE(
      result.out.ends_with("  INPUT   Are you sure? (y/n): \n"
                           "  ERROR   no answer to \"Are you sure? (y/n):\": standard "
                           "input is closed\n"))
      << result.out;
  EXPECT_TRUE(fs::exists(Workspace("acme/build/pr/main.go")));
}

}  // namespace
}  // namespace vyra::testing
