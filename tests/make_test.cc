// tessiver-make: chunk planning, verify and its arguments, and its commands
// run in-process against the fault-injecting file system.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <sstream>

#include "crypto/digest.h"
#include "fault_file_system.h"
#include "make/diff.h"
#include "make/maker.h"
#include "test_support.h"

namespace tessiver {
namespace {

namespace fs = std::filesystem;

// These tests check how changed byte runs are joined into chunks, and then how the commands behave
// from their arguments to the files they leave. The tests named Make start the tool through
// run_maker or run_program in a scratch folder and compare exit code, output and files. The
// MakeInProcess tests call the command functions directly on an InProcess set-up, whose patch is a
// real file while its targets live in a fault file system that records its calls and can fail a
// chosen one. The planning tests feed runs in ascending offset order to a RunCollector and read
// the result from finish(), mostly through plan(), which turns it into comparable pairs.
std::vector<std::pair<std::uint64_t, std::uint64_t>> plan(const std::vector<ByteRange>& changes,
                                                          std::uint64_t merge_gap, std::size_t max_chunks) {
  RunCollector collector(DiffOptions{merge_gap, max_chunks});
  for (const ByteRange& run : changes) collector.add(run.offset, run.length);
  std::vector<std::pair<std::uint64_t, std::uint64_t>> runs;
  for (const ByteRange& run : collector.finish()) runs.emplace_back(run.offset, run.length);
  return runs;
}

// A merged run goes from the start of the first run to the end of the last, so it also covers the
// unchanged bytes between them. The merge gap and the chunk limit are varied separately, so a
// failure points to one of the two rules.
TEST(RunCollector, MergesCheapGapsAndTheSmallestGapsBeyondTheLimit) {
  using R = std::vector<std::pair<std::uint64_t, std::uint64_t>>;
  const std::vector<ByteRange> changes = {{0, 2}, {5, 1}, {20, 4}, {30, 1}, {100, 1}};
  EXPECT_EQ(plan(changes, 0, 100), (R{{0, 2}, {5, 1}, {20, 4}, {30, 1}, {100, 1}}));
  // The merge gap is inclusive: the run {0, 2} ends at 2 and the next starts at 5, so a gap of
  // exactly 3 merges them into {0, 6}.
  EXPECT_EQ(plan(changes, 3, 100), (R{{0, 6}, {20, 4}, {30, 1}, {100, 1}}));
  // The gap from 24 to 30 is exactly 6, so {20, 4} and {30, 1} become {20, 11}. The gap of 14
  // between 6 and 20 stays.
  EXPECT_EQ(plan(changes, 6, 100), (R{{0, 6}, {20, 11}, {100, 1}}));
  // Gaps 3, 14, 6, 69: the limit merges 3 first, then 6, then 14.
  EXPECT_EQ(plan(changes, 0, 4), (R{{0, 6}, {20, 4}, {30, 1}, {100, 1}}));
  EXPECT_EQ(plan(changes, 0, 3), (R{{0, 6}, {20, 11}, {100, 1}}));
  // Five runs need three merges to get down to two. Gaps 3, 6 and 14 go, and 69 is left as the one
  // split, at 31.
  EXPECT_EQ(plan(changes, 0, 2), (R{{0, 31}, {100, 1}}));
  EXPECT_EQ(plan(changes, 0, 1), (R{{0, 101}}));
  // Equal gaps: the earlier one merges first.
  EXPECT_EQ(plan({{0, 1}, {3, 1}, {6, 1}}, 0, 2), (R{{0, 4}, {6, 1}}));
}

// A million one-byte runs with gaps of 1 between them must come down to ten without losing either
// end. The last run added starts at 2 * 999999 = 1999998, so the final end is 1999999.
TEST(RunCollector, StaysBoundedWhenEveryOtherByteChanges) {
  RunCollector collector(DiffOptions{0, 10});
  for (std::uint64_t i = 0; i < 1000000; ++i) collector.add(2 * i, 1);
  const std::vector<ByteRange> runs = collector.finish();
  ASSERT_EQ(runs.size(), 10u);
  EXPECT_EQ(runs.front().offset, 0u);
  EXPECT_EQ(runs.back().end(), 1999999u);
}

// One patch holds an entry for each status, and the report must keep the order of the entries. The
// fixed texts in the output are part of what is tested, so a change of wording has to be made here
// too.
TEST(Make, VerifyTellsEachStatus) {
  test::ScratchDir dir;
  test::write_file(dir / "ready.bin", "abcd");
  test::write_file(dir / "done.bin", "aXcd");
  test::write_file(dir / "other.bin", "zzzz");
  const std::string digest = sha1_hex(test::to_bytes("abcd"));
  // Offset 1 with replacement "X" turns "abcd" into "aXcd". That is why done.bin counts as already
  // applied although its content does not have the digest of "abcd", while "zzzz" fits neither
  // state.
  const Chunk x{1, {}, test::to_bytes("X")};
  // The last entry names ready.bin again, with the right digest, but two bytes at offset 3 would
  // end at 5 in a file of 4. A matching digest is therefore not enough to be ready, and two
  // entries for one target are judged separately.
  test::write_file(dir / "u.patch", encode_patch({"", "1", "", 0},
                                                 {{"ready.bin", digest, {x}},
                                                  {"done.bin", digest, {x}},
                                                  {"other.bin", digest, {x}},
                                                  {"missing.bin", digest, {x}},
                                                  {"../ready.bin", digest, {x}},
                                                  {"ready.bin", digest, {{3, {}, test::to_bytes("XY")}}}},
                                                 obfuscation_key()));
  const test::RunResult result = test::run_maker({"verify", "u.patch"}, dir.path());
  EXPECT_EQ(result.exit_code, 3);
  EXPECT_EQ(result.out,
            "ready.bin: ready\ndone.bin: already applied\nother.bin: mismatch\nmissing.bin: missing\n"
            "../ready.bin: unsafe path\nready.bin: does not fit\n");
  // Verify only reads: the ready target keeps its content and gets no backup.
  EXPECT_EQ(test::read_file(dir / "ready.bin"), "abcd");
  EXPECT_FALSE(test::file_exists(dir / "ready.bin.bak"));
}

// Wrong usage gives exit code 2 with the usage text on standard error, while a damaged patch gives
// 1. Scripts can tell the two apart by the code alone.
TEST(Make, WrongArgumentsAndDamagedFiles) {
  test::ScratchDir dir;
  // The first element spells out its type because the element type of the list is deduced from it;
  // the plain braces after it could not be deduced. The cases are no command, a missing argument,
  // no patch, an unknown option and an unknown command.
  for (const std::vector<std::string>& args : {std::vector<std::string>{},
                                               {"create", "a"},
                                               {"inspect"},
                                               {"verify", "x", "--bogus"},
                                               {"frobnicate"}}) {
    const test::RunResult result = test::run_maker(args, dir.path());
    EXPECT_EQ(result.exit_code, 2) << testing::PrintToString(args);
    EXPECT_NE(result.err.find("Usage: tessiver-make"), std::string::npos) << result.err;
  }
  // Help must win over the check for required arguments, which are missing here, and so end with 0
  // rather than 2.
  EXPECT_EQ(test::run_maker({"create", "--help"}).exit_code, 0);
  const test::RunResult unknown = test::run_maker({"frobnicate", "x"}, dir.path());
  EXPECT_TRUE(
      unknown.err.starts_with("tessiver-make: unknown command \"frobnicate\"; the commands are create, "
                              "inspect, verify, apply, restore, forget, keygen, sign, bundle\n"))
      << unknown.err;
  // Help fits 80 columns.
  for (const char* command :
       {"create", "inspect", "verify", "apply", "restore", "forget", "keygen", "sign", "bundle"}) {
    // Both the command's own help and the general help are measured line by line, so a failure
    // shows the line that is too long.
    for (const test::RunResult& help : {test::run_maker({command, "--help"}), test::run_maker({"--help"})}) {
      std::istringstream lines(help.out);
      for (std::string line; std::getline(lines, line);)
        EXPECT_LE(line.size(), 80u) << command << ": " << line;
    }
  }
  // Each command's help lists its own exit codes.
  struct HelpCase {
    const char* command;
    const char* has;
    // A text that belongs to other commands and must not turn up in this command's help. Without
    // it, printing one shared list of codes for all commands would still pass.
    const char* lacks;
  };
  for (const HelpCase& c :
       {HelpCase{"create", "  0  written\n", "verify: every entry"},
        HelpCase{"keygen", "  0  written\n", "verify: every entry"},
        HelpCase{"sign", "  0  written\n", "verify: every entry"},
        HelpCase{"apply", "  5  verify: every entry is already applied", "  0  written"},
        HelpCase{"restore", "  4  some entries done", "  0  written"},
        HelpCase{"forget", "  4  some backups removed, others kept", "verify: every entry"}}) {
    const test::RunResult help = test::run_maker({c.command, "--help"});
    EXPECT_NE(help.out.find(c.has), std::string::npos) << c.command << ":\n" << help.out;
    EXPECT_EQ(help.out.find(c.lacks), std::string::npos) << c.command << ":\n" << help.out;
  }
  std::string forget_help = test::run_maker({"forget", "--help"}).out;
  // The help is wrapped, so the phrase may run over a line end. Turning newlines into spaces keeps
  // the search independent of where the wrap falls.
  std::replace(forget_help.begin(), forget_help.end(), '\n', ' ');
  EXPECT_NE(forget_help.find("Restore can no longer put back"), std::string::npos) << forget_help;
  // With --json the error is JSON as well, in the user's words, not the
  // argument parser's.
  const test::RunResult json = test::run_maker({"inspect", "--json"}, dir.path());
  EXPECT_EQ(json.exit_code, 2);
  // Parsed values are compared rather than text, so key order and spacing in the output may change
  // without breaking the test.
  EXPECT_EQ(nlohmann::json::parse(json.out),
            nlohmann::json::parse(R"({"schema_version": 1, "error": "PATCH is required", "exit_code": 2})"));
  EXPECT_EQ(json.err.find("Error"), std::string::npos) << json.err;
  // Searching backwards from position 0 can match only at the start, so this is a prefix check:
  // other text may follow the message.
  EXPECT_EQ(json.err.rfind("tessiver-make: PATCH is required\n", 0), 0u) << json.err;

  const std::string whole =
      encode_patch({"", "1", "", 0}, {{"a", "", {{0, {}, test::to_bytes("xyz")}}}}, obfuscation_key());
  // The replacement "xyz" is the last thing in the encoded patch. Dropping one byte leaves 2 of
  // the 3 declared, and the error counts entries and chunks from 1.
  test::write_file(dir / "cut.patch", whole.substr(0, whole.size() - 1));
  const test::RunResult damaged = test::run_maker({"inspect", "cut.patch"}, dir.path());
  EXPECT_EQ(damaged.exit_code, 1);
  EXPECT_EQ(damaged.err,
            "tessiver-make: cut.patch: damaged: entry 1: chunk 1 replacement: 3 bytes declared, but only 2 "
            "remain\n");
}

// "-" as the output of create is standard output, and as the patch of the
// other commands standard input; a file named "-" is reached as "./-".
TEST(Make, DashIsStandardInputAndOutput) {
  test::ScratchDir dir;
  test::write_file(dir / "old.bin", "hello world");
  test::write_file(dir / "new.bin", "hello World");
  test::write_file(dir / "t.bin", "hello world");
  const std::string maker = test::program_path("tessiver-make");
  const test::RunResult made = test::run_program(
      {maker, "create", "old.bin", "new.bin", "--name", "t.bin", "-o", "-"}, {.cwd = dir.path()});
  ASSERT_EQ(made.exit_code, 0) << made.err;
  // The summary goes to standard error because standard output carries the patch itself; mixing
  // them would corrupt what the next command reads.
  EXPECT_EQ(made.err, "Wrote standard output: 1 of 1 file changed, 1 chunk.\n");
  ASSERT_EQ(
      test::run_maker({"create", "old.bin", "new.bin", "--name", "t.bin", "-o", "file.patch"}, dir.path())
          .exit_code,
      0);
  // Writing to a pipe and to a file must give the same bytes. This would also catch any line end
  // translation on standard output.
  EXPECT_EQ(made.out, test::read_file(dir / "file.patch"));
  // Quiet drops the summary but must leave the patch bytes alone.
  const test::RunResult quiet = test::run_program(
      {maker, "create", "old.bin", "new.bin", "--name", "t.bin", "-o", "-", "-q"}, {.cwd = dir.path()});
  EXPECT_EQ(quiet.out, made.out);
  EXPECT_EQ(quiet.err, "");

  const test::RunResult verified =
      test::run_program({maker, "verify", "-"}, {.cwd = dir.path(), .input = made.out});
  EXPECT_EQ(verified.exit_code, 0) << verified.err;
  EXPECT_EQ(verified.out, "t.bin: ready\n");
  const test::RunResult applied =
      test::run_program({maker, "apply", "-", "--json"}, {.cwd = dir.path(), .input = made.out});
  EXPECT_EQ(applied.exit_code, 0) << applied.err;
  EXPECT_EQ(nlohmann::json::parse(applied.out)["result"], "done");
  EXPECT_EQ(test::read_file(dir / "t.bin"), "hello World");
  // The same bytes that applied the patch are piped in again, since restore needs the patch to
  // know which targets to put back.
  const test::RunResult restored =
      test::run_program({maker, "restore", "-"}, {.cwd = dir.path(), .input = made.out});
  EXPECT_EQ(restored.exit_code, 0) << restored.err;
  EXPECT_EQ(test::read_file(dir / "t.bin"), "hello world");

  // No input is given here, so the patch read from standard input is empty. That is a damaged
  // patch with exit code 1, not a usage error, and the message says "standard input" in place of a
  // file name.
  const test::RunResult empty = test::run_program({maker, "inspect", "-"}, {.cwd = dir.path()});
  EXPECT_EQ(empty.exit_code, 1);
  EXPECT_TRUE(empty.err.starts_with("tessiver-make: standard input: damaged: ")) << empty.err;
  // With a real file of this name in the folder, the path form must reach the file and not wait
  // for standard input.
  test::write_file(dir / "-", made.out);
  const test::RunResult named = test::run_maker({"inspect", "." + test::kSeparator + "-"}, dir.path());
  EXPECT_EQ(named.exit_code, 0) << named.err;
  EXPECT_NE(named.out.find("t.bin\n"), std::string::npos) << named.out;
}

// Three targets that the patch in `dir` turns from "old-N" into "new-N".
struct InProcess {
  test::ScratchDir dir;
  // Inside this struct the name hides the namespace alias fs, so paths here are built from dir
  // instead.
  test::FaultFileSystem fs;
  ApplyOptions options;
  std::ostringstream out, err;

