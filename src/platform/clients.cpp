#include "platform/clients.h"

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
  for (unsigned char c : value) {
    if (c < 0x20 || c > 0x7e) return false;
  }
  return true;
}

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

std::string DbdMethod(std::string_view method) {
  return fmt::format("/{}/{}", dbd_v1::DefineBuildDeploy::service_full_name(), method);
}

std::string TemplatesMethod(std::string_view method) {
  return fmt::format("/{}/{}", templates_v1::TemplatesService::service_full_name(), method);
}

// "GetProduct call to host:443", naming what a cancelled or refused call was.
std::string CallName(const CallSettings& settings, std::string_view method_path) {
  std::string_view method = method_path.substr(method_path.rfind('/') + 1);
  if (method.empty()) method = "platform";
  if (settings.host.empty()) return fmt::format("{} call", method);
  return fmt::format("{} call to {}", method, settings.host);
}

std::string Megabytes(long long bytes) {
  constexpr long long kMegabyte = 1024 * 1024;
  if (bytes % kMegabyte == 0) return fmt::format("{} MB", bytes / kMegabyte);
  return fmt::format("{} bytes", bytes);
}

bool StartsWith(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

// The size and the limit of gRPC's "... larger than max (<size> vs. <limit>)".
std::optional<std::pair<long long, long long>> SizeAndLimit(const std::string& message) {
  long long size = 0;
  long long limit = 0;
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
  if (status.error_code() != grpc::StatusCode::RESOURCE_EXHAUSTED) return std::nullopt;
  const std::string& message = status.error_message();
  const std::string call = CallName(settings, method_path);
  const bool received = StartsWith(message, "Received message larger than max");
  if (received || StartsWith(message, "Sent message larger than max")) {
    const char* what = received ? "answer" : "request";
    const char* refused =
        received ? "this call accepts and was refused" : "this call may send and was not sent";
    if (auto sizes = SizeAndLimit(message)) {
      return StatusErrorf(StatusCode::kResourceExhausted,
                          "{}: the {} of {} bytes is larger than the {} {}", call, what,
                          sizes->first, Megabytes(sizes->second), refused);
    }
    return StatusErrorf(StatusCode::kResourceExhausted, "{}: the {} is larger than {} ({})", call,
                        what, refused, PrintablePeerText(message));
  }
  // The memory budget of a small-message connection ran out: only an answer
  // far past the limit gets there.
  if (message == "Buffers full") {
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
  const std::size_t name_end = message.find(": ");
  if (name_end == std::string_view::npos) return std::nullopt;
  const std::size_t reason_start = message.rfind(": ");
  return fmt::format("cannot resolve {}: {}", PrintablePeerText(message.substr(0, name_end)),
                     PrintablePeerText(message.substr(reason_start + 2)));
}

}  // namespace

Error StatusError(const grpc::Status& status) {
  // The message is the peer's text and is printed as it is.
  return Error::Status(static_cast<StatusCode>(status.error_code()),
                       PrintablePeerText(status.error_message()));
}

Error CallError(const grpc::Status& status, const CallSettings& settings,
                std::string_view method_path) {
  if (std::optional<Error> oversized = OversizedMessage(status, settings, method_path)) {
    return *oversized;
  }
  const bool unreachable = status.error_code() == grpc::StatusCode::UNAVAILABLE;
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
    if (std::optional<std::string> unresolved = UnresolvedName(status.error_message())) {
      error = Error::Status(StatusCode::kUnavailable, *unresolved);
    }
  }
  if (!unreachable || settings.host.empty()) return error;
  return error.WithHint(
      fmt::format("The platform was tried at {}; the setting {} chooses that address.",
                  settings.host, settings.host_setting));
}

Error CancelledCall(const CallSettings& settings, std::string_view method_path) {
  return Errorf(ErrorKind::kCancelled, "{}: cancelled", CallName(settings, method_path));
}

bool AwaitCall(const Context& ctx, grpc::ClientContext& call, grpc::CompletionQueue& queue) {
  bool cancelled = false;
  void* tag = nullptr;
  bool ok = false;
  // The call's one event always comes, cancelled or not; until it does, the
  // switch is looked at every slice.
  while (queue.AsyncNext(&tag, &ok, std::chrono::system_clock::now() + kCancelSlice) ==
         grpc::CompletionQueue::TIMEOUT) {
    if (!cancelled && ctx.Cancelled()) {
      call.TryCancel();
      cancelled = true;
    }
  }
  queue.Shutdown();
  while (queue.Next(&tag, &ok)) {
  }
  return cancelled;
}

