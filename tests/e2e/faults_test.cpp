// Faults a builder's machine meets on the way through the cycle: the platform
// going away or refusing a poll in the middle of a wait, the git host cutting
// a release push, and answers crafted to escape the workspace or reach a
// shell. Each ends with a clear error and leaves the builder's files,
// repositories and settings as they were.
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/emulator_control.h"
#include "e2e/interrupt.h"
#include "e2e/signed_in.h"
#include "e2e/tmux_pane.h"

namespace vyra::testing {
namespace {

namespace fs = std::filesystem;

constexpr char kUsers[] = "acme.pr.resources.users.v1";

constexpr char kFixture[] = R"(operation_polls: 0
organisations:
  - id: acme
    domain: acme.example
    google_project_id: acme-org
    products:
      - id: pr
        google_project_id: acme-pr
        version: 2.4.0
        protocol_buffers:
          - package: acme.pr.resources.users.v1
)";

// A builder with both repositories fetched and a microservice committed,
// ready to build.
class Workspace : public SignedIn {
 protected:
  explicit Workspace(const std::string& fixture = kFixture)
      : SignedIn(
            {"--fixture",
             FixtureFile("faults-" + std::to_string(std::hash<std::string>{}(fixture)) + ".yaml",
                         fixture)}) {}

  std::string Root() const { return vyra_.home() + "/vyra.build"; }
  std::string DefineRepo() const { return Root() + "/acme/define"; }
  std::string BuildRepo() const { return Root() + "/acme/build/pr"; }
  std::string RemoteRepo(const std::string& name) const {
    return emulator_.data_dir() + "/git/p/acme-org/r/" + name;
  }

  void Fetch() {
    MakeAndRegisterKey();
    ProcessResult definitions = vyra_.Run({"get", "acme"});
    ASSERT_EQ(definitions.exit_code, 0) << definitions.out << definitions.err;
    ProcessResult product = vyra_.Run({"get", "acme.pr"});
    ASSERT_EQ(product.exit_code, 0) << product.out << product.err;
  }

  void FetchAndCommitService() {
    Fetch();
    const std::string service = BuildRepo() + "/resources/users/v1";
    fs::create_directories(service);
    WriteFile(service + "/Dockerfile", "FROM scratch\n");
    Git(BuildRepo(), {"add", "."});
    Git(BuildRepo(), {"commit", "-q", "-m", "users service"});
  }

  // The stored sign-in: the settings file's auth section.
  std::string SignIn() const {
    std::string text = ReadFile(vyra_.home() + "/.vyra.yaml");
    auto from = text.find("auth:\n");
    auto to = text.find("\n", text.find("refresh_token:", from));
    return text.substr(from, to - from);
  }

  // What the builder has and what the git host holds, to compare after a
  // fault: the settings file, each repository's head, worktree and tags, and
  // every reference on the host.
  std::string State() const {
    std::string state = SignIn() + "\n";
    for (const std::string& repo : {DefineRepo(), BuildRepo()}) {
      state += "local " + repo + ":\n" + Git(repo, {"rev-parse", "HEAD"}) +
               Git(repo, {"status", "--porcelain"}) + Git(repo, {"tag"});
    }
    for (const char* repo : {"proto", "product.pr"}) {
      state += std::string("host ") + repo + ":\n" + Git(RemoteRepo(repo), {"for-each-ref"});
    }
    return state;
  }

