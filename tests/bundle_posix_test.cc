// Self-applying programs made and run on Linux: the real maker and menu
// program, on a small tree.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "patchfile/bundle.h"
#include "test_support.h"

namespace tessiver {
namespace {

namespace fs = std::filesystem;

// Every regular file below `dir` with its bytes, by relative name.
std::map<std::string, std::string> tree_of(const std::string& dir) {
  // Names are made relative by their text alone, so copies of one tree in different folders give
  // equal maps. Empty directories leave no trace in the map.
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    if (entry.is_regular_file()) files[entry.path().lexically_relative(dir)] = test::read_file(entry.path());
  }
  return files;
}

// OLD and NEW trees, a patch between them, and the same patch as a
// self-applying program.
class BundlePosix : public testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir / "old/data");
    fs::create_directories(dir / "new/data");
    test::write_file(dir / "old/data/level.dat", std::string(5000, 'a'));
    // Seven bytes are inserted at offset 2000, so the new file has 5007 bytes and its tail is
    // shifted against the old one.
    test::write_file(dir / "new/data/level.dat", std::string(2000, 'a') + "changed" + std::string(3000, 'a'));
    test::write_file(dir / "old/readme.txt", "version one\n");
    test::write_file(dir / "new/readme.txt", "version two\n");
    test::write_file(dir / "notes.txt", "Better levels.\n");
    // One run writes both outputs, so u.patch and the program update carry the same patch and the
    // tests can compare them.
    const test::RunResult made =
        test::run_maker({"create", dir / "old", dir / "new", "-o", dir / "u.patch", "--self-applying",
                         dir / "update", "--version", "2.0", "--notes", dir / "notes.txt"});
    // A fatal failure here keeps the test body from running on outputs that were never made.
    ASSERT_EQ(made.exit_code, 0) << made.err;
  }

  // A copy of OLD at `name`.
  std::string old_copy(const std::string& name) {
    // The copy fails if a file is already there, so a test has to use a new name for each copy.
    fs::copy(dir / "old", dir / name, fs::copy_options::recursive);
    return dir / name;
  }

  // The test framework builds a new fixture object for each test, so no test sees the files of
  // another.
  test::ScratchDir dir;
};

TEST_F(BundlePosix, RunWithoutArgumentsItAppliesItsOwnPatchAsTheMenuDoes) {
  struct stat status {};
  ASSERT_EQ(::stat((dir / "update").c_str(), &status), 0);
  // The mask drops the file type but keeps the set-id and sticky bits, which must be clear.
  EXPECT_EQ(status.st_mode & 07777, 0755u);
  const std::string plain = old_copy("plain");
  const std::string bundled = old_copy("bundled");
  // A patch file in the folder is not the one a self-applying program applies.
  test::write_file(bundled + "/other.patch", "not a patch");
  // The same patch is applied twice to equal trees, once named as a file and once from inside the
  // program. Since the output, the errors and the resulting trees must agree, the plain menu
  // program serves as the reference.
  const test::RunResult by_file = test::run_tessiver({dir / "u.patch"}, {.cwd = plain, .input = "1\n3\n"});
  const test::RunResult by_itself = test::run_program({dir / "update"}, {.cwd = bundled, .input = "1\n3\n"});
  EXPECT_EQ(by_itself.exit_code, 0) << by_itself.err;
  EXPECT_EQ(by_itself.out, by_file.out);
  EXPECT_EQ(by_itself.err, by_file.err);
  EXPECT_NE(by_itself.out.find("Patch version: 2.0\nWhat's new:\nBetter levels.\n"), std::string::npos);
  // The stray patch exists in one of the two folders only and has to go before the trees are
  // compared.
  fs::remove(bundled + "/other.patch");
  EXPECT_EQ(tree_of(bundled), tree_of(plain));
  EXPECT_EQ(test::read_file(bundled + "/readme.txt"), "version two\n");
  // With a patch named, it is the menu program as ever.
  const std::string named = old_copy("named");
  EXPECT_EQ(test::run_program({dir / "update", dir / "u.patch"}, {.cwd = named, .input = "1\n3\n"}).out,
            by_file.out);
}

