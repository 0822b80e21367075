// The operations of a delta patch on the fault double: every kind applied,
// found already applied, refused, restored; a failed call or a crash at any
// point of an all-or-nothing run leaves the tree as it was or, after a
// second run, as the patch makes it.
#include <gtest/gtest.h>

#include <sstream>

#include "apply/operations.h"
#include "apply/run.h"
#include "apply_fixture.h"
#include "delta_fixture.h"
#include "fault_file_system.h"

namespace tessiver {
namespace {

using test::Fault;
using test::FaultFileSystem;

void put_old_tree(FaultFileSystem& fs) {
  fs.put_file("a.txt", "old contents here");
  fs.put_file("gone.txt", "to be removed");
  fs.symlink("oldlink", "a.txt");
  fs.put_file("empty/.keep", "");
  fs.put_file("old/m.txt", "moved");
  fs.put_file("run.sh", "#!/bin/sh\n", 0644);
  fs.put_file("sub/keep.txt", "stays");
  fs.put_file("full/y.txt", "why");
  fs.put_file("full/sub/x.txt", "ex");
}

std::unique_ptr<FaultFileSystem> old_tree() {
  auto fs = std::make_unique<FaultFileSystem>();
  put_old_tree(*fs);
  // An empty folder: its placeholder goes through the double's own set-up.
  auto root = fs->root();
  std::unique_ptr<Folder> empty;
  std::string leaf;
  EXPECT_TRUE(root->find_target("empty/.keep", &empty, &leaf).ok());
  FileIdentity id;
  EXPECT_TRUE(empty->identity_of(leaf, &id).ok());
  EXPECT_TRUE(empty->remove_name(leaf, id).ok());
  EXPECT_TRUE(empty->sync().ok());
  return fs;
}

const std::vector<std::string> kOldNames = {
    "a.txt", "empty/",    "full/",   "full/sub/", "full/sub/x.txt", "full/y.txt",  "gone.txt",
    "old/",  "old/m.txt", "oldlink", "run.sh",    "sub/",           "sub/keep.txt"};

void expect_new_tree(const FaultFileSystem& fs) {
  EXPECT_EQ(fs.read("a.txt"), "old contents, and more here");
  EXPECT_EQ(fs.read("a.txt.bak"), "old contents here");
  EXPECT_EQ(fs.read("gone.txt"), std::nullopt);
  EXPECT_EQ(fs.read("gone.txt.bak"), "to be removed");
  EXPECT_EQ(fs.link_text("oldlink"), std::nullopt);
  EXPECT_EQ(fs.link_text("oldlink.bak"), "a.txt");
  EXPECT_EQ(fs.read("new/m.txt"), "moved");
  EXPECT_EQ(fs.read("old/m.txt.bak"), "moved");
  EXPECT_EQ(fs.read("add/deep/b.txt"), "brand new");
  EXPECT_EQ(fs.mode("add/deep/b.txt"), 0640u);
  EXPECT_EQ(fs.link_text("sub/ln"), "../a.txt");
  EXPECT_EQ(fs.mode("run.sh"), 0755u);
  const std::vector<std::string> names = fs.names();
  EXPECT_TRUE(std::count(names.begin(), names.end(), "made/"));
  EXPECT_FALSE(std::count(names.begin(), names.end(), "empty/"));
  EXPECT_FALSE(std::count(names.begin(), names.end(), "full/"));
  EXPECT_EQ(fs.read("full.bak/y.txt.bak"), "why");
  EXPECT_EQ(fs.read("full.bak/sub.bak/x.txt.bak"), "ex");
}

struct Ran {
  RunReport report;
  std::string out, err;
};

Ran apply(FaultFileSystem& fs, const std::string& patch_bytes, bool all_or_nothing = true) {
  OpenPatch patch = open_delta(patch_bytes);
  auto root = fs.root();
  std::ostringstream out, err;
  Ran ran;
  ran.report = run_patch(patch, ApplyContext{*root, out, err, [] {}}, all_or_nothing);
  ran.out = out.str();
  ran.err = err.str();
  return ran;
}

RunReport restore(FaultFileSystem& fs, const std::string& patch_bytes) {
  OpenPatch patch = open_delta(patch_bytes);
  auto root = fs.root();
  return restore_patch_entries(patch, *root);
}

std::string shown(const RunReport& report) {
  std::string text;
  for (const EntryReport& entry : report.entries) {
    text += entry.target_name + ": " + std::string(status_name(entry.status)) +
            (entry.reason.empty() ? "" : " (" + entry.reason + ")") + "\n";
  }
  return text;
}

bool all_are(const RunReport& report, EntryStatus status) {
  return report.patch.ok() && !report.entries.empty() &&
         std::all_of(report.entries.begin(), report.entries.end(),
                     [&](const EntryReport& e) { return e.status == status; });
}

TEST(OperationsTest, EveryKindAppliesThenIsAlreadyAppliedThenRestores) {
  auto fs = old_tree();
  const std::string patch = delta_patch(every_kind());
  const Ran first = apply(*fs, patch);
  // The guard entry is recognised and not reported.
  ASSERT_EQ(first.report.entries.size(), every_kind().size()) << shown(first.report);
  EXPECT_TRUE(all_are(first.report, EntryStatus::applied)) << shown(first.report) << first.err;
  EXPECT_EQ(first.report.entries[4].target_name, "old/m.txt -> new/m.txt");
  EXPECT_NE(first.out.find("Patching a.txt complete."), std::string::npos);
  expect_new_tree(*fs);
  EXPECT_EQ(fs->misuses(), std::vector<std::string>{});

  const Ran again = apply(*fs, patch);
  EXPECT_TRUE(all_are(again.report, EntryStatus::already_applied)) << shown(again.report);
  EXPECT_NE(again.err.find("Skipping a.txt: already up to date."), std::string::npos) << again.err;
  expect_new_tree(*fs);

  const RunReport restored = restore(*fs, patch);
  EXPECT_TRUE(all_are(restored, EntryStatus::restored)) << shown(restored);
  // Back to the old tree; the folders made on the way of new names stay.
  std::vector<std::string> names = fs->names();
  std::erase_if(names, [](const std::string& n) { return n == "add/" || n == "add/deep/" || n == "new/"; });
  EXPECT_EQ(names, kOldNames);
  EXPECT_EQ(fs->read("a.txt"), "old contents here");
  EXPECT_EQ(fs->link_text("oldlink"), "a.txt");
  EXPECT_EQ(fs->mode("run.sh"), 0644u);
  EXPECT_EQ(fs->misuses(), std::vector<std::string>{});
}

TEST(OperationsTest, RefusalsLeaveTheTreeAsItWas) {
  struct Case {
    const char* what;
    std::function<void(FaultFileSystem&)> change;
    std::function<void(std::vector<OperationToWrite>&)> edit;
    std::string name;
    EntryStatus status;
    std::string line;
  };
  const std::vector<Case> cases = {
      {"a source that is missing", [](FaultFileSystem&) {},
       [](std::vector<OperationToWrite>& ops) { ops[5].path = "nowhere.txt"; }, "nowhere.txt",
       EntryStatus::missing, "Skipping nowhere.txt: it is missing."},
      {"a source that changed",
       [](FaultFileSystem& fs) { fs.write_file("a.txt", "other contents!!!"); },
       {},
       "a.txt",
       EntryStatus::mismatch,
       "Skipping a.txt: it is not the file this patch was made for."},
      {"a name that appeared",
       [](FaultFileSystem& fs) { fs.put_file("add/deep/b.txt", "someone's"); },
       {},
       "add/deep/b.txt",
       EntryStatus::name_taken,
       "Skipping add/deep/b.txt: something else has that name."},
      {"a new name of a move that appeared",
       [](FaultFileSystem& fs) { fs.put_file("new/m.txt", "mine"); },
       {},
       "old/m.txt -> new/m.txt",
       EntryStatus::name_taken,
       ""},
      {"a link leading out", [](FaultFileSystem&) {},
       [](std::vector<OperationToWrite>& ops) { ops[7].second = "../../etc/passwd"; }, "sub/ln",
       EntryStatus::unsafe_path, "Skipping sub/ln: the link leads out of the current folder."},
      {"a link leading out through a link in the tree",
       [](FaultFileSystem& fs) { fs.symlink("sub/up", ".."); },
       [](std::vector<OperationToWrite>& ops) { ops[7].second = "up/../x"; }, "sub/ln",
       EntryStatus::unsafe_path, ""},
      {"a wrong result hash", [](FaultFileSystem&) {},
       [](std::vector<OperationToWrite>& ops) { ops[5].result.sha256[0] ^= 1; }, "a.txt",
       EntryStatus::result_mismatch, "Skipping a.txt: the patched file does not have the expected content."},
      {"a delta that reads past the source", [](FaultFileSystem&) {},
       [](std::vector<OperationToWrite>& ops) {
         ops[5].streams[0] = stored(encode_steps({{12, 10, 100}, {5, 0, 0}}));
       },
       "a.txt", EntryStatus::result_mismatch,
       "Skipping a.txt: the patched file does not have the expected content."},
      {"a folder to remove that holds a name the patch keeps",
       [](FaultFileSystem& fs) { fs.put_file("full/sub/mine.txt", "mine"); },
       {},
       "full/sub",
       EntryStatus::mismatch,
       "Skipping full/sub: it holds mine.txt, which this patch does not remove."},
      {"a folder to remove whose backup name is taken",
       [](FaultFileSystem& fs) { fs.put_file("full.bak", "someone's"); },
       {},
       "full",
       EntryStatus::name_taken,
       "Skipping full: its backup name full.bak is taken."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<OperationToWrite> ops = every_kind();
    if (c.edit) c.edit(ops);
    const std::string patch = delta_patch(ops);
    for (const bool all_or_nothing : {true, false}) {
      auto fs = old_tree();
      c.change(*fs);
      const std::vector<std::string> before = fs->names();
      const Ran ran = apply(*fs, patch, all_or_nothing);
      const auto line = std::find_if(ran.report.entries.begin(), ran.report.entries.end(),
                                     [&](const EntryReport& e) { return e.target_name == c.name; });
      ASSERT_NE(line, ran.report.entries.end()) << shown(ran.report);
      EXPECT_EQ(line->status, c.status) << shown(ran.report);
      if (all_or_nothing) {
        // Nothing written: refused on examination, or rolled back.
        std::vector<std::string> after = fs->names();
        std::erase_if(after,
                      [](const std::string& n) { return n == "add/" || n == "add/deep/" || n == "new/"; });
        std::vector<std::string> expected = before;
        std::erase_if(expected,
                      [](const std::string& n) { return n == "add/" || n == "add/deep/" || n == "new/"; });
        EXPECT_EQ(after, expected) << shown(ran.report);
      } else if (!c.line.empty()) {
        EXPECT_NE(ran.err.find(c.line), std::string::npos) << ran.err;
      }
      EXPECT_EQ(fs->misuses(), std::vector<std::string>{});
    }
  }
}

TEST(OperationsTest, ANewerDeltaFormatIsRefusedBeforeAnythingIsWritten) {
  std::string patch = delta_patch(every_kind());
  const std::size_t magic = patch.find("TSV-DLTA");
  ASSERT_NE(magic, std::string::npos);
  patch[magic + 8] = 3;
  auto fs = old_tree();
  const Ran ran = apply(*fs, patch, false);
  EXPECT_EQ(ran.report.patch.message(), "Patch file needs a newer version of Tessiver (delta format 3).");
  EXPECT_TRUE(ran.report.entries.empty());
  EXPECT_EQ(fs->names(), kOldNames);
}

// All or nothing: any one failed call, or going down after any call and any
// survival of the unsynced work, leaves what the report says, and a second
// run from there makes the new tree.
TEST(OperationsTest, AnyFailedCallOrCrashLeavesTheOldTreeOrAFinishableOne) {
  const std::string patch = delta_patch(every_kind());
  auto clean = old_tree();
  const std::size_t before = clean->operations().size();
  apply(*clean, patch);
  const std::vector<test::Operation> calls(clean->operations().begin() + static_cast<std::ptrdiff_t>(before),
                                           clean->operations().end());
  const auto is_old = [](const FaultFileSystem& fs) {
    std::vector<std::string> names = fs.names();
    std::erase_if(names, [](const std::string& n) {
      return n == "add/" || n == "add/deep/" || n == "new/" || n.ends_with(".bak");
    });
    return names == kOldNames && fs.read("a.txt") == "old contents here" && fs.mode("run.sh") == 0644u &&
           fs.link_text("oldlink") == "a.txt";
  };
  for (std::size_t k = 1; k <= calls.size(); ++k) {
    for (const Fault fault : calls[k - 1].faults) {
      SCOPED_TRACE("call " + std::to_string(k) + ", " + calls[k - 1].name + " " + calls[k - 1].subject +
                   ", fails with " + std::string(test::fault_name(fault)));
      auto fs = old_tree();
      fs->fail_at(before + k, fault);
      const Ran ran = apply(*fs, patch);
      const bool done = std::all_of(ran.report.entries.begin(), ran.report.entries.end(),
                                    [](const EntryReport& e) { return is_done(e.status); });
      // A run told that a name is gone believes it.
      if (done && fault != Fault::not_found) {
        expect_new_tree(*fs);
      } else if (!done) {
        EXPECT_TRUE(is_old(*fs)) << shown(ran.report);
      }
      EXPECT_EQ(fs->misuses(), std::vector<std::string>{});
    }
  }
  for (std::size_t k = 0; k <= calls.size(); ++k) {
    auto probe = old_tree();
    probe->crash_after(before + k);
    apply(*probe, patch);
    for (const auto& pattern : test::crash_patterns(probe->unsynced(), static_cast<unsigned>(k))) {
      SCOPED_TRACE("down after call " + std::to_string(k) + ", a crash keeps: " + test::shown(pattern));
      auto fs = old_tree();
      fs->crash_after(before + k);
      apply(*fs, patch);
      fs->crash(pattern);
      const Ran again = apply(*fs, patch);
      EXPECT_TRUE(std::all_of(again.report.entries.begin(), again.report.entries.end(),
                              [](const EntryReport& e) { return is_done(e.status); }))
          << shown(again.report);
      expect_new_tree(*fs);
      if (testing::Test::HasFailure()) return;
    }
  }
}

}  // namespace
}  // namespace tessiver
