// The maker's platform on Windows: the machine's memory by
// GlobalMemoryStatusEx, and permission bits that Windows does not have.
#include <windows.h>

#include "make/deltas.h"

namespace tessiver {

namespace fs = std::filesystem;

// A quarter of the machine, as on Linux.
std::uint64_t default_memory_budget() {
  MEMORYSTATUSEX memory{};
  memory.dwLength = sizeof memory;
  if (!GlobalMemoryStatusEx(&memory) || memory.ullTotalPhys == 0) return std::uint64_t{1} << 30;
  return memory.ullTotalPhys / 4;
}

// Windows has a read-only attribute and no permission bits: a tree gets the
// bits a Linux tree made under the usual umask has (files 0644, read-only
// ones 0444, folders 0755), so that a patch of the same files is the same
// patch whichever maker wrote it.
void node_modes(const fs::file_status& status, std::uint32_t* mode, std::uint32_t* special) {
  const bool writable = (status.permissions() & fs::perms::owner_write) != fs::perms::none;
  *mode = fs::is_directory(status) ? 0755 : writable ? 0644 : 0444;
  *special = 0;
}

}  // namespace tessiver
