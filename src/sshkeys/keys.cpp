/*
 * Creates a 4096-bit RSA key pair for a source repository host, stores it in the home directory's
 * .ssh folder and points ssh at it. NewGenerator makes the folder that the later writes need.
 * GenerateKeyPair then edits the ssh configuration if asked, and either returns the public key
 * already on disk or has OpenSSL make a pair, which is fully encoded in memory before either file
 * is written. The free functions at the end supply the refresh period, expiry date, name suffix
 * and registration text that go with a key.
 */
#include "sshkeys/keys.h"

#include <fcntl.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/encoder.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <random>
#include <utility>
#include <vector>

#include "util/atomic_file.h"
#include "util/base64.h"
#include "util/sys/fd.h"
#include "util/sys/openssl_error.h"

namespace vyra::sshkeys {
namespace {

constexpr int kRsaBits = 4096;
constexpr std::int64_t kRefreshDays = 21;
// At 86400 seconds a day this is about 1.9e14 seconds, which still fits the 64-bit result of
// KeyExpiryDate.
constexpr std::int64_t kWorkstationRefreshDays = 2147483647;
constexpr std::int64_t kSecondsPerDay = 86400;
// ssh refuses a private key that other users can read.
constexpr mode_t kPrivateKeyMode = 0600;
constexpr mode_t kPublicKeyMode = 0700;
constexpr mode_t kSshDirMode = 0700;
constexpr mode_t kConfigMode = 0644;

// These deleters let the early error returns below release their OpenSSL objects without cleanup
// code.
struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};
struct BnFree {
  void operator()(BIGNUM* p) const { BN_free(p); }
};
struct EncoderCtxFree {
  void operator()(OSSL_ENCODER_CTX* p) const { OSSL_ENCODER_CTX_free(p); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;
using PkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;
using BnPtr = std::unique_ptr<BIGNUM, BnFree>;
using EncoderCtxPtr = std::unique_ptr<OSSL_ENCODER_CTX, EncoderCtxFree>;

// Reads errno at the moment of the call, so it has to run before any other call that may change
// it.
std::string ErrnoText() { return std::strerror(errno); }

// Tests by really opening the file, so one that exists but denies access counts as absent.
bool CanRead(const std::string& path) {
  sys::UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  return fd.Get() >= 0;
}

// Reads from the descriptor's current position to the end of the file. After an error `out` may
// hold the part read so far.
Error ReadAll(int fd, const std::string& path, std::string& out) {
  out.clear();
  char buffer[4096];
  for (;;) {
    ssize_t n = read(fd, buffer, sizeof(buffer));
    if (n < 0) {
      // A signal arrived before any data was read; nothing is lost by trying again.
      if (errno == EINTR) continue;
      return Errorf("read {}: {}", path, ErrnoText());
    }
    if (n == 0) return Error();
    out.append(buffer, static_cast<size_t>(n));
  }
}

Error ReadFile(const std::string& path, std::string& out) {
  sys::UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.Get() < 0) return Errorf("open {}: {}", path, ErrnoText());
  return ReadAll(fd.Get(), path, out);
}

// A single write may take fewer bytes than offered: if 40 of 100 are accepted, the view shrinks to
// the remaining 60 and the loop goes on.
Error WriteAll(int fd, const std::string& path, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Errorf("write {}: {}", path, ErrnoText());
    }
    text.remove_prefix(static_cast<size_t>(n));
  }
  return Error();
}

// Appends `block` to the file at `path` (created with kConfigMode) unless the
// file already holds it; a non-empty file gets a separating line feed first.
Error EnsureBlock(const std::string& path, const std::string& block) {
  // With O_APPEND reading still starts at offset 0 while every write lands at the end, so one
  // descriptor serves both. The mode counts only when the file is created, so an existing file
  // keeps its own.
  sys::UniqueFd fd(open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, kConfigMode));
  if (fd.Get() < 0) return Errorf("open {}: {}", path, ErrnoText());
  std::string text;
  if (Error err = ReadAll(fd.Get(), path, text)) return err;
  if (text.find(block) != std::string::npos) return Error();
  // The line feed in front keeps the block off an unfinished last line; a file that already ends
  // in one gets a blank line instead.
  std::string addition = text.empty() ? block + "\n" : "\n" + block + "\n";
  return WriteAll(fd.Get(), path, addition);
}

