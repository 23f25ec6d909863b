#include "http/message.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "http/client.h"

namespace vyra::http {
namespace {

TEST(HttpRequestHead, ParsesMethodTargetAndFields) {
  std::string wire =
      "POST /token?x=1 HTTP/1.1\r\nHost: a.example\r\nContent-Length:  5 \r\nX-Empty:\r\n\r\nhello";
  std::size_t end = FindHeadEnd(wire);
  ASSERT_EQ(end, wire.size() - 5);
  auto head = ParseRequestHead(std::string_view(wire).substr(0, end));
  ASSERT_TRUE(head.ok()) << head.error().Text();
  EXPECT_EQ(head->method, "POST");
  EXPECT_EQ(head->target, "/token?x=1");
  EXPECT_EQ(head->minor_version, 1);
  EXPECT_EQ(HeaderValue(head->headers, "content-length"), "5");
  EXPECT_EQ(HeaderValue(head->headers, "HOST"), "a.example");
  EXPECT_EQ(HeaderValue(head->headers, "x-empty"), "");
}

TEST(HttpRequestHead, HeadEndIsFoundAcrossAppendsAndWithBareNewlines) {
  EXPECT_EQ(FindHeadEnd("GET / HTTP/1.1\r\nHost: a\r\n"), 0u);
  EXPECT_EQ(FindHeadEnd("GET / HTTP/1.1\nHost: a\n\nrest"), 24u);
  std::string growing = "GET / HTTP/1.1\r\nHost: a\r\n\r";
  EXPECT_EQ(FindHeadEnd(growing), 0u);
  growing += "\n";
  EXPECT_EQ(FindHeadEnd(growing, 20), growing.size());
}

// Lines that two parsers could read differently are how requests get
// smuggled past a proxy, so each is refused outright.
TEST(HttpRequestHead, RefusesAmbiguousOrMalformedHeads) {
  const std::vector<std::string> heads = {
      "GET / HTTP/1.1\r\nHost: a\r\n folded\r\n\r\n",
      "GET / HTTP/1.1\r\nHost: a\rb\r\n\r\n",
      "GET / HTTP/1.1\r\nHo st: a\r\n\r\n",
      "GET / HTTP/1.1\r\n: a\r\n\r\n",
      "GET / HTTP/1.1\r\nNoColon\r\n\r\n",
      "GET / HTTP/1.1\r\nX: a\x01\r\n\r\n",
      "GET  / HTTP/1.1\r\n\r\n",
      "GET / HTTP/2.0\r\n\r\n",
      "GET /\r\n\r\n",
      "G@T / HTTP/1.1\r\n\r\n",
      "\r\n",
  };
  for (const auto& head : heads) {
    EXPECT_FALSE(ParseRequestHead(head).ok()) << head;
  }
}

TEST(HttpRequestFraming, ChoosesLengthChunkedOrNoneAndRefusesConflicts) {
  struct Case {
    Headers headers;
    bool ok;
    BodyFraming::Kind kind;
    std::uint64_t length;
  };
  const std::vector<Case> cases = {
      {{}, true, BodyFraming::Kind::kNone, 0},
      {{{"Content-Length", "12"}}, true, BodyFraming::Kind::kLength, 12},
      {{{"Content-Length", "12"}, {"content-length", "12"}}, true, BodyFraming::Kind::kLength, 12},
      {{{"Transfer-Encoding", "chunked"}}, true, BodyFraming::Kind::kChunked, 0},
      {{{"Content-Length", "12"}, {"Content-Length", "13"}}, false, {}, 0},
      {{{"Content-Length", "-1"}}, false, {}, 0},
      {{{"Content-Length", "1x"}}, false, {}, 0},
      {{{"Content-Length", "99999999999999999999999"}}, false, {}, 0},
      {{{"Content-Length", "3"}, {"Transfer-Encoding", "chunked"}}, false, {}, 0},
      {{{"Transfer-Encoding", "gzip, chunked"}}, false, {}, 0},
  };
  for (const auto& c : cases) {
    auto framing = RequestFraming(c.headers);
    ASSERT_EQ(framing.ok(), c.ok) << (c.headers.empty() ? "" : c.headers.front().second);
    if (!c.ok) continue;
    EXPECT_EQ(framing->kind, c.kind);
    EXPECT_EQ(framing->length, c.length);
  }
}

TEST(HttpResponseFraming, BodilessStatusesAndHeadRequestsHaveNoBody) {
  ResponseHead head;
  head.status = 200;
  head.headers = {{"Content-Length", "7"}};
  EXPECT_EQ(ResponseFraming("HEAD", head)->kind, BodyFraming::Kind::kNone);
  EXPECT_EQ(ResponseFraming("GET", head)->kind, BodyFraming::Kind::kLength);
  head.status = 204;
  EXPECT_EQ(ResponseFraming("GET", head)->kind, BodyFraming::Kind::kNone);
  head.status = 200;
  head.headers.clear();
  EXPECT_EQ(ResponseFraming("GET", head)->kind, BodyFraming::Kind::kUntilClose);
}

std::string DecodeInPieces(std::string_view wire, std::size_t piece, Error* error,
                           std::size_t* used_total) {
  ChunkedDecoder decoder;
  std::string body;
  *used_total = 0;
  for (std::size_t at = 0; at < wire.size() && !decoder.done(); at += piece) {
    auto used = decoder.Feed(wire.substr(at, piece), [&](std::string_view bytes) {
      body.append(bytes);
      return Error();
    });
    if (!used.ok()) {
      *error = used.error();
      return body;
    }
    *used_total += *used;
  }
  if (!decoder.done()) *error = Errorf("unfinished");
  return body;
}

TEST(HttpChunkedDecoder, DecodesTheSameBodyWhateverThePieceSize) {
  const std::string wire =
      "4;ext=1\r\nWiki\r\n5\r\npedia\r\nE\r\n in\r\n\r\nchunks.\r\n0\r\nX-T: v\r\n\r\nNEXT";
  for (std::size_t piece : {1u, 2u, 7u, 1000u}) {
    Error error;
    std::size_t used = 0;
    std::string body = DecodeInPieces(wire, piece, &error, &used);
    EXPECT_FALSE(error) << piece << ": " << error.Text();
    EXPECT_EQ(body, "Wikipedia in\r\n\r\nchunks.") << piece;
    // The bytes after the body belong to whatever comes next.
    EXPECT_EQ(used, wire.size() - 4) << piece;
  }
}

TEST(HttpChunkedDecoder, RefusesBadSizesAndMissingLineEnds) {
  const std::vector<std::string> wires = {
      "g\r\nabc\r\n0\r\n\r\n",
      "\r\nabc\r\n0\r\n\r\n",
      "3\r\nabcX\r\n0\r\n\r\n",
      "ffffffffffffffffff\r\n",
      "-1\r\n",
  };
  for (const auto& wire : wires) {
    Error error;
    std::size_t used = 0;
    DecodeInPieces(wire, 1, &error, &used);
    EXPECT_TRUE(error) << wire;
  }
}

TEST(HttpChunkedDecoder, AnErrorFromTheReceiverStopsDecoding) {
  ChunkedDecoder decoder;
  auto used =
      decoder.Feed("3\r\nabc\r\n0\r\n\r\n", [](std::string_view) { return Errorf("full"); });
  ASSERT_FALSE(used.ok());
  EXPECT_EQ(used.error().Text(), "full");
  EXPECT_FALSE(decoder.Feed("0\r\n\r\n", [](std::string_view) { return Error(); }).ok());
}

TEST(HttpUrl, SplitsAbsoluteAddressesAndRefusesTheRest) {
  struct Case {
    std::string text;
    bool ok;
    std::string scheme, host;
    int port;
    std::string target;
  };
  const std::vector<Case> cases = {
      {"https://accounts.example/o/oauth2/auth?a=b", true, "https", "accounts.example", 443,
       "/o/oauth2/auth?a=b"},
      {"http://localhost:8085", true, "http", "localhost", 8085, "/"},
      {"HTTP://[::1]:99/x", true, "http", "::1", 99, "/x"},
      {"https://127.0.0.1:7000?q", true, "https", "127.0.0.1", 7000, "/?q"},
      {"ftp://a.example/", false, "", "", 0, ""},
      {"https://user:pw@a.example/", false, "", "", 0, ""},
      {"https://a.example/#frag", false, "", "", 0, ""},
      {"https:///path", false, "", "", 0, ""},
      {"https://a.example:0/", false, "", "", 0, ""},
      {"https://a.example:65536/", false, "", "", 0, ""},
      {"https://a.example:8x/", false, "", "", 0, ""},
      {"https://a.example/a b", false, "", "", 0, ""},
      {"https://a.example/\r\nX: y", false, "", "", 0, ""},
      {"/relative", false, "", "", 0, ""},
  };
  for (const auto& c : cases) {
    auto url = ParseUrl(c.text);
    ASSERT_EQ(url.ok(), c.ok) << c.text;
    if (!c.ok) continue;
    EXPECT_EQ(url->scheme, c.scheme) << c.text;
    EXPECT_EQ(url->host, c.host) << c.text;
    EXPECT_EQ(url->port, c.port) << c.text;
    EXPECT_EQ(url->target, c.target) << c.text;
  }
}

TEST(HttpQuery, EscapesFormValuesAndReadsThemBack) {
  EXPECT_EQ(QueryEscape("a b&c=d/é~-._"), "a+b%26c%3Dd%2F%C3%A9~-._");
  EXPECT_EQ(
      FormEncode({{"grant_type", "refresh_token"}, {"redirect_uri", "http://localhost:8085"}}),
      "grant_type=refresh_token&redirect_uri=http%3A%2F%2Flocalhost%3A8085");
  auto pairs = ParseQuery("code=4%2F0A+b&state=&flag&code=second");
  ASSERT_TRUE(pairs.ok()) << pairs.error().Text();
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"code", "4/0A b"}, {"state", ""}, {"flag", ""}, {"code", "second"}};
  EXPECT_EQ(*pairs, expected);
  EXPECT_FALSE(ParseQuery("a=%zz").ok());
  EXPECT_FALSE(QueryUnescape("%4").ok());
  EXPECT_EQ(*QueryUnescape(QueryEscape("\x01\xff +%")), "\x01\xff +%");
}

