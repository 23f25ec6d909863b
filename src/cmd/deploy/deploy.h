#ifndef VYRA_CMD_DEPLOY_DEPLOY_H_
#define VYRA_CMD_DEPLOY_DEPLOY_H_

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cmd/deploy/select.h"
#include "cmdutil/command.h"
#include "cmdutil/factory.h"
#include "console/console.h"
#include "platform/operations.h"
#include "resource/namer.h"
#include "util/context.h"

namespace vyra::deploy {

struct DeployOptions {
  std::optional<resource::Neuron> neuron;
  std::shared_ptr<platform::ProductsClient> products_client;
  std::shared_ptr<platform::DbdClient> dbd_client;
  // Follows the creation of a new deployment: the products client.
  platform::OperationGetter* operations_client = nullptr;
  console::Console* console = nullptr;
  // The version to deploy; empty deploys the newest listed.
  std::string version;
  // Sent as `validate_only`: the platform only plans the changes.
  bool dry = false;
  // The deployments named with --deployment, chosen without asking; empty
  // shows the table and asks.
  std::vector<std::string> deployments;
  // The Google Cloud console, for the logs link.
  std::string cloud_console_url;
  // The documentation of variable definition files, named in their header.
  std::string tfvars_docs_url;
  // How the deploy workers poll their operations.
  platform::PollTiming timing = platform::RealPollTiming(platform::kWaitOperationInterval);
  // How a newly created deployment is waited for.
  platform::PollTiming create_timing = platform::RealPollTiming(platform::kWaitInterval);
};

// "deploy [<product>|<microservice>]".
cmdutil::Command NewCmdDeploy(cmdutil::Factory& factory);

// Checks the microservice, lets the user choose deployments, makes sure each
// has its variable definition file, and deploys to all of them at the same
// time, one line each. A deployment's failure shows on its line only; once
// all have ended, the run fails with an error counting the failed ones.
Error runDeployNeuron(const Context& ctx, const DeployOptions& options);

// The header of a new variable definition file.
std::string TfvarsHeader(const std::string& docs_url);

}  // namespace vyra::deploy

#endif  // VYRA_CMD_DEPLOY_DEPLOY_H_
