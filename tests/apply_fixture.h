// The scratch folder of the Apply Patch tests and their small helpers.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "apply/progress.h"
#include "crypto/digest.h"
#include "test_support.h"

namespace tessiver {

inline std::string sha1_of(const std::string& text) { return sha1_hex(test::to_bytes(text)); }

inline Chunk chunk(std::uint64_t offset, const std::string& replacement, const std::string& first = "") {
  return Chunk{offset, test::to_bytes(first), test::to_bytes(replacement)};
}

inline std::vector<std::string> folder_listing(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// A scratch folder holding targets and u.patch, and runs of the tool in it.
class ApplyTest : public testing::Test {
 protected:
  void write_patch(const std::vector<FileEntry>& entries) {
    test::write_file(dir / "u.patch", encode_patch({"", "9", "", 0}, entries, obfuscation_key()));
  }
  test::RunResult run(const std::string& input = "1\n3\n") {
    return test::run_tessiver({"u.patch"}, {.cwd = dir.path(), .input = input});
  }
  // Standard output of a run that applies once and exits, around `middle`.
  static std::string applied_once(const std::string& middle) {
    return "Patch version: 9\n" + test::kMenu + middle + test::kMenu + "Exiting.\n";
  }
  std::string read(const std::string& name) { return test::read_file(dir / name); }

  test::ScratchDir dir;
};

}  // namespace tessiver
