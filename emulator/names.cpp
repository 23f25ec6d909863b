/*
 * Builds and takes apart the slash-separated resource names, dotted package names and dotted
 * versions of the platform. The parsers share Split, which keeps empty parts, so a doubled or
 * trailing separator shows up as an empty part that they then refuse. They signal a mismatch with
 * an empty optional, while FirstVersion falls back to a default. Nothing here keeps state.
 */
#include "emulator/names.h"

#include <charconv>

#include <fmt/format.h>

namespace vyra::emulator {
namespace {

// Gives at least one part, even for empty text: "a//b" becomes "a", "", "b". The parts are views
// into text and must not outlive it.
std::vector<std::string_view> Split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    std::size_t end = text.find(separator, start);
    parts.push_back(text.substr(start, end == std::string_view::npos ? end : end - start));
    if (end == std::string_view::npos) return parts;
    start = end + 1;
  }
}

// The whole text must be one number that fits an int, so "12a", "" and overflowing digits give
// nothing. A leading minus is accepted, a plus is not.
std::optional<int> ParseNumber(std::string_view text) {
  int value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || error != std::errc() || end != text.data() + text.size()) return {};
  return value;
}

}  // namespace

bool IsNameSegment(std::string_view segment) {
  if (segment.empty()) return false;
  for (char c : segment) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

std::string OrganisationName(std::string_view org) { return fmt::format("organisations/{}", org); }

std::string ProductName(std::string_view org, std::string_view product) {
  return fmt::format("organisations/{}/products/{}", org, product);
}

std::string NeuronName(std::string_view org, std::string_view product, std::string_view neuron) {
  return fmt::format("organisations/{}/products/{}/neurons/{}", org, product, neuron);
}

std::string ProtocolBufferName(std::string_view package) {
  return fmt::format("protocolBuffers/{}", package);
}

// A "*" stands for exactly one segment, because the segment counts must agree.
// "organisations/acme/products/pr" against the pattern in the header gives {"acme", "pr"}; literal
// segments are compared but not returned.
std::optional<std::vector<std::string>> MatchName(std::string_view name,
                                                  const std::vector<std::string_view>& pattern) {
  auto parts = Split(name, '/');
  if (parts.size() != pattern.size()) return {};
  std::vector<std::string> ids;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (pattern[i] == "*") {
      // Version ids carry dots ("1.0.1").
      if (parts[i].empty() ||
          parts[i].find_first_not_of(
              "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-_.") !=
              std::string_view::npos) {
        return {};
      }
      ids.emplace_back(parts[i]);
    } else if (parts[i] != pattern[i]) {
      return {};
    }
  }
  return ids;
}

std::optional<Package> ParsePackage(std::string_view package) {
  auto parts = Split(package, '.');
  if (parts.size() < 3) return {};
  for (auto part : parts) {
    // Dashes join the parts of the neuron id below, so one inside a part would make "users-v1" and
    // "users.v1" the same id.
    if (!IsNameSegment(part) || part.find('-') != std::string_view::npos) return {};
  }
  Package result{std::string(parts[0]), std::string(parts[1]), "", ""};
  for (std::size_t i = 2; i < parts.size(); ++i) {
    if (i > 2) result.neuron += '-';
    result.neuron += parts[i];
  }
  // With three parts the next-to-last is the product, so "acme.pr.users" takes its last part,
  // "users".
  result.last_name = parts.size() > 3 ? parts[parts.size() - 2] : parts.back();
  return result;
}

::vyra::os::resources::products::v1::Neuron::Type NeuronTypeFromId(std::string_view id) {
  using Neuron = ::vyra::os::resources::products::v1::Neuron;
  // Without a dash, find gives npos and the whole id is the kind.
  std::string_view kind = id.substr(0, id.find('-'));
  if (kind == "resources") return Neuron::RESOURCE;
  if (kind == "services") return Neuron::SERVICE;
  return Neuron::TYPE_UNSPECIFIED;
}

std::optional<std::array<int, 3>> ParseVersion(std::string_view version) {
  auto parts = Split(version, '.');
  if (parts.size() != 3) return {};
  std::array<int, 3> numbers{};
  for (std::size_t i = 0; i < 3; ++i) {
    auto number = ParseNumber(parts[i]);
    // ParseNumber lets a minus through, so "1.-2.3" is refused here.
    if (!number || *number < 0) return {};
    numbers[i] = *number;
  }
  return numbers;
}

std::string FirstVersion(std::string_view neuron_id) {
  // Without a dash, rfind gives npos and adding 1 wraps to 0, so the whole id is examined.
  std::string_view last = neuron_id.substr(neuron_id.rfind('-') + 1);
  if (last.size() > 1 && last[0] == 'v') {
    // A suffix such as "v1beta" is not a number and falls through to the default.
    if (auto major = ParseNumber(last.substr(1))) return fmt::format("{}.0.0", *major);
  }
  return "1.0.0";
}

}  // namespace vyra::emulator
