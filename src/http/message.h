#ifndef VYRA_HTTP_MESSAGE_H_
#define VYRA_HTTP_MESSAGE_H_

// The HTTP/1.1 wire format without any I/O: message heads, body framing and
// the chunked coding. The client and the server both read through these, so
// they are the part a peer's bytes reach first.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "http/client.h"
#include "util/error.h"

namespace vyra::http {

// Largest head (start line and header fields) either side accepts.
inline constexpr std::size_t kMaxHeadBytes = 64 * 1024;

struct RequestHead {
  std::string method;
  std::string target;
  int minor_version = 1;  // HTTP/1.<minor_version>
  Headers headers;
};

struct ResponseHead {
  int minor_version = 1;
  int status = 0;
  std::string reason;
  Headers headers;
};

// The length of the head at the start of `data`, blank line included, or 0
// while the blank line has not arrived. Bare "\n" line ends are accepted.
// `from` lets a caller that appends skip what it searched before.
std::size_t FindHeadEnd(std::string_view data, std::size_t from = 0);

// Parse a head as FindHeadEnd delimits it. Folded lines, bare CRs, control
// characters and fields without a token name are refused, since peers that
// disagree on such lines are how requests get smuggled.
Result<RequestHead> ParseRequestHead(std::string_view head);
Result<ResponseHead> ParseResponseHead(std::string_view head);

// Heads in wire form, blank line included. The fields must already be valid
// (IsToken names, IsFieldValue values).
std::string FormatRequestHead(const RequestHead& head);
std::string FormatResponseHead(const ResponseHead& head);

bool IsToken(std::string_view text);
// True when `text` may stand as a header value: no control characters except
// tab, and no surrounding white space (it would be lost on the way).
bool IsFieldValue(std::string_view text);

struct BodyFraming {
  enum class Kind { kNone, kLength, kChunked, kUntilClose };
  Kind kind = Kind::kNone;
  std::uint64_t length = 0;  // for kLength
};

// How a request body is delimited: Content-Length, chunked, or none. Both
// at once, other transfer codings and bad lengths are errors.
Result<BodyFraming> RequestFraming(const Headers& headers);
// How the response to a `request_method` request with this head is delimited.
Result<BodyFraming> ResponseFraming(std::string_view request_method, const ResponseHead& head);

// Decodes a chunked body fed in pieces of any size.
class ChunkedDecoder {
 public:
  using Emit = std::function<Error(std::string_view)>;

  // Decodes from `input`, handing body bytes to `emit`, and returns how many
  // bytes it used: all of them unless the body ended inside `input`. An
  // error from `emit` is returned as it is; after any error the decoder
  // refuses further input.
  Result<std::size_t> Feed(std::string_view input, const Emit& emit);

  bool done() const { return state_ == State::kDone; }
  const Headers& trailers() const { return trailers_; }

 private:
  enum class State { kSize, kData, kDataEnd, kTrailer, kDone, kFailed };
  Error Fail(Error error);
  Error EndOfLine();

  State state_ = State::kSize;
  std::uint64_t remaining_ = 0;
  std::string line_;
  std::size_t trailer_bytes_ = 0;
  Headers trailers_;
  Error failure_;
};

// The standard reason phrase of a status, or empty for an unknown one.
std::string_view ReasonPhrase(int status);

// Percent-decoding of a path ("+" stays "+").
Result<std::string> PathUnescape(std::string_view text);

// A proxy address as the environment gives it: ParseUrl rules, except that
// "host:port" without a scheme means http and user information is allowed.
struct ProxyAddress {
  Url url;
  std::string user;  // unescaped; empty when the address names no user
  std::string password;
};
Result<ProxyAddress> ParseProxyAddress(std::string_view text);

// "host:port", with brackets around an IPv6 literal.
std::string JoinHostPort(std::string_view host, int port);

}  // namespace vyra::http

#endif  // VYRA_HTTP_MESSAGE_H_
