/*
 * Reads a go.mod file into a GoModFile in two passes. ParseStructure lexes the text line by line
 * and groups the lines into statements and blocks, stopping at the first syntax error.
 * ParseGoModText then hands each statement or block entry to one Applier, which checks it and
 * fills in the result. Errors of this second pass are collected, one line each, and the result is
 * returned only when there are none. ParseGoMod is the entry that loads the text from disk first.
 */
#include "gomod/go_mod.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <optional>
#include <utility>
#include <variant>

namespace vyra {
namespace {

// ---------------------------------------------------------------------------
// Message helpers

// Renders user text for an error message: go.mod content can hold any byte,
// and a quoted string can even unquote to a newline, which would otherwise
// break the one-error-per-line layout.
std::string Printable(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // Unsigned, so that bytes from 0x80 up compare as large values and print as two hex digits
  // instead of turning negative.
  for (unsigned char c : text) {
    // Doubling the backslash keeps the output unambiguous: a real newline prints as \n, while a
    // typed backslash and n print as \\n.
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c >= 0x7f) {
      // UTF-8 text is escaped byte by byte as well, so U+00E9 prints as \xc3\xa9.
      out += fmt::format("\\x{:02x}", c);
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// Quotes are escaped after Printable has run. In the other order Printable would double the
// backslashes added here.
std::string Quoted(std::string_view text) {
  std::string out = "\"";
  for (char c : Printable(text)) {
    if (c == '"') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

// Newline is not in the set, since the callers pass parts of a single line. Text that is all
// blanks gives an empty string.
std::string TrimSpace(std::string_view text) {
  auto is_space = [](char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f';
  };
  std::size_t begin = 0;
  std::size_t end = text.size();
  while (begin < end && is_space(text[begin])) ++begin;
  while (end > begin && is_space(text[end - 1])) --end;
  return std::string(text.substr(begin, end - begin));
}

// ---------------------------------------------------------------------------
// Lexer: go.mod is line based and no token crosses a line, so each line is
// lexed on its own.

enum class TokenKind { kWord, kString, kLParen, kRParen, kLBracket, kRBracket, kComma, kArrow };

// For words and punctuation value and raw are equal. For strings raw keeps the quotes and escapes,
// so a message can show what the user typed.
struct Token {
  TokenKind kind;
  std::string value;  // unquoted for strings
  std::string raw;    // as written, for messages

  // A quoted string may stand wherever a bare word may as an argument. A directive name is
  // stricter: ParseGoModText takes only kWord there.
  bool IsValue() const { return kind == TokenKind::kWord || kind == TokenKind::kString; }
};

// A blank line has neither tokens nor a comment, while a bare "//" has a comment that is empty.
// ParseStructure treats the two differently, hence the optional.
struct LexedLine {
  std::vector<Token> tokens;
  std::optional<std::string> comment;  // text after "//", trimmed
};

// The cast matters because isxdigit is undefined for negative values, which a plain char can hold.
bool IsHex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

// Call it only after IsHex has accepted the character: the last line takes whatever is left to be
// A to F.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

// Encodes one code point as one to four bytes. It checks nothing itself, so UnquoteDouble rejects
// surrogates and values above 0x10ffff before calling it.
void AppendUtf8(std::string& out, std::uint32_t code_point) {
  if (code_point < 0x80) {
    out += static_cast<char>(code_point);
  } else if (code_point < 0x800) {
    // U+00E9 gives 0xc0 | 3 = 0xc3 here and then 0x80 | 0x29 = 0xa9.
    out += static_cast<char>(0xc0 | (code_point >> 6));
    out += static_cast<char>(0x80 | (code_point & 0x3f));
  } else if (code_point < 0x10000) {
    // U+20AC comes out as 0xe2 0x82 0xac: the top four bits go into the first byte and six bits
    // into each of the others.
    out += static_cast<char>(0xe0 | (code_point >> 12));
    out += static_cast<char>(0x80 | ((code_point >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (code_point & 0x3f));
  } else {
    out += static_cast<char>(0xf0 | (code_point >> 18));
    out += static_cast<char>(0x80 | ((code_point >> 12) & 0x3f));
    out += static_cast<char>(0x80 | ((code_point >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (code_point & 0x3f));
  }
}

// Unquotes the inside of a double-quoted string with the escapes Go string
// literals allow, since that is what writers of go.mod files produce.
Result<std::string> UnquoteDouble(std::string_view body) {
  std::string out;
  out.reserve(body.size());
  // The index of the next unread byte. Inside the switch it already stands behind the backslash
  // and the escape letter.
  std::size_t i = 0;
  while (i < body.size()) {
    char c = body[i++];
    if (c != '\\') {
      out += c;
      continue;
    }
    // LexLine passes no body that ends in a lone backslash, because that backslash would have
    // hidden the closing quote. The check keeps the next read in range for any other body.
    if (i >= body.size()) return Errorf("unfinished escape sequence");
    char e = body[i++];
    switch (e) {
      case 'a':
        out += '\a';
        break;
      case 'b':
        out += '\b';
        break;
      case 'f':
        out += '\f';
        break;
      case 'n':
        out += '\n';
        break;
      case 'r':
        out += '\r';
        break;
      case 't':
        out += '\t';
        break;
      case 'v':
        out += '\v';
        break;
      case '\\':
        out += '\\';
        break;
      case '"':
        out += '"';
        break;
      case '0':
      case '1':
      case '2':
      case '3':
      case '4':
      case '5':
      case '6':
      case '7': {
        // An octal escape has exactly three digits. The first is already in e, so two more must
        // follow.
        if (i + 2 > body.size()) return Errorf("invalid octal escape");
        int value = e - '0';
        for (int k = 0; k < 2; ++k) {
          char d = body[i++];
          if (d < '0' || d > '7') return Errorf("invalid octal escape");
          // For \101 the value goes 1, then 1 * 8 + 0 = 8, then 8 * 8 + 1 = 65, the letter A.
          value = value * 8 + (d - '0');
        }
        // Three octal digits reach 511, which does not fit the single byte this escape stands for.
        if (value > 255) return Errorf("octal escape value above 255");
        out += static_cast<char>(value);
        break;
      }
      case 'x': {
        if (i + 2 > body.size() || !IsHex(body[i]) || !IsHex(body[i + 1])) {
          return Errorf("invalid hexadecimal escape");
        }
        out += static_cast<char>(HexValue(body[i]) * 16 + HexValue(body[i + 1]));
        i += 2;
        break;
      }
      case 'u':
      case 'U': {
        std::size_t digits = e == 'u' ? 4 : 8;
        if (i + digits > body.size()) return Errorf("invalid unicode escape");
        std::uint32_t code_point = 0;
        for (std::size_t k = 0; k < digits; ++k) {
          if (!IsHex(body[i + k])) return Errorf("invalid unicode escape");
          code_point = code_point * 16 + static_cast<std::uint32_t>(HexValue(body[i + k]));
          // Testing after each digit keeps the value small enough that the next multiplication by
          // 16 cannot overflow 32 bits.
          if (code_point > 0x10ffff) return Errorf("invalid unicode escape");
        }
        // These values are the halves of UTF-16 surrogate pairs and have no UTF-8 encoding.
        if (code_point >= 0xd800 && code_point <= 0xdfff) return Errorf("invalid unicode escape");
        i += digits;
        AppendUtf8(out, code_point);
        break;
      }
      // An escaped single quote ends up here too, since Go allows it in rune literals but not in
      // strings.
      default:
        return Errorf("unknown escape sequence \\{}", Printable(std::string_view(&e, 1)));
    }
  }
  return out;
}

// Says which bytes can make up a bare word. Braces are excluded although they are not tokens
// either, so LexLine reports them as unexpected input.
bool IsWordByte(unsigned char c) {
  switch (c) {
    case ' ':
    case '\t':
    case '\r':
    case '(':
    case ')':
    case '[':
    case ']':
    case '{':
    case '}':
    case ',':
    case '"':
    case '`':
      return false;
    default:
      // Bytes from 0x80 up count as word bytes, which lets UTF-8 text pass through; control
      // characters do not.
      return c > 0x20 && c != 0x7f;
  }
}

// Lexes one line (without its '\n'); `last_line` says whether the text ends
// here, which only changes the wording of an unterminated string.
Result<LexedLine> LexLine(std::string_view line, bool last_line) {
  // Each turn of the loop below consumes one blank, token or comment, and the order of the tests
  // matters because "/" and "=" are also word bytes.
  LexedLine lexed;
  auto starts = [&](std::size_t at, std::string_view prefix) {
    return line.substr(at).substr(0, prefix.size()) == prefix;
  };
  std::size_t i = 0;
  while (i < line.size()) {
    unsigned char c = static_cast<unsigned char>(line[i]);
    if (c == ' ' || c == '\t' || c == '\r') {
      ++i;
      continue;
    }
    // Only a "//" outside quotes gets here, since the string branch consumes a literal whole. So
    // "a//b" in quotes stays one value.
    if (starts(i, "//")) {
      lexed.comment = TrimSpace(line.substr(i + 2));
      break;
    }
    // Tested before words, or an arrow standing alone would be read as the word "=>".
    if (starts(i, "=>")) {
      lexed.tokens.push_back({TokenKind::kArrow, "=>", "=>"});
      i += 2;
      continue;
    }
    std::optional<TokenKind> punct;
    switch (c) {
      case '(':
        punct = TokenKind::kLParen;
        break;
      case ')':
        punct = TokenKind::kRParen;
        break;
      case '[':
        punct = TokenKind::kLBracket;
        break;
      case ']':
        punct = TokenKind::kRBracket;
        break;
      case ',':
        punct = TokenKind::kComma;
        break;
      default:
        break;
    }
    if (punct) {
      std::string text(1, static_cast<char>(c));
      lexed.tokens.push_back({*punct, text, text});
      ++i;
      continue;
    }
    if (c == '"' || c == '`') {
      // Looks for the matching quote of the same kind, so a backquote inside double quotes is
      // ordinary text, and the reverse.
      std::size_t end = i + 1;
      while (end < line.size() && line[end] != static_cast<char>(c)) {
        // A backslash hides the next byte in a double-quoted string only.
        if (c == '"' && line[end] == '\\' && end + 1 < line.size()) ++end;
        ++end;
      }
      // No closing quote was found on this line. Raw strings are held to one line as well, because
      // the caller passes lines singly.
      if (end >= line.size()) {
        if (last_line) return Errorf("unexpected EOF in string");
        return Errorf("unexpected newline in string");
      }
      std::string_view raw = line.substr(i, end + 1 - i);
      // Both quotes are known to be present, so raw has at least two bytes and an empty string
      // gives an empty body.
      std::string_view body = raw.substr(1, raw.size() - 2);
      std::string value;
      if (c == '"') {
        auto unquoted = UnquoteDouble(body);
        if (!unquoted) {
          return Errorf("invalid quoted string {}: {}", Printable(raw), unquoted.error().Text());
        }
        value = std::move(*unquoted);
      } else {
        // Raw strings drop carriage returns, as Go's do.
        for (char b : body) {
          if (b != '\r') value += b;
        }
      }
      lexed.tokens.push_back({TokenKind::kString, std::move(value), std::string(raw)});
      i = end + 1;
      continue;
    }
    // What remains is neither blank, punctuation, quote nor word byte, such as a brace or a
    // control character.
    if (!IsWordByte(c)) {
      return Errorf("unexpected input character '{}'", Printable(std::string_view(&line[i], 1)));
    }
    // The word has at least one byte: the byte at i is a word byte, and "//" and "=>" at this
    // position were handled above. Without that the loop could stand still.
    std::size_t end = i;
    // "=>" and "//" end a word so that "a=>b" and "v1.0.0//x" read as meant.
    while (end < line.size() && IsWordByte(static_cast<unsigned char>(line[end])) &&
           !starts(end, "//") && !starts(end, "=>")) {
      ++end;
    }
    std::string word(line.substr(i, end - i));
    lexed.tokens.push_back({TokenKind::kWord, word, word});
    i = end;
  }
  return lexed;
}

// ---------------------------------------------------------------------------
// Structure: lines grouped into statements and "verb ( ... )" blocks.

struct Comments {
  std::vector<std::string> before;    // whole-line comments directly above
  std::optional<std::string> suffix;  // trailing comment on the same line

  // A bare "//" counts as a comment even though its text is empty. An entry carrying one therefore
  // does not take over the comment of its block.
  bool empty() const { return before.empty() && !suffix; }
};

// One line that holds at least one token. At top level the first token is the directive name; line
// counts from 1.
struct Statement {
  std::size_t line = 0;
  std::vector<Token> tokens;  // in a block, the arguments without the verb
  Comments comments;
};

// ParseStructure ensures that header has at least one token but not that it makes sense.
// ParseGoModText checks that it is a single known directive name.
struct Block {
  std::size_t line = 0;
  std::vector<Token> header;
  Comments comments;
  std::vector<Statement> entries;
};

using Item = std::variant<Statement, Block>;

// Uses the same "file:line: message" layout as the errors collected in ParseGoModText.
Error SyntaxError(std::string_view file_name, std::size_t line, const std::string& message) {
  return Errorf("{}:{}: {}", file_name, line, message);
}

// Reports a parenthesis outside the one place it may stand.
std::optional<std::string> StrayParen(const std::vector<Token>& tokens, std::size_t begin,
                                      std::size_t end) {
  // The range excludes end, which lets the caller leave out the parentheses that open or close a
  // block. Only the first stray one is reported.
  for (std::size_t i = begin; i < end; ++i) {
    if (tokens[i].kind == TokenKind::kLParen) return "unexpected '('";
    if (tokens[i].kind == TokenKind::kRParen) return "unexpected ')'";
  }
  return std::nullopt;
}

Result<std::vector<Item>> ParseStructure(std::string_view text, std::string_view file_name) {
  std::vector<Item> items;
  // Set while the lines between "verb (" and ")" are being read. It moves into items only when its
  // closing line arrives, so items keeps the order of the file.
  std::optional<Block> open_block;
  // Whole-line comments not yet attached to anything. The next line with tokens takes them.
  std::vector<std::string> pending_comments;
  std::size_t line_number = 0;
  std::size_t pos = 0;
  // Some Windows editors start files with a byte order mark.
  if (text.substr(0, 3) == "\xef\xbb\xbf") pos = 3;

  while (pos < text.size()) {
    std::size_t newline = text.find('\n', pos);
    bool last_line = newline == std::string_view::npos;
    std::size_t end = last_line ? text.size() : newline;
    std::string_view line = text.substr(pos, end - pos);
    // Text that ends in a newline does not produce an extra empty line, because the position is
    // then already at the end.
    pos = last_line ? text.size() : newline + 1;
    ++line_number;
    // Drops the carriage return of a Windows line ending.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);

    auto lexed = LexLine(line, last_line);
    if (!lexed) return SyntaxError(file_name, line_number, lexed.error().Text());
    std::vector<Token>& tokens = lexed->tokens;

    if (tokens.empty()) {
      // A blank line detaches the comments above it from what follows.
      if (lexed->comment) {
        // A bare "//" adds an empty string here. Once the lines are joined it becomes the empty
        // line that separates paragraphs for FindDeprecation.
        pending_comments.push_back(std::move(*lexed->comment));
      } else {
        pending_comments.clear();
      }
      continue;
    }
    Comments comments{std::move(pending_comments), std::move(lexed->comment)};
    // A moved-from vector has no guaranteed contents, so it is emptied explicitly before the next
    // comments are collected.
    pending_comments.clear();

    if (open_block) {
      // Comments directly above the closing line have already been taken out of pending_comments
      // and are dropped here, so they do not slip to the statement after the block.
      if (tokens.front().kind == TokenKind::kRParen) {
        if (tokens.size() > 1) {
          return SyntaxError(file_name, line_number, "unexpected text after ')'");
        }
        items.emplace_back(std::move(*open_block));
        open_block.reset();
        continue;
      }
      // Blocks do not nest, and an entry cannot close its block on its own line.
      if (auto stray = StrayParen(tokens, 0, tokens.size())) {
        return SyntaxError(file_name, line_number, *stray);
      }
      open_block->entries.push_back({line_number, std::move(tokens), std::move(comments)});
      continue;
    }

    std::size_t count = tokens.size();
    // "require (" has two tokens and opens a block; "require ()" has three and is a complete,
    // empty one. Both leave a header of one token.
    bool opens = tokens.back().kind == TokenKind::kLParen;
    bool empty_block = count >= 2 && tokens[count - 2].kind == TokenKind::kLParen &&
                       tokens.back().kind == TokenKind::kRParen;
    std::size_t header_size = opens ? count - 1 : (empty_block ? count - 2 : count);
    // For a plain statement the whole line is checked. In "module (x)" the parentheses are not
    // adjacent, so it is no empty block and the "(" is reported.
    if (auto stray = StrayParen(tokens, 0, header_size)) {
      return SyntaxError(file_name, line_number, *stray);
    }
    // A line of only "(" or "()" names no directive. Refusing it keeps the header of every block
    // non-empty.
    if ((opens || empty_block) && header_size == 0) {
      return SyntaxError(file_name, line_number, "unexpected '('");
    }
    if (opens || empty_block) {
      // Cuts the parentheses off, leaving just the header tokens.
      tokens.resize(header_size);
      Block block{line_number, std::move(tokens), std::move(comments), {}};
      if (opens) {
        open_block = std::move(block);
      } else {
        items.emplace_back(std::move(block));
      }
      continue;
    }
    items.emplace_back(Statement{line_number, std::move(tokens), std::move(comments)});
  }
  // The error points at the line that opened the block, since the end of the text would not show
  // which block is meant.
  if (open_block) {
    return SyntaxError(file_name, open_block->line, "unterminated block: missing ')'");
  }
  return items;
}

// ---------------------------------------------------------------------------
// Versions

struct Semver {
  // The numbers stay decimal text, so their size has no limit and nothing can overflow. ReadNumber
  // keeps leading zeros out, which CompareNumbers relies on.
  std::string major;
  std::string minor;
  std::string patch;
  std::string prerelease;  // with its leading '-', or empty
  std::string build;       // with its leading '+', or empty
};

// Reads a decimal number without leading zeros at `text[i]`.
bool ReadNumber(std::string_view text, std::size_t& i, std::string& out) {
  std::size_t start = i;
  while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
  // "0" is accepted, "01" and a missing number are not. The index has moved past the digits even
  // on failure, so callers give up instead of trying again from there.
  if (i == start || (text[start] == '0' && i - start > 1)) return false;
  out = std::string(text.substr(start, i - start));
  return true;
}

// Reads dot-separated identifiers of [0-9A-Za-z-]; pre-release identifiers
// that are numeric may not have leading zeros.
bool ReadIdentifiers(std::string_view text, std::size_t& i, bool prerelease) {
  // Each turn reads one identifier and goes on only after a dot. On success the index stands at
  // the first byte that does not belong, which the caller must examine.
  while (true) {
    std::size_t start = i;
    bool numeric = true;
    while (i < text.size() &&
           (std::isalnum(static_cast<unsigned char>(text[i])) != 0 || text[i] == '-')) {
      if (text[i] < '0' || text[i] > '9') numeric = false;
      ++i;
    }
    // Catches an empty identifier, as in "rc..1" or after a final dot.
    if (i == start) return false;
    // "rc.01" is refused as a pre-release, but "01a" passes because it is not purely numeric.
    // Build metadata may contain "01".
    if (prerelease && numeric && text[start] == '0' && i - start > 1) return false;
    if (i == text.size() || text[i] != '.') return true;
    ++i;
  }
}

// Parses "vMAJOR[.MINOR[.PATCH[-PRERELEASE][+BUILD]]]"; the short forms read
// as .0 and cannot carry a pre-release or build.
std::optional<Semver> ParseSemver(std::string_view text) {
  Semver v;
  if (text.empty() || text[0] != 'v') return std::nullopt;
  std::size_t i = 1;
  if (!ReadNumber(text, i, v.major)) return std::nullopt;
  // Defaults for the short forms: "v1" returns just below as 1.0.0, and "v1.2" as 1.2.0.
  v.minor = "0";
  v.patch = "0";
  if (i == text.size()) return v;
  // The end of the text was ruled out just before, so reading one byte is in range. In "v1-rc"
  // that byte is "-", which fails and so keeps pre-releases off the short forms.
  if (text[i++] != '.' || !ReadNumber(text, i, v.minor)) return std::nullopt;
  if (i == text.size()) return v;
  if (text[i++] != '.' || !ReadNumber(text, i, v.patch)) return std::nullopt;
  if (i < text.size() && text[i] == '-') {
    // The start is taken before the dash is skipped, so the dash stays in the stored text.
    // "v1.2.3-rc.1+meta" gives "-rc.1" here and "+meta" below.
    std::size_t start = i++;
    if (!ReadIdentifiers(text, i, true)) return std::nullopt;
    v.prerelease = std::string(text.substr(start, i - start));
  }
  if (i < text.size() && text[i] == '+') {
    std::size_t start = i++;
    if (!ReadIdentifiers(text, i, false)) return std::nullopt;
    v.build = std::string(text.substr(start, i - start));
  }
  // Text left over, such as the "_x" of "v1.2.3_x", makes the whole version invalid.
  if (i != text.size()) return std::nullopt;
  return v;
}

bool IsIncompatible(const Semver& v) { return v.build == "+incompatible"; }

// Short forms come out in full, so "v1.2" becomes "v1.2.0", and "v1.2.3+meta" loses its metadata.
// Both spellings of a version are thus stored as the same text.
std::string Canonical(const Semver& v) {
  std::string out = fmt::format("v{}.{}.{}{}", v.major, v.minor, v.patch, v.prerelease);
  // +incompatible belongs to the version's identity; other build metadata does not.
  if (IsIncompatible(v)) out += v.build;
  return out;
}

// Compares without converting to integers. With no leading zeros the longer number is the larger,
// so "10" beats "9" by length, and equal lengths compare correctly as text.
int CompareNumbers(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  return a.compare(b) < 0 ? -1 : (a == b ? 0 : 1);
}

int ComparePrerelease(std::string_view a, std::string_view b) {
  // A release sorts after all of its pre-releases.
  if (a.empty() || b.empty()) return a.empty() == b.empty() ? 0 : (a.empty() ? 1 : -1);
  // Both are non-empty here and begin with the dash that ParseSemver kept.
  a.remove_prefix(1);
  b.remove_prefix(1);
  while (true) {
    // When all identifiers so far were equal, the version that runs out first sorts lower: "-rc"
    // comes before "-rc.1".
    if (a.empty() || b.empty()) return a.empty() == b.empty() ? 0 : (a.empty() ? -1 : 1);
    std::string_view x = a.substr(0, a.find('.'));
    std::string_view y = b.substr(0, b.find('.'));
    // Removes the identifier together with its dot. The last one has no dot, and min stops the
    // removal from going past the end.
    a.remove_prefix(std::min(a.size(), x.size() + 1));
    b.remove_prefix(std::min(b.size(), y.size() + 1));
    bool x_numeric = x.find_first_not_of("0123456789") == std::string_view::npos;
    bool y_numeric = y.find_first_not_of("0123456789") == std::string_view::npos;
    int order = 0;
    if (x_numeric && y_numeric) {
      order = CompareNumbers(x, y);
    } else if (x_numeric != y_numeric) {
      // A numeric identifier sorts below one with letters or dashes, as semantic versioning orders
      // them.
      order = x_numeric ? -1 : 1;
    } else {
      // Plain byte order, so "rc10" sorts before "rc9", while "rc.10" sorts after "rc.9" through
      // the numeric branch.
      order = x.compare(y) < 0 ? -1 : (x == y ? 0 : 1);
    }
    if (order != 0) return order;
  }
}

// The first differing part decides. Build metadata is not looked at, so v2.0.0 and
// v2.0.0+incompatible compare as equal.
int CompareSemver(const Semver& a, const Semver& b) {
  if (int c = CompareNumbers(a.major, b.major); c != 0) return c;
  if (int c = CompareNumbers(a.minor, b.minor); c != 0) return c;
  if (int c = CompareNumbers(a.patch, b.patch); c != 0) return c;
  return ComparePrerelease(a.prerelease, b.prerelease);
}

// The major-version suffix of a module path: "/v2" for example.com/m/v2,
// ".v3" for gopkg.in/yaml.v3, empty when there is none.
std::string PathMajor(std::string_view path) {
  std::size_t slash = path.rfind('/');
  std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
  // gopkg.in puts the major version after a dot in the last path element, and unlike the slash
  // form it may be 0 or 1.
  if (path.substr(0, 9) == "gopkg.in/") {
    std::size_t dot = last.rfind(".v");
    if (dot == std::string_view::npos) return "";
    std::string_view suffix = last.substr(dot);
    std::string_view number = suffix.substr(2);
    // "-unstable" is set aside only to check the digits. The returned suffix still contains it,
    // and MajorMismatch strips it again.
    if (number.size() > 9 && number.substr(number.size() - 9) == "-unstable") {
      number.remove_suffix(9);
    }
    if (number.empty() || number.find_first_not_of("0123456789") != std::string_view::npos) {
      return "";
    }
    return std::string(suffix);
  }
  // A path without a slash has no suffix, so a module named just "v2" is not taken for major
  // version 2.
  if (slash == std::string_view::npos || last.size() < 2 || last[0] != 'v') return "";
  std::string_view number = last.substr(1);
  // "/v0", "/v1" and "/v02" are ordinary path elements. The size test above guarantees that number
  // has a first byte to look at.
  if (number.find_first_not_of("0123456789") != std::string_view::npos || number[0] == '0' ||
      number == "1") {
    return "";
  }
  return "/" + std::string(last);
}

// Why `v` cannot be a version of a module whose path ends in `path_major`,
// or nothing when it can.
std::optional<std::string> MajorMismatch(const Semver& v, const std::string& path_major) {
  // "+incompatible" marks a version from v2 up of a module whose path has no major suffix. A
  // suffix in the path, or a major version of 0 or 1, contradicts it.
  if (IsIncompatible(v)) {
    if (!path_major.empty()) {
      return "+incompatible suffix not allowed: module path includes a major version suffix";
    }
    if (v.major == "0" || v.major == "1") {
      return fmt::format("+incompatible suffix not allowed: major version v{} is compatible",
                         v.major);
    }
    return std::nullopt;
  }
  // Without a suffix only v0 and v1 fit: example.com/m at v2.0.0 must either be example.com/m/v2
  // or carry "+incompatible".
  if (path_major.empty()) {
    if (v.major == "0" || v.major == "1") return std::nullopt;
    return fmt::format("should be v0 or v1, not v{}", v.major);
  }
  // Both suffix forms start with two characters before the number, "/v" or ".v", so one cut serves
  // both.
  std::string want = path_major.substr(2);
  if (path_major[0] == '.') {
    if (want.size() > 9 && want.ends_with("-unstable")) want.resize(want.size() - 9);
    // Old tools wrote v0.0.0 pseudo-versions for gopkg.in .v1 packages, and
    // widely used go.mod files still require them.
    if (want == "1" && v.major == "0" && v.minor == "0" && v.patch == "0" &&
        !v.prerelease.empty()) {
      return std::nullopt;
    }
  }
  if (v.major == want) return std::nullopt;
  return fmt::format("should be v{}, not v{}", want, v.major);
}

// Versions are accepted in any valid semantic form and stored canonically.
Result<Semver> ParseModuleVersion(std::string_view verb, std::string_view path,
                                  const Token& token) {
  std::optional<Semver> v;
  // Brackets, commas and arrows never reach the parser. They fail with the same message as a
  // malformed version such as "master".
  if (token.IsValue()) v = ParseSemver(token.value);
  if (v) return *v;
  // Retract passes an empty path because its versions belong to the module being read, and the
  // message then names only the directive.
  std::string subject =
      path.empty() ? std::string(verb) : fmt::format("{} {}", verb, Printable(path));
  return Errorf("{}: version {} invalid: must be of the form v1.2.3", subject, Quoted(token.value));
}

// Applies to versions whose path is the module's own: those of require and exclude, and the left
// side of replace. The replacement's version and retracted versions are not checked this way. The
// message shows the canonical form, which can differ from the text in the file.
Error CheckMajor(std::string_view verb, std::string_view path, const Semver& v) {
  if (auto reason = MajorMismatch(v, PathMajor(path))) {
    return Errorf("{} {}: version {} invalid: {}", verb, Printable(path), Quoted(Canonical(v)),
                  *reason);
  }
  return Error();
}

// Local replacement targets: both Unix and Windows spellings, since a go.mod
// file moves between systems.
bool IsDirectoryPath(std::string_view path) {
  // The test looks only at the spelling and does not touch the disk. "other/module" is therefore a
  // module path even if such a directory exists.
  auto starts = [&](std::string_view prefix) { return path.substr(0, prefix.size()) == prefix; };
  if (path == "." || path == ".." || starts("./") || starts("../") || starts(".\\") ||
      starts("..\\") || starts("/") || starts("\\")) {
    return true;
  }
  // A drive letter, as in C:\src or c:/src.
  return path.size() >= 2 &&
         ((path[0] >= 'a' && path[0] <= 'z') || (path[0] >= 'A' && path[0] <= 'Z')) &&
         path[1] == ':';
}

bool IsGoVersion(std::string_view v) {
  // MAJOR.MINOR[.PATCH][prerelease], as in 1.21, 1.21.0, 1.21rc1.
  std::size_t i = 0;
  std::string number;
  // A major version of 0 is refused, and number is reused since only the shape matters.
  if (!ReadNumber(v, i, number) || number == "0") return false;
  // The end test comes first so that v[i++] stays in range; it also refuses a bare "1".
  if (i == v.size() || v[i++] != '.' || !ReadNumber(v, i, number)) return false;
  if (i < v.size() && v[i] == '.') {
    ++i;
    if (!ReadNumber(v, i, number)) return false;
  }
  if (i == v.size()) return true;
  // A pre-release needs letters and then digits, so "1.21rc1" passes while "1.21rc" and "1.21-rc1"
  // do not. It may also follow a patch number.
  std::size_t letters = i;
  while (i < v.size() && v[i] >= 'a' && v[i] <= 'z') ++i;
  if (i == letters) return false;
  std::size_t digits = i;
  while (i < v.size() && v[i] >= '0' && v[i] <= '9') ++i;
  return i > digits && i == v.size();
}

// Whatever follows "go1." is accepted unchecked, which leaves room for custom suffixes. substr
// cuts short names without failing, so an empty name is just refused.
bool IsToolchainName(std::string_view name) {
  return name == "default" || name == "go1" || name.substr(0, 4) == "go1.";
}

// ---------------------------------------------------------------------------
// Directives

std::string JoinLines(const std::vector<std::string>& lines) {
  // There is no newline after the last line, and empty lines are kept because FindDeprecation
  // splits paragraphs at them.
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out += '\n';
    out += lines[i];
  }
  return out;
}

// The comment lines above and beside a line, one text.
std::string CommentText(const Comments& comments) {
  std::string out = JoinLines(comments.before);
  if (comments.suffix) {
    // The separator is added only when there are lines above, so a lone trailing comment does not
    // begin with an empty line.
    if (!comments.before.empty()) out += '\n';
    out += *comments.suffix;
  }
  return out;
}

// The paragraph of a comment text that starts with "Deprecated:", without
// that word; paragraphs are separated by empty comment lines.
std::string FindDeprecation(std::string_view text) {
  constexpr std::string_view kMarker = "Deprecated:";
  std::size_t start = 0;
  // The bound keeps substr in range. After the last paragraph start becomes size + 2, which ends
  // the loop.
  while (start <= text.size()) {
    std::size_t end = text.find("\n\n", start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view paragraph = text.substr(start, end - start);
    // A run of empty comment lines splits into "\n\n" and leftover newlines.
    while (!paragraph.empty() && paragraph.front() == '\n') paragraph.remove_prefix(1);
    // The marker must begin the paragraph; the word in the middle of a sentence does not count.
    if (paragraph.substr(0, kMarker.size()) == kMarker) {
      paragraph.remove_prefix(kMarker.size());
      while (!paragraph.empty() && paragraph.front() == ' ') paragraph.remove_prefix(1);
      // The rest of the paragraph is returned with its line breaks, so a notice may span several
      // comment lines.
      return std::string(paragraph);
    }
    start = end + 2;
  }
  // A marker with no text after it also yields an empty string, so callers cannot tell the two
  // cases apart.
  return "";
}

bool IsIndirect(const std::optional<std::string>& suffix) {
  if (!suffix) return false;
  // "indirect; some note" counts, while "indirectly used" does not, since the ninth character must
  // be a semicolon.
  return *suffix == "indirect" || suffix->substr(0, 9) == "indirect;";
}

// Checks directives and writes them into the GoModFile it was given. One instance must see the
// whole file, because the repeat checks and the rationale total carry over between calls. Each
// handler finishes its checks before it writes, so a directive that fails adds nothing to the
// result.
class Applier {
 public:
  explicit Applier(GoModFile& file) : file_(file) {}

  // Applies one directive; `block_text` is the comment text of the enclosing
  // block, which stands in for an entry's own comments when it has none.
  Error Apply(std::string_view verb, const std::vector<Token>& args, const Comments& comments,
              const std::string* block_text);

  // Stays false when the module line was present but invalid, so ParseGoModText asks only when no
  // other error occurred.
  bool saw_module() const { return saw_module_; }

 private:
  Error Module(const std::vector<Token>& args, std::string_view comment_text);
  Error GoVersion(const std::vector<Token>& args);
  Error Toolchain(const std::vector<Token>& args);
  Error Godebug(const std::vector<Token>& args);
  Error RequireOrExclude(std::string_view verb, const std::vector<Token>& args,
                         const Comments& comments);
  Error Replace(const std::vector<Token>& args);
  Error Retract(const std::vector<Token>& args, std::string_view rationale);
  Error PathList(std::string_view verb, std::string_view usage, const std::vector<Token>& args,
                 std::vector<std::string>& into);

  // A reference to the caller's object, which must outlive the Applier.
  GoModFile& file_;
  bool saw_module_ = false;
  bool saw_go_ = false;
  bool saw_toolchain_ = false;
  // Total size of the comment text given to retract entries so far, over the whole file and not
  // per block.
  std::size_t rationale_bytes_ = 0;
};

// A block's comment is copied into each of its retract entries, so a file of
// many comment lines above many entries would grow quadratically; no real
// go.mod comes near this total.
constexpr std::size_t kMaxRationaleBytes = std::size_t{1} << 20;

// Used for block headers, where it lets an unknown name be reported once instead of for each
// entry. A directive added to Apply must be added here too, or its block form is refused.
bool IsKnownVerb(std::string_view verb) {
  static constexpr std::string_view kVerbs[] = {"module",  "go",      "toolchain", "godebug",
                                                "require", "exclude", "replace",   "retract",
                                                "tool",    "ignore"};
  for (std::string_view known : kVerbs) {
    if (verb == known) return true;
  }
  return false;
}

// One argument that is a non-empty path or word.
bool SingleValue(const std::vector<Token>& args) {
  // The emptiness test is needed because a quoted "" is a value token with no text.
  return args.size() == 1 && args[0].IsValue() && !args[0].value.empty();
}

Error Applier::Apply(std::string_view verb, const std::vector<Token>& args,
                     const Comments& comments, const std::string* block_text) {
  // Kept in a variable because comment_text below may be a view into it and must stay valid
  // through the handler call.
  std::string own_text = CommentText(comments);
  std::string_view comment_text =
      comments.empty() && block_text != nullptr ? std::string_view(*block_text) : own_text;
  if (verb == "module") return Module(args, comment_text);
  if (verb == "go") return GoVersion(args);
  if (verb == "toolchain") return Toolchain(args);
  if (verb == "godebug") return Godebug(args);
  // Receives the entry's own comments, not the block's, so "// indirect" beside "require (" does
  // not mark the entries inside.
  if (verb == "require" || verb == "exclude") return RequireOrExclude(verb, args, comments);
  if (verb == "replace") return Replace(args);
  if (verb == "retract") return Retract(args, comment_text);
  if (verb == "tool") return PathList(verb, "tool/package/path", args, file_.tool);
  if (verb == "ignore") return PathList(verb, "./directory/path", args, file_.ignore);
  // Only top-level statements get this far, since block names have passed IsKnownVerb.
  return Errorf("unknown directive: {}", Printable(verb));
}

Error Applier::Module(const std::vector<Token>& args, std::string_view comment_text) {
  if (!SingleValue(args)) return Errorf("usage: module module/path");
  // Also catches two entries in one "module ( ... )" block, because each entry arrives here as its
  // own call.
  if (saw_module_) return Errorf("repeated module statement");
  saw_module_ = true;
  file_.module_path = args[0].value;
  file_.deprecated = FindDeprecation(comment_text);
  return Error();
}

Error Applier::GoVersion(const std::vector<Token>& args) {
  if (!SingleValue(args)) return Errorf("usage: go 1.23");
  if (saw_go_) return Errorf("repeated go statement");
  if (!IsGoVersion(args[0].value)) {
    return Errorf("invalid go version '{}': must match format 1.23.0", Printable(args[0].value));
  }
  // Set only after the version was accepted. A malformed go line followed by a good one thus gives
  // one error and not a second about repetition.
  saw_go_ = true;
  file_.go_version = args[0].value;
  return Error();
}

Error Applier::Toolchain(const std::vector<Token>& args) {
  if (!SingleValue(args)) return Errorf("usage: toolchain go1.23.0");
  if (saw_toolchain_) return Errorf("repeated toolchain statement");
  if (!IsToolchainName(args[0].value)) {
    return Errorf("invalid toolchain version '{}': must match format go1.23.0 or default",
                  Printable(args[0].value));
  }
  // Set last for the same reason as in GoVersion.
  saw_toolchain_ = true;
  file_.toolchain = args[0].value;
  return Error();
}

Error Applier::Godebug(const std::vector<Token>& args) {
  if (!SingleValue(args)) return Errorf("usage: godebug key=value");
  const std::string& setting = args[0].value;
  std::size_t equals = setting.find('=');
  // The first "=" splits the setting and both sides must be non-empty. "a=b=c" gives the key "a"
  // and the value "b=c".
  if (equals == 0 || equals == std::string::npos || equals + 1 == setting.size()) {
    return Errorf("usage: godebug key=value");
  }
  file_.godebug.push_back({setting.substr(0, equals), setting.substr(equals + 1)});
  return Error();
}

Error Applier::RequireOrExclude(std::string_view verb, const std::vector<Token>& args,
                                const Comments& comments) {
  // The second argument's kind is not tested here; ParseModuleVersion refuses anything that is not
  // a value.
  if (args.size() != 2 || !args[0].IsValue() || args[0].value.empty()) {
    return Errorf("usage: {} module/path v1.2.3", verb);
  }
  const std::string& path = args[0].value;
  auto version = ParseModuleVersion(verb, path, args[1]);
  if (!version) return version.error();
  if (Error error = CheckMajor(verb, path, *version)) return error;
  if (verb == "require") {
    // Entries are appended in file order and repeated paths are kept. Only a trailing comment can
    // mark one as indirect, not a comment above it.
    file_.require.push_back({path, Canonical(*version), IsIndirect(comments.suffix)});
  } else {
    file_.exclude.push_back({path, Canonical(*version)});
  }
  return Error();
}

Error Applier::Replace(const std::vector<Token>& args) {
  // Shapes: old [old_version] => new [new_version].
  std::size_t arrow = args.size() >= 2 && args[1].kind == TokenKind::kArrow ? 1 : 2;
  // "a => b" has the arrow at 1 and three tokens; "a v1.0.0 => b v1.1.0" has it at 2 and five. The
  // size is tested first so that args[arrow] exists.
  bool shaped =
      args.size() >= arrow + 2 && args.size() <= arrow + 3 && args[arrow].kind == TokenKind::kArrow;
  // Apart from the one arrow each token must be a value, which refuses a second arrow as well as
  // brackets and commas.
  for (std::size_t i = 0; shaped && i < args.size(); ++i) {
    if (i != arrow && !args[i].IsValue()) shaped = false;
  }
  if (!shaped || args[0].value.empty() || args[arrow + 1].value.empty()) {
    return Errorf(
        "usage: replace module/path [v1.2.3] => other/module v1.4 or "
        "replace module/path [v1.2.3] => ../local/directory");
  }
  GoModReplace replace;
  replace.old_path = args[0].value;
  replace.new_path = args[arrow + 1].value;
  // The arrow in third place means that an old version was written. Otherwise old_version keeps
  // its initial value.
  if (arrow == 2) {
    auto version = ParseModuleVersion("replace", replace.old_path, args[1]);
    if (!version) return version.error();
    if (Error error = CheckMajor("replace", replace.old_path, *version)) return error;
    replace.old_version = Canonical(*version);
  }
  bool local = IsDirectoryPath(replace.new_path);
  // Exactly one token after the arrow means no new version, which only a local directory may lack.
  if (args.size() == arrow + 2) {
    if (!local) {
      // "path@version" is the spelling used on the go command line, so this mistake gets its own
      // message.
      if (replace.new_path.find('@') != std::string::npos) {
        return Errorf("replacement module must match format 'path version', not 'path@version'");
      }
      return Errorf(
          "replacement module without version must be directory path (rooted or starting "
          "with ./ or ../)");
    }
  } else {
    if (local) {
      return Errorf("replacement module directory path {} cannot have version",
                    Quoted(replace.new_path));
    }
    auto version = ParseModuleVersion("replace", replace.new_path, args[arrow + 2]);
    if (!version) return version.error();
    // CheckMajor is not called here, so a replacement's major version may differ from what its
    // path suggests.
    replace.new_version = Canonical(*version);
  }
  file_.replace.push_back(std::move(replace));
  return Error();
}

Error Applier::Retract(const std::vector<Token>& args, std::string_view rationale) {
  std::optional<Semver> low;
  std::optional<Semver> high;
  // Any single token but "[" is tried as a version, so a lone "]" fails with the invalid version
  // message and a lone "[" with the usage text.
  if (args.size() == 1 && args[0].kind != TokenKind::kLBracket) {
    auto version = ParseModuleVersion("retract", "", args[0]);
    if (!version) return version.error();
    // A single version is stored as a range whose two ends are equal, so readers of the result
    // handle one form only.
    low = high = *version;
  } else if (args.size() == 5 && args[0].kind == TokenKind::kLBracket &&
             args[2].kind == TokenKind::kComma && args[4].kind == TokenKind::kRBracket) {
    auto first = ParseModuleVersion("retract", "", args[1]);
    if (!first) return first.error();
    auto second = ParseModuleVersion("retract", "", args[3]);
    if (!second) return second.error();
    // Equal bounds are allowed. Comparing the parsed versions puts v1.9.0 below v1.10.0, which
    // comparing the text would get wrong.
    if (CompareSemver(*first, *second) > 0) {
      return Errorf("retract: low version {} is above high version {}", Canonical(*first),
                    Canonical(*second));
    }
    low = *first;
    high = *second;
  } else {
    return Errorf("usage: retract version or retract [low, high]");
  }
  // Added before the test and not taken back, so once the limit is passed each later retract entry
  // fails too.
  rationale_bytes_ += rationale.size();
  if (rationale_bytes_ > kMaxRationaleBytes) {
    return Errorf("retract: comments exceed the {} byte limit on rationale text",
                  kMaxRationaleBytes);
  }
  file_.retract.push_back({Canonical(*low), Canonical(*high), std::string(rationale)});
  return Error();
}

Error Applier::PathList(std::string_view verb, std::string_view usage,
                        const std::vector<Token>& args, std::vector<std::string>& into) {
  if (!SingleValue(args)) return Errorf("usage: {} {}", verb, usage);
  // The text is stored as written, without a check of its form or for duplicates.
  into.push_back(args[0].value);
  return Error();
}

}  // namespace

// A go.mod without a module directive is an error: the toolchain can read one
// but refuses to build in it, and every caller here needs the module path.
Result<GoModFile> ParseGoModText(std::string_view text, std::string_view file_name) {
  // A syntax error is returned alone, because the grouping of the lines after it could not be
  // relied on.
  auto items = ParseStructure(text, file_name);
  if (!items) return items.error();

  GoModFile file;
  Applier applier(file);
  std::vector<std::string> errors;
  // An Error tests true only when it holds a failure, so the result of Apply can be passed in
  // directly and success adds nothing.
  auto report = [&](std::size_t line, const Error& error) {
    if (error) errors.push_back(fmt::format("{}:{}: {}", file_name, line, error.Text()));
  };
  for (const Item& item : *items) {
    if (const auto* statement = std::get_if<Statement>(&item)) {
      const Token& verb = statement->tokens.front();
      std::vector<Token> args(statement->tokens.begin() + 1, statement->tokens.end());
      // The first token exists because ParseStructure stores no empty statement. A quoted name is
      // refused even if its text is a known directive.
      if (verb.kind != TokenKind::kWord) {
        report(statement->line, Errorf("unknown directive: {}", Printable(verb.raw)));
        continue;
      }
      report(statement->line, applier.Apply(verb.value, args, statement->comments, nullptr));
      continue;
    }
    const Block& block = std::get<Block>(item);
    // The header must be one bare directive name. "require example.com/m (" is reported once and
    // its entries are skipped, as they would only repeat the problem.
    if (block.header.size() != 1 || block.header[0].kind != TokenKind::kWord ||
        !IsKnownVerb(block.header[0].value)) {
      std::string name;
      for (const Token& token : block.header) {
        if (!name.empty()) name += ' ';
        name += Printable(token.raw);
      }
      report(block.line, Errorf("unknown block type: {}", name));
      continue;
    }
    // Computed once per block and lent to each entry, for which Apply may use it in place of the
    // entry's own comments.
    const std::string block_text = CommentText(block.comments);
    for (const Statement& entry : block.entries) {
      report(entry.line,
             applier.Apply(block.header[0].value, entry.tokens, entry.comments, &block_text));
    }
  }
  // Reported only when nothing else went wrong, since a faulty module line already has its own
  // error. Empty text ends up here.
  if (errors.empty() && !applier.saw_module()) {
    errors.push_back(fmt::format("no module declaration in {}", file_name));
  }
  if (!errors.empty()) return Error::Plain(JoinLines(errors));
  return file;
}

Result<GoModFile> ParseGoMod(const std::string& directory) {
  // An empty directory means the current one, and a trailing slash is not doubled, which keeps the
  // path in messages tidy.
  std::string path = directory.empty()         ? std::string("go.mod")
                     : directory.back() == '/' ? directory + "go.mod"
                                               : directory + "/go.mod";
  // Go prints system errors in lower case; these messages mimic its own.
  auto system_error = [&](std::string_view operation, int error_number) {
    std::string reason = std::strerror(error_number);
    if (!reason.empty())
      reason[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(reason[0])));
    return Errorf("{} {}: {}", operation, path, reason);
  };
  // O_CLOEXEC keeps the descriptor from being inherited by programs started while the file is
  // open.
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return system_error("open", errno);
  std::string text;
  char buffer[65536];
  while (true) {
    ssize_t count = read(fd, buffer, sizeof buffer);
    // A signal interrupted the read before any data arrived, so it is simply tried again.
    if (count < 0 && errno == EINTR) continue;
    if (count < 0) {
      // Saved first because close may overwrite errno. A directory named go.mod gets this far: it
      // opens, but reading it fails.
      int saved = errno;
      close(fd);
      return system_error("read", saved);
    }
    // Zero marks the end of the file. A short read does not, so the loop continues after any
    // positive count.
    if (count == 0) break;
    text.append(buffer, static_cast<std::size_t>(count));
  }
  close(fd);
  // The full path serves as the file name, so parse errors name the same file as the system errors
  // above.
  return ParseGoModText(text, path);
}

}  // namespace vyra
