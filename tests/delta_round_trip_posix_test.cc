// A delta patch through the real programs, from create to apply and back to
// restore: the tree it makes is the new tree, and the tree restore leaves is
// the old one.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>

#include "delta/codec.h"
#include "delta/encode.h"
#include "delta_fixture.h"
#include "patchfile/delta_section.h"
#include "patchfile/signature.h"
#include "test_support.h"
#include "tree_fixture.h"

namespace tessiver {
namespace {

namespace fs = std::filesystem;
using test::Tree;
using test::tree_of;
using test::write_mode;

std::string pattern(std::size_t size, unsigned seed) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 131 + seed * 7 + i / 97) & 0xFF);
  return bytes;
}

// OLD and NEW with one change of every kind, and the delta patch between.
class DeltaRoundTrip : public testing::Test {
 protected:
  void SetUp() override {
    const std::string body = pattern(200000, 1);
    write_mode(dir / "old/grows.bin", body, 0644);
    write_mode(dir / "new/grows.bin", body.substr(0, 100000) + pattern(5000, 2) + body.substr(100000), 0644);
    write_mode(dir / "old/shrinks.bin", body, 0644);
    write_mode(dir / "new/shrinks.bin", body.substr(0, 60000) + body.substr(90000), 0644);
    write_mode(dir / "new/fresh/sub/added.txt", "added in a new sub-folder", 0640);
    write_mode(dir / "old/removed.txt", "removed", 0644);
    write_mode(dir / "old/going/one.txt", "one", 0644);
    write_mode(dir / "old/going/deeper/two.txt", "two", 0644);
    write_mode(dir / "old/from/moved.bin", pattern(50000, 3), 0644);
    write_mode(dir / "old/from/stays.txt", "stays", 0644);
    write_mode(dir / "new/from/stays.txt", "stays", 0644);
    write_mode(dir / "new/to/moved.bin", pattern(50000, 3), 0644);
    fs::create_directories(dir / "new/empty-added");
    write_mode(dir / "old/run.sh", "#!/bin/sh\n", 0644);
    write_mode(dir / "new/run.sh", "#!/bin/sh\n", 0755);
    fs::create_symlink("from/stays.txt", dir / "new/link");
    const test::RunResult made = test::run_maker({"create", dir / "old", dir / "new", "-o", patch});
    ASSERT_EQ(made.exit_code, 0) << made.err;
    ASSERT_NE(made.out.find("a delta patch of"), std::string::npos) << made.out;
    const test::RunResult seekable =
        test::run_maker({"create", dir / "old", dir / "new", "-o", seekable_patch, "--delta-format", "2"});
    ASSERT_EQ(seekable.exit_code, 0) << seekable.err;
  }

  test::ScratchDir dir;
  const std::string patch = dir / "d.patch";            // delta format 3
  const std::string seekable_patch = dir / "d2.patch";  // the layout earlier releases read
};

// Runs `command` in the shell, standard input a pipe from what it says.
test::RunResult shell(const std::string& command) {
  return test::run_program({"/bin/sh", "-c", command}, {});
}

std::string maker_path() { return test::program_path("tessiver-make"); }

