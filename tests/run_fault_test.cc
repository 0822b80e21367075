// The runs of a whole patch, all-or-nothing with its rollback and restore,
// on an in-memory file system of nested folders that fails any one call, or
// goes down after any call and keeps of the unsynced work any pattern of
// renames and whole or torn writes: every target holds its old or its new
// bytes, NAME.bak is the original wherever the new bytes are, nothing else is
// left behind, and what a run reports is true on disk.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <sstream>

#include "apply/run.h"
#include "apply_fixture.h"
#include "fault_file_system.h"

namespace tessiver {
namespace {

using test::Fault;
using test::FaultFileSystem;
using test::Operation;

struct Target {
  std::string name;  // in the patch
  std::string file;  // where it is
  std::string original;
  std::string patched;
  std::optional<std::string> earlier_backup;
  std::uint32_t mode;
  std::string backup() const { return file + ".bak"; }
};

// beta.bin has a backup from an earlier run and the set-user-ID bit;
// sub/gamma.bin is in a folder, with sub/epsilon.bin after the one reached
// through the link sub/link, which leads to sub/deeper.
const std::vector<Target>& targets() {
  static const std::vector<Target> all = {
      {"beta.bin", "beta.bin", "beta: 0123456789", "beta: AB2345678Z", "beta: an earlier backup", 04755},
      {"sub/gamma.bin", "sub/gamma.bin", "gamma: abcdefghij", "gamma: XYZdefghi!", std::nullopt, 0640},
      {"sub/link/delta.bin", "sub/deeper/delta.bin", "delta: 0000", "delta: 1001", std::nullopt, 02750},
      {"sub/epsilon.bin", "sub/epsilon.bin", "epsilon: 12345", "epsilon: 1E345", std::nullopt, 0600},
  };
  return all;
}

OpenPatch patch_in_memory() {
  const auto& t = targets();
  const std::string bytes =
      encode_patch({"", "9", "", 0},
                   {{t[0].name, sha1_of(t[0].original), {chunk(6, "AB"), chunk(15, "Z")}},
                    {t[1].name, sha1_of(t[1].original), {chunk(7, "XYZ"), chunk(16, "!")}},
                    {t[2].name, sha1_of(t[2].original), {chunk(7, "1"), chunk(10, "1")}},
                    {t[3].name, sha1_of(t[3].original), {chunk(10, "E")}}},
                   obfuscation_key());
  return open_patch_stream(std::make_unique<std::istringstream>(bytes), bytes.size(), obfuscation_key());
}

// What a target may hold: its bytes and its backup's.
struct State {
  const char* what;
  std::string now;
  std::optional<std::string> backup;
};

// A run with all-or-nothing, one without (each entry on its own), restore.
enum class Kind { all_or_nothing, each, restore };

// Before the run, and where it may leave each target.
std::vector<State> states(const Target& t, Kind kind) {
  if (kind == Kind::restore)
    return {{"patched", t.patched, t.original}, {"restored", t.original, std::nullopt}};
  return {{"as it began", t.original, t.earlier_backup},
          {"applied", t.patched, t.original},
          {"rolled back", t.original, std::nullopt},
          // A backup copy is in place before the new file takes its name.
          {"backed up", t.original, t.original}};
}

std::unique_ptr<FaultFileSystem> prepared(Kind kind, bool can_swap) {
  auto fs = std::make_unique<FaultFileSystem>(can_swap);
  for (const Target& t : targets()) {
    const State start = states(t, kind)[0];
    fs->put_file(t.file, start.now, t.mode);
    if (start.backup)
      fs->put_file(t.backup(), *start.backup, kind == Kind::restore ? t.mode & ~06000u : 0644);
  }
  fs->symlink("sub/link", "deeper");
  fs->symlink("sub/out", "../..");
  fs->put_file("notes.txt", "left alone");
  return fs;
}

RunReport run(Kind kind, FaultFileSystem& fs) {
  OpenPatch patch = patch_in_memory();
  const std::unique_ptr<Folder> root = fs.root();
  if (kind == Kind::restore) return restore_patch_entries(patch, *root);
  std::ostringstream out, err;
  return run_patch(patch, ApplyContext{*root, out, err, [] {}}, kind == Kind::all_or_nothing);
}

std::optional<EntryStatus> status_of(const RunReport& report, const std::string& name) {
  for (const EntryReport& entry : report.entries) {
    if (entry.target_name == name) return entry.status;
  }
  return std::nullopt;
}

std::string shown(const RunReport& report) {
  std::string text;
  for (const EntryReport& entry : report.entries) {
    text += entry.target_name + ": " + std::string(status_name(entry.status)) +
            (entry.reason.empty() ? "" : " (" + entry.reason + ")") + "\n";
  }
  return text;
}

std::string shown(const std::optional<std::string>& bytes) { return bytes ? '"' + *bytes + '"' : "(absent)"; }

// What must hold whatever failed or survived a crash.
// `seen_missing`: a target that the run was told was not there.
void expect_sound(const FaultFileSystem& fs, const RunReport& report, Kind kind,
                  const std::string& seen_missing = "") {
  SCOPED_TRACE("reported:\n" + shown(report));
  std::vector<std::string> allowed{"notes.txt", "sub/", "sub/deeper/", "sub/link", "sub/out"};
  const bool any_failed = std::any_of(report.entries.begin(), report.entries.end(),
                                      [](const EntryReport& entry) { return !is_done(entry.status); });
  for (const Target& t : targets()) {
    SCOPED_TRACE(t.name);
    const std::optional<std::string> now = fs.read(t.file), backup = fs.read(t.backup());
    const std::vector<State> may = states(t, kind);
    const auto state = std::find_if(may.begin(), may.end(),
                                    [&](const State& s) { return s.now == now && s.backup == backup; });
    ASSERT_NE(state, may.end()) << "holds " << shown(now) << ", its backup " << shown(backup);
    // A backup never runs with the target's privileges, but for one that a
    // restore gave the target's own and then failed to put in place.
    const std::optional<EntryStatus> status = status_of(report, t.name);
    if (backup == t.original && status != EntryStatus::failed && status != EntryStatus::rollback_failed) {
      EXPECT_EQ(*fs.mode(t.backup()) & 06000u, 0u);
    }
    const auto expect_reported = [&](EntryStatus reported, const char* what, std::uint32_t mode) {
      if (status != reported) return;
      const auto named =
          std::find_if(may.begin(), may.end(), [&](const State& s) { return s.what == std::string(what); });
      EXPECT_TRUE(named->now == now && named->backup == backup) << "reported " << status_name(reported);
      // A target that seemed missing leaves the backup its own bits.
      if (t.file == seen_missing) mode &= ~06000u;
      EXPECT_EQ(fs.mode(t.file), mode) << "reported " << status_name(reported);
    };
    expect_reported(EntryStatus::applied, "applied", t.mode);
    expect_reported(EntryStatus::rolled_back, "rolled back", t.mode);
    expect_reported(EntryStatus::restored, "restored", t.mode);
    if (status == EntryStatus::applied) {
      EXPECT_EQ(fs.mode(t.backup()), t.mode & ~06000u);
    }
    // All or nothing: what a failure did not leave as it began, the report
    // names as not rolled back.
    if (kind == Kind::all_or_nothing && any_failed && status != EntryStatus::rollback_failed) {
      EXPECT_FALSE(now == t.patched) << "reported " << (status ? status_name(*status) : "nothing");
    }
    allowed.push_back(t.file);
    allowed.push_back(t.backup());
  }
  std::sort(allowed.begin(), allowed.end());
  for (const std::string& name : fs.names()) {
    EXPECT_TRUE(std::binary_search(allowed.begin(), allowed.end(), name)) << "left behind: " << name;
  }
  EXPECT_EQ(fs.read("notes.txt"), "left alone");
  EXPECT_EQ(fs.misuses(), std::vector<std::string>{});
}

// Where a second run leaves every target, whatever the first left.
void expect_finished(const FaultFileSystem& fs, const RunReport& again, Kind kind) {
  SCOPED_TRACE("the second run reported:\n" + shown(again));
  for (const Target& t : targets()) {
    const State end = states(t, kind)[1];
    EXPECT_EQ(fs.read(t.file), end.now) << t.name;
    EXPECT_EQ(fs.read(t.backup()), end.backup) << t.name;
    EXPECT_EQ(fs.mode(t.file), t.mode) << t.name;
  }
}

std::string shown(const Operation& operation) {
  return operation.subject.empty() ? operation.name : operation.name + " " + operation.subject;
}

// The parameters: which run, and whether the file system can swap two names
// in one step.
class RunFaultTest : public testing::TestWithParam<std::tuple<Kind, bool>> {
 protected:
  Kind kind() const { return std::get<0>(GetParam()); }
  std::unique_ptr<FaultFileSystem> prepared() const {
    return tessiver::prepared(kind(), std::get<1>(GetParam()));
  }
  std::vector<Operation> clean_run() const {
    auto fs = prepared();
    run(kind(), *fs);
    return fs->operations();
  }
};

TEST_P(RunFaultTest, ACleanRunDoesItAll) {
  auto fs = prepared();
  const RunReport report = run(kind(), *fs);
  ASSERT_EQ(report.entries.size(), targets().size());
  for (const EntryReport& entry : report.entries) {
    EXPECT_EQ(entry.status, kind() == Kind::restore ? EntryStatus::restored : EntryStatus::applied);
  }
  expect_sound(*fs, report, kind());
  expect_finished(*fs, report, kind());
}

TEST_P(RunFaultTest, AnyOneFailedCallLeavesOldOrNewFilesAndTrueReports) {
  const std::vector<Operation> clean = clean_run();
  ASSERT_FALSE(clean.empty());
  for (std::size_t k = 1; k <= clean.size(); ++k) {
    const Operation& operation = clean[k - 1];
    for (const Fault fault : operation.faults) {
      SCOPED_TRACE("operation " + std::to_string(k) + ", " + shown(operation) + ", fails with " +
                   std::string(test::fault_name(fault)));
      auto probe = prepared();
      probe->fail_at(k, fault);
      const RunReport report = run(kind(), *probe);
      const std::string seen_missing =
          fault == Fault::not_found && operation.name == "Folder::open" ? operation.subject : "";
      expect_sound(*probe, report, kind(), seen_missing);
      // What was reported is on disk, whatever a crash keeps of the rest.
      for (const auto& pattern : test::crash_patterns(probe->unsynced(), static_cast<unsigned>(k))) {
        SCOPED_TRACE("then a crash keeps: " + test::shown(pattern));
        auto fs = prepared();
        fs->fail_at(k, fault);
        run(kind(), *fs);
        fs->crash(pattern);
        expect_sound(*fs, report, kind(), seen_missing);
      }
    }
  }
}

TEST_P(RunFaultTest, GoingDownAfterAnyCallLeavesOldOrNewFilesOnDisk) {
  const std::vector<Operation> clean = clean_run();
  for (std::size_t k = 0; k <= clean.size(); ++k) {
    SCOPED_TRACE("down after operation " + std::to_string(k) + (k > 0 ? ", " + shown(clean[k - 1]) : ""));
    auto probe = prepared();
    probe->crash_after(k);
    run(kind(), *probe);
    for (const auto& pattern : test::crash_patterns(probe->unsynced(), static_cast<unsigned>(k))) {
      SCOPED_TRACE("a crash keeps: " + test::shown(pattern));
      auto fs = prepared();
      fs->crash_after(k);
      const RunReport report = run(kind(), *fs);
      fs->crash(pattern);
      expect_sound(*fs, report, kind());
      if (testing::Test::HasFatalFailure()) return;

      // From what survived, a second run finishes the work.
      const RunReport again = run(kind(), *fs);
      expect_sound(*fs, again, kind());
      expect_finished(*fs, again, kind());
    }
  }
}

// The new files of a run's entries are put in place together: each is
// flushed before the first takes its name, and each folder is flushed once,
// after the last. The sweeps above prove what a crash leaves in this order.
class GroupedOrderTest : public RunFaultTest {};

TEST_P(GroupedOrderTest, EveryNewFileIsFlushedBeforeAnyTakesItsNameAndEachFolderOnceAfter) {
  const std::vector<Operation> clean = clean_run();
  const auto is_replace = [](const Operation& operation) { return operation.name == "Folder::replace"; };
  const auto first_replace = std::find_if(clean.begin(), clean.end(), is_replace);
  const auto last_replace = std::find_if(clean.rbegin(), clean.rend(), is_replace).base();
  ASSERT_NE(first_replace, clean.end());
  std::vector<std::string> made;
  std::set<std::string> flushed;
  for (auto it = clean.begin(); it != first_replace; ++it) {
    if (it->name == "Folder::create_temp") made.push_back("new file " + std::to_string(made.size() + 1));
    if (it->name == "File::sync") flushed.insert(it->subject);
  }
  EXPECT_EQ(made.size(), targets().size());
  for (const std::string& file : made) EXPECT_EQ(flushed.count(file), 1u) << file;
  std::map<std::string, int> folder_flushes;
  for (auto it = clean.begin(); it != clean.end(); ++it) {
    if (it->name != "Folder::sync") continue;
    ++folder_flushes[it->subject];
    EXPECT_GE(it, last_replace) << "folder " << it->subject
                                << " flushed before the last new file is in place";
  }
  EXPECT_EQ(folder_flushes.size(), 3u);
  for (const auto& [folder, flushes] : folder_flushes) EXPECT_EQ(flushes, 1) << folder;
}

// "AllOrNothingSwappingNames": the run's kind and whether names can be swapped.
std::string name_of_run(const testing::TestParamInfo<std::tuple<Kind, bool>>& info) {
  const Kind kind = std::get<0>(info.param);
  return std::string(kind == Kind::restore ? "Restore"
                     : kind == Kind::each  ? "Each"
                                           : "AllOrNothing") +
         (std::get<1>(info.param) ? "SwappingNames" : "CopyingBackups");
}

INSTANTIATE_TEST_SUITE_P(Runs, RunFaultTest,
                         testing::Combine(testing::Values(Kind::all_or_nothing, Kind::each, Kind::restore),
                                          testing::Bool()),
                         name_of_run);
// Restore puts back one file at a time.
INSTANTIATE_TEST_SUITE_P(Runs, GroupedOrderTest,
                         testing::Combine(testing::Values(Kind::all_or_nothing, Kind::each), testing::Bool()),
                         name_of_run);

TEST(FaultFolderTest, TargetNamesWalkNestedFoldersAndLinksThatStayInside) {
  FaultFileSystem fs;
  fs.put_file("sub/a.bin", "a");
  fs.put_file("sub/deeper/b.bin", "b");
  fs.symlink("sub/link", "deeper");
  fs.symlink("sub/up", "../top.bin");
  fs.symlink("sub/out", "../..");
  fs.symlink("sub/absolute", "/etc");
  fs.symlink("loop", "loop");
  fs.put_file("top.bin", "top");
  const struct {
    const char* name;
    StatusCode code;
    const char* folder_holds;  // a file of the folder found, and the leaf
    const char* leaf;
  } cases[] = {
      {"sub/a.bin", StatusCode::ok, "a.bin", "a.bin"},
      {"sub/link/b.bin", StatusCode::ok, "b.bin", "b.bin"},
      {"sub/deeper/../a.bin", StatusCode::ok, "a.bin", "a.bin"},
      {"sub/link/new.bin", StatusCode::ok, "b.bin", "new.bin"},
      {"sub/up", StatusCode::ok, "top.bin", "top.bin"},
      {"sub", StatusCode::ok, "a.bin", "."},
      {"sub/out/x.bin", StatusCode::outside, "", ""},
      {"sub/absolute/passwd", StatusCode::outside, "", ""},
      {"../top.bin", StatusCode::outside, "", ""},
      {"sub/missing/x.bin", StatusCode::not_found, "", ""},
      {"sub/a.bin/x", StatusCode::not_found, "", ""},
      {"loop/x", StatusCode::failed, "", ""},
  };
  const std::unique_ptr<Folder> root = fs.root();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<Folder> folder;
    std::string leaf;
    const Status found = root->find_target(c.name, &folder, &leaf);
    ASSERT_EQ(found.code(), c.code) << found.message();
    if (!found.ok()) continue;
    EXPECT_EQ(leaf, c.leaf);
    FileIdentity id;
    EXPECT_TRUE(folder->identity_of(c.folder_holds, &id).ok());
  }
  EXPECT_EQ(fs.misuses(), std::vector<std::string>{});
}

TEST(FaultFolderTest, EachFolderIsAViewOfItsOwnFolder) {
  FaultFileSystem fs;
  fs.put_file("sub/a.bin", "in sub");
  fs.put_file("a.bin", "at the root");
  std::unique_ptr<Folder> sub;
  std::string leaf;
  ASSERT_TRUE(fs.root()->find_target("sub/a.bin", &sub, &leaf).ok());
  std::unique_ptr<File> file;
  ASSERT_TRUE(sub->open("a.bin", &file).ok());
  std::string read;
  file->stream([&](const std::uint8_t* data,
                   std::size_t size) { read.append(reinterpret_cast<const char*>(data), size); },
               nullptr);
  EXPECT_EQ(read, "in sub");
  EXPECT_EQ(sub->open("sub", &file).code(), StatusCode::not_found);

  std::unique_ptr<File> fresh;
  ASSERT_TRUE(sub->create_temp(&fresh).ok());
  const std::uint8_t bytes[] = {'n', 'e', 'w'};
  ASSERT_TRUE(fresh->write_at(0, bytes, 3).ok());
  ASSERT_TRUE(fresh->sync().ok());
  ASSERT_TRUE(sub->install(*fresh, "b.bin").ok());
  EXPECT_EQ(fs.read("sub/b.bin"), "new");
  EXPECT_EQ(fs.read("b.bin"), std::nullopt);
  // Until sub is flushed, the name is not on disk: the root's flush is not sub's.
  ASSERT_TRUE(fs.root()->sync().ok());
  fs.crash();
  EXPECT_EQ(fs.read("sub/b.bin"), std::nullopt);
  EXPECT_EQ(fs.names(), (std::vector<std::string>{"a.bin", "sub/", "sub/a.bin"}));
}

TEST(FaultFileSystemTest, ACrashKeepsWhatEachPatternSays) {
  // A flushed new file installed; then a second one written, not flushed,
  // and installed: its write and its rename are each kept, lost or torn.
  using Fate = FaultFileSystem::Fate;
  const auto after = [](const std::vector<Fate>& fates) {
    auto fs = std::make_unique<FaultFileSystem>();
    const std::unique_ptr<Folder> root = fs->root();
    const std::uint8_t bytes[] = {'a', 'b', 'c', 'd'};
    std::unique_ptr<File> first, second;
    EXPECT_TRUE(root->create_temp(&first).ok() && first->write_at(0, bytes, 4).ok() && first->sync().ok() &&
                root->install(*first, "first").ok() && root->sync().ok());
    EXPECT_TRUE(root->create_temp(&second).ok() && second->write_at(0, bytes, 4).ok() &&
                root->install(*second, "second").ok());
    EXPECT_EQ(fs->unsynced().size(), 2u);
    fs->crash(fates);
    return std::make_pair(fs->read("first"), fs->read("second"));
  };
  using Read = std::pair<std::optional<std::string>, std::optional<std::string>>;
  EXPECT_EQ(after({}), Read("abcd", std::nullopt));
  EXPECT_EQ(after({Fate::kept, Fate::kept}), Read("abcd", "abcd"));
  EXPECT_EQ(after({Fate::lost, Fate::kept}), Read("abcd", ""));
  EXPECT_EQ(after({Fate::part, Fate::kept}), Read("abcd", "ab"));
  EXPECT_EQ(after({Fate::kept, Fate::lost}), Read("abcd", std::nullopt));
}

}  // namespace
}  // namespace tessiver
