// Define, build and deploy, and the operations they run in.

#include <gtest/gtest.h>

#include "emulator/emulator_client.h"

namespace vyra::emulator::testing {
namespace {

// Package and neuron name the same thing: the first two parts are organisation and product, and
// the rest, joined by hyphens, is the neuron id. So resources.users.v1 becomes resources-users-v1.
constexpr char kUsers[] = "acme.pr.resources.users.v1";
constexpr char kNeuron[] = "organisations/acme/products/pr/neurons/resources-users-v1";
constexpr char kDev[] = "organisations/acme/products/pr/deployments/dev";

// Each test gets its own emulator with the demo fixture, so definitions, builds and deployments
// made in one test are not seen by another. The helpers run an operation to its end before they
// return, which lets a test look at the results straight away.
class DefineBuildDeployTest : public EmulatorTest {
 protected:
  void SetUp() override { StartEmulator(); }

  // Returns the finished operation, whose response tells whether this was a first or a later
  // definition.
  longrunning::Operation Define(const std::string& package, const std::string& commit) {
    dbd_v1::RunDefineRequest request;
    request.set_proto_package(package);
    request.set_commit_sha(commit);
    longrunning::Operation operation;
    auto status = dbd_->RunDefine(MakeContext().get(), request, &operation);
    EXPECT_TRUE(status.ok()) << status.error_message();
    return PollDbd(operation);
  }

  // The commits and the Dockerfile path are fixed, and BuildNumbersVersions looks for the same
  // values in the version that results; change them in both places.
  longrunning::Operation Build(const std::string& package) {
    dbd_v1::RunBuildRequest request;
    request.set_proto_package(package);
    request.set_commit_sha("c0ffee");
    request.set_proto_commit_sha("bead");
    request.add_dockerfile_paths("server/Dockerfile");
    longrunning::Operation operation;
    auto status = dbd_->RunBuild(MakeContext().get(), request, &operation);
    EXPECT_TRUE(status.ok()) << status.error_message();
    return PollDbd(operation);
  }

