// tessiver-make for scripts: outputs that never clobber an input, options out
// of range, apply and restore with their exit codes and JSON reports, and
// all-or-nothing.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "apply_fixture.h"

namespace tessiver {
namespace {

namespace fs = std::filesystem;

// Runs tessiver-make with the full RunOptions, so that a test can set the working directory or a
// file-size limit; the program's path goes first, as argv[0].
test::RunResult maker(const std::vector<std::string>& args, const test::RunOptions& options) {
  std::vector<std::string> argv = {test::program_path("tessiver-make")};
  argv.insert(argv.end(), args.begin(), args.end());
  return test::run_program(argv, options);
}

// The mask keeps the nine permission bits plus set-user-ID, set-group-ID and sticky, and drops the
// file type. If stat fails the result is 0, which no mode expected in these tests equals.
unsigned mode_of(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 ? info.st_mode & 07777 : 0;
}

// Each case adds its options to the same create command and must leave the folder and the contents
// of its files as they were.
TEST_F(ApplyTest, CreateRefusesOutputsOverInputsAndOptionsOutOfRange) {
  test::write_file(dir / "old", "hello world");
  test::write_file(dir / "new", "hellO World");
  test::write_file(dir / "p.patch", "an earlier patch");
  fs::create_symlink("old", dir / "old-link");
  // A hard link has no target to resolve: only the file's identity on disk, not its path, shows
  // that new-name and new are one file.
  fs::create_hard_link(dir / "new", dir / "new-name");
  test::write_file(dir / "notes.txt", "the notes");
  // Opening a FIFO for writing normally blocks until a reader comes, so the maker has to recognise
  // it before opening it, or the run would hang.
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  const std::vector<std::string> listing = folder_listing(dir.path());
  // The names in the cases are relative to the scratch folder. x.patch does not exist, so the
  // clash of x.patch with ./x.patch cannot be found by comparing existing files, whereas p.patch
  // and ./p.patch do exist.
  const struct {
    std::vector<std::string> args;
    const char* err;  // the first line of standard error
  } cases[] = {
      {{"-o", "old"}, "tessiver-make: old is the same file as old; nothing was written"},
      {{"-o", "new"}, "tessiver-make: new is the same file as new; nothing was written"},
      {{"-o", "old-link"}, "tessiver-make: old-link is the same file as old; nothing was written"},
      {{"-o", "new-name"}, "tessiver-make: new-name is the same file as new; nothing was written"},
      {{"-o", "x.patch", "--reverse", "old"},
       "tessiver-make: old is the same file as old; nothing was written"},
      {{"-o", "p.patch", "--reverse", "./p.patch"},
       "tessiver-make: ./p.patch is the same file as p.patch; nothing was written"},
      {{"-o", "x.patch", "--reverse", "./x.patch"},
       "tessiver-make: ./x.patch is the same file as x.patch; nothing was written"},
      {{"-o", "notes.txt", "--notes", "notes.txt"},
       "tessiver-make: notes.txt is the same file as notes.txt; nothing was written"},
      {{"-o", "fifo"}, "tessiver-make: fifo is not a regular file; nothing was written"},
      {{"-o", "x.patch", "--merge-gap", "-1"}, "--merge-gap: must not be negative"},
      {{"-o", "x.patch", "--max-chunks", "0"}, "--max-chunks: must be at least 1"},
      {{"-o", "x.patch", "--name", "../x"}, "--name: the target name leads out of this folder"},
      {{"-o", "x.patch", "--name", "/etc/x"}, "--name: the target name is an absolute path"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    std::vector<std::string> args = {"create", "old", "new"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const test::RunResult result = maker(args, {.cwd = dir.path()});
    EXPECT_EQ(result.exit_code, 2);
    // Only a part of standard error is looked for, because more text may follow the message.
    EXPECT_NE(result.err.find(c.err), std::string::npos) << result.err;
    // The equal listing also shows that no x.patch and no temporary file was left behind.
    EXPECT_EQ(folder_listing(dir.path()), listing);
    EXPECT_EQ(read("old"), "hello world");
    EXPECT_EQ(read("new"), "hellO World");
    EXPECT_EQ(read("p.patch"), "an earlier patch");
    EXPECT_EQ(read("notes.txt"), "the notes");
  }
}

// Both targets exist but cannot be patched. The FIFO has no writer, so a plain open for reading
// would block; verify must decide by the file's type, and the SHA-1 in the entries plays no part.
TEST_F(ApplyTest, VerifyCallsSpecialFilesWhatTheyAre) {
  fs::create_directory(dir / "folder");
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  write_patch({{"folder", sha1_of("x"), {chunk(0, "X")}}, {"fifo", sha1_of("x"), {chunk(0, "X")}}});
  const test::RunResult result = maker({"verify", "u.patch"}, {.cwd = dir.path()});
  EXPECT_EQ(result.out, "folder: not a regular file\nfifo: not a regular file\n");
  EXPECT_EQ(result.exit_code, 3);
}

// Each exit code of apply, verify and restore: 0 done (or ready), 3 refused
// before anything was written, 4 partly done, 5 verify's already applied.
TEST_F(ApplyTest, ApplyExitCodesAndReports) {
  // The chunk turns "abc" into "Xbc", and the SHA-1 is that of "abc". So a target of "abc" is
  // ready, "Xbc" counts as already applied, and "zzz" is a mismatch.
  const std::vector<FileEntry> one = {{"t.bin", sha1_of("abc"), {chunk(0, "X")}}};
  // No case creates gone.bin, so this patch has one missing target and one that depends on what
  // t.bin holds.
  const std::vector<FileEntry> gone_and_one = {{"gone.bin", sha1_of("abc"), {chunk(0, "X")}}, one[0]};
  const std::vector<std::string> apply = {"apply", "u.patch"}, partial = {"apply", "u.patch", "--partial"},
                                 verify = {"verify", "u.patch"}, restore = {"restore", "u.patch"};
  // Results to note: without --partial one missing target stops the ready one too; a partial run
  // that applies nothing is refused with 3, not 4; verify returns 3, not 5, when one target is
  // applied and another missing; --quiet silences the --json report but not the reasons on
  // standard error. The chunk that does not fit needs bytes 2 and 3 of a file that ends after byte
  // 2.
  const struct {
    const char* what;
    std::vector<std::string> args;
    std::vector<FileEntry> entries;
    std::string target;  // what t.bin holds before the run
    int exit_code;
    std::string out;
    std::string err;
  } cases[] = {
      {"applies", apply, one, "abc", 0, "t.bin: applied\n", ""},
      {"already applied", apply, one, "Xbc", 0, "t.bin: already applied\n",
       "Skipping t.bin: already applied.\n"},
      {"mismatch", apply, one, "zzz", 3, "t.bin: mismatch\n", "Skipping t.bin: SHA-1 mismatch.\n"},
      {"missing and ready: nothing applied", apply, gone_and_one, "abc", 3,
       "gone.bin: missing\nt.bin: ready\n", "Skipping gone.bin: it is missing.\n"},
      {"missing and ready, partial", partial, gone_and_one, "abc", 4, "gone.bin: missing\nt.bin: applied\n",
       "Skipping gone.bin: it is missing.\n"},
      {"partial, nothing ready", partial, one, "zzz", 3, "t.bin: mismatch\n",
       "Skipping t.bin: SHA-1 mismatch.\n"},
      {"unsafe",
       apply,
       {{"../t.bin", sha1_of("abc"), {chunk(0, "X")}}},
       "abc",
       3,
       "../t.bin: unsafe path\n",
       "Skipping ../t.bin: the target name leads out of this folder.\n"},
      {"does not fit",
       apply,
       {{"t.bin", sha1_of("abc"), {chunk(2, "XY")}}},
       "abc",
       3,
       "t.bin: does not fit\n",
       "Skipping t.bin: chunk 1 (2 bytes at offset 2) does not fit in its 3 bytes.\n"},
      {"verify ready", verify, one, "abc", 0, "t.bin: ready\n", ""},
      {"verify already applied", verify, one, "Xbc", 5, "t.bin: already applied\n", ""},
      {"verify not applicable", verify, gone_and_one, "abc", 3, "gone.bin: missing\nt.bin: ready\n", ""},
      {"verify verbose",
       {"verify", "u.patch", "-v"},
       gone_and_one,
       "Xbc",
       3,
       "gone.bin: missing: it is missing\nt.bin: already applied: already applied\n",
       ""},
      {"restore, nothing to restore from", restore, one, "zzz", 3, "t.bin: backup missing\n",
       "Skipping t.bin: there is no t.bin.bak to restore it from.\n"},
      {"restore again", restore, one, "abc", 0, "t.bin: already restored\n", ""},
      {"quiet",
       {"apply", "u.patch", "--quiet", "--json"},
       gone_and_one,
       "abc",
       3,
       "",
       "Skipping gone.bin: it is missing.\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Everything goes, including the t.bin.bak left by a case that applied: the restore cases
    // depend on there being no backup.
    for (const std::string& name : folder_listing(dir.path())) fs::remove(dir / name);
    test::write_file(dir / "t.bin", c.target);
    write_patch(c.entries);
    const test::RunResult result = maker(c.args, {.cwd = dir.path()});
    EXPECT_EQ(result.exit_code, c.exit_code);
    EXPECT_EQ(result.out, c.out);
    EXPECT_EQ(result.err, c.err);
  }
  // Restore with one entry restored and one refused.
  write_patch(gone_and_one);
  test::write_file(dir / "t.bin", "abc");
  // This run applies t.bin and so leaves t.bin.bak, while gone.bin gets no backup. The restore
  // below therefore succeeds for one entry and not for the other, which again is exit code 4.
  ASSERT_EQ(maker(partial, {.cwd = dir.path()}).exit_code, 4);
  const test::RunResult half = maker(restore, {.cwd = dir.path()});
  EXPECT_EQ(half.exit_code, 4);
  EXPECT_EQ(half.out, "gone.bin: backup missing\nt.bin: restored\n");

  // Damaged, and a failure while writing.
  test::write_file(dir / "cut.patch", "\x05");
  EXPECT_EQ(maker({"apply", "cut.patch"}, {.cwd = dir.path()}).exit_code, 1);
  const std::string big(4096, 'b');
  test::write_file(dir / "t.bin", big);
  write_patch({{"t.bin", sha1_of(big), {chunk(0, "B")}}});
  // The target has 4096 bytes and the run may write files of at most 1000, so the new content
  // cannot be written and the system reports that the file is too large.
  const test::RunResult limited =
      maker({"apply", "u.patch", "--json"}, {.cwd = dir.path(), .file_size_limit = 1000});
  EXPECT_EQ(limited.exit_code, 1);
  EXPECT_EQ(limited.err, "Could not write t.bin: File too large.\n");
  // Even a failed run must put complete JSON on standard output; the message for people goes to
  // standard error.
  const nlohmann::json report = nlohmann::json::parse(limited.out);
  EXPECT_EQ(report["result"], "failed");
  EXPECT_EQ(
      report["entries"],
      nlohmann::json::parse(R"([{"target_name": "t.bin", "status": "failed", "reason": "File too large"}])"));
}

TEST_F(ApplyTest, ApplyThenRestoreGivesBackEveryByteAndPermissionBit) {
  test::write_file(dir / "tool", "#!/bin/sh\nexit 1\n");
  ::chmod((dir / "tool").c_str(), 04750);
  test::write_file(dir / "data.bin", "some data");
  ::chmod((dir / "data.bin").c_str(), 0604);
  // The first line of the script takes 10 bytes with its newline and "exit " the next 5, so offset
  // 15 is the digit: "exit 1" becomes "exit 0".
  write_patch({{"tool", sha1_of("#!/bin/sh\nexit 1\n"), {chunk(15, "0")}},
               {"data.bin", sha1_of("some data"), {chunk(0, "S")}}});
  // Here the target folder comes from --dir and the patch from a full path; the restore below uses
  // the working directory instead.
  const test::RunResult applied = maker({"apply", dir / "u.patch", "--dir", dir.path()}, {});
  EXPECT_EQ(applied.out, "tool: applied\ndata.bin: applied\n");
  EXPECT_EQ(read("tool"), "#!/bin/sh\nexit 0\n");

  const test::RunResult restored = maker({"restore", "u.patch", "--json"}, {.cwd = dir.path()});
  EXPECT_EQ(restored.exit_code, 0) << restored.err;
  const nlohmann::json report = nlohmann::json::parse(restored.out);
  EXPECT_EQ(report["result"], "done");
  EXPECT_EQ(report["entries"][0]["status"], "restored");
  EXPECT_EQ(report["entries"][1]["status"], "restored");
  EXPECT_EQ(read("tool"), "#!/bin/sh\nexit 1\n");
  // The set-user-ID bit is easily lost, since the system can clear it when a file is written or
  // changes owner, so it has to be checked along with the content.
  EXPECT_EQ(mode_of(dir / "tool"), 04750u);
  EXPECT_EQ(read("data.bin"), "some data");
  // A newly created file would usually get 0644 or 0600, so 0604 shows that the mode was really
  // carried over.
  EXPECT_EQ(mode_of(dir / "data.bin"), 0604u);
  // The exact listing shows that restoring used up both backups and left no temporary file.
  EXPECT_EQ(folder_listing(dir.path()), (std::vector<std::string>{"data.bin", "tool", "u.patch"}));

  // A second run finds the originals in place; one that changed since has
  // nothing left to restore from.
  const test::RunResult again = maker({"restore", "u.patch"}, {.cwd = dir.path()});
  EXPECT_EQ(again.exit_code, 0) << again.err;
  EXPECT_EQ(again.out, "tool: already restored\ndata.bin: already restored\n");
  EXPECT_EQ(again.err, "");
  // data.bin itself still holds its original bytes, yet a backup with the wrong content is
  // expected to be reported rather than "already restored".
  test::write_file(dir / "data.bin.bak", "not the original");
  // tool now matches neither state, and its backup went with the first restore, so there is
  // nothing to bring it back from.
  test::write_file(dir / "tool", "edited since");
  EXPECT_EQ(maker({"restore", "u.patch"}, {.cwd = dir.path()}).out,
            "tool: backup missing\ndata.bin: backup mismatch\n");
}

TEST_F(ApplyTest, AllOrNothing) {
  // Four targets; the third is too big for the file-size limit of the run,
  // so that writing it fails after the first two were applied.
  const std::string big(4096, 'c');
  // The order matters: a.bin and b.bin come before the target that fails, d.bin after it, so each
  // stage of a rollback is covered.
  const std::vector<std::pair<std::string, std::string>> targets = {
      {"a.bin", "aaaa"}, {"b.bin", "bbbb"}, {"c.bin", big}, {"d.bin", "dddd"}};
  std::vector<FileEntry> entries;
  for (const auto& [name, bytes] : targets) entries.push_back({name, sha1_of(bytes), {chunk(0, "X")}});
  write_patch(entries);
  // Brings the four targets back and removes all else but the patch, so that backups of one run
  // cannot affect the next.
  const auto reset = [&] {
    for (const std::string& name : folder_listing(dir.path())) {
      if (name != "u.patch") fs::remove(dir / name);
    }
    for (const auto& [name, bytes] : targets) test::write_file(dir / name, bytes);
  };
  // The exact listing also rules out leftover backups and temporary files. Comparing inside
  // EXPECT_TRUE keeps the 4096 bytes of c.bin out of a failure message.
  const auto as_they_began = [&] {
    for (const auto& [name, bytes] : targets) EXPECT_TRUE(read(name) == bytes) << name;
    EXPECT_EQ(folder_listing(dir.path()),
              (std::vector<std::string>{"a.bin", "b.bin", "c.bin", "d.bin", "u.patch"}));
  };

  reset();
  // With a limit of 1000 bytes the 4-byte targets can be written and the 4096 bytes of c.bin
  // cannot.
  const test::RunResult rolled_back =
      maker({"apply", "u.patch", "--all-or-nothing"}, {.cwd = dir.path(), .file_size_limit = 1000});
  EXPECT_EQ(rolled_back.exit_code, 1);
  // The report tells the three outcomes apart: applied and then undone, failed with its reason,
  // and not reached.
  EXPECT_EQ(rolled_back.out,
            "a.bin: rolled back\nb.bin: rolled back\nc.bin: failed: File too large\nd.bin: not applied\n");
  as_they_began();

  // One target not ready: nothing is applied at all.
  reset();
  // The last target is the one that does not match, so a program that checked each target only
  // when its turn came would already have changed the first three.
  test::write_file(dir / "d.bin", "DDDD");
  const test::RunResult refused =
      maker({"apply", "u.patch", "--all-or-nothing", "--json"}, {.cwd = dir.path()});
  EXPECT_EQ(refused.exit_code, 3);
  const nlohmann::json report = nlohmann::json::parse(refused.out);
  EXPECT_EQ(report["result"], "refused");
  // In a refused run a.bin keeps the status "ready": it could have been patched, but was not
  // touched, as its content and the absent backup confirm.
  EXPECT_EQ(report["entries"][0]["status"], "ready");
  EXPECT_EQ(report["entries"][3]["status"], "mismatch");
  EXPECT_EQ(read("a.bin"), "aaaa");
  EXPECT_FALSE(test::file_exists(dir / "a.bin.bak"));

  reset();
  // Without the size limit the same patch goes through, which shows that the earlier failure came
  // from the limit alone.
  const test::RunResult whole = maker({"apply", "u.patch", "--all-or-nothing"}, {.cwd = dir.path()});
  EXPECT_EQ(whole.exit_code, 0);
  EXPECT_EQ(read("c.bin"), "X" + big.substr(1));
}

TEST_F(ApplyTest, RestoreLeavesABackupThatIsASecondNameOfAFileElsewhere) {
  // targets/tool.bak holds the original, and is also elsewhere/old-tool:
  // restoring it would give that file tool's owner and set-user-ID bit.
  fs::create_directory(dir / "targets");
  fs::create_directory(dir / "elsewhere");
  test::write_file(dir / "targets/tool", "#!/bin/sh\nexit 0\n");
  test::write_file(dir / "elsewhere/old-tool", "#!/bin/sh\nexit 1\n");
  // As root, tool belongs to someone else, whom old-tool must not get.
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown((dir / "targets/tool").c_str(), 65534, 65534), 0);
  }
  // The mode is set after the owner, because changing the owner can clear the set-user-ID bit.
  ASSERT_EQ(::chmod((dir / "targets/tool").c_str(), 04755), 0);
  ASSERT_EQ(::chmod((dir / "elsewhere/old-tool").c_str(), 0700), 0);
  // From here on the backup and old-tool are one file with two names, so a change of mode or owner
  // through either name shows under both.
  fs::create_hard_link(dir / "elsewhere/old-tool", dir / "targets/tool.bak");
  // The expected SHA-1 is that of the backup's content, so the backup would pass a check of its
  // bytes; only its second name stands in the way.
  write_patch({{"tool", sha1_of("#!/bin/sh\nexit 1\n"), {chunk(15, "0")}}});
  // Taken after the hard link was made, so the two states compared later differ only by what the
  // restore did.
  struct stat before {};
  ASSERT_EQ(::stat((dir / "elsewhere/old-tool").c_str(), &before), 0);

  const test::RunResult restored = maker({"restore", "u.patch", "--dir", "targets"}, {.cwd = dir.path()});
  EXPECT_EQ(restored.exit_code, 3);
  EXPECT_EQ(restored.out, "tool: backup has other names\n");
  EXPECT_EQ(restored.err, "Skipping tool: tool.bak has other names.\n");
  struct stat after {};
  ASSERT_EQ(::stat((dir / "elsewhere/old-tool").c_str(), &after), 0);
  EXPECT_EQ(after.st_mode, before.st_mode);
  EXPECT_EQ(after.st_uid, before.st_uid);
  EXPECT_EQ(after.st_gid, before.st_gid);
  // Still two names: the backup was neither moved over the target nor removed.
  EXPECT_EQ(after.st_nlink, 2u);
  EXPECT_EQ(read("targets/tool"), "#!/bin/sh\nexit 0\n");
  EXPECT_EQ(mode_of(dir / "targets/tool"), 04755u);
  EXPECT_EQ(folder_listing(dir / "targets"), (std::vector<std::string>{"tool", "tool.bak"}));
}

// The limit has to be found while checking the targets: every name here is itself valid, and only
// the backup name made from it is not.
TEST_F(ApplyTest, ABackupNameLongerThanTheSystemAllowsIsFoundBeforeAnythingIsWritten) {
  // Names of 250 to 255 bytes: from 252 on, NAME.bak passes the limit of 255.
  std::vector<std::string> names;
  std::vector<FileEntry> entries;
  for (std::size_t length = 250; length <= 255; ++length) {
    // Four bytes go to ".bin" and the rest to one repeated letter, 'a' for length 250 up to 'f'
    // for 255, so the names are distinct and already sorted.
    names.push_back(std::string(length - 4, static_cast<char>('a' + length - 250)) + ".bin");
    test::write_file(dir / names.back(), "abcd");
    entries.push_back({names.back(), sha1_of("abcd"), {chunk(0, "X")}});
  }
  write_patch(entries);
  const std::vector<std::string> listing = folder_listing(dir.path());
  std::string statuses, refusals;
  for (std::size_t i = 0; i < names.size(); ++i) {
    // Indices 0 and 1 are lengths 250 and 251, whose backup names take 254 and 255 bytes. Length
    // 252 would need 256.
    const bool fits = i < 2;
    statuses += names[i] + (fits ? ": ready\n" : ": name too long\n");
    if (!fits) {
      refusals += "Skipping " + names[i] + ": its backup name " + names[i] +
                  ".bak is longer than this system allows.\n";
    }
  }

  const test::RunResult verified = maker({"verify", "u.patch"}, {.cwd = dir.path()});
  EXPECT_EQ(verified.exit_code, 3);
  EXPECT_EQ(verified.out, statuses);
  // All or nothing refuses the whole patch, so the two that fit are shown as ready, exactly as
  // verify shows them, and the folder stays the same.
  const test::RunResult all = maker({"apply", "u.patch", "--all-or-nothing"}, {.cwd = dir.path()});
  EXPECT_EQ(all.exit_code, 3);
  EXPECT_EQ(all.out, statuses);
  EXPECT_EQ(folder_listing(dir.path()), listing);

  EXPECT_EQ(all.err, refusals);
  // With --partial the first two targets are applied and the other four skipped, hence exit code
  // 4; the refusals are the same as before.
  const test::RunResult applied = maker({"apply", "u.patch", "--partial"}, {.cwd = dir.path()});
  EXPECT_EQ(applied.exit_code, 4);
  EXPECT_EQ(applied.err, refusals);
  // The expected folder is the earlier listing plus the backups of the two targets that fit,
  // sorted again below to match the order of folder_listing.
  std::vector<std::string> now = listing;
  for (std::size_t i = 0; i < names.size(); ++i) {
    // The length identifies the case better in a failure message than 250 repeated letters.
    SCOPED_TRACE(names[i].size());
    const bool fits = i < 2;
    EXPECT_EQ(read(names[i]), fits ? "Xbcd" : "abcd");
    if (fits) now.push_back(names[i] + ".bak");
  }
  std::sort(now.begin(), now.end());
  EXPECT_EQ(folder_listing(dir.path()), now);
}

}  // namespace
}  // namespace tessiver
