// Apply Patch on an in-memory file system that fails any one call, or goes
// down after any call and keeps what was put on disk and any pattern of the
// unsynced renames and whole or torn writes: every target holds
// its old or its new bytes, the original is never lost, and what the run says
// is true.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <sstream>

#include "apply/apply.h"
#include "apply_fixture.h"
#include "fault_file_system.h"

namespace tessiver {
namespace {

using test::Fault;
using test::FaultFileSystem;
using test::Operation;

struct Target {
  std::string name;
  std::string original;
  std::string patched;  // the original again for the target that does not match
  std::optional<std::string> earlier_backup;
  std::uint32_t mode;
  bool applies() const { return patched != original; }
};

// alpha.bin does not match its entry; beta.bin has a backup from an earlier
// run and the set-user-ID bit; gamma.bin has neither.
const std::vector<Target>& targets() {
  static const std::vector<Target> all = {
      {"alpha.bin", "alpha: as it is", "alpha: as it is", std::nullopt, 0644},
      {"beta.bin", "beta: 0123456789", "beta: AB2345678Z", "beta: an earlier backup", 04755},
      {"gamma.bin", "gamma: abcdefghij", "gamma: XYZdefghi!", std::nullopt, 0640},
  };
  return all;
}

OpenPatch patch_in_memory() {
  const std::string bytes =
      encode_patch({"", "9", "", 0},
                   {{"alpha.bin", sha1_of("alpha: as the patch was made for"), {chunk(0, "A")}},
                    {"beta.bin", sha1_of(targets()[1].original), {chunk(6, "AB"), chunk(15, "Z")}},
                    {"gamma.bin", sha1_of(targets()[2].original), {chunk(7, "XYZ", "abc"), chunk(16, "!")}}},
                   obfuscation_key());
  return open_patch_stream(std::make_unique<std::istringstream>(bytes), bytes.size(), obfuscation_key());
}

std::unique_ptr<FaultFileSystem> prepared(bool can_swap) {
  auto fs = std::make_unique<FaultFileSystem>(can_swap);
  for (const Target& t : targets()) {
    fs->put_file(t.name, t.original, t.mode);
    if (t.earlier_backup) fs->put_file(t.name + ".bak", *t.earlier_backup);
  }
  fs->put_file("notes.txt", "left alone");
  return fs;
}

struct Said {
  std::string out;
  std::string err;
};

Said apply_patch(FaultFileSystem& fs) {
  OpenPatch patch = patch_in_memory();
  std::ostringstream out, err;
  const std::unique_ptr<Folder> root = fs.root();
  EXPECT_EQ(apply_all_entries(patch, ApplyContext{*root, out, err, [] {}}), Console::kept);
  return {out.str(), err.str()};
}

bool complete(const Said& said, const std::string& name) {
  return said.out.find("Patching " + name + " complete.\n") != std::string::npos;
}

bool refused(const Said& said, const std::string& name) { return said.err.find(name) != std::string::npos; }

std::string shown(const std::optional<std::string>& bytes) { return bytes ? '"' + *bytes + '"' : "(absent)"; }

// What must hold whatever failed: each target holds its old or its new bytes,
// its original is never lost, its backup is the original or the earlier one,
// nothing else is left behind, and each entry is reported once, and truly.
void expect_sound(const FaultFileSystem& fs, const Said& said) {
  std::set<std::string> allowed{"notes.txt"};
  for (const Target& t : targets()) {
    SCOPED_TRACE(t.name);
    const std::optional<std::string> now = fs.read(t.name), backup = fs.read(t.name + ".bak");
    EXPECT_TRUE(now == t.original || now == t.patched) << "holds " << shown(now);
    EXPECT_TRUE(backup == t.earlier_backup || (t.applies() && backup == t.original))
        << "the backup holds " << shown(backup);
    if (t.applies() && now == t.patched) {
      EXPECT_EQ(backup, t.original) << "the original is lost";
    }
    const bool done = complete(said, t.name);
    EXPECT_NE(done, refused(said, t.name)) << "out:\n" << said.out << "\nerr:\n" << said.err;
    if (done) {
      EXPECT_EQ(now, t.patched) << "reported complete";
      EXPECT_EQ(backup, t.original) << "reported complete";
      EXPECT_EQ(fs.mode(t.name), t.mode) << "reported complete";
      EXPECT_EQ(fs.mode(t.name + ".bak"), t.mode & ~06000u) << "reported complete";
    }
    allowed.insert({t.name, t.name + ".bak"});
  }
  for (const std::string& name : fs.names()) EXPECT_TRUE(allowed.count(name)) << "left behind: " << name;
  EXPECT_EQ(fs.read("notes.txt"), "left alone");
  EXPECT_EQ(fs.misuses(), std::vector<std::string>{});
}

// The step of the `nth` operation `name` on `subject`, or 0.
std::size_t step_of(const std::vector<Operation>& operations, const std::string& name,
                    const std::string& subject, int nth = 1) {
  for (std::size_t k = 1; k <= operations.size(); ++k) {
    if (operations[k - 1].name == name && operations[k - 1].subject == subject && --nth == 0) return k;
  }
  return 0;
}

std::string shown(const Operation& operation) {
  return operation.subject.empty() ? operation.name : operation.name + " " + operation.subject;
}

// The targets whose entries operation `step` works for: the one whose new
// file it works on (files made by Folder::create_temp are labelled "new file
// N" in turn), else the last one named; the flush of a folder works for
// every target whose new file went in there, here all of them.
std::vector<std::string> entries_at(const std::vector<Operation>& operations, std::size_t step) {
  if (operations[step - 1].name == "Folder::sync") {
    std::vector<std::string> all;
    for (const Target& t : targets()) all.push_back(t.name);
    return all;
  }
  std::string target;
  std::map<std::string, std::string> new_files;
  for (std::size_t k = 1; k <= step; ++k) {
    const Operation& operation = operations[k - 1];
    for (const Target& t : targets()) {
      if (operation.subject == t.name) target = t.name;
    }
    if (operation.name == "Folder::create_temp")
      new_files["new file " + std::to_string(new_files.size() + 1)] = target;
  }
  const auto made = new_files.find(operations[step - 1].subject);
  return {made != new_files.end() ? made->second : target};
}

std::vector<Operation> clean_run(bool can_swap) {
  auto fs = prepared(can_swap);
  apply_patch(*fs);
  return fs->operations();
}

// The parameter: whether the file system can swap two names in one step.
class ApplyFaultTest : public testing::TestWithParam<bool> {};

TEST_P(ApplyFaultTest, ACleanRunPatchesBacksUpAndReports) {
  auto fs = prepared(GetParam());
  const Said said = apply_patch(*fs);
  EXPECT_EQ(said.err, "Skipping alpha.bin: SHA-1 mismatch.\n");
  const std::string two_chunks = format_progress(1, 2) + format_progress(2, 2) + "\n";
  EXPECT_EQ(said.out,
            two_chunks + "Patching beta.bin complete.\n" + two_chunks + "Patching gamma.bin complete.\n");
  EXPECT_EQ(fs->names(), (std::vector<std::string>{"alpha.bin", "beta.bin", "beta.bin.bak", "gamma.bin",
                                                   "gamma.bin.bak", "notes.txt"}));
  expect_sound(*fs, said);
}

TEST_P(ApplyFaultTest, AnyOneFailedCallLeavesOldOrNewFilesAndTrueReports) {
  const std::vector<Operation> clean = clean_run(GetParam());
  ASSERT_FALSE(clean.empty());
  for (std::size_t k = 1; k <= clean.size(); ++k) {
    const Operation& operation = clean[k - 1];
    for (const Fault fault : operation.faults) {
      SCOPED_TRACE("operation " + std::to_string(k) + ", " + shown(operation) + ", fails with " +
                   std::string(test::fault_name(fault)));
      auto fs = prepared(GetParam());
      fs->fail_at(k, fault);
      const Said said = apply_patch(*fs);
      expect_sound(*fs, said);
      const std::vector<std::string> hit = entries_at(clean, k);
      for (const Target& t : targets()) {
        if (t.applies() && std::find(hit.begin(), hit.end(), t.name) == hit.end()) {
          EXPECT_TRUE(complete(said, t.name)) << t.name << " was not hit\n" << said.err;
        }
      }
      // What was reported complete is on disk.
      fs->crash();
      expect_sound(*fs, said);
    }
  }
}

TEST_P(ApplyFaultTest, GoingDownAfterAnyCallLeavesOldOrNewFilesOnDisk) {
  const std::vector<Operation> clean = clean_run(GetParam());
  for (std::size_t k = 0; k <= clean.size(); ++k) {
    SCOPED_TRACE("down after operation " + std::to_string(k) + (k > 0 ? ", " + shown(clean[k - 1]) : ""));
    auto probe = prepared(GetParam());
    probe->crash_after(k);
    apply_patch(*probe);
    for (const auto& pattern : test::crash_patterns(probe->unsynced(), static_cast<unsigned>(k))) {
      SCOPED_TRACE("a crash keeps: " + test::shown(pattern));
      auto fs = prepared(GetParam());
      fs->crash_after(k);
      const Said said = apply_patch(*fs);
      fs->crash(pattern);
      expect_sound(*fs, said);

      // From what survived, a second run finishes the work.
      const Said again = apply_patch(*fs);
      expect_sound(*fs, again);
      for (const Target& t : targets()) {
        EXPECT_EQ(fs->read(t.name), t.patched) << t.name;
        EXPECT_EQ(fs->read(t.name + ".bak"), t.applies() ? t.original : t.earlier_backup) << t.name;
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(FileSystems, ApplyFaultTest, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& info) {
                           return info.param ? "SwappingNames" : "CopyingBackups";
                         });

TEST(ApplyInterferenceTest, ATargetChangedMeanwhileIsRefusedAndBackupCopiesStillPatch) {
  const std::vector<Operation> swapping = clean_run(true), copying = clean_run(false);
  const std::size_t read = step_of(swapping, "File::stream", "beta.bin");
  const std::size_t commit = step_of(swapping, "Folder::replace", "beta.bin");
  const std::size_t backup_read = step_of(copying, "File::stream", "beta.bin", 2);
  ASSERT_GT(read, 0u);
  ASSERT_GT(commit, read);
  ASSERT_GT(backup_read, 0u);
  const Target& beta = targets()[1];
  const std::map<std::string, std::string> refused{{"beta.bin", "beta: written meanwhile"},
                                                   {"beta.bin.bak", *beta.earlier_backup}};
  const std::map<std::string, std::string> patched{{"beta.bin", beta.patched},
                                                   {"beta.bin.bak", beta.original}};
  const auto write_at = [](std::size_t step) {
    return [step](FaultFileSystem& fs) {
      fs.on_operation(step, [&fs] { fs.write_file("beta.bin", "beta: written meanwhile"); });
    };
  };
  const struct {
    const char* what;
    bool can_swap;
    std::function<void(FaultFileSystem&)> arrange;
    std::map<std::string, std::string> beta_files;  // beta.bin, its backup and any other name of it
    bool beta_complete;
  } cases[] = {
      {"another program writes into beta.bin after it was read", true, write_at(read + 1), refused, false},
      {"another program writes into beta.bin while its backup is copied", false, write_at(backup_read + 1),
       refused, false},
      {"another program writes into beta.bin at the moment of the commit", true, write_at(commit), refused,
       false},
      {"another program puts a new file at beta.bin just before the commit", true,
       [&](FaultFileSystem& fs) {
         fs.on_operation(commit, [&fs] { fs.put_file("beta.bin", "beta: written meanwhile"); });
       },
       refused, false},
      {"the file system turns out not to swap names", true,
       [&](FaultFileSystem& fs) { fs.fail_at(commit, Fault::not_supported); }, patched, true},
      {"beta.bin has a second name",
       true,
       [](FaultFileSystem& fs) { fs.link("beta.bin", "beta-link.bin"); },
       {{"beta.bin", beta.patched}, {"beta.bin.bak", beta.original}, {"beta-link.bin", beta.original}},
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto fs = prepared(c.can_swap);
    c.arrange(*fs);
    const Said said = apply_patch(*fs);
    EXPECT_EQ(said.err, "Skipping alpha.bin: SHA-1 mismatch.\n" +
                            std::string(c.beta_complete
                                            ? ""
                                            : "Skipping beta.bin: it changed while it was being patched.\n"));
    EXPECT_EQ(complete(said, "beta.bin"), c.beta_complete);
    EXPECT_TRUE(complete(said, "gamma.bin"));
    std::vector<std::string> names{"alpha.bin", "gamma.bin", "gamma.bin.bak", "notes.txt"};
    for (const auto& [name, bytes] : c.beta_files) {
      EXPECT_EQ(fs->read(name), bytes) << name;
      names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    EXPECT_EQ(fs->names(), names);
    EXPECT_EQ(fs->misuses(), std::vector<std::string>{});
  }
}

TEST(ApplyInterferenceTest, RestoreLeavesABackupThatChangedAfterItWasChecked) {
  // beta.bin holds the patched bytes and beta.bin.bak the original; another
  // program writes into the backup after it was read for its SHA-1.
  const Target& beta = targets()[1];
  const FileEntry entry{"beta.bin", sha1_of(beta.original), {}};
  const auto prepare = [&] {
    auto fs = std::make_unique<FaultFileSystem>();
    fs->put_file("beta.bin", beta.patched, beta.mode);
    fs->put_file("beta.bin.bak", beta.original, beta.mode & ~06000u);
    return fs;
  };
  auto clean = prepare();
  ASSERT_EQ(restore_file_entry(entry, *clean->root()).status, EntryStatus::restored);
  EXPECT_EQ(clean->read("beta.bin"), beta.original);
  EXPECT_EQ(clean->mode("beta.bin"), beta.mode);
  const std::size_t read = step_of(clean->operations(), "File::stream", "beta.bin.bak");
  ASSERT_GT(read, 0u);

  auto fs = prepare();
  fs->on_operation(read + 1, [&fs] { fs->write_file("beta.bin.bak", "beta: written meanwhile"); });
  const EntryResult result = restore_file_entry(entry, *fs->root());
  EXPECT_EQ(result.status, EntryStatus::failed);
  EXPECT_EQ(fs->read("beta.bin"), beta.patched);
  EXPECT_EQ(fs->read("beta.bin.bak"), "beta: written meanwhile");
  EXPECT_EQ(fs->misuses(), std::vector<std::string>{});
}

// beta.bin holds the patched bytes and beta.bin.bak the original, as an
// applied entry leaves them.
std::unique_ptr<FaultFileSystem> applied_beta() {
  const Target& beta = targets()[1];
  auto fs = std::make_unique<FaultFileSystem>();
  fs->put_file("beta.bin", beta.patched, beta.mode);
  fs->put_file("beta.bin.bak", beta.original, beta.mode & ~06000u);
  return fs;
}

TEST(ApplyInterferenceTest, RestoreNeverReportsABackupWrittenIntoAtAnyStep) {
  // Another program writes into beta.bin.bak just before each call of a
  // clean restore in turn up to the move, the waits for the locks included.
  const Target& beta = targets()[1];
  const FileEntry entry{"beta.bin", sha1_of(beta.original), {}};
  const std::size_t move = [&] {
    auto clean = applied_beta();
    EXPECT_EQ(restore_file_entry(entry, *clean->root()).status, EntryStatus::restored);
    return step_of(clean->operations(), "Folder::move", "beta.bin.bak");
  }();
  ASSERT_GT(move, 0u);
  for (std::size_t step = 1; step <= move; ++step) {
    auto fs = applied_beta();
    fs->on_operation(step, [&fs] { fs->write_file("beta.bin.bak", "beta: written meanwhile"); });
    const EntryResult result = restore_file_entry(entry, *fs->root());
    SCOPED_TRACE("written before " + shown(fs->operations()[step - 1]));
    EXPECT_TRUE(result.status == EntryStatus::backup_mismatch || result.status == EntryStatus::failed)
        << status_name(result.status);
    EXPECT_EQ(fs->read("beta.bin"), beta.patched);
    EXPECT_EQ(fs->read("beta.bin.bak"), "beta: written meanwhile");
    EXPECT_EQ(fs->mode("beta.bin"), beta.mode);
    EXPECT_EQ(fs->misuses(), std::vector<std::string>{});
  }
}

TEST(ApplyInterferenceTest, RestoreLeavesABackupWithOtherNamesAlone) {
  // beta.bin.bak holds the original but is also outside.bin: giving it
  // beta.bin's set-user-ID bit would give that bit to outside.bin too.
  const Target& beta = targets()[1];
  const FileEntry entry{"beta.bin", sha1_of(beta.original), {}};
  auto fs = std::make_unique<FaultFileSystem>();
  fs->put_file("beta.bin", beta.patched, beta.mode);
  fs->put_file("outside.bin", beta.original, 0600);
  fs->link("outside.bin", "beta.bin.bak");
  const EntryResult result = restore_file_entry(entry, *fs->root());
  EXPECT_EQ(result.status, EntryStatus::backup_linked);
  EXPECT_EQ(result.reason, "beta.bin.bak has other names");
  EXPECT_EQ(fs->read("beta.bin"), beta.patched);
  EXPECT_EQ(fs->mode("beta.bin"), beta.mode);
  EXPECT_EQ(fs->mode("outside.bin"), 0600u);
  EXPECT_EQ(fs->names(), (std::vector<std::string>{"beta.bin", "beta.bin.bak", "outside.bin"}));
  for (const Operation& operation : fs->operations()) {
    EXPECT_NE(operation.name, "File::copy_metadata_from");
    EXPECT_NE(operation.name, "Folder::move");
  }
  EXPECT_EQ(fs->misuses(), std::vector<std::string>{});
}

TEST(ApplyInterferenceTest, ABackupNameTooLongIsRefusedByTheCheckAndBeforeAnythingIsMade) {
  // gamma.bin.bak is 13 bytes; beta.bin.bak is 12.
  auto fs = prepared(true);
  fs->set_longest_name(12);
  OpenPatch patch = patch_in_memory();
  ASSERT_TRUE(check_entries(patch).ok());
  std::vector<EntryStatus> checked;
  for (int i = 0; i < 3; ++i) checked.push_back(check_file_entry(read_file_entry(patch), *fs->root()).status);
  EXPECT_EQ(checked, (std::vector<EntryStatus>{EntryStatus::mismatch, EntryStatus::ready,
                                               EntryStatus::name_too_long}));

  const std::size_t before = fs->operations().size();
  const Said said = apply_patch(*fs);
  EXPECT_TRUE(complete(said, "beta.bin"));
  EXPECT_FALSE(complete(said, "gamma.bin"));
  EXPECT_NE(said.err.find("Skipping gamma.bin: its backup name gamma.bin.bak is longer than this system "
                          "allows.\n"),
            std::string::npos);
  EXPECT_EQ(fs->read("gamma.bin"), targets()[2].original);
  EXPECT_EQ(fs->names(),
            (std::vector<std::string>{"alpha.bin", "beta.bin", "beta.bin.bak", "gamma.bin", "notes.txt"}));
  const std::vector<Operation>& operations = fs->operations();
  for (std::size_t k = before; k < operations.size(); ++k) {
    if (entries_at(operations, k + 1) != std::vector<std::string>{"gamma.bin"}) continue;
    EXPECT_NE(operations[k].name, "Folder::create_temp");
    EXPECT_NE(operations[k].name, "File::write_at");
  }
  EXPECT_EQ(fs->misuses(), std::vector<std::string>{});
}

// A caller that draws its own progress is told of each chunk of each entry
// written, and no bar reaches the output.
TEST(ApplyProgressTest, ACallbackTakesThePlaceOfTheBar) {
  const std::unique_ptr<FaultFileSystem> fs = prepared(true);
  OpenPatch patch = patch_in_memory();
  std::ostringstream out, err;
  const std::unique_ptr<Folder> root = fs->root();
  std::vector<std::string> told;
  ApplyContext context{*root, out, err, [] {}};
  context.progress = [&](const std::string& name, std::uint64_t done, std::uint64_t total) {
    told.push_back(name + " " + std::to_string(done) + "/" + std::to_string(total));
  };
  EXPECT_EQ(apply_all_entries(patch, context), Console::kept);
  EXPECT_EQ(told,
            (std::vector<std::string>{"beta.bin 1/2", "beta.bin 2/2", "gamma.bin 1/2", "gamma.bin 2/2"}));
  EXPECT_EQ(out.str().find('%'), std::string::npos) << out.str();
}

}  // namespace
}  // namespace tessiver
