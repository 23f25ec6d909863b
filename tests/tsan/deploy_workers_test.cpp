// Deploy's fan-out at full width: 100 workers at once, sharing one display and
// one client, over TLS to the emulator running as its own process. scripts/tsan
// builds this with ThreadSanitizer, which fails the run on any data race among
// the workers, the display's animation and the client; the checks here make
// sure every worker really did its whole job meanwhile.
//
// The emulator program comes from VYRA_EMULATOR_BINARY.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <memory>
#include <ostream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "cmd/deploy/workers.h"
#include "e2e/emulator_process.h"
#include "platform/clients.h"
#include "platform/connection.h"
#include "support/locked_buffer.h"
#include "support/temp_dir.h"
#include "vyra/emulator/v1/control.grpc.pb.h"

namespace vyra::deploy {
namespace {

using namespace std::chrono_literals;
namespace control_v1 = ::vyra::emulator::v1;
namespace dbd_v1 = platform::dbd_v1;

// Sets the fixture's size, the number of targets and the number of requests and lines the tests
// expect, so these stay in step.
constexpr int kDeployments = 100;
constexpr int kPolls = 3;
constexpr char kPackage[] = "acme.pr.resources.users.v1";
// The full gRPC method name, in the form the emulator's request log records it.
constexpr char kRunDeploy[] = "/vyra.os.services.dbd.v1.DefineBuildDeploy/RunDeploy";

// Must agree with the ids in Fixture: index 7 names deployment d7 of product pr in organisation
// acme.
std::string DeploymentName(int i) {
  return fmt::format("organisations/acme/products/pr/deployments/d{}", i);
}

// One product with kDeployments deployments, whose operations finish on the
// kPolls-th poll.
std::string Fixture() {
  std::string yaml = fmt::format(
      "operation_polls: {}\n"
      "organisations:\n"
      "  - id: acme\n"
      "    google_project_id: acme-org\n"
      "    products:\n"
      "      - id: pr\n"
      "        google_project_id: acme-pr\n"
      "        version: 1.0.0\n"
      "        deployments:\n",
      kPolls);
  for (int i = 0; i < kDeployments; ++i) {
    // The project id, such as acme-pr-d7, is what the tests later look for in the success lines
    // and in the cancellation error.
    yaml += fmt::format(
        "          - id: d{0}\n"
        "            display_name: Deployment {0}\n"
        "            environment: DEV\n"
        "            google_project_id: acme-pr-d{0}\n",
        i);
  }
  // Back at the indentation of "deployments:", so these keys belong to the product and not to the
  // last deployment.
  yaml +=
      "        neurons:\n"
      "          - id: resources-users-v1\n"
      "            versions:\n"
      "              - version: 1.0.0\n"
      "        protocol_buffers:\n"
      "          - package: acme.pr.resources.users.v1\n";
  return yaml;
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  // A closing newline adds no empty line: "a\nb\n" gives two entries. Control sequences written by
  // a terminal console stay inside the lines.
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// One emulator for the suite: each test clears its request log first.
class DeployWorkersTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    const char* binary = std::getenv("VYRA_EMULATOR_BINARY");
    // A failure here returns before the emulator is made and leaves the pointer null, which SetUp
    // checks.
    ASSERT_TRUE(binary != nullptr && *binary != '\0') << "set VYRA_EMULATOR_BINARY";
    scratch_ = new testing::TempDir();
    // The fixture has to be on disk before the emulator is started with its path.
    testing::WriteFile(scratch_->Join("fixture.yaml"), Fixture());
    emulator_ = new testing::EmulatorProcess(binary, {"--fixture", scratch_->Join("fixture.yaml")});
  }
  static void TearDownTestSuite() {
    // The emulator goes before the folder that holds its fixture.
    delete emulator_;
    delete scratch_;
    emulator_ = nullptr;
    scratch_ = nullptr;
  }

  void SetUp() override {
    ASSERT_NE(emulator_, nullptr);
    // The client is made as the program's factory makes it.
    const std::string host = emulator_->settings().at("VYRA_DBD_HOST");
    auto channel = platform::NewServerConnection(Context(), host, {emulator_->ca_file()});
    ASSERT_TRUE(channel) << channel.error().Text();
    // A second connection to the same host, made for large messages; the client takes both.
    auto large = platform::NewServerConnection(
        Context(), host, {emulator_->ca_file(), platform::MessageSize::kLarge});
    ASSERT_TRUE(large) << large.error().Text();
    platform::CallSettings settings;
    settings.host = host;
    settings.host_setting = "VYRA_DBD_HOST";
    dbd_ = std::make_unique<platform::DbdClient>(*channel, *large, settings);
    control_ = control_v1::Control::NewStub(*channel);
    // The emulator outlives each test, so faults set by an earlier test are replaced and its
    // logged requests cleared. Otherwise the counts below would include calls from other tests.
    // The control stub must exist by now.
    SetFaults({});
    grpc::ClientContext call;
    google::protobuf::Empty empty;
    ASSERT_TRUE(control_->ClearRequests(&call, empty, &empty).ok());

    // ReceivedDeploys expects this same value on each logged RunDeploy, which shows that the
    // context's metadata travels with the workers' calls.
    ctx_.metadata = {{"authorization", "Bearer token"}};
    for (int i = 0; i < kDeployments; ++i) {
      DeployTarget target;
      target.deployment.set_name(DeploymentName(i));
      target.deployment.set_display_name(fmt::format("Deployment {}", i));
      target.deployment.set_google_project_id(fmt::format("acme-pr-d{}", i));
      // Different text for each target, so that a request carrying another worker's variables is
      // noticed: target 7 sends "index = 7\n".
      target.tfvars = fmt::format("index = {}\n", i);
      targets_.push_back(std::move(target));
    }
  }

