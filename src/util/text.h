#ifndef VYRA_UTIL_TEXT_H_
#define VYRA_UTIL_TEXT_H_

#include <string>
#include <string_view>
#include <vector>

namespace vyra {

// Text from a peer (a server's error body, an operation's message, a name,
// what the git host or ssh said) made safe for the terminal: control
// characters, escape and the C1 controls (lone bytes 0x80-0x9F and
// U+0080-U+009F) included, become '?', so nothing it holds can move the
// cursor or retitle the window. Line feeds and tabs are kept.
std::string PrintablePeerText(std::string_view text);

// `value` with every byte but the unreserved ones (letters, digits, "-",
// ".", "_", "~") written as %XX, safe in any part of a web address.
std::string PercentEncoded(std::string_view value);

// The pieces of `text` between each `separator`, empty ones included: "a..b"
// gives "a", "", "b" and "" gives one empty piece.
std::vector<std::string> SplitText(std::string_view text, char separator);

// Whether `email` is a plain address: one '@' with something on each side,
// and no quote, backslash, slash, white space or control character, so it
// can go into an SSH address and git's configuration as it is.
bool IsPlainEmailAddress(std::string_view email);

// `text` as git writes it inside a quoted subsection name: '"' and '\' are
// escaped. Line breaks cannot be written there and are left out.
std::string GitSubsectionQuoted(std::string_view text);

// A value as git writes it: '\', '"', line feeds and tabs escaped, the whole
// in double quotes when it has blanks at either end or a comment character.
std::string GitConfigValue(std::string_view value);

}  // namespace vyra

#endif  // VYRA_UTIL_TEXT_H_
