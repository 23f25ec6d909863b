#include "settings/config.h"
#include "auth/jwt.h"
#include "util/base64.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "settings/settings_layout.h"
#include "support/temp_dir.h"

namespace vyra::settings {
namespace {

using ::testing::AnyOf;
using ::testing::StartsWith;
using vyra::testing::FileMode;
using vyra::testing::ReadFile;
using vyra::testing::TempDir;
using vyra::testing::WriteFile;

constexpr std::int64_t kNow = 1700000000;
constexpr char kVersion[] = "4.0.266";

std::string UnsignedToken(std::string_view claims_json) {
  return vyra::EncodeBase64Url(R"({"alg":"none","typ":"JWT"})") + "." +
         vyra::EncodeBase64Url(claims_json) + ".c2ln";
}

// A home folder of its own for every test, with the settings file's path.
class ConfigTest : public ::testing::Test {
 protected:
  Environment env() const { return FixedEnvironment({{"HOME", home_.path()}}); }
  std::string path() const { return home_.Join(".vyra.yaml"); }

  std::unique_ptr<Cfg> Open() {
    auto config = NewConfig(kVersion, env(),
                            std::chrono::system_clock::time_point(std::chrono::seconds(kNow)));
    EXPECT_TRUE(config.ok()) << config.error().Text();
    if (!config.ok()) return nullptr;
    return std::move(*config);
  }

  // Everything in the home folder besides the settings file.
  std::vector<std::string> OtherEntries() const {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(home_.path())) {
      if (entry.path().filename() != ".vyra.yaml") names.push_back(entry.path().filename());
    }
    return names;
  }