  void SetFaults(const control_v1::Faults& faults) {
    grpc::ClientContext call;
    google::protobuf::Empty empty;
    ASSERT_TRUE(control_->SetFaults(&call, faults, &empty).ok());
  }

  Result<std::size_t> Run(console::Console& console) {
    DeployWorkersOptions options;
    options.dbd_client = dbd_.get();
    options.timing = platform::RealPollTiming(20ms);
    options.package = kPackage;
    options.version = "1.0.0";
    options.console = &console;
    // The tests read the result's value as the number of failed deployments: 0 when all succeed,
    // 100 when each operation fails. Cancelling gives an error instead.
    return RunDeployWorkers(ctx_, options, targets_);
  }

  // How many calls of `method` the emulator has received.
  int Count(const std::string& method) {
    // A gRPC client context serves a single call, so each query makes its own. That also lets the
    // cancelling test call this from a second thread while the workers run.
    grpc::ClientContext call;
    google::protobuf::Empty empty;
    control_v1::RequestLog log;
    EXPECT_TRUE(control_->ListRequests(&call, empty, &log).ok());
    int count = 0;
    for (const auto& record : log.requests()) count += record.method() == method ? 1 : 0;
    return count;
  }

  // The RunDeploy requests the emulator received, by deployment.
  std::map<std::string, dbd_v1::RunDeployRequest> ReceivedDeploys() {
    grpc::ClientContext call;
    google::protobuf::Empty empty;
    control_v1::RequestLog log;
    EXPECT_TRUE(control_->ListRequests(&call, empty, &log).ok());
    std::map<std::string, dbd_v1::RunDeployRequest> received;
    int count = 0;
    for (const auto& record : log.requests()) {
      if (record.method() != kRunDeploy) continue;
      // Counted apart from the map, which keeps one request per deployment and would hide a deploy
      // that was started twice.
      ++count;
      dbd_v1::RunDeployRequest request;
      // The log holds the request in serialized form, so it is parsed back before its fields can
      // be compared.
      EXPECT_TRUE(request.ParseFromString(record.payload()));
      EXPECT_EQ(record.authorization(), "Bearer token");
      received[request.product_deployment()] = request;
    }
    EXPECT_EQ(count, kDeployments) << "each worker starts its deploy once";
    return received;
  }

  // Each deployment got its own request, with its own variables.
  void ExpectOneDeployEach() {
    auto received = ReceivedDeploys();
    ASSERT_EQ(received.size(), static_cast<std::size_t>(kDeployments));
    for (int i = 0; i < kDeployments; ++i) {
      // For a missing name the lookup would insert an empty request, and the package check below
      // would then fail.
      const auto& request = received[DeploymentName(i)];
      EXPECT_EQ(request.proto_package(), kPackage);
      EXPECT_EQ(request.version(), "1.0.0");
      EXPECT_FALSE(request.validate_only());
      EXPECT_EQ(request.terraform_tfvars(), fmt::format("index = {}\n", i));
    }
  }

  // Static because the suite's set-up and tear-down run without a test object; all tests share
  // these two.
  static testing::TempDir* scratch_;
  static testing::EmulatorProcess* emulator_;

  Context ctx_;
  std::unique_ptr<platform::DbdClient> dbd_;
  std::unique_ptr<control_v1::Control::Stub> control_;
  std::vector<DeployTarget> targets_;

