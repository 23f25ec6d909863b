#ifndef VYRA_RESOURCE_WORKSPACE_H_
#define VYRA_RESOURCE_WORKSPACE_H_

#include <string>
#include <vector>

#include "settings/config.h"

namespace vyra::resource {

inline constexpr std::string_view kDefaultRootName = "vyra.build";

// The workspace root name, relative to the home directory: the stored
// `default.build_dir`, or "vyra.build", which is then stored (a failed write
// is ignored: the name still holds for this run).
std::string GetRootWD(settings::Config& config);

// The home directory joined with the root name.
std::string GetRootDir(const std::string& home, const std::string& root_name);

// The organisations fetched into the workspace under `root_dir` and, when
// asked, their products and microservices, as command arguments ("acme",
// "acme.pr", "acme.pr.resources.users.v1"), sorted. Reads folders only.
std::vector<std::string> ListWorkspaceResources(const std::string& root_dir, bool products,
                                                bool neurons);

}  // namespace vyra::resource

#endif  // VYRA_RESOURCE_WORKSPACE_H_
