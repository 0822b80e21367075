// The library's runs through a file-system table the host brings: the
// tests' fault double behind a tsv_file_system, so that each call the
// engine makes crosses the C table and can be made to fail.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "apply_fixture.h"
#include "delta_fixture.h"
#include "fault_file_system.h"
#include "lib/client.h"
#include "lib/file_system_table.h"
#include "tessiver.h"
#include "test_support.h"

namespace tessiver {
namespace {

using test::FaultFileSystem;

// A patch opened from its bytes: good for one run.
struct Patch {
  std::string bytes;
  std::size_t at = 0;
  tsv_patch* handle = nullptr;
  explicit Patch(std::string b) : bytes(std::move(b)) {
    const tsv_read_fn read = [](void* user, void* buffer, size_t capacity) {
      auto* self = static_cast<Patch*>(user);
      const std::size_t n = std::min(capacity, self->bytes.size() - self->at);
      std::copy_n(self->bytes.data() + self->at, n, static_cast<char*>(buffer));
      self->at += n;
      return n;
    };
    EXPECT_EQ(tsv_patch_open_reader(read, this, &handle), TSV_OK);
  }
  ~Patch() { tsv_patch_close(handle); }
  Patch(const Patch&) = delete;
  Patch& operator=(const Patch&) = delete;
};

// Every name but the runs' journal, with what it holds: "file BYTES",
// "link TEXT" or "folder" (with the name's trailing "/").
using Tree = std::map<std::string, std::string>;

Tree tree_of(const FaultFileSystem& fs) {
  Tree tree;
  for (const std::string& name : fs.names()) {
    if (name.starts_with(".tessiver-journal-")) continue;
    if (name.ends_with("/"))
      tree[name] = "folder";
    else if (const auto link = fs.link_text(name))
      tree[name] = "link " + *link;
    else
      tree[name] = "file " + fs.read(name).value_or("?");
  }
  return tree;
}

Tree tree_of(const std::string& root) {
  namespace sfs = std::filesystem;
  Tree tree;
  for (const sfs::directory_entry& entry : sfs::recursive_directory_iterator(root)) {
    const std::string name = entry.path().lexically_relative(root).generic_string();
    if (name.starts_with(".tessiver-journal-")) continue;
    if (entry.is_symlink())
      tree[name] = "link " + sfs::read_symlink(entry.path()).generic_string();
    else if (entry.is_directory())
      tree[name + "/"] = "folder";
    else
      tree[name] = "file " + test::read_file(entry.path().string());
  }
  return tree;
}

enum class RunKind { verify, apply, restore };

int run(RunKind kind, const std::string& patch, const std::string& root, const tsv_file_system* table) {
  Patch opened(patch);
  tsv_options options;
  tsv_options_init(&options);
  options.file_system = table;
  switch (kind) {
    case RunKind::verify:
      return tsv_verify(opened.handle, root.c_str(), &options);
    case RunKind::apply:
      return tsv_apply(opened.handle, root.c_str(), &options);
    case RunKind::restore:
      break;
  }
  return tsv_restore(opened.handle, root.c_str(), &options);
}

struct Case {
  const char* name;
  std::string patch;
  Tree before;           // files only, "sub/x" making its folders
  bool can_swap = true;  // else each backup is a copy the table is handed
};

std::vector<Case> cases() {
  const std::string x = "x: 0123456789", y = "y: abcdefghij";
  const std::string classic = encode_patch(
      {"", "9", "", 0},
      {{"x.bin", sha1_of(x), {chunk(3, "AB"), chunk(12, "Z")}}, {"sub/y.bin", sha1_of(y), {chunk(4, "XYZ")}}},
      obfuscation_key());
  OperationToWrite add = with_file(op(OperationKind::add_file, "add/deep/b.txt"), "", "brand new");
  add.content = ContentKind::whole;
  add.streams = {stored("brand new")};
  const std::string delta = delta_patch(
      {with_file(op(OperationKind::remove_file, "gone.txt"), "to be removed", "to be removed"),
       op(OperationKind::add_folder, "made"),
       with_file(op(OperationKind::move_file, "old/m.txt", "new/m.txt"), "moved", "moved"), update_a(), add});
  return {
      {"classic", classic, {{"x.bin", x}, {"sub/y.bin", y}, {"notes.txt", "left alone"}}},
      {"classic, copying backups", classic, {{"x.bin", x}, {"sub/y.bin", y}}, false},
      {"delta",
       delta,
       {{"gone.txt", "to be removed"},
        {"old/m.txt", "moved"},
        {"a.txt", "old contents here"},
        {"new/keep", "k"}}},
  };
}

std::unique_ptr<FaultFileSystem> seeded(const Case& c) {
  auto fs = std::make_unique<FaultFileSystem>(c.can_swap);
  for (const auto& [name, bytes] : c.before) fs->put_file(name, bytes);
  return fs;
}

TEST(LibraryFileSystemTest, AHostTableGivesTheTreeThePlatformsOwnDoes) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    test::ScratchDir dir;
    for (const auto& [name, bytes] : c.before) {
      std::filesystem::create_directories(std::filesystem::path(dir / name).parent_path());
      test::write_file(dir / name, bytes);
    }
    auto fs = seeded(c);
    const tsv_file_system table = file_system_table(*fs);
    const Tree before = tree_of(*fs);
    ASSERT_EQ(tree_of(dir.path()), before);