  // Keeps the order in which the service lists the versions, because the tests also check that the
  // newest comes first.
  std::vector<std::string> Versions(const std::string& neuron) {
    products_v1::ListNeuronVersionsRequest request;
    request.set_parent(neuron);
    products_v1::ListNeuronVersionsResponse response;
    EXPECT_TRUE(
        products_->Call(platform::rpc::kListNeuronVersions, MakeContext().get(), request, &response)
            .ok());
    std::vector<std::string> versions;
    for (const auto& version : response.neuron_versions()) versions.push_back(version.version());
    return versions;
  }
};

TEST_F(DefineBuildDeployTest, OperationReportsProgressUntilDone) {
  // The setting must be in place before the operation starts. The lambda is there because protobuf
  // setters return nothing and cannot be chained into an argument.
  emulator_->SetFaults([] {
    Faults faults;
    faults.set_operation_polls(3);
    return faults;
  }());
  dbd_v1::RunBuildRequest request;
  request.set_proto_package(kUsers);
  longrunning::Operation operation;
  ASSERT_TRUE(dbd_->RunBuild(MakeContext().get(), request, &operation).ok());
  ASSERT_FALSE(operation.done());
  // The start's own answer counts as the first message, so three polls make four messages in all.
  std::vector<std::string> messages = {
      Unpack<dbd_v1::RunBuildMetadata>(operation.metadata()).message()};
  longrunning::GetOperationRequest poll;
  poll.set_name(operation.name());
  while (!operation.done()) {
    // Stops an operation that never ends: the list starts with one message and grows by one per
    // poll, so at most four polls are made, one more than needed.
    ASSERT_LT(messages.size(), 5u) << "never finished";
    ASSERT_TRUE(dbd_->GetOperation(MakeContext().get(), poll, &operation).ok());
    messages.push_back(Unpack<dbd_v1::RunBuildMetadata>(operation.metadata()).message());
  }
  // Started, two polls in progress, the third finishes.
  ASSERT_EQ(messages.size(), 4u);
  // Each message must differ from the one before it, so that someone watching sees progress at
  // every poll.
  for (std::size_t i = 1; i < messages.size(); ++i) EXPECT_NE(messages[i], messages[i - 1]);
  EXPECT_EQ(messages.back(), "Build complete");
  EXPECT_TRUE(operation.response().Is<dbd_v1::RunBuildResponse>());

  // A done operation stays as it is.
  longrunning::Operation again;
  ASSERT_TRUE(dbd_->GetOperation(MakeContext().get(), poll, &again).ok());
  // Comparing the serialized bytes covers name, metadata and response at once, so a further poll
  // may not alter any of them.
  EXPECT_EQ(again.SerializeAsString(), operation.SerializeAsString());
}

TEST_F(DefineBuildDeployTest, OperationsAreKnownOnlyWhereTheyWereStarted) {
  // The operation is not polled to its end first, since the question is only which service knows
  // its name.
  dbd_v1::RunDefineRequest request;
  request.set_proto_package(kUsers);
  longrunning::Operation operation;
  ASSERT_TRUE(dbd_->RunDefine(MakeContext().get(), request, &operation).ok());
  longrunning::GetOperationRequest poll;
  poll.set_name(operation.name());
  longrunning::Operation polled;
  // The name is a real one, issued a moment ago over the same channel, yet the products service
  // must not know it. That is why the fixture has a polling helper for each service.
  EXPECT_EQ(products_->Call(platform::rpc::kGetOperation, MakeContext().get(), poll, &polled)
                .error_code(),
            grpc::StatusCode::NOT_FOUND);
  // Here the service is the right one and the name was never issued.
  poll.set_name("operations/unknown");
  EXPECT_EQ(dbd_->GetOperation(MakeContext().get(), poll, &polled).error_code(),
            grpc::StatusCode::NOT_FOUND);
}

TEST_F(DefineBuildDeployTest, FirstDefinitionGetsTemplatesLaterOnesDoNot) {
  const std::string package = "acme.pr.services.billing.v1";
  products_v1::GetProtocolBufferRequest get;
  get.set_name("protocolBuffers/" + package);
  products_v1::ProtocolBuffer buffer;
  // Makes sure the package is unknown at the start; otherwise the definition below would not be
  // the first and no templates would be due.
  ASSERT_EQ(products_->Call(platform::rpc::kGetProtocolBuffer, MakeContext().get(), get, &buffer)
                .error_code(),
            grpc::StatusCode::NOT_FOUND);

  auto first = Unpack<dbd_v1::RunDefineResponse>(Define(package, "aaa").response());
  ASSERT_TRUE(first.has_initial_define_response());
  const auto& files = first.initial_define_response().proto_template().files();
  ASSERT_FALSE(files.empty());
  // The file is named after the part before the version: acme.pr.services.billing.v1 gives
  // billing.proto.
  EXPECT_EQ(files[0].name(), "billing.proto");
  EXPECT_NE(files[0].content().find("package " + package + ";"), std::string::npos);

  ASSERT_TRUE(
      products_->Call(platform::rpc::kGetProtocolBuffer, MakeContext().get(), get, &buffer).ok());
  // The buffer that was not found before now exists, with the commit of the request that defined
  // it.
  EXPECT_EQ(buffer.commit_sha(), "aaa");
  EXPECT_EQ(buffer.state(), products_v1::ProtocolBuffer::ACTIVE);

  // The package and the calls are the same and only the commit is new. The answer is now the
  // standard kind, and the stored commit moves from "aaa" to "bbb".
  auto later = Unpack<dbd_v1::RunDefineResponse>(Define(package, "bbb").response());
  EXPECT_TRUE(later.has_standard_define_response());
  ASSERT_TRUE(
      products_->Call(platform::rpc::kGetProtocolBuffer, MakeContext().get(), get, &buffer).ok());
  EXPECT_EQ(buffer.commit_sha(), "bbb");
}

TEST_F(DefineBuildDeployTest, RefusedRequests) {
  struct Case {
    const char* label;
    const char* package;
    // Both codes are those of the starting call itself: a refused request never becomes an
    // operation that could be polled.
    grpc::StatusCode define_code;
    grpc::StatusCode build_code;
  };
  // A malformed name is refused alike by both calls. For an unknown organisation or product,
  // define says what is not found, while build answers that its precondition fails, as it does for
  // a package that was never defined.
  const Case cases[] = {
      {"no package", "", grpc::StatusCode::INVALID_ARGUMENT, grpc::StatusCode::INVALID_ARGUMENT},
      {"malformed", "acme", grpc::StatusCode::INVALID_ARGUMENT, grpc::StatusCode::INVALID_ARGUMENT},
      {"unknown organisation", "nobody.pr.resources.users.v1", grpc::StatusCode::NOT_FOUND,
       grpc::StatusCode::FAILED_PRECONDITION},
      {"unknown product", "acme.nope.resources.users.v1", grpc::StatusCode::NOT_FOUND,
       grpc::StatusCode::FAILED_PRECONDITION},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    longrunning::Operation operation;
    dbd_v1::RunDefineRequest define;
    define.set_proto_package(c.package);
    EXPECT_EQ(dbd_->RunDefine(MakeContext().get(), define, &operation).error_code(), c.define_code);
    dbd_v1::RunBuildRequest build;
    build.set_proto_package(c.package);
    EXPECT_EQ(dbd_->RunBuild(MakeContext().get(), build, &operation).error_code(), c.build_code);
  }

  // A defined product but an undefined package cannot be built.
  dbd_v1::RunBuildRequest build;
  // BuildNumbersVersions builds this same package with success after defining it, so the missing
  // definition alone makes the difference. The message has to name the package so that the user
  // knows what to define.
  build.set_proto_package("acme.shop.services.orders.v2");
  longrunning::Operation operation;
  auto status = dbd_->RunBuild(MakeContext().get(), build, &operation);
  EXPECT_EQ(status.error_code(), grpc::StatusCode::FAILED_PRECONDITION);
  EXPECT_NE(status.error_message().find("acme.shop.services.orders.v2"), std::string::npos);
}

TEST_F(DefineBuildDeployTest, BuildNumbersVersions) {
  // An existing neuron goes on from its newest version.
  Build(kUsers);
  // The fixture holds 1.0.0 and 1.0.1, so the build raises the last number to 1.0.2. The list runs
  // from newest to oldest.
  EXPECT_EQ(Versions(kNeuron), (std::vector<std::string>{"1.0.2", "1.0.1", "1.0.0"}));
  products_v1::GetNeuronVersionRequest get;
  get.set_name(std::string(kNeuron) + "/versions/1.0.2");
  products_v1::NeuronVersion version;
  ASSERT_TRUE(
      products_->Call(platform::rpc::kGetNeuronVersion, MakeContext().get(), get, &version).ok());
  // These values come from the request that Build sent, which shows that they are stored with the
  // version.
  EXPECT_EQ(version.commit_sha(), "c0ffee");
  EXPECT_EQ(version.proto_commit_sha(), "bead");
  ASSERT_EQ(version.dockerfile_paths_size(), 1);
  EXPECT_EQ(version.dockerfile_paths(0), "server/Dockerfile");

  // A new neuron starts at the major number of its id and gets its type from
  // the package.
  const std::string package = "acme.shop.services.orders.v2";
  const std::string neuron = "organisations/acme/products/shop/neurons/services-orders-v2";
  // The definition must come first, since a build of an undefined package is refused. It does not
  // make the neuron, as the lookup below shows; the build does.
  Define(package, "d1");
  products_v1::GetNeuronRequest get_neuron;
  get_neuron.set_name(neuron);
  products_v1::Neuron found;
  EXPECT_EQ(products_->Call(platform::rpc::kGetNeuron, MakeContext().get(), get_neuron, &found)
                .error_code(),
            grpc::StatusCode::NOT_FOUND);
  Build(package);
  ASSERT_TRUE(
      products_->Call(platform::rpc::kGetNeuron, MakeContext().get(), get_neuron, &found).ok());
  EXPECT_EQ(found.type(), products_v1::Neuron::SERVICE);
  EXPECT_EQ(Versions(neuron), (std::vector<std::string>{"2.0.0"}));
  // A second build continues from 2.0.0 by the same rule as for the existing neuron, giving 2.0.1.
  Build(package);
  EXPECT_EQ(Versions(neuron), (std::vector<std::string>{"2.0.1", "2.0.0"}));
}

TEST_F(DefineBuildDeployTest, DeployRecordsTheRunningVersion) {
  dbd_v1::RunDeployRequest request;
  request.set_proto_package(kUsers);
  request.set_product_deployment(kDev);
  request.set_version("1.0.0");
  // A validating deploy runs as an operation to its end with the usual response type, but must
  // leave the deployment without any version.
  request.set_validate_only(true);
  longrunning::Operation operation;
  ASSERT_TRUE(dbd_->RunDeploy(MakeContext().get(), request, &operation).ok());
  operation = PollDbd(operation);
  EXPECT_TRUE(operation.response().Is<dbd_v1::RunDeployResponse>());
  EXPECT_TRUE(emulator_->DeployedVersions(kDev).empty());

  request.set_validate_only(false);
  ASSERT_TRUE(dbd_->RunDeploy(MakeContext().get(), request, &operation).ok());
  // This has to be checked before PollDbd: the deploy takes effect when its operation finishes,
  // not when it is accepted.
  EXPECT_TRUE(emulator_->DeployedVersions(kDev).empty()) << "applied before the operation is done";
  operation = PollDbd(operation);
  EXPECT_EQ(Unpack<dbd_v1::RunDeployMetadata>(operation.metadata()).message(),
            "Deployment to acme-pr-dev complete");
  // The whole map is compared, so the deploy must have recorded this neuron and nothing else. The
  // key is the neuron id without its parents.
  EXPECT_EQ(emulator_->DeployedVersions(kDev),
            (std::map<std::string, std::string>{{"resources-users-v1", "1.0.0"}}));

  // Without a version the newest one goes out.
  request.clear_version();
  ASSERT_TRUE(dbd_->RunDeploy(MakeContext().get(), request, &operation).ok());
  PollDbd(operation);
  EXPECT_EQ(emulator_->DeployedVersions(kDev).at("resources-users-v1"), "1.0.1");

  // A new deployment is made when the deploy is done.
  dbd_v1::RunDeployRequest create = request;
  create.mutable_new_product_deployment()->set_display_name("Load Test");
  create.mutable_new_product_deployment()->set_environment(products_v1::ProductDeployment::STAGING);
  ASSERT_TRUE(dbd_->RunDeploy(MakeContext().get(), create, &operation).ok());
  PollDbd(operation);
  // The id is derived from the display name: "Load Test" becomes load-test, in lower case with a
  // hyphen for the space.
  const std::string load_test = "organisations/acme/products/pr/deployments/load-test";
  EXPECT_EQ(emulator_->DeployedVersions(load_test).at("resources-users-v1"), "1.0.1");
  products_v1::ListProductDeploymentsRequest list;
  list.set_parent("organisations/acme/products/pr");
  products_v1::ListProductDeploymentsResponse deployments;
  ASSERT_TRUE(
      products_
          ->Call(platform::rpc::kListProductDeployments, MakeContext().get(), list, &deployments)
          .ok());
  // The new deployment counts among the three, and its place in the middle shows that it is sorted
  // in and not appended.
  ASSERT_EQ(deployments.product_deployments_size(), 3);
  EXPECT_EQ(deployments.product_deployments(1).name(), load_test);  // sorted by name

  // The fixture has no such version, and the starting call itself refuses it.
  request.set_version("7.0.0");
  EXPECT_EQ(dbd_->RunDeploy(MakeContext().get(), request, &operation).error_code(),
            grpc::StatusCode::NOT_FOUND);
  // Goes back to a version that exists, so that the unknown deployment is the only reason left for
  // NOT_FOUND.
  request.set_version("1.0.0");
  request.set_product_deployment("organisations/acme/products/pr/deployments/qa");
  EXPECT_EQ(dbd_->RunDeploy(MakeContext().get(), request, &operation).error_code(),
            grpc::StatusCode::NOT_FOUND);
}

}  // namespace
}  // namespace vyra::emulator::testing
