#ifndef VYRA_CMD_BUILD_BUILD_H_
#define VYRA_CMD_BUILD_BUILD_H_

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cmdutil/command.h"
#include "cmdutil/factory.h"
#include "cmdutil/release.h"
#include "console/console.h"
#include "platform/operations.h"
#include "resource/namer.h"
#include "settings/config.h"
#include "util/context.h"

namespace vyra::platform {
class DbdClient;
class GenClient;
class ProductsClient;
}  // namespace vyra::platform

namespace vyra::build {

// A microservice build.
struct BuildOptions {
  settings::Config* cfg = nullptr;
  std::optional<resource::Neuron> neuron;
  std::shared_ptr<platform::ProductsClient> products_client;
  std::shared_ptr<platform::DbdClient> dbd_client;
  console::Console* console = nullptr;
  cmdutil::RepoAccess repo_access;
  // The Google Cloud console, for the build-log link.
  std::string cloud_console_url;
  platform::PollTiming timing = platform::RealPollTiming(platform::kWaitOperationInterval);
};

// A product build: a new product version.
struct BuildProductOptions {
  settings::Config* cfg = nullptr;
  std::optional<resource::Product> product;
  std::shared_ptr<platform::ProductsClient> products_client;
  // Polls the update's operation: the products client again.
  platform::OperationGetter* ops_client = nullptr;
  console::Console* console = nullptr;
  cmdutil::RepoAccess repo_access;
  // Ends once the update is accepted, naming its operation.
  bool async = false;
  platform::PollTiming timing = platform::RealPollTiming(platform::kWaitInterval);
};

// A documentation build.
struct BuildDocsOptions {
  std::optional<resource::Product> product;
  std::shared_ptr<platform::ProductsClient> products_client;
  std::shared_ptr<platform::GenClient> gen_client;
  platform::OperationGetter* ops_client = nullptr;
  console::Console* console = nullptr;
  platform::PollTiming timing = platform::RealPollTiming(platform::kWaitInterval);
};

// "build [<microservice>|<package>]" with its subcommand "docs".
cmdutil::Command NewCmdBuild(cmdutil::Factory& factory);
// "docs [<product>]", hidden and refused in Lite mode.
cmdutil::Command NewCmdDocs(cmdutil::Factory& factory);

// Tags the product's build repository and the definitions repository with a
// new release of the microservice and has the platform build one image per
// Dockerfile from those two commits, following the build to its end.
Error RunBuild(const Context& ctx, const BuildOptions& options);

// The build command's work for a microservice: RunBuild, then the define
// flow when the microservice has no definition yet and, with
// `offer_get_product`, the offer to fetch a product missing locally.
Error BuildMicroservice(const Context& ctx, cmdutil::Factory& factory,
                        const resource::Neuron& neuron,
                        const std::shared_ptr<platform::ProductsClient>& products,
                        const std::shared_ptr<platform::DbdClient>& dbd, bool offer_get_product);

// Tags both repositories with the product's next version and has the
// platform build that version.
Error RunBuildProduct(const Context& ctx, const BuildProductOptions& options);

// Syncs the product's documentation, then deploys it, waiting for each.
Error runBuildDocs(const Context& ctx, const BuildDocsOptions& options);

// The folders holding a file named exactly "Dockerfile" below the
// microservice's build folder, as "." and "./sub/dir", walking depth first
// with each folder's entries in byte order of their names. Unreadable
// entries and a missing folder give nothing.
Result<std::vector<std::string>> findNeuronDockerFilePaths(const resource::Neuron& neuron);
// The same walk from any folder.
std::vector<std::string> DockerfileLocations(const std::string& dir);

// The version a microservice's next build gets: the first listed version
// raised as a patch, or "<major>.0.0" from the identifier's last piece when
// none is listed.
Result<std::string> NextNeuronVersion(const std::vector<std::string>& listed,
                                      const std::string& dashed_id);

}  // namespace vyra::build

#endif  // VYRA_CMD_BUILD_BUILD_H_
