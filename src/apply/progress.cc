/*
 * Builds the progress line as text and draws it, flushing before the pause so the bar shows while
 * the caller waits. The line ends in a carriage return, so the next one overwrites it.
 */
#include "apply/progress.h"

#include <chrono>
#include <iostream>
#include <thread>

namespace tessiver {

std::string format_progress(std::uint64_t done, std::uint64_t total) {
  constexpr int kCells = 50;
  const float fraction = static_cast<float>(done) / static_cast<float>(total);
  // For 1 of 3 this is 16: sixteen "=", then ">", and 33%. At done == total it is 50, which leaves
  // no ">".
  const int filled = static_cast<int>(fraction * static_cast<float>(kCells));
  std::string bar = "[";
  for (int k = 0; k < kCells; ++k) bar += k < filled ? '=' : k == filled ? '>' : ' ';
  bar += "] ";
  bar += std::to_string(static_cast<long long>(static_cast<double>(fraction) * 100.0));
  bar += "%\r";
  return bar;
}

void draw_progress(std::ostream& out, std::uint64_t done, std::uint64_t total,
                   const std::function<void()>& pause) {
  out << format_progress(done, total) << std::flush;
  if (pause) pause();
}

void draw_progress(std::uint64_t done, std::uint64_t total) {
  draw_progress(std::cout, done, total, pause_after_chunk);
}

void pause_after_chunk() {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(10);
  while (std::chrono::steady_clock::now() < until) std::this_thread::sleep_until(until);
}

}  // namespace tessiver
