/*
 * Runs the vyra program as a user would and checks its exit code, its two output streams and the
 * settings file it leaves in its home folder. A VyraRun holds one home folder and one environment,
 * and both carry over from one Run to the next. Tests use that to change a variable or the
 * settings between two runs, and make a second VyraRun where the program must start from nothing.
 * Where the exact text varies, such as a time, the tests compare a prefix or search for a part
 * instead of the whole.
 */
#include <sys/stat.h>

#include <filesystem>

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
  // The environment stays with this VyraRun, so the next run sees the variable and prints its
  // value in place of the number above.
  vyra.env()["VYRA_VERSION"] = "9.9.9";
  EXPECT_EQ(vyra.Run({"-v"}).out, "vyra version 9.9.9\n");
}

TEST(RootCommand, AnyRunCreatesTheSettingsFileFirst) {
  for (const char* flag : {"--help", "--version"}) {
    // Each flag gets a new home, because after one run the settings file is there and a second run
    // would not show that it creates it.
    VyraRun vyra;
    auto result = vyra.Run({flag});
    ASSERT_EQ(result.exit_code, 0);
    const std::string path = vyra.home() + "/.vyra.yaml";
    EXPECT_EQ(FileMode(path), 0600U);
    const std::string settings = ReadFile(path);
    // With a start position of 0, rfind can match at the beginning only, so this is a prefix test.
    // The prefix stops where the time of the last check begins, since that value differs between
    // runs.
    EXPECT_EQ(
        settings.rfind("default:\n    build_dir: vyra.build\nupdate:\n    last_check_time: ", 0),
        0U)
        << settings;
    EXPECT_NE(settings.find("\n    last_check_version: 4.0.266\n"), std::string::npos);
  }
}

TEST(RootCommand, NoArgumentsShowsTheHelp) {
  VyraRun vyra;
  auto result = vyra.Run({});
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(result.out.rfind("Experience the thrill of seamless collaboration with Vyra Build's "
                             "command line interface - the ultimate tool for \n",
                             0),
            0U);
  EXPECT_NE(result.out.find("\nStep 3: Deploy\n"), std::string::npos);
  EXPECT_NE(result.out.find("\nExamples:\n$ vyra define "
                            "{orgID}.{productID}.(resources|services).{microserviceID}.v{1-9}\n"),
            std::string::npos);
  EXPECT_NE(result.out.find("Run the CLI in Lite mode (no authentication, no Git SSH keys, no "
                            "update checks)"),
            std::string::npos);
}

TEST(RootCommand, ClearIsHiddenOnlyInLiteMode) {
  VyraRun vyra;
  const std::string lite_help = vyra.Run({"--help"}).out;
  // Two spaces before and one after the word match an entry of the command list. The footer's
  // "add, clear, get" has one space and a comma there, so it does not count.
  EXPECT_EQ(lite_help.find("  clear "), std::string::npos);
  // The hidden commands still run; the help names them under its list.
  EXPECT_NE(lite_help.find(
                "  help         Help about any command\n\n"
                "Also available, listed after \"vyra login\": add, clear, get, goto, operation\n"),
            std::string::npos)
      << lite_help;
  EXPECT_NE(vyra.Run({"build", "--help"})
                .out.find("\nAlso available, listed after \"vyra login\": docs\n"),
            std::string::npos);

  // A stored identity token means a signed-in user: full mode by default.
  WriteFile(vyra.home() + "/.vyra.yaml",
            "auth:\n    id_token: header.payload.signature\ndefault:\n    build_dir: vyra.build\n");
  // This token has no readable claims, so the full help rests on a token being stored, not on what
  // it says.
  EXPECT_NE(
      vyra.Run({"--help"})
          .out.find(
              "  clear        Clears the product or organisation from your local environment\n"),
      std::string::npos);
  EXPECT_EQ(vyra.Run({"--help"}).out.find("Also available"), std::string::npos);
}

