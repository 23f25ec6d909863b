#ifndef VYRA_EMULATOR_SSH_KEY_REGISTRY_H_
#define VYRA_EMULATOR_SSH_KEY_REGISTRY_H_

// The SSH public keys users register for the source repositories, kept in
// memory and as one authorized_keys file per user, so the SSH host can read
// them.

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"

namespace vyra::emulator {

// Whether `email` may name a user: letters, digits, ".", "_", "+" and "-"
// before a single "@", then dot-separated labels of letters, digits and
// dashes. The address becomes an SSH user name and a file name, so nothing
// else gets through.
bool IsRegistrableEmail(std::string_view email);

// The authorized_keys line for a pasted OpenSSH public key ("ssh-ed25519
// AAAA... comment"): the type must be one OpenSSH accepts and the base64 data
// must decode to a key blob of that same type. Surrounding blanks go; the
// parts are joined by single spaces.
Result<std::string> AuthorizedKeyLine(std::string_view pasted);

class SshKeyRegistry {
 public:
  // Called with an address about to get its first key; an error refuses
  // the registration. The SSH host makes the user known there.
  using NewUserHook = std::function<Error(const std::string& email)>;

  // Keys are written under `folder` (DIR/ssh_keys).
  explicit SshKeyRegistry(std::string folder, NewUserHook on_new_user = nullptr)
      : folder_(std::move(folder)), on_new_user_(std::move(on_new_user)) {}

  // Removes the files of an earlier run: a start begins with no keys.
  Error Reset();

  // Registers `key` for `email`; false when that key (type and data) was
  // registered for it already, which leaves everything as it was.
  Result<bool> Register(const std::string& email, std::string_view key);
  std::vector<std::string> Keys(const std::string& email) const;

 private:
  std::string folder_;
  NewUserHook on_new_user_;
  mutable std::mutex mutex_;
  std::map<std::string, std::vector<std::string>> keys_;
};

}  // namespace vyra::emulator

#endif  // VYRA_EMULATOR_SSH_KEY_REGISTRY_H_
