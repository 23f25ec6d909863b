#include "settings/config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <sstream>
#include <utility>
#include <vector>

#include <re2/re2.h>
#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/yaml.h>

#include "settings/settings_layout.h"
#include "util/atomic_file.h"
#include "util/text.h"

namespace vyra::settings {
namespace {

constexpr mode_t kOwnerOnly = 0600;

std::string Lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

// Aliases let a small file stand for a huge or endless tree (an anchor can
// even hold an alias of itself), so the copy out of yaml-cpp is bounded in
// depth and in size.
constexpr int kMaxDepth = 200;
constexpr std::size_t kMaxNodes = 100000;

// yaml-cpp ties a collection that holds an alias of itself into a loop of
// shared pointers it never frees, so such a file is refused before any node
// is built.
class SelfAliasFinder : public YAML::EventHandler {
 public:
  bool found() const { return found_; }

  void OnDocumentStart(const YAML::Mark& /*mark*/) override {}
  void OnDocumentEnd() override {}
  void OnNull(const YAML::Mark& /*mark*/, YAML::anchor_t /*anchor*/) override {}
  void OnAlias(const YAML::Mark& /*mark*/, YAML::anchor_t anchor) override {
    if (std::find(open_.begin(), open_.end(), anchor) != open_.end()) found_ = true;
  }
  void OnScalar(const YAML::Mark& /*mark*/, const std::string& /*tag*/, YAML::anchor_t /*anchor*/,
                const std::string& /*value*/) override {}
  void OnSequenceStart(const YAML::Mark& /*mark*/, const std::string& /*tag*/,
                       YAML::anchor_t anchor, YAML::EmitterStyle::value /*style*/) override {
    open_.push_back(anchor);
  }
  void OnSequenceEnd() override { open_.pop_back(); }
  void OnMapStart(const YAML::Mark& /*mark*/, const std::string& /*tag*/, YAML::anchor_t anchor,
                  YAML::EmitterStyle::value /*style*/) override {
    open_.push_back(anchor);
  }
  void OnMapEnd() override { open_.pop_back(); }

 private:
  std::vector<YAML::anchor_t> open_;
  bool found_ = false;
};

class TreeReader {
 public:
  Result<SettingsNode> Read(const YAML::Node& document) {
    SettingsNode root;
    if (!Convert(document, 0, root)) return error_;
    return root;
  }

 private:
  bool Convert(const YAML::Node& node, int depth, SettingsNode& out) {
    if (depth > kMaxDepth) {
      error_ = Errorf("the settings nest more than {} levels deep", kMaxDepth);
      return false;
    }
    if (++nodes_ > kMaxNodes) {
      error_ = Errorf("the settings hold more than {} values", kMaxNodes);
      return false;
    }
    switch (node.Type()) {
      case YAML::NodeType::Scalar:
        out.kind = SettingsNode::Kind::kScalar;
        out.scalar = node.Scalar();
        // Plain scalars carry the "?" tag; quoted ones "!".
        out.plain = node.Tag() == "?";
        break;
      case YAML::NodeType::Map:
        out.kind = SettingsNode::Kind::kMap;
        for (const auto& entry : node) {
          SettingsNode value;
          if (!Convert(entry.second, depth + 1, value)) return false;
          out.children[Lower(entry.first.Scalar())] = std::move(value);
        }
        break;
      case YAML::NodeType::Sequence:
        out.kind = SettingsNode::Kind::kSequence;
        for (const auto& item : node) {
          out.items.emplace_back();
          if (!Convert(item, depth + 1, out.items.back())) return false;
        }
        break;
      default:
        break;
    }
    return true;
  }

  std::size_t nodes_ = 0;
  Error error_;
};

std::string Quote(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    auto byte = static_cast<unsigned char>(c);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        if (byte < 0x20 || byte == 0x7F) {
          out += fmt::format("\\x{:02X}", byte);
        } else {
          out += c;
        }
    }
  }
  out += '"';
  return out;
}

// Words and numbers that YAML readers take as another type than text.
bool ReadsAsOtherType(std::string_view text) {
  static const RE2 kOtherType(
      "^(?i:true|false|yes|no|on|off|y|n|null|~)$"
      "|^[-+]?[0-9][0-9_]*$"
      "|^0x[0-9a-fA-F_]+$|^0o[0-7_]+$|^0b[01_]+$"
      "|^[-+]?(\\.[0-9]+|[0-9][0-9_]*(\\.[0-9_]*)?)([eE][-+]?[0-9]+)?$"
      "|^[-+]?\\.(inf|Inf|INF)$|^\\.(nan|NaN|NAN)$"
      "|^[-+]?[0-9][0-9_]*(:[0-5]?[0-9])+(\\.[0-9_]*)?$");
  return RE2::FullMatch(text, kOtherType);
}

