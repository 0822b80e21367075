// tessiver-make: chunk planning, verify and its arguments.
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "crypto/digest.h"
#include "make/diff.h"
#include "make/maker.h"
#include "test_support.h"

namespace tessiver {
namespace {

namespace fs = std::filesystem;

std::vector<std::pair<std::uint64_t, std::uint64_t>> plan(const std::vector<ByteRange>& changes,
                                                          std::uint64_t merge_gap, std::size_t max_chunks) {
  RunCollector collector(DiffOptions{merge_gap, max_chunks});
  for (const ByteRange& run : changes) collector.add(run.offset, run.length);
  std::vector<std::pair<std::uint64_t, std::uint64_t>> runs;
  for (const ByteRange& run : collector.finish()) runs.emplace_back(run.offset, run.length);
  return runs;
}

TEST(RunCollector, MergesCheapGapsAndTheSmallestGapsBeyondTheLimit) {
  using R = std::vector<std::pair<std::uint64_t, std::uint64_t>>;
  const std::vector<ByteRange> changes = {{0, 2}, {5, 1}, {20, 4}, {30, 1}, {100, 1}};
  EXPECT_EQ(plan(changes, 0, 100), (R{{0, 2}, {5, 1}, {20, 4}, {30, 1}, {100, 1}}));
  EXPECT_EQ(plan(changes, 3, 100), (R{{0, 6}, {20, 4}, {30, 1}, {100, 1}}));
  EXPECT_EQ(plan(changes, 6, 100), (R{{0, 6}, {20, 11}, {100, 1}}));
  // Gaps 3, 14, 6, 69: the limit merges 3 first, then 6, then 14.
  EXPECT_EQ(plan(changes, 0, 4), (R{{0, 6}, {20, 4}, {30, 1}, {100, 1}}));
  EXPECT_EQ(plan(changes, 0, 3), (R{{0, 6}, {20, 11}, {100, 1}}));
  EXPECT_EQ(plan(changes, 0, 2), (R{{0, 31}, {100, 1}}));
  EXPECT_EQ(plan(changes, 0, 1), (R{{0, 101}}));
  // Equal gaps: the earlier one merges first.
  EXPECT_EQ(plan({{0, 1}, {3, 1}, {6, 1}}, 0, 2), (R{{0, 4}, {6, 1}}));
}

TEST(RunCollector, StaysBoundedWhenEveryOtherByteChanges) {
  RunCollector collector(DiffOptions{0, 10});
  for (std::uint64_t i = 0; i < 1000000; ++i) collector.add(2 * i, 1);
  const std::vector<ByteRange> runs = collector.finish();
  ASSERT_EQ(runs.size(), 10u);
  EXPECT_EQ(runs.front().offset, 0u);
  EXPECT_EQ(runs.back().end(), 1999999u);
}

TEST(Make, VerifyTellsEachStatus) {
  test::ScratchDir dir;
  test::write_file(dir / "ready.bin", "abcd");
  test::write_file(dir / "done.bin", "aXcd");
  test::write_file(dir / "other.bin", "zzzz");
  const std::string digest = sha1_hex(test::to_bytes("abcd"));
  const Chunk x{1, {}, test::to_bytes("X")};
  test::write_file(dir / "u.patch", encode_patch({"", "1", "", 0},
                                                 {{"ready.bin", digest, {x}},
                                                  {"done.bin", digest, {x}},
                                                  {"other.bin", digest, {x}},
                                                  {"missing.bin", digest, {x}},
                                                  {"../ready.bin", digest, {x}},
                                                  {"ready.bin", digest, {{3, {}, test::to_bytes("XY")}}}},
                                                 obfuscation_key()));
  const test::RunResult result = test::run_maker({"verify", "u.patch"}, dir.path());
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_EQ(result.out,
            "ready.bin: ready\ndone.bin: already applied\nother.bin: mismatch\nmissing.bin: missing\n"
            "../ready.bin: unsafe path\nready.bin: does not fit\n");
  EXPECT_EQ(test::read_file(dir / "ready.bin"), "abcd");
  EXPECT_FALSE(test::file_exists(dir / "ready.bin.bak"));
}

TEST(Make, WrongArgumentsAndDamagedFiles) {
  test::ScratchDir dir;
  for (const std::vector<std::string>& args : {std::vector<std::string>{},
                                               {"create", "a"},
                                               {"inspect"},
                                               {"verify", "x", "--bogus"},
                                               {"frobnicate"}}) {
    const test::RunResult result = test::run_maker(args, dir.path());
    EXPECT_EQ(result.exit_code, 2) << testing::PrintToString(args);
    EXPECT_NE(result.err.find("Usage: tessiver-make"), std::string::npos) << result.err;
  }
  EXPECT_EQ(test::run_maker({"create", "--help"}).exit_code, 0);

  const std::string whole =
      encode_patch({"", "1", "", 0}, {{"a", "", {{0, {}, test::to_bytes("xyz")}}}}, obfuscation_key());
  test::write_file(dir / "cut.patch", whole.substr(0, whole.size() - 1));
  const test::RunResult damaged = test::run_maker({"inspect", "cut.patch"}, dir.path());
  EXPECT_EQ(damaged.exit_code, 1);
  EXPECT_EQ(damaged.err,
            "tessiver-make: cut.patch: damaged: entry 1: chunk 1 replacement: 3 bytes declared, but only 2 "
            "remain\n");
}

}  // namespace
}  // namespace tessiver
