#ifndef VYRA_SSHKEYS_KEYS_H_
#define VYRA_SSHKEYS_KEYS_H_

#include <chrono>
#include <cstdint>
#include <string>

#include "console/console.h"
#include "util/error.h"

namespace vyra::sshkeys {

// An SSH key pair for the source repositories. `private_pem` is empty when the
// pair was found on disk rather than made.
struct KeyPair {
  std::string private_pem;
  // The authorized-keys line, ending with a line feed.
  std::string public_key;

  const std::string& GetPublicKey() const { return public_key; }
};

// What GenerateKeyPair produced. `already_exists` marks the pair found on disk
// and left alone; callers treat it as success.
struct GenerateOutcome {
  KeyPair pair;
  bool already_exists = false;
};

// Makes the key pair under ~/.ssh and keeps the SSH configuration pointing at
// it for the source repository host.
class Generator {
 public:
  Generator(std::string home_dir, std::string key_name, std::string ssh_host, std::string host_key);

  const std::string& home_dir() const { return home_dir_; }
  const std::string& ssh_dir() const { return ssh_dir_; }
  const std::string& key_name() const { return key_name_; }
  std::string PrivateKeyPath() const { return ssh_dir_ + "/" + key_name_; }
  std::string PublicKeyPath() const { return PrivateKeyPath() + ".pub"; }

  // Makes a fresh 4096-bit RSA pair unless both files exist and `over_write` is
  // off; with `update_config` the SSH configuration is brought up to date
  // first, and its failure ends the operation.
  Result<GenerateOutcome> GenerateKeyPair(bool over_write, bool update_config) const;

  // Appends the host block to ~/.ssh/config and the host key line to
  // ~/.ssh/known_hosts unless they are already there word for word.
  Error UpdateSshConfig(const std::string& private_key_path) const;

 private:
  std::string home_dir_;
  std::string ssh_dir_;
  std::string key_name_;
  std::string ssh_host_;
  std::string host_key_;
};

// A generator for `home_dir`, creating its .ssh folder (mode 0700) when missing.
// `ssh_host` is the repository SSH host, `host_key` the Base64 of its ECDSA
// P-256 host key.
Result<Generator> NewGenerator(const std::string& home_dir, const std::string& key_name,
                               const std::string& ssh_host, const std::string& host_key);

// Days between key refreshes; a workstation keeps its key for good.
std::int64_t DefaultRefreshDays(bool is_workstation);

// Midnight UTC, in seconds since the epoch, at the start of the local date
// `days` calendar days after `now`.
std::int64_t KeyExpiryDate(std::int64_t days, std::chrono::system_clock::time_point now);

// Four lowercase hex digits from a fresh random version-4 UUID, to tell a
// user's keys apart by name.
std::string KeySuffix();

// Tells the user how to register `public_key` on the web page.
void PrintRegistrationInstructions(console::Console& console, const std::string& registration_url,
                                   const std::string& suffix, const std::string& public_key);

}  // namespace vyra::sshkeys

#endif  // VYRA_SSHKEYS_KEYS_H_
