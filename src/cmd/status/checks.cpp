/*
 * Builds the facts about the local machine, from the running program and its settings to the
 * sign-in, SSH key, git host pin, proxy and workspace. A check starts with an OK verdict, fills
 * its JSON fields, and then lowers the verdict where it finds trouble, often returning at the
 * first problem. Fields are set before such a return, so the JSON keeps the same members whatever
 * the outcome. The checks read the factory and the inputs they are given, share no other state and
 * do not depend on each other's order. File reading, known-hosts parsing and fingerprinting sit in
 * helpers that work on plain text and report trouble through their return values.
 */
#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>

#include "auth/jwt.h"
#include "auth/oauth.h"
#include "cmd/status/facts.h"
#include "http/client.h"
#include "resource/workspace.h"
#include "updater/update_check.h"
#include "util/base64.h"
#include "util/sys/fd.h"
#include "util/text.h"

namespace vyra::status {
namespace {

// The key the gate makes and every git command uses.
constexpr char kKeyName[] = "vyra_build";
// The git host's SSH port, as the repository addresses and the pin name it.
constexpr char kGitPort[] = "2022";
// The key type GitHostFact looks for together with the built-in key. FindHostPin compares both, so
// an entry for the host under another type counts as a differing key.
constexpr char kHostKeyType[] = "ecdsa-sha2-nistp256";
// Files read here are small; anything larger is not what we look for.
constexpr std::size_t kMaxFileBytes = 1 << 20;

// Whole seconds since the epoch, the unit in which token and key expiries are compared here.
std::int64_t Seconds(std::chrono::system_clock::time_point time) {
  return std::chrono::duration_cast<std::chrono::seconds>(time.time_since_epoch()).count();
}

// The mask drops the file type bits that stat also puts in the mode, so a regular file's 0100600
// becomes "0600".
std::string ModeText(mode_t mode) { return fmt::format("{:04o}", mode & 07777); }

// The file's text, read without following a link at its own name; an error
// names what went wrong (errno kept for "missing").
Result<std::string> ReadSmallFile(const std::string& path, int* error_number = nullptr) {
  // O_NOFOLLOW makes the open fail when the last part of the path is a symbolic link; links among
  // the directories above it are still followed.
  sys::UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (fd.Get() < 0) {
    // Set only when the open fails. A read error or an oversized file leaves the caller's number
    // as it was, which is how GitHostFact tells a missing file from other trouble.
    if (error_number != nullptr) *error_number = errno;
    return Errorf("{}", std::strerror(errno));
  }
  std::string text;
  char buffer[8192];
  // The test is "not above the limit", so a file of exactly 1048576 bytes gets one more read,
  // which returns 0 and ends it normally. One byte more leaves the loop and gives the error below.
  while (text.size() <= kMaxFileBytes) {
    ssize_t n = read(fd.Get(), buffer, sizeof buffer);
    // A signal arriving before any data was read is no failure; the read is simply tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Errorf("{}", std::strerror(errno));
    if (n == 0) return text;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  return Errorf("larger than {} bytes", kMaxFileBytes);
}

// Undecodable text comes back as an empty string, the same as text that decodes to nothing. The
// callers treat both as "no value", so they need a single test.
std::string DecodeStandardBase64(std::string_view text) {
  auto decoded = DecodeBase64(text);
  return decoded ? *decoded : std::string();
}

std::string WithoutPadding(std::string text) {
  while (!text.empty() && text.back() == '=') text.pop_back();
  return text;
}

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Splits at runs of blanks, so leading, trailing and doubled blanks give no empty fields: " a  b "
// yields "a" and "b". The views point into `line`, whose text must outlive them.
std::vector<std::string_view> Fields(std::string_view line) {
  std::vector<std::string_view> fields;
  std::size_t at = 0;
  while (at < line.size()) {
    while (at < line.size() && IsBlank(line[at])) ++at;
    std::size_t end = at;
    while (end < line.size() && !IsBlank(line[end])) ++end;
    if (end > at) fields.push_back(line.substr(at, end - at));
    at = end;
  }
  return fields;
}

// Whether one host field of a known-hosts line names `host_port`: a
// comma-separated list of names, or "|1|salt|hash" (HMAC-SHA1 of the name).
bool HostFieldNames(std::string_view field, std::string_view host_port) {
  // A hashed name cannot be read back, so the wanted name is hashed with the entry's own salt and
  // the results are compared.
  if (field.substr(0, 3) == "|1|") {
    std::string_view rest = field.substr(3);
    const std::size_t bar = rest.find('|');
    if (bar == std::string_view::npos) return false;
    const std::string salt = DecodeStandardBase64(rest.substr(0, bar));
    const std::string hash = DecodeStandardBase64(rest.substr(bar + 1));
    // An entry whose salt or hash does not decode names no host, rather than being compared as an
    // empty value.
    if (salt.empty() || hash.empty()) return false;
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    // The salt is the HMAC key and the host with its port is the message, in the same
    // "[host]:port" form that plain entries use.
    if (HMAC(EVP_sha1(), salt.data(), static_cast<int>(salt.size()),
             reinterpret_cast<const unsigned char*>(host_port.data()), host_port.size(), digest,
             &length) == nullptr) {
      return false;
    }
    // Comparing as views covers the length too, so a stored hash that is not exactly as long as
    // the digest never matches.
    return hash == std::string_view(reinterpret_cast<const char*>(digest), length);
  }
  // Takes one name at a time and compares it whole: for "[a]:2022,[b]:2022" and "[b]:2022" the
  // first round fails, the prefix up to the comma is removed, and the second round matches.
  // Without a comma, substr takes all that is left.
  while (!field.empty()) {
    const std::size_t comma = field.find(',');
    if (field.substr(0, comma) == host_port) return true;
    if (comma == std::string_view::npos) break;
    field.remove_prefix(comma + 1);
  }
  return false;
}

// The unit grows with the time left, and the division rounds down: 5400 seconds read "in 1 h",
// 172799 read "in 47 h" and 172800 read "in 2 days". A time equal to `now` is not yet expired and
// reads "in 0 min".
std::string ExpiryWords(std::int64_t at, std::int64_t now) {
  const std::int64_t left = at - now;
  if (left < 0) return "expired " + UtcTime(at);
  if (left < 3600) return fmt::format("expires {} (in {} min)", UtcTime(at), left / 60);
  if (left < 2 * std::int64_t{86400})
    return fmt::format("expires {} (in {} h)", UtcTime(at), left / 3600);
  return fmt::format("expires {} (in {} days)", UtcTime(at), left / 86400);
}

}  // namespace

std::string_view VerdictName(Verdict verdict) {
  switch (verdict) {
    case Verdict::kOk:
      return "ok";
    case Verdict::kWarn:
      return "warn";
    // Leaves the switch for the shared return below, which also gives a value outside the
    // enumeration a name, "fail". Without a default case, the compiler can still warn when a new
    // verdict is not handled.
    case Verdict::kFail:
      break;
  }
  return "fail";
}

std::string UtcTime(std::int64_t seconds) {
  const time_t value = static_cast<time_t>(seconds);
  struct tm utc {};
  char text[64];
  // tm_year counts from 1900, so the limit is 8099 and year 10000 is the first to be printed as a
  // plain number. SignInFact depends on this for its clamped expiries, which lie far beyond that
  // year.
  if (gmtime_r(&value, &utc) == nullptr || utc.tm_year > 9999 - 1900 ||
      std::strftime(text, sizeof text, "%Y-%m-%d %H:%M UTC", &utc) == 0) {
    return std::to_string(seconds);
  }
  return text;
}

HostPin FindHostPin(std::string_view known_hosts, std::string_view host_port,
                    std::string_view key_type, std::string_view key) {
  HostPin pin;
  int number = 0;
  while (!known_hosts.empty()) {
    const std::size_t end = known_hosts.find('\n');
    std::string_view line = known_hosts.substr(0, end);
    // A last line without a newline leaves nothing to read, which ends the loop after that line
    // has been handled.
    known_hosts = end == std::string_view::npos ? std::string_view() : known_hosts.substr(end + 1);
    // Counted before any line is skipped, so the number is the one an editor shows, with comments
    // and blank lines included.
    ++number;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    const std::vector<std::string_view> fields = Fields(line);
    // Comments and marked lines (@cert-authority, @revoked) pin nothing.
    if (fields.size() < 3 || fields[0].front() == '#' || fields[0].front() == '@') continue;
    if (!HostFieldNames(fields[0], host_port)) continue;
    // Keeps the first line that names the host. When no entry matches, this is the line the user
    // is told to look at.
    if (pin.line == 0) pin.line = number;
    if (fields[1] == key_type && fields[2] == key) {
      pin.state = HostPin::State::kMatches;
      pin.line = number;
      return pin;
    }
    pin.state = HostPin::State::kDiffers;
  }
  return pin;
}

std::string KeyFingerprint(std::string_view public_key_line) {
  const std::vector<std::string_view> fields = Fields(public_key_line);
  // The line reads type, key, then an optional comment, so at least two fields are needed and the
  // second one is the key.
  if (fields.size() < 2) return {};
  const std::string blob = DecodeStandardBase64(fields[1]);
  if (blob.empty()) return {};
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  // The digest is taken over the decoded key bytes, not the base64 text, and so the comment or the
  // spacing in the file does not affect it.
  if (EVP_Digest(blob.data(), blob.size(), digest, &length, EVP_sha256(), nullptr) != 1) return {};
  return "SHA256:" +
         WithoutPadding(EncodeBase64(std::string_view(reinterpret_cast<char*>(digest), length)));
}

Fact ProgramFact(const cmdutil::Factory& factory, const LocalInputs& in) {
  Fact fact{"program", "program"};
  fact.fields["version"] = in.version;
  fact.fields["path"] = in.program_path;
  // Only what an earlier check stored: this command downloads nothing.
  const std::string stored = factory.config->UpdateCheckVersion();
  const std::int64_t checked = factory.config->UpdateCheckTime();
  // Stays false when either version has no readable parts, so an unparsable or unrecorded version
  // never produces an update notice.
  bool newer = false;
  auto current = updater::extractVersionParts(in.version);
  auto known = updater::extractVersionParts(stored);
  if (current && known) newer = *known > *current;
  fact.fields["newer_version"] = newer ? stored : "";
  fact.fields["last_update_check"] = checked;
  fact.text = fmt::format("vyra {} at {}", in.version,
                          in.program_path.empty() ? "(path unknown)" : in.program_path);
  if (newer) {
    fact.verdict = Verdict::kWarn;
    fact.text += fmt::format("; release {} is known to be newer: vyra update", stored);
  } else {
    // A recorded time of 0 or less counts as no check made, and the date is then left out.
    fact.text += checked > 0 ? "; no newer release recorded, last update check " + UtcTime(checked)
                             : "; no newer release recorded";
  }
  return fact;
}

Fact SettingsFact(const cmdutil::Factory& factory) {
  Fact fact{"settings", "settings"};
  const std::string path = factory.home + "/" + std::string(settings::kSettingsFileName);
  fact.fields["path"] = path;
  // Through a link, as the start-up reads it.
  struct stat st {};
  // A file that cannot be examined for any reason is reported as not existing; the text carries
  // the system's own message to tell the cases apart.
  if (stat(path.c_str(), &st) != 0) {
    fact.fields["exists"] = false;
    fact.fields["mode"] = "";
    fact.verdict = Verdict::kFail;
    fact.text = fmt::format("{}: {}", path, std::strerror(errno));
    fact.hint = RunHint("vyra login");
    return fact;
  }
  fact.fields["exists"] = true;
  fact.fields["mode"] = ModeText(st.st_mode);
  fact.text = fmt::format("{} (mode {})", path, ModeText(st.st_mode));
  // It holds the sign-in's tokens.
  if ((st.st_mode & 077) != 0) {
    fact.verdict = Verdict::kFail;
    fact.text += ": others may read the stored sign-in";
    fact.hint = RunHint("chmod 600 " + path);
  }
  return fact;
}

Fact SignInFact(const cmdutil::Factory& factory, const LocalInputs& in) {
  Fact fact{"sign_in", "sign-in"};
  const settings::Config& config = *factory.config;
  const std::string id_token = config.IdentityToken();
  const bool stored = cmdutil::HasIdentityToken(id_token);
  const bool refresh_held = !config.RefreshToken().empty();
  // The fields are filled in with what is known before the token is decoded, so a missing or
  // unreadable sign-in still gives complete JSON.
  fact.fields["lite"] = factory.lite;
  fact.fields["signed_in"] = stored;
  fact.fields["refresh_token_held"] = refresh_held;
  fact.fields["email"] = "";
  fact.fields["id_token_expires_at"] = 0;
  fact.fields["id_token_expired"] = false;
  if (!stored) {
    fact.verdict = Verdict::kFail;
    fact.text = "not signed in: Lite mode, commands that need the platform are hidden";
    fact.hint = RunHint("vyra login");
    return fact;
  }
  Result<std::string> email = auth::SignedInEmail(config);
  Result<nlohmann::json> claims = DecodeJwtClaims(id_token);
  // Either failure makes the sign-in unusable, and the email error is the one shown when both
  // fail.
  if (!email || !claims) {
    fact.verdict = Verdict::kFail;
    fact.text = "the stored sign-in cannot be read: " +
                (email ? claims.error().Text() : email.error().Text());
    fact.hint = RunHint("vyra login");
    return fact;
  }
  fact.fields["email"] = *email;
  // Zero stands for "no expiry" and is what remains when the claim is missing or is not a finite
  // number; the text below tests for it.
  std::int64_t expires = 0;
  auto exp = claims->find("exp");
  if (exp != claims->end() && exp->is_number() && std::isfinite(exp->get<double>())) {
    // The claim may be a fraction or a huge number. It is cut to whole seconds and held within
    // 9e15 either way before the cast, because converting a double that does not fit the integer
    // type is undefined.
    const double value = std::trunc(exp->get<double>());
    // Beyond what a calendar names, the token never expires in practice.
    expires = value > 9e15 ? static_cast<std::int64_t>(9e15)
                           : (value < -9e15 ? static_cast<std::int64_t>(-9e15)
                                            : static_cast<std::int64_t>(value));
  }
  // The gate's own test, so both say the same.
  const bool current = auth::CheckLoggedIn(id_token, in.now).current;
  fact.fields["id_token_expires_at"] = expires;
  // Taken from the gate's test, not from comparing `expires` with the clock, so the JSON flag
  // follows what the other commands will decide.
  fact.fields["id_token_expired"] = !current;
  fact.text =
      (email->empty() ? std::string("signed in") : *email) + "; ID token " +
      (expires == 0 ? std::string("has no expiry") : ExpiryWords(expires, Seconds(in.now))) + "; " +
      (refresh_held ? "refresh token held" : "no refresh token");
  // A held refresh token makes an expired ID token a warning; without one the user has to sign in
  // again, so it is a failure with a hint.
  if (!current) {
    // The next command renews it unasked when it can.
    fact.verdict = refresh_held ? Verdict::kWarn : Verdict::kFail;
    fact.text += refresh_held ? " (the next command renews the ID token)" : "";
    if (!refresh_held) fact.hint = RunHint("vyra login");
  }
  if (factory.lite) {
    fact.text += "; Lite mode (--lite): the sign-in is not used";
  }
  return fact;
}

Fact SshKeyFact(const cmdutil::Factory& factory, const LocalInputs& in) {
  Fact fact{"ssh_key", "SSH key"};
  const std::string path = factory.home + "/.ssh/" + kKeyName;
  fact.fields["path"] = path;
  fact.fields["exists"] = false;
  fact.fields["mode"] = "";
  fact.fields["fingerprint"] = "";
  const std::int64_t expire_at = factory.config->SshKeysExpireAt();
  fact.fields["expires_at"] = expire_at;
  // With no recorded expiry this stays false, although the check still fails further down; the
  // zero in expires_at tells the two cases apart.
  fact.fields["expired"] = expire_at != 0 && expire_at < Seconds(in.now);
  // Set ahead of the tests because most failures below share this remedy. The permissions case
  // replaces it, and the successful end clears it.
  fact.hint = RunHint("vyra login git");

  // Through a link, as ssh reads it.
  struct stat st {};
  // A directory or other special file at this path counts as no key.
  if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    fact.verdict = Verdict::kFail;
    fact.text = fmt::format("no key at {}", path);
    return fact;
  }
  fact.fields["exists"] = true;
  fact.fields["mode"] = ModeText(st.st_mode);
  fact.text = fmt::format("{} (mode {})", path, ModeText(st.st_mode));
  Result<std::string> public_key = ReadSmallFile(path + ".pub");
  const std::string fingerprint = public_key ? KeyFingerprint(*public_key) : std::string();
  fact.fields["fingerprint"] = fingerprint;
  // Covers a .pub file that could not be read as well as one whose second field does not decode to
  // a key.
  if (fingerprint.empty()) {
    fact.verdict = Verdict::kFail;
    fact.text += fmt::format("; no public key in {}.pub", path);
    return fact;
  }
  fact.text += " " + fingerprint;
  // As the gate decides: no recorded expiry or a past one makes it replace
  // the key, which then has to be registered again.
  if (expire_at == 0) {
    fact.verdict = Verdict::kFail;
    fact.text += "; no expiry recorded: the next command replaces the key";
    return fact;
  }
  // The expiry is added before it is judged, so the text names the date for a key that has expired
  // as well as for one still valid.
  fact.text += "; " + ExpiryWords(expire_at, Seconds(in.now));
  if (expire_at < Seconds(in.now)) {
    fact.verdict = Verdict::kFail;
    return fact;
  }
  // ssh refuses a private key that others may read.
  if ((st.st_mode & 077) != 0) {
    fact.verdict = Verdict::kFail;
    fact.text += ": others may read the private key, which ssh refuses";
    fact.hint = RunHint("chmod 600 " + path);
    return fact;
  }
  // Only a key that passed all the tests gets here, and a fact in order must not carry the remedy
  // set at the start.
  fact.hint.clear();
  return fact;
}

Fact GitHostFact(const cmdutil::Factory& factory) {
  Fact fact{"git_host", "git host"};
  const std::string& host = factory.endpoints.csr_ssh_host;
  const std::string& key = factory.endpoints.csr_host_key;
  // Known-hosts files write a host on a port other than 22 as "[host]:port", so the lookup needs
  // the brackets while the address shown to the user does not.
  const std::string host_port = "[" + host + "]:" + kGitPort;
  const std::string known_hosts = factory.home + "/.ssh/known_hosts";
  fact.fields["address"] = host + ":" + kGitPort;
  fact.fields["known_hosts"] = known_hosts;
  fact.fields["pinned"] = false;
  fact.fields["matches_built_in"] = false;
  fact.fields["line"] = 0;
  if (host.empty() || key.empty()) {
    fact.verdict = Verdict::kFail;
    fact.text = "no git host or host key is set (VYRA_CSR_SSH_HOST, VYRA_CSR_HOST_KEY)";
    fact.hint = "Set VYRA_CSR_SSH_HOST and VYRA_CSR_HOST_KEY, or unset both for the built-in ones";
    return fact;
  }
  fact.text = host + ":" + kGitPort;
  int error_number = 0;
  Result<std::string> text = ReadSmallFile(known_hosts, &error_number);
  // A missing file is the normal state before the first git command and goes on as empty text,
  // which ends as "absent". Other errors stop here, since nothing can be said about a pin in a
  // file that was not read.
  if (!text && error_number != ENOENT) {
    fact.verdict = Verdict::kFail;
    fact.text += fmt::format("; {}: {}", known_hosts, text.error().Text());
    fact.hint = "Check the permissions of " + known_hosts;
    return fact;
  }
  // The lookup works on views of text that may be a temporary ending with this statement. That
  // holds because HostPin keeps only a state and a number, no views.
  const HostPin pin = FindHostPin(text ? *text : "", host_port, kHostKeyType, key);
  fact.fields["pinned"] = pin.state != HostPin::State::kAbsent;
  fact.fields["matches_built_in"] = pin.state == HostPin::State::kMatches;
  fact.fields["line"] = pin.line;
  switch (pin.state) {
    case HostPin::State::kMatches:
      fact.text += "; pinned host key matches the built-in one";
      break;
    case HostPin::State::kAbsent:
      // The first git command repairs this and asks to try again.
      fact.verdict = Verdict::kWarn;
      fact.text +=
          fmt::format("; no host key pinned in {}: the next git command pins it", known_hosts);
      break;
    case HostPin::State::kDiffers:
      // Never repaired for the user: an attack looks the same.
      fact.verdict = Verdict::kFail;
      fact.text += fmt::format("; the key pinned in {} line {} differs from the built-in one",
                               known_hosts, pin.line);
      fact.hint = fmt::format(
          "This may be an attack on your connection; remove line {} of {} only when the "
          "platform has announced a new host key",
          pin.line, known_hosts);
      break;
  }
  return fact;
}

Fact ProxyFact(const cmdutil::Factory& factory) {
  Fact fact{"proxy", "proxy"};
  const http::HttpsProxySettings proxy = http::HttpsProxyFromEnv(factory.env);
  fact.fields["variable"] = "";
  fact.fields["address"] = "";
  fact.fields["no_proxy_variable"] = proxy.no_proxy_variable;
  fact.fields["no_proxy"] = proxy.no_proxy;
  // Built once and added to the text of each outcome, including a faulty proxy setting, so the
  // exceptions in force are shown either way.
  const std::string no_proxy =
      proxy.no_proxy_variable.empty()
          ? std::string()
          : fmt::format("; {}={}", proxy.no_proxy_variable, proxy.no_proxy);
  // The proxy setting could not be used. The variable and address fields stay empty, and the error
  // text says what is wrong.
  if (!proxy.proxy) {
    fact.verdict = Verdict::kFail;
    fact.text = proxy.proxy.error().Text() + no_proxy;
    fact.hint = "Correct or unset the proxy variable";
    return fact;
  }
  if (!proxy.proxy->via_proxy) {
    fact.text = "none: no HTTPS_PROXY or https_proxy set, connections go direct" + no_proxy;
    return fact;
  }
  // The address without any credentials it was given with.
  fact.fields["variable"] = proxy.proxy->variable;
  fact.fields["address"] = proxy.proxy->proxy;
  fact.text =
      fmt::format("{} from {}{}", proxy.proxy->proxy, proxy.proxy->variable,
                  no_proxy.empty() ? "; no NO_PROXY: every connection goes through it" : no_proxy);
  return fact;
}

Fact WorkspaceFact(const cmdutil::Factory& factory) {
  Fact fact{"workspace", "workspace"};
  const std::string& root = factory.workspace.root_dir;
  fact.fields["root"] = root;
  std::vector<std::string> organisations;
  std::vector<std::string> products;
  // The dot decides the kind: a name like "acme" goes to the organisations, and one like
  // "acme.shop" to the products.
  for (auto& name : resource::ListWorkspaceResources(root, true, false)) {
    (name.find('.') == std::string::npos ? organisations : products).push_back(std::move(name));
  }
  // Goes into the JSON only. The verdict rests on whether an organisation was found, not on this
  // field.
  fact.fields["exists"] = access(root.c_str(), F_OK) == 0;
  fact.fields["organisations"] = organisations;
  fact.fields["products"] = products;
  // Joins names with ", " and puts none before the first: "a" and "b" become "a, b".
  auto listed = [](const std::vector<std::string>& names) {
    std::string text;
    for (const auto& name : names) text += (text.empty() ? "" : ", ") + name;
    return text;
  };
  fact.text = root;
  if (organisations.empty()) {
    fact.verdict = Verdict::kFail;
    fact.text += ": no organisation fetched";
    fact.hint = RunHint("vyra get <organisation>");
    return fact;
  }
  fact.text += fmt::format("; {} {} ({})", organisations.size(),
                           organisations.size() == 1 ? "organisation" : "organisations",
                           listed(organisations));
  // Having no products is reported but leaves the verdict at OK; only a missing organisation fails
  // this check.
  fact.text += products.empty()
                   ? "; no products"
                   : fmt::format("; {} {} ({})", products.size(),
                                 products.size() == 1 ? "product" : "products", listed(products));
  return fact;
}

}  // namespace vyra::status