  TempDir home_;
};

TEST_F(ConfigTest, FirstUseCreatesOwnerOnlyFileWithUpdateCheck) {
  mode_t old_mask = umask(0);
  auto config = Open();
  umask(old_mask);
  ASSERT_NE(config, nullptr);

  EXPECT_EQ(ReadFile(path()),
            "update:\n"
            "    last_check_time: 1700000000\n"
            "    last_check_version: 4.0.266\n");
  EXPECT_EQ(FileMode(path()), 0600U);
  EXPECT_THAT(OtherEntries(), ::testing::IsEmpty());
  EXPECT_EQ(config->UpdateCheckTime(), kNow);
  EXPECT_EQ(config->UpdateCheckVersion(), "4.0.266");
  EXPECT_EQ(config->DefaultNeuron(), "");
  EXPECT_EQ(config->AccessToken(), "");
}

TEST_F(ConfigTest, OpeningAnExistingFileChangesNothing) {
  const std::string valid =
      "# my settings, by hand\n"
      "Default:   {neuron: 'acme.pr.resources-users-v1'}   # trailing\n"
      "auth:\n"
      "  id_token: >\n"
      "    folded\n"
      "    text\n"
      "update: {last_check_time: 5}\n";
  WriteFile(path(), valid);
  chmod(path().c_str(), 0644);
  auto config = Open();
  ASSERT_NE(config, nullptr);
  EXPECT_EQ(ReadFile(path()), valid);
  EXPECT_EQ(FileMode(path()), 0644U);
  EXPECT_THAT(OtherEntries(), ::testing::IsEmpty());
  // Keys are read without regard to case.
  EXPECT_EQ(config->DefaultNeuron(), "acme.pr.resources-users-v1");
  EXPECT_EQ(config->IdentityToken(), "folded text\n");
  EXPECT_EQ(config->UpdateCheckTime(), 5);
  EXPECT_EQ(config->UpdateCheckVersion(), "");
}

TEST_F(ConfigTest, SetterKeepsEveryOtherKeyInTheFileLayout) {
  WriteFile(path(),
            "# comment\n"
            "update: {last_check_version: \"4.0.100\", last_check_time: 1600000000}\n"
            "extra:\n"
            "  list: [1, \"two\", {b: x, a: 0123}, [], [nested]]\n"
            "  flag: yes\n"
            "  quoted_flag: 'yes'\n"
            "  empty: {}\n"
            "  none: ~\n"
            "default:\n"
            "  build_dir: /home/u/build\n");
  auto config = Open();
  ASSERT_NE(config, nullptr);
  ASSERT_FALSE(config->SetDefaultNeuron("acme.pr.resources-users-v1"));

  EXPECT_EQ(ReadFile(path()),
            "default:\n"
            "    build_dir: /home/u/build\n"
            "    neuron: acme.pr.resources-users-v1\n"
            "extra:\n"
            "    empty: {}\n"
            "    flag: yes\n"
            "    list:\n"
            "        - 1\n"
            "        - two\n"
            "        - a: 0123\n"
            "          b: x\n"
            "        - []\n"
            "        -\n"
            "            - nested\n"
            "    none: null\n"
            "    quoted_flag: \"yes\"\n"
            "update:\n"
            "    last_check_time: 1600000000\n"
            "    last_check_version: 4.0.100\n");
}

TEST_F(ConfigTest, SettersWriteTheWholeFileInOrder) {
  auto config = Open();
  ASSERT_NE(config, nullptr);
  ASSERT_FALSE(config->SetDefaultNeuron("acme.pr.resources-users-v1"));
  ASSERT_FALSE(config->SetAccessToken("ya29.a0Af-_x"));
  ASSERT_FALSE(config->SetRefreshToken("1//0abc-def"));
  ASSERT_FALSE(config->SetIdentityToken("aaa.bbb-_.ccc"));
  ASSERT_FALSE(config->SetBuildDir("/home/me/my build"));
  ASSERT_FALSE(config->SetSshKeysExpireAt(1700003600));
  ASSERT_FALSE(config->SetUpdateVersion("4.1.0"));
  ASSERT_FALSE(config->SetUpdateCheckTime(1700000100));

  EXPECT_EQ(ReadFile(path()),
            "auth:\n"
            "    access_token: ya29.a0Af-_x\n"
            "    id_token: aaa.bbb-_.ccc\n"
            "    refresh_token: 1//0abc-def\n"
            "default:\n"
            "    build_dir: \"/home/me/my build\"\n"
            "    neuron: acme.pr.resources-users-v1\n"
            "sshkeys:\n"
            "    expire_at: 1700003600\n"
            "update:\n"
            "    last_check_time: 1700000100\n"
            "    last_check_version: 4.1.0\n");
  EXPECT_EQ(FileMode(path()), 0600U);
  EXPECT_THAT(OtherEntries(), ::testing::IsEmpty());
}

struct QuoteCase {
  std::string text;
  bool quoted;
};

class NeedsQuotesTest : public ::testing::TestWithParam<QuoteCase> {};

TEST_P(NeedsQuotesTest, QuotesExactlyWhatWouldReadDifferently) {
  const auto& [text, quoted] = GetParam();
  EXPECT_EQ(NeedsQuotes(text), quoted);

  SettingsNode root;
  root.kind = SettingsNode::Kind::kMap;
  root.children["k"] = {SettingsNode::Kind::kScalar, text, false, {}, {}};
  std::string emitted = EmitSettings(root);
  if (!quoted) EXPECT_EQ(emitted, "k: " + text + "\n");
  if (quoted) EXPECT_THAT(emitted, StartsWith("k: \""));

  auto parsed = ParseSettings(emitted);
  ASSERT_TRUE(parsed.ok()) << parsed.error().Text() << "\n" << emitted;
  const SettingsNode& value = parsed->children["k"];
  EXPECT_EQ(value.kind, SettingsNode::Kind::kScalar) << emitted;
  EXPECT_EQ(value.scalar, text) << emitted;
  EXPECT_EQ(value.plain, !quoted) << emitted;
}

INSTANTIATE_TEST_SUITE_P(
    Texts, NeedsQuotesTest,
    ::testing::Values(
        // Texts that would read as numbers, booleans or null.
        QuoteCase{"", true}, QuoteCase{"0123", true}, QuoteCase{"123", true}, QuoteCase{"-1", true},
        QuoteCase{"+1", true}, QuoteCase{"1_000", true}, QuoteCase{"0x1F", true},
        QuoteCase{"0o17", true}, QuoteCase{"0b101", true}, QuoteCase{"1.5", true},
        QuoteCase{".5", true}, QuoteCase{"1e3", true}, QuoteCase{"1.", true},
        QuoteCase{"-.inf", true}, QuoteCase{".NaN", true}, QuoteCase{"12:30:45", true},
        QuoteCase{"true", true}, QuoteCase{"False", true}, QuoteCase{"yes", true},
        QuoteCase{"No", true}, QuoteCase{"on", true}, QuoteCase{"OFF", true}, QuoteCase{"y", true},
        QuoteCase{"n", true}, QuoteCase{"null", true}, QuoteCase{"Null", true},
        QuoteCase{"~", true},
        // Texts a plain scalar cannot hold as they are.
        QuoteCase{"a: b", true}, QuoteCase{" leading", true}, QuoteCase{"trailing ", true},
        QuoteCase{"#comment", true}, QuoteCase{"a #b", true}, QuoteCase{"- item", true},
        QuoteCase{"-", true}, QuoteCase{"?", true}, QuoteCase{":", true}, QuoteCase{"a:", true},
        QuoteCase{"[x]", true}, QuoteCase{"{x}", true}, QuoteCase{"*alias", true},
        QuoteCase{"&anchor", true}, QuoteCase{"!tag", true}, QuoteCase{"|", true},
        QuoteCase{">", true}, QuoteCase{"'", true}, QuoteCase{"\"", true}, QuoteCase{"%x", true},
        QuoteCase{"@x", true}, QuoteCase{"`x", true}, QuoteCase{"a\nb", true},
        QuoteCase{"a\tb", true}, QuoteCase{"<nil>", true}, QuoteCase{"caf\xC3\xA9", true},
        QuoteCase{"---", true},
        // Texts that read back as themselves.
        QuoteCase{"4.0.266", false}, QuoteCase{"vyra.build", false},
        QuoteCase{"acme.pr.resources-users-v1", false}, QuoteCase{"aaa.bbb-_.ccc", false},
        QuoteCase{"https://x.y/z", false}, QuoteCase{"abc", false}, QuoteCase{"a:b", false},
        QuoteCase{"user@example.com", false}, QuoteCase{"/home/me/build", false},
        QuoteCase{"1//0abc-def", false}, QuoteCase{"v1", false}, QuoteCase{"1.2.3", false},
        QuoteCase{"1a", false}, QuoteCase{"nulls", false}, QuoteCase{"truest", false}));

TEST_F(ConfigTest, EverySetterSurvivesAFreshRead) {
  const std::vector<std::string> awkward = {
      "plain",
      "",
      "say \"hi\"",
      "back\\slash\\",
      "a: b",
      "# not a comment",
      "key: value # c",
      "line1\nline2",
      "trailing newline\n",
      "\n",
      "  padded  ",
      "tab\there",
      "cr\r\nlf",
      "\x01ctl\x7f",
      std::string("nul\0byte", 8),
      "unicode \xC3\xBCn\xC3\xAF \xE2\x9C\x93 \xE6\x97\xA5\xE6\x9C\xAC",
      "line\xE2\x80\xA8separator and \xC2\x85next",
      "<nil>",
      "null",
      "~",
      "123",
      "true",
      "'single'",
      "- dash",
      "[seq]",
      "{flow: map}",
      "*ref",
      "&anchor",
      "!tag",
      "%directive",
      "@at",
      "|",
      ">",
      "?",
      "---",
      "...",
  };
  for (const std::string& value : awkward) {
    SCOPED_TRACE(::testing::PrintToString(value));
    {
      auto config = Open();
      ASSERT_NE(config, nullptr);
      ASSERT_FALSE(config->SetAccessToken(value + "A"));
      ASSERT_FALSE(config->SetBuildDir(value + "B"));
      ASSERT_FALSE(config->SetDefaultNeuron(value));
      ASSERT_FALSE(config->SetIdentityToken("I" + value));
      ASSERT_FALSE(config->SetRefreshToken("R" + value));
      ASSERT_FALSE(config->SetUpdateVersion(value + value));
    }
    auto reread = Open();
    ASSERT_NE(reread, nullptr) << ReadFile(path());
    EXPECT_EQ(reread->AccessToken(), value + "A");
    EXPECT_EQ(reread->BuildDir(), value + "B");
    EXPECT_EQ(reread->DefaultNeuron(), value);
    EXPECT_EQ(reread->IdentityToken(), "I" + value);
    EXPECT_EQ(reread->RefreshToken(), "R" + value);
    EXPECT_EQ(reread->UpdateCheckVersion(), value + value);
  }

  for (std::int64_t number :
       {std::numeric_limits<std::int64_t>::min(), std::int64_t{-1}, std::int64_t{0},
        std::int64_t{1700000000}, std::numeric_limits<std::int64_t>::max()}) {
    {
      auto config = Open();
      ASSERT_NE(config, nullptr);
      ASSERT_FALSE(config->SetSshKeysExpireAt(number));
      ASSERT_FALSE(config->SetUpdateCheckTime(number));
    }
    auto reread = Open();
    ASSERT_NE(reread, nullptr);
    EXPECT_EQ(reread->SshKeysExpireAt(), number);
    EXPECT_EQ(reread->UpdateCheckTime(), number);
  }
}

// Whatever the user wrote by hand and the reader took must still read the
// same after a setter rewrites the file in its own layout.
TEST_F(ConfigTest, HandWrittenValuesSurviveARewrite) {
  struct Case {
    std::string label;
    std::string file;
    std::string key;
    std::string text;
  };
  const std::string tabs(600, '\t');
  const std::vector<Case> cases = {
      {"plain text folded over a blank line", "note: first\n\n  second\n", "note", "first\nsecond"},
      {"plain text with a control character", "note: \x01ctl\n", "note", "\x01ctl"},
      {"plain text with blanks", "note: foo bar\tbaz\n", "note", "foo bar\tbaz"},
      {"key that escapes make longer than 1024 characters", "\"" + tabs + "\": v\n", tabs, "v"},
      {"long key over a mapping", "\"" + tabs + "\":\n  inner: v\n", tabs + ".inner", "v"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    WriteFile(path(), c.file);
    {
      auto config = Open();
      ASSERT_NE(config, nullptr);
      ASSERT_EQ(config->Text(c.key), c.text);
      ASSERT_FALSE(config->SetDefaultNeuron("acme.pr.resources-users-v1"));
    }
    auto reread = Open();
    ASSERT_NE(reread, nullptr) << ReadFile(path());
    EXPECT_EQ(reread->Text(c.key), c.text);
    EXPECT_EQ(reread->DefaultNeuron(), "acme.pr.resources-users-v1");
  }

  // Numbers and booleans typed plain stay plain, keeping their type.
  WriteFile(path(), "count: 0123\nflag: yes\nratio: 1.5\n");
  auto config = Open();
  ASSERT_NE(config, nullptr);
  ASSERT_FALSE(config->SetDefaultNeuron("acme.pr.resources-users-v1"));
  EXPECT_EQ(ReadFile(path()),
            "count: 0123\n"
            "default:\n"
            "    neuron: acme.pr.resources-users-v1\n"
            "flag: yes\n"
            "ratio: 1.5\n");
}

TEST_F(ConfigTest, MissingAndOddValuesReadAsEmpty) {
  struct Case {
    std::string file;
    std::int64_t expire_at;
  };
  const std::vector<Case> cases = {
      {"update: {}\n", 0},
      {"sshkeys:\n  expire_at: \"1700000000\"\n", 1700000000},
      {"sshkeys:\n  expire_at: 1700000000\n", 1700000000},
      {"sshkeys:\n  expire_at: -5\n", -5},
      {"sshkeys:\n  expire_at: +7\n", 7},
      {"sshkeys:\n  expire_at: soon\n", 0},
      {"sshkeys:\n  expire_at: 1.5\n", 0},
      {"sshkeys:\n  expire_at: \"\"\n", 0},
      {"sshkeys:\n  expire_at: 99999999999999999999\n", 0},
      {"sshkeys:\n  expire_at: [1]\n", 0},
      {"sshkeys:\n  expire_at: {a: 1}\n", 0},
      {"sshkeys:\n  expire_at:\n", 0},
      {"sshkeys: 5\n", 0},
  };
  for (const auto& [file, expire_at] : cases) {
    SCOPED_TRACE(file);
    WriteFile(path(), file);
    auto config = Open();
    ASSERT_NE(config, nullptr);
    EXPECT_EQ(config->SshKeysExpireAt(), expire_at);
    EXPECT_EQ(config->BuildDir(), "");
    EXPECT_EQ(config->DefaultNeuron(), "");
  }
}

TEST_F(ConfigTest, SetterReplacesAScalarStandingWhereAMappingGoes) {
  WriteFile(path(), "default: acme\nsshkeys: [1, 2]\n");
  auto config = Open();
  ASSERT_NE(config, nullptr);
  ASSERT_FALSE(config->SetDefaultNeuron("acme.pr"));
  ASSERT_FALSE(config->SetSshKeysExpireAt(9));
  EXPECT_EQ(ReadFile(path()), "default:\n    neuron: acme.pr\nsshkeys:\n    expire_at: 9\n");
}

TEST_F(ConfigTest, UnreadableOrInvalidFileIsAnError) {
  const std::vector<std::string> bad_files = {
      "key: [unclosed\n",
      "a: b\n  c: d\n",
      "a: b: c\n",
      "- a\n- b\n",
      "just text\n",
      // An anchor holding an alias of itself, and aliases that multiply.
      "a: &x [*x]\n",
      "a: &a [x, x, x, x, x, x, x, x, x, x]\n"
      "b: &b [*a, *a, *a, *a, *a, *a, *a, *a, *a, *a]\n"
      "c: &c [*b, *b, *b, *b, *b, *b, *b, *b, *b, *b]\n"
      "d: &d [*c, *c, *c, *c, *c, *c, *c, *c, *c, *c]\n"
      "e: &e [*d, *d, *d, *d, *d, *d, *d, *d, *d, *d]\n"
      "f: &f [*e, *e, *e, *e, *e, *e, *e, *e, *e, *e]\n"
      "g: &g [*f, *f, *f, *f, *f, *f, *f, *f, *f, *f]\n"
      "h: &h [*g, *g, *g, *g, *g, *g, *g, *g, *g, *g]\n"
      "i: &i [*h, *h, *h, *h, *h, *h, *h, *h, *h, *h]\n",
  };
  for (const auto& text : bad_files) {
    SCOPED_TRACE(text);
    WriteFile(path(), text);
    auto config = NewConfig(kVersion, env());
    ASSERT_FALSE(config.ok());
    EXPECT_THAT(config.error().Text(), StartsWith("failed to read config file: "));
    EXPECT_EQ(ReadFile(path()), text);
  }

  // A folder in the file's place is not an empty file.
  std::filesystem::remove(path());
  std::filesystem::create_directory(path());
  auto folder = NewConfig(kVersion, env());
  ASSERT_FALSE(folder.ok());
  EXPECT_THAT(folder.error().Text(), StartsWith("failed to read config file: "));
}

TEST_F(ConfigTest, FileWithoutReadPermissionIsAnError) {
  if (geteuid() == 0) GTEST_SKIP() << "root reads any file";
  WriteFile(path(), "default:\n    neuron: n\n");
  chmod(path().c_str(), 0000);
  auto config = NewConfig(kVersion, env());
  ASSERT_FALSE(config.ok());
  EXPECT_THAT(config.error().Text(), StartsWith("failed to read config file: "));
  chmod(path().c_str(), 0600);
  EXPECT_EQ(ReadFile(path()), "default:\n    neuron: n\n");
}

TEST(ConfigHomeTest, HomeMustBeSet) {
  for (const auto& env : {FixedEnvironment({}), FixedEnvironment({{"HOME", ""}})}) {
    auto config = NewConfig(kVersion, env);
    ASSERT_FALSE(config.ok());
    EXPECT_EQ(config.error().Text(), "$HOME is not defined");
  }
}

TEST_F(ConfigTest, WritesKeepTheFileOwnerOnly) {
  WriteFile(path(), "update:\n    last_check_time: 1\n");
  chmod(path().c_str(), 0644);
  auto config = Open();
  ASSERT_NE(config, nullptr);
  EXPECT_EQ(FileMode(path()), 0644U);
  ASSERT_FALSE(config->SetRefreshToken("secret"));
  EXPECT_EQ(FileMode(path()), 0600U);
  chmod(path().c_str(), 0666);
  ASSERT_FALSE(config->SetSshKeysExpireAt(3));
  EXPECT_EQ(FileMode(path()), 0600U);
  EXPECT_THAT(OtherEntries(), ::testing::IsEmpty());
}

TEST_F(ConfigTest, SymlinkedFileStaysALinkAndItsTargetIsWritten) {
  const std::string target = home_.Join("dotfiles/vyra.yaml");
  WriteFile(target, "update:\n    last_check_time: 1\n");
  ASSERT_EQ(symlink("dotfiles/vyra.yaml", path().c_str()), 0);

  auto config = Open();
  ASSERT_NE(config, nullptr);
  ASSERT_FALSE(config->SetDefaultNeuron("acme.pr.resources-users-v1"));

  struct stat link_status {};
  ASSERT_EQ(lstat(path().c_str(), &link_status), 0);
  EXPECT_TRUE(S_ISLNK(link_status.st_mode));
  EXPECT_EQ(ReadFile(target),
            "default:\n    neuron: acme.pr.resources-users-v1\nupdate:\n    last_check_time: 1\n");
  EXPECT_EQ(FileMode(target), 0600U);
  EXPECT_THAT(OtherEntries(), ::testing::ElementsAre("dotfiles"));
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(home_.Join("dotfiles")),
                          std::filesystem::directory_iterator()),
            1);
}

