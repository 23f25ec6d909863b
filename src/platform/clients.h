#ifndef VYRA_PLATFORM_CLIENTS_H_
#define VYRA_PLATFORM_CLIENTS_H_

#include <grpcpp/channel.h>
#include <grpcpp/client_context.h>
#include <grpcpp/completion_queue.h>
#include <grpcpp/support/async_unary_call.h>

#include <chrono>
#include <memory>
#include <string_view>

#include "http/client.h"
#include "platform/operations.h"
#include "platform/rpc.h"
#include "util/context.h"
#include "util/error.h"
#include "vyra/cl/services/gen/v1/gen.grpc.pb.h"

namespace vyra::platform {

namespace genlite_v1 = ::vyra::cl::services::gen::v1;

// Every unary call gets a deadline: long enough for the slowest platform
// answer, short enough that a peer that never answers cannot hang a command.
inline constexpr std::chrono::milliseconds kDefaultCallDeadline = std::chrono::minutes(5);

struct CallSettings {
  std::chrono::milliseconds deadline = kDefaultCallDeadline;
  // The address called and the setting that chose it, named in the hint of a
  // call that could not reach the service.
  std::string host;
  std::string host_setting;
  // The route to the host; a call that failed on a proxy's route names the
  // proxy and the variable that chose it instead of the host's setting.
  http::ProxyRoute proxy;
};

// The error of a failed call: a status error with the call's code and message.
Error StatusError(const grpc::Status& status);
// The same, with a hint naming the host and its setting when the service
// could not be reached; a message refused for its size gets a text naming the
// call and the limit.
Error CallError(const grpc::Status& status, const CallSettings& settings,
                std::string_view method_path = {});
// The error of a call given up because the command was cancelled.
Error CancelledCall(const CallSettings& settings, std::string_view method_path);

// Prepares a call's context: the outgoing metadata of `ctx` and the deadline.
// Refuses metadata that cannot travel in a header (a corrupted token).
Error PrepareCall(const Context& ctx, const CallSettings& settings, grpc::ClientContext& call);

// Waits for the one event of a started call on `queue`, cancelling the call
// once `ctx` is; true when it did. The queue is drained on return.
bool AwaitCall(const Context& ctx, grpc::ClientContext& call, grpc::CompletionQueue& queue);

// Makes one unary call of `rpc` over `channel`, its answer parsed into
// `response`. The call is started here and awaited on the caller's thread, so
// cancelling `ctx` ends it without a thread of its own.
Error CallUnary(const Context& ctx, grpc::ChannelInterface& channel, const CallSettings& settings,
                const ResolvedRpc& rpc, const google::protobuf::MessageLite& request,
                google::protobuf::MessageLite* response);

// What every client method is: `Call(ctx, *channel_, settings_, rpc::kGetProduct, request)`.
template <typename Req, typename Resp>
Result<Resp> Call(const Context& ctx, grpc::ChannelInterface& channel, const CallSettings& settings,
                  const Rpc<Req, Resp>& rpc, const Req& request) {
  Result<ResolvedRpc> resolved = Resolve(rpc);
  if (!resolved) return resolved.error();
  Resp response;
  if (Error error = CallUnary(ctx, channel, settings, *resolved, request, &response)) return error;
  return response;
}

// Which connections a client is made with, by the size of the messages its
// calls carry (see connection.h): the factory opens those.
enum class ClientConnections { kSmall, kLarge, kBoth };

// Client of the product-resources service.
class ProductsClient : public OperationGetter {
 public:
  static constexpr ClientConnections kConnections = ClientConnections::kSmall;

  explicit ProductsClient(std::shared_ptr<grpc::Channel> channel, CallSettings settings = {});

  Result<products_v1::ProtocolBuffer> GetProtocolBuffer(
      const Context& ctx, const products_v1::GetProtocolBufferRequest& request);
  Result<products_v1::Organisation> GetOrganisation(
      const Context& ctx, const products_v1::GetOrganisationRequest& request);
  Result<products_v1::ListOrganisationsResponse> ListOrganisations(
      const Context& ctx, const products_v1::ListOrganisationsRequest& request);
  Result<products_v1::Product> GetProduct(const Context& ctx,
                                          const products_v1::GetProductRequest& request);
  Result<longrunning::Operation> UpdateProduct(const Context& ctx,
                                               const products_v1::UpdateProductRequest& request);
  Result<products_v1::ListProductsResponse> ListProducts(
      const Context& ctx, const products_v1::ListProductsRequest& request);
  Result<products_v1::Neuron> GetNeuron(const Context& ctx,
                                        const products_v1::GetNeuronRequest& request);
  Result<products_v1::NeuronVersion> GetNeuronVersion(
      const Context& ctx, const products_v1::GetNeuronVersionRequest& request);
  Result<products_v1::ListNeuronVersionsResponse> ListNeuronVersions(
      const Context& ctx, const products_v1::ListNeuronVersionsRequest& request);
  Result<longrunning::Operation> CreateProductDeployment(
      const Context& ctx, const products_v1::CreateProductDeploymentRequest& request);
  Result<products_v1::ListProductDeploymentsResponse> ListProductDeployments(
      const Context& ctx, const products_v1::ListProductDeploymentsRequest& request);
  Result<products_v1::GenerateProductDeploymentServiceAccountKeyResponse>
  GenerateProductDeploymentServiceAccountKey(
      const Context& ctx,
      const products_v1::GenerateProductDeploymentServiceAccountKeyRequest& request);
  Result<longrunning::Operation> GetOperation(
      const Context& ctx, const longrunning::GetOperationRequest& request) override;

