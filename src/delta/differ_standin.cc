// Temporary stand-in for the differ until its own implementation lands: one
// step that takes every byte of NEW from the extra stream. Dropped by the
// merge.
#include "delta/differ.h"

namespace tessiver {

RawDelta make_delta(const std::string& /*old_bytes*/, const std::string& new_bytes,
                    const DiffSettings& /*settings*/) {
  RawDelta delta;
  delta.steps.push_back({0, new_bytes.size(), 0});
  delta.extra = new_bytes;
  return delta;
}

}  // namespace tessiver