    EXPECT_EQ(run(RunKind::verify, c.patch, "root", &table), TSV_OK);
    ASSERT_EQ(run(RunKind::apply, c.patch, dir.path(), nullptr), TSV_OK);
    ASSERT_EQ(run(RunKind::apply, c.patch, "root", &table), TSV_OK);
    EXPECT_NE(tree_of(*fs), before);
    EXPECT_EQ(tree_of(*fs), tree_of(dir.path()));
    EXPECT_EQ(run(RunKind::verify, c.patch, "root", &table), TSV_ALREADY_APPLIED);
    ASSERT_EQ(run(RunKind::restore, c.patch, "root", &table), TSV_OK);
    ASSERT_EQ(run(RunKind::restore, c.patch, dir.path(), nullptr), TSV_OK);
    EXPECT_EQ(tree_of(*fs), tree_of(dir.path()));
    EXPECT_EQ(fs->misuses(), std::vector<std::string>{});
  }
}

TEST(LibraryFileSystemTest, ATableOfAnotherVersionOrWithoutAFunctionIsRefused) {
  const Case c = cases()[0];
  auto fs = seeded(c);
  tsv_file_system newer = file_system_table(*fs), lacking = file_system_table(*fs),
                  bare = file_system_table(*fs);
  newer.version = TSV_FILE_SYSTEM_VERSION + 1;
  lacking.replace = nullptr;
  bare.move = nullptr, bare.privileges = nullptr, bare.set_privileges = nullptr, bare.open_folder = nullptr;
  bare.folder_permissions = nullptr, bare.set_folder_permissions = nullptr, bare.may_change_name = nullptr;
  bare.use_default_permissions = nullptr;
  EXPECT_EQ(run(RunKind::apply, c.patch, "root", &newer), TSV_E_ARGUMENT);
  EXPECT_EQ(run(RunKind::apply, c.patch, "root", &lacking), TSV_E_ARGUMENT);
  EXPECT_TRUE(fs->operations().empty());
  // A caller built before the table came passes a smaller size: what lies
  // past it is never read, and the run works on the platform's own.
  {
    Patch opened(c.patch);
    tsv_options older;
    tsv_options_init(&older);
    older.size = offsetof(tsv_options, file_system);
    older.file_system = &newer;
    EXPECT_EQ(tsv_verify(opened.handle, "no such folder here", &older), TSV_E_ROOT);
  }
  // Without the optional functions, their defaults do.
  EXPECT_EQ(run(RunKind::apply, c.patch, "root", &bare), TSV_OK);
}