TEST_F(BundlePosix, TheSameInputsGiveTheSameBytes) {
  const std::string first = test::read_file(dir / "update");
  // Without -o, from the patch it writes where no one sees it; from the
  // patch file; and once more.
  ASSERT_EQ(test::run_maker({"create", dir / "old", dir / "new", "--self-applying", dir / "only", "--version",
                             "2.0", "--notes", dir / "notes.txt"})
                .exit_code,
            0);
  ASSERT_EQ(test::run_maker({"bundle", dir / "u.patch", "-o", dir / "again"}).exit_code, 0);
  EXPECT_EQ(test::read_file(dir / "only"), first);
  EXPECT_EQ(test::read_file(dir / "again"), first);
  // The layout is the program, then the patch, then a trailer of fixed size. The trailer is taken
  // from the file under test, so this line pins the first two parts and the total length, not what
  // the trailer says.
  EXPECT_EQ(first, test::read_file(test::program_path("tessiver")) + test::read_file(dir / "u.patch") +
                       first.substr(first.size() - kBundleTrailerBytes));
  // Nothing but the outputs is left beside them.
  std::set<std::string> names;
  // Directories are listed too, so a leftover temporary file or folder of the maker would show up
  // here.
  for (const auto& entry : fs::directory_iterator(dir.path())) names.insert(entry.path().filename());
  EXPECT_EQ(names, (std::set<std::string>{"again", "new", "notes.txt", "old", "only", "u.patch", "update"}));
}

TEST_F(BundlePosix, ASignedPatchGoesInAsSigned) {
  // The later commands rely on keygen adding .key and .pub to the name given with -o.
  ASSERT_EQ(test::run_maker({"keygen", "-o", dir / "k"}).exit_code, 0);
  ASSERT_EQ(test::run_maker({"create", dir / "old", dir / "new", "-o", dir / "s.patch", "--sign",
                             dir / "k.key", "--self-applying", dir / "signed"})
                .exit_code,
            0);
  const test::RunResult verified =
      test::run_maker({"verify", dir / "s.patch", "--trusted", dir / "k.pub", "--dir", old_copy("targets")});
  EXPECT_EQ(verified.exit_code, 0) << verified.out << verified.err;
  const std::string program = test::read_file(dir / "signed");
  // The signed patch must go in byte for byte, so what was verified as a file above is also what
  // the program carries.
  EXPECT_EQ(program.substr(0, program.size() - kBundleTrailerBytes),
            test::read_file(test::program_path("tessiver")) + test::read_file(dir / "s.patch"));
}

TEST_F(BundlePosix, ADamagedProgramSaysSoAndChangesNothing) {
  const std::string whole = test::read_file(dir / "update");
  const std::string targets = old_copy("targets");
  const auto before = tree_of(targets);
  // Writes the bytes as a program, runs it on the targets and expects a refusal before the menu
  // appears. All damage cases share one target folder, which works because each run must leave it
  // as it was.
  const auto refused = [&](const std::string& bytes, const std::string& why) {
    test::write_file(dir / "damaged", bytes);
    // The file has to be executable, or the run would fail for a reason that has nothing to do
    // with the damage.
    fs::permissions(dir / "damaged", fs::perms(0755));
    const test::RunResult run = test::run_program({dir / "damaged"}, {.cwd = targets, .input = "1\n3\n"});
    EXPECT_EQ(run.exit_code, 1) << why;
    EXPECT_EQ(run.out, "") << why;
    EXPECT_TRUE(run.err.starts_with("This program's patch is damaged: ")) << why << ": " << run.err;
    EXPECT_EQ(tree_of(targets), before) << why;
  };
  // The cuts go through the whole trailer and one byte into the patch. A cut of exactly the
  // trailer's size leaves a program followed by a patch with no trailer, and even that must be
  // refused rather than taken for a plain program.
  for (std::size_t cut = 1; cut <= kBundleTrailerBytes + 1; ++cut) {
    refused(whole.substr(0, whole.size() - cut), "cut by " + std::to_string(cut));
  }
  const std::size_t trailer = whole.size() - kBundleTrailerBytes;
  std::string outside = whole;
  // The trailer starts with the patch's offset as eight little-endian bytes, and the file's own
  // size is the first offset past its end.
  store_le<std::uint64_t>(whole.size(), outside.data() + trailer);
  refused(outside, "offset past the end");
  std::string flipped = whole;
  // Ten bytes before the trailer lies patch data. Offset and size stay right, so the change has to
  // be noticed from the contents.
  flipped[trailer - 10] = static_cast<char>(flipped[trailer - 10] ^ 1);
  refused(flipped, "a patch byte flipped");
}

