// The one-line progress bar drawn while an entry's chunks are written.
#pragma once

#include <cstdint>
#include <functional>
#include <ostream>
#include <string>

namespace tessiver {

// One state of the bar: "[", 50 cells of "=", ">" and " ", "] ", the percent
// and "%\r". Computed in single precision; needs 1 <= done <= total.
std::string format_progress(std::uint64_t done, std::uint64_t total);

// Writes format_progress(done, total) to `out`, flushes it, then calls
// `pause` when it is set.
void draw_progress(std::ostream& out, std::uint64_t done, std::uint64_t total,
                   const std::function<void()>& pause);

// The same on standard output with the 10 ms pause.
void draw_progress(std::uint64_t done, std::uint64_t total);

// Pauses for 10 ms on a monotonic clock, sleeping again if woken early.
void pause_after_chunk();

}  // namespace tessiver
