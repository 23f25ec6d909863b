#ifndef VYRA_CMD_GOTO_GOTO_H_
#define VYRA_CMD_GOTO_GOTO_H_

#include <string>
#include <string_view>

#include "cmdutil/command.h"
#include "cmdutil/factory.h"
#include "util/error.h"

namespace vyra::go_to {

// "goto" with "billing", "build" and "monitoring": Google Cloud console pages
// of a product, opened in the browser.
cmdutil::Command NewCmdGoto(cmdutil::Factory& factory);

// The page of `kind` for a product: the console base, then the path with the
// project (monitoring, build) or the billing account's identifier (billing:
// the part after "billingAccounts/"). A billing account without one is an
// error.
Result<std::string> ConsolePage(std::string_view kind, const std::string& console_url,
                                const std::string& google_project_id,
                                const std::string& billing_account);

}  // namespace vyra::go_to

#endif  // VYRA_CMD_GOTO_GOTO_H_
