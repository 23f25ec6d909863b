// Every connection of the program takes the one route the proxy variables
// give, tried against Debian's tinyproxy: the platform's gRPC calls, the
// token endpoint and git over HTTPS.
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/signed_in.h"
#include "e2e/tinyproxy.h"
#include "support/loopback_socket.h"

namespace vyra::testing {
namespace {

// "host:port" of an https address.
std::string HostPort(const std::string& url) {
  std::string rest = url.substr(url.find("://") + 3);
  return rest.substr(0, rest.find('/'));
}

bool Has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

int CountConnects(const std::vector<std::string>& requests, const std::string& origin) {
  return static_cast<int>(std::count_if(requests.begin(), requests.end(), [&](const auto& line) {
    return line.rfind("CONNECT " + origin + " ", 0) == 0;
  }));
}

class Proxied : public SignedIn {
 protected:
  void SetUp() override {
    if (!HaveTinyproxy()) GTEST_SKIP() << "tinyproxy is not installed (scripts/install-deps)";
    MakeAndRegisterKey();
    MakeExecutable(vyra_.home() + "/bin/xdg-open", "#!/bin/sh\nexit 0\n");
    platform_ = emulator_.settings().at("VYRA_PRODUCTS_HOST");
    token_service_ = HostPort(emulator_.settings().at("VYRA_GOOGLE_TOKEN_URL"));
  }

  // An identity token that has expired, so the gate asks the token endpoint
  // to renew it before anything else (the emulator refuses the stored refresh
  // token, which it never issued: the request is what counts here).
  void ExpireSignIn() {
    SetIdentityToken(Token(R"({"email":"builder@acme.example","exp":1,"aud":")" +
                           emulator_.settings().at("VYRA_LOOPBACK_CLIENT_ID") + R"("})"));
  }
  void CurrentSignIn() {
    SetIdentityToken(Token(R"({"email":"builder@acme.example","exp":4102444800})"));
  }
  // Replaces the stored identity token and keeps every other setting (the
  // key's expiry among them).
  void SetIdentityToken(const std::string& token) {
    const std::string path = vyra_.home() + "/.vyra.yaml";
    std::string settings = ReadFile(path);
    const std::size_t at = settings.find("id_token: ");
    ASSERT_NE(at, std::string::npos) << settings;
    const std::size_t end = settings.find('\n', at);
    settings.replace(at, end - at, "id_token: " + token);
    WriteFile(path, settings);
  }

  // Runs one command with these variables added to the environment.
  ProcessResult RunWith(const std::map<std::string, std::string>& variables,
                        const std::vector<std::string>& args) {
    VyraRun& run = vyra_;
    std::map<std::string, std::string> saved = run.env();
    for (const auto& [name, value] : variables) run.env()[name] = value;
    ProcessResult result = run.Run(args);
    run.env() = saved;
    return result;
  }