// Creates `path` and its missing parents with `mode`.
Error MakeDirs(const std::string& path, mode_t mode) {
  struct stat st {};
  // An existing folder ends the recursion and keeps its mode; `mode` applies only to folders made
  // here.
  if (stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Error();
    return Errorf("mkdir {}: not a directory", path);
  }
  size_t slash = path.find_last_of('/');
  // Parents come first because mkdir makes one level at a time. For "/a/b" the recursion goes to
  // "/a" and stops there, as its only slash is at position 0; a relative name without a slash has
  // no parent to make.
  if (slash != std::string::npos && slash > 0) {
    if (Error err = MakeDirs(path.substr(0, slash), mode)) return err;
  }
  // EEXIST is accepted because another process may create the folder between the stat above and
  // this call.
  if (mkdir(path.c_str(), mode) != 0 && errno != EEXIST) {
    return Errorf("mkdir {}: {}", path, ErrnoText());
  }
  return Error();
}

// Big-endian, as the SSH wire format wants: 7 becomes the bytes 00 00 00 07.
void AppendUint32(std::string& out, std::uint32_t value) {
  out += static_cast<char>((value >> 24) & 0xff);
  out += static_cast<char>((value >> 16) & 0xff);
  out += static_cast<char>((value >> 8) & 0xff);
  out += static_cast<char>(value & 0xff);
}

// An SSH string is a 32-bit length followed by the raw bytes, which may include zeros.
void AppendString(std::string& out, std::string_view value) {
  AppendUint32(out, static_cast<std::uint32_t>(value.size()));
  out += value;
}

// An SSH mpint: big-endian magnitude, with a zero byte in front when the top
// bit is set so the number does not read as negative.
void AppendMpint(std::string& out, const BIGNUM* bn) {
  std::vector<unsigned char> bytes(static_cast<size_t>(BN_num_bytes(bn)));
  BN_bn2bin(bn, bytes.data());
  std::string value;
  // A 4096-bit modulus fills 512 bytes with its top bit set, so it is written as 513 bytes. The
  // exponent 65537 is 01 00 01 and needs no extra byte.
  if (!bytes.empty() && (bytes[0] & 0x80) != 0) value += '\0';
  value.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  AppendString(out, value);
}

// Sets up a key generation context, generates a two-prime key and hands it out only after a check
// that its halves belong together. Each failure carries OpenSSL's own error text.
Result<PkeyPtr> GenerateRsaKey() {
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
  if (!ctx || EVP_PKEY_keygen_init(ctx.get()) <= 0 ||
      EVP_PKEY_CTX_set_rsa_keygen_bits(ctx.get(), kRsaBits) <= 0 ||
      EVP_PKEY_CTX_set_rsa_keygen_primes(ctx.get(), 2) <= 0) {
    return Errorf("prepare RSA key generation: {}", TakeOpenSslError("unknown OpenSSL error"));
  }
  // Must start as null: OpenSSL then allocates the key, and `key` takes ownership of it below.
  EVP_PKEY* raw = nullptr;
  if (EVP_PKEY_generate(ctx.get(), &raw) <= 0) {
    return Errorf("generate RSA key: {}", TakeOpenSslError("unknown OpenSSL error"));
  }
  PkeyPtr key(raw);
  PkeyCtxPtr check(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr));
  if (!check || EVP_PKEY_pairwise_check(check.get()) != 1) {
    return Errorf("validate RSA key: {}", TakeOpenSslError("unknown OpenSSL error"));
  }
  return key;
}

// Builds the line ssh expects in an authorized-keys file: the key type, then the Base64 of a blob
// that repeats the type and adds the exponent and the modulus, in that order.
Result<std::string> AuthorizedKey(const EVP_PKEY* key) {
  BIGNUM* e_raw = nullptr;
  BIGNUM* n_raw = nullptr;
  int got_e = EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_E, &e_raw);
  // Each number gets its owner before the results are checked, so if only one of the two reads
  // succeeds that number is still freed.
  BnPtr e(e_raw);
  int got_n = EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_N, &n_raw);
  BnPtr n(n_raw);
  if (got_e != 1 || got_n != 1)
    return Errorf("read RSA public key: {}", TakeOpenSslError("unknown OpenSSL error"));
  std::string wire;
  AppendString(wire, "ssh-rsa");
  AppendMpint(wire, e.get());
  AppendMpint(wire, n.get());
  return "ssh-rsa " + EncodeBase64(wire) + "\n";
}

