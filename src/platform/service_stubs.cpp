#include "platform/service_stubs.h"

namespace vyra::platform {

ProductsStub::ProductsStub(const std::shared_ptr<grpc::ChannelInterface>& channel)
    : channel_(channel),
      get_protocol_buffer_(products_methods::kGetProtocolBuffer, channel),
      get_organisation_(products_methods::kGetOrganisation, channel),
      list_organisations_(products_methods::kListOrganisations, channel),
      get_product_(products_methods::kGetProduct, channel),
      update_product_(products_methods::kUpdateProduct, channel),
      list_products_(products_methods::kListProducts, channel),
      get_neuron_(products_methods::kGetNeuron, channel),
      get_neuron_version_(products_methods::kGetNeuronVersion, channel),
      list_neuron_versions_(products_methods::kListNeuronVersions, channel),
      create_product_deployment_(products_methods::kCreateProductDeployment, channel),
      list_product_deployments_(products_methods::kListProductDeployments, channel),
      generate_service_account_key_(products_methods::kGenerateProductDeploymentServiceAccountKey,
                                    channel),
      get_operation_(products_methods::kGetOperation, channel) {}

grpc::Status ProductsStub::GetProtocolBuffer(grpc::ClientContext* context,
                                             const products_v1::GetProtocolBufferRequest& request,
                                             products_v1::ProtocolBuffer* response) {
  return get_protocol_buffer_.Call(channel_.get(), context, request, response);
}

grpc::Status ProductsStub::GetOrganisation(grpc::ClientContext* context,
                                           const products_v1::GetOrganisationRequest& request,
                                           products_v1::Organisation* response) {
  return get_organisation_.Call(channel_.get(), context, request, response);
}

grpc::Status ProductsStub::ListOrganisations(grpc::ClientContext* context,
                                             const products_v1::ListOrganisationsRequest& request,
                                             products_v1::ListOrganisationsResponse* response) {
  return list_organisations_.Call(channel_.get(), context, request, response);
}

grpc::Status ProductsStub::GetProduct(grpc::ClientContext* context,
                                      const products_v1::GetProductRequest& request,
                                      products_v1::Product* response) {
  return get_product_.Call(channel_.get(), context, request, response);
}

grpc::Status ProductsStub::UpdateProduct(grpc::ClientContext* context,
                                         const products_v1::UpdateProductRequest& request,
                                         longrunning::Operation* response) {
  return update_product_.Call(channel_.get(), context, request, response);
}

grpc::Status ProductsStub::ListProducts(grpc::ClientContext* context,
                                        const products_v1::ListProductsRequest& request,
                                        products_v1::ListProductsResponse* response) {
  return list_products_.Call(channel_.get(), context, request, response);
}

grpc::Status ProductsStub::GetNeuron(grpc::ClientContext* context,
                                     const products_v1::GetNeuronRequest& request,
                                     products_v1::Neuron* response) {
  return get_neuron_.Call(channel_.get(), context, request, response);
}

grpc::Status ProductsStub::GetNeuronVersion(grpc::ClientContext* context,
                                            const products_v1::GetNeuronVersionRequest& request,
                                            products_v1::NeuronVersion* response) {
  return get_neuron_version_.Call(channel_.get(), context, request, response);
}

grpc::Status ProductsStub::ListNeuronVersions(grpc::ClientContext* context,
                                              const products_v1::ListNeuronVersionsRequest& request,
                                              products_v1::ListNeuronVersionsResponse* response) {
  return list_neuron_versions_.Call(channel_.get(), context, request, response);
}

grpc::Status ProductsStub::CreateProductDeployment(
    grpc::ClientContext* context, const products_v1::CreateProductDeploymentRequest& request,
    longrunning::Operation* response) {
  return create_product_deployment_.Call(channel_.get(), context, request, response);
}

grpc::Status ProductsStub::ListProductDeployments(
    grpc::ClientContext* context, const products_v1::ListProductDeploymentsRequest& request,
    products_v1::ListProductDeploymentsResponse* response) {
  return list_product_deployments_.Call(channel_.get(), context, request, response);
}

grpc::Status ProductsStub::GenerateProductDeploymentServiceAccountKey(
    grpc::ClientContext* context,
    const products_v1::GenerateProductDeploymentServiceAccountKeyRequest& request,
    products_v1::GenerateProductDeploymentServiceAccountKeyResponse* response) {
  return generate_service_account_key_.Call(channel_.get(), context, request, response);
}

grpc::Status ProductsStub::GetOperation(grpc::ClientContext* context,
                                        const longrunning::GetOperationRequest& request,
                                        longrunning::Operation* response) {
  return get_operation_.Call(channel_.get(), context, request, response);
}

GenStub::GenStub(const std::shared_ptr<grpc::ChannelInterface>& channel)
    : channel_(channel),
      deploy_product_documentation_(gen_methods::kDeployProductDocumentation, channel) {}

grpc::Status GenStub::DeployProductDocumentation(
    grpc::ClientContext* context, const gen_v1::DeployProductDocumentationRequest& request,
    longrunning::Operation* response) {
  return deploy_product_documentation_.Call(channel_.get(), context, request, response);
}

}  // namespace vyra::platform
