// vyra update and the update prompt against the emulator's release bucket.
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <signal.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/hostile_bucket.h"
#include "e2e/signed_in.h"
#include "e2e/tmux_pane.h"
#include "updater/installer.h"

namespace vyra::testing {
namespace {

namespace fs = std::filesystem;

class Update : public SignedIn {
 protected:
  std::string Cli() const { return vyra_.home() + "/vyra.build/cli/vyra"; }

  // Publishes a small program that says which release it is, or `says`;
  // signed with the PEM private key in `signing_key` when one is given.
  void Publish(const std::string& version, const std::string& signing_key = "",
               const std::string& says = "") {
    const std::string program = vyra_.home() + "/release-" + version;
    MakeExecutable(
        program, "#!/bin/sh\necho \"" + (says.empty() ? "vyra release " + version : says) + "\"\n");
    std::vector<std::string> args = {VYRA_EMULATOR_BINARY, "publish",   "--data-dir",
                                     emulator_.data_dir(), "--version", version};
    if (!signing_key.empty()) args.insert(args.end(), {"--signing-key", signing_key});
    args.push_back(program);
    ProcessResult published = RunProcess(args, {{"PATH", "/usr/bin:/bin"}}, "");
    ASSERT_EQ(published.exit_code, 0) << published.err;
  }

  std::string Setting(const std::string& key) const {
    std::string text = ReadFile(vyra_.home() + "/.vyra.yaml");
    auto at = text.find(key + ":");
    if (at == std::string::npos) return "";
    auto end = text.find('\n', at);
    return text.substr(at + key.size() + 1, end - at - key.size() - 1);
  }

  void InstallOld() {
    fs::create_directories(fs::path(Cli()).parent_path());
    MakeExecutable(Cli(), "#!/bin/sh\necho \"vyra release 4.0.266\"\n");
  }

  // What the installed program says it is.
  std::string Installed() const { return RunProcess({Cli()}, {{"PATH", "/usr/bin:/bin"}}, "").out; }

