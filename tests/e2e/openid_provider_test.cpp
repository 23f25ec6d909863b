// The sign-in and its renewals against a standard, certified OpenID provider
// (tests/peers/oidc, installed by scripts/install-deps) instead of the
// emulator: the program's requests as published must work there, and what
// such a provider sends differently must be handled.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/stored_tokens.h"
#include "e2e/vyra_env.h"
#include "http/client.h"
#include "support/run_process.h"
#include "support/temp_dir.h"
#include "util/environment.h"
#include "util/sys/subprocess.h"

namespace vyra::testing {
namespace {

namespace fs = std::filesystem;

// The provider's two clients, as tests/peers/oidc/provider.mjs registers them.
constexpr char kLoopbackId[] = "vyra-loopback.test";
constexpr char kLoopbackSecret[] = "loopback-secret-0123456789";
constexpr char kCodePageId[] = "vyra-codepage.test";
constexpr char kCodePageSecret[] = "codepage-secret-0123456789";
// The gate's question, as it follows the line that says why it asks.
constexpr char kQuestion[] = "  INPUT   You are not logged in.  Log in now? (y|n): ";

// The node program on PATH, or empty.
std::string FindNode() {
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path == nullptr ? "/usr/local/bin:/usr/bin:/bin" : path);
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    const std::string candidate = (dir.empty() ? "." : dir) + "/node";
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return "";
}

// Why the provider cannot run here; empty when it can.
std::string PeerUnavailable() {
  if (FindNode().empty()) return "node is not installed (scripts/install-deps installs it)";
  if (!fs::exists(std::string(VYRA_OIDC_PEER_DIR) + "/node_modules/oidc-provider/package.json")) {
    return "the OpenID provider package is not installed in " + std::string(VYRA_OIDC_PEER_DIR) +
           " (scripts/install-deps runs npm ci there)";
  }
  return "";
}

// The provider as its own process on a free loopback port; stopped with
// SIGTERM when the object goes.
class OpenIdProvider {
 public:
  explicit OpenIdProvider(std::vector<std::string> options) {
    std::vector<std::string> args = {FindNode(), std::string(VYRA_OIDC_PEER_DIR) + "/provider.mjs",
                                     "--port", "0"};
    args.insert(args.end(), options.begin(), options.end());
    const std::string out = Log(), err = dir_.Join("provider.err");
    auto started = sys::Child::Start(sys::Command{.argv = args,
                                                  .out = sys::Output::kFile,
                                                  .out_path = out,
                                                  .err = sys::Output::kFile,
                                                  .err_path = err});
    if (!started) throw std::runtime_error("cannot start the OpenID provider");
    child_ = std::move(*started);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (issuer_.empty()) {
      std::string log = ReadFile(out);
      auto ready = log.find("READY ");
      if (ready != std::string::npos && log.find('\n', ready) != std::string::npos) {
        issuer_ = log.substr(ready + 6, log.find('\n', ready) - ready - 6);
        break;
      }
      if (std::chrono::steady_clock::now() > deadline || child_.TryWait()) {
        throw std::runtime_error("the OpenID provider did not start: " + ReadFile(err));
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  ~OpenIdProvider() {
    child_.Signal(SIGTERM);
    child_.Wait();
  }
  OpenIdProvider(const OpenIdProvider&) = delete;
  OpenIdProvider& operator=(const OpenIdProvider&) = delete;

  const std::string& issuer() const { return issuer_; }

  // The calls to the token endpoint so far, one "<grant_type> <status>
  // <error>" each.
  std::vector<std::string> TokenRequests() const {
    std::vector<std::string> requests;
    std::stringstream log(ReadFile(Log()));
    std::string line;
    while (std::getline(log, line)) {
      if (line.rfind("TOKEN ", 0) == 0) requests.push_back(line.substr(6));
    }
    return requests;
  }

  // Revokes a refresh token at the provider, as a user who signs the
  // program out in the provider's account settings would.
  void Revoke(const std::string& refresh_token) const {
    http::Request request;
    request.method = "POST";
    request.url = issuer_ + "/revoke";
    request.headers = {{"Content-Type", "application/x-www-form-urlencoded"}};
    request.body = http::FormEncode({{"token", refresh_token},
                                     {"token_type_hint", "refresh_token"},
                                     {"client_id", kLoopbackId},
                                     {"client_secret", kLoopbackSecret}});
    http::ClientOptions options;
    options.env = FixedEnvironment({});
    options.io_timeout = std::chrono::seconds(30);
    auto response = http::Send(Context(), request, options);
    ASSERT_TRUE(response.ok()) << response.error().Text();
    ASSERT_EQ(response->status, 200) << response->body;
  }

 private:
  std::string Log() const { return dir_.Join("provider.log"); }

  TempDir dir_;
  sys::Child child_;
  std::string issuer_;
};

// A user's machine pointed at the provider, with a browser that follows the
// sign-in address through the provider's pages (which finish by themselves)
// to the program's loopback listener.
class SignInWithOpenIdProvider : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::string why = PeerUnavailable(); !why.empty()) GTEST_SKIP() << why;
  }

