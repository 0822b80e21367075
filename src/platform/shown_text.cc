#include "platform/shown_text.h"

#include "platform/bytes.h"

#include <iostream>
#include <optional>

namespace tessiver {

namespace {

bool is_continuation(unsigned char c) { return c >= 0x80 && c <= 0xBF; }

// The length of the valid UTF-8 sequence that starts `text`, or 0. Overlong
// forms, surrogates and code points above U+10FFFF are not valid.
std::size_t utf8_length(std::string_view text) {
  const auto at = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = at(0);
  std::size_t length = 0;
  unsigned char low = 0x80, high = 0xBF;  // the range of the second byte
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  if (text.size() < length || at(1) < low || at(1) > high) return 0;
  for (std::size_t i = 2; i < length; ++i) {
    if (!is_continuation(at(i))) return 0;
  }
  return length;
}

void append_escaped(std::string& out, unsigned char c) {
  out += "\\x";
  append_hex(out, std::span<const std::uint8_t>(&c, 1), HexCase::upper);
}

}  // namespace

std::string terminal_safe(std::string_view text, bool keep_line_feeds) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      // A carriage return that ends a line, as in notes written on Windows,
      // goes no further than the line feed after it would.
      const bool line_end =
          keep_line_feeds && (c == '\n' || (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n'));
      const bool kept = c >= 0x20 ? c != 0x7F : c == '\t' || line_end;
      if (kept) {
        out += static_cast<char>(c);
      } else {
        append_escaped(out, c);
      }
      ++i;
      continue;
    }
    const std::size_t length = utf8_length(text.substr(i));
    if (length == 0) {
      // Not the start of a valid sequence: only the C1 range acts.
      if (c <= 0x9F) {
        append_escaped(out, c);
      } else {
        out += static_cast<char>(c);
      }
      ++i;
    } else if (length == 2 && c == 0xC2 && static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
      append_escaped(out, c);
      append_escaped(out, static_cast<unsigned char>(text[i + 1]));
      i += 2;
    } else {
      out.append(text.substr(i, length));
      i += length;
    }
  }
  return out;
}

namespace {

// The stream-word slot where a stream that holds text for another keeps
// which standard stream that is: 0 none, else StdStream + 1.
int held_for_slot() {
  static const int slot = std::ios_base::xalloc();
  return slot;
}

// The standard stream that `stream` is, or holds text for.
std::optional<StdStream> standard_stream(const std::ostream& stream) {
  if (&stream == &std::cout) return StdStream::out;
  if (&stream == &std::cerr || &stream == &std::clog) return StdStream::err;
  // iword() is not const, though reading it changes nothing that is seen.
  const long held = const_cast<std::ostream&>(stream).iword(held_for_slot());
  if (held == 0) return std::nullopt;
  return static_cast<StdStream>(held - 1);
}

}  // namespace

void hold_for(std::ostream& held, const std::ostream& stream) {
  const std::optional<StdStream> standard = standard_stream(stream);
  held.iword(held_for_slot()) = standard ? static_cast<long>(*standard) + 1 : 0;
}

std::string shown_text(std::string_view text, const std::ostream& stream, bool keep_line_feeds) {
  const std::optional<StdStream> standard = standard_stream(stream);
  const bool terminal = standard && is_terminal(*standard);
  return terminal ? terminal_safe(text, keep_line_feeds) : std::string(text);
}

}  // namespace tessiver
