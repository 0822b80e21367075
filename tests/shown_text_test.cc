// Text from a patch or a server on its way to the console: which bytes are
// escaped for a terminal, and that other streams get every byte.
#include "platform/shown_text.h"

#include <gtest/gtest.h>

#include <sstream>

namespace tessiver {
namespace {

TEST(TerminalSafe, EscapesWhatActsOnATerminal) {
  const struct {
    std::string text;
    std::string shown;
    std::string shown_keeping_line_feeds;
  } cases[] = {
      {"1.0 beta", "1.0 beta", "1.0 beta"},
      {"a\tb", "a\tb", "a\tb"},
      {"a\nb", "a\\x0Ab", "a\nb"},
      {"a\r\nb", "a\\x0D\\x0Ab", "a\r\nb"},
      {"a\rb\r", "a\\x0Db\\x0D", "a\\x0Db\\x0D"},  // a carriage return that ends no line
      {std::string("\0\x01\x07\x08\x1b\x1f", 6), "\\x00\\x01\\x07\\x08\\x1B\\x1F",
       "\\x00\\x01\\x07\\x08\\x1B\\x1F"},
      {"\x1b]0;title\x07", "\\x1B]0;title\\x07", "\\x1B]0;title\\x07"},
      {"\x1b]52;c;cHduZWQ=\x07", "\\x1B]52;c;cHduZWQ=\\x07", "\\x1B]52;c;cHduZWQ=\\x07"},
      {"x\x7fy ~", "x\\x7Fy ~", "x\\x7Fy ~"},
      {"\\x1B", "\\x1B", "\\x1B"},  // a backslash stays a backslash
      // Lone C1 bytes; the rest of invalid UTF-8 stays as it is.
      {"\x9b"
       "31m\x80\x9f",
       "\\x9B31m\\x80\\x9F", "\\x9B31m\\x80\\x9F"},
      {"\xff\xa0\xc3", "\xff\xa0\xc3", "\xff\xa0\xc3"},
      // UTF-8 forms of U+0080-U+009F are C1 controls: both bytes.
      {"\xc2\x9b"
       "2J\xc2\x80",
       "\\xC2\\x9B2J\\xC2\\x80", "\\xC2\\x9B2J\\xC2\\x80"},
      // Valid UTF-8 stays, continuation bytes in 0x80-0x9F included.
      {"caf\xc3\xa9 \xc2\xa0 \xe2\x82\xac \xf0\x9f\x98\x80 \xdb\x9b",
       "caf\xc3\xa9 \xc2\xa0 \xe2\x82\xac \xf0\x9f\x98\x80 \xdb\x9b",
       "caf\xc3\xa9 \xc2\xa0 \xe2\x82\xac \xf0\x9f\x98\x80 \xdb\x9b"},
      // Cut, overlong and surrogate forms are not valid: their C1 bytes act.
      {"\xe2\x82"
       "A",
       "\xe2\\x82"
       "A",
       "\xe2\\x82"
       "A"},
      {"\xc1\x9b", "\xc1\\x9B", "\xc1\\x9B"},
      {"\xe0\x80\x9b", "\xe0\\x80\\x9B", "\xe0\\x80\\x9B"},
      {"\xed\xa0\x80", "\xed\xa0\\x80", "\xed\xa0\\x80"},
      {"\xf4\x90\x80\x80", "\xf4\\x90\\x80\\x80", "\xf4\\x90\\x80\\x80"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(terminal_safe(c.text), c.shown) << testing::PrintToString(c.text);
    EXPECT_EQ(terminal_safe(c.text, true), c.shown_keeping_line_feeds) << testing::PrintToString(c.text);
  }
}

TEST(ShownText, OtherStreamsGetEveryByte) {
  const std::string text("\x1b[2J\n\x9b\0", 6);
  std::ostringstream out;
  EXPECT_EQ(shown_text(text, out), text);
  EXPECT_EQ(shown_text(text, out, true), text);
}

}  // namespace
}  // namespace tessiver
