/*
 * Wires the RPCs of two services to their virtual methods and supplies the default bodies. Each
 * constructor pairs a path with a member pointer through AddUnary; a call on that path then goes
 * through the pointer to the most derived override, or to the default body here. A new RPC needs a
 * declaration in the header, an AddUnary line and a default body.
 */
#include "emulator/service_bases.h"

#include "platform/service_stubs.h"

namespace vyra::emulator {
namespace {

// The message is empty, so a client sees only the status code. The unnamed namespace keeps this
// apart from the function of the same name in rpc_service.cpp.
grpc::Status Unimplemented() { return {grpc::StatusCode::UNIMPLEMENTED, ""}; }

}  // namespace

namespace methods = ::vyra::platform::products_methods;
using Products = ProductsServiceBase;

// A path is plain text to AddUnary, so the compiler cannot notice one paired with the wrong
// method. A line left out also compiles, but its override is then never reached and clients get
// gRPC's own UNIMPLEMENTED for an unknown path.
ProductsServiceBase::ProductsServiceBase() {
  AddUnary(methods::kGetProtocolBuffer, &Products::GetProtocolBuffer);
  AddUnary(methods::kGetOrganisation, &Products::GetOrganisation);
  AddUnary(methods::kListOrganisations, &Products::ListOrganisations);
  AddUnary(methods::kGetProduct, &Products::GetProduct);
  AddUnary(methods::kUpdateProduct, &Products::UpdateProduct);
  AddUnary(methods::kListProducts, &Products::ListProducts);
  AddUnary(methods::kGetNeuron, &Products::GetNeuron);
  AddUnary(methods::kGetNeuronVersion, &Products::GetNeuronVersion);
  AddUnary(methods::kListNeuronVersions, &Products::ListNeuronVersions);
  AddUnary(methods::kCreateProductDeployment, &Products::CreateProductDeployment);
  AddUnary(methods::kListProductDeployments, &Products::ListProductDeployments);
  AddUnary(methods::kGenerateProductDeploymentServiceAccountKey,
           &Products::GenerateProductDeploymentServiceAccountKey);
  AddUnary(methods::kGetOperation, &Products::GetOperation);
}

// Defined out of line, like the virtual methods below, so that users of the header need not
// generate it themselves.
ProductsServiceBase::~ProductsServiceBase() = default;

// The default bodies leave the response untouched: gRPC sends no response message for a unary call
// that ends in a status other than OK.
grpc::Status Products::GetProtocolBuffer(grpc::ServerContext*,
                                         const products_v1::GetProtocolBufferRequest*,
                                         products_v1::ProtocolBuffer*) {
  return Unimplemented();
}
grpc::Status Products::GetOrganisation(grpc::ServerContext*,
                                       const products_v1::GetOrganisationRequest*,
                                       products_v1::Organisation*) {
  return Unimplemented();
}
grpc::Status Products::ListOrganisations(grpc::ServerContext*,
                                         const products_v1::ListOrganisationsRequest*,
                                         products_v1::ListOrganisationsResponse*) {
  return Unimplemented();
}
grpc::Status Products::GetProduct(grpc::ServerContext*, const products_v1::GetProductRequest*,
                                  products_v1::Product*) {
  return Unimplemented();
}
// The response is a long-running operation, not the product, so an override has to wrap its
// outcome in one, as with CreateProductDeployment.
grpc::Status Products::UpdateProduct(grpc::ServerContext*, const products_v1::UpdateProductRequest*,
                                     longrunning::Operation*) {
  return Unimplemented();
}
grpc::Status Products::ListProducts(grpc::ServerContext*, const products_v1::ListProductsRequest*,
                                    products_v1::ListProductsResponse*) {
  return Unimplemented();
}
grpc::Status Products::GetNeuron(grpc::ServerContext*, const products_v1::GetNeuronRequest*,
                                 products_v1::Neuron*) {
  return Unimplemented();
}
grpc::Status Products::GetNeuronVersion(grpc::ServerContext*,
                                        const products_v1::GetNeuronVersionRequest*,
                                        products_v1::NeuronVersion*) {
  return Unimplemented();
}
grpc::Status Products::ListNeuronVersions(grpc::ServerContext*,
                                          const products_v1::ListNeuronVersionsRequest*,
                                          products_v1::ListNeuronVersionsResponse*) {
  return Unimplemented();
}
grpc::Status Products::CreateProductDeployment(grpc::ServerContext*,
                                               const products_v1::CreateProductDeploymentRequest*,
                                               longrunning::Operation*) {
  return Unimplemented();
}
grpc::Status Products::ListProductDeployments(grpc::ServerContext*,
                                              const products_v1::ListProductDeploymentsRequest*,
                                              products_v1::ListProductDeploymentsResponse*) {
  return Unimplemented();
}
grpc::Status Products::GenerateProductDeploymentServiceAccountKey(
    grpc::ServerContext*, const products_v1::GenerateProductDeploymentServiceAccountKeyRequest*,
    products_v1::GenerateProductDeploymentServiceAccountKeyResponse*) {
  return Unimplemented();
}
// The request and response types come from google.longrunning, but the method is registered on
// this service's own path, not on that of the standard Operations service.
grpc::Status Products::GetOperation(grpc::ServerContext*, const longrunning::GetOperationRequest*,
                                    longrunning::Operation*) {
  return Unimplemented();
}

// The member pointer is named through GenServiceBase, so AddUnary deduces that class as Self and
// casts the service to it.
GenServiceBase::GenServiceBase() {
  AddUnary(::vyra::platform::gen_methods::kDeployProductDocumentation,
           &GenServiceBase::DeployProductDocumentation);
}

GenServiceBase::~GenServiceBase() = default;

// Answers with an operation as well, though this base registers no GetOperation for looking one up
// later.
grpc::Status GenServiceBase::DeployProductDocumentation(
    grpc::ServerContext*, const gen_v1::DeployProductDocumentationRequest*,
    longrunning::Operation*) {
  return Unimplemented();
}

}  // namespace vyra::emulator
