// Deltas in the POSIX build: the differ's.
#include "make/deltas.h"

#include <unistd.h>

namespace tessiver {

bool can_make_deltas() { return true; }

// A quarter of the machine: OLD in segments matches as well as OLD whole,
// but both files are still held while they are matched, so a cap of 1 GiB
// would carry whole every pair of over about 400 MiB.
std::uint64_t default_memory_budget() {
  const long pages = sysconf(_SC_PHYS_PAGES);
  const long page_size = sysconf(_SC_PAGE_SIZE);
  if (pages <= 0 || page_size <= 0) return std::uint64_t{1} << 30;
  return static_cast<std::uint64_t>(pages) / 4 * static_cast<std::uint64_t>(page_size);
}

Status file_delta(const std::string& old_bytes, const std::string& new_bytes, const DiffSettings& settings,
                  RawDelta* delta) {
  return make_delta(old_bytes, new_bytes, settings, delta);
}

}  // namespace tessiver
