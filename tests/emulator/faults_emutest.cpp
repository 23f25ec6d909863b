// Bearer tokens, the request log, the fault switches and the control service.

#include <google/protobuf/unknown_field_set.h>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "emulator/emulator_client.h"

namespace vyra::emulator::testing {
namespace {

constexpr char kProduct[] = "organisations/acme/products/pr";
// The first two parts name the organisation and the product of kProduct. The rest, with dashes for
// dots, is the neuron id: resources.users.v1 becomes resources-users-v1, which a test below uses
// to list versions.
constexpr char kUsers[] = "acme.pr.resources.users.v1";

// Each test gets its own emulator, because gtest builds a new fixture object and runs SetUp for
// every test. Fault switches and recorded requests therefore do not carry over, and tests can
// count requests from zero.
class FaultsTest : public EmulatorTest {
 protected:
  void SetUp() override { StartEmulator(); }

  // Hands back the status without checking it, since many tests here want the call to fail. The
  // seconds are the call's deadline, which the hanging tests change: 1 to give up soon, 30 to
  // outlast the stop.
  grpc::Status GetProduct(products_v1::Product* product = nullptr, int seconds = 20) {
    products_v1::GetProductRequest request;
    request.set_name(kProduct);
    products_v1::Product ignored;
    // The context is a temporary that lives to the end of the full expression. That covers the
    // whole blocking call, so the raw pointer stays valid for as long as it is used.
    return products_->Call(platform::rpc::kGetProduct, MakeContext("test-token", seconds).get(),
                           request, product != nullptr ? product : &ignored);
  }

