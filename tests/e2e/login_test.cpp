/*
 * Signs in with the real program against an emulator, or against a small local token endpoint, and
 * checks the output, the stored tokens, the git configuration and the SSH key that follow. In a
 * browser sign-in the program opens an address through a script named xdg-open on PATH, and the
 * emulator's browse command follows it back to the listener on port 8085. In a pasted-code sign-in
 * the code comes from standard input and no listener takes part. The port is fixed, so the browser
 * tests cannot run side by side. State passes between runs of one test through the files in its
 * home directory.
 */
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "e2e/emulator_process.h"
#include "e2e/stored_tokens.h"
#include "e2e/vyra_env.h"
#include "http/server.h"
#include "support/loopback_socket.h"
#include "util/base64.h"

namespace vyra::testing {
namespace {

namespace fs = std::filesystem;

// Midnight UTC at the start of the date `days` days from today, for a run
// with TZ=UTC.
std::int64_t MidnightInDays(int days) {
  // Whole days since the epoch are counted first, which drops the time of day. With now at 90000
  // and 21 days, 90000 / 86400 is 1, and 22 * 86400 gives 1900800.
  auto now = std::chrono::duration_cast<std::chrono::seconds>(
                 std::chrono::system_clock::now().time_since_epoch())
                 .count();
  return (now / 86400 + days) * 86400;
}

// The pasted-code client of a program built with the default settings.
constexpr char kDefaultCodePageClient[] = "vyra-cli-codepage.apps.googleusercontent.com";

// Without the execute bits the script would not be found as a command on PATH.
void MakeExecutable(const std::string& path, const std::string& text) {
  WriteFile(path, text);
  chmod(path.c_str(), 0755);
}

// A user's machine beside a running emulator, with a browser that follows
// whatever address vyra opens (after trying a forged callback first).
class SignIn : public ::testing::Test {
 protected:
  // The arguments go to the emulator, which is how a derived fixture changes its behaviour.
  explicit SignIn(std::vector<std::string> emulator_args = {}) : emulator_(emulator_args) {
    // The git host and its pinned key come with the git host of the emulator;
    // until it serves one, any key will do for the key files.
    vyra_.env()["VYRA_CSR_HOST_KEY"] =
        "AAAAE2VjZHNhLXNoYTItbmlzdHAyNTYAAAAIbmlzdHAyNTYAAABBBHostKey=";
    // Copied after the host key above, so a setting of the same name from the emulator wins.
    for (const auto& [name, value] : emulator_.settings()) vyra_.env()[name] = value;
    std::string bin = vyra_.home() + "/bin";
    fs::create_directories(bin);
    // The script sends its own output to the log and reads nothing, so it cannot mix with the
    // output or input of the program. The forged callback goes first, while the listener is still
    // waiting; the real address follows only then. "BROWSE EXIT" is the last line, which
    // BrowserLog relies on.
    MakeExecutable(bin + "/xdg-open",
                   "#!/bin/sh\n"
                   "exec >>\"$BROWSER_LOG\" 2>&1 </dev/null\n"
                   "echo \"OPEN $1\"\n"
                   "\"$EMULATOR\" browse --ca-file \"$VYRA_CA_FILE\" "
                   "'http://localhost:8085/?code=forged&state=forged'\n"
                   "echo \"FORGED EXIT $?\"\n"
                   "\"$EMULATOR\" browse --ca-file \"$VYRA_CA_FILE\" \"$1\"\n"
                   "echo \"BROWSE EXIT $?\"\n");
    // In front of the old PATH, so that this script is chosen over an xdg-open of the machine,
    // while the usual commands stay within reach.
    vyra_.env()["PATH"] = bin + ":" + vyra_.env()["PATH"];
    vyra_.env()["BROWSER_LOG"] = BrowserLogPath();
    vyra_.env()["EMULATOR"] = VYRA_EMULATOR_BINARY;
  }

  std::string BrowserLogPath() const { return vyra_.home() + "/browser.log"; }
  std::string Settings() const { return ReadFile(vyra_.home() + "/.vyra.yaml"); }

