#ifndef VYRA_CONSOLE_TEXT_BLOCKS_H_
#define VYRA_CONSOLE_TEXT_BLOCKS_H_

// Blocks of text for walkthroughs: headings, paragraphs, centred text, a
// boxed header and bullet lists. Each returns the text to write, ending with
// a line feed; colour codes only with `colour`.

#include <string>
#include <string_view>
#include <vector>

namespace vyra::console {

// Level 1: bold, underlined with "=" on the next line; level 2: bold with
// "-" underneath. Preceded by one empty line.
std::string SectionHeading(std::string_view text, int level, bool colour);

// The text as it is (line breaks kept), wrapped at `width` columns between
// words; an empty text gives an empty line.
std::string Paragraph(std::string_view text, std::size_t width);

// Each line of the text centred in `width` columns.
std::string CentredText(std::string_view text, std::size_t width);

// A box over `width` columns with `margin` columns of space on both sides
// of the text, the text centred inside, on the background colour `background`
// (an SGR code such as 104) when colour is on.
std::string BoxedHeader(std::string_view text, std::size_t width, std::size_t margin,
                        int background, bool colour);

// One line per item, each led by "• ".
std::string BulletList(const std::vector<std::string>& items);

// The columns of the terminal on standard output, or 80 when there is none.
std::size_t TerminalWidth();

}  // namespace vyra::console

#endif  // VYRA_CONSOLE_TEXT_BLOCKS_H_
