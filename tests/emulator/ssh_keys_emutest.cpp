// The SSH key registration page and the authorized_keys files it keeps.

#include "emulator/ssh_key_registry.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "emulator/emulator_client.h"
#include "util/base64.h"

namespace vyra::emulator::testing {
namespace {

using ::vyra::testing::FileMode;
using ::vyra::testing::ReadFile;

std::string Base64(std::string_view bytes) {
  std::string text = EncodeBase64Url(bytes);
  for (char& c : text) {
    if (c == '-') c = '+';
    if (c == '_') c = '/';
  }
  while (text.size() % 4 != 0) text += '=';
  return text;
}

// An SSH wire-format key blob: each part as a 32-bit length and its bytes.
std::string Blob(std::initializer_list<std::string> parts) {
  std::string blob;
  for (const auto& part : parts) {
    auto size = static_cast<std::uint32_t>(part.size());
    for (int shift = 24; shift >= 0; shift -= 8) blob += static_cast<char>((size >> shift) & 0xFFU);
    blob += part;
  }
  return blob;
}

const std::string kEd25519 = Base64(Blob({"ssh-ed25519", std::string(32, '\x11')}));
const std::string kOtherEd25519 = Base64(Blob({"ssh-ed25519", std::string(32, '\x22')}));
const std::string kRsa = Base64(Blob({"ssh-rsa", "\x01\x00\x01", std::string(257, '\x33')}));
const std::string kEcdsa =
    Base64(Blob({"ecdsa-sha2-nistp256", "nistp256", "\x04" + std::string(64, '\x44')}));

class SshKeysTest : public EmulatorTest {
 protected:
  void SetUp() override { StartEmulator(); }

