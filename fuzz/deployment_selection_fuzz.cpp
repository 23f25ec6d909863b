// Feeds arbitrary text, as the answer to the deployment choice, to its
// reader for lists of several lengths. Every index it gives is in the list,
// one for each comma-separated piece in the order typed (repeats kept), and
// the indices written back as an answer read the same. Answers of digits and
// commas, all the prompt lets through besides "NEW", are read exactly as
// their decimal numbers.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "cmd/deploy/index_selection.h"

namespace {

void Check(bool holds) {
  if (!holds) __builtin_trap();
}

// The numbers of an answer of digits and commas, nullopt for an empty piece;
// a number beyond what an index holds saturates.
std::optional<std::vector<std::uint64_t>> Numbers(const std::string& answer) {
  std::vector<std::uint64_t> numbers;
  std::string piece;
  for (std::size_t i = 0; i <= answer.size(); ++i) {
    if (i < answer.size() && answer[i] != ',') {
      piece += answer[i];
      continue;
    }
    if (piece.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (char digit : piece) {
      value = std::min<std::uint64_t>(value * 10 + static_cast<std::uint64_t>(digit - '0'),
                                      std::numeric_limits<std::uint32_t>::max());
    }
    numbers.push_back(value);
    piece.clear();
  }
  return numbers;
}

void Select(const std::string& answer, std::size_t count) {
  auto chosen = vyra::deploy::ParseIndexSelection(answer, count);
  if (answer.find_first_not_of("0123456789,") == std::string::npos) {
    auto numbers = Numbers(answer);
    bool wanted = numbers.has_value();
    if (numbers) {
      for (std::uint64_t number : *numbers) wanted = wanted && number < count;
    }
    Check(chosen.ok() == wanted);
    if (chosen) {
      Check(chosen->size() == numbers->size());
      for (std::size_t i = 0; i < numbers->size(); ++i) Check((*chosen)[i] == (*numbers)[i]);
    }
  }
  if (!chosen) {
    Check(!chosen.error().Text().empty());
    return;
  }
  std::size_t pieces = 1;
  for (char c : answer) pieces += c == ',';
  Check(chosen->size() == pieces);
  std::string written;
  for (std::size_t index : *chosen) {
    Check(index < count);
    written += (written.empty() ? "" : ",") + std::to_string(index);
  }
  auto again = vyra::deploy::ParseIndexSelection(written, count);
  Check(again.ok() && *again == *chosen);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string answer(reinterpret_cast<const char*>(data), size);
  for (std::size_t count : {std::size_t{0}, std::size_t{1}, std::size_t{3}, std::size_t{100},
                            std::size_t{std::numeric_limits<int>::max()}}) {
    Select(answer, count);
  }
  return 0;
}
