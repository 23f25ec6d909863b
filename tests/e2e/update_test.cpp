// vyra update and the update prompt against the emulator's release bucket.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/signed_in.h"

namespace vyra::testing {
namespace {

namespace fs = std::filesystem;

class Update : public SignedIn {
 protected:
  std::string Cli() const { return vyra_.home() + "/vyra.build/cli/vyra"; }

  // Publishes a small program that says which release it is.
  void Publish(const std::string& version) {
    const std::string program = vyra_.home() + "/release-" + version;
    MakeExecutable(program, "#!/bin/sh\necho \"vyra release " + version + "\"\n");
    ProcessResult published = RunProcess({VYRA_EMULATOR_BINARY, "publish", "--data-dir",
                                          emulator_.data_dir(), "--version", version, program},
                                         {{"PATH", "/usr/bin:/bin"}}, "");
    ASSERT_EQ(published.exit_code, 0) << published.err;
  }

  std::string Setting(const std::string& key) const {
    std::string text = ReadFile(vyra_.home() + "/.vyra.yaml");
    auto at = text.find(key + ":");
    if (at == std::string::npos) return "";
    auto end = text.find('\n', at);
    return text.substr(at + key.size() + 1, end - at - key.size() - 1);
  }

  void InstallOld() {
    fs::create_directories(fs::path(Cli()).parent_path());
    MakeExecutable(Cli(), "#!/bin/sh\necho \"vyra release 4.0.266\"\n");
  }
};

TEST_F(Update, ANewerReleaseReplacesTheProgramInOneStep) {
  MakeKey();
  ProcessResult latest = vyra_.Run({"update"});
  ASSERT_EQ(latest.exit_code, 0) << latest.out << latest.err;
  EXPECT_NE(latest.out.find("Current version: 4.0.266"), std::string::npos) << latest.out;
  EXPECT_NE(latest.out.find("You have the latest version of the CLI installed."),
            std::string::npos);
  EXPECT_NE(Setting("last_check_time"), "");
  EXPECT_EQ(Setting("last_check_version"), "");

  InstallOld();
  Publish("4.0.267");
  ProcessResult updated = vyra_.Run({"update"});
  ASSERT_EQ(updated.exit_code, 0) << updated.out << updated.err;
  EXPECT_NE(updated.out.find("You have succesfully updated to the latest version: 4.0.267"),
            std::string::npos)
      << updated.out;
  ProcessResult ran = RunProcess({Cli()}, {{"PATH", "/usr/bin:/bin"}}, "");
  EXPECT_EQ(ran.out, "vyra release 4.0.267\n");
  EXPECT_EQ(Setting("last_check_version"), " 4.0.267");
  EXPECT_FALSE(fs::exists(Cli() + "NewVersion"));
}

// The object changes on disk after its size and digest were recorded, as a
// download damaged on its way would arrive.
TEST_F(Update, ACorruptedOrTruncatedReleaseIsRefusedAndTheOldProgramStays) {
  MakeKey();
  InstallOld();
  Publish("4.0.267");
  struct Case {
    const char* name;
    std::function<void(std::string&)> damage;
    const char* error;
  };
  for (const Case& c :
       std::vector<Case>{// The same size, one byte different: only the digest can tell.
                         {"corrupted", [](std::string& bytes) { bytes[bytes.size() - 2] = '!'; },
                          "does not match the listing's MD5 digest"},
                         {"truncated", [](std::string& bytes) { bytes.resize(bytes.size() / 2); },
                          "bytes where the listing gives"}}) {
    SCOPED_TRACE(c.name);
    for (const auto& entry : fs::recursive_directory_iterator(emulator_.data_dir() + "/bucket")) {
      if (entry.path().string().find("/latest/") != std::string::npos) {
        std::string bytes = ReadFile(entry.path().string());
        c.damage(bytes);
        WriteFile(entry.path().string(), bytes);
      }
    }
    ProcessResult refused = vyra_.Run({"update"});
    EXPECT_EQ(refused.exit_code, 1) << refused.out;
    EXPECT_NE(refused.out.find(c.error), std::string::npos) << refused.out;
    ProcessResult ran = RunProcess({Cli()}, {{"PATH", "/usr/bin:/bin"}}, "");
    EXPECT_EQ(ran.out, "vyra release 4.0.266\n");
    EXPECT_FALSE(fs::exists(Cli() + "NewVersion"));
    Publish("4.0.267");
  }
}

TEST_F(Update, WorkstationsAndScriptsAreLeftAlone) {
  MakeKey();
  Publish("4.0.267");
  // Inside a workstation nothing is fetched: the bucket's address is a dead end.
  vyra_.env()["GOOGLE_CLOUD_WORKSTATIONS"] = "true";
  vyra_.env()["VYRA_STORAGE_API_URL"] = "https://127.0.0.1:9";
  ProcessResult workstation = vyra_.Run({"update"});
  EXPECT_EQ(workstation.exit_code, 0) << workstation.out;
  EXPECT_NE(workstation.out.find(
                "Cloud workstations are preconfigured with the latest version of the CLI."),
            std::string::npos);
  vyra_.env().erase("GOOGLE_CLOUD_WORKSTATIONS");
  vyra_.env()["VYRA_STORAGE_API_URL"] = emulator_.settings().at("VYRA_STORAGE_API_URL");

  // A newer release and a check long due: without a terminal to answer on,
  // the command's own result stands and nothing is asked.
  fs::create_directories(vyra_.home() + "/vyra.build/acme");
  ProcessResult piped = vyra_.Run({"clear", "--yes", "acme"}, "");
  EXPECT_EQ(piped.exit_code, 0) << piped.out << piped.err;
  EXPECT_EQ(piped.out.find("A new version of the CLI is available"), std::string::npos)
      << piped.out;
}

// In a terminal, after a command that succeeded, a newer release is offered
// once; with CI set nothing is asked.
TEST_F(Update, TheOfferIsMadeOnlyInATerminalAndNotInCi) {
  MakeKey();
  Publish("4.0.267");
  const std::string socket = "vyra-update-" + std::to_string(getpid());
  auto tmux = [&](const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"/usr/bin/tmux", "-L", socket, "-f", "/dev/null"};
    argv.insert(argv.end(), args.begin(), args.end());
    return RunProcess(argv, {{"PATH", "/usr/bin:/bin"}, {"TERM", "xterm"}}, "");
  };
  auto run_in_pane = [&](const std::string& extra_env, const std::string& name) {
    std::string env;
    for (const auto& [key, value] : vyra_.env()) env += key + "='" + value + "' ";
    const std::string done = vyra_.home() + "/done-" + name;
    const std::string log = vyra_.home() + "/pane-" + name + ".log";
    const std::string command = "env " + env + extra_env + " '" + VYRA_BINARY +
                                "' login git; echo \"exit $?\" >'" + done + "'; sleep 60";
    EXPECT_EQ(tmux({"new-session", "-d", "-s", name, "-x", "200", "-y", "50", command}).exit_code,
              0);
    EXPECT_EQ(tmux({"pipe-pane", "-t", name, "-o", "cat >>'" + log + "'"}).exit_code, 0);
    return std::make_pair(done, log);
  };

