/*
 * Lets client code call the product-resources and generation services over a gRPC channel, either
 * blocking or through a completion queue. Each stub is built from a shared channel and keeps it
 * beside one UnaryMethod per RPC, which pairs a method path with its registration on a channel. A
 * blocking call fills the response and returns a status. A prepared call sends nothing yet: the
 * caller runs StartCall on the returned reader, then Finish with a tag, and waits for that tag on
 * the queue. Every call needs a fresh ClientContext, which also carries its deadline and metadata.
 */
#ifndef VYRA_PLATFORM_SERVICE_STUBS_H_
#define VYRA_PLATFORM_SERVICE_STUBS_H_

// Client stubs of the two platform services named "Service". gRPC's C++
// generator nests a class called Service inside the service's own class, which
// does not compile when the service itself is called Service, so these stubs
// are written here in the generator's shape: per RPC on the method path the
// platform serves, a blocking method and one preparing an asynchronous call.

#include <grpcpp/channel.h>
#include <grpcpp/client_context.h>
#include <grpcpp/completion_queue.h>
#include <grpcpp/impl/codegen/client_unary_call.h>
#include <grpcpp/impl/codegen/proto_utils.h>
#include <grpcpp/impl/codegen/rpc_method.h>
#include <grpcpp/support/async_unary_call.h>
#include <grpcpp/support/status.h>

#include <memory>

#include "google/longrunning/operations.pb.h"
#include "vyra/os/resources/products/v1/products.pb.h"
#include "vyra/os/services/gen/v1/gen.pb.h"

namespace vyra::platform {

namespace products_v1 = ::vyra::os::resources::products::v1;
namespace gen_v1 = ::vyra::os::services::gen::v1;
namespace longrunning = ::google::longrunning;

// Method paths of the product-resources service.
namespace products_methods {
// A path is a slash, the full protobuf service name, a slash and the RPC name. The compiler cannot
// check it against the server: a misspelt path builds and then fails at run time, normally with
// UNIMPLEMENTED. The arrays have static storage, which matters because RpcMethod keeps the pointer
// and not a copy of the text.
inline constexpr char kGetProtocolBuffer[] =
    "/vyra.os.resources.products.v1.Service/GetProtocolBuffer";
inline constexpr char kGetOrganisation[] = "/vyra.os.resources.products.v1.Service/GetOrganisation";
inline constexpr char kListOrganisations[] =
    "/vyra.os.resources.products.v1.Service/ListOrganisations";
inline constexpr char kGetProduct[] = "/vyra.os.resources.products.v1.Service/GetProduct";
inline constexpr char kUpdateProduct[] = "/vyra.os.resources.products.v1.Service/UpdateProduct";
inline constexpr char kListProducts[] = "/vyra.os.resources.products.v1.Service/ListProducts";
inline constexpr char kGetNeuron[] = "/vyra.os.resources.products.v1.Service/GetNeuron";
inline constexpr char kGetNeuronVersion[] =
    "/vyra.os.resources.products.v1.Service/GetNeuronVersion";
inline constexpr char kListNeuronVersions[] =
    "/vyra.os.resources.products.v1.Service/ListNeuronVersions";
inline constexpr char kCreateProductDeployment[] =
    "/vyra.os.resources.products.v1.Service/CreateProductDeployment";
inline constexpr char kListProductDeployments[] =
    "/vyra.os.resources.products.v1.Service/ListProductDeployments";
inline constexpr char kGenerateProductDeploymentServiceAccountKey[] =
    "/vyra.os.resources.products.v1.Service/GenerateProductDeploymentServiceAccountKey";
// GetOperation is addressed on the products service itself, although its messages come from
// google.longrunning. A stock Operations stub would send to
// /google.longrunning.Operations/GetOperation, which is a different method.
inline constexpr char kGetOperation[] = "/vyra.os.resources.products.v1.Service/GetOperation";
}  // namespace products_methods

// Method path of the generation service's one RPC the client calls.
namespace gen_methods {
// This service is also called Service, so only the package in front of it tells its paths from the
// product ones.
inline constexpr char kDeployProductDocumentation[] =
    "/vyra.os.services.gen.v1.Service/DeployProductDocumentation";
}  // namespace gen_methods

// One unary method on a channel, called the way generated stubs call it.
class UnaryMethod {
 public:
  // Registers the path on the channel while constructing the RpcMethod. The path pointer must
  // outlive this object, as the constants above do. The channel itself is not kept here, so
  // callers pass it in again for each call, and it has to be the channel used here because the
  // registration belongs to it.
  UnaryMethod(const char* path, const std::shared_ptr<grpc::ChannelInterface>& channel)
      : method_(path, grpc::internal::RpcMethod::NORMAL_RPC, channel) {}

