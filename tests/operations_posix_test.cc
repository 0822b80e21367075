// The delta operations through the real Linux layer, in a scratch folder:
// every kind applied, found already applied and restored, and the refusals
// that only a real file system shows.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "apply/run.h"
#include "apply_fixture.h"
#include "delta_fixture.h"

namespace tessiver {
namespace {

namespace fs = std::filesystem;

// The fixture builds a small tree with files, links and folders in a scratch folder, and the tests
// run delta patches on it and look at the disk afterwards. Its apply() and restore() each decode
// the patch and open the root anew, so nothing passes between two runs except what is on disk. The
// order of calls within a test therefore matters: a second apply finds the result of the first,
// and restore relies on the backups left by it. Reports give the status of the entries, while the
// file checks confirm that the disk agrees.
class OperationsPosixTest : public testing::Test {
 protected:
  OperationsPosixTest() {
    test::write_file(dir / "a.txt", "old contents here");
    test::write_file(dir / "gone.txt", "to be removed");
    // The first argument is the text stored in the link, not a path that is looked up from here.
    // It is relative to the link's own folder.
    fs::create_symlink("a.txt", dir / "oldlink");
    fs::create_directories(dir / "empty");
    fs::create_directories(dir / "old");
    fs::create_directories(dir / "sub");
    test::write_file(dir / "old/m.txt", "moved");
    // The mode is set explicitly after writing, so the later check for 0644 does not depend on the
    // umask of whoever runs the tests.
    test::write_file(dir / "run.sh", "#!/bin/sh\n");
    ::chmod((dir / "run.sh").c_str(), 0644);
    // A folder with a file and a subfolder that has its own file, so removing and restoring it has
    // to work through more than one level.
    fs::create_directories(dir / "full/sub");
    test::write_file(dir / "full/y.txt", "why");
    test::write_file(dir / "full/sub/x.txt", "ex");
  }

  RunReport apply(const std::string& bytes, std::string* err = nullptr) {
    OpenPatch patch = open_delta(bytes);
    std::unique_ptr<Folder> root;
    EXPECT_TRUE(system_file_system().open_root(dir.path(), &root).ok());
    std::ostringstream out, errors;
    RunReport report = run_patch(patch, ApplyContext{*root, out, errors, [] {}}, true);
    // Assigns rather than appends, so a string used for two runs holds the messages of the last
    // one.
    if (err) *err = errors.str();
    return report;
  }

  RunReport restore(const std::string& bytes) {
    OpenPatch patch = open_delta(bytes);
    std::unique_ptr<Folder> root;
    EXPECT_TRUE(system_file_system().open_root(dir.path(), &root).ok());
    return restore_patch_entries(patch, *root);
  }

  std::uint32_t mode(const std::string& name) {
    // Zeroed so that a failed lstat gives mode 0 instead of random bits. lstat looks at a link
    // itself, and the mask below drops the file type and keeps the permission and set-id bits.
    struct stat info {};
    EXPECT_EQ(::lstat((dir / name).c_str(), &info), 0) << name;
    return info.st_mode & 07777;
  }