// PEM "RSA PRIVATE KEY" around the PKCS #1 DER, the form ssh reads everywhere.
Result<std::string> PrivateKeyPem(const EVP_PKEY* key) {
  EncoderCtxPtr ctx(OSSL_ENCODER_CTX_new_for_pkey(key, OSSL_KEYMGMT_SELECT_KEYPAIR, "PEM",
                                                  "type-specific", nullptr));
  // OpenSSL can return a context even when no encoder fits the requested format, so the count is
  // checked as well as the pointer.
  if (!ctx || OSSL_ENCODER_CTX_get_num_encoders(ctx.get()) == 0) {
    return Errorf("encode RSA private key: {}", TakeOpenSslError("unknown OpenSSL error"));
  }
  // A null pointer asks the encoder to allocate the buffer itself; it is then ours to free.
  unsigned char* data = nullptr;
  size_t length = 0;
  if (OSSL_ENCODER_to_data(ctx.get(), &data, &length) != 1) {
    return Errorf("encode RSA private key: {}", TakeOpenSslError("unknown OpenSSL error"));
  }
  std::string pem(reinterpret_cast<const char*>(data), length);
  // The buffer holds the private key, so it is wiped before the memory is given back.
  OPENSSL_clear_free(data, length);
  return pem;
}

// Both encodings are finished before anything is returned, so a caller never gets half a pair and
// has written no file when one of them fails.
Result<KeyPair> MakeKeyPair() {
  Result<PkeyPtr> key = GenerateRsaKey();
  if (!key) return key.error();
  Result<std::string> public_key = AuthorizedKey(key->get());
  if (!public_key) return public_key.error();
  Result<std::string> private_pem = PrivateKeyPem(key->get());
  if (!private_pem) return private_pem.error();
  return KeyPair{std::move(*private_pem), std::move(*public_key)};
}

// Days since 1970-01-01 of a proleptic Gregorian date; exact over any int64
// year range the callers reach.
std::int64_t DaysFromCivil(std::int64_t y, std::int64_t m, std::int64_t d) {
  // Counting years from March puts the leap day last, so January and February belong to the year
  // before.
  y -= m <= 2 ? 1 : 0;
  // An era is 400 years, or 146097 days. Division truncates toward zero, so negative years are
  // shifted first: year -1 falls in era -1, not 0.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const std::int64_t yoe = y - era * 400;
  // The day of the March-based year, from 0: March 1 gives 0 and January 1 gives 306.
  const std::int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 719468 moves day zero to 1970-01-01. That date has era 4, year 369 and day 306, so 584388 +
  // 135080 - 719468 is 0.
  return era * 146097 + doe - 719468;
}

}  // namespace

// ssh_dir_ is built from the member home_dir_, not from the moved-from parameter, so home_dir_ has
// to stay declared before ssh_dir_ in the class.
Generator::Generator(std::string home_dir, std::string key_name, std::string ssh_host,
                     std::string host_key)
    : home_dir_(std::move(home_dir)),
      ssh_dir_(home_dir_ + "/.ssh"),
      key_name_(std::move(key_name)),
      ssh_host_(std::move(ssh_host)),
      host_key_(std::move(host_key)) {}

Result<Generator> NewGenerator(const std::string& home_dir, const std::string& key_name,
                               const std::string& ssh_host, const std::string& host_key) {
  if (home_dir.empty()) return Error::Plain("no home directory to keep SSH keys in");
  Generator generator(home_dir, key_name, ssh_host, host_key);
  if (Error err = MakeDirs(generator.ssh_dir(), kSshDirMode)) return err;
  return generator;
}

// The configuration is handled before the check for existing keys, so a pair that is already there
// still gets its entries.
Result<GenerateOutcome> Generator::GenerateKeyPair(bool over_write, bool update_config) const {
  const std::string private_path = PrivateKeyPath();
  const std::string public_path = PublicKeyPath();
  if (update_config) {
    if (Error err = UpdateSshConfig(private_path)) return err;
  }
  // Both files must be readable to be kept. If either one is not, the pair is made anew and both
  // are replaced, since a lone half could not be matched to a new one.
  if (!over_write && CanRead(private_path) && CanRead(public_path)) {
    GenerateOutcome outcome;
    // Only the public key is loaded; private_pem stays empty in this outcome.
    if (Error err = ReadFile(public_path, outcome.pair.public_key)) return err;
    outcome.already_exists = true;
    return outcome;
  }
  Result<KeyPair> pair = MakeKeyPair();
  if (!pair) return pair.error();
  // Written through a temporary file so a crash never leaves half a key, and
  // the private key gets its strict mode even when it replaces a looser file.
  if (Error err = WriteFileAtomically(private_path, pair->private_pem, kPrivateKeyMode)) {
    return err;
  }
  if (Error err = WriteFileAtomically(public_path, pair->public_key, kPublicKeyMode)) {
    return err;
  }
  return GenerateOutcome{std::move(*pair), false};
}

