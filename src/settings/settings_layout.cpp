#include "settings/settings_layout.h"

#include <cstddef>
#include <utility>
#include <vector>

namespace vyra::settings {
namespace {

constexpr std::size_t kIndentStep = 4;
// Bounds of the full reader: a text past them goes there for its error.
constexpr std::size_t kMaxDepth = 200;
constexpr std::size_t kMaxNodes = 100000;
// Longer keys are written after "? ", which this reader does not take.
constexpr std::size_t kMaxKeyLength = 1000;

bool IsAlnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool IsKeyChar(char c) { return IsAlnum(c) || c == '_'; }

// The characters the writer leaves unquoted; the first may not be a YAML
// indicator.
bool IsPlainFirst(char c) { return IsAlnum(c) || c == '_' || c == '.' || c == '/' || c == '$'; }

bool IsPlainRest(char c) {
  if (IsPlainFirst(c)) return true;
  switch (c) {
    case '@':
    case '+':
    case '=':
    case '%':
    case '^':
    case ',':
    case ';':
    case '(':
    case ')':
    case '-':
      return true;
    default:
      return false;
  }
}

char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool EqualsIgnoringCase(std::string_view text, std::string_view lower) {
  if (text.size() != lower.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (Lower(text[i]) != lower[i]) return false;
  }
  return true;
}

// A plain scalar as the writer leaves it: its first character safe, then
// safe characters where a colon is always followed by one.
bool IsWriterPlain(std::string_view text) {
  if (text.empty() || !IsPlainFirst(text.front())) return false;
  for (std::size_t i = 1; i < text.size(); ++i) {
    if (text[i] == ':') {
      if (i + 1 == text.size() || text[i + 1] == ':') return false;
    } else if (!IsPlainRest(text[i])) {
      return false;
    }
  }
  // The words a YAML reader takes as no value at all.
  return !EqualsIgnoringCase(text, "null");
}

bool ReadValue(std::string_view text, SettingsNode& out) {
  if (text.size() >= 2 && text.front() == '"' && text.back() == '"') {
    std::string_view inside = text.substr(1, text.size() - 2);
    for (char c : inside) {
      if (c < 0x20 || c > 0x7E || c == '"' || c == '\\') return false;
    }
    out.kind = SettingsNode::Kind::kScalar;
    out.scalar = std::string(inside);
    out.plain = false;
    return true;
  }
  if (!IsWriterPlain(text)) return false;
  out.kind = SettingsNode::Kind::kScalar;
  out.scalar = std::string(text);
  out.plain = true;
  return true;
}

}  // namespace

std::optional<SettingsNode> ReadWriterLayout(std::string_view text) {
  SettingsNode root;
  root.kind = SettingsNode::Kind::kMap;
  // The open mappings, innermost last; open[i] holds the keys at indent
  // i * kIndentStep. A key without a value may open the next level.
  std::vector<SettingsNode*> open = {&root};
  SettingsNode* opener = nullptr;
  std::size_t nodes = 1;  // the root, as the full reader counts it

  while (!text.empty()) {
    std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);

    std::size_t indent = 0;
    while (indent < line.size() && line[indent] == ' ') ++indent;
    if (indent % kIndentStep != 0) return std::nullopt;
    std::size_t level = indent / kIndentStep;
    if (level == open.size() && opener != nullptr) {
      if (open.size() >= kMaxDepth) return std::nullopt;
      opener->kind = SettingsNode::Kind::kMap;
      open.push_back(opener);
    } else if (level >= open.size()) {
      return std::nullopt;
    }
    open.resize(level + 1);
    opener = nullptr;

    std::size_t colon = line.find(':', indent);
    if (colon == std::string_view::npos || colon == indent) return std::nullopt;
    std::string_view key = line.substr(indent, colon - indent);
    if (key.size() > kMaxKeyLength) return std::nullopt;
    std::string lowered;
    for (char c : key) {
      if (!IsKeyChar(c)) return std::nullopt;
      lowered += Lower(c);
    }
    if (lowered == "null") return std::nullopt;
    if (++nodes > kMaxNodes) return std::nullopt;

    std::string_view rest = line.substr(colon + 1);
    SettingsNode value;
    if (!rest.empty()) {
      if (rest.front() != ' ' || !ReadValue(rest.substr(1), value)) return std::nullopt;
    }
    // A repeated key (or one differing only in case) replaces the earlier
    // value, as the full reader's last entry does.
    SettingsNode& slot = open.back()->children[lowered];
    slot = std::move(value);
    if (rest.empty()) opener = &slot;
  }
  return root;
}

}  // namespace vyra::settings
