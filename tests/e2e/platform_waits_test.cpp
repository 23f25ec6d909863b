// What bounds a command's platform calls, with the real program against the
// emulator: Ctrl-C ends any call or operation wait at once with exit status
// 130 and one line saying what was cancelled, and an answer larger than its
// call needs is refused without being taken into memory.
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/emulator_control.h"
#include "e2e/interrupt.h"
#include "e2e/signed_in.h"

namespace vyra::testing {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

constexpr char kFixture[] = R"(operation_polls: 1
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

class PlatformWaits : public SignedIn {
 protected:
  PlatformWaits() : SignedIn({"--fixture", FixtureFile("platform-waits.yaml", kFixture)}) {}

  std::string Host() const { return emulator_.settings().at("VYRA_PRODUCTS_HOST"); }
};

// A call that never answers, an operation that never finishes (followed by
// the five-second wait of a new deployment, or by two deploy workers at
// once), and deploy workers whose polls never answer.
TEST_F(PlatformWaits, CtrlCEndsEveryWaitAtOnceWithOneLineSayingWhat) {
  MakeKey();
  struct Case {
    const char* label;
    emulator::v1::Faults faults;
    std::vector<std::string> args;
    std::string input;
    std::string method;  // Ctrl-C once this many calls of it have arrived
    int count;
    milliseconds pause;
    std::string want;     // the start of the one line that says what was cancelled
    std::string goes_on;  // the hint under it, when an operation goes on
  };
  emulator::v1::Faults hang_product;
  hang_product.set_hang_method("GetProduct");
  emulator::v1::Faults endless;
  endless.set_operation_polls(100000);
  emulator::v1::Faults hang_polls;
  hang_polls.set_hang_method("GetOperation");
  const std::vector<std::string> deploy = {"deploy", "acme.pr.resources.users.v1"};
  const Case cases[] = {
      {"a call that never answers",
       hang_product,
       {"getkey", "acme.pr"},
       "",
       "GetProduct",
       1,
       milliseconds(100),
       "GetProduct call to " + Host() + ": cancelled",
       ""},
      {"a new deployment that never finishes",
       endless,
       {"getkey", "acme.pr"},
       "NEW\nDEV\nQuality\nqa@acme.example\n",
       "CreateProductDeployment",
       1,
       milliseconds(300),
       "waiting for the operation operations/",
       "The operation goes on on the platform; only this run stopped following it."},
      {"two deploys that never finish", endless, deploy, "0,1\n", "GetOperation", 2,
       milliseconds(300), "deploying to acme-pr-dev, acme-pr-prod: cancelled",
       "The deployments go on on the platform; their logs can be seen at: "},
      {"two deploys whose polls never answer", hang_polls, deploy, "0,1\n", "GetOperation", 2,
       milliseconds(100), "deploying to acme-pr-dev, acme-pr-prod: cancelled",
       "The deployments go on on the platform; their logs can be seen at: "},
  };
  EmulatorControl control(emulator_);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    control.SetFaults(c.faults);
    control.ClearRequests();
    Interrupted run = InterruptWhen(vyra_, control, c.args, c.input, c.method, c.count, c.pause);
    const ProcessResult& result = run.result;
    ASSERT_TRUE(run.reached) << result.out << result.err;
    // Ended by the program itself, not by the fallback kill two seconds on.
    EXPECT_EQ(result.signal, 0) << result.out << result.err;
    EXPECT_EQ(result.exit_code, 130) << result.out << result.err;
    EXPECT_LT(run.after_signal, milliseconds(1500));
    const std::vector<std::string> said = LinesWith(result.out, "cancelled");
    ASSERT_EQ(said.size(), 1u) << result.out;
    EXPECT_NE(said[0].find(" ERROR "), std::string::npos) << said[0];
    EXPECT_NE(said[0].find(c.want), std::string::npos) << said[0];
    EXPECT_TRUE(said[0].ends_with(": cancelled")) << said[0];
    if (!c.goes_on.empty()) {
      EXPECT_NE(result.out.find(said[0] + "\n  HINT   " + c.goes_on), std::string::npos)
          << result.out;
    }
    EXPECT_EQ(result.out.find("Deployment to "), std::string::npos) << result.out;
    EXPECT_EQ(result.err, "");
  }
}

// A product description inflated far past its read mask: refused with a line
// naming the call, long before it could fill the memory; the kickstarter files,
// which may be large, still come through at that size.
TEST_F(PlatformWaits, AnOversizedAnswerIsRefusedNamingTheCall) {
  MakeKey();
  constexpr std::int64_t kOversize = 200 * 1024 * 1024;
  EmulatorControl control(emulator_);
  ProcessResult plain = vyra_.Run({"getkey", "acme.pr"}, "");

  emulator::v1::Faults oversize;
  oversize.set_oversize_method("GetProduct");
  oversize.set_oversize_bytes(kOversize);
  control.SetFaults(oversize);
  const auto started = steady_clock::now();
  ProcessResult refused = vyra_.Run({"getkey", "acme.pr"}, "");
  const auto took = steady_clock::now() - started;
  EXPECT_EQ(refused.exit_code, 1) << refused.out << refused.err;
  const std::vector<std::string> errors = LinesWith(refused.out, " ERROR ");
  ASSERT_EQ(errors.size(), 1u) << refused.out;
  // Whether the answer was cut off or came whole first, the line names the
  // call and the limit.
  EXPECT_NE(errors[0].find(" ERROR   GetProduct call to " + Host() + ": the answer "),
            std::string::npos)
      << errors[0];
  EXPECT_TRUE(errors[0].ends_with("is larger than the 16 MB this call accepts and was refused"))
      << errors[0];
  // It never held as much as the answer itself beyond what an ordinary run of
  // the same command holds (taking it in whole costs about three times it).
  EXPECT_LT(refused.max_rss_kb, plain.max_rss_kb + kOversize / 1024)
      << "ordinary run: " << plain.max_rss_kb << " KB";
  EXPECT_LT(took, std::chrono::seconds(20));

  oversize.set_oversize_method("GenerateServerKickstarter");
  oversize.set_oversize_bytes(20 * 1024 * 1024);
  control.SetFaults(oversize);
  ProcessResult added = vyra_.Run({"add", "acme.pr.resources.users.v1"}, "2\n1\n");
  EXPECT_EQ(added.exit_code, 0) << added.out << added.err;
  EXPECT_NE(added.out.find("added to your directory"), std::string::npos) << added.out;
}

}  // namespace
}  // namespace vyra::testing