Error Generator::UpdateSshConfig(const std::string& private_key_path) const {
  // An empty host or key would write entries ssh cannot use.
  if (ssh_host_.empty()) return Error::Plain("no SSH host is set for the source repositories");
  if (host_key_.empty()) {
    return Error::Plain("no host key is set for the source repository SSH host");
  }
  // There is no line feed at the end because EnsureBlock adds it. The block is compared as a
  // whole, so another key path counts as a new block and the old one stays in the file.
  const std::string config_block = "Host " + ssh_host_ +
                                   "\n    PreferredAuthentications publickey\n    IdentityFile " +
                                   private_key_path;
  if (Error err = EnsureBlock(ssh_dir_ + "/config", config_block)) return err;
  // known_hosts writes a host on a port other than 22 as "[host]:port".
  const std::string known_host = "[" + ssh_host_ + "]:2022 ecdsa-sha2-nistp256 " + host_key_;
  return EnsureBlock(ssh_dir_ + "/known_hosts", known_host);
}

std::int64_t DefaultRefreshDays(bool is_workstation) {
  return is_workstation ? kWorkstationRefreshDays : kRefreshDays;
}

// The local calendar date is used only to choose the day; the result is that day's midnight in
// UTC. With a local date of 2000-03-01, which is day 11017, and 21 days, it is 11038 * 86400 =
// 953683200.
std::int64_t KeyExpiryDate(std::int64_t days, std::chrono::system_clock::time_point now) {
  const time_t seconds = std::chrono::system_clock::to_time_t(now);
  struct tm local {};
  if (localtime_r(&seconds, &local) == nullptr) {
    // Without a local date, the UTC one is the closest answer.
    gmtime_r(&seconds, &local);
  }
  // Adding whole days moves the local date by exactly that many days, so the
  // date arithmetic stays exact where a huge tm_mday would overflow mktime.
  const std::int64_t local_day =
      DaysFromCivil(local.tm_year + std::int64_t{1900}, local.tm_mon + 1, local.tm_mday);
  return (local_day + days) * kSecondsPerDay;
}

std::string KeySuffix() {
  unsigned char uuid[16];
  if (RAND_bytes(uuid, sizeof(uuid)) != 1) {
    // Drops the failure from OpenSSL's error queue so that a later, unrelated error message does
    // not pick it up.
    ERR_clear_error();
    std::random_device device;
    for (unsigned char& byte : uuid) byte = static_cast<unsigned char>(device());
  }
  // Sets the version and variant bits of a version-4 UUID: in byte 6 the high half becomes 4, so
  // ab turns into 4b, and the top two bits of byte 8 become 10.
  uuid[6] = static_cast<unsigned char>((uuid[6] & 0x0f) | 0x40);
  uuid[8] = static_cast<unsigned char>((uuid[8] & 0x3f) | 0x80);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string suffix;
  // Two bytes give four digits: 3f and 07 become "3f07". That is 65536 possible values, so a
  // suffix can repeat.
  for (int i = 0; i < 2; ++i) {
    suffix += kHex[uuid[i] >> 4];
    suffix += kHex[uuid[i] & 0x0f];
  }
  return suffix;
}

// The key name shown here carries `suffix`. A `public_key` from this code already ends in a line
// feed, so the text closes with a blank line.
void PrintRegistrationInstructions(console::Console& console, const std::string& registration_url,
                                   const std::string& suffix, const std::string& public_key) {
  std::string text = "Register your public SSH key with Cloud Source Repositories.\n\n";
  text += "\t1. Open the link below:\n";
  text += "\t\t" + registration_url + "\n";
  text += "\t2. Click the `Register SSH Key` button at the top right of the window\n";
  text += "\t3. In the `Key name` field, add the value:\n";
  text += "\t\t vyra.build." + suffix + "\n";
  text += "\t4. In the `Key` field, add the value:\n";
  text += "\t\t " + public_key + "\n";
  console.Info().Print(text);
}

}  // namespace vyra::sshkeys
