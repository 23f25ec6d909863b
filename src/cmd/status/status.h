#ifndef VYRA_CMD_STATUS_STATUS_H_
#define VYRA_CMD_STATUS_STATUS_H_

#include <chrono>
#include <string>

#include "cmdutil/command.h"
#include "cmdutil/factory.h"
#include "util/context.h"

namespace vyra::status {

struct StatusOptions {
  bool json = false;
  std::string version;
  // The limit on each network check; the checks run side by side.
  std::chrono::milliseconds probe_wait = std::chrono::seconds(4);
};

// "status": one line a fact about the set-up (program, settings, sign-in,
// SSH key, git host, proxy, services, workspace) with its verdict. It runs
// without the pre-run gate, so it works before any sign-in and changes
// nothing: no token renewed, no key made, no file written.
cmdutil::Command NewCmdStatus(cmdutil::Factory& factory, const std::string& version);

// Prints the facts, or with `json` one JSON object; an error (already shown)
// when something the define, build and deploy cycle needs is not in order.
Error RunStatus(const Context& ctx, cmdutil::Factory& factory, const StatusOptions& options);

}  // namespace vyra::status

#endif  // VYRA_CMD_STATUS_STATUS_H_
