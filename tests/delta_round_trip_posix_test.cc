// A delta patch through the real programs, from create to apply and back to
// restore: the tree it makes is the new tree, and the tree restore leaves is
// the old one.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>

#include "delta/codec.h"
#include "delta_fixture.h"
#include "test_support.h"

namespace tessiver {
namespace {

namespace fs = std::filesystem;

// What a tree holds, name by name: "file MODE SIZE bytes, hash HASH",
// "link TEXT" or "folder MODE". Backups, and whatever is inside a kept folder, are left
// out.
using Tree = std::map<std::string, std::string>;

bool is_backup(const fs::path& relative) {
  for (const fs::path& part : relative) {
    if (part.string().ends_with(".bak")) return true;
  }
  return false;
}

Tree tree_of(const std::string& root) {
  Tree tree;
  for (const fs::directory_entry& entry : fs::recursive_directory_iterator(root)) {
    // Lexically: fs::relative() would resolve a link kept as a backup.
    const fs::path relative = entry.path().lexically_relative(root);
    if (is_backup(relative)) continue;
    struct stat info {};
    EXPECT_EQ(::lstat(entry.path().c_str(), &info), 0);
    const std::string mode = std::to_string(info.st_mode & 07777);
    if (S_ISLNK(info.st_mode)) {
      tree[relative] = "link " + fs::read_symlink(entry.path()).string();
    } else if (S_ISDIR(info.st_mode)) {
      tree[relative] = "folder " + mode;
    } else {
      const std::string bytes = test::read_file(entry.path());
      tree[relative] = "file " + mode + " " + std::to_string(bytes.size()) + " bytes, hash " +
                       std::to_string(std::hash<std::string>()(bytes));
    }
  }
  return tree;
}

void write_mode(const std::string& path, const std::string& bytes, unsigned mode) {
  fs::create_directories(fs::path(path).parent_path());
  test::write_file(path, bytes);
  ::chmod(path.c_str(), mode);
}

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

// A name that changes kind between OLD and NEW: the patch create writes is
// examined as the operations before each one leave the tree, so verify on
// OLD says ready, and both appliers make NEW.
TEST(DeltaChangeOfKind, EveryPatchCreateWritesVerifiesReadyAndApplies) {
  struct Case {
    const char* what;
    std::function<void(const std::string& old_root, const std::string& new_root)> make;
  };
  const std::vector<Case> cases = {
      {"a file x becomes a folder holding x/y",
       [](const std::string& old_root, const std::string& new_root) {
         write_mode(old_root + "/x", "was a file", 0644);
         write_mode(new_root + "/x/y", "inside", 0644);
       }},
      {"a link d becomes a folder holding d/f",
       [](const std::string& old_root, const std::string& new_root) {
         for (const std::string& root : {old_root, new_root}) write_mode(root + "/t", "target", 0644);
         fs::create_symlink("t", old_root + "/d");
         write_mode(new_root + "/d/f", "inside", 0644);
       }},
      {"a link a is replaced by a file a",
       [](const std::string& old_root, const std::string& new_root) {
         for (const std::string& root : {old_root, new_root}) write_mode(root + "/t", "target", 0644);
         fs::create_symlink("t", old_root + "/a");
         write_mode(new_root + "/a", "now a file", 0644);
       }},
      {"a link lib.so becomes a file with its target's bytes",
       [](const std::string& old_root, const std::string& new_root) {
         const std::string library = pattern(30000, 4);
         for (const std::string& root : {old_root, new_root}) write_mode(root + "/lib.so.1", library, 0755);
         fs::create_symlink("lib.so.1", old_root + "/lib.so");
         write_mode(new_root + "/lib.so", library, 0755);
       }},
      {"a file becomes a link",
       [](const std::string& old_root, const std::string& new_root) {
         for (const std::string& root : {old_root, new_root}) write_mode(root + "/t", "target", 0644);
         write_mode(old_root + "/f", "was a file", 0644);
         fs::create_symlink("t", new_root + "/f");
       }},
      {"a folder becomes a link",
       [](const std::string& old_root, const std::string& new_root) {
         for (const std::string& root : {old_root, new_root}) write_mode(root + "/t/kept.txt", "kept", 0644);
         write_mode(old_root + "/dir/inner.txt", "inner", 0644);
         write_mode(old_root + "/dir/sub/deep.txt", "deep", 0644);
         fs::create_symlink("t", new_root + "/dir");
       }},
      {"a folder becomes a file",
       [](const std::string& old_root, const std::string& new_root) {
         write_mode(old_root + "/dir/inner.txt", "inner", 0644);
         write_mode(old_root + "/dir/sub/deep.txt", "deep", 0644);
         fs::create_directories(old_root + "/dir/empty");
         write_mode(new_root + "/dir", "now a file", 0644);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    test::ScratchDir dir;
    fs::create_directories(dir / "old");
    fs::create_directories(dir / "new");
    c.make(dir / "old", dir / "new");
    const std::string patch = dir / "d.patch";
    const test::RunResult made = test::run_maker({"create", dir / "old", dir / "new", "-o", patch});
    ASSERT_EQ(made.exit_code, 0) << made.err;
    const Tree new_tree = tree_of(dir / "new");

    const test::RunResult verified = test::run_maker({"verify", patch, "--dir", dir / "old", "--json"});
    EXPECT_EQ(verified.exit_code, 0) << verified.out << verified.err;
    EXPECT_EQ(nlohmann::json::parse(verified.out)["result"], "ready") << verified.out;

    const std::vector<std::pair<const char*, std::function<test::RunResult(const std::string&)>>> ways = {
        {"tessiver-make apply",
         [&](const std::string& work) {
           return test::run_maker({"apply", patch, "--dir", work});
         }},
        {"the menu",
         [&](const std::string& work) {
           return test::run_tessiver({patch}, {.cwd = work, .input = "1\n3\n"});
         }},
    };
    for (const auto& [way, apply] : ways) {
      SCOPED_TRACE(way);
      const std::string work = dir / "work";
      fs::remove_all(work);
      fs::copy(dir / "old", work, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
      const test::RunResult applied = apply(work);
      EXPECT_EQ(applied.exit_code, 0) << applied.out << applied.err;
      EXPECT_EQ(tree_of(work), new_tree);
    }
  }
}

// A patch whose streams are damaged but whose sizes hold: verify decodes
// every stream it would use and says so (exit 1), and apply, which writes
// the first file before it finds the damage, rolls back and exits 1, as
// something was written.
TEST(DeltaDamagedStreams, VerifyFindsThemAndApplyRollsBackWithExitOne) {
  const std::string compressible(200000, 'z');
  EncodedStream zstd = encode_stream(compressible, 3);
  ASSERT_EQ(zstd.codec, Codec::zstd);
  zstd.stored.resize(zstd.stored.size() - 5);  // cut short
  OperationToWrite flipped = with_file(op(OperationKind::add_file, "b.txt"), "", "the added file's bytes");
  flipped.content = ContentKind::whole;
  flipped.streams = {stored("the added file's bytes")};
  flipped.streams[0].stored[4] ^= 0x01;
  OperationToWrite cut = with_file(op(OperationKind::add_file, "big.bin"), "", compressible);
  cut.content = ContentKind::whole;
  cut.streams = {zstd};
  OperationToWrite delta = update_a();
  delta.streams[2].stored[0] ^= 0x20;  // the extra stream
  struct Case {
    const char* what;
    OperationToWrite damaged;
  };
  for (const Case& c :
       {Case{"a flipped byte in an added file's stream", flipped}, Case{"a zstd stream cut short", cut},
        Case{"a flipped byte in a delta's extra", delta}}) {
    SCOPED_TRACE(c.what);
    test::ScratchDir dir;
    OperationToWrite first = with_file(op(OperationKind::add_file, "first.txt"), "", "written first");
    first.content = ContentKind::whole;
    first.streams = {stored("written first")};
    test::write_file(dir / "d.patch", delta_patch({first, c.damaged}));
    write_mode(dir / "old/a.txt", "old contents here", 0644);
    const Tree before = tree_of(dir / "old");

    const test::RunResult verified = test::run_maker({"verify", dir / "d.patch", "--dir", dir / "old"});
    EXPECT_EQ(verified.exit_code, 1) << verified.out << verified.err;
    EXPECT_NE(verified.out.find(": result mismatch: its data in the patch is damaged"), std::string::npos)
        << verified.out;
    const test::RunResult json = test::run_maker({"verify", dir / "d.patch", "--dir", dir / "old", "--json"});
    EXPECT_EQ(nlohmann::json::parse(json.out)["result"], "damaged") << json.out;

    const test::RunResult applied = test::run_maker({"apply", dir / "d.patch", "--dir", dir / "old"});
    EXPECT_EQ(applied.exit_code, 1) << applied.out << applied.err;
    EXPECT_NE(applied.out.find("first.txt: rolled back"), std::string::npos) << applied.out;
    EXPECT_EQ(tree_of(dir / "old"), before);
  }
}

// Names are walked once, each folder opened from the one before it: an add
// a thousand folders deep verifies, applies and restores; a name deeper or
// longer than the system holds is refused by its name before anything is
// looked up.
TEST(DeltaDeepNames, ADeepAddAppliesAndANameBeyondTheLimitsIsRefused) {
  const auto deep = [](std::size_t folders, const std::string& part) {
    std::string name;
    for (std::size_t i = 0; i < folders; ++i) name += part + "/";
    return name + "f.txt";
  };
  const auto add = [](const std::string& name) {
    OperationToWrite o = with_file(op(OperationKind::add_file, name), "", "deep down");
    o.content = ContentKind::whole;
    o.streams = {stored("deep down")};
    return o;
  };
  {
    SCOPED_TRACE("a thousand folders deep");
    test::ScratchDir dir;
    fs::create_directories(dir / "root");
    const std::string name = deep(1000, "d");
    test::write_file(dir / "d.patch", delta_patch({add(name)}));
    const test::RunResult verified = test::run_maker({"verify", dir / "d.patch", "--dir", dir / "root"});
    EXPECT_EQ(verified.exit_code, 0) << verified.out << verified.err;
    const test::RunResult applied = test::run_maker({"apply", dir / "d.patch", "--dir", dir / "root"});
    EXPECT_EQ(applied.exit_code, 0) << applied.out << applied.err;
    ASSERT_EQ(test::read_file(dir / "root/" + name), "deep down");
    const test::RunResult restored = test::run_maker({"restore", dir / "d.patch", "--dir", dir / "root"});
    EXPECT_EQ(restored.exit_code, 0) << restored.out << restored.err;
    EXPECT_FALSE(fs::exists(dir / "root/" + name));
  }
  struct Case {
    const char* what;
    std::string name;
    const char* reason;
  };
  const std::vector<Case> refused = {
      {"deeper than the system holds", deep(1100, "d"),
       "it lies deeper than this system allows (1100 folders on its way, at most 1024)"},
      {"longer than the system holds", deep(20, std::string(250, 'n')),
       "its name is longer than this system allows (5025 bytes, at most 4095)"},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.what);
    test::ScratchDir dir;
    fs::create_directories(dir / "root");
    test::write_file(dir / "d.patch", delta_patch({add(c.name)}));
    for (const char* command : {"verify", "apply"}) {
      const test::RunResult run = test::run_maker({command, dir / "d.patch", "--dir", dir / "root", "-v"});
      EXPECT_EQ(run.exit_code, 3) << command << ": " << run.out << run.err;
      EXPECT_NE((run.out + run.err).find(c.reason), std::string::npos)
          << command << ": " << run.out << run.err;
    }
    EXPECT_TRUE(fs::is_empty(dir / "root"));
  }
}

}  // namespace
}  // namespace tessiver
