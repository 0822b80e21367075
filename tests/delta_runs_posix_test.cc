// Delta patches through the real programs while the world around a run does
// its worst: a folder whose names cannot change, a closed standard output,
// another program storing through a mapping, a second run of the same patch,
// and temporary files that earlier runs left.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "mapping_writer.h"
#include "tree_fixture.h"

namespace tessiver {
namespace {

namespace fs = std::filesystem;
using test::Tree;
using test::tree_of;
using test::write_mode;

// Runs `script` under /bin/sh in `dir`, with $M the maker and $T the menu.
test::RunResult shell(const std::string& dir, const std::string& script) {
  return test::run_program({"/bin/sh", "-c",
                            "M='" + test::program_path("tessiver-make") + "'; T='" +
                                test::program_path("tessiver") + "'; " + script},
                           {.cwd = dir});
}

// A scratch folder with OLD and NEW trees, the patch between them, and a
// copy of OLD to work on.
class DeltaRuns : public testing::Test {
 protected:
  void make_patch(const std::string& format = "delta") {
    const test::RunResult made =
        test::run_maker({"create", dir / "old", dir / "new", "-o", patch, "--format", format});
    ASSERT_EQ(made.exit_code, 0) << made.err;
  }
  void fresh_work() {
    fs::remove_all(work);
    fs::copy(dir / "old", work, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
  }

  test::ScratchDir dir;
  const std::string patch = dir / "d.patch";
  const std::string work = dir / "work";
};

std::vector<std::string> names_in(const std::string& folder) {
  std::vector<std::string> names;
  for (const fs::directory_entry& entry : fs::directory_iterator(folder))
    names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// An operation that takes a name out of a folder whose names cannot change
// would end half done (a move, at both names): it is refused before
// anything is made.
TEST_F(DeltaRuns, AnOperationOnAnAppendOnlyFolderIsRefusedBeforeAnythingIsMade) {
  const struct {
    const char* kind;
    std::function<void()> trees;  // beside keep/ in both, and x
    std::string name;             // as the lines give it
  } kinds[] = {
      {"move",
       [&] {
         // elsewhere/ in both, so that no folder is added before the move.
         write_mode(dir / "old/keep/moved.bin", std::string(300, 'm'), 0644);
         fs::create_directories(dir / "old/elsewhere");
         write_mode(dir / "new/elsewhere/moved.bin", std::string(300, 'm'), 0644);
       },
       "keep/moved.bin -> elsewhere/moved.bin"},
      {"remove", [&] { write_mode(dir / "old/keep/gone", "gone", 0644); }, "keep/gone"},
      {"remove link", [&] { fs::create_symlink("../x", dir / "old/keep/ln"); }, "keep/ln"},
      {"update",
       [&] {
         write_mode(dir / "old/keep/u", "abc", 0644);
         write_mode(dir / "new/keep/u", "abcdef", 0644);
       },
       "keep/u"},
  };
  for (const auto& kind : kinds) {
    fs::remove_all(dir / "old");
    fs::remove_all(dir / "new");
    for (const char* side : {"old", "new"}) {
      write_mode(dir / side + "/x", "x", 0644);
      fs::create_directories(dir / side + "/keep");
    }
    kind.trees();
    make_patch();
    const std::string sentence = "the folder is append-only, so its names cannot be replaced";
    const std::string reason = kind.name + ": " + sentence + ".\n";
    const struct {
      const char* how;
      std::string script;
      int exit_code;
      std::string err;
    } ways[] = {
        {"the menu", "printf '1\\n3\\n' | \"$T\" ../d.patch > /dev/null", 0, "Could not write " + reason},
        {"apply", "\"$M\" apply ../d.patch > /dev/null", 3, "Skipping " + reason},
        {"apply --partial", "\"$M\" apply ../d.patch --partial > /dev/null", 3, "Could not write " + reason},
        {"verify", "\"$M\" verify ../d.patch", 3, ""},
    };
    for (const auto& way : ways) {
      SCOPED_TRACE(std::string(kind.kind) + ", " + way.how);
      fresh_work();
      if (test::run_program({"/usr/bin/chattr", "+a", work + "/keep"}, {}).exit_code != 0)
        GTEST_SKIP() << "only root may mark folders append-only, where the file system keeps the mark";
      const test::RunResult result = shell(work, way.script);
      (void)test::run_program({"/usr/bin/chattr", "-a", work + "/keep"}, {});
      EXPECT_EQ(result.exit_code, way.exit_code);
      EXPECT_EQ(result.err, way.err);
      if (std::string(way.how) == "verify") {
        EXPECT_NE(result.out.find(kind.name + ": cannot be written: " + sentence + "\n"), std::string::npos)
            << result.out;
      }
      // Nothing made, not even a backup.
      EXPECT_EQ(tree_of(work), tree_of(dir / "old"));
      EXPECT_EQ(names_in(work + "/keep"), names_in(dir / "old/keep"));
    }
  }
}

// With standard output closed from the start, the menu's Apply puts nothing
// in place, whatever the kind of patch, and ends with exit code 1.
TEST_F(DeltaRuns, AClosedOutputPutsNothingInPlace) {
  write_mode(dir / "old/t.bin", "original bytes", 0644);
  write_mode(dir / "new/t.bin", "Original bytes", 0644);
  for (const char* format : {"classic", "delta"}) {
    SCOPED_TRACE(format);
    make_patch(format);
    fresh_work();
    const test::RunResult result = shell(work, "printf '1\\n3\\n' | \"$T\" ../d.patch >&-");
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_EQ(tree_of(work), tree_of(dir / "old"));
    EXPECT_FALSE(fs::exists(work + "/t.bin.bak"));
  }
}

// How many bytes process `pid` has written into a new file it holds,
// without a name or under a temporary one; -1 while it holds none.
long long built_bytes(pid_t pid) {
  const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
  std::error_code error;
  long long built = -1;
  for (const fs::directory_entry& fd : fs::directory_iterator(fds, error)) {
    const std::string target = fs::read_symlink(fd.path(), error).string();
    struct stat info {};
    if ((target.find("(deleted)") != std::string::npos || target.find("/.tessiver-") != std::string::npos) &&
        ::stat(fd.path().c_str(), &info) == 0) {
      built = std::max(built, static_cast<long long>(info.st_size));
    }
  }
  return built;
}

// Starts `argv` in `cwd` with its output thrown away, calls `during` once it
// has built `at_least` bytes of a result, and returns its exit code.
int run_and_store(const std::vector<std::string>& argv, const std::string& cwd, long long at_least,
                  const std::function<void()>& during) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int null = ::open("/dev/null", O_RDWR);
    if (null < 0 || ::chdir(cwd.c_str()) != 0) ::_exit(126);
    ::dup2(null, 0), ::dup2(null, 1), ::dup2(null, 2);
    std::vector<char*> args;
    for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  bool stored = false;
  int status = 0;
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    if (!stored && built_bytes(pid) >= at_least) {
      during();
      stored = true;
    }
  }
  EXPECT_TRUE(stored) << "the run ended before it built anything";
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST_F(DeltaRuns, AStoreThroughAMappingIntoASourceIsSeen) {
  // Large enough that building the result takes a while; the first byte is
  // the one the other program's first store leaves.
  std::string body(24u << 20, '\0');
  for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>((i * 131 + i / 4099) & 0xFF);
  body[0] = 'M';
  const std::string grown = body.substr(0, 12u << 20) + "a few new bytes" + body.substr(12u << 20);
  const struct {
    const char* kind;
    std::string from, to, result;  // the source's name, the result's and its bytes
    long long at_least;            // the store comes once so much of the result is built
  } kinds[] = {
      // Past the stored page: only the source's times can show the store.
      {"update", "t.bin", "t.bin", grown, 1 << 20},
      // Copied in the kernel, maybe before the page is read.
      {"move", "t.bin", "moved/t.bin", body, 0},
  };
  for (const auto& kind : kinds) {
    fs::remove_all(dir / "old");
    fs::remove_all(dir / "new");
    write_mode(dir / "old/" + kind.from, body, 0644);
    write_mode(dir / "new/" + kind.to, kind.result, 0644);
    // The new name's folder in both, so that the move is the only operation.
    fs::create_directories((dir / "old/" + kind.to).substr(0, (dir / "old/" + kind.to).rfind('/')));
    make_patch();
    for (const char* mode : {"--partial", "all or nothing"}) {
      SCOPED_TRACE(std::string(kind.kind) + ", " + mode);
      fresh_work();
      std::vector<std::string> argv = {test::program_path("tessiver-make"), "apply", patch};
      if (mode[0] == '-') argv.push_back(mode);
      test::MappingWriter writer(work + "/" + kind.from);
      ASSERT_TRUE(writer.wait_done());
      const int exit_code = run_and_store(argv, work, kind.at_least, [&] { writer.store_again(); });
      // Refused as changed, or (the store read) as a result that is not the
      // patch's.
      EXPECT_TRUE(exit_code == 1 || (kind.at_least == 0 && exit_code == 3)) << exit_code;
      if (kind.to != kind.from) {
        EXPECT_FALSE(fs::exists(work + "/" + kind.to));
      }
      // The other program's bytes stay where it stored them, and no backup
      // holds them.
      const std::string now = test::read_file(work + "/" + kind.from);
      EXPECT_TRUE(now.size() == body.size() && now.compare(0, 2, "MN") == 0 &&
                  now.compare(2, 4096, body, 2, 4096) == 0);
      EXPECT_FALSE(fs::exists(work + "/" + kind.from + ".bak"));
    }
  }
}

// OLD and NEW with many operations of each kind that two runs can race for.
void write_busy_trees(const test::ScratchDir& dir) {
  for (int i = 0; i < 40; ++i) {
    const std::string n = std::to_string(i);
    write_mode(dir / "old/u" + n, "old bytes of " + n, 0644);
    write_mode(dir / "new/u" + n, "new and longer bytes of " + n, 0644);
    write_mode(dir / "old/r" + n, "removed " + n, 0644);
    write_mode(dir / "new/a" + n, "added " + n, 0644);
    write_mode(dir / "new/d" + n + "/in", "added in a new folder " + n, 0644);
    write_mode(dir / "old/m" + n, "moved " + n, 0644);
    write_mode(dir / "new/to/m" + n, "moved " + n, 0644);
    fs::create_directories(dir / "new/empty" + n);
    fs::create_symlink("u" + n, dir / "new/l" + n);
  }
}

// Two runs of one patch at once: whichever does an operation, the other
// counts it as already applied, and the tree ends as NEW. A scripted run
// that found the tree half done before it began may refuse (exit code 3),
// writing nothing; none rolls back what the other counted on. The menu
// applies what it finds ready, and reports no failure. Restore then takes
// away all that either run made.
TEST_F(DeltaRuns, TwoRunsAtOnceEndWithTheNewTree) {
  write_busy_trees(dir);
  make_patch();
  const Tree new_tree = tree_of(dir / "new"), old_tree = tree_of(dir / "old", true);
  const struct {
    const char* how;
    const char* run;  // one run, its output thrown away, its errors in err$1
  } ways[] = {
      {"tessiver-make apply", "\"$M\" apply ../d.patch > /dev/null 2> ../err$1"},
      {"the menu", "printf '1\\n3\\n' | \"$T\" ../d.patch > /dev/null 2> ../err$1"},
  };
  for (const auto& way : ways) {
    for (int round = 0; round < 10; ++round) {
      SCOPED_TRACE(std::string(way.how) + ", round " + std::to_string(round));
      fresh_work();
      const test::RunResult result =
          shell(work, std::string("run() { ") + way.run +
                          "; }; run 1 & a=$!; run 2 & b=$!; wait $a; echo $?; wait $b; echo $?; "
                          "grep -hv 'already up to date' ../err1 ../err2 >&2; rm ../err1 ../err2");
      EXPECT_TRUE(result.out == "0\n0\n" || result.out == "0\n3\n" || result.out == "3\n0\n") << result.out;
      if (std::string(way.how) == "the menu") {
        EXPECT_EQ(result.err, "");
      }
      EXPECT_EQ(tree_of(work), new_tree);
      const test::RunResult restored = test::run_maker({"restore", patch, "--dir", work});
      EXPECT_EQ(restored.exit_code, 0) << restored.out << restored.err;
      EXPECT_EQ(tree_of(work, true), old_tree) << restored.out;
    }
  }
}

// Runs that only remove or make links, and restore, sweep the folders they
// write in of the temporary files that ended runs left.
TEST_F(DeltaRuns, EveryRunSweepsTheFoldersItWritesIn) {
  const std::string stray = "sub/.tessiver-strayAAAAAAA";
  const struct {
    const char* what;
    std::function<void()> trees;
    bool restore;  // applied first, then restored with the stray in place
  } cases[] = {
      {"removes only", [&] { write_mode(dir / "old/sub/gone", "gone", 0644); }, false},
      {"links only", [&] { fs::create_symlink("../x", dir / "new/sub/ln"); }, false},
      {"restore", [&] { write_mode(dir / "old/sub/gone", "gone", 0644); }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(dir / "old");
    fs::remove_all(dir / "new");
    for (const char* side : {"old", "new"})
      write_mode(dir / side + "/x", "x", 0644), fs::create_directories(dir / side + "/sub");
    c.trees();
    make_patch();
    fresh_work();
    if (c.restore) {
      ASSERT_EQ(test::run_maker({"apply", patch, "--dir", work}).exit_code, 0);
    }
    test::write_file(work + "/" + stray, "new bytes of an ended run");
    const test::RunResult result = test::run_maker({c.restore ? "restore" : "apply", patch, "--dir", work});
    EXPECT_EQ(result.exit_code, 0) << result.out << result.err;
    EXPECT_FALSE(fs::exists(work + "/" + stray));
    EXPECT_EQ(tree_of(work), tree_of(dir / (c.restore ? "old" : "new")));
  }
}

// A link the user's tree already holds, that no operation names, may lead
// out of the root or loop once the patch adds a link it goes through: verify
// and apply refuse that add with the reason, and apply writes nothing.
TEST_F(DeltaRuns, AnAddedLinkThatMakesALinkOfTheTreeLeadOutIsRefused) {
  const struct {
    const char* what;
    const char* name;  // of the link the user's tree holds
    const char* text;
    const char* added;  // the link the patch adds, to "."
    const char* reason;
  } cases[] = {
      {"it leads out", "esc", "l/..", "l", "the link esc already in the tree leads out"},
      {"it loops", "p", "q/p", "q", "the link p already in the tree leads through a loop"},
      {"it goes through no added link", "esc", "k/..", "l", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(dir / "old");
    fs::remove_all(dir / "new");
    for (const char* side : {"old", "new"}) write_mode(dir / side + "/x", "x", 0644);
    fs::create_symlink(".", dir / "new/" + c.added);
    make_patch();
    fresh_work();
    fs::create_symlink(c.text, work + "/" + c.name);
    const Tree before = tree_of(work);

    const test::RunResult verified = test::run_maker({"verify", patch, "--dir", work});
    const test::RunResult applied = test::run_maker({"apply", patch, "--dir", work, "--json"});
    if (c.reason == nullptr) {
      EXPECT_EQ(verified.exit_code, 0) << verified.out << verified.err;
      EXPECT_EQ(applied.exit_code, 0) << applied.out << applied.err;
      EXPECT_TRUE(fs::is_symlink(work + "/" + c.added));
      continue;
    }
    EXPECT_EQ(verified.exit_code, 3) << verified.out << verified.err;
    EXPECT_NE(verified.out.find(c.reason), std::string::npos) << verified.out;
    EXPECT_EQ(applied.exit_code, 3) << applied.out << applied.err;
    EXPECT_NE(applied.out.find("unsafe path"), std::string::npos) << applied.out;
    EXPECT_EQ(tree_of(work), before);
    const test::RunResult partly = test::run_maker({"apply", patch, "--dir", work, "--partial"});
    EXPECT_NE(partly.exit_code, 0) << partly.out << partly.err;
    EXPECT_EQ(tree_of(work), before);
  }
}

}  // namespace
}  // namespace tessiver