TEST_F(BundlePosix, ATrustingBuildAppliesOnlyASignedPatch) {
  const std::string trusting = test::program_path("tessiver_trusting");
  const std::string signed_patch = test::test_binary_dir() + "/test-data/signed.patch";
  ASSERT_EQ(test::run_maker({"bundle", signed_patch, "--program", trusting, "-o", dir / "signed"}).exit_code,
            0);
  ASSERT_EQ(
      test::run_maker({"bundle", dir / "u.patch", "--program", trusting, "-o", dir / "unsigned"}).exit_code,
      0);
  fs::create_directories(dir / "t");
  test::write_file(dir / "t/t.bin", "0123456789abcdefghijklmnopqrstuvwxyz");
  const test::RunResult refused =
      test::run_program({dir / "unsigned"}, {.cwd = dir / "t", .input = "1\n3\n"});
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_EQ(refused.out, "");
  EXPECT_EQ(refused.err, "Patch file is not signed by a trusted key.\n");
  const std::string targets = old_copy("targets");
  const auto before = tree_of(targets);
  // This folder holds the very files the patch was made for, so an unchanged tree comes from the
  // refusal and not from targets that are missing or do not match.
  EXPECT_EQ(test::run_program({dir / "unsigned"}, {.cwd = targets, .input = "1\n3\n"}).exit_code, 1);
  EXPECT_EQ(tree_of(targets), before);
  const test::RunResult applied = test::run_program({dir / "signed"}, {.cwd = dir / "t", .input = "1\n3\n"});
  EXPECT_EQ(applied.exit_code, 0) << applied.err;
  EXPECT_EQ(test::read_file(dir / "t/t.bin"), "01X3456789abcdefghijklmnopqrsYYYwxyz");
}

TEST_F(BundlePosix, TheMakerRefusesWhatIsNoPlainProgramOfTheSystem) {
  test::write_file(dir / "text", std::string(200, 'x'));
  // Some cases name the program as their output, so they work on a copy and a failure cannot
  // overwrite the built binary.
  fs::copy_file(test::program_path("tessiver"), dir / "program");
  const std::string patch_bytes = test::read_file(dir / "u.patch");
  const std::string program_bytes = test::read_file(dir / "program");
  struct Case {
    std::vector<std::string> args;
    int exit_code;
    std::string says;
  };
  // The exit code is part of each expectation. The same message, "is the same file as", comes with
  // 2 when the output is the patch or a file of OLD, and with 1 when it is the program given by
  // --program.
  const Case cases[] = {
      {{"bundle", dir / "u.patch", "-o", dir / "x", "--program", dir / "text"}, 1, "not a program for Linux"},
      {{"bundle", dir / "u.patch", "-o", dir / "x", "--program", dir / "update"},
       1,
       "holds more than the program"},
      {{"bundle", dir / "u.patch", "-o", dir / "x", "--for", "windows", "--program",
        test::program_path("tessiver")},
       1,
       "not a program for Windows"},
      {{"bundle", dir / "notes.txt", "-o", dir / "x"}, 1, "damaged"},
      {{"bundle", "-", "-o", dir / "x"}, 2, "not standard input"},
      {{"bundle", dir / "u.patch", "-o", dir / "x", "--for", "mac"}, 2, "--for"},
      {{"create", dir / "old", dir / "new"}, 2, "--self-applying"},
      {{"create", dir / "old", dir / "new", "-o", dir / "x", "--for", "windows"}, 2, "--self-applying"},
      {{"create", dir / "old", dir / "new", "-o", "-", "--self-applying", dir / "x"},
       2,
       "not standard output"},
      {{"create", dir / "old", dir / "new", "--self-applying", dir / "old/readme.txt"},
       2,
       "is the same file as"},
      // An output over an input would lose the patch or the plain program.
      {{"bundle", dir / "u.patch", "-o", dir / "u.patch"}, 2, "is the same file as"},
      {{"bundle", dir / "u.patch", "-o", dir / "program", "--program", dir / "program"},
       1,
       "is the same file as"},
      {{"create", dir / "old", dir / "new", "--self-applying", dir / "program", "--program", dir / "program"},
       1,
       "is the same file as"},
  };
  for (const Case& c : cases) {
    const test::RunResult run = test::run_maker(c.args);
    EXPECT_EQ(run.exit_code, c.exit_code) << testing::PrintToString(c.args) << run.err;
    EXPECT_NE(run.err.find(c.says), std::string::npos) << run.err;
    // The cases share the output name x, and none may create it. A file left by one case would
    // make the later ones fail here as well.
    EXPECT_FALSE(fs::exists(dir / "x")) << testing::PrintToString(c.args);
  }
  // Comparing inside EXPECT_TRUE keeps the binary contents out of the failure message.
  EXPECT_TRUE(test::read_file(dir / "u.patch") == patch_bytes) << "the patch was replaced";
  EXPECT_TRUE(test::read_file(dir / "program") == program_bytes) << "the program was replaced";
}

}  // namespace
}  // namespace tessiver