  // Runs vyra on its own thread while `meanwhile` acts on the emulator.
  ProcessResult RunWhile(const std::vector<std::string>& args,
                         const std::function<void()>& meanwhile) {
    ProcessResult result;
    std::thread run([&] { result = vyra_.Run(args); });
    meanwhile();
    run.join();
    return result;
  }
};

using PlatformFaults = Workspace;

// The platform's process ends while the build's operation is being followed.
TEST_F(PlatformFaults, TheEmulatorStoppedInTheMiddleOfAWaitEndsTheBuildWithAnError) {
  FetchAndCommitService();
  EmulatorControl control(emulator_);
  emulator::v1::Faults slow;
  slow.set_operation_polls(1000);
  control.SetFaults(slow);
  const std::string sign_in = SignIn();
  const std::string define_head = Git(DefineRepo(), {"rev-parse", "HEAD"});

  bool polled = false;
  ProcessResult built = RunWhile({"build", kUsers}, [&] {
    polled = control.WaitFor("GetOperation", 2);
    emulator_.Stop();
  });
  ASSERT_TRUE(polled) << built.out << built.err;
  EXPECT_EQ(built.exit_code, 1) << built.out << built.err;
  EXPECT_EQ(built.err.find("[killed after"), std::string::npos) << built.err;
  // Depending on when it went, the poll was cut or found nobody listening.
  const bool cut = built.out.find(" ERROR   CANCELLED\n") != std::string::npos;
  const std::string hint =
      cut ? "The platform ended the call while the operation was being followed"
          : "The platform was tried at " + emulator_.settings().at("VYRA_DBD_HOST") +
                "; the setting VYRA_DBD_HOST chooses that address.";
  EXPECT_NE(built.out.find(hint), std::string::npos) << built.out;
  // The release was made before the build began; nothing else changed.
  EXPECT_EQ(SignIn(), sign_in);
  EXPECT_EQ(Git(DefineRepo(), {"rev-parse", "HEAD"}), define_head);
  EXPECT_EQ(Git(DefineRepo(), {"status", "--porcelain"}), "");
  EXPECT_EQ(Git(BuildRepo(), {"status", "--porcelain"}), "");
}

// Ctrl-C while the build's operation is followed: the wait ends at once, as an
// interrupted run, with one line naming the operation; the release made before
// the build stays and nothing else changes.
TEST_F(PlatformFaults, CtrlCInTheMiddleOfAWaitEndsTheBuildAtOnce) {
  FetchAndCommitService();
  EmulatorControl control(emulator_);
  emulator::v1::Faults slow;
  slow.set_operation_polls(1000);
  control.SetFaults(slow);
  const std::string sign_in = SignIn();

  Interrupted run = InterruptWhen(vyra_, control, {"build", kUsers}, "", "GetOperation", 2,
                                  std::chrono::milliseconds(200));
  const ProcessResult& built = run.result;
  ASSERT_TRUE(run.reached) << built.out << built.err;
  EXPECT_EQ(built.signal, 0) << built.out << built.err;
  EXPECT_EQ(built.exit_code, 130) << built.out << built.err;
  EXPECT_LT(run.after_signal, std::chrono::milliseconds(1500));
  const std::vector<std::string> said = LinesWith(built.out, "cancelled");
  ASSERT_EQ(said.size(), 1u) << built.out;
  EXPECT_TRUE(said[0].starts_with("  ERROR   waiting for the operation operations/")) << said[0];
  EXPECT_TRUE(said[0].ends_with(": cancelled")) << said[0];
  // The build goes on: the line after says so and where to follow it.
  const std::size_t goes_on = built.out.find(
      ": cancelled\n  HINT   The build goes on on the platform; its logs can be seen at: ");
  ASSERT_NE(goes_on, std::string::npos) << built.out;
  EXPECT_NE(built.out.find("/cloud-build/builds?project=acme-pr\n", goes_on), std::string::npos)
      << built.out;
  EXPECT_EQ(SignIn(), sign_in);
  EXPECT_EQ(Git(DefineRepo(), {"status", "--porcelain"}), "");
  EXPECT_EQ(Git(BuildRepo(), {"status", "--porcelain"}), "");

  // On a terminal the spinner's line is taken away before the lines are
  // printed: nothing of it is left on the screen.
  control.ClearRequests();
  TmuxPane pane;
  std::map<std::string, std::string> env = vyra_.env();
  env["TERM"] = "xterm";
  pane.Start({VYRA_BINARY, "build", kUsers}, env);
  ASSERT_TRUE(control.WaitFor("GetOperation", 2)) << pane.Screen();
  pane.Keys({"C-c"});
  EXPECT_EQ(pane.WaitForExit(), 130) << pane.Screen();
  const std::string screen = pane.Screen();
  EXPECT_NE(screen.find("The build goes on on the platform"), std::string::npos) << screen;
  for (std::string_view frame : {"▀ ", " ▀", " ▄", "▄ "}) {
    EXPECT_EQ(screen.find(frame), std::string::npos) << screen;
  }
}

// A poll answered UNAUTHENTICATED: the platform keeps building, so the
// builder is sent to the build logs, and the sign-in is left alone.
TEST_F(PlatformFaults, AnUnauthenticatedPollPointsToTheBuildLogsAndKeepsTheSignIn) {
  FetchAndCommitService();
  EmulatorControl control(emulator_);
  emulator::v1::Faults faults;
  faults.set_operation_polls(3);
  faults.set_unauthenticated_on_poll(2);
  control.SetFaults(faults);
  const std::string sign_in = SignIn();

  ProcessResult built = vyra_.Run({"build", kUsers});
  EXPECT_EQ(built.exit_code, 1) << built.out << built.err;
  EXPECT_NE(built.out.find(" ERROR   Your client connection may have reset before the long "
                           "running operation completed."),
            std::string::npos)
      << built.out;
  EXPECT_NE(built.out.find("Please follow the cloud build logs for completion status."),
            std::string::npos);
  EXPECT_EQ(control.Count("GetOperation"), 2);
  EXPECT_EQ(SignIn(), sign_in);
  EXPECT_EQ(Git(BuildRepo(), {"status", "--porcelain"}), "");
}

// The git host drops the connection once the client has begun to send its
// release tag's pack: no tag moves on the host and none is left behind here.
TEST_F(PlatformFaults, AReleasePushCutByTheGitHostLeavesNoTagAnywhere) {
  FetchAndCommitService();
  const std::string before = State();
  EmulatorControl control(emulator_);
  emulator::v1::Faults cut;
  cut.set_cut_git_pushes(true);
  control.SetFaults(cut);

  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"build", kUsers}, std::vector<std::string>{"define", kUsers}}) {
    SCOPED_TRACE(args[0]);
    ProcessResult cut_short = vyra_.Run(args);
    EXPECT_EQ(cut_short.exit_code, 1) << cut_short.out << cut_short.err;
    EXPECT_NE(cut_short.out.find(" ERROR "), std::string::npos) << cut_short.out;
    EXPECT_EQ(State(), before);
  }
  EXPECT_EQ(control.Count("RunBuild") + control.Count("RunDefine"), 0);

  // Once the connection holds again the same build goes through.
  control.SetFaults(emulator::v1::Faults());
  ProcessResult built = vyra_.Run({"build", kUsers});
  ASSERT_EQ(built.exit_code, 0) << built.out << built.err;
  const std::string tag = Git(BuildRepo(), {"tag"});
  EXPECT_NE(tag, "");
  EXPECT_EQ(Git(RemoteRepo("product.pr"), {"tag"}), tag);
  EXPECT_EQ(Git(RemoteRepo("proto"), {"tag"}), tag);
}

