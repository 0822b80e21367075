// The one-line progress bar drawn while an entry's chunks are written.
#pragma once

#include <cstdint>
#include <string>

namespace tessiver {

// One state of the bar: "[", 50 cells of "=", ">" and " ", "] ", the percent
// and "%\r". Computed in single precision; needs 1 <= done <= total.
std::string format_progress(std::uint64_t done, std::uint64_t total);

// Writes format_progress(done, total) to standard output, flushes it, then
// calls pause_after_chunk().
void draw_progress(std::uint64_t done, std::uint64_t total);

// Pauses for 10 ms on a monotonic clock, sleeping again if woken early. In
// a file of its own, so that a fuzzing build can link a version without it.
void pause_after_chunk();

}  // namespace tessiver
