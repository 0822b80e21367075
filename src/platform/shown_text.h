// Text that comes from a patch file or a server, made safe to show on a
// terminal. Any console layer may use it; it depends on nothing else here.
#pragma once

#include <ostream>
#include <string>
#include <string_view>

namespace tessiver {

// `text` with every byte that would act on a terminal written as "\xNN"
// (upper-case hex): C0 controls but tab (and, when `keep_line_feeds`, line
// feed and a carriage return just before one), DEL, bytes 0x80-0x9F that are not part of a valid UTF-8
// sequence, and both bytes of the UTF-8 forms of U+0080-U+009F, which are C1
// controls themselves. All other bytes stay, invalid UTF-8 above 0x9F too.
std::string terminal_safe(std::string_view text, bool keep_line_feeds = false);

enum class StdStream { out, err };

// Whether standard output or error is a terminal: isatty on POSIX, a console
// handle on Windows. Asked anew at each call.
bool is_terminal(StdStream stream);

// `text` as it is to be written to `stream`: terminal_safe(text,
// keep_line_feeds) when `stream` is std::cout, or std::cerr or std::clog (or
// holds text for one, hold_for), and that stream is a terminal; otherwise
// unchanged, other string streams included.
std::string shown_text(std::string_view text, const std::ostream& stream, bool keep_line_feeds = false);

// Marks `held`, a stream that keeps text to be written to `stream` later,
// so that shown_text() writes for it as it would for `stream`.
void hold_for(std::ostream& held, const std::ostream& stream);

}  // namespace tessiver
