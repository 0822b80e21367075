// The streams of a delta patch and the delta of one file: encoding a stream
// with a codec, decoding it with its declared size enforced, and applying a
// delta (control, diff and extra streams) to a source read at any offset,
// writing the result front to back. docs/patch-format.md describes the
// bytes. Memory is bounded whatever the sizes a patch declares.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/status.h"

namespace tessiver {

enum class Codec : std::uint32_t { stored = 0, zstd = 1 };

// Where a stream is in the patch, as its header says.
struct StreamRef {
  Codec codec = Codec::stored;
  std::uint64_t raw_size = 0;
  std::uint64_t offset = 0;  // of the stored bytes, in the patch
  std::uint64_t stored_size = 0;
};

// A stream ready to be written: its codec, decoded size and stored bytes.
struct EncodedStream {
  Codec codec = Codec::stored;
  std::uint64_t raw_size = 0;
  std::string stored;
};

// One step of a delta; see docs/patch-format.md.
struct DeltaStep {
  std::uint64_t diff_length = 0;
  std::uint64_t extra_length = 0;
  std::int64_t seek = 0;
};

// A delta as the differ makes it, before its streams are encoded.
struct RawDelta {
  std::vector<DeltaStep> steps;
  std::string diff;   // bytes to add to the source's, modulo 256
  std::string extra;  // bytes taken as they are
};

// Reads up to `size` bytes at `offset`; `*got` is less only at the end.
using ReadAt =
    std::function<Status(std::uint64_t offset, std::uint8_t* buffer, std::size_t size, std::size_t* got)>;
// Takes the next `size` bytes of an output written front to back.
using WriteNext = std::function<Status(const std::uint8_t* data, std::size_t size)>;

// The smallest encoding of `raw` among the codecs tried into `*stream`: zstd
// at `level` (window log at most 25), and stored when that is no larger.
// Errors (failed): out of memory.
Status encode_stream(const std::string& raw, int level, EncodedStream* stream);

// The control, diff and extra streams of `delta` into `*streams`, encoded as
// encode_stream does, the diff stream in jobs that zstd's workers share; the
// same bytes whatever the number of cores. Errors (failed): out of memory;
// every thread has ended by then.
Status encode_delta(const RawDelta& delta, int level, std::vector<EncodedStream>* streams);

// The control stream's bytes for `steps`, 24 bytes a step.
std::string encode_steps(const std::vector<DeltaStep>& steps);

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