  // The browser runs detached; its log is complete once it printed its exit.
  std::string BrowserLog() const {
    // Looks 200 times with 50 ms between, about ten seconds in all. After that the log is returned
    // as it stands, so the caller's check fails with the partial text on show.
    for (int i = 0; i < 200; ++i) {
      std::string log = ReadFile(BrowserLogPath());
      if (log.find("BROWSE EXIT") != std::string::npos) return log;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return ReadFile(BrowserLogPath());
  }

  // Uses EXPECT because ASSERT cannot be used in a function that returns a value; a test goes on
  // after a failed sign-in. BrowserLog is evaluated only when the check fails, so a good run does
  // not wait for it here.
  ProcessResult LogIn() {
    ProcessResult result = vyra_.Run({"login"});
    EXPECT_EQ(result.exit_code, 0) << result.out << result.err << BrowserLog();
    return result;
  }

  // Declared before the VyraRun, so the emulator is running before the environment is filled from
  // its settings, and it is stopped last.
  EmulatorProcess emulator_;
  VyraRun vyra_;
};

TEST_F(SignIn, BrowserSignInStoresTheTokensAndRewritesGitOnce) {
  ProcessResult result = LogIn();
  EXPECT_EQ(result.out,
            " INFO  You should have been redirected to a page in your browser.\n"
            " INFO  Sign in and return to the CLI.\n"
            " SUCCESS  You have successfully logged in!\n");
  EXPECT_EQ(result.err, "");

  std::string log = BrowserLog();
  const std::string accounts = emulator_.settings().at("VYRA_GOOGLE_ACCOUNTS_URL");
  // The address is compared up to "state=", since the value after it is not known to the test.
  EXPECT_NE(log.find("OPEN " + accounts +
                     "/o/oauth2/auth/oauthchooseaccount?response_type=code&scope=openid%20https://"
                     "www.googleapis.com/auth/userinfo.email&redirect_uri=http://localhost:8085&"
                     "client_id=" +
                     emulator_.settings().at("VYRA_LOOPBACK_CLIENT_ID") +
                     "&flowName=GeneralOAuthFlow&state="),
            std::string::npos)
      << log;
  // The challenge has no predictable value either, so only its presence and its method are
  // checked.
  EXPECT_NE(log.find("&code_challenge="), std::string::npos);
  EXPECT_NE(log.find("&code_challenge_method=S256"), std::string::npos);
  // The forged callback was turned away; the real one went through.
  EXPECT_NE(log.find("FORGED EXIT 1"), std::string::npos) << log;
  EXPECT_NE(log.find("BROWSE EXIT 0"), std::string::npos) << log;

  std::string settings = Settings();
  std::string id_token = SettingValue(settings, "id_token");
  // The token must be issued to the client of the browser flow, which differs from the pasted-code
  // client.
  EXPECT_EQ(Claim(id_token, "aud"), emulator_.settings().at("VYRA_LOOPBACK_CLIENT_ID"));
  EXPECT_EQ(Claim(id_token, "email"), "builder@acme.example");
  EXPECT_FALSE(SettingValue(settings, "access_token").empty());
  EXPECT_FALSE(SettingValue(settings, "refresh_token").empty());
  // No token reaches the screen.
  EXPECT_EQ(result.out.find(id_token), std::string::npos);

  std::string gitconfig = ReadFile(vyra_.home() + "/.gitconfig");
  // The block opens with an empty line at the very start of a new file. The e-mail address serves
  // as the ssh user name, hence the two @ signs.
  EXPECT_EQ(gitconfig.rfind("\n[url \"ssh://builder@acme.example@", 0), 0u) << gitconfig;
  EXPECT_NE(gitconfig.find(":2022\"]\n\tinsteadOf = https://"), std::string::npos) << gitconfig;
  EXPECT_EQ(FileMode(vyra_.home() + "/.gitconfig"), 0644u);

  // Signing in again replaces the tokens and leaves the git block alone.
  vyra_.Run({"--lite", "login"});
  // Equality with the earlier text shows that no second block was appended.
  EXPECT_EQ(ReadFile(vyra_.home() + "/.gitconfig"), gitconfig);
  EXPECT_NE(SettingValue(Settings(), "id_token"), "");
}

TEST_F(SignIn, TheFirstCommandAfterSignInMakesAKeyAndStops) {
  LogIn();
  // The n is meant for the question of the clear command itself, which this run must not reach.
  ProcessResult first = vyra_.Run({"clear", "acme"}, "n\n");
  EXPECT_EQ(first.exit_code, 1);
  EXPECT_NE(first.out.find("Register your public SSH key with Cloud Source Repositories."),
            std::string::npos)
      << first.out;
  EXPECT_NE(first.out.find("error checking for ssh keys: complete the registration and try again"),
            std::string::npos)
      << first.out;
  EXPECT_EQ(first.out.find("Are you sure?"), std::string::npos);
  // The date is stored although the run ends with an error; the next run finds it and accepts the
  // key.
  EXPECT_EQ(SettingValue(Settings(), "expire_at"), std::to_string(MidnightInDays(21)));
  std::string key = ReadFile(vyra_.home() + "/.ssh/vyra_build.pub");
  EXPECT_NE(first.out.find(key), std::string::npos);

  // Registered: the command runs.
  ProcessResult second = vyra_.Run({"clear", "acme"}, "n\n");
  // Nothing in between tells the program about a registration: it goes by the stored date and asks
  // its own question at last.
  EXPECT_EQ(second.exit_code, 0) << second.out << second.err;
  EXPECT_NE(second.out.find("Are you sure? (y/n): "), std::string::npos);
  EXPECT_EQ(ReadFile(vyra_.home() + "/.ssh/vyra_build.pub"), key);

  // A key whose date has passed is replaced after a warning.
  std::string settings = Settings();
  std::string stale = SettingValue(settings, "expire_at");
  // "expire_at: " has 11 characters, so with a ten-digit date 21 characters are replaced by
  // "expire_at: 1000", a moment long past.
  settings.replace(settings.find("expire_at: " + stale), 11 + stale.size(), "expire_at: 1000");
  WriteFile(vyra_.home() + "/.vyra.yaml", settings);
  ProcessResult expired = vyra_.Run({"clear", "acme"}, "n\n");
  EXPECT_EQ(expired.exit_code, 1);
  EXPECT_NE(expired.out.find(" WARNING  Your SSH keys have expired.\n          Please delete your "
                             "old key for this machine and and the new key to continue.\n"),
            std::string::npos)
      << expired.out;
  // A new pair replaces the old one and its 21 days start afresh.
  EXPECT_NE(ReadFile(vyra_.home() + "/.ssh/vyra_build.pub"), key);
  EXPECT_EQ(SettingValue(Settings(), "expire_at"), std::to_string(MidnightInDays(21)));
}

// Connections that never send a request take no room from the browser's
// callback: the browser here comes only once 200 of them hold each loopback
// address of the listener.
TEST_F(SignIn, IdleConnectionsToTheListenerDoNotKeepTheCallbackOut) {
  // The signal between the holder thread and the browser script: the script waits until this file
  // exists.
  const std::string held = vyra_.home() + "/idle-connections-held";
  // Replaces the opener of the fixture. This one sends no forged callback and only goes to the
  // real address once the marker is there.
  MakeExecutable(vyra_.home() + "/bin/xdg-open",
                 "#!/bin/sh\n"
                 "exec >>\"$BROWSER_LOG\" 2>&1 </dev/null\n"
                 "while [ ! -e '" +
                     held +
                     "' ]; do sleep 0.05; done\n"
                     "\"$EMULATOR\" browse --ca-file \"$VYRA_CA_FILE\" \"$1\"\n"
                     "echo \"BROWSE EXIT $?\"\n");
  std::vector<int> idle;
  // Runs beside the program because Run returns only when the program has ended. The list of
  // descriptors belongs to this thread until it is joined.
  std::thread holder([&] {
    // The listener exists only some time after the program starts, so connecting is tried for
    // about 30 seconds. The connection that succeeds is kept as the first idle one.
    for (int i = 0; i < 3000; ++i) {
      int fd = ConnectLoopback(AF_INET, 8085);
      if (fd >= 0) {
        idle.push_back(fd);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    for (int family : {AF_INET, AF_INET6}) {
      for (int i = 0; i < 200; ++i) {
        int fd = ConnectLoopback(family, 8085);
        if (fd < 0) break;  // no IPv6 here
        idle.push_back(fd);
      }
    }
    // Written last, when the connections are held. It is written even if no listener was found, so
    // that the browser script does not wait forever.
    WriteFile(held, "");
  });
  ProcessResult result = vyra_.Run({"login"});
  // Joined before the list is read; the connections stay open until the program has ended.
  holder.join();
  for (int fd : idle) close(fd);
  // One connection from the first loop and 200 over IPv4 make 201. With IPv6 it can be 401, but a
  // machine without it must pass too.
  EXPECT_GE(idle.size(), 201u);
  EXPECT_EQ(result.exit_code, 0) << result.out << result.err << BrowserLog();
  EXPECT_TRUE(result.out.ends_with(" SUCCESS  You have successfully logged in!\n")) << result.out;
  EXPECT_NE(BrowserLog().find("BROWSE EXIT 0"), std::string::npos) << BrowserLog();
  EXPECT_NE(SettingValue(Settings(), "id_token"), "");
}

// A machine where no browser can be confirmed to open the sign-in page.
class SignInWithoutBrowser : public ::testing::Test {
 protected:
  // No xdg-open is installed here: each test sets PATH and decides whether there is a launcher and
  // how it fails.
  SignInWithoutBrowser() {
    for (const auto& [name, value] : emulator_.settings()) vyra_.env()[name] = value;
    vyra_.env()["VYRA_CSR_HOST_KEY"] =
        "AAAAE2VjZHNhLXNoYTItbmlzdHAyNTYAAAAIbmlzdHAyNTYAAABBBHostKey=";
    vyra_.env()["EMULATOR"] = VYRA_EMULATOR_BINARY;
    fs::create_directories(Bin());
  }
  std::string Bin() const { return vyra_.home() + "/bin"; }
  // Ends before the parameters that follow the response type, so it serves as the start or the
  // middle of an expected output.
  std::string AddressLines() const {
    return " INFO  Open this address in a browser on this machine to sign in, or run `vyra login "
           "--no-launch-browser` instead:\n       " +
           emulator_.settings().at("VYRA_GOOGLE_ACCOUNTS_URL") +
           "/o/oauth2/auth/oauthchooseaccount?response_type=code&";
  }

  EmulatorProcess emulator_;
  VyraRun vyra_;
};

TEST_F(SignInWithoutBrowser, WithoutALauncherTheAddressIsShownAndTheWaitEnds) {
  vyra_.env()["PATH"] = Bin();  // no xdg-open anywhere
  // Cuts the wait for a callback to two seconds; the message below repeats the value as "2s".
  vyra_.env()["VYRA_SIGN_IN_TIMEOUT"] = "2";
  ProcessResult result = vyra_.Run({"login"});
  EXPECT_EQ(result.exit_code, 1);
  // Only the start is compared, as the rest of the address is not known here.
  EXPECT_EQ(result.out.rfind(" INFO  You should have been redirected to a page in your browser.\n"
                             " INFO  Sign in and return to the CLI.\n" +
                                 AddressLines(),
                             0),
            0U)
      << result.out;
  EXPECT_TRUE(result.out.ends_with(
      "  ERROR   no sign-in reached the CLI within 2s: open the sign-in address in a browser on "
      "this machine, or run \"vyra login --no-launch-browser\" to sign in with a code\n"))
      << result.out;
  EXPECT_EQ(ReadFile(vyra_.home() + "/.vyra.yaml").find("id_token"), std::string::npos);
}

// The script leaves its browser in the background with all its streams redirected, so nothing
// keeps the program's output open, and exits with 3 at once. One second later the background part
// opens the address as a user would.
TEST_F(SignInWithoutBrowser, AFailingLauncherLeavesTheAddressToOpenByHand) {
  // The launcher fails at once; the user then opens the shown address.
  MakeExecutable(Bin() + "/xdg-open",
                 "#!/bin/sh\n"
                 "(sleep 1; \"$EMULATOR\" browse --ca-file \"$VYRA_CA_FILE\" \"$1\") "
                 ">/dev/null 2>&1 </dev/null &\n"
                 "exit 3\n");
  // The old PATH stays behind the directory because the script calls sleep.
  vyra_.env()["PATH"] = Bin() + ":" + vyra_.env()["PATH"];
  ProcessResult result = vyra_.Run({"login"});
  EXPECT_EQ(result.exit_code, 0) << result.out << result.err;
  EXPECT_NE(result.out.find(AddressLines()), std::string::npos) << result.out;
  EXPECT_TRUE(result.out.ends_with(" SUCCESS  You have successfully logged in!\n")) << result.out;
  EXPECT_NE(ReadFile(vyra_.home() + "/.vyra.yaml").find("id_token"), std::string::npos);
}

// A token endpoint that answers whatever the test sets, for sign-ins with a
// pasted code: what a hostile or broken endpoint can send back.
TEST_F(SignInWithoutBrowser, AnotherProgramOnTheIpv6LoopbackStopsTheSignInAtOnce) {
  // Taken before the program starts, so the program finds the IPv6 half of its listener's port
  // occupied.
  auto other = LoopbackSocket::Listen(AF_INET6, 8085);
  if (other == nullptr) GTEST_SKIP() << "no IPv6 loopback here, or its port 8085 is taken";
  vyra_.env()["PATH"] = Bin();
  ProcessResult result = vyra_.Run({"login"});
  // Gives the port back for the tests that follow in this process.
  other.reset();
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_NE(result.out.find("  ERROR   cannot start the sign-in listener: cannot listen on "
                            "[::1]:8085: "),
            std::string::npos)
      << result.out;
  // The listener must stand before any address is shown; otherwise the user would sign in with
  // nobody waiting for the callback.
  EXPECT_EQ(result.out.find("Open this address"), std::string::npos) << result.out;
}

// Plays the token endpoint with one prepared answer, given to whatever request comes until the
// test sets another.
class HostileTokenEndpoint : public ::testing::Test {
 protected:
  HostileTokenEndpoint() {
    // The handler may run on another thread than the test, so it copies the answer under the lock
    // that Answer takes as well.
    auto server = http::Server::Start({}, [this](const http::ServerRequest&) {
      std::lock_guard<std::mutex> lock(mutex_);
      return answer_;
    });
    // A constructor cannot use ASSERT, so a server that does not start is reported by an
    // exception, which the test framework turns into a failure.
    if (!server.ok()) throw std::runtime_error(server.error().Text());
    server_ = std::move(*server);
    vyra_.env()["VYRA_GOOGLE_TOKEN_URL"] = "http://127.0.0.1:" + std::to_string(server_->port());
  }
  // To be called before PasteACode, whose run fetches the answer.
  void Answer(int status, std::string body) {
    std::lock_guard<std::mutex> lock(mutex_);
    answer_ = http::ServerResponse{status, {{"Content-Type", "application/json"}}, std::move(body)};
  }
  // The code is read from standard input. Its text does not matter, as the endpoint never looks at
  // the request.
  ProcessResult PasteACode() { return vyra_.Run({"login", "--no-launch-browser"}, "4/code\n"); }

  // The lock and the answer are declared before the server, so the server is destroyed first and
  // its handler does not outlive what it uses.
  std::mutex mutex_;
  http::ServerResponse answer_;
  std::unique_ptr<http::Server> server_;
  VyraRun vyra_;
};

TEST_F(HostileTokenEndpoint, ACraftedEmailAddressIsRefusedAndNothingIsStored) {
  // The address is written into a quoted section name of the git configuration. Taken as it is,
  // its quote and bracket would end that section and the next lines would open a [core] section
  // with a command in it.
  const std::string crafted = "x@y\"]\n[core]\n\tsshCommand = touch PWNED";
  // The other claims are in order, so the refusal can only come from the e-mail address.
  nlohmann::json claims = {{"iss", "https://accounts.google.com"},
                           {"aud", kDefaultCodePageClient},
                           {"exp", 4102444800},
                           {"email", crafted}};
  const std::string id_token =
      EncodeBase64Url(R"({"alg":"RS256"})") + "." + EncodeBase64Url(claims.dump()) + ".sig";
  Answer(
      200,
      nlohmann::json{{"access_token", "a"}, {"refresh_token", "r"}, {"id_token", id_token}}.dump());
  ProcessResult result = PasteACode();
  EXPECT_EQ(result.exit_code, 1);
  // The address is quoted in the error with its line breaks kept and the following lines indented
  // by ten spaces.
  EXPECT_TRUE(
      result.out.ends_with("  ERROR   the sign-in was refused: its e-mail address (\"x@y\"]\n"
                           "          [core]\n"
                           "          \tsshCommand = touch PWNED\") is not a plain address\n"))
      << result.out;
  // The word "token" is part of id_token, access_token and refresh_token, so one search covers all
  // three.
  EXPECT_EQ(ReadFile(vyra_.home() + "/.vyra.yaml").find("token"), std::string::npos);
  // The git configuration is normally written on sign-in, so its absence shows the run stopped
  // before that step.
  EXPECT_FALSE(fs::exists(vyra_.home() + "/.gitconfig"));
}

// Identity tokens that were not issued to this program for this sign-in:
// the answer is refused whole, before anything of it is stored.
TEST_F(HostileTokenEndpoint, AnIdentityTokenNotMeantForThisProgramIsRefused) {
  // The wanted text is what follows "the sign-in was refused: " on the error line.
  struct Case {
    const char* label;
    nlohmann::json claims;
    std::string want;
  };
  const nlohmann::json email = "builder@acme.example";
  const Case cases[] = {
      {"another client",
       {{"iss", "accounts.google.com"},
        {"aud", "someone-else"},
        {"exp", 4102444800},
        {"email", email}},
       "the identity token is meant for \"someone-else\", not for this program's client \"" +
           std::string(kDefaultCodePageClient) + "\""},
      {"several audiences, issued to another",
       {{"iss", "https://accounts.google.com"},
        {"aud", {kDefaultCodePageClient, "someone-else"}},
        {"azp", "someone-else"},
        {"exp", 4102444800},
        {"email", email}},
       "the identity token has several audiences and was issued to \"someone-else\", not to this "
       "program's client \"" +
           std::string(kDefaultCodePageClient) + "\""},
      {"another issuer",
       {{"iss", "https://accounts.example"},
        {"aud", kDefaultCodePageClient},
        {"exp", 4102444800},
        {"email", email}},
       "the identity token was issued by \"https://accounts.example\", not by "
       "\"https://accounts.google.com\""},
      {"expired",
       {{"iss", "https://accounts.google.com"},
        {"aud", kDefaultCodePageClient},
        {"exp", 1000},
        {"email", email}},
       "the identity token expired at 1970-01-01 00:16:40 UTC"},
  };
  // The cases share one home, so the checks at the end of each round also make sure the next
  // starts without tokens.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string id_token =
        EncodeBase64Url(R"({"alg":"RS256"})") + "." + EncodeBase64Url(c.claims.dump()) + ".sig";
    Answer(200,
           nlohmann::json{{"access_token", "a"}, {"refresh_token", "r"}, {"id_token", id_token}}
               .dump());
    ProcessResult result = PasteACode();
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_TRUE(result.out.ends_with("  ERROR   the sign-in was refused: " + c.want + "\n"))
        << result.out;
    EXPECT_EQ(ReadFile(vyra_.home() + "/.vyra.yaml").find("token"), std::string::npos);
    EXPECT_FALSE(fs::exists(vyra_.home() + "/.gitconfig"));
  }
}

TEST(SilentTokenEndpoint, TheSignInEndsAfterThirtySecondsNamingTheAddress) {
  // A listener that never accepts: connecting and sending succeed, no answer comes.
  auto silent = LoopbackSocket::Listen(AF_INET);
  ASSERT_NE(silent, nullptr);
  const std::string peer = silent->address();
  VyraRun vyra;
  vyra.env()["VYRA_GOOGLE_TOKEN_URL"] = "http://" + peer;
  // A steady clock is used, since a change of the system time must not alter the measured span.
  const auto started = std::chrono::steady_clock::now();
  ProcessResult result = vyra.Run({"login", "--no-launch-browser"}, "4/code\n");
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(result.exit_code, 1);
  // "read from" shows that the request went out and that the wait for the answer is what ended.
  EXPECT_NE(result.out.find("read from " + peer + ": "), std::string::npos) << result.out;
  // The bound leaves 20 seconds beyond the thirty for starting the program and for a slow machine.
  EXPECT_LT(took, std::chrono::seconds(50));
  EXPECT_EQ(ReadFile(vyra.home() + "/.vyra.yaml").find("token"), std::string::npos);
}

// Ctrl-C cancels the command: the wait for the token endpoint ends at once
// with an error naming it, and the program exits as an interrupted one.
TEST(SilentTokenEndpoint, CtrlCEndsTheWaitAtOnceNamingTheAddress) {
  auto silent = LoopbackSocket::Listen(AF_INET);
  ASSERT_NE(silent, nullptr);
  const std::string peer = silent->address();
  VyraRun vyra;
  vyra.env()["VYRA_GOOGLE_TOKEN_URL"] = "http://" + peer;
  std::thread interrupter;
  // Stays at -1 if nobody connects. The thread sets it, and the test reads it only after the join.
  int connection = -1;
  // Run blocks until the program ends, so the callback only starts a thread with the process id
  // and returns.
  ProcessResult result = vyra.Run({"login", "--no-launch-browser"}, "4/code\n", [&](int pid) {
    interrupter = std::thread([&, pid] {
      // Once the request has arrived, vyra waits for the answer.
      pollfd listening{silent->fd(), POLLIN, 0};
      if (poll(&listening, 1, 60000) == 1) connection = accept(silent->fd(), nullptr, nullptr);
      // The whole request, head and body, may come in several writes.
      std::string received;
      // Complete means the blank line has come and as many body bytes as Content-Length says. With
      // the blank line at position 100 and a length of 30, 100 + 4 + 30 = 134 bytes are needed.
      // "Content-Length: " has 16 characters, and without that header the body counts as empty.
      auto complete = [&received] {
        auto end = received.find("\r\n\r\n");
        if (end == std::string::npos) return false;
        auto length = received.find("Content-Length: ");
        std::size_t body =
            length == std::string::npos ? 0 : std::stoul(received.substr(length + 16));
        return received.size() >= end + 4 + body;
      };
      // Ends when the request is complete, when the client hangs up, or when nothing arrives for a
      // minute.
      while (connection >= 0 && !complete()) {
        pollfd request{connection, POLLIN, 0};
        if (poll(&request, 1, 60000) != 1) break;
        char buffer[4096];
        ssize_t got = read(connection, buffer, sizeof buffer);
        if (got <= 0) break;
        received.append(buffer, static_cast<std::size_t>(got));
      }
      // Sent whatever happened above, so the program is interrupted even if no request came.
      kill(pid, SIGINT);
    });
  });
  interrupter.join();
  // Closed only after the program has ended: closing earlier would end its wait through the
  // connection instead of the signal.
  if (connection >= 0) close(connection);
  // 130 is 128 plus 2, the number of SIGINT. The signal field below stays 0 because the program
  // exits by itself and is not killed by the signal.
  EXPECT_EQ(result.exit_code, 130) << result.out << result.err;
  EXPECT_EQ(result.signal, 0);
  // The request is all there, but the client may not have seen its write
  // finish yet when the signal comes: either step may be the one cancelled.
  EXPECT_TRUE(result.out.find("read from " + peer + ": cancelled") != std::string::npos ||
              result.out.find("write to " + peer + ": cancelled") != std::string::npos)
      << result.out;
  EXPECT_EQ(ReadFile(vyra.home() + "/.vyra.yaml").find("token"), std::string::npos);
}

TEST_F(HostileTokenEndpoint, EscapeSequencesInAnErrorBodyNeverReachTheTerminal) {
  // The escape and bell characters stand raw in the body, not as JSON escapes.
  Answer(400, "{\"error\":\"\x1b]0;owned\x07\x1b[2J\"}");
  ProcessResult result = PasteACode();
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_NE(result.out.find("oauth2: cannot fetch token: 400"), std::string::npos) << result.out;
  // ESC, BEL and the second ESC each become one question mark, and the printable rest of the
  // sequences stays.
  EXPECT_NE(result.out.find("?]0;owned??[2J"), std::string::npos) << result.out;
  EXPECT_EQ(result.out.find('\x1b'), std::string::npos);
}

class SignInWithShortTokens : public SignIn {
 protected:
  // Passed through to the emulator, so the tokens it issues soon expire.
  SignInWithShortTokens() : SignIn({"--id-token-lifetime", "1"}) {}
};

TEST_F(SignInWithShortTokens, AnExpiredTokenIsRefreshedWithTheClientThatIssuedIt) {
  LogIn();
  std::string before = Settings();
  // Longer than the lifetime by more than a second, so the stored token is out of date when the
  // next command checks it.
  std::this_thread::sleep_for(std::chrono::milliseconds(2100));
  ProcessResult result = vyra_.Run({"clear", "acme"}, "n\n");
  // The refresh happens silently: a token that can be renewed must not lead to the sign-in
  // question.
  EXPECT_EQ(result.out.find("You are not logged in."), std::string::npos) << result.out;

  std::string after = Settings();
  std::string id_token = SettingValue(after, "id_token");
  EXPECT_NE(id_token, SettingValue(before, "id_token"));
  // The new token must carry the browser flow's client again, as the refresh token belongs to the
  // client it was issued to.
  EXPECT_EQ(Claim(id_token, "aud"), emulator_.settings().at("VYRA_LOOPBACK_CLIENT_ID"));
  EXPECT_NE(SettingValue(after, "access_token"), SettingValue(before, "access_token"));
  // The token endpoint sends no new refresh token, so the stored one stays.
  EXPECT_EQ(SettingValue(after, "refresh_token"), SettingValue(before, "refresh_token"));
}

}  // namespace
}  // namespace vyra::testing
