#ifndef VYRA_TESTS_E2E_EMULATOR_PROCESS_H_
#define VYRA_TESTS_E2E_EMULATOR_PROCESS_H_

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/temp_dir.h"

extern char** environ;

namespace vyra::testing {

// The emulator as its own process, as a user runs it beside vyra; stopped
// with SIGTERM when the object goes.
class EmulatorProcess {
 public:
#ifdef VYRA_EMULATOR_BINARY
  explicit EmulatorProcess(std::vector<std::string> extra_args = {})
      : EmulatorProcess(VYRA_EMULATOR_BINARY, std::move(extra_args)) {}
#endif
  // The emulator program at `binary`, for a test program built outside CMake.
  EmulatorProcess(const std::string& binary, std::vector<std::string> extra_args) {
    std::vector<std::string> args = {binary, "start", "--data-dir", data_.path()};
    // Tests run side by side, so none takes the shared SSH address
    // 127.0.0.1:2022: the git host runs only where a test asks for one.
    if (std::find(extra_args.begin(), extra_args.end(), "--ssh-address") == extra_args.end()) {
      extra_args.insert(extra_args.end(), {"--ssh-address", ""});
    }
    args.insert(args.end(), extra_args.begin(), extra_args.end());
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    std::string log = data_.Join("emulator.log");
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, log.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) {
      throw std::runtime_error("cannot start the emulator");
    }
    posix_spawn_file_actions_destroy(&actions);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!ReadEnv()) {
      if (std::chrono::steady_clock::now() > deadline || waitpid(pid_, nullptr, WNOHANG) != 0) {
        throw std::runtime_error("the emulator did not start: " + ReadFile(log));
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  ~EmulatorProcess() { Stop(); }

  // Stops the emulator as a user would, with SIGTERM, and waits for it.
  void Stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  EmulatorProcess(const EmulatorProcess&) = delete;
  EmulatorProcess& operator=(const EmulatorProcess&) = delete;

  // The VYRA_* settings that point vyra at this emulator.
  const std::map<std::string, std::string>& settings() const { return settings_; }
  std::string ca_file() const { return settings_.at("VYRA_CA_FILE"); }
  const std::string& data_dir() const { return data_.path(); }

 private:
  // Reads DIR/env once the emulator has written it: "export NAME=VALUE"
  // lines, values single-quoted when they need it.
  bool ReadEnv() {
    std::ifstream in(data_.Join("env"));
    if (!in) return false;
    std::string line;
    std::map<std::string, std::string> settings;
    while (std::getline(in, line)) {
      if (line.rfind("export ", 0) != 0) continue;
      auto equals = line.find('=');
      std::string name = line.substr(7, equals - 7);
      std::string raw = line.substr(equals + 1), value;
      bool quoted = false;
      for (size_t i = 0; i < raw.size(); ++i) {
        if (raw[i] == '\'') {
          quoted = !quoted;
        } else if (!quoted && raw[i] == '\\' && i + 1 < raw.size()) {
          value += raw[++i];
        } else {
          value += raw[i];
        }
      }
      settings[name] = value;
    }
    if (settings.count("VYRA_CA_FILE") == 0) return false;
    settings_ = std::move(settings);
    return true;
  }

  TempDir data_;
  pid_t pid_ = -1;
  std::map<std::string, std::string> settings_;
};

}  // namespace vyra::testing

#endif  // VYRA_TESTS_E2E_EMULATOR_PROCESS_H_
