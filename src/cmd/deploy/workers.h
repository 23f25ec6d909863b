#ifndef VYRA_CMD_DEPLOY_WORKERS_H_
#define VYRA_CMD_DEPLOY_WORKERS_H_

// The deploy workers: one thread per chosen deployment, each starting its
// deploy and following the operation on its own line of one several-spinner
// display. Kept apart from the command so it builds with few dependencies
// (the ThreadSanitizer program of scripts/tsan runs it).

#include <cstddef>
#include <string>
#include <vector>

#include "console/console.h"
#include "platform/clients.h"
#include "platform/operations.h"
#include "util/context.h"

namespace vyra::deploy {

// One deployment to deploy to, with the content of its variable definition
// file, read before the workers start; empty sends no variables.
struct DeployTarget {
  platform::products_v1::ProductDeployment deployment;
  std::string tfvars;
};

// What every worker shares; each only reads it.
struct DeployWorkersOptions {
  platform::DbdClient* dbd_client = nullptr;
  // Sent as `validate_only`.
  bool dry = false;
  platform::PollTiming timing = platform::RealPollTiming(platform::kWaitOperationInterval);
  std::string package;
  std::string version;
  console::Console* console = nullptr;
};

// Deploys to every target at the same time and returns once all have ended,
// with the number of deploys that failed. A target's failure ends its own
// line with the error and touches no other. Cancelling `ctx` ends every
// deploy still running; the error then names them.
Result<std::size_t> RunDeployWorkers(const Context& ctx, const DeployWorkersOptions& options,
                                     const std::vector<DeployTarget>& targets);

}  // namespace vyra::deploy

#endif  // VYRA_CMD_DEPLOY_WORKERS_H_
