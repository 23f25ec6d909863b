#include "console/text_width.h"

#include <algorithm>
#include <cstdint>

namespace vyra::console {
namespace {

struct Range {
  char32_t first;
  char32_t last;
};

// Characters a terminal draws over two columns: the East Asian wide and
// full-width blocks and the emoji shown as pictures by default.
constexpr Range kWide[] = {
    {0x1100, 0x115F},   {0x231A, 0x231B},   {0x2329, 0x232A},   {0x23E9, 0x23EC},
    {0x23F0, 0x23F0},   {0x23F3, 0x23F3},   {0x25FD, 0x25FE},   {0x2614, 0x2615},
    {0x2648, 0x2653},   {0x267F, 0x267F},   {0x2693, 0x2693},   {0x26A1, 0x26A1},
    {0x26AA, 0x26AB},   {0x26BD, 0x26BE},   {0x26C4, 0x26C5},   {0x26CE, 0x26CE},
    {0x26D4, 0x26D4},   {0x26EA, 0x26EA},   {0x26F2, 0x26F3},   {0x26F5, 0x26F5},
    {0x26FA, 0x26FA},   {0x26FD, 0x26FD},   {0x2705, 0x2705},   {0x270A, 0x270B},
    {0x2728, 0x2728},   {0x274C, 0x274C},   {0x274E, 0x274E},   {0x2753, 0x2755},
    {0x2757, 0x2757},   {0x2795, 0x2797},   {0x27B0, 0x27B0},   {0x27BF, 0x27BF},
    {0x2B1B, 0x2B1C},   {0x2B50, 0x2B50},   {0x2B55, 0x2B55},   {0x2E80, 0x303E},
    {0x3041, 0x33FF},   {0x3400, 0x4DBF},   {0x4E00, 0x9FFF},   {0xA000, 0xA4CF},
    {0xA960, 0xA97F},   {0xAC00, 0xD7A3},   {0xF900, 0xFAFF},   {0xFE10, 0xFE19},
    {0xFE30, 0xFE6F},   {0xFF00, 0xFF60},   {0xFFE0, 0xFFE6},   {0x1F004, 0x1F004},
    {0x1F0CF, 0x1F0CF}, {0x1F18E, 0x1F18E}, {0x1F191, 0x1F19A}, {0x1F200, 0x1F2FF},
    {0x1F300, 0x1F64F}, {0x1F680, 0x1F6FF}, {0x1F7E0, 0x1F7EB}, {0x1F900, 0x1F9FF},
    {0x1FA70, 0x1FAFF}, {0x20000, 0x2FFFD}, {0x30000, 0x3FFFD},
};

// Characters drawn on the column of the one before them, or not at all:
// combining marks, zero-width spaces and joiners, variation selectors.
constexpr Range kZeroWidth[] = {
    {0x0300, 0x036F}, {0x0483, 0x0489}, {0x0591, 0x05BD},   {0x1AB0, 0x1AFF}, {0x1DC0, 0x1DFF},
    {0x200B, 0x200F}, {0x2028, 0x202E}, {0x2060, 0x2064},   {0x20D0, 0x20FF}, {0xFE00, 0xFE0F},
    {0xFE20, 0xFE2F}, {0xFEFF, 0xFEFF}, {0xE0000, 0xE0FFF},
};

bool InRanges(char32_t c, const Range* begin, const Range* end) {
  const Range* it =
      std::upper_bound(begin, end, c, [](char32_t v, const Range& r) { return v < r.first; });
  return it != begin && c <= (it - 1)->last;
}

int CharWidth(char32_t c) {
  if (c < 0x20 || (c >= 0x7F && c < 0xA0)) return 0;
  if (InRanges(c, std::begin(kZeroWidth), std::end(kZeroWidth))) return 0;
  if (InRanges(c, std::begin(kWide), std::end(kWide))) return 2;
  return 1;
}

// The length of the escape sequence at the start of `text` (which begins with
// ESC): CSI sequences up to their final byte, OSC strings up to BEL or ST,
// otherwise ESC and one more byte.
std::size_t EscapeLength(std::string_view text) {
  if (text.size() < 2) return text.size();
  if (text[1] == '[') {
    std::size_t i = 2;
    while (i < text.size() && !(text[i] >= 0x40 && text[i] <= 0x7E)) ++i;
    return std::min(i + 1, text.size());
  }
  if (text[1] == ']') {
    for (std::size_t i = 2; i < text.size(); ++i) {
      if (text[i] == '\a') return i + 1;
      if (text[i] == '\x1b' && i + 1 < text.size() && text[i + 1] == '\\') return i + 2;
    }
    return text.size();
  }
  return 2;
}

// One piece of text: an escape sequence, or one character with its width.
struct Piece {
  std::size_t length;
  bool escape;
  int width;
};

Piece NextPiece(std::string_view text) {
  const auto byte = static_cast<unsigned char>(text[0]);
  if (byte == 0x1b) return {EscapeLength(text), true, 0};
  if (byte < 0x80) return {1, false, CharWidth(byte)};
  std::size_t length = 0;
  char32_t c = 0;
  if ((byte & 0xE0) == 0xC0) {
    length = 2;
    c = byte & 0x1F;
  } else if ((byte & 0xF0) == 0xE0) {
    length = 3;
    c = byte & 0x0F;
  } else if ((byte & 0xF8) == 0xF0) {
    length = 4;
    c = byte & 0x07;
  } else {
    return {1, false, 1};
  }
  if (text.size() < length) return {1, false, 1};
  for (std::size_t i = 1; i < length; ++i) {
    const auto next = static_cast<unsigned char>(text[i]);
    if ((next & 0xC0) != 0x80) return {1, false, 1};
    c = (c << 6) | (next & 0x3F);
  }
  // Overlong forms, surrogates and values past Unicode are not characters.
  constexpr char32_t kSmallest[] = {0, 0, 0x80, 0x800, 0x10000};
  if (c < kSmallest[length] || (c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF) return {1, false, 1};
  return {length, false, CharWidth(c)};
}

}  // namespace

std::size_t DisplayWidth(std::string_view text) {
  std::size_t width = 0;
  while (!text.empty()) {
    const Piece piece = NextPiece(text);
    width += static_cast<std::size_t>(piece.width);
    text.remove_prefix(piece.length);
  }
  return width;
}

std::string TruncateToWidth(std::string_view text, std::size_t columns) {
  std::string out;
  std::size_t width = 0;
  bool cut = false;
  while (!text.empty()) {
    const Piece piece = NextPiece(text);
    if (piece.escape) {
      out.append(text.substr(0, piece.length));
    } else if (!cut && width + static_cast<std::size_t>(piece.width) <= columns) {
      width += static_cast<std::size_t>(piece.width);
      out.append(text.substr(0, piece.length));
    } else {
      // Once a character is left out, so are the marks that would join it.
      cut = true;
    }
    text.remove_prefix(piece.length);
  }
  return out;
}

std::string PadToWidth(std::string_view text, std::size_t columns) {
  std::string out(text);
  const std::size_t width = DisplayWidth(text);
  if (width < columns) out.append(columns - width, ' ');
  return out;
}

}  // namespace vyra::console
