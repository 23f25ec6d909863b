#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "http/client.h"
#include "http/parts.h"

namespace vyra::http {
namespace {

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

TEST(HttpTarget, SplitsWhatAServerIsSentIntoPathAndQuery) {
  struct Case {
    std::string target;
    bool ok;
    std::string path, query;
  };
  const std::vector<Case> cases = {
      {"/", true, "/", ""},
      {"/a%20b/c%2Fd?x=%2F&y", true, "/a b/c/d", "x=%2F&y"},
      {"/?code=4/0A+b", true, "/", "code=4/0A+b"},
      {"http://localhost:8085/cb?state=s", true, "/cb", "state=s"},
      {"HTTPS://a.example", true, "/", ""},
      {"*", true, "*", ""},
      {"", false, "", ""},
      {"nothing", false, "", ""},
      {"/%zz", false, "", ""},
      {"http://user@a.example/", false, "", ""},
  };
  for (const auto& c : cases) {
    auto target = SplitTarget(c.target);
    ASSERT_EQ(target.ok(), c.ok) << c.target;
    if (!c.ok) continue;
    EXPECT_EQ(target->path, c.path) << c.target;
    EXPECT_EQ(target->query, c.query) << c.target;
  }
}

TEST(HttpHeader, TellsFieldsThatWouldSplitAMessage) {
  struct Case {
    std::string text;
    bool token, value;
  };
  const std::vector<Case> cases = {
      {"Content-Type", true, true},
      {"x!#$%&'*+-.^_`|~9", true, true},
      {"", false, true},
      {"Ho st", false, true},
      {"a:b", false, true},
      {"text/plain; charset=utf-8", false, true},
      {"a\tb", false, true},
      {" padded", false, false},
      {"padded\t", false, false},
      {"a\r\nInjected: yes", false, false},
      {"a\nb", false, false},
      {std::string("a\0b", 3), false, false},
      {"a\x7f", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsToken(c.text), c.token) << c.text;
    EXPECT_EQ(IsFieldValue(c.text), c.value) << c.text;
  }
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

TEST(HttpProxy, OneRouteForEveryConnectionWithTheVariableThatChoseIt) {
  struct Case {
    std::map<std::string, std::string, std::less<>> env;
    std::string address;  // host:port reached over TLS
    std::string via;      // empty: direct
  };
  const std::vector<Case> cases = {
      {{}, "a.example:443", ""},
      {{{"HTTPS_PROXY", "proxy:8888"}}, "a.example:443", "via proxy proxy:8888 (from HTTPS_PROXY)"},
      {{{"https_proxy", "http://p:1"}}, "a.example:7443", "via proxy p:1 (from https_proxy)"},
      // Lower case wins when both are set.
      {{{"HTTPS_PROXY", "upper:1"}, {"https_proxy", "lower:2"}},
       "a.example:443",
       "via proxy lower:2 (from https_proxy)"},
      // A blank lower-case value does not hide the upper-case one.
      {{{"HTTPS_PROXY", "upper:1"}, {"https_proxy", " "}},
       "a.example:443",
       "via proxy upper:1 (from HTTPS_PROXY)"},
      // http_proxy and grpc's own variables do not route TLS connections.
      {{{"http_proxy", "p:1"}, {"grpc_proxy", "p:2"}}, "a.example:443", ""},
      // Both spellings of NO_PROXY, with the same matching rules.
      {{{"HTTPS_PROXY", "p:1"}, {"NO_PROXY", "a.example"}}, "a.example:443", ""},
      {{{"HTTPS_PROXY", "p:1"}, {"no_proxy", ".example"}}, "svc.a.example:443", ""},
      {{{"HTTPS_PROXY", "p:1"}, {"no_proxy", "le.com"}},
       "google.com:443",
       "via proxy p:1 (from HTTPS_PROXY)"},
      {{{"HTTPS_PROXY", "p:1"}, {"NO_PROXY", "127.0.0.1:7443"}}, "127.0.0.1:7443", ""},
      {{{"HTTPS_PROXY", "p:1"}, {"NO_PROXY", "127.0.0.1:7443"}},
       "127.0.0.1:7444",
       "via proxy p:1 (from HTTPS_PROXY)"},
      // A proxy without a port is reached on the http default.
      {{{"HTTPS_PROXY", "http://proxy.corp"}},
       "a.example:443",
       "via proxy proxy.corp:80 (from HTTPS_PROXY)"},
  };
  for (const auto& c : cases) {
    auto route = RouteForTls(c.address, FixedEnvironment(c.env));
    ASSERT_TRUE(route.ok()) << c.address << ": " << route.error().Text();
    EXPECT_EQ(route->Via(), c.via) << c.address;
    EXPECT_EQ(route->via_proxy, !c.via.empty()) << c.address;
  }

  auto with_credentials = RouteForTls(
      "a.example:443", FixedEnvironment({{"HTTPS_PROXY", "http://me:s%3Acret@p:3128"}}));
  ASSERT_TRUE(with_credentials.ok());
  EXPECT_EQ(with_credentials->user, "me");
  EXPECT_EQ(with_credentials->password, "s:cret");
  EXPECT_EQ(with_credentials->Via().find("cret"), std::string::npos);

  // An unusable address names its variable and never repeats the password.
  auto invalid =
      RouteForTls("a.example:443", FixedEnvironment({{"https_proxy", "socks5://me:secret@p:1"}}));
  ASSERT_FALSE(invalid.ok());
  EXPECT_EQ(invalid.error().Text().rfind("invalid proxy address in https_proxy: ", 0), 0u)
      << invalid.error().Text();
  EXPECT_EQ(invalid.error().Text().find("secret"), std::string::npos);
}

TEST(HttpProxy, ReadsTheProxyAddressWithItsCredentials) {
  struct Case {
    std::string text;
    bool ok;
    std::string host;
    int port;
    std::string user, password;
  };
  const std::vector<Case> cases = {
      {"proxy.corp:3128", true, "proxy.corp", 3128, "", ""},
      {"http://proxy.corp", true, "proxy.corp", 80, "", ""},
      {"http://user:p%40ss@[::1]:8080/", true, "::1", 8080, "user", "p@ss"},
      {"http://only-user@proxy.corp:1", true, "proxy.corp", 1, "only-user", ""},
      {"https://proxy.corp:443", false, "", 0, "", ""},
      {"http://u:%zz@proxy.corp", false, "", 0, "", ""},
      {"http://proxy.corp:99999", false, "", 0, "", ""},
  };
  for (const auto& c : cases) {
    auto proxy = ParseProxyAddress(c.text);
    ASSERT_EQ(proxy.ok(), c.ok) << c.text;
    if (!c.ok) continue;
    EXPECT_EQ(proxy->url.host, c.host) << c.text;
    EXPECT_EQ(proxy->url.port, c.port) << c.text;
    EXPECT_EQ(proxy->user, c.user) << c.text;
    EXPECT_EQ(proxy->password, c.password) << c.text;
  }
}

}  // namespace
}  // namespace vyra::http