// A plain scalar must not start with an indicator, hold ": " or " #", or
// have blanks at its ends; anything outside this safe set gets quotes.
bool IsSafePlain(std::string_view text) {
  static const RE2 kSafePlain(
      "^[A-Za-z0-9_./$][A-Za-z0-9_./@+=$%^,;()-]*(:[A-Za-z0-9_./@+=$%^,;()-]+)*$");
  return RE2::FullMatch(text, kSafePlain);
}

std::string ScalarText(const SettingsNode& node) {
  // A plain scalar read from the file stays plain, so numbers and booleans
  // keep their type, but only where plain text reads back the same: the
  // reader also takes plain scalars folded over blank lines (holding line
  // breaks), with control characters, and more that cannot go out as they are.
  if (node.plain && (ReadsAsOtherType(node.scalar) || IsSafePlain(node.scalar))) {
    return node.scalar;
  }
  return NeedsQuotes(node.scalar) ? Quote(node.scalar) : node.scalar;
}

void EmitMap(const SettingsNode& node, int indent, std::string& out);

void EmitValue(const SettingsNode& value, int indent, std::string& out) {
  switch (value.kind) {
    case SettingsNode::Kind::kNull:
      out += " null\n";
      break;
    case SettingsNode::Kind::kScalar:
      out += ' ' + ScalarText(value) + '\n';
      break;
    case SettingsNode::Kind::kMap:
      if (value.children.empty()) {
        out += " {}\n";
      } else {
        out += '\n';
        EmitMap(value, indent + 4, out);
      }
      break;
    case SettingsNode::Kind::kSequence:
      if (value.items.empty()) {
        out += " []\n";
        break;
      }
      out += '\n';
      for (const auto& item : value.items) {
        out += std::string(static_cast<std::size_t>(indent + 4), ' ') + '-';
        if (item.kind == SettingsNode::Kind::kMap && !item.children.empty()) {
          // A mapping inside a sequence starts on the dash's line.
          std::string nested;
          EmitMap(item, indent + 6, nested);
          out += ' ' + nested.substr(static_cast<std::size_t>(indent) + 6);
        } else {
          EmitValue(item, indent + 4, out);
        }
      }
      break;
  }
}

void EmitMap(const SettingsNode& node, int indent, std::string& out) {
  const std::string pad(static_cast<std::size_t>(indent), ' ');
  for (const auto& [key, value] : node.children) {
    std::string key_text = NeedsQuotes(key) ? Quote(key) : key;
    // A key on its value's line may be at most 1024 characters long; a longer
    // one (escapes make a key longer than it was read) goes after "? ".
    out += pad;
    if (key_text.size() > 1000) {
      out.append("? ").append(key_text).append("\n").append(pad);
    } else {
      out += key_text;
    }
    out += ':';
    EmitValue(value, indent, out);
  }
}

bool ParseInteger(std::string_view text, std::int64_t& value) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return false;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  return error == std::errc() && end == text.data() + text.size();
}

}  // namespace

bool NeedsQuotes(std::string_view text) {
  return text.empty() || ReadsAsOtherType(text) || !IsSafePlain(text);
}

std::string EmitSettings(const SettingsNode& root) {
  std::string out;
  if (root.kind == SettingsNode::Kind::kMap) EmitMap(root, 0, out);
  if (out.empty()) out = "{}\n";
  return out;
}

Result<SettingsNode> ParseSettings(const std::string& text) {
  if (auto quick = ReadWriterLayout(text)) return std::move(*quick);
  return ParseSettingsYaml(text);
}

Result<SettingsNode> ParseSettingsYaml(const std::string& text) {
  YAML::Node document;
  try {
    std::istringstream stream(text);
    YAML::Parser parser(stream);
    SelfAliasFinder finder;
    parser.HandleNextDocument(finder);
    if (finder.found()) return Errorf("the settings hold a value that contains itself");
    document = YAML::Load(text);
  } catch (const YAML::Exception& error) {
    return Errorf("{}", error.what());
  }
  auto read = TreeReader().Read(document);
  if (!read.ok()) return read.error();
  SettingsNode root = std::move(*read);
  if (root.kind == SettingsNode::Kind::kNull) {
    root.kind = SettingsNode::Kind::kMap;
  } else if (root.kind != SettingsNode::Kind::kMap) {
    return Errorf("the settings are not a mapping of keys");
  }
  return root;
}

