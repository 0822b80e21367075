// The library's runs through a file-system table the host brings: the
// tests' fault double behind a tsv_file_system, so that each call the
// engine makes crosses the C table and can be made to fail.
#include <gtest/gtest.h>

#include <cstddef>
#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "apply_fixture.h"
#include "delta_fixture.h"
#include "fault_file_system.h"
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

}  // namespace
}  // namespace tessiver
