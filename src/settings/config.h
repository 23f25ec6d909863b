#ifndef VYRA_SETTINGS_CONFIG_H_
#define VYRA_SETTINGS_CONFIG_H_

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "util/environment.h"
#include "util/error.h"

namespace vyra::settings {

// The settings every command reads and writes. Each setter writes the whole
// file at once.
class Config {
 public:
  virtual ~Config() = default;

  virtual std::string AccessToken() const = 0;
  virtual std::string BuildDir() const = 0;
  virtual std::string DefaultNeuron() const = 0;
  virtual std::string IdentityToken() const = 0;
  virtual std::string RefreshToken() const = 0;
  virtual Error SetAccessToken(const std::string& value) = 0;
  virtual Error SetBuildDir(const std::string& value) = 0;
  virtual Error SetDefaultNeuron(const std::string& value) = 0;
  virtual Error SetIdentityToken(const std::string& value) = 0;
  virtual Error SetRefreshToken(const std::string& value) = 0;
  virtual Error SetSshKeysExpireAt(std::int64_t value) = 0;
  virtual Error SetUpdateCheckTime(std::int64_t value) = 0;
  virtual Error SetUpdateVersion(const std::string& value) = 0;
  // The tokens of one answer of the token endpoint, in one write, so that a
  // run killed half-way never leaves one grant's access token beside another
  // grant's identity token. An empty refresh token keeps the stored one.
  virtual Error SetTokens(const std::string& access_token, const std::string& id_token,
                          const std::string& refresh_token) = 0;
  virtual std::int64_t SshKeysExpireAt() const = 0;
  virtual std::int64_t UpdateCheckTime() const = 0;
  virtual std::string UpdateCheckVersion() const = 0;
};

// One value of the settings file: a scalar (with whether it was written
// plain, so numbers stay numbers), a mapping, or a sequence.
struct SettingsNode {
  enum class Kind { kNull, kScalar, kMap, kSequence };
  Kind kind = Kind::kNull;
  std::string scalar;
  bool plain = false;
  std::map<std::string, SettingsNode> children;  // sorted: the writer's key order
  std::vector<SettingsNode> items;
};

// Writes the settings tree in the file's layout: nested mappings, keys in
// alphabetical order, four-space indentation, texts quoted only when they
// would otherwise read as another type.
std::string EmitSettings(const SettingsNode& root);

// Reads settings text; a document that is not a mapping is an error.
Result<SettingsNode> ParseSettings(const std::string& text);

// Whether a text needs quotes to read back as the same text.
bool NeedsQuotes(std::string_view text);

// The settings file kept in memory and written through on every change.
class Cfg : public Config {
 public:
  Cfg(std::string path, SettingsNode root) : path_(std::move(path)), root_(std::move(root)) {}

  std::string AccessToken() const override { return Text("auth.access_token"); }
  std::string BuildDir() const override { return Text("default.build_dir"); }
  std::string DefaultNeuron() const override { return Text("default.neuron"); }
  std::string IdentityToken() const override { return Text("auth.id_token"); }
  std::string RefreshToken() const override { return Text("auth.refresh_token"); }
  Error SetAccessToken(const std::string& value) override {
    return SetText("auth.access_token", value);
  }
  Error SetBuildDir(const std::string& value) override {
    return SetText("default.build_dir", value);
  }
  Error SetDefaultNeuron(const std::string& value) override {
    return SetText("default.neuron", value);
  }
  Error SetIdentityToken(const std::string& value) override {
    return SetText("auth.id_token", value);
  }
  Error SetRefreshToken(const std::string& value) override {
    return SetText("auth.refresh_token", value);
  }
  Error SetSshKeysExpireAt(std::int64_t value) override {
    return SetInteger("sshkeys.expire_at", value);
  }
  Error SetUpdateCheckTime(std::int64_t value) override {
    return SetInteger("update.last_check_time", value);
  }
  Error SetUpdateVersion(const std::string& value) override {
    return SetText("update.last_check_version", value);
  }
  Error SetTokens(const std::string& access_token, const std::string& id_token,
                  const std::string& refresh_token) override;
  std::int64_t SshKeysExpireAt() const override { return Integer("sshkeys.expire_at"); }
  std::int64_t UpdateCheckTime() const override { return Integer("update.last_check_time"); }
  std::string UpdateCheckVersion() const override { return Text("update.last_check_version"); }

  const std::string& path() const { return path_; }

  // Generic access by dotted key, for the typed methods above and for tests.
  std::string Text(std::string_view key) const;
  std::int64_t Integer(std::string_view key) const;
  Error SetText(std::string_view key, const std::string& value);
  Error SetInteger(std::string_view key, std::int64_t value);

 private:
  const SettingsNode* Find(std::string_view key) const;
  SettingsNode& PutScalar(std::string_view key, std::string value);
  Error Save() const;

  std::string path_;
  SettingsNode root_;
};

// The settings file's name inside the home directory.
inline constexpr std::string_view kSettingsFileName = ".vyra.yaml";

// Opens the settings file in the home directory, creating it on first use
// with the update check time (`now`) and `version`.
Result<std::unique_ptr<Cfg>> NewConfig(
    std::string_view version, const Environment& env,
    std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

}  // namespace vyra::settings

#endif  // VYRA_SETTINGS_CONFIG_H_