TEST(RootCommand, ErrorsArePrintedOnceWithoutUsage) {
  struct Case {
    std::vector<std::string> args;
    std::string out;
  };
  // The expected text is all of stdout, as stderr must stay empty. The hint names the command that
  // was being parsed: "vyra" for an unknown command, "vyra clear" for a bad flag after it. "gett"
  // is one edit from "get" and two from "goto", and both are offered. "Acme." fails all four
  // patterns: three want a lower-case first letter, and the last forbids a final dot. The last
  // case does match the Service pattern, so it gets past the format check and is refused for its
  // kind.
  const Case cases[] = {
      {{"nothing"},
       "  ERROR   unknown command \"nothing\" for \"vyra\"\n"
       "  HINT   Run 'vyra --help' for usage.\n"},
      {{"--nope"}, "  ERROR   unknown flag: --nope\n  HINT   Run 'vyra --help' for usage.\n"},
      {{"clear", "--nope", "acme"},
       "  ERROR   unknown flag: --nope\n  HINT   Run 'vyra clear --help' for usage.\n"},
      {{"clear"},
       "  ERROR   \"vyra clear\" requires exactly 1 argument, received 0\n"
       "  HINT   Run 'vyra clear --help' for usage.\n"},
      // Before the first sign-in "get" and "goto" are hidden from the help,
      // but they run.
      {{"gett", "acme"},
       "  ERROR   unknown command \"gett\" for \"vyra\"\n"
       "          Did you mean this?\n"
       "            get\n"
       "            goto\n"
       "  HINT   Run 'vyra --help' for usage.\n"},
      {{"completon", "bash"},
       "  ERROR   unknown command \"completon\" for \"vyra\"\n"
       "          Did you mean this?\n"
       "            completion\n"
       "  HINT   Run 'vyra --help' for usage.\n"},
      {{"clear", "Acme."},
       "  ERROR   argument (Acme.) is not in the right format. Should contain one of the "
       "following:\n"
       "          Organisation: ^[a-z][a-z0-9]{2,9}$\n"
       "          Product: ^[a-z][a-z0-9]{2,9}\\.[a-z]{2}$\n"
       "          Service: "
       "^[a-z][a-z0-9]{2,9}\\.[a-z]{2}\\.(resources|services)(-|\\.)[a-z]+(-|\\.)v[0-9]+$\n"
       "          Protocol Buffer Package: ^[a-zA-Z0-9\\.]*[a-zA-Z0-9]$\n"},
      {{"clear", "acme.pr.resources.users.v1"},
       "  ERROR   invalid option: must be one of either organisation or product\n"},
  };
  // A new home for each case, so that settings stored by one run cannot change the messages of the
  // next.
  for (const auto& c : cases) {
    VyraRun vyra;
    auto result = vyra.Run(c.args);
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_EQ(result.out, c.out);
    EXPECT_EQ(result.err, "");
  }
}

TEST(RootCommand, ColourFollowsTheEnvironment) {
  VyraRun vyra;
  EXPECT_EQ(vyra.Run({"nothing"}).out.find('\x1b'), std::string::npos);
  vyra.env()["CLICOLOR_FORCE"] = "1";
  EXPECT_EQ(vyra.Run({"nothing"}).out,
            "\x1b[30;101m  ERROR  \x1b[0m \x1b[91munknown command \"nothing\" for \"vyra\"\x1b[0m\n"
            "\x1b[93;100m  HINT  \x1b[0m \x1b[93mRun 'vyra --help' for usage.\x1b[0m\n");
  // CLICOLOR_FORCE is still set here, so this shows that NO_COLOR wins when both are present.
  vyra.env()["NO_COLOR"] = "1";
  EXPECT_EQ(vyra.Run({"nothing"}).out.find('\x1b'), std::string::npos);
}

