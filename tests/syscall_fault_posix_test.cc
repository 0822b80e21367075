// The fault sweep through the real Linux layer: the programs of this build
// run with syscall_fault_shim preloaded, which counts every libc file call on
// the targets' folder and fails the chosen one. A clean run numbers the
// calls; then each call fails in turn, with each errno it may meet, on a fresh
// folder, and the folder and the report must still be sound: every target
// wholly old or wholly new, NAME.bak the original wherever it exists, nothing
// else left behind, and every entry reported once and truly.
#include <gtest/gtest.h>
#include <sys/xattr.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <sstream>
#include <thread>

#include "test_support.h"

namespace tessiver {
namespace {

namespace fs = std::filesystem;

// One file the patch changes. The name is relative to the folder of targets and may contain a
// subfolder.
struct Target {
  std::string name;
  std::string old_bytes;
  std::string new_bytes;
  fs::perms mode;
};

// Two folders, a set-user-ID program and a file with an extended attribute.
const std::vector<Target>& targets() {
  // Old and new bytes have the same length in each pair, so a half-written file cannot be told by
  // its size and the contents must be compared.
  static const std::vector<Target> all = {
      {"a.bin", "alpha: the bytes as shipped", "alpha: THE bytes as patched", fs::perms(0644)},
      {"sub/b.bin", "beta: 0123456789abcdef", "beta: 01234XY789abcdeZ", fs::perms(04755)},
      {"sub/c.bin", "gamma: qwertyuiop", "gamma: qwERTyuio!", fs::perms(0640)},
  };
  return all;
}
#ifdef TESSIVER_SYSCALL_FAULT_SHIM
constexpr const char* kShim = TESSIVER_SYSCALL_FAULT_SHIM;
#else
// Null when the build has no shim. The test must skip before it constructs a Sweep, because run()
// appends this pointer to a string.
constexpr const char* kShim = nullptr;
#endif

// The user. namespace is the one where an ordinary process may set attributes on its own regular
// files.
constexpr const char* kAttribute = "user.tessiver-test";
constexpr const char* kAttributeValue = "kept";

enum class Command { apply, all_or_nothing, restore, menu };

// The names go into the gtest parameter names, which must be unique and may hold only letters,
// digits and underscores.
std::string name_of(Command command) {
  switch (command) {
    case Command::apply:
      return "Apply";
    case Command::all_or_nothing:
      return "AllOrNothing";
    case Command::restore:
      return "Restore";
    case Command::menu:
      return "Menu";
  }
  return "";
}

// The errnos each call is failed with: the ones the layer treats apart, and
// an ordinary failure. None that would misstate what is on disk: ENOENT for
// a file that is there, ENXIO from SEEK_DATA before data, ENOTSUP from a
// file system that holds attributes.
const std::vector<int>& errors_for(const std::string& kind) {
  // The keys are the call names as the shim logs them, with +FLAG for a variant that is failed on
  // its own. Each errno adds one run for each call: three pwrite calls with two errnos make six
  // cases.
  static const std::map<std::string, std::vector<int>> table = {
      {"open", {EACCES, EIO}},
      {"openat", {EACCES, EIO}},
      {"openat+O_TMPFILE", {EOPNOTSUPP, ENOSPC}},
      {"fstat", {EIO}},
      {"fstatat", {EACCES, EIO}},
      {"faccessat", {EACCES, EROFS}},
      {"pread", {EIO}},
      {"pwrite", {ENOSPC, EIO}},
      {"ftruncate", {EFBIG}},
      {"lseek", {EINVAL}},
      {"copy_file_range", {EXDEV, ENOSPC}},
      {"ioctl+FICLONE", {EOPNOTSUPP}},
      {"fsync", {EIO}},
      {"fdatasync", {EIO, ENOSPC}},
      {"flock", {EINTR, ENOLCK}},
      {"fchown", {EPERM}},
      {"fchmod", {EPERM}},
      {"fgetxattr", {ENODATA, EIO}},
      {"flistxattr", {ERANGE, EIO}},
      {"fsetxattr", {EPERM, ENOSPC}},
      {"fremovexattr", {ENODATA, EIO}},
      {"linkat", {EEXIST, ENOSPC}},
      {"renameat", {EIO, EACCES}},
      {"renameat2", {EINVAL, EIO}},
      {"unlinkat", {EIO}},
      {"dup", {EMFILE}},
  };
  // A call the table does not know is still failed, with EIO. Both objects are static, so the
  // returned reference stays valid.
  static const std::vector<int> otherwise = {EIO};
  const auto found = table.find(kind);
  return found == table.end() ? otherwise : found->second;
}

// Where each target stands.
enum class State { old, patched, neither };

// What one run said about itself, brought to the same form for the maker's JSON and the menu's
// text.
struct Report {
  int exit_code = -1;
  std::string result;                         // the maker's "result"
  // Texts are appended, not assigned. An entry reported twice reads "appliedapplied", which is no
  // known status, and one never reported stays empty or absent.
  std::map<std::string, std::string> status;  // target -> status
  std::string out, err;
};

// The constructor builds one patch and sweep() uses it for all runs. lay_out(), run() and
// problems() are const and work on the folder they are given, so several threads can call them at
// once. A case is always laid out first, then run, then judged.
class Sweep {
 public:
  // The base faults are added to every run of this sweep, the clean one included. Failures are
  // thrown here because gtest's ASSERT cannot be used in a constructor.
  explicit Sweep(Command command, std::string base_faults)
      : command_(command), base_faults_(std::move(base_faults)) {
    for (const Target& t : targets()) {
      fs::create_directories(fs::path(work_ / ("old/" + t.name)).parent_path());
      fs::create_directories(fs::path(work_ / ("new/" + t.name)).parent_path());
      test::write_file(work_ / ("old/" + t.name), t.old_bytes);
      test::write_file(work_ / ("new/" + t.name), t.new_bytes);
    }
    // Identical in both trees, so it needs no change. It stands for a bystander that must survive
    // every run.
    test::write_file(work_ / "old/notes.txt", "left alone");
    test::write_file(work_ / "new/notes.txt", "left alone");
    const test::RunResult made =
        test::run_maker({"create", work_ / "old", work_ / "new", "-o", patch_, "--format", "classic"});
    if (made.exit_code != 0) throw std::runtime_error("create failed: " + made.err);
    const std::string probe = work_ / "probe";
    test::write_file(probe, "");
    // Not all file systems hold user attributes. Where this probe fails, no attribute is set on
    // the targets and has_attribute() accepts every file.
    attributes_ = ::setxattr(probe.c_str(), kAttribute, "x", 1, 0) == 0;
  }

