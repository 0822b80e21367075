// The cores of a Linux process: its CPU mask's, where hardware_concurrency
// counts the machine's.
#include <sched.h>

#include <algorithm>
#include <thread>

#include "platform/cores.h"

namespace tessiver {

unsigned usable_cores() {
  cpu_set_t mask;
  CPU_ZERO(&mask);
  if (sched_getaffinity(0, sizeof mask, &mask) == 0 && CPU_COUNT(&mask) > 0)
    return static_cast<unsigned>(CPU_COUNT(&mask));
  return std::max(1u, std::thread::hardware_concurrency());
}

}  // namespace tessiver
