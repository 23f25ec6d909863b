// What each command tells a script: the exit status of a run in a given
// situation, and the rule that binds it to the output. A run that shows a
// line labelled ERROR fails; a run that succeeds shows none.
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/signed_in.h"

namespace vyra::testing {
namespace {

constexpr char kFixture[] = R"(operation_polls: 0
organisations:
  - id: acme
    domain: acme.example
    google_project_id: acme-org
    products:
      - id: pr
        google_project_id: acme-pr
        version: 1.2.3
        deployments:
          - id: dev
            display_name: Development
            environment: DEV
            google_project_id: acme-pr-dev
        neurons:
          - id: resources-users-v1
            versions:
              - version: 1.0.0
        protocol_buffers:
          - package: acme.pr.resources.users.v1
)";

class ExitStatus : public SignedIn {
 protected:
  ExitStatus() : SignedIn({"--fixture", FixtureFile("exit-status.yaml", kFixture)}) {}
};

// The label counts only at the start of a line, with its two leading spaces. The first line of the
// output has no newline before it, hence the separate starts_with check: "  ERROR x" matches
// there, "ok\n  ERROR x" matches through find, and "no ERROR here" matches neither.
bool ShowsAnErrorLine(const std::string& shown) {
  return shown.starts_with("  ERROR ") || shown.find("\n  ERROR ") != std::string::npos;
}

// All steps run against one signed-in home and one emulator, so what an earlier step fetched is
// still there for the later ones.
TEST_F(ExitStatus, EveryRunThatShowsAnErrorFailsAndNoOtherDoes) {
  MakeAndRegisterKey();
  struct Step {
    const char* situation;
    std::vector<std::string> args;
    // Fed to standard input; an empty string leaves nobody to answer, which the prompting steps
    // report as closed input.
    std::string input;
    // Laid over the shared environment for this step alone.
    std::map<std::string, std::string> env;
    int exit_code;
    std::string text;  // shown exactly once
  };
  // The order matters. The unreachable-host run of "get acme" has to come before the one that
  // succeeds, since with a copy in place get only warns and exits 0. Each "existing copy" step
  // likewise needs the successful fetch just before it.
  const Step steps[] = {
      {"login given an argument it does not take",
       {"login", "foo"},
       "",
       {},
       1,
       "unknown command \"foo\" for \"vyra login\""},
      {"init in a script, nobody to answer",
       {"init"},
       "",
       {{"CI", "true"}},
       1,
       "vyra login --no-launch-browser"},
      {"the git host's name cannot be resolved",
       {"get", "acme"},
       "",
       {{"VYRA_CSR_SSH_HOST", "nonexistent.invalid"}},
       1,
       "The git host was tried at nonexistent.invalid:2022; the setting VYRA_CSR_SSH_HOST chooses "
       "that address."},
      {"the public git host refuses the connection",
       {"get", "google"},
       "",
       {{"VYRA_GOOGLEAPIS_REPO_URL", "https://127.0.0.1:9/googleapis"}},
       1,
       "The git host was tried at 127.0.0.1:9; the setting VYRA_GOOGLEAPIS_REPO_URL chooses that "
       "address."},
      {"get fetches the definitions", {"get", "acme"}, "", {}, 0, "Definitions repo retrieved!"},
      {"get on an existing copy leaves it and warns",
       {"get", "acme"},
       "",
       {},
       0,
       " WARNING  Retrieving definitions repo for acme"},
      {"get fetches the product", {"get", "acme.pr"}, "", {}, 0, "Build repo retrieved!"},
      {"get on an existing product copy",
       {"get", "acme.pr"},
       "",
       {},
       0,
       " WARNING  Retrieving build repo for acme.pr"},
      {"define of a package that is no definition",
       {"define", "acme.pr.resources.Users.v1"},
       "",
       {},
       1,
       "invalid proto package argument"},
      {"define of a new definition, declined",
       {"define", "acme.pr.resources.orders.v1"},
       "n\n",
       {},
       0,
       "Exiting..."},
      {"define of a new definition, nobody to answer",
       {"define", "acme.pr.resources.orders.v1"},
       "",
       {},
       1,
       "standard input is closed"},
      {"clear declined", {"clear", "acme.pr"}, "n\n", {}, 0, "Are you sure?"},
      {"update with nothing newer",
       {"update"},
       "",
       {},
       0,
       "You have the latest version of the CLI installed."},
      {"update with the release bucket out of reach",
       {"update"},
       "",
       {{"VYRA_STORAGE_API_URL", "https://127.0.0.1:9"}},
       1,
       "the setting VYRA_STORAGE_API_URL chooses that address"},
      {"a platform out of reach",
       {"getkey", "acme.pr"},
       "",
       {{"VYRA_PRODUCTS_HOST", "127.0.0.1:9"}},
       1,
       "the setting VYRA_PRODUCTS_HOST chooses that address"},
      {"getkey with nobody to choose",
       {"getkey", "acme.pr"},
       "",
       {},
       1,
       "standard input is closed"},
  };
  const std::map<std::string, std::string> base_env = vyra_.env();
  for (const Step& step : steps) {
    SCOPED_TRACE(step.situation);
    // Start from the saved copy each time, or an address such as
    // VYRA_CSR_SSH_HOST=nonexistent.invalid would leak into the next step and make its fetch fail.
    vyra_.env() = base_env;
    for (const auto& [name, value] : step.env) vyra_.env()[name] = value;
    ProcessResult result = vyra_.Run(step.args, step.input);
    // Both streams are joined, so a step need not say which one carries its text, and a text
    // printed on both counts as shown twice.
    const std::string shown = result.out + result.err;
    EXPECT_EQ(result.exit_code, step.exit_code) << shown;
    // Compared with the actual status, not the expected one, so the rule between output and status
    // is still checked when the line above has failed.
    EXPECT_EQ(ShowsAnErrorLine(shown), result.exit_code != 0) << shown;
    const std::size_t at = shown.find(step.text);
    EXPECT_NE(at, std::string::npos) << shown;
    if (at != std::string::npos) {
      // Searching on from at + 1 finds a second copy even if it overlaps the first. The guard
      // keeps a text that was not found from being searched for again, as npos + 1 wraps to 0.
      EXPECT_EQ(shown.find(step.text, at + 1), std::string::npos) << "shown twice:\n" << shown;
    }
  }
  vyra_.env() = base_env;
}

}  // namespace
}  // namespace vyra::testing
