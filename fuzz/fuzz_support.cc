/*
 * Keeps a private folder tree for fuzz runs and traps when something beside the work folder has
 * changed. set_up_scratch must come first: it sets the shared root path and makes the work folder
 * the current one, on which the relative names in reset_work_folder rely. After a run,
 * check_outside_unchanged compares what stands under the root with what the setup left there.
 */
#include "fuzz_support.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>

namespace tessiver::fuzz {

namespace fs = std::filesystem;

const std::string kTarget = "0123456789abcdefghijklmnopqrstuvwxyz";

namespace {

fs::path root;
const std::string kSentinel = "outside the work folder";
std::ofstream null_stream;

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

}  // namespace

void write_file(const std::string& path, const std::uint8_t* data, std::size_t size) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
}

void set_up_scratch() {
  const fs::path base = fs::exists("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
  std::string pattern = (base / "tessiver-fuzz-XXXXXX").string();
  // mkdtemp writes the final name over the X's in `pattern`, so the path is taken from there
  // afterwards.
  if (::mkdtemp(pattern.data()) == nullptr) std::abort();
  root = pattern;
  fs::create_directory(root / "work");
  write_file((root / "sentinel").string(), reinterpret_cast<const std::uint8_t*>(kSentinel.data()),
             kSentinel.size());
  fs::current_path(root / "work");
  null_stream.setstate(std::ios::badbit);
  std::cout.rdbuf(null_stream.rdbuf());
  std::cerr.rdbuf(null_stream.rdbuf());
}

void reset_work_folder() {
  const fs::path work = root / "work";
  // Only the contents go: the folder itself is the current one and has to stay.
  for (const auto& entry : fs::directory_iterator(work)) fs::remove_all(entry.path());
  write_file("t.bin", reinterpret_cast<const std::uint8_t*>(kTarget.data()), kTarget.size());
  fs::create_directory("sub");
  write_file("sub/s.bin", reinterpret_cast<const std::uint8_t*>("sub file"), 8);
}

void check_outside_unchanged() {
  int entries = 0;
  for (const auto& entry : fs::directory_iterator(root)) {
    (void)entry;
    ++entries;
  }
  // The count of two, work and sentinel, catches a new name beside them.
  if (entries != 2 || read_file(root / "sentinel") != kSentinel || !fs::is_directory(root / "work")) {
    __builtin_trap();
  }
}

}  // namespace tessiver::fuzz