  // Uses EXPECT because gtest's ASSERT macros cannot be used in a function that returns a value.
  // After a failed call the caller still gets an operation, so later checks may fail as well.
  longrunning::Operation StartBuild() {
    dbd_v1::RunBuildRequest request;
    request.set_proto_package(kUsers);
    longrunning::Operation operation;
    auto status = dbd_->RunBuild(MakeContext().get(), request, &operation);
    EXPECT_TRUE(status.ok()) << status.error_message();
    return operation;
  }
};

TEST_F(FaultsTest, EveryCallNeedsABearerToken) {
  struct Case {
    const char* label;
    std::vector<std::pair<std::string, std::string>> metadata;
  };
  // These contexts are filled by hand because MakeContext would add a token. A header with the
  // right scheme but nothing after it has to be refused just like no header at all.
  const Case cases[] = {
      {"absent", {}},
      {"empty token", {{"authorization", "Bearer "}}},
      {"other scheme", {{"authorization", "Basic dXNlcg=="}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    grpc::ClientContext context;
    for (const auto& [key, value] : c.metadata) context.AddMetadata(key, value);
    products_v1::GetProductRequest request;
    request.set_name(kProduct);
    products_v1::Product product;
    auto status = products_->Call(platform::rpc::kGetProduct, &context, request, &product);
    EXPECT_EQ(status.error_code(), grpc::StatusCode::UNAUTHENTICATED);
    EXPECT_NE(status.error_message().find("Bearer"), std::string::npos) << status.error_message();
  }
  // A ClientContext serves a single call, so the poll needs a new one. No operation was started
  // here, yet the answer is UNAUTHENTICATED and not NOT_FOUND: the token is checked before the
  // name is looked up.
  grpc::ClientContext context;
  longrunning::GetOperationRequest poll;
  poll.set_name("operations/x");
  longrunning::Operation operation;
  EXPECT_EQ(dbd_->GetOperation(&context, poll, &operation).error_code(),
            grpc::StatusCode::UNAUTHENTICATED);
}

TEST_F(FaultsTest, RequestsAreRecordedInOrder) {
  grpc::ClientContext anonymous;
  products_v1::GetOrganisationRequest get_org;
  get_org.set_name("organisations/acme");
  products_v1::Organisation org;
  ASSERT_FALSE(products_->Call(platform::rpc::kGetOrganisation, &anonymous, get_org, &org).ok());
  ASSERT_TRUE(GetProduct().ok());
  auto operation = StartBuild();
  PollDbd(operation);

  auto requests = emulator_->Requests();
  // One refused GetOrganisation, one GetProduct, one RunBuild and two polls make five. The poll
  // count follows the fixture's operation_polls, so changing that number changes this one.
  ASSERT_EQ(requests.size(), 5u);
  EXPECT_EQ(requests[0].method, "/vyra.os.resources.products.v1.Service/GetOrganisation");
  // A call refused for want of a token is recorded too, with an empty authorization.
  EXPECT_EQ(requests[0].authorization, "");
  EXPECT_EQ(requests[1].method, "/vyra.os.resources.products.v1.Service/GetProduct");
  EXPECT_EQ(requests[1].authorization, "Bearer test-token");
  EXPECT_EQ(requests[1].type_name, "vyra.os.resources.products.v1.GetProductRequest");
  EXPECT_EQ(requests[1].Text(), "name: \"organisations/acme/products/pr\"\n");
  EXPECT_EQ(requests[2].MethodName(), "RunBuild");
  EXPECT_EQ(requests[3].method, "/vyra.os.services.dbd.v1.DefineBuildDeploy/GetOperation");
  longrunning::GetOperationRequest poll;
  // The payload holds the serialized request, so it can be parsed back into the message type of
  // the method that was called.
  ASSERT_TRUE(poll.ParseFromString(requests[4].payload));
  EXPECT_EQ(poll.name(), operation.name());

  emulator_->ClearRequests();
  EXPECT_TRUE(emulator_->Requests().empty());
}

TEST_F(FaultsTest, FailMethodAnswersWithTheGivenStatus) {
  Faults faults;
  // Switches take the bare method name, whereas the request log reports the full path with the
  // service in front.
  faults.set_fail_method("GetProduct");
  faults.set_fail_code(grpc::StatusCode::PERMISSION_DENIED);
  faults.set_fail_message("no access to payroll");
  emulator_->SetFaults(faults);
  auto status = GetProduct();
  EXPECT_EQ(status.error_code(), grpc::StatusCode::PERMISSION_DENIED);
  EXPECT_EQ(status.error_message(), "no access to payroll");

  // Other methods are untouched, and clearing the switches restores the call.
  products_v1::ListOrganisationsResponse orgs;
  EXPECT_TRUE(
      products_->Call(platform::rpc::kListOrganisations, MakeContext().get(), {}, &orgs).ok());
  // SetFaults replaces the whole set of switches, so an empty message turns all of them off.
  emulator_->SetFaults({});
  EXPECT_TRUE(GetProduct().ok());
}

// The answer stays well formed: its own fields as before, plus bytes in a
// field no schema knows. A call that fails is not grown.
TEST_F(FaultsTest, OversizeMethodGrowsOnlyThatMethodsAnswers) {
  Faults faults;
  faults.set_oversize_method("GetProduct");
  faults.set_oversize_bytes(1 << 20);
  emulator_->SetFaults(faults);
  products_v1::Product product;
  ASSERT_TRUE(GetProduct(&product).ok());
  EXPECT_EQ(product.name(), kProduct);
  // 1 << 20 is 1048576 bytes. ByteSizeLong counts unknown fields as well, so the padding alone
  // accounts for that much and the product's own fields push the size above it.
  EXPECT_GT(product.ByteSizeLong(), 1u << 20);
  EXPECT_EQ(product.GetReflection()->GetUnknownFields(product).field_count(), 1);

  products_v1::ListOrganisationsResponse orgs;
  ASSERT_TRUE(
      products_->Call(platform::rpc::kListOrganisations, MakeContext().get(), {}, &orgs).ok());
  EXPECT_LT(orgs.ByteSizeLong(), 1u << 20);
  products_v1::GetProductRequest missing;
  missing.set_name("organisations/acme/products/none");
  products_v1::Product none;
  EXPECT_EQ(
      products_->Call(platform::rpc::kGetProduct, MakeContext().get(), missing, &none).error_code(),
      grpc::StatusCode::NOT_FOUND);
}

TEST_F(FaultsTest, HangMethodWaitsForTheCallerToGiveUp) {
  Faults faults;
  faults.set_hang_method("GetProduct");
  emulator_->SetFaults(faults);
  auto start = std::chrono::steady_clock::now();
  auto status = GetProduct(nullptr, 1);
  EXPECT_EQ(status.error_code(), grpc::StatusCode::DEADLINE_EXCEEDED);
  // The deadline is one second. The bound of 900 ms leaves room for timer differences and still
  // shows that the call was held and not refused at once.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(900));
  // The request is recorded when it arrives, not when it is answered. The next test relies on this
  // to learn that its call has reached the emulator.
  EXPECT_EQ(emulator_->Requests().size(), 1u);
}

TEST_F(FaultsTest, HangingCallDoesNotKeepTheEmulatorFromStopping) {
  Faults faults;
  faults.set_hang_method("GetProduct");
  emulator_->SetFaults(faults);
  // The call blocks until it is answered or its deadline passes, so it needs a thread of its own
  // while the test stops the emulator. Any failing status will do.
  std::thread caller([this] {
    auto status = GetProduct(nullptr, 30);
    EXPECT_FALSE(status.ok());
  });
  while (emulator_->Requests().empty()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // The clock starts only after the log shows the request, so Stop really meets a hanging call.
  // With the caller's deadline at 30 seconds, finishing within 5 means that Stop did not wait for
  // it to run out.
  auto start = std::chrono::steady_clock::now();
  emulator_->Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  // The thread uses this fixture through its captured pointer, and destroying a joinable
  // std::thread ends the program, so it has to be joined before the test returns.
  caller.join();
}

TEST_F(FaultsTest, DropMethodCutsTheConnection) {
  Faults faults;
  faults.set_drop_method("GetProduct");
  emulator_->SetFaults(faults);
  auto dropped = GetProduct();
  EXPECT_EQ(dropped.error_code(), grpc::StatusCode::UNAVAILABLE);
  // The answer never leaves: the client sees the broken connection, not the
  // status the handler returned.
  EXPECT_EQ(dropped.error_message().find("connection dropped"), std::string::npos)
      << dropped.error_message();
  // The channel reconnects; a call racing the old connection's teardown may
  // still land on it, so a few tries are allowed.
  emulator_->SetFaults({});
  grpc::Status status;
  // Only UNAVAILABLE is worth another try. Success or any other error ends the loop, and the last
  // status is the one judged below.
  for (int i = 0; i < 5; ++i) {
    status = GetProduct();
    if (status.error_code() != grpc::StatusCode::UNAVAILABLE) break;
  }
  EXPECT_TRUE(status.ok()) << status.error_message();
}

TEST_F(FaultsTest, OperationErrorReplacesTheResponse) {
  struct Case {
    const char* label;
    std::string method;
    bool fails_build;
  };
  // An empty method name applies the error to whatever operation is started, while a name limits
  // it to that method. The RunDeploy case therefore lets the build finish normally.
  const Case cases[] = {
      {"any method", "", true},
      {"this method", "RunBuild", true},
      {"another method", "RunDeploy", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Faults faults;
    faults.set_operation_error_message("image build failed: step 3");
    faults.set_operation_error_code(grpc::StatusCode::INTERNAL);
    faults.set_operation_error_method(c.method);
    emulator_->SetFaults(faults);
    auto operation = PollDbd(StartBuild());
    if (c.fails_build) {
      // Error and response are alternatives of one oneof in Operation, so a failed operation has
      // no response. Its metadata has to tell of the failure too.
      EXPECT_FALSE(operation.has_response());
      EXPECT_EQ(operation.error().code(), grpc::StatusCode::INTERNAL);
      EXPECT_EQ(operation.error().message(), "image build failed: step 3");
      EXPECT_EQ(Unpack<dbd_v1::RunBuildMetadata>(operation.metadata()).message(), "Build failed");
    } else {
      EXPECT_TRUE(operation.response().Is<dbd_v1::RunBuildResponse>());
    }
  }
  // Only the one build that was not failed made a version.
  products_v1::ListNeuronVersionsRequest list;
  list.set_parent("organisations/acme/products/pr/neurons/resources-users-v1");
  products_v1::ListNeuronVersionsResponse versions;
  ASSERT_TRUE(
      products_->Call(platform::rpc::kListNeuronVersions, MakeContext().get(), list, &versions)
          .ok());
  // Of the three cases above only the last one builds, and it adds one version. The other two
  // versions were there from the fixture, so a failed build that left a version behind would raise
  // this to four or more.
  EXPECT_EQ(versions.neuron_versions_size(), 3);
}

TEST_F(FaultsTest, WrongResponseMethodPacksAnotherType) {
  Faults faults;
  faults.set_wrong_response_method("CreateProductDeployment");
  emulator_->SetFaults(faults);
  products_v1::CreateProductDeploymentRequest create;
  create.set_parent(kProduct);
  create.mutable_product_deployment()->set_display_name("qa");
  longrunning::Operation operation;
  ASSERT_TRUE(
      products_
          ->Call(platform::rpc::kCreateProductDeployment, MakeContext().get(), create, &operation)
          .ok());
  operation = PollProducts(operation);
  // The operation itself succeeds and does carry a response. Only the packed type is wrong, which
  // a client notices by comparing the type and not by looking for an error.
  EXPECT_TRUE(operation.has_response());
  EXPECT_FALSE(operation.response().Is<products_v1::ProductDeployment>());
  EXPECT_EQ(operation.response().type_url(), "type.googleapis.com/google.protobuf.Empty");
}

TEST_F(FaultsTest, UnauthenticatedOnTheNthPoll) {
  Faults faults;
  faults.set_unauthenticated_on_poll(2);
  faults.set_operation_polls(3);
  emulator_->SetFaults(faults);
  auto operation = StartBuild();
  longrunning::GetOperationRequest poll;
  poll.set_name(operation.name());
  std::vector<grpc::StatusCode> codes;
  // With three polls needed and the second refused, polls 1, 3 and 4 count and the fourth finishes
  // the operation. Stopping on done() means that finishing too early shows up as a shorter list of
  // codes.
  for (int i = 0; i < 4 && !operation.done(); ++i) {
    codes.push_back(dbd_->GetOperation(MakeContext().get(), poll, &operation).error_code());
  }
  // The refused poll does not advance the operation.
  EXPECT_EQ(codes,
            (std::vector<grpc::StatusCode>{grpc::StatusCode::OK, grpc::StatusCode::UNAUTHENTICATED,
                                           grpc::StatusCode::OK, grpc::StatusCode::OK}));
  EXPECT_TRUE(operation.done());
}

TEST_F(FaultsTest, GetOperationSwitchesApplyToEveryService) {
  Faults faults;
  faults.set_fail_method("GetOperation");
  faults.set_fail_code(grpc::StatusCode::UNAVAILABLE);
  emulator_->SetFaults(faults);
  longrunning::GetOperationRequest poll;
  // The build can start although the switch is on, because only GetOperation fails. Both services
  // are then asked for an operation that exists, so the error can only come from the switch.
  poll.set_name(StartBuild().name());
  longrunning::Operation operation;
  EXPECT_EQ(dbd_->GetOperation(MakeContext().get(), poll, &operation).error_code(),
            grpc::StatusCode::UNAVAILABLE);
  EXPECT_EQ(products_->Call(platform::rpc::kGetOperation, MakeContext().get(), poll, &operation)
                .error_code(),
            grpc::StatusCode::UNAVAILABLE);
}

TEST_F(FaultsTest, NoPollsMeansDoneAtOnce) {
  Faults faults;
  faults.set_operation_polls(0);
  emulator_->SetFaults(faults);
  auto operation = StartBuild();
  // No poll is made at all: the answer to RunBuild already carries the final metadata and the
  // response.
  EXPECT_TRUE(operation.done());
  EXPECT_EQ(Unpack<dbd_v1::RunBuildMetadata>(operation.metadata()).message(), "Build complete");
  EXPECT_TRUE(operation.response().Is<dbd_v1::RunBuildResponse>());
}

// Does over the wire what the other tests do through emulator_: sets switches, reads the log and
// clears it. The contexts are made without metadata, so success shows that this service asks for
// no token.
TEST_F(FaultsTest, ControlServiceNeedsNoTokenAndIsNotRecorded) {
  namespace control = ::vyra::emulator::v1;
  google::protobuf::Empty empty;
  control::Faults faults;
  faults.set_fail_method("GetProduct");
  faults.set_fail_code(grpc::StatusCode::NOT_FOUND);
  {
    // Each control call has a scope with its own context, since a ClientContext must not be used
    // for a second call.
    grpc::ClientContext context;
    ASSERT_TRUE(control_->SetFaults(&context, faults, &empty).ok());
  }
  EXPECT_EQ(GetProduct().error_code(), grpc::StatusCode::NOT_FOUND);

  control::RequestLog log;
  {
    grpc::ClientContext context;
    ASSERT_TRUE(control_->ListRequests(&context, empty, &log).ok());
  }
  // Only GetProduct is in the log. The SetFaults call before it and the ListRequests call that
  // fetched the log would otherwise make it three.
  ASSERT_EQ(log.requests_size(), 1);
  EXPECT_EQ(log.requests(0).method(), "/vyra.os.resources.products.v1.Service/GetProduct");
  EXPECT_EQ(log.requests(0).authorization(), "Bearer test-token");
  products_v1::GetProductRequest request;
  ASSERT_TRUE(request.ParseFromString(log.requests(0).payload()));
  EXPECT_EQ(request.name(), kProduct);

  {
    grpc::ClientContext context;
    ASSERT_TRUE(control_->ClearRequests(&context, empty, &empty).ok());
  }
  EXPECT_TRUE(emulator_->Requests().empty());
  {
    grpc::ClientContext context;
    ASSERT_TRUE(control_->SetFaults(&context, {}, &empty).ok());
  }
  EXPECT_TRUE(GetProduct().ok());
}

}  // namespace
}  // namespace vyra::emulator::testing
