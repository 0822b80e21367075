// Apply Patch through runs of the real binary in a scratch folder.
#include "apply_fixture.h"

namespace tessiver {
namespace {

using test::kMenu;

TEST_F(ApplyTest, PatchesBacksUpAndReportsInOrder) {
  const std::string original = "0123456789abcdef";
  test::write_file(dir / "a.bin", original);
  // Chunks overwrite bytes in place: "XY" lands on offsets 2 and 3 and "Z" on 10, so the 16 bytes
  // stay 16. The third argument of the first chunk has no effect on the outcome.
  write_patch({{"a.bin", sha1_of(original), {chunk(2, "XY", "ignored"), chunk(10, "Z")}}});
  const test::RunResult result = run();
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.out,
            applied_once(format_progress(1, 2) + format_progress(2, 2) + "\nPatching a.bin complete.\n"));
  EXPECT_EQ(read("a.bin"), "01XY456789Zbcdef");
  EXPECT_EQ(read("a.bin.bak"), original);
  // The exact listing also catches a temporary file left behind by the run.
  EXPECT_EQ(folder_listing(dir.path()), (std::vector<std::string>{"a.bin", "a.bin.bak", "u.patch"}));
  // The backup must be a file of its own, not a second name for the target, or a later write
  // through one name would change the other too.
  EXPECT_FALSE(std::filesystem::equivalent(dir / "a.bin", dir / "a.bin.bak"));
}

TEST_F(ApplyTest, MismatchesAreSkippedAndTheNextEntryIsHandled) {
  test::write_file(dir / "a.bin", "aaaa");
  test::write_file(dir / "b.bin", "bbbb");
  test::write_file(dir / "c.bin", "cccc");
  // This digest is right for a.bin except for its letter case and is still refused, so digests
  // compare by their exact text. The empty digest of b.bin counts as a mismatch as well, not as a
  // request to skip the check.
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
  // Chunks are written in patch order and the later one wins: AAAAA covers offsets 1 to 5, then BB
  // replaces 3 and 4. The empty chunk at 9 writes nothing but still counts as a step of progress.
  write_patch({{"same.bin", sha1_of("unchanged"), {}},
               {"over.bin", sha1_of(".........."), {chunk(1, "AAAAA"), chunk(3, "BB"), chunk(9, "")}}});
  const test::RunResult result = run();
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.out,
            applied_once("\nPatching same.bin complete.\n" + format_progress(1, 3) + format_progress(2, 3) +
                         format_progress(3, 3) + "\nPatching over.bin complete.\n"));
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
  // A digest is compared with the file as earlier entries left it. The second t.bin entry
  // therefore finds v1, and its backup of v1 replaces that of v0. The second s.bin entry expects
  // v0 but finds v1, so it is skipped and the v0 backup survives.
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
  const std::string whole = encode_patch(
      {"", "9", "", 0}, {{"a.bin", sha1_of("abc"), {chunk(0, "X")}}, {"b.bin", "", {chunk(0, "YYYY")}}},
      obfuscation_key());
  // The file ends with the replacement YYYY, so cutting two bytes leaves 2 of the 4 declared.
  // Entry 1 is still whole, yet it must not be applied.
  test::write_file(dir / "u.patch", whole.substr(0, whole.size() - 2));
  const test::RunResult result = run();
  EXPECT_EQ(result.err,
            "Patch file is damaged: entry 2: chunk 1 replacement: 4 bytes declared, but only 2 remain.\n");
  EXPECT_EQ(result.out, applied_once(""));
  EXPECT_EQ(read("a.bin"), "abc");
  EXPECT_EQ(folder_listing(dir.path()), (std::vector<std::string>{"a.bin", "u.patch"}));
}

TEST_F(ApplyTest, AChunkThatDoesNotFitRefusesTheWholeEntry) {
  test::write_file(dir / "a.bin", "abcd");
  test::write_file(dir / "b.bin", "abcd");
  test::write_file(dir / "c.bin", "abcd");
  // A chunk fits when it ends at or before the file's end: "YZ" at 3 would end at 5 of 4, which
  // also holds back the "X" before it. Offset 2^64-1 plus one byte wraps to 0, so a plain sum
  // would let "Q" through. Empty chunks fit at any offset.
  write_patch({{"a.bin", sha1_of("abcd"), {chunk(0, "X"), chunk(3, "YZ")}},
               {"b.bin", sha1_of("abcd"), {chunk(0xffffffffffffffffULL, "Q")}},
               {"c.bin", sha1_of("abcd"), {chunk(0xffffffffffffffffULL, ""), chunk(4, ""), chunk(2, "cd")}}});
  const test::RunResult result = run();
  EXPECT_EQ(result.err,
            "Skipping a.bin: chunk 2 (2 bytes at offset 3) does not fit in its 4 bytes.\n"
            "Skipping b.bin: chunk 1 (1 byte at offset 18446744073709551615) does not fit in its 4 bytes.\n");
  EXPECT_EQ(read("a.bin"), "abcd");
  EXPECT_EQ(read("b.bin"), "abcd");
  EXPECT_EQ(read("c.bin"), "abcd");
  EXPECT_FALSE(test::file_exists(dir / "a.bin.bak"));
  // The chunks of c.bin rewrite "cd" with the same bytes, so the backup is the one sign on disk
  // that the entry was applied.
  EXPECT_TRUE(test::file_exists(dir / "c.bin.bak"));
}

}  // namespace
}  // namespace tessiver
