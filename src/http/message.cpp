/*
 * Parses and writes HTTP/1.x heads, decides how a body is delimited, and decodes chunked bodies.
 * `FindHeadEnd` tells how many buffered bytes form a head; exactly those go to a head parser,
 * which splits them into lines and checks each field. The parsed headers then go to
 * `RequestFraming` or `ResponseFraming`, and a chunked result calls for a `ChunkedDecoder`, the
 * one piece here that keeps state between calls. Input that breaks the accepted grammar is refused
 * with an error, not repaired, although a bare LF is taken as a line end.
 */
#include "http/message.h"

#include <algorithm>
#include <array>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace vyra::http {
namespace {

// Longest chunk-size line, extensions included; real ones are a few bytes.
constexpr std::size_t kMaxChunkLine = 4096;

bool IsTokenChar(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  // Setting bit 0x20 folds upper case onto lower case: 'K', 0x4b, becomes 0x6b, 'k'. Bytes from
  // 0x80 up keep their top bit and stay outside the range.
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

// Bytes from 0x80 up do not count as control characters, so header values may hold non-ASCII text.
bool IsControl(unsigned char c) { return c < 0x20 || c == 0x7f; }

char AsciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return AsciiLower(x) == AsciiLower(y);
         });
}

std::string_view TrimWhiteSpace(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// Splits a head into its lines, line ends removed; the blank line that ends
// it is not among them. A CR anywhere but before LF is refused.
Result<std::vector<std::string_view>> SplitLines(std::string_view head) {
  // The lines are views into `head`, so they are valid only as long as the caller's buffer is.
  std::vector<std::string_view> lines;
  while (!head.empty()) {
    std::size_t end = head.find('\n');
    if (end == std::string_view::npos) return Errorf("unterminated header line");
    std::string_view line = head.substr(0, end);
    head.remove_prefix(end + 1);
    // Takes off one CR at most, so a line ending in CR CR LF still has one left and is refused
    // below.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.find('\r') != std::string_view::npos) return Errorf("stray carriage return in header");
    if (line.empty()) {
      // The input must stop right at the blank line; body bytes that arrived with the head have to
      // be cut off beforehand.
      if (!head.empty()) return Errorf("data after the end of the header");
      return lines;
    }
    lines.push_back(line);
  }
  return Errorf("header does not end with a blank line");
}

Error ParseField(std::string_view line, Headers* headers) {
  // Needs a line that is not empty. Both sources see to that: `SplitLines` leaves the blank line
  // out, and the chunk decoder takes an empty trailer line as the end.
  if (line.front() == ' ' || line.front() == '\t') return Errorf("folded header line");
  std::size_t colon = line.find(':');
  if (colon == std::string_view::npos) return Errorf("header line without a colon");
  std::string_view name = line.substr(0, colon);
  // The name is checked untrimmed, so a space before the colon makes the field invalid.
  if (!IsToken(name)) return Errorf("invalid header name");
  std::string_view value = TrimWhiteSpace(line.substr(colon + 1));
  if (!IsFieldValue(value)) return Errorf("invalid value for header {}", name);
  headers->emplace_back(std::string(name), std::string(value));
  return {};
}

Result<int> ParseVersion(std::string_view text) {
  if (text.size() != 8 || text.substr(0, 7) != "HTTP/1." || text[7] < '0' || text[7] > '9') {
    return Errorf("unsupported protocol version");
  }
  return text[7] - '0';
}

// The value of Content-Length when given, which every copy must agree on.
Result<BodyFraming> ContentLengthFraming(const Headers& headers) {
  BodyFraming framing;
  std::string_view seen;
  for (const auto& [name, value] : headers) {
    if (!EqualsIgnoreCase(name, "Content-Length")) continue;
    // At most 18 digits, so the largest value, 999999999999999999, fits in 64 bits and the sum
    // below cannot overflow. An empty value is refused, which lets an empty `seen` mean that no
    // field has been found yet.
    if (value.empty() || value.size() > 18 ||
        !std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      return Errorf("invalid Content-Length");
    }
    // Copies are compared as text: "5" twice is accepted, "5" and "05" are in conflict.
    if (!seen.empty() && seen != value) return Errorf("conflicting Content-Length values");
    seen = value;
  }
  if (seen.empty()) return framing;
  framing.kind = BodyFraming::Kind::kLength;
  for (char c : seen) framing.length = framing.length * 10 + static_cast<unsigned>(c - '0');
  return framing;
}

// The transfer codings named over all Transfer-Encoding fields, lower-cased.
std::vector<std::string> TransferCodings(const Headers& headers) {
  std::vector<std::string> codings;
  for (const auto& [name, value] : headers) {
    if (!EqualsIgnoreCase(name, "Transfer-Encoding")) continue;
    std::string_view rest = value;
    while (true) {
      std::size_t comma = rest.find(',');
      // "gzip, Chunked" gives "gzip" and "chunked". Empty items are kept, so "chunked," gives a
      // second, empty coding, and both framing functions then refuse it.
      std::string_view item = TrimWhiteSpace(rest.substr(0, comma));
      std::string coding(item);
      for (char& c : coding) c = AsciiLower(c);
      codings.push_back(std::move(coding));
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  return codings;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// Returns the length of the head, blank line included, or 0 while it is incomplete. A caller
// resuming after more data must start `from` two bytes before the old end, since the buffer may
// have stopped between the LF and CR of the ending.
std::size_t FindHeadEnd(std::string_view data, std::size_t from) {
  for (std::size_t at = data.find('\n', from); at != std::string_view::npos;
       at = data.find('\n', at + 1)) {
    if (at + 1 < data.size() && data[at + 1] == '\n') return at + 2;
    // In "GET / HTTP/1.1\r\nA: b\r\n\r\n" the LF at 15 is followed by 'A' and passed over; the one
    // at 21 is followed by CR LF, so the result is 24.
    if (at + 2 < data.size() && data[at + 1] == '\r' && data[at + 2] == '\n') return at + 3;
  }
  return 0;
}

bool IsToken(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
    return IsTokenChar(static_cast<unsigned char>(c));
  });
}

// An empty value is valid. Refusing CR and LF keeps a value from ending its line and starting
// another header.
bool IsFieldValue(std::string_view text) {
  if (!text.empty() &&
      (text.front() == ' ' || text.front() == '\t' || text.back() == ' ' || text.back() == '\t')) {
    return false;
  }
  return std::none_of(text.begin(), text.end(), [](char c) {
    auto u = static_cast<unsigned char>(c);
    return IsControl(u) && u != '\t';
  });
}

Result<RequestHead> ParseRequestHead(std::string_view head) {
  auto lines = SplitLines(head);
  if (!lines.ok()) return lines.error();
  if (lines->empty()) return Errorf("empty request");
  std::string_view line = lines->front();
  std::size_t first = line.find(' ');
  // For "GET /a HTTP/1.1" the spaces are at 3 and 6, which makes the target the two bytes from 4.
  // Everything after the second space must be the version, so a further space fails there.
  std::size_t second = first == std::string_view::npos ? first : line.find(' ', first + 1);
  if (second == std::string_view::npos) return Errorf("malformed request line");
  RequestHead parsed;
  std::string_view method = line.substr(0, first);
  std::string_view target = line.substr(first + 1, second - first - 1);
  if (!IsToken(method)) return Errorf("invalid method");
  if (target.empty() || std::any_of(target.begin(), target.end(), [](char c) {
        auto u = static_cast<unsigned char>(c);
        return IsControl(u) || u == ' ' || u >= 0x80;
      })) {
    return Errorf("invalid request target");
  }
  auto version = ParseVersion(line.substr(second + 1));
  if (!version.ok()) return version.error();
  parsed.method = std::string(method);
  parsed.target = std::string(target);
  parsed.minor_version = *version;
  for (std::size_t i = 1; i < lines->size(); ++i) {
    if (Error error = ParseField((*lines)[i], &parsed.headers)) return error;
  }
  return parsed;
}

Result<ResponseHead> ParseResponseHead(std::string_view head) {
  auto lines = SplitLines(head);
  if (!lines.ok()) return lines.error();
  if (lines->empty()) return Errorf("empty response");
  std::string_view line = lines->front();
  auto version = ParseVersion(line.substr(0, line.find(' ')));
  if (!version.ok()) return Errorf("malformed status line");
  // In range because a valid version is exactly 8 characters long. For "HTTP/1.1 200 OK" this
  // leaves " 200 OK".
  std::string_view rest = line.substr(8);
  if (rest.size() < 4 || rest[0] != ' ' ||
      !std::all_of(rest.begin() + 1, rest.begin() + 4,
                   [](char c) { return c >= '0' && c <= '9'; })) {
    return Errorf("malformed status line");
  }
  ResponseHead parsed;
  parsed.minor_version = *version;
  parsed.status = (rest[1] - '0') * 100 + (rest[2] - '0') * 10 + (rest[3] - '0');
  // Three digits allow 000 to 999; "099" gives 99 and is refused here, while unassigned codes such
  // as 299 pass.
  if (parsed.status < 100) return Errorf("invalid status code");
  rest.remove_prefix(4);
  // The reason is optional: the line may stop after the code, or after the space that follows it.
  if (!rest.empty()) {
    if (rest.front() != ' ') return Errorf("malformed status line");
    std::string_view reason = TrimWhiteSpace(rest.substr(1));
    if (!IsFieldValue(reason)) return Errorf("invalid reason phrase");
    parsed.reason = std::string(reason);
  }
  for (std::size_t i = 1; i < lines->size(); ++i) {
    if (Error error = ParseField((*lines)[i], &parsed.headers)) return error;
  }
  return parsed;
}

std::string FormatRequestHead(const RequestHead& head) {
  // Fields are written as they stand, so the method and names must already satisfy `IsToken` and
  // the values `IsFieldValue`.
  std::string out =
      fmt::format("{} {} HTTP/1.{}\r\n", head.method, head.target, head.minor_version);
  for (const auto& [name, value] : head.headers) out += fmt::format("{}: {}\r\n", name, value);
  out += "\r\n";
  return out;
}

std::string FormatResponseHead(const ResponseHead& head) {
  // An empty reason leaves a space before the line end, a form that `ParseResponseHead` accepts.
  std::string out =
      fmt::format("HTTP/1.{} {:03d} {}\r\n", head.minor_version, head.status, head.reason);
  for (const auto& [name, value] : head.headers) out += fmt::format("{}: {}\r\n", name, value);
  out += "\r\n";
  return out;
}

Result<BodyFraming> RequestFraming(const Headers& headers) {
  auto by_length = ContentLengthFraming(headers);
  if (!by_length.ok()) return by_length.error();
  std::vector<std::string> codings = TransferCodings(headers);
  if (codings.empty()) return by_length;
  // A request body cannot run until the connection closes, because the sender still expects an
  // answer on it. So only a sole "chunked" will do, which marks its own end.
  if (codings.size() != 1 || codings.front() != "chunked") {
    return Errorf("unsupported transfer encoding");
  }
  // With both given, two readers could disagree on where the body ends and the next request
  // begins, so neither is preferred.
  if (by_length->kind != BodyFraming::Kind::kNone) {
    return Errorf("both Content-Length and Transfer-Encoding given");
  }
  return BodyFraming{BodyFraming::Kind::kChunked, 0};
}

Result<BodyFraming> ResponseFraming(std::string_view request_method, const ResponseHead& head) {
  // These responses have no body whatever their headers say, so the framing fields are not even
  // looked at. A HEAD response may well give the length that a GET would have had.
  if (EqualsIgnoreCase(request_method, "HEAD") || head.status < 200 || head.status == 204 ||
      head.status == 304) {
    return BodyFraming{};
  }
  std::vector<std::string> codings = TransferCodings(head.headers);
  if (!codings.empty()) {
    // Transfer-Encoding overrides Content-Length; a body whose last coding is
    // not chunked runs until the server closes.
    auto chunked = std::count(codings.begin(), codings.end(), "chunked");
    // "gzip, chunked" is chunked, with the gzip layer left to the caller; "gzip" alone runs until
    // close; "chunked, gzip" and a repeated "chunked" are errors.
    if (codings.back() == "chunked" && chunked == 1) {
      return BodyFraming{BodyFraming::Kind::kChunked, 0};
    }
    if (chunked != 0) return Errorf("misplaced chunked transfer coding");
    return BodyFraming{BodyFraming::Kind::kUntilClose, 0};
  }
  auto by_length = ContentLengthFraming(head.headers);
  if (!by_length.ok()) return by_length.error();
  if (by_length->kind == BodyFraming::Kind::kNone) {
    return BodyFraming{BodyFraming::Kind::kUntilClose, 0};
  }
  return by_length;
}

Error ChunkedDecoder::Fail(Error error) {
  // Failure is final: `Feed` hands back the stored error from then on, because the position in the
  // stream is no longer known.
  state_ = State::kFailed;
  failure_ = error;
  return error;
}

// Handles the complete line in line_ for the current state.
Error ChunkedDecoder::EndOfLine() {
  // A view into `line_`, which is why that is cleared only at the very end.
  std::string_view line = line_;
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (line.find('\r') != std::string_view::npos) return Fail(Errorf("stray carriage return"));
  switch (state_) {
    case State::kSize: {
      std::size_t digits = 0;
      std::uint64_t size = 0;
      while (digits < line.size() && HexValue(line[digits]) >= 0) {
        // If any of the top four bits is set, multiplying by 16 would push it out of 64 bits. "1a"
        // goes 1, then 1 * 16 + 10 = 26; leading zeros do no harm.
        if (size >> 60 != 0) return Fail(Errorf("chunk size too large"));
        size = size * 16 + static_cast<unsigned>(HexValue(line[digits]));
        ++digits;
      }
      if (digits == 0) return Fail(Errorf("invalid chunk size"));
      // Chunk extensions carry nothing we use; only their start is checked.
      std::string_view rest = TrimWhiteSpace(line.substr(digits));
      if (!rest.empty() && rest.front() != ';') return Fail(Errorf("invalid chunk size"));
      if (!IsFieldValue(rest)) return Fail(Errorf("invalid chunk extension"));
      remaining_ = size;
      state_ = size == 0 ? State::kTrailer : State::kData;
      break;
    }
    // After the data only the line end may follow; anything else means that the size was wrong.
    case State::kDataEnd:
      if (!line.empty()) return Fail(Errorf("chunk data longer than its size"));
      state_ = State::kSize;
      break;
    case State::kTrailer:
      if (line.empty()) {
        state_ = State::kDone;
        break;
      }
      if (Error error = ParseField(line, &trailers_)) return Fail(error);
      break;
    default:
      break;
  }
  line_.clear();
  return {};
}

// Returns how many bytes were used, which is less than given only when the body ends first; the
// rest belongs to whatever comes next. For "5\r\nhello\r\n0\r\n\r\n" it emits "hello", passes
// through `kDataEnd`, `kSize` and `kTrailer` to `kDone`, and returns 15.
Result<std::size_t> ChunkedDecoder::Feed(std::string_view input, const Emit& emit) {
  if (state_ == State::kFailed) return failure_;
  std::size_t used = 0;
  while (used < input.size() && state_ != State::kDone) {
    if (state_ == State::kData) {
      std::size_t take =
          static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, input.size() - used));
      // Data is passed on straight from the input as it arrives, so one chunk may reach `emit` in
      // several pieces.
      if (Error error = emit(input.substr(used, take))) return Fail(error);
      used += take;
      remaining_ -= take;
      if (remaining_ == 0) state_ = State::kDataEnd;
      continue;
    }
    std::size_t newline = input.find('\n', used);
    std::size_t end = newline == std::string_view::npos ? input.size() : newline;
    // A line may be spread over several calls; its parts collect here until the LF arrives.
    line_.append(input.substr(used, end - used));
    if (state_ == State::kTrailer) trailer_bytes_ += end - used + 1;
    used = newline == std::string_view::npos ? input.size() : newline + 1;
    std::size_t limit = state_ == State::kTrailer ? kMaxHeadBytes : kMaxChunkLine;
    // Checked even without an LF, so an endless line cannot keep growing `line_`. The trailer
    // total also bounds a long run of short lines.
    if (line_.size() > limit || trailer_bytes_ > kMaxHeadBytes) {
      return Fail(Error::Plain(state_ == State::kTrailer ? "chunked trailer too large"
                                                         : "chunk size line too long"));
    }
    if (newline == std::string_view::npos) break;
    if (Error error = EndOfLine()) return error;
  }
  return used;
}

