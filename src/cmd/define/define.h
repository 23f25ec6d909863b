#ifndef VYRA_CMD_DEFINE_DEFINE_H_
#define VYRA_CMD_DEFINE_DEFINE_H_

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
class ProductsClient;
}  // namespace vyra::platform

namespace vyra::define {

struct DefineOptions {
  std::shared_ptr<platform::ProductsClient> products_client;
  std::shared_ptr<platform::DbdClient> dbd_client;
  settings::Config* cfg = nullptr;
  std::optional<resource::Proto> proto;
  console::Console* console = nullptr;
  // The workspace root, under which a new definition's files are written.
  std::string root_dir;
  cmdutil::RepoAccess repo_access;
  // Sent as `force`: backwards compatibility checks are skipped.
  bool force = false;
  platform::PollTiming timing = platform::RealPollTiming(platform::kWaitOperationInterval);
};

// "define [<microservice>|<package>]": creates a definition or releases an
// existing one.
cmdutil::Command NewCmdDefine(cmdutil::Factory& factory);

// Tags the definitions repository, asks the platform to define or release
// the package at that commit, follows the operation and, for a new
// definition, writes the template files it answers with.
Error RunDefine(const Context& ctx, const DefineOptions& options);

// The options filled from the factory's settings and console; the caller
// adds the clients, the namer and `force`. The build command's fall-back into
// define uses it too.
DefineOptions NewDefineOptions(cmdutil::Factory& factory);

}  // namespace vyra::define

#endif  // VYRA_CMD_DEFINE_DEFINE_H_