  // Response comes first among the template parameters because no argument mentions it: callers
  // name it, as in PrepareAsync<Product>(...), and Request is deduced. The context and the queue
  // must stay alive until the call has finished.
  template <typename Response, typename Request>
  std::unique_ptr<grpc::ClientAsyncResponseReader<Response>> PrepareAsync(
      grpc::ChannelInterface* channel, grpc::ClientContext* context, const Request& request,
      grpc::CompletionQueue* queue) const {
    // Create builds the reader without starting the call, unlike the Async form of generated
    // stubs, which starts it at once. The response and status objects later given to Finish must
    // stay valid until the tag comes back from the queue. MessageLite as both base types selects
    // gRPC's protobuf serialization for whatever message types are used.
    return std::unique_ptr<grpc::ClientAsyncResponseReader<Response>>(
        grpc::internal::ClientAsyncResponseReaderHelper::Create<
            Response, Request, grpc::protobuf::MessageLite, grpc::protobuf::MessageLite>(
            channel, queue, method_, context, request));
  }

  // Blocks the calling thread until the RPC ends, so without a deadline on the context it can wait
  // indefinitely. Both message types are deduced from the arguments, and the response should be
  // read only when the returned status is OK.
  template <typename Request, typename Response>
  grpc::Status Call(grpc::ChannelInterface* channel, grpc::ClientContext* context,
                    const Request& request, Response* response) const {
    // Network and server failures come back as a non-OK status and not as an exception. gRPC runs
    // the call on a completion queue of its own, so no queue is needed from the caller.
    return grpc::internal::BlockingUnaryCall<Request, Response, grpc::protobuf::MessageLite,
                                             grpc::protobuf::MessageLite>(channel, method_, context,
                                                                          request, response);
  }

 private:
  // Set once by the constructor and only read by the const methods above, so one UnaryMethod can
  // serve many calls, each with its own context.
  grpc::internal::RpcMethod method_;
};

// Stub of vyra.os.resources.products.v1.Service.
class ProductsStub {
 public:
  // Takes the channel as a shared pointer, so several stubs can use one channel and none of them
  // has to outlive the others.
  explicit ProductsStub(const std::shared_ptr<grpc::ChannelInterface>& channel);

