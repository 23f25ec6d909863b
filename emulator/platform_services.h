#ifndef VYRA_EMULATOR_PLATFORM_SERVICES_H_
#define VYRA_EMULATOR_PLATFORM_SERVICES_H_

// The five platform services. Each call passes the gate (log, token, fault
// switches) and is then answered by the platform.

#include "emulator/gate.h"
#include "emulator/platform.h"
#include "emulator/service_bases.h"
#include "vyra/cl/services/gen/v1/gen.grpc.pb.h"
#include "vyra/os/services/dbd/v1/dbd.grpc.pb.h"
#include "vyra/os/services/templates/v1/templates.grpc.pb.h"

namespace vyra::emulator {

namespace genlite_v1 = ::vyra::cl::services::gen::v1;

class ProductsService : public ProductsServiceBase {
 public:
  ProductsService(Gate& gate, Platform& platform) : gate_(gate), platform_(platform) {}

  grpc::Status GetProtocolBuffer(grpc::ServerContext* context,
                                 const products_v1::GetProtocolBufferRequest* request,
                                 products_v1::ProtocolBuffer* response) override;
  grpc::Status GetOrganisation(grpc::ServerContext* context,
                               const products_v1::GetOrganisationRequest* request,
                               products_v1::Organisation* response) override;
  grpc::Status ListOrganisations(grpc::ServerContext* context,
                                 const products_v1::ListOrganisationsRequest* request,
                                 products_v1::ListOrganisationsResponse* response) override;
  grpc::Status GetProduct(grpc::ServerContext* context,
                          const products_v1::GetProductRequest* request,
                          products_v1::Product* response) override;
  grpc::Status UpdateProduct(grpc::ServerContext* context,
                             const products_v1::UpdateProductRequest* request,
                             longrunning::Operation* response) override;
  grpc::Status ListProducts(grpc::ServerContext* context,
                            const products_v1::ListProductsRequest* request,
                            products_v1::ListProductsResponse* response) override;
  grpc::Status GetNeuron(grpc::ServerContext* context, const products_v1::GetNeuronRequest* request,
                         products_v1::Neuron* response) override;
  grpc::Status GetNeuronVersion(grpc::ServerContext* context,
                                const products_v1::GetNeuronVersionRequest* request,
                                products_v1::NeuronVersion* response) override;
  grpc::Status ListNeuronVersions(grpc::ServerContext* context,
                                  const products_v1::ListNeuronVersionsRequest* request,
                                  products_v1::ListNeuronVersionsResponse* response) override;
  grpc::Status CreateProductDeployment(grpc::ServerContext* context,
                                       const products_v1::CreateProductDeploymentRequest* request,
                                       longrunning::Operation* response) override;
  grpc::Status ListProductDeployments(
      grpc::ServerContext* context, const products_v1::ListProductDeploymentsRequest* request,
      products_v1::ListProductDeploymentsResponse* response) override;
  grpc::Status GenerateProductDeploymentServiceAccountKey(
      grpc::ServerContext* context,
      const products_v1::GenerateProductDeploymentServiceAccountKeyRequest* request,
      products_v1::GenerateProductDeploymentServiceAccountKeyResponse* response) override;
  grpc::Status GetOperation(grpc::ServerContext* context,
                            const longrunning::GetOperationRequest* request,
                            longrunning::Operation* response) override;

 private:
  Gate& gate_;
  Platform& platform_;
};

class GenService : public GenServiceBase {
 public:
  GenService(Gate& gate, Platform& platform) : gate_(gate), platform_(platform) {}

  grpc::Status DeployProductDocumentation(grpc::ServerContext* context,
                                          const gen_v1::DeployProductDocumentationRequest* request,
                                          longrunning::Operation* response) override;

 private:
  Gate& gate_;
  Platform& platform_;
};

class DefineBuildDeployService : public dbd_v1::DefineBuildDeploy::Service {
 public:
  DefineBuildDeployService(Gate& gate, Platform& platform) : gate_(gate), platform_(platform) {}

  grpc::Status RunDefine(grpc::ServerContext* context, const dbd_v1::RunDefineRequest* request,
                         longrunning::Operation* response) override;
  grpc::Status RunBuild(grpc::ServerContext* context, const dbd_v1::RunBuildRequest* request,
                        longrunning::Operation* response) override;
  grpc::Status RunDeploy(grpc::ServerContext* context, const dbd_v1::RunDeployRequest* request,
                         longrunning::Operation* response) override;
  grpc::Status GetOperation(grpc::ServerContext* context,
                            const longrunning::GetOperationRequest* request,
                            longrunning::Operation* response) override;

