#include "sshkeys/keys.h"

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <memory>
#include <optional>
#include <sstream>
#include <string>

#include "console/console.h"
#include "support/scripted_console.h"
#include "support/temp_dir.h"

namespace vyra::sshkeys {
namespace {

using ::vyra::testing::FileMode;
using ::vyra::testing::ReadFile;
using ::vyra::testing::ScriptedConsole;
using ::vyra::testing::TempDir;
using ::vyra::testing::WriteFile;

constexpr char kHost[] = "source.example.test";
constexpr char kHostKey[] = "AAAAE2VjZHNhLXNoYTItbmlzdHAyNTYAAAAIbmlzdHAyNTYAAABBBHostKey=";
constexpr char kKeyName[] = "vyra_build_key";

bool Exists(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0;
}

std::string ConfigBlock(const std::string& key_path) {
  return std::string("Host ") + kHost + "\n    PreferredAuthentications publickey\n" +
         "    IdentityFile " + key_path;
}

std::string KnownHostLine() {
  return std::string("[") + kHost + "]:2022 ecdsa-sha2-nistp256 " + kHostKey;
}

Generator MustGenerator(const std::string& home, const std::string& host_key = kHostKey) {
  Result<Generator> generator = NewGenerator(home, kKeyName, kHost, host_key);
  EXPECT_TRUE(generator.ok()) << generator.error().Text();
  return std::move(generator).value();
}

// The key type and Base64 body of an authorized-keys line, without comment.
bool IsLowerHex(const std::string& text) {
  return text.find_first_not_of("0123456789abcdef") == std::string::npos;
}

std::string KeyFields(const std::string& line) {
  std::istringstream in(line);
  std::string type;
  std::string body;
  in >> type >> body;
  return type + " " + body;
}

// One 4096-bit key takes long under the sanitizers, so the test program makes
// a single pair, on first use, and the tests read it. It is made over a stale
// lone .pub file with update_config on, which a few tests check as well.
struct SharedPair {
  SharedPair() : generator(MustGenerator(home.path())) {
    WriteFile(generator.PublicKeyPath(), "ssh-rsa STALE\n");
    outcome.emplace(generator.GenerateKeyPair(false, true));
  }

  TempDir home;
  Generator generator;
  std::optional<Result<GenerateOutcome>> outcome;
};

const SharedPair& Shared() {
  // Destroyed at exit, which removes the folder.
  static const SharedPair shared;
  return shared;
}

class SshKeyGenerationTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(Outcome().ok()) << Outcome().error().Text(); }

  static const Result<GenerateOutcome>& Outcome() { return *Shared().outcome; }
  static std::string SshDir() { return Shared().generator.ssh_dir(); }
  static std::string PrivatePath() { return Shared().generator.PrivateKeyPath(); }
  static std::string PublicPath() { return Shared().generator.PublicKeyPath(); }
  static const KeyPair& Pair() { return Outcome().value().pair; }
};

TEST_F(SshKeyGenerationTest, LonePublicFileCountsAsMissingAndIsReplaced) {
  EXPECT_FALSE(Outcome().value().already_exists);
  EXPECT_EQ(ReadFile(PrivatePath()), Pair().private_pem);
  EXPECT_EQ(ReadFile(PublicPath()), Pair().public_key);
  EXPECT_NE(ReadFile(PublicPath()), "ssh-rsa STALE\n");
  EXPECT_EQ(&Pair().GetPublicKey(), &Pair().public_key);
}

TEST_F(SshKeyGenerationTest, FileModes) {
  EXPECT_EQ(FileMode(PrivatePath()), 0600U);
  EXPECT_EQ(FileMode(PublicPath()), 0700U);
  EXPECT_EQ(FileMode(SshDir()), 0700U);
}

TEST_F(SshKeyGenerationTest, PrivateKeyIsPkcs1PemOf4096BitRsa) {
  const std::string& pem = Pair().private_pem;
  EXPECT_EQ(pem.rfind("-----BEGIN RSA PRIVATE KEY-----\n", 0), 0U) << pem.substr(0, 40);
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(
      BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), &BIO_free);
  ASSERT_NE(bio, nullptr);
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr), &EVP_PKEY_free);
  ASSERT_NE(key, nullptr);
  EXPECT_TRUE(EVP_PKEY_is_a(key.get(), "RSA"));
  EXPECT_EQ(EVP_PKEY_get_bits(key.get()), 4096);
}

