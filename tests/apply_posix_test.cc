// Apply Patch where it meets the POSIX file system: names, links, permission
// bits, file-size limits, other users and killed processes.
#include "apply/apply.h"

#include <fcntl.h>
#include <gtest/gtest.h>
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

#include "apply_fixture.h"

namespace tessiver {
namespace {

// Runs apply_file_entry in a child process in the scratch folder.
test::RunResult apply_in_child(const std::string& dir, const FileEntry& entry,
                               test::RunOptions options = {}) {
  // The options are a copy, so the caller's stay as they were; the child runs in `dir`, which lets
  // an entry name its target relative to that folder.
  options.cwd = dir;
  return test::run_in_child(
      [&] {
        const std::unique_ptr<Folder> root = test::open_root(system_file_system());
        apply_file_entry(entry, ApplyContext{*root, std::cout, std::cerr, pause_after_chunk});
        // The result of apply_file_entry is dropped, so exit code 0 tells no more than that the
        // call returned. What happened to the entry has to be read from the captured error output.
        return 0;
      },
      options);
}

// The bad names that point at a real file point at one whose content matches the digest, so the
// name itself has to be what stops the entry, not a missing file or a mismatch.
TEST_F(ApplyTest, UnsafeNamesAreRefused) {
  const std::string outside = dir / "outside.bin";
  test::write_file(outside, "abc");
  std::filesystem::create_directory(dir / "work");
  std::filesystem::create_directory(dir / "work/sub");
  test::write_file(dir / "work/sub/in.bin", "abc");
  const std::string digest = sha1_of("abc");
  const struct {
    // A std::string because the last case has a zero byte inside: 10 bytes of "sub/in.bin", the
    // zero and "x" make the 12 given. Read as a C string it would end at "sub/in.bin", which
    // exists and matches.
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
  // The expected lines are joined in entry order, so the comparison also checks the order of the
  // reports. The empty name gives "Skipping : the target name is empty."
  for (const auto& c : cases) {
    entries.push_back({c.name, digest, {chunk(0, "X")}});
    expected_err += "Skipping " + c.name + ": " + c.reason + ".\n";
  }
  // A good entry comes last to show that refusals do not end the run. It would fail its SHA-1
  // check if the name with the zero byte had already changed this file from "abc" to "Xbc".
  entries.push_back({"sub/in.bin", digest, {chunk(0, "X")}});
  test::write_file(dir / "work/u.patch", encode_patch({"", "9", "", 0}, entries, obfuscation_key()));

  const test::RunResult result = test::run_tessiver({"u.patch"}, {.cwd = dir / "work", .input = "1\n3\n"});
  EXPECT_EQ(result.err, expected_err);
  EXPECT_EQ(test::read_file(outside), "abc");
  EXPECT_FALSE(test::file_exists(outside + ".bak"));
  EXPECT_EQ(test::read_file(dir / "work/sub/in.bin"), "Xbc");
}

// The digest is that of empty content and there are no chunks, so a target opened with creation
// would come out as an empty file that matches, and the entry would pass.
TEST_F(ApplyTest, AMissingTargetIsNeverCreated) {
  write_patch({{"missing.bin", sha1_of(""), {}}});
  const test::RunResult result = run();
  EXPECT_EQ(result.err,
            "Skipping missing.bin: could not back it up to missing.bin.bak: No such file or directory.\n");
  EXPECT_EQ(folder_listing(dir.path()), (std::vector<std::string>{"u.patch"}));
}

// Writing the backup through the link would put "abc" into victim.txt. The link has to give way to
// a regular file of the same name.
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

TEST_F(ApplyTest, TheTargetKeepsItsPermissionsAndALinkInsideIsFollowed) {
  test::write_file(dir / "tool.sh", "#!/bin/sh\necho 1\n");
  ::chmod((dir / "tool.sh").c_str(), 0751);
  test::write_file(dir / "real.bin", "real");
  ::symlink("real.bin", (dir / "link.bin").c_str());
  // Offset 15 is the digit: "#!/bin/sh" and its newline take bytes 0 to 9, "echo " takes 10 to 14.
  // The second entry names the link, while the bytes to change are in real.bin.
  write_patch({{"tool.sh", sha1_of("#!/bin/sh\necho 1\n"), {chunk(15, "2")}},
               {"link.bin", sha1_of("real"), {chunk(0, "R")}}});
  EXPECT_EQ(run().err, "");
  struct stat info {};
  ASSERT_EQ(::stat((dir / "tool.sh").c_str(), &info), 0);
  // The mask drops the file type bits that st_mode also carries, leaving the permission, set-ID
  // and sticky bits.
  EXPECT_EQ(info.st_mode & 07777, 0751u);
  EXPECT_EQ(read("tool.sh"), "#!/bin/sh\necho 2\n");
  EXPECT_TRUE(std::filesystem::is_symlink(dir / "link.bin"));
  EXPECT_EQ(read("real.bin"), "Real");
  // The backup is named after the file the link leads to, not after the link.
  EXPECT_EQ(read("real.bin.bak"), "real");
  EXPECT_FALSE(test::file_exists(dir / "link.bin.bak"));
}

TEST_F(ApplyTest, LinksThatLeadOutAreRefusedAndNothingOutsideChanges) {
  // The patch's folder is dir/work; "outside" is beside it.
  std::filesystem::create_directories(dir / "work/in");
  std::filesystem::create_directory(dir / "outside");
  test::write_file(dir / "outside/t.bin", "abc");
  test::write_file(dir / "work/in/t.bin", "abc");
  ::symlink("../outside", (dir / "work/folder-link").c_str());
  ::symlink((dir / "outside/t.bin").c_str(), (dir / "work/absolute-link").c_str());
  ::symlink("in/../../outside/t.bin", (dir / "work/climbing-link").c_str());
  ::symlink("../in", (dir / "work/in/up-and-back").c_str());
  const std::string digest = sha1_of("abc");
  std::vector<FileEntry> entries;
  // The first three end at outside/t.bin: "in/../../outside" goes down one folder and up two. The
  // last one also climbs, but from work/in, so "../in" comes back to work/in and the entry must
  // apply. All four reach content that matches the digest.
  for (const char* name : {"folder-link/t.bin", "absolute-link", "climbing-link", "in/up-and-back/t.bin"}) {
    entries.push_back({name, digest, {chunk(0, "X")}});
  }
  test::write_file(dir / "work/u.patch", encode_patch({"", "9", "", 0}, entries, obfuscation_key()));
  const test::RunResult result = test::run_tessiver({"u.patch"}, {.cwd = dir / "work", .input = "1\n3\n"});
  EXPECT_EQ(result.err,
            "Skipping folder-link/t.bin: it leads out of the current folder.\n"
            "Skipping absolute-link: it leads out of the current folder.\n"
            "Skipping climbing-link: it leads out of the current folder.\n");
  EXPECT_EQ(folder_listing(dir / "outside"), (std::vector<std::string>{"t.bin"}));
  EXPECT_EQ(test::read_file(dir / "outside/t.bin"), "abc");
  EXPECT_EQ(test::read_file(dir / "work/in/t.bin"), "Xbc");
  EXPECT_EQ(test::read_file(dir / "work/in/t.bin.bak"), "abc");
}

TEST_F(ApplyTest, WhatCannotBeReadIsNeverWritten) {
  // Write but no read permission, and an entry that expects empty content.
  // As root the test runs as "nobody", whom the bits hold back as well.
  test::write_file(dir / "w.bin", "precious");
  ::chmod((dir / "w.bin").c_str(), 0222);
  ::chmod(dir.path().c_str(), 0777);
  // The folder is open to everyone, so a backup could be made there; the read has to be what
  // fails. If a failed read counted as empty content, the digest would match.
  const test::RunResult result =
      apply_in_child(dir.path(), {"w.bin", sha1_of(""), {}}, {.as_unprivileged_user = true});
  ::chmod((dir / "w.bin").c_str(), 0600);
  EXPECT_EQ(result.err, "Skipping w.bin: it cannot be read: Permission denied.\n");
  // The mode was set back to 0600 above so that the test can read the file itself when it does not
  // run as root.
  EXPECT_EQ(read("w.bin"), "precious");
  EXPECT_EQ(folder_listing(dir.path()), (std::vector<std::string>{"w.bin"}));
}

TEST_F(ApplyTest, ARealExecutableWithScatteredChunks) {
  const std::string original = test::read_file("/bin/ls");
  // Also keeps the offset arithmetic below in range: a chunk is at most 300 bytes long, so size
  // minus length stays positive.
  ASSERT_GT(original.size(), 10000u);
  test::write_file(dir / "ls.copy", original);
  std::mt19937_64 random(42);
  std::string expected = original;
  std::vector<Chunk> chunks;
  for (int j = 0; j < 40; ++j) {
    const std::size_t length = 1 + random() % 300;
    // The chunk ends before the end of the file, so the size does not change: with 10001 bytes and
    // a length of 300 the offset is at most 9700.
    const std::size_t offset = random() % (original.size() - length);
    std::string bytes(length, '\0');
    for (char& b : bytes) b = static_cast<char>(random());
    // Chunks may overlap. Replacing in list order lets the later one win, and the tool has to give
    // the same result.
    expected.replace(offset, length, bytes);
    chunks.push_back(chunk(offset, bytes));
  }
  write_patch({{"ls.copy", sha1_of(original), chunks}});
  const test::RunResult result = run();
  EXPECT_EQ(result.err, "");
  // Comparing a bool keeps the bytes of a whole executable out of a failure message.
  EXPECT_EQ(read("ls.copy") == expected, true);
  EXPECT_EQ(read("ls.copy.bak") == original, true);
}

// The chunk is a single byte at offset 0, well under the limit of 1000, but a full copy of the
// 4096-byte target is not. The failure therefore comes while new files are being written, and the
// earlier backup must still be in place afterwards.
TEST_F(ApplyTest, AFileSizeLimitLeavesTheTargetTheOldBackupAndNoTemporaryFile) {
  const std::string original(4096, 'o');
  test::write_file(dir / "big.bin", original);
  test::write_file(dir / "big.bin.bak", "an earlier backup");
  write_patch({{"big.bin", sha1_of(original), {chunk(0, "N")}}});
  const test::RunResult result =
      test::run_tessiver({"u.patch"}, {.cwd = dir.path(), .input = "1\n3\n", .file_size_limit = 1000});
  EXPECT_EQ(result.err, "Could not write big.bin: File too large.\n");
  EXPECT_EQ(read("big.bin"), original);
  EXPECT_EQ(read("big.bin.bak"), "an earlier backup");
  EXPECT_EQ(folder_listing(dir.path()), (std::vector<std::string>{"big.bin", "big.bin.bak", "u.patch"}));
}

TEST_F(ApplyTest, ATargetOrFolderTheUserMayNotWrite) {
  // As root the test runs as "nobody"; as anyone else, permission bits do.
  const bool root = ::geteuid() == 0;
  const std::string original = "read only";
  const FileEntry entry{"t.bin", sha1_of(original), {chunk(0, "R")}};
  std::filesystem::create_directory(dir / "open");
  std::filesystem::create_directory(dir / "closed");
  // Both files are read-only and match the digest; the folders differ. In "open" a new file could
  // be made and renamed over the target, so the target's own bits must be respected. In "closed"
  // no file can be made. As root the folder belongs to root and 0755 already shuts "nobody" out;
  // otherwise the test's user owns it and must lose the write bit too.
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
  EXPECT_EQ(folder_listing(dir / "open"), (std::vector<std::string>{"t.bin"}));

  // The target is read-only here as well, but the backup that cannot be made is what gets
  // reported.
  const test::RunResult closed = apply_in_child(dir / "closed", entry, {.as_unprivileged_user = true});
  EXPECT_EQ(closed.err, "Skipping t.bin: could not back it up to t.bin.bak: Permission denied.\n");
  EXPECT_EQ(test::read_file(dir / "closed/t.bin"), original);
  EXPECT_EQ(folder_listing(dir / "closed"), (std::vector<std::string>{"t.bin"}));
  ::chmod((dir / "closed").c_str(), 0755);
}

// Each round starts the real program in a child, kills it after a random delay and looks at what
// is left. The seed fixes the contents and delays, but where a kill lands still depends on the
// machine.
TEST_F(ApplyTest, KilledAtAnyMomentTheFilesAreOldOrNew) {
  const std::size_t size = 32u << 20;
  std::string original(size, '\0');
  std::mt19937_64 random(7);
  // The size, 33554432 bytes, is a multiple of 8, so the last word ends exactly at the end of the
  // string.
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
    // Puts back the state before a run, since the previous round may have patched the target or
    // made a backup.
    test::write_file(dir / "big.bin", original);
    std::filesystem::remove(dir / "big.bin.bak");
    const pid_t pid = ::fork();
    if (pid == 0) {
      if (::chdir(dir.path().c_str()) != 0) ::_exit(126);
      const int null = ::open("/dev/null", O_RDWR);
      ::dup2(null, 1);
      ::dup2(null, 2);
      // The menu input lives in a memory file. The write leaves its offset at the end, so it is
      // rewound before it becomes standard input; otherwise the program would read end of file at
      // once.
      const int input = ::memfd_create("input", 0);
      if (::write(input, "1\n3\n", 4) != 4) ::_exit(126);
      ::lseek(input, 0, SEEK_SET);
      ::dup2(input, 0);
      ::execl(TESSIVER_BINARY, TESSIVER_BINARY, "u.patch", nullptr);
      ::_exit(127);
    }
    // From 0 to 399 ms, so the kill may come before the program has begun or after it has
    // finished; both are valid outcomes. The wait that follows makes sure the child is gone before
    // its files are read.
    std::this_thread::sleep_for(std::chrono::milliseconds(random() % 400));
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    const std::string now = read("big.bin");
    EXPECT_TRUE(now == original || now == patched);
    // An early kill may leave no backup, but one that exists under its final name must be whole.
    if (test::file_exists(dir / "big.bin.bak")) {
      const std::string backup = read("big.bin.bak");
      EXPECT_TRUE(backup == original);
    }
  }
}

}  // namespace
}  // namespace tessiver