Error PrepareCall(const Context& ctx, const CallSettings& settings, grpc::ClientContext& call) {
  for (const auto& [key, value] : ctx.metadata) {
    if (!ValidMetadataKey(key) || !ValidMetadataValue(value)) {
      return StatusErrorf(StatusCode::kUnauthenticated,
                          "the call metadata \"{}\" holds characters that cannot be sent", key);
    }
    call.AddMetadata(key, value);
  }
  call.set_deadline(std::chrono::system_clock::now() + settings.deadline);
  return Error();
}

ProductsClient::ProductsClient(std::shared_ptr<grpc::Channel> channel, CallSettings settings)
    : channel_(std::move(channel)), stub_(channel_), settings_(settings) {}

DbdClient::DbdClient(std::shared_ptr<grpc::Channel> channel, CallSettings settings)
    : DbdClient(channel, channel, std::move(settings)) {}

DbdClient::DbdClient(std::shared_ptr<grpc::Channel> channel,
                     std::shared_ptr<grpc::Channel> large_channel, CallSettings settings)
    : channel_(std::move(channel)),
      large_channel_(std::move(large_channel)),
      stub_(dbd_v1::DefineBuildDeploy::NewStub(channel_)),
      large_stub_(dbd_v1::DefineBuildDeploy::NewStub(large_channel_)),
      settings_(std::move(settings)) {}

GenClient::GenClient(std::shared_ptr<grpc::Channel> channel, CallSettings settings)
    : channel_(std::move(channel)), stub_(channel_), settings_(settings) {}

GenLiteClient::GenLiteClient(std::shared_ptr<grpc::Channel> channel)
    : channel_(std::move(channel)), stub_(genlite_v1::Gen::NewStub(channel_)) {}

TemplatesClient::TemplatesClient(std::shared_ptr<grpc::Channel> channel, CallSettings settings)
    : channel_(std::move(channel)),
      stub_(templates_v1::TemplatesService::NewStub(channel_)),
      settings_(settings) {}

Result<products_v1::ProtocolBuffer> ProductsClient::GetProtocolBuffer(
    const Context& ctx, const products_v1::GetProtocolBufferRequest& request) {
  return CallUnary<products_v1::ProtocolBuffer>(
      ctx, settings_, products_methods::kGetProtocolBuffer,
      [&](grpc::ClientContext* call, grpc::CompletionQueue* queue) {
        return stub_.PrepareAsyncGetProtocolBuffer(call, request, queue);
      });
}

Result<products_v1::Organisation> ProductsClient::GetOrganisation(
    const Context& ctx, const products_v1::GetOrganisationRequest& request) {
  return CallUnary<products_v1::Organisation>(
      ctx, settings_, products_methods::kGetOrganisation,
      [&](grpc::ClientContext* call, grpc::CompletionQueue* queue) {
        return stub_.PrepareAsyncGetOrganisation(call, request, queue);
      });
}

Result<products_v1::ListOrganisationsResponse> ProductsClient::ListOrganisations(
    const Context& ctx, const products_v1::ListOrganisationsRequest& request) {
  return CallUnary<products_v1::ListOrganisationsResponse>(
      ctx, settings_, products_methods::kListOrganisations,
      [&](grpc::ClientContext* call, grpc::CompletionQueue* queue) {
        return stub_.PrepareAsyncListOrganisations(call, request, queue);
      });
}

Result<products_v1::Product> ProductsClient::GetProduct(
    const Context& ctx, const products_v1::GetProductRequest& request) {
  return CallUnary<products_v1::Product>(
      ctx, settings_, products_methods::kGetProduct,
      [&](grpc::ClientContext* call, grpc::CompletionQueue* queue) {
        return stub_.PrepareAsyncGetProduct(call, request, queue);
      });
}

Result<longrunning::Operation> ProductsClient::UpdateProduct(
    const Context& ctx, const products_v1::UpdateProductRequest& request) {
  return CallUnary<longrunning::Operation>(
      ctx, settings_, products_methods::kUpdateProduct,
      [&](grpc::ClientContext* call, grpc::CompletionQueue* queue) {
        return stub_.PrepareAsyncUpdateProduct(call, request, queue);
      });
}

Result<products_v1::ListProductsResponse> ProductsClient::ListProducts(
    const Context& ctx, const products_v1::ListProductsRequest& request) {
  return CallUnary<products_v1::ListProductsResponse>(
      ctx, settings_, products_methods::kListProducts,
      [&](grpc::ClientContext* call, grpc::CompletionQueue* queue) {
        return stub_.PrepareAsyncListProducts(call, request, queue);
      });
}

