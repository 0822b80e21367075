// How many processors this process may run on, on Linux.
#pragma once

#include <sched.h>

#include <algorithm>
#include <thread>

namespace tessiver {

// The cores of this process's CPU mask, which taskset and containers narrow,
// where hardware_concurrency counts the machine's; at least one.
inline unsigned usable_cores() {
  cpu_set_t mask;
  CPU_ZERO(&mask);
  if (::sched_getaffinity(0, sizeof mask, &mask) == 0 && CPU_COUNT(&mask) > 0)
    return static_cast<unsigned>(CPU_COUNT(&mask));
  return std::max(1u, std::thread::hardware_concurrency());
}

}  // namespace tessiver
