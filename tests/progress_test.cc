#include "apply/progress.h"

#include <gtest/gtest.h>

namespace tessiver {
namespace {

std::string bar(int equals, bool arrow, int spaces, int percent) {
  return "[" + std::string(equals, '=') + (arrow ? ">" : "") + std::string(spaces, ' ') + "] " +
         std::to_string(percent) + "%\r";
}

TEST(Progress, DrawsFiftyCellsInSinglePrecision) {
  const struct {
    std::uint64_t done, total;
    std::string expected;
  } cases[] = {
      {1, 2, bar(25, true, 24, 50)},    {2, 2, bar(50, false, 0, 100)}, {1, 100, bar(0, true, 49, 0)},
      {1, 3, bar(16, true, 33, 33)},    {2, 3, bar(33, true, 16, 66)},  {7, 10, bar(35, true, 14, 69)},
      {29, 100, bar(14, true, 35, 28)}, {1, 1, bar(50, false, 0, 100)}, {1000, 1000, bar(50, false, 0, 100)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format_progress(c.done, c.total), c.expected) << c.done << " of " << c.total;
  }
}

TEST(Progress, DrawingWritesTheBarAndPausesTenMilliseconds) {
  testing::internal::CaptureStdout();
  const auto start = std::chrono::steady_clock::now();
  draw_progress(1, 2);
  const auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(testing::internal::GetCapturedStdout(), bar(25, true, 24, 50));
  EXPECT_GE(elapsed, std::chrono::milliseconds(10));
}

}  // namespace
}  // namespace tessiver
