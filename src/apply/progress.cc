#include "apply/progress.h"

#include <iostream>

namespace tessiver {

std::string format_progress(std::uint64_t done, std::uint64_t total) {
  constexpr int kCells = 50;
  const float fraction = static_cast<float>(done) / static_cast<float>(total);
  const int filled = static_cast<int>(fraction * static_cast<float>(kCells));
  std::string bar = "[";
  for (int k = 0; k < kCells; ++k) bar += k < filled ? '=' : k == filled ? '>' : ' ';
  bar += "] ";
  bar += std::to_string(static_cast<long long>(static_cast<double>(fraction) * 100.0));
  bar += "%\r";
  return bar;
}

void draw_progress(std::uint64_t done, std::uint64_t total) {
  std::cout << format_progress(done, total) << std::flush;
  pause_after_chunk();
}

}  // namespace tessiver
