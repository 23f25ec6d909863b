#ifndef VYRA_EMULATOR_NAMES_H_
#define VYRA_EMULATOR_NAMES_H_

// Resource names, packages and versions as the platform spells them.

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vyra/os/resources/products/v1/products.pb.h"

namespace vyra::emulator {

// Letters, digits, dashes and underscores; not empty.
bool IsNameSegment(std::string_view segment);

std::string OrganisationName(std::string_view org);
std::string ProductName(std::string_view org, std::string_view product);
std::string NeuronName(std::string_view org, std::string_view product, std::string_view neuron);
std::string ProtocolBufferName(std::string_view package);

// Matches a name against a pattern of literal segments and "*" for ids, e.g.
// {"organisations", "*", "products", "*"}; gives the ids in order.
std::optional<std::vector<std::string>> MatchName(std::string_view name,
                                                  const std::vector<std::string_view>& pattern);

// "acme.pr.resources.users.v1": organisation "acme", product "pr", neuron
// "resources-users-v1" (the parts after the product joined with dashes).
struct Package {
  std::string org;
  std::string product;
  std::string neuron;
  std::string last_name;  // the next-to-last part ("users"), or the last one
};
std::optional<Package> ParsePackage(std::string_view package);

// RESOURCE for "resources-...", SERVICE for "services-...".
::vyra::os::resources::products::v1::Neuron::Type NeuronTypeFromId(std::string_view id);

// "1.2.3" -> {1, 2, 3}.
std::optional<std::array<int, 3>> ParseVersion(std::string_view version);

// The first version of a neuron: the major number of its id's last dash part
// ("...-v2" -> "2.0.0"), "1.0.0" when there is none.
std::string FirstVersion(std::string_view neuron_id);

}  // namespace vyra::emulator

#endif  // VYRA_EMULATOR_NAMES_H_
