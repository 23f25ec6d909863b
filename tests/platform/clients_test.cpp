// The clients against the local platform over real TLS on loopback: every
// RPC the commands make, what travels on the wire, and how connection
// failures surface.
#include "platform/clients.h"

#include <google/protobuf/unknown_field_set.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <thread>

#include "cmdutil/factory.h"
#include "emulator/emulator.h"
#include "platform/connection.h"
#include "settings/config.h"
#include "support/scripted_console.h"
#include "support/temp_dir.h"
#include "vyra/emulator/v1/control.grpc.pb.h"

namespace vyra::platform {
namespace {

using longrunning::Operation;

// Field number → value of the length-delimited fields of a serialized message,
// read without its schema, so a test sees the numbers on the wire.
std::map<int, std::vector<std::string>> WireFields(const std::string& payload) {
  google::protobuf::UnknownFieldSet fields;
  EXPECT_TRUE(fields.ParseFromString(payload));
  std::map<int, std::vector<std::string>> found;
  for (int i = 0; i < fields.field_count(); ++i) {
    const google::protobuf::UnknownField& field = fields.field(i);
    if (field.type() == google::protobuf::UnknownField::TYPE_LENGTH_DELIMITED) {
      found[field.number()].push_back(field.length_delimited());
    } else if (field.type() == google::protobuf::UnknownField::TYPE_VARINT) {
      found[field.number()].push_back(std::to_string(field.varint()));
    }
  }
  return found;
}

google::protobuf::FieldMask Mask(std::initializer_list<const char*> paths) {
  google::protobuf::FieldMask mask;
  for (const char* path : paths) mask.add_paths(path);
  return mask;
}

class ClientsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    emulator::EmulatorOptions options;
    options.data_dir = dir_.path() + "/emulator";
    Result<std::unique_ptr<emulator::Emulator>> started = emulator::Emulator::Start(options);
    ASSERT_TRUE(started) << started.error().Text();
    emulator_ = std::move(*started);
    ctx_.metadata.emplace_back("authorization", "Bearer test-token");
    products_ = std::make_unique<ProductsClient>(Channel());
    dbd_ = std::make_unique<DbdClient>(Channel());
    gen_ = std::make_unique<GenClient>(Channel());
    templates_ = std::make_unique<TemplatesClient>(Channel());
  }

  std::shared_ptr<grpc::Channel> Channel(const std::string& ca_file = "use emulator") const {
    Result<std::shared_ptr<grpc::Channel>> channel = NewServerConnection(
        Context(), emulator_->host(), {ca_file == "use emulator" ? emulator_->ca_file() : ca_file});
    EXPECT_TRUE(channel) << channel.error().Text();
    return channel ? *channel : nullptr;
  }

  std::vector<emulator::RecordedRequest> RequestsTo(const std::string& method) const {
    std::vector<emulator::RecordedRequest> matching;
    for (const emulator::RecordedRequest& request : emulator_->Requests()) {
      if (request.MethodName() == method) matching.push_back(request);
    }
    return matching;
  }

  // A factory as the program makes one, pointing every service at the
  // emulator and trusting its CA unless `ca_file` says otherwise.
  cmdutil::Factory MakeFactory(const std::string& ca_file = "use emulator") {
    if (!factory_config_) {
      factory_env_ = FixedEnvironment({{"HOME", dir_.path()}});
      Result<std::unique_ptr<settings::Cfg>> config = settings::NewConfig("4.0.0", factory_env_);
      EXPECT_TRUE(config) << config.error().Text();
      if (config) factory_config_ = std::move(*config);
    }
    factory_build_.ca_file = ca_file == "use emulator" ? emulator_->ca_file() : ca_file;
    const std::string host = emulator_->host();
    return cmdutil::New(*factory_config_, {host, host, host, host, host}, factory_console_.console,
                        factory_build_, factory_env_, dir_.path(), "vyra.build");
  }

  // The emulator counts polls, not seconds, so waits need not sleep.
  static PollTiming Quick() {
    return {std::chrono::nanoseconds(0), [](const Context&, std::chrono::nanoseconds) {}};
  }

  testing::TempDir dir_;
  std::unique_ptr<emulator::Emulator> emulator_;
  Context ctx_;
  std::unique_ptr<ProductsClient> products_;
  std::unique_ptr<DbdClient> dbd_;
  std::unique_ptr<GenClient> gen_;
  std::unique_ptr<TemplatesClient> templates_;
  // What MakeFactory's factories refer to.
  std::unique_ptr<settings::Cfg> factory_config_;
  testing::ScriptedConsole factory_console_;
  settings::BuildSettings factory_build_;
  Environment factory_env_;
};

