// Deltas in the POSIX build: the differ's.
#include "make/deltas.h"

namespace tessiver {

bool can_make_deltas() { return true; }

Status file_delta(const std::string& old_bytes, const std::string& new_bytes, const DiffSettings& settings,
                  RawDelta* delta) {
  return make_delta(old_bytes, new_bytes, settings, delta);
}

}  // namespace tessiver
