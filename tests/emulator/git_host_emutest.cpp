// The source repositories: git over SSH through a real sshd, with the git
// and ssh programs as the client, and the public repository over HTTPS.

#include "emulator/git_host.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "emulator/emulator_client.h"
#include "emulator/git_repos.h"
#include "emulator/git_shell.h"
#include "support/run_process.h"

namespace vyra::emulator::testing {
namespace {

using ::vyra::testing::ProcessResult;
using ::vyra::testing::ReadFile;
using ::vyra::testing::RunProcess;
using ::vyra::testing::TempDir;
using ::vyra::testing::WriteFile;

// Serves as the SSH user name as well as the git identity. It contains an @ itself, so in
// user@host it is the last @ that separates the two.
constexpr char kBuilder[] = "builder@acme.example";
constexpr char kOrgProject[] = "acme-org";

bool Contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

std::string Trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

// How a program ended and what it printed, for failure messages.
std::string Describe(const ProcessResult& result) {
  return "exit " + std::to_string(result.exit_code) + "\nout: " + result.out +
         "\nerr: " + result.err;
}

// A key pair made with ssh-keygen: the client's own kind, RSA 4096 in PEM
// (slow to make), or a quick ed25519 one.
struct KeyPair {
  std::string private_path;
  std::string public_line;
};

// Runs ssh-keygen, which writes the private key to path and the public one to path.pub. The empty
// passphrase is needed because ssh runs in batch mode here and could not ask for one. The public
// line is trimmed so that it can be registered as it is.
KeyPair MakeKey(const TempDir& dir, const std::string& name, bool rsa) {
  std::string path = dir.Join(name);
  std::vector<std::string> argv = {"/usr/bin/ssh-keygen", "-q", "-N", "", "-C", name, "-f", path};
  if (rsa) {
    argv.insert(argv.end(), {"-t", "rsa", "-b", "4096", "-m", "PEM"});
  } else {
    argv.insert(argv.end(), {"-t", "ed25519"});
  }
  auto made = RunProcess(argv, {{"PATH", "/usr/bin:/bin"}}, "");
  EXPECT_EQ(made.exit_code, 0) << Describe(made);
  return {path, Trimmed(ReadFile(path + ".pub"))};
}

// The base64 blob of a fresh ECDSA P-256 key: a host key nobody serves.
std::string OtherHostKey(const TempDir& dir) {
  std::string path = dir.Join("other_host_key");
  RunProcess({"/usr/bin/ssh-keygen", "-q", "-N", "", "-t", "ecdsa", "-b", "256", "-f", path},
             {{"PATH", "/usr/bin:/bin"}}, "");
  std::string line = ReadFile(path + ".pub");
  // A .pub line reads "type blob comment". Cutting after the first blank and then before the next
  // leaves the blob alone, which is the form KnownHostsLine puts after the key type.
  std::string blob = line.substr(line.find(' ') + 1);
  return blob.substr(0, blob.find(' '));
}

// The client side: ssh and git with a key, a known_hosts file and nothing of
// the user's own configuration.
class GitClient {
 public:
  // Creates a home folder of its own for each name. An empty known_hosts_line leaves an empty
  // file, so no host is known and strict checking refuses the connection.
  GitClient(const TempDir& dir, const std::string& name, const std::string& key,
            const std::string& known_hosts_line)
      : home_(dir.Join(name)), key_(key) {
    std::filesystem::create_directories(home_);
    known_hosts_ = home_ + "/known_hosts";
    WriteFile(known_hosts_, known_hosts_line.empty() ? "" : known_hosts_line + "\n");
  }

  // These options make the result depend on the test alone. No configuration file is read, no
  // agent key is offered beside the given one, an unknown host is an error, and nothing is
  // prompted for. The test that calls ssh directly uses the same list as git does.
  std::vector<std::string> SshArgs() const {
    return {"/usr/bin/ssh",
            "-F",
            "none",
            "-i",
            key_,
            "-o",
            "IdentitiesOnly=yes",
            "-o",
            "UserKnownHostsFile=" + known_hosts_,
            "-o",
            "StrictHostKeyChecking=yes",
            "-o",
            "BatchMode=yes",
            "-p",
            "2022"};
  }

