// `vyra status` against the emulator: one line a fact with its verdict, the
// first failure with what fixes it, bounded waits when peers are down, and
// nothing changed on the way.
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "e2e/emulator_control.h"
#include "e2e/emulator_process.h"
#include "e2e/signed_in.h"
#include "e2e/tinyproxy.h"
#include "e2e/vyra_env.h"
#include "support/run_process.h"

namespace vyra::testing {
namespace {

namespace fs = std::filesystem;

bool Has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// The output line that starts with `mark` and names `title` ("FAIL sign-in").
std::string Line(const std::string& out, const std::string& title) {
  // Walks the text line by line. On a last line without a newline, find gives npos, substr cuts
  // the length to what is left, and the loop stops after that line.
  std::size_t start = 0;
  while (start < out.size()) {
    const std::size_t end = out.find('\n', start);
    const std::string line = out.substr(start, end - start);
    // The verdict and its padding fill the first five columns, so a title begins at index 5. The
    // two spaces after it make the match cover the whole title: "sign-in" is not found in the line
    // of "sign-in service", where one space and an "s" follow. The size check keeps compare from
    // throwing on a line shorter than the verdict column.
    if (line.size() > 5 && line.compare(5, title.size() + 2, title + "  ") == 0) return line;
    if (end == std::string::npos) break;
    start = end + 1;
  }
  // An empty result needs no special care from callers: its first four characters are an empty
  // string, which equals no verdict, so the expectation fails and prints the output.
  return {};
}

// Every file under `dir` with its contents and mode, to show nothing changed.
std::map<std::string, std::string> Snapshot(const std::string& dir) {
  // Keyed by path, so a file that was added or removed makes two snapshots differ just as a
  // changed one does.
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    const std::string path = entry.path().string();
    // Leaves out what lies inside the workspace. The slash at the end matters: the workspace
    // folder's own entry has none, so its presence and mode are still compared.
    if (path.find("/vyra.build/") != std::string::npos) continue;
    struct stat st {};
    // lstat describes a link itself and not its target, and st_mode holds the file type beside the
    // permissions, so a file replaced by a link shows up too.
    lstat(path.c_str(), &st);
    files[path] = std::to_string(st.st_mode) + ":" +
                  (entry.is_regular_file() ? ReadFile(path) : std::string("<dir>"));
  }
  return files;
}

// A builder signed in with a registered key and one organisation fetched:
// everything the cycle needs.
class Status : public SignedIn {
 protected:
  // The SignedIn constructor has already written the settings file with the tokens "access" and
  // "refresh". They are swapped for recognisable texts before the first run, because such common
  // words appear in ordinary output and a search for them would prove nothing.
  void SetUp() override {
    // Stored tokens that must never show.
    const std::string path = vyra_.home() + "/.vyra.yaml";
    std::string settings = ReadFile(path);
    // The length 20 covers "access_token: access", 14 characters of key and separator and 6 of
    // value; the 22 below covers "refresh_token: refresh" in the same way. If the settings written
    // by SignedIn change, replace throws on a text that is not found.
    settings.replace(settings.find("access_token: access"), 20, "access_token: SECRET-ACCESS-1");
    settings.replace(settings.find("refresh_token: refresh"), 22,
                     "refresh_token: SECRET-REFRESH-1");
    WriteFile(path, settings);
    // The tests expect status to report mode 0600 for this file, so it is set here explicitly.
    chmod(path.c_str(), 0600);
    // The order matters. MakeAndRegisterKey begins with a `get` that must fail for want of a
    // registered key, and the `get` below can succeed only once the key is registered. It also
    // fetches the "acme" organisation that the workspace checks look for.
    MakeAndRegisterKey();
    ProcessResult got = vyra_.Run({"get", "acme"});
    ASSERT_EQ(got.exit_code, 0) << got.out << got.err;
  }

  ProcessResult RunStatus(const std::vector<std::string>& flags = {}) {
    std::vector<std::string> args = {"status"};
    args.insert(args.end(), flags.begin(), flags.end());
    return vyra_.Run(args);
  }

