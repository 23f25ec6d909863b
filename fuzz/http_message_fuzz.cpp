// Feeds arbitrary bytes to the parts of the HTTP reader a peer reaches first:
// the head parsers, body framing, the chunked decoder and the query reader.
// They must neither crash nor hang; a decoder fed the same bytes in one piece
// or byte by byte must agree; a head it formats parses back the same.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "http/client.h"
#include "http/message.h"

namespace {

struct Decoded {
  bool ok = false;
  bool done = false;
  std::string body;
};

Decoded Decode(std::string_view input, std::size_t piece) {
  vyra::http::ChunkedDecoder decoder;
  Decoded out;
  for (std::size_t at = 0; at < input.size() && !decoder.done(); at += piece) {
    auto used = decoder.Feed(input.substr(at, piece), [&](std::string_view bytes) {
      out.body.append(bytes);
      return vyra::Error();
    });
    if (!used.ok()) return out;
  }
  out.ok = true;
  out.done = decoder.done();
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);

  std::size_t end = vyra::http::FindHeadEnd(text);
  std::string_view head = end > 0 ? text.substr(0, end) : text;
  auto request = vyra::http::ParseRequestHead(head);
  if (request.ok()) {
    (void)vyra::http::RequestFraming(request->headers);
    auto again = vyra::http::ParseRequestHead(vyra::http::FormatRequestHead(*request));
    if (!again.ok() || again->method != request->method || again->target != request->target ||
        again->headers != request->headers) {
      __builtin_trap();
    }
  }
  auto response = vyra::http::ParseResponseHead(head);
  if (response.ok()) (void)vyra::http::ResponseFraming("GET", *response);

  Decoded whole = Decode(text, text.size() + 1);
  Decoded bytewise = Decode(text, 1);
  if (whole.ok != bytewise.ok ||
      (whole.ok && (whole.done != bytewise.done || (whole.done && whole.body != bytewise.body)))) {
    __builtin_trap();
  }

  (void)vyra::http::ParseQuery(text);
  (void)vyra::http::ParseUrl(text);
  return 0;
}