TEST_F(ClientsTest, ReadsResourcesWithTheirMasks) {
  products_v1::GetOrganisationRequest get_org;
  get_org.set_name("organisations/acme");
  *get_org.mutable_read_mask() = Mask({"name", "domain", "google_project_id"});
  Result<products_v1::Organisation> org = products_->GetOrganisation(ctx_, get_org);
  ASSERT_TRUE(org) << org.error().Text();
  EXPECT_EQ(org->name(), "organisations/acme");
  EXPECT_EQ(org->domain(), "acme.example");
  EXPECT_EQ(org->google_project_id(), "acme-org");
  EXPECT_EQ(org->display_name(), "") << "outside the read mask";

  products_v1::ListOrganisationsRequest list_orgs;
  *list_orgs.mutable_read_mask() = Mask({"name", "display_name"});
  Result<products_v1::ListOrganisationsResponse> orgs =
      products_->ListOrganisations(ctx_, list_orgs);
  ASSERT_TRUE(orgs) << orgs.error().Text();
  ASSERT_GE(orgs->organisations_size(), 2);
  EXPECT_EQ(orgs->organisations(0).display_name(), "Acme Corp");

  products_v1::ListProductsRequest list_products;
  list_products.set_parent("organisations/acme");
  *list_products.mutable_read_mask() = Mask({"name", "display_name"});
  Result<products_v1::ListProductsResponse> products = products_->ListProducts(ctx_, list_products);
  ASSERT_TRUE(products) << products.error().Text();
  ASSERT_EQ(products->products_size(), 2);
  EXPECT_EQ(products->products(0).name(), "organisations/acme/products/pr");

  // A product without build_config reads it as absent, one with it as present.
  products_v1::GetProductRequest get_product;
  get_product.set_name("organisations/acme/products/pr");
  *get_product.mutable_read_mask() = Mask({"name", "google_project_id", "build_config"});
  Result<products_v1::Product> pr = products_->GetProduct(ctx_, get_product);
  ASSERT_TRUE(pr) << pr.error().Text();
  EXPECT_EQ(pr->google_project_id(), "acme-pr");
  EXPECT_FALSE(pr->has_build_config());
  get_product.set_name("organisations/acme/products/shop");
  Result<products_v1::Product> shop = products_->GetProduct(ctx_, get_product);
  ASSERT_TRUE(shop) << shop.error().Text();
  EXPECT_TRUE(shop->has_build_config());

  products_v1::GetProtocolBufferRequest get_proto;
  get_proto.set_name("protocolBuffers/acme.pr.resources.users.v1");
  *get_proto.mutable_read_mask() = Mask({"name"});
  Result<products_v1::ProtocolBuffer> proto = products_->GetProtocolBuffer(ctx_, get_proto);
  ASSERT_TRUE(proto) << proto.error().Text();
  EXPECT_EQ(proto->name(), "protocolBuffers/acme.pr.resources.users.v1");

  const std::string neuron_name = "organisations/acme/products/pr/neurons/resources-users-v1";
  products_v1::GetNeuronRequest get_neuron;
  get_neuron.set_name(neuron_name);
  Result<products_v1::Neuron> neuron = products_->GetNeuron(ctx_, get_neuron);
  ASSERT_TRUE(neuron) << neuron.error().Text();
  EXPECT_EQ(neuron->type(), products_v1::Neuron::RESOURCE);

  products_v1::ListNeuronVersionsRequest list_versions;
  list_versions.set_parent(neuron_name);
  *list_versions.mutable_read_mask() = Mask({"name", "version"});
  Result<products_v1::ListNeuronVersionsResponse> versions =
      products_->ListNeuronVersions(ctx_, list_versions);
  ASSERT_TRUE(versions) << versions.error().Text();
  ASSERT_EQ(versions->neuron_versions_size(), 2);
  EXPECT_EQ(versions->neuron_versions(0).version(), "1.0.1") << "newest first";

  products_v1::GetNeuronVersionRequest get_version;
  get_version.set_name(neuron_name + "/versions/1.0.0");
  Result<products_v1::NeuronVersion> version = products_->GetNeuronVersion(ctx_, get_version);
  ASSERT_TRUE(version) << version.error().Text();
  EXPECT_EQ(version->version(), "1.0.0");

  products_v1::ListProductDeploymentsRequest list_deployments;
  list_deployments.set_parent("organisations/acme/products/pr");
  Result<products_v1::ListProductDeploymentsResponse> deployments =
      products_->ListProductDeployments(ctx_, list_deployments);
  ASSERT_TRUE(deployments) << deployments.error().Text();
  ASSERT_EQ(deployments->product_deployments_size(), 2);
  EXPECT_EQ(deployments->product_deployments(0).environment(), products_v1::ProductDeployment::DEV);

  products_v1::GenerateProductDeploymentServiceAccountKeyRequest key_request;
  key_request.set_product_deployment("organisations/acme/products/pr/deployments/dev");
  Result<products_v1::GenerateProductDeploymentServiceAccountKeyResponse> key =
      products_->GenerateProductDeploymentServiceAccountKey(ctx_, key_request);
  ASSERT_TRUE(key) << key.error().Text();
  EXPECT_NE(key->service_account_key().private_key_data().find("\"private_key\""),
            std::string::npos);

  // Every request went out with the bearer entry and exactly the mask asked for.
  std::vector<emulator::RecordedRequest> sent = RequestsTo("GetOrganisation");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].authorization, "Bearer test-token");
  products_v1::GetOrganisationRequest received;
  ASSERT_TRUE(received.ParseFromString(sent[0].payload));
  EXPECT_EQ(received.read_mask().paths_size(), 3);
  for (const emulator::RecordedRequest& request : emulator_->Requests()) {
    EXPECT_EQ(request.authorization, "Bearer test-token") << request.method;
  }
}

