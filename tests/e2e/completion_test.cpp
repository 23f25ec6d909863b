#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/vyra_env.h"

namespace vyra::testing {
namespace {

namespace fs = std::filesystem;

// Each shell sources the script `vyra completion <shell>` prints and completes
// words the way its TAB key would; the script asks the program for the
// candidates, so what is offered follows the user's mode and workspace.
class Completion : public ::testing::Test {
 protected:
  Completion() {
    // Signed in, with a workspace holding one organisation, one product and
    // one microservice.
    WriteFile(vyra_.home() + "/.vyra.yaml",
              "auth:\n    id_token: header.payload.signature\ndefault:\n    build_dir: "
              "vyra.build\n");
    fs::create_directories(vyra_.home() + "/vyra.build/acme/define/acme/pr/resources/users/v1");
    fs::create_directories(vyra_.home() + "/vyra.build/acme/build/pr");
    fs::create_directories(vyra_.home() + "/vyra.build/cli");
  }

  std::string Script(const std::string& shell) {
    auto result = vyra_.Run({"completion", shell});
    EXPECT_EQ(result.exit_code, 0) << result.out;
    std::string path = vyra_.home() + "/completion." + shell;
    WriteFile(path, result.out);
    return path;
  }

  // The candidates bash offers for `line`, the last word being the one typed.
  std::string Bash(const std::vector<std::string>& words) {
    std::string array = "'" + std::string(VYRA_BINARY) + "'";
    for (const auto& word : words) array += " '" + word + "'";
    std::string program = "source '" + Script("bash") + "'; COMP_WORDS=(" + array +
                          "); COMP_CWORD=" + std::to_string(words.size()) +
                          "; _vyra_complete; printf '%s\\n' \"${COMPREPLY[@]}\"";
    auto result = RunProcess({"/bin/bash", "--norc", "-c", program}, vyra_.env(), "");
    EXPECT_EQ(result.exit_code, 0) << result.err;
    return result.out;
  }

  // The same in zsh, with the completion system's functions replaced by ones
  // that print what they were given.
  std::string Zsh(const std::vector<std::string>& words) {
    std::string array = "'" + std::string(VYRA_BINARY) + "'";
    for (const auto& word : words) array += " '" + word + "'";
    std::string program =
        "compdef() { :; }; _describe() { print -rl -- \"${(@P)${@[-1]}}\"; }; source '" +
        Script("zsh") + "'; words=(" + array + "); CURRENT=" + std::to_string(words.size() + 1) +
        "; _vyra";
    auto result = RunProcess({"/usr/bin/zsh", "-f", "-c", program}, vyra_.env(), "");
    EXPECT_EQ(result.exit_code, 0) << result.err;
    return result.out;
  }

  // The same in fish, which completes a whole command line itself.
  std::string Fish(const std::string& line) {
    std::string program = "source '" + Script("fish") + "'; complete -C '" +
                          std::string(VYRA_BINARY) + " " + line + "'";
    auto result = RunProcess({"/usr/bin/fish", "--no-config", "-c", program}, vyra_.env(), "");
    EXPECT_EQ(result.exit_code, 0) << result.err;
    return result.out;
  }

  VyraRun vyra_;
};

TEST_F(Completion, BashOffersCommandsFlagsShellsAndWorkspaceResources) {
  struct Case {
    std::vector<std::string> words;
    std::string want;
  };
  const Case cases[] = {
      {{"g"}, "get\ngetkey\ngoto\n"},
      {{"cl"}, "clear\n"},
      {{"st"}, "status\n"},
      {{"status", "-"}, "--json\n--debug\n--lite\n--yes\n--help\n"},
      {{"--debug", "lo"}, "login\n"},
      {{"login", ""}, "git\n"},
      {{"login", "-"}, "--no-launch-browser\n--debug\n--lite\n--yes\n--help\n"},
      {{"help", "lo"}, "login\n"},
      {{"help", "login", ""}, "git\n"},
      {{"completion", ""}, "bash\nzsh\nfish\n"},
      {{"get", "a"}, "acme\nacme.pr\nacme.pr.resources.users.v1\n"},
      {{"get", "acme.pr."}, "acme.pr.resources.users.v1\n"},
      {{"clear", ""}, "acme\nacme.pr\n"},
      {{"getkey", "--dep"}, "--deployment\n"},
      {{"op"}, "operation\n"},
      {{"operation", ""}, "describe\nwait\n"},
      {{"operation", "wait", "-"}, "--service\n--json\n--debug\n--lite\n--yes\n--help\n"},
      // An operation's name is not a workspace resource: nothing is offered.
      {{"operation", "describe", "acme"}, "\n"},
      {{"deploy", "--dep"}, "--deployment\n"},
      // The deployment named is the flag's, not the argument.
      {{"deploy", "--deployment", "Production", "acme.pr.r"}, "acme.pr.resources.users.v1\n"},
      // One argument only, and never file names.
      {{"get", "acme", ""}, "\n"},
      {{"nothing", ""}, "\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.words.back());
    EXPECT_EQ(Bash(c.words), c.want);
  }
}

TEST_F(Completion, CommandsHiddenInLiteModeAreNotOffered) {
  WriteFile(vyra_.home() + "/.vyra.yaml", "default:\n    build_dir: vyra.build\n");
  const std::string offered = Bash({""});
  EXPECT_NE(offered.find("login\n"), std::string::npos) << offered;
  // It says what is missing before any sign-in.
  EXPECT_NE(offered.find("status\n"), std::string::npos) << offered;
  EXPECT_EQ(offered.find("get\n"), std::string::npos) << offered;
  EXPECT_EQ(offered.find("clear\n"), std::string::npos) << offered;
}

TEST_F(Completion, ZshOffersTheSameWithDescriptions) {
  EXPECT_EQ(Zsh({"lo"}), "login:Login to the vyra build CLI\n");
  EXPECT_EQ(Zsh({"get", "acme.p"}), "acme.pr\nacme.pr.resources.users.v1\n");
  EXPECT_EQ(Zsh({"completion", "z"}), "zsh\n");
}

TEST_F(Completion, FishOffersTheSame) {
  EXPECT_EQ(Fish("lo"), "login\tLogin to the vyra build CLI\n");
  EXPECT_EQ(Fish("get acme.p"), "acme.pr\nacme.pr.resources.users.v1\n");
  EXPECT_EQ(Fish("completion f"), "fish\n");
}

TEST_F(Completion, TheScriptsOnlyForwardTheWords) {
  // Nothing of the command tree is written into a script, so none goes stale.
  for (const char* shell : {"bash", "zsh", "fish"}) {
    const std::string script = ReadFile(Script(shell));
    EXPECT_NE(script.find("__complete"), std::string::npos) << shell;
    EXPECT_EQ(script.find("login"), std::string::npos) << shell;
  }
}

}  // namespace
}  // namespace vyra::testing