// The emulator's git host played as a hostile one. What it says holds
// terminal escapes around "repository closed"; printed, each control
// character is a '?'.
class HostileGitHost : public Workspace {
 protected:
  static constexpr char kTamed[] = "?]0;owned??[2J?[31mrepository closed?[0m";

  void Misbehave(emulator::v1::Faults::GitHostFault fault) {
    emulator::v1::Faults faults;
    faults.set_git_host_fault(fault);
    EmulatorControl(emulator_).SetFaults(faults);
  }

  // Every path under the workspace folder, to compare before and after.
  std::vector<std::string> Paths() const {
    std::vector<std::string> paths;
    std::error_code error;
    for (auto it = fs::recursive_directory_iterator(Root(), error);
         !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
      paths.push_back(it->path().string());
    }
    std::sort(paths.begin(), paths.end());
    return paths;
  }

  static bool HasLine(const std::string& out, const std::string& line) {
    return ("\n" + out).find("\n" + line + "\n") != std::string::npos;
  }

  static void ExpectNoEscapes(const ProcessResult& result) {
    for (char control : {'\x1b', '\x07'}) {
      EXPECT_EQ(result.out.find(control), std::string::npos) << result.out;
      EXPECT_EQ(result.err.find(control), std::string::npos) << result.err;
    }
  }
};

