#ifndef VYRA_CMD_DEPLOY_SELECT_H_
#define VYRA_CMD_DEPLOY_SELECT_H_

// Choosing the product deployments deploy and getkey act on, from the
// product's list or by creating one on the spot.

#include <string>
#include <vector>

#include "cmd/deploy/index_selection.h"
#include "console/console.h"
#include "platform/clients.h"
#include "platform/operations.h"
#include "util/context.h"
#include "util/error.h"

namespace vyra::deploy {

namespace products_v1 = platform::products_v1;

// What the selection needs besides the call context.
struct SelectionOptions {
  platform::ProductsClient* products_client = nullptr;
  platform::OperationGetter* ops_client = nullptr;
  console::Console* console = nullptr;
  platform::PollTiming timing = platform::RealPollTiming(platform::kWaitInterval);
  // The deployments named on the command line (--deployment), each text one
  // or several comma-separated names, project ids or indices: when given,
  // they are chosen without showing the table or asking anything.
  std::vector<std::string> named;
};

// Shows the deployments as a table and returns the ones the user names by
// index, in the order typed (a deployment named twice comes twice), or the
// one the user creates with "NEW"; with no deployments, offers to create
// one. With `options.named`, returns those instead (ChooseNamedDeployments).
Result<std::vector<products_v1::ProductDeployment>> SelectProductDeployments(
    const Context& ctx, const std::string& parent, const SelectionOptions& options,
    const std::vector<products_v1::ProductDeployment>& deployments);

// The deployments that `named` picks from `deployments`, in the order named.
// A value is a display name, a project id or an index into the list; values
// may be comma-separated, blanks around them do not count, and a deployment
// named more than once (perhaps in two ways) is chosen once. A value that
// names no deployment, or two different ones, is an error that lists the
// deployments. `parent` is the product, for the error when it has none.
Result<std::vector<products_v1::ProductDeployment>> ChooseNamedDeployments(
    const std::string& parent, const std::vector<std::string>& named,
    const std::vector<products_v1::ProductDeployment>& deployments);

// The name of an enum value, or its digits when the enum declares none.
std::string EnvironmentName(int value);
std::string StateName(int value);

// Whether a project identifier from the platform may become part of a file
// name: lower-case letters, digits and hyphens only.
bool IsProjectId(const std::string& id);

}  // namespace vyra::deploy

#endif  // VYRA_CMD_DEPLOY_SELECT_H_
