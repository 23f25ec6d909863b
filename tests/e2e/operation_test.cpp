// `vyra operation describe|wait` on the operation a product build started
// with --async, against the emulator: its state, its end (success, failure,
// Ctrl-C), names the platform does not know, and the JSON form scripts read.
#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "e2e/emulator_control.h"
#include "e2e/interrupt.h"
#include "e2e/signed_in.h"
#include "e2e/tmux_pane.h"
#include "re2/re2.h"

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
        version: 2.4.0
)";

constexpr char kGoesOn[] =
    "The operation goes on on the platform; only this run stopped following it.";

class Operation : public SignedIn {
 protected:
  Operation() : SignedIn({"--fixture", FixtureFile("operation.yaml", kFixture)}) {}

  void SetUp() override {
    MakeAndRegisterKey();
    ASSERT_EQ(vyra_.Run({"get", "acme"}).exit_code, 0);
    ASSERT_EQ(vyra_.Run({"get", "acme.pr"}).exit_code, 0);
  }

  // Starts the product's next build without waiting and returns the
  // operation's name as the success line gives it; the line after names the
  // command that follows it. The version of a failed build is taken: the
  // next launch bumps past it.
  std::string Launch() {
    ProcessResult launched = vyra_.Run({"build", "--async", "acme.pr"}, "y\n");
    EXPECT_EQ(launched.exit_code, 0) << launched.out << launched.err;
    std::string name;
    EXPECT_TRUE(RE2::PartialMatch(
        launched.out, R"(\n +see long-running operation (operations/\w+) to monitor state\n)",
        &name))
        << launched.out;
    EXPECT_NE(launched.out.find("to monitor state\n  HINT   To follow it: vyra operation wait " +
                                name + "\n"),
              std::string::npos)
        << launched.out;
    return name;
  }

  static nlohmann::json Json(const std::string& out) {
    // One object on one line, and nothing else.
    EXPECT_EQ(out.find('\n'), out.size() - 1) << out;
    nlohmann::json parsed = nlohmann::json::parse(out, nullptr, false);
    EXPECT_TRUE(parsed.is_object()) << out;
    return parsed;
  }
};

TEST_F(Operation, DescribeAndWaitFollowAProductBuildLaunchedAsync) {
  EmulatorControl control(emulator_);
  // Done at once.
  const std::string done = Launch();
  ProcessResult described = vyra_.Run({"operation", "describe", done});
  ASSERT_EQ(described.exit_code, 0) << described.out << described.err;
  EXPECT_EQ(described.out, "Operation: " + done +
                               "\nState:     done\nResult:    product "
                               "organisations/acme/products/pr at version 2.4.1\n");
  ProcessResult waited = vyra_.Run({"operation", "wait", done});
  ASSERT_EQ(waited.exit_code, 0) << waited.out << waited.err;
  EXPECT_NE(waited.out.find("Operation " + done + " done\n"), std::string::npos) << waited.out;
  EXPECT_NE(waited.out.find("Result: product organisations/acme/products/pr at version 2.4.1\n"),
            std::string::npos)
      << waited.out;
  // The generation service's operations are asked for at the products
  // service; the define-build-deploy service does not know this one.
  EXPECT_EQ(vyra_.Run({"operation", "describe", "--service", "gen", done}).out, described.out);
  ProcessResult elsewhere = vyra_.Run({"operation", "wait", "--service", "dbd", done});
  EXPECT_EQ(elsewhere.exit_code, 1) << elsewhere.out;
  EXPECT_NE(elsewhere.out.find(" ERROR   operation " + done + " not found on the dbd service\n"),
            std::string::npos)
      << elsewhere.out;

  for (const char* verb : {"describe", "wait"}) {
    SCOPED_TRACE(verb);
    ProcessResult json = vyra_.Run({"operation", verb, "--json", done});
    ASSERT_EQ(json.exit_code, 0) << json.out << json.err;
    const nlohmann::json state = Json(json.out);
    EXPECT_EQ(state.value("name", ""), done);
    EXPECT_EQ(state.value("done", false), true);
    EXPECT_EQ(state.value("state", ""), "done");
    EXPECT_EQ(state.value("progress", "?"), "");
    EXPECT_EQ(state.value("error_code", -1), 0);
    EXPECT_EQ(state.value("error_message", "?"), "");
    EXPECT_EQ(state.value("result", ""), "product organisations/acme/products/pr at version 2.4.1");
    EXPECT_EQ(json.err, "");
  }

  // Still running: describe says so; wait follows it to the end, one poll
  // per interval.
  emulator::v1::Faults slow;
  slow.set_operation_polls(3);
  control.SetFaults(slow);
  const std::string running = Launch();
  control.ClearRequests();
  ProcessResult seen = vyra_.Run({"operation", "describe", running});
  ASSERT_EQ(seen.exit_code, 0) << seen.out << seen.err;
  EXPECT_EQ(seen.out, "Operation: " + running + "\nState:     running\n");
  ProcessResult followed = vyra_.Run({"operation", "wait", running});
  ASSERT_EQ(followed.exit_code, 0) << followed.out << followed.err;
  EXPECT_NE(followed.out.find("Operation " + running + " done\n"), std::string::npos)
      << followed.out;
  EXPECT_NE(followed.out.find("at version 2.4.2\n"), std::string::npos) << followed.out;
  EXPECT_EQ(control.Count("GetOperation"), 3);
}

