#ifndef VYRA_CMD_UPDATE_UPDATE_H_
#define VYRA_CMD_UPDATE_UPDATE_H_

#include <cstdint>
#include <string>

#include "cmdutil/command.h"
#include "cmdutil/factory.h"
#include "updater/update_check.h"
#include "util/context.h"

namespace vyra::update {

// Where the releases are, from the settings of the build: the listing ends
// after 30 s, a download after a limit that grows with its listed size.
updater::BucketSettings BucketFromFactory(const cmdutil::Factory& factory);

// "update": checks now and installs a newer release.
cmdutil::Command NewCmdUpdate(cmdutil::Factory& factory, const std::string& version);

// After a command that succeeded: at most once a day, and only where someone
// is there to answer (standard input and output terminals, neither CI nor
// VYRA_NO_UPDATE_NOTIFIER set, --yes not given: nothing is installed unasked),
// offers a newer release. A failed check is only a debug line; an install the
// user asked for that fails is returned and fails the run.
Error UpdatePrompt(const Context& ctx, cmdutil::Factory& factory, const std::string& version,
                   const std::string& command_use, std::int64_t now_seconds);

}  // namespace vyra::update

#endif  // VYRA_CMD_UPDATE_UPDATE_H_