 private:
  Gate& gate_;
  Platform& platform_;
};

class TemplatesService : public templates_v1::TemplatesService::Service {
 public:
  TemplatesService(Gate& gate, Platform& platform) : gate_(gate), platform_(platform) {}

  grpc::Status GenerateClientConnectionSnippet(
      grpc::ServerContext* context,
      const templates_v1::GenerateClientConnectionSnippetRequest* request,
      templates_v1::Template* response) override;
  grpc::Status GenerateProtoKickstarter(
      grpc::ServerContext* context, const templates_v1::GenerateProtoKickstarterRequest* request,
      templates_v1::Template* response) override;
  grpc::Status GenerateServerKickstarter(
      grpc::ServerContext* context, const templates_v1::GenerateServerKickstarterRequest* request,
      templates_v1::Template* response) override;
  grpc::Status GenerateExcelKickstarter(
      grpc::ServerContext* context, const templates_v1::GenerateExcelKickstarterRequest* request,
      templates_v1::Template* response) override;
  grpc::Status GenerateConsoleKickstarter(
      grpc::ServerContext* context, const templates_v1::GenerateConsoleKickstarterRequest* request,
      templates_v1::Template* response) override;
  grpc::Status GenerateRShinyKickstarter(
      grpc::ServerContext* context, const templates_v1::GenerateRShinyKickstarterRequest* request,
      templates_v1::Template* response) override;
  grpc::Status GenerateStreamlitKickstarter(
      grpc::ServerContext* context,
      const templates_v1::GenerateStreamlitKickstarterRequest* request,
      templates_v1::Template* response) override;
  grpc::Status GenerateScriptJobKickstarter(
      grpc::ServerContext* context,
      const templates_v1::GenerateScriptJobKickstarterRequest* request,
      templates_v1::Template* response) override;
  grpc::Status GenerateAiChatKickstarter(
      grpc::ServerContext* context, const templates_v1::GenerateAiChatKickstarterRequest* request,
      templates_v1::Template* response) override;
  grpc::Status GenerateClientKickstarter(
      grpc::ServerContext* context, const templates_v1::GenerateClientKickstarterRequest* request,
      templates_v1::Template* response) override;

 private:
  Gate& gate_;
  Platform& platform_;
};

// The lite generation service: present on the port, every RPC unimplemented.
class GenLiteService : public genlite_v1::Gen::Service {
 public:
  explicit GenLiteService(Gate& gate) : gate_(gate) {}

  grpc::Status RunProtoc(grpc::ServerContext* context, const genlite_v1::RunProtocRequest* request,
                         genlite_v1::RunProtocResponse* response) override;
  grpc::Status GenerateProto(grpc::ServerContext* context,
                             const genlite_v1::GenerateProtoRequest* request,
                             genlite_v1::GenerateProtoResponse* response) override;
  grpc::Status CompileFileDescriptorSet(
      grpc::ServerContext* context, const genlite_v1::CompileFileDescriptorSetRequest* request,
      genlite_v1::CompileFileDescriptorSetResponse* response) override;
  grpc::Status GenerateGoProtobufs(grpc::ServerContext* context,
                                   const genlite_v1::GenerateGoProtobufsRequest* request,
                                   genlite_v1::GenerateGoProtobufsResponse* response) override;
  grpc::Status GeneratePythonProtobufs(
      grpc::ServerContext* context, const genlite_v1::GeneratePythonProtobufsRequest* request,
      genlite_v1::GeneratePythonProtobufsResponse* response) override;
  grpc::Status GenerateNodeJSProtobufs(
      grpc::ServerContext* context, const genlite_v1::GenerateNodeJSProtobufsRequest* request,
      genlite_v1::GenerateNodeJSProtobufsResponse* response) override;
  grpc::Status GenerateGoCode(grpc::ServerContext* context,
                              const genlite_v1::GenerateGoCodeRequest* request,
                              genlite_v1::GenerateGoCodeResponse* response) override;

 private:
  Gate& gate_;
};

}  // namespace vyra::emulator

#endif  // VYRA_EMULATOR_PLATFORM_SERVICES_H_