// Each call a run makes through the table, failed in each way it can fail:
// the run finishes, or leaves every target as it was.
TEST(LibraryFileSystemTest, AnyOneFailedCallFinishesTheRunOrLeavesTheTree) {
  for (const Case& c : cases()) {
    for (const RunKind kind : {RunKind::verify, RunKind::apply, RunKind::restore}) {
      SCOPED_TRACE(std::string(c.name) + (kind == RunKind::verify  ? " verify"
                                          : kind == RunKind::apply ? " apply"
                                                                   : " restore"));
      // A restore starts from the applied tree.
      const auto prepared = [&](std::size_t* first) {
        auto fs = seeded(c);
        if (kind == RunKind::restore) {
          const tsv_file_system table = file_system_table(*fs);
          EXPECT_EQ(run(RunKind::apply, c.patch, "root", &table), TSV_OK);
        }
        *first = fs->operations().size();
        return fs;
      };
      std::size_t first = 0;
      auto clean = prepared(&first);
      const Tree start = tree_of(*clean);
      const tsv_file_system clean_table = file_system_table(*clean);
      const int clean_result = run(kind, c.patch, "root", &clean_table);
      EXPECT_EQ(clean_result, TSV_OK);
      const Tree finished = tree_of(*clean);
      const std::vector<test::Operation> operations(clean->operations().begin() + first,
                                                    clean->operations().end());
      for (std::size_t k = 1; k <= operations.size(); ++k) {
        for (const test::Fault fault : operations[k - 1].faults) {
          SCOPED_TRACE("fail " + operations[k - 1].name + " " + operations[k - 1].subject + " with " +
                       std::string(test::fault_name(fault)));
          auto fs = prepared(&first);
          fs->fail_at(first + k, fault);
          const tsv_file_system table = file_system_table(*fs);
          const int result = run(kind, c.patch, "root", &table);
          const Tree now = tree_of(*fs);
          // Each name holds what it held or what the run gives it.
          for (const Tree* tree : {&start, &finished, &now})
            for (const auto& held : *tree) {
              const std::string& name = held.first;
              const auto in = [&](const Tree& t) {
                const auto found = t.find(name);
                return found == t.end() ? std::string("(absent)") : found->second;
              };
              EXPECT_TRUE(in(now) == in(start) || in(now) == in(finished))
                  << name << " holds " << in(now) << "; result " << tsv_result_name(result);
            }
          // All or nothing: a run that did not finish left the whole tree.
          if (kind == RunKind::apply && result != TSV_OK) {
            EXPECT_EQ(now, start) << "result " << tsv_result_name(result);
          }
          if (kind == RunKind::verify) {
            EXPECT_EQ(now, start);
          }
          EXPECT_EQ(fs->misuses(), std::vector<std::string>{});
        }
      }
    }
  }
}

// What a run's events told, each with the tree as it stood when it came;
// keep_going says stop once `stop_after` events came.
struct Heard {
  struct Told {
    std::size_t index;
    int stage;
    int status;
    Tree tree;
  };
  const FaultFileSystem* fs = nullptr;
  std::vector<Told> told;
  std::size_t stop_after = SIZE_MAX;

  tsv_options options(const tsv_file_system* table, int partial) {
    tsv_options o;
    tsv_options_init(&o);
    o.file_system = table;
    o.partial = partial;
    o.user = this;
    o.event = [](void* user, const tsv_event* event) {
      auto* heard = static_cast<Heard*>(user);
      heard->told.push_back({event->index, event->stage, event->status, tree_of(*heard->fs)});
    };
    o.keep_going = [](void* user) {
      const auto* heard = static_cast<Heard*>(user);
      return heard->told.size() < heard->stop_after ? 1 : 0;
    };
    return o;
  }
};

// Each entry is told as soon as it is tried, in patch order; an operation
// while the operations after it are still as they were, a file entry once
// the group of file entries it was put in place with (up to 64) is.
TEST(LibraryFileSystemTest, EachEventComesAsItsEntryIsTriedNotAfterTheRun) {
  for (const Case& c : cases()) {
    for (const int partial : {0, 1}) {
      SCOPED_TRACE(std::string(c.name) + (partial ? ", partial" : ", all or nothing"));
      auto fs = seeded(c);
      const tsv_file_system table = file_system_table(*fs);
      Heard heard{fs.get()};
      const tsv_options options = heard.options(&table, partial);
      Patch opened(c.patch);
      ASSERT_EQ(tsv_apply(opened.handle, "root", &options), TSV_OK);
      const Tree finished = tree_of(*fs);
      ASSERT_GE(heard.told.size(), 2U);
      for (std::size_t i = 0; i < heard.told.size(); ++i) {
        EXPECT_EQ(heard.told[i].index, i);
        EXPECT_EQ(heard.told[i].stage, TSV_STAGE_TRIED);
      }
      // The classic cases' two entries are one group.
      const bool grouped = std::string(c.name).starts_with("classic");
      EXPECT_EQ(heard.told.front().tree == finished, grouped);
      EXPECT_EQ(heard.told.back().tree, finished);
    }
  }
}