  // The folder of targets as the run under test starts from.
  void lay_out(const std::string& dir) const {
    for (const Target& t : targets()) {
      const std::string path = dir + "/" + t.name;
      fs::create_directories(fs::path(path).parent_path());
      test::write_file(path, t.old_bytes);
      // The mode is set after the bytes, because Linux drops the set-user-ID bit when an ordinary
      // user writes to the file.
      fs::permissions(path, t.mode);
      if (attributes_) ::setxattr(path.c_str(), kAttribute, kAttributeValue, std::strlen(kAttributeValue), 0);
    }
    test::write_file(dir + "/notes.txt", "left alone");
    // A restore needs patched files and their backups to start from. This apply runs without the
    // shim, so its calls are neither counted nor failed.
    if (command_ == Command::restore) {
      const test::RunResult applied = test::run_maker({"apply", patch_, "--dir", dir});
      if (applied.exit_code != 0) throw std::runtime_error("apply before restore failed: " + applied.err);
    }
  }

  Report run(const std::string& dir, const std::string& faults, const std::string& log = "") const {
    test::RunOptions options;
    // fs::canonical throws if the folder does not exist, so lay_out() has to come first.
    options.env = {std::string("LD_PRELOAD=") + kShim, "TESSIVER_FAULT_ROOT=" + fs::canonical(dir).string(),
                   "TESSIVER_FAULTS=" + join(base_faults_, faults)};
    // Only the clean run asks for a log.
    if (!log.empty()) options.env.push_back("TESSIVER_FAULT_LOG=" + log);
    std::vector<std::string> argv = {test::program_path("tessiver-make")};
    switch (command_) {
      case Command::apply:
        argv.insert(argv.end(), {"apply", patch_, "--dir", dir, "--json", "--partial"});
        break;
      case Command::all_or_nothing:
        argv.insert(argv.end(), {"apply", patch_, "--dir", dir, "--json", "--all-or-nothing"});
        break;
      case Command::restore:
        argv.insert(argv.end(), {"restore", patch_, "--dir", dir, "--json"});
        break;
      case Command::menu:
        // The menu program replaces the whole command line. It takes no folder option, so the
        // targets' folder becomes its current folder and the choices come through standard input.
        argv = {test::program_path("tessiver"), patch_};
        options.cwd = dir;
        options.input = "1\n3\n";
        break;
    }
    const test::RunResult ran = test::run_program(argv, options);
    Report report{ran.exit_code, "", {}, ran.out, ran.err};
    if (command_ == Command::menu) {
      // The menu has no JSON, so its statuses are taken from its messages: successes from standard
      // output, the rest from standard error. Taking the reference creates the map entry even if
      // nothing was said, and the empty text later counts as reported nowhere.
      for (const Target& t : targets()) {
        const auto said = [&](const std::string& text, const std::string& line) {
          return text.find(line) != std::string::npos;
        };
        std::string& status = report.status[t.name];
        if (said(ran.out, "Patching " + t.name + " complete.\n")) status += "applied";
        if (said(ran.err, "Skipping " + t.name + ":")) status += "refused";
        if (said(ran.err, "Could not write " + t.name + ":")) status += "failed";
      }
      return report;
    }
    // The last argument turns exceptions off. Output that is not JSON gives a value that is no
    // object, the statuses stay missing, and problems() reports that.
    const nlohmann::json json = nlohmann::json::parse(ran.out, nullptr, false);
    if (json.is_object() && json.contains("entries")) {
      report.result = json.value("result", "");
      for (const auto& entry : json["entries"]) {
        report.status[entry.value("target_name", "")] += entry.value("status", "");
      }
    }
    return report;
  }