TEST_F(ClientsTest, StatusErrorsKeepCodeAndMessage) {
  products_v1::GetProductRequest missing;
  missing.set_name("organisations/acme/products/nope");
  Result<products_v1::Product> product = products_->GetProduct(ctx_, missing);
  ASSERT_FALSE(product);
  EXPECT_TRUE(product.error().IsStatus());
  EXPECT_EQ(product.error().code(), StatusCode::kNotFound);
  EXPECT_EQ(product.error().Text().rfind("rpc error: code = NotFound desc = ", 0), 0u)
      << product.error().Text();

  // Without the bearer entry the platform refuses the call.
  Result<products_v1::Product> anonymous =
      products_->GetProduct(Context(), products_v1::GetProductRequest());
  ASSERT_FALSE(anonymous);
  EXPECT_EQ(anonymous.error().code(), StatusCode::kUnauthenticated);

  // A token that cannot travel in a header is refused before anything is sent.
  Context corrupted;
  corrupted.metadata.emplace_back("authorization", "Bearer abc\ndef");
  Result<products_v1::Product> refused = products_->GetProduct(corrupted, missing);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code(), StatusCode::kUnauthenticated);
  EXPECT_EQ(RequestsTo("GetProduct").size(), 2u);
}

TEST_F(ClientsTest, ProductOperationsFinishWithTheirResponses) {
  products_v1::UpdateProductRequest update;
  update.mutable_product()->set_name("organisations/acme/products/pr");
  update.mutable_product()->set_version("1.2.4");
  *update.mutable_update_mask() = Mask({"version"});
  Result<Operation> started = products_->UpdateProduct(ctx_, update);
  ASSERT_TRUE(started) << started.error().Text();
  EXPECT_FALSE(started->done());
  testing::ScriptedConsole console;
  Helper helper = NewHelper(*started, console.console, Quick());
  Error error = helper.Wait(ctx_, {products_.get(), "Updating", "Updated!", true});
  ASSERT_FALSE(error) << error.Text();
  EXPECT_NE(console.Output().find("Updated!"), std::string::npos);
  products_v1::Product updated;
  ASSERT_TRUE(helper.Op()->response().UnpackTo(&updated));
  EXPECT_EQ(updated.version(), "1.2.4");

  products_v1::CreateProductDeploymentRequest create;
  create.set_parent("organisations/acme/products/pr");
  create.mutable_product_deployment()->set_display_name("Staging");
  create.mutable_product_deployment()->set_environment(products_v1::ProductDeployment::STAGING);
  Result<Operation> creating = products_->CreateProductDeployment(ctx_, create);
  ASSERT_TRUE(creating) << creating.error().Text();
  Result<Operation> created = WaitOperation(ctx_, *creating, *products_, nullptr, Quick());
  ASSERT_TRUE(created) << created.error().Text();
  EXPECT_EQ(created->response().type_url(),
            "type.googleapis.com/vyra.os.resources.products.v1.ProductDeployment");
  products_v1::ProductDeployment deployment;
  ASSERT_TRUE(created->response().UnpackTo(&deployment));
  EXPECT_EQ(deployment.name().rfind("organisations/acme/products/pr/deployments/", 0), 0u);

  // The generation service's operations are followed through the products service.
  gen_v1::DeployProductDocumentationRequest docs;
  docs.set_product("organisations/acme/products/pr");
  Result<Operation> publishing = gen_->DeployProductDocumentation(ctx_, docs);
  ASSERT_TRUE(publishing) << publishing.error().Text();
  Result<Operation> published = WaitOperation(ctx_, *publishing, *products_, nullptr, Quick());
  ASSERT_TRUE(published) << published.error().Text();
  EXPECT_TRUE(published->response().Is<gen_v1::DeployProductDocumentationResponse>());
}

