#include "platform/clients.h"

#include <utility>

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

}  // namespace

Error StatusError(const grpc::Status& status) {
  // The message is the peer's text and is printed as it is.
  return Error::Status(static_cast<StatusCode>(status.error_code()),
                       PrintablePeerText(status.error_message()));
}

Error CallError(const grpc::Status& status, const CallSettings& settings) {
  Error error = StatusError(status);
  if (status.error_code() != grpc::StatusCode::UNAVAILABLE || settings.host.empty()) return error;
  return error.WithHint(
      fmt::format("The platform was tried at {}; the setting {} chooses that address.",
                  settings.host, settings.host_setting));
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
    : channel_(std::move(channel)),
      stub_(dbd_v1::DefineBuildDeploy::NewStub(channel_)),
      settings_(settings) {}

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
      ctx, settings_, [&](grpc::ClientContext* call, products_v1::ProtocolBuffer* response) {
        return stub_.GetProtocolBuffer(call, request, response);
      });
}

Result<products_v1::Organisation> ProductsClient::GetOrganisation(
    const Context& ctx, const products_v1::GetOrganisationRequest& request) {
  return CallUnary<products_v1::Organisation>(
      ctx, settings_, [&](grpc::ClientContext* call, products_v1::Organisation* response) {
        return stub_.GetOrganisation(call, request, response);
      });
}

Result<products_v1::ListOrganisationsResponse> ProductsClient::ListOrganisations(
    const Context& ctx, const products_v1::ListOrganisationsRequest& request) {
  return CallUnary<products_v1::ListOrganisationsResponse>(
      ctx, settings_,
      [&](grpc::ClientContext* call, products_v1::ListOrganisationsResponse* response) {
        return stub_.ListOrganisations(call, request, response);
      });
}

Result<products_v1::Product> ProductsClient::GetProduct(
    const Context& ctx, const products_v1::GetProductRequest& request) {
  return CallUnary<products_v1::Product>(
      ctx, settings_, [&](grpc::ClientContext* call, products_v1::Product* response) {
        return stub_.GetProduct(call, request, response);
      });
}

Result<longrunning::Operation> ProductsClient::UpdateProduct(
    const Context& ctx, const products_v1::UpdateProductRequest& request) {
  return CallUnary<longrunning::Operation>(
      ctx, settings_, [&](grpc::ClientContext* call, longrunning::Operation* response) {
        return stub_.UpdateProduct(call, request, response);
      });
}

Result<products_v1::ListProductsResponse> ProductsClient::ListProducts(
    const Context& ctx, const products_v1::ListProductsRequest& request) {
  return CallUnary<products_v1::ListProductsResponse>(
      ctx, settings_, [&](grpc::ClientContext* call, products_v1::ListProductsResponse* response) {
        return stub_.ListProducts(call, request, response);
      });
}

Result<products_v1::Neuron> ProductsClient::GetNeuron(
    const Context& ctx, const products_v1::GetNeuronRequest& request) {
  return CallUnary<products_v1::Neuron>(
      ctx, settings_, [&](grpc::ClientContext* call, products_v1::Neuron* response) {
        return stub_.GetNeuron(call, request, response);
      });
}

Result<products_v1::NeuronVersion> ProductsClient::GetNeuronVersion(
    const Context& ctx, const products_v1::GetNeuronVersionRequest& request) {
  return CallUnary<products_v1::NeuronVersion>(
      ctx, settings_, [&](grpc::ClientContext* call, products_v1::NeuronVersion* response) {
        return stub_.GetNeuronVersion(call, request, response);
      });
}

Result<products_v1::ListNeuronVersionsResponse> ProductsClient::ListNeuronVersions(
    const Context& ctx, const products_v1::ListNeuronVersionsRequest& request) {
  return CallUnary<products_v1::ListNeuronVersionsResponse>(
      ctx, settings_,
      [&](grpc::ClientContext* call, products_v1::ListNeuronVersionsResponse* response) {
        return stub_.ListNeuronVersions(call, request, response);
      });
}

Result<longrunning::Operation> ProductsClient::CreateProductDeployment(
    const Context& ctx, const products_v1::CreateProductDeploymentRequest& request) {
  return CallUnary<longrunning::Operation>(
      ctx, settings_, [&](grpc::ClientContext* call, longrunning::Operation* response) {
        return stub_.CreateProductDeployment(call, request, response);
      });
}

Result<products_v1::ListProductDeploymentsResponse> ProductsClient::ListProductDeployments(
    const Context& ctx, const products_v1::ListProductDeploymentsRequest& request) {
  return CallUnary<products_v1::ListProductDeploymentsResponse>(
      ctx, settings_,
      [&](grpc::ClientContext* call, products_v1::ListProductDeploymentsResponse* response) {
        return stub_.ListProductDeployments(call, request, response);
      });
}

Result<products_v1::GenerateProductDeploymentServiceAccountKeyResponse>
ProductsClient::GenerateProductDeploymentServiceAccountKey(
    const Context& ctx,
    const products_v1::GenerateProductDeploymentServiceAccountKeyRequest& request) {
  return CallUnary<products_v1::GenerateProductDeploymentServiceAccountKeyResponse>(
      ctx, settings_,
      [&](grpc::ClientContext* call,
          products_v1::GenerateProductDeploymentServiceAccountKeyResponse* response) {
        return stub_.GenerateProductDeploymentServiceAccountKey(call, request, response);
      });
}

