#ifndef VYRA_PLATFORM_RPC_H_
#define VYRA_PLATFORM_RPC_H_

// The platform's unary RPCs, named once for the client and the emulator.
//
// An Rpc names a method by its service and its name and carries its request
// and response types; its path is looked up in the generated descriptor pool
// and checked against those types, so a name or a type that does not match the
// schemas fails every call of it (and the emulator's start) instead of calling
// a path that no server serves. This also serves the two services named
// "Service", for which gRPC's generator makes no code (see CMakeLists.txt).

#include <grpcpp/channel.h>
#include <grpcpp/client_context.h>
#include <grpcpp/support/status.h>

#include <memory>
#include <string_view>
#include <tuple>
#include <utility>

#include "google/longrunning/operations.pb.h"
#include "util/error.h"
#include "vyra/os/resources/products/v1/products.pb.h"
#include "vyra/os/services/dbd/v1/dbd.pb.h"
#include "vyra/os/services/gen/v1/gen.pb.h"
#include "vyra/os/services/templates/v1/templates.pb.h"

namespace google::protobuf {
class Descriptor;
class MessageLite;
class MethodDescriptor;
}  // namespace google::protobuf

namespace vyra::platform {

namespace products_v1 = ::vyra::os::resources::products::v1;
namespace gen_v1 = ::vyra::os::services::gen::v1;
namespace dbd_v1 = ::vyra::os::services::dbd::v1;
namespace templates_v1 = ::vyra::os::services::templates::v1;
namespace longrunning = ::google::longrunning;

template <typename Req, typename Resp>
struct Rpc {
  using Request = Req;
  using Response = Resp;
  // The service's full name ("vyra.os.resources.products.v1.Service") and the
  // method's name in it ("GetProduct").
  std::string_view service;
  std::string_view method;
};

// A method found in the descriptor pool; `path` ("/<service>/<method>", what
// gRPC calls) lives as long as the program.
struct ResolvedRpc {
  const google::protobuf::MethodDescriptor* descriptor = nullptr;
  const char* path = nullptr;
};

// Finds `service`.`method` in the generated pool; an internal error when it is
// not there, is not unary, or takes or answers other types.
Result<ResolvedRpc> ResolveRpc(std::string_view service, std::string_view method,
                               const google::protobuf::Descriptor* request,
                               const google::protobuf::Descriptor* response);

template <typename Req, typename Resp>
Result<ResolvedRpc> Resolve(const Rpc<Req, Resp>& rpc) {
  return ResolveRpc(rpc.service, rpc.method, Req::descriptor(), Resp::descriptor());
}

// A blocking call of `path` on `channel` with gRPC's own status, for peers
// that bring their own context (the emulator's tests, the benchmarks).
grpc::Status BlockingCall(grpc::ChannelInterface& channel, const char* path,
                          grpc::ClientContext* context,
                          const google::protobuf::MessageLite& request,
                          google::protobuf::MessageLite* response);

// A stub of any of the services below: `stub.Call(rpc::kGetProduct, context,
// request, &product)`.
class BlockingStub {
 public:
  explicit BlockingStub(std::shared_ptr<grpc::ChannelInterface> channel)
      : channel_(std::move(channel)) {}

  template <typename Req, typename Resp>
  grpc::Status Call(const Rpc<Req, Resp>& rpc, grpc::ClientContext* context, const Req& request,
                    Resp* response) {
    Result<ResolvedRpc> resolved = Resolve(rpc);
    if (!resolved) return {grpc::StatusCode::INTERNAL, resolved.error().Text()};
    return BlockingCall(*channel_, resolved->path, context, request, response);
  }

