/*
 * Turns a typed answer such as "0,2" into list positions, giving up with an error at the first
 * piece that is not a whole number within the list.
 */
#include "cmd/deploy/index_selection.h"

#include <charconv>

#include "util/text.h"

namespace vyra::deploy {

Result<std::vector<std::size_t>> ParseIndexSelection(const std::string& answer, std::size_t count) {
  std::vector<std::size_t> chosen;
  std::size_t start = 0;
  // The `<=` lets a trailing comma produce one last empty piece, which is then refused: "1," is
  // read as "1" and "". An empty answer is refused the same way.
  while (start <= answer.size()) {
    std::size_t comma = answer.find(',', start);
    std::string piece = answer.substr(start, comma == std::string::npos ? comma : comma - start);
    int index = 0;
    auto [end, error] = std::from_chars(piece.data(), piece.data() + piece.size(), index);
    if (error != std::errc() || end != piece.data() + piece.size() || piece.empty()) {
      return Errorf(
          "cannot read \"{}\" as an index: {}", PrintablePeerText(piece),
          error == std::errc::result_out_of_range ? "the number is too large" : "not a number");
    }
    if (index < 0 || static_cast<std::size_t>(index) >= count) {
      return StatusErrorf(StatusCode::kInvalidArgument, "{} is not a valid index selection", index);
    }
    chosen.push_back(static_cast<std::size_t>(index));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return chosen;
}

}  // namespace vyra::deploy
