#include "emulator/platform_services.h"

#include <string>

#include "platform/service_stubs.h"

namespace vyra::emulator {
namespace {

namespace products_methods = ::vyra::platform::products_methods;

// Admits a call through the gate and, if it passes, answers it with `handle`
// into `response` (none for a call that always fails).
template <typename Request, typename Handle>
grpc::Status Serve(Gate& gate, grpc::ServerContext* context, std::string_view path,
                   const Request& request, google::protobuf::Message* response, Handle&& handle) {
  grpc::Status admitted = gate.Admit(context, path, request);
  if (!admitted.ok()) return admitted;
  grpc::Status answered = handle();
  if (answered.ok()) gate.Oversize(path, response);
  return answered;
}

std::string MethodPath(const char* service, const char* method) {
  return std::string("/") + service + "/" + method;
}

std::string Lower(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

// The lower-case name of a language enum value, `fallback` when unspecified.
template <typename Enum, typename NameFn>
std::string LanguageName(Enum value, NameFn name, const char* fallback) {
  return static_cast<int>(value) == 0 ? fallback : Lower(name(value));
}

grpc::Status Unimplemented(std::string_view method) {
  return {grpc::StatusCode::UNIMPLEMENTED,
          fmt::format("{} is not implemented by the emulator", method)};
}

}  // namespace

// Products.

grpc::Status ProductsService::GetProtocolBuffer(
    grpc::ServerContext* context, const products_v1::GetProtocolBufferRequest* request,
    products_v1::ProtocolBuffer* response) {
  return Serve(gate_, context, products_methods::kGetProtocolBuffer, *request, response,
               [&] { return platform_.GetProtocolBuffer(*request, response); });
}

grpc::Status ProductsService::GetOrganisation(grpc::ServerContext* context,
                                              const products_v1::GetOrganisationRequest* request,
                                              products_v1::Organisation* response) {
  return Serve(gate_, context, products_methods::kGetOrganisation, *request, response,
               [&] { return platform_.GetOrganisation(*request, response); });
}

grpc::Status ProductsService::ListOrganisations(
    grpc::ServerContext* context, const products_v1::ListOrganisationsRequest* request,
    products_v1::ListOrganisationsResponse* response) {
  return Serve(gate_, context, products_methods::kListOrganisations, *request, response,
               [&] { return platform_.ListOrganisations(*request, response); });
}

grpc::Status ProductsService::GetProduct(grpc::ServerContext* context,
                                         const products_v1::GetProductRequest* request,
                                         products_v1::Product* response) {
  return Serve(gate_, context, products_methods::kGetProduct, *request, response,
               [&] { return platform_.GetProduct(*request, response); });
}

grpc::Status ProductsService::UpdateProduct(grpc::ServerContext* context,
                                            const products_v1::UpdateProductRequest* request,
                                            longrunning::Operation* response) {
  return Serve(gate_, context, products_methods::kUpdateProduct, *request, response,
               [&] { return platform_.UpdateProduct(*request, response); });
}

grpc::Status ProductsService::ListProducts(grpc::ServerContext* context,
                                           const products_v1::ListProductsRequest* request,
                                           products_v1::ListProductsResponse* response) {
  return Serve(gate_, context, products_methods::kListProducts, *request, response,
               [&] { return platform_.ListProducts(*request, response); });
}

grpc::Status ProductsService::GetNeuron(grpc::ServerContext* context,
                                        const products_v1::GetNeuronRequest* request,
                                        products_v1::Neuron* response) {
  return Serve(gate_, context, products_methods::kGetNeuron, *request, response,
               [&] { return platform_.GetNeuron(*request, response); });
}

grpc::Status ProductsService::GetNeuronVersion(grpc::ServerContext* context,
                                               const products_v1::GetNeuronVersionRequest* request,
                                               products_v1::NeuronVersion* response) {
  return Serve(gate_, context, products_methods::kGetNeuronVersion, *request, response,
               [&] { return platform_.GetNeuronVersion(*request, response); });
}

grpc::Status ProductsService::ListNeuronVersions(
    grpc::ServerContext* context, const products_v1::ListNeuronVersionsRequest* request,
    products_v1::ListNeuronVersionsResponse* response) {
  return Serve(gate_, context, products_methods::kListNeuronVersions, *request, response,
               [&] { return platform_.ListNeuronVersions(*request, response); });
}

grpc::Status ProductsService::CreateProductDeployment(
    grpc::ServerContext* context, const products_v1::CreateProductDeploymentRequest* request,
    longrunning::Operation* response) {
  return Serve(gate_, context, products_methods::kCreateProductDeployment, *request, response,
               [&] { return platform_.CreateProductDeployment(*request, response); });
}

grpc::Status ProductsService::ListProductDeployments(
    grpc::ServerContext* context, const products_v1::ListProductDeploymentsRequest* request,
    products_v1::ListProductDeploymentsResponse* response) {
  return Serve(gate_, context, products_methods::kListProductDeployments, *request, response,
               [&] { return platform_.ListProductDeployments(*request, response); });
}

grpc::Status ProductsService::GenerateProductDeploymentServiceAccountKey(
    grpc::ServerContext* context,
    const products_v1::GenerateProductDeploymentServiceAccountKeyRequest* request,
    products_v1::GenerateProductDeploymentServiceAccountKeyResponse* response) {
  return Serve(gate_, context, products_methods::kGenerateProductDeploymentServiceAccountKey,
               *request, response, [&] {
                 return platform_.GenerateProductDeploymentServiceAccountKey(*request, response);
               });
}

grpc::Status ProductsService::GetOperation(grpc::ServerContext* context,
                                           const longrunning::GetOperationRequest* request,
                                           longrunning::Operation* response) {
  return Serve(gate_, context, products_methods::kGetOperation, *request, response,
               [&] { return platform_.GetOperation(Poller::kProducts, *request, response); });
}

// Generation.

grpc::Status GenService::DeployProductDocumentation(
    grpc::ServerContext* context, const gen_v1::DeployProductDocumentationRequest* request,
    longrunning::Operation* response) {
  return Serve(gate_, context, ::vyra::platform::gen_methods::kDeployProductDocumentation, *request,
               response, [&] { return platform_.DeployProductDocumentation(*request, response); });
}

// Define, build and deploy.

namespace {
std::string DbdPath(const char* method) {
  return MethodPath(dbd_v1::DefineBuildDeploy::service_full_name(), method);
}
}  // namespace

grpc::Status DefineBuildDeployService::RunDefine(grpc::ServerContext* context,
                                                 const dbd_v1::RunDefineRequest* request,
                                                 longrunning::Operation* response) {
  return Serve(gate_, context, DbdPath("RunDefine"), *request, response,
               [&] { return platform_.RunDefine(*request, response); });
}

grpc::Status DefineBuildDeployService::RunBuild(grpc::ServerContext* context,
                                                const dbd_v1::RunBuildRequest* request,
                                                longrunning::Operation* response) {
  return Serve(gate_, context, DbdPath("RunBuild"), *request, response,
               [&] { return platform_.RunBuild(*request, response); });
}

grpc::Status DefineBuildDeployService::RunDeploy(grpc::ServerContext* context,
                                                 const dbd_v1::RunDeployRequest* request,
                                                 longrunning::Operation* response) {
  return Serve(gate_, context, DbdPath("RunDeploy"), *request, response,
               [&] { return platform_.RunDeploy(*request, response); });
}

grpc::Status DefineBuildDeployService::GetOperation(grpc::ServerContext* context,
                                                    const longrunning::GetOperationRequest* request,
                                                    longrunning::Operation* response) {
  return Serve(gate_, context, DbdPath("GetOperation"), *request, response, [&] {
    return platform_.GetOperation(Poller::kDefineBuildDeploy, *request, response);
  });
}

// Templates.

namespace {
std::string TemplatesPath(const char* method) {
  return MethodPath(templates_v1::TemplatesService::service_full_name(), method);
}
}  // namespace

grpc::Status TemplatesService::GenerateClientConnectionSnippet(
    grpc::ServerContext* context,
    const templates_v1::GenerateClientConnectionSnippetRequest* request, templates_v1::Template*) {
  return Serve(gate_, context, TemplatesPath("GenerateClientConnectionSnippet"), *request, nullptr,
               [] { return Unimplemented("GenerateClientConnectionSnippet"); });
}

grpc::Status TemplatesService::GenerateProtoKickstarter(
    grpc::ServerContext* context, const templates_v1::GenerateProtoKickstarterRequest* request,
    templates_v1::Template* response) {
  return Serve(gate_, context, TemplatesPath("GenerateProtoKickstarter"), *request, response, [&] {
    return platform_.Kickstarter("proto", request->proto_package(), {}, response);
  });
}

grpc::Status TemplatesService::GenerateServerKickstarter(
    grpc::ServerContext* context, const templates_v1::GenerateServerKickstarterRequest* request,
    templates_v1::Template* response) {
  using Request = templates_v1::GenerateServerKickstarterRequest;
  return Serve(gate_, context, TemplatesPath("GenerateServerKickstarter"), *request, response, [&] {
    std::string language =
        LanguageName(request->programming_language(),
                     Request::ProgrammingLanguage_Name<Request::ProgrammingLanguage>, "golang");
    return platform_.Kickstarter("server", request->proto_package(), {{"language", language}},
                                 response);
  });
}

grpc::Status TemplatesService::GenerateExcelKickstarter(
    grpc::ServerContext* context, const templates_v1::GenerateExcelKickstarterRequest* request,
    templates_v1::Template* response) {
  return Serve(gate_, context, TemplatesPath("GenerateExcelKickstarter"), *request, response, [&] {
    const auto& info = request->product_deployment_info();
    return platform_.Kickstarter(
        "excel", request->proto_package(),
        {{"project", info.product_deployment_project_id()}, {"gateway", info.gateway_uri()}},
        response);
  });
}

grpc::Status TemplatesService::GenerateConsoleKickstarter(
    grpc::ServerContext* context, const templates_v1::GenerateConsoleKickstarterRequest* request,
    templates_v1::Template* response) {
  return Serve(gate_, context, TemplatesPath("GenerateConsoleKickstarter"), *request, response,
               [&] {
                 return platform_.Kickstarter("console", request->proto_package(),
                                              {{"language", "golang"}}, response);
               });
}

grpc::Status TemplatesService::GenerateRShinyKickstarter(
    grpc::ServerContext* context, const templates_v1::GenerateRShinyKickstarterRequest* request,
    templates_v1::Template* response) {
  return Serve(gate_, context, TemplatesPath("GenerateRShinyKickstarter"), *request, response, [&] {
    return platform_.Kickstarter(
        "rshiny", request->proto_package(),
        {{"language", "r"}, {"dashboard_domain", request->dashboard_domain_uri()}}, response);
  });
}

grpc::Status TemplatesService::GenerateStreamlitKickstarter(
    grpc::ServerContext* context, const templates_v1::GenerateStreamlitKickstarterRequest* request,
    templates_v1::Template* response) {
  return Serve(
      gate_, context, TemplatesPath("GenerateStreamlitKickstarter"), *request, response, [&] {
        return platform_.Kickstarter(
            "streamlit", request->proto_package(),
            {{"language", "python"}, {"dashboard_domain", request->dashboard_domain_uri()}},
            response);
      });
}

grpc::Status TemplatesService::GenerateScriptJobKickstarter(
    grpc::ServerContext* context, const templates_v1::GenerateScriptJobKickstarterRequest* request,
    templates_v1::Template* response) {
  using Request = templates_v1::GenerateScriptJobKickstarterRequest;
  return Serve(
      gate_, context, TemplatesPath("GenerateScriptJobKickstarter"), *request, response, [&] {
        std::string language =
            LanguageName(request->programming_language(),
                         Request::ProgrammingLanguage_Name<Request::ProgrammingLanguage>, "python");
        return platform_.Kickstarter("script_job", request->proto_package(),
                                     {{"language", language}}, response);
      });
}

grpc::Status TemplatesService::GenerateAiChatKickstarter(
    grpc::ServerContext* context, const templates_v1::GenerateAiChatKickstarterRequest* request,
    templates_v1::Template*) {
  return Serve(gate_, context, TemplatesPath("GenerateAiChatKickstarter"), *request, nullptr,
               [] { return Unimplemented("GenerateAiChatKickstarter"); });
}

grpc::Status TemplatesService::GenerateClientKickstarter(
    grpc::ServerContext* context, const templates_v1::GenerateClientKickstarterRequest* request,
    templates_v1::Template* response) {
  using Request = templates_v1::GenerateClientKickstarterRequest;
  return Serve(gate_, context, TemplatesPath("GenerateClientKickstarter"), *request, response, [&] {
    std::string language =
        LanguageName(request->programming_language(),
                     Request::ProgrammingLanguage_Name<Request::ProgrammingLanguage>, "golang");
    return platform_.Kickstarter("client", request->proto_package(), {{"language", language}},
                                 response);
  });
}

// Lite generation.

namespace {
template <typename Request>
grpc::Status ServeUnimplemented(Gate& gate, grpc::ServerContext* context, const char* method,
                                const Request& request) {
  return Serve(gate, context, MethodPath(genlite_v1::Gen::service_full_name(), method), request,
               nullptr, [method] { return Unimplemented(method); });
}
}  // namespace

grpc::Status GenLiteService::RunProtoc(grpc::ServerContext* context,
                                       const genlite_v1::RunProtocRequest* request,
                                       genlite_v1::RunProtocResponse*) {
  return ServeUnimplemented(gate_, context, "RunProtoc", *request);
}

grpc::Status GenLiteService::GenerateProto(grpc::ServerContext* context,
                                           const genlite_v1::GenerateProtoRequest* request,
                                           genlite_v1::GenerateProtoResponse*) {
  return ServeUnimplemented(gate_, context, "GenerateProto", *request);
}

grpc::Status GenLiteService::CompileFileDescriptorSet(
    grpc::ServerContext* context, const genlite_v1::CompileFileDescriptorSetRequest* request,
    genlite_v1::CompileFileDescriptorSetResponse*) {
  return ServeUnimplemented(gate_, context, "CompileFileDescriptorSet", *request);
}

grpc::Status GenLiteService::GenerateGoProtobufs(
    grpc::ServerContext* context, const genlite_v1::GenerateGoProtobufsRequest* request,
    genlite_v1::GenerateGoProtobufsResponse*) {
  return ServeUnimplemented(gate_, context, "GenerateGoProtobufs", *request);
}

grpc::Status GenLiteService::GeneratePythonProtobufs(
    grpc::ServerContext* context, const genlite_v1::GeneratePythonProtobufsRequest* request,
    genlite_v1::GeneratePythonProtobufsResponse*) {
  return ServeUnimplemented(gate_, context, "GeneratePythonProtobufs", *request);
}

grpc::Status GenLiteService::GenerateNodeJSProtobufs(
    grpc::ServerContext* context, const genlite_v1::GenerateNodeJSProtobufsRequest* request,
    genlite_v1::GenerateNodeJSProtobufsResponse*) {
  return ServeUnimplemented(gate_, context, "GenerateNodeJSProtobufs", *request);
}

grpc::Status GenLiteService::GenerateGoCode(grpc::ServerContext* context,
                                            const genlite_v1::GenerateGoCodeRequest* request,
                                            genlite_v1::GenerateGoCodeResponse*) {
  return ServeUnimplemented(gate_, context, "GenerateGoCode", *request);
}

}  // namespace vyra::emulator
