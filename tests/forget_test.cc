// tessiver-make forget through the real program: which backups an apply
// left it removes, which it keeps, and what restore can do after it.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <set>

#include "test_support.h"

namespace tessiver {
namespace {

namespace fs = std::filesystem;

// Makes the folders above `name` before writing, so a tree can be built from file names alone:
// "old/full/sub/x.txt" also makes old, old/full and old/full/sub.
void put(const test::ScratchDir& dir, const std::string& name, const std::string& bytes) {
  fs::create_directories(fs::path(dir / name).parent_path());
  test::write_file(dir / name, bytes);
}

// The names beneath `root` that end in ".bak", with "/" between folders.
std::set<std::string> backups_in(const std::string& root) {
  // A set, because the directory iterator gives names in no fixed order and the tests compare the
  // whole result at once.
  std::set<std::string> found;
  for (const auto& item : fs::recursive_directory_iterator(root)) {
    const std::string name = item.path().lexically_relative(root).generic_string();
    // Folders count as well as files, so full.bak is listed beside what lies inside it. A file
    // such as full.bak/mine.txt is not listed, as its own name lacks the ending.
    if (name.ends_with(".bak")) found.insert(name);
  }
  return found;
}

// Looks only at the top level of `root` and matches by prefix, so the rest of the journal's name
// does not matter.
void remove_journal(const std::string& root) {
  for (const auto& item : fs::directory_iterator(root)) {
    if (item.path().filename().string().starts_with(".tessiver-journal-")) fs::remove(item.path());
  }
}

// OLD and NEW of a delta patch with a backup of every kind: an update, a
// move, removed files and a folder removed with them (kept as full.bak with
// sub.bak inside), beside an add and a file that stays.
void delta_trees(const test::ScratchDir& dir) {
  put(dir, "old/a.txt", "old a");
  put(dir, "new/a.txt", "new a, longer");
  put(dir, "old/gone.txt", "gone");
  put(dir, "old/full/y.txt", "why");
  put(dir, "old/full/sub/x.txt", "ex");
  // The same bytes under another name in new make this a move, which the report shows as "m.txt ->
  // to/m.txt".
  put(dir, "old/m.txt", "moved bytes");
  put(dir, "new/to/m.txt", "moved bytes");
  put(dir, "new/added.txt", "added");
  put(dir, "old/keep.txt", "keep");
  put(dir, "new/keep.txt", "keep");
}

TEST(Forget, RemovesTheBackupsOfResultsThatStandAndKeepsTheOthers) {
  // Backups nest as the removed folders did: old/full/sub/x.txt ends up as
  // full.bak/sub.bak/x.txt.bak. The moved file's backup keeps the old name, and added.txt and
  // keep.txt have none.
  const std::set<std::string> every_backup = {
      "a.txt.bak",          "full.bak",     "full.bak/sub.bak", "full.bak/sub.bak/x.txt.bak",
      "full.bak/y.txt.bak", "gone.txt.bak", "m.txt.bak"};
  struct Case {
    const char* name;
    bool apply;
    std::function<void(const test::ScratchDir&)> after;  // what happens to the tree after the apply
    // 0 when no backup had to be kept, 4 when some were removed and others kept. The classic test
    // below gets 3, where the only backup is kept.
    int exit_code;
    // These need only be among the report's lines, while `left` must match the remaining backups
    // exactly.
    std::vector<std::string> lines;  // lines the report has
    std::set<std::string> left;      // the backups left after forget
  };
  const auto nothing = [](const test::ScratchDir&) {};
  for (const Case& c : std::initializer_list<Case>{
           {"every result stands: every backup goes",
            true,
            nothing,
            0,
            {"a.txt: removed", "m.txt -> to/m.txt: removed", "gone.txt: removed", "full/sub: removed",
             "full: removed", "added.txt: none"},
            {}},
           {"nothing applied: no backup to remove", false, nothing, 0, {"a.txt: none", "full: none"}, {}},
           {"an updated file edited since keeps its backup",
            true,
            [](const test::ScratchDir& dir) { test::write_file(dir / "w/a.txt", "edited"); },
            4,
            {"a.txt: kept: it does not hold what the patch makes, so its backup is kept",
             "gone.txt: removed"},
            {"a.txt.bak"}},
           {"a backup that is not the original stays",
            true,
            [](const test::ScratchDir& dir) { test::write_file(dir / "w/a.txt.bak", "the user's own"); },
            4,
            {"a.txt: kept: its backup is not the file the patch was made for"},
            {"a.txt.bak"}},
           {"a removed file put back keeps its backup",
            true,
            [](const test::ScratchDir& dir) { test::write_file(dir / "w/gone.txt", "gone"); },
            4,
            {"gone.txt: kept: it still holds the file the patch removes"},
            {"gone.txt.bak"}},
           {"a removed folder's backup holding a file of the user's stays",
            true,
            [](const test::ScratchDir& dir) { test::write_file(dir / "w/full.bak/mine.txt", "mine"); },
            4,
            {"full/sub: removed",
             "full: kept: its backup holds files that are not backups of this patch's results"},
            {"full.bak"}},
           {"without the journal no FOLDER.bak is taken for a run's",
            true,
            [](const test::ScratchDir& dir) { remove_journal(dir / "w"); },
            4,
            {"full/y.txt: removed", "full: kept: no record of this patch's runs says a run made its backup"},
            {"full.bak", "full.bak/sub.bak"}},
       }) {
    SCOPED_TRACE(c.name);
    test::ScratchDir dir;
    delta_trees(dir);
    ASSERT_EQ(
        test::run_maker({"create", "old", "new", "-o", "d.patch", "--format", "delta"}, dir.path()).exit_code,
        0);
    // The run works on a copy, so old keeps the bytes the patch was made from.
    fs::copy(dir / "old", dir / "w", fs::copy_options::recursive);
    if (c.apply) {
      const test::RunResult applied = test::run_maker({"apply", "d.patch", "--dir", "w"}, dir.path());
      ASSERT_EQ(applied.exit_code, 0) << applied.out << applied.err;
      // Proves that all seven backups exist before forget runs; otherwise an empty set afterwards
      // would say nothing about what forget removed.
      ASSERT_EQ(backups_in(dir / "w"), every_backup);
    }
    // Must come between apply and forget: the change to the tree is what makes forget keep a
    // backup.
    c.after(dir);
    const test::RunResult forgot = test::run_maker({"forget", "d.patch", "--dir", "w"}, dir.path());
    EXPECT_EQ(forgot.exit_code, c.exit_code) << forgot.out << forgot.err;
    // The added newline makes a match run to the end of the report's line, so text following the
    // expected words fails the check.
    for (const std::string& line : c.lines)
      EXPECT_NE(forgot.out.find(line + "\n"), std::string::npos) << line << " in\n" << forgot.out;
    EXPECT_EQ(backups_in(dir / "w"), c.left);
  }
}

// Takes one folder through forget three times: kept, removed, then none. The steps build on each
// other, so their order matters.
TEST(Forget, ClassicEntriesAndWhatRestoreCanDoAfter) {
  test::ScratchDir dir;
  put(dir, "old/save.dat", "health=100");
  put(dir, "new/save.dat", "health=120");
  ASSERT_EQ(
      test::run_maker({"create", "old", "new", "-o", "c.patch", "--format", "classic"}, dir.path()).exit_code,
      0);
  fs::copy(dir / "old", dir / "w", fs::copy_options::recursive);
  ASSERT_EQ(test::run_maker({"apply", "c.patch", "--dir", "w"}, dir.path()).exit_code, 0);

  // A target that is not the result keeps its backup: refused, nothing removed.
  test::write_file(dir / "w/save.dat", "health=999");
  test::RunResult forgot = test::run_maker({"forget", "c.patch", "--dir", "w"}, dir.path());
  // 3 rather than 4, because the patch has a single entry and its backup was kept, so nothing at
  // all was removed.
  EXPECT_EQ(forgot.exit_code, 3) << forgot.out << forgot.err;
  EXPECT_EQ(forgot.out, "save.dat: kept: it does not hold what the patch makes, so its backup is kept\n");
  EXPECT_TRUE(test::file_exists(dir / "w/save.dat.bak"));

  // Writing the patched bytes back by hand is enough for forget to accept the target: it goes by
  // what the file holds, not by which program wrote it.
  test::write_file(dir / "w/save.dat", "health=120");
  forgot = test::run_maker({"forget", "c.patch", "--dir", "w"}, dir.path());
  EXPECT_EQ(forgot.exit_code, 0) << forgot.out << forgot.err;
  EXPECT_EQ(forgot.out, "save.dat: removed\n");
  EXPECT_FALSE(test::file_exists(dir / "w/save.dat.bak"));
  // Forget takes away the backup alone; the patched target keeps its content.
  EXPECT_EQ(test::read_file(dir / "w/save.dat"), "health=120");
  // Run again, there is nothing left to remove; restore has nothing to restore from.
  forgot = test::run_maker({"forget", "c.patch", "--dir", "w"}, dir.path());
  EXPECT_EQ(forgot.exit_code, 0);
  EXPECT_EQ(forgot.out, "save.dat: none\n");
  // With the backup gone the patch can no longer be undone: restore ends with 3 and leaves the
  // patched bytes in place.
  const test::RunResult restored = test::run_maker({"restore", "c.patch", "--dir", "w"}, dir.path());
  EXPECT_EQ(restored.exit_code, 3) << restored.out << restored.err;
  EXPECT_EQ(test::read_file(dir / "w/save.dat"), "health=120");

  // A damaged patch removes nothing.
  const std::string bytes = test::read_file(dir / "c.patch");
  // One missing byte at the end is enough for exit code 1, which sets a damaged patch apart from a
  // kept backup (3) and from nothing left to remove (0).
  test::write_file(dir / "cut.patch", bytes.substr(0, bytes.size() - 1));
  EXPECT_EQ(test::run_maker({"forget", "cut.patch", "--dir", "w"}, dir.path()).exit_code, 1);
}

}  // namespace
}  // namespace tessiver