TEST_F(DeltaRoundTrip, ApplyMakesTheNewTreeAndRestoreTheOldOne) {
  struct Way {
    const char* what;
    std::function<test::RunResult(const std::string& work)> apply;
  };
  std::string used;
  const std::vector<Way> ways = {
      {"tessiver-make apply",
       [&](const std::string& work) {
         return test::run_maker({"apply", used, "--dir", work});
       }},
      {"tessiver-make apply - on a pipe",
       [&](const std::string& work) {
         return shell("cat '" + used + "' | '" + maker_path() + "' apply - --dir '" + work + "'");
       }},
      {"the menu", [&](const std::string& work) {
         return test::run_tessiver({used}, {.cwd = work, .input = "1\n3\n"});
       }}};
  const Tree old_tree = tree_of(dir / "old"), new_tree = tree_of(dir / "new");
  for (const Way& way : ways) {
    for (const std::string& which : {patch, seekable_patch}) {
      used = which;
      SCOPED_TRACE(std::string(way.what) + ", " + which);
      const std::string work = dir / "work";
      fs::remove_all(work);
      fs::copy(dir / "old", work, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
      const test::RunResult verified =
          shell("cat '" + used + "' | '" + maker_path() + "' verify - --dir '" + work + "'");
      EXPECT_EQ(verified.exit_code, 0) << verified.out << verified.err;
      const test::RunResult applied = way.apply(work);
      ASSERT_EQ(applied.exit_code, 0) << applied.out << applied.err;
      EXPECT_EQ(tree_of(work), new_tree);

      const test::RunResult restored = test::run_maker({"restore", used, "--dir", work});
      ASSERT_EQ(restored.exit_code, 0) << restored.out << restored.err;
      // Nothing else is left: no backup, no folder made on the way, no journal.
      EXPECT_EQ(tree_of(work, true), old_tree);
    }
  }
}

// The menu of a build that trusts a key applies a format 3 patch signed by
// it, and refuses one unsigned or signed by another key before it shows
// anything, the tree left as it was.
TEST_F(DeltaRoundTrip, TheMenuOfATrustingBuildAppliesOnlyAFormat3PatchSignedByItsKey) {
  const std::string data = test::test_binary_dir() + "/test-data/";
  ASSERT_EQ(test::run_maker({"keygen", "-o", dir / "other"}).exit_code, 0);
  for (const auto& [name, key] : {std::pair{"trusted.patch", data + "delta-signing.key"},
                                  std::pair{"other.patch", dir / "other.key"}}) {
    const test::RunResult made =
        test::run_maker({"create", dir / "old", dir / "new", "-o", dir / name, "--sign", key});
    ASSERT_EQ(made.exit_code, 0) << made.err;
  }
  struct Case {
    const char* what;
    std::string patch;
    bool applies;
  };
  const Tree old_tree = tree_of(dir / "old", true);
  for (const Case& c :
       {Case{"signed by the trusted key", dir / "trusted.patch", true}, Case{"unsigned", patch, false},
        Case{"signed by another key", dir / "other.patch", false}}) {
    SCOPED_TRACE(c.what);
    const std::string work = dir / "work";
    fs::remove_all(work);
    fs::copy(dir / "old", work, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    const test::RunResult ran = test::run_program({test::program_path("tessiver_trusting"), c.patch},
                                                  {.cwd = work, .input = "1\n3\n"});
    if (c.applies) {
      EXPECT_EQ(ran.exit_code, 0) << ran.out << ran.err;
      EXPECT_EQ(tree_of(work), tree_of(dir / "new"));
    } else {
      EXPECT_EQ(ran.exit_code, 1) << ran.out;
      EXPECT_EQ(ran.out, "");
      EXPECT_EQ(ran.err, std::string(kNotTrustedMessage) + "\n");
      EXPECT_EQ(tree_of(work, true), old_tree);
    }
  }
}

// A download that stops: a format 3 patch cut anywhere, in its head, at its
// trailer length or in any payload, and applied from a pipe leaves the tree
// exactly as it was, nothing put in place and taken back; the whole patch
// then applies.
TEST_F(DeltaRoundTrip, AFormat3PatchCutShortOnAPipeLeavesTheTreeAsItWas) {
  const std::uint64_t size = fs::file_size(patch);
  std::optional<OpenPatch> open = open_patch(patch, obfuscation_key());
  std::optional<DeltaSection> section;
  ASSERT_TRUE(open && check_entries(*open).ok() && find_delta_section(*open, &section).ok() && section);
  const Tree old_tree = tree_of(dir / "old", true);
  const std::string work = dir / "work";
  fs::copy(dir / "old", work, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
  std::vector<std::uint64_t> cuts = {1, 16, 100, 200, 400, 800, size / 4, size / 2, size - 100, size - 1};
  for (std::uint64_t step = 0; step < 24; ++step) cuts.push_back(size * step / 24);
  // Right after the guard entry, and inside the section's magic.
  for (std::uint64_t into = 0; into < kDeltaMagic.size(); ++into) cuts.push_back(section->start + into);
  for (const std::uint64_t cut : cuts) {
    SCOPED_TRACE("cut at " + std::to_string(cut) + " of " + std::to_string(size));
    const test::RunResult applied = shell("head -c " + std::to_string(cut) + " '" + patch + "' | '" +
                                          maker_path() + "' apply - --dir '" + work + "'");
    EXPECT_NE(applied.exit_code, 0) << applied.out << applied.err;
    EXPECT_TRUE(applied.err.starts_with("tessiver-make: standard input: ")) << applied.err;
    EXPECT_EQ(applied.out.find("rolled back"), std::string::npos) << applied.out;
    // Inside the payloads: said to be cut short, not a file's content.
    if (cut >= section->payloads_start) {
      EXPECT_NE(applied.err.find("payload: cut short by the end of the file"), std::string::npos)
          << applied.err;
    }
    ASSERT_EQ(tree_of(work, true), old_tree) << applied.out << applied.err;
  }
  const test::RunResult whole =
      shell("cat '" + patch + "' | '" + maker_path() + "' apply - --dir '" + work + "'");
  ASSERT_EQ(whole.exit_code, 0) << whole.out << whole.err;
  EXPECT_EQ(tree_of(work), tree_of(dir / "new"));
}

// A flipped byte anywhere after the head, or in a payload's digest in the
// head, is refused from a file and from a pipe with nothing put in place.
TEST(DeltaForward, AFlippedPayloadByteOrDigestIsRefusedWithNothingInPlace) {
  test::ScratchDir dir;
  const std::string body = pattern(300000, 6);
  write_mode(dir / "old/a.bin", body, 0644);
  write_mode(dir / "new/a.bin", body.substr(0, 150000) + pattern(3000, 7) + body.substr(150000), 0644);
  write_mode(dir / "new/b.txt", "added first", 0644);
  const std::string patch = dir / "d.patch";
  ASSERT_EQ(test::run_maker({"create", dir / "old", dir / "new", "-o", patch}).exit_code, 0);
  const std::string bytes = test::read_file(patch);
  std::optional<OpenPatch> open = open_patch(patch, obfuscation_key());
  ASSERT_TRUE(open && check_entries(*open).ok());
  std::optional<DeltaSection> section;
  ASSERT_TRUE(find_delta_section(*open, &section).ok() && section);
  ASSERT_EQ(section->version, 3u);
  std::vector<Operation> operations;
  OperationReader reader(*open, *section);
  for (Operation operation; reader.next(&operation);) operations.push_back(operation);
  ASSERT_EQ(operations.size(), 2u);
  ASSERT_EQ(operations.back().path, "b.txt");  // the update, then the add
  // The last record of the head ends with the add's payload digest.
  const std::size_t last_digest = static_cast<std::size_t>(section->end) - 4 - 32;
  const std::size_t update_payload = static_cast<std::size_t>(section->payloads_start);
  const std::size_t update_end = update_payload + static_cast<std::size_t>(operations[0].payload_size);
  const Tree before = tree_of(dir / "old", true);
  struct Case {
    const char* what;
    std::size_t at;
  };
  for (const Case& c :
       {Case{"the added file's payload digest", last_digest},
        Case{"the first frame's head", update_payload + 1},
        Case{"the middle of the update's payload", (update_payload + update_end) / 2},
        Case{"the update's last payload byte", update_end - 1}, Case{"the last byte", bytes.size() - 1}}) {
    SCOPED_TRACE(c.what);
    std::string damaged = bytes;
    damaged[c.at] = static_cast<char>(damaged[c.at] ^ 0x10);
    test::write_file(dir / "x.patch", damaged);
    const test::RunResult verified = test::run_maker({"verify", dir / "x.patch", "--dir", dir / "old"});
    EXPECT_EQ(verified.exit_code, 1) << verified.out << verified.err;
    for (const bool piped : {false, true}) {
      const test::RunResult applied = piped
                                          ? shell("cat '" + (dir / "x.patch") + "' | '" + maker_path() +
                                                  "' apply - --dir '" + (dir / "old") + "'")
                                          : test::run_maker({"apply", dir / "x.patch", "--dir", dir / "old"});
      EXPECT_EQ(applied.exit_code, 1) << applied.out << applied.err;
      EXPECT_EQ(tree_of(dir / "old", true), before) << applied.out << applied.err;
    }
  }
}

// An all-or-nothing run from a pipe builds its results beside their targets
// before the first is put in place, up to a bound and then in one spool: with
// the last payload damaged it leaves the tree exactly as it was, whole it
// makes the new tree, for a few results and for more than the bound.
TEST(DeltaForward, APipedRunWithItsLastPayloadDamagedLeavesTheTreeAsItWas) {
  for (const int added : {3, 70}) {
    SCOPED_TRACE(std::to_string(added) + " files added");
    test::ScratchDir dir;
    const std::string body = pattern(200000, 8);
    write_mode(dir / "old/a.bin", body, 0644);
    write_mode(dir / "new/a.bin", body.substr(0, 90000) + pattern(4000, 9) + body.substr(90000), 0644);
    write_mode(dir / "old/keep/b.bin", body, 0644);
    write_mode(dir / "new/keep/b.bin", body.substr(0, 150000), 0644);
    for (int i = 0; i < added; ++i) {
      const std::string name = (i % 2 == 0 ? "keep/" : "") + std::string("n") + std::to_string(i) + ".txt";
      write_mode(dir / ("new/" + name), pattern(3000 + static_cast<std::size_t>(i), 10 + i), 0644);
    }
    write_mode(dir / "new/made/c.txt", "in a folder the patch makes", 0644);
    const std::string patch = dir / "d.patch";
    ASSERT_EQ(test::run_maker({"create", dir / "old", dir / "new", "-o", patch}).exit_code, 0);
    std::optional<OpenPatch> open = open_patch(patch, obfuscation_key());
    std::optional<DeltaSection> section;
    ASSERT_TRUE(open && check_entries(*open).ok() && find_delta_section(*open, &section).ok() && section);
    OperationReader reader(*open, *section);
    std::uint64_t last_start = 0, last_end = 0;
    for (Operation op; reader.next(&op);) {
      if (!op.streams.empty() && op.streams[0].offset > last_start && op.payload_size != 0) {
        last_start = op.streams[0].offset;
        last_end = last_start + op.payload_size;
      }
    }
    ASSERT_NE(last_end, 0u);
    std::string damaged = test::read_file(patch);
    damaged[(last_start + last_end) / 2] ^= 0x10;
    test::write_file(dir / "x.patch", damaged);
    const std::string work = dir / "work";
    fs::copy(dir / "old", work, fs::copy_options::recursive);
    const Tree before = tree_of(work, true);
    const auto piped = [&](const std::string& used) {
      return shell("cat '" + used + "' | '" + maker_path() + "' apply - --dir '" + work + "'");
    };
    const test::RunResult refused = piped(dir / "x.patch");
    EXPECT_EQ(refused.exit_code, 1) << refused.out << refused.err;
    EXPECT_EQ(tree_of(work, true), before) << refused.out << refused.err;
    const test::RunResult whole = piped(patch);
    ASSERT_EQ(whole.exit_code, 0) << whole.out << whole.err;
    EXPECT_EQ(tree_of(work), tree_of(dir / "new"));
  }
}

// Bytes after the last payload make a format 3 patch damaged however it is
// applied: all or nothing, from a file or a pipe, nothing is put in place;
// --partial from a pipe finds them only once it has applied the rest, which
// stays applied, and the error says so.
TEST(DeltaForward, BytesAfterTheLastPayloadMakeItDamaged) {
  test::ScratchDir dir;
  write_mode(dir / "old/a.txt", "old", 0644);
  write_mode(dir / "new/a.txt", "new and longer", 0644);
  write_mode(dir / "new/b.txt", "added", 0644);
  const std::string patch = dir / "d.patch";
  ASSERT_EQ(test::run_maker({"create", dir / "old", dir / "new", "-o", patch}).exit_code, 0);
  const std::string longer = dir / "x.patch";
  test::write_file(longer, test::read_file(patch) + "trailing");
  const std::string work = dir / "work";
  const std::string piped = "cat '" + longer + "' | '" + maker_path() + "' apply - --dir '" + work + "'";
  struct Case {
    const char* what;
    std::string command;
    std::string error;
    bool applied;
  };
  const Case cases[] = {
      {"from a file", "'" + maker_path() + "' apply '" + longer + "' --dir '" + work + "'",
       "tessiver-make: " + longer + ": damaged: delta section: 8 bytes follow the last payload\n", false},
      {"from a pipe", piped,
       "tessiver-make: standard input: damaged: delta section: bytes follow the last payload\n", false},
      {"from a pipe, --partial", piped + " --partial",
       "tessiver-make: standard input: damaged: delta section: bytes follow the last payload; what was "
       "applied "
       "before it stays applied\n  a.txt: applied\n  b.txt: applied\n",
       true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(work);
    fs::copy(dir / "old", work, fs::copy_options::recursive);
    const test::RunResult applied = shell(c.command);
    EXPECT_EQ(applied.exit_code, 1) << applied.out << applied.err;
    EXPECT_EQ(applied.err, c.error);
    if (c.applied) {
      EXPECT_EQ(tree_of(work), tree_of(dir / "new"));
    } else {
      EXPECT_EQ(tree_of(work, true), tree_of(dir / "old", true));
    }
  }
}

// A piped all-or-nothing run builds every result before it puts any in
// place: an operation whose source an earlier one of the patch adds, moves
// or builds is built from that earlier result, staged beside its target or
// in the spool, and the whole patch applies as it does from a file.
TEST(DeltaForward, APipedRunBuildsFromResultsItStagedItself) {
  const std::string before = "old contents here";
  const std::string after = "old contents, and more here";
  const auto add = [](const std::string& path, const std::string& bytes) {
    OperationToWrite o = with_file(op(OperationKind::add_file, path), "", bytes);
    o.content = ContentKind::whole;
    o.streams = {stored(bytes)};
    return o;
  };
  const auto update = [](const std::string& path) {
    OperationToWrite o = update_a();
    o.path = path;
    return o;
  };
  struct Case {
    const char* what;
    std::vector<OperationToWrite> ops;
    std::string result;  // the name that ends with `after`
  };
  const Case cases[] = {
      {"an update of a file added first", {add("a.txt", before), update("a.txt")}, "a.txt"},
      {"an update of a file added, then moved",
       {add("m.txt", before), with_file(op(OperationKind::move_file, "m.txt", "to.txt"), before, before),
        update("to.txt")},
       "to.txt"},
      {"in a folder the patch makes, so in the spool",
       {op(OperationKind::add_folder, "made"), add("made/a.txt", before), update("made/a.txt")},
       "made/a.txt"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    test::ScratchDir dir;
    test::write_file(dir / "p.patch", forward_delta_patch(c.ops));
    fs::create_directories(dir / "work");
    const test::RunResult applied = shell("cat '" + (dir / "p.patch") + "' | '" + maker_path() +
                                          "' apply - --dir '" + (dir / "work") + "'");
    ASSERT_EQ(applied.exit_code, 0) << applied.out << applied.err;
    EXPECT_EQ(test::read_file(dir / ("work/" + c.result)), after);
    EXPECT_FALSE(fs::exists(dir / "work/m.txt"));
  }
}

// A delta section of a newer format is told in its own words by every
// command that reads one, from a file and from a pipe, nothing written.
TEST(DeltaForward, ANewerFormatIsSaidInItsOwnWords) {
  test::ScratchDir dir;
  write_mode(dir / "old/a.txt", "old", 0644);
  write_mode(dir / "new/a.txt", "new and longer", 0644);
  ASSERT_EQ(test::run_maker({"create", dir / "old", dir / "new", "-o", dir / "d.patch"}).exit_code, 0);
  std::string bytes = test::read_file(dir / "d.patch");
  const std::size_t magic = bytes.find(kDeltaMagic);
  ASSERT_NE(magic, std::string::npos);
  bytes[magic + kDeltaMagic.size()] = 4;
  const std::string patch = dir / "v4.patch";
  test::write_file(patch, bytes);
  for (const char* command : {"inspect", "verify", "apply", "restore"}) {
    for (const bool piped : {false, true}) {
      SCOPED_TRACE(std::string(command) + (piped ? " from a pipe" : ""));
      const std::string input = piped ? "cat '" + patch + "' | " : std::string();
      const test::RunResult ran = shell("cd '" + (dir / "old") + "' && " + input + "'" + maker_path() + "' " +
                                        command + " '" + (piped ? std::string("-") : patch) + "'");
      EXPECT_EQ(ran.exit_code, 1) << ran.out;
      EXPECT_EQ(ran.err, "tessiver-make: Patch file needs a newer version of Tessiver (delta format 4).\n");
      EXPECT_EQ(test::read_file(dir / "old/a.txt"), "old");
    }
  }
}

// A build that requires a signature decides on the head alone: a patch cut
// right after its trailer, unsigned or with a forged signature, is refused
// as not trusted, while a signed one goes on to read its payloads.
TEST(DeltaForward, TrustIsDecidedBeforeAnyPayloadIsRead) {
  test::ScratchDir dir;
  write_mode(dir / "old/a.txt", "old", 0644);
  write_mode(dir / "new/a.txt", "new and longer", 0644);
  ASSERT_EQ(test::run_maker({"keygen", "-o", "k"}, dir.path()).exit_code, 0);
  ASSERT_EQ(test::run_maker({"create", "old", "new", "-o", "plain.patch"}, dir.path()).exit_code, 0);
  ASSERT_EQ(test::run_maker({"create", "old", "new", "-o", "signed.patch", "--sign", "k.key"}, dir.path())
                .exit_code,
            0);
  const auto head_of = [&](const std::string& name) {
    std::optional<OpenPatch> open = open_patch(dir / name, obfuscation_key());
    std::optional<DeltaSection> section;
    EXPECT_TRUE(open && check_entries(*open).ok() && find_delta_section(*open, &section).ok() && section);
    return section ? test::read_file(dir / name).substr(0, static_cast<std::size_t>(section->payloads_start))
                   : std::string();
  };
  const std::string signed_head = head_of("signed.patch");
  std::string forged = signed_head;
  forged[forged.size() - 1] = static_cast<char>(forged[forged.size() - 1] ^ 1);
  struct Case {
    const char* what;
    std::string head;
    bool trusted;
  };
  for (const Case& c : {Case{"unsigned", head_of("plain.patch"), false}, Case{"forged", forged, false},
                        Case{"signed", signed_head, true}}) {
    SCOPED_TRACE(c.what);
    test::write_file(dir / "head.patch", c.head);
    const test::RunResult applied = shell("cd '" + dir.path() + "' && cat head.patch | '" + maker_path() +
                                          "' apply - --dir old --trusted k.pub");
    EXPECT_EQ(applied.exit_code, 1) << applied.out << applied.err;
    EXPECT_EQ(applied.err.find("not signed by a trusted key") != std::string::npos, !c.trusted)
        << applied.out << applied.err;
    EXPECT_EQ(test::read_file(dir / "old/a.txt"), "old");
  }
  const test::RunResult whole = shell("cd '" + dir.path() + "' && cat signed.patch | '" + maker_path() +
                                      "' apply - --dir old --trusted k.pub");
  EXPECT_EQ(whole.exit_code, 0) << whole.out << whole.err;
  EXPECT_EQ(test::read_file(dir / "old/a.txt"), "new and longer");
}

// One tree for each way restore used to leave something other than what was
// there: OLD and NEW, what the user's copy of OLD holds besides, and how the
// patch is applied. Restore gives back the user's copy exactly.
TEST(DeltaRestore, GivesBackExactlyWhatWasThere) {
  struct Case {
    const char* what;
    std::function<void(const std::string& old_dir, const std::string& new_dir)> trees;
    std::function<void(const std::string& work)> users;  // what the user has besides
    bool menu = false;                                   // applied by the menu, else by `tessiver-make apply`
    bool again = false;                                  // a second restore finds it all restored
  };
  const std::string body = pattern(100000, 4);
  const std::vector<Case> cases = {
      {"set-ID bits of files updated, removed and moved",
       [&](const std::string& old_dir, const std::string& new_dir) {
         write_mode(old_dir + "/tool", body, 06755);
         write_mode(new_dir + "/tool", body.substr(0, 50000) + "patched" + body.substr(50000), 06755);
         write_mode(old_dir + "/gone", "set-user-ID", 04755);
         write_mode(old_dir + "/from/moved", pattern(30000, 5), 02755);
         write_mode(old_dir + "/from/stays", "s", 0644);
         write_mode(new_dir + "/from/stays", "s", 0644);
         write_mode(new_dir + "/to/moved", pattern(30000, 5), 02755);
       },
       {}},
      {"a file that becomes a folder",
       [&](const std::string& old_dir, const std::string& new_dir) {
         write_mode(old_dir + "/x", "a file", 0644);
         write_mode(new_dir + "/x/y", "now in a folder", 0644);
       },
       {},
       true},
      {"a link that becomes a folder",
       [&](const std::string& old_dir, const std::string& new_dir) {
         write_mode(old_dir + "/target", "t", 0644);
         write_mode(new_dir + "/target", "t", 0644);
         fs::create_symlink("target", old_dir + "/d");
         write_mode(new_dir + "/d/f", "in a folder now", 0644);
       },
       {},
       true},
      {"an added file, link and folder the user already had",
       [&](const std::string& old_dir, const std::string& new_dir) {
         write_mode(old_dir + "/keep", "k", 0644);
         write_mode(new_dir + "/keep", "k", 0644);
         write_mode(new_dir + "/extra/added.txt", "the same bytes", 0644);
         fs::create_symlink("keep", new_dir + "/ln");
         fs::create_directories(new_dir + "/empty");
       },
       [](const std::string& work) {
         write_mode(work + "/extra/added.txt", "the same bytes", 0644);
         fs::create_symlink("keep", work + "/ln");
         fs::create_directories(work + "/empty");
       }},
      {"files that become nested folders holding them",
       [&](const std::string& old_dir, const std::string& new_dir) {
         write_mode(old_dir + "/a/b", "same", 0644);
         write_mode(new_dir + "/a/b/c/d/b", "same", 0644);
         write_mode(old_dir + "/x", "x", 0644);
         write_mode(new_dir + "/x/x/x/x", "x", 0644);
       },
       {},
       false,
       true},
      {"a folder removed empty beside the user's own FOLDER.bak",
       [&](const std::string& old_dir, const std::string& new_dir) {
         fs::create_directories(old_dir + "/e");
         write_mode(old_dir + "/keep", "k", 0644);
         write_mode(new_dir + "/keep", "k", 0644);
       },
       [](const std::string& work) { write_mode(work + "/e.bak/notes", "the user's", 0644); }},
      {"private folders removed, one with files and one empty, keep their bits",
       [&](const std::string& old_dir, const std::string& new_dir) {
         write_mode(old_dir + "/private/secret", "s", 0600);
         fs::create_directories(old_dir + "/hidden");
         ::chmod((old_dir + "/private").c_str(), 0700);
         ::chmod((old_dir + "/hidden").c_str(), 0700);
         write_mode(old_dir + "/keep", "k", 0644);
         write_mode(new_dir + "/keep", "k", 0644);
       },
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    test::ScratchDir dir;
    fs::create_directories(dir / "old");
    fs::create_directories(dir / "new");
    c.trees(dir / "old", dir / "new");
    const std::string patch = dir / "d.patch", work = dir / "work";
    const test::RunResult made = test::make_delta_and_copy(dir.path(), patch, work);
    ASSERT_EQ(made.exit_code, 0) << made.err;
    for (const auto& entry : fs::recursive_directory_iterator(dir / "old")) {
      struct stat info {};
      if (::lstat(entry.path().c_str(), &info) == 0 && !S_ISLNK(info.st_mode))
        ::chmod((work + "/" + entry.path().lexically_relative(dir / "old").string()).c_str(),
                info.st_mode & 07777);
    }
    if (c.users) c.users(work);
    const Tree before = tree_of(work, true);

    const test::RunResult applied = c.menu ? test::run_tessiver({patch}, {.cwd = work, .input = "1\n3\n"})
                                           : test::run_maker({"apply", patch, "--dir", work});
    ASSERT_EQ(applied.exit_code, 0) << applied.out << applied.err;
    Tree expected_new = tree_of(dir / "new");
    for (const auto& [name, what] : tree_of(work)) expected_new.emplace(name, what);  // the user's
    EXPECT_EQ(tree_of(work), expected_new);

    const test::RunResult restored = test::run_maker({"restore", patch, "--dir", work});
    EXPECT_EQ(restored.exit_code, 0) << restored.out << restored.err;
    EXPECT_EQ(tree_of(work, true), before) << restored.out;
    if (c.again) {
      const test::RunResult second = test::run_maker({"restore", patch, "--dir", work});
      EXPECT_EQ(second.exit_code, 0) << second.out << second.err;
      EXPECT_EQ(tree_of(work, true), before) << second.out;
    }
  }
}

// With the journal gone, restore cannot tell what a run made from what the
// user has: every added name, the move's new name and the folder backup
// stay, each reported as left with the reason, and nothing is said restored.
TEST(DeltaRestore, WithoutItsJournalLeavesAndNamesWhatNoRecordSaysARunMade) {
  test::ScratchDir dir;
  write_mode(dir / "old/gone/x/y", "y", 0644);
  write_mode(dir / "old/r", "r", 0644);
  write_mode(dir / "new/moved_r", "r", 0644);
  write_mode(dir / "new/d/e/a", "a", 0644);
  fs::create_symlink("moved_r", dir / "new/l");
  const std::string patch = dir / "d.patch", work = dir / "work";
  const test::RunResult made = test::make_delta_and_copy(dir.path(), patch, work);
  ASSERT_EQ(made.exit_code, 0) << made.err;
  const test::RunResult applied = test::run_maker({"apply", patch, "--dir", work});
  ASSERT_EQ(applied.exit_code, 0) << applied.out << applied.err;
  for (const auto& entry : fs::directory_iterator(work)) {
    if (entry.path().filename().string().starts_with(".tessiver-journal-")) fs::remove(entry.path());
  }
  const Tree applied_tree = tree_of(work, true);

  const test::RunResult restored = test::run_maker({"restore", "-v", patch, "--dir", work});
  EXPECT_EQ(restored.exit_code, 3) << restored.out << restored.err;
  EXPECT_EQ(restored.out.find(": restored"), std::string::npos) << restored.out;
  for (const char* left : {"d", "d/e", "d/e/a", "l", "r -> moved_r"}) {
    EXPECT_NE(
        restored.out.find(std::string(left) +
                          ": name taken: no record of this patch's runs says a run made it, so it stays"),
        std::string::npos)
        << left << "\n"
        << restored.out;
  }
  EXPECT_NE(
      restored.out.find("gone: backup missing: no record of this patch's runs says a run made gone.bak"),
      std::string::npos)
      << restored.out;
  EXPECT_EQ(tree_of(work, true), applied_tree) << restored.out;
}

// A remove that `apply --partial` skipped (the user changed the file) left
// nothing to restore: restore, run once or twice, says so and exits 0, and
// the journal goes.
TEST(DeltaRestore, AfterAPartialApplyARemoveNeverMadeIsNothingToRestore) {
  test::ScratchDir dir;
  write_mode(dir / "old/a", "a", 0644);
  write_mode(dir / "new/a", "b", 0644);
  write_mode(dir / "old/r", "r", 0644);
  write_mode(dir / "new/n/f", "added", 0644);
  const std::string patch = dir / "d.patch", work = dir / "work";
  const test::RunResult made = test::make_delta_and_copy(dir.path(), patch, work);
  ASSERT_EQ(made.exit_code, 0) << made.err;
  write_mode(work + "/r", "the user's change", 0644);
  const Tree before = tree_of(work, true);
  const test::RunResult applied = test::run_maker({"apply", "--partial", patch, "--dir", work});
  ASSERT_EQ(applied.exit_code, 4) << applied.out << applied.err;
  for (int run = 1; run <= 2; ++run) {
    SCOPED_TRACE(run);
    const test::RunResult restored = test::run_maker({"restore", patch, "--dir", work});
    EXPECT_EQ(restored.exit_code, 0) << restored.out << restored.err;
    EXPECT_NE(restored.out.find("r: restored"), std::string::npos) << restored.out;
    EXPECT_EQ(tree_of(work, true), before) << restored.out;
  }
}

// A file-size limit hit by the last add of an all-or-nothing run: what was
// applied is put back, and the folders made for moved and added files go.
TEST(DeltaRestore, ARollbackLeavesTheOldTreeExactly) {
  test::ScratchDir dir;
  write_mode(dir / "old/a.txt", "old a", 0644);
  write_mode(dir / "new/a.txt", "new a, longer", 0644);
  write_mode(dir / "old/removed", "gone", 04755);
  write_mode(dir / "old/m/moved", pattern(3000, 6), 0644);
  write_mode(dir / "new/n/deep/moved", pattern(3000, 6), 0644);
  write_mode(dir / "new/added/a-small", "small", 0644);
  write_mode(dir / "new/zz/deep/big", pattern(200000, 7), 0644);
  fs::create_directories(dir / "old/private");
  ::chmod((dir / "old/private").c_str(), 0700);
  const std::string patch = dir / "d.patch", work = dir / "work";
  const test::RunResult made = test::make_delta_and_copy(dir.path(), patch, work);
  ASSERT_EQ(made.exit_code, 0) << made.err;
  ::chmod((work + "/removed").c_str(), 04755);
  ::chmod((work + "/private").c_str(), 0700);
  const Tree before = tree_of(work, true);

  const test::RunResult applied = test::run_program(
      {test::program_path("tessiver-make"), "apply", patch, "--dir", work}, {.file_size_limit = 100000});
  EXPECT_NE(applied.exit_code, 0) << applied.out << applied.err;
  EXPECT_NE(applied.out.find("rolled back"), std::string::npos) << applied.out << applied.err;
  EXPECT_EQ(tree_of(work, true), before) << applied.out;
}

// Results large enough to be built on threads, their source read once in
// blocks: byte for byte the new file whether the steps read the source
// forward with edits on the way or go back before the blocks kept, through
// both runs, and under a CPU mask of one core or two.
TEST(DeltaLargeResults, BuildByteForByteOnThreadsAndOnOneCore) {
  std::string body(24u << 20, '\0');
  std::uint64_t state = 88172645463325252u;
  for (std::size_t i = 0; i + 8 <= body.size(); i += 8) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    std::memcpy(body.data() + i, &state, 8);
  }
  std::string edited = body;
  for (std::size_t at = 4096; at + 64 < edited.size(); at += 300007) edited.replace(at, 11, "edited here");
  const std::size_t half = body.size() / 2;
  const struct {
    const char* what;
    std::string result;
  } cases[] = {
      {"scattered edits and an insertion", edited.substr(0, half) + "inserted" + edited.substr(half)},
      {"halves swapped: the second read goes back", body.substr(half) + "between" + body.substr(0, half)},
  };
  const bool has_taskset = ::access("/usr/bin/taskset", X_OK) == 0;
  for (const auto& c : cases) {
    test::ScratchDir dir;
    write_mode(dir / "old/big.bin", body, 0644);
    write_mode(dir / "new/big.bin", c.result, 0644);
    const std::string patch = dir / "d.patch";
    const test::RunResult made = test::run_maker({"create", dir / "old", dir / "new", "-o", patch});
    ASSERT_EQ(made.exit_code, 0) << made.err;
    ASSERT_NE(made.out.find("a delta patch of"), std::string::npos) << made.out;
    const std::vector<std::vector<std::string>> prefixes = {
        {},
        has_taskset ? std::vector<std::string>{"/usr/bin/taskset", "-c", "0"} : std::vector<std::string>{},
        has_taskset ? std::vector<std::string>{"/usr/bin/taskset", "-c", "0,1"} : std::vector<std::string>{}};
    for (const auto& prefix : prefixes) {
      for (const char* mode : {"--partial", "all or nothing"}) {
        SCOPED_TRACE(std::string(c.what) + ", " + mode + ", " +
                     (prefix.empty() ? "all cores" : prefix.back()));
        const std::string work = dir / "work";
        fs::remove_all(work);
        fs::copy(dir / "old", work, fs::copy_options::recursive);
        std::vector<std::string> argv = prefix;
        for (const std::string& arg : {maker_path(), std::string("apply"), patch, std::string("--dir"), work})
          argv.push_back(arg);
        if (mode[0] == '-') argv.push_back(mode);
        const test::RunResult applied = test::run_program(argv, {});
        ASSERT_EQ(applied.exit_code, 0) << applied.out << applied.err;
        EXPECT_TRUE(test::read_file(work + "/big.bin") == c.result);
        EXPECT_TRUE(test::read_file(work + "/big.bin.bak") == body);
      }
    }
  }
}

// A name that changes kind between OLD and NEW: the patch create writes is
// examined as the operations before each one leave the tree, so verify on
// OLD says ready, and both appliers make NEW.
TEST(DeltaChangeOfKind, EveryPatchCreateWritesVerifiesReadyAndApplies) {
  struct Case {
    const char* what;
    std::function<void(const std::string& old_root, const std::string& new_root)> make;
  };
  const std::vector<Case> cases = {
      {"a file x becomes a folder holding x/y",
       [](const std::string& old_root, const std::string& new_root) {
         write_mode(old_root + "/x", "was a file", 0644);
         write_mode(new_root + "/x/y", "inside", 0644);
       }},
      {"a link d becomes a folder holding d/f",
       [](const std::string& old_root, const std::string& new_root) {
         for (const std::string& root : {old_root, new_root}) write_mode(root + "/t", "target", 0644);
         fs::create_symlink("t", old_root + "/d");
         write_mode(new_root + "/d/f", "inside", 0644);
       }},
      {"a link a is replaced by a file a",
       [](const std::string& old_root, const std::string& new_root) {
         for (const std::string& root : {old_root, new_root}) write_mode(root + "/t", "target", 0644);
         fs::create_symlink("t", old_root + "/a");
         write_mode(new_root + "/a", "now a file", 0644);
       }},
      {"a link lib.so becomes a file with its target's bytes",
       [](const std::string& old_root, const std::string& new_root) {
         const std::string library = pattern(30000, 4);
         for (const std::string& root : {old_root, new_root}) write_mode(root + "/lib.so.1", library, 0755);
         fs::create_symlink("lib.so.1", old_root + "/lib.so");
         write_mode(new_root + "/lib.so", library, 0755);
       }},
      {"a file becomes a link",
       [](const std::string& old_root, const std::string& new_root) {
         for (const std::string& root : {old_root, new_root}) write_mode(root + "/t", "target", 0644);
         write_mode(old_root + "/f", "was a file", 0644);
         fs::create_symlink("t", new_root + "/f");
       }},
      {"a folder becomes a link",
       [](const std::string& old_root, const std::string& new_root) {
         for (const std::string& root : {old_root, new_root}) write_mode(root + "/t/kept.txt", "kept", 0644);
         write_mode(old_root + "/dir/inner.txt", "inner", 0644);
         write_mode(old_root + "/dir/sub/deep.txt", "deep", 0644);
         fs::create_symlink("t", new_root + "/dir");
       }},
      {"a folder becomes a file",
       [](const std::string& old_root, const std::string& new_root) {
         write_mode(old_root + "/dir/inner.txt", "inner", 0644);
         write_mode(old_root + "/dir/sub/deep.txt", "deep", 0644);
         fs::create_directories(old_root + "/dir/empty");
         write_mode(new_root + "/dir", "now a file", 0644);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    test::ScratchDir dir;
    fs::create_directories(dir / "old");
    fs::create_directories(dir / "new");
    c.make(dir / "old", dir / "new");
    const std::string patch = dir / "d.patch";
    const test::RunResult made = test::run_maker({"create", dir / "old", dir / "new", "-o", patch});
    ASSERT_EQ(made.exit_code, 0) << made.err;
    const Tree new_tree = tree_of(dir / "new");

    const test::RunResult verified = test::run_maker({"verify", patch, "--dir", dir / "old", "--json"});
    EXPECT_EQ(verified.exit_code, 0) << verified.out << verified.err;
    EXPECT_EQ(nlohmann::json::parse(verified.out)["result"], "ready") << verified.out;

    const std::vector<std::pair<const char*, std::function<test::RunResult(const std::string&)>>> ways = {
        {"tessiver-make apply",
         [&](const std::string& work) {
           return test::run_maker({"apply", patch, "--dir", work});
         }},
        {"the menu",
         [&](const std::string& work) {
           return test::run_tessiver({patch}, {.cwd = work, .input = "1\n3\n"});
         }},
    };
    for (const auto& [way, apply] : ways) {
      SCOPED_TRACE(way);
      const std::string work = dir / "work";
      fs::remove_all(work);
      fs::copy(dir / "old", work, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
      const test::RunResult applied = apply(work);
      EXPECT_EQ(applied.exit_code, 0) << applied.out << applied.err;
      EXPECT_EQ(tree_of(work), new_tree);
      // Run again on the tree it made: already applied, and nothing changes.
      const test::RunResult again = test::run_maker({"verify", patch, "--dir", work, "--json"});
      EXPECT_EQ(again.exit_code, 5) << again.out << again.err;
      const test::RunResult reapplied = test::run_maker({"apply", patch, "--dir", work});
      EXPECT_EQ(reapplied.exit_code, 0) << reapplied.out << reapplied.err;
      EXPECT_EQ(tree_of(work), new_tree);
    }
  }
}

// A patch whose streams are damaged but whose sizes hold: verify decodes
// every stream it would use and says so (exit 1), and apply, which writes
// the first file before it finds the damage, rolls back and exits 1, as
// something was written.
TEST(DeltaDamagedStreams, VerifyFindsThemAndApplyRollsBackWithExitOne) {
  const std::string compressible(200000, 'z');
  EncodedStream zstd;
  ASSERT_TRUE(encode_stream(compressible, 3, &zstd).ok());
  ASSERT_EQ(zstd.codec, Codec::zstd);
  zstd.stored.resize(zstd.stored.size() - 5);  // cut short
  OperationToWrite flipped = with_file(op(OperationKind::add_file, "b.txt"), "", "the added file's bytes");
  flipped.content = ContentKind::whole;
  flipped.streams = {stored("the added file's bytes")};
  flipped.streams[0].stored[4] ^= 0x01;
  OperationToWrite cut = with_file(op(OperationKind::add_file, "big.bin"), "", compressible);
  cut.content = ContentKind::whole;
  cut.streams = {zstd};
  OperationToWrite delta = update_a();
  delta.streams[2].stored[0] ^= 0x20;  // the extra stream
  struct Case {
    const char* what;
    OperationToWrite damaged;
  };
  for (const Case& c :
       {Case{"a flipped byte in an added file's stream", flipped}, Case{"a zstd stream cut short", cut},
        Case{"a flipped byte in a delta's extra", delta}}) {
    SCOPED_TRACE(c.what);
    test::ScratchDir dir;
    OperationToWrite first = with_file(op(OperationKind::add_file, "first.txt"), "", "written first");
    first.content = ContentKind::whole;
    first.streams = {stored("written first")};
    test::write_file(dir / "d.patch", delta_patch({first, c.damaged}));
    write_mode(dir / "old/a.txt", "old contents here", 0644);
    const Tree before = tree_of(dir / "old");

    const test::RunResult verified = test::run_maker({"verify", dir / "d.patch", "--dir", dir / "old"});
    EXPECT_EQ(verified.exit_code, 1) << verified.out << verified.err;
    EXPECT_NE(verified.out.find(": result mismatch: its data in the patch is damaged"), std::string::npos)
        << verified.out;
    const test::RunResult json = test::run_maker({"verify", dir / "d.patch", "--dir", dir / "old", "--json"});
    EXPECT_EQ(nlohmann::json::parse(json.out)["result"], "damaged") << json.out;

    const test::RunResult applied = test::run_maker({"apply", dir / "d.patch", "--dir", dir / "old"});
    EXPECT_EQ(applied.exit_code, 1) << applied.out << applied.err;
    EXPECT_NE(applied.out.find("first.txt: rolled back"), std::string::npos) << applied.out;
    EXPECT_EQ(tree_of(dir / "old"), before);
  }
}

// Names are walked once, each folder opened from the one before it: an add
// a thousand folders deep verifies, applies and restores; a name deeper or
// longer than the system holds is refused by its name before anything is
// looked up.
TEST(DeltaDeepNames, ADeepAddAppliesAndANameBeyondTheLimitsIsRefused) {
  const auto deep = [](std::size_t folders, const std::string& part) {
    std::string name;
    for (std::size_t i = 0; i < folders; ++i) name += part + "/";
    return name + "f.txt";
  };
  const auto add = [](const std::string& name) {
    OperationToWrite o = with_file(op(OperationKind::add_file, name), "", "deep down");
    o.content = ContentKind::whole;
    o.streams = {stored("deep down")};
    return o;
  };
  {
    SCOPED_TRACE("a thousand folders deep");
    test::ScratchDir dir;
    fs::create_directories(dir / "root");
    const std::string name = deep(1000, "d");
    test::write_file(dir / "d.patch", delta_patch({add(name)}));
    const test::RunResult verified = test::run_maker({"verify", dir / "d.patch", "--dir", dir / "root"});
    EXPECT_EQ(verified.exit_code, 0) << verified.out << verified.err;
    const test::RunResult applied = test::run_maker({"apply", dir / "d.patch", "--dir", dir / "root"});
    EXPECT_EQ(applied.exit_code, 0) << applied.out << applied.err;
    ASSERT_EQ(test::read_file(dir / "root/" + name), "deep down");
    const test::RunResult restored = test::run_maker({"restore", dir / "d.patch", "--dir", dir / "root"});
    EXPECT_EQ(restored.exit_code, 0) << restored.out << restored.err;
    EXPECT_FALSE(fs::exists(dir / "root/" + name));
  }
  struct Case {
    const char* what;
    std::string name;
    const char* reason;
  };
  const std::vector<Case> refused = {
      {"deeper than the system holds", deep(1100, "d"),
       "it lies deeper than this system allows (1100 folders on its way, at most 1024)"},
      {"longer than the system holds", deep(20, std::string(250, 'n')),
       "its name is longer than this system allows (5025 bytes, at most 4095)"},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.what);
    test::ScratchDir dir;
    fs::create_directories(dir / "root");
    test::write_file(dir / "d.patch", delta_patch({add(c.name)}));
    for (const char* command : {"verify", "apply"}) {
      const test::RunResult run = test::run_maker({command, dir / "d.patch", "--dir", dir / "root", "-v"});
      EXPECT_EQ(run.exit_code, 3) << command << ": " << run.out << run.err;
      EXPECT_NE((run.out + run.err).find(c.reason), std::string::npos)
          << command << ": " << run.out << run.err;
    }
    EXPECT_TRUE(fs::is_empty(dir / "root"));
  }
}

}  // namespace
}  // namespace tessiver