  // The names in the install folder: after a refused update, only "vyra".
  std::vector<std::string> CliFolder() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(fs::path(Cli()).parent_path())) {
      names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  // "linux/amd64", as the bucket's folders and the program's lines name it.
  static std::string System() {
    const updater::Platform platform = updater::RunningPlatform();
    return platform.OS + "/" + platform.Arch;
  }
  static std::string LatestObject() {
    return updater::LatestObjectName(updater::RunningPlatform());
  }

  // Runs vyra with `args` (and `extra_env`) on a terminal of its own.
  void RunInPane(TmuxPane& pane, const std::vector<std::string>& args,
                 const std::map<std::string, std::string>& extra_env = {}) {
    std::map<std::string, std::string> env = vyra_.env();
    env["TERM"] = "xterm";
    for (const auto& [name, value] : extra_env) env[name] = value;
    std::vector<std::string> argv = {VYRA_BINARY};
    argv.insert(argv.end(), args.begin(), args.end());
    pane.Start(argv, env, 200, 50);
  }
};

// An error line as the program prints it without colour.
std::string ErrorLine(const std::string& text) { return "  ERROR   " + text; }

// The whole line of `out` that holds `text`, or nothing.
std::string LineWith(const std::string& out, const std::string& text) {
  auto at = out.find(text);
  if (at == std::string::npos) return "";
  auto start = out.rfind('\n', at);
  start = start == std::string::npos ? 0 : start + 1;
  return out.substr(start, out.find('\n', at) - start);
}

TEST_F(Update, ANewerReleaseReplacesTheProgramInOneStep) {
  MakeKey();
  ProcessResult latest = vyra_.Run({"update"});
  ASSERT_EQ(latest.exit_code, 0) << latest.out << latest.err;
  EXPECT_NE(latest.out.find("Current version: 4.0.266"), std::string::npos) << latest.out;
  EXPECT_NE(latest.out.find("You have the latest version of the CLI installed."),
            std::string::npos);
  EXPECT_NE(Setting("last_check_time"), "");
  EXPECT_EQ(Setting("last_check_version"), "");

  InstallOld();
  Publish("4.0.267");
  ProcessResult updated = vyra_.Run({"update"});
  ASSERT_EQ(updated.exit_code, 0) << updated.out << updated.err;
  EXPECT_NE(updated.out.find("You have succesfully updated to the latest version: 4.0.267"),
            std::string::npos)
      << updated.out;
  EXPECT_EQ(Installed(), "vyra release 4.0.267\n");
  EXPECT_EQ(Setting("last_check_version"), " 4.0.267");
  EXPECT_EQ(CliFolder(), std::vector<std::string>{"vyra"});
}

// Nothing was ever installed: the install folder is made, owner-only.
TEST_F(Update, AFreshHomeGetsItsInstallFolder) {
  MakeKey();
  fs::remove_all(vyra_.home() + "/vyra.build");
  Publish("4.0.267");
  ProcessResult updated = vyra_.Run({"update"});
  ASSERT_EQ(updated.exit_code, 0) << updated.out << updated.err;
  EXPECT_NE(updated.out.find("You have succesfully updated to the latest version: 4.0.267"),
            std::string::npos)
      << updated.out;
  EXPECT_EQ(Installed(), "vyra release 4.0.267\n");
  EXPECT_EQ(CliFolder(), std::vector<std::string>{"vyra"});
  EXPECT_EQ(FileMode(vyra_.home() + "/vyra.build"), 0700u);
  EXPECT_EQ(FileMode(vyra_.home() + "/vyra.build/cli"), 0700u);
}

// The object changes on disk after its size and digest were recorded, as a
// download damaged on its way would arrive.
TEST_F(Update, ACorruptedOrTruncatedReleaseIsRefusedAndTheOldProgramStays) {
  MakeKey();
  InstallOld();
  Publish("4.0.267");
  struct Case {
    const char* name;
    std::function<void(std::string&)> damage;
    const char* error;
  };
  for (const Case& c :
       std::vector<Case>{// The same size, one byte different: only the digest can tell.
                         {"corrupted", [](std::string& bytes) { bytes[bytes.size() - 2] = '!'; },
                          "does not match the listing's MD5 digest"},
                         {"truncated", [](std::string& bytes) { bytes.resize(bytes.size() / 2); },
                          "bytes where the listing gives"}}) {
    SCOPED_TRACE(c.name);
    for (const auto& entry : fs::recursive_directory_iterator(emulator_.data_dir() + "/bucket")) {
      if (entry.path().string().find("/latest/") != std::string::npos) {
        std::string bytes = ReadFile(entry.path().string());
        c.damage(bytes);
        WriteFile(entry.path().string(), bytes);
      }
    }
    ProcessResult refused = vyra_.Run({"update"});
    EXPECT_EQ(refused.exit_code, 1) << refused.out;
    EXPECT_NE(refused.out.find(c.error), std::string::npos) << refused.out;
    EXPECT_EQ(Installed(), "vyra release 4.0.266\n");
    EXPECT_EQ(CliFolder(), std::vector<std::string>{"vyra"});
    Publish("4.0.267");
  }
}

TEST_F(Update, WorkstationsAndScriptsAreLeftAlone) {
  MakeKey();
  Publish("4.0.267");
  // Inside a workstation nothing is fetched: the bucket's address is a dead end.
  vyra_.env()["GOOGLE_CLOUD_WORKSTATIONS"] = "true";
  vyra_.env()["VYRA_STORAGE_API_URL"] = "https://127.0.0.1:9";
  ProcessResult workstation = vyra_.Run({"update"});
  EXPECT_EQ(workstation.exit_code, 0) << workstation.out;
  EXPECT_NE(workstation.out.find(
                "Cloud workstations are preconfigured with the latest version of the CLI."),
            std::string::npos);
  vyra_.env().erase("GOOGLE_CLOUD_WORKSTATIONS");
  vyra_.env()["VYRA_STORAGE_API_URL"] = emulator_.settings().at("VYRA_STORAGE_API_URL");

  // A newer release and a check long due: without a terminal to answer on,
  // the command's own result stands and nothing is asked.
  fs::create_directories(vyra_.home() + "/vyra.build/acme");
  ProcessResult piped = vyra_.Run({"clear", "--yes", "acme"}, "");
  EXPECT_EQ(piped.exit_code, 0) << piped.out << piped.err;
  EXPECT_EQ(piped.out.find("A new version of the CLI is available"), std::string::npos)
      << piped.out;
}

// In a terminal, after a command that succeeded, a newer release is offered
// once; with CI set nothing is asked.
TEST_F(Update, TheOfferIsMadeOnlyInATerminalAndNotInCi) {
  MakeKey();
  Publish("4.0.267");
  TmuxPane asked;
  RunInPane(asked, {"login", "git"});
  ASSERT_TRUE(asked.WaitForScreen("update the CLI now?")) << asked.Screen();
  asked.Keys({"n", "Enter"});
  EXPECT_EQ(asked.WaitForExit(), 0);
  EXPECT_NE(asked.Raw().find("A new version of the CLI is available: 4.0.267"), std::string::npos)
      << asked.Raw();
  EXPECT_NE(asked.Raw().find("You can update the CLI later by running: vyra update"),
            std::string::npos);
  EXPECT_EQ(Setting("last_check_version"), " 4.0.267");

  // The offer was made: the next one waits a day. Going back in time brings
  // it again, but CI keeps it quiet.
  std::string settings = ReadFile(vyra_.home() + "/.vyra.yaml");
  auto at = settings.find("last_check_time:");
  settings.replace(at, settings.find('\n', at) - at, "last_check_time: 1");
  WriteFile(vyra_.home() + "/.vyra.yaml", settings);
  TmuxPane ci;
  RunInPane(ci, {"login", "git"}, {{"CI", "true"}});
  EXPECT_EQ(ci.WaitForExit(), 0);
  EXPECT_EQ(ci.Raw().find("A new version"), std::string::npos) << ci.Raw();

  // --yes answers the command's own questions; the offer is not one of them,
  // so it is not made and nothing is installed unasked.
  TmuxPane yes;
  RunInPane(yes, {"login", "git", "--yes"});
  EXPECT_EQ(yes.WaitForExit(), 0);
  EXPECT_EQ(yes.Raw().find("A new version"), std::string::npos) << yes.Raw();
  EXPECT_EQ(Setting("last_check_version"), " 4.0.267");
}

// A throwaway Ed25519 key pair: the private key as a PEM file for the
// emulator's publish, the public key as the program's setting takes it.
struct KeyPair {
  std::string private_key_file;
  std::string public_key;
};

KeyPair NewKeyPair(const std::string& private_key_file) {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"), EVP_PKEY_free);
  BIO* pem = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(pem, key.get(), nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  long size = BIO_get_mem_data(pem, &data);
  WriteFile(private_key_file, std::string(data, static_cast<std::size_t>(size)));
  BIO_free(pem);
  unsigned char raw[32];
  std::size_t raw_size = sizeof raw;
  EVP_PKEY_get_raw_public_key(key.get(), raw, &raw_size);
  std::string base64(64, '\0');
  base64.resize(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(base64.data()), raw,
                                static_cast<int>(raw_size)));
  return {private_key_file, base64};
}

// A program given the publisher's key (VYRA_RELEASE_PUBLIC_KEY) installs
// only what the publisher signed; without a key, the listing's checks stay
// all there is, and --debug says so.
class UpdateSignature : public Update {};

TEST_F(UpdateSignature, AProgramWithAPublisherKeyInstallsOnlyWhatThePublisherSigned) {
  MakeKey();
  const KeyPair publisher = NewKeyPair(vyra_.home() + "/publisher.pem");
  const KeyPair someone_else = NewKeyPair(vyra_.home() + "/someone-else.pem");
  const std::string signature_file =
      emulator_.data_dir() + "/bucket/objects/" + LatestObject() + ".sig";
  const std::string release = "release 4.0.267 for " + System();
  const std::string not_signed = release + " is not signed by the publisher: ";
  struct Case {
    const char* name;
    std::string program_key;
    std::function<void()> publish;
    bool installs;
    std::string line;
  };
  for (const Case& c : std::vector<Case>{
           {"signed by the publisher", publisher.public_key,
            [&] { Publish("4.0.267", publisher.private_key_file); }, true,
            "The publisher's signature of " + release + " verified."},
           {"unsigned", publisher.public_key, [&] { Publish("4.0.267"); }, false,
            not_signed + "the bucket has no signature object " + LatestObject() + ".sig"},
           {"signed by someone else", publisher.public_key,
            [&] { Publish("4.0.267", someone_else.private_key_file); }, false,
            not_signed + "the signature object " + LatestObject() +
                ".sig does not verify with the publisher key"},
           // The bucket's host swaps the release, listing size and digest
           // included, and keeps the publisher's signature beside it.
           {"replaced in the bucket", publisher.public_key,
            [&] {
              Publish("4.0.267", publisher.private_key_file);
              const std::string signature = ReadFile(signature_file);
              Publish("4.0.267", "", "vyra release 4.0.267 from whoever holds the bucket");
              WriteFile(signature_file, signature);
            },
            false,
            not_signed + "the signature object " + LatestObject() +
                ".sig does not verify with the publisher key"},
           {"no publisher key in the program", "", [&] { Publish("4.0.267"); }, true,
            "Releases are not signed: this build has no publisher key (VYRA_RELEASE_PUBLIC_KEY), "
            "so only the listing's size and MD5 digest vouch for " +
                release},
       }) {
    SCOPED_TRACE(c.name);
    InstallOld();
    c.publish();
    if (c.program_key.empty()) {
      vyra_.env().erase("VYRA_RELEASE_PUBLIC_KEY");
    } else {
      vyra_.env()["VYRA_RELEASE_PUBLIC_KEY"] = c.program_key;
    }
    ProcessResult updated = vyra_.Run({"--debug", "update"});
    EXPECT_EQ(updated.exit_code, c.installs ? 0 : 1) << updated.out << updated.err;
    EXPECT_NE(updated.out.find(c.line), std::string::npos) << updated.out;
    EXPECT_EQ(Installed(), c.installs ? "vyra release 4.0.267\n" : "vyra release 4.0.266\n");
    EXPECT_EQ(CliFolder(), std::vector<std::string>{"vyra"});
  }
}

// vyra update against a release bucket on loopback that means harm.
class UpdateFromAHostileBucket : public Update {
 protected:
  void SetUp() override {
    vyra_.env()["VYRA_STORAGE_API_URL"] = bucket_.url();
    vyra_.env()["VYRA_STORAGE_DOWNLOAD_URL"] = bucket_.url();
    vyra_.env()["VYRA_RELEASE_BUCKET"] = "releases";
  }

