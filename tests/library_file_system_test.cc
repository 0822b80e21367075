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
#include "tessiver.h"
#include "test_support.h"

namespace tessiver {
namespace {

using test::FaultFileSystem;

// The fault double as the host's table: handles are the double's own
// folders and files.
Folder& folder_of(tsv_fs_folder* handle) { return *reinterpret_cast<Folder*>(handle); }
File& file_of(tsv_fs_file* handle) { return *reinterpret_cast<File*>(handle); }
File* file_or_null(tsv_fs_file* handle) { return reinterpret_cast<File*>(handle); }
tsv_fs_folder* folder_handle(std::unique_ptr<Folder> folder) {
  return reinterpret_cast<tsv_fs_folder*>(folder.release());
}
tsv_fs_file* file_handle(std::unique_ptr<File> file) {
  return reinterpret_cast<tsv_fs_file*>(file.release());
}
std::string text(const char* bytes, size_t length) { return std::string(bytes, length); }

void put(const tsv_fs_sink* sink, const std::string& bytes) {
  sink->put(sink->context, bytes.data(), bytes.size());
}

int code(const Status& status, const tsv_fs_sink* message) {
  if (status.ok()) return TSV_FS_OK;
  put(message, status.message());
  switch (status.code()) {
    case StatusCode::not_found:
      return TSV_FS_NOT_FOUND;
    case StatusCode::not_regular:
      return TSV_FS_NOT_REGULAR;
    case StatusCode::outside:
      return TSV_FS_OUTSIDE;
    case StatusCode::changed:
      return TSV_FS_CHANGED;
    case StatusCode::not_supported:
      return TSV_FS_NOT_SUPPORTED;
    default:
      return TSV_FS_FAILED;
  }
}

FileIdentity identity(const tsv_fs_identity* host) {
  FileIdentity out;
  out.device = host->device, out.file_id = host->file_id, out.size = host->size;
  out.modified_ns = host->modified_ns, out.changed_ns = host->changed_ns, out.links = host->links;
  return out;
}
tsv_fs_identity host_identity(const FileIdentity& id) {
  return {id.device, id.file_id, id.size, id.modified_ns, id.changed_ns, id.links};
}

tsv_file_system table_of(FaultFileSystem& fs) {
  tsv_file_system t{};
  t.version = TSV_FILE_SYSTEM_VERSION;
  t.user = &fs;
  t.open_root = [](void* user, const char* path, size_t length, tsv_fs_folder** root, const tsv_fs_sink* m) {
    std::unique_ptr<Folder> folder;
    const int result = code(static_cast<FaultFileSystem*>(user)->open_root(text(path, length), &folder), m);
    *root = folder_handle(std::move(folder));
    return result;
  };
  t.close_folder = [](void*, tsv_fs_folder* folder) { delete &folder_of(folder); };
  t.close_file = [](void*, tsv_fs_file* file) { delete &file_of(file); };
  t.lock = [](void*, tsv_fs_file* f, const tsv_fs_sink* m) { return code(file_of(f).lock(), m); };
  t.identity = [](void*, tsv_fs_file* f, tsv_fs_identity* out, const tsv_fs_sink* m) {
    FileIdentity id;
    const int result = code(file_of(f).identity(&id), m);
    *out = host_identity(id);
    return result;
  };
  t.read_at = [](void*, tsv_fs_file* f, uint64_t offset, void* buffer, size_t size, size_t* got,
                 const tsv_fs_sink* m) {
    return code(file_of(f).read_at(offset, static_cast<std::uint8_t*>(buffer), size, got), m);
  };
  t.stream = [](void*, tsv_fs_file* f, const tsv_fs_sink* visit, tsv_fs_file* copy, int* copy_result,
                const tsv_fs_sink* copy_message, uint64_t* size, const tsv_fs_sink* m) {
    const StreamResult result = file_of(f).stream(
        [visit](const std::uint8_t* data, std::size_t n) { visit->put(visit->context, data, n); },
        file_or_null(copy));
    *copy_result = code(result.copy, copy_message);
    *size = result.size;
    return code(result.read, m);
  };
  t.write_at = [](void*, tsv_fs_file* f, uint64_t offset, const void* data, size_t size,
                  const tsv_fs_sink* m) {
    return code(file_of(f).write_at(offset, static_cast<const std::uint8_t*>(data), size), m);
  };
  t.copy_metadata_from = [](void*, tsv_fs_file* f, tsv_fs_file* source, int drop, const tsv_fs_sink* m) {
    return code(file_of(f).copy_metadata_from(file_of(source), drop != 0), m);
  };
  t.use_default_permissions = [](void*, tsv_fs_file* f, const tsv_fs_sink* m) {
    return code(file_of(f).use_default_permissions(), m);
  };
  t.sync = [](void*, tsv_fs_file* f, const tsv_fs_sink* m) { return code(file_of(f).sync(), m); };
  t.permissions = [](void*, tsv_fs_file* f, uint32_t* mode, const tsv_fs_sink* m) {
    return code(file_of(f).permissions(mode), m);
  };
  t.set_permissions = [](void*, tsv_fs_file* f, uint32_t mode, const tsv_fs_sink* m) {
    return code(file_of(f).set_permissions(mode), m);
  };
  t.privileges = [](void*, tsv_fs_file* f, const tsv_fs_sink* record, const tsv_fs_sink* m) {
    std::string got;
    const int result = code(file_of(f).privileges(&got), m);
    put(record, got);
    return result;
  };
  t.set_privileges = [](void*, tsv_fs_file* f, const char* record, size_t length, const tsv_fs_sink* m) {
    return code(file_of(f).set_privileges(text(record, length)), m);
  };
  t.open = [](void*, tsv_fs_folder* d, const char* leaf, size_t n, tsv_fs_file** file, const tsv_fs_sink* m) {
    std::unique_ptr<File> opened;
    const int result = code(folder_of(d).open(text(leaf, n), &opened), m);
    *file = file_handle(std::move(opened));
    return result;
  };
  t.identity_of = [](void*, tsv_fs_folder* d, const char* leaf, size_t n, tsv_fs_identity* out,
                     const tsv_fs_sink* m) {
    FileIdentity id;
    const int result = code(folder_of(d).identity_of(text(leaf, n), &id), m);
    *out = host_identity(id);
    return result;
  };
  t.may_write = [](void*, tsv_fs_folder* d, const char* leaf, size_t n, const tsv_fs_sink* m) {
    return code(folder_of(d).may_write(text(leaf, n)), m);
  };
  t.create_temp = [](void*, tsv_fs_folder* d, tsv_fs_file** file, const tsv_fs_sink* m) {
    std::unique_ptr<File> made;
    const int result = code(folder_of(d).create_temp(&made), m);
    *file = file_handle(std::move(made));
    return result;
  };
  t.replace = [](void*, tsv_fs_folder* d, tsv_fs_file* fresh, tsv_fs_file* old,
                 const tsv_fs_identity* checked, const char* leaf, size_t n, const char* backup,
                 size_t backup_n, tsv_fs_file* copy, const tsv_fs_sink* m) {
    return code(folder_of(d).replace(file_of(fresh), file_of(old), identity(checked), text(leaf, n),
                                     text(backup, backup_n), file_or_null(copy)),
                m);
  };
  t.install = [](void*, tsv_fs_folder* d, tsv_fs_file* fresh, const char* leaf, size_t n,
                 const tsv_fs_sink* m) {
    return code(folder_of(d).install(file_of(fresh), text(leaf, n)), m);
  };
  t.move = [](void*, tsv_fs_folder* d, tsv_fs_file* f, const tsv_fs_identity* checked, const char* from,
              size_t from_n, const char* to, size_t to_n, const tsv_fs_sink* m) {
    return code(folder_of(d).move(file_of(f), identity(checked), text(from, from_n), text(to, to_n)), m);
  };
  t.sync_folder = [](void*, tsv_fs_folder* d, const tsv_fs_sink* m) { return code(folder_of(d).sync(), m); };
  t.find_target = [](void*, tsv_fs_folder* d, const char* name, size_t n, tsv_fs_folder** found,
                     const tsv_fs_sink* leaf, const tsv_fs_sink* m) {
    std::unique_ptr<Folder> folder;
    std::string got;
    const int result = code(folder_of(d).find_target(text(name, n), &folder, &got), m);
    put(leaf, got);
    *found = folder_handle(std::move(folder));
    return result;
  };
  t.may_name = [](void*, tsv_fs_folder* d, const char* leaf, size_t n, const tsv_fs_sink* m) {
    return code(folder_of(d).may_name(text(leaf, n)), m);
  };
  t.kind_of = [](void*, tsv_fs_folder* d, const char* leaf, size_t n, int* kind, const tsv_fs_sink* m) {
    NameKind got = NameKind::other;
    const int result = code(folder_of(d).kind_of(text(leaf, n), &got), m);
    *kind = got == NameKind::file     ? TSV_FS_KIND_FILE
            : got == NameKind::folder ? TSV_FS_KIND_FOLDER
            : got == NameKind::link   ? TSV_FS_KIND_LINK
                                      : TSV_FS_KIND_OTHER;
    return result;
  };
  t.install_new = [](void*, tsv_fs_folder* d, tsv_fs_file* fresh, const char* leaf, size_t n,
                     const tsv_fs_sink* m) {
    return code(folder_of(d).install_new(file_of(fresh), text(leaf, n)), m);
  };
  t.make_folder = [](void*, tsv_fs_folder* d, const char* leaf, size_t n, const tsv_fs_sink* m) {
    return code(folder_of(d).make_folder(text(leaf, n)), m);
  };
  t.folder_permissions = [](void*, tsv_fs_folder* d, const char* leaf, size_t n, uint32_t* mode,
                            const tsv_fs_sink* m) {
    return code(folder_of(d).folder_permissions(text(leaf, n), mode), m);
  };
  t.set_folder_permissions = [](void*, tsv_fs_folder* d, const char* leaf, size_t n, uint32_t mode,
                                const tsv_fs_sink* m) {
    return code(folder_of(d).set_folder_permissions(text(leaf, n), mode), m);
  };
  t.remove_folder = [](void*, tsv_fs_folder* d, const char* leaf, size_t n, const tsv_fs_identity* checked,
                       const tsv_fs_sink* m) {
    return code(folder_of(d).remove_folder(text(leaf, n), identity(checked)), m);
  };
  t.names = [](void*, tsv_fs_folder* d, const tsv_fs_sink* names, const tsv_fs_sink* m) {
    std::vector<std::string> got;
    const int result = code(folder_of(d).names(&got), m);
    for (const std::string& name : got) put(names, name);
    return result;
  };
  t.rename_folder = [](void*, tsv_fs_folder* d, const char* from, size_t from_n,
                       const tsv_fs_identity* checked, const char* to, size_t to_n, const tsv_fs_sink* m) {
    return code(folder_of(d).rename_folder(text(from, from_n), identity(checked), text(to, to_n)), m);
  };
  t.make_link = [](void*, tsv_fs_folder* d, const char* leaf, size_t n, const char* link, size_t link_n,
                   const tsv_fs_sink* m) {
    return code(folder_of(d).make_link(text(leaf, n), text(link, link_n)), m);
  };
  t.read_link = [](void*, tsv_fs_folder* d, const char* leaf, size_t n, const tsv_fs_sink* link,
                   const tsv_fs_sink* m) {
    std::string got;
    const int result = code(folder_of(d).read_link(text(leaf, n), &got), m);
    put(link, got);
    return result;
  };
  t.rename_checked = [](void*, tsv_fs_folder* d, const char* from, size_t from_n,
                        const tsv_fs_identity* checked, const char* to, size_t to_n, const tsv_fs_sink* m) {
    return code(folder_of(d).rename_checked(text(from, from_n), identity(checked), text(to, to_n)), m);
  };
  t.rename_checked_new = [](void*, tsv_fs_folder* d, const char* from, size_t from_n,
                            const tsv_fs_identity* checked, const char* to, size_t to_n,
                            const tsv_fs_sink* m) {
    return code(folder_of(d).rename_checked_new(text(from, from_n), identity(checked), text(to, to_n)), m);
  };
  t.remove_name = [](void*, tsv_fs_folder* d, const char* leaf, size_t n, const tsv_fs_identity* checked,
                     const tsv_fs_sink* m) {
    return code(folder_of(d).remove_name(text(leaf, n), identity(checked)), m);
  };
  t.find_folder = [](void*, tsv_fs_folder* d, const char* name, size_t n, tsv_fs_folder** found,
                     const tsv_fs_sink* m) {
    std::unique_ptr<Folder> folder;
    const int result = code(folder_of(d).find_folder(text(name, n), &folder), m);
    *found = folder_handle(std::move(folder));
    return result;
  };
  t.may_change_name = [](void*, tsv_fs_folder* d, const char* leaf, size_t n, const tsv_fs_sink* m) {
    return code(folder_of(d).may_change_name(text(leaf, n)), m);
  };
  t.open_folder = [](void*, tsv_fs_folder* d, const char* leaf, size_t n, tsv_fs_folder** found,
                     const tsv_fs_sink* m) {
    std::unique_ptr<Folder> folder;
    const int result = code(folder_of(d).open_folder(text(leaf, n), &folder), m);
    *found = folder_handle(std::move(folder));
    return result;
  };
  return t;
}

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
    const tsv_file_system table = table_of(*fs);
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
  tsv_file_system newer = table_of(*fs), lacking = table_of(*fs), bare = table_of(*fs);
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
          const tsv_file_system table = table_of(*fs);
          EXPECT_EQ(run(RunKind::apply, c.patch, "root", &table), TSV_OK);
        }
        *first = fs->operations().size();
        return fs;
      };
      std::size_t first = 0;
      auto clean = prepared(&first);
      const Tree start = tree_of(*clean);
      const tsv_file_system clean_table = table_of(*clean);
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
          const tsv_file_system table = table_of(*fs);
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
