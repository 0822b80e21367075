// create's delta patches: the operations of every kind of change between two
// trees, in the order in which they apply; the choice of format, --exclude,
// --reverse, links that lead out, and signing.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>

#include "crypto/digest.h"
#include "fault_file_system.h"
#include "make/output.h"
#include "make/plan.h"
#include "test_support.h"
#include "tree_fixture.h"

namespace tessiver {
namespace {

namespace fs = std::filesystem;

// One operation as inspect --json shows it: "KIND PATH [SECOND]".
std::vector<std::string> operations_of(const std::string& patch) {
  // A failed inspect is only recorded here, because gtest's ASSERT macros cannot return from a
  // function that has a value. The parse below throws if the output is not JSON, which ends the
  // calling test.
  const test::RunResult inspected = test::run_maker({"inspect", patch, "--json"});
  EXPECT_EQ(inspected.exit_code, 0) << inspected.err;
  const nlohmann::json report = nlohmann::json::parse(inspected.out);
  std::vector<std::string> lines;
  // A report without the key gives a one-element marker, while a delta patch with an empty array
  // gives an empty list. Tests can therefore tell a classic patch from a delta patch that has
  // nothing to do.
  if (!report.contains("operations")) return {"(classic)"};
  for (const nlohmann::json& op : report["operations"]) {
    std::string line = op["kind"].get<std::string>() + " " + op["path"].get<std::string>();
    // A move is read with its new_path and a link with its link_text. An operation of kind "move
    // file", path "a" and new_path "b" becomes "move file a b"; one with neither field keeps its
    // kind and path alone.
    for (const char* second : {"new_path", "link_text"}) {
      if (op.contains(second)) line += " " + op[second].get<std::string>();
    }
    lines.push_back(line);
  }
  return lines;
}

// Writes a file, making its parent folders, and then sets its exact mode. The chmod has to come
// last: the umask trims the bits a new file is created with, and a write can clear set-ID bits.
// Parent folders get whatever the umask leaves, so a test that cares about their bits sets them
// itself.
void write_mode(const std::string& path, const std::string& bytes, unsigned mode) {
  fs::create_directories(fs::path(path).parent_path());
  test::write_file(path, bytes);
  ::chmod(path.c_str(), mode);
}

// OLD and NEW with one change of every kind.
class MakeDelta : public testing::Test {
 protected:
  void SetUp() override {
    for (const char* side : {"old", "new"}) {
      // The slash binds tighter than the plus, so this is the scratch path of the side with the
      // rest of the name appended. These two files are equal on both sides and must give no
      // operation.
      write_mode(dir / side + "/same.txt", "same", 0644);
      write_mode(dir / side + "/keep/stays.txt", "stays", 0644);
    }
    write_mode(dir / "old/sub/longer.txt", "abc", 0644);
    write_mode(dir / "new/sub/longer.txt", "abcdef", 0644);
    // Here bytes and mode change together, which is to give one update that carries the new mode,
    // not an update and a set mode. run.sh below has equal bytes on both sides and is the case for
    // the mode alone.
    write_mode(dir / "old/shorter.txt", "a longer text than before", 0644);
    write_mode(dir / "new/shorter.txt", "short", 0755);
    write_mode(dir / "old/removed.txt", "gone", 0644);
    write_mode(dir / "new/added.sh", "#!/bin/sh\n", 0750);
    // The same 300 bytes under two names make a move. The folder keep stays in NEW because of
    // stays.txt, so the source is still there when moves apply; seen from NEW to OLD, elsewhere
    // goes away and the same pair becomes a remove and an add.
    write_mode(dir / "old/keep/moved.bin", std::string(300, 'm'), 0644);
    write_mode(dir / "new/elsewhere/moved.bin", std::string(300, 'm'), 0644);
    write_mode(dir / "old/run.sh", "run", 0644);
    write_mode(dir / "new/run.sh", "run", 0700);
    // A folder with no file in it appears in OLD only, and two nested ones in NEW only. They show
    // that empty folders are tracked for themselves and that a parent is added before its child.
    fs::create_directories(dir / "old/was-empty");
    fs::create_directories(dir / "new/now-empty/inner");
    // The report is compared with "0755" for an added folder, so the bits must not depend on the
    // umask of whoever runs the test.
    for (const char* folder : {"new/elsewhere", "new/now-empty", "new/now-empty/inner"})
      ::chmod((dir / folder).c_str(), 0755);
    fs::create_symlink("same.txt", dir / "new/link");
    // A link has no update operation: changed text gives a remove and an add under the same name.
    // The new text passes through sub and back up, and still ends inside the tree.
    fs::create_symlink("same.txt", dir / "old/changed-link");
    fs::create_symlink("sub/../keep/stays.txt", dir / "new/changed-link");
  }

  // Runs create on the two trees of the fixture. The command and both folders go in front of the
  // caller's options, in the caller's order; args is a copy, so inserting into it changes nothing
  // outside.
  test::RunResult create(std::vector<std::string> args) {
    args.insert(args.begin(), {"create", dir / "old", dir / "new"});
    return test::run_maker(args);
  }