// An all-or-nothing run that fails tells again of what it put back, newest
// first, then of what it did not try: the last event of each entry is its
// outcome.
TEST(LibraryFileSystemTest, ARollbackTellsAgainOfWhatItPutBack) {
  const Case c = cases()[0];  // classic
  auto clean = seeded(c);
  const std::size_t first = clean->operations().size();
  const tsv_file_system clean_table = file_system_table(*clean);
  ASSERT_EQ(run(RunKind::apply, c.patch, "root", &clean_table), TSV_OK);
  const std::size_t calls = clean->operations().size() - first;
  std::size_t rolled_back_runs = 0;
  for (std::size_t step = 1; step <= calls; ++step) {
    auto fs = seeded(c);
    fs->fail_at(first + step, test::Fault::failed);
    const tsv_file_system table = file_system_table(*fs);
    Heard heard{fs.get()};
    const tsv_options options = heard.options(&table, 0);
    Patch opened(c.patch);
    if (tsv_apply(opened.handle, "root", &options) != TSV_E_ROLLED_BACK) continue;
    SCOPED_TRACE("call " + std::to_string(step));
    ++rolled_back_runs;
    std::size_t k = 0;
    for (; k < heard.told.size() && heard.told[k].stage == TSV_STAGE_TRIED; ++k)
      EXPECT_EQ(heard.told[k].index, k);
    ASSERT_GT(k, 0U);
    EXPECT_NE(heard.told[k - 1].status, TSV_STATUS_APPLIED);  // what failed
    // Then only the rollback's: what it put back, newest first, then what
    // was not tried, in patch order. The last event of each entry stands.
    std::map<std::size_t, int> last;
    for (std::size_t i = 0; i < heard.told.size(); ++i) {
      const Heard::Told& told = heard.told[i];
      last[told.index] = told.status;
      if (i < k) continue;
      EXPECT_EQ(told.stage, TSV_STAGE_UNDONE);
      const Heard::Told& before = heard.told[i - 1];
      if (told.status == TSV_STATUS_NOT_APPLIED && before.status == TSV_STATUS_NOT_APPLIED) {
        EXPECT_EQ(told.index, before.index + 1);
      } else if (told.status != TSV_STATUS_NOT_APPLIED && i > k) {
        EXPECT_LT(told.index, before.index);
      }
    }
    ASSERT_EQ(last.size(), 2U);
    for (const auto& [index, status] : last) {
      EXPECT_NE(status, TSV_STATUS_APPLIED) << index;  // each was put back, or not tried
    }
    EXPECT_EQ(tree_of(*fs), tree_of(*seeded(c)));
  }
  EXPECT_GT(rolled_back_runs, 0U);
}

// A run told to stop leaves the entry it was writing as it was, and tries
// nothing after it; what it had put in place stays: told to stop at the
// first event, which comes once x.bin's group (with sub/y.bin) is in place,
// the group stays applied, and with nothing left to try the run ends as
// done.
TEST(LibraryFileSystemTest, ARunToldToStopLeavesWhatItWasWriting) {
  const Case c = cases()[0];  // classic: x.bin, then sub/y.bin
  struct Stop {
    std::size_t after;  // events
    std::vector<int> statuses;
    bool x_new, y_new;
    int result;
  };
  for (const Stop& stop : {Stop{0, {TSV_STATUS_STOPPED}, false, false, TSV_E_STOPPED},
                           Stop{1, {TSV_STATUS_APPLIED, TSV_STATUS_APPLIED}, true, true, TSV_OK}}) {
    SCOPED_TRACE("stop after " + std::to_string(stop.after));
    auto fs = seeded(c);
    const tsv_file_system table = file_system_table(*fs);
    Heard heard{fs.get()};
    heard.stop_after = stop.after;
    const tsv_options options = heard.options(&table, 1);
    Patch opened(c.patch);
    EXPECT_EQ(tsv_apply(opened.handle, "root", &options), stop.result);
    std::vector<int> statuses;
    for (const Heard::Told& told : heard.told) statuses.push_back(told.status);
    EXPECT_EQ(statuses, stop.statuses);
    EXPECT_EQ(fs->read("x.bin") != c.before.at("x.bin"), stop.x_new);
    EXPECT_EQ(fs->read("sub/y.bin") != c.before.at("sub/y.bin"), stop.y_new);
  }
}

TEST(LibraryFileSystemTest, APatchCountsItsFileEntriesAndOperations) {
  struct Count {
    std::size_t file_entries, operations;
  };
  const std::vector<Case> all = cases();
  for (const auto& [c, count] : {std::pair{all[0], Count{2, 0}}, std::pair{all[2], Count{0, 5}}}) {
    SCOPED_TRACE(c.name);
    Patch opened(c.patch);
    std::size_t file_entries = 99, operations = 99;
    ASSERT_EQ(tsv_patch_count(opened.handle, &file_entries, &operations), TSV_OK);
    EXPECT_EQ(file_entries, count.file_entries);
    EXPECT_EQ(operations, count.operations);
    EXPECT_EQ(tsv_patch_count(nullptr, &file_entries, &operations), TSV_E_ARGUMENT);
  }
}

