#ifndef VYRA_CMD_INIT_INIT_H_
#define VYRA_CMD_INIT_INIT_H_

#include <memory>
#include <string>
#include <vector>

#include "cmdutil/command.h"
#include "cmdutil/factory.h"
#include "util/context.h"

namespace vyra::platform {
class ProductsClient;
}

namespace vyra::init {

struct InitOptions {
  std::shared_ptr<platform::ProductsClient> ProductsClient;
  settings::Config* Cfg = nullptr;
  bool isCloudWorkstation = false;
};

// "init": a walkthrough that signs in, makes the SSH key and fetches the
// chosen organisations' definitions and products' build repositories.
cmdutil::Command NewCmdInit(cmdutil::Factory& factory);

// The body of init after its first question, with the command's context,
// whose call metadata it replaces once the builder has signed in.
Error RunInit(Context& ctx, cmdutil::Factory& factory, const InitOptions& options);

}  // namespace vyra::init

#endif  // VYRA_CMD_INIT_INIT_H_