  // What is wrong with `dir` and `report`; empty when all is sound.
  std::vector<std::string> problems(const std::string& dir, const Report& report) const {
    // Looks at the disk first, without regard to the report, and only then holds the report
    // against it. Each finding is a line of text, so one run can show several.
    std::vector<std::string> found;
    std::set<std::string> allowed = {"notes.txt", "sub"};
    std::map<std::string, State> states;
    for (const Target& t : targets()) {
      std::string how;
      const State state = state_of(dir, t, &how);
      states[t.name] = state;
      if (state == State::neither) found.push_back(t.name + " is neither old nor new: " + how);
      // The backup is allowed here by name only. Whether it should exist and what it holds is
      // judged in state_of().
      allowed.insert({t.name, t.name + ".bak"});
    }
    for (const auto& entry : fs::recursive_directory_iterator(dir)) {
      // Names are made relative to the folder, such as sub/b.bin.bak, to match the allowed set.
      const std::string name = entry.path().lexically_relative(dir).string();
      if (allowed.count(name) == 0) found.push_back("left behind: " + name);
    }
    if (test::read_file(dir + "/notes.txt") != "left alone") found.push_back("notes.txt changed");

    // The folder of the targets could not be opened: nothing was tried, and
    // the one line says why.
    const bool menu = command_ == Command::menu;
    // True for an empty map as well, as after a maker run that printed no JSON. The menu always
    // has three entries, so there the texts must be empty.
    const bool none_reported = std::all_of(report.status.begin(), report.status.end(),
                                           [](const auto& said) { return said.second.empty(); });
    if (none_reported && report.exit_code == (menu ? 0 : 1) &&
        report.err.find(menu ? "Could not open the current folder: " : "tessiver-make: " + dir + ": ") !=
            std::string::npos) {
      // A restore starts from patched files, so for it untouched means patched.
      const State unchanged = command_ == Command::restore ? State::patched : State::old;
      for (const Target& t : targets()) {
        if (states[t.name] != unchanged) found.push_back(t.name + " changed though nothing was tried");
      }
      // Returns before the checks by entry, which would complain that each target is reported
      // nowhere.
      return found;
    }

    // Gathered over all targets, since the exit code and the all-or-nothing rule can only be
    // judged once every entry has been seen.
    bool all_done = true, any_written = false, any_failed = false, any_rolled_back = false,
         rollback_failed = false;
    for (const Target& t : targets()) {
      const auto said = report.status.find(t.name);
      const std::string status = said == report.status.end() ? "" : said->second;
      const State state = states[t.name];
      const bool done = status == "applied" || status == "already applied" || status == "restored" ||
                        status == "already restored";
      any_written = any_written || status == "applied" || status == "restored";
      const bool failed = status == "failed" || status == "rollback failed";
      all_done = all_done && done;
      any_failed = any_failed || failed;
      any_rolled_back = any_rolled_back || status == "rolled back";
      rollback_failed = rollback_failed || status == "rollback failed";
      // After a failed write either may stand; after anything else the state
      // follows from the status.
      const State expected = failed ? state
                             : command_ == Command::restore
                                 ? (status == "restored" ? State::old : State::patched)
                                 : (done ? State::patched : State::old);
      // Two different messages about one target join into something like "appliedfailed", which
      // the menu branch catches here as an unknown status.
      if (status.empty() ||
          (command_ == Command::menu && status != "applied" && status != "refused" && status != "failed")) {
        found.push_back(t.name + " is reported " + (status.empty() ? "nowhere" : "as " + status));
      } else if (state != State::neither && state != expected) {
        found.push_back(t.name + " is reported " + status + " but is " +
                        (state == State::old ? "old" : "patched"));
      }
    }
    if (command_ == Command::menu) {
      // The menu ends with 0 even when targets were refused or failed; its messages carry the
      // outcome.
      if (report.exit_code != 0) found.push_back("the menu ended with " + std::to_string(report.exit_code));
      return found;
    }
    // Short of done, 4 when some entries were written and 3 when none were;
    // a run that wrote and rolled back wrote something: 1.
    const int expected_code = any_failed || any_rolled_back ? 1 : all_done ? 0 : any_written ? 4 : 3;
    if (report.exit_code != expected_code) {
      found.push_back("exit code " + std::to_string(report.exit_code) + ", expected " +
                      std::to_string(expected_code));
    }
    // The result in the JSON and the exit code must agree in both directions.
    if ((report.result == "done") != (report.exit_code == 0)) {
      found.push_back("result \"" + report.result + "\" with exit code " + std::to_string(report.exit_code));
    }
    // All or nothing: short of done, only an entry whose writing or undoing
    // failed may be left patched.
    if (command_ == Command::all_or_nothing && !all_done && !rollback_failed) {
      for (const Target& t : targets()) {
        if (states[t.name] == State::patched) {
          found.push_back("the run was not done" + std::string(any_rolled_back ? " and rolled back" : "") +
                          ", yet " + t.name + " (" + report.status.at(t.name) + ") is left patched");
        }
      }
    }
    return found;
  }