TEST_F(ClientsTest, DefineBuildDeployRoundTripWithWireNumbers) {
  const std::string package = "acme.pr.services.billing.v1";
  std::vector<std::string> progress;
  auto follow = [&](const google::protobuf::Any& metadata) {
    dbd_v1::RunDefineMetadata define;
    dbd_v1::RunBuildMetadata build;
    dbd_v1::RunDeployMetadata deploy;
    if (metadata.UnpackTo(&define)) {
      progress.push_back(define.message());
    } else if (metadata.UnpackTo(&build)) {
      progress.push_back(build.message());
    } else if (metadata.UnpackTo(&deploy)) {
      progress.push_back(deploy.message());
    } else {
      return Error::Plain("unexpected metadata " + metadata.type_url());
    }
    return Error();
  };

  // A first definition comes back with its template files, a second one plain.
  dbd_v1::RunDefineRequest define;
  define.set_proto_package(package);
  define.set_commit_sha(std::string(40, 'a'));
  define.set_allow_new(true);
  for (bool first : {true, false}) {
    Result<Operation> running = dbd_->RunDefine(ctx_, define);
    ASSERT_TRUE(running) << running.error().Text();
    Result<Operation> done = WaitOperation(ctx_, *running, *dbd_, follow, Quick());
    ASSERT_TRUE(done) << done.error().Text();
    dbd_v1::RunDefineResponse response;
    ASSERT_TRUE(done->response().UnpackTo(&response));
    EXPECT_EQ(response.has_initial_define_response(), first);
    if (first) EXPECT_GT(response.initial_define_response().proto_template().files_size(), 0);
  }
  EXPECT_FALSE(progress.empty());

  dbd_v1::RunBuildRequest build;
  build.set_proto_package(package);
  build.set_commit_sha(std::string(40, 'b'));
  build.set_proto_commit_sha(std::string(40, 'c'));
  build.add_dockerfile_paths("server");
  Result<Operation> building = dbd_->RunBuild(ctx_, build);
  ASSERT_TRUE(building) << building.error().Text();
  Result<Operation> built = WaitOperation(ctx_, *building, *dbd_, follow, Quick());
  ASSERT_TRUE(built) << built.error().Text();
  EXPECT_TRUE(built->response().Is<dbd_v1::RunBuildResponse>());

  const std::string neuron = "organisations/acme/products/pr/neurons/services-billing-v1";
  products_v1::ListNeuronVersionsRequest list;
  list.set_parent(neuron);
  Result<products_v1::ListNeuronVersionsResponse> versions =
      products_->ListNeuronVersions(ctx_, list);
  ASSERT_TRUE(versions) << versions.error().Text();
  ASSERT_EQ(versions->neuron_versions_size(), 1);
  EXPECT_EQ(versions->neuron_versions(0).version(), "1.0.0");
  EXPECT_EQ(versions->neuron_versions(0).proto_commit_sha(), std::string(40, 'c'));

  dbd_v1::RunDeployRequest deploy;
  deploy.set_proto_package(package);
  deploy.set_product_deployment("organisations/acme/products/pr/deployments/dev");
  deploy.set_version("1.0.0");
  deploy.set_terraform_tfvars("region = \"europe-west1\"\n");
  Result<Operation> deploying = dbd_->RunDeploy(ctx_, deploy);
  ASSERT_TRUE(deploying) << deploying.error().Text();
  Result<Operation> deployed = WaitOperation(ctx_, *deploying, *dbd_, follow, Quick());
  ASSERT_TRUE(deployed) << deployed.error().Text();
  EXPECT_EQ(emulator_->DeployedVersions("organisations/acme/products/pr/deployments/dev")
                .at("services-billing-v1"),
            "1.0.0");

  // On the wire: proto_commit_sha is field 4 and dockerfile_paths field 3;
  // terraform_tfvars is field 11.
  std::vector<emulator::RecordedRequest> builds = RequestsTo("RunBuild");
  ASSERT_EQ(builds.size(), 1u);
  std::map<int, std::vector<std::string>> build_wire = WireFields(builds[0].payload);
  EXPECT_EQ(build_wire[4], std::vector<std::string>{std::string(40, 'c')});
  EXPECT_EQ(build_wire[3], std::vector<std::string>{"server"});
  EXPECT_EQ(build_wire[2], std::vector<std::string>{std::string(40, 'b')});
  std::vector<emulator::RecordedRequest> deploys = RequestsTo("RunDeploy");
  ASSERT_EQ(deploys.size(), 1u);
  std::map<int, std::vector<std::string>> deploy_wire = WireFields(deploys[0].payload);
  EXPECT_EQ(deploy_wire[11], std::vector<std::string>{"region = \"europe-west1\"\n"});
  EXPECT_EQ(deploy_wire[2],
            std::vector<std::string>{"organisations/acme/products/pr/deployments/dev"});
  // Polls name the operation and nothing else.
  std::vector<emulator::RecordedRequest> polls = RequestsTo("GetOperation");
  ASSERT_FALSE(polls.empty());
  EXPECT_EQ(WireFields(polls[0].payload).size(), 1u);
}

