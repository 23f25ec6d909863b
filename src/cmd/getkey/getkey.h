#ifndef VYRA_CMD_GETKEY_GETKEY_H_
#define VYRA_CMD_GETKEY_GETKEY_H_

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cmd/deploy/select.h"
#include "cmdutil/command.h"
#include "cmdutil/factory.h"
#include "console/console.h"
#include "resource/namer.h"
#include "util/context.h"

namespace vyra::getkey {

struct GetKeyOptions {
  std::optional<resource::Product> product;
  std::shared_ptr<platform::ProductsClient> products_client;
  platform::OperationGetter* operations_client = nullptr;
  console::Console* console = nullptr;
  // The deployments' service account: its name and e-mail domain.
  std::string service_account_name;
  std::string service_account_domain;
  platform::PollTiming create_timing = platform::RealPollTiming(platform::kWaitInterval);
  // The deployments named with --deployment, chosen without asking; empty
  // shows the table and asks.
  std::vector<std::string> deployments;
};

// "getkey": a new service account key per chosen deployment, saved
// owner-only in the product's build folder and kept out of that
// repository's commits.
cmdutil::Command NewCmdGetKey(cmdutil::Factory& factory);

Error RunGetKey(const Context& ctx, const GetKeyOptions& options);

}  // namespace vyra::getkey

#endif  // VYRA_CMD_GETKEY_GETKEY_H_
