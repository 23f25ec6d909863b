#ifndef VYRA_SETTINGS_SETTINGS_LAYOUT_H_
#define VYRA_SETTINGS_SETTINGS_LAYOUT_H_

// The two readers behind ParseSettings. Every run reads the settings file
// before anything else, and a full YAML reader spends most of a short
// command's start on it; the file is nearly always in the writer's own
// layout, which a direct reader takes in a few thousand instructions.

#include <optional>
#include <string>
#include <string_view>

#include "settings/config.h"
#include "util/error.h"

namespace vyra::settings {

// Reads text in the layout EmitSettings writes: nested mappings of plain
// keys, four spaces deeper per level, values that are plain text or quoted
// without escapes. Anything else (comments, flow collections, sequences,
// escapes, anchors, other indentation, non-ASCII bytes, null-like words)
// gives nothing, and the text goes to the full reader. Whatever it accepts
// reads exactly as the full reader reads it.
std::optional<SettingsNode> ReadWriterLayout(std::string_view text);

// The full YAML reader.
Result<SettingsNode> ParseSettingsYaml(const std::string& text);

}  // namespace vyra::settings

#endif  // VYRA_SETTINGS_SETTINGS_LAYOUT_H_
