// The operations of a delta patch on the fault double: every kind applied,
// found already applied, refused, restored; a failed call or a crash at any
// point of an all-or-nothing run leaves the tree as it was or, after a
// second run, as the patch makes it.
#include <gtest/gtest.h>

#include <sstream>

#include "apply/journal.h"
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
  // Back to the old tree: the folders made on the way of new names and the
  // journal go too.
  EXPECT_EQ(fs->names(), kOldNames);
  EXPECT_EQ(fs->read("a.txt"), "old contents here");
  EXPECT_EQ(fs->link_text("oldlink"), "a.txt");
  EXPECT_EQ(fs->mode("run.sh"), 0644u);
  EXPECT_EQ(fs->misuses(), std::vector<std::string>{});
}

TEST(JournalTest, WhatARunRecordsIsReadBackByTheNext) {
  FaultFileSystem fs;
  auto root = fs.root();
  const std::string base = ".tessiver-journal-test";
  {
    Journal journal(*root, base);
    ASSERT_TRUE(journal.load().ok());
    EXPECT_TRUE(journal.empty());
    EXPECT_TRUE(journal.add(Made::folder, "a").ok());
    EXPECT_TRUE(journal.add(Made::folder, "a/b").ok());
    EXPECT_TRUE(journal.add(Made::file, "a/b/f").ok());
    EXPECT_TRUE(journal.add(Made::file, "taken").ok());
    EXPECT_TRUE(journal.add(Made::not_made, "taken", std::string(1, static_cast<char>(Made::file))).ok());
    EXPECT_TRUE(journal.add(Made::privileges, "tool", "4").ok());
  }
  const auto expect_read_back = [&](Journal& journal) {
    EXPECT_TRUE(journal.made(Made::file, "a/b/f"));
    EXPECT_FALSE(journal.made(Made::file, "taken"));
    EXPECT_FALSE(journal.made(Made::link, "a/b/f"));
    EXPECT_EQ(journal.privileges("tool"), "4");
    EXPECT_EQ(journal.privileges("a/b/f"), std::nullopt);
    EXPECT_EQ(journal.folders(), (std::vector<std::string>{"a/b", "a"}));
  };
  Journal again(*root, base);
  ASSERT_TRUE(again.load().ok());
  expect_read_back(again);
  // Two runs at once each write a file of their own, and the next reads both.
  Journal beside(*root, base);
  ASSERT_TRUE(beside.load().ok());
  EXPECT_TRUE(again.add(Made::link, "l").ok());
  EXPECT_TRUE(beside.add(Made::link, "m").ok());
  Journal third(*root, base);
  ASSERT_TRUE(third.load().ok());
  expect_read_back(third);
  EXPECT_TRUE(third.made(Made::link, "l"));
  EXPECT_TRUE(third.made(Made::link, "m"));
  EXPECT_EQ(fs.names(), (std::vector<std::string>{base + "-1", base + "-2", base + "-3"}));

  // A record cut short by a crash is left out; what is not a journal is
  // refused, and the other files are read all the same.
  const std::string whole = *fs.read(base + "-2");
  fs.put_file(base + "-2", whole.substr(0, whole.size() - 2));
  fs.put_file(base + "-3", "someone's notes");
  Journal cut(*root, base);
  EXPECT_EQ(cut.load().code(), StatusCode::damaged);
  expect_read_back(cut);
  EXPECT_FALSE(cut.made(Made::link, "l"));

  // Removed are the files read, never the one that is not a journal.
  EXPECT_TRUE(cut.remove().ok());
  EXPECT_EQ(fs.names(), std::vector<std::string>{base + "-3"});
  EXPECT_EQ(fs.misuses(), std::vector<std::string>{});
}

