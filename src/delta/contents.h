// The kinds of content an operation's result is made from, one row each of
// the table that content_format() reads: the kind's name, its streams and its
// decoder. A new kind is a row of that table (contents.cc), a file with its
// decoder here, and its encoder in the encoding library (delta/encode.h).
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "delta/codec.h"
#include "platform/status.h"

namespace tessiver {

enum class ContentKind : std::uint32_t { none = 0, whole = 1, delta = 2 };

// Writes the result, `result_size` bytes, to `out` from `streams` of the
// patch read through `patch` and, for a kind made from the source, from the
// source of `source_size` bytes read through `source`. Errors (code
// damaged, before any byte past the fault is written): the streams do not
// make a result of that size.
using ContentDecoder = Status (*)(std::span<const StreamRef> streams, const ReadAt& patch,
                                  const ReadAt& source, std::uint64_t source_size, std::uint64_t result_size,
                                  const WriteNext& out);

struct ContentFormat {
  ContentKind kind = ContentKind::none;
  std::string_view name;                      // as reports show it
  std::span<const std::string_view> streams;  // their names, in the order they are stored
  bool from_source = false;                   // whether the result is made from the source's bytes
  ContentDecoder decode = nullptr;            // none for kind none: the result is the source
};

// The row of `kind`; nullptr for a kind this build does not know.
const ContentFormat* content_format(ContentKind kind);

}  // namespace tessiver
