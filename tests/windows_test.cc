// What only the Windows build does: its command-line quoting, its rules for
// unsafe target names, its digest fed in several provider calls, the
// manifest of its programs, and a delta patch made on Linux applied and
// restored.
#include <windows.h>
// After windows.h, which it needs.
#include <shellapi.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>

#include "crypto/digest.h"
#include "platform/file_system.h"
#include "platform/win32_text.h"
#include "test_support.h"
#include "update/process_win32.h"

namespace tessiver {
namespace {

// CommandLineToArgvW returns the pointers and their strings in one block, so the strings are
// copied out before a single LocalFree.
std::vector<std::wstring> split_again(const std::wstring& line) {
  int count = 0;
  wchar_t** parts = CommandLineToArgvW(line.c_str(), &count);
  std::vector<std::wstring> args(parts, parts + count);
  LocalFree(parts);
  return args;
}

TEST(Windows, QuotedArgumentsComeBackUnchanged) {
  // The plain program name comes first because CommandLineToArgvW reads the first element by
  // simpler rules, in which a backslash does not escape a quote. The rest are the hard cases: an
  // empty argument vanishes unless quoted, and backslashes count double before a quote. The
  // argument a\"b, for example, has to be written with three backslashes before its quote.
  const std::vector<std::wstring> args = {
      L"curl.exe",   L"-s",
      L"--",         L"http://h/a b",
      L"",           L"\"",
      L"a\\\"b",     L"trailing\\",
      L"two\\\\",    L"\\\\server\\share\\",
      L"tab\there",  L"%PATH% ^& | < > ( )",
      L"\\\"\\\\\"", L"caf\u00e9 \u4e2d",
  };
  EXPECT_EQ(split_again(command_line_for(args)), args);
}

TEST(Windows, UnsafeTargetNames) {
  // An empty reason marks a name that is accepted. The pairs fix where each rule stops: "Com1.log"
  // is refused whatever its case or extension, but "com10" and "console.txt" are not device names.
  // "sub\..\..\a.bin" goes down one folder and up two, so it ends outside. Where two rules could
  // match, as for "C:\Windows\win.ini", the drive is the reason given.
  const struct {
    std::string name;
    const char* reason;
  } cases[] = {
      {"C:x", "the target name names a drive or a data stream"},
      {"C:\\Windows\\win.ini", "the target name names a drive or a data stream"},
      {"\\\\server\\share\\a", "the target name is an absolute path"},
      {"\\\\?\\C:\\a", "the target name is an absolute path"},
      {"\\\\.\\PhysicalDrive0", "the target name is an absolute path"},
      {"\\a.bin", "the target name is an absolute path"},
      {"a.bin:stream", "the target name names a drive or a data stream"},
      {"..\\a.bin", "the target name leads out of this folder"},
      {"sub\\..\\..\\a.bin", "the target name leads out of this folder"},
      {"sub/...", "the target name leads out of this folder"},
      {"CON", "the target name is a reserved device name"},
      {"sub\\nul.txt", "the target name is a reserved device name"},
      {"Com1.log", "the target name is a reserved device name"},
      {"lpt9", "the target name is a reserved device name"},
      {"bad\xff.bin", "the target name is not valid UTF-8"},
      {"sub\\a.bin", ""},
      {"console.txt", ""},
      {"com10", ""},
      {"caf\xc3\xa9.bin", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(check_target_name(c.name).message(), c.reason) << c.name;
}

TEST(Windows, DigestInSeveralProviderCallsEqualsOneCall) {
  Bytes content(100003);
  // i * 7 alone repeats every 256 bytes, so 4096-byte pieces would all look alike, and a repeated
  // or swapped one would not show. The second term breaks this up: byte 0 is 0, but byte 4096 is
  // 16.
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<std::uint8_t>(i * 7 + i / 251);
  const std::string whole = sha1_hex(content);
  ASSERT_EQ(whole.size(), 40u);
  // None of the larger pieces divides 100003 evenly, so the last call is a short one: 4096 leaves
  // 1699 bytes after 24 full pieces, and 65537 leaves 34466 after one.
  for (const std::size_t piece : {1u, 4096u, 65537u}) EXPECT_EQ(sha1_hex(content, piece), whole) << piece;
  // The checks above only compare the function with itself; this well-known digest of "abc" ties
  // it to SHA-1 proper.
  EXPECT_EQ(sha1_hex(Bytes{'a', 'b', 'c'}), "a9993e364706816aba3e25717850c26c9cd0d89d");
}

TEST(Windows, ProgramsDeclareThemselvesLongPathAware) {
  for (const char* program : {"tessiver", "tessiver-make"}) {
    SCOPED_TRACE(program);
    // Mapped as data, the program is neither run nor has its imports loaded, yet its resources can
    // be found.
    const HMODULE image = LoadLibraryExW(widen(test::program_path(program))->c_str(), nullptr,
                                         LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
    ASSERT_NE(image, nullptr);
    // Type 24 is RT_MANIFEST, and 1 is the ID under which a program carries its own manifest.
    const HRSRC found = FindResourceW(image, MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(24));
    ASSERT_NE(found, nullptr) << "no application manifest";
    const HGLOBAL loaded = LoadResource(image, found);
    // The resource is raw bytes with no terminating null, so its length has to come from
    // SizeofResource. The string is a copy and does not depend on the image staying loaded.
    const std::string manifest(static_cast<const char*>(LockResource(loaded)), SizeofResource(image, found));
    EXPECT_NE(manifest.find("<ws2:longPathAware>true</ws2:longPathAware>"), std::string::npos) << manifest;
    EXPECT_NE(manifest.find("level=\"asInvoker\""), std::string::npos);
    FreeLibrary(image);
  }
}

// The Windows maker writes delta patches as the Linux one does (the bytes are
// compared in delta_wine_e2e.sh), and auto still picks the classic patch
// where it is the smaller.
TEST(Windows, CreateMakesDeltaPatches) {
  test::ScratchDir dir;
  test::write_file(dir / "old.bin", "0123456789");
  // One byte differs, at offset 4. The two messages below tell the formats apart: operations for a
  // delta patch, chunks for a classic one.
  test::write_file(dir / "new.bin", "0123X56789");
  const test::RunResult delta =
      test::run_maker({"create", "old.bin", "new.bin", "-o", "d.patch", "--format", "delta"}, dir.path());
  EXPECT_EQ(delta.exit_code, 0) << delta.err;
  EXPECT_EQ(delta.out, "Wrote d.patch: a delta patch of 1 operation.\n");
  const test::RunResult automatic =
      test::run_maker({"create", "old.bin", "new.bin", "-o", "a.patch"}, dir.path());
  EXPECT_EQ(automatic.exit_code, 0) << automatic.err;
  EXPECT_EQ(automatic.out, "Wrote a.patch: 1 of 1 file changed, 1 chunk.\n");
}

// The trees of tests/data/make_delta_tree.sh, which made delta-tree.patch:
// name to bytes, a name ending in "/" a folder.
using Tree = std::map<std::string, std::string>;

// The lines "BEFORE I AFTER" for I from `from` to `to`, as seq(1) and echo
// write them.
std::string lines(int from, int to, const std::string& before, const std::string& after = "") {
  std::string out;
  for (int i = from; i <= to; ++i) out += before + std::to_string(i) + after + "\n";
  return out;
}

const char* const kChanges = " of a file that changes in the middle";

// Has to match, byte for byte, the tree the patch was made from. Folders have entries of their own
// even where a file implies them, because tree_at lists each folder it meets and the maps are
// compared whole.
Tree old_delta_tree() {
  const std::string all = lines(1, 200, "line ", kChanges);
  return {{"going/", ""},
          {"going/deeper/", ""},
          {"going/deeper/two.txt", "two\n"},
          {"going/one.txt", "one\n"},
          {"from/", ""},
          {"from/moved.txt", lines(1, 100, "moved line ")},
          {"from/stays.txt", "stays\n"},
          {"grows.txt", all},
          {"shrinks.txt", all},
          {"removed.txt", "removed\n"}};
}

Tree new_delta_tree() {
  return {{"empty-added/", ""},
          {"fresh/", ""},
          {"fresh/sub/", ""},
          {"fresh/sub/added.txt", "added in a new sub-folder\n"},
          {"from/", ""},
          {"from/stays.txt", "stays\n"},
          {"to/", ""},
          {"to/moved.txt", lines(1, 100, "moved line ")},
          {"grows.txt",
           lines(1, 100, "line ", kChanges) + "a line that was added\n" + lines(101, 200, "line ", kChanges)},
          {"shrinks.txt", lines(1, 50, "line ", kChanges) + lines(101, 200, "line ", kChanges)}};
}

void write_tree(const std::string& root, const Tree& tree) {
  // The map's order puts "from/" before "from/stays.txt", so a folder exists before its files are
  // written. The first folder made also creates the root.
  for (const auto& [name, bytes] : tree) {
    if (name.ends_with("/")) {
      std::filesystem::create_directories(root + "/" + name);
    } else {
      test::write_file(root + "/" + name, bytes);
    }
  }
}

// What stands beneath `root`; unless `everything` is asked for, backups,
// what kept folders hold and the journal of the runs left out.
Tree tree_at(const std::string& root, bool everything = false) {
  Tree tree;
  const std::filesystem::path base(root);
  for (auto it = std::filesystem::recursive_directory_iterator(base);
       it != std::filesystem::recursive_directory_iterator(); ++it) {
    // The generic form has forward slashes, as the keys of the trees do.
    const std::string name = std::filesystem::relative(it->path(), base).generic_string();
    if (!everything && (name.find(".bak") != std::string::npos || name.starts_with(".tessiver-journal-"))) {
      // This only saves the walk: what lies beneath has the same folder name in its path and would
      // be left out anyway.
      if (it->is_directory()) it.disable_recursion_pending();
      continue;
    }
    if (it->is_directory()) {
      tree[name + "/"] = "";
    } else {
      tree[name] = test::read_file(it->path().string());
    }
  }
  return tree;
}

TEST(Windows, ADeltaPatchMadeOnLinuxAppliesAndRestores) {
  const std::string patch = test::test_binary_dir() + "/test-data/delta-tree.patch";
  struct Way {
    const char* what;
    std::function<test::RunResult(const std::string& work)> apply;
  };
  // Both ways have to give the same tree, and the maker's restore has to undo either. The lambdas
  // hold `patch` by reference, so it has to outlive this list.
  const std::vector<Way> ways = {{"tessiver-make apply",
                                  [&](const std::string& work) {
                                    return test::run_maker({"apply", patch, "--dir", work});
                                  }},
                                 {"the menu", [&](const std::string& work) {
                                    return test::run_tessiver({patch}, {.cwd = work, .input = "1\n3\n"});
                                  }}};
  for (const Way& way : ways) {
    SCOPED_TRACE(way.what);
    // A new folder for each way, so that no backup or journal of the first run can affect the
    // second.
    test::ScratchDir dir;
    const std::string work = dir / "work";
    write_tree(work, old_delta_tree());
    const test::RunResult applied = way.apply(work);
    ASSERT_EQ(applied.exit_code, 0) << applied.out << applied.err;
    // Backups and the journal are left out here, since the restore below may still need them.
    EXPECT_EQ(tree_at(work), new_delta_tree());
    const test::RunResult restored = test::run_maker({"restore", patch, "--dir", work});
    ASSERT_EQ(restored.exit_code, 0) << restored.out << restored.err;
    // Nothing else is left: no backup, no folder made on the way, no journal.
    EXPECT_EQ(tree_at(work, true), old_delta_tree());
  }
}

}  // namespace
}  // namespace tessiver