TEST_F(ClientsTest, EveryKickstarterReturnsFiles) {
  const std::string package = "acme.pr.resources.users.v1";
  std::vector<std::pair<std::string, Result<templates_v1::Template>>> answers;
  {
    templates_v1::GenerateProtoKickstarterRequest r;
    r.set_proto_package(package);
    answers.emplace_back("proto", templates_->GenerateProtoKickstarter(ctx_, r));
  }
  {
    templates_v1::GenerateServerKickstarterRequest r;
    r.set_proto_package(package);
    r.set_programming_language(templates_v1::GenerateServerKickstarterRequest::GOLANG);
    answers.emplace_back("server", templates_->GenerateServerKickstarter(ctx_, r));
  }
  {
    templates_v1::GenerateExcelKickstarterRequest r;
    r.set_proto_package(package);
    r.mutable_product_deployment_info()->set_product_deployment_project_id("acme-pr-dev");
    answers.emplace_back("excel", templates_->GenerateExcelKickstarter(ctx_, r));
  }
  {
    templates_v1::GenerateConsoleKickstarterRequest r;
    r.set_proto_package(package);
    r.set_backend_programming_language(templates_v1::GenerateConsoleKickstarterRequest::GOLANG);
    r.set_frontend_framework(templates_v1::GenerateConsoleKickstarterRequest::VUE);
    answers.emplace_back("console", templates_->GenerateConsoleKickstarter(ctx_, r));
  }
  {
    templates_v1::GenerateRShinyKickstarterRequest r;
    r.set_proto_package(package);
    r.set_dashboard_domain_uri("dash.example");
    answers.emplace_back("rshiny", templates_->GenerateRShinyKickstarter(ctx_, r));
  }
  {
    templates_v1::GenerateStreamlitKickstarterRequest r;
    r.set_proto_package(package);
    answers.emplace_back("streamlit", templates_->GenerateStreamlitKickstarter(ctx_, r));
  }
  {
    templates_v1::GenerateScriptJobKickstarterRequest r;
    r.set_proto_package(package);
    r.set_programming_language(templates_v1::GenerateScriptJobKickstarterRequest::R_PROJECT);
    answers.emplace_back("script job", templates_->GenerateScriptJobKickstarter(ctx_, r));
  }
  {
    templates_v1::GenerateClientKickstarterRequest r;
    r.set_proto_package(package);
    // Left at 0, the language is not sent at all.
    answers.emplace_back("client", templates_->GenerateClientKickstarter(ctx_, r));
  }
  for (const auto& [kind, answer] : answers) {
    SCOPED_TRACE(kind);
    ASSERT_TRUE(answer) << answer.error().Text();
    EXPECT_GT(answer->files_size(), 0);
  }
  std::vector<emulator::RecordedRequest> clients = RequestsTo("GenerateClientKickstarter");
  ASSERT_EQ(clients.size(), 1u);
  EXPECT_EQ(WireFields(clients[0].payload).count(2), 0u);
  EXPECT_EQ(RequestsTo("GenerateConsoleKickstarter").size(), 1u);
}

