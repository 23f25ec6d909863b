/*
 * Checks the text-handling side of running git over ssh, with no connection made by the test code
 * itself. The cases follow the path of a request: a URL becomes an address, the address and the
 * settings become an ssh argument vector, and what ssh prints on failure becomes an error text and
 * a kind. Two further tests cover the idle limit read from the environment and the message given
 * when that limit runs out. The tests share no state, so each can run alone.
 */
#include "git/ssh_transport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace vyra::git {
namespace {

TEST(SshUrl, SplitsUserHostPortAndPath) {
  struct Case {
    std::string url;
    // When this is false the remaining fields are fillers that the loop never compares.
    bool ok;
    std::string user, host;
    int port;
    std::string path;
  };
  // A missing port gives 22, and the brackets of an IPv6 host are dropped, so "[::1]" is stored as
  // "::1". The refused rows cover another scheme, a missing path, a host starting with "-" that
  // ssh could take for an option, ports outside 1 to 65535 or with trailing letters, and a space
  // or newline inside the URL.
  const std::vector<Case> cases = {
      // The user name is an e-mail address, so the host follows the last "@".
      {"ssh://builder@acme.example@127.0.0.1:2022/p/acme-proj/r/proto", true,
       "builder@acme.example", "127.0.0.1", 2022, "/p/acme-proj/r/proto"},
      {"ssh://source.example/p/x/r/y", true, "", "source.example", 22, "/p/x/r/y"},
      {"ssh://u@[::1]:2022/r", true, "u", "::1", 2022, "/r"},
      {"https://source.example/p/x", false, "", "", 0, ""},
      {"ssh://source.example", false, "", "", 0, ""},
      {"ssh://u@-oProxyCommand=evil/p", false, "", "", 0, ""},
      {"ssh://u@host:0/p", false, "", "", 0, ""},
      {"ssh://u@host:99999/p", false, "", "", 0, ""},
      {"ssh://u@host:2x/p", false, "", "", 0, ""},
      {"ssh://u@ho st/p", false, "", "", 0, ""},
      {"ssh://u@host/p\nx", false, "", "", 0, ""},
  };
  for (const auto& c : cases) {
    auto address = ParseSshUrl(c.url);
    // A mismatch has to stop the test here, because the lines below dereference the result.
    ASSERT_EQ(address.ok(), c.ok) << c.url;
    if (!c.ok) continue;
    EXPECT_EQ(address->user, c.user) << c.url;
    EXPECT_EQ(address->host, c.host) << c.url;
    EXPECT_EQ(address->port, c.port) << c.url;
    EXPECT_EQ(address->path, c.path) << c.url;
  }
}

TEST(SshArgv, PinsKeyKnownHostsAndStrictCheckingAndQuotesThePath) {
  SshSettings settings;
  settings.user = "builder@acme.example";
  settings.key_path = "/home/b/.ssh/vyra_build";
  // The "%" is here because ssh expands percent tokens in this option. It must come out doubled,
  // as "%%", to stand for itself.
  settings.known_hosts_path = "/home/b%1/.ssh/known_hosts";
  // The user differs from the one in the settings to show which of the two wins, and the
  // apostrophe in the path exercises the shell quoting.
  SshAddress address{"ignored@x", "127.0.0.1", 2022, "/p/acme/r/it's"};
  auto argv = SshArgv(settings, address, "git-upload-pack");
  // Looks for two adjacent arguments, since an option and its value are separate elements. Writing
  // the bound as i + 1 keeps it from wrapping around on an empty vector.
  auto has = [&](const std::string& a, const std::string& b) {
    for (std::size_t i = 0; i + 1 < argv.size(); ++i) {
      if (argv[i] == a && argv[i + 1] == b) return true;
    }
    return false;
  };
  EXPECT_EQ(argv.front(), "ssh");
  // No agent, X11 or port forwarding, whatever a "Host *" block asks for.
  EXPECT_NE(std::find(argv.begin(), argv.end(), "-a"), argv.end());
  EXPECT_NE(std::find(argv.begin(), argv.end(), "-x"), argv.end());
  EXPECT_TRUE(has("-o", "ClearAllForwardings=yes"));
  // Batch mode makes ssh fail instead of waiting for a password or passphrase.
  EXPECT_TRUE(has("-o", "BatchMode=yes"));
  // With strict checking an unknown host key is refused rather than added, which leads to the
  // unknown-key failure tested below.
  EXPECT_TRUE(has("-o", "StrictHostKeyChecking=yes"));
  EXPECT_TRUE(has("-o", "IdentitiesOnly=yes"));
  EXPECT_TRUE(has("-i", "/home/b/.ssh/vyra_build"));
  EXPECT_TRUE(has("-o", "UserKnownHostsFile=\"/home/b%%1/.ssh/known_hosts\""));
  EXPECT_TRUE(has("-p", "2022"));
  EXPECT_TRUE(has("-l", "builder@acme.example"));
  // The host comes after "--", so it can never be read as an option.
  ASSERT_GE(argv.size(), 3u);
  EXPECT_EQ(argv[argv.size() - 3], "--");
  EXPECT_EQ(argv[argv.size() - 2], "127.0.0.1");
  // The remote shell parses this command, so the path is single-quoted. An apostrophe closes the
  // quote, adds an escaped one and reopens it: it's becomes 'it'\''s'.
  EXPECT_EQ(argv.back(), "git-upload-pack '/p/acme/r/it'\\''s'");

  // Without credentials, no key is offered, and the address names the user.
  SshSettings anonymous;
  auto plain = SshArgv(anonymous, address, "git-receive-pack");
  EXPECT_EQ(std::find(plain.begin(), plain.end(), "-i"), plain.end());
  auto user = std::find(plain.begin(), plain.end(), "-l");
  ASSERT_NE(user, plain.end());
  EXPECT_EQ(*(user + 1), "ignored@x");
}

TEST(SshFailureText, ReadsWhatSshPrintedAsTheAdviceExpects) {
  struct Case {
    std::string stderr_text;
    std::string text;
    ErrorKind kind;
  };
  // "Host key verification failed." ends both the unknown-key and the changed-key output, so that
  // line alone cannot decide the kind. In the last row each control byte becomes "?", the line
  // ends are dropped and the two lines are joined with "; ".
  const std::vector<Case> cases = {
      {"No ECDSA host key is known for [127.0.0.1]:2022 and you have requested strict "
       "checking.\r\nHost key verification failed.\r\n",
       "ssh: handshake failed: knownhosts: key is unknown", ErrorKind::kHostKeyUnknown},
      {"@@@@@@@@@@@\r\n@    WARNING: REMOTE HOST IDENTIFICATION HAS CHANGED!     @\r\n"
       "Host key for [127.0.0.1]:2022 has changed and you have requested strict checking.\r\n"
       "Host key verification failed.\r\n",
       "ssh: handshake failed: knownhosts: key mismatch", ErrorKind::kHostKeyChanged},
      {"@    WARNING: REMOTE HOST IDENTIFICATION HAS CHANGED!     @\r\n"
       "Offending ECDSA key in /home/b/.ssh/known_hosts:3\r\n"
       "Host key for [127.0.0.1]:2022 has changed and you have requested strict checking.\r\n"
       "Host key verification failed.\r\n",
       "ssh: handshake failed: knownhosts: key mismatch (expected key in "
       "/home/b/.ssh/known_hosts:3)",
       ErrorKind::kHostKeyChanged},
      {"builder@acme.example@127.0.0.1: Permission denied (publickey).\r\n",
       "ssh: handshake failed: ssh: unable to authenticate, attempted methods [none publickey], "
       "no supported methods remain",
       ErrorKind::kHandshakeFailed},
      {"Unable to negotiate with 127.0.0.1 port 2022: no matching host key type found.\n",
       "ssh: handshake failed: Unable to negotiate with 127.0.0.1 port 2022: no matching host key "
       "type found.",
       ErrorKind::kHandshakeFailed},
      {"ssh: connect to host 10.0.0.9 port 2022: No route to host\r\n",
       "ssh: connect to host 10.0.0.9 port 2022: no route to host", ErrorKind::kUnreachable},
      {"Connection reset by peer\r\n", "ssh: connection reset by peer", ErrorKind::kUnreachable},
      {"fatal: '/p/x/r/y' does not appear to be a git repository\n",
       "ssh: fatal: '/p/x/r/y' does not appear to be a git repository", ErrorKind::kUnspecified},
      {"", "ssh: exited with status 255", ErrorKind::kUnspecified},
      // What the host prints reaches the terminal without its escapes.
      {"\x1b]0;owned\x07\x1b[2Jrepository closed\r\n\x1b[31mPermission\rdenied\n",
       "ssh: ?]0;owned??[2Jrepository closed; ?[31mPermission?denied", ErrorKind::kUnspecified},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // 255 is the status ssh uses for its own errors. It shows up in the text only when nothing was
    // printed.
    EXPECT_EQ(SshFailureText(c.stderr_text, 255), c.text);
    EXPECT_EQ(SshFailure(c.stderr_text, 255).Kind(), c.kind);
  }
}

TEST(GitIdleLimit, TakesWholeSecondsUpToADayAndAMinuteOtherwise) {
  struct Case {
    std::optional<std::string> setting;
    long seconds;
  };
  // 86400, a full day, is the largest accepted value. 86401 falls back to 60 rather than being cut
  // down to the maximum.
  const std::vector<Case> cases = {
      {std::nullopt, 60}, {"2", 2},    {"86400", 86400}, {"", 60},      {"0", 60},
      {"-5", 60},         {"1.5", 60}, {"2s", 60},       {"86401", 60}, {"99999999999", 60},
  };
  for (const auto& c : cases) {
    std::map<std::string, std::string, std::less<>> env;
    // A nullopt leaves the variable out altogether, which is a different case from setting it to
    // an empty string.
    if (c.setting) env["VYRA_GIT_IDLE_SECONDS"] = *c.setting;
    EXPECT_EQ(GitIdleLimit(FixedEnvironment(env)).count(), c.seconds) << c.setting.value_or("-");
  }
}

// An IPv6 host gets its brackets back here, since "::1:22" would not show where the port begins.
TEST(IdleFailureText, NamesTheHostAndPortAndTheLimit) {
  EXPECT_EQ(IdleFailureText(SshAddress{"u", "127.0.0.1", 2022, "/p"}, std::chrono::seconds(60)),
            "the git host 127.0.0.1:2022 sent nothing for 60 s; giving up");
  EXPECT_EQ(IdleFailureText(SshAddress{"u", "::1", 22, "/p"}, std::chrono::seconds(5)),
            "the git host [::1]:22 sent nothing for 5 s; giving up");
}

}  // namespace
}  // namespace vyra::git
