// The product-resources service against the demo fixture.

#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "emulator/emulator_client.h"

namespace vyra::emulator::testing {
namespace {

constexpr char kProduct[] = "organisations/acme/products/pr";
constexpr char kNeuron[] = "organisations/acme/products/pr/neurons/resources-users-v1";

class ProductsTest : public EmulatorTest {
 protected:
  void SetUp() override { StartEmulator(); }
};

TEST_F(ProductsTest, ReadsOrganisationsAndProducts) {
  products_v1::Organisation org;
  products_v1::GetOrganisationRequest get_org;
  get_org.set_name("organisations/acme");
  ASSERT_TRUE(
      products_->Call(platform::rpc::kGetOrganisation, MakeContext().get(), get_org, &org).ok());
  EXPECT_EQ(org.display_name(), "Acme Corp");
  EXPECT_EQ(org.domain(), "acme.example");

  products_v1::ListOrganisationsResponse orgs;
  ASSERT_TRUE(
      products_->Call(platform::rpc::kListOrganisations, MakeContext().get(), {}, &orgs).ok());
  ASSERT_EQ(orgs.organisations_size(), 2);
  EXPECT_EQ(orgs.organisations(0).name(), "organisations/acme");
  EXPECT_EQ(orgs.organisations(1).name(), "organisations/globex");

  products_v1::Product product;
  products_v1::GetProductRequest get_product;
  get_product.set_name(kProduct);
  ASSERT_TRUE(
      products_->Call(platform::rpc::kGetProduct, MakeContext().get(), get_product, &product).ok());
  EXPECT_EQ(product.display_name(), "Payroll");
  EXPECT_EQ(product.version(), "1.2.3");
  EXPECT_EQ(product.google_project_id(), "acme-pr");
  EXPECT_FALSE(product.has_build_config());

  products_v1::ListProductsResponse list;
  products_v1::ListProductsRequest list_request;
  list_request.set_parent("organisations/acme");
  list_request.set_page_size(1);  // ignored: everything comes in one page
  ASSERT_TRUE(
      products_->Call(platform::rpc::kListProducts, MakeContext().get(), list_request, &list).ok());
  ASSERT_EQ(list.products_size(), 2);
  EXPECT_EQ(list.products(1).name(), "organisations/acme/products/shop");
  EXPECT_FALSE(list.products(1).build_config().repository().empty());
  EXPECT_TRUE(list.next_page_token().empty());

  list_request.set_parent("organisations/globex");
  list.Clear();
  ASSERT_TRUE(
      products_->Call(platform::rpc::kListProducts, MakeContext().get(), list_request, &list).ok());
  EXPECT_EQ(list.products_size(), 0);
}

TEST_F(ProductsTest, ReadsNeuronsVersionsBuffersAndDeployments) {
  products_v1::GetNeuronRequest get_neuron;
  get_neuron.set_name(kNeuron);
  products_v1::Neuron neuron;
  ASSERT_TRUE(
      products_->Call(platform::rpc::kGetNeuron, MakeContext().get(), get_neuron, &neuron).ok());
  EXPECT_EQ(neuron.type(), products_v1::Neuron::RESOURCE);

  products_v1::GetNeuronVersionRequest get_version;
  get_version.set_name(std::string(kNeuron) + "/versions/1.0.0");
  products_v1::NeuronVersion version;
  ASSERT_TRUE(
      products_->Call(platform::rpc::kGetNeuronVersion, MakeContext().get(), get_version, &version)
          .ok());
  EXPECT_EQ(version.version(), "1.0.0");
  EXPECT_EQ(version.state(), products_v1::NeuronVersion::ACTIVE);

  products_v1::ListNeuronVersionsRequest list_versions;
  list_versions.set_parent(kNeuron);
  products_v1::ListNeuronVersionsResponse versions;
  ASSERT_TRUE(
      products_
          ->Call(platform::rpc::kListNeuronVersions, MakeContext().get(), list_versions, &versions)
          .ok());
  ASSERT_EQ(versions.neuron_versions_size(), 2);
  EXPECT_EQ(versions.neuron_versions(0).version(), "1.0.1");  // newest first
  EXPECT_EQ(versions.neuron_versions(1).version(), "1.0.0");

  products_v1::GetProtocolBufferRequest get_buffer;
  get_buffer.set_name("protocolBuffers/acme.pr.resources.users.v1");
  products_v1::ProtocolBuffer buffer;
  ASSERT_TRUE(
      products_->Call(platform::rpc::kGetProtocolBuffer, MakeContext().get(), get_buffer, &buffer)
          .ok());
  EXPECT_EQ(buffer.state(), products_v1::ProtocolBuffer::ACTIVE);
  EXPECT_FALSE(buffer.commit_sha().empty());

  products_v1::ListProductDeploymentsRequest list_deployments;
  list_deployments.set_parent(kProduct);
  products_v1::ListProductDeploymentsResponse deployments;
  ASSERT_TRUE(products_
                  ->Call(platform::rpc::kListProductDeployments, MakeContext().get(),
                         list_deployments, &deployments)
                  .ok());
  ASSERT_EQ(deployments.product_deployments_size(), 2);
  EXPECT_EQ(deployments.product_deployments(0).name(), std::string(kProduct) + "/deployments/dev");
  EXPECT_EQ(deployments.product_deployments(0).environment(), products_v1::ProductDeployment::DEV);
  EXPECT_EQ(deployments.product_deployments(1).environment(), products_v1::ProductDeployment::PROD);
  EXPECT_EQ(deployments.product_deployments(1).state(), products_v1::ProductDeployment::RUNNING);
}

TEST_F(ProductsTest, ReadMaskTrimsEveryReturnedResource) {
  products_v1::GetProductRequest get;
  get.set_name(kProduct);
  get.mutable_read_mask()->add_paths("name");
  get.mutable_read_mask()->add_paths("version");
  products_v1::Product product;
  ASSERT_TRUE(products_->Call(platform::rpc::kGetProduct, MakeContext().get(), get, &product).ok());
  products_v1::Product expected;
  expected.set_name(kProduct);
  expected.set_version("1.2.3");
  EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(product, expected))
      << product.DebugString();