  const std::shared_ptr<grpc::Channel>& Channel() const { return channel_; }

 private:
  std::shared_ptr<grpc::Channel> channel_;
  CallSettings settings_;
};

// Client of the define-build-deploy service.
class DbdClient : public OperationGetter {
 public:
  static constexpr ClientConnections kConnections = ClientConnections::kBoth;

  // Every call over `channel`.
  explicit DbdClient(std::shared_ptr<grpc::Channel> channel, CallSettings settings = {});
  // RunDefine and the polls (a first definition's answer holds its template
  // files) over `large_channel`; RunBuild and RunDeploy (its variable file is
  // read only up to 1 MB) over `channel`.
  DbdClient(std::shared_ptr<grpc::Channel> channel, std::shared_ptr<grpc::Channel> large_channel,
            CallSettings settings);

  Result<longrunning::Operation> RunDefine(const Context& ctx,
                                           const dbd_v1::RunDefineRequest& request);
  Result<longrunning::Operation> RunBuild(const Context& ctx,
                                          const dbd_v1::RunBuildRequest& request);
  Result<longrunning::Operation> RunDeploy(const Context& ctx,
                                           const dbd_v1::RunDeployRequest& request);
  Result<longrunning::Operation> GetOperation(
      const Context& ctx, const longrunning::GetOperationRequest& request) override;

  const std::shared_ptr<grpc::Channel>& Channel() const { return channel_; }

 private:
  std::shared_ptr<grpc::Channel> channel_;
  std::shared_ptr<grpc::Channel> large_channel_;
  CallSettings settings_;
};

// Client of the generation service; its operations are polled through the
// products service.
class GenClient {
 public:
  static constexpr ClientConnections kConnections = ClientConnections::kSmall;

  explicit GenClient(std::shared_ptr<grpc::Channel> channel, CallSettings settings = {});

  Result<longrunning::Operation> DeployProductDocumentation(
      const Context& ctx, const gen_v1::DeployProductDocumentationRequest& request);

  const std::shared_ptr<grpc::Channel>& Channel() const { return channel_; }

 private:
  std::shared_ptr<grpc::Channel> channel_;
  CallSettings settings_;
};

// Client of the lite generation service, which no command calls yet; it
// hands out its stub.
class GenLiteClient {
 public:
  static constexpr ClientConnections kConnections = ClientConnections::kSmall;

  explicit GenLiteClient(std::shared_ptr<grpc::Channel> channel);

  genlite_v1::Gen::Stub& Stub() { return *stub_; }
  const std::shared_ptr<grpc::Channel>& Channel() const { return channel_; }

 private:
  std::shared_ptr<grpc::Channel> channel_;
  std::unique_ptr<genlite_v1::Gen::Stub> stub_;
};

// Client of the templates service: the kickstarter files, which come whole
// in each answer.
class TemplatesClient {
 public:
  static constexpr ClientConnections kConnections = ClientConnections::kLarge;

  explicit TemplatesClient(std::shared_ptr<grpc::Channel> channel, CallSettings settings = {});

  Result<templates_v1::Template> GenerateProtoKickstarter(
      const Context& ctx, const templates_v1::GenerateProtoKickstarterRequest& request);
  Result<templates_v1::Template> GenerateServerKickstarter(
      const Context& ctx, const templates_v1::GenerateServerKickstarterRequest& request);
  Result<templates_v1::Template> GenerateExcelKickstarter(
      const Context& ctx, const templates_v1::GenerateExcelKickstarterRequest& request);
  Result<templates_v1::Template> GenerateConsoleKickstarter(
      const Context& ctx, const templates_v1::GenerateConsoleKickstarterRequest& request);
  Result<templates_v1::Template> GenerateRShinyKickstarter(
      const Context& ctx, const templates_v1::GenerateRShinyKickstarterRequest& request);
  Result<templates_v1::Template> GenerateStreamlitKickstarter(
      const Context& ctx, const templates_v1::GenerateStreamlitKickstarterRequest& request);
  Result<templates_v1::Template> GenerateScriptJobKickstarter(
      const Context& ctx, const templates_v1::GenerateScriptJobKickstarterRequest& request);
  Result<templates_v1::Template> GenerateClientKickstarter(
      const Context& ctx, const templates_v1::GenerateClientKickstarterRequest& request);

  const std::shared_ptr<grpc::Channel>& Channel() const { return channel_; }

 private:
  std::shared_ptr<grpc::Channel> channel_;
  CallSettings settings_;
};

}  // namespace vyra::platform

#endif  // VYRA_PLATFORM_CLIENTS_H_