  void Start(std::vector<std::string> options = {}) {
    provider_ = std::make_unique<OpenIdProvider>(std::move(options));
    const std::string& issuer = provider_->issuer();
    auto& env = vyra_.env();
    env["VYRA_GOOGLE_ACCOUNTS_URL"] = issuer;
    env["VYRA_GOOGLE_TOKEN_URL"] = issuer;
    env["VYRA_GOOGLE_ISSUER"] = issuer;
    env["VYRA_LOOPBACK_CLIENT_ID"] = kLoopbackId;
    env["VYRA_LOOPBACK_CLIENT_SECRET"] = kLoopbackSecret;
    env["VYRA_CODEPAGE_CLIENT_ID"] = kCodePageId;
    env["VYRA_CODEPAGE_CLIENT_SECRET"] = kCodePageSecret;
    env["VYRA_CLI_WEB_URL"] = issuer;
    env["VYRA_PUBLIC_WEBSITE_URL"] = issuer;
    env["VYRA_CSR_SSH_HOST"] = "source.example";
    env["VYRA_CSR_HOST_KEY"] = "AAAAE2VjZHNhLXNoYTItbmlzdHAyNTYAAAAIbmlzdHAyNTYAAABBBHostKey=";
    const std::string bin = vyra_.home() + "/bin";
    fs::create_directories(bin);
    WriteFile(bin + "/xdg-open",
              "#!/bin/sh\n"
              "exec >>\"$HOME/browser.log\" 2>&1 </dev/null\n"
              "curl -sS -L --max-redirs 20 -c \"$HOME/cookies\" -b \"$HOME/cookies\" -o /dev/null "
              "-w '%{http_code} %{url_effective}\\n' \"$1\"\n"
              "echo \"BROWSE EXIT $?\"\n");
    chmod((bin + "/xdg-open").c_str(), 0755);
    env["PATH"] = bin + ":" + env["PATH"];
  }

  std::string Settings() const { return ReadFile(vyra_.home() + "/.vyra.yaml"); }
  std::string BrowserLog() const { return ReadFile(vyra_.home() + "/browser.log"); }

  ProcessResult LogIn() {
    ProcessResult result = vyra_.Run({"login"});
    EXPECT_EQ(result.exit_code, 0) << result.out << result.err << BrowserLog();
    return result;
  }

  // Waits until identity tokens with a lifetime of `seconds` have expired.
  static void OutliveTokens(int seconds) {
    std::this_thread::sleep_for(std::chrono::milliseconds(seconds * 1000 + 1100));
  }

  // A command that passes the pre-run gate; "n" answers its question if it
  // asks.
  ProcessResult RunCommand(std::vector<std::string> args = {"clear", "acme"}) {
    return vyra_.Run(args, "n\n");
  }

  void ExpectNothingStored() {
    EXPECT_EQ(Settings().find("token"), std::string::npos) << Settings();
    EXPECT_FALSE(fs::exists(vyra_.home() + "/.gitconfig"));
  }

