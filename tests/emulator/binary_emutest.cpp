// The vyra-emulator program: start in the foreground, env, usage errors.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "emulator/emulator_client.h"
#include "support/run_process.h"
#include "util/sys/subprocess.h"

namespace vyra::emulator::testing {
namespace {

using ::vyra::testing::ReadFile;
using ::vyra::testing::RunProcess;
using ::vyra::testing::TempDir;

// A vyra-emulator started in the background with its standard error in a
// file; killed if the test leaves it running.
class BackgroundEmulator {
 public:
  // The program's own path goes in front of `args` as argv[0]. A start that fails is not reported
  // here: child_ then stays default-constructed, and the test notices when the file it waits for
  // does not appear.
  BackgroundEmulator(const std::vector<std::string>& args, const std::string& err_path) {
    std::vector<std::string> argv = {VYRA_EMULATOR_BINARY};
    argv.insert(argv.end(), args.begin(), args.end());
    auto started = sys::Child::Start(sys::Command{.argv = argv,
                                                  .in = sys::Input::kInherit,
                                                  .out = sys::Output::kInherit,
                                                  .err = sys::Output::kFile,
                                                  .err_path = err_path});
    if (started) child_ = std::move(*started);
  }

  // Waits up to `seconds` for the program to end; its exit status, or -1.
  int Wait(int seconds) {
    // -1 stands for a timeout and cannot be mistaken for an ending: a normal exit gives its own
    // status, and death by signal gives 128 plus the signal number.
    auto exit = child_.WaitFor(std::chrono::seconds(seconds));
    return exit ? exit->ShellCode() : -1;
  }

  pid_t pid() const { return child_.Pid(); }

