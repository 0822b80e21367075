// The cores of a Windows process: those of its affinity mask, which covers
// its processor group (at most 64 logical processors).
#include <windows.h>

#include <algorithm>
#include <bitset>
#include <thread>

#include "platform/cores.h"

namespace tessiver {

unsigned usable_cores() {
  DWORD_PTR process = 0;
  DWORD_PTR system = 0;
  if (GetProcessAffinityMask(GetCurrentProcess(), &process, &system) && process != 0)
    return static_cast<unsigned>(std::bitset<sizeof process * 8>(process).count());
  return std::max(1u, std::thread::hardware_concurrency());
}

}  // namespace tessiver
