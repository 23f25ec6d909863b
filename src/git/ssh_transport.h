#ifndef VYRA_GIT_SSH_TRANSPORT_H_
#define VYRA_GIT_SSH_TRANSPORT_H_

// git over SSH through OpenSSH's `ssh` program. The SSH library libgit2 is
// built with signs with RSA keys only as SHA-1 "ssh-rsa", which current
// servers refuse; `ssh` signs with rsa-sha2 and checks host keys the way
// users expect. Our key file and the user's known hosts file are passed
// explicitly, with strict host key checking and no prompts.

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "util/context.h"
#include "util/environment.h"
#include "util/error.h"

struct git_transport;
struct git_remote;

namespace vyra::git {

inline constexpr std::chrono::seconds kDefaultGitIdleLimit{60};

// The idle limit of git transfers: VYRA_GIT_IDLE_SECONDS when it is a whole
// number of seconds from 1 to a day, kDefaultGitIdleLimit otherwise. Tests
// shorten it; users have no reason to.
std::chrono::seconds GitIdleLimit(const Environment& env);

struct SshSettings {
  std::string user;              // SSH user name (the builder's e-mail address)
  std::string key_path;          // private key, read without a passphrase
  std::string known_hosts_path;  // the only file trusted host keys come from
  const Context* ctx = nullptr;  // cancelling it kills `ssh`
  // How long the git host may send nothing and take nothing before the
  // transfer ends with an error naming it.
  std::chrono::seconds idle_limit = kDefaultGitIdleLimit;
  // Where a failed transfer leaves its kind: libgit2 passes only a text on
  // to the operation that fails with it.
  ErrorKind* failure_kind = nullptr;
};

// The parts of an ssh:// address ("ssh://user@host:port/path"); `port` is 22
// when the address names none.
struct SshAddress {
  std::string user;
  std::string host;
  int port = 22;
  std::string path;
};

Result<SshAddress> ParseSshUrl(std::string_view url);

// The argument vector of the `ssh` run for one git service
// ("git-upload-pack" or "git-receive-pack"). The user of `settings` wins
// over one in the address.
std::vector<std::string> SshArgv(const SshSettings& settings, const SshAddress& address,
                                 std::string_view service);

// The error for a failed `ssh` run from what it printed: its kind tells host
// trust, authentication and network problems apart for the failure advice,
// its text keeps the wording users know. What the host printed is made
// printable.
Error SshFailure(std::string_view stderr_text, int exit_status);
std::string SshFailureText(std::string_view stderr_text, int exit_status);

// The error that ends a transfer after `limit` without a byte either way.
std::string IdleFailureText(const SshAddress& address, std::chrono::seconds limit);

// A git_transport_cb for git_remote_callbacks.transport: `payload` points at
// the SshSettings, which must outlive the operation.
int NewSshTransport(git_transport** out, git_remote* owner, void* payload);

}  // namespace vyra::git

#endif  // VYRA_GIT_SSH_TRANSPORT_H_
