// Trees of files, folders and links for the tests of delta patches through
// the real programs: written with their modes, and read back name by name.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "test_support.h"

namespace tessiver::test {

// What a tree holds, name by name: "file MODE SIZE bytes, hash HASH",
// "link TEXT" or "folder MODE", MODE with the set-ID bits. Backups, whatever
// is inside a kept folder, and the journal of the runs are left out, unless
// `everything` is asked for.
using Tree = std::map<std::string, std::string>;

inline bool is_backup(const std::filesystem::path& relative) {
  for (const std::filesystem::path& part : relative) {
    if (part.string().ends_with(".bak")) return true;
  }
  return relative.string().starts_with(".tessiver-journal-");
}

inline Tree tree_of(const std::string& root, bool everything = false) {
  namespace fs = std::filesystem;
  Tree tree;
  for (const fs::directory_entry& entry : fs::recursive_directory_iterator(root)) {
    // Lexically: fs::relative() would resolve a link kept as a backup.
    const fs::path relative = entry.path().lexically_relative(root);
    if (!everything && is_backup(relative)) continue;
    struct stat info {};
    EXPECT_EQ(::lstat(entry.path().c_str(), &info), 0);
    const std::string mode = std::to_string(info.st_mode & 07777);
    if (S_ISLNK(info.st_mode)) {
      tree[relative] = "link " + fs::read_symlink(entry.path()).string();
    } else if (S_ISDIR(info.st_mode)) {
      tree[relative] = "folder " + mode;
    } else {
      const std::string bytes = read_file(entry.path());
      tree[relative] = "file " + mode + " " + std::to_string(bytes.size()) + " bytes, hash " +
                       std::to_string(std::hash<std::string>()(bytes));
    }
  }
  return tree;
}

inline void write_mode(const std::string& path, const std::string& bytes, unsigned mode) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  write_file(path, bytes);
  ::chmod(path.c_str(), mode);
}

// What an end-to-end test of a delta patch starts from: the patch that
// create makes of DIR/old to DIR/new at `patch` (with `options`), and, when
// it is made, `work`, a fresh copy of DIR/old with its links kept as links.
// Returns create's run.
inline RunResult make_delta_and_copy(const std::string& dir, const std::string& patch,
                                     const std::string& work, const std::vector<std::string>& options = {}) {
  std::vector<std::string> args = {"create", dir + "/old", dir + "/new", "-o", patch};
  args.insert(args.end(), options.begin(), options.end());
  RunResult made = run_maker(args);
  if (made.exit_code == 0) {
    std::filesystem::remove_all(work);
    std::filesystem::copy(
        dir + "/old", work,
        std::filesystem::copy_options::recursive | std::filesystem::copy_options::copy_symlinks);
  }
  return made;
}

}  // namespace tessiver::test
