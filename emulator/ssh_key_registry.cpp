/*
 * Checks pasted SSH public keys and keeps them per e-mail address, in memory and as one
 * authorized-keys file per user. Register passes the address and the key through the two checks,
 * then under the mutex rejects duplicates, prepares the folder, announces a new user, writes the
 * file and only then updates keys_. Keys answers from memory; the files are never read back here.
 */
#include "emulator/ssh_key_registry.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "util/atomic_file.h"
#include "util/base64.h"

namespace vyra::emulator {
namespace {

// The names must match the ones inside the key data exactly, since AuthorizedKeyLine compares the
// two.
constexpr std::array<std::string_view, 7> kKeyTypes = {
    "ssh-ed25519",
    "ssh-rsa",
    "ecdsa-sha2-nistp256",
    "ecdsa-sha2-nistp384",
    "ecdsa-sha2-nistp521",
    "sk-ssh-ed25519@openssh.com",
    "sk-ecdsa-sha2-nistp256@openssh.com",
};

bool IsAlnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// The first string of an SSH wire-format blob: a 32-bit big-endian length
// and that many bytes.
std::string_view FirstBlobString(std::string_view blob) {
  // The size check also keeps the subtraction below from wrapping. An ssh-ed25519 key starts with
  // 00 00 00 0b, so length is 11 and the result is "ssh-ed25519"; a truncated blob gives an empty
  // view, which matches no type.
  if (blob.size() < 4) return {};
  std::uint32_t length = 0;
  for (int i = 0; i < 4; ++i) length = (length << 8U) | static_cast<unsigned char>(blob[i]);
  if (length > blob.size() - 4) return {};
  return blob.substr(4, length);
}

}  // namespace

// The address becomes a file name in Register, so the allowed characters leave out the slash and
// the local part cannot start with a dot.
bool IsRegistrableEmail(std::string_view email) {
  if (email.size() > 254) return false;
  std::size_t at = email.find('@');
  if (at == std::string_view::npos || email.find('@', at + 1) != std::string_view::npos) {
    return false;
  }
  std::string_view local = email.substr(0, at);
  std::string_view domain = email.substr(at + 1);
  // A leading dash would read as an option to ssh and friends.
  if (local.empty() || local.size() > 64 || local.front() == '-' || local.front() == '.') {
    return false;
  }
  if (!std::all_of(local.begin(), local.end(), [](char c) {
        return IsAlnum(c) || c == '.' || c == '_' || c == '+' || c == '-';
      })) {
    return false;
  }
  if (domain.empty()) return false;
  std::size_t start = 0;
  // The bound is inclusive to catch a trailing dot: for "a.io." start reaches 5, the size, and the
  // empty label found there is refused.
  while (start <= domain.size()) {
    std::size_t end = domain.find('.', start);
    if (end == std::string_view::npos) end = domain.size();
    std::string_view label = domain.substr(start, end - start);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-' ||
        !std::all_of(label.begin(), label.end(), [](char c) { return IsAlnum(c) || c == '-'; })) {
      return false;
    }
    start = end + 1;
  }
  return true;
}

