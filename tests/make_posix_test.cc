// tessiver-make on real data: system executables, folders and links.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <random>
#include <sstream>

#include "crypto/digest.h"
#include "make/output.h"
#include "test_support.h"

namespace tessiver {
namespace {

namespace fs = std::filesystem;

// Removes the .bak files that Apply Patch left below `dir`.
void remove_backups(const std::string& dir) {
  // The paths are collected first and removed after the walk, because the standard leaves
  // unspecified whether a directory iterator notices files that vanish while it runs.
  std::vector<fs::path> backups;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    if (entry.path().extension() == ".bak") backups.push_back(entry.path());
  }
  for (const fs::path& backup : backups) fs::remove(backup);
}

// Compares by content, in two steps: each regular file under `a` must read the same at the same
// relative path under `b`, then the number of regular files must agree. Folders themselves are not
// compared, so an empty one makes no difference.
bool same_tree(const std::string& a, const std::string& b) {
  std::vector<std::string> names;
  for (const auto& entry : fs::recursive_directory_iterator(a)) {
    if (!entry.is_regular_file()) continue;
    const fs::path rel = entry.path().lexically_relative(a);
    if (test::read_file(entry.path()) != test::read_file(fs::path(b) / rel)) return false;
    names.push_back(rel);
  }
  // Adding is_regular_file() adds 0 or 1 per entry. Without this count a file that exists only in
  // `b`, such as a leftover backup, would go unnoticed.
  std::size_t count = 0;
  for (const auto& entry : fs::recursive_directory_iterator(b)) count += entry.is_regular_file();
  return count == names.size();
}

// OLD: a copy of some system executables in two folders; NEW: the same with
// bytes changed at many places in every other file.
class MakeRoundTrip : public testing::Test {
 protected:
  // Needs at least twelve fitting executables in /usr/bin. With fewer, the fatal assertion ends
  // SetUp and GoogleTest skips the test body.
  void SetUp() override {
    std::vector<fs::path> programs;
    for (const auto& entry : fs::directory_iterator("/usr/bin")) {
      std::error_code ec;
      // The symlink test has to come first, since is_regular_file() follows links and would accept
      // a link to a program. The error_code overloads keep an unreadable entry from throwing.
      if (entry.is_symlink(ec) || !entry.is_regular_file(ec)) continue;
      const auto size = entry.file_size(ec);
      // The lower bound also keeps `bytes.size() - 3000` below well above zero; that subtraction
      // is unsigned and would wrap around for a shorter file.
      if (!ec && size > 20000 && size < 400000 && ::access(entry.path().c_str(), R_OK) == 0) {
        programs.push_back(entry.path());
      }
    }
    // Directory order is unspecified, so sorting makes the choice of the first twelve the same for
    // every run on one system.
    std::sort(programs.begin(), programs.end());
    ASSERT_GE(programs.size(), 12u);
    programs.resize(12);

    fs::create_directories(dir / "old/tools");
    // The fixed seed gives the same changes to the same programs in each run, so a failure can be
    // repeated.
    std::mt19937_64 random(99);
    for (std::size_t i = 0; i < programs.size(); ++i) {
      // Indices 0, 3, 6 and 9 go to tools/, the other eight to the top folder. Names cannot
      // collide, as they all come from one folder.
      const std::string rel = (i % 3 == 0 ? "tools/" : "") + programs[i].filename().string();
      std::string bytes = test::read_file(programs[i]);
      test::write_file(dir / "old/" + rel, bytes);
      if (i % 2 == 0) {
        // The XOR value lies between 1 and 255, so each step alters its byte; only a second hit on
        // the same byte could undo it. The length stays as it was, which a patch requires.
        for (int k = 0; k < 25; ++k) bytes[random() % bytes.size()] ^= static_cast<char>(1 + random() % 255);
        // The largest start is size - 3001, so the last byte written, at + 2999, is still inside
        // the file.
        const std::size_t at = random() % (bytes.size() - 3000);
        for (std::size_t j = 0; j < 3000; ++j) bytes[at + j] = static_cast<char>(random());
      }
      // Counts the even indices, 0 to 10, which makes 6 of the 12 files.
      changed_ += i % 2 == 0;
      fs::create_directories(fs::path(dir / "new/" + rel).parent_path());
      test::write_file(dir / "new/" + rel, bytes);
    }
  }

