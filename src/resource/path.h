#ifndef VYRA_RESOURCE_PATH_H_
#define VYRA_RESOURCE_PATH_H_

#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"

namespace vyra::resource {

// The kind of a resource argument.
enum class ResourceType { kOrganisation, kProduct, kNeuron, kProto };

// "organisation", "product", "neuron" or "proto".
std::string_view ResourceTypeName(ResourceType type);

inline constexpr std::string_view kOrganisationPattern = "^[a-z][a-z0-9]{2,9}$";
inline constexpr std::string_view kProductPattern = "^[a-z][a-z0-9]{2,9}\\.[a-z]{2}$";
inline constexpr std::string_view kNeuronPattern =
    "^[a-z][a-z0-9]{2,9}\\.[a-z]{2}\\.(resources|services)(-|\\.)[a-z]+(-|\\.)v[0-9]+$";
inline constexpr std::string_view kProtoPattern = "^[a-zA-Z0-9\\.]*[a-zA-Z0-9]$";

// A parsed resource argument: its kind and its path (for a microservice the
// canonical hyphen form, acme.pr.resources-users-v1).
struct PathRdr {
  ResourceType type = ResourceType::kProto;
  std::string path;

  const std::string& Path() const { return path; }
  ResourceType Type() const { return type; }
  std::string_view TypeName() const { return ResourceTypeName(type); }
  // Checks the path against its kind's pattern; an invalid-argument error
  // "argument (<path>) is not of the right format: <pattern>" otherwise.
  Error Validate() const;
};

// Recognises an argument by trying the microservice, product, organisation
// and package patterns in that order.
Result<PathRdr> ParsePath(std::string_view argument);

// ParsePath of the first positional argument; there must be at least one.
Result<PathRdr> ParseArgs(const std::vector<std::string>& args);

// The default when no positional argument was given (returned unchecked),
// else ParsePath of the first argument.
Result<PathRdr> ParseArgsWithDefaults(const std::vector<std::string>& args,
                                      const PathRdr& fallback);

}  // namespace vyra::resource

#endif  // VYRA_RESOURCE_PATH_H_
