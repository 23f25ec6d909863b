/*
 * Builds the record that commands receive at start-up, and words the errors for a platform client
 * that could not be made. New works out the modes of the run and binds one constructor to each of
 * the five services without connecting to them. When a command calls such a constructor, it picks
 * the proxy route, opens one or two channels as the client type demands, and returns the client or
 * the first error met.
 */
#include "cmdutil/factory.h"

#include <algorithm>
#include <cctype>
#include <type_traits>

#include "platform/clients.h"
#include "platform/connection.h"
#include "resource/workspace.h"

namespace vyra::cmdutil {

ClientHosts HostsFromSettings(const settings::BuildSettings& build) {
  // Filled by position, so the order must match the fields of ClientHosts. They are all strings: a
  // swapped pair would compile and send calls to the wrong service.
  return {build.dbd_host, build.products_host, build.gen_host, build.genlite_host,
          build.templates_host};
}

namespace {

// Opens the connections the client's calls need (see ClientConnections).
template <typename Client>
ClientConstructor<Client> BindClient(const std::string& host, const std::string& setting,
                                     const std::string& ca_file, const Environment& env) {
  // Captured by value, because the constructor is called long after New's arguments may be gone.
  return [host, setting, ca_file, env]() -> Result<std::shared_ptr<Client>> {
    using platform::ClientConnections;
    using platform::MessageSize;
    // Known at compile time from the client type, so the `if constexpr` branches below drop
    // constructor calls that this client does not have.
    constexpr ClientConnections kNeeds = Client::kConnections;
    // The same route as every HTTPS request to this host would take.
    Result<http::ProxyRoute> route = http::RouteForTls(host, env);
    if (!route) {
      return StatusErrorf(StatusCode::kUnauthenticated, "grpc.Dail: {}", route.error().Text());
    }
    // A client that needs both sizes gets its small channel here, since just kLarge selects the
    // large one; its second channel follows below. The fresh Context means a command's own
    // cancellation does not reach this step.
    Result<std::shared_ptr<grpc::Channel>> channel = platform::NewServerConnection(
        Context(), host,
        {ca_file, kNeeds == ClientConnections::kLarge ? MessageSize::kLarge : MessageSize::kSmall,
         *route});
    if (!channel) return channel.error();
    platform::CallSettings settings;
    settings.host = host;
    settings.host_setting = setting;
    settings.proxy = *route;
    if constexpr (kNeeds == ClientConnections::kBoth) {
      Result<std::shared_ptr<grpc::Channel>> large =
          platform::NewServerConnection(Context(), host, {ca_file, MessageSize::kLarge, *route});
      if (!large) return large.error();
      // Small channel first, large second: both have the same type, so the compiler would not
      // notice a swap.
      return std::make_shared<Client>(std::move(*channel), std::move(*large), settings);
    } else if constexpr (std::is_constructible_v<Client, std::shared_ptr<grpc::Channel>,
                                                 platform::CallSettings>) {
      return std::make_shared<Client>(std::move(*channel), settings);
    } else {
      // This client has no constructor that takes call settings, so the host, setting name and
      // proxy collected above are not passed on.
      return std::make_shared<Client>(std::move(*channel));
    }
  };
}

}  // namespace

Error ServerUnreachable(const Error& cause) {
  return Errorf("failed to establish connection to Vyra Build OS server: {}", cause.Text());
}

// kServer and kOs copy the cause's text into a new error, and two wordings drop it. kCause returns
// the original error itself, so its code and kind survive for callers that test them.
Error UnreachableError(Unreachable wording, const Error& cause) {
  switch (wording) {
    case Unreachable::kServer:
      return ServerUnreachable(cause);
    case Unreachable::kServerNoCause:
      return Errorf("failed to establish connection to Vyra Build OS server");
    case Unreachable::kClientConnection:
      return Errorf("failed to establish client connection to Vyra Build OS server");
    case Unreachable::kOs:
      return Errorf("failed to establish connection to OS: {}", cause.Text());
    case Unreachable::kCause:
      break;
  }
  return cause;
}

bool HasIdentityToken(const std::string& token) { return !token.empty() && token != "<nil>"; }

// The factory keeps plain pointers to `config` and `console`, so both must outlive it and the
// commands built from it. The settings, environment and home are copied. `env` is called at once
// and must hold a function.
Factory New(settings::Config& config, const ClientHosts& hosts, console::Console& console,
            const settings::BuildSettings& build, const Environment& env, const std::string& home,
            const std::string& root_name) {
  Factory factory;
  factory.config = &config;
  factory.lite = !HasIdentityToken(config.IdentityToken());
  std::string workstation = env("GOOGLE_CLOUD_WORKSTATIONS").value_or("");
  // Lowered so that "True" and "TRUE" count too; another value such as "1" does not. The unsigned
  // char parameter matters, since tolower is undefined for negative values.
  std::transform(workstation.begin(), workstation.end(), workstation.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  factory.workstation = workstation == "true";
  factory.console = &console;
  factory.endpoints = build;
  factory.env = env;
  factory.home = home;
  factory.workspace = {resource::GetRootDir(home, root_name), build.console_url};
  factory.dbd_client =
      BindClient<platform::DbdClient>(hosts.dbd, "VYRA_DBD_HOST", build.ca_file, env);
  factory.products_client = BindClient<platform::ProductsClient>(
      hosts.products, "VYRA_PRODUCTS_HOST", build.ca_file, env);
  factory.gen_client =
      BindClient<platform::GenClient>(hosts.gen, "VYRA_GEN_HOST", build.ca_file, env);
  factory.gen_lite_client =
      BindClient<platform::GenLiteClient>(hosts.gen_lite, "VYRA_GENLITE_HOST", build.ca_file, env);
  factory.templates_client = BindClient<platform::TemplatesClient>(
      hosts.templates, "VYRA_TEMPLATES_HOST", build.ca_file, env);
  return factory;
}

}  // namespace vyra::cmdutil