// A writer killed at any moment leaves either the old or the new file, whole.
TEST_F(ConfigTest, KilledWriterNeverLeavesAPartialFile) {
  constexpr std::size_t kSize = 200 * 1024;
  const std::string first(kSize, 'a');
  const std::string second = std::string(kSize - 1, 'b') + "c";
  auto config = Open();
  ASSERT_NE(config, nullptr);
  ASSERT_FALSE(config->SetDefaultNeuron(first));

  std::mt19937 random(std::random_device{}());
  std::uniform_int_distribution<int> delay_us(0, 40000);
  constexpr int kRounds = 12;
  for (int round = 0; round < kRounds; ++round) {
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      for (unsigned i = 0;; ++i) {
        if (config->SetDefaultNeuron(i % 2 == 0 ? second : first)) _exit(1);
      }
    }
    usleep(static_cast<useconds_t>(delay_us(random)));
    ASSERT_EQ(kill(child, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the writer stopped by itself: " << status;

    auto reread = Open();
    ASSERT_NE(reread, nullptr) << "round " << round;
    EXPECT_THAT(reread->DefaultNeuron(), AnyOf(first, second)) << "round " << round;
    EXPECT_EQ(reread->UpdateCheckVersion(), kVersion);
    EXPECT_EQ(FileMode(path()), 0600U);
    // Each killed writer may leave its one temporary file behind, no more.
    auto leftovers = OtherEntries();
    EXPECT_LE(leftovers.size(), static_cast<std::size_t>(round + 1));
    for (const auto& name : leftovers) EXPECT_THAT(name, StartsWith(".vyra.yaml.tmp-"));
  }
}

// The quick reader of the writer's layout either declines a text or reads
// it exactly as the full YAML reader does, down to which texts were plain.
std::string Describe(const SettingsNode& node) {
  switch (node.kind) {
    case SettingsNode::Kind::kNull:
      return "null";
    case SettingsNode::Kind::kScalar:
      return (node.plain ? "plain:" : "quoted:") + node.scalar;
    case SettingsNode::Kind::kMap: {
      std::string text = "{";
      for (const auto& [key, value] : node.children) text += key + "=" + Describe(value) + ",";
      return text + "}";
    }
    case SettingsNode::Kind::kSequence: {
      std::string text = "[";
      for (const auto& item : node.items) text += Describe(item) + ",";
      return text + "]";
    }
  }
  return "?";
}

TEST(SettingsLayoutTest, QuickReaderAgreesWithTheFullReaderOrDeclines) {
  struct Case {
    std::string text;
    bool quick;
  };
  const std::vector<Case> cases = {
      // What the writer makes.
      {"Default:\n    build_dir: vyra.build\nupdate:\n    last_check_time: 1797466969\n"
       "    last_check_version: 4.0.266\n",
       true},
      {"auth:\n    access_token: ya29.a0-x_y\n    id_token: eyJh.eyJ.c2ln\n"
       "    refresh_token: 1//0g-x\nlite: \"true\"\n",
       true},
      {"a:\n    b:\n        c: \"x y # z\"\n    d: e:f\n", true},
      {"", true},
      {"key:\n", true},                // no value: null
      {"Key: 1\nkey: 2\n", true},      // the last of a repeated key wins
      {"a:\n    b: 1\na: 2\n", true},  // even over a mapping
      {"a: b", true},                  // no final line break
      {"a: $HOME/x@y+z=1%,;()\n", true},
      // Left to the full reader.
      {"a: null\n", false},
      {"a: NULL\n", false},
      {"null: a\n", false},
      {"a: ~\n", false},
      {"a: {}\n", false},
      {"{}\n", false},
      {"a: [1, 2]\n", false},
      {"a:\n    - 1\n", false},
      {"a:\n  b: 1\n", false},        // two-space indentation
      {"a:\n        b: 1\n", false},  // a level skipped
      {"    a: 1\n", false},
      {"a: 1 # note\n", false},
      {"# note\na: 1\n", false},
      {"a: 1\n\nb: 2\n", false},
      {"a: 1\r\n", false},
      {"a:\t1\n", false},
      {"a: \"x\\ny\"\n", false},  // escapes
      {"a: 'x'\n", false},
      {"a: &x 1\nb: *x\n", false},
      {"a: -1\n", false},
      {"a: x:\n", false},
      {"a: \n", false},
      {"a b: 1\n", false},
      {"\xEF\xBB\xBF"
       "a: 1\n",
       false},
      {"a: \xC3\xA9\n", false},
      {"---\na: 1\n", false},
      {std::string(1001, 'k') + ": 1\n", false},
  };
  for (const auto& [text, quick] : cases) {
    SCOPED_TRACE(text);
    auto read = ReadWriterLayout(text);
    EXPECT_EQ(read.has_value(), quick);
    auto full = ParseSettingsYaml(text);
    auto combined = ParseSettings(text);
    ASSERT_EQ(full.ok(), combined.ok());
    if (full.ok()) EXPECT_EQ(Describe(*combined), Describe(*full));
    if (!read) continue;
    ASSERT_TRUE(full.ok()) << full.error().Text();
    EXPECT_EQ(Describe(*read), Describe(*full));
  }
}

TEST(SettingsLayoutTest, QuickReaderKeepsTheFullReadersLimits) {
  // 199 levels below the root is the deepest the full reader takes.
  auto nested = [](int levels) {
    std::string text;
    for (int level = 0; level < levels; ++level) {
      text += std::string(static_cast<std::size_t>(level) * 4, ' ') + "k:\n";
    }
    return text + std::string(static_cast<std::size_t>(levels) * 4, ' ') + "v: 1\n";
  };
  EXPECT_TRUE(ReadWriterLayout(nested(199)).has_value());
  EXPECT_TRUE(ParseSettingsYaml(nested(199)).ok());
  EXPECT_FALSE(ReadWriterLayout(nested(200)).has_value());
  EXPECT_FALSE(ParseSettings(nested(200)).ok());

  // 99,999 keys and the root are the most values it takes.
  auto keys = [](int count) {
    std::string text;
    for (int i = 0; i < count; ++i) text += "k" + std::to_string(i) + ": 1\n";
    return text;
  };
  EXPECT_TRUE(ReadWriterLayout(keys(99999)).has_value());
  EXPECT_FALSE(ReadWriterLayout(keys(100000)).has_value());
  EXPECT_FALSE(ParseSettings(keys(100000)).ok());
}

TEST_F(ConfigTest, UserEmailComesFromTheIdentityToken) {
  auto config = Open();
  ASSERT_NE(config, nullptr);

  ASSERT_FALSE(config->SetIdentityToken(
      UnsignedToken(R"({"iss":"x","email":"dev@example.com","email_verified":true})")));
  auto email = auth::SignedInEmail(*config);
  ASSERT_TRUE(email.ok()) << email.error().Text();
  EXPECT_EQ(*email, "dev@example.com");

  // Read back from the file, too.
  auto reread = Open();
  ASSERT_NE(reread, nullptr);
  email = auth::SignedInEmail(*reread);
  ASSERT_TRUE(email.ok()) << email.error().Text();
  EXPECT_EQ(*email, "dev@example.com");

  ASSERT_FALSE(config->SetIdentityToken(UnsignedToken(R"({"sub":"1234"})")));
  email = auth::SignedInEmail(*config);
  ASSERT_TRUE(email.ok()) << email.error().Text();
  EXPECT_EQ(*email, "");

  const std::vector<std::string> garbage_tokens = {"not a token", "a.b", "a.!!!.c",
                                                   "a." + vyra::EncodeBase64Url("[1,2]") + ".c",
                                                   "a." + vyra::EncodeBase64Url("{broken") + ".c"};
  for (const std::string& garbage : garbage_tokens) {
    SCOPED_TRACE(garbage);
    ASSERT_FALSE(config->SetIdentityToken(garbage));
    email = auth::SignedInEmail(*config);
    ASSERT_FALSE(email.ok());
    EXPECT_THAT(email.error().Text(), StartsWith("failed to extract user email from config: "));
    EXPECT_GT(email.error().Text().size(),
              std::string_view("failed to extract user email from config: ").size());
  }

  // An address that could change an SSH address or git's configuration is
  // never handed out.
  ASSERT_FALSE(config->SetIdentityToken(
      UnsignedToken(R"({"email":"x@y\"]\n[core]\n\tsshCommand = touch PWNED"})")));
  email = auth::SignedInEmail(*config);
  ASSERT_FALSE(email.ok());
  EXPECT_THAT(email.error().Text(), StartsWith("the e-mail address of the stored sign-in"));
}

}  // namespace
}  // namespace vyra::settings
