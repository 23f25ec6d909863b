#ifndef VYRA_EMULATOR_GIT_HOST_H_
#define VYRA_EMULATOR_GIT_HOST_H_

// The source repositories' git-over-SSH host: a stock OpenSSH sshd, run in
// the foreground as a child of the emulator with a configuration of its own.
// It accepts public keys only, those registered for a user's e-mail address
// (the SSH user name), and forces every session through vyra-git-shell, so
// the only thing a client can do is fetch from or push to a repository.
//
// The e-mail user names are no system accounts: sshd runs with nss_wrapper
// preloaded, reading users from files in the data dir, each mapped to the
// emulator's own uid and gid.

#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "emulator/subprocess.h"
#include "util/error.h"

namespace vyra::emulator {

// The client's repository addresses fix the port.
inline constexpr int kGitSshPort = 2022;

// An error unless `address` is "auto" or a loopback IPv4 address.
Error CheckSshAddress(const std::string& address);

struct GitHostSettings {
  // Absolute; the host's files go to <data_dir>/ssh, the keys are read from
  // <data_dir>/ssh_keys/<email> and the repositories served from
  // <data_dir>/git.
  std::string data_dir;
  // A loopback IPv4 address to listen on, or "auto": the first of
  // 127.0.0.2, 127.0.0.3, ... whose port 2022 is free, so several emulators
  // can run side by side.
  std::string address;
  // Absolute path of the vyra-git-shell program.
  std::string git_shell;
  std::string sshd = "/usr/sbin/sshd";
  // Seconds to wait for sshd to listen.
  int start_timeout_seconds = 20;
};

class GitHost {
 public:
  static Result<std::unique_ptr<GitHost>> Start(const GitHostSettings& settings);

  // Stops sshd and the sessions it runs.
  ~GitHost();
  GitHost(const GitHost&) = delete;
  GitHost& operator=(const GitHost&) = delete;

  // Stops sshd; safe to call twice.
  void Stop();

  // The address sshd listens on, port kGitSshPort.
  const std::string& address() const { return address_; }
  // The base64 blob of the ECDSA P-256 host key, made once per data dir.
  const std::string& host_key() const { return host_key_; }
  // What sshd wrote: its start-up, the logins, refusals and errors.
  std::string log_path() const;

  // Makes `email` a user sshd knows; a no-op when it is one already. The
  // address must pass IsRegistrableEmail.
  Error AddUser(const std::string& email);

 private:
  explicit GitHost(const GitHostSettings& settings) : settings_(settings) {}

  std::string Folder() const;
  Error WriteUserFiles();
  Error WriteConfig(const std::string& address) const;
  // Starts sshd on `address`; *in_use tells a failure to bind.
  Error Launch(const std::string& address, bool* in_use);

  GitHostSettings settings_;
  std::string address_;
  std::string host_key_;
  std::unique_ptr<BackgroundProcess> sshd_;
  std::mutex users_mutex_;
  std::set<std::string> users_;
};

}  // namespace vyra::emulator

#endif  // VYRA_EMULATOR_GIT_HOST_H_