  std::unique_ptr<OpenIdProvider> provider_;
  VyraRun vyra_;
};

TEST_F(SignInWithOpenIdProvider, BrowserSignInThenRenewalsUntilTheProviderRevokes) {
  Start({"--id-token-ttl", "2"});
  ProcessResult login = LogIn();
  EXPECT_EQ(login.out,
            " INFO  You should have been redirected to a page in your browser.\n"
            " INFO  Sign in and return to the CLI.\n"
            " SUCCESS  You have successfully logged in!\n");
  EXPECT_NE(BrowserLog().find("BROWSE EXIT 0"), std::string::npos) << BrowserLog();
  // The provider holds the client to its form credentials: Basic is turned
  // down, and only then does the code go out again.
  EXPECT_EQ(provider_->TokenRequests(),
            (std::vector<std::string>{"authorization_code 401 invalid_client",
                                      "authorization_code 200 -"}));
  const std::string signed_in = Settings();
  const std::string id_token = SettingValue(signed_in, "id_token");
  EXPECT_EQ(Claim(id_token, "iss"), provider_->issuer());
  EXPECT_EQ(Claim(id_token, "aud"), kLoopbackId);
  EXPECT_EQ(Claim(id_token, "email"), "builder@acme.example");
  const std::string refresh_token = SettingValue(signed_in, "refresh_token");
  EXPECT_FALSE(refresh_token.empty());
  EXPECT_EQ(ReadFile(vyra_.home() + "/.gitconfig"),
            "\n[url \"ssh://builder@acme.example@source.example:2022\"]\n"
            "\tinsteadOf = https://source.example");

  // Expired: the next command renews the sign-in without asking, and the
  // provider rotates the refresh token. --debug shows the exchange but no
  // token or secret.
  OutliveTokens(2);
  ProcessResult renewed = RunCommand({"--debug", "clear", "acme"});
  EXPECT_EQ(renewed.out.find("You are not logged in."), std::string::npos) << renewed.out;
  EXPECT_NE(renewed.out.find("renewing the sign-in at " + provider_->issuer() +
                             "/token as client " + kLoopbackId),
            std::string::npos)
      << renewed.out;
  const std::string after = Settings();
  EXPECT_NE(SettingValue(after, "id_token"), id_token);
  EXPECT_NE(SettingValue(after, "access_token"), SettingValue(signed_in, "access_token"));
  const std::string rotated = SettingValue(after, "refresh_token");
  EXPECT_NE(rotated, refresh_token);
  EXPECT_FALSE(rotated.empty());
  for (const std::string& secret :
       {rotated, refresh_token, SettingValue(after, "access_token"),
        SettingValue(after, "id_token"), std::string(kLoopbackSecret)}) {
    EXPECT_EQ(renewed.out.find(secret), std::string::npos);
    EXPECT_EQ(renewed.err.find(secret), std::string::npos);
  }
  EXPECT_EQ(provider_->TokenRequests().back(), "refresh_token 200 -");

  // The user withdraws the program's access at the provider: the renewal is
  // refused, the provider's reason comes before the question, and the
  // stored sign-in stays as it was.
  provider_->Revoke(rotated);
  OutliveTokens(2);
  const std::string before_refusal = Settings();
  ProcessResult refused = RunCommand();
  EXPECT_NE(refused.out.find(" WARNING  the sign-in could not be renewed: the sign-in service "
                             "refused: invalid_grant: grant request is invalid\n" +
                             std::string(kQuestion)),
            std::string::npos)
      << refused.out;
  EXPECT_EQ(provider_->TokenRequests().back(), "refresh_token 400 invalid_grant");
  EXPECT_EQ(SettingValue(Settings(), "id_token"), SettingValue(before_refusal, "id_token"));
  EXPECT_EQ(SettingValue(Settings(), "refresh_token"), rotated);
}

TEST_F(SignInWithOpenIdProvider, AnAddressOnlyAtUserinfoFailsTheSignInAndStoresNothing) {
  Start({"--email-at", "userinfo"});
  ProcessResult login = vyra_.Run({"login"});
  EXPECT_EQ(login.exit_code, 1);
  EXPECT_TRUE(login.out.ends_with(
      "  ERROR   the sign-in was refused: the identity token has no e-mail address: the provider "
      "must put the \"email\" claim into it (an address served only at its userinfo endpoint is "
      "not read)\n"))
      << login.out << BrowserLog();
  ExpectNothingStored();
}

TEST_F(SignInWithOpenIdProvider, ATokenFromAnotherIssuerIsRefused) {
  Start();
  // The program expects the default provider but is sent to this one.
  vyra_.env()["VYRA_GOOGLE_ISSUER"] = "https://accounts.google.com";
  ProcessResult login = vyra_.Run({"login"});
  EXPECT_EQ(login.exit_code, 1);
  EXPECT_TRUE(
      login.out.ends_with("  ERROR   the sign-in was refused: the identity token was "
                          "issued by \"" +
                          provider_->issuer() + "\", not by \"https://accounts.google.com\"\n"))
      << login.out << BrowserLog();
  ExpectNothingStored();
}

TEST_F(SignInWithOpenIdProvider, WithoutARefreshTokenAnExpiredSignInAsksNothingOfTheProvider) {
  Start({"--refresh-tokens", "no", "--id-token-ttl", "2"});
  LogIn();
  EXPECT_EQ(SettingValue(Settings(), "refresh_token"), "");
  OutliveTokens(2);
  ProcessResult expired = RunCommand();
  EXPECT_NE(expired.out.find(" WARNING  your sign-in has expired, and there is no refresh token to "
                             "renew it\n" +
                             std::string(kQuestion)),
            std::string::npos)
      << expired.out;
  EXPECT_EQ(provider_->TokenRequests(),
            (std::vector<std::string>{"authorization_code 401 invalid_client",
                                      "authorization_code 200 -"}));
}

// A refused code is not sent again: a provider may take a second use of a
// code for a stolen one and revoke everything issued for it.
TEST_F(SignInWithOpenIdProvider, ARefusedCodeIsReportedAndNotSentAgain) {
  Start();
  ProcessResult login = vyra_.Run({"login", "--no-launch-browser"}, "not-a-code\n");
  EXPECT_EQ(login.exit_code, 1);
  EXPECT_NE(login.out.find("oauth2: cannot fetch token: 400 Bad Request"), std::string::npos)
      << login.out;
  EXPECT_NE(login.out.find("\"error\":\"invalid_grant\""), std::string::npos) << login.out;
  EXPECT_EQ(provider_->TokenRequests(),
            std::vector<std::string>{"authorization_code 400 invalid_grant"});
  ExpectNothingStored();
}

}  // namespace
}  // namespace vyra::testing