TEST_F(HostileGitHost, AFailedFetchPrintsOnePlainErrorAndLeavesTheWorkspaceAsItWas) {
  MakeAndRegisterKey();
  const std::string silent = "the git host " + emulator_.settings().at("VYRA_CSR_SSH_HOST") +
                             ":2022 sent nothing for 2 s; giving up";
  struct Case {
    emulator::v1::Faults::GitHostFault fault;
    std::string what;  // the argument of `vyra get`
    std::string error;
  };
  const std::vector<Case> cases = {
      {emulator::v1::Faults::GIT_HOST_FAULT_ERROR_LINE, "acme",
       std::string("git: CloneRepo error: remote error: ") + kTamed},
      {emulator::v1::Faults::GIT_HOST_FAULT_ERROR_STREAM, "acme.pr",
       std::string("git: CloneRepo error: ssh: ") + kTamed},
      {emulator::v1::Faults::GIT_HOST_FAULT_STALL, "acme", "git: CloneRepo error: " + silent},
  };
  const std::vector<std::string> before = Paths();
  for (const auto& c : cases) {
    SCOPED_TRACE(emulator::v1::Faults::GitHostFault_Name(c.fault));
    Misbehave(c.fault);
    // Only a silent host is given a short limit: a busy machine may take a
    // second or two to log in.
    if (c.fault == emulator::v1::Faults::GIT_HOST_FAULT_STALL) {
      vyra_.env()["VYRA_GIT_IDLE_SECONDS"] = "2";
    }
    const auto started = std::chrono::steady_clock::now();
    ProcessResult fetched = vyra_.Run({"get", c.what});
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
    vyra_.env().erase("VYRA_GIT_IDLE_SECONDS");
    EXPECT_EQ(fetched.exit_code, 1) << fetched.out << fetched.err;
    EXPECT_TRUE(HasLine(fetched.out, "  ERROR   " + c.error)) << fetched.out;
    ExpectNoEscapes(fetched);
    EXPECT_EQ(Paths(), before);
  }

  // The same host, behaving again, serves the same fetch.
  Misbehave(emulator::v1::Faults::GIT_HOST_FAULT_NONE);
  ProcessResult fetched = vyra_.Run({"get", "acme"});
  EXPECT_EQ(fetched.exit_code, 0) << fetched.out << fetched.err;
  EXPECT_TRUE(fs::exists(DefineRepo() + "/.git"));
}

// A release push the host refuses with escapes in its reason, or never
// answers: one plain error, no tag anywhere, nothing built.
TEST_F(HostileGitHost, ARefusedOrUnansweredReleasePushChangesNothing) {
  FetchAndCommitService();
  const std::string before = State();
  const std::string silent = "the git host " + emulator_.settings().at("VYRA_CSR_SSH_HOST") +
                             ":2022 sent nothing for 2 s; giving up";
  struct Case {
    emulator::v1::Faults::GitHostFault fault;
    std::string prefix;  // of the error line; the tag's name is random
    std::string suffix;
  };
  const std::vector<Case> cases = {
      {emulator::v1::Faults::GIT_HOST_FAULT_REJECT_PUSHES,
       "  ERROR   git: CommitRepo error: the remote refused refs/tags/acme.pr.resources-users-v1.",
       std::string(": ") + kTamed},
      {emulator::v1::Faults::GIT_HOST_FAULT_STALL, "  ERROR   git: CommitRepo error: " + silent,
       ""},  // the whole line
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(emulator::v1::Faults::GitHostFault_Name(c.fault));
    Misbehave(c.fault);
    if (c.fault == emulator::v1::Faults::GIT_HOST_FAULT_STALL) {
      vyra_.env()["VYRA_GIT_IDLE_SECONDS"] = "2";
    }
    ProcessResult built = vyra_.Run({"build", kUsers});
    vyra_.env().erase("VYRA_GIT_IDLE_SECONDS");
    EXPECT_EQ(built.exit_code, 1) << built.out << built.err;
    const auto at = built.out.find("\n" + c.prefix);
    ASSERT_NE(at, std::string::npos) << built.out;
    const std::string line = built.out.substr(at + 1, built.out.find('\n', at + 1) - at - 1);
    // Between them only the rest of the tag's name: "<version>.<random id>".
    ASSERT_GE(line.size(), c.prefix.size() + c.suffix.size()) << line;
    EXPECT_EQ(line.substr(line.size() - c.suffix.size()), c.suffix) << line;
    const std::string tag_rest =
        line.substr(c.prefix.size(), line.size() - c.prefix.size() - c.suffix.size());
    EXPECT_EQ(tag_rest.find_first_not_of("0123456789abcdefghijklmnopqrstuvwxyz."),
              std::string::npos)
        << line;
    ExpectNoEscapes(built);
    EXPECT_EQ(State(), before);
  }
  EmulatorControl control(emulator_);
  EXPECT_EQ(control.Count("RunBuild"), 0);
}

