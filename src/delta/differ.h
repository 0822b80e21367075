// The differ: the delta that turns OLD into NEW, small on executables whose
// code moved (a difference stream of small changes in addresses compresses
// well), in bounded memory, deterministic whatever the number of threads.
#pragma once

#include <cstdint>
#include <string>

#include "delta/codec.h"
#include "platform/status.h"

namespace tessiver {

struct DiffSettings {
  int level = 19;      // zstd level of the encoded streams
  unsigned threads = 0;  // 0: every core; the output does not depend on it
};

// The delta from `old_bytes` to `new_bytes`.
RawDelta make_delta(const std::string& old_bytes, const std::string& new_bytes, const DiffSettings& settings);

}  // namespace tessiver
