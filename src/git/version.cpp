/*
 * Turns release version text into three numbers, raises one of them and writes the result back as
 * text. ValidateVersion checks the whole text against a pattern before it splits and reads the
 * pieces, and Bump then changes the parsed value in place for String to print.
 */
#include "git/version.h"

#include <charconv>
#include <vector>

#include <re2/re2.h>

namespace vyra::git {
namespace {

// Reads a whole piece as a signed decimal number, with the reader's error text.
Result<std::int64_t> ParseNumber(std::string_view piece) {
  std::int64_t value = 0;
  std::string_view digits = piece;
  // from_chars takes a leading minus but not a plus, so the plus is dropped here. The messages
  // still quote the piece as given.
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (error == std::errc::result_out_of_range) {
    return Errorf("strconv.ParseInt: parsing \"{}\": value out of range", piece);
  }
  // A number followed by other text is refused: "3-rc" stops at the dash, before the end of the
  // piece.
  if (digits.empty() || error != std::errc() || end != digits.data() + digits.size()) {
    return Errorf("strconv.ParseInt: parsing \"{}\": invalid syntax", piece);
  }
  return value;
}

}  // namespace

Result<ValidVersion> ValidateVersion(std::string_view version) {
  static const RE2 kPattern(
      "^v?(0|[1-9][0-9]*)\\.(0|[1-9][0-9]*)\\.(0|[1-9][0-9]*)(-[a-zA-Z0-9]+)?(\\+[a-zA-Z0-9]+)?$");
  if (!RE2::FullMatch(version, kPattern)) return Errorf("version not in the correct format");

  // The pattern guarantees three pieces, because it demands two dots and its suffixes can hold
  // none. The loop below relies on that when it indexes pieces.
  std::vector<std::string_view> pieces;
  for (std::size_t start = 0;;) {
    auto dot = version.find('.', start);
    pieces.push_back(version.substr(start, dot == std::string_view::npos ? dot : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  ValidVersion parsed;
  std::int64_t* targets[] = {&parsed.major, &parsed.minor, &parsed.patch};
  for (std::size_t i = 0; i < 3; ++i) {
    auto number = ParseNumber(pieces[i]);
    if (!number.ok()) return number.error();
    *targets[i] = *number;
  }
  return parsed;
}

VersionType ParseVersionArgs(std::string_view release_type) {
  return release_type == "minor" ? "minor" : "patch";
}

Error ValidVersion::Bump(std::string_view type) {
  // From 1.2.9, "patch" gives 1.2.10 and "minor" gives 1.3.0.
  if (type == "patch") {
    ++patch;
    return {};
  }
  if (type == "minor") {
    // A new minor version starts its patch numbers again.
    ++minor;
    patch = 0;
    return {};
  }
  return Errorf("version type {} not supported", type);
}

std::string ValidVersion::String() const { return fmt::format("{}.{}.{}", major, minor, patch); }

}  // namespace vyra::git