// An operation that ends in an error, found so at the first look or during
// the wait: wait fails with the platform's message, made printable, and
// describe shows it.
TEST_F(Operation, AFailedOperationFailsTheWaitAndDescribeShowsIt) {
  EmulatorControl control(emulator_);
  for (int polls : {0, 2}) {
    SCOPED_TRACE(polls);
    emulator::v1::Faults broken;
    broken.set_operation_polls(polls);
    broken.set_operation_error_method("UpdateProduct");
    broken.set_operation_error_code(9);
    broken.set_operation_error_message("image step failed \x1b[31mred");
    control.SetFaults(broken);
    const std::string name = Launch();

    ProcessResult waited = vyra_.Run({"operation", "wait", name});
    EXPECT_EQ(waited.exit_code, 1) << waited.out << waited.err;
    const std::vector<std::string> errors = LinesWith(waited.out, " ERROR ");
    ASSERT_EQ(errors.size(), 1u) << waited.out;
    EXPECT_EQ(errors[0], "  ERROR   image step failed ?[31mred");
    EXPECT_EQ(waited.out.find(" done\n"), std::string::npos) << waited.out;

    ProcessResult described = vyra_.Run({"operation", "describe", name});
    EXPECT_EQ(described.exit_code, 0) << described.out << described.err;
    EXPECT_EQ(described.out, "Operation: " + name +
                                 "\nState:     failed\nError:     image step failed ?[31mred "
                                 "(code FailedPrecondition)\n");

    ProcessResult json = vyra_.Run({"operation", "wait", "--json", name});
    EXPECT_EQ(json.exit_code, 1) << json.out << json.err;
    const nlohmann::json state = Json(json.out);
    EXPECT_EQ(state.value("state", ""), "failed");
    EXPECT_EQ(state.value("done", false), true);
    EXPECT_EQ(state.value("error_code", 0), 9);
    EXPECT_EQ(state.value("error_message", ""), "image step failed ?[31mred");
    EXPECT_EQ(state.value("result", "?"), "");
    EXPECT_NE(json.err.find("ERROR   image step failed ?[31mred\n"), std::string::npos) << json.err;
  }
}

