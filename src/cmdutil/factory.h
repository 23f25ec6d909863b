#ifndef VYRA_CMDUTIL_FACTORY_H_
#define VYRA_CMDUTIL_FACTORY_H_

#include <functional>
#include <memory>
#include <string>

#include "console/console.h"
#include "resource/namer.h"
#include "settings/build_settings.h"
#include "settings/config.h"
#include "util/environment.h"
#include "util/error.h"

namespace vyra::platform {
class DbdClient;
class ProductsClient;
class GenClient;
class GenLiteClient;
class TemplatesClient;
}  // namespace vyra::platform

namespace vyra::cmdutil {

// A client constructor: each call opens a new connection to its service.
template <typename Client>
using ClientConstructor = std::function<Result<std::shared_ptr<Client>>()>;

// The five platform service hosts, each with its port.
struct ClientHosts {
  std::string dbd;
  std::string products;
  std::string gen;
  std::string gen_lite;
  std::string templates;
};

ClientHosts HostsFromSettings(const settings::BuildSettings& build);

// What every command constructor receives: the settings store, the service
// hosts, the modes of this run and the console. Built once at start-up; only
// `lite` changes afterwards, set by the flag parser before any hook runs.
struct Factory {
  settings::Config* config = nullptr;
  bool lite = false;
  bool workstation = false;
  console::Console* console = nullptr;
  // The build's settings in effect for this run: service hosts, addresses,
  // pinned keys.
  settings::BuildSettings endpoints;
  Environment env;
  std::string home;
  resource::Workspace workspace;

  ClientConstructor<platform::DbdClient> dbd_client;
  ClientConstructor<platform::ProductsClient> products_client;
  ClientConstructor<platform::GenClient> gen_client;
  ClientConstructor<platform::GenLiteClient> gen_lite_client;
  ClientConstructor<platform::TemplatesClient> templates_client;
};

// The error of a command whose platform client could not be made, with the
// constructor's error as its cause.
Error ServerUnreachable(const Error& cause);

// How a command words a platform client it could not make; each keeps the
// text it has always printed.
enum class Unreachable {
  // ServerUnreachable: "failed to establish connection to Vyra Build OS
  // server: <cause>".
  kServer,
  // The same without the cause.
  kServerNoCause,
  // "failed to establish client connection to Vyra Build OS server".
  kClientConnection,
  // "failed to establish connection to OS: <cause>".
  kOs,
  // The constructor's own error.
  kCause,
};

Error UnreachableError(Unreachable wording, const Error& cause);

// Makes a platform client through the factory's constructor `open`.
template <typename Client>
Result<std::shared_ptr<Client>> OpenClient(const ClientConstructor<Client>& open,
                                           Unreachable wording = Unreachable::kServer) {
  Result<std::shared_ptr<Client>> client = open();
  if (!client) return UnreachableError(wording, client.error());
  return client;
}

// Whether an identity token counts as stored: not empty and not "<nil>".
bool HasIdentityToken(const std::string& token);

// Builds the factory: lite when no identity token is stored, workstation when
// GOOGLE_CLOUD_WORKSTATIONS is "true" in any case, and each client
// constructor bound to its host.
Factory New(settings::Config& config, const ClientHosts& hosts, console::Console& console,
            const settings::BuildSettings& build, const Environment& env, const std::string& home,
            const std::string& root_name);

}  // namespace vyra::cmdutil

#endif  // VYRA_CMDUTIL_FACTORY_H_
