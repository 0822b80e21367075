// Helpers shared by the tests: scratch folders, file contents, and running
// the real binaries with captured output.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <memory>

#include "patchfile/patch_file.h"
#include "platform/file_system.h"

// AddressSanitizer reserves more address space than any limit a test sets,
// and its shadow and quarantine add to every peak of memory measured.
#if defined(__SANITIZE_ADDRESS__)
#define TESSIVER_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TESSIVER_ADDRESS_SANITIZER 1
#endif
#endif

namespace tessiver::test {

// A fresh folder under the system's temporary folder, removed with all it
// holds when the object goes.
class ScratchDir {
 public:
  ScratchDir();
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Makes `path` the current folder until the object goes.
class CurrentDir {
 public:
  explicit CurrentDir(const std::string& path);
  ~CurrentDir();
  CurrentDir(const CurrentDir&) = delete;
  CurrentDir& operator=(const CurrentDir&) = delete;

 private:
  std::string previous_;
};

// The folder `path` of `fs`, as the root that target names are resolved
// beneath; throws when it cannot be opened.
std::unique_ptr<Folder> open_root(FileSystem& fs, const std::string& path = ".");

void write_file(const std::string& path, const std::string& bytes);
std::string read_file(const std::string& path);
bool file_exists(const std::string& path);  // without following a final link

Bytes to_bytes(const std::string& text);
std::string le32(std::uint32_t value);
std::string le64(std::uint64_t value);
// A 32-bit length followed by the bytes.
std::string block(const std::string& bytes);

struct RunOptions {
  std::string cwd;                    // empty: the test's own
  std::string input;                  // standard input; closed after it
  std::vector<std::string> env;       // NAME=VALUE set or replaced for the child
  long long file_size_limit = -1;     // RLIMIT_FSIZE in bytes, or none
  bool as_unprivileged_user = false;  // when root: run as the user "nobody"
};

struct RunResult {
  int exit_code = -1;  // -1 when killed by a signal
  std::string out;
  std::string err;
  long long peak_memory_kib = -1;  // POSIX: the run's peak resident memory
};

// POSIX only: runs `body` in a child process set up by `options`, its exit
// code that of the child, with standard output and error captured.
RunResult run_in_child(const std::function<int()>& body, const RunOptions& options);

// Runs argv[0] with the other arguments. On Windows the captured text has its
// "\r\n" line ends turned back into "\n", and the POSIX-only options are
// ignored.
RunResult run_program(const std::vector<std::string>& argv, const RunOptions& options);

// The folder of this test binary, where the programs of the build are.
std::string test_binary_dir();
extern const char* const kExecutableSuffix;  // ".exe" on Windows
std::string program_path(const std::string& name);

// Puts a program named curl into `bin_dir` that writes each of its arguments,
// followed by a zero byte, to DATA/args and prints DATA/body.txt.
void install_stand_in_curl(const std::string& bin_dir, const std::string& data_dir);

// Runs the tessiver binary of this build.
RunResult run_tessiver(const std::vector<std::string>& args, const RunOptions& options);

// Runs the tessiver-make binary of this build in `cwd` (empty: the test's own).
RunResult run_maker(const std::vector<std::string>& args, const std::string& cwd = "");

// The menu exactly as the tool prints it before each choice.
extern const std::string kMenu;

// The platform's folder separator, as in "." + kSeparator + "u.patch".
extern const std::string kSeparator;

}  // namespace tessiver::test
