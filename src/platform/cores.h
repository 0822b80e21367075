// How many processors this process may run on (cores_posix.cc,
// cores_win32.cc).
#pragma once

namespace tessiver {

// The cores of this process's affinity mask, which taskset, containers and
// job objects narrow where hardware_concurrency counts the machine's; at
// least one.
unsigned usable_cores();

}  // namespace tessiver