  // The blocking methods of this stub share this shape: the caller owns context, request and
  // response, and the result of the RPC is split between the returned status and the response
  // message.
  grpc::Status GetProtocolBuffer(grpc::ClientContext* context,
                                 const products_v1::GetProtocolBufferRequest& request,
                                 products_v1::ProtocolBuffer* response);
  // The prepared twin takes a queue in place of the response. The response object is supplied
  // later, to the reader's Finish, and the status arrives there too.
  std::unique_ptr<grpc::ClientAsyncResponseReader<products_v1::ProtocolBuffer>>
  PrepareAsyncGetProtocolBuffer(grpc::ClientContext* context,
                                const products_v1::GetProtocolBufferRequest& request,
                                grpc::CompletionQueue* queue);
  grpc::Status GetOrganisation(grpc::ClientContext* context,
                               const products_v1::GetOrganisationRequest& request,
                               products_v1::Organisation* response);
  std::unique_ptr<grpc::ClientAsyncResponseReader<products_v1::Organisation>>
  PrepareAsyncGetOrganisation(grpc::ClientContext* context,
                              const products_v1::GetOrganisationRequest& request,
                              grpc::CompletionQueue* queue);
  grpc::Status ListOrganisations(grpc::ClientContext* context,
                                 const products_v1::ListOrganisationsRequest& request,
                                 products_v1::ListOrganisationsResponse* response);
  std::unique_ptr<grpc::ClientAsyncResponseReader<products_v1::ListOrganisationsResponse>>
  PrepareAsyncListOrganisations(grpc::ClientContext* context,
                                const products_v1::ListOrganisationsRequest& request,
                                grpc::CompletionQueue* queue);
  grpc::Status GetProduct(grpc::ClientContext* context,
                          const products_v1::GetProductRequest& request,
                          products_v1::Product* response);
  std::unique_ptr<grpc::ClientAsyncResponseReader<products_v1::Product>> PrepareAsyncGetProduct(
      grpc::ClientContext* context, const products_v1::GetProductRequest& request,
      grpc::CompletionQueue* queue);
  // Answers with a long-running operation and not with the product. An OK status therefore says
  // only that the RPC itself succeeded; whether the update is finished, and whether it failed, is
  // told by the operation's done flag and its error or response.
  grpc::Status UpdateProduct(grpc::ClientContext* context,
                             const products_v1::UpdateProductRequest& request,
                             longrunning::Operation* response);
  // The tag from the queue marks the end of this RPC, not of the update, which may still be
  // running when the operation message arrives.
  std::unique_ptr<grpc::ClientAsyncResponseReader<longrunning::Operation>>
  PrepareAsyncUpdateProduct(grpc::ClientContext* context,
                            const products_v1::UpdateProductRequest& request,
                            grpc::CompletionQueue* queue);
  grpc::Status ListProducts(grpc::ClientContext* context,
                            const products_v1::ListProductsRequest& request,
                            products_v1::ListProductsResponse* response);
  std::unique_ptr<grpc::ClientAsyncResponseReader<products_v1::ListProductsResponse>>
  PrepareAsyncListProducts(grpc::ClientContext* context,
                           const products_v1::ListProductsRequest& request,
                           grpc::CompletionQueue* queue);
  grpc::Status GetNeuron(grpc::ClientContext* context, const products_v1::GetNeuronRequest& request,
                         products_v1::Neuron* response);
  std::unique_ptr<grpc::ClientAsyncResponseReader<products_v1::Neuron>> PrepareAsyncGetNeuron(
      grpc::ClientContext* context, const products_v1::GetNeuronRequest& request,
      grpc::CompletionQueue* queue);
  grpc::Status GetNeuronVersion(grpc::ClientContext* context,
                                const products_v1::GetNeuronVersionRequest& request,
                                products_v1::NeuronVersion* response);
  std::unique_ptr<grpc::ClientAsyncResponseReader<products_v1::NeuronVersion>>
  PrepareAsyncGetNeuronVersion(grpc::ClientContext* context,
                               const products_v1::GetNeuronVersionRequest& request,
                               grpc::CompletionQueue* queue);
  grpc::Status ListNeuronVersions(grpc::ClientContext* context,
                                  const products_v1::ListNeuronVersionsRequest& request,
                                  products_v1::ListNeuronVersionsResponse* response);
  std::unique_ptr<grpc::ClientAsyncResponseReader<products_v1::ListNeuronVersionsResponse>>
  PrepareAsyncListNeuronVersions(grpc::ClientContext* context,
                                 const products_v1::ListNeuronVersionsRequest& request,
                                 grpc::CompletionQueue* queue);
  // Returns an operation as UpdateProduct does, so the deployment may not exist yet when this call
  // returns OK.
  grpc::Status CreateProductDeployment(grpc::ClientContext* context,
                                       const products_v1::CreateProductDeploymentRequest& request,
                                       longrunning::Operation* response);
  std::unique_ptr<grpc::ClientAsyncResponseReader<longrunning::Operation>>
  PrepareAsyncCreateProductDeployment(grpc::ClientContext* context,
                                      const products_v1::CreateProductDeploymentRequest& request,
                                      grpc::CompletionQueue* queue);
  grpc::Status ListProductDeployments(grpc::ClientContext* context,
                                      const products_v1::ListProductDeploymentsRequest& request,
                                      products_v1::ListProductDeploymentsResponse* response);
  std::unique_ptr<grpc::ClientAsyncResponseReader<products_v1::ListProductDeploymentsResponse>>
  PrepareAsyncListProductDeployments(grpc::ClientContext* context,
                                     const products_v1::ListProductDeploymentsRequest& request,
                                     grpc::CompletionQueue* queue);
  // The only products RPC here whose stored method has a shortened name,
  // generate_service_account_key_; the path sent is still the full one.
  grpc::Status GenerateProductDeploymentServiceAccountKey(
      grpc::ClientContext* context,
      const products_v1::GenerateProductDeploymentServiceAccountKeyRequest& request,
      products_v1::GenerateProductDeploymentServiceAccountKeyResponse* response);
  std::unique_ptr<grpc::ClientAsyncResponseReader<
      products_v1::GenerateProductDeploymentServiceAccountKeyResponse>>
  PrepareAsyncGenerateProductDeploymentServiceAccountKey(
      grpc::ClientContext* context,
      const products_v1::GenerateProductDeploymentServiceAccountKeyRequest& request,
      grpc::CompletionQueue* queue);
  // Reads the present state of an operation by its name. One reply is a snapshot: while done is
  // false the caller has to ask again, using a new context for each request.
  grpc::Status GetOperation(grpc::ClientContext* context,
                            const longrunning::GetOperationRequest& request,
                            longrunning::Operation* response);
  // Suits polling without holding a thread: each round prepares a new reader, and a later round
  // starts only after the tag of the earlier one has been seen.
  std::unique_ptr<grpc::ClientAsyncResponseReader<longrunning::Operation>> PrepareAsyncGetOperation(
      grpc::ClientContext* context, const longrunning::GetOperationRequest& request,
      grpc::CompletionQueue* queue);

