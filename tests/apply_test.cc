// Apply Patch, mostly through runs of the real binary in a scratch folder.
#include "apply/apply.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <random>
#include <thread>

#include "apply/fingerprint.h"
#include "apply/progress.h"
#include "apply/target_files.h"
#include "test_support.h"

namespace tessiver {
namespace {

using test::kMenu;

std::string sha1_of(const std::string& text) { return sha1_hex(test::to_bytes(text)); }

Chunk chunk(std::uint64_t offset, const std::string& replacement, const std::string& first = "") {
  return Chunk{offset, test::to_bytes(first), test::to_bytes(replacement)};
}

std::vector<std::string> folder_listing(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// A scratch folder holding targets and u.patch, and runs of the tool in it.
class ApplyTest : public testing::Test {
 protected:
  void write_patch(const std::vector<FileEntry>& entries) {
    test::write_file(dir / "u.patch", encode_patch({"", "9", "", 0}, entries, obfuscation_key()));
  }
  test::RunResult run(const std::string& input = "1\n3\n") {
    return test::run_tessiver({"u.patch"}, {.cwd = dir.path(), .input = input});
  }
  // Standard output of a run that applies once and exits, around `middle`.
  static std::string applied_once(const std::string& middle) {
    return "Patch version: 9\n" + kMenu + middle + kMenu + "Exiting.\n";
  }
  std::string read(const std::string& name) { return test::read_file(dir / name); }

  test::ScratchDir dir;
};

TEST_F(ApplyTest, PatchesBacksUpAndReportsInOrder) {
  const std::string original = "0123456789abcdef";
  test::write_file(dir / "a.bin", original);
  write_patch({{"a.bin", sha1_of(original), {chunk(2, "XY", "ignored"), chunk(10, "Z")}}});
  const test::RunResult result = run();
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.out, applied_once(format_progress(1, 2) + format_progress(2, 2) +
                                     "\nPatching a.bin complete.\n"));
  EXPECT_EQ(read("a.bin"), "01XY456789Zbcdef");
  EXPECT_EQ(read("a.bin.bak"), original);
  EXPECT_EQ(folder_listing(dir.path()), (std::vector<std::string>{"a.bin", "a.bin.bak", "u.patch"}));
}

TEST_F(ApplyTest, MismatchesAreSkippedAndTheNextEntryIsHandled) {
  test::write_file(dir / "a.bin", "aaaa");
  test::write_file(dir / "b.bin", "bbbb");
  test::write_file(dir / "c.bin", "cccc");
  std::string upper = sha1_of("aaaa");
  std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
  write_patch({{"a.bin", upper, {chunk(0, "A")}},
               {"b.bin", "", {chunk(0, "B")}},
               {"c.bin", sha1_of("cccc"), {chunk(3, "C")}}});
  const test::RunResult result = run();
  EXPECT_EQ(result.err, "Skipping a.bin: SHA-1 mismatch.\nSkipping b.bin: SHA-1 mismatch.\n");
  EXPECT_EQ(result.out, applied_once(format_progress(1, 1) + "\nPatching c.bin complete.\n"));
  EXPECT_EQ(read("a.bin"), "aaaa");
  EXPECT_EQ(read("b.bin"), "bbbb");
  EXPECT_EQ(read("c.bin"), "cccC");
  EXPECT_FALSE(test::file_exists(dir / "a.bin.bak"));
  EXPECT_FALSE(test::file_exists(dir / "b.bin.bak"));
}

TEST_F(ApplyTest, NoChunksOverlapsAndAnOldBackup) {
  test::write_file(dir / "same.bin", "unchanged");
  test::write_file(dir / "same.bin.bak", "a backup from an earlier run");
  test::write_file(dir / "over.bin", "..........");
  write_patch({{"same.bin", sha1_of("unchanged"), {}},
               {"over.bin", sha1_of(".........."), {chunk(1, "AAAAA"), chunk(3, "BB"), chunk(9, "")}}});
  const test::RunResult result = run();
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.out, applied_once("\nPatching same.bin complete.\n" + format_progress(1, 3) +
                                     format_progress(2, 3) + format_progress(3, 3) +
                                     "\nPatching over.bin complete.\n"));
  EXPECT_EQ(read("same.bin"), "unchanged");
  EXPECT_EQ(read("same.bin.bak"), "unchanged");
  EXPECT_EQ(read("over.bin"), ".AABBA....");
}

TEST_F(ApplyTest, NoEntriesPrintsNothing) {
  write_patch({});
  const test::RunResult result = run();
  EXPECT_EQ(result.out, applied_once(""));
  EXPECT_EQ(result.err, "");
}

TEST_F(ApplyTest, TheSameTargetTwice) {
  const std::string v0 = "version zero", v1 = "version one!", v2 = "version two!";
  test::write_file(dir / "t.bin", v0);
  test::write_file(dir / "s.bin", v0);
  write_patch({{"t.bin", sha1_of(v0), {chunk(8, "one!")}},
               {"t.bin", sha1_of(v1), {chunk(8, "two!")}},
               {"s.bin", sha1_of(v0), {chunk(8, "one!")}},
               {"s.bin", sha1_of(v0), {chunk(8, "two!")}}});
  const test::RunResult result = run();
  EXPECT_EQ(result.err, "Skipping s.bin: SHA-1 mismatch.\n");
  EXPECT_EQ(read("t.bin"), v2);
  EXPECT_EQ(read("t.bin.bak"), v1);
  EXPECT_EQ(read("s.bin"), v1);
  EXPECT_EQ(read("s.bin.bak"), v0);
}

TEST_F(ApplyTest, ASecondApplyReadsTheEntriesAgainAndFindsThemApplied) {
  test::write_file(dir / "a.bin", "abc");
  write_patch({{"a.bin", sha1_of("abc"), {chunk(0, "X")}}});
  const test::RunResult result = run("1\n1\n3\n");
  EXPECT_EQ(result.err, "Skipping a.bin: SHA-1 mismatch.\n");
  EXPECT_EQ(result.out, "Patch version: 9\n" + kMenu + format_progress(1, 1) +
                            "\nPatching a.bin complete.\n" + kMenu + kMenu + "Exiting.\n");
  EXPECT_EQ(read("a.bin"), "Xbc");
  EXPECT_EQ(read("a.bin.bak"), "abc");
}

TEST_F(ApplyTest, ADamagedPatchIsRefusedBeforeAnyTargetIsTouched) {
  test::write_file(dir / "a.bin", "abc");
  const std::string whole =
      encode_patch({"", "9", "", 0},
                   {{"a.bin", sha1_of("abc"), {chunk(0, "X")}}, {"b.bin", "", {chunk(0, "YYYY")}}},
                   obfuscation_key());
  test::write_file(dir / "u.patch", whole.substr(0, whole.size() - 2));
  const test::RunResult result = run();
  EXPECT_EQ(result.err,
            "Patch file is damaged: entry 2: chunk 1 replacement: 4 bytes declared, but only 2 remain.\n");
  EXPECT_EQ(result.out, applied_once(""));
  EXPECT_EQ(read("a.bin"), "abc");
  EXPECT_EQ(folder_listing(dir.path()), (std::vector<std::string>{"a.bin", "u.patch"}));
}

TEST_F(ApplyTest, UnsafeNamesAreRefused) {
  const std::string outside = dir / "outside.bin";
  test::write_file(outside, "abc");
  std::filesystem::create_directory(dir / "work");
  std::filesystem::create_directory(dir / "work/sub");
  test::write_file(dir / "work/sub/in.bin", "abc");
  const std::string digest = sha1_of("abc");
  const struct {
    std::string name;
    const char* reason;
  } cases[] = {
      {"", "the target name is empty"},
      {outside, "the target name is an absolute path"},
      {"../outside.bin", "the target name leads out of this folder"},
      {"sub/../../outside.bin", "the target name leads out of this folder"},
      {"..", "the target name leads out of this folder"},
      {std::string("sub/in.bin\0x", 12), "the target name holds a zero byte"},
  };
  std::vector<FileEntry> entries;
  std::string expected_err;
  for (const auto& c : cases) {
    entries.push_back({c.name, digest, {chunk(0, "X")}});
    expected_err += "Skipping " + c.name + ": " + c.reason + ".\n";
  }
  entries.push_back({"sub/in.bin", digest, {chunk(0, "X")}});
  test::write_file(dir / "work/u.patch", encode_patch({"", "9", "", 0}, entries, obfuscation_key()));

  const test::RunResult result = test::run_tessiver({"u.patch"}, {.cwd = dir / "work", .input = "1\n3\n"});
  EXPECT_EQ(result.err, expected_err);
  EXPECT_EQ(test::read_file(outside), "abc");
  EXPECT_FALSE(test::file_exists(outside + ".bak"));
  EXPECT_EQ(test::read_file(dir / "work/sub/in.bin"), "Xbc");
}

TEST_F(ApplyTest, AChunkThatDoesNotFitRefusesTheWholeEntry) {
  test::write_file(dir / "a.bin", "abcd");
  test::write_file(dir / "b.bin", "abcd");
  test::write_file(dir / "c.bin", "abcd");
  write_patch({{"a.bin", sha1_of("abcd"), {chunk(0, "X"), chunk(3, "YZ")}},
               {"b.bin", sha1_of("abcd"), {chunk(0xffffffffffffffffULL, "Q")}},
               {"c.bin", sha1_of("abcd"), {chunk(0xffffffffffffffffULL, ""), chunk(4, ""), chunk(2, "cd")}}});
  const test::RunResult result = run();
  EXPECT_EQ(result.err,
            "Skipping a.bin: chunk 2 (2 bytes at offset 3) does not fit in its 4 bytes.\n"
            "Skipping b.bin: chunk 1 (1 bytes at offset 18446744073709551615) does not fit in its 4 bytes.\n");
  EXPECT_EQ(read("a.bin"), "abcd");
  EXPECT_EQ(read("b.bin"), "abcd");
  EXPECT_EQ(read("c.bin"), "abcd");
  EXPECT_FALSE(test::file_exists(dir / "a.bin.bak"));
  EXPECT_TRUE(test::file_exists(dir / "c.bin.bak"));
}

TEST_F(ApplyTest, AMissingTargetIsNeverCreated) {
  write_patch({{"missing.bin", sha1_of(""), {}}});
  const test::RunResult result = run();
  EXPECT_EQ(result.err,
            "Skipping missing.bin: could not back it up to missing.bin.bak: No such file or directory.\n");
  EXPECT_EQ(folder_listing(dir.path()), (std::vector<std::string>{"u.patch"}));
}

TEST_F(ApplyTest, ABackupLinkIsReplacedNotFollowed) {
  test::write_file(dir / "a.bin", "abc");
  test::write_file(dir / "victim.txt", "keep me");
  ::symlink("victim.txt", (dir / "a.bin.bak").c_str());
  write_patch({{"a.bin", sha1_of("abc"), {chunk(0, "X")}}});
  EXPECT_EQ(run().err, "");
  EXPECT_EQ(test::read_file(dir / "victim.txt"), "keep me");
  EXPECT_FALSE(std::filesystem::is_symlink(dir / "a.bin.bak"));
  EXPECT_EQ(read("a.bin.bak"), "abc");
}

TEST_F(ApplyTest, TheTargetKeepsItsPermissionsAndALinkedTargetStaysALink) {
  test::write_file(dir / "tool.sh", "#!/bin/sh\necho 1\n");
  ::chmod((dir / "tool.sh").c_str(), 0751);
  test::write_file(dir / "real.bin", "real");
  ::symlink("real.bin", (dir / "link.bin").c_str());
  write_patch({{"tool.sh", sha1_of("#!/bin/sh\necho 1\n"), {chunk(15, "2")}},
               {"link.bin", sha1_of("real"), {chunk(0, "R")}}});
  EXPECT_EQ(run().err, "");
  struct stat info {};
  ASSERT_EQ(::stat((dir / "tool.sh").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0751u);
  EXPECT_EQ(read("tool.sh"), "#!/bin/sh\necho 2\n");
  EXPECT_TRUE(std::filesystem::is_symlink(dir / "link.bin"));
  EXPECT_EQ(read("real.bin"), "Real");
  EXPECT_EQ(read("link.bin.bak"), "real");
}

TEST_F(ApplyTest, ARealExecutableWithScatteredChunks) {
  const std::string original = test::read_file("/bin/ls");
  ASSERT_GT(original.size(), 10000u);
  test::write_file(dir / "ls.copy", original);
  std::mt19937_64 random(42);
  std::string expected = original;
  std::vector<Chunk> chunks;
  for (int j = 0; j < 40; ++j) {
    const std::size_t length = 1 + random() % 300;
    const std::size_t offset = random() % (original.size() - length);
    std::string bytes(length, '\0');
    for (char& b : bytes) b = static_cast<char>(random());
    expected.replace(offset, length, bytes);
    chunks.push_back(chunk(offset, bytes));
  }
  write_patch({{"ls.copy", sha1_of(original), chunks}});
  const test::RunResult result = run();
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(read("ls.copy") == expected, true);
  EXPECT_EQ(read("ls.copy.bak") == original, true);
}

// Runs apply_file_entry in a child process in the scratch folder.
test::RunResult apply_in_child(const std::string& dir, const FileEntry& entry,
                               test::RunOptions options = {}) {
  options.cwd = dir;
  return test::run_in_child(
      [&] {
        apply_file_entry(entry);
        return 0;
      },
      options);
}

TEST_F(ApplyTest, AFileSizeLimitDuringTheBackupLeavesEverythingAsItWas) {
  const std::string original(4096, 'o');
  test::write_file(dir / "big.bin", original);
  write_patch({{"big.bin", sha1_of(original), {chunk(0, "N")}}});
  const test::RunResult result =
      test::run_tessiver({"u.patch"}, {.cwd = dir.path(), .input = "1\n3\n", .file_size_limit = 1000});
  EXPECT_EQ(result.err, "Skipping big.bin: could not back it up to big.bin.bak: File too large.\n");
  EXPECT_EQ(read("big.bin"), original);
  EXPECT_EQ(folder_listing(dir.path()), (std::vector<std::string>{"big.bin", "u.patch"}));
}

TEST_F(ApplyTest, AFailedWriteBackLeavesTheTargetAndNoTemporaryFile) {
  const std::string original(4096, 'o');
  test::write_file(dir / "big.bin", original);
  const test::RunResult result = test::run_in_child(
      [] {
        const rlimit limit{1000, 1000};
        ::signal(SIGXFSZ, SIG_IGN);
        ::setrlimit(RLIMIT_FSIZE, &limit);
        const std::string error = replace_file_contents("big.bin", Bytes(4096, 'n'));
        std::cout << error;
        return 0;
      },
      {.cwd = dir.path()});
  EXPECT_EQ(result.out, "File too large");
  EXPECT_EQ(read("big.bin"), original);
  EXPECT_EQ(folder_listing(dir.path()), (std::vector<std::string>{"big.bin"}));
}

TEST_F(ApplyTest, ATargetOrFolderTheUserMayNotWrite) {
  // As root the test runs as "nobody"; as anyone else, permission bits do.
  const bool root = ::geteuid() == 0;
  const std::string original = "read only";
  const FileEntry entry{"t.bin", sha1_of(original), {chunk(0, "R")}};
  std::filesystem::create_directory(dir / "open");
  std::filesystem::create_directory(dir / "closed");
  for (const char* folder : {"open", "closed"}) {
    test::write_file(dir / folder + "/t.bin", original);
    ::chmod((dir / folder + "/t.bin").c_str(), 0444);
  }
  ::chmod((dir / "open").c_str(), 0777);
  ::chmod((dir / "closed").c_str(), root ? 0755 : 0555);

  const test::RunResult open = apply_in_child(dir / "open", entry, {.as_unprivileged_user = true});
  EXPECT_EQ(open.exit_code, 0);
  EXPECT_EQ(open.err, "Could not write t.bin: Permission denied.\n");
  EXPECT_EQ(test::read_file(dir / "open/t.bin"), original);
  EXPECT_EQ(test::read_file(dir / "open/t.bin.bak"), original);

  const test::RunResult closed = apply_in_child(dir / "closed", entry, {.as_unprivileged_user = true});
  EXPECT_EQ(closed.err, "Skipping t.bin: could not back it up to t.bin.bak: Permission denied.\n");
  EXPECT_EQ(test::read_file(dir / "closed/t.bin"), original);
  EXPECT_EQ(folder_listing(dir / "closed"), (std::vector<std::string>{"t.bin"}));
  ::chmod((dir / "closed").c_str(), 0755);
}

TEST_F(ApplyTest, KilledAtAnyMomentTheFilesAreOldOrNew) {
  const std::size_t size = 32u << 20;
  std::string original(size, '\0');
  std::mt19937_64 random(7);
  for (std::size_t i = 0; i < size; i += 8) {
    const std::uint64_t word = random();
    std::memcpy(original.data() + i, &word, 8);
  }
  std::string patched = original;
  std::vector<Chunk> chunks;
  for (int j = 0; j < 20; ++j) {
    const std::size_t offset = random() % (size - 4096);
    const std::string bytes(4096, static_cast<char>('a' + j));
    patched.replace(offset, bytes.size(), bytes);
    chunks.push_back(chunk(offset, bytes));
  }
  write_patch({{"big.bin", sha1_of(original), chunks}});

  for (int round = 0; round < 8; ++round) {
    SCOPED_TRACE(round);
    test::write_file(dir / "big.bin", original);
    std::filesystem::remove(dir / "big.bin.bak");
    const pid_t pid = ::fork();
    if (pid == 0) {
      if (::chdir(dir.path().c_str()) != 0) ::_exit(126);
      const int null = ::open("/dev/null", O_RDWR);
      ::dup2(null, 1);
      ::dup2(null, 2);
      const int input = ::memfd_create("input", 0);
      if (::write(input, "1\n3\n", 4) != 4) ::_exit(126);
      ::lseek(input, 0, SEEK_SET);
      ::dup2(input, 0);
      ::execl(TESSIVER_BINARY, TESSIVER_BINARY, "u.patch", nullptr);
      ::_exit(127);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(random() % 400));
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    const std::string now = read("big.bin");
    EXPECT_TRUE(now == original || now == patched);
    if (test::file_exists(dir / "big.bin.bak")) {
      const std::string backup = read("big.bin.bak");
      EXPECT_TRUE(backup == original);
    }
  }
}

}  // namespace
}  // namespace tessiver