const SettingsNode* Cfg::Find(std::string_view key) const {
  const SettingsNode* node = &root_;
  for (const auto& part : SplitText(key, '.')) {
    if (node->kind != SettingsNode::Kind::kMap) return nullptr;
    auto found = node->children.find(part);
    if (found == node->children.end()) return nullptr;
    node = &found->second;
  }
  return node;
}

// Makes the maps on the way to `key` and puts the scalar there, replacing
// whatever stood at the key.
SettingsNode& Cfg::PutScalar(std::string_view key, std::string value) {
  SettingsNode* node = &root_;
  for (const auto& part : SplitText(key, '.')) {
    if (node->kind != SettingsNode::Kind::kMap) {
      *node = SettingsNode{};
      node->kind = SettingsNode::Kind::kMap;
    }
    node = &node->children[part];
  }
  *node = SettingsNode{};
  node->kind = SettingsNode::Kind::kScalar;
  node->scalar = std::move(value);
  return *node;
}

std::string Cfg::Text(std::string_view key) const {
  const SettingsNode* node = Find(key);
  if (node == nullptr || node->kind != SettingsNode::Kind::kScalar) return {};
  return node->scalar;
}

std::int64_t Cfg::Integer(std::string_view key) const {
  std::int64_t value = 0;
  if (!ParseInteger(Text(key), value)) return 0;
  return value;
}

Error Cfg::SetText(std::string_view key, const std::string& value) {
  PutScalar(key, value);
  return Save();
}

Error Cfg::SetInteger(std::string_view key, std::int64_t value) {
  PutScalar(key, std::to_string(value)).plain = true;
  return Save();
}

Error Cfg::SetTokens(const std::string& access_token, const std::string& id_token,
                     const std::string& refresh_token) {
  std::vector<std::pair<std::string_view, const std::string*>> values = {
      {"auth.access_token", &access_token}, {"auth.id_token", &id_token}};
  if (!refresh_token.empty()) values.emplace_back("auth.refresh_token", &refresh_token);
  for (const auto& [key, value] : values) PutScalar(key, *value);
  return Save();
}

// The settings file may be a dotfile manager's link, kept as it is.
Error Cfg::Save() const {
  return WriteFileAtomically(path_, EmitSettings(root_), kOwnerOnly, DanglingLink::kCreateTarget);
}

Result<std::unique_ptr<Cfg>> NewConfig(std::string_view version, const Environment& env,
                                       std::chrono::system_clock::time_point now) {
  auto home = UserHomeDir(env);
  if (!home.ok()) return home.error();
  std::string path = *home + "/" + std::string(kSettingsFileName);

  // Read with plain system calls: a stream would take a read error (the name
  // being a folder, say) for the end of an empty file.
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    std::string text;
    char buffer[1 << 16];
    for (;;) {
      ssize_t count = read(fd, buffer, sizeof buffer);
      if (count < 0 && errno == EINTR) continue;
      if (count < 0) {
        int saved = errno;
        close(fd);
        return Errorf("failed to read config file: read {}: {}", path, std::strerror(saved));
      }
      if (count == 0) break;
      text.append(buffer, static_cast<std::size_t>(count));
    }
    close(fd);
    auto root = ParseSettings(text);
    if (!root.ok()) return Errorf("failed to read config file: {}", root.error().Text());
    return std::make_unique<Cfg>(path, std::move(*root));
  }
  if (errno != ENOENT) {
    return Errorf("failed to read config file: open {}: {}", path, std::strerror(errno));
  }

  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  SettingsNode update;
  update.kind = SettingsNode::Kind::kMap;
  update.children["last_check_time"] = {
      SettingsNode::Kind::kScalar, std::to_string(seconds), true, {}, {}};
  update.children["last_check_version"] = {
      SettingsNode::Kind::kScalar, std::string(version), false, {}, {}};
  SettingsNode root;
  root.kind = SettingsNode::Kind::kMap;
  root.children["update"] = std::move(update);
  if (Error error = CreateFileExclusively(path, EmitSettings(root), kOwnerOnly,
                                          DanglingLink::kCreateTarget)) {
    return Errorf("failed to write to initial config file: {}", error.Text());
  }
  auto config = std::make_unique<Cfg>(path, std::move(root));
  return config;
}

}  // namespace vyra::settings