// The clients as the factory makes them: only the calls that carry whole files
// may move messages past 16 MB; any other answer or request that large is
// refused with an error naming the call, its size and the limit.
TEST_F(ClientsTest, MessageLimitsFollowTheCall) {
  constexpr std::size_t kMegabyte = 1024 * 1024;
  const std::string host = emulator_->host();
  cmdutil::Factory factory = MakeFactory();
  auto products = factory.products_client();
  auto dbd = factory.dbd_client();
  auto templates = factory.templates_client();
  ASSERT_TRUE(products && dbd && templates);

  dbd_v1::RunBuildRequest build_request;
  build_request.set_proto_package("acme.pr.resources.users.v1");
  build_request.set_commit_sha(std::string(40, 'b'));
  build_request.set_proto_commit_sha(std::string(40, 'c'));
  dbd_v1::RunDeployRequest deploy;
  deploy.set_proto_package("acme.pr.resources.users.v1");
  deploy.set_product_deployment("organisations/acme/products/pr/deployments/dev");
  deploy.set_version("1.0.1");
  products_v1::GetProductRequest product;
  product.set_name("organisations/acme/products/pr");

  struct Case {
    const char* label;
    const char* oversize_method;  // the answer grows by `size` when set
    std::size_t size;
    std::function<Error()> call;
    // The error's start and end; both empty when the call goes through.
    std::string want_start;
    std::string want_end;
  };
  const std::string accepts = "is larger than the 16 MB this call accepts and was refused";
  const Case cases[] = {
      {"a kickstarter answer of 100 MB", "GenerateProtoKickstarter", 100 * kMegabyte,
       [&] {
         templates_v1::GenerateProtoKickstarterRequest request;
         request.set_proto_package("acme.pr.resources.users.v1");
         return (*templates)->GenerateProtoKickstarter(ctx_, request).error();
       },
       "", ""},
      {"a variable file of 15 MB sent with a deploy", nullptr, 0,
       [&] {
         dbd_v1::RunDeployRequest big = deploy;
         big.set_terraform_tfvars(std::string(15 * kMegabyte, 'x'));
         return (*dbd)->RunDeploy(ctx_, big).error();
       },
       "", ""},
      {"a variable file of 17 MB sent with a deploy", nullptr, 0,
       [&] {
         dbd_v1::RunDeployRequest big = deploy;
         big.set_terraform_tfvars(std::string(17 * kMegabyte, 'x'));
         return (*dbd)->RunDeploy(ctx_, big).error();
       },
       "RunDeploy call to " + host + ": the request of ",
       " bytes is larger than the 16 MB this call may send and was not sent"},
      {"a poll answering 20 MB", "GetOperation", 20 * kMegabyte,
       [&] {
         Result<Operation> started = (*dbd)->RunDeploy(ctx_, deploy);
         if (!started) return started.error();
         longrunning::GetOperationRequest poll;
         poll.set_name(started->name());
         return (*dbd)->GetOperation(ctx_, poll).error();
       },
       "", ""},
      {"a product just within 16 MB", "GetProduct", 16 * kMegabyte - 4096,
       [&] { return (*products)->GetProduct(ctx_, product).error(); }, "", ""},
      {"a product of 17 MB", "GetProduct", 17 * kMegabyte,
       [&] { return (*products)->GetProduct(ctx_, product).error(); },
       "GetProduct call to " + host + ": the answer of ", " bytes " + accepts},
      {"a build's operation of 17 MB", "RunBuild", 17 * kMegabyte,
       [&] { return (*dbd)->RunBuild(ctx_, build_request).error(); },
       "RunBuild call to " + host + ": the answer of ", " bytes " + accepts},
      {"a build request of 17 MB", nullptr, 0,
       [&] {
         dbd_v1::RunBuildRequest big = build_request;
         big.add_dockerfile_paths(std::string(17 * kMegabyte, 'x'));
         return (*dbd)->RunBuild(ctx_, big).error();
       },
       "RunBuild call to " + host + ": the request of ",
       " bytes is larger than the 16 MB this call may send and was not sent"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    emulator::Faults faults;
    if (c.oversize_method != nullptr) {
      faults.set_oversize_method(c.oversize_method);
      faults.set_oversize_bytes(static_cast<std::int64_t>(c.size));
    }
    emulator_->SetFaults(faults);
    Error error = c.call();
    if (c.want_start.empty()) {
      EXPECT_FALSE(error) << error.Text();
      continue;
    }
    ASSERT_TRUE(error);
    EXPECT_EQ(error.code(), StatusCode::kResourceExhausted);
    EXPECT_TRUE(error.Message().starts_with(c.want_start)) << error.Message();
    EXPECT_TRUE(error.Message().ends_with(c.want_end)) << error.Message();
  }
  // The variable file within the limit arrived whole; the oversized deploy
  // and build requests never left.
  std::vector<emulator::RecordedRequest> deploys = RequestsTo("RunDeploy");
  ASSERT_FALSE(deploys.empty());
  dbd_v1::RunDeployRequest received;
  ASSERT_TRUE(received.ParseFromString(deploys[0].payload));
  EXPECT_EQ(received.terraform_tfvars().size(), 15 * kMegabyte);
  for (const auto& recorded : deploys) {
    ASSERT_TRUE(received.ParseFromString(recorded.payload));
    EXPECT_LT(received.terraform_tfvars().size(), 16 * kMegabyte);
  }
  EXPECT_EQ(RequestsTo("RunBuild").size(), 1u);
}

// Ctrl-C while a call waits for an answer that never comes: the call is
// cancelled on the wire at once, and a cancelled context starts no other.
TEST_F(ClientsTest, CancellingTheContextEndsACallInFlight) {
  emulator::Faults hang;
  hang.set_hang_method("GetOrganisation");
  emulator_->SetFaults(hang);
  const std::string host = emulator_->host();
  ProductsClient products(Channel(), {kDefaultCallDeadline, host, "VYRA_PRODUCTS_HOST"});
  Context ctx;
  ctx.metadata = ctx_.metadata;
  products_v1::GetOrganisationRequest request;
  request.set_name("organisations/acme");

  std::chrono::steady_clock::time_point cancelled_at;
  std::thread interrupter([&] {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (RequestsTo("GetOrganisation").empty() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    cancelled_at = std::chrono::steady_clock::now();
    ctx.Cancel();
  });
  Result<products_v1::Organisation> hung = products.GetOrganisation(ctx, request);
  const auto returned = std::chrono::steady_clock::now();
  interrupter.join();
  EXPECT_LT(returned - cancelled_at, std::chrono::seconds(1));
  ASSERT_FALSE(hung);
  EXPECT_EQ(hung.error().Text(), "GetOrganisation call to " + host + ": cancelled");
  EXPECT_TRUE(hung.error().IsCancelled());
  EXPECT_EQ(RequestsTo("GetOrganisation").size(), 1u);

  Result<products_v1::Organisation> refused = products.GetOrganisation(ctx, request);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().IsCancelled());
  EXPECT_EQ(RequestsTo("GetOrganisation").size(), 1u);
}

TEST_F(ClientsTest, EachConstructorCallOpensItsOwnConnection) {
  cmdutil::Factory factory = MakeFactory();

  auto first = factory.products_client();
  auto second = factory.products_client();
  ASSERT_TRUE(first && second);
  EXPECT_NE((*first)->Channel().get(), (*second)->Channel().get());
  products_v1::GetOrganisationRequest request;
  request.set_name("organisations/acme");
  EXPECT_TRUE((*first)->GetOrganisation(ctx_, request));
  EXPECT_TRUE((*second)->GetOrganisation(ctx_, request));
  EXPECT_EQ((*first)->Channel()->GetState(false), GRPC_CHANNEL_READY);
  EXPECT_EQ((*second)->Channel()->GetState(false), GRPC_CHANNEL_READY);

  EXPECT_TRUE(factory.dbd_client());
  EXPECT_TRUE(factory.gen_client());
  EXPECT_TRUE(factory.gen_lite_client());
  EXPECT_TRUE(factory.templates_client());

  // A CA file that cannot be read fails the constructor itself.
  cmdutil::Factory unreadable = MakeFactory(dir_.path() + "/missing.pem");
  auto refused = unreadable.products_client();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code(), StatusCode::kUnauthenticated);
  EXPECT_EQ(refused.error().Message().rfind("grpc.Dail: ", 0), 0u) << refused.error().Text();
}