  std::string KeyFile(const std::string& email) { return dir_.Join("data/ssh_keys/" + email); }
};

TEST_F(SshKeysTest, PageOffersAFormWithEmailAndKeyFields) {
  auto page = WebGet(*emulator_, "/user/ssh_keys");
  EXPECT_EQ(page.status, 200);
  for (const char* part : {"method=\"post\"", "action=\"/user/ssh_keys\"", "name=\"email\"",
                           "name=\"key\"", "value=\"builder@acme.example\""}) {
    EXPECT_NE(page.body.find(part), std::string::npos) << part << "\n" << page.body;
  }
}

TEST_F(SshKeysTest, RegistrationThroughThePage) {
  const std::string ada = "ada.l+dev_1@eng.example.org";
  struct Case {
    const char* label;
    Form form;
    int status;
    const char* reason;  // part of the page
  };
  const Case cases[] = {
      {"ed25519 with a comment",
       {{"email", ada}, {"key", "ssh-ed25519 " + kEd25519 + " ada@laptop\n"}},
       201,
       "registered for"},
      {"same key, other comment",
       {{"email", ada}, {"key", "ssh-ed25519 " + kEd25519 + " again"}},
       200,
       "already registered"},
      {"rsa without a comment",
       {{"email", ada}, {"key", "  ssh-rsa " + kRsa + "  "}},
       201,
       "registered for"},
      {"ecdsa for another user",
       {{"email", "grace@example.com"}, {"key", "ecdsa-sha2-nistp256 " + kEcdsa + " g"}},
       201,
       "registered for"},
      {"unknown type",
       {{"email", ada}, {"key", "ssh-foo " + kEd25519}},
       400,
       "unsupported key type"},
      {"options before the type",
       {{"email", ada}, {"key", "command=\"sh\" ssh-ed25519 " + kEd25519}},
       400,
       "unsupported key type"},
      {"type only", {{"email", ada}, {"key", "ssh-ed25519"}}, 400, "no data"},
      {"not base64", {{"email", ada}, {"key", "ssh-ed25519 AAAA$$$$"}}, 400, "not valid base64"},
      {"data of another type",
       {{"email", ada}, {"key", "ssh-rsa " + kEd25519}},
       400,
       "not a ssh-rsa key"},
      {"two lines",
       {{"email", ada}, {"key", "ssh-ed25519 " + kOtherEd25519 + "\nssh-rsa " + kRsa}},
       400,
       "single line"},
      {"private key",
       {{"email", ada}, {"key", "-----BEGIN OPENSSH PRIVATE KEY-----"}},
       400,
       "unsupported key type"},
      {"no key", {{"email", ada}}, 400, "key is missing"},
      {"no e-mail", {{"key", "ssh-ed25519 " + kOtherEd25519}}, 400, "e-mail address is missing"},
      {"e-mail with a path",
       {{"email", "../x@y.z"}, {"key", "ssh-ed25519 " + kOtherEd25519}},
       400,
       "not an e-mail address"},
      {"e-mail with a blank",
       {{"email", "a b@y.z"}, {"key", "ssh-ed25519 " + kOtherEd25519}},
       400,
       "not an e-mail address"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto response = WebPost(*emulator_, "/user/ssh_keys", c.form);
    EXPECT_EQ(response.status, c.status) << response.body;
    EXPECT_NE(response.body.find(c.reason), std::string::npos) << response.body;
  }

  std::vector<std::string> expected = {"ssh-ed25519 " + kEd25519 + " ada@laptop",
                                       "ssh-rsa " + kRsa};
  EXPECT_EQ(emulator_->RegisteredSshKeys(ada), expected);
  EXPECT_EQ(ReadFile(KeyFile(ada)), expected[0] + "\n" + expected[1] + "\n");
  EXPECT_EQ(FileMode(KeyFile(ada)), 0600u);
  EXPECT_EQ(FileMode(dir_.Join("data/ssh_keys")), 0700u);
  EXPECT_EQ(emulator_->RegisteredSshKeys("grace@example.com").size(), 1u);
  EXPECT_TRUE(emulator_->RegisteredSshKeys("nobody@example.com").empty());
  EXPECT_FALSE(std::filesystem::exists(dir_.Join("data/x@y.z")));
}

TEST_F(SshKeysTest, RegisterThroughTheApiAndStartAfresh) {
  EXPECT_FALSE(emulator_->RegisterSshKey("builder@acme.example", "ssh-ed25519 " + kEd25519 + " a"));
  Error refused = emulator_->RegisterSshKey("builder", "ssh-ed25519 " + kEd25519);
  EXPECT_TRUE(refused);
  EXPECT_NE(refused.Text().find("not an e-mail address"), std::string::npos) << refused.Text();
  EXPECT_EQ(ReadFile(KeyFile("builder@acme.example")), "ssh-ed25519 " + kEd25519 + " a\n");

  // Keys of an earlier run would let in users nobody registered this time.
  emulator_->Stop();
  StartEmulator();
  EXPECT_TRUE(emulator_->RegisteredSshKeys("builder@acme.example").empty());
  EXPECT_FALSE(std::filesystem::exists(KeyFile("builder@acme.example")));
}

TEST(SshKeyRegistryTest, RegistrableEmails) {
  struct Case {
    const char* email;
    bool ok;
  };
  const Case cases[] = {
      {"builder@acme.example", true},
      {"A.B_c+d-e@sub.Example-1.org", true},
      {"x@localhost", true},
      {"", false},
      {"@acme.example", false},
      {"builder@", false},
      {"builder", false},
      {"a@b@c.d", false},
      {"-oProxyCommand@x.y", false},
      {".hidden@x.y", false},
      {"a/b@x.y", false},
      {"a@x/y", false},
      {"a@x..y", false},
      {"a@x.y.", false},
      {"a@-x.y", false},
      {"a@x_y.z", false},
      {"a b@x.y", false},
      {"a\n@x.y", false},
      {"é@x.y", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsRegistrableEmail(c.email), c.ok) << c.email;
  }
}

}  // namespace
}  // namespace vyra::emulator::testing
