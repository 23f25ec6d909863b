#ifndef VYRA_CMD_CLEAR_CLEAR_H_
#define VYRA_CMD_CLEAR_CLEAR_H_

#include <string>
#include <vector>

#include "cmdutil/command.h"
#include "cmdutil/factory.h"
#include "console/console.h"
#include "resource/namer.h"
#include "util/context.h"

namespace vyra::clear {

struct ClearOrganisationOptions {
  resource::Organisation organisation;
};

struct ClearProductOptions {
  resource::Product product;
};

// "clear [<organisation>|<product>]": empties an organisation's or a
// product's local folder after the user confirms.
cmdutil::Command NewCmdClear(cmdutil::Factory& factory);

// The command body for one argument.
Error RunClear(cmdutil::Factory& factory, const Context& ctx, const std::vector<std::string>& args);

Error runClearOrganisation(const Context& ctx, console::Console& console, const std::string& home,
                           const ClearOrganisationOptions& options);
Error runClearProduct(const Context& ctx, console::Console& console, const std::string& home,
                      const ClearProductOptions& options);

// Removes everything inside `dir` and keeps `dir`; refuses an empty path and
// the home directory itself.
Error removeContents(const std::string& home, const std::string& dir);

}  // namespace vyra::clear

#endif  // VYRA_CMD_CLEAR_CLEAR_H_
