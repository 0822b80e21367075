/*
 * Gives the tests temporary folders, whole-file reads and writes, little-endian encoders and ways
 * to start the built programs. ScratchDir and CurrentDir undo their effect on destruction, so a
 * test gets its cleanup from scope. Setup failures are mostly thrown as exceptions, while the
 * runners hand back the RunResult of run_program.
 */
#include "test_support.h"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <stdexcept>

namespace tessiver::test {

const std::string kSeparator(1, static_cast<char>(std::filesystem::path::preferred_separator));

const std::string kMenu =
    "\nSelect an option:\n1. Apply Patch\n2. Check Online for Updates\n3. Exit\nChoice: ";

ScratchDir::ScratchDir() {
  namespace fs = std::filesystem;
  // Shared by all instances, so folders made later in the run continue one random sequence.
  static std::mt19937_64 random(std::random_device{}());
  for (int attempt = 0; attempt < 100 && path_.empty(); ++attempt) {
    const fs::path candidate = fs::temp_directory_path() / ("tessiver-test-" + std::to_string(random()));
    std::error_code ec;
    // create_directory returns true only for a folder it has just made, so an existing one is
    // never adopted and the loop tries another name.
    if (fs::create_directory(candidate, ec)) path_ = candidate.string();
  }
  if (path_.empty()) throw std::runtime_error("cannot make a scratch folder");
  // Other users' processes in the permission tests must be able to enter it.
  fs::permissions(path_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                             fs::perms::others_read | fs::perms::others_exec);
}

// The error_code form is used because a destructor must not throw.
ScratchDir::~ScratchDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

// The current folder belongs to the whole process, so nested objects must end in reverse order.
CurrentDir::CurrentDir(const std::string& path) : previous_(std::filesystem::current_path().string()) {
  std::filesystem::current_path(path);
}

CurrentDir::~CurrentDir() {
  std::error_code ec;
  std::filesystem::current_path(previous_, ec);
}

std::unique_ptr<Folder> open_root(FileSystem& fs, const std::string& path) {
  std::unique_ptr<Folder> root;
  if (Status status = fs.open_root(path, &root); !status.ok()) {
    throw std::runtime_error("cannot open " + path + ": " + status.message());
  }
  return root;
}

void write_file(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // Flushing first brings out errors that buffering would hide until the stream closes.
  if (!out.flush()) throw std::runtime_error("cannot write " + path);
}

// A file that cannot be opened gives an empty string, just like an empty file.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// symlink_status does not follow links, so a dangling link counts as existing.
bool file_exists(const std::string& path) {
  std::error_code ec;
  return std::filesystem::exists(std::filesystem::symlink_status(path, ec));
}

Bytes to_bytes(const std::string& text) { return Bytes(text.begin(), text.end()); }

// Shifting makes the result independent of the machine's byte order: 0x01020304 gives 04 03 02 01.
std::string le32(std::uint32_t value) {
  std::string bytes(4, '\0');
  for (int i = 0; i < 4; ++i) bytes[i] = static_cast<char>(value >> (8 * i));
  return bytes;
}

std::string le64(std::uint64_t value) {
  std::string bytes(8, '\0');
  for (int i = 0; i < 8; ++i) bytes[i] = static_cast<char>(value >> (8 * i));
  return bytes;
}

// The length goes in front: "abc" becomes 03 00 00 00 61 62 63.
std::string block(const std::string& bytes) { return le32(static_cast<std::uint32_t>(bytes.size())) + bytes; }

std::string program_path(const std::string& name) {
  return (std::filesystem::path(test_binary_dir()) / (name + kExecutableSuffix)).string();
}

RunResult run_tessiver(const std::vector<std::string>& args, const RunOptions& options) {
  std::vector<std::string> argv = {program_path("tessiver")};
  argv.insert(argv.end(), args.begin(), args.end());
  return run_program(argv, options);
}

RunResult run_maker(const std::vector<std::string>& args, const std::string& cwd) {
  std::vector<std::string> argv = {program_path("tessiver-make")};
  argv.insert(argv.end(), args.begin(), args.end());
  return run_program(argv, {.cwd = cwd});
}

}  // namespace tessiver::test