  test::ScratchDir dir;
};

// The list pins the phases as well as the members. Removals come first, so the name changed-link
// is free when its new link is added; folders come before moves, so elsewhere exists when
// moved.bin arrives. Within a phase, paths are sorted, files ahead of links.
TEST_F(MakeDelta, EveryKindOfChangeIsAnOperationInTheOrderTheyApply) {
  const test::RunResult made = create({"-o", dir / "d.patch"});
  ASSERT_EQ(made.exit_code, 0) << made.err;
  EXPECT_EQ(made.out, "Wrote " + dir / "d.patch" + ": a delta patch of 13 operations.\n");
  EXPECT_EQ(operations_of(dir / "d.patch"), (std::vector<std::string>{
                                                "remove file removed.txt",
                                                "remove link changed-link same.txt",
                                                "remove folder was-empty",
                                                "add folder elsewhere",
                                                "add folder now-empty",
                                                "add folder now-empty/inner",
                                                "move file keep/moved.bin elsewhere/moved.bin",
                                                "update file shorter.txt",
                                                "update file sub/longer.txt",
                                                "add file added.sh",
                                                "add link changed-link sub/../keep/stays.txt",
                                                "add link link same.txt",
                                                "set mode run.sh",
                                            }));

  // The states and contents that inspect shows for them.
  const nlohmann::json report =
      nlohmann::json::parse(test::run_maker({"inspect", dir / "d.patch", "--json"}).out);
  // Beside its operations the patch holds one entry, whose target name is a message to the reader.
  // The operations are not counted among the entries, so the size stays 1 with 13 operations.
  ASSERT_EQ(report["entries"].size(), 1u);
  EXPECT_EQ(report["entries"][0]["target_name"], "This patch needs Tessiver 1.1 or later");
  const nlohmann::json& ops = report["operations"];
  // The indexes follow the list above. Operation 0 removes removed.txt, whose bytes "gone" are 4
  // long; a removal describes what must be there and has no result.
  EXPECT_EQ(ops[0]["source"]["size"], 4);
  EXPECT_FALSE(ops[0].contains("result"));
  EXPECT_EQ(ops[3]["result"], nlohmann::json({{"mode", "0755"}}));  // a folder's bits alone
  EXPECT_EQ(ops[6]["content"], "none");                             // the same bytes: nothing to carry
  EXPECT_EQ(ops[6]["source"]["sha256"], ops[6]["result"]["sha256"]);
  // The whole object is compared, so an extra or a missing field fails too. Size 5 is the length
  // of "short", and the mode is present because it went from 0644 to 0755.
  EXPECT_EQ(ops[7]["result"], nlohmann::json({{"size", 5},
                                              {"sha256",
                                               "f9b0078b5df596d2ea19010c001bbd00"
                                               "9e651de2c57e8fb7e355f31eb9d3f739"},
                                              {"mode", "0755"}}));
  EXPECT_FALSE(ops[8]["result"].contains("mode"));  // unchanged: the source's
  EXPECT_EQ(ops[9]["result"]["mode"], "0750");
  EXPECT_EQ(ops[9]["content"], "whole");
  // The text "#!/bin/sh" and its newline are 10 bytes. raw_size counts the content itself, not the
  // space it takes in the patch.
  EXPECT_EQ(ops[9]["streams"][0]["raw_size"], 10);
  // run.sh has the same bytes on both sides, so its operation holds the new mode and no content.
  EXPECT_EQ(ops[12]["result"]["mode"], "0700");
  EXPECT_EQ(ops[12]["content"], "none");

  // The text form is searched for pieces only. The first piece joins the count to the first
  // operation, which also proves that nothing is printed between them.
  const test::RunResult shown = test::run_maker({"inspect", dir / "d.patch"});
  EXPECT_NE(shown.out.find("Operations: 13\nremove file: removed.txt\n  source: 4 bytes, SHA-256 "),
            std::string::npos)
      << shown.out;
  EXPECT_NE(shown.out.find("move file: keep/moved.bin -> elsewhere/moved.bin\n"), std::string::npos);
  EXPECT_NE(shown.out.find("add file: added.sh\n  result: 10 bytes, SHA-256 "), std::string::npos);

  // The same inputs give the same bytes.
  ASSERT_EQ(create({"-o", dir / "again.patch"}).exit_code, 0);
  EXPECT_EQ(test::read_file(dir / "again.patch"), test::read_file(dir / "d.patch"));
}

TEST_F(MakeDelta, VerifyChecksEveryOperationAndNotTheGuard) {
  ASSERT_EQ(create({"-o", dir / "d.patch"}).exit_code, 0);
  const test::RunResult checked =
      test::run_maker({"verify", dir / "d.patch", "--dir", dir / "old", "--json"});
  const nlohmann::json report = nlohmann::json::parse(checked.out);
  // verify leaves the entry with the message out of its report, although inspect lists it. A patch
  // of operations alone therefore shows an empty entries array here, and the 13 names below are
  // the operations.
  EXPECT_EQ(report["entries"].size(), 0u);
  std::vector<std::string> names;
  for (const nlohmann::json& op : report["operations"]) {
    names.push_back(op["kind"].get<std::string>() + " " + op["name"].get<std::string>());
    EXPECT_TRUE(op.contains("status"));
  }
  EXPECT_EQ(names.size(), 13u);
  EXPECT_EQ(names[6], "move file keep/moved.bin -> elsewhere/moved.bin");
  // This test does not settle whether OLD is ready. It only holds the exit code to the report's
  // own word: 0 when ready is true, 3 when it is false.
  EXPECT_EQ(checked.exit_code, report["ready"] ? 0 : 3) << checked.out;
}

// A file below a folder that goes is removed and added, not moved: the
// folder is removed before moves apply.
TEST_F(MakeDelta, TheReversePatchHoldsTheOperationsOfNewToOld) {
  ASSERT_EQ(create({"-o", dir / "d.patch", "--reverse", dir / "back.patch"}).exit_code, 0);
  ASSERT_EQ(test::run_maker({"create", dir / "new", dir / "old", "-o", dir / "swapped.patch"}).exit_code, 0);
  // Equal bytes mean that --reverse is the same as a create with the two folders swapped: nothing
  // in the patch tells which way it was asked for. The comparison also relies on create being
  // repeatable.
  EXPECT_EQ(test::read_file(dir / "back.patch"), test::read_file(dir / "swapped.patch"));
  // Folders are removed in descending order, now-empty/inner before now-empty, since a folder must
  // be empty to go; additions run the other way, parents first. moved.bin is removed along with
  // its folder elsewhere and added again under keep.
  EXPECT_EQ(operations_of(dir / "back.patch"), (std::vector<std::string>{
                                                   "remove file added.sh",
                                                   "remove file elsewhere/moved.bin",
                                                   "remove link changed-link sub/../keep/stays.txt",
                                                   "remove link link same.txt",
                                                   "remove folder now-empty/inner",
                                                   "remove folder now-empty",
                                                   "remove folder elsewhere",
                                                   "add folder was-empty",
                                                   "update file shorter.txt",
                                                   "update file sub/longer.txt",
                                                   "add file keep/moved.bin",
                                                   "add file removed.txt",
                                                   "add link changed-link same.txt",
                                                   "set mode run.sh",
                                               }));
}

// A classic patch can change bytes in place and modes, but not a length. Auto therefore picks
// classic for one changed byte out of 4000 and must take delta for 4001 bytes. OLD's file has mode
// 0644 in each case, so new_mode alone decides whether the mode changes.
TEST(MakeDeltaFormat, EachFormatWritesWhatItSaysAndAutoTakesTheSmaller) {
  struct Case {
    const char* name;
    std::string old_bytes, new_bytes;
    unsigned new_mode;
    const char* format;
    std::vector<std::string> operations;  // or "(classic)"; empty: refused
  };
  // 4000 equal bytes. Putting an X in front of all but the first byte keeps the length at 4000,
  // while appending a plus makes it 4001, the number the refusal below has to name.
  const std::string text(4000, 't');
  const Case cases[] = {
      {"a byte changed", text, "X" + text.substr(1), 0644, "auto", {"(classic)"}},
      {"a byte changed, delta asked for", text, "X" + text.substr(1), 0644, "delta", {"update file f"}},
      {"a byte changed, classic asked for", text, "X" + text.substr(1), 0644, "classic", {"(classic)"}},
      {"longer", text, text + "+", 0644, "auto", {"update file f"}},
      {"longer, classic asked for", text, text + "+", 0644, "classic", {}},
      {"only the mode", text, text, 0755, "auto", {"set mode f"}},
      {"only the mode, classic asked for", text, text, 0755, "classic", {"(classic)"}},
      {"nothing", text, text, 0644, "auto", {"(classic)"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::ScratchDir dir;
    write_mode(dir / "old/f", c.old_bytes, 0644);
    write_mode(dir / "new/f", c.new_bytes, c.new_mode);
    const test::RunResult made =
        test::run_maker({"create", dir / "old", dir / "new", "-o", dir / "p.patch", "--format", c.format});
    // An empty list marks a refusal, which is possible because no case expects a delta patch
    // without operations. The error gives both lengths, and no file may be left under the output
    // name.
    if (c.operations.empty()) {
      EXPECT_EQ(made.exit_code, 1);
      EXPECT_NE(made.err.find("f: its length differs (4000 bytes in OLD, 4001 in NEW)"), std::string::npos);
      EXPECT_FALSE(test::file_exists(dir / "p.patch"));
      continue;
    }
    ASSERT_EQ(made.exit_code, 0) << made.err;
    EXPECT_EQ(operations_of(dir / "p.patch"), c.operations);
  }
  // An unknown format is a wrong argument with exit code 2, apart from the 1 of trees that cannot
  // be expressed. No folders are set up for it.
  EXPECT_EQ(test::run_maker({"create", "a", "b", "-o", "p", "--format", "xdelta"}).exit_code, 2);
}

// A backup name that is a name of either tree would take that name's place
// in apply and in restore: create refuses the trees and writes nothing, in
// every format and for the reverse patch too.
TEST(MakeDeltaBackupNames, ABackupNameTheTreesHoldIsRefused) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> old_files, new_files;
    std::vector<std::string> options;
    std::string err;
  };
  // Backups take the name of the file with .bak added, so changing tool needs the name tool.bak.
  // The message names both files, and the cases below share it.
  const std::string clash =
      "tool.bak is a name of the trees, and the backup of tool would take it; rename one of them";
  // The delta and auto runs list the clash under a heading, as they do other changes they cannot
  // express. The classic run reports it as a single error without the heading, hence its own text
  // in the table.
  const std::string listed = "tessiver-make: cannot express these changes:\n  " + clash + "\n";
  // The move case clashes with itself: tool goes to tool.bak, and the backup of tool wants that
  // same name. In the last case the forward patch only adds tool and needs no backup, but the
  // reverse one removes tool and would back it up over tool.bak.
  const Case cases[] = {
      {"an update, delta",
       {{"tool", "old!"}, {"tool.bak", "kept"}},
       {{"tool", "new!"}, {"tool.bak", "kept"}},
       {"--format", "delta"},
       listed},
      {"an update, auto",
       {{"tool", "old!"}, {"tool.bak", "kept"}},
       {{"tool", "new!"}, {"tool.bak", "kept"}},
       {},
       listed},
      {"an update, classic",
       {{"tool", "old!"}, {"tool.bak", "kept"}},
       {{"tool", "new!"}, {"tool.bak", "kept"}},
       {"--format", "classic"},
       "tessiver-make: " + clash + "\n"},
      {"a changed backup name as well",
       {{"tool", "old!"}, {"tool.bak", "kept"}},
       {{"tool", "new!"}, {"tool.bak", "kept, changed"}},
       {},
       listed},
      {"a remove", {{"tool", "old!"}, {"tool.bak", "kept"}}, {{"tool.bak", "kept"}}, {}, listed},
      {"a move", {{"tool", "old!"}}, {{"tool.bak", "old!"}}, {}, listed},
      {"the reverse patch's remove",
       {{"tool.bak", "kept"}},
       {{"tool", "new!"}, {"tool.bak", "kept"}},
       {"--reverse", "r.patch"},
       listed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::ScratchDir dir;
    fs::create_directories(dir / "old");
    fs::create_directories(dir / "new");
    for (const auto& [name, bytes] : c.old_files) test::write_file(dir / ("old/" + name), bytes);
    for (const auto& [name, bytes] : c.new_files) test::write_file(dir / ("new/" + name), bytes);
    std::vector<std::string> args = {"create", dir / "old", dir / "new", "-o", dir / "p.patch"};
    // The table is built before any scratch folder exists, so the reverse patch is named there by
    // a bare file name and placed in this case's folder here. Other options pass through
    // unchanged.
    for (const std::string& option : c.options) args.push_back(option == "r.patch" ? dir / option : option);
    const test::RunResult made = test::run_maker(args);
    EXPECT_EQ(made.exit_code, 1);
    EXPECT_EQ(made.err, c.err);
    EXPECT_FALSE(test::file_exists(dir / "p.patch"));
    // With --reverse, a clash in the reverse patch alone must stop both: neither output may
    // appear. In the cases without that option this holds trivially.
    EXPECT_FALSE(test::file_exists(dir / "r.patch"));
  }
}

// A tree that a patch was applied to holds the run's journal, and may hold
// a temporary name a run left: used as OLD or NEW of the next patch, create
// leaves both out.
TEST(MakeDeltaInputs, WhatARunLeftInATreeIsNotShipped) {
  test::ScratchDir dir;
  write_mode(dir / "old/a", "a", 0644);
  write_mode(dir / "new/a", "a", 0644);
  write_mode(dir / "new/sub/b", "b", 0644);
  ASSERT_EQ(test::run_maker({"create", dir / "old", dir / "new", "-o", dir / "p.patch", "--format", "delta"})
                .exit_code,
            0);
  // The patch is applied to a copy, so OLD stays as it was. After the apply, the copy holds what
  // NEW holds, plus the journal of the run.
  fs::copy(dir / "old", dir / "patched", fs::copy_options::recursive);
  const test::RunResult applied = test::run_maker({"apply", dir / "p.patch", "--dir", dir / "patched"});
  ASSERT_EQ(applied.exit_code, 0) << applied.err;
  bool journal = false;
  for (const fs::directory_entry& entry : fs::directory_iterator(dir / "patched"))
    journal = journal || entry.path().filename().string().starts_with(".tessiver-journal-");
  // Without a journal in the tree the rest would pass without testing anything, so its presence is
  // required first.
  ASSERT_TRUE(journal);
  // The second leftover lies in a subfolder, so names are left out at any depth that is walked and
  // not just at the top. The folder sub is there because the apply added it.
  write_mode(dir / "patched/sub/.tessiver-left", "a run's temporary file", 0600);
  fs::copy(dir / "new", dir / "newer", fs::copy_options::recursive);
  write_mode(dir / "newer/c", "c", 0644);
  // The patched tree is used once on each side. A leftover that was not skipped would show as an
  // extra remove when the tree is OLD and as an extra add when it is NEW; the one real difference
  // is the file c.
  for (const auto& [from, to, operations] :
       {std::tuple{"patched", "newer", std::vector<std::string>{"add file c"}},
        std::tuple{"newer", "patched", std::vector<std::string>{"remove file c"}}}) {
    SCOPED_TRACE(from);
    const test::RunResult made =
        test::run_maker({"create", dir / from, dir / to, "-o", dir / "next.patch", "--format", "delta"});
    ASSERT_EQ(made.exit_code, 0) << made.err;
    EXPECT_EQ(operations_of(dir / "next.patch"), operations);
  }
}

TEST(MakeDeltaExclude, ExcludedPathsAreLeftOutOfBothSides) {
  test::ScratchDir dir;
  for (const char* side : {"old", "new"}) {
    fs::create_directories(dir / side + "/build/deep");
    fs::create_directories(dir / side + "/src");
    // The content is the name of the side, "old" or "new". Both are 3 bytes, so the classic format
    // can express this change as well.
    test::write_file(dir / side + "/kept.txt", side);
    // One byte against two, and below it object files with different names on each side: a classic
    // patch could express neither. The classic run succeeds only if both exclusions work on both
    // trees.
    test::write_file(dir / side + "/build/deep/out.bin", std::string(side) == "old" ? "x" : "xx");
    test::write_file(dir / side + "/src/" + side + ".o", "object");
  }
  fs::create_symlink("/etc/passwd", dir / "new/build/out-link");
  // The two patterns cover two ways to match: build names a folder and takes out.bin two levels
  // further down with it, while *.o matches a file name inside src.
  const std::vector<std::string> excludes = {"--exclude", "build", "--exclude", "*.o"};
  std::vector<std::string> args = {"create", dir / "old", dir / "new", "-o", dir / "p.patch"};
  args.insert(args.end(), excludes.begin(), excludes.end());
  for (const char* format : {"delta", "classic"}) {
    SCOPED_TRACE(format);
    std::vector<std::string> with_format = args;
    with_format.insert(with_format.end(), {"--format", format});
    const test::RunResult made = test::run_maker(with_format);
    ASSERT_EQ(made.exit_code, 0) << made.err;
    EXPECT_EQ(operations_of(dir / "p.patch"), std::string(format) == "delta"
                                                  ? std::vector<std::string>{"update file kept.txt"}
                                                  : std::vector<std::string>{"(classic)"});
  }
  // Without them, the object files and the link leading out are there.
  const test::RunResult all =
      test::run_maker({"create", dir / "old", dir / "new", "-o", dir / "all.patch", "--format", "delta"});
  // The output is compared whole, so the link is the one thing refused. The delta format can
  // express the rest: the longer out.bin and the two object files.
  EXPECT_EQ(all.exit_code, 1);
  EXPECT_EQ(all.err,
            "tessiver-make: cannot express these changes:\n"
            "  build/out-link: a symbolic link that leads out of the folder (/etc/passwd)\n");
}

TEST(MakeDeltaLinks, LinksThatLeadOutAreRefusedByName) {
  test::ScratchDir dir;
  fs::create_directories(dir / "old/sub");
  fs::create_directories(dir / "new/sub");
  // From sub/: the folder itself is inside, its parent is not.
  const char* inside[] = {"..", "../x", "./x", "x/../y", "../sub/./x"};
  // The text is followed step by step from sub. For "x/../../../y" the steps are sub/x, sub, the
  // top, then above it, so it leads out although x does not exist. "../sub/../../z" comes back
  // into sub first and still ends one level too high.
  const char* outside[] = {"../..", "../../x", "/tmp", "x/../../../y", "../sub/../../z"};
  for (std::size_t i = 0; i < std::size(inside); ++i) {
    fs::create_symlink(inside[i], dir / ("new/sub/in" + std::to_string(i)));
  }
  for (std::size_t i = 0; i < std::size(outside); ++i) {
    fs::create_symlink(outside[i], dir / ("new/sub/out" + std::to_string(i)));
  }
  // The same text as in0, but one level higher: from sub it reaches the top folder and is allowed,
  // from the top it leaves the tree. The place of a link counts, not only its text.
  fs::create_symlink("..", dir / "new/top");
  const test::RunResult made =
      test::run_maker({"create", dir / "old", dir / "new", "-o", dir / "p.patch", "--format", "delta"});
  EXPECT_EQ(made.exit_code, 1);
  // The full error is compared, which shows that the refusals are gathered and sorted by path, not
  // stopped at the first, and that no in link is among them.
  EXPECT_EQ(made.err,
            "tessiver-make: cannot express these changes:\n"
            "  sub/out0: a symbolic link that leads out of the folder (../..)\n"
            "  sub/out1: a symbolic link that leads out of the folder (../../x)\n"
            "  sub/out2: a symbolic link that leads out of the folder (/tmp)\n"
            "  sub/out3: a symbolic link that leads out of the folder (x/../../../y)\n"
            "  sub/out4: a symbolic link that leads out of the folder (../sub/../../z)\n"
            "  top: a symbolic link that leads out of the folder (..)\n");
  // Those that stay inside are links to add.
  fs::remove(dir / "new/top");
  for (std::size_t i = 0; i < std::size(outside); ++i) fs::remove(dir / ("new/sub/out" + std::to_string(i)));
  ASSERT_EQ(test::run_maker({"create", dir / "old", dir / "new", "-o", dir / "p.patch", "--format", "delta"})
                .exit_code,
            0);
  EXPECT_EQ(operations_of(dir / "p.patch"),
            (std::vector<std::string>{"add link sub/in0 ..", "add link sub/in1 ../x", "add link sub/in2 ./x",
                                      "add link sub/in3 x/../y", "add link sub/in4 ../sub/./x"}));
}

// Links that each stay inside by their own text but lead out, or loop,
// through the other links NEW holds; and backslashes, which separate for
// the engine, separate for create too.
TEST(MakeDeltaLinks, LinksAreCheckedAsTheWholeOfNewLeadsThem) {
  // Links in new_links exist in NEW only and are what the patch would add. Those in old_links are
  // made in both trees, so they are no change themselves but still take part when other links are
  // followed.
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> new_links, old_links;
    std::string refusal;
  };
  // By text alone, l/.. goes down one step and back up, which stays at the top. As l is a link to
  // ".", following it leaves one at the top, and the ".." then goes above it. On POSIX a backslash
  // is an ordinary character in a name, so the third text leads out only if it is read as a
  // separator.
  const Case cases[] = {
      {"through a link to its own folder",
       {{"l", "."}, {"esc", "l/.."}},
       {},
       "esc: a symbolic link that leads out of the folder (l/..)"},
      {"through a link already in OLD",
       {{"esc", "l/.."}},
       {{"l", "."}},
       "esc: a symbolic link that leads out of the folder (l/..)"},
      {"backslashes",
       {{"l", "..\\..\\outside"}},
       {},
       "l: a symbolic link that leads out of the folder (..\\..\\outside)"},
      {"a loop", {{"a", "b"}, {"b", "a"}}, {}, "a: a symbolic link that leads through a loop of links (b)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::ScratchDir dir;
    write_mode(dir / "old/f", "f", 0644);
    write_mode(dir / "new/f", "f", 0644);
    for (const auto& [name, text] : c.old_links) {
      fs::create_symlink(text, dir / "old" + "/" + name);
      fs::create_symlink(text, dir / "new" + "/" + name);
    }
    for (const auto& [name, text] : c.new_links) fs::create_symlink(text, dir / "new" + "/" + name);
    const test::RunResult made =
        test::run_maker({"create", dir / "old", dir / "new", "-o", dir / "p.patch", "--format", "delta"});
    EXPECT_EQ(made.exit_code, 1);
    // The refusal is searched for as one full line, not as the whole output, because a case may
    // refuse more than one link: in the loop, b is as much part of it as a.
    EXPECT_NE(made.err.find("  " + c.refusal + "\n"), std::string::npos) << made.err;
    EXPECT_FALSE(test::file_exists(dir / "p.patch"));
  }
}

// No operation carries set-ID or sticky bits: create says which bits of
// NEW it leaves out, a line per bit, and with -v the names.
TEST(MakeDeltaModes, CreateSaysWhichBitsOfNewItLeavesOut) {
  test::ScratchDir dir;
  // The set-user-ID bit is the same on both sides here, so nothing is lost by leaving it out, and
  // this file must not be counted in the messages.
  write_mode(dir / "old/kept", "kept", 04755);
  write_mode(dir / "new/kept", "kept", 04755);
  write_mode(dir / "new/su", "su", 04755);
  write_mode(dir / "new/both", "both", 06755);
  write_mode(dir / "old/gained", "gained", 0755);
  // Only the set-group-ID bit differs. The other nine bits are equal, so the bit that is left out
  // is the whole of the change.
  write_mode(dir / "new/gained", "gained", 02755);
  fs::create_directories(dir / "new/shared");
  ::chmod((dir / "new/shared").c_str(), 03775);
  // For set-user-ID the count is 2: both and su. For set-group-ID it is both and gained, plus the
  // folder shared, whose 03775 is 02000 for the group bit, 01000 for the sticky bit and 0775. A
  // file with two of these bits is counted once in each line.
  const std::vector<std::string> create = {"create", dir / "old", dir / "new", "-o", dir / "p.patch"};
  const test::RunResult made = test::run_maker(create);
  ASSERT_EQ(made.exit_code, 0) << made.err;
  EXPECT_EQ(made.err,
            "tessiver-make: left out: set-user-ID bit of 2 files\n"
            "tessiver-make: left out: set-group-ID bit of 2 files, 1 folder\n"
            "tessiver-make: left out: sticky bit of 1 folder\n");
  // The counts stay the same with -v; the names follow under each line, sorted, with files and
  // folders in one list.
  std::vector<std::string> verbose = create;
  verbose.push_back("-v");
  EXPECT_EQ(test::run_maker(verbose).err,
            "tessiver-make: left out: set-user-ID bit of 2 files\n  both\n  su\n"
            "tessiver-make: left out: set-group-ID bit of 2 files, 1 folder\n  both\n  gained\n  shared\n"
            "tessiver-make: left out: sticky bit of 1 folder\n  shared\n");
}

// inspect shows every permission bit a patch holds, set-ID ones too.
TEST(MakeDeltaModes, InspectShowsAllTwelveBits) {
  test::ScratchDir dir;
  // The operations are built by hand, so the modes are those the test picks and not what create
  // would take from a tree. Fields that are not set keep their defaults.
  std::vector<OperationToWrite> operations(2);
  operations[0].kind = operations[1].kind = OperationKind::set_mode;
  operations[0].path = "su";
  operations[0].source.mode = 04755;  // a source's set-ID bits are checked
  operations[0].result.mode = 0755;
  operations[1].path = "plain";
  operations[1].result.mode = 0640;
  std::ostringstream unused;
  WrittenPatch written;
  ASSERT_TRUE(
      write_operations(dir / "p.patch", PatchHeader{}, operations, "key", nullptr, unused, &written).ok());
  // inspect is given the same key that the patch was written with.
  const test::RunResult shown = test::run_maker({"inspect", dir / "p.patch", "--key", "key", "--json"});
  ASSERT_EQ(shown.exit_code, 0) << shown.err;
  const nlohmann::json report = nlohmann::json::parse(shown.out);
  // A fifth digit appears only when a bit above 0777 is set: 04755 is shown as "04755", while 0755
  // and 0640 keep four digits.
  EXPECT_EQ(report["operations"][0]["source"]["mode"], "04755");
  EXPECT_EQ(report["operations"][0]["result"]["mode"], "0755");
  EXPECT_EQ(report["operations"][1]["result"]["mode"], "0640");
}

// A file whose set-ID bits NEW drops loses them, whether its bytes change or
// not, and restore gives them back; a set mode of a set-ID file applies on
// OLD itself.
TEST(MakeDeltaModes, SetIdBitsThatNewDropsGoAndComeBackOnRestore) {
  // The third case shows that applied_mode is not simply NEW's mode. NEW has 04700, but the patch
  // carries no set-ID bits, so the file ends up with 0700 even though both trees had the bit.
  const struct {
    const char* name;
    std::string new_bytes;
    unsigned old_mode, new_mode, applied_mode;
  } cases[] = {
      {"an update", "new bytes", 06755, 0755, 0755},
      {"the same bytes without the bits", "old bytes", 04755, 0755, 0755},
      {"the same bytes, other bits and the set-ID one", "old bytes", 04755, 04700, 0700},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::ScratchDir dir;
    write_mode(dir / "old/tool", "old bytes", c.old_mode);
    write_mode(dir / "new/tool", c.new_bytes, c.new_mode);
    const std::string work = dir / "work";
    ASSERT_EQ(test::make_delta_and_copy(dir.path(), dir / "p.patch", work, {"--format", "delta"}).exit_code,
              0);
    // Reads the mode of the file as it is at the time of the call, so one lambda serves before the
    // apply, after it and after the restore. The mask keeps the twelve permission bits and drops
    // the file type.
    const auto mode = [&] {
      struct stat info {};
      EXPECT_EQ(::stat((work + "/tool").c_str(), &info), 0);
      return info.st_mode & 07777;
    };
    // The copy must still have OLD's set-ID bits. If the file system or the copy dropped them, the
    // checks below would not show that apply removes them and restore brings them back.
    ASSERT_EQ(mode(), c.old_mode) << "this file system keeps no set-ID bits";
    // verify has to accept the file while its set-ID bits are still on, since that is the state
    // the patch starts from.
    EXPECT_EQ(test::run_maker({"verify", dir / "p.patch", "--dir", work}).exit_code, 0);
    const test::RunResult applied = test::run_maker({"apply", dir / "p.patch", "--dir", work});
    ASSERT_EQ(applied.exit_code, 0) << applied.out << applied.err;
    EXPECT_EQ(mode(), c.applied_mode);
    EXPECT_EQ(test::read_file(work + "/tool"), c.new_bytes);
    const test::RunResult restored = test::run_maker({"restore", dir / "p.patch", "--dir", work});
    ASSERT_EQ(restored.exit_code, 0) << restored.out << restored.err;
    EXPECT_EQ(mode(), c.old_mode);
    EXPECT_EQ(test::read_file(work + "/tool"), "old bytes");
  }
}

// A delta patch with nothing to do lists its operations, none, as every
// delta patch does.
TEST(MakeDeltaVerify, ADeltaPatchWithoutOperationsListsNone) {
  test::ScratchDir dir;
  write_mode(dir / "old/f", "f", 0644);
  write_mode(dir / "new/f", "f", 0644);
  ASSERT_EQ(test::run_maker({"create", dir / "old", dir / "new", "-o", dir / "p.patch", "--format", "delta"})
                .exit_code,
            0);
  const test::RunResult checked =
      test::run_maker({"verify", dir / "p.patch", "--dir", dir / "old", "--json"});
  EXPECT_EQ(checked.exit_code, 0) << checked.err;
  const nlohmann::json report = nlohmann::json::parse(checked.out);
  // An empty array is required, which differs from a missing key or a null. A reader of the report
  // can loop over the operations without asking first whether there are any.
  EXPECT_EQ(report["operations"], nlohmann::json::array());
  EXPECT_EQ(report["result"], "ready");
}

// A patch not made by create: links that lead out only through each
// other, or through a link the tree holds, are refused by verify and by
// apply, and nothing is made.
TEST(MakeDeltaLinks, TheEngineResolvesAddedLinksThroughThePatchAndTheTree) {
  // The links in added become operations in the given order, and those in in_tree are made on disk
  // beforehand. refused names the link whose status is looked at and which must not exist
  // afterwards.
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> added, in_tree;
    std::string refused;
  };
  // In the first case esc comes before l in the patch, so its check has to look ahead to a link
  // that is added later. Taken in order on disk, l would not exist yet and l/.. would seem to lead
  // nowhere in particular.
  const Case cases[] = {
      {"both links in the patch", {{"esc", "l/.."}, {"l", "."}}, {}, "esc"},
      {"through a link in the tree", {{"esc", "l/.."}}, {{"l", "."}}, "esc"},
      {"a loop in the patch", {{"a", "b"}, {"b", "a"}}, {}, "a"},
      {"backslashes", {{"w", "..\\..\\outside"}}, {}, "w"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::ScratchDir dir;
    fs::create_directories(dir / "t");
    for (const auto& [name, text] : c.in_tree) fs::create_symlink(text, dir / "t/" + name);
    // create refuses such links, so the patch is written directly with write_operations. The
    // second field of an add_link holds the text of the link.
    std::vector<OperationToWrite> operations;
    for (const auto& [name, text] : c.added) {
      OperationToWrite op;
      op.kind = OperationKind::add_link;
      op.path = name;
      op.second = text;
      operations.push_back(op);
    }
    std::ostringstream unused;
    WrittenPatch written;
    ASSERT_TRUE(
        write_operations(dir / "p.patch", PatchHeader{}, operations, "k", nullptr, unused, &written).ok());
    const test::RunResult checked =
        test::run_maker({"verify", dir / "p.patch", "--key", "k", "--dir", dir / "t", "--json"});
    EXPECT_EQ(checked.exit_code, 3) << checked.out;
    const nlohmann::json report = nlohmann::json::parse(checked.out);
    bool found = false;
    // found starts false and is set only by the operation with the expected path. A report that
    // leaves that operation out therefore fails just like one that gives it another status.
    for (const nlohmann::json& op : report["operations"]) {
      if (op["path"] == c.refused) found = op["status"] == "unsafe path";
    }
    EXPECT_TRUE(found) << checked.out;
    // The empty text stands for a plain apply. --partial must not turn the refusal into a success
    // either, so both ways run on the same folder, which the first one must have left without the
    // link.
    for (const char* partial : {"", "--partial"}) {
      std::vector<std::string> args = {"apply", dir / "p.patch", "--key", "k", "--dir", dir / "t"};
      if (*partial) args.push_back(partial);
      const test::RunResult applied = test::run_maker(args);
      EXPECT_NE(applied.exit_code, 0) << partial;
      // is_symlink looks at the link itself and does not follow it. An existence check would
      // follow it, and would miss a link whose target is absent.
      EXPECT_FALSE(fs::is_symlink(dir / "t/" + c.refused)) << partial;
    }
  }
}

// A file replaced while create reads it, between the reading that hashes
// it and the one that encodes it: the operation's digests are of the bytes
// it carries, so the patch is one that applies to what was read.
TEST(MakeDeltaInputs, WhatIsEncodedIsWhatIsHashed) {
  struct Case {
    const char* name;
    bool in_old;  // an update, else an add
  };
  // The two contents differ in length, 5000 bytes against 7007, so a size kept from the earlier
  // reading shows up just as a digest would.
  const std::string before(5000, 'b'), after = std::string(7000, 'a') + "changed";
  for (const Case& c : {Case{"an added file", false}, Case{"an updated file", true}}) {
    SCOPED_TRACE(c.name);
    // Fills the in-memory file system and builds both trees by hand, without a scan. NEW's node
    // states the size of the old content, so after the switch that number is out of date and must
    // not reach the result. Both runs below use this same set-up.
    const auto set_up = [&](test::FaultFileSystem& fs, Tree& old_tree, Tree& new_tree) {
      fs.put_file("old/keep", "keep");
      if (c.in_old) fs.put_file("old/f", std::string(3000, 'o'));
      fs.put_file("new/f", before);
      old_tree["keep"] = TreeNode{TreeNode::file, 4, 0644, 0, "old/keep"};
      if (c.in_old) old_tree["f"] = TreeNode{TreeNode::file, 3000, 0644, 0, "old/f"};
      new_tree["f"] = TreeNode{TreeNode::file, before.size(), 0644, 0, "new/f"};
    };
    // The last opening of NEW's file is the one whose bytes are encoded.
    std::size_t last_open = 0;
    {
      // A first run without interference records the file system operations. As the second run
      // starts from equal contents, the number found here points to the same opening there, up to
      // the moment the file is replaced.
      test::FaultFileSystem fs;
      Tree old_tree, new_tree;
      set_up(fs, old_tree, new_tree);
      Plan plan;
      ASSERT_TRUE(plan_operations(old_tree, new_tree, DiffSettings{}, &plan, fs).ok());
      for (std::size_t k = 0; k < fs.operations().size(); ++k) {
        // The operations are stored from index 0 but numbered from 1 for on_operation, hence the
        // added 1. Later matches overwrite earlier ones, so the last is kept, and 0 is left to
        // mean that none was found.
        if (fs.operations()[k].name == "FileSystem::find_path" && fs.operations()[k].subject == "new/f")
          last_open = k + 1;
      }
    }
    ASSERT_GT(last_open, 0u);
    test::FaultFileSystem fs;
    Tree old_tree, new_tree;
    set_up(fs, old_tree, new_tree);
    // The content is swapped when planning reaches that opening. The earlier readings saw the 5000
    // bytes; this one gets the 7007.
    fs.on_operation(last_open, [&] { fs.put_file("new/f", after); });
    Plan plan;
    ASSERT_TRUE(plan_operations(old_tree, new_tree, DiffSettings{}, &plan, fs).ok());
    // The file keep is in OLD only, so the plan holds a removal next to the operation on f. It is
    // picked by path and not by position.
    const OperationToWrite* op = nullptr;
    for (const OperationToWrite& each : plan.operations) {
      if (each.path == "f") op = &each;
    }
    ASSERT_NE(op, nullptr);
    // The expected digest is computed here from the new bytes, apart from the planning code.
    Sha256 sha;
    sha.update(reinterpret_cast<const std::uint8_t*>(after.data()), after.size());
    Sha256Digest expected{};
    ASSERT_TRUE(sha.finish(&expected).ok());
    EXPECT_EQ(op->result.size, after.size());
    EXPECT_EQ(op->result.sha256, expected);
    // An update may be carried as a delta, whose streams have other sizes, so the length of the
    // first stream is compared only when the content is whole.
    if (op->content == ContentKind::whole) {
      EXPECT_EQ(op->streams[0].raw_size, after.size());
    }
  }
}

using test::tree_of;

// Creates the patch of OLD to NEW below `dir`; on copies of OLD, verifies
// it ready and applies it with tessiver-make and with the menu, each copy
// then compared with NEW.
void expect_round_trip(const test::ScratchDir& dir) {
  const test::RunResult made =
      test::run_maker({"create", dir / "old", dir / "new", "-o", dir / "p.patch", "--format", "delta"});
  // An ASSERT in a helper leaves the helper only. The calling test goes on, with the failure
  // recorded.
  ASSERT_EQ(made.exit_code, 0) << made.err;
  for (const char* way : {"tessiver-make", "menu"}) {
    SCOPED_TRACE(way);
    const std::string work = dir / way;
    // Links are copied as links. Otherwise the copy would hold what they point to, and it would no
    // longer be OLD.
    fs::copy(dir / "old", work, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    const test::RunResult checked = test::run_maker({"verify", dir / "p.patch", "--dir", work});
    EXPECT_EQ(checked.exit_code, 0) << checked.out << checked.err;
    // The two programs find the tree in different ways: tessiver-make is told it by --dir, while
    // the menu runs inside it as its working folder and reads its choices from the input.
    const test::RunResult applied =
        std::string(way) == "menu" ? test::run_tessiver({dir / "p.patch"}, {.cwd = work, .input = "1\n3\n"})
                                   : test::run_maker({"apply", dir / "p.patch", "--dir", work});
    ASSERT_EQ(applied.exit_code, 0) << applied.out << applied.err;
    // The exit code alone is not relied on: output that speaks of skipping anything is a failure
    // too, before the trees are compared.
    EXPECT_EQ(applied.out.find("Skipping"), std::string::npos) << applied.out;
    EXPECT_EQ(tree_of(work), tree_of(dir / "new"));
  }
}

// The operations themselves are not listed here, only that they carry OLD to NEW. Each case reuses
// a name as another type or reuses bytes under another name, where a move in the wrong phase would
// find its source gone or its target taken.
TEST(MakeDeltaOrder, EveryPatchWrittenAppliesInOrderOnOld) {
  struct Case {
    const char* name;
    std::function<void(const test::ScratchDir&)> make;
  };
  const Case cases[] = {
      {"a file that becomes a folder holding its own bytes",
       [](const test::ScratchDir& dir) {
         // The bytes of etc/conf appear again in etc/conf/main. A plain move cannot do this: conf
         // has to be a folder to receive the file, and until it is moved it is the file itself.
         write_mode(dir / "old/etc/conf", "settings", 0644);
         write_mode(dir / "new/etc/conf/main", "settings", 0644);
       }},
      {"a file moved into a folder that takes another moved file's name",
       [](const test::ScratchDir& dir) {
         // Here a goes to c and b goes to a/b. The folder a cannot be made while the file a is in
         // place, yet the bytes of that file are still needed for c.
         write_mode(dir / "old/a", "first", 0644);
         write_mode(dir / "old/b", "second", 0644);
         write_mode(dir / "new/a/b", "second", 0644);
         write_mode(dir / "new/c", "first", 0644);
       }},
      {"a file that becomes an empty folder, its bytes moved",
       [](const test::ScratchDir& dir) {
         // The name x has to be free for a folder, while its bytes live on as y. No file lies
         // below the new x, so only the folder operations show the conflict.
         write_mode(dir / "old/x", "bytes", 0644);
         write_mode(dir / "new/y", "bytes", 0644);
         fs::create_directories(dir / "new/x/empty");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::ScratchDir dir;
    c.make(dir);
    expect_round_trip(dir);
  }
}

// A name deeper than any applier reaches is refused at create, not written
// into a patch that verify and apply then refuse.
TEST(MakeDeltaOrder, ANameDeeperThanAnApplierReachesIsRefused) {
  // The limit counts the folders on the way to a name, not the name itself. The 1026th d has 1025
  // folders above it, one more than the 1024 allowed, and the d before it is just within the
  // limit.
  test::ScratchDir dir;
  // 1,026 folders: the last of them is the first name too deep.
  const std::size_t folders = kMaxNameDepth + 2;
  std::string deep;
  for (std::size_t i = 0; i < folders; ++i) deep += "d/";
  write_mode(dir / "old/f", "f", 0644);
  write_mode(dir / "new/f", "f", 0644);
  // Made one folder at a time: the whole path is longer than a call takes.
  int at = ::open((dir / "new").c_str(), O_RDONLY | O_DIRECTORY);
  // Each round makes one folder, opens it relative to its parent and lets the parent go, so one
  // descriptor is held at a time however deep the chain becomes.
  for (std::size_t i = 0; i < folders; ++i) {
    ASSERT_EQ(::mkdirat(at, "d", 0755), 0);
    const int next = ::openat(at, "d", O_RDONLY | O_DIRECTORY);
    ::close(at);
    at = next;
  }
  // The file lies below the first name that is too deep, and so is itself too deep. It gives the
  // refusal a second candidate that must not be reported.
  const int file = ::openat(at, "f", O_WRONLY | O_CREAT, 0644);
  ASSERT_GE(file, 0);
  ::close(file);
  ::close(at);
  const test::RunResult made =
      test::run_maker({"create", dir / "old", dir / "new", "-o", dir / "p.patch", "--format", "delta"});
  EXPECT_EQ(made.exit_code, 1);
  // Told once, for the first name too deep, not for each below it.
  EXPECT_EQ(made.err,
            "tessiver-make: cannot express these changes:\n  " + deep.substr(0, deep.size() - 1) +
                ": it lies deeper than this system allows (1025 folders on its way, at most 1024)\n");
  EXPECT_FALSE(fs::exists(dir / "p.patch"));
}

// The delta format a patch was written in.
int format_of(const std::string& patch) {
  // The format is the byte right after the 8 letters of the mark, and 0 means that the patch has
  // no such mark. The first match is taken, so the contents a test packs must not hold these
  // letters themselves. The cast keeps a byte above 127 from turning negative.
  const std::string bytes = test::read_file(patch);
  const std::size_t magic = bytes.find("TSV-DLTA");
  return magic == std::string::npos ? 0 : static_cast<unsigned char>(bytes[magic + 8]);
}

// Folders keep their permission bits: an added one gets NEW's, one whose
// bits alone change gets them set, through apply and back through restore;
// a patch needs format 2 only where a reader of format 1 would give other
// bits than NEW's.
TEST(MakeDeltaModes, FoldersGetTheirBitsFromNew) {
  struct Case {
    const char* name;
    std::function<void(const test::ScratchDir&)> make;
    std::vector<std::string> operations;
    int format;
  };
  // The bits go to the last folder of the path only; parents made on the way follow the umask.
  // Calling it on a folder that exists just changes its bits, which is how the cases use it once
  // their files are written.
  const auto folder = [](const std::string& path, unsigned mode) {
    fs::create_directories(path);
    ::chmod(path.c_str(), mode);
  };
  const Case cases[] = {
      {"a private folder added",
       [&](const test::ScratchDir& dir) {
         fs::create_directories(dir / "old");
         // The file is written before its folder gets the final bits. In the 0555 case below this
         // order is needed, as an ordinary user could not create the file afterwards.
         write_mode(dir / "new/private/key", "secret", 0600);
         folder(dir / "new/private", 0700);
       },
       {"add folder private", "add file private/key"},
       2},
      {"a folder added that its owner may not write in",
       [&](const test::ScratchDir& dir) {
         fs::create_directories(dir / "old");
         // The same problem meets the patch: a folder made with 0555 at once could not take its
         // file. The expected list therefore adds the folder, adds the file, and sets the bits of
         // the folder last.
         write_mode(dir / "new/ro/file", "file", 0644);
         folder(dir / "new/ro", 0555);
       },
       {"add folder ro", "add file ro/file", "set folder mode ro"},
       2},
      {"only a folder's bits changed",
       [&](const test::ScratchDir& dir) {
         // Both levels change, and the expected order is d/e before d. A parent that loses bits is
         // thus changed only when the work below it is done.
         folder(dir / "old/d/e", 0755);
         folder(dir / "old/d", 0755);
         folder(dir / "new/d/e", 0700);
         folder(dir / "new/d", 0750);
       },
       {"set folder mode d/e", "set folder mode d"},
       2},
      {"folders added with the usual bits",
       [&](const test::ScratchDir& dir) {
         fs::create_directories(dir / "old");
         // A folder of 0755 needs nothing beyond format 1, so the patch is written in format 1
         // although the command line asks for 2: the option allows the newer format and does not
         // force it.
         write_mode(dir / "new/lib/x", "x", 0644);
         folder(dir / "new/lib", 0755);
       },
       {"add folder lib", "add file lib/x"},
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::ScratchDir dir;
    c.make(dir);
    const test::RunResult made = test::run_maker({"create", dir / "old", dir / "new", "-o", dir / "p.patch",
                                                  "--format", "delta", "--delta-format", "2"});
    ASSERT_EQ(made.exit_code, 0) << made.err;
    EXPECT_EQ(operations_of(dir / "p.patch"), c.operations);
    EXPECT_EQ(format_of(dir / "p.patch"), c.format);
    fs::copy(dir / "old", dir / "work", fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    const test::RunResult checked = test::run_maker({"verify", dir / "p.patch", "--dir", dir / "work"});
    EXPECT_EQ(checked.exit_code, 0) << checked.out << checked.err;
    const test::RunResult applied = test::run_maker({"apply", dir / "p.patch", "--dir", dir / "work"});
    ASSERT_EQ(applied.exit_code, 0) << applied.out << applied.err;
    EXPECT_EQ(tree_of(dir / "work"), tree_of(dir / "new"));
    // On the tree that was just patched, verify answers with a code of its own, 5, apart from the
    // 0 it gave on OLD.
    EXPECT_EQ(test::run_maker({"verify", dir / "p.patch", "--dir", dir / "work"}).exit_code, 5);
    const test::RunResult restored = test::run_maker({"restore", dir / "p.patch", "--dir", dir / "work"});
    ASSERT_EQ(restored.exit_code, 0) << restored.out << restored.err;
    // The comparison with OLD covers the modes-only case as well, where the bits of d and d/e are
    // all that restore has to bring back.
    EXPECT_EQ(tree_of(dir / "work"), tree_of(dir / "old"));
    // Folders it cannot write in are left so that the scratch folder goes.
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(dir.path())) {
      if (entry.is_directory() && !entry.is_symlink()) ::chmod(entry.path().c_str(), 0755);
    }
  }
}

TEST(MakeDeltaSigning, TheSignatureCoversTheSectionAndComesAfterIt) {
  test::ScratchDir dir;
  test::write_file(dir / "old.bin", "short");
  test::write_file(dir / "new.bin", "rather longer");
  ASSERT_EQ(test::run_maker({"keygen", "-o", "k"}, dir.path()).exit_code, 0);
  // The seekable layout is signed after its last byte; format 3 after its
  // head, whose trailer length then says 108.
  for (const std::string format : {"2", "3"}) {
    SCOPED_TRACE("delta format " + format);
    // The same inputs are packed three times: unsigned as the baseline, signed while being made,
    // and unsigned again to be signed afterwards. Since create is repeatable, any difference
    // between the files comes from the signature.
    for (const std::vector<std::string>& args : {std::vector<std::string>{"-o", "plain.patch"},
                                                 {"-o", "signed.patch", "--sign", "k.key"},
                                                 {"-o", "later.patch"}}) {
      std::vector<std::string> all = {"create", "old.bin", "new.bin", "--delta-format", format};
      all.insert(all.end(), args.begin(), args.end());
      ASSERT_EQ(test::run_maker(all, dir.path()).exit_code, 0);
    }
    // sign works on the patch in place, so later.patch should now differ from plain.patch in the
    // same way as signed.patch does.
    ASSERT_EQ(test::run_maker({"sign", "later.patch", "--key", "k.key"}, dir.path()).exit_code, 0);
    const std::string plain = test::read_file(dir / "plain.patch");
    // head is the offset at which the signature block belongs. In format 2 that is the end of the
    // unsigned file; in format 3 it is replaced below by the end of the delta section's head.
    std::size_t head = plain.size();
    if (format == "3") {
      // The patch has to be opened and its entries checked before the section is looked up. The &&
      // keeps an empty optional from being used when opening fails.
      std::optional<OpenPatch> patch = open_patch(dir / "plain.patch", obfuscation_key());
      ASSERT_TRUE(patch && check_entries(*patch).ok());
      std::optional<DeltaSection> section;
      ASSERT_TRUE(find_delta_section(*patch, &section).ok() && section);
      head = static_cast<std::size_t>(section->end);
      // The last four bytes before that offset hold the length of what is appended to the head,
      // which is zero while nothing is signed.
      ASSERT_EQ(plain.substr(head - 4, 4), std::string(4, '\0'));
    }
    for (const char* name : {"signed.patch", "later.patch"}) {
      SCOPED_TRACE(name);
      const std::string bytes = test::read_file(dir / name);
      ASSERT_EQ(bytes.size(), plain.size() + 108);
      // In format 3 the comparison stops four bytes early, because the length field is the one
      // part of the head that signing changes.
      EXPECT_EQ(bytes.substr(0, head - (format == "3" ? 4 : 0)),
                plain.substr(0, head - (format == "3" ? 4 : 0)));
      if (format == "3") {
        // 108 is 0x6c, stored with the lowest byte first. The explicit length of 4 is needed, as
        // the text would otherwise end at its first zero byte.
        EXPECT_EQ(bytes.substr(head - 4, 4), std::string("\x6c\0\0\0", 4));
      }
      EXPECT_EQ(bytes.substr(head, 8), "TSV-SIGN");
      // What followed the head is still there, unchanged, 108 bytes further on. In format 2
      // nothing follows, and both substrings start exactly at the end and are empty, which substr
      // allows.
      EXPECT_EQ(bytes.substr(head + 108), plain.substr(head));
      const test::RunResult shown =
          test::run_maker({"inspect", name, "--trusted", "k.pub", "--json"}, dir.path());
      ASSERT_EQ(shown.exit_code, 0) << shown.err;
      const nlohmann::json report = nlohmann::json::parse(shown.out);
      EXPECT_EQ(report["signature"]["status"], "verified");
      EXPECT_EQ(report["operations"].size(), 1u);
    }
  }
}

// Bytes that do not compress, the same on every run.
std::string noise(std::size_t size, std::uint64_t seed) {
  // A linear congruential generator: the state is multiplied and increased for each byte, wrapping
  // modulo 2^64, which is defined for unsigned numbers. The top eight bits are used because the
  // low bits of such a generator repeat after short periods. A test can call it again with the
  // same seed instead of keeping the bytes.
  std::string bytes(size, '\0');
  for (char& byte : bytes) {
    seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
    byte = static_cast<char>(seed >> 56);
  }
  return bytes;
}

// `size` bytes of holes with `changes` written over them.
void write_sparse(const std::string& path, std::uint64_t size,
                  const std::vector<std::pair<std::uint64_t, std::string>>& changes) {
  fs::create_directories(fs::path(path).parent_path());
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  // Extending an empty file this way gives it its full length in bytes that read as zero, without
  // writing them. Each change has to end within size, or the write would make the file longer.
  ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0);
  for (const auto& [offset, bytes] : changes)
    ASSERT_EQ(::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(offset)),
              static_cast<ssize_t>(bytes.size()));
  ::close(fd);
}

// Two files of one length that differ in a few places: by default, create
// compares them streaming and makes no delta of them, which would hold both
// files and a suffix array in memory.
TEST(MakeDeltaMemory, AFewChangesInPlaceAreComparedWithoutADelta) {
  test::ScratchDir dir;
  const std::uint64_t size = std::uint64_t{256} << 20;
  write_sparse(dir / "old/disk.img", size, {{4096, "old"}});
  // The lengths are equal, 256 MiB, and the differences are 3 bytes at 4096, 6 in the middle and 3
  // that start 5 bytes before the end. Changes near both ends show that the comparison covers the
  // whole file.
  write_sparse(dir / "new/disk.img", size, {{4096, "new"}, {size / 2, "middle"}, {size - 5, "end"}});
  const test::RunResult made = test::run_program(
      {test::program_path("tessiver-make"), "create", dir / "old", dir / "new", "-o", dir / "p.patch"}, {});
  ASSERT_EQ(made.exit_code, 0) << made.err;
  EXPECT_EQ(operations_of(dir / "p.patch"), std::vector<std::string>{"(classic)"});
  // The peak is in KiB, so the limit is 64 MiB, a quarter of one of the two files. Holding either
  // file in memory would exceed it.
  EXPECT_LT(made.peak_memory_kib, 64 * 1024);
}

// A file whose delta does not fit in --memory is carried whole, with a line
// that says so; one that fits in windows of the source is still a delta.
// Either patch turns OLD into NEW, and a delta is made within the budget.
TEST(MakeDeltaMemory, AFileWhoseDeltaDoesNotFitIsCarriedWhole) {
  struct Case {
    const char* memory;
    long long budget_kib;
    bool whole;
  };
  // 150M holds the tables of a delta but not both files beside them; 190M
  // leaves room for an index of 9.5 MiB of the source: windows.
  const Case cases[] = {{"150M", 150 << 10, true}, {"190M", 190 << 10, false}, {"1G", 1 << 20, false}};
  const std::size_t size = std::size_t{12} << 20;
  const std::string old_bytes = noise(size, 7);
  // The 12 inserted bytes shift the second half, so the files differ in length and comparing them
  // in place is of no use. A delta can still copy both halves from the source.
  const std::string new_bytes = old_bytes.substr(0, size / 2) + "an insertion" + old_bytes.substr(size / 2);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.memory);
    test::ScratchDir dir;
    write_mode(dir / "old/data", old_bytes, 0644);
    write_mode(dir / "new/data", new_bytes, 0644);
    const test::RunResult made =
        test::make_delta_and_copy(dir.path(), dir / "p.patch", dir / "patched", {"--memory", c.memory});
    ASSERT_EQ(made.exit_code, 0) << made.err;
    // One comparison checks both directions: the message has to be there when the file is carried
    // whole and absent when a delta was made.
    EXPECT_EQ(made.err.find("data: carried whole: its delta does not fit in") != std::string::npos, c.whole)
        << made.err;
    // Noise does not shrink, so a patch that carries the file whole is larger than the 12 MiB of
    // OLD's file, while a delta of two copies and a short insertion is far smaller. This confirms
    // the message by the patch itself.
    EXPECT_EQ(fs::file_size(dir / "p.patch") > size, c.whole);
    // The file carried whole too: it is framed as it is read.
#ifndef TESSIVER_ADDRESS_SANITIZER
    EXPECT_LT(made.peak_memory_kib, c.budget_kib);
#endif
    const test::RunResult applied = test::run_maker({"apply", dir / "p.patch", "--dir", dir / "patched"});
    ASSERT_EQ(applied.exit_code, 0) << applied.out << applied.err;
    EXPECT_EQ(test::read_file(dir / "patched/data"), new_bytes);
  }
}

// A negative --memory, or one beyond 2^64 - 1 bytes, is a wrong argument,
// never read as a huge budget.
TEST(MakeDeltaMemory, ANegativeOrOversizedBudgetIsAWrongArgument) {
  struct Case {
    const char* memory;
    const char* error;
  };
  // C's number parsers skip leading spaces and accept a minus sign even for unsigned results,
  // turning -5 into a huge value, so the spaced and signed forms are tested. 18446744073709551616
  // is 2^64, the first value too large, and with K it is too large even before it is multiplied.
  for (const Case& c :
       {Case{"-5", "--memory: a size is never negative"}, Case{"-1G", "--memory: a size is never negative"},
        Case{" -64M", "--memory: a size is never negative"},
        Case{"18446744073709551616", "--memory: a size is at most 2^64 - 1 bytes"},
        Case{"99999999999999999999999", "--memory: a size is at most 2^64 - 1 bytes"},
        Case{"18446744073709551616K", "--memory: a size is at most 2^64 - 1 bytes"}}) {
    SCOPED_TRACE(c.memory);
    test::ScratchDir dir;
    write_mode(dir / "old/data", "old", 0644);
    write_mode(dir / "new/data", "new bytes", 0644);
    // Name and value are joined by an equals sign into one argument, so that a value such as -5
    // cannot be taken for an option of its own.
    const test::RunResult made = test::run_maker(
        {"create", dir / "old", dir / "new", "-o", dir / "p.patch", std::string("--memory=") + c.memory});
    EXPECT_EQ(made.exit_code, 2) << made.err;
    EXPECT_NE(made.err.find(c.error), std::string::npos) << made.err;
    EXPECT_FALSE(fs::exists(dir / "p.patch"));
  }
}

// The payloads go to disk as they are framed: the maker's memory does not
// grow with the number of files, here 32 of 1 MiB that zstd cannot shrink.
TEST(MakeDeltaMemory, ManyFilesAreMadeInMemoryThatDoesNotGrowWithThem) {
#ifdef TESSIVER_ADDRESS_SANITIZER
  GTEST_SKIP() << "AddressSanitizer's shadow adds to every peak";
#endif
  test::ScratchDir dir;
  write_mode(dir / "old/kept", "kept", 0644);
  // Each file has its own seed, so no two are alike and each has to be carried in full. Keeping
  // the payloads in memory until the end would add 32 MiB to the peak.
  for (int i = 0; i < 32; ++i) write_mode(dir / ("new/f" + std::to_string(i)), noise(1 << 20, i), 0644);
  write_mode(dir / "new/kept", "kept", 0644);
  const test::RunResult made = test::run_maker({"create", dir / "old", dir / "new", "-o", dir / "p.patch"});
  ASSERT_EQ(made.exit_code, 0) << made.err;
  EXPECT_LT(made.peak_memory_kib, 64 * 1024);
  fs::copy(dir / "old", dir / "patched", fs::copy_options::recursive);
  const test::RunResult applied = test::run_maker({"apply", dir / "p.patch", "--dir", dir / "patched"});
  ASSERT_EQ(applied.exit_code, 0) << applied.out << applied.err;
  // The last file is made again from its seed and compared, which shows that payloads written out
  // as they were framed are still found by apply.
  EXPECT_EQ(test::read_file(dir / "patched/f31"), noise(1 << 20, 31));
}

// A make of more than a second shows its progress in one line redrawn on a
// terminal (a pty here); -q silences it, and a pipe never sees it.
TEST(MakeDeltaProgress, ALineOnATerminalOnlyAndNotWithQuiet) {
  if (!fs::exists("/usr/bin/script")) GTEST_SKIP() << "no script(1) to give the maker a terminal";
  test::ScratchDir dir;
  write_mode(dir / "old/kept", "kept", 0644);
  write_mode(dir / "new/kept", "kept", 0644);
  write_mode(dir / "new/added.bin", noise(std::size_t{6} << 20, 5), 0644);
  // The command is one string for a shell, so the paths are put in single quotes to keep spaces in
  // them together.
  const std::string create = "'" + test::program_path("tessiver-make") + "' create '" + (dir / "old") +
                             "' '" + (dir / "new") + "' -o '" + (dir / "p.patch") + "'";
  struct Case {
    const char* what;
    std::vector<std::string> argv;
    bool line;
  };
  // script gives its command a terminal: -q drops its own messages, -e passes on the exit code of
  // the command, which the check below needs, and -c takes the command; its record goes to
  // /dev/null. The last case runs the same command through a plain shell with its output captured.
  const Case cases[] = {
      {"terminal", {"/usr/bin/script", "-qec", create, "/dev/null"}, true},
      {"terminal, -q", {"/usr/bin/script", "-qec", create + " -q", "/dev/null"}, false},
      {"pipe", {"/bin/sh", "-c", create}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const test::RunResult made = test::run_program(c.argv, {});
    ASSERT_EQ(made.exit_code, 0) << made.out << made.err;
    // On a terminal, output and errors arrive as one stream, so both are joined and the line is
    // looked for in either.
    const std::string seen = made.out + made.err;
    // The carriage return in front is part of what is searched for, as it is what makes the line
    // redraw in place. In the two silent cases neither this text nor the amount encoded may
    // appear.
    EXPECT_EQ(seen.find("\rFile 2 of 2, added.bin: ") != std::string::npos, c.line) << seen;
    EXPECT_EQ(seen.find(" MiB encoded") != std::string::npos, c.line) << seen;
  }
}

}  // namespace
}  // namespace tessiver
