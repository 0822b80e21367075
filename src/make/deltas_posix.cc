// The maker's platform on Linux: the machine's memory by sysconf, and the
// trees' permission bits as they are.
#include <unistd.h>

#include "make/deltas.h"

namespace tessiver {

namespace fs = std::filesystem;

// A quarter of the machine: OLD in segments matches as well as OLD whole,
// but both files are still held while they are matched, so a cap of 1 GiB
// would carry whole every pair of over about 400 MiB.
std::uint64_t default_memory_budget() {
  const long pages = sysconf(_SC_PHYS_PAGES);
  const long page_size = sysconf(_SC_PAGE_SIZE);
  if (pages <= 0 || page_size <= 0) return std::uint64_t{1} << 30;
  return static_cast<std::uint64_t>(pages) / 4 * static_cast<std::uint64_t>(page_size);
}

void node_modes(const fs::file_status& status, std::uint32_t* mode, std::uint32_t* special) {
  *mode = static_cast<std::uint32_t>(status.permissions() & fs::perms::all);
  *special = static_cast<std::uint32_t>(status.permissions() &
                                        (fs::perms::set_uid | fs::perms::set_gid | fs::perms::sticky_bit));
}

}  // namespace tessiver