  // Swaps the stored identity token for one with the given claims and leaves the other settings
  // alone. The replaced part runs from the key to the end of its line, so the length of the old
  // value does not matter and the indentation stays.
  void SetIdentityToken(const std::string& claims) {
    const std::string path = vyra_.home() + "/.vyra.yaml";
    std::string settings = ReadFile(path);
    const std::size_t at = settings.find("id_token: ");
    settings.replace(at, settings.find('\n', at) - at, "id_token: " + Token(claims));
    WriteFile(path, settings);
  }

  // Removes the whole line, from its indentation to its newline, so that the remaining file is
  // still well-formed YAML. Together with an expired identity token this leaves no way to renew
  // the sign-in.
  void RemoveRefreshToken() {
    const std::string path = vyra_.home() + "/.vyra.yaml";
    std::string settings = ReadFile(path);
    const std::size_t at = settings.find("    refresh_token: ");
    settings.erase(at, settings.find('\n', at) + 1 - at);
    WriteFile(path, settings);
  }

  // Pins another ECDSA P-256 key for the git host, as a host in the middle
  // would have it.
  void PinAnotherHostKey() {
    // The file must already hold the emulator's key, which the git work in SetUp has pinned. Only
    // the key text is exchanged below, so the host name and key type on that line stay valid and
    // the key alone differs.
    const std::string known_hosts = vyra_.home() + "/.ssh/known_hosts";
    std::string pinned = ReadFile(known_hosts);
    const std::string host_key = emulator_.settings().at("VYRA_CSR_HOST_KEY");
    const std::string other_file = vyra_.home() + "/other_host_key";
    // An empty passphrase keeps ssh-keygen from asking for one. It also asks before overwriting a
    // file, so this helper is meant to run once in a home folder.
    ProcessResult made = RunProcess(
        {"/usr/bin/ssh-keygen", "-q", "-t", "ecdsa", "-b", "256", "-N", "", "-f", other_file},
        {{"PATH", "/usr/bin:/bin"}}, "");
    ASSERT_EQ(made.exit_code, 0) << made.err;
    std::string other = ReadFile(other_file + ".pub");
    // A public key file reads "type key comment". The first cut drops the type and the second
    // drops the comment, which leaves the key text alone.
    other = other.substr(other.find(' ') + 1);
    other = other.substr(0, other.find(' '));
    pinned.replace(pinned.find(host_key), host_key.size(), other);
    WriteFile(known_hosts, pinned);
  }
};

TEST_F(Status, EverythingInOrderIsOneScreenOfFactsAndChangesNothing) {
  EmulatorControl control(emulator_);
  // SetUp has already called the platform for its `get`. Clearing the log leaves just the requests
  // of the status run for the check at the end.
  control.ClearRequests();
  const auto before = Snapshot(vyra_.home());
  ProcessResult result = RunStatus();
  ASSERT_EQ(result.exit_code, 0) << result.out << result.err;
  EXPECT_EQ(result.err, "");

  // The lines in their order, each led by its verdict in words.
  const std::vector<std::string> titles = {
      "program",        "settings",        "sign-in",           "SSH key",
      "git host",       "proxy",           "dbd service",       "products service",
      "gen service",    "genlite service", "templates service", "sign-in service",
      "release bucket", "workspace"};
  // Holds where the previous title's line was found. Each line must lie at or after it, so a
  // missing line and a wrong order give separate messages.
  std::size_t at = 0;
  for (const auto& title : titles) {
    const std::string line = Line(result.out, title);
    ASSERT_FALSE(line.empty()) << title << "\n" << result.out;
    EXPECT_EQ(line.substr(0, 5), "ok   ") << line;
    const std::size_t found = result.out.find(line);
    EXPECT_GE(found, at) << title << " out of order\n" << result.out;
    at = found;
  }
  EXPECT_FALSE(Has(result.out, "HINT")) << result.out;

  EXPECT_TRUE(Has(Line(result.out, "program"), std::string("at ") + VYRA_BINARY)) << result.out;
  EXPECT_TRUE(Has(Line(result.out, "settings"), vyra_.home() + "/.vyra.yaml (mode 0600)"));
  // The token's exp is 4102444800 seconds, which is midnight UTC on the first day of 2100, far
  // enough ahead for the token to count as valid.
  EXPECT_TRUE(Has(Line(result.out, "sign-in"),
                  "builder@acme.example; ID token expires 2100-01-01 "
                  "00:00 UTC"))
      << result.out;
  EXPECT_TRUE(Has(Line(result.out, "sign-in"), "refresh token held"));
  EXPECT_TRUE(
      Has(Line(result.out, "SSH key"), vyra_.home() + "/.ssh/vyra_build (mode 0600) SHA256:"));
  EXPECT_TRUE(Has(Line(result.out, "git host"), "pinned host key matches the built-in one"));
  EXPECT_TRUE(Has(Line(result.out, "proxy"), "none"));
  // The line carries the address, the setting that chose it and the call that was answered. The
  // time taken varies, so the match stops before it.
  EXPECT_TRUE(Has(Line(result.out, "products service"),
                  emulator_.settings().at("VYRA_PRODUCTS_HOST") +
                      " (VYRA_PRODUCTS_HOST): ListOrganisations answered in "))
      << result.out;
  EXPECT_TRUE(Has(Line(result.out, "dbd service"), "GetOperation answered in "));
  EXPECT_TRUE(Has(Line(result.out, "templates service"), "GenerateProtoKickstarter answered in "));
  // For this service status tells whether it can be reached and names no call, unlike the three
  // services above.
  EXPECT_TRUE(Has(Line(result.out, "gen service"), ": reachable in "));
  EXPECT_TRUE(
      Has(Line(result.out, "workspace"), vyra_.home() + "/vyra.build; 1 organisation (acme)"));

  // No secret shows, and nothing was renewed, made or written.
  EXPECT_FALSE(Has(result.out, "SECRET-")) << result.out;
  const std::string id_token = Token(R"({"email":"builder@acme.example","exp":4102444800})");
  // Looks for the first 20 characters after the first dot, where the claims begin. The header
  // before the dot is the same for each token made here, and a short piece also catches a token
  // that is printed cut off.
  EXPECT_FALSE(Has(result.out, id_token.substr(id_token.find('.') + 1, 20))) << result.out;
  EXPECT_EQ(Snapshot(vyra_.home()), before);
  // Only calls that change nothing, each as the signed-in user.
  const emulator::v1::RequestLog log = control.Requests();
  for (const auto& request : log.requests()) {
    // The logged name is a path such as "/package.Service/Method"; what follows the last slash is
    // the method.
    const std::string method = request.method().substr(request.method().rfind('/') + 1);
    EXPECT_TRUE(method == "ListOrganisations" || method == "GetOperation" ||
                method == "GenerateProtoKickstarter")
        << request.method();
    EXPECT_EQ(request.authorization().rfind("Bearer ", 0), 0u) << request.method();
  }
}

// What goes wrong, and what the first failing line says fixes it.
TEST_F(Status, TheFirstFailureNamesWhatFixesIt) {
  // One way to break the set-up and what status must say about it. In the table an empty hint goes
  // with the verdict "warn" and exit code 0, as a warning does not make the command fail.
  struct Case {
    std::string name;
    std::function<void()> break_it;
    int exit_code;
    std::string title;  // the line to look at
    std::string verdict;
    std::string says;
    std::string hint;  // empty: no hint line
  };
  // Taken once, after SetUp and before the first case, so that each case can start again from the
  // same working state.
  const std::string settings = ReadFile(vyra_.home() + "/.vyra.yaml");
  const std::string key = ReadFile(vyra_.home() + "/.ssh/vyra_build");
  const std::string known_hosts = ReadFile(vyra_.home() + "/.ssh/known_hosts");
  const std::string organisation = vyra_.home() + "/vyra.build/acme";
  auto restore = [&] {
    // One case moves the organisation away instead of deleting it, so it can be put back without
    // another fetch. In the other cases the folder is still there and nothing is renamed.
    if (!fs::exists(organisation)) fs::rename(organisation + ".away", organisation);
    WriteFile(vyra_.home() + "/.vyra.yaml", settings);
    WriteFile(vyra_.home() + "/.ssh/vyra_build", key);
    // One case sets this mode to 0644 and another deletes the file, so the mode is restored along
    // with the contents. Otherwise a later case would fail on the SSH key first.
    chmod((vyra_.home() + "/.ssh/vyra_build").c_str(), 0600);
    WriteFile(vyra_.home() + "/.ssh/known_hosts", known_hosts);
  };
  EmulatorControl control(emulator_);
  const std::vector<Case> cases = {
      {"expired sign-in without a refresh token",
       [&] {
         // An exp of 1 is one second after the epoch, shown as 1970-01-01 00:00 because seconds
         // are not printed. Removing the refresh token as well is what makes this a failure; the
         // next case keeps it and gets a warning.
         SetIdentityToken(R"({"email":"builder@acme.example","exp":1})");
         RemoveRefreshToken();
       },
       1, "sign-in", "FAIL", "ID token expired 1970-01-01 00:00 UTC; no refresh token",
       "Run `vyra login`"},
      // The next command renews it unasked, so it is no failure.
      {"expired sign-in with a refresh token",
       [&] { SetIdentityToken(R"({"email":"builder@acme.example","exp":1})"); }, 0, "sign-in",
       "warn", "(the next command renews the ID token)", ""},
      {"no SSH key", [&] { fs::remove(vyra_.home() + "/.ssh/vyra_build"); }, 1, "SSH key", "FAIL",
       "no key at " + vyra_.home() + "/.ssh/vyra_build", "Run `vyra login git`"},
      {"a private key others may read",
       [&] { chmod((vyra_.home() + "/.ssh/vyra_build").c_str(), 0644); }, 1, "SSH key", "FAIL",
       "(mode 0644)", "Run `chmod 600 " + vyra_.home() + "/.ssh/vyra_build`"},
      {"an expired SSH key",
       [&] {
         const std::string path = vyra_.home() + "/.vyra.yaml";
         std::string text = ReadFile(path);
         // Skips the 11 characters of "expire_at: " to reach the value. The new value, 1000
         // seconds, is 16 minutes and 40 seconds after the epoch, hence the expected 00:16.
         const std::size_t at = text.find("expire_at: ") + 11;
         text.replace(at, text.find('\n', at) - at, "1000");
         WriteFile(path, text);
       },
       1, "SSH key", "FAIL", "expired 1970-01-01 00:16 UTC", "Run `vyra login git`"},
      {"no organisation fetched", [&] { fs::rename(organisation, organisation + ".away"); }, 1,
       "workspace", "FAIL", "no organisation fetched", "Run `vyra get <organisation>`"},
      {"a changed host key", [&] { PinAnotherHostKey(); }, 1, "git host", "FAIL",
       "line 1 differs from the built-in one", "This may be an attack on your connection"},
      {"no host key pinned", [&] { fs::remove(vyra_.home() + "/.ssh/known_hosts"); }, 0, "git host",
       "warn", "the next git command pins it", ""},
      {"the platform refuses the sign-in",
       [&] {
         emulator::v1::Faults faults;
         faults.set_fail_method("ListOrganisations");
         // Status must read a failure with this code as a refused sign-in, so its hint is to log
         // in again and not to check the address.
         faults.set_fail_code(16);
         faults.set_fail_message("token revoked");
         control.SetFaults(faults);
       },
       1, "products service", "FAIL", "ListOrganisations refused the sign-in", "Run `vyra login`"},
      {"a service that never answers",
       [&] {
         emulator::v1::Faults faults;
         // The service can still be reached but this call gets no reply, so the run ends only
         // because status limits its own wait. The hint then names the setting of the address, as
         // a new sign-in would not help.
         faults.set_hang_method("GetOperation");
         control.SetFaults(faults);
       },
       1, "dbd service", "FAIL", "no answer to GetOperation", "VYRA_DBD_HOST"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Breaks things before the snapshot is taken, so the breakage itself, including the key files
    // that PinAnotherHostKey makes, does not count as a change made by status.
    c.break_it();
    const auto before = Snapshot(vyra_.home());
    const auto started = std::chrono::steady_clock::now();
    ProcessResult result = RunStatus();
    const auto took = std::chrono::steady_clock::now() - started;
    // Nothing renewed, replaced or repaired.
    EXPECT_EQ(Snapshot(vyra_.home()), before);
    // The emulator outlives the case, so its faults must be cleared or they would spoil the next
    // one. Both this and the restoring come after the snapshot comparison, since restoring
    // rewrites the very files it compares.
    control.SetFaults({});
    restore();
    EXPECT_EQ(result.exit_code, c.exit_code) << result.out << result.err;
    // The bound that matters is in the case of the service that never answers: a wait without a
    // limit would fail here or never return.
    EXPECT_LT(took, std::chrono::seconds(10));
    const std::string line = Line(result.out, c.title);
    EXPECT_EQ(line.substr(0, 4), c.verdict) << result.out;
    EXPECT_TRUE(Has(line, c.says)) << result.out;
    if (c.hint.empty()) {
      EXPECT_FALSE(Has(result.out, "HINT")) << result.out;
    } else {
      // The hint follows the failing line at once, and only that one.
      const std::string after = result.out.substr(result.out.find(line) + line.size() + 1);
      // The text after the failing line starts past its newline, so the hint has to be the very
      // next line of the output.
      EXPECT_EQ(after.rfind("  HINT   ", 0), 0u) << result.out;
      EXPECT_TRUE(Has(after.substr(0, after.find('\n')), c.hint)) << result.out;
      // The first and the last occurrence are the same, so there is exactly one hint.
      EXPECT_EQ(result.out.find(" HINT "), result.out.rfind(" HINT ")) << result.out;
    }
  }
}

TEST_F(Status, WithThePlatformStoppedEveryCheckEndsWithinItsLimit) {
  // Stopped after SetUp, so the key, the settings and the organisation are in place and only the
  // network checks can suffer.
  emulator_.Stop();
  const auto started = std::chrono::steady_clock::now();
  ProcessResult result = RunStatus();
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(result.exit_code, 1) << result.out;
  // Several peers are down at once, and the limit holds for the whole run, not for each check.
  EXPECT_LT(took, std::chrono::seconds(10)) << result.out;
  for (const char* title :
       {"dbd service", "products service", "gen service", "templates service", "sign-in service"}) {
    const std::string line = Line(result.out, title);
    EXPECT_EQ(line.substr(0, 4), "FAIL") << result.out;
    EXPECT_TRUE(Has(line, "unreachable")) << result.out;
  }
  // Nothing the cycle needs: a warning only.
  EXPECT_EQ(Line(result.out, "genlite service").substr(0, 4), "warn") << result.out;
  EXPECT_EQ(Line(result.out, "release bucket").substr(0, 4), "warn") << result.out;
  // Local facts stand as they were.
  EXPECT_EQ(Line(result.out, "sign-in").substr(0, 4), "ok  ") << result.out;
  EXPECT_EQ(Line(result.out, "workspace").substr(0, 4), "ok  ") << result.out;
  // Of the services that fail above, dbd comes first in the output, and the advice is about the
  // setting that chooses its address.
  EXPECT_TRUE(Has(result.out, " was tried at " + emulator_.settings().at("VYRA_DBD_HOST") +
                                  "; the setting VYRA_DBD_HOST chooses that address."))
      << result.out;
}

TEST_F(Status, TheProxyDecisionIsShownWithoutItsCredentials) {
  if (!HaveTinyproxy()) GTEST_SKIP() << "tinyproxy is not installed (scripts/install-deps)";
  Tinyproxy proxy({"builder:s3cret", ""});
  // The name and password are part of the proxy's address here, so status has to take them out
  // before it prints where the proxy is.
  vyra_.env()["HTTPS_PROXY"] = "http://builder:s3cret@" + proxy.address();
  ProcessResult through = RunStatus();
  EXPECT_EQ(through.exit_code, 0) << through.out;
  EXPECT_TRUE(Has(Line(through.out, "proxy"), proxy.address() + " from HTTPS_PROXY; no NO_PROXY"))
      << through.out;
  EXPECT_TRUE(Has(Line(through.out, "products service"),
                  "via proxy " + proxy.address() + " (from HTTPS_PROXY)"))
      << through.out;
  EXPECT_FALSE(Has(through.out + through.err, "s3cret")) << through.out;
  const std::string platform = emulator_.settings().at("VYRA_PRODUCTS_HOST");
  int connects = 0;
  // Adds one for each request whose text starts with CONNECT and the platform's address. This
  // shows from the proxy's side that the connection really went through it, which the printed line
  // alone would not.
  for (const auto& line : proxy.Requests()) connects += line.rfind("CONNECT " + platform, 0) == 0;
  EXPECT_GE(connects, 1) << proxy.Log();

  // HTTPS_PROXY is still set, so this tests that the exemption wins over it. The lower-case
  // spelling is used on purpose in the checks below: the name must be reported as it was found.
  vyra_.env()["no_proxy"] = "127.0.0.1,localhost";
  ProcessResult direct = RunStatus({"--json"});
  EXPECT_EQ(direct.exit_code, 0) << direct.out;
  const nlohmann::json facts = nlohmann::json::parse(direct.out);
  EXPECT_EQ(facts["proxy"]["variable"], "HTTPS_PROXY");
  EXPECT_EQ(facts["proxy"]["address"], proxy.address());
  EXPECT_EQ(facts["proxy"]["no_proxy_variable"], "no_proxy");
  EXPECT_EQ(facts["proxy"]["no_proxy"], "127.0.0.1,localhost");
  // The proxy is still listed as configured above, while each service says it was reached without
  // it.
  for (const auto& service : facts["services"]) EXPECT_EQ(service["route"], "direct") << service;
}

TEST_F(Status, JsonHoldsTheSameFactsInStableFields) {
  ProcessResult result = RunStatus({"--json"});
  ASSERT_EQ(result.exit_code, 0) << result.out << result.err;
  // Nothing but the object: it parses whole.
  const nlohmann::json facts = nlohmann::json::parse(result.out);
  EXPECT_EQ(facts["ok"], true);
  // With nothing wrong the field is present and null, and the hint is an empty string, so a reader
  // of the JSON finds the same fields in good and bad states.
  EXPECT_TRUE(facts["first_failure"].is_null());
  EXPECT_EQ(facts["hint"], "");
  EXPECT_EQ(facts["program"]["path"], VYRA_BINARY);
  EXPECT_TRUE(facts["program"]["version"].is_string());
  EXPECT_EQ(facts["program"]["newer_version"], "");
  EXPECT_EQ(facts["settings"]["path"], vyra_.home() + "/.vyra.yaml");
  EXPECT_EQ(facts["settings"]["mode"], "0600");
  EXPECT_EQ(facts["sign_in"]["email"], "builder@acme.example");
  EXPECT_EQ(facts["sign_in"]["id_token_expires_at"], 4102444800);
  EXPECT_EQ(facts["sign_in"]["id_token_expired"], false);
  EXPECT_EQ(facts["sign_in"]["refresh_token_held"], true);
  EXPECT_EQ(facts["sign_in"]["lite"], false);
  EXPECT_EQ(facts["ssh_key"]["path"], vyra_.home() + "/.ssh/vyra_build");
  EXPECT_EQ(facts["ssh_key"]["mode"], "0600");
  EXPECT_EQ(facts["ssh_key"]["fingerprint"].get<std::string>().rfind("SHA256:", 0), 0u);
  // The key is made during SetUp and its expiry depends on the time of the run, so the check is
  // just that one is recorded.
  EXPECT_GT(facts["ssh_key"]["expires_at"].get<std::int64_t>(), 0);
  EXPECT_EQ(facts["git_host"]["address"], emulator_.settings().at("VYRA_CSR_SSH_HOST") + ":2022");
  EXPECT_EQ(facts["git_host"]["matches_built_in"], true);
  EXPECT_EQ(facts["proxy"]["variable"], "");
  const std::vector<std::string> names = {"dbd", "products", "gen", "genlite", "templates"};
  ASSERT_EQ(facts["services"].size(), names.size());
  // The order of the services is part of what is checked, and later checks pick a service by its
  // position: 1 is products and 2 is gen.
  for (std::size_t i = 0; i < names.size(); ++i) {
    const nlohmann::json& service = facts["services"][i];
    EXPECT_EQ(service["name"], names[i]);
    EXPECT_EQ(service["reachable"], true) << service;
    EXPECT_TRUE(service["latency_ms"].is_number()) << service;
    EXPECT_EQ(service["verdict"], "ok") << service;
    // The fixture passes the emulator's addresses as environment variables, so none of them may be
    // reported as coming from elsewhere.
    EXPECT_EQ(service["setting_source"], "environment") << service;
  }
  EXPECT_EQ(facts["services"][1]["setting"], "VYRA_PRODUCTS_HOST");
  EXPECT_EQ(facts["services"][1]["address"], emulator_.settings().at("VYRA_PRODUCTS_HOST"));
  EXPECT_EQ(facts["services"][1]["call"], "ListOrganisations");
  EXPECT_EQ(facts["services"][1]["authenticated"], true);
  // No call is made to gen with the sign-in, so this is false although its verdict is "ok". The
  // field tells whether a call was accepted, not whether something is wrong.
  EXPECT_EQ(facts["services"][2]["authenticated"], false);
  EXPECT_EQ(facts["sign_in_service"]["reachable"], true);
  EXPECT_EQ(facts["release_bucket"]["reachable"], true);
  EXPECT_EQ(facts["workspace"]["root"], vyra_.home() + "/vyra.build");
  EXPECT_EQ(facts["workspace"]["organisations"], nlohmann::json::array({"acme"}));
  EXPECT_FALSE(Has(result.out, "SECRET-")) << result.out;
}

TEST_F(Status, APeersTextIsEscapedInJsonAndMadePrintableOnTheScreen) {
  EmulatorControl control(emulator_);
  emulator::v1::Faults faults;
  faults.set_fail_method("ListOrganisations");
  faults.set_fail_code(16);
  // A C1 control too, which a terminal takes as an escape.
  const std::string hostile = "tok\"en\\ \x1b[31mrevoked\xc2\x9b";
  // The message mixes what JSON has to escape, a quote and a backslash, with what a terminal would
  // act on: an escape sequence for red and the two-byte UTF-8 form of U+009B.
  faults.set_fail_message(hostile);
  control.SetFaults(faults);

  ProcessResult json = RunStatus({"--json"});
  EXPECT_EQ(json.exit_code, 1) << json.out;
  // Looks at the raw text, before parsing, for an escape byte that would reach a terminal showing
  // the JSON.
  EXPECT_FALSE(Has(json.out, "\x1b")) << json.out;
  const nlohmann::json facts = nlohmann::json::parse(json.out);
  EXPECT_EQ(facts["ok"], false);
  // The JSON names the failing check by an identifier with an underscore, where the screen shows
  // the title "products service".
  EXPECT_EQ(facts["first_failure"], "products_service");
  EXPECT_EQ(facts["hint"], "Run `vyra login`");
  const nlohmann::json& products = facts["services"][1];
  EXPECT_EQ(products["verdict"], "fail");
  EXPECT_EQ(products["authenticated"], false);
  // Quotes and backslashes survive the escaping; the platform layer has
  // already replaced the controls.
  const std::string error = products["error"].get<std::string>();
  EXPECT_TRUE(Has(error, "desc = tok\"en\\ ")) << products;
  // Parsing turns an escaped control back into the byte itself, so this goes further than the
  // check on the raw text: the control must be gone from the value too.
  EXPECT_FALSE(Has(error, "\x1b")) << products;

  ProcessResult human = RunStatus();
  EXPECT_EQ(human.exit_code, 1);
  EXPECT_FALSE(Has(human.out, "\x1b")) << human.out;
  // The two bytes are searched for together, as each of them may also be part of a harmless
  // character.
  EXPECT_FALSE(Has(human.out, "\xc2\x9b")) << human.out;
  EXPECT_TRUE(Has(Line(human.out, "products service"), "refused the sign-in")) << human.out;
}

// Before any sign-in: no settings file, no key, no workspace. Status still
// runs, asks nothing and makes nothing.
class StatusBeforeSignIn : public ::testing::Test {
 protected:
  // Sets the emulator's addresses but writes no settings file and makes no key. GoogleTest builds
  // a new fixture for each test, so the home is untouched when the test starts.
  StatusBeforeSignIn() {
    for (const auto& [name, value] : emulator_.settings()) vyra_.env()[name] = value;
  }
  EmulatorProcess emulator_;
  VyraRun vyra_;
};

TEST_F(StatusBeforeSignIn, SaysWhatIsMissingWithoutAskingOrMakingAnything) {
  // Offers "y" twice on stdin. If status did ask a question, the answer would be yes and what it
  // then made would show up in the checks below.
  ProcessResult result = vyra_.Run({"status"}, "y\ny\n");
  EXPECT_EQ(result.exit_code, 1) << result.out << result.err;
  EXPECT_FALSE(Has(result.out, "Log in now?")) << result.out;
  EXPECT_TRUE(Has(Line(result.out, "sign-in"), "FAIL")) << result.out;
  EXPECT_TRUE(Has(Line(result.out, "sign-in"), "not signed in: Lite mode")) << result.out;
  // The first failure is the sign-in, and its hint is the only one.
  const std::string sign_in = Line(result.out, "sign-in");
  // The SSH key and the workspace fail as well, but the advice stands under the sign-in line,
  // which has to be dealt with before the others.
  EXPECT_TRUE(Has(result.out, sign_in + "\n  HINT   Run `vyra login`\n")) << result.out;
  EXPECT_EQ(Line(result.out, "SSH key").substr(0, 4), "FAIL") << result.out;
  EXPECT_EQ(Line(result.out, "workspace").substr(0, 4), "FAIL") << result.out;
  // Reached, but not called without a sign-in.
  EXPECT_TRUE(Has(Line(result.out, "products service"), "calls not tried without a sign-in"))
      << result.out;
  // The service was reached, so this is a warning; the missing sign-in has its own failing line
  // and is not counted against the service.
  EXPECT_EQ(Line(result.out, "products service").substr(0, 4), "warn") << result.out;
  // Looking for a key and a workspace must not create the folders they would be in.
  EXPECT_FALSE(fs::exists(vyra_.home() + "/.ssh"));
  EXPECT_FALSE(fs::exists(vyra_.home() + "/vyra.build"));

  ProcessResult json = vyra_.Run({"status", "--json"});
  EXPECT_EQ(json.exit_code, 1);
  const nlohmann::json facts = nlohmann::json::parse(json.out);
  EXPECT_EQ(facts["ok"], false);
  EXPECT_EQ(facts["first_failure"], "sign_in");
  EXPECT_EQ(facts["hint"], "Run `vyra login`");
  EXPECT_EQ(facts["sign_in"]["lite"], true);
  EXPECT_EQ(facts["sign_in"]["signed_in"], false);
  EXPECT_EQ(facts["ssh_key"]["exists"], false);
  // Reachable and authenticated are separate facts: the connection works without a sign-in, while
  // no call was made that could be accepted.
  EXPECT_EQ(facts["services"][0]["reachable"], true);
  EXPECT_EQ(facts["services"][0]["authenticated"], false);
  // With no workspace folder the list is an empty array, not null or absent, so it can be walked
  // without a check.
  EXPECT_EQ(facts["workspace"]["organisations"], nlohmann::json::array());
}

}  // namespace
}  // namespace vyra::testing