  ProcessResult Run(const std::vector<std::string>& args,
                    const std::map<std::string, std::string>& more_env = {}) const {
    std::vector<std::string> argv = {"/usr/bin/git"};
    argv.insert(argv.end(), args.begin(), args.end());
    auto env = Env();
    // insert keeps entries that exist already, so more_env can add variables such as
    // GIT_SSL_CAINFO but cannot replace one that Env sets.
    env.insert(more_env.begin(), more_env.end());
    return RunProcess(argv, env, "");
  }

  std::string Path(const std::string& relative) const { return home_ + "/" + relative; }

 private:
  std::map<std::string, std::string> Env() const {
    std::string ssh;
    // git hands GIT_SSH_COMMAND to a shell, and the arguments are joined by blanks without
    // quoting. The key and known_hosts paths must therefore hold no blanks or other characters
    // special to a shell.
    for (const auto& arg : SshArgs()) ssh += (ssh.empty() ? "" : " ") + arg;
    // HOME points to the client's folder and GIT_CONFIG_NOSYSTEM skips the system file, so neither
    // of these configurations can change the outcome. LC_ALL=C keeps messages in English for the
    // tests that search them.
    return {{"PATH", "/usr/bin:/bin"},
            {"HOME", home_},
            {"LC_ALL", "C"},
            {"GIT_CONFIG_NOSYSTEM", "1"},
            {"GIT_TERMINAL_PROMPT", "0"},
            {"GIT_SSH_COMMAND", ssh},
            {"GIT_AUTHOR_NAME", "Ada"},
            {"GIT_AUTHOR_EMAIL", kBuilder},
            {"GIT_COMMITTER_NAME", "Ada"},
            {"GIT_COMMITTER_EMAIL", kBuilder}};
  }

  std::string home_;
  std::string key_;
  std::string known_hosts_;
};

// Output of git run on a repository of the emulator.
std::string GitIn(const std::string& repository, const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"/usr/bin/git", "--git-dir=" + repository};
  argv.insert(argv.end(), args.begin(), args.end());
  auto result = RunProcess(argv, {{"PATH", "/usr/bin:/bin"}, {"GIT_CONFIG_NOSYSTEM", "1"}}, "");
  EXPECT_EQ(result.exit_code, 0) << Describe(result);
  return Trimmed(result.out);
}

class GitHostTest : public EmulatorTest {
 protected:
  void SetUp() override {
    EmulatorOptions options;
    // With auto the emulator picks the address itself. The port is fixed at 2022, so emulators
    // running at the same time need different addresses, and tests have to ask ssh_host() for
    // theirs.
    options.ssh_address = "auto";
    StartEmulatorWith(options);
  }

  std::string KnownHostsLine() const {
    // known_hosts writes a host on a port other than 22 as [host]:port. Without the brackets and
    // port ssh would not find the entry and strict checking would refuse the host.
    return "[" + emulator_->ssh_host() + "]:2022 ecdsa-sha2-nistp256 " + emulator_->ssh_host_key();
  }

  std::string Url(const std::string& user, const std::string& repo,
                  const std::string& project = kOrgProject) const {
    // The path /p/<project>/r/<repository> is the one form the git shell accepts, and it is also
    // the layout of the folders below data/git.
    return "ssh://" + user + "@" + emulator_->ssh_host() + ":2022/p/" + project + "/r/" + repo;
  }

  void Register(const std::string& email, const std::string& key) {
    // Registers over the web endpoint, as a user's browser or tool would, so a test that calls
    // this also covers that route.
    auto response = WebPost(*emulator_, "/user/ssh_keys", {{"email", email}, {"key", key}});
    EXPECT_EQ(response.status, 201) << response.body;
  }

