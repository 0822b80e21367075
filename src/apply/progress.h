// The one-line progress bar drawn while an entry's chunks are written.
#pragma once

#include <cstdint>
#include <string>

namespace tessiver {

// One state of the bar: "[", 50 cells of "=", ">" and " ", "] ", the percent
// and "%\r". Computed in single precision; needs 1 <= done <= total.
std::string format_progress(std::uint64_t done, std::uint64_t total);

// Writes format_progress(done, total) to standard output, flushes it, then
// pauses for 10 ms on a monotonic clock.
void draw_progress(std::uint64_t done, std::uint64_t total);

}  // namespace tessiver
