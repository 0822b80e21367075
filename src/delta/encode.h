// Encoding the streams of a delta patch: a stream with the smallest codec,
// and the three streams of a delta as the differ (delta/differ.h) makes it.
// The maker's; the engine decodes with delta/codec.h alone.
#pragma once

#include <string>
#include <vector>

#include "delta/codec.h"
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

}  // namespace tessiver