  GitClient Client(const std::string& name, const KeyPair& key) {
    return GitClient(dir_, name, key.private_path, KnownHostsLine());
  }
};

// Follows a whole session of a client: clone, annotated tag, a new branch and a second repository.
// After each push the emulator's own repository is read, so a push that only looks successful to
// git is noticed.
TEST_F(GitHostTest, RegisteredKeyClonesTheDefinitionsAndPushesTags) {
  KeyPair rsa = MakeKey(dir_, "rsa", /*rsa=*/true);
  Register(kBuilder, rsa.public_line);
  GitClient client = Client("client", rsa);

  auto cloned = client.Run({"clone", Url(kBuilder, "proto"), client.Path("proto")});
  ASSERT_EQ(cloned.exit_code, 0) << Describe(cloned);
  EXPECT_TRUE(
      Contains(ReadFile(client.Path("proto/acme/sample.proto")), "package acme.sample.v1;"));
  EXPECT_TRUE(std::filesystem::exists(client.Path("proto/README.md")));
  auto head = client.Run({"-C", client.Path("proto"), "log", "--format=%an <%ae> %at %s"});
  // The seeded commit has a fixed author and a fixed time, so the line can be compared in full.
  EXPECT_EQ(Trimmed(head.out),
            "vyra emulator <emulator@vyra.example> 1704067200 Definitions of Acme Corp");
  EXPECT_EQ(Trimmed(client.Run({"-C", client.Path("proto"), "branch", "--show-current"}).out),
            "main");

  ASSERT_EQ(
      client.Run({"-C", client.Path("proto"), "tag", "-a", "v1.2.0", "-m", "Release"}).exit_code,
      0);
  auto pushed = client.Run({"-C", client.Path("proto"), "push", "origin", "v1.2.0"});
  ASSERT_EQ(pushed.exit_code, 0) << Describe(pushed);
  std::string repository = emulator_->RepoPath(kOrgProject, "proto");
  EXPECT_EQ(repository, dir_.Join("data/git/p/acme-org/r/proto"));
  // The type is tag only for an annotated tag, which is an object of its own. A lightweight tag
  // would show as commit, so this proves that the tag object arrived as well as the name.
  EXPECT_EQ(GitIn(repository, {"cat-file", "-t", "v1.2.0"}), "tag");

  WriteFile(client.Path("proto/acme/more.proto"), "syntax = \"proto3\";\n");
  client.Run({"-C", client.Path("proto"), "add", "."});
  ASSERT_EQ(client.Run({"-C", client.Path("proto"), "commit", "-q", "-m", "More"}).exit_code, 0);
  // The full ref name is needed because the branch does not exist on the server yet and HEAD alone
  // does not name it.
  auto branch = client.Run({"-C", client.Path("proto"), "push", "origin", "HEAD:refs/heads/more"});
  ASSERT_EQ(branch.exit_code, 0) << Describe(branch);
  EXPECT_EQ(GitIn(repository, {"log", "-1", "--format=%s", "more"}), "More");

  // The products' build repositories live in the organisation's project.
  auto product = client.Run({"clone", Url(kBuilder, "product.shop"), client.Path("shop")});
  ASSERT_EQ(product.exit_code, 0) << Describe(product);
  EXPECT_TRUE(
      Contains(ReadFile(client.Path("shop/README.md")), "organisations/acme/products/shop"));
}

TEST_F(GitHostTest, RefusesWhoeverIsNotRegisteredAndAHostNotPinned) {
  KeyPair mine = MakeKey(dir_, "mine", /*rsa=*/false);
  KeyPair other = MakeKey(dir_, "other", /*rsa=*/false);
  Register(kBuilder, mine.public_line);
  Register("grace@acme.example", other.public_line);
  struct Case {
    const char* label;
    // Refers to mine or other, both of which outlive the table.
    const KeyPair& key;
    std::string user;
    std::string known_hosts;
    const char* err;
  };
  const std::string pinned = KnownHostsLine();
  const std::string host = "[" + emulator_->ssh_host() + "]:2022";
  // Each case breaks one thing. The first four present the right host key with a user and key that
  // do not belong together or a user who is not registered. The last two use a valid user and key,
  // but the host is unknown or pinned to a different key.
  const Case cases[] = {
      {"key of another user", other, kBuilder, pinned, "Permission denied (publickey)"},
      {"user with other keys", mine, "grace@acme.example", pinned, "Permission denied (publickey)"},
      {"unknown user", mine, "nobody@acme.example", pinned, "Permission denied (publickey)"},
      {"system account", mine, "root", pinned, "Permission denied (publickey)"},
      {"no known host key", mine, kBuilder, "", "Host key verification failed"},
      {"another host key", mine, kBuilder, host + " ecdsa-sha2-nistp256 " + OtherHostKey(dir_),
       "Host key verification failed"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // A numbered folder for each case keeps the known_hosts files apart, and makes the later check
    // for a proto folder speak of this case only.
    GitClient client(dir_, "refused" + std::to_string(n++), c.key.private_path, c.known_hosts);
    auto cloned = client.Run({"clone", Url(c.user, "proto"), client.Path("proto")});
    EXPECT_NE(cloned.exit_code, 0);
    EXPECT_TRUE(Contains(cloned.err, c.err)) << Describe(cloned);
    EXPECT_FALSE(std::filesystem::exists(client.Path("proto")));
  }
}

// Calls ssh directly, because git itself would send only well formed commands. The key is
// registered, so each refusal comes after a successful login and concerns what was asked for, not
// who asked.
TEST_F(GitHostTest, OnlyFetchAndPushOfOneRepositoryRun) {
  KeyPair key = MakeKey(dir_, "key", /*rsa=*/false);
  Register(kBuilder, key.public_line);
  GitClient client = Client("client", key);
  const std::string destination = std::string(kBuilder) + "@" + emulator_->ssh_host();
  struct Case {
    const char* label;
    std::vector<std::string> options;  // of ssh
    std::string command;               // none when empty
    const char* err;
  };
  const Case cases[] = {
      {"a shell command", {}, "ls", "refused 'ls'"},
      {"a command after a git one",
       {},
       "git-upload-pack '/p/acme-org/r/proto'; ls",
       "refused 'git-upload-pack"},
      {"climbing out", {}, "git-upload-pack '/p/../r/proto'", "refused"},
      {"climbing out of the repo", {}, "git-receive-pack '/p/acme-org/r/..'", "refused"},
      {"another folder", {}, "git-upload-pack '/etc'", "refused"},
      {"an unquoted path", {}, "git-upload-pack /p/acme-org/r/proto", "refused"},
      {"another git program", {}, "git-upload-archive '/p/acme-org/r/proto'", "refused"},
      {"a missing repository",
       {},
       "git-upload-pack '/p/acme-org/r/nothing'",
       "repository '/p/acme-org/r/nothing' does not exist"},
      {"no command", {}, "", "there is no shell"},
      {"a terminal", {"-tt"}, "", "PTY allocation request failed"},
      {"a forwarded port", {"-W", "127.0.0.1:22"}, "", "administratively prohibited"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto argv = client.SshArgs();
    argv.insert(argv.end(), c.options.begin(), c.options.end());
    // The destination follows the options and the command comes last, since ssh sends the words
    // after the host to the server. With no command it asks for a login shell, which the server
    // has to refuse.
    argv.push_back(destination);
    if (!c.command.empty()) argv.push_back(c.command);
    auto result = RunProcess(argv, {{"PATH", "/usr/bin:/bin"}}, "");
    EXPECT_NE(result.exit_code, 0) << Describe(result);
    EXPECT_TRUE(Contains(result.err, c.err)) << Describe(result);
  }
}

// Tells apart what survives a restart on the same data folder. The host key and pushed tags are
// kept, so pinned clients go on working, while registered user keys are forgotten.
TEST_F(GitHostTest, RestartKeepsTheHostKeyAndWhatWasPushed) {
  KeyPair key = MakeKey(dir_, "key", /*rsa=*/false);
  std::string host_key = emulator_->ssh_host_key();
  EXPECT_EQ(emulator_->EnvVars().at("VYRA_CSR_HOST_KEY"), host_key);
  EXPECT_EQ(emulator_->EnvVars().at("VYRA_CSR_SSH_HOST"), emulator_->ssh_host());
  EXPECT_NE(emulator_->ssh_host(), "127.0.0.1");
  Register(kBuilder, key.public_line);
  GitClient client = Client("client", key);
  ASSERT_EQ(client.Run({"clone", Url(kBuilder, "proto"), client.Path("proto")}).exit_code, 0);
  client.Run({"-C", client.Path("proto"), "tag", "-a", "v0.1.0", "-m", "First"});
  ASSERT_EQ(client.Run({"-C", client.Path("proto"), "push", "origin", "v0.1.0"}).exit_code, 0);

  // The first emulator has to be stopped before the second start, because both use the same data
  // folder.
  emulator_->Stop();
  EmulatorOptions options;
  options.ssh_address = "auto";
  StartEmulatorWith(options);
  EXPECT_EQ(emulator_->ssh_host_key(), host_key);
  EXPECT_EQ(GitIn(emulator_->RepoPath(kOrgProject, "proto"), {"tag"}), "v0.1.0");
  // Registrations are not kept, so the key must come again.
  GitClient again = Client("again", key);
  // This client takes its known_hosts line from the restarted emulator, so the host is accepted
  // and the refusal concerns the user's key.
  auto refused = again.Run({"clone", Url(kBuilder, "proto"), again.Path("proto")});
  EXPECT_TRUE(Contains(refused.err, "Permission denied")) << Describe(refused);
  Register(kBuilder, key.public_line);
  auto cloned = again.Run({"clone", Url(kBuilder, "proto"), again.Path("proto")});
  ASSERT_EQ(cloned.exit_code, 0) << Describe(cloned);
  EXPECT_EQ(Trimmed(again.Run({"-C", again.Path("proto"), "tag"}).out), "v0.1.0");
}

TEST_F(GitHostTest, TwoEmulatorsRunSideBySide) {
  KeyPair key = MakeKey(dir_, "key", /*rsa=*/false);
  TempDir other_dir;
  EmulatorOptions options;
  options.data_dir = other_dir.path();
  options.ssh_address = "auto";
  auto other = Emulator::Start(options);
  ASSERT_TRUE(other.ok()) << other.error().Text();
  EXPECT_NE((*other)->ssh_host(), emulator_->ssh_host());
  EXPECT_NE((*other)->ssh_host_key(), emulator_->ssh_host_key());

  // RegisterSshKey returns an error when it fails, so false means success.
  ASSERT_FALSE((*other)->RegisterSshKey(kBuilder, key.public_line));
  Register(kBuilder, key.public_line);
  // The same key is registered with each emulator separately, and each clone has to pass with that
  // emulator's own address and host key.
  for (Emulator* each : {emulator_.get(), other->get()}) {
    SCOPED_TRACE(each->ssh_host());
    std::string line =
        "[" + each->ssh_host() + "]:2022 ecdsa-sha2-nistp256 " + each->ssh_host_key();
    // The helpers of the fixture speak only for emulator_, so the client and URL are put together
    // by hand. The address in the folder name keeps the two homes apart.
    GitClient client(dir_, "client-" + each->ssh_host(), key.private_path, line);
    std::string url =
        "ssh://" + std::string(kBuilder) + "@" + each->ssh_host() + ":2022/p/acme-org/r/proto";
    auto cloned = client.Run({"clone", url, client.Path("proto")});
    EXPECT_EQ(cloned.exit_code, 0) << Describe(cloned);
  }
}

// A listening socket on port 2022 of a loopback address, standing for
// another program that took it.
class PortTaker {
 public:
  // A constructor cannot use gtest's ASSERT macros, so the result is kept for taken(). It is true
  // only if both bind and listen succeeded, and the test has to check it before it relies on the
  // port being busy.
  explicit PortTaker(const std::string& address) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in where{};
    where.sin_family = AF_INET;
    where.sin_port = htons(kGitSshPort);
    inet_pton(AF_INET, address.c_str(), &where.sin_addr);
    taken_ =
        bind(fd_, reinterpret_cast<sockaddr*>(&where), sizeof(where)) == 0 && listen(fd_, 1) == 0;
  }
  // Closing the socket frees the port, so the object has to live as long as the address should
  // count as taken.
  ~PortTaker() { close(fd_); }
  bool taken() const { return taken_; }

 private:
  int fd_ = -1;
  bool taken_ = false;
};

TEST(GitHostStartTest, StartErrors) {
  // An address no one else uses in these tests.
  PortTaker taker("127.0.0.254");
  // Without this the first case would fail for a confusing reason: the emulator could start there
  // because nobody held the port.
  ASSERT_TRUE(taker.taken());
  struct Case {
    const char* label;
    std::string address;
    std::string git_shell;
    const char* error;
  };
  // Only numeric loopback addresses are accepted. A name is refused even when it is localhost, and
  // the last case has a valid address so that the missing git shell is what stops the start.
  const Case cases[] = {
      {"address in use", "127.0.0.254", "",
       "cannot listen on 127.0.0.254:2022: Address already in use"},
      {"not loopback", "10.1.2.3", "", "invalid SSH address '10.1.2.3'"},
      {"a name", "localhost", "", "invalid SSH address 'localhost'"},
      {"no git shell", "auto", "/nonexistent/vyra-git-shell", "is missing or not executable"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir dir;
    EmulatorOptions options;
    options.data_dir = dir.Join("data");
    options.ssh_address = c.address;
    options.git_shell_path = c.git_shell;
    auto started = Emulator::Start(options);
    ASSERT_FALSE(started.ok());
    EXPECT_TRUE(Contains(started.error().Text(), c.error)) << started.error().Text();
    EXPECT_FALSE(std::filesystem::exists(dir.Join("data/env")));
  }
}

TEST(GitHostStartTest, AnSshdThatDiesAtOnceIsReportedWithItsOutput) {
  TempDir dir;
  // GitHost is started here without the emulator around it, so the test makes the data folder
  // itself.
  std::filesystem::create_directories(dir.Join("data"));
  GitHostSettings settings;
  settings.data_dir = dir.Join("data");
  settings.address = "auto";
  // An existing executable, so that the start gets past the check for the git shell and reaches
  // the launch of sshd.
  settings.git_shell = "/bin/true";
  // ls refuses sshd's options and says so on its standard error.
  settings.sshd = "/bin/ls";
  auto started = GitHost::Start(settings);
  ASSERT_FALSE(started.ok());
  // GNU ls exits with 2 on an option it does not know. The message has to carry both that status
  // and the program's own words, which the next check looks for.
  EXPECT_TRUE(Contains(started.error().Text(), "sshd stopped at start (exit status 2)"))
      << started.error().Text();
  EXPECT_TRUE(Contains(started.error().Text(), "invalid option")) << started.error().Text();
}

TEST(GitShellTest, AcceptsOnlyFetchAndPushOfARepositoryPath) {
  struct Case {
    // The refused rows give only a command and an empty service. Project and repo are then empty
    // too and are not looked at.
    std::string command;
    std::string service;  // empty when refused
    std::string project;
    std::string repo;
  };
  // The accepted rows show that git-upload-pack and git upload-pack come out as the same service.
  // Each refused row departs from the accepted form in a small way: a name with two dots, a
  // leading dot or dash, a missing quote, a second blank, words after the path, or a name of 101
  // characters.
  const Case cases[] = {
      {"git-upload-pack '/p/acme-org/r/proto'", "upload-pack", "acme-org", "proto"},
      {"git-receive-pack '/p/acme-org/r/product.shop'", "receive-pack", "acme-org", "product.shop"},
      {"git upload-pack '/p/a_b/r/C-1.x'", "upload-pack", "a_b", "C-1.x"},
      {"git receive-pack '/p/acme-org/r/proto'", "receive-pack", "acme-org", "proto"},
      {"git-upload-pack '/p/acme-org/r/../../etc'", ""},
      {"git-upload-pack '/p/../r/proto'", ""},
      {"git-upload-pack '/p/acme-org/r/..'", ""},
      {"git-upload-pack '/p/acme-org/r/a..b'", ""},
      {"git-upload-pack '/p/acme-org/r/.git'", ""},
      {"git-upload-pack '/p/acme-org/r/-x'", ""},
      {"git-upload-pack '/p/acme-org/r/proto/'", ""},
      {"git-upload-pack '/p/acme-org/r/pro to'", ""},
      {"git-upload-pack '/p/acme-org/r/proto''", ""},
      {"git-upload-pack '/p/acme-org/r/proto'; ls", ""},
      {"git-upload-pack '/p/acme-org/r/proto' x", ""},
      {"git-upload-pack /p/acme-org/r/proto", ""},
      {"git-upload-pack 'p/acme-org/r/proto'", ""},
      {"git-upload-pack '/p/acme-org/proto'", ""},
      {"git-upload-pack '/p//r/proto'", ""},
      {"git-upload-pack  '/p/acme-org/r/proto'", ""},
      {"git-upload-archive '/p/acme-org/r/proto'", ""},
      {"git-upload-pack", ""},
      {"ls", ""},
      {"", ""},
      {"git-upload-pack '/p/acme-org/r/" + std::string(101, 'a') + "'", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    auto parsed = ParseGitShellCommand(c.command);
    if (c.service.empty()) {
      ASSERT_FALSE(parsed.ok());
      // Each refusal has the same text around the whole command as it was sent, whatever part of
      // it was wrong.
      EXPECT_EQ(parsed.error().Text(),
                "refused '" + c.command +
                    "': this host runs only git-upload-pack and git-receive-pack on "
                    "'/p/<project>/r/<repository>'");
      // A refused result holds no command, so the checks below must not be reached.
      continue;
    }
    ASSERT_TRUE(parsed.ok()) << parsed.error().Text();
    EXPECT_EQ(parsed->service, c.service);
    EXPECT_EQ(parsed->project, c.project);
    EXPECT_EQ(parsed->repo, c.repo);
  }
}

TEST(GitShellTest, RunsGitWithAFixedEnvironment) {
  GitShellCommand fetch{"upload-pack", "acme-org", "proto"};
  auto invocation = GitServiceInvocation(fetch, "/data/git", "version=2");
  // The invocation is a list of arguments and the path is built from the parsed names, so no shell
  // takes part. For fetches --strict stops git from looking for a .git folder inside the given
  // one.
  EXPECT_EQ(invocation.argv, (std::vector<std::string>{"git", "upload-pack", "--strict",
                                                       "/data/git/p/acme-org/r/proto"}));
  EXPECT_EQ(invocation.env.at("GIT_PROTOCOL"), "version=2");
  GitShellCommand push{"receive-pack", "acme-org", "proto"};
  invocation = GitServiceInvocation(push, "/data/git", "version=2$(reboot)");
  EXPECT_EQ(invocation.argv,
            (std::vector<std::string>{"git", "receive-pack", "/data/git/p/acme-org/r/proto"}));
  // A protocol value with characters outside the expected form is left out altogether, not cut
  // down to its valid part. version=2 alone was passed on above.
  EXPECT_EQ(invocation.env.count("GIT_PROTOCOL"), 0u);
}

TEST(GitReposTest, FixtureRepositoriesOfOrganisationsAndProducts) {
  auto fixture = ParseFixture(R"(
organisations:
  - id: acme
    display_name: Acme Corp
    google_project_id: acme-org
    products:
      - id: pr
        display_name: Payroll
      - id: shop
  - id: bad
    google_project_id: "../x"
    products:
      - id: lost
)",
                              "test");
  ASSERT_TRUE(fixture.ok()) << fixture.error().Text();
  std::vector<std::string> paths;
  for (const auto& repository : FixtureRepositories(*fixture)) {
    paths.push_back(repository.project + "/" + repository.repo);
  }
  // Each organisation gives its proto repository first and then one product.<id> for each product,
  // in the order of the fixture. The organisation with ../x as its project gives none, and neither
  // does its product, since the project id would become part of a folder path.
  EXPECT_EQ(paths, (std::vector<std::string>{"acme-org/proto", "acme-org/product.pr",
                                             "acme-org/product.shop"}));
}

TEST(GitReposTest, SeedingLeavesAnExistingRepositoryAlone) {
  TempDir dir;
  std::string path = dir.Join("p/x/r/y");
  // As with registering a key, false means that no error came back.
  ASSERT_FALSE(SeedBareRepository(path, "First", {{"a/b.txt", "b\n"}}));
  std::string head = GitIn(path, {"rev-parse", "main"});
  EXPECT_EQ(GitIn(path, {"show", "main:a/b.txt"}), "b");
  // Seeding an existing repository counts as success but changes nothing, so the head stays as it
  // was. The restart test depends on this, because what was pushed would otherwise be lost.
  ASSERT_FALSE(SeedBareRepository(path, "Second", {{"c.txt", "c\n"}}));
  EXPECT_EQ(GitIn(path, {"rev-parse", "main"}), head);
  // Same content, identity and date: the same commit anywhere.
  ASSERT_FALSE(SeedBareRepository(dir.Join("again"), "First", {{"a/b.txt", "b\n"}}));
  EXPECT_EQ(GitIn(dir.Join("again"), {"rev-parse", "main"}), head);
  // Nothing of the work is left beside the repositories.
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir.Join("p/x/r"))) {
    names.push_back(entry.path().filename());
  }
  EXPECT_EQ(names, std::vector<std::string>{"y"});
}

class GitHttpTest : public EmulatorTest {
 protected:
  // No SSH host: the public repository does not need one.
  void SetUp() override { StartEmulator(); }
};

TEST_F(GitHttpTest, PublicRepositoryClonesOverHttpsAndRefusesPushes) {
  std::string url = emulator_->EnvVars().at("VYRA_GOOGLEAPIS_REPO_URL");
  // Named by localhost: git's TLS layer matches certificates by DNS name only.
  EXPECT_EQ(url,
            "https://localhost:" + std::to_string(emulator_->http_port()) + "/git/googleapis.git");
  EXPECT_EQ(emulator_->ssh_host(), "");
  EXPECT_EQ(emulator_->EnvVars().count("VYRA_CSR_SSH_HOST"), 0u);

  GitClient client(dir_, "client", "/dev/null", "");
  std::map<std::string, std::string> trust = {{"GIT_SSL_CAINFO", emulator_->ca_file()}};
  auto cloned = client.Run({"clone", url, client.Path("googleapis")}, trust);
  ASSERT_EQ(cloned.exit_code, 0) << Describe(cloned);
  EXPECT_TRUE(Contains(ReadFile(client.Path("googleapis/google/api/annotations.proto")),
                       "package google.api;"));
  // Protocol version 0 as well as 2.
  auto old = client.Run({"-c", "protocol.version=0", "clone", url, client.Path("old")}, trust);
  EXPECT_EQ(old.exit_code, 0) << Describe(old);

  WriteFile(client.Path("googleapis/extra.txt"), "x\n");
  client.Run({"-C", client.Path("googleapis"), "add", "."});
  client.Run({"-C", client.Path("googleapis"), "commit", "-q", "-m", "Extra"});
  auto pushed = client.Run({"-C", client.Path("googleapis"), "push", "origin", "main"}, trust);
  EXPECT_NE(pushed.exit_code, 0);
  // The push is refused with HTTP status 403, and the log read next has to show the seeded commit
  // alone.
  EXPECT_TRUE(Contains(pushed.err, "403")) << Describe(pushed);
  EXPECT_EQ(GitIn(dir_.Join("data/git/public/googleapis.git"), {"log", "--format=%s"}),
            "Common API definitions");

  // Without the emulator's CA the server is not trusted.
  auto untrusted = client.Run({"clone", url, client.Path("untrusted")});
  EXPECT_NE(untrusted.exit_code, 0) << Describe(untrusted);
}

TEST_F(GitHttpTest, OnlyTheFetchProtocolOfAPublicRepositoryIsServed) {
  struct Case {
    const char* method;
    const char* target;
    int status;
  };
  // Asking for the push service gives 403, and whatever is not part of the fetch exchange gives
  // 404. That includes a missing service parameter, plain repository files, the wrong HTTP method
  // and a name without .git. %2f and %2e stand for a slash and a dot, so the escaped paths must
  // not lead out of the public folder.
  const Case cases[] = {
      {"GET", "/git/googleapis.git/info/refs?service=git-upload-pack", 200},
      {"GET", "/git/googleapis.git/info/refs?service=git-receive-pack", 403},
      {"POST", "/git/googleapis.git/git-receive-pack", 403},
      {"GET", "/git/googleapis.git/info/refs", 404},
      {"GET", "/git/googleapis.git/HEAD", 404},
      {"GET", "/git/googleapis.git/objects/info/packs", 404},
      {"GET", "/git/googleapis.git/git-upload-pack", 404},
      {"POST", "/git/googleapis.git/info/refs?service=git-upload-pack", 404},
      {"GET", "/git/missing.git/info/refs?service=git-upload-pack", 404},
      {"GET", "/git/googleapis/info/refs?service=git-upload-pack", 404},
      {"GET", "/git/..%2fgit%2fp%2facme-org%2fr%2fproto/info/refs?service=git-upload-pack", 404},
      {"GET", "/git/%2e%2e.git/info/refs?service=git-upload-pack", 404},
      {"GET", "/git/", 404},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    auto response = WebSend(*emulator_, c.method, c.target);
    EXPECT_EQ(response.status, c.status) << response.body;
  }
  // The status alone would not show that git can use the answer. A smart HTTP client expects this
  // content type and a first line that names the service.
  auto refs = WebGet(*emulator_, "/git/googleapis.git/info/refs?service=git-upload-pack");
  EXPECT_EQ(http::HeaderValue(refs.headers, "Content-Type"),
            "application/x-git-upload-pack-advertisement");
  EXPECT_TRUE(Contains(refs.body, "# service=git-upload-pack")) << refs.body;
}

}  // namespace
}  // namespace vyra::emulator::testing