  test::ScratchDir dir;
};

bool all_are(const RunReport& report, EntryStatus status) {
  // all_of is true for an empty range, so a report without entries has to be ruled out first or it
  // would pass for any status.
  return report.patch.ok() && !report.entries.empty() &&
         std::all_of(report.entries.begin(), report.entries.end(),
                     [&](const EntryReport& e) { return e.status == status; });
}

TEST_F(OperationsPosixTest, EveryKindAppliesThenIsAlreadyAppliedThenRestores) {
  const std::string patch = delta_patch(every_kind());
  std::string err;
  ASSERT_TRUE(all_are(apply(patch, &err), EntryStatus::applied)) << err;
  EXPECT_EQ(test::read_file(dir / "a.txt"), "old contents, and more here");
  EXPECT_EQ(test::read_file(dir / "a.txt.bak"), "old contents here");
  // symlink_status does not follow links. A plain exists() would also call a link with a missing
  // target gone.
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "gone.txt")));
  EXPECT_EQ(test::read_file(dir / "gone.txt.bak"), "to be removed");
  // The backup of a link is a link with the same text, not a copy of the file it points to.
  EXPECT_EQ(fs::read_symlink(dir / "oldlink.bak"), "a.txt");
  EXPECT_FALSE(fs::exists(dir / "empty"));
  EXPECT_TRUE(fs::is_directory(dir / "made"));
  EXPECT_EQ(test::read_file(dir / "new/m.txt"), "moved");
  EXPECT_EQ(test::read_file(dir / "add/deep/b.txt"), "brand new");
  EXPECT_EQ(mode("add/deep/b.txt"), 0640u);
  // This target climbs one level from sub and lands in the root of the tree, so it is allowed. The
  // next test climbs one level further.
  EXPECT_EQ(fs::read_symlink(dir / "sub/ln"), "../a.txt");
  EXPECT_EQ(mode("run.sh"), 0755u);
  EXPECT_FALSE(fs::exists(dir / "full"));
  // Files and folders inside a removed folder get the backup suffix at their own level too, so
  // each part of the path carries it.
  EXPECT_EQ(test::read_file(dir / "full.bak/y.txt.bak"), "why");
  EXPECT_EQ(test::read_file(dir / "full.bak/sub.bak/x.txt.bak"), "ex");

  EXPECT_TRUE(all_are(apply(patch, &err), EntryStatus::already_applied));
  EXPECT_NE(err.find("Skipping a.txt: already up to date."), std::string::npos) << err;

  EXPECT_TRUE(all_are(restore(patch), EntryStatus::restored));
  EXPECT_EQ(test::read_file(dir / "a.txt"), "old contents here");
  EXPECT_EQ(test::read_file(dir / "gone.txt"), "to be removed");
  EXPECT_EQ(fs::read_symlink(dir / "oldlink"), "a.txt");
  EXPECT_TRUE(fs::is_directory(dir / "empty"));
  EXPECT_FALSE(fs::exists(dir / "made"));
  EXPECT_EQ(test::read_file(dir / "old/m.txt"), "moved");
  // The moved file must be gone from its new place as well as back in the old one; a restore that
  // copied would leave both.
  EXPECT_FALSE(fs::exists(dir / "new/m.txt"));
  EXPECT_FALSE(fs::exists(dir / "add/deep/b.txt"));
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "sub/ln")));
  EXPECT_EQ(mode("run.sh"), 0644u);
  EXPECT_EQ(test::read_file(dir / "full/y.txt"), "why");
  EXPECT_EQ(test::read_file(dir / "full/sub/x.txt"), "ex");
  // No backup may be left beside the restored names. The entries below full/ would show a restore
  // that renamed the outer folder but not what it holds.
  for (const char* backup : {"a.txt.bak", "gone.txt.bak", "oldlink.bak", "old/m.txt.bak", "full.bak",
                             "full/sub.bak", "full/y.txt.bak", "full/sub/x.txt.bak"}) {
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir / backup))) << backup;
  }
}

TEST_F(OperationsPosixTest, LinksThatLeadOutAndNamesThatAppearedAreRefused) {
  // A folder on the way that is a link out of the tree.
  fs::create_directory_symlink("/tmp", dir / "add");
  std::vector<OperationToWrite> ops = every_kind();
  // Relies on the order of every_kind(): index 7 must be the operation for sub/ln. From sub, the
  // first ".." reaches the root and the second leaves it.
  ops[7].second = "../../outside";
  std::string err;
  const RunReport report = apply(delta_patch(ops), &err);
  const auto status_of = [&](const std::string& name) {
    for (const EntryReport& e : report.entries)
      if (e.target_name == name) return e.status;
    // A name that is not in the report gives ready, which differs from the expected unsafe_path,
    // so a missing entry fails the checks.
    return EntryStatus::ready;
  };
  EXPECT_EQ(status_of("add/deep/b.txt"), EntryStatus::unsafe_path);
  EXPECT_EQ(status_of("sub/ln"), EntryStatus::unsafe_path);
  // The operations on a.txt and gone.txt are fine in themselves but must not run either: refused
  // entries hold back the rest of the patch.
  EXPECT_EQ(test::read_file(dir / "a.txt"), "old contents here");
  EXPECT_TRUE(fs::exists(dir / "gone.txt"));
}

}  // namespace
}  // namespace tessiver
