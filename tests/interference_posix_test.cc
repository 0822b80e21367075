// Apply Patch while the world around one run does its worst: a second run of
// the same patch, another program writing into the target, signals and a
// closed standard output during the progress bar, second names of a target,
// and what a file carries besides its bytes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <cstring>
#include <filesystem>
#include <random>

#include "apply_fixture.h"
#include "crypto/digest.h"

extern char** environ;

namespace tessiver {
namespace {

std::string random_bytes(std::size_t size, std::uint64_t seed) {
  std::string bytes(size, '\0');
  std::mt19937_64 random(seed);
  for (std::size_t i = 0; i + 8 <= size; i += 8) {
    const std::uint64_t word = random();
    std::memcpy(bytes.data() + i, &word, 8);
  }
  return bytes;
}

// A target of `size` random bytes and an entry that changes `chunks` places
// of it, so that its progress bar lasts `chunks` times 10 ms.
struct Update {
  std::string original;
  std::string patched;
  FileEntry entry;
};

Update make_update(const std::string& name, std::size_t size, int chunks) {
  Update update{random_bytes(size, size + chunks), "", {name, "", {}}};
  update.patched = update.original;
  for (int j = 0; j < chunks; ++j) {
    const std::size_t offset = (size / static_cast<std::size_t>(chunks)) * static_cast<std::size_t>(j);
    const std::string bytes(16, static_cast<char>('A' + j % 26));
    update.patched.replace(offset, bytes.size(), bytes);
    update.entry.chunks.push_back(chunk(offset, bytes));
  }
  update.entry.expected_sha1 = sha1_of(update.original);
  return update;
}

// Runs `script` under /bin/sh in the scratch folder, with $T the tool.
test::RunResult shell(const std::string& dir, const std::string& script, const std::string& input = "") {
  return test::run_program({"/bin/sh", "-c", "T='" + test::program_path("tessiver") + "'; " + script},
                           {.cwd = dir, .input = input});
}

// Starts the tool on u.patch in `dir` with the menu input "1\n3\n", its
// output thrown away and `env` (NAME=VALUE) added to its environment,
// `delay` later sends it `signal_number`, and returns how it ended: the
// signal that ended it, or 0.
int signal_during_run(const std::string& dir, int signal_number, std::chrono::milliseconds delay,
                      const std::vector<std::string>& env = {}) {
  const std::string tool = test::program_path("tessiver");
  // Made before the fork: the child only makes system calls.
  std::vector<char*> environment;
  for (char** e = environ; *e != nullptr; ++e) environment.push_back(*e);
  for (const std::string& setting : env) environment.push_back(const_cast<char*>(setting.c_str()));
  environment.push_back(nullptr);
  const char* const argv[] = {tool.c_str(), "u.patch", nullptr};
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int null = ::open("/dev/null", O_RDWR);
    int input[2];
    if (null < 0 || ::chdir(dir.c_str()) != 0 || ::pipe(input) != 0 || ::write(input[1], "1\n3\n", 4) != 4) {
      ::_exit(126);
    }
    ::close(input[1]);
    ::dup2(input[0], 0);
    ::dup2(null, 1);
    ::dup2(null, 2);
    ::execve(tool.c_str(), const_cast<char* const*>(argv), environment.data());
    ::_exit(127);
  }
  std::this_thread::sleep_for(delay);
  ::kill(pid, signal_number);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFSIGNALED(status) ? WTERMSIG(status) : 0;
}

int count_of(const std::string& text, const std::string& part) {
  int count = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

TEST_F(ApplyTest, TwoRunsAtOnceNeverBackUpTheNewContent) {
  const Update update = make_update("t.bin", 20u << 20, 3);
  write_patch({update.entry});
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    test::write_file(dir / "t.bin", update.original);
    std::filesystem::remove(dir / "t.bin.bak");
    const test::RunResult result = shell(dir.path(),
                                         "(printf '1\\n3\\n' | \"$T\" u.patch > out1 2> err1) & (printf "
                                         "'1\\n3\\n' | \"$T\" u.patch > out2 2> err2) &"
                                         " wait; cat out1 out2; cat err1 err2 >&2; rm out1 out2 err1 err2");
    EXPECT_EQ(count_of(result.out, "Patching t.bin complete."), 1);
    EXPECT_EQ(result.err, "Skipping t.bin: SHA-1 mismatch.\n");
    EXPECT_TRUE(read("t.bin") == update.patched);
    EXPECT_TRUE(read("t.bin.bak") == update.original);
    EXPECT_EQ(folder_listing(dir.path()), (std::vector<std::string>{"t.bin", "t.bin.bak", "u.patch"}));
  }
}

TEST_F(ApplyTest, AnotherProgramSavingDuringTheProgressBarKeepsItsBytes) {
  // 40 chunks: the bar runs for at least 400 ms; the other program saves
  // after 100 ms, in place or by renaming a new file over the target.
  const Update update = make_update("t.bin", 1u << 20, 40);
  write_patch({update.entry});
  const struct {
    const char* how;
    const char* save;
  } cases[] = {
      {"in place", "printf OTHER | dd of=t.bin conv=notrunc status=none"},
      {"by rename", "printf OTHER > other.tmp && mv other.tmp t.bin"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.how);
    test::write_file(dir / "t.bin", update.original);
    test::write_file(dir / "t.bin.bak", "an earlier backup");
    const std::string expected =
        std::string(c.how) == "in place" ? "OTHER" + update.original.substr(5) : std::string("OTHER");
    const test::RunResult result =
        shell(dir.path(), std::string("(sleep 0.1; ") + c.save + ") & \"$T\" u.patch; wait", "1\n3\n");
    EXPECT_EQ(result.err, "Skipping t.bin: it changed while it was being patched.\n");
    EXPECT_EQ(count_of(result.out, "complete"), 0);
    EXPECT_TRUE(read("t.bin") == expected);
    EXPECT_EQ(read("t.bin.bak"), "an earlier backup");
    EXPECT_EQ(folder_listing(dir.path()), (std::vector<std::string>{"t.bin", "t.bin.bak", "u.patch"}));
  }
}

TEST_F(ApplyTest, ASignalOrAClosedOutputDuringTheProgressBarLeavesTheFolderAsItWas) {
  const Update update = make_update("t.bin", 4u << 20, 40);
  write_patch({update.entry});
  // A signal ends the tool as it would have; a closed output, through
  // SIGPIPE or, where that is ignored, a failed write.
  const struct {
    const char* what;
    int signal_number;   // sent 150 ms into the run
    const char* script;  // otherwise run under /bin/sh
  } cases[] = {
      {"SIGINT", SIGINT, nullptr},
      {"SIGTERM", SIGTERM, nullptr},
      {"SIGHUP", SIGHUP, nullptr},
      {"closed output", 0, "\"$T\" u.patch < input | head -c 300 > /dev/null"},
      {"closed output, SIGPIPE ignored", 0,
       "trap '' PIPE; \"$T\" u.patch < input > fifo & head -c 300 fifo > /dev/null; wait $!; echo $? >&2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    test::write_file(dir / "t.bin", update.original);
    test::write_file(dir / "t.bin.bak", "an earlier backup");
    if (c.signal_number != 0) {
      EXPECT_EQ(signal_during_run(dir.path(), c.signal_number, std::chrono::milliseconds(150)),
                c.signal_number);
    } else {
      test::write_file(dir / "input", "1\n3\n");
      ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
      const test::RunResult result = shell(dir.path(), c.script);
      // Standard error of the second case ends with the tool's exit code.
      if (c.script[0] == 't') {
        EXPECT_EQ(result.err, "1\n");
      }
      std::filesystem::remove(dir / "input");
      std::filesystem::remove(dir / "fifo");
    }
    EXPECT_TRUE(read("t.bin") == update.original);
    EXPECT_EQ(read("t.bin.bak"), "an earlier backup");
    EXPECT_EQ(folder_listing(dir.path()), (std::vector<std::string>{"t.bin", "t.bin.bak", "u.patch"}));
    // A clean run afterwards applies.
    const test::RunResult again = run();
    EXPECT_EQ(again.err, "");
    EXPECT_TRUE(read("t.bin") == update.patched);
    EXPECT_TRUE(read("t.bin.bak") == update.original);
  }
}

#ifdef TESSIVER_SYSCALL_FAULT_SHIM
// Where the file system has no unnamed files, the new file has a name during
// the progress bar: the clean-up that the program installs at its start
// removes it before the signal ends the run.
TEST_F(ApplyTest, ASignalRemovesTheNamedNewFileWhereNoFileIsUnnamed) {
  const Update update = make_update("t.bin", 4u << 20, 40);
  write_patch({update.entry});
  const std::vector<std::string> env = {
      std::string("LD_PRELOAD=") + TESSIVER_SYSCALL_FAULT_SHIM,
      "TESSIVER_FAULT_ROOT=" + std::filesystem::canonical(dir.path()).string(),
      "TESSIVER_FAULTS=openat+O_TMPFILE:*:" + std::to_string(EOPNOTSUPP)};
  for (const int signal_number : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(signal_number);
    test::write_file(dir / "t.bin", update.original);
    test::write_file(dir / "t.bin.bak", "an earlier backup");
    EXPECT_EQ(signal_during_run(dir.path(), signal_number, std::chrono::milliseconds(150), env),
              signal_number);
    EXPECT_TRUE(read("t.bin") == update.original);
    EXPECT_EQ(folder_listing(dir.path()), (std::vector<std::string>{"t.bin", "t.bin.bak", "u.patch"}));
  }
}
#endif

TEST_F(ApplyTest, ABackupThatIsASecondNameOfTheTargetBecomesACopyOfItsOwn) {
  test::write_file(dir / "t.bin", "original");
  std::filesystem::create_hard_link(dir / "t.bin", dir / "t.bin.bak");
  test::write_file(dir / "other.bin", "original");
  std::filesystem::create_hard_link(dir / "other.bin", dir / "other-name.bin");
  write_patch(
      {{"t.bin", sha1_of("original"), {chunk(0, "O")}}, {"other.bin", sha1_of("original"), {chunk(0, "O")}}});
  EXPECT_EQ(run().err, "");
  EXPECT_EQ(read("t.bin"), "Original");
  EXPECT_EQ(read("t.bin.bak"), "original");
  EXPECT_EQ(read("other.bin"), "Original");
  EXPECT_EQ(read("other.bin.bak"), "original");
  EXPECT_EQ(read("other-name.bin"), "original");
  for (const char* backup : {"t.bin.bak", "other.bin.bak"}) {
    EXPECT_EQ(std::filesystem::hard_link_count(dir / backup), 1u) << backup;
  }
  EXPECT_EQ(folder_listing(dir.path()),
            (std::vector<std::string>{"other-name.bin", "other.bin", "other.bin.bak", "t.bin", "t.bin.bak",
                                      "u.patch"}));
}

// A POSIX access list in the form the kernel stores it: a version, then
// (tag, permissions, id) for the owner, one named user, the owning group,
// the mask and others.
std::string access_list(std::uint32_t named_user) {
  std::string acl = test::le32(2);
  const auto entry = [&](std::uint16_t tag, std::uint16_t perms, std::uint32_t id) {
    acl += std::string{static_cast<char>(tag), static_cast<char>(tag >> 8), static_cast<char>(perms),
                       static_cast<char>(perms >> 8)};
    acl += test::le32(id);
  };
  entry(0x01, 6, 0xffffffff);  // owner rw-
  entry(0x02, 6, named_user);  // the named user rw-
  entry(0x04, 4, 0xffffffff);  // owning group r--
  entry(0x10, 4, 0xffffffff);  // mask r--: the named user may not write
  entry(0x20, 4, 0xffffffff);  // others r--
  return acl;
}

std::string attribute(const std::string& path, const char* name) {
  char value[256];
  const ssize_t size = ::getxattr(path.c_str(), name, value, sizeof value);
  return size < 0 ? "(none)" : std::string(value, static_cast<std::size_t>(size));
}

TEST_F(ApplyTest, AttributesAccessListsAndPrivilegeBits) {
  test::write_file(dir / "t.bin", "attributes");
  const std::string acl = access_list(65534);
  if (::setxattr((dir / "t.bin").c_str(), "user.origin", "vendor", 6, 0) != 0 ||
      ::setxattr((dir / "t.bin").c_str(), "system.posix_acl_access", acl.data(), acl.size(), 0) != 0) {
    GTEST_SKIP() << "this file system keeps no extended attributes or access lists: " << std::strerror(errno);
  }
  test::write_file(dir / "tool", "#!/bin/sh\nexit 1\n");
  ::chmod((dir / "tool").c_str(), 06755);
  // A folder whose default list new files take: a target without a list of
  // its own must not gain one.
  std::filesystem::create_directory(dir / "shared");
  ASSERT_EQ(::setxattr((dir / "shared").c_str(), "system.posix_acl_default", acl.data(), acl.size(), 0), 0);
  test::write_file(dir / "shared/plain.bin", "plain");
  ASSERT_EQ(::removexattr((dir / "shared/plain.bin").c_str(), "system.posix_acl_access"), 0);
  write_patch({{"t.bin", sha1_of("attributes"), {chunk(0, "A")}},
               {"tool", sha1_of("#!/bin/sh\nexit 1\n"), {chunk(15, "0")}},
               {"shared/plain.bin", sha1_of("plain"), {chunk(0, "P")}}});
  EXPECT_EQ(run().err, "");
  EXPECT_EQ(read("shared/plain.bin"), "Plain");
  EXPECT_EQ(attribute(dir / "shared/plain.bin", "system.posix_acl_access"), "(none)");

  EXPECT_EQ(read("t.bin"), "Attributes");
  EXPECT_EQ(attribute(dir / "t.bin", "user.origin"), "vendor");
  EXPECT_EQ(attribute(dir / "t.bin", "system.posix_acl_access"), acl);
  EXPECT_EQ(attribute(dir / "t.bin.bak", "user.origin"), "vendor");

  struct stat info {};
  ASSERT_EQ(::stat((dir / "tool").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 06755u);
  EXPECT_EQ(read("tool"), "#!/bin/sh\nexit 0\n");
  ASSERT_EQ(::stat((dir / "tool.bak").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0755u);
}

TEST_F(ApplyTest, ABackupNameThatCannotBeTakenLeavesTheTargetAsItWas) {
  // NAME.bak is a folder that is not empty: the target alone, and a target
  // with a second name (whose backup is a copy), both end as they began.
  for (const bool second_name : {false, true}) {
    SCOPED_TRACE(second_name ? "a second name" : "one name");
    for (const std::string& name : folder_listing(dir.path())) std::filesystem::remove_all(dir / name);
    test::write_file(dir / "t.bin", "original");
    if (second_name) std::filesystem::create_hard_link(dir / "t.bin", dir / "other.bin");
    std::filesystem::create_directory(dir / "t.bin.bak");
    test::write_file(dir / "t.bin.bak/inside", "kept");
    write_patch({{"t.bin", sha1_of("original"), {chunk(0, "O")}}});
    const test::RunResult result = run();
    EXPECT_EQ(count_of(result.err, "Could not write t.bin: "), 1) << result.err;
    EXPECT_EQ(count_of(result.out, "complete"), 0);
    EXPECT_EQ(read("t.bin"), "original");
    EXPECT_EQ(read("t.bin.bak/inside"), "kept");
    if (second_name) {
      EXPECT_EQ(read("other.bin"), "original");
      EXPECT_TRUE(std::filesystem::equivalent(dir / "t.bin", dir / "other.bin"));
    }
    std::vector<std::string> names = {"t.bin", "t.bin.bak", "u.patch"};
    if (second_name) names.insert(names.begin(), "other.bin");
    EXPECT_EQ(folder_listing(dir.path()), names);
  }
}

TEST_F(ApplyTest, ASparseTargetStaysSparseAndTheBackupLosesCapabilities) {
  // 64 MiB with one byte of data; the patch changes a byte in the middle.
  const std::uint64_t size = std::uint64_t{64} << 20;
  {
    test::write_file(dir / "disk.img", "x");
    ASSERT_EQ(::truncate((dir / "disk.img").c_str(), static_cast<off_t>(size)), 0);
  }
  struct stat info {};
  ASSERT_EQ(::stat((dir / "disk.img").c_str(), &info), 0);
  if (info.st_blocks * 512 > (1 << 20)) GTEST_SKIP() << "this file system keeps no holes";
  Sha1 digest;
  digest.update(reinterpret_cast<const std::uint8_t*>("x"), 1);
  const std::vector<std::uint8_t> zeros(1 << 20, 0);
  for (std::uint64_t done = 1; done < size;) {
    const std::size_t piece = static_cast<std::size_t>(std::min<std::uint64_t>(zeros.size(), size - done));
    digest.update(zeros.data(), piece);
    done += piece;
  }
  Sha1Digest sum{};
  ASSERT_TRUE(digest.finish(&sum).ok());
  // File capabilities make an executable privileged as set-user-ID does:
  // cap_setuid, permitted and effective.
  test::write_file(dir / "tool", "#!/bin/sh\nexit 1\n");
  const std::string capability =
      test::le32(0x02000001) + test::le32(1u << 7) + test::le32(0) + test::le32(0) + test::le32(0);
  const bool capable =
      ::setxattr((dir / "tool").c_str(), "security.capability", capability.data(), capability.size(), 0) == 0;
  write_patch({{"disk.img", to_hex(sum), {chunk(size / 2, "Z")}},
               {"tool", sha1_of("#!/bin/sh\nexit 1\n"), {chunk(15, "0")}}});
  EXPECT_EQ(run().err, "");

  ASSERT_EQ(::stat((dir / "disk.img").c_str(), &info), 0);
  EXPECT_EQ(static_cast<std::uint64_t>(info.st_size), size);
  EXPECT_LT(info.st_blocks * 512, 1 << 20);
  if (capable) {
    EXPECT_EQ(attribute(dir / "tool", "security.capability"), capability);
    EXPECT_EQ(attribute(dir / "tool.bak", "security.capability"), "(none)");
  }
}

}  // namespace
}  // namespace tessiver
