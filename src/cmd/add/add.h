#ifndef VYRA_CMD_ADD_ADD_H_
#define VYRA_CMD_ADD_ADD_H_

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "cmdutil/command.h"
#include "cmdutil/factory.h"
#include "console/console.h"
#include "resource/namer.h"
#include "settings/config.h"
#include "util/context.h"

namespace vyra::platform {
class DbdClient;
class ProductsClient;
class TemplatesClient;
}  // namespace vyra::platform

namespace vyra::add {

struct AddOptions {
  settings::Config* cfg = nullptr;
  std::shared_ptr<platform::TemplatesClient> templates_client;
  std::optional<resource::Proto> proto;
  std::shared_ptr<platform::DbdClient> dbd_client;
  std::shared_ptr<platform::ProductsClient> products_client;
  console::Console* console = nullptr;
  // The workspace root, under which the files are written.
  std::string root_dir;
  // The placeholder domain sent with the dashboard kickstarters.
  std::string dashboard_domain;
  // The kickstarter named with --kickstarter; empty, the user picks one.
  std::string kickstarter;
};

using Kickstarter = std::function<Error(const Context&, const AddOptions&)>;

// Menu label -> kickstarter, eight entries whose labels sort in menu order.
const std::map<std::string, Kickstarter>& AddKickstarterMap();

// The names --kickstarter takes, in menu order, each with its menu label.
const std::vector<std::pair<std::string, std::string>>& KickstarterNames();

// "add [<microservice>|<package>]", hidden in Lite mode.
cmdutil::Command NewCmdAdd(cmdutil::Factory& factory);

// Shows the menu and runs the chosen kickstarter.
Error RunAddCmd(const Context& ctx, const AddOptions& options);

}  // namespace vyra::add

#endif  // VYRA_CMD_ADD_ADD_H_