  // Runs `command` on a fresh folder with each watched call failed in turn;
  // returns the problems of each case that had any, and counts the cases
  // whose report was not "done" and those that rolled back.
  void sweep() {
    const std::string clean_dir = work_ / "clean";
    // The clean run has the same layout as the cases, so that call number n means the same call in
    // both.
    lay_out(clean_dir);
    const std::string log = work_ / "clean.log";
    // No fault is added, but the base faults apply. On the imitated old file system the calls
    // counted are therefore those of the fallback paths.
    const Report clean = run(clean_dir, "", log);
    const std::vector<std::string> clean_problems = problems(clean_dir, clean);
    // A fatal failure ends only this function. The counters then stay 0, and the test's own checks
    // fail as well.
    ASSERT_EQ(clean_problems, std::vector<std::string>{}) << clean.out << clean.err;
    for (const Target& t : targets()) {
      // problems() would also accept a run that refused every target and said so. The faults are
      // only worth trying if the clean run really did the work.
      ASSERT_EQ(clean.status.at(t.name), command_ == Command::restore ? "restored" : "applied") << t.name;
    }

    std::map<std::string, long> calls;
    std::ifstream lines(log);
    for (std::string line; std::getline(lines, line);) {
      std::istringstream fields(line);
      std::string kind;
      long nth = 0;
      // Keeps the highest number for each call name, whatever the order of the log lines. A line
      // that does not parse is skipped.
      if (fields >> kind >> nth) calls[kind] = std::max(calls[kind], nth);
    }
    // A preloaded library has no effect on a statically linked program, and the sweep would then
    // have no cases and prove nothing.
    ASSERT_FALSE(calls.empty()) << "no call reached the shim: are the programs linked statically?";

    struct Case {
      std::string faults;
      std::string label;
    };
    std::vector<Case> cases;
    for (const auto& [name, count] : calls) {
      for (long n = 1; n <= count; ++n) {
        for (const int error : errors_for(name)) {
          // Has the form name:number:errno. The second pwrite failing with ENOSPC, 28 on Linux,
          // reads pwrite:2:28.
          const std::string fault = name + ":" + std::to_string(n) + ":" + std::to_string(error);
          // The label carries the full TESSIVER_FAULTS value, so a single case can be run again by
          // hand.
          cases.push_back({fault, name + " call " + std::to_string(n) + " fails with " +
                                      ::strerrorname_np(error) +
                                      " (TESSIVER_FAULTS=" + join(base_faults_, fault) + ")"});
        }
      }
    }

    // next++ hands each index to exactly one thread. Running past the end only ends that thread's
    // loop.
    std::atomic<std::size_t> next{0};
    // Guards the list of failures and the two counters, the state the threads share for writing.
    // It is taken after the program has run, so the slow part stays parallel.
    std::mutex mutex;
    std::vector<std::string> failures;
    const auto work = [&] {
      for (std::size_t i = next++; i < cases.size(); i = next++) {
        // One folder for each case, so that parallel runs cannot touch each other's files.
        const std::string dir = work_ / ("case-" + std::to_string(i));
        std::vector<std::string> found;
        // An exception leaving a thread would end the whole test program, so it is turned into a
        // failure of this case.
        try {
          lay_out(dir);
          const Report report = run(dir, cases[i].faults);
          found = problems(dir, report);
          std::lock_guard lock(mutex);
          // The comparison with the clean run's statuses is needed for the menu, which exits with
          // 0 whatever happened. The truth value adds 0 or 1.
          not_done_ += report.exit_code != 0 || report.status != clean.status;
          rolled_back_ += report.result == "rolled back";
          if (!found.empty()) {
            std::string text = cases[i].label + ":";
            for (const std::string& problem : found) text += "\n  " + problem;
            failures.push_back(text + "\n  out: " + report.out + "\n  err: " + report.err);
          }
        } catch (const std::exception& error) {
          // The lock taken in the try block has been released by the time this runs, so locking
          // again cannot deadlock.
          std::lock_guard lock(mutex);
          failures.push_back(cases[i].label + ": " + error.what());
        }
        std::error_code ignored;
        // Stands outside the try block, hence the overload that returns its error instead of
        // throwing.
        fs::remove_all(dir, ignored);
      }
    };
    // hardware_concurrency() may return 0 when the number is unknown.
    std::vector<std::thread> threads(std::max(2u, std::thread::hardware_concurrency()));
    for (std::thread& thread : threads) thread = std::thread(work);
    // From here on no thread is left, so the list is read without the lock.
    for (std::thread& thread : threads) thread.join();

    cases_ = cases.size();
    // Threads finish in any order; sorting keeps the output the same between runs.
    std::sort(failures.begin(), failures.end());
    // Prints at most 12 cases in full. The check below still counts them all.
    for (std::size_t i = 0; i < failures.size() && i < 12; ++i) ADD_FAILURE() << failures[i];
    EXPECT_EQ(failures.size(), 0u) << "cases with problems, of " << cases.size();
  }