// Deploy follows several operations at once over the clients it obtained.
TEST_F(ClientsTest, OneClientServesSeveralThreadsAtOnce) {
  products_v1::GetProductRequest request;
  request.set_name("organisations/acme/products/pr");
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 10; ++i) {
        Result<products_v1::Product> product = products_->GetProduct(ctx_, request);
        if (!product || product->google_project_id() != "acme-pr") ++failures;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(RequestsTo("GetProduct").size(), 80u);
}

TEST_F(ClientsTest, ConnectionFailuresAreErrorsOfTheFirstCall) {
  products_v1::GetOrganisationRequest request;
  request.set_name("organisations/acme");

  // Nobody listens on port 1.
  Result<std::shared_ptr<grpc::Channel>> refused_channel =
      NewServerConnection(Context(), "127.0.0.1:1", {emulator_->ca_file()});
  ASSERT_TRUE(refused_channel) << "connecting happens in the background";
  Result<products_v1::Organisation> refused =
      ProductsClient(*refused_channel).GetOrganisation(ctx_, request);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code(), StatusCode::kUnavailable);

  // The emulator's certificate is not trusted without its CA.
  Result<products_v1::Organisation> untrusted =
      ProductsClient(Channel("")).GetOrganisation(ctx_, request);
  ASSERT_FALSE(untrusted);
  EXPECT_EQ(untrusted.error().code(), StatusCode::kUnavailable);

  // A call the platform never answers ends at its deadline.
  emulator::Faults hang;
  hang.set_hang_method("GetOrganisation");
  emulator_->SetFaults(hang);
  Result<products_v1::Organisation> hung =
      ProductsClient(Channel(), {std::chrono::milliseconds(300)}).GetOrganisation(ctx_, request);
  ASSERT_FALSE(hung);
  EXPECT_EQ(hung.error().code(), StatusCode::kDeadlineExceeded);

  // A dropped connection is an error, not a hang.
  emulator::Faults drop;
  drop.set_drop_method("GetOrganisation");
  emulator_->SetFaults(drop);
  Result<products_v1::Organisation> dropped = products_->GetOrganisation(ctx_, request);
  ASSERT_FALSE(dropped);
  EXPECT_EQ(dropped.error().code(), StatusCode::kUnavailable);
}

