/*
 * Sends the unary RPCs of the products and gen services over a gRPC channel. The constructors bind
 * one member to each RPC's method constant, and the RPC's two methods share that member: the
 * blocking one fills the caller's response and returns a status, the PrepareAsync one returns a
 * reader tied to the caller's completion queue. The context, request, response and queue all come
 * from the caller, so the methods here do no more than pick the member and pass the channel along.
 */
#include "platform/service_stubs.h"

namespace vyra::platform {

// The method bodies name no RPC themselves and rely on the pairing made here, so a new RPC needs
// its member bound to its own constant as well as its two methods. The members are built from the
// parameter and not from channel_, so the order in which the class declares them does not matter.
// Copying the shared pointer into channel_ keeps the channel alive at least as long as the stub.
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

// Waits on the calling thread for the answer. The response belongs to the caller and is meaningful
// only when the returned status is OK. As gRPC requires, a ClientContext serves a single call, so
// a retry needs a new one.
grpc::Status ProductsStub::GetProtocolBuffer(grpc::ClientContext* context,
                                             const products_v1::GetProtocolBufferRequest& request,
                                             products_v1::ProtocolBuffer* response) {
  return get_protocol_buffer_.Call(channel_.get(), context, request, response);
}

// Follows gRPC's PrepareAsync convention: the caller starts the returned reader with StartCall,
// then asks for the result with Finish and a tag. The message and status given to Finish may be
// read once the queue hands that tag back, and they and the context have to live until then.
std::unique_ptr<grpc::ClientAsyncResponseReader<products_v1::ProtocolBuffer>>
ProductsStub::PrepareAsyncGetProtocolBuffer(grpc::ClientContext* context,
                                            const products_v1::GetProtocolBufferRequest& request,
                                            grpc::CompletionQueue* queue) {
  // The response type is spelled out because no argument carries it; the blocking form has the
  // response pointer for that.
  return get_protocol_buffer_.PrepareAsync<products_v1::ProtocolBuffer>(channel_.get(), context,
                                                                        request, queue);
}

grpc::Status ProductsStub::GetOrganisation(grpc::ClientContext* context,
                                           const products_v1::GetOrganisationRequest& request,
                                           products_v1::Organisation* response) {
  // get() lends the channel without taking a share in it, so the stub must not be destroyed while
  // the call is running.
  return get_organisation_.Call(channel_.get(), context, request, response);
}

// gRPC places the reader in the call's own memory and gives its unique_ptr a deleter that frees
// nothing. The reader must therefore not be used after the context that holds the call is gone.
std::unique_ptr<grpc::ClientAsyncResponseReader<products_v1::Organisation>>
ProductsStub::PrepareAsyncGetOrganisation(grpc::ClientContext* context,
                                          const products_v1::GetOrganisationRequest& request,
                                          grpc::CompletionQueue* queue) {
  return get_organisation_.PrepareAsync<products_v1::Organisation>(channel_.get(), context, request,
                                                                   queue);
}

// Makes one request and hands back that one response. If an answer comes in pages, asking for the
// next one is up to the caller.
grpc::Status ProductsStub::ListOrganisations(grpc::ClientContext* context,
                                             const products_v1::ListOrganisationsRequest& request,
                                             products_v1::ListOrganisationsResponse* response) {
  return list_organisations_.Call(channel_.get(), context, request, response);
}

std::unique_ptr<grpc::ClientAsyncResponseReader<products_v1::ListOrganisationsResponse>>
ProductsStub::PrepareAsyncListOrganisations(grpc::ClientContext* context,
                                            const products_v1::ListOrganisationsRequest& request,
                                            grpc::CompletionQueue* queue) {
  return list_organisations_.PrepareAsync<products_v1::ListOrganisationsResponse>(
      channel_.get(), context, request, queue);
}

// The status is passed on as it comes from the call, with no translation into the Error type used
// elsewhere in the platform code.
grpc::Status ProductsStub::GetProduct(grpc::ClientContext* context,
                                      const products_v1::GetProductRequest& request,
                                      products_v1::Product* response) {
  return get_product_.Call(channel_.get(), context, request, response);
}

std::unique_ptr<grpc::ClientAsyncResponseReader<products_v1::Product>>
ProductsStub::PrepareAsyncGetProduct(grpc::ClientContext* context,
                                     const products_v1::GetProductRequest& request,
                                     grpc::CompletionQueue* queue) {
  return get_product_.PrepareAsync<products_v1::Product>(channel_.get(), context, request, queue);
}

// The answer is a long-running operation, not the updated product. An OK status says that the
// operation was received; whether the update has finished is told by the operation's done field.
grpc::Status ProductsStub::UpdateProduct(grpc::ClientContext* context,
                                         const products_v1::UpdateProductRequest& request,
                                         longrunning::Operation* response) {
  return update_product_.Call(channel_.get(), context, request, response);
}

// The tag coming back from the queue marks the arrival of the operation message, not the end of
// the update.
std::unique_ptr<grpc::ClientAsyncResponseReader<longrunning::Operation>>
ProductsStub::PrepareAsyncUpdateProduct(grpc::ClientContext* context,
                                        const products_v1::UpdateProductRequest& request,
                                        grpc::CompletionQueue* queue) {
  return update_product_.PrepareAsync<longrunning::Operation>(channel_.get(), context, request,
                                                              queue);
}

grpc::Status ProductsStub::ListProducts(grpc::ClientContext* context,
                                        const products_v1::ListProductsRequest& request,
                                        products_v1::ListProductsResponse* response) {
  return list_products_.Call(channel_.get(), context, request, response);
}

// Several prepared calls can share one queue, since their tags tell them apart; each still needs
// its own context.
std::unique_ptr<grpc::ClientAsyncResponseReader<products_v1::ListProductsResponse>>
ProductsStub::PrepareAsyncListProducts(grpc::ClientContext* context,
                                       const products_v1::ListProductsRequest& request,
                                       grpc::CompletionQueue* queue) {
  return list_products_.PrepareAsync<products_v1::ListProductsResponse>(channel_.get(), context,
                                                                        request, queue);
}

grpc::Status ProductsStub::GetNeuron(grpc::ClientContext* context,
                                     const products_v1::GetNeuronRequest& request,
                                     products_v1::Neuron* response) {
  return get_neuron_.Call(channel_.get(), context, request, response);
}

std::unique_ptr<grpc::ClientAsyncResponseReader<products_v1::Neuron>>
ProductsStub::PrepareAsyncGetNeuron(grpc::ClientContext* context,
                                    const products_v1::GetNeuronRequest& request,
                                    grpc::CompletionQueue* queue) {
  return get_neuron_.PrepareAsync<products_v1::Neuron>(channel_.get(), context, request, queue);
}

// Takes a request type of its own and goes through a different member than GetNeuron, so the two
// calls share nothing but the channel.
grpc::Status ProductsStub::GetNeuronVersion(grpc::ClientContext* context,
                                            const products_v1::GetNeuronVersionRequest& request,
                                            products_v1::NeuronVersion* response) {
  return get_neuron_version_.Call(channel_.get(), context, request, response);
}

std::unique_ptr<grpc::ClientAsyncResponseReader<products_v1::NeuronVersion>>
ProductsStub::PrepareAsyncGetNeuronVersion(grpc::ClientContext* context,
                                           const products_v1::GetNeuronVersionRequest& request,
                                           grpc::CompletionQueue* queue) {
  return get_neuron_version_.PrepareAsync<products_v1::NeuronVersion>(channel_.get(), context,
                                                                      request, queue);
}

grpc::Status ProductsStub::ListNeuronVersions(grpc::ClientContext* context,
                                              const products_v1::ListNeuronVersionsRequest& request,
                                              products_v1::ListNeuronVersionsResponse* response) {
  return list_neuron_versions_.Call(channel_.get(), context, request, response);
}

std::unique_ptr<grpc::ClientAsyncResponseReader<products_v1::ListNeuronVersionsResponse>>
ProductsStub::PrepareAsyncListNeuronVersions(grpc::ClientContext* context,
                                             const products_v1::ListNeuronVersionsRequest& request,
                                             grpc::CompletionQueue* queue) {
  return list_neuron_versions_.PrepareAsync<products_v1::ListNeuronVersionsResponse>(
      channel_.get(), context, request, queue);
}

// Two failures have to be told apart: a non-OK status means the request itself failed, while a
// deployment that fails later is reported in the error field of the finished operation. A caller
// that checks the status alone misses the second.
grpc::Status ProductsStub::CreateProductDeployment(
    grpc::ClientContext* context, const products_v1::CreateProductDeploymentRequest& request,
    longrunning::Operation* response) {
  return create_product_deployment_.Call(channel_.get(), context, request, response);
}

// The result type is the same Operation that UpdateProduct yields, so the compiler would not
// notice if this body used that method's member.
std::unique_ptr<grpc::ClientAsyncResponseReader<longrunning::Operation>>
ProductsStub::PrepareAsyncCreateProductDeployment(
    grpc::ClientContext* context, const products_v1::CreateProductDeploymentRequest& request,
    grpc::CompletionQueue* queue) {
  return create_product_deployment_.PrepareAsync<longrunning::Operation>(channel_.get(), context,
                                                                         request, queue);
}

grpc::Status ProductsStub::ListProductDeployments(
    grpc::ClientContext* context, const products_v1::ListProductDeploymentsRequest& request,
    products_v1::ListProductDeploymentsResponse* response) {
  return list_product_deployments_.Call(channel_.get(), context, request, response);
}

std::unique_ptr<grpc::ClientAsyncResponseReader<products_v1::ListProductDeploymentsResponse>>
ProductsStub::PrepareAsyncListProductDeployments(
    grpc::ClientContext* context, const products_v1::ListProductDeploymentsRequest& request,
    grpc::CompletionQueue* queue) {
  return list_product_deployments_.PrepareAsync<products_v1::ListProductDeploymentsResponse>(
      channel_.get(), context, request, queue);
}

// The member behind this method has a shorter name than the RPC; the constructor binds it to
// kGenerateProductDeploymentServiceAccountKey.
grpc::Status ProductsStub::GenerateProductDeploymentServiceAccountKey(
    grpc::ClientContext* context,
    const products_v1::GenerateProductDeploymentServiceAccountKeyRequest& request,
    products_v1::GenerateProductDeploymentServiceAccountKeyResponse* response) {
  return generate_service_account_key_.Call(channel_.get(), context, request, response);
}

std::unique_ptr<grpc::ClientAsyncResponseReader<
    products_v1::GenerateProductDeploymentServiceAccountKeyResponse>>
ProductsStub::PrepareAsyncGenerateProductDeploymentServiceAccountKey(
    grpc::ClientContext* context,
    const products_v1::GenerateProductDeploymentServiceAccountKeyRequest& request,
    grpc::CompletionQueue* queue) {
  return generate_service_account_key_
      .PrepareAsync<products_v1::GenerateProductDeploymentServiceAccountKeyResponse>(
          channel_.get(), context, request, queue);
}

// Asks once for the current state and does not wait for the end: an OK status with done still
// false is a normal answer. Repeating the call is the job of a polling loop such as WaitOperation,
// which by default pauses one second between polls.
grpc::Status ProductsStub::GetOperation(grpc::ClientContext* context,
                                        const longrunning::GetOperationRequest& request,
                                        longrunning::Operation* response) {
  return get_operation_.Call(channel_.get(), context, request, response);
}

// A loop built on this form has to prepare a new reader with a new context for each poll, because
// a reader delivers one answer.
std::unique_ptr<grpc::ClientAsyncResponseReader<longrunning::Operation>>
ProductsStub::PrepareAsyncGetOperation(grpc::ClientContext* context,
                                       const longrunning::GetOperationRequest& request,
                                       grpc::CompletionQueue* queue) {
  return get_operation_.PrepareAsync<longrunning::Operation>(channel_.get(), context, request,
                                                             queue);
}

// Takes its own share of the channel, so a GenStub and a ProductsStub can be built on the same
// channel and destroyed in either order.
GenStub::GenStub(const std::shared_ptr<grpc::ChannelInterface>& channel)
    : channel_(channel),
      deploy_product_documentation_(gen_methods::kDeployProductDocumentation, channel) {}

// Answers with an operation to be followed, like UpdateProduct. The RPC list in rpc.h has a
// GetOperation for the products and the define-build-deploy services, but none for this one.
grpc::Status GenStub::DeployProductDocumentation(
    grpc::ClientContext* context, const gen_v1::DeployProductDocumentationRequest& request,
    longrunning::Operation* response) {
  return deploy_product_documentation_.Call(channel_.get(), context, request, response);
}

std::unique_ptr<grpc::ClientAsyncResponseReader<longrunning::Operation>>
GenStub::PrepareAsyncDeployProductDocumentation(
    grpc::ClientContext* context, const gen_v1::DeployProductDocumentationRequest& request,
    grpc::CompletionQueue* queue) {
  return deploy_product_documentation_.PrepareAsync<longrunning::Operation>(channel_.get(), context,
                                                                            request, queue);
}

}  // namespace vyra::platform
