// The Linux file system: how target names resolve through links, and the
// ways it falls back where a file system has no unnamed files or cannot swap
// two names.
#include "platform/file_system_linux.h"
#include "mapping_writer.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <sstream>
#include <thread>

#include "apply/apply.h"
#include "apply_fixture.h"
#include "platform/cores.h"
#include "platform/signal_cleanup.h"
#include "platform/temp_names_posix.h"

namespace tessiver {
namespace {

// Looks at the name itself, not at what a link there points to. A name that cannot be examined
// gives 0, so a missing file is told from the one expected.
std::uint64_t inode_of(const std::string& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0 ? info.st_ino : 0;
}

// The cores counted are those the CPU mask allows, as taskset narrows it,
// not the machine's.
TEST(PosixFileSystem, UsableCoresFollowTheCpuMask) {
  unsigned counted = 0;
  // With pid 0, sched_setaffinity narrows only the calling thread. Doing it in a thread of its own
  // leaves the cores of the other tests as they were. A failed ASSERT leaves only the lambda, and
  // counted then stays 0, which fails the check after the join.
  std::thread narrowed([&] {
    cpu_set_t one;
    CPU_ZERO(&one);
    ASSERT_EQ(::sched_getaffinity(0, sizeof one, &one), 0);
    // Takes the lowest CPU this thread may already use, since CPU 0 may be outside the mask: with
    // CPUs 2 and 3 allowed, first ends at 2.
    int first = 0;
    while (!CPU_ISSET(first, &one)) ++first;
    CPU_ZERO(&one);
    CPU_SET(first, &one);
    ASSERT_EQ(::sched_setaffinity(0, sizeof one, &one), 0);
    counted = usable_cores();
  });
  // The join comes before counted is read, so the plain variable needs no lock.
  narrowed.join();
  EXPECT_EQ(counted, 1u);
}

TEST(PosixFileSystem, TargetNamesResolveBeneathTheCurrentFolder) {
  test::ScratchDir dir;
  std::filesystem::create_directories(dir / "work/sub");
  std::filesystem::create_directory(dir / "elsewhere");
  test::write_file(dir / "work/a.bin", "a");
  test::write_file(dir / "work/sub/b.bin", "b");
  test::write_file(dir / "elsewhere/x", "x");
  for (const auto& [link, text] : std::vector<std::pair<std::string, std::string>>{
           {"to-sub", "sub"},
           {"out", "../elsewhere"},
           {"absolute", dir / "elsewhere/x"},
           {"loop", "loop"},
           {"dangling", "not-there"},
           {"chain", "to-sub/../sub/b.bin"},
           {"sub/up", ".."},
       }) {
    // symlink stores the text without looking it up, so the loop and the link to a missing name
    // can be made. A relative text counts from the folder that holds the link: "sub/up" leads back
    // to work.
    ASSERT_EQ(::symlink(text.c_str(), (dir / "work/" + link).c_str()), 0) << link;
  }

  // A last link is followed even when nothing is at its end: "dangling" is found with the leaf
  // "not-there". Leaving the root at any step is refused: "sub/up/sub/up/../x" goes to sub, work,
  // sub, work, and its ".." would then step above work. "out/x" is outside although that file
  // exists.
  const struct {
    std::string name;
    StatusCode code;
    std::string leaf;    // when found
    std::string target;  // the file that leaf names there, or "" when none
  } cases[] = {
      {"a.bin", StatusCode::ok, "a.bin", "a.bin"},
      {"sub/b.bin", StatusCode::ok, "b.bin", "sub/b.bin"},
      {"./sub//b.bin", StatusCode::ok, "b.bin", "sub/b.bin"},
      {"to-sub/b.bin", StatusCode::ok, "b.bin", "sub/b.bin"},
      {"chain", StatusCode::ok, "b.bin", "sub/b.bin"},
      {"sub/up/a.bin", StatusCode::ok, "a.bin", "a.bin"},
      {"dangling", StatusCode::ok, "not-there", ""},
      {"missing.bin", StatusCode::ok, "missing.bin", ""},
      {"sub", StatusCode::ok, ".", ""},
      {"out/x", StatusCode::outside, "", ""},
      {"absolute", StatusCode::outside, "", ""},
      {"sub/up/sub/up/../x", StatusCode::outside, "", ""},
      {"missing/x", StatusCode::not_found, "", ""},
      {"a.bin/x", StatusCode::not_found, "", ""},
      {"a.bin/", StatusCode::not_found, "", ""},
      {"loop", StatusCode::failed, "", ""},
  };
  const std::unique_ptr<Folder> root = test::open_root(system_file_system(), dir / "work");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<Folder> folder;
    std::string leaf;
    const Status status = root->find_target(c.name, &folder, &leaf);
    EXPECT_EQ(status.code(), c.code) << status.message();
    if (!status.ok()) continue;
    EXPECT_EQ(leaf, c.leaf);
    FileIdentity id;
    const Status named = folder->identity_of(leaf, &id);
    // Here the leaf is either free or "." for a folder, and neither may open as a file.
    if (c.target.empty()) {
      std::unique_ptr<File> file;
      EXPECT_FALSE(folder->open(leaf, &file).ok());
    } else {
      ASSERT_TRUE(named.ok()) << named.message();
      // The leaf alone would not show which folder was found. Comparing inode numbers proves that
      // folder and leaf together lead to the expected file, for instance that "to-sub/b.bin" is
      // the b.bin in sub.
      EXPECT_EQ(id.file_id, inode_of(dir / "work/" + c.target));
    }
  }
}

// With the kernel's rename that refuses a taken name and with the fallback
// through a second name alike.
TEST(PosixFileSystem, ARenameToANewNameNeverReplacesOne) {
  for (const bool swap : {true, false}) {
    SCOPED_TRACE(swap ? "renameat2" : "a second name");
    test::ScratchDir dir;
    test::write_file(dir / "a.bak", "backup");
    test::write_file(dir / "taken", "someone's");
    // The link holds the name a.bak, which the renames below take away, so by the time l.bak is
    // renamed it points at nothing. Only a rename that works on the link itself can then succeed.
    ASSERT_EQ(::symlink("a.bak", (dir / "l.bak").c_str()), 0);
    const std::unique_ptr<FileSystem> fs = make_linux_file_system({.swap_names = swap});
    const std::unique_ptr<Folder> root = test::open_root(*fs, dir.path());
    FileIdentity backup, link;
    ASSERT_TRUE(root->identity_of("a.bak", &backup).ok());
    ASSERT_TRUE(root->identity_of("l.bak", &link).ok());

    EXPECT_EQ(root->rename_checked_new("a.bak", backup, "taken").code(), StatusCode::changed);
    EXPECT_EQ(test::read_file(dir / "taken"), "someone's");
    EXPECT_EQ(test::read_file(dir / "a.bak"), "backup");
    // An identity whose modification time is one nanosecond off is refused although the name "a"
    // is free: the file must still be the one the caller examined.
    FileIdentity other = backup;
    other.modified_ns += 1;
    EXPECT_EQ(root->rename_checked_new("a.bak", other, "a").code(), StatusCode::changed);

    // The same identity still matches after two refusals, so a refused rename must leave the file
    // as it was, in the fallback too.
    EXPECT_TRUE(root->rename_checked_new("a.bak", backup, "a").ok());
    EXPECT_EQ(test::read_file(dir / "a"), "backup");
    EXPECT_FALSE(std::filesystem::exists(dir / "a.bak"));
    EXPECT_TRUE(root->rename_checked_new("l.bak", link, "l").ok());
    EXPECT_TRUE(std::filesystem::is_symlink(dir / "l"));
    // Asks about the link itself. exists() would follow it to the vanished a.bak and report false
    // even if l.bak were still there.
    EXPECT_FALSE(std::filesystem::is_symlink(dir / "l.bak"));
  }
}

// Nothing is set up behind the caller's back: a named new file leaves the
// signals as they were, and its name still goes with its object.
TEST(PosixFileSystem, ANamedNewFileSetsUpNothingAndGoesWithItsObject) {
  test::ScratchDir dir;
  const std::unique_ptr<FileSystem> fs = make_linux_file_system({.unnamed_files = false});
  const std::unique_ptr<Folder> root = test::open_root(*fs, dir.path());
  std::unique_ptr<File> file;
  ASSERT_TRUE(root->create_temp(&file).ok());
  // With unnamed files turned off, the new file must show up in the folder under a name of its
  // own.
  EXPECT_EQ(folder_listing(dir.path()).size(), 1u);
  // The handlers belong to the whole process, so this holds only while no test installs the
  // clean-up here; apply_with installs it in a child. A null new action makes sigaction just
  // report the current one.
  for (const int signal_number : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) {
    struct sigaction current {};
    ASSERT_EQ(::sigaction(signal_number, nullptr, &current), 0);
    EXPECT_EQ(current.sa_handler, SIG_DFL) << signal_number;
  }
  file.reset();
  EXPECT_EQ(folder_listing(dir.path()), std::vector<std::string>{});
}

// A root sweeps each folder of strays once; every other root, of the same
// file system object or of another, sweeps it again.
TEST(PosixFileSystem, EachRootSweepsItsFoldersOnce) {
  test::ScratchDir dir;
  const std::string stray = dir / ".tessiver-strayAAAAAAA";
  const std::unique_ptr<FileSystem> first = make_linux_file_system({});
  const std::unique_ptr<FileSystem> second = make_system_file_system();
  const std::unique_ptr<Folder> root = test::open_root(*first, dir.path());
  // The order matters: the second case is about a root that has already swept, so it must come
  // after the first on the same root. The stray is written anew each time, and nobody holds a lock
  // on it.
  const struct {
    const char* what;
    Folder* folder;  // null: a new root of `fs`
    FileSystem* fs;
    bool removed;
  } cases[] = {
      {"the first new file of a root", root.get(), nullptr, true},
      {"its second", root.get(), nullptr, false},
      {"another root of the same object", nullptr, first.get(), true},
      {"a root of another object", nullptr, second.get(), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    test::write_file(stray, "new bytes of an ended run");
    std::unique_ptr<Folder> other;
    // Declared before the file, so the new root outlives the file created through it.
    if (c.folder == nullptr) other = test::open_root(*c.fs, dir.path());
    std::unique_ptr<File> file;
    ASSERT_TRUE((c.folder != nullptr ? c.folder : other.get())->create_temp(&file).ok());
    EXPECT_EQ(test::file_exists(stray), !c.removed);
  }
}

// The bits of a new file follow the umask of the moment.
TEST(PosixFileSystem, DefaultPermissionsFollowTheUmask) {
  test::ScratchDir dir;
  const std::unique_ptr<Folder> root = test::open_root(system_file_system(), dir.path());
  // The umask can be read only by setting it. It belongs to the whole process, so the old value is
  // put back at the end.
  const mode_t before = ::umask(022);
  // The expected bits are 0666 without those in the mask: 0666 and 027 give 0640. One root serves
  // all three masks, so a umask remembered from when the root was opened would fail the second
  // turn.
  for (const auto& [mask, expected] :
       std::vector<std::pair<mode_t, std::uint32_t>>{{022, 0644}, {077, 0600}, {027, 0640}}) {
    SCOPED_TRACE(mask);
    ::umask(mask);
    std::unique_ptr<File> file;
    ASSERT_TRUE(root->create_temp(&file).ok());
    ASSERT_TRUE(file->use_default_permissions().ok());
    std::uint32_t mode = 0;
    ASSERT_TRUE(file->permissions(&mode).ok());
    EXPECT_EQ(mode, expected);
  }
  ::umask(before);
}

// Runs one patch with chosen parts of the Linux file system turned off, to show that the fallbacks
// give the same files, messages and clean-up as the usual way.
class FallbackTest : public ApplyTest {
 protected:
  // Applies u.patch through `fs` in a child process, so that a signal may
  // end it; `pause` runs after each chunk. With `cleanup` the child installs
  // the clean-up on signals first, as the programs do.
  test::RunResult apply_with(const LinuxOptions& options, std::function<void()> pause, bool cleanup = true) {
    // The child ends with 0 when the console was kept, 1 when not, and 2 when the patch could not
    // be opened. Messages go to std::cerr and come back in the result's err; the ordinary output
    // is dropped with `out`.
    return test::run_in_child(
        [&] {
          if (cleanup) install_signal_cleanup();
          const std::unique_ptr<FileSystem> fs = make_linux_file_system(options);
          // The bare name works because the child's current folder is the scratch folder, set
          // through cwd below.
          std::optional<OpenPatch> patch = open_patch("u.patch", obfuscation_key());
          if (!patch) return 2;
          std::ostringstream out;
          const std::unique_ptr<Folder> root = test::open_root(*fs, dir.path());
          return apply_all_entries(*patch, ApplyContext{*root, out, std::cerr, pause}) == Console::kept ? 0
                                                                                                        : 1;
        },
        {.cwd = dir.path()});
  }
};

TEST_F(FallbackTest, NamedNewFilesAndACopiedBackupGiveTheSameResult) {
  const LinuxOptions cases[] = {
      {.unnamed_files = false}, {.swap_names = false}, {.unnamed_files = false, .swap_names = false}};
  for (const LinuxOptions& options : cases) {
    SCOPED_TRACE(std::string(options.unnamed_files ? "unnamed" : "named") + " new files, " +
                 (options.swap_names ? "swapped" : "copied backup"));
    test::write_file(dir / "t.bin", "original");
    ::chmod((dir / "t.bin").c_str(), 04751);
    test::write_file(dir / "t.bin.bak", "an earlier backup");
    // The checksum is that of the bytes before patching, and the chunk puts "O" at offset 0,
    // turning "original" into "Original". All files are written again each turn, as the turn
    // before has patched them.
    write_patch({{"t.bin", sha1_of("original"), {chunk(0, "O")}}});
    const test::RunResult result = apply_with(options, nullptr);
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(read("t.bin"), "Original");
    EXPECT_EQ(read("t.bin.bak"), "original");
    struct stat info {};
    ASSERT_EQ(::stat((dir / "t.bin").c_str(), &info), 0);
    // The mask 07777 keeps the set-user-ID bit in view: the patched file must have it again,
    // although it is a new file under the old name.
    EXPECT_EQ(info.st_mode & 07777, 04751u);
    ASSERT_EQ(::stat((dir / "t.bin.bak").c_str(), &info), 0);
    // The backup keeps the ordinary bits but loses set-user-ID, 04751 becoming 0751, so the old
    // program does not stay runnable with its owner's rights under a second name.
    EXPECT_EQ(info.st_mode & 07777, 0751u);
    EXPECT_EQ(folder_listing(dir.path()), (std::vector<std::string>{"t.bin", "t.bin.bak", "u.patch"}));
  }
}

TEST_F(FallbackTest, ASignalRemovesNamedNewFiles) {
  test::write_file(dir / "t.bin", "original");
  test::write_file(dir / "t.bin.bak", "an earlier backup");
  // The pause comes after each chunk, so with two chunks the signal strikes while the second is
  // still to do and the target has not been replaced.
  write_patch({{"t.bin", sha1_of("original"), {chunk(0, "O"), chunk(1, "R")}}});
  // The files are not written again between signals. Each turn relies on the one before having
  // left them untouched, which the checks at its end establish.
  for (const int signal_number : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(signal_number);
    const test::RunResult result =
        apply_with({.unnamed_files = false}, [signal_number] { ::raise(signal_number); });
    EXPECT_EQ(result.exit_code, -1);  // ended by the signal
    EXPECT_EQ(read("t.bin"), "original");
    EXPECT_EQ(read("t.bin.bak"), "an earlier backup");
    EXPECT_EQ(folder_listing(dir.path()), (std::vector<std::string>{"t.bin", "t.bin.bak", "u.patch"}));
  }
}

// A host that installs no clean-up keeps its signals: the signal ends the
// run at once, and the next run removes the name it left.
TEST_F(FallbackTest, WithoutTheCleanUpTheNextRunRemovesTheNameASignalLeft) {
  test::write_file(dir / "t.bin", "original");
  test::write_file(dir / "t.bin.bak", "an earlier backup");
  write_patch({{"t.bin", sha1_of("original"), {chunk(0, "O"), chunk(1, "R")}}});
  const test::RunResult ended = apply_with(
      {.unnamed_files = false}, [] { ::raise(SIGTERM); }, false);
  EXPECT_EQ(ended.exit_code, -1);
  EXPECT_EQ(read("t.bin"), "original");
  std::vector<std::string> left = folder_listing(dir.path());
  // The target, its backup, the patch and the one name left behind. That name is looked for at
  // index 0 because "." sorts before "t".
  ASSERT_EQ(left.size(), 4u);
  EXPECT_TRUE(is_temp_name(left[0].c_str())) << left[0];

  // Again without the clean-up and now without a pause, so the run reaches its end, and it is its
  // sweep of the folder, not a signal handler, that removes the stray.
  const test::RunResult next = apply_with({.unnamed_files = false}, nullptr, false);
  EXPECT_EQ(next.err, "");
  EXPECT_EQ(read("t.bin"), "ORiginal");
  EXPECT_EQ(read("t.bin.bak"), "original");
  EXPECT_EQ(folder_listing(dir.path()), (std::vector<std::string>{"t.bin", "t.bin.bak", "u.patch"}));
}

// The first store makes the page writable and dirty before the run starts. A later store into such
// a page need not fault, so the kernel may not update the file's modification time, and a check of
// times alone could miss it.
TEST_F(FallbackTest, AStoreThroughAMappingIntoAPageDirtiedBeforeTheRunIsSeen) {
  const LinuxOptions cases[] = {{}, {.swap_names = false}};
  for (const LinuxOptions& options : cases) {
    SCOPED_TRACE(options.swap_names ? "swapped" : "copied backup");
    // Three pages of 4096 bytes, 12288 in all. The chunks at 100 and 5000 fall in the first and
    // second page, and neither touches the bytes the other program stores.
    const std::string original(3 * 4096, 'x');
    test::write_file(dir / "t.bin", original);
    test::write_file(dir / "t.bin.bak", "an earlier backup");
    // The target's bytes as the run sees them, with the program's first store.
    const std::string seen = "M" + original.substr(1);
    write_patch({{"t.bin", sha1_of(seen), {chunk(100, "A"), chunk(5000, "B")}}});
    test::MappingWriter writer(dir / "t.bin", 'M');
    ASSERT_TRUE(writer.wait_done());
    bool stored = false;
    // The pause runs after both chunks, but the exchange lets only the first call store, so the
    // change lands in the middle of the run. The flag starts false again for each option.
    const test::RunResult result = apply_with(options, [&] {
      if (!std::exchange(stored, true)) writer.store_again();
    });
    EXPECT_EQ(result.err, "Skipping t.bin: it changed while it was being patched.\n");
    // Both of the other program's stores survive, and "A" and "B" are nowhere in the target.
    // Comparing inside EXPECT_TRUE keeps a failure from printing both long strings.
    EXPECT_TRUE(read("t.bin") == "MN" + original.substr(2));
    EXPECT_EQ(read("t.bin.bak"), "an earlier backup");
    EXPECT_EQ(folder_listing(dir.path()), (std::vector<std::string>{"t.bin", "t.bin.bak", "u.patch"}));
  }
}

// Names that runs ended by `kill -9` left: the next run that works in the
// folder removes those no live run holds locked.
TEST_F(ApplyTest, StraysOfEndedRunsGoAndThoseOfLiveRunsStay) {
  const struct {
    const char* run;
    std::function<test::RunResult()> start;
  } cases[] = {
      {"apply", [&] { return run(); }},
      {"restore",
       [&] {
         return test::run_maker({"restore", "u.patch"}, dir.path());
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.run);
    // A restore starts from the patched state, with the original bytes in the backup, and ends
    // with them in the target and the backup gone.
    const bool restore = std::string(c.run) == "restore";
    test::write_file(dir / "t.bin", restore ? "Original" : "original");
    test::write_file(dir / "t.bin.bak", restore ? "original" : "an earlier backup");
    write_patch({{"t.bin", sha1_of("original"), {chunk(0, "O")}}});
    // The first two names have twelve characters after the hyphen and differ only in whether
    // someone holds a lock. The third has five, and it stays although nobody locks it.
    test::write_file(dir / ".tessiver-strayAAAAAAA", "new bytes of an ended run");
    test::write_file(dir / ".tessiver-liveBBBBBBBB", "a live run's");
    test::write_file(dir / ".tessiver-other", "not a name a run makes");
    // The lock lasts as long as this descriptor is open, so it is closed only after the run. flock
    // grants an exclusive lock on a descriptor opened for reading too.
    const int live = ::open((dir / ".tessiver-liveBBBBBBBB").c_str(), O_RDONLY);
    ASSERT_EQ(::flock(live, LOCK_EX), 0);
    const test::RunResult result = c.start();
    ::close(live);
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(read("t.bin"), restore ? "original" : "Original");
    std::vector<std::string> expected{".tessiver-liveBBBBBBBB", ".tessiver-other", "t.bin", "t.bin.bak",
                                      "u.patch"};
    // Index 3 is "t.bin.bak", which a restore uses up.
    if (restore) expected.erase(expected.begin() + 3);
    EXPECT_EQ(folder_listing(dir.path()), expected);
    for (const char* name : {".tessiver-liveBBBBBBBB", ".tessiver-other"})
      std::filesystem::remove(dir / name);
  }
}

// A folder or target whose names cannot be replaced is found out before
// anything is made in it.
TEST_F(ApplyTest, AnAppendOnlyOrImmutableFolderOrTargetIsRefusedBeforeAnythingIsMade) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root may mark files append-only";
  const struct {
    const char* path;
    const char* flag;
    const char* reason;
  } cases[] = {
      {".", "+a", "the folder is append-only, so its names cannot be replaced"},
      {".", "+i", "the folder is immutable, so its names cannot be replaced"},
      {"t.bin", "+a", "it is append-only, so it cannot be replaced"},
      {"t.bin", "+i", "it is immutable, so it cannot be replaced"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " " + c.flag);
    // The files are written before the flag is set: an immutable folder takes no new names, and an
    // immutable file no new bytes.
    test::write_file(dir / "t.bin", "original");
    write_patch({{"t.bin", sha1_of("original"), {chunk(0, "O")}}});
    const std::string path = dir / c.path;
    // Skips the plus sign, so "+a" is taken back with "-a".
    const std::string off = std::string("-") + (c.flag + 1);
    if (test::run_program({"/usr/bin/chattr", c.flag, path}, {}).exit_code != 0) {
      GTEST_SKIP() << "this file system keeps no such flags";
    }
    // The flag comes off straight after the run, before anything is checked. While it is set, the
    // next turn could not write its files and the scratch folder could not be removed.
    const test::RunResult result = run();
    (void)test::run_program({"/usr/bin/chattr", off, path}, {});
    EXPECT_EQ(result.err, std::string("Could not write t.bin: ") + c.reason + ".\n");
    EXPECT_EQ(read("t.bin"), "original");
    // Neither a backup nor a temporary name may appear, which shows that the refusal came before
    // the first change to the folder.
    EXPECT_EQ(folder_listing(dir.path()), (std::vector<std::string>{"t.bin", "u.patch"}));
  }
}

}  // namespace
}  // namespace tessiver
