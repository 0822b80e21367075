// End-to-end runs of the tessiver binary: start-up, header and menu.
#include <gtest/gtest.h>

#include <filesystem>

#include "test_support.h"

namespace tessiver {
namespace {

using test::kMenu;
using test::RunResult;

// Exit code and both streams must match exactly, so an unexpected extra line on either stream
// fails the test. The checks don't stop at the first mismatch, so one failure shows all three
// results.
void expect_run(const RunResult& result, int exit_code, const std::string& out, const std::string& err) {
  EXPECT_EQ(result.exit_code, exit_code);
  EXPECT_EQ(result.out, out);
  EXPECT_EQ(result.err, err);
}

// Encodes a patch with an empty entry list, so only the header fields vary. The tests here leave
// `url` empty, which is why menu choice 2 answers that there is no update URL.
std::string header_only(const std::string& version, const std::string& notes, const std::string& url = "") {
  return encode_patch({url, version, notes, 0}, {}, obfuscation_key());
}

TEST(Console, UsageWhenNothingIsNamedOrFound) {
  test::ScratchDir dir;
  test::write_file(dir / "notes.txt", "x");
  // No argument and two arguments both lead to a search of the current folder. It holds only
  // notes.txt, so the search finds nothing and the usage line goes to standard output with exit
  // code 1.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{}, std::vector<std::string>{"a.patch", "b.patch"}}) {
    expect_run(test::run_tessiver(args, {.cwd = dir.path()}), 1, "Usage: Tessiver <patch_file>\n", "");
  }
}

// --help and --version are options only where no file has that name; a file
// that does is the patch, as any other argument is.
TEST(Console, HelpAndVersionUnlessAFileHasThatName) {
  test::ScratchDir dir;
  const test::RunResult help = test::run_tessiver({"--help"}, {.cwd = dir.path()});
  EXPECT_EQ(help.exit_code, 0);
  EXPECT_TRUE(help.out.starts_with("Usage: tessiver [PATCH]\n")) << help.out;
  EXPECT_EQ(help.err, "");
  const test::RunResult version = test::run_tessiver({"--version"}, {.cwd = dir.path()});
  EXPECT_EQ(version.exit_code, 0);
  EXPECT_TRUE(version.out.starts_with("tessiver ")) << version.out;
  // The first newline is also the last byte, so the output is exactly one line. Empty output would
  // pass this comparison, as both sides wrap to the same value; the check above rules that out.
  EXPECT_EQ(version.out.find('\n'), version.out.size() - 1) << version.out;

  // From here the same argument names an existing file and is opened as a patch, so the run needs
  // a "3" to leave the menu.
  test::write_file(dir / "--version", header_only("7.5", ""));
  expect_run(test::run_tessiver({"--version"}, {.cwd = dir.path(), .input = "3\n"}), 0,
             "Patch version: 7.5\n" + test::kMenu + "Exiting.\n", "");
  // Help would exit with 0, so exit code 1 is enough to show that the file was read instead.
  test::write_file(dir / "--help", "not a patch");
  EXPECT_EQ(test::run_tessiver({"--help"}, {.cwd = dir.path()}).exit_code, 1);
}

TEST(Console, APathThatCannotBeOpenedEndsWithoutASearch) {
  test::ScratchDir dir;
  // A valid patch as a decoy: had the program fallen back to a search, it would have found this
  // file and printed its path, and the empty standard output below would not match.
  test::write_file(dir / "found.patch", header_only("1.0", ""));
  std::filesystem::create_directory(dir / "folder.patch");
  // A missing file, a folder and an empty name all fail alike. The empty string still counts as
  // one named file, so it gives neither the usage line nor a search.
  for (const char* arg : {"missing.patch", "folder.patch", ""}) {
    SCOPED_TRACE(arg);
    expect_run(test::run_tessiver({arg}, {.cwd = dir.path()}), 1, "", "Could not open patch file.\n");
  }
}

TEST(Console, HeaderThenMenuThenExit) {
  test::ScratchDir dir;
  test::write_file(dir / "u.patch", header_only("2.5 beta", "Fixed things.\nAnd more."));
  expect_run(test::run_tessiver({"u.patch"}, {.cwd = dir.path(), .input = "3\n"}), 0,
             "Patch version: 2.5 beta\nWhat's new:\nFixed things.\nAnd more.\n" + kMenu + "Exiting.\n", "");
}

TEST(Console, EmptyNotesPrintNoHeadingAndAnEmptyVersionStillPrintsItsLine) {
  test::ScratchDir dir;
  test::write_file(dir / "u.patch", header_only("", ""));
  // No newline follows the 3: a choice ended by the end of input is still taken.
  expect_run(test::run_tessiver({"u.patch"}, {.cwd = dir.path(), .input = "3"}), 0,
             "Patch version: \n" + kMenu + "Exiting.\n", "");
}

TEST(Console, HeaderBytesArePrintedAsTheyAre) {
  // The explicit length keeps the bytes after the NUL; built from the literal alone, the string
  // would end after "v".
  const std::string version("v\0\xff\r9", 5);
  test::ScratchDir dir;
  test::write_file(dir / "u.patch", header_only(version, std::string("\0\x80", 2)));
  expect_run(test::run_tessiver({"u.patch"}, {.cwd = dir.path(), .input = "3"}), 0,
             "Patch version: " + version + "\nWhat's new:\n" + std::string("\0\x80", 2) + "\n" + kMenu +
                 "Exiting.\n",
             "");
}

TEST(Console, SearchFindsTheFileAndPrintsItsPath) {
  test::ScratchDir dir;
  test::write_file(dir / "u.patch", header_only("1.0", ""));
  // With two arguments neither is tried as a path; the search runs and its line comes before the
  // header.
  expect_run(test::run_tessiver({"x", "y"}, {.cwd = dir.path(), .input = "3\n"}), 0,
             "Auto-detected patch file: ." + test::kSeparator + "u.patch\nPatch version: 1.0\n" + kMenu +
                 "Exiting.\n",
             "");
}

TEST(Console, ADamagedHeaderIsOneLineOnStandardErrorBeforeAnyOutput) {
  test::ScratchDir dir;
  // An empty URL, then a version that declares 1000 bytes with only the 3 of "1.0" behind it.
  // Standard output must stay empty, so the header has to be read in full before any of it is
  // printed.
  test::write_file(dir / "u.patch", test::le32(0) + test::le32(1000) + "1.0");
  expect_run(test::run_tessiver({"u.patch"}, {.cwd = dir.path(), .input = "3\n"}), 1, "",
             "Patch file is damaged: version: 1000 bytes declared, but only 3 remain.\n");
  // An empty file already fails at the first field, the length of the URL.
  test::write_file(dir / "u.patch", "");
  expect_run(test::run_tessiver({"u.patch"}, {.cwd = dir.path()}), 1, "",
             "Patch file is damaged: update URL length: cut short by the end of the file.\n");
}

TEST(Console, InvalidChoicesAskAgain) {
  test::ScratchDir dir;
  test::write_file(dir / "u.patch", header_only("1", ""));
  const std::string invalid = "Invalid option. Try again.\n";
  // Text that is no number costs one message and the rest of its line, while a wrong number uses
  // up only itself. In the last case "x y z" counts once, the blank line not at all, 7 once, and
  // the 3 after it on the same line exits. A number too large for the program counts once, like
  // text.
  const struct {
    const char* input;
    int invalid_count;
  } cases[] = {
      {"0\n4\n-1\n42\n3\n", 4},
      {"abc\n3\n", 1},
      {"99999999999\n3\n", 1},
      {"x y z\n\n7 3", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    std::string expected = "Patch version: 1\n";
    // Each rejected answer adds one menu and one message; the menu that takes the final 3 is added
    // after the loop.
    for (int i = 0; i < c.invalid_count; ++i) expected += kMenu + invalid;
    expected += kMenu + "Exiting.\n";
    expect_run(test::run_tessiver({"u.patch"}, {.cwd = dir.path(), .input = c.input}), 0, expected, "");
  }
}

TEST(Console, EndOfInputExitsAndTwoChoicesOnOneLineRunInTurn) {
  test::ScratchDir dir;
  test::write_file(dir / "u.patch", header_only("1", ""));
  // End of input at the menu ends the run just as choice 3 does, with the same text and exit code
  // 0.
  expect_run(test::run_tessiver({"u.patch"}, {.cwd = dir.path(), .input = ""}), 0,
             "Patch version: 1\n" + kMenu + "Exiting.\n", "");
  // Choice 2 prints the missing URL line, and choice 1 prints nothing for a patch without entries,
  // hence two menus in a row before 3 exits.
  expect_run(test::run_tessiver({"u.patch"}, {.cwd = dir.path(), .input = "2 1 3\n"}), 0,
             "Patch version: 1\n" + kMenu + "No update URL provided in the patch file.\n" + kMenu + kMenu +
                 "Exiting.\n",
             "");
}

}  // namespace
}  // namespace tessiver