  // TEST_F builds a new fixture for each test, so each test works on its own pair of trees.
  test::ScratchDir dir;
  // Number of files that differ between OLD and NEW, and so the number of entries the tests expect
  // in a patch: unchanged files get none.
  std::size_t changed_ = 0;
};

TEST_F(MakeRoundTrip, CreateApplyAndReverseGiveBackEachSideByteForByte) {
  // One run writes both directions: forward.patch turns OLD into NEW, back.patch turns NEW into
  // OLD.
  const test::RunResult made =
      test::run_maker({"create", dir / "old", dir / "new", "-o", dir / "forward.patch", "--reverse",
                       dir / "back.patch", "--version", "2.0", "--max-chunks", "8", "--format", "classic"});
  ASSERT_EQ(made.exit_code, 0) << made.err;
  EXPECT_EQ(made.err, "");
  // The patches are applied to a copy, because old and new are still needed as the references for
  // same_tree.
  fs::copy(dir / "old", dir / "target", fs::copy_options::recursive);

  const test::RunResult before = test::run_maker({"verify", dir / "forward.patch", "--dir", dir / "target"});
  EXPECT_EQ(before.exit_code, 0) << before.out << before.err;

  // The patch names its targets by relative path, so the program runs inside the target folder;
  // its choices come from standard input.
  const test::RunResult applied =
      test::run_tessiver({dir / "forward.patch"}, {.cwd = dir / "target", .input = "1\n3\n"});
  EXPECT_EQ(applied.err, "");
  // The backups must go before the comparison, since same_tree counts regular files and each .bak
  // would be one too many.
  remove_backups(dir / "target");
  EXPECT_TRUE(same_tree(dir / "target", dir / "new"));

  // This time the target folder is given as the working directory instead of --dir. Exit code 5
  // tells that the patch is already applied, which is different from a target that does not match.
  const test::RunResult after = test::run_maker({"verify", dir / "forward.patch", "--json"}, dir / "target");
  EXPECT_EQ(after.exit_code, 5);
  const nlohmann::json report = nlohmann::json::parse(after.out);
  EXPECT_EQ(report["ready"], false);
  ASSERT_EQ(report["entries"].size(), changed_);
  for (const auto& entry : report["entries"]) EXPECT_EQ(entry["status"], "already applied") << entry;

  const test::RunResult reversed =
      test::run_tessiver({dir / "back.patch"}, {.cwd = dir / "target", .input = "1\n3\n"});
  EXPECT_EQ(reversed.err, "");
  remove_backups(dir / "target");
  EXPECT_TRUE(same_tree(dir / "target", dir / "old"));
}

// Two runs over the same trees must agree to the byte, so nothing that varies between runs, such
// as the output's name, may get into the patch.
TEST_F(MakeRoundTrip, TheSameInputsGiveTheSameBytesAndInspectShowsEveryEntry) {
  for (const char* out : {"one.patch", "two.patch"}) {
    ASSERT_EQ(test::run_maker({"create", dir / "old", dir / "new", "-o", dir / out, "--url", "http://h/u",
                               "--format", "classic"})
                  .exit_code,
              0);
  }
  const std::string bytes = test::read_file(dir / "one.patch");
  EXPECT_EQ(bytes, test::read_file(dir / "two.patch"));

  const test::RunResult inspected = test::run_maker({"inspect", dir / "one.patch", "--json"});
  ASSERT_EQ(inspected.exit_code, 0) << inspected.err;
  const nlohmann::json report = nlohmann::json::parse(inspected.out);
  EXPECT_EQ(report["update_url"], "http://h/u");
  ASSERT_EQ(report["entries"].size(), changed_);
  std::vector<std::string> names;
  for (const auto& entry : report["entries"]) {
    names.push_back(entry["target_name"]);
    // The expected SHA-1 is that of the whole file in OLD, before patching, computed here
    // independently of the maker.
    EXPECT_EQ(entry["expected_sha1"], sha1_hex(test::to_bytes(test::read_file(dir / "old/" + names.back()))));
    // No --max-chunks is passed, so this checks the limit that holds without it.
    EXPECT_LE(entry["chunks"].get<int>(), 1000);
    // The 3000-byte run that SetUp overwrites in each changed file gives this lower bound.
    EXPECT_GE(entry["bytes_replaced"].get<int>(), 3000);
  }
  // The names were collected in report order, so this checks that entries are sorted by target
  // name.
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
}

TEST(Make, RefusesWhatOnlyOverwritingBytesCannotExpress) {
  test::ScratchDir dir;
  fs::create_directories(dir / "old/sub");
  fs::create_directories(dir / "new/sub");
  test::write_file(dir / "old/same.txt", "same");
  test::write_file(dir / "new/same.txt", "same");
  test::write_file(dir / "old/sub/longer.txt", "abc");
  test::write_file(dir / "new/sub/longer.txt", "abcd");
  // gone.txt and added.txt have the same content, but a rename is not recognised: each is reported
  // on its own side.
  test::write_file(dir / "old/gone.txt", "x");
  test::write_file(dir / "new/added.txt", "x");
  test::write_file(dir / "old/link", "x");
  ::symlink("same.txt", (dir / "new/link").c_str());
  const test::RunResult result =
      test::run_maker({"create", dir / "old", dir / "new", "-o", dir / "out.patch", "--format", "classic"});
  EXPECT_EQ(result.exit_code, 1);
  // All four problems are expected in one message, so a user sees them together; same.txt, equal
  // on both sides, is not mentioned.
  EXPECT_EQ(result.err,
            "tessiver-make: cannot express these changes, because a patch only overwrites bytes in place and "
            "keeps every file's length:\n"
            "  gone.txt: only in OLD\n"
            "  added.txt: only in NEW\n"
            "  link: a symbolic link\n"
            "  sub/longer.txt: its length differs (3 bytes in OLD, 4 in NEW)\n");
  EXPECT_FALSE(test::file_exists(dir / "out.patch"));
  EXPECT_FALSE(test::file_exists(dir / "out.patch.partial"));
}

}  // namespace
}  // namespace tessiver