  std::string platform_;
  std::string token_service_;
};

TEST_F(Proxied, TokenRenewalAndPlatformCallsTakeOneRouteWhateverTheSpelling) {
  // The proxy's address is not one the platform's certificate names: TLS
  // inside the tunnel checks the platform's own name.
  Tinyproxy proxy({"", "", "127.0.0.2"});
  const std::string dead = "127.0.0.1:1";
  struct Case {
    std::map<std::string, std::string> variables;
    bool via_proxy;
  };
  const std::vector<Case> cases = {
      {{{"HTTPS_PROXY", "http://" + proxy.address()}}, true},
      {{{"https_proxy", proxy.address()}}, true},
      // Lower case wins when both are set.
      {{{"https_proxy", "http://" + proxy.address()}, {"HTTPS_PROXY", dead}}, true},
      // Either spelling of NO_PROXY sends both kinds of call direct.
      {{{"HTTPS_PROXY", dead}, {"NO_PROXY", "localhost,127.0.0.1"}}, false},
      {{{"HTTPS_PROXY", dead}, {"no_proxy", "127.0.0.1"}}, false},
      // Neither http_proxy nor gRPC's own variables route TLS connections.
      {{{"http_proxy", dead}, {"HTTP_PROXY", dead}, {"grpc_proxy", dead}}, false},
  };
  for (const auto& c : cases) {
    const std::string label = c.variables.begin()->first + "=" + c.variables.begin()->second;
    ExpireSignIn();
    const int token_before = CountConnects(proxy.Requests(), token_service_);
    ProcessResult renewal = RunWith(c.variables, {"goto", "build", "acme.pr"});
    EXPECT_FALSE(Has(renewal.out, "cannot be reached")) << label << "\n" << renewal.out;
    EXPECT_EQ(CountConnects(proxy.Requests(), token_service_) > token_before, c.via_proxy)
        << label << "\n"
        << proxy.Log();

    CurrentSignIn();
    const int platform_before = CountConnects(proxy.Requests(), platform_);
    ProcessResult call = RunWith(c.variables, {"goto", "build", "acme.pr"});
    EXPECT_EQ(call.exit_code, 0) << label << "\n" << call.out << call.err;
    EXPECT_EQ(CountConnects(proxy.Requests(), platform_) > platform_before, c.via_proxy)
        << label << "\n"
        << proxy.Log();
  }
}

TEST_F(Proxied, ProxyCredentialsComeFromItsAddressAndAreNeverShown) {
  Tinyproxy proxy({"builder:s3cret", ""});
  ProcessResult result = RunWith({{"HTTPS_PROXY", "http://builder:s3cret@" + proxy.address()}},
                                 {"goto", "build", "acme.pr", "--debug"});
  ASSERT_EQ(result.exit_code, 0) << result.out << result.err;
  EXPECT_GE(CountConnects(proxy.Requests(), platform_), 1) << proxy.Log();
  EXPECT_FALSE(Has(result.out + result.err, "s3cret"));

  ProcessResult refused = RunWith({{"HTTPS_PROXY", "http://builder:wrong@" + proxy.address()}},
                                  {"goto", "build", "acme.pr"});
  EXPECT_EQ(refused.exit_code, 1) << refused.out;
  EXPECT_TRUE(Has(refused.out, "via proxy " + proxy.address() + " (from HTTPS_PROXY)"))
      << refused.out;
  EXPECT_FALSE(Has(refused.out + refused.err, "wrong"));
}

TEST_F(Proxied, APublicRepositoryOverHttpsIsClonedThroughTheProxy) {
  Tinyproxy proxy;
  const std::string git_origin = HostPort(emulator_.settings().at("VYRA_GOOGLEAPIS_REPO_URL"));
  ProcessResult result = RunWith({{"https_proxy", "http://" + proxy.address()}}, {"get", "google"});
  ASSERT_EQ(result.exit_code, 0) << result.out << result.err;
  EXPECT_GE(CountConnects(proxy.Requests(), git_origin), 1) << proxy.Log();
  EXPECT_TRUE(std::filesystem::exists(Define("google") + "/.git")) << result.out;

  // A proxy that is down is named in git's failure too.
  std::filesystem::remove_all(Define("google"));
  ProcessResult down = RunWith({{"HTTPS_PROXY", "127.0.0.1:1"}}, {"get", "google"});
  EXPECT_EQ(down.exit_code, 1) << down.out;
  EXPECT_TRUE(Has(down.out, "reaching " + git_origin + " via proxy 127.0.0.1:1 (from HTTPS_PROXY)"))
      << down.out;
}

// A suite of its own, so its long wait for a silent proxy runs beside the
// others.
class ProxyFailures : public Proxied {};

// A proxy that is down or never answers is named with the variable that chose
// it and the address that was wanted; the hint points at the variable, not at
// the platform's setting.
TEST_F(ProxyFailures, AProxyThatIsDownOrSilentIsBlamedAndNotThePlatform) {
  int closed_port = 0;
  if (auto probe = LoopbackSocket::Listen(AF_INET)) closed_port = probe->port();
  const std::string down = "127.0.0.1:" + std::to_string(closed_port);
  auto silent = LoopbackSocket::Listen(AF_INET);
  ASSERT_TRUE(silent);

  struct Case {
    std::string variable;
    std::string proxy;
    bool expired;  // the token renewal is the first call, not the platform's
  };
  const std::vector<Case> cases = {
      {"HTTPS_PROXY", down, false},
      {"https_proxy", down, true},
      {"HTTPS_PROXY", silent->address(), false},
  };
  for (const auto& c : cases) {
    const std::string label = c.variable + "=" + c.proxy;
    if (c.expired) {
      ExpireSignIn();
    } else {
      CurrentSignIn();
    }
    ProcessResult result = RunWith({{c.variable, c.proxy}}, {"goto", "build", "acme.pr"});
    EXPECT_EQ(result.exit_code, 1) << label << "\n" << result.out;
    const std::string wanted = c.expired ? token_service_ : platform_;
    EXPECT_TRUE(Has(result.out,
                    "reaching " + wanted + " via proxy " + c.proxy + " (from " + c.variable + ")"))
        << label << "\n"
        << result.out;
    EXPECT_TRUE(Has(result.out, "that " + c.variable + " names")) << label << "\n" << result.out;
    EXPECT_FALSE(Has(result.out, "VYRA_PRODUCTS_HOST")) << label << "\n" << result.out;
  }

  // A tunnel to a platform whose certificate is not trusted: the proxy did
  // its part, and the failure still says which way the call went.
  Tinyproxy proxy;
  CurrentSignIn();
  ProcessResult untrusted = RunWith({{"HTTPS_PROXY", proxy.address()}, {"VYRA_CA_FILE", ""}},
                                    {"goto", "build", "acme.pr"});
  EXPECT_EQ(untrusted.exit_code, 1) << untrusted.out;
  EXPECT_TRUE(Has(untrusted.out, "reaching " + platform_ + " via proxy " + proxy.address() +
                                     " (from HTTPS_PROXY)"))
      << untrusted.out;
  EXPECT_GE(CountConnects(proxy.Requests(), platform_), 1) << proxy.Log();
}

// The proof that the direct way is not taken: in a network of the test's own
// where connections to the platform are refused unless they leave from the
// proxy's address, the commands still work through the proxy, and fail
// without it. Runs the test below in a fresh network namespace.
TEST(ProxyOnlyNetwork, EveryCallLeavesThroughTheProxy) {
  if (!HaveTinyproxy() || access("/usr/sbin/nft", X_OK) != 0) {
    GTEST_SKIP() << "tinyproxy or nft is not installed (scripts/install-deps)";
  }
  ProcessResult probe = RunProcess({"/usr/bin/unshare", "--net", "/bin/true"}, {}, "");
  if (probe.exit_code != 0) GTEST_SKIP() << "no network namespaces here: " << probe.err;
  std::map<std::string, std::string> env = {{"VYRA_INSIDE_PROXY_ONLY_NETWORK", "1"},
                                            {"PATH", "/usr/sbin:/usr/bin:/bin"}};
  for (const char* name : {"TMPDIR", "ASAN_OPTIONS", "UBSAN_OPTIONS", "HOME"}) {
    if (const char* value = std::getenv(name)) env[name] = value;
  }
  std::string self(4096, '\0');
  const ssize_t length = readlink("/proc/self/exe", self.data(), self.size());
  ASSERT_GT(length, 0);
  self.resize(static_cast<std::size_t>(length));
  ProcessResult inside = RunProcess(
      {"/usr/bin/unshare", "--net", self, "--gtest_filter=ProxyOnlyNetworkInside.*"}, env, "");
  EXPECT_EQ(inside.exit_code, 0) << inside.out << inside.err;
  EXPECT_TRUE(Has(inside.out, "[  PASSED  ] 1 test")) << inside.out;
}

// Brings the namespace's loopback up before the emulator starts.
struct LoopbackUp {
  LoopbackUp() {
    if (std::getenv("VYRA_INSIDE_PROXY_ONLY_NETWORK") != nullptr) {
      RunProcess({"/usr/sbin/ip", "link", "set", "lo", "up"}, {}, "");
    }
  }
};

class ProxyOnlyNetworkInside : public LoopbackUp, public Proxied {
 protected:
  void SetUp() override {
    if (std::getenv("VYRA_INSIDE_PROXY_ONLY_NETWORK") == nullptr) {
      GTEST_SKIP() << "runs inside ProxyOnlyNetwork's namespace";
    }
    Proxied::SetUp();
  }
};

TEST_F(ProxyOnlyNetworkInside, Run) {
  const std::string tokens = HostPort(emulator_.settings().at("VYRA_GOOGLE_TOKEN_URL"));
  const std::string platform_port = platform_.substr(platform_.rfind(':') + 1);
  const std::string web_port = tokens.substr(tokens.rfind(':') + 1);
  const std::string rules =
      "table inet only_proxy {\n chain out {\n  type filter hook output "
      "priority 0;\n  ip daddr 127.0.0.1 tcp dport { " +
      platform_port + ", " + web_port + " } ip saddr != 127.0.0.3 reject with tcp reset\n }\n}\n";
  const std::string rules_file = vyra_.home() + "/rules.nft";
  WriteFile(rules_file, rules);
  ProcessResult loaded = RunProcess({"/usr/sbin/nft", "-f", rules_file}, {}, "");
  ASSERT_EQ(loaded.exit_code, 0) << loaded.err;

  // Without the proxy nothing reaches the platform: the rules hold.
  ProcessResult direct = RunWith({}, {"goto", "build", "acme.pr"});
  ASSERT_EQ(direct.exit_code, 1) << direct.out;

  Tinyproxy proxy({"", "127.0.0.3"});
  ExpireSignIn();
  ProcessResult renewal = RunWith({{"HTTPS_PROXY", proxy.address()}}, {"goto", "build", "acme.pr"});
  EXPECT_FALSE(Has(renewal.out, "cannot be reached")) << renewal.out << proxy.Log();
  EXPECT_GE(CountConnects(proxy.Requests(), tokens), 1) << proxy.Log();

  CurrentSignIn();
  ProcessResult call = RunWith({{"HTTPS_PROXY", proxy.address()}}, {"goto", "build", "acme.pr"});
  EXPECT_EQ(call.exit_code, 0) << call.out << call.err << proxy.Log();
  EXPECT_GE(CountConnects(proxy.Requests(), platform_), 1) << proxy.Log();
  // And a public repository over HTTPS.
  ProcessResult get = RunWith({{"HTTPS_PROXY", proxy.address()}}, {"get", "google"});
  EXPECT_EQ(get.exit_code, 0) << get.out << get.err << proxy.Log();
}

}  // namespace
}  // namespace vyra::testing