TEST_F(SshKeyGenerationTest, PublicLineHasNoComment) {
  const std::string& line = Pair().public_key;
  const std::string prefix = "ssh-rsa AAAAB3NzaC1yc2E";  // "ssh-rsa" as an SSH string
  EXPECT_EQ(line.rfind(prefix, 0), 0U) << line;
  ASSERT_FALSE(line.empty());
  EXPECT_EQ(line.back(), '\n');
  const std::string body = line.substr(8, line.size() - 9);
  EXPECT_EQ(
      body.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/="),
      std::string::npos)
      << line;
}

TEST_F(SshKeyGenerationTest, SshKeygenDerivesTheSamePublicKey) {
  if (std::system("command -v ssh-keygen >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "ssh-keygen is not installed";
  }
  std::string command = "ssh-keygen -y -f '" + PrivatePath() + "' 2>&1";
  FILE* pipe = popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string output;
  char buffer[1024];
  size_t n;
  while ((n = fread(buffer, 1, sizeof(buffer), pipe)) > 0) output.append(buffer, n);
  int status = pclose(pipe);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << output;
  EXPECT_EQ(KeyFields(output), KeyFields(Pair().public_key));
}

TEST_F(SshKeyGenerationTest, UpdatesConfigBeforeMakingTheKey) {
  EXPECT_EQ(ReadFile(SshDir() + "/config"), ConfigBlock(PrivatePath()) + "\n");
  EXPECT_EQ(ReadFile(SshDir() + "/known_hosts"), KnownHostLine() + "\n");
}

// Copies the suite's pair into a fresh home, so nothing new is generated.
class SshKeyExistingPairTest : public SshKeyGenerationTest {
 protected:
  void SetUp() override {
    SshKeyGenerationTest::SetUp();
    generator_.emplace(MustGenerator(home_.path()));
    WriteFile(generator_->PrivateKeyPath(), Pair().private_pem);
    WriteFile(generator_->PublicKeyPath(), Pair().public_key);
    chmod(generator_->PrivateKeyPath().c_str(), 0600);
    chmod(generator_->PublicKeyPath().c_str(), 0644);
  }

  TempDir home_;
  std::optional<Generator> generator_;
};

TEST_F(SshKeyExistingPairTest, KeptWithoutOverWrite) {
  for (bool update_config : {false, true}) {
    SCOPED_TRACE(update_config);
    Result<GenerateOutcome> outcome = generator_->GenerateKeyPair(false, update_config);
    ASSERT_TRUE(outcome.ok()) << outcome.error().Text();
    EXPECT_TRUE(outcome->already_exists);
    EXPECT_EQ(outcome->pair.private_pem, "");
    EXPECT_EQ(outcome->pair.GetPublicKey(), Pair().public_key);
    EXPECT_EQ(ReadFile(generator_->PrivateKeyPath()), Pair().private_pem);
    EXPECT_EQ(ReadFile(generator_->PublicKeyPath()), Pair().public_key);
    EXPECT_EQ(FileMode(generator_->PublicKeyPath()), 0644U);
  }
}

TEST_F(SshKeyExistingPairTest, UpdateConfigStillBringsConfigUpToDate) {
  const std::string config = generator_->ssh_dir() + "/config";
  const std::string known_hosts = generator_->ssh_dir() + "/known_hosts";
  Result<GenerateOutcome> outcome = generator_->GenerateKeyPair(false, false);
  ASSERT_TRUE(outcome.ok()) << outcome.error().Text();
  EXPECT_FALSE(Exists(config));
  EXPECT_FALSE(Exists(known_hosts));

  outcome = generator_->GenerateKeyPair(false, true);
  ASSERT_TRUE(outcome.ok()) << outcome.error().Text();
  EXPECT_TRUE(outcome->already_exists);
  EXPECT_EQ(ReadFile(config), ConfigBlock(generator_->PrivateKeyPath()) + "\n");
  EXPECT_EQ(ReadFile(known_hosts), KnownHostLine() + "\n");
  EXPECT_EQ(FileMode(config), 0644U);
}

TEST(SshGeneratorTest, NewGeneratorCreatesSshDirWithParents) {
  TempDir temp;
  const std::string home = temp.Join("nested/home");
  Result<Generator> generator = NewGenerator(home, kKeyName, kHost, kHostKey);
  ASSERT_TRUE(generator.ok()) << generator.error().Text();
  EXPECT_EQ(generator->home_dir(), home);
  EXPECT_EQ(generator->ssh_dir(), home + "/.ssh");
  EXPECT_EQ(generator->key_name(), kKeyName);
  EXPECT_EQ(generator->PrivateKeyPath(), home + "/.ssh/" + kKeyName);
  EXPECT_EQ(FileMode(home + "/.ssh"), 0700U);

  // An existing folder is used as it is.
  chmod((home + "/.ssh").c_str(), 0750);
  ASSERT_TRUE(NewGenerator(home, kKeyName, kHost, kHostKey).ok());
  EXPECT_EQ(FileMode(home + "/.ssh"), 0750U);
}

TEST(SshGeneratorTest, NewGeneratorFailsWhenSshDirIsAFile) {
  TempDir home;
  WriteFile(home.Join(".ssh"), "");
  EXPECT_FALSE(NewGenerator(home.path(), kKeyName, kHost, kHostKey).ok());
}

TEST(SshGeneratorTest, ConfigFailureEndsGenerationBeforeAnyKey) {
  TempDir home;
  Generator generator = MustGenerator(home.path(), "");
  Result<GenerateOutcome> outcome = generator.GenerateKeyPair(true, true);
  EXPECT_FALSE(outcome.ok());
  EXPECT_FALSE(Exists(generator.PrivateKeyPath()));
  EXPECT_FALSE(Exists(generator.PublicKeyPath()));
  EXPECT_FALSE(Exists(generator.ssh_dir() + "/config"));
  EXPECT_FALSE(Exists(generator.ssh_dir() + "/known_hosts"));
}

TEST(SshConfigTest, AppendsOnlyWhatIsMissing) {
  const std::string key_path = "/home/someone/.ssh/vyra_build_key";
  const std::string block = ConfigBlock(key_path);
  const std::string other = std::string("Host ") + kHost +
                            "\n    PreferredAuthentications publickey\n    IdentityFile /old/key";
  const std::string line = KnownHostLine();
  struct Case {
    const char* name;
    std::optional<std::string> config;
    std::optional<std::string> known_hosts;
    std::string want_config;
    std::string want_known_hosts;
  };
  const Case cases[] = {
      {"missing files", std::nullopt, std::nullopt, block + "\n", line + "\n"},
      {"empty files", "", "", block + "\n", line + "\n"},
      {"other entries", "Host a\n", "b ssh-ed25519 X\n", "Host a\n\n" + block + "\n",
       "b ssh-ed25519 X\n\n" + line + "\n"},
      {"no final line feed", "Host a", "b ssh-ed25519 X", "Host a\n" + block + "\n",
       "b ssh-ed25519 X\n" + line + "\n"},
      {"already present", "x\n" + block + "\ny\n", line + "\n", "x\n" + block + "\ny\n",
       line + "\n"},
      {"same host, other key", other + "\n", "", other + "\n\n" + block + "\n", line + "\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir home;
    Generator generator = MustGenerator(home.path());
    const std::string config = generator.ssh_dir() + "/config";
    const std::string known_hosts = generator.ssh_dir() + "/known_hosts";
    if (c.config) WriteFile(config, *c.config);
    if (c.known_hosts) WriteFile(known_hosts, *c.known_hosts);
    for (int run = 0; run < 2; ++run) {
      SCOPED_TRACE(run);
      Error err = generator.UpdateSshConfig(key_path);
      ASSERT_FALSE(err) << err.Text();
      EXPECT_EQ(ReadFile(config), c.want_config);
      EXPECT_EQ(ReadFile(known_hosts), c.want_known_hosts);
    }
  }
}

TEST(SshConfigTest, NewConfigFileMode) {
  TempDir home;
  Generator generator = MustGenerator(home.path());
  ASSERT_FALSE(generator.UpdateSshConfig("/k"));
  EXPECT_EQ(FileMode(generator.ssh_dir() + "/config"), 0644U);
  EXPECT_EQ(FileMode(generator.ssh_dir() + "/known_hosts"), 0644U);
}

TEST(SshConfigTest, ConfigFailureLeavesKnownHostsAlone) {
  TempDir home;
  Generator generator = MustGenerator(home.path());
  ASSERT_EQ(mkdir((generator.ssh_dir() + "/config").c_str(), 0700), 0);
  EXPECT_TRUE(generator.UpdateSshConfig("/k"));
  EXPECT_FALSE(Exists(generator.ssh_dir() + "/known_hosts"));
}

TEST(SshConfigTest, RefusesEmptyHostKey) {
  TempDir home;
  Generator generator = MustGenerator(home.path(), "");
  EXPECT_TRUE(generator.UpdateSshConfig("/k"));
  EXPECT_FALSE(Exists(generator.ssh_dir() + "/known_hosts"));
}

// Sets TZ for the test's length; the expiry date depends on the local date.
class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const char* zone) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    setenv("TZ", zone, 1);
    tzset();
  }
  ~ScopedTimeZone() {
    if (old_) {
      setenv("TZ", old_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }
  ScopedTimeZone(const ScopedTimeZone&) = delete;
  ScopedTimeZone& operator=(const ScopedTimeZone&) = delete;

 private:
  std::optional<std::string> old_;
};

std::chrono::system_clock::time_point At(std::int64_t seconds) {
  return std::chrono::system_clock::time_point(std::chrono::seconds(seconds));
}

TEST(KeyExpiryTest, RefreshDays) {
  EXPECT_EQ(DefaultRefreshDays(false), 21);
  EXPECT_EQ(DefaultRefreshDays(true), 2147483647);
}

TEST(KeyExpiryTest, MidnightUtcOfTheLocalDate) {
  // 2024-03-10 03:00 UTC is still 2024-03-09 in New York.
  constexpr std::int64_t kNow = 1710039600;
  struct Case {
    const char* zone;
    std::int64_t days;
    std::int64_t want;
  };
  const Case cases[] = {
      {"UTC0", 21, 1711843200},     // 2024-03-31
      {"EST5EDT", 21, 1711756800},  // 2024-03-30, across the DST change
      {"UTC0", 0, 1710028800},      // 2024-03-10
      {"EST5EDT", 0, 1709942400},   // 2024-03-09
      {"UTC0", 2147483647, (19792 + std::int64_t{2147483647}) * 86400},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.zone) + " +" + std::to_string(c.days));
    ScopedTimeZone zone(c.zone);
    EXPECT_EQ(KeyExpiryDate(c.days, At(kNow)), c.want);
  }
}

