#ifndef VYRA_CMD_GET_GET_H_
#define VYRA_CMD_GET_GET_H_

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cmdutil/command.h"
#include "cmdutil/factory.h"
#include "console/console.h"
#include "resource/namer.h"
#include "settings/config.h"
#include "util/context.h"

namespace vyra::platform {
class ProductsClient;
}

namespace vyra::get {

struct GetOptions {
  settings::Config* cfg = nullptr;
  std::shared_ptr<platform::ProductsClient> products_client;
  std::optional<resource::Organisation> organisation;  // for an organisation argument
  std::optional<resource::Product> product;            // for a product or microservice one
  console::Console* console = nullptr;
  resource::Workspace workspace;
  // Home folder holding the SSH key and known hosts.
  std::string home;
  // Host of the source repositories, reached over SSH.
  std::string ssh_host;
  // Public HTTPS address of the common API definitions.
  std::string googleapis_repo_url;
  // Module domain of the platform's own organisation.
  std::string platform_module_domain;
  // Extra trusted roots for HTTPS remotes.
  std::string ca_file;
};

// "get [<organisation>|<product>]": clones an organisation's definitions
// repository or a product's build repository into the workspace, leaving
// existing local copies alone.
cmdutil::Command NewCmdGet(cmdutil::Factory& factory);

// The options filled from the factory's settings, with `products_client`;
// the caller names the organisation or product.
GetOptions NewGetOptions(cmdutil::Factory& factory,
                         std::shared_ptr<platform::ProductsClient> products_client);

// The command body for one argument.
Error RunGet(cmdutil::Factory& factory, const Context& ctx, const std::vector<std::string>& args);

Error RunGetOrganisation(const Context& ctx, const GetOptions& options);
Error RunGetProduct(const Context& ctx, const GetOptions& options);

// Registers the organisation's generated-code modules as private with the Go
// toolchain ("go env -w GOPRIVATE=go.protobuf.<domain>"). The domain comes
// from the platform, so only lower-case letters, digits, dots and hyphens
// are let through to the program's arguments.
Error appendGoPrivateEnv(const Context& ctx, console::Console& console, const std::string& domain);

// Whether `domain` may be handed to the Go toolchain.
bool IsModuleDomain(std::string_view domain);

}  // namespace vyra::get

#endif  // VYRA_CMD_GET_GET_H_
