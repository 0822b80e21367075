// The delta of one file, made by the differ alike on every platform.
#include "make/deltas.h"

namespace tessiver {

Status file_delta(const std::string& old_bytes, const std::string& new_bytes, const DiffSettings& settings,
                  RawDelta* delta) {
  return make_delta(old_bytes, new_bytes, settings, delta);
}

}  // namespace tessiver
