#ifndef VYRA_CONSOLE_TEXT_WIDTH_H_
#define VYRA_CONSOLE_TEXT_WIDTH_H_

#include <cstddef>
#include <string>
#include <string_view>

namespace vyra::console {

// The columns `text` takes on a terminal: escape sequences and control
// characters take none, East Asian wide characters and emoji two, combining
// marks none, anything else one. Bytes that are not UTF-8 count one each, as
// a terminal shows each as a replacement character.
std::size_t DisplayWidth(std::string_view text);

// The longest beginning of `text` that takes at most `columns`; escape
// sequences are kept wherever they stand, so a colour is still reset after
// the cut.
std::string TruncateToWidth(std::string_view text, std::size_t columns);

// `text` followed by blanks up to `columns`.
std::string PadToWidth(std::string_view text, std::size_t columns);

}  // namespace vyra::console

#endif  // VYRA_CONSOLE_TEXT_WIDTH_H_