Result<products_v1::Neuron> ProductsClient::GetNeuron(
    const Context& ctx, const products_v1::GetNeuronRequest& request) {
  return CallUnary<products_v1::Neuron>(
      ctx, settings_, products_methods::kGetNeuron,
      [&](grpc::ClientContext* call, grpc::CompletionQueue* queue) {
        return stub_.PrepareAsyncGetNeuron(call, request, queue);
      });
}

Result<products_v1::NeuronVersion> ProductsClient::GetNeuronVersion(
    const Context& ctx, const products_v1::GetNeuronVersionRequest& request) {
  return CallUnary<products_v1::NeuronVersion>(
      ctx, settings_, products_methods::kGetNeuronVersion,
      [&](grpc::ClientContext* call, grpc::CompletionQueue* queue) {
        return stub_.PrepareAsyncGetNeuronVersion(call, request, queue);
      });
}

Result<products_v1::ListNeuronVersionsResponse> ProductsClient::ListNeuronVersions(
    const Context& ctx, const products_v1::ListNeuronVersionsRequest& request) {
  return CallUnary<products_v1::ListNeuronVersionsResponse>(
      ctx, settings_, products_methods::kListNeuronVersions,
      [&](grpc::ClientContext* call, grpc::CompletionQueue* queue) {
        return stub_.PrepareAsyncListNeuronVersions(call, request, queue);
      });
}

Result<longrunning::Operation> ProductsClient::CreateProductDeployment(
    const Context& ctx, const products_v1::CreateProductDeploymentRequest& request) {
  return CallUnary<longrunning::Operation>(
      ctx, settings_, products_methods::kCreateProductDeployment,
      [&](grpc::ClientContext* call, grpc::CompletionQueue* queue) {
        return stub_.PrepareAsyncCreateProductDeployment(call, request, queue);
      });
}

Result<products_v1::ListProductDeploymentsResponse> ProductsClient::ListProductDeployments(
    const Context& ctx, const products_v1::ListProductDeploymentsRequest& request) {
  return CallUnary<products_v1::ListProductDeploymentsResponse>(
      ctx, settings_, products_methods::kListProductDeployments,
      [&](grpc::ClientContext* call, grpc::CompletionQueue* queue) {
        return stub_.PrepareAsyncListProductDeployments(call, request, queue);
      });
}

Result<products_v1::GenerateProductDeploymentServiceAccountKeyResponse>
ProductsClient::GenerateProductDeploymentServiceAccountKey(
    const Context& ctx,
    const products_v1::GenerateProductDeploymentServiceAccountKeyRequest& request) {
  return CallUnary<products_v1::GenerateProductDeploymentServiceAccountKeyResponse>(
      ctx, settings_, products_methods::kGenerateProductDeploymentServiceAccountKey,
      [&](grpc::ClientContext* call, grpc::CompletionQueue* queue) {
        return stub_.PrepareAsyncGenerateProductDeploymentServiceAccountKey(call, request, queue);
      });
}

Result<longrunning::Operation> ProductsClient::GetOperation(
    const Context& ctx, const longrunning::GetOperationRequest& request) {
  return CallUnary<longrunning::Operation>(
      ctx, settings_, products_methods::kGetOperation,
      [&](grpc::ClientContext* call, grpc::CompletionQueue* queue) {
        return stub_.PrepareAsyncGetOperation(call, request, queue);
      });
}

Result<longrunning::Operation> DbdClient::RunDefine(const Context& ctx,
                                                    const dbd_v1::RunDefineRequest& request) {
  return CallUnary<longrunning::Operation>(
      ctx, settings_, DbdMethod("RunDefine"),
      [&](grpc::ClientContext* call, grpc::CompletionQueue* queue) {
        return large_stub_->PrepareAsyncRunDefine(call, request, queue);
      });
}

Result<longrunning::Operation> DbdClient::RunBuild(const Context& ctx,
                                                   const dbd_v1::RunBuildRequest& request) {
  return CallUnary<longrunning::Operation>(
      ctx, settings_, DbdMethod("RunBuild"),
      [&](grpc::ClientContext* call, grpc::CompletionQueue* queue) {
        return stub_->PrepareAsyncRunBuild(call, request, queue);
      });
}

Result<longrunning::Operation> DbdClient::RunDeploy(const Context& ctx,
                                                    const dbd_v1::RunDeployRequest& request) {
  return CallUnary<longrunning::Operation>(
      ctx, settings_, DbdMethod("RunDeploy"),
      [&](grpc::ClientContext* call, grpc::CompletionQueue* queue) {
        return stub_->PrepareAsyncRunDeploy(call, request, queue);
      });
}

