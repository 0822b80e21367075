// Decoding the streams of a delta patch: a stream decoded with its declared
// size enforced, and a delta (control, diff and extra streams) applied to a
// source read at any offset, the result written front to back; and the
// records that the writers of those streams fill. No threads and no suffix
// sorting: what the engine links. Encoding is delta/encode.h's.
// docs/patch-format.md describes the bytes. Memory is bounded whatever the
// sizes a patch declares.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/status.h"

namespace tessiver {

enum class Codec : std::uint32_t { stored = 0, zstd = 1 };

// The largest zstd window a stream may use, as a power of two; and that of
// a stream in frames (delta format 3), whose three decoders at once stay
// within a few tens of MiB.
inline constexpr int kWindowLogMax = 25;
inline constexpr int kFramedWindowLogMax = 23;

// The frames of an operation's payload (delta format 3): a frame's stored
// bytes, and those queued for the streams not yet reading them, at most.
inline constexpr std::size_t kMaxFrameBytes = std::size_t{8} << 20;
inline constexpr std::size_t kMaxQueuedFrameBytes = std::size_t{16} << 20;
// Raw bytes a writer feeds its streams between two flushes of all of them.
inline constexpr std::size_t kFrameGroupBytes = std::size_t{4} << 20;
// The most stored bytes a writer puts in one frame.
inline constexpr std::size_t kFrameBytes = std::size_t{1} << 20;

// Where a stream is in the patch, as its header says: its stored bytes at
// `offset`, or, when `framed`, spread over the frames of index `index` in
// the payload of `payload_size` bytes at `offset` that its operation's
// streams share.
struct StreamRef {
  Codec codec = Codec::stored;
  std::uint64_t raw_size = 0;
  std::uint64_t offset = 0;  // of the stored bytes, or of the payload, in the patch
  std::uint64_t stored_size = 0;
  bool framed = false;
  std::uint32_t index = 0;
  std::uint64_t payload_size = 0;
};

// A stream ready to be written: its codec, decoded size and stored bytes.
// Once framed (frame_payload() in delta/encode.h), `stored` is empty and
// `framed_size` says how many stored bytes its frames hold.
struct EncodedStream {
  Codec codec = Codec::stored;
  std::uint64_t raw_size = 0;
  std::string stored;
  std::uint64_t framed_size = 0;
};

// One step of a delta; see docs/patch-format.md.
struct DeltaStep {
  std::uint64_t diff_length = 0;
  std::uint64_t extra_length = 0;
  std::int64_t seek = 0;
};

// Reads up to `size` bytes at `offset`; `*got` is less only at the end.
using ReadAt =
    std::function<Status(std::uint64_t offset, std::uint8_t* buffer, std::size_t size, std::size_t* got)>;
// Takes the next `size` bytes of an output written front to back.
using WriteNext = std::function<Status(const std::uint8_t* data, std::size_t size)>;

// The control stream's bytes for `steps`, 24 bytes a step.
std::string encode_steps(const std::vector<DeltaStep>& steps);

// The bytes of one frame's head: stream index and stored length.
inline constexpr std::size_t kFrameHeadBytes = 4 + 4;

// Decodes the stream `ref` of the patch read through `patch`, handing its
// bytes to `out` in pieces. Errors (code damaged): the stored bytes do not
// decode, or decode to more or fewer bytes than `ref.raw_size`.
Status decode_stream(const StreamRef& ref, const ReadAt& patch, const WriteNext& out);

// Writes to `out` the result of the delta whose control, diff and extra
// streams are `control`, `diff` and `extra` in the patch, from the source of
// `source_size` bytes read through `source`. Errors (code damaged, before
// any byte past the fault is written): a step after the first that makes no
// byte, a step that reads the source outside it, steps whose lengths do not add up to `result_size` or that
// leave diff or extra bytes unused or missing, a stream that does not decode to its declared size. Memory
// stays within a few MiB per stream.
Status apply_delta(const StreamRef& control, const StreamRef& diff, const StreamRef& extra,
                   const ReadAt& patch, const ReadAt& source, std::uint64_t source_size,
                   std::uint64_t result_size, const WriteNext& out);

}  // namespace tessiver
