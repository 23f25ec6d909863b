/*
 * Builds the emulator's five RPC services and ties their methods to one shared Platform, which
 * holds the state and works out the answers. NewPlatformServices creates the services in a fixed
 * order, attaches handlers by position, then registers each service. Most handlers are thin
 * adapters made by To, which forward request and response unchanged. Template calls go through
 * Kickstarter instead, which turns each request type into a kind, a package and a set of
 * variables. The handlers hold a reference to the Platform and keep no state of their own between
 * calls.
 */
#include "emulator/platform_services.h"

#include <string>

#include "vyra/cl/services/gen/v1/gen.pb.h"

namespace vyra::emulator {
namespace {

namespace rpc = ::vyra::platform::rpc;

// The genlite service, whose calls the emulator logs and leaves unanswered.
constexpr std::string_view kGenLite = "vyra.cl.services.gen.v1.Gen";

// Works on its own copy and shifts only ASCII A to Z, whatever the locale; digits and underscores
// pass through. For 'G' the sum is 'G' - 'A' + 'a', that is 6 past 'a', which gives 'g'.
std::string Lower(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

// The lower-case name of a language enum value, `fallback` when unspecified.
template <typename Request>
std::string LanguageName(const Request& request, const char* fallback) {
  using Language = typename Request::ProgrammingLanguage;
  const Language value = request.programming_language();
  // Each request type nests its own ProgrammingLanguage enum, so the test is on the number zero,
  // which is also what an unset proto3 field reads as. A value named GOLANG would skip this branch
  // and come out as "golang".
  if (static_cast<int>(value) == 0) return fallback;
  return Lower(Request::template ProgrammingLanguage_Name<Language>(value));
}

// Hands an RPC to the platform's method of the same shape.
template <typename Req, typename Resp>
std::function<grpc::Status(const Req&, Resp*)> To(Platform& platform,
                                                  grpc::Status (Platform::*answer)(const Req&,
                                                                                   Resp*)) {
  // The platform is captured by reference and the method pointer by value, so the returned
  // function must not be called once the platform is gone.
  return [&platform, answer](const Req& request, Resp* response) {
    return (platform.*answer)(request, response);
  };
}

void HandleProducts(RpcService& service, Platform& platform) {
  service.Handle(rpc::kGetProtocolBuffer, To(platform, &Platform::GetProtocolBuffer));
  service.Handle(rpc::kGetOrganisation, To(platform, &Platform::GetOrganisation));
  service.Handle(rpc::kListOrganisations, To(platform, &Platform::ListOrganisations));
  service.Handle(rpc::kGetProduct, To(platform, &Platform::GetProduct));
  service.Handle(rpc::kUpdateProduct, To(platform, &Platform::UpdateProduct));
  service.Handle(rpc::kListProducts, To(platform, &Platform::ListProducts));
  service.Handle(rpc::kGetNeuron, To(platform, &Platform::GetNeuron));
  service.Handle(rpc::kGetNeuronVersion, To(platform, &Platform::GetNeuronVersion));
  service.Handle(rpc::kListNeuronVersions, To(platform, &Platform::ListNeuronVersions));
  service.Handle(rpc::kCreateProductDeployment, To(platform, &Platform::CreateProductDeployment));
  service.Handle(rpc::kListProductDeployments, To(platform, &Platform::ListProductDeployments));
  service.Handle(rpc::kGenerateProductDeploymentServiceAccountKey,
                 To(platform, &Platform::GenerateProductDeploymentServiceAccountKey));
  // Platform::GetOperation takes a Poller as well, so it doesn't fit To. Wrapping the lambda in
  // std::function deduces the signature and yields the same kind of object To returns.
  service.Handle(rpc::kGetOperation,
                 std::function([&platform](const longrunning::GetOperationRequest& request,
                                           longrunning::Operation* response) {
                   // The tag limits this service to its own operations; an operation started by a
                   // define, build or deploy run has to be polled through the other service.
                   return platform.GetOperation(Poller::kProducts, request, response);
                 }));
}

void HandleDbd(RpcService& service, Platform& platform) {
  service.Handle(rpc::kRunDefine, To(platform, &Platform::RunDefine));
  service.Handle(rpc::kRunBuild, To(platform, &Platform::RunBuild));
  service.Handle(rpc::kRunDeploy, To(platform, &Platform::RunDeploy));
  // Polls reach the same Platform method as in HandleProducts, and only the Poller tag tells the
  // two apart. Swapping the tags would make each service look for the other's operations.
  service.Handle(rpc::kDbdGetOperation,
                 std::function([&platform](const longrunning::GetOperationRequest& request,
                                           longrunning::Operation* response) {
                   return platform.GetOperation(Poller::kDefineBuildDeploy, request, response);
                 }));
}

// The kickstarter of `kind`; `vars` reads the variables off the request.
template <typename Req, typename Vars>
std::function<grpc::Status(const Req&, templates_v1::Template*)> Kickstarter(Platform& platform,
                                                                             const char* kind,
                                                                             Vars vars) {
  // `kind` is kept as a bare pointer, so it must outlive the handler; the string literals passed
  // below do. `vars` is copied in and runs afresh on each call, so variables never carry over from
  // one request to the next.
  return [&platform, kind, vars](const Req& request, templates_v1::Template* response) {
    return platform.Kickstarter(kind, request.proto_package(), vars(request), response);
  };
}

void HandleTemplates(RpcService& service, Platform& platform) {
  using templates_v1::GenerateClientKickstarterRequest;
  using templates_v1::GenerateConsoleKickstarterRequest;
  using templates_v1::GenerateExcelKickstarterRequest;
  using templates_v1::GenerateProtoKickstarterRequest;
  using templates_v1::GenerateRShinyKickstarterRequest;
  using templates_v1::GenerateScriptJobKickstarterRequest;
  using templates_v1::GenerateServerKickstarterRequest;
  using templates_v1::GenerateStreamlitKickstarterRequest;
  // This kind takes no variables, so the generic lambda ignores the request and only the package
  // varies between calls.
  service.Handle(rpc::kGenerateProtoKickstarter,
                 Kickstarter<GenerateProtoKickstarterRequest>(
                     platform, "proto", [](const auto&) { return TemplateVars{}; }));
  service.Handle(
      rpc::kGenerateServerKickstarter,
      Kickstarter<GenerateServerKickstarterRequest>(platform, "server", [](const auto& request) {
        return TemplateVars{{"language", LanguageName(request, "golang")}};
      }));
  service.Handle(
      rpc::kGenerateExcelKickstarter,
      Kickstarter<GenerateExcelKickstarterRequest>(platform, "excel", [](const auto& request) {
        // The reference points into the request and is used only during the call. If the message
        // was not set, protobuf returns its default instance and both variables become empty
        // strings.
        const auto& info = request.product_deployment_info();
        return TemplateVars{{"project", info.product_deployment_project_id()},
                            {"gateway", info.gateway_uri()}};
      }));
  service.Handle(
      rpc::kGenerateConsoleKickstarter,
      Kickstarter<GenerateConsoleKickstarterRequest>(platform, "console", [](const auto&) {
        // The language is fixed here, not read from the request, so LanguageName and its fallback
        // play no part.
        return TemplateVars{{"language", "golang"}};
      }));
  service.Handle(
      rpc::kGenerateRShinyKickstarter,
      Kickstarter<GenerateRShinyKickstarterRequest>(platform, "rshiny", [](const auto& request) {
        return TemplateVars{{"language", "r"},
                            {"dashboard_domain", request.dashboard_domain_uri()}};
      }));
  service.Handle(rpc::kGenerateStreamlitKickstarter,
                 Kickstarter<GenerateStreamlitKickstarterRequest>(
                     platform, "streamlit", [](const auto& request) {
                       return TemplateVars{{"language", "python"},
                                           {"dashboard_domain", request.dashboard_domain_uri()}};
                     }));
  service.Handle(rpc::kGenerateScriptJobKickstarter,
                 Kickstarter<GenerateScriptJobKickstarterRequest>(
                     platform, "script_job", [](const auto& request) {
                       // The fallback differs by kind: an unspecified language means python here,
                       // but golang for the server and client kickstarters.
                       return TemplateVars{{"language", LanguageName(request, "python")}};
                     }));
  service.Handle(
      rpc::kGenerateClientKickstarter,
      Kickstarter<GenerateClientKickstarterRequest>(platform, "client", [](const auto& request) {
        return TemplateVars{{"language", LanguageName(request, "golang")}};
      }));
}

}  // namespace

Result<std::vector<std::unique_ptr<RpcService>>> NewPlatformServices(Gate& gate,
                                                                     Platform& platform) {
  // Nothing else here names the lite generation schema: naming one of its
  // messages links it in, and with it the service's descriptor.
  ::vyra::cl::services::gen::v1::RunProtocRequest::descriptor();
  std::vector<std::unique_ptr<RpcService>> services;
  // The order of this list is a contract with the indexes below: 0 is products, 1 gen, 2 dbd, 3
  // templates and 4 the lite service. Inserting or moving a name means changing those indexes too,
  // or handlers land on the wrong service.
  for (std::string_view name : {platform::rpc::kProducts, platform::rpc::kGen, platform::rpc::kDbd,
                                platform::rpc::kTemplates, kGenLite}) {
    Result<std::unique_ptr<RpcService>> service = RpcService::New(gate, name);
    // One failure ends the whole setup; the services already created are owned by the vector and
    // are destroyed on return.
    if (!service) return service.error();
    services.push_back(std::move(*service));
  }
  HandleProducts(*services[0], platform);
  services[1]->Handle(rpc::kDeployProductDocumentation,
                      To(platform, &Platform::DeployProductDocumentation));
  HandleDbd(*services[2], platform);
  HandleTemplates(*services[3], platform);
  // Every lite generation call is logged and answered as not implemented.
  for (const auto& service : services) {
    // Runs after all handlers are attached and covers the lite service too, which has none. An
    // Error that tests true means failure, and the first one is returned in place of the list.
    if (Error error = service->Register()) return error;
  }
  return services;
}

}  // namespace vyra::emulator