  std::size_t cases_ = 0;
  std::size_t not_done_ = 0;
  std::size_t rolled_back_ = 0;

 private:
  // The shim's list is separated by commas, so an empty part must not leave a stray one.
  static std::string join(const std::string& a, const std::string& b) {
    return a.empty() ? b : b.empty() ? a : a + "," + b;
  }

  // Keeps an absent file apart from an empty one, which matters for backups.
  static std::optional<std::string> read_if_there(const std::string& path) {
    if (!test::file_exists(path)) return std::nullopt;
    return test::read_file(path);
  }

  bool has_attribute(const std::string& path) const {
    if (!attributes_) return true;
    // The value is stored without a terminating zero. The buffer is zeroed, so the four bytes of
    // "kept" read back as a string, and strcmp is only reached when the size is exactly 4.
    char value[16] = {};
    const ssize_t size = ::getxattr(path.c_str(), kAttribute, value, sizeof value);
    return size == static_cast<ssize_t>(std::strlen(kAttributeValue)) &&
           std::strcmp(value, kAttributeValue) == 0;
  }

  // Old: the old bytes with the target's mode and attribute, and no backup.
  // Patched: the new bytes with them, and the old bytes as NAME.bak without
  // the set-user-ID bit.
  State state_of(const std::string& dir, const Target& t, std::string* how) const {
    const std::string path = dir + "/" + t.name;
    const std::optional<std::string> now = read_if_there(path), backup = read_if_there(path + ".bak");
    // The mask keeps the set-user-ID, set-group-ID and sticky bits along with the nine ordinary
    // ones.
    const auto mode = [](const std::string& p) { return fs::status(p).permissions() & fs::perms::mask; };
    const auto shown = [](const std::optional<std::string>& bytes) {
      return bytes ? '"' + *bytes + '"' : "(absent)";
    };
    *how = "holds " + shown(now) + ", NAME.bak " + shown(backup);
    // An absent file equals no byte string, so a missing target falls through to neither. A backup
    // next to the old bytes is not accepted as old either.
    if (now == t.old_bytes && !backup) {
      if (mode(path) == t.mode && has_attribute(path)) return State::old;
      *how += ", the old file lost its mode or attribute";
    } else if (now == t.new_bytes && backup == t.old_bytes) {
      // Mode 04755 becomes 0755 for the backup, while 0644 and 0640 stay as they are.
      const fs::perms unprivileged = t.mode & ~(fs::perms::set_uid | fs::perms::set_gid);
      if (mode(path) == t.mode && mode(path + ".bak") == unprivileged && has_attribute(path) &&
          has_attribute(path + ".bak")) {
        return State::patched;
      }
      *how += ", the new file or the backup has the wrong mode or attribute";
    }
    return State::neither;
  }

