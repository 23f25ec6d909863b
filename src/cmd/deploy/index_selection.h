#ifndef VYRA_CMD_DEPLOY_INDEX_SELECTION_H_
#define VYRA_CMD_DEPLOY_INDEX_SELECTION_H_

// Reading the user's choice among the listed deployments. Kept apart from
// select.h, which needs the platform's message classes, so the answer parser
// builds without gRPC.

#include <cstddef>
#include <string>
#include <vector>

#include "util/error.h"

namespace vyra::deploy {

// The deployments named by an answer such as "0,2" among `count` listed,
// as positions; an index beyond the list is an invalid-argument error.
Result<std::vector<std::size_t>> ParseIndexSelection(const std::string& answer, std::size_t count);

}  // namespace vyra::deploy

#endif  // VYRA_CMD_DEPLOY_INDEX_SELECTION_H_