 private:
  // Killed if the test leaves it running.
  sys::Child child_;
};

// Polls every 20 ms for the path to exist and says nothing about its content. Existence is tested
// before the deadline, so a file that is already there counts even with `seconds` at 0. The steady
// clock keeps the limit right when the wall clock is changed.
bool WaitForFile(const std::string& path, int seconds) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (!std::filesystem::exists(path)) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

TEST(BinaryTest, StartServesUntilSigtermThenEnvIsGone) {
  TempDir dir;
  std::string data = dir.Join("data");
  // "auto": 127.0.0.1:2022, the default, may be taken by another test.
  BackgroundEmulator emulator({"start", "--data-dir", data, "--ssh-address", "auto"},
                              dir.Join("err"));
  // The env file is the sign that the emulator is ready, and all that follows reads it or connects
  // to addresses in it. Hence the fatal assertion, which shows the program's standard error when
  // the file never comes.
  ASSERT_TRUE(WaitForFile(data + "/env", 30)) << ReadFile(dir.Join("err"));

  std::string env = ReadFile(data + "/env");
  std::string ca_line = "export VYRA_CA_FILE=" + data + "/ca.pem\n";
  EXPECT_NE(env.find(ca_line), std::string::npos) << env;
  // Takes the first address found; the other four variables must then hold the same one, since one
  // port serves all five services.
  std::string host;
  for (const char* name : {"VYRA_DBD_HOST", "VYRA_PRODUCTS_HOST", "VYRA_GEN_HOST",
                           "VYRA_GENLITE_HOST", "VYRA_TEMPLATES_HOST"}) {
    std::string prefix = std::string("export ") + name + "=";
    auto at = env.find(prefix);
    ASSERT_NE(at, std::string::npos) << name;
    std::string value = env.substr(at + prefix.size(), env.find('\n', at) - at - prefix.size());
    // rfind with position 0 can match only at the very start, which makes this a starts-with test.
    EXPECT_EQ(value.rfind("127.0.0.1:", 0), 0u) << value;
    if (host.empty()) host = value;
    EXPECT_EQ(value, host) << name;
  }
  // The file must name the very process started above, so the program that serves is the
  // foreground one and signals sent to this pid reach it.
  EXPECT_EQ(ReadFile(data + "/emulator.pid"), std::to_string(emulator.pid()) + "\n");
  EXPECT_NE(env.find("export VYRA_GOOGLE_TOKEN_URL=https://127.0.0.1:"), std::string::npos) << env;
  EXPECT_NE(env.find("export VYRA_LOOPBACK_CLIENT_SECRET=GOCSPX-"), std::string::npos) << env;
  // The last number is left open because "auto" lets the emulator pick the loopback address.
  EXPECT_NE(env.find("export VYRA_CSR_SSH_HOST=127.0.0."), std::string::npos) << env;
  EXPECT_NE(env.find("export VYRA_CSR_HOST_KEY=AAAAE2VjZHNhLXNoYTItbmlzdHAyNTY"), std::string::npos)
      << env;
  // 18 is the length of "VYRA_CSR_SSH_HOST=", so the text begins right after the equals sign; the
  // next line cuts it at the newline.
  std::string ssh_host = env.substr(env.find("VYRA_CSR_SSH_HOST=") + 18);
  ssh_host = ssh_host.substr(0, ssh_host.find('\n'));
  std::string serving = ReadFile(dir.Join("err"));
  // Only the address varies with "auto"; the port stays 2022.
  EXPECT_NE(serving.find(", git over SSH on " + ssh_host + ":2022; settings in"), std::string::npos)
      << serving;

  // A real client gets through with the CA file alone.
  platform::BlockingStub products(MakeChannel(host, data + "/ca.pem"));
  products_v1::GetOrganisationRequest request;
  request.set_name("organisations/globex");
  products_v1::Organisation org;
  // The temporary context lives until the end of this full statement, which is long enough because
  // the call blocks until the answer is in.
  auto status = products.Call(platform::rpc::kGetOrganisation, MakeContext().get(), request, &org);
  ASSERT_TRUE(status.ok()) << status.error_message();
  EXPECT_EQ(org.domain(), "globex.example");

  // The command must print the settings byte for byte as the file holds them, so its output is
  // compared with the text read earlier. It has to run while the emulator is still up.
  auto printed = RunProcess({VYRA_EMULATOR_BINARY, "env", "--data-dir", data}, {}, "");
  EXPECT_EQ(printed.exit_code, 0) << printed.err;
  EXPECT_EQ(printed.out, env);

  ASSERT_EQ(kill(emulator.pid(), SIGTERM), 0);
  // Status 0 shows that the signal was handled with an orderly stop; dying of SIGTERM would give
  // 128 + 15 = 143.
  EXPECT_EQ(emulator.Wait(20), 0) << ReadFile(dir.Join("err"));
  EXPECT_FALSE(std::filesystem::exists(data + "/env"));

  // The same command as before the stop, so only the missing emulator can account for the
  // different result.
  printed = RunProcess({VYRA_EMULATOR_BINARY, "env", "--data-dir", data}, {}, "");
  EXPECT_EQ(printed.exit_code, 1);
  EXPECT_NE(printed.err.find("no emulator is running"), std::string::npos) << printed.err;
}

// Whether something accepts connections on port 2022 of `address`.
bool Listening(const std::string& address) {
  // Each probe uses a fresh socket. If none can be made, fd is -1, connect fails on it and the
  // answer is false.
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in where{};
  where.sin_family = AF_INET;
  where.sin_port = htons(2022);
  inet_pton(AF_INET, address.c_str(), &where.sin_addr);
  // The kernel completes the connection once a socket is listening, so true says that the port is
  // held, not that an SSH handshake would succeed.
  bool connected = connect(fd, reinterpret_cast<sockaddr*>(&where), sizeof(where)) == 0;
  close(fd);
  return connected;
}

TEST(BinaryTest, AKilledEmulatorLeavesNoSshHostBehind) {
  TempDir dir;
  std::string data = dir.Join("data");
  BackgroundEmulator emulator({"start", "--data-dir", data, "--ssh-address", "auto"},
                              dir.Join("err"));
  ASSERT_TRUE(WaitForFile(data + "/env", 30)) << ReadFile(dir.Join("err"));
  std::string env = ReadFile(data + "/env");
  std::string ssh_host = env.substr(env.find("VYRA_CSR_SSH_HOST=") + 18);
  ssh_host = ssh_host.substr(0, ssh_host.find('\n'));
  // Without this check the test could pass for the wrong reason: an address that never listened
  // would also look free at the end.
  ASSERT_TRUE(Listening(ssh_host)) << ssh_host;

  // No chance to stop sshd itself: the address must come free all the same.
  ASSERT_EQ(kill(emulator.pid(), SIGKILL), 0);
  // SIGKILL is 9, so 137 is expected. Waiting here also makes sure that the emulator itself has
  // ended before its SSH address is watched.
  EXPECT_EQ(emulator.Wait(20), 128 + SIGKILL);
  // The SSH server may end a little after the emulator, so the address gets up to ten seconds to
  // come free.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (Listening(ssh_host) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // The loop ends on success and on timeout alike, so a last probe decides.
  EXPECT_FALSE(Listening(ssh_host)) << ssh_host;
}

TEST(BinaryTest, UsageAndStartErrors) {
  TempDir dir;
  ::vyra::testing::WriteFile(dir.Join("bad.yaml"), "organisations: 3\n");
  // Status 2 goes with a command line that is refused as such, and 1 with a value that is only
  // rejected once the command runs, such as an e-mail address, an SSH address or the content of a
  // fixture.
  struct Case {
    const char* label;
    std::vector<std::string> args;
    int exit_code;
    const char* err;  // part of standard error
  };
  // Both port cases lie above 65535, the highest port; 65536 is the first value past it.
  const Case cases[] = {
      {"no command", {}, 2, "subcommand"},
      {"unknown command", {"serve"}, 2, "serve"},
      {"missing data dir", {"start"}, 2, "--data-dir"},
      {"bad port", {"start", "--data-dir", dir.Join("d"), "--grpc-port", "70000"}, 2, "70000"},
      {"bad HTTP port", {"start", "--data-dir", dir.Join("d"), "--http-port", "65536"}, 2, "65536"},
      {"zero token lifetime",
       {"start", "--data-dir", dir.Join("d"), "--id-token-lifetime", "0"},
       2,
       "--id-token-lifetime"},
      {"bad user e-mail",
       {"start", "--data-dir", dir.Join("d"), "--user-email", "builder"},
       1,
       "invalid user e-mail address 'builder'"},
      {"bad SSH address",
       {"start", "--data-dir", dir.Join("d"), "--ssh-address", "example.com"},
       1,
       "invalid SSH address 'example.com'"},
      {"browse without an address", {"browse", "--data-dir", dir.Join("d")}, 2, "url"},
      {"browse trusting two ways",
       {"browse", "--data-dir", dir.Join("d"), "--ca-file", "ca.pem", "https://127.0.0.1:1/"},
       2,
       "excludes"},
      {"unknown flag", {"env", "--data-dir", dir.Join("d"), "--verbose"}, 2, "--verbose"},
      {"bad fixture",
       {"start", "--data-dir", dir.Join("d"), "--fixture", dir.Join("bad.yaml")},
       1,
       "bad.yaml: line 1: organisations: expected a list"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    std::vector<std::string> argv = {VYRA_EMULATOR_BINARY};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    auto result = RunProcess(argv, {}, "");
    EXPECT_EQ(result.exit_code, c.exit_code) << result.err;
    EXPECT_NE(result.err.find(c.err), std::string::npos) << result.err;
    // Complaints belong on standard error alone, so a caller that captures standard output gets
    // nothing to misread.
    EXPECT_TRUE(result.out.empty()) << result.out;
  }

  // Help that was asked for is no error: it exits with 0 and goes to standard output, unlike the
  // usage errors above.
  auto help = RunProcess({VYRA_EMULATOR_BINARY, "--help"}, {}, "");
  EXPECT_EQ(help.exit_code, 0);
  EXPECT_NE(help.out.find("start"), std::string::npos);
}

}  // namespace
}  // namespace vyra::emulator::testing