  auto [asked_done, asked_log] = run_in_pane("", "asked");
  for (int i = 0; i < 600 && ReadFile(asked_log).find("update the CLI now?") == std::string::npos;
       ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  tmux({"send-keys", "-t", "asked", "n", "Enter"});
  for (int i = 0; i < 600 && !fs::exists(asked_done); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(ReadFile(asked_done), "exit 0\n");
  const std::string asked = ReadFile(asked_log);
  EXPECT_NE(asked.find("A new version of the CLI is available: 4.0.267"), std::string::npos)
      << asked;
  EXPECT_NE(asked.find("You can update the CLI later by running: vyra update"), std::string::npos);
  EXPECT_EQ(Setting("last_check_version"), " 4.0.267");

  // The offer was made: the next one waits a day. Going back in time brings
  // it again, but CI keeps it quiet.
  std::string settings = ReadFile(vyra_.home() + "/.vyra.yaml");
  auto at = settings.find("last_check_time:");
  settings.replace(at, settings.find('\n', at) - at, "last_check_time: 1");
  WriteFile(vyra_.home() + "/.vyra.yaml", settings);
  auto [ci_done, ci_log] = run_in_pane("CI=true", "ci");
  for (int i = 0; i < 600 && !fs::exists(ci_done); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  tmux({"kill-server"});
  EXPECT_EQ(ReadFile(ci_done), "exit 0\n");
  EXPECT_EQ(ReadFile(ci_log).find("A new version"), std::string::npos) << ReadFile(ci_log);
}

}  // namespace
}  // namespace vyra::testing