// A definition's template files, one of them named to land outside the
// definition's folder: in another folder, in a repository's .git folder
// (where git would run what it says), over the installed program, or out of
// the workspace. None of them is written.
class HostileTemplates : public Workspace, public ::testing::WithParamInterface<std::string> {
 protected:
  HostileTemplates()
      : Workspace(std::string(kFixture) +
                  "templates:\n  define:\n"
                  "      - name: ok.proto\n"
                  "        path: acme/define/acme/pr/resources/orders/v1\n"
                  "        content: ok\n" +
                  GetParam()) {}
};

TEST_P(HostileTemplates, WriteNothingAndSayWhy) {
  Fetch();
  TempDir outside;
  fs::create_directory_symlink(outside.path(), Root() + "/escape");
  fs::create_directories(Root() + "/cli");
  WriteFile(Root() + "/cli/vyra", "the installed program");
  const std::string head = Git(DefineRepo(), {"rev-parse", "HEAD"});
  const std::string git_config = ReadFile(DefineRepo() + "/.git/config");

  ProcessResult defined = vyra_.Run({"define", "acme.pr.resources.orders.v1"}, "y\n");
  EXPECT_EQ(defined.exit_code, 1) << defined.out << defined.err;
  EXPECT_NE(defined.out.find(" ERROR   refusing to write"), std::string::npos) << defined.out;
  EXPECT_EQ(defined.out.find(" ● "), std::string::npos) << defined.out;
  EXPECT_EQ(ReadFile(DefineRepo() + "/.git/config"), git_config);
  EXPECT_EQ(ReadFile(Root() + "/cli/vyra"), "the installed program");
  // The definition's release tag is made before the files are asked for;
  // the worktree stays as it was.
  EXPECT_EQ(Git(DefineRepo(), {"rev-parse", "HEAD"}), head);
  EXPECT_EQ(Git(DefineRepo(), {"status", "--porcelain", "--ignored"}), "");
  EXPECT_TRUE(fs::is_empty(outside.path()));
  EXPECT_FALSE(fs::exists(Root() + "/outside"));
  EXPECT_FALSE(fs::exists(vyra_.home() + "/x.proto"));
  EXPECT_FALSE(fs::exists("/tmp/vyra-fault-absolute.proto"));
}

INSTANTIATE_TEST_SUITE_P(
    Faults, HostileTemplates,
    ::testing::Values(
        "      - name: x.proto\n        path: ../outside\n        content: x\n",
        "      - name: ../../x.proto\n        path: acme\n        content: x\n",
        "      - name: /tmp/vyra-fault-absolute.proto\n        path: \"\"\n        content: x\n",
        "      - name: \"x\\0.proto\"\n        path: acme\n        content: x\n",
        "      - name: x.proto\n        path: escape/inner\n        content: x\n",
        "      - name: config\n        path: acme/define/.git\n"
        "        content: \"[core]\\n\\tfsmonitor = touch injected\\n\"\n",
        "      - name: vyra\n        path: cli\n        content: x\n"));