  products_v1::ListOrganisationsRequest list;
  list.mutable_read_mask()->add_paths("display_name");
  products_v1::ListOrganisationsResponse orgs;
  ASSERT_TRUE(
      products_->Call(platform::rpc::kListOrganisations, MakeContext().get(), list, &orgs).ok());
  ASSERT_EQ(orgs.organisations_size(), 2);
  for (const auto& org : orgs.organisations()) {
    EXPECT_TRUE(org.name().empty());
    EXPECT_FALSE(org.display_name().empty());
    EXPECT_FALSE(org.has_update_time());
  }

  get.mutable_read_mask()->add_paths("no_such_field");
  auto status = products_->Call(platform::rpc::kGetProduct, MakeContext().get(), get, &product);
  EXPECT_EQ(status.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
  EXPECT_NE(status.error_message().find("read_mask"), std::string::npos);
}

struct BadNameCase {
  const char* label;
  std::string name;
  grpc::StatusCode code;
};

TEST_F(ProductsTest, MissingAndMalformedNames) {
  const BadNameCase cases[] = {
      {"unknown org", "organisations/nobody/products/pr", grpc::StatusCode::NOT_FOUND},
      {"unknown product", "organisations/acme/products/nothing", grpc::StatusCode::NOT_FOUND},
      {"too short", "organisations/acme", grpc::StatusCode::INVALID_ARGUMENT},
      {"wrong collection", "organisations/acme/widgets/pr", grpc::StatusCode::INVALID_ARGUMENT},
      {"empty id", "organisations//products/pr", grpc::StatusCode::INVALID_ARGUMENT},
      {"empty", "", grpc::StatusCode::INVALID_ARGUMENT},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    products_v1::GetProductRequest get;
    get.set_name(c.name);
    products_v1::Product product;
    auto status = products_->Call(platform::rpc::kGetProduct, MakeContext().get(), get, &product);
    EXPECT_EQ(status.error_code(), c.code) << status.error_message();
    if (c.code == grpc::StatusCode::NOT_FOUND) {
      EXPECT_NE(status.error_message().find(c.name), std::string::npos) << status.error_message();
    }
  }

  products_v1::GetNeuronVersionRequest get_version;
  get_version.set_name(std::string(kNeuron) + "/versions/9.9.9");
  products_v1::NeuronVersion version;
  EXPECT_EQ(
      products_->Call(platform::rpc::kGetNeuronVersion, MakeContext().get(), get_version, &version)
          .error_code(),
      grpc::StatusCode::NOT_FOUND);
  products_v1::GetProtocolBufferRequest get_buffer;
  get_buffer.set_name("protocolBuffers/acme.pr.services.billing.v1");
  products_v1::ProtocolBuffer buffer;
  EXPECT_EQ(
      products_->Call(platform::rpc::kGetProtocolBuffer, MakeContext().get(), get_buffer, &buffer)
          .error_code(),
      grpc::StatusCode::NOT_FOUND);
  get_buffer.set_name("acme.pr.resources.users.v1");
  EXPECT_EQ(
      products_->Call(platform::rpc::kGetProtocolBuffer, MakeContext().get(), get_buffer, &buffer)
          .error_code(),
      grpc::StatusCode::INVALID_ARGUMENT);
}

TEST_F(ProductsTest, UpdateProductVersionAndDocumentation) {
  products_v1::UpdateProductRequest update;
  update.mutable_product()->set_name(kProduct);
  update.mutable_product()->set_version("2.0.0");
  update.mutable_update_mask()->add_paths("version");
  longrunning::Operation operation;
  ASSERT_TRUE(
      products_->Call(platform::rpc::kUpdateProduct, MakeContext().get(), update, &operation).ok());
  EXPECT_FALSE(operation.done());
  EXPECT_TRUE(operation.metadata().Is<products_v1::UpdateProductMetadata>());

  // Not applied until the operation is done.
  products_v1::GetProductRequest get;
  get.set_name(kProduct);
  products_v1::Product product;
  ASSERT_TRUE(products_->Call(platform::rpc::kGetProduct, MakeContext().get(), get, &product).ok());
  EXPECT_EQ(product.version(), "1.2.3");

  operation = PollProducts(operation);
  EXPECT_EQ(Unpack<products_v1::Product>(operation.response()).version(), "2.0.0");
  ASSERT_TRUE(products_->Call(platform::rpc::kGetProduct, MakeContext().get(), get, &product).ok());
  EXPECT_EQ(product.version(), "2.0.0");

  update.mutable_update_mask()->Clear();
  update.mutable_update_mask()->add_paths("documentation");
  auto* page = update.mutable_product()->mutable_documentation()->add_pages();
  page->set_name("overview");
  page->set_title("Overview");
  page->set_content("# Payroll");
  ASSERT_TRUE(
      products_->Call(platform::rpc::kUpdateProduct, MakeContext().get(), update, &operation).ok());
  operation = PollProducts(operation);
  ASSERT_TRUE(products_->Call(platform::rpc::kGetProduct, MakeContext().get(), get, &product).ok());
  ASSERT_EQ(product.documentation().pages_size(), 1);
  EXPECT_EQ(product.documentation().pages(0).title(), "Overview");
  EXPECT_EQ(product.version(), "2.0.0");

  for (const char* path : {"", "display_name"}) {
    SCOPED_TRACE(path);
    update.mutable_update_mask()->Clear();
    if (*path != '\0') update.mutable_update_mask()->add_paths(path);
    EXPECT_EQ(
        products_->Call(platform::rpc::kUpdateProduct, MakeContext().get(), update, &operation)
            .error_code(),
        grpc::StatusCode::INVALID_ARGUMENT);
  }
}

TEST_F(ProductsTest, AcceptsMessagesBeyondTheDefaultSizeLimit) {
  products_v1::UpdateProductRequest update;
  update.mutable_product()->set_name(kProduct);
  update.mutable_update_mask()->add_paths("documentation");
  auto* page = update.mutable_product()->mutable_documentation()->add_pages();
  page->set_name("big");
  page->set_content(std::string(12 << 20, 'x'));
  longrunning::Operation operation;
  auto status =
      products_->Call(platform::rpc::kUpdateProduct, MakeContext().get(), update, &operation);
  ASSERT_TRUE(status.ok()) << status.error_message();
  operation = PollProducts(operation);
  auto product = Unpack<products_v1::Product>(operation.response());
  ASSERT_EQ(product.documentation().pages_size(), 1);
  EXPECT_EQ(product.documentation().pages(0).content().size(), 12u << 20);
}

TEST_F(ProductsTest, CreateProductDeploymentFinishesAfterPolls) {
  products_v1::CreateProductDeploymentRequest create;
  create.set_parent(kProduct);
  create.mutable_product_deployment()->set_display_name("Staging EU");
  create.mutable_product_deployment()->set_environment(products_v1::ProductDeployment::STAGING);
  longrunning::Operation operation;
  ASSERT_TRUE(
      products_
          ->Call(platform::rpc::kCreateProductDeployment, MakeContext().get(), create, &operation)
          .ok());
  EXPECT_EQ(operation.name().rfind("operations/", 0), 0u);
  EXPECT_FALSE(operation.done());
  EXPECT_TRUE(operation.metadata().Is<products_v1::CreateProductDeploymentMetadata>());

  // The demo fixture takes two polls.
  longrunning::GetOperationRequest poll;
  poll.set_name(operation.name());
  ASSERT_TRUE(
      products_->Call(platform::rpc::kGetOperation, MakeContext().get(), poll, &operation).ok());
  EXPECT_FALSE(operation.done());
  ASSERT_TRUE(
      products_->Call(platform::rpc::kGetOperation, MakeContext().get(), poll, &operation).ok());
  ASSERT_TRUE(operation.done());
  EXPECT_EQ(operation.response().type_url(),
            "type.googleapis.com/vyra.os.resources.products.v1.ProductDeployment");
  auto deployment = Unpack<products_v1::ProductDeployment>(operation.response());
  EXPECT_EQ(deployment.name(), std::string(kProduct) + "/deployments/staging-eu");
  EXPECT_EQ(deployment.state(), products_v1::ProductDeployment::RUNNING);
  EXPECT_EQ(deployment.environment(), products_v1::ProductDeployment::STAGING);
  EXPECT_EQ(deployment.google_project_id().rfind("acme-pr-", 0), 0u);

  products_v1::ListProductDeploymentsRequest list;
  list.set_parent(kProduct);
  products_v1::ListProductDeploymentsResponse deployments;
  ASSERT_TRUE(
      products_
          ->Call(platform::rpc::kListProductDeployments, MakeContext().get(), list, &deployments)
          .ok());
  EXPECT_EQ(deployments.product_deployments_size(), 3);

  // The same display name again collides.
  EXPECT_EQ(
      products_
          ->Call(platform::rpc::kCreateProductDeployment, MakeContext().get(), create, &operation)
          .error_code(),
      grpc::StatusCode::ALREADY_EXISTS);
}

TEST_F(ProductsTest, ServiceAccountKeyIsACompleteKeyFile) {
  products_v1::GenerateProductDeploymentServiceAccountKeyRequest request;
  request.set_product_deployment(std::string(kProduct) + "/deployments/prod");
  products_v1::GenerateProductDeploymentServiceAccountKeyResponse response;
  auto status = products_->Call(platform::rpc::kGenerateProductDeploymentServiceAccountKey,
                                MakeContext().get(), request, &response);
  ASSERT_TRUE(status.ok()) << status.error_message();
  auto key = nlohmann::json::parse(response.service_account_key().private_key_data());
  EXPECT_EQ(key["type"], "service_account");
  EXPECT_EQ(key["project_id"], "acme-pr-prod");
  EXPECT_EQ(key["private_key"].get<std::string>().rfind("-----BEGIN PRIVATE KEY-----\n", 0), 0u);
  EXPECT_NE(key["client_email"].get<std::string>().find("@acme-pr-prod."), std::string::npos);
  for (const char* field : {"private_key_id", "client_id", "auth_uri", "token_uri"}) {
    EXPECT_FALSE(key[field].get<std::string>().empty()) << field;
  }

  request.set_product_deployment(std::string(kProduct) + "/deployments/nope");
  status = products_->Call(platform::rpc::kGenerateProductDeploymentServiceAccountKey,
                           MakeContext().get(), request, &response);
  EXPECT_EQ(status.error_code(), grpc::StatusCode::NOT_FOUND);
}

TEST_F(ProductsTest, DeployProductDocumentationIsPolledOnProducts) {
  gen_v1::DeployProductDocumentationRequest request;
  request.set_product(kProduct);
  longrunning::Operation operation;
  ASSERT_TRUE(gen_->Call(platform::rpc::kDeployProductDocumentation, MakeContext().get(), request,
                         &operation)
                  .ok());
  EXPECT_TRUE(operation.metadata().Is<gen_v1::DeployProductDocumentationMetadata>());

  longrunning::GetOperationRequest poll;
  poll.set_name(operation.name());
  longrunning::Operation polled;
  EXPECT_EQ(dbd_->GetOperation(MakeContext().get(), poll, &polled).error_code(),
            grpc::StatusCode::NOT_FOUND);
  operation = PollProducts(operation);
  EXPECT_TRUE(operation.response().Is<gen_v1::DeployProductDocumentationResponse>());

  request.set_product("organisations/acme/products/nothing");
  EXPECT_EQ(gen_->Call(platform::rpc::kDeployProductDocumentation, MakeContext().get(), request,
                       &operation)
                .error_code(),
            grpc::StatusCode::NOT_FOUND);
}

}  // namespace
}  // namespace vyra::emulator::testing
