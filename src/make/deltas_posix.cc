// Deltas in the POSIX build: the differ's.
#include "make/deltas.h"

#include <unistd.h>

#include <algorithm>

namespace tessiver {

bool can_make_deltas() { return true; }

std::uint64_t default_memory_budget() {
  const std::uint64_t most = std::uint64_t{1} << 30;
  const long pages = sysconf(_SC_PHYS_PAGES);
  const long page_size = sysconf(_SC_PAGE_SIZE);
  if (pages <= 0 || page_size <= 0) return most;
  return std::min(most, static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(page_size) / 4);
}

Status file_delta(const std::string& old_bytes, const std::string& new_bytes, const DiffSettings& settings,
                  RawDelta* delta) {
  return make_delta(old_bytes, new_bytes, settings, delta);
}

}  // namespace tessiver