// Ctrl-C stops the following only: 130, one line naming the operation, the
// hint that it goes on, and nothing of the spinner left on a terminal.
TEST_F(Operation, CtrlCStopsFollowingAndSaysTheOperationGoesOn) {
  EmulatorControl control(emulator_);
  emulator::v1::Faults endless;
  endless.set_operation_polls(100000);
  control.SetFaults(endless);
  const std::string name = Launch();

  control.ClearRequests();
  Interrupted run = InterruptWhen(vyra_, control, {"operation", "wait", name}, "", "GetOperation",
                                  1, std::chrono::milliseconds(300));
  ASSERT_TRUE(run.reached) << run.result.out << run.result.err;
  EXPECT_EQ(run.result.signal, 0) << run.result.out << run.result.err;
  EXPECT_EQ(run.result.exit_code, 130) << run.result.out << run.result.err;
  EXPECT_LT(run.after_signal, std::chrono::milliseconds(1500));
  const std::vector<std::string> said = LinesWith(run.result.out, "cancelled");
  ASSERT_EQ(said.size(), 1u) << run.result.out;
  EXPECT_EQ(said[0], "  ERROR   waiting for the operation " + name + ": cancelled");
  EXPECT_NE(run.result.out.find(said[0] + "\n  HINT   " + kGoesOn + "\n"), std::string::npos)
      << run.result.out;

  // A script gets the state last seen, and the line on standard error.
  control.ClearRequests();
  Interrupted json = InterruptWhen(vyra_, control, {"operation", "wait", "--json", name}, "",
                                   "GetOperation", 1, std::chrono::milliseconds(300));
  ASSERT_TRUE(json.reached);
  EXPECT_EQ(json.result.exit_code, 130) << json.result.out << json.result.err;
  EXPECT_EQ(Json(json.result.out).value("state", ""), "running");
  EXPECT_NE(json.result.err.find(kGoesOn), std::string::npos) << json.result.err;

  control.ClearRequests();
  TmuxPane pane;
  std::map<std::string, std::string> env = vyra_.env();
  env["TERM"] = "xterm";
  pane.Start({VYRA_BINARY, "operation", "wait", name}, env);
  ASSERT_TRUE(control.WaitFor("GetOperation", 1)) << pane.Screen();
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
  pane.Keys({"C-c"});
  EXPECT_EQ(pane.WaitForExit(), 130) << pane.Screen();
  const std::string screen = pane.Screen();
  EXPECT_NE(screen.find(kGoesOn), std::string::npos) << screen;
  EXPECT_EQ(screen.find("Waiting for operation"), std::string::npos) << screen;
  for (std::string_view frame : {"▀ ", " ▀", " ▄", "▄ "}) {
    EXPECT_EQ(screen.find(frame), std::string::npos) << screen;
  }
}

// Names the platform does not know get a plain error naming them; names that
// cannot be one are refused before anything is sent.
TEST_F(Operation, UnknownAndMalformedNamesEndWithAClearError) {
  EmulatorControl control(emulator_);
  struct Case {
    std::vector<std::string> args;
    std::string error;  // the error line's text
    bool sent;          // whether the platform was asked
  };
  const std::string long_name = "operations/" + std::string(600, 'a');
  const Case cases[] = {
      {{"operation", "wait", "operations/nope"},
       "operation operations/nope not found on the products service",
       true},
      {{"operation", "describe", "--service", "dbd", "operations/nope"},
       "operation operations/nope not found on the dbd service",
       true},
      {{"operation", "wait", ""}, "the operation's name is empty", false},
      {{"operation", "describe", long_name},
       "the operation's name is 611 bytes long; names have at most 512",
       false},
      {{"operation", "wait", "operations/a b"},
       "the operation's name \"operations/a b\" holds a blank or a character that is not "
       "printable ASCII",
       false},
      {{"operation", "wait", "operations/\x1b[2J"},
       "the operation's name \"operations/?[2J\" holds a blank or a character that is not "
       "printable ASCII",
       false},
      {{"operation", "wait", "--service", "builds", "operations/x"},
       "unknown service \"builds\": choose products, dbd or gen",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    control.ClearRequests();
    ProcessResult result = vyra_.Run(c.args);
    EXPECT_EQ(result.exit_code, 1) << result.out << result.err;
    const std::vector<std::string> errors = LinesWith(result.out, " ERROR ");
    ASSERT_EQ(errors.size(), 1u) << result.out;
    EXPECT_EQ(errors[0], "  ERROR   " + c.error);
    EXPECT_EQ(result.out.find("rpc error"), std::string::npos) << result.out;
    EXPECT_EQ(control.Count("GetOperation"), c.sent ? 1 : 0);
  }

  // With --json standard output stays empty: there is no state to show.
  ProcessResult json = vyra_.Run({"operation", "describe", "--json", "operations/nope"});
  EXPECT_EQ(json.exit_code, 1);
  EXPECT_EQ(json.out, "");
  EXPECT_NE(json.err.find("ERROR   operation operations/nope not found on the products service\n"),
            std::string::npos)
      << json.err;
}

}  // namespace
}  // namespace vyra::testing
