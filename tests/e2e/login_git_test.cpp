/*
 * Runs the program in fresh home directories to check the key pair and SSH files that "login git"
 * writes, the pasted-code sign-in of a workstation, the help texts, and the sign-in and key checks
 * that come before a command. No emulator takes part: environment variables name the outside
 * services, and settings files written by the tests put a run into the wanted state. What a run
 * leaves behind lies under the home of its VyraRun, so two runs on one VyraRun build on each
 * other, while tests share nothing.
 */
#include <chrono>

#include <gtest/gtest.h>

#include "e2e/vyra_env.h"
#include "support/run_process.h"
#include "util/base64.h"

namespace vyra::testing {
namespace {

// Handed to the program through VYRA_CSR_HOST_KEY as the key to pin for the git host.
constexpr char kHostKey[] = "AAAAE2VjZHNhLXNoYTItbmlzdHAyNTYAAAAIbmlzdHAyNTYAAABBBHostKey=";

// The integer division drops the time of day. With now at 1000000 and 21 days, 1000000 / 86400 is
// 11, and (11 + 21) * 86400 gives 2764800. The parameter has 64 bits because a caller passes
// 2147483647, whose product with 86400 would overflow 32 bits.
std::int64_t MidnightInDays(std::int64_t days) {
  auto now = std::chrono::duration_cast<std::chrono::seconds>(
                 std::chrono::system_clock::now().time_since_epoch())
                 .count();
  return (now / 86400 + days) * 86400;
}

// The search moves on by one character, so overlapping matches count: "aa" is found twice in
// "aaa".
size_t Count(const std::string& text, const std::string& part) {
  size_t count = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

// Takes the four characters after the first marker, so "vyra.build.ab12" gives "ab12". Without a
// marker the result is empty.
std::string KeySuffixIn(const std::string& out) {
  const std::string marker = "vyra.build.";
  auto at = out.find(marker);
  return at == std::string::npos ? "" : out.substr(at + marker.size(), 4);
}

// Both runs share one home, so the second meets the files of the first: it must replace the key
// pair but add nothing to the SSH files.
TEST(LoginGit, EachRunMakesAFreshRegisteredKeyPair) {
  VyraRun vyra;
  vyra.env()["VYRA_CSR_SSH_HOST"] = "source.example.test";
  vyra.env()["VYRA_CSR_WEB_URL"] = "https://source.example.test";
  vyra.env()["VYRA_CSR_HOST_KEY"] = kHostKey;

  ProcessResult first = vyra.Run({"login", "git"});
  ASSERT_EQ(first.exit_code, 0) << first.out << first.err;
  std::string first_key = ReadFile(vyra.home() + "/.ssh/vyra_build.pub");
  ProcessResult second = vyra.Run({"login", "git"});
  ASSERT_EQ(second.exit_code, 0) << second.out << second.err;
  std::string second_key = ReadFile(vyra.home() + "/.ssh/vyra_build.pub");

  EXPECT_NE(first_key, second_key);
  EXPECT_NE(KeySuffixIn(first.out), KeySuffixIn(second.out));
  // The inequality above would also hold if just one run printed no suffix, so the length is
  // checked as well.
  EXPECT_EQ(KeySuffixIn(second.out).size(), 4u);
  EXPECT_NE(second.out.find("\t\thttps://source.example.test/user/ssh_keys\n"), std::string::npos)
      << second.out;
  EXPECT_NE(second.out.find(second_key), std::string::npos);

  // The private key is a 4096-bit RSA key whose public half is the .pub line.
  ProcessResult derived =
      RunProcess({"/usr/bin/ssh-keygen", "-y", "-f", vyra.home() + "/.ssh/vyra_build"}, {}, "");
  ASSERT_EQ(derived.exit_code, 0) << derived.err;
  // Searching from position 8 skips "ssh-rsa " and finds the space that ends the key data. Type
  // and data are compared this way, and a trailing key comment is left out.
  EXPECT_EQ(second_key.substr(0, second_key.find(' ', 8)),
            derived.out.substr(0, derived.out.find(' ', 8)));
  ProcessResult bits =
      RunProcess({"/usr/bin/ssh-keygen", "-l", "-f", vyra.home() + "/.ssh/vyra_build.pub"}, {}, "");
  // ssh-keygen -l starts its line with the number of bits.
  EXPECT_EQ(bits.out.rfind("4096 ", 0), 0u) << bits.out;
  // ssh refuses a private key that others can read.
  EXPECT_EQ(FileMode(vyra.home() + "/.ssh/vyra_build"), 0600u);

  // The SSH configuration and the pinned host key are written once.
  std::string config = ReadFile(vyra.home() + "/.ssh/config");
  // After two runs a count of one shows that the second found the entry and did not append it
  // again.
  EXPECT_EQ(Count(config, "source.example.test"), 1u) << config;
  EXPECT_EQ(Count(ReadFile(vyra.home() + "/.ssh/known_hosts"), "source.example.test"), 1u);

  std::string settings = ReadFile(vyra.home() + "/.vyra.yaml");
  EXPECT_NE(settings.find("expire_at: " + std::to_string(MidnightInDays(21)) + "\n"),
            std::string::npos)
      << settings;
}

// The same date rule as for other machines, with 2147483647 days in place of 21.
TEST(LoginGit, AWorkstationKeepsItsKeyForGood) {
  VyraRun vyra;
  vyra.env()["GOOGLE_CLOUD_WORKSTATIONS"] = "true";
  vyra.env()["VYRA_CSR_HOST_KEY"] = kHostKey;
  ProcessResult result = vyra.Run({"login", "git"});
  ASSERT_EQ(result.exit_code, 0) << result.err;
  EXPECT_NE(ReadFile(vyra.home() + "/.vyra.yaml")
                .find("expire_at: " + std::to_string(MidnightInDays(2147483647)) + "\n"),
            std::string::npos);
}

TEST(Login, AWorkstationSignsInWithAPastedCode) {
  // The variable counts as set in any of these three spellings; each gets a home of its own.
  for (const char* value : {"TRUE", "true", "True"}) {
    SCOPED_TRACE(value);
    VyraRun vyra;
    vyra.env()["GOOGLE_CLOUD_WORKSTATIONS"] = value;
    vyra.env()["VYRA_CLI_WEB_URL"] = "https://cli.example.test";
    ProcessResult result = vyra.Run({"login"});
    // No browser is opened; the address is shown and a code asked for, and
    // with no input the sign-in ends.
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_NE(result.out.find(" INFO  Please open this url in your browser: "), std::string::npos)
        << result.out;
    // The redirect leads to a page below VYRA_CLI_WEB_URL rather than to a listener on this
    // machine.
    EXPECT_NE(result.out.find("redirect_uri=https://cli.example.test/authcode.html&"),
              std::string::npos);
    EXPECT_NE(result.out.find("Please input the access token provided in your browser:"),
              std::string::npos);
    EXPECT_EQ(result.out.find("You should have been redirected"), std::string::npos);
  }
}

TEST(Login, HelpShowsTheTexts) {
  VyraRun vyra;
  ProcessResult login = vyra.Run({"login", "--help"});
  EXPECT_NE(login.out.find("Log in to the Vyra Build CLI to enable interaction with resources on "
                           "Vyra Build and to authenticate\nto the Vyra Operating System.\n"),
            std::string::npos)
      << login.out;
  EXPECT_NE(login.out.find("--no-launch-browser"), std::string::npos);
  EXPECT_NE(login.out.find("Login in \"no-browser\" mode for low-input scenarios"),
            std::string::npos);
  ProcessResult git = vyra.Run({"login", "git", "--help"});
  EXPECT_NE(git.out.find("Update git credentials to be able to clone and act on source "
                         "repositories\nfor organisations and products when running commands.\n"),
            std::string::npos)
      << git.out;
  EXPECT_NE(git.out.find("$ vyra login"), std::string::npos);
}

// Builds the three dot-separated parts of a token. The signature is just the text "sig", so it
// serves only where the claims are what matters.
std::string Token(const std::string& claims_json) {
  return EncodeBase64Url(R"({"alg":"RS256"})") + "." + EncodeBase64Url(claims_json) + ".sig";
}

TEST(PreRunGate, AFailedRefreshAsksToSignIn) {
  VyraRun vyra;
  vyra.env()["VYRA_CSR_HOST_KEY"] = kHostKey;
  // Expired, and issued to a client this program does not know.
  WriteFile(vyra.home() + "/.vyra.yaml",
            "auth:\n    id_token: " + Token(R"({"aud":"stranger","exp":1000})") +
                "\n    refresh_token: r\nsshkeys:\n    expire_at: 4102444800\n");
  // The first n declines the sign-in, the second is there for a later question.
  ProcessResult no = vyra.Run({"clear", "acme"}, "n\nn\n");
  EXPECT_NE(no.out.find("You are not logged in.  Log in now? (y|n): "), std::string::npos)
      << no.out;
  // Answering no runs the command anyway; here its key check comes next.
  EXPECT_NE(no.out.find("Register your public SSH key"), std::string::npos) << no.out;

  // End of input is not taken for a no: the run stops before the key check.
  ProcessResult closed = vyra.Run({"clear", "acme"});
  EXPECT_EQ(closed.exit_code, 1);
  EXPECT_EQ(closed.out.find("Register your public SSH key"), std::string::npos);

  // Lite mode skips the sign-in and the key check.
  ProcessResult lite = vyra.Run({"--lite", "clear", "acme"}, "n\n");
  EXPECT_EQ(lite.exit_code, 0) << lite.out << lite.err;
  EXPECT_EQ(lite.out.find("You are not logged in."), std::string::npos);
}

TEST(PreRunGate, AnUnreachableSignInServiceStopsWithoutAsking) {
  VyraRun vyra;
  vyra.env()["VYRA_CSR_HOST_KEY"] = kHostKey;
  // The token below carries this client as its audience, so a refresh is tried, unlike with the
  // "stranger" above.
  vyra.env()["VYRA_LOOPBACK_CLIENT_ID"] = "known-client";
  vyra.env()["VYRA_GOOGLE_TOKEN_URL"] = "http://127.0.0.1:1";
  const std::string settings =
      "auth:\n    id_token: " + Token(R"({"aud":"known-client","exp":1000})") +
      "\n    refresh_token: r\ndefault:\n    build_dir: vyra.build\nsshkeys:\n    expire_at: "
      "4102444800\n";
  WriteFile(vyra.home() + "/.vyra.yaml", settings);
  // The y would start a sign-in if the question were asked.
  ProcessResult result = vyra.Run({"clear", "acme"}, "y\n");
  EXPECT_EQ(result.exit_code, 1);
  // Signing in again would fail the same way, so nobody is asked to.
  EXPECT_EQ(result.out.find("You are not logged in."), std::string::npos) << result.out;
  // Searching backwards from position 0 matches only at the start, so the error must be the first
  // thing printed.
  EXPECT_EQ(result.out.rfind("  ERROR   the sign-in service at http://127.0.0.1:1/token cannot be "
                             "reached: ",
                             0),
            0U)
      << result.out;
  // A refresh that fails for want of a connection must leave the stored tokens as they were.
  EXPECT_EQ(ReadFile(vyra.home() + "/.vyra.yaml"), settings);
}

}  // namespace
}  // namespace vyra::testing
