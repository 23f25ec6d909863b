/*
 * Lets server classes override single RPCs without generated code. A derived base calls AddUnary
 * in its constructor for each RPC, which stores a path, a member pointer and the service's address
 * with gRPC. When a call arrives, the stored lambda invokes the member pointer, and virtual
 * dispatch picks the override. All of this happens during construction, so an object is complete
 * before it is handed to a server builder.
 */
#ifndef VYRA_EMULATOR_SERVICE_BASES_H_
#define VYRA_EMULATOR_SERVICE_BASES_H_

// Server bases of the two platform services named "Service", for which gRPC's
// generator makes no code. They are written in the generator's shape: every
// RPC is a virtual method answering UNIMPLEMENTED until overridden.

#include <grpcpp/impl/codegen/proto_utils.h>
#include <grpcpp/impl/rpc_method.h>
#include <grpcpp/impl/service_type.h>
#include <grpcpp/server_context.h>
#include <grpcpp/support/method_handler.h>
#include <grpcpp/support/status.h>

#include "google/longrunning/operations.pb.h"
#include "vyra/os/resources/products/v1/products.pb.h"
#include "vyra/os/services/gen/v1/gen.pb.h"

namespace vyra::emulator {

namespace products_v1 = ::vyra::os::resources::products::v1;
namespace gen_v1 = ::vyra::os::services::gen::v1;
namespace longrunning = ::google::longrunning;

// Registers unary methods the way generated services do.
class HandWrittenService : public grpc::Service {
 protected:
  // Self, Request and Response are all deduced from the member pointer, so a caller writes only
  // the path and the method. Self must derive from HandWrittenService for the cast below to
  // compile. The path is kept as a pointer, not copied, so it has to outlive the service; a
  // constant does.
  template <typename Self, typename Request, typename Response>
  void AddUnary(const char* path,
                grpc::Status (Self::*method)(grpc::ServerContext*, const Request*, Response*)) {
    // AddMethod takes ownership of the method object, which in turn owns the handler. The handler
    // keeps the address of this service, so the object must stay where it is for as long as a
    // server uses it. The two MessageLite arguments are the base types through which gRPC reads
    // and writes the messages.
    AddMethod(new grpc::internal::RpcServiceMethod(
        path, grpc::internal::RpcMethod::NORMAL_RPC,
        new grpc::internal::RpcMethodHandler<Self, Request, Response, grpc::protobuf::MessageLite,
                                             grpc::protobuf::MessageLite>(
            [method](Self* service, grpc::ServerContext* context, const Request* request,
                     Response* response) { return (service->*method)(context, request, response); },
            static_cast<Self*>(this))));
  }
};

// vyra.os.resources.products.v1.Service.
class ProductsServiceBase : public HandWrittenService {
 public:
  // Registers the RPCs while the derived part does not exist yet. That works because only
  // addresses are stored here and no virtual method is called.
  ProductsServiceBase();
  ~ProductsServiceBase() override;

  // For this and the methods below, a synchronous gRPC server may run several calls at once on its
  // own threads, so an override that touches shared state has to lock it. The pointers belong to
  // gRPC and must not be kept after the return.
  virtual grpc::Status GetProtocolBuffer(grpc::ServerContext* context,
                                         const products_v1::GetProtocolBufferRequest* request,
                                         products_v1::ProtocolBuffer* response);
  virtual grpc::Status GetOrganisation(grpc::ServerContext* context,
                                       const products_v1::GetOrganisationRequest* request,
                                       products_v1::Organisation* response);
  virtual grpc::Status ListOrganisations(grpc::ServerContext* context,
                                         const products_v1::ListOrganisationsRequest* request,
                                         products_v1::ListOrganisationsResponse* response);
  virtual grpc::Status GetProduct(grpc::ServerContext* context,
                                  const products_v1::GetProductRequest* request,
                                  products_v1::Product* response);
  // Returns an Operation, so an override can answer before the update is finished, or at once with
  // an operation marked as done.
  virtual grpc::Status UpdateProduct(grpc::ServerContext* context,
                                     const products_v1::UpdateProductRequest* request,
                                     longrunning::Operation* response);
  virtual grpc::Status ListProducts(grpc::ServerContext* context,
                                    const products_v1::ListProductsRequest* request,
                                    products_v1::ListProductsResponse* response);
  virtual grpc::Status GetNeuron(grpc::ServerContext* context,
                                 const products_v1::GetNeuronRequest* request,
                                 products_v1::Neuron* response);
  virtual grpc::Status GetNeuronVersion(grpc::ServerContext* context,
                                        const products_v1::GetNeuronVersionRequest* request,
                                        products_v1::NeuronVersion* response);
  virtual grpc::Status ListNeuronVersions(grpc::ServerContext* context,
                                          const products_v1::ListNeuronVersionsRequest* request,
                                          products_v1::ListNeuronVersionsResponse* response);
  virtual grpc::Status CreateProductDeployment(
      grpc::ServerContext* context, const products_v1::CreateProductDeploymentRequest* request,
      longrunning::Operation* response);
  virtual grpc::Status ListProductDeployments(
      grpc::ServerContext* context, const products_v1::ListProductDeploymentsRequest* request,
      products_v1::ListProductDeploymentsResponse* response);
  virtual grpc::Status GenerateProductDeploymentServiceAccountKey(
      grpc::ServerContext* context,
      const products_v1::GenerateProductDeploymentServiceAccountKeyRequest* request,
      products_v1::GenerateProductDeploymentServiceAccountKeyResponse* response);
  // Looks up operations for this service, so an override that hands out unfinished ones elsewhere
  // needs this one overridden too.
  virtual grpc::Status GetOperation(grpc::ServerContext* context,
                                    const longrunning::GetOperationRequest* request,
                                    longrunning::Operation* response);
};

// vyra.os.services.gen.v1.Service.
class GenServiceBase : public HandWrittenService {
 public:
  // Registers its one RPC in the same way as ProductsServiceBase, with the same limits on moving
  // the object.
  GenServiceBase();
  ~GenServiceBase() override;

  virtual grpc::Status DeployProductDocumentation(
      grpc::ServerContext* context, const gen_v1::DeployProductDocumentationRequest* request,
      longrunning::Operation* response);
};

}  // namespace vyra::emulator

#endif  // VYRA_EMULATOR_SERVICE_BASES_H_