// Two runs at once that both set out to make one name: the one that lost
// the race says so in its own file, which leaves the winner's record as it is.
TEST(JournalTest, ARunsNotMadeAnswersOnlyItsOwnRecord) {
  FaultFileSystem fs;
  auto root = fs.root();
  const std::string base = ".tessiver-journal-test";
  const std::string file(1, static_cast<char>(Made::file));
  Journal winner(*root, base), loser(*root, base);
  ASSERT_TRUE(winner.load().ok());
  ASSERT_TRUE(loser.load().ok());
  for (const char* path : {"f", "d/g"}) {
    EXPECT_TRUE(winner.add(Made::file, path).ok());
    EXPECT_TRUE(loser.add(Made::file, path).ok());
  }
  EXPECT_TRUE(loser.add(Made::not_made, "f", file).ok());
  EXPECT_TRUE(winner.add(Made::not_made, "d/g", file).ok());
  EXPECT_TRUE(loser.add(Made::file, "lost").ok());
  EXPECT_TRUE(loser.add(Made::not_made, "lost", file).ok());
  Journal next(*root, base);
  ASSERT_TRUE(next.load().ok());
  EXPECT_TRUE(next.made(Made::file, "f"));
  EXPECT_TRUE(next.made(Made::file, "d/g"));
  EXPECT_FALSE(next.made(Made::file, "lost"));
}

// No backup keeps the set-ID bits of what it backs up; restore gives them
// back from the journal.
TEST(OperationsTest, BackupsGiveUpSetIdBitsAndRestoreGivesThemBack) {
  auto fs = old_tree();
  fs->put_file("a.txt", "old contents here", 06755);
  fs->put_file("gone.txt", "to be removed", 04755);
  fs->put_file("old/m.txt", "moved", 02755);
  const std::string patch = delta_patch(every_kind());
  const Ran applied = apply(*fs, patch);
  ASSERT_TRUE(all_are(applied.report, EntryStatus::applied)) << shown(applied.report) << applied.err;
  EXPECT_EQ(fs->mode("a.txt.bak"), 0755u);
  EXPECT_EQ(fs->mode("gone.txt.bak"), 0755u);
  EXPECT_EQ(fs->mode("old/m.txt.bak"), 0755u);
  EXPECT_EQ(fs->mode("a.txt"), 06755u);
  EXPECT_EQ(fs->mode("new/m.txt"), 02755u);

  const RunReport restored = restore(*fs, patch);
  EXPECT_TRUE(all_are(restored, EntryStatus::restored)) << shown(restored);
  EXPECT_EQ(fs->mode("a.txt"), 06755u);
  EXPECT_EQ(fs->mode("gone.txt"), 04755u);
  EXPECT_EQ(fs->mode("old/m.txt"), 02755u);
  EXPECT_EQ(fs->names(), kOldNames);
  EXPECT_EQ(fs->misuses(), std::vector<std::string>{});
}

// Restore checks that a name is free and the backup is the source, then
// renames: a file made at the name in between is never replaced.
TEST(OperationsTest, RestoreNeverReplacesANameTakenJustBeforeItsRename) {
  struct Case {
    const char* backup;  // the rename back that the name is taken before
    const char* name;
    bool link;
  };
  for (const Case& c : {Case{"gone.txt.bak", "gone.txt", false}, Case{"oldlink.bak", "oldlink", true}}) {
    SCOPED_TRACE(c.name);
    const std::string patch = delta_patch(every_kind());
    auto probe = old_tree();
    apply(*probe, patch);
    const std::size_t before = probe->operations().size();
    restore(*probe, patch);
    std::size_t step = 0;
    for (std::size_t k = before; k < probe->operations().size(); ++k) {
      const test::Operation& call = probe->operations()[k];
      if (call.name.starts_with("Folder::rename_checked") && call.subject == c.backup) step = k + 1;
    }
    ASSERT_NE(step, 0u);

    auto fs = old_tree();
    apply(*fs, patch);
    fs->on_operation(step, [&] { fs->put_file(c.name, "the user's own"); });
    const RunReport restored = restore(*fs, patch);
    const auto line = std::find_if(restored.entries.begin(), restored.entries.end(),
                                   [&](const EntryReport& e) { return e.target_name == c.name; });
    ASSERT_NE(line, restored.entries.end());
    EXPECT_EQ(line->status, EntryStatus::name_taken) << shown(restored);
    EXPECT_EQ(line->reason, "something else took its name meanwhile");
    EXPECT_EQ(fs->read(c.name), "the user's own");
    if (c.link) {
      EXPECT_EQ(fs->link_text(c.backup), "a.txt");
    } else {
      EXPECT_EQ(fs->read(c.backup), "to be removed");
    }
  }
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
        EXPECT_EQ(fs->names(), before) << shown(ran.report);
      } else if (!c.line.empty()) {
        EXPECT_NE(ran.err.find(c.line), std::string::npos) << ran.err;
      }
      EXPECT_EQ(fs->misuses(), std::vector<std::string>{});
    }
  }
}

