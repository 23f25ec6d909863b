#ifndef VYRA_EMULATOR_HTML_H_
#define VYRA_EMULATOR_HTML_H_

// The few HTML pages the web endpoints answer with.

#include <string>
#include <string_view>

#include "http/server.h"

namespace vyra::emulator {

// Text made safe to place in HTML content or a quoted attribute.
std::string HtmlEscape(std::string_view text);

// A page titled `title` (escaped here) around `body_html` (already HTML).
http::ServerResponse HtmlPage(int status, std::string_view title, std::string_view body_html);

// The error page of the sign-in service: a heading "Error <status>: <code>"
// and the description, escaped.
http::ServerResponse ErrorPage(int status, std::string_view code, std::string_view description);

}  // namespace vyra::emulator

#endif  // VYRA_EMULATOR_HTML_H_