Result<std::string> AuthorizedKeyLine(std::string_view pasted) {
  while (!pasted.empty() &&
         (IsBlank(pasted.front()) || pasted.front() == '\n' || pasted.front() == '\r')) {
    pasted.remove_prefix(1);
  }
  while (!pasted.empty() &&
         (IsBlank(pasted.back()) || pasted.back() == '\n' || pasted.back() == '\r')) {
    pasted.remove_suffix(1);
  }
  if (pasted.empty()) return Errorf("the key is empty");
  // One line only: a second one would be read by the SSH host as a key of
  // its own, possibly with options.
  if (std::any_of(pasted.begin(), pasted.end(), [](char c) {
        return (static_cast<unsigned char>(c) < ' ' && c != '\t') || c == 0x7f;
      })) {
    return Errorf("the key must be a single line of text");
  }
  std::size_t type_end = pasted.find_first_of(" \t");
  std::string_view type = pasted.substr(0, type_end);
  // The first word has to be a known type, which also turns away lines that begin with options.
  if (std::find(kKeyTypes.begin(), kKeyTypes.end(), type) == kKeyTypes.end()) {
    return Errorf("unsupported key type '{}': expected ssh-ed25519, ssh-rsa or ecdsa-sha2-nistp256",
                  type);
  }
  // Trailing blanks are already trimmed, so a blank after the type means that some data follows.
  if (type_end == std::string_view::npos) return Errorf("the key has no data after its type");
  std::string_view rest = pasted.substr(type_end);
  while (!rest.empty() && IsBlank(rest.front())) rest.remove_prefix(1);
  std::size_t data_end = rest.find_first_of(" \t");
  std::string_view data = rest.substr(0, data_end);
  std::string_view comment =
      data_end == std::string_view::npos ? std::string_view() : rest.substr(data_end);
  while (!comment.empty() && IsBlank(comment.front())) comment.remove_prefix(1);

  auto blob = DecodeBase64(data);
  if (!blob) return Errorf("the key data is not valid base64");
  std::string_view blob_type = FirstBlobString(*blob);
  if (blob_type != type) {
    return Errorf("the key data is not a {} key", type);
  }
  // Rebuilt with single spaces, whatever the pasted spacing was; same_key in Register depends on
  // this form.
  std::string line = std::string(type) + " " + std::string(data);
  if (!comment.empty()) line += " " + std::string(comment);
  return line;
}

Error SshKeyRegistry::Reset() {
  std::lock_guard lock(mutex_);
  keys_.clear();
  std::error_code error;
  // A folder that does not exist is no error here, and Register makes it again when needed.
  std::filesystem::remove_all(folder_, error);
  if (error) return Errorf("removing {}: {}", folder_, error.message());
  return {};
}

Result<bool> SshKeyRegistry::Register(const std::string& email, std::string_view key) {
  if (!IsRegistrableEmail(email)) {
    return Errorf("'{}' is not an e-mail address that can name an SSH user", email);
  }
  auto line = AuthorizedKeyLine(key);
  if (!line) return line.error();
  // Two lines name the same key when type and data agree; comments differ.
  auto same_key = [&](const std::string& existing) {
    // Finds the second space: for "ssh-rsa AAAA me" the prefix is "ssh-rsa AAAA". With no comment
    // there is none, and the prefix is the whole line. The check for a following space or the end
    // keeps "AAAA" from matching "AAAAB".
    std::size_t end = line->find(' ', line->find(' ') + 1);
    std::string_view prefix = std::string_view(*line).substr(0, end);
    return existing.compare(0, prefix.size(), prefix) == 0 &&
           (existing.size() == prefix.size() || existing[prefix.size()] == ' ');
  };

  std::lock_guard lock(mutex_);
  auto known = keys_.find(email);
  // Works on a copy, so a failure in any later step leaves keys_ as it was.
  std::vector<std::string> lines =
      known == keys_.end() ? std::vector<std::string>{} : known->second;
  if (std::any_of(lines.begin(), lines.end(), same_key)) return false;
  lines.push_back(*line);

  // An sshd refuses keys in files that others can write or read into.
  if (mkdir(folder_.c_str(), 0700) != 0 && errno != EEXIST) {
    return Errorf("creating {}: {}", folder_, std::strerror(errno));
  }
  // Needed besides mkdir, because a folder that already exists keeps its old mode.
  if (chmod(folder_.c_str(), 0700) != 0) {
    return Errorf("setting the mode of {}: {}", folder_, std::strerror(errno));
  }
  // Runs with mutex_ held and before the key file is written. If that write fails, the user is
  // still unknown, so a retry calls this again for the same address.
  if (known == keys_.end() && on_new_user_) {
    if (Error error = on_new_user_(email)) return error;
  }
  std::string content;
  for (const auto& each : lines) content += each + "\n";
  if (Error error = WriteFileAtomically(folder_ + "/" + email, content, 0600)) return error;
  keys_[email] = std::move(lines);
  return true;
}

// Returns a copy, so the caller can use it after the lock is released; an unknown address gives an
// empty list.
std::vector<std::string> SshKeyRegistry::Keys(const std::string& email) const {
  std::lock_guard lock(mutex_);
  auto found = keys_.find(email);
  return found == keys_.end() ? std::vector<std::string>{} : found->second;
}

}  // namespace vyra::emulator