  static std::string ListingPath() { return "/storage/v1/b/releases/o"; }
  static std::string ObjectPath() { return "/releases/" + LatestObject(); }

  // Lists release 4.0.267 as `size` bytes with the MD5 digest of `bytes`.
  void List(std::size_t size, const std::string& bytes = "") {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digest_size = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &digest_size, EVP_md5(), nullptr);
    std::string md5(32, '\0');
    md5.resize(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(md5.data()), digest, digest_size));
    const std::string entry =
        "\"size\":\"" + std::to_string(size) + "\",\"md5Hash\":\"" + md5 + "\"";
    const std::string folder = System();
    bucket_.On(
        ListingPath(),
        HostileBucket::Body(200, "{\"items\":[{\"name\":\"" + folder + "/4.0.267/vyra\"," + entry +
                                     "},{\"name\":\"" + LatestObject() + "\"," + entry + "}]}"));
  }

  HostileBucket bucket_;
};

TEST_F(UpdateFromAHostileBucket, ADownloadStopsAtTheListedSizeAndAtItsTimeLimit) {
  MakeKey();
  const std::string peer = "127.0.0.1:" + std::to_string(bucket_.port());
  struct Case {
    const char* name;
    std::size_t listed;
    HostileBucket::Answer answer;
    std::string time_floor;  // VYRA_DOWNLOAD_TIME_FLOOR
    std::string error;
  };
  for (const Case& c : std::vector<Case>{
           {"a body that never ends", 19, bucket_.Endless(ObjectPath()), "",
            "the download of " + LatestObject() + " is larger than the 19 bytes the listing gives"},
           {"one byte more than listed", 19, HostileBucket::Body(200, std::string(20, 'b')), "",
            "the download of " + LatestObject() + " is larger than the 19 bytes the listing gives"},
           {"a trickle", 1000, bucket_.Trickle(ObjectPath(), 1000, std::chrono::milliseconds(100)),
            "2", "read from " + peer + ": no complete answer within 2s"},
       }) {
    SCOPED_TRACE(c.name);
    InstallOld();
    List(c.listed);
    bucket_.On(ObjectPath(), c.answer);
    if (c.time_floor.empty()) {
      vyra_.env().erase("VYRA_DOWNLOAD_TIME_FLOOR");
    } else {
      vyra_.env()["VYRA_DOWNLOAD_TIME_FLOOR"] = c.time_floor;
    }
    const auto started = std::chrono::steady_clock::now();
    ProcessResult refused = vyra_.Run({"update"});
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
    EXPECT_EQ(refused.exit_code, 1) << refused.out << refused.err;
    EXPECT_EQ(LineWith(refused.out, c.error), ErrorLine(c.error)) << refused.out;
    EXPECT_EQ(Installed(), "vyra release 4.0.266\n");
    EXPECT_EQ(CliFolder(), std::vector<std::string>{"vyra"});
  }
}