Result<longrunning::Operation> ProductsClient::GetOperation(
    const Context& ctx, const longrunning::GetOperationRequest& request) {
  return CallUnary<longrunning::Operation>(
      ctx, settings_, [&](grpc::ClientContext* call, longrunning::Operation* response) {
        return stub_.GetOperation(call, request, response);
      });
}

Result<longrunning::Operation> DbdClient::RunDefine(const Context& ctx,
                                                    const dbd_v1::RunDefineRequest& request) {
  return CallUnary<longrunning::Operation>(
      ctx, settings_, [&](grpc::ClientContext* call, longrunning::Operation* response) {
        return stub_->RunDefine(call, request, response);
      });
}

Result<longrunning::Operation> DbdClient::RunBuild(const Context& ctx,
                                                   const dbd_v1::RunBuildRequest& request) {
  return CallUnary<longrunning::Operation>(
      ctx, settings_, [&](grpc::ClientContext* call, longrunning::Operation* response) {
        return stub_->RunBuild(call, request, response);
      });
}

Result<longrunning::Operation> DbdClient::RunDeploy(const Context& ctx,
                                                    const dbd_v1::RunDeployRequest& request) {
  return CallUnary<longrunning::Operation>(
      ctx, settings_, [&](grpc::ClientContext* call, longrunning::Operation* response) {
        return stub_->RunDeploy(call, request, response);
      });
}

Result<longrunning::Operation> DbdClient::GetOperation(
    const Context& ctx, const longrunning::GetOperationRequest& request) {
  return CallUnary<longrunning::Operation>(
      ctx, settings_, [&](grpc::ClientContext* call, longrunning::Operation* response) {
        return stub_->GetOperation(call, request, response);
      });
}

Result<longrunning::Operation> GenClient::DeployProductDocumentation(
    const Context& ctx, const gen_v1::DeployProductDocumentationRequest& request) {
  return CallUnary<longrunning::Operation>(
      ctx, settings_, [&](grpc::ClientContext* call, longrunning::Operation* response) {
        return stub_.DeployProductDocumentation(call, request, response);
      });
}

Result<templates_v1::Template> TemplatesClient::GenerateProtoKickstarter(
    const Context& ctx, const templates_v1::GenerateProtoKickstarterRequest& request) {
  return CallUnary<templates_v1::Template>(
      ctx, settings_, [&](grpc::ClientContext* call, templates_v1::Template* response) {
        return stub_->GenerateProtoKickstarter(call, request, response);
      });
}

Result<templates_v1::Template> TemplatesClient::GenerateServerKickstarter(
    const Context& ctx, const templates_v1::GenerateServerKickstarterRequest& request) {
  return CallUnary<templates_v1::Template>(
      ctx, settings_, [&](grpc::ClientContext* call, templates_v1::Template* response) {
        return stub_->GenerateServerKickstarter(call, request, response);
      });
}

Result<templates_v1::Template> TemplatesClient::GenerateExcelKickstarter(
    const Context& ctx, const templates_v1::GenerateExcelKickstarterRequest& request) {
  return CallUnary<templates_v1::Template>(
      ctx, settings_, [&](grpc::ClientContext* call, templates_v1::Template* response) {
        return stub_->GenerateExcelKickstarter(call, request, response);
      });
}

Result<templates_v1::Template> TemplatesClient::GenerateConsoleKickstarter(
    const Context& ctx, const templates_v1::GenerateConsoleKickstarterRequest& request) {
  return CallUnary<templates_v1::Template>(
      ctx, settings_, [&](grpc::ClientContext* call, templates_v1::Template* response) {
        return stub_->GenerateConsoleKickstarter(call, request, response);
      });
}

Result<templates_v1::Template> TemplatesClient::GenerateRShinyKickstarter(
    const Context& ctx, const templates_v1::GenerateRShinyKickstarterRequest& request) {
  return CallUnary<templates_v1::Template>(
      ctx, settings_, [&](grpc::ClientContext* call, templates_v1::Template* response) {
        return stub_->GenerateRShinyKickstarter(call, request, response);
      });
}

Result<templates_v1::Template> TemplatesClient::GenerateStreamlitKickstarter(
    const Context& ctx, const templates_v1::GenerateStreamlitKickstarterRequest& request) {
  return CallUnary<templates_v1::Template>(
      ctx, settings_, [&](grpc::ClientContext* call, templates_v1::Template* response) {
        return stub_->GenerateStreamlitKickstarter(call, request, response);
      });
}

Result<templates_v1::Template> TemplatesClient::GenerateScriptJobKickstarter(
    const Context& ctx, const templates_v1::GenerateScriptJobKickstarterRequest& request) {
  return CallUnary<templates_v1::Template>(
      ctx, settings_, [&](grpc::ClientContext* call, templates_v1::Template* response) {
        return stub_->GenerateScriptJobKickstarter(call, request, response);
      });
}

Result<templates_v1::Template> TemplatesClient::GenerateClientKickstarter(
    const Context& ctx, const templates_v1::GenerateClientKickstarterRequest& request) {
  return CallUnary<templates_v1::Template>(
      ctx, settings_, [&](grpc::ClientContext* call, templates_v1::Template* response) {
        return stub_->GenerateClientKickstarter(call, request, response);
      });
}

}  // namespace vyra::platform
