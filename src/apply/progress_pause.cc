/*
 * Blocks the calling thread until a deadline fixed once, so early wakes don't lengthen the wait.
 */
#include <chrono>
#include <thread>

#include "apply/progress.h"

namespace tessiver {

void pause_after_chunk() {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(10);
  while (std::chrono::steady_clock::now() < until) std::this_thread::sleep_until(until);
}

}  // namespace tessiver