namespace tessiver {
namespace {

// A file entry's chunks are read from NEW after the comparison: a file
// replaced or written in between, on either side, fails the patch, and no
// patch is left; one left alone is written.
TEST(MakeInputs, AFileThatChangedSinceItWasComparedFailsThePatch) {
  // `changed` names the side to disturb after the identities were taken, and `replaced` chooses
  // how: a different file under the same name, or new bytes in the same file.
  struct Case {
    const char* name;
    const char* changed;  // "" for none
    bool replaced;        // else written in place
  };
  const Case cases[] = {
      {"nothing changed", "", false},
      {"NEW replaced", "new", true},
      {"NEW written in place", "new", false},
      {"OLD replaced", "old", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::ScratchDir dir;
    test::write_file(dir / "old", "0123456789");
    test::write_file(dir / "new", "01234X6789");
    const FilePair pair{"f", dir / "old", dir / "new", 10};
    // The one difference is at offset 5, where '5' became 'X', hence the range of offset 5 and
    // length 1. The change holds a pointer to `pair`, which has to outlive it.
    FileChange change{&pair, {{5, 1}}, "old-sha1", "new-sha1"};
    // Both identities are taken before the disturbance below; taken after it, they would describe
    // the changed file and there would be nothing to detect.
    ASSERT_TRUE(identify_input(pair.old_path, &change.old_identity).ok());
    ASSERT_TRUE(identify_input(pair.new_path, &change.new_identity).ok());
    const std::string changed = *c.changed ? dir / c.changed : "";
    if (!changed.empty() && c.replaced) {
      // The replacement has the same 10 bytes of length, so the length alone cannot give it away.
      test::write_file(dir / "other", "01234Y6789");
      fs::rename(dir / "other", changed);
    } else if (!changed.empty()) {
      // A write in place moves the modification time, however soon.
      test::write_file(changed, "01234Z6789");
      const auto when = fs::last_write_time(changed);
      // File timestamps can be coarser than the time between two writes, so the time is moved on
      // by a full second to make the difference certain.
      fs::last_write_time(changed, when + std::chrono::seconds(1));
    }
    std::ostringstream unused;
    WrittenPatch written;
    const Status status =
        write_changes(dir / "p.patch", PatchHeader{}, {change}, true, "key", nullptr, unused, &written);
    // Success is expected in the first case only; in the others the patch must also be absent from
    // the folder.
    EXPECT_EQ(status.ok(), changed.empty()) << status.message();
    EXPECT_EQ(test::file_exists(dir / "p.patch"), changed.empty());
    if (!changed.empty()) {
      EXPECT_EQ(status.message(), "f: changed while it was being read; nothing was written");
    }
  }
}

// More small targets than a run flushes at once, in several folders: both
// front ends put every one in place byte for byte, each NAME.bak the
// original, no new file left under a temporary name, the lines in order.
TEST(ManySmallTargets, EveryGroupOfFlushedFilesEndsInPlaceByteForByte) {
  test::ScratchDir dir;
  constexpr int kFolders = 5;
  constexpr int kFiles = 150;
  std::mt19937_64 random(7);
  std::vector<std::string> names;
  for (int i = 0; i < kFiles; ++i) {
    // Starting at 1000 keeps the numbers four digits wide, f1000 to f1149, so sorting by text is
    // also sorting by number. The remainder spreads them over d0 to d4, 30 files each.
    const std::string rel = "d" + std::to_string(i % kFolders) + "/f" + std::to_string(1000 + i);
    std::string bytes(4096, '\0');
    for (char& byte : bytes) byte = static_cast<char>(random());
    fs::create_directories(fs::path(dir / "old/" + rel).parent_path());
    fs::create_directories(fs::path(dir / "new/" + rel).parent_path());
    test::write_file(dir / "old/" + rel, bytes);
    // One byte changes per file, at offsets 100 to 249, well inside the 4096. Each file has its
    // own offset and content, so a mix-up between targets would show.
    bytes[100 + i] ^= 0x5a;
    test::write_file(dir / "new/" + rel, bytes);
    names.push_back(rel);
  }
  ASSERT_EQ(test::run_maker({"create", dir / "old", dir / "new", "-o", dir / "p.patch"}).exit_code, 0);
  // The files were made by turns across the folders; sorting brings the names into the order in
  // which the output is expected to list them.
  std::sort(names.begin(), names.end());
  const auto expect_patched = [&](const std::string& target) {
    for (const std::string& rel : names) {
      EXPECT_EQ(test::read_file(target + "/" + rel), test::read_file(dir / "new/" + rel)) << rel;
      EXPECT_EQ(test::read_file(target + "/" + rel + ".bak"), test::read_file(dir / "old/" + rel)) << rel;
    }
    std::size_t files = 0;
    for (const auto& entry : fs::recursive_directory_iterator(target)) {
      // rfind with position 0 matches only at the start of the name, so npos means that the name
      // lacks this prefix.
      EXPECT_EQ(entry.path().filename().string().rfind(".tessiver-", 0), std::string::npos) << entry.path();
      files += entry.is_regular_file();
    }
    // With 150 targets and one backup each this is 300; any further file fails the check.
    EXPECT_EQ(files, 2 * names.size());
  };
  struct Case {
    const char* front_end;
    std::string line;  // the line that tells of NAME once it is in place
  };
  for (const Case& c : {Case{"tessiver-make", ": applied\n"}, Case{"tessiver", " complete.\n"}}) {
    SCOPED_TRACE(c.front_end);
    const std::string target = dir / (std::string(c.front_end) + "-target");
    fs::copy(dir / "old", target, fs::copy_options::recursive);
    // The std::string makes this a comparison of text; two const char pointers would be compared
    // by address.
    const test::RunResult ran =
        c.front_end == std::string("tessiver")
            ? test::run_tessiver({dir / "p.patch"}, {.cwd = target, .input = "1\n3\n"})
            : test::run_maker({"apply", dir / "p.patch", "--dir", target});
    EXPECT_EQ(ran.exit_code, 0) << ran.err;
    expect_patched(target);
    std::size_t at = 0;
    for (const std::string& rel : names) {
      // Each search starts where the previous line was found, so a line that comes too early in
      // the output is not found and fails the test.
      const std::size_t found = ran.out.find(rel + c.line, at);
      ASSERT_NE(found, std::string::npos) << rel << " in order in:\n" << ran.out;
      at = found;
    }
  }
}

}  // namespace
}  // namespace tessiver
