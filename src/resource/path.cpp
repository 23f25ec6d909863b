/*
 * Decides what kind of resource a command argument names by matching it against one regular
 * expression per kind, and stores the kind with the path. The argument-list functions look at the
 * first entry only and leave the rest to ParsePath, which rewrites a fully dotted microservice
 * name to hyphens. Validate matches a stored path again, which is useful for values that did not
 * come through ParsePath.
 */
#include "resource/path.h"

#include <re2/re2.h>

namespace vyra::resource {
namespace {

const RE2& Pattern(ResourceType type) {
  // Function-local statics compile each pattern once, on first use and thread-safely, so returning
  // references to them is valid for later calls.
  static const RE2 kOrganisation(kOrganisationPattern);
  static const RE2 kProduct(kProductPattern);
  static const RE2 kNeuron(kNeuronPattern);
  static const RE2 kProto(kProtoPattern);
  switch (type) {
    case ResourceType::kOrganisation:
      return kOrganisation;
    case ResourceType::kProduct:
      return kProduct;
    case ResourceType::kNeuron:
      return kNeuron;
    case ResourceType::kProto:
      break;
  }
  return kProto;
}

std::string_view PatternText(ResourceType type) {
  switch (type) {
    case ResourceType::kOrganisation:
      return kOrganisationPattern;
    case ResourceType::kProduct:
      return kProductPattern;
    case ResourceType::kNeuron:
      return kNeuronPattern;
    case ResourceType::kProto:
      break;
  }
  return kProtoPattern;
}

// acme.pr.resources.users.v1 becomes acme.pr.resources-users-v1.
std::string CanonicalNeuronPath(std::string_view argument) {
  if (argument.find('-') != std::string_view::npos) return std::string(argument);
  std::vector<std::string_view> parts;
  for (std::size_t start = 0;;) {
    auto dot = argument.find('.', start);
    parts.push_back(argument.substr(start, dot == std::string_view::npos ? dot : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  // Indexing up to parts[4] relies on the caller having matched the neuron pattern: without
  // hyphens that leaves exactly five parts.
  return fmt::format("{}.{}.{}-{}-{}", parts[0], parts[1], parts[2], parts[3], parts[4]);
}

}  // namespace

std::string_view ResourceTypeName(ResourceType type) {
  switch (type) {
    case ResourceType::kOrganisation:
      return "organisation";
    case ResourceType::kProduct:
      return "product";
    case ResourceType::kNeuron:
      return "neuron";
    case ResourceType::kProto:
      break;
  }
  return "proto";
}

Error PathRdr::Validate() const {
  // An empty Error means success.
  if (RE2::FullMatch(path, Pattern(type))) return {};
  return StatusErrorf(StatusCode::kInvalidArgument, "argument ({}) is not of the right format: {}",
                      path, PatternText(type));
}

Result<PathRdr> ParsePath(std::string_view argument) {
  // Order matters because the proto pattern also accepts dotted microservices, products and
  // organisations. Tried first, it would claim "acme.pr"; tried last, it gets only the remainder,
  // such as "Acme.Types".
  if (RE2::FullMatch(argument, Pattern(ResourceType::kNeuron))) {
    return PathRdr{ResourceType::kNeuron, CanonicalNeuronPath(argument)};
  }
  for (ResourceType type :
       {ResourceType::kProduct, ResourceType::kOrganisation, ResourceType::kProto}) {
    if (RE2::FullMatch(argument, Pattern(type))) return PathRdr{type, std::string(argument)};
  }
  return Errorf(
      "argument ({}) is not in the right format. Should contain one of the following:\n"
      "Organisation: {}\nProduct: {}\nService: {}\nProtocol Buffer Package: {}",
      argument, kOrganisationPattern, kProductPattern, kNeuronPattern, kProtoPattern);
}

Result<PathRdr> ParseArgs(const std::vector<std::string>& args) {
  if (args.empty()) return Errorf("an argument is required");
  return ParsePath(args.front());
}

Result<PathRdr> ParseArgsWithDefaults(const std::vector<std::string>& args,
                                      const PathRdr& fallback) {
  // Only a missing argument selects the fallback; a malformed one is still an error.
  if (args.empty()) return fallback;
  return ParsePath(args.front());
}

}  // namespace vyra::resource