TEST(KeyExpiryTest, DefaultsGiveMidnightAfterNow) {
  const auto now = std::chrono::system_clock::now();
  const std::int64_t now_seconds = std::chrono::system_clock::to_time_t(now);
  for (bool workstation : {false, true}) {
    SCOPED_TRACE(workstation);
    const std::int64_t days = DefaultRefreshDays(workstation);
    const std::int64_t expiry = KeyExpiryDate(days, now);
    EXPECT_EQ(expiry % 86400, 0);
    EXPECT_GT(expiry, now_seconds + (days - 2) * 86400);
    EXPECT_LT(expiry, now_seconds + (days + 2) * 86400);
    EXPECT_LT(expiry, std::numeric_limits<std::int64_t>::max() / 2);
  }
}

TEST(KeySuffixTest, FourLowercaseHexDigits) {
  for (int i = 0; i < 2; ++i) {
    std::string suffix = KeySuffix();
    EXPECT_EQ(suffix.size(), 4U) << suffix;
    EXPECT_TRUE(IsLowerHex(suffix)) << suffix;
  }
}

TEST(SshRegistrationTest, InstructionsText) {
  ScriptedConsole scripted;
  PrintRegistrationInstructions(scripted.console, "https://source.example.test/user/ssh_keys",
                                "a1b2", "ssh-rsa AAAAB3Nza\n");
  const std::string expected =
      "Register your public SSH key with Cloud Source Repositories.\n"
      "\n"
      "\t1. Open the link below:\n"
      "\t\thttps://source.example.test/user/ssh_keys\n"
      "\t2. Click the `Register SSH Key` button at the top right of the window\n"
      "\t3. In the `Key name` field, add the value:\n"
      "\t\t vyra.build.a1b2\n"
      "\t4. In the `Key` field, add the value:\n"
      "\t\t ssh-rsa AAAAB3Nza\n"
      "\n";
  EXPECT_EQ(scripted.Output(),
            console::LayoutMessage(console::Label::kInfo, expected, false, false));
  EXPECT_NE(scripted.Output().find("\t\t vyra.build.a1b2\n"), std::string::npos);
}

}  // namespace
}  // namespace vyra::sshkeys
