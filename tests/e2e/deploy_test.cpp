// deploy, getkey and add run as a builder would, answers piped in.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/emulator_control.h"
#include "e2e/signed_in.h"
#include "vyra/os/resources/products/v1/products.pb.h"
#include "vyra/os/services/dbd/v1/dbd.pb.h"

namespace vyra::testing {
namespace {

namespace fs = std::filesystem;

// The list order matters: the tests pick deployments by zero-based index, so 0 is Development and
// 1 is Production. The ids, display names and project ids return in the expected requests,
// messages and file names, and the version in the narrow terminal's blocks, so a change here has
// to be carried into those strings.
constexpr char kFixture[] = R"(operation_polls: 1
organisations:
  - id: acme
    domain: acme.example
    google_project_id: acme-org
    products:
      - id: pr
        google_project_id: acme-pr
        version: 1.2.3
        billing_account: billingAccounts/01A2B3
        deployments:
          - id: dev
            display_name: Development
            environment: DEV
            google_project_id: acme-pr-dev
          - id: prod
            display_name: Production
            environment: PROD
            google_project_id: acme-pr-prod
        neurons:
          - id: resources-users-v1
            versions:
              - version: 1.0.0
        protocol_buffers:
          - package: acme.pr.resources.users.v1
)";

// Hands the fixture above to SignedIn, whose `vyra_` and `emulator_` the tests use. GoogleTest
// makes a new object for each test, so no deployment, key or fault carries over from one test to
// the next.
class Deployments : public SignedIn {
 protected:
  Deployments() : SignedIn({"--fixture", FixtureFile("deployments.yaml", kFixture)}) {}
};

TEST_F(Deployments, DeployToTwoAtOnceThenKeysAndKickstarters) {
  MakeKey();
  const std::string users = vyra_.home() + "/vyra.build/acme/define/acme/pr/resources/users/v1";
  // The piped line answers the deployment question with both indexes, so one run deploys to
  // Development and Production.
  ProcessResult deployed = vyra_.Run({"deploy", "acme.pr.resources.users.v1"}, "0,1\n");
  ASSERT_EQ(deployed.exit_code, 0) << deployed.out << deployed.err;
  // Each chosen deployment gets its own variable file, named after its project id.
  EXPECT_TRUE(fs::exists(users + "/.acme-pr-dev.tfvars"));
  EXPECT_TRUE(fs::exists(users + "/.acme-pr-prod.tfvars"));
  EXPECT_NE(deployed.out.find("Deployment to acme-pr-dev complete"), std::string::npos)
      << deployed.out;
  EXPECT_NE(deployed.out.find("Deployment to acme-pr-prod complete"), std::string::npos);

  // NEW asks for a deployment to be created instead of choosing a listed one; the lines after it
  // answer the questions that follow, one line each.
  ProcessResult keyed = vyra_.Run({"getkey", "acme.pr"}, "NEW\nDEV\nQuality\nqa@acme.example\n");
  ASSERT_EQ(keyed.exit_code, 0) << keyed.out << keyed.err;
  EXPECT_NE(keyed.out.find("Created a new Product Deployment"), std::string::npos) << keyed.out;
  // The loop checks every entry it finds but would also pass on an empty folder, so this flag
  // proves that a key file was among them.
  bool written = false;
  for (const auto& entry : fs::directory_iterator(vyra_.home() + "/vyra.build/acme/build/pr")) {
    struct stat status {};
    ASSERT_EQ(stat(entry.path().c_str(), &status), 0);
    // The mask drops the file type bits of st_mode and leaves the permissions: read and write for
    // the owner, nothing for others.
    EXPECT_EQ(status.st_mode & 0777, 0600u) << entry.path();
    written = written || entry.path().filename().string().rfind("key-", 0) == 0;
  }
  EXPECT_TRUE(written);

  ProcessResult added = vyra_.Run({"add", "acme.pr.resources.users.v1"}, "2\n1\n");
  ASSERT_EQ(added.exit_code, 0) << added.out << added.err;
  EXPECT_NE(added.out.find(" ● "), std::string::npos) << added.out;
  EXPECT_NE(added.out.find("added to your directory"), std::string::npos);

  // A closed input is an error naming the question, never a hang.
  ProcessResult closed = vyra_.Run({"deploy", "acme.pr.resources.users.v1"}, "");
  EXPECT_EQ(closed.exit_code, 1);
  EXPECT_NE(closed.out.find("standard input is closed"), std::string::npos) << closed.out;
  // A product is not something `deploy` accepts; the error names the type it was given.
  ProcessResult product = vyra_.Run({"deploy", "acme.pr"});
  EXPECT_EQ(product.exit_code, 1);
  EXPECT_NE(product.out.find("invalid argument \"acme.pr\" of type: product"), std::string::npos)
      << product.out;
}

// Counts where `part` starts in `text`, for checks that a line appears exactly once or twice,
// which a plain find cannot tell. The search resumes one character after each match, so
// overlapping matches count: "aa" is found twice in "aaa".
std::size_t CountOf(const std::string& text, std::string_view part) {
  std::size_t count = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

// The deployments a run's requests of `method` named, in the order sent.
template <typename Request>
std::vector<std::string> DeploymentsSent(EmulatorControl& control, const std::string& method) {
  std::vector<std::string> named;
  // The log holds everything since the last ClearRequests, so a test that makes several runs
  // clears it before each run it wants to look at alone.
  const emulator::v1::RequestLog log = control.Requests();
  for (const auto& record : log.requests()) {
    // The leading slash makes the whole method name match, not merely the end of a longer one.
    // `Request` must be the message type of that method, since the payload is parsed as such.
    if (!record.method().ends_with("/" + method)) continue;
    Request request;
    EXPECT_TRUE(request.ParseFromString(record.payload()));
    named.push_back(request.product_deployment());
  }
  return named;
}

// Full resource names, as the requests carry them; kProd also serves as the target of an injected
// fault.
constexpr char kDev[] = "organisations/acme/products/pr/deployments/dev";
constexpr char kProd[] = "organisations/acme/products/pr/deployments/prod";
// Both getkey and deploy must end with this line. It lists the display names in fixture order.
constexpr char kUnknownStaging[] =
    "  ERROR   unknown deployment \"Staging\": the deployments of organisations/acme/products/pr "
    "are \"Development\", \"Production\"\n";

// --deployment picks by display name, project id or index, asks nothing
// (standard input is closed) and shows no table.
TEST_F(Deployments, GetKeyTakesTheDeploymentsFromTheCommandLine) {
  using KeyRequest = os::resources::products::v1::GenerateProductDeploymentServiceAccountKeyRequest;
  MakeKey();
  EmulatorControl control(emulator_);
  struct Case {
    std::vector<std::string> flags;
    std::vector<std::string> keyed;  // the deployments given keys, in order
  };
  // Names, project ids and indexes can be mixed in one comma-separated value, and repeated flags
  // add up. The order given is kept: "Production,0" sends prod and then dev. An empty second list
  // marks a case that must fail.
  const Case cases[] = {
      {{"--deployment", "Production"}, {kProd}},
      {{"--deployment", "acme-pr-dev"}, {kDev}},
      {{"--deployment", "1"}, {kProd}},
      {{"--deployment", "Production,0"}, {kProd, kDev}},
      {{"--deployment=acme-pr-dev", "--deployment", "Production"}, {kDev, kProd}},
      {{"--deployment", "Staging"}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.flags));
    // Without this, each case would also see the requests of the cases before it.
    control.ClearRequests();
    std::vector<std::string> args = {"getkey", "acme.pr"};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    ProcessResult keyed = vyra_.Run(args);
    // An empty `keyed` stands for a refused run: exit code 1 and no key request sent.
    EXPECT_EQ(keyed.exit_code, c.keyed.empty() ? 1 : 0) << keyed.out << keyed.err;
    EXPECT_EQ(DeploymentsSent<KeyRequest>(control, "GenerateProductDeploymentServiceAccountKey"),
              c.keyed);
    EXPECT_EQ(keyed.out.find("Please select"), std::string::npos) << keyed.out;
    // "Index" is a header of the deployment table, so its absence shows that no table was printed.
    EXPECT_EQ(keyed.out.find("Index"), std::string::npos) << keyed.out;
    if (c.keyed.empty()) {
      EXPECT_TRUE(keyed.out.ends_with(kUnknownStaging)) << keyed.out;
      // The error must be reported once, not repeated by an outer layer.
      EXPECT_EQ(CountOf(keyed.out, " ERROR "), 1u) << keyed.out;
    }
  }
  // Without the flag the question is asked as before.
  ProcessResult asked = vyra_.Run({"getkey", "acme.pr"}, "1\n");
  EXPECT_EQ(asked.exit_code, 0) << asked.out;
  EXPECT_NE(asked.out.find("Please select one or more deployments"), std::string::npos);
}

TEST_F(Deployments, DeployTakesTheDeploymentsFromTheCommandLine) {
  using RunDeployRequest = os::services::dbd::v1::RunDeployRequest;
  MakeKey();
  EmulatorControl control(emulator_);
  ProcessResult deployed =
      vyra_.Run({"deploy", "acme.pr.resources.users.v1", "--deployment", "Production"});
  EXPECT_EQ(deployed.exit_code, 0) << deployed.out << deployed.err;
  // Comparing the whole list shows that Development was left alone, not just that Production was
  // deployed.
  EXPECT_EQ(DeploymentsSent<RunDeployRequest>(control, "RunDeploy"),
            std::vector<std::string>{kProd});
  EXPECT_NE(deployed.out.find(" SUCCESS  Deployment to acme-pr-prod complete\n"), std::string::npos)
      << deployed.out;
  EXPECT_EQ(deployed.out.find("Please select"), std::string::npos) << deployed.out;

  // Flags kept for scripts that change nothing say so first, then the run
  // goes on as without them.
  control.ClearRequests();
  // The short `-s` is reported under its long name, `--state`, and the warnings follow the order
  // of the flags. starts_with makes sure that nothing is printed before them.
  ProcessResult flagged = vyra_.Run({"deploy", "--env", "-s", "--gateway", "--async",
                                     "acme.pr.resources.users.v1", "--deployment", "Production"});
  EXPECT_EQ(flagged.exit_code, 0) << flagged.out << flagged.err;
  EXPECT_TRUE(
      flagged.out.starts_with(" WARNING  --env has no effect and is ignored\n"
                              " WARNING  --state has no effect and is ignored\n"
                              " WARNING  --gateway has no effect and is ignored\n"
                              " WARNING  --async has no effect and is ignored\n"))
      << flagged.out;
  EXPECT_NE(flagged.out.find(" SUCCESS  Deployment to acme-pr-prod complete\n"), std::string::npos)
      << flagged.out;

  control.ClearRequests();
  // The first entry is valid and the second is not. The whole list has to be resolved before
  // anything is sent, so even the valid deployment gets no request. The earlier runs chose
  // Production only, so a Development variable file could come from this run alone.
  ProcessResult unknown =
      vyra_.Run({"deploy", "acme.pr.resources.users.v1", "--deployment", "0,Staging"});
  EXPECT_EQ(unknown.exit_code, 1) << unknown.out;
  EXPECT_TRUE(unknown.out.ends_with(kUnknownStaging)) << unknown.out;
  EXPECT_EQ(control.Count("RunDeploy"), 0);
  // Refused before any variable definition file is made.
  EXPECT_FALSE(fs::exists(
      vyra_.home() + "/vyra.build/acme/define/acme/pr/resources/users/v1/.acme-pr-dev.tfvars"));
}

// One of two deployments fails: both lines stay as they were, and once both
// have ended the run fails with one line counting the failures.
TEST_F(Deployments, OneFailedDeploymentFailsTheRun) {
  MakeKey();
  EmulatorControl control(emulator_);
  emulator::v1::Faults faults;
  faults.set_operation_error_method("RunDeploy");
  faults.set_operation_error_message("quota exceeded");
  // The target limits the fault to Production, so the same run has one deployment that succeeds
  // and one that fails.
  faults.set_operation_error_target(kProd);
  control.SetFaults(faults);
  ProcessResult deployed = vyra_.Run({"deploy", "acme.pr.resources.users.v1"}, "0,1\n");
  EXPECT_EQ(deployed.exit_code, 1) << deployed.out << deployed.err;
  EXPECT_NE(deployed.out.find(" SUCCESS  Deployment to acme-pr-dev complete\n"), std::string::npos)
      << deployed.out;
  EXPECT_NE(deployed.out.find("\n  ERROR   quota exceeded\n"), std::string::npos) << deployed.out;
  EXPECT_TRUE(deployed.out.ends_with("\n  ERROR   1 of 2 deployments failed\n")) << deployed.out;
  EXPECT_EQ(CountOf(deployed.out, "deployments failed"), 1u);
  // The failure belongs to the operation, not to the call that starts it, so both calls still
  // arrive.
  EXPECT_EQ(control.Count("RunDeploy"), 2);

  // Both failing: the count says so.
  faults.clear_operation_error_target();
  // Clearing the field changes only the local message; it has to be sent again to take effect.
  // With no target the fault hits both deployments.
  control.SetFaults(faults);
  ProcessResult both = vyra_.Run({"deploy", "acme.pr.resources.users.v1", "--deployment", "0,1"});
  EXPECT_EQ(both.exit_code, 1) << both.out;
  EXPECT_EQ(CountOf(both.out, "  ERROR   quota exceeded\n"), 2u) << both.out;
  EXPECT_TRUE(both.out.ends_with("\n  ERROR   2 of 2 deployments failed\n")) << both.out;
}

// The product's build repository is a git work tree: the key file goes into
// its exclude file once, git shows it nowhere, and the hint names the file by
// its absolute path.
TEST_F(Deployments, TheKeyFileIsKeptOutOfTheBuildRepository) {
  MakeAndRegisterKey();
  ProcessResult fetched = vyra_.Run({"get", "acme.pr"});
  ASSERT_EQ(fetched.exit_code, 0) << fetched.out << fetched.err;
  const std::string build = vyra_.home() + "/vyra.build/acme/build/pr";
  // The exclude file lives inside .git, so the checks below mean nothing unless `get` has left a
  // work tree here.
  ASSERT_TRUE(fs::exists(build + "/.git"));
  const std::string added = " INFO  Added key-acme-pr-dev.json to " + build +
                            "/.git/info/exclude so git does not commit it.\n";
  const std::string hint =
      "  HINT   In your IDE, ensure that you have the following environmental variable set:\n"
      "         GOOGLE_APPLICATION_CREDENTIALS=" +
      build + "/key-acme-pr-dev.json\n";

  ProcessResult first = vyra_.Run({"getkey", "acme.pr", "--deployment", "acme-pr-dev"});
  ASSERT_EQ(first.exit_code, 0) << first.out << first.err;
  // The note and the hint must stand directly one after the other, starting on a new line.
  EXPECT_NE(first.out.find("\n" + added + hint), std::string::npos) << first.out;
  // Untracked files are listed one by one here, so empty output means the key file does not show
  // up. check-ignore then prints the name back, which confirms that an ignore rule matches it.
  EXPECT_EQ(Git(build, {"status", "--porcelain", "--untracked-files=all"}), "");
  EXPECT_EQ(Git(build, {"check-ignore", "key-acme-pr-dev.json"}), "key-acme-pr-dev.json\n");

  // A new key replaces the file; the exclude line is there already.
  ProcessResult again = vyra_.Run({"getkey", "acme.pr", "--deployment", "acme-pr-dev"});
  ASSERT_EQ(again.exit_code, 0) << again.out;
  EXPECT_EQ(again.out.find("Added key-"), std::string::npos) << again.out;
  EXPECT_NE(again.out.find(hint), std::string::npos) << again.out;
  // The leading slash ties the pattern to the top of the repository. After two runs there is still
  // one such line.
  EXPECT_EQ(CountOf(ReadFile(build + "/.git/info/exclude"), "/key-acme-pr-dev.json\n"), 1u);
}

// Wraps text in single quotes for the shell. A single quote cannot appear inside such a string, so
// each one closes the string, adds an escaped quote and opens it again: it's becomes 'it'\''s'.
std::string Quoted(const std::string& text) {
  std::string quoted = "'";
  for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

// The deployment table in a terminal 40 columns wide, too narrow for it:
// each deployment shows as a block of "Header: value" lines, and its index
// still answers the question.
TEST_F(Deployments, ANarrowTerminalShowsEachDeploymentAsABlockOfLines) {
  MakeKey();
  TempDir pane;
  // The process id gives this test its own tmux server, apart from a user's or that of another
  // test process.
  const std::string socket = "vyra-narrow-" + std::to_string(getpid());
  auto tmux = [&](const std::vector<std::string>& args) {
    // An empty configuration file keeps the user's tmux settings from changing the outcome.
    std::vector<std::string> argv = {"/usr/bin/tmux", "-L", socket, "-f", "/dev/null"};
    argv.insert(argv.end(), args.begin(), args.end());
    return RunProcess(argv, {{"PATH", "/usr/bin:/bin"}, {"TERM", "xterm"}, {"LANG", "C.UTF-8"}},
                      "");
  };
  // Reads up to 100 lines of scrollback besides the visible screen, so text that has scrolled off
  // is still found.
  auto screen = [&] { return tmux({"capture-pane", "-p", "-S", "-100"}).out; };
  // Polls every 50 milliseconds for up to a minute. The condition is checked once more at the end,
  // so one that comes true during the last sleep still counts.
  auto wait_for = [](const std::function<bool()>& condition) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!condition() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return condition();
  };
  // `env -i` starts from an empty environment, so vyra sees just TERM and the settings passed
  // here, not those of the tmux server.
  std::string command = "env -i TERM=xterm";
  for (const auto& [name, value] : vyra_.env()) command += " " + Quoted(name + "=" + value);
  // tmux does not hand back the exit code of a command in a detached session, so the shell writes
  // it to a file. The sleep keeps the pane open after vyra ends, so the screen can still be read
  // for a failure message.
  command += " " + Quoted(VYRA_BINARY) + " getkey acme.pr; echo $? >" +
             Quoted(pane.Join("status")) + "; sleep 120";
  ASSERT_EQ(tmux({"new-session", "-d", "-x", "40", "-y", "50", command}).exit_code, 0);
  // The question comes after the deployments, so once it is visible the blocks above it are
  // complete.
  ASSERT_TRUE(wait_for([&] { return screen().find("or type 'NEW'") != std::string::npos; }))
      << screen();
  const std::string shown = screen();
  // The longest of these lines, "Deployment Project: acme-pr-prod", takes 32 columns, so none
  // wraps at 40 and the text can be compared line by line.
  EXPECT_NE(shown.find("Index: 0\n"
                       "Display Name: Development\n"
                       "Environment: DEV\n"
                       "Deployment Project: acme-pr-dev\n"
                       "Version: 1.2.3\n"
                       "State: RUNNING\n"
                       "\n"
                       "Index: 1\n"
                       "Display Name: Production\n"
                       "Environment: PROD\n"
                       "Deployment Project: acme-pr-prod\n"
                       "Version: 1.2.3\n"
                       "State: RUNNING\n"),
            std::string::npos)
      << shown;
  // This corner character would show that a table had been drawn after all.
  EXPECT_EQ(shown.find("┌"), std::string::npos) << shown;
  // Types index 1, which is Production; the key files checked at the end show that the index still
  // leads to the right deployment.
  tmux({"send-keys", "1", "Enter"});
  ASSERT_TRUE(wait_for([&] { return fs::exists(pane.Join("status")); })) << screen();
  // Ends the sleeping shell too, so this must wait until the exit code has been written.
  tmux({"kill-server"});
  EXPECT_EQ(ReadFile(pane.Join("status")), "0\n");
  EXPECT_TRUE(fs::exists(vyra_.home() + "/vyra.build/acme/build/pr/key-acme-pr-prod.json"));
  EXPECT_FALSE(fs::exists(vyra_.home() + "/vyra.build/acme/build/pr/key-acme-pr-dev.json"));
}

}  // namespace
}  // namespace vyra::testing