TEST_F(ClientsTest, OperationFaultsReachTheWaits) {
  dbd_v1::RunBuildRequest build;
  build.set_proto_package("acme.pr.resources.users.v1");
  build.set_commit_sha(std::string(40, 'b'));
  build.set_proto_commit_sha(std::string(40, 'c'));

  emulator::Faults unauthenticated;
  unauthenticated.set_unauthenticated_on_poll(2);
  emulator_->SetFaults(unauthenticated);
  Result<Operation> started = dbd_->RunBuild(ctx_, build);
  ASSERT_TRUE(started) << started.error().Text();
  Result<Operation> reset = WaitOperation(ctx_, *started, *dbd_, nullptr, Quick());
  ASSERT_FALSE(reset);
  EXPECT_EQ(reset.error().Text(), kConnectionResetText);

  emulator::Faults failing;
  failing.set_operation_error_message("docker build failed: exit status 1");
  failing.set_operation_error_code(13);
  emulator_->SetFaults(failing);
  started = dbd_->RunBuild(ctx_, build);
  ASSERT_TRUE(started) << started.error().Text();
  Result<Operation> failed = WaitOperation(ctx_, *started, *dbd_, nullptr, Quick());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Text(), "docker build failed: exit status 1");

  // A response of the wrong type comes back as it is; the caller's decoding
  // notices.
  emulator::Faults wrong;
  wrong.set_wrong_response_method("RunBuild");
  emulator_->SetFaults(wrong);
  started = dbd_->RunBuild(ctx_, build);
  ASSERT_TRUE(started) << started.error().Text();
  Result<Operation> odd = WaitOperation(ctx_, *started, *dbd_, nullptr, Quick());
  ASSERT_TRUE(odd) << odd.error().Text();
  dbd_v1::RunBuildResponse response;
  EXPECT_FALSE(odd->response().UnpackTo(&response));
}

// gRPC writes its own diagnostics to standard error when asked to through the
// environment; none of them may reach the user's terminal. The child process
// starts gRPC afresh with the most talkative settings.
TEST(GrpcLogging, NothingReachesStandardError) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  setenv("GRPC_VERBOSITY", "DEBUG", 1);
  setenv("GRPC_TRACE", "api,channel,subchannel", 1);
  EXPECT_EXIT(
      {
        Context ctx;
        ctx.metadata.emplace_back("authorization", "Bearer x");
        Result<std::shared_ptr<grpc::Channel>> channel =
            NewServerConnection(ctx, "127.0.0.1:1", {});
        products_v1::GetOrganisationRequest request;
        bool failed = !ProductsClient(*channel).GetOrganisation(ctx, request);
        std::exit(failed ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "^$");
  unsetenv("GRPC_VERBOSITY");
  unsetenv("GRPC_TRACE");
}

}  // namespace
}  // namespace vyra::platform