// An update's source is hashed by the build that reads it, just before its
// commit: a source of the expected size with other bytes, there from the
// start of a run that goes on, or written just before the commit's lock of
// an all-or-nothing run whose check of the whole patch it passed, is
// refused by that digest, with nothing of it made and the run rolled back.
TEST(OperationsTest, ASourceWhoseDigestItsBuildFindsWrongIsLeftAsItWas) {
  const std::string patch = delta_patch(every_kind());
  const std::string other = "other contents!!!";  // the size of "old contents here"
  // The call that locks a.txt before its commit.
  std::size_t lock = 0;
  {
    auto probe = old_tree();
    const std::size_t before = probe->operations().size();
    apply(*probe, patch);
    for (std::size_t k = before; k < probe->operations().size() && lock == 0; ++k) {
      const test::Operation& call = probe->operations()[k];
      if (call.name == "File::lock" && call.subject.find("a.txt") != std::string::npos) lock = k + 1;
    }
    ASSERT_NE(lock, 0u);
  }
  const struct {
    const char* what;
    bool all_or_nothing;
    bool at_lock;
  } cases[] = {
      {"a run that goes on, the source other from the start", false, false},
      {"all or nothing, the source written just before the commit's lock", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto fs = old_tree();
    if (c.at_lock) {
      fs->on_operation(lock, [&] { fs->write_file("a.txt", other); });
    } else {
      fs->write_file("a.txt", other);
    }
    const std::vector<std::string> before = fs->names();
    const Ran ran = apply(*fs, patch, c.all_or_nothing);
    const auto line = std::find_if(ran.report.entries.begin(), ran.report.entries.end(),
                                   [](const EntryReport& e) { return e.target_name == "a.txt"; });
    ASSERT_NE(line, ran.report.entries.end()) << shown(ran.report);
    EXPECT_EQ(line->status, EntryStatus::mismatch) << shown(ran.report);
    EXPECT_NE(ran.err.find("Skipping a.txt: it is not the file this patch was made for."), std::string::npos)
        << ran.err;
    EXPECT_EQ(fs->read("a.txt"), other);
    EXPECT_EQ(fs->read("a.txt.bak"), std::nullopt);
    if (c.all_or_nothing) {
      EXPECT_EQ(fs->names(), before) << shown(ran.report);
    }
    EXPECT_EQ(fs->misuses(), std::vector<std::string>{});
  }
}

TEST(OperationsTest, ANewerDeltaFormatIsRefusedBeforeAnythingIsWritten) {
  std::string patch = delta_patch(every_kind());
  const std::size_t magic = patch.find("TSV-DLTA");
  ASSERT_NE(magic, std::string::npos);
  patch[magic + 8] = 4;
  auto fs = old_tree();
  const Ran ran = apply(*fs, patch, false);
  EXPECT_EQ(ran.report.patch.message(), "Patch file needs a newer version of Tessiver (delta format 4).");
  EXPECT_TRUE(ran.report.entries.empty());
  EXPECT_EQ(fs->names(), kOldNames);
}

// A patch read as it arrives, applied all or nothing, makes the new files
// that the same patch from a file makes (each result built beside its
// target, the journal), and besides them the spool only once a result goes
// there.
TEST(OperationsTest, APipedRunMakesTheSpoolOnlyWhenAResultGoesThere) {
  const auto add = [](const std::string& path) {
    OperationToWrite o = with_file(op(OperationKind::add_file, path), "", "brand new");
    o.content = ContentKind::whole;
    o.streams = {stored("brand new")};
    return o;
  };
  const auto new_files = [](const FaultFileSystem& fs) {
    return std::count_if(fs.operations().begin(), fs.operations().end(),
                         [](const test::Operation& o) { return o.name == "Folder::create_temp"; });
  };
  struct Case {
    const char* what;
    std::vector<OperationToWrite> ops;
    std::ptrdiff_t spools;
  };
  const Case cases[] = {{"a file added beside its target", {add("a.txt")}, 0},
                        {"a file added in a folder the patch makes",
                         {op(OperationKind::add_folder, "made"), add("made/a.txt")},
                         1},
                        {"nothing with content", {op(OperationKind::add_folder, "made")}, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FaultFileSystem from_file;
    ASSERT_TRUE(all_are(apply(from_file, delta_patch(c.ops), true).report, EntryStatus::applied));
    FaultFileSystem fs;
    std::istringstream in(forward_delta_patch(c.ops));
    Status opened;
    std::optional<OpenPatch> patch = open_patch_input(in, obfuscation_key(), fs, &opened);
    ASSERT_TRUE(patch && patch->stream.open_ended) << opened.message();
    auto root = fs.root();
    std::ostringstream out, err;
    const RunReport report = run_patch(*patch, ApplyContext{*root, out, err, [] {}}, true);
    EXPECT_TRUE(all_are(report, EntryStatus::applied)) << shown(report) << report.patch.message();
    EXPECT_EQ(new_files(fs), new_files(from_file) + c.spools);
  }
}

// Any one failed call of a restore leaves what a second restore finishes:
// the old tree exactly, with nothing added and nothing left over.
TEST(OperationsTest, AnyFailedCallOfARestoreLeavesWhatASecondRestoreFinishes) {
  const std::string patch = delta_patch(every_kind());
  auto clean = old_tree();
  apply(*clean, patch);
  const std::size_t before = clean->operations().size();
  restore(*clean, patch);
  ASSERT_EQ(clean->names(), kOldNames);
  const std::vector<test::Operation> calls(clean->operations().begin() + static_cast<std::ptrdiff_t>(before),
                                           clean->operations().end());
  for (std::size_t k = 1; k <= calls.size(); ++k) {
    for (const Fault fault : calls[k - 1].faults) {
      if (fault == Fault::not_found) continue;  // a run told that a name is gone believes it
      SCOPED_TRACE("call " + std::to_string(k) + ", " + calls[k - 1].name + " " + calls[k - 1].subject +
                   ", fails with " + std::string(test::fault_name(fault)));
      auto fs = old_tree();
      apply(*fs, patch);
      fs->fail_at(before + k, fault);
      restore(*fs, patch);
      const RunReport again = restore(*fs, patch);
      EXPECT_TRUE(all_are(again, EntryStatus::restored)) << shown(again);
      EXPECT_EQ(fs->names(), kOldNames);
      EXPECT_EQ(fs->read("a.txt"), "old contents here");
      EXPECT_EQ(fs->mode("run.sh"), 0644u);
      EXPECT_EQ(fs->misuses(), std::vector<std::string>{});
      if (testing::Test::HasFailure()) return;
    }
  }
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
    std::erase_if(names, [](const std::string& n) { return n.ends_with(".bak"); });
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