TEST(HttpProxy, FollowsTheEnvironmentAndItsExceptions) {
  auto url = [](const char* text) { return *ParseUrl(text); };
  Environment none = FixedEnvironment({});
  EXPECT_EQ(ProxyFor(url("https://a.example/"), none), "");

  Environment env =
      FixedEnvironment({{"HTTPS_PROXY", "http://proxy.corp:3128"},
                        {"http_proxy", "proxy.corp:8080"},
                        {"NO_PROXY", "localhost,.internal.example,10.0.0.1,b.example:444"}});
  struct Case {
    const char* url;
    std::string proxy;
  };
  const std::vector<Case> cases = {
      {"https://a.example/", "http://proxy.corp:3128"},
      {"http://a.example/", "proxy.corp:8080"},
      {"https://localhost:8085/", ""},
      {"https://svc.internal.example/", ""},
      {"https://internal.example/", ""},
      {"https://notinternal.example/", "http://proxy.corp:3128"},
      {"https://10.0.0.1/", ""},
      {"https://b.example:444/", ""},
      {"https://b.example/", "http://proxy.corp:3128"},
  };
  for (const auto& c : cases) EXPECT_EQ(ProxyFor(url(c.url), env), c.proxy) << c.url;

  Environment everything_direct =
      FixedEnvironment({{"HTTPS_PROXY", "http://proxy.corp:3128"}, {"no_proxy", "*"}});
  EXPECT_EQ(ProxyFor(url("https://a.example/"), everything_direct), "");
}

}  // namespace
}  // namespace vyra::http
