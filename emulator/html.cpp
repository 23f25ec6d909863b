/*
 * Builds complete HTML responses in memory: ErrorPage composes a body and hands it to HtmlPage,
 * which adds the frame and headers. Titles are escaped in HtmlPage, but body markup is inserted as
 * given, so whoever builds it must escape the text in it.
 */
#include "emulator/html.h"

#include <fmt/format.h>

namespace vyra::emulator {

std::string HtmlEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // One pass over the input, so the "&" of an entity just written is not escaped again.
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

http::ServerResponse HtmlPage(int status, std::string_view title, std::string_view body_html) {
  http::ServerResponse response;
  response.status = status;
  response.headers = {{"Content-Type", "text/html; charset=utf-8"}, {"Cache-Control", "no-store"}};
  response.body = fmt::format(
      "<!DOCTYPE html>\n<html lang=\"en\">\n<head><meta "
      "charset=\"utf-8\"><title>{}</title></head>\n"
      "<body>\n{}\n</body>\n</html>\n",
      HtmlEscape(title), body_html);
  return response;
}

http::ServerResponse ErrorPage(int status, std::string_view code, std::string_view description) {
  std::string heading = fmt::format("Error {}: {}", status, code);
  // The heading goes in raw as the title, since HtmlPage escapes it; escaping it beforehand would
  // show "&amp;amp;" for "&".
  return HtmlPage(
      status, heading,
      fmt::format("<h1>{}</h1>\n<p>{}</p>", HtmlEscape(heading), HtmlEscape(description)));
}

}  // namespace vyra::emulator