Result<longrunning::Operation> DbdClient::GetOperation(
    const Context& ctx, const longrunning::GetOperationRequest& request) {
  return CallUnary<longrunning::Operation>(
      ctx, settings_, DbdMethod("GetOperation"),
      [&](grpc::ClientContext* call, grpc::CompletionQueue* queue) {
        return large_stub_->PrepareAsyncGetOperation(call, request, queue);
      });
}

Result<longrunning::Operation> GenClient::DeployProductDocumentation(
    const Context& ctx, const gen_v1::DeployProductDocumentationRequest& request) {
  return CallUnary<longrunning::Operation>(
      ctx, settings_, gen_methods::kDeployProductDocumentation,
      [&](grpc::ClientContext* call, grpc::CompletionQueue* queue) {
        return stub_.PrepareAsyncDeployProductDocumentation(call, request, queue);
      });
}

Result<templates_v1::Template> TemplatesClient::GenerateProtoKickstarter(
    const Context& ctx, const templates_v1::GenerateProtoKickstarterRequest& request) {
  return CallUnary<templates_v1::Template>(
      ctx, settings_, TemplatesMethod("GenerateProtoKickstarter"),
      [&](grpc::ClientContext* call, grpc::CompletionQueue* queue) {
        return stub_->PrepareAsyncGenerateProtoKickstarter(call, request, queue);
      });
}

Result<templates_v1::Template> TemplatesClient::GenerateServerKickstarter(
    const Context& ctx, const templates_v1::GenerateServerKickstarterRequest& request) {
  return CallUnary<templates_v1::Template>(
      ctx, settings_, TemplatesMethod("GenerateServerKickstarter"),
      [&](grpc::ClientContext* call, grpc::CompletionQueue* queue) {
        return stub_->PrepareAsyncGenerateServerKickstarter(call, request, queue);
      });
}

Result<templates_v1::Template> TemplatesClient::GenerateExcelKickstarter(
    const Context& ctx, const templates_v1::GenerateExcelKickstarterRequest& request) {
  return CallUnary<templates_v1::Template>(
      ctx, settings_, TemplatesMethod("GenerateExcelKickstarter"),
      [&](grpc::ClientContext* call, grpc::CompletionQueue* queue) {
        return stub_->PrepareAsyncGenerateExcelKickstarter(call, request, queue);
      });
}

Result<templates_v1::Template> TemplatesClient::GenerateConsoleKickstarter(
    const Context& ctx, const templates_v1::GenerateConsoleKickstarterRequest& request) {
  return CallUnary<templates_v1::Template>(
      ctx, settings_, TemplatesMethod("GenerateConsoleKickstarter"),
      [&](grpc::ClientContext* call, grpc::CompletionQueue* queue) {
        return stub_->PrepareAsyncGenerateConsoleKickstarter(call, request, queue);
      });
}

Result<templates_v1::Template> TemplatesClient::GenerateRShinyKickstarter(
    const Context& ctx, const templates_v1::GenerateRShinyKickstarterRequest& request) {
  return CallUnary<templates_v1::Template>(
      ctx, settings_, TemplatesMethod("GenerateRShinyKickstarter"),
      [&](grpc::ClientContext* call, grpc::CompletionQueue* queue) {
        return stub_->PrepareAsyncGenerateRShinyKickstarter(call, request, queue);
      });
}

Result<templates_v1::Template> TemplatesClient::GenerateStreamlitKickstarter(
    const Context& ctx, const templates_v1::GenerateStreamlitKickstarterRequest& request) {
  return CallUnary<templates_v1::Template>(
      ctx, settings_, TemplatesMethod("GenerateStreamlitKickstarter"),
      [&](grpc::ClientContext* call, grpc::CompletionQueue* queue) {
        return stub_->PrepareAsyncGenerateStreamlitKickstarter(call, request, queue);
      });
}

Result<templates_v1::Template> TemplatesClient::GenerateScriptJobKickstarter(
    const Context& ctx, const templates_v1::GenerateScriptJobKickstarterRequest& request) {
  return CallUnary<templates_v1::Template>(
      ctx, settings_, TemplatesMethod("GenerateScriptJobKickstarter"),
      [&](grpc::ClientContext* call, grpc::CompletionQueue* queue) {
        return stub_->PrepareAsyncGenerateScriptJobKickstarter(call, request, queue);
      });
}

Result<templates_v1::Template> TemplatesClient::GenerateClientKickstarter(
    const Context& ctx, const templates_v1::GenerateClientKickstarterRequest& request) {
  return CallUnary<templates_v1::Template>(
      ctx, settings_, TemplatesMethod("GenerateClientKickstarter"),
      [&](grpc::ClientContext* call, grpc::CompletionQueue* queue) {
        return stub_->PrepareAsyncGenerateClientKickstarter(call, request, queue);
      });
}

}  // namespace vyra::platform