  InProcess() {
    std::vector<FileEntry> entries;
    for (const char* name : {"a.bin", "b.bin", "c.bin"}) {
      fs.put_file(name, std::string("old-") + name);
      // The digest is that of the whole old content, while the chunk replaces just the first three
      // bytes: "old-a.bin" becomes "new-a.bin" with its length unchanged.
      entries.push_back(
          {name, sha1_hex(test::to_bytes(std::string("old-") + name)), {{0, {}, test::to_bytes("new")}}});
    }
    test::write_file(dir / "u.patch", encode_patch({"", "1", "", 0}, entries, obfuscation_key()));
    options.patch_path = (dir / "u.patch");
    options.dir = "targets";
    // Must be the key the patch above was encoded with.
    options.key = std::string(obfuscation_key());
  }
  int apply() { return apply_patch(options, fs, nullptr, out, err); }
  int restore() { return restore_patch(options, fs, out, err); }
  // The step of the `nth` call named `name`, counting from 1, in `run` on a
  // fresh copy of this set-up.
  static std::size_t step_of(const std::string& name, int nth, const std::function<void(InProcess&)>& run) {
    // The trial is a set-up of its own, so finding the step leaves the caller's files and recorded
    // calls untouched. It works because the same set-up makes the same calls in the same order.
    InProcess trial;
    run(trial);
    const std::vector<test::Operation>& operations = trial.fs.operations();
    for (std::size_t i = 0; i < operations.size(); ++i) {
      // The countdown runs only when the name matches, because && stops before it otherwise. For
      // the third match nth goes 3, 2, 1, 0, and index i becomes step i + 1, as fail_at counts
      // from 1.
      if (operations[i].name == name && --nth == 0) return i + 1;
    }
    ADD_FAILURE() << "no such call: " << name;
    return 0;
  }
};

// The same fault is put into both modes. By the third commit two targets are already replaced, so
// the modes must differ in what happens to those two, but not in the exit code or the error line.
TEST(MakeInProcess, AllOrNothingRollsBackWhenTheThirdCommitFails) {
  for (const bool all_or_nothing : {false, true}) {
    SCOPED_TRACE(all_or_nothing);
    InProcess run;
    run.options.partial = !all_or_nothing;
    const std::size_t third_commit = InProcess::step_of("Folder::replace", 3, [&](InProcess& trial) {
      // The trial must run in the same mode as the real run. The modes may make different calls,
      // and then the step number would hit another call than the third commit.
      trial.options.partial = !all_or_nothing;
      trial.apply();
    });
    run.fs.fail_at(third_commit, test::Fault::failed);
    EXPECT_EQ(run.apply(), kExitFailed);
    using Names = std::vector<std::string>;
    if (all_or_nothing) {
      EXPECT_EQ(run.out.str(), "a.bin: rolled back\nb.bin: rolled back\nc.bin: failed: Input/output error\n");
      for (const char* name : {"a.bin", "b.bin", "c.bin"})
        EXPECT_EQ(run.fs.read(name), std::string("old-") + name);
      // Rolling back also has to remove the backups and any temporary files, so the folder lists
      // just the three targets.
      EXPECT_EQ(run.fs.names(), (Names{"a.bin", "b.bin", "c.bin"}));
    } else {
      EXPECT_EQ(run.out.str(), "a.bin: applied\nb.bin: applied\nc.bin: failed: Input/output error\n");
      EXPECT_EQ(run.fs.read("b.bin"), "new-b.bin");
      EXPECT_EQ(run.fs.read("c.bin"), "old-c.bin");
      // Applied targets keep their backups for a later restore. The failed one has none, since its
      // content never changed.
      EXPECT_EQ(run.fs.names(), (Names{"a.bin", "a.bin.bak", "b.bin", "b.bin.bak", "c.bin"}));
    }
    EXPECT_EQ(run.err.str(), "Could not write c.bin: Input/output error.\n");
    EXPECT_EQ(run.fs.misuses(), std::vector<std::string>{});
  }
}

TEST(MakeInProcess, RestoreUndoesAnApplyAndSaysWhatItCouldNot) {
  InProcess run;
  ASSERT_EQ(run.apply(), kExitDone) << run.err.str();
  // Empties the text of the apply so that the comparison below sees the lines of the restore
  // alone. The error stream is not emptied, which is why it is searched rather than compared
  // whole.
  run.out.str("");
  // Replaces the backup that apply made, so its content no longer fits the patch. Restoring it
  // would put foreign bytes into c.bin.
  run.fs.write_file("c.bin.bak", "someone else's");
  EXPECT_EQ(run.restore(), kExitPartial);
  EXPECT_EQ(run.out.str(), "a.bin: restored\nb.bin: restored\nc.bin: backup mismatch\n");
  EXPECT_NE(run.err.str().find("Skipping c.bin: "), std::string::npos) << run.err.str();
  EXPECT_EQ(run.fs.read("a.bin"), "old-a.bin");
  EXPECT_EQ(run.fs.read("b.bin"), "old-b.bin");
  EXPECT_EQ(run.fs.read("c.bin"), "new-c.bin");
  // The backups of a.bin and b.bin are used up by the restore. The one that did not match stays,
  // as it may be somebody's data.
  EXPECT_EQ(run.fs.names(), (std::vector<std::string>{"a.bin", "b.bin", "c.bin", "c.bin.bak"}));
}

TEST(MakeInProcess, AFolderOfTargetsThatDoesNotOpenIsSaidOnce) {
  InProcess run;
  // Step 1 is the first call on the file system, the opening of the target folder. Although the
  // patch has three entries, one line is expected and no report for them.
  run.fs.fail_at(1, test::Fault::not_found);
  EXPECT_EQ(verify_patch(run.options, run.fs, run.out, run.err), 1);
  EXPECT_EQ(run.err.str(), "tessiver-make: targets: No such file or directory\n");
  EXPECT_EQ(run.out.str(), "");
}

// A target name whose UTF-8 holds DEL and C1 controls comes out of --json as
// \u escapes, whether or not a terminal reads it, and parses back as it was.
TEST(MakeInProcess, JsonEscapesDelAndC1Controls) {
  // The literal is split before "b" because b is a hex digit and would otherwise be read as part
  // of the escape before it. U+00A0 is the first code point after the C1 range and marks the
  // border: it must come out unescaped.
  const std::string name =
      "a\x7f\xc2\x80"
      "b\xc2\x85\xc2\x9f\xc2\xa0.bin";  // DEL, U+0080, U+0085, U+009F, U+00A0
  InProcess run;
  test::write_file(
      run.dir / "c1.patch",
      encode_patch({"", "1", "", 0}, {{name, sha1_hex(test::to_bytes("x")), {}}}, obfuscation_key()));
  run.options.patch_path = run.dir / "c1.patch";
  run.options.json = true;
  ASSERT_EQ(inspect_patch(run.options, run.out, run.err), 0) << run.err.str();
  // No target of this name was put into the file system, so verify cannot find it ready; only the
  // name in the report matters here.
  EXPECT_EQ(verify_patch(run.options, run.fs, run.out, run.err), kExitNotApplied) << run.err.str();
  std::istringstream reports(run.out.str());
  for (int i = 0; i < 2; ++i) {
    nlohmann::json report;
    // Both commands wrote to the same stream. Each extraction takes one JSON value and stops, so
    // the second pass reads the second report.
    reports >> report;
    EXPECT_EQ(report["entries"][0]["target_name"], name);
  }
  const std::string text = run.out.str();
  EXPECT_NE(text.find("a\\u007f\\u0080b\\u0085\\u009f\xc2\xa0.bin"), std::string::npos) << text;
  EXPECT_EQ(text.find('\x7f'), std::string::npos);
  for (std::size_t i = 0; i + 1 < text.size(); ++i) {
    // In UTF-8 the C1 controls are c2 80 to c2 9f. The cast matters where char is signed: without
    // it the a0 of U+00A0 would be negative, pass as <= 0x9f and fail the test wrongly.
    EXPECT_FALSE(text[i] == '\xc2' && static_cast<unsigned char>(text[i + 1]) <= 0x9f) << "at " << i;
  }
}

// A name that is not UTF-8 is shown with U+FFFD, and given exactly in
// target_name_bytes, by inspect, verify, apply and restore alike; a UTF-8
// name has no target_name_bytes. Apply and restore give the target back.
TEST(MakeInProcess, JsonGivesTheExactBytesOfANameThatIsNotUtf8) {
  // The byte ff cannot occur in UTF-8, so JSON text cannot hold this name as it is.
  const std::string odd = "odd\xff.bin";
  InProcess run;
  run.fs.put_file(odd, "old");
  test::write_file(run.dir / "odd.patch",
                   encode_patch({"", "1", "", 0},
                                {{odd, sha1_hex(test::to_bytes("old")), {{0, {}, test::to_bytes("new")}}},
                                 {"a.bin", sha1_hex(test::to_bytes("old-a.bin")), {}}},
                                obfuscation_key()));
  run.options.patch_path = run.dir / "odd.patch";
  run.options.json = true;
  ASSERT_EQ(inspect_patch(run.options, run.out, run.err), 0) << run.err.str();
  // Windows holds names as UTF-16 and calls this one an unsafe path: the
  // statuses differ, the names do not.
  verify_patch(run.options, run.fs, run.out, run.err);
  run.apply();
  run.restore();
  std::istringstream reports(run.out.str());
  // The order has to follow the four calls above, because the reports are told apart only by their
  // place in the stream.
  for (const char* command : {"inspect", "verify", "apply", "restore"}) {
    SCOPED_TRACE(command);
    nlohmann::json report;
    reports >> report;
    EXPECT_EQ(report["schema_version"], 1);
    const nlohmann::json& entry = report["entries"][0];
    EXPECT_EQ(entry["target_name"], "odd\xef\xbf\xbd.bin");
    ASSERT_TRUE(entry.contains("target_name_bytes")) << entry;
    const std::string hex = entry["target_name_bytes"];
    std::string bytes;
    // Two hex digits make one byte: "6f" gives 0x6f, the letter o, and "ff" gives the byte that
    // the shown name had to replace.
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
      bytes += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    EXPECT_EQ(bytes, odd);
    EXPECT_FALSE(report["entries"][1].contains("target_name_bytes")) << report;
  }
  // Holds whether the target was changed and put back or refused from the start, so it needs no
  // case for the platform.
  EXPECT_EQ(run.fs.read(odd), "old");
}

// With --json, a command that stops before its report says so as JSON on
// standard output, and as a line on standard error as without it.
TEST(MakeInProcess, JsonErrorsAreJsonOnStandardOutput) {
  InProcess run;
  run.options.json = true;
  run.fs.fail_at(1, test::Fault::not_found);
  EXPECT_EQ(verify_patch(run.options, run.fs, run.out, run.err), 1);
  // Standard error has the program name in front of the message; the JSON error leaves it out. The
  // exit code in the JSON must equal the value returned.
  EXPECT_EQ(run.err.str(), "tessiver-make: targets: No such file or directory\n");
  EXPECT_EQ(nlohmann::json::parse(run.out.str()),
            nlohmann::json::parse(
                R"({"schema_version": 1, "error": "targets: No such file or directory", "exit_code": 1})"));
}

}  // namespace
}  // namespace tessiver
