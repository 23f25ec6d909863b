// Feeds arbitrary bytes to the settings reader. Whatever it accepts must be
// written back as text that reads as the same tree, and writing that tree
// again must give the same bytes. The input itself, used as a text value and
// as a key, must also come back unchanged. Whatever the quick reader of the
// writer's layout accepts, the full YAML reader must read as the same tree,
// down to which texts were plain.
#include <cstddef>
#include <cstdint>
#include <string>

#include "settings/config.h"
#include "settings/settings_layout.h"

namespace {

using vyra::settings::EmitSettings;
using vyra::settings::ParseSettings;
using vyra::settings::SettingsNode;

// With `with_plain`, a text must also have been plain (or quoted) in both.
bool SameTree(const SettingsNode& a, const SettingsNode& b, bool with_plain = false) {
  if (a.kind != b.kind) return false;
  switch (a.kind) {
    case SettingsNode::Kind::kNull:
      return true;
    case SettingsNode::Kind::kScalar:
      return a.scalar == b.scalar && (!with_plain || a.plain == b.plain);
    case SettingsNode::Kind::kMap: {
      if (a.children.size() != b.children.size()) return false;
      auto other = b.children.begin();
      for (const auto& [key, value] : a.children) {
        if (key != other->first || !SameTree(value, other->second, with_plain)) return false;
        ++other;
      }
      return true;
    }
    case SettingsNode::Kind::kSequence:
      if (a.items.size() != b.items.size()) return false;
      for (std::size_t i = 0; i < a.items.size(); ++i) {
        if (!SameTree(a.items[i], b.items[i], with_plain)) return false;
      }
      return true;
  }
  return false;
}

void CheckRoundTrip(const SettingsNode& tree) {
  std::string emitted = EmitSettings(tree);
  auto again = ParseSettings(emitted);
  if (!again.ok()) __builtin_trap();
  if (!SameTree(tree, *again)) __builtin_trap();
  if (EmitSettings(*again) != emitted) __builtin_trap();
}

bool IsValidUtf8(const std::string& text) {
  for (std::size_t i = 0; i < text.size();) {
    auto c = static_cast<unsigned char>(text[i]);
    std::size_t length = c < 0x80           ? 1
                         : (c >> 5) == 0x6  ? 2
                         : (c >> 4) == 0xE  ? 3
                         : (c >> 3) == 0x1E ? 4
                                            : 0;
    if (length == 0 || i + length > text.size()) return false;
    std::uint32_t code = length == 1 ? c : c & (0xFFU >> (length + 1));
    for (std::size_t k = 1; k < length; ++k) {
      auto next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xC0) != 0x80) return false;
      code = (code << 6) | (next & 0x3FU);
    }
    // Overlong forms, surrogates and values past the last code point.
    static constexpr std::uint32_t kLeast[] = {0, 0, 0x80, 0x800, 0x10000};
    if (code < kLeast[length] || (code >= 0xD800 && code <= 0xDFFF) || code > 0x10FFFF) {
      return false;
    }
    i += length;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);

  if (auto quick = vyra::settings::ReadWriterLayout(text)) {
    auto full = vyra::settings::ParseSettingsYaml(text);
    if (!full.ok() || !SameTree(*quick, *full, /*with_plain=*/true)) __builtin_trap();
  }

  auto parsed = ParseSettings(text);
  if (parsed.ok()) {
    CheckRoundTrip(*parsed);
  } else if (parsed.error().Text().empty()) {
    __builtin_trap();
  }

  // YAML text is Unicode, so only valid UTF-8 can come back byte for byte.
  if (!IsValidUtf8(text)) return 0;
  SettingsNode value;
  value.kind = SettingsNode::Kind::kScalar;
  value.scalar = text;
  SettingsNode root;
  root.kind = SettingsNode::Kind::kMap;
  root.children["k"] = value;
  CheckRoundTrip(root);

  // Keys are read without regard to ASCII case, so only lower-case ones keep their text.
  if (text.find_first_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ") == std::string::npos) {
    SettingsNode keyed;
    keyed.kind = SettingsNode::Kind::kMap;
    keyed.children[text] = value;
    CheckRoundTrip(keyed);
  }
  return 0;
}
