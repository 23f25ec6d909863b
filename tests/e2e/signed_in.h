#ifndef VYRA_TESTS_E2E_SIGNED_IN_H_
#define VYRA_TESTS_E2E_SIGNED_IN_H_

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/emulator_process.h"
#include "e2e/vyra_env.h"
#include "http/client.h"
#include "support/run_process.h"
#include "util/base64.h"

namespace vyra::testing {

inline std::string Token(const std::string& claims_json) {
  return EncodeBase64Url(R"({"alg":"RS256"})") + "." + EncodeBase64Url(claims_json) + ".sig";
}

// A fixture file holding `text`, in a folder that lasts as long as the
// test program.
inline std::string FixtureFile(const std::string& name, const std::string& text) {
  static TempDir dir;
  WriteFile(dir.Join(name), text);
  return dir.Join(name);
}

inline void MakeExecutable(const std::string& path, const std::string& text) {
  WriteFile(path, text);
  chmod(path.c_str(), 0755);
}

// A signed-in builder beside an emulator that serves git over SSH, with a
// `go` on PATH that records how it was called.
class SignedIn : public ::testing::Test {
 protected:
  explicit SignedIn(std::vector<std::string> emulator_args = {})
      : emulator_(WithGitHost(std::move(emulator_args))) {
    for (const auto& [name, value] : emulator_.settings()) vyra_.env()[name] = value;
    WriteFile(vyra_.home() + "/.vyra.yaml",
              "auth:\n    access_token: access\n    id_token: " +
                  Token(R"({"email":"builder@acme.example","exp":4102444800})") +
                  "\n    refresh_token: refresh\n");
    std::string bin = vyra_.home() + "/bin";
    std::filesystem::create_directories(bin);
    MakeExecutable(bin + "/go",
                   "#!/bin/sh\necho \"$@\" >>\"$HOME/go.log\"\nexit \"${GO_EXIT:-0}\"\n");
    vyra_.env()["PATH"] = bin + ":" + vyra_.env()["PATH"];
  }

  std::string Define(const std::string& org) const {
    return vyra_.home() + "/vyra.build/" + org + "/define";
  }

  // The first command makes a key (and stops); `vyra login git` then makes
  // a fresh one, which is pasted into the registration page.
  void MakeAndRegisterKey() {
    MakeKey();
    ProcessResult made = vyra_.Run({"login", "git"});
    ASSERT_EQ(made.exit_code, 0) << made.out << made.err;
    RegisterKey();
  }

  // Pastes the public key into the registration page.
  void RegisterKey() {
    std::string key = ReadFile(vyra_.home() + "/.ssh/vyra_build.pub");
    http::Request request;
    request.method = "POST";
    request.url = emulator_.settings().at("VYRA_CSR_WEB_URL") + "/user/ssh_keys";
    request.headers = {{"Content-Type", "application/x-www-form-urlencoded"}};
    request.body = http::FormEncode({{"email", "builder@acme.example"}, {"key", key}});
    http::ClientOptions options;
    options.ca_file = emulator_.settings().at("VYRA_CA_FILE");
    options.env = FixedEnvironment({});
    options.io_timeout = std::chrono::seconds(30);
    auto response = http::Send(Context(), request, options);
    ASSERT_TRUE(response.ok()) << response.error().Text();
    ASSERT_EQ(response->status, 201) << response->body;
  }

  void MakeKey() {
    ProcessResult first = vyra_.Run({"get", "acme"});
    ASSERT_EQ(first.exit_code, 1);
    ASSERT_NE(first.out.find("complete the registration and try again"), std::string::npos)
        << first.out;
  }

  // Runs git in `dir` as the builder; the test fails when git does.
  std::string Git(const std::string& dir, const std::vector<std::string>& args) const {
    std::vector<std::string> argv = {"/usr/bin/git", "-C", dir};
    argv.insert(argv.end(), args.begin(), args.end());
    auto result = RunProcess(argv, {{"PATH", "/usr/bin:/bin"}, {"HOME", vyra_.home()}}, "");
    EXPECT_EQ(result.exit_code, 0) << result.err;
    return result.out;
  }

  static std::vector<std::string> WithGitHost(std::vector<std::string> args) {
    args.insert(args.end(), {"--ssh-address", "auto"});
    return args;
  }

  EmulatorProcess emulator_;
  VyraRun vyra_;
};

}  // namespace vyra::testing

#endif  // VYRA_TESTS_E2E_SIGNED_IN_H_