// A patch that is only in the host's file system is read, and its private
// copy made beside it, through the host's table.
TEST(LibraryFileSystemTest, APatchOpenedThroughATableIsCopiedThroughIt) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    auto fs = seeded(c);
    fs->put_file("u.patch", c.patch);
    const tsv_file_system table = file_system_table(*fs);
    tsv_options options;
    tsv_options_init(&options);
    options.file_system = &table;
    const std::size_t first = fs->operations().size();
    tsv_patch* patch = nullptr;
    ASSERT_EQ(tsv_patch_open_path_with("u.patch", &options, &patch), TSV_OK);
    bool copied = false;
    for (std::size_t k = first; k < fs->operations().size(); ++k)
      copied |= fs->operations()[k].name == "Folder::create_temp";
    EXPECT_TRUE(copied);
    fs->put_file("u.patch", "written over meanwhile");
    EXPECT_EQ(tsv_apply(patch, "root", &options), TSV_OK);
    tsv_patch_close(patch);
    EXPECT_EQ(tsv_patch_open_path("u.patch", &patch), TSV_E_OPEN);  // not on the platform's
  }
}

// Whether a file entry's writing began is told apart from whether it
// failed: the programs end its bar with a new line on the first.
TEST(LibraryFileSystemTest, AnEventSaysWhetherAFileEntrysWritingBegan) {
  const Case c = cases()[0];  // classic: x.bin, then sub/y.bin
  struct Began {
    int status, began_writing, write_failed;
    bool operator==(const Began&) const = default;
  };
  // Each entry on its own, the second refused before writing.
  const auto applied = [&](std::optional<std::size_t> failing, std::vector<Began>* told) {
    auto fs = seeded(c);
    fs->put_file("sub/y.bin", "not the file the patch was made for");
    if (failing) fs->fail_at(*failing, test::Fault::failed);
    const tsv_file_system table = file_system_table(*fs);
    tsv_options options;
    tsv_options_init(&options);
    options.file_system = &table;
    options.partial = 1;
    options.user = told;
    options.event = [](void* user, const tsv_event* event) {
      static_cast<std::vector<Began>*>(user)->push_back(
          {event->status, event->began_writing, event->write_failed});
    };
    Patch opened(c.patch);
    (void)tsv_apply(opened.handle, "root", &options);
    return fs;
  };
  std::vector<Began> told;
  const auto clean = applied(std::nullopt, &told);
  EXPECT_EQ(told, (std::vector<Began>{{TSV_STATUS_APPLIED, 1, 0}, {TSV_STATUS_MISMATCH, 0, 0}}));
  std::size_t write = 0;
  while (write < clean->operations().size() && clean->operations()[write].name != "File::write_at") ++write;
  ASSERT_LT(write, clean->operations().size());
  told.clear();
  applied(write + 1, &told);
  EXPECT_EQ(told, (std::vector<Began>{{TSV_STATUS_FAILED, 1, 1}, {TSV_STATUS_MISMATCH, 0, 0}}));
}

// The lines a run's events draw, as the engine draws them on its console.
TEST(LibraryFileSystemTest, RunLinesDrawTheEnginesLines) {
  struct Told {
    const char* name;
    int kind, status, began_writing, write_failed;
    const char* out;
    const char* err;
  };
  for (const Told& t : {
           Told{"applied", TSV_KIND_FILE_ENTRY, TSV_STATUS_APPLIED, 1, 0, "\nPatching a complete.\n", ""},
           Told{"failed writing", TSV_KIND_FILE_ENTRY, TSV_STATUS_FAILED, 1, 1, "\n",
                "Could not write a: why.\n"},
           Told{"refused", TSV_KIND_FILE_ENTRY, TSV_STATUS_MISSING, 0, 0, "", "Skipping a: it is missing.\n"},
           Told{"an operation", TSV_KIND_ADD_FILE, TSV_STATUS_APPLIED, 0, 0, "Patching a complete.\n", ""},
       }) {
    SCOPED_TRACE(t.name);
    std::ostringstream out, err;
    RunLines lines(out, err, 1, true, nullptr, true);
    const std::string reason = "why";
    const tsv_event event{
        t.kind,        t.status,       "a", 1, "", 0, 0, TSV_STAGE_TRIED, t.write_failed, reason.c_str(),
        reason.size(), t.began_writing};
    lines.event(event);
    EXPECT_EQ(out.str(), t.out);
    EXPECT_EQ(err.str(), t.err);
  }
}

}  // namespace
}  // namespace tessiver
