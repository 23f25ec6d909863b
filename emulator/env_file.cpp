/*
 * Builds the environment settings that point the client at an emulator and reads back the file
 * that holds them. Three functions each return a map for one group of addresses: the gRPC
 * services, the web endpoints and the SSH git host. EnvText turns a map with any of these settings
 * into export lines, in the order of one name list and quoted for the shell. ReadRunningEnv goes
 * the other way: it returns the saved text only when the pid file beside it names a process that
 * still exists.
 */
#include "emulator/env_file.h"

#include <signal.h>

#include <cerrno>
#include <vector>

#include "emulator/git_http.h"
#include "emulator/git_repos.h"
#include "emulator/release_bucket.h"
#include "util/file_text.h"

namespace vyra::emulator {
namespace {

// Fixed order, so the file reads the same on every start.
const std::vector<std::string>& SettingNames() {
  // EnvText walks this list, not the map, so a setting missing here is left out of the text
  // without an error. Add each new setting here as well as in the function that fills it.
  static const std::vector<std::string> names = {"VYRA_DBD_HOST",
                                                 "VYRA_PRODUCTS_HOST",
                                                 "VYRA_GEN_HOST",
                                                 "VYRA_GENLITE_HOST",
                                                 "VYRA_TEMPLATES_HOST",
                                                 "VYRA_CA_FILE",
                                                 "VYRA_GOOGLE_ACCOUNTS_URL",
                                                 "VYRA_GOOGLE_TOKEN_URL",
                                                 "VYRA_GOOGLE_ISSUER",
                                                 "VYRA_LOOPBACK_CLIENT_ID",
                                                 "VYRA_LOOPBACK_CLIENT_SECRET",
                                                 "VYRA_CODEPAGE_CLIENT_ID",
                                                 "VYRA_CODEPAGE_CLIENT_SECRET",
                                                 "VYRA_CLI_WEB_URL",
                                                 "VYRA_PUBLIC_WEBSITE_URL",
                                                 "VYRA_CSR_WEB_URL",
                                                 "VYRA_CSR_SSH_HOST",
                                                 "VYRA_CSR_HOST_KEY",
                                                 "VYRA_GOOGLEAPIS_REPO_URL",
                                                 "VYRA_STORAGE_API_URL",
                                                 "VYRA_STORAGE_DOWNLOAD_URL",
                                                 "VYRA_RELEASE_BUCKET"};
  return names;
}

}  // namespace

std::string ShellQuote(std::string_view value) {
  // An empty value starts as not safe, so it comes out as '' and still counts as a word.
  bool safe = !value.empty();
  for (char c : value) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              std::string_view("_-./:@%+=,").find(c) != std::string_view::npos;
    if (!ok) safe = false;
  }
  if (safe) return std::string(value);
  std::string quoted = "'";
  for (char c : value) {
    if (c == '\'') {
      // Nothing can be escaped inside single quotes, so this closes the quote, adds an escaped one
      // and opens it again: it's becomes 'it'\''s'.
      quoted += "'\\''";
    } else {
      quoted += c;
    }
  }
  return quoted + "'";
}

std::map<std::string, std::string> EnvSettings(const std::string& host,
                                               const std::string& ca_file) {
  std::map<std::string, std::string> settings;
  for (const char* name : {"VYRA_DBD_HOST", "VYRA_PRODUCTS_HOST", "VYRA_GEN_HOST",
                           "VYRA_GENLITE_HOST", "VYRA_TEMPLATES_HOST"}) {
    settings[name] = host;
  }
  settings["VYRA_CA_FILE"] = ca_file;
  return settings;
}

// The same web address by the name "localhost": git's TLS layer matches a
// certificate only by DNS name, never by IP address, and the certificate
// names both.
static std::string GitWebUrl(const std::string& web_url) {
  const std::string numeric = "https://127.0.0.1:";
  if (web_url.rfind(numeric, 0) != 0) return web_url;
  return "https://localhost:" + web_url.substr(numeric.size());
}

std::map<std::string, std::string> WebEnvSettings(const std::string& web_url,
                                                  const OAuthClient& loopback,
                                                  const OAuthClient& code_page) {
  // The client adds the paths itself ("/token", "/o/oauth2/auth/...",
  // "/authcode.html", "/user/ssh_keys"), so every address is the bare base.
  return {
      {"VYRA_GOOGLE_ACCOUNTS_URL", web_url},
      {"VYRA_GOOGLE_TOKEN_URL", web_url},
      // The "iss" of the identity tokens the emulator signs.
      {"VYRA_GOOGLE_ISSUER", web_url},
      {"VYRA_LOOPBACK_CLIENT_ID", loopback.id},
      {"VYRA_LOOPBACK_CLIENT_SECRET", loopback.secret},
      {"VYRA_CODEPAGE_CLIENT_ID", code_page.id},
      {"VYRA_CODEPAGE_CLIENT_SECRET", code_page.secret},
      {"VYRA_CLI_WEB_URL", web_url},
      {"VYRA_PUBLIC_WEBSITE_URL", web_url},
      {"VYRA_CSR_WEB_URL", web_url},
      {"VYRA_GOOGLEAPIS_REPO_URL", GitWebUrl(web_url) + kGitHttpPrefix + kGoogleapisRepo},
      {"VYRA_STORAGE_API_URL", web_url},
      {"VYRA_STORAGE_DOWNLOAD_URL", web_url},
      {"VYRA_RELEASE_BUCKET", kReleaseBucket},
  };
}

std::map<std::string, std::string> GitHostEnvSettings(const std::string& ssh_host,
                                                      const std::string& host_key) {
  return {{"VYRA_CSR_SSH_HOST", ssh_host}, {"VYRA_CSR_HOST_KEY", host_key}};
}

std::string EnvText(const std::map<std::string, std::string>& settings) {
  std::string text;
  for (const auto& name : SettingNames()) {
    auto found = settings.find(name);
    // A name absent from the map gets no line at all rather than an empty export.
    if (found != settings.end()) text += "export " + name + "=" + ShellQuote(found->second) + "\n";
  }
  return text;
}

std::string EnvFilePath(const std::string& data_dir) { return data_dir + "/env"; }

std::string PidFilePath(const std::string& data_dir) { return data_dir + "/emulator.pid"; }

Result<std::string> ReadRunningEnv(const std::string& data_dir) {
  auto pid_text = ReadFileText(PidFilePath(data_dir));
  auto env = ReadFileText(EnvFilePath(data_dir));
  // Both files must be readable, since either one alone does not show a running emulator.
  if (!pid_text || !env) return Errorf("no emulator is running with data dir {}", data_dir);
  long pid = 0;
  try {
    // stol stops at the first character that is not a digit, so a trailing newline does no harm.
    // It throws on text without a number and on one too large for a long; both end in the same
    // error.
    pid = std::stol(*pid_text);
  } catch (const std::exception&) {
    return Errorf("{} does not hold a process id", PidFilePath(data_dir));
  }
  // Signal 0 delivers nothing and only asks whether the process exists. Only ESRCH means it is
  // gone; a failure such as EPERM still proves a process is there. The test for pid <= 0 comes
  // first because kill takes such values as process groups.
  if (pid <= 0 || (kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH)) {
    return Errorf("the emulator of data dir {} (process {}) is no longer running", data_dir, pid);
  }
  return *env;
}

}  // namespace vyra::emulator