  std::istringstream in_;
  // Declared before out_, which keeps a pointer to it, so the buffer is built first and destroyed
  // last. Its lock covers writes from several threads as well as the test's snapshot.
  testing::LockedBuffer buffer_;
  std::ostream out_{&buffer_};
  std::ostringstream err_;
};

testing::TempDir* DeployWorkersTest::scratch_ = nullptr;
testing::EmulatorProcess* DeployWorkersTest::emulator_ = nullptr;

TEST_F(DeployWorkersTest, WithoutTerminalEveryWorkerPrintsItsSuccessAsItFinishes) {
  // The fifth argument is what differs between this console and the terminal ones in the tests
  // below.
  console::Console pipe(in_, out_, err_, false, false, false);
  auto failed = Run(pipe);
  ASSERT_TRUE(failed.ok()) << failed.error().Text();
  EXPECT_EQ(*failed, 0u);

  // Workers finish in no fixed order, so the lines are compared as a set. The separate size check
  // catches a repeated line, which the set would swallow.
  std::set<std::string> expected;
  for (int i = 0; i < kDeployments; ++i) {
    expected.insert(fmt::format(" SUCCESS  Deployment to acme-pr-d{} complete", i));
  }
  const std::vector<std::string> lines = Lines(buffer_.Snapshot());
  EXPECT_EQ(lines.size(), static_cast<std::size_t>(kDeployments));
  EXPECT_EQ(std::set<std::string>(lines.begin(), lines.end()), expected);
  ExpectOneDeployEach();
}

// The animation thread redraws all 100 lines while the workers change them.
TEST_F(DeployWorkersTest, OnTerminalTheFinalDrawingShowsEveryLineSucceededInOrder) {
  console::Console terminal(in_, out_, err_, false, true, false);
  auto failed = Run(terminal);
  ASSERT_TRUE(failed.ok()) << failed.error().Text();
  EXPECT_EQ(*failed, 0u);

  const std::vector<std::string> lines = Lines(buffer_.Snapshot());
  ASSERT_GE(lines.size(), static_cast<std::size_t>(kDeployments));
  // Earlier redraws may come first in the output, so only the last 100 lines count: with 350
  // lines, checking starts at index 250. The assertion above keeps this unsigned subtraction from
  // wrapping.
  const std::size_t first = lines.size() - kDeployments;
  for (int i = 0; i < kDeployments; ++i) {
    // The first final line comes right after the sequence that cleared the
    // live block.
    EXPECT_TRUE(
        lines[first + i].ends_with(fmt::format(" SUCCESS  Deployment to acme-pr-d{} complete", i)))
        << lines[first + i];
  }
  ExpectOneDeployEach();
}

TEST_F(DeployWorkersTest, AFailedOperationEndsEachLineWithItsError) {
  control_v1::Faults faults;
  faults.set_operation_error_message("quota exceeded");
  // The fault sits in the operation's outcome and not in the RunDeploy call, so each request still
  // arrives and is checked at the end. Run itself returns a value, with all 100 counted as failed.
  faults.set_operation_error_method("RunDeploy");
  SetFaults(faults);
  console::Console pipe(in_, out_, err_, false, false, false);
  auto failed = Run(pipe);
  ASSERT_TRUE(failed.ok()) << failed.error().Text();
  EXPECT_EQ(*failed, static_cast<std::size_t>(kDeployments));

  const std::vector<std::string> lines = Lines(buffer_.Snapshot());
  EXPECT_EQ(lines.size(), static_cast<std::size_t>(kDeployments));
  // All lines carry the same text, so the order in which the workers finish does not matter.
  for (const std::string& line : lines) EXPECT_EQ(line, "  ERROR   quota exceeded");
  ExpectOneDeployEach();
}

// Ctrl-C while every worker waits for a poll that never answers: all 100 calls
// are cancelled at once, no line is marked, and one error names them all.
TEST_F(DeployWorkersTest, CancellingEndsEveryWorkerAtOnce) {
  control_v1::Faults faults;
  // RunDeploy still answers, so the workers get past starting their deploys and wait in the poll.
  faults.set_hang_method("GetOperation");
  SetFaults(faults);
  console::Console terminal(in_, out_, err_, false, true, false);
  std::chrono::steady_clock::time_point cancelled;
  // Run blocks the test's thread until the workers end, so the cancelling has to come from another
  // one.
  std::thread interrupter([this, &cancelled] {
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    // 100 logged polls are the sign that the workers have reached their wait. The deadline makes
    // the thread cancel anyway if that count is not reached, so the test cannot wait here for
    // ever.
    while (Count("/vyra.os.services.dbd.v1.DefineBuildDeploy/GetOperation") < kDeployments &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(20ms);
    }
    // Taken before Cancel, so the measured time covers the whole cancellation.
    cancelled = std::chrono::steady_clock::now();
    ctx_.Cancel();
  });
  const Error error = Run(terminal).error();
  // Taken before the join, so waiting for the interrupter does not count. The join must still come
  // before `cancelled` is read, since it orders the other thread's write before this read.
  const auto returned = std::chrono::steady_clock::now();
  interrupter.join();
  EXPECT_LT(returned - cancelled, 5s);

  std::vector<std::string> projects;
  for (int i = 0; i < kDeployments; ++i) projects.push_back(fmt::format("acme-pr-d{}", i));
  // The names follow the order of the targets, not the order in which workers stopped: "deploying
  // to acme-pr-d0, acme-pr-d1, ...".
  EXPECT_EQ(error.Text(), fmt::format("deploying to {}: cancelled", fmt::join(projects, ", ")));
  EXPECT_TRUE(error.IsCancelled());
  const std::string shown = buffer_.Snapshot();
  EXPECT_EQ(shown.find("SUCCESS"), std::string::npos);
  EXPECT_EQ(shown.find("ERROR"), std::string::npos);
  // The deploys were started before the polls hung, so cancelling takes none of these requests
  // away.
  ExpectOneDeployEach();
}

}  // namespace
}  // namespace vyra::deploy