  Command command_;
  std::string base_faults_;
  test::ScratchDir work_;
  // Must stay below work_: members are initialised in the order they are declared, and this one
  // uses the folder.
  const std::string patch_ = work_ / "p.patch";
  bool attributes_ = false;
};

// The parameters: the command, and whether the file system is an old one,
// without unnamed files or swapping two names.
class SyscallFaultSweep : public testing::TestWithParam<std::tuple<Command, bool>> {};

TEST_P(SyscallFaultSweep, AnyOneFailedCallLeavesOldOrNewFilesAndTrueReports) {
  if (kShim == nullptr) {
    GTEST_SKIP() << "no preloaded library in a sanitizer build: its runtime must come first";
  }
  const auto [command, old_file_system] = GetParam();
  // The star stands in place of a call number, so these faults hit every such call: renameat2
  // reports EINVAL, and opening an unnamed file reports EOPNOTSUPP.
  Sweep sweep(command, old_file_system ? "renameat2:*:" + std::to_string(EINVAL) +
                                             ",openat+O_TMPFILE:*:" + std::to_string(EOPNOTSUPP)
                                       : "");
  sweep.sweep();
  // Guards against a sweep that passes because its faults never reached the program.
  EXPECT_GT(sweep.not_done_, 0u) << "no fault changed a run";
  if (command == Command::all_or_nothing) {
    // Rolling back is the path this command adds, so at least one fault must have led there.
    EXPECT_GT(sweep.rolled_back_, 0u) << "no run rolled back";
  }
  std::cout << sweep.cases_ << " cases, " << sweep.not_done_ << " not done, " << sweep.rolled_back_
            << " rolled back\n";
}

// Four commands on two kinds of file system make eight tests.
INSTANTIATE_TEST_SUITE_P(Runs, SyscallFaultSweep,
                         testing::Combine(testing::Values(Command::apply, Command::all_or_nothing,
                                                          Command::restore, Command::menu),
                                          testing::Bool()),
                         [](const testing::TestParamInfo<std::tuple<Command, bool>>& info) {
                           // Gives names such as RestoreOnAnOldFileSystem, or plain Restore when
                           // the flag is false.
                           return name_of(std::get<0>(info.param)) +
                                  (std::get<1>(info.param) ? "OnAnOldFileSystem" : "");
                         });

}  // namespace
}  // namespace tessiver
