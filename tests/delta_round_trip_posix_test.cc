// A delta patch through the real programs, from create to apply and back to
// restore: the tree it makes is the new tree, and the tree restore leaves is
// the old one.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>

#include "tree_fixture.h"

namespace tessiver {
namespace {

namespace fs = std::filesystem;
using test::Tree;
using test::tree_of;
using test::write_mode;

std::string pattern(std::size_t size, unsigned seed) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 131 + seed * 7 + i / 97) & 0xFF);
  return bytes;
}

// OLD and NEW with one change of every kind, and the delta patch between.
class DeltaRoundTrip : public testing::Test {
 protected:
  void SetUp() override {
    const std::string body = pattern(200000, 1);
    write_mode(dir / "old/grows.bin", body, 0644);
    write_mode(dir / "new/grows.bin", body.substr(0, 100000) + pattern(5000, 2) + body.substr(100000), 0644);
    write_mode(dir / "old/shrinks.bin", body, 0644);
    write_mode(dir / "new/shrinks.bin", body.substr(0, 60000) + body.substr(90000), 0644);
    write_mode(dir / "new/fresh/sub/added.txt", "added in a new sub-folder", 0640);
    write_mode(dir / "old/removed.txt", "removed", 0644);
    write_mode(dir / "old/going/one.txt", "one", 0644);
    write_mode(dir / "old/going/deeper/two.txt", "two", 0644);
    write_mode(dir / "old/from/moved.bin", pattern(50000, 3), 0644);
    write_mode(dir / "old/from/stays.txt", "stays", 0644);
    write_mode(dir / "new/from/stays.txt", "stays", 0644);
    write_mode(dir / "new/to/moved.bin", pattern(50000, 3), 0644);
    fs::create_directories(dir / "new/empty-added");
    write_mode(dir / "old/run.sh", "#!/bin/sh\n", 0644);
    write_mode(dir / "new/run.sh", "#!/bin/sh\n", 0755);
    fs::create_symlink("from/stays.txt", dir / "new/link");
    const test::RunResult made = test::run_maker({"create", dir / "old", dir / "new", "-o", patch});
    ASSERT_EQ(made.exit_code, 0) << made.err;
    ASSERT_NE(made.out.find("a delta patch of"), std::string::npos) << made.out;
  }

  test::ScratchDir dir;
  const std::string patch = dir / "d.patch";
};

TEST_F(DeltaRoundTrip, ApplyMakesTheNewTreeAndRestoreTheOldOne) {
  struct Way {
    const char* what;
    std::function<test::RunResult(const std::string& work)> apply;
  };
  const std::vector<Way> ways = {{"tessiver-make apply",
                                  [&](const std::string& work) {
                                    return test::run_maker({"apply", patch, "--dir", work});
                                  }},
                                 {"the menu", [&](const std::string& work) {
                                    return test::run_tessiver({patch}, {.cwd = work, .input = "1\n3\n"});
                                  }}};
  const Tree old_tree = tree_of(dir / "old"), new_tree = tree_of(dir / "new");
  for (const Way& way : ways) {
    SCOPED_TRACE(way.what);
    const std::string work = dir / "work";
    fs::remove_all(work);
    fs::copy(dir / "old", work, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    const test::RunResult applied = way.apply(work);
    ASSERT_EQ(applied.exit_code, 0) << applied.out << applied.err;
    EXPECT_EQ(tree_of(work), new_tree);

    const test::RunResult restored = test::run_maker({"restore", patch, "--dir", work});
    ASSERT_EQ(restored.exit_code, 0) << restored.out << restored.err;
    // The folders made on the way to an added file stay, empty, as restore
    // removes only what the patch itself holds.
    Tree back = tree_of(work);
    std::erase_if(back, [&](const auto& name) {
      return !old_tree.count(name.first) && fs::is_directory(work + "/" + name.first) &&
             std::all_of(fs::recursive_directory_iterator(work + "/" + name.first),
                         fs::recursive_directory_iterator(),
                         [](const fs::directory_entry& e) { return e.is_directory(); });
    });
    EXPECT_EQ(back, old_tree);
  }
}

}  // namespace
}  // namespace tessiver
