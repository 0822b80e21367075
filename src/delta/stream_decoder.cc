// Decoding one stream whole, and the content of kind "whole": one stream
// that decodes to the result.
#include <optional>

#include "delta/stream_decoder.h"

namespace tessiver {

// `out` gets its bytes before the closing checks run, so an error can still follow a full-length
// result; only the returned status tells.
Status decode_stream(const StreamRef& ref, const ReadAt& patch, const WriteNext& out) {
  std::optional<FrameReader> frames;
  if (ref.framed) frames.emplace(ref, patch, 1);
  StreamDecoder decoder("", ref, patch, frames ? &*frames : nullptr);
  if (Status status = decoder.start(); !status.ok()) return status;
  // A raw size of 2.5 MiB gives writes of 1, 1 and 0.5 MiB; a size of 0 never calls `out`.
  Bytes buffer(static_cast<std::size_t>(std::min<std::uint64_t>(ref.raw_size, kPiece)));
  while (decoder.left() != 0) {
    const std::size_t size = static_cast<std::size_t>(std::min<std::uint64_t>(decoder.left(), buffer.size()));
    if (Status status = decoder.read(buffer.data(), size); !status.ok()) return status;
    if (Status status = out(buffer.data(), size); !status.ok()) return status;
  }
  // The decoder finishes first: it may still take the stream's last frames, which the payload
  // check would otherwise report as unread.
  if (Status status = decoder.finish(); !status.ok()) return status;
  return frames ? frames->finish() : Status();
}

Status decode_whole(std::span<const StreamRef> streams, const ReadAt& patch, const ReadAt&, std::uint64_t,
                    std::uint64_t result_size, const WriteNext& out) {
  if (streams.size() != 1)
    return Status::damaged("whole content: " + std::to_string(streams.size()) + " streams");
  // Compared before decoding, so a mismatch writes nothing; decode_stream() then hands out exactly
  // `raw_size` bytes or fails.
  if (streams[0].raw_size != result_size) {
    return Status::damaged("whole stream: " + stream_size_text(streams[0].raw_size) + ", not the result's " +
                           stream_size_text(result_size));
  }
  return decode_stream(streams[0], patch, out);
}

}  // namespace tessiver
