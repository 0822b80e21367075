/*
 * Maps a content kind to its name, stream names and decoder through one constant table, so a
 * caller can decode without switching on the kind.
 */
#include "delta/contents.h"

#include "delta/stream_decoder.h"

namespace tessiver {

namespace {

constexpr std::string_view kWholeStreams[] = {"whole"};
constexpr std::string_view kDeltaStreams[] = {"control", "diff", "extra"};

// Indexed by kind.
constexpr ContentFormat kContentFormats[] = {
    {ContentKind::none, "none", {}, true, nullptr},
    {ContentKind::whole, "whole", kWholeStreams, false, decode_whole},
    {ContentKind::delta, "delta", kDeltaStreams, true, decode_delta},
};

}  // namespace

const ContentFormat* content_format(ContentKind kind) {
  const auto index = static_cast<std::size_t>(kind);
  // A kind of 3 or more has no row and gives nullptr.
  return index < std::size(kContentFormats) ? &kContentFormats[index] : nullptr;
}

}  // namespace tessiver
