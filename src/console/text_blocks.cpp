#include "console/text_blocks.h"

#include <unistd.h>

#include <algorithm>

#include "console/console.h"
#include "console/text_width.h"

namespace vyra::console {
namespace {

constexpr int kBold = 1;
constexpr int kBoxForeground = 97;
constexpr std::size_t kDefaultWidth = 80;

// The lines of `text`; a line feed at its very end only ends the last line.
std::vector<std::string_view> Lines(std::string_view text) {
  if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  std::vector<std::string_view> lines;
  for (std::size_t start = 0;;) {
    const auto end = text.find('\n', start);
    lines.push_back(text.substr(start, end == std::string_view::npos ? end : end - start));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return lines;
}

std::string Repeat(std::string_view piece, std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) out += piece;
  return out;
}

std::string_view TrimTrailingBlanks(std::string_view text) {
  while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
  return text;
}

// Breaks one line at blanks so that each piece fits in `width`; a word wider
// than that stays whole on a line of its own. The blank at a break goes.
void WrapLine(std::string_view line, std::size_t width, std::string& out) {
  if (width == 0 || DisplayWidth(line) <= width) {
    out += line;
    out += '\n';
    return;
  }
  std::string current;
  std::size_t current_width = 0;
  bool first_word = true;
  for (std::size_t start = 0;;) {
    const auto end = line.find(' ', start);
    const std::string_view word =
        line.substr(start, end == std::string_view::npos ? end : end - start);
    const std::size_t word_width = DisplayWidth(word);
    if (first_word) {
      current = word;
      current_width = word_width;
      first_word = false;
    } else if (current_width + 1 + word_width <= width) {
      current += ' ';
      current += word;
      current_width += 1 + word_width;
    } else if (!word.empty()) {
      out += TrimTrailingBlanks(current);
      out += '\n';
      current = word;
      current_width = word_width;
    }
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  out += current;
  out += '\n';
}

}  // namespace

std::string SectionHeading(std::string_view text, int level, bool colour) {
  const std::string_view rule = level <= 1 ? "=" : "-";
  return "\n" + Paint(text, kBold, colour) + "\n" + Repeat(rule, DisplayWidth(text)) + "\n";
}

std::string Paragraph(std::string_view text, std::size_t width) {
  std::string out;
  for (std::string_view line : Lines(text)) WrapLine(line, width, out);
  return out;
}

std::string CentredText(std::string_view text, std::size_t width) {
  std::string out;
  for (std::string_view line : Lines(text)) {
    const std::size_t line_width = DisplayWidth(line);
    // An empty line stays empty rather than a row of blanks.
    if (line_width > 0 && line_width < width) out.append((width - line_width) / 2, ' ');
    out += line;
    out += '\n';
  }
  return out;
}

// The box is as wide as the text and its margins, and narrower margins keep
// it within `width`; a text wider than that still shows whole.
std::string BoxedHeader(std::string_view text, std::size_t width, std::size_t margin,
                        int background, bool colour) {
  const std::vector<std::string_view> lines = Lines(text);
  std::size_t text_width = 0;
  for (std::string_view line : lines) text_width = std::max(text_width, DisplayWidth(line));
  std::size_t inside = text_width + 2 * margin;
  if (inside + 2 > width) inside = std::max(text_width, width >= 2 ? width - 2 : 0);

  auto paint = [&](const std::string& line) {
    return Paint(line, kBoxForeground, background, colour) + "\n";
  };
  std::string out = paint("┌" + Repeat("─", inside) + "┐");
  for (std::string_view line : lines) {
    const std::size_t left = (inside - DisplayWidth(line)) / 2;
    std::string middle = std::string(left, ' ');
    middle += line;
    out += paint("│" + PadToWidth(middle, inside) + "│");
  }
  out += paint("└" + Repeat("─", inside) + "┘");
  return out;
}

std::string BulletList(const std::vector<std::string>& items) {
  std::string out;
  for (const std::string& item : items) {
    bool first = true;
    for (std::string_view line : Lines(item)) {
      out += first ? "• " : "  ";
      out += line;
      out += '\n';
      first = false;
    }
  }
  return out;
}

std::size_t TerminalWidth() {
  const std::optional<TerminalSize> size = TerminalSizeOf(STDOUT_FILENO);
  return size ? size->columns : kDefaultWidth;
}

}  // namespace vyra::console