TEST(RootCommand, UnreadableSettingsStopTheStart) {
  VyraRun vyra;
  WriteFile(vyra.home() + "/.vyra.yaml", "auth: [unclosed\n");
  auto result = vyra.Run({"--version"});
  EXPECT_EQ(result.exit_code, 1);
  // Even the version is not printed, as the settings are read before the flag is acted on.
  EXPECT_EQ(result.out, "");
  // A date-and-time prefix, then the reason.
  EXPECT_NE(result.err.find(" failed to initialise config: failed to read config file: "),
            std::string::npos)
      << result.err;
  // A file that cannot be parsed is kept as the user left it, not replaced with defaults.
  EXPECT_EQ(ReadFile(vyra.home() + "/.vyra.yaml"), "auth: [unclosed\n");
}

TEST(RootCommand, AnUnwritableHomeNamesTheSettingsFile) {
  VyraRun vyra;
  // The folder does not exist, so the first write of the settings fails with the system's "No such
  // file or directory".
  vyra.env()["HOME"] = vyra.home() + "/missing";
  auto result = vyra.Run({"--version"});
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_NE(result.err.find(" failed to initialise config: failed to write to initial config file: "
                            "write " +
                            vyra.home() + "/missing/.vyra.yaml: No such file or directory\n"),
            std::string::npos)
      << result.err;
  // The message must name the file the user knows, not a temporary one used for writing it.
  EXPECT_EQ(result.err.find(".tmp-"), std::string::npos);
}

TEST(RootCommand, ASettingsLinkOfADotfileManagerIsFollowed) {
  VyraRun vyra;
  const std::string link = vyra.home() + "/.vyra.yaml";
  std::filesystem::create_directories(vyra.home() + "/dotfiles");
  // The link's target does not exist yet but its folder does, so the first run has to create the
  // file at the far end.
  std::filesystem::create_symlink(vyra.home() + "/dotfiles/vyra.yaml", link);
  auto result = vyra.Run({"--version"});
  EXPECT_EQ(result.exit_code, 0) << result.err;
  // A new file renamed over the link's own path would turn it into a plain file and cut it off
  // from the dotfiles folder.
  EXPECT_TRUE(std::filesystem::is_symlink(link));
  EXPECT_EQ(FileMode(vyra.home() + "/dotfiles/vyra.yaml"), 0600U);
  EXPECT_NE(ReadFile(link).find("build_dir: vyra.build"), std::string::npos);

  // A link into a folder that is not there is reported, and left alone.
  VyraRun broken;
  std::filesystem::create_symlink(broken.home() + "/gone/vyra.yaml", broken.home() + "/.vyra.yaml");
  result = broken.Run({"--version"});
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_NE(
      result.err.find(
          "failed to initialise config: failed to write to initial config file: " + broken.home() +
          "/.vyra.yaml is a broken link to " + broken.home() + "/gone/vyra.yaml\n"),
      std::string::npos)
      << result.err;
}

TEST(RootCommand, NamedMicroserviceBecomesTheDefaultOutsideLiteMode) {
  VyraRun vyra;
  WriteFile(vyra.home() + "/.vyra.yaml", "auth:\n    id_token: h.p.s\n");
  // The command refuses the kind, but the gate has already remembered it.
  auto result = vyra.Run({"clear", "acme.pr.resources.users.v1"});
  EXPECT_EQ(result.exit_code, 1);
  // The stored name joins the last parts with dashes: "resources.users.v1" becomes
  // "resources-users-v1", while the organisation and product keep their dots.
  EXPECT_NE(ReadFile(vyra.home() + "/.vyra.yaml").find("neuron: acme.pr.resources-users-v1\n"),
            std::string::npos);

  // The same command without a stored token runs in Lite mode and must not remember the name.
  VyraRun lite;
  lite.Run({"clear", "acme.pr.resources.users.v1"});
  EXPECT_EQ(ReadFile(lite.home() + "/.vyra.yaml").find("neuron:"), std::string::npos);
}

}  // namespace
}  // namespace vyra::testing