std::string_view ReasonPhrase(int status) {
  // Must stay sorted by code for the binary search below, and the count must match the entries: a
  // larger one would add zero codes at the end and break the order.
  static constexpr std::array<std::pair<int, std::string_view>, 47> kPhrases = {{
      {100, "Continue"},
      {101, "Switching Protocols"},
      {200, "OK"},
      {201, "Created"},
      {202, "Accepted"},
      {203, "Non-Authoritative Information"},
      {204, "No Content"},
      {205, "Reset Content"},
      {206, "Partial Content"},
      {300, "Multiple Choices"},
      {301, "Moved Permanently"},
      {302, "Found"},
      {303, "See Other"},
      {304, "Not Modified"},
      {307, "Temporary Redirect"},
      {308, "Permanent Redirect"},
      {400, "Bad Request"},
      {401, "Unauthorized"},
      {402, "Payment Required"},
      {403, "Forbidden"},
      {404, "Not Found"},
      {405, "Method Not Allowed"},
      {406, "Not Acceptable"},
      {407, "Proxy Authentication Required"},
      {408, "Request Timeout"},
      {409, "Conflict"},
      {410, "Gone"},
      {411, "Length Required"},
      {412, "Precondition Failed"},
      {413, "Content Too Large"},
      {414, "URI Too Long"},
      {415, "Unsupported Media Type"},
      {416, "Range Not Satisfiable"},
      {417, "Expectation Failed"},
      {421, "Misdirected Request"},
      {422, "Unprocessable Content"},
      {426, "Upgrade Required"},
      {428, "Precondition Required"},
      {429, "Too Many Requests"},
      {431, "Request Header Fields Too Large"},
      {500, "Internal Server Error"},
      {501, "Not Implemented"},
      {502, "Bad Gateway"},
      {503, "Service Unavailable"},
      {504, "Gateway Timeout"},
      {505, "HTTP Version Not Supported"},
      {511, "Network Authentication Required"},
  }};
  auto found = std::lower_bound(kPhrases.begin(), kPhrases.end(), status,
                                [](const auto& entry, int value) { return entry.first < value; });
  // lower_bound gives the first code not below `status`, so for an unlisted 418 it stops at 421;
  // the comparison turns that into an empty phrase.
  if (found == kPhrases.end() || found->first != status) return {};
  return found->second;
}

Result<std::string> PathUnescape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out.push_back(text[i]);
      continue;
    }
    // Both digits must lie inside the text: "%41" gives 4 * 16 + 1 = 65, 'A', while "%4" is an
    // error. The bound checked here covers the low digit too, as that is read only when the high
    // one was valid.
    int high = i + 2 < text.size() ? HexValue(text[i + 1]) : -1;
    int low = high >= 0 ? HexValue(text[i + 2]) : -1;
    if (low < 0) return Errorf("invalid escape {:?}", text.substr(i, 3));
    out.push_back(static_cast<char>(high * 16 + low));
    i += 2;
  }
  return out;
}

std::string JoinHostPort(std::string_view host, int port) {
  // A colon in the host marks an IPv6 literal, whose own colons would run into the one before the
  // port. The host is expected without brackets.
  if (host.find(':') != std::string_view::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

}  // namespace vyra::http