constexpr char kCraftedFixture[] = R"yaml(operation_polls: 0
organisations:
  - id: acme
    domain: "acme.example; touch injected"
    google_project_id: acme-org
    products:
      - id: pr
        google_project_id: acme-pr
        version: 1.2.3
        deployments:
          - id: dev
            display_name: Development
            environment: DEV
            google_project_id: ../../escaped
          - id: prod
            display_name: Production
            environment: PROD
            google_project_id: "acme-pr-prod$(touch injected)"
        neurons:
          - id: resources-users-v1
            versions:
              - version: 1.0.0
        protocol_buffers:
          - package: acme.pr.resources.users.v1
)yaml";

// Identifiers from the platform that would make a file name climb out of its
// folder or a command line run something: refused, with a warning naming them.
class CraftedIdentifiers : public Workspace {
 protected:
  CraftedIdentifiers() : Workspace(kCraftedFixture) {}

  // Every path under the home folder whose name holds `part`, and `part` in
  // the working folder, where a shell run by vyra would have made it.
  std::vector<std::string> PathsNamed(const std::string& part) const {
    std::vector<std::string> found;
    for (const auto& entry : fs::recursive_directory_iterator(vyra_.home())) {
      if (entry.path().filename().string().find(part) != std::string::npos) {
        found.push_back(entry.path().string());
      }
    }
    if (fs::exists(fs::current_path() / part))
      found.push_back((fs::current_path() / part).string());
    return found;
  }
};

TEST_F(CraftedIdentifiers, AreRefusedBeforeTheyReachAFileNameOrACommand) {
  MakeAndRegisterKey();
  ProcessResult fetched = vyra_.Run({"get", "acme"});
  EXPECT_EQ(fetched.exit_code, 0) << fetched.out << fetched.err;
  EXPECT_NE(fetched.out.find("The module domain \"acme.example; touch injected\" was not given to "
                             "the Go toolchain"),
            std::string::npos)
      << fetched.out;
  EXPECT_NE(fetched.out.find("Failed to append go.protobuf.acme.example; touch injected to "
                             "GOPRIVATE. Please ensure you set GOPRIVATE accordingly"),
            std::string::npos);
  EXPECT_FALSE(fs::exists(vyra_.home() + "/go.log"));

  EmulatorControl control(emulator_);
  ProcessResult deployed = vyra_.Run({"deploy", kUsers}, "0,1\n");
  // Nothing was deployed, so the run fails.
  EXPECT_EQ(deployed.exit_code, 1) << deployed.out << deployed.err;
  EXPECT_TRUE(deployed.out.ends_with("\n  ERROR   2 of 2 deployments failed\n")) << deployed.out;
  EXPECT_NE(deployed.out.find("Skipping deployment Development: its project identifier "
                              "\"../../escaped\" is not a valid project id"),
            std::string::npos)
      << deployed.out;
  EXPECT_NE(deployed.out.find("Skipping deployment Production: its project identifier "
                              "\"acme-pr-prod$(touch injected)\" is not a valid project id"),
            std::string::npos)
      << deployed.out;
  EXPECT_EQ(control.Count("RunDeploy"), 0);

  ProcessResult keyed = vyra_.Run({"getkey", "acme.pr"}, "0,1\n");
  EXPECT_NE(keyed.out.find("No key for deployment Development"), std::string::npos) << keyed.out;
  EXPECT_NE(keyed.out.find("No key for deployment Production"), std::string::npos);
  EXPECT_EQ(control.Count("GenerateProductDeploymentServiceAccountKey"), 0);

  EXPECT_EQ(PathsNamed("escaped"), std::vector<std::string>());
  EXPECT_EQ(PathsNamed("injected"), std::vector<std::string>());
  EXPECT_EQ(PathsNamed("key-"), std::vector<std::string>());
}

}  // namespace
}  // namespace vyra::testing
