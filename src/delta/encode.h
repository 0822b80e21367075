// Encoding the streams of a delta patch: a stream with the smallest codec,
// and the three streams of a delta as the differ (delta/differ.h) makes it.
// The maker's; the engine decodes with delta/codec.h alone.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "delta/codec.h"
#include "delta/contents.h"
#include "platform/status.h"

namespace tessiver {

// A delta as the differ makes it, before its streams are encoded.
struct RawDelta {
  std::vector<DeltaStep> steps;
  std::string diff;   // bytes to add to the source's, modulo 256
  std::string extra;  // bytes taken as they are
};

// The smallest encoding of `raw` among the codecs tried into `*stream`: zstd
// at `level` (window log at most 25), and stored when that is no larger.
// Errors (failed): out of memory.
Status encode_stream(const std::string& raw, int level, EncodedStream* stream);

// The control, diff and extra streams of `delta` into `*streams`, encoded as
// encode_stream does, the diff stream in jobs that zstd's workers share; the
// same bytes whatever the number of cores. Errors (failed): out of memory;
// every thread has ended by then.
Status encode_delta(const RawDelta& delta, int level, std::vector<EncodedStream>* streams);

// Turns the encoded `streams` of an operation's content of kind `content`
// into the frames of its payload (delta format 3) in `*payload`, each
// stream in its codec again, zstd within a window of 2^kFramedWindowLogMax
// bytes at `level`. Every kFrameGroupBytes of raw bytes all streams are
// flushed and their frames written control, then diff, then extra, in the
// order an applier uses them, so that it never reads far ahead. The streams
// keep their heads, with `framed_size` set and `stored` emptied. Errors
// (failed): out of memory, or streams that do not decode as their heads say.
Status frame_payload(ContentKind content, std::vector<EncodedStream>* streams, int level,
                     std::string* payload);

// Where the frames of one payload go as they are made.
class PayloadSink {
 public:
  virtual ~PayloadSink() = default;
  // Adds `size` bytes at the end of the payload.
  virtual Status append(const std::uint8_t* data, std::size_t size) = 0;
  // Drops every byte of the payload so far, to make it again.
  virtual Status restart() = 0;
};

// One pass over the raw bytes of a stream, each piece in order to `feed`;
// a failure of `feed` ends the pass and is what it returns.
using RawFeed = std::function<Status(const std::uint8_t* data, std::size_t size)>;
using RawPass = std::function<Status(const RawFeed& feed)>;
// Told the raw bytes encoded so far; may be empty.
using EncodeProgress = std::function<void(std::uint64_t done)>;

// The payload of a delta's control, diff and extra streams, framed as
// frame_payload() frames them, made straight from `delta` into `sink` with
// no more than a frame group held; the streams' heads (codec, raw and framed
// size) into `*streams`. Each stream is zstd unless zstd does not make it
// smaller: it is then stored, and the payload made again into `sink`
// restarted. Errors (failed): out of memory, or a failure of `sink`.
Status frame_delta(const RawDelta& delta, int level, PayloadSink& sink, std::vector<EncodedStream>* streams,
                   const EncodeProgress& progress = nullptr);

// The same for the one stream of a whole file, its `raw_size` bytes given
// by `pass`, which runs a second time when the stream is stored. Errors:
// failed as frame_delta, a failure of `pass`, or a pass that gives other than
// `raw_size` bytes.
Status frame_whole(std::uint64_t raw_size, const RawPass& pass, int level, PayloadSink& sink,
                   EncodedStream* stream, const EncodeProgress& progress = nullptr);

// A pass over `bytes` in memory, for frame_whole().
RawPass memory_pass(const std::string& bytes);

// The bytes encode_stream() would store for `raw` at `level`, counted
// without holding them. Errors (failed): out of memory.
Status estimate_stream(const std::string& raw, int level, std::uint64_t* stored);

}  // namespace tessiver
