/*
 * Makes the platform's unary gRPC calls cancellable and puts their failures into words a user can
 * act on. A client method picks a channel and an RPC constant and hands them to Call with its
 * settings. CallUnary is the untyped core: it checks and attaches metadata, starts the call on a
 * completion queue of its own, waits in AwaitCall while watching the cancellation switch, and then
 * maps the final status. CallError does that mapping, trying the most specific explanation first
 * and falling back to the peer's text made printable. Each call has its own context, queue and
 * status, so calls share only the channels and settings held by the client.
 */
#include "platform/clients.h"

#include <grpcpp/impl/codegen/proto_utils.h>
#include <grpcpp/impl/codegen/rpc_method.h>

#include <cstdio>
#include <optional>
#include <string>
#include <utility>

#include "platform/connection.h"
#include "util/text.h"

namespace vyra::platform {
namespace {

// Header values must be visible ASCII (or blanks); anything else would be
// refused by the transport with a less helpful message.
bool ValidMetadataValue(const std::string& value) {
  // Reading bytes as unsigned keeps those above 0x7f from turning negative where char is signed.
  // An empty value passes; a tab or a line break does not.
  for (unsigned char c : value) {
    if (c < 0x20 || c > 0x7e) return false;
  }
  return true;
}

// HTTP/2 header names are lower case, so a key with a capital letter is refused here rather than
// folded: "x-id" passes, "X-Id" does not.
bool ValidMetadataKey(const std::string& key) {
  if (key.empty()) return false;
  for (unsigned char c : key) {
    bool allowed =
        (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.';
    if (!allowed) return false;
  }
  return true;
}

// How long a call waits for its answer before looking at the cancellation
// switch again.
constexpr std::chrono::milliseconds kCancelSlice{50};

// "GetProduct call to host:443", naming what a cancelled or refused call was.
std::string CallName(const CallSettings& settings, std::string_view method_path) {
  // "/a.b.C/GetProduct" gives "GetProduct". Without a slash, rfind returns npos and adding 1 wraps
  // to 0, so the whole text is kept; a path that is empty or ends in a slash leaves nothing, and
  // the word "platform" stands in.
  std::string_view method = method_path.substr(method_path.rfind('/') + 1);
  if (method.empty()) method = "platform";
  if (settings.host.empty()) return fmt::format("{} call", method);
  return fmt::format("{} call to {}", method, settings.host);
}

// Only exact multiples are shortened, so no size is rounded: 4194304 becomes "4 MB", while 4194305
// stays "4194305 bytes".
std::string Megabytes(long long bytes) {
  constexpr long long kMegabyte = 1024 * 1024;
  if (bytes % kMegabyte == 0) return fmt::format("{} MB", bytes / kMegabyte);
  return fmt::format("{} bytes", bytes);
}

// substr cuts the count to what is there, so a text shorter than the prefix simply compares
// unequal.
bool StartsWith(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

// The size and the limit of gRPC's "... larger than max (<size> vs. <limit>)".
std::optional<std::pair<long long, long long>> SizeAndLimit(const std::string& message) {
  long long size = 0;
  long long limit = 0;
  // The search starts from the end, so earlier parentheses in the message do no harm. For
  // "(5000000 vs. 4194304)" sscanf converts two numbers and the pair is 5000000 and 4194304; any
  // other count means the wording is different and gives no result.
  const std::size_t open = message.rfind('(');
  if (open == std::string::npos ||
      std::sscanf(message.c_str() + open, "(%lld vs. %lld)", &size, &limit) != 2) {
    return std::nullopt;
  }
  return std::make_pair(size, limit);
}

// gRPC's own words for a message over the limit name neither the call nor the
// limit in a way a user can act on.
std::optional<Error> OversizedMessage(const grpc::Status& status, const CallSettings& settings,
                                      std::string_view method_path) {
  // Returns nothing unless both the code and the wording match, because a server may use
  // RESOURCE_EXHAUSTED for reasons of its own, such as a quota. CallError then goes on to its
  // other explanations.
  if (status.error_code() != grpc::StatusCode::RESOURCE_EXHAUSTED) return std::nullopt;
  const std::string& message = status.error_message();
  const std::string call = CallName(settings, method_path);
  const bool received = StartsWith(message, "Received message larger than max");
  if (received || StartsWith(message, "Sent message larger than max")) {
    const char* what = received ? "answer" : "request";
    const char* refused =
        received ? "this call accepts and was refused" : "this call may send and was not sent";
    // With sizes 5000000 and 4194304 on a received message, this reads "the answer of 5000000
    // bytes is larger than the 4 MB this call accepts and was refused".
    if (auto sizes = SizeAndLimit(message)) {
      return StatusErrorf(StatusCode::kResourceExhausted,
                          "{}: the {} of {} bytes is larger than the {} {}", call, what,
                          sizes->first, Megabytes(sizes->second), refused);
    }
    // The sizes could not be read, so gRPC's own text is quoted in parentheses to keep whatever
    // detail it holds.
    return StatusErrorf(StatusCode::kResourceExhausted, "{}: the {} is larger than {} ({})", call,
                        what, refused, PrintablePeerText(message));
  }
  // The memory budget of a small-message connection ran out: only an answer
  // far past the limit gets there.
  if (message == "Buffers full") {
    // This message carries no numbers, so the limit is taken from kSmallMessageBytes instead.
    return StatusErrorf(StatusCode::kResourceExhausted,
                        "{}: the answer is larger than the {} this call accepts and was refused",
                        call, Megabytes(kSmallMessageBytes));
  }
  return std::nullopt;
}

// gRPC words a name it could not resolve in its resolver's own terms
// ("DNS resolution failed for h:443: C-ares status is not ARES_SUCCESS
// qtype=A name=h is_balancer=0: Domain name not found"); the user is told
// the name and the reason only.
std::optional<std::string> UnresolvedName(std::string_view message) {
  constexpr std::string_view kPrefix = "DNS resolution failed for ";
  if (!message.starts_with(kPrefix)) return std::nullopt;
  message.remove_prefix(kPrefix.size());
  // The first ": " ends the name and the last one starts the reason. In "h:443: C-ares status ...:
  // Domain name not found" the colon before the port has no blank after it, so the name stays
  // "h:443" and the result is "cannot resolve h:443: Domain name not found".
  const std::size_t name_end = message.find(": ");
  if (name_end == std::string_view::npos) return std::nullopt;
  // This cannot fail, since a separator was found above; with just one separator both searches
  // meet at it and the reason is everything after the name.
  const std::size_t reason_start = message.rfind(": ");
  return fmt::format("cannot resolve {}: {}", PrintablePeerText(message.substr(0, name_end)),
                     PrintablePeerText(message.substr(reason_start + 2)));
}

}  // namespace

// The code is carried over by its number, so StatusCode has to keep the same values as
// grpc::StatusCode.
Error StatusError(const grpc::Status& status) {
  // The message is the peer's text and is printed as it is.
  return Error::Status(static_cast<StatusCode>(status.error_code()),
                       PrintablePeerText(status.error_message()));
}

// The order of the checks matters. An oversized message is explained first, whatever the route;
// then a failure through a proxy returns with its own hint; only what is left gets the name lookup
// wording and the hint about the address setting.
Error CallError(const grpc::Status& status, const CallSettings& settings,
                std::string_view method_path) {
  if (std::optional<Error> oversized = OversizedMessage(status, settings, method_path)) {
    return *oversized;
  }
  const bool unreachable = status.error_code() == grpc::StatusCode::UNAVAILABLE;
  // Both codes count because a connection that cannot be made may end as unavailable or simply run
  // out its deadline. Without a proxy, a passed deadline falls through to the plain status below.
  if (settings.proxy.via_proxy && !settings.host.empty() &&
      (unreachable || status.error_code() == grpc::StatusCode::DEADLINE_EXCEEDED)) {
    // gRPC names the proxy as the address it failed on; the origin and the
    // variable that chose the proxy are said here.
    return Error::Status(
               static_cast<StatusCode>(status.error_code()),
               fmt::format("{}, reaching {} {}", PrintablePeerText(status.error_message()),
                           settings.host, settings.proxy.Via()))
        .WithHint(settings.proxy.Hint(settings.host));
  }
  Error error = StatusError(status);
  if (unreachable) {
    // Only the wording changes here; the code stays UNAVAILABLE, so callers that look at the code
    // see no difference.
    if (std::optional<std::string> unresolved = UnresolvedName(status.error_message())) {
      error = Error::Status(StatusCode::kUnavailable, *unresolved);
    }
  }
  // Other codes do not point to a wrong address, so they get no hint about the setting that
  // chooses it. The same goes for a call whose settings name no host.
  if (!unreachable || settings.host.empty()) return error;
  return error.WithHint(
      fmt::format("The platform was tried at {}; the setting {} chooses that address.",
                  settings.host, settings.host_setting));
}

Error CancelledCall(const CallSettings& settings, std::string_view method_path) {
  return Errorf(ErrorKind::kCancelled, "{}: cancelled", CallName(settings, method_path));
}

// Expects exactly one pending operation on the queue, the call's Finish. The result says whether
// cancellation was requested, not how the call ended, so the caller has to look at the status
// first.
bool AwaitCall(const Context& ctx, grpc::ClientContext& call, grpc::CompletionQueue& queue) {
  bool cancelled = false;
  void* tag = nullptr;
  bool ok = false;
  // The call's one event always comes, cancelled or not; until it does, the
  // switch is looked at every slice.
  while (queue.AsyncNext(&tag, &ok, std::chrono::system_clock::now() + kCancelSlice) ==
         grpc::CompletionQueue::TIMEOUT) {
    // Cancellation is requested once, and the loop then keeps waiting. Leaving earlier would let
    // the caller destroy the status and response while gRPC may still write to them.
    if (!cancelled && ctx.Cancelled()) {
      call.TryCancel();
      cancelled = true;
    }
  }
  // gRPC requires a completion queue to be shut down and drained before it is destroyed; Next
  // returns false once nothing is left.
  queue.Shutdown();
  while (queue.Next(&tag, &ok)) {
  }
  return cancelled;
}

// Needs a fresh ClientContext, since gRPC allows one call per context. The deadline is counted
// from here, so this belongs right before the start of the call.
Error PrepareCall(const Context& ctx, const CallSettings& settings, grpc::ClientContext& call) {
  for (const auto& [key, value] : ctx.metadata) {
    // The first bad entry stops the call before anything is sent. The message names only the key,
    // so a value that may be a credential is not printed.
    if (!ValidMetadataKey(key) || !ValidMetadataValue(value)) {
      return StatusErrorf(StatusCode::kUnauthenticated,
                          "the call metadata \"{}\" holds characters that cannot be sent", key);
    }
    call.AddMetadata(key, value);
  }
  call.set_deadline(std::chrono::system_clock::now() + settings.deadline);
  return Error();
}

// Works on MessageLite, so one function serves every request and response type. The response is
// meaningful only when the returned Error is empty, and it has to stay alive until this returns.
Error CallUnary(const Context& ctx, grpc::ChannelInterface& channel, const CallSettings& settings,
                const ResolvedRpc& rpc, const google::protobuf::MessageLite& request,
                google::protobuf::MessageLite* response) {
  using google::protobuf::MessageLite;
  grpc::ClientContext call;
  // Both early returns come before the queue exists and the call starts, so there is nothing to
  // drain on those paths.
  if (Error error = PrepareCall(ctx, settings, call)) return error;
  if (ctx.Cancelled()) return CancelledCall(settings, rpc.path);
  // The queue serves this call alone, so whatever AwaitCall takes from it belongs to this call and
  // no tags need telling apart.
  grpc::CompletionQueue queue;
  const grpc::internal::RpcMethod method(rpc.path, grpc::internal::RpcMethod::NORMAL_RPC);
  std::unique_ptr<grpc::ClientAsyncResponseReader<MessageLite>> reader(
      grpc::internal::ClientAsyncResponseReaderHelper::Create<MessageLite, MessageLite>(
          &channel, &queue, method, &call, request));
  grpc::Status status;
  reader->StartCall();
  // The address of status is both the place for the result and the tag of the event. The status
  // may be read only after AwaitCall has seen that event.
  reader->Finish(response, &status, &status);
  const bool cancelled = AwaitCall(ctx, call, queue);
  // An answer that beat the cancellation is kept; the next call will not start.
  if (status.ok()) return Error();
  // Tested after success but before the status is translated, so once cancellation was requested,
  // any failure is reported as cancelled rather than in gRPC's terms.
  if (cancelled) return CancelledCall(settings, rpc.path);
  return CallError(status, settings, rpc.path);
}

ProductsClient::ProductsClient(std::shared_ptr<grpc::Channel> channel, CallSettings settings)
    : channel_(std::move(channel)), settings_(std::move(settings)) {}

// One channel fills both roles here, so large and ordinary calls share it. It is copied rather
// than moved because it is passed twice.
DbdClient::DbdClient(std::shared_ptr<grpc::Channel> channel, CallSettings settings)
    : DbdClient(channel, channel, std::move(settings)) {}

DbdClient::DbdClient(std::shared_ptr<grpc::Channel> channel,
                     std::shared_ptr<grpc::Channel> large_channel, CallSettings settings)
    : channel_(std::move(channel)),
      large_channel_(std::move(large_channel)),
      settings_(std::move(settings)) {}

GenClient::GenClient(std::shared_ptr<grpc::Channel> channel, CallSettings settings)
    : channel_(std::move(channel)), settings_(std::move(settings)) {}

// The stub is built from the member, since the parameter has been moved from by then; channel_
// therefore has to be initialised before stub_.
GenLiteClient::GenLiteClient(std::shared_ptr<grpc::Channel> channel)
    : channel_(std::move(channel)), stub_(genlite_v1::Gen::NewStub(channel_)) {}

TemplatesClient::TemplatesClient(std::shared_ptr<grpc::Channel> channel, CallSettings settings)
    : channel_(std::move(channel)), settings_(std::move(settings)) {}

Result<products_v1::ProtocolBuffer> ProductsClient::GetProtocolBuffer(
    const Context& ctx, const products_v1::GetProtocolBufferRequest& request) {
  return Call(ctx, *channel_, settings_, rpc::kGetProtocolBuffer, request);
}

Result<products_v1::Organisation> ProductsClient::GetOrganisation(
    const Context& ctx, const products_v1::GetOrganisationRequest& request) {
  return Call(ctx, *channel_, settings_, rpc::kGetOrganisation, request);
}

Result<products_v1::ListOrganisationsResponse> ProductsClient::ListOrganisations(
    const Context& ctx, const products_v1::ListOrganisationsRequest& request) {
  return Call(ctx, *channel_, settings_, rpc::kListOrganisations, request);
}

Result<products_v1::Product> ProductsClient::GetProduct(
    const Context& ctx, const products_v1::GetProductRequest& request) {
  return Call(ctx, *channel_, settings_, rpc::kGetProduct, request);
}

// Success means the platform returned an operation, which may still be running. Its outcome is
// learned by asking GetOperation until it is done.
Result<longrunning::Operation> ProductsClient::UpdateProduct(
    const Context& ctx, const products_v1::UpdateProductRequest& request) {
  return Call(ctx, *channel_, settings_, rpc::kUpdateProduct, request);
}

Result<products_v1::ListProductsResponse> ProductsClient::ListProducts(
    const Context& ctx, const products_v1::ListProductsRequest& request) {
  return Call(ctx, *channel_, settings_, rpc::kListProducts, request);
}

Result<products_v1::Neuron> ProductsClient::GetNeuron(
    const Context& ctx, const products_v1::GetNeuronRequest& request) {
  return Call(ctx, *channel_, settings_, rpc::kGetNeuron, request);
}

Result<products_v1::NeuronVersion> ProductsClient::GetNeuronVersion(
    const Context& ctx, const products_v1::GetNeuronVersionRequest& request) {
  return Call(ctx, *channel_, settings_, rpc::kGetNeuronVersion, request);
}

Result<products_v1::ListNeuronVersionsResponse> ProductsClient::ListNeuronVersions(
    const Context& ctx, const products_v1::ListNeuronVersionsRequest& request) {
  return Call(ctx, *channel_, settings_, rpc::kListNeuronVersions, request);
}

Result<longrunning::Operation> ProductsClient::CreateProductDeployment(
    const Context& ctx, const products_v1::CreateProductDeploymentRequest& request) {
  return Call(ctx, *channel_, settings_, rpc::kCreateProductDeployment, request);
}

Result<products_v1::ListProductDeploymentsResponse> ProductsClient::ListProductDeployments(
    const Context& ctx, const products_v1::ListProductDeploymentsRequest& request) {
  return Call(ctx, *channel_, settings_, rpc::kListProductDeployments, request);
}

Result<products_v1::GenerateProductDeploymentServiceAccountKeyResponse>
ProductsClient::GenerateProductDeploymentServiceAccountKey(
    const Context& ctx,
    const products_v1::GenerateProductDeploymentServiceAccountKeyRequest& request) {
  return Call(ctx, *channel_, settings_, rpc::kGenerateProductDeploymentServiceAccountKey, request);
}

// Asks through the products service. DbdClient has its own GetOperation with its own RPC constant,
// so an operation should be followed through the client that started it.
Result<longrunning::Operation> ProductsClient::GetOperation(
    const Context& ctx, const longrunning::GetOperationRequest& request) {
  return Call(ctx, *channel_, settings_, rpc::kGetOperation, request);
}

// Goes over large_channel_, while RunBuild and RunDeploy use channel_. The choice matters only
// when the client was built with two different channels.
Result<longrunning::Operation> DbdClient::RunDefine(const Context& ctx,
                                                    const dbd_v1::RunDefineRequest& request) {
  return Call(ctx, *large_channel_, settings_, rpc::kRunDefine, request);
}

Result<longrunning::Operation> DbdClient::RunBuild(const Context& ctx,
                                                   const dbd_v1::RunBuildRequest& request) {
  return Call(ctx, *channel_, settings_, rpc::kRunBuild, request);
}

Result<longrunning::Operation> DbdClient::RunDeploy(const Context& ctx,
                                                    const dbd_v1::RunDeployRequest& request) {
  return Call(ctx, *channel_, settings_, rpc::kRunDeploy, request);
}

// Takes the large channel even for operations that RunBuild or RunDeploy started on the ordinary
// one, so a poll is not held to the ordinary channel's message limit.
Result<longrunning::Operation> DbdClient::GetOperation(
    const Context& ctx, const longrunning::GetOperationRequest& request) {
  return Call(ctx, *large_channel_, settings_, rpc::kDbdGetOperation, request);
}

// An operation comes back here too, so a result without an error does not yet mean that the
// documentation is deployed.
Result<longrunning::Operation> GenClient::DeployProductDocumentation(
    const Context& ctx, const gen_v1::DeployProductDocumentationRequest& request) {
  return Call(ctx, *channel_, settings_, rpc::kDeployProductDocumentation, request);
}

// All kickstarter methods return the same Template type and use the same channel and settings;
// they differ in the request type and the RPC constant, which have to be kept in step when one is
// added.
Result<templates_v1::Template> TemplatesClient::GenerateProtoKickstarter(
    const Context& ctx, const templates_v1::GenerateProtoKickstarterRequest& request) {
  return Call(ctx, *channel_, settings_, rpc::kGenerateProtoKickstarter, request);
}

Result<templates_v1::Template> TemplatesClient::GenerateServerKickstarter(
    const Context& ctx, const templates_v1::GenerateServerKickstarterRequest& request) {
  return Call(ctx, *channel_, settings_, rpc::kGenerateServerKickstarter, request);
}

Result<templates_v1::Template> TemplatesClient::GenerateExcelKickstarter(
    const Context& ctx, const templates_v1::GenerateExcelKickstarterRequest& request) {
  return Call(ctx, *channel_, settings_, rpc::kGenerateExcelKickstarter, request);
}

Result<templates_v1::Template> TemplatesClient::GenerateConsoleKickstarter(
    const Context& ctx, const templates_v1::GenerateConsoleKickstarterRequest& request) {
  return Call(ctx, *channel_, settings_, rpc::kGenerateConsoleKickstarter, request);
}

Result<templates_v1::Template> TemplatesClient::GenerateRShinyKickstarter(
    const Context& ctx, const templates_v1::GenerateRShinyKickstarterRequest& request) {
  return Call(ctx, *channel_, settings_, rpc::kGenerateRShinyKickstarter, request);
}

Result<templates_v1::Template> TemplatesClient::GenerateStreamlitKickstarter(
    const Context& ctx, const templates_v1::GenerateStreamlitKickstarterRequest& request) {
  return Call(ctx, *channel_, settings_, rpc::kGenerateStreamlitKickstarter, request);
}

Result<templates_v1::Template> TemplatesClient::GenerateScriptJobKickstarter(
    const Context& ctx, const templates_v1::GenerateScriptJobKickstarterRequest& request) {
  return Call(ctx, *channel_, settings_, rpc::kGenerateScriptJobKickstarter, request);
}

Result<templates_v1::Template> TemplatesClient::GenerateClientKickstarter(
    const Context& ctx, const templates_v1::GenerateClientKickstarterRequest& request) {
  return Call(ctx, *channel_, settings_, rpc::kGenerateClientKickstarter, request);
}

}  // namespace vyra::platform