// Killed or interrupted mid-download, the program leaves the old one and
// nothing else: the download is never seen in the install folder at all.
TEST_F(UpdateFromAHostileBucket, ASignalDuringTheDownloadLeavesNoFileBehind) {
  MakeKey();
  const std::string peer = "127.0.0.1:" + std::to_string(bucket_.port());
  List(1000000);
  bucket_.On(ObjectPath(), bucket_.Trickle(ObjectPath(), 1000000, std::chrono::milliseconds(10)));
  struct Case {
    int signal_number;
    int exit_code;
    std::string error;  // empty: ended by the signal, nothing printed
  };
  for (const Case& c : std::vector<Case>{
           {SIGTERM, 128 + SIGTERM, ""},
           {SIGHUP, 128 + SIGHUP, ""},
           // Ctrl-C cancels the download, which cleans up after itself, and
           // the program ends as an interrupted one.
           {SIGINT, 130, "read from " + peer + ": cancelled"},
       }) {
    SCOPED_TRACE(strsignal(c.signal_number));
    InstallOld();
    const std::size_t before = bucket_.Sent(ObjectPath());
    std::atomic<int> pid{0};
    ProcessResult ended;
    std::thread update(
        [&] { ended = vyra_.Run({"update"}, "", [&](int started) { pid = started; }); });
    for (int i = 0; i < 400 && bucket_.Sent(ObjectPath()) < before + 100; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_GE(bucket_.Sent(ObjectPath()), before + 100);
    EXPECT_EQ(CliFolder(), std::vector<std::string>{"vyra"});
    kill(pid, c.signal_number);
    update.join();
    EXPECT_EQ(ended.exit_code, c.exit_code) << ended.out << ended.err;
    if (!c.error.empty()) EXPECT_EQ(LineWith(ended.out, c.error), ErrorLine(c.error)) << ended.out;
    EXPECT_EQ(Installed(), "vyra release 4.0.266\n");
    EXPECT_EQ(CliFolder(), std::vector<std::string>{"vyra"});
  }
}

// 0.0.0.0 is this machine too, so a program that took the address would reach
// the bucket: it must not even ask.
TEST_F(UpdateFromAHostileBucket, PlainHttpIsRefusedUnlessTheBucketIsOnLoopback) {
  MakeKey();
  const std::string program = "#!/bin/sh\necho \"vyra release 4.0.267\"\n";
  List(program.size(), program);
  bucket_.On(ObjectPath(), HostileBucket::Body(200, program));
  const std::string elsewhere = "http://0.0.0.0:" + std::to_string(bucket_.port());
  struct Case {
    const char* setting;
    std::string path_not_asked;
  };
  for (const Case& c : std::vector<Case>{{"VYRA_STORAGE_API_URL", ListingPath()},
                                         {"VYRA_STORAGE_DOWNLOAD_URL", ObjectPath()}}) {
    SCOPED_TRACE(c.setting);
    InstallOld();
    vyra_.env()["VYRA_STORAGE_API_URL"] = bucket_.url();
    vyra_.env()["VYRA_STORAGE_DOWNLOAD_URL"] = bucket_.url();
    vyra_.env()[c.setting] = elsewhere;
    const int asked = bucket_.Requests(c.path_not_asked);
    ProcessResult refused = vyra_.Run({"update"});
    EXPECT_EQ(refused.exit_code, 1) << refused.out << refused.err;
    const std::string error = "the release bucket address " + elsewhere + " (" + c.setting +
                              ") is not https://; plain http:// is accepted only for a loopback "
                              "host (127.0.0.0/8, ::1, localhost)";
    EXPECT_EQ(LineWith(refused.out, error), ErrorLine(error)) << refused.out;
    EXPECT_EQ(bucket_.Requests(c.path_not_asked), asked);
    EXPECT_EQ(Installed(), "vyra release 4.0.266\n");
    EXPECT_EQ(CliFolder(), std::vector<std::string>{"vyra"});
  }
  // The same bucket on loopback serves the release.
  vyra_.env()["VYRA_STORAGE_API_URL"] = bucket_.url();
  vyra_.env()["VYRA_STORAGE_DOWNLOAD_URL"] = bucket_.url();
  ProcessResult updated = vyra_.Run({"update"});
  EXPECT_EQ(updated.exit_code, 0) << updated.out << updated.err;
  EXPECT_EQ(Installed(), "vyra release 4.0.267\n");
}

// A listing that trickles in forever: `vyra update` gives up after the 30 s
// the token calls have, and so does the daily check after a command that has
// finished, which then ends as it would have.
class UpdateListingLimit : public UpdateFromAHostileBucket {};

TEST_F(UpdateListingLimit, ATricklingListingHoldsNeitherUpdateNorAFinishedCommand) {
  MakeKey();
  const std::string peer = "127.0.0.1:" + std::to_string(bucket_.port());
  // A length the client would hold in memory, so it reads on instead of
  // refusing it at once.
  bucket_.On(ListingPath(),
             bucket_.Trickle(ListingPath(), std::size_t{1} << 20, std::chrono::milliseconds(500),
                             std::chrono::seconds(60)));
  fs::create_directories(vyra_.home() + "/vyra.build/acme");
  const auto started = std::chrono::steady_clock::now();
  TmuxPane cleared;
  RunInPane(cleared, {"--debug", "clear", "acme"});
  ASSERT_TRUE(cleared.WaitForScreen("Are you sure?")) << cleared.Screen();
  cleared.Keys({"y", "Enter"});

  ProcessResult update = vyra_.Run({"update"});
  const auto update_took = std::chrono::steady_clock::now() - started;
  const std::string error = "read from " + peer + ": no complete answer within 30s";
  EXPECT_EQ(update.exit_code, 1) << update.out << update.err;
  EXPECT_EQ(LineWith(update.out, error), ErrorLine(error)) << update.out;
  EXPECT_GE(update_took, std::chrono::seconds(29));
  EXPECT_LT(update_took, std::chrono::seconds(45));

  EXPECT_EQ(cleared.WaitForExit(), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(45));
  EXPECT_NE(cleared.Raw().find("update check: " + error), std::string::npos) << cleared.Raw();
}

}  // namespace
}  // namespace vyra::testing
