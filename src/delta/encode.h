// Encoding the streams of a delta patch: a stream with the smallest codec,
// and the three streams of a delta as the differ (delta/differ.h) makes it.
// The maker's; the engine decodes with delta/codec.h alone.
#pragma once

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

}  // namespace tessiver