 private:
  // Declared before the UnaryMethod members so that it is initialised first and destroyed last.
  // The registrations they hold belong to a channel, which must stay alive as long as they are
  // used.
  std::shared_ptr<grpc::ChannelInterface> channel_;
  // All these members have the same type, so the compiler does not notice a swapped one. Adding an
  // RPC takes a path constant, a member here, its initialiser with that constant, and the two
  // methods.
  UnaryMethod get_protocol_buffer_;
  UnaryMethod get_organisation_;
  UnaryMethod list_organisations_;
  UnaryMethod get_product_;
  UnaryMethod update_product_;
  UnaryMethod list_products_;
  UnaryMethod get_neuron_;
  UnaryMethod get_neuron_version_;
  UnaryMethod list_neuron_versions_;
  UnaryMethod create_product_deployment_;
  UnaryMethod list_product_deployments_;
  UnaryMethod generate_service_account_key_;
  UnaryMethod get_operation_;
};

// Stub of vyra.os.services.gen.v1.Service, reduced to the RPC the client calls.
class GenStub {
 public:
  // Can be given the same channel as a ProductsStub, since the service is chosen by the method
  // path and not by the channel.
  explicit GenStub(const std::shared_ptr<grpc::ChannelInterface>& channel);

  // OK means that the deployment request was answered with an operation; its done flag, then error
  // or response, tell how the work itself went.
  grpc::Status DeployProductDocumentation(grpc::ClientContext* context,
                                          const gen_v1::DeployProductDocumentationRequest& request,
                                          longrunning::Operation* response);
  // As with the products stub, the reader must be started by the caller before Finish is called on
  // it.
  std::unique_ptr<grpc::ClientAsyncResponseReader<longrunning::Operation>>
  PrepareAsyncDeployProductDocumentation(grpc::ClientContext* context,
                                         const gen_v1::DeployProductDocumentationRequest& request,
                                         grpc::CompletionQueue* queue);

 private:
  // Shared ownership keeps the channel open for this stub even when the code that created it has
  // let go, and its place before the method keeps the destruction order right.
  std::shared_ptr<grpc::ChannelInterface> channel_;
  UnaryMethod deploy_product_documentation_;
};

}  // namespace vyra::platform

#endif  // VYRA_PLATFORM_SERVICE_STUBS_H_