 private:
  std::shared_ptr<grpc::ChannelInterface> channel_;
};

namespace rpc {

inline constexpr std::string_view kProducts = "vyra.os.resources.products.v1.Service";
inline constexpr std::string_view kGen = "vyra.os.services.gen.v1.Service";
inline constexpr std::string_view kDbd = "vyra.os.services.dbd.v1.DefineBuildDeploy";
inline constexpr std::string_view kTemplates = "vyra.os.services.templates.v1.TemplatesService";

inline constexpr Rpc<products_v1::GetProtocolBufferRequest, products_v1::ProtocolBuffer>
    kGetProtocolBuffer{kProducts, "GetProtocolBuffer"};
inline constexpr Rpc<products_v1::GetOrganisationRequest, products_v1::Organisation>
    kGetOrganisation{kProducts, "GetOrganisation"};
inline constexpr Rpc<products_v1::ListOrganisationsRequest, products_v1::ListOrganisationsResponse>
    kListOrganisations{kProducts, "ListOrganisations"};
inline constexpr Rpc<products_v1::GetProductRequest, products_v1::Product> kGetProduct{
    kProducts, "GetProduct"};
inline constexpr Rpc<products_v1::UpdateProductRequest, longrunning::Operation> kUpdateProduct{
    kProducts, "UpdateProduct"};
inline constexpr Rpc<products_v1::ListProductsRequest, products_v1::ListProductsResponse>
    kListProducts{kProducts, "ListProducts"};
inline constexpr Rpc<products_v1::GetNeuronRequest, products_v1::Neuron> kGetNeuron{kProducts,
                                                                                    "GetNeuron"};
inline constexpr Rpc<products_v1::GetNeuronVersionRequest, products_v1::NeuronVersion>
    kGetNeuronVersion{kProducts, "GetNeuronVersion"};
inline constexpr Rpc<products_v1::ListNeuronVersionsRequest,
                     products_v1::ListNeuronVersionsResponse>
    kListNeuronVersions{kProducts, "ListNeuronVersions"};
inline constexpr Rpc<products_v1::CreateProductDeploymentRequest, longrunning::Operation>
    kCreateProductDeployment{kProducts, "CreateProductDeployment"};
inline constexpr Rpc<products_v1::ListProductDeploymentsRequest,
                     products_v1::ListProductDeploymentsResponse>
    kListProductDeployments{kProducts, "ListProductDeployments"};
inline constexpr Rpc<products_v1::GenerateProductDeploymentServiceAccountKeyRequest,
                     products_v1::GenerateProductDeploymentServiceAccountKeyResponse>
    kGenerateProductDeploymentServiceAccountKey{kProducts,
                                                "GenerateProductDeploymentServiceAccountKey"};
inline constexpr Rpc<longrunning::GetOperationRequest, longrunning::Operation> kGetOperation{
    kProducts, "GetOperation"};

inline constexpr Rpc<gen_v1::DeployProductDocumentationRequest, longrunning::Operation>
    kDeployProductDocumentation{kGen, "DeployProductDocumentation"};

inline constexpr Rpc<dbd_v1::RunDefineRequest, longrunning::Operation> kRunDefine{kDbd,
                                                                                  "RunDefine"};
inline constexpr Rpc<dbd_v1::RunBuildRequest, longrunning::Operation> kRunBuild{kDbd, "RunBuild"};
inline constexpr Rpc<dbd_v1::RunDeployRequest, longrunning::Operation> kRunDeploy{kDbd,
                                                                                  "RunDeploy"};
inline constexpr Rpc<longrunning::GetOperationRequest, longrunning::Operation> kDbdGetOperation{
    kDbd, "GetOperation"};

inline constexpr Rpc<templates_v1::GenerateProtoKickstarterRequest, templates_v1::Template>
    kGenerateProtoKickstarter{kTemplates, "GenerateProtoKickstarter"};
inline constexpr Rpc<templates_v1::GenerateServerKickstarterRequest, templates_v1::Template>
    kGenerateServerKickstarter{kTemplates, "GenerateServerKickstarter"};
inline constexpr Rpc<templates_v1::GenerateExcelKickstarterRequest, templates_v1::Template>
    kGenerateExcelKickstarter{kTemplates, "GenerateExcelKickstarter"};
inline constexpr Rpc<templates_v1::GenerateConsoleKickstarterRequest, templates_v1::Template>
    kGenerateConsoleKickstarter{kTemplates, "GenerateConsoleKickstarter"};
inline constexpr Rpc<templates_v1::GenerateRShinyKickstarterRequest, templates_v1::Template>
    kGenerateRShinyKickstarter{kTemplates, "GenerateRShinyKickstarter"};
inline constexpr Rpc<templates_v1::GenerateStreamlitKickstarterRequest, templates_v1::Template>
    kGenerateStreamlitKickstarter{kTemplates, "GenerateStreamlitKickstarter"};
inline constexpr Rpc<templates_v1::GenerateScriptJobKickstarterRequest, templates_v1::Template>
    kGenerateScriptJobKickstarter{kTemplates, "GenerateScriptJobKickstarter"};
inline constexpr Rpc<templates_v1::GenerateClientKickstarterRequest, templates_v1::Template>
    kGenerateClientKickstarter{kTemplates, "GenerateClientKickstarter"};

// Every RPC above, for the check that each is in the schemas.
inline constexpr auto kAll = std::make_tuple(
    kGetProtocolBuffer, kGetOrganisation, kListOrganisations, kGetProduct, kUpdateProduct,
    kListProducts, kGetNeuron, kGetNeuronVersion, kListNeuronVersions, kCreateProductDeployment,
    kListProductDeployments, kGenerateProductDeploymentServiceAccountKey, kGetOperation,
    kDeployProductDocumentation, kRunDefine, kRunBuild, kRunDeploy, kDbdGetOperation,
    kGenerateProtoKickstarter, kGenerateServerKickstarter, kGenerateExcelKickstarter,
    kGenerateConsoleKickstarter, kGenerateRShinyKickstarter, kGenerateStreamlitKickstarter,
    kGenerateScriptJobKickstarter, kGenerateClientKickstarter);

}  // namespace rpc

}  // namespace vyra::platform

#endif  // VYRA_PLATFORM_RPC_H_
